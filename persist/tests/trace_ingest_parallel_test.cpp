// Trace ingest with its hashes, scrub signatures, rows and row texts spread
// over runtime workers: the rows and their signatures are those of the
// serial run whether the runtime is live, stopped before the call (its
// queued chunks never run and the caller takes them back), or absent, and a
// refused batch reports the first refusal in batch order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-keyring/software_signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/store/sqlite/traces.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/tests/queue_support.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/ingest.hpp"
#include "persist/verify/canonical.hpp"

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

// An engine signer that passes every call to `inner`; the fakes below
// change only how it signs.
class ForwardingSigner : public keyring::HardwareSigner {
 public:
  explicit ForwardingSigner(std::shared_ptr<keyring::HardwareSigner> inner) : inner_(std::move(inner)) {}
  crypto::ClassicalAlgorithm algorithm() const override { return inner_->algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_->hardware_type(); }
  Result<Bytes, keyring::KeyringError> public_key() const override { return inner_->public_key(); }
  Result<Bytes, keyring::KeyringError> sign(ByteSpan message) const override { return inner_->sign(message); }
  Result<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return inner_->attestation();
  }
  Result<void, keyring::KeyringError> generate_key() const override { return inner_->generate_key(); }
  Result<bool, keyring::KeyringError> key_exists() const override { return inner_->key_exists(); }
  Result<void, keyring::KeyringError> delete_key() const override { return inner_->delete_key(); }
  std::string_view key_alias() const override { return inner_->key_alias(); }
  keyring::StorageDescriptor storage_descriptor() const override { return inner_->storage_descriptor(); }

 protected:
  std::shared_ptr<keyring::HardwareSigner> inner_;
};

// The engine signer, failing for any message that holds one of `refuse`
// (each failure names the fragment), whatever thread asks.
class RefusingSigner final : public ForwardingSigner {
 public:
  RefusingSigner(std::shared_ptr<keyring::HardwareSigner> inner, std::vector<std::string> refuse)
      : ForwardingSigner(std::move(inner)), refuse_(std::move(refuse)) {}
  Result<Bytes, keyring::KeyringError> sign(ByteSpan message) const override {
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    for (const auto& r : refuse_) {
      if (text.find(r) != std::string_view::npos) {
        return unexpected(keyring::KeyringError::make(keyring::KeyringErrorKind::HardwareNotAvailable, r));
      }
    }
    return inner_->sign(message);
  }

 private:
  std::vector<std::string> refuse_;
};

// The engine signer, holding the first call made on any thread but
// `caller` until release(): a worker set aside in the middle of its piece.
class StallingSigner final : public ForwardingSigner {
 public:
  StallingSigner(std::shared_ptr<keyring::HardwareSigner> inner, std::thread::id caller)
      : ForwardingSigner(std::move(inner)), caller_(caller) {}
  Result<Bytes, keyring::KeyringError> sign(ByteSpan message) const override {
    if (std::this_thread::get_id() != caller_) {
      std::unique_lock l(mu_);
      if (!held_) {
        held_ = true;
        cv_.wait(l, [&] { return released_; });
      }
    }
    return inner_->sign(message);
  }
  bool holding() const {
    std::lock_guard l(mu_);
    return held_ && !released_;
  }
  bool held_one() const {
    std::lock_guard l(mu_);
    return held_;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::thread::id caller_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool held_ = false;
  bool released_ = false;
};

// The store an ingest writes through, noting when its batch write returns.
class NotingStore final : public IngestStore {
 public:
  explicit NotingStore(IngestStore& inner) : inner_(inner) {}
  Result<std::optional<SignerKeyRow>, StoreError> lookup_signer_key(std::string_view key_id, UtcTime now) override {
    return inner_.lookup_signer_key(key_id, now);
  }
  Result<PublicKeySample, StoreError> count_and_sample_public_keys(std::int64_t limit, UtcTime now) override {
    return inner_.count_and_sample_public_keys(limit, now);
  }
  Result<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(std::string_view occurrence,
                                                                                UtcTime now) override {
    return inner_.resolve_identity_for_occurrence(occurrence, now);
  }
  Result<bool, StoreError> group_lists_member(bool family, std::string_view group_key_id, std::string_view identity,
                                              UtcTime now) override {
    return inner_.group_lists_member(family, group_key_id, identity, now);
  }
  Result<TraceBatchWrite, StoreError> insert_trace_batch(const std::vector<TraceEventRow>& events,
                                                         const std::vector<TraceLlmCallRow>& llm_calls) override {
    auto r = inner_.insert_trace_batch(events, llm_calls);
    written = true;
    return r;
  }
  Result<TraceBatchWrite, StoreError> insert_trace_batch_with_texts(const std::vector<TraceEventRow>& events,
                                                                    const std::vector<EventRowTexts>& texts,
                                                                    const std::vector<TraceLlmCallRow>& llm_calls,
                                                                    const RowGate* gate) override {
    auto r = inner_.insert_trace_batch_with_texts(events, texts, llm_calls, gate);
    written = true;
    return r;
  }
  std::atomic<bool> written{false};

