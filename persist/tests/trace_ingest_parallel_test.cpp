// Trace ingest with its hashes, scrub signatures, rows and row texts spread
// over runtime workers: the rows and their signatures are those of the
// serial run whether the runtime is live, stopped before the call (its
// queued chunks never run and the caller takes them back), or absent, and a
// refused batch reports the first refusal in batch order.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-keyring/software_signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/tests/queue_support.hpp"
#include "persist/trace/ingest.hpp"

namespace orvim::persist::trace {
namespace {

// `traces` traces of two components each; the DMA_RESULTS component of trace
// i carries attempt_index `attempt[i]` when given (JSON text), else 0.
std::string batch_of(int traces, const std::map<int, std::string>& attempt = {}) {
  std::string events;
  for (int i = 0; i < traces; ++i) {
    if (i) events += ",";
    const std::string id = std::to_string(i);
    const std::string first_attempt = attempt.contains(i) ? attempt.at(i) : "0";
    events += R"({"event_type":"complete_trace","trace_level":"generic","trace":{"trace_id":"t)" + id +
              R"(","thought_id":"th)" + id +
              R"(","agent_id_hash":"a","started_at":"2025-01-01T00:00:00Z","completed_at":"2025-01-01T00:00:01Z",)"
              R"("trace_level":"generic","trace_schema_version":"2.7.0","signature":"","signature_key_id":"k",)"
              R"("components":[{"component_type":"action","event_type":"DMA_RESULTS","timestamp":)"
              R"("2025-01-01T00:00:00Z","data":{"attempt_index":)" + first_attempt + R"(,"n":)" + id +
              R"(}},{"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-01-01T00:00:00.5Z",)"
              R"("data":{"attempt_index":0,"m":)" + id + "}}]}}";
  }
  return R"({"events":[)" + events +
         R"(],"batch_timestamp":"2025-01-01T00:00:05Z","consent_timestamp":"2025-01-01T00:00:00Z",)"
         R"("trace_level":"generic","trace_schema_version":"2.7.0"})";
}

std::vector<std::pair<const char*, std::shared_ptr<engine::Runtime>>> runtimes() {
  auto live = *engine::Runtime::create(3);
  auto stopped = *engine::Runtime::create(3);
  stopped->shutdown();
  return {{"none", nullptr}, {"live", live}, {"stopped", stopped}};
}

IngestContext context_for(const std::shared_ptr<store::sqlite::GuardedConnection>& conn, std::shared_ptr<keyring::HardwareSigner> signer,
                          std::shared_ptr<engine::Runtime> rt) {
  IngestContext ctx;
  ctx.conn = conn.get();
  ctx.scrubber = std::make_shared<engine::NullScrubber>();
  ctx.signer = std::move(signer);
  ctx.signing_key_id = "node";
  ctx.runtime = std::move(rt);
  return ctx;
}

TEST(TraceIngestParallel, ScrubSignaturesMatchTheirRowsWhateverTheWorkers) {
  queue::testing::TempDir dir;
  auto signer = *keyring::SoftwareEd25519Signer::create(dir.file("keys"), "node");
  ASSERT_TRUE(signer->generate_key());
  const Bytes public_key = signer->public_key().value();
  const std::string body = batch_of(100);  // 200 signatures: enough to split

  // Every stored column the workers make a text or a stamp for, row by row;
  // the serial run ("none", first) is the reference.
  std::string serial_rows;
  for (const auto& [name, rt] : runtimes()) {
    SCOPED_TRACE(name);
    auto conn = federation::testing::open_store();
    const IngestContext ctx = context_for(conn, signer, rt);
    auto summary = receive_and_persist(as_bytes(body), VerifyMode::TrustPreVerified, ctx);
    ASSERT_TRUE(summary) << summary.error().display;
    EXPECT_EQ(summary->trace_events_inserted, 200u);
    {
      auto c = conn->lock();
      auto st = c->prepare(
          "SELECT group_concat(trace_id || '|' || event_type || '|' || ts || '|' || payload || '|' || "
          "original_content_hash || '|' || (scrub_timestamp IS NOT NULL), ';') FROM (SELECT * FROM trace_events "
          "ORDER BY event_id)");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->step().value_or(false));
      const std::string rows(st->column_text(0));
      if (serial_rows.empty()) serial_rows = rows;
      EXPECT_EQ(rows, serial_rows);
    }

    auto c = conn->lock();
    auto st = c->prepare("SELECT payload, scrub_signature FROM trace_events");
    ASSERT_TRUE(st);
    int checked = 0;
    while (st->step().value_or(false)) {
      const std::string payload(st->column_text(0));
      const auto sig = base64_decode(st->column_text(1));
      ASSERT_TRUE(sig);
      EXPECT_TRUE(crypto::verify_ed25519(public_key, as_bytes(payload), *sig).value_or(false)) << payload;
      ++checked;
    }
    EXPECT_EQ(checked, 200);
  }
}

TEST(TraceIngestParallel, TheFirstRefusedTraceInBatchOrderIsReported) {
  queue::testing::TempDir dir;
  auto signer = *keyring::SoftwareEd25519Signer::create(dir.file("keys"), "node");
  ASSERT_TRUE(signer->generate_key());
  // Two traces whose rows cannot be made, each for its own reason, far
  // apart so that they fall in different chunks.
  const std::string early = "-1";
  const std::string late = R"("x")";
  auto refusal_of = [&](const std::string& body, const std::shared_ptr<engine::Runtime>& rt) {
    auto conn = federation::testing::open_store();
    auto summary = receive_and_persist(as_bytes(body), VerifyMode::TrustPreVerified, context_for(conn, signer, rt));
    EXPECT_FALSE(summary);
    auto c = conn->lock();
    auto st = c->prepare("SELECT count(*) FROM trace_events");
    EXPECT_TRUE(st && st->step().value_or(false) && st->column_text(0) == "0");
    return summary ? std::string("stored") : summary.error().display;
  };
  const std::string early_alone = refusal_of(batch_of(100, {{20, early}}), nullptr);
  const std::string late_alone = refusal_of(batch_of(100, {{80, late}}), nullptr);
  ASSERT_NE(early_alone, late_alone);
  for (const auto& [name, rt] : runtimes()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal_of(batch_of(100, {{20, early}, {80, late}}), rt), early_alone);
    EXPECT_EQ(refusal_of(batch_of(100, {{80, late}}), rt), late_alone);
  }
}

}  // namespace
}  // namespace orvim::persist::trace
