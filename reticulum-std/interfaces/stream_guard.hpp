// Guards of the stream connections that remote peers open to the node (TCP
// server connections, local shared-instance clients): what keeps a crowd of
// idle, slow or noisy peers from pinning the node's memory. Internal header
// (Asio).
//
// Invariants, all on the node's I/O thread:
//   1. A server holds at most `max_connections` connections at once: each
//      takes a slot (a local server's ConnectionGauge, a TCP server's
//      TcpSlots) before it becomes an interface and gives it back exactly
//      once when it closes. A local client that finds no free slot is closed
//      at once; a TCP newcomer displaces the connection least worth keeping
//      (tcp.hpp), so a crowd that holds every slot cannot keep a peer out.
//   2. A connection whose peer owes a frame past the idle deadline is
//      closed. A TCP peer owes its first decodable frame from the accept on
//      (frames that do not decode pay nothing off); after that, and from the
//      start for a local client, it owes the end of any unfinished frame
//      from the read that began it. A completed frame that leaves nothing
//      unfinished switches the deadline off, so a quiet peer that has
//      spoken is never cut for being quiet (only displaced, invariant 1, when
//      its slot is wanted).
//   3. Buffers keep at most kKeepBufferBytes of room while they hold nothing:
//      one large frame does not pin its memory for the connection's life.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reticulum-core/packet/framing.hpp"
#include "reticulum-std/interfaces/interface.hpp"

namespace orvim::reticulum::std_ {

namespace asio = boost::asio;

// Room a buffer may keep while empty; more is handed back.
inline constexpr std::size_t kKeepBufferBytes = 4096;

// The number of open connections of one server against its cap.
class ConnectionGauge {
 public:
  explicit ConnectionGauge(std::size_t max) : max_(max) {}
  // Takes a slot; false when all `max` are taken.
  bool try_take() {
    if (open_ >= max_) return false;
    ++open_;
    return true;
  }
  void give_back() {
    if (open_ > 0) --open_;
  }
  std::size_t open() const { return open_; }
  std::size_t max() const { return max_; }

 private:
  std::size_t max_;
  std::size_t open_ = 0;
};

// One taken slot; gives it back once, on release() or destruction.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionGauge> g) : gauge_(std::move(g)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot(ConnectionSlot&& o) noexcept : gauge_(std::move(o.gauge_)) {}
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept {
    if (this != &o) {
      release();
      gauge_ = std::move(o.gauge_);
    }
    return *this;
  }
  ~ConnectionSlot() { release(); }
  void release() {
    if (gauge_) gauge_->give_back();
    gauge_.reset();
  }

 private:
  std::shared_ptr<ConnectionGauge> gauge_;
};

// The idle deadline of invariant 2. One steady timer, armed lazily: moving
// the deadline later does not touch the timer, which re-checks when it fires.
class FrameDeadline {
 public:
  explicit FrameDeadline(const asio::any_io_executor& ex) : timer_(ex) {}
  // Starts watching. A zero `timeout` watches nothing. `expired` runs on the
  // I/O thread once a deadline passes. A waiting timer holds `owner` (the
  // object this one is part of) so that neither goes while it waits.
  void start(std::chrono::milliseconds timeout, bool first_frame_due, std::shared_ptr<void> owner,
             std::function<void()> expired);
  // A frame of the peer decoded: it no longer owes its first one.
  void frame_decoded() { owed_ = false; }
  // After each read and the delivery of its frames: whether it completed a
  // frame and whether an unfinished frame remains in the deframer.
  void after_read(bool completed, bool unfinished);
  // Stops watching for good (the connection is closing).
  void cancel();
  bool armed() const { return due_.has_value(); }

 private:
  void arm();
  asio::steady_timer timer_;
  std::chrono::milliseconds timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool owed_ = false;  // the first decodable frame is still due
  bool waiting_ = false;
  std::weak_ptr<void> owner_;  // held by each wait only
  std::function<void()> expired_;
};

// True while the deframer holds the start of a frame that has not ended.
inline bool holds_unfinished_frame(const HdlcDeframer& d) {
  return d.in_frame && (!d.buffer.empty() || d.overflow);
}

// "30s", or "250ms" below a second.
inline std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Hands back the room of an empty buffer beyond kKeepBufferBytes.
inline void trim_buffer(Bytes& b) {
  if (b.empty() && b.capacity() > kKeepBufferBytes) Bytes().swap(b);
}

// The frames that `bytes` complete in `d`. Frames the deframer discards for
// their size count as noise on `iface`; `noise_limit` is set when they make
// its run reach kUndecodableFrameLimit (the caller drops the peer).
struct ReadFrames {
  std::vector<Bytes> frames;
  bool completed = false;  // a frame ended, kept or discarded
  bool noise_limit = false;
};
ReadFrames read_frames(HdlcDeframer& d, ByteSpan bytes, RunningInterface& iface);

// Trims the deframer's empty buffer and returns what a connection holds:
// its read buffer, the unfinished frame's room, the encode buffer's room and
// the queued frames.
std::uint64_t held_bytes(std::size_t read_buffer, HdlcDeframer& d, const Bytes& encode_buffer, std::size_t queued);

// The drop reason of a run of noise.
std::string noise_reason();

// Starts `deadline` for the connection `self`, which is dropped with
// "{what} {limit}" when it passes.
template <class Conn>
void watch_deadline(FrameDeadline& deadline, std::chrono::milliseconds timeout, bool first_frame_due,
                    const std::shared_ptr<Conn>& self, std::string what) {
  std::weak_ptr<Conn> weak = self;
  deadline.start(timeout, first_frame_due, self, [weak, why = std::move(what) + " " + duration_text(timeout)] {
    if (auto s = weak.lock()) s->drop_peer(why);
  });
}

}  // namespace orvim::reticulum::std_