 private:
  IngestStore& inner_;
};

// `traces` traces of two components each (none for those in `bare`),
// hybrid-signed by `agent` over their canonical bytes (`attempt` as in
// batch_of); a trace in `forged` is signed over other bytes, so its check
// fails, and one in `cut` carries only the first 8 characters of its
// Ed25519 signature. Also gives each trace's Ed25519 signature text.
struct SignedBatch {
  std::string body;
  std::vector<std::string> signatures;
};
SignedBatch signed_batch_of(const federation::testing::Signer& agent, int traces,
                            const std::map<int, std::string>& attempt, const std::set<int>& forged,
                            const std::set<int>& bare, const std::set<int>& cut) {
  SignedBatch out;
  std::string events;
  for (int i = 0; i < traces; ++i) {
    const std::string id = std::to_string(i);
    const std::string components =
        bare.contains(i)
            ? ""
            : R"({"component_type":"action","event_type":"DMA_RESULTS","timestamp":"2025-01-01T00:00:00Z",)"
              R"("data":{"attempt_index":)" + (attempt.contains(i) ? attempt.at(i) : "0") + R"(,"n":)" + id +
                  R"(}},{"component_type":"action","event_type":"ACTION_RESULT","timestamp":)"
                  R"("2025-01-01T00:00:00.5Z","data":{"attempt_index":0,"m":)" + id + "}}";
    const std::string unsigned_text =
        R"({"trace_id":"t)" + id + R"(","thought_id":"th)" + id +
        R"(","agent_id_hash":"agent-1","started_at":"2025-01-01T00:00:00Z","completed_at":"2025-01-01T00:00:01Z",)"
        R"("trace_level":"generic","trace_schema_version":"2.7.0","signature_key_id":")" + agent.key_id +
        R"(","components":[)" + components + "]";
    auto parsed = read_complete_trace(unsigned_text + R"(,"signature":""})");
    EXPECT_TRUE(parsed) << unsigned_text;
    std::string message;
    persist::write_canonical_json_value(message, *canonical_trace_value(*parsed));
    if (forged.contains(i)) message += " ";
    auto [ed, pq] = agent.sign(as_bytes(message));
    if (cut.contains(i)) ed.resize(8);
    out.signatures.push_back(ed);
    events += std::string(i ? "," : "") + R"({"event_type":"complete_trace","trace_level":"generic","trace":)" +
              unsigned_text + R"(,"signature":")" + ed + R"(","signature_ml_dsa_65":")" + pq +
              R"(","pubkey_ml_dsa_65":")" + agent.pq_pub_b64 + R"("}})";
  }
  out.body = R"({"events":[)" + events +
             R"(],"batch_timestamp":"2025-01-01T00:00:05Z","consent_timestamp":"2025-01-01T00:00:00Z",)"
             R"("trace_level":"generic","trace_schema_version":"2.7.0"})";
  return out;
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

