// The SQLite connection wrapper: opening, pragmas, parameters, the statement
// cache, transactions, the guarded connection, error texts and time text.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/library.hpp"
#include "persist/store/sqlite/single_row.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Gives one test a directory of its own and deletes the whole tree on destruction. Declare it
// before any connection to a file inside it: locals are destroyed in reverse order, so the
// connections close first and no database file is still open when the tree goes.
class TempDir {
 public:
  TempDir() {
    // The process id separates test processes that run at the same time, the counter separates
    // directories within one process. In process 812 the first two end in "-812-0" and "-812-1".
    path_ = fs::temp_directory_path() /
            ("orvim-sqlite-conn-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code to fill, remove_all reports a file system failure there and does not
    // throw from the destructor. The code is ignored, so a failed removal leaves the directory
    // behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  // A plain int with no lock, so directories must be created from one thread at a time.
  static inline int counter_ = 0;
  fs::path path_;
};

Connection open_memory() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

// Runs a query that must yield a row and returns its first column as text. Numbers come back in
// SQLite's text form, which is why callers compare counts with strings such as "1".
std::string query_text(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  // SQLite's column text lives only as long as the statement stays on this row, and the statement
  // ends with this function, so the text is copied out.
  return std::string(stmt->column_text(0));
}

TEST(SqliteConnection, FileDatabaseGetsThePragmas) {
  TempDir dir;
  auto conn = Connection::open(dir.file("store.db"));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->apply_pragmas().has_value());
  EXPECT_EQ(query_text(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(*conn, "PRAGMA synchronous"), "1");  // NORMAL
  // In milliseconds: a statement waits up to 30 seconds for another connection's lock before it
  // fails as busy.
  EXPECT_EQ(query_text(*conn, "PRAGMA busy_timeout"), "30000");
  EXPECT_TRUE(fs::exists(dir.file("store.db")));
}

// The mark a reader compares to learn, without a read transaction, that
// nothing was committed: it must move with every commit of any connection,
// another process's included, and stay put otherwise.
TEST(SqliteConnection, WalCommitMarkMovesWithEveryCommitAndOnlyThen) {
  TempDir dir;
  const std::string file = dir.file("marks.db");
  // Every wrapper connection here goes through apply_pragmas, which puts the file in WAL mode; the
  // mark is about commits to that log.
  auto open_wal = [&] {
    auto conn = Connection::open(file);
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->apply_pragmas().has_value());
    return std::move(*conn);
  };
  Connection mine = open_wal();
  ASSERT_TRUE(mine.execute_batch("CREATE TABLE t(x)").has_value());
  Connection other = open_wal();
  const auto m0 = mine.wal_commit_mark();
  ASSERT_TRUE(m0.has_value());
  // Asking for the mark is not itself a change: two calls in a row give the same value.
  EXPECT_EQ(mine.wal_commit_mark(), m0);
  EXPECT_EQ(other.wal_commit_mark(), m0);  // one index for every connection

  ASSERT_TRUE(other.execute_batch("INSERT INTO t VALUES (1)").has_value());
  // This connection has run no statement since the other one committed, yet it gets the new mark.
  // The value must therefore come from the shared state at each call, not from what this
  // connection last read.
  const auto m1 = mine.wal_commit_mark();
  ASSERT_TRUE(m1.has_value());
  EXPECT_NE(m1, m0);

  // Rolled back or only read: nothing committed, the mark stays.
  ASSERT_TRUE(other.execute_batch("BEGIN; INSERT INTO t VALUES (2); ROLLBACK;").has_value());
  // The count of 1 proves the insert of 2 was really undone, and the SELECT doubles as the read
  // that must leave the mark alone.
  EXPECT_EQ(query_text(other, "SELECT count(*) FROM t"), "1");
  EXPECT_EQ(mine.wal_commit_mark(), m1);

  // A connection's own commits count as well, so the mark does not tell a caller who committed.
  ASSERT_TRUE(mine.execute_batch("INSERT INTO t VALUES (3)").has_value());
  const auto m2 = mine.wal_commit_mark();
  EXPECT_NE(m2, m1);

  // Another process: a child opens the file afresh, commits and leaves.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses a raw handle of its own, because SQLite connections must not be carried across
  // a fork. It leaves through _exit, which runs no destructors: the inherited connections and the
  // TempDir stay the parent's to close and delete.
  if (child == 0) {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, "INSERT INTO t VALUES (4)", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting makes the order certain: the child has committed and closed before the parent counts.
  // Exit status 0 means both its open and its insert succeeded.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Rows 1, 3 and 4; the row 2 was rolled back.
  EXPECT_EQ(query_text(mine, "SELECT count(*) FROM t"), "3");
  const auto m3 = mine.wal_commit_mark();
  ASSERT_TRUE(m3.has_value());
  EXPECT_NE(m3, m2);
}

TEST(SqliteConnection, UriAndMemoryNamesOpen) {
  for (const char* name : {":memory:", "file::memory:", "file:orvim-mem?mode=memory&cache=private"}) {
    auto conn = Connection::open(name);
    ASSERT_TRUE(conn.has_value()) << name;
    ASSERT_TRUE(conn->apply_pragmas().has_value()) << name;
    EXPECT_TRUE(conn->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);").has_value());
  }
}

TEST(SqliteConnection, OpenFailureCarriesSqliteText) {
  TempDir dir;
  // SQLite creates a missing database file but not a missing parent directory, so this open fails
  // whatever the permissions are.
  auto conn = Connection::open(dir.file("missing-dir/store.db"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(conn.error().message, "unable to open database file");
  // The raw SQLite text goes in and the prefix for the failed stage is put in front of it, so
  // callers pass the message without a prefix of their own.
  const OpenError err = make_open_error(OpenErrorKind::open, conn.error().message);
  EXPECT_EQ(err.message, "sqlite open: unable to open database file");
  EXPECT_EQ(err.code(), "store_backend");
}

TEST(SqliteConnection, OpenErrorTextsAndKinds) {
  struct Case {
    OpenErrorKind kind;
    const char* message;
    const char* code;
  };
  // One row for each stage. The first three share a code and differ only in the prefix; a failed
  // migration has a code of its own, so callers can tell it apart without reading the text.
  const Case cases[] = {
      {OpenErrorKind::open, "sqlite open: x", "store_backend"},
      {OpenErrorKind::open_in_memory, "sqlite open in-memory: x", "store_backend"},
      {OpenErrorKind::pragmas, "sqlite pragmas: x", "store_backend"},
      {OpenErrorKind::migrations, "sqlite migrations: x", "store_migration"},
  };
  for (const auto& c : cases) {
    const OpenError err = make_open_error(c.kind, "x");
    EXPECT_EQ(err.message, c.message);
    EXPECT_EQ(err.code(), c.code);
  }
}

TEST(SqliteConnection, ParametersRoundTripEveryStorageClass) {
  Connection conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, n TEXT)").has_value());
  // The zero byte comes first, so code that treated the blob as a C string would store or read
  // back nothing.
  const std::vector<std::uint8_t> blob{0x00, 0xff, 0x10};
  // Numbered parameters bind by number, not by position in the text.
  auto inserted = conn.execute("INSERT INTO v(n, b, t, r, i) VALUES (?5, ?4, ?3, ?2, ?1)",
                               std::int64_t{-7}, 2.5, std::string("h\xc3\xa9llo"), blob, nullptr);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  // The value is the number of rows changed.
  EXPECT_EQ(*inserted, 1);
  // Empty text and empty blob stay non-NULL values of their class.
  ASSERT_TRUE(conn.execute("INSERT INTO v(i, t, b) VALUES (?1, ?2, ?3)", std::optional<int>{},
                           std::string_view{}, std::vector<std::uint8_t>{})
                  .has_value());

  auto stmt = conn.prepare("SELECT i, r, t, b, n FROM v ORDER BY rowid");
  ASSERT_TRUE(stmt.has_value());
  // step() has two layers: the result says whether the step worked, and the bool inside says
  // whether there is a row. The outer star takes the bool, true here and false once the rows run
  // out.
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_type(0), ColumnType::integer);
  EXPECT_EQ(stmt->column_int64(0), -7);
  EXPECT_EQ(stmt->column_double(1), 2.5);
  EXPECT_EQ(stmt->column_text(2), "h\xc3\xa9llo");
  auto got = stmt->column_blob(3);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), blob);
  // The nullptr was the fifth argument, so it went to ?5, which the column list assigns to n.
  EXPECT_TRUE(stmt->is_null(4));
  ASSERT_TRUE(*stmt->step());
  // An optional without a value binds as NULL, unlike the empty text and empty blob beside it.
  EXPECT_TRUE(stmt->is_null(0));
  EXPECT_EQ(stmt->column_type(2), ColumnType::text);
  EXPECT_EQ(stmt->column_type(3), ColumnType::blob);
  EXPECT_FALSE(*stmt->step());
  EXPECT_EQ(stmt->column_index("B"), 3);  // ASCII case ignored
  EXPECT_FALSE(stmt->column_index("missing").has_value());
}

