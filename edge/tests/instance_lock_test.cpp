// The edge's instance guard: which second start is refused and which is not
// (identity, sender queue, shared-instance mode, in-memory database, both
// back ends), what a refusal names, and that dropping the guard frees the
// files. A flock belongs to its open file, so two locks taken in this one
// process stand for two processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "edge/core/instance_lock.hpp"
#include "edge/tests/edge_support.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::edge::testing {
namespace {

namespace pg = persist::store::postgres;
namespace pgt = pg::testing;
using persist::engine::BackendDispatch;
using persist::engine::BackendKind;
using Mode = InstanceLockMode;

std::string read_text(const std::string& path) {
  auto b = read_file(path);
  return b ? std::string(b->begin(), b->end()) : std::string("<unreadable>");
}

TEST(InstanceFileLock, ModesThatMayShareAFileAndWhatARefusalNames) {
  struct Case {
    Mode first, second;
    bool shared_ok;
  };
  const Case cases[] = {
      {Mode::Exclusive, Mode::Exclusive, false},
      {Mode::Exclusive, Mode::Shared, false},
      {Mode::Shared, Mode::Exclusive, false},
      {Mode::Shared, Mode::Shared, true},
  };
  const std::string me = std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first) * 10 + static_cast<int>(c.second));
    TempDir tmp;
    const std::string path = tmp.file("x.lock");
    auto first = InstanceFileLock::acquire(path, c.first, "the thing");
    ASSERT_TRUE(first) << first.error().message;
    {
      auto second = InstanceFileLock::acquire(path, c.second, "the thing");
      ASSERT_EQ(second.has_value(), c.shared_ok);
      if (!second) {
        EXPECT_EQ(second.error().code(), "edge_files_in_use");
        EXPECT_EQ(second.error().holder_pids, std::vector<std::int64_t>{::getpid()});
        EXPECT_EQ(second.error().message,
                  "edge files in use: the thing is held by process " + me + " (this process) (lock file " + path + ")");
      } else {
        EXPECT_EQ(read_text(path), me + "\n" + me + "\n");  // one line per shared holder
      }
    }
    first = unexpected(InstanceLockError{});  // released
    auto again = InstanceFileLock::acquire(path, Mode::Exclusive, "the thing");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(read_text(path), me + "\n");  // an exclusive holder's pid alone
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(InstanceFileLock, RecordedHoldersPreferLiveProcesses) {
  TempDir tmp;
  const std::string path = tmp.file("x.lock");
  const std::int64_t me = ::getpid();
  const std::int64_t gone = 2147483000;  // above any pid_max
  struct Case {
    std::string content;
    std::vector<std::int64_t> named;
  };
  const Case cases[] = {
      {"", {}},
      {std::to_string(gone) + "\n" + std::to_string(me) + "\n" + std::to_string(me) + "\n", {me}},
      // None alive from here (another pid namespace, say): named as recorded.
      {std::to_string(gone) + "\n", {gone}},
      {"not a pid\n", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    EXPECT_EQ(recorded_lock_holders(path), c.named) << c.content;
  }
}

TEST(InstanceFileLock, AnUnusableLockPathIsAnIoFailure) {
  TempDir tmp;
  std::ofstream(tmp.file("plain")) << "x";
  auto lock = InstanceFileLock::acquire(tmp.file("plain") + "/x.lock", Mode::Exclusive, "the thing");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code(), "instance_lock_io");
  EXPECT_NE(lock.error().message.find(tmp.file("plain") + "/x.lock"), std::string::npos);
}

std::shared_ptr<persist::engine::SqliteBackend> sqlite_backend(const std::string& path) {
  auto conn = persist::store::sqlite::Connection::open(path);
  if (!conn) throw std::runtime_error("open " + path);
  return std::make_shared<persist::engine::SqliteBackend>(std::move(*conn), path == ":memory:");
}

EdgeInstanceRequest request(std::string identity, std::string key_id, bool shared, BackendDispatch backend) {
  return {std::move(identity), std::move(key_id), shared, std::move(backend)};
}

