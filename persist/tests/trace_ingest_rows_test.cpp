// Trace ingest below the pipeline: the decomposition of a trace into event
// and LLM call rows with its refusals, the signer key lookup's validity
// rules, and the single-transaction batch write with its dedup rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "persist/store/sqlite/traces.hpp"
#include "persist/store/sqlite/traces_llm_calls.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/ingest.hpp"
#include "persist/trace/llm_call.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::trace {
namespace {

namespace sq = store::sqlite;

// A trace of `version` with one component per `(event_type, data)` pair.
CompleteTrace trace_of(const std::string& version, const std::vector<std::pair<std::string, std::string>>& comps,
                       const std::string& trace_id = "t1") {
  // Each data text is spliced in as it stands, so it must be one complete JSON value. The
  // components share one timestamp, so rows of the same event type differ by what their data says,
  // such as the attempt index.
  std::string c;
  for (const auto& [type, data] : comps) {
    if (!c.empty()) c += ",";
    c += R"({"component_type":"action","event_type":")" + type +
         R"(","timestamp":"2025-01-01T00:00:00.250Z","data":)" + data + "}";
  }
  // The signature "s" and key id "k" are fillers. Extraction accepts them, and the signature test
  // overwrites both before it checks anything.
  const std::string text = R"({"trace_id":")" + trace_id +
                           R"(","thought_id":"th","agent_id_hash":"a","started_at":"2025-01-01T00:00:00Z",)"
                           R"("completed_at":"2025-01-01T00:00:01Z","trace_level":"generic","trace_schema_version":")" +
                           version + R"(","components":[)" + c + R"(],"signature":"s","signature_key_id":"k"})";
  // The text goes through the real reader, so the tests start from a trace as it would be parsed.
  // EXPECT is used because ASSERT needs a function returning void; a failed read prints the JSON
  // and hands back an empty trace.
  auto t = read_complete_trace(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : CompleteTrace{};
}

// The closing brace is left off on purpose: a caller appends "}" or further members and then "}".
// Since attempt_index and status are already present, appending either one again makes a repeated
// key, whose last value counts.
constexpr const char* kCall = R"({"handler_name":"h","service_name":"s","duration_ms":1.5,"status":"ok","attempt_index":0)";

TEST(TraceIngestRows, ExtractionRefusalsTable) {
  struct Case {
    const char* version;
    const char* type;
    std::string data;
    const char* code;  // "" for success
    std::string message;
  };
  // The limits are tested on both sides: 1024 passes and 1025 does not, and 2147483648 is one past
  // the largest signed 32-bit value. The version matters too. Under 2.7.9 a DMA_RESULTS without
  // attempt_index is refused, while the batch test below extracts the same empty data under 3.0.0.
  // A 2.7.9 call that gives one of the two parent fields is refused for the other.
  const std::vector<Case> cases = {
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":1024})", "", ""},
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":1025})", "schema_attempt_index_out_of_range",
       "attempt_index out of range: got 1025, max 1024"},
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":-3})", "schema_negative_attempt_index",
       "attempt_index must be non-negative, got -3"},
      {"3.0.0", "DMA_RESULTS", R"({"attempt_index":1.5})", "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got number"},
      {"3.0.0", "DMA_RESULTS", R"({"attempt_index":null})", "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got null"},
      {"2.7.0", "DMA_RESULTS", R"({"attempt_index":"2"})", "schema_field_type_mismatch",
       "field attempt_index has wrong type in component data: expected integer, got string"},
      {"2.7.9", "DMA_RESULTS", R"({})", "schema_missing_field", "missing required field: attempt_index"},
      {"3.0.0", "LLM_CALL", R"({})", "schema_malformed_json", "malformed JSON: missing field `handler_name`"},
      {"3.0.0", "LLM_CALL", std::string(kCall) + R"(,"status":"OK"})", "schema_malformed_json",
       "malformed JSON: unknown variant `OK` for `status`, expected one of `ok`, `timeout`, `rate_limited`, "
       "`model_not_available`, `instructor_retry`, `other_error`"},
      {"3.0.0", "LLM_CALL", std::string(kCall) + R"(,"prompt_tokens":2147483648})", "schema_malformed_json",
       "malformed JSON: invalid value for `prompt_tokens`: integer 2147483648 out of range"},
      {"2.7.9", "LLM_CALL", std::string(kCall) + R"(,"parent_attempt_index":0})", "schema_missing_field",
       "missing required field: data.parent_event_type"},
      {"2.7.9", "LLM_CALL", std::string(kCall) + R"(,"parent_event_type":"DMA_RESULTS"})", "schema_missing_field",
       "missing required field: data.parent_attempt_index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // One component per trace, so a refusal can come from nothing but the data under test.
    auto rows = extract_llm_call_summaries(trace_of(c.version, {{c.type, c.data}}));
    // A success case stops here, because error() below may be read only when extraction failed.
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(rows);
      continue;
    }
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().code(), c.code);
    EXPECT_EQ(rows.error().message(), c.message);
  }
}

