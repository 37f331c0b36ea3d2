// The background WAL checkpointer: the log of a busy file database stays
// short while every commit stays readable, the last pass leaves nothing
// uncopied, refusals change nothing, and a forked child never waits for the
// parent's thread.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "persist/store/sqlite/checkpointer.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/tests/queue_support.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using queue::testing::TempDir;

std::int64_t file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// How many times the log of `path` has started over: the checkpoint
// sequence number of the WAL header, a big-endian word at offset 12, which
// SQLite bumps on every restart. 0 before the log has a header.
std::uint32_t log_restarts(const std::string& path) {
  std::ifstream in(path + "-wal", std::ios::binary);
  std::array<unsigned char, 16> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
  return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) | (std::uint32_t{header[14]} << 8) |
         std::uint32_t{header[15]};
}

std::int64_t count_rows(Connection& c) {
  auto st = c.prepare("SELECT COUNT(*) FROM rows");
  EXPECT_TRUE(st.has_value() && st->step().value_or(false));
  return st->column_int64(0);
}

// A migrated store on `path` with a table of 4 KiB rows: each commit of one
// row adds two or three pages to the log.
std::shared_ptr<GuardedConnection> open_store(const std::string& path) {
  auto opened = open_sqlite_store(path, false);
  EXPECT_TRUE(opened.has_value());
  auto g = std::make_shared<GuardedConnection>(std::move(opened->connection));
  EXPECT_TRUE(g->lock()->execute_batch("CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB NOT NULL)").has_value());
  return g;
}

// `open_store` with a checkpointer started on the given page bounds.
std::shared_ptr<GuardedConnection> open_checkpointed(const std::string& path, int wake, int restart, int fallback) {
  auto g = open_store(path);
  WalCheckpointOptions o;
  o.wake_pages = wake;
  o.restart_pages = restart;
  o.writer_fallback_pages = fallback;
  EXPECT_TRUE(g->start_wal_checkpointer(o).has_value());
  EXPECT_NE(g->wal_checkpointer(), nullptr);
  return g;
}

bool insert_rows(GuardedConnection& g, int from, int count) {
  const Bytes body(4096, 0x5a);
  for (int i = from; i < from + count; ++i) {
    if (!g.lock()->execute("INSERT INTO rows (id, body) VALUES (?1, ?2)", std::int64_t{i}, body)) return false;
  }
  return true;
}

