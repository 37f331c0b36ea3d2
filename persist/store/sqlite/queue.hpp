// The durable outbound queue on SQLite (`edge_outbound_queue`).
//
// Every operation holds the store's connection lock for its whole run, so
// the operations of one process never interleave. Operations that read and
// then write (claim, failure report, the two row-by-row sweeps) run in a
// "BEGIN IMMEDIATE" transaction: it takes the database's write lock before
// the read, so a second process sharing the file waits (busy timeout)
// instead of deciding on rows that are about to change, and two claimers
// in any number of processes never take the same row. Every state change is
// also guarded by the expected state in its own WHERE clause.
//
// Queue ids: the enqueue time in Unix nanoseconds and the process id, both
// lower-case hexadecimal, joined by "-" ("18a2b3c4d5e6f708-1d56"); a repeated
// instant takes the next nanosecond, so one process never repeats an id.
//
// A stored time whose text does not parse reads as the time of reading, as
// in every SQLite row decoder: the row still decodes, and a lifetime or an
// acknowledgement wait counted from such a time has not run out. The sweeps
// work row by row: a row whose columns do not decode (a time that is not
// text, a counter that is not an integer) is left as it is, reported in a
// WARN event (target "orvim_persist::store::sqlite", message "outbound row
// skipped", fields `queue_id` and `error`) and does not stop the sweep. A claim does the same
// for a due row it cannot decode, so one damaged row never blocks the queue.
//
// Acknowledgements and replay answers pass the checks of ack_check.hpp and
// one more: a destination key with a revocation in effect (its effective
// time at or before now, or not parsable) never closes a row ("ack
// envelope: signature refused: key {id} is revoked"). The key is read from
// `federation_keys` at each reply and decoded once per process.
//
// Texts of failures: "{operation}: {SQLite or decoder text}" inside Backend;
// refusals as listed at the operations of OutboundQueue.
#pragma once

#include <functional>
#include <memory>

#include "persist/federation/directory.hpp"
#include "persist/queue/outbound.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::store::sqlite {

// The 28-column select of whole rows, in table order.
inline constexpr std::string_view kOutboundSelect =
    "SELECT queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
    "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by FROM edge_outbound_queue";

// sqlite_row_to_outbound_row: the current row of a statement over
// kOutboundSelect, by column name. Failure: the row error text
// ("Conversion error from type Text at index: 8, unknown status: Pending").
Result<queue::OutboundRow, std::string> sqlite_row_to_outbound_row(const Statement& s);

class SqliteOutboundQueue final : public queue::OutboundQueue {
 public:
  using Clock = std::function<UtcTime()>;

  // `directory` verifies acknowledgement signatures; it may share `conn`
  // (it takes the lock on its own, never while the queue holds it).
  SqliteOutboundQueue(std::shared_ptr<GuardedConnection> conn,
                      std::shared_ptr<federation::FederationDirectory> directory, Clock clock = utc_now);

  queue::OutboundResult<std::string> enqueue_outbound(const queue::NewOutboundRow& row) override;
  queue::OutboundResult<std::vector<queue::OutboundRow>> claim_pending_outbound(
      std::int64_t batch_size, std::int64_t claim_duration_seconds, std::string_view worker) override;
  queue::OutboundResult<void> mark_transport_delivered(std::string_view queue_id,
                                                       std::string_view transport) override;
  queue::OutboundResult<queue::TransportFailureOutcome> mark_transport_failed(std::string_view queue_id,
                                                                             std::string_view error_class,
                                                                             std::string_view error_detail,
                                                                             std::string_view transport,
                                                                             UtcTime next_attempt_after) override;
  queue::OutboundResult<void> mark_replay_resolved(std::string_view queue_id) override;
  queue::OutboundResult<std::optional<queue::OutboundRow>> match_ack_to_outbound(
      const queue::Sha256& in_reply_to_sha256) override;
  queue::OutboundResult<void> mark_ack_received(std::string_view queue_id, ByteSpan ack_envelope_bytes) override;
  queue::OutboundResult<std::uint64_t> sweep_ack_timeouts() override;
  queue::OutboundResult<std::uint64_t> sweep_ttl_expired() override;
  queue::OutboundResult<std::uint64_t> sweep_expired_claims() override;
  queue::OutboundResult<std::optional<queue::OutboundRow>> outbound_status(std::string_view queue_id) override;
  queue::OutboundResult<std::vector<queue::OutboundRow>> list_outbound(const queue::OutboundFilter& filter,
                                                                      std::int64_t limit) override;
  queue::OutboundResult<void> cancel_outbound(std::string_view queue_id) override;
  queue::OutboundResult<void> replay_abandoned(std::string_view queue_id) override;
  queue::OutboundResult<std::uint64_t> make_due_now(std::string_view destination_key_id) override;
  queue::OutboundResult<std::uint64_t> bring_pending_forward(std::string_view sender_key_id,
                                                             std::int64_t seconds) override;
  queue::OutboundResult<std::uint64_t> push_pending_back(std::string_view sender_key_id,
                                                         std::int64_t seconds) override;

  // mark_replay_resolved_verified: mark_replay_resolved for a row whose
  // receiver's "already seen" answer `reply_envelope_bytes` passes the reply
  // check (ack_check.hpp); the path for replies that arrive from peers.
  queue::OutboundResult<void> mark_replay_resolved_verified(std::string_view queue_id,
                                                            ByteSpan reply_envelope_bytes) override;

 private:
  // Moves the pending rows of `sender_key_id` whose next attempt lies ahead
  // of the clock by `shift` seconds, either way (bring_pending_forward and
  // push_pending_back).
  queue::OutboundResult<std::uint64_t> shift_pending(std::string_view op, std::string_view sender_key_id,
                                                     std::int64_t shift);
  std::shared_ptr<GuardedConnection> conn_;
  std::shared_ptr<federation::FederationDirectory> directory_;
  Clock clock_;
};

// make_queue_id: "{unix nanoseconds:x}-{process id:x}" (see the top of this file).
std::string make_queue_id(UtcTime now);

}  // namespace orvim::persist::store::sqlite
