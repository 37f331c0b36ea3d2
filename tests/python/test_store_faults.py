"""Writes under faults of the storage underneath them.

SQLite: a file-size limit (RLIMIT_FSIZE, as a full disk looks to one process)
fails a multi-row write whole with the family's back-end kind, and the same
write lands once the limit is lifted, the file passing its integrity check
(the change feed and the queue's sweeps answering meanwhile);
a process killed with SIGKILL in the middle of its writes leaves every call
either stored whole or not at all. Postgres: a session ended by the server,
or a statement cut by statement_timeout, in the middle of a multi-row
transaction stores nothing of it, and the pool serves the next call on a new
session by itself.

The faults are made in child processes (a file-size limit holds for every
file the process writes, pytest's own captures included) or in a second
Postgres session, never on the shared test server as a whole."""
import base64
import contextlib
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import orvim_persist

# The child's engine: the node's paths come in argv, the environment (data
# and keyring folders, PYTHONPATH) is the test's own.
CHILD_PRELUDE = r"""
import base64, hashlib, json, os, sys
import orvim_persist
db, ed_seed, pq_seed = sys.argv[1:4]
e = orvim_persist.Engine(f"sqlite://{db}", "node-key", local_key_id="local", local_key_path=ed_seed,
                         local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
key = e.register_self_federation_key("agent", "ref:self", None, json.dumps({"purpose": "self"}))

def chunked(tag, count, size):
    parts = [(tag + b"-%d-" % j) * (size // (len(tag) + 4)) for j in range(count)]
    shas = [hashlib.sha256(p).hexdigest() for p in parts]
    payload = json.dumps({
        "manifest": {"v": 1, "total_size": sum(map(len, parts)),
                     "chunks": [{"sha": s, "size": len(p)} for s, p in zip(shas, parts)]},
        "chunks": [{"sha": s, "body": {"inline": base64.b64encode(p).decode()}} for s, p in zip(shas, parts)]})
    return shas, payload

def enqueue(envelope):
    return e.enqueue_outbound(key, key, "InlineText", "1.0.0", envelope, e.body_sha256(envelope), len(envelope),
                              True, 20, 86400, "2026-03-01T12:00:00+00:00", ack_timeout_seconds=60)
"""

FILE_SIZE_CHILD = CHILD_PRELUDE + r"""
import resource, signal, sqlite3
# Past the limit a write fails with EFBIG instead of the process being ended.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
# An empty log, so that the writes below must grow it past the limit.
with sqlite3.connect(db) as con:
    assert con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
shas, payload = chunked(b"limited", 3, 40000)
out = {}
resource.setrlimit(resource.RLIMIT_FSIZE, (60000, resource.RLIM_INFINITY))
for name, call in (("chunks", lambda: e.put_blob_chunks_json(payload)), ("enqueue", lambda: enqueue(b"x" * 100000))):
    try:
        call()
        out[name] = "stored"
    except Exception as ex:
        out[name] = [type(ex).__name__, str(ex)]
out["held_after_failure"] = [e.has_blob_json(s) for s in shas]
# The change feed and the queue's sweeps still answer on the limited disk.
heard = []
e.subscribe("rododazaz", lambda substrate, event: heard.append(event))
out["published"] = [e.publish_change("rododazaz", '{"after":"failure"}'), heard]
out["swept"] = [e.sweep_expired_claims(), e.sweep_ttl_expired(), e.sweep_ack_timeouts()]
out["queued_after_failure"] = len(e.claim_pending_outbound(10, 60, "w"))
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
e.put_blob_chunks_json(payload)
enqueue(b"x" * 100000)
out["held_after_lift"] = [e.has_blob_json(s) for s in shas]
out["queued_after_lift"] = len(e.claim_pending_outbound(10, 60, "w"))
print(json.dumps(out), flush=True)
"""

# Writes round after round and says where it is: "S" before the multi-row
# put of a round (with its chunk digests), "I" before its trace batch, "D"
# once the round is done. The batch is taken as checked by the edge, so no
# agent key is needed; each of its traces makes two event rows and one LLM
# call row.
WRITER_CHILD = CHILD_PRELUDE + r"""
sys.path.insert(0, sys.argv[4])
from test_debug_canonicalize import batch_body
from test_trace_ingest import make_trace
for i in range(1000000):
    shas, payload = chunked(b"round%d" % i, 300, 1000)
    batch = batch_body([make_trace("r%d-%d" % (i, k)) for k in range(150)], level="generic")
    print("S", i, ",".join(shas), flush=True)
    e.put_blob_chunks_json(payload)
    print("I", i, flush=True)
    e.receive_and_persist(batch, True)
    for k in range(5):
        enqueue(b"r%d-%d" % (i, k))
    e.claim_pending_outbound(7, 600, "w%d" % i)
    print("D", i, flush=True)
"""
TRACES_PER_ROUND = 150


