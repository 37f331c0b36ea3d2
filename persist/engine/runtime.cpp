// The runtime's worker pool, shutdown and the AsyncExecutor record.
#include "persist/engine/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "persist/engine/runtime_asio.hpp"

namespace orvim::persist::engine {
namespace {

constexpr std::string_view kRuntimeTarget = "orvim_persist::engine::runtime";

thread_local int t_context_depth = 0;

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void worker_loop(RuntimeImpl* impl, std::size_t index) {
  const std::string name = "orvim-rt-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  ++t_context_depth;
  for (;;) {
    try {
      impl->io.run();
      break;  // stopped
    } catch (...) {
      // A handler threw past its own frame; keep the worker alive so the
      // pool does not silently shrink.
      ORVIM_LOG(Error, kRuntimeTarget, "runtime worker caught an escaped exception",
                field("error", describe(std::current_exception())));
    }
  }
  --t_context_depth;
}

// True in a child forked from the process that built the runtime: the
// workers exist only in the parent, so there is nothing to stop or join here,
// and joining a parent's thread id in the child crashes.
bool forked_copy(const RuntimeImpl& impl) { return static_cast<long>(::getpid()) != impl.pid; }

// Stops the io_context and joins the workers. Safe to call repeatedly. In a
// forked child it only marks the runtime shut down, so nothing new is queued.
void stop_and_join(RuntimeImpl& impl) {
  if (forked_copy(impl)) {
    std::lock_guard l(impl.shutdown_mu);
    impl.shut_down = true;
    return;
  }
  {
    std::lock_guard l(impl.shutdown_mu);
    if (impl.shut_down) return;
    impl.shut_down = true;
  }
  impl.guard.reset();
  impl.io.stop();
  for (auto& t : impl.workers) {
    if (t.joinable()) t.join();
  }
}

bool on_own_worker(const RuntimeImpl& impl) {
  const auto me = std::this_thread::get_id();
  for (const auto& t : impl.workers)
    if (t.get_id() == me) return true;
  return false;
}

}  // namespace

namespace detail {
void report_task_exception(std::string_view what, std::exception_ptr e) {
  ORVIM_LOG(Error, kRuntimeTarget, "spawned task ended by exception", field("task", what),
            field("error", describe(e)));
}
}  // namespace detail

// --- TaskHandle ---------------------------------------------------------

void TaskHandle::State::mark_finished() {
  std::lock_guard l(mu);
  finished = true;
  cv.notify_all();
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard l(state_->mu);
  return state_->finished;
}

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [this] { return state_->finished; });
}

// --- ShutdownSignal -----------------------------------------------------

void ShutdownSignal::fire() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> ws;
  {
    std::lock_guard l(mu_);
    fired_.store(true, std::memory_order_seq_cst);
    ws.swap(waiters_);
  }
  for (auto& [id, w] : ws)
    if (w) w();
}

std::uint64_t ShutdownSignal::add_waiter(std::function<void()> wake) {
  {
    std::lock_guard l(mu_);
    if (!fired_.load(std::memory_order_acquire)) {
      waiters_.emplace_back(next_id_, std::move(wake));
      return next_id_++;
    }
  }
  if (wake) wake();
  return 0;
}

void ShutdownSignal::remove_waiter(std::uint64_t id) {
  std::lock_guard l(mu_);
  std::erase_if(waiters_, [id](const auto& p) { return p.first == id; });
}

// --- Runtime ------------------------------------------------------------

Runtime::Runtime(std::unique_ptr<RuntimeImpl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Runtime>, std::string> Runtime::create(std::size_t worker_threads) {
  if (worker_threads == 0) {
    worker_threads = std::thread::hardware_concurrency();
    if (worker_threads == 0) worker_threads = 1;
  }
  auto impl = std::make_unique<RuntimeImpl>();
  impl->pid = static_cast<long>(::getpid());
  RuntimeImpl* raw = impl.get();
  std::shared_ptr<Runtime> rt(new Runtime(std::move(impl)));
  try {
    raw->workers.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) raw->workers.emplace_back(worker_loop, raw, i);
  } catch (const std::system_error& e) {
    stop_and_join(*raw);
    return unexpected(std::string(e.code().message()));
  }
  return rt;
}

