// The derived detection store on SQLite; see analytics_derived.hpp.
#include "persist/store/sqlite/analytics_derived.hpp"

#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "persist/store/sqlite/analytics_sql.hpp"

namespace orvim::persist::store::sqlite {

namespace {

using analytics::CalibrationBundle;
using analytics::DerivedErrorKind;
using analytics::DetectionEvent;
using analytics::EdgeDetectionEvent;

constexpr std::int64_t kDetectionReadLimit = 1000;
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

std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

std::vector<std::uint8_t> blob_at(const Statement& s, int i) {
  auto b = s.column_blob(i);
  return {b.begin(), b.end()};
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Result<json::Value, std::string> parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return unexpected(v.error().text());
  return std::move(*v);
}

constexpr std::string_view kDetectionColumns =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "tessaly_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts";

Result<DetectionEvent, DerivedError> detection_row(const Statement& s) {
  DetectionEvent e;
  auto id = analytics::parse_uuid(s.column_text(0));
  if (!id) return unexpected(analytics::derived_backend("detection_id not a UUID: " + std::string(s.column_text(0))));
  e.detection_id = *id;
  if (s.is_null(1) || s.is_null(2) || s.is_null(10)) {
    return unexpected(analytics::derived_backend("detection event " + e.detection_id.text() + " was erased"));
  }
  e.trace_id = std::string(s.column_text(1));
  e.body_sha256 = blob_at(s, 2);
  e.detector = std::string(s.column_text(3));
  auto sev = analytics::severity_from_name(s.column_text(4));
  if (!sev) return unexpected(analytics::derived_backend("unknown severity in DB: " + std::string(s.column_text(4))));
  e.severity = *sev;
  auto cell = parse_json(s.column_text(5));
  if (!cell) return unexpected(analytics::derived_backend("cohort_cell decode: " + cell.error()));
  e.cohort_cell = std::move(*cell);
  auto variant = analytics::conformity_from_name(s.column_text(6));
  if (!variant) {
    return unexpected(analytics::derived_backend("unknown conformity_variant in DB: " + std::string(s.column_text(6))));
  }
  e.conformity_variant = *variant;
  auto payload = parse_json(s.column_text(7));
  if (!payload) return unexpected(analytics::derived_backend("conformity_payload decode: " + payload.error()));
  e.conformity_payload = std::move(*payload);
  e.tessaly_version = std::string(s.column_text(8));
  e.ratchet_calibration_version = static_cast<std::int32_t>(s.column_int64(9));
  e.canonical_bytes = blob_at(s, 10);
  e.ed25519_sig = blob_at(s, 11);
  e.ml_dsa_65_sig = blob_at(s, 12);
  e.signing_key_id = std::string(s.column_text(13));
  e.ts = datetime_from_timestamp_or_now(s.column_text(14));
  return e;
}

constexpr std::string_view kBundleColumns =
    "ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at";

Result<CalibrationBundle, DerivedError> bundle_row(const Statement& s) {
  CalibrationBundle b;
  b.ratchet_calibration_version = static_cast<std::int32_t>(s.column_int64(0));
  b.projection_version = std::string(s.column_text(1));
  b.calibrated_at = datetime_from_timestamp_or_now(s.column_text(2));
  b.calibration_corpus_sha256 = std::string(s.column_text(3));
  b.calibration_corpus_n = static_cast<std::int32_t>(s.column_int64(4));
  b.sample_size_gate = static_cast<std::int32_t>(s.column_int64(5));
  b.manifold_threshold_global.value = static_cast<float>(s.column_double(6));
  auto meta = parse_json(s.column_text(7));
  if (!meta) return unexpected(analytics::derived_backend("projection_metadata decode: " + meta.error()));
  b.projection_metadata = std::move(*meta);
  auto centroids = parse_json(s.column_text(8));
  if (!centroids) return unexpected(analytics::derived_backend("cohort_centroids decode: " + centroids.error()));
  b.cohort_centroids = std::move(*centroids);
  b.is_current = s.column_int64(9) != 0;
  b.canonical_bytes = blob_at(s, 10);
  b.ed25519_sig = blob_at(s, 11);
  b.ml_dsa_65_sig = blob_at(s, 12);
  b.signing_key_id = std::string(s.column_text(13));
  b.inserted_at = datetime_from_timestamp_or_now(s.column_text(14));
  return b;
}

Result<std::optional<CalibrationBundle>, DerivedError> read_bundle(GuardedConnection& conn, std::string_view where,
                                                                   std::optional<std::int32_t> version,
                                                                   std::string_view label) {
  auto c = conn.lock();
  auto s = c->prepare("SELECT " + std::string(kBundleColumns) + " FROM rododazaz_derived_calibration_bundles " +
                      std::string(where));
  if (!s) return unexpected(backend(label, s.error().message));
  if (version) {
    if (auto b = s->bind_int64(1, *version); !b) return unexpected(backend(label, b.error().message));
  }
  auto row = s->step();
  if (!row) return unexpected(backend(label, row.error().message));
  if (!*row) return std::optional<CalibrationBundle>();
  auto b = bundle_row(*s);
  if (!b) return unexpected(std::move(b.error()));
  return std::optional<CalibrationBundle>(std::move(*b));
}

}  // namespace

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

Result<void, DerivedError> put_detection_event(GuardedConnection& conn, const DetectionEvent& e) {
  if (auto ok = check_detection_event(e); !ok) return ok;
  const std::string cell = json::to_compact_string(e.cohort_cell);
  const std::string payload = json::to_compact_string(e.conformity_payload);
  const std::string id = e.detection_id.text();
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
    if (*n == 1) return {};
  }
  auto s = c->prepare("SELECT canonical_bytes FROM rododazaz_derived_detection_events WHERE detection_id = ?1");
  if (!s) return unexpected(backend("detection conflict check", s.error().message));
  if (auto b = s->bind_text(1, id); !b) return unexpected(backend("detection conflict check", b.error().message));
  auto row = s->step();
  if (!row) return unexpected(backend("detection conflict check", row.error().message));
  if (!*row) return {};
  if (s->is_null(0)) return unexpected(backend("detection conflict check", "stored canonical_bytes is NULL (erased)"));
  if (same_bytes(s->column_blob(0), span_of(e.canonical_bytes))) return {};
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
  auto add = [&](std::string_view cond, std::string v) {
    binds.emplace_back(std::move(v));
    sql += " AND " + std::string(cond) + " ?" + std::to_string(binds.size());
  };
  if (f.trace_id) add("trace_id =", *f.trace_id);
  if (f.detector) add("detector =", *f.detector);
  if (f.since) add("ts >=", rfc3339_text(*f.since));
  sql += " ORDER BY ts DESC LIMIT " + std::to_string(kDetectionReadLimit);
  auto c = conn.lock();
  auto s = c->prepare(sql);
  if (!s) return unexpected(backend("get_detection_events prepare", s.error().message));
  if (auto b = bind_values(*s, binds); !b) return unexpected(backend("get_detection_events query", b.error().message));
  std::vector<DetectionEvent> out;
  for (;;) {
    auto row = s->step();
    if (!row) return unexpected(backend("get_detection_events row", row.error().message));
    if (!*row) break;
    auto e = detection_row(*s);
    if (!e) return unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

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
    if (*n == 1) return {};
  }
  auto s = c->prepare("SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1");
  if (!s) return unexpected(backend("conflict check", s.error().message));
  if (auto b = s->bind_text(1, e.detection_id); !b) return unexpected(backend("conflict check", b.error().message));
  auto row = s->step();
  if (!row) return unexpected(backend("conflict check", row.error().message));
  if (!*row) return {};
  if (s->column_text(0) == e.persist_row_hash) return {};
  return unexpected(conflict("detection_id " + e.detection_id + " already exists with different persist_row_hash"));
}

