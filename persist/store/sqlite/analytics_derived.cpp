// The derived detection store on SQLite; see analytics_derived.hpp.
#include "persist/store/sqlite/analytics_derived.hpp"

#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {

namespace {

using analytics::CalibrationBundle;
using analytics::DerivedErrorKind;
using analytics::DetectionEvent;
using analytics::EdgeDetectionEvent;

// Cap on one listing. get_detection_events sorts newest first, so what falls off beyond 1000
// matches are the oldest events.
constexpr std::int64_t kDetectionReadLimit = 1000;
// Signatures are held as raw bytes of exactly this length; an Ed25519 signature passed as base64
// text, for instance, would have 88 bytes and be refused by check_signature_lengths.
constexpr std::size_t kEd25519SigLen = 64;
constexpr std::size_t kMlDsa65SigLen = 3309;

DerivedError invalid(std::string m) { return DerivedError{DerivedErrorKind::InvalidArgument, std::move(m)}; }
DerivedError conflict(std::string m) { return DerivedError{DerivedErrorKind::Conflict, std::move(m)}; }
DerivedError backend(std::string_view context, std::string_view cause) {
  return analytics::derived_backend(std::string(context) + ": " + std::string(cause));
}

std::string length_message(std::string_view field, std::size_t want, std::size_t got) {
  return std::string(field) + " must be " + std::to_string(want) + " bytes (got " + std::to_string(got) + ")";
}

// The span borrows the vector's bytes, so the vector has to stay alive and unchanged for as long
// as the span is used.
std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// The sizes are compared first because std::equal takes the length from `a` alone and would read
// past the end of a shorter `b`.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Result<json::Value, std::string> parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return unexpected(v.error().text());
  return std::move(*v);
}

// Both the insert and the listing use this list. Reads go by column name, but put_detection_event
// binds ?1 to ?15 in exactly this order, so a column moved or added here must be moved or added
// there too.
constexpr std::string_view kDetectionColumns =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "tessaly_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts";

// The raw reads fetch every column by name in its read kind; a missing
// column, a NULL in it or a value of another storage class is a row error
// (the reading query reports it under its label). Conversion to the record
// follows and has failures of its own.
class DerivedColumns : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;
  Result<std::vector<std::uint8_t>, std::string> blob(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    // The storage class is tested first because SQLite would otherwise convert: text read as a
    // blob yields its bytes without any complaint, and NULL yields none.
    if (stmt().column_type(*i) != ColumnType::blob) return unexpected(type_error(*i, name));
    auto b = stmt().column_blob(*i);
    // The bytes are copied out because SQLite keeps a column's memory valid only until the
    // statement steps on or ends.
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }
  // REAL, or INTEGER widened to a double.
  Result<double, std::string> real(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    // SQLite types belong to values and not just to columns, so a whole number may be held as
    // INTEGER in a column meant for fractions; that is accepted, while text and NULL are errors.
    switch (stmt().column_type(*i)) {
      case ColumnType::real: return stmt().column_double(*i);
      case ColumnType::integer: return static_cast<double>(stmt().column_int64(*i));
      default: return unexpected(type_error(*i, name));
    }
  }
};

// A stored time as RFC 3339 (strict), or the time of reading when it does
// not parse: these rows are evidence to show, and a damaged time must not
// hide the rest of the row.
UtcTime stored_time_or_now(std::string_view text) {
  // With the fallback, two reads of the same damaged row give different times, so the result must
  // not serve to identify or compare rows.
  auto t = parse_rfc3339(text);
  return t ? *t : utc_now();
}

// Stores the value of `expr` in `field`, or returns its error from the enclosing function. The
// do/while makes it one statement that takes a semicolon, and its scope lets `got_` be declared
// again for each column. It is undefined again after the last raw reader.
#define ORVIM_RAW_TRY(field, expr)                          \
  do {                                                      \
    auto got_ = (expr);                                     \
    if (!got_) return unexpected(std::move(got_.error()));  \
    (field) = std::move(*got_);                             \
  } while (false)

}  // namespace

