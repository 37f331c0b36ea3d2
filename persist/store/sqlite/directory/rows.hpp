// Row decoders of the federation directory tables on SQLite: one result row
// in, one record out (keys, attestations, revocations).
//
// Rules shared by every decoder:
//   1. Columns are found by name (ASCII case ignored, first match wins); a
//      missing name is "Invalid column name: {}".
//   2. Each column has one read kind (required/optional text, integer, real,
//      blob); another storage class is "Invalid column type {} at index: {},
//      name: {}" with the class named Null, Integer, Real, Text or Blob.
//   3. Timestamps are RFC 3339 text (any offset, converted to UTC). Text that
//      does not parse (the SQL default's "YYYY-MM-DD HH:MM:SS" included)
//      reads as the time of reading: a row other programs wrote with a
//      default must still be listed. The exceptions: a transport
//      destination's last_seen_at reads as absent, and a peer's inserted_at
//      and updated_at fail the read (peers.cpp). Otherwise a time column
//      fails the row only when it is NULL where required, not TEXT, or not
//      UTF-8.
//   4. Strict JSON columns fail the row as conversion errors; lenient ones
//      (a key's `roles` and `attestation_evidence`) give their default.
//   5. A BLOB digest becomes lower-case hex.
//   6. Columns are fetched in the order of each decoder's table; the first
//      failure is the row's error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/statement.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

// An optional time in the one stored text form, NULL when absent.
inline std::optional<std::string> opt_time_text(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return format_column_time(*t);
}

// The directory's column forms beyond the common ones (rules 3 to 5 above):
// stored times, JSON documents, hex of digests and range-checked integers.
class Row : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;

  Result<std::optional<UtcTime>, std::string> opt_time(std::string_view name) const {
    auto v = opt_text(name);
    if (!v) return unexpected(std::move(v.error()));
    if (!*v) return std::optional<UtcTime>();
    auto t = parse_column_time(**v);
    return std::optional<UtcTime>(t ? *t : utc_now());
  }
  // As opt_time, but text that does not parse is absent rather than now.
  Result<std::optional<UtcTime>, std::string> opt_time_or_absent(std::string_view name) const {
    auto v = opt_text(name);
    if (!v) return unexpected(std::move(v.error()));
    if (!*v) return std::optional<UtcTime>();
    auto t = parse_column_time(**v);
    if (!t) return std::optional<UtcTime>();
    return std::optional<UtcTime>(*t);
  }
  // A required time: TEXT holding UTF-8 (bytes that are not fail the row
  // like any other text column), read as now when it does not parse.
  Result<UtcTime, std::string> time(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(i.error());
    auto text = text_at(*i, name);
    if (!text) return unexpected(std::move(text.error()));
    auto t = parse_column_time(*text);
    return t ? *t : utc_now();
  }
  Result<json::Value, std::string> json_strict(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(i.error());
    if (stmt().column_type(*i) != ColumnType::text) return unexpected(type_error(*i, name));
    auto v = json::parse(stmt().column_text(*i));
    if (!v) return unexpected(conversion("Text", *i, v.error().text()));
    return std::move(*v);
  }
  Result<std::string, std::string> blob_hex(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(i.error());
    if (stmt().column_type(*i) != ColumnType::blob) return unexpected(type_error(*i, name));
    return hex_encode(stmt().column_blob(*i));
  }
  template <class T>
  Result<T, std::string> unsigned_int(std::string_view name) const {
    auto v = integer(name);
    if (!v) return unexpected(std::move(v.error()));
    if (!std::in_range<T>(*v)) return unexpected(conversion("Integer", *index(name), "out of range"));
    return static_cast<T>(*v);
  }
  // Lenient: any failure gives nullopt.
  std::optional<json::Value> json_lenient(std::string_view name) const {
    auto i = stmt().column_index(name);
    if (!i || stmt().column_type(*i) != ColumnType::text) return std::nullopt;
    auto v = json::parse(stmt().column_text(*i));
    if (!v) return std::nullopt;
    return std::move(*v);
  }
};

struct RowError {
  std::string text;
  friend bool operator==(const RowError&, const RowError&) = default;
};

Result<federation::KeyRecord, RowError> row_to_key_record(const Statement& row);
Result<federation::Attestation, RowError> row_to_attestation(const Statement& row);
Result<federation::Revocation, RowError> row_to_revocation(const Statement& row);

// The column lists of the statements the decoders serve, in table order.
inline constexpr const char* kKeyColumns =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, attestation_evidence";
inline constexpr const char* kAttestationColumns =
    "attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at";
inline constexpr const char* kRevocationColumns =
    "revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, observed_region, persist_row_hash";

// ROW_SET(field, expr): assigns the read value or returns its error text.
#define ROW_SET(field, expr)                \
  do {                                      \
    auto _v = (expr);                       \
    if (!_v) return unexpected(_v.error()); \
    field = std::move(*_v);                 \
  } while (0)

inline const std::string& row_error_text(const std::string& e) { return e; }
inline const std::string& row_error_text(const RowError& e) { return e.text; }

// decode_all: steps a bound statement to its end, every row through
// `decode`; failures are Backend "{context}: {cause}".
template <class Rec, class Decode>
federation::DirResult<std::vector<Rec>> decode_all(Statement& stmt, std::string_view context, Decode decode) {
  using federation::FederationError;
  std::vector<Rec> out;
  while (true) {
    auto more = stmt.step();
    if (!more) return unexpected(FederationError::backend(context, more.error().message));
    if (!*more) break;
    auto rec = decode(stmt);
    if (!rec) {
      stmt.reset();
      return unexpected(FederationError::backend(context, row_error_text(rec.error())));
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

// collect_rows: one statement with `params` bound in order, all its rows
// decoded; on a connection already locked by the caller, or locking it.
template <class Rec, class Decode, class... Params>
federation::DirResult<std::vector<Rec>> collect_rows(LockedConnection& conn, std::string_view context,
                                                     std::string_view sql, Decode decode, const Params&... params) {
  using federation::FederationError;
  auto stmt = conn->prepare_cached(sql);
  if (!stmt) return unexpected(FederationError::backend(context, stmt.error().message));
  if (auto b = (*stmt)->bind_all(params...); !b) return unexpected(FederationError::backend(context, b.error().message));
  return decode_all<Rec>(**stmt, context, decode);
}

template <class Rec, class Decode, class... Params>
federation::DirResult<std::vector<Rec>> collect_rows(GuardedConnection& guarded, std::string_view context,
                                                     std::string_view sql, Decode decode, const Params&... params) {
  auto conn = guarded.lock();
  return collect_rows<Rec>(conn, context, sql, decode, params...);
}

// query_rows: as collect_rows, with a run-time list of text parameters.
template <class Rec, class Decode>
federation::DirResult<std::vector<Rec>> query_rows(GuardedConnection& guarded, std::string_view context,
                                                   const std::string& sql, const std::vector<std::string>& params,
                                                   Decode decode) {
  using federation::FederationError;
  auto conn = guarded.lock();
  auto stmt = conn->prepare_cached(sql);
  if (!stmt) return unexpected(FederationError::backend(context, stmt.error().message));
  for (std::size_t i = 0; i < params.size(); ++i)
    if (auto b = (*stmt)->bind_text(static_cast<int>(i + 1), params[i]); !b)
      return unexpected(FederationError::backend(context, b.error().message));
  return decode_all<Rec>(**stmt, context, decode);
}

}  // namespace orvim::persist::store::sqlite::directory
