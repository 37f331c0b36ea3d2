// Foreign futures and their 48 exported functions; see futures.hpp.
#include "edge/capi/futures.hpp"

namespace orvim::edge::capi {

// Safe to call from inside a work step: the step runs under result_mu_, while waking takes only
// cont_mu_.
void Waker::wake() const { core_->wake(); }

// Runs in three phases: leave at once if closed, advance the work under result_mu_, then settle
// the continuation under cont_mu_. The two locks are never held together here.
void FutureCore::poll(std::shared_ptr<FutureCore> self, OrvimContinuationCallback cb, std::uint64_t data) {
  {
    std::unique_lock lock(cont_mu_);
    if (slot_ == Slot::Closed) {
      lock.unlock();
      cb(data, ORVIM_POLL_READY);
      return;
    }
  }
  bool ready;
  {
    std::lock_guard lock(result_mu_);
    ready = advance_locked(self);
  }
  if (ready) {
    cb(data, ORVIM_POLL_READY);
    return;
  }
  // Callbacks run after the lock is released, so one that polls again from
  // another thread never meets a held lock.
  OrvimContinuationCallback call = nullptr;
  std::uint64_t call_data = 0;
  std::int8_t code = ORVIM_POLL_READY;
  {
    std::lock_guard lock(cont_mu_);
    // The slot is read afresh because a wake or cancel may have arrived while the work was
    // stepping.
    switch (slot_) {
      case Slot::Empty:
        slot_ = Slot::Stored;
        cb_ = cb;
        cb_data_ = data;
        return;
      // The signal came before a continuation was stored. It is used up here and answered with
      // Again; storing the callback instead would leave the host waiting for a wake that has
      // already happened.
      case Slot::Woken:
        slot_ = Slot::Empty;
        call = cb, call_data = data, code = ORVIM_POLL_AGAIN;
        break;
      case Slot::Closed:
        call = cb, call_data = data, code = ORVIM_POLL_READY;
        break;
      case Slot::Stored:
        // Two polls without a signal between them: the earlier continuation
        // is told Ready so it is not lost.
        call = cb_, call_data = cb_data_, code = ORVIM_POLL_READY;
        cb_ = cb;
        cb_data_ = data;
        break;
    }
  }
  call(call_data, code);
}

// Several wakes before the next poll collapse into one Woken mark, and a wake after Closed does
// nothing.
void FutureCore::wake() {
  OrvimContinuationCallback call = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(cont_mu_);
    if (slot_ == Slot::Stored) {
      slot_ = Slot::Empty;
      // Emptying the slot under the lock means a second wake cannot call the same continuation
      // again.
      call = std::exchange(cb_, nullptr);
      data = cb_data_;
    } else if (slot_ == Slot::Empty) {
      slot_ = Slot::Woken;
    }
  }
  if (call) call(data, ORVIM_POLL_AGAIN);
}

// Closed is final: no transition leaves it, so later polls answer Ready without running the work.
// A repeated cancel finds nothing stored and calls nobody.
void FutureCore::cancel() {
  OrvimContinuationCallback call = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(cont_mu_);
    if (slot_ == Slot::Stored) {
      call = std::exchange(cb_, nullptr);
      data = cb_data_;
    }
    slot_ = Slot::Closed;
  }
  if (call) call(data, ORVIM_POLL_READY);
}

// Cancelling comes first so a waiting host is told Ready before the work goes, and its callback
// runs with neither lock held.
void FutureCore::release() {
  cancel();
  std::lock_guard lock(result_mu_);
  drop_locked();
}

