// The flat hash tables, the FIFO bound, the deadline heaps behind path and
// link-table expiry, and the node's link receipts.
#include <gtest/gtest.h>

#include <map>

#include "reticulum-core/node/link_receipts.hpp"
#include "reticulum-core/transport/flat_table.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "test_util.hpp"

namespace orvim::reticulum {
namespace {

// Few distinct keys and a small table: long probe runs, wrap-around and
// many backward shifts, checked against an ordered map after every step.
template <class M>
class FlatTableBoth : public ::testing::Test {};
using TableKinds = ::testing::Types<FlatMap<Hash16, std::uint64_t>, DenseMap<Hash16, std::uint64_t>>;
TYPED_TEST_SUITE(FlatTableBoth, TableKinds);

TYPED_TEST(FlatTableBoth, MatchesAnOrderedMapUnderRandomInsertAndErase) {
  testing::TestRandom rng(7);
  TypeParam m;
  std::map<Hash16, std::uint64_t> ref;
  for (int step = 0; step < 40'000; ++step) {
    Hash16 k{};
    k[0] = static_cast<std::uint8_t>(rng.next() % 97);
    const std::uint64_t op = rng.next() % 3;
    if (op == 0) {
      EXPECT_EQ(m.erase(k), ref.erase(k) == 1);
    } else {
      const std::uint64_t v = rng.next();
      m.insert_or_assign(k, v);
      ref[k] = v;
    }
    if (step % 97 == 0) {
      ASSERT_EQ(m.size(), ref.size());
      for (std::uint8_t b = 0; b < 97; ++b) {
        Hash16 q{};
        q[0] = b;
        auto it = ref.find(q);
        const std::uint64_t* got = m.find(q);
        ASSERT_EQ(got != nullptr, it != ref.end()) << int(b);
        if (got) {
          EXPECT_EQ(*got, it->second);
        }
      }
    }
  }
  std::size_t iterated = 0;
  m.for_each([&](const Hash16& k, std::uint64_t v) {
    EXPECT_EQ(ref.at(k), v);
    ++iterated;
  });
  EXPECT_EQ(iterated, ref.size());
  EXPECT_EQ(m.erase_if([](const Hash16& k, std::uint64_t) { return k[0] % 2 == 0; }),
            static_cast<std::size_t>(std::count_if(ref.begin(), ref.end(), [](auto& kv) { return kv.first[0] % 2 == 0; })));
  m.for_each([](const Hash16& k, std::uint64_t) { EXPECT_EQ(k[0] % 2, 1); });
}

TEST(FlatTable, FifoBoundEvictsOldestInsertAndSurvivesChurn) {
  FifoMap<Hash16, int> f(3);
  auto key = [](std::uint8_t i) {
    Hash16 k{};
    k[15] = i;
    return k;
  };
  for (std::uint8_t i = 1; i <= 3; ++i) f.insert_or_assign(key(i), i);
  f.insert_or_assign(key(1), 10);  // re-insert: 1 becomes the newest
  f.insert_or_assign(key(4), 4);   // evicts 2
  EXPECT_EQ(f.find(key(2)), nullptr);
  EXPECT_EQ(*f.find(key(1)), 10);
  EXPECT_TRUE(f.take(key(3)));
  f.insert_or_assign(key(5), 5);  // room: nothing evicted
  EXPECT_EQ(f.size(), 3u);
  f.insert_or_assign(key(6), 6);  // evicts 1 (3 is gone, its record stale)
  EXPECT_EQ(f.find(key(1)), nullptr);
  EXPECT_NE(f.find(key(4)), nullptr);
  // Heavy churn keeps the bound and the order queue compacted.
  for (int i = 0; i < 10'000; ++i) {
    Hash16 k{};
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    f.insert_or_assign(k, i);
    if (i % 2) f.take(k);
  }
  EXPECT_LE(f.size(), 3u);
}

// Path expiry through the heap: a refresh to a later time leaves a lower
// bound behind, a refresh to an earlier time must still be seen.
TEST(FlatTable, PathExpiryFollowsRefreshesBothWays) {
  MemoryStorage s;
  DestinationHash a, b;
  a.bytes[0] = 0xA0;
  b.bytes[0] = 0x0B;
  s.insert_path(a, PathEntry{{}, 100, 1, std::nullopt, 1});
  s.insert_path(b, PathEntry{{}, 200, 1, std::nullopt, 1});
  EXPECT_EQ(s.next_path_expiry(), 100u);
  s.refresh_path_expiry(a, 500);
  EXPECT_EQ(s.next_path_expiry(), 200u);
  s.refresh_path_expiry(b, 50);
  EXPECT_EQ(s.next_path_expiry(), 50u);
  s.insert_path(b, PathEntry{{}, 1000, 1, std::nullopt, 1});
  EXPECT_EQ(s.next_path_expiry(), 500u);
  EXPECT_EQ(s.remove_expired_paths(500), std::vector<DestinationHash>{});
  EXPECT_EQ(s.remove_expired_paths(1001), (std::vector<DestinationHash>{b, a}));  // key order
  EXPECT_EQ(s.next_path_expiry(), std::nullopt);
}

// The bounded read: a stale lower bound before the limit is settled and the
// true expiry compared; expiries at or past the limit are not reported.
TEST(FlatTable, PathExpiryBeforeALimit) {
  MemoryStorage s;
  DestinationHash a, b;
  a.bytes[0] = 0xA0;
  b.bytes[0] = 0x0B;
  EXPECT_EQ(s.next_path_expiry_before(1000), std::nullopt);
  s.insert_path(a, PathEntry{{}, 100, 1, std::nullopt, 1});
  s.refresh_path_expiry(a, 5000);  // leaves 100 on top
  EXPECT_EQ(s.next_path_expiry_before(1000), std::nullopt);
  EXPECT_EQ(s.next_path_expiry_before(5000), std::nullopt);
  EXPECT_EQ(s.next_path_expiry_before(5001), 5000u);
  s.insert_path(b, PathEntry{{}, 300, 1, std::nullopt, 1});
  EXPECT_EQ(s.next_path_expiry_before(1000), 300u);
  s.remove_path(b);
  EXPECT_EQ(s.next_path_expiry_before(1000), std::nullopt);
  EXPECT_EQ(s.next_path_expiry(), 5000u);
}

// Reverse entries expire from the oldest insert on; one made with an older
// time than its predecessor must still expire on time.
TEST(FlatTable, ReverseExpiryWithTimesInAndOutOfOrder) {
  for (const bool in_order : {true, false}) {
    MemoryStorage s;
    const std::uint64_t second = in_order ? 2000 : 10;  // out of order: hides behind the first
    s.insert_reverse_entry(Hash16{1}, ReverseEntry{1000, 1, 2});
    s.insert_reverse_entry(Hash16{2}, ReverseEntry{second, 1, 2});
    s.insert_reverse_entry(Hash16{3}, ReverseEntry{3000, 1, 2});
    const std::uint64_t first_expiry = in_order ? 1000 : second;
    EXPECT_EQ(s.expire_reverse_entries(first_expiry + 500, 500), 0u);
    EXPECT_EQ(s.expire_reverse_entries(first_expiry + 501, 500), 1u) << in_order;
    EXPECT_EQ(s.get_reverse_entry(Hash16{in_order ? std::uint8_t{1} : std::uint8_t{2}}), nullptr);
    EXPECT_EQ(s.reverse_entry_count(), 2u);
    EXPECT_EQ(s.expire_reverse_entries(3501, 500), 2u);
    EXPECT_EQ(s.reverse_entry_count(), 0u);
  }
}

// A link entry validated in place (its deadline moved either way) is found
// at its new deadline.
TEST(FlatTable, LinkTableDeadlineFollowsChangesInPlace) {
  MemoryStorage s;
  const LinkId far(Hash16{1}), near(Hash16{2});
  LinkTableEntry e;
  e.proof_deadline_ms = 5'000'000;
  s.insert_link_table_entry(far, e);
  e.proof_deadline_ms = 9'000'000;
  s.insert_link_table_entry(near, e);
  EXPECT_EQ(s.next_link_table_deadline(900'000), 5'000'000u);
  LinkTableEntry* m = s.get_link_table_entry_mut(near);
  m->validated = true;
  m->timestamp_ms = 1000;
  EXPECT_EQ(s.next_link_table_deadline(900'000), 901'000u);
  EXPECT_TRUE(s.take_expired_link_entries(901'000, 900'000).empty());
  const auto gone = s.take_expired_link_entries(901'001, 900'000);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].link_id, near);
  EXPECT_EQ(s.next_link_table_deadline(900'000), 5'000'000u);
}

TEST(FlatTable, LinkReceiptsReplaceBySequenceAndExpireByAge) {
  LinkReceiptTable t;
  auto receipt = [](std::uint8_t tag, std::uint8_t link, std::uint16_t seq, std::uint64_t at, bool channel) {
    LinkReceipt r;
    r.packet_hash[0] = tag;
    r.truncated[0] = tag;
    r.link_id = LinkId(Hash16{link});
    r.sequence = seq;
    r.sent_at_ms = at;
    r.channel = channel;
    return r;
  };
  t.add(receipt(1, 1, 7, 100, true));
  t.add(receipt(2, 1, 7, 200, true));  // re-sent envelope: replaces 1
  t.add(receipt(3, 2, 7, 150, true));  // same sequence, other link
  t.add(receipt(4, 1, 0, 50, false));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find(Hash16{1}), nullptr);
  EXPECT_EQ(t.earliest_sent_at(), 50u);
  EXPECT_TRUE(t.take(Hash16{4}));
  EXPECT_EQ(t.earliest_sent_at(), 150u);
  t.expire(30'150, 30'000);
  EXPECT_EQ(t.size(), 2u);
  t.expire(30'151, 30'000);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_NE(t.find(Hash16{2}), nullptr);
  t.add(receipt(5, 1, 7, 300, true));  // replaces 2 through the sequence index
  EXPECT_EQ(t.size(), 1u);
  t.remove_link(LinkId(Hash16{9}), LinkId(Hash16{1}));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.earliest_sent_at(), std::nullopt);
  // A receipt filed again under its hash expires by its latest send time,
  // however its earlier filing was ordered.
  t.add(receipt(6, 3, 0, 1'000, false));
  t.add(receipt(7, 3, 0, 2'000, false));
  t.add(receipt(6, 3, 0, 5'000, false));
  t.add(receipt(8, 3, 0, 1'500, false));  // the clock stepped back
  EXPECT_EQ(t.earliest_sent_at(), 1'500u);
  t.expire(32'001, 30'000);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.earliest_sent_at(), 5'000u);
  t.expire(35'000, 30'000);
  EXPECT_NE(t.find(Hash16{6}), nullptr);
  t.expire(35'001, 30'000);
  EXPECT_TRUE(t.empty());
  // Closing a link drops its receipts alone, also after they were replaced
  // under their hash by another link's and through the sequence index.
  t.add(receipt(10, 4, 1, 40'000, true));
  t.add(receipt(11, 5, 1, 40'000, true));
  t.add(receipt(12, 4, 1, 40'001, true));   // replaces 10 (same sequence)
  t.add(receipt(11, 4, 2, 40'002, false));  // 11 now belongs to link 4
  t.add(receipt(13, 5, 2, 40'003, false));
  t.remove_link(LinkId(Hash16{6}), LinkId(Hash16{7}));
  EXPECT_EQ(t.size(), 3u);
  t.remove_link(LinkId(Hash16{4}), LinkId(Hash16{4}));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_NE(t.find(Hash16{13}), nullptr);
  t.remove_link(LinkId(Hash16{5}), LinkId(Hash16{5}));
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace orvim::reticulum