TEST(SqliteConnection, SingleRowReadsTellNoRowFromFailure) {
  Connection conn = open_memory();
  Connection* c = &conn;
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, b BLOB);"
                               "INSERT INTO t VALUES ('a', 1, x'00ff'), ('b', 2, NULL), ('c', 3, NULL)"));
  // The mapper turns the current row into the wanted value or an error text. It is handed a
  // statement already standing on a row and must not step it, hence the const reference.
  auto count = [](const Statement& row) -> Result<std::int64_t, std::string> { return row.column_int64(0); };
  // Exactly one of value and error is set in each case, and message is compared only for the
  // failing ones.
  struct Case {
    const char* name;
    const char* sql;
    std::vector<RowParam> params;
    std::optional<std::int64_t> value;
    std::optional<SingleRowErrorKind> error;
    std::string message;
  };
  // The parameter count is checked before the query's outcome matters. With one value short,
  // SQLite alone would treat ?2 as NULL, match nothing and look like "no row"; with one too many,
  // key 'a' does exist, so the error can only come from the count.
  const std::vector<Case> cases = {
      {"count, fixed values", "SELECT COUNT(*) FROM t WHERE n >= ?1 AND n <= ?2", {std::int64_t{2}, std::int64_t{3}},
       2, std::nullopt, ""},
      {"by key", "SELECT n FROM t WHERE k = ?1", {std::string("c")}, 3, std::nullopt, ""},
      {"by blob", "SELECT n FROM t WHERE b = ?1", {std::vector<std::uint8_t>{0x00, 0xff}}, 1, std::nullopt, ""},
      {"first row only", "SELECT n FROM t ORDER BY n DESC", {}, 3, std::nullopt, ""},
      {"no row", "SELECT n FROM t WHERE k = ?1", {std::string("zz")}, std::nullopt, SingleRowErrorKind::NoRow,
       "Query returned no rows"},
      {"one value too many", "SELECT n FROM t WHERE k = ?1", {std::string("a"), std::int64_t{1}}, std::nullopt,
       SingleRowErrorKind::Sqlite, "Wrong number of parameters passed to query. Got 2, needed 1"},
      {"one value short", "SELECT n FROM t WHERE k = ?1 AND n = ?2", {std::string("a")}, std::nullopt,
       SingleRowErrorKind::Sqlite, "Wrong number of parameters passed to query. Got 1, needed 2"},
  };
  for (const Case& tc : cases) {
    auto r = read_single_row<std::int64_t>(*c, tc.sql, tc.params, count);
    if (tc.value) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().message;
      EXPECT_EQ(*r, *tc.value) << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().kind, *tc.error) << tc.name;
      EXPECT_EQ(r.error().message, tc.message) << tc.name;
    }
  }
  // A mapping failure is the row error; the statement is left reset, so the
  // connection is free for a write at once.
  auto refused = read_single_row<std::int64_t>(
      *c, "SELECT n FROM t", std::span<const RowParam>{}, [](const Statement&) -> Result<std::int64_t, std::string> {
        return unexpected(std::string("bad row"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SingleRowErrorKind::Row);
  EXPECT_EQ(refused.error().message, "bad row");
  EXPECT_FALSE(c->in_transaction());
  // SQLite refuses to drop a table while a statement is still reading from it, so this succeeds
  // only if the refused read was reset.
  ASSERT_TRUE(c->execute_batch("DROP TABLE t"));
}

TEST(SqliteConnection, StoredIntegersNarrowOnlyWhenTheyFit) {
  Connection conn = open_memory();
  // The values sit on the edges of the target types: 4294967295 is the largest 32-bit unsigned
  // number and 65535 the largest 16-bit one, each followed by the first that no longer fits.
  auto stmt = conn.prepare("SELECT 4294967295, 4294967296, -1, 65535, 65536");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_int<std::uint32_t>(0), 4294967295u);
  EXPECT_FALSE(stmt->column_int<std::uint32_t>(1).has_value());
  // A negative value is refused for an unsigned type even at full 64-bit width, where a plain cast
  // would give 18446744073709551615.
  EXPECT_FALSE(stmt->column_int<std::uint64_t>(2).has_value());
  EXPECT_EQ(stmt->column_int<std::int32_t>(2), -1);
  EXPECT_EQ(stmt->column_int<std::uint16_t>(3), 65535);
  EXPECT_FALSE(stmt->column_int<std::uint16_t>(4).has_value());
}

TEST(SqliteConnection, UnsignedOutOfRangeIsRefusedNotWrapped) {
  Connection conn = open_memory();
  // SQLite integers are signed 64-bit. 2^63 is one more than their maximum of 9223372036854775807,
  // and stored by a cast it would come back negative.
  auto r = conn.execute("SELECT ?1", std::uint64_t{1} << 63);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().primary_code(), SQLITE_RANGE);
}

