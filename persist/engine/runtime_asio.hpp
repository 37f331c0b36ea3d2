// The Asio side of the runtime: coroutine spawning, blocking entry for
// synchronous callers, timers, stop-aware waits, bounded and broadcast
// channels, and the coroutine form of executor tasks.
//
// Include this only in the .cpp files that write coroutines; everything that
// just holds or spawns on the runtime uses the light "runtime.hpp".
//
// Channel semantics (both kinds):
//   1. Values are delivered in the order they were sent.
//   2. After `close`, sends fail at once; receivers still get every value that
//      was buffered before the close, then "closed" (nullopt).
//   3. Waiting receivers and senders are woken through a one-slot Asio
//      concurrent channel bound to their own executor, so a coroutine always
//      resumes on the executor it was waiting on (a worker of the runtime, or
//      the calling thread inside `block_on`).
//   4. A broadcast receiver that falls `capacity` values behind loses the
//      newest values; its next receive reports how many it missed.
//
// Compiler note: g++ 12 miscompiles `co_await` inside a loop condition
// (`while (!co_await f())` ends in an illegal instruction). Await into a
// local first, then test it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "persist/engine/runtime.hpp"

namespace orvim::persist::engine {

namespace asio = boost::asio;

class RuntimeImpl {
 public:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;  // set once in Runtime::create
  // The process that started the workers. A forked child holds a copy of
  // this object but none of its threads (see forked_copy in runtime.cpp).
  long pid = 0;
  std::mutex shutdown_mu;
  bool shut_down = false;  // guarded by shutdown_mu
};

// The box behind an `ExecutorTask*`: exactly one of the two bodies is set.
struct ExecutorTask {
  std::optional<asio::awaitable<void>> coro;
  std::function<void()> fn;
};

// make_executor_task boxes a coroutine for `AsyncExecutor::spawn`.
inline ExecutorTask* make_executor_task(asio::awaitable<void> body) {
  auto* t = new ExecutorTask{};
  t->coro.emplace(std::move(body));
  return t;
}

inline asio::any_io_executor runtime_executor(Runtime& rt) { return rt.impl().io.get_executor(); }

namespace detail {
// Reports an exception that escaped a detached task (defined in runtime.cpp).
void report_task_exception(std::string_view what, std::exception_ptr e);

// Marks the task finished when the coroutine frame goes away, whether it ran
// to the end or was destroyed unstarted by a runtime shutdown.
struct FinishMark {
  std::shared_ptr<TaskHandle::State> st;
  FinishMark() = default;
  explicit FinishMark(std::shared_ptr<TaskHandle::State> s) : st(std::move(s)) {}
  FinishMark(FinishMark&& o) noexcept : st(std::move(o.st)) {}
  FinishMark(const FinishMark&) = delete;
  FinishMark& operator=(const FinishMark&) = delete;
  FinishMark& operator=(FinishMark&&) = delete;
  ~FinishMark() {
    if (st) st->mark_finished();
  }
};

inline asio::awaitable<void> run_marked(asio::awaitable<void> op, std::shared_ptr<TaskHandle::State> st,
                                        std::string what) {
  FinishMark mark{std::move(st)};
  try {
    co_await std::move(op);
  } catch (...) {
    report_task_exception(what, std::current_exception());
  }
}

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// One-shot wake-up bound to the waiting coroutine's executor.
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace detail

// spawn_coro starts a coroutine on the runtime's workers, detached. `what`
// names it in the event reported when it ends by exception.
inline TaskHandle spawn_coro(Runtime& rt, asio::awaitable<void> op, std::string what = "task") {
  auto st = std::make_shared<TaskHandle::State>();
  asio::co_spawn(rt.impl().io, detail::run_marked(std::move(op), st, std::move(what)), asio::detached);
  return TaskHandle(std::move(st));
}

// block_on runs `op` to completion on the calling thread and returns its
// value; an exception thrown by `op` is rethrown here. Refused with
// RuntimeMisuse on a thread already inside a runtime context. Work that `op`
// wants to outlive the call must be spawned on the runtime, not on the
// calling thread's executor.
template <class T>
T block_on(asio::awaitable<T> op) {
  if (Runtime::in_runtime_context()) {
    throw RuntimeMisuse("block_on: the calling thread is already inside a runtime context");
  }
  Runtime::ContextGuard guard;
  asio::io_context local(1);
  std::exception_ptr err;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(local, std::move(op), [&err](std::exception_ptr e) { err = e; });
    local.run();
    if (err) std::rethrow_exception(err);
  } else {
    std::optional<T> out;
    asio::co_spawn(local, detail::store_into(std::move(op), &out), [&err](std::exception_ptr e) { err = e; });
    local.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
}

// sleep_for suspends the calling coroutine for `d`.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// wait_or_fired suspends until `d` passed or `sig` fired; true when fired.
inline asio::awaitable<bool> wait_or_fired(ShutdownSignal& sig, std::chrono::steady_clock::duration d) {
  if (sig.fired()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<detail::Notify>(ex, 1);
  const auto id = sig.add_waiter([wake] { wake->try_send(boost::system::error_code{}); });
  asio::steady_timer t(ex, d);
  t.async_wait([wake](boost::system::error_code ec) {
    if (!ec) wake->try_send(boost::system::error_code{});
  });
  co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  t.cancel();
  sig.remove_waiter(id);
  co_return sig.fired();
}

namespace detail {
// Waiters of one side of a channel. Wake functions run outside the channel's
// lock.
class WaitList {
 public:
  std::uint64_t add(std::function<void()> w) {
    waiters_.emplace_back(next_, std::move(w));
    return next_++;
  }
  void remove(std::uint64_t id) {
    std::erase_if(waiters_, [id](const auto& p) { return p.first == id; });
  }
  std::vector<std::function<void()>> take_all() {
    std::vector<std::function<void()>> out;
    for (auto& p : waiters_) out.push_back(std::move(p.second));
    waiters_.clear();
    return out;
  }
  std::function<void()> take_one() {
    if (waiters_.empty()) return {};
    auto w = std::move(waiters_.front().second);
    waiters_.erase(waiters_.begin());
    return w;
  }

 private:
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

inline void run_all(std::vector<std::function<void()>>& ws) {
  for (auto& w : ws)
    if (w) w();
}

// Blocks a plain thread until woken (for the blocking channel methods).
struct ThreadWaker {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    std::lock_guard l(mu);
    woken = true;
    cv.notify_one();
  }
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return woken; });
    woken = false;
  }
};
}  // namespace detail