// First of two steps: it copies the row out of the statement without judging the content. Columns
// are read in the order below and the first one that fails decides the error, so the order
// determines which column is named when several are bad.
Result<DetectionEventRaw, std::string> sqlite_read_detection_event_row(const Statement& s) {
  const DerivedColumns c(s);
  DetectionEventRaw r;
  ORVIM_RAW_TRY(r.detection_id, c.text("detection_id"));
  ORVIM_RAW_TRY(r.trace_id, c.text("trace_id"));
  ORVIM_RAW_TRY(r.body_sha256, c.blob("body_sha256"));
  ORVIM_RAW_TRY(r.detector, c.text("detector"));
  ORVIM_RAW_TRY(r.severity, c.text("severity"));
  ORVIM_RAW_TRY(r.cohort_cell, c.text("cohort_cell"));
  ORVIM_RAW_TRY(r.conformity_variant, c.text("conformity_variant"));
  ORVIM_RAW_TRY(r.conformity_payload, c.text("conformity_payload"));
  ORVIM_RAW_TRY(r.tessaly_version, c.text("tessaly_version"));
  ORVIM_RAW_TRY(r.ratchet_calibration_version, c.integer("ratchet_calibration_version"));
  ORVIM_RAW_TRY(r.canonical_bytes, c.blob("canonical_bytes"));
  ORVIM_RAW_TRY(r.ed25519_sig, c.blob("ed25519_sig"));
  ORVIM_RAW_TRY(r.ml_dsa_65_sig, c.blob("ml_dsa_65_sig"));
  ORVIM_RAW_TRY(r.signing_key_id, c.text("signing_key_id"));
  ORVIM_RAW_TRY(r.ts, c.text("ts"));
  return r;
}

// Second step: turns the raw texts into typed values and needs no statement any more. The raw row
// is taken by value so that its strings and blobs can be moved instead of copied. Errors made here
// name the column themselves and get no query label from the callers.
Result<DetectionEvent, DerivedError> sqlite_row_to_detection_event(DetectionEventRaw r) {
  DetectionEvent e;
  auto id = analytics::parse_uuid(r.detection_id);
  if (!id) return unexpected(analytics::derived_backend("detection_id not a UUID: " + id.error()));
  e.detection_id = *id;
  // A severity or conformity name that is not known fails the row instead of being mapped to a
  // default, with the stored text quoted in the error.
  auto sev = analytics::severity_from_name(r.severity);
  if (!sev) return unexpected(analytics::derived_backend("unknown severity in DB: " + r.severity));
  e.severity = *sev;
  auto variant = analytics::conformity_from_name(r.conformity_variant);
  if (!variant) return unexpected(analytics::derived_backend("unknown conformity_variant in DB: " + r.conformity_variant));
  e.conformity_variant = *variant;
  auto cell = parse_json(r.cohort_cell);
  if (!cell) return unexpected(analytics::derived_backend("cohort_cell decode: " + cell.error()));
  e.cohort_cell = std::move(*cell);
  auto payload = parse_json(r.conformity_payload);
  if (!payload) return unexpected(analytics::derived_backend("conformity_payload decode: " + payload.error()));
  e.conformity_payload = std::move(*payload);
  e.ts = stored_time_or_now(r.ts);
  // The low 32 bits, as the column's producers wrote them.
  e.ratchet_calibration_version = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.ratchet_calibration_version));
  // The remaining fields are taken over as stored. Nothing from here on can fail; in particular
  // the signature and hash lengths, which are checked on writing, are not checked again on
  // reading.
  e.trace_id = std::move(r.trace_id);
  e.body_sha256 = std::move(r.body_sha256);
  e.detector = std::move(r.detector);
  e.tessaly_version = std::move(r.tessaly_version);
  e.canonical_bytes = std::move(r.canonical_bytes);
  e.ed25519_sig = std::move(r.ed25519_sig);
  e.ml_dsa_65_sig = std::move(r.ml_dsa_65_sig);
  e.signing_key_id = std::move(r.signing_key_id);
  return e;
}