// A worker held up in the middle of its piece (the scheduler can set one
// aside for a whole time slice when threads outnumber cores) does not hold
// up the write: the caller runs that piece itself, and the batch is stored
// whole, with signatures that verify, while the worker is still held.
TEST(TraceIngestParallel, AWorkerHeldUpMidPieceDoesNotHoldUpTheWrite) {
  queue::testing::TempDir dir;
  auto inner = *keyring::SoftwareEd25519Signer::create(dir.file("keys"), "node");
  ASSERT_TRUE(inner->generate_key());
  const Bytes public_key = inner->public_key().value();
  auto signer = std::make_shared<StallingSigner>(inner, std::this_thread::get_id());
  auto conn = federation::testing::open_store();
  store::sqlite::SqliteIngestStore sqlite(*conn);
  NotingStore store(sqlite);
  IngestContext ctx = context_for(conn, signer, *engine::Runtime::create(3));
  ctx.store = &store;

  // The call cannot return before the held worker lets go of the caller's
  // batch, so another thread lets it go: once the write is over, or at a
  // deadline that fails the test.
  bool written_while_held = false;
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(signer->holding() && store.written) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    written_while_held = signer->holding() && store.written;
    signer->release();
  });
  auto summary = receive_and_persist(as_bytes(batch_of(100)), VerifyMode::TrustPreVerified, ctx);
  releaser.join();
  ASSERT_TRUE(signer->held_one()) << "no worker took a piece";
  EXPECT_TRUE(written_while_held);
  ASSERT_TRUE(summary) << summary.error().display;
  EXPECT_EQ(summary->trace_events_inserted, 200u);

  auto c = conn->lock();
  auto st = c->prepare("SELECT payload, scrub_signature FROM trace_events");
  ASSERT_TRUE(st);
  int checked = 0;
  while (st->step().value_or(false)) {
    const auto sig = base64_decode(st->column_text(1));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(crypto::verify_ed25519(public_key, as_bytes(st->column_text(0)), *sig).value_or(false));
    ++checked;
  }
  EXPECT_EQ(checked, 200);
}

