// Trace ingest on each back end: the same signed batches give the same
// summaries, refusals and stored rows on SQLite and on Postgres. Then what
// only Postgres shows: the rows match SQLite's column for column, a batch
// is one transaction across both tables, batches larger than one statement
// keep their ids and parents, and engines with pools of their own ingesting
// overlapping batches at once store every event and call exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "orvim-keyring/software_signer.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/ingest_store.hpp"
#include "persist/store/sqlite/traces.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/tests/postgres_support.hpp"
#include "persist/tests/queue_support.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/ingest.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::trace {
namespace {

namespace pg = store::postgres;
namespace sq = store::sqlite;
using federation::testing::key_record;
using federation::testing::Signer;

enum class Backend { Sqlite, Postgres };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Where a trace's rows go and what its signer claims.
struct TraceInput {
  std::string trace_id;
  const Signer* signer = nullptr;
  std::string agent;  // agent_id_hash; empty: the signer's registered identity_ref
  std::string scope_members;  // extra trace members, e.g. R"("cohort_scope":"self",)"
  const Signer* pq_signer = nullptr;  // signs the ML-DSA half instead of `signer`
};

// A complete trace with three components (a thought, an LLM call, an action
// result carrying audit fields), hybrid-signed over its canonical bytes.
std::string signed_trace(const TraceInput& in) {
  const std::string agent = in.agent.empty() ? "ref:" + in.signer->key_id : in.agent;
  const std::string body =
      R"({"trace_id":")" + in.trace_id + R"(","thought_id":"th-)" + in.trace_id + R"(","agent_id_hash":")" +
      agent + R"(","started_at":"2026-03-01T12:00:00.250Z","completed_at":"2026-03-01T12:00:03Z",)"
      R"("trace_level":"generic","trace_schema_version":"2.7.0",)" + in.scope_members +
      R"("components":[)"
      R"({"component_type":"observation","event_type":"THOUGHT_START","timestamp":"2026-03-01T12:00:00.250Z",)"
      R"("data":{"attempt_index":0,"agent_name":"scout","step_point":"start","note":"10.50"}},)"
      R"({"component_type":"llm","event_type":"LLM_CALL","timestamp":"2026-03-01T12:00:01.125Z",)"
      R"("data":{"attempt_index":0,"handler_name":"plan","service_name":"llm","duration_ms":12.5,"status":"ok",)"
      R"("model":"m-1","prompt_tokens":10,"completion_tokens":20,"cost_usd":0.25,"timestamp":)"
      R"("2026-03-01T12:00:01.125Z"}},)"
      R"({"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2026-03-01T12:00:02Z",)"
      R"("data":{"attempt_index":0,"audit_sequence_number":7,"audit_entry_hash":"ab","audit_signature":5,)"
      R"("llm_calls":1,"tokens_total":30,"cost_usd":0.5,"scores":[0.25,10.50,3]}}],)"
      R"("signature_key_id":")" + in.signer->key_id + R"(","signature":"")";
  auto parsed = read_complete_trace(body + "}");
  EXPECT_TRUE(parsed.has_value());
  std::string message;
  persist::write_canonical_json_value(message, *canonical_trace_value(*parsed));
  auto [ed, pq] = in.signer->sign(as_bytes(message));
  if (in.pq_signer != nullptr) pq = in.pq_signer->sign(as_bytes(message)).second;
  return body.substr(0, body.size() - 2) + "\"" + ed + R"(","signature_ml_dsa_65":")" + pq +
         R"(","pubkey_ml_dsa_65":")" + in.signer->pq_pub_b64 + "\"}";
}

std::string batch_of(const std::vector<TraceInput>& traces) {
  std::string events;
  for (const auto& t : traces) {
    if (!events.empty()) events += ",";
    events += R"({"event_type":"complete_trace","trace_level":"generic","trace":)" + signed_trace(t) + "}";
  }
  return R"({"events":[)" + events +
         R"(],"batch_timestamp":"2026-03-01T12:00:05Z","consent_timestamp":"2026-03-01T11:00:00Z",)"
         R"("trace_level":"generic","trace_schema_version":"2.7.0"})";
}

// One back end with its directory, ingest store and an engine signer.
class Store {
 public:
  Store(Backend backend, const std::string& dsn, const std::shared_ptr<keyring::HardwareSigner>& signer,
        std::size_t pool = 4)
      : backend_(backend) {
    if (backend == Backend::Sqlite) {
      conn_ = federation::testing::open_store();
      dir_ = federation::testing::open_directory(conn_);
      store_ = std::make_unique<sq::SqliteIngestStore>(*conn_);
    } else {
      auto opened = pg::open_postgres_store(dsn, pg::PoolOptions{pool, std::chrono::milliseconds(5000)});
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
      pg_ = opened->backend;
      dir_ = pg::PostgresDirectory::create(pg_);
      store_ = std::make_unique<pg::PostgresIngestStore>(pg_);
    }
    ctx_.store = store_.get();
    ctx_.scrubber = std::make_shared<engine::NullScrubber>();
    ctx_.signer = signer;
    ctx_.signing_key_id = "node-key";
  }

