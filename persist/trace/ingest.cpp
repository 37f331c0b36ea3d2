#include "persist/trace/ingest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-keyring/signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/store/sqlite/traces.hpp"
#include "persist/trace/batch.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/signature.hpp"
#include "persist/trace/llm_call.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/verify_error.hpp"

namespace orvim::persist::trace {
namespace {

namespace sq = store::sqlite;

constexpr std::string_view kTarget = "orvim_persist::ingest";
constexpr std::string_view kUnknownKeyWarning = "orvim-persist: verify_unknown_key \xE2\x80\x94 lookup miss";
constexpr std::string_view kHybridRequiredWarning =
    "orvim-persist: verify_hybrid_required \xE2\x80\x94 Full-mode classical-only trace REJECTED at admission (#225 "
    "trace-tier hard cut)";
constexpr std::string_view kHybridFailedWarning =
    "orvim-persist: verify_hybrid_failed \xE2\x80\x94 hybrid (Ed25519 + ML-DSA-65) verify rejected the trace";
constexpr std::string_view kScopeWarning = "orvim-persist: write-path cohort_scope refused (AV-45)";

// Below these a chunk costs more to hand to a worker than to run here (one
// trace check is ~60 us, one signature ~16 us).
constexpr std::size_t kMinTracesPerChunk = 8;
constexpr std::size_t kMinSignaturesPerChunk = 32;
// Hashing, extracting and writing the texts of one trace's rows: ~15 us.
constexpr std::size_t kMinTracesPerRowChunk = 16;

IngestError refusal(std::string kind, std::optional<std::string> detail = std::nullopt) {
  std::string display = detail ? kind + ": " + *detail : kind;
  return IngestError{std::move(kind), std::move(detail), std::move(display), IngestErrorClass::Refusal};
}
// A refusal of the signature check: the kind (and the detail the host
// sees) as for any refusal, the log line with the check's own message.
IngestError verify_refusal(VerifyErrorKind kind, std::optional<std::string> detail, std::string message_detail = {}) {
  IngestError e = refusal(std::string(kind_code(kind)), std::move(detail));
  e.display = VerifyError::make(kind, std::move(message_detail)).message();
  return e;
}
IngestError unknown_key(const std::string& key_id) {
  return verify_refusal(VerifyErrorKind::UnknownKey, std::nullopt, key_id);
}
IngestError hybrid_refusal(std::string_view hybrid_kind) {
  return verify_refusal(VerifyErrorKind::HybridFailed, std::string(hybrid_kind), std::string(hybrid_kind));
}
IngestError failure(std::string kind, std::string display) {
  return IngestError{std::move(kind), std::nullopt, std::move(display), IngestErrorClass::Failure};
}
IngestError store_failure(const sq::FountainStoreError& e) { return failure(std::string(e.code()), e.display()); }

std::string canonical_text(const json::Value& v) {
  std::string out;
  persist::write_canonical_json_value(out, v);
  return out;
}

// The canonical bytes a trace's signature covers.
std::optional<std::string> signed_bytes(const CompleteTrace& t) {
  auto value = canonical_trace_value(t);
  if (!value) return std::nullopt;
  if (schema_major_above_2(t.trace_schema_version)) {
    auto bytes = persist::Rfc8785Canonicalizer{}.canonicalize_value(*value);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  return canonical_text(*value);
}

// wire_body_sha256 of the run's body: a field of the refusal warnings only,
// so it is taken the first time a warning needs it rather than for every
// batch (hashing a 100-trace body costs about half a millisecond). Used on
// the calling thread alone. Outside a batch (verify_complete_trace) it is
// empty.
class BodyDigest {
 public:
  BodyDigest() = default;
  explicit BodyDigest(ByteSpan body) : body_(body) {}
  std::string_view hex() const {
    if (!body_) return {};
    if (!hex_) hex_ = sha256_hex(*body_);
    return *hex_;
  }

 private:
  std::optional<ByteSpan> body_;
  mutable std::optional<std::string> hex_;
};

// What one run has read and decoded: the directory's answer for each signer
// key id (asked once per run, so a batch of many traces from one agent costs
// one lookup), and decoded keys by their base64 texts.
struct KeyCache {
  std::map<std::string, std::optional<SignerKeyRow>, std::less<>> signers;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const crypto::HybridVerifyingKey>> keys;
  // Stored Ed25519 key texts already judged: the key when it is sound,
  // else the store failure it gives.
  std::map<std::string, Result<Bytes, IngestError>, std::less<>> ed_keys;
};

// The first `n` characters of a text read from JSON (so well-formed UTF-8):
// a signature that is not base64 may hold multi-byte characters, and a cut
// by bytes would leave half of one in the log line.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < s.size() && chars < n; ++chars) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  return s.substr(0, end);
}

void warn_hybrid_failed(const CompleteTrace& t, const BodyDigest& body_sha, std::string_view kind) {
  const TraceCanonicalDigests d = trace_canonical_digests(t);
  ORVIM_LOG(Warn, kTarget, kHybridFailedWarning, field("envelope_signer_id", t.signature_key_id),
            field("wire_body_sha256", body_sha.hex()), field("hybrid_error", kind),
            field("canonical_9field_sha256", d.canonical_9field_sha256),
            field("canonical_2field_sha256", d.canonical_2field_sha256),
            field("canonical_9field_bytes_len", d.canonical_9field_bytes.size()),
            field("canonical_2field_bytes_len", d.canonical_2field_bytes.size()),
            field("signature_b64_prefix", first_chars(t.signature, 16)));
}

// What the signature check of one trace needs once its directory key has
// been found and its signature texts decoded.
struct PreparedCheck {
  std::shared_ptr<const crypto::HybridVerifyingKey> key;
  Bytes ed25519_signature;
  Bytes mldsa65_signature;
};

// reported_kind: the failure a trace is refused with. Bytes that cannot be
// made to check a signature against come first: whatever else is wrong with
// such a trace, nothing it carries could have signed them.
std::string_view reported_kind(const CompleteTrace& t, std::string_view kind) {
  if (kind != "verify_hybrid_crypto" && !signed_bytes(t)) return "verify_hybrid_crypto";
  return kind;
}

// decode_signatures: the last step of a trace's directory part, which needs
// neither the store nor the run's caches: both signature texts decoded into
// `p`, or the kind of the failure (its warning is the caller's). The
// Ed25519 half is judged before the post-quantum one.
std::optional<std::string_view> decode_signatures(const CompleteTrace& t, PreparedCheck& p) {
  auto ed_sig = base64_decode(t.signature);
  if (!ed_sig) return "verify_hybrid_base64";
  if (ed_sig->size() != 64) return "verify_hybrid_invalid_length";
  auto pq_sig = base64_decode(*t.signature_ml_dsa_65);
  if (!pq_sig) return "verify_hybrid_base64";
  if (pq_sig->size() != 3309) return "verify_hybrid_invalid_length";
  p.ed25519_signature = std::move(*ed_sig);
  p.mldsa65_signature = std::move(*pq_sig);
  return std::nullopt;
}

// classical_half_fails: the Ed25519 half of a trace that carries no
// post-quantum half, checked all the same, so a damaged or forged signature
// is refused as what it is rather than as one merely missing its other half.
std::optional<std::string_view> classical_half_fails(const CompleteTrace& t, ByteSpan ed25519_public_key) {
  auto sig = base64_decode(t.signature);
  if (!sig) return "verify_hybrid_base64";
  if (sig->size() != 64) return "verify_hybrid_invalid_length";
  const std::optional<std::string> message = signed_bytes(t);
  if (!message) return "verify_hybrid_crypto";
  auto holds = crypto::verify_ed25519(ed25519_public_key, as_bytes(*message), *sig);
  if (!holds || !*holds) return "verify_hybrid_crypto";
  return std::nullopt;
}

// prepare_check: the directory part of the Full-mode check of one trace (key
// lookup, validity, binding to the agent, both post-quantum fields or
// neither, a classical-only trace's Ed25519 half, the directory's ML-DSA
// key, then, unless `decode` is false, decoding). With `log` false it only
// answers whether the trace passed: no diagnostic query, no warning, and the
// error is a placeholder (the caller redoes a failed trace with `log` true).
Result<PreparedCheck, IngestError> prepare_check(const CompleteTrace& t, IngestStore& store,
                                                 const BodyDigest& body_sha, KeyCache& cache, UtcTime now, bool log,
                                                 bool decode = true) {
  auto cached = cache.signers.find(t.signature_key_id);
  if (cached == cache.signers.end()) {
    auto looked_up = store.lookup_signer_key(t.signature_key_id, now);
    if (!looked_up) return unexpected(store_failure(looked_up.error()));
    cached = cache.signers.emplace(t.signature_key_id, std::move(*looked_up)).first;
  }
  const std::optional<SignerKeyRow>& key = cached->second;
  if (!key) {
    if (!log) return unexpected(unknown_key(t.signature_key_id));
    auto sample = store.count_and_sample_public_keys(5, now);
    std::string sample_text = "none";
    std::string size_text = "none";
    if (sample) {
      size_text = std::to_string(sample->count);
      sample_text.clear();
      for (const auto& id : sample->sample) sample_text += (sample_text.empty() ? "" : ",") + id;
    }
    ORVIM_LOG(Warn, kTarget, kUnknownKeyWarning, field("envelope_signer_id", t.signature_key_id),
              field("looked_up_id_bytes_hex", hex_encode(as_bytes(t.signature_key_id))),
              field("looked_up_id_byte_len", t.signature_key_id.size()), field("wire_body_sha256", body_sha.hex()),
              field("accord_public_keys_size", size_text), field("accord_public_keys_sample", sample_text));
    return unexpected(unknown_key(t.signature_key_id));
  }
  const SignerKeyRow& row = *key;
  // The stored Ed25519 key is part of the lookup: a damaged one is the
  // store's failure, whatever the trace carries. Judged once per key text,
  // not once per trace: decompressing the point is a field exponentiation.
  auto ed_key = cache.ed_keys.find(row.pubkey_ed25519_base64);
  if (ed_key == cache.ed_keys.end()) {
    Result<Bytes, IngestError> judged = Bytes{};
    auto ed = base64_decode(row.pubkey_ed25519_base64);
    if (!ed) {
      judged = unexpected(failure("store_backend", "backend: public_key_base64 decode: " + ed.error().message));
    } else if (ed->size() != 32) {
      judged = unexpected(failure("store_backend", "backend: public_key_base64 wrong length: got " +
                                                       std::to_string(ed->size()) + ", expected 32"));
    } else if (!crypto::ed25519_point_decodes(*ed)) {
      judged = unexpected(
          failure("store_backend", "backend: public_key parse: signature error: Cannot decompress Edwards point"));
    } else {
      judged = std::move(*ed);
    }
    ed_key = cache.ed_keys.emplace(row.pubkey_ed25519_base64, std::move(judged)).first;
  }
  if (!ed_key->second) return unexpected(ed_key->second.error());
  // A key signs only for the agent the directory registered it to.
  if (row.identity_type != "agent" || row.identity_ref != t.agent_id_hash) {
    return unexpected(refusal("verify_signer_not_bound"));
  }
  auto hybrid_failed = [&](std::string_view kind) {
    kind = reported_kind(t, kind);
    if (log) warn_hybrid_failed(t, body_sha, kind);
    return unexpected(hybrid_refusal(kind));
  };
  // A post-quantum signature without its key, or a key without its
  // signature, is refused before either half is looked at.
  if (t.signature_ml_dsa_65.has_value() != t.pubkey_ml_dsa_65.has_value()) {
    return hybrid_failed("verify_hybrid_pqc_fields_mismatch");
  }
  if (!t.signature_ml_dsa_65) {
    if (auto bad = classical_half_fails(t, *ed_key->second)) return hybrid_failed(*bad);
    if (log) {
      ORVIM_LOG(Warn, kTarget, kHybridRequiredWarning, field("envelope_signer_id", t.signature_key_id),
                field("wire_body_sha256", body_sha.hex()), field("trace_id", t.trace_id));
    }
    return unexpected(verify_refusal(VerifyErrorKind::HybridRequired, std::nullopt));
  }
  // The post-quantum key is the directory's; a trace naming another one is
  // refused rather than checked against the key it brought.
  if (!row.pubkey_ml_dsa_65_base64 || *t.pubkey_ml_dsa_65 != *row.pubkey_ml_dsa_65_base64) {
    return hybrid_failed("verify_hybrid_pqc_fields_mismatch");
  }
  PreparedCheck out;
  const auto cache_key = std::make_pair(row.pubkey_ed25519_base64, *row.pubkey_ml_dsa_65_base64);
  if (auto it = cache.keys.find(cache_key); it != cache.keys.end()) {
    out.key = it->second;
  } else {
    auto pq = base64_decode(*row.pubkey_ml_dsa_65_base64);
    if (!pq || pq->size() != 1952) {
      // The key is the trace's own text too; its signatures are judged first.
      PreparedCheck sigs;
      if (auto bad = decode_signatures(t, sigs)) return hybrid_failed(*bad);
      return hybrid_failed(pq ? "verify_hybrid_invalid_length" : "verify_hybrid_base64");
    }
    auto made = crypto::HybridVerifyingKey::from_keys(*ed_key->second, *pq);
    if (!made) return unexpected(failure("store_backend", "backend: public_key parse: " + made.error().message()));
    out.key = std::make_shared<const crypto::HybridVerifyingKey>(std::move(*made));
    cache.keys.emplace(cache_key, out.key);
  }
  if (decode) {
    if (auto bad = decode_signatures(t, out)) return hybrid_failed(*bad);
  }
  return out;
}

// signature_holds: the cryptographic part, free of the store and of shared
// state, so traces can be checked on several threads at once.
bool signature_holds(const CompleteTrace& t, const PreparedCheck& p) {
  const std::optional<std::string> message = signed_bytes(t);
  if (!message) return false;
  crypto::HybridSignature sig;
  sig.classical.signature = p.ed25519_signature;
  sig.classical.public_key = p.key->ed25519_public_key();
  sig.pqc.signature = p.mldsa65_signature;
  sig.pqc.public_key.assign(p.key->mldsa65_public_key().begin(), p.key->mldsa65_public_key().end());
  return p.key->verify(std::nullopt, as_bytes(*message), sig).has_value();
}

// The Full-mode check of one trace.
Result<void, IngestError> verify_one(const CompleteTrace& t, IngestStore& store, const BodyDigest& body_sha,
                                     KeyCache& cache) {
  auto prepared = prepare_check(t, store, body_sha, cache, utc_now(), true);
  if (!prepared) return unexpected(std::move(prepared.error()));
  if (!signature_holds(t, *prepared)) {
    warn_hybrid_failed(t, body_sha, "verify_hybrid_crypto");
    return unexpected(hybrid_refusal("verify_hybrid_crypto"));
  }
  return {};
}

// Which chunks of a run_chunks call are taken, and by whom. Shared with the
// spawned tasks, which may start after the call has returned (a chunk the
// caller took back); they touch the caller's function only after taking
// their chunk, and the caller waits for every chunk a worker took.
struct ChunkBoard {
  explicit ChunkBoard(std::size_t ways) : taken(ways), worker_ok(ways) {}
  std::vector<std::atomic<bool>> taken;
  std::vector<std::atomic<bool>> worker_ok;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t workers_done = 0;  // guarded by mu
};

// run_chunks calls `fn(begin, end)` over [0, n) in up to `ways` chunks: the
// first on the calling thread, the others offered to the runtime's workers.
// The caller takes back every chunk no worker has started (a busy or
// stopping runtime never holds it up) and then waits for the chunks workers
// took; a chunk whose worker ended by exception is run again here. Every
// index is covered once before this returns. Serial when there is no
// runtime, the caller is itself a runtime thread (waiting there could starve
// the workers), or the work is too small to split.
void run_chunks(engine::Runtime* rt, std::size_t n, std::size_t min_chunk,
                const std::function<void(std::size_t, std::size_t)>& fn) {
  std::size_t ways = rt != nullptr && !engine::Runtime::in_runtime_context() ? rt->worker_count() + 1 : 1;
  ways = std::min(ways, std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_chunk)));
  if (ways <= 1) {
    fn(0, n);
    return;
  }
  auto bound = [n, ways](std::size_t i) { return n * i / ways; };
  auto board = std::make_shared<ChunkBoard>(ways);
  const auto* body = &fn;
  for (std::size_t i = 1; i < ways; ++i) {
    rt->spawn([board, body, bound, i] {
      if (board->taken[i].exchange(true)) return;
      try {
        (*body)(bound(i), bound(i + 1));
        board->worker_ok[i].store(true);
      } catch (...) {
        // Left for the caller to run again.
      }
      {
        std::lock_guard l(board->mu);
        ++board->workers_done;
      }
      board->cv.notify_one();
    });
  }
  std::vector<bool> by_worker(ways, false);
  std::size_t workers = 0;
  // True when the caller gets chunk i; a chunk a worker holds is counted.
  auto claim = [&](std::size_t i) {
    if (!board->taken[i].exchange(true)) return true;
    by_worker[i] = true;
    ++workers;
    return false;
  };
  auto wait_for_workers = [&] {
    std::unique_lock l(board->mu);
    board->cv.wait(l, [&] { return board->workers_done == workers; });
  };
  std::size_t at = 0;  // the chunk the caller is on
  try {
    fn(0, bound(1));
    for (at = 1; at < ways; ++at) {
      if (claim(at)) fn(bound(at), bound(at + 1));
    }
  } catch (...) {
    // `fn` lives in the caller's frame: before the exception leaves, no
    // chunk may be left for a worker to start, and the ones workers hold
    // must be over.
    for (std::size_t i = at + 1; i < ways; ++i) claim(i);
    wait_for_workers();
    throw;
  }
  wait_for_workers();
  for (std::size_t i = 1; i < ways; ++i) {
    if (by_worker[i] && !board->worker_ok[i].load()) fn(bound(i), bound(i + 1));
  }
}

