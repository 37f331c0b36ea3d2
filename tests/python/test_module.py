"""The module surface: attributes and their order, the exception classes,
the error mapping table, the classes' flags, and ReconsiderDosGuard."""
import ctypes
import importlib
import json
import pydoc
import subprocess
import sys

import pytest

import orvim_persist as op
from conftest import persist_test_hooks

EXPECTED_ALL = [
    "Engine", "ScoringFactorStream", "ReconsiderDosGuard", "__version__", "SUPPORTED_SCHEMA_VERSIONS",
    "LensQueryError", "PersistError", "NotFound", "Conflict", "Transient", "Permanent",
    "EngineConfigMismatch", "EngineClosed", "EngineUsedAcrossFork", "reset_engine",
]
PERSIST_SUBCLASSES = ["NotFound", "Conflict", "Transient", "Permanent", "EngineConfigMismatch", "EngineClosed",
                      "EngineUsedAcrossFork"]


def test_all_version_and_schema_versions():
    assert op.__all__ == EXPECTED_ALL
    assert op.__version__ == "10.1.2"
    assert type(op.SUPPORTED_SCHEMA_VERSIONS) is list
    assert op.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
    assert op.reset_engine.__name__ == "reset_engine"
    # A module function: it names its module, so documentation tools and
    # inspect.getmodule place it in orvim_persist.
    assert op.reset_engine.__module__ == "orvim_persist" and op.reset_engine.__self__ is op


def test_exception_hierarchy_names_and_docs():
    for name in PERSIST_SUBCLASSES:
        cls = getattr(op, name)
        assert issubclass(cls, op.PersistError)
        assert cls.__module__ == "orvim_persist" and cls.__qualname__ == name
        assert cls.__doc__ is None
    assert issubclass(op.PersistError, Exception) and op.PersistError.__doc__ is None
    assert issubclass(op.LensQueryError, Exception)
    assert not issubclass(op.LensQueryError, op.PersistError)
    # The module carries its fifteen names and nothing public or private
    # beside them (the guard's panic class lives in the binding layer).
    extra = {n for n in dir(op) if not (n.startswith("__") and n.endswith("__"))} - set(EXPECTED_ALL)
    assert extra == set()


def test_classes_are_final_and_stream_not_constructible():
    assert op.Engine.__module__ == "orvim_persist"
    assert op.ScoringFactorStream.__name__ == "ScoringFactorStream"
    for cls in (op.Engine, op.ScoringFactorStream, op.ReconsiderDosGuard):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        op.ScoringFactorStream()


def test_the_stream_class_keeps_its_plain_name_and_leaves_help_and_strict_imports_working():
    # help() reads __module__ from every class of the module, and a class
    # without one stopped it; with warnings as errors the import itself failed.
    cls = op.ScoringFactorStream
    assert repr(cls) == "<class 'ScoringFactorStream'>" and cls.__qualname__ == "ScoringFactorStream"
    page = pydoc.plain(pydoc.render_doc(op))
    assert "class Engine(builtins.object)" in page and "class ReconsiderDosGuard" in page
    strict = subprocess.run([sys.executable, "-W", "error", "-c", "import orvim_persist"],
                            capture_output=True, text=True, timeout=120)
    assert strict.returncode == 0, strict.stderr


def test_reimport_shares_class_objects():
    engine, closed = op.Engine, op.EngineClosed
    del sys.modules["orvim_persist"]
    again = importlib.import_module("orvim_persist")
    assert again is not op
    assert again.Engine is engine and again.EngineClosed is closed
    assert again.__all__ == EXPECTED_ALL


def test_text_signatures():
    assert op.Engine.__text_signature__.startswith("(dsn, signing_key_id, scrubber=None,")
    assert op.Engine.close.__text_signature__ == "($self, force=False)"
    assert op.Engine.register_consumer.__text_signature__ == "($self, name, substrates=None)"
    assert op.Engine.executor_capsule.__text_signature__ == "($self)"
    assert op.reset_engine.__text_signature__ == "()"


