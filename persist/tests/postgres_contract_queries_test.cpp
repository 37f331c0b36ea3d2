// The trace queries on both back ends: the same stored rows give the same
// answer texts on SQLite and on Postgres for every read, filter, page and
// caller scope, and the answers hold the figures worked out here by hand.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "persist/cache/result_cache.hpp"

#include "base/json.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/ingest_store.hpp"
#include "persist/store/postgres/trace_queries.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/migrations.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/store/sqlite/trace_queries.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store {
namespace {

namespace pgt = postgres::testing;
namespace tr = trace;

// One stored trace event, filled by position. `verified` and `domain` come last with defaults, so
// a row that needs another domain must spell out `verified` too, as the t3 rows do with `true,
// "ops"`.
struct Ev {
  std::int64_t id;
  const char* trace;
  const char* task;  // nullptr: none
  const char* type;
  int attempt;
  int second;  // 2026-03-01T12:00:SS
  const char* agent;
  const char* payload;
  const char* scope;
  const char* target;  // nullptr: none
  bool verified = true;
  const char* domain = "general";
};

// Three agents: "a" stores one federation trace and one trace scoped to
// itself; "b" one federation and one family trace (family "fam-1"); "c" one
// community trace. Trace t1 carries two LLM calls, t3 one.
const Ev kEvents[] = {
    {1, "t1", "qa_1", "THOUGHT_START", 0, 1, "a",
     R"({"thought_type":"standard","thought_depth":2,"task_description":"what is 2+2"})", "federation", nullptr},
    {2, "t1", "qa_1", "DMA_RESULTS", 0, 2, "a",
     R"({"csdma_plausibility_score":0.5,"dsdma_domain_alignment":0.25,"dsdma_domain":"math"})", "federation", nullptr},
    {3, "t1", "qa_1", "DMA_RESULTS", 1, 3, "a", R"({"csdma_plausibility_score":0.25,"dsdma_domain_alignment":0.75})",
     "federation", nullptr},
    {4, "t1", "qa_1", "CONSCIENCE_RESULT", 0, 4, "a",
     R"({"conscience_passed":true,"action_was_overridden":false,"entropy_passed":true})", "federation", nullptr},
    {5, "t1", "qa_1", "CONSCIENCE_RESULT", 1, 5, "a",
     R"({"conscience_passed":false,"action_was_overridden":true,"entropy_passed":true})", "federation", nullptr},
    {6, "t1", "qa_1", "LLM_CALL", 0, 6, "a", R"({"model":"m1"})", "federation", nullptr},
    {7, "t1", "qa_1", "LLM_CALL", 1, 7, "a", R"({"model":"m2"})", "federation", nullptr},
    {8, "t1", "qa_1", "ACTION_RESULT", 0, 8, "a", R"({"action_executed":"SPEAK","success":true})", "federation",
     nullptr},
    {9, "t2", "discord_7", "THOUGHT_START", 0, 10, "a", R"({"thought_type":"follow_up","thought_depth":1})", "self",
     "a", false},
    {10, "t2", "discord_7", "ACTION_RESULT", 0, 11, "a", R"({"action_executed":"defer","success":false})", "self", "a",
     false},
    {11, "t3", "real_user_api_1", "THOUGHT_START", 0, 20, "b", R"({"thought_depth":3,"task_description":"hi"})",
     "federation", nullptr, true, "ops"},
    {12, "t3", "real_user_api_1", "LLM_CALL", 0, 21, "b", R"({})", "federation", nullptr, true, "ops"},
    {13, "t3", "real_user_api_1", "IDMA_RESULT", 0, 22, "b",
     R"({"idma_k_eff":1.5,"idma_correlation_risk":0.25,"idma_fragility_flag":true,"idma_phase":"stable"})",
     "federation", nullptr, true, "ops"},
    {14, "t4", "wakeup_1", "THOUGHT_START", 0, 30, "b", R"({"thought_depth":0})", "family", "fam-1"},
    {15, "t5", nullptr, "THOUGHT_START", 0, 40, "c", R"({"thought_type":"standard"})", "community", "com-1"},
};

// One stored LLM call. `parent` is the id of the LLM_CALL event it belongs to, and `attempt` fills
// both attempt columns of the insert.
struct Call {
  const char* trace;
  std::int64_t parent;
  int attempt;
  int second;
  const char* model;
  const char* status;
  int prompt_tokens;
  double cost;
};

// Parents 6, 7 and 12 are the three LLM_CALL events above. The costs are binary fractions, so
// their sums are exact and the tests can compare doubles with EXPECT_EQ: 0.5 + 0.25 + 0.125 is
// exactly 0.875.
const Call kCalls[] = {
    {"t1", 6, 0, 6, "m1", "ok", 100, 0.5},
    {"t1", 7, 1, 7, "m2", "timeout", 50, 0.25},
    {"t3", 12, 0, 21, "m1", "ok", 10, 0.125},
};

// Trace t3 had personal data scrubbed.
bool scrubbed(const Ev& e) { return std::string_view(e.trace) == "t3"; }

// Pads to two digits, so 5 gives "2026-03-01T12:00:05+00:00". The argument must lie in 0 to 59.
// The inserts and the filter windows both use this text, so a window bound can fall exactly on a
// stored event.
std::string ts_text(int second) {
  return "2026-03-01T12:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "+00:00";
}

// The trace level is fixed at 'generic' and the signing key at 'key', and the tests rely on both:
// the scrub figures are grouped under "generic", and the per-key erasures pass "key". The callers
// must bind 18 values in this order.
const char* kInsertEvent =
    "INSERT INTO {T}trace_events (event_id, trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_name, "
    "agent_id_hash, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, deployment_domain, verification_source, cohort_scope, "
    "cohort_target_id) VALUES ({1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, 'generic', {10}, {11}, {12}, {13}, 'sig', "
    "'key', {14}, '2.7.0', {15}, {16}, 'persist', {17}, {18})";

// `{4}` appears twice, so one bound value sets the parent's attempt index and the call's own. That
// works only because both dialects get numbered placeholders. No completion tokens are inserted,
// which is why the expected total for them is 0.
const char* kInsertCall =
    "INSERT INTO {T}trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, parent_attempt_index, "
    "attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, cost_usd, status) VALUES "
    "({1}, {2}, {3}, 'LLM_CALL', {4}, {4}, {5}, 12.5, 'handler', 'service', {6}, {7}, {8}, {9})";

// The statement with `{T}` as the schema prefix and `{n}` as the dialect's
// n-th placeholder.
std::string dialect(std::string sql, const std::string& schema, char mark) {
  // With the schema "rododazaz." and the mark '$', `{T}trace_events` becomes
  // `rododazaz.trace_events` and `{14}` becomes `$14`; with an empty schema and '?' they become
  // `trace_events` and `?14`. Payload JSON is bound as a parameter and never passes through here,
  // so its braces are not taken for placeholders.
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // Tested before the plain brace, or `{T}` would be written out as a placeholder named T.
    if (sql.compare(i, 3, "{T}") == 0) {
      out += schema;
      // Two here and one from the loop step skip the three characters of `{T}`.
      i += 2;
    } else if (sql[i] == '{') {
      // Each `{` in the statement needs its closing brace, since the text between the two is
      // copied as the placeholder's number.
      const std::size_t end = sql.find('}', i);
      out += mark;
      out += sql.substr(i + 1, end - i - 1);
      i = end;
    } else {
      out += sql[i];
    }
  }
  return out;
}

