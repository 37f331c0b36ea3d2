// The eviction pass: the watermark arithmetic as one table, coldest blobs
// first, and the signed withdraws it emits for the local key's live
// holdings (and for nobody else's).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/log.hpp"
#include "directory_support.hpp"
#include "persist/blob/eviction.hpp"
#include "persist/blob/holdings.hpp"
#include "persist/engine/emit.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::blob {
namespace {

using namespace federation::testing;

// Exercises eviction against an in-memory SQLite store, from choosing which blobs go to the signed
// withdraws that follow. The fixture's backend and directory share one connection, so blob rows
// inserted directly with SQL and attestations written through the directory are seen by the same
// sweep. Tests seed blobs, add holdings where signing matters, run a sweep or an actor eviction,
// then check both the remaining rows and the attestations. The last two tests use a signer with no
// post-quantum key to show that bytes are removed even when the withdraws cannot be signed.
struct Store {
  engine::BackendDispatch backend;
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> dir;
  Store() {
    auto o = store::sqlite::open_sqlite_store(":memory:", true);
    EXPECT_TRUE(o.has_value());
    backend.sqlite = std::make_shared<engine::SqliteBackend>(std::move(o->connection), true);
    dir = store::sqlite::directory::SqliteDirectory::create(backend.sqlite->connection());
  }
  // A blob of `size` bytes whose digest starts with `tag`, last read at
  // second `accessed` of 2026-01-01 and `reads` times.
  Bytes put(std::uint8_t tag, std::uint64_t size, int accessed, int reads) {
    // The digest is the tag repeated 32 times, so a tag can be used once per store and is easy to
    // recognise in a failure. No content is hashed.
    Bytes sha(32, tag);
    auto c = backend.sqlite->lock();
    // The seconds are padded to two digits so that the text stays a valid timestamp and sorts in
    // time order. The argument has to lie between 0 and 59.
    const std::string at = "2026-01-01T00:00:" + std::string(accessed < 10 ? "0" : "") + std::to_string(accessed) +
                           "+00:00";
    // The row is an external reference, so no content has to be supplied; the usage figure comes
    // from size_bytes, which lets a test pick any size freely.
    auto r = c->execute(
        "INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes, last_accessed_at, "
        "access_count) VALUES (?1, 'external_url', 'https://cdn.example/b', ?2, ?3, ?4)",
        sha, size, at, reads);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return sha;
  }
  bool has(const Bytes& sha) {
    auto c = backend.sqlite->lock();
    auto st = c->prepare("SELECT 1 FROM federation_blobs WHERE sha256 = ?1");
    EXPECT_TRUE(st->bind_all(sha).has_value());
    // Stepping yields true when a row exists. The lock is held by the local c until the function
    // returns, so callers must not already hold it.
    return *st->step();
  }
};

// Sets the two inputs of the watermark, which is the budget times the utilization; the remaining
// settings keep their defaults.
engine::ReplicationConfig config(std::uint64_t budget, double utilization) {
  engine::ReplicationConfig c;
  c.storage_budget_bytes = budget;
  c.steady_state_utilization = utilization;
  return c;
}

// Eviction starts when usage is strictly above the watermark and stops as soon as usage is at or
// below it. With budget 400 and utilization 0.5 the watermark is 200, so 500 falls to 400, 300 and
// then 200, which is three blobs. With 499 and 1.0, usage of 500 is one over and a single eviction
// leaves 400.
TEST(BlobEviction, WatermarkTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint64_t budget;
    double utilization;
    std::uint64_t evicted;  // of five 100-byte blobs
  };
  const std::vector<Case> cases = {
      {1000, 0.92, 0},                 // 500 under 920
      {500, 1.0, 0},                   // exactly at the watermark: nothing to do
      {engine::kUnboundedBudget, 0.92, 0},
      {1000, nan, 0},                  // a NaN watermark never evicts
      {400, 0.5, 3},                   // 500 -> 200
      {499, 1.0, 1},                   // one byte over costs a whole blob
      {1000, 0.0, 5},                  // everything goes
  };
  for (const auto& c : cases) {
    // A sweep deletes rows, so a new store per case keeps the starting usage at 500.
    Store s;
    for (std::uint8_t i = 1; i <= 5; ++i) s.put(i, 100, i, 0);
    auto before = cache_usage_bytes(s.backend);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(*before, 500u);
    // No signer is passed. These blobs have no holdings, so the pass has nothing to withdraw and
    // depends on the arithmetic alone.
    auto r = sweep_evictions_once(s.backend, *s.dir, config(c.budget, c.utilization), nullptr, t0());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.evicted) << c.budget << " x " << c.utilization;
    EXPECT_EQ(*cache_usage_bytes(s.backend), 500u - 100u * c.evicted);
  }
}

