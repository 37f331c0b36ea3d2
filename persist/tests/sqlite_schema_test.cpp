// The embedded SQLite schema: a fresh database gets every table, column,
// constraint, index and trigger of the expected schema below; reopening
// applies nothing; the runner refuses divergent or incomplete histories; a
// failing script rolls back alone.
//
// The expected schema is written out table by table from the schema's
// documentation, independently of the migration scripts, so that a script
// that forgets a column, reorders one, or drops an index on a rebuild shows
// up here.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/migrations.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::store::sqlite {
namespace {

namespace fs = std::filesystem;

struct ExpectedColumn {
  const char* name;
  // The declared type is compared letter for letter, not by affinity. A script that says INT where
  // the list says INTEGER fails the comparison, even though SQLite gives both the same affinity.
  const char* type;
  int not_null;
  const char* default_value;  // as written in the column definition; nullptr for none
  // Counts from 1 in key order, which need not be column order. In
  // federation_stream_delivery_receipts the column k is the fourth column but the third part of
  // the key, because epoch, standing before it, is not in the key and has 0.
  int pk;                     // position in the primary key, 0 when not part of it
};

struct ExpectedForeignKey {
  // The columns are joined by a bare comma, without a blank. The whole string is compared as it
  // is, not squashed, so "a, b" would not match the "a,b" that expect_table_matches builds.
  const char* from;  // comma-separated child columns
  const char* table;
  const char* to;
  const char* on_update;
  const char* on_delete;
};

// An index made by a CREATE INDEX statement. It is checked in two ways: its name must be in the
// set of such indexes on the table, and the statement rebuilt from these fields must equal the SQL
// that SQLite keeps. Indexes that SQLite makes for UNIQUE constraints do not belong here but in
// ExpectedTable::uniques.
struct ExpectedIndex {
  const char* name;
  // True for CREATE UNIQUE INDEX. That is a different thing from a UNIQUE constraint in the table
  // definition, and a table may have both: rododazaz_wa_cert lists jwt_kid under uniques and also
  // has the unique index wa_cert_jwt_kid.
  bool unique;
  // The text between the parentheses of the CREATE INDEX statement. Blanks do not matter, but
  // letter case, column order, an explicit ASC or DESC, and the spelling of expressions do.
  // "last_accessed_at ASC, access_count ASC" would not match a script that leaves out ASC,
  // although the index would be the same.
  const char* columns;
  const char* where;  // nullptr for a full index
};

// One condition of a trigger with the error it raises. Each of the two texts is searched for in
// the trigger's squashed SQL, so they can be written here on one line however the script lays them
// out.
struct ExpectedTriggerArm {
  const char* when;
  // The message as it stands in the SQL source between the quotes of RAISE(ABORT, '...'). The
  // search adds the quotes and the call around it. An apostrophe in a message would have to be
  // doubled here, because the comparison is with the SQL text and not with the error a user sees.
  const char* message;
};

// One trigger of a table. Its name finds the stored SQL, the event pins when it fires, and each
// arm pins a condition and its message.
struct ExpectedTrigger {
  const char* name;
  // The text must run up to, but not include, the ON clause, since the check appends " ON " and
  // the table name before it searches. With a column list it reads like "BEFORE UPDATE OF
  // identity_type, attestation_evidence". A plain "BEFORE UPDATE" does not match a trigger that
  // has such a list, because the table name would have to follow directly.
  const char* event;  // "BEFORE INSERT", "BEFORE UPDATE OF a, b", ...
  // A trigger with several RAISE statements has one arm for each.
  // contributions_consent_record_insert_check has two: one for a consent record that lacks its
  // columns, and one for another subject kind that fills them.
  std::vector<ExpectedTriggerArm> arms;
};

// Everything expected of one table. The entries in expected_schema are filled by position, so an
// empty list must still be written as {} to keep the following ones in their place. For uniques,
// foreign_keys, indexes and triggers an empty list means that the table must have none, since
// those are compared in full; checks are texts that must be present.
struct ExpectedTable {
  const char* name;
  // In the order of the table. A script that rebuilds a table and lists its columns in another
  // order fails here, even when the set of columns is the same.
  std::vector<ExpectedColumn> columns;
  // Each text is searched for in the squashed CREATE TABLE statement. A named constraint includes
  // its name, as in "CONSTRAINT goals_scope_cohort_discriminant CHECK (...)", which pins the name
  // as well as the rule.
  std::vector<const char*> checks;   // CHECK texts (and deferred foreign keys) found in the table's SQL
  std::vector<const char*> uniques;  // UNIQUE constraints, columns comma-separated
  std::vector<ExpectedForeignKey> foreign_keys;
  std::vector<ExpectedIndex> indexes;
  std::vector<ExpectedTrigger> triggers;
};

// SQLite 3.40 has no 'subsec' modifier; this default writes the same text.
const std::vector<ExpectedTable>& expected_schema() {
  // Built once, on the first call, and shared by the tests that walk it. The const char* members
  // point at string literals, which live as long as the program. Each entry gives name, columns,
  // checks, uniques, foreign keys, indexes and triggers, in that order. A migration that adds a
  // table needs a new entry here and a higher table count in
  // FreshDatabaseHasExactlyTheExpectedSchema; a new trigger raises the trigger count there too.
  static const std::vector<ExpectedTable> tables = {
    {"trace_events",
     {{"event_id", "INTEGER", 0, nullptr, 1},
      {"trace_id", "TEXT", 1, nullptr, 0},
      {"thought_id", "TEXT", 1, nullptr, 0},
      {"task_id", "TEXT", 0, nullptr, 0},
      {"step_point", "TEXT", 0, nullptr, 0},
      {"event_type", "TEXT", 1, nullptr, 0},
      {"attempt_index", "INTEGER", 1, "0", 0},
      {"ts", "TEXT", 1, nullptr, 0},
      {"agent_name", "TEXT", 0, nullptr, 0},
      {"agent_id_hash", "TEXT", 0, nullptr, 0},
      {"cognitive_state", "TEXT", 0, nullptr, 0},
      {"trace_level", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"cost_llm_calls", "INTEGER", 0, nullptr, 0},
      {"cost_tokens", "INTEGER", 0, nullptr, 0},
      {"cost_usd", "REAL", 0, nullptr, 0},
      {"signature", "TEXT", 0, nullptr, 0},
      {"signing_key_id", "TEXT", 0, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"schema_version", "TEXT", 0, nullptr, 0},
      {"pii_scrubbed", "INTEGER", 1, "0", 0},
      {"audit_sequence_number", "INTEGER", 0, nullptr, 0},
      {"audit_entry_hash", "TEXT", 0, nullptr, 0},
      {"audit_signature", "TEXT", 0, nullptr, 0},
      {"original_content_hash", "TEXT", 0, nullptr, 0},
      {"scrub_signature", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"agent_role", "TEXT", 0, nullptr, 0},
      {"agent_template", "TEXT", 0, nullptr, 0},
      {"deployment_domain", "TEXT", 0, nullptr, 0},
      {"deployment_type", "TEXT", 0, nullptr, 0},
      {"deployment_region", "TEXT", 0, nullptr, 0},
      {"deployment_trust_mode", "TEXT", 0, nullptr, 0},
      {"extracted_features", "TEXT", 0, nullptr, 0},
      {"classifications", "TEXT", 0, nullptr, 0},
      {"pipeline_metadata", "TEXT", 0, nullptr, 0},
      {"verification_source", "TEXT", 1, "'persist'", 0},
      {"cohort_scope", "TEXT", 1, "'federation'", 0},
      {"cohort_target_id", "TEXT", 0, nullptr, 0},
      {"signature_ml_dsa_65", "TEXT", 0, nullptr, 0},
      {"pubkey_ml_dsa_65", "TEXT", 0, nullptr, 0},
      {"pqc_key_id", "TEXT", 0, nullptr, 0}},
     {"CHECK (verification_source IN ('persist', 'edge'))"},
     {},
     {},
     {{"idx_trace_events_v060_repository_stats", false, "cohort_scope, cohort_target_id, ts, deployment_domain, trace_id", nullptr},
      {"trace_events_agent_ts", false, "agent_name, ts DESC", nullptr},
      {"trace_events_agent_role", false, "agent_role, ts DESC", "agent_role IS NOT NULL"},
      {"trace_events_agenthash_ts", false, "agent_id_hash, ts", nullptr},
      {"trace_events_an_csdma", false, "deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.csdma_plausibility_score')", "event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL"},
      {"trace_events_an_dsdma", false, "deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.dsdma_domain_alignment')", "event_type = 'DMA_RESULTS' AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL"},
      {"trace_events_an_idma_corr", false, "deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_correlation_risk')", "event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL"},
      {"trace_events_an_idma_keff", false, "deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_k_eff')", "event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL"},
      {"trace_events_an_trace_summary", false, "trace_id, ts, event_type, agent_id_hash, cost_usd", nullptr},
      {"trace_events_audit_seq", false, "audit_sequence_number", "audit_sequence_number IS NOT NULL"},
      {"trace_events_dedup", true, "agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts", nullptr},
      {"trace_events_deployment_domain", false, "deployment_domain, ts DESC", "deployment_domain IS NOT NULL"},
      {"trace_events_deployment_trust_mode", false, "deployment_trust_mode, ts DESC", "deployment_trust_mode IS NOT NULL"},
      {"trace_events_deployment_type", false, "deployment_type, ts DESC", "deployment_type IS NOT NULL"},
      {"trace_events_domain_ts", false, "deployment_domain, ts", nullptr},
      {"trace_events_journey", false, "thought_id, ts", nullptr},
      {"trace_events_pqc_key", false, "pqc_key_id, ts DESC", "signature_ml_dsa_65 IS NOT NULL"},
      {"trace_events_scrub_key", false, "scrub_key_id, ts DESC", "scrub_signature IS NOT NULL"},
      {"trace_events_type_ts", false, "event_type, ts DESC", nullptr}},
     {{"trace_events_cohort_scope_insert_check", "BEFORE INSERT", {{"NEW.cohort_scope NOT IN ('self','family','community','affiliations','species','biosphere','federation')", "trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation"}}},
      {"trace_events_cohort_scope_update_check", "BEFORE UPDATE", {{"NEW.cohort_scope NOT IN ('self','family','community','affiliations','species','biosphere','federation')", "trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation"}}}}},
    {"trace_llm_calls",
     {{"call_id", "INTEGER", 0, nullptr, 1},
      {"trace_id", "TEXT", 1, nullptr, 0},
      {"thought_id", "TEXT", 1, nullptr, 0},
      {"task_id", "TEXT", 0, nullptr, 0},
      {"parent_event_id", "INTEGER", 0, nullptr, 0},
      {"parent_event_type", "TEXT", 0, nullptr, 0},
      {"parent_attempt_index", "INTEGER", 0, nullptr, 0},
      {"attempt_index", "INTEGER", 1, "0", 0},
      {"ts", "TEXT", 1, nullptr, 0},
      {"duration_ms", "REAL", 0, nullptr, 0},
      {"handler_name", "TEXT", 0, nullptr, 0},
      {"service_name", "TEXT", 0, nullptr, 0},
      {"model", "TEXT", 0, nullptr, 0},
      {"base_url", "TEXT", 0, nullptr, 0},
      {"response_model", "TEXT", 0, nullptr, 0},
      {"prompt_tokens", "INTEGER", 0, nullptr, 0},
      {"completion_tokens", "INTEGER", 0, nullptr, 0},
      {"prompt_bytes", "INTEGER", 0, nullptr, 0},
      {"completion_bytes", "INTEGER", 0, nullptr, 0},
      {"cost_usd", "REAL", 0, nullptr, 0},
      {"status", "TEXT", 0, nullptr, 0},
      {"error_class", "TEXT", 0, nullptr, 0},
      {"attempt_count", "INTEGER", 0, nullptr, 0},
      {"retry_count", "INTEGER", 0, nullptr, 0},
      {"prompt_hash", "TEXT", 0, nullptr, 0},
      {"prompt", "TEXT", 0, nullptr, 0},
      {"response_text", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {},
     {{"trace_llm_calls_model_ts", false, "model, ts DESC", nullptr},
      {"trace_llm_calls_parent", false, "parent_event_id", nullptr},
      {"trace_llm_calls_status_ts", false, "status, ts DESC", "status IS NOT 'ok'"},
      {"trace_llm_calls_thought", false, "thought_id, ts", nullptr}},
     {}},
    {"trace_events_factor_rollup_1h",
     {{"bucket_start", "TEXT", 1, nullptr, 0},
      {"agent_id_hash", "TEXT", 0, nullptr, 0},
      {"deployment_domain", "TEXT", 0, nullptr, 0},
      {"cohort_scope", "TEXT", 0, nullptr, 0},
      {"cohort_target_id", "TEXT", 0, nullptr, 0},
      {"trace_count", "INTEGER", 1, "0", 0},
      {"csdma_sum", "REAL", 1, "0", 0},
      {"csdma_n", "INTEGER", 1, "0", 0},
      {"k_eff_sum", "REAL", 1, "0", 0},
      {"k_eff_n", "INTEGER", 1, "0", 0},
      {"correlation_risk_sum", "REAL", 1, "0", 0},
      {"correlation_risk_n", "INTEGER", 1, "0", 0},
      {"override_trace_count", "INTEGER", 1, "0", 0},
      {"fragility_trace_count", "INTEGER", 1, "0", 0},
      {"conscience_fail_trace_count", "INTEGER", 1, "0", 0},
      {"entropy_fail_trace_count", "INTEGER", 1, "0", 0},
      {"coherence_fail_trace_count", "INTEGER", 1, "0", 0},
      {"optimization_veto_fail_trace_count", "INTEGER", 1, "0", 0},
      {"epistemic_humility_fail_trace_count", "INTEGER", 1, "0", 0},
      {"audit_seq_trace_count", "INTEGER", 1, "0", 0},
      {"audit_sig_trace_count", "INTEGER", 1, "0", 0}},
     {},
     {},
     {},
     {{"trace_events_factor_rollup_1h_agent_bucket", false, "agent_id_hash, bucket_start", nullptr},
      {"trace_events_factor_rollup_1h_key", true, "bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')", nullptr}},
     {}},
    {"trace_events_factor_rollup_meta",
     {{"id", "INTEGER", 0, nullptr, 1},
      {"last_refreshed_ts", "TEXT", 0, nullptr, 0}},
     {"CHECK (id = 1)"},
     {},
     {},
     {},
     {}},
    {"edge_detection_events",
     {{"detection_id", "TEXT", 0, nullptr, 1},
      {"tenant_id", "TEXT", 1, nullptr, 0},
      {"detector_kind", "TEXT", 1, nullptr, 0},
      {"subject_key_id", "TEXT", 1, nullptr, 0},
      {"observed_at", "TEXT", 1, nullptr, 0},
      {"evidence", "TEXT", 1, nullptr, 0},
      {"severity", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {{"subject_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"edge_detection_events_kind_severity", false, "detector_kind, severity", nullptr},
      {"edge_detection_events_subject", false, "subject_key_id", nullptr},
      {"edge_detection_events_tenant_observed", false, "tenant_id, observed_at DESC", nullptr}},
     {}},
    {"rododazaz_derived_detection_events",
     {{"detection_id", "TEXT", 0, nullptr, 1},
      {"trace_id", "TEXT", 0, nullptr, 0},
      {"body_sha256", "BLOB", 0, nullptr, 0},
      {"detector", "TEXT", 1, nullptr, 0},
      {"severity", "TEXT", 1, nullptr, 0},
      {"cohort_cell", "TEXT", 1, nullptr, 0},
      {"conformity_variant", "TEXT", 1, nullptr, 0},
      {"conformity_payload", "TEXT", 1, nullptr, 0},
      {"tessaly_version", "TEXT", 1, nullptr, 0},
      {"ratchet_calibration_version", "INTEGER", 1, nullptr, 0},
      {"canonical_bytes", "BLOB", 0, nullptr, 0},
      {"ed25519_sig", "BLOB", 1, nullptr, 0},
      {"ml_dsa_65_sig", "BLOB", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"ts", "TEXT", 1, nullptr, 0},
      {"erased_at", "TEXT", 0, nullptr, 0}},
     {"CONSTRAINT detection_events_severity_known CHECK (severity IN ('info', 'warning', 'critical'))",
      "CONSTRAINT detection_events_conformity_variant_known CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable'))",
      "CONSTRAINT detection_events_body_sha256_correct_length CHECK (length(body_sha256) = 32)",
      "CONSTRAINT detection_events_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64)",
      "CONSTRAINT detection_events_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309)",
      "CONSTRAINT detection_events_canonical_bytes_bounded CHECK (length(canonical_bytes) BETWEEN 1 AND 1048576)"},
     {},
     {},
     {{"detection_events_body_sha256", false, "body_sha256", nullptr},
      {"detection_events_detector_ts", false, "detector, ts DESC", nullptr},
      {"detection_events_erased_at", false, "erased_at", "erased_at IS NOT NULL"},
      {"detection_events_trace_id", false, "trace_id", nullptr}},
     {}},
    {"rododazaz_derived_calibration_bundles",
     {{"ratchet_calibration_version", "INTEGER", 0, nullptr, 1},
      {"projection_version", "TEXT", 1, nullptr, 0},
      {"calibrated_at", "TEXT", 1, nullptr, 0},
      {"calibration_corpus_sha256", "TEXT", 1, nullptr, 0},
      {"calibration_corpus_n", "INTEGER", 1, nullptr, 0},
      {"sample_size_gate", "INTEGER", 1, nullptr, 0},
      {"manifold_threshold_global", "REAL", 1, nullptr, 0},
      {"projection_metadata", "TEXT", 1, nullptr, 0},
      {"cohort_centroids", "TEXT", 1, nullptr, 0},
      {"is_current", "INTEGER", 1, "0", 0},
      {"canonical_bytes", "BLOB", 1, nullptr, 0},
      {"ed25519_sig", "BLOB", 1, nullptr, 0},
      {"ml_dsa_65_sig", "BLOB", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"inserted_at", "TEXT", 1, nullptr, 0}},
     {"CONSTRAINT calibration_bundles_corpus_n_positive CHECK (calibration_corpus_n > 0)",
      "CONSTRAINT calibration_bundles_sample_size_gate_positive CHECK (sample_size_gate > 0)",
      "CONSTRAINT calibration_bundles_manifold_threshold_positive CHECK (manifold_threshold_global > 0.0)",
      "CONSTRAINT calibration_bundles_ed25519_sig_correct_length CHECK (length(ed25519_sig) = 64)",
      "CONSTRAINT calibration_bundles_ml_dsa_65_sig_correct_length CHECK (length(ml_dsa_65_sig) = 3309)",
      "CONSTRAINT calibration_bundles_canonical_bytes_bounded CHECK (length(canonical_bytes) BETWEEN 1 AND 8388608)",
      "CONSTRAINT calibration_bundles_is_current_bool CHECK (is_current IN (0, 1))"},
     {},
     {},
     {{"calibration_bundles_one_current", true, "is_current", "is_current = 1"},
      {"calibration_bundles_projection_version", false, "projection_version, ratchet_calibration_version DESC", nullptr}},
     {}},
    {"federation_keys",
     {{"key_id", "TEXT", 0, nullptr, 1},
      {"pubkey_ed25519_base64", "TEXT", 1, nullptr, 0},
      {"pubkey_ml_dsa_65_base64", "TEXT", 0, nullptr, 0},
      {"algorithm", "TEXT", 1, nullptr, 0},
      {"identity_type", "TEXT", 1, nullptr, 0},
      {"identity_ref", "TEXT", 1, nullptr, 0},
      {"valid_from", "TEXT", 1, nullptr, 0},
      {"valid_until", "TEXT", 0, nullptr, 0},
      {"registration_envelope", "TEXT", 1, nullptr, 0},
      {"original_content_hash", "BLOB", 1, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 1, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 1, nullptr, 0},
      {"scrub_timestamp", "TEXT", 1, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"consent_role", "TEXT", 1, "'unregistered'", 0},
      {"trust_type", "TEXT", 1, "'temporary'", 0},
      {"trust_relationship", "TEXT", 1, "'direct'", 0},
      {"trust_domains", "TEXT", 0, nullptr, 0},
      {"trusted_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
      {"trusted_by", "TEXT", 0, nullptr, 0},
      {"expires_at", "TEXT", 0, nullptr, 0},
      {"roles", "TEXT", 0, nullptr, 0},
      {"attestation_evidence", "TEXT", 0, nullptr, 0}},
     {"CHECK (algorithm = 'hybrid')",
      "FOREIGN KEY (scrub_key_id) REFERENCES federation_keys(key_id) DEFERRABLE INITIALLY DEFERRED"},
     {},
     {{"scrub_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_keys_accord_holder_evidence", false, "key_id", "identity_type = 'accord_holder'"},
      {"federation_keys_expires_at", false, "expires_at", nullptr},
      {"federation_keys_identity", false, "identity_type, identity_ref", nullptr},
      {"federation_keys_scrub_key", false, "scrub_key_id", nullptr},
      {"federation_keys_trust_relationship", false, "trust_relationship", nullptr}},
     {{"federation_keys_accord_holder_requires_attestation_insert", "BEFORE INSERT", {{"NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL", "federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence (v2.5.0 / ORVIMPersist#102 Ask 8)"}}},
      {"federation_keys_accord_holder_requires_attestation_update", "BEFORE UPDATE OF identity_type, attestation_evidence", {{"NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL", "federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence (v2.5.0 / ORVIMPersist#102 Ask 8)"}}}}},
    {"accord_public_keys",
     {{"key_id", "TEXT", 0, nullptr, 1},
      {"public_key_base64", "TEXT", 1, nullptr, 0},
      {"algorithm", "TEXT", 0, nullptr, 0},
      {"description", "TEXT", 0, nullptr, 0},
      {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
      {"expires_at", "TEXT", 0, nullptr, 0},
      {"revoked_at", "TEXT", 0, nullptr, 0},
      {"revoked_reason", "TEXT", 0, nullptr, 0},
      {"added_by", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {},
     {},
     {}},
    {"federation_attestations",
     {{"attestation_id", "TEXT", 0, nullptr, 1},
      {"attesting_key_id", "TEXT", 1, nullptr, 0},
      {"attested_key_id", "TEXT", 1, nullptr, 0},
      {"attestation_type", "TEXT", 1, nullptr, 0},
      {"weight", "REAL", 0, nullptr, 0},
      {"asserted_at", "TEXT", 1, nullptr, 0},
      {"expires_at", "TEXT", 0, nullptr, 0},
      {"attestation_envelope", "TEXT", 1, nullptr, 0},
      {"original_content_hash", "BLOB", 1, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 1, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 1, nullptr, 0},
      {"scrub_timestamp", "TEXT", 1, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"subject_key_ids", "TEXT", 1, "'[]'", 0},
      {"withdraws_admission_rule", "INTEGER", 0, nullptr, 0},
      {"cohort_scope", "TEXT", 1, "'federation'", 0},
      {"tier", "TEXT", 1, "'federation'", 0},
      {"promoted_at", "TEXT", 0, nullptr, 0}},
     {"CHECK (json_valid(subject_key_ids) AND json_type(subject_key_ids) = 'array')",
      "CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4)",
      "CHECK (cohort_scope IN ( 'self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation' ))",
      "CHECK (tier IN ('local', 'federation'))"},
     {},
     {{"attesting_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"attested_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"scrub_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_attestations_attested", false, "attested_key_id, asserted_at DESC", nullptr},
      {"federation_attestations_attesting", false, "attesting_key_id, asserted_at DESC", nullptr},
      {"federation_attestations_cohort_scope", false, "cohort_scope", "cohort_scope != 'federation'"},
      {"federation_attestations_local_tier", false, "tier", "tier = 'local'"},
      {"federation_attestations_withdraws_admission_rule_idx", false, "withdraws_admission_rule", "withdraws_admission_rule IS NOT NULL"},
      {"idx_federation_attestations_v060_by_target", false, "attested_key_id, cohort_scope, asserted_at DESC", nullptr},
      {"idx_federation_attestations_v060_emitter_scope", false, "scrub_key_id, cohort_scope", nullptr}},
     {{"federation_attestations_federation_tier_signed_ins", "BEFORE INSERT", {{"(NEW.tier = 'federation' AND NEW.scrub_signature_classical = '')", "federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; QJT §10.1.5 AV-60). A deferred-signature row must be tier=local."}}},
      {"federation_attestations_federation_tier_signed_upd", "BEFORE UPDATE", {{"(NEW.tier = 'federation' AND NEW.scrub_signature_classical = '')", "federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation ⟹ signed; QJT §10.1.5 AV-60). A deferred-signature row must be tier=local."}}}}},
    {"federation_revocations",
     {{"revocation_id", "TEXT", 0, nullptr, 1},
      {"revoked_key_id", "TEXT", 1, nullptr, 0},
      {"revoking_key_id", "TEXT", 1, nullptr, 0},
      {"reason", "TEXT", 0, nullptr, 0},
      {"revoked_at", "TEXT", 1, nullptr, 0},
      {"effective_at", "TEXT", 1, nullptr, 0},
      {"revocation_envelope", "TEXT", 1, nullptr, 0},
      {"original_content_hash", "BLOB", 1, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 1, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 1, nullptr, 0},
      {"scrub_timestamp", "TEXT", 1, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"observed_region", "TEXT", 1, "'us'", 0}},
     {"CHECK (observed_region IN ('us', 'eu', 'apac'))"},
     {},
     {{"revoked_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"revoking_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"scrub_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_revocations_observed_region", false, "observed_region, revoked_key_id, scrub_timestamp DESC", "observed_region != 'us'"},
      {"federation_revocations_revoked", false, "revoked_key_id, effective_at DESC", nullptr}},
     {}},
    {"federation_revocation_quorum_state",
     {{"revocation_id", "TEXT", 0, nullptr, 1},
      {"us_observed_at", "TEXT", 0, nullptr, 0},
      {"eu_observed_at", "TEXT", 0, nullptr, 0},
      {"apac_observed_at", "TEXT", 0, nullptr, 0},
      {"quorum_reached_at", "TEXT", 0, nullptr, 0},
      {"quorum_weight", "INTEGER", 1, "1", 0},
      {"updated_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0}},
     {"CHECK (quorum_weight BETWEEN 1 AND 3)"},
     {},
     {{"revocation_id", "federation_revocations", "revocation_id", "NO ACTION", "CASCADE"}},
     {{"federation_revocation_quorum_state_committed", false, "quorum_reached_at DESC", "quorum_reached_at IS NOT NULL"},
      {"federation_revocation_quorum_state_pending", false, "revocation_id, quorum_weight", nullptr}},
     {}},
    {"identity_canonical_binding",
     {{"canonical_hash", "TEXT", 1, nullptr, 1},
      {"federation_key_id", "TEXT", 1, nullptr, 0},
      {"bound_at", "TEXT", 1, nullptr, 0},
      {"binding_attestation_id", "TEXT", 0, nullptr, 0},
      {"inserted_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {},
     {},
     {{"federation_key_id", "federation_keys", "key_id", "NO ACTION", "CASCADE"},
      {"binding_attestation_id", "federation_attestations", "attestation_id", "NO ACTION", "SET NULL"}},
     {{"idx_identity_canonical_binding_federation_key_id", false, "federation_key_id", nullptr}},
     {}},
    {"federation_trust_grants",
     {{"grant_id", "TEXT", 0, nullptr, 1},
      {"grantee_key", "TEXT", 1, nullptr, 0},
      {"granter_key", "TEXT", 1, nullptr, 0},
      {"purpose", "TEXT", 1, nullptr, 0},
      {"scope", "TEXT", 1, nullptr, 0},
      {"granted_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
      {"expires_at", "TEXT", 0, nullptr, 0},
      {"revoked_at", "TEXT", 0, nullptr, 0},
      {"revoked_by", "TEXT", 0, nullptr, 0},
      {"chain_event_id", "INTEGER", 1, nullptr, 0},
      {"chain_event_hash", "BLOB", 1, nullptr, 0},
      {"tenant_id", "TEXT", 1, nullptr, 0}},
     {"CHECK (purpose IN ('technical','deferral','contribution','service'))",
      "CHECK (granter_key != grantee_key)",
      "CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL)"},
     {"grantee_key,granter_key,purpose,scope"},
     {{"grantee_key", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"granter_key", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"revoked_by", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_trust_grants_tenant_chain", true, "tenant_id, chain_event_id", nullptr},
      {"idx_ftg_chain", false, "chain_event_id", nullptr},
      {"idx_ftg_grantee_purpose", false, "grantee_key, purpose, scope", "revoked_at IS NULL"},
      {"idx_ftg_granter", false, "granter_key", nullptr},
      {"idx_ftg_tenant", false, "tenant_id", nullptr}},
     {}},
    {"merkle_leaves",
     {{"tenant_id", "TEXT", 1, nullptr, 1},
      {"leaf_index", "INTEGER", 1, nullptr, 2},
      {"chain_event_id", "INTEGER", 1, nullptr, 0},
      {"leaf_hash", "BLOB", 1, nullptr, 0},
      {"canonical_bytes", "BLOB", 1, nullptr, 0},
      {"leaf_serialized", "BLOB", 1, nullptr, 0},
      {"appended_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0}},
     {"CHECK (length(leaf_hash) = 32)"},
     {"tenant_id,chain_event_id"},
     {},
     {{"idx_merkle_leaves_chain", false, "chain_event_id", nullptr}},
     {}},
    {"merkle_sth_log",
     {{"tenant_id", "TEXT", 1, nullptr, 1},
      {"tree_size", "INTEGER", 1, nullptr, 2},
      {"root_hash", "BLOB", 1, nullptr, 0},
      {"signed_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
      {"signer_key_id", "TEXT", 1, nullptr, 0},
      {"signature_blob", "BLOB", 1, nullptr, 0},
      {"witness_signatures", "TEXT", 1, "'[]'", 0}},
     {"CHECK (length(root_hash) = 32)"},
     {},
     {},
     {{"idx_merkle_sth_signed_at", false, "tenant_id, signed_at DESC", nullptr}},
     {}},
    {"hard_case_events",
     {{"event_id", "TEXT", 0, nullptr, 1},
      {"kind", "TEXT", 1, nullptr, 0},
      {"target_key_id", "TEXT", 0, nullptr, 0},
      {"subject_key_id", "TEXT", 0, nullptr, 0},
      {"detail", "TEXT", 1, "'{}'", 0},
      {"emitted_at", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {{"hard_case_events_by_kind_time", false, "kind, emitted_at", nullptr},
      {"hard_case_events_by_target", false, "target_key_id", nullptr}},
     {}},
    {"wholeness_witness_corpus",
     {{"peer_id", "TEXT", 1, nullptr, 1},
      {"epoch_id", "INTEGER", 1, nullptr, 2},
      {"observed_at_unix_ms", "INTEGER", 1, nullptr, 3},
      {"claim_namespaces", "TEXT", 1, nullptr, 0},
      {"merkle_root", "TEXT", 1, nullptr, 0},
      {"leaf_count", "INTEGER", 1, nullptr, 0},
      {"witness_version", "INTEGER", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signature_ml_dsa_65", "TEXT", 1, nullptr, 0},
      {"pqc_key_id", "TEXT", 1, nullptr, 0},
      {"admitted_at", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {{"wholeness_witness_corpus_peer_recency", false, "peer_id, observed_at_unix_ms DESC", nullptr}},
     {}},
    {"federation_identity_occurrences",
     {{"identity_key_id", "TEXT", 1, nullptr, 1},
      {"occurrence_key_id", "TEXT", 1, nullptr, 2},
      {"device_class", "TEXT", 1, nullptr, 0},
      {"hardware_attestation", "TEXT", 0, nullptr, 0},
      {"asserted_at", "TEXT", 1, nullptr, 0},
      {"valid_until", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"pubkey_x25519_base64", "TEXT", 0, nullptr, 0},
      {"pubkey_ml_kem_768_base64", "TEXT", 0, nullptr, 0}},
     {"CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service'))"},
     {},
     {{"identity_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"occurrence_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_identity_occurrences_by_identity", false, "identity_key_id", nullptr},
      {"federation_identity_occurrences_by_occurrence_all", false, "occurrence_key_id", nullptr},
      {"federation_identity_occurrences_by_occurrence_live", false, "occurrence_key_id", "valid_until IS NULL"}},
     {}},
    {"federation_identity_occurrence_revocations",
     {{"identity_key_id", "TEXT", 1, nullptr, 1},
      {"occurrence_key_id", "TEXT", 1, nullptr, 2},
      {"revoked_at", "TEXT", 1, nullptr, 0},
      {"effective_at", "TEXT", 1, nullptr, 0},
      {"reason", "TEXT", 0, nullptr, 0},
      {"witness_set", "TEXT", 1, "'[]'", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array')"},
     {},
     {{"identity_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"occurrence_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_identity_occurrence_revocations_by_occurrence", false, "occurrence_key_id", nullptr},
      {"federation_identity_occurrence_revocations_effective", false, "effective_at", nullptr}},
     {}},
    {"federation_families",
     {{"family_key_id", "TEXT", 0, nullptr, 1},
      {"family_name", "TEXT", 1, nullptr, 0},
      {"members", "TEXT", 1, "'[]'", 0},
      {"founded_at", "TEXT", 1, nullptr, 0},
      {"consensus_protocol", "TEXT", 1, nullptr, 0},
      {"consensus_protocol_entrenched", "INTEGER", 1, "0", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"version", "INTEGER", 1, "1", 0}},
     {"CHECK (json_type(members) = 'array')",
      "CHECK (consensus_protocol_entrenched IN (0, 1))"},
     {},
     {{"family_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_families_entrenched", false, "family_key_id", "consensus_protocol_entrenched = 1"}},
     {}},
    {"federation_family_membership_revocations",
     {{"family_key_id", "TEXT", 1, nullptr, 1},
      {"removed_identity_key_id", "TEXT", 1, nullptr, 2},
      {"removed_at", "TEXT", 1, nullptr, 0},
      {"effective_at", "TEXT", 1, nullptr, 0},
      {"reason", "TEXT", 0, nullptr, 0},
      {"witness_set", "TEXT", 1, "'[]'", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array')"},
     {},
     {{"family_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"removed_identity_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_family_membership_revocations_by_member", false, "removed_identity_key_id", nullptr},
      {"federation_family_membership_revocations_effective", false, "effective_at", nullptr}},
     {}},
    {"federation_communities",
     {{"community_key_id", "TEXT", 0, nullptr, 1},
      {"community_name", "TEXT", 1, nullptr, 0},
      {"members", "TEXT", 1, nullptr, 0},
      {"founded_at", "TEXT", 1, nullptr, 0},
      {"consensus_protocol", "TEXT", 1, nullptr, 0},
      {"policy_blob", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"version", "INTEGER", 1, "1", 0}},
     {"CHECK (consensus_protocol GLOB 'founder_only' OR consensus_protocol GLOB 'unanimous' OR consensus_protocol GLOB 'majority' OR consensus_protocol GLOB 'quorum:*/*' OR consensus_protocol GLOB 'weighted:?*' OR consensus_protocol GLOB 'custom:?*')"},
     {},
     {},
     {},
     {}},
    {"federation_community_membership_revocations",
     {{"community_key_id", "TEXT", 1, nullptr, 1},
      {"removed_identity_key_id", "TEXT", 1, nullptr, 2},
      {"removed_at", "TEXT", 1, nullptr, 0},
      {"effective_at", "TEXT", 1, nullptr, 0},
      {"reason", "TEXT", 0, nullptr, 0},
      {"witness_set", "TEXT", 1, "'[]'", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (json_valid(witness_set) AND json_type(witness_set) = 'array')"},
     {},
     {{"community_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"removed_identity_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_community_membership_revocations_by_member", false, "removed_identity_key_id", nullptr},
      {"federation_community_membership_revocations_effective", false, "effective_at", nullptr}},
     {}},
    {"federation_group_versions",
     {{"cohort", "TEXT", 1, nullptr, 1},
      {"group_key_id", "TEXT", 1, nullptr, 2},
      {"version", "INTEGER", 1, nullptr, 3},
      {"snapshot", "TEXT", 1, nullptr, 0},
      {"change_authorization", "TEXT", 0, nullptr, 0},
      {"superseded_at", "TEXT", 1, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (cohort IN ('family', 'community'))",
      "CHECK (json_valid(snapshot))",
      "CHECK (change_authorization IS NULL OR json_valid(change_authorization))"},
     {},
     {},
     {{"federation_group_versions_by_group", false, "cohort, group_key_id", nullptr}},
     {}},
    {"federation_organizations",
     {{"attestation_id", "TEXT", 1, nullptr, 1},
      {"org_id", "TEXT", 1, nullptr, 0},
      {"name", "TEXT", 1, nullptr, 0},
      {"org_type", "TEXT", 1, nullptr, 0},
      {"parent_org_id", "TEXT", 0, nullptr, 0},
      {"partner_id", "TEXT", 0, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"asserted_at", "TEXT", 1, nullptr, 0},
      {"valid_until", "TEXT", 0, nullptr, 0},
      {"attesting_key_id", "TEXT", 1, nullptr, 0},
      {"signed_envelope", "TEXT", 1, nullptr, 0},
      {"ed25519_signature_base64", "TEXT", 1, nullptr, 0},
      {"mldsa65_signature_base64", "TEXT", 0, nullptr, 0},
      {"withdrawn_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {{"federation_organizations_by_org_id", false, "org_id", nullptr}},
     {}},
    {"federation_org_memberships",
     {{"attestation_id", "TEXT", 1, nullptr, 1},
      {"user_id", "TEXT", 1, nullptr, 0},
      {"org_id", "TEXT", 1, nullptr, 0},
      {"role", "TEXT", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"asserted_at", "TEXT", 1, nullptr, 0},
      {"valid_until", "TEXT", 0, nullptr, 0},
      {"attesting_key_id", "TEXT", 1, nullptr, 0},
      {"signed_envelope", "TEXT", 1, nullptr, 0},
      {"ed25519_signature_base64", "TEXT", 1, nullptr, 0},
      {"mldsa65_signature_base64", "TEXT", 0, nullptr, 0},
      {"withdrawn_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {{"federation_org_memberships_by_org", false, "org_id", nullptr},
      {"federation_org_memberships_by_user_org", false, "user_id, org_id", nullptr}},
     {}},
    {"federation_partner_records",
     {{"attestation_id", "TEXT", 1, nullptr, 1},
      {"license_id", "TEXT", 1, nullptr, 0},
      {"partner_id", "TEXT", 1, nullptr, 0},
      {"org_id", "TEXT", 1, nullptr, 0},
      {"license_type", "TEXT", 1, nullptr, 0},
      {"max_autonomy_tier", "TEXT", 1, nullptr, 0},
      {"requires_supervisor", "INTEGER", 1, nullptr, 0},
      {"deployment_limit", "INTEGER", 1, nullptr, 0},
      {"offline_grace_hours", "INTEGER", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"revision", "INTEGER", 1, nullptr, 0},
      {"issued_at", "TEXT", 1, nullptr, 0},
      {"expires_at", "TEXT", 1, nullptr, 0},
      {"asserted_at", "TEXT", 1, nullptr, 0},
      {"signed_envelope", "TEXT", 1, nullptr, 0},
      {"withdrawn_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"steward_signatures", "TEXT", 1, "'[]'", 0},
      {"threshold", "INTEGER", 1, "0", 0}},
     {},
     {},
     {},
     {{"federation_partner_records_by_license_id", false, "license_id", nullptr}},
     {}},
    {"federation_location_proofs",
     {{"subject_key_id", "TEXT", 1, nullptr, 1},
      {"cell_id", "TEXT", 1, nullptr, 0},
      {"cell_resolution", "INTEGER", 1, nullptr, 0},
      {"asserted_at", "TEXT", 1, nullptr, 2},
      {"valid_until", "TEXT", 0, nullptr, 0},
      {"attestation_evidence", "BLOB", 0, nullptr, 0},
      {"withdrawn_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (cell_resolution BETWEEN 0 AND 15)"},
     {},
     {{"subject_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"federation_location_proofs_by_cell", false, "cell_id", nullptr},
      {"federation_location_proofs_by_subject_live", false, "subject_key_id", "withdrawn_at IS NULL"}},
     {}},
    {"goals",
     {{"goal_id", "TEXT", 0, nullptr, 1},
      {"declared_by_key_id", "TEXT", 1, nullptr, 0},
      {"declared_at", "TEXT", 1, nullptr, 0},
      {"goal_text", "TEXT", 1, nullptr, 0},
      {"goal_text_canonical", "TEXT", 1, nullptr, 0},
      {"scope_kind", "TEXT", 1, nullptr, 0},
      {"scope_cohort_id", "TEXT", 0, nullptr, 0},
      {"meta_dimension", "TEXT", 1, nullptr, 0},
      {"meta_rationale", "TEXT", 1, nullptr, 0},
      {"meta_deliberation", "TEXT", 0, nullptr, 0},
      {"retired_at", "TEXT", 0, nullptr, 0},
      {"inserted_at", "TEXT", 1, "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer'))",
      "CHECK (meta_dimension IN ( 'adaptivity', 'coherence', 'flourishing', 'justice', 'plurality', 'sustainability', 'wonder' ))",
      "CONSTRAINT goals_scope_cohort_discriminant CHECK ( (scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL) OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL) )"},
     {},
     {{"declared_by_key_id", "federation_keys", "key_id", "NO ACTION", "RESTRICT"}},
     {{"goals_declared_by_key_id", false, "declared_by_key_id", nullptr},
      {"goals_meta_dimension", false, "meta_dimension", nullptr},
      {"goals_retired_at_live", false, "retired_at", "retired_at IS NULL"},
      {"goals_scope_cohort", false, "scope_kind, scope_cohort_id", "scope_kind = 'cohort'"}},
     {}},
    {"federation_peer_metadata",
     {{"key_id", "TEXT", 1, nullptr, 1},
      {"alias", "TEXT", 0, nullptr, 0},
      {"trust", "TEXT", 1, "'untrusted'", 0},
      {"notes", "TEXT", 0, nullptr, 0},
      {"policy_blob", "TEXT", 0, nullptr, 0},
      {"transport_identity", "TEXT", 0, nullptr, 0},
      {"removed_at", "TEXT", 0, nullptr, 0},
      {"inserted_at", "TEXT", 1, "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))", 0},
      {"updated_at", "TEXT", 1, "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked'))"},
     {},
     {{"key_id", "federation_keys", "key_id", "NO ACTION", "CASCADE"}},
     {{"federation_peer_metadata_cohort_scope", false, "json_extract(policy_blob, '$.cohort_scope')", "removed_at IS NULL AND policy_blob IS NOT NULL"},
      {"idx_fpm_alias", false, "alias", "alias IS NOT NULL"},
      {"idx_fpm_trust", false, "trust", "removed_at IS NULL"}},
     {}},
    {"blackhole_rules",
     {{"identity_hash", "BLOB", 1, nullptr, 1},
      {"until", "TEXT", 0, nullptr, 0},
      {"reason", "TEXT", 0, nullptr, 0},
      {"added_at", "TEXT", 1, "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))", 0},
      {"hits", "INTEGER", 1, "0", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {{"idx_blackhole_until", false, "until", "until IS NOT NULL"}},
     {}},
    {"shared_instance_leases",
     {{"instance_name", "TEXT", 0, nullptr, 1},
      {"owner_pid", "INTEGER", 1, nullptr, 0},
      {"owner_hostname", "TEXT", 1, nullptr, 0},
      {"acquired_at", "TEXT", 1, nullptr, 0},
      {"last_heartbeat_at", "TEXT", 1, nullptr, 0},
      {"lease_version", "INTEGER", 1, "1", 0}},
     {},
     {},
     {},
     {{"shared_instance_leases_heartbeat_idx", false, "last_heartbeat_at", nullptr}},
     {}},
    {"transport_destinations",
     {{"occurrence_key_id", "TEXT", 1, nullptr, 1},
      {"transport_kind", "TEXT", 1, nullptr, 2},
      {"destination", "TEXT", 1, nullptr, 3},
      {"asserted_at", "TEXT", 1, nullptr, 0},
      {"last_seen_at", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {{"occurrence_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"transport_destinations_by_occurrence", false, "occurrence_key_id", nullptr}},
     {}},
    {"federation_blobs",
     {{"sha256", "BLOB", 0, nullptr, 1},
      {"storage_kind", "TEXT", 1, nullptr, 0},
      {"bytes_inline", "BLOB", 0, nullptr, 0},
      {"external_ref", "TEXT", 0, nullptr, 0},
      {"size_bytes", "INTEGER", 1, nullptr, 0},
      {"media_type", "TEXT", 0, nullptr, 0},
      {"first_seen_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"regions_held", "TEXT", 1, "'[]'", 0},
      {"last_accessed_at", "TEXT", 1, "'1970-01-01T00:00:00+00:00'", 0},
      {"access_count", "INTEGER", 1, "0", 0}},
     {"CHECK (length(sha256) = 32)",
      "CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag'))",
      "CHECK (size_bytes >= 0)",
      "CHECK ( (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind = 'chunk_dag' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL) )"},
     {},
     {},
     {{"federation_blobs_eviction_score", false, "last_accessed_at ASC, access_count ASC", nullptr},
      {"federation_blobs_first_seen_at", false, "first_seen_at DESC", nullptr},
      {"federation_blobs_size_bytes", false, "size_bytes", nullptr}},
     {}},
    {"federation_scope_blobs",
     {{"record_id", "BLOB", 1, nullptr, 1},
      {"symbol_index", "INTEGER", 1, nullptr, 2},
      {"nonce", "BLOB", 1, nullptr, 0},
      {"ciphertext", "BLOB", 1, nullptr, 0},
      {"tag", "BLOB", 1, nullptr, 0},
      {"group_dek_epoch", "INTEGER", 1, nullptr, 0},
      {"admitted_at", "TEXT", 1, nullptr, 0},
      {"last_accessed_at", "TEXT", 1, nullptr, 0}},
     {"CHECK (symbol_index >= 0)",
      "CHECK (group_dek_epoch >= 0)"},
     {},
     {},
     {{"idx_federation_scope_blobs_accessed", false, "last_accessed_at ASC", nullptr},
      {"idx_federation_scope_blobs_admitted", false, "admitted_at ASC", nullptr}},
     {}},
    {"federation_blob_key_grants",
     {{"at_rest_sha256", "BLOB", 1, nullptr, 1},
      {"recipient_key_id", "TEXT", 1, nullptr, 2},
      {"wrap_algorithm", "TEXT", 1, nullptr, 0},
      {"wrapped_dek", "TEXT", 1, nullptr, 0},
      {"cohort_scope", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (length(at_rest_sha256) = 32)",
      "CHECK (wrap_algorithm IN ( 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'aes256_gcm_content_master' ))"},
     {},
     {},
     {{"federation_blob_key_grants_by_recipient", false, "recipient_key_id", nullptr},
      {"federation_blob_key_grants_by_scope_recipient", false, "cohort_scope, recipient_key_id", nullptr}},
     {}},
    {"federation_content_master",
     {{"id", "INTEGER", 0, nullptr, 1},
      {"key_kind", "TEXT", 1, nullptr, 0},
      {"master_key_b64", "TEXT", 0, nullptr, 0},
      {"descriptor", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (id = 0)",
      "CHECK (key_kind IN ('software', 'hardware'))"},
     {},
     {},
     {},
     {}},
    {"federation_content_kem_identity",
     {{"id", "INTEGER", 0, nullptr, 1},
      {"key_kind", "TEXT", 1, nullptr, 0},
      {"content_x25519_pubkey_b64", "TEXT", 1, nullptr, 0},
      {"content_ml_kem_768_pubkey_b64", "TEXT", 1, nullptr, 0},
      {"content_x25519_privkey_sealed_b64", "TEXT", 1, nullptr, 0},
      {"content_ml_kem_768_privkey_sealed_b64", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (id = 0)",
      "CHECK (key_kind IN ('software', 'hardware'))"},
     {},
     {},
     {},
     {}},
    {"federation_community_dek_epoch",
     {{"community_key_id", "TEXT", 0, nullptr, 1},
      {"epoch", "INTEGER", 1, "0", 0},
      {"rotated_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (epoch >= 0)"},
     {},
     {},
     {},
     {}},
    {"federation_community_dek",
     {{"community_key_id", "TEXT", 1, nullptr, 1},
      {"epoch", "INTEGER", 1, nullptr, 2},
      {"wrap_algorithm", "TEXT", 1, nullptr, 0},
      {"wrapped_dek", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (epoch >= 0)",
      "CHECK (wrap_algorithm IN ('aes256_gcm_content_master'))"},
     {},
     {},
     {},
     {}},
    {"federation_community_dek_member_grants",
     {{"community_key_id", "TEXT", 1, nullptr, 1},
      {"epoch", "INTEGER", 1, nullptr, 2},
      {"member_key_id", "TEXT", 1, nullptr, 3},
      {"wrap_algorithm", "TEXT", 1, nullptr, 0},
      {"wrapped_dek", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (epoch >= 0)",
      "CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256'))"},
     {},
     {},
     {{"federation_community_dek_member_grants_by_member", false, "member_key_id", nullptr}},
     {}},
    {"federation_community_blob_epoch",
     {{"at_rest_sha256", "BLOB", 0, nullptr, 1},
      {"community_key_id", "TEXT", 1, nullptr, 0},
      {"epoch", "INTEGER", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (length(at_rest_sha256) = 32)",
      "CHECK (epoch >= 0)"},
     {},
     {},
     {},
     {}},
    {"federation_stream_chunks",
     {{"stream_id", "TEXT", 1, nullptr, 1},
      {"seq", "INTEGER", 1, nullptr, 2},
      {"chunk_sha", "BLOB", 1, nullptr, 0},
      {"epoch", "INTEGER", 1, "0", 0},
      {"size_bytes", "INTEGER", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"sealed_at", "TEXT", 0, nullptr, 0}},
     {"CHECK (length(chunk_sha) = 32)",
      "CHECK (size_bytes >= 0)"},
     {},
     {},
     {{"federation_stream_chunks_stream_epoch", false, "stream_id, epoch", nullptr}},
     {}},
    {"federation_stream_sth",
     {{"stream_id", "TEXT", 1, nullptr, 1},
      {"tree_size", "INTEGER", 1, nullptr, 2},
      {"epoch", "INTEGER", 1, "0", 0},
      {"root_hash", "BLOB", 1, nullptr, 0},
      {"signed_at", "TEXT", 1, nullptr, 0},
      {"producer_key_id", "TEXT", 1, nullptr, 0},
      {"signature_blob", "BLOB", 1, nullptr, 0},
      {"witness_signatures", "TEXT", 1, "'[]'", 0}},
     {"CHECK (length(root_hash) = 32)"},
     {},
     {},
     {{"federation_stream_sth_stream_size", false, "stream_id, tree_size DESC", nullptr}},
     {}},
    {"federation_stream_delivery_receipts",
     {{"stream_id", "TEXT", 1, nullptr, 1},
      {"subscriber_key_id", "TEXT", 1, nullptr, 2},
      {"epoch", "INTEGER", 1, "0", 0},
      {"k", "INTEGER", 1, nullptr, 3},
      {"chunk_root", "BLOB", 1, nullptr, 0},
      {"signature_blob", "BLOB", 1, nullptr, 0},
      {"received_at", "TEXT", 1, nullptr, 0}},
     {"CHECK (length(chunk_root) = 32)"},
     {},
     {},
     {{"federation_stream_delivery_receipts_stream_k", false, "stream_id, k", nullptr}},
     {}},
    {"content_manifest",
     {{"content_id", "TEXT", 1, nullptr, 1},
      {"corpus_kind", "TEXT", 1, nullptr, 2},
      {"manifest_version", "INTEGER", 1, nullptr, 0},
      {"n_source", "INTEGER", 1, nullptr, 0},
      {"k_repair", "INTEGER", 1, nullptr, 0},
      {"symbol_size", "INTEGER", 1, nullptr, 0},
      {"original_content_length", "INTEGER", 1, nullptr, 0},
      {"min_viable_symbols", "INTEGER", 1, nullptr, 0},
      {"symbol_hashes", "TEXT", 1, nullptr, 0},
      {"envelope", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signature_ml_dsa_65", "TEXT", 1, nullptr, 0},
      {"pqc_key_id", "TEXT", 1, nullptr, 0},
      {"admitted_at", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {},
     {}},
    {"content_symbols",
     {{"content_id", "TEXT", 1, nullptr, 1},
      {"symbol_id", "INTEGER", 1, nullptr, 2},
      {"retention_priority", "INTEGER", 1, nullptr, 0},
      {"symbol_bytes", "BLOB", 1, nullptr, 0}},
     {},
     {},
     {},
     {{"content_symbols_evict", false, "content_id, retention_priority", nullptr}},
     {}},
    {"content_aggregation",
     {{"aggregate_content_id", "TEXT", 1, nullptr, 1},
      {"source_corpus_kind", "TEXT", 1, nullptr, 0},
      {"aggregation_level", "INTEGER", 1, nullptr, 0},
      {"fan_in", "INTEGER", 1, nullptr, 0},
      {"member_commitment", "TEXT", 1, nullptr, 0},
      {"aggregation_meta", "BLOB", 1, nullptr, 0},
      {"aggregated_at_unix_ms", "INTEGER", 1, nullptr, 0}},
     {},
     {},
     {},
     {{"content_aggregation_level_recency", false, "aggregation_level, aggregated_at_unix_ms", nullptr}},
     {}},
    {"dizadozed_contributions",
     {{"contribution_id", "TEXT", 0, nullptr, 1},
      {"contribution_type", "TEXT", 1, nullptr, 0},
      {"domain", "TEXT", 1, nullptr, 0},
      {"language", "TEXT", 1, nullptr, 0},
      {"subject_kind", "TEXT", 1, nullptr, 0},
      {"author_id", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"witness_set", "TEXT", 0, nullptr, 0},
      {"submitted_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 0, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"is_canonical", "INTEGER", 1, "0", 0},
      {"canonicalized_at", "TEXT", 0, nullptr, 0},
      {"announcement_priority", "TEXT", 0, nullptr, 0},
      {"announcement_authority_class", "TEXT", 0, nullptr, 0},
      {"media_content_sha256", "TEXT", 0, nullptr, 0},
      {"key_grant_recipient_key_id", "TEXT", 0, nullptr, 0},
      {"takedown_legal_basis", "TEXT", 0, nullptr, 0},
      {"consent_record_subject_key_id", "TEXT", 0, nullptr, 0},
      {"consent_record_stance", "TEXT", 0, nullptr, 0},
      {"consent_record_bilateral_pair_id", "TEXT", 0, nullptr, 0},
      {"key_grant_stream_id", "TEXT", 0, nullptr, 0},
      {"key_grant_stream_epoch", "INTEGER", 0, nullptr, 0}},
     {"CHECK (contribution_type IN ( 'deferral_request', 'deferral_response', 'proposal', 'wa_candidacy', 'expertise_attestation', 'moderation_event', 'reconsideration_request' ))",
      "CHECK (announcement_priority IS NULL OR announcement_priority IN ( 'informational', 'advisory', 'urgent', 'accord_carrier' ))",
      "CHECK (announcement_authority_class IS NULL OR announcement_authority_class IN ( 'bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord' ))",
      "CHECK (media_content_sha256 IS NULL OR (length(media_content_sha256) = 64 AND media_content_sha256 GLOB '[0-9a-f]*'))",
      "CHECK (takedown_legal_basis IS NULL OR takedown_legal_basis IN ( 'dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip', 'community_standards', 'perceptual_hash_csam', 'osa_illegal_content', 'avmsd_age_inappropriate', 'court_order' ))",
      "CHECK (consent_record_stance IS NULL OR consent_record_stance IN ('granted', 'revoked', 'expired'))"},
     {},
     {},
     {{"contributions_announcement_authority_class", false, "announcement_authority_class", "announcement_authority_class IS NOT NULL"},
      {"contributions_announcement_priority", false, "announcement_priority", "announcement_priority IS NOT NULL"},
      {"contributions_author", false, "author_id", nullptr},
      {"contributions_canonical", false, "is_canonical, canonicalized_at", "is_canonical = 1"},
      {"contributions_cell", false, "domain, language", nullptr},
      {"contributions_consent_record_stance", false, "consent_record_stance", "consent_record_stance IS NOT NULL"},
      {"contributions_consent_record_subject_key_id", false, "consent_record_subject_key_id", "consent_record_subject_key_id IS NOT NULL"},
      {"contributions_key_grant_recipient_key_id", false, "key_grant_recipient_key_id", "key_grant_recipient_key_id IS NOT NULL"},
      {"contributions_key_grant_stream_epoch", false, "key_grant_stream_id, key_grant_stream_epoch", "key_grant_stream_id IS NOT NULL"},
      {"contributions_media_content_sha256", false, "media_content_sha256", "media_content_sha256 IS NOT NULL"},
      {"contributions_submitted", false, "submitted_at", nullptr},
      {"contributions_takedown_legal_basis", false, "takedown_legal_basis", "takedown_legal_basis IS NOT NULL"},
      {"contributions_type", false, "contribution_type", nullptr}},
     {{"dizadozed_contributions_accord_carrier_asymmetry_ins", "BEFORE INSERT", {{"( (NEW.announcement_priority = 'accord_carrier' AND (NEW.announcement_authority_class IS NULL OR NEW.announcement_authority_class <> 'humanity_accord')) OR (NEW.announcement_authority_class = 'humanity_accord' AND (NEW.announcement_priority IS NULL OR NEW.announcement_priority <> 'accord_carrier')) OR (NEW.subject_kind = 'federation_announcement' AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL)) OR (NEW.subject_kind <> 'federation_announcement' AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL)) )", "dizadozed_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)"}}},
      {"dizadozed_contributions_accord_carrier_asymmetry_upd", "BEFORE UPDATE", {{"( (NEW.announcement_priority = 'accord_carrier' AND (NEW.announcement_authority_class IS NULL OR NEW.announcement_authority_class <> 'humanity_accord')) OR (NEW.announcement_authority_class = 'humanity_accord' AND (NEW.announcement_priority IS NULL OR NEW.announcement_priority <> 'accord_carrier')) OR (NEW.subject_kind = 'federation_announcement' AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL)) OR (NEW.subject_kind <> 'federation_announcement' AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL)) )", "dizadozed_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)"}}},
      {"dizadozed_contributions_key_grant_asymmetry_ins", "BEFORE INSERT", {{"( (NEW.subject_kind = 'key_grant' AND NOT ( NEW.key_grant_recipient_key_id IS NOT NULL AND ( (NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL) OR (NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL AND NEW.media_content_sha256 IS NULL) ) )) OR (NEW.subject_kind <> 'key_grant' AND (NEW.key_grant_recipient_key_id IS NOT NULL OR NEW.key_grant_stream_id IS NOT NULL OR NEW.key_grant_stream_epoch IS NOT NULL)) )", "dizadozed_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL"}}},
      {"dizadozed_contributions_key_grant_asymmetry_upd", "BEFORE UPDATE", {{"( (NEW.subject_kind = 'key_grant' AND NOT ( NEW.key_grant_recipient_key_id IS NOT NULL AND ( (NEW.media_content_sha256 IS NOT NULL AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL) OR (NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL AND NEW.media_content_sha256 IS NULL) ) )) OR (NEW.subject_kind <> 'key_grant' AND (NEW.key_grant_recipient_key_id IS NOT NULL OR NEW.key_grant_stream_id IS NOT NULL OR NEW.key_grant_stream_epoch IS NOT NULL)) )", "dizadozed_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL"}}},
      {"dizadozed_contributions_takedown_asymmetry_ins", "BEFORE INSERT", {{"( (NEW.subject_kind = 'takedown_notice' AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL)) OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL) )", "dizadozed_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL"}}},
      {"dizadozed_contributions_takedown_asymmetry_upd", "BEFORE UPDATE", {{"( (NEW.subject_kind = 'takedown_notice' AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL)) OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL) )", "dizadozed_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL"}}},
      {"contributions_consent_record_insert_check", "BEFORE INSERT", {{"NEW.subject_kind = 'consent_record' AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL)", "consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance"}, {"NEW.subject_kind <> 'consent_record' AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL)", "consent_record columns must be NULL when subject_kind <> consent_record"}}}}},
    {"dizadozed_votes",
     {{"vote_id", "TEXT", 0, nullptr, 1},
      {"contribution_id", "TEXT", 0, nullptr, 0},
      {"voter_id", "TEXT", 1, nullptr, 0},
      {"domain", "TEXT", 1, nullptr, 0},
      {"language", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"cast_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 0, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"is_canonical", "INTEGER", 1, "0", 0},
      {"canonicalized_at", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {{"contribution_id", "dizadozed_contributions", "contribution_id", "NO ACTION", "NO ACTION"}},
     {{"votes_cast_at", false, "cast_at", nullptr},
      {"votes_cell", false, "domain, language", nullptr},
      {"votes_contribution", false, "contribution_id", "contribution_id IS NOT NULL"},
      {"votes_voter", false, "voter_id", nullptr}},
     {}},
    {"dizadozed_credits_ledger",
     {{"contributor_id", "TEXT", 1, nullptr, 1},
      {"domain", "TEXT", 1, nullptr, 2},
      {"language", "TEXT", 1, nullptr, 3},
      {"subject", "TEXT", 1, nullptr, 4},
      {"balance", "REAL", 1, "0", 0},
      {"last_update_contribution", "TEXT", 0, nullptr, 0},
      {"last_updated_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {},
     {},
     {{"last_update_contribution", "dizadozed_contributions", "contribution_id", "NO ACTION", "NO ACTION"}},
     {{"credits_cell", false, "domain, language", nullptr},
      {"credits_contributor", false, "contributor_id", nullptr}},
     {}},
    {"dizadozed_expertise_ledger",
     {{"contributor_id", "TEXT", 1, nullptr, 1},
      {"domain", "TEXT", 1, nullptr, 2},
      {"language", "TEXT", 1, nullptr, 3},
      {"expertise", "REAL", 1, "0", 0},
      {"is_active", "INTEGER", 1, "0", 0},
      {"last_updated_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"last_update_contribution", "TEXT", 0, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (expertise >= 0 AND expertise <= 1)"},
     {},
     {{"last_update_contribution", "dizadozed_contributions", "contribution_id", "NO ACTION", "NO ACTION"}},
     {{"expertise_cell", false, "domain, language", nullptr},
      {"expertise_contributor", false, "contributor_id", nullptr},
      {"expertise_routable", false, "domain, language, is_active", "expertise > 0 AND is_active = 1"}},
     {}},
    {"dizadozed_moderation_events",
     {{"moderation_id", "TEXT", 0, nullptr, 1},
      {"target_contributor", "TEXT", 1, nullptr, 0},
      {"accuser_id", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"filed_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 0, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"is_canonical", "INTEGER", 1, "0", 0},
      {"canonicalized_at", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {},
     {{"moderation_accuser", false, "accuser_id", nullptr},
      {"moderation_filed_at", false, "filed_at", nullptr},
      {"moderation_target", false, "target_contributor", nullptr}},
     {}},
    {"dizadozed_slashing_attestations",
     {{"slashing_id", "TEXT", 0, nullptr, 1},
      {"moderation_id", "TEXT", 1, nullptr, 0},
      {"adjudicator_id", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"attested_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 0, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"is_canonical", "INTEGER", 1, "0", 0},
      {"canonicalized_at", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {{"moderation_id", "dizadozed_moderation_events", "moderation_id", "NO ACTION", "NO ACTION"}},
     {{"slashing_adjudicator", false, "adjudicator_id", nullptr},
      {"slashing_attested_at", false, "attested_at", nullptr},
      {"slashing_moderation", false, "moderation_id", nullptr}},
     {}},
    {"dizadozed_reconsideration_requests",
     {{"request_id", "TEXT", 0, nullptr, 1},
      {"slashing_id", "TEXT", 1, nullptr, 0},
      {"requester_id", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"requested_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 0, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {{"slashing_id", "dizadozed_slashing_attestations", "slashing_id", "NO ACTION", "NO ACTION"}},
     {{"reconsideration_req_requester", false, "requester_id", nullptr},
      {"reconsideration_req_slashing", false, "slashing_id", nullptr}},
     {}},
    {"dizadozed_reconsideration_attestations",
     {{"reconsideration_id", "TEXT", 0, nullptr, 1},
      {"request_id", "TEXT", 1, nullptr, 0},
      {"adjudicator_id", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"attested_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 0, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"is_canonical", "INTEGER", 1, "0", 0},
      {"canonicalized_at", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {{"request_id", "dizadozed_reconsideration_requests", "request_id", "NO ACTION", "NO ACTION"}},
     {{"reconsideration_att_adjudicator", false, "adjudicator_id", nullptr},
      {"reconsideration_att_request", false, "request_id", nullptr}},
     {}},
    {"dizadozed_promotion_attestations",
     {{"attestation_id", "TEXT", 0, nullptr, 1},
      {"target_kind", "TEXT", 1, nullptr, 0},
      {"target_ids", "TEXT", 1, nullptr, 0},
      {"attested_by", "TEXT", 1, nullptr, 0},
      {"aggregate_evidence", "TEXT", 1, nullptr, 0},
      {"attested_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"scrub_signature_classical", "TEXT", 0, nullptr, 0},
      {"scrub_signature_pqc", "TEXT", 0, nullptr, 0},
      {"scrub_key_id", "TEXT", 0, nullptr, 0},
      {"scrub_timestamp", "TEXT", 0, nullptr, 0},
      {"pqc_completed_at", "TEXT", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (target_kind IN ( 'contribution', 'vote', 'moderation_event', 'slashing_attestation', 'reconsideration_attestation' ))"},
     {},
     {},
     {{"promotion_attestations_attested_at", false, "attested_at", nullptr},
      {"promotion_attestations_attested_by", false, "attested_by", nullptr},
      {"promotion_attestations_target_kind", false, "target_kind", nullptr}},
     {}},
    {"dizadozed_federation_delivery_attestations",
     {{"announcement_id", "TEXT", 1, nullptr, 1},
      {"announcement_canonical_hash", "BLOB", 1, nullptr, 0},
      {"peer_key_id", "TEXT", 1, nullptr, 2},
      {"peer_pubkey_ed25519_base64", "TEXT", 1, nullptr, 0},
      {"received_at", "TEXT", 1, nullptr, 0},
      {"transport_id", "TEXT", 1, nullptr, 0},
      {"signature_classical", "BLOB", 1, nullptr, 0},
      {"signature_pqc", "BLOB", 0, nullptr, 0},
      {"inserted_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0}},
     {"CHECK (length(announcement_canonical_hash) = 32)",
      "CHECK (transport_id IN ('reticulum', 'tcp_tls', 'http_over_tls', 'other'))",
      "CHECK (length(signature_classical) = 64)",
      "CHECK (signature_pqc IS NULL OR length(signature_pqc) = 3309)"},
     {},
     {{"announcement_id", "dizadozed_contributions", "contribution_id", "NO ACTION", "RESTRICT"}},
     {{"federation_delivery_attestations_peer", false, "peer_key_id", nullptr},
      {"federation_delivery_attestations_received_at", false, "received_at", nullptr}},
     {}},
    {"dizadozed_consent_sla_watch",
     {{"target_contribution_id", "TEXT", 1, nullptr, 1},
      {"subject_key_id", "TEXT", 1, nullptr, 2},
      {"revocation_at", "TEXT", 1, nullptr, 0},
      {"deadline_at", "TEXT", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"inserted_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (status IN ('pending', 'complete', 'breached'))"},
     {},
     {{"target_contribution_id", "dizadozed_contributions", "contribution_id", "NO ACTION", "CASCADE"}},
     {{"idx_consent_sla_watch_pending", false, "deadline_at", "status = 'pending'"}},
     {}},
    {"dizadozed_revocation_promotion_watch",
     {{"revocation_contribution_id", "TEXT", 1, nullptr, 1},
      {"admitted_at", "TEXT", 1, nullptr, 0},
      {"promotion_deadline_at", "TEXT", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"inserted_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (status IN ('pending', 'promoted', 'overdue'))"},
     {},
     {{"revocation_contribution_id", "dizadozed_contributions", "contribution_id", "NO ACTION", "CASCADE"}},
     {{"idx_revocation_promotion_watch_pending", false, "promotion_deadline_at", "status = 'pending'"}},
     {}},
    {"dizadozed_scheduled_takedown_actions",
     {{"notice_contribution_id", "TEXT", 1, nullptr, 1},
      {"scheduled_eviction_at", "TEXT", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"inserted_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired'))"},
     {},
     {{"notice_contribution_id", "dizadozed_contributions", "contribution_id", "NO ACTION", "RESTRICT"}},
     {{"idx_scheduled_takedowns_pending", false, "scheduled_eviction_at", "status = 'pending'"}},
     {}},
    {"rododazaz_tasks",
     {{"task_id", "TEXT", 0, nullptr, 1},
      {"channel_id", "TEXT", 1, nullptr, 0},
      {"description", "TEXT", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"priority", "INTEGER", 1, "0", 0},
      {"created_at", "TEXT", 1, nullptr, 0},
      {"updated_at", "TEXT", 1, nullptr, 0},
      {"parent_task_id", "TEXT", 0, nullptr, 0},
      {"context_json", "TEXT", 0, nullptr, 0},
      {"outcome_json", "TEXT", 0, nullptr, 0},
      {"retry_count", "INTEGER", 1, "0", 0},
      {"signed_by", "TEXT", 0, nullptr, 0},
      {"signature", "TEXT", 0, nullptr, 0},
      {"signed_at", "TEXT", 0, nullptr, 0},
      {"updated_info_available", "INTEGER", 1, "0", 0},
      {"updated_info_content", "TEXT", 0, nullptr, 0},
      {"agent_occurrence_id", "TEXT", 1, "'default'", 0},
      {"images_json", "TEXT", 0, nullptr, 0}},
     {"CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred'))",
      "CHECK (retry_count >= 0)"},
     {},
     {{"parent_task_id", "rododazaz_tasks", "task_id", "NO ACTION", "NO ACTION"}},
     {{"tasks_channel", false, "channel_id, updated_at DESC", nullptr},
      {"tasks_correlation_id_unique", true, "agent_occurrence_id, json_extract(context_json, '$.correlation_id')", "context_json IS NOT NULL AND json_extract(context_json, '$.correlation_id') IS NOT NULL"},
      {"tasks_parent", false, "parent_task_id", "parent_task_id IS NOT NULL"},
      {"tasks_status_occurrence", false, "agent_occurrence_id, status, updated_at DESC", nullptr}},
     {}},
    {"rododazaz_thoughts",
     {{"thought_id", "TEXT", 0, nullptr, 1},
      {"source_task_id", "TEXT", 1, nullptr, 0},
      {"channel_id", "TEXT", 0, nullptr, 0},
      {"thought_type", "TEXT", 1, "'standard'", 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, nullptr, 0},
      {"updated_at", "TEXT", 1, nullptr, 0},
      {"round_number", "INTEGER", 1, "0", 0},
      {"content", "TEXT", 1, nullptr, 0},
      {"context_json", "TEXT", 0, nullptr, 0},
      {"thought_depth", "INTEGER", 1, "0", 0},
      {"ponder_notes_json", "TEXT", 0, nullptr, 0},
      {"parent_thought_id", "TEXT", 0, nullptr, 0},
      {"final_action_json", "TEXT", 0, nullptr, 0},
      {"agent_occurrence_id", "TEXT", 1, "'default'", 0}},
     {"CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred'))",
      "CHECK (round_number >= 0)",
      "CHECK (thought_depth >= 0)"},
     {},
     {{"source_task_id", "rododazaz_tasks", "task_id", "NO ACTION", "CASCADE"},
      {"parent_thought_id", "rododazaz_thoughts", "thought_id", "NO ACTION", "NO ACTION"}},
     {{"thoughts_parent", false, "parent_thought_id", "parent_thought_id IS NOT NULL"},
      {"thoughts_status_occurrence", false, "agent_occurrence_id, status, updated_at DESC", nullptr},
      {"thoughts_task_recency", false, "source_task_id, updated_at DESC", nullptr}},
     {}},
    {"rododazaz_scheduled_tasks",
     {{"id", "TEXT", 0, nullptr, 1},
      {"name", "TEXT", 1, nullptr, 0},
      {"goal_description", "TEXT", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"defer_until", "TEXT", 0, nullptr, 0},
      {"schedule_cron", "TEXT", 0, nullptr, 0},
      {"trigger_prompt", "TEXT", 1, nullptr, 0},
      {"origin_thought_id", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, nullptr, 0},
      {"last_triggered_at", "TEXT", 0, nullptr, 0},
      {"next_trigger_at", "TEXT", 0, nullptr, 0},
      {"deferral_count", "INTEGER", 1, "0", 0},
      {"deferral_history", "TEXT", 0, nullptr, 0},
      {"created_by_agent", "TEXT", 0, nullptr, 0},
      {"agent_occurrence_id", "TEXT", 1, "'default'", 0}},
     {"CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED'))",
      "CHECK (deferral_count >= 0)"},
     {},
     {{"origin_thought_id", "rododazaz_thoughts", "thought_id", "NO ACTION", "NO ACTION"}},
     {{"scheduled_tasks_due", false, "agent_occurrence_id, next_trigger_at", "next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE')"},
      {"scheduled_tasks_origin", false, "origin_thought_id", nullptr},
      {"scheduled_tasks_status_occurrence", false, "agent_occurrence_id, status, created_at DESC", nullptr}},
     {}},
    {"rododazaz_tickets",
     {{"ticket_id", "TEXT", 0, nullptr, 1},
      {"sop", "TEXT", 1, nullptr, 0},
      {"ticket_type", "TEXT", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"priority", "INTEGER", 1, "5", 0},
      {"email", "TEXT", 1, nullptr, 0},
      {"user_identifier", "TEXT", 0, nullptr, 0},
      {"submitted_at", "TEXT", 1, nullptr, 0},
      {"deadline", "TEXT", 0, nullptr, 0},
      {"last_updated", "TEXT", 1, nullptr, 0},
      {"completed_at", "TEXT", 0, nullptr, 0},
      {"metadata", "TEXT", 1, "'{}'", 0},
      {"notes", "TEXT", 0, nullptr, 0},
      {"automated", "INTEGER", 1, "0", 0},
      {"correlation_id", "TEXT", 0, nullptr, 0},
      {"agent_occurrence_id", "TEXT", 1, "'__shared__'", 0},
      {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0}},
     {"CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred', 'completed', 'cancelled', 'failed'))",
      "CHECK (priority BETWEEN 1 AND 10)",
      "CHECK (automated IN (0, 1))"},
     {},
     {},
     {{"tickets_correlation", false, "correlation_id", "correlation_id IS NOT NULL"},
      {"tickets_due_deadline", false, "status, deadline ASC", "status NOT IN ('completed', 'cancelled', 'failed')"},
      {"tickets_email_recency", false, "email, last_updated DESC", nullptr},
      {"tickets_sop_status_recency", false, "agent_occurrence_id, sop, status, last_updated DESC", nullptr}},
     {}},
    {"rododazaz_deferral_reports",
     {{"message_id", "TEXT", 0, nullptr, 1},
      {"task_id", "TEXT", 1, nullptr, 0},
      {"thought_id", "TEXT", 1, nullptr, 0},
      {"package", "TEXT", 0, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"resolved_at", "TEXT", 0, nullptr, 0},
      {"resolution_notes", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {{"task_id", "rododazaz_tasks", "task_id", "NO ACTION", "NO ACTION"},
      {"thought_id", "rododazaz_thoughts", "thought_id", "NO ACTION", "NO ACTION"}},
     {{"deferral_reports_active", false, "created_at DESC", "resolved_at IS NULL"},
      {"deferral_reports_task", false, "task_id", nullptr},
      {"deferral_reports_thought", false, "thought_id", nullptr}},
     {}},
    {"rododazaz_feedback_mappings",
     {{"feedback_id", "TEXT", 0, nullptr, 1},
      {"source_message_id", "TEXT", 0, nullptr, 0},
      {"target_thought_id", "TEXT", 0, nullptr, 0},
      {"feedback_type", "TEXT", 0, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {},
     {},
     {{"target_thought_id", "rododazaz_thoughts", "thought_id", "NO ACTION", "NO ACTION"}},
     {{"feedback_mappings_source_message", false, "source_message_id", "source_message_id IS NOT NULL"},
      {"feedback_mappings_thought", false, "target_thought_id", "target_thought_id IS NOT NULL"},
      {"feedback_mappings_type_recent", false, "feedback_type, created_at DESC", "feedback_type IS NOT NULL"}},
     {}},
    {"rododazaz_service_correlations",
     {{"correlation_id", "TEXT", 0, nullptr, 1},
      {"service_type", "TEXT", 1, nullptr, 0},
      {"handler_name", "TEXT", 1, nullptr, 0},
      {"action_type", "TEXT", 1, nullptr, 0},
      {"request_data", "TEXT", 0, nullptr, 0},
      {"response_data", "TEXT", 0, nullptr, 0},
      {"status", "TEXT", 1, "'pending'", 0},
      {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
      {"updated_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
      {"correlation_type", "TEXT", 1, "'service_interaction'", 0},
      {"timestamp", "TEXT", 0, nullptr, 0},
      {"metric_name", "TEXT", 0, nullptr, 0},
      {"metric_value", "REAL", 0, nullptr, 0},
      {"log_level", "TEXT", 0, nullptr, 0},
      {"trace_id", "TEXT", 0, nullptr, 0},
      {"span_id", "TEXT", 0, nullptr, 0},
      {"parent_span_id", "TEXT", 0, nullptr, 0},
      {"tags", "TEXT", 0, nullptr, 0},
      {"retention_policy", "TEXT", 1, "'raw'", 0},
      {"agent_occurrence_id", "TEXT", 1, "'default'", 0}},
     {"CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled'))",
      "CHECK (correlation_type IN ('service_interaction', 'metric', 'trace', 'log'))",
      "CHECK (retention_policy IN ('raw', 'aggregated', 'summary', 'retained_indefinitely'))"},
     {},
     {},
     {{"service_correlations_metric_time", false, "metric_name, timestamp DESC", "metric_name IS NOT NULL"},
      {"service_correlations_parent_span", false, "parent_span_id", "parent_span_id IS NOT NULL"},
      {"service_correlations_service_recency", false, "agent_occurrence_id, service_type, updated_at DESC", nullptr},
      {"service_correlations_trace_id", false, "trace_id", "trace_id IS NOT NULL"},
      {"service_correlations_type_time", false, "correlation_type, timestamp DESC", nullptr}},
     {}},
    {"rododazaz_continuity_awareness",
     {{"id", "TEXT", 0, nullptr, 1},
      {"agent_id", "TEXT", 1, nullptr, 0},
      {"shutdown_timestamp", "TEXT", 1, nullptr, 0},
      {"is_terminal", "INTEGER", 1, nullptr, 0},
      {"shutdown_reason", "TEXT", 1, nullptr, 0},
      {"expected_reactivation", "TEXT", 0, nullptr, 0},
      {"initiated_by", "TEXT", 1, nullptr, 0},
      {"final_thoughts", "TEXT", 1, nullptr, 0},
      {"unfinished_tasks", "TEXT", 0, nullptr, 0},
      {"reactivation_instructions", "TEXT", 0, nullptr, 0},
      {"deferred_goals", "TEXT", 0, nullptr, 0},
      {"preservation_node_id", "TEXT", 1, nullptr, 0},
      {"preservation_scope", "TEXT", 1, "'IDENTITY'", 0},
      {"reactivation_count", "INTEGER", 1, "0", 0}},
     {"CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY'))",
      "CHECK (reactivation_count >= 0)"},
     {},
     {{"preservation_node_id,preservation_scope", "orvimgraph_nodes", "node_id,scope", "NO ACTION", "NO ACTION"}},
     {{"continuity_awareness_active_session", false, "agent_id, shutdown_timestamp DESC", "is_terminal = 0"},
      {"continuity_awareness_agent_recent", false, "agent_id, shutdown_timestamp DESC", nullptr}},
     {}},
    {"rododazaz_creation_ceremonies",
     {{"ceremony_id", "TEXT", 0, nullptr, 1},
      {"timestamp", "TEXT", 1, nullptr, 0},
      {"creator_agent_id", "TEXT", 1, nullptr, 0},
      {"creator_human_id", "TEXT", 1, nullptr, 0},
      {"wise_authority_id", "TEXT", 1, nullptr, 0},
      {"new_agent_id", "TEXT", 1, nullptr, 0},
      {"new_agent_name", "TEXT", 1, nullptr, 0},
      {"new_agent_purpose", "TEXT", 1, nullptr, 0},
      {"new_agent_description", "TEXT", 0, nullptr, 0},
      {"creation_justification", "TEXT", 1, nullptr, 0},
      {"expected_capabilities", "TEXT", 0, nullptr, 0},
      {"ethical_considerations", "TEXT", 1, nullptr, 0},
      {"template_profile_hash", "TEXT", 0, nullptr, 0},
      {"ceremony_status", "TEXT", 1, nullptr, 0}},
     {"CHECK (ceremony_status IN ( 'pending', 'in_progress', 'completed', 'failed', 'revoked' ))"},
     {},
     {},
     {{"creation_ceremonies_creator", false, "creator_agent_id, timestamp DESC", nullptr},
      {"creation_ceremonies_new_agent", false, "new_agent_id", nullptr},
      {"creation_ceremonies_timeline", false, "timestamp DESC", nullptr},
      {"creation_ceremonies_wa", false, "wise_authority_id, timestamp DESC", nullptr}},
     {}},
    {"rododazaz_wa_cert",
     {{"wa_id", "TEXT", 0, nullptr, 1},
      {"name", "TEXT", 1, nullptr, 0},
      {"role", "TEXT", 1, nullptr, 0},
      {"pubkey", "TEXT", 1, nullptr, 0},
      {"jwt_kid", "TEXT", 1, nullptr, 0},
      {"password_hash", "TEXT", 0, nullptr, 0},
      {"api_key_hash", "TEXT", 0, nullptr, 0},
      {"oauth_provider", "TEXT", 0, nullptr, 0},
      {"oauth_external_id", "TEXT", 0, nullptr, 0},
      {"oauth_links", "TEXT", 0, nullptr, 0},
      {"veilid_id", "TEXT", 0, nullptr, 0},
      {"auto_minted", "INTEGER", 1, "0", 0},
      {"parent_wa_id", "TEXT", 0, nullptr, 0},
      {"parent_signature", "TEXT", 0, nullptr, 0},
      {"scopes", "TEXT", 1, nullptr, 0},
      {"custom_permissions", "TEXT", 0, nullptr, 0},
      {"adapter_id", "TEXT", 0, nullptr, 0},
      {"adapter_name", "TEXT", 0, nullptr, 0},
      {"adapter_metadata", "TEXT", 0, nullptr, 0},
      {"token_type", "TEXT", 1, "'standard'", 0},
      {"created", "TEXT", 1, nullptr, 0},
      {"last_login", "TEXT", 0, nullptr, 0},
      {"active", "INTEGER", 1, "1", 0}},
     {"CHECK (role IN ('root','authority','observer'))",
      "CHECK (token_type IN ('standard','session','api_key','oauth','service'))"},
     {"jwt_kid"},
     {{"parent_wa_id", "rododazaz_wa_cert", "wa_id", "NO ACTION", "NO ACTION"}},
     {{"wa_cert_adapter", false, "adapter_id", "adapter_id IS NOT NULL"},
      {"wa_cert_jwt_kid", true, "jwt_kid", nullptr},
      {"wa_cert_oauth", false, "oauth_provider, oauth_external_id", "oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL"},
      {"wa_cert_parent", false, "parent_wa_id", "parent_wa_id IS NOT NULL"},
      {"wa_cert_role_active", false, "role, active", "active = 1"}},
     {}},
    {"rododazaz_maintenance_locks",
     {{"lock_key", "TEXT", 0, nullptr, 1},
      {"locked_by", "TEXT", 0, nullptr, 0},
      {"locked_at", "TEXT", 0, nullptr, 0},
      {"lock_timeout_seconds", "INTEGER", 1, "300", 0},
      {"metadata", "TEXT", 0, nullptr, 0}},
     {"CHECK (lock_timeout_seconds > 0)"},
     {},
     {},
     {{"maintenance_locks_active", false, "locked_at DESC", "locked_by IS NOT NULL"}},
     {}},
    {"rododazaz_identity_sequences",
     {{"identity", "TEXT", 1, nullptr, 1},
      {"stream", "TEXT", 1, nullptr, 2},
      {"next_value", "INTEGER", 1, "0", 0},
      {"updated_at", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {},
     {}},
    {"rododazaz_occurrence_registry",
     {{"occurrence_id", "TEXT", 0, nullptr, 1},
      {"identity", "TEXT", 1, nullptr, 0},
      {"registered_at", "TEXT", 1, nullptr, 0},
      {"last_heartbeat", "TEXT", 1, nullptr, 0},
      {"expires_at", "TEXT", 1, nullptr, 0},
      {"metadata", "TEXT", 0, nullptr, 0}},
     {},
     {},
     {},
     {{"occurrence_registry_identity_live", false, "identity, expires_at", nullptr}},
     {}},
    {"rododazaz_revoked_service_tokens",
     {{"token_hash", "TEXT", 0, nullptr, 1},
      {"revoked_at", "TEXT", 1, nullptr, 0},
      {"revoked_by", "TEXT", 1, nullptr, 0},
      {"reason", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {},
     {}},
    {"orvimgraph_nodes",
     {{"node_id", "TEXT", 1, nullptr, 1},
      {"scope", "TEXT", 1, nullptr, 2},
      {"node_type", "TEXT", 1, nullptr, 0},
      {"attributes", "TEXT", 1, nullptr, 0},
      {"version", "INTEGER", 1, "1", 0},
      {"updated_by", "TEXT", 1, nullptr, 0},
      {"updated_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"signature", "TEXT", 0, nullptr, 0},
      {"signing_key_id", "TEXT", 0, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"original_content_hash", "BLOB", 0, nullptr, 0},
      {"persist_row_hash", "TEXT", 0, nullptr, 0},
      {"consolidation_level", "TEXT", 1, "'basic'", 0}},
     {"CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY'))",
      "CHECK (version >= 1)"},
     {},
     {},
     {{"orvimgraph_nodes_type_scope", false, "node_type, scope", nullptr},
      {"orvimgraph_nodes_updated_at", false, "updated_at", nullptr},
      {"tsdb_summary_level_metric_period", false, "node_type, consolidation_level, json_extract(attributes, '$.metric_name'), json_extract(attributes, '$.period_start')", "node_type = 'tsdb_summary'"}},
     {}},
    {"orvimgraph_edges",
     {{"edge_id", "TEXT", 0, nullptr, 1},
      {"source_node_id", "TEXT", 1, nullptr, 0},
      {"target_node_id", "TEXT", 1, nullptr, 0},
      {"scope", "TEXT", 1, nullptr, 0},
      {"relationship", "TEXT", 1, nullptr, 0},
      {"weight", "REAL", 0, nullptr, 0},
      {"attributes", "TEXT", 1, "'{}'", 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY'))"},
     {},
     {},
     {{"orvimgraph_edges_relationship", false, "relationship", nullptr},
      {"orvimgraph_edges_source", false, "source_node_id, scope", nullptr},
      {"orvimgraph_edges_target", false, "target_node_id, scope", nullptr}},
     {}},
    {"orvimgraph_telemetry_metrics",
     {{"metric_id", "TEXT", 0, nullptr, 1},
      {"metric_name", "TEXT", 1, nullptr, 0},
      {"tenant_id", "TEXT", 1, nullptr, 0},
      {"value", "REAL", 1, nullptr, 0},
      {"labels", "TEXT", 1, "'{}'", 0},
      {"observed_at", "TEXT", 1, nullptr, 0},
      {"expires_at", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {},
     {},
     {},
     {{"telemetry_expires", false, "expires_at", nullptr},
      {"telemetry_window", false, "tenant_id, metric_name, observed_at", nullptr}},
     {}},
    {"orvimgraph_consolidation_locks",
     {{"period_start", "TEXT", 1, nullptr, 1},
      {"period_end", "TEXT", 1, nullptr, 0},
      {"tenant_id", "TEXT", 1, nullptr, 2},
      {"locked_by", "TEXT", 1, nullptr, 0},
      {"locked_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (period_end > period_start)"},
     {},
     {},
     {{"consolidation_locks_locked_at", false, "locked_at", nullptr}},
     {}},
    {"retention_policies",
     {{"table_name", "TEXT", 0, nullptr, 1},
      {"time_column", "TEXT", 1, "'ts'", 0},
      {"min_keep_secs", "INTEGER", 1, nullptr, 0},
      {"pressure_trigger_bytes", "INTEGER", 0, nullptr, 0},
      {"pressure_target_bytes", "INTEGER", 0, nullptr, 0},
      {"interval_secs", "INTEGER", 1, nullptr, 0},
      {"updated_at", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {},
     {}},
    {"rododazaz_audit_log",
     {{"entry_id", "TEXT", 0, nullptr, 1},
      {"sequence_number", "INTEGER", 1, nullptr, 0},
      {"tenant_id", "TEXT", 1, nullptr, 0},
      {"actor_id", "TEXT", 1, nullptr, 0},
      {"action_type", "TEXT", 1, nullptr, 0},
      {"subject_kind", "TEXT", 1, nullptr, 0},
      {"subject_id", "TEXT", 1, nullptr, 0},
      {"payload", "TEXT", 1, nullptr, 0},
      {"prev_hash", "BLOB", 1, nullptr, 0},
      {"entry_hash", "BLOB", 1, nullptr, 0},
      {"recorded_at", "TEXT", 1, nullptr, 0},
      {"signature", "TEXT", 1, nullptr, 0},
      {"signing_key_id", "TEXT", 1, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"content_hash", "BLOB", 0, nullptr, 0}},
     {"CHECK (sequence_number >= 1)"},
     {"tenant_id,sequence_number"},
     {},
     {{"audit_log_action_type", false, "action_type", nullptr},
      {"audit_log_actor", false, "actor_id", nullptr},
      {"audit_log_content_hash_key", true, "content_hash", "content_hash IS NOT NULL"},
      {"audit_log_recorded_at", false, "recorded_at", nullptr},
      {"audit_log_subject", false, "subject_kind, subject_id", nullptr},
      {"audit_log_tenant_seq", false, "tenant_id, sequence_number", nullptr}},
     {}},
    {"rododazaz_audit_archives",
     {{"archive_id", "TEXT", 0, nullptr, 1},
      {"tenant_id", "TEXT", 1, nullptr, 0},
      {"from_ts", "TEXT", 1, nullptr, 0},
      {"to_ts", "TEXT", 1, nullptr, 0},
      {"rows_archived", "INTEGER", 1, nullptr, 0},
      {"chain_anchor", "BLOB", 1, nullptr, 0},
      {"archive_bytes", "BLOB", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))", 0}},
     {"CHECK (rows_archived >= 0)",
      "CHECK (length(chain_anchor) = 32)",
      "CHECK (from_ts < to_ts)"},
     {},
     {},
     {{"audit_archives_tenant_range", false, "tenant_id, from_ts, to_ts", nullptr}},
     {}},
    {"rododazaz_secrets_secrets",
     {{"secret_uuid", "TEXT", 0, nullptr, 1},
      {"encrypted_value", "BLOB", 1, nullptr, 0},
      {"encryption_key_ref", "TEXT", 1, nullptr, 0},
      {"salt", "BLOB", 1, nullptr, 0},
      {"nonce", "BLOB", 1, nullptr, 0},
      {"description", "TEXT", 1, nullptr, 0},
      {"sensitivity_level", "TEXT", 1, nullptr, 0},
      {"detected_pattern", "TEXT", 1, nullptr, 0},
      {"context_hint", "TEXT", 0, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"last_accessed", "TEXT", 0, nullptr, 0},
      {"access_count", "INTEGER", 1, "0", 0},
      {"source_message_id", "TEXT", 0, nullptr, 0},
      {"auto_decapsulate_for_actions", "TEXT", 1, "'[]'", 0},
      {"manual_access_only", "INTEGER", 1, "0", 0},
      {"record_schema_version", "TEXT", 1, "'1.0'", 0},
      {"content_hmac", "BLOB", 0, nullptr, 0}},
     {"CHECK (sensitivity_level IN ('low','medium','high','critical'))"},
     {},
     {},
     {{"secrets_content_hmac_key", true, "content_hmac", "content_hmac IS NOT NULL"},
      {"secrets_created_at", false, "created_at", nullptr},
      {"secrets_pattern", false, "detected_pattern", nullptr},
      {"secrets_sensitivity", false, "sensitivity_level", nullptr},
      {"secrets_source_message", false, "source_message_id", "source_message_id IS NOT NULL"}},
     {}},
    {"rododazaz_secrets_access_log",
     {{"log_id", "INTEGER", 0, nullptr, 1},
      {"secret_uuid", "TEXT", 0, nullptr, 0},
      {"accessor", "TEXT", 1, nullptr, 0},
      {"operation", "TEXT", 1, nullptr, 0},
      {"action_type", "TEXT", 0, nullptr, 0},
      {"purpose", "TEXT", 0, nullptr, 0},
      {"success", "INTEGER", 1, nullptr, 0},
      {"error", "TEXT", 0, nullptr, 0},
      {"trace_id", "TEXT", 0, nullptr, 0},
      {"thought_id", "TEXT", 0, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {"CHECK (operation IN ( 'store','retrieve','recall','forget', 'encrypt','decrypt','reencrypt','rotate' ))"},
     {},
     {},
     {{"access_log_accessor", false, "accessor", nullptr},
      {"access_log_created_at", false, "created_at", nullptr},
      {"access_log_secret_uuid", false, "secret_uuid", "secret_uuid IS NOT NULL"},
      {"access_log_trace_id", false, "trace_id", "trace_id IS NOT NULL"}},
     {}},
    {"rododazaz_secrets_master_key_meta",
     {{"key_ref", "TEXT", 0, nullptr, 1},
      {"key_kind", "TEXT", 1, nullptr, 0},
      {"descriptor", "TEXT", 0, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"activated_at", "TEXT", 0, nullptr, 0},
      {"deactivated_at", "TEXT", 0, nullptr, 0},
      {"rotated_to", "TEXT", 0, nullptr, 0}},
     {"CHECK (key_kind IN ('software','hardware'))"},
     {},
     {{"rotated_to", "rododazaz_secrets_master_key_meta", "key_ref", "NO ACTION", "NO ACTION"}},
     {{"master_key_active", false, "activated_at", "deactivated_at IS NULL"},
      {"master_key_one_active", true, "1", "activated_at IS NOT NULL AND deactivated_at IS NULL"}},
     {}},
    {"rododazaz_secrets_filter_config",
     {{"config_id", "TEXT", 0, nullptr, 1},
      {"config_value", "TEXT", 1, nullptr, 0},
      {"version", "INTEGER", 1, "1", 0},
      {"updated_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"updated_by", "TEXT", 1, nullptr, 0}},
     {},
     {},
     {},
     {},
     {}},
    {"rododazaz_pseudonyms",
     {{"original_hash", "BLOB", 0, nullptr, 1},
      {"pseudonym", "TEXT", 1, nullptr, 0},
      {"class", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0}},
     {},
     {"pseudonym"},
     {},
     {{"rododazaz_pseudonyms_class", false, "class", nullptr}},
     {}},
    {"rododazaz_incident_records",
     {{"incident_id", "TEXT", 0, nullptr, 1},
      {"tenant_id", "TEXT", 1, nullptr, 0},
      {"severity", "TEXT", 1, nullptr, 0},
      {"category", "TEXT", 1, nullptr, 0},
      {"title", "TEXT", 1, nullptr, 0},
      {"description", "TEXT", 0, nullptr, 0},
      {"correlation_keys", "TEXT", 1, "'[]'", 0},
      {"state", "TEXT", 1, nullptr, 0},
      {"first_seen_at", "TEXT", 1, nullptr, 0},
      {"last_seen_at", "TEXT", 1, nullptr, 0},
      {"resolved_at", "TEXT", 0, nullptr, 0},
      {"resolution_notes", "TEXT", 0, nullptr, 0},
      {"occurrences", "INTEGER", 1, "1", 0},
      {"signature", "TEXT", 0, nullptr, 0},
      {"signing_key_id", "TEXT", 0, nullptr, 0},
      {"signature_verified", "INTEGER", 1, "0", 0},
      {"persist_row_hash", "TEXT", 1, nullptr, 0},
      {"created_at", "TEXT", 1, "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", 0},
      {"incident_type", "TEXT", 0, nullptr, 0},
      {"source_component", "TEXT", 0, nullptr, 0},
      {"handler_name", "TEXT", 0, nullptr, 0},
      {"exception_type", "TEXT", 0, nullptr, 0},
      {"stack_trace", "TEXT", 0, nullptr, 0},
      {"filename", "TEXT", 0, nullptr, 0},
      {"line_number", "INTEGER", 0, nullptr, 0},
      {"function_name", "TEXT", 0, nullptr, 0},
      {"impact", "TEXT", 0, nullptr, 0},
      {"urgency", "TEXT", 0, nullptr, 0},
      {"detection_method", "TEXT", 0, nullptr, 0}},
     {"CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high'))",
      "CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring'))",
      "CHECK (occurrences >= 1)"},
     {},
     {},
     {{"incident_first_seen", false, "tenant_id, first_seen_at", nullptr},
      {"incident_open_recent", false, "tenant_id, state, last_seen_at", "state IN ('open', 'investigating', 'recurring')"},
      {"incident_records_filename_line", false, "filename, line_number", "filename IS NOT NULL"},
      {"incident_records_source_component", false, "source_component", "source_component IS NOT NULL"}},
     {}},
    {"edge_outbound_queue",
     {{"queue_id", "TEXT", 0, nullptr, 1},
      {"sender_key_id", "TEXT", 1, nullptr, 0},
      {"destination_key_id", "TEXT", 1, nullptr, 0},
      {"message_type", "TEXT", 1, nullptr, 0},
      {"edge_schema_version", "TEXT", 1, nullptr, 0},
      {"envelope_bytes", "BLOB", 1, nullptr, 0},
      {"body_sha256", "BLOB", 1, nullptr, 0},
      {"body_size_bytes", "INTEGER", 1, nullptr, 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"enqueued_at", "TEXT", 1, "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))", 0},
      {"next_attempt_after", "TEXT", 1, nullptr, 0},
      {"last_attempt_at", "TEXT", 0, nullptr, 0},
      {"transport_delivered_at", "TEXT", 0, nullptr, 0},
      {"delivered_at", "TEXT", 0, nullptr, 0},
      {"abandoned_at", "TEXT", 0, nullptr, 0},
      {"abandoned_reason", "TEXT", 0, nullptr, 0},
      {"attempt_count", "INTEGER", 1, "0", 0},
      {"max_attempts", "INTEGER", 1, nullptr, 0},
      {"ttl_seconds", "INTEGER", 1, nullptr, 0},
      {"last_error_class", "TEXT", 0, nullptr, 0},
      {"last_error_detail", "TEXT", 0, nullptr, 0},
      {"last_transport", "TEXT", 0, nullptr, 0},
      {"requires_ack", "INTEGER", 1, nullptr, 0},
      {"ack_timeout_seconds", "INTEGER", 0, nullptr, 0},
      {"ack_envelope_bytes", "BLOB", 0, nullptr, 0},
      {"ack_received_at", "TEXT", 0, nullptr, 0},
      {"claimed_until", "TEXT", 0, nullptr, 0},
      {"claimed_by", "TEXT", 0, nullptr, 0}},
     {"CHECK (status IN ('pending', 'sending', 'awaiting_ack', 'delivered', 'abandoned'))",
      "CHECK (abandoned_reason IS NULL OR abandoned_reason IN ('max_attempts', 'ttl_expired', 'operator_cancel'))",
      "CHECK (body_size_bytes BETWEEN 1 AND 8388608)",
      "CHECK (length(body_sha256) = 32)",
      "CHECK (max_attempts > 0)",
      "CHECK (ttl_seconds > 0)",
      "CHECK ((NOT requires_ack) OR (ack_timeout_seconds IS NOT NULL AND ack_timeout_seconds > 0))",
      "CHECK ((status = 'delivered') = (delivered_at IS NOT NULL))",
      "CHECK ((status = 'abandoned') = (abandoned_at IS NOT NULL AND abandoned_reason IS NOT NULL))",
      "CHECK ((ack_envelope_bytes IS NOT NULL) = (ack_received_at IS NOT NULL))",
      "CHECK (ack_received_at IS NULL OR requires_ack = 1)"},
     {},
     {{"sender_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"},
      {"destination_key_id", "federation_keys", "key_id", "NO ACTION", "NO ACTION"}},
     {{"edge_outbound_queue_awaiting_ack_sweep", false, "transport_delivered_at", "status = 'awaiting_ack'"},
      {"edge_outbound_queue_body_sha256_awaiting", false, "body_sha256", "status = 'awaiting_ack'"},
      {"edge_outbound_queue_claimed_until_sweep", false, "claimed_until", "status = 'sending'"},
      {"edge_outbound_queue_destination", false, "destination_key_id, status", nullptr},
      {"edge_outbound_queue_pending_dispatch", false, "next_attempt_after", "status = 'pending'"},
      {"edge_outbound_queue_status_enqueued", false, "status, enqueued_at", nullptr}},
     {}},
  };
  return tables;
}

// Removes all whitespace: the SQL SQLite keeps is compared independent of layout.
std::string squash(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Whitespace inside quoted SQL strings goes as well, so a squashed text is only good for
    // comparing with another squashed text. "CHECK (id = 1)" becomes "CHECK(id=1)", and the format
    // '%Y-%m-%d %H:%M:%f' loses its blank on both sides alike. Letter case and quotes stay and
    // still have to match.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out.push_back(c);
  }
  return out;
}

// PRAGMA table_info shows a parenthesised default expression without its
// outer parentheses.
std::string default_text(std::string_view s) {
  // Squashing comes first so that blanks around the expression cannot hide the outer parentheses
  // from the test of the first and last character.
  std::string out = squash(s);
  // Takes off one pair only. "(strftime('%Y-%m-%d %H:%M:%f', 'now'))" ends as
  // "strftime('%Y-%m-%d%H:%M:%f','now')", while "0", "'persist'" and "CURRENT_TIMESTAMP" pass
  // unchanged. The size test comes before front() and back(), which must not be called on an empty
  // string, and keeps a lone parenthesis from giving a length below zero.
  if (out.size() >= 2 && out.front() == '(' && out.back() == ')') out = out.substr(1, out.size() - 2);
  return out;
}

// A directory of its own for one test, removed with its contents when the object dies. The tests
// declare it before their connections: locals are destroyed in reverse order, so a database is
// closed before its file is removed.
class TempDir {
 public:
  TempDir() {
    // Shared by the objects of one process and raised for each, so two tests, or two rounds of a
    // loop, never meet the same path. The process id in the name separates test programs that run
    // at the same time. With process id 4711 the names end in 4711-0, 4711-1 and so on.
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("orvim-sqlite-schema-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // This overload throws when the directory cannot be made, which ends the test at once instead
    // of letting later opens fail for a reason that is harder to see. A directory that already
    // exists is not an error.
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure through ec instead of throwing a
    // filesystem_error. That matters in a destructor, where an escaping exception would end the
    // process. The result is ignored on purpose of this form: a directory left behind does not
    // make the test fail.
    fs::remove_all(path_, ec);
  }
  // Only builds the path; nothing is created. The name may therefore hold directories that do not
  // exist, as "no/such/dir.db" does in the open test, or a placeholder, as the timing log's
  // "timing-{pid}.log" does.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs one query and returns all its rows with every cell as text, which is why the tests compare
// numbers as strings, such as "3309" or "0". A NULL becomes "<null>", so it can be told from an
// empty string. When the query cannot be prepared or a step fails, the test is marked as failed
// and the rows read so far are returned.
std::vector<std::vector<std::string>> rows(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  // EXPECT and not ASSERT, because the ASSERT macros contain a plain return and do not compile in
  // a function that returns a value. The explicit return further down does the leaving instead.
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << (stmt ? "" : stmt.error().message);
  std::vector<std::vector<std::string>> out;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    // The order of the two tests matters: a step that failed holds no value, so *row may be read
    // only after row itself was tested. A step that worked but yields false marks the end of the
    // rows.
    if (!row || !*row) break;
    std::vector<std::string> r;
    for (int i = 0; i < stmt->column_count(); ++i) {
      // The NULL test must come first, since the text of a NULL cell could not be told from an
      // empty string afterwards. The text is copied into a string of its own because SQLite may
      // reuse a column's memory at the next step.
      r.emplace_back(stmt->is_null(i) ? std::string("<null>") : std::string(stmt->column_text(i)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string one(Connection& conn, const std::string& sql) {
  auto r = rows(conn, sql);
  return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
}

// Opens a database the way the program does, migrations included, and hands back the connection
// alone. The report about the migrations is dropped; tests that look at it call open_sqlite_store
// themselves. Databases that must stop at an earlier version are opened with open_bare.
Connection open_store(const std::string& filename, bool in_memory = false) {
  auto opened = open_sqlite_store(filename, in_memory);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  // The explicit move is needed because the connection is a member of a local and not the local
  // itself. The compiler would not move it on its own in a return statement.
  return std::move(opened->connection);
}

void expect_table_matches(Connection& conn, const ExpectedTable& t) {
  // Adds the table's name to each failure reported below. Without it a wrong type or default would
  // not say which of the tables it belongs to.
  SCOPED_TRACE(t.name);
  const std::string table = t.name;

  // Columns, in order, with type, NOT NULL, default and primary-key position.
  auto info = rows(conn, "PRAGMA table_info(" + table + ")");
  ASSERT_EQ(info.size(), t.columns.size());
  for (std::size_t i = 0; i < info.size(); ++i) {
    const ExpectedColumn& c = t.columns[i];
    SCOPED_TRACE(c.name);
    // The cells of a table_info row are position, name, type, NOT NULL flag, default and key
    // position. Cell 0 needs no check of its own, since the loop already pairs the rows with the
    // expected columns in order.
    EXPECT_EQ(info[i][1], c.name);
    EXPECT_EQ(info[i][2], c.type);
    EXPECT_EQ(info[i][3], std::to_string(c.not_null));
    EXPECT_EQ(default_text(info[i][4]), c.default_value ? default_text(c.default_value) : "<null>");
    EXPECT_EQ(info[i][5], std::to_string(c.pk));
  }

  // CHECK constraints (and the deferral of foreign keys) exist only in the
  // table's SQL text.
  const std::string table_sql =
      squash(one(conn, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'"));
  for (const char* check : t.checks) {
    // A search for a part of the statement, not a comparison of the whole, so the order of the
    // constraints and the other text around them are free. The check's own text has to match in
    // letter case, quotes and the order of the values in an IN list.
    EXPECT_NE(table_sql.find(squash(check)), std::string::npos) << check;
  }

  // UNIQUE constraints and named indexes.
  std::multiset<std::string> uniques;
  // Gathers the names of the indexes made by CREATE INDEX. A set is enough, because index names
  // are unique within a database.
  std::set<std::string> named;
  // Cells 1 and 3 of an index_list row are the index name and its origin: "c" for CREATE INDEX,
  // "u" for a UNIQUE constraint and "pk" for a primary key. The last kind is passed over here, as
  // the key was already checked through the pk numbers of the columns.
  for (const auto& ix : rows(conn, "PRAGMA index_list(" + table + ")")) {
    const std::string& name = ix[1];
    if (ix[3] == "u") {
      std::string cols;
      // The index behind a UNIQUE constraint has a name made up by SQLite and no SQL of its own,
      // so the constraint is recognised by its columns. Cell 2 of an index_info row is the column
      // name, and the rows come in index order: tenant_id followed by sequence_number gives
      // "tenant_id,sequence_number".
      for (const auto& col : rows(conn, "PRAGMA index_info(" + name + ")")) {
        cols += (cols.empty() ? "" : ",") + col[2];
      }
      uniques.insert(cols);
    } else if (ix[3] == "c") {
      named.insert(name);
    }
  }
  // Compares whole collections, so a constraint too many fails just as one too few does. The
  // multiset makes the order in which SQLite lists the indexes irrelevant.
  EXPECT_EQ(uniques, std::multiset<std::string>(t.uniques.begin(), t.uniques.end()));
  std::set<std::string> expected_named;
  for (const ExpectedIndex& ix : t.indexes) {
    expected_named.insert(ix.name);
    SCOPED_TRACE(ix.name);
    const std::string want = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + ix.name +
                             " ON " + table + " (" + ix.columns + ")" +
                             (ix.where ? std::string(" WHERE ") + ix.where : std::string());
    EXPECT_EQ(squash(one(conn, std::string("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '") +
                                   ix.name + "' AND tbl_name = '" + table + "'")),
              squash(want));
  }
  // The loop above proved that each expected index exists with the right SQL. This comparison adds
  // the other direction: an index that a script creates and the list does not mention makes the
  // sets differ.
  EXPECT_EQ(named, expected_named);

  // Foreign keys.
  std::map<std::string, std::vector<std::string>> fk_by_id;
  for (const auto& fk : rows(conn, "PRAGMA foreign_key_list(" + table + ")")) {
    auto& entry = fk_by_id[fk[0]];
    // The first row of a constraint sets the parts that are the same for all its columns: parent
    // table and actions. The two column lists start empty and are filled by the next lines, for
    // this first row too.
    if (entry.empty()) entry = {"", fk[2], "", fk[5], fk[6]};
    // For the two-column key of rododazaz_continuity_awareness the first row gives
    // "preservation_node_id" and the second extends it to
    // "preservation_node_id,preservation_scope". The parent list grows in step to "node_id,scope",
    // so the pairing of the columns is kept.
    entry[0] += (entry[0].empty() ? "" : ",") + fk[3];
    entry[2] += (entry[2].empty() ? "" : ",") + fk[4];
  }
  // The ids are dropped at this point. They tell only where a constraint stands in SQLite's list,
  // and the expected list is free to name the keys in another order.
  std::multiset<std::vector<std::string>> got_fks;
  for (auto& [id, fk] : fk_by_id) got_fks.insert(fk);
  std::multiset<std::vector<std::string>> want_fks;
  for (const ExpectedForeignKey& fk : t.foreign_keys) {
    want_fks.insert({fk.from, fk.table, fk.to, fk.on_update, fk.on_delete});
  }
  EXPECT_EQ(got_fks, want_fks);

  // Triggers: timing and event, every condition and every abort message.
  std::map<std::string, std::string> triggers;
  // The stored SQL is the source for triggers, and tbl_name ties each of them to the table it
  // watches, so a trigger is checked together with its table.
  for (const auto& tr : rows(conn, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" +
                                       table + "'")) {
    triggers[tr[0]] = squash(tr[1]);
  }
  // Equal counts, together with the search for each name below, leave no room for an extra
  // trigger: names are unique, so finding all the expected ones uses up the whole map.
  EXPECT_EQ(triggers.size(), t.triggers.size());
  for (const ExpectedTrigger& tr : t.triggers) {
    SCOPED_TRACE(tr.name);
    auto it = triggers.find(tr.name);
    // The lines below read through the iterator, which must not be done at end(). A missing
    // trigger therefore ends the check of this table here.
    ASSERT_NE(it, triggers.end());
    // The searched text for the update trigger of federation_keys is
    // "BEFOREUPDATEOFidentity_type,attestation_evidenceONfederation_keys" once squashed. It pins
    // timing, event, column list and table in one step.
    EXPECT_NE(it->second.find(squash(std::string(tr.event) + " ON " + table)), std::string::npos);
    for (const ExpectedTriggerArm& arm : tr.arms) {
      // The condition is searched for without the word WHEN or any other text around it. It
      // therefore matches whether the script puts it in the trigger's WHEN clause or in a
      // statement of the body.
      EXPECT_NE(it->second.find(squash(arm.when)), std::string::npos) << arm.when;
      // Pins ABORT along with the message. ABORT undoes the failing statement and leaves an open
      // transaction in place, so another action in its place would change what callers see.
      EXPECT_NE(it->second.find(squash(std::string("RAISE(ABORT, '") + arm.message + "')")), std::string::npos)
          << arm.message;
    }
  }
}

// Checks both directions: each listed table must match its entry, and the database must hold no
// table that the list lacks. Counts of tables, triggers and views and SQLite's own consistency
// checks complete the picture.
TEST(SqliteSchema, FreshDatabaseHasExactlyTheExpectedSchema) {
  TempDir dir;
  Connection conn = open_store(dir.file("fresh.db"));
  // Two tables are not part of the list. SQLite creates sqlite_sequence by itself once a table
  // uses AUTOINCREMENT, and the migration runner keeps its history in the other one.
  std::set<std::string> expected_tables{"sqlite_sequence", std::string(kSchemaHistoryTable)};
  for (const ExpectedTable& t : expected_schema()) {
    expected_tables.insert(t.name);
    expect_table_matches(conn, t);
  }
  // Guards the list itself. A table that vanished from both the scripts and the list would pass
  // the comparison of names below, and an entry written twice would be hidden by the set; the
  // fixed count catches either.
  EXPECT_EQ(expected_schema().size(), 90u);
  std::set<std::string> tables;
  for (const auto& r : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table'")) tables.insert(r[0]);
  // Set equality reports a table that only a script knows, for instance a copy made during a
  // rebuild and not dropped or renamed afterwards.
  EXPECT_EQ(tables, expected_tables);
  // The sum over the list: two triggers each on trace_events, federation_keys and
  // federation_attestations, and seven on dizadozed_contributions. The per-table check looks only
  // at triggers of listed tables, so this total covers the database as a whole.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), "13");
  EXPECT_EQ(one(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'view'"), "0");
  EXPECT_EQ(rows(conn, "PRAGMA foreign_key_check").size(), 0u);
  EXPECT_EQ(one(conn, "PRAGMA integrity_check"), "ok");
}

// Every object of the schema with its SQL, for comparing two databases.
std::vector<std::vector<std::string>> schema_dump(Connection& conn) {
  // The sort makes the result independent of the order in which objects were created. The rootpage
  // column of sqlite_master is left out, as it tells where an object lies in the file and not what
  // it is. Indexes that SQLite made itself have no SQL and appear with "<null>".
  return rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// Compares the stored SQL of the databases character for character, without squashing. That is
// stricter than the table checks, and it can be so because each database is built by the same
// scripts.
TEST(SqliteSchema, FileAndInMemoryDatabasesReachTheSameSchema) {
  TempDir dir;
  Connection file = open_store(dir.file("file.db"));
  const auto reference = schema_dump(file);
  // Three spellings of an in-memory database: SQLite's plain name, the URI form of it, and a named
  // one through mode=memory. With cache=private the named one is not shared between connections,
  // so each round starts from an empty database and has to run the scripts itself.
  for (const char* name : {":memory:", "file::memory:", "file:orvim-schema?mode=memory&cache=private"}) {
    SCOPED_TRACE(name);
    Connection mem = open_store(name, true);
    EXPECT_EQ(schema_dump(mem), reference);
  }
}

// The history table, the report of the run and the embedded list must tell the same story. Later
// runs decide from the history what is left to do and whether an applied script has changed, so a
// wrong name or checksum stored now would surface only at a later open.
TEST(SqliteSchema, HistoryRecordsEveryScriptWithItsChecksum) {
  TempDir dir;
  auto opened = open_sqlite_store(dir.file("h.db"), false);
  ASSERT_TRUE(opened.has_value());
  const MigrationRunReport& report = opened->migrations;
  EXPECT_EQ(report.backend, "sqlite");
  EXPECT_EQ(report.applied_count, kSqliteMigrationCount);
  EXPECT_EQ(report.applied.size(), kSqliteMigrationCount);
  // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
  // The versions have gaps, as 2, 5, 8 and 9 show, which is why the number of scripts and the
  // highest version are different things throughout these tests.
  EXPECT_EQ(report.applied_versions.rfind("1,3,4,6,7,10,11,", 0), 0u) << report.applied_versions;
  EXPECT_TRUE(report.applied_versions.ends_with(",86,87,88,89,90,91,102,104,106,107")) << report.applied_versions;

  auto list = sqlite_migration_list();
  // Puts the list in the order of the history query, so that index i means the same script in
  // both. The embedded list is not taken to be sorted already.
  std::sort(list.begin(), list.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  auto history = rows(opened->connection, "SELECT version, name, applied_on, checksum FROM " +
                                              std::string(kSchemaHistoryTable) + " ORDER BY version");
  // Must hold before the loop, which reads history and list with one index.
  ASSERT_EQ(history.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(history[i][0], std::to_string(list[i].version));
    EXPECT_EQ(history[i][1], list[i].label);
    // The checksum is stored as decimal text. It is an unsigned 64-bit number and can exceed
    // 9223372036854775807, the largest integer SQLite stores; the value 13851880170939887858 in
    // the SipHash test is an example. The time in cell 2 depends on the run and is left out of the
    // comparison.
    EXPECT_EQ(history[i][3], std::to_string(list[i].checksum()));
    // Shows that the report lists the scripts in version order, which is the order in which they
    // have to be applied.
    EXPECT_EQ(report.applied[i].version, list[i].version);
  }
  EXPECT_EQ(list.front().name(), "V001__trace_events");
  // A full name is V, the version padded to three digits, two underscores and the label. The same
  // form appears in the runner's error messages and has to stay stable for the tests that compare
  // those as a whole.
  EXPECT_EQ(list.back().name(), "V107__content_symbols_by_content_id");
  // Pins the layout of the history table itself, down to the type names int4 and VARCHAR(255).
  // Existing databases already hold this table, so a changed definition in the runner would make
  // new files differ from old ones.
  EXPECT_EQ(rows(opened->connection, "PRAGMA table_info(" + std::string(kSchemaHistoryTable) + ")"),
            (std::vector<std::vector<std::string>>{{"0", "version", "int4", "0", "<null>", "1"},
                                                   {"1", "name", "VARCHAR(255)", "0", "<null>", "0"},
                                                   {"2", "applied_on", "VARCHAR(255)", "0", "<null>", "0"},
                                                   {"3", "checksum", "VARCHAR(255)", "0", "<null>", "0"}}));
}

// A second open of an up-to-date file must leave the history as it was. The whole rows are
// compared, with the time of application, so a runner that wrote them anew would be noticed even
// if names and checksums stayed the same.
TEST(SqliteSchema, ReopeningAppliesNothingAndKeepsHistoryTimes) {
  TempDir dir;
  const std::string path = dir.file("reopen.db");
  // Declared outside the block so that the rows outlive the first connection, which is closed at
  // the end of the block. The second open then really starts from the file.
  std::vector<std::vector<std::string>> before;
  {
    Connection conn = open_store(path);
    before = rows(conn, "SELECT * FROM " + std::string(kSchemaHistoryTable) + " ORDER BY version");
  }
  auto again = open_sqlite_store(path, false);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Both forms of an empty run are checked: a count of zero and a list of versions without any
  // text.
  EXPECT_EQ(again->migrations.applied_count, 0u);
  EXPECT_EQ(again->migrations.applied_versions, "");
  EXPECT_EQ(rows(again->connection, "SELECT * FROM " + std::string(kSchemaHistoryTable) + " ORDER BY version"),
            before);
  // This test inserts nothing, so the one row comes from the scripts. It must be there exactly
  // once after two opens.
  EXPECT_EQ(one(again->connection, "SELECT count(*) FROM trace_events_factor_rollup_meta"), "1");
}

// The runner announces whether it starts from an empty history or finds nothing to do. The first
// open must give the first note and nothing else, the second open the second.
TEST(SqliteSchema, TheRunSaysWhenItStartsFromNothingAndWhenNothingIsLeft) {
  std::vector<std::string> notes;
  // The sink is global and holds a reference to notes. It has to be cleared before this function
  // ends, or a later log call would write to a vector that no longer exists.
  log::set_sink(
      [&](const log::Event& e) {
        // Messages of other targets are passed over, so that the exact comparison below depends on
        // this part of the program alone. The text is stored as a string of its own, which keeps
        // it valid after the event is gone.
        if (e.target == "orvim_persist::store::sqlite") notes.emplace_back(e.message);
      },
      log::Level::Info);
  TempDir dir;
  const std::string path = dir.file("notes.db");
  { Connection fresh = open_store(path); }
  // Takes the notes of the first open and leaves an empty vector behind for the second. The sink
  // keeps referring to the same object, so it need not be set again.
  const std::vector<std::string> first = std::exchange(notes, {});
  { Connection again = open_store(path); }
  // Follows the second open directly, before the comparisons, so that nothing logged later can
  // reach the vector.
  log::clear_sink();
  EXPECT_EQ(first, std::vector<std::string>{"schema history table is empty, going to apply all migrations"});
  EXPECT_EQ(notes, std::vector<std::string>{"no migrations to apply"});
}

// The hash values are fixed because they live on in databases: the history stores a checksum made
// with this function. If its result changed, the scripts already applied to existing files would
// count as different, and the runner would refuse those files.
TEST(SqliteSchema, SipHash13MatchesKnownValues) {
  // Turns a text into the byte vector that siphash13 takes, one byte for each character and
  // without a terminating zero, which would change the hash.
  auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // Values of SipHash-1-3 under the all-zero key.
  EXPECT_EQ(siphash13(bytes("abc")), 13851880170939887858ULL);
  // The two inputs cover different paths. SipHash works on blocks of 8 bytes: "abc" has no full
  // block, just a rest of three bytes, while this text of 26 bytes has three full blocks and a
  // rest of two.
  EXPECT_EQ(siphash13(bytes("0123456789abcdef0123456789")), 9774793222597488266ULL);
  // The checksum input: label, 0xFF, version as 4 bytes little-endian, SQL, 0xFF.
  EXPECT_EQ(migration_checksum("trace_events", 1, "SELECT 1;"), 7936421838526575030ULL);
  // One blank at the end of the SQL is enough for another checksum. A script that has been applied
  // somewhere must therefore not be edited at all, not even in its layout; a change belongs in a
  // new script.
  EXPECT_NE(migration_checksum("trace_events", 1, "SELECT 1; "), migration_checksum("trace_events", 1, "SELECT 1;"));
  // The version is part of the hash, so giving an existing script a new number changes its
  // checksum even when label and SQL stay the same.
  EXPECT_NE(migration_checksum("trace_events", 2, "SELECT 1;"), migration_checksum("trace_events", 1, "SELECT 1;"));
}

// A malformed embedded name stops the process with the runner's text; a
// well-formed one passes.
TEST(SqliteSchemaDeathTest, MalformedEmbeddedNamesStopTheProcessWithTheirText) {
  // In this style GoogleTest starts the test program anew for each death test instead of going on
  // in a forked copy. That avoids trouble with locks that another thread might hold at the time of
  // the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The good case runs in the test process itself: if the function stopped the process here, the
  // whole test program would go down. The label shows that digits and underscores are allowed.
  require_well_formed_script_name(7, "trace_events_2");
  // Zero is not a usable version. The label is well formed, so the number alone causes the stop.
  EXPECT_DEATH(require_well_formed_script_name(0, "trace_events"), "migration version must be a valid integer");
  // The expected text is a regular expression matched against the error output, hence the escaped
  // braces, which would otherwise be read as a repeat count. The label fails with its capital
  // letters and its hyphen, while the version is fine.
  EXPECT_DEATH(require_well_formed_script_name(3, "Trace-Events"),
               "migration name must be in the format V\\{number\\}__\\{name\\}");
  // An empty label stops the process with the same message as one with wrong characters. The
  // beginning of the text is enough here, as the death test looks for a match anywhere in the
  // output.
  EXPECT_DEATH(require_well_formed_script_name(3, ""), "migration name must be in the format");
}

// The first `n` embedded scripts in version order.
std::vector<Migration> first_scripts(std::size_t n) {
  auto list = sqlite_migration_list();
  std::sort(list.begin(), list.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // Counts scripts, not versions: because of the gaps in the numbering the first 20 end at version
  // 25. The count must not exceed the number of embedded scripts, since resize would fill up the
  // rest with empty ones.
  list.resize(n);
  return list;
}

Connection open_bare(const std::string& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->apply_pragmas().has_value());
  return std::move(*conn);
}

// Each script and its history row stand or fall together. When the twentieth fails, the nineteen
// before it stay applied, nothing of the failed one remains, and a later run with the proper
// scripts goes on from there.
TEST(SqliteMigrationRunner, FailingScriptRollsBackAloneAndTheNextRunResumes) {
  TempDir dir;
  const std::string path = dir.file("fail.db");
  Connection conn = open_bare(path);
  auto list = first_scripts(20);  // up to V025
  // Taken from the list because the versions have gaps, and kept for the check further down that
  // the resumed run starts with this very script.
  const int failing_version = list.back().version;
  // The failing script changes the schema before its faulty statement.
  list.back().sql = "CREATE TABLE half_done (x INTEGER);\nINSERT INTO no_such_table VALUES (1);\n";
  auto run = run_migrations(conn, list);
  ASSERT_FALSE(run.has_value());
  // Kind, code and message are checked separately: the kind tells a failed script from a refused
  // history, the code names the general class of error, and the message carries the script's name
  // and SQLite's own text.
  EXPECT_EQ(run.error().kind, MigrationErrorKind::failed);
  EXPECT_EQ(run.error().code(), "store_migration");
  EXPECT_EQ(run.error().message,
            "migration " + list.back().name() + " failed: no such table: no_such_table");
  // The runner must have closed the failed script's transaction. The second run below uses the
  // same connection, and SQLite does not allow a BEGIN inside an open transaction.
  EXPECT_FALSE(conn.in_transaction());
  // The script's CREATE TABLE had already succeeded when its INSERT failed. The table is gone
  // because SQLite rolls back schema changes like any other change.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), "0");
  // The last recorded version belongs to the script before the failed one. The replaced SQL has
  // thus left no checksum in the history; had it done so, the run below would be refused as
  // divergent.
  EXPECT_EQ(one(conn, "SELECT max(version) FROM " + std::string(kSchemaHistoryTable)),
            std::to_string(list[list.size() - 2].version));
  // 20 scripts less the failed one. It shows that the scripts commit one by one and not as a
  // single transaction, which would have left nothing.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM " + std::string(kSchemaHistoryTable)), "19");

  // The full list resumes at the failed version and reaches the whole schema.
  auto resumed = run_migrations(conn, sqlite_migration_list());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
  // front() must not be called on an empty vector, so this has to be known first.
  ASSERT_FALSE(resumed->empty());
  EXPECT_EQ(resumed->front().version, failing_version);
  // The resumed run returns just what it applied itself: all the scripts less the 19 that were
  // already in the history. The failed script is among them, this time with its real SQL.
  EXPECT_EQ(resumed->size(), kSqliteMigrationCount - 19);
  // An interrupted and resumed upgrade must end at the same schema as an undisturbed one.
  for (const ExpectedTable& t : expected_schema()) expect_table_matches(conn, t);
}

// The scripts up to and including `version`, in version order.
std::vector<Migration> scripts_through(int version) {
  auto list = sqlite_migration_list();
  std::sort(list.begin(), list.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // Selects by version number, where first_scripts selects by count. The sort was done before and
  // erase_if keeps the order, so back() is the script with the highest version that is not above
  // the limit.
  std::erase_if(list, [version](const Migration& m) { return m.version > version; });
  return list;
}

// Runs statements that prepare a test and must succeed; the SQL is added to the message, since the
// batches are long. The ASSERT leaves this helper only, so a test that calls it goes on after a
// failure and reports what follows as well.
void exec(Connection& conn, const std::string& sql) {
  auto done = conn.execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

// A small web of references around the thoughts table, for the tests that rebuild it. The table
// points at itself (th1 has the parent th2), at a task, and is pointed at by a report. The parent
// is set by an UPDATE once both thoughts exist. Since th2 sorts after th1, a copy made in id order
// meets the child before its parent.
constexpr const char* kTaskThoughtAndReport =
    "INSERT INTO rododazaz_tasks (task_id, channel_id, description, status, created_at, updated_at)"
    " VALUES ('t1', 'c', 'd', 'pending', 'x', 'x');"
    "INSERT INTO rododazaz_thoughts (thought_id, source_task_id, status, created_at, updated_at, content)"
    " VALUES ('th1', 't1', 'pending', 'x', 'x', 'c'),"
    " ('th2', 't1', 'pending', 'x', 'x', 'c');"
    "UPDATE rododazaz_thoughts SET parent_thought_id = 'th2' WHERE thought_id = 'th1';"
    "INSERT INTO rododazaz_deferral_reports (message_id, task_id, thought_id) VALUES ('m1', 't1', 'th1');";

// A rebuild copies a table, drops the old one and puts the copy in its place. This test breaks the
// script at the worst moment, after the drop, and expects the old table back with its rows and
// indexes.
TEST(SqliteMigrationRunner, FailedRebuildLeavesTheOldTableIntact) {
  TempDir dir;
  Connection conn = open_bare(dir.file("rebuild.db"));
  // Stops one version before the script that rebuilds the table, so that the rows below are
  // written to the old form.
  ASSERT_TRUE(run_migrations(conn, scripts_through(34)).has_value());
  exec(conn, kTaskThoughtAndReport);
  // Contains the scripts already applied as well. The runner expects the full history in the list
  // and skips what it finds recorded, so only version 35 is left to run.
  auto list = scripts_through(35);
  // The rebuild stops right after dropping the old table.
  std::string sql = list.back().sql;
  const std::string drop = "DROP TABLE rododazaz_thoughts;";
  const auto at = sql.find(drop);
  // Needed before the insert: find gives npos when the text is absent, and npos plus the length of
  // the text wraps around to a small number. The fault would then be planted somewhere near the
  // start of the script. It also tells a maintainer that the script no longer contains this exact
  // statement.
  ASSERT_NE(at, std::string::npos);
  // Reading from a table that does not exist makes the script fail at this point, with the old
  // table dropped already. The statements before it have run by then.
  sql.insert(at + drop.size(), "\nSELECT * FROM interrupted_here;\n");
  list.back().sql = sql;
  auto run = run_migrations(conn, list);
  ASSERT_FALSE(run.has_value());
  // The failed version is not recorded, so the next run would try the rebuild again from the
  // start.
  EXPECT_EQ(one(conn, "SELECT max(version) FROM " + std::string(kSchemaHistoryTable)), "34");
  // Both thoughts are back, which a rollback achieves only if the drop and the copy were part of
  // the same transaction as the rest of the script.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM rododazaz_thoughts"), "2");
  // The half-finished copy has to vanish too. If it stayed, a second try would find its name
  // taken.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'rododazaz_thoughts_copy'"), "0");
  // Dropping a table drops its indexes, so they must return with it. The condition on sql leaves
  // out the index that SQLite made for the text primary key, which has no SQL of its own; the
  // three named ones remain.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'rododazaz_thoughts' AND type = 'index' "
                      "AND sql IS NOT NULL"),
            "3");
}

// A database created by an early build and filled at each stage is brought
// forward with its rows: rebuilt tables keep them (also where other tables
// point at them), added columns read their defaults, and the access-tracking
// step back-fills blob access times.
TEST(SqliteMigrationRunner, UpgradeCarriesRowsThroughEveryRebuild) {
  // Rows are added at several stages, each in the table form of that stage, and the remaining
  // scripts run over them. A fresh database cannot show mistakes in how a script carries rows
  // along, because its tables are empty when they are rebuilt.
  TempDir dir;
  Connection conn = open_bare(dir.file("upgrade.db"));
  ASSERT_TRUE(run_migrations(conn, scripts_through(21)).has_value());
  // Severity 'high' and state 'recurring' are values that the table's CHECK lists must go on
  // accepting. A later rebuild with a narrower list would fail on this row.
  exec(conn,
       "INSERT INTO rododazaz_incident_records (incident_id, tenant_id, severity, category, title, state, "
       "first_seen_at, last_seen_at, persist_row_hash) VALUES ('i1', 't', 'high', 'c', 'title', 'recurring', 'a', "
       "'b', 'h')");
  // Brings the database to the version just before the thoughts table is rebuilt, as in the test
  // above, this time with the real script to follow.
  ASSERT_TRUE(run_migrations(conn, scripts_through(34)).has_value());
  exec(conn, kTaskThoughtAndReport);
  ASSERT_TRUE(run_migrations(conn, scripts_through(43)).has_value());
  // The trace event names none of the columns added later, so they have to read their defaults in
  // the end. The blobs of the detection row have 32, 64 and 3309 bytes, the lengths that the CHECK
  // constraints of the final table demand, so the row can be carried over.
  exec(conn,
       "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload) VALUES ('t', 'th', "
       "'LLM_CALL', 'ts', 'generic', '{}');"
       "INSERT INTO rododazaz_derived_detection_events (detection_id, trace_id, body_sha256, detector, severity, "
       "cohort_cell, conformity_variant, conformity_payload, tessaly_version, ratchet_calibration_version, "
       "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ('d1', 'tr', zeroblob(32), 'det', "
       "'info', 'cell', 'numeric', '1.5', 'v1', 3, x'01', zeroblob(64), zeroblob(3309), 'k', 'ts')");
  ASSERT_TRUE(run_migrations(conn, scripts_through(52)).has_value());
  // Gives the blob a known time of first sight while the table has no columns for access tracking
  // yet. The script that adds them has to take the access time from here.
  exec(conn,
       "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, first_seen_at) VALUES "
       "(zeroblob(32), 'inline', x'00', 1, '2026-01-01T00:00:00+00:00')");
  // Symbols from before they were keyed by corpus kind: one content id held
  // under two kinds shares its symbols; symbols without a manifest are lost.
  ASSERT_TRUE(run_migrations(conn, scripts_through(89)).has_value());
  // Two manifests share the content id 'c' and differ in the corpus kind, the case in which a
  // change of the symbols' key has to decide what belongs to whom.
  for (const char* kind : {"audio", "video"}) {
    exec(conn, std::string("INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, "
                           "k_repair, symbol_size, original_content_length, min_viable_symbols, symbol_hashes, "
                           "envelope, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ('c', '") +
                   kind + "', 1, 2, 1, 4, 8, 2, '[]', '{}', 's', 'p', 'k', 'a')");
  }
  // At this stage a symbol is keyed by content id and number alone, so the two symbols of 'c'
  // serve both manifests. The symbols of 'orphan' have no manifest from which a kind could be
  // taken.
  exec(conn,
       "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES "
       "('c', 0, 1, x'aa'), ('c', 1, 0, x'bb'), ('orphan', 0, 0, x'cc')");
  // Runs whatever comes after version 89 in one go, including the change of the symbol key and its
  // return, so the result below has been through both.
  auto rest = run_migrations(conn, sqlite_migration_list());
  ASSERT_TRUE(rest.has_value()) << rest.error().message;

  // The old values are unchanged. The number of occurrences reads its default of 1, and the column
  // added later is NULL.
  EXPECT_EQ(rows(conn, "SELECT incident_id, severity, state, occurrences, source_component FROM "
                       "rododazaz_incident_records"),
            (std::vector<std::vector<std::string>>{{"i1", "high", "recurring", "1", "<null>"}}));
  // The parent link from th1 to th2 survived the copy, and th2 still has none.
  EXPECT_EQ(rows(conn, "SELECT thought_id, parent_thought_id FROM rododazaz_thoughts ORDER BY thought_id"),
            (std::vector<std::vector<std::string>>{{"th1", "th2"}, {"th2", "<null>"}}));
  // These are the defaults of two columns that did not exist when the row was written. They have
  // to be valid for the table's own rules, or a later update of the row would be refused.
  EXPECT_EQ(rows(conn, "SELECT verification_source, cohort_scope FROM trace_events"),
            (std::vector<std::vector<std::string>>{{"persist", "federation"}}));
  EXPECT_EQ(rows(conn, "SELECT detector, ratchet_calibration_version, length(ml_dsa_65_sig), erased_at FROM "
                       "rododazaz_derived_detection_events"),
            (std::vector<std::vector<std::string>>{{"det", "3", "3309", "<null>"}}));
  // The access time equals the first sight of the blob and not the column's default of 1970-01-01.
  // With the default, blobs from before the upgrade would look as if they had not been used for
  // decades, in an index that sorts by this time.
  EXPECT_EQ(rows(conn, "SELECT last_accessed_at, access_count FROM federation_blobs"),
            (std::vector<std::vector<std::string>>{{"2026-01-01T00:00:00+00:00", "0"}}));
  // Each symbol of 'c' is there once, although on the way it was held under two kinds, and the
  // symbol of 'orphan' is gone. hex() makes the bytes readable as text, so x'aa' appears as AA.
  EXPECT_EQ(rows(conn, "SELECT content_id, symbol_id, retention_priority, hex(symbol_bytes) FROM content_symbols "
                       "ORDER BY content_id, symbol_id"),
            (std::vector<std::vector<std::string>>{{"c", "0", "1", "AA"}, {"c", "1", "0", "BB"}}));
  // Checks the references after the rebuilds: a table that was dropped and made again must still
  // satisfy the tables that point at it, such as the report that names th1.
  EXPECT_EQ(rows(conn, "PRAGMA foreign_key_check").size(), 0u);
  // An upgraded file must have the same schema as a new one, with each index and trigger that a
  // rebuild has to create again.
  for (const ExpectedTable& t : expected_schema()) expect_table_matches(conn, t);
  // The thoughts now go with their task; the report pointing at one must go first.
  exec(conn, "DELETE FROM rododazaz_deferral_reports; DELETE FROM rododazaz_tasks;");
  EXPECT_EQ(one(conn, "SELECT count(*) FROM rododazaz_thoughts"), "0");
}

// A file whose symbols were keyed by corpus kind gets one symbol set per
// content id back: the copy of the unit admitted first wins, identical
// copies become one row, and a writer using the four columns succeeds.
TEST(SqliteMigrationRunner, SymbolsKeyedByKindReturnToOneSetPerContentId) {
  // Covers files whose symbols were written while corpus_kind was part of the key, where two kinds
  // can hold different bytes for the same symbol. The upgrade test above cannot produce that, as
  // its symbols are written before the key had the kind.
  TempDir dir;
  Connection conn = open_bare(dir.file("symbols.db"));
  // Stops one version short of 107, which takes the kind out of the key again.
  ASSERT_TRUE(run_migrations(conn, scripts_through(106)).has_value());
  // The unit admitted first is the one inserted last, and its kind also comes last in the
  // alphabet. A script that chose by insertion order or by name would pick 'audio' and fail the
  // test.
  for (const auto& [kind, at] : {std::pair{"audio", "2026-01-02T00:00:00+00:00"},
                                 std::pair{"video", "2026-01-01T00:00:00+00:00"}}) {
    exec(conn, std::string("INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, "
                           "k_repair, symbol_size, original_content_length, min_viable_symbols, symbol_hashes, "
                           "envelope, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ('c', '") +
                   kind + "', 1, 2, 1, 4, 8, 2, '[]', '{}', 's', 'p', 'k', '" + at + "')");
  }
  // Four cases in one batch: symbol 0 is identical under both kinds, symbol 1 differs in priority
  // and bytes, symbol 2 exists under 'audio' only, and 'lone' has no manifest at all, hence no
  // time of admission to compare.
  exec(conn,
       "INSERT INTO content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) VALUES "
       "('c', 'audio', 0, 1, x'aa'), ('c', 'video', 0, 1, x'aa'), ('c', 'audio', 1, 5, x'01'), "
       "('c', 'video', 1, 0, x'bb'), ('c', 'audio', 2, 2, x'cc'), ('lone', 'x', 0, 0, x'dd')");
  auto rest = run_migrations(conn, sqlite_migration_list());
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  // Symbol 0 became one row. Symbol 1 has priority 0 and bytes BB from 'video', admitted on the
  // first of January, and not 5 and 01 from 'audio', admitted a day later. Symbol 2 is kept
  // although the winning unit lacks it, and 'lone' stays even without a manifest.
  EXPECT_EQ(rows(conn, "SELECT content_id, symbol_id, retention_priority, hex(symbol_bytes) FROM content_symbols "
                       "ORDER BY content_id, symbol_id"),
            (std::vector<std::vector<std::string>>{
                {"c", "0", "1", "AA"}, {"c", "1", "0", "BB"}, {"c", "2", "2", "CC"}, {"lone", "0", "0", "DD"}}));
  // An insert that does not mention corpus_kind must work, which shows that the column is gone or
  // at least not required. The symbol number 3 is new, so the key cannot be in the way.
  exec(conn,
       "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES ('c', 3, 0, "
       "x'ee')");
  for (const ExpectedTable& t : expected_schema()) expect_table_matches(conn, t);
}

// Four ways in which a history can disagree with the embedded scripts, each planted in a complete
// database. The runner has to refuse before it changes anything, and the normal open has to pass
// the refusal on.
TEST(SqliteMigrationRunner, RefusesHistoriesItCannotVouchFor) {
  struct Case {
    const char* name;
    const char* tamper;  // applied to a database at the full schema
    // Tells the refusals apart without looking at the text: missing for a recorded script that the
    // program does not have, divergent for a changed name or checksum, gap for a script absent
    // below the newest recorded version.
    MigrationErrorKind kind;
    // The runner's own text. open_sqlite_store puts "sqlite migrations: " in front of it, so one
    // string serves both checks.
    const char* message;
  };
  // Version 95 is free for the first case, since the embedded versions jump from 91 to 102. In the
  // last case version 12 is missing while 107 is recorded: running it now would apply an old
  // script to a schema that has long moved past it, so it is refused instead of being caught up
  // on.
  const Case cases[] = {
      {"unknown version", "INSERT INTO orvim_persist_schema_history VALUES (95, 'from_the_future', 'x', '1')",
       MigrationErrorKind::missing, "migration V095__from_the_future is missing from the filesystem"},
      {"other checksum", "UPDATE orvim_persist_schema_history SET checksum = '1' WHERE version = 50",
       MigrationErrorKind::divergent, "applied migration V050__goals is different than filesystem one V050__goals"},
      {"other label", "UPDATE orvim_persist_schema_history SET name = 'renamed' WHERE version = 50",
       MigrationErrorKind::divergent,
       "applied migration V050__renamed is different than filesystem one V050__goals"},
      {"lower version lost", "DELETE FROM orvim_persist_schema_history WHERE version = 12",
       MigrationErrorKind::gap,
       "migration V012__dizadozed_promotion_attestations is missing from the schema history, which is already at "
       "version 107"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that the damage done for one does not carry over to the
    // next.
    TempDir dir;
    const std::string path = dir.file("t.db");
    { Connection conn = open_store(path); ASSERT_TRUE(conn.execute_batch(c.tamper).has_value()); }
    std::vector<std::vector<std::string>> before;
    {
      // The runner is called directly first, to see the kind of the error. open_sqlite_store would
      // try the migrations itself.
      Connection conn = open_bare(path);
      // Taken after the tampering and before the run. It covers the tables, indexes and triggers
      // with their SQL, the things a wrongly started script would change.
      before = schema_dump(conn);
      auto run = run_migrations(conn, sqlite_migration_list());
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().kind, c.kind);
      EXPECT_EQ(run.error().message, c.message);
      EXPECT_EQ(schema_dump(conn), before);  // untouched
    }
    // Again through the normal open, after the connection above was closed by its block. No store
    // may be handed out for such a file, and the text gains the name of the failing step.
    auto opened = open_sqlite_store(path, false);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, std::string("sqlite migrations: ") + c.message);
    EXPECT_EQ(opened.error().code(), "store_migration");
  }
}

// The faulty list must be refused as a list, before any history is at hand: the database is new
// and in memory.
TEST(SqliteMigrationRunner, RefusesTwoScriptsOfOneVersion) {
  Connection conn = open_bare(":memory:");
  auto list = first_scripts(3);
  // The embedded versions start 1, 3, 4, so list[1] is version 3. Label and SQL are valid in
  // themselves, which leaves the repeated number as the one fault.
  list.push_back(Migration{list[1].version, "again", "SELECT 1;"});
  auto run = run_migrations(conn, list);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, MigrationErrorKind::repeated);
  // Both scripts have the same version, so sorting by version does not settle which of them comes
  // second and gets named. Either name is accepted.
  EXPECT_TRUE(run.error().message == "migration V003__again is repeated, migration versions must be unique" ||
              run.error().message ==
                  "migration V003__scrub_envelope is repeated, migration versions must be unique")
      << run.error().message;
}

// With the environment variable set, each open adds one line about its migrations to a file. The
// test reads the lines of two real opens and then checks the exact form of a line with fixed
// numbers.
TEST(SqliteMigrationRunner, TimingLogAppendsOneJsonLinePerOpen) {
  TempDir dir;
  // The part {pid} in the template is replaced with the process id, as the name of the file read
  // below shows. Several processes with the same setting thus write to separate files.
  const std::string log_template = dir.file("timing-{pid}.log");
  // The variable holds for the whole process, so it is removed again right after the two opens.
  // Otherwise later tests would go on logging to a directory that is deleted by then.
  ASSERT_EQ(::setenv(kMigrationTimingLogEnv, log_template.c_str(), 1), 0);
  { Connection first = open_store(dir.file("a.db")); }
  { Connection second = open_store(dir.file("a.db")); }
  ::unsetenv(kMigrationTimingLogEnv);
  std::ifstream in(dir.file("timing-" + std::to_string(::getpid()) + ".log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two lines show that the second open appended to the file instead of replacing it, and that an
  // open with nothing to apply is recorded too.
  ASSERT_EQ(lines.size(), 2u);
  // The time itself cannot be known beforehand, so only the text before it is compared.
  EXPECT_EQ(lines[0].rfind("{\"unix_ms\":", 0), 0u);
  EXPECT_NE(lines[0].find(",\"backend\":\"sqlite\",\"total_wall_us\":"), std::string::npos);
  // The count is given in full, the versions only as far as they are needed to see that the list
  // begins with the first scripts.
  EXPECT_NE(lines[0].find(",\"applied_count\":" + std::to_string(kSqliteMigrationCount) +
                          ",\"applied_versions\":\"1,3,4,6,"),
            std::string::npos);
  // The second open found the history complete. The end of the line is compared down to the
  // closing brace, so no further field may follow.
  EXPECT_TRUE(lines[1].ends_with(",\"applied_count\":0,\"applied_versions\":\"\"}")) << lines[1];

  // From here on no database is involved. The report is filled by hand, which removes clock and
  // run time from the line and allows it to be compared as a whole.
  MigrationRunReport report;
  report.backend = "sqlite";
  report.applied_versions = "1,3";
  report.applied_count = 2;
  // 1500 microseconds must appear as 1500 under total_wall_us: the value is written in
  // microseconds and not rounded to milliseconds.
  report.elapsed = std::chrono::microseconds{1500};
  // The wall-clock time is passed in as milliseconds and not read by the function, so the result
  // depends on the arguments alone.
  EXPECT_EQ(migration_timing_line(report, 1700000000123),
            "{\"unix_ms\":1700000000123,\"backend\":\"sqlite\",\"total_wall_us\":1500,\"applied_count\":2,"
            "\"applied_versions\":\"1,3\"}");
}

// An error from open_sqlite_store begins with the step that failed, followed by SQLite's own text.
// The two cases here fail in different steps.
TEST(SqliteOpen, FailuresCarryTheirStepText) {
  TempDir dir;
  // SQLite creates a missing database file but not a missing directory, so the open itself fails.
  auto missing_dir = open_sqlite_store(dir.file("no/such/dir.db"), false);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message, "sqlite open: unable to open database file");
  // A file that is not a database fails at its first statement: the pragmas.
  { std::ofstream(dir.file("junk.db")) << std::string(4096, 'x'); }
  auto junk = open_sqlite_store(dir.file("junk.db"), false);
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message, "sqlite pragmas: file is not a database");
}

// Rules that the schema itself enforces, run against a fresh database.
struct RuleCase {
  // Shown in each failure of the step, since the SQL alone does not say which rule it tries.
  const char* name;
  // A std::string and not a pointer, because many of the cases join a shared column list with
  // their own values at run time and the result needs an owner.
  std::string sql;
  const char* error;  // nullptr when the statements must succeed
};

// Runs the cases in order on one database. Later cases use what earlier ones left: the key 'k1' is
// needed by the attestations and the queue rows, attestation 'a1' by the promotion, and
// contribution 't1' by the change of the digest. A case must therefore not be moved or removed
// without looking at those after it.
TEST(SqliteSchema, TheSchemaEnforcesItsRules) {
  // The common start of the key inserts, up to VALUES. A case adds thirteen values in this order,
  // the last being the evidence, so that the rule under test can be broken by changing a single
  // one.
  const std::string key_cols =
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash, attestation_evidence) VALUES ";
  // Ends with the tier, which each case has to give explicitly. The rule on signatures depends on
  // it: 'local' accepts an empty scrub_signature_classical, 'federation' does not.
  const std::string att_cols =
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
      "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash, tier) VALUES ";
  // Leaves two values open, the priority and the authority class of the announcement, since the
  // rule is about their combination. The id 'c1' is fixed; this works because the case that fails
  // first leaves no row behind and only one insert succeeds.
  const std::string contribution =
      "INSERT INTO dizadozed_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
      "author_id, payload, submitted_at, signature, signing_key_id, persist_row_hash, announcement_priority, "
      "announcement_authority_class) VALUES ('c1', 'proposal', 'd', 'en', 'federation_announcement', 'a', '{}', "
      "'t', 's', 'k', 'h', ";
  // Leaves the digest and the legal basis open. The id 't1' is fixed as well, so just one of the
  // digest cases may succeed; the others must be refused by the CHECK.
  const std::string takedown =
      "INSERT INTO dizadozed_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
      "author_id, payload, submitted_at, signature, signing_key_id, persist_row_hash, media_content_sha256, "
      "takedown_legal_basis) VALUES ('t1', 'proposal', 'd', 'en', 'takedown_notice', 'a', '{}', 't', 's', 'k', 'h', ";
  // Leaves open the body size, status, time of the next attempt, attempts, lifetime and the flag
  // for an acknowledgement. The id 'q' is fixed, which is why the case with the larger body
  // empties the queue first: its row then differs from the accepted one in the size alone, 8388609
  // against 8388608.
  const std::string queue =
      "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
      "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
      "max_attempts, ttl_seconds, requires_ack) VALUES ('q', 'k1', 'k1', 'm', '1', x'00', zeroblob(32), ";
  // Cases with nullptr are not just the positive side of a rule. Several of them also create the
  // rows on which the following cases build, such as the first one, which makes the key 'k1' that
  // signs itself.
  const std::vector<RuleCase> cases = {
      {"self-signed bootstrap key in one transaction",
       "BEGIN; " + std::string(key_cols) + "('k1', 'p', 'hybrid', 'user', 'r', 't', '{}', x'00', 's', 'k1', 't', 'h', NULL); COMMIT;",
       nullptr},
      {"accord holder without evidence",
       key_cols + "('k2', 'p', 'hybrid', 'accord_holder', 'r', 't', '{}', x'00', 's', 'k1', 't', 'h', NULL)",
       "federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry "
       "attestation_evidence (v2.5.0 / ORVIMPersist#102 Ask 8)"},
      {"algorithm other than hybrid",
       "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
       "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
       "scrub_timestamp, persist_row_hash) VALUES ('k3', 'p', 'ed25519', 'user', 'r', 't', '{}', x'00', 's', 'k1', "
       "'t', 'h')",
       "CHECK constraint failed: algorithm = 'hybrid'"},
      {"local-tier attestation with empty scrub columns",
       att_cols + "('a1', 'k1', 'k1', 'x', 't', '{}', x'', '', 'k1', 't', 'h', 'local')", nullptr},
      {"promotion without a signature", "UPDATE federation_attestations SET tier = 'federation' WHERE attestation_id = 'a1'",
       "federation_attestations: tier=federation requires a non-empty scrub_signature_classical (federation \xe2\x9f\xb9 "
       "signed; QJT \xc2\xa7" "10.1.5 AV-60). A deferred-signature row must be tier=local."},
      {"attestation naming an unknown key",
       att_cols + "('a2', 'k1', 'nobody', 'x', 't', '{}', x'00', 's', 'k1', 't', 'h', 'federation')",
       "FOREIGN KEY constraint failed"},
      {"trace event outside the cohort vocabulary",
       "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload, cohort_scope) "
       "VALUES ('t', 'th', 'LLM_CALL', 'ts', 'generic', '{}', 'galaxy')",
       "trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation"},
      {"trace event defaults", "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload) "
       "VALUES ('t', 'th', 'LLM_CALL', 'ts', 'generic', '{}')", nullptr},
      {"rollup watermark is single-row", "INSERT INTO trace_events_factor_rollup_meta (id) VALUES (2)",
       "CHECK constraint failed: id = 1"},
      {"accord carrier signed by a root authority", contribution + "'accord_carrier', 'root_wa')",
       "dizadozed_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD \xc2\xa7" "4.5)"},
      {"well-formed announcement", contribution + "'accord_carrier', 'humanity_accord')", nullptr},
      // The digest column's own CHECK tests the length and the first
      // character only.
      {"takedown digest starting with a non-hex character", takedown + "'g" + std::string(63, '0') + "', 'dmca_512')",
       "CHECK constraint failed: media_content_sha256 IS NULL OR (length(media_content_sha256) = 64 AND "
       "media_content_sha256 GLOB '[0-9a-f]*')"},
      {"takedown digest of the wrong length", takedown + "'" + std::string(63, '0') + "', 'dmca_512')",
       "CHECK constraint failed: media_content_sha256 IS NULL OR (length(media_content_sha256) = 64 AND "
       "media_content_sha256 GLOB '[0-9a-f]*')"},
      {"takedown digest in lower-case hex", takedown + "'" + std::string(63, '0') + "f', 'dmca_512')", nullptr},
      {"digest changed to one with a non-hex character after the first",
       "UPDATE dizadozed_contributions SET media_content_sha256 = '" + std::string(63, 'a') + "-' WHERE "
       "contribution_id = 't1'",
       nullptr},
      {"chunk-graph blob without a body",
       "INSERT INTO federation_blobs (sha256, storage_kind, size_bytes) VALUES (zeroblob(32), 'chunk_dag', 1)",
       "CHECK constraint failed: (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR "
       "(storage_kind = 'chunk_dag' AND bytes_inline IS NOT NULL AND external_ref IS NULL) OR (storage_kind IN "
       "('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL)"},
      {"chunk-graph blob with its manifest",
       "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (zeroblob(32), "
       "'chunk_dag', '{}', 2)",
       nullptr},
      {"queue body of 8 MiB", queue + "8388608, 'pending', 'n', 1, 1, 0)", nullptr},
      {"queue body above 8 MiB", "DELETE FROM edge_outbound_queue; " + queue + "8388609, 'pending', 'n', 1, 1, 0)",
       "CHECK constraint failed: body_size_bytes BETWEEN 1 AND 8388608"},
      {"second active master key",
       "INSERT INTO rododazaz_secrets_master_key_meta (key_ref, key_kind, activated_at) VALUES ('m1', 'software', "
       "'t'), ('m2', 'software', 't')",
       "UNIQUE constraint failed: index 'master_key_one_active'"},
      {"task deletion takes its thoughts along",
       "INSERT INTO rododazaz_tasks (task_id, channel_id, description, status, created_at, updated_at) VALUES ('t1', "
       "'c', 'd', 'pending', 'x', 'x'); INSERT INTO rododazaz_thoughts (thought_id, source_task_id, status, "
       "created_at, updated_at, content) VALUES ('th1', 't1', 'pending', 'x', 'x', 'c'); DELETE FROM "
       "rododazaz_tasks",
       nullptr},
      {"consolidation lock with an empty period",
       "INSERT INTO orvimgraph_consolidation_locks (period_start, period_end, tenant_id, locked_by) VALUES ('a', "
       "'a', 't', 'x')",
       "CHECK constraint failed: period_end > period_start"},
  };
  TempDir dir;
  // One connection for all the cases, so rows stay from one to the next. Outside an explicit
  // transaction each statement of a batch commits by itself, and statements before a failing one
  // keep their effect.
  Connection conn = open_store(dir.file("rules.db"));
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = conn.execute_batch(c.sql);
    // A batch that opens a transaction and fails before its COMMIT would leave it open, and the
    // cases after it would run inside it. Called after each case, this has nothing to do when no
    // transaction is open.
    conn.rollback_if_in_transaction();
    if (c.error == nullptr) {
      // The message is built only when the expectation fails, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(done.has_value()) << done.error().message;
    } else {
      // Ends the whole test when a forbidden statement went through: there is then no error to
      // read below, and the unwanted row would disturb the cases that follow.
      ASSERT_FALSE(done.has_value());
      // The complete text is compared. For a CHECK constraint without a name SQLite puts the
      // expression itself into the message, so this also pins the wording of the rule in the
      // script.
      EXPECT_EQ(done.error().message, c.error);
    }
  }
  // The case that deletes the tasks had made one thought for its task. No statement deleted that
  // thought, so an empty table shows that the cascade took it, which in turn needs foreign keys to
  // be switched on.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM rododazaz_thoughts"), "0");
  // One trace event was accepted, the one that names neither column; the one with 'galaxy' was
  // refused. The row read here therefore shows the defaults.
  EXPECT_EQ(one(conn, "SELECT verification_source || ',' || cohort_scope FROM trace_events"), "persist,federation");
  // Defaults written with the sub-second time function have the documented shape.
  EXPECT_EQ(one(conn, "SELECT first_seen_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]' FROM federation_blobs"),
            "1");
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