// Members are destroyed in reverse order, so this holder lets go of the Postgres backend before
// the scratch database that backend is connected to. Keep `db` declared ahead of `pg`.
struct Stores {
  std::unique_ptr<sqlite::GuardedConnection> lite;
  std::unique_ptr<pgt::ScratchDatabase> db;
  std::shared_ptr<postgres::PostgresBackend> pg;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own in-memory
// SQLite store and its own scratch database, both holding the same rows. That is what lets some
// tests erase rows or rename tables without disturbing the others.
class QueriesContract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pgt::server_dsn();
    // Skipping in SetUp also keeps the test body from running, so the null pointers left in `s_`
    // are never used. The SQLite half is skipped as well, because a comparison needs both stores.
    if (!server) GTEST_SKIP() << pgt::kNoServer;
    // An in-memory database belongs to the one connection that opened it, so the migrations, the
    // inserts and the later reads must all go through this connection, which is moved into the
    // guard below.
    auto c = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(c);
    ASSERT_TRUE(sqlite::run_sqlite_migrations("sqlite", *c));
    s_.lite = std::make_unique<sqlite::GuardedConnection>(std::move(*c));
    s_.db = std::make_unique<pgt::ScratchDatabase>(*server);
    // No separate migration step follows for Postgres: fill() inserts straight away, so the tables
    // have to exist once this call returns.
    auto opened = postgres::open_postgres_store(s_.db->dsn());
    ASSERT_TRUE(opened) << opened.error().message;
    s_.pg = opened->backend;
    // A fatal assertion inside fill() only returns from fill(). It can stay the last step of SetUp
    // because GoogleTest does not run the body of a test whose SetUp recorded a fatal failure.
    fill();
  }

  void fill() {
    // The SQLite lock and the pooled Postgres client are held for the whole fill and released on
    // return, before a test body starts to read.
    auto lite = s_.lite->lock();
    auto client = s_.pg->pool().get();
    ASSERT_TRUE(client) << client.error();
    for (const auto& e : kEvents) {
      // A null pointer is stored as SQL NULL, not as an empty string. Trace t5 has no task at all,
      // and the task reads must treat that alike on both stores.
      const std::optional<std::string> task = e.task ? std::optional<std::string>(e.task) : std::nullopt;
      const std::optional<std::string> target = e.target ? std::optional<std::string>(e.target) : std::nullopt;
      // Only ACTION_RESULT rows carry the cost columns, here events 8 and 10; the other rows store
      // NULL in all three.
      const bool action = std::string_view(e.type) == "ACTION_RESULT";
      // The arguments follow the placeholders 1 to 18, and the Postgres list below must keep the
      // same order. SQLite takes the two flags as 0 or 1, where Postgres gets real booleans.
      ASSERT_TRUE(lite->execute(dialect(kInsertEvent, "", '?'), e.id, std::string(e.trace), "th-" + std::string(e.trace),
                                task, std::string(e.type), e.attempt, ts_text(e.second), "name-" + std::string(e.agent),
                                std::string(e.agent), std::string(e.payload),
                                action ? std::optional<std::int64_t>(2) : std::nullopt,
                                action ? std::optional<std::int64_t>(420) : std::nullopt,
                                action ? std::optional<double>(0.0125) : std::nullopt, e.verified ? 1 : 0,
                                scrubbed(e) ? 1 : 0,
                                std::string(e.domain), std::string(e.scope), target));
      using P = postgres::PgParam;
      // The same statement and values as above, now with the schema prefix and `$n` marks. A
      // column added to one list has to be added to the other, or the stores no longer hold the
      // same rows.
      auto r = (*client)->exec(
          dialect(kInsertEvent, "rododazaz.", '$'),
          {P::i64(e.id), P::text(e.trace), P::text("th-" + std::string(e.trace)), P::opt_text(task), P::text(e.type),
           P::i64(e.attempt), P::text(ts_text(e.second)), P::text("name-" + std::string(e.agent)), P::text(e.agent),
           P::text(e.payload), action ? P::i64(2) : P::null(), action ? P::i64(420) : P::null(),
           action ? P::f64(0.0125) : P::null(), P::boolean(e.verified), P::boolean(scrubbed(e)), P::text(e.domain),
           P::text(e.scope), P::opt_text(target)});
      ASSERT_TRUE(r) << r.error().message;
    }
    for (const auto& c : kCalls) {
      ASSERT_TRUE(lite->execute(dialect(kInsertCall, "", '?'), std::string(c.trace), "th-" + std::string(c.trace),
                                c.parent, c.attempt, ts_text(c.second), std::string(c.model), c.prompt_tokens, c.cost,
                                std::string(c.status)));
      using P = postgres::PgParam;
      // Nine values are bound although the statement has ten marks, because `$4` is used for both
      // attempt columns.
      auto r = (*client)->exec(dialect(kInsertCall, "rododazaz.", '$'),
                               {P::text(c.trace), P::text("th-" + std::string(c.trace)), P::i64(c.parent),
                                P::i64(c.attempt), P::text(ts_text(c.second)), P::text(c.model),
                                P::i64(c.prompt_tokens), P::f64(c.cost), P::text(c.status)});
      ASSERT_TRUE(r) << r.error().message;
    }
  }

  static tr::CallerScope scope_of(const char* identity, std::vector<std::string> families = {},
                                  std::vector<std::string> communities = {}) {
    tr::CallerScope s;
    // A null identity yields a default scope, and any families or communities passed along with it
    // are dropped.
    if (identity == nullptr) return s;
    s.authenticated = true;
    // Both key ids get the same identity, so the tests do not tell apart a caller whose two ids
    // differ.
    s.occurrence_key_id = identity;
    s.identity_key_id = identity;
    s.family_key_ids = std::move(families);
    s.community_key_ids = std::move(communities);
    return s;
  }

  // The scopes every read is run under.
  struct Named {
    // Tests pick a scope by comparing this text, so renaming one means changing the tests that
    // look for it.
    const char* name;
    tr::CallerScope scope;
  };
  std::vector<Named> scopes() const {
    // The order counts as well as the names: the paging test takes index 1 as agent a. Identity
    // "z" owns no stored rows, so the family and community members see extra traces purely through
    // their memberships, and the stranger sees none beyond the federation ones.
    return {{"unauthenticated", scope_of(nullptr)},
            {"agent a", scope_of("a")},
            {"family member", scope_of("z", {"fam-1"})},
            {"community member", scope_of("z", {}, {"com-1"})},
            {"stranger", scope_of("z")}};
  }

  // Runs `read` on both back ends; both must succeed with the same text,
  // which is returned.
  template <class Sq, class Pg>
  std::string same(const std::string& what, Sq sqlite_read, Pg pg_read) {
    // Each reader is a generic callable that gets the store itself and returns either a value or
    // an error. The value may be a string or an optional string.
    auto a = sqlite_read(*s_.lite);
    auto b = pg_read(*s_.pg);
    EXPECT_TRUE(a) << what << ": " << (a ? "" : a.error().message);
    EXPECT_TRUE(b) << what << ": " << (b ? "" : b.error().message);
    // The failure is already recorded by then, so the empty text only lets the caller's loop go on
    // to the next combination.
    if (!a || !b) return "";
    // This compares the raw results, so key order and number spelling must match too. It also
    // comes before text_of(), so an absent value on one side never equals the literal text "None"
    // on the other.
    EXPECT_EQ(*a, *b) << what;
    return text_of(*a);
  }
  static std::string text_of(const std::string& s) { return s; }
  static std::string text_of(const std::optional<std::string>& s) { return s ? *s : "None"; }

  Stores s_;
};