// A scrub signature that fails stores nothing, whether the signatures are
// made before the write or while it runs (a lone run with workers), and
// the failure reported is the first in batch order, ahead of a later
// trace's refusal.
TEST(TraceIngestParallel, ASigningFailureStoresNothingWhateverTheWorkers) {
  queue::testing::TempDir dir;
  auto inner = *keyring::SoftwareEd25519Signer::create(dir.file("keys"), "node");
  ASSERT_TRUE(inner->generate_key());
  // The DMA_RESULTS data of traces 60 and 75 ("n" is the trace's number).
  auto signer = std::make_shared<RefusingSigner>(inner, std::vector<std::string>{R"("n":75})", R"("n":60})"});
  for (const auto& [name, rt] : runtimes()) {
    SCOPED_TRACE(name);
    for (const std::string& body : {batch_of(100), batch_of(100, {{90, "-1"}})}) {
      auto conn = federation::testing::open_store();
      auto summary = receive_and_persist(as_bytes(body), VerifyMode::TrustPreVerified, context_for(conn, signer, rt));
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().kind, "sign_keyring");
      EXPECT_NE(summary.error().display.find(R"("n":60})"), std::string::npos) << summary.error().display;
      auto c = conn->lock();
      auto st = c->prepare("SELECT (SELECT count(*) FROM trace_events) + (SELECT count(*) FROM trace_llm_calls)");
      ASSERT_TRUE(st && st->step().value_or(false));
      EXPECT_EQ(st->column_int64(0), 0);
    }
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

// Full mode with workers writes a lone batch while its later traces are
// still being checked. The rows are those of the serial run; a trace whose
// check fails, however late, rolls the write back, and the refusal (and its
// one warning) is the first failing trace's, ahead of an earlier trace whose
// rows cannot be made, as in the serial order.
TEST(TraceIngestParallel, FullModeWritesWhileCheckingAndALateFailedCheckStoresNothing) {
  const federation::testing::Signer agent("agent-key-1", 0x11);
  queue::testing::TempDir dir;
  auto signer = *keyring::SoftwareEd25519Signer::create(dir.file("keys"), "node");
  ASSERT_TRUE(signer->generate_key());
  std::mutex mu;
  std::vector<std::string> warned;  // the signature prefix of each failed-check warning
  log::set_sink(
      [&](const log::Event& e) {
        if (!e.message.starts_with("orvim-persist: verify_hybrid_failed")) return;
        for (const auto& f : e.fields) {
          if (f.name == "signature_b64_prefix") {
            std::lock_guard l(mu);
            warned.push_back(f.value);
          }
        }
      },
      log::Level::Warn);
  struct Case {
    const char* name;
    std::map<int, std::string> attempt;
    std::set<int> forged;
    std::set<int> bare;  // traces without components
    std::set<int> cut;
    std::string kind;  // of the failed check reported; none when stored
    int first = 0;     // the trace it names
  };
  const std::vector<Case> cases = {
      {"sound", {}, {}, {}, {}, "", 0},
      {"late forged", {}, {80}, {}, {}, "verify_hybrid_crypto", 80},
      {"early rows refused, later forged", {{20, "-1"}}, {80}, {}, {}, "verify_hybrid_crypto", 80},
      {"two forged", {}, {60, 95}, {}, {}, "verify_hybrid_crypto", 60},
      {"cut before forged", {}, {80}, {}, {50}, "verify_hybrid_invalid_length", 50},
      // Checked after the last row, before the commit.
      {"a forged last trace without rows", {}, {99}, {98, 99}, {}, "verify_hybrid_crypto", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedBatch batch = signed_batch_of(agent, 100, c.attempt, c.forged, c.bare, c.cut);
    std::string serial_rows;
    for (const auto& [name, rt] : runtimes()) {
      SCOPED_TRACE(name);
      auto conn = federation::testing::open_store();
      federation::testing::insert_agent_key_row(*conn, agent.ed_pub_b64, agent.pq_pub_b64);
      warned.clear();
      auto summary = receive_and_persist(as_bytes(batch.body), VerifyMode::Full, context_for(conn, signer, rt));
      auto l = conn->lock();
      if (c.kind.empty()) {
        ASSERT_TRUE(summary) << summary.error().display;
        EXPECT_EQ(summary->signatures_verified, 100u);
        EXPECT_EQ(summary->trace_events_inserted, 200u);
        // Every column but the ingest instant, row by row.
        auto st = l->prepare("SELECT * FROM trace_events ORDER BY event_id");
        ASSERT_TRUE(st);
        std::string rows;
        while (st->step().value_or(false)) {
          for (int i = 0; i < st->column_count(); ++i) {
            if (st->column_name(i) != "scrub_timestamp") rows += std::string(st->column_text(i)) + "|";
          }
          rows += "\n";
        }
        if (serial_rows.empty()) serial_rows = rows;
        EXPECT_EQ(rows, serial_rows);
        EXPECT_TRUE(warned.empty());
        continue;
      }
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().kind, "verify_hybrid_failed");
      EXPECT_EQ(summary.error().detail.value_or(""), c.kind);
      EXPECT_EQ(warned, std::vector<std::string>{batch.signatures[static_cast<std::size_t>(c.first)].substr(0, 16)});
      auto st = l->prepare("SELECT (SELECT count(*) FROM trace_events) + (SELECT count(*) FROM trace_llm_calls)");
      ASSERT_TRUE(st && st->step().value_or(false));
      EXPECT_EQ(st->column_int64(0), 0);
    }
  }
  log::clear_sink();
}

}  // namespace
}  // namespace orvim::persist::trace
