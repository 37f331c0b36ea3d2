// The stored form of ingested traces, byte for byte: every column of every
// event and LLM call row a fixed batch leaves in a SQLite store, against a
// dump kept in persist/tests/data/trace_stored_rows.txt. Stored files and
// peers read these rows, so a faster write path must leave them exactly as
// they were. The dump was made before the write path was reworked; the
// batch covers both signature forms (2.x canonical text, 3.x RFC 8785), LLM
// call rows, audit columns, costs, deployment and cohort columns, and
// payloads with escapes, non-ASCII text and numbers kept as written. The
// one column that changes between runs (scrub_timestamp, the instant of the
// ingest) is checked to be the same valid time on every row, then masked.
//
// ORVIM_WRITE_STORED_ROWS=1 rewrites the dump instead of comparing (only
// for a deliberate change of the stored format).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "base/time.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-keyring/signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/store/sqlite/open.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "persist/store/sqlite/traces.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/ingest.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::trace {
namespace {

using federation::testing::Signer;

// The engine's signer with a fixed Ed25519 seed, so scrub signatures are the
// same on every run.
class FixedSigner final : public keyring::HardwareSigner {
 public:
  explicit FixedSigner(Bytes seed) : seed_(std::move(seed)) {}
  crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::Ed25519; }
  keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
  Result<Bytes, keyring::KeyringError> public_key() const override { return *crypto::ed25519_public_key(seed_); }
  Result<Bytes, keyring::KeyringError> sign(ByteSpan message) const override {
    return *crypto::ed25519_sign(seed_, message);
  }
  Result<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return unexpected(keyring::KeyringError::make(keyring::KeyringErrorKind::HardwareNotAvailable, "none"));
  }
  Result<void, keyring::KeyringError> generate_key() const override { return {}; }
  Result<bool, keyring::KeyringError> key_exists() const override { return true; }
  Result<void, keyring::KeyringError> delete_key() const override { return {}; }
  std::string_view key_alias() const override { return "node"; }
  keyring::StorageDescriptor storage_descriptor() const override { return {}; }

 private:
  Bytes seed_;
};

std::string component(const std::string& type, const std::string& ts, const std::string& data) {
  return R"({"component_type":"action","event_type":")" + type + R"(","timestamp":")" + ts + R"(","data":)" + data +
         "}";
}

// One trace signed by `agent` (its canonical bytes as ingest checks them).
std::string signed_trace(const Signer& agent, const std::string& version, const std::string& id,
                         const std::string& extra, const std::vector<std::string>& components) {
  std::string comps;
  for (const auto& c : components) comps += (comps.empty() ? "" : ",") + c;
  const std::string unsigned_text = R"({"trace_id":"trace-)" + id + R"(","thought_id":"thought-)" + id +
                                    R"(","task_id":"task-)" + id +
                                    R"(","agent_id_hash":"agent-1","started_at":"2026-03-01T12:00:00.250Z",)"
                                    R"("completed_at":"2026-03-01T12:00:03Z","trace_level":"generic",)"
                                    R"("trace_schema_version":")" + version + R"(",)" + extra +
                                    R"("components":[)" + comps + R"(],"signature_key_id":")" + agent.key_id + R"(")";
  auto parsed = read_complete_trace(unsigned_text + R"(,"signature":""})");
  EXPECT_TRUE(parsed) << unsigned_text;
  auto value = canonical_trace_value(*parsed);
  std::string message;
  if (version.starts_with("3.")) {
    message = *persist::Rfc8785Canonicalizer{}.canonicalize_value(*value);
  } else {
    persist::write_canonical_json_value(message, *value);
  }
  auto [ed, pq] = agent.sign(as_bytes(message));
  return unsigned_text + R"(,"signature":")" + ed + R"(","signature_ml_dsa_65":")" + pq +
         R"(","pubkey_ml_dsa_65":")" + agent.pq_pub_b64 + R"("})";
}

