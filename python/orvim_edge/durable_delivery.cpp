// The durable queue's delivery threads (see durable_delivery.hpp).
#include "python/orvim_edge/durable_delivery.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "edge/core/edge.hpp"
#include "edge/transport/reticulum/transport.hpp"

namespace orvim::py::edge_mod {
namespace {
constexpr std::string_view kTarget = "orvim_edge::python";
constexpr int kSweepEvery = 5;
// Rows claimed per pass, and awaiting rows looked at per pass.
constexpr std::int64_t kClaimBatch = 64;
constexpr std::int64_t kAwaitingScan = 256;
// The claim lease: long enough for one attempt to wait on its link and
// resource, so a lane rarely outlives its claims.
constexpr std::int64_t kClaimLeaseSeconds = 300;
// Sending rows looked at for claims of an earlier run, at start.
constexpr std::int64_t kOrphanScan = 4096;

// Time elapsed, counting any time the machine slept: measured against it,
// only a change of the wall clock itself reads as a step (the steady clock
// stands still during a suspend, which would look like a forward step as
// long as the sleep and put every waiting message off by as much).
std::chrono::nanoseconds elapsed_since_boot() {
#if defined(__linux__)
  constexpr clockid_t kClock = CLOCK_BOOTTIME;
#else
  constexpr clockid_t kClock = CLOCK_MONOTONIC;  // counts sleep on Darwin
#endif
  timespec ts{};
  clock_gettime(kClock, &ts);  // cannot fail for a clock that exists
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

template <class R>
void report_sweep(const R& swept) {
  if (!swept) ORVIM_LOG(Warn, kTarget, "durable queue sweep failed", log::field("error", swept.error().display()));
}
}  // namespace

std::int64_t DurableDelivery::retry_delay(std::int64_t attempts, std::int64_t base, std::int64_t max) {
  base = std::max<std::int64_t>(base, 1);
  max = std::max(max, base);
  std::int64_t d = base;
  for (std::int64_t i = 1; i < attempts && d < max; ++i) d *= 2;
  return std::min(d, max);
}

DurableDelivery::DurableDelivery(std::weak_ptr<edge::Edge> edge, DurableDeliveryOptions options)
    : edge_(std::move(edge)),
      options_(std::move(options)),
      claimer_(options_.claim_family.empty() ? std::string("edge")
                                             : options_.claim_family + ":" + hex_encode(edge::random_nonce())) {
  const std::size_t n = std::max<std::size_t>(options_.workers, 1);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] { work(); });
    pthread_setname_np(workers_.back().native_handle(), "orvim-edge-dlvw");
  }
  dispatcher_ = std::thread([this] { dispatch(); });
  pthread_setname_np(dispatcher_.native_handle(), "orvim-edge-dlvr");
  if (auto e = edge_.lock(); e && e->reticulum_transport()) {
    mesh_ = e->reticulum_transport();
    mesh_listener_ = e->reticulum_transport()->add_peer_heard_listener([this](const std::string& key) { heard(key); });
  }
}

DurableDelivery::~DurableDelivery() { stop(); }