Result<std::vector<EdgeDetectionEvent>, DerivedError> get_edge_detection_events(GuardedConnection& conn,
                                                                               const args::EdgeEventFilterJson& f) {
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
  if (f.recorded_after) add("observed_at >", rfc3339_text(*f.recorded_after));
  const std::uint64_t limit = std::min<std::uint64_t>(f.limit.value_or(args::kEdgeEventDefaultLimit),
                                                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  sql += " ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT " + std::to_string(limit);
  auto c = conn.lock();
  auto s = c->prepare(sql);
  if (!s) return unexpected(backend("get_edge_detection_events prepare", s.error().message));
  if (auto b = bind_values(*s, binds); !b) {
    return unexpected(backend("get_edge_detection_events query", b.error().message));
  }
  std::vector<EdgeDetectionEvent> out;
  for (;;) {
    auto row = s->step();
    if (!row) return unexpected(backend("get_edge_detection_events row", row.error().message));
    if (!*row) break;
    EdgeDetectionEvent e;
    e.detection_id = std::string(s->column_text(0));
    e.tenant_id = std::string(s->column_text(1));
    e.detector_kind = std::string(s->column_text(2));
    e.subject_key_id = std::string(s->column_text(3));
    auto observed = parse_rfc3339_lenient(s->column_text(4));
    if (!observed) {
      return unexpected(analytics::derived_backend("edge observed_at parse: " + std::string(s->column_text(4))));
    }
    e.observed_at = *observed;
    auto evidence = parse_json(s->column_text(5));
    if (!evidence) return unexpected(analytics::derived_backend("edge evidence JSON decode: " + evidence.error()));
    e.evidence = std::move(*evidence);
    e.severity = std::string(s->column_text(6));
    e.signature = std::string(s->column_text(7));
    e.signing_key_id = std::string(s->column_text(8));
    e.signature_verified = s->column_int64(9) != 0;
    e.persist_row_hash = std::string(s->column_text(10));
    out.push_back(std::move(e));
  }
  return out;
}

Result<void, DerivedError> put_calibration_bundle(GuardedConnection& conn, const CalibrationBundle& b) {
  if (auto ok = check_signature_lengths(b.ed25519_sig, b.ml_dsa_65_sig); !ok) return ok;
  const std::string meta = json::to_compact_string(b.projection_metadata);
  const std::string centroids = json::to_compact_string(b.cohort_centroids);
  auto c = conn.lock();
  // Clearing the old mark and inserting the new row commit together or not
  // at all: the guard rolls back on every early return.
  auto tx = c->begin();
  if (!tx) return unexpected(backend("begin tx", tx.error().message));
  if (b.is_current) {
    auto r = c->execute("UPDATE rododazaz_derived_calibration_bundles SET is_current = 0 WHERE is_current = 1");
    if (!r) return unexpected(backend("clear prior current", r.error().message));
  }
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
  if (inserted == 0) {
    auto s = c->prepare("SELECT canonical_bytes FROM rododazaz_derived_calibration_bundles "
                        "WHERE ratchet_calibration_version = ?1");
    if (!s) return unexpected(backend("bundle conflict check", s.error().message));
    if (auto r = s->bind_int64(1, b.ratchet_calibration_version); !r) {
      return unexpected(backend("bundle conflict check", r.error().message));
    }
    auto row = s->step();
    if (!row) return unexpected(backend("bundle conflict check", row.error().message));
    if (*row && !same_bytes(s->column_blob(0), span_of(b.canonical_bytes))) {
      return unexpected(bundle_conflict(b.ratchet_calibration_version));
    }
    return {};  // the same bundle again: the guard undoes the cleared mark
  }
  if (auto r = tx->commit(); !r) return unexpected(backend("commit tx", r.error().message));
  return {};
}

Result<std::optional<CalibrationBundle>, DerivedError> get_current_calibration_bundle(GuardedConnection& conn) {
  return read_bundle(conn, "WHERE is_current = 1", std::nullopt, "get_current_calibration_bundle");
}

Result<std::optional<CalibrationBundle>, DerivedError> get_calibration_bundle_by_version(GuardedConnection& conn,
                                                                                        std::int32_t version) {
  return read_bundle(conn, "WHERE ratchet_calibration_version = ?1", version, "get_calibration_bundle_by_version");
}

}  // namespace orvim::persist::store::sqlite
