// The driver of the durable outbound queue. Without it a durable send would
// sit in the queue: the host can claim rows through the engine but has no
// way to put them on the edge's transports.
//
// One dispatcher thread. At start it puts back in the queue the rows that an
// earlier run of the same edge left claimed (see `claim_family`); then, once
// per `interval`:
//   1. every fifth pass: returns expired claims, acknowledgement timeouts
//      and expired rows to the queue's rules, and compacts the file of the
//      receiver-side durable record;
//   2. claims the due rows and puts each on its destination's lane;
//   3. puts a re-send on the lane of every row that has awaited its receipt
//      for `resend` since it was last sent (a receipt lost on its way back
//      is answered again by the receiver, which hands nothing over twice);
// and a fixed pool of `workers` threads that run the lanes. A lane holds the
// work of one destination and is run by at most one worker at a time, in
// order: a slow or unreachable destination holds one worker and its own
// lane, never another destination's. Once an attempt on a lane fails, the
// lane's other claimed rows are failed with it without another wait.
//
// A failed attempt is tried again after retry_base * 2^(attempts - 1),
// at most retry_max: the queue's 20 attempts then reach across its 24 h
// lifetime with the defaults (5 s, 3 h).
// The rows' next attempts are wall-clock times. When the wall clock is
// stepped back while the edge runs (seen as its distance from the steady
// clock shrinking by more than a couple of seconds), this edge's waiting
// rows are moved as far earlier, so that they come due when they were meant
// to instead of the size of the step later.
//
// A destination heard again (the mesh transport verified its announce, a
// path answer, or a link it identified itself on) is probed when one of
// its rows waits for a later attempt: one copy of that row's envelope is
// sent outside the queue's attempts (the receiver hands a message over once
// however many copies arrive). When the copy gets through, the
// destination's waiting rows are made due at once, whatever their back-off
// has grown to; when it does not, nothing is spent: a peer that is heard
// but cannot be reached (a one-way path) keeps its rows on their back-off,
// and its probes come further apart (`heard_retry_interval` doubled per
// failed probe, at most kProbeSpacingMax). A destination heard while its
// lane is busy is looked at again when the lane ends, so a failing attempt
// that was under way at the return is followed by a probe, not by its
// whole back-off.
//
// The threads hold the edge weakly, so they never keep an edge alive;
// `stop` wakes and joins them (also done by the destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "persist/queue/outbound.hpp"

namespace orvim::edge {
class Edge;
namespace transport::reticulum {
class ReticulumTransport;
}
}  // namespace orvim::edge

namespace orvim::py::edge_mod {

// Heard destinations are looked up for waiting rows at most this often, and
// a failing probe's spacing doubles up to this.
inline constexpr std::chrono::seconds kProbeLookEvery{1};
inline constexpr std::chrono::seconds kProbeSpacingMax{60};

struct DurableDeliveryOptions {
  std::chrono::milliseconds interval{1000};
  std::int64_t retry_base_seconds = 5;
  std::int64_t retry_max_seconds = 10800;
  std::int64_t resend_seconds = 10;
  std::size_t workers = 4;
  std::chrono::milliseconds heard_retry_interval{5000};
  // Names the edge whose claims these are, the same for every run of it
  // (its host and identity file, which one running edge holds at a time).
  // Each run claims as "<family>:<run>": a sending row whose claim names
  // this family and another run was left by a run that ended mid-attempt,
  // and goes back to the queue at start instead of waiting out its lease.
  // Empty: claims are made as "edge" and left to their lease.
  std::string claim_family;
};

class DurableDelivery {
 public:
  explicit DurableDelivery(std::weak_ptr<edge::Edge> edge, DurableDeliveryOptions options = {});
  ~DurableDelivery();
  DurableDelivery(const DurableDelivery&) = delete;
  DurableDelivery& operator=(const DurableDelivery&) = delete;
  // request_stop: no new work is taken; returns at once.
  void request_stop();
  // stop: request_stop, then joins the threads (an attempt in progress is
  // waited for). Idempotent.
  void stop();

  // The delay before the next attempt after `attempts` failed ones.
  static std::int64_t retry_delay(std::int64_t attempts, std::int64_t base, std::int64_t max);

  // The mesh heard `destination_key_id`: its waiting rows become due on the
  // dispatcher's next turn (which this wakes). Does not wait.
  void heard(const std::string& destination_key_id);

 private:
  enum class JobKind : std::uint8_t { Attempt, Resend, Probe };
  struct Job {
    JobKind kind = JobKind::Attempt;
    persist::queue::OutboundRow row;
  };
  struct Lane {
    std::deque<Job> jobs;
    bool busy = false;
  };
  // Per destination heard: when its waiting rows were last looked for, and
  // when the next probe may go.
  struct Probing {
    std::chrono::steady_clock::time_point looked{};
    std::chrono::steady_clock::time_point next{};
    int failures = 0;
    bool queued = false;
  };

  struct LaneRun {
    bool failed = false;  // an attempt on the lane failed: the rest are put off
    std::string failure_class;
    std::string failure_detail;
  };
  void dispatch();
  // The heard destinations whose lanes are idle get a probe when a row of
  // theirs waits and their probe is due. Dispatcher thread.
  void probe_heard(edge::Edge& e, const std::vector<std::string>& heard);
  void work();
  void run_job(edge::Edge& e, Job& job, LaneRun& run);
  void run_probe(edge::Edge& e, const persist::queue::OutboundRow& row);
  // Adds `job` to its destination's lane; false when that row is already
  // on a lane (the job is dropped).
  bool enqueue_locked(Job job);

  // The sending rows claimed by an earlier run of this edge go back to the
  // queue, due now. Dispatcher thread, before its first claim.
  void release_orphaned_claims(edge::Edge& e);
  // After a step of the wall clock, moves this edge's waiting rows as far
  // the same way (earlier after a step back, later after one forward), so
  // each back-off keeps its length. Dispatcher thread, every pass.
  void follow_clock_steps(edge::Edge& e);

  std::weak_ptr<edge::Edge> edge_;
  const DurableDeliveryOptions options_;
  std::string claimer_;  // this run's claim name
  // The wall clock less the elapsed-time clock at the last pass (dispatcher
  // only).
  std::optional<std::chrono::system_clock::duration> wall_ahead_of_steady_;

  std::mutex mu_;
  std::condition_variable cv_;          // dispatcher: stop; workers: ready lanes or stop
  bool stopping_ = false;               // guarded by mu_
  std::map<std::string, Lane> lanes_;   // guarded by mu_: by destination key id
  std::deque<std::string> ready_;       // guarded by mu_: lanes with work and no worker
  std::set<std::string> queued_rows_;   // guarded by mu_: queue ids on a lane or running
  // guarded by mu_: when each awaiting row was last sent by this driver
  std::map<std::string, std::chrono::steady_clock::time_point> last_sent_;
  // guarded by mu_: destinations heard since the dispatcher last looked;
  // when each destination was last heard; its probes; whether rows were
  // made due since the dispatcher last claimed.
  std::set<std::string> heard_pending_;
  std::map<std::string, std::chrono::steady_clock::time_point> heard_at_;
  std::map<std::string, Probing> probing_;
  bool made_due_ = false;
  // The mesh transport's listener that calls `heard`, removed at stop.
  std::weak_ptr<edge::transport::reticulum::ReticulumTransport> mesh_;
  std::optional<std::uint64_t> mesh_listener_;
  std::thread dispatcher_;
  std::vector<std::thread> workers_;
};

}  // namespace orvim::py::edge_mod