TEST(BlobEviction, EvictsColdestFirstAndWithdrawsOnlyLiveLocalHoldings) {
  Store s;
  // The post-quantum seed byte is 0x61 ^ 0x5a = 0x3b. It has to match the seed the Signer helper
  // uses for 0x61, because signatures made by the local signer are verified below with that
  // helper's public keys.
  const SecretBytes ed_seed(Bytes(32, 0x61)), pq_seed(Bytes(32, 0x61 ^ 0x5a));
  auto local = *engine::LocalSigner::from_seeds("node", ed_seed, std::string("node-pq"), &pq_seed);
  // The id is derived from the signer, not simply the "node" label, so the seeded holdings must
  // carry this value to count as local.
  const std::string local_id = local->derived_key_id();
  const Signer node(local_id, 0x61);  // the same seeds as the local signer
  const Signer peer("peer-aaaaaaaaaa", 0x62);
  ASSERT_TRUE(s.dir->put_public_key(key_record(node, "agent", node)).has_value());
  ASSERT_TRUE(s.dir->put_public_key(key_record(peer, "agent", peer)).has_value());

  // Eviction order: a (oldest), b (same time, fewer reads than c), c, then d, e.
  const Bytes a = s.put(0xA1, 300, 1, 5), c = s.put(0xC1, 100, 2, 9), b = s.put(0xB1, 200, 2, 1);
  // The sizes add up to 800. Because c was inserted before b with the same access time, insertion
  // order would take c first; the read counts, 1 for b against 9 for c, are what put b ahead.
  const Bytes d = s.put(0xD1, 100, 3, 0), e = s.put(0xE1, 100, 4, 0);

  // Writes a holding in which the signer attests about itself. The digest appears twice, as hex in
  // evidence_refs and inside the attestation type, and both must name the same blob.
  auto hold = [&](const std::string& id, const Signer& who, const Bytes& sha) {
    json::Value env = obj(R"({"kind":"holds_bytes"})");
    json::Array refs;
    refs.push_back(json::Value::string(hex_encode(sha)));
    env.set("evidence_refs", json::Value::array(std::move(refs)));
    auto r = s.dir->put_attestation(attestation(id, who, who.key_id, holds_bytes_attestation_type(sha), env));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  };
  hold("00000000-0000-4000-8000-0000000000a1", node, a);
  hold("00000000-0000-4000-8000-0000000000a2", peer, a);
  hold("00000000-0000-4000-8000-0000000000b1", node, b);  // withdrawn below
  hold("00000000-0000-4000-8000-0000000000b2", node, b);
  hold("00000000-0000-4000-8000-0000000000d1", node, d);  // kept: no withdraws
  {
    // Seeds the withdrawal of b1, so b has one dead and one live local holding when the sweep
    // runs. The sweep must not withdraw b1 a second time.
    json::Value w = obj(R"({"kind":"withdraws","references_attestation_id":"00000000-0000-4000-8000-0000000000b1"})");
    w.set("references_attestation_type", json::Value::string(holds_bytes_attestation_type(b)));
    ASSERT_TRUE(s.dir->put_attestation(attestation("00000000-0000-4000-8000-0000000000f0", node, local_id,
                                                   "withdraws", w))
                    .has_value());
  }

  // 800 bytes, watermark 400 x 0.75 = 300: a (300) and b (200) go, leaving 300.
  const UtcTime now{1'767'300'000, 0};
  // Usage goes from 800 to 500 with a and to 300 with b. At 300 it equals the watermark, so c
  // stays although it is the next coldest.
  auto r = sweep_evictions_once(s.backend, *s.dir, config(400, 0.75), local.get(), now);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, 2u);
  EXPECT_FALSE(s.has(a));
  EXPECT_FALSE(s.has(b));
  EXPECT_TRUE(s.has(c));
  EXPECT_TRUE(s.has(d));
  EXPECT_TRUE(s.has(e));
  EXPECT_EQ(*cache_usage_bytes(s.backend), 300u);

  auto by_local = s.dir->list_attestations_by(local_id);
  ASSERT_TRUE(by_local.has_value());
  std::set<std::string> referenced;
  for (const auto& w : *by_local) {
    // The list also holds the seeded holdings and the earlier withdrawal f0. Comparing the time
    // with now keeps just the withdraws made by this sweep.
    if (w.attestation_type != "withdraws" || w.asserted_at != now) continue;
    const std::string ref = w.attestation_envelope.find("references_attestation_id")->as_string();
    referenced.insert(ref);
    EXPECT_EQ(w.attesting_key_id, local_id);
    EXPECT_EQ(w.attested_key_id, local_id);
    EXPECT_EQ(w.scrub_key_id, local_id);
    EXPECT_EQ(w.tier, "federation");
    EXPECT_EQ(w.pqc_completed_at, now);
    const std::string type = w.attestation_envelope.find("references_attestation_type")->as_string();
    // The withdraws must repeat the type of the holding it refers to. Of the two expected ids, the
    // one ending in a1 belongs to a and the other to b.
    EXPECT_EQ(type, holds_bytes_attestation_type(ref.ends_with("a1") ? a : b));
    // The stored envelope is canonicalized again, and the content hash and both signatures are
    // checked against that text. Changing the envelope after signing, or canonicalizing it
    // differently, would break these checks.
    const std::string canonical = *engine::canonicalize_emit_envelope(w.attestation_envelope);
    EXPECT_EQ(w.original_content_hash, hex_encode(crypto::sha256(as_bytes(canonical))));
    ASSERT_TRUE(w.scrub_signature_pqc.has_value());
    // The strict policy is used with both public keys, so the Ed25519 signature alone is not
    // enough.
    auto ok = verify::verify_hybrid(as_bytes(canonical), w.scrub_signature_classical, *w.scrub_signature_pqc,
                                    node.ed_pub_b64, node.pq_pub_b64, verify::HybridPolicy::strict());
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
  }
  // One withdraws per live local holding of an evicted blob: not the
  // already-withdrawn b1, not the peer's a2, not d1 of a kept blob.
  EXPECT_EQ(referenced, (std::set<std::string>{"00000000-0000-4000-8000-0000000000a1",
                                               "00000000-0000-4000-8000-0000000000b2"}));
  // Nothing is live for b now: b1 was withdrawn by the seed and b2 by the sweep. The holding on d
  // is still live because its blob stayed under the watermark.
  auto live_b = live_holdings_by(*s.backend.sqlite->lock(), b, local_id);
  ASSERT_TRUE(live_b.has_value());
  EXPECT_TRUE(live_b->empty());
  auto live_d = live_holdings_by(*s.backend.sqlite->lock(), d, local_id);
  ASSERT_EQ(live_d->size(), 1u);

  // A second pass under the watermark does nothing and emits nothing.
  const auto count = by_local->size();
  // Usage is 300 and the watermark is 300, so the repeat run takes the nothing-to-do path. The
  // attestation count was saved beforehand to prove that no row was added.
  EXPECT_EQ(*sweep_evictions_once(s.backend, *s.dir, config(400, 0.75), local.get(), now), 0u);
  EXPECT_EQ(s.dir->list_attestations_by(local_id)->size(), count);
}

