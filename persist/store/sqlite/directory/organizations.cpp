// Organisations, organisation memberships and partner records on SQLite:
// signed, append-only registry rows keyed by their attestation id. A reader
// resolves the current state from the whole history, so nothing here updates
// a row; a change is a new signed row.
//
// Admission, in order, before any row is written:
//   1. asserted_at at most 300 s ahead of this clock;
//   2. no payment-processor identifier anywhere in the signed envelope;
//   3. organisations and memberships: the record's own hybrid signature over
//      the RFC 8785 bytes of its envelope verifies against the key-directory
//      entry of its attesting key (a root steward included), then the
//      attester is a root steward or holds OrgAdmin in the org;
//      partner records: sorted set-valued arrays, then a quorum of distinct
//      stewards of the roster, a steward with a revocation in effect not
//      counting;
//   4. partner records: the revision exceeds every stored one of the
//      licence, read as the licence's list reads it. That read and the
//      insert run in one immediate transaction under one hold of the
//      connection lock, so two writers of one licence (threads or processes)
//      cannot both pass against the same history.
#include <algorithm>

#include "orvim-crypto/canonical_json.hpp"
#include "persist/federation/registry_admission.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::FederationError;
using federation::Organization;
using federation::OrgMembership;
using federation::PartnerRecord;
using federation::SignedPartnerRecord;
using ::orvim::verify::ThresholdMember;
namespace vc = ::orvim::verify;

namespace {

FederationError be(std::string_view context, std::string_view cause) { return FederationError::backend(context, cause); }

FederationError insert_error(std::string_view kind, const SqliteError& e) {
  if (e.message.find("FOREIGN KEY") != std::string::npos)
    return FederationError::invalid_argument("FK constraint violated on " + std::string(kind) + " insert: " + e.message);
  return be("insert " + std::string(kind), e.message);
}

// The decoders fetch the times and the signed envelope first, then the
// plain texts (the order decides which error a row with several bad
// columns gives).
Result<Organization, std::string> row_to_organization(const Statement& s) {
  Row r(s);
  Organization o;
  ROW_SET(o.asserted_at, r.time("asserted_at"));
  ROW_SET(o.valid_until, r.opt_time("valid_until"));
  ROW_SET(o.withdrawn_at, r.opt_time("withdrawn_at"));
  ROW_SET(o.signed_envelope, r.json_strict("signed_envelope"));
  ROW_SET(o.attestation_id, r.text("attestation_id"));
  ROW_SET(o.org_id, r.text("org_id"));
  ROW_SET(o.name, r.text("name"));
  ROW_SET(o.org_type, r.text("org_type"));
  ROW_SET(o.parent_org_id, r.opt_text("parent_org_id"));
  ROW_SET(o.partner_id, r.opt_text("partner_id"));
  ROW_SET(o.status, r.text("status"));
  ROW_SET(o.attesting_key_id, r.text("attesting_key_id"));
  ROW_SET(o.ed25519_signature_base64, r.text("ed25519_signature_base64"));
  ROW_SET(o.mldsa65_signature_base64, r.opt_text("mldsa65_signature_base64"));
  ROW_SET(o.persist_row_hash, r.text("persist_row_hash"));
  return o;
}

Result<OrgMembership, std::string> row_to_org_membership(const Statement& s) {
  Row r(s);
  OrgMembership m;
  ROW_SET(m.asserted_at, r.time("asserted_at"));
  ROW_SET(m.valid_until, r.opt_time("valid_until"));
  ROW_SET(m.withdrawn_at, r.opt_time("withdrawn_at"));
  ROW_SET(m.signed_envelope, r.json_strict("signed_envelope"));
  ROW_SET(m.attestation_id, r.text("attestation_id"));
  ROW_SET(m.user_id, r.text("user_id"));
  ROW_SET(m.org_id, r.text("org_id"));
  ROW_SET(m.role, r.text("role"));
  ROW_SET(m.status, r.text("status"));
  ROW_SET(m.attesting_key_id, r.text("attesting_key_id"));
  ROW_SET(m.ed25519_signature_base64, r.text("ed25519_signature_base64"));
  ROW_SET(m.mldsa65_signature_base64, r.opt_text("mldsa65_signature_base64"));
  ROW_SET(m.persist_row_hash, r.text("persist_row_hash"));
  return m;
}

// Integers narrow without failing: the revision's 64 bits are taken as the
// unsigned field, the two limits keep their low 32 bits (the write path
// never stores anything wider).
Result<PartnerRecord, std::string> row_to_partner_record(const Statement& s) {
  Row r(s);
  PartnerRecord p;
  ROW_SET(p.issued_at, r.time("issued_at"));
  ROW_SET(p.expires_at, r.time("expires_at"));
  ROW_SET(p.asserted_at, r.time("asserted_at"));
  ROW_SET(p.withdrawn_at, r.opt_time("withdrawn_at"));
  auto revision = r.integer("revision");
  if (!revision) return unexpected(std::move(revision.error()));
  p.revision = static_cast<std::uint64_t>(*revision);
  auto limit = r.integer("deployment_limit");
  if (!limit) return unexpected(std::move(limit.error()));
  p.deployment_limit = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*limit));
  auto grace = r.integer("offline_grace_hours");
  if (!grace) return unexpected(std::move(grace.error()));
  p.offline_grace_hours = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*grace));
  ROW_SET(p.requires_supervisor, r.boolean("requires_supervisor"));
  ROW_SET(p.signed_envelope, r.json_strict("signed_envelope"));
  ROW_SET(p.attestation_id, r.text("attestation_id"));
  ROW_SET(p.license_id, r.text("license_id"));
  ROW_SET(p.partner_id, r.text("partner_id"));
  ROW_SET(p.org_id, r.text("org_id"));
  ROW_SET(p.license_type, r.text("license_type"));
  ROW_SET(p.max_autonomy_tier, r.text("max_autonomy_tier"));
  ROW_SET(p.status, r.text("status"));
  ROW_SET(p.persist_row_hash, r.text("persist_row_hash"));
  return p;
}

