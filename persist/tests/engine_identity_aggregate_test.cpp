// The local identity aggregate: transport key checks with their texts, the
// record's JSON form, did:key and the identity hash's sensitivity to every
// slot.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "persist/engine/identity_aggregate.hpp"
#include "persist/engine/local_signer.hpp"

namespace orvim::persist::engine {
namespace {

std::string b64_of(std::size_t n, std::uint8_t fill) { return base64_encode(Bytes(n, fill)); }

TEST(EngineIdentityAggregate, TransportKeyChecks) {
  const Bytes content_x(32, 0xC0);
  struct Case {
    std::optional<std::string> x, ed;
    std::string error;  // empty: accepted
  };
  const std::string p = "local_identity_aggregate: ";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {b64_of(32, 1), b64_of(32, 2), ""},
      {b64_of(32, 1), std::nullopt,
       p + "RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / transport_ed25519_b64)"},
      {std::nullopt, b64_of(32, 2),
       p + "RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / transport_ed25519_b64)"},
      {b64_of(31, 1), b64_of(32, 2), p + "transport x25519 is 31 bytes, expected 32"},
      {b64_of(32, 1), b64_of(33, 2), p + "transport ed25519 is 33 bytes, expected 32"},
      {std::string("not base64!"), b64_of(32, 2), p + "transport x25519 base64: "},
      {b64_of(32, 1), std::string("@@@@"), p + "transport ed25519 base64: "},
      {base64_encode(content_x), b64_of(32, 2),
       p + "RET-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse (QJT §5.6.8.8.2 / #71-C4)"},
  };
  for (const auto& c : cases) {
    auto r = check_transport_keys(c.x, c.ed, content_x);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->has_value(), c.x.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      if (c.error.ends_with(": ")) {
        EXPECT_GT(r.error().size(), c.error.size());  // the decoder's reason follows
      }
    }
  }
}

TEST(EngineIdentityAggregate, Base58AndDidKey) {
  EXPECT_EQ(base58btc_encode(as_bytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_EQ(base58btc_encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58btc_encode(Bytes{}), "");
  LocalIdentityAggregate a;
  a.ed25519 = Bytes(32, 0x11);
  // Every Ed25519 did:key starts "z6Mk" (multicodec 0xED01 under base58btc).
  EXPECT_TRUE(a.did_key().starts_with("did:key:z6Mk")) << a.did_key();
  EXPECT_EQ(a.did_key().size(), std::string("did:key:z").size() + 47);
}

TEST(EngineIdentityAggregate, BuildWritesEveryMemberAndHashCoversEverySlot) {
  SecretBytes ed_seed(32), pq_seed(32);
  for (std::size_t i = 0; i < 32; ++i) {
    ed_seed[i] = static_cast<std::uint8_t>(i);
    pq_seed[i] = static_cast<std::uint8_t>(100 + i);
  }
  auto signer = LocalSigner::from_seeds("node \"one\"", ed_seed, "node-pq", &pq_seed);
  ASSERT_TRUE(signer.has_value());
  int loads = 0;
  const ContentKemLoader loader = [&]() -> Result<ContentKemPublicKeys, std::string> {
    ++loads;
    return ContentKemPublicKeys{Bytes(32, 0xAA), Bytes(1184, 0xBB)};
  };
  auto a = build_local_identity_aggregate(**signer, loader, b64_of(32, 1), b64_of(32, 2), [] { return 1700000000123; });
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(loads, 1);
  const std::string json = a->to_json();
  const std::vector<std::string> order = {
      "{\"aggregate_version\":\"LocalIdentityAggregate:v1.0\"", "\"key_id\":\"node \\\"one\\\"\"",
      "\"pqc_key_id\":\"node-pq\"", "\"ed25519_pubkey_b64\":\"" + base64_encode((*signer)->public_key()) + "\"",
      "\"ml_dsa_65_pubkey_b64\":\"", "\"reticulum_x25519_pubkey_b64\":\"" + b64_of(32, 1) + "\"",
      "\"reticulum_ed25519_pubkey_b64\":\"" + b64_of(32, 2) + "\"",
      "\"content_x25519_pubkey_b64\":\"" + b64_of(32, 0xAA) + "\"", "\"content_ml_kem_768_pubkey_b64\":\"",
      "\"did_key\":\"did:key:z6Mk", "\"identity_hash\":\"" + a->identity_hash() + "\"",
      "\"evaluated_at_unix_ms\":1700000000123}"};
  std::size_t at = 0;
  for (const auto& piece : order) {
    const auto found = json.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " in " << json.substr(0, 300);
    at = found + piece.size();
  }
  EXPECT_EQ(a->identity_hash().size(), 64u);

  // Each slot moves the hash; a key moved to another slot does too.
  const auto base = a->identity_hash();
  auto changed = [&](auto mutate) {
    LocalIdentityAggregate b = *a;
    mutate(b);
    return b.identity_hash() != base;
  };
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.ed25519[0] ^= 1; }));
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.ml_dsa_65.reset(); }));
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.ml_dsa_65 = Bytes{}; }));  // empty is not absent
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { std::swap(b.reticulum_x25519, b.reticulum_ed25519); }));
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.content_x25519[31] ^= 0x80; }));
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.content_ml_kem_768.pop_back(); }));
  // Ids and the time are not keys: they do not move it.
  EXPECT_FALSE(changed([](LocalIdentityAggregate& b) {
    b.key_id = "other";
    b.evaluated_at_unix_ms = 5;
  }));

  // Failures: the loader's text as a back-end failure, checks after loading.
  const ContentKemLoader broken = []() -> Result<ContentKemPublicKeys, std::string> {
    return unexpected(std::string("content master key unavailable"));
  };
  auto f = build_local_identity_aggregate(**signer, broken, std::nullopt, std::nullopt, [] { return 0; });
  ASSERT_FALSE(f.has_value());
  EXPECT_FALSE(f.error().from_local_signer);
  EXPECT_EQ(f.error().message, "content master key unavailable");
  auto g = build_local_identity_aggregate(**signer, loader, b64_of(32, 1), std::nullopt, [] { return 0; });
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().message.starts_with("local_identity_aggregate: RET-transport pubkeys are both-or-neither"));

  // Without transport keys and without a PQC half, those members are null.
  auto classical = LocalSigner::from_seeds("node", ed_seed, std::nullopt, nullptr);
  auto h = build_local_identity_aggregate(**classical, loader, std::nullopt, std::nullopt, [] { return 7; });
  ASSERT_TRUE(h.has_value());
  const auto hj = h->to_json();
  for (const char* k : {"\"pqc_key_id\":null", "\"ml_dsa_65_pubkey_b64\":null", "\"reticulum_x25519_pubkey_b64\":null",
                        "\"reticulum_ed25519_pubkey_b64\":null"})
    EXPECT_NE(hj.find(k), std::string::npos) << k;
}

}  // namespace
}  // namespace orvim::persist::engine