// A second guard beside a first one: refused (with which text) or taken.
struct GuardCase {
  const char* name;
  const char* identity;  // of the second; the first runs on "a/t.id" with key "k1"
  const char* key_id;
  bool first_shared, second_shared;
  const char* refusal;  // empty: the second is taken
};
const GuardCase kGuardCases[] = {
    {"the same node twice", "a/t.id", "k1", false, false, "a/t.id (the identity and its .delivered record)"},
    {"the identity under another key", "a/t.id", "k2", false, false, "a/t.id (the identity"},
    {"the same sender's queue", "b/t.id", "k1", false, false, "the outbound queue of k1 in "},
    {"another sender on the database", "b/t.id", "k2", false, false, ""},
    {"one shared instance under one key", "b/t.id", "k1", true, true, ""},
    {"a standalone edge beside a shared instance", "b/t.id", "k1", true, false, "the outbound queue of k1"},
    {"a shared-instance edge beside a standalone one", "b/t.id", "k1", false, true, "the outbound queue of k1"},
    {"even a shared instance has one edge per identity", "a/t.id", "k1", true, true, "a/t.id (the identity"},
};

void check_second_guard(const GuardCase& c, const TempDir& tmp, const BackendDispatch& backend) {
  SCOPED_TRACE(c.name);
  auto first = take_edge_instance_guard(request(tmp.file("a/t.id"), "k1", c.first_shared, backend));
  ASSERT_TRUE(first) << first.error().message;
  auto second = take_edge_instance_guard(request(tmp.file(c.identity), c.key_id, c.second_shared, backend));
  if (*c.refusal == '\0') {
    EXPECT_TRUE(second) << second.error().message;
    return;
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "edge_files_in_use");
  const std::string& m = second.error().message;
  EXPECT_TRUE(m.starts_with("edge files in use: ")) << m;
  EXPECT_NE(m.find(c.refusal), std::string::npos) << m;
  EXPECT_NE(m.find("process " + std::to_string(::getpid())), std::string::npos) << m;
  EXPECT_NE(m.find("; one edge per identity and database: "), std::string::npos) << m;
  // Nothing of the refused start stays held, and the first's going frees all.
  first = unexpected(InstanceLockError{});
  auto third = take_edge_instance_guard(request(tmp.file(c.identity), c.key_id, c.second_shared, backend));
  EXPECT_TRUE(third) << third.error().message;
}

TEST(EdgeInstanceGuard, SecondStartsOnASqliteFile) {
  for (const auto& c : kGuardCases) {
    TempDir tmp;
    const std::string db = tmp.file("node.db");
    check_second_guard(c, tmp, BackendDispatch{BackendKind::Sqlite, sqlite_backend(db), nullptr});
    if (std::string_view(c.refusal).starts_with("the outbound queue")) {
      EXPECT_TRUE(std::filesystem::exists(db + ".edge-" + c.key_id + ".lock")) << c.name;
    }
  }
}

TEST(EdgeInstanceGuard, AnInMemoryDatabaseGuardsTheIdentityAlone) {
  TempDir tmp;
  BackendDispatch mem{BackendKind::Sqlite, sqlite_backend(":memory:"), nullptr};
  auto first = take_edge_instance_guard(request(tmp.file("a/t.id"), "k1", false, mem));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(take_edge_instance_guard(request(tmp.file("b/t.id"), "k1", false, mem)));
  EXPECT_FALSE(take_edge_instance_guard(request(tmp.file("a/t.id"), "k1", false, mem)));
}

