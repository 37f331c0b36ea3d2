// Decoders of the group and registry rows; see rows_groups.hpp.
#include "persist/store/postgres/rows_groups.hpp"

namespace orvim::persist::store::postgres {

namespace {

using federation::FederationError;

// Gives the failures raised in these decoders one error kind, so callers tell a column failure
// from a content failure by its text alone.
FederationError bad(std::string text) { return FederationError::backend(std::move(text)); }

// Declares `var` in the caller's scope as the getter's result and returns from the decoder if the
// read failed, so later columns are not read. Use `*var` for the value, and `**var` for the inside
// of a nullable one. It expands to two statements, so it must stand in a braced block, not as the
// lone body of an `if`. It also wraps a string error, so it does not fit calls that already return
// `FederationError`.
#define PG_COL(var, expr)           \
  auto var = (expr);                \
  if (!var) return unexpected(bad(std::move(var.error())))

// Shared by families and communities; `Member` supplies the parser for one element. An empty array
// gives an empty list, and a single member that does not parse fails the whole row.
template <class Member>
PgDecoded<std::vector<Member>> decode_members(const PgRow& row) {
  PG_COL(members, row.json("members"));
  if (!members->is_array()) return unexpected(bad("members deserialize: invalid type: expected a sequence"));
  std::vector<Member> out;
  out.reserve(members->as_array().size());
  for (const auto& m : members->as_array()) {
    // The member parser takes JSON text, so each element that was already parsed is written back
    // to compact text and parsed again as the member type.
    auto decoded = Member::deserialize_json_edge(json::to_compact_string(m));
    if (!decoded) return unexpected(bad("members deserialize: " + decoded.error().text()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Both kinds of membership revocation share every column but the group's key, so the caller passes
// that column's name and the record type selects the field it lands in.
template <class Rev>
PgDecoded<Rev> decode_membership_revocation(const PgRow& row, const char* group_column) {
  Rev r;
  PG_COL(group, row.text(group_column));
  PG_COL(removed, row.text("removed_identity_key_id"));
  PG_COL(removed_at, row.time("removed_at"));
  PG_COL(effective_at, row.time("effective_at"));
  PG_COL(reason, row.opt_text("reason"));
  // Called without `PG_COL` because its error is already a `FederationError`. Its place in the
  // sequence means that a bad witness set is reported before a bad row hash.
  auto witnesses = decode_witness_set(row);
  if (!witnesses) return unexpected(std::move(witnesses.error()));
  PG_COL(hash, row.text("persist_row_hash"));
  // Has to be `if constexpr`: each record type has only one of the two key fields, and an ordinary
  // `if` would compile both branches and fail on the absent one. Any type other than the family
  // revocation takes the second branch.
  if constexpr (std::is_same_v<Rev, federation::FamilyMembershipRevocation>) {
    r.family_key_id = std::move(*group);
  } else {
    r.community_key_id = std::move(*group);
  }
  r.removed_identity_key_id = std::move(*removed);
  r.removed_at = *removed_at;
  r.effective_at = *effective_at;
  r.reason = std::move(*reason);
  r.witness_set = std::move(*witnesses);
  r.persist_row_hash = std::move(*hash);
  return r;
}

}  // namespace

// Reads all columns before filling the record, so an early return happens while `f` is still
// untouched. The locals are results that own their values, which is why they can be moved out
// afterwards.
PgDecoded<federation::Family> pg_row_to_family(const PgRow& row) {
  federation::Family f;
  PG_COL(key, row.text("family_key_id"));
  PG_COL(name, row.text("family_name"));
  // The member type is named explicitly because it cannot be deduced from the row. The error is
  // passed on as it is, already carrying its "members deserialize" text.
  auto members = decode_members<federation::FamilyMember>(row);
  if (!members) return unexpected(std::move(members.error()));
  PG_COL(founded, row.time("founded_at"));
  PG_COL(proto, row.text("consensus_protocol"));
  PG_COL(entrenched, row.boolean("consensus_protocol_entrenched"));
  PG_COL(hash, row.text("persist_row_hash"));
  f.family_key_id = std::move(*key);
  f.family_name = std::move(*name);
  f.members = std::move(*members);
  f.founded_at = *founded;
  f.consensus_protocol = std::move(*proto);
  f.consensus_protocol_entrenched = *entrenched;
  f.persist_row_hash = std::move(*hash);
  return f;
}

// Follows the family decoder, but has no entrenchment flag and carries an optional policy blob
// instead.
PgDecoded<federation::Community> pg_row_to_community(const PgRow& row) {
  federation::Community c;
  PG_COL(key, row.text("community_key_id"));
  PG_COL(name, row.text("community_name"));
  auto members = decode_members<federation::CommunityMember>(row);
  if (!members) return unexpected(std::move(members.error()));
  PG_COL(founded, row.time("founded_at"));
  PG_COL(proto, row.text("consensus_protocol"));
  // NULL is accepted here and reaches the record as an absent policy; the JSON itself is not
  // examined.
  PG_COL(blob, row.opt_json("policy_blob"));
  PG_COL(hash, row.text("persist_row_hash"));
  c.community_key_id = std::move(*key);
  c.community_name = std::move(*name);
  c.members = std::move(*members);
  c.founded_at = *founded;
  c.consensus_protocol = std::move(*proto);
  c.policy_blob = std::move(*blob);
  c.persist_row_hash = std::move(*hash);
  return c;
}

// Also used by the identity occurrence revocation decoder in rows.cpp, so a change to its rules or
// error texts affects all three kinds of revocation. Strings are kept in stored order with
// duplicates, and an empty array is accepted: no minimum number of witnesses is enforced here.
PgDecoded<std::vector<std::string>> decode_witness_set(const PgRow& row) {
  PG_COL(set, row.json("witness_set"));
  if (!set->is_array()) return unexpected(bad("witness_set deserialize: invalid type: expected a sequence"));
  std::vector<std::string> out;
  for (const auto& w : set->as_array()) {
    if (!w.is_string()) return unexpected(bad("witness_set deserialize: invalid type: expected a string"));
    out.push_back(w.as_string());
  }
  return out;
}

PgDecoded<federation::FamilyMembershipRevocation> pg_row_to_family_membership_revocation(const PgRow& row) {
  // The record type and the column name must name the same kind of group. The type is fixed at
  // compile time, but the column is only looked up when a row is read, so a mismatch compiles and
  // shows up at run time.
  return decode_membership_revocation<federation::FamilyMembershipRevocation>(row, "family_key_id");
}

PgDecoded<federation::CommunityMembershipRevocation> pg_row_to_community_membership_revocation(const PgRow& row) {
  return decode_membership_revocation<federation::CommunityMembershipRevocation>(row, "community_key_id");
}

PgDecoded<federation::LocationProof> pg_row_to_location_proof(const PgRow& row) {
  federation::LocationProof p;
  PG_COL(subject, row.text("subject_key_id"));
  PG_COL(cell, row.text("cell_id"));
  // The column's CHECK keeps it within 0..15; the record's 8 bits take the
  // low byte as they are.
  PG_COL(res, row.i16("cell_resolution"));
  PG_COL(asserted, row.time("asserted_at"));
  PG_COL(until, row.opt_time("valid_until"));
  PG_COL(evidence, row.opt_bytes("attestation_evidence"));
  PG_COL(withdrawn, row.opt_time("withdrawn_at"));
  PG_COL(hash, row.text("persist_row_hash"));
  p.subject_key_id = std::move(*subject);
  p.cell_id = std::move(*cell);
  // The step through 16 unsigned bits makes the narrowing plain: 9 stays 9, while 300 (0x012C)
  // would become 44 (0x2C).
  p.cell_resolution = static_cast<std::uint8_t>(static_cast<std::uint16_t>(*res));
  p.asserted_at = *asserted;
  p.valid_until = *until;
  p.attestation_evidence = std::move(*evidence);
  p.withdrawn_at = *withdrawn;
  p.persist_row_hash = std::move(*hash);
  return p;
}

// Reads every column first and only then interprets the scope, the dimension and the deliberation
// reference, in that order. A missing column is therefore reported ahead of an unknown word.
PgDecoded<federation::Goal> pg_row_to_goal(const PgRow& row) {
  federation::Goal g;
  PG_COL(id, row.uuid("goal_id"));
  PG_COL(by, row.text("declared_by_key_id"));
  PG_COL(at, row.time("declared_at"));
  PG_COL(text, row.text("goal_text"));
  PG_COL(kind, row.text("scope_kind"));
  PG_COL(cohort, row.opt_text("scope_cohort_id"));
  PG_COL(dim, row.text("meta_dimension"));
  PG_COL(rationale, row.text("meta_rationale"));
  PG_COL(delib, row.opt_json("meta_deliberation"));
  PG_COL(retired, row.opt_time("retired_at"));
  g.goal_id.bytes = *id;
  // The cohort id matters only for the "cohort" scope. For the other two kinds a stored id is
  // ignored and not treated as an error.
  if (*kind == "single_declarer") {
    g.scope = federation::GoalScope::single_declarer();
  } else if (*kind == "federation") {
    g.scope = federation::GoalScope::federation();
  } else if (*kind == "cohort") {
    // `cohort` is a result holding an optional: the read has already succeeded, and this single
    // dereference asks whether the column was NULL.
    if (!*cohort) return unexpected(bad("scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"));
    g.scope = federation::GoalScope::cohort(**cohort);
  } else {
    return unexpected(bad("unknown scope_kind: " + *kind));
  }
  auto d = federation::m1_dimension_from_name(*dim);
  if (!d) return unexpected(bad("unknown meta_dimension: " + *dim));
  g.meta_goal_alignment.dimension = *d;
  g.meta_goal_alignment.rationale = std::move(*rationale);
  // SQL NULL and a stored JSON `null` both mean that there is no reference, so the field is left
  // unset. Any other value must decode in full or the row fails.
  if (*delib && !(*delib)->is_null()) {
    const json::Value& v = **delib;
    // `find` is called only on an object, so an array or a number ends up with null pointers and
    // falls into the same error as an absent member. The pointers refer into `delib`, which must
    // stay alive until the strings are copied below.
    const json::Value* t = v.is_object() ? v.find("artifact_type") : nullptr;
    const json::Value* i = v.is_object() ? v.find("artifact_id") : nullptr;
    if (!t || !i || !t->is_string() || !i->is_string()) {
      return unexpected(bad("deliberation_ref decode: expected an object with string artifact_type and artifact_id"));
    }
    g.meta_goal_alignment.deliberation_ref = federation::DeliberationRef{t->as_string(), i->as_string()};
  }
  g.declared_by_key_id = std::move(*by);
  g.declared_at = *at;
  g.goal_text = std::move(*text);
  g.retired_at = *retired;
  return g;
}

// The envelope and its signatures are carried over as stored, and the plain columns are not
// compared with the envelope's contents. A caller that depends on their agreement has to establish
// it separately.
PgDecoded<federation::Organization> pg_row_to_organization(const PgRow& row) {
  federation::Organization o;
  PG_COL(attestation_id, row.text("attestation_id"));
  PG_COL(org_id, row.text("org_id"));
  PG_COL(name, row.text("name"));
  PG_COL(org_type, row.text("org_type"));
  PG_COL(parent, row.opt_text("parent_org_id"));
  PG_COL(partner, row.opt_text("partner_id"));
  PG_COL(status, row.text("status"));
  PG_COL(asserted, row.time("asserted_at"));
  PG_COL(until, row.opt_time("valid_until"));
  PG_COL(attester, row.text("attesting_key_id"));
  PG_COL(envelope, row.json("signed_envelope"));
  PG_COL(ed, row.text("ed25519_signature_base64"));
  // Nullable, unlike the Ed25519 signature above: a row without this second signature still
  // decodes, with the field empty.
  PG_COL(pq, row.opt_text("mldsa65_signature_base64"));
  PG_COL(withdrawn, row.opt_time("withdrawn_at"));
  PG_COL(hash, row.text("persist_row_hash"));
  o.attestation_id = std::move(*attestation_id);
  o.org_id = std::move(*org_id);
  o.name = std::move(*name);
  o.org_type = std::move(*org_type);
  o.parent_org_id = std::move(*parent);
  o.partner_id = std::move(*partner);
  o.status = std::move(*status);
  o.asserted_at = *asserted;
  o.valid_until = *until;
  o.attesting_key_id = std::move(*attester);
  o.signed_envelope = std::move(*envelope);
  o.ed25519_signature_base64 = std::move(*ed);
  o.mldsa65_signature_base64 = std::move(*pq);
  o.withdrawn_at = *withdrawn;
  o.persist_row_hash = std::move(*hash);
  return o;
}

// Parallel to the organization decoder, with a user and a role in place of the organization's
// descriptive columns. The user and organization ids are taken as text, without checking that
// either exists.
PgDecoded<federation::OrgMembership> pg_row_to_org_membership(const PgRow& row) {
  federation::OrgMembership m;
  PG_COL(attestation_id, row.text("attestation_id"));
  PG_COL(user_id, row.text("user_id"));
  PG_COL(org_id, row.text("org_id"));
  PG_COL(role, row.text("role"));
  PG_COL(status, row.text("status"));
  PG_COL(asserted, row.time("asserted_at"));
  PG_COL(until, row.opt_time("valid_until"));
  PG_COL(attester, row.text("attesting_key_id"));
  PG_COL(envelope, row.json("signed_envelope"));
  PG_COL(ed, row.text("ed25519_signature_base64"));
  PG_COL(pq, row.opt_text("mldsa65_signature_base64"));
  PG_COL(withdrawn, row.opt_time("withdrawn_at"));
  PG_COL(hash, row.text("persist_row_hash"));
  m.attestation_id = std::move(*attestation_id);
  m.user_id = std::move(*user_id);
  m.org_id = std::move(*org_id);
  m.role = std::move(*role);
  m.status = std::move(*status);
  m.asserted_at = *asserted;
  m.valid_until = *until;
  m.attesting_key_id = std::move(*attester);
  m.signed_envelope = std::move(*envelope);
  m.ed25519_signature_base64 = std::move(*ed);
  m.mldsa65_signature_base64 = std::move(*pq);
  m.withdrawn_at = *withdrawn;
  m.persist_row_hash = std::move(*hash);
  return m;
}

// The directory writes the two limits from the record's 32-bit fields and the
// revision from its 64-bit one, so its own rows always fit: the integers are
// narrowed (limits to their low 32 bits, the revision's 64 bits taken as
// unsigned) rather than checked, like the SQLite twin.
PgDecoded<federation::PartnerRecord> pg_row_to_partner_record(const PgRow& row) {
  federation::PartnerRecord p;
  PG_COL(attestation_id, row.text("attestation_id"));
  PG_COL(license_id, row.text("license_id"));
  PG_COL(partner_id, row.text("partner_id"));
  PG_COL(org_id, row.text("org_id"));
  PG_COL(license_type, row.text("license_type"));
  PG_COL(tier, row.text("max_autonomy_tier"));
  PG_COL(supervisor, row.boolean("requires_supervisor"));
  // Both limits are read as 64-bit integers although the record keeps 32 bits, because the getter
  // has to match the column's type.
  PG_COL(limit, row.i64("deployment_limit"));
  PG_COL(grace, row.i64("offline_grace_hours"));
  PG_COL(status, row.text("status"));
  PG_COL(revision, row.i64("revision"));
  PG_COL(issued, row.time("issued_at"));
  PG_COL(expires, row.time("expires_at"));
  PG_COL(asserted, row.time("asserted_at"));
  PG_COL(envelope, row.json("signed_envelope"));
  PG_COL(withdrawn, row.opt_time("withdrawn_at"));
  PG_COL(hash, row.text("persist_row_hash"));
  p.attestation_id = std::move(*attestation_id);
  p.license_id = std::move(*license_id);
  p.partner_id = std::move(*partner_id);
  p.org_id = std::move(*org_id);
  p.license_type = std::move(*license_type);
  p.max_autonomy_tier = std::move(*tier);
  p.requires_supervisor = *supervisor;
  // Going through unsigned 64 bits keeps the low 32: 5 stays 5, 2^32 + 5 also becomes 5, and -1
  // becomes 4294967295.
  p.deployment_limit = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*limit));
  p.offline_grace_hours = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*grace));
  p.status = std::move(*status);
  // Same width, so only the reading of the sign bit changes: non-negative revisions are unchanged,
  // and -1 would become 2^64 - 1.
  p.revision = static_cast<std::uint64_t>(*revision);
  p.issued_at = *issued;
  p.expires_at = *expires;
  p.asserted_at = *asserted;
  p.signed_envelope = std::move(*envelope);
  p.withdrawn_at = *withdrawn;
  p.persist_row_hash = std::move(*hash);
  return p;
}

// Needs a select that returns the signature columns together with everything
// `pg_row_to_partner_record` reads, since the same row is handed to both steps. Signatures and
// threshold come first, so their errors take precedence over those of the record.
PgDecoded<federation::SignedPartnerRecord> pg_row_to_signed_partner_record(const PgRow& row) {
  federation::SignedPartnerRecord out;
  PG_COL(sigs, row.json("steward_signatures"));
  if (!sigs->is_array()) {
    return unexpected(bad("deserialize steward signatures: invalid type: expected a sequence"));
  }
  // The signature parser takes text, so the JSON value is serialized again. The array test above
  // has already turned away any other shape with its own message.
  auto parsed = ::orvim::verify::threshold_signatures_from_json(json::to_compact_string(*sigs));
  if (!parsed) return unexpected(bad("deserialize steward signatures: " + parsed.error().text()));
  out.steward_signatures = std::move(*parsed);
  // A 32-bit count, its bits copied as stored (rows written before
  // signatures existed hold the default 0).
  PG_COL(threshold, row.i32("threshold"));
  // No comparison with the number of signatures is made: a threshold larger than the list, or
  // zero, passes through. A stored -1 would read as 4294967295.
  out.threshold = static_cast<std::uint32_t>(*threshold);
  auto record = pg_row_to_partner_record(row);
  if (!record) return unexpected(std::move(record.error()));
  out.partner_record = std::move(*record);
  return out;
}

// The two time arguments let a caller supply values that it knows better than the row.
// `updated_at` comes from the argument alone, as no such column is read, while `removed_at`
// overrides the column only when it is set.
PgDecoded<federation::PeerMetadataRow> pg_row_to_peer_metadata(const PgRow& row,
                                                                std::optional<UtcTime> removed_at,
                                                                UtcTime updated_at) {
  federation::PeerMetadataRow p;
  PG_COL(key, row.text("key_id"));
  PG_COL(alias, row.opt_text("alias"));
  PG_COL(trust, row.text("trust"));
  auto tc = federation::trust_class_from_name(*trust);
  // Checked straight after the read, so an unknown trust word is reported before any failure in
  // the columns that follow.
  if (!tc) {
    return unexpected(bad("federation_peer_metadata.trust has unrecognized value " + *trust +
                          " (CHECK constraint bypass \xE2\x80\x94 direct SQL write?)"));
  }
  PG_COL(notes, row.opt_text("notes"));
  PG_COL(policy, row.opt_json("policy_blob"));
  PG_COL(transport, row.opt_text("transport_identity"));
  // An insertion time the select leaves out, or one that does not read,
  // is the caller's. A removal time that is there but does not read fails
  // the row: taken as "not removed" it would bring a removed peer back.
  p.inserted_at = updated_at;
  // Avoids `PG_COL` because a failed read must not end the decoder here; the fallback assigned
  // above simply stays in place.
  if (auto inserted = row.time("inserted_at")) p.inserted_at = *inserted;
  // The order of precedence is the caller's removal time, then the column if the select returned
  // it, then the record's initial value. With the argument set, the column is not looked at, so a
  // damaged value there cannot fail the row.
  if (removed_at) {
    p.removed_at = removed_at;
  } else if (row.has("removed_at")) {
    // `has` guards this read because a column absent from the select would otherwise count as a
    // failure. A NULL here is a valid answer and leaves the peer not removed.
    PG_COL(removed, row.opt_time("removed_at"));
    p.removed_at = *removed;
  }
  p.key_id = std::move(*key);
  p.alias = std::move(*alias);
  p.trust = *tc;
  p.notes = std::move(*notes);
  p.policy_blob = std::move(*policy);
  p.transport_identity = std::move(*transport);
  p.updated_at = updated_at;
  return p;
}

#undef PG_COL

}  // namespace orvim::persist::store::postgres
