// Organisations, organisation memberships and partner records on Postgres:
// signed, append-only registry rows keyed by their attestation id. The
// admission rules are shared with the SQLite directory
// (registry_admission.hpp); a repeated attestation id stores nothing.
//
// A partner record's revision must exceed every stored revision of its
// licence. The read of the licence's history and the insert run in one
// transaction that first takes a transaction-scoped advisory lock on the
// licence, so two writers of one licence (in any process on the server)
// cannot both pass against the same history.
#include <algorithm>

#include "orvim-verify-core/threshold.hpp"
#include "persist/federation/registry_admission.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows_groups.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::query_list;
using detail::to_micros;
using federation::FederationError;
using federation::Organization;
using federation::OrgMembership;
using federation::PartnerRecord;
using federation::SignedPartnerRecord;
using ::orvim::verify::ThresholdMember;

template <class T>
using DirResult = federation::DirResult<T>;

// Binds $1 and $2 of the three "since" queries in that order. An absent since becomes NULL, which
// turns the time filter off. The limit is widened to 64 bits, so even 4294967295 stays positive; a
// limit of 0 yields no rows.
std::vector<PgParam> since_params(std::optional<UtcTime> since, std::uint32_t limit) {
  return {PgParam::opt_time(since), PgParam::i64(limit)};
}

// The "for" queries return the full history of one id, withdrawn and expired rows included,
// ordered by attestation id and not by time. The last row is therefore not necessarily the newest.
constexpr const char* kOrgsFor =
    "SELECT * FROM rododazaz.federation_organizations WHERE org_id = $1 ORDER BY attestation_id ASC";
constexpr const char* kMembershipsFor =
    "SELECT * FROM rododazaz.federation_org_memberships WHERE org_id = $1 ORDER BY attestation_id ASC";
// Used by list_partner_records_for and by the revision check in put_partner_record. A filter or
// limit added here would also hide revisions from that check.
constexpr const char* kPartnersFor =
    "SELECT * FROM rododazaz.federation_partner_records WHERE license_id = $1 ORDER BY attestation_id ASC";
// The bound is exclusive: a row asserted exactly at since is not returned. The cast gives $1 a
// type in the IS NULL test, where nothing else would supply one. attestation_id settles the order
// of rows with equal times, so LIMIT cuts at a repeatable place.
constexpr const char* kOrgsSince =
    "SELECT * FROM rododazaz.federation_organizations WHERE ($1::timestamptz IS NULL OR asserted_at > $1) ORDER BY "
    "asserted_at ASC, attestation_id ASC LIMIT $2";
constexpr const char* kMembershipsSince =
    "SELECT * FROM rododazaz.federation_org_memberships WHERE ($1::timestamptz IS NULL OR asserted_at > $1) ORDER BY "
    "asserted_at ASC, attestation_id ASC LIMIT $2";
// Serves both the plain and the signed partner listings, which differ only in the decoder applied
// to its rows.
constexpr const char* kPartnersSince =
    "SELECT * FROM rododazaz.federation_partner_records WHERE ($1::timestamptz IS NULL OR asserted_at > $1) ORDER BY "
    "asserted_at ASC, attestation_id ASC LIMIT $2";

}  // namespace

// Admission runs first, on a working copy and with this directory at hand, and its refusal is
// returned unchanged. No session is checked out for the insert until admission has passed.
DirResult<void> PostgresDirectory::put_organization(const federation::SignedOrganization& signed_org,
                                                    const std::vector<ThresholdMember>& key_directory,
                                                    const std::vector<std::string>& root_stewards) {
  Organization o = signed_org.organization;
  if (auto ok = federation::admit_organization(*this, o, key_directory, root_stewards); !ok) return ok;
  // The times go through to_micros before the row hash is computed, so the hash is taken from the
  // same values that are bound below. Computing it earlier could leave a hash that does not match
  // the times read back. Admission has already seen the times as the caller gave them.
  to_micros(o.asserted_at);
  to_micros(o.valid_until);
  to_micros(o.withdrawn_at);
  o.persist_row_hash = o.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The affected count is not checked, so a repeated attestation id answers success just as a new
  // one does. The first stored row stays, even if the other fields differ.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, "
      "partner_id, status, asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
      "mldsa65_signature_base64, withdrawn_at, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
      "$11, $12, $13, $14, $15) ON CONFLICT (attestation_id) DO NOTHING",
      {PgParam::text(o.attestation_id), PgParam::text(o.org_id), PgParam::text(o.name), PgParam::text(o.org_type),
       PgParam::opt_text(o.parent_org_id), PgParam::opt_text(o.partner_id), PgParam::text(o.status),
       PgParam::time(o.asserted_at), PgParam::opt_time(o.valid_until), PgParam::text(o.attesting_key_id),
       PgParam::json(o.signed_envelope), PgParam::text(o.ed25519_signature_base64),
       PgParam::opt_text(o.mldsa65_signature_base64), PgParam::opt_time(o.withdrawn_at),
       PgParam::text(o.persist_row_hash)});
  // A repeated attestation id does not arrive here, since ON CONFLICT absorbs it; other constraint
  // violations and server failures do.
  if (!n) return unexpected(detail::pg_insert_error("organization", n.error()));
  return {};
}

