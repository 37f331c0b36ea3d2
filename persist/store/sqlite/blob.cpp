// The SQLite blob store (blob.hpp).
//
// Range reads. The header read counts the access; the range is then checked
// against the row's size (start at or past the size: not satisfiable; the end
// is clamped to size - 1). An inline blob is read whole (it is at most the
// inline cap) and hashed against its address before it is cut; a
// chunked blob's by walking the manifest over the covering chunks, each
// fetched through get_blob (its own access), checked for hash and length. A
// walk that collects fewer bytes than the clamped range (a manifest shorter
// than the row says) is an integrity fault, not a short answer.
#include "persist/store/sqlite/blob.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/blob/holdings.hpp"
#include "persist/federation/key_verify.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using blob::BlobBody;
using blob::BlobError;

constexpr std::string_view kTarget = "orvim_persist::federation::blobs";
constexpr std::int64_t kHolderWindowSeconds = 86'400;

// within_window: asserted strictly later than now minus the window.
bool within_window(UtcTime asserted, UtcTime now) {
  return UtcTime{asserted.seconds + kHolderWindowSeconds, asserted.nanos} > now;
}

ByteSpan span(const Digest& d) { return ByteSpan(d.data(), d.size()); }
std::string hex(const Digest& d) { return hex_encode(span(d)); }

BlobError backend(std::string_view ctx, const SqliteError& e) { return BlobError::backend(with_context(ctx, e)); }

// The row columns a body is written with.
struct RowBody {
  std::string_view kind;
  std::optional<ByteSpan> inline_bytes;
  std::optional<std::string> external_ref;
  std::int64_t size = 0;
};

// check_body: the put checks of a single-blob body, in order.
BlobResult<RowBody> check_body(std::string_view op, const Digest& sha256, const BlobBody& body, std::uint64_t cap) {
  if (body.as_chunk_dag())
    return unexpected(BlobError::invalid_argument(std::string(op) +
                                                  " does not accept a ChunkDag body — use put_blob_chunks"));
  if (const Bytes* b = body.as_inline()) {
    if (b->size() > cap) return unexpected(BlobError::inline_size_exceeded(b->size(), cap));
    if (auto h = blob::verify_content_sha256(span(sha256), *b); !h) return unexpected(h.error());
    return RowBody{"inline", ByteSpan(*b), std::nullopt, static_cast<std::int64_t>(b->size())};
  }
  const blob::ExternalRef& ref = *body.as_external();
  if (auto u = blob::check_external_uri(ref.uri); !u) return unexpected(u.error());
  if (ref.size_bytes > blob::kI64Max)
    return unexpected(BlobError::invalid_argument("size_bytes exceeds i64 — federation_blobs.size_bytes is INTEGER"));
  return RowBody{"external_url", std::nullopt, ref.uri, static_cast<std::int64_t>(ref.size_bytes)};
}

constexpr std::string_view kInsertBlob =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (sha256) DO NOTHING";

Result<std::int64_t, SqliteError> insert_blob_row(Connection& c, ByteSpan sha, const RowBody& r,
                                                  const std::optional<std::string>& media_type,
                                                  const std::string& now) {
  return c.execute(kInsertBlob, sha, r.kind, r.inline_bytes, r.external_ref, r.size, media_type, now);
}

BlobError map_put_tx_error(const SqliteError& e) {
  const std::string text = e.message;
  if (text.find("FOREIGN KEY") != std::string::npos)
    return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + text);
  if (text.find("UNIQUE constraint failed") != std::string::npos)
    return BlobError::attestation_emission_failed("attestation_id collision: " + text);
  return BlobError::backend("put_blob tx: " + text);
}

// Body of a row by its kind (the reading table).
BlobResult<BlobBody> row_body(const Statement& st, int kind_col, int bytes_col, int ref_col, int size_col,
                              int media_col) {
  const std::string_view kind = st.column_text(kind_col);
  if (kind == "inline") {
    auto b = st.column_blob(bytes_col);
    return BlobBody::inline_bytes(Bytes(b.begin(), b.end()));
  }
  if (kind == "chunk_dag") {
    auto m = blob::parse_chunk_dag_manifest(st.column_blob(bytes_col));
    if (!m) return unexpected(m.error());
    return BlobBody::chunk_dag(std::move(*m));
  }
  blob::ExternalRef ref;
  ref.uri = std::string(st.column_text(ref_col));
  const std::int64_t size = st.column_int64(size_col);
  ref.size_bytes = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  if (!st.is_null(media_col)) ref.media_type = std::string(st.column_text(media_col));
  return BlobBody::external(std::move(ref));
}