// BackgroundChunks runs `fn(begin, end)` over [0, n) in chunks of `chunk`
// on the runtime's workers while the caller goes on with other work, and
// lets the caller wait for the chunk holding one index (wait_through).
// Workers claim chunks in index order, so the front is done first.
//
// Each chunk is claimed once, by a worker or by the caller: wait_through
// runs an unclaimed chunk itself (a busy or stopped runtime never holds the
// caller up), and a chunk whose worker ended by exception is run again
// there. finish(run_rest) ends the run: with run_rest every remaining chunk
// is run here, without it the unclaimed ones are dropped; either way it
// waits for the chunks workers hold. The destructor calls finish(false), so
// no worker touches the caller's state after it has gone. Like run_chunks,
// the spawned tasks hold only the shared board and reach `fn` only after
// claiming a chunk.
class BackgroundChunks {
 public:
  BackgroundChunks(engine::Runtime& rt, std::size_t n, std::size_t chunk,
                   const std::function<void(std::size_t, std::size_t)>& fn)
      : board_(std::make_shared<Board>(n, std::max<std::size_t>(1, chunk), &fn)) {
    const std::size_t tasks = std::min(rt.worker_count(), board_->chunks());
    for (std::size_t t = 0; t < tasks; ++t) {
      rt.spawn([board = board_] {
        for (std::size_t c = board->hint.fetch_add(1); c < board->chunks(); c = board->hint.fetch_add(1)) {
          std::uint8_t unclaimed = kUnclaimed;
          if (!board->state[c].compare_exchange_strong(unclaimed, kWorking)) continue;
          std::uint8_t outcome = kDone;
          try {
            board->run(c);
          } catch (...) {
            outcome = kFailed;  // left for the caller to run again
          }
          {
            std::lock_guard l(board->mu);
            board->state[c].store(outcome);
          }
          board->cv.notify_all();
        }
      });
    }
  }
  BackgroundChunks(const BackgroundChunks&) = delete;
  BackgroundChunks& operator=(const BackgroundChunks&) = delete;
  ~BackgroundChunks() { finish(false); }