Result<SignedPartnerRecord, std::string> row_to_signed_partner_record(const Statement& s) {
  SignedPartnerRecord out;
  ROW_SET(out.partner_record, row_to_partner_record(s));
  Row r(s);
  auto sigs = r.text("steward_signatures");
  if (!sigs) return unexpected(std::move(sigs.error()));
  auto parsed = vc::threshold_signatures_from_json(*sigs);
  if (!parsed) return unexpected(Row::conversion("Text", *r.index("steward_signatures"), parsed.error().text()));
  out.steward_signatures = std::move(*parsed);
  auto threshold = r.integer("threshold");
  if (!threshold) return unexpected(std::move(threshold.error()));
  out.threshold = static_cast<std::uint64_t>(*threshold);
  return out;
}

template <class Rec, class Decode>
DirResult<std::vector<Rec>> run_list(GuardedConnection& guarded, std::string_view context, const char* sql,
                                     const std::optional<std::string>& key, std::optional<std::uint32_t> limit,
                                     std::optional<std::string> since, Decode decode) {
  if (key) return collect_rows<Rec>(guarded, context, sql, decode, *key);
  return collect_rows<Rec>(guarded, context, sql, decode, since, static_cast<std::int64_t>(*limit));
}

constexpr const char* kOrgsFor = "SELECT * FROM federation_organizations WHERE org_id = ?1 ORDER BY attestation_id ASC";
constexpr const char* kMembershipsFor =
    "SELECT * FROM federation_org_memberships WHERE org_id = ?1 ORDER BY attestation_id ASC";
constexpr const char* kPartnersFor =
    "SELECT * FROM federation_partner_records WHERE license_id = ?1 ORDER BY attestation_id ASC";
constexpr const char* kOrgsSince =
    "SELECT * FROM federation_organizations WHERE (?1 IS NULL OR asserted_at > ?1) ORDER BY asserted_at ASC, "
    "attestation_id ASC LIMIT ?2";