  federation::FederationDirectory& dir() { return *dir_; }
  IngestStore& store() { return *store_; }
  Result<BatchSummary, IngestError> ingest(const std::string& body, VerifyMode mode = VerifyMode::Full) {
    return receive_and_persist(as_bytes(body), mode, ctx_);
  }

  // Runs statements written for both back ends; "%" stands for the
  // schema prefix.
  void sql(std::string text) {
    std::string out;
    for (char c : text) out += c == '%' ? (backend_ == Backend::Postgres ? "rododazaz." : "") : std::string(1, c);
    if (backend_ == Backend::Sqlite) {
      ASSERT_TRUE(conn_->lock()->execute_batch(out).has_value()) << out;
    } else {
      auto c = pg_->pool().get();
      ASSERT_TRUE(c.has_value());
      auto done = (*c)->exec_script(out);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
  }
  // The first column of the first row of a one-value query, as text.
  std::string value(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '%' ? (backend_ == Backend::Postgres ? "rododazaz." : "") : std::string(1, c);
    if (backend_ == Backend::Sqlite) {
      auto locked = conn_->lock();
      auto st = locked->prepare(out);
      EXPECT_TRUE(st.has_value());
      if (!st || !st->step().value_or(false)) return "<none>";
      return st->is_null(0) ? "<null>" : std::string(st->column_text(0));
    }
    auto c = pg_->pool().get();
    auto r = (*c)->exec("SELECT (" + out + ")::text AS v");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r || r->rows() == 0) return "<none>";
    auto v = r->row(0).opt_text("v");
    return v && *v ? **v : "<null>";
  }
  std::int64_t count(const std::string& table) { return std::stoll(value("SELECT COUNT(*) FROM %" + table)); }

  std::vector<TraceEventRow> events() {
    constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
    auto rows = pg_ ? pg::fetch_trace_events_page(*pg_, 0, kAll, std::nullopt)
                    : sq::fetch_trace_events_page(*conn_, 0, kAll, std::nullopt);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
    return rows ? *rows : std::vector<TraceEventRow>{};
  }

  const std::shared_ptr<pg::PostgresBackend>& pg_backend() const { return pg_; }

 private:
  Backend backend_;
  std::shared_ptr<sq::GuardedConnection> conn_;
  std::shared_ptr<pg::PostgresBackend> pg_;
  std::shared_ptr<federation::FederationDirectory> dir_;
  std::unique_ptr<IngestStore> store_;
  IngestContext ctx_;
};

class IngestFixture {
 protected:
  std::shared_ptr<keyring::HardwareSigner> engine_signer() {
    auto s = *keyring::SoftwareEd25519Signer::create(keys_.file("keyring"), "node-key");
    EXPECT_TRUE(s->generate_key().has_value());
    return s;
  }
  // The steward registers itself and the agents it vouches for.
  static void register_keys(Store& s, std::initializer_list<const Signer*> agents, const Signer& steward) {
    ASSERT_TRUE(s.dir().put_public_key(key_record(steward, "steward", steward)).has_value());
    for (const Signer* a : agents) ASSERT_TRUE(s.dir().put_public_key(key_record(*a, "agent", steward)).has_value());
  }

  queue::testing::TempDir keys_;
  Signer steward{"steward-1", 1};
  Signer agent{"agent-1", 2};
  Signer other{"agent-2", 3};
};

class IngestContract : public IngestFixture, public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Postgres) {
      auto server = pg::testing::server_dsn();
      if (!server) GTEST_SKIP() << pg::testing::kNoServer;
      db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
    }
    store_ = std::make_unique<Store>(GetParam(), db_ ? db_->dsn() : "", engine_signer());
    register_keys(*store_, {&agent, &other}, steward);
  }

  std::unique_ptr<pg::testing::ScratchDatabase> db_;
  std::unique_ptr<Store> store_;
};

