// Revocations on Postgres.
//
// A revocation is admitted as on SQLite: the revoking key must pass the
// admission gate when one is installed, the observed region must be one of
// the three, the signer must be the revoker and registered, the envelope must
// verify against it, and the revoker must be the revoked key itself or a key
// on its provenance chain. Anti-rollback: a revocation of a key must be
// signed later than every revocation of that key already stored. That
// read and the insert run in one transaction that first locks the revoked
// key's row, so two revocations of one key are judged one after the other
// and both cannot pass against the same older state.
//
// Revocation ids are UUIDs on this back end (the column's type); an id that
// is not one is refused as an invalid argument.
#include "base/codec.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::query_list;
using detail::to_micros;
using federation::FederationError;
using federation::Revocation;

template <class T>
using DirResult = federation::DirResult<T>;

DirResult<void> check_revocation_id(std::string_view id) {
  if (!detail::is_uuid_text(id)) {
    return unexpected(FederationError::invalid_argument("revocation_id is not a valid UUID: " + std::string(id)));
  }
  return {};
}

}  // namespace

DirResult<void> PostgresDirectory::put_revocation(const federation::SignedRevocation& signed_revocation) {
  Revocation rev = signed_revocation.revocation;
  if (!rev.revoking_key_id.empty()) {
    if (auto g = backend_->current_admission_gate()) {
      if (auto ok = federation::trust_gate_admit(*g, rev.revoking_key_id); !ok) return ok;
    }
  }
  if (auto ok = federation::check_observed_region(rev.observed_region); !ok) return ok;
  // The signer speaks as the revoker, and the revoker must hold authority
  // over the key. Judged last, once the revocation is otherwise fit to store.
  auto check_signer = [&]() {
    return federation::check_revocation_signer(*this, rev, [&](const federation::KeyRecord& signer) {
      return detail::verify_signed_content(*this, "revocation", rev.revocation_envelope, rev.original_content_hash,
                                           rev.scrub_signature_classical, rev.scrub_signature_pqc, signer);
    });
  };

  to_micros(rev.revoked_at);
  to_micros(rev.effective_at);
  to_micros(rev.scrub_timestamp);
  to_micros(rev.pqc_completed_at);

  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  auto locked = (*client)->exec("SELECT 1 FROM rododazaz.federation_keys WHERE key_id = $1 FOR UPDATE",
                                {PgParam::text(rev.revoked_key_id)});
  if (!locked) return unexpected(be("anti-rollback lookup", locked.error()));
  auto latest = (*client)->query_opt(
      "SELECT scrub_timestamp FROM rododazaz.federation_revocations WHERE revoked_key_id = $1 ORDER BY "
      "scrub_timestamp DESC LIMIT 1",
      {PgParam::text(rev.revoked_key_id)});
  if (!latest) return unexpected(be("anti-rollback lookup", latest.error()));
  if (*latest) {
    auto existing = (*latest)->row(0).time("scrub_timestamp");
    if (!existing) return unexpected(FederationError::backend(existing.error()));
    if (!(rev.scrub_timestamp > *existing)) {
      return unexpected(FederationError::revocation_rollback(rev.revoked_key_id, *existing, rev.scrub_timestamp));
    }
  }
  // Only a revocation that is new for its key has its id and hash judged:
  // a replayed or older one is a rollback whatever else is wrong with it.
  rev.persist_row_hash = rev.compute_persist_row_hash();
  auto digest = hex_decode(rev.original_content_hash);
  if (!digest) {
    return unexpected(FederationError::invalid_argument("original_content_hash hex decode: " + digest.error().message));
  }
  if (auto ok = check_revocation_id(rev.revocation_id); !ok) return ok;
  if (auto ok = check_signer(); !ok) return ok;
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
      "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, persist_row_hash) "
      "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
      {PgParam::text(rev.revocation_id), PgParam::text(rev.revoked_key_id), PgParam::text(rev.revoking_key_id),
       PgParam::opt_text(rev.reason), PgParam::time(rev.revoked_at), PgParam::time(rev.effective_at),
       PgParam::json(rev.revocation_envelope), PgParam::bytes(*digest), PgParam::text(rev.scrub_signature_classical),
       PgParam::opt_text(rev.scrub_signature_pqc), PgParam::text(rev.scrub_key_id), PgParam::time(rev.scrub_timestamp),
       PgParam::opt_time(rev.pqc_completed_at), PgParam::text(rev.observed_region),
       PgParam::text(rev.persist_row_hash)});
  if (!n) return unexpected(detail::record_insert_error("revocation", n.error()));
  if (auto c = tx->commit(); !c) return unexpected(be("commit tx", c.error()));
  return {};
}

