// Row decoders of the Postgres group and registry tables: families,
// communities, their membership revocations, location proofs, goals,
// organisations, organisation memberships, partner records and peer
// metadata. One result row in, one record out; columns are read by name, so
// a select may carry more columns than a decoder reads.
//
// Beyond the typed column reads ("decode column {}: {}"):
//   - `members` must be a JSON array of members ("members deserialize: {}");
//   - `witness_set` a JSON array of strings ("witness_set deserialize: {}");
//   - `steward_signatures` a JSON array of signatures ("deserialize steward
//     signatures: {}");
//   - a goal's `scope_kind` and `meta_dimension` one of their words, and a
//     deliberation reference an object with both texts;
//   - no stored number is narrowed silently: a partner record's
//     `deployment_limit` or `offline_grace_hours` beyond 32 bits, a negative
//     `revision` or `threshold`, or a `cell_resolution` outside 0..15 fail
//     the row ("{column} out of range: {value}").
// Decoders never check signatures, admission rules or row hashes.
#pragma once

#include "persist/federation/directory.hpp"
#include "persist/store/postgres/client.hpp"

namespace orvim::persist::store::postgres {

template <class T>
using PgDecoded = Result<T, federation::FederationError>;

inline constexpr const char* kPgFamilyColumns =
    "family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "persist_row_hash";
inline constexpr const char* kPgCommunityColumns =
    "community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, persist_row_hash";
inline constexpr const char* kPgLocationProofColumns =
    "subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, attestation_evidence, withdrawn_at, "
    "persist_row_hash";
inline constexpr const char* kPgGoalColumns =
    "goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, "
    "meta_dimension, meta_rationale, meta_deliberation, retired_at";

PgDecoded<federation::Family> pg_row_to_family(const PgRow& row);
PgDecoded<federation::Community> pg_row_to_community(const PgRow& row);
PgDecoded<std::vector<std::string>> decode_witness_set(const PgRow& row);
PgDecoded<federation::FamilyMembershipRevocation> pg_row_to_family_membership_revocation(const PgRow& row);
PgDecoded<federation::CommunityMembershipRevocation> pg_row_to_community_membership_revocation(const PgRow& row);
PgDecoded<federation::LocationProof> pg_row_to_location_proof(const PgRow& row);
PgDecoded<federation::Goal> pg_row_to_goal(const PgRow& row);
PgDecoded<federation::Organization> pg_row_to_organization(const PgRow& row);
PgDecoded<federation::OrgMembership> pg_row_to_org_membership(const PgRow& row);
PgDecoded<federation::PartnerRecord> pg_row_to_partner_record(const PgRow& row);
PgDecoded<federation::SignedPartnerRecord> pg_row_to_signed_partner_record(const PgRow& row);
// pg_row_to_peer_metadata: a row of `federation_peer_metadata` read in the
// order key_id, alias, trust (one of the four words, else
// "federation_peer_metadata.trust has unrecognized value {} (CHECK
// constraint bypass — direct SQL write?)"), notes, policy_blob,
// transport_identity, inserted_at, removed_at. `removed_at`, when given,
// replaces the column; `updated_at` is the row's update time; a select
// without `inserted_at` takes `updated_at` for it, one without `removed_at`
// reads as not removed. The row hash is left empty for the caller to fill.
PgDecoded<federation::PeerMetadataRow> pg_row_to_peer_metadata(const PgRow& row,
                                                                std::optional<UtcTime> removed_at,
                                                                UtcTime updated_at);

}  // namespace orvim::persist::store::postgres