constexpr const char* kMembershipsSince =
    "SELECT * FROM federation_org_memberships WHERE (?1 IS NULL OR asserted_at > ?1) ORDER BY asserted_at ASC, "
    "attestation_id ASC LIMIT ?2";
constexpr const char* kPartnersSince =
    "SELECT * FROM federation_partner_records WHERE (?1 IS NULL OR asserted_at > ?1) ORDER BY asserted_at ASC, "
    "attestation_id ASC LIMIT ?2";

}  // namespace

DirResult<void> SqliteDirectory::put_organization(const federation::SignedOrganization& signed_org,
                                                  const std::vector<ThresholdMember>& key_directory,
                                                  const std::vector<std::string>& root_stewards) {
  Organization o = signed_org.organization;
  if (auto ok = federation::admit_organization(*this, o, key_directory, root_stewards); !ok) return ok;
  o.persist_row_hash = o.compute_persist_row_hash();
  const std::string envelope = json::to_compact_string(o.signed_envelope);
  auto conn = conn_->lock();
  auto n = conn->execute(
      "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, partner_id, "
      "status, asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
      "mldsa65_signature_base64, withdrawn_at, persist_row_hash) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(attestation_id) DO NOTHING",
      o.attestation_id, o.org_id, o.name, o.org_type, o.parent_org_id, o.partner_id, o.status,
      format_column_time(o.asserted_at), opt_time_text(o.valid_until), o.attesting_key_id, envelope,
      o.ed25519_signature_base64, o.mldsa65_signature_base64, opt_time_text(o.withdrawn_at), o.persist_row_hash);
  if (!n) return unexpected(insert_error("organization", n.error()));
  return {};
}

DirResult<void> SqliteDirectory::put_org_membership(const federation::SignedOrgMembership& signed_membership,
                                                    const std::vector<ThresholdMember>& key_directory,
                                                    const std::vector<std::string>& root_stewards) {
  OrgMembership m = signed_membership.org_membership;
  if (auto ok = federation::admit_org_membership(*this, m, key_directory, root_stewards); !ok) return ok;
  m.persist_row_hash = m.compute_persist_row_hash();
  const std::string envelope = json::to_compact_string(m.signed_envelope);
  auto conn = conn_->lock();
  auto n = conn->execute(
      "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
      "valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, "
      "withdrawn_at, persist_row_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON "
      "CONFLICT(attestation_id) DO NOTHING",
      m.attestation_id, m.user_id, m.org_id, m.role, m.status, format_column_time(m.asserted_at),
      opt_time_text(m.valid_until), m.attesting_key_id, envelope, m.ed25519_signature_base64,
      m.mldsa65_signature_base64, opt_time_text(m.withdrawn_at), m.persist_row_hash);
  if (!n) return unexpected(insert_error("org_membership", n.error()));
  return {};
}

