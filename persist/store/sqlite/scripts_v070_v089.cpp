// Embedded SQLite migration scripts V070 to V089.
//
// A shipped script never changes: its checksum is recorded in the schema
// history of every database it ran on, and a changed text is refused as
// divergent. A change of shape ships as a new script with a higher version.

#include "persist/store/sqlite/migration_scripts.hpp"

namespace orvim::persist::store::sqlite::detail {

namespace {

// Holds a table of SQLite migrations in ascending order, each a version number, a name and the SQL
// text to run, and hands it out as one read-only view. Later entries build on earlier ones, so
// order matters: 72 adds columns to the partner table created in 71, and 77 indexes the grants
// table created in 70. Some entries also need tables that no script here creates, such as
// trace_events, federation_families and federation_communities, so these must exist beforehand.
// Nothing is executed here; the array is constant data, and the accessor at the end is its way out
// of the unnamed namespace.
constexpr EmbeddedScript kScripts[] = {
    {70, "qjt_018_at_rest_blob_key_grants", R"sql(-- Key grants of encrypted blobs and the content master key.

CREATE TABLE IF NOT EXISTS federation_blob_key_grants (
    at_rest_sha256 BLOB NOT NULL CHECK (length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN ( 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'aes256_gcm_content_master' )),
    wrapped_dek TEXT NOT NULL,
    cohort_scope TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_recipient
    ON federation_blob_key_grants (recipient_key_id);

CREATE TABLE IF NOT EXISTS federation_content_master (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
)sql"},
    {71, "qjt_rc2_operational_data", R"sql(-- Organisations, memberships and partner records.

CREATE TABLE IF NOT EXISTS federation_organizations (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    org_type TEXT NOT NULL,
    parent_org_id TEXT,
    partner_id TEXT,
    status TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_organizations_by_org_id
    ON federation_organizations (org_id);

CREATE TABLE IF NOT EXISTS federation_org_memberships (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    user_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    role TEXT NOT NULL,
    status TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    attesting_key_id TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_org_memberships_by_org
    ON federation_org_memberships (org_id);

CREATE INDEX IF NOT EXISTS federation_org_memberships_by_user_org
    ON federation_org_memberships (user_id, org_id);

CREATE TABLE IF NOT EXISTS federation_partner_records (
    attestation_id TEXT NOT NULL PRIMARY KEY,
    license_id TEXT NOT NULL,
    partner_id TEXT NOT NULL,
    org_id TEXT NOT NULL,
    license_type TEXT NOT NULL,
    max_autonomy_tier TEXT NOT NULL,
    requires_supervisor INTEGER NOT NULL,
    deployment_limit INTEGER NOT NULL,
    offline_grace_hours INTEGER NOT NULL,
    status TEXT NOT NULL,
    revision INTEGER NOT NULL,
    issued_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    signed_envelope TEXT NOT NULL,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_partner_records_by_license_id
    ON federation_partner_records (license_id);
)sql"},
    {72, "qjt_rc2_partner_record_steward_signatures", R"sql(-- Steward signatures and threshold of partner records.

ALTER TABLE federation_partner_records ADD COLUMN steward_signatures TEXT NOT NULL DEFAULT '[]';
ALTER TABLE federation_partner_records ADD COLUMN threshold INTEGER NOT NULL DEFAULT 0;
)sql"},
    {73, "qjt_56882_content_kem_identity", R"sql(-- Content key-encapsulation identity of the node.

CREATE TABLE IF NOT EXISTS federation_content_kem_identity (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64 TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64 TEXT NOT NULL,
    content_x25519_privkey_sealed_b64 TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
)sql"},
    {74, "shared_instance_leases", R"sql(-- Shared-instance leases.

CREATE TABLE IF NOT EXISTS shared_instance_leases (
    instance_name TEXT PRIMARY KEY,
    owner_pid INTEGER NOT NULL,
    owner_hostname TEXT NOT NULL,
    acquired_at TEXT NOT NULL,
    last_heartbeat_at TEXT NOT NULL,
    lease_version INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx
    ON shared_instance_leases (last_heartbeat_at);
)sql"},
    {75, "hard_case_events", R"sql(-- Hard-case events.

CREATE TABLE IF NOT EXISTS hard_case_events (
    event_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    target_key_id TEXT,
    subject_key_id TEXT,
    detail TEXT NOT NULL DEFAULT '{}',
    emitted_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS hard_case_events_by_kind_time
    ON hard_case_events (kind, emitted_at);

CREATE INDEX IF NOT EXISTS hard_case_events_by_target
    ON hard_case_events (target_key_id);
)sql"},
    {76, "retention_policies", R"sql(-- Retention policies.

CREATE TABLE IF NOT EXISTS retention_policies (
    table_name TEXT PRIMARY KEY,
    time_column TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs INTEGER NOT NULL,
    pressure_trigger_bytes INTEGER,
    pressure_target_bytes INTEGER,
    interval_secs INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);
)sql"},
    {77, "qjt_11_7_membership_rekey_index", R"sql(-- Key grants by scope and recipient, for re-keying.

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_scope_recipient
    ON federation_blob_key_grants (cohort_scope, recipient_key_id);
)sql"},
    {78, "qjt_56888_transport_destination", R"sql(-- Transport destinations of occurrences.

CREATE TABLE IF NOT EXISTS transport_destinations (
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    transport_kind TEXT NOT NULL,
    destination TEXT NOT NULL,
    asserted_at TEXT NOT NULL,
    last_seen_at TEXT,
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence
    ON transport_destinations (occurrence_key_id);
)sql"},
    {80, "detection_events_erasure_tombstone", R"sql(-- Erasure tombstones of detection events (table rebuilt).

PRAGMA defer_foreign_keys = ON;

CREATE TABLE rododazaz_derived_detection_events_new (
    detection_id TEXT PRIMARY KEY,
    trace_id TEXT,
    body_sha256 BLOB,
    detector TEXT NOT NULL,
    severity TEXT NOT NULL,
    cohort_cell TEXT NOT NULL,
    conformity_variant TEXT NOT NULL,
    conformity_payload TEXT NOT NULL,
    tessaly_version TEXT NOT NULL,
    ratchet_calibration_version INTEGER NOT NULL,
    canonical_bytes BLOB,
    ed25519_sig BLOB NOT NULL,
    ml_dsa_65_sig BLOB NOT NULL,
    signing_key_id TEXT NOT NULL,
    ts TEXT NOT NULL,
    erased_at TEXT,
    CONSTRAINT detection_events_severity_known CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT detection_events_conformity_variant_known CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable')),
    CONSTRAINT detection_events_body_sha256_correct_length CHECK (length(body_sha256) = 32),
    CONSTRAINT detection_events_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64),
    CONSTRAINT detection_events_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309),
    CONSTRAINT detection_events_canonical_bytes_bounded CHECK (length(canonical_bytes) BETWEEN 1 AND 1048576)
);

INSERT INTO rododazaz_derived_detection_events_new (detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, tessaly_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts, erased_at)
    SELECT detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, tessaly_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts, NULL
    FROM rododazaz_derived_detection_events;

DROP TABLE rododazaz_derived_detection_events;

ALTER TABLE rododazaz_derived_detection_events_new RENAME TO rododazaz_derived_detection_events;

CREATE INDEX IF NOT EXISTS detection_events_body_sha256
    ON rododazaz_derived_detection_events (body_sha256);

CREATE INDEX IF NOT EXISTS detection_events_detector_ts
    ON rododazaz_derived_detection_events (detector, ts DESC);

CREATE INDEX IF NOT EXISTS detection_events_erased_at
    ON rododazaz_derived_detection_events (erased_at)
    WHERE erased_at IS NOT NULL;

CREATE INDEX IF NOT EXISTS detection_events_trace_id
    ON rododazaz_derived_detection_events (trace_id);
)sql"},
    {81, "trace_events_factor_rollup_plain", R"sql(-- Hourly scoring-factor rollup and its watermark.

CREATE TABLE IF NOT EXISTS trace_events_factor_rollup_1h (
    bucket_start TEXT NOT NULL,
    agent_id_hash TEXT,
    deployment_domain TEXT,
    cohort_scope TEXT,
    cohort_target_id TEXT,
    trace_count INTEGER NOT NULL DEFAULT 0,
    csdma_sum REAL NOT NULL DEFAULT 0,
    csdma_n INTEGER NOT NULL DEFAULT 0,
    k_eff_sum REAL NOT NULL DEFAULT 0,
    k_eff_n INTEGER NOT NULL DEFAULT 0,
    correlation_risk_sum REAL NOT NULL DEFAULT 0,
    correlation_risk_n INTEGER NOT NULL DEFAULT 0,
    override_trace_count INTEGER NOT NULL DEFAULT 0,
    fragility_trace_count INTEGER NOT NULL DEFAULT 0,
    conscience_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    entropy_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    coherence_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count INTEGER NOT NULL DEFAULT 0,
    audit_seq_trace_count INTEGER NOT NULL DEFAULT 0,
    audit_sig_trace_count INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key
    ON trace_events_factor_rollup_1h (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, ''));

CREATE TABLE IF NOT EXISTS trace_events_factor_rollup_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_refreshed_ts TEXT
);

INSERT OR IGNORE INTO trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (1, NULL);
)sql"},
    {83, "trace_events_hybrid_ml_dsa_65", R"sql(-- Hybrid ML-DSA-65 signature of trace events.

ALTER TABLE trace_events ADD COLUMN signature_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pubkey_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pqc_key_id TEXT;

CREATE INDEX IF NOT EXISTS trace_events_pqc_key
    ON trace_events (pqc_key_id, ts DESC)
    WHERE signature_ml_dsa_65 IS NOT NULL;
)sql"},
    {84, "fountain_content", R"sql(-- Fountain-coded content: manifests and symbols.

CREATE TABLE IF NOT EXISTS content_manifest (
    content_id TEXT NOT NULL,
    corpus_kind TEXT NOT NULL,
    manifest_version INTEGER NOT NULL,
    n_source INTEGER NOT NULL,
    k_repair INTEGER NOT NULL,
    symbol_size INTEGER NOT NULL,
    original_content_length INTEGER NOT NULL,
    min_viable_symbols INTEGER NOT NULL,
    symbol_hashes TEXT NOT NULL,
    envelope TEXT NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (content_id, corpus_kind)
);

CREATE TABLE IF NOT EXISTS content_symbols (
    content_id TEXT NOT NULL,
    symbol_id INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes BLOB NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON content_symbols (content_id, retention_priority);
)sql"},
    {85, "wholeness_witness_corpus", R"sql(-- Wholeness witness corpus.

CREATE TABLE IF NOT EXISTS wholeness_witness_corpus (
    peer_id TEXT NOT NULL,
    epoch_id INTEGER NOT NULL,
    observed_at_unix_ms INTEGER NOT NULL,
    claim_namespaces TEXT NOT NULL,
    merkle_root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    witness_version INTEGER NOT NULL,
    signature TEXT NOT NULL,
    signature_ml_dsa_65 TEXT NOT NULL,
    pqc_key_id TEXT NOT NULL,
    admitted_at TEXT NOT NULL,
    PRIMARY KEY (peer_id, epoch_id, observed_at_unix_ms)
);

CREATE INDEX IF NOT EXISTS wholeness_witness_corpus_peer_recency
    ON wholeness_witness_corpus (peer_id, observed_at_unix_ms DESC);
)sql"},
    {86, "content_aggregation", R"sql(-- Aggregation metadata of composite content.

CREATE TABLE IF NOT EXISTS content_aggregation (
    aggregate_content_id TEXT NOT NULL,
    source_corpus_kind TEXT NOT NULL,
    aggregation_level INTEGER NOT NULL,
    fan_in INTEGER NOT NULL,
    member_commitment TEXT NOT NULL,
    aggregation_meta BLOB NOT NULL,
    aggregated_at_unix_ms INTEGER NOT NULL,
    PRIMARY KEY (aggregate_content_id)
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON content_aggregation (aggregation_level, aggregated_at_unix_ms);
)sql"},
    {87, "cc_44322_community_dek_cascade", R"sql(-- Community key epochs, retention copies, member grants and blob epochs.

CREATE TABLE IF NOT EXISTS federation_community_dek_epoch (
    community_key_id TEXT PRIMARY KEY,
    epoch INTEGER NOT NULL CHECK (epoch >= 0) DEFAULT 0,
    rotated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE TABLE IF NOT EXISTS federation_community_dek (
    community_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN ('aes256_gcm_content_master')),
    wrapped_dek TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (community_key_id, epoch)
);

CREATE TABLE IF NOT EXISTS federation_community_dek_member_grants (
    community_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    member_key_id TEXT NOT NULL,
    wrap_algorithm TEXT NOT NULL CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256')),
    wrapped_dek TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (community_key_id, epoch, member_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_dek_member_grants_by_member
    ON federation_community_dek_member_grants (member_key_id);

CREATE TABLE IF NOT EXISTS federation_community_blob_epoch (
    at_rest_sha256 BLOB PRIMARY KEY CHECK (length(at_rest_sha256) = 32),
    community_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL CHECK (epoch >= 0),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
)sql"},
    {88, "federation_scope_blobs", R"sql(-- Opaque symbols of scope-encrypted records.

CREATE TABLE IF NOT EXISTS federation_scope_blobs (
    record_id BLOB NOT NULL,
    symbol_index INTEGER NOT NULL CHECK (symbol_index >= 0),
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    tag BLOB NOT NULL,
    group_dek_epoch INTEGER NOT NULL CHECK (group_dek_epoch >= 0),
    admitted_at TEXT NOT NULL,
    last_accessed_at TEXT NOT NULL,
    PRIMARY KEY (record_id, symbol_index)
);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_accessed
    ON federation_scope_blobs (last_accessed_at ASC);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_admitted
    ON federation_scope_blobs (admitted_at ASC);
)sql"},
    {89, "group_supersede_versioning", R"sql(-- Group versions: superseded families and communities.

ALTER TABLE federation_families ADD COLUMN version INTEGER NOT NULL DEFAULT 1;

ALTER TABLE federation_communities ADD COLUMN version INTEGER NOT NULL DEFAULT 1;

CREATE TABLE IF NOT EXISTS federation_group_versions (
    cohort TEXT NOT NULL CHECK (cohort IN ('family', 'community')),
    group_key_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
    change_authorization TEXT CHECK (change_authorization IS NULL OR json_valid(change_authorization)),
    superseded_at TEXT NOT NULL,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (cohort, group_key_id, version)
);

CREATE INDEX IF NOT EXISTS federation_group_versions_by_group
    ON federation_group_versions (cohort, group_key_id);
)sql"},
};

}  // namespace

// The span takes its length from the array, so a new entry is picked up without a count to
// maintain. It copies nothing and stays valid for the whole run, because kScripts has static
// storage. Callers must read the version from the entry and not compute it from the position:
// versions skip 79 and 82, so index 8 is version 78, index 9 is version 80 and index 11 is version
// 83.
std::span<const EmbeddedScript> scripts_v070_v089() { return kScripts; }

}  // namespace orvim::persist::store::sqlite::detail