TEST_P(IngestContract, AVerifiedBatchIsStoredOnceWithItsCalls) {
  Store& s = *store_;
  const std::string body = batch_of({{"t1", &agent}, {"t2", &agent}, {"t3", &other}});
  auto first = s.ingest(body);
  ASSERT_TRUE(first) << first.error().display;
  EXPECT_EQ(*first, (BatchSummary{3, 9, 0, 3, 0, 3}));
  auto again = s.ingest(body);
  ASSERT_TRUE(again) << again.error().display;
  EXPECT_EQ(*again, (BatchSummary{3, 0, 9, 0, 0, 3}));
  EXPECT_EQ(s.count("trace_events"), 9);
  EXPECT_EQ(s.count("trace_llm_calls"), 3);

  // Every call names the LLM_CALL event it was read from.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_llm_calls AS c JOIN %trace_events AS e ON e.event_id = "
                    "c.parent_event_id AND e.event_type = 'LLM_CALL' AND e.trace_id = c.trace_id"),
            "3");
  // Audit columns come from action results only, and only in their types.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_events WHERE audit_sequence_number = 7 AND audit_entry_hash = 'ab' "
                    "AND audit_signature IS NULL AND event_type = 'ACTION_RESULT'"),
            "3");
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_events WHERE audit_sequence_number IS NOT NULL AND event_type <> "
                    "'ACTION_RESULT'"),
            "0");
  // Ids follow the batch: a trace's components in their order.
  const auto rows = s.events();
  ASSERT_EQ(rows.size(), 9u);
  const char* order[] = {"THOUGHT_START", "LLM_CALL", "ACTION_RESULT"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(as_str(rows[i].event_type), order[i % 3]) << i;
    EXPECT_EQ(rows[i].trace_id, "t" + std::to_string(i / 3 + 1));
    EXPECT_TRUE(rows[i].signature_verified);
    EXPECT_EQ(rows[i].verification_source, VerificationSource::Persist);
  }
}

TEST_P(IngestContract, RefusedBatchesStoreNothing) {
  Store& s = *store_;
  Signer stranger{"stranger", 9};
  // The revoked key: its steward revoked it a second ago.
  Signer revoked{"agent-r", 4};
  ASSERT_TRUE(s.dir().put_public_key(key_record(revoked, "agent", steward)).has_value());
  const UtcTime now{utc_now().seconds - 1, 0};
  auto rev = federation::testing::revocation("00000000-0000-4000-8000-0000000000a1", steward, revoked.key_id, now, now);
  ASSERT_TRUE(s.dir().put_revocation(rev).has_value());
  // The expired key.
  Signer expired{"agent-x", 5};
  ASSERT_TRUE(s.dir().put_public_key(key_record(expired, "agent", steward)).has_value());
  s.sql("UPDATE %federation_keys SET valid_until = '2026-01-02T00:00:00+00:00' WHERE key_id = 'agent-x'");

  struct Case {
    const char* name;
    TraceInput bad;
    const char* kind;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"unknown key", {"b1", &stranger}, "verify_unknown_key", std::nullopt},
      {"revoked key", {"b1", &revoked}, "verify_unknown_key", std::nullopt},
      {"expired key", {"b1", &expired}, "verify_unknown_key", std::nullopt},
      {"signer bound to another agent", {"b1", &agent, "ref:agent-2"}, "verify_signer_not_bound", std::nullopt},
      {"ML-DSA half of another key", {"b1", &agent, "", "", &other}, "verify_hybrid_failed", "verify_hybrid_crypto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good trace before the bad one: the batch is refused whole.
    auto r = s.ingest(batch_of({{"good", &agent}, c.bad}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_EQ(s.count("trace_events"), 0);
    EXPECT_EQ(s.count("trace_llm_calls"), 0);
  }
}

// A trace whose signer is not found is refused, and the warning counts the
// keys valid now and names the five smallest of them, in order.
TEST_P(IngestContract, AnUnknownSignerIsReportedWithTheValidKeysCountAndSample) {
  Store& s = *store_;
  const Signer extra[] = {Signer{"k-d", 14}, Signer{"k-b", 12}, Signer{"k-c", 13}, Signer{"k-a", 11},
                          Signer{"agent-0x", 15}};
  for (const Signer& k : extra) ASSERT_TRUE(s.dir().put_public_key(key_record(k, "agent", steward)).has_value());
  s.sql("UPDATE %federation_keys SET valid_until = '2026-01-02T00:00:00+00:00' WHERE key_id = 'agent-0x'");
  Signer stranger{"stranger", 9};
  auto refused_with = [&](std::string trace_id) {
    std::vector<std::pair<std::string, std::string>> seen;
    log::set_sink(
        [&](const log::Event& e) {
          if (e.message.find("verify_unknown_key") == std::string_view::npos) return;
          for (const auto& f : e.fields) {
            if (f.name == "accord_public_keys_size" || f.name == "accord_public_keys_sample") {
              seen.emplace_back(std::string(f.name), f.value);
            }
          }
        },
        log::Level::Warn);
    auto r = s.ingest(batch_of({{std::move(trace_id), &stranger}}));
    log::clear_sink();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, "verify_unknown_key");
    }
    return seen;
  };
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(refused_with("u1"), (Seen{{"accord_public_keys_size", "7"},
                                      {"accord_public_keys_sample", "agent-1,agent-2,k-a,k-b,k-c"}}));
  s.sql("UPDATE %federation_keys SET valid_until = '2026-01-02T00:00:00+00:00'");
  EXPECT_EQ(refused_with("u2"), (Seen{{"accord_public_keys_size", "0"}, {"accord_public_keys_sample", ""}}));
}

