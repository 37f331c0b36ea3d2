"""The module surface: attributes and their order, the exception classes,
the error mapping table, the classes' flags, and ReconsiderDosGuard."""
import importlib
import json
import sys

import pytest

import orvim_persist as op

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


def test_exception_hierarchy_names_and_docs():
    for name in PERSIST_SUBCLASSES:
        cls = getattr(op, name)
        assert issubclass(cls, op.PersistError)
        assert cls.__module__ == "orvim_persist" and cls.__qualname__ == name
        assert cls.__doc__ is None
    assert issubclass(op.PersistError, Exception) and op.PersistError.__doc__ is None
    assert issubclass(op.LensQueryError, Exception)
    assert not issubclass(op.LensQueryError, op.PersistError)
    # The guard's panic exception must escape `except Exception`.
    assert issubclass(op.PanicException, BaseException) and not issubclass(op.PanicException, Exception)


def test_classes_are_final_and_stream_not_constructible():
    assert op.Engine.__module__ == "orvim_persist"
    assert op.ScoringFactorStream.__name__ == "ScoringFactorStream"
    for cls in (op.Engine, op.ScoringFactorStream, op.ReconsiderDosGuard):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        op.ScoringFactorStream()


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
    expected = getattr(op, cls) if isinstance(cls, str) else cls
    assert op._error_class(family, code) is expected


def test_error_mapping_unknown_family():
    with pytest.raises(ValueError, match='unknown error family "nope"'):
        op._error_class("nope", "x")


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