TEST(EdgeInstanceGuard, SecondStartsOnAPostgresDatabase) {
  const auto server = pg::testing::server_dsn();
  if (!server) GTEST_SKIP() << pg::testing::kNoServer;
  pg::testing::ScratchDatabase db(*server);
  auto opened = pg::open_postgres_store(db.dsn());
  ASSERT_TRUE(opened) << opened.error().message;
  for (const auto& c : kGuardCases) {
    TempDir tmp;
    check_second_guard(c, tmp, BackendDispatch{BackendKind::Postgres, nullptr, opened->backend});
  }
  // The refusal names the database and the holder's server session.
  TempDir tmp;
  BackendDispatch backend{BackendKind::Postgres, nullptr, opened->backend};
  auto first = take_edge_instance_guard(request(tmp.file("a/t.id"), "k1", false, backend));
  ASSERT_TRUE(first) << first.error().message;
  auto second = take_edge_instance_guard(request(tmp.file("b/t.id"), "k1", false, backend));
  ASSERT_FALSE(second);
  const std::string dbname = db.dsn().substr(db.dsn().rfind('/') + 1);
  EXPECT_NE(second.error().message.find("in Postgres database " + dbname.substr(0, dbname.find('?')) + " is held by process " +
                                        std::to_string(::getpid())),
            std::string::npos)
      << second.error().message;
  EXPECT_NE(second.error().message.find("(Postgres backend "), std::string::npos) << second.error().message;
}

// The server process holding this database's advisory lock, 0 when none does.
std::int64_t advisory_lock_holder(pg::PgConnection& admin, const std::string& database) {
  auto rows = admin.exec(
      "SELECT l.pid::int8 AS pid FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
      "WHERE l.locktype = 'advisory' AND l.granted AND d.datname = $1",
      {pg::PgParam::text(database)});
  if (!rows || rows->rows() != 1) return 0;
  auto pid = rows->row(0).i64("pid");
  return pid ? *pid : 0;
}

bool poll_until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The queue's advisory lock lives as long as its session, and the server may
// end that session under a running edge. However it ends, the edge must go
// on holding its queue: a second edge on it is refused afterwards too.
TEST(EdgeInstanceGuard, TheQueueLockOutlivesTheEndOfItsSession) {
  const auto server = pgt::server_dsn();
  if (!server) GTEST_SKIP() << pgt::kNoServer;
  enum class SessionEnd { IdleTimeout, Terminated };
  for (const SessionEnd end : {SessionEnd::IdleTimeout, SessionEnd::Terminated}) {
    SCOPED_TRACE(static_cast<int>(end));
    pgt::ScratchDatabase db(*server);
    auto admin = db.connect();
    // The server ends idle sessions of this database after a second.
    ASSERT_TRUE(admin.exec_script(fmt::format("ALTER DATABASE {} SET idle_session_timeout = '1s'", db.name())));
    auto opened = pg::open_postgres_store(db.dsn());
    ASSERT_TRUE(opened) << opened.error().message;
    BackendDispatch backend{BackendKind::Postgres, nullptr, opened->backend};
    TempDir tmp;
    auto first = take_edge_instance_guard(request(tmp.file("a/t.id"), "k1", false, backend));
    ASSERT_TRUE(first) << first.error().message;
    const std::int64_t holder = advisory_lock_holder(admin, db.name());
    ASSERT_NE(holder, 0);

    if (end == SessionEnd::Terminated) {
      ASSERT_TRUE(admin.exec_script(fmt::format("SELECT pg_terminate_backend({})", holder)));
      // Taken again, by a new session of this process.
      ASSERT_TRUE(poll_until([&] {
        const auto now = advisory_lock_holder(admin, db.name());
        return now != 0 && now != holder;
      })) << "the queue lock was not taken again after its session was terminated";
    } else {
      // A session opened after the guard's, idle as long: once the server
      // has ended it, the guard's session has been idle past the timeout.
      auto canary = db.connect();
      ASSERT_TRUE(poll_until([&] { return !canary.probe(); })) << "the server never ended an idle session";
      EXPECT_EQ(advisory_lock_holder(admin, db.name()), holder) << "the lock's session timed out";
    }
    auto second = take_edge_instance_guard(request(tmp.file("b/t.id"), "k1", false, backend));
    ASSERT_FALSE(second) << "a second edge took the queue of a running one";
    EXPECT_EQ(second.error().code(), "edge_files_in_use");
  }
}

}  // namespace
}  // namespace orvim::edge::testing
