// The idle deadline of a peer-opened stream connection; see stream_guard.hpp.
#include "reticulum-std/interfaces/stream_guard.hpp"

namespace orvim::reticulum::std_ {

ReadFrames read_frames(HdlcDeframer& d, ByteSpan bytes, RunningInterface& iface) {
  ReadFrames r;
  const std::uint64_t discarded = d.discarded;
  r.frames = hdlc_decode(d, bytes);
  r.completed = !r.frames.empty() || d.discarded != discarded;
  // The call stands left of the || so that it runs for each discarded frame even once the limit is
  // reported: a counter going from 3 to 5 makes two calls.
  for (std::uint64_t i = discarded; i < d.discarded; ++i) r.noise_limit = iface.note_undecodable() || r.noise_limit;
  return r;
}

std::uint64_t held_bytes(std::size_t read_buffer, HdlcDeframer& d, const Bytes& encode_buffer, std::size_t queued) {
  // Trimmed before the capacity is read, so the sum leaves out room just handed back.
  trim_buffer(d.buffer);
  return read_buffer + d.buffer.capacity() + encode_buffer.capacity() + queued;
}

std::string noise_reason() { return std::to_string(kUndecodableFrameLimit) + " undecodable frames in a row"; }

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
  // More bytes of the same unfinished frame do not move the deadline, so a peer cannot stretch it
  // by trickling.
  if (completed || !due_) {
    due_ = std::chrono::steady_clock::now() + timeout_;
    arm();
  }
}

void FrameDeadline::cancel() {
  due_.reset();
  // A handler already queued with success escapes the timer's cancel; the empty callback makes it
  // return.
  expired_ = nullptr;
  owner_.reset();
  waiting_ = false;
  timer_.cancel();
}

void FrameDeadline::arm() {
  // A pending wait is left alone. With a 30 s timeout, a deadline moved from second 30 to 50 lets
  // the timer fire at 30, find it early and arm again for 50.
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
    // Called through a copy, since dropping the peer can reach cancel(), which clears expired_
    // during the call.
    auto fire = expired_;
    fire();
  });
}

}  // namespace orvim::reticulum::std_
