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

A first open that migrates an empty database, cut short by SIGKILL, a
file-size limit, a full disk or (Postgres) a terminated session, records
only whole scripts, and the next open brings the schema to exactly what a
clean run gives; so does a second process opening the same fresh database
at once.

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
from test_disk_full import fill, small_disk  # noqa: F401 - small_disk is a fixture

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
    finished, the round it was in and that round's chunk digests, from all
    it said before it died: on a loaded host it can be rounds ahead of the
    line read when the kill was decided."""
    child = run_child(node, WRITER_CHILD, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    done, round_, shas = set(), None, []

    def heard(word):
        nonlocal round_, shas
        if word[0] == "D":
            done.add(int(word[1]))
        else:
            round_ = int(word[1])
            if word[0] == "S":
                shas = word[2].split(",")

    try:
        for line in child.stdout:
            heard(line.split())
            if len(done) >= 2 and line.split()[0] == marker:
                time.sleep(pause)
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        for line in child.stdout:
            heard(line.split())
        child.stdout.close()
    assert round_ is not None and len(done) >= 2, "the writer never got going"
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


def held_up_session(dsn, db, what):
    """The pid of the session of database `db` that waits for a lock (the
    call the test holds up), within 60 s."""
    blocked = ""
    deadline = time.monotonic() + 60
    while not blocked and time.monotonic() < deadline:
        blocked = psql(dsn, f"SELECT pid FROM pg_stat_activity WHERE datname = '{db}' AND wait_event_type = 'Lock'")
        time.sleep(0.005)
    assert blocked, what
    return blocked.split()[0]


def cut(fault, child, dsn, pid):
    """Ends the held-up call: its process, or its server session."""
    if fault == "SIGKILL":
        child.send_signal(signal.SIGKILL)
    else:
        psql(dsn, f"SELECT pg_terminate_backend({pid})")


def release(holder, child):
    """Lets the held row or table go and ends the child, whatever it was doing."""
    holder.stdin.write("ROLLBACK;\n")
    holder.stdin.close()
    holder.wait(timeout=60)
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdout.close()
    child.stdin.close()


def open_transactions_end(dsn, db):
    """An orphaned session finishes its statement once the row is free, and
    ends its transaction uncommitted when it finds its client gone: wait for
    that before judging what is stored (at most 30 s)."""
    deadline = time.monotonic() + 30
    while psql(dsn, f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{db}' AND pid <> pg_backend_pid() "
                    "AND xact_start IS NOT NULL") != "0" and time.monotonic() < deadline:
        time.sleep(0.02)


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


# A first open migrates the empty database script by script. The child says
# "go" once imported, so that the parent can stop it at a chosen point of the
# run: when the history table has reached a given number of scripts.
OPEN_CHILD = r"""
import resource, signal, sys, orvim_persist
if len(sys.argv) > 2:
    # Past the limit a write fails with EFBIG instead of the process being ended.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
print("go", flush=True)
try:
    orvim_persist.Engine(sys.argv[1], "node-key").close()
    print("opened", flush=True)
except Exception as ex:  # noqa: BLE001 - the class is what the parent checks
    print("failed", type(ex).__name__, str(ex), flush=True)
"""


def start_open(dsn, *limit, **kw):
    child = subprocess.Popen([sys.executable, "-c", OPEN_CHILD, dsn, *map(str, limit)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, **kw)
    assert child.stdout.readline().strip() == "go"
    return child


def finish_open(child, timeout=180):
    out, _ = child.communicate(timeout=timeout)
    return out.strip()


def sqlite_recorded(db):
    """The versions in the file's history table, or None before it exists."""
    try:
        with contextlib.closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=0.05)) as con:
            return [v for (v,) in con.execute("SELECT version FROM orvim_persist_schema_history ORDER BY version")]
    except sqlite3.Error:
        return None


def sqlite_schema(db):
    with contextlib.closing(sqlite3.connect(db)) as con:
        return con.execute("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name <> 'sqlite_sequence' "
                           "ORDER BY type, name").fetchall()


@pytest.fixture(scope="module")
def sqlite_reference(tmp_path_factory):
    """The history and schema of a file migrated without a fault."""
    root = tmp_path_factory.mktemp("reference")
    env = dict(os.environ, ORVIM_DATA_DIR=str(root), ORVIM_KEYRING_DIR=str(root / "keyring"))
    db = root / "clean.db"
    assert finish_open(start_open(f"sqlite://{db}", env=env)) == "opened"
    return sqlite_recorded(db), sqlite_schema(db)


def stop_when(child, reached, kill):
    """Polls until `reached()` holds (or the child is done), then calls
    `kill`. Returns whether the child was still running at that point."""
    deadline = time.monotonic() + 120
    while not reached() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    running = child.poll() is None
    kill()
    return running


def assert_sqlite_whole(db, reference):
    versions, schema = reference
    e = orvim_persist.Engine(f"sqlite://{db}", "node-key")
    e.close()
    assert sqlite_recorded(db) == versions
    assert sqlite_schema(db) == schema
    assert integrity(db) == ([("ok",)], [])