Runtime::~Runtime() {
  if (!impl_) return;
  if (forked_copy(*impl_)) {
    // A forked child's copy: its thread objects name the parent's workers,
    // and destroying them (or the io_context they may be inside) is not
    // safe. Leave the memory to the process's exit.
    (void)impl_.release();
    return;
  }
  if (on_own_worker(*impl_)) {
    // The last reference went away inside a task. This thread cannot join
    // itself, so a reaper thread stops the pool, waits for every worker
    // (this one included, once its current handler returns) and frees it.
    std::unique_ptr<RuntimeImpl> impl = std::move(impl_);
    {
      std::lock_guard l(impl->shutdown_mu);
      if (impl->shut_down) {
        // Already stopped and joined elsewhere; nothing runs on it any more.
        return;
      }
    }
    impl->guard.reset();
    impl->io.stop();
    std::thread([impl = std::move(impl)]() mutable { stop_and_join(*impl); }).detach();
    return;
  }
  stop_and_join(*impl_);
}

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

TaskHandle Runtime::spawn(std::function<void()> fn) {
  auto st = std::make_shared<TaskHandle::State>();
  struct Job {
    std::function<void()> fn;
    detail::FinishMark mark;
  };
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  job->mark.st = st;
  // After shutdown nothing will ever run it: drop it now, so what it owns
  // (a result channel's sending end, say) is released and its waiter learns
  // at once instead of waiting for the runtime object to go.
  if (is_shut_down()) return TaskHandle(std::move(st));
  asio::post(impl_->io, [job]() {
    try {
      job->fn();
    } catch (...) {
      detail::report_task_exception("spawned function", std::current_exception());
    }
  });
  return TaskHandle(std::move(st));
}

void Runtime::shutdown() {
  if (on_own_worker(*impl_)) throw RuntimeMisuse("Runtime::shutdown called from one of its own workers");
  stop_and_join(*impl_);
}

bool Runtime::is_shut_down() const {
  std::lock_guard l(impl_->shutdown_mu);
  return impl_->shut_down;
}

bool Runtime::in_runtime_context() { return t_context_depth > 0; }

Runtime::ContextGuard::ContextGuard() { ++t_context_depth; }
Runtime::ContextGuard::~ContextGuard() { --t_context_depth; }

// --- AsyncExecutor ------------------------------------------------------

namespace {

void executor_spawn(void* data, ExecutorTask* task) {
  if (task == nullptr) return;
  std::unique_ptr<ExecutorTask> box(task);
  if (data == nullptr) return;
  // A temporary reference keeps the runtime alive while the task is queued.
  std::shared_ptr<Runtime> rt = *static_cast<std::shared_ptr<Runtime>*>(data);
  if (!rt) return;
  if (rt->is_shut_down()) return;  // dropped with the box, never run
  if (box->coro) {
    spawn_coro(*rt, std::move(*box->coro), "executor task");
  } else if (box->fn) {
    rt->spawn(std::move(box->fn));
  }
}

void executor_drop(void* data) { delete static_cast<std::shared_ptr<Runtime>*>(data); }

constexpr AsyncExecutorVTable kExecutorVTable{kAsyncExecutorAbiVersion, &executor_spawn, &executor_drop};

}  // namespace

AsyncExecutor make_async_executor(std::shared_ptr<Runtime> runtime) {
  return AsyncExecutor{new std::shared_ptr<Runtime>(std::move(runtime)), &kExecutorVTable};
}

ExecutorTask* make_function_task(std::function<void()> fn) {
  auto* t = new ExecutorTask{};
  t->fn = std::move(fn);
  return t;
}

void free_executor_task(ExecutorTask* task) { delete task; }

}  // namespace orvim::persist::engine
