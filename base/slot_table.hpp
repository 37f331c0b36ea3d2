// Who may hold the connection slots of a server that strangers connect to
// (the mesh's TCP servers, the HTTPS server): a table of the connections
// held, each under its source (an address, or an address prefix), with the
// policy that decides what a newcomer gets. No I/O and no clock: callers
// pass ranks they computed and close the connections the table names.
//
// A full server that refuses newcomers is held by whoever came first; one
// that evicts the connection least worth keeping lets an honest peer in
// within one accept whatever a crowd of idle connections does. The policy:
//   1. A source holds at most `max_per_source` slots. A newcomer from a source
//      at its cap replaces that source's own lowest-ranked evictable
//      connection (refused when it has none): a source that reconnects in a
//      loop churns only its own slots.
//   2. The last `reserve_for_new_sources` slots are kept for sources that
//      hold none yet. Once the table is that full, a newcomer from a source
//      already present replaces one of its own (as in 1).
//   3. A newcomer from a new source at a full table evicts the lowest-ranked
//      evictable connection of any source (refused when none is evictable).
// Ties in rank go to the connection added first. Ranks are the caller's:
// lower means less worth keeping (a connection that never spoke, one quiet
// the longest).
//
// Below `kEstablishedTier`, connections of the sources that connected most
// often of late go first, whatever their tier (`note_arrival`; the counts
// halve every 10 s). A few addresses that reconnect in a loop, each new
// connection speaking once, otherwise keep making the newest connections:
// an honest newcomer, not yet read or not yet settled, would always be the
// lowest-ranked there, and they would displace it before it could settle.
//
// Not thread-safe: one owner (a strand, or a mutex the caller holds).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvim {

struct SlotLimits {
  std::size_t max_total = 0;
  std::size_t max_per_source = 0;
  std::size_t reserve_for_new_sources = 0;
};

// Lower ranks are evicted first: by tier, then by time.
// Ranks from this tier up are established connections, kept before any
// that is not.
inline constexpr int kEstablishedTier = 2;

struct SlotRank {
  int tier = 0;
  std::int64_t at_ms = 0;
  friend auto operator<=>(const SlotRank&, const SlotRank&) = default;
};

class SlotTable {
 public:
  using Ticket = std::uint64_t;

  // Limits of 0 are read as 1 (total, per source); a reserve is cut to
  // leave at least one slot that any source may take.
  explicit SlotTable(SlotLimits limits);

  struct Admission {
    bool admitted = false;
    std::optional<Ticket> evict;  // to be closed (and removed) first
  };
  // What a newcomer from `source` gets (rules 1 to 3). Changes nothing: the
  // caller removes the victim and adds the newcomer. `room` lowers the
  // total for this decision (a process short of descriptors holds what it
  // has): at or past it the table counts as full.
  Admission decide(std::string_view source, std::size_t room = std::numeric_limits<std::size_t>::max()) const;

  // A connection from `source` arrived at `now_ms` (the caller's clock, the
  // one its ranks use); call it before `decide` for that connection.
  void note_arrival(std::string_view source, std::int64_t now_ms);
  // How many connections `source` made of late (decayed), at the last noted time.
  double arrivals_of(std::string_view source) const;

  // Adds a connection; its ticket, never reused.
  Ticket add(std::string source, SlotRank rank, bool evictable);
  // New rank and evictability for a held connection; unknown tickets are
  // ignored (the connection was evicted meanwhile).
  void update(Ticket ticket, SlotRank rank, bool evictable);
  // Removes a connection; false when it was not held (already evicted).
  bool remove(Ticket ticket);

  std::size_t size() const { return entries_.size(); }
  std::size_t held_by(std::string_view source) const;
  const SlotLimits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string source;
    SlotRank rank;
    bool evictable = false;
  };
  std::optional<Ticket> lowest(std::optional<std::string_view> source) const;
  struct Arrivals {
    double count = 0;
    std::int64_t at_ms = 0;
  };
  double decayed(const Arrivals& a) const;

  SlotLimits limits_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> entries_;  // ordered by ticket: ties go to the oldest
  std::map<std::string, std::size_t, std::less<>> per_source_;
  std::map<std::string, Arrivals, std::less<>> arrivals_;  // bounded, see note_arrival
  std::int64_t now_ms_ = 0;                                 // the last time noted
};

}  // namespace orvim
