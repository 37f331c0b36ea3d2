// The Postgres blob store (blob.hpp).
//
// Reads count an access in the statement that reads (UPDATE ... RETURNING);
// when the server refuses that write (a full disk), the row is read without
// the count (read_counting_access).
//
// Range reads: the header statement counts the access and returns kind and
// size (committed on its own, so the access stays counted whatever fails
// after it). An inline row is then read whole (at most the inline cap) and
// hashed against its address before it is cut, as on SQLite, so damaged
// bytes never leave even as a slice; a chunked row's manifest is read and
// walked by the shared chunk walk, each chunk fetch on a session of its own.
#include "persist/store/postgres/blob.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "persist/blob/access_record.hpp"
#include "persist/blob/holding_rule.hpp"
#include "persist/blob/holdings.hpp"
#include "persist/store/postgres/directory_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

using blob::BlobBody;
using blob::BlobError;
using blob::BlobResult;
using blob::Digest;

// One day, 60 * 60 * 24 seconds. list_held_by applies this limit on every call, list_holders just
// when the blob has no row here.
constexpr std::int64_t kHolderWindowSeconds = 86'400;

// Digests are bound as raw bytes, the form of the sha256 column. The hex form below is for
// comparing with the text inside attestation envelopes.
PgParam digest_param(const Digest& d) { return PgParam::bytes(ByteSpan(d.data(), d.size())); }
std::string hex(const Digest& d) { return hex_encode(ByteSpan(d.data(), d.size())); }

BlobError be(std::string_view ctx, const PgError& e) { return BlobError::backend(with_context(ctx, e)); }

// The callers keep the returned client until their method ends, so the statements a method issues
// through it run on one session. put_blob and put_blob_chunks need that: their inserts must go
// through the session on which the transaction was begun.
BlobResult<PooledClient> checkout(PostgresBackend& backend) {
  auto c = pg_acquire_client(backend.pool());
  if (!c) return unexpected(BlobError::backend(c.error().message()));
  return std::move(*c);
}

// read_counting_access: runs `count_sql`, which counts an access of the row
// it reads and returns it (UPDATE ... RETURNING). When the server refuses the
// write (a full disk, a read-only session: PgError::is_write_refused), runs
// `read_sql`, the same read without the count, and reports the dropped record
// (blob/access_record.hpp): a read is answered whether or not its access can
// be recorded. Any other failure, or a failure of the plain read too, is the
// counting statement's.
Result<std::optional<PgResult>, PgError> read_counting_access(PgConnection& client, std::string_view operation,
                                                              std::string_view count_sql, std::string_view read_sql,
                                                              const std::vector<PgParam>& params) {
  auto counted = client.query_opt(count_sql, params);
  if (counted) {
    // An UPDATE that matched no row counted nothing, so a missing blob is not noted as a written
    // access record.
    if (*counted) blob::note_access_record_written();
    return counted;
  }
  if (!counted.error().is_write_refused()) return counted;
  // This second statement works because the callers run outside an explicit transaction: Postgres
  // refuses further statements in a transaction after one has failed, until it is rolled back.
  // Both statements get the same parameters, so their $n numbers must mean the same thing.
  auto read = client.query_opt(read_sql, params);
  if (!read) return counted;
  blob::note_access_record_dropped(operation, with_context(operation, counted.error()));
  return read;
}

// last_accessed_at and access_count take their defaults (NOW() and 0).
constexpr std::string_view kInsertBlob =
    "INSERT INTO rododazaz.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO NOTHING";

// The order here must match the columns and $1 to $6 of kInsertBlob. Inline bytes, external
// reference and media type are each bound as NULL when absent. Since kInsertBlob skips a digest
// that is already stored, the first row's kind, size and media type stay when the same digest is
// put again with others.
std::vector<PgParam> blob_row_params(const Digest& sha, const blob::RowBody& r,
                                     const std::optional<std::string>& media_type) {
  return {digest_param(sha),
          PgParam::text(r.kind),
          r.inline_bytes ? PgParam::bytes(*r.inline_bytes) : PgParam::null(),
          PgParam::opt_text(r.external_ref),
          PgParam::i64(r.size),
          PgParam::opt_text(media_type)};
}