// Follows the same order as put_organization: admit, adjust the times, hash, then insert. Each
// step uses the result of the one before it.
DirResult<void> PostgresDirectory::put_org_membership(const federation::SignedOrgMembership& signed_membership,
                                                      const std::vector<ThresholdMember>& key_directory,
                                                      const std::vector<std::string>& root_stewards) {
  OrgMembership m = signed_membership.org_membership;
  if (auto ok = federation::admit_org_membership(*this, m, key_directory, root_stewards); !ok) return ok;
  // All three times must be adjusted before the hash; a time field added to the row needs the same
  // treatment here.
  to_micros(m.asserted_at);
  to_micros(m.valid_until);
  to_micros(m.withdrawn_at);
  m.persist_row_hash = m.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The values are bound by position, and several neighbours are plain text, so a swap such as
  // user_id with org_id would not be caught by the compiler. Columns, placeholders and parameters
  // have to change together.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
      "valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, "
      "withdrawn_at, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT "
      "(attestation_id) DO NOTHING",
      {PgParam::text(m.attestation_id), PgParam::text(m.user_id), PgParam::text(m.org_id), PgParam::text(m.role),
       PgParam::text(m.status), PgParam::time(m.asserted_at), PgParam::opt_time(m.valid_until),
       PgParam::text(m.attesting_key_id), PgParam::json(m.signed_envelope), PgParam::text(m.ed25519_signature_base64),
       PgParam::opt_text(m.mldsa65_signature_base64), PgParam::opt_time(m.withdrawn_at),
       PgParam::text(m.persist_row_hash)});
  if (!n) return unexpected(detail::pg_insert_error("org_membership", n.error()));
  return {};
}

// Admission and serialisation come before the transaction, so the licence's lock covers only the
// history read, the revision check, the insert and the commit.
DirResult<void> PostgresDirectory::put_partner_record(const SignedPartnerRecord& signed_record,
                                                      const std::vector<ThresholdMember>& steward_roster) {
  // The whole signed record is copied because its signatures and threshold are stored too. p
  // refers into that copy, so changes made through p are changes to sr.
  SignedPartnerRecord sr = signed_record;
  PartnerRecord& p = sr.partner_record;
  if (auto ok = federation::admit_partner_record(*this, sr, steward_roster); !ok) return ok;
  to_micros(p.issued_at);
  to_micros(p.expires_at);
  to_micros(p.asserted_at);
  to_micros(p.withdrawn_at);
  p.persist_row_hash = p.compute_persist_row_hash();
  // The signatures are turned into text and parsed back into a JSON value that can be bound as a
  // parameter. A failure here returns before a session is taken.
  auto signatures = json::parse(::orvim::verify::to_json(
      std::span<const ::orvim::verify::ThresholdSignature>(sr.steward_signatures)));
  if (!signatures) return unexpected(FederationError::backend("serialize steward signatures", signatures.error().text()));

  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The transaction, the lock, the history read and the insert must all use this one client. tx is
  // declared after client and so is destroyed first, before the session is given up. Each return
  // above the commit leaves the transaction uncommitted.
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("insert partner_record", tx.error()));
  // The advisory lock takes a 64-bit number, so the licence id is hashed, with a prefix that keeps
  // these keys apart from other uses of the same id. Two licences that hash alike merely wait for
  // each other. The lock has to come before the history read: with revision 4 stored and two
  // writers bringing 5, both would otherwise read 4 and pass; under the lock the second reads 5
  // and is refused. It is released when the transaction ends.
  auto lock = (*client)->exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                              {PgParam::text("partner_record\n" + p.license_id)});
  if (!lock) return unexpected(be("insert partner_record", lock.error()));
  // The licence's history as its list reads it, on this session under the
  // lock: a stored row that does not decode refuses the admission. Revisions
  // are unsigned 64-bit, stored with the same 64 bits as a BIGINT.
  auto history = (*client)->exec(kPartnersFor, {PgParam::text(p.license_id)});
  // The error carries the listing's name because this is the same query that
  // list_partner_records_for runs.
  if (!history) return unexpected(be("list_partner_records_for", history.error()));
  auto stored = detail::decode_all<PartnerRecord>(*history, pg_row_to_partner_record);
  if (!stored) return unexpected(std::move(stored.error()));
  // A licence with no history accepts any revision, including 0. Without this test the starting
  // value of 0 would count as a stored revision and refuse a first record numbered 0.
  if (!stored->empty()) {
    std::uint64_t existing = 0;
    // The maximum is taken here on unsigned values and not in SQL, where a revision of 2^63 or
    // more is a negative BIGINT and would sort below the small ones.
    for (const auto& r : *stored) existing = std::max(existing, r.revision);
    // Equal revisions are refused as well: with 3 and 7 stored, 7 fails and 8 passes. A record
    // sent again unchanged therefore ends here as a rollback, because its own revision is already
    // in the history.
    if (existing >= p.revision) return unexpected(FederationError::partner_record_rollback(p.license_id, p.revision, existing));
  }
  // The revision is bound as the signed number with the same 64 bits. The threshold is cut to 32
  // bits and read as signed, so 4294967295 is bound as -1; a reader must reverse both conversions.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_partner_records (attestation_id, license_id, partner_id, org_id, "
      "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, "
      "issued_at, expires_at, asserted_at, signed_envelope, withdrawn_at, persist_row_hash, steward_signatures, "
      "threshold) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) ON "
      "CONFLICT (attestation_id) DO NOTHING",
      {PgParam::text(p.attestation_id), PgParam::text(p.license_id), PgParam::text(p.partner_id),
       PgParam::text(p.org_id), PgParam::text(p.license_type), PgParam::text(p.max_autonomy_tier),
       PgParam::boolean(p.requires_supervisor), PgParam::i64(p.deployment_limit), PgParam::i64(p.offline_grace_hours),
       PgParam::text(p.status), PgParam::i64(static_cast<std::int64_t>(p.revision)), PgParam::time(p.issued_at),
       PgParam::time(p.expires_at), PgParam::time(p.asserted_at), PgParam::json(p.signed_envelope),
       PgParam::opt_time(p.withdrawn_at), PgParam::text(p.persist_row_hash), PgParam::json(*signatures),
       PgParam::i64(static_cast<std::int32_t>(static_cast<std::uint32_t>(sr.threshold)))});
  if (!n) return unexpected(detail::pg_insert_error("partner_record", n.error()));
  // Success is reported only once the commit has gone through. The commit also frees the lock, so
  // the next writer of this licence finds the new row in its history.
  if (auto c = tx->commit(); !c) return unexpected(be("insert partner_record", c.error()));
  return {};
}

