// The unbounded channel that carries verified inbound inline text from the
// edge's inbound dispatch to one subscriber (a host thread that waits on it).
//
// One sending end (kept in the edge's subscriber registry) and one receiving
// end. Sending never blocks, so the dispatch never waits for a slow host.
// The channel closes when the sending end is dropped; the receiver then gets
// what is still queued, in order, and after it the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvim::edge {

// One durable message on its way to the host's subscribers. Every copy of
// the message queued to a subscriber shares one ticket; the subscriber calls
// `done` once its callback has returned (or raised). `on_end` runs exactly
// once: with true when every subscriber it was queued for is done (the
// receipt may leave), with false when the last copy is dropped before that
// (a subscription closed with the message still queued: the next copy of
// the message is handed over again).
//
// `arm` sets how many subscribers the message goes to; it is called before
// the first copy is queued, so no `done` can come before it.
class DeliveryTicket {
 public:
  explicit DeliveryTicket(std::function<void(bool handled)> on_end) : on_end_(std::move(on_end)) {}
  DeliveryTicket(const DeliveryTicket&) = delete;
  DeliveryTicket& operator=(const DeliveryTicket&) = delete;
  ~DeliveryTicket() { end(false); }

  void arm(std::size_t expected) { remaining_.store(expected, std::memory_order_release); }
  // One subscriber is done with the message (or never got it).
  void done() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) end(true);
  }
  // Ends at once: handled (`finish`) or not (`abandon`).
  void finish() { end(true); }
  void abandon() { end(false); }

 private:
  void end(bool handled) {
    if (ended_.exchange(true, std::memory_order_acq_rel)) return;
    if (on_end_) on_end_(handled);
  }
  std::atomic<std::size_t> remaining_{0};
  std::atomic<bool> ended_{false};
  std::function<void(bool)> on_end_;
};

struct InlineTextMessage {
  std::string sender_key_id;
  std::string text;
  // Set for a durable message only (see DeliveryTicket).
  std::shared_ptr<DeliveryTicket> ticket;
};

namespace detail {
struct InlineTextQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<InlineTextMessage> items;  // guarded by mu
  bool closed = false;                  // guarded by mu: the sending end is gone
  bool receiver_gone = false;           // guarded by mu: nothing will read again
};
}  // namespace detail

class InlineTextSender {
 public:
  explicit InlineTextSender(std::shared_ptr<detail::InlineTextQueue> q) : q_(std::move(q)) {}
  InlineTextSender(InlineTextSender&&) noexcept = default;
  InlineTextSender& operator=(InlineTextSender&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  InlineTextSender(const InlineTextSender&) = delete;
  InlineTextSender& operator=(const InlineTextSender&) = delete;
  ~InlineTextSender() { close(); }

  // send: queues `m`; false (and nothing queued) once the receiver is gone.
  bool send(InlineTextMessage m) {
    {
      std::lock_guard l(q_->mu);
      if (q_->receiver_gone) return false;
      q_->items.push_back(std::move(m));
    }
    q_->cv.notify_one();
    return true;
  }

 private:
  void close() {
    if (!q_) return;
    {
      std::lock_guard l(q_->mu);
      q_->closed = true;
    }
    q_->cv.notify_all();
    q_.reset();
  }
  std::shared_ptr<detail::InlineTextQueue> q_;
};

class InlineTextReceiver {
 public:
  InlineTextReceiver() = default;
  explicit InlineTextReceiver(std::shared_ptr<detail::InlineTextQueue> q) : q_(std::move(q)) {}
  InlineTextReceiver(InlineTextReceiver&&) noexcept = default;
  InlineTextReceiver& operator=(InlineTextReceiver&&) = delete;
  InlineTextReceiver(const InlineTextReceiver&) = delete;
  InlineTextReceiver& operator=(const InlineTextReceiver&) = delete;
  ~InlineTextReceiver() {
    if (!q_) return;
    std::lock_guard l(q_->mu);
    q_->receiver_gone = true;
    q_->items.clear();
  }

  // recv: blocks until a message arrives (returned) or the channel is closed
  // and empty (none).
  std::optional<InlineTextMessage> recv() {
    if (!q_) return std::nullopt;
    std::unique_lock l(q_->mu);
    q_->cv.wait(l, [&] { return !q_->items.empty() || q_->closed; });
    if (q_->items.empty()) return std::nullopt;
    InlineTextMessage m = std::move(q_->items.front());
    q_->items.pop_front();
    return m;
  }

 private:
  std::shared_ptr<detail::InlineTextQueue> q_;
};

inline std::pair<InlineTextSender, InlineTextReceiver> make_inline_text_channel() {
  auto q = std::make_shared<detail::InlineTextQueue>();
  return {InlineTextSender(q), InlineTextReceiver(q)};
}

}  // namespace orvim::edge
