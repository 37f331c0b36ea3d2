#include "base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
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

// A span tells its opening and closing, and the events inside name it (the
// innermost one, its parent leading out); a span below the sink's level
// records nothing and builds no fields, and the events inside it name the
// enclosing recorded span.
TEST_F(LogTest, SpansFrameTheEventsInsideThem) {
  struct Seen {
    SpanMark mark;
    std::string message;
    std::vector<std::string> spans;  // innermost first
    std::size_t fields;
  };
  std::vector<Seen> seen;
  set_sink(
      [&](const Event& e) {
        Seen s{e.mark, std::string(e.message), {}, e.fields.size()};
        for (const SpanInfo* sp = e.span; sp != nullptr; sp = sp->parent) s.spans.emplace_back(sp->name);
        seen.push_back(std::move(s));
      },
      Level::Info);
  int built = 0;
  {
    const Span outer(Level::Info, "orvim_test", "outer", [&] {
      ++built;
      return std::vector<Field>{field("peer", "p"), field("kind", "k")};
    });
    EXPECT_TRUE(outer.recorded());
    emit(Level::Info, "orvim_test", "in outer");
    {
      const Span quiet(Level::Debug, "orvim_test", "quiet", [&] {
        ++built;
        return std::vector<Field>{};
      });
      EXPECT_FALSE(quiet.recorded());
      const Span inner(Level::Info, "orvim_test", "inner", [] { return std::vector<Field>{field("bytes", 3)}; });
      emit(Level::Warn, "orvim_test", "in inner");
    }
    emit(Level::Info, "orvim_test", "back in outer");
  }
  emit(Level::Info, "orvim_test", "outside");
  EXPECT_EQ(built, 1);
  using V = std::vector<std::string>;
  const std::vector<std::tuple<SpanMark, std::string, V, std::size_t>> want = {
      {SpanMark::Enter, "outer", V{"outer"}, 2},
      {SpanMark::None, "in outer", V{"outer"}, 0},
      {SpanMark::Enter, "inner", V{"inner", "outer"}, 1},
      {SpanMark::None, "in inner", V{"inner", "outer"}, 0},
      {SpanMark::Exit, "inner", V{"inner", "outer"}, 1},
      {SpanMark::None, "back in outer", V{"outer"}, 0},
      {SpanMark::Exit, "outer", V{"outer"}, 2},
      {SpanMark::None, "outside", V{}, 0},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].mark, std::get<0>(want[i])) << i;
    EXPECT_EQ(seen[i].message, std::get<1>(want[i])) << i;
    EXPECT_EQ(seen[i].spans, std::get<2>(want[i])) << i;
    EXPECT_EQ(seen[i].fields, std::get<3>(want[i])) << i;
  }
  // Without a sink a span costs nothing and later events stand alone.
  clear_sink();
  const Span unwatched(Level::Error, "orvim_test", "unwatched", [&] {
    ++built;
    return std::vector<Field>{};
  });
  EXPECT_EQ(built, 1);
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