# The methods with arguments, in the order the class lists them.
ENGINE_METHODS_WITH_ARGUMENTS = [
    "close", "set_trust_threshold", "set_storage_budget_bytes", "register_consumer", "substrate_owner",
    "deregister_consumer", "subscribe", "unsubscribe", "publish_change", "sign", "canonicalize_envelope",
    "validate_envelope_canonical_form", "local_sign", "local_identity_aggregate", "local_pqc_sign",
    "debug_canonicalize", "register_public_key", "receive_and_persist", "put_public_key",
    "register_federation_key", "register_self_federation_key", "lookup_public_key", "root_binding",
    "provenance_chain", "lookup_keys_for_identity", "put_attestation", "attestation_upsert_local",
    "attestation_insert_local", "attestation_upsert_local_many", "attestation_insert_local_many",
    "attestation_promote", "emit_attestation", "emit_attestation_self", "grant_delegation", "owner_bind",
    "add_moderator", "revoke_delegation", "remove_moderator", "file_moderation", "list_attestations_by",
    "put_revocation", "deregister_federation_key", "revocations_for", "put_organization", "put_org_membership",
    "put_partner_record", "list_organizations_for", "list_org_memberships_for", "list_partner_records_for",
    "list_organizations_since", "list_org_memberships_since", "list_partner_records_since",
    "list_signed_partner_records_since", "attach_key_pqc_signature", "attach_attestation_pqc_signature",
    "attach_revocation_pqc_signature", "add_peer_record_json", "remove_peer_record", "update_peer_alias",
    "update_peer_trust", "update_peer_notes", "update_peer_policy", "peer_metadata_for_json",
    "blackhole_upsert", "blackhole_remove", "blackhole_record_hit", "blackhole_prune_expired_iso",
    "put_blob_json", "store_blob_local_json", "put_blob_chunks_json", "put_blob_chunk", "seal_stream",
    "put_stream_sth", "latest_stream_sth", "stream_inclusion_proof", "stream_consistency_proof",
    "put_delivery_receipt", "list_delivery_receipts_for", "put_identity_occurrence_json",
    "list_identity_occurrences_for_json", "lookup_identity_for_occurrence_json", "put_family_json",
    "lookup_family_json", "list_families_for_member_json", "lookup_community_json",
    "list_communities_for_member_json", "list_families_for_member_active_json",
    "list_communities_for_member_active_json", "list_family_membership_revocations_for_json",
    "list_community_membership_revocations_for_json", "is_named_moderator_json", "is_owner_bound_json",
    "duty_holders_for_community_json", "duty_holders_for_content_json", "get_blob_json",
    "serve_blob_to_peer_json", "get_blob_range", "put_scope_blob", "get_scope_blob", "has_blob_json",
    "list_holders_json", "list_local_holders_json", "list_held_by_json", "evict_actor_json", "put_blob_signing",
    "federation_grant_trust", "federation_revoke_trust", "federation_lookup_trust",
    "federation_list_trusted_keys", "dizadozed_put_goal_json", "dizadozed_get_goal_json",
    "dizadozed_list_goals_json", "dizadozed_retire_goal_json", "run_pqc_sweep", "delete_traces_for_agent",
    "delete_traces_for_agent_id_hash", "fetch_trace_events_page", "put_fountain_content",
    "evict_fountain_content_to_tier", "evict_fountain_content_hard_delete", "list_held_fountain_content",
    "get_fountain_content", "put_aggregated_tier", "get_aggregation", "list_aggregations_at_level",
    "descend_aggregated_sources", "evict_aggregated_tier", "verify_hybrid", "verify_trace",
    "verify_hybrid_via_directory", "canonicalize_envelope_for_signing", "body_sha256",
    "verify_signed_key_record", "verify_signed_attestation", "verify_signed_revocation", "enqueue_outbound",
    "claim_pending_outbound", "mark_transport_delivered", "mark_transport_failed", "mark_replay_resolved",
    "match_ack_to_outbound", "mark_ack_received", "outbound_status", "list_outbound", "cancel_outbound",
    "replay_abandoned", "put_detection_event", "put_edge_detection_event", "get_detection_events",
    "get_edge_detection_events", "put_calibration_bundle", "get_calibration_bundle_by_version",
    "list_trace_summaries", "get_trace_summary", "get_trace_detail", "list_tasks", "list_llm_calls",
    "aggregate_llm_costs", "get_repository_statistics", "corpus_shape", "aggregate_scrub_stats",
    "list_federation_keys", "list_attestations", "list_attestations_for", "list_revocations",
    "cross_agent_divergence", "temporal_drift", "hash_chain_gaps", "conscience_override_rates",
    "aggregate_scoring_factors", "aggregate_scoring_factors_batch", "aggregate_scoring_factors_stream",
    "count_traces", "count_overrides", "count_identity_changes", "aggregate_audit_chain",
    "federation_directory_query", "delegates_to_graph", "active_community_members_json",
    "active_family_members_json", "cohort_active_members_json", "cohort_active_member_keys_json",
    "cohort_lookup_group_json", "cohort_groups_of_json", "cohort_add_member", "cohort_revoke_member",
    "cohort_swap_member", "cohort_supersede_group", "cohort_group_history", "cohort_group_at",
    "cohort_build_membership_change_envelope", "cohort_verify_membership_quorum",
    "cohort_supersede_group_with_quorum", "moderators_of_json", "owner_bindings_of_json",
    "owner_binding_chain_json", "reachable_under_scope", "reachable_under_scope_with_reasons",
    "delegations_to_json", "add_community_member", "maintenance_archive_expired",
    "maintenance_prune_audit_chain", "set_retention", "get_retention", "run_retention",
    "wrap_dek_for_recipient_b64", "unwrap_dek_b64", "wrap_dek_for_recipient_v2_b64", "unwrap_dek_v2_b64",
    "initiate_hybrid_kex_b64", "respond_hybrid_kex_b64", "initiate_classical_kex_b64",
    "respond_classical_kex_b64", "locale_leaf_hash_hex", "verify_locale_inclusion_json",
    "locale_merkle_root_hex", "verify_skill_import_manifest_b64",
]


