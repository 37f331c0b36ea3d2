// The edge's bounded worker threads for blocking request tasks.
#include "edge/core/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvim::edge {

// Each worker thread holds its own shared_ptr to this state, so a detached worker can still lock
// mu after the TaskPool is gone.
struct TaskPool::State {
  explicit State(std::size_t max) : max_workers(max == 0 ? 1 : max) {}
  const std::size_t max_workers;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue;            // guarded by mu
  std::vector<std::thread> workers;  // guarded by mu
  std::size_t idle = 0;              // guarded by mu
  std::size_t running = 0;           // guarded by mu
  bool stopped = false;              // guarded by mu

  static void run(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      ++s->idle;
      s->cv.wait(lock, [&] { return s->stopped || !s->queue.empty(); });
      --s->idle;
      if (s->stopped) return;
      Task task = std::move(s->queue.front());
      s->queue.pop_front();
      // Popping and counting happen under one hold of the lock, so pending never misses a task
      // that is passing from queued to running.
      ++s->running;
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the count drops
      lock.lock();
      --s->running;
    }
  }
};

TaskPool::TaskPool(std::size_t max_workers) : state_(std::make_shared<State>(max_workers)) {}

TaskPool::~TaskPool() { stop(); }

bool TaskPool::submit(Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stopped) {
      state_->queue.push_back(std::move(task));
      // A notified worker counts as idle until it wakes, so idle is compared with the queue length
      // and not with zero. With one idle worker and two queued tasks, 1 < 2 starts another thread
      // if the maximum allows.
      if (state_->idle < state_->queue.size() && state_->workers.size() < state_->max_workers) {
        state_->workers.emplace_back([s = state_] { State::run(s); });
      }
      state_->cv.notify_one();
      return true;
    }
  }
  return false;  // `task` goes here, outside the lock
}

void TaskPool::stop() {
  std::deque<Task> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    // Tasks and threads are moved out so that task destructors and joins run without mu; a worker
    // needs that lock to finish. A second stop finds both containers empty.
    dropped.swap(state_->queue);
    workers.swap(state_->workers);
  }
  state_->cv.notify_all();
  dropped.clear();
  for (auto& w : workers) {
    // A thread cannot join itself, so a worker that calls stop is detached and leaves its loop
    // once its task returns.
    if (w.get_id() == std::this_thread::get_id()) {
      w.detach();
    } else {
      w.join();
    }
  }
}

std::size_t TaskPool::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->running;
}

}  // namespace orvim::edge