// size_of: the row's size, refusing a negative one.
BlobResult<std::uint64_t> size_of(const PgRow& row) {
  auto s = row.i64("size_bytes");
  if (!s) return unexpected(BlobError::backend(s.error()));
  // Checked before the cast because an unsigned value cannot show the error: -1 would become
  // 18446744073709551615, and get_blob_range would then accept nearly every start offset.
  if (*s < 0) return unexpected(BlobError::backend("size_bytes column went negative — schema CHECK violated"));
  return static_cast<std::uint64_t>(*s);
}

// body_of: the body of a returned blob row, its columns decoded by name in
// the order kind, then bytes (inline, chunk_dag) or reference, size and
// media type (external kinds).
BlobResult<BlobBody> body_of(const PgRow& row) {
  auto kind = row.text("storage_kind");
  if (!kind) return unexpected(BlobError::backend(kind.error()));
  // Both kinds keep their payload in bytes_inline, but it means different things: the content
  // itself for inline, the encoded manifest that lists the chunks for chunk_dag. The kind must
  // therefore be known before the bytes are used.
  if (*kind == "inline" || *kind == "chunk_dag") {
    auto bytes = row.bytes("bytes_inline");
    if (!bytes) return unexpected(BlobError::backend(bytes.error()));
    if (*kind == "inline") return BlobBody::inline_bytes(std::move(*bytes));
    auto m = blob::parse_chunk_dag_manifest(*bytes);
    if (!m) return unexpected(m.error());
    return BlobBody::chunk_dag(std::move(*m));
  }
  // A kind outside the four known ones is an error, not an absent blob, so a caller can tell an
  // unreadable row from a missing one.
  if (*kind != "external_url" && *kind != "s3") return unexpected(BlobError::backend("unknown storage_kind: " + *kind));
  blob::ExternalRef ref;
  auto uri = row.text("external_ref");
  if (!uri) return unexpected(BlobError::backend(uri.error()));
  ref.uri = std::move(*uri);
  // No content is stored here for an external blob, so its size can come only from the column.
  auto size = size_of(row);
  if (!size) return unexpected(size.error());
  ref.size_bytes = *size;
  auto media = row.opt_text("media_type");
  if (!media) return unexpected(BlobError::backend(media.error()));
  ref.media_type = std::move(*media);
  return BlobBody::external(std::move(ref));
}

// The holder queries: holdings (alias h) of one type that their own key has
// not withdrawn, the type as $1 and "withdraws" as $2.
const std::string& holders_sql() {
  // Built once, on the first call, and shared afterwards. $1 and $2 are taken, so a caller that
  // appends a condition, as list_holders does, has to number its parameters from $3.
  static const std::string sql =
      "SELECT h.attestation_id::text, h.attesting_key_id, h.attestation_envelope FROM "
      "rododazaz.federation_attestations AS h WHERE h.attestation_type = $1 AND " +
      blob::not_withdrawn_condition(blob::SqlDialect::Postgres, "h", "$2");
  return sql;
}

// holder_keys: the distinct attesting keys of `rows` whose envelope names
// the blob, in row order.
BlobResult<std::vector<std::string>> holder_keys(const PgResult& rows, const Digest& sha256) {
  // The query selects by attestation type; whether a row counts is settled here, by looking for
  // the full hex digest in its envelope. A row that names another blob is skipped, but an envelope
  // that cannot be decoded fails the whole list. A key is kept where it is first seen, so rows of
  // keys A, B, A give A, B. The holder queries have no ORDER BY, so callers should not rely on
  // that order.
  const std::string h = hex(sha256);
  std::vector<std::string> out;
  for (int i = 0; i < rows.rows(); ++i) {
    const PgRow row = rows.row(i);
    auto env = row.json("attestation_envelope");
    if (!env) return unexpected(BlobError::backend(env.error()));
    if (!blob::names_blob(*env, h)) continue;
    auto key = row.text("attesting_key_id");
    if (!key) return unexpected(BlobError::backend(key.error()));
    if (std::find(out.begin(), out.end(), *key) == out.end()) out.push_back(std::move(*key));
  }
  return out;
}

