// The run-async bridge: hands one operation to the engine's runtime through
// its task spawner and blocks the calling host thread until the result
// arrives over a one-shot blocking channel, logging a stall warning each
// time the threshold passes without one. It never gives up and never
// cancels: once spawned the operation runs to its end.
//
// The result never crosses through a primitive of the runtime: the
// operation runs on the engine's workers and the waiter is an ordinary
// thread. The bridge neither takes nor releases the interpreter; callers
// decide (Python methods wrap the whole call in `without_gil`).
//
// Disconnection without a result (the operation faulted, or the runtime
// dropped the task at shutdown) is a fault of the calling thread: it throws
// `RunAsyncFault`, which an entry's guard turns into FaultException.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "persist/engine/runtime.hpp"

namespace orvim::py::edge_mod {

inline constexpr std::string_view kStallEnv = "ORVIM_EDGE_RUN_ASYNC_STALL_WARN_MS";
inline constexpr std::uint64_t kDefaultStallMs = 5000;
// The Python binding layer's target, as for its other events: a host that
// enables WARN for the layer sees the stalls too.
inline constexpr std::string_view kStallTarget = "orvim_edge::python";
inline constexpr std::string_view kStallMessage =
    "orvim_edge::run_async stalled — spawned task hasn't completed; the future or its substrate dep is wedged. "
    "Set ORVIM_EDGE_RUN_ASYNC_STALL_WARN_MS=0 to silence.";
inline constexpr std::string_view kTimedDisconnect =
    "orvim_edge::run_async spawned task ended without sending (panic inside the task or runtime shutdown — check "
    "tracing logs for the underlying error)";
inline constexpr std::string_view kBlockingDisconnect =
    "orvim_edge::run_async spawned task ended without sending (panic inside the task or runtime shutdown — check "
    "tracing logs): RecvError";

struct RunAsyncFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The threshold a text of the variable states: an optional single "+", then
// ASCII digits only, within 64 bits; none for anything else.
std::optional<std::uint64_t> stall_threshold_from_text(std::string_view text);
// The threshold a value of the variable gives at a call: a bad value (or
// none) gives 5000, silently.
std::uint64_t parse_stall_threshold(std::optional<std::string_view> value);
// Reads the variable now.
std::uint64_t stall_threshold_ms();
// The WARN event of one stall.
void log_stall(std::uint64_t elapsed_ms, std::uint64_t threshold_ms);

namespace detail {

template <class T>
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
};

// The sending end: released (marking the channel disconnected when it sent
// nothing) however the delivery task ends, also when it never runs.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneShot<T>> ch) : ch_(std::move(ch)) {}
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender(const Sender&) = delete;
  ~Sender() {
    if (!ch_) return;
    {
      std::lock_guard l(ch_->mu);
      ch_->sender_gone = true;
    }
    ch_->cv.notify_all();
  }
  void send(T v) {
    {
      std::lock_guard l(ch_->mu);
      ch_->value.emplace(std::move(v));
    }
    ch_->cv.notify_all();
  }

 private:
  std::shared_ptr<OneShot<T>> ch_;
};

}  // namespace detail

// run_async: spawns `op` on the executor's runtime and waits for its value.
template <class T>
T run_async(const persist::engine::AsyncExecutor& executor, std::function<T()> op) {
  auto ch = std::make_shared<detail::OneShot<T>>();
  auto sender = std::make_shared<detail::Sender<T>>(ch);
  // The task owns the operation and the only sending end.
  persist::engine::ExecutorTask* task = persist::engine::make_function_task(
      [op = std::move(op), sender = std::move(sender)]() mutable {
        auto owned = std::move(sender);
        owned->send(op());
      });
  executor.vtable->spawn(executor.data, task);

  const std::uint64_t threshold = stall_threshold_ms();
  std::unique_lock l(ch->mu);
  if (threshold == 0) {
    ch->cv.wait(l, [&] { return ch->value.has_value() || ch->sender_gone; });
    if (!ch->value) throw RunAsyncFault(std::string(kBlockingDisconnect));
    return std::move(*ch->value);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto interval = std::chrono::milliseconds(threshold > static_cast<std::uint64_t>(INT64_MAX / 1000000)
                                                      ? INT64_MAX / 1000000
                                                      : static_cast<std::int64_t>(threshold));
  const auto arrived = [&] { return ch->value.has_value() || ch->sender_gone; };
  for (;;) {
    // Each wait runs from its own start. An interval past the clock's last
    // point from now would wrap the deadline into the past and warn on
    // every turn; its first warning can never come, so the wait has no end.
    const auto now = std::chrono::steady_clock::now();
    if (interval >= std::chrono::steady_clock::time_point::max() - now) {
      ch->cv.wait(l, arrived);
      break;
    }
    if (ch->cv.wait_until(l, now + interval, arrived)) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    l.unlock();
    log_stall(static_cast<std::uint64_t>(elapsed.count()), threshold);
    l.lock();
  }
  if (!ch->value) throw RunAsyncFault(std::string(kTimedDisconnect));
  return std::move(*ch->value);
}

}  // namespace orvim::py::edge_mod