// The withdraws is first attempted directly to expose the exact refusal, then the sweep runs over
// the same holding. With a watermark of 50 and usage of 100 the one blob goes, and the sweep
// reports success despite the signing failure.
TEST(BlobEviction, ASignerWithoutItsPostQuantumHalfStillEvicts) {
  // The withdraws cannot be made (hybrid signing refuses), the bytes still go.
  Store s;
  const SecretBytes ed_seed(Bytes(32, 0x71));
  auto local = *engine::LocalSigner::from_seeds("node", ed_seed, std::nullopt, nullptr);
  const Signer node(local->derived_key_id(), 0x71);
  ASSERT_TRUE(s.dir->put_public_key(key_record(node, "agent", node)).has_value());
  const Bytes a = s.put(0xA1, 100, 1, 0);
  json::Value env = obj(R"({"kind":"holds_bytes"})");
  json::Array refs;
  refs.push_back(json::Value::string(hex_encode(a)));
  env.set("evidence_refs", json::Value::array(std::move(refs)));
  ASSERT_TRUE(s.dir->put_attestation(attestation("00000000-0000-4000-8000-000000000001", node, node.key_id,
                                                 holds_bytes_attestation_type(a), env))
                  .has_value());
  // Names the seeded attestation by its id and type, the two values that a withdraws refers to.
  Holding h{"00000000-0000-4000-8000-000000000001", holds_bytes_attestation_type(a)};
  auto w = emit_holding_withdraws(*s.dir, h, *local, t0());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().display(),
            "backend: withdraws hybrid-sign: PQC local not configured (set pqc_key_id + pqc_key_path) — cannot emit a "
            "conformant federation-tier withdraws without a hybrid (Ed25519 + ML-DSA-65) signer (CC 5.3.2.4.3.1)");
  auto r = sweep_evictions_once(s.backend, *s.dir, config(50, 1.0), local.get(), t0());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(s.has(a));
}

