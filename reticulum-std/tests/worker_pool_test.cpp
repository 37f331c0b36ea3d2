// The worker pool behind the protocol core's side-by-side jobs: every job
// runs exactly once however many callers share the pool, a job waiting for
// an earlier one's progress never deadlocks it (with no workers, or fewer
// than the jobs), nested batches finish, posted jobs run, and the default
// size follows the cores the thread may use.
#include "reticulum-std/driver/worker_pool.hpp"

#include <gtest/gtest.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvim::reticulum::std_ {
namespace {

TEST(WorkerPool, EveryJobRunsOnceUnderConcurrentCallers) {
  WorkerPool pool(3);
  constexpr int kCallers = 4, kBatches = 300, kJobs = 7;
  std::vector<std::atomic<int>> runs(kCallers * kJobs);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::function<void()>> jobs;
        std::vector<int> once(kJobs, 0);
        for (int j = 0; j < kJobs; ++j)
          jobs.emplace_back([&, j] {
            ++once[static_cast<std::size_t>(j)];
            runs[static_cast<std::size_t>(c * kJobs + j)].fetch_add(1);
          });
        pool.run_all(jobs);
        // run_all returned: every job of the batch has finished, once.
        for (int j = 0; j < kJobs; ++j) ASSERT_EQ(once[static_cast<std::size_t>(j)], 1);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (auto& r : runs) EXPECT_EQ(r.load(), kBatches);
}

// Each job waits for the one before it to publish, like the tag following
// the cipher: whatever the number of workers, the batch completes.
TEST(WorkerPool, JobsFollowingEarlierOnesNeverDeadlock) {
  for (std::size_t workers : {0u, 1u, 3u}) {
    WorkerPool pool(workers);
    for (int round = 0; round < 50; ++round) {
      constexpr std::size_t kJobs = 6;
      std::vector<std::atomic<std::size_t>> progress(kJobs);
      std::vector<std::size_t> order;
      std::mutex mu;
      std::vector<std::function<void()>> jobs;
      for (std::size_t j = 0; j < kJobs; ++j)
        jobs.emplace_back([&, j] {
          if (j > 0) wait_past(progress[j - 1], 0);
          {
            std::lock_guard l(mu);
            order.push_back(j);
          }
          publish(progress[j], 1);
        });
      pool.run_all(jobs);
      ASSERT_EQ(order.size(), kJobs) << workers;
      for (std::size_t j = 0; j < kJobs; ++j) EXPECT_EQ(order[j], j) << workers;
    }
  }
}

TEST(WorkerPool, NestedBatchesAndPostedJobsRun) {
  WorkerPool pool(2);
  std::atomic<int> inner{0};
  std::vector<std::function<void()>> outer;
  for (int i = 0; i < 4; ++i)
    outer.emplace_back([&] {
      std::vector<std::function<void()>> jobs(3, [&] { inner.fetch_add(1); });
      pool.run_all(jobs);
    });
  pool.run_all(outer);
  EXPECT_EQ(inner.load(), 12);

  std::atomic<int> posted{0};
  for (int i = 0; i < 100; ++i) pool.post([&] { posted.fetch_add(1); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (posted.load() < 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(posted.load(), 100);

  // Without workers a posted job runs on the caller before post returns.
  WorkerPool none(0);
  bool ran = false;
  none.post([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The worker count follows the thread's affinity mask, not the machine's
// core count: pinned to one core, a node hands nothing to workers.
TEST(WorkerPool, DefaultSizeFollowsTheAffinityMask) {
#if !defined(__linux__)
  GTEST_SKIP() << "affinity masks are read on Linux only";
#else
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &own)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  // (cores allowed, workers expected)
  std::vector<std::pair<std::size_t, std::size_t>> cases{{1, 0}};
  if (cpus.size() >= 2) cases.emplace_back(2, 3);
  for (const auto& [allowed, workers] : cases) {
    // A thread of its own, so the test's own mask stays as it was.
    std::size_t seen_cores = 0, seen_workers = 99;
    std::thread t([&, allowed = allowed] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
      seen_cores = WorkerPool::usable_cores();
      seen_workers = WorkerPool::default_threads();
    });
    t.join();
    EXPECT_EQ(seen_cores, allowed);
    EXPECT_EQ(seen_workers, workers) << allowed << " cores";
  }
#endif
}

}  // namespace
}  // namespace orvim::reticulum::std_