// The census behind the unknown-signer warning answers alike on both back
// ends for every sample size it is asked for, a negative one included (the
// statement's LIMIT then sets no bound).
TEST_P(IngestContract, TheKeyCensusSamplesAsManyKeysAsItsLimitAllows) {
  const UtcTime now = utc_now();
  const std::vector<std::string> all{agent.key_id, other.key_id, steward.key_id};
  const std::pair<std::int64_t, std::vector<std::string>> cases[] = {
      {0, {}}, {2, {agent.key_id, other.key_id}}, {5, all}, {-1, all}};
  for (const auto& [limit, sample] : cases) {
    SCOPED_TRACE(limit);
    auto census = store_->store().count_and_sample_public_keys(limit, now);
    ASSERT_TRUE(census.has_value()) << census.error().display();
    EXPECT_EQ(census->count, 3);
    EXPECT_EQ(census->sample, sample);
  }
}

// The failed-check warning shows the signature's first 16 characters, not
// its first 16 bytes: a signature text that is not base64 at all must not
// be cut inside a character (the warning would carry broken UTF-8).
TEST_P(IngestContract, TheFailedCheckWarningShowsTheSignaturesFirstSixteenCharacters) {
  Store& s = *store_;
  std::string body = batch_of({{"nb", &agent}});
  const std::string key = R"("signature":")";
  const std::size_t at = body.find(key) + key.size();
  const std::string bogus = std::string(15, 'A') + "\xC3\xA9\xC3\xA9" "BB";
  body.replace(at, body.find('"', at) - at, bogus);
  std::vector<std::string> prefixes;
  log::set_sink(
      [&](const log::Event& e) {
        if (!e.message.starts_with("orvim-persist: verify_hybrid_failed")) return;
        for (const auto& f : e.fields) {
          if (f.name == "signature_b64_prefix") prefixes.push_back(f.value);
        }
      },
      log::Level::Warn);
  auto r = s.ingest(body);
  log::clear_sink();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail.value_or(""), "verify_hybrid_base64");
  EXPECT_EQ(prefixes, std::vector<std::string>{std::string(15, 'A') + "\xC3\xA9"});
  EXPECT_EQ(s.count("trace_events"), 0);
}

