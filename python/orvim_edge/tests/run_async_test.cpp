// The run-async bridge against a real engine runtime: results and error
// values come back unchanged, stalls are logged once per threshold, and a
// task that ends without a result (a fault inside it) faults the waiting
// thread with the text of its wait mode.
#include "python/orvim_edge/run_async.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace orvim::py::edge_mod {
namespace {

using namespace std::chrono_literals;
using persist::engine::AsyncExecutor;
using persist::engine::Runtime;

struct Bridge : ::testing::Test {
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.has_value());
    runtime = *rt;
    executor = persist::engine::make_async_executor(runtime);
  }
  void TearDown() override {
    executor.vtable->drop(executor.data);
    ::unsetenv(std::string(kStallEnv).c_str());
    log::clear_sink();
  }
  std::shared_ptr<Runtime> runtime;
  AsyncExecutor executor{};
};

struct Stalls {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // elapsed, threshold
  void install() {
    log::set_sink(
        [this](const log::Event& e) {
          // A host filters the binding layer's events by its one target.
          if (e.target != "orvim_edge::python" || e.level != log::Level::Warn || e.message != kStallMessage) return;
          std::uint64_t elapsed = 0, threshold = 0;
          for (const auto& f : e.fields) {
            if (f.name == "elapsed_ms") elapsed = std::stoull(f.value);
            if (f.name == "threshold_ms") threshold = std::stoull(f.value);
          }
          std::lock_guard l(mu);
          seen.emplace_back(elapsed, threshold);
        },
        log::Level::Warn);
  }
};

TEST(RunAsyncThreshold, ParsesOnlyPlainUnsignedDecimals) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> cases = {
      {std::nullopt, 5000},
      {"250", 250},
      {"+250", 250},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {" 250", 5000},
      {"250 ", 5000},
      {"250ms", 5000},
      {"-1", 5000},
      {"", 5000},
      {"+", 5000},
      {"-", 5000},
      {"1e3", 5000},
      {"++5", 5000},
      {"18446744073709551616", 5000},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_stall_threshold(text), want) << (text ? *text : "(unset)");
  }
}

TEST_F(Bridge, DeliversValuesAndErrorsUnchangedFromAWorker) {
  const auto caller = std::this_thread::get_id();
  auto v = run_async<std::pair<int, bool>>(executor, [caller] {
    return std::make_pair(42, std::this_thread::get_id() != caller && Runtime::in_runtime_context());
  });
  EXPECT_EQ(v, std::make_pair(42, true));
  auto err = run_async<Result<int, std::string>>(executor, [] { return Result<int, std::string>(unexpected("boom")); });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "boom");
}

TEST_F(Bridge, LogsOneStallPerThresholdAndNoneForFastOperations) {
  Stalls stalls;
  stalls.install();
  ::setenv(std::string(kStallEnv).c_str(), "100", 1);
  EXPECT_EQ(run_async<int>(executor, [] { return 1; }), 1);
  EXPECT_TRUE(stalls.seen.empty());
  EXPECT_EQ(run_async<int>(executor, [] {
              std::this_thread::sleep_for(250ms);
              return 2;
            }),
            2);
  std::lock_guard l(stalls.mu);
  ASSERT_EQ(stalls.seen.size(), 2u);
  EXPECT_EQ(stalls.seen[0].second, 100u);
  EXPECT_GE(stalls.seen[0].first, 100u);
  EXPECT_LT(stalls.seen[0].first, 200u);
  EXPECT_GE(stalls.seen[1].first, 200u);
}

TEST_F(Bridge, ZeroThresholdNeverWarns) {
  Stalls stalls;
  stalls.install();
  ::setenv(std::string(kStallEnv).c_str(), "0", 1);
  EXPECT_EQ(run_async<int>(executor, [] {
              std::this_thread::sleep_for(80ms);
              return 3;
            }),
            3);
  EXPECT_TRUE(stalls.seen.empty());
}

// A threshold past what the monotonic clock can add to now (up to the
// largest value the variable takes) is a wait whose first warning never
// comes, not one that warns at once and again on every turn.
TEST_F(Bridge, AThresholdPastTheClocksEndNeverWarns) {
  for (const char* env : {"18446744073709551615", "9223372036854775", "9223372036854"}) {
    Stalls stalls;
    stalls.install();
    ::setenv(std::string(kStallEnv).c_str(), env, 1);
    EXPECT_EQ(run_async<int>(executor, [] {
                std::this_thread::sleep_for(80ms);
                return 5;
              }),
              5);
    log::clear_sink();
    std::lock_guard l(stalls.mu);
    EXPECT_TRUE(stalls.seen.empty()) << env << ": " << stalls.seen.size() << " warnings";
  }
}

TEST_F(Bridge, AFaultInsideTheOperationFaultsTheWaiterInEachMode) {
  for (const auto& [env, text] : {std::pair{"0", kBlockingDisconnect}, std::pair{"50", kTimedDisconnect}}) {
    ::setenv(std::string(kStallEnv).c_str(), env, 1);
    try {
      run_async<int>(executor, []() -> int { throw std::runtime_error("inside"); });
      ADD_FAILURE() << "no fault";
    } catch (const RunAsyncFault& f) {
      EXPECT_EQ(std::string_view(f.what()), text);
    }
  }
  // The runtime is still usable afterwards.
  EXPECT_EQ(run_async<int>(executor, [] { return 4; }), 4);
}

}  // namespace
}  // namespace orvim::py::edge_mod
