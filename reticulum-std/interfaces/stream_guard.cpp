// The idle deadline of a peer-opened stream connection; see stream_guard.hpp.
#include "reticulum-std/interfaces/stream_guard.hpp"

namespace orvim::reticulum::std_ {

void FrameDeadline::start(std::chrono::milliseconds timeout, bool first_frame_due, std::shared_ptr<void> owner,
                          std::function<void()> expired) {
  timeout_ = timeout;
  if (timeout_.count() <= 0) return;
  owner_ = std::move(owner);
  expired_ = std::move(expired);
  if (first_frame_due) {
    owed_ = true;
    due_ = std::chrono::steady_clock::now() + timeout_;
    arm();
  }
}

void FrameDeadline::after_read(bool completed, bool unfinished) {
  // A peer that still owes its first frame keeps the deadline of its accept.
  if (timeout_.count() <= 0 || !expired_ || owed_) return;
  if (!unfinished) {
    // Nothing pinned: a peer that completed a frame may now stay quiet.
    if (completed) due_.reset();
    return;
  }
  if (completed || !due_) {
    due_ = std::chrono::steady_clock::now() + timeout_;
    arm();
  }
}

void FrameDeadline::cancel() {
  due_.reset();
  expired_ = nullptr;
  owner_.reset();
  waiting_ = false;
  timer_.cancel();
}

void FrameDeadline::arm() {
  if (waiting_ || !due_) return;
  auto keep = owner_.lock();
  if (!keep) return;
  waiting_ = true;
  timer_.expires_at(*due_);
  timer_.async_wait([this, keep = std::move(keep)](const boost::system::error_code& e) {
    if (e == asio::error::operation_aborted) return;
    waiting_ = false;
    if (!due_ || !expired_) return;
    if (std::chrono::steady_clock::now() < *due_) {
      arm();
      return;
    }
    due_.reset();
    auto fire = expired_;
    fire();
  });
}

}  // namespace orvim::reticulum::std_