// probe: whether the blob has a row here (no bytes read).
BlobResult<bool> probe(PgConnection& c, const Digest& sha256, std::string_view ctx) {
  // A plain SELECT that leaves access_count and last_accessed_at alone, unlike has_blob, so asking
  // for holders does not make a blob look recently used.
  auto r = c.query_opt("SELECT 1 FROM rododazaz.federation_blobs WHERE sha256 = $1", {digest_param(sha256)});
  if (!r) return unexpected(be(ctx, r.error()));
  return r->has_value();
}

// Moves whole seconds and keeps the nanoseconds: seconds 1,000,000 give 913,600. The queries
// compare with a strict >, so an announcement made exactly one day ago no longer counts.
UtcTime window_cutoff(UtcTime now) { return UtcTime{now.seconds - kHolderWindowSeconds, now.nanos}; }

}  // namespace

// Writes the blob row and the attestation that announces it in one transaction, so other sessions
// see both or neither. Admission and the building of the record come before the checkout, so a
// refused body or attestation takes no session from the pool.
BlobResult<void> PostgresBlobStore::put_blob(const Digest& sha256, const BlobBody& body,
                                             const std::optional<std::string>& media_type,
                                             const blob::PutBlobAttestation& given) {
  blob::PutBlobAttestation att = given;
  // Postgres timestamps hold microseconds. Cutting the copy's time down before admission and
  // before holding_record means that both work with the value the column can give back, not with
  // nanoseconds that would be lost on storing.
  detail::to_micros(att.scrub_timestamp);
  // The callback refuses an id that is not UUID text as an invalid argument. Without it, such an
  // id would fail in the $1::uuid cast below and come back as a backend error.
  auto row = admit_holding(sha256, body, att, "BIGINT", [](const std::string& id) -> BlobResult<void> {
    if (detail::is_uuid_text(id)) return {};
    return unexpected(BlobError::invalid_argument(
        "attestation_id is not a valid UUID: expected 8-4-4-4-12 hex digits, got \"" + id + "\""));
  });
  if (!row) return unexpected(row.error());
  const federation::Attestation a = holding_record(sha256, att);
  const Bytes content_hash = hex_decode(att.original_content_hash_hex).value_or(Bytes{});

  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  // When the digest is already stored this inserts nothing and still succeeds, so a put of a known
  // blob goes on to add its attestation.
  if (auto r = (*client)->exec(kInsertBlob, blob_row_params(sha256, *row, media_type)); !r)
    return unexpected(be("insert federation_blobs", r.error()));
  // There is no ON CONFLICT here, in contrast to the blob row: repeating a put with the same
  // attestation_id is an error, not a silent success. The two time columns bound as NULL are
  // expires_at and pqc_completed_at.
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, expires_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
      "persist_row_hash) VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
      {PgParam::text(a.attestation_id), PgParam::text(a.attesting_key_id), PgParam::text(a.attested_key_id),
       PgParam::text(a.attestation_type), PgParam::time(a.asserted_at), PgParam::null(),
       PgParam::json(a.attestation_envelope), PgParam::bytes(content_hash),
       PgParam::text(a.scrub_signature_classical), PgParam::opt_text(a.scrub_signature_pqc),
       PgParam::text(a.scrub_key_id), PgParam::time(a.scrub_timestamp), PgParam::null(),
       PgParam::text(a.persist_row_hash)});
  // Each return in this block comes before the commit, so a blob row inserted just above does not
  // become visible without its attestation.
  if (!ins) {
    // Constraint failures are told apart by SQLSTATE, never by message text.
    if (ins.error().is_foreign_key())
      return unexpected(
          BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + ins.error().message));
    if (ins.error().is_unique_violation())
      return unexpected(BlobError::attestation_emission_failed("attestation_id collision: " + ins.error().message));
    return unexpected(be("insert holds_bytes attestation", ins.error()));
  }
  if (auto cm = tx->commit(); !cm) return unexpected(be("commit blob+attestation", cm.error()));
  return {};
}

// Stores the row without an attestation, so the call adds no key to the holder lists. It still
// changes what list_holders answers: once the row exists, holdings older than the one-day window
// count too. A single insert is atomic by itself, so no transaction is opened.
BlobResult<void> PostgresBlobStore::store_blob_local(const Digest& sha256, const BlobBody& body,
                                                     const std::optional<std::string>& media_type) {
  auto row = blob::check_body("store_blob_local", sha256, body, inline_cap_, "BIGINT");
  if (!row) return unexpected(row.error());
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  if (auto r = (*client)->exec(kInsertBlob, blob_row_params(sha256, *row, media_type)); !r)
    return unexpected(be("store_blob_local insert", r.error()));
  return {};
}