// A multi-producer, multi-consumer FIFO of at most `capacity` values (at
// least 1). Shared by reference (hold it in a shared_ptr); thread-safe.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // try_send: false when full or closed (the value is dropped).
  bool try_send(T v) {
    std::function<void()> w;
    {
      std::lock_guard l(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      w = receivers_.take_one();
    }
    if (w) w();
    return true;
  }

  // try_recv: a buffered value, or nullopt when none is buffered.
  std::optional<T> try_recv() {
    std::function<void()> w;
    std::optional<T> out;
    {
      std::lock_guard l(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      w = senders_.take_one();
    }
    if (w) w();
    return out;
  }

  // send waits for room; false when the channel is (or becomes) closed.
  asio::awaitable<bool> send(T v) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto wake = std::make_shared<detail::Notify>(ex, 1);
      std::uint64_t id = 0;
      {
        std::unique_lock l(mu_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(v));
          auto w = receivers_.take_one();
          l.unlock();
          if (w) w();
          co_return true;
        }
        id = senders_.add([wake] { wake->try_send(boost::system::error_code{}); });
      }
      co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      std::lock_guard l(mu_);
      senders_.remove(id);
    }
  }

  // recv waits for a value; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      if (auto v = try_recv()) co_return v;
      auto wake = std::make_shared<detail::Notify>(ex, 1);
      std::uint64_t id = 0;
      {
        std::lock_guard l(mu_);
        if (!items_.empty()) continue;
        if (closed_) co_return std::nullopt;
        id = receivers_.add([wake] { wake->try_send(boost::system::error_code{}); });
      }
      co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      std::lock_guard l(mu_);
      receivers_.remove(id);
    }
  }

  // recv_blocking: `recv` for a plain thread (never a runtime worker).
  std::optional<T> recv_blocking() {
    for (;;) {
      if (auto v = try_recv()) return v;
      auto waker = std::make_shared<detail::ThreadWaker>();
      std::uint64_t id = 0;
      {
        std::lock_guard l(mu_);
        if (!items_.empty()) continue;
        if (closed_) return std::nullopt;
        id = receivers_.add([waker] { waker->wake(); });
      }
      waker->wait();
      std::lock_guard l(mu_);
      receivers_.remove(id);
    }
  }

  void close() {
    std::vector<std::function<void()>> ws, wr;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      ws = senders_.take_all();
      wr = receivers_.take_all();
    }
    detail::run_all(ws);
    detail::run_all(wr);
  }
  bool is_closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;          // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  detail::WaitList senders_;     // guarded by mu_
  detail::WaitList receivers_;   // guarded by mu_
};