// A failing lookup of the writer's identity fails the batch with the store's
// error, worded as the directory's occurrence lookup.
TEST_P(IngestContract, AFailedIdentityLookupFailsTheBatch) {
  Store& s = *store_;
  s.sql("ALTER TABLE %federation_identity_occurrences RENAME TO occurrences_gone");
  auto r = s.ingest(batch_of({{"self", &agent, "", R"("cohort_scope":"self",)"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "store_backend");
  EXPECT_EQ(r.error().display.rfind("backend: resolve_identity_for_occurrence: lookup_identity_for_occurrence: ", 0), 0u)
      << r.error().display;
  EXPECT_EQ(s.count("trace_events"), 0);
}

// A roster that cannot be read fails the batch in the words of the
// directory listing the writer admission asks, inside the admission's own.
TEST_P(IngestContract, AFailedRosterLookupFailsTheBatch) {
  const struct {
    const char* table;
    const char* scope;
    const char* prefix;
  } cases[] = {
      {"federation_families", "family", "backend: admission_family_key_ids: list_families_for_member: "},
      {"federation_communities", "community", "backend: admission_community_key_ids: list_communities_for_member: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    Store& s = *store_;
    s.sql(std::string("ALTER TABLE %") + c.table + " RENAME TO roster_gone");
    auto r = s.ingest(batch_of({{std::string("t-") + c.scope, &agent, "",
                                 std::string(R"("cohort_scope":")") + c.scope + R"(","cohort_target_id":"g-1",)"}}));
    s.sql(std::string("ALTER TABLE %roster_gone RENAME TO ") + c.table);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, "store_backend");
    EXPECT_EQ(r.error().display.rfind(c.prefix, 0), 0u) << r.error().display;
    EXPECT_EQ(s.count("trace_events"), 0);
  }
}

TEST_P(IngestContract, ScopesPlaceRowsByTheSignersIdentityAndMemberships) {
  Store& s = *store_;
  Signer person{"person-1", 6};
  Signer family{"family-1", 7};
  Signer later{"person-0", 8};
  ASSERT_TRUE(s.dir().put_public_key(key_record(person, "human", steward)).has_value());
  ASSERT_TRUE(s.dir().put_public_key(key_record(family, "family", steward)).has_value());
  ASSERT_TRUE(s.dir().put_public_key(key_record(later, "human", steward)).has_value());
  // agent-1 is an occurrence of person-1 and, bound later though stored
  // first, of person-0: the earliest-asserted binding names the identity,
  // whatever the storage order. The family lists person-1, and has revoked
  // agent-2's identity (itself) since.
  s.sql(
      "INSERT INTO %federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, asserted_at, "
      "persist_row_hash) VALUES ('person-0', 'agent-1', 'agent', '2026-01-05T00:00:00+00:00', 'h');"
      "INSERT INTO %federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, asserted_at, "
      "persist_row_hash) VALUES ('person-1', 'agent-1', 'agent', '2026-01-01T00:00:00+00:00', 'h');"
      "INSERT INTO %federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
      "persist_row_hash) VALUES ('family-1', 'f', '[{\"key_id\":\"person-1\"},{\"key_id\":\"agent-2\",\"joined_at\":"
      "\"2026-01-01T00:00:00+00:00\"}]', '2026-01-01T00:00:00+00:00', 'founder_only', 'h');"
      "INSERT INTO %federation_family_membership_revocations (family_key_id, removed_identity_key_id, removed_at, "
      "effective_at, persist_row_hash) VALUES ('family-1', 'agent-2', '2026-01-02T00:00:00+00:00', "
      "'2026-01-02T00:00:00+00:00', 'h')");

  auto stored = s.ingest(batch_of({{"self", &agent, "", R"("cohort_scope":"self",)"},
                                   {"fam", &agent, "", R"("cohort_scope":"family","cohort_target_id":"family-1",)"}}));
  ASSERT_TRUE(stored) << stored.error().display;
  EXPECT_EQ(stored->trace_events_inserted, 6u);
  for (const auto& r : s.events()) {
    EXPECT_EQ(r.cohort_target_id, r.cohort_scope == "self" ? "person-1" : "family-1") << r.trace_id;
  }

  auto refused =
      s.ingest(batch_of({{"fam2", &other, "", R"("cohort_scope":"family","cohort_target_id":"family-1",)"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, "write_scope_refused");
  EXPECT_EQ(refused.error().detail, "scope_no_family_membership");

  // Under pre_verified a signer-placed scope needs the trace's own proof.
  auto unproven = s.ingest(batch_of({{"self2", &agent, "", R"("cohort_scope":"self",)", &other}}),
                           VerifyMode::TrustPreVerified);
  ASSERT_FALSE(unproven.has_value());
  EXPECT_EQ(unproven.error().detail, "scope_unauthenticated_suppressed_cohort");
  EXPECT_EQ(s.count("trace_events"), 6);
}

INSTANTIATE_TEST_SUITE_P(Backends, IngestContract, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backend_name);

class PostgresIngest : public IngestFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pg::testing::server_dsn();
    if (!server) GTEST_SKIP() << pg::testing::kNoServer;
    db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
  }
  std::unique_ptr<pg::testing::ScratchDatabase> db_;
};

// `select` (one text) of every row of `table`, in `order`.
std::vector<std::string> table_rows(Store& s, const std::string& select, const std::string& table,
                                    const std::string& order) {
  std::vector<std::string> out;
  const std::int64_t n = s.count(table);
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(s.value("SELECT " + select + " FROM %" + table + " ORDER BY " + order + " LIMIT 1 OFFSET " +
                          std::to_string(i)));
  }
  return out;
}

TEST_F(PostgresIngest, StoresTheRowsSqliteStores) {
  const auto signer = engine_signer();
  Store lite(Backend::Sqlite, "", signer);
  Store pgs(Backend::Postgres, db_->dsn(), signer);
  const std::string body = batch_of({{"t1", &agent, "", R"("cohort_scope":"self",)"}, {"t2", &other}});
  for (Store* s : {&lite, &pgs}) {
    register_keys(*s, {&agent, &other}, steward);
    auto r = s->ingest(body);
    ASSERT_TRUE(r) << r.error().display;
  }
  auto a = lite.events();
  auto b = pgs.events();
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    // Payloads as the host reads them (keys ordered), times, scrub
    // signatures (deterministic) and every other column alike; the event
    // ids and the instants of the two runs' scrubs differ.
    // (The SQLite feed keeps payloads as stored text until the host reads them.)
    EXPECT_EQ(*event_payload_text_checked(a[i]), *event_payload_text_checked(b[i]));
    EXPECT_EQ(event_ts_text(a[i].ts), event_ts_text(b[i].ts));
    for (auto* r : {&a[i], &b[i]}) {
      r->event_id = 0;
      r->payload = json::Value::object();
      r->stored_payload.reset();
      ASSERT_TRUE(r->scrub_timestamp.has_value());
      EXPECT_EQ(r->scrub_timestamp->nanos % 1000, 0u);
      r->scrub_timestamp.reset();
    }
    EXPECT_EQ(a[i], b[i]);
  }
  const std::string audit = "COALESCE(CAST(audit_sequence_number AS TEXT), '-') || '|' || COALESCE(audit_entry_hash, "
                            "'-') || '|' || COALESCE(audit_signature, '-')";
  const auto audits = table_rows(lite, audit, "trace_events", "event_id");
  EXPECT_EQ(std::count(audits.begin(), audits.end(), "7|ab|-"), 2);
  EXPECT_EQ(audits, table_rows(pgs, audit, "trace_events", "event_id"));
  const std::string call =
      "trace_id || '|' || parent_event_type || '|' || CAST(parent_attempt_index AS TEXT) || '|' || "
      "CAST(attempt_index AS TEXT) || '|' || CAST(duration_ms AS TEXT) || '|' || handler_name || '|' || "
      "service_name || '|' || model || '|' || CAST(prompt_tokens AS TEXT) || '|' || CAST(completion_tokens AS TEXT) "
      "|| '|' || CAST(cost_usd AS TEXT) || '|' || status || '|' || COALESCE(base_url, '-') || '|' || "
      "COALESCE(error_class, '-')";
  const auto calls = table_rows(lite, call, "trace_llm_calls", "call_id");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls, table_rows(pgs, call, "trace_llm_calls", "call_id"));
}

// Whether a signer key is usable is the server's answer, whatever time the
// engine holds: one key ends an hour after the server's now, another ended
// an hour before it, and an engine clock a day behind or a day ahead
// changes neither the lookup nor the unknown-key census.
TEST_F(PostgresIngest, SignerKeysAreJudgedByTheServersClock) {
  Store s(Backend::Postgres, db_->dsn(), engine_signer());
  register_keys(s, {&agent, &other}, steward);
  s.sql("UPDATE %federation_keys SET valid_until = NOW() + INTERVAL '1 hour' WHERE key_id = '" + agent.key_id +
        "'; UPDATE %federation_keys SET valid_until = NOW() - INTERVAL '1 hour' WHERE key_id = '" + other.key_id +
        "'");
  const UtcTime server_now = utc_now();
  for (const std::int64_t skew : {-86'400, 86'400}) {
    SCOPED_TRACE(skew);
    const UtcTime engine_now{server_now.seconds + skew, 0};
    auto live = s.store().lookup_signer_key(agent.key_id, engine_now);
    ASSERT_TRUE(live.has_value()) << live.error().display();
    EXPECT_TRUE(live->has_value());
    auto ended = s.store().lookup_signer_key(other.key_id, engine_now);
    ASSERT_TRUE(ended.has_value()) << ended.error().display();
    EXPECT_FALSE(ended->has_value());
    auto census = s.store().count_and_sample_public_keys(5, engine_now);
    ASSERT_TRUE(census.has_value()) << census.error().display();
    EXPECT_EQ(census->count, 2);
    EXPECT_EQ(census->sample, (std::vector<std::string>{agent.key_id, steward.key_id}));
  }
}

// A signer key column the row reader cannot take fails the lookup with the
// reader's own error, which names the column.
TEST_F(PostgresIngest, AnUnreadableSignerKeyFailsWithTheColumnsError) {
  Store s(Backend::Postgres, db_->dsn(), engine_signer());
  register_keys(s, {&agent}, steward);
  s.sql("ALTER TABLE %federation_keys ALTER COLUMN pubkey_ed25519_base64 DROP NOT NULL; UPDATE %federation_keys SET "
        "pubkey_ed25519_base64 = NULL WHERE key_id = '" + agent.key_id + "'");
  auto looked = s.store().lookup_signer_key(agent.key_id, utc_now());
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().code(), "store_backend");
  EXPECT_EQ(looked.error().display(), "backend: decode column pubkey_ed25519_base64: unexpected NULL");
  auto r = s.ingest(batch_of({{"t1", &agent}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, "store_backend");
  EXPECT_EQ(s.count("trace_events"), 0);
}

// Rows as ingest builds them, for the store's own contract.
std::vector<TraceEventRow> event_rows(int n) {
  std::vector<TraceEventRow> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    TraceEventRow& r = rows[static_cast<std::size_t>(i)];
    r.trace_id = "t" + std::to_string(i);
    r.thought_id = "th";
    r.event_type = ReasoningEventType::LlmCall;
    r.ts = UtcTime{1'772'366'400, 123'456'789};  // stored at the microsecond
    r.agent_id_hash = "a";
    r.signature = "s";
    r.signing_key_id = "k";
    r.schema_version = "2.7.0";
  }
  return rows;
}
TraceLlmCallRow call_of(std::size_t event_index, std::string trace_id) {
  TraceLlmCallRow l;
  l.trace_id = std::move(trace_id);
  l.thought_id = "th";
  l.handler_name = "h";
  l.service_name = "s";
  l.event_index = event_index;
  return l;
}

// A batch on a session of its own goes in by COPY; on a session its caller
// holds inside a transaction, by statements. Both store the same values,
// whatever characters the texts hold.
TEST_F(PostgresIngest, CopiedBatchesStoreWhatStatementsStore) {
  Store s(Backend::Postgres, db_->dsn(), engine_signer(), 1);
  const std::vector<std::string> ids = {"tab\tid", "line\nid", "back\\slash", "\\N", "cr\rid", "utf-\xc3\xa9\xe2\x9c\x93"};
  auto batch = [&](const std::string& prefix) {
    auto rows = event_rows(static_cast<int>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      TraceEventRow& r = rows[i];
      r.trace_id = prefix + ids[i];
      r.payload.set("note", json::Value::string("tab\there\\N\nline " + ids[i]));
      r.agent_name = i % 2 ? std::optional<std::string>("agent\t" + ids[i]) : std::nullopt;
      r.cost_usd = 0.1 + 0.2 * static_cast<double>(i);
      r.cost_tokens = static_cast<std::int32_t>(i);
      r.scrub_timestamp = UtcTime{1'772'366'400 + static_cast<std::int64_t>(i), 654'321'000};
      r.pii_scrubbed = i % 3 == 0;
      r.signature_ml_dsa_65 = std::string(4412, 'A' + static_cast<char>(i));
    }
    std::vector<TraceLlmCallRow> calls{call_of(0, rows[0].trace_id), call_of(3, rows[3].trace_id)};
    return std::make_pair(rows, calls);
  };
  // Statements this session has prepared that write event rows.
  const std::string inserts =
      "SELECT count(*) FROM pg_prepared_statements WHERE starts_with(statement, 'INSERT INTO rododazaz.trace_events (')";

  auto [copied_rows, copied_calls] = batch("c");
  auto copied = s.store().insert_trace_batch(copied_rows, copied_calls);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->trace_events_inserted, ids.size());
  EXPECT_EQ(copied->trace_llm_calls_inserted, 2u);
  EXPECT_EQ(s.value(inserts), "0");  // the pool's one session copied

  auto [stated_rows, stated_calls] = batch("s");
  {
    auto lease = pg::pg_acquire_client(s.pg_backend()->pool());
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->exec_script("START TRANSACTION").has_value());
    auto stated = s.store().insert_trace_batch(stated_rows, stated_calls);
    ASSERT_TRUE(stated) << stated.error().display();
    EXPECT_EQ(stated->trace_events_inserted, ids.size());
    EXPECT_EQ(stated->trace_llm_calls_inserted, 2u);
    ASSERT_TRUE((*lease)->exec_script("COMMIT").has_value());
  }
  EXPECT_NE(s.value(inserts), "0");

  // Row by row, every column but the id and the prefix alike; the calls'
  // parents are their own events.
  const std::string event = "substr(trace_id, 2) || '|' || (to_jsonb(t) - 'event_id' - 'trace_id')::text";
  const auto events = table_rows(s, event, "trace_events t", "left(trace_id, 1), substr(trace_id, 2)");
  ASSERT_EQ(events.size(), 2 * ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(events[i], events[ids.size() + i]) << i;
  EXPECT_NE(events[0].find("tab\\there"), std::string::npos) << events[0];
  const std::string call = "substr(trace_id, 2) || '|' || (to_jsonb(t) - 'call_id' - 'trace_id' - 'parent_event_id')::text";
  const auto calls = table_rows(s, call, "trace_llm_calls t", "left(trace_id, 1), substr(trace_id, 2)");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], calls[2]);
  EXPECT_EQ(calls[1], calls[3]);
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_llm_calls AS c JOIN %trace_events AS e ON e.event_id = "
                    "c.parent_event_id AND e.trace_id = c.trace_id"),
            "4");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_events WHERE substr(trace_id, 2) = '" + ids[i] + "'"), "2") << i;
  }
}