  // Returns once index `i` (< n) is done. With `help`, while a worker
  // still holds that chunk this thread runs later chunks no one has taken,
  // rather than sit idle (for a caller whose own work is slower than the
  // workers': it catches up on them when they fall behind).
  void wait_through(std::size_t i, bool help = false) {
    (void)wait_through_until(i, std::chrono::steady_clock::time_point::max(), help);
  }

  // wait_through that gives up at `deadline` while a worker still holds the
  // chunk of `i`: false then, and the chunk stays the worker's.
  bool wait_through_until(std::size_t i, std::chrono::steady_clock::time_point deadline, bool help) {
    Board& b = *board_;
    const std::size_t c = i / b.chunk;
    while (help && b.state[c].load() == kWorking && std::chrono::steady_clock::now() < deadline) {
      const std::size_t next = b.hint.fetch_add(1);
      if (next >= b.chunks()) break;
      std::uint8_t unclaimed = kUnclaimed;
      if (b.state[next].compare_exchange_strong(unclaimed, kWorking)) run_here(next);
    }
    return settle(c, true, deadline);
  }

  void finish(bool run_rest) {
    for (std::size_t c = 0; c < board_->chunks(); ++c) settle(c, run_rest);
  }

 private:
  static constexpr std::uint8_t kUnclaimed = 0, kWorking = 1, kDone = 2, kFailed = 3, kDropped = 4;