TEST(TraceIngestRows, RowsCarryPerTraceValuesCostsAndCallDefaults) {
  // The first agent_name is a number and does not count as a name. The string in the second
  // component is the one used, and it reaches the rows before and after it as well as its own.
  const auto t = trace_of("3.0.0", {{"THOUGHT_START", R"({"agent_name":7})"},
                                    {"ACTION_RESULT", R"({"agent_name":"alpha","llm_calls":4294967301,"cost_cents":250})"},
                                    {"LLM_CALL", std::string(kCall) + R"(,"attempt_index":2,"status":{"timeout":null}})"}});
  auto rows = extract_llm_call_summaries(t);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->events.size(), 3u);
  for (const auto& r : rows->events) EXPECT_EQ(r.agent_name, "alpha");
  // Costs stay on the row of the component that reports them; the other rows hold no value rather
  // than zero.
  EXPECT_EQ(rows->events[0].cost_llm_calls, std::nullopt);
  // The count is cut to its low 32 bits rather than refused: 4294967301 is 2^32 + 5, which leaves
  // 5.
  EXPECT_EQ(rows->events[1].cost_llm_calls, 5);
  // Cents become dollars: 250 / 100 = 2.5.
  EXPECT_EQ(rows->events[1].cost_usd, 2.5);
  ASSERT_EQ(rows->llm_calls.size(), 1u);
  const auto& call = rows->llm_calls[0];
  // The appended status replaces the "ok" from kCall, and the one-key object holding null reads
  // like the plain string "timeout".
  EXPECT_EQ(call.status, LlmCallStatus::Timeout);
  // Under 3.0.0 a call may leave out its parent event type, and it then counts as its own parent
  // kind, LLM_CALL.
  EXPECT_EQ(call.parent_event_type, ReasoningEventType::LlmCall);
  EXPECT_EQ(call.parent_attempt_index, 2u);  // the component's attempt index (a repeated key keeps its last value)
  EXPECT_EQ(call.attempt_index, 2u);
  // The call data has no timestamp of its own, so the call takes the time of the event row made
  // from the same component.
  EXPECT_EQ(call.ts, rows->events[2].ts);
  // This is the position of the call's event row within rows->events, counted from 0. The batch
  // write relies on such a link to find the parent of a call.
  EXPECT_EQ(call.event_index, 2u);
}