TEST(SqliteConnection, PrepareRefusesTrailingStatements) {
  Connection conn = open_memory();
  // SQLite compiles only the first statement of a text and hands back the rest. A second statement
  // there would silently never run, so it is an error, while trailing blanks and comments are
  // accepted.
  EXPECT_FALSE(conn.prepare("SELECT 1; SELECT 2").has_value());
  EXPECT_TRUE(conn.prepare("SELECT 1;  -- done\n").has_value());
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
}

TEST(SqliteConnection, StatementCacheReusesOneCompiledStatement) {
  Connection conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(x)").has_value());
  // Kept only to compare addresses: the same handle later means the SQL was not compiled again.
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn.prepare_cached("INSERT INTO t(x) VALUES (?1)");
    ASSERT_TRUE(stmt.has_value());
    first = (*stmt)->handle();
    ASSERT_TRUE((*stmt)->bind(1, 42).has_value());
    ASSERT_TRUE((*stmt)->execute().has_value());
  }
  // Counted after the inner scope because a borrowed statement goes back to the cache when the
  // borrow is destroyed.
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  {
    auto stmt = conn.prepare_cached("INSERT INTO t(x) VALUES (?1)");
    ASSERT_TRUE(stmt.has_value());
    EXPECT_EQ((*stmt)->handle(), first);
    // Returned statements have their bindings cleared: x is NULL now.
    ASSERT_TRUE((*stmt)->execute().has_value());
    // While borrowed, an identical SQL text gets its own statement.
    auto twin = conn.prepare_cached("INSERT INTO t(x) VALUES (?1)");
    ASSERT_TRUE(twin.has_value());
    EXPECT_NE((*twin)->handle(), first);
  }
  // Two statements with the same text were returned, but the cache keeps one entry for a text.
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  // Of the two rows, 42 came from the first borrow. The NULL came from the second, which bound
  // nothing.
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM t WHERE x IS NULL"), "1");
}