  struct Board {
    Board(std::size_t n_in, std::size_t chunk_in, const std::function<void(std::size_t, std::size_t)>* fn_in)
        : n(n_in), chunk(chunk_in), fn(fn_in), state((n_in + chunk_in - 1) / chunk_in) {}
    std::size_t chunks() const { return state.size(); }
    void run(std::size_t c) const { (*fn)(c * chunk, std::min(n, (c + 1) * chunk)); }
    const std::size_t n;
    const std::size_t chunk;
    const std::function<void(std::size_t, std::size_t)>* const fn;
    std::vector<std::atomic<std::uint8_t>> state;
    std::atomic<std::size_t> hint{0};
    std::mutex mu;  // with cv: a worker's change of state away from kWorking
    std::condition_variable cv;
  };

  // Brings chunk `c` to kDone (run_rest) or past kWorking; false when a
  // worker still holds it at `deadline`.
  bool settle(std::size_t c, bool run_rest,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    Board& b = *board_;
    std::uint8_t unclaimed = kUnclaimed;
    if (b.state[c].compare_exchange_strong(unclaimed, run_rest ? kWorking : kDropped)) {
      if (run_rest) run_here(c);
      return true;
    }
    {
      std::unique_lock l(b.mu);
      auto settled = [&] { return b.state[c].load() != kWorking; };
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        b.cv.wait(l, settled);
      } else if (!b.cv.wait_until(l, deadline, settled)) {
        return false;
      }
    }
    if (run_rest && b.state[c].load() == kFailed) run_here(c);
    return true;
  }

  // Runs a chunk this thread holds; one that throws is left failed, so the
  // destructor does not wait for it.
  void run_here(std::size_t c) {
    try {
      board_->run(c);
    } catch (...) {
      board_->state[c].store(kFailed);
      throw;
    }
    board_->state[c].store(kDone);
  }

  std::shared_ptr<Board> board_;
};

// verify_batch: the Full-mode check of every trace, with the same outcome as
// checking them one by one in order (the first failing trace's refusal and
// warning). The directory part runs in order on this thread until a trace
// fails it; the signatures of the traces before that one are then checked
// in parallel; a signature failure there is the first failure, otherwise the
// trace that failed the directory part is checked again, now with its
// diagnostics and warning.
Result<void, IngestError> verify_batch(const BatchEnvelope& batch, const IngestContext& ctx, IngestStore& store,
                                       const BodyDigest& body_sha) {
  const std::size_t n = batch.events.size();
  KeyCache cache;
  const UtcTime now = utc_now();
  std::vector<PreparedCheck> prepared;
  prepared.reserve(n);
  std::size_t first_refused = n;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = prepare_check(batch.events[i].trace, store, body_sha, cache, now, false);
    if (!p) {
      if (p.error().cls == IngestErrorClass::Failure) return unexpected(std::move(p.error()));
      first_refused = i;
      break;
    }
    prepared.push_back(std::move(*p));
  }
  std::vector<std::uint8_t> holds(prepared.size(), 0);
  run_chunks(ctx.runtime.get(), prepared.size(), kMinTracesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) holds[i] = signature_holds(batch.events[i].trace, prepared[i]) ? 1 : 0;
  });
  for (std::size_t i = 0; i < holds.size(); ++i) {
    if (holds[i] == 0) {
      warn_hybrid_failed(batch.events[i].trace, body_sha, "verify_hybrid_crypto");
      return unexpected(hybrid_refusal("verify_hybrid_crypto"));
    }
  }
  if (first_refused < n) {
    auto again = verify_one(batch.events[first_refused].trace, store, body_sha, cache);
    if (!again) return unexpected(std::move(again.error()));
    // The second look reuses the run's key rows, so it refuses again; should
    // it pass all the same, the rest are checked the same way.
    for (std::size_t i = first_refused + 1; i < n; ++i) {
      if (auto ok = verify_one(batch.events[i].trace, store, body_sha, cache); !ok) return ok;
    }
  }
  return {};
}

