"""One edge per identity and outbound queue: a second process that starts an
edge on files an edge is running on is refused with a message that names the
files and the first process; once that process is killed (SIGKILL, no chance
to clean up), the next start succeeds. On SQLite and on Postgres."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from conftest import Node, pg_dsn  # noqa: F401  (fixture)

DEADLINE = 30.0

# One node of the test: the engine on the given DSN and the test's keys,
# an edge on the given identity; "up" (with its pid) or the refusal text.
CHILD = r"""
import json, multiprocessing, os, sys, time
import orvim_edge, orvim_persist
dsn, key_id, ed_seed, pq_seed, identity, port, instance, fork = sys.argv[1:9]
engine = orvim_persist.Engine(dsn, key_id, local_key_id="local", local_key_path=ed_seed,
                              local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
try:
    edge = orvim_edge.init_edge_runtime(engine, identity, listen_addr="127.0.0.1:" + port,
                                        local_instance_name=instance or None)
except RuntimeError as e:
    print(json.dumps({"refused": str(e)}), flush=True)
    sys.exit(0)
up = {"up": os.getpid()}
if fork == "fork":
    # A worker forked the way multiprocessing does by default, that outlives
    # its parent.
    worker = multiprocessing.get_context("fork").Process(target=time.sleep, args=(300,), daemon=False)
    worker.start()
    up["forked"] = worker.pid
print(json.dumps(up), flush=True)
sys.stdin.readline()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nodes:
    """Starts edge processes that all use one Node's keys (the same node
    started again) on a DSN, each on the identity file it is given."""

    def __init__(self, node, dsn):
        self.node, self.dsn, self.procs = node, dsn, []
        self.script = node.root / "child.py"
        self.script.write_text(CHILD)

    def start(self, identity, instance="", env=None, fork=False):
        proc = subprocess.Popen(
            [sys.executable, str(self.script), self.dsn, self.node.signing_key_id, str(self.node.ed_seed),
             str(self.node.pq_seed), str(identity), str(free_port()), instance, "fork" if fork else ""],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1, env=env)
        self.procs.append(proc)
        line = proc.stdout.readline()
        assert line, f"edge process {proc.pid} ended without a word (exit {proc.wait(timeout=DEADLINE)})"
        return proc, json.loads(line)

    def start_when_free(self, identity):
        """A start retried while it is refused: the server notices a killed
        client's closed session a moment after the kernel does."""
        deadline = time.monotonic() + DEADLINE
        while True:
            proc, answer = self.start(identity)
            if "up" in answer or time.monotonic() > deadline:
                return proc, answer
            proc.wait(timeout=DEADLINE)
            time.sleep(0.2)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.stdin.write("\n")
                proc.stdin.flush()
            proc.wait(timeout=DEADLINE)


@pytest.fixture
def nodes(tmp_path):
    n = Nodes(Node(tmp_path), f"sqlite://{tmp_path / 'node.db'}")
    yield n
    n.close()


@pytest.fixture
def pg_nodes(tmp_path, pg_dsn):  # noqa: F811
    n = Nodes(Node(tmp_path), pg_dsn)
    yield n
    n.close()


def refused_then_free(nodes, first_identity, second_identity, names):
    first, answer = nodes.start(first_identity)
    assert answer == {"up": first.pid}

    second, answer = nodes.start(second_identity)
    assert "refused" in answer, f"a second edge started beside process {first.pid}: {answer}"
    message = answer["refused"]
    assert message.startswith("edge files in use: ")
    assert f"process {first.pid}" in message
    for name in names:
        assert name in message
    assert "one edge per identity and database" in message
    assert second.wait(timeout=DEADLINE) == 0

    # A holder that dies without a word frees the files with it.
    first.send_signal(signal.SIGKILL)
    first.wait(timeout=DEADLINE)
    third, answer = nodes.start_when_free(second_identity)
    assert answer == {"up": third.pid}


@pytest.mark.parametrize("second_identity, names", [
    # The same node started twice: refused on its identity (and .delivered record).
    ("same", lambda root: [str(root / "transport.identity"), "the identity and its .delivered record",
                           str(root / "transport.identity.lock")]),
    # The same key on the same database under another identity file: the
    # two would drive one sender's queue; refused on the queue.
    ("other", lambda root: ["outbound queue of", str(root / "node.db"), ".edge-"]),
])
def test_a_second_edge_on_the_same_files_is_refused_until_the_first_dies(nodes, tmp_path, second_identity, names):
    first = tmp_path / "transport.identity"
    second = first if second_identity == "same" else tmp_path / "other" / "transport.identity"
    refused_then_free(nodes, first, second, names(tmp_path))


def test_a_second_edge_on_the_same_postgres_queue_is_refused_until_the_first_dies(pg_nodes, tmp_path):
    # Separate identity files, so that the refusal is the database's.
    dbname = pg_nodes.dsn.partition("?")[0].rsplit("/", 1)[1]
    refused_then_free(pg_nodes, tmp_path / "a" / "transport.identity", tmp_path / "b" / "transport.identity",
                      ["outbound queue of", f"Postgres database {dbname}", "Postgres backend"])


def forked_child_outlives_its_parent(nodes, identity, other_identity, retry=False):
    """An edge process that forked a worker is killed; the worker lives on.
    While the parent lived, a second start was refused naming it; once it is
    dead the files are free (the worker holds nothing): at once for a file
    lock, as soon as the server sees the session gone for Postgres."""
    first, answer = nodes.start(identity, fork=True)
    worker = answer["forked"]
    try:
        second, refused = nodes.start(other_identity)
        assert f"process {first.pid}" in refused["refused"]
        assert second.wait(timeout=DEADLINE) == 0
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=DEADLINE)
        os.kill(worker, 0)  # still there
        third, answer = (nodes.start_when_free if retry else nodes.start)(other_identity)
        assert answer == {"up": third.pid}, answer
        third.stdin.write("\n")
        third.stdin.flush()
        assert third.wait(timeout=DEADLINE) == 0
    finally:
        try:
            os.kill(worker, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_a_forked_worker_does_not_keep_the_files_of_its_dead_parent(nodes, tmp_path):
    # The identity lock, then the queue lock of the same database.
    forked_child_outlives_its_parent(nodes, tmp_path / "a" / "t.id", tmp_path / "a" / "t.id")
    forked_child_outlives_its_parent(nodes, tmp_path / "b" / "t.id", tmp_path / "c" / "t.id")


def test_a_forked_worker_does_not_keep_the_postgres_queue_of_its_dead_parent(pg_nodes, tmp_path):
    forked_child_outlives_its_parent(pg_nodes, tmp_path / "a" / "t.id", tmp_path / "b" / "t.id", retry=True)


def test_a_closed_edge_holds_its_files_until_it_is_collected(nodes, tmp_path):
    """close() gives the shared-instance lease back but leaves the edge
    running, so its files stay taken; they are free once the object goes."""
    import orvim_edge
    engine = nodes.node.engine()
    identity = tmp_path / "transport.identity"
    edge = orvim_edge.init_edge_runtime(engine, str(identity), listen_addr=f"127.0.0.1:{free_port()}")
    edge.close()
    _, answer = nodes.start(identity)
    assert f"process {os.getpid()}" in answer["refused"]
    del edge
    _, answer = nodes.start(identity)
    assert "up" in answer


def test_processes_of_one_shared_instance_share_a_queue_but_not_an_identity(nodes, tmp_path):
    """Workers of one agent (one key, one database) sharing a Reticulum node
    each start on an identity of their own; a standalone edge on their
    queue, or a worker on a sibling's identity, is refused."""
    runtime = tempfile.mkdtemp(prefix="oe-", dir="/tmp")  # private and short, for the local socket
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    instance = f"lock-{os.getpid()}"
    try:
        first, answer = nodes.start(tmp_path / "w1" / "t.id", instance, env)
        assert answer == {"up": first.pid}
        second, answer = nodes.start(tmp_path / "w2" / "t.id", instance, env)
        assert answer == {"up": second.pid}

        _, answer = nodes.start(tmp_path / "solo" / "t.id", "", env)
        assert "outbound queue of" in answer["refused"]
        assert f"processes {first.pid}, {second.pid}" in answer["refused"]  # every sharer is named
        _, answer = nodes.start(tmp_path / "w1" / "t.id", instance, env)
        assert str(tmp_path / "w1" / "t.id") in answer["refused"] and f"process {first.pid}" in answer["refused"]
    finally:
        nodes.close()
        shutil.rmtree(runtime)


ENGINE_ONLY = r"""
import sys, orvim_persist
dsn, key_id, ed_seed, pq_seed = sys.argv[1:5]
orvim_persist.Engine(dsn, key_id, local_key_id="local", local_key_path=ed_seed,
                     local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
print('{"engine": "up"}', flush=True)
"""


def test_processes_starting_together_on_a_new_database_never_fail_at_open(nodes, tmp_path):
    """Two edges and an engine of their own start at once on a database
    that does not exist yet: one edge runs, the other is refused as "edge
    files in use", the engine opens; none fails at open or migration."""
    engine_script = tmp_path / "engine_only.py"
    engine_script.write_text(ENGINE_ONLY)
    node = nodes.node
    for round_ in range(5):
        folder = tmp_path / f"round{round_}"
        folder.mkdir()
        dsn = f"sqlite://{folder / 'node.db'}"
        keys = [node.signing_key_id, str(node.ed_seed), str(node.pq_seed)]
        identity = str(folder / "transport.identity")
        procs = [subprocess.Popen([sys.executable, str(nodes.script), dsn, *keys, identity, str(free_port()), "", ""],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(2)]
        procs.append(subprocess.Popen([sys.executable, str(engine_script), dsn, *keys], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        answers = []
        try:
            for proc in procs:
                line = proc.stdout.readline()
                if not line:
                    pytest.fail(f"round {round_}: process ended without a word: {proc.stderr.read()}")
                answers.append(json.loads(line))
        finally:
            for proc in procs[:2]:
                if proc.poll() is None:
                    proc.stdin.write("\n")
                    proc.stdin.flush()
            for proc in procs:
                proc.wait(timeout=DEADLINE)
                proc.stdout.close()
                proc.stderr.close()
                if proc.stdin:
                    proc.stdin.close()
        edges = sorted(answers[:2], key=lambda a: "up" not in a)
        assert "up" in edges[0], answers
        assert edges[1].get("refused", "").startswith("edge files in use: "), answers
        assert answers[2] == {"engine": "up"}