TEST(SqliteConnection, StatementCacheEvictsLeastRecentlyUsed) {
  // The second argument is the capacity of the statement cache.
  auto opened = Connection::open(":memory:", 2);
  ASSERT_TRUE(opened.has_value());
  Connection conn = std::move(*opened);
  // Three different texts through a cache of two. They count because execute() takes its
  // statements from the cache too, so the third forces one out.
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) {
    ASSERT_TRUE(conn.execute(sql).has_value());
  }
  EXPECT_EQ(conn.cached_statement_count(), 2u);
}

TEST(SqliteConnection, ALentStatementIsNeverEvictedAndReturnsResetAndUnbound) {
  // Room for a single entry, so any second text competes with the statement that is on loan.
  auto opened = Connection::open(":memory:", 1);
  ASSERT_TRUE(opened.has_value());
  Connection conn = std::move(*opened);
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES ('a'), ('b');").has_value());
  sqlite3_stmt* select = nullptr;
  {
    auto rows = conn.prepare_cached("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(rows.has_value());
    select = (*rows)->handle();
    ASSERT_TRUE((*rows)->step().value());
    // A second text would overflow the one-entry cache; the lent statement
    // must survive it and keep its place in the rows.
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", std::string(40, 'z')).has_value());
    // The new row of 'z' characters sorts after 'a' and 'b', so the second row is "b" whether or
    // not the running read sees the insert. Any other text would mean the read had lost its place.
    ASSERT_TRUE((*rows)->step().value());
    EXPECT_EQ((*rows)->column_text(0), "b");
    EXPECT_TRUE((*rows)->needs_reset());
  }  // returned with a row still pending
  {
    auto rows = conn.prepare_cached("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(rows.has_value());
    // The same handle shows that the select kept the only entry and that the insert did not take
    // its place.
    EXPECT_EQ((*rows)->handle(), select);
    EXPECT_FALSE((*rows)->needs_reset());
    EXPECT_EQ(sqlite3_stmt_busy((*rows)->handle()), 0);  // its read ended on return
  }
  EXPECT_EQ(conn.cached_statement_count(), 1u);

  // A borrowed text is gone before the statement runs again: the returned
  // statement must not still point at it (ASan sees the read if it does).
  {
    auto insert = conn.prepare_cached("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert.has_value());
    // Declared after the borrow, so destroyed before it: the text is freed while the statement
    // still holds a pointer to it. Returning the statement must drop the binding without reading
    // it.
    auto text = std::make_unique<std::string>(64, 'q');
    ASSERT_TRUE((*insert)->bind_all_borrowed(*text).has_value());
    ASSERT_TRUE((*insert)->execute().has_value());
    // execute() has already reset the statement, so no reset is pending at return. The bindings
    // have to be cleared all the same.
    EXPECT_FALSE((*insert)->needs_reset());
  }
  {
    auto insert = conn.prepare_cached("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE((*insert)->execute().has_value());
  }
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM t WHERE x IS NULL"), "1");
  // printf repeats the character 64 times, the same text as the borrowed string. The one match
  // shows it was stored whole before its memory went away.
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM t WHERE x = printf('%.*c', 64, 'q')"), "1");
}

TEST(SqliteConnection, MemoryStatisticsAreOffForEveryConnection) {
  // The store can configure SQLite only before anything in the process has
  // started it, and other tests here open SQLite themselves, so the check
  // runs in a fresh process of its own (gtest re-runs this test alone).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must both exit with 0 and print the matching line, so a failure shows which flag was
  // wrong. The 100000-byte blob makes SQLite allocate, so a count of 0 means that counting is off,
  // not that nothing was used.
  EXPECT_EXIT(
      {
        auto conn = Connection::open(":memory:");
        const bool opened = conn.has_value();
        const bool configured = sqlite_library().memory_statistics_off && sqlite_library().statement_journal_in_memory;
        const bool filled =
            opened && conn->execute_batch("CREATE TABLE t(x); INSERT INTO t SELECT zeroblob(100000);").has_value();
        // With the statistics off SQLite keeps no count (and takes no lock for it).
        const auto used = sqlite3_memory_used();
        std::fprintf(stderr, "opened=%d configured=%d filled=%d memory_used=%lld\n", opened, configured, filled,
                     static_cast<long long>(used));
        std::_Exit(opened && configured && filled && used == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "opened=1 configured=1 filled=1 memory_used=0");
}

// The two foreign keys differ in when they are checked. A bad child row is accepted and fails at
// COMMIT, while a bad org row fails at the insert itself, so tests can choose where the failure
// appears.
class SqliteTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open_memory();
    // Turns foreign key checks on, which the failing inserts and commits below depend on.
    ASSERT_TRUE(conn_.apply_pragmas().has_value());
    ASSERT_TRUE(conn_
                    .execute_batch(
                        "CREATE TABLE parent(id TEXT PRIMARY KEY);"
                        "CREATE TABLE child(id TEXT PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES "
                        "parent(id) DEFERRABLE INITIALLY DEFERRED);"
                        "CREATE TABLE org(id TEXT PRIMARY KEY, key_id TEXT REFERENCES parent(id));")
                    .has_value());
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL. Pass only literals.
  std::string count(const char* table) {
    return query_text(conn_, std::string("SELECT count(*) FROM ") + table);
  }
  Connection conn_ = open_memory();
};

TEST_F(SqliteTransactions, CommitKeepsAndScopeExitRollsBack) {
  {
    auto tx = conn_.begin();
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(conn_.in_transaction());
    ASSERT_TRUE(conn_.execute("INSERT INTO parent(id) VALUES (?1)", "a").has_value());
    // After a successful commit the end of the scope has nothing left to undo, so the row stays.
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_FALSE(conn_.in_transaction());
  {
    auto tx = conn_.begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn_.execute("INSERT INTO parent(id) VALUES (?1)", "b").has_value());
  }  // no commit
  EXPECT_FALSE(conn_.in_transaction());
  // Only 'a' is left; 'b' went with the transaction that was never committed.
  EXPECT_EQ(count("parent"), "1");
}

TEST_F(SqliteTransactions, FailedCommitRollsBackAndReportsTheCommitFailure) {
  auto tx = conn_.begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(conn_.execute("INSERT INTO parent(id) VALUES ('p')").has_value());
  // The deferred foreign key passes the insert and fails at COMMIT.
  ASSERT_TRUE(conn_.execute("INSERT INTO child(id, parent_id) VALUES ('c', 'nobody')").has_value());
  // SQLite keeps the transaction open when a deferred key fails at COMMIT, so commit() has to roll
  // back itself. The checks below run while tx is still in scope, so the rollback they see is not
  // the destructor's.
  auto committed = tx->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().is_foreign_key());
  EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count("parent"), "0");
  EXPECT_EQ(count("child"), "0");
  // The next transaction starts cleanly.
  auto next = conn_.begin();
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->commit().has_value());
}

TEST_F(SqliteTransactions, InsertFailuresMapToInputOrBackendTexts) {
  ASSERT_TRUE(conn_.execute("INSERT INTO parent(id) VALUES ('k')").has_value());
  ASSERT_TRUE(conn_.execute("INSERT INTO org(id, key_id) VALUES ('o', 'k')").has_value());

  auto fk = conn_.execute("INSERT INTO org(id, key_id) VALUES ('o2', 'absent')");
  ASSERT_FALSE(fk.has_value());
  EXPECT_TRUE(fk.error().is_constraint());
  // Only a foreign key failure counts as the caller's bad input, since the row names something
  // that does not exist. The table name in the message is the one passed in, not the SQL table's.
  const InsertFailure fk_failure = classify_insert_failure("organization", fk.error());
  EXPECT_TRUE(fk_failure.invalid_argument);
  EXPECT_EQ(fk_failure.message,
            "FK constraint violated on organization insert: FOREIGN KEY constraint failed");

  // A duplicate key is a constraint failure as well, but it is reported as a backend error. The
  // choice therefore rests on is_foreign_key(), not on is_constraint().
  auto pk = conn_.execute("INSERT INTO org(id, key_id) VALUES ('o', 'k')");
  ASSERT_FALSE(pk.has_value());
  EXPECT_FALSE(pk.error().is_foreign_key());
  const InsertFailure pk_failure = classify_insert_failure("organization", pk.error());
  EXPECT_FALSE(pk_failure.invalid_argument);
  EXPECT_EQ(pk_failure.message, "insert organization: UNIQUE constraint failed: org.id");

  auto missing = conn_.execute("SELECT * FROM federation_keys");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(with_context("lookup federation_keys", missing.error()),
            "lookup federation_keys: no such table: federation_keys");
}

TEST(SqliteGuardedConnection, ReleasingTheLockRollsBackAnOpenTransaction) {
  // The wrapper takes over the connection; from here on it is reached only through a lock.
  auto guarded = std::make_shared<GuardedConnection>(open_memory());
  {
    auto conn = guarded->lock();
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t(x)").has_value());
  }
  {
    auto conn = guarded->lock();
    // BEGIN is sent as plain SQL, so no transaction object exists to roll it back. Only the
    // release of the lock can end it.
    ASSERT_TRUE(conn->execute_batch("BEGIN DEFERRED; INSERT INTO t VALUES (1);").has_value());
    EXPECT_TRUE(conn->in_transaction());
  }  // an operation that gave up half-way
  auto conn = guarded->lock();
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(query_text(*conn, "SELECT count(*) FROM t"), "0");
}

TEST(SqliteGuardedConnection, ThreadsAreSerialisedByTheLock) {
  TempDir dir;
  auto opened = Connection::open(dir.file("threads.db"));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->apply_pragmas().has_value());
  auto guarded = std::make_shared<GuardedConnection>(std::move(*opened));
  // The lock is a temporary and is released at the end of this statement, before the threads
  // start.
  ASSERT_TRUE(guarded->lock()->execute_batch("CREATE TABLE t(x INTEGER)").has_value());
  constexpr int kThreads = 4;
  constexpr int kRows = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([guarded, t] {
      for (int i = 0; i < kRows; ++i) {
        // The lock is taken before the transaction starts and so outlives it. The threads share
        // one connection and SQLite does not nest BEGIN, so a second thread let in midway would
        // fail to begin.
        auto conn = guarded->lock();
        auto tx = conn->begin();
        ASSERT_TRUE(tx.has_value());
        // Each thread has its own range of values: thread 2 writes 400 to 599. Together they cover
        // 0 to 799 without a repeat.
        ASSERT_TRUE(conn->execute("INSERT INTO t(x) VALUES (?1)", t * kRows + i).has_value());
        ASSERT_TRUE(tx->commit().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto conn = guarded->lock();
  // Counting distinct values catches a lost row and a value written twice in place of another; 800
  // are expected.
  EXPECT_EQ(query_text(*conn, "SELECT count(DISTINCT x) FROM t"), std::to_string(kThreads * kRows));
}

// A read through lock_for_read on a file database runs while a write holds
// the lock, and sees what was committed before that write, never its
// uncommitted rows; once the write commits the next read sees them. An
// in-memory database (no second connection can see it) reads under the lock.
TEST(SqliteGuardedConnection, ReadsBesideAWriteSeeTheLastCommit) {
  TempDir dir;
  auto opened = Connection::open(dir.file("reads.db"));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->apply_pragmas().has_value());
  GuardedConnection guarded(std::move(*opened));
  ASSERT_TRUE(guarded.lock()->execute_batch("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)").has_value());
  // Held in an optional so that the lock can be released before the end of the test.
  std::optional<LockedConnection> writer(guarded.lock());
  auto tx = (*writer)->begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*writer)->execute_batch("INSERT INTO t VALUES (2)").has_value());
  // The lock is held here: a read that took it would wait for the commit.
  std::atomic<bool> read_done{false};
  std::string seen;
  std::thread reader([&] {
    auto r = guarded.lock_for_read();
    seen = query_text(*r, "SELECT group_concat(x) FROM t");
    read_done = true;
  });
  // Polls with a time limit instead of joining. If the reader were waiting for the lock held here,
  // a join would hang forever; this way the check below fails and the test goes on to release the
  // lock.
  const auto deadline = steady_clock::now() + seconds(10);
  while (!read_done && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(read_done.load());
  ASSERT_TRUE(tx->commit().has_value());
  // Released before the join, so a reader that did wait for the lock can still finish.
  writer.reset();
  reader.join();
  // The row 2 was inserted but not committed when the reader ran.
  EXPECT_EQ(seen, "1");
  EXPECT_EQ(query_text(*guarded.lock_for_read(), "SELECT group_concat(x) FROM t"), "1,2");

  GuardedConnection memory(open_memory());
  ASSERT_TRUE(memory.lock()->execute_batch("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (7)").has_value());
  EXPECT_EQ(query_text(*memory.lock_for_read(), "SELECT x FROM t"), "7");
}

// Grouped writes from several threads: each write is whole or absent
// whatever group it lands in (a failing one inserts a row before it fails,
// and that row must go with it), a later write of a group sees the earlier
// ones, and each caller hears its own outcome. Rounds repeat until one has
// run a caller's write on another caller's thread (a real group), so the
// path that drops a failed write from its group is known to have been taken.
TEST(SqliteGuardedConnection, GroupedWritesAreEachWholeAndSeeTheirPredecessors) {
  TempDir dir;
  auto opened = Connection::open(dir.file("grouped.db"));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->apply_pragmas().has_value());
  auto guarded = std::make_shared<GuardedConnection>(std::move(*opened));
  ASSERT_TRUE(guarded->lock()->execute_batch("CREATE TABLE t(x INTEGER PRIMARY KEY, who INTEGER)").has_value());
  constexpr int kThreads = 6;
  const auto deadline = steady_clock::now() + seconds(60);
  bool grouped = false;
  // Runs at least three rounds, and more until one has truly grouped two callers' writes. Whether
  // that happens depends on thread timing, so the deadline bounds the wait.
  for (int round = 0; !grouped || round < 3; ++round) {
    ASSERT_LT(steady_clock::now(), deadline) << "no round ever grouped two callers' writes";
    std::atomic<bool> other_thread{false};
    // Each thread writes only its own element of the two vectors and the main thread reads them
    // after the joins, so they need no lock.
    std::vector<int> outcome(kThreads, -1);  // 1 written, 0 refused
    std::vector<std::int64_t> seen_before(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Taken outside the write and copied into it, because the write itself may run on the
        // thread of another caller.
        const auto caller = std::this_thread::get_id();
        const GuardedConnection::GroupedWrite write = [&, t, caller](Connection& c) -> Result<void, SqliteError> {
          if (std::this_thread::get_id() != caller) other_thread = true;
          // Keys of a round start at round * 1000, and later rounds have not run yet, so this
          // counts just the rows of this round that the write can already see.
          auto n = c.prepare("SELECT count(*) FROM t WHERE x >= ?1");
          if (!n) return unexpected(n.error());
          (void)n->bind_all(round * 1000);
          (void)n->step();
          seen_before[static_cast<std::size_t>(t)] = n->column_int64(0);
          // Caller t owns the keys t*2 and t*2+1 of its round. In round 2 caller 4 writes 2008 and
          // 2009, while caller 3 writes 2006 and then 2006 again, which breaks the primary key.
          if (auto ins = c.execute("INSERT INTO t(x, who) VALUES (?1, ?2)", round * 1000 + t * 2, t); !ins) {
            return unexpected(ins.error());
          }
          // Odd callers fail after their first row: the second collides.
          if (auto ins = c.execute("INSERT INTO t(x, who) VALUES (?1, ?2)", round * 1000 + t * 2 + (t % 2 == 1 ? 0 : 1), t);
              !ins) {
            return unexpected(ins.error());
          }
          return {};
        };
        outcome[static_cast<std::size_t>(t)] = guarded->write_grouped(write).has_value() ? 1 : 0;
      });
    }
    for (auto& th : threads) th.join();
    grouped = grouped || other_thread.load();
    auto conn = guarded->lock();
    std::int64_t written = 0;
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ(outcome[static_cast<std::size_t>(t)], t % 2 == 0 ? 1 : 0);
      const std::string rows = query_text(*conn, "SELECT count(*) FROM t WHERE who = " + std::to_string(t) +
                                                     " AND x >= " + std::to_string(round * 1000));
      EXPECT_EQ(rows, t % 2 == 0 ? "2" : "0");
      written += t % 2 == 0 ? 2 : 0;
      // What a write saw before it were whole earlier writes only.
      EXPECT_EQ(seen_before[static_cast<std::size_t>(t)] % 2, 0);
    }
    // Three even callers with two rows each give 6, which also rules out rows stored under an
    // unexpected caller number.
    EXPECT_EQ(query_text(*conn, "SELECT count(*) FROM t WHERE x >= " + std::to_string(round * 1000)),
              std::to_string(written));
    EXPECT_FALSE(conn->in_transaction());
  }
}

