// The connection-slot policy: who a newcomer displaces, and when it is
// refused.
#include "base/slot_table.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvim {
namespace {

struct Held {
  std::string source;
  SlotRank rank;
  bool evictable = true;
};

TEST(SlotTable, NewcomerDisplacesTheConnectionLeastWorthKeeping) {
  const SlotLimits limits{4, 3, 1};
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::string newcomer;
    bool admitted;
    int victim;  // index into `held`, -1 for none
    std::size_t room = std::numeric_limits<std::size_t>::max();  // descriptors left for this many
  } cases[] = {
      {"room left", {{"a", {1, 5}}}, "b", true, -1},
      {"full: a new source evicts the lowest rank anywhere",
       {{"a", {1, 9}}, {"b", {1, 3}}, {"c", {0, 50}}, {"d", {1, 1}}}, "e", true, 2},
      {"full: equal ranks go to the oldest", {{"a", {1, 7}}, {"b", {1, 7}}, {"c", {1, 7}}, {"d", {1, 7}}}, "e", true, 0},
      {"full of connections that may not be evicted", {{"a", {0, 1}, false}, {"b", {0, 1}, false}, {"c", {0, 1}, false}, {"d", {0, 1}, false}}, "e", false, -1},
      {"source at its cap replaces its own", {{"a", {1, 9}}, {"a", {1, 4}}, {"a", {1, 6}}, {"b", {0, 1}}}, "a", true, 1},
      {"source at its cap with nothing of its own to evict", {{"a", {0, 1}, false}, {"a", {0, 1}, false}, {"a", {0, 1}, false}}, "a", false, -1},
      {"reserve: a present source replaces its own", {{"a", {1, 2}}, {"b", {0, 1}}, {"a", {1, 1}}}, "a", true, 2},
      {"reserve: a new source takes the reserved slot", {{"a", {1, 2}}, {"b", {0, 1}}, {"a", {1, 1}}}, "c", true, -1},
      {"room below the total: a table that holds it is full", {{"a", {1, 5}}, {"b", {0, 2}}}, "c", true, 1, 2},
      {"room below what is held: still one for one", {{"a", {1, 5}}, {"b", {1, 2}}, {"c", {1, 3}}}, "d", true, 1, 1},
      {"room spent and nothing evictable", {{"a", {0, 1}, false}}, "b", false, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotTable t(limits);
    std::vector<SlotTable::Ticket> tickets;
    for (const auto& h : c.held) tickets.push_back(t.add(h.source, h.rank, h.evictable));
    const auto d = t.decide(c.newcomer, c.room);
    EXPECT_EQ(d.admitted, c.admitted);
    if (c.victim < 0) {
      EXPECT_FALSE(d.evict.has_value());
    } else {
      ASSERT_TRUE(d.evict.has_value());
      EXPECT_EQ(*d.evict, tickets[static_cast<std::size_t>(c.victim)]);
    }
  }
}

// A source that reconnects in a loop never holds more than its cap, and
// never displaces a connection of another source that keeps speaking.
TEST(SlotTable, ReconnectingSourceChurnsOnlyItsOwnSlots) {
  SlotTable t({8, 3, 2});
  const auto honest = t.add("honest", {1, 0}, true);
  for (std::int64_t now = 1; now <= 1000; ++now) {
    t.update(honest, {1, now}, true);
    const auto d = t.decide("attacker");
    ASSERT_TRUE(d.admitted);
    if (d.evict) {
      ASSERT_NE(*d.evict, honest);
      ASSERT_TRUE(t.remove(*d.evict));
    }
    t.add("attacker", {1, now}, true);
    ASSERT_LE(t.held_by("attacker"), 3u);
    ASSERT_LE(t.size(), 8u);
  }
  EXPECT_EQ(t.held_by("honest"), 1u);
  EXPECT_TRUE(t.remove(honest));
  EXPECT_FALSE(t.remove(honest));
  EXPECT_EQ(t.held_by("honest"), 0u);
}

// Short of descriptors (room for six), eight addresses open one
// connection after another, each speaking once and then closed by its
// sender; an honest connection that spoke once is as young as theirs for a
// while. It is never the one displaced: the addresses that keep connecting
// lose their own first.
TEST(SlotTable, UnderPressureAddressesThatKeepReconnectingGoBeforeAnHonestPeer) {
  SlotTable t({256, 16, 32});
  std::vector<SlotTable::Ticket> crowd;
  const auto arrive = [&](const std::string& source, std::int64_t now) {
    t.note_arrival(source, now);
    const auto d = t.decide(source, 6);  // descriptors for six connections
    if (d.evict) {
      if (!t.remove(*d.evict)) return std::optional<SlotTable::Ticket>();
      std::erase(crowd, *d.evict);
    }
    return d.admitted ? std::optional(t.add(source, {1, now}, true)) : std::nullopt;
  };
  for (std::int64_t now = 0; now < 6; ++now) crowd.push_back(t.add("crowd-" + std::to_string(now), {1, now}, true));
  std::optional<SlotTable::Ticket> honest;
  for (std::int64_t now = 10; now < 2000; ++now) {
    if (now == 500) {
      honest = arrive("honest", now);
      ASSERT_TRUE(honest) << "the honest peer was refused";
      continue;
    }
    // The oldest crowd connection closes (one packet and gone), a new one comes.
    if (now % 3 == 0 && !crowd.empty()) {
      ASSERT_TRUE(t.remove(crowd.front()));
      crowd.erase(crowd.begin());
    }
    auto got = arrive("crowd-" + std::to_string(now % 8), now);
    if (got) crowd.push_back(*got);
    if (honest) {
      ASSERT_EQ(t.held_by("honest"), 1u) << "displaced at " << now;
    }
  }
  EXPECT_GT(t.arrivals_of("crowd-1"), 10.0);
  EXPECT_LT(t.arrivals_of("honest"), 1.1);
}

TEST(SlotTable, LimitsAreMadeConsistent) {
  SlotTable t({0, 0, 5});
  EXPECT_EQ(t.limits().max_total, 1u);
  EXPECT_EQ(t.limits().max_per_source, 1u);
  EXPECT_EQ(t.limits().reserve_for_new_sources, 0u);
  EXPECT_TRUE(t.decide("a").admitted);
}

}  // namespace
}  // namespace orvim
