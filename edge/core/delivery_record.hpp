// The receiver's record of durable messages already handed to the host, so
// that each durable message reaches the handler once however many copies
// arrive: a copy re-sent because its receipt was lost, a copy that arrives
// after a restart, or a copy replayed by a third party.
//
// A durable message is named by (sender key id, durable id); the sender's
// queue sends the same signed envelope, with the same id, on every attempt.
// Each entry carries the message's horizon: its sent_at plus the durable
// lifetime (the last moment, by a receiving clock, at which the acceptance
// check could still take a copy of it).
//
// What the record covers never depends on this edge's wall clock. A clock
// that ran ahead (a bad time source, a wrong manual setting) and came back
// would otherwise have pruned entries whose copies the check then accepts
// again. Instead each sender's entries are measured against that sender's
// own messages: an entry is dropped once a message of its sender whose
// horizon is more than `span` above it has been delivered, and a copy whose
// horizon is no higher than the highest one dropped (the sender's floor) is
// refused outright (`Superseded`), because the record no longer says
// whether it was handed over. Above the floor it does: a message that is
// not here was never handed over. The sender's queue gives up a message one
// lifetime after signing it, so with `span` two lifetimes a message its
// sender still sends is never refused, unless it was signed before that
// sender's clock jumped forward by more than a lifetime and came back
// (what it signs after its return lies above the floor). The record holds
// at most two lifetimes of each sender's traffic (of a sender that falls
// silent, its last two lifetimes' worth).
//
// States of one message in this record:
//
//   (unknown) --claim--> in flight --complete--> delivered --superseded--> (refused)
//                           |
//                           +--release--> (unknown)    (the host never finished it)
//
// Only `delivered` entries are written to the file; `in flight` lives in
// memory and keeps a second copy from reaching the host while the first is
// still being handled. A process that dies with a message in flight has not
// written it, so the next copy is handed over again.
//
// File format (text, one entry per line, appended and flushed to disk
// before the receipt leaves):
//
//   line 1   "orvim-delivered v1"
//   entry    "<horizon unix seconds> <hex sender key id> <hex durable id>"
//
//   floor    "<highest dropped horizon, 0 for none> <hex sender key id> -",
//            written before a sender's first entry and with every rewrite
//
// Invariants:
//   1. a sender's floor is written with every rewrite, and its dropped
//      entries stay in the file until then (read back, they are live
//      again), so no delivered message reads as new after a restart;
//   2. a line that does not parse (a torn last line after a crash) is
//      skipped and the rest is read;
//   3. the file is rewritten (temporary name, then rename) only to drop
//      superseded entries; appends never rewrite;
//   4. an append that the disk cut short (full, over quota) is cut off
//      again, so the next one starts a line of its own;
//   5. an entry whose append failed is appended with the next entry or
//      compaction, so it reaches the file once the disk has room again.
//
// Thread-safe: every method takes the record's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace orvim::edge {

//   kind     code                       display
//   Io       delivery_record_io         "delivery record {path}: {detail}"
struct DeliveryRecordError {
  std::string path;
  std::string detail;
  std::string_view code() const { return "delivery_record_io"; }
  std::string display() const { return "delivery record " + path + ": " + detail; }
};

class DeliveryRecord {
 public:
  enum class Claim : std::uint8_t { New, InFlight, Delivered, Superseded };

  // open: the record kept in `path` (created when absent), or one kept in
  // memory only when `path` is none; `span_secs` as in the header. The
  // entries come back as the file holds them, floors included (the next
  // delivery from a sender drops what it supersedes). Failure: the file
  // cannot be read or created.
  static Result<std::unique_ptr<DeliveryRecord>, DeliveryRecordError> open(std::optional<std::string> path,
                                                                          std::int64_t span_secs);
  DeliveryRecord(const DeliveryRecord&) = delete;
  DeliveryRecord& operator=(const DeliveryRecord&) = delete;
  ~DeliveryRecord();

  // claim: New (and now in flight) for a message seen for the first time;
  // InFlight when another copy is being handled; Delivered when the host
  // has had it; Superseded when its horizon is no higher than the highest
  // horizon dropped from its sender's entries (nothing is recorded).
  Claim claim(const std::string& sender, const std::string& id, std::int64_t horizon_unix);
  // complete: an in-flight (or unknown) message becomes delivered with its
  // horizon; the sender's entries it supersedes go. The entry is flushed to
  // the file before this returns; a write failure is returned, but the
  // entry is kept in memory all the same (this process still hands the
  // message over only once).
  Result<void, DeliveryRecordError> complete(const std::string& sender, const std::string& id,
                                             std::int64_t horizon_unix);
  // release: forgets an in-flight message, so its next copy is handed over.
  void release(const std::string& sender, const std::string& id);
  // compact: appends the entries a failed append left out, then rewrites
  // the file when it holds at least as many dropped lines as live ones.
  // Returns the number of lines dropped from it.
  Result<std::size_t, DeliveryRecordError> compact();

  std::size_t delivered_count() const;
  std::size_t in_flight_count() const;

 private:
  using Key = std::pair<std::string, std::string>;
  // One sender's delivered messages: by id, and by horizon for dropping
  // the superseded ones in order.
  struct Sender {
    std::map<std::string, std::int64_t> by_id;
    std::multimap<std::int64_t, std::string> by_horizon;
    // The highest horizon of an entry dropped; none while nothing was.
    std::optional<std::int64_t> dropped;
    // Whether the file holds a floor line of this sender.
    bool floor_in_file = false;
  };
  DeliveryRecord(std::optional<std::string> path, std::int64_t span) : path_(std::move(path)), span_(span) {}
  Result<void, DeliveryRecordError> rewrite_locked();
  // Appends the entry `fresh` (with its horizon as recorded) and every
  // entry a failed append left out.
  Result<void, DeliveryRecordError> append_locked(const std::optional<Key>& fresh);
  static void raise_floor_locked(Sender& s, std::int64_t dropped_horizon);
  // Records (or raises) one entry and, with `prune`, drops the sender's
  // entries it supersedes.
  void insert_locked(const std::string& sender, const std::string& id, std::int64_t horizon, bool prune);
  DeliveryRecordError error(std::string detail) const { return {path_.value_or("(memory)"), std::move(detail)}; }

  const std::optional<std::string> path_;
  const std::int64_t span_;
  mutable std::mutex mu_;
  std::map<std::string, Sender> delivered_;  // guarded by mu_: by sender key id
  std::size_t delivered_count_ = 0;          // guarded by mu_
  std::set<Key> in_flight_;                  // guarded by mu_
  std::size_t file_lines_ = 0;               // guarded by mu_: entries in the file, live or dropped
  int fd_ = -1;                              // guarded by mu_: open for appending
  bool torn_tail_ = false;                   // guarded by mu_: the file may end inside a line
  std::set<Key> unwritten_;                  // guarded by mu_: delivered entries a failed append left out
};

}  // namespace orvim::edge