const std::string* first_evidence(const json::Value& env) {
  const json::Value* refs = env.find("evidence_refs");
  if (refs == nullptr || !refs->is_array() || refs->as_array().empty()) return nullptr;
  const json::Value& f = refs->as_array().front();
  if (!f.is_string() || f.as_string().size() != 64) return nullptr;
  return &f.as_string();
}

std::optional<Digest> digest_of_hex(std::string_view text) {
  auto raw = hex_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}

bool names_blob(const json::Value& env, std::string_view digest_hex) {
  const json::Value* refs = env.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  for (const auto& r : refs->as_array())
    if (r.is_string() && r.as_string() == digest_hex) return true;
  return false;
}

// The ids of holdings that `key` has withdrawn (withdraws by the same key).
Result<std::unordered_set<std::string>, SqliteError> withdrawn_by(Connection& c, std::string_view key) {
  std::unordered_set<std::string> out;
  auto st = c.prepare_cached(
      "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = "
      "?2");
  if (!st) return unexpected(st.error());
  if (auto b = (*st)->bind_all(blob::kWithdrawsType, key); !b) return unexpected(b.error());
  for (;;) {
    auto row = (*st)->step();
    if (!row) return unexpected(row.error());
    if (!*row) break;
    auto env = json::parse((*st)->column_text(0));
    if (!env) continue;
    const json::Value* ref = env->find("references_attestation_id");
    if (ref != nullptr && ref->is_string()) out.insert(ref->as_string());
  }
  return out;
}

struct HoldRow {
  std::string id, key;
  std::string envelope;
  std::string asserted_at;
};

// holders_of: the live holders of `sha256`; with `window_now`, only those
// asserted within the window before it. `stored_only` answers [] when the
// blob has no row here.
Result<std::vector<std::string>, SqliteError> holders_of(Connection& c, const Digest& sha256, bool stored_only,
                                                         std::optional<UtcTime> window_now) {
  std::vector<std::string> out;
  auto probe = c.prepare_cached("SELECT 1 FROM federation_blobs WHERE sha256 = ?1");
  if (!probe) return unexpected(probe.error());
  if (auto b = (*probe)->bind_all(span(sha256)); !b) return unexpected(b.error());
  auto found = (*probe)->step();
  if (!found) return unexpected(found.error());
  const bool stored = *found;
  (*probe)->reset();
  if (stored_only && !stored) return out;
  std::vector<HoldRow> rows;
  {
    auto st = c.prepare_cached(
        "SELECT attestation_id, attesting_key_id, attestation_envelope, asserted_at FROM federation_attestations "
        "WHERE attestation_type = ?1");
    if (!st) return unexpected(st.error());
    if (auto b = (*st)->bind_all(blob::holds_bytes_attestation_type(span(sha256))); !b) return unexpected(b.error());
    for (;;) {
      auto row = (*st)->step();
      if (!row) return unexpected(row.error());
      if (!*row) break;
      rows.push_back({std::string((*st)->column_text(0)), std::string((*st)->column_text(1)),
                      std::string((*st)->column_text(2)), std::string((*st)->column_text(3))});
    }
  }
  const std::string h = hex(sha256);
  std::unordered_map<std::string, std::unordered_set<std::string>> withdrawn;
  for (const auto& r : rows) {
    auto env = json::parse(r.envelope);
    if (!env || !names_blob(*env, h)) continue;
    if (window_now) {
      auto at = parse_column_time(r.asserted_at);
      if (!at) continue;
      if (!stored && !within_window(*at, *window_now)) continue;
    }
    auto it = withdrawn.find(r.key);
    if (it == withdrawn.end()) {
      auto w = withdrawn_by(c, r.key);
      if (!w) return unexpected(w.error());
      it = withdrawn.emplace(r.key, std::move(*w)).first;
    }
    if (it->second.contains(r.id)) continue;
    if (std::find(out.begin(), out.end(), r.key) == out.end()) out.push_back(r.key);
  }
  return out;
}

}  // namespace

