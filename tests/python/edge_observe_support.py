"""Edges for the observing and fetching tests: one in the test process, and a
peer edge in a child process (one persistence engine per process), talking
over the mesh on 127.0.0.1. The child takes JSON commands on its standard
input and answers each with one JSON line on its standard output."""
import base64
import datetime
import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import uuid
from typing import Any, Callable, Dict, List, Optional

import orvim_edge
import orvim_persist

DEADLINE_S = 30.0


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def write_seed(path: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(os.urandom(32))


class EdgeNode:
    """An engine on a SQLite file in `data_dir` (or on the database `dsn`
    names) and its edge, listening on `port`; the engine's local key and the
    keyring key are one seed under one key id, so the key registered in the
    directory is the key the edge signs with."""

    def __init__(self, name: str, data_dir: str, port: int, peers: List[str],
                 before_edge: Optional[Callable[["EdgeNode"], Dict[str, Any]]] = None,
                 dsn: Optional[str] = None, offer: Optional[Callable[[Any], Any]] = None) -> None:
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        keyring = os.path.join(data_dir, "keyring")
        os.makedirs(keyring, mode=0o700, exist_ok=True)
        os.environ["ORVIM_DATA_DIR"] = data_dir
        os.environ["ORVIM_KEYRING_DIR"] = keyring
        ed_seed = os.path.join(keyring, f"{name}.ed25519.key")
        pq_seed = os.path.join(data_dir, f"{name}.mldsa65.seed")
        write_seed(ed_seed)
        write_seed(pq_seed)
        self.port = port
        self.engine = orvim_persist.Engine(
            dsn or f"sqlite://{os.path.join(data_dir, name + '.db')}", name,
            local_key_id=name, local_key_path=ed_seed,
            local_pqc_key_id=f"{name}-pq", local_pqc_key_path=pq_seed)
        self.key_id = self.engine.register_self_federation_key("steward", f"test:{name}")
        edge_args = before_edge(self) if before_edge else {}
        # `offer` may put something in front of the engine (say, hand-off
        # methods an embedding program would provide).
        self.edge = orvim_edge.init_edge_runtime(
            offer(self.engine) if offer else self.engine, os.path.join(data_dir, "transport.identity"),
            listen_addr=f"127.0.0.1:{port}", bootstrap_peers=peers, announce_interval_seconds=1, **edge_args)

    def key_record(self) -> Dict[str, Any]:
        text = self.engine.lookup_public_key(self.key_id)
        assert text is not None
        record: Dict[str, Any] = json.loads(text)
        return record

    def trust(self, record: Dict[str, Any]) -> None:
        self.engine.put_public_key(json.dumps({"record": record}))

    def hold(self, data: bytes) -> str:
        """Stores `data` with a holding signed by this node: content it serves."""
        sha = hashlib.sha256(data).hexdigest()
        now = datetime.datetime.now(datetime.timezone.utc).isoformat()
        self.engine.put_blob_signing(sha, base64.b64encode(data).decode(), None, None, self.key_id, now,
                                     str(uuid.uuid4()))
        return sha

    def send_when_reachable(self, key_id: str, text: str) -> str:
        """Ephemeral sends need the recipient's announce; announces come every
        second, so retry until the first has been rooted."""
        deadline = time.monotonic() + DEADLINE_S
        while True:
            try:
                return str(self.edge.send_inline_text(key_id, text))
            except RuntimeError as e:
                if "destination unreachable" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def close(self) -> None:
        """Closes the edge and the engine; a second call does nothing."""
        if hasattr(self, "edge"):
            self.edge.close()
            del self.edge
            self.engine.close()


def serve(data_dir: str, parent_port: int, dsn: Optional[str] = None) -> int:
    """The child's side: a node that obeys one command per input line."""
    def report(**msg: Any) -> None:
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()

    node = EdgeNode("bob", data_dir, free_port(), [f"127.0.0.1:{parent_port}"], dsn=dsn)
    # Inline text is verified (and acknowledged) only when someone listens.
    inbox = node.edge.register_inline_text_handler(lambda sender, text: None)
    report(event="ready", key_id=node.key_id, record=node.key_record())
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["cmd"]
        if op == "trust":
            node.trust(cmd["record"])
            report(event="done")
        elif op == "greet":
            report(event="done", digest=node.send_when_reachable(cmd["to"], cmd["text"]))
        elif op == "hold":
            report(event="done", sha=[node.hold(base64.b64decode(d)) for d in cmd["data"]])
        elif op == "sas":
            report(event="done", words=node.edge.peer_sas(cmd["peer"], 23),
                   digits=node.edge.peer_sas_digits(cmd["peer"], 19))
        elif op == "attest":
            report(event="done", id=node.engine.emit_attestation(json.dumps({
                "attested_key_id": cmd["about"], "attestation_type": "vouches_for", "cohort_scope": "federation",
                "attestation_envelope": {"kind": "vouches_for"}})))
        elif op == "replicate":
            replication = node.edge.start_replication([tuple(p) for p in cmd["pairs"]], cadence_seconds=1)
            report(event="done", count=replication.registered_count())
        elif op == "quit":
            break
    inbox.unsubscribe()
    node.close()
    return 0


class Peer:
    """The child process's node, seen from the test."""

    def __init__(self, data_dir: str, parent_port: int, dsn: Optional[str] = None) -> None:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), data_dir, str(parent_port)] + ([dsn] if dsn else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        ready = self.read()
        self.key_id: str = ready["key_id"]
        self.record: Dict[str, Any] = ready["record"]

    def read(self) -> Dict[str, Any]:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the peer process ended (exit {self.proc.wait()})")
        msg: Dict[str, Any] = json.loads(line)
        return msg

    def ask(self, **cmd: Any) -> Dict[str, Any]:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.read()

    def finish(self) -> int:
        if self.proc.poll() is None:
            try:
                assert self.proc.stdin is not None
                self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        try:
            return self.proc.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


if __name__ == "__main__":
    sys.exit(serve(sys.argv[1], int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None))