// The same first step as for detection events: the three JSON and time conversions wait for
// sqlite_row_to_calibration_bundle, and here it matters only that each column has the expected
// storage class.
Result<CalibrationBundleRaw, std::string> sqlite_read_calibration_bundle_row(const Statement& s) {
  const DerivedColumns c(s);
  CalibrationBundleRaw r;
  ORVIM_RAW_TRY(r.ratchet_calibration_version, c.integer("ratchet_calibration_version"));
  ORVIM_RAW_TRY(r.projection_version, c.text("projection_version"));
  ORVIM_RAW_TRY(r.calibrated_at, c.text("calibrated_at"));
  ORVIM_RAW_TRY(r.calibration_corpus_sha256, c.text("calibration_corpus_sha256"));
  ORVIM_RAW_TRY(r.calibration_corpus_n, c.integer("calibration_corpus_n"));
  ORVIM_RAW_TRY(r.sample_size_gate, c.integer("sample_size_gate"));
  ORVIM_RAW_TRY(r.manifold_threshold_global, c.real("manifold_threshold_global"));
  ORVIM_RAW_TRY(r.projection_metadata, c.text("projection_metadata"));
  ORVIM_RAW_TRY(r.cohort_centroids, c.text("cohort_centroids"));
  ORVIM_RAW_TRY(r.is_current, c.integer("is_current"));
  ORVIM_RAW_TRY(r.canonical_bytes, c.blob("canonical_bytes"));
  ORVIM_RAW_TRY(r.ed25519_sig, c.blob("ed25519_sig"));
  ORVIM_RAW_TRY(r.ml_dsa_65_sig, c.blob("ml_dsa_65_sig"));
  ORVIM_RAW_TRY(r.signing_key_id, c.text("signing_key_id"));
  ORVIM_RAW_TRY(r.inserted_at, c.text("inserted_at"));
  return r;
}

#undef ORVIM_RAW_TRY

// Bad JSON in either document column fails the bundle, whereas a time that does not parse is
// replaced by the time of reading.
Result<CalibrationBundle, DerivedError> sqlite_row_to_calibration_bundle(CalibrationBundleRaw r) {
  CalibrationBundle b;
  auto meta = parse_json(r.projection_metadata);
  if (!meta) return unexpected(analytics::derived_backend("projection_metadata decode: " + meta.error()));
  b.projection_metadata = std::move(*meta);
  auto centroids = parse_json(r.cohort_centroids);
  if (!centroids) return unexpected(analytics::derived_backend("cohort_centroids decode: " + centroids.error()));
  b.cohort_centroids = std::move(*centroids);
  b.calibrated_at = stored_time_or_now(r.calibrated_at);
  b.inserted_at = stored_time_or_now(r.inserted_at);
  // Drops the upper half instead of failing on it: 4294967298 reads as 2 and 4294967295 as -1.
  // Values written by put_calibration_bundle start as 32-bit integers and come back unchanged.
  auto low32 = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  b.ratchet_calibration_version = low32(r.ratchet_calibration_version);
  b.calibration_corpus_n = low32(r.calibration_corpus_n);
  b.sample_size_gate = low32(r.sample_size_gate);
  // The column holds a double, the record a float. put_calibration_bundle widens the float, which
  // is exact, so narrowing gives the same value back; a double from elsewhere is rounded.
  b.manifold_threshold_global.value = static_cast<float>(r.manifold_threshold_global);
  b.is_current = r.is_current != 0;
  b.projection_version = std::move(r.projection_version);
  b.calibration_corpus_sha256 = std::move(r.calibration_corpus_sha256);
  b.canonical_bytes = std::move(r.canonical_bytes);
  b.ed25519_sig = std::move(r.ed25519_sig);
  b.ml_dsa_65_sig = std::move(r.ml_dsa_65_sig);
  b.signing_key_id = std::move(r.signing_key_id);
  return b;
}