// What one broadcast receive yields: a value, a count of values this
// receiver missed because it fell behind, or the end of the stream.
template <class T>
struct BroadcastItem {
  enum class Status : std::uint8_t { Value, Lagged, Closed };
  Status status = Status::Closed;
  std::optional<T> value;
  std::uint64_t missed = 0;
};

// One sender side fanning every value out to all current subscribers, each
// with its own buffer of `capacity` values. Values sent before a subscriber
// subscribed are not delivered to it. Hold it in a shared_ptr.
template <class T>
class BroadcastChannel : public std::enable_shared_from_this<BroadcastChannel<T>> {
  struct Sub {
    explicit Sub(std::size_t cap) : ch(cap) {}
    BoundedChannel<T> ch;
    std::atomic<std::uint64_t> missed{0};
  };

 public:
  explicit BroadcastChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        leave();
        owner_ = std::move(o.owner_);
        sub_ = std::move(o.sub_);
      }
      return *this;
    }
    ~Receiver() { leave(); }

    asio::awaitable<BroadcastItem<T>> recv() {
      BroadcastItem<T> item;
      if (!sub_) co_return item;
      if (auto n = sub_->missed.exchange(0); n > 0) {
        item.status = BroadcastItem<T>::Status::Lagged;
        item.missed = n;
        co_return item;
      }
      auto v = co_await sub_->ch.recv();
      if (v) {
        item.status = BroadcastItem<T>::Status::Value;
        item.value = std::move(v);
      }
      co_return item;
    }

   private:
    friend class BroadcastChannel;
    Receiver(std::shared_ptr<BroadcastChannel> owner, std::shared_ptr<Sub> sub)
        : owner_(std::move(owner)), sub_(std::move(sub)) {}
    void leave() {
      if (owner_ && sub_) owner_->unsubscribe(sub_.get());
      owner_.reset();
      sub_.reset();
    }
    std::shared_ptr<BroadcastChannel> owner_;
    std::shared_ptr<Sub> sub_;
  };

  // subscribe: a receiver of every value sent from now on. A subscriber of a
  // closed channel only sees "closed".
  Receiver subscribe() {
    auto sub = std::make_shared<Sub>(capacity_);
    std::lock_guard l(mu_);
    if (closed_) {
      sub->ch.close();
    } else {
      subs_.push_back(sub);
    }
    return Receiver(this->shared_from_this(), std::move(sub));
  }

  // send: delivers `v` to every subscriber with room; returns how many got
  // it. Subscribers without room count a missed value.
  std::size_t send(const T& v) {
    std::vector<std::shared_ptr<Sub>> subs;
    {
      std::lock_guard l(mu_);
      if (closed_) return 0;
      subs = subs_;
    }
    std::size_t delivered = 0;
    for (auto& s : subs) {
      if (s->ch.try_send(v)) {
        ++delivered;
      } else {
        s->missed.fetch_add(1);
      }
    }
    return delivered;
  }

  std::size_t receiver_count() const {
    std::lock_guard l(mu_);
    return subs_.size();
  }

  void close() {
    std::vector<std::shared_ptr<Sub>> subs;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      subs.swap(subs_);
    }
    for (auto& s : subs) s->ch.close();
  }

 private:
  void unsubscribe(Sub* s) {
    std::lock_guard l(mu_);
    std::erase_if(subs_, [s](const auto& p) { return p.get() == s; });
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Sub>> subs_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

}  // namespace orvim::persist::engine