def test_engine_members_in_the_class_order():
    members = [name for name in vars(op.Engine) if not name.startswith("__")]
    assert [m for m in members if m in ENGINE_METHODS_WITH_ARGUMENTS] == ENGINE_METHODS_WITH_ARGUMENTS
    # 217 methods with arguments, 30 without, 3 static, 3 read-only
    # attributes: nothing beside them.
    assert len(members) == 253


def method_flags(member):
    """The calling-convention flags of a method's record, read from the
    CPython objects: a method descriptor holds its record after the common
    descriptor fields, a built-in function (what a static method wraps, and a
    module function) right after the object header."""
    head = object.__basicsize__
    if isinstance(member, staticmethod):
        member = member.__func__
    offset = head + 3 * ctypes.sizeof(ctypes.c_void_p) if type(member).__name__ == "method_descriptor" else head
    record = ctypes.c_void_p.from_address(id(member) + offset).value
    return ctypes.c_int.from_address(record + 2 * ctypes.sizeof(ctypes.c_void_p)).value


def test_methods_use_the_calling_convention_of_their_shape():
    # Fast call with keywords (0x82) for methods with arguments, no arguments
    # (0x04) for those without, each combined with static (0x20) on the class's
    # utilities; no class methods and no plain tuple calls.
    engine = vars(op.Engine)
    shapes = {name: method_flags(member) for name, member in engine.items()
              if type(member).__name__ in ("method_descriptor", "staticmethod")}
    without = {name for name, flags in shapes.items() if flags == 0x04}
    assert len(without) == 30 and "executor_capsule" in without
    assert {name for name, flags in shapes.items() if flags == 0x82} == set(ENGINE_METHODS_WITH_ARGUMENTS)
    assert shapes["verify_coord_constants_json"] == 0x24
    assert shapes["verify_coord_check_observed_region"] == shapes["verify_coord_compare_for_merge"] == 0xA2
    assert len(shapes) == 250
    assert method_flags(op.reset_engine) == 0x04
    assert method_flags(vars(op.ScoringFactorStream)["summary"]) == 0x04
    guard = vars(op.ReconsiderDosGuard)
    assert method_flags(guard["admit_filing"]) == method_flags(guard["record_outcome"]) == 0x82
    assert json.loads(op.Engine.verify_coord_constants_json())["n_regions"] == 3
    with pytest.raises(TypeError):
        op.Engine.verify_coord_constants_json(1)