namespace {

// Used for the insert and for both reads. As with the detection columns, put_calibration_bundle
// binds its fifteen values in exactly this order.
constexpr std::string_view kBundleColumns =
    "ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at";

// `where` and `version` belong together: a clause with ?1 needs a version, and a clause without a
// placeholder must get nullopt, as the bind would otherwise have no parameter to go to. `where`
// becomes part of the SQL, so it has to be fixed text.
Result<std::optional<CalibrationBundle>, DerivedError> read_bundle(GuardedConnection& conn, std::string_view where,
                                                                   std::optional<std::int32_t> version,
                                                                   std::string_view label) {
  // The lock is declared before the statement and thus released after the statement is gone, which
  // keeps the connection ours for the whole read.
  auto c = conn.lock();
  auto s = c->prepare("SELECT " + std::string(kBundleColumns) + " FROM rododazaz_derived_calibration_bundles " +
                      std::string(where));
  if (!s) return unexpected(backend(label, s.error().message));
  if (version) {
    if (auto b = s->bind_int64(1, *version); !b) return unexpected(backend(label, b.error().message));
  }
  // Just one step is taken, so at most the first matching row is seen. No row is a regular answer,
  // an empty optional, and not an error.
  auto row = s->step();
  if (!row) return unexpected(backend(label, row.error().message));
  if (!*row) return std::optional<CalibrationBundle>();
  auto raw = sqlite_read_calibration_bundle_row(*s);
  // A failed column read gets the query's label, while the conversion below passes its error on as
  // it is, since it already names the column.
  if (!raw) return unexpected(backend(label, raw.error()));
  auto b = sqlite_row_to_calibration_bundle(std::move(*raw));
  if (!b) return unexpected(std::move(b.error()));
  return std::optional<CalibrationBundle>(std::move(*b));
}

}  // namespace

// Looks at lengths alone: 32 bytes for the SHA-256 digest, then the two signatures. Whether the
// signatures match the canonical bytes is not decided here.
Result<void, DerivedError> check_detection_event(const DetectionEvent& e) {
  if (e.body_sha256.size() != 32) return unexpected(invalid(length_message("body_sha256", 32, e.body_sha256.size())));
  return check_signature_lengths(e.ed25519_sig, e.ml_dsa_65_sig);
}

Result<void, DerivedError> check_signature_lengths(const std::vector<std::uint8_t>& ed25519_sig,
                                                   const std::vector<std::uint8_t>& ml_dsa_65_sig) {
  if (ed25519_sig.size() != kEd25519SigLen) {
    return unexpected(invalid(length_message("ed25519_sig", kEd25519SigLen, ed25519_sig.size())));
  }
  if (ml_dsa_65_sig.size() != kMlDsa65SigLen) {
    return unexpected(invalid(length_message("ml_dsa_65_sig", kMlDsa65SigLen, ml_dsa_65_sig.size())));
  }
  return {};
}

DerivedError detection_conflict(const std::string& id) {
  return conflict("detection_id " + id + " already exists with different canonical_bytes");
}

DerivedError bundle_conflict(std::int32_t version) {
  return conflict("ratchet_calibration_version " + std::to_string(version) +
                  " already exists with different canonical_bytes");
}

