// A bounded set of worker threads for the edge's blocking request tasks (the
// blob swarm's chunk requests): each task sends and then waits for its
// answer, so it holds a thread for up to its timeout. They run here, not on
// the engine's runtime workers, because the swarm's scheduler already holds
// one of those while it waits for their outcomes: on a runtime of one or two
// workers, requests queued behind it would never run.
//
// Invariants:
//   1. At most `max_workers` tasks run at once; the rest wait in the queue.
//      Workers start when tasks wait and none is idle, and live until stop.
//   2. `stop` refuses further tasks, destroys the queued ones unrun (a task
//      that must report its end does so from its destructor), and joins the
//      workers. Called on a worker thread (the last owner of the pool's
//      owner let go inside a task), that worker is detached instead; it only
//      touches the pool's shared state, which outlives the pool object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace orvim::edge {

class TaskPool {
 public:
  using Task = std::function<void()>;

  explicit TaskPool(std::size_t max_workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; false, with the task destroyed unrun, after stop.
  bool submit(Task task);
  // See invariant 2. Idempotent.
  void stop();
  // Tasks queued or running.
  std::size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvim::edge