// An absent blob gives an empty optional, not an error. The hash check applies to inline bytes
// alone: for an external blob the result is just the reference, and for a chunk_dag it is the
// parsed manifest, with the chunks left unread.
BlobResult<std::optional<BlobBody>> PostgresBlobStore::get_blob(const Digest& sha256) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  // Both statements must return the columns that body_of looks up by name, because either one's
  // row may reach it.
  auto r = read_counting_access(
      **client, "get_blob",
      "UPDATE rododazaz.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE sha256 = "
      "$1 RETURNING storage_kind, bytes_inline, external_ref, size_bytes, media_type",
      "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM rododazaz.federation_blobs WHERE "
      "sha256 = $1",
      {digest_param(sha256)});
  if (!r) return unexpected(be("get_blob update+select", r.error()));
  if (!*r) return std::optional<BlobBody>();
  auto body = body_of((*r)->row(0));
  if (!body) return unexpected(body.error());
  // Bytes that no longer hash to their address are damaged: never hand them out.
  if (const Bytes* b = body->as_inline())
    if (auto h = blob::verify_content_sha256(ByteSpan(sha256.data(), sha256.size()), *b); !h)
      return unexpected(h.error());
  return std::optional<BlobBody>(std::move(*body));
}

// Asking whether a blob exists counts as an access, just as reading it does, and moves
// last_accessed_at. Only the presence of a row matters; the selected 1 is never read. Use probe
// where the question should leave no trace.
BlobResult<bool> PostgresBlobStore::has_blob(const Digest& sha256) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto r = read_counting_access(
      **client, "has_blob",
      "UPDATE rododazaz.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE sha256 = "
      "$1 RETURNING 1::int4 AS one",
      "SELECT 1::int4 AS one FROM rododazaz.federation_blobs WHERE sha256 = $1", {digest_param(sha256)});
  if (!r) return unexpected(be("has_blob query", r.error()));
  return r->has_value();
}

// Returns true when a row was removed and false when there was none, so a repeated delete is not
// an error. The statement names one digest: for a chunk_dag row that is the manifest, and the
// chunks it lists are not looked up here.
BlobResult<bool> PostgresBlobStore::delete_blob(const Digest& sha256) {
  auto c = pg_acquire_client(backend_->pool());
  if (!c) return unexpected(BlobError::backend("pool get: " + c.error().message()));
  auto r = (*c)->exec("DELETE FROM rododazaz.federation_blobs WHERE sha256 = $1", {digest_param(sha256)});
  if (!r) return unexpected(be("delete_blob", r.error()));
  return r->affected() != 0;
}

// Tells whether some other stored manifest refers to this chunk, by searching the raw manifest
// bytes for the text "sha":"<hex digest>" and parsing none of them. The match is byte for byte, so
// it depends on manifests being stored with no space around the colon and with the hex case that
// hex_encode writes. A change to the manifest encoding must be made here too. The sha256 <> $1
// condition keeps the chunk's own row out of the answer.
BlobResult<bool> PostgresBlobStore::chunk_in_stored_manifest(const Digest& chunk) {
  const std::string entry = "\"sha\":\"" + hex_encode(ByteSpan(chunk.data(), chunk.size())) + "\"";
  auto c = pg_acquire_client(backend_->pool());
  if (!c) return unexpected(BlobError::backend("pool get: " + c.error().message()));
  auto r = (*c)->exec(
      "SELECT 1 FROM rododazaz.federation_blobs WHERE storage_kind = 'chunk_dag' AND sha256 <> $1 AND "
      "position($2 in bytes_inline) > 0 LIMIT 1",
      {digest_param(chunk), PgParam::bytes(ByteSpan(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()))});
  if (!r) return unexpected(be("chunk_in_stored_manifest", r.error()));
  return r->rows() > 0;
}

