// Fountain admission's signature step: a manifest signed by a publisher the
// directory holds is admitted, and each way its signature can fail is refused
// with the failure's kind code as the whole detail.
#include <gtest/gtest.h>

#include "persist/stream/fountain_admit.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::stream {
namespace {

using federation::testing::key_record;
using federation::testing::open_directory;
using federation::testing::Signer;

// A 1 + 1 unit signed by `s` over its signing bytes.
blob::FountainManifestV1 signed_manifest(const Signer& s, std::vector<blob::FountainSymbolV1>& symbols) {
  // One source and one repair symbol give the two passes of the loop below. The second symbol
  // differs in its last byte, so the two hashes differ.
  blob::FountainManifestV1 m;
  m.content_id = "unit-1";
  m.corpus_kind = "text";
  m.manifest_version = 1;
  m.n_source = 1;
  m.k_repair = 1;
  m.symbol_size = 4;
  m.original_content_length = 4;
  m.min_viable_symbols = 1;
  for (std::uint32_t i = 0; i < 2; ++i) {
    blob::FountainSymbolV1 sym{m.content_id, i, 0, {1, 2, 3, static_cast<std::uint8_t>(i)}};
    // Hash the bytes here, before the move on the next line empties `sym`.
    m.symbol_hashes.push_back(symbol_sha256_hex(sym.symbol_bytes));
    symbols.push_back(std::move(sym));
  }
  m.envelope = json::Value::object();
  m.envelope.set("pubkey_ed25519", json::Value::string(s.ed_pub_b64));
  m.envelope.set("pubkey_ml_dsa_65", json::Value::string(s.pq_pub_b64));
  // The signing bytes are taken once the counts, symbol hashes and both public keys are in place.
  // A signed field set after this point would leave the signature covering other bytes.
  const std::string msg = blob::fountain_manifest_signing_bytes(m);
  auto [ed, pq] = s.sign(as_bytes(msg));
  m.signature = ed;
  m.signature_ml_dsa_65 = pq;
  m.pqc_key_id = s.key_id;
  return m;
}

TEST(FountainAdmit, SignatureFailureDetailIsTheKindCode) {
  auto dir = open_directory();
  const Signer pub("publisher-key-1", 0x41);
  ASSERT_TRUE(dir->put_public_key(key_record(pub, "agent", pub)).has_value());
  std::vector<blob::FountainSymbolV1> symbols;
  const blob::FountainManifestV1 good = signed_manifest(pub, symbols);
  // Admitting the unspoiled manifest first shows that the key record and symbols fit, so a refusal
  // below comes from the one field a case spoils.
  ASSERT_TRUE(admit_fountain_content(good, symbols, dir.get()).has_value());

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*spoil)(blob::FountainManifestV1&);
    const char* kind;
  };
  // The three cases fail at different depths: "!!!" does not decode, ten bytes decode but are not
  // the 64 of an Ed25519 signature, and a changed length leaves a well-formed signature over other
  // bytes.
  const Case cases[] = {
      {"signed bytes changed", [](blob::FountainManifestV1& m) { m.original_content_length = 5; },
       "verify_hybrid_crypto"},
      {"Ed25519 half not base64", [](blob::FountainManifestV1& m) { m.signature = "!!!"; }, "verify_hybrid_base64"},
      {"Ed25519 half too short", [](blob::FountainManifestV1& m) { m.signature = base64_encode(Bytes(10, 7)); },
       "verify_hybrid_invalid_length"},
  };
  for (const auto& c : cases) {
    blob::FountainManifestV1 m = good;
    c.spoil(m);
    auto r = admit_fountain_content(m, symbols, dir.get());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), "fountain_admit_hybrid_verify") << c.name;
    EXPECT_EQ(r.error().detail, std::string("fountain manifest hybrid verify failed: ") + c.kind) << c.name;
  }
}

}  // namespace
}  // namespace orvim::persist::stream