// Collects one string field from every item of a page, in page order. Text that does not parse
// gives an empty list, which equals an expectation of no traces; for pages from same() the failure
// has been recorded there already. A page that parses must have an "items" array.
std::vector<std::string> ids_of(const std::string& page, const char* key) {
  std::vector<std::string> out;
  auto v = json::parse(page);
  if (!v) return out;
  for (const auto& item : v->find("items")->as_array()) out.push_back(item.find(key)->as_string());
  return out;
}

TEST_F(QueriesContract, TraceSummariesAgreeAndFollowScopeFiltersAndPages) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    tr::TraceFilter filter;
    V unauthenticated;  // trace ids, newest first
  };
  tr::TraceFilter by_agent;
  by_agent.agent_id_hash = "b";
  tr::TraceFilter by_domain;
  by_domain.deployment_domain = "ops";
  tr::TraceFilter window;
  // Seconds 5 to 21 leave out the first events of t1 (1 to 8) and the last of t3 (20 to 22). Each
  // still has events strictly inside, so both are listed however the bounds themselves are
  // treated.
  window.time_window = tr::TimeWindow{*parse_rfc3339(ts_text(5)), *parse_rfc3339(ts_text(21))};
  tr::TraceFilter unverified;
  // Only t2 is unverified, and it is scoped to agent a, so an unauthenticated caller gets an empty
  // page.
  unverified.signature_verified = false;
  // Agent b has t3 in "ops" and t4 in "general". Both conditions together leave t4, which only a
  // member of fam-1 may see, so the unauthenticated expectation is empty.
  tr::TraceFilter combined = by_agent;
  combined.deployment_domain = "general";
  const Case cases[] = {{"everything", {}, {"t3", "t1"}},
                        {"agent b", by_agent, {"t3"}},
                        {"domain ops", by_domain, {"t3"}},
                        {"window cuts t1 and t3", window, {"t3", "t1"}},
                        {"unverified only", unverified, {}},
                        {"agent b in general", combined, {}}};
  // Six filters under five scopes give 30 comparisons of the two stores. Only the unauthenticated
  // pages are also checked against the ids worked out by hand.
  for (const auto& c : cases) {
    for (const auto& sc : scopes()) {
      const std::string what = std::string(c.name) + " / " + sc.name;
      const std::string page = same(
          what, [&](auto& conn) { return sqlite::list_trace_summaries(conn, sc.scope, c.filter, std::nullopt, 100); },
          [&](auto& b) { return postgres::pg_list_trace_summaries(b, sc.scope, c.filter, std::nullopt, 100); });
      if (std::string_view(sc.name) == "unauthenticated") {
        EXPECT_EQ(ids_of(page, "trace_id"), c.unauthenticated) << what;
      }
    }
  }
  // What each caller sees of the whole corpus.
  const std::pair<const char*, V> visible[] = {{"agent a", {"t3", "t2", "t1"}},
                                               {"family member", {"t4", "t3", "t1"}},
                                               {"community member", {"t5", "t3", "t1"}},
                                               {"stranger", {"t3", "t1"}}};
  // Reading SQLite alone is enough here, since the loop above compared the unfiltered page of both
  // stores for every scope. The names must match those in scopes(), because a row without a match
  // checks nothing.
  for (const auto& [name, want] : visible) {
    for (const auto& sc : scopes()) {
      if (std::string_view(sc.name) != name) continue;
      auto page = sqlite::list_trace_summaries(*s_.lite, sc.scope, {}, std::nullopt, 100);
      ASSERT_TRUE(page);
      EXPECT_EQ(ids_of(*page, "trace_id"), want) << name;
    }
  }

  // Pages of one, walked with the cursor each back end hands out.
  const auto all = scopes()[1].scope;
  std::optional<tr::TraceCursor> lc, pc;
  V walked;
  // Agent a sees three traces, so three pages of one are needed. The fourth turn leaves room for
  // an empty last page, and the fixed bound stops a cursor that never ends from hanging the test.
  for (int i = 0; i < 4; ++i) {
    auto a = sqlite::list_trace_summaries(*s_.lite, all, {}, lc, 1);
    auto b = postgres::pg_list_trace_summaries(*s_.pg, all, {}, pc, 1);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(*a, *b) << "page " << i;
    auto v = json::parse(*a);
    const json::Value* next = v->find("next_cursor");
    for (const auto& id : ids_of(*a, "trace_id")) walked.push_back(id);
    if (next->is_null()) break;
    // The cursor goes through its JSON text, as it would for a client that sends it back.
    auto cur = tr::read_trace_cursor(json::to_compact_string(*next));
    ASSERT_TRUE(cur);
    // The pages were just found equal as text, cursor included, so one parsed cursor serves both
    // stores.
    lc = pc = *cur;
  }
  EXPECT_EQ(walked, (V{"t3", "t2", "t1"}));
}