std::string EvictActorReport::to_json() const {
  return "{\"blobs_evicted\":" + std::to_string(blobs_evicted) +
         ",\"withdraws_emitted\":" + std::to_string(withdraws_emitted) +
         ",\"withdraws_failed\":" + std::to_string(withdraws_failed) + "}";
}

std::string holds_bytes_envelope_bytes(const Digest& sha256) {
  return "{\"evidence_refs\":[\"" + hex(sha256) + "\"],\"kind\":\"holds_bytes\"}";
}

BlobResult<void> SqliteBlobStore::verify_holding(const Digest& sha256, const PutBlobAttestation& att) {
  // A holder attests its own holding: a signature by any other key would let
  // one node announce that another holds bytes it never took.
  if (att.scrub_key_id != att.attesting_key_id)
    return unexpected(BlobError::attestation_emission_failed("holds_bytes must be signed by its holder: scrub_key_id " +
                                                             att.scrub_key_id + " != attesting_key_id " +
                                                             att.attesting_key_id));
  const std::string envelope = holds_bytes_envelope_bytes(sha256);
  const auto envelope_hash = crypto::sha256(as_bytes(envelope));
  auto claimed = hex_decode(att.original_content_hash_hex);
  if (!claimed) return unexpected(BlobError::invalid_argument("original_content_hash hex decode: " + claimed.error().message));
  if (claimed->size() != envelope_hash.size() ||
      !std::equal(envelope_hash.begin(), envelope_hash.end(), claimed->begin()))
    return unexpected(BlobError::attestation_emission_failed(
        "holds_bytes original_content_hash is not the SHA-256 of the canonical envelope"));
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

BlobResult<void> SqliteBlobStore::put_blob(const Digest& sha256, const BlobBody& body,
                                           const std::optional<std::string>& media_type,
                                           const PutBlobAttestation& att) {
  if (att.attesting_key_id.empty()) return unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  if (gate_ && gate_->threshold > 0.0) {
    double score = 0.0;
    if (!gate_->scoring) return unexpected(BlobError::backend("trust_scoring: no scorer installed"));
    auto s = gate_->scoring->score(att.attesting_key_id, gate_->mode);
    if (s) {
      score = *s;
    } else if (s.error().kind != federation::TrustScoring::ErrorKind::KeyNotFound) {
      return unexpected(BlobError::backend("trust_scoring: " + s.error().message()));
    }
    if (!(score >= gate_->threshold)) {
      BlobError e{blob::BlobErrorKind::TrustBelowThreshold, att.attesting_key_id};
      e.score = score;
      e.threshold = gate_->threshold;
      return unexpected(std::move(e));
    }
  }
  auto row = check_body("put_blob", sha256, body, inline_cap_);
  if (!row) return unexpected(row.error());
  auto content_hash = hex_decode(att.original_content_hash_hex);
  if (!content_hash)
    return unexpected(BlobError::invalid_argument("original_content_hash hex decode: " + content_hash.error().message));
  if (auto v = verify_holding(sha256, att); !v) return unexpected(v.error());

  federation::Attestation a;
  a.attestation_id = att.attestation_id;
  a.attesting_key_id = att.attesting_key_id;
  a.attested_key_id = att.attesting_key_id;
  a.attestation_type = blob::holds_bytes_attestation_type(span(sha256));
  a.asserted_at = att.scrub_timestamp;
  json::Value env = json::Value::object();
  json::Array refs;
  refs.push_back(json::Value::string(hex(sha256)));
  env.set("evidence_refs", json::Value::array(std::move(refs)));
  env.set("kind", json::Value::string("holds_bytes"));
  a.attestation_envelope = env;
  a.original_content_hash = hex_encode(*content_hash);
  a.scrub_signature_classical = att.scrub_signature_classical;
  a.scrub_signature_pqc = att.scrub_signature_pqc;
  a.scrub_key_id = att.scrub_key_id;
  a.scrub_timestamp = att.scrub_timestamp;
  a.subject_key_ids = std::vector<std::string>{};
  const std::string row_hash = a.compute_persist_row_hash();
  const std::string envelope_text = holds_bytes_envelope_bytes(sha256);
  const std::string asserted = format_column_time(att.scrub_timestamp);
  const std::string now = format_column_time(utc_now());

  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(map_put_tx_error(tx.error()));
  if (auto r = insert_blob_row(*c, span(sha256), *row, media_type, now); !r) return unexpected(map_put_tx_error(r.error()));
  auto ins = c->execute(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
      "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      a.attestation_id, a.attesting_key_id, a.attested_key_id, a.attestation_type, std::nullopt, asserted,
      std::nullopt, envelope_text, ByteSpan(*content_hash), a.scrub_signature_classical, a.scrub_signature_pqc,
      a.scrub_key_id, asserted, std::nullopt, row_hash);
  if (!ins) return unexpected(map_put_tx_error(ins.error()));
  if (auto cm = tx->commit(); !cm) return unexpected(map_put_tx_error(cm.error()));
  return {};
}

BlobResult<void> SqliteBlobStore::store_blob_local(const Digest& sha256, const BlobBody& body,
                                                   const std::optional<std::string>& media_type) {
  auto row = check_body("store_blob_local", sha256, body, inline_cap_);
  if (!row) return unexpected(row.error());
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  if (auto r = insert_blob_row(*c, span(sha256), *row, media_type, now); !r)
    return unexpected(backend("store_blob_local", r.error()));
  return {};
}

BlobResult<void> SqliteBlobStore::put_blob_signing(const Digest& sha256, const BlobBody& body,
                                                   const std::optional<std::string>& media_type,
                                                   const std::string& attesting_key_id, UtcTime now,
                                                   const std::string& attestation_id, const HoldingSigner& signer) {
  if (attesting_key_id.empty()) return unexpected(BlobError::invalid_argument("attesting_key_id is empty"));
  if (signer.key_id != attesting_key_id)
    return unexpected(BlobError::invalid_argument("attesting_key_id " + attesting_key_id +
                                                  " is not the signer's key id " + signer.key_id));
  const std::string envelope = holds_bytes_envelope_bytes(sha256);
  auto sig = signer.sign(as_bytes(envelope));
  if (!sig) return unexpected(BlobError::attestation_emission_failed("signer.sign: " + sig.error()));
  PutBlobAttestation att;
  att.attesting_key_id = attesting_key_id;
  att.attestation_id = attestation_id;
  const auto h = crypto::sha256(as_bytes(envelope));
  att.original_content_hash_hex = hex_encode(ByteSpan(h.data(), h.size()));
  att.scrub_signature_classical = base64_encode(sig->classical);
  if (sig->pqc) att.scrub_signature_pqc = base64_encode(*sig->pqc);
  att.scrub_key_id = signer.key_id;
  att.scrub_timestamp = now;
  return put_blob(sha256, body, media_type, att);
}

BlobResult<std::optional<BlobBody>> SqliteBlobStore::get_blob(const Digest& sha256) {
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("get_blob", tx.error()));
  auto st = c->prepare_cached(
      "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM federation_blobs WHERE sha256 = "
      "?1");
  if (!st) return unexpected(backend("get_blob", st.error()));
  if (auto b = (*st)->bind_all(span(sha256)); !b) return unexpected(backend("get_blob", b.error()));
  auto found = (*st)->step();
  if (!found) return unexpected(backend("get_blob", found.error()));
  if (!*found) {
    if (auto cm = tx->commit(); !cm) return unexpected(backend("get_blob", cm.error()));
    return std::optional<BlobBody>();
  }
  auto body = row_body(**st, 0, 1, 2, 3, 4);
  (*st)->reset();
  if (auto u = c->execute(
          "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1",
          span(sha256), now);
      !u)
    return unexpected(backend("get_blob", u.error()));
  if (auto cm = tx->commit(); !cm) return unexpected(backend("get_blob", cm.error()));
  if (!body) return unexpected(body.error());
  // Bytes that no longer hash to their address are damaged: never hand them out.
  if (const Bytes* b = body->as_inline())
    if (auto h = blob::verify_content_sha256(span(sha256), *b); !h) return unexpected(h.error());
  return std::optional<BlobBody>(std::move(*body));
}