TEST_F(PostgresIngest, ABatchIsOneTransactionAcrossBothTables) {
  Store s(Backend::Postgres, db_->dsn(), engine_signer());
  auto events = event_rows(3);
  std::vector<TraceLlmCallRow> calls{call_of(0, "t0"), call_of(1, "t1")};
  calls[1].attempt_index = 2147483648u;
  auto r = s.store().insert_trace_batch(events, calls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "backend: attempt_index 2147483648 exceeds i32::MAX");
  calls[1].attempt_index = 0;
  calls[1].parent_attempt_index = 2147483648u;
  EXPECT_EQ(s.store().insert_trace_batch(events, calls).error().display(),
            "backend: parent_attempt_index 2147483648 exceeds i32::MAX");
  EXPECT_EQ(s.count("trace_events"), 0);

  // The server refuses the calls' statement after the events' went in: the
  // whole batch goes, and the session serves the next batch.
  calls[1].parent_attempt_index = 0;
  calls[1].prompt = std::string("\xff");
  auto late = s.store().insert_trace_batch(events, calls);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().detail.starts_with("insert trace_llm_calls: ")) << late.error().detail;
  EXPECT_EQ(s.count("trace_events"), 0);
  EXPECT_EQ(s.count("trace_llm_calls"), 0);
  calls[1].prompt.reset();
  auto stored = s.store().insert_trace_batch(events, calls);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_EQ(stored->trace_events_inserted, 3u);
  EXPECT_EQ(stored->trace_llm_calls_inserted, 2u);
  s.sql("DELETE FROM %trace_llm_calls; DELETE FROM %trace_events");

  events[2].attempt_index = 2147483648u;
  EXPECT_EQ(s.store().insert_trace_batch(events, {}).error().display(),
            "backend: attempt_index 2147483648 exceeds i32::MAX (postgres INT)");
  events[2].attempt_index = 0;
  events[2].cohort_scope = "galaxy";  // the table's closed set refuses it
  auto refused = s.store().insert_trace_batch(events, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().detail.starts_with("insert trace_events: ")) << refused.error().detail;
  EXPECT_EQ(s.count("trace_events"), 0);
  EXPECT_EQ(s.store().insert_trace_batch({}, calls)->trace_events_inserted, 0u);
  EXPECT_EQ(s.count("trace_llm_calls"), 0);
}