void warn_scope(std::string_view scope, std::string_view reason, const std::optional<std::string>& target) {
  ORVIM_LOG(Warn, kTarget, kScopeWarning, field("metric", "persist_refused_write_scope_total"),
            field("write_path", "trace_ingest"), field("scope", scope), field("reason", reason),
            field("target", target.value_or("none")));
}

bool scope_names_signer(std::string_view scope) {
  return scope == "self" || scope == "family" || scope == "community";
}

// Write-path cohort scope for the rows of one trace, admitting the trace's
// signer (not this node): its identity from the directory (a binding the
// identity revoked no longer counts), else itself; family and community
// membership as the rosters list it, less revoked memberships.
struct ScopeCheck {
  IngestStore& store;
  UtcTime now;
  std::map<std::string, std::string> identity_of;

  Result<std::string, IngestError> identity(const std::string& signer) {
    if (auto it = identity_of.find(signer); it != identity_of.end()) return it->second;
    auto occ = store.resolve_identity_for_occurrence(signer, now);
    if (!occ) return unexpected(store_failure(occ.error()));
    std::string id = occ->value_or(signer);
    identity_of.emplace(signer, id);
    return id;
  }

  Result<void, IngestError> admit(TraceEventRow& r) {
    const std::string& scope = r.cohort_scope;
    if (scope == "self") {
      auto id = identity(r.signing_key_id);
      if (!id) return unexpected(std::move(id.error()));
      r.cohort_target_id = std::move(*id);
      return {};
    }
    if (scope != "family" && scope != "community") return {};
    auto id = identity(r.signing_key_id);
    if (!id) return unexpected(std::move(id.error()));
    const bool family = scope == "family";
    bool member = false;
    if (r.cohort_target_id) {
      auto listed = store.group_lists_member(family, *r.cohort_target_id, *id, now);
      if (!listed) return unexpected(store_failure(listed.error()));
      member = *listed;
    }
    if (member) return {};
    const std::string reason = family ? "scope_no_family_membership" : "scope_no_community_membership";
    warn_scope(scope, reason, r.cohort_target_id);
    return unexpected(refusal("write_scope_refused", reason));
  }
};

// The ingest runs in progress in this process, to tell a lone run (which
// may hold the store's lock while its workers sign) from one with rivals.
class RunsInFlight {
 public:
  RunsInFlight() { count().fetch_add(1); }
  ~RunsInFlight() { count().fetch_sub(1); }
  RunsInFlight(const RunsInFlight&) = delete;
  RunsInFlight& operator=(const RunsInFlight&) = delete;
  bool alone() const { return count().load() == 1; }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
};

// The batch's scrub instant: now, kept to the microsecond, the finest time
// every back end stores, so the same batch gives the same rows on each.
UtcTime scrub_instant() {
  UtcTime ts = utc_now();
  ts.nanos -= ts.nanos % 1000;
  return ts;
}

// A component's scrub signature: the engine's signer over the canonical
// text of its (scrubbed) data, in base64.
Result<std::string, keyring::KeyringError> scrub_signature(const IngestContext& ctx, const std::string& text) {
  auto sig = ctx.signer->sign(as_bytes(text));
  if (!sig) return unexpected(std::move(sig.error()));
  return base64_encode(*sig);
}

// One trace's rows and their column texts (the payload's canonical JSON
// above all); nothing here touches the store or depends on another trace.
struct TraceRowsMade {
  Result<TraceRows, TraceSchemaError> rows = TraceRows{};
  std::vector<EventRowTexts> texts;
};
TraceRowsMade make_rows(const CompleteTrace& trace, const std::optional<std::string>& scrub_ts_text) {
  TraceRowsMade m;
  m.rows = extract_llm_call_summaries(trace);
  if (!m.rows) return m;
  m.texts.reserve(m.rows->events.size());
  for (const auto& r : m.rows->events) {
    m.texts.push_back(EventRowTexts{event_ts_text(r.ts), event_payload_text(r), scrub_ts_text});
  }
  return m;
}

// The stamps ingest gives every row (its scrub signature aside).
void stamp_row(TraceEventRow& r, std::string content_hash, const IngestContext& ctx, UtcTime scrub_ts,
               VerifyMode mode) {
  r.original_content_hash = std::move(content_hash);
  r.scrub_key_id = ctx.signing_key_id;
  r.scrub_timestamp = scrub_ts;
  // A row this engine did not verify is never marked verified: it keeps
  // the edge as its source, and verified-only reads pass it over.
  if (mode == VerifyMode::TrustPreVerified) {
    r.verification_source = VerificationSource::Edge;
    r.signature_verified = false;
  }
}

void count_written(BatchSummary& summary, const TraceBatchWrite& written, std::size_t rows) {
  summary.trace_events_inserted = written.trace_events_inserted;
  summary.trace_events_conflicted = rows > written.trace_events_inserted ? rows - written.trace_events_inserted : 0;
  summary.trace_llm_calls_inserted = written.trace_llm_calls_inserted;
}

// Whether a lone run with workers may write its rows while its traces are
// still being checked: the scrubber (if any) must leave this batch as it
// is and do nothing else, so the rows can be made from the batch as read
// and no scrubber runs for a batch that is then refused; no trace may name
// a scope placed by its signer (those ask the store, which the write holds);
// and the batch must be large enough to be worth the workers.
bool may_write_while_checking(const BatchEnvelope& batch, const IngestContext& ctx, std::size_t components) {
  if (ctx.scrubber && !ctx.scrubber->leaves_unchanged(batch)) return false;
  if (components < 2 * kMinSignaturesPerChunk) return false;
  return std::none_of(batch.events.begin(), batch.events.end(),
                      [](const auto& e) { return scope_names_signer(e.trace.cohort_scope); });
}