def run_child(node, script, **kw):
    return subprocess.Popen([sys.executable, "-c", script, str(node.db), str(node.ed_seed), str(node.pq_seed),
                             os.path.dirname(os.path.abspath(__file__))], **kw)


def integrity(db):
    with contextlib.closing(sqlite3.connect(db)) as con:
        return (con.execute("PRAGMA integrity_check").fetchall(), con.execute("PRAGMA foreign_key_check").fetchall())


def test_a_file_size_limit_fails_writes_whole_and_they_land_once_it_is_lifted(node):
    child = run_child(node, FILE_SIZE_CHILD, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    got = json.loads(out.splitlines()[-1])
    assert got["chunks"] == ["RuntimeError", "blob_backend"]
    assert got["enqueue"] == ["RuntimeError", "outbound_backend"]
    # The failed calls left nothing behind; lifted, the same calls land whole.
    assert got["held_after_failure"] == [False] * 3 and got["queued_after_failure"] == 0
    assert got["published"] == [1, ['{"after":"failure"}']] and got["swept"] == [0, 0, 0]
    assert got["held_after_lift"] == [True] * 3 and got["queued_after_lift"] == 1
    # The cause is in the warning, beside the kind code the caller sees.
    assert any("kind=blob_backend" in line and "disk I/O error" in line for line in err.splitlines()), err
    assert integrity(node.db) == ([("ok",)], [])


def killed_in_a_round(node, marker, pause):
    """Starts a writer, lets it finish two rounds, and kills it `pause`
    seconds after it says `marker` in the next one. Returns the rounds it
    finished, the round it was in and that round's chunk digests."""
    child = run_child(node, WRITER_CHILD, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    done, round_, shas = set(), None, []
    try:
        for line in child.stdout:
            word = line.split()
            if word[0] == "D":
                done.add(int(word[1]))
            elif word[0] == "S":
                shas = word[2].split(",")
            if len(done) >= 2 and word[0] == marker:
                round_ = int(word[1])
                time.sleep(pause)
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    assert round_ is not None, "the writer never got going"
    return done, round_, shas


# From early in a call to past its end, where the round's next call follows.
@pytest.mark.parametrize("marker,pause", [("S", 0.002), ("S", 0.01), ("S", 0.025), ("I", 0.005), ("I", 0.02),
                                          ("I", 0.05)])
def test_a_writer_killed_mid_round_leaves_each_call_whole(node, marker, pause):
    done, round_, shas = killed_in_a_round(node, marker, pause)
    assert integrity(node.db) == ([("ok",)], [])
    with contextlib.closing(sqlite3.connect(node.db)) as con:
        held = sum(con.execute("SELECT count(*) FROM federation_blobs WHERE lower(hex(sha256)) = ?", (s,)).fetchone()[0]
                   for s in shas)
        traced = {int(t.split("-")[0][1:]): (n, calls) for t, n, calls in con.execute(
            "SELECT substr(e.trace_id, 1, instr(e.trace_id, '-')), count(DISTINCT e.event_id), "
            "(SELECT count(*) FROM trace_llm_calls c WHERE c.trace_id LIKE substr(e.trace_id, 1, instr(e.trace_id, '-')) || '%') "
            "FROM trace_events e GROUP BY 1")}
        # Every claim took its round's five rows or none of them.
        claims = con.execute("SELECT claimed_by, count(*) FROM edge_outbound_queue WHERE claimed_by IS NOT NULL "
                             "GROUP BY claimed_by").fetchall()
        unleased = con.execute("SELECT count(*) FROM edge_outbound_queue WHERE status = 'sending' AND "
                               "(claimed_by IS NULL OR claimed_until IS NULL)").fetchone()[0]
    assert held in (0, len(shas)), f"round {round_}: {held} of its {len(shas)} chunks stored"
    # A round's batch is stored whole, its LLM calls with its events, or not at all.
    whole = (2 * TRACES_PER_ROUND, TRACES_PER_ROUND)
    assert all(counts == whole for counts in traced.values()), traced
    assert set(traced) >= done and set(traced) <= done | {round_}
    assert all(n == 5 for _, n in claims), claims
    assert {int(c[1:]) for c, _ in claims} >= done
    assert unleased == 0
    # The engine opens on what the killed process left and writes again.
    e = node.engine()
    try:
        data = b"after the kill"
        e.store_blob_local_json(json.dumps({"sha256": hashlib.sha256(data).hexdigest(),
                                            "body": {"inline": base64.b64encode(data).decode()}, "media_type": None}))
        assert e.has_blob_json(hashlib.sha256(data).hexdigest())
    finally:
        e.close()


def psql(dsn, sql):
    return subprocess.run(["psql", dsn, "-Atqc", sql], capture_output=True, text=True, check=True).stdout.strip()


def chunk_payload(tag):
    parts = [(tag + b"-%d-" % j) * 200 for j in range(3)]
    shas = [hashlib.sha256(p).hexdigest() for p in parts]
    return shas, json.dumps({
        "manifest": {"v": 1, "total_size": sum(map(len, parts)),
                     "chunks": [{"sha": s, "size": len(p)} for s, p in zip(shas, parts)]},
        "chunks": [{"sha": s, "body": {"inline": base64.b64encode(p).decode()}} for s, p in zip(shas, parts)]})


@pytest.mark.parametrize("fault", ["session terminated", "statement_timeout"])
def test_a_postgres_transaction_cut_short_stores_nothing_and_the_pool_recovers(node, pg_dsn, fault):
    db = pg_dsn.rsplit("/", 1)[1].split("?")[0]
    e = orvim_persist.Engine(pg_dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed))
    holder = None
    try:
        e.put_blob_chunks_json(chunk_payload(b"warm")[1])
        if fault == "statement_timeout":
            # Sessions opened from now on carry the limit; the pool's
            # current one is ended so that the next call opens one.
            psql(pg_dsn, f"ALTER DATABASE {db} SET statement_timeout = '300ms'")
            psql(pg_dsn, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{db}' "
                         "AND pid <> pg_backend_pid()")
        shas, payload = chunk_payload(fault.encode())
        # Another session inserts the second chunk and keeps its transaction
        # open: the engine's insert of that chunk waits for it, with the
        # first chunk already written inside the engine's transaction.
        holder = subprocess.Popen(["psql", pg_dsn, "-Atq"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        holder.stdin.write("BEGIN; INSERT INTO rododazaz.federation_blobs (sha256, storage_kind, bytes_inline, "
                           f"size_bytes) VALUES (decode('{shas[1]}', 'hex'), 'inline', '\\x00', 1); SELECT 'held';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        outcome = {}

        def call():
            try:
                e.put_blob_chunks_json(payload)
                outcome["error"] = None
            except Exception as ex:  # noqa: BLE001 - the class is what is checked
                outcome["error"] = (type(ex).__name__, str(ex))

        worker = threading.Thread(target=call)
        worker.start()
        blocked = ""
        deadline = time.monotonic() + 30
        while not blocked and time.monotonic() < deadline and "error" not in outcome:
            blocked = psql(pg_dsn, f"SELECT pid FROM pg_stat_activity WHERE datname = '{db}' "
                                   "AND wait_event_type = 'Lock'")
            time.sleep(0.02)
        if fault == "session terminated":
            assert blocked, "the engine's insert never waited for the held row"
            psql(pg_dsn, f"SELECT pg_terminate_backend({blocked.split()[0]})")
        worker.join(timeout=60)
        assert outcome.get("error") == ("RuntimeError", "blob_backend")
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait(timeout=30)
        holder = None
        if fault == "statement_timeout":
            psql(pg_dsn, f"ALTER DATABASE {db} RESET statement_timeout")
        held = psql(pg_dsn, "SELECT count(*) FROM rododazaz.federation_blobs WHERE encode(sha256, 'hex') IN (%s)"
                    % ",".join(f"'{s}'" for s in shas))
        assert held == "0"
        # The next call is served without a new engine.
        e.put_blob_chunks_json(payload)
        assert all(e.has_blob_json(s) for s in shas)
        assert e.sweep_expired_claims() == 0
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
        e.close()