// A write that throws fails as a value, stores nothing, and leaves the
// connection to the next group (no caller waits for a leader that left).
TEST(SqliteGuardedConnection, AThrowingGroupedWriteFailsAndTheNextGroupRuns) {
  auto guarded = std::make_shared<GuardedConnection>(open_memory());
  ASSERT_TRUE(guarded->lock()->execute_batch("CREATE TABLE t(x INTEGER)").has_value());
  const GuardedConnection::GroupedWrite throws = [](Connection& c) -> Result<void, SqliteError> {
    (void)c.execute("INSERT INTO t(x) VALUES (1)");
    // Thrown after the insert, so there is a row to undo and not just an error to report.
    throw std::bad_alloc();
  };
  auto failed = guarded->write_grouped(throws);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "grouped write abandoned: exception");
  // The next write comes from another thread, so a lock or a leader's place still held by the
  // first caller would block it and the join would hang.
  std::thread next([&] {
    auto ok = guarded->write_grouped([](Connection& c) -> Result<void, SqliteError> {
      if (auto n = c.execute("INSERT INTO t(x) VALUES (2)"); !n) return unexpected(n.error());
      return {};
    });
    EXPECT_TRUE(ok.has_value());
  });
  next.join();
  auto conn = guarded->lock();
  // Only the second write's row is there; the 1 went with the write that threw.
  EXPECT_EQ(query_text(*conn, "SELECT group_concat(x) FROM t"), "2");
  EXPECT_FALSE(conn->in_transaction());
}