# The error mapping, one row per kind code: family, code, class.
ERROR_TABLE = [
    ("blob", "blob_backend", RuntimeError),
    ("blob", "blob_hash_mismatch", ValueError),
    ("blob", "blob_not_held", ValueError),
    ("blob", "blob_disk_pressure_proxy_refused", ValueError),
    ("read", "read_backend", RuntimeError),
    ("read", "read_invalid_cursor", ValueError),
    ("read", "read_scope_refused", ValueError),
    ("derived", "derived_backend", RuntimeError),
    ("derived", "derived_not_implemented", RuntimeError),
    ("derived", "derived_conflict", ValueError),
    ("outbound", "outbound_backend", RuntimeError),
    ("outbound", "outbound_not_found", ValueError),
    ("outbound", "outbound_invalid_transition", ValueError),
    ("federation", "federation_rate_limited", RuntimeError),
    ("federation", "federation_backend", RuntimeError),
    ("federation", "federation_conflict", ValueError),
    ("federation", "federation_federation_tier_unverified", ValueError),
    ("federation", "witness_admit_root_mismatch", ValueError),
    ("service", "audit_backend", "Transient"),
    ("service", "audit_conflict", "Conflict"),
    ("service", "audit_not_found", "NotFound"),
    ("service", "service_token_revocation_conflict", "Conflict"),
    ("service", "telemetry_backend", "Transient"),
    ("service", "telemetry_not_found", "NotFound"),
    ("service", "telemetry_conflict", "Permanent"),
    ("service", "maintenance_backend", "Transient"),
    ("service", "maintenance_not_found", "Permanent"),
    ("service", "maintenance_invalid_argument", "Permanent"),
    ("service", "blob_backend", "Permanent"),
    ("service", "_backend", "Permanent"),
]


@pytest.mark.parametrize("family,code,cls", ERROR_TABLE)
def test_error_mapping_table(family, code, cls):
    expected = cls if isinstance(cls, str) else cls.__name__
    assert persist_test_hooks().error_class(family, code) == expected


def test_error_mapping_unknown_family():
    with pytest.raises(ValueError, match='unknown error family "nope"'):
        persist_test_hooks().error_class("nope", "x")


# --- ReconsiderDosGuard -------------------------------------------------------

WEEK = 604800000


def admit(g, ev, req, tgt, now):
    return json.loads(g.admit_filing(ev, req, tgt, now))


def test_guard_admits_then_detects_harassment_cluster():
    g = op.ReconsiderDosGuard()
    assert repr(g) == "ReconsiderDosGuard()"
    first = g.admit_filing("e1", "alice", "bob", 1000)
    assert first == '{"admitted":true}'
    assert admit(g, "e1", "alice", "bob", 1001)["admitted"]  # same event: counts once in the score
    assert admit(g, "e2", "alice", "bob", 1002)["admitted"]
    refused = admit(g, "e3", "alice", "bob", 1003)
    assert refused == {"admitted": False, "rejection": {"HarassmentClusterDetected": {
        "requester_id": "alice", "target_id": "bob", "cluster_score": 2.0, "threshold": 2.0}}}
    # Both filings age out of the window one millisecond after it closes.
    assert not admit(g, "e4", "alice", "bob", 1000 + WEEK)["admitted"]
    assert admit(g, "e4", "alice", "bob", 1002 + WEEK + 1)["admitted"]


def test_guard_budget_and_event_limit():
    g = op.ReconsiderDosGuard()
    for i in range(30):
        assert admit(g, f"ev{i}", "r", f"t{i}", 10 + i)["admitted"]
    out = admit(g, "ev30", "r", "t30", 100)
    assert out["rejection"] == {"ActorBudgetExhausted": {"requester_id": "r", "used": 30, "budget": 30,
                                                         "window_ms": WEEK}}
    g.record_outcome("ev0", "r", "successful")
    assert admit(g, "ev30", "r", "t30", 101)["admitted"]

    h = op.ReconsiderDosGuard()
    for i in range(10):
        assert admit(h, "hot", f"req{i}", "t", 5)["admitted"]
    out = admit(h, "hot", "req10", "t", 6)
    assert out["rejection"] == {"EventRateLimited": {"event_id": "hot", "active": 10, "limit": 10}}
    h.record_outcome("hot", "req0", "withdrawn")
    assert admit(h, "hot", "req10", "t", 7)["admitted"]


def test_guard_argument_refusals():
    g = op.ReconsiderDosGuard()
    with pytest.raises(ValueError) as e:
        g.record_outcome("e", "r", "Successful")
    assert str(e.value) == "outcome must be 'successful', 'rejected', or 'withdrawn', got \"Successful\""
    with pytest.raises(OverflowError):
        g.admit_filing("e", "r", "t", -1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'now_ms'"):
        g.admit_filing("e", "r", "t")


def test_type_stubs_match_the_engine_methods():
    import ast
    import pathlib

    stub_path = pathlib.Path(op.__file__).with_name("orvim_persist.pyi")
    tree = ast.parse(stub_path.read_text())
    engine = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Engine")
    stubbed = {f.name for f in engine.body if isinstance(f, ast.FunctionDef)} - {"__new__"}
    real = {name for name in vars(op.Engine) if not name.startswith("__")}
    assert stubbed == real
