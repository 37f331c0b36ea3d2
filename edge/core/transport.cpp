// The inbound channel shared by the transports' listen loops and the edge.
#include "edge/core/transport.hpp"

#include <optional>

namespace orvim::edge {

bool InboundChannel::put(ListenerEvent event) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  if (over_bytes(event)) {
    const std::uint64_t held = held_bytes_;
    lock.unlock();
    report_drop(event, held);
    return true;  // the channel is open; the item is refused, not the caller
  }
  held_bytes_ += event.bytes.size();
  items_.push_back(std::move(event));
  // Woken after the lock is let go: a taker woken under it would find the
  // lock held and sleep again at once.
  lock.unlock();
  not_empty_.ring();
  return true;
}

bool InboundChannel::try_put(ListenerEvent event) {
  std::unique_lock lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  if (over_bytes(event)) {
    const std::uint64_t held = held_bytes_;
    lock.unlock();
    report_drop(event, held);
    return false;
  }
  held_bytes_ += event.bytes.size();
  items_.push_back(std::move(event));
  lock.unlock();
  not_empty_.ring();
  return true;
}

// The caller keeps the item while the channel has no room for it, bytes
// included, and tries again later; only an item larger than the whole
// byte bound, which could never fit, is dropped (and reported as taken).
bool InboundChannel::offer(ListenerEvent& event) {
  std::unique_lock lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  if (event.bytes.size() > max_bytes_) {
    const std::uint64_t held = held_bytes_;
    lock.unlock();
    report_drop(event, held);
    return true;
  }
  if (over_bytes(event)) return false;
  held_bytes_ += event.bytes.size();
  items_.push_back(std::move(event));
  lock.unlock();
  not_empty_.ring();
  return true;
}

// Counted under the lock; the observer runs outside it, so it may publish
// or log without holding up the listen loops or the pump.
void InboundChannel::report_drop(const ListenerEvent& event, std::uint64_t held) {
  std::shared_ptr<const DropObserver> observer;
  {
    std::lock_guard lock(mu_);
    ++dropped_items_;
    dropped_bytes_ += event.bytes.size();
    observer = observer_;
  }
  if (observer && *observer) (*observer)(event, held);
}

std::optional<ListenerEvent> InboundChannel::pop_locked() {
  if (items_.empty()) return std::nullopt;
  ListenerEvent e = std::move(items_.front());
  items_.pop_front();
  held_bytes_ -= e.bytes.size();
  not_full_.notify_one();
  return e;
}

std::optional<ListenerEvent> InboundChannel::take() {
  std::unique_lock lock(mu_);
  while (!closed_ && items_.empty()) {
    const std::uint32_t seen = not_empty_.value();
    lock.unlock();
    not_empty_.wait(seen);
    lock.lock();
  }
  return pop_locked();
}

std::optional<ListenerEvent> InboundChannel::try_take() {
  std::lock_guard lock(mu_);
  return pop_locked();
}

void InboundChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
  }
  not_empty_.ring();
}

bool InboundChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void InboundChannel::set_drop_observer(DropObserver observer) {
  auto shared = observer ? std::make_shared<const DropObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(mu_);
  observer_ = std::move(shared);
}

std::uint64_t InboundChannel::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

std::uint64_t InboundChannel::dropped_items() const {
  std::lock_guard lock(mu_);
  return dropped_items_;
}

std::uint64_t InboundChannel::dropped_bytes() const {
  std::lock_guard lock(mu_);
  return dropped_bytes_;
}

}  // namespace orvim::edge
