// The driver of the durable outbound queue: a thread that, once a second,
// returns expired claims, ack timeouts and expired rows to the queue's
// rules (every fifth pass) and hands the due rows to the edge's first
// transport (`Edge::deliver_durable_batch`). Without it a durable send would
// sit in the queue: the host can claim rows through the engine but has no
// way to put them on the edge's transports.
//
// The thread holds the edge weakly, so it never keeps an edge alive; `stop`
// wakes and joins it (also done by the destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orvim::edge {
class Edge;
}

namespace orvim::py::edge_mod {

class DurableDelivery {
 public:
  explicit DurableDelivery(std::weak_ptr<edge::Edge> edge,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
  ~DurableDelivery();
  DurableDelivery(const DurableDelivery&) = delete;
  DurableDelivery& operator=(const DurableDelivery&) = delete;
  void stop();

 private:
  void run(std::weak_ptr<edge::Edge> edge, std::chrono::milliseconds interval);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace orvim::py::edge_mod