// The call's own time is a UTC instant, read as leniently as the batch's
// times; its parent event type reads as an enumeration does anywhere in a
// trace (a one-key object holding null; an unknown name is UNKNOWN).
TEST(TraceIngestRows, CallSummaryReadsInstantsAndEventTypesInEveryForm) {
  // Both inputs name 02:00 UTC on 2025-01-01, which is 1735689600 + 7200 = 1735696800. The second
  // gives 03:00 at offset +01:00 with half a second, hence 500000000 in the nanosecond part. Its
  // lower-case event name matches no known one, so it reads as Unknown and is not refused.
  struct Case {
    std::string extra;
    UtcTime ts;
    ReasoningEventType parent;
  } cases[] = {
      {R"(,"timestamp":"2025-01-01 02:00:00 UTC","parent_event_type":{"DMA_RESULTS":null})", UtcTime{1735696800, 0},
       ReasoningEventType::DmaResults},
      {R"(,"timestamp":"2025-01-01T03:00:00.5+01:00","parent_event_type":"dma_results")",
       UtcTime{1735696800, 500000000}, ReasoningEventType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each extra text begins with a comma and leaves the object open, so the brace is added here.
    auto rows = extract_llm_call_summaries(trace_of("3.0.0", {{"LLM_CALL", std::string(kCall) + c.extra + "}"}}));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->llm_calls.size(), 1u);
    EXPECT_EQ(rows->llm_calls[0].ts, c.ts);
    EXPECT_EQ(rows->llm_calls[0].parent_event_type, c.parent);
  }
  // The object form is accepted only with null as its value. An empty object in that place makes
  // the whole call malformed, unlike an unknown name, which is let through.
  auto bad = extract_llm_call_summaries(
      trace_of("3.0.0", {{"LLM_CALL", std::string(kCall) + R"(,"parent_event_type":{"DMA_RESULTS":{}}})"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "schema_malformed_json");
}

// A directory key row with the columns the lookup reads.
void put_key(sq::GuardedConnection& g, const std::string& id, const std::string& from, const char* until) {
  // The lock lasts until the helper returns. The values are pasted into the SQL, so they must hold
  // no single quote; a null `until` becomes a bare NULL, meaning the key has no end date. The row
  // gives its own id as scrub_key_id and so refers to no other key.
  auto l = g.lock();
  auto r = l->execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
      "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('" + id + "', 'ed', 'pq', 'hybrid', 'agent', 'a', '" +
      from + "', " + (until ? "'" + std::string(until) + "'" : "NULL") + ", '{}', x'00', 's', '" + id +
      "', '2020-01-01T00:00:00+00:00', 'h')");
  // A failed ASSERT leaves this helper only; the calling test carries on without the row.
  ASSERT_TRUE(r) << r.error().message;
}

TEST(TraceIngestRows, SignerKeyValidityRules) {
  auto g = federation::testing::open_store();
  const UtcTime now{1'767'225'600, 0};  // 2026-01-01T00:00:00Z
  // The dates sit one hour either side of `now`: "expired" ended at 23:00 the evening before,
  // "later" ends at 01:00 and "future" starts at 01:00. A comparison turned the wrong way round
  // therefore changes a result.
  put_key(*g, "live", "2020-01-01T00:00:00+00:00", nullptr);
  put_key(*g, "expired", "2020-01-01T00:00:00+00:00", "2025-12-31T23:00:00+00:00");
  put_key(*g, "later", "2020-01-01T00:00:00+00:00", "2026-01-01T01:00:00+00:00");
  put_key(*g, "future", "2026-01-01T01:00:00+00:00", nullptr);
  put_key(*g, "revoked", "2020-01-01T00:00:00+00:00", nullptr);
  put_key(*g, "revoked_later", "2020-01-01T00:00:00+00:00", nullptr);
  {
    // Both revocations were recorded in 2025, but one takes effect in June 2025 and the other in
    // February 2026. With `now` at the start of 2026 only the first applies, so effective_at
    // decides and not revoked_at. The block ends the lock before the lookups, which are given the
    // guarded connection itself.
    auto l = g->lock();
    ASSERT_TRUE(l->execute_batch(
        "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, "
        "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash) VALUES "
        "('r1', 'revoked', 'live', '2025-01-01T00:00:00Z', '2025-06-01T00:00:00+00:00', '{}', x'00', 's', 'live', "
        "'2025-01-01T00:00:00Z', 'h'), "
        "('r2', 'revoked_later', 'live', '2025-01-01T00:00:00Z', '2026-02-01T00:00:00+00:00', '{}', x'00', 's', "
        "'live', '2025-01-01T00:00:00Z', 'h')"));
  }
  for (const auto& [id, usable] : std::vector<std::pair<std::string, bool>>{{"live", true},
                                                                           {"expired", false},
                                                                           {"later", true},
                                                                           {"future", false},
                                                                           {"revoked", false},
                                                                           {"revoked_later", true},
                                                                           {"absent", false}}) {
    auto k = sq::lookup_signer_key(*g, id, now);
    // An unusable or absent key is not an error: the lookup succeeds and holds no value. An error
    // is kept for a read that failed.
    ASSERT_TRUE(k) << id;
    EXPECT_EQ(k->has_value(), usable) << id;
  }
  // The five counted rows are live, later, future, revoked and revoked_later, so a start date
  // still to come or a revocation does not take a key out of the count. The sample is capped at 2
  // and comes in key id order, which puts "future" and "later" before "live".
  auto sample = sq::count_and_sample_public_keys(*g, 2, now);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->count, 5);  // the expiry rule only: expired is out
  EXPECT_EQ(sample->sample, (std::vector<std::string>{"future", "later"}));
}

// A usable key row whose key texts are held as blobs is damaged: the lookup
// fails naming the column instead of handing the bytes out as the key. An
// expired row is not read that far.
TEST(TraceIngestRows, SignerKeyTextsOfAnotherStorageClassFailTheLookup) {
  auto g = federation::testing::open_store();
  const UtcTime now{1'767'225'600, 0};
  put_key(*g, "ed_blob", "2020-01-01T00:00:00+00:00", nullptr);
  put_key(*g, "pq_blob", "2020-01-01T00:00:00+00:00", nullptr);
  put_key(*g, "expired_blob", "2020-01-01T00:00:00+00:00", "2025-12-31T23:00:00+00:00");
  {
    // The cast keeps the bytes and changes just the storage class, so a lookup that read the
    // column without checking its type would return a plausible key.
    auto l = g->lock();
    ASSERT_TRUE(l->execute_batch(
        "UPDATE federation_keys SET pubkey_ed25519_base64 = CAST(pubkey_ed25519_base64 AS BLOB) "
        "WHERE key_id IN ('ed_blob', 'expired_blob');"
        "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = CAST(pubkey_ml_dsa_65_base64 AS BLOB) "
        "WHERE key_id = 'pq_blob'"));
  }
  // The index in each message is the column's place in the lookup's own SELECT, so reordering that
  // list changes these texts.
  const std::pair<const char*, const char*> cases[] = {
      {"ed_blob", "backend: lookup_public_key: Invalid column type Blob at index: 0, name: pubkey_ed25519_base64"},
      {"pq_blob", "backend: lookup_public_key: Invalid column type Blob at index: 1, name: pubkey_ml_dsa_65_base64"},
  };
  for (const auto& [id, error] : cases) {
    auto k = sq::lookup_signer_key(*g, id, now);
    ASSERT_FALSE(k) << id;
    EXPECT_EQ(k.error().display(), error);
  }
  auto expired = sq::lookup_signer_key(*g, "expired_blob", now);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->has_value());
}

TEST(TraceIngestRows, ClassicalCheckThroughTheDirectory) {
  auto g = federation::testing::open_store();
  // The one seed yields the stored public key here and the signature further down, so the pair
  // matches by construction.
  const Bytes seed(32, 3);
  const std::string ed_b64 = base64_encode(*crypto::ed25519_public_key(seed));
  auto put = [&](const std::string& id, const std::string& pubkey_b64, const char* until) {
    // The lock is let go when the lambda returns, before the next put or the store uses the
    // connection. No ML-DSA key is given in this insert, and the "good" row must still verify.
    auto l = g->lock();
    auto r = l->execute_batch(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('" + id + "', '" + pubkey_b64 +
        "', 'hybrid', 'agent', 'a', '2020-01-01T00:00:00+00:00', " +
        (until ? "'" + std::string(until) + "'" : "NULL") + ", '{}', x'00', 's', '" + id +
        "', '2020-01-01T00:00:00+00:00', 'h')");
    ASSERT_TRUE(r) << r.error().message;
  };
  put("good", ed_b64, nullptr);
  // No time is passed to the directory check, so the end date lies in 2021, before the trace's own
  // times as well as the present clock.
  put("expired", ed_b64, "2021-01-01T00:00:00+00:00");
  put("short", base64_encode(Bytes(31, 1)), nullptr);
  sq::SqliteIngestStore store(*g);

  CompleteTrace t = trace_of("2.7.0", {{"DMA_RESULTS", R"({"attempt_index":0})"}});
  // The canonical bytes are taken while the trace still holds its filler signature and key id.
  // Both are replaced afterwards and the "good" case must still verify, so neither may be part of
  // what is signed.
  const std::string bytes = [&] {
    std::string out;
    write_canonical_json_value(out, *canonical_trace_value(t));
    return out;
  }();
  t.signature = base64_encode(*crypto::ed25519_sign(seed, as_bytes(bytes)));

  struct Case {
    const char* key_id;
    std::optional<VerifyErrorKind> kind;
    std::string message;
  };
  // An expired key is reported exactly like one that was never stored. A stored key of the wrong
  // length is a different failure: 31 bytes decode well but cannot be an Ed25519 key, which has
  // 32.
  for (const Case& c : {Case{"good", std::nullopt, ""},
                        Case{"expired", VerifyErrorKind::UnknownKey, "unknown signing key id: expired"},
                        Case{"absent", VerifyErrorKind::UnknownKey, "unknown signing key id: absent"},
                        Case{"short", VerifyErrorKind::InvalidSignature,
                             "invalid signature encoding: key lookup failed: public_key_base64 wrong length: got 31, "
                             "expected 32"}}) {
    t.signature_key_id = c.key_id;
    auto r = verify_trace_signature_via_directory(store, t);
    EXPECT_EQ(r.has_value(), !c.kind) << c.key_id;
    // The error exists only when the check failed, and the expected kind only when a failure is
    // wanted, so both are tested before either is read.
    if (!r && c.kind) {
      EXPECT_EQ(r.error().kind, *c.kind) << c.key_id;
      EXPECT_EQ(r.error().message(), c.message) << c.key_id;
    }
  }
  t.signature_key_id = "good";
  // The key is found and the signature is well formed, but thought_id no longer has the value that
  // was signed, so the check gets as far as the signature and fails there.
  t.thought_id = "other";
  auto tampered = verify_trace_signature_via_directory(store, t);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind, VerifyErrorKind::SignatureMismatch);
}

// Takes the lock itself, so the tests call it before they take their own. The table name is joined
// into the text because SQL cannot bind an identifier as a parameter.
std::int64_t count(sq::GuardedConnection& g, const char* table) {
  auto l = g.lock();
  auto s = l->prepare(std::string("SELECT COUNT(*) FROM ") + table);
  // COUNT(*) without grouping gives one row even for an empty table, so it is enough that the step
  // did not fail.
  EXPECT_TRUE(s && s->step());
  return s->column_int64(0);
}

TEST(TraceIngestRows, BatchWriteIsWholeAndStoresNothingTwice) {
  auto g = federation::testing::open_store();
  auto a = extract_llm_call_summaries(trace_of(
      "3.0.0", {{"ACTION_RESULT", R"({"audit_sequence_number":12,"audit_entry_hash":"h","audit_signature":7})"},
                {"LLM_CALL", std::string(kCall) + "}"}}));
  ASSERT_TRUE(a);
  auto w = sq::insert_trace_batch(*g, a->events, a->llm_calls);
  ASSERT_TRUE(w) << w.error().display();
  // An LLM_CALL component yields an event row as well as a call row, hence two events and one call
  // from two components.
  EXPECT_EQ(w->trace_events_inserted, 2u);
  EXPECT_EQ(w->trace_llm_calls_inserted, 1u);
  {
    auto l = g->lock();
    auto s = l->prepare("SELECT audit_sequence_number, audit_entry_hash, audit_signature, ts FROM trace_events "
                        "WHERE event_type = 'ACTION_RESULT'");
    ASSERT_TRUE(s && s->step());
    EXPECT_EQ(s->column_int64(0), 12);
    EXPECT_EQ(s->column_text(1), "h");
    // The audit_signature in the data was the number 7. A value of the wrong type is stored as
    // NULL here and does not refuse the trace.
    EXPECT_TRUE(s->is_null(2));
    EXPECT_EQ(s->column_text(3), "2025-01-01T00:00:00.250+00:00");
  }
  // The same rows again: every event conflicts, so no call is added either.
  w = sq::insert_trace_batch(*g, a->events, a->llm_calls);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->trace_events_inserted, 0u);
  EXPECT_EQ(w->trace_llm_calls_inserted, 0u);

  // A batch whose last row the table refuses stores none of its rows.
  auto b = extract_llm_call_summaries(
      trace_of("3.0.0", {{"LLM_CALL", std::string(kCall) + "}"}, {"DMA_RESULTS", "{}"}}, "t2"));
  ASSERT_TRUE(b);
  // The scope is spoiled after extraction so that the refusal comes from the table. The first
  // event and its call are valid, which makes the unchanged counts below proof that they were
  // rolled back.
  b->events[1].cohort_scope = "galaxy";
  w = sq::insert_trace_batch(*g, b->events, b->llm_calls);
  ASSERT_FALSE(w);
  // rfind with position 0 tests for a prefix; the text after it comes from the database and is not
  // pinned.
  EXPECT_EQ(w.error().display().rfind("backend: insert trace_events: ", 0), 0u) << w.error().display();
  EXPECT_EQ(count(*g, "trace_events"), 2);
  EXPECT_EQ(count(*g, "trace_llm_calls"), 1);
}

// Rows are inserted several to a statement and matched back to their input
// rows: in a batch larger than one statement, with rows that meet stored
// ones and a row repeated within the batch, the counts hold and every LLM
// call still names the event row it was read from as its parent.
TEST(TraceIngestRows, ManyRowsWithConflictsKeepTheirCallParents) {
  std::vector<std::pair<std::string, std::string>> comps;
  for (int i = 0; i < 80; ++i) {
    // The piece carries the closing brace for both kinds of component. The index differs for each
    // i, so no two of the 80 rows are duplicates of each other.
    const std::string attempt = R"("attempt_index":)" + std::to_string(i) + "}";
    // Multiples of 3 from 0 to 78 become calls, which makes 27 calls and 53 other events.
    if (i % 3 == 0) {
      comps.emplace_back("LLM_CALL", R"({"handler_name":"h","service_name":"s","duration_ms":1.5,"status":"ok",)" + attempt);
    } else {
      comps.emplace_back("DMA_RESULTS", "{" + attempt);
    }
  }
  auto g = federation::testing::open_store();
  auto all = extract_llm_call_summaries(trace_of("3.0.0", comps, "t9"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->events.size(), 80u);
  ASSERT_EQ(all->llm_calls.size(), 27u);
  // The first ten rows (and their calls) are stored already.
  std::vector<TraceEventRow> prefix(all->events.begin(), all->events.begin() + 10);
  std::vector<TraceLlmCallRow> prefix_calls;
  for (const auto& l : all->llm_calls) {
    // Calls 0, 3, 6 and 9 belong to the first ten events, so four calls go in with them. Each call
    // must travel with its event, since event_index points into the events passed alongside.
    if (l.event_index < 10) prefix_calls.push_back(l);
  }
  auto w = sq::insert_trace_batch(*g, prefix, prefix_calls);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->trace_events_inserted, 10u);
  EXPECT_EQ(w->trace_llm_calls_inserted, 4u);

  // Now 81 events go in: ten are stored already and one is a repeat, leaving 70 new. Row 21 is
  // itself an LLM_CALL, so the repeat also tests that its call is added once: 27 - 4 = 23. The
  // repeat is appended at the end to keep the event_index values of the calls valid.
  std::vector<TraceEventRow> events = all->events;
  events.push_back(all->events[21]);  // a repeat within the batch
  w = sq::insert_trace_batch(*g, events, all->llm_calls);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->trace_events_inserted, 70u);
  EXPECT_EQ(w->trace_llm_calls_inserted, 23u);
  EXPECT_EQ(count(*g, "trace_events"), 80);
  auto l = g->lock();
  // Each call took its parent attempt index from its own component, and those indexes are all
  // different. A call tied to the wrong event would therefore fail the comparison and bring the
  // count below 27.
  auto st = l->prepare(
      "SELECT count(*) FROM trace_llm_calls AS c JOIN trace_events AS e ON e.event_id = c.parent_event_id "
      "WHERE e.event_type = 'LLM_CALL' AND e.attempt_index = c.parent_attempt_index");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->column_int64(0), 27);
}