# Before the history table exists, early in the run, and late in it.
@pytest.mark.parametrize("scripts", [0, 1, 12, 45, 80])
def test_a_first_sqlite_open_killed_mid_migration_leaves_no_half_applied_script(tmp_path, sqlite_reference,
                                                                                 scripts):
    db = tmp_path / "fresh.db"
    child = start_open(f"sqlite://{db}")
    if scripts == 0:
        reached = db.exists
    else:
        reached = lambda: len(sqlite_recorded(db) or []) >= scripts
    assert stop_when(child, reached, lambda: child.send_signal(signal.SIGKILL)), "the open finished before the kill"
    child.wait()
    child.stdout.close()
    recorded = sqlite_recorded(db) or []
    assert recorded == sqlite_reference[0][:len(recorded)]
    assert len(recorded) < len(sqlite_reference[0])
    assert_sqlite_whole(db, sqlite_reference)


@pytest.mark.parametrize("fault", ["SIGKILL", "file-size limit"])
def test_two_first_sqlite_opens_at_once_with_one_cut_leave_every_script_once(tmp_path, sqlite_reference, fault):
    db = tmp_path / "fresh.db"
    if fault == "SIGKILL":
        doomed, other = start_open(f"sqlite://{db}"), start_open(f"sqlite://{db}")
        assert stop_when(doomed, lambda: len(sqlite_recorded(db) or []) >= 30,
                         lambda: doomed.send_signal(signal.SIGKILL))
        doomed.wait()
        doomed.stdout.close()
    else:
        # The limited one fails on the log growing past its limit, whoever
        # of the two is migrating at that moment.
        doomed, other = start_open(f"sqlite://{db}", 400000), start_open(f"sqlite://{db}")
        said = finish_open(doomed)
        assert said == "opened" or said.startswith("failed RuntimeError sqlite migrations: "), said
    # The survivor either finished the run or stopped on a script the other
    # committed under it; the next open completes it either way.
    survivor = finish_open(other)
    assert survivor == "opened" or survivor.startswith("failed RuntimeError sqlite migrations: "), survivor
    assert_sqlite_whole(db, sqlite_reference)


@pytest.mark.parametrize("limit", [40000, 400000, 2000000])
def test_a_first_sqlite_open_past_a_file_size_limit_fails_and_the_next_open_completes(tmp_path, sqlite_reference,
                                                                                       limit):
    db = tmp_path / "fresh.db"
    said = finish_open(start_open(f"sqlite://{db}", limit))
    assert said.startswith("failed RuntimeError sqlite migrations: migration V") and "disk I/O error" in said, said
    recorded = sqlite_recorded(db) or []
    assert recorded == sqlite_reference[0][:len(recorded)] and len(recorded) < len(sqlite_reference[0])
    assert_sqlite_whole(db, sqlite_reference)


# Room for the file's first pages only, for a part of the run, for most of it.
@pytest.mark.parametrize("room", [16 << 10, 512 << 10, 2 << 20])
def test_a_first_sqlite_open_on_a_full_disk_fails_and_completes_once_room_is_made(small_disk, sqlite_reference,
                                                                                   room):
    filler = small_disk / "filler"
    fill(filler)
    os.truncate(filler, os.path.getsize(filler) - room)
    db = small_disk / "fresh.db"
    said = finish_open(start_open(f"sqlite://{db}"))
    assert said.startswith("failed RuntimeError sqlite ") and "full" in said, said
    recorded = sqlite_recorded(db) or []
    assert recorded == sqlite_reference[0][:len(recorded)] and len(recorded) < len(sqlite_reference[0])
    filler.unlink()
    assert_sqlite_whole(db, sqlite_reference)


PG_SCHEMA = """
SELECT string_agg(item, E'\\n' ORDER BY item) FROM (
  SELECT 'column ' || table_schema || '.' || table_name || '.' || column_name || ' ' || data_type || ' '
         || is_nullable || ' ' || coalesce(column_default, '') AS item
    FROM information_schema.columns WHERE table_schema NOT IN ('pg_catalog', 'information_schema')
  UNION ALL SELECT 'index ' || schemaname || ' ' || indexdef FROM pg_indexes
    WHERE schemaname NOT IN ('pg_catalog', 'information_schema')
  UNION ALL SELECT 'constraint ' || n.nspname || '.' || c.conrelid::regclass::text || ' ' || c.conname || ' '
         || pg_get_constraintdef(c.oid)
    FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace
    WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')
  UNION ALL SELECT 'trigger ' || tgrelid::regclass::text || ' ' || tgname FROM pg_trigger WHERE NOT tgisinternal
  UNION ALL SELECT 'function ' || n.nspname || '.' || p.proname || ' ' || md5(pg_get_functiondef(p.oid))
    FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND p.prokind IN ('f', 'p')
  UNION ALL SELECT 'view ' || schemaname || '.' || viewname FROM pg_views
    WHERE schemaname NOT IN ('pg_catalog', 'information_schema')
) AS items
"""
PG_HISTORY = "SELECT string_agg(version::text, ',' ORDER BY version) FROM rododazaz.orvim_persist_schema_history"


