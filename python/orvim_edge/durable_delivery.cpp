// The durable queue's delivery thread (see durable_delivery.hpp).
#include "python/orvim_edge/durable_delivery.hpp"

#include <pthread.h>

#include "base/log.hpp"
#include "edge/core/edge.hpp"

namespace orvim::py::edge_mod {
namespace {
constexpr std::string_view kTarget = "orvim_edge::python";
constexpr int kSweepEvery = 5;

template <class R>
void report_sweep(const R& swept) {
  if (!swept) ORVIM_LOG(Warn, kTarget, "durable queue sweep failed", log::field("error", swept.error().display()));
}
}  // namespace

DurableDelivery::DurableDelivery(std::weak_ptr<edge::Edge> edge, std::chrono::milliseconds interval)
    : thread_([this, edge = std::move(edge), interval]() mutable { run(std::move(edge), interval); }) {
  pthread_setname_np(thread_.native_handle(), "orvim-edge-dlvr");
}

DurableDelivery::~DurableDelivery() { stop(); }

void DurableDelivery::stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DurableDelivery::run(std::weak_ptr<edge::Edge> weak, std::chrono::milliseconds interval) {
  for (int pass = 0;; ++pass) {
    {
      std::unique_lock l(mu_);
      if (cv_.wait_for(l, interval, [&] { return stopping_; })) return;
    }
    auto edge = weak.lock();
    if (!edge) return;
    if (pass % kSweepEvery == 0) {
      // Rows whose claim, acknowledgement window or life ran out go back to
      // (or out of) the queue before the next claim.
      auto& q = *edge->outbound_queue();
      report_sweep(q.sweep_expired_claims().run());
      report_sweep(q.sweep_ack_timeouts().run());
      report_sweep(q.sweep_ttl_expired().run());
    }
    auto sent = edge->deliver_durable_batch();
    if (!sent) {
      ORVIM_LOG(Warn, kTarget, "durable delivery pass failed", log::field("error", sent.error().display()));
    }
  }
}

}  // namespace orvim::py::edge_mod