TEST_F(QueriesContract, OneTraceSummaryAndDetailAgreeWithTheHandFigures) {
  // "missing" is never stored. It and the traces hidden from a scope must come back as a
  // successful read without a value on both stores, since same() counts an error as a failure.
  for (const char* id : {"t1", "t2", "t3", "t4", "t5", "missing"}) {
    for (const auto& sc : scopes()) {
      const std::string what = std::string(id) + " / " + sc.name;
      same(what, [&](auto& conn) { return sqlite::get_trace_summary(conn, sc.scope, id); },
           [&](auto& b) { return postgres::pg_get_trace_summary(b, sc.scope, id); });
      same(what + " detail", [&](auto& conn) { return sqlite::get_trace_detail(conn, sc.scope, id); },
           [&](auto& b) { return postgres::pg_get_trace_detail(b, sc.scope, id); });
    }
  }
  auto t1 = postgres::pg_get_trace_summary(*s_.pg, scope_of(nullptr), "t1");
  // Two layers: the read succeeded, and it found the trace. Both must hold before `**t1` is read.
  ASSERT_TRUE(t1 && *t1);
  auto s = json::parse(**t1);
  ASSERT_TRUE(s);
  auto num = [&](const char* k) { return *s->find(k)->to_double(); };
  EXPECT_EQ(num("csdma_plausibility_score"), 0.375);  // (0.5 + 0.25) / 2
  // The mean over both DMA_RESULTS attempts: (0.25 + 0.75) / 2.
  EXPECT_EQ(num("dsdma_domain_alignment"), 0.5);
  EXPECT_FALSE(s->find("conscience_passed")->as_bool());  // one of two failed
  // Overriding combines the other way round from passing: one overridden attempt out of two makes
  // the trace overridden, while one failed attempt makes it not passed.
  EXPECT_TRUE(s->find("action_was_overridden")->as_bool());
  EXPECT_TRUE(s->find("entropy_passed")->as_bool());
  EXPECT_EQ(s->find("selected_action")->as_string(), "SPEAK");
  EXPECT_EQ(*s->find("thought_depth")->to_double(), 2);
  // The earliest and latest event times of t1, seconds 1 and 8. They were stored with "+00:00" and
  // come back with "Z", which both stores must do alike.
  EXPECT_EQ(s->find("started_at")->as_string(), "2026-03-01T12:00:01Z");
  EXPECT_EQ(s->find("completed_at")->as_string(), "2026-03-01T12:00:08Z");
  // Trace t1 has no IDMA_RESULT event. The key must still be present with a null value, because
  // the test dereferences what find() returns.
  EXPECT_TRUE(s->find("idma_k_eff")->is_null());

  auto detail = postgres::pg_get_trace_detail(*s_.pg, scope_of(nullptr), "t1");
  ASSERT_TRUE(detail && *detail);
  auto d = json::parse(**detail);
  // Events 1 to 8 belong to t1, one component for each event, and the two calls come from kCalls.
  EXPECT_EQ(d->find("components")->as_array().size(), 8u);
  EXPECT_EQ(d->find("llm_calls")->as_array().size(), 2u);
  // A trace the caller may not see does not exist for it.
  EXPECT_FALSE(*postgres::pg_get_trace_detail(*s_.pg, scope_of("z"), "t2"));
}

