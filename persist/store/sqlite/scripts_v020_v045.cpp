// Embedded SQLite migration scripts V020 to V045.
//
// A shipped script never changes: its checksum is recorded in the schema
// history of every database it ran on, and a changed text is refused as
// divergent. A change of shape ships as a new script with a higher version.

#include "persist/store/sqlite/migration_scripts.hpp"

namespace orvim::persist::store::sqlite::detail {

namespace {

// Continues the schema history with contiguous versions from 20 to 45, again as a constant table
// of version, name and SQL text exposed through one read-only view. The scripts assume the earlier
// ones have run: they alter or refer to federation keys, incident records, trace events, graph
// nodes and secrets master keys that are not created here. They also depend on each other, for
// instance thoughts on tasks, and scheduled tasks, deferral reports and feedback mappings on
// thoughts. Two scripts rebuild existing tables and are the most sensitive to statement order.
constexpr EmbeddedScript kScripts[] = {
    {20, "federation_keys_trust_hierarchy", R"sql(-- Trust columns of federation keys; detector signals about keys.

ALTER TABLE federation_keys ADD COLUMN consent_role TEXT NOT NULL DEFAULT 'unregistered';
ALTER TABLE federation_keys ADD COLUMN trust_type TEXT NOT NULL DEFAULT 'temporary';
ALTER TABLE federation_keys ADD COLUMN trust_relationship TEXT NOT NULL DEFAULT 'direct';
ALTER TABLE federation_keys ADD COLUMN trust_domains TEXT;
ALTER TABLE federation_keys ADD COLUMN trusted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE federation_keys ADD COLUMN trusted_by TEXT;
ALTER TABLE federation_keys ADD COLUMN expires_at TEXT;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship
    ON federation_keys (trust_relationship);

CREATE INDEX IF NOT EXISTS federation_keys_expires_at
    ON federation_keys (expires_at);

CREATE TABLE IF NOT EXISTS edge_detection_events (
    detection_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    detector_kind TEXT NOT NULL,
    subject_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    observed_at TEXT NOT NULL,
    evidence TEXT NOT NULL,
    severity TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS edge_detection_events_kind_severity
    ON edge_detection_events (detector_kind, severity);

CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON edge_detection_events (subject_key_id);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON edge_detection_events (tenant_id, observed_at DESC);
)sql"},
    {21, "federation_trust_grants_and_merkle", R"sql(-- Trust grants and the per-tenant Merkle log over the trust chain.

CREATE TABLE IF NOT EXISTS federation_trust_grants (
    grant_id TEXT PRIMARY KEY,
    grantee_key TEXT NOT NULL REFERENCES federation_keys(key_id),
    granter_key TEXT NOT NULL REFERENCES federation_keys(key_id),
    purpose TEXT NOT NULL CHECK (purpose IN ('technical','deferral','contribution','service')),
    scope TEXT NOT NULL,
    granted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    revoked_at TEXT,
    revoked_by TEXT REFERENCES federation_keys(key_id),
    chain_event_id INTEGER NOT NULL,
    chain_event_hash BLOB NOT NULL,
    tenant_id TEXT NOT NULL,
    CHECK (granter_key != grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (grantee_key, granter_key, purpose, scope)
);

CREATE INDEX IF NOT EXISTS idx_ftg_chain
    ON federation_trust_grants (chain_event_id);

CREATE INDEX IF NOT EXISTS idx_ftg_grantee_purpose
    ON federation_trust_grants (grantee_key, purpose, scope)
    WHERE revoked_at IS NULL;

CREATE INDEX IF NOT EXISTS idx_ftg_granter
    ON federation_trust_grants (granter_key);

CREATE INDEX IF NOT EXISTS idx_ftg_tenant
    ON federation_trust_grants (tenant_id);

CREATE TABLE IF NOT EXISTS merkle_leaves (
    tenant_id TEXT NOT NULL,
    leaf_index INTEGER NOT NULL,
    chain_event_id INTEGER NOT NULL,
    leaf_hash BLOB NOT NULL,
    canonical_bytes BLOB NOT NULL,
    leaf_serialized BLOB NOT NULL,
    appended_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (tenant_id, leaf_index),
    UNIQUE (tenant_id, chain_event_id),
    CHECK (length(leaf_hash) = 32)
);

CREATE INDEX IF NOT EXISTS idx_merkle_leaves_chain
    ON merkle_leaves (chain_event_id);

CREATE TABLE IF NOT EXISTS merkle_sth_log (
    tenant_id TEXT NOT NULL,
    tree_size INTEGER NOT NULL,
    root_hash BLOB NOT NULL,
    signed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    signer_key_id TEXT NOT NULL,
    signature_blob BLOB NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (tenant_id, tree_size),
    CHECK (length(root_hash) = 32)
);

CREATE INDEX IF NOT EXISTS idx_merkle_sth_signed_at
    ON merkle_sth_log (tenant_id, signed_at DESC);
)sql"},
    {22, "rododazaz_incident_records_forensic_extension", R"sql(-- Forensic columns of incident records (table rebuilt).

CREATE TABLE rododazaz_incident_records_new (
    incident_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high')),
    category TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    correlation_keys TEXT NOT NULL DEFAULT '[]',
    state TEXT NOT NULL CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring')),
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    resolved_at TEXT,
    resolution_notes TEXT,
    occurrences INTEGER NOT NULL CHECK (occurrences >= 1) DEFAULT 1,
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    incident_type TEXT,
    source_component TEXT,
    handler_name TEXT,
    exception_type TEXT,
    stack_trace TEXT,
    filename TEXT,
    line_number INTEGER,
    function_name TEXT,
    impact TEXT,
    urgency TEXT,
    detection_method TEXT
);

INSERT INTO rododazaz_incident_records_new (incident_id, tenant_id, severity, category, title, description, correlation_keys, state, first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, signature, signing_key_id, signature_verified, persist_row_hash, created_at)
    SELECT incident_id, tenant_id, severity, category, title, description, correlation_keys, state, first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, signature, signing_key_id, signature_verified, persist_row_hash, created_at
    FROM rododazaz_incident_records;

DROP TABLE rododazaz_incident_records;

ALTER TABLE rododazaz_incident_records_new RENAME TO rododazaz_incident_records;

CREATE INDEX IF NOT EXISTS incident_first_seen
    ON rododazaz_incident_records (tenant_id, first_seen_at);

CREATE INDEX IF NOT EXISTS incident_open_recent
    ON rododazaz_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');

CREATE INDEX IF NOT EXISTS incident_records_filename_line
    ON rododazaz_incident_records (filename, line_number)
    WHERE filename IS NOT NULL;

CREATE INDEX IF NOT EXISTS incident_records_source_component
    ON rododazaz_incident_records (source_component)
    WHERE source_component IS NOT NULL;
)sql"},
    {23, "trace_events_pipeline_columns", R"sql(-- Pipeline columns of trace events.

ALTER TABLE trace_events ADD COLUMN extracted_features TEXT;
ALTER TABLE trace_events ADD COLUMN classifications TEXT;
ALTER TABLE trace_events ADD COLUMN pipeline_metadata TEXT;
)sql"},
    {24, "rododazaz_tasks", R"sql(-- Agent tasks.

CREATE TABLE IF NOT EXISTS rododazaz_tasks (
    task_id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred')),
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    parent_task_id TEXT,
    context_json TEXT,
    outcome_json TEXT,
    retry_count INTEGER NOT NULL CHECK (retry_count >= 0) DEFAULT 0,
    signed_by TEXT,
    signature TEXT,
    signed_at TEXT,
    updated_info_available INTEGER NOT NULL DEFAULT 0,
    updated_info_content TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    images_json TEXT,
    FOREIGN KEY (parent_task_id) REFERENCES rododazaz_tasks(task_id)
);

CREATE INDEX IF NOT EXISTS tasks_channel
    ON rododazaz_tasks (channel_id, updated_at DESC);

CREATE INDEX IF NOT EXISTS tasks_parent
    ON rododazaz_tasks (parent_task_id)
    WHERE parent_task_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS tasks_status_occurrence
    ON rododazaz_tasks (agent_occurrence_id, status, updated_at DESC);
)sql"},
    {25, "rododazaz_thoughts", R"sql(-- Agent thoughts.

CREATE TABLE IF NOT EXISTS rododazaz_thoughts (
    thought_id TEXT PRIMARY KEY,
    source_task_id TEXT NOT NULL,
    channel_id TEXT,
    thought_type TEXT NOT NULL DEFAULT 'standard',
    status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    round_number INTEGER NOT NULL CHECK (round_number >= 0) DEFAULT 0,
    content TEXT NOT NULL,
    context_json TEXT,
    thought_depth INTEGER NOT NULL CHECK (thought_depth >= 0) DEFAULT 0,
    ponder_notes_json TEXT,
    parent_thought_id TEXT,
    final_action_json TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (source_task_id) REFERENCES rododazaz_tasks(task_id),
    FOREIGN KEY (parent_thought_id) REFERENCES rododazaz_thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS thoughts_parent
    ON rododazaz_thoughts (parent_thought_id)
    WHERE parent_thought_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON rododazaz_thoughts (agent_occurrence_id, status, updated_at DESC);

CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON rododazaz_thoughts (source_task_id, updated_at DESC);
)sql"},
    {26, "rododazaz_service_correlations", R"sql(-- Service correlations: interactions, metrics, spans and log lines.

CREATE TABLE IF NOT EXISTS rododazaz_service_correlations (
    correlation_id TEXT PRIMARY KEY,
    service_type TEXT NOT NULL,
    handler_name TEXT NOT NULL,
    action_type TEXT NOT NULL,
    request_data TEXT,
    response_data TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled')) DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    correlation_type TEXT NOT NULL CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')) DEFAULT 'service_interaction',
    timestamp TEXT,
    metric_name TEXT,
    metric_value REAL,
    log_level TEXT,
    trace_id TEXT,
    span_id TEXT,
    parent_span_id TEXT,
    tags TEXT,
    retention_policy TEXT NOT NULL CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')) DEFAULT 'raw',
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);

CREATE INDEX IF NOT EXISTS service_correlations_metric_time
    ON rododazaz_service_correlations (metric_name, timestamp DESC)
    WHERE metric_name IS NOT NULL;

CREATE INDEX IF NOT EXISTS service_correlations_parent_span
    ON rododazaz_service_correlations (parent_span_id)
    WHERE parent_span_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS service_correlations_service_recency
    ON rododazaz_service_correlations (agent_occurrence_id, service_type, updated_at DESC);

CREATE INDEX IF NOT EXISTS service_correlations_trace_id
    ON rododazaz_service_correlations (trace_id)
    WHERE trace_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS service_correlations_type_time
    ON rododazaz_service_correlations (correlation_type, timestamp DESC);
)sql"},
    {27, "rododazaz_scheduled_tasks", R"sql(-- Scheduled tasks.

CREATE TABLE IF NOT EXISTS rododazaz_scheduled_tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    goal_description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until TEXT,
    schedule_cron TEXT,
    trigger_prompt TEXT NOT NULL,
    origin_thought_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_triggered_at TEXT,
    next_trigger_at TEXT,
    deferral_count INTEGER NOT NULL CHECK (deferral_count >= 0) DEFAULT 0,
    deferral_history TEXT,
    created_by_agent TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (origin_thought_id) REFERENCES rododazaz_thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS scheduled_tasks_due
    ON rododazaz_scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');

CREATE INDEX IF NOT EXISTS scheduled_tasks_origin
    ON rododazaz_scheduled_tasks (origin_thought_id);

CREATE INDEX IF NOT EXISTS scheduled_tasks_status_occurrence
    ON rododazaz_scheduled_tasks (agent_occurrence_id, status, created_at DESC);
)sql"},
    {28, "rododazaz_tickets", R"sql(-- Support tickets.

CREATE TABLE IF NOT EXISTS rododazaz_tickets (
    ticket_id TEXT PRIMARY KEY,
    sop TEXT NOT NULL,
    ticket_type TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred', 'completed', 'cancelled', 'failed')),
    priority INTEGER NOT NULL CHECK (priority BETWEEN 1 AND 10) DEFAULT 5,
    email TEXT NOT NULL,
    user_identifier TEXT,
    submitted_at TEXT NOT NULL,
    deadline TEXT,
    last_updated TEXT NOT NULL,
    completed_at TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    notes TEXT,
    automated INTEGER NOT NULL CHECK (automated IN (0, 1)) DEFAULT 0,
    correlation_id TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS tickets_correlation
    ON rododazaz_tickets (correlation_id)
    WHERE correlation_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS tickets_due_deadline
    ON rododazaz_tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');

CREATE INDEX IF NOT EXISTS tickets_email_recency
    ON rododazaz_tickets (email, last_updated DESC);

CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON rododazaz_tickets (agent_occurrence_id, sop, status, last_updated DESC);
)sql"},
    {29, "rododazaz_deferral_reports", R"sql(-- Deferral reports.

CREATE TABLE IF NOT EXISTS rododazaz_deferral_reports (
    message_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    package TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    resolved_at TEXT,
    resolution_notes TEXT,
    FOREIGN KEY (task_id) REFERENCES rododazaz_tasks(task_id),
    FOREIGN KEY (thought_id) REFERENCES rododazaz_thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS deferral_reports_active
    ON rododazaz_deferral_reports (created_at DESC)
    WHERE resolved_at IS NULL;

CREATE INDEX IF NOT EXISTS deferral_reports_task
    ON rododazaz_deferral_reports (task_id);

CREATE INDEX IF NOT EXISTS deferral_reports_thought
    ON rododazaz_deferral_reports (thought_id);
)sql"},
    {30, "rododazaz_maintenance_locks", R"sql(-- Maintenance locks.

CREATE TABLE IF NOT EXISTS rododazaz_maintenance_locks (
    lock_key TEXT PRIMARY KEY,
    locked_by TEXT,
    locked_at TEXT,
    lock_timeout_seconds INTEGER NOT NULL CHECK (lock_timeout_seconds > 0) DEFAULT 300,
    metadata TEXT
);

CREATE INDEX IF NOT EXISTS maintenance_locks_active
    ON rododazaz_maintenance_locks (locked_at DESC)
    WHERE locked_by IS NOT NULL;
)sql"},
    {31, "rododazaz_creation_ceremonies", R"sql(-- Creation ceremonies of new agents.

CREATE TABLE IF NOT EXISTS rododazaz_creation_ceremonies (
    ceremony_id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    creator_agent_id TEXT NOT NULL,
    creator_human_id TEXT NOT NULL,
    wise_authority_id TEXT NOT NULL,
    new_agent_id TEXT NOT NULL,
    new_agent_name TEXT NOT NULL,
    new_agent_purpose TEXT NOT NULL,
    new_agent_description TEXT,
    creation_justification TEXT NOT NULL,
    expected_capabilities TEXT,
    ethical_considerations TEXT NOT NULL,
    template_profile_hash TEXT,
    ceremony_status TEXT NOT NULL CHECK (ceremony_status IN ( 'pending', 'in_progress', 'completed', 'failed', 'revoked' ))
);

CREATE INDEX IF NOT EXISTS creation_ceremonies_creator
    ON rododazaz_creation_ceremonies (creator_agent_id, timestamp DESC);

CREATE INDEX IF NOT EXISTS creation_ceremonies_new_agent
    ON rododazaz_creation_ceremonies (new_agent_id);

CREATE INDEX IF NOT EXISTS creation_ceremonies_timeline
    ON rododazaz_creation_ceremonies (timestamp DESC);

CREATE INDEX IF NOT EXISTS creation_ceremonies_wa
    ON rododazaz_creation_ceremonies (wise_authority_id, timestamp DESC);
)sql"},
    {32, "rododazaz_continuity_awareness", R"sql(-- Continuity records written at shutdown.

CREATE TABLE IF NOT EXISTS rododazaz_continuity_awareness (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    shutdown_timestamp TEXT NOT NULL,
    is_terminal INTEGER NOT NULL,
    shutdown_reason TEXT NOT NULL,
    expected_reactivation TEXT,
    initiated_by TEXT NOT NULL,
    final_thoughts TEXT NOT NULL,
    unfinished_tasks TEXT,
    reactivation_instructions TEXT,
    deferred_goals TEXT,
    preservation_node_id TEXT NOT NULL,
    preservation_scope TEXT NOT NULL CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')) DEFAULT 'IDENTITY',
    reactivation_count INTEGER NOT NULL CHECK (reactivation_count >= 0) DEFAULT 0,
    FOREIGN KEY (preservation_node_id, preservation_scope) REFERENCES orvimgraph_nodes (node_id, scope)
);

CREATE INDEX IF NOT EXISTS continuity_awareness_active_session
    ON rododazaz_continuity_awareness (agent_id, shutdown_timestamp DESC)
    WHERE is_terminal = 0;

CREATE INDEX IF NOT EXISTS continuity_awareness_agent_recent
    ON rododazaz_continuity_awareness (agent_id, shutdown_timestamp DESC);
)sql"},
    {33, "rododazaz_feedback_mappings", R"sql(-- Feedback mappings.

CREATE TABLE IF NOT EXISTS rododazaz_feedback_mappings (
    feedback_id TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    FOREIGN KEY (target_thought_id) REFERENCES rododazaz_thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON rododazaz_feedback_mappings (source_message_id)
    WHERE source_message_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON rododazaz_feedback_mappings (target_thought_id)
    WHERE target_thought_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON rododazaz_feedback_mappings (feedback_type, created_at DESC)
    WHERE feedback_type IS NOT NULL;
)sql"},
    {34, "rododazaz_wa_cert", R"sql(-- Certificates of wise authorities.

CREATE TABLE IF NOT EXISTS rododazaz_wa_cert (
    wa_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('root','authority','observer')),
    pubkey TEXT NOT NULL,
    jwt_kid TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    api_key_hash TEXT,
    oauth_provider TEXT,
    oauth_external_id TEXT,
    oauth_links TEXT,
    veilid_id TEXT,
    auto_minted INTEGER NOT NULL DEFAULT 0,
    parent_wa_id TEXT,
    parent_signature TEXT,
    scopes TEXT NOT NULL,
    custom_permissions TEXT,
    adapter_id TEXT,
    adapter_name TEXT,
    adapter_metadata TEXT,
    token_type TEXT NOT NULL CHECK (token_type IN ('standard','session','api_key','oauth','service')) DEFAULT 'standard',
    created TEXT NOT NULL,
    last_login TEXT,
    active INTEGER NOT NULL DEFAULT 1,
    FOREIGN KEY (parent_wa_id) REFERENCES rododazaz_wa_cert(wa_id)
);

CREATE INDEX IF NOT EXISTS wa_cert_adapter
    ON rododazaz_wa_cert (adapter_id)
    WHERE adapter_id IS NOT NULL;

CREATE UNIQUE INDEX IF NOT EXISTS wa_cert_jwt_kid
    ON rododazaz_wa_cert (jwt_kid);

CREATE INDEX IF NOT EXISTS wa_cert_oauth
    ON rododazaz_wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS wa_cert_parent
    ON rododazaz_wa_cert (parent_wa_id)
    WHERE parent_wa_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS wa_cert_role_active
    ON rododazaz_wa_cert (role, active)
    WHERE active = 1;
)sql"},
    {35, "rododazaz_thoughts_cascade", R"sql(-- Thoughts are deleted with their task (table rebuilt in place: scheduled tasks, deferral reports
-- and feedback mappings keep pointing at it).

PRAGMA defer_foreign_keys = ON;

CREATE TABLE rododazaz_thoughts_copy AS SELECT * FROM rododazaz_thoughts;

DROP TABLE rododazaz_thoughts;

CREATE TABLE rododazaz_thoughts (
    thought_id TEXT PRIMARY KEY,
    source_task_id TEXT NOT NULL,
    channel_id TEXT,
    thought_type TEXT NOT NULL DEFAULT 'standard',
    status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    round_number INTEGER NOT NULL CHECK (round_number >= 0) DEFAULT 0,
    content TEXT NOT NULL,
    context_json TEXT,
    thought_depth INTEGER NOT NULL CHECK (thought_depth >= 0) DEFAULT 0,
    ponder_notes_json TEXT,
    parent_thought_id TEXT,
    final_action_json TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (source_task_id) REFERENCES rododazaz_tasks(task_id) ON DELETE CASCADE,
    FOREIGN KEY (parent_thought_id) REFERENCES rododazaz_thoughts(thought_id)
);

INSERT INTO rododazaz_thoughts (thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at, round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id, final_action_json, agent_occurrence_id)
    SELECT thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at, round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id, final_action_json, agent_occurrence_id
    FROM rododazaz_thoughts_copy;

DROP TABLE rododazaz_thoughts_copy;

CREATE INDEX IF NOT EXISTS thoughts_parent
    ON rododazaz_thoughts (parent_thought_id)
    WHERE parent_thought_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON rododazaz_thoughts (agent_occurrence_id, status, updated_at DESC);

CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON rododazaz_thoughts (source_task_id, updated_at DESC);
)sql"},
    {36, "rododazaz_tasks_correlation_unique", R"sql(-- One task per correlation id and occurrence.

CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON rododazaz_tasks (agent_occurrence_id, json_extract(context_json, '$.correlation_id'))
    WHERE context_json IS NOT NULL AND json_extract(context_json, '$.correlation_id') IS NOT NULL;
)sql"},
    {37, "rododazaz_service_token_revocation", R"sql(-- Revoked service tokens.

CREATE TABLE IF NOT EXISTS rododazaz_revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TEXT NOT NULL,
    revoked_by TEXT NOT NULL,
    reason TEXT NOT NULL
);
)sql"},
    {38, "rododazaz_identity_sequences", R"sql(-- Per-identity monotonic sequences.

CREATE TABLE IF NOT EXISTS rododazaz_identity_sequences (
    identity TEXT NOT NULL,
    stream TEXT NOT NULL,
    next_value INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (identity, stream)
);
)sql"},
    {39, "rododazaz_occurrence_registry", R"sql(-- Registry of live process occurrences.

CREATE TABLE IF NOT EXISTS rododazaz_occurrence_registry (
    occurrence_id TEXT PRIMARY KEY,
    identity TEXT NOT NULL,
    registered_at TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    metadata TEXT
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live
    ON rododazaz_occurrence_registry (identity, expires_at);
)sql"},
    {40, "rododazaz_derived_tables", R"sql(-- Derived layer: detection events and calibration bundles.

CREATE TABLE IF NOT EXISTS rododazaz_derived_detection_events (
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
    CONSTRAINT detection_events_severity_known CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT detection_events_conformity_variant_known CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable')),
    CONSTRAINT detection_events_body_sha256_correct_length CHECK (length(body_sha256) = 32),
    CONSTRAINT detection_events_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64),
    CONSTRAINT detection_events_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309),
    CONSTRAINT detection_events_canonical_bytes_bounded CHECK (length(canonical_bytes) BETWEEN 1 AND 1048576)
);

CREATE INDEX IF NOT EXISTS detection_events_body_sha256
    ON rododazaz_derived_detection_events (body_sha256);

CREATE INDEX IF NOT EXISTS detection_events_detector_ts
    ON rododazaz_derived_detection_events (detector, ts DESC);

CREATE INDEX IF NOT EXISTS detection_events_trace_id
    ON rododazaz_derived_detection_events (trace_id);

CREATE TABLE IF NOT EXISTS rododazaz_derived_calibration_bundles (
    ratchet_calibration_version INTEGER PRIMARY KEY,
    projection_version TEXT NOT NULL,
    calibrated_at TEXT NOT NULL,
    calibration_corpus_sha256 TEXT NOT NULL,
    calibration_corpus_n INTEGER NOT NULL,
    sample_size_gate INTEGER NOT NULL,
    manifold_threshold_global REAL NOT NULL,
    projection_metadata TEXT NOT NULL,
    cohort_centroids TEXT NOT NULL,
    is_current INTEGER NOT NULL DEFAULT 0,
    canonical_bytes BLOB NOT NULL,
    ed25519_sig BLOB NOT NULL,
    ml_dsa_65_sig BLOB NOT NULL,
    signing_key_id TEXT NOT NULL,
    inserted_at TEXT NOT NULL,
    CONSTRAINT calibration_bundles_corpus_n_positive CHECK (calibration_corpus_n > 0),
    CONSTRAINT calibration_bundles_sample_size_gate_positive CHECK (sample_size_gate > 0),
    CONSTRAINT calibration_bundles_manifold_threshold_positive CHECK (manifold_threshold_global > 0.0),
    CONSTRAINT calibration_bundles_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64),
    CONSTRAINT calibration_bundles_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309),
    CONSTRAINT calibration_bundles_canonical_bytes_bounded CHECK (length(canonical_bytes) BETWEEN 1 AND 8388608),
    CONSTRAINT calibration_bundles_is_current_bool CHECK (is_current IN (0, 1))
);

CREATE UNIQUE INDEX IF NOT EXISTS calibration_bundles_one_current
    ON rododazaz_derived_calibration_bundles (is_current)
    WHERE is_current = 1;

CREATE INDEX IF NOT EXISTS calibration_bundles_projection_version
    ON rododazaz_derived_calibration_bundles (projection_version, ratchet_calibration_version DESC);
)sql"},
    {41, "trace_events_analytics_indexes", R"sql(-- Partial covering indexes for the divergence analytics.

CREATE INDEX IF NOT EXISTS trace_events_an_csdma
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.csdma_plausibility_score'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_an_dsdma
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.dsdma_domain_alignment'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_k_eff'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr
    ON trace_events (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_correlation_risk'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL;
)sql"},
    {42, "trace_events_analytics_indexes", R"sql(-- Indexes for trace summaries and per-agent time ranges.

CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary
    ON trace_events (trace_id, ts, event_type, agent_id_hash, cost_usd);

CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts
    ON trace_events (agent_id_hash, ts);
)sql"},
    {43, "master_key_single_active", R"sql(-- At most one active secrets master key.

CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active
    ON rododazaz_secrets_master_key_meta (1)
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;
)sql"},
    {44, "trace_events_verification_source", R"sql(-- Who established that a trace signature is valid.

ALTER TABLE trace_events ADD COLUMN verification_source TEXT NOT NULL CHECK (verification_source IN ('persist', 'edge')) DEFAULT 'persist';
)sql"},
    {45, "federation_trust_grants_unique_tenant_chain", R"sql(-- One trust-chain event per tenant and event id.

CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);
)sql"},
};

}  // namespace

// Gives access to the array of this file only, whose versions begin at 20, directly after the last
// version of the sibling function, 19. Handing on the two spans in that order therefore keeps the
// whole history ascending, while the reverse order would alter federation_keys before V4 creates
// it. The view needs no release and refers to constant data, so it can be kept and read from
// several threads. A script appended at the end of kScripts appears here automatically.
std::span<const EmbeddedScript> scripts_v020_v045() { return kScripts; }

}  // namespace orvim::persist::store::sqlite::detail