// A batch without calls counts its rows by what each statement changed:
// the same counts, over several statements, with stored and repeated rows.
TEST(TraceIngestRows, ManyRowsWithoutCallsCountTheirConflicts) {
  std::vector<std::pair<std::string, std::string>> comps;
  for (int i = 0; i < 80; ++i) comps.emplace_back("DMA_RESULTS", R"({"attempt_index":)" + std::to_string(i) + "}");
  auto g = federation::testing::open_store();
  auto all = extract_llm_call_summaries(trace_of("3.0.0", comps, "t8"));
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->llm_calls.empty());
  std::vector<TraceEventRow> prefix(all->events.begin(), all->events.begin() + 10);
  auto w = sq::insert_trace_batch(*g, prefix, {});
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->trace_events_inserted, 10u);
  std::vector<TraceEventRow> events = all->events;
  events.push_back(all->events[21]);  // a repeat within the batch
  events.push_back(all->events[3]);   // a repeat of a stored row
  // Of the 82 rows, ten match stored ones, row 21 comes twice and row 3 is met once more, which
  // again leaves 70.
  w = sq::insert_trace_batch(*g, events, {});
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->trace_events_inserted, 70u);
  EXPECT_EQ(count(*g, "trace_events"), 80);
}

// A gated write reads each row only once its gate has passed it (the gate
// completes the row), in row order; a gate that refuses part-way leaves
// nothing of the batch, LLM calls included.
TEST(TraceIngestRows, GatedBatchWriteTakesRowsAsTheGatePassesThem) {
  std::vector<std::pair<std::string, std::string>> comps = {{"LLM_CALL", std::string(kCall) + "}"}};
  // Ten rows in all: the call at index 0, then nine results with attempt indexes 0 to 8. A
  // refuse_at of 99 lies beyond them, so that gate never refuses.
  for (int i = 0; i < 9; ++i) comps.emplace_back("DMA_RESULTS", R"({"attempt_index":)" + std::to_string(i) + "}");
  struct Case {
    const char* name;
    bool texts_given;  // else the store makes them, all rows through the gate first
    std::size_t refuse_at;
  };
  for (const Case& c : {Case{"texts given", true, 99}, Case{"texts made", false, 99},
                        Case{"refused at row 5, texts given", true, 5},
                        Case{"refused at row 5, texts made", false, 5}}) {
    SCOPED_TRACE(c.name);
    auto g = federation::testing::open_store();
    auto rows = extract_llm_call_summaries(trace_of("3.0.0", comps));
    ASSERT_TRUE(rows);
    std::vector<EventRowTexts> texts;
    // The texts are made while the row still has the signature field as extracted, and the field
    // is then cleared. A signature found in the table can therefore only have come from the gate.
    for (auto& r : rows->events) {
      if (c.texts_given) texts.push_back(event_row_texts(r));
      r.scrub_signature.reset();
    }
    std::vector<std::size_t> order;
    // The gate writes into the same rows the insert is reading, so row i must not be read before
    // the gate has returned true for it. It also notes each index, which shows the order and that
    // no row is offered twice.
    const RowGate gate = [&](std::size_t i) {
      order.push_back(i);
      if (i == c.refuse_at) return false;
      rows->events[i].scrub_signature = "sig-" + std::to_string(i);
      return true;
    };
    auto w = sq::insert_trace_batch(*g, rows->events, texts, rows->llm_calls, &gate);
    const std::size_t n = rows->events.size();
    if (c.refuse_at < n) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().display(), "backend: insert trace_events: abandoned by the caller");
      // Rows 0 to 4 pass and row 5 is refused, so the gate ran six times and was not asked about
      // the rest.
      EXPECT_EQ(order.size(), c.refuse_at + 1);
      EXPECT_EQ(count(*g, "trace_events"), 0);
      EXPECT_EQ(count(*g, "trace_llm_calls"), 0);
      continue;
    }
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(w->trace_events_inserted, n);
    ASSERT_EQ(order.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(order[i], i);
    auto l = g->lock();
    // The distance from the smallest event_id gives the row's place in the batch: if the ids start
    // at 1, the row with id 4 must hold "sig-3". This works because the ids are expected to run on
    // without gaps in input order.
    auto st = l->prepare(
        "SELECT count(*) FROM trace_events WHERE scrub_signature = 'sig-' || (event_id - (SELECT min(event_id) "
        "FROM trace_events))");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->column_int64(0), static_cast<std::int64_t>(n));
  }
}

}  // namespace
}  // namespace orvim::persist::trace