// Storing is repeatable: a new id is inserted, the same id with the same canonical bytes counts as
// success, and the same id with other bytes is a conflict. The stored row is never overwritten.
Result<void, DerivedError> put_detection_event(GuardedConnection& conn, const DetectionEvent& e) {
  // Checked before the lock is taken, so a malformed event costs no database work.
  if (auto ok = check_detection_event(e); !ok) return ok;
  const std::string cell = json::to_compact_string(e.cohort_cell);
  const std::string payload = json::to_compact_string(e.conformity_payload);
  const std::string id = e.detection_id.text();
  // Held across the insert and the comparison, so no other user of this connection can change the
  // row between the two.
  auto c = conn.lock();
  {
    auto s = c->prepare("INSERT INTO rododazaz_derived_detection_events (" + std::string(kDetectionColumns) +
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                        "ON CONFLICT (detection_id) DO NOTHING");
    if (!s) return unexpected(backend("insert detection_events", s.error().message));
    auto bound = s->bind_all(id, e.trace_id, span_of(e.body_sha256), e.detector,
                             std::string(analytics::name_of(e.severity)), cell,
                             std::string(analytics::name_of(e.conformity_variant)), payload, e.tessaly_version,
                             static_cast<std::int64_t>(e.ratchet_calibration_version), span_of(e.canonical_bytes),
                             span_of(e.ed25519_sig), span_of(e.ml_dsa_65_sig), e.signing_key_id, rfc3339_text(e.ts));
    if (!bound) return unexpected(backend("insert detection_events", bound.error().message));
    auto n = s->execute();
    if (!n) return unexpected(backend("insert detection_events", n.error().message));
    // One changed row means the event is new. Zero means that the id was taken and DO NOTHING
    // applied; the comparison below then decides between repeat and conflict. Violations of other
    // constraints are not covered by the ON CONFLICT target and arrive as errors above.
    if (*n == 1) return {};
  }
  auto s = c->prepare("SELECT canonical_bytes FROM rododazaz_derived_detection_events WHERE detection_id = ?1");
  if (!s) return unexpected(backend("detection conflict check", s.error().message));
  if (auto b = s->bind_text(1, id); !b) return unexpected(backend("detection conflict check", b.error().message));
  auto row = s->step();
  if (!row) return unexpected(backend("detection conflict check", row.error().message));
  if (!*row) return {};
  // An erased row has nothing left to compare with, so the put can be called neither a repeat nor
  // a conflict. It is tested ahead of the blob read, which would also refuse the NULL but without
  // naming the cause.
  if (s->is_null(0)) return unexpected(backend("detection conflict check", "stored canonical_bytes is NULL (erased)"));
  // Only a BLOB holds signed bytes: text that spells the same bytes is not
  // the stored event and must not pass as a repeat of it.
  auto stored = ColumnReader(*s).blob_pos(0);
  if (!stored) return unexpected(backend("detection conflict check", stored.error()));
  // The canonical bytes alone decide. An event that repeats them with different signatures or a
  // different time counts as the same one, and the row stored first remains as it was.
  if (same_bytes(*stored, span_of(e.canonical_bytes))) return {};
  return unexpected(detection_conflict(id));
}

