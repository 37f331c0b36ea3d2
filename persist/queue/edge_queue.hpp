// The edge's shared outbound-queue object: the queue operations the edge may
// reach, over the engine's own back end (the same SQLite connection and
// lock, or the same Postgres pool, as the engine's Engine methods), each handed out as a deferred
// operation that does nothing until run.
//
//   #   operation                 runs
//   0   enqueue_outbound          OutboundQueue::enqueue_outbound
//   1   claim_pending_outbound    OutboundQueue::claim_pending_outbound
//   2   mark_transport_delivered  OutboundQueue::mark_transport_delivered
//   3   mark_transport_failed     OutboundQueue::mark_transport_failed
//   4   mark_replay_resolved      the verified form: the receiver's signed
//                                 "already seen" reply must pass the reply
//                                 check (ack_check.hpp), since on the edge it
//                                 arrives from a peer
//   5   match_ack_to_outbound     OutboundQueue::match_ack_to_outbound
//   6   mark_ack_received         OutboundQueue::mark_ack_received (checked)
//   7   sweep_ack_timeouts        OutboundQueue::sweep_ack_timeouts
//   8   sweep_ttl_expired         OutboundQueue::sweep_ttl_expired
//   9   sweep_expired_claims      OutboundQueue::sweep_expired_claims
//   10  outbound_status           OutboundQueue::outbound_status
//   11  list_outbound             OutboundQueue::list_outbound
//   12  make_due_now              OutboundQueue::make_due_now
//   13  bring_pending_forward     OutboundQueue::bring_pending_forward
//   14  push_pending_back         OutboundQueue::push_pending_back
// The operator actions (cancel, replay) are not offered to the edge.
//
// Ownership: an operation owns copies of its arguments and a counted
// reference to the queue, so it may outlive the caller's buffers and the
// edge itself; it runs on whichever thread calls `run()` (the edge hands it
// to the engine's runtime), blocking that thread for the store operation.
// Dropping an operation without running it changes nothing. The object is
// shared by every holder (the edge and each DurableHandle) and is safe to
// use from several threads.
#pragma once

#include <functional>
#include <memory>

#include "persist/engine/backend.hpp"
#include "persist/federation/directory.hpp"
#include "persist/queue/outbound.hpp"

namespace orvim::persist::queue {

template <class T>
class Deferred {
 public:
  explicit Deferred(std::move_only_function<OutboundResult<T>()> fn) : fn_(std::move(fn)) {}
  Deferred(Deferred&&) noexcept = default;
  Deferred& operator=(Deferred&&) noexcept = default;

  // run: performs the operation once; a second run is refused as Backend.
  OutboundResult<T> run() {
    if (!fn_) return unexpected(OutboundError::backend("deferred operation already run"));
    auto fn = std::move(fn_);
    fn_ = nullptr;
    return fn();
  }

 private:
  std::move_only_function<OutboundResult<T>()> fn_;
};

class EdgeOutboundQueue {
 public:
  virtual ~EdgeOutboundQueue() = default;
  virtual Deferred<std::string> enqueue_outbound(NewOutboundRow row) = 0;
  virtual Deferred<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                    std::int64_t claim_duration_seconds,
                                                                    std::string worker) = 0;
  virtual Deferred<void> mark_transport_delivered(std::string queue_id, std::string transport) = 0;
  virtual Deferred<TransportFailureOutcome> mark_transport_failed(std::string queue_id, std::string error_class,
                                                                  std::string error_detail, std::string transport,
                                                                  UtcTime next_attempt_after) = 0;
  virtual Deferred<void> mark_replay_resolved(std::string queue_id, Bytes reply_envelope_bytes) = 0;
  virtual Deferred<std::optional<OutboundRow>> match_ack_to_outbound(Sha256 in_reply_to_sha256) = 0;
  virtual Deferred<void> mark_ack_received(std::string queue_id, Bytes ack_envelope_bytes) = 0;
  virtual Deferred<std::uint64_t> sweep_ack_timeouts() = 0;
  virtual Deferred<std::uint64_t> sweep_ttl_expired() = 0;
  virtual Deferred<std::uint64_t> sweep_expired_claims() = 0;
  virtual Deferred<std::optional<OutboundRow>> outbound_status(std::string queue_id) = 0;
  virtual Deferred<std::vector<OutboundRow>> list_outbound(OutboundFilter filter, std::int64_t limit) = 0;
  virtual Deferred<std::uint64_t> make_due_now(std::string destination_key_id) = 0;
  virtual Deferred<std::uint64_t> bring_pending_forward(std::string_view sender_key_id, std::int64_t seconds) = 0;
  virtual Deferred<std::uint64_t> push_pending_back(std::string_view sender_key_id, std::int64_t seconds) = 0;
};

// make_edge_outbound_queue: the object over the engine's back end, SQLite or
// Postgres by its tag (see backend_queue.hpp), and the engine's directory.
// Failure (Backend): "outbound queue: no back end" when the tag's back end
// is missing.
OutboundResult<std::shared_ptr<EdgeOutboundQueue>> make_edge_outbound_queue(
    const engine::BackendDispatch& backend, std::shared_ptr<federation::FederationDirectory> directory);

// The same over a hand-off handle that carries only a SQLite reference:
// kind 1 with its back end. Failure (Backend): "outbound queue: unsupported
// back end {kind}" for another kind (such a handle has no Postgres back end
// to give), "outbound queue: no back end" for an empty SQLite reference.
OutboundResult<std::shared_ptr<EdgeOutboundQueue>> make_edge_outbound_queue(
    engine::BackendKind kind, std::shared_ptr<engine::SqliteBackend> sqlite,
    std::shared_ptr<federation::FederationDirectory> directory);

}  // namespace orvim::persist::queue