// write_while_checking: the run of a lone batch whose write starts while its
// later traces are still being checked. Each trace is one piece of work for
// the workers, taken in batch order: its signature check (Full mode), then,
// if that holds, the canonical text of each component's data, hashed for
// its content hash and signed for its scrub signature (the batch is its own
// scrubbed form here), then its rows and their texts. This thread writes:
// the store passes each row through the gate, which waits for the row's
// trace (running it here if no worker has taken it, or if a worker has
// held it too long) and completes its rows; after the last row every trace
// left (those without components) must have passed too, so a committed
// batch is wholly checked. A trace
// that failed abandons the write, which rolls back; every piece is then
// finished, and the error reported is the one the serial order gives: the
// first failed check (with its warning), else the first failed signature,
// else the first trace whose rows cannot be made, else the store's.
// `prepared` holds every trace's directory part in Full mode (all passed),
// but for the decoding of its signatures, which each run of the trace's
// piece does into its own copy.
Result<BatchSummary, IngestError> write_while_checking(const BatchEnvelope& batch, VerifyMode mode,
                                                       const IngestContext& ctx, IngestStore& store,
                                                       const BodyDigest& body_sha,
                                                       const std::vector<PreparedCheck>& prepared,
                                                       BatchSummary summary) {
  const std::size_t traces = batch.events.size();
  std::vector<std::size_t> first_row(traces + 1, 0);
  for (std::size_t i = 0; i < traces; ++i) first_row[i + 1] = first_row[i] + batch.events[i].trace.components.size();
  const std::size_t components = first_row[traces];

  struct TraceWork {
    std::optional<std::string_view> failed_check;  // the kind of a failed check
    std::vector<std::string> hashes;
    std::vector<Result<std::string, keyring::KeyringError>> sigs;
    TraceRowsMade made;
  };
  // Each trace's finished piece, published once: whoever finishes a piece
  // first (its worker, or this thread taking over a piece held too long)
  // puts it in place; a later finisher's copy is dropped.
  struct Published {
    explicit Published(std::size_t n) : slots(n) {}
    ~Published() {
      for (auto& p : slots) delete p.load(std::memory_order_acquire);
    }
    std::vector<std::atomic<TraceWork*>> slots;
  };
  Published work(traces);
  const UtcTime scrub_ts = scrub_instant();
  const std::optional<std::string> scrub_ts_text = event_ts_text(scrub_ts);
  // One trace's piece: a pure function of the trace, so two threads may run
  // it at once; shared inputs are only read.
  auto make_piece = [&](std::size_t i) {
    const CompleteTrace& trace = batch.events[i].trace;
    auto w = std::make_unique<TraceWork>();
    if (mode == VerifyMode::Full) {
      PreparedCheck check{prepared[i].key, {}, {}};
      w->failed_check = decode_signatures(trace, check);
      if (w->failed_check) w->failed_check = reported_kind(trace, *w->failed_check);
      if (!w->failed_check && !signature_holds(trace, check)) w->failed_check = "verify_hybrid_crypto";
      if (w->failed_check) return w;
    }
    w->hashes.reserve(trace.components.size());
    w->sigs.reserve(trace.components.size());
    for (const auto& c : trace.components) {
      const std::string text = canonical_text(c.data.value);
      w->hashes.push_back("sha256:" + sha256_hex(as_bytes(text)));
      w->sigs.push_back(scrub_signature(ctx, text));
    }
    w->made = make_rows(trace, scrub_ts_text);
    return w;
  };
  auto piece = [&](std::size_t i) {
    auto w = make_piece(i);
    TraceWork* none = nullptr;
    if (work.slots[i].compare_exchange_strong(none, w.get(), std::memory_order_acq_rel)) (void)w.release();
  };
  const std::function<void(std::size_t, std::size_t)> run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) piece(i);
  };

  std::vector<TraceEventRow> events(components);
  std::vector<EventRowTexts> texts(components);
  std::vector<TraceLlmCallRow> calls;
  BackgroundChunks pieces(*ctx.runtime, traces, 1, run);
  // Trace t's rows into place, once its piece is done; false when it failed.
  // A piece that a worker still holds after kTakeOverAfter is run here too:
  // with more busy threads than cores, the scheduler can set a worker aside
  // for a whole time slice (milliseconds) in the middle of its piece, and
  // the write would wait for it; a piece takes a quarter of that.
  constexpr auto kTakeOverAfter = std::chrono::microseconds(500);
  auto take = [&](std::size_t t) {
    if (!pieces.wait_through_until(t, std::chrono::steady_clock::now() + kTakeOverAfter, true)) piece(t);
    TraceWork& w = *work.slots[t].load(std::memory_order_acquire);
    if (w.failed_check || !w.made.rows) return false;
    if (std::any_of(w.sigs.begin(), w.sigs.end(), [](const auto& sig) { return !sig.has_value(); })) return false;
    std::vector<TraceEventRow>& rows = w.made.rows->events;
    if (rows.size() != first_row[t + 1] - first_row[t]) return false;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      TraceEventRow& r = rows[j];
      stamp_row(r, std::move(w.hashes[j]), ctx, scrub_ts, mode);
      r.scrub_signature = std::move(*w.sigs[j]);
      events[first_row[t] + j] = std::move(r);
      texts[first_row[t] + j] = std::move(w.made.texts[j]);
    }
    for (auto& l : w.made.rows->llm_calls) {
      l.event_index += first_row[t];
      calls.push_back(std::move(l));
    }
    return true;
  };
  // The calls are complete once the last row has passed, before the store
  // reads them.
  std::size_t taken = 0;
  const RowGate gate = [&](std::size_t row) {
    while (taken < traces && (first_row[taken] <= row || row + 1 == components)) {
      if (!take(taken)) return false;
      ++taken;
    }
    return true;
  };
  auto written = store.insert_trace_batch_with_texts(events, texts, calls, &gate);
  if (!written) {
    pieces.finish(true);
    // Every piece is published once finish has run them all.
    auto done = [&](std::size_t i) -> const TraceWork& { return *work.slots[i].load(std::memory_order_acquire); };
    for (std::size_t i = 0; i < traces; ++i) {
      if (const auto kind = done(i).failed_check) {
        warn_hybrid_failed(batch.events[i].trace, body_sha, *kind);
        return unexpected(hybrid_refusal(*kind));
      }
    }
    for (std::size_t i = 0; i < traces; ++i) {
      for (const auto& sig : done(i).sigs) {
        if (!sig) return unexpected(failure("sign_keyring", sig.error().message()));
      }
    }
    for (std::size_t i = 0; i < traces; ++i) {
      const auto& rows = done(i).made.rows;
      if (!rows) return unexpected(refusal(std::string(rows.error().code()), rows.error().message()));
      if (rows->events.size() != first_row[i + 1] - first_row[i]) return unexpected(refusal("scrub_internal"));
    }
    return unexpected(store_failure(written.error()));
  }
  count_written(summary, *written, events.size());
  return summary;
}

}  // namespace

