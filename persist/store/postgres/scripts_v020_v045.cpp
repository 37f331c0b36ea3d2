// Embedded Postgres migration scripts V020 to V045.
//
// A shipped script never changes: its checksum is recorded in the schema
// history of every database it ran on, and a changed text is refused as
// divergent. A change of shape ships as a new script with a higher version.

#include "persist/store/postgres/migration_scripts.hpp"

namespace orvim::persist::store::postgres::detail {

namespace {

// Holds the SQL text of 24 Postgres migrations as a compile-time table and hands it out as a
// read-only view. Each entry pairs a version with a name and a script, in ascending order from 20
// to 45, with no entry for 23 or 40. The order carries meaning: thoughts refers to tasks,
// scheduled tasks and deferral reports refer to thoughts, and scripts 35, 36 and 45 reshape tables
// that 25, 24 and 21 create. The scripts also need federation_keys, incident_records,
// trace_events, master_key_meta and orvimgraph.nodes to exist before they run.
constexpr EmbeddedScript kScripts[] = {
    {20, "federation_keys_trust_hierarchy", R"sql(-- Trust columns of federation keys; detector signals about keys.

ALTER TABLE rododazaz.federation_keys ADD COLUMN consent_role TEXT NOT NULL DEFAULT 'unregistered';
ALTER TABLE rododazaz.federation_keys ADD COLUMN trust_type TEXT NOT NULL DEFAULT 'temporary'
    CHECK (trust_type IN ('temporary', 'partnered', 'anonymous'));
ALTER TABLE rododazaz.federation_keys ADD COLUMN trust_relationship TEXT NOT NULL DEFAULT 'direct'
    CHECK (trust_relationship IN ('direct', 'registry'));
ALTER TABLE rododazaz.federation_keys ADD COLUMN trust_domains TEXT[];
ALTER TABLE rododazaz.federation_keys ADD COLUMN trusted_at TIMESTAMPTZ NOT NULL DEFAULT NOW();
ALTER TABLE rododazaz.federation_keys ADD COLUMN trusted_by TEXT;
ALTER TABLE rododazaz.federation_keys ADD COLUMN expires_at TIMESTAMPTZ;
ALTER TABLE rododazaz.federation_keys ADD CONSTRAINT federation_keys_no_self_trust
    CHECK (trusted_by IS NULL OR trusted_by <> key_id);
ALTER TABLE rododazaz.federation_keys ADD CONSTRAINT federation_keys_registry_requires_domains
    CHECK (trust_relationship <> 'registry' OR cardinality(trust_domains) > 0);

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship
    ON rododazaz.federation_keys (trust_relationship);

CREATE INDEX IF NOT EXISTS federation_keys_expires_at
    ON rododazaz.federation_keys (expires_at);

CREATE TABLE IF NOT EXISTS rododazaz.edge_detection_events (
    detection_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    detector_kind TEXT NOT NULL,
    subject_key_id TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    observed_at TIMESTAMPTZ NOT NULL,
    evidence JSONB NOT NULL,
    severity TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS edge_detection_events_kind_severity
    ON rododazaz.edge_detection_events (detector_kind, severity);

CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON rododazaz.edge_detection_events (subject_key_id);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON rododazaz.edge_detection_events (tenant_id, observed_at DESC);
)sql"},
    {21, "federation_trust_grants_and_merkle", R"sql(-- Trust grants and the per-tenant Merkle log over the trust chain.

CREATE TABLE IF NOT EXISTS rododazaz.federation_trust_grants (
    grant_id TEXT PRIMARY KEY,
    grantee_key TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    granter_key TEXT NOT NULL REFERENCES rododazaz.federation_keys(key_id),
    purpose TEXT NOT NULL CHECK (purpose IN ('technical','deferral','contribution','service')),
    scope TEXT NOT NULL,
    granted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at TIMESTAMPTZ,
    revoked_at TIMESTAMPTZ,
    revoked_by TEXT REFERENCES rododazaz.federation_keys(key_id),
    chain_event_id BIGINT NOT NULL,
    chain_event_hash BYTEA NOT NULL,
    tenant_id TEXT NOT NULL,
    CHECK (granter_key != grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (grantee_key, granter_key, purpose, scope)
);

CREATE INDEX IF NOT EXISTS idx_ftg_chain
    ON rododazaz.federation_trust_grants (chain_event_id);

CREATE INDEX IF NOT EXISTS idx_ftg_grantee_purpose
    ON rododazaz.federation_trust_grants (grantee_key, purpose, scope)
    WHERE revoked_at IS NULL;

CREATE INDEX IF NOT EXISTS idx_ftg_granter
    ON rododazaz.federation_trust_grants (granter_key);

CREATE INDEX IF NOT EXISTS idx_ftg_tenant
    ON rododazaz.federation_trust_grants (tenant_id);

CREATE TABLE IF NOT EXISTS rododazaz.merkle_leaves (
    tenant_id TEXT NOT NULL,
    leaf_index BIGINT NOT NULL,
    chain_event_id BIGINT NOT NULL,
    leaf_hash BYTEA NOT NULL,
    canonical_bytes BYTEA NOT NULL,
    leaf_serialized BYTEA NOT NULL,
    appended_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (tenant_id, leaf_index),
    UNIQUE (tenant_id, chain_event_id),
    CHECK (octet_length(leaf_hash) = 32)
);

CREATE INDEX IF NOT EXISTS idx_merkle_leaves_chain
    ON rododazaz.merkle_leaves (chain_event_id);

CREATE TABLE IF NOT EXISTS rododazaz.merkle_sth_log (
    tenant_id TEXT NOT NULL,
    tree_size BIGINT NOT NULL,
    root_hash BYTEA NOT NULL,
    signed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signer_key_id TEXT NOT NULL,
    signature_blob BYTEA NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (tenant_id, tree_size),
    CHECK (octet_length(root_hash) = 32)
);

CREATE INDEX IF NOT EXISTS idx_merkle_sth_signed_at
    ON rododazaz.merkle_sth_log (tenant_id, signed_at DESC);
)sql"},
    {22, "rododazaz_incident_records_forensic_extension", R"sql(-- Forensic columns of incident records.

ALTER TABLE rododazaz.incident_records ADD COLUMN incident_type TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN source_component TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN handler_name TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN exception_type TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN stack_trace TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN filename TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN line_number BIGINT;
ALTER TABLE rododazaz.incident_records ADD COLUMN function_name TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN impact TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN urgency TEXT;
ALTER TABLE rododazaz.incident_records ADD COLUMN detection_method TEXT;

CREATE INDEX IF NOT EXISTS incident_records_filename_line
    ON rododazaz.incident_records (filename, line_number)
    WHERE filename IS NOT NULL;

CREATE INDEX IF NOT EXISTS incident_records_source_component
    ON rododazaz.incident_records (source_component)
    WHERE source_component IS NOT NULL;
)sql"},
    {24, "rododazaz_tasks", R"sql(-- Agent tasks.

CREATE TABLE IF NOT EXISTS rododazaz.tasks (
    task_id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred')),
    priority BIGINT NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL,
    parent_task_id TEXT,
    context_json JSONB,
    outcome_json JSONB,
    retry_count BIGINT NOT NULL CHECK (retry_count >= 0) DEFAULT 0,
    signed_by TEXT,
    signature TEXT,
    signed_at TIMESTAMPTZ,
    updated_info_available BOOLEAN NOT NULL DEFAULT FALSE,
    updated_info_content TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    images_json JSONB,
    FOREIGN KEY (parent_task_id) REFERENCES rododazaz.tasks(task_id)
);

CREATE INDEX IF NOT EXISTS tasks_channel
    ON rododazaz.tasks (channel_id, updated_at DESC);

CREATE INDEX IF NOT EXISTS tasks_parent
    ON rododazaz.tasks (parent_task_id)
    WHERE parent_task_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS tasks_status_occurrence
    ON rododazaz.tasks (agent_occurrence_id, status, updated_at DESC);
)sql"},
    {25, "rododazaz_thoughts", R"sql(-- Agent thoughts.

CREATE TABLE IF NOT EXISTS rododazaz.thoughts (
    thought_id TEXT PRIMARY KEY,
    source_task_id TEXT NOT NULL,
    channel_id TEXT,
    thought_type TEXT NOT NULL DEFAULT 'standard',
    status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL,
    round_number BIGINT NOT NULL CHECK (round_number >= 0) DEFAULT 0,
    content TEXT NOT NULL,
    context_json JSONB,
    thought_depth BIGINT NOT NULL CHECK (thought_depth >= 0) DEFAULT 0,
    ponder_notes_json JSONB,
    parent_thought_id TEXT,
    final_action_json JSONB,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (source_task_id) REFERENCES rododazaz.tasks(task_id),
    FOREIGN KEY (parent_thought_id) REFERENCES rododazaz.thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS thoughts_parent
    ON rododazaz.thoughts (parent_thought_id)
    WHERE parent_thought_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON rododazaz.thoughts (agent_occurrence_id, status, updated_at DESC);

CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON rododazaz.thoughts (source_task_id, updated_at DESC);
)sql"},
    {26, "rododazaz_service_correlations", R"sql(-- Service correlations: interactions, metrics, spans and log lines.

CREATE TABLE IF NOT EXISTS rododazaz.service_correlations (
    correlation_id TEXT PRIMARY KEY,
    service_type TEXT NOT NULL,
    handler_name TEXT NOT NULL,
    action_type TEXT NOT NULL,
    request_data JSONB,
    response_data JSONB,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled')) DEFAULT 'pending',
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    correlation_type TEXT NOT NULL CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log')) DEFAULT 'service_interaction',
    timestamp TIMESTAMPTZ,
    metric_name TEXT,
    metric_value DOUBLE PRECISION,
    log_level TEXT,
    trace_id TEXT,
    span_id TEXT,
    parent_span_id TEXT,
    tags JSONB,
    retention_policy TEXT NOT NULL CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely')) DEFAULT 'raw',
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);

CREATE INDEX IF NOT EXISTS service_correlations_metric_time
    ON rododazaz.service_correlations (metric_name, timestamp DESC)
    WHERE metric_name IS NOT NULL;

CREATE INDEX IF NOT EXISTS service_correlations_parent_span
    ON rododazaz.service_correlations (parent_span_id)
    WHERE parent_span_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS service_correlations_service_recency
    ON rododazaz.service_correlations (agent_occurrence_id, service_type, updated_at DESC);

CREATE INDEX IF NOT EXISTS service_correlations_trace_id
    ON rododazaz.service_correlations (trace_id)
    WHERE trace_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS service_correlations_type_time
    ON rododazaz.service_correlations (correlation_type, timestamp DESC);
)sql"},
    {27, "rododazaz_scheduled_tasks", R"sql(-- Scheduled tasks.

CREATE TABLE IF NOT EXISTS rododazaz.scheduled_tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    goal_description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until TIMESTAMPTZ,
    schedule_cron TEXT,
    trigger_prompt TEXT NOT NULL,
    origin_thought_id TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL,
    last_triggered_at TIMESTAMPTZ,
    next_trigger_at TIMESTAMPTZ,
    deferral_count BIGINT NOT NULL CHECK (deferral_count >= 0) DEFAULT 0,
    deferral_history JSONB,
    created_by_agent TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    FOREIGN KEY (origin_thought_id) REFERENCES rododazaz.thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS scheduled_tasks_due
    ON rododazaz.scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');

CREATE INDEX IF NOT EXISTS scheduled_tasks_origin
    ON rododazaz.scheduled_tasks (origin_thought_id);

CREATE INDEX IF NOT EXISTS scheduled_tasks_status_occurrence
    ON rododazaz.scheduled_tasks (agent_occurrence_id, status, created_at DESC);
)sql"},
    {28, "rododazaz_tickets", R"sql(-- Support tickets.

CREATE TABLE IF NOT EXISTS rododazaz.tickets (
    ticket_id TEXT PRIMARY KEY,
    sop TEXT NOT NULL,
    ticket_type TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred', 'completed', 'cancelled', 'failed')),
    priority BIGINT NOT NULL CHECK (priority BETWEEN 1 AND 10) DEFAULT 5,
    email TEXT NOT NULL,
    user_identifier TEXT,
    submitted_at TIMESTAMPTZ NOT NULL,
    deadline TIMESTAMPTZ,
    last_updated TIMESTAMPTZ NOT NULL,
    completed_at TIMESTAMPTZ,
    metadata JSONB NOT NULL DEFAULT '{}',
    notes TEXT,
    automated BOOLEAN NOT NULL DEFAULT FALSE,
    correlation_id TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS tickets_correlation
    ON rododazaz.tickets (correlation_id)
    WHERE correlation_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS tickets_due_deadline
    ON rododazaz.tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');

CREATE INDEX IF NOT EXISTS tickets_email_recency
    ON rododazaz.tickets (email, last_updated DESC);

CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON rododazaz.tickets (agent_occurrence_id, sop, status, last_updated DESC);
)sql"},
    {29, "rododazaz_deferral_reports", R"sql(-- Deferral reports.

CREATE TABLE IF NOT EXISTS rododazaz.deferral_reports (
    message_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    package TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at TIMESTAMPTZ,
    resolution_notes TEXT,
    FOREIGN KEY (task_id) REFERENCES rododazaz.tasks(task_id),
    FOREIGN KEY (thought_id) REFERENCES rododazaz.thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS deferral_reports_active
    ON rododazaz.deferral_reports (created_at DESC)
    WHERE resolved_at IS NULL;

CREATE INDEX IF NOT EXISTS deferral_reports_task
    ON rododazaz.deferral_reports (task_id);

CREATE INDEX IF NOT EXISTS deferral_reports_thought
    ON rododazaz.deferral_reports (thought_id);
)sql"},
    {30, "rododazaz_maintenance_locks", R"sql(-- Maintenance locks.

CREATE TABLE IF NOT EXISTS rododazaz.maintenance_locks (
    lock_key TEXT PRIMARY KEY,
    locked_by TEXT,
    locked_at TIMESTAMPTZ,
    lock_timeout_seconds BIGINT NOT NULL CHECK (lock_timeout_seconds > 0) DEFAULT 300,
    metadata JSONB
);

CREATE INDEX IF NOT EXISTS maintenance_locks_active
    ON rododazaz.maintenance_locks (locked_at DESC)
    WHERE locked_by IS NOT NULL;
)sql"},
    {31, "rododazaz_creation_ceremonies", R"sql(-- Creation ceremonies of new agents.

CREATE TABLE IF NOT EXISTS rododazaz.creation_ceremonies (
    ceremony_id TEXT PRIMARY KEY,
    timestamp TIMESTAMPTZ NOT NULL,
    creator_agent_id TEXT NOT NULL,
    creator_human_id TEXT NOT NULL,
    wise_authority_id TEXT NOT NULL,
    new_agent_id TEXT NOT NULL,
    new_agent_name TEXT NOT NULL,
    new_agent_purpose TEXT NOT NULL,
    new_agent_description TEXT,
    creation_justification TEXT NOT NULL,
    expected_capabilities JSONB,
    ethical_considerations TEXT NOT NULL,
    template_profile_hash TEXT,
    ceremony_status TEXT NOT NULL CHECK (ceremony_status IN ( 'pending', 'in_progress', 'completed', 'failed', 'revoked' ))
);

CREATE INDEX IF NOT EXISTS creation_ceremonies_creator
    ON rododazaz.creation_ceremonies (creator_agent_id, timestamp DESC);

CREATE INDEX IF NOT EXISTS creation_ceremonies_new_agent
    ON rododazaz.creation_ceremonies (new_agent_id);

CREATE INDEX IF NOT EXISTS creation_ceremonies_timeline
    ON rododazaz.creation_ceremonies (timestamp DESC);

CREATE INDEX IF NOT EXISTS creation_ceremonies_wa
    ON rododazaz.creation_ceremonies (wise_authority_id, timestamp DESC);
)sql"},
    {32, "rododazaz_continuity_awareness", R"sql(-- Continuity records written at shutdown.

CREATE TABLE IF NOT EXISTS rododazaz.continuity_awareness (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    shutdown_timestamp TIMESTAMPTZ NOT NULL,
    is_terminal BOOLEAN NOT NULL,
    shutdown_reason TEXT NOT NULL,
    expected_reactivation TIMESTAMPTZ,
    initiated_by TEXT NOT NULL,
    final_thoughts TEXT NOT NULL,
    unfinished_tasks JSONB,
    reactivation_instructions TEXT,
    deferred_goals JSONB,
    preservation_node_id TEXT NOT NULL,
    preservation_scope TEXT NOT NULL CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')) DEFAULT 'IDENTITY',
    reactivation_count BIGINT NOT NULL CHECK (reactivation_count >= 0) DEFAULT 0,
    FOREIGN KEY (preservation_node_id, preservation_scope) REFERENCES orvimgraph.nodes (node_id, scope)
);

CREATE INDEX IF NOT EXISTS continuity_awareness_active_session
    ON rododazaz.continuity_awareness (agent_id, shutdown_timestamp DESC)
    WHERE NOT is_terminal;

CREATE INDEX IF NOT EXISTS continuity_awareness_agent_recent
    ON rododazaz.continuity_awareness (agent_id, shutdown_timestamp DESC);
)sql"},
    {33, "rododazaz_feedback_mappings", R"sql(-- Feedback mappings.

CREATE TABLE IF NOT EXISTS rododazaz.feedback_mappings (
    feedback_id TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    FOREIGN KEY (target_thought_id) REFERENCES rododazaz.thoughts(thought_id)
);

CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON rododazaz.feedback_mappings (source_message_id)
    WHERE source_message_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON rododazaz.feedback_mappings (target_thought_id)
    WHERE target_thought_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON rododazaz.feedback_mappings (feedback_type, created_at DESC)
    WHERE feedback_type IS NOT NULL;
)sql"},
    {34, "rododazaz_wa_cert", R"sql(-- Certificates of wise authorities.

CREATE TABLE IF NOT EXISTS rododazaz.wa_cert (
    wa_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('root','authority','observer')),
    pubkey TEXT NOT NULL,
    jwt_kid TEXT NOT NULL UNIQUE,
    password_hash TEXT,
    api_key_hash TEXT,
    oauth_provider TEXT,
    oauth_external_id TEXT,
    oauth_links JSONB,
    veilid_id TEXT,
    auto_minted BOOLEAN NOT NULL DEFAULT FALSE,
    parent_wa_id TEXT,
    parent_signature TEXT,
    scopes JSONB NOT NULL,
    custom_permissions JSONB,
    adapter_id TEXT,
    adapter_name TEXT,
    adapter_metadata JSONB,
    token_type TEXT NOT NULL CHECK (token_type IN ('standard','session','api_key','oauth','service')) DEFAULT 'standard',
    created TIMESTAMPTZ NOT NULL,
    last_login TIMESTAMPTZ,
    active BOOLEAN NOT NULL DEFAULT TRUE,
    FOREIGN KEY (parent_wa_id) REFERENCES rododazaz.wa_cert(wa_id)
);

CREATE INDEX IF NOT EXISTS wa_cert_adapter
    ON rododazaz.wa_cert (adapter_id)
    WHERE adapter_id IS NOT NULL;

CREATE UNIQUE INDEX IF NOT EXISTS wa_cert_jwt_kid
    ON rododazaz.wa_cert (jwt_kid);

CREATE INDEX IF NOT EXISTS wa_cert_oauth
    ON rododazaz.wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS wa_cert_parent
    ON rododazaz.wa_cert (parent_wa_id)
    WHERE parent_wa_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS wa_cert_role_active
    ON rododazaz.wa_cert (role, active)
    WHERE active;
)sql"},
    {35, "rododazaz_thoughts_cascade", R"sql(-- Thoughts are deleted with their task.

ALTER TABLE rododazaz.thoughts DROP CONSTRAINT thoughts_source_task_id_fkey;
ALTER TABLE rododazaz.thoughts ADD CONSTRAINT thoughts_source_task_id_fkey
    FOREIGN KEY (source_task_id) REFERENCES rododazaz.tasks(task_id) ON DELETE CASCADE;
)sql"},
    {36, "rododazaz_tasks_correlation_unique", R"sql(-- One task per correlation id and occurrence.

CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON rododazaz.tasks (agent_occurrence_id, (context_json->>'correlation_id'))
    WHERE context_json IS NOT NULL AND (context_json->>'correlation_id') IS NOT NULL;
)sql"},
    {37, "rododazaz_service_token_revocation", R"sql(-- Revoked service tokens.

CREATE TABLE IF NOT EXISTS rododazaz.revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TIMESTAMPTZ NOT NULL,
    revoked_by TEXT NOT NULL,
    reason TEXT NOT NULL
);
)sql"},
    {38, "rododazaz_identity_sequences", R"sql(-- Per-identity monotonic sequences.

CREATE TABLE IF NOT EXISTS rododazaz.identity_sequences (
    identity TEXT NOT NULL,
    stream TEXT NOT NULL,
    next_value BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (identity, stream)
);
)sql"},
    {39, "rododazaz_occurrence_registry", R"sql(-- Registry of live process occurrences.

CREATE TABLE IF NOT EXISTS rododazaz.occurrence_registry (
    occurrence_id TEXT PRIMARY KEY,
    identity TEXT NOT NULL,
    registered_at TIMESTAMPTZ NOT NULL,
    last_heartbeat TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    metadata JSONB
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live
    ON rododazaz.occurrence_registry (identity, expires_at);
)sql"},
    {41, "trace_events_analytics_indexes", R"sql(-- Partial covering indexes for the divergence analytics.

CREATE INDEX IF NOT EXISTS trace_events_an_csdma
    ON rododazaz.trace_events (deployment_domain, ts, agent_id_hash, agent_name, (payload->>'csdma_plausibility_score'))
    WHERE event_type = 'DMA_RESULTS' AND (payload->>'csdma_plausibility_score') IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_an_dsdma
    ON rododazaz.trace_events (deployment_domain, ts, agent_id_hash, agent_name, (payload->>'dsdma_domain_alignment'))
    WHERE event_type = 'DMA_RESULTS' AND (payload->>'dsdma_domain_alignment') IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff
    ON rododazaz.trace_events (deployment_domain, ts, agent_id_hash, agent_name, (payload->>'idma_k_eff'))
    WHERE event_type = 'IDMA_RESULT' AND (payload->>'idma_k_eff') IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr
    ON rododazaz.trace_events (deployment_domain, ts, agent_id_hash, agent_name, (payload->>'idma_correlation_risk'))
    WHERE event_type = 'IDMA_RESULT' AND (payload->>'idma_correlation_risk') IS NOT NULL;
)sql"},
    {42, "trace_events_analytics_indexes", R"sql(-- Indexes for trace summaries and per-agent time ranges.

CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary
    ON rododazaz.trace_events (trace_id, ts, event_type, agent_id_hash, cost_usd);

CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts
    ON rododazaz.trace_events (agent_id_hash, ts);
)sql"},
    {43, "master_key_single_active", R"sql(-- At most one active secrets master key.

CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active
    ON rododazaz_secrets.master_key_meta ((1))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;
)sql"},
    {44, "trace_events_verification_source", R"sql(-- Who established that a trace signature is valid.

ALTER TABLE rododazaz.trace_events ADD COLUMN verification_source TEXT NOT NULL CHECK (verification_source IN ('persist', 'edge')) DEFAULT 'persist';
)sql"},
    {45, "federation_trust_grants_unique_tenant_chain", R"sql(-- One trust-chain event per tenant and event id.

CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON rododazaz.federation_trust_grants (tenant_id, chain_event_id);
)sql"},
};

}  // namespace

// Returns a view of the 24 entries without copying them. The array has static storage duration, so
// the span stays valid for the whole run of the program, and constant initialization lets it be
// read even while other static objects are being set up. The order is that of the table, ascending
// by version, so a new entry has to go in at its place. The unnamed namespace keeps kScripts
// private to this source, which is why another table may bear the same name.
std::span<const EmbeddedScript> scripts_v020_v045() { return kScripts; }

}  // namespace orvim::persist::store::postgres::detail