TEST_F(PostgresIngest, BatchesLargerThanOneStatementKeepTheirIdsAndParents) {
  Store s(Backend::Postgres, db_->dsn(), engine_signer());
  // Ten full statements and a tail of 44 rows (statements of 32, 8 and 4).
  const int n = static_cast<int>(pg::kEventRowsPerStatement) * 10 + 44;
  ASSERT_GT(n, 2400);
  auto events = event_rows(n);
  // Row 1700 repeats row 10 (other statement, same key): the first is kept.
  events[1700].trace_id = "t10";
  events[1700].payload.set("second", json::Value::boolean(true));
  std::vector<TraceLlmCallRow> calls;
  for (std::size_t i : {std::size_t{5}, std::size_t{1200}, std::size_t{1700}, std::size_t{2400}}) {
    calls.push_back(call_of(i, events[i].trace_id));
  }
  auto w = s.store().insert_trace_batch(events, calls);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->trace_events_inserted, static_cast<std::uint64_t>(n - 1));
  EXPECT_EQ(w->trace_llm_calls_inserted, 3u);  // the repeat's call is not stored
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_events WHERE payload ? 'second'"), "0");
  // Ids follow the batch, and each call's parent is its own event.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_events AS a JOIN %trace_events AS b ON "
                    "CAST(substr(a.trace_id, 2) AS INT) < CAST(substr(b.trace_id, 2) AS INT) AND a.event_id > b.event_id"),
            "0");
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM %trace_llm_calls AS c JOIN %trace_events AS e ON e.event_id = "
                    "c.parent_event_id AND e.trace_id = c.trace_id"),
            "3");
  EXPECT_EQ(s.value("SELECT MIN(ts) FROM %trace_events"), "2026-03-01 12:00:00.123456+00");
}

