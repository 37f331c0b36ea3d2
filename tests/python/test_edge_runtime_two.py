"""Two edges, two processes (one persistence engine per process), one mesh
on loopback: inline text both ways, a durable send queued while the receiver
is still down that is delivered again once it is up and closed by its
signed receipt, and a handler that raises without stopping the next message;
and two processes on one directory electing the shared-instance server.

The test process is Alice; Bob is this file run as a script, driven over
his standard input and output."""
import hashlib
import json
import os
import pathlib
import queue
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import orvim_edge as oe
import orvim_persist

DEADLINE = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_node(name, root, db=None):
    """An engine whose keyring key and local key are one seed under one key
    id, registered as a steward of its own: the key the edge signs with."""
    keyring = root / "keyring"
    keyring.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.environ["ORVIM_DATA_DIR"] = str(root)
    os.environ["ORVIM_KEYRING_DIR"] = str(keyring)
    seed = keyring / f"{name}.ed25519.key"
    seed.write_bytes(os.urandom(32))
    seed.chmod(0o600)
    pq = root / "pq.seed"
    pq.write_bytes(os.urandom(32))
    engine = orvim_persist.Engine(f"sqlite://{db or root / 'node.db'}", name, local_key_id=name,
                                  local_key_path=str(seed), local_pqc_key_id=name + "-pq", local_pqc_key_path=str(pq))
    key_id = engine.register_self_federation_key("steward", "test:" + name)
    return engine, key_id


def record(engine, key_id):
    return json.loads(engine.lookup_public_key(key_id))


def send_when_reachable(edge, key_id, text):
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            return edge.send_inline_text(key_id, text)
        except RuntimeError as e:
            if "destination unreachable" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.1)


# --- Bob ----------------------------------------------------------------------

def bob(root, alice_port):
    lock = threading.Lock()

    def report(**msg):
        with lock:
            sys.stdout.write(json.dumps(msg) + "\n")
            sys.stdout.flush()

    engine, key_id = open_node("bob", pathlib.Path(root))
    report(event="key", key_id=key_id, record=record(engine, key_id))
    cmd = json.loads(sys.stdin.readline())  # Alice's key: only now does Bob come up
    engine.put_public_key(json.dumps({"record": cmd["record"]}))
    edge = oe.init_edge_runtime(engine, str(pathlib.Path(root) / "t.id"), listen_addr=f"127.0.0.1:{free_port()}",
                                bootstrap_peers=[f"127.0.0.1:{alice_port}"], announce_interval_seconds=1)

    def handler(sender, text):
        if text == "raise":
            raise ValueError("this callback fails on purpose")
        report(event="inline", sender=sender, text=text)

    sub = edge.register_inline_text_handler(handler)
    report(event="up", digest=send_when_reachable(edge, cmd["alice"], "hello Alice"))
    sys.stdin.readline()  # quit
    sub.unsubscribe()
    del edge
    engine.close()


# --- Alice --------------------------------------------------------------------