// Eviction by actor needs no watermark: it takes the holder's key id and reports evicted blobs
// separately from withdraws made and failed. The failure must show up in both the report and a
// warning.
TEST(BlobEviction, ActorEvictionCountsAndLogsAWithdrawsItCannotMake) {
  Store s;
  const SecretBytes ed_seed(Bytes(32, 0x72));
  auto local = *engine::LocalSigner::from_seeds("node", ed_seed, std::nullopt, nullptr);
  const Signer node(local->derived_key_id(), 0x72);
  ASSERT_TRUE(s.dir->put_public_key(key_record(node, "agent", node)).has_value());
  const Bytes a = s.put(0xB2, 100, 1, 0);
  json::Value env = obj(R"({"kind":"holds_bytes"})");
  json::Array refs;
  refs.push_back(json::Value::string(hex_encode(a)));
  env.set("evidence_refs", json::Value::array(std::move(refs)));
  ASSERT_TRUE(s.dir->put_attestation(attestation("00000000-0000-4000-8000-000000000002", node, node.key_id,
                                                 holds_bytes_attestation_type(a), env))
                  .has_value());

  struct Seen {
    std::string target, message;
    std::vector<std::string> fields;
  };
  std::vector<Seen> seen;
  ::orvim::log::set_sink(
      [&](const ::orvim::log::Event& e) {
        // The event's text is copied into owned strings so that it can be examined after the sink
        // callback has returned.
        Seen x{std::string(e.target), std::string(e.message), {}};
        for (const auto& f : e.fields) x.fields.emplace_back(f.name);
        seen.push_back(std::move(x));
      },
      ::orvim::log::Level::Warn);
  store::sqlite::SqliteBlobStore blobs(s.backend.sqlite->connection(), s.dir);
  auto report = blobs.evict_actor(node.key_id, t0(), *local);
  ::orvim::log::clear_sink();
  // The sink captures seen by reference and is cleared before this assertion. A failing ASSERT
  // returns from the test, which would otherwise leave a global sink referring to a destroyed
  // vector.
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->to_json(), R"({"blobs_evicted":1,"withdraws_emitted":0,"withdraws_failed":1})");
  EXPECT_FALSE(s.has(a));
  std::vector<Seen> evict;
  // Other warnings may reach the sink during the call, so the entries are filtered by message
  // before being counted.
  for (const auto& x : seen)
    if (x.message == "orvim-persist v3.5.0 evict_actor: withdraws emission failed") evict.push_back(x);
  ASSERT_EQ(evict.size(), 1u);
  EXPECT_EQ(evict[0].target, "orvim_persist::store::sqlite");
  // Only field names and their order are compared, so the error text can change without affecting
  // this test.
  EXPECT_EQ(evict[0].fields, (std::vector<std::string>{"error", "actor", "sha256_prefix"}));
}

}  // namespace
}  // namespace orvim::persist::blob