TEST_F(QueriesContract, TasksAndLlmCallsAgreeForEveryFilter) {
  // Index 0 is the filter without conditions, 1 to 5 are the task classes in the order listed, and
  // 6 is agent a. The Discord check further down uses index 2, so a class added ahead of it would
  // shift that check.
  std::vector<tr::TaskFilter> task_filters(1);
  for (auto c : {tr::TaskClass::QaEval, tr::TaskClass::Discord, tr::TaskClass::RealUserApi,
                 tr::TaskClass::WakeupRitual, tr::TaskClass::Other}) {
    tr::TaskFilter f;
    f.task_class = c;
    task_filters.push_back(f);
  }
  tr::TaskFilter by_agent;
  by_agent.agent_id_hash = "a";
  task_filters.push_back(by_agent);
  for (std::size_t i = 0; i < task_filters.size(); ++i) {
    for (const auto& sc : scopes()) {
      same("task filter " + std::to_string(i) + " / " + sc.name,
           [&](auto& conn) { return sqlite::list_tasks(conn, sc.scope, task_filters[i], std::nullopt, 100); },
           [&](auto& b) { return postgres::pg_list_tasks(b, sc.scope, task_filters[i], std::nullopt, 100); });
    }
  }
  // Agent a sees its discord task only through its own scope. (LIKE keeps
  // the case of letters on Postgres and ignores it on SQLite, so the fixture
  // spells its ids in lower case for the two stores to agree.)
  auto discord = postgres::pg_list_tasks(*s_.pg, scope_of("a"), task_filters[2], std::nullopt, 100);
  ASSERT_TRUE(discord);
  EXPECT_EQ(ids_of(*discord, "task_id"), (std::vector<std::string>{"discord_7"}));

  // Index 0 again has no conditions. emplace_back() returns the new filter, so each line below
  // sets a single field of a fresh one.
  std::vector<tr::LlmCallFilter> call_filters(1);
  call_filters.emplace_back().model = "m1";
  call_filters.emplace_back().status = tr::LlmCallStatus::Timeout;
  // The call inserts store no agent, so this condition depends on the events stored for the same
  // trace.
  call_filters.emplace_back().agent_id_hash = "b";
  call_filters.emplace_back().trace_id = "t1";
  // The call at second 7 lies exactly on the lower bound, so the stores must agree on whether a
  // bound counts as inside. The call at 21 is within, and the one at 6 is outside.
  call_filters.emplace_back().time_window = tr::TimeWindow{*parse_rfc3339(ts_text(7)), *parse_rfc3339(ts_text(30))};
  for (std::size_t i = 0; i < call_filters.size(); ++i) {
    for (const auto& sc : scopes()) {
      same("call filter " + std::to_string(i) + " / " + sc.name,
           [&](auto& conn) { return sqlite::list_llm_calls(conn, sc.scope, call_filters[i], std::nullopt, 100); },
           [&](auto& b) { return postgres::pg_list_llm_calls(b, sc.scope, call_filters[i], std::nullopt, 100); });
    }
  }
  // Newest first, walked two at a time on both back ends.
  std::optional<tr::LlmCallCursor> cursor;
  std::vector<std::string> seen;
  // Three calls at two a page: t3's "m1" at second 21 and t1's "m2" at 7, then t1's "m1" at 6. The
  // bound of three again leaves room for an empty last page.
  for (int i = 0; i < 3; ++i) {
    auto a = sqlite::list_llm_calls(*s_.lite, scope_of(nullptr), {}, cursor, 2);
    auto b = postgres::pg_list_llm_calls(*s_.pg, scope_of(nullptr), {}, cursor, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(*a, *b);
    auto v = json::parse(*a);
    for (const auto& item : v->find("items")->as_array()) seen.push_back(item.find("model")->as_string());
    if (v->find("next_cursor")->is_null()) break;
    // One cursor is enough for both stores, because the pages it came from were asserted equal.
    cursor = *tr::read_llm_call_cursor(json::to_compact_string(*v->find("next_cursor")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "m2", "m1"}));
}

TEST_F(QueriesContract, EventFeedGivesTheSameRowsAndRefusals) {
  // `after` is exclusive: 3 with limit 4 gives events 4 to 7, and 15 gives an empty page. With
  // agent "b" the feed gives events 11 to 14. The feed takes no caller scope, so the first case
  // returns all fifteen rows, the self, family and community ones included.
  for (const auto& [after, limit, agent] :
       {std::tuple<std::int64_t, std::int64_t, std::optional<std::string>>{0, 100, std::nullopt},
        {3, 4, std::nullopt},
        {0, std::numeric_limits<std::int64_t>::max(), std::string("b")},
        {15, 10, std::nullopt}}) {
    auto a = sqlite::fetch_trace_events_page(*s_.lite, after, limit, agent);
    auto b = postgres::fetch_trace_events_page(*s_.pg, after, limit, agent);
    ASSERT_TRUE(a && b);
    // Fatal on purpose, since the loop below indexes both pages by the size of the first.
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      // The two stores hand over the payload in different fields, stored text on SQLite and a
      // parsed value on Postgres, so it is compared as feed text first.
      auto pa = sqlite::feed_payload_text((*a)[i]);
      auto pb = sqlite::feed_payload_text((*b)[i]);
      ASSERT_TRUE(pa && pb);
      EXPECT_EQ(*pa, *pb);
      // Copies, so that the field each store used for the payload can be blanked. The equality
      // below then covers every other field of the row.
      auto ra = (*a)[i];
      auto rb = (*b)[i];
      ra.stored_payload.reset();
      rb.payload = json::Value::object();
      EXPECT_EQ(ra, rb) << "event " << ra.event_id;
    }
  }
  EXPECT_EQ(postgres::fetch_trace_events_page(*s_.pg, 3, 4, std::nullopt)->front().event_id, 4);
  // A negative limit reaches each database as it is: SQLite reads it as no
  // limit at all, Postgres refuses it. Neither back end widens it.
  for (const std::optional<std::string>& agent : {std::optional<std::string>{}, std::optional<std::string>("b")}) {
    auto lite = sqlite::fetch_trace_events_page(*s_.lite, 0, -1, agent);
    auto all = sqlite::fetch_trace_events_page(*s_.lite, 0, std::numeric_limits<std::int64_t>::max(), agent);
    ASSERT_TRUE(lite && all);
    // With -1, SQLite returns as many rows as with the largest possible limit, for all agents and
    // for agent b.
    EXPECT_EQ(lite->size(), all->size());
    auto pg = postgres::fetch_trace_events_page(*s_.pg, 0, -1, agent);
    ASSERT_FALSE(pg);
    // The text is built in layers: the kind of error, the name of the statement, then the server's
    // own message, which the next check looks for.
    EXPECT_TRUE(pg.error().display().starts_with("backend: fetch_trace_events_page: ")) << pg.error().display();
    EXPECT_NE(pg.error().display().find("LIMIT must not be negative"), std::string::npos) << pg.error().display();
  }

  // Limits and cursors are refused alike.
  auto bad_limit = postgres::pg_list_trace_summaries(*s_.pg, scope_of(nullptr), {}, std::nullopt, 0);
  auto lite_bad_limit = sqlite::list_trace_summaries(*s_.lite, scope_of(nullptr), {}, std::nullopt, 0);
  ASSERT_FALSE(bad_limit);
  ASSERT_FALSE(lite_bad_limit);
  // A limit of 0 is refused with the same wording on both stores, unlike the cursor refusals
  // below.
  EXPECT_EQ(bad_limit.error().message, lite_bad_limit.error().message);
  EXPECT_EQ(bad_limit.error().code(), "read_invalid_argument");
  // Each back end words its cursor refusals its own way.
  tr::TaskCursor v2{"v2", utc_now(), "x"};
  using Page = decltype(postgres::pg_list_tasks(*s_.pg, scope_of(nullptr), {}, v2, 5));
  // The last cursor has the supported version "v1", so it gets past the version check and reaches
  // the range check: 2147483648 is one more than the largest 32-bit signed integer. One array can
  // hold all three results because the task and call reads return the same type.
  const std::pair<Page, const char*> refusals[] = {
      {postgres::pg_list_tasks(*s_.pg, scope_of(nullptr), {}, v2, 5),
       "TaskCursor version v2 unsupported; v0.5.5 ships v1"},
      {postgres::pg_list_llm_calls(*s_.pg, scope_of(nullptr), {}, tr::LlmCallCursor{"v0", utc_now(), "t", 0}, 5),
       "LlmCallCursor version v0 unsupported; v0.5.5 ships v1"},
      {postgres::pg_list_llm_calls(*s_.pg, scope_of(nullptr), {},
                                   tr::LlmCallCursor{"v1", utc_now(), "t", 2147483648u}, 5),
       "last_attempt_index 2147483648 out of i32 range"},
  };
  for (const auto& [r, text] : refusals) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "read_invalid_cursor");
    EXPECT_EQ(r.error().message, text);
  }
  EXPECT_EQ(sqlite::list_tasks(*s_.lite, scope_of(nullptr), {}, v2, 5).error().message,
            "TaskCursor version v2 unsupported; v1 only");
}