namespace {

// The handle is the address of a heap-allocated shared_ptr made by make_future, so it must not be
// used after free_handle.
std::shared_ptr<FutureCore>& box_of(OrvimFutureHandle h) {
  return *reinterpret_cast<std::shared_ptr<FutureCore>*>(static_cast<std::uintptr_t>(h));
}

template <typename T>
T complete(OrvimFutureHandle h, OrvimCallStatus* status) {
  // The cast is unchecked: T must be the type the future was made with, so the host has to use the
  // matching suffix.
  auto& core = static_cast<Future<T>&>(*box_of(h));
  auto outcome = core.take();
  // No outcome means the work was still pending, was dropped, or its result was already taken.
  if (!outcome) {
    if (status) {
      status->code = ORVIM_CALL_CANCELLED;
      status->error_buf = empty_buffer();
    }
    return default_result<T>();
  }
  if (!*outcome) {
    write_failure(status, std::move(outcome->error()));
    return default_result<T>();
  }
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

void poll(OrvimFutureHandle h, OrvimContinuationCallback cb, std::uint64_t data) {
  // This copy keeps the core alive if the callback frees the handle during the poll.
  std::shared_ptr<FutureCore> self = box_of(h);
  self->poll(self, cb, data);
}

void free_handle(OrvimFutureHandle h) {
  auto* box = &box_of(h);
  (*box)->release();
  // Only the handle's share ends here; a Waker held elsewhere can keep the core alive.
  delete box;
}

}  // namespace
}  // namespace orvim::edge::capi

using namespace orvim::edge::capi;

extern "C" {

// The cancel function does not depend on the result type: one function,
// exported under twelve names.
__attribute__((visibility("default"))) void orvim_edge_future_cancel_void(OrvimFutureHandle handle) {
  // Works for every T because cancel touches only FutureCore state.
  box_of(handle)->cancel();
}

#define ORVIM_CANCEL_ALIAS(suffix) \
  void orvim_edge_future_cancel_##suffix(OrvimFutureHandle) __attribute__((alias("orvim_edge_future_cancel_void")));

#define ORVIM_FUTURE_EXPORTS(suffix, type)                                                                      \
  void orvim_edge_future_poll_##suffix(OrvimFutureHandle handle, OrvimContinuationCallback callback,            \
                                       uint64_t callback_data) {                                                \
    poll(handle, callback, callback_data);                                                                      \
  }                                                                                                             \
  type orvim_edge_future_complete_##suffix(OrvimFutureHandle handle, OrvimCallStatus* status) {                 \
    return complete<type>(handle, status);                                                                      \
  }                                                                                                             \
  void orvim_edge_future_free_##suffix(OrvimFutureHandle handle) { free_handle(handle); }

// Twelve types with three functions each give 36 exports; the cancel function and its eleven
// aliases make up the other 12.
ORVIM_FUTURE_EXPORTS(u8, uint8_t)
ORVIM_FUTURE_EXPORTS(i8, int8_t)
ORVIM_FUTURE_EXPORTS(u16, uint16_t)
ORVIM_FUTURE_EXPORTS(i16, int16_t)
ORVIM_FUTURE_EXPORTS(u32, uint32_t)
ORVIM_FUTURE_EXPORTS(i32, int32_t)
ORVIM_FUTURE_EXPORTS(u64, uint64_t)
ORVIM_FUTURE_EXPORTS(i64, int64_t)
ORVIM_FUTURE_EXPORTS(f32, float)
ORVIM_FUTURE_EXPORTS(f64, double)
ORVIM_FUTURE_EXPORTS(buffer, OrvimByteBuffer)
ORVIM_FUTURE_EXPORTS(void, void)

ORVIM_CANCEL_ALIAS(u8)
ORVIM_CANCEL_ALIAS(i8)
ORVIM_CANCEL_ALIAS(u16)
ORVIM_CANCEL_ALIAS(i16)
ORVIM_CANCEL_ALIAS(u32)
ORVIM_CANCEL_ALIAS(i32)
ORVIM_CANCEL_ALIAS(u64)
ORVIM_CANCEL_ALIAS(i64)
ORVIM_CANCEL_ALIAS(f32)
ORVIM_CANCEL_ALIAS(f64)
ORVIM_CANCEL_ALIAS(buffer)

}  // extern "C"
