// The derived detection store on Postgres; see analytics_derived.hpp.
#include "persist/store/postgres/analytics_derived.hpp"

#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "persist/store/postgres/rows_trace.hpp"
#include "persist/store/sqlite/analytics_derived.hpp"
#include "persist/store/sqlite/statement.hpp"

namespace orvim::persist::store::postgres {

namespace {

using analytics::CalibrationBundle;
using analytics::DerivedErrorKind;
using analytics::DetectionEvent;
using analytics::EdgeDetectionEvent;

// Upper bound on one detection listing. The query sorts newest first, so when more rows match, the
// oldest are the ones cut off, and the caller gets 1000 rows with no sign that others exist.
constexpr std::int64_t kDetectionReadLimit = 1000;

// Prefixes the cause with the step that failed, so "relation missing" during the comparison read
// comes out as "conflict check: relation missing".
DerivedError backend_error(std::string_view context, std::string_view cause) {
  return analytics::derived_backend(std::string(context) + ": " + std::string(cause));
}

// The span borrows the vector's storage and must not outlive it. The callers here pass fields of a
// record they hold by reference for the whole operation.
ByteSpan span_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// Only the pool's detail text survives into the error. The client is moved out to the caller,
// which keeps it as a local, so every statement of one operation runs on the same connection; the
// transaction of the calibration write depends on that.
Result<PooledClient, DerivedError> client_of(PostgresBackend& backend) {
  auto c = pg_acquire_client(backend.pool());
  if (!c) return unexpected(analytics::derived_backend(c.error().detail));
  return std::move(*c);
}

// A stored value that does not read is a back-end failure naming the row.
template <class T>
Result<T, DerivedError> read(Result<T, std::string> v) {
  // The reader's text is passed on as it stands, with no step prefix added, unlike the failures
  // that go through backend_error.
  if (!v) return unexpected(analytics::derived_backend(v.error()));
  return std::move(*v);
}

// Assigns the decoded value or returns from the enclosing function, so it fits only in functions
// whose result carries a DerivedError. `out` is untouched on failure. The do/while wrapper makes
// it a single statement that takes a semicolon, and its local is scoped to it, so the macro can be
// repeated in one block.
#define ORVIM_READ(out, expr)                                          \
  do {                                                                 \
    auto read_value_ = read(expr);                                     \
    if (!read_value_) return unexpected(std::move(read_value_.error())); \
    out = std::move(*read_value_);                                     \
  } while (0)

// Shared by the insert and the listing. The order matters to the insert, whose fifteen parameters
// are bound by position, while reading goes by column name. A column added here needs a new
// placeholder, a new parameter in the same position and a read in detection_row.
constexpr const char* kDetectionColumns =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "tessaly_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts";

// Rebuilds one event column by column and stops at the first that does not decode, so a partly
// filled event is never returned.
Result<DetectionEvent, DerivedError> detection_row(const PgRow& row) {
  DetectionEvent e;
  std::string id;
  ORVIM_READ(id, row.text("detection_id"));
  auto uuid = analytics::parse_uuid(id);
  if (!uuid) return unexpected(analytics::derived_backend("detection_id not a UUID: " + id));
  e.detection_id = *uuid;
  // These three are read as nullable so that a NULL reaches the erasure check below and is
  // reported as such, not as a decoding failure. All three must be present before any is
  // dereferenced.
  std::optional<std::string> trace;
  std::optional<Bytes> body, canonical;
  ORVIM_READ(trace, row.opt_text("trace_id"));
  ORVIM_READ(body, row.opt_bytes("body_sha256"));
  ORVIM_READ(canonical, row.opt_bytes("canonical_bytes"));
  // The listing already filters on erased_at, so this catches a row whose content is gone although
  // that mark is not set.
  if (!trace || !body || !canonical) {
    return unexpected(analytics::derived_backend("detection event " + e.detection_id.text() + " was erased"));
  }
  e.trace_id = std::move(*trace);
  e.body_sha256.assign(body->begin(), body->end());
  e.canonical_bytes.assign(canonical->begin(), canonical->end());
  ORVIM_READ(e.detector, row.text("detector"));
  std::string severity, variant, cell;
  ORVIM_READ(severity, row.text("severity"));
  // Severity is stored by name. A name this build does not know fails the read; no default is put
  // in its place. The conformity variant below follows the same rule.
  auto sev = analytics::severity_from_name(severity);
  if (!sev) return unexpected(analytics::derived_backend("unknown severity in DB: " + severity));
  e.severity = *sev;
  ORVIM_READ(cell, row.text("cohort_cell"));
  // The cell is written as compact JSON text, so it is read as text and parsed here, whereas
  // conformity_payload is bound and read through the JSON accessors.
  auto parsed = json::parse(cell);
  if (!parsed) return unexpected(analytics::derived_backend("cohort_cell decode: " + parsed.error().text()));
  e.cohort_cell = std::move(*parsed);
  ORVIM_READ(variant, row.text("conformity_variant"));
  auto v = analytics::conformity_from_name(variant);
  if (!v) return unexpected(analytics::derived_backend("unknown conformity_variant in DB: " + variant));
  e.conformity_variant = *v;
  ORVIM_READ(e.conformity_payload, row.json("conformity_payload"));
  ORVIM_READ(e.tessaly_version, row.text("tessaly_version"));
  std::int64_t version = 0;
  ORVIM_READ(version, row.i64("ratchet_calibration_version"));
  // The column is read as 64 bits but the record holds 32. A stored 2147483647 passes, while
  // 2147483648 is an error and does not wrap to a negative version.
  auto narrow = sqlite::checked_narrow<std::int32_t>(version);
  if (!narrow) return unexpected(analytics::derived_backend("ratchet_calibration_version out of range: " +
                                                            std::to_string(version)));
  e.ratchet_calibration_version = *narrow;
  Bytes ed, pq;
  ORVIM_READ(ed, row.bytes("ed25519_sig"));
  ORVIM_READ(pq, row.bytes("ml_dsa_65_sig"));
  e.ed25519_sig.assign(ed.begin(), ed.end());
  e.ml_dsa_65_sig.assign(pq.begin(), pq.end());
  ORVIM_READ(e.signing_key_id, row.text("signing_key_id"));
  ORVIM_READ(e.ts, row.time("ts"));
  return e;
}

// Shared body of both bundle lookups. `where` is pasted into the SQL as it is, so it must be a
// fixed clause, with values passed through `params`. No match is a success holding none; `label`
// names the lookup in query errors.
Result<std::optional<CalibrationBundle>, DerivedError> read_bundle(PostgresBackend& backend, std::string_view where,
                                                                   const std::vector<PgParam>& params,
                                                                   std::string_view label) {
  auto client = client_of(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto r = (*client)->exec(std::string("SELECT ") + kPgCalibrationColumns +
                               " FROM rododazaz_derived.calibration_bundles " + std::string(where),
                           params);
  if (!r) return unexpected(backend_error(label, r.error().message));
  if (r->rows() == 0) return std::optional<CalibrationBundle>();
  // The one-current index allows no second row; should one appear anyway,
  // the answer would be a guess, so the read fails instead.
  if (r->rows() > 1) {
    return unexpected(backend_error(label, std::to_string(r->rows()) + " rows where at most one was expected"));
  }
  auto b = pg_row_to_calibration_bundle(r->row(0));
  if (!b) return unexpected(analytics::derived_backend(std::move(b.error())));
  return std::optional<CalibrationBundle>(std::move(*b));
}

// Whether the stored bytes in the first row's column equal `want`.
Result<std::optional<bool>, std::string> stored_equals(const PgResult& r, std::string_view column,
                                                       const std::vector<std::uint8_t>& want) {
  // There are three answers besides a failed read: none when there is no row, true or false when
  // there are bytes to compare, and an error when the bytes are NULL, since erased content can be
  // neither confirmed nor contradicted.
  if (r.rows() == 0) return std::optional<bool>();
  auto b = r.row(0).opt_bytes(column);
  if (!b) return unexpected(std::move(b.error()));
  if (!*b) return unexpected(std::string("stored canonical_bytes is NULL (erased)"));
  // The size test must come first: std::equal walks the stored length and would read past the end
  // of a shorter `want`. With 3 stored bytes against 2 wanted, it stops at the sizes.
  return std::optional<bool>((*b)->size() == want.size() && std::equal((*b)->begin(), (*b)->end(), want.begin()));
}

}  // namespace

// Inserts first and looks only if nothing was inserted. Because the primary key settles it inside
// one statement, two writers with the same id cannot both add a row; the loser falls through to
// the comparison.
Result<void, DerivedError> pg_put_detection_event(PostgresBackend& backend, const DetectionEvent& e) {
  auto client = client_of(backend);
  if (!client) return unexpected(std::move(client.error()));
  // Runs before any statement, so a refused event leaves the table untouched. The client is
  // already taken by then, so a failed checkout is reported ahead of an invalid event.
  if (auto ok = sqlite::check_detection_event(e); !ok) return ok;
  const std::string id = e.detection_id.text();
  // The parameters follow the order of kDetectionColumns. Enumerations go in by name, matching the
  // name lookups in detection_row.
  auto ins = (*client)->exec(
      std::string("INSERT INTO rododazaz_derived.detection_events (") + kDetectionColumns +
          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
          "ON CONFLICT (detection_id) DO NOTHING",
      {PgParam::text(id), PgParam::text(e.trace_id), PgParam::bytes(span_of(e.body_sha256)), PgParam::text(e.detector),
       PgParam::text(analytics::name_of(e.severity)), PgParam::text(json::to_compact_string(e.cohort_cell)),
       PgParam::text(analytics::name_of(e.conformity_variant)), PgParam::json(e.conformity_payload),
       PgParam::text(e.tessaly_version), PgParam::i64(e.ratchet_calibration_version),
       PgParam::bytes(span_of(e.canonical_bytes)), PgParam::bytes(span_of(e.ed25519_sig)),
       PgParam::bytes(span_of(e.ml_dsa_65_sig)), PgParam::text(e.signing_key_id), PgParam::time(e.ts)});
  if (!ins) return unexpected(backend_error("insert detection_events", ins.error().message));
  // One affected row means the event is new. Zero means DO NOTHING applied because the id is
  // already present.
  if (ins->affected() == 1) return {};
  // The primary key decided: the same signed content again, or a conflict.
  auto r = (*client)->exec("SELECT canonical_bytes FROM rododazaz_derived.detection_events WHERE detection_id = $1",
                           {PgParam::text(id)});
  if (!r) return unexpected(backend_error("conflict check", r.error().message));
  // Only canonical_bytes decides. A repeat with the same canonical bytes but other signatures
  // counts as the same event, and the stored signatures stay. If the stored event was erased, the
  // NULL turns the repeat into a back-end error.
  auto same = stored_equals(*r, "canonical_bytes", e.canonical_bytes);
  if (!same) return unexpected(backend_error("conflict check", same.error()));
  // The first test asks whether a row was found, the second whether its bytes matched. Only a row
  // with different bytes goes on to the conflict.
  if (!*same || **same) return {};
  return unexpected(sqlite::detection_conflict(id));
}

Result<std::vector<DetectionEvent>, DerivedError> pg_get_detection_events(PostgresBackend& backend,
                                                                         const args::EventFilterJson& f) {
  // Tombstones (erased traces) are left out, as on SQLite.
  std::string sql = std::string("SELECT ") + kDetectionColumns +
                    " FROM rododazaz_derived.detection_events WHERE erased_at IS NULL";
  std::vector<PgParam> params;
  // The value is pushed before the placeholder is numbered, so the vector's size is the 1-based
  // index Postgres expects. With trace_id and since set but no detector, the text gains "trace_id
  // = $1" and "ts >= $2". `cond` must be a literal, as it enters the SQL unescaped.
  auto add = [&](std::string_view cond, PgParam v) {
    params.push_back(std::move(v));
    sql += " AND " + std::string(cond) + " $" + std::to_string(params.size());
  };
  if (f.trace_id) add("trace_id =", PgParam::text(*f.trace_id));
  if (f.detector) add("detector =", PgParam::text(*f.detector));
  // Inclusive: an event exactly at `since` is returned. The edge listing's time filter is
  // exclusive.
  if (f.since) add("ts >=", PgParam::time(*f.since));
  sql += " ORDER BY ts DESC LIMIT " + std::to_string(kDetectionReadLimit);
  auto client = client_of(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto r = (*client)->exec(sql, params);
  if (!r) return unexpected(backend_error("select detection_events", r.error().message));
  std::vector<DetectionEvent> out;
  // One unreadable row fails the whole listing, so a caller never mistakes a shortened list for a
  // complete one.
  for (int i = 0; i < r->rows(); ++i) {
    auto e = detection_row(r->row(i));
    if (!e) return unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// Follows the same insert-then-compare path as detection events, but a repeat is recognised by
// persist_row_hash, not by the signed bytes.
Result<void, DerivedError> pg_put_edge_detection_event(PostgresBackend& backend, const EdgeDetectionEvent& e) {
  auto client = client_of(backend);
  if (!client) return unexpected(std::move(client.error()));
  // The column is a UUID: an id the server would refuse, or read in its own
  // way, is refused here with the parser's reason before any statement.
  auto id = analytics::parse_uuid(e.detection_id);
  if (!id) {
    return unexpected(DerivedError{DerivedErrorKind::InvalidArgument,
                                   "detection_id must be a UUID (got " + e.detection_id + "): " + id.error()});
  }
  // The parsed id's own text is used for both the insert and the lookup, so they address the same
  // row however the caller spelled the UUID. The conflict message quotes the caller's spelling.
  const std::string id_text = id->text();
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz.edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
      "observed_at, evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (detection_id) DO NOTHING",
      {PgParam::text(id_text), PgParam::text(e.tenant_id), PgParam::text(e.detector_kind),
       PgParam::text(e.subject_key_id), PgParam::time(e.observed_at), PgParam::json(e.evidence),
       PgParam::text(e.severity), PgParam::text(e.signature), PgParam::text(e.signing_key_id),
       PgParam::boolean(e.signature_verified), PgParam::text(e.persist_row_hash)});
  if (!ins) return unexpected(backend_error("insert edge_detection_events", ins.error().message));
  if (ins->affected() == 1) return {};
  auto r = (*client)->exec("SELECT persist_row_hash FROM rododazaz.edge_detection_events WHERE detection_id = $1",
                           {PgParam::text(id_text)});
  if (!r) return unexpected(backend_error("conflict check", r.error().message));
  if (r->rows() == 0) return {};
  auto stored = r->row(0).text("persist_row_hash");
  if (!stored) return unexpected(backend_error("conflict check", stored.error()));
  // Equal hashes make this a repeat, and nothing is rewritten. The other columns are not compared.
  if (*stored == e.persist_row_hash) return {};
  return unexpected(DerivedError{DerivedErrorKind::Conflict,
                                 "detection_id " + e.detection_id + " already exists with different persist_row_hash"});
}

Result<std::vector<EdgeDetectionEvent>, DerivedError> pg_get_edge_detection_events(PostgresBackend& backend,
                                                                                  const args::EdgeEventFilterJson& f) {
  // WHERE TRUE lets each optional filter be appended with a leading AND, even when none is set.
  // The cast gives the UUID column back as text, which is how the record holds it.
  std::string sql =
      "SELECT detection_id::text AS detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, "
      "severity, signature, signing_key_id, signature_verified, persist_row_hash FROM rododazaz.edge_detection_events "
      "WHERE TRUE";
  std::vector<PgParam> params;
  auto add = [&](std::string_view cond, PgParam v) {
    params.push_back(std::move(v));
    sql += " AND " + std::string(cond) + " $" + std::to_string(params.size());
  };
  if (f.tenant_id) add("tenant_id =", PgParam::text(*f.tenant_id));
  // The filter's names differ from the columns: peer_key_id selects on subject_key_id, and
  // event_type below on detector_kind.
  if (f.peer_key_id) add("subject_key_id =", PgParam::text(*f.peer_key_id));
  if (f.event_type) add("detector_kind =", PgParam::text(*f.event_type));
  // Strictly after: an event observed at exactly the given time is left out.
  if (f.recorded_after) add("observed_at >", PgParam::time(*f.recorded_after));
  // Postgres takes LIMIT as a signed 64-bit number, so a larger unsigned value is lowered to
  // 9223372036854775807; unclamped, the server would refuse it. An explicit 0 is kept and yields
  // an empty list; the default applies only when no limit is given.
  const std::uint64_t limit = std::min<std::uint64_t>(f.limit.value_or(args::kEdgeEventDefaultLimit),
                                                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // The unique detection_id breaks ties between events of one tenant at the same instant, so the
  // order, and which rows a limit keeps, is repeatable.
  sql += " ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT " +
         std::to_string(limit);
  auto client = client_of(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto r = (*client)->exec(sql, params);
  if (!r) return unexpected(backend_error("select edge_detection_events", r.error().message));
  std::vector<EdgeDetectionEvent> out;
  for (int i = 0; i < r->rows(); ++i) {
    const PgRow row = r->row(i);
    EdgeDetectionEvent e;
    ORVIM_READ(e.detection_id, row.text("detection_id"));
    ORVIM_READ(e.tenant_id, row.text("tenant_id"));
    ORVIM_READ(e.detector_kind, row.text("detector_kind"));
    ORVIM_READ(e.subject_key_id, row.text("subject_key_id"));
    ORVIM_READ(e.observed_at, row.time("observed_at"));
    ORVIM_READ(e.evidence, row.json("evidence"));
    ORVIM_READ(e.severity, row.text("severity"));
    ORVIM_READ(e.signature, row.text("signature"));
    ORVIM_READ(e.signing_key_id, row.text("signing_key_id"));
    ORVIM_READ(e.signature_verified, row.boolean("signature_verified"));
    ORVIM_READ(e.persist_row_hash, row.text("persist_row_hash"));
    out.push_back(std::move(e));
  }
  return out;
}

// Stores a bundle and, if it is marked current, takes the mark from the previous holder. A version
// already stored is compared, never overwritten.
Result<void, DerivedError> pg_put_calibration_bundle(PostgresBackend& backend, const CalibrationBundle& b) {
  auto client = client_of(backend);
  if (!client) return unexpected(std::move(client.error()));
  if (auto ok = sqlite::check_signature_lengths(b.ed25519_sig, b.ml_dsa_65_sig); !ok) return ok;
  // Clearing the old mark and inserting the new row commit together or not
  // at all: the transaction rolls back on every early return.
  auto tx = PgTransaction::begin(**client);
  // The transaction is declared after the client, so on an early return it is destroyed first and
  // its rollback runs while the connection is still held.
  if (!tx) return unexpected(backend_error("begin tx", tx.error().message));
  // The old mark has to go before the insert: the partial unique index would reject a second
  // current row, and the ON CONFLICT clause covers only the version key. A bundle not marked
  // current leaves the present one alone. On the first bundle the update matches no row, which is
  // no error.
  if (b.is_current) {
    auto r = (*client)->exec("UPDATE rododazaz_derived.calibration_bundles SET is_current = FALSE WHERE is_current = TRUE");
    if (!r) return unexpected(backend_error("clear prior current", r.error().message));
  }
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz_derived.calibration_bundles (ratchet_calibration_version, projection_version, "
      "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, manifold_threshold_global, "
      "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
      "signing_key_id, inserted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
      "ON CONFLICT (ratchet_calibration_version) DO NOTHING",
      {PgParam::i64(b.ratchet_calibration_version), PgParam::text(b.projection_version), PgParam::time(b.calibrated_at),
       PgParam::text(b.calibration_corpus_sha256), PgParam::i64(b.calibration_corpus_n),
       PgParam::i64(b.sample_size_gate), PgParam::f64(static_cast<double>(b.manifold_threshold_global.value)),
       PgParam::json(b.projection_metadata), PgParam::json(b.cohort_centroids), PgParam::boolean(b.is_current),
       PgParam::bytes(span_of(b.canonical_bytes)), PgParam::bytes(span_of(b.ed25519_sig)),
       PgParam::bytes(span_of(b.ml_dsa_65_sig)), PgParam::text(b.signing_key_id), PgParam::time(b.inserted_at)});
  if (!ins) return unexpected(backend_error("insert calibration_bundles", ins.error().message));
  // The version is already stored. Both outcomes below return without committing, so the mark
  // cleared above comes back either way. Say version 3 is current and version 2 is put again with
  // is_current set: the update clears 3, the insert does nothing, and the rollback leaves 3
  // current. Repeating a stored bundle therefore cannot make it current.
  if (ins->affected() == 0) {
    auto r = (*client)->exec(
        "SELECT canonical_bytes FROM rododazaz_derived.calibration_bundles WHERE ratchet_calibration_version = $1",
        {PgParam::i64(b.ratchet_calibration_version)});
    if (!r) return unexpected(backend_error("conflict check", r.error().message));
    auto same = stored_equals(*r, "canonical_bytes", b.canonical_bytes);
    if (!same) return unexpected(backend_error("conflict check", same.error()));
    // As with detection events, only the canonical bytes are compared; differing signatures or
    // metadata columns alone raise no conflict.
    if (*same && !**same) {
      return unexpected(sqlite::bundle_conflict(b.ratchet_calibration_version));
    }
    return {};  // the same bundle again: the rollback restores the cleared mark
  }
  // The only path that makes the new row and the moved mark visible to others. A failed commit is
  // reported as an error, not as a stored bundle.
  if (auto r = tx->commit(); !r) return unexpected(backend_error("commit tx", r.error().message));
  return {};
}

Result<std::optional<CalibrationBundle>, DerivedError> pg_get_current_calibration_bundle(PostgresBackend& backend) {
  // None is a normal answer here: it means no stored bundle carries the mark.
  return read_bundle(backend, "WHERE is_current = TRUE", {}, "select current bundle");
}

Result<std::optional<CalibrationBundle>, DerivedError> pg_get_calibration_bundle_by_version(PostgresBackend& backend,
                                                                                           std::int32_t version) {
  // Finds the bundle whether or not it is current. The version is widened to 64 bits for binding,
  // as in the insert.
  return read_bundle(backend, "WHERE ratchet_calibration_version = $1", {PgParam::i64(version)},
                     "select bundle by version");
}

#undef ORVIM_READ

}  // namespace orvim::persist::store::postgres