Result<std::vector<DetectionEvent>, DerivedError> get_detection_events(GuardedConnection& conn,
                                                                      const args::EventFilterJson& f) {
  // An erased trace leaves a tombstone whose signed content is gone; it is
  // not a readable event any more, and one erasure must not fail every
  // caller's listing, so tombstones are left out here.
  std::string sql = "SELECT " + std::string(kDetectionColumns) +
                    " FROM rododazaz_derived_detection_events WHERE erased_at IS NULL";
  std::vector<SqlValue> binds;
  // The value is added first, so binds.size() is already its placeholder number: with trace_id and
  // since set, the text gets `AND trace_id = ?1 AND ts >= ?2`. `cond` goes into the SQL as it is
  // and must be fixed text; what the caller supplies goes through `v`.
  auto add = [&](std::string_view cond, std::string v) {
    binds.emplace_back(std::move(v));
    sql += " AND " + std::string(cond) + " ?" + std::to_string(binds.size());
  };
  if (f.trace_id) add("trace_id =", *f.trace_id);
  if (f.detector) add("detector =", *f.detector);
  // Times are compared as text. The bound is written with the same rfc3339_text that
  // put_detection_event uses for ts, so both sides have one form. An event at exactly `since` is
  // included.
  if (f.since) add("ts >=", rfc3339_text(*f.since));
  // Events with equal ts come in no fixed order, so when the cap falls among them, which ones are
  // returned is not determined.
  sql += " ORDER BY ts DESC LIMIT " + std::to_string(kDetectionReadLimit);
  auto c = conn.lock();
  auto s = c->prepare(sql);
  if (!s) return unexpected(backend("get_detection_events prepare", s.error().message));
  if (auto b = bind_values(*s, binds); !b) return unexpected(backend("get_detection_events query", b.error().message));
  // Every row is read before any is converted: a row whose columns cannot
  // be read fails the listing as such, wherever it stands.
  std::vector<DetectionEventRaw> raws;
  for (;;) {
    auto row = s->step();
    if (!row) return unexpected(backend("get_detection_events row", row.error().message));
    if (!*row) break;
    auto raw = sqlite_read_detection_event_row(*s);
    if (!raw) return unexpected(backend("get_detection_events row", raw.error()));
    raws.push_back(std::move(*raw));
  }
  std::vector<DetectionEvent> out;
  out.reserve(raws.size());
  // One row that cannot be converted, say for an unknown severity, fails the whole listing; no
  // partial list is returned.
  for (auto& raw : raws) {
    auto e = sqlite_row_to_detection_event(std::move(raw));
    if (!e) return unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// The same insert-or-compare as for detection events, with persist_row_hash in the role of the
// canonical bytes. signature_verified is stored as the caller gives it; this function does not
// work it out.
Result<void, DerivedError> put_edge_detection_event(GuardedConnection& conn, const EdgeDetectionEvent& e) {
  auto c = conn.lock();
  const std::string evidence = json::to_compact_string(e.evidence);
  {
    auto s = c->prepare(
        "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
        "evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (detection_id) DO NOTHING");
    if (!s) return unexpected(backend("insert edge_detection_events", s.error().message));
    auto bound = s->bind_all(e.detection_id, e.tenant_id, e.detector_kind, e.subject_key_id,
                             rfc3339_text(e.observed_at), evidence, e.severity, e.signature, e.signing_key_id,
                             std::int64_t{e.signature_verified ? 1 : 0}, e.persist_row_hash);
    if (!bound) return unexpected(backend("insert edge_detection_events", bound.error().message));
    auto n = s->execute();
    if (!n) return unexpected(backend("insert edge_detection_events", n.error().message));
    // The insert took place, so there is nothing to compare; zero changed rows lead on to the
    // check of the stored hash.
    if (*n == 1) return {};
  }
  auto s = c->prepare("SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1");
  if (!s) return unexpected(backend("conflict check", s.error().message));
  if (auto b = s->bind_text(1, e.detection_id); !b) return unexpected(backend("conflict check", b.error().message));
  auto row = s->step();
  if (!row) return unexpected(backend("conflict check", row.error().message));
  if (!*row) return {};
  // The hash is a text column, so the text read is used here where the detection events need a
  // blob. A value of another storage class is an error and not a mismatch.
  auto stored = ColumnReader(*s).text_pos(0);
  if (!stored) return unexpected(backend("conflict check", stored.error()));
  if (*stored == e.persist_row_hash) return {};
  return unexpected(conflict("detection_id " + e.detection_id + " already exists with different persist_row_hash"));
}

Result<std::vector<EdgeDetectionEvent>, DerivedError> get_edge_detection_events(GuardedConnection& conn,
                                                                               const args::EdgeEventFilterJson& f) {
  // The condition `1 = 1` gives every optional filter a WHERE to follow with its AND. The
  // callback-free loop below reads by position, so the order of these eleven columns must agree
  // with its indexes.
  std::string sql =
      "SELECT detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
      "signing_key_id, signature_verified, persist_row_hash FROM edge_detection_events WHERE 1 = 1";
  std::vector<SqlValue> binds;
  auto add = [&](std::string_view cond, std::string v) {
    binds.emplace_back(std::move(v));
    sql += " AND " + std::string(cond) + " ?" + std::to_string(binds.size());
  };
  if (f.tenant_id) add("tenant_id =", *f.tenant_id);
  if (f.peer_key_id) add("subject_key_id =", *f.peer_key_id);
  if (f.event_type) add("detector_kind =", *f.event_type);
  // Strictly later, unlike the `since` of detection events: a caller that passes the last time it
  // saw does not get that event again, nor others with exactly the same time.
  if (f.recorded_after) add("observed_at >", rfc3339_text(*f.recorded_after));
  // SQLite's LIMIT takes a signed 64-bit integer, and a larger literal would be read as a
  // floating-point number and refused. The largest unsigned value, 18446744073709551615, is
  // therefore lowered to 9223372036854775807. A limit of 0 stays 0 and returns nothing.
  const std::uint64_t limit = std::min<std::uint64_t>(f.limit.value_or(args::kEdgeEventDefaultLimit),
                                                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // detection_id is unique in this table, as the insert's conflict target requires, so as the last
  // key it makes the order complete and a limited listing repeatable.
  sql += " ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT " + std::to_string(limit);
  auto c = conn.lock();
  auto s = c->prepare(sql);
  if (!s) return unexpected(backend("get_edge_detection_events prepare", s.error().message));
  if (auto b = bind_values(*s, binds); !b) {
    return unexpected(backend("get_edge_detection_events query", b.error().message));
  }
  // The eleven raw values of every row in select order, each in its
  // storage class; the times and the evidence are parsed once every row has
  // been read, so a row whose columns cannot be read fails the listing as
  // such, wherever it stands.
  struct Raw {
    // Positions 0 to 8 of the select, all of them text; of these, 4 is the observed time and 5 the
    // evidence JSON. The conversion below addresses them by the same numbers.
    std::string texts[9];
    std::int64_t verified = 0;
    std::string row_hash;
  };
  std::vector<Raw> raws;
  for (;;) {
    auto row = s->step();
    if (!row) return unexpected(backend("get_edge_detection_events row", row.error().message));
    if (!*row) break;
    const ColumnReader r(*s);
    Raw raw;
    for (int i = 0; i < 9; ++i) {
      auto t = r.text_pos(i);
      if (!t) return unexpected(backend("get_edge_detection_events row", t.error()));
      raw.texts[i] = std::move(*t);
    }
    // Positions 9 and 10 follow the nine texts: first the flag as an integer, then the row hash.
    auto verified = r.integer_pos(9);
    if (!verified) return unexpected(backend("get_edge_detection_events row", verified.error()));
    raw.verified = *verified;
    auto row_hash = r.text_pos(10);
    if (!row_hash) return unexpected(backend("get_edge_detection_events row", row_hash.error()));
    raw.row_hash = std::move(*row_hash);
    raws.push_back(std::move(raw));
  }
  std::vector<EdgeDetectionEvent> out;
  out.reserve(raws.size());
  for (auto& raw : raws) {
    auto& texts = raw.texts;
    EdgeDetectionEvent e;
    e.detection_id = std::move(texts[0]);
    e.tenant_id = std::move(texts[1]);
    e.detector_kind = std::move(texts[2]);
    e.subject_key_id = std::move(texts[3]);
    // The store's one stored-time form, read as every stored time is
    // (RFC 3339; a space or "t" between date and time, "z" for UTC): the
    // writer above never stores anything else, and the looser forms of
    // peers' records (short fields, "UTC", an offset without its colon,
    // surrounding blanks) are no time in this column.
    auto observed = parse_column_time(texts[4]);
    // Here a time that does not parse fails the listing and is quoted in the error, unlike the ts
    // of a detection event, which falls back to the time of reading.
    if (!observed) return unexpected(analytics::derived_backend("edge observed_at parse: " + texts[4]));
    e.observed_at = *observed;
    auto evidence = parse_json(texts[5]);
    if (!evidence) return unexpected(analytics::derived_backend("edge evidence JSON decode: " + evidence.error()));
    e.evidence = std::move(*evidence);
    e.severity = std::move(texts[6]);
    e.signature = std::move(texts[7]);
    e.signing_key_id = std::move(texts[8]);
    // The writer stores 1 or 0; any other nonzero value also reads as verified.
    e.signature_verified = raw.verified != 0;
    e.persist_row_hash = std::move(raw.row_hash);
    out.push_back(std::move(e));
  }
  return out;
}

// Bundles are identified by ratchet_calibration_version, and repeating one follows the rule of
// detection events: same canonical bytes succeed, others conflict. Marking a bundle as current
// involves a second row, which is why this put runs in a transaction.
Result<void, DerivedError> put_calibration_bundle(GuardedConnection& conn, const CalibrationBundle& b) {
  if (auto ok = check_signature_lengths(b.ed25519_sig, b.ml_dsa_65_sig); !ok) return ok;
  const std::string meta = json::to_compact_string(b.projection_metadata);
  const std::string centroids = json::to_compact_string(b.cohort_centroids);
  auto c = conn.lock();
  // Clearing the old mark and inserting the new row commit together or not
  // at all: the guard rolls back on every early return.
  auto tx = c->begin();
  if (!tx) return unexpected(backend("begin tx", tx.error().message));
  // The old mark is cleared before the insert; done afterwards, the same UPDATE would also clear
  // the mark of the new row. A bundle that is not current leaves the existing mark in place.
  if (b.is_current) {
    auto r = c->execute("UPDATE rododazaz_derived_calibration_bundles SET is_current = 0 WHERE is_current = 1");
    if (!r) return unexpected(backend("clear prior current", r.error().message));
  }
  // Carries the row count out of the block, so that the insert statement is finished before the
  // comparison or the commit runs.
  std::int64_t inserted = 0;
  {
    auto s = c->prepare("INSERT INTO rododazaz_derived_calibration_bundles (" + std::string(kBundleColumns) +
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                        "ON CONFLICT (ratchet_calibration_version) DO NOTHING");
    if (!s) return unexpected(backend("insert calibration_bundles", s.error().message));
    auto bound = s->bind_all(static_cast<std::int64_t>(b.ratchet_calibration_version), b.projection_version,
                             rfc3339_text(b.calibrated_at), b.calibration_corpus_sha256,
                             static_cast<std::int64_t>(b.calibration_corpus_n),
                             static_cast<std::int64_t>(b.sample_size_gate),
                             static_cast<double>(b.manifold_threshold_global.value), meta, centroids,
                             std::int64_t{b.is_current ? 1 : 0}, span_of(b.canonical_bytes), span_of(b.ed25519_sig),
                             span_of(b.ml_dsa_65_sig), b.signing_key_id, rfc3339_text(b.inserted_at));
    if (!bound) return unexpected(backend("insert calibration_bundles", bound.error().message));
    auto n = s->execute();
    if (!n) return unexpected(backend("insert calibration_bundles", n.error().message));
    inserted = *n;
  }
  // The version is already stored, so nothing was inserted. All paths out of this branch return
  // without a commit and so leave the marks as they were. If version 3 is current and version 2 is
  // put again with is_current set, version 3 stays current.
  if (inserted == 0) {
    auto s = c->prepare("SELECT canonical_bytes FROM rododazaz_derived_calibration_bundles "
                        "WHERE ratchet_calibration_version = ?1");
    if (!s) return unexpected(backend("bundle conflict check", s.error().message));
    if (auto r = s->bind_int64(1, b.ratchet_calibration_version); !r) {
      return unexpected(backend("bundle conflict check", r.error().message));
    }
    auto row = s->step();
    if (!row) return unexpected(backend("bundle conflict check", row.error().message));
    if (*row) {
      auto stored = ColumnReader(*s).blob_pos(0);
      if (!stored) return unexpected(backend("bundle conflict check", stored.error()));
      // Only the canonical bytes are compared, so a repeat that differs just in is_current or
      // inserted_at is still accepted, and the stored values of both remain.
      if (!same_bytes(*stored, span_of(b.canonical_bytes))) {
        return unexpected(bundle_conflict(b.ratchet_calibration_version));
      }
    }
    return {};  // the same bundle again: the guard undoes the cleared mark
  }
  // Until this succeeds neither the cleared mark nor the new row is permanent, so a failed commit
  // must be reported and not taken for a stored bundle.
  if (auto r = tx->commit(); !r) return unexpected(backend("commit tx", r.error().message));
  return {};
}

Result<std::optional<CalibrationBundle>, DerivedError> get_current_calibration_bundle(GuardedConnection& conn) {
  // Relies on put_calibration_bundle clearing the old mark whenever it sets a new one, as
  // read_bundle takes the first match without looking for a second. With no marked row, the answer
  // is an empty optional.
  return read_bundle(conn, "WHERE is_current = 1", std::nullopt, "get_current_calibration_bundle");
}

Result<std::optional<CalibrationBundle>, DerivedError> get_calibration_bundle_by_version(GuardedConnection& conn,
                                                                                        std::int32_t version) {
  return read_bundle(conn, "WHERE ratchet_calibration_version = ?1", version, "get_calibration_bundle_by_version");
}

}  // namespace orvim::persist::store::sqlite
