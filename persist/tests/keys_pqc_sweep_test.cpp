// The start-up post-quantum back-fill: what it completes and the one event
// that tells an operator how it went.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/log.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/keys/pqc_completion.hpp"
#include "persist/queue/outbound.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

struct Event {
  std::string message;
  std::map<std::string, std::string> fields;
};

TEST(KeysPqcSweep, StartUpSweepReportsTotalsAndPerTableSignedCounts) {
  auto dir = open_directory();
  const SecretBytes ed_seed(Bytes(32, 0x61)), pq_seed(Bytes(32, 0x61 ^ 0x5a));
  auto local = *engine::LocalSigner::from_seeds("node", ed_seed, std::string("node-pq"), &pq_seed);
  const Signer node(local->derived_key_id(), 0x61);  // the local signer's own seeds
  const Signer peer("peer-aaaaaaaaaa", 0x62);
  // Two pending key rows: this engine's own self-registration, which the
  // sweep completes, and a peer's, which it leaves for its own signer and
  // does not count as scanned.
  ASSERT_TRUE(dir->put_public_key(key_record(node, "agent", node, false)).has_value());
  ASSERT_TRUE(dir->put_public_key(key_record(peer, "agent", peer, false)).has_value());

  std::vector<Event> events;
  std::mutex mu;
  log::set_sink(
      [&](const log::Event& e) {
        Event c{std::string(e.message), {}};
        for (const auto& f : e.fields) c.fields[std::string(f.name)] = f.value;
        std::lock_guard l(mu);
        events.push_back(std::move(c));
      },
      log::Level::Info);
  keys::pqc_sweep_task()(engine::BackendDispatch{}, dir, local);
  log::clear_sink();

  const Event* done = nullptr;
  for (const auto& e : events)
    if (e.message == "orvim-persist v0.3.2: cold-path PQC sweep on init complete") done = &e;
  ASSERT_NE(done, nullptr);
  const std::map<std::string, std::string> want = {
      {"scanned", "1"},     {"signed", "1"},
      {"failed", "0"},      {"keys_signed", "1"},
      {"attestations_signed", "0"}, {"revocations_signed", "0"},
  };
  EXPECT_EQ(done->fields, want);

  auto own = dir->lookup_public_key(node.key_id);
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_TRUE((*own)->pqc_completed_at.has_value());
  auto other = dir->lookup_public_key(peer.key_id);
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_FALSE((*other)->pqc_completed_at.has_value());
}

TEST(KeysPqcSweep, OwnRowBehindOlderForeignRowsIsReachedAndTheDrainEnds) {
  auto dir = open_directory();
  const SecretBytes ed_seed(Bytes(32, 0x61)), pq_seed(Bytes(32, 0x61 ^ 0x5a));
  auto local = *engine::LocalSigner::from_seeds("node", ed_seed, std::string("node-pq"), &pq_seed);
  const Signer node(local->derived_key_id(), 0x61);
  // Three peers' pending keys, all older than this engine's own: with a
  // batch of one they fill every batch if they are listed first.
  for (int i = 0; i < 3; ++i) {
    const Signer peer("peer-aaaaaaaaa" + std::string(1, static_cast<char>('a' + i)), static_cast<std::uint8_t>(0x70 + i));
    auto rec = key_record(peer, "agent", peer, false);
    rec.record.valid_from = *queue::add_seconds(t0(), -3600 * (i + 1));
    ASSERT_TRUE(dir->put_public_key(rec).has_value());
  }
  ASSERT_TRUE(dir->put_public_key(key_record(node, "agent", node, false)).has_value());

  // A host drains by calling again until nothing is scanned.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;  // (scanned, signed)
  for (int i = 0; i < 5; ++i) {
    const keys::PqcSweepReport rep = keys::pqc_sweep(*dir, *local, 1);
    calls.emplace_back(rep.scanned(), rep.signed_());
    if (rep.scanned() == 0) break;
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{1, 1}, {0, 0}};
  EXPECT_EQ(calls, want);
  auto own = dir->lookup_public_key(node.key_id);
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_TRUE((*own)->pqc_completed_at.has_value());
  EXPECT_EQ(dir->list_hybrid_pending_keys(10)->size(), 3u);
}

}  // namespace
}  // namespace orvim::persist::federation::testing