void DurableDelivery::heard(const std::string& destination_key_id) {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
    heard_pending_.insert(destination_key_id);
    heard_at_[destination_key_id] = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void DurableDelivery::request_stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void DurableDelivery::stop() {
  if (mesh_listener_) {
    if (auto mesh = mesh_.lock()) mesh->remove_peer_heard_listener(*mesh_listener_);
    mesh_listener_.reset();
  }
  request_stop();
  const auto me = std::this_thread::get_id();
  if (dispatcher_.joinable() && dispatcher_.get_id() != me) dispatcher_.join();
  for (auto& w : workers_) {
    if (w.joinable() && w.get_id() != me) w.join();
  }
}

bool DurableDelivery::enqueue_locked(Job job) {
  if (!queued_rows_.insert(job.row.queue_id).second) return false;
  const std::string dest = job.row.destination_key_id;
  Lane& lane = lanes_[dest];
  const bool was_idle = lane.jobs.empty() && !lane.busy;
  lane.jobs.push_back(std::move(job));
  if (was_idle) {
    ready_.push_back(dest);
    cv_.notify_all();
  }
  return true;
}

void DurableDelivery::release_orphaned_claims(edge::Edge& e) {
  if (options_.claim_family.empty()) return;
  const std::string family = options_.claim_family + ":";
  persist::queue::OutboundFilter sending;
  sending.status = persist::queue::OutboundStatus::Sending;
  auto rows = e.outbound_queue()->list_outbound(sending, kOrphanScan).run();
  if (!rows) {
    ORVIM_LOG(Warn, kTarget, "durable delivery pass failed",
              log::field("error", "list_outbound: " + rows.error().display()));
    return;
  }
  std::size_t released = 0;
  for (const auto& row : *rows) {
    if (!row.claimed_by || !row.claimed_by->starts_with(family) || *row.claimed_by == claimer_) continue;
    auto failed = e.outbound_queue()
                      ->mark_transport_failed(row.queue_id, "interrupted",
                                              "the run of this edge that claimed it ended before the attempt did", "",
                                              utc_now())
                      .run();
    if (failed) {
      ++released;
    } else if (failed.error().kind != persist::queue::OutboundErrorKind::InvalidTransition) {
      ORVIM_LOG(Warn, kTarget, "durable delivery pass failed",
                log::field("error", "mark_transport_failed: " + failed.error().display()));
    }
  }
  if (released > 0) {
    ORVIM_LOG(Info, kTarget, "durable messages claimed by an earlier run of this edge are due again",
              log::field("rows", released));
  }
}

void DurableDelivery::follow_clock_steps(edge::Edge& e) {
  // Slews and the passes' own jitter stay well under this; a step is larger.
  constexpr auto kStepAtLeast = std::chrono::seconds(2);
  const auto ahead = std::chrono::system_clock::now().time_since_epoch() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_since_boot());
  const auto last = std::exchange(wall_ahead_of_steady_, ahead);
  if (!last) return;
  const auto step = ahead - *last;
  if (step > -kStepAtLeast && step < kStepAtLeast) return;
  // Both ways, or a clock that flaps back and forth would ratchet every
  // back-off earlier by the size of the flap on each round trip, spending
  // the rows' attempts long before their lifetime ends.
  const bool back = step < decltype(step)::zero();
  // Rounded, not ceiled: a bias of either sign would itself ratchet under
  // a flapping clock.
  const auto seconds = std::chrono::round<std::chrono::seconds>(back ? -step : step).count();
  auto moved = back ? e.outbound_queue()->bring_pending_forward(e.local_key_id(), seconds).run()
                    : e.outbound_queue()->push_pending_back(e.local_key_id(), seconds).run();
  if (!moved) {
    wall_ahead_of_steady_ = last;  // the next pass tries again
    ORVIM_LOG(Warn, kTarget, "durable delivery pass failed",
              log::field("error", std::string(back ? "bring_pending_forward: " : "push_pending_back: ") +
                                      moved.error().display()));
    return;
  }
  if (back) {
    ORVIM_LOG(Info, kTarget,
              "the wall clock went back: durable messages put off before the step are moved as far earlier",
              log::field("seconds", seconds), log::field("rows", *moved));
  } else {
    ORVIM_LOG(Info, kTarget,
              "the wall clock went forward: durable messages put off before the step are moved as far later",
              log::field("seconds", seconds), log::field("rows", *moved));
  }
}