TEST_F(PostgresIngest, EnginesIngestingOverlappingBatchesAtOnceStoreEachEventOnce) {
  const auto signer = engine_signer();
  Store one(Backend::Postgres, db_->dsn(), signer, 4);
  Store two(Backend::Postgres, db_->dsn(), signer, 4);
  register_keys(one, {&agent, &other}, steward);
  // Eight batches over twelve traces, each sharing traces with others in
  // the opposite order.
  std::vector<std::string> bodies;
  for (int b = 0; b < 8; ++b) {
    std::vector<TraceInput> traces;
    for (int i = 0; i < 6; ++i) {
      const int t = (b % 2 == 0) ? (b + i) % 12 : (b + 5 - i) % 12;
      traces.push_back({"c" + std::to_string(t), t % 2 ? &agent : &other});
    }
    bodies.push_back(batch_of(traces));
  }
  std::vector<std::thread> threads;
  std::vector<std::string> errors(bodies.size());
  std::atomic<std::uint64_t> inserted{0};
  std::atomic<std::uint64_t> calls{0};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = (i % 2 ? one : two).ingest(bodies[i]);
      if (!r) {
        errors[i] = r.error().display;
        return;
      }
      inserted += r->trace_events_inserted;
      calls += r->trace_llm_calls_inserted;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(inserted.load(), 36u);
  EXPECT_EQ(calls.load(), 12u);
  EXPECT_EQ(one.count("trace_events"), 36);
  EXPECT_EQ(two.count("trace_llm_calls"), 12);
}

TEST_F(PostgresIngest, OverlappingWritesInOppositeOrdersAllCommit) {
  Store s(Backend::Postgres, db_->dsn(), engine_signer(), 8);
  // Eight writers of the same 1500 events, half of them in reverse order:
  // taken row by row as given, two such writers would each wait for a key
  // the other holds.
  const auto forward = event_rows(1500);
  const std::vector<TraceEventRow> backward(forward.rbegin(), forward.rend());
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  std::atomic<std::uint64_t> inserted{0};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto w = s.store().insert_trace_batch(i % 2 ? backward : forward, {});
      if (w) inserted += w->trace_events_inserted;
      else errors[i] = w.error().display();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(inserted.load(), 1500u);
  EXPECT_EQ(s.count("trace_events"), 1500);
}

}  // namespace
}  // namespace orvim::persist::trace
