// The local identity aggregate: transport key checks with their texts, the
// record's JSON form, did:key and the identity hash's sensitivity to every
// slot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/codec.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/identity_aggregate.hpp"
#include "persist/engine/local_signer.hpp"

namespace orvim::persist::engine {
namespace {

// These tests work at three levels: the key check and the encoders on literal input, an aggregate
// built from fixed seeds with a lambda as loader and clock, and a whole engine on a temporary
// SQLite file. With the inputs injected, the first two levels can spell out expected texts and
// JSON. The engine level takes its content keys from the store, so it compares results with one
// another and carries the first open's keys over to the second. Its opens depend on order: the
// engine is reset before, between and after them.
std::string b64_of(std::size_t n, std::uint8_t fill) { return base64_encode(Bytes(n, fill)); }

TEST(EngineIdentityAggregate, TransportKeyChecks) {
  // The fill 0xC0 differs from the fills 1 and 2 used below, so just the last row, which passes
  // these bytes as the transport key, can meet the reuse check.
  const Bytes content_x(32, 0xC0);
  struct Case {
    // nullopt stands for a key that was not given, which is different from a text that fails to
    // decode.
    std::optional<std::string> x, ed;
    std::string error;  // empty: accepted
  };
  const std::string p = "local_identity_aggregate: ";
  // The expected positions follow from the input: the space in "not base64!" is character 32 at
  // zero-based offset 3, and "@" is character 64 at offset 0. The 31 and 33 byte rows are valid
  // base64, so they get past decoding and reach the length check.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {b64_of(32, 1), b64_of(32, 2), ""},
      {b64_of(32, 1), std::nullopt,
       p + "RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / transport_ed25519_b64)"},
      {std::nullopt, b64_of(32, 2),
       p + "RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / transport_ed25519_b64)"},
      {b64_of(31, 1), b64_of(32, 2), p + "transport x25519 is 31 bytes, expected 32"},
      {b64_of(32, 1), b64_of(33, 2), p + "transport ed25519 is 33 bytes, expected 32"},
      {std::string("not base64!"), b64_of(32, 2), p + "transport x25519 base64: Invalid symbol 32, offset 3."},
      {b64_of(32, 1), std::string("@@@@"), p + "transport ed25519 base64: Invalid symbol 64, offset 0."},
      {base64_encode(content_x), b64_of(32, 2),
       p + "RET-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse (QJT §5.6.8.8.2 / #71-C4)"},
  };
  for (const auto& c : cases) {
    auto r = check_transport_keys(c.x, c.ed, content_x);
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the assertion fails, so it is not read from a
      // successful result.
      ASSERT_TRUE(r.has_value()) << r.error();
      // Success has two forms: the inner optional is empty when no keys were given and filled when
      // both were. Accepted rows set x and ed together, so looking at x is enough.
      EXPECT_EQ(r->has_value(), c.x.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(EngineIdentityAggregate, Base58AndDidKey) {
  EXPECT_EQ(base58btc_encode(as_bytes("hello world")), "StV1DL6CwTryKyV");
  // Each leading zero byte becomes a "1", the alphabet's zero digit, and the value 1 is its second
  // digit, "2"; hence 0, 0, 1 gives "112".
  EXPECT_EQ(base58btc_encode(Bytes{0, 0, 1}), "112");
  EXPECT_EQ(base58btc_encode(Bytes{}), "");
  LocalIdentityAggregate a;
  a.ed25519 = Bytes(32, 0x11);
  // Every Ed25519 did:key starts "z6Mk" (multicodec 0xED01 under base58btc).
  EXPECT_TRUE(a.did_key().starts_with("did:key:z6Mk")) << a.did_key();
  // The two prefix bytes and the 32 key bytes make 34 bytes, or 272 bits. At about 5.86 bits a
  // base58 digit that needs 47 digits; the "z" is the multibase marker and is counted apart.
  EXPECT_EQ(a.did_key().size(), std::string("did:key:z").size() + 47);
}

TEST(EngineIdentityAggregate, BuildWritesEveryMemberAndHashCoversEverySlot) {
  SecretBytes ed_seed(32), pq_seed(32);
  for (std::size_t i = 0; i < 32; ++i) {
    ed_seed[i] = static_cast<std::uint8_t>(i);
    // The seeds run 0..31 and 100..131, so they share no byte and neither can stand in for the
    // other.
    pq_seed[i] = static_cast<std::uint8_t>(100 + i);
  }
  // The quotes inside the key id make the JSON writer escape them, which the second expected piece
  // below checks.
  auto signer = LocalSigner::from_seeds("node \"one\"", ed_seed, "node-pq", &pq_seed);
  ASSERT_TRUE(signer.has_value());
  int loads = 0;
  const ContentKemLoader loader = [&]() -> Result<ContentKemPublicKeys, std::string> {
    ++loads;
    return ContentKemPublicKeys{Bytes(32, 0xAA), Bytes(1184, 0xBB)};
  };
  // The clock is passed in as well, so the record's last member has a value that can be written
  // out below.
  auto a = build_local_identity_aggregate(**signer, loader, b64_of(32, 1), b64_of(32, 2), [] { return 1700000000123; });
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(loads, 1);
  const std::string json = a->to_json();
  // The first piece carries the opening brace and the last the closing one. The two post-quantum
  // keys are matched by member name only, and the did:key by its fixed start.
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
    // Searching from the end of the previous piece makes this a check of order too: a member
    // written too early is not found.
    const auto found = json.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " in " << json.substr(0, 300);
    at = found + piece.size();
  }
  EXPECT_EQ(a->identity_hash().size(), 64u);

  // Each slot moves the hash; a key moved to another slot does too.
  const auto base = a->identity_hash();
  // Each mutation gets a fresh copy of the built aggregate, so changes do not add up and each hash
  // is compared with the same base.
  auto changed = [&](auto mutate) {
    LocalIdentityAggregate b = *a;
    mutate(b);
    return b.identity_hash() != base;
  };
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.ed25519[0] ^= 1; }));
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.ml_dsa_65.reset(); }));
  EXPECT_TRUE(changed([](LocalIdentityAggregate& b) { b.ml_dsa_65 = Bytes{}; }));  // empty is not absent
  // The swap is a real change because these keys were built with fills 1 and 2; equal keys would
  // leave the hash as it was.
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
  // No transport keys are passed, so the loader's failure is the only one this call can report.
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
  // The literal null is part of the searched text, so a member left out of the JSON fails as well.
  for (const char* k : {"\"pqc_key_id\":null", "\"ml_dsa_65_pubkey_b64\":null", "\"reticulum_x25519_pubkey_b64\":null",
                        "\"reticulum_ed25519_pubkey_b64\":null"})
    EXPECT_NE(hj.find(k), std::string::npos) << k;
}

