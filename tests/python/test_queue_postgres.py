"""The durable outbound queue and the maintenance service through Engine
methods on a postgres:// engine: the same calls as on SQLite, answered alike,
with queue ids that are UUIDs; two engines on one database claim disjoint
entries; maintenance reports the Postgres dialect."""
import json
import re
import threading

import orvim_persist as op
import pytest

from test_queue import ROW_KEYS, Peers, enqueue, now_plus

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def engine_on(node, dsn):
    return op.Engine(dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed),
                     local_pqc_key_id="local-pq", local_pqc_key_path=str(node.pq_seed))


@pytest.fixture
def pq(node, pg_dsn):  # noqa: F811
    e = engine_on(node, pg_dsn)
    return e, Peers(e), pg_dsn


def test_a_durable_entry_through_its_whole_life_on_postgres(pq):
    e, p, _ = pq
    body = b'{"text":"ack me"}'
    qid = enqueue(e, p, body=body, initial_next_attempt_after_rfc3339="2026-03-01T13:00:00.250+01:00")
    assert UUID.match(qid)
    row = e.outbound_status(qid)
    assert list(row) == ROW_KEYS
    assert (row["status"], row["attempt_count"], row["max_attempts"], row["ttl_seconds"]) == ("pending", 0, 20, 86400)
    assert row["next_attempt_after"] == "2026-03-01T12:00:00.250+00:00"
    assert e.outbound_status("00000000-0000-4000-8000-000000000000") is None

    [claimed] = e.claim_pending_outbound(10, 30, "w")
    assert (claimed["queue_id"], claimed["status"], claimed["attempt_count"]) == (qid, "sending", 1)
    e.mark_transport_delivered(qid, "reticulum")
    digest = e.body_sha256(body)
    assert e.match_ack_to_outbound(digest)["queue_id"] == qid
    for forged in (p.reply(digest, p.dest, p.sign_as_sender), p.reply(digest, p.sender, p.sign_as_sender)):
        with pytest.raises(ValueError, match="^outbound_invalid_argument$"):
            e.mark_ack_received(qid, forged)
    assert e.outbound_status(qid)["status"] == "awaiting_ack"
    good = p.reply(digest, p.dest, p.sign_as_dest)
    e.mark_ack_received(qid, good)
    row = e.outbound_status(qid)
    assert row["status"] == "delivered" and row["ack_envelope_bytes"] == good
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        e.mark_ack_received(qid, good)

    retried = enqueue(e, p, body=b"r", max_attempts=2)
    e.claim_pending_outbound(10, 30, "w")
    assert e.mark_transport_failed(retried, "io", "refused", "tcp", now_plus(3600)) == {"outcome": "retrying",
                                                                                        "attempt": 1}
    assert e.claim_pending_outbound(10, 30, "w") == []  # backing off
    e.cancel_outbound(retried)
    assert e.outbound_status(retried)["abandoned_reason"] == "operator_cancel"
    e.replay_abandoned(retried)
    assert (e.outbound_status(retried)["status"], e.outbound_status(retried)["attempt_count"]) == ("pending", 0)
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        e.replay_abandoned(retried)
    assert (e.sweep_ack_timeouts(), e.sweep_ttl_expired(), e.sweep_expired_claims()) == (0, 0, 0)
    assert [r["queue_id"] for r in e.list_outbound()] == [qid, retried]
    assert [r["queue_id"] for r in e.list_outbound(status="pending", destination_key_id=p.dest)] == [retried]
    with pytest.raises(RuntimeError, match="^outbound_backend$"):
        e.enqueue_outbound("nobody", p.dest, "InlineText", "1.0.0", b"x", e.body_sha256(b"x"), 1, False, 20, 86400,
                           now_plus(0))


def test_the_database_judges_values_ids_and_limits(pq):
    # Postgres leaves the value rules to the table's checks, an id to the
    # statement's uuid cast and a limit to the server: each refusal is the
    # store's error, and nothing is written or changed.
    e, p, _ = pq
    qid = enqueue(e, p)
    x = e.body_sha256(b"x")
    bad_rows = [(1, True, 20, 86400, 0), (1, False, 20, 0, None), (1, False, 0, 60, None),
                (8_388_609, False, 20, 60, None), (0, False, 20, 60, None)]
    for size, ack, attempts, ttl, timeout in bad_rows:
        with pytest.raises(RuntimeError, match="^outbound_backend$"):
            e.enqueue_outbound(p.sender, p.dest, "InlineText", "1.0.0", b"x", x, size, ack, attempts, ttl,
                               now_plus(0), timeout)
    not_uuid = "never-issued"
    for call in (lambda: e.outbound_status(not_uuid), lambda: e.mark_transport_delivered(not_uuid, "tcp"),
                 lambda: e.mark_transport_failed(not_uuid, "io", "d", "tcp", now_plus(60)),
                 lambda: e.mark_replay_resolved(not_uuid), lambda: e.cancel_outbound(not_uuid),
                 lambda: e.replay_abandoned(not_uuid), lambda: e.claim_pending_outbound(-1, 30, "w"),
                 lambda: e.list_outbound(limit=-1)):
        with pytest.raises(RuntimeError, match="^outbound_backend$"):
            call()
    with pytest.raises(RuntimeError):
        e.list_delivery_receipts_for("s", -1)
    assert [r["queue_id"] for r in e.list_outbound()] == [qid]
    assert e.outbound_status(qid)["status"] == "pending"


def test_two_engines_on_one_database_claim_each_entry_once(node, pq):
    e, p, dsn = pq
    other = engine_on(node, dsn)
    ids = {enqueue(e, p, body=b'{"n":%d}' % i) for i in range(60)}
    seen = [[], []]

    def claimer(k, engine):
        while True:
            rows = engine.claim_pending_outbound(4, 30, f"worker-{k}")
            if not rows:
                return
            seen[k].extend(r["queue_id"] for r in rows)

    threads = [threading.Thread(target=claimer, args=(k, eng)) for k, eng in enumerate((e, other))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(seen[0] + seen[1]) == sorted(ids)
    assert not set(seen[0]) & set(seen[1])


def test_maintenance_on_postgres(pq):
    e, _, _ = pq
    assert e.list_retention() == "[]" and e.run_retention() == "[]"
    e.set_retention("rododazaz_secrets.access_log", 86400, "created_at")
    assert json.loads(e.get_retention("rododazaz_secrets.access_log")) == {
        "min_keep_secs": 86400, "time_column": "created_at", "interval_secs": 86400}
    with pytest.raises(op.Permanent, match=r"^invalid argument: invalid SQL identifier \"Federation_keys\""):
        e.set_retention("Federation_keys", 1, "valid_until")
    [report] = json.loads(e.run_retention("2026-03-10T14:00:00+02:00"))
    assert (report["table_name"], report["swept"], report["rows_deleted"]) == ("rododazaz_secrets.access_log", True, 0)
    assert report["db_size_bytes"] > 0
    assert json.loads(e.maintenance_vacuum())["dialect"] == "postgres"
    assert json.loads(e.maintenance_archive_expired())["total_removed"] == 0
    assert json.loads(e.maintenance_archive_expired(0))["total_removed"] == 0
    done = json.loads(e.maintain())
    assert done["vacuum"]["dialect"] == "postgres" and done["archive"]["total_removed"] == 0
    assert e.maintenance_prune_audit_chain("t", "2026-01-01T00:00:00+01:00") == \
        '{"entries_removed":0,"new_anchor_id":null}'
