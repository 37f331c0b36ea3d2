// Retry queues and the two event classes of the driver; see dispatch.hpp.
#include "reticulum-std/driver/dispatch.hpp"

#include <limits>

#include "base/log.hpp"
#include "reticulum-core/rnode/rnode.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::driver";

// How the log texts show an interface id.
std::string label(InterfaceId id) { return "iface:" + std::to_string(id); }

// A linear scan of the caller's list. Null means the interface is gone, and the callers act on
// that: drain empties its queue, next_retry_at skips it, dispatch forgets its recorded depth.
RunningInterface* find(const RetryDispatcher::List& list, InterfaceId id) {
  for (RunningInterface* i : list)
    if (i->id() == id) return i;
  return nullptr;
}

// An interface by its registered name, as the transport's own lines show
// it; the id form when it has none.
std::string name_of(const RetryDispatcher::List& list, InterfaceId id) {
  const RunningInterface* i = find(list, id);
  return i && !i->name().empty() ? i->name() : label(id);
}
}  // namespace

void RetryDispatcher::dispatch(std::vector<Action>&& actions, const List& list,
                               const std::map<InterfaceId, IfacConfig>& ifac, std::uint64_t air_now_ms,
                               const Diagnostics* diag) {
  drain(list, air_now_ms);
  if (!actions.empty()) {
    // The actions are moved from, not taken: the caller keeps the buffer.
    // The interface list's buffer is kept here the same way (taken while
    // in use, should a send come back into dispatch).
    std::vector<Interface*> targets = std::move(targets_);
    targets.assign(list.begin(), list.end());
    DispatchResult r = dispatch_actions(targets, actions, ifac, diag);
    actions.clear();
    targets_ = std::move(targets);
    for (const auto& [id, closed] : r.failures) {
      if (closed)
        ORVIM_LOG(Warn, kTarget, "Interface " + label(id) + " disconnected during dispatch");
      else
        ORVIM_LOG(Trace, kTarget, "Interface " + label(id) + " buffer full");
    }
    for (auto& [frame, id] : r.retry) enqueue(id, std::move(frame), list);
  }
  tidy();
  // Ids are never reused, so the record of an interface that is gone can
  // go too; otherwise every connection ever accepted would leave one.
  std::erase_if(max_depth_, [&](const auto& kv) { return !find(list, kv.first); });
}

void RetryDispatcher::enqueue(InterfaceId id, Bytes frame, const List& list) {
  auto& q = queues_[id];
  // Makes room before adding, so the queue never passes the limit: at 1024 frames the oldest goes,
  // the new one is added and the depth is 1024 again.
  if (q.size() >= kRetryQueueLimit) {
    q.pop_front();
    ORVIM_LOG(Warn, kTarget, "Retry queue full for iface " + name_of(list, id) + ", dropping oldest packet");
  }
  q.push_back(std::move(frame));
  const std::size_t depth = q.size();
  // Equality alone would warn again each time the depth climbs back to the mark. The id stays in
  // warned_ until tidy finds the queue shorter, so a dip and return within one dispatch gives no
  // second line.
  if (depth == kRetryDepthWarn && !warned_.contains(id)) {
    ORVIM_LOG(Warn, kTarget, "retry queue depth high, first-order backpressure may be mis-tuned", field("iface", label(id)),
              field("depth", depth));
    warned_.insert(id);
  }
  // A new entry starts at 0, so the first frame ever queued for an interface already logs a depth
  // of 1. After that only a new record logs.
  auto& max = max_depth_[id];
  if (depth > max) {
    max = depth;
    ORVIM_LOG(Info, kTarget, "retry_queue max depth increased", field("iface", label(id)), field("max_depth", depth));
  }
}

// Empty queues go first, so an id missing from queues_ in the second step means nothing waits for
// it. Called after the refused frames are queued, so it judges the depths that dispatch leaves
// behind.
void RetryDispatcher::tidy() {
  std::erase_if(queues_, [](const auto& kv) { return kv.second.empty(); });
  std::erase_if(warned_, [this](InterfaceId id) {
    auto it = queues_.find(id);
    return it == queues_.end() || it->second.size() < kRetryDepthWarn;
  });
}