class Bob:
    def __init__(self, root, alice_port):
        # Bob's warnings come back on his standard error.
        self.proc = subprocess.Popen([sys.executable, __file__, str(root), str(alice_port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1,
                                     env=dict(os.environ, ORVIM_EDGE_LOG="warn"))
        self.lines = queue.Queue()
        self.skipped = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def send(self, **msg):
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()

    def expect(self, event):
        # Events of other kinds are kept for their own expect: a durable
        # message may arrive before Bob reports that he is up.
        for i, msg in enumerate(self.skipped):
            if msg["event"] == event:
                return self.skipped.pop(i)
        while True:
            msg = self.lines.get(timeout=DEADLINE)
            if msg["event"] == event:
                return msg
            self.skipped.append(msg)


def test_two_edges_exchange_texts_and_a_redelivered_durable_send(tmp_path, monkeypatch, capfd):
    monkeypatch.delenv("ORVIM_EDGE_RUN_ASYNC_STALL_WARN_MS", raising=False)
    engine, alice_id = open_node("alice", tmp_path / "alice")
    port = free_port()
    edge = oe.init_edge_runtime(engine, str(tmp_path / "alice" / "t.id"), listen_addr=f"127.0.0.1:{port}",
                                announce_interval_seconds=1)
    inbox = queue.Queue()
    sub = edge.register_inline_text_handler(lambda s, t: inbox.put((s, t)))
    bob = Bob(tmp_path / "bob", port)
    try:
        key = bob.expect("key")
        bob_id = key["key_id"]
        engine.put_public_key(json.dumps({"record": key["record"]}))

        # Bob is not up yet: the first delivery attempt fails and the row waits.
        # The claim counts the attempt and marks the row sending; its outcome
        # is written a moment later, so wait for the attempt to end.
        handle = edge.send_durable_inline_text(bob_id, "kept for Bob")
        deadline = time.monotonic() + DEADLINE
        while True:
            row = engine.outbound_status(handle.queue_id)
            if row["attempt_count"] > 0 and row["status"] != "sending":
                break
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert row["status"] == "pending" and row["last_error_class"] == "unreachable"

        bob.send(record=record(engine, alice_id), alice=alice_id)
        up = bob.expect("up")
        assert inbox.get(timeout=DEADLINE) == (bob_id, "hello Alice")

        # The next pass delivers; Bob's signed receipt closes the row. (Should
        # the receipt be lost, because Bob could not reach Alice yet when he
        # sent it, Alice sends the envelope again 10 s later and Bob answers
        # it from his record of delivered messages.)
        assert handle.await_ack(90000) is True
        assert bob.expect("inline") == {"event": "inline", "sender": alice_id, "text": "kept for Bob"}
        row = engine.outbound_status(handle.queue_id)
        assert row["status"] == "delivered" and row["attempt_count"] >= 2

        # A raising callback is reported and the next message still arrives.
        send_when_reachable(edge, bob_id, "raise")
        digest = send_when_reachable(edge, bob_id, "after the failure")
        assert bob.expect("inline")["text"] == "after the failure"
        assert len(digest) == 64 and len(up["digest"]) == 64

        # With a recipient and a text only, the outcome reports the self-only
        # scope it resolved, and the text goes to Bob all the same.
        out = edge.send_inline_text_with_outcome(bob_id, "with an outcome")
        assert out == {"scope": {"kind": "self"}, "audience": bob_id, "holder_count": 0, "record_id_hex": None,
                       "body_sha256": hashlib.sha256(b'{"text":"with an outcome"}').hexdigest()}
        assert bob.expect("inline")["text"] == "with an outcome"
    finally:
        bob.send(cmd="quit")
        warnings = bob.proc.stderr.read()
        assert bob.proc.wait(timeout=DEADLINE) == 0
        sub.unsubscribe()
        del edge
        engine.close()
    # The raising callback was reported once, naming the sender and the error;
    # nothing either side was meant to send was refused (an ephemeral text
    # draws no receipt for its sender to refuse).
    assert "inbound envelope refused" not in warnings, warnings
    assert "inbound envelope refused" not in capfd.readouterr().err
    assert warnings.count("inline-text callback raised; continuing") == 1
    assert (f"WARN orvim_edge::python: inline-text callback raised; continuing sender_key_id={alice_id} "
            "error=this callback fails on purpose") in warnings


# --- Two processes on one directory electing the shared-instance server -------

ELECT = """
import pathlib, sys
sys.path.insert(0, sys.argv[6])
import orvim_edge
from test_edge_runtime_two import open_node
root, name, instance, db = sys.argv[1:5]
engine, _ = open_node(name, pathlib.Path(root), db)
edge = orvim_edge.init_edge_runtime(engine, root + "/t.id", listen_addr=sys.argv[5], local_instance_name=instance)
print("up", flush=True)
sys.stdin.readline()
edge.close()
print("closed", flush=True)
sys.stdin.readline()
"""


def start_elector(script, root, name, instance, db, env, stderr=None):
    """One process of the election script, once it reports its edge up."""
    root.mkdir()
    proc = subprocess.Popen([sys.executable, str(script), str(root), name, instance, str(db),
                             f"127.0.0.1:{free_port()}", str(pathlib.Path(__file__).parent)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True, bufsize=1,
                            env=env)
    assert proc.stdout.readline() == "up\n"
    return proc


def test_processes_sharing_a_directory_elect_one_server(tmp_path):
    """The first process to start with an instance name holds its lease; a
    second one on the same directory becomes a client of it (its node
    connects to the first's local socket, or start-up would fail), and the
    first's close gives the lease back."""
    script = tmp_path / "elect.py"
    script.write_text(ELECT)
    db = tmp_path / "shared.db"
    instance = f"inst-{os.getpid()}"
    # The processes of one user meet at the shared instance's socket in the
    # runtime directory (private, and short enough for a socket path).
    runtime = tempfile.mkdtemp(prefix="oe-", dir="/tmp")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    procs = []
    try:
        for name in ("first", "second"):
            procs.append(start_elector(script, tmp_path / name, name, instance, db, env))
            assert lease_owners(db, instance) == [procs[0].pid]
        procs[0].stdin.write("\n")
        assert procs[0].stdout.readline() == "closed\n"
        assert lease_owners(db, instance) == []
    finally:
        for proc in procs:
            proc.communicate("\n\n", timeout=DEADLINE)
            assert proc.returncode == 0
        shutil.rmtree(runtime)


def test_a_worker_whose_shared_instance_holder_dies_says_so_by_default(tmp_path):
    """The holder of the shared node is killed: its client worker is cut off
    from the mesh (nothing takes over until a restart elects anew), and it
    prints so at the default log level, naming the instance and the way out."""
    script = tmp_path / "elect.py"
    script.write_text(ELECT)
    db = tmp_path / "shared.db"
    instance = f"gone-{os.getpid()}"
    runtime = tempfile.mkdtemp(prefix="oe-", dir="/tmp")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    env.pop("ORVIM_EDGE_LOG", None)
    procs = []
    try:
        for name in ("holder", "worker"):
            procs.append(start_elector(script, tmp_path / name, name, instance, db, env, stderr=subprocess.PIPE))
        holder, worker = procs
        assert lease_owners(db, instance) == [holder.pid]
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in worker.stderr], daemon=True).start()
        holder.kill()
        holder.wait(timeout=DEADLINE)
        deadline = time.monotonic() + DEADLINE
        seen = []
        while not any("lost the shared Reticulum instance" in l for l in seen):
            seen.append(lines.get(timeout=max(0.1, deadline - time.monotonic())))
        said = next(l for l in seen if "lost the shared Reticulum instance" in l)
        assert said.startswith("ERROR orvim_edge::transport::reticulum: ")
        assert f"instance_name={instance}" in said and "restart" in said and "elects" in said
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.stdin.write("\n\n")
                proc.stdin.flush()
                assert proc.wait(timeout=DEADLINE) == 0
        shutil.rmtree(runtime)


def lease_owners(db, instance):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return [r[0] for r in c.execute("SELECT owner_pid FROM shared_instance_leases WHERE instance_name = ?",
                                        (instance,))]


if __name__ == "__main__":
    bob(sys.argv[1], int(sys.argv[2]))
