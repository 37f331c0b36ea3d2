// Embedded Postgres migration scripts V070 to V089.
//
// A shipped script never changes: its checksum is recorded in the schema
// history of every database it ran on, and a changed text is refused as
// divergent. A change of shape ships as a new script with a higher version.

#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {

namespace {

// Holds twenty ordered Postgres schema scripts, versions 70 to 89, as text compiled into the
// program, and hands them out as one read-only view. Nothing here runs SQL: each entry only pairs
// a version number and a name with its script. Later scripts build on tables made by earlier ones,
// and some alter or reference tables that none of these scripts create, so they have to be applied
// in ascending order on a schema that already has those tables. The array is the only state, fixed
// at compile time and reached through the accessor at the end.
constexpr EmbeddedScript kScripts[] = {
    {70, "qjt_018_at_rest_blob_key_grants", R"sql(-- Key grants of encrypted blobs and the content master key.

CREATE TABLE IF NOT EXISTS rododazaz.federation_blob_key_grants (
    at_rest_sha256 BYTEA NOT NULL CHECK (octet_length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN ( 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'aes256_gcm_content_master' )),
    wrapped_dek TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_recipient
    ON rododazaz.federation_blob_key_grants (recipient_key_id);

CREATE TABLE IF NOT EXISTS rododazaz.federation_content_master (
    id BIGINT PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
)sql"},
    {71, "qjt_rc2_operational_data", R"sql(-- Organisations, memberships and partner records.

CREATE TABLE IF NOT EXISTS rododazaz.federation_organizations (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    org_type TEXT NOT NULL,
    parent_org_id TEXT,
    partner_id TEXT,
    status TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attesting_key_id TEXT NOT NULL,
    signed_envelope JSONB NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_organizations_by_org_id
    ON rododazaz.federation_organizations (org_id);

CREATE TABLE IF NOT EXISTS rododazaz.federation_org_memberships (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    role TEXT NOT NULL,
    status TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attesting_key_id TEXT NOT NULL,
    signed_envelope JSONB NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_org_memberships_by_org
    ON rododazaz.federation_org_memberships (org_id);

CREATE INDEX IF NOT EXISTS federation_org_memberships_by_user_org
    ON rododazaz.federation_org_memberships (user_id, org_id);

CREATE TABLE IF NOT EXISTS rododazaz.federation_partner_records (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    license_id TEXT NOT NULL,
    partner_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    license_type TEXT NOT NULL,
    max_autonomy_tier TEXT NOT NULL,
    requires_supervisor BOOLEAN NOT NULL,
    deployment_limit BIGINT NOT NULL,
    offline_grace_hours BIGINT NOT NULL,
    status TEXT NOT NULL,
    revision BIGINT NOT NULL,
    issued_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    signed_envelope JSONB NOT NULL,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_partner_records_by_license_id
    ON rododazaz.federation_partner_records (license_id);
)sql"},
    {72, "qjt_rc2_partner_record_steward_signatures", R"sql(-- Steward signatures and threshold of partner records.

ALTER TABLE rododazaz.federation_partner_records ADD COLUMN steward_signatures JSONB NOT NULL DEFAULT '[]';
ALTER TABLE rododazaz.federation_partner_records ADD COLUMN threshold BIGINT NOT NULL DEFAULT 0;
)sql"},
    {73, "qjt_56882_content_kem_identity", R"sql(-- Content key-encapsulation identity of the node.

CREATE TABLE IF NOT EXISTS rododazaz.federation_content_kem_identity (
    id BIGINT PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64 TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64 TEXT NOT NULL,
    content_x25519_privkey_sealed_b64 TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
)sql"},
    {74, "shared_instance_leases", R"sql(-- Shared-instance leases.

CREATE TABLE IF NOT EXISTS rododazaz.shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TIMESTAMPTZ NOT NULL,
    last_heartbeat_at TIMESTAMPTZ NOT NULL,
    lease_version BIGINT NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx
    ON rododazaz.shared_instance_leases (last_heartbeat_at);
)sql"},
    {75, "hard_case_events", R"sql(-- Hard-case events.

CREATE TABLE IF NOT EXISTS rododazaz.hard_case_events (
    event_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    target_key_id TEXT,
    subject_key_id TEXT,
    detail JSONB NOT NULL DEFAULT '{}',
    emitted_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS hard_case_events_by_kind_time
    ON rododazaz.hard_case_events (kind, emitted_at);

CREATE INDEX IF NOT EXISTS hard_case_events_by_target
    ON rododazaz.hard_case_events (target_key_id);
)sql"},
    {76, "retention_policies", R"sql(-- Retention policies.

CREATE TABLE IF NOT EXISTS rododazaz.retention_policies (
    table_name TEXT PRIMARY KEY,
    time_column TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs BIGINT NOT NULL,
    pressure_trigger_bytes BIGINT,
    pressure_target_bytes BIGINT,
    interval_secs BIGINT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL
);
)sql"},
    {77, "qjt_11_7_membership_rekey_index", R"sql(-- Key grants by scope and recipient, for re-keying.

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_scope_recipient
    ON rododazaz.federation_blob_key_grants (cohort_scope, recipient_key_id);
)sql"},
    {78, "qjt_56888_transport_destination", R"sql(-- Transport destinations of occurrences.

CREATE TABLE IF NOT EXISTS rododazaz.transport_destinations (
    occurrence_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    transport_kind TEXT NOT NULL,
    destination TEXT NOT NULL,
    asserted_at TIMESTAMPTZ NOT NULL,
    last_seen_at TIMESTAMPTZ,
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence
    ON rododazaz.transport_destinations (occurrence_key_id);
)sql"},
    {79, "scoring_rollup_continuous_aggregate", R"sql(-- The hourly scoring rollup was a TimescaleDB continuous aggregate; V081 replaces it with a
-- plain table on every server, so nothing is created here.

SELECT 1;
)sql"},
    {80, "detection_events_erasure_tombstone", R"sql(-- Erasure tombstones of detection events.

ALTER TABLE rododazaz_derived.detection_events ADD COLUMN erased_at TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS detection_events_erased_at
    ON rododazaz_derived.detection_events (erased_at)
    WHERE erased_at IS NOT NULL;
)sql"},
    {81, "trace_events_factor_rollup_plain", R"sql(-- Hourly scoring-factor rollup and its watermark.

CREATE TABLE IF NOT EXISTS rododazaz.trace_events_factor_rollup_1h (
    bucket_start TIMESTAMPTZ NOT NULL,
    agent_id_hash TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT,
    cohort_target_id TEXT,
    trace_count BIGINT NOT NULL DEFAULT 0,
    csdma_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    csdma_n BIGINT NOT NULL DEFAULT 0,
    k_eff_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    k_eff_n BIGINT NOT NULL DEFAULT 0,
    correlation_risk_sum DOUBLE PRECISION NOT NULL DEFAULT 0,
    correlation_risk_n BIGINT NOT NULL DEFAULT 0,
    override_trace_count BIGINT NOT NULL DEFAULT 0,
    fragility_trace_count BIGINT NOT NULL DEFAULT 0,
    conscience_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    entropy_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    coherence_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_seq_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_sig_trace_count BIGINT NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON rododazaz.trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key
    ON rododazaz.trace_events_factor_rollup_1h (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, ''));

CREATE TABLE IF NOT EXISTS rododazaz.trace_events_factor_rollup_meta (
    id BIGINT PRIMARY KEY CHECK (id = 1),
    last_refreshed_ts TIMESTAMPTZ
);

INSERT INTO rododazaz.trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (1, NULL) ON CONFLICT DO NOTHING;
)sql"},
    {82, "timescale_hypertables_to_plain", R"sql(-- TimescaleDB hypertables back to plain tables: the tables of this schema are created plain,
-- so there is nothing to convert.

SELECT 1;
)sql"},
    {83, "trace_events_hybrid_ml_dsa_65", R"sql(-- Hybrid ML-DSA-65 signature of trace events.

ALTER TABLE rododazaz.trace_events ADD COLUMN signature_ml_dsa_65 TEXT;
ALTER TABLE rododazaz.trace_events ADD COLUMN pubkey_ml_dsa_65 TEXT;
ALTER TABLE rododazaz.trace_events ADD COLUMN pqc_key_id TEXT;

CREATE INDEX IF NOT EXISTS trace_events_pqc_key
    ON rododazaz.trace_events (pqc_key_id, ts DESC)
    WHERE signature_ml_dsa_65 IS NOT NULL;
)sql"},
    {84, "fountain_content", R"sql(-- Fountain-coded content: manifests and symbols.

CREATE TABLE IF NOT EXISTS rododazaz.content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source BIGINT NOT NULL,
    k_repair BIGINT NOT NULL,
    symbol_size BIGINT NOT NULL,
    original_content_length BIGINT NOT NULL,
    min_viable_symbols BIGINT NOT NULL,
    symbol_hashes JSONB NOT NULL,
    envelope JSONB NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (content_id, corpus_kind)
);

CREATE TABLE IF NOT EXISTS rododazaz.content_symbols (
    content_id TEXT NOT NULL,
    symbol_id BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes BYTEA NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON rododazaz.content_symbols (content_id, retention_priority);
)sql"},
    {85, "wholeness_witness_corpus", R"sql(-- Wholeness witness corpus.

CREATE TABLE IF NOT EXISTS rododazaz.wholeness_witness_corpus (
    peer_id TEXT NOT NULL,
    epoch_id BIGINT NOT NULL,
    observed_at_unix_ms BIGINT NOT NULL,
    claim_namespaces JSONB NOT NULL,
    merkle_root TEXT NOT NULL,
    leaf_count BIGINT NOT NULL,
    witness_version INTEGER NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON rododazaz.wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
)sql"},
    {86, "content_aggregation", R"sql(-- Aggregation metadata of composite content.

CREATE TABLE IF NOT EXISTS rododazaz.content_aggregation (
    aggregate_content_id TEXT NOT NULL,
    source_corpus_kind TEXT NOT NULL,
    aggregation_level BIGINT NOT NULL,
    fan_in BIGINT NOT NULL,
    member_commitment TEXT NOT NULL,
    aggregation_meta BYTEA NOT NULL,
    aggregated_at_unix_ms BIGINT NOT NULL,
    PRIMARY KEY (aggregate_content_id)
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON rododazaz.content_aggregation (aggregation_level, aggregated_at_unix_ms);
)sql"},
    {87, "cc_44322_community_dek_cascade", R"sql(-- Community key epochs, retention copies, member grants and blob epochs.

CREATE TABLE IF NOT EXISTS rododazaz.federation_community_dek_epoch (
    community_key_id TEXT PRIMARY KEY,
    epoch BIGINT NOT NULL CHECK (epoch >= 0) DEFAULT 0,
    rotated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS rododazaz.federation_community_dek (
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL CHECK (epoch >= 0),
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN ('aes256_gcm_content_master')),
    wrapped_dek TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (community_key_id, epoch)
);

CREATE TABLE IF NOT EXISTS rododazaz.federation_community_dek_member_grants (
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL CHECK (epoch >= 0),
    member_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256')),
    wrapped_dek TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (community_key_id, epoch, member_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_dek_member_grants_by_member
    ON rododazaz.federation_community_dek_member_grants (member_key_id);

CREATE TABLE IF NOT EXISTS rododazaz.federation_community_blob_epoch (
    at_rest_sha256 BYTEA PRIMARY KEY CHECK (octet_length(at_rest_sha256) = 32),
    community_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL CHECK (epoch >= 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
)sql"},
    {88, "federation_scope_blobs", R"sql(-- Opaque symbols of scope-encrypted records.

CREATE TABLE IF NOT EXISTS rododazaz.federation_scope_blobs (
    record_id BYTEA NOT NULL,
    symbol_index INTEGER NOT NULL CHECK (symbol_index >= 0),
    nonce BYTEA NOT NULL,
    ciphertext BYTEA NOT NULL,
    tag BYTEA NOT NULL,
    group_dek_epoch BIGINT NOT NULL CHECK (group_dek_epoch >= 0),
    admitted_at TIMESTAMPTZ NOT NULL,
    last_accessed_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (record_id, symbol_index)
);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_accessed
    ON rododazaz.federation_scope_blobs (last_accessed_at ASC);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_admitted
    ON rododazaz.federation_scope_blobs (admitted_at ASC);
)sql"},
    {89, "group_supersede_versioning", R"sql(-- Group versions: superseded families and communities.

ALTER TABLE rododazaz.federation_families ADD COLUMN version INTEGER NOT NULL DEFAULT 1;

ALTER TABLE rododazaz.federation_communities ADD COLUMN version INTEGER NOT NULL DEFAULT 1;

CREATE TABLE IF NOT EXISTS rododazaz.federation_group_versions (
    cohort TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id TEXT NOT NULL,
    version BIGINT NOT NULL,
    snapshot JSONB NOT NULL,
    change_authorization JSONB,
    superseded_at TIMESTAMPTZ NOT NULL,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group
    ON rododazaz.federation_group_versions (cohort, group_key_id);
)sql"},
};

}  // namespace

// Returns a view, not a copy: the span points into the constant array, which has static storage,
// so it stays valid for the whole run and callers neither free nor modify it. Its length comes
// from the array type, so a newly added entry is included without a count to update; at present it
// covers 20 entries, with version 70 at index 0 and version 89 at index 19. The array has internal
// linkage, which makes this function the way for other translation units to reach it. Entries come
// out in the order written, so keep them in ascending version order.
std::span<const EmbeddedScript> scripts_v070_v089() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