def pg_recorded(dsn):
    """The versions in the database's history table, or None before it exists."""
    done = subprocess.run(["psql", dsn, "-Atqc", PG_HISTORY], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return [int(v) for v in done.stdout.strip().split(",") if v]


@pytest.fixture
def pg_reference(pg_dsn):
    """The history and schema of a database migrated without a fault (the
    fixture's own database, so each test below makes its fresh one)."""
    e = orvim_persist.Engine(pg_dsn, "node-key")
    e.close()
    return pg_recorded(pg_dsn), psql(pg_dsn, PG_SCHEMA)


@pytest.fixture
def fresh_pg(pg_dsn):
    from conftest import SERVER, with_database
    name = "orvim_py_fresh_" + os.urandom(6).hex()
    psql(SERVER, f"CREATE DATABASE {name}")
    yield with_database(SERVER, name), name
    psql(SERVER, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def assert_pg_whole(dsn, reference):
    e = orvim_persist.Engine(dsn, "node-key")
    e.close()
    assert pg_recorded(dsn) == reference[0]
    assert psql(dsn, PG_SCHEMA) == reference[1]


def waiting_on(name, event):
    """The sessions of database `name` waiting for a lock of kind `event`
    ("relation" for a table lock, "advisory" for the migration lock)."""
    from conftest import SERVER
    return psql(SERVER, f"SELECT pid FROM pg_stat_activity WHERE datname = '{name}' AND wait_event_type = 'Lock' "
                        f"AND wait_event = '{event}'").split()


@contextlib.contextmanager
def history_held_after(dsn, name, scripts, migrator):
    """Once `scripts` scripts are recorded, another session locks the history
    table: the migrator then waits inside its next script's transaction, that
    script's statements run and its history row not yet written. Yields the
    migrator's session pid; the lock is released on leaving."""
    holder = subprocess.Popen(["psql", dsn, "-Atq"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        # The wait and the lock run in the holder's one session, with no
        # round trip between them for the migrator to run ahead in. The count
        # is a loop of its own: a condition naming the table is planned as a
        # whole, and fails while the table does not exist yet.
        holder.stdin.write("SET statement_timeout = 0; BEGIN; DO $$ BEGIN "
                           "WHILE to_regclass('rododazaz.orvim_persist_schema_history') IS NULL LOOP "
                           "PERFORM pg_sleep(0.001); END LOOP; "
                           "WHILE (SELECT count(*) FROM rododazaz.orvim_persist_schema_history) < %d LOOP "
                           "PERFORM pg_sleep(0.001); END LOOP; END $$; "
                           "LOCK TABLE rododazaz.orvim_persist_schema_history IN EXCLUSIVE MODE; "
                           "SELECT 'held';\n" % scripts)
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        blocked = []
        deadline = time.monotonic() + 60
        while not blocked and migrator.poll() is None and time.monotonic() < deadline:
            blocked = waiting_on(name, "relation")
            time.sleep(0.005)
        assert blocked, "the migration finished before the history table was held"
        yield blocked[0]
    finally:
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait(timeout=60)


def cut_migrator(fault, child, pid, dsn):
    if fault == "SIGKILL":
        child.send_signal(signal.SIGKILL)
        child.wait()
    elif fault == "session terminated":
        psql(dsn, f"SELECT pg_terminate_backend({pid})")
    else:
        # The waiting statement runs into the session's statement_timeout.
        child.wait(timeout=60)


@pytest.mark.parametrize("fault,scripts", [(f, n) for f in ("SIGKILL", "session terminated") for n in (1, 40, 85)]
                         + [("statement_timeout", 40)])
def test_a_first_postgres_open_cut_mid_migration_leaves_no_half_applied_script(fresh_pg, pg_reference, fault,
                                                                               scripts):
    from conftest import SERVER
    dsn, name = fresh_pg
    if fault == "statement_timeout":
        # Far above what a script takes, far below the wait made below.
        psql(SERVER, f"ALTER DATABASE {name} SET statement_timeout = '3s'")
    child = start_open(dsn)
    with history_held_after(dsn, name, scripts, child) as pid:
        cut_migrator(fault, child, pid, dsn)
    said = finish_open(child)
    if fault != "SIGKILL":
        assert said.startswith("failed RuntimeError migration: migrations: "), said
        assert any(cause in said for cause in ("server closed the connection", "terminat", "statement timeout")), said
    if fault == "statement_timeout":
        psql(SERVER, f"ALTER DATABASE {name} RESET statement_timeout")
    recorded = pg_recorded(dsn)
    assert scripts <= len(recorded) < len(pg_reference[0]) and recorded == pg_reference[0][:len(recorded)]
    assert_pg_whole(dsn, pg_reference)


@pytest.mark.parametrize("fault", ["SIGKILL", "session terminated"])
def test_two_first_postgres_opens_at_once_with_the_migrator_cut_leave_every_script_once(fresh_pg, pg_reference,
                                                                                        fault):
    dsn, name = fresh_pg
    first = start_open(dsn)
    with history_held_after(dsn, name, 20, first) as pid:
        # The second open waits for the migration lock that the first holds.
        second = start_open(dsn)
        deadline = time.monotonic() + 60
        while not waiting_on(name, "advisory") and time.monotonic() < deadline:
            time.sleep(0.005)
        assert waiting_on(name, "advisory"), "the second open never waited for the migration lock"
        cut_migrator(fault, first, pid, dsn)
    finish_open(first)
    # The second takes the lock over and completes the run on its own.
    assert finish_open(second) == "opened"
    assert pg_recorded(dsn) == pg_reference[0]
    assert psql(dsn, PG_SCHEMA) == pg_reference[1]


# Supersedes a group (a family or a community) round after round and
# appends a member between them, saying before each call what it is about to
# do. With "step" it waits for a line from the parent before each call, so
# that the parent can hold the group's row first. No method creates a
# community, so its first row is written straight into the table.
GROUP_CHILD = r"""
import json, sqlite3, subprocess, sys
import orvim_persist
dsn, ed_seed, pq_seed, here, mode, cohort = sys.argv[1:7]
sys.path.insert(0, here)
from test_store_faults import group_snapshot
from test_groups import Directory, T0
e = orvim_persist.Engine(dsn, "node-key", local_key_id="local", local_key_path=ed_seed,
                         local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
d = Directory(e)
first = group_snapshot(cohort, "Household")
key = first[cohort + "_key_id"]
for k in (key, "fa", "fb", "fc"):
    d.register(k)
if cohort == "family":
    e.put_family_json(json.dumps(first))
else:
    values = (key, "Household", json.dumps(first["members"]), T0, "majority", "unchecked")
    insert = ("INSERT INTO {}federation_communities (community_key_id, community_name, members, founded_at, "
              "consensus_protocol, persist_row_hash) VALUES ({})")
    if dsn.startswith("sqlite://"):
        with sqlite3.connect(dsn[len("sqlite://"):], timeout=30) as con:
            con.execute(insert.format("", ",".join("?" * 6)), values)
    else:
        subprocess.run(["psql", dsn, "-qc", insert.format("rododazaz.", ",".join("'%s'" % v for v in values))],
                       check=True)
def step(word, i):
    print(word, i, flush=True)
    if mode == "step":
        sys.stdin.readline()
for i in range(1000000):
    step("S", i)
    e.cohort_supersede_group(cohort, json.dumps(group_snapshot(cohort, "round %d" % i)))
    d.register("x%d" % i)
    step("A", i)
    assert e.cohort_add_member(cohort, key, json.dumps({"key_id": "x%d" % i, "joined_at": T0}))
    print("D", i, flush=True)
"""
GROUP_KEYS = {"family": "fam-1", "community": "com-1"}


def group_snapshot(cohort, name, members=("fa", "fb", "fc")):
    from test_groups import T0, family
    if cohort == "family":
        return family("fam-1", list(members), "majority", name=name)
    return {"community_key_id": "com-1", "community_name": name,
            "members": [{"key_id": m, "joined_at": T0} for m in members], "founded_at": T0,
            "consensus_protocol": "majority", "persist_row_hash": ""}


def assert_group_agrees(e, cohort):
    """The live group and its history tell one story: versions 1 to n with
    the live row last; version k >= 2 was round k - 2's supersede, and every
    superseded version carries the member appended after it."""
    key = GROUP_KEYS[cohort]
    live = json.loads(getattr(e, f"lookup_{cohort}_json")(key))
    history = json.loads(e.cohort_group_history(cohort, key))
    versions = [h["version"] for h in history]
    assert versions == list(range(1, len(history) + 1)), versions
    assert history[-1]["snapshot"] == live and "superseded_at" not in history[-1]
    for h in history:
        k, snap = h["version"], h["snapshot"]
        roster = [m["key_id"] for m in snap["members"]]
        assert snap[cohort + "_name"] == ("Household" if k == 1 else f"round {k - 2}")
        if k == 1:
            assert roster == ["fa", "fb", "fc"]
        elif h is not history[-1]:
            assert roster == ["fa", "fb", "fc", f"x{k - 2}"], (k, roster)
        else:
            assert roster in (["fa", "fb", "fc"], ["fa", "fb", "fc", f"x{k - 2}"]), (k, roster)
    return len(history)


def assert_group_takes_its_next_version(e, cohort, n):
    assert e.cohort_supersede_group(cohort, json.dumps(group_snapshot(cohort, "after", ["fa"]))) == n + 1


def start_group_child(node, dsn, mode, cohort):
    return subprocess.Popen([sys.executable, "-c", GROUP_CHILD, dsn, str(node.ed_seed), str(node.pq_seed),
                             os.path.dirname(os.path.abspath(__file__)), mode, cohort], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


# From early in a supersede or an append to past its end.
@pytest.mark.parametrize("cohort", ["family", "community"])
@pytest.mark.parametrize("marker,pause", [("S", 0.0), ("S", 0.002), ("S", 0.006), ("A", 0.0), ("A", 0.002),
                                          ("A", 0.006)])
def test_a_group_writer_killed_mid_write_on_sqlite_leaves_live_row_and_history_agreeing(node, cohort, marker,
                                                                                       pause):
    child = start_group_child(node, f"sqlite://{node.db}", "run", cohort)
    try:
        for line in child.stdout:
            word, i = line.split()
            if word == marker and int(i) >= 2:
                time.sleep(pause)
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stdin.close()
    assert integrity(node.db) == ([("ok",)], [])
    e = node.engine()
    try:
        n = assert_group_agrees(e, cohort)
        assert n >= 3
        assert_group_takes_its_next_version(e, cohort, n)
    finally:
        e.close()


@pytest.mark.parametrize("cohort", ["family", "community"])
@pytest.mark.parametrize("fault", ["SIGKILL", "session terminated"])
@pytest.mark.parametrize("marker", ["S", "A"])
def test_a_group_write_cut_while_waiting_on_postgres_leaves_live_row_and_history_agreeing(node, pg_dsn, marker,
                                                                                         fault, cohort):
    db = pg_dsn.rsplit("/", 1)[1].split("?")[0]
    child = start_group_child(node, pg_dsn, "step", cohort)
    holder = subprocess.Popen(["psql", pg_dsn, "-Atq"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        for line in child.stdout:
            word, i = line.split()
            if word == marker and int(i) >= 2:
                break
            if word == "D":
                continue
            child.stdin.write("\n")
            child.stdin.flush()
        # The group's row is held: the call reads it, writes what comes
        # before its update (a supersede's history row), and waits there.
        key = GROUP_KEYS[cohort]
        table = "federation_families" if cohort == "family" else "federation_communities"
        holder.stdin.write(f"BEGIN; SELECT {cohort}_key_id FROM rododazaz.{table} WHERE {cohort}_key_id = '{key}' "
                           "FOR UPDATE;\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == key
        child.stdin.write("\n")
        child.stdin.flush()
        blocked = held_up_session(pg_dsn, db, "the call never waited for the held row")
        cut(fault, child, pg_dsn, blocked)
    finally:
        release(holder, child)
    open_transactions_end(pg_dsn, db)
    e = orvim_persist.Engine(pg_dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed))
    try:
        n = assert_group_agrees(e, cohort)
        assert n >= 3
        if marker == "S":
            # The cut supersede stored nothing: the live row is round 1's, with its append.
            live = json.loads(getattr(e, f"lookup_{cohort}_json")(GROUP_KEYS[cohort]))
            assert n == 3 and len(live["members"]) == 4
        assert_group_takes_its_next_version(e, cohort, n)
    finally:
        e.close()


# Works the queue round after round: enqueues four rows, claims them under a
# 1 s lease, reports a failure on the first (its retry an hour away), a
# transport delivery and then the destination's acknowledgement on the
# second, a delivery on the third, and leaves the fourth sending. It says
# what it is about to do before each call ("step" mode waits for a line from
# the parent there) and prints the ids it enqueued.
QUEUE_CHILD = r"""
import json, sys
from datetime import datetime, timedelta, timezone
import orvim_persist
dsn, ed_seed, pq_seed, here, mode = sys.argv[1:6]
sys.path.insert(0, here)
from test_queue import Peers, enqueue
e = orvim_persist.Engine(dsn, "node-key", local_key_id="local", local_key_path=ed_seed,
                         local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
p = Peers(e)
def step(word, i):
    print(word, i, flush=True)
    if mode == "step":
        sys.stdin.readline()
later = (datetime.now(timezone.utc) + timedelta(hours=1)).isoformat()
for i in range(1000000):
    bodies = [b"round %d row %d" % (i, k) for k in range(4)]
    ids = [enqueue(e, p, body=b) for b in bodies]
    print("E", i, ",".join(ids), flush=True)
    step("C", i)
    claimed = {r["queue_id"] for r in e.claim_pending_outbound(4, 1, "w%d" % i)}
    assert claimed == set(ids), (claimed, ids)
    step("F", i)
    e.mark_transport_failed(ids[0], "timeout", "no answer", "reticulum", later)
    step("T", i)
    e.mark_transport_delivered(ids[1], "reticulum")
    step("K", i)
    e.mark_ack_received(ids[1], p.reply(e.body_sha256(bodies[1]), p.dest, p.sign_as_dest))
    e.mark_transport_delivered(ids[2], "reticulum")
    print("D", i, flush=True)
"""


# Each queue step once under a file-size limit that no write of the log can
# pass, then again without it; prints what each attempt left behind.
QUEUE_LIMIT_CHILD = r"""
import json, resource, signal, sys
import orvim_persist
dsn, ed_seed, pq_seed, here = sys.argv[1:5]
sys.path.insert(0, here)
from test_queue import Peers, enqueue
e = orvim_persist.Engine(dsn, "node-key", local_key_id="local", local_key_path=ed_seed,
                         local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
p = Peers(e)
bodies = [b"limited %d" % k for k in range(4)]
ids = [enqueue(e, p, body=b) for b in bodies]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
def rows():
    return [[r["status"], r["attempt_count"], r["claimed_by"], r["last_error_class"], r["ack_received_at"] is not None]
            for r in (e.outbound_status(q) for q in ids)]
out = {}
def twice(name, call):
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
    try:
        call()
        limited = "stored"
    except Exception as ex:
        limited = [type(ex).__name__, str(ex)]
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    out[name] = [limited, rows()]
    call()
    out[name + " lifted"] = rows()
twice("claim", lambda: e.claim_pending_outbound(4, 600, "w"))
twice("fail", lambda: e.mark_transport_failed(ids[0], "timeout", "no answer", "reticulum", "2030-01-01T00:00:00Z"))
twice("deliver", lambda: e.mark_transport_delivered(ids[1], "reticulum"))
ack = p.reply(e.body_sha256(bodies[1]), p.dest, p.sign_as_dest)
twice("ack", lambda: e.mark_ack_received(ids[1], ack))
print(json.dumps(out), flush=True)
"""


def test_queue_steps_past_a_file_size_limit_fail_whole_and_land_once_it_is_lifted(node):
    child = subprocess.Popen([sys.executable, "-c", QUEUE_LIMIT_CHILD, f"sqlite://{node.db}", str(node.ed_seed),
                              str(node.pq_seed), os.path.dirname(os.path.abspath(__file__))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    got = json.loads(out.splitlines()[-1])
    refused = ["RuntimeError", "outbound_backend"]
    pending, sending = ["pending", 0, None, None, False], ["sending", 1, "w", None, False]
    retrying = ["pending", 1, None, "timeout", False]
    waiting, acked = ["awaiting_ack", 1, None, None, False], ["delivered", 1, None, None, True]
    assert got == {
        "claim": [refused, [pending] * 4], "claim lifted": [sending] * 4,
        "fail": [refused, [sending] * 4], "fail lifted": [retrying] + [sending] * 3,
        "deliver": [refused, [retrying] + [sending] * 3], "deliver lifted": [retrying, waiting] + [sending] * 2,
        "ack": [refused, [retrying, waiting] + [sending] * 2], "ack lifted": [retrying, acked] + [sending] * 2,
    }
    assert integrity(node.db) == ([("ok",)], [])


def start_queue_child(node, dsn, mode):
    return subprocess.Popen([sys.executable, "-c", QUEUE_CHILD, dsn, str(node.ed_seed), str(node.pq_seed),
                             os.path.dirname(os.path.abspath(__file__)), mode], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def assert_queue_whole(e, enqueued):
    """No enqueued row lost; every row claimed at most once (an attempt
    spent exactly when a claim landed); every sending row under a lease that
    the sweep ends once it runs out, after which the rows are claimed again."""
    rows = {r["queue_id"]: r for r in e.list_outbound(limit=100000)}
    assert set(enqueued) <= set(rows), set(enqueued) - set(rows)
    for r in rows.values():
        claimed = r["last_attempt_at"] is not None
        assert r["attempt_count"] == int(claimed), r
        if r["status"] == "sending":
            assert r["claimed_by"] and r["claimed_until"], r
        elif r["status"] == "pending":
            assert r["claimed_by"] is None and (r["last_error_class"] is not None) == claimed, r
        elif r["status"] == "awaiting_ack":
            assert r["transport_delivered_at"] and r["ack_envelope_bytes"] is None, r
        else:
            assert r["status"] == "delivered" and r["delivered_at"], r
            assert (r["ack_envelope_bytes"] is not None) == (r["ack_received_at"] is not None), r
    sending = {q for q, r in rows.items() if r["status"] == "sending"}
    assert sending, "no claim was left sending"
    time.sleep(1.1)
    assert e.sweep_expired_claims() == len(sending)
    unclaimed = {q for q, r in rows.items() if r["status"] == "pending" and r["last_error_class"] is None}
    again = e.claim_pending_outbound(100000, 60, "after")
    assert {r["queue_id"] for r in again} == sending | unclaimed
    assert all(r["attempt_count"] == (2 if r["queue_id"] in sending else 1) for r in again)


def enqueued_ids(lines):
    return [q for line in lines if line.startswith("E ") for q in line.split()[2].split(",")]


@pytest.mark.parametrize("marker,pause", [("C", 0.0), ("C", 0.001), ("F", 0.0), ("F", 0.001), ("T", 0.0),
                                          ("K", 0.0), ("K", 0.002)])
def test_a_queue_worker_killed_mid_call_on_sqlite_loses_and_double_counts_nothing(node, marker, pause):
    child = start_queue_child(node, f"sqlite://{node.db}", "run")
    lines = []
    try:
        for line in child.stdout:
            lines.append(line)
            word, i = line.split()[:2]
            if word == marker and int(i) >= 2:
                time.sleep(pause)
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stdin.close()
    assert integrity(node.db) == ([("ok",)], [])
    e = node.engine()
    try:
        assert_queue_whole(e, enqueued_ids(lines))
    finally:
        e.close()


@pytest.mark.parametrize("fault", ["SIGKILL", "session terminated"])
@pytest.mark.parametrize("marker", ["C", "F", "T", "K"])
def test_a_queue_call_cut_while_waiting_on_postgres_loses_and_double_counts_nothing(node, pg_dsn, marker, fault):
    db = pg_dsn.rsplit("/", 1)[1].split("?")[0]
    child = start_queue_child(node, pg_dsn, "step")
    holder = subprocess.Popen(["psql", pg_dsn, "-Atq"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        for line in child.stdout:
            lines.append(line)
            word, i = line.split()[:2]
            if word == marker and int(i) >= 2:
                break
            if word in ("E", "D"):
                continue
            child.stdin.write("\n")
            child.stdin.flush()
        # Readers pass the held table and writers wait for it: the call does
        # what it reads first and waits at its first write.
        holder.stdin.write("BEGIN; LOCK TABLE rododazaz.edge_outbound_queue IN SHARE MODE; SELECT 'held';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        child.stdin.write("\n")
        child.stdin.flush()
        blocked = held_up_session(pg_dsn, db, "the call never waited for the held table")
        cut(fault, child, pg_dsn, blocked)
    finally:
        release(holder, child)
    open_transactions_end(pg_dsn, db)
    e = orvim_persist.Engine(pg_dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed))
    try:
        assert_queue_whole(e, enqueued_ids(lines))
    finally:
        e.close()


# Signed puts, one blob row and one holding each, saying "P" before each put
# ("step" mode waits there for a line from the parent) and "D" after it;
# with "chunks", one chunked put (after a line from the parent); with
# "evict", it stores 400 blobs of 1000 bytes and runs an eviction
# pass down to a 20000-byte budget, saying "W" first.
BLOB_CHILD = r"""
import base64, hashlib, json, sys, uuid
from datetime import datetime, timezone
import orvim_persist
dsn, ed_seed, pq_seed, here, mode = sys.argv[1:6]
e = orvim_persist.Engine(dsn, "node-key", local_key_id="local", local_key_path=ed_seed,
                         local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
key = e.register_self_federation_key("agent", "ref:self", None, json.dumps({"purpose": "self"}))
def blob(tag):
    data = (tag * 1000)[:1000]
    return hashlib.sha256(data).hexdigest(), base64.b64encode(data).decode()
def put(tag):
    sha, b64 = blob(tag)
    e.put_blob_signing(sha, b64, None, "application/octet-stream", key, datetime.now(timezone.utc).isoformat(),
                       str(uuid.uuid4()))
    return sha
if mode == "chunks":
    sys.path.insert(0, here)
    from test_store_faults import chunk_payload
    shas, payload = chunk_payload(b"killed")
    print("P", ",".join(shas), flush=True)
    sys.stdin.readline()
    e.put_blob_chunks_json(payload)
    print("D", flush=True)
    sys.exit(0)
if mode == "evict":
    for i in range(400):
        put(b"evict %d " % i)
    print("W", flush=True)
    e.set_storage_budget_bytes(20000)
    print("evicted", e.sweep_evictions_once(), flush=True)
    sys.exit(0)
for i in range(1000000):
    print("P", i, blob(b"signed %d " % i)[0], flush=True)
    if mode == "step":
        sys.stdin.readline()
    put(b"signed %d " % i)
    print("D", i, flush=True)
"""


def start_blob_child(node, dsn, mode):
    return subprocess.Popen([sys.executable, "-c", BLOB_CHILD, dsn, str(node.ed_seed), str(node.pq_seed),
                             os.path.dirname(os.path.abspath(__file__)), mode], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def assert_held_iff_stored(e, shas):
    """A signed put stored its blob row and its holding together or neither."""
    for sha in shas:
        assert e.has_blob_json(sha) == bool(json.loads(e.list_holders_json(sha))), sha


def signed_shas(lines):
    return [line.split()[2] for line in lines if line.startswith("P ")]


@pytest.mark.parametrize("pause", [0.0, 0.0005, 0.001, 0.002, 0.004])
def test_a_signed_put_killed_on_sqlite_stores_its_blob_and_holding_together_or_neither(node, pause):
    child = start_blob_child(node, f"sqlite://{node.db}", "run")
    lines = []
    try:
        for line in child.stdout:
            lines.append(line)
            if line.startswith("P ") and int(line.split()[1]) >= 3:
                time.sleep(pause)
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stdin.close()
    assert integrity(node.db) == ([("ok",)], [])
    e = node.engine()
    try:
        shas = signed_shas(lines)
        assert len(shas) >= 4 and all(e.has_blob_json(s) for s in shas[:-1])
        assert_held_iff_stored(e, shas)
    finally:
        e.close()


@pytest.mark.parametrize("fault", ["SIGKILL", "session terminated"])
def test_a_signed_put_cut_between_its_rows_on_postgres_stores_neither(node, pg_dsn, fault):
    db = pg_dsn.rsplit("/", 1)[1].split("?")[0]
    child = start_blob_child(node, pg_dsn, "step")
    holder = subprocess.Popen(["psql", pg_dsn, "-Atq"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        for line in child.stdout:
            lines.append(line)
            if line.startswith("P "):
                if int(line.split()[1]) >= 2:
                    break
                child.stdin.write("\n")
                child.stdin.flush()
        # The blob row goes in; the holding's insert waits for the held table.
        holder.stdin.write("BEGIN; LOCK TABLE rododazaz.federation_attestations IN SHARE MODE; SELECT 'held';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        child.stdin.write("\n")
        child.stdin.flush()
        blocked = held_up_session(pg_dsn, db, "the put never waited for the held table")
        sha = signed_shas(lines)[-1]
        # The blob row is written inside the put's transaction, invisible to
        # others until it commits.
        assert psql(pg_dsn, f"SELECT count(*) FROM pg_locks WHERE pid = {blocked} AND granted AND "
                            "relation = 'rododazaz.federation_blobs'::regclass AND mode = 'RowExclusiveLock'") == "1"
        assert psql(pg_dsn, "SELECT count(*) FROM rododazaz.federation_blobs WHERE encode(sha256, 'hex') = "
                            f"'{sha}'") == "0"
        cut(fault, child, pg_dsn, blocked)
    finally:
        release(holder, child)
    open_transactions_end(pg_dsn, db)
    e = orvim_persist.Engine(pg_dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed))
    try:
        shas = signed_shas(lines)
        assert [e.has_blob_json(s) for s in shas] == [True, True, False]
        assert_held_iff_stored(e, shas)
    finally:
        e.close()


def test_a_chunked_put_killed_while_waiting_on_postgres_stores_none_of_its_rows(node, pg_dsn):
    db = pg_dsn.rsplit("/", 1)[1].split("?")[0]
    child = start_blob_child(node, pg_dsn, "chunks")
    holder = subprocess.Popen(["psql", pg_dsn, "-Atq"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    try:
        word, joined = child.stdout.readline().split()
        assert word == "P"
        shas = joined.split(",")
        # Another session holds the second chunk's key: the put writes the
        # first chunk inside its transaction and waits on the second.
        holder.stdin.write("BEGIN; INSERT INTO rododazaz.federation_blobs (sha256, storage_kind, bytes_inline, "
                           f"size_bytes) VALUES (decode('{shas[1]}', 'hex'), 'inline', '\\x00', 1); SELECT 'held';\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        child.stdin.write("\n")
        child.stdin.flush()
        held_up_session(pg_dsn, db, "the put never waited for the held chunk")
        child.send_signal(signal.SIGKILL)
        child.wait()
    finally:
        release(holder, child)
    open_transactions_end(pg_dsn, db)
    held = psql(pg_dsn, "SELECT count(*) FROM rododazaz.federation_blobs WHERE encode(sha256, 'hex') IN (%s)"
                % ",".join(f"'{s}'" for s in shas))
    assert held == "0"


def killed_while_evicting(node, dsn, pause):
    child = start_blob_child(node, dsn, "evict")
    try:
        for line in child.stdout:
            if line.startswith("W"):
                time.sleep(pause)
                break
        else:
            pytest.fail("the child never got to its eviction pass")
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stdin.close()


def assert_evicted_whole_or_gone(e):
    """Each of the 400 blobs reads back whole or not at all, the usage is
    what is left, and the next pass brings it under the watermark."""
    kept = 0
    for i in range(400):
        data = (b"evict %d " % i * 1000)[:1000]
        got = e.get_blob_json(hashlib.sha256(data).hexdigest())
        assert got is None or json.loads(got) == {"inline": base64.b64encode(data).decode()}
        kept += got is not None
    assert e.cache_usage_bytes() == 1000 * kept
    e.set_storage_budget_bytes(20000)
    # 20000 x 0.92 leaves room for 18 blobs.
    assert e.sweep_evictions_once() == max(0, kept - 18)
    assert e.cache_usage_bytes() == 18000


@pytest.mark.parametrize("pause", [0.0, 0.01, 0.05, 0.2])
def test_an_eviction_pass_killed_on_sqlite_leaves_each_blob_whole_or_gone(node, pause):
    killed_while_evicting(node, f"sqlite://{node.db}", pause)
    assert integrity(node.db) == ([("ok",)], [])
    e = node.engine()
    try:
        assert_evicted_whole_or_gone(e)
    finally:
        e.close()


@pytest.mark.parametrize("pause", [0.0, 0.05])
def test_an_eviction_pass_killed_on_postgres_leaves_each_blob_whole_or_gone(node, pg_dsn, pause):
    killed_while_evicting(node, pg_dsn, pause)
    e = orvim_persist.Engine(pg_dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed))
    try:
        assert_evicted_whole_or_gone(e)
    finally:
        e.close()
