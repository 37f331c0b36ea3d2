// Trace ingest with its scrub signatures spread over runtime workers: the
// rows and their signatures are those of the serial run whether the runtime
// is live, stopped before the call (its queued chunks never run and the
// caller takes them back), or absent.
#include <gtest/gtest.h>

#include <string>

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

std::string batch_of(int traces) {
  std::string events;
  for (int i = 0; i < traces; ++i) {
    if (i) events += ",";
    const std::string id = std::to_string(i);
    events += R"({"event_type":"complete_trace","trace_level":"generic","trace":{"trace_id":"t)" + id +
              R"(","thought_id":"th)" + id +
              R"(","agent_id_hash":"a","started_at":"2025-01-01T00:00:00Z","completed_at":"2025-01-01T00:00:01Z",)"
              R"("trace_level":"generic","trace_schema_version":"2.7.0","signature":"","signature_key_id":"k",)"
              R"("components":[{"component_type":"action","event_type":"DMA_RESULTS","timestamp":)"
              R"("2025-01-01T00:00:00Z","data":{"attempt_index":0,"n":)" + id +
              R"(}},{"component_type":"action","event_type":"ACTION_RESULT","timestamp":"2025-01-01T00:00:00.5Z",)"
              R"("data":{"attempt_index":0,"m":)" + id + "}}]}}";
  }
  return R"({"events":[)" + events +
         R"(],"batch_timestamp":"2025-01-01T00:00:05Z","consent_timestamp":"2025-01-01T00:00:00Z",)"
         R"("trace_level":"generic","trace_schema_version":"2.7.0"})";
}

TEST(TraceIngestParallel, ScrubSignaturesMatchTheirRowsWhateverTheWorkers) {
  queue::testing::TempDir dir;
  auto signer = *keyring::SoftwareEd25519Signer::create(dir.file("keys"), "node");
  ASSERT_TRUE(signer->generate_key());
  const Bytes public_key = signer->public_key().value();
  const std::string body = batch_of(100);  // 200 signatures: enough to split

  auto live = *engine::Runtime::create(3);
  auto stopped = *engine::Runtime::create(3);
  stopped->shutdown();
  for (const auto& [name, rt] : {std::pair{"live", live}, std::pair{"stopped", stopped},
                                 std::pair{"none", std::shared_ptr<engine::Runtime>()}}) {
    SCOPED_TRACE(name);
    auto conn = federation::testing::open_store();
    IngestContext ctx;
    ctx.conn = conn.get();
    ctx.scrubber = std::make_shared<engine::NullScrubber>();
    ctx.signer = signer;
    ctx.signing_key_id = "node";
    ctx.runtime = rt;
    auto summary = receive_and_persist(as_bytes(body), VerifyMode::TrustPreVerified, ctx);
    ASSERT_TRUE(summary) << summary.error().display;
    EXPECT_EQ(summary->trace_events_inserted, 200u);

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

}  // namespace
}  // namespace orvim::persist::trace