BlobResult<bool> SqliteBlobStore::has_blob(const Digest& sha256) {
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("has_blob", tx.error()));
  auto st = c->prepare_cached("SELECT COUNT(*) FROM federation_blobs WHERE sha256 = ?1");
  if (!st) return unexpected(backend("has_blob", st.error()));
  if (auto b = (*st)->bind_all(span(sha256)); !b) return unexpected(backend("has_blob", b.error()));
  auto row = (*st)->step();
  if (!row) return unexpected(backend("has_blob", row.error()));
  const bool present = *row && (*st)->column_int64(0) > 0;
  (*st)->reset();
  if (present) {
    if (auto u = c->execute(
            "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1",
            span(sha256), now);
        !u)
      return unexpected(backend("has_blob", u.error()));
  }
  if (auto cm = tx->commit(); !cm) return unexpected(backend("has_blob", cm.error()));
  return present;
}

BlobResult<bool> SqliteBlobStore::delete_blob(const Digest& sha256) {
  auto c = conn_->lock();
  auto d = c->execute("DELETE FROM federation_blobs WHERE sha256 = ?1", span(sha256));
  if (!d) return unexpected(backend("delete_blob", d.error()));
  return *d != 0;
}

BlobResult<std::optional<BlobRange>> SqliteBlobStore::get_blob_range(const Digest& sha256, std::uint64_t start,
                                                                     std::uint64_t end_inclusive) {
  if (start > end_inclusive) return unexpected(BlobError::invalid_argument("range_start > range_end"));
  const std::string now = format_column_time(utc_now());
  std::string kind;
  std::uint64_t size = 0;
  std::optional<std::string> external_ref, media_type;
  Bytes slice;
  std::optional<blob::ChunkManifest> manifest;
  std::uint64_t end = 0;
  {
    auto c = conn_->lock();
    auto tx = c->begin();
    if (!tx) return unexpected(backend("get_blob_range", tx.error()));
    {
      auto st = c->prepare_cached(
          "SELECT storage_kind, size_bytes, external_ref, media_type FROM federation_blobs WHERE sha256 = ?1");
      if (!st) return unexpected(backend("get_blob_range", st.error()));
      if (auto b = (*st)->bind_all(span(sha256)); !b) return unexpected(backend("get_blob_range", b.error()));
      auto found = (*st)->step();
      if (!found) return unexpected(backend("get_blob_range", found.error()));
      if (!*found) return std::optional<BlobRange>();  // the guard rolls back
      kind = std::string((*st)->column_text(0));
      const std::int64_t s = (*st)->column_int64(1);
      size = s < 0 ? 0 : static_cast<std::uint64_t>(s);
      if (!(*st)->is_null(2)) external_ref = std::string((*st)->column_text(2));
      if (!(*st)->is_null(3)) media_type = std::string((*st)->column_text(3));
    }
    if (auto u = c->execute(
            "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1",
            span(sha256), now);
        !u)
      return unexpected(backend("get_blob_range", u.error()));
    if (start >= size) {
      if (auto cm = tx->commit(); !cm) return unexpected(backend("get_blob_range", cm.error()));
      return unexpected(BlobError{blob::BlobErrorKind::RangeNotSatisfiable, {}, {}, start, size});
    }
    end = std::min(end_inclusive, size - 1);
    if (kind == "inline" || kind == "chunk_dag") {
      // The whole inline row is read (at most the inline cap) so that its
      // hash can be checked against the address before any slice leaves.
      auto st = c->prepare_cached("SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1");
      if (!st) return unexpected(backend("get_blob_range", st.error()));
      auto b = (*st)->bind_all(span(sha256));
      if (!b) return unexpected(backend("get_blob_range", b.error()));
      auto found = (*st)->step();
      if (!found) return unexpected(backend("get_blob_range", found.error()));
      if (*found) {
        auto bytes = (*st)->column_blob(0);
        slice.assign(bytes.begin(), bytes.end());
      }
    }
    if (auto cm = tx->commit(); !cm) return unexpected(backend("get_blob_range", cm.error()));
  }
  const std::uint64_t want = end - start + 1;
  if (kind == "inline") {
    if (auto h = blob::verify_content_sha256(span(sha256), slice); !h) return unexpected(h.error());
    if (slice.size() < end + 1)
      return unexpected(BlobError::backend("get_blob_range: inline row holds " + std::to_string(slice.size()) +
                                           " bytes but its size is " + std::to_string(size)));
    return std::optional<BlobRange>(BlobRange(Bytes(slice.begin() + static_cast<std::ptrdiff_t>(start),
                                                    slice.begin() + static_cast<std::ptrdiff_t>(end + 1))));
  }
  if (kind != "chunk_dag")
    return std::optional<BlobRange>(BlobRange(ExternalRange{external_ref.value_or(""), start, end, media_type}));

  auto m = blob::parse_chunk_dag_manifest(slice);
  if (!m) return unexpected(m.error());
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, 1ULL << 30)));
  std::uint64_t offset = 0;
  for (const blob::ChunkRef& ref : m->chunks) {
    if (ref.size == 0) continue;
    const std::uint64_t last = offset + ref.size - 1;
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
    if (const blob::ExternalRef* e = (*got)->as_external(); e != nullptr)
      return unexpected(BlobError{blob::BlobErrorKind::RangeSpansExternalChunk, hex(d)});
    if ((*got)->as_chunk_dag())
      return unexpected(BlobError::backend("chunk_dag covering chunk " + hex(d) + " is itself a ChunkDag (nested DAG)"));
    const Bytes& bytes = *(*got)->as_inline();  // hash checked by get_blob
    if (bytes.size() != ref.size)
      return unexpected(BlobError::backend("chunk_dag chunk " + hex(d) + " is " + std::to_string(bytes.size()) +
                                           " bytes but manifest size is " + std::to_string(ref.size)));
    const std::uint64_t lo = start >= offset ? start - offset : 0;
    const std::uint64_t hi = end < last ? end - offset : ref.size - 1;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(lo),
               bytes.begin() + static_cast<std::ptrdiff_t>(hi + 1));
    offset = last + 1;
  }
  if (out.size() != want)
    return unexpected(BlobError::backend("get_blob_range: chunk_dag manifest covers " + std::to_string(out.size()) +
                                         " of the " + std::to_string(want) + " requested bytes"));
  return std::optional<BlobRange>(BlobRange(std::move(out)));
}