void RetryDispatcher::drain(const List& list, std::uint64_t air_now_ms) {
  for (auto& [id, q] : queues_) {
    RunningInterface* iface = find(list, id);
    if (!iface) {
      // Only emptied here: erasing the map entry would invalidate the iterator of the running
      // loop. The sweep after the loop removes it.
      q.clear();
      continue;
    }
    while (!q.empty()) {
      // Only the front frame is tested. While it must wait, the frames behind it wait too, even
      // shorter ones that would fit, which keeps the order of sending.
      if (iface->airtime_ready_at(q.front().size(), air_now_ms) > air_now_ms) break;
      // The frame stays at the front until the interface reports Sent, so a refusal for lack of
      // room leaves the queue as it was for the next drain.
      const auto r = iface->send_with_flag(q.front(), true);
      if (r == Interface::SendResult::Sent) {
        q.pop_front();
      } else {
        if (r == Interface::SendResult::Closed) q.clear();
        break;
      }
    }
  }
  std::erase_if(queues_, [](const auto& kv) { return kv.second.empty(); });
}

std::optional<std::uint64_t> RetryDispatcher::next_retry_at(const List& list, std::uint64_t air_now_ms) const {
  std::optional<std::uint64_t> earliest;
  for (const auto& [id, q] : queues_) {
    if (q.empty()) continue;
    const RunningInterface* iface = find(list, id);
    if (!iface) continue;
    const std::uint64_t t = iface->airtime_ready_at(q.front().size(), air_now_ms);
    // One sendable frame settles the answer for all interfaces. At time 1000, fronts ready at 1400
    // and 1250 give 1250; a third ready at 1000 gives none.
    if (t <= air_now_ms) return std::nullopt;
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

std::size_t RetryDispatcher::queued(InterfaceId id) const {
  auto it = queues_.find(id);
  return it == queues_.end() ? 0 : it->second.size();
}

void RetryDispatcher::refresh_airtime(const List& list, Transport& t, std::uint64_t node_now_ms,
                                      std::uint64_t air_now_ms) {
  for (const RunningInterface* i : list) {
    // The interfaces' credits run on the airtime clock; the transport
    // compares against node time, so only the wait carries over.
    const std::uint64_t wait = i->airtime_ready_at(kReadyProbeLen, air_now_ms) - air_now_ms;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Clamped by comparing before adding, so a huge wait cannot wrap round to a time in the past.
    // With the airtime clock at 200, a ready time of 350 and node time 5000, the hold is 5150.
    t.interface_holds[i->id()] = wait > max - node_now_ms ? max : node_now_ms + wait;
    if (const auto& a = i->airtime()) {
      const AirtimeCredit c = a->snapshot();
      t.interface_delays[i->id()] = lora_airtime_ms(c.estimate_len, c.bandwidth_hz, c.spreading_factor, c.coding_rate);
    }
  }
}

// A capacity of 0 would refuse every event of its class, so both are raised to at least 1.
EventQueue::EventQueue(std::size_t control_capacity, std::size_t data_capacity)
    : control_capacity_(std::max<std::size_t>(control_capacity, 1)),
      data_capacity_(std::max<std::size_t>(data_capacity, 1)) {}

// The caller holds mu_. The class is stored beside the event so that removal lowers the same
// counter; the two counters together equal the queue's length.
void EventQueue::push_locked(NodeEvent e, bool data) {
  q_.emplace_back(std::move(e), data);
  ++(data ? data_len_ : control_len_);
}

// The caller holds mu_ and has checked that the queue is not empty. The event is moved out before
// its slot is destroyed.
NodeEvent EventQueue::pop_front_locked() {
  auto [e, data] = std::move(q_.front());
  q_.pop_front();
  --(data ? data_len_ : control_len_);
  return std::move(e);
}

// Judging here is right only for a single reader with nothing queued: a second reader might want
// what the first refuses, and queued events must be judged first. On a match `wake` is set
// directly, so the wake filter cannot leave the reader asleep. The queue being empty, both classes
// have room and the accepted event is sure to be queued.
bool EventQueue::seeker_refuses_locked(const NodeEvent& e, bool& wake) {
  if (poppers_ != 0 || seekers_.size() != 1 || seekers_.front()->found || !q_.empty()) return false;
  Seeker& s = *seekers_.front();
  if (!(*s.match)(e)) return true;
  s.found = true;
  wake = true;
  return false;
}

// Events are moved out one by one but the vector is not cleared, so the caller must not offer its
// contents again.
void EventQueue::offer(std::vector<NodeEvent>& events) {
  if (events.empty()) return;
  std::shared_ptr<const std::function<bool(NodeEvent&)>> tap;
  {
    std::lock_guard l(mu_);
    // The copied pointer keeps the tap alive while it runs outside the lock, even if set_tap
    // replaces it meanwhile.
    tap = tap_;
  }
  if (tap) {
    std::erase_if(events, [&](NodeEvent& e) { return (*tap)(e); });
    if (events.empty()) return;
  }
  bool wake = false;
  {
    std::lock_guard l(mu_);
    for (NodeEvent& e : events) {
      // Logged before the seeker and capacity checks, so the line appears even when the event is
      // then dropped. An event the tap took does not get here.
      if (const auto* le = std::get_if<node_event::LinkEstablished>(&e))
        ORVIM_LOG(Debug, kTarget, "Link established: " + le->link_id.hex());
      if (seeker_refuses_locked(e, wake)) continue;
      if (is_data_event(e)) {
        if (data_len_ >= data_capacity_) {
          ORVIM_LOG(Trace, kTarget, "data event dropped (backpressure)", field("dropped_event_type", event_name(e)));
          continue;
        }
        // Asked before the event is moved into the queue. Once one event of the batch wakes the
        // readers, the filter is not called for the rest.
        wake = wake || !wakes_ || wakes_(e);
        push_locked(std::move(e), true);
        continue;
      }
      if (control_len_ >= control_capacity_) {
        ++dropped_control_;
        ORVIM_LOG(Warn, kTarget, "control event dropped, will surface via ControlPlaneOverflow",
                  field("event", "EVENT_CHANNEL_FULL"), field("queue_capacity", control_capacity_),
                  field("dropped_event_type", event_name(e)), field("pending_dropped", dropped_control_));
        continue;
      }
      wake = wake || !wakes_ || wakes_(e);
      push_locked(std::move(e), false);
      // The marker needs a control slot of its own. With capacity 4 and 2 queued, the event makes
      // 3, the marker 4, and the count restarts at 0. With 3 queued the event fills the class, and
      // the count is kept for a later try.
      if (dropped_control_ > 0 && control_len_ < control_capacity_) {
        const std::uint64_t n = dropped_control_;
        push_locked(node_event::ControlPlaneOverflow{n}, false);
        wake = true;
        dropped_control_ = 0;
        ORVIM_LOG(Warn, kTarget, "surfaced dropped control events via ControlPlaneOverflow",
                  field("event", "CONTROL_PLANE_OVERFLOW"), field("dropped_count", n));
      }
    }
  }
  // Readers in pop and pop_first share one condition variable, so all are notified; those that
  // find the queue empty again go back to waiting.
  if (wake) cv_.notify_all();
}

// The filter runs inside offer with mu_ held, so it must not call back into this queue. An empty
// function restores waking for every event.
void EventQueue::set_wake_filter(std::function<bool(const NodeEvent&)> wakes) {
  std::lock_guard l(mu_);
  wakes_ = std::move(wakes);
}

// An empty function removes the tap. An offer already under way may still call the old one after
// this returns.
void EventQueue::set_tap(std::function<bool(NodeEvent&)> take) {
  auto tap = take ? std::make_shared<const std::function<bool(NodeEvent&)>>(std::move(take)) : nullptr;
  std::lock_guard l(mu_);
  tap_ = std::move(tap);
}

std::optional<NodeEvent> EventQueue::pop(std::chrono::milliseconds wait) {
  std::unique_lock l(mu_);
  // Counted while waiting so that offer stops dropping events on behalf of a pop_first reader:
  // this reader takes any event.
  ++poppers_;
  // The queue is checked again when the time runs out, so an event the wake filter let lie is
  // still returned then.
  const bool got = cv_.wait_for(l, wait, [&] { return !q_.empty(); });
  --poppers_;
  if (!got) return std::nullopt;
  return pop_front_locked();
}

std::optional<NodeEvent> EventQueue::pop_first(const std::function<bool(const NodeEvent&)>& match,
                                               std::chrono::milliseconds wait) {
  // Fixed once, so being woken for events that do not match does not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock l(mu_);
  Seeker self{&match};
  while (true) {
    while (!q_.empty()) {
      NodeEvent e = pop_front_locked();
      if (match(e)) return e;
    }
    // Cleared for each round: the event that set it may have gone to another reader, and offer
    // must then judge for this one again.
    self.found = false;
    seekers_.push_back(&self);
    const bool woke = cv_.wait_until(l, deadline, [&] { return !q_.empty(); });
    // The list holds a pointer to a local variable, so it is taken out before either the return or
    // the next round.
    std::erase(seekers_, &self);
    if (!woke) return std::nullopt;
  }
}

std::size_t EventQueue::readers_waiting() const {
  std::lock_guard l(mu_);
  return poppers_ + seekers_.size();
}

std::uint64_t EventQueue::pending_dropped() const {
  std::lock_guard l(mu_);
  return dropped_control_;
}

}  // namespace orvim::reticulum::std_
