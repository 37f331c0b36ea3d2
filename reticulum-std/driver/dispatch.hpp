// The driver's hand-off of protocol-node output: frames to the interfaces,
// with a bounded retry queue per interface, and events to the application
// in two bounded classes.
//
// Frames. Every interface queues a bounded number of frames; a frame it
// cannot take is refused (NoCapacity), a stopped interface refuses with
// Closed. A refused broadcast copy is lost for that interface (TRACE). A
// refused frame addressed to one interface waits in that interface's retry
// queue:
//   1. a queue holds at most kRetryQueueLimit frames; the oldest is dropped
//      first (WARN), so memory held for a slow interface stays bounded;
//   2. queued frames are offered again, oldest first, before the frames of
//      the next dispatch and whenever the driver's retry timer fires; a
//      frame whose airtime does not fit the interface's credit yet waits;
//   3. a queue whose interface is closed or gone is emptied, not retried.
//
// Events. Data events (packet and link payload traffic, progress) and
// control events (everything else) share one queue in arrival order, each
// class bounded by its own capacity. A data event that finds its class full
// is shed (TRACE). A control event that finds its class full is counted;
// after the next control event that fits, a ControlPlaneOverflow carrying
// the count is queued (when it fits too), so the application always learns
// that control events were lost.
//
// Not thread-safe: the driver uses a RetryDispatcher from its I/O thread
// only; an EventQueue is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "reticulum-core/node/node_event.hpp"
#include "reticulum-core/transport/transport.hpp"
#include "reticulum-std/interfaces/interface.hpp"

namespace orvim::reticulum::std_ {

inline constexpr std::size_t kRetryQueueLimit = 1024;
inline constexpr std::size_t kRetryDepthWarn = 128;
// The frame length the node's per-interface ready times are computed for.
inline constexpr std::size_t kReadyProbeLen = 500;

class RetryDispatcher {
 public:
  using List = std::vector<RunningInterface*>;

  // Offers the queued frames first (drain at `air_now_ms`), then hands
  // `actions` to the interfaces with their access codes, logs every refused
  // send ("Interface {} disconnected during dispatch" at WARN, "Interface {}
  // buffer full" at TRACE) and queues the refused targeted frames. The
  // actions are moved from and `actions` left empty, its buffer kept for
  // the caller's next ones.
  void dispatch(std::vector<Action>&& actions, const List& list, const std::map<InterfaceId, IfacConfig>& ifac,
                std::uint64_t air_now_ms, const Diagnostics* diag = nullptr);
  // Offers the queued frames, oldest first per interface in id order.
  void drain(const List& list, std::uint64_t air_now_ms);
  // When the next queued frame becomes sendable: none when one is sendable
  // now or nothing waits.
  std::optional<std::uint64_t> next_retry_at(const List& list, std::uint64_t air_now_ms) const;
  bool empty() const { return queues_.empty(); }
  std::size_t queued(InterfaceId id) const;
  // Interfaces with a recorded maximum depth.
  std::size_t recorded_interfaces() const { return max_depth_.size(); }

  // Records in the transport, for every interface, when a 500-byte frame
  // may next be sent (in node time) and, for interfaces with an airtime
  // credit, the airtime of the credit's reference frame.
  static void refresh_airtime(const List& list, Transport& t, std::uint64_t node_now_ms, std::uint64_t air_now_ms);

 private:
  void enqueue(InterfaceId id, Bytes frame, const List& list);
  void tidy();

  std::map<InterfaceId, std::deque<Bytes>> queues_;
  std::set<InterfaceId> warned_;                    // warned about depth; left again below the mark
  std::map<InterfaceId, std::size_t> max_depth_;    // never lowered; dropped when the interface is gone
  std::vector<Interface*> targets_;                 // dispatch's list of interfaces, kept for its buffer
};

class EventQueue {
 public:
  // Capacities below 1 count as 1.
  EventQueue(std::size_t control_capacity, std::size_t data_capacity);
  // Queues the events in order, shedding or counting as described above.
  void offer(std::vector<NodeEvent>& events);
  // The oldest event, waiting up to `wait`.
  std::optional<NodeEvent> pop(std::chrono::milliseconds wait);
  // The first event `match` accepts, waiting up to `wait`; the events before
  // it are dropped. While this is the only reader waiting, offer judges each
  // event as it comes and drops the ones refused at once: they neither wake
  // the reader (two thread switches each) nor take room in the queue. The
  // events after the accepted one stay queued in order. `match` then runs
  // on the producing thread under the queue's lock, so it must not call
  // into the node nor wait.
  std::optional<NodeEvent> pop_first(const std::function<bool(const NodeEvent&)>& match,
                                     std::chrono::milliseconds wait);
  // Which events wake a reader waiting in pop (every one unless set). A
  // reader that does nothing with some kinds need not be woken for them:
  // they keep their place and come out with the next event that wakes it,
  // or once its wait ends. Each needless wake-up costs two thread switches.
  void set_wake_filter(std::function<bool(const NodeEvent&)> wakes);
  // Events the reader handles on the producing thread instead (none unless
  // set): offer first hands each event to `take`, and only those it returns
  // false for are queued. It runs before the queue's lock is taken, on the
  // I/O thread under the node lock or on a caller of submit, so it must not
  // call into the node nor wait. Each event it takes saves the reader's
  // wake-up and the hand-over to whoever waits on the reader.
  void set_tap(std::function<bool(NodeEvent&)> take);
  // Control events lost and not yet reported.
  std::uint64_t pending_dropped() const;
  // Readers waiting in pop or pop_first right now.
  std::size_t readers_waiting() const;

 private:
  void push_locked(NodeEvent e, bool data);
  NodeEvent pop_front_locked();
  // A reader waiting in pop_first; `found` once offer queued an event it
  // accepts (offer then stops dropping for it).
  struct Seeker {
    const std::function<bool(const NodeEvent&)>* match;
    bool found = false;
  };
  // Whether offer drops `e` unqueued for the one reader waiting in
  // pop_first: it would drop the event itself.
  bool seeker_refuses_locked(const NodeEvent& e, bool& wake);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<NodeEvent, bool>> q_;  // (event, is data)
  std::size_t control_capacity_, data_capacity_;
  std::size_t control_len_ = 0, data_len_ = 0;  // guarded by mu_
  std::uint64_t dropped_control_ = 0;           // guarded by mu_
  std::function<bool(const NodeEvent&)> wakes_;  // guarded by mu_
  std::shared_ptr<const std::function<bool(NodeEvent&)>> tap_;  // guarded by mu_
  std::size_t poppers_ = 0;                      // readers waiting in pop; guarded by mu_
  std::vector<Seeker*> seekers_;                 // readers waiting in pop_first; guarded by mu_
};

}  // namespace orvim::reticulum::std_