// Returns every stored row of the organisation, not just its current state; choosing the row in
// force is left to the caller.
DirResult<std::vector<Organization>> PostgresDirectory::list_organizations_for(std::string_view org_id) {
  return query_list<Organization>(*backend_, "list_organizations_for", kOrgsFor, {PgParam::text(org_id)},
                                  pg_row_to_organization);
}

DirResult<std::vector<OrgMembership>> PostgresDirectory::list_org_memberships_for(std::string_view org_id) {
  return query_list<OrgMembership>(*backend_, "list_org_memberships_for", kMembershipsFor, {PgParam::text(org_id)},
                                   pg_row_to_org_membership);
}

// Reads without the licence's lock, so a revision chosen from this answer can be overtaken before
// it is put; put_partner_record checks again under the lock.
DirResult<std::vector<PartnerRecord>> PostgresDirectory::list_partner_records_for(std::string_view license_id) {
  return query_list<PartnerRecord>(*backend_, "list_partner_records_for", kPartnersFor, {PgParam::text(license_id)},
                                   pg_row_to_partner_record);
}

// Rows come oldest first by asserted_at, which is the time stated in the record and not the time
// of storage. A row stored late with an early asserted_at falls before a since that has already
// moved past it.
DirResult<std::vector<Organization>> PostgresDirectory::list_organizations_since(std::optional<UtcTime> since,
                                                                                 std::uint32_t limit) {
  return query_list<Organization>(*backend_, "list_organizations_since", kOrgsSince, since_params(since, limit),
                                  pg_row_to_organization);
}

DirResult<std::vector<OrgMembership>> PostgresDirectory::list_org_memberships_since(std::optional<UtcTime> since,
                                                                                    std::uint32_t limit) {
  return query_list<OrgMembership>(*backend_, "list_org_memberships_since", kMembershipsSince,
                                   since_params(since, limit), pg_row_to_org_membership);
}

// Gives the records without their steward signatures; list_signed_partner_records_since takes the
// same bounds when those are needed.
DirResult<std::vector<PartnerRecord>> PostgresDirectory::list_partner_records_since(std::optional<UtcTime> since,
                                                                                    std::uint32_t limit) {
  return query_list<PartnerRecord>(*backend_, "list_partner_records_since", kPartnersSince,
                                   since_params(since, limit), pg_row_to_partner_record);
}

// Selects the same rows in the same order as list_partner_records_since, but its decoder builds
// the signed form, for which put_partner_record stores steward_signatures and threshold beside the
// record.
DirResult<std::vector<SignedPartnerRecord>> PostgresDirectory::list_signed_partner_records_since(
    std::optional<UtcTime> since, std::uint32_t limit) {
  return query_list<SignedPartnerRecord>(*backend_, "list_signed_partner_records_since", kPartnersSince,
                                         since_params(since, limit), pg_row_to_signed_partner_record);
}

}  // namespace orvim::persist::store::postgres
