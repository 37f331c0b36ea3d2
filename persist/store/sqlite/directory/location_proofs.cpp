// Location proofs on the SQLite directory (see sqlite_directory.hpp for the
// frame rules): coarse cells only, never finer than resolution 7.
#include "persist/federation/admission.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::FederationError;
using federation::LocationProof;

namespace {

// The finest cell a proof may name: a location is rough, never a street.
constexpr std::uint8_t kRoughestAllowedResolution = 7;

// Fetch order: the times, cell_resolution (its low 8 bits: the table's
// CHECK keeps 0 to 15), the texts, the evidence (an optional blob), the
// hash.
Result<LocationProof, std::string> row_to_location_proof(const Statement& s) {
  // The order of the reads decides which error a row with several bad columns gives.
  Row r(s);
  LocationProof p;
  ROW_SET(p.asserted_at, r.time("asserted_at"));
  ROW_SET(p.valid_until, r.opt_time("valid_until"));
  ROW_SET(p.withdrawn_at, r.opt_time("withdrawn_at"));
  // Read by hand rather than with ROW_SET because the stored integer is 64-bit and the field holds
  // 8 bits.
  auto res = r.integer("cell_resolution");
  if (!res) return unexpected(res.error());
  // The cast to unsigned comes before the mask, so a stored 7 stays 7 and 263 would become 7 as
  // well.
  p.cell_resolution = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*res) & 0xffu);
  ROW_SET(p.subject_key_id, r.text("subject_key_id"));
  ROW_SET(p.cell_id, r.text("cell_id"));
  // NULL leaves the field unset, a blob of zero bytes gives a present but empty value, and any
  // other column type is an error. The bytes are copied, so the record does not depend on the
  // statement after the next step.
  auto ev = r.index("attestation_evidence");
  if (!ev) return unexpected(ev.error());
  if (!s.is_null(*ev)) {
    if (s.column_type(*ev) != ColumnType::blob) return unexpected(r.type_error(*ev, "attestation_evidence"));
    auto bytes = s.column_blob(*ev);
    p.attestation_evidence = Bytes(bytes.begin(), bytes.end());
  }
  ROW_SET(p.persist_row_hash, r.text("persist_row_hash"));
  return p;
}

}  // namespace

// Both checks run before the lock is taken, so a refused proof never reaches the database.
DirResult<void> SqliteDirectory::put_location_proof(const LocationProof& in) {
  if (auto ok = federation::validate_location_cell_id(in.cell_id, in.cell_resolution); !ok)
    return unexpected(ok.error());
  // The constant is an inclusive upper bound, and larger numbers mean smaller cells: 7 passes, 8
  // is refused.
  if (in.cell_resolution > kRoughestAllowedResolution) {
    return unexpected(FederationError::invalid_argument(
        "location_proof resolution " + std::to_string(in.cell_resolution) + " exceeds the \u00a70.8.1 rough-only bound (" +
        std::to_string(kRoughestAllowedResolution) + ") \u2014 over-precise location is refused"));
  }
  // The hash is computed on a copy and replaces whatever the caller put in that field.
  LocationProof p = in;
  p.persist_row_hash = p.compute_persist_row_hash();
  std::optional<std::vector<std::uint8_t>> evidence;
  if (p.attestation_evidence) evidence = std::vector<std::uint8_t>(p.attestation_evidence->begin(), p.attestation_evidence->end());
  auto conn = conn_->lock();
  // There is no ON CONFLICT clause, so a row that breaks a table constraint comes back as an error
  // instead of being skipped.
  auto n = conn->execute(
      "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, "
      "attestation_evidence, withdrawn_at, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      p.subject_key_id, p.cell_id, static_cast<std::int64_t>(p.cell_resolution), format_column_time(p.asserted_at),
      opt_time_text(p.valid_until), evidence, opt_time_text(p.withdrawn_at), p.persist_row_hash);
  if (!n) {
    // SQLite names the failed constraint in its message text. A broken reference is reported as
    // the caller's bad argument; other failures stay backend errors.
    if (n.error().message.find("FOREIGN KEY") != std::string::npos) {
      return unexpected(
          FederationError::invalid_argument("FK constraint violated on location_proof insert: " + n.error().message));
    }
    return unexpected(FederationError::backend("insert location_proof", n.error().message));
  }
  return {};
}

// Gives the subject's proofs oldest first. Withdrawn and expired ones are included, so a caller
// that wants current proofs must check valid_until and withdrawn_at itself.
DirResult<std::vector<LocationProof>> SqliteDirectory::list_location_proofs_for(std::string_view subject_key_id) {
  constexpr std::string_view context = "list_location_proofs_for";
  // The lock is held until the last row is decoded, because the statement runs on this connection.
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached(
      "SELECT subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, attestation_evidence, "
      "withdrawn_at, persist_row_hash FROM federation_location_proofs WHERE subject_key_id = ?1 ORDER BY asserted_at "
      "ASC");
  if (!stmt) return unexpected(FederationError::backend(context, stmt.error().message));
  if (auto b = (*stmt)->bind_all(subject_key_id); !b)
    return unexpected(FederationError::backend(context, b.error().message));
  std::vector<LocationProof> out;
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(FederationError::backend(context, more.error().message));
    if (!*more) break;
    // One row that does not decode fails the whole list, and the rows gathered so far are dropped.
    // A subject with no rows gives an empty list, not an error.
    auto p = row_to_location_proof(**stmt);
    if (!p) return unexpected(FederationError::backend(context, p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace orvim::persist::store::sqlite::directory
