// The engine runtime: spawning, blocking entry, timers, stop-aware waits,
// channels, the AsyncExecutor record and thread teardown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "persist/engine/runtime.hpp"
#include "persist/engine/runtime_asio.hpp"

namespace orvim::persist::engine {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits until the process has at most `n` threads (teardown may lag a bit
// when a reaper thread does the join).
bool threads_settle_to(std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (thread_count() <= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::shared_ptr<Runtime> make_rt(std::size_t n = 2) {
  auto rt = Runtime::create(n);
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

TEST(EngineRuntime, SpawnRunsOnAWorkerAndHandleReportsCompletion) {
  auto rt = make_rt(3);
  EXPECT_EQ(rt->worker_count(), 3u);
  EXPECT_EQ(rt->scheduler_kind(), SchedulerKind::MultiThread);
  std::atomic<bool> in_context{false};
  std::thread::id ran_on;
  auto h = rt->spawn([&] {
    in_context = Runtime::in_runtime_context();
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(h.wait_for(5s));
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(in_context.load());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(Runtime::in_runtime_context());

  // An exception in a spawned function is contained; the pool keeps working.
  auto bad = rt->spawn([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad.wait_for(5s));
  auto good = rt->spawn([] {});
  EXPECT_TRUE(good.wait_for(5s));
}

asio::awaitable<int> add_after_sleep(int a, int b) {
  co_await sleep_for(20ms);
  co_return a + b;
}

asio::awaitable<int> throws_after_sleep() {
  co_await sleep_for(1ms);
  throw std::runtime_error("inner failure");
}

TEST(EngineRuntime, BlockOnRunsOnCallingThreadReturnsValuesAndRethrows) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(block_on(add_after_sleep(2, 3)), 5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  auto on_caller = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  EXPECT_EQ(block_on(on_caller()), std::this_thread::get_id());

  EXPECT_THROW(block_on(throws_after_sleep()), std::runtime_error);
  EXPECT_FALSE(Runtime::in_runtime_context());
}

TEST(EngineRuntime, BlockOnIsRefusedInsideARuntimeContext) {
  auto rt = make_rt();
  std::atomic<int> outcome{0};
  auto h = rt->spawn([&] {
    try {
      block_on(add_after_sleep(1, 1));
      outcome = 1;
    } catch (const RuntimeMisuse&) {
      outcome = 2;
    }
  });
  ASSERT_TRUE(h.wait_for(5s));
  EXPECT_EQ(outcome.load(), 2);

  // Nested on the same plain thread is refused as well.
  auto nested = []() -> asio::awaitable<int> { co_return block_on(add_after_sleep(1, 1)); };
  EXPECT_THROW(block_on(nested()), RuntimeMisuse);
}

TEST(EngineRuntime, WaitOrFiredWakesAtOnceOnFireAndTimesOutOtherwise) {
  auto rt = make_rt();
  ShutdownSignal sig;
  std::atomic<bool> result{false};
  auto h = spawn_coro(*rt, [](ShutdownSignal& s, std::atomic<bool>& out) -> asio::awaitable<void> {
    const bool fired = co_await wait_or_fired(s, std::chrono::hours(1));
    out = fired;
  }(sig, result));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  sig.fire();
  ASSERT_TRUE(h.wait_for(5s));
  EXPECT_TRUE(result.load());

  ShutdownSignal quiet;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(block_on(wait_or_fired(quiet, 30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Already fired: returns at once even with a long interval.
  EXPECT_TRUE(block_on(wait_or_fired(sig, std::chrono::hours(1))));
}

TEST(EngineRuntime, BoundedChannelKeepsOrderCapacityAndDrainsAfterClose) {
  BoundedChannel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_TRUE(ch.try_send(4));
  ch.close();
  EXPECT_FALSE(ch.try_send(5));
  EXPECT_EQ(block_on(ch.recv()), 2);
  EXPECT_EQ(block_on(ch.recv()), 4);
  EXPECT_EQ(block_on(ch.recv()), std::nullopt);
  EXPECT_EQ(ch.recv_blocking(), std::nullopt);
}

TEST(EngineRuntime, BoundedChannelSendWaitsForRoomAcrossThreads) {
  auto rt = make_rt(2);
  auto ch = std::make_shared<BoundedChannel<int>>(1);
  auto producer = spawn_coro(*rt, [](std::shared_ptr<BoundedChannel<int>> c) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      const bool ok = co_await c->send(i);
      if (!ok) break;
    }
    c->close();
  }(ch));
  std::vector<int> got;
  while (auto v = ch->recv_blocking()) got.push_back(*v);
  ASSERT_TRUE(producer.wait_for(5s));
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);

  // A sender blocked on a full channel is released by close with false.
  auto full = std::make_shared<BoundedChannel<int>>(1);
  ASSERT_TRUE(full->try_send(0));
  std::atomic<int> sent{-1};
  auto blocked = spawn_coro(*rt, [](std::shared_ptr<BoundedChannel<int>> c, std::atomic<int>& out) -> asio::awaitable<void> {
    const bool ok = co_await c->send(1);
    out = ok ? 1 : 0;
  }(full, sent));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(blocked.is_finished());
  full->close();
  ASSERT_TRUE(blocked.wait_for(5s));
  EXPECT_EQ(sent.load(), 0);
}

TEST(EngineRuntime, BroadcastFansOutReportsLagAndEnds) {
  auto bc = std::make_shared<BroadcastChannel<std::string>>(2);
  EXPECT_EQ(bc->send("before anyone listens"), 0u);
  auto a = bc->subscribe();
  auto b = bc->subscribe();
  EXPECT_EQ(bc->receiver_count(), 2u);
  EXPECT_EQ(bc->send("one"), 2u);
  auto ia = block_on(a.recv());
  ASSERT_EQ(ia.status, BroadcastItem<std::string>::Status::Value);
  EXPECT_EQ(*ia.value, "one");
  // a has room for two more, b only for one: b misses "three".
  EXPECT_EQ(bc->send("two"), 2u);
  EXPECT_EQ(bc->send("three"), 1u);
  auto ib = block_on(b.recv());
  EXPECT_EQ(ib.status, BroadcastItem<std::string>::Status::Lagged);
  EXPECT_EQ(ib.missed, 1u);
  EXPECT_EQ(*block_on(b.recv()).value, "one");
  EXPECT_EQ(*block_on(b.recv()).value, "two");
  {
    auto gone = bc->subscribe();
    EXPECT_EQ(bc->receiver_count(), 3u);
  }
  EXPECT_EQ(bc->receiver_count(), 2u);
  bc->close();
  EXPECT_EQ(*block_on(a.recv()).value, "two");
  EXPECT_EQ(*block_on(a.recv()).value, "three");
  EXPECT_EQ(block_on(a.recv()).status, BroadcastItem<std::string>::Status::Closed);
  EXPECT_EQ(block_on(bc->subscribe().recv()).status, BroadcastItem<std::string>::Status::Closed);
}

TEST(EngineRuntime, AsyncExecutorRecordSpawnsBothTaskFormsAndDropReleases) {
  auto rt = make_rt();
  std::weak_ptr<Runtime> weak = rt;
  AsyncExecutor ex = make_async_executor(rt);
  ASSERT_NE(ex.vtable, nullptr);
  EXPECT_EQ(ex.vtable->abi_version, 1u);

  std::atomic<int> ran{0};
  ex.vtable->spawn(ex.data, make_function_task([&] { ran += 1; }));
  ex.vtable->spawn(ex.data, make_executor_task([](std::atomic<int>& r) -> asio::awaitable<void> {
                     co_await sleep_for(1ms);
                     r += 10;
                   }(ran)));
  for (int i = 0; i < 1000 && ran.load() != 11; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 11);

  rt.reset();
  EXPECT_FALSE(weak.expired());  // the record still holds a reference
  ex.vtable->drop(ex.data);
  EXPECT_TRUE(weak.expired());
}

TEST(EngineRuntime, WorkSpawnedAfterShutdownIsDroppedAtOnce) {
  // A waiter holding the other end of what a task owns learns at once that
  // the task will never run, in both spawn paths.
  auto rt = make_rt();
  AsyncExecutor ex = make_async_executor(rt);
  rt->shutdown();
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> ran{false};
  auto h = rt->spawn([&ran, owned] { ran = true; });
  owned.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(h.is_finished());

  auto owned2 = std::make_shared<int>(2);
  std::weak_ptr<int> watch2 = owned2;
  ex.vtable->spawn(ex.data, make_function_task([&ran, owned2] { ran = true; }));
  owned2.reset();
  EXPECT_TRUE(watch2.expired());
  EXPECT_FALSE(ran.load());
  ex.vtable->drop(ex.data);
}

TEST(EngineRuntime, DroppingTheRuntimeJoinsEveryWorker) {
  const std::size_t before = thread_count();
  {
    auto rt = make_rt(4);
    EXPECT_GE(thread_count(), before + 4);
    // Pending timers do not keep the pool alive past the last reference.
    spawn_coro(*rt, sleep_for(std::chrono::hours(1)));
  }
  EXPECT_TRUE(threads_settle_to(before));

  // Last reference released inside one of its own tasks: no self-join.
  std::atomic<bool> done{false};
  {
    auto rt = make_rt(2);
    auto holder = std::make_shared<std::shared_ptr<Runtime>>(rt);
    rt->spawn([holder, &done] {
      std::this_thread::sleep_for(20ms);
      holder->reset();
      done = true;
    });
  }
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(threads_settle_to(before));
}

// A child forked while the workers run (a timer loop on one of them, the way
// the engine's sweeper waits) has none of those threads: shutting its copy
// down and dropping the last reference must neither join nor crash. The
// parent's runtime keeps running.
TEST(EngineRuntime, AForkedChildDropsItsCopyWithoutTouchingTheParentsWorkers) {
  auto rt = make_rt(2);
  auto stop = std::make_shared<ShutdownSignal>();
  spawn_coro(*rt, [](std::shared_ptr<ShutdownSignal> s) -> asio::awaitable<void> {
    for (;;) {
      const bool fired = co_await wait_or_fired(*s, 5ms);
      if (fired) break;
    }
  }(stop));
  std::this_thread::sleep_for(20ms);
  for (const bool shut_first : {false, true}) {
    auto copy = rt;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (shut_first) copy->shutdown();
      const bool marked = !shut_first || copy->is_shut_down();
      rt.reset();
      copy.reset();
      ::_exit(marked ? 0 : 3);
    }
    // A child stuck joining threads it does not have is stopped and fails.
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 1000 && (got = ::waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (got == 0) {
      ::kill(child, SIGKILL);
      got = ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(got, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "shutdown first: " << shut_first << ", status "
                                                               << status;
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(rt->spawn([ran] { *ran = true; }).wait_for(2s));
  EXPECT_TRUE(ran->load());
  stop->fire();
}

}  // namespace
}  // namespace orvim::persist::engine