DirResult<std::vector<Revocation>> PostgresDirectory::revocations_for(std::string_view revoked_key_id) {
  // Prepared once per session: every signature check asks whether its key
  // is revoked.
  static const std::string sql = std::string("SELECT ") + kPgRevocationColumns +
                                 " FROM rododazaz.federation_revocations WHERE revoked_key_id = $1 ORDER BY "
                                 "effective_at DESC";
  auto client = detail::checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto rows = (*client)->exec_cached(sql, {PgParam::text(revoked_key_id)});
  if (!rows) return unexpected(detail::be("revocations_for", rows.error()));
  return detail::decode_all<Revocation>(*rows, pg_row_to_revocation);
}

DirResult<std::optional<Revocation>> PostgresDirectory::get_revocation(std::string_view revocation_id) {
  // No row can carry an id that is not a UUID.
  if (!detail::is_uuid_text(revocation_id)) return std::optional<Revocation>();
  auto rows = query_list<Revocation>(*backend_, "get_revocation",
                                     std::string("SELECT ") + kPgRevocationColumns +
                                         " FROM rododazaz.federation_revocations WHERE revocation_id = $1::uuid",
                                     {PgParam::text(revocation_id)}, pg_row_to_revocation);
  if (!rows) return unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Revocation>();
  return std::optional<Revocation>(std::move(rows->front()));
}

DirResult<void> PostgresDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                                   std::string_view scrub_signature_pqc) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // Unlike the plain read, completing names a row that must exist: an id
  // that cannot be one is the caller's error, not "no such row".
  if (!detail::is_uuid_text(revocation_id)) {
    return unexpected(FederationError::invalid_argument("revocation_id uuid: " + std::string(revocation_id)));
  }
  auto rows = (*client)->exec(std::string("SELECT ") + kPgRevocationColumns +
                                  " FROM rododazaz.federation_revocations WHERE revocation_id = $1::uuid",
                              {PgParam::text(revocation_id)});
  if (!rows) return unexpected(be("attach lookup", rows.error()));
  auto found = detail::decode_all<Revocation>(*rows, pg_row_to_revocation);
  if (!found) return unexpected(std::move(found.error()));
  if (found->empty()) {
    return unexpected(FederationError::invalid_argument("federation_revocations row " + std::string(revocation_id) +
                                                        " does not exist"));
  }
  return detail::complete_pqc(**client, "attach_revocation_pqc_signature", "federation_revocations",
                              "revocation_id", revocation_id, scrub_signature_pqc, std::move(found->front()));
}

DirResult<std::vector<federation::HybridPendingRow>> PostgresDirectory::list_hybrid_pending_revocations(
    std::int64_t limit) {
  return detail::pending_rows(*backend_, "list_hybrid_pending_revocations",
                              "SELECT revocation_id::text AS revocation_id, revocation_envelope, "
                              "scrub_signature_classical FROM rododazaz.federation_revocations WHERE pqc_completed_at "
                              "IS NULL ORDER BY revoked_at ASC LIMIT $1",
                              "revocation_id", "revocation_envelope", limit);
}

}  // namespace orvim::persist::store::postgres
