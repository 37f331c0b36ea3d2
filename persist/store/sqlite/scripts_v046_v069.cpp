// Embedded SQLite migration scripts V046 to V069.
//
// A shipped script never changes: its checksum is recorded in the schema
// history of every database it ran on, and a changed text is refused as
// divergent. A change of shape ships as a new script with a higher version.

#include "persist/store/sqlite/migration_scripts.hpp"

namespace orvim::persist::store::sqlite::detail {

namespace {

// Holds the schema steps 46 to 69 as a compile-time table of version, name and SQL text, which a
// single accessor hands out as a read-only view. The steps build on one another, so they must run
// in ascending order: 53 and 61 change the blob table created in 47, 57 indexes the peer table
// from 51, 64 checks columns added in 54, and 69 extends the occurrence table from 59. Tables that
// are altered but not created here, such as dizadozed_contributions, federation_keys,
// federation_attestations, federation_revocations and trace_events, must exist before the first
// step that touches them.
constexpr EmbeddedScript kScripts[] = {
    {46, "federation_announcement", R"sql(-- Federation announcements and their delivery attestations.

ALTER TABLE dizadozed_contributions ADD COLUMN announcement_priority TEXT CHECK (announcement_priority IS NULL OR announcement_priority IN ( 'informational', 'advisory', 'urgent', 'accord_carrier' ));
ALTER TABLE dizadozed_contributions ADD COLUMN announcement_authority_class TEXT CHECK (announcement_authority_class IS NULL OR announcement_authority_class IN ( 'bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord' ));

CREATE INDEX IF NOT EXISTS contributions_announcement_priority
    ON dizadozed_contributions (announcement_priority)
    WHERE announcement_priority IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON dizadozed_contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;

CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_accord_carrier_asymmetry_ins
BEFORE INSERT ON dizadozed_contributions
FOR EACH ROW
WHEN ( (NEW.announcement_priority = 'accord_carrier' AND (NEW.announcement_authority_class IS NULL OR NEW.announcement_authority_class <> 'humanity_accord')) OR (NEW.announcement_authority_class = 'humanity_accord' AND (NEW.announcement_priority IS NULL OR NEW.announcement_priority <> 'accord_carrier')) OR (NEW.subject_kind = 'federation_announcement' AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL)) OR (NEW.subject_kind <> 'federation_announcement' AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL)) )
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)');
END;

CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_accord_carrier_asymmetry_upd
BEFORE UPDATE ON dizadozed_contributions
FOR EACH ROW
WHEN ( (NEW.announcement_priority = 'accord_carrier' AND (NEW.announcement_authority_class IS NULL OR NEW.announcement_authority_class <> 'humanity_accord')) OR (NEW.announcement_authority_class = 'humanity_accord' AND (NEW.announcement_priority IS NULL OR NEW.announcement_priority <> 'accord_carrier')) OR (NEW.subject_kind = 'federation_announcement' AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL)) OR (NEW.subject_kind <> 'federation_announcement' AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL)) )
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)');
END;