BlobResult<std::optional<Bytes>> SqliteBlobStore::read_whole(const Digest& sha256) {
  auto got = get_blob(sha256);
  if (!got) return unexpected(got.error());
  if (!*got) return std::optional<Bytes>();
  if (const Bytes* b = (*got)->as_inline()) return std::optional<Bytes>(*b);
  if ((*got)->as_external()) return unexpected(BlobError{blob::BlobErrorKind::RangeSpansExternalChunk, hex(sha256)});
  const blob::ChunkManifest& m = *(*got)->as_chunk_dag();
  if (m.total_size == 0) return std::optional<Bytes>(Bytes{});
  auto r = get_blob_range(sha256, 0, m.total_size - 1);
  if (!r) return unexpected(r.error());
  if (!*r) return std::optional<Bytes>();
  if (auto* b = std::get_if<Bytes>(&**r)) return std::optional<Bytes>(std::move(*b));
  return unexpected(BlobError::backend("read_whole: chunk_dag row read back as external"));
}

BlobResult<std::vector<std::string>> SqliteBlobStore::list_holders(const Digest& sha256, UtcTime now) {
  auto c = conn_->lock();
  auto r = holders_of(*c, sha256, false, now);
  if (!r) return unexpected(backend("list_holders", r.error()));
  return std::move(*r);
}

