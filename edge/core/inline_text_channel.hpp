// The unbounded channel that carries verified inbound inline text from the
// edge's inbound dispatch to one subscriber (a host thread that waits on it).
//
// One sending end (kept in the edge's subscriber registry) and one receiving
// end. Sending never blocks, so the dispatch never waits for a slow host.
// The channel closes when the sending end is dropped; the receiver then gets
// what is still queued, in order, and after it the end.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvim::edge {

struct InlineTextMessage {
  std::string sender_key_id;
  std::string text;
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
