#include "base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvim::log {
namespace {

struct Captured {
  Level level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_sink(); }
  void capture(Level max = Level::Trace) {
    set_sink(
        [this](const Event& e) {
          std::lock_guard lock(mu_);
          Captured c{e.level, std::string(e.target), std::string(e.message), {}};
          for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value);
          events_.push_back(std::move(c));
        },
        max);
  }
  std::mutex mu_;
  std::vector<Captured> events_;
};

TEST_F(LogTest, NoSinkEvaluatesNothing) {
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("v");
  };
  EXPECT_FALSE(enabled(Level::Error));
  ORVIM_LOG(Error, "orvim_test", "dropped", field("k", costly()));
  EXPECT_EQ(evaluated, 0);
  capture(Level::Info);
  ORVIM_LOG(Debug, "orvim_test", "below the level", field("k", costly()));
  EXPECT_EQ(evaluated, 0);
  ORVIM_LOG(Info, "orvim_test", "kept", field("k", costly()));
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LogTest, EventCarriesLevelTargetMessageAndFields) {
  capture();
  ORVIM_LOG(Warn, "orvim_persist::store::sqlite", "slow query", field("ms", 1500), field("table", "blobs"),
            field("ok", false), field("ratio", 0.5));
  ASSERT_EQ(events_.size(), 1u);
  const auto& e = events_[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "orvim_persist::store::sqlite");
  EXPECT_EQ(e.message, "slow query");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ms", "1500"}, {"table", "blobs"}, {"ok", "false"}, {"ratio", "0.5"}};
  EXPECT_EQ(e.fields, want);
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  clear_sink();
  ORVIM_LOG(Error, "t", "after clear");
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(LogTest, SinkSwapWhileEmittingFromManyThreads) {
  std::atomic<int> a{0}, b{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) ORVIM_LOG(Info, "orvim_test", "tick", field("n", 1));
    });
  }
  for (int i = 0; i < 200; ++i) {
    set_sink([&](const Event&) { a.fetch_add(1); });
    set_sink([&](const Event&) { b.fetch_add(1); });
    if (i % 10 == 0) clear_sink();
  }
  stop = true;
  for (auto& t : threads) t.join();
  SUCCEED() << a.load() << " " << b.load();  // the point is no crash or race (TSan/ASan in CI)
}

TEST(RedactDsn, HidesPasswordsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://alice:s3cret@db.example:5432/orvim", "postgres://alice:***@db.example:5432/orvim"},
      {"postgresql://alice:p%40ss@host/db?sslmode=require", "postgresql://alice:***@host/db?sslmode=require"},
      {"postgres://alice@host/db", "postgres://alice@host/db"},
      {"postgres://host/db?user=a&password=xyz&sslmode=disable", "postgres://host/db?user=a&password=***&sslmode=disable"},
      {"host=h password=secret dbname=d", "host=h password=*** dbname=d"},
      {"host=h password = 'a b\\' c' dbname=d", "host=h password = *** dbname=d"},
      {"host=h dbname=d", "host=h dbname=d"},
      {"/var/lib/orvim/store.sqlite", "/var/lib/orvim/store.sqlite"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_dsn(in), want) << in;
}

}  // namespace
}  // namespace orvim::log