namespace orvim::persist::store::sqlite {
namespace {

// The decoder's outcome for a stored call with one column replaced by a SQL
// literal: "OK" or the row error's text.
std::string decode_call_with(const std::string& column, const std::string& literal,
                             trace::TraceLlmCallRow* out = nullptr) {
  // A fresh store for each call means the table holds exactly one row, so the UPDATE needs no
  // WHERE. The literal is pasted in as SQL, so a text value must bring its own quotes.
  auto g = federation::testing::open_store();
  auto l = g->lock();
  EXPECT_TRUE(l->execute_batch(
      "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
      "duration_ms, handler_name, service_name, status) VALUES ('t', 'th', 'DMA_RESULTS', 1, 2, "
      "'2026-03-01T12:00:00+00:00', 1.5, 'h', 's', 'ok')"));
  EXPECT_TRUE(l->execute_batch("UPDATE trace_llm_calls SET " + column + " = " + literal));
  // The decoder reads columns by position, so the SELECT must use this shared list; the index
  // numbers in the expected errors count along it.
  auto stmt = l->prepare(std::string("SELECT ") + kLlmCallColumns + " FROM trace_llm_calls");
  EXPECT_TRUE(stmt);
  auto more = stmt->step();
  EXPECT_TRUE(more && *more);
  auto r = sqlite_row_to_llm_call(*stmt);
  if (!r) return r.error();
  // The row is handed out only on success; after an error the caller's object is left as it was.
  if (out) *out = std::move(*r);
  return "OK";
}

TEST(TraceIngestRows, LlmCallDecoderTable) {
  struct Case {
    const char* column;
    const char* literal;
    std::string want;
  };
  // The decoder is strict in some columns and lenient in others. An unknown status and a token
  // count above 2147483647 are errors, while an unknown event type, a negative or oversized
  // attempt index and a whole-number duration all decode.
  const std::vector<Case> cases = {
      {"status", "'OK'", "Conversion error from type Text at index: 19, unknown llm_call status: OK"},
      {"status", "'instructor_retry'", "OK"},
      {"parent_event_type", "'SOMETHING_NEW'", "OK"},
      {"attempt_index", "-1", "OK"},
      {"attempt_index", "4294967296", "OK"},
      {"duration_ms", "250", "OK"},
      {"prompt_tokens", "3000000000", "Integer 3000000000 out of range at index 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_call_with(c.column, c.literal), c.want) << c.column << " = " << c.literal;
  }
  trace::TraceLlmCallRow r;
  ASSERT_EQ(decode_call_with("parent_event_type", "''", &r), "OK");
  EXPECT_EQ(r.parent_event_type, trace::ReasoningEventType::Unknown);
  ASSERT_EQ(decode_call_with("attempt_index", "4294967296", &r), "OK");
  // Only the low 32 bits are kept, and 4294967296 is 2^32, so 0 remains. The parent index next to
  // it still reads 1, as inserted.
  EXPECT_EQ(r.attempt_index, 0u);
  EXPECT_EQ(r.parent_attempt_index, 1u);
  ASSERT_EQ(decode_call_with("duration_ms", "250", &r), "OK");
  EXPECT_EQ(r.duration_ms, 250.0);
  // The INSERT names no parent_event_id, and the missing value must decode as absent and not as
  // event 0.
  EXPECT_EQ(r.parent_event_id, std::nullopt);
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
