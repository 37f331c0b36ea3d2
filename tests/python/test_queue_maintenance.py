"""Maintenance through Engine methods on a file database: retention policies
(refusals as Permanent), passes, vacuum, archive, the umbrella and the
reserved audit-chain pruning."""
import json
import sqlite3

import pytest

import orvim_persist


def test_retention_policies_round_trip_and_refusals(node):
    e = node.engine()
    assert e.list_retention() == "[]" and e.run_retention() == "[]"
    e.set_retention("trace_events", 3600, "ts")
    assert e.get_retention("trace_events") == '{"min_keep_secs":3600,"time_column":"ts","interval_secs":86400}'
    e.set_retention("trace_events", 60, "ts", pressure_trigger_bytes=10)
    assert json.loads(e.get_retention("trace_events")) == {"min_keep_secs": 60, "time_column": "ts",
                                                           "pressure_trigger_bytes": 10, "interval_secs": 86400}
    assert e.get_retention("no_such_table") is None
    for table, column in [("Trace_events", "ts"), ("a.b.c", "ts"), ("1x", "ts"), ("", "ts"),
                          ("trace_events", "ts;"), ("trace_events", "t s"), (".trace_events", "ts"),
                          ("trace_events.", "ts"), ("trace-events", "ts")]:
        with pytest.raises(orvim_persist.Permanent) as err:
            e.set_retention(table, 1, column)
        assert str(err.value).startswith("invalid argument: invalid SQL identifier "), (table, column)
    with pytest.raises(OverflowError):
        e.set_retention("trace_events", -1, "ts")
    # Any table the identifier rule accepts may carry a policy, in either
    # form; the policies are listed by name.
    e.set_retention("main.federation_keys", 1, "valid_until")
    e.set_retention("edge_outbound_queue", 1, "enqueued_at")
    assert [r["table_name"] for r in json.loads(e.list_retention())] == [
        "edge_outbound_queue", "main.federation_keys", "trace_events"]


def test_run_retention_deletes_only_rows_past_the_minimum_age(node):
    e = node.engine()
    db = sqlite3.connect(node.db)
    for ts in ["2026-03-08T12:00:00Z", "2026-03-09T12:00:00+00:00", "2026-03-10T11:00:00Z"]:
        db.execute("INSERT INTO rododazaz_secrets_access_log (secret_uuid, accessor, operation, success, created_at) "
                   "VALUES ('s', 'a', 'retrieve', 1, ?)", (ts,))
    db.commit()
    e.set_retention("rododazaz_secrets_access_log", 86400, "created_at")
    [report] = json.loads(e.run_retention("2026-03-10T14:00:00+02:00"))
    assert report["table_name"] == "rododazaz_secrets_access_log"
    assert (report["swept"], report["rows_deleted"], report["exhausted"]) == (True, 1, False)
    assert db.execute("SELECT COUNT(*) FROM rododazaz_secrets_access_log").fetchone()[0] == 2
    with pytest.raises(ValueError, match=r"^run_retention: `now` must be RFC 3339: "):
        e.run_retention("yesterday")


def test_vacuum_archive_maintain_and_prune(node):
    e = node.engine()
    assert json.loads(e.maintenance_vacuum())["dialect"] == "sqlite"
    archive = json.loads(e.maintenance_archive_expired())
    assert archive == {"per_module": {"telemetry": 0, "secrets_access_log": 0, "incidents": 0,
                                      "federation_keys_expired": 0}, "total_removed": 0}
    assert json.loads(e.maintenance_archive_expired(0))["total_removed"] == 0
    with pytest.raises(OverflowError):
        e.maintenance_archive_expired(-1)
    report = json.loads(e.maintain())
    assert list(report) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert report["started_at"].endswith("Z") and report["elapsed_ms"] >= report["vacuum"]["elapsed_ms"]
    assert e.maintenance_prune_audit_chain("t", "2026-01-01T00:00:00+01:00") == \
        '{"entries_removed":0,"new_anchor_id":null}'
    with pytest.raises(ValueError, match=r"^maintenance_prune_audit_chain: `before` must be RFC 3339: "):
        e.maintenance_prune_audit_chain("t", "2026-01-01")