Result<BatchSummary, IngestError> receive_and_persist(ByteSpan body, VerifyMode mode, const IngestContext& ctx) {
  const RunsInFlight runs;
  const BodyDigest body_sha(body);
  auto parsed = parse_batch_envelope(body);
  if (!parsed) return unexpected(refusal(std::string(parsed.error().code()), parsed.error().message()));
  BatchEnvelope batch = std::move(*parsed);
  // The store the context names, else the SQLite connection it carries.
  std::optional<sq::SqliteIngestStore> over_conn;
  if (ctx.store == nullptr) over_conn.emplace(*ctx.conn);
  IngestStore& store = ctx.store != nullptr ? *ctx.store : *over_conn;

  BatchSummary summary;
  summary.envelopes_processed = batch.events.size();
  engine::Runtime* const rt = ctx.runtime.get();
  const std::size_t traces = batch.events.size();

  // A lone run with workers writes while its traces are checked, when the
  // batch allows it and every trace passes the directory part of its check
  // (asked here, in order, before the write takes the store). A trace that
  // fails that part sends the batch the ordinary way, which reports it.
  if (rt != nullptr && !engine::Runtime::in_runtime_context() && rt->worker_count() > 0 && runs.alone()) {
    std::size_t components = 0;
    for (const auto& e : batch.events) components += e.trace.components.size();
    if (may_write_while_checking(batch, ctx, components)) {
      std::vector<PreparedCheck> prepared;
      bool all_prepared = true;
      if (mode == VerifyMode::Full) {
        KeyCache cache;
        const UtcTime now = utc_now();
        prepared.reserve(traces);
        for (std::size_t i = 0; i < traces && all_prepared; ++i) {
          auto p = prepare_check(batch.events[i].trace, store, body_sha, cache, now, false, false);
          if (p) {
            prepared.push_back(std::move(*p));
          } else {
            all_prepared = false;
          }
        }
        summary.signatures_verified = traces;
      }
      if (all_prepared) return write_while_checking(batch, mode, ctx, store, body_sha, prepared, summary);
      summary.signatures_verified = 0;
    }
  }

  if (mode == VerifyMode::Full) {
    if (auto ok = verify_batch(batch, ctx, store, body_sha); !ok) return unexpected(std::move(ok.error()));
    summary.signatures_verified = batch.events.size();
  }

  // Content hashes by trace, taken before the scrubber may change (or
  // reorder) the batch; the stamps follow each trace wherever it goes.
  // Made on the workers, kept by trace.
  std::vector<std::vector<std::string>> trace_hashes(traces);
  run_chunks(rt, traces, kMinTracesPerRowChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& components = batch.events[i].trace.components;
      std::vector<std::string>& h = trace_hashes[i];
      h.reserve(components.size());
      for (const auto& c : components) h.push_back("sha256:" + sha256_hex(as_bytes(canonical_text(c.data.value))));
    }
  });
  using TraceKey = std::pair<std::string, std::string>;
  std::map<TraceKey, std::vector<std::vector<std::string>>> hashes_of;
  for (std::size_t i = 0; i < traces; ++i) {
    const auto& t = batch.events[i].trace;
    hashes_of[{t.trace_id, t.thought_id}].push_back(std::move(trace_hashes[i]));
  }

  if (ctx.scrubber) {
    auto scrubbed = ctx.scrubber->scrub(batch);
    if (!scrubbed) return unexpected(refusal(std::string(scrubbed.error().code()), scrubbed.error().message));
    summary.scrubbed_fields = *scrubbed;
  }
  // Match every scrubbed trace to its hashes; a scrubber that dropped, added
  // or split traces or components leaves rows without a stamp.
  std::vector<std::string> content_hashes;
  std::map<TraceKey, std::size_t> taken;
  for (const auto& e : batch.events) {
    const TraceKey k{e.trace.trace_id, e.trace.thought_id};
    auto it = hashes_of.find(k);
    const std::size_t n = taken[k]++;
    if (it == hashes_of.end() || n >= it->second.size() || it->second[n].size() != e.trace.components.size()) {
      return unexpected(refusal("scrub_internal"));
    }
    for (auto& h : it->second[n]) content_hashes.push_back(std::move(h));
  }
  const std::size_t components = content_hashes.size();

  const UtcTime scrub_ts = scrub_instant();
  // Every component's scrubbed data is signed; the signer may be used from
  // several threads at once, so the signatures are made (and put in base64)
  // in parallel and kept in batch order. The first failure in that order is
  // reported.
  std::vector<const json::Value*> data;
  data.reserve(components);
  for (const auto& e : batch.events) {
    for (const auto& c : e.trace.components) data.push_back(&c.data.value);
  }
  std::vector<Result<std::string, keyring::KeyringError>> scrub_sigs(components, std::string{});
  const std::function<void(std::size_t, std::size_t)> sign_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      scrub_sigs[i] = scrub_signature(ctx, canonical_text(*data[i]));
    }
  };
  // The first signing failure in batch order, once every signature is made.
  auto signing_failure = [&]() -> std::optional<IngestError> {
    for (const auto& sig : scrub_sigs) {
      if (!sig) return failure("sign_keyring", sig.error().message());
    }
    return std::nullopt;
  };
  // The rows of every trace and their column texts, made on the workers so
  // that neither the caller nor the store's lock waits for them; the texts
  // read only columns that the stamps and the scope admission below leave
  // alone (scrub_timestamp is the batch's one instant, known already). Made
  // before the signatures, with every worker, so that a lone run's write
  // (which overlaps the signing) starts as early as it can.
  const std::optional<std::string> scrub_ts_text = event_ts_text(scrub_ts);
  std::vector<TraceRowsMade> made(traces);
  run_chunks(rt, traces, kMinTracesPerRowChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) made[i] = make_rows(batch.events[i].trace, scrub_ts_text);
  });
  // Overlapped: when this is the only ingest run in the process and workers
  // are there to sign, the signatures are made on them while this thread
  // stamps and places the rows and then writes them, each row waiting for
  // its own signature. The write then holds the store's lock while later signatures
  // are still being made, which is why it is done only without a rival
  // writer. Otherwise every signature is made (the caller helping) before
  // anything else.
  std::optional<BackgroundChunks> signing;
  if (rt != nullptr && !engine::Runtime::in_runtime_context() && rt->worker_count() > 0 &&
      runs.alone() && components >= 2 * kMinSignaturesPerChunk) {
    signing.emplace(*rt, components, kMinSignaturesPerChunk, sign_range);
  } else {
    run_chunks(rt, components, kMinSignaturesPerChunk, sign_range);
    if (auto failed = signing_failure()) return unexpected(std::move(*failed));
  }
  // Every error after this point comes after the signatures in batch order:
  // a signing failure, when there is one, is the one reported.
  auto finish_signing = [&]() -> std::optional<IngestError> {
    if (!signing) return std::nullopt;
    signing->finish(true);
    signing.reset();
    return signing_failure();
  };
  auto fail = [&](IngestError e) {
    if (auto failed = finish_signing()) return unexpected(std::move(*failed));
    return unexpected(std::move(e));
  };

  // A batch whose placement asks the store (signer proofs, "self",
  // "family" and "community" rows) or may warn does so after its
  // signatures, as in the serial order: the overlap ends here for it.
  if (signing) {
    bool asks_store = false;
    for (std::size_t i = 0; i < traces && !asks_store; ++i) {
      asks_store = scope_names_signer(batch.events[i].trace.cohort_scope);
      if (made[i].rows) {
        for (const auto& r : made[i].rows->events) asks_store = asks_store || scope_names_signer(r.cohort_scope);
      }
    }
    if (asks_store) {
      if (auto failed = finish_signing()) return unexpected(std::move(*failed));
    }
  }

  // In batch order, as if each trace were taken in turn: the signer proof of
  // a TrustPreVerified scope, the trace's extraction outcome, then its rows'
  // stamps and scope admission (these ask the store, so they stay here).
  std::vector<TraceEventRow> events;
  std::vector<EventRowTexts> texts;
  std::vector<TraceLlmCallRow> calls;
  events.reserve(components);
  texts.reserve(components);
  ScopeCheck scope{store, utc_now(), {}};
  KeyCache scope_keys;
  std::size_t stamp = 0;
  for (std::size_t i = 0; i < traces; ++i) {
    const CompleteTrace& trace = batch.events[i].trace;
    // Under TrustPreVerified the edge vouches for the content, not for the
    // signer a trace names: a scope that places rows by that signer ("self"
    // targets its identity, "family"/"community" admit by its memberships)
    // is used only when the trace's own signature proves the signer against
    // the directory. Otherwise the rows are refused, never placed by a
    // claim.
    if (mode == VerifyMode::TrustPreVerified && scope_names_signer(trace.cohort_scope)) {
      if (auto proven = verify_one(trace, store, body_sha, scope_keys); !proven) {
        if (proven.error().cls == IngestErrorClass::Failure) return unexpected(std::move(proven.error()));
        const std::string reason = "scope_unauthenticated_suppressed_cohort";
        warn_scope(trace.cohort_scope, reason, trace.cohort_target_id);
        return unexpected(refusal("write_scope_refused", reason));
      }
    }
    auto& rows = made[i].rows;
    if (!rows) return fail(refusal(std::string(rows.error().code()), rows.error().message()));
    const std::size_t base = events.size();
    for (std::size_t j = 0; j < rows->events.size(); ++j) {
      TraceEventRow& r = rows->events[j];
      // One row per component: a stamp for every row, or the rows do not
      // match the components that were signed.
      if (stamp >= components) return fail(refusal("scrub_internal"));
      stamp_row(r, std::move(content_hashes[stamp]), ctx, scrub_ts, mode);
      // Under the overlap the write fills it in (the row's index is its
      // stamp's).
      if (!signing) r.scrub_signature = std::move(*scrub_sigs[stamp]);
      ++stamp;
      if (auto ok = scope.admit(r); !ok) return fail(std::move(ok.error()));
      events.push_back(std::move(r));
      texts.push_back(std::move(made[i].texts[j]));
    }
    for (auto& l : rows->llm_calls) {
      l.event_index += base;
      calls.push_back(std::move(l));
    }
  }

  Result<TraceBatchWrite, StoreError> written = TraceBatchWrite{};
  if (signing) {
    // Row i is held back until its signature is made; a failed one abandons
    // the write, which rolls back, and the failure is reported below.
    const RowGate gate = [&](std::size_t i) {
      signing->wait_through(i);
      if (!scrub_sigs[i]) return false;
      events[i].scrub_signature = std::move(*scrub_sigs[i]);
      return true;
    };
    written = store.insert_trace_batch_with_texts(events, texts, calls, &gate);
    if (auto failed = finish_signing()) return unexpected(std::move(*failed));
  } else {
    written = store.insert_trace_batch_with_texts(events, texts, calls);
  }
  if (!written) return unexpected(store_failure(written.error()));
  count_written(summary, *written, events.size());
  return summary;
}