void DurableDelivery::dispatch() {
  if (auto edge = edge_.lock()) release_orphaned_claims(*edge);
  for (int pass = 0;; ++pass) {
    std::vector<std::string> heard;
    {
      std::unique_lock l(mu_);
      // A destination heard again, or rows made due by a probe, cut the
      // wait short.
      cv_.wait_for(l, options_.interval, [&] { return stopping_ || !heard_pending_.empty() || made_due_; });
      if (stopping_) return;
      made_due_ = false;
      heard.assign(heard_pending_.begin(), heard_pending_.end());
      heard_pending_.clear();
      if (pass % kSweepEvery == 0) {
        // Only recent hearings matter (a lane under way, the next probe).
        const auto now = std::chrono::steady_clock::now();
        const auto old = now - std::max<std::chrono::steady_clock::duration>(
                                   {options_.heard_retry_interval, kProbeSpacingMax, std::chrono::minutes(10)});
        std::erase_if(heard_at_, [&](const auto& e) { return e.second < old; });
        std::erase_if(probing_, [&](const auto& e) { return !e.second.queued && e.second.next < old; });
      }
    }
    auto edge = edge_.lock();
    if (!edge) return;
    auto& q = *edge->outbound_queue();
    if (!heard.empty()) probe_heard(*edge, heard);
    // Before the sweeps: a row the ack sweep puts off under the new clock
    // must not be moved as well.
    follow_clock_steps(*edge);
    if (pass % kSweepEvery == 0) {
      // Rows whose claim, acknowledgement window or life ran out go back to
      // (or out of) the queue before the next claim.
      report_sweep(q.sweep_expired_claims().run());
      report_sweep(q.sweep_ack_timeouts().run());
      report_sweep(q.sweep_ttl_expired().run());
      report_sweep(edge->compact_delivery_record());
    }
    auto rows = q.claim_pending_outbound(kClaimBatch, kClaimLeaseSeconds, claimer_).run();
    if (!rows) {
      ORVIM_LOG(Warn, kTarget, "durable delivery pass failed",
                log::field("error", "claim_pending_outbound: " + rows.error().display()));
    }

    persist::queue::OutboundFilter awaiting;
    awaiting.status = persist::queue::OutboundStatus::AwaitingAck;
    awaiting.sender_key_id = edge->local_key_id();
    auto waiting = q.list_outbound(awaiting, kAwaitingScan).run();

    const auto now = std::chrono::steady_clock::now();
    std::lock_guard l(mu_);
    if (rows) {
      for (auto& row : *rows) {
        last_sent_.erase(row.queue_id);
        enqueue_locked(Job{JobKind::Attempt, std::move(row)});
      }
    }
    if (waiting) {
      std::set<std::string> still;
      const auto resend = std::chrono::seconds(std::max<std::int64_t>(options_.resend_seconds, 1));
      for (auto& row : *waiting) {
        still.insert(row.queue_id);
        // First seen awaiting: the attempt that put it there counts as the
        // last send.
        auto [it, fresh] = last_sent_.try_emplace(row.queue_id, now);
        if (fresh || now - it->second < resend) continue;
        if (enqueue_locked(Job{JobKind::Resend, std::move(row)})) it->second = now;
      }
      std::erase_if(last_sent_, [&](const auto& e) { return !still.contains(e.first); });
    }
  }
}

void DurableDelivery::probe_heard(edge::Edge& e, const std::vector<std::string>& heard) {
  std::vector<std::string> look;
  {
    std::lock_guard l(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& dest : heard) {
      // A busy lane is looked at again when it ends (work()).
      if (auto lane = lanes_.find(dest); lane != lanes_.end()) continue;
      Probing& p = probing_[dest];
      if (p.queued || now < p.next || now - p.looked < kProbeLookEvery) continue;
      p.looked = now;
      look.push_back(dest);
    }
  }
  const UtcTime wall = utc_now();
  for (const auto& dest : look) {
    persist::queue::OutboundFilter f;
    f.status = persist::queue::OutboundStatus::Pending;
    f.destination_key_id = dest;
    f.sender_key_id = e.local_key_id();
    auto rows = e.outbound_queue()->list_outbound(f, 1).run();
    if (!rows) {
      ORVIM_LOG(Warn, kTarget, "durable delivery pass failed",
                log::field("error", "list_outbound: " + rows.error().display()));
      continue;
    }
    // Nothing waits, or the row is due anyway: the claim below takes it.
    if (rows->empty() || rows->front().next_attempt_after <= wall) continue;
    std::lock_guard l(mu_);
    if (lanes_.contains(dest)) continue;
    probing_[dest].queued = true;
    // A probe is not an attempt: it never counts as the row's claim.
    Lane& lane = lanes_[dest];
    lane.jobs.push_back(Job{JobKind::Probe, std::move(rows->front())});
    ready_.push_back(dest);
    cv_.notify_all();
  }
}