TEST_F(QueriesContract, AggregatesAgreeAndCountEachTraceOnce) {
  // A whole day around the corpus, whose events all lie within one minute after noon, so the
  // window itself excludes nothing.
  const tr::TimeWindow day{*parse_rfc3339("2026-03-01T00:00:00Z"), *parse_rfc3339("2026-03-02T00:00:00Z")};
  // The SQLite read is handed a cache by its caller, while the Postgres one uses the cache its
  // backend owns. It is declared outside the loops so that the second pass finds what the first
  // one stored.
  cache::ResultCache lite_cache;
  auto without_time = [](std::string text) {
    auto v = json::parse(text);
    // Each store stamps its own evaluation time, so that field is set to null before comparing.
    // `cache_hit` stays in the text, which means the comparison covers SQLite's value too.
    v->set("evaluated_at_unix_ms", json::Value());
    return json::to_compact_string(*v);
  };
  // Index 0 has only the window, which all four share. Index 2 keeps t3 alone, the one trace with
  // a fragility flag, and is used again for the hand figure at the end.
  std::vector<tr::RepositoryFilter> repo(4);
  for (auto& f : repo) f.window = day;
  repo[1].task_classes = {tr::TaskClass::QaEval, tr::TaskClass::RealUserApi};
  repo[2].fragility_only = true;
  repo[3].deployment_domains = {"ops"};
  std::vector<tr::LlmCallFilter> costs(3);
  costs[1].model = "m1";
  costs[2].agent_id_hash = "a";
  tr::CorpusShapeFilter shape;
  shape.time_window = day;

  for (const auto& sc : scopes()) {
    const std::string who = sc.name;
    same(who + " scrub", [&](auto& conn) { return sqlite::aggregate_scrub_stats(conn, sc.scope, day); },
         [&](auto& b) { return postgres::pg_aggregate_scrub_stats(b, sc.scope, day); });
    same(who + " shape", [&](auto& conn) { return sqlite::corpus_shape(conn, sc.scope, shape); },
         [&](auto& b) { return postgres::pg_corpus_shape(b, sc.scope, shape); });
    for (std::size_t i = 0; i < costs.size(); ++i) {
      same(who + " costs " + std::to_string(i),
           [&](auto& conn) { return sqlite::aggregate_llm_costs(conn, sc.scope, costs[i]); },
           [&](auto& b) { return postgres::pg_aggregate_llm_costs(b, sc.scope, costs[i]); });
    }
    for (std::size_t i = 0; i < repo.size(); ++i) {
      // Computed, then served from each store's cache: the same either way.
      for (int pass = 0; pass < 2; ++pass) {
        auto a = sqlite::get_repository_statistics(*s_.lite, sc.scope, repo[i],
                                                   {lite_cache, std::chrono::seconds(30), std::chrono::seconds(3600)});
        auto b = postgres::pg_get_repository_statistics(
            *s_.pg, sc.scope, repo[i], {s_.pg->result_cache(), std::chrono::seconds(30), std::chrono::seconds(3600)});
        ASSERT_TRUE(a && b) << who << " repo " << i;
        EXPECT_EQ(without_time(*a), without_time(*b)) << who << " repo " << i << " pass " << pass;
        // A miss on the first pass and a hit on the second. As the cache is shared by all 20 pairs
        // of scope and filter, this also fails if two of them share an entry: the later one would
        // then hit on its first pass.
        EXPECT_EQ(json::parse(*b)->find("cache_hit")->as_bool(), pass == 1);
      }
    }
  }
  // Hand figures for the unauthenticated caller (t1 and t3 visible).
  auto scrub = json::parse(*postgres::pg_aggregate_scrub_stats(*s_.pg, scope_of(nullptr), day));
  // Both visible traces are generic, but only t3 is scrubbed. Its three events count as one trace,
  // so the figure is 1.
  EXPECT_EQ(json::to_compact_string(*scrub->find("by_trace_level")), R"({"generic":1})");
  EXPECT_EQ(scrub->find("envelopes_scrubbed")->number_text(), "1");
  auto cost = json::parse(*postgres::pg_aggregate_llm_costs(*s_.pg, scope_of(nullptr), {}));
  // Tokens are 100 + 50 + 10 = 160, and the one error is the call that timed out.
  EXPECT_EQ(json::to_compact_string(*cost->find("totals")),
            R"({"call_count":3,"prompt_tokens":160,"completion_tokens":0,"cost_usd":0.875,"error_count":1})");
  auto agent_a = json::parse(*postgres::pg_aggregate_llm_costs(*s_.pg, scope_of(nullptr), costs[2]));
  // Agent a's two calls: 0.5 + 0.25.
  EXPECT_EQ(*agent_a->find("totals")->find("cost_usd")->to_double(), 0.75);
  auto classes = json::parse(*postgres::pg_corpus_shape(*s_.pg, scope_of("a"), shape));
  // Agent a sees t1, t2 and t3, one for each class. Trace t1 adds 1, not 8, although it has eight
  // events.
  EXPECT_EQ(json::to_compact_string(*classes->find("by_task_class")), R"({"qa_eval":1,"discord":1,"real_user_api":1})");
  auto fragile = json::parse(*postgres::pg_get_repository_statistics(
      *s_.pg, scope_of(nullptr), repo[2], {s_.pg->result_cache(), std::chrono::seconds(30), std::chrono::seconds(3600)}));
  EXPECT_EQ(fragile->find("sample_count")->number_text(), "1");
}

