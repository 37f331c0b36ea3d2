// Embedded SQLite migration scripts V001 to V019.
//
// A shipped script never changes: its checksum is recorded in the schema
// history of every database it ran on, and a changed text is refused as
// divergent. A change of shape ships as a new script with a higher version.

#include "persist/store/sqlite/migration_scripts.hpp"

namespace orvim::persist::store::sqlite::detail {

namespace {

// Holds the first stretch of the SQLite schema history as a constant table of version, name and
// SQL text, and hands it out as one read-only view. Entries run in ascending version order, and
// later ones build on earlier ones: V3 and V6 add columns to the trace_events table of V1, V7
// refers to the federation_keys table of V4, V17 extends tables of V10 and V14, and V19 extends
// the nodes table of V13. Running them out of order therefore fails on a table that does not exist
// yet. Nothing here executes SQL.
constexpr EmbeddedScript kScripts[] = {
    {1, "trace_events", R"sql(-- Agent traces: one row per reasoning event and per language-model call, and the agent key table.

CREATE TABLE IF NOT EXISTS trace_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    step_point TEXT,
    event_type TEXT NOT NULL,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    agent_name TEXT,
    agent_id_hash TEXT,
    cognitive_state TEXT,
    trace_level TEXT NOT NULL,
    payload TEXT NOT NULL,
    cost_llm_calls INTEGER,
    cost_tokens INTEGER,
    cost_usd REAL,
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    schema_version TEXT,
    pii_scrubbed INTEGER NOT NULL DEFAULT 0,
    audit_sequence_number INTEGER,
    audit_entry_hash TEXT,
    audit_signature TEXT
);

CREATE INDEX IF NOT EXISTS trace_events_journey
    ON trace_events (thought_id, ts);

CREATE INDEX IF NOT EXISTS trace_events_type_ts
    ON trace_events (event_type, ts DESC);

CREATE INDEX IF NOT EXISTS trace_events_agent_ts
    ON trace_events (agent_name, ts DESC);

CREATE INDEX IF NOT EXISTS trace_events_audit_seq
    ON trace_events (audit_sequence_number)
    WHERE audit_sequence_number IS NOT NULL;

CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup
    ON trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);

CREATE TABLE IF NOT EXISTS trace_llm_calls (
    call_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    parent_event_id INTEGER,
    parent_event_type TEXT,
    parent_attempt_index INTEGER,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    duration_ms REAL,
    handler_name TEXT,
    service_name TEXT,
    model TEXT,
    base_url TEXT,
    response_model TEXT,
    prompt_tokens INTEGER,
    completion_tokens INTEGER,
    prompt_bytes INTEGER,
    completion_bytes INTEGER,
    cost_usd REAL,
    status TEXT,
    error_class TEXT,
    attempt_count INTEGER,
    retry_count INTEGER,
    prompt_hash TEXT,
    prompt TEXT,
    response_text TEXT
);

CREATE INDEX IF NOT EXISTS trace_llm_calls_model_ts
    ON trace_llm_calls (model, ts DESC);

CREATE INDEX IF NOT EXISTS trace_llm_calls_parent
    ON trace_llm_calls (parent_event_id);

CREATE INDEX IF NOT EXISTS trace_llm_calls_status_ts
    ON trace_llm_calls (status, ts DESC)
    WHERE status IS NOT 'ok';

CREATE INDEX IF NOT EXISTS trace_llm_calls_thought
    ON trace_llm_calls (thought_id, ts);

CREATE TABLE IF NOT EXISTS accord_public_keys (
    key_id TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm TEXT,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    revoked_at TEXT,
    revoked_reason TEXT,
    added_by TEXT
);
)sql"},
    {3, "scrub_envelope", R"sql(-- Scrub envelope of trace events: content hash, scrub signature, key and time.

ALTER TABLE trace_events ADD COLUMN original_content_hash TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_signature TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_key_id TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_timestamp TEXT;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key
    ON trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;
)sql"},
    {4, "federation_directory", R"sql(-- Federation directory: keys, attestations and revocations.

CREATE TABLE IF NOT EXISTS federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TEXT NOT NULL,
    valid_until TEXT,
    registration_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    FOREIGN KEY (scrub_key_id) REFERENCES federation_keys(key_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS federation_keys_identity
    ON federation_keys (identity_type, identity_ref);

CREATE INDEX IF NOT EXISTS federation_keys_scrub_key
    ON federation_keys (scrub_key_id);

CREATE TABLE IF NOT EXISTS federation_attestations (
    attestation_id TEXT PRIMARY KEY,
    attesting_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    attested_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    attestation_type TEXT NOT NULL,
    weight REAL,
    asserted_at TEXT NOT NULL,
    expires_at TEXT,
    attestation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON federation_attestations (attesting_key_id, asserted_at DESC);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON federation_attestations (attested_key_id, asserted_at DESC);

CREATE TABLE IF NOT EXISTS federation_revocations (
    revocation_id TEXT PRIMARY KEY,
    revoked_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    revoking_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    reason TEXT,
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    revocation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON federation_revocations (revoked_key_id, effective_at DESC);
)sql"},
    {6, "deployment_profile", R"sql(-- Deployment profile copied onto every trace event.

ALTER TABLE trace_events ADD COLUMN agent_role TEXT;
ALTER TABLE trace_events ADD COLUMN agent_template TEXT;
ALTER TABLE trace_events ADD COLUMN deployment_domain TEXT;
ALTER TABLE trace_events ADD COLUMN deployment_type TEXT;
ALTER TABLE trace_events ADD COLUMN deployment_region TEXT;
ALTER TABLE trace_events ADD COLUMN deployment_trust_mode TEXT;

CREATE INDEX IF NOT EXISTS trace_events_agent_role
    ON trace_events (agent_role, ts DESC)
    WHERE agent_role IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_deployment_domain
    ON trace_events (deployment_domain, ts DESC)
    WHERE deployment_domain IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_deployment_type
    ON trace_events (deployment_type, ts DESC)
    WHERE deployment_type IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_deployment_trust_mode
    ON trace_events (deployment_trust_mode, ts DESC)
    WHERE deployment_trust_mode IS NOT NULL;

CREATE INDEX IF NOT EXISTS trace_events_domain_ts
    ON trace_events (deployment_domain, ts);
)sql"},
    {7, "edge_outbound_queue", R"sql(-- Durable outbound queue of the edge.

CREATE TABLE IF NOT EXISTS edge_outbound_queue (
    queue_id TEXT PRIMARY KEY,
    sender_key_id TEXT NOT NULL,
    destination_key_id TEXT NOT NULL,
    message_type TEXT NOT NULL,
    edge_schema_version TEXT NOT NULL,
    envelope_bytes BLOB NOT NULL,
    body_sha256 BLOB NOT NULL,
    body_size_bytes INTEGER NOT NULL,
    status TEXT NOT NULL,
    enqueued_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    next_attempt_after TEXT NOT NULL,
    last_attempt_at TEXT,
    transport_delivered_at TEXT,
    delivered_at TEXT,
    abandoned_at TEXT,
    abandoned_reason TEXT,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL,
    ttl_seconds INTEGER NOT NULL,
    last_error_class TEXT,
    last_error_detail TEXT,
    last_transport TEXT,
    requires_ack INTEGER NOT NULL,
    ack_timeout_seconds INTEGER,
    ack_envelope_bytes BLOB,
    ack_received_at TEXT,
    claimed_until TEXT,
    claimed_by TEXT,
    FOREIGN KEY (sender_key_id) REFERENCES federation_keys(key_id),
    FOREIGN KEY (destination_key_id) REFERENCES federation_keys(key_id),
    CHECK (status IN ('pending', 'sending', 'awaiting_ack', 'delivered', 'abandoned')),
    CHECK (abandoned_reason IS NULL OR abandoned_reason IN ('max_attempts', 'ttl_expired', 'operator_cancel')),
    CHECK (body_size_bytes BETWEEN 1 AND 8388608),
    CHECK (length(body_sha256) = 32),
    CHECK (max_attempts > 0),
    CHECK (ttl_seconds > 0),
    CHECK ((NOT requires_ack) OR (ack_timeout_seconds IS NOT NULL AND ack_timeout_seconds > 0)),
    CHECK ((status = 'delivered') = (delivered_at IS NOT NULL)),
    CHECK ((status = 'abandoned') = (abandoned_at IS NOT NULL AND abandoned_reason IS NOT NULL)),
    CHECK ((ack_envelope_bytes IS NOT NULL) = (ack_received_at IS NOT NULL)),
    CHECK (ack_received_at IS NULL OR requires_ack = 1)
);

CREATE INDEX IF NOT EXISTS edge_outbound_queue_awaiting_ack_sweep
    ON edge_outbound_queue (transport_delivered_at)
    WHERE status = 'awaiting_ack';

CREATE INDEX IF NOT EXISTS edge_outbound_queue_body_sha256_awaiting
    ON edge_outbound_queue (body_sha256)
    WHERE status = 'awaiting_ack';

CREATE INDEX IF NOT EXISTS edge_outbound_queue_claimed_until_sweep
    ON edge_outbound_queue (claimed_until)
    WHERE status = 'sending';

CREATE INDEX IF NOT EXISTS edge_outbound_queue_destination
    ON edge_outbound_queue (destination_key_id, status);

CREATE INDEX IF NOT EXISTS edge_outbound_queue_pending_dispatch
    ON edge_outbound_queue (next_attempt_after)
    WHERE status = 'pending';

CREATE INDEX IF NOT EXISTS edge_outbound_queue_status_enqueued
    ON edge_outbound_queue (status, enqueued_at);
)sql"},
    {10, "rododazaz_secrets", R"sql(-- Encrypted secrets store: secrets, access log, master keys, filter configuration, pseudonyms.

CREATE TABLE IF NOT EXISTS rododazaz_secrets_secrets (
    secret_uuid TEXT PRIMARY KEY,
    encrypted_value BLOB NOT NULL,
    encryption_key_ref TEXT NOT NULL,
    salt BLOB NOT NULL,
    nonce BLOB NOT NULL,
    description TEXT NOT NULL,
    sensitivity_level TEXT NOT NULL CHECK (sensitivity_level IN ('low','medium','high','critical')),
    detected_pattern TEXT NOT NULL,
    context_hint TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_accessed TEXT,
    access_count INTEGER NOT NULL DEFAULT 0,
    source_message_id TEXT,
    auto_decapsulate_for_actions TEXT NOT NULL DEFAULT '[]',
    manual_access_only INTEGER NOT NULL DEFAULT 0,
    record_schema_version TEXT NOT NULL DEFAULT '1.0'
);

CREATE INDEX IF NOT EXISTS secrets_created_at
    ON rododazaz_secrets_secrets (created_at);

CREATE INDEX IF NOT EXISTS secrets_pattern
    ON rododazaz_secrets_secrets (detected_pattern);

CREATE INDEX IF NOT EXISTS secrets_sensitivity
    ON rododazaz_secrets_secrets (sensitivity_level);

CREATE INDEX IF NOT EXISTS secrets_source_message
    ON rododazaz_secrets_secrets (source_message_id)
    WHERE source_message_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS rododazaz_secrets_access_log (
    log_id INTEGER PRIMARY KEY AUTOINCREMENT,
    secret_uuid TEXT,
    accessor TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ( 'store','retrieve','recall','forget', 'encrypt','decrypt','reencrypt','rotate' )),
    action_type TEXT,
    purpose TEXT,
    success INTEGER NOT NULL,
    error TEXT,
    trace_id TEXT,
    thought_id TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS access_log_accessor
    ON rododazaz_secrets_access_log (accessor);

CREATE INDEX IF NOT EXISTS access_log_created_at
    ON rododazaz_secrets_access_log (created_at);

CREATE INDEX IF NOT EXISTS access_log_secret_uuid
    ON rododazaz_secrets_access_log (secret_uuid)
    WHERE secret_uuid IS NOT NULL;

CREATE INDEX IF NOT EXISTS access_log_trace_id
    ON rododazaz_secrets_access_log (trace_id)
    WHERE trace_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS rododazaz_secrets_master_key_meta (
    key_ref TEXT PRIMARY KEY,
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software','hardware')),
    descriptor TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    activated_at TEXT,
    deactivated_at TEXT,
    rotated_to TEXT REFERENCES rododazaz_secrets_master_key_meta(key_ref)
);

CREATE INDEX IF NOT EXISTS master_key_active
    ON rododazaz_secrets_master_key_meta (activated_at)
    WHERE deactivated_at IS NULL;

CREATE TABLE IF NOT EXISTS rododazaz_secrets_filter_config (
    config_id TEXT PRIMARY KEY,
    config_value TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    updated_by TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS rododazaz_pseudonyms (
    original_hash BLOB PRIMARY KEY,
    pseudonym TEXT NOT NULL UNIQUE,
    class TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS rododazaz_pseudonyms_class
    ON rododazaz_pseudonyms (class);
)sql"},
    {11, "dizadozed_consensus", R"sql(-- Consensus layer: contributions, votes, ledgers and the accusation chain.

CREATE TABLE IF NOT EXISTS dizadozed_contributions (
    contribution_id TEXT PRIMARY KEY,
    contribution_type TEXT NOT NULL CHECK (contribution_type IN ( 'deferral_request', 'deferral_response', 'proposal', 'wa_candidacy', 'expertise_attestation', 'moderation_event', 'reconsideration_request' )),
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    author_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    witness_set TEXT,
    submitted_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS contributions_type
    ON dizadozed_contributions (contribution_type);

CREATE INDEX IF NOT EXISTS contributions_cell
    ON dizadozed_contributions (domain, language);

CREATE INDEX IF NOT EXISTS contributions_author
    ON dizadozed_contributions (author_id);

CREATE INDEX IF NOT EXISTS contributions_submitted
    ON dizadozed_contributions (submitted_at);

CREATE INDEX IF NOT EXISTS contributions_canonical
    ON dizadozed_contributions (is_canonical, canonicalized_at)
    WHERE is_canonical = 1;

CREATE TABLE IF NOT EXISTS dizadozed_votes (
    vote_id TEXT PRIMARY KEY,
    contribution_id TEXT REFERENCES dizadozed_contributions(contribution_id),
    voter_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    payload TEXT NOT NULL,
    cast_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS votes_cast_at
    ON dizadozed_votes (cast_at);

CREATE INDEX IF NOT EXISTS votes_cell
    ON dizadozed_votes (domain, language);

CREATE INDEX IF NOT EXISTS votes_contribution
    ON dizadozed_votes (contribution_id)
    WHERE contribution_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS votes_voter
    ON dizadozed_votes (voter_id);

CREATE TABLE IF NOT EXISTS dizadozed_credits_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance REAL NOT NULL DEFAULT 0,
    last_update_contribution TEXT REFERENCES dizadozed_contributions(contribution_id),
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_cell
    ON dizadozed_credits_ledger (domain, language);

CREATE INDEX IF NOT EXISTS credits_contributor
    ON dizadozed_credits_ledger (contributor_id);

CREATE TABLE IF NOT EXISTS dizadozed_expertise_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise REAL NOT NULL CHECK (expertise >= 0 AND expertise <= 1) DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 0,
    last_updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_update_contribution TEXT REFERENCES dizadozed_contributions(contribution_id),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_cell
    ON dizadozed_expertise_ledger (domain, language);

CREATE INDEX IF NOT EXISTS expertise_contributor
    ON dizadozed_expertise_ledger (contributor_id);

CREATE INDEX IF NOT EXISTS expertise_routable
    ON dizadozed_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;

CREATE TABLE IF NOT EXISTS dizadozed_moderation_events (
    moderation_id TEXT PRIMARY KEY,
    target_contributor TEXT NOT NULL,
    accuser_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    filed_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS moderation_accuser
    ON dizadozed_moderation_events (accuser_id);

CREATE INDEX IF NOT EXISTS moderation_filed_at
    ON dizadozed_moderation_events (filed_at);

CREATE INDEX IF NOT EXISTS moderation_target
    ON dizadozed_moderation_events (target_contributor);

CREATE TABLE IF NOT EXISTS dizadozed_slashing_attestations (
    slashing_id TEXT PRIMARY KEY,
    moderation_id TEXT NOT NULL REFERENCES dizadozed_moderation_events(moderation_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS slashing_adjudicator
    ON dizadozed_slashing_attestations (adjudicator_id);

CREATE INDEX IF NOT EXISTS slashing_attested_at
    ON dizadozed_slashing_attestations (attested_at);

CREATE INDEX IF NOT EXISTS slashing_moderation
    ON dizadozed_slashing_attestations (moderation_id);

CREATE TABLE IF NOT EXISTS dizadozed_reconsideration_requests (
    request_id TEXT PRIMARY KEY,
    slashing_id TEXT NOT NULL REFERENCES dizadozed_slashing_attestations(slashing_id),
    requester_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_requester
    ON dizadozed_reconsideration_requests (requester_id);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing
    ON dizadozed_reconsideration_requests (slashing_id);

CREATE TABLE IF NOT EXISTS dizadozed_reconsideration_attestations (
    reconsideration_id TEXT PRIMARY KEY,
    request_id TEXT NOT NULL REFERENCES dizadozed_reconsideration_requests(request_id),
    adjudicator_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    is_canonical INTEGER NOT NULL DEFAULT 0,
    canonicalized_at TEXT
);

CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator
    ON dizadozed_reconsideration_attestations (adjudicator_id);

CREATE INDEX IF NOT EXISTS reconsideration_att_request
    ON dizadozed_reconsideration_attestations (request_id);
)sql"},
    {12, "dizadozed_promotion_attestations", R"sql(-- Promotion attestations of consensus records.

CREATE TABLE IF NOT EXISTS dizadozed_promotion_attestations (
    attestation_id TEXT PRIMARY KEY,
    target_kind TEXT NOT NULL CHECK (target_kind IN ( 'contribution', 'vote', 'moderation_event', 'slashing_attestation', 'reconsideration_attestation' )),
    target_ids TEXT NOT NULL,
    attested_by TEXT NOT NULL,
    aggregate_evidence TEXT NOT NULL,
    attested_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TEXT,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at
    ON dizadozed_promotion_attestations (attested_at);

CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by
    ON dizadozed_promotion_attestations (attested_by);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind
    ON dizadozed_promotion_attestations (target_kind);
)sql"},
    {13, "orvimgraph_nodes_edges", R"sql(-- Memory graph nodes and edges.

CREATE TABLE IF NOT EXISTS orvimgraph_nodes (
    node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type TEXT NOT NULL,
    attributes TEXT NOT NULL,
    version INTEGER NOT NULL CHECK (version >= 1) DEFAULT 1,
    updated_by TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    persist_row_hash TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS orvimgraph_nodes_type_scope
    ON orvimgraph_nodes (node_type, scope);

CREATE INDEX IF NOT EXISTS orvimgraph_nodes_updated_at
    ON orvimgraph_nodes (updated_at);

CREATE TABLE IF NOT EXISTS orvimgraph_edges (
    edge_id TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship TEXT NOT NULL,
    weight REAL,
    attributes TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS orvimgraph_edges_relationship
    ON orvimgraph_edges (relationship);

CREATE INDEX IF NOT EXISTS orvimgraph_edges_source
    ON orvimgraph_edges (source_node_id, scope);

CREATE INDEX IF NOT EXISTS orvimgraph_edges_target
    ON orvimgraph_edges (target_node_id, scope);
)sql"},
    {14, "rododazaz_audit_log", R"sql(-- Hash-chained audit log.

CREATE TABLE IF NOT EXISTS rododazaz_audit_log (
    entry_id TEXT PRIMARY KEY,
    sequence_number INTEGER NOT NULL CHECK (sequence_number >= 1),
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    prev_hash BLOB NOT NULL,
    entry_hash BLOB NOT NULL,
    recorded_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL,
    UNIQUE (tenant_id, sequence_number)
);

CREATE INDEX IF NOT EXISTS audit_log_action_type
    ON rododazaz_audit_log (action_type);

CREATE INDEX IF NOT EXISTS audit_log_actor
    ON rododazaz_audit_log (actor_id);

CREATE INDEX IF NOT EXISTS audit_log_recorded_at
    ON rododazaz_audit_log (recorded_at);

CREATE INDEX IF NOT EXISTS audit_log_subject
    ON rododazaz_audit_log (subject_kind, subject_id);

CREATE INDEX IF NOT EXISTS audit_log_tenant_seq
    ON rododazaz_audit_log (tenant_id, sequence_number);
)sql"},
    {15, "orvimgraph_telemetry", R"sql(-- Telemetry metrics and consolidation locks.

CREATE TABLE IF NOT EXISTS orvimgraph_telemetry_metrics (
    metric_id TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    value REAL NOT NULL,
    labels TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS telemetry_expires
    ON orvimgraph_telemetry_metrics (expires_at);

CREATE INDEX IF NOT EXISTS telemetry_window
    ON orvimgraph_telemetry_metrics (tenant_id, metric_name, observed_at);

CREATE TABLE IF NOT EXISTS orvimgraph_consolidation_locks (
    period_start TEXT NOT NULL,
    period_end TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    locked_by TEXT NOT NULL,
    locked_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at
    ON orvimgraph_consolidation_locks (locked_at);
)sql"},
    {16, "rododazaz_incident_records", R"sql(-- Incident records.

CREATE TABLE IF NOT EXISTS rododazaz_incident_records (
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
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS incident_first_seen
    ON rododazaz_incident_records (tenant_id, first_seen_at);

CREATE INDEX IF NOT EXISTS incident_open_recent
    ON rododazaz_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');
)sql"},
    {17, "atomic_claim_columns", R"sql(-- Content hash and HMAC for atomic-claim writes.

ALTER TABLE rododazaz_audit_log ADD COLUMN content_hash BLOB;

CREATE UNIQUE INDEX IF NOT EXISTS audit_log_content_hash_key
    ON rododazaz_audit_log (content_hash)
    WHERE content_hash IS NOT NULL;

ALTER TABLE rododazaz_secrets_secrets ADD COLUMN content_hmac BLOB;

CREATE UNIQUE INDEX IF NOT EXISTS secrets_content_hmac_key
    ON rododazaz_secrets_secrets (content_hmac)
    WHERE content_hmac IS NOT NULL;
)sql"},
    {19, "telemetry_consolidation_level", R"sql(-- Consolidation level of graph nodes for telemetry summaries.

ALTER TABLE orvimgraph_nodes ADD COLUMN consolidation_level TEXT NOT NULL DEFAULT 'basic';

CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period
    ON orvimgraph_nodes (node_type, consolidation_level, json_extract(attributes, '$.metric_name'), json_extract(attributes, '$.period_start'))
    WHERE node_type = 'tsdb_summary';
)sql"},
};

}  // namespace

// The span takes its length from the array, so an entry added to kScripts is returned without a
// count to update. It copies nothing and stays valid for the whole run, since kScripts has static
// storage. The array lives in an unnamed namespace, which is what allows the file with the later
// scripts to use the same name for its own array; this function is the way to reach this one from
// outside. Callers may rely on ascending versions, ending at 19.
std::span<const EmbeddedScript> scripts_v001_v019() { return kScripts; }

}  // namespace orvim::persist::store::sqlite::detail