void DurableDelivery::work() {
  for (;;) {
    std::string dest;
    std::chrono::steady_clock::time_point since;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      dest = std::move(ready_.front());
      ready_.pop_front();
      lanes_[dest].busy = true;
      since = std::chrono::steady_clock::now();
    }
    LaneRun run;
    for (;;) {
      Job job;
      {
        std::lock_guard l(mu_);
        Lane& lane = lanes_[dest];
        if (stopping_ || lane.jobs.empty()) {
          // Left queued at stop: the claims lapse and the sweep returns them.
          lane.busy = false;
          if (lane.jobs.empty()) {
            lanes_.erase(dest);
            // Heard while the lane ran (an attempt under way when it came
            // back): the dispatcher looks for a row to probe now.
            if (auto h = heard_at_.find(dest); !stopping_ && h != heard_at_.end() && h->second >= since) {
              heard_pending_.insert(dest);
              cv_.notify_all();
            }
          }
          break;
        }
        job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
      }
      if (auto edge = edge_.lock()) {
        run_job(*edge, job, run);
      }
      std::lock_guard l(mu_);
      if (job.kind == JobKind::Probe) {
        probing_[dest].queued = false;
      } else {
        queued_rows_.erase(job.row.queue_id);
      }
    }
  }
}

void DurableDelivery::run_probe(edge::Edge& e, const persist::queue::OutboundRow& row) {
  const bool through = e.resend_awaiting_row(row);
  {
    std::lock_guard l(mu_);
    Probing& p = probing_[row.destination_key_id];
    const auto now = std::chrono::steady_clock::now();
    p.failures = through ? 0 : std::min(p.failures + 1, 16);
    auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.heard_retry_interval);
    for (int i = 0; i < p.failures && spacing < kProbeSpacingMax; ++i) spacing *= 2;
    p.next = now + std::min<std::chrono::steady_clock::duration>(spacing, kProbeSpacingMax);
  }
  if (!through) return;
  auto made = e.outbound_queue()->make_due_now(row.destination_key_id).run();
  if (!made) {
    ORVIM_LOG(Warn, kTarget, "durable delivery pass failed",
              log::field("error", "make_due_now: " + made.error().display()));
    return;
  }
  ORVIM_LOG(Info, kTarget, "destination heard again: its waiting durable messages are due now",
            log::field("peer_key_id", row.destination_key_id), log::field("rows", *made));
  {
    std::lock_guard l(mu_);
    made_due_ = true;
  }
  cv_.notify_all();
}

void DurableDelivery::run_job(edge::Edge& e, Job& job, LaneRun& run) {
  const auto& row = job.row;
  if (job.kind == JobKind::Probe) {
    if (!run.failed) run_probe(e, row);
    return;
  }
  if (job.kind == JobKind::Resend) {
    if (!run.failed && !e.resend_awaiting_row(row)) run.failed = true;
    return;
  }
  const std::int64_t backoff =
      retry_delay(row.attempt_count, options_.retry_base_seconds, options_.retry_max_seconds);
  if (run.failed) {
    auto put_off = e.postpone_durable_row(row, run.failure_class, run.failure_detail, backoff);
    if (!put_off) {
      ORVIM_LOG(Warn, kTarget, "durable delivery pass failed", log::field("error", put_off.error().display()));
    }
    return;
  }
  // A failed attempt keeps its back-off even when the destination was heard
  // meanwhile: what follows is a probe (see work()), which spends nothing.
  auto sent = e.deliver_durable_row(row, backoff);
  if (!sent) {
    ORVIM_LOG(Warn, kTarget, "durable delivery pass failed", log::field("error", sent.error().display()));
    return;
  }
  if (!*sent) {
    run.failed = true;
    run.failure_class = "destination_failed";
    run.failure_detail = "not sent: an attempt to the same destination failed just before";
  }
}

}  // namespace orvim::py::edge_mod
