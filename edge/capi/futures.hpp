// Foreign futures: how a C host drives an asynchronous call without blocking
// a thread. The host polls a handle with a continuation callback, is called
// back when the result is ready or when polling again is worthwhile, collects
// the result once and frees the handle.
//
// A future object is shared: the handle is one owner and every wake-up token
// the pending work holds is another, so the object outlives `free` while the
// work can still signal it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "edge/capi/frame.hpp"

namespace orvim::edge::capi {

class FutureCore;

// What the pending work holds to signal progress.
class Waker {
 public:
  explicit Waker(std::shared_ptr<FutureCore> core) : core_(std::move(core)) {}
  void wake() const;

 private:
  std::shared_ptr<FutureCore> core_;
};

class FutureCore {
 public:
  virtual ~FutureCore() = default;
  void poll(std::shared_ptr<FutureCore> self, OrvimContinuationCallback cb, std::uint64_t data);
  void wake();
  void cancel();
  // Cancel, drop the work and the result.
  void release();

 protected:
  // Under the result lock: advance the work one step if no result is there
  // yet; true when the future is ready (a result, or no work left).
  virtual bool advance_locked(const std::shared_ptr<FutureCore>& self) = 0;
  virtual void drop_locked() = 0;
  std::mutex result_mu_;

 private:
  enum class Slot : std::uint8_t { Empty, Woken, Closed, Stored };
  std::mutex cont_mu_;
  Slot slot_ = Slot::Empty;
  OrvimContinuationCallback cb_ = nullptr;
  std::uint64_t cb_data_ = 0;
};

template <typename T>
using FutureOutcome = std::expected<T, CallFailure>;
// One step of the work: an outcome when it finished, none while pending.
template <typename T>
using FutureWork = std::function<std::optional<FutureOutcome<T>>(const Waker&)>;

template <typename T>
class Future final : public FutureCore {
 public:
  explicit Future(FutureWork<T> work) : work_(std::move(work)) {}
  ~Future() override { drop_result(); }

  // Takes the result, leaving none, and drops the work.
  std::optional<FutureOutcome<T>> take() {
    std::lock_guard lock(result_mu_);
    std::optional<FutureOutcome<T>> out = std::exchange(result_, std::nullopt);
    work_ = nullptr;
    return out;
  }

 protected:
  bool advance_locked(const std::shared_ptr<FutureCore>& self) override {
    if (!result_ && work_) {
      if (auto done = work_(Waker(self))) {
        result_ = std::move(*done);
        work_ = nullptr;
      }
    }
    return result_.has_value() || !work_;
  }
  void drop_locked() override {
    work_ = nullptr;
    drop_result();
  }

 private:
  void drop_result() {
    if constexpr (std::is_same_v<T, OrvimByteBuffer>)
      if (result_ && *result_) buffer_release(**result_);
    result_.reset();
  }
  FutureWork<T> work_;
  std::optional<FutureOutcome<T>> result_;
};

// Hands out a handle for new work of result type T (u8 ... f64,
// OrvimByteBuffer, void).
template <typename T>
OrvimFutureHandle make_future(FutureWork<T> work) {
  auto* box = new std::shared_ptr<FutureCore>(std::make_shared<Future<T>>(std::move(work)));
  return static_cast<OrvimFutureHandle>(reinterpret_cast<std::uintptr_t>(box));
}

}  // namespace orvim::edge::capi
