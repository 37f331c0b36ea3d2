// Embedded Postgres migration scripts V046 to V069.
//
// A shipped script never changes: its checksum is recorded in the schema
// history of every database it ran on, and a changed text is refused as
// divergent. A change of shape ships as a new script with a higher version.

#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {

namespace {

// Supplies the SQL of 24 further Postgres migrations, versions 46 to 69 without a gap, as a
// constant table and a function that returns a view of it. Several tables grow in steps, which
// fixes the order: federation_blobs is created in 47 and changed in 53 and 61, while contributions
// gains columns and cross-column checks in 46, 54, 56 and 64. Occurrences from 59 get their
// encryption keys in 69. Much of the text consists of CHECK constraints that tie a row's kind to
// the columns it must or must not fill.
constexpr EmbeddedScript kScripts[] = {
    {46, "federation_announcement", R"sql(-- Federation announcements and their delivery attestations.

ALTER TABLE dizadozed.contributions ADD COLUMN announcement_priority TEXT CHECK (announcement_priority IS NULL OR announcement_priority IN ( 'informational', 'advisory', 'urgent', 'accord_carrier' ));
ALTER TABLE dizadozed.contributions ADD COLUMN announcement_authority_class TEXT CHECK (announcement_authority_class IS NULL OR announcement_authority_class IN ( 'bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord' ));

CREATE INDEX IF NOT EXISTS contributions_announcement_priority
    ON dizadozed.contributions (announcement_priority)
    WHERE announcement_priority IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON dizadozed.contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;

ALTER TABLE dizadozed.contributions ADD CONSTRAINT contributions_accord_carrier_asymmetry CHECK (NOT (( (announcement_priority = 'accord_carrier' AND (announcement_authority_class IS NULL OR announcement_authority_class <> 'humanity_accord')) OR (announcement_authority_class = 'humanity_accord' AND (announcement_priority IS NULL OR announcement_priority <> 'accord_carrier')) OR (subject_kind = 'federation_announcement' AND (announcement_priority IS NULL OR announcement_authority_class IS NULL)) OR (subject_kind <> 'federation_announcement' AND (announcement_priority IS NOT NULL OR announcement_authority_class IS NOT NULL)) )));

CREATE TABLE IF NOT EXISTS dizadozed.federation_delivery_attestations (
    announcement_id TEXT NOT NULL REFERENCES dizadozed.contributions(contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BYTEA NOT NULL CHECK (octet_length(announcement_canonical_hash) = 32),
    peer_key_id TEXT NOT NULL,
    peer_pubkey_ed25519_base64 TEXT NOT NULL,
    received_at TIMESTAMPTZ NOT NULL,
    transport_id TEXT NOT NULL CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical BYTEA NOT NULL CHECK (octet_length(signature_classical) = 64),
    signature_pqc BYTEA CHECK (signature_pqc IS NULL OR octet_length(signature_pqc) = 3309),
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON dizadozed.federation_delivery_attestations (peer_key_id);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON dizadozed.federation_delivery_attestations (received_at);
)sql"},
    {47, "federation_blobs", R"sql(-- Content-addressed blobs.

CREATE TABLE IF NOT EXISTS rododazaz.federation_blobs (
    sha256 BYTEA PRIMARY KEY CHECK (octet_length(sha256) = 32),
    storage_kind TEXT NOT NULL CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    bytes_inline BYTEA,
    external_ref TEXT,
    size_bytes BIGINT NOT NULL CHECK (size_bytes >= 0),
    media_type TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    regions_held JSONB NOT NULL DEFAULT '[]',
    CHECK ( (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL) )
);

CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at
    ON rododazaz.federation_blobs (first_seen_at DESC);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes
    ON rododazaz.federation_blobs (size_bytes);
)sql"},
    {48, "federation_keys_attestation_evidence", R"sql(-- Roles and hardware-attestation evidence of federation keys.

ALTER TABLE rododazaz.federation_keys ADD COLUMN roles TEXT[];
ALTER TABLE rododazaz.federation_keys ADD COLUMN attestation_evidence JSONB;

CREATE INDEX IF NOT EXISTS federation_keys_accord_holder_evidence
    ON rododazaz.federation_keys (key_id)
    WHERE identity_type = 'accord_holder';

ALTER TABLE rododazaz.federation_keys ADD CONSTRAINT federation_keys_accord_holder_requires_attestation CHECK (NOT (identity_type = 'accord_holder' AND attestation_evidence IS NULL));
)sql"},
    {49, "audit_archives", R"sql(-- Archived ranges of the audit chain.

CREATE TABLE IF NOT EXISTS rododazaz.audit_archives (
    archive_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    from_ts TIMESTAMPTZ NOT NULL,
    to_ts TIMESTAMPTZ NOT NULL,
    rows_archived BIGINT NOT NULL CHECK (rows_archived >= 0),
    chain_anchor BYTEA NOT NULL CHECK (octet_length(chain_anchor) = 32),
    archive_bytes BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CHECK (from_ts < to_ts)
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_range
    ON rododazaz.audit_archives (tenant_id, from_ts, to_ts);
)sql"},
    {50, "goals", R"sql(-- Declared goals.

CREATE TABLE IF NOT EXISTS rododazaz.goals (
    goal_id UUID PRIMARY KEY,
    declared_by_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id) ON DELETE RESTRICT,
    declared_at TIMESTAMPTZ NOT NULL,
    goal_text TEXT NOT NULL,
    goal_text_canonical TEXT NOT NULL,
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id TEXT,
    meta_dimension TEXT NOT NULL CHECK (meta_dimension IN ( 'adaptivity', 'coherence', 'flourishing', 'justice', 'plurality', 'sustainability', 'wonder' )),
    meta_rationale TEXT NOT NULL,
    meta_deliberation JSONB,
    retired_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    persist_row_hash TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant CHECK ( (scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL) OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL) )
);

CREATE INDEX IF NOT EXISTS goals_declared_by_key_id
    ON rododazaz.goals (declared_by_key_id);

CREATE INDEX IF NOT EXISTS goals_meta_dimension
    ON rododazaz.goals (meta_dimension);

CREATE INDEX IF NOT EXISTS goals_retired_at_live
    ON rododazaz.goals (retired_at)
    WHERE retired_at IS NULL;

CREATE INDEX IF NOT EXISTS goals_scope_cohort
    ON rododazaz.goals (scope_kind, scope_cohort_id)
    WHERE scope_kind = 'cohort';
)sql"},
    {51, "federation_peer_metadata", R"sql(-- Operator metadata about peers.

CREATE TABLE IF NOT EXISTS rododazaz.federation_peer_metadata (
    key_id TEXT NOT NULL PRIMARY KEY REFERENCES rododazaz.federation_keys(key_id) ON DELETE CASCADE,
    alias TEXT,
    trust TEXT NOT NULL CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')) DEFAULT 'untrusted',
    notes TEXT,
    policy_blob JSONB,
    transport_identity TEXT,
    removed_at TIMESTAMPTZ,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_alias
    ON rododazaz.federation_peer_metadata (alias)
    WHERE alias IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_fpm_trust
    ON rododazaz.federation_peer_metadata (trust)
    WHERE removed_at IS NULL;
)sql"},
    {52, "blackhole_rules", R"sql(-- Durable deny-list of network identities.

CREATE TABLE IF NOT EXISTS rododazaz.blackhole_rules (
    identity_hash BYTEA NOT NULL PRIMARY KEY,
    until TIMESTAMPTZ,
    reason TEXT,
    added_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    hits BIGINT NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_blackhole_until
    ON rododazaz.blackhole_rules (until)
    WHERE until IS NOT NULL;
)sql"},
    {53, "federation_blobs_access_tracking", R"sql(-- Access tracking of blobs for eviction.

ALTER TABLE rododazaz.federation_blobs ADD COLUMN last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT '1970-01-01T00:00:00+00:00';
ALTER TABLE rododazaz.federation_blobs ADD COLUMN access_count BIGINT NOT NULL DEFAULT 0;

UPDATE rododazaz.federation_blobs
    SET last_accessed_at = first_seen_at
    WHERE last_accessed_at = '1970-01-01T00:00:00+00:00';

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON rododazaz.federation_blobs (last_accessed_at ASC, access_count ASC);
)sql"},
    {54, "media_sharing", R"sql(-- Media sharing: content digests, key grants, takedown notices and scheduled takedowns.

ALTER TABLE dizadozed.contributions ADD COLUMN media_content_sha256 TEXT CHECK (media_content_sha256 IS NULL OR media_content_sha256 ~ '^[0-9a-f]{64}$');
ALTER TABLE dizadozed.contributions ADD COLUMN key_grant_recipient_key_id TEXT;
ALTER TABLE dizadozed.contributions ADD COLUMN takedown_legal_basis TEXT CHECK (takedown_legal_basis IS NULL OR takedown_legal_basis IN ( 'dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip', 'community_standards', 'perceptual_hash_csam', 'osa_illegal_content', 'avmsd_age_inappropriate', 'court_order' ));

CREATE INDEX IF NOT EXISTS contributions_media_content_sha256
    ON dizadozed.contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON dizadozed.contributions (key_grant_recipient_key_id)
    WHERE key_grant_recipient_key_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis
    ON dizadozed.contributions (takedown_legal_basis)
    WHERE takedown_legal_basis IS NOT NULL;

ALTER TABLE dizadozed.contributions ADD CONSTRAINT contributions_takedown_asymmetry CHECK (NOT (( (subject_kind = 'takedown_notice' AND (media_content_sha256 IS NULL OR takedown_legal_basis IS NULL)) OR (subject_kind <> 'takedown_notice' AND takedown_legal_basis IS NOT NULL) )));

CREATE TABLE IF NOT EXISTS dizadozed.scheduled_takedown_actions (
    notice_contribution_id TEXT NOT NULL PRIMARY KEY REFERENCES dizadozed.contributions(contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at TIMESTAMPTZ NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending
    ON dizadozed.scheduled_takedown_actions (scheduled_eviction_at)
    WHERE status = 'pending';
)sql"},
    {55, "qjt_06_subject_key_ids", R"sql(-- Further subjects of an attestation and admission-rule withdrawal.

ALTER TABLE rododazaz.federation_attestations ADD COLUMN subject_key_ids JSONB NOT NULL CHECK (jsonb_typeof(subject_key_ids) = 'array') DEFAULT '[]';
ALTER TABLE rododazaz.federation_attestations ADD COLUMN withdraws_admission_rule SMALLINT CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);

CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON rododazaz.federation_attestations (withdraws_admission_rule)
    WHERE withdraws_admission_rule IS NOT NULL;
)sql"},
    {56, "qjt_06_cohort_scope_and_consent_record", R"sql(-- Cohort scope of attestations, canonical identity bindings, consent records and their deadlines.

ALTER TABLE rododazaz.federation_attestations ADD COLUMN cohort_scope TEXT NOT NULL CHECK (cohort_scope IN ( 'self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation' )) DEFAULT 'federation';

CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON rododazaz.federation_attestations (cohort_scope)
    WHERE cohort_scope != 'federation';

CREATE TABLE IF NOT EXISTS rododazaz.identity_canonical_binding (
    canonical_hash TEXT NOT NULL PRIMARY KEY,
    federation_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id) ON DELETE CASCADE,
    bound_at TIMESTAMPTZ NOT NULL,
    binding_attestation_id UUID REFERENCES rododazaz.federation_attestations(attestation_id) ON DELETE SET NULL,
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_identity_canonical_binding_federation_key_id
    ON rododazaz.identity_canonical_binding (federation_key_id);

ALTER TABLE dizadozed.contributions ADD COLUMN consent_record_subject_key_id TEXT;
ALTER TABLE dizadozed.contributions ADD COLUMN consent_record_stance TEXT CHECK (consent_record_stance IS NULL OR consent_record_stance IN ('granted', 'revoked', 'expired'));
ALTER TABLE dizadozed.contributions ADD COLUMN consent_record_bilateral_pair_id TEXT;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON dizadozed.contributions (consent_record_subject_key_id)
    WHERE consent_record_subject_key_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS contributions_consent_record_stance
    ON dizadozed.contributions (consent_record_stance)
    WHERE consent_record_stance IS NOT NULL;

ALTER TABLE dizadozed.contributions ADD CONSTRAINT contributions_consent_record_fields CHECK (
    NOT (subject_kind = 'consent_record' AND (consent_record_subject_key_id IS NULL OR consent_record_stance IS NULL))
    AND NOT (subject_kind <> 'consent_record' AND (consent_record_subject_key_id IS NOT NULL OR consent_record_stance IS NOT NULL)));

CREATE TABLE IF NOT EXISTS dizadozed.consent_sla_watch (
    target_contribution_id TEXT NOT NULL REFERENCES dizadozed.contributions(contribution_id) ON DELETE CASCADE,
    subject_key_id TEXT NOT NULL,
    revocation_at TIMESTAMPTZ NOT NULL,
    deadline_at TIMESTAMPTZ NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);

CREATE INDEX IF NOT EXISTS idx_consent_sla_watch_pending
    ON dizadozed.consent_sla_watch (deadline_at)
    WHERE status = 'pending';

CREATE TABLE IF NOT EXISTS dizadozed.revocation_promotion_watch (
    revocation_contribution_id TEXT NOT NULL PRIMARY KEY REFERENCES dizadozed.contributions(contribution_id) ON DELETE CASCADE,
    admitted_at TIMESTAMPTZ NOT NULL,
    promotion_deadline_at TIMESTAMPTZ NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_revocation_promotion_watch_pending
    ON dizadozed.revocation_promotion_watch (promotion_deadline_at)
    WHERE status = 'pending';
)sql"},
    {57, "peer_metadata_cohort_scope_index", R"sql(-- Index of the cohort scope in live peer policies.

CREATE INDEX IF NOT EXISTS federation_peer_metadata_cohort_scope
    ON rododazaz.federation_peer_metadata ((policy_blob->>'cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;
)sql"},
    {58, "federation_revocations_verify_coord_r1_q1", R"sql(-- Observed region of revocations and the cross-region quorum state.

ALTER TABLE rododazaz.federation_revocations ADD COLUMN observed_region TEXT NOT NULL CHECK (observed_region IN ('us', 'eu', 'apac')) DEFAULT 'us';

CREATE INDEX IF NOT EXISTS federation_revocations_observed_region
    ON rododazaz.federation_revocations (observed_region, revoked_key_id, scrub_timestamp DESC)
    WHERE observed_region != 'us';

CREATE TABLE IF NOT EXISTS rododazaz.federation_revocation_quorum_state (
    revocation_id UUID PRIMARY KEY REFERENCES rododazaz.federation_revocations(revocation_id) ON DELETE CASCADE,
    us_observed_at TIMESTAMPTZ,
    eu_observed_at TIMESTAMPTZ,
    apac_observed_at TIMESTAMPTZ,
    quorum_reached_at TIMESTAMPTZ,
    quorum_weight BIGINT NOT NULL CHECK (quorum_weight BETWEEN 1 AND 3) DEFAULT 1,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_committed
    ON rododazaz.federation_revocation_quorum_state (quorum_reached_at DESC)
    WHERE quorum_reached_at IS NOT NULL;

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_pending
    ON rododazaz.federation_revocation_quorum_state (revocation_id, quorum_weight);
)sql"},
    {59, "qjt_07_identity_occurrence_and_family", R"sql(-- Identity occurrences and families.

CREATE TABLE IF NOT EXISTS rododazaz.federation_identity_occurrences (
    identity_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    device_class TEXT NOT NULL CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON rododazaz.federation_identity_occurrences (identity_key_id);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON rododazaz.federation_identity_occurrences (occurrence_key_id);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON rododazaz.federation_identity_occurrences (occurrence_key_id)
    WHERE valid_until IS NULL;

CREATE TABLE IF NOT EXISTS rododazaz.federation_families (
    family_key_id TEXT PRIMARY KEY REFERENCES rododazaz.federation_keys(key_id),
    family_name TEXT NOT NULL,
    members JSONB NOT NULL CHECK (jsonb_typeof(members) = 'array') DEFAULT '[]',
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    consensus_protocol_entrenched BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON rododazaz.federation_families (family_key_id)
    WHERE consensus_protocol_entrenched;
)sql"},
    {60, "v4_0_communities_and_das_indexes", R"sql(-- Communities; cohort scope of trace events and the scope-aware indexes.

CREATE TABLE IF NOT EXISTS rododazaz.federation_communities (
    community_key_id TEXT PRIMARY KEY,
    community_name TEXT NOT NULL,
    members JSONB NOT NULL,
    founded_at TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    policy_blob JSONB,
    persist_row_hash TEXT NOT NULL,
    CONSTRAINT federation_communities_consensus_protocol_form CHECK (consensus_protocol ~ '^(founder_only|unanimous|majority|quorum:[0-9]+/[0-9]+|weighted:.+|custom:.+)$')
);

ALTER TABLE rododazaz.trace_events ADD COLUMN cohort_scope TEXT NOT NULL DEFAULT 'federation';
ALTER TABLE rododazaz.trace_events ADD COLUMN cohort_target_id TEXT;

ALTER TABLE rododazaz.trace_events ADD CONSTRAINT trace_events_cohort_scope_closed_set CHECK (NOT (cohort_scope NOT IN ('self','family','community','affiliations','species','biosphere','federation')));

CREATE INDEX IF NOT EXISTS idx_trace_events_v060_repository_stats
    ON rododazaz.trace_events (cohort_scope, cohort_target_id, ts, deployment_domain, trace_id);

CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON rododazaz.federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);

CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON rododazaz.federation_attestations (scrub_key_id, cohort_scope);
)sql"},
    {61, "federation_blobs_chunk_dag_storage_kind", R"sql(-- Blobs may hold a chunk-graph manifest.

ALTER TABLE rododazaz.federation_blobs DROP CONSTRAINT federation_blobs_storage_kind_check;
ALTER TABLE rododazaz.federation_blobs ADD CONSTRAINT federation_blobs_storage_kind_check
    CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag'));
ALTER TABLE rododazaz.federation_blobs DROP CONSTRAINT federation_blobs_check;
ALTER TABLE rododazaz.federation_blobs ADD CONSTRAINT federation_blobs_check
    CHECK ( (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind = 'chunk_dag' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL) );
)sql"},
    {62, "federation_stream_chunks", R"sql(-- Chunk index of live streams.

CREATE TABLE IF NOT EXISTS rododazaz.federation_stream_chunks (
    stream_id TEXT NOT NULL,
    seq BIGINT NOT NULL,
    chunk_sha BYTEA NOT NULL CHECK (octet_length(chunk_sha) = 32),
    epoch BIGINT NOT NULL DEFAULT 0,
    size_bytes BIGINT NOT NULL CHECK (size_bytes >= 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    sealed_at TIMESTAMPTZ NULL,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch
    ON rododazaz.federation_stream_chunks (stream_id, epoch);
)sql"},
    {63, "federation_stream_sth", R"sql(-- Signed tree heads of streams.

CREATE TABLE IF NOT EXISTS rododazaz.federation_stream_sth (
    stream_id TEXT NOT NULL,
    tree_size BIGINT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    root_hash BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    signed_at TIMESTAMPTZ NOT NULL,
    producer_key_id TEXT NOT NULL,
    signature_blob BYTEA NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size
    ON rododazaz.federation_stream_sth (stream_id, tree_size DESC);
)sql"},
    {64, "key_grant_stream_epoch_addressing", R"sql(-- Key grants addressed by stream and epoch.

ALTER TABLE dizadozed.contributions ADD COLUMN key_grant_stream_id TEXT;
ALTER TABLE dizadozed.contributions ADD COLUMN key_grant_stream_epoch BIGINT;

CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON dizadozed.contributions (key_grant_stream_id, key_grant_stream_epoch)
    WHERE key_grant_stream_id IS NOT NULL;

ALTER TABLE dizadozed.contributions DROP CONSTRAINT IF EXISTS contributions_key_grant_asymmetry;
ALTER TABLE dizadozed.contributions ADD CONSTRAINT contributions_key_grant_asymmetry CHECK (NOT (( (subject_kind = 'key_grant' AND NOT ( key_grant_recipient_key_id IS NOT NULL AND ( (media_content_sha256 IS NOT NULL AND key_grant_stream_id IS NULL AND key_grant_stream_epoch IS NULL) OR (key_grant_stream_id IS NOT NULL AND key_grant_stream_epoch IS NOT NULL AND media_content_sha256 IS NULL) ) )) OR (subject_kind <> 'key_grant' AND (key_grant_recipient_key_id IS NOT NULL OR key_grant_stream_id IS NOT NULL OR key_grant_stream_epoch IS NOT NULL)) )));
)sql"},
    {65, "federation_stream_delivery_receipts", R"sql(-- Delivery receipts of stream chunks.

CREATE TABLE IF NOT EXISTS rododazaz.federation_stream_delivery_receipts (
    stream_id TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch BIGINT NOT NULL DEFAULT 0,
    k BIGINT NOT NULL,
    chunk_root BYTEA NOT NULL CHECK (octet_length(chunk_root) = 32),
    signature_blob BYTEA NOT NULL,
    received_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON rododazaz.federation_stream_delivery_receipts (stream_id, k);
)sql"},
    {66, "federation_attestations_tier", R"sql(-- Local and federation tiers of attestations.

ALTER TABLE rododazaz.federation_attestations ADD COLUMN tier TEXT NOT NULL CHECK (tier IN ('local', 'federation')) DEFAULT 'federation';
ALTER TABLE rododazaz.federation_attestations ADD COLUMN promoted_at TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON rododazaz.federation_attestations (tier)
    WHERE tier = 'local';

ALTER TABLE rododazaz.federation_attestations DROP CONSTRAINT IF EXISTS federation_attestations_federation_tier_signed;
ALTER TABLE rododazaz.federation_attestations ADD CONSTRAINT federation_attestations_federation_tier_signed CHECK (NOT ((tier = 'federation' AND scrub_signature_classical = '')));
)sql"},
    {67, "qjt_11_7_membership_revocations", R"sql(-- Membership revocations of occurrences, families and communities.

CREATE TABLE IF NOT EXISTS rododazaz.federation_identity_occurrence_revocations (
    identity_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    revoked_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL CHECK (jsonb_typeof(witness_set) = 'array') DEFAULT '[]',
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON rododazaz.federation_identity_occurrence_revocations (occurrence_key_id);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON rododazaz.federation_identity_occurrence_revocations (effective_at);

CREATE TABLE IF NOT EXISTS rododazaz.federation_family_membership_revocations (
    family_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    removed_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL CHECK (jsonb_typeof(witness_set) = 'array') DEFAULT '[]',
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member
    ON rododazaz.federation_family_membership_revocations (removed_identity_key_id);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON rododazaz.federation_family_membership_revocations (effective_at);

CREATE TABLE IF NOT EXISTS rododazaz.federation_community_membership_revocations (
    community_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    removed_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    reason TEXT,
    witness_set JSONB NOT NULL CHECK (jsonb_typeof(witness_set) = 'array') DEFAULT '[]',
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member
    ON rododazaz.federation_community_membership_revocations (removed_identity_key_id);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON rododazaz.federation_community_membership_revocations (effective_at);
)sql"},
    {68, "qjt_08_location_proofs", R"sql(-- Location proofs.

CREATE TABLE IF NOT EXISTS rododazaz.federation_location_proofs (
    subject_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    cell_id TEXT NOT NULL,
    cell_resolution SMALLINT NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    attestation_evidence BYTEA,
    withdrawn_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX IF NOT EXISTS federation_location_proofs_by_cell
    ON rododazaz.federation_location_proofs (cell_id);

CREATE INDEX IF NOT EXISTS federation_location_proofs_by_subject_live
    ON rododazaz.federation_location_proofs (subject_key_id)
    WHERE withdrawn_at IS NULL;
)sql"},
    {69, "qjt_018_occurrence_encryption_pubkeys", R"sql(-- Content-encryption public keys of occurrences.

ALTER TABLE rododazaz.federation_identity_occurrences ADD COLUMN pubkey_x25519_base64 TEXT;
ALTER TABLE rododazaz.federation_identity_occurrences ADD COLUMN pubkey_ml_kem_768_base64 TEXT;
)sql"},
};

}  // namespace

// Gives callers a view of the table and no ownership. Nothing is allocated, and the entries live
// as long as the program, so the span may be kept. It yields 24 entries in ascending order, 46
// first and 69 last, following directly on version 45. A caller that joins it with other tables
// has to put the lower versions first, because these scripts alter federation_keys columns and
// tables in the state that earlier migrations leave behind.
std::span<const EmbeddedScript> scripts_v046_v069() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
