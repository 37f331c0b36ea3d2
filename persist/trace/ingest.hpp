// Trace ingest: one signed batch body in, its rows stored, a summary out.
//
// receive_and_persist(body, mode, ctx), in order (the first failure ends the
// run and nothing of the batch is stored):
//   1. wire_body_sha256 of the body (diagnostics only: taken the first time
//      a warning carries it);
//   2. parse_batch_envelope (schema_* kinds);
//   3. Full mode: every trace in order is verified against the directory:
//      the signer key must be usable now (lookup_signer_key: not expired,
//      not revoked), be an agent key whose identity_ref is the trace's
//      agent_id_hash, and carry both halves; the Ed25519 half verifies over
//      the canonical trace bytes and the ML-DSA-65 half over those bytes
//      followed by the Ed25519 signature, both with the directory's keys (a
//      trace's own pubkey_ml_dsa_65 must equal the directory's or be
//      absent). TrustPreVerified skips this step and its lookups;
//   4. original_content_hash of every component ("sha256:" + hex of the
//      canonical data object) before the scrubber runs;
//   5. the scrubber, once for the batch;
//   6. one timestamp, then every component's scrubbed data signed by the
//      engine's signer (scrub_signature, base64);
//   7. rows per trace (extract_llm_call_summaries) with the stamps, the
//      verification source (edge under TrustPreVerified) and the
//      write-path cohort scope of the trace's signer: "self" targets the
//      signer's identity (or the signer key id; a revoked occurrence
//      binding counts as none); "family"/"community" must name a
//      family/community listing that identity, less revoked memberships.
//      Under TrustPreVerified such a scope is used only when the trace's
//      own signature proves its signer (the step 3 check), else the batch
//      is refused (scope_unauthenticated_suppressed_cohort);
//   8. one transaction for all event and LLM call rows
//      (insert_trace_batch_with_texts of the context's store,
//      ingest_store.hpp, given the rows' column texts).
//
// The directory's key row of each signer is read once per run and its
// decoded keys kept by key text, so a batch of many traces from one agent
// costs one lookup and expands its ML-DSA-65 key once. Steps 3, 4, 6 and 7
// spread their work over ctx.runtime's workers (signature checks, content
// hashes, scrub signatures with their base64, row extraction and the rows'
// column texts), with the outcome of the serial order: the refusal reported
// is that of the first failing trace (or component), as if each were taken
// in turn. What asks the store (key rows, scope admission) and the scrubber
// stay on the calling thread, and the store's lock is held for its
// statements alone, with one exception: a run that is the only ingest in
// progress in the process, with workers, writes while work is still being
// done, each row waiting under the lock for what it needs:
//   - when the scrubber leaves the batch as it is (leaves_unchanged: no
//     host call, no log event, so none is made for a batch then refused)
//     and no trace names a scope placed by its signer, the write starts
//     once every trace has passed the directory part of step 3 (asked in
//     order on this thread). Each trace is then one piece of work for the
//     workers: its signature check, and only if that holds its content
//     hashes and scrub signatures (one canonical text per component serves
//     both) and its rows. A row waits for its trace's piece; a trace whose
//     check failed rolls the transaction back, and the error reported is
//     the serial order's (the first failed check with its warning, else
//     the first failed signature, else the first trace without rows, else
//     the store's). Every trace, those without rows included, has passed
//     before the commit;
//   - otherwise steps 3 to 5 run first, the rows are built on every thread,
//     and the signatures are made on the workers while this thread places
//     the rows and writes them, each row waiting for its own signature (a
//     failed one rolls the transaction back and is the error reported).
//     Batches whose placement asks the store finish their signatures
//     first.
// Concurrent runs' writes go to the store one after another without a gap:
// on SQLite one of the waiting callers writes every batch queued so far in
// one transaction (GuardedConnection::write_grouped), each batch still
// whole or absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/trace/ingest_store.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/verify_error.hpp"

namespace orvim::keyring {
class HardwareSigner;
}
namespace orvim::persist::store::sqlite {
class GuardedConnection;
}
namespace orvim::persist::engine {
class Runtime;
class Scrubber;
}

namespace orvim::persist::trace {

enum class VerifyMode : std::uint8_t { Full, TrustPreVerified };

struct BatchSummary {
  std::uint64_t envelopes_processed = 0;
  std::uint64_t trace_events_inserted = 0;
  std::uint64_t trace_events_conflicted = 0;
  std::uint64_t trace_llm_calls_inserted = 0;
  std::uint64_t scrubbed_fields = 0;
  std::uint64_t signatures_verified = 0;
  friend bool operator==(const BatchSummary&, const BatchSummary&) = default;
};

// Which Python exception a refusal becomes.
enum class IngestErrorClass : std::uint8_t { Refusal, Failure };

struct IngestError {
  std::string kind;                   // "schema_missing_field", "verify_unknown_key", "store_backend", ...
  std::optional<std::string> detail;  // carried to the host for schema and scope refusals
  std::string display;                // the full text for the log
  IngestErrorClass cls = IngestErrorClass::Refusal;
};

struct IngestContext {
  // Where the batch goes: `store` when set (any back end), else the SQLite
  // connection `conn`.
  IngestStore* store = nullptr;
  store::sqlite::GuardedConnection* conn = nullptr;
  std::shared_ptr<engine::Scrubber> scrubber;
  std::shared_ptr<keyring::HardwareSigner> signer;
  std::string signing_key_id;
  // Workers that share the signature checks and the scrub signatures of a
  // batch with the calling thread; none (or a caller that is itself a
  // runtime thread) runs them on the caller alone.
  std::shared_ptr<engine::Runtime> runtime;
};

Result<BatchSummary, IngestError> receive_and_persist(ByteSpan body, VerifyMode mode, const IngestContext& ctx);

// verify_complete_trace: the Full-mode check of step 3 for one trace,
// storing nothing. Failures carry the verification kind codes.
Result<void, IngestError> verify_complete_trace(const CompleteTrace& trace, IngestStore& store);
Result<void, IngestError> verify_complete_trace(const CompleteTrace& trace, store::sqlite::GuardedConnection& conn);

// verify_trace_signature_via_directory: the classical check of
// verify_trace_signature (canonical.hpp) with the Ed25519 key the store
// holds, valid now, for the trace's `signature_key_id`. No such key is
// UnknownKey naming the key id; a failed lookup (or a stored key that is
// not 32 bytes of base64) is InvalidSignature "key lookup failed: {}".
Result<void, VerifyError> verify_trace_signature_via_directory(IngestStore& store, const CompleteTrace& trace);

}  // namespace orvim::persist::trace
