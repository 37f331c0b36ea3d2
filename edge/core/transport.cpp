// The inbound channel shared by the transports' listen loops and the edge.
#include "edge/core/transport.hpp"

namespace orvim::edge {

bool InboundChannel::put(ListenerEvent event) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(event));
  not_empty_.notify_one();
  return true;
}

bool InboundChannel::try_put(ListenerEvent event) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(event));
  not_empty_.notify_one();
  return true;
}

bool InboundChannel::offer(ListenerEvent& event) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(event));
  not_empty_.notify_one();
  return true;
}

std::optional<ListenerEvent> InboundChannel::take() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  ListenerEvent e = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return e;
}

std::optional<ListenerEvent> InboundChannel::try_take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  ListenerEvent e = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return e;
}

void InboundChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

bool InboundChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace orvim::edge
