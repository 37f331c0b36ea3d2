// The store's database files are private to their owner: a new database and
// the -wal and -shm files SQLite makes beside it are created 0600, and an
// existing database open to other users is reported once and left as it is.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::store::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteFileModes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvim-sqlite-modes-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    log::clear_sink();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  static unsigned mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Collects the warnings logged while it lives.
  struct Warnings {
    Warnings() {
      log::set_sink(
          [this](const log::Event& e) {
            std::lock_guard lock(mu);
            std::string path;
            std::string mode;
            for (const auto& f : e.fields) {
              if (f.name == "path") path = f.value;
              if (f.name == "mode") mode = f.value;
            }
            events.push_back({std::string(e.message), path, mode});
          },
          log::Level::Warn);
    }
    ~Warnings() { log::clear_sink(); }
    struct Seen {
      std::string message, path, mode;
    };
    std::mutex mu;
    std::vector<Seen> events;
  };

  static inline int counter_ = 0;
  fs::path dir_;
};

TEST_F(SqliteFileModes, NewDatabaseWalAndShmAreOwnerOnlyWhateverTheUmask) {
  const std::string db = file("store.db");
  // The most permissive umask: anything wider than 0600 would show.
  const mode_t old_umask = ::umask(0);
  auto opened = open_sqlite_store(db, false);
  ::umask(old_umask);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Connection& conn = opened->connection;
  ASSERT_TRUE(conn.execute("INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, "
                           "emitted_at) VALUES (?1, 'k', 't', NULL, '{}', '2026-03-01T12:00:00+00:00')",
                           "ev-1")
                  .has_value());
  // The write went to the log, so both companions exist while the
  // connection is open.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(db + suffix), 0600u);
  }
}

TEST_F(SqliteFileModes, UriNamedFileIsOwnerOnlyToo) {
  const std::string db = file("uri.db");
  const mode_t old_umask = ::umask(0);
  auto conn = Connection::open("file:" + db + "?cache=private");
  ::umask(old_umask);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->apply_pragmas().has_value());
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);").has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(db + suffix), 0600u);
  }
}

TEST_F(SqliteFileModes, ExistingDatabaseOpenToOthersIsReportedOnceAndKeepsItsMode) {
  const std::string shared = file("shared.db");
  const std::string own = file("own.db");
  { ASSERT_TRUE(open_sqlite_store(shared, false).has_value()); }
  { ASSERT_TRUE(open_sqlite_store(own, false).has_value()); }
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);

  Warnings warnings;
  for (int round = 0; round < 3; ++round) {
    auto a = open_sqlite_store(shared, false);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    auto b = open_sqlite_store(own, false);
    ASSERT_TRUE(b.has_value()) << b.error().message;
  }
  std::lock_guard lock(warnings.mu);
  ASSERT_EQ(warnings.events.size(), 1u);
  EXPECT_EQ(warnings.events[0].message,
            "orvim-persist: database file is accessible to other users; restrict it to its owner (chmod 600)");
  EXPECT_EQ(warnings.events[0].path, fs::canonical(shared).string());
  EXPECT_EQ(warnings.events[0].mode, "0644");
  // Reported, not changed: the owner may have widened it on purpose.
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_EQ(mode_of(own), 0600u);
}

TEST_F(SqliteFileModes, AnExistingFileIsNotReplacedOrTruncated) {
  // A text that is not a database: the open must fail on it rather than
  // replace it with a fresh private file.
  const std::string junk = file("junk.db");
  const std::string text = "this is not a database, but it is somebody's file\n";
  { std::ofstream(junk) << text; }
  ::chmod(junk.c_str(), 0640);
  auto opened = open_sqlite_store(junk, false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(fs::file_size(junk), text.size());
  EXPECT_EQ(mode_of(junk), 0640u);
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