BlobResult<std::vector<std::string>> SqliteBlobStore::list_local_holders(const Digest& sha256) {
  auto c = conn_->lock();
  auto r = holders_of(*c, sha256, true, std::nullopt);
  if (!r) return unexpected(backend("list_local_holders", r.error()));
  return std::move(*r);
}

BlobResult<std::vector<Digest>> SqliteBlobStore::list_held_by(const std::string& attesting_key_id, UtcTime now) {
  auto c = conn_->lock();
  std::vector<HoldRow> rows;
  {
    auto st = c->prepare_cached(
        "SELECT attestation_id, attestation_envelope, asserted_at FROM federation_attestations WHERE "
        "attesting_key_id = ?1 AND attestation_type LIKE ?2");
    if (!st) return unexpected(backend("list_held_by", st.error()));
    if (auto b = (*st)->bind_all(attesting_key_id, std::string(blob::kHoldsBytesTypePrefix) + "%"); !b)
      return unexpected(backend("list_held_by", b.error()));
    for (;;) {
      auto row = (*st)->step();
      if (!row) return unexpected(backend("list_held_by", row.error()));
      if (!*row) break;
      rows.push_back({std::string((*st)->column_text(0)), attesting_key_id, std::string((*st)->column_text(1)),
                      std::string((*st)->column_text(2))});
    }
  }
  auto withdrawn = withdrawn_by(*c, attesting_key_id);
  if (!withdrawn) return unexpected(backend("list_held_by", withdrawn.error()));
  std::vector<Digest> out;
  for (const auto& r : rows) {
    auto env = json::parse(r.envelope);
    if (!env) continue;
    const std::string* first = first_evidence(*env);
    if (first == nullptr) continue;
    auto d = digest_of_hex(*first);
    if (!d) continue;
    auto at = parse_column_time(r.asserted_at);
    if (!at || !within_window(*at, now)) continue;
    if (withdrawn->contains(r.id)) continue;
    if (std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(*d);
  }
  return out;
}

BlobResult<EvictActorReport> SqliteBlobStore::evict_actor(const std::string& attesting_key_id, UtcTime now,
                                                          const engine::LocalSigner& signer) {
  if (!dir_) return unexpected(BlobError::backend("evict_actor: no directory"));
  auto list = dir_->list_attestations_by(attesting_key_id);
  if (!list) return unexpected(BlobError::backend("evict_actor: list_attestations_by failed: " + list.error().message));
  EvictActorReport report;
  for (const auto& a : *list) {
    if (!a.attestation_type.starts_with(blob::kHoldsBytesTypePrefix)) continue;
    const std::string* first = first_evidence(a.attestation_envelope);
    if (first == nullptr) continue;
    auto d = digest_of_hex(*first);
    if (!d) continue;
    auto w = blob::emit_holding_withdraws(*dir_, blob::Holding{a.attestation_id, a.attestation_type}, signer, now);
    // The bytes stay while any other holder's live holding of them remains:
    // evicting one actor must not take content another reference relies on.
    auto holders = list_local_holders(*d);
    if (!holders) return unexpected(holders.error());
    const bool others = std::any_of(holders->begin(), holders->end(),
                                    [&](const std::string& k) { return k != attesting_key_id; });
    if (others) {
      ++report.blobs_kept;
    } else {
      auto del = delete_blob(*d);
      if (!del) return unexpected(del.error());
      if (*del) ++report.blobs_evicted;
    }
    if (w) {
      ++report.withdraws_emitted;
    } else {
      ++report.withdraws_failed;
      ORVIM_LOG(Warn, kTarget, "orvim-persist v3.5.0 evict_actor: withdraws emission failed",
                field("error", w.error().display()), field("actor", attesting_key_id),
                field("sha256_prefix", hex(*d).substr(0, 16)));
    }
  }
  return report;
}

BlobResult<Digest> SqliteBlobStore::put_blob_chunks(const blob::ChunkManifest& manifest,
                                                    const std::vector<blob::ChunkBody>& bodies) {
  auto rows = blob::build_chunk_dag_manifest(manifest, bodies, inline_cap_);
  if (!rows) return unexpected(rows.error());
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_blob_chunks", tx.error()));
  for (const auto& r : *rows) {
    std::optional<ByteSpan> bytes;
    if (r.bytes_inline) bytes = ByteSpan(*r.bytes_inline);
    RowBody body{r.storage_kind, bytes, r.external_ref, r.size_bytes};
    if (auto ins = insert_blob_row(*c, span(r.sha256), body, std::nullopt, now); !ins)
      return unexpected(backend("put_blob_chunks", ins.error()));
  }
  if (auto cm = tx->commit(); !cm) return unexpected(backend("put_blob_chunks", cm.error()));
  return rows->back().sha256;
}

}  // namespace orvim::persist::store::sqlite