// Both ends of the range are inclusive, so start equal to end asks for one byte. Unlike get_blob,
// this never returns a manifest: for a chunk_dag blob the result is the content bytes that the
// chunk walk collects.
BlobResult<std::optional<blob::BlobRange>> PostgresBlobStore::get_blob_range(const Digest& sha256, std::uint64_t start,
                                                                             std::uint64_t end_inclusive) {
  if (start > end_inclusive) return unexpected(BlobError::invalid_argument("range_start > range_end"));
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto head = read_counting_access(
      **client, "get_blob_range",
      "UPDATE rododazaz.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() WHERE sha256 = "
      "$1 RETURNING storage_kind, size_bytes, external_ref, media_type",
      "SELECT storage_kind, size_bytes, external_ref, media_type FROM rododazaz.federation_blobs WHERE sha256 = $1",
      {digest_param(sha256)});
  if (!head) return unexpected(be("get_blob_range update+select", head.error()));
  if (!*head) return std::optional<blob::BlobRange>();
  const PgRow row = (*head)->row(0);
  auto kind = row.text("storage_kind");
  if (!kind) return unexpected(BlobError::backend(kind.error()));
  auto size = size_of(row);
  if (!size) return unexpected(size.error());
  // An empty blob refuses every range here, since start >= 0 holds for any start. That also keeps
  // *size - 1 on the next line from wrapping round at size 0.
  if (start >= *size) return unexpected(BlobError{blob::BlobErrorKind::RangeNotSatisfiable, {}, {}, start, *size});
  // An end beyond the blob is cut back, not refused. With size 10, start 4 and end_inclusive 99,
  // end becomes 9 and the answer is the six bytes 4 to 9; start 10 was already refused above.
  const std::uint64_t end = std::min(end_inclusive, *size - 1);
  // Nothing is fetched for external content: the caller gets the reference with the clipped range.
  // This returns before the second query, because such rows have no use for bytes_inline.
  if (*kind == "external_url" || *kind == "s3") {
    auto uri = row.text("external_ref");
    if (!uri) return unexpected(BlobError::backend(uri.error()));
    auto media = row.opt_text("media_type");
    if (!media) return unexpected(BlobError::backend(media.error()));
    return std::optional<blob::BlobRange>(blob::ExternalRange{std::move(*uri), start, end, std::move(*media)});
  }
  if (*kind != "inline" && *kind != "chunk_dag")
    return unexpected(BlobError::backend("unknown storage_kind: " + *kind));
  const bool is_inline = *kind == "inline";
  // The header query leaves the bytes out, so an external row or an unsatisfiable range never
  // loads them.
  auto r = (*client)->query_opt("SELECT bytes_inline FROM rododazaz.federation_blobs WHERE sha256 = $1",
                                {digest_param(sha256)});
  const char* ctx = is_inline ? "get_blob_range substr" : "get_blob_range chunk_dag manifest fetch";
  if (!r) return unexpected(be(ctx, r.error()));
  // The header and this read are separate statements, so a delete can fall between them. That is
  // reported as an error, not as an absent blob, because the header had already found the row.
  if (!*r) return unexpected(BlobError::backend(std::string(ctx) + ": the row went away"));
  auto bytes = (*r)->row(0).bytes("bytes_inline");
  if (!bytes) return unexpected(BlobError::backend(bytes.error()));
  if (is_inline) {
    if (auto h = blob::verify_content_sha256(ByteSpan(sha256.data(), sha256.size()), *bytes); !h)
      return unexpected(h.error());
    // The hash proves the bytes but not the size_bytes column, from which end was clipped. If the
    // column says 10 and the row holds 8 bytes, end 9 would put the iterators below past the end
    // of the buffer. end + 1 cannot overflow, since size came from a non-negative 64-bit signed
    // value.
    if (bytes->size() < end + 1)
      return unexpected(BlobError::backend("get_blob_range: inline row holds " + std::to_string(bytes->size()) +
                                           " bytes but its size is " + std::to_string(*size)));
    // The iterator pair is half open, hence end + 1: start 4 and end 9 copy positions 4 up to but
    // not including 10.
    return std::optional<blob::BlobRange>(blob::BlobRange(Bytes(bytes->begin() + static_cast<std::ptrdiff_t>(start),
                                                                bytes->begin() + static_cast<std::ptrdiff_t>(end + 1))));
  }
  auto m = blob::parse_chunk_dag_manifest(*bytes);
  if (!m) return unexpected(m.error());
  auto out = walk_chunks(*m, start, end);
  if (!out) return unexpected(out.error());
  return std::optional<blob::BlobRange>(blob::BlobRange(std::move(*out)));
}