TEST(SqliteCheckpointer, KeepsTheLogShortAndLosesNoCommit) {
  TempDir dir;
  const std::string path = dir.file("busy.db");
  auto g = open_checkpointed(path, 32, 256, 512);
  ASSERT_NE(g->wal_checkpointer(), nullptr);

  // 3000 commits of ~3 pages, in runs of 100 with the lock taken for each:
  // without checkpoints the log would pass 9000 pages (36 MiB).
  const std::uint32_t restarts_before = log_restarts(path);
  std::int64_t largest_wal = 0;
  const auto background_passes = [&] {
    const auto c = g->wal_checkpointer()->counts();
    return c.passive + c.restart;
  };
  for (int round = 0; round < 30; ++round) {
    const auto passes_before = background_passes();
    ASSERT_TRUE(insert_rows(*g, round * 100, 100));
    largest_wal = std::max(largest_wal, file_size(path + "-wal"));
    // The writer pauses until the thread woken by the round has made a pass
    // (a loaded machine may not run it for a while): the next round's
    // first commit then finds every frame copied and starts the log over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (background_passes() == passes_before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto counts = g->wal_checkpointer()->counts();
  EXPECT_GT(counts.passive, 0u);
  // The log keeps starting over: on average it stays under four times the
  // writer's bound (about 20 restarts on an idle machine). Its largest size
  // is no measure: a background pass holds the checkpoint lock while it
  // copies and syncs, the writer's own pass is refused meanwhile, and on a
  // loaded machine a pass slowed to tens of milliseconds lets a writer
  // appending at memory speed grow the log by thousands of pages.
  EXPECT_GE(log_restarts(path) - restarts_before, 9000u / (4 * 512))
      << "largest log " << largest_wal << " bytes, passes " << counts.passive << " passive, " << counts.restart
      << " restart, " << counts.writer << " on the writer";

  // A reader on a connection of its own sees every commit.
  {
    auto other = Connection::open(path);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(count_rows(*other), 3000);
  }
  // Stopping runs a last pass after the last commit: nothing is left to copy.
  ASSERT_TRUE(insert_rows(*g, 3000, 10));
  g->wal_checkpointer()->stop();
  auto locked = g->lock();
  auto st = locked->prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(st.has_value() && st->step().value_or(false));
  EXPECT_EQ(st->column_int64(0), 0);                    // not busy
  EXPECT_EQ(st->column_int64(1), st->column_int64(2));  // every frame copied
  EXPECT_EQ(count_rows(*locked), 3010);
}

TEST(SqliteCheckpointer, AReaderHoldingAnOldSnapshotDoesNotStallTheWriter) {
  TempDir dir;
  const std::string path = dir.file("reader.db");
  auto g = open_store(path);
  ASSERT_TRUE(insert_rows(*g, 0, 10));
  // Another connection keeps a read transaction open on the first rows: no
  // checkpoint can copy past its snapshot, so the log only grows and every
  // wake-up finds it past the RESTART bound. The checkpointer starts only
  // once the snapshot is held: started before, a late thread on a busy
  // machine may restart the log legitimately while no reader holds it yet.
  auto reader = Connection::open(path);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->execute_batch("BEGIN").has_value());
  EXPECT_EQ(count_rows(*reader), 10);
  WalCheckpointOptions o;
  o.wake_pages = 16;
  o.restart_pages = 64;
  o.writer_fallback_pages = 1 << 20;
  ASSERT_TRUE(g->start_wal_checkpointer(o).has_value());
  ASSERT_NE(g->wal_checkpointer(), nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(insert_rows(*g, 10 + round * 20, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // Each wake-up finds the log past the bound; one RESTART may hold the
  // writer for its short wait, repeated ones may not.
  EXPECT_EQ(g->wal_checkpointer()->counts().restart, 0u);
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_EQ(count_rows(*reader), 10);
  ASSERT_TRUE(reader->execute_batch("COMMIT").has_value());
  EXPECT_EQ(count_rows(*reader), 410);
}

TEST(SqliteCheckpointer, RefusalsLeaveTheConnectionAsItWas) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    const char* journal;  // null: as the store opens it (WAL)
    WalCheckpointOptions options;
    const char* message;
  };
  WalCheckpointOptions bad_bounds;
  bad_bounds.restart_pages = bad_bounds.wake_pages - 1;
  const Case cases[] = {
      {"in memory", ":memory:", nullptr, {}, "not a file database"},
      {"rollback journal", dir.file("delete.db"), "PRAGMA journal_mode = DELETE", {}, "journal mode is not wal"},
      {"bounds out of order", dir.file("bounds.db"), nullptr, bad_bounds, "bad checkpoint bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_sqlite_store(c.path, c.path == ":memory:");
    ASSERT_TRUE(opened.has_value());
    GuardedConnection g(std::move(opened->connection));
    if (c.journal != nullptr) {
      ASSERT_TRUE(g.lock()->execute_batch(c.journal).has_value());
    }
    auto started = g.start_wal_checkpointer(c.options);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(g.wal_checkpointer(), nullptr);
    // The writer still commits and SQLite's own checkpoint stays in charge.
    auto l = g.lock();
    EXPECT_TRUE(l->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1)").has_value());
  }
  // A second start keeps the first checkpointer.
  auto g = open_store(dir.file("twice.db"));
  ASSERT_TRUE(g->start_wal_checkpointer().has_value());
  const WalCheckpointer* first = g->wal_checkpointer();
  auto again = g->start_wal_checkpointer();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "checkpointer already running");
  EXPECT_EQ(g->wal_checkpointer(), first);
}

TEST(SqliteCheckpointer, AForkedChildReleasesTheStoreWithoutWaitingForTheThread) {
  TempDir dir;
  auto g = open_store(dir.file("fork.db"));
  ASSERT_TRUE(g->start_wal_checkpointer().has_value());
  ASSERT_TRUE(insert_rows(*g, 0, 10));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g.reset();  // would join a thread that does not exist in this process
    ::_exit(0);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung releasing the store";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's checkpointer still works.
  ASSERT_TRUE(insert_rows(*g, 10, 10));
  EXPECT_EQ(count_rows(*g->lock()), 20);
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