DirResult<void> SqliteDirectory::put_partner_record(const SignedPartnerRecord& signed_record,
                                                    const std::vector<ThresholdMember>& steward_roster) {
  SignedPartnerRecord sr = signed_record;
  PartnerRecord& p = sr.partner_record;
  if (auto ok = federation::admit_partner_record(*this, sr, steward_roster); !ok) return ok;

  const std::string signatures = vc::to_json(std::span<const vc::ThresholdSignature>(sr.steward_signatures));
  p.persist_row_hash = p.compute_persist_row_hash();
  const std::string envelope = json::to_compact_string(p.signed_envelope);

  auto conn = conn_->lock();
  auto fail = [&](FederationError e) -> DirResult<void> {
    conn->rollback_if_in_transaction();
    return unexpected(std::move(e));
  };
  if (auto b = conn->execute_batch("BEGIN IMMEDIATE"); !b) return fail(be("insert partner_record", b.error().message));
  {
    // The licence's history as its list reads it, inside the transaction: a
    // stored row that does not decode refuses the admission with the list's
    // error rather than letting a revision pass against a history nobody can
    // read. Revisions are unsigned 64-bit (the decoder takes the stored 64
    // bits as such), withdrawn rows included.
    auto history = collect_rows<PartnerRecord>(conn, "list_partner_records_for", kPartnersFor, row_to_partner_record,
                                               p.license_id);
    if (!history) return fail(std::move(history.error()));
    if (!history->empty()) {
      std::uint64_t existing = 0;
      for (const auto& r : *history) existing = std::max(existing, r.revision);
      if (existing >= p.revision) return fail(FederationError::partner_record_rollback(p.license_id, p.revision, existing));
    }
  }
  auto n = conn->execute(
      "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
      "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
      "expires_at, asserted_at, signed_envelope, withdrawn_at, persist_row_hash, steward_signatures, threshold) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19) ON CONFLICT(attestation_id) DO "
      "NOTHING",
      p.attestation_id, p.license_id, p.partner_id, p.org_id, p.license_type, p.max_autonomy_tier,
      static_cast<std::int64_t>(p.requires_supervisor ? 1 : 0), static_cast<std::int64_t>(p.deployment_limit),
      static_cast<std::int64_t>(p.offline_grace_hours), p.status, static_cast<std::int64_t>(p.revision),
      format_column_time(p.issued_at), format_column_time(p.expires_at), format_column_time(p.asserted_at), envelope,
      opt_time_text(p.withdrawn_at), p.persist_row_hash, signatures, static_cast<std::int64_t>(sr.threshold));
  if (!n) return fail(insert_error("partner_record", n.error()));
  if (auto c = conn->execute_batch("COMMIT"); !c) return fail(be("insert partner_record", c.error().message));
  return {};
}

DirResult<std::vector<Organization>> SqliteDirectory::list_organizations_for(std::string_view org_id) {
  return run_list<Organization>(*conn_, "list_organizations_for", kOrgsFor, std::string(org_id), {}, {},
                                row_to_organization);
}

DirResult<std::vector<OrgMembership>> SqliteDirectory::list_org_memberships_for(std::string_view org_id) {
  return run_list<OrgMembership>(*conn_, "list_org_memberships_for", kMembershipsFor, std::string(org_id), {}, {},
                                 row_to_org_membership);
}

DirResult<std::vector<PartnerRecord>> SqliteDirectory::list_partner_records_for(std::string_view license_id) {
  return run_list<PartnerRecord>(*conn_, "list_partner_records_for", kPartnersFor, std::string(license_id), {}, {},
                                 row_to_partner_record);
}

DirResult<std::vector<Organization>> SqliteDirectory::list_organizations_since(std::optional<UtcTime> since,
                                                                               std::uint32_t limit) {
  return run_list<Organization>(*conn_, "list_organizations_since", kOrgsSince, {}, limit, opt_time_text(since),
                                row_to_organization);
}

DirResult<std::vector<OrgMembership>> SqliteDirectory::list_org_memberships_since(std::optional<UtcTime> since,
                                                                                  std::uint32_t limit) {
  return run_list<OrgMembership>(*conn_, "list_org_memberships_since", kMembershipsSince, {}, limit,
                                 opt_time_text(since), row_to_org_membership);
}

DirResult<std::vector<PartnerRecord>> SqliteDirectory::list_partner_records_since(std::optional<UtcTime> since,
                                                                                  std::uint32_t limit) {
  return run_list<PartnerRecord>(*conn_, "list_partner_records_since", kPartnersSince, {}, limit,
                                 opt_time_text(since), row_to_partner_record);
}

DirResult<std::vector<SignedPartnerRecord>> SqliteDirectory::list_signed_partner_records_since(
    std::optional<UtcTime> since, std::uint32_t limit) {
  return run_list<SignedPartnerRecord>(*conn_, "list_signed_partner_records_since", kPartnersSince, {}, limit,
                                       opt_time_text(since), row_to_signed_partner_record);
}

}  // namespace orvim::persist::store::sqlite::directory