CREATE TABLE IF NOT EXISTS dizadozed_federation_delivery_attestations (
    announcement_id TEXT NOT NULL REFERENCES dizadozed_contributions(contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BLOB NOT NULL CHECK (length(announcement_canonical_hash) = 32),
    peer_key_id TEXT NOT NULL,
    peer_pubkey_ed25519_base64 TEXT NOT NULL,
    received_at TEXT NOT NULL,
    transport_id TEXT NOT NULL CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical BLOB NOT NULL CHECK (length(signature_classical) = 64),
    signature_pqc BLOB CHECK (signature_pqc IS NULL OR length(signature_pqc) = 3309),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON dizadozed_federation_delivery_attestations (peer_key_id);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON dizadozed_federation_delivery_attestations (received_at);
)sql"},
    {47, "federation_blobs", R"sql(-- Content-addressed blobs.

CREATE TABLE IF NOT EXISTS federation_blobs (
    sha256 BLOB PRIMARY KEY CHECK (length(sha256) = 32),
    storage_kind TEXT NOT NULL CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    bytes_inline BLOB,
    external_ref TEXT,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    media_type TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    regions_held TEXT NOT NULL DEFAULT '[]',
    CHECK ( (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL) )
);

CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at
    ON federation_blobs (first_seen_at DESC);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes
    ON federation_blobs (size_bytes);
)sql"},
    {48, "federation_keys_attestation_evidence", R"sql(-- Roles and hardware-attestation evidence of federation keys.

ALTER TABLE federation_keys ADD COLUMN roles TEXT;
ALTER TABLE federation_keys ADD COLUMN attestation_evidence TEXT;

CREATE INDEX IF NOT EXISTS federation_keys_accord_holder_evidence
    ON federation_keys (key_id)
    WHERE identity_type = 'accord_holder';

CREATE TRIGGER IF NOT EXISTS federation_keys_accord_holder_requires_attestation_insert
BEFORE INSERT ON federation_keys
FOR EACH ROW
WHEN NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence (v2.5.0 / ORVIMPersist#102 Ask 8)');
END;

CREATE TRIGGER IF NOT EXISTS federation_keys_accord_holder_requires_attestation_update
BEFORE UPDATE OF identity_type, attestation_evidence ON federation_keys
FOR EACH ROW
WHEN NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence (v2.5.0 / ORVIMPersist#102 Ask 8)');
END;
)sql"},
    {49, "audit_archives", R"sql(-- Archived ranges of the audit chain.

CREATE TABLE IF NOT EXISTS rododazaz_audit_archives (
    archive_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    from_ts TEXT NOT NULL,
    to_ts TEXT NOT NULL,
    rows_archived INTEGER NOT NULL CHECK (rows_archived >= 0),
    chain_anchor BLOB NOT NULL CHECK (length(chain_anchor) = 32),
    archive_bytes BLOB NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (from_ts < to_ts)
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_range
    ON rododazaz_audit_archives (tenant_id, from_ts, to_ts);
)sql"},
    {50, "goals", R"sql(-- Declared goals.

CREATE TABLE IF NOT EXISTS goals (
    goal_id TEXT PRIMARY KEY,
    declared_by_key_id TEXT NOT NULL REFERENCES federation_keys(key_id) ON DELETE RESTRICT,
    declared_at TEXT NOT NULL,
    goal_text TEXT NOT NULL,
    goal_text_canonical TEXT NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id TEXT,
    meta_dimension TEXT NOT NULL CHECK (meta_dimension IN ( 'adaptivity', 'coherence', 'flourishing', 'justice', 'plurality', 'sustainability', 'wonder' )),
    meta_rationale TEXT NOT NULL,
    meta_deliberation TEXT,
    retired_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    persist_row_hash TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant CHECK ( (scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL) OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL) )
);

CREATE INDEX IF NOT EXISTS goals_declared_by_key_id
    ON goals (declared_by_key_id);

CREATE INDEX IF NOT EXISTS goals_meta_dimension
    ON goals (meta_dimension);

CREATE INDEX IF NOT EXISTS goals_retired_at_live
    ON goals (retired_at)
    WHERE retired_at IS NULL;

CREATE INDEX IF NOT EXISTS goals_scope_cohort
    ON goals (scope_kind, scope_cohort_id)
    WHERE scope_kind = 'cohort';
)sql"},
    {51, "federation_peer_metadata", R"sql(-- Operator metadata about peers.

CREATE TABLE IF NOT EXISTS federation_peer_metadata (
    key_id TEXT NOT NULL PRIMARY KEY REFERENCES federation_keys(key_id) ON DELETE CASCADE,
    alias TEXT,
    trust TEXT NOT NULL CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')) DEFAULT 'untrusted',
    notes TEXT,
    policy_blob TEXT,
    transport_identity TEXT,
    removed_at TEXT,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_alias
    ON federation_peer_metadata (alias)
    WHERE alias IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_fpm_trust
    ON federation_peer_metadata (trust)
    WHERE removed_at IS NULL;
)sql"},
    {52, "blackhole_rules", R"sql(-- Durable deny-list of network identities.

CREATE TABLE IF NOT EXISTS blackhole_rules (
    identity_hash BLOB NOT NULL PRIMARY KEY,
    until TEXT,
    reason TEXT,
    added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    hits INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_blackhole_until
    ON blackhole_rules (until)
    WHERE until IS NOT NULL;
)sql"},
    {53, "federation_blobs_access_tracking", R"sql(-- Access tracking of blobs for eviction.

ALTER TABLE federation_blobs ADD COLUMN last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00+00:00';
ALTER TABLE federation_blobs ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;

UPDATE federation_blobs
    SET last_accessed_at = first_seen_at
    WHERE last_accessed_at = '1970-01-01T00:00:00+00:00';

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON federation_blobs (last_accessed_at ASC, access_count ASC);
)sql"},
    {54, "media_sharing", R"sql(-- Media sharing: content digests, key grants, takedown notices and scheduled takedowns.

ALTER TABLE dizadozed_contributions ADD COLUMN media_content_sha256 TEXT CHECK (media_content_sha256 IS NULL OR (length(media_content_sha256) = 64 AND media_content_sha256 GLOB '[0-9a-f]*'));
ALTER TABLE dizadozed_contributions ADD COLUMN key_grant_recipient_key_id TEXT;
ALTER TABLE dizadozed_contributions ADD COLUMN takedown_legal_basis TEXT CHECK (takedown_legal_basis IS NULL OR takedown_legal_basis IN ( 'dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip', 'community_standards', 'perceptual_hash_csam', 'osa_illegal_content', 'avmsd_age_inappropriate', 'court_order' ));

CREATE INDEX IF NOT EXISTS contributions_media_content_sha256
    ON dizadozed_contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON dizadozed_contributions (key_grant_recipient_key_id)
    WHERE key_grant_recipient_key_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis
    ON dizadozed_contributions (takedown_legal_basis)
    WHERE takedown_legal_basis IS NOT NULL;

CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_takedown_asymmetry_ins
BEFORE INSERT ON dizadozed_contributions
FOR EACH ROW
WHEN ( (NEW.subject_kind = 'takedown_notice' AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL)) OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL) )
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;

CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_takedown_asymmetry_upd
BEFORE UPDATE ON dizadozed_contributions
FOR EACH ROW
WHEN ( (NEW.subject_kind = 'takedown_notice' AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL)) OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL) )
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;

CREATE TABLE IF NOT EXISTS dizadozed_scheduled_takedown_actions (
    notice_contribution_id TEXT NOT NULL PRIMARY KEY REFERENCES dizadozed_contributions(contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending
    ON dizadozed_scheduled_takedown_actions (scheduled_eviction_at)
    WHERE status = 'pending';
)sql"},
    {55, "qjt_06_subject_key_ids", R"sql(-- Further subjects of an attestation and admission-rule withdrawal.

ALTER TABLE federation_attestations ADD COLUMN subject_key_ids TEXT NOT NULL CHECK (json_valid(subject_key_ids) AND json_type(subject_key_ids) = 'array') DEFAULT '[]';
ALTER TABLE federation_attestations ADD COLUMN withdraws_admission_rule INTEGER CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);

CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON federation_attestations (withdraws_admission_rule)
    WHERE withdraws_admission_rule IS NOT NULL;
)sql"},
    {56, "qjt_06_cohort_scope_and_consent_record", R"sql(-- Cohort scope of attestations, canonical identity bindings, consent records and their deadlines.

ALTER TABLE federation_attestations ADD COLUMN cohort_scope TEXT NOT NULL CHECK (cohort_scope IN ( 'self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation' )) DEFAULT 'federation';

CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON federation_attestations (cohort_scope)
    WHERE cohort_scope != 'federation';

CREATE TABLE IF NOT EXISTS identity_canonical_binding (
    canonical_hash TEXT NOT NULL PRIMARY KEY,
    federation_key_id TEXT NOT NULL REFERENCES federation_keys(key_id) ON DELETE CASCADE,
    bound_at TEXT NOT NULL,
    binding_attestation_id TEXT REFERENCES federation_attestations(attestation_id) ON DELETE SET NULL,
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_identity_canonical_binding_federation_key_id
    ON identity_canonical_binding (federation_key_id);

ALTER TABLE dizadozed_contributions ADD COLUMN consent_record_subject_key_id TEXT;
ALTER TABLE dizadozed_contributions ADD COLUMN consent_record_stance TEXT CHECK (consent_record_stance IS NULL OR consent_record_stance IN ('granted', 'revoked', 'expired'));
ALTER TABLE dizadozed_contributions ADD COLUMN consent_record_bilateral_pair_id TEXT;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON dizadozed_contributions (consent_record_subject_key_id)
    WHERE consent_record_subject_key_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_consent_record_stance
    ON dizadozed_contributions (consent_record_stance)
    WHERE consent_record_stance IS NOT NULL;

CREATE TRIGGER IF NOT EXISTS contributions_consent_record_insert_check
BEFORE INSERT ON dizadozed_contributions
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance')
        WHERE NEW.subject_kind = 'consent_record' AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL);
    SELECT RAISE(ABORT, 'consent_record columns must be NULL when subject_kind <> consent_record')
        WHERE NEW.subject_kind <> 'consent_record' AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL);
END;

CREATE TABLE IF NOT EXISTS dizadozed_consent_sla_watch (
    target_contribution_id TEXT NOT NULL REFERENCES dizadozed_contributions(contribution_id) ON DELETE CASCADE,
    subject_key_id TEXT NOT NULL,
    revocation_at TEXT NOT NULL,
    deadline_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);

CREATE INDEX IF NOT EXISTS idx_consent_sla_watch_pending
    ON dizadozed_consent_sla_watch (deadline_at)
    WHERE status = 'pending';

CREATE TABLE IF NOT EXISTS dizadozed_revocation_promotion_watch (
    revocation_contribution_id TEXT NOT NULL PRIMARY KEY REFERENCES dizadozed_contributions(contribution_id) ON DELETE CASCADE,
    admitted_at TEXT NOT NULL,
    promotion_deadline_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_revocation_promotion_watch_pending
    ON dizadozed_revocation_promotion_watch (promotion_deadline_at)
    WHERE status = 'pending';
)sql"},
    {57, "peer_metadata_cohort_scope_index", R"sql(-- Index of the cohort scope in live peer policies.

CREATE INDEX IF NOT EXISTS federation_peer_metadata_cohort_scope
    ON federation_peer_metadata (json_extract(policy_blob, '$.cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;
)sql"},
    {58, "federation_revocations_verify_coord_r1_q1", R"sql(-- Observed region of revocations and the cross-region quorum state.

ALTER TABLE federation_revocations ADD COLUMN observed_region TEXT NOT NULL CHECK (observed_region IN ('us', 'eu', 'apac')) DEFAULT 'us';

CREATE INDEX IF NOT EXISTS federation_revocations_observed_region
    ON federation_revocations (observed_region, revoked_key_id, scrub_timestamp DESC)
    WHERE observed_region != 'us';

CREATE TABLE IF NOT EXISTS federation_revocation_quorum_state (
    revocation_id TEXT PRIMARY KEY REFERENCES federation_revocations(revocation_id) ON DELETE CASCADE,
    us_observed_at TEXT,
    eu_observed_at TEXT,
    apac_observed_at TEXT,
    quorum_reached_at TEXT,
    quorum_weight INTEGER NOT NULL CHECK (quorum_weight BETWEEN 1 AND 3) DEFAULT 1,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_committed
    ON federation_revocation_quorum_state (quorum_reached_at DESC)
    WHERE quorum_reached_at IS NOT NULL;

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_pending
    ON federation_revocation_quorum_state (revocation_id, quorum_weight);
)sql"},
    {59, "qjt_07_identity_occurrence_and_family", R"sql(-- Identity occurrences and families.

CREATE TABLE IF NOT EXISTS federation_identity_occurrences (
    identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    device_class TEXT NOT NULL CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON federation_identity_occurrences (identity_key_id);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON federation_identity_occurrences (occurrence_key_id);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON federation_identity_occurrences (occurrence_key_id)
    WHERE valid_until IS NULL;

CREATE TABLE IF NOT EXISTS federation_families (
    family_key_id TEXT PRIMARY KEY REFERENCES federation_keys(key_id),
    family_name TEXT NOT NULL,
    members TEXT NOT NULL CHECK (json_type(members) = 'array') DEFAULT '[]',
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched INTEGER NOT NULL CHECK (consensus_protocol_entrenched IN (0, 1)) DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON federation_families (family_key_id)
    WHERE consensus_protocol_entrenched = 1;
)sql"},
    {60, "v4_0_communities_and_das_indexes", R"sql(-- Communities; cohort scope of trace events and the scope-aware indexes.

CREATE TABLE IF NOT EXISTS federation_communities (
    community_key_id TEXT PRIMARY KEY,
    community_name TEXT NOT NULL,
    members TEXT NOT NULL,
    founded_at TEXT NOT NULL,
    consensus_protocol TEXT NOT NULL,
    policy_blob TEXT,
    persist_row_hash TEXT NOT NULL,
    CHECK (consensus_protocol GLOB 'founder_only' OR consensus_protocol GLOB 'unanimous' OR consensus_protocol GLOB 'majority' OR consensus_protocol GLOB 'quorum:*/*' OR consensus_protocol GLOB 'weighted:?*' OR consensus_protocol GLOB 'custom:?*')
);

ALTER TABLE trace_events ADD COLUMN cohort_scope TEXT NOT NULL DEFAULT 'federation';
ALTER TABLE trace_events ADD COLUMN cohort_target_id TEXT;

CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_insert_check
BEFORE INSERT ON trace_events
FOR EACH ROW
WHEN NEW.cohort_scope NOT IN ('self','family','community','affiliations','species','biosphere','federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_update_check
BEFORE UPDATE ON trace_events
FOR EACH ROW
WHEN NEW.cohort_scope NOT IN ('self','family','community','affiliations','species','biosphere','federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE INDEX IF NOT EXISTS idx_trace_events_v060_repository_stats
    ON trace_events (cohort_scope, cohort_target_id, ts, deployment_domain, trace_id);

CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);

CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON federation_attestations (scrub_key_id, cohort_scope);
)sql"},
    {61, "federation_blobs_chunk_dag_storage_kind", R"sql(-- Blobs may hold a chunk-graph manifest (table rebuilt).

PRAGMA defer_foreign_keys = ON;

CREATE TABLE federation_blobs_new (
    sha256 BLOB PRIMARY KEY CHECK (length(sha256) = 32),
    storage_kind TEXT NOT NULL CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag')),
    bytes_inline BLOB,
    external_ref TEXT,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    media_type TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    regions_held TEXT NOT NULL DEFAULT '[]',
    last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00+00:00',
    access_count INTEGER NOT NULL DEFAULT 0,
    CHECK ( (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind = 'chunk_dag' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL) )
);

INSERT INTO federation_blobs_new (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, first_seen_at, regions_held, last_accessed_at, access_count)
    SELECT sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, first_seen_at, regions_held, last_accessed_at, access_count
    FROM federation_blobs;

DROP TABLE federation_blobs;

ALTER TABLE federation_blobs_new RENAME TO federation_blobs;

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON federation_blobs (last_accessed_at ASC, access_count ASC);

CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at
    ON federation_blobs (first_seen_at DESC);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes
    ON federation_blobs (size_bytes);
)sql"},
    {62, "federation_stream_chunks", R"sql(-- Chunk index of live streams.

CREATE TABLE IF NOT EXISTS federation_stream_chunks (
    stream_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    chunk_sha BLOB NOT NULL CHECK (length(chunk_sha) = 32),
    epoch INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    sealed_at TEXT NULL,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch
    ON federation_stream_chunks (stream_id, epoch);
)sql"},
    {63, "federation_stream_sth", R"sql(-- Signed tree heads of streams.

CREATE TABLE IF NOT EXISTS federation_stream_sth (
    stream_id TEXT NOT NULL,
    tree_size INTEGER NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 0,
    root_hash BLOB NOT NULL CHECK (length(root_hash) = 32),
    signed_at TEXT NOT NULL,
    producer_key_id TEXT NOT NULL,
    signature_blob BLOB NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size
    ON federation_stream_sth (stream_id, tree_size DESC);
)sql"},
    {64, "key_grant_stream_epoch_addressing", R"sql(-- Key grants addressed by stream and epoch.

ALTER TABLE dizadozed_contributions ADD COLUMN key_grant_stream_id TEXT;
ALTER TABLE dizadozed_contributions ADD COLUMN key_grant_stream_epoch INTEGER;

CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON dizadozed_contributions (key_grant_stream_id, key_grant_stream_epoch)
    WHERE key_grant_stream_id IS NOT NULL;

DROP TRIGGER IF EXISTS dizadozed_contributions_key_grant_asymmetry_ins;
CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_key_grant_asymmetry_ins
BEFORE INSERT ON dizadozed_contributions
FOR EACH ROW
WHEN ( (NEW.subject_kind = 'key_grant' AND NOT ( NEW.key_grant_recipient_key_id IS NOT NULL AND ( (NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL) OR (NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL AND NEW.media_content_sha256 IS NULL) ) )) OR (NEW.subject_kind <> 'key_grant' AND (NEW.key_grant_recipient_key_id IS NOT NULL OR NEW.key_grant_stream_id IS NOT NULL OR NEW.key_grant_stream_epoch IS NOT NULL)) )
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;

DROP TRIGGER IF EXISTS dizadozed_contributions_key_grant_asymmetry_upd;
CREATE TRIGGER IF NOT EXISTS dizadozed_contributions_key_grant_asymmetry_upd
BEFORE UPDATE ON dizadozed_contributions
FOR EACH ROW
WHEN ( (NEW.subject_kind = 'key_grant' AND NOT ( NEW.key_grant_recipient_key_id IS NOT NULL AND ( (NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL) OR (NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL AND NEW.media_content_sha256 IS NULL) ) )) OR (NEW.subject_kind <> 'key_grant' AND (NEW.key_grant_recipient_key_id IS NOT NULL OR NEW.key_grant_stream_id IS NOT NULL OR NEW.key_grant_stream_epoch IS NOT NULL)) )
BEGIN
    SELECT RAISE(ABORT, 'dizadozed_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;
)sql"},
    {65, "federation_stream_delivery_receipts", R"sql(-- Delivery receipts of stream chunks.

CREATE TABLE IF NOT EXISTS federation_stream_delivery_receipts (
    stream_id TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 0,
    k INTEGER NOT NULL,
    chunk_root BLOB NOT NULL CHECK (length(chunk_root) = 32),
    signature_blob BLOB NOT NULL,
    received_at TEXT NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON federation_stream_delivery_receipts (stream_id, k);
)sql"},
    {66, "federation_attestations_tier", R"sql(-- Local and federation tiers of attestations.

ALTER TABLE federation_attestations ADD COLUMN tier TEXT NOT NULL CHECK (tier IN ('local', 'federation')) DEFAULT 'federation';
ALTER TABLE federation_attestations ADD COLUMN promoted_at TEXT;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON federation_attestations (tier)
    WHERE tier = 'local';

DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_ins;
CREATE TRIGGER IF NOT EXISTS federation_attestations_federation_tier_signed_ins
BEFORE INSERT ON federation_attestations
FOR EACH ROW
WHEN (NEW.tier = 'federation' AND NEW.scrub_signature_classical = '')
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; QJT §10.1.5 AV-60). A deferred-signature row must be tier=local.');
END;

DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_upd;
CREATE TRIGGER IF NOT EXISTS federation_attestations_federation_tier_signed_upd
BEFORE UPDATE ON federation_attestations
FOR EACH ROW
WHEN (NEW.tier = 'federation' AND NEW.scrub_signature_classical = '')
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; QJT §10.1.5 AV-60). A deferred-signature row must be tier=local.');
END;
)sql"},
    {67, "qjt_11_7_membership_revocations", R"sql(-- Membership revocations of occurrences, families and communities.

CREATE TABLE IF NOT EXISTS federation_identity_occurrence_revocations (
    identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array') DEFAULT '[]',
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON federation_identity_occurrence_revocations (occurrence_key_id);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON federation_identity_occurrence_revocations (effective_at);

CREATE TABLE IF NOT EXISTS federation_family_membership_revocations (
    family_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array') DEFAULT '[]',
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member
    ON federation_family_membership_revocations (removed_identity_key_id);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON federation_family_membership_revocations (effective_at);

CREATE TABLE IF NOT EXISTS federation_community_membership_revocations (
    community_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    removed_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    reason TEXT,
    witness_set TEXT NOT NULL CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array') DEFAULT '[]',
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member
    ON federation_community_membership_revocations (removed_identity_key_id);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON federation_community_membership_revocations (effective_at);
)sql"},
    {68, "qjt_08_location_proofs", R"sql(-- Location proofs.

CREATE TABLE IF NOT EXISTS federation_location_proofs (
    subject_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    cell_id TEXT NOT NULL,
    cell_resolution INTEGER NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at TEXT NOT NULL,
    valid_until TEXT,
    attestation_evidence BLOB,
    withdrawn_at TEXT,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX IF NOT EXISTS federation_location_proofs_by_cell
    ON federation_location_proofs (cell_id);

CREATE INDEX IF NOT EXISTS federation_location_proofs_by_subject_live
    ON federation_location_proofs (subject_key_id)
    WHERE withdrawn_at IS NULL;
)sql"},
    {69, "qjt_018_occurrence_encryption_pubkeys", R"sql(-- Content-encryption public keys of occurrences.

ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_x25519_base64 TEXT;
ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_ml_kem_768_base64 TEXT;
)sql"},
};

}  // namespace

// Returns a view and copies nothing. kScripts has static storage duration, so the span and the SQL
// text behind it stay valid for the whole run, and callers in other translation units can reach
// the array only through this function. The span takes its length from the array type, so a new
// entry is included without a change here, and the scripts come in the order in which they are
// written above.
std::span<const EmbeddedScript> scripts_v046_v069() { return kScripts; }

}  // namespace orvim::persist::store::sqlite::detail