// Answers just for blobs that have a row here: without one the list is empty, whatever
// attestations exist. With one, holdings of any age count as long as their own key has not
// withdrawn them.
BlobResult<std::vector<std::string>> PostgresBlobStore::list_local_holders(const Digest& sha256) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto stored = probe(**client, sha256, "list_local_holders blob lookup");
  if (!stored) return unexpected(stored.error());
  if (!*stored) return std::vector<std::string>{};
  auto rows = (*client)->exec(
      holders_sql(),
      {PgParam::text(blob::holds_bytes_attestation_type(ByteSpan(sha256.data(), sha256.size()))),
       PgParam::text(blob::kWithdrawsType)});
  if (!rows) return unexpected(be("list_local_holders query", rows.error()));
  return holder_keys(*rows, sha256);
}

// Unlike list_local_holders, this still answers when the blob is not stored here, which is how a
// caller can learn who else has it. The caller supplies now, so the cutoff follows its clock and
// not the server's.
BlobResult<std::vector<std::string>> PostgresBlobStore::list_holders(const Digest& sha256, UtcTime now) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto stored = probe(**client, sha256, "list_holders local-truth probe");
  if (!stored) return unexpected(stored.error());
  // The first two entries fill $1 and $2 of holders_sql. The cutoff added below has to be the
  // third, because the appended condition names it $3.
  std::vector<PgParam> params = {
      PgParam::text(blob::holds_bytes_attestation_type(ByteSpan(sha256.data(), sha256.size()))),
      PgParam::text(blob::kWithdrawsType)};
  std::string sql = holders_sql();
  // Bytes held here make every live holding count; otherwise only recent
  // announcements do.
  if (!*stored) {
    sql += " AND h.asserted_at > $3";
    params.push_back(PgParam::time(window_cutoff(now)));
  }
  auto rows = (*client)->exec(sql, params);
  if (!rows) return unexpected(be("list_holders query", rows.error()));
  return holder_keys(*rows, sha256);
}

// The reverse of list_holders: from a key to the digests it announced. The type is matched by
// prefix, since the digests are not known beforehand, and the one-day window applies even to blobs
// stored here.
BlobResult<std::vector<Digest>> PostgresBlobStore::list_held_by(const std::string& attesting_key_id, UtcTime now) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  static const std::string held_by_sql =
      "SELECT h.attestation_id::text, h.attestation_envelope FROM rododazaz.federation_attestations AS h WHERE "
      "h.attesting_key_id = $1 AND h.attestation_type LIKE $2 AND h.asserted_at > $3 AND " +
      blob::not_withdrawn_condition(blob::SqlDialect::Postgres, "h", "$4");
  auto rows = (*client)->exec(
      held_by_sql,
      {PgParam::text(attesting_key_id), PgParam::text(std::string(blob::kHoldsBytesTypePrefix) + "%"),
       PgParam::time(window_cutoff(now)), PgParam::text(blob::kWithdrawsType)});
  if (!rows) return unexpected(be("list_held_by query", rows.error()));
  std::vector<Digest> out;
  for (int i = 0; i < rows->rows(); ++i) {
    auto env = rows->row(i).json("attestation_envelope");
    if (!env) return unexpected(BlobError::backend(env.error()));
    auto d = blob::first_evidence_digest(*env);
    // An envelope with no usable digest is passed over, while one that cannot be decoded as JSON
    // fails the call above. Repeated announcements of one blob give a single entry, at its first
    // place.
    if (!d) continue;
    if (std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(*d);
  }
  return out;
}

