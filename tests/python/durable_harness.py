"""Edges in child processes for the durable delivery tests and the soak.

Each node is this file run as a script: one engine on a SQLite file in its
own directory (kept across restarts, with its keys), driven over standard
input with one JSON command per line and answering one JSON line per
command. Its inline-text handler appends every text it is given to
`handled.log` (written through to the kernel before it returns), so the number
of hand-overs survives a SIGKILL and can be counted from outside."""
import datetime
import json
import os
import pathlib
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

DEADLINE = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, what, deadline=DEADLINE, every=0.05):
    """Polls `cond` until it returns a true value (returned) or the deadline
    passes (AssertionError naming `what`)."""
    end = time.monotonic() + deadline
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(every)


# --- the node process ------------------------------------------------------------

def _open_engine(name, root):
    import orvim_persist
    keyring = root / "keyring"
    keyring.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.environ["ORVIM_DATA_DIR"] = str(root)
    os.environ["ORVIM_KEYRING_DIR"] = str(keyring)
    seed = keyring / f"{name}.ed25519.key"
    pq = root / "pq.seed"
    key_file = root / "key_id"
    fresh = not seed.exists()
    if fresh:
        seed.write_bytes(os.urandom(32))
        seed.chmod(0o600)
        pq.write_bytes(os.urandom(32))
    engine = orvim_persist.Engine(f"sqlite://{root / 'node.db'}", name, local_key_id=name,
                                  local_key_path=str(seed), local_pqc_key_id=name + "-pq", local_pqc_key_path=str(pq))
    if fresh:
        # A steward of its own: its announce roots in the peer's directory
        # once the peer holds this record.
        key_file.write_text(engine.register_self_federation_key("steward", "test:" + name))
    return engine, key_file.read_text()


def _plain(row):
    return {k: (v.hex() if isinstance(v, (bytes, bytearray)) else v) for k, v in row.items()} if row else row


def node_main(name, root):
    import edge_test_hooks  # built beside the modules for the tests
    import orvim_edge as oe
    root = pathlib.Path(root)
    out_lock = threading.Lock()

    def say(**msg):
        with out_lock:
            sys.stdout.write(json.dumps(msg) + "\n")
            sys.stdout.flush()

    engine, key_id = _open_engine(name, root)
    say(event="key", key_id=key_id, record=json.loads(engine.lookup_public_key(key_id)))
    edge = sub = None
    log = open(root / "handled.log", "a")

    def handler(sender, text):
        # Written through to the kernel before the handler returns: a SIGKILL
        # cannot lose it (no fsync: the tests kill processes, not machines).
        log.write(text + "\n")
        log.flush()
        say(event="handled", sender=sender, text=text)

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["cmd"]
        try:
            if op == "trust":
                engine.put_public_key(json.dumps({"record": cmd["record"]}))
                say(reply=op)
            elif op == "start":
                edge = oe.init_edge_runtime(engine, str(root / "t.id"), listen_addr=f"127.0.0.1:{cmd['port']}",
                                            bootstrap_peers=cmd.get("bootstrap", []), **cmd.get("edge", {}))
                sub = edge.register_inline_text_handler(handler)
                say(reply=op)
            elif op == "send":
                h = edge.send_durable_inline_text(cmd["to"], cmd["text"])
                say(reply=op, queue_id=h.queue_id, body_sha256=h.body_sha256())
            elif op == "replay":
                # A second queue entry with the very bytes of an earlier one:
                # the receiver sees a replay of an envelope it already had.
                row = engine.outbound_status(cmd["queue_id"])
                now = datetime.datetime.now(datetime.timezone.utc).isoformat()
                q = engine.enqueue_outbound(row["sender_key_id"], row["destination_key_id"], row["message_type"],
                                            row["edge_schema_version"], row["envelope_bytes"], row["body_sha256"],
                                            row["body_size_bytes"], True, 20, 86400, now, 60)
                say(reply=op, queue_id=q)
            elif op == "row":
                say(reply=op, row=_plain(engine.outbound_status(cmd["queue_id"])))
            elif op == "rows":
                say(reply=op, rows=[_plain(r) for r in engine.list_outbound(limit=100000)])
            elif op == "mark_ack":
                try:
                    engine.mark_ack_received(cmd["queue_id"], bytes.fromhex(cmd["ack_hex"]))
                    say(reply=op, error=None)
                except (ValueError, RuntimeError) as e:
                    say(reply=op, error=f"{type(e).__name__}: {e}")
            elif op == "stats":
                say(reply=op, stats=edge_test_hooks.durable_delivery_stats(edge))
            elif op == "send_ephemeral":
                say(reply=op, result=edge.send_inline_text(cmd["to"], cmd["text"]))
            elif op == "metrics":
                say(reply=op, metrics=edge.metrics_snapshot())
            elif op == "quit":
                break
            else:
                say(reply=op, error="unknown command")
        except Exception as e:  # reported to the driver, which fails the test
            say(reply=op, exception=f"{type(e).__name__}: {e}")
    if sub is not None:
        sub.unsubscribe()
    del edge
    engine.close()
    say(event="closed")


# --- the driver's side -----------------------------------------------------------

class Node:
    """One node process: started, restarted, killed; commands and events."""

    def __init__(self, name, root, env=None):
        self.name, self.root = name, pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.proc = None
        self.key_id = self.record = None
        self.env = env or {}

    def spawn(self, env=None):
        environ = {**os.environ, "ORVIM_EDGE_LOG": os.environ.get("ORVIM_EDGE_LOG", "warn"), **self.env, **(env or {})}
        # The node's diagnostics go to `stderr.log` beside its store.
        with open(self.root / "stderr.log", "a") as err:
            self.proc = subprocess.Popen([sys.executable, __file__, "node", self.name, str(self.root)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                         text=True, bufsize=1, env=environ)
        self.replies, self.events = queue.Queue(), queue.Queue()
        proc, replies, events = self.proc, self.replies, self.events

        def read():
            for line in proc.stdout:
                msg = json.loads(line)
                (replies if "reply" in msg else events).put(msg)

        threading.Thread(target=read, daemon=True).start()
        key = self.expect("key")
        self.key_id, self.record = key["key_id"], key["record"]
        return self

    def expect(self, event, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while True:
            msg = self.events.get(timeout=max(0.01, end - time.monotonic()))
            if msg["event"] == event:
                return msg

    def call(self, cmd, **args):
        self.proc.stdin.write(json.dumps(dict(cmd=cmd, **args)) + "\n")
        self.proc.stdin.flush()
        msg = self.replies.get(timeout=DEADLINE)
        assert "exception" not in msg, msg["exception"]
        return msg

    def start(self, bootstrap=(), **edge):
        return self.call("start", port=self.port, bootstrap=[f"127.0.0.1:{p}" for p in bootstrap], edge=edge)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=DEADLINE)
        self.proc.stdout.close()
        self.proc.stdin.close()

    def quit(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=DEADLINE)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()

    def handled(self):
        """Every text the handler was given, across restarts and kills."""
        path = self.root / "handled.log"
        if not path.exists():
            return []
        return [line for line in path.read_text().split("\n")[:-1]]

    def row(self, queue_id):
        return self.call("row", queue_id=queue_id)["row"]

    def status(self, queue_id):
        return self.row(queue_id)["status"]


def pair(a, b):
    """Each of two spawned nodes holds the other's key record."""
    a.call("trust", record=b.record)
    b.call("trust", record=a.record)


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "node":
    node_main(sys.argv[2], sys.argv[3])
