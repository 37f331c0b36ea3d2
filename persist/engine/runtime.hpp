// The process's asynchronous runtime: one Boost.Asio io_context driven by a
// small pool of worker threads, owned (through counted references) by the
// engine and by whoever else the engine hands it to.
//
// This header is deliberately light: it names no Asio type, so the many files
// that only need to spawn work or hold the runtime do not pay for Asio. Code
// that writes coroutines, waits on timers or uses channels includes
// "persist/engine/runtime_asio.hpp" instead.
//
// Invariants:
//   1. Worker threads run only spawned work. Synchronous callers run their
//      operation on their own thread through `block_on` (runtime_asio.hpp).
//   2. `block_on` is refused on a thread that is already inside a runtime
//      context (a worker, or a thread inside another `block_on`): waiting there
//      could starve the very workers the operation needs.
//   3. Releasing the last reference stops the io_context and joins every
//      worker. When that last release happens on a worker thread, the join is
//      handed to a short-lived reaper thread, because a thread cannot join
//      itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvim::persist::engine {

// The runtime's name as it appears in messages ("... — a Boost.Asio runtime
// does not survive fork() ...", "Boost.Asio runtime: {}").
inline constexpr std::string_view kRuntimeName = "Boost.Asio";

// Scheduler kind word of the runtime handle: 1 multi-thread, 0 current-thread.
enum class SchedulerKind : std::uint8_t { CurrentThread = 0, MultiThread = 1 };

// Thrown for misuse of the runtime that is a programming fault rather than an
// operational error (nested `block_on`). The host binding catches it at its
// frame the way it catches any other internal fault.
class RuntimeMisuse : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Completion state of one spawned task. Dropping a TaskHandle does not stop
// or detach anything; it only forgets the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // is_finished: true once the task's body has returned (normally, by
  // exception, or because the runtime was torn down before it ran).
  bool is_finished() const;
  // wait_for blocks the caller until the task finished or `timeout` passed;
  // true when finished. Never call it from the task itself.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool valid() const { return state_ != nullptr; }

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // guarded by mu
    void mark_finished();
  };
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A one-way stop flag for background loops. `fire` is idempotent and
// thread-safe; loops wait on it with a timeout (runtime_asio.hpp:
// `wait_or_fired`) so they wake at once when it fires.
class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Waiters register a wake-up callback; it runs once, on the thread that
  // fires (or at once when already fired). Returns an id for `remove_waiter`.
  std::uint64_t add_waiter(std::function<void()> wake);
  void remove_waiter(std::uint64_t id);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;                                      // guarded by mu_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;  // guarded by mu_
};

class RuntimeImpl;  // runtime.cpp; holds the io_context

class Runtime {
 public:
  // create builds a multi-thread runtime with `worker_threads` workers (0: one
  // per available processor). Failure text: the system error (callers prefix
  // "Boost.Asio runtime: ").
  static Result<std::shared_ptr<Runtime>, std::string> create(std::size_t worker_threads = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  SchedulerKind scheduler_kind() const { return SchedulerKind::MultiThread; }
  std::size_t worker_count() const;

  // spawn runs `fn` once on a worker thread, detached. An exception escaping
  // `fn` is reported as an event and does not reach the caller.
  TaskHandle spawn(std::function<void()> fn);

  // shutdown stops the io_context and joins the workers; pending work that has
  // not started is destroyed without running. Idempotent; also done by the
  // destructor. Must not be called from a worker thread.
  void shutdown();
  bool is_shut_down() const;

  // in_runtime_context: true on a worker thread of any runtime, and on a
  // thread that is inside `block_on`.
  static bool in_runtime_context();

  RuntimeImpl& impl() { return *impl_; }

  // Used by block_on (runtime_asio.hpp) to mark the calling thread.
  class ContextGuard {
   public:
    ContextGuard();
    ~ContextGuard();
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
  };

 private:
  explicit Runtime(std::unique_ptr<RuntimeImpl> impl);
  std::unique_ptr<RuntimeImpl> impl_;
};

// ---------------------------------------------------------------------------
// AsyncExecutor: the task spawner record handed to code outside the engine
// (the edge takes it from a capsule). Plain C layout so it can cross a module
// boundary: a data pointer and a static table of the interface version and
// two operations.
//
//   spawn(data, task): takes a temporary reference on the runtime, starts the
//     boxed task on it detached, frees the box, releases the reference. The
//     box is made by `make_executor_task` (runtime_asio.hpp).
//   drop(data): releases the runtime reference the record holds; the runtime
//     shuts down when that was the last one. Call it exactly once.
// ---------------------------------------------------------------------------

inline constexpr std::uint64_t kAsyncExecutorAbiVersion = 1;

struct ExecutorTask;  // opaque box of one detached task

extern "C" {
struct AsyncExecutorVTable {
  std::uint64_t abi_version;  // a 64-bit word: consumers built elsewhere read it as such
  void (*spawn)(void* data, ExecutorTask* task);
  void (*drop)(void* data);
};
struct AsyncExecutor {
  void* data;
  const AsyncExecutorVTable* vtable;
};
}

// make_async_executor: a record holding one new reference on `runtime`.
AsyncExecutor make_async_executor(std::shared_ptr<Runtime> runtime);

// make_function_task boxes a plain function as an executor task (the
// coroutine form is in runtime_asio.hpp). The caller owns the box until it
// passes it to `spawn`.
ExecutorTask* make_function_task(std::function<void()> fn);
// free_executor_task destroys a box that will never be spawned.
void free_executor_task(ExecutorTask* task);

}  // namespace orvim::persist::engine
