// The caller read-scope clause: its exact text and numbering in both
// dialects, and what it lets a caller see when it runs on a real table (an
// in-memory SQLite database and, when the test server is there, Postgres).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "persist/store/scope_bind/scope_bind.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::scope_bind {
namespace {

using federation::CallerScope;

// Fills the CallerScope fields by position, with the leading flag set to true. A default
// CallerScope{} stands for the unauthenticated caller in the tests below.
CallerScope caller(std::string identity, std::vector<std::string> families, std::vector<std::string> communities) {
  return CallerScope{true, "occ", std::move(identity), std::move(families), std::move(communities)};
}

// Every expected clause starts with this branch. It looks at no target and binds nothing, so it
// never shifts the numbering of the placeholders after it.
const std::string kBroad = "cohort_scope IN ('affiliations','species','biosphere','federation')";

TEST(ScopeBind, ClauseTextAndNumbering) {
  struct Case {
    const char* name;
    CallerScope scope;
    // Placeholders the surrounding query has already used; the clause numbers its own from offset
    // + 1.
    std::size_t offset;
    std::string postgres;
    std::string sqlite;
  };
  // The dialects number groups differently: Postgres takes one array placeholder per non-empty
  // list, SQLite one placeholder per member. With offset 1 and families fb and fa, Postgres uses
  // $2 for the identity and $3 for the array, while SQLite uses ?2, then ?3 and ?4. An empty list
  // becomes 1=0 and uses no number, so with offset 3 and no families the community list follows
  // the identity directly, as $5 after $4.
  const Case cases[] = {
      {"unauthenticated", CallerScope{}, 4, "(" + kBroad + ")", "(" + kBroad + ")"},
      {"no groups", caller("I", {}, {}), 0,
       "(" + kBroad +
           " OR (cohort_scope = 'self' AND cohort_target_id = $1) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND 1=0))",
       "(" + kBroad +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?1) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND 1=0))"},
      {"families only, offset 1", caller("I", {"fb", "fa"}, {}), 1,
       "(" + kBroad +
           " OR (cohort_scope = 'self' AND cohort_target_id = $2) OR (cohort_scope = 'family' AND cohort_target_id "
           "= ANY($3)) OR (cohort_scope = 'community' AND 1=0))",
       "(" + kBroad +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?2) OR (cohort_scope = 'family' AND cohort_target_id "
           "IN (?3,?4)) OR (cohort_scope = 'community' AND 1=0))"},
      {"communities only, offset 3", caller("I", {}, {"c1"}), 3,
       "(" + kBroad +
           " OR (cohort_scope = 'self' AND cohort_target_id = $4) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND cohort_target_id = ANY($5)))",
       "(" + kBroad +
           " OR (cohort_scope = 'self' AND cohort_target_id = ?4) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope = 'community' AND cohort_target_id IN (?5)))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postgres_scope_clause(c.scope, "cohort_scope", "cohort_target_id", c.offset).text, c.postgres);
    EXPECT_EQ(sqlite_scope_clause(c.scope, "cohort_scope", "cohort_target_id", c.offset).text, c.sqlite);
  }
  // Members bind in ascending order without duplicates; key ids with quote,
  // dollar or question mark characters travel only as values.
  auto odd = caller("I$1?", {"b'", "a?", "b'"}, {"$9"});
  // The order is identity, families, communities. The repeated b' is bound once and a? sorts
  // before it, which leaves four values.
  EXPECT_EQ(sqlite_scope_clause(odd, "s", "t", 0).params, (std::vector<std::string>{"I$1?", "a?", "b'", "$9"}));
  const auto pg = postgres_scope_clause(odd, "s", "t", 0);
  // Identity, family array and community array make three. The assertion stops the test before
  // params[1] is read from a shorter list.
  ASSERT_EQ(pg.params.size(), 3u);
  EXPECT_EQ(pg.params[1].value(), R"({"a?","b'"})");
  EXPECT_EQ(pg.text.find("b'"), std::string::npos);
}

// Rows of every scope, routed to the caller's identity, its groups and others.
struct Row {
  const char* id;
  const char* scope;
  const char* target;
};
const Row kRows[] = {
    {"fed", "federation", "x"},     {"bio", "biosphere", "x"},     {"self-me", "self", "I"},
    {"self-other", "self", "J"},    {"fam-mine", "family", "fa"},  {"fam-other", "family", "fz"},
    {"com-mine", "community", "c1"}, {"com-other", "community", "c9"}, {"odd", "self", "I'"},
};

const std::set<std::string> kAnonymousSees = {"fed", "bio"};
const std::set<std::string> kCallerSees = {"fed", "bio", "self-me", "fam-mine", "com-mine"};

// Builds a fresh in-memory database on each call, so no rows carry over between callers.
std::set<std::string> visible_sqlite(const CallerScope& scope) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE r (id TEXT, cohort_scope TEXT, cohort_target_id TEXT, kind TEXT)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  for (const Row& r : kRows) {
    // Only the target I' has a quote as its second character; it is doubled here so that the
    // literal stores I'. For one-character targets the same test reads the terminating zero.
    const std::string sql =
        std::string("INSERT INTO r VALUES ('") + r.id + "','" + r.scope + "','" + (r.target[1] == '\'' ? "I''" : r.target) + "','t')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Offset 1 because ?1 is taken by the kind filter in the query below.
  const auto clause = sqlite_scope_clause(scope, "cohort_scope", "cohort_target_id", 1);
  const std::string sql = "SELECT id FROM r WHERE kind = ?1 AND " + clause.text;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  sqlite3_bind_text(st, 1, "t", -1, SQLITE_TRANSIENT);
  for (std::size_t i = 0; i < clause.params.size(); ++i) {
    // SQLite counts parameters from 1 and ?1 is already bound, so params[0] goes to ?2.
    sqlite3_bind_text(st, static_cast<int>(i + 2), clause.params[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  // The query has no ORDER BY; a set makes the comparison independent of row order.
  std::set<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The statement must be finalized first, since sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(ScopeBind, SqliteRowsVisibleToEachCaller) {
  EXPECT_EQ(visible_sqlite(CallerScope{}), kAnonymousSees);
  // Family fb matches no row, so listing it must add nothing to the result.
  EXPECT_EQ(visible_sqlite(caller("I", {"fa", "fb"}, {"c1"})), kCallerSees);
  EXPECT_EQ(visible_sqlite(caller("I", {}, {})), (std::set<std::string>{"fed", "bio", "self-me"}));
}

TEST(ScopeBind, PostgresRowsVisibleToEachCaller) {
  auto server = postgres::testing::server_dsn();
  if (!server) GTEST_SKIP() << postgres::testing::kNoServer;
  // Declared before the connection, so the connection is destroyed first.
  postgres::testing::ScratchDatabase db(*server);
  auto c = db.connect();
  ASSERT_TRUE(c.exec_script("CREATE TABLE r (id TEXT, cohort_scope TEXT, cohort_target_id TEXT, kind TEXT)").has_value());
  for (const Row& r : kRows) {
    ASSERT_TRUE(c.exec("INSERT INTO r VALUES ($1, $2, $3, 't')",
                       {postgres::PgParam::text(r.id), postgres::PgParam::text(r.scope),
                        postgres::PgParam::text(r.target[1] == '\'' ? "I'" : r.target)})
                    .has_value());
  }
  auto visible = [&](const CallerScope& scope) {
    const auto clause = postgres_scope_clause(scope, "cohort_scope", "cohort_target_id", 1);
    std::vector<postgres::PgParam> params{postgres::PgParam::text("t")};
    // The clause's values must follow the kind value: t is $1, and the clause was numbered from
    // $2.
    params.insert(params.end(), clause.params.begin(), clause.params.end());
    auto rows = c.exec("SELECT id FROM r WHERE kind = $1 AND " + clause.text, params);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
    std::set<std::string> out;
    // A failed query is reported above; the check on rows then skips the loop and an empty set is
    // returned.
    for (int i = 0; rows && i < rows->rows(); ++i) out.insert(*rows->row(i).text("id"));
    return out;
  };
  EXPECT_EQ(visible(CallerScope{}), kAnonymousSees);
  EXPECT_EQ(visible(caller("I", {"fa", "fb"}, {"c1"})), kCallerSees);
  // With no families the community array moves up to $3, right after the identity at $2, and
  // fam-mine disappears.
  EXPECT_EQ(visible(caller("I", {}, {"c1"})), (std::set<std::string>{"fed", "bio", "self-me", "com-mine"}));
}

}  // namespace
}  // namespace orvim::persist::store::scope_bind