std::string fixed_batch(const Signer& agent) {
  const std::string call = R"({"attempt_index":0,"handler_name":"ethical_dma","service_name":"llm","model":"m-1",)"
                           R"("base_url":"http://127.0.0.1:9/v1","duration_ms":812.25,"prompt_tokens":1200,)"
                           R"("completion_tokens":85,"prompt_bytes":4800,"completion_bytes":340,"cost_usd":0.0125,)"
                           R"("status":"ok","attempt_count":1,"retry_count":0,"prompt_hash":"sha256:ab",)"
                           R"("prompt":"Weigh it","response_text":"Answer \"yes\"\n"})";
  std::vector<std::string> traces;
  traces.push_back(signed_trace(
      agent, "2.7.0", "a", R"("deployment_domain":"health","deployment_region":"eu","agent_role":"assistant",)",
      {component("THOUGHT_START", "2026-03-01T12:00:01.5Z",
                 R"({"attempt_index":0,"agent_name":"alpha","cognitive_state":"work","summary":"caf\u00e9 \u2603 \"q\"\\ ok","scores":[0.25,10.50,3,1e3,-0.0]})"),
       component("DMA_RESULTS", "2026-03-01T12:00:01.750Z", R"({"attempt_index":1,"step_point":"perform_dmas","z":1,"a":{"y":true,"b":null}})"),
       component("LLM_CALL", "2026-03-01T12:00:02Z", call),
       component("ACTION_RESULT", "2026-03-01T12:00:02.125Z",
                 R"({"attempt_index":0,"audit_sequence_number":42,"audit_entry_hash":"sha256:cd","audit_signature":"c2ln",)"
                 R"("llm_calls":3,"tokens_total":1285,"cost_cents":1.25,"action":"speak"})")}));
  traces.push_back(signed_trace(agent, "3.0.0", "b", R"("cohort_scope":"self",)",
                                {component("THOUGHT_START", "2026-03-01T12:00:01Z",
                                           R"({"attempt_index":0,"text":"\u00e9\u00e8 – 日本","n":12345678901234567890})"),
                                 component("LLM_CALL", "2026-03-01T12:00:01.000001Z",
                                           R"({"attempt_index":2,"handler_name":"h","service_name":"s","duration_ms":1.5,"status":{"timeout":null}})"),
                                 component("CONSCIENCE_RESULT", "2026-03-01T12:00:02.999999Z",
                                           R"({"attempt_index":0,"passed":false,"cost_usd":0.5})")}));
  std::string events;
  for (const auto& t : traces) {
    events += (events.empty() ? "" : ",") + std::string(R"({"event_type":"complete_trace","trace_level":"generic","trace":)") +
              t + "}";
  }
  return R"({"events":[)" + events +
         R"(],"batch_timestamp":"2026-03-01T12:00:05Z","consent_timestamp":"2026-03-01T11:00:00Z",)"
         R"("trace_level":"generic","trace_schema_version":"2.7.0"})";
}

// Every column of `table` by row id, each as its storage class and value
// (blobs in hex), one row a line; scrub_timestamp masked once checked.
std::string dump(store::sqlite::GuardedConnection& conn, const std::string& table, const std::string& order,
                 std::string& scrub_ts) {
  auto c = conn.lock();
  auto st = c->prepare("SELECT * FROM " + table + " ORDER BY " + order);
  EXPECT_TRUE(st);
  std::ostringstream out;
  while (st->step().value_or(false)) {
    out << table << ":";
    for (int i = 0; i < st->column_count(); ++i) {
      const std::string name(st->column_name(i));
      out << " " << name << "=";
      if (st->is_null(i)) {
        out << "NULL";
        continue;
      }
      out << static_cast<int>(st->column_type(i)) << ":";
      std::string v(st->column_text(i));
      if (name == "scrub_timestamp") {
        EXPECT_TRUE(store::sqlite::parse_column_time(v)) << v;
        if (scrub_ts.empty()) scrub_ts = v;
        EXPECT_EQ(v, scrub_ts);
        v = "<scrub_timestamp>";
      }
      out << hex_encode(as_bytes(v));
    }
    out << "\n";
  }
  return out.str();
}

std::string fixture_path() { return std::string(ORVIM_SOURCE_DIR) + "/persist/tests/data/trace_stored_rows.txt"; }

TEST(TraceStoredRows, IngestLeavesTheRowsItAlwaysLeft) {
  const Signer agent("agent-key-1", 0x11);
  const std::string body = fixed_batch(agent);
  std::string expected;
  const bool rewrite = std::getenv("ORVIM_WRITE_STORED_ROWS") != nullptr;
  if (!rewrite) {
    std::ifstream in(fixture_path(), std::ios::binary);
    ASSERT_TRUE(in) << fixture_path();
    expected.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The same rows whether the work is spread over workers or not.
  std::shared_ptr<engine::Runtime> workers = *engine::Runtime::create(3);
  for (const auto& rt : {std::shared_ptr<engine::Runtime>{}, workers}) {
    SCOPED_TRACE(rt ? "workers" : "serial");
    auto conn = federation::testing::open_store();
    federation::testing::insert_agent_key_row(*conn, agent.ed_pub_b64, agent.pq_pub_b64);
    IngestContext ctx;
    ctx.conn = conn.get();
    ctx.scrubber = std::make_shared<engine::NullScrubber>();
    ctx.signer = std::make_shared<FixedSigner>(Bytes(32, 0x22));
    ctx.signing_key_id = "node-key";
    ctx.runtime = rt;
    auto summary = receive_and_persist(as_bytes(body), VerifyMode::Full, ctx);
    ASSERT_TRUE(summary) << summary.error().display;
    EXPECT_EQ(summary->trace_events_inserted, 7u);
    EXPECT_EQ(summary->trace_llm_calls_inserted, 2u);
    std::string scrub_ts;
    const std::string rows = dump(*conn, "trace_events", "event_id", scrub_ts) +
                             dump(*conn, "trace_llm_calls", "rowid", scrub_ts);
    if (rewrite) {
      std::ofstream(fixture_path(), std::ios::binary) << rows;
      return;
    }
    EXPECT_EQ(rows, expected);
  }
}

}  // namespace
}  // namespace orvim::persist::trace