TEST_F(QueriesContract, ErasuresRemoveTheSameRowsAndAuditOnce) {
  // Every stored event carries the signing key "key", so the ten deleted rows show that the agent
  // narrows the erasure, not the key alone.
  auto lite_key = sqlite::delete_traces_for_agent(*s_.lite, "a", "key", false);
  auto pg_key = postgres::pg_delete_traces_for_agent(*s_.pg, "a", "key", false);
  ASSERT_TRUE(lite_key && pg_key);
  // Agent a: ten events in t1 and t2, two calls in t1.
  for (const auto* r : {&*lite_key, &*pg_key}) {
    EXPECT_EQ(r->trace_events_deleted, 10u);
    EXPECT_EQ(r->trace_llm_calls_deleted, 2u);
    EXPECT_EQ(r->federation_keys_deleted, 0u);
  }
  for (int round = 0; round < 2; ++round) {
    auto a = sqlite::delete_traces_for_agent_id_hash(*s_.lite, "b");
    auto b = postgres::pg_delete_traces_for_agent_id_hash(*s_.pg, "b");
    ASSERT_TRUE(a && b);
    for (const auto* r : {&*a, &*b}) {
      // Agent b owns events 11 to 14 and the single call of t3. The second round finds nothing
      // left and must succeed with zeros rather than fail.
      EXPECT_EQ(r->trace_events, round == 0 ? 4u : 0u);
      EXPECT_EQ(r->trace_llm_calls, round == 0 ? 1u : 0u);
      EXPECT_EQ(r->detection_events_tombstoned, 0u);
    }
  }
  // One audit row on each back end (the repeat touched nothing).
  {
    // The block limits how long the lock and the client are held; both must be released before the
    // reads below use the stores again.
    auto lite = s_.lite->lock();
    auto n = lite->prepare("SELECT COUNT(*) FROM hard_case_events WHERE kind = 'trace_erasure' AND target_key_id = 'b'");
    ASSERT_TRUE(n && *n->step());
    EXPECT_EQ(n->column_int64(0), 1);
    auto client = s_.pg->pool().get();
    ASSERT_TRUE(client);
    // The audit row carries the count of the round that deleted something, "4", so a row written
    // by the empty repeat would show up in the row count or in this minimum. `->>` yields text,
    // hence the comparison with a string.
    auto m = (*client)->exec(
        "SELECT COUNT(*) AS n, MIN(detail->>'trace_events') AS e FROM rododazaz.hard_case_events "
        "WHERE kind = 'trace_erasure' AND target_key_id = 'b'");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->row(0).i64("n"), 1);
    EXPECT_EQ(*m->row(0).text("e"), "4");
  }
  // Only agent c's trace is left, on both.
  for (const auto& sc : scopes()) {
    same(std::string("after erasure / ") + sc.name,
         [&](auto& conn) { return sqlite::list_trace_summaries(conn, sc.scope, {}, std::nullopt, 100); },
         [&](auto& b) { return postgres::pg_list_trace_summaries(b, sc.scope, {}, std::nullopt, 100); });
  }
  auto left = postgres::fetch_trace_events_page(*s_.pg, 0, 100, std::nullopt);
  ASSERT_TRUE(left);
  // 15 events less 10 of agent a and 4 of agent b. The feed ignores scopes, so it shows the
  // community event that most callers cannot see.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().agent_id_hash, "c");
}

