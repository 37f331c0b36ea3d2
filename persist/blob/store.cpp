// What both blob store realisations share (store.hpp).
//
// Range reads of chunked blobs. The realisation reads the row's header and
// the manifest; `walk_chunks` then visits the covering chunks in manifest
// order, each fetched through get_blob (its own access), checked for hash
// and length. A walk that collects fewer bytes than the clamped range (a
// manifest shorter than the row says) is an integrity fault, not a short
// answer.
#include "persist/blob/store.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/blob/holdings.hpp"
#include "persist/federation/key_verify.hpp"

namespace orvim::persist::blob {
namespace {

// Checks blobs and their holder attestations before they are stored, and reads, withdraws and
// evicts them through the virtual row operations. A signed put goes from put_blob_signing through
// the matcher and the signer to put_blob, whose admission step admit_holding ends in
// verify_holding. The envelope text is rebuilt from the digest wherever it is signed or verified,
// so both sides must keep producing identical bytes. Whole reads of chunked blobs go through
// get_blob_range, and walk_chunks gathers the chunks. The directory, gate and matcher are shared
// state that may be unset, and each is tested before use.
constexpr std::string_view kTarget = "orvim_persist::federation::blobs";

ByteSpan span(const Digest& d) { return ByteSpan(d.data(), d.size()); }
std::string hex(const Digest& d) { return hex_encode(span(d)); }

}  // namespace

// blobs_kept is left out of this text, so a caller that wants it reads the field. Three holdings
// of which one is a kept chunk can give 2 evicted and 3 emitted.
std::string EvictActorReport::to_json() const {
  return "{\"blobs_evicted\":" + std::to_string(blobs_evicted) +
         ",\"withdraws_emitted\":" + std::to_string(withdraws_emitted) +
         ",\"withdraws_failed\":" + std::to_string(withdraws_failed) + "}";
}

// These exact bytes are hashed and signed, so key order and the absence of spaces matter.
// holding_record builds the same envelope as a JSON value; a change here must be made there too.
std::string holds_bytes_envelope_bytes(const Digest& sha256) {
  return "{\"evidence_refs\":[\"" + hex(sha256) + "\"],\"kind\":\"holds_bytes\"}";
}

// The returned row's inline_bytes is a view into `body`, not a copy, so the body must outlive the
// row.
BlobResult<RowBody> check_body(std::string_view op, const Digest& sha256, const BlobBody& body, std::uint64_t cap,
                               std::string_view size_column_type) {
  if (body.as_chunk_dag())
    return unexpected(BlobError::invalid_argument(std::string(op) +
                                                  " does not accept a ChunkDag body — use put_blob_chunks"));
  if (const Bytes* b = body.as_inline()) {
    // The cap is inclusive: a body of exactly `cap` bytes passes. Testing it before the hash
    // spares hashing a body that is refused anyway.
    if (b->size() > cap) return unexpected(BlobError::inline_size_exceeded(b->size(), cap));
    if (auto h = verify_content_sha256(span(sha256), *b); !h) return unexpected(h.error());
    return RowBody{"inline", ByteSpan(*b), std::nullopt, static_cast<std::int64_t>(b->size())};
  }
  // With the chunk manifest and inline cases returned above, the external reference is what
  // remains, which is why the pointer is not tested.
  const ExternalRef& ref = *body.as_external();
  // The size is unsigned but the row holds a signed 64-bit value; without this test a larger size
  // would turn negative in the cast below.
  if (ref.size_bytes > kI64Max)
    return unexpected(BlobError::invalid_argument("size_bytes exceeds i64 — federation_blobs.size_bytes is " +
                                                  std::string(size_column_type)));
  return RowBody{external_storage_kind(ref.uri), std::nullopt, ref.uri, static_cast<std::int64_t>(ref.size_bytes)};
}

// Only the first reference counts, even if later ones are well formed. Every malformed shape gives
// nullopt rather than an error, which lets evict_actor pass over such a record and go on.
std::optional<Digest> first_evidence_digest(const json::Value& env) {
  const json::Value* refs = env.find("evidence_refs");
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return std::nullopt;
  const json::Value& f = refs->as_array().front();
  if (!f.is_string() || f.as_string().size() != 64) return std::nullopt;
  auto raw = hex_decode(f.as_string());
  if (!raw || raw->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}

// Compares text and decodes nothing, so a reference whose hex digits differ from `digest_hex` only
// in case does not match. Unlike first_evidence_digest, it looks at every element and ignores
// those that are not strings.
bool names_blob(const json::Value& env, std::string_view digest_hex) {
  const json::Value* refs = env.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  for (const auto& r : refs->as_array())
    if (r.is_string() && r.as_string() == digest_hex) return true;
  return false;
}

Result<void, BlobError> check_scope_symbol_index(std::int64_t symbol_index) {
  // Keeps the later cast to 16 bits lossless: 65536 would otherwise become 0 and pass for another
  // symbol's index.
  if (symbol_index < 0 || symbol_index > 65535)
    return unexpected(
        BlobError::backend("federation_scope_blobs.symbol_index out of u16 range: " + std::to_string(symbol_index)));
  return {};
}

Result<void, BlobError> check_scope_nonce(ByteSpan nonce) {
  if (nonce.size() != kScopeNonceLen)
    return unexpected(BlobError::backend("federation_scope_blobs.nonce is " + std::to_string(nonce.size()) +
                                         " bytes, expected 24"));
  return {};
}

Result<void, BlobError> check_scope_tag(ByteSpan tag) {
  if (tag.size() != kScopeTagLen)
    return unexpected(
        BlobError::backend("federation_scope_blobs.tag is " + std::to_string(tag.size()) + " bytes, expected 16"));
  return {};
}

// Each check stands before the cast or copy that depends on it: nonce and tag go into fixed
// arrays, so a longer column would be written past their end. The ciphertext may have any length,
// including zero.
Result<ScopeBlob, BlobError> scope_blob_from_row(std::int64_t symbol_index, ByteSpan nonce, ByteSpan ciphertext,
                                                 ByteSpan tag, std::int64_t epoch) {
  ScopeBlob out;
  if (auto ok = check_scope_symbol_index(symbol_index); !ok) return unexpected(std::move(ok.error()));
  out.symbol_index = static_cast<std::uint16_t>(symbol_index);
  if (auto ok = check_scope_nonce(nonce); !ok) return unexpected(std::move(ok.error()));
  std::copy(nonce.begin(), nonce.end(), out.nonce.begin());
  out.ciphertext.assign(ciphertext.begin(), ciphertext.end());
  if (auto ok = check_scope_tag(tag); !ok) return unexpected(std::move(ok.error()));
  std::copy(tag.begin(), tag.end(), out.tag.begin());
  // Cast directly, an epoch of -1 would become 18446744073709551615.
  out.group_dek_epoch = epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch);
  return out;
}

BlobResult<void> BlobStore::verify_holding(const Digest& sha256, const PutBlobAttestation& att) {
  // A holder attests its own holding: a signature by any other key would let
  // one node announce that another holds bytes it never took.
  if (att.scrub_key_id != att.attesting_key_id)
    return unexpected(BlobError::attestation_emission_failed("holds_bytes must be signed by its holder: scrub_key_id " +
                                                             att.scrub_key_id + " != attesting_key_id " +
                                                             att.attesting_key_id));
  // The envelope is built from the digest being stored, not taken from the caller, so a signature
  // made for another blob's envelope cannot match this one.
  const std::string envelope = holds_bytes_envelope_bytes(sha256);
  const auto envelope_hash = crypto::sha256(as_bytes(envelope));
  auto claimed = hex_decode(att.original_content_hash_hex);
  if (!claimed)
    return unexpected(BlobError::invalid_argument("original_content_hash hex decode: " + claimed.error().message));
  // The length is compared first because std::equal reads as many bytes from the claimed hash as
  // the computed one has.
  if (claimed->size() != envelope_hash.size() ||
      !std::equal(envelope_hash.begin(), envelope_hash.end(), claimed->begin()))
    return unexpected(BlobError::attestation_emission_failed(
        "holds_bytes original_content_hash is not the SHA-256 of the canonical envelope"));
  // A store without a directory refuses here, after the comparisons that need no key, so it can
  // admit no attested put.
  if (!dir_) return unexpected(BlobError::backend("put_blob: no directory to verify the holding"));
  std::optional<std::string_view> pqc;
  if (att.scrub_signature_pqc) pqc = *att.scrub_signature_pqc;
  auto v = federation::verify_hybrid_via_directory(*dir_, att.scrub_key_id, as_bytes(envelope),
                                                   att.scrub_signature_classical, pqc,
                                                   verify::HybridPolicy::ed25519_fallback());
  if (!v)
    return unexpected(BlobError::attestation_emission_failed("holds_bytes signature does not verify: " +
                                                             std::string(v.error().code()) + ": " + v.error().message));
  return {};
}

BlobResult<RowBody> BlobStore::admit_holding(const Digest& sha256, const BlobBody& body, const PutBlobAttestation& att,
                                             std::string_view size_column_type,
                                             const std::function<BlobResult<void>(const std::string&)>& id_check) {
  if (att.attesting_key_id.empty()) return unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  // Only a threshold of 0 or less admits unasked; one that is not a number
  // asks the scorer and then admits no score.
  if (gate_ && !(gate_->threshold <= 0.0)) {
    // A key the scorer does not know leaves this at 0, and the comparison below then decides: with
    // a threshold of 0.3 it is refused with score 0. Any other scorer error ends the put.
    double score = 0.0;
    if (!gate_->scoring) return unexpected(BlobError::backend("trust_scoring: no scorer installed"));
    auto s = gate_->scoring->score(att.attesting_key_id, gate_->mode);
    if (s) {
      score = *s;
    } else if (s.error().kind != federation::TrustScoring::ErrorKind::KeyNotFound) {
      return unexpected(BlobError::backend("trust_scoring: " + s.error().message()));
    }
    // Written as a negated >= so that a NaN score or threshold, for which every comparison is
    // false, is refused; a plain < would admit it.
    if (!(score >= gate_->threshold)) {
      BlobError e{BlobErrorKind::TrustBelowThreshold, att.attesting_key_id};
      e.score = score;
      e.threshold = gate_->threshold;
      return unexpected(std::move(e));
    }
  }
  // The body's own checks (ChunkDag, inline cap and hash) come before the
  // attestation's; an external body's size is checked after them.
  const bool external = body.as_external() != nullptr;
  // A placeholder that one of the two check_body calls below replaces: the first for inline and
  // chunked bodies, the second for external ones.
  BlobResult<RowBody> row = unexpected(BlobError::backend("put_blob: body not checked"));
  if (!external) {
    row = check_body("put_blob", sha256, body, inline_cap_, size_column_type);
    if (!row) return unexpected(row.error());
  }
  if (id_check)
    if (auto ok = id_check(att.attestation_id); !ok) return unexpected(ok.error());
  // Only the error matters here; the decoded bytes are dropped and verify_holding decodes again.
  // Testing it now makes a bad hash reported ahead of an external body's size.
  if (auto h = hex_decode(att.original_content_hash_hex); !h)
    return unexpected(BlobError::invalid_argument("original_content_hash hex decode: " + h.error().message));
  if (external) {
    row = check_body("put_blob", sha256, body, inline_cap_, size_column_type);
    if (!row) return unexpected(row.error());
  }
  // The signature check comes last, so a put that fails a cheaper test never costs a directory
  // lookup.
  if (auto v = verify_holding(sha256, att); !v) return unexpected(v.error());
  return row;
}

// Expects an attestation that admit_holding has passed. The holder is both the attesting and the
// attested key, since the record speaks only of its own holding.
federation::Attestation BlobStore::holding_record(const Digest& sha256, const PutBlobAttestation& att) const {
  federation::Attestation a;
  a.attestation_id = att.attestation_id;
  a.attesting_key_id = att.attesting_key_id;
  a.attested_key_id = att.attesting_key_id;
  a.attestation_type = holds_bytes_attestation_type(span(sha256));
  a.asserted_at = att.scrub_timestamp;
  json::Value env = json::Value::object();
  json::Array refs;
  refs.push_back(json::Value::string(hex(sha256)));
  env.set("evidence_refs", json::Value::array(std::move(refs)));
  env.set("kind", json::Value::string("holds_bytes"));
  a.attestation_envelope = env;
  // admit_holding has checked that the hash decodes.
  a.original_content_hash = hex_encode(hex_decode(att.original_content_hash_hex).value_or(Bytes{}));
  a.scrub_signature_classical = att.scrub_signature_classical;
  a.scrub_signature_pqc = att.scrub_signature_pqc;
  a.scrub_key_id = att.scrub_key_id;
  a.scrub_timestamp = att.scrub_timestamp;
  a.subject_key_ids = std::vector<std::string>{};
  // Must stay after the assignments above: the hash covers the record's values, and a field set
  // later would not agree with it.
  a.persist_row_hash = a.compute_persist_row_hash();
  return a;
}

// Dereferences matcher_ untested, so the caller makes sure one is set. The answer has two layers:
// an error means no verdict was reached, while a verdict without a hit means the content passed.
BlobResult<void> BlobStore::run_matcher(const Digest& sha256, ByteSpan content) {
  const std::string prefix = hex(sha256).substr(0, 16);
  auto verdict = matcher_->check(sha256, content);
  if (verdict) {
    if (!*verdict) return {};
    const PerceptualHashHit& hit = **verdict;
    // In this mode a hit is only logged and the put continues; in any other mode it is refused
    // with the hit's score and threshold.
    if (matcher_->mode() == MatcherMode::AlertOnly) {
      ORVIM_LOG(Warn, kTarget, "orvim-persist v3.6.0 perceptual_hash matcher hit (alert-only)",
                field("database", hit.database), field("score", hit.score), field("threshold", hit.threshold),
                field("sha256_prefix", prefix));
      return {};
    }
    BlobError e{BlobErrorKind::HashMatchedKnownBad, hit.database};
    e.score = hit.score;
    e.threshold = hit.threshold;
    return unexpected(std::move(e));
  }
  const MatcherError& err = verdict.error();
  // A rejected body is refused even when the matcher is set to fail open; that setting covers only
  // the remaining kinds of error.
  if (err.kind == MatcherError::Kind::Rejected)
    return unexpected(BlobError::invalid_argument("perceptual_hash matcher rejected body: " + err.text));
  if (!matcher_->fail_open())
    return unexpected(BlobError::backend("perceptual_hash matcher unreachable (fail-closed): " + err.text));
  ORVIM_LOG(Warn, kTarget, "orvim-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)",
            field("detail", err.text), field("sha256_prefix", prefix));
  return {};
}

BlobResult<void> BlobStore::put_blob_signing(const Digest& sha256, const BlobBody& body,
                                             const std::optional<std::string>& media_type,
                                             const std::string& attesting_key_id, UtcTime now,
                                             const std::string& attestation_id, const HoldingSigner& signer) {
  if (attesting_key_id.empty()) return unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  // Only bytes this store would hold are compared; an external body's bytes
  // are never here.
  if (const Bytes* b = body.as_inline(); b != nullptr && matcher_)
    if (auto m = run_matcher(sha256, *b); !m) return unexpected(m.error());
  const std::string envelope = holds_bytes_envelope_bytes(sha256);
  auto sig = signer.sign(as_bytes(envelope));
  if (!sig) return unexpected(BlobError::attestation_emission_failed("signer.sign: " + sig.error()));
  auto key_id = signer.key_id();
  if (!key_id)
    return unexpected(
        BlobError::attestation_emission_failed("holds_bytes derive scrub_key_id (signer public_key): " + key_id.error()));
  // Stands before put_blob, so a signer with the wrong key has signed by now but nothing has been
  // written.
  if (*key_id != attesting_key_id)
    return unexpected(BlobError::invalid_argument("attesting_key_id " + attesting_key_id +
                                                  " is not the signer's key id " + *key_id));
  PutBlobAttestation att;
  att.attesting_key_id = attesting_key_id;
  att.attestation_id = attestation_id;
  const auto h = crypto::sha256(as_bytes(envelope));
  att.original_content_hash_hex = hex_encode(ByteSpan(h.data(), h.size()));
  att.scrub_signature_classical = base64_encode(sig->classical);
  if (sig->pqc) att.scrub_signature_pqc = base64_encode(*sig->pqc);
  att.scrub_key_id = *key_id;
  att.scrub_timestamp = now;
  // The holding just built gets no shortcut: it passes through put_blob like one signed elsewhere,
  // including the gate and the content hash check.
  return put_blob(sha256, body, media_type, att);
}

// Both ends are inclusive and start must not exceed end. With three chunks of 4 bytes and the
// range 3 to 8, want is 6: the first chunk gives its byte 3, the second all 4 bytes, the third its
// byte 0.
BlobResult<Bytes> BlobStore::walk_chunks(const ChunkManifest& m, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t want = end - start + 1;
  Bytes out;
  // The reservation stops at 1 GiB so that a huge range does not claim its memory up front; a
  // longer result still grows as chunks arrive.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, 1ULL << 30)));
  std::uint64_t offset = 0;
  for (const ChunkRef& ref : m.chunks) {
    // An empty chunk covers no byte, and at offset 0 the subtraction below would wrap to the
    // largest 64-bit value.
    if (ref.size == 0) continue;
    const std::uint64_t last = offset + ref.size - 1;
    // Chunks before the range are passed over by their manifest sizes alone, without being
    // fetched; only the offset moves on.
    if (last < start) {
      offset = last + 1;
      continue;
    }
    if (offset > end) break;
    Digest d = ref.sha;
    auto got = get_blob(d);
    if (!got) return unexpected(got.error());
    if (!*got)
      return unexpected(BlobError::backend("chunk_dag covering chunk " + hex(d) + " is missing from federation_blobs"));
    if ((*got)->as_external() != nullptr)
      return unexpected(BlobError{BlobErrorKind::RangeSpansExternalChunk, hex(d)});
    if ((*got)->as_chunk_dag())
      return unexpected(BlobError::backend("chunk_dag covering chunk " + hex(d) + " is itself a ChunkDag (nested DAG)"));
    const Bytes& bytes = *(*got)->as_inline();  // hash checked by get_blob
    // The slice below is computed from the manifest's size, so a shorter chunk would be read past
    // its end and a longer one would shift the bytes that follow.
    if (bytes.size() != ref.size)
      return unexpected(BlobError::backend("chunk_dag chunk " + hex(d) + " is " + std::to_string(bytes.size()) +
                                           " bytes but manifest size is " + std::to_string(ref.size)));
    // Both bounds are relative to this chunk. For a chunk at offsets 8 to 11 and a range ending at
    // 8, lo and hi are both 0, which copies one byte.
    const std::uint64_t lo = start >= offset ? start - offset : 0;
    const std::uint64_t hi = end < last ? end - offset : ref.size - 1;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(lo),
               bytes.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    offset = last + 1;
  }
  if (out.size() != want)
    return unexpected(BlobError::backend("get_blob_range: chunk_dag manifest covers " + std::to_string(out.size()) +
                                         " of the " + std::to_string(want) + " requested bytes"));
  return out;
}

BlobResult<std::optional<Bytes>> BlobStore::read_whole(const Digest& sha256) {
  auto got = get_blob(sha256);
  if (!got) return unexpected(got.error());
  if (!*got) return std::optional<Bytes>();
  if (const Bytes* b = (*got)->as_inline()) return std::optional<Bytes>(*b);
  if ((*got)->as_external()) return unexpected(BlobError{BlobErrorKind::RangeSpansExternalChunk, hex(sha256)});
  const ChunkManifest& m = *(*got)->as_chunk_dag();
  // Returned here because total_size - 1 would wrap for an empty blob, and no inclusive range can
  // describe zero bytes.
  if (m.total_size == 0) return std::optional<Bytes>(Bytes{});
  auto r = get_blob_range(sha256, 0, m.total_size - 1);
  if (!r) return unexpected(r.error());
  // The row is read a second time by get_blob_range; if it has gone since the first read, the blob
  // counts as absent, not as an error.
  if (!*r) return std::optional<Bytes>();
  if (auto* b = std::get_if<Bytes>(&**r)) return std::optional<Bytes>(std::move(*b));
  return unexpected(BlobError::backend("read_whole: chunk_dag row read back as external"));
}

BlobResult<EvictActorReport> BlobStore::evict_actor(const std::string& attesting_key_id, UtcTime now,
                                                    const engine::LocalSigner& signer) {
  if (!dir_) return unexpected(BlobError::backend("evict_actor: no directory"));
  auto list = dir_->list_attestations_by(attesting_key_id);
  if (!list) return unexpected(BlobError::backend("evict_actor: list_attestations_by failed: " + list.error().message));
  EvictActorReport report;
  for (const auto& a : *list) {
    // The directory lists all the actor's attestations; those of other types are left alone and
    // not counted.
    if (!a.attestation_type.starts_with(kHoldsBytesTypePrefix)) continue;
    auto d = first_evidence_digest(a.attestation_envelope);
    if (!d) continue;
    // The withdrawal is tried before the bytes go, but its result is only counted below: a failure
    // neither keeps the blob nor stops the loop.
    auto w = emit_holding_withdraws(*dir_, Holding{a.attestation_id, a.attestation_type}, signer, now);
    // Eviction removes the bytes whoever else holds them: the other holders'
    // attestations stay, and their blob is simply no longer stored here. A
    // chunk that a stored manifest names is the exception: deleting it would
    // break every read of that manifest's blob, so it stays.
    auto in_manifest = chunk_in_stored_manifest(*d);
    // An error here or in the delete ends the whole run without a report, though withdrawals and
    // deletions already made for earlier holdings stay done.
    if (!in_manifest) return unexpected(in_manifest.error());
    if (*in_manifest) {
      ++report.blobs_kept;
    } else {
      auto del = delete_blob(*d);
      if (!del) return unexpected(del.error());
      // A false result means no row was there to delete. Two holdings naming the same digest
      // therefore count one eviction but two withdrawals.
      if (*del) ++report.blobs_evicted;
    }
    if (w) {
      ++report.withdraws_emitted;
    } else {
      ++report.withdraws_failed;
      ORVIM_LOG(Warn, store_log_target(), "orvim-persist v3.5.0 evict_actor: withdraws emission failed",
                field("error", w.error().display()), field("actor", attesting_key_id),
                field("sha256_prefix", hex(*d).substr(0, 16)));
    }
  }
  return report;
}

}  // namespace orvim::persist::blob