TEST(SqliteTimeText, WritesUtcWithTheFewestFractionDigitsAndReadsItBack) {
  // Seconds since 1970: 20513 days of 86400 seconds plus twelve hours gives 1772366400.
  const std::int64_t noon = orvim::days_from_civil(2026, 3, 1) * 86400 + 12 * 3600;
  struct Case {
    orvim::UtcTime t;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 250 ms is ".250", 1000
  // ns needs six digits and 5 ns needs nine. The last case steps back twelve hours and a second,
  // into 28 February.
  const Case cases[] = {
      {{noon, 0}, "2026-03-01T12:00:00+00:00"},
      {{noon, 250'000'000}, "2026-03-01T12:00:00.250+00:00"},
      {{noon, 1'000}, "2026-03-01T12:00:00.000001+00:00"},
      {{noon, 5}, "2026-03-01T12:00:00.000000005+00:00"},
      {{noon - 12 * 3600 - 1, 999'999'999}, "2026-02-28T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_column_time(c.t), c.text);
    auto back = parse_column_time(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t);
  }
  // Other offsets read as the same instant.
  EXPECT_EQ(parse_column_time("2026-03-01T14:30:00+02:30"), (orvim::UtcTime{noon, 0}));
  // The offset is subtracted to reach UTC: 07:00 at -05:00 is 12:00, just as 14:30 at +02:30 is.
  EXPECT_EQ(parse_column_time("2026-03-01T07:00:00-05:00"), (orvim::UtcTime{noon, 0}));
}

// Holds although the fractions differ in length, because '+' sorts before '.' and before the
// digits. A whole second thus comes before its own fractions, and ".500+" before ".500000001+".
TEST(SqliteTimeText, TextOrderInSqlIsTimeOrder) {
  Connection conn = open_memory();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(at TEXT)").has_value());
  const std::int64_t base = orvim::days_from_civil(2026, 3, 1) * 86400;
  // Written out of order, with and without fractions.
  for (orvim::UtcTime t : {orvim::UtcTime{base + 1, 0}, orvim::UtcTime{base, 500'000'000},
                           orvim::UtcTime{base, 0}, orvim::UtcTime{base, 5}}) {
    ASSERT_TRUE(conn.execute("INSERT INTO t(at) VALUES (?1)", format_column_time(t)).has_value());
  }
  auto stmt = conn.prepare("SELECT at FROM t ORDER BY at");
  ASSERT_TRUE(stmt.has_value());
  std::vector<orvim::UtcTime> read;
  while (*stmt->step()) read.push_back(parse_column_time(stmt->column_text(0)).value());
  ASSERT_EQ(read.size(), 4u);
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
  // The bound is one nanosecond past base, so only the whole second lies below it; the row at 5 ns
  // does not. Ranges can thus be compared as text in SQL.
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM t WHERE at < '" + format_column_time({base, 1}) + "'"), "1");
}

TEST(SqliteTimeText, UnreadableStoredTimeIsAnError) {
  EXPECT_FALSE(parse_column_time("not a time").has_value());
  EXPECT_FALSE(parse_column_time("").has_value());
  // A date alone is refused instead of being read as midnight.
  EXPECT_FALSE(parse_column_time("2026-03-01").has_value());
  // Well formed, but February has no 30th day. It is refused, not carried over into March.
  EXPECT_FALSE(parse_column_time("2026-02-30T00:00:00Z").has_value());
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
