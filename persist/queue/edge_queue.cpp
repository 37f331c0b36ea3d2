// The edge's outbound-queue object over the engine's back end (see edge_queue.hpp).
#include "persist/queue/edge_queue.hpp"

#include "persist/queue/backend_queue.hpp"

namespace orvim::persist::queue {

namespace {

// Turns each queue call into a boxed operation that runs later, possibly on another thread. A
// method moves or copies its arguments into a closure, defer adds a counted reference to the
// queue, and Deferred::run finally calls the matching OutboundQueue method and returns its result
// unchanged. The object's only state is the queue pointer, set once by the constructor. The two
// factories below build it: the one for a hand-off handle checks its parts and then goes through
// the one for a BackendDispatch.
class BackendEdgeOutboundQueue final : public EdgeOutboundQueue {
 public:
  explicit BackendEdgeOutboundQueue(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {}

  // The row, envelope bytes included, is moved into the closure and lent to the queue by const
  // reference. run() keeps the closure in a local until the call returns, so the reference stays
  // valid throughout.
  Deferred<std::string> enqueue_outbound(NewOutboundRow row) override {
    return defer<std::string>([row = std::move(row)](auto& q) { return q.enqueue_outbound(row); });
  }
  Deferred<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch, std::int64_t lease,
                                                            std::string worker) override {
    return defer<std::vector<OutboundRow>>(
        [=, worker = std::move(worker)](auto& q) { return q.claim_pending_outbound(batch, lease, worker); });
  }
  Deferred<void> mark_transport_delivered(std::string id, std::string transport) override {
    return defer<void>([id = std::move(id), transport = std::move(transport)](auto& q) {
      return q.mark_transport_delivered(id, transport);
    });
  }
  // `next` is a point in time fixed when the operation is made, so running it late does not push
  // the next attempt further out.
  Deferred<TransportFailureOutcome> mark_transport_failed(std::string id, std::string cls, std::string detail,
                                                          std::string transport, UtcTime next) override {
    return defer<TransportFailureOutcome>([id = std::move(id), cls = std::move(cls), detail = std::move(detail),
                                           transport = std::move(transport), next](auto& q) {
      return q.mark_transport_failed(id, cls, detail, transport, next);
    });
  }
  Deferred<void> mark_replay_resolved(std::string id, Bytes reply) override {
    return defer<void>([id = std::move(id), reply = std::move(reply)](auto& q) {
      // The plain mark_replay_resolved takes only the id; calling it here would close the row with
      // the reply never examined.
      return q.mark_replay_resolved_verified(id, reply);
    });
  }
  // The digest is a fixed array, so capturing it by value copies all 32 bytes.
  Deferred<std::optional<OutboundRow>> match_ack_to_outbound(Sha256 digest) override {
    return defer<std::optional<OutboundRow>>([digest](auto& q) { return q.match_ack_to_outbound(digest); });
  }
  Deferred<void> mark_ack_received(std::string id, Bytes ack) override {
    return defer<void>(
        [id = std::move(id), ack = std::move(ack)](auto& q) { return q.mark_ack_received(id, ack); });
  }
  Deferred<std::uint64_t> sweep_ack_timeouts() override {
    return defer<std::uint64_t>([](auto& q) { return q.sweep_ack_timeouts(); });
  }
  Deferred<std::uint64_t> sweep_ttl_expired() override {
    return defer<std::uint64_t>([](auto& q) { return q.sweep_ttl_expired(); });
  }
  Deferred<std::uint64_t> sweep_expired_claims() override {
    return defer<std::uint64_t>([](auto& q) { return q.sweep_expired_claims(); });
  }
  Deferred<std::optional<OutboundRow>> outbound_status(std::string id) override {
    return defer<std::optional<OutboundRow>>([id = std::move(id)](auto& q) { return q.outbound_status(id); });
  }
  Deferred<std::vector<OutboundRow>> list_outbound(OutboundFilter filter, std::int64_t limit) override {
    return defer<std::vector<OutboundRow>>(
        [filter = std::move(filter), limit](auto& q) { return q.list_outbound(filter, limit); });
  }
  Deferred<std::uint64_t> make_due_now(std::string destination) override {
    return defer<std::uint64_t>(
        [destination = std::move(destination)](auto& q) { return q.make_due_now(destination); });
  }
  // The sender arrives as a view, so it is copied into a string here; capturing the view would
  // leave it dangling if the caller's buffer went away before run().
  Deferred<std::uint64_t> bring_pending_forward(std::string_view sender_key_id, std::int64_t seconds) override {
    return defer<std::uint64_t>([sender = std::string(sender_key_id), seconds](auto& q) {
      return q.bring_pending_forward(sender, seconds);
    });
  }
  Deferred<std::uint64_t> push_pending_back(std::string_view sender_key_id, std::int64_t seconds) override {
    return defer<std::uint64_t>([sender = std::string(sender_key_id), seconds](auto& q) {
      return q.push_pending_back(sender, seconds);
    });
  }

 private:
  // One boxed operation holding the queue (and through it the back end).
  template <class T, class F>
  Deferred<T> defer(F f) {
    // Captures a copy of the pointer rather than `this`, so an operation still works after the
    // object that made it is destroyed. `f` receives the queue by reference and reaches the back
    // end through virtual calls.
    return Deferred<T>([queue = queue_, f = std::move(f)]() mutable { return f(*queue); });
  }

  // Not null: this class is built only from a successful make_outbound_queue, which is why defer
  // dereferences it unchecked.
  std::shared_ptr<OutboundQueue> queue_;
};

}  // namespace

OutboundResult<std::shared_ptr<EdgeOutboundQueue>> make_edge_outbound_queue(
    const engine::BackendDispatch& backend, std::shared_ptr<federation::FederationDirectory> directory) {
  auto queue = make_outbound_queue(backend, std::move(directory));
  // The error keeps its kind and text, so callers see the same refusal as from
  // make_outbound_queue.
  if (!queue) return unexpected(std::move(queue.error()));
  return std::shared_ptr<EdgeOutboundQueue>(std::make_shared<BackendEdgeOutboundQueue>(std::move(*queue)));
}

OutboundResult<std::shared_ptr<EdgeOutboundQueue>> make_edge_outbound_queue(
    engine::BackendKind kind, std::shared_ptr<engine::SqliteBackend> sqlite,
    std::shared_ptr<federation::FederationDirectory> directory) {
  // Tested before the pointer, so a Postgres handle (tag 0) is reported as "unsupported back end
  // 0" even when its SQLite reference is empty too.
  if (kind != engine::BackendKind::Sqlite) {
    return unexpected(OutboundError::backend("outbound queue: unsupported back end " +
                                             std::to_string(static_cast<int>(kind))));
  }
  if (!sqlite) return unexpected(OutboundError::backend("outbound queue: no back end"));
  // The null fills the Postgres slot. The dispatch is a temporary that lives only for this call;
  // the queue takes what it needs from it.
  return make_edge_outbound_queue(engine::BackendDispatch{kind, std::move(sqlite), nullptr}, std::move(directory));
}

}  // namespace orvim::persist::queue
