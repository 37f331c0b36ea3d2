// The durable outbound queue on Postgres (`rododazaz.edge_outbound_queue`).
//
// Same contract as the SQLite queue (persist/store/sqlite/queue.hpp): the
// same refusals with the same texts, the same states and moves, the same
// acknowledgement checks. What differs is how operations are isolated and how
// failures of the server are worded:
//
//   - Each operation checks one session out of the back end's pool (one
//     attempt; failure: Backend "pool: {pool text}") and holds it for its run.
//     Operations of many threads and processes run in parallel.
//   - A claim is one statement (its own transaction) whose selecting subquery
//     locks the rows it picks and skips rows another transaction holds
//     (FOR UPDATE SKIP LOCKED): concurrent claimers, in any number of
//     engines, get disjoint batches without waiting on each other.
//   - A failure report locks its row (FOR UPDATE) from the read to the write,
//     so two reports on one row are serialised and the second finds it no
//     longer sending. Every other move is one statement whose WHERE clause
//     tests the expected state; each sweep is one statement.
//   - Queue ids are random UUIDs (the id column's gen_random_uuid()
//     default), read back in their lower-case text form. An id that is not
//     UUID text names no row: operations treat it exactly as the SQLite
//     queue treats an unknown id (none, InvalidTransition, or a no-op), never
//     as a server cast error.
//   - Times are bound and read as timestamptz, at the server's microsecond
//     precision. enqueued_at is the column's default (the server's time);
//     every other time, and the "now" a sweep measures against, comes from
//     the queue's clock, truncated to the microsecond.
//   - Durations are compared as exact second counts (EXTRACT(EPOCH ...)),
//     never built as intervals: a ttl or acknowledgement window too large for
//     an interval simply never elapses instead of failing the whole sweep.
//
// Failure texts: "{operation}: {server or client text}" inside Backend, plus
// "begin tx: {}", "commit mark_transport_failed: {}",
// "mark_transport_failed lookup: {}", "mark retrying: {}", "mark abandoned:
// {}"; a row that does not decode fails with the decoder's own text. The
// single columns read by position (the id an enqueue reads back, the
// counters of a failure report) fail with "decode column {position}: {}".
#pragma once

#include <functional>
#include <memory>

#include "persist/federation/directory.hpp"
#include "persist/queue/outbound.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/rows_queue.hpp"

namespace orvim::persist::store::postgres {

// The statements of the dispatch path (enqueue, claim, transport delivered),
// named so the benchmark can run them bare as the floor of the queue's cycle.
namespace queue_sql {
extern const std::string_view kEnqueue;
extern const std::string_view kClaim;
extern const std::string_view kDelivered;
}  // namespace queue_sql

class PostgresOutboundQueue final : public queue::OutboundQueue {
 public:
  using Clock = std::function<UtcTime()>;

  // `directory` verifies acknowledgement signatures; it may be the Postgres
  // directory over the same pool (a nested checkout on the queue's thread
  // reuses the queue's session).
  PostgresOutboundQueue(std::shared_ptr<PostgresBackend> backend,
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
  queue::OutboundResult<void> mark_replay_resolved_verified(std::string_view queue_id,
                                                            ByteSpan reply_envelope_bytes) override;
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

 private:
  UtcTime now() const;
  // Moves the sender's pending rows that still lie ahead of the clock by
  // `shift` seconds, either way (bring_pending_forward and push_pending_back).
  queue::OutboundResult<std::uint64_t> shift_pending(std::string_view op, std::string_view sender_key_id,
                                                     std::int64_t shift);

  std::shared_ptr<PostgresBackend> backend_;
  std::shared_ptr<federation::FederationDirectory> directory_;
  Clock clock_;
};

}  // namespace orvim::persist::store::postgres
