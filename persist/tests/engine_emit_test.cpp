// Emitting attestations under the local key: the records reach the
// directory through its admission, carry a hybrid signature that verifies,
// and the failure texts name the step that failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "directory_support.hpp"
#include "orvim-crypto/key_id.hpp"
#include "persist/engine/emit.hpp"
#include "persist/engine/engine.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::engine {
namespace {

using namespace federation::testing;

// Exercises the emit functions from signer to stored record. A local signer built from fixed seeds
// is registered in the directory under its derived key id, an emit call signs the canonical
// envelope with both key halves, and the directory admits the row, which the tests then read back.
// Registration has to come before a successful emit, because admission refuses a signer it does
// not know. The last test takes the same path through Engine, with the seeds read from files.
struct LocalNode {
  std::shared_ptr<LocalSigner> signer;
  std::string key_id;
};

// A local signer and a directory in which its derived key is registered.
LocalNode register_local(federation::FederationDirectory& dir, std::uint8_t tag, bool with_pqc = true) {
  // Both seeds follow from the one tag: 0x31 fills the Ed25519 seed and 0x31 ^ 0x5a = 0x6b the
  // post-quantum one. Changing either fill here would break the match with Signer(id, tag) below.
  const SecretBytes ed_seed(Bytes(32, tag));
  const SecretBytes pq_seed(Bytes(32, static_cast<std::uint8_t>(tag ^ 0x5a)));
  // The post-quantum key id and its seed are given or left out together, so with_pqc = false
  // yields a signer with only the classical half.
  auto s = LocalSigner::from_seeds("node", ed_seed, with_pqc ? std::optional<std::string>("node-pq") : std::nullopt,
                                   with_pqc ? &pq_seed : nullptr);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns LocalNode.
  EXPECT_TRUE(s.has_value());
  // Records are filed under the derived id, not under the "node" label passed above.
  const std::string id = (*s)->derived_key_id();
  const Signer as_peer(id, tag);  // same seeds, so the same keys
  EXPECT_TRUE(dir.put_public_key(key_record(as_peer, "agent", as_peer)).has_value());
  return {*s, id};
}

TEST(EngineEmit, DelegationAndWithdrawalAreStoredSignedAndLinked) {
  auto dir = open_directory();
  auto node = register_local(*dir, 0x31);
  const Signer delegate("delegate-aaaaaaaaaa", 0x32);
  ASSERT_TRUE(dir->put_public_key(key_record(delegate, "agent", delegate)).has_value());

  auto id = emit_delegation(*dir, node.signer.get(), delegate.key_id, {"read", "write"}, true);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The id must be a lowercase version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;

  auto stored = dir->list_attestations_for(delegate.key_id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  const auto& a = stored->front();
  EXPECT_EQ(a.attestation_id, *id);
  EXPECT_EQ(a.attesting_key_id, node.key_id);
  EXPECT_EQ(a.scrub_key_id, node.key_id);
  EXPECT_EQ(a.attestation_type, "delegates_to");
  EXPECT_EQ(a.tier, "federation");
  EXPECT_EQ(a.cohort_scope, "federation");
  // The canonical form has its keys in alphabetical order and no whitespace, while the scope array
  // keeps the order given by the caller. The hash and the signatures below are checked over
  // exactly these bytes, so a change of envelope field has to be repeated here.
  const std::string canonical =
      R"({"delegate_key_id":"delegate-aaaaaaaaaa","dimension":"self:delegates_to:v1","kind":"delegates_to","scope":["read","write"],"sub_delegation":true})";
  EXPECT_EQ(*canonicalize_emit_envelope(a.attestation_envelope), canonical);
  EXPECT_EQ(a.original_content_hash, hex_encode(crypto::sha256(as_bytes(canonical))));
  ASSERT_TRUE(a.scrub_signature_pqc.has_value());
  // The public keys come from the signer itself, so this check does not depend on the directory's
  // key record. The strict policy makes the post-quantum half count as well.
  auto checked = verify::verify_hybrid(as_bytes(canonical), a.scrub_signature_classical, *a.scrub_signature_pqc,
                                       base64_encode(node.signer->public_key()),
                                       base64_encode(*node.signer->pqc_public_key()), verify::HybridPolicy::strict());
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  // One instant serves for assertion, signing and post-quantum completion; separate clock readings
  // could differ and break these equalities.
  EXPECT_EQ(a.asserted_at, a.scrub_timestamp);
  EXPECT_EQ(a.pqc_completed_at, a.asserted_at);

  auto w = emit_withdraws(*dir, node.signer.get(), *id, delegate.key_id);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  auto both = dir->list_attestations_for(delegate.key_id);
  ASSERT_TRUE(both.has_value());
  // Withdrawing adds a second row and leaves the delegation in place.
  ASSERT_EQ(both->size(), 2u);
  bool found = false;
  for (const auto& x : *both) {
    // Rows are matched by id, so the test does not rely on list order. The found flag keeps the
    // loop from passing when no row matches.
    if (x.attestation_id != *w) continue;
    found = true;
    EXPECT_EQ(x.attestation_type, "withdraws");
    EXPECT_EQ(*canonicalize_emit_envelope(x.attestation_envelope),
              R"({"kind":"withdraws","references_attestation_id":")" + *id +
                  R"(","references_attestation_type":"delegates_to"})");
  }
  EXPECT_TRUE(found);
  // The envelope names whatever type it is given, and nothing else.
  EXPECT_EQ(*canonicalize_emit_envelope(withdraws_envelope_json("a-1", "holds_bytes:sha256:0a")),
            R"({"kind":"withdraws","references_attestation_id":"a-1","references_attestation_type":)"
            R"("holds_bytes:sha256:0a"})");
}