// Through the engine: the content keys come from its SQLite store, stay the
// same across calls and across reopening the store, and the transport X25519
// key is compared with them. Without a local signer the refusal is the local
// signer's.
TEST(EngineIdentityAggregate, EngineContentKeysAreStableAcrossCallsAndReopen) {
  // The process id keeps test processes running at the same time out of each other's database and
  // seed files.
  const auto dir = std::filesystem::temp_directory_path() / ("engine_aggregate_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write_seed = [&](const char* name, std::uint8_t fill) {
    const auto p = dir / name;
    std::ofstream f(p, std::ios::binary);
    for (int i = 0; i < 32; ++i) f.put(static_cast<char>(fill));
    // The stream is closed as the lambda returns, so the 32 bytes are written out before the
    // caller gets the path.
    return p.string();
  };
  auto options = [&](bool local) {
    EngineOptions o;
    o.dsn = "sqlite://" + (dir / "node.db").string();
    o.signing_key_id = "deploy";
    o.worker_threads = 1;
    // The lambda owns a copy of the path, since the options outlive this call. For other names it
    // answers "not set", so lookups made through it do not depend on the machine's environment.
    o.env = [d = dir.string()](std::string_view k) -> std::optional<std::string> {
      if (k == "ORVIM_DATA_DIR") return d;
      return std::nullopt;
    };
    o.keyring_factory = [](std::string_view) -> Result<std::shared_ptr<keyring::HardwareSigner>, std::string> {
      // This is a success holding a null pointer, that is, no hardware signer rather than a
      // factory error.
      return std::shared_ptr<keyring::HardwareSigner>();
    };
    if (local) {
      o.local_key_id = "node";
      // The seed file is rewritten with the same bytes on each call, so the node keeps its signing
      // key across the reopen.
      o.local_key_path = write_seed("ed.seed", 0x21);
    }
    return o;
  };
  Engine::reset_engine();
  // These live outside the blocks because they must outlast the first engine to be compared with
  // what the second one returns.
  std::string content_x, content_k;
  {
    auto e = Engine::open(options(true));
    ASSERT_TRUE(e.has_value()) << e.error().message;
    auto a = e->local_identity_aggregate(std::nullopt, std::nullopt);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    auto b = e->local_identity_aggregate(b64_of(32, 1), b64_of(32, 2));
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_EQ(a->content_x25519, b->content_x25519);
    EXPECT_EQ(a->content_ml_kem_768, b->content_ml_kem_768);
    EXPECT_NE(a->identity_hash(), b->identity_hash());  // the transport keys count
    EXPECT_FALSE(a->ml_dsa_65.has_value());
    content_x = base64_encode(a->content_x25519);
    content_k = base64_encode(a->content_ml_kem_768);

    // The key handed out by the first call comes back as a transport key, so the refusal also
    // relies on the engine comparing against that same content key.
    auto reuse = e->local_identity_aggregate(content_x, b64_of(32, 2));
    ASSERT_FALSE(reuse.has_value());
    EXPECT_FALSE(reuse.error().from_local_signer);
    EXPECT_EQ(reuse.error().message,
              "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 — cross-protocol key "
              "reuse (QJT §5.6.8.8.2 / #71-C4)");
  }
  // The first engine's handle went out of scope with its block, so the next open has to find the
  // content keys in node.db.
  Engine::reset_engine();
  {
    auto e = Engine::open(options(true));
    ASSERT_TRUE(e.has_value()) << e.error().message;
    auto c = e->local_identity_aggregate(std::nullopt, std::nullopt);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(base64_encode(c->content_x25519), content_x);
    EXPECT_EQ(base64_encode(c->content_ml_kem_768), content_k);
  }
  Engine::reset_engine();
  {
    // The same database is opened, so the missing local signer is what sets this case apart from
    // the one before.
    auto e = Engine::open(options(false));
    ASSERT_TRUE(e.has_value()) << e.error().message;
    auto none = e->local_identity_aggregate(std::nullopt, std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().from_local_signer);
    EXPECT_EQ(none.error().message, LocalSignerError::no_local_signer().message);
  }
  Engine::reset_engine();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvim::persist::engine
