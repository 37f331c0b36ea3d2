// MemoryStorage: bounded tables, filters and the expiry rules.
#include <gtest/gtest.h>

#include "reticulum-core/transport/memory_storage.hpp"
#include "test_util.hpp"

namespace orvim::reticulum {
namespace {

// Checks that the in-memory storage stays within its size limits and drops entries at the exact
// millisecond each table promises, then checks numeric conversions at the edge of their range.
// Each test builds its own storage or filter and passes times in as plain numbers, so no clock
// runs and no state is shared between tests. Keys come from small integers: here the number goes
// big-endian into the last four bytes, so byte-wise order of the keys follows numeric order.
// Within a test the order of calls matters, because later expectations rely on earlier inserts and
// removals.
DestinationHash dh(std::uint32_t n) {
  DestinationHash d;
  d.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  d.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  d.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  d.bytes[15] = static_cast<std::uint8_t>(n);
  return d;
}

// Puts the number little-endian into the first four bytes and leaves the rest zero, so different
// numbers give different hashes.
Hash32 h32(std::uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return h;
}

TEST(Storage, KnownIdentityBoundEvictsSmallestKey) {
  testing::TestRandom rng(1);
  const Identity proto = Identity::generate(rng);
  const auto pub = proto.public_key_bytes();
  MemoryStorage s(1000, 3);
  for (std::uint32_t i = 1; i <= 3; ++i) s.remember_identity(dh(i), *Identity::from_public_key_bytes(pub));
  s.remember_identity(dh(2), *Identity::from_public_key_bytes(pub));  // update: no eviction
  EXPECT_EQ(s.known_identity_count(), 3u);
  EXPECT_NE(s.get_known_identity(dh(1)), nullptr);
  // A fourth key exceeds the bound of 3, so key 1, the smallest, makes room for it.
  s.remember_identity(dh(9), *Identity::from_public_key_bytes(pub));
  EXPECT_EQ(s.known_identity_count(), 3u);
  EXPECT_EQ(s.get_known_identity(dh(1)), nullptr);
  EXPECT_NE(s.get_known_identity(dh(9)), nullptr);
}

TEST(Storage, ReverseAndLinkTablesAreBounded) {
  MemoryStorage s(1000, 10, 3, 2);
  for (std::uint8_t i = 1; i <= 3; ++i) s.insert_reverse_entry(Hash16{i}, ReverseEntry{i, 1, 2});
  s.insert_reverse_entry(Hash16{2}, ReverseEntry{9, 1, 2});  // replace: no eviction
  EXPECT_EQ(s.reverse_entry_count(), 3u);
  s.insert_reverse_entry(Hash16{7}, ReverseEntry{7, 1, 2});
  EXPECT_EQ(s.reverse_entry_count(), 3u);
  EXPECT_EQ(s.get_reverse_entry(Hash16{1}), nullptr);
  EXPECT_EQ(s.get_reverse_entry(Hash16{2})->timestamp_ms, 9u);
  // Three inserts into a table bounded at 2, so the first one is pushed out.
  for (std::uint8_t i = 1; i <= 3; ++i) s.insert_link_table_entry(LinkId(Hash16{i}), LinkTableEntry{});
  EXPECT_EQ(s.link_table_count(), 2u);
  EXPECT_EQ(s.get_link_table_entry(LinkId(Hash16{1})), nullptr);
}

TEST(Storage, PathRequestTagFilterIsFifo) {
  PathRequestTagFilter f(kPathRequestTagCapacity);
  PathRequestTag first{};
  first[31] = 1;
  EXPECT_FALSE(f.check(first));
  EXPECT_TRUE(f.check(first));
  // Exactly one capacity's worth of new tags. Byte 30 is 7 and byte 31 stays zero, so none can
  // equal the first tag, and each check also records its tag.
  for (std::uint32_t i = 0; i < kPathRequestTagCapacity; ++i) {
    PathRequestTag v{};
    for (int b = 0; b < 4; ++b) v[b] = static_cast<std::uint8_t>(i >> (8 * b));
    v[30] = 7;
    EXPECT_FALSE(f.check(v));
  }
  EXPECT_EQ(f.size(), kPathRequestTagCapacity);
  EXPECT_FALSE(f.check(first));  // pushed out, new again
}

TEST(Storage, PacketHashGenerations) {
  PacketHashFilter f(100'000);
  // The 50,001st add takes the current generation past half of 100,000. It becomes the previous
  // generation and an empty one starts, while lookups still search both.
  for (std::uint32_t i = 0; i < 50'001; ++i) f.add(h32(i));
  EXPECT_EQ(f.previous_size(), 50'001u);
  EXPECT_EQ(f.current_size(), 0u);
  EXPECT_TRUE(f.contains(h32(0)));
  // The offset keeps these hashes apart from the first batch. Filling a second generation discards
  // the first, so hash 0 is forgotten.
  for (std::uint32_t i = 0; i < 50'001; ++i) f.add(h32(1'000'000 + i));
  EXPECT_FALSE(f.contains(h32(0)));
  EXPECT_TRUE(f.contains(h32(1'000'000)));
}

TEST(Storage, ExpiryBoundaries) {
  MemoryStorage s;
  PathEntry p;
  p.expires_at_ms = 1000;
  s.insert_path(dh(1), p);
  // A path is still valid at its expiry time and goes one millisecond later.
  EXPECT_TRUE(s.remove_expired_paths(1000).empty());
  EXPECT_EQ(s.remove_expired_paths(1001), std::vector<DestinationHash>{dh(1)});

  s.insert_reverse_entry(Hash16{}, ReverseEntry{500, 1, 2});
  EXPECT_EQ(s.expire_reverse_entries(500, 0), 0u);
  EXPECT_EQ(s.expire_reverse_entries(501, 0), 1u);

  Receipt delivered;
  delivered.delivered = true;
  Receipt pending;
  // Sets this key apart from the all-zero key that the delivered receipt is stored under.
  pending.truncated_hash[0] = 2;
  pending.sent_at_ms = 100;
  pending.timeout_ms = 50;
  s.insert_receipt(Hash16{}, delivered);
  EXPECT_FALSE(s.next_receipt_deadline());
  s.insert_receipt(pending.truncated_hash, pending);
  // 100 + 50 = 150. The delivered receipt adds no deadline, and the pending one times out only
  // after 150.
  EXPECT_EQ(s.next_receipt_deadline(), 150u);
  EXPECT_TRUE(s.take_timed_out_receipts(150).empty());
  auto out = s.take_timed_out_receipts(1'000'000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].truncated_hash, pending.truncated_hash);
  EXPECT_NE(s.get_receipt(Hash16{}), nullptr);  // delivered ones stay

  // Ratchet expiry includes the limit: age 0 with a limit of 0 is removed, whereas a reverse entry
  // of the same age stays.
  s.store_known_ratchet(dh(3), Key32{}, 10);
  EXPECT_EQ(s.expire_known_ratchets(10, 0), 1u);
}

TEST(Storage, LinkEntriesExpireByDeadlineOrIdleTime) {
  MemoryStorage s;
  LinkTableEntry unvalidated;
  unvalidated.timestamp_ms = 1000;
  unvalidated.proof_deadline_ms = 2000;
  LinkTableEntry validated = unvalidated;
  validated.validated = true;
  LinkId a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  s.insert_link_table_entry(a, unvalidated);
  s.insert_link_table_entry(b, validated);
  // For the validated entry, 1000 plus this timeout would wrap round to 989 and beat the real
  // deadline of 2000, so the sum has to saturate.
  EXPECT_EQ(s.next_link_table_deadline(UINT64_MAX - 10), 2000u);
  // Only the unvalidated entry is bound by the proof deadline. The validated one has been idle for
  // 1001 ms, far below 900,000.
  auto gone = s.take_expired_link_entries(2001, 900'000);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].link_id, a);
  EXPECT_EQ(s.next_link_table_deadline(UINT64_MAX - 10), UINT64_MAX);  // saturates
  EXPECT_TRUE(s.take_expired_link_entries(901'000, 900'000).empty());
  EXPECT_EQ(s.take_expired_link_entries(901'001, 900'000).size(), 1u);
}

TEST(Storage, PruningKeepsPathsAndKeepSet) {
  MemoryStorage s;
  s.insert_path(dh(1), PathEntry{});
  s.cache_announce(dh(1), Bytes{1});
  s.cache_announce(dh(2), Bytes{2});
  s.cache_announce(dh(3), Bytes{3});
  // Key 1 survives through its path and key 3 through the predicate; key 2 has neither.
  s.prune_cached_announces([&](const DestinationHash& d) { return d == dh(3); });
  EXPECT_NE(s.get_cached_announce(dh(1)), nullptr);
  EXPECT_EQ(s.get_cached_announce(dh(2)), nullptr);
  EXPECT_NE(s.get_cached_announce(dh(3)), nullptr);

  s.set_path_state(dh(1), PathState::Unresponsive);
  s.set_path_state(dh(2), PathState::Unresponsive);
  s.insert_rate_entry(dh(2), RateEntry{});
  // Key 2 has no path, so both its state and its rate entry go.
  s.prune_path_states_and_rates();
  EXPECT_TRUE(s.get_path_state(dh(1)));
  EXPECT_FALSE(s.get_path_state(dh(2)));
  EXPECT_TRUE(s.rate_entries().empty());

  EXPECT_TRUE(s.add_interface_destination(4, dh(1)));
  EXPECT_FALSE(s.add_interface_destination(4, dh(1)));
  s.insert_discovery_path_request(dh(5), 1, 100);
  // Unlike paths, a discovery request is removed at its deadline, not one millisecond after.
  EXPECT_EQ(s.expire_discovery_path_requests(99), 0u);
  EXPECT_EQ(s.expire_discovery_path_requests(100), 1u);
}

}  // namespace
}  // namespace orvim::reticulum

#include "reticulum-core/numeric.hpp"

namespace orvim::reticulum {
namespace {

TEST(Numeric, PeerFloatsNeverReachAnUncheckedConversion) {
  struct Case {
    double v;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {0.0, 0},
      {1.9, 1},
      {1e18, 1'000'000'000'000'000'000ull},
      {18446744073709549568.0, 18446744073709549568ull},  // largest double below 2^64
      {18446744073709551616.0, std::nullopt},
      {-0.5, std::nullopt},
      {NAN, std::nullopt},
      {INFINITY, std::nullopt},
      {-INFINITY, std::nullopt},
  };
  // Only the optional results are compared, so the NAN row works even though NAN never equals
  // itself. -0.5 must be refused although truncation would give 0.
  for (const Case& c : cases) EXPECT_EQ(float_to_u64_checked(c.v), c.want) << c.v;
  EXPECT_EQ(float_seconds_to_ms(1.5), 1500u);
  EXPECT_FALSE(float_seconds_to_ms(1e17));  // 1e20 ms does not fit
  EXPECT_FALSE(float_seconds_to_ms(NAN));
  EXPECT_EQ(narrow_checked<std::uint8_t>(255), 255);
  // A plain cast would turn 256 into 0; the checked one returns no value.
  EXPECT_FALSE(narrow_checked<std::uint8_t>(256));
}

}  // namespace
}  // namespace orvim::reticulum