// The rows are built before a session is taken, so a manifest that does not fit its bodies costs
// no database work. They go in under one transaction, so a reader cannot find the manifest while
// chunks inserted with it are still missing. Chunks stored earlier are skipped by kInsertBlob,
// which lets blobs share them.
BlobResult<Digest> PostgresBlobStore::put_blob_chunks(const blob::ChunkManifest& manifest,
                                                      const std::vector<blob::ChunkBody>& bodies) {
  auto rows = blob::build_chunk_dag_manifest(manifest, bodies, inline_cap_);
  if (!rows) return unexpected(rows.error());
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  for (const auto& r : *rows) {
    // The span is a view into the bytes owned by *rows, not a copy, so rows must stay alive and
    // unchanged until the insert has run.
    std::optional<ByteSpan> bytes;
    if (r.bytes_inline) bytes = ByteSpan(*r.bytes_inline);
    const blob::RowBody body{r.storage_kind, bytes, r.external_ref, r.size_bytes};
    if (auto ins = (*client)->exec(kInsertBlob, blob_row_params(r.sha256, body, std::nullopt)); !ins)
      return unexpected(be("put_blob_chunks insert", ins.error()));
  }
  if (auto cm = tx->commit(); !cm) return unexpected(be("put_blob_chunks commit", cm.error()));
  // The address handed back is that of the last row, so this relies on the order in which
  // build_chunk_dag_manifest returns its rows and on there being at least one.
  return rows->back().sha256;
}

// The first write for a (record_id, symbol_index) pair wins: a second one with other bytes or
// another epoch changes nothing and still reports success. A caller cannot tell from the result
// whether its ciphertext was the one stored.
BlobResult<void> PostgresBlobStore::put_scope_blob(const std::array<std::uint8_t, 32>& record_id,
                                                   std::uint16_t symbol_index,
                                                   const std::array<std::uint8_t, blob::kScopeNonceLen>& nonce,
                                                   ByteSpan ciphertext,
                                                   const std::array<std::uint8_t, blob::kScopeTagLen>& tag,
                                                   std::uint64_t epoch) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  // Must come before the cast in the parameter list, which would turn an epoch above the signed
  // 64-bit maximum into a negative number.
  if (epoch > blob::kI64Max)
    return unexpected(
        BlobError::invalid_argument("group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is BIGINT"));
  // The index is bound as a 64-bit value and cast to int4 in SQL. An unsigned 16-bit index reaches
  // 65535, which int4 holds and a Postgres smallint, ending at 32767, would not.
  auto r = (*client)->exec(
      "INSERT INTO rododazaz.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
      "group_dek_epoch) VALUES ($1, $2::int4, $3, $4, $5, $6) ON CONFLICT (record_id, symbol_index) DO NOTHING",
      {PgParam::bytes(ByteSpan(record_id)), PgParam::i64(symbol_index), PgParam::bytes(ByteSpan(nonce)),
       PgParam::bytes(ciphertext), PgParam::bytes(ByteSpan(tag)), PgParam::i64(static_cast<std::int64_t>(epoch))});
  if (!r) return unexpected(be("put_scope_blob insert", r.error()));
  return {};
}

// Records the access by moving last_accessed_at alone; no counter is raised here, as there is for
// federation_blobs. No row for the pair gives an empty optional. The nonce, ciphertext, tag and
// epoch are returned together, and nothing is decrypted in this method.
BlobResult<std::optional<blob::ScopeBlob>> PostgresBlobStore::get_scope_blob(
    const std::array<std::uint8_t, 32>& record_id, std::uint16_t symbol_index) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  // Either statement's row goes to pg_row_to_scope_blob, so a column added to one list has to be
  // added to the other.
  auto r = read_counting_access(
      **client, "get_scope_blob",
      "UPDATE rododazaz.federation_scope_blobs SET last_accessed_at = NOW() WHERE record_id = $1 AND symbol_index = "
      "$2::int4 RETURNING symbol_index, nonce, ciphertext, tag, group_dek_epoch",
      "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM rododazaz.federation_scope_blobs WHERE "
      "record_id = $1 AND symbol_index = $2::int4",
      {PgParam::bytes(ByteSpan(record_id)), PgParam::i64(symbol_index)});
  if (!r) return unexpected(be("get_scope_blob update+select", r.error()));
  if (!*r) return std::optional<blob::ScopeBlob>();
  auto out = pg_row_to_scope_blob((*r)->row(0));
  if (!out) return unexpected(out.error());
  return std::optional<blob::ScopeBlob>(std::move(*out));
}

}  // namespace orvim::persist::store::postgres