Result<void, IngestError> verify_complete_trace(const CompleteTrace& trace, IngestStore& store) {
  KeyCache cache;
  return verify_one(trace, store, BodyDigest{}, cache);
}

Result<void, IngestError> verify_complete_trace(const CompleteTrace& trace, store::sqlite::GuardedConnection& conn) {
  sq::SqliteIngestStore store(conn);
  return verify_complete_trace(trace, store);
}

Result<void, VerifyError> verify_trace_signature_via_directory(IngestStore& store, const CompleteTrace& trace) {
  auto lookup_failed = [](const std::string& text) {
    return unexpected(VerifyError::make(VerifyErrorKind::InvalidSignature, "key lookup failed: " + text));
  };
  auto row = store.lookup_signer_key(trace.signature_key_id, utc_now());
  if (!row) return lookup_failed(row.error().display());
  if (!*row) return unexpected(VerifyError::make(VerifyErrorKind::UnknownKey, trace.signature_key_id));
  auto key = base64_decode((*row)->pubkey_ed25519_base64);
  if (!key) return lookup_failed("public_key_base64 decode: " + key.error().message);
  if (key->size() != 32) {
    return lookup_failed("public_key_base64 wrong length: got " + std::to_string(key->size()) + ", expected 32");
  }
  // A stored key that is not a curve point is the directory's fault, not
  // the trace's: it must not read as a signature that failed to match.
  if (!crypto::ed25519_point_decodes(*key)) {
    return lookup_failed("public_key parse: signature error: Cannot decompress Edwards point");
  }
  return verify_trace_signature(trace, *key);
}

}  // namespace orvim::persist::trace
