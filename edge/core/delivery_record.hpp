// The receiver's record of durable messages already handed to the host, so
// that each durable message reaches the handler once however many copies
// arrive: a copy re-sent because its receipt was lost, a copy that arrives
// after a restart, or a copy replayed by a third party.
//
// A durable message is named by (sender key id, durable id); the sender's
// queue sends the same signed envelope, with the same id, on every attempt.
//
// States of one message in this record:
//
//   (unknown) --claim--> in flight --complete--> delivered --prune (expired)--> (unknown)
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
//   entry    "<keep_until unix seconds> <hex sender key id> <hex durable id>"
//
// Invariants:
//   1. an entry is kept at least until `keep_until`, which the caller sets
//      past the last moment a copy of the message can still be accepted
//      (its send time plus the durable lifetime plus the clock window);
//   2. a line that does not parse (a torn last line after a crash) is
//      skipped and the rest is read;
//   3. the file is rewritten (temporary name, then rename) only to drop
//      expired entries; appends never rewrite.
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
  enum class Claim : std::uint8_t { New, InFlight, Delivered };

  // open: the record kept in `path` (created when absent; entries whose
  // keep_until is before `now_unix` are dropped), or one kept in memory only
  // when `path` is none. Failure: the file cannot be read or created.
  static Result<std::unique_ptr<DeliveryRecord>, DeliveryRecordError> open(std::optional<std::string> path,
                                                                          std::int64_t now_unix);
  DeliveryRecord(const DeliveryRecord&) = delete;
  DeliveryRecord& operator=(const DeliveryRecord&) = delete;
  ~DeliveryRecord();

  // claim: New (and now in flight) for a message seen for the first time;
  // InFlight when another copy is being handled; Delivered when the host
  // has had it.
  Claim claim(const std::string& sender, const std::string& id);
  // complete: an in-flight (or unknown) message becomes delivered, kept
  // until `keep_until_unix`. The entry is flushed to the file before this
  // returns; a write failure is returned, but the entry is kept in memory
  // all the same (this process still hands the message over only once).
  Result<void, DeliveryRecordError> complete(const std::string& sender, const std::string& id,
                                             std::int64_t keep_until_unix);
  // release: forgets an in-flight message, so its next copy is handed over.
  void release(const std::string& sender, const std::string& id);
  // prune: drops entries whose keep_until is before `now_unix` and rewrites
  // the file when it holds at least as many dead lines as live ones.
  // Returns the number of entries dropped.
  Result<std::size_t, DeliveryRecordError> prune(std::int64_t now_unix);

  std::size_t delivered_count() const;
  std::size_t in_flight_count() const;

 private:
  using Key = std::pair<std::string, std::string>;
  explicit DeliveryRecord(std::optional<std::string> path) : path_(std::move(path)) {}
  Result<void, DeliveryRecordError> rewrite_locked();
  Result<void, DeliveryRecordError> append_locked(const Key& k, std::int64_t keep_until);
  DeliveryRecordError error(std::string detail) const { return {path_.value_or("(memory)"), std::move(detail)}; }

  const std::optional<std::string> path_;
  mutable std::mutex mu_;
  std::map<Key, std::int64_t> delivered_;  // guarded by mu_: keep_until
  std::set<Key> in_flight_;                // guarded by mu_
  std::size_t file_lines_ = 0;             // guarded by mu_: entries in the file, live or dead
  int fd_ = -1;                            // guarded by mu_: open for appending
};

}  // namespace orvim::edge