TEST(EngineEmit, RefusalsNameTheirStep) {
  auto dir = open_directory();
  const std::string suffix =
      " — a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer (CC 5.3.2.4.3.1)";
  auto input = federation::EmitAttestationInput::new_federation("endorses", obj(R"({"kind":"endorses"})"));

  // Without a signer the call fails in the signing step, and its text ends with the same suffix as
  // the missing post-quantum half below.
  auto none = emit_attestation(*dir, nullptr, input);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "federation_backend");
  EXPECT_EQ(none.error().message, "backend: emit_attestation sign_hybrid: " + LocalSignerError::no_local_signer().message + suffix);

  // This key is registered, so the refusal comes from the missing post-quantum half and not from
  // an unknown key.
  auto classical = register_local(*dir, 0x41, /*with_pqc=*/false);
  auto half = emit_attestation(*dir, classical.signer.get(), input);
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message,
            "backend: emit_attestation sign_hybrid: PQC local not configured (set pqc_key_id + pqc_key_path)" + suffix);

  // The engine's own composed signer words the same refusals as its own.
  auto self_none = emit_attestation_self(*dir, nullptr, input);
  ASSERT_FALSE(self_none.has_value());
  // The self variant needs the signer's key id first, so a null signer stops at that step and the
  // text carries no hybrid suffix.
  EXPECT_EQ(self_none.error().message,
            "backend: emit_attestation_self derive key_id: " + LocalSignerError::no_local_signer().message);
  auto self_half = emit_attestation_self(*dir, classical.signer.get(), input);
  ASSERT_FALSE(self_half.has_value());
  // Here the key id can be derived, so the failure moves on to signing, and the text says
  // "composed hybrid" where the other function says "hybrid".
  EXPECT_EQ(self_half.error().message,
            "backend: emit_attestation_self sign_hybrid: PQC local not configured (set pqc_key_id + pqc_key_path) — a "
            "conformant federation-tier emit requires a composed hybrid (Ed25519 + ML-DSA-65) signer (CC 5.3.2.4.3.1)");

  // A signer whose key the directory does not know: admission's refusal
  // comes back unchanged, and nothing is stored.
  const SecretBytes ed(Bytes(32, 0x51)), pq(Bytes(32, 0x52));
  // Both seeds are supplied so that signing can succeed and the refusal comes from admission.
  auto stranger = LocalSigner::from_seeds("stranger", ed, "stranger-pq", &pq);
  ASSERT_TRUE(stranger.has_value());
  auto refused = emit_attestation(*dir, stranger->get(), input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().code(), "");
  auto listed = dir->list_attestations_by((*stranger)->derived_key_id());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST(EngineEmit, TheEngineEmitsThroughItsOwnDirectoryAndLocalSigner) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // seed files.
  const auto dir_path = std::filesystem::temp_directory_path() / ("engine_emit_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir_path);
  auto write_seed = [&](const char* name, std::uint8_t fill) {
    const auto p = dir_path / name;
    std::ofstream f(p, std::ios::binary);
    // A seed file is 32 raw bytes with no header or newline, hence the binary mode above.
    for (int i = 0; i < 32; ++i) f.put(static_cast<char>(fill));
    return p.string();
  };
  Engine::reset_engine();
  EngineOptions o;
  o.dsn = "sqlite::memory:";
  o.signing_key_id = "deploy";
  o.worker_threads = 1;
  // The directory string is captured by value, so the callback owns its copy. Every other variable
  // reads as unset, which shields the test from the real environment.
  o.env = [d = dir_path.string()](std::string_view k) -> std::optional<std::string> {
    if (k == "ORVIM_DATA_DIR") return d;
    return std::nullopt;
  };
  // The factory succeeds with a null hardware signer, so the emits below rest on the local seed
  // files.
  o.keyring_factory = [](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
    return std::shared_ptr<keyring::HardwareSigner>();
  };
  o.local_key_id = "node";
  o.local_key_path = write_seed("ed.seed", 0x61);
  o.local_pqc_key_id = "node-pq";
  // 0x61 ^ 0x5a = 0x3b repeats the derivation in register_local, which lets Signer(id, 0x61) below
  // stand for the same key pair.
  o.local_pqc_key_path = write_seed("pq.seed", 0x61 ^ 0x5a);
  auto e = Engine::open(o);
  ASSERT_TRUE(e.has_value()) << e.error().message;
  const std::string id = e->local_signer()->derived_key_id();
  const Signer as_peer(id, 0x61);
  // Registration waits until the engine is open because the id comes from its local signer, and it
  // must precede the first emit.
  ASSERT_TRUE(e->directory()->put_public_key(key_record(as_peer, "agent", as_peer)).has_value());
  // The node delegates to itself, so one registered key serves as both attester and subject.
  auto d = e->emit_delegation(id, {"moderate"}, false);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  auto w = e->emit_withdraws(*d, id);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  auto by = e->directory()->list_attestations_by(id);
  ASSERT_TRUE(by.has_value());
  EXPECT_EQ(by->size(), 2u);
  Engine::reset_engine();
  std::filesystem::remove_all(dir_path);
}

}  // namespace
}  // namespace orvim::persist::engine