// A failing statement of a Postgres read is "{statement}: {}" with the
// statement's own name: the table it reads is renamed away for the call.
TEST_F(QueriesContract, PostgresReadFailuresNameTheirStatement) {
  const tr::TimeWindow day{*parse_rfc3339("2026-03-01T00:00:00Z"), *parse_rfc3339("2026-03-02T00:00:00Z")};
  tr::CorpusShapeFilter shape;
  shape.time_window = day;
  tr::RepositoryFilter repo;
  repo.window = day;
  // An empty cache of its own, so the statistics cannot be answered from memory and have to run
  // their statement against the missing table.
  cache::ResultCache fresh;
  // A call that succeeds by mistake yields "succeeded", which matches none of the prefixes and
  // then appears in the failure text.
  auto message = [](const auto& r) { return r ? std::string("succeeded") : r.error().message; };
  const auto scope = scope_of(nullptr);
  struct Case {
    const char* table;
    // Kept as a function so that the read runs only while its table is renamed. The lambdas
    // capture the locals above by reference, and those outlive the array.
    std::function<std::string()> call;
    const char* prefix;
  };
  // The detail read is expected to fail under the name "get_trace_summary: ", so the name in the
  // text is that of the failing statement, not of the function called.
  const Case cases[] = {
      {"trace_events", [&] { return message(postgres::pg_get_trace_detail(*s_.pg, scope, "t1")); },
       "get_trace_summary: "},
      {"trace_events", [&] { return message(postgres::pg_aggregate_scrub_stats(*s_.pg, scope, day)); },
       "aggregate_scrub_stats: "},
      {"trace_events", [&] { return message(postgres::pg_corpus_shape(*s_.pg, scope, shape)); },
       "corpus_shape totals: "},
      {"trace_events",
       [&] {
         return message(postgres::pg_get_repository_statistics(
             *s_.pg, scope, repo, {fresh, std::chrono::seconds(30), std::chrono::seconds(3600)}));
       },
       "get_repository_statistics: "},
      {"trace_llm_calls", [&] { return message(postgres::pg_aggregate_llm_costs(*s_.pg, scope, {})); },
       "agg_llm_costs by_model: "},
      {"trace_events",
       [&] {
         // The feed returns another error type. Its `detail` starts at the statement name, without
         // the "backend: " that display() puts in front.
         auto r = postgres::fetch_trace_events_page(*s_.pg, 0, 10, std::nullopt);
         return r ? std::string("succeeded") : r.error().detail;
       },
       "fetch_trace_events_page: "},
  };
  for (const auto& c : cases) {
    // This client stays checked out during the call, so the pool must be able to give the read
    // another one. No transaction is opened here, so the rename takes effect for other connections
    // at once.
    auto client = s_.pg->pool().get();
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->exec(std::string("ALTER TABLE rododazaz.") + c.table + " RENAME TO moved_away"));
    const std::string got = c.call();
    // Renamed back before the result is checked, so a wrong prefix leaves the table in place for
    // the next case.
    ASSERT_TRUE((*client)->exec(std::string("ALTER TABLE rododazaz.moved_away RENAME TO ") + c.table));
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.prefix << " got " << got;
  }
}

// A failing step of a Postgres erasure names itself in the error and
// undoes the whole call: nothing of the agent is gone afterwards.
TEST_F(QueriesContract, AFailedErasureStepIsNamedAndUndoesTheCall) {
  // Uses EXPECT because the fatal assertions return without a value and cannot be used in a lambda
  // that returns one. A failed query gives -1, which no real count equals.
  auto count_of = [&](const char* sql) {
    auto client = s_.pg->pool().get();
    EXPECT_TRUE(client);
    auto r = (*client)->exec(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r->row(0).i64("n") : -1;
  };
  // The client goes back to the pool when the lambda returns, so none is held while an erasure
  // runs. A fatal assertion in here leaves only the lambda, not the test.
  auto rename = [&](const char* from, const char* to) {
    auto client = s_.pg->pool().get();
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->exec(std::string("ALTER TABLE rododazaz.") + from + " RENAME TO " + to));
  };
  const char* b_events = "SELECT COUNT(*) AS n FROM rododazaz.trace_events WHERE agent_id_hash = 'b'";
  const char* calls = "SELECT COUNT(*) AS n FROM rododazaz.trace_llm_calls";
  const std::int64_t events_before = count_of(b_events);
  const std::int64_t calls_before = count_of(calls);
  // Without rows to begin with, the unchanged counts checked below would prove nothing. Agent b
  // starts with four events.
  ASSERT_GT(events_before, 0);

  struct Case {
    const char* table;   // renamed away for the call
    const char* prefix;  // the error text's step
    // Chooses between the two erasure calls: by agent and key, or by agent id hash alone.
    bool per_key;
  };
  const Case cases[] = {
      {"hard_case_events", "emit trace_erasure audit: ", false},
      {"trace_llm_calls", "delete trace_llm_calls: ", false},
      {"trace_llm_calls", "delete trace_llm_calls: ", true},
  };
  for (const auto& c : cases) {
    rename(c.table, "moved_away");
    std::string err = "succeeded";
    // `err` keeps "succeeded" when the erasure goes through, and that fails the prefix check
    // below.
    if (c.per_key) {
      if (auto r = postgres::pg_delete_traces_for_agent(*s_.pg, "b", "key", false); !r) err = r.error().detail;
    } else {
      if (auto r = postgres::pg_delete_traces_for_agent_id_hash(*s_.pg, "b"); !r) err = r.error().detail;
    }
    // Must come before the counts, because one of them reads trace_llm_calls, the table that two
    // of the cases move away.
    rename("moved_away", c.table);
    EXPECT_TRUE(err.starts_with(c.prefix)) << c.table << ": " << err;
    // All of b's events must still be there after the failed step, and the count on the next line
    // must still include the call in t3.
    EXPECT_EQ(count_of(b_events), events_before) << c.table;
    EXPECT_EQ(count_of(calls), calls_before) << c.table;
  }
}

}  // namespace
}  // namespace orvim::persist::store
