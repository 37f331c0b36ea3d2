"""Two Orvim edges talking over the Reticulum mesh on loopback.

Alice runs in this process and Bob in a child process (one persistence engine
per process), each with its own engine on an embedded SQLite file and its own
hybrid Ed25519 + ML-DSA-65 key. They register each other's signed key
records, then:

1. Bob and Alice send each other a signed inline text; each edge verifies
   what it receives (both signature halves, against the key its directory
   holds for the sender) before its handler sees it.
2. Alice sends a durable inline text; Bob acknowledges it with a signed
   receipt and Alice's queue closes the row.
3. Bob re-checks the exact envelope Alice queued: the sender's key id, both
   signature halves, and the trust decision (Alice's key rooted in his
   directory); then a copy with one word changed is refused.

Everything lives in a temporary directory (the key seeds too, readable by
their owner only) that is removed when the demo ends, however it ends.
The two processes talk to each other only through the mesh on 127.0.0.1;
the parent and the child exchange key records and reports over the child's
standard input and output.
"""
import base64
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Dict, Optional

import orvim_edge
import orvim_persist

DEADLINE_S = 30.0


def write_seed(path: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(os.urandom(32))


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Node:
    """One engine and its edge, with the node's key as the edge's signing key.

    The keyring key and the engine's local key are the same seed under the
    same key id, so the key the engine registers in the directory
    (`register_self_federation_key`) is the very key the edge signs with."""

    def __init__(self, name: str, data_dir: str) -> None:
        os.makedirs(data_dir, mode=0o700)
        keyring = os.path.join(data_dir, "keyring")
        os.makedirs(keyring, mode=0o700)
        os.environ["ORVIM_DATA_DIR"] = data_dir
        os.environ["ORVIM_KEYRING_DIR"] = keyring
        # The demo's keys are throwaway by design: no warning that they live in a
        # temporary folder.
        os.environ["ORVIM_PERSIST_KEYRING_PATH_OK"] = "1"
        ed_seed = os.path.join(keyring, f"{name}.ed25519.key")
        pq_seed = os.path.join(data_dir, f"{name}.mldsa65.seed")
        write_seed(ed_seed)
        write_seed(pq_seed)
        self.engine = orvim_persist.Engine(
            f"sqlite://{os.path.join(data_dir, name + '.db')}", name,
            local_key_id=name, local_key_path=ed_seed,
            local_pqc_key_id=f"{name}-pq", local_pqc_key_path=pq_seed)
        # A node of its own federation: its key is the steward root that its
        # peers choose to trust.
        self.key_id = self.engine.register_self_federation_key("steward", f"demo:{name}")
        self.data_dir = data_dir
        self.name = name
        self.edge: Optional[orvim_edge.Edge] = None

    def start_edge(self, port: int, peers: list[str]) -> orvim_edge.Edge:
        """The edge comes up once the peer's key is in the directory: an
        announce from a key the directory does not hold cannot be rooted,
        and the edge says so as a warning."""
        # A first start: the edge makes its transport identity and says so
        # on standard error (on a node you expected to exist, that line
        # would point at a mistyped path).
        sys.stderr.write(f"{self.name}'s edge starts for the first time: the WARN line that follows says it made "
                         "its transport identity\n")
        sys.stderr.flush()
        self.edge = orvim_edge.init_edge_runtime(
            self.engine, os.path.join(self.data_dir, "transport.identity"),
            listen_addr=f"127.0.0.1:{port}", bootstrap_peers=peers, announce_interval_seconds=1)
        return self.edge

    def key_record(self) -> Dict[str, Any]:
        text = self.engine.lookup_public_key(self.key_id)
        assert text is not None
        record: Dict[str, Any] = json.loads(text)
        return record

    def trust(self, record: Dict[str, Any]) -> None:
        self.engine.put_public_key(json.dumps({"record": record}))

    def close(self) -> None:
        if self.edge is not None:
            self.edge.close()
            self.edge = None
        self.engine.close()


# --- Bob, the child process ---------------------------------------------------

def bob(data_dir: str, alice_port: int) -> int:
    out_lock = threading.Lock()

    def report(**msg: Any) -> None:
        with out_lock:
            sys.stdout.write(json.dumps(msg) + "\n")
            sys.stdout.flush()

    node = Node("bob", data_dir)
    report(event="ready", key_id=node.key_id, record=node.key_record())
    sub = None
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["cmd"] == "trust":
            node.trust(cmd["record"])
            edge = node.start_edge(free_port(), [f"127.0.0.1:{alice_port}"])
            sub = edge.register_inline_text_handler(
                lambda sender, text: report(event="inline", sender=sender, text=text))
            report(event="trusted")
        elif cmd["cmd"] == "greet":
            digest = send_when_reachable(node, cmd["to"], cmd["text"])
            report(event="greeted", digest=digest)
        elif cmd["cmd"] == "verify":
            report(event="verified", **check_envelope(node, cmd["envelope"]))
        elif cmd["cmd"] == "quit":
            break
    if sub is not None:
        sub.unsubscribe()
    node.close()
    return 0


def check_envelope(node: Node, envelope_text: str) -> Dict[str, Any]:
    """What Bob's edge checks on an inbound envelope, shown step by step."""
    env = json.loads(envelope_text)
    sender = env["signing_key_id"]
    signed = node.engine.canonicalize_envelope_for_signing(envelope_text)
    verdict = node.engine.verify_hybrid_via_directory(
        signed, sender, env["signature"], env["signature_pqc"], "strict")
    record_text = node.engine.lookup_public_key(sender)
    assert record_text is not None, f"{sender} is not in Bob's directory"
    record = json.loads(record_text)
    rooting = json.loads(node.engine.root_binding(sender, record["pubkey_ed25519_base64"]))
    tampered = dict(env)
    tampered["body"] = dict(env["body"], text=env["body"]["text"].replace("durable", "forged"))
    refusal: Optional[str] = None
    # The engine logs each refusal it makes; this one is the point of the step.
    sys.stderr.write("Bob checks a tampered copy next: the engine's WARN line about it is the refusal it must make\n")
    sys.stderr.flush()
    try:
        node.engine.verify_hybrid_via_directory(
            node.engine.canonicalize_envelope_for_signing(json.dumps(tampered)), sender,
            env["signature"], env["signature_pqc"], "strict")
    except ValueError as e:
        refusal = str(e)
    return {
        "sender": sender,
        "ed25519_bytes": len(base64.b64decode(env["signature"])),
        "mldsa65_bytes": len(base64.b64decode(env["signature_pqc"])),
        "outcome": verdict["outcome"],
        "rooting": rooting["verdict"],
        "root": [link["key_id"] for link in rooting["chain"]["chain"]] if rooting["verdict"] == "confirmed" else [],
        "tampered_text": tampered["body"]["text"],
        "tampered_refusal": refusal,
    }


# --- Alice, the parent process ------------------------------------------------

class Child:
    def __init__(self, data_dir: str, alice_port: int) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--bob", data_dir, str(alice_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pending: list[Dict[str, Any]] = []

    def send(self, **cmd: Any) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def expect(self, event: str) -> Dict[str, Any]:
        for i, held in enumerate(self.pending):
            if held["event"] == event:
                return self.pending.pop(i)
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            msg: Dict[str, Any] = json.loads(line)
            if msg["event"] == event:
                return msg
            self.pending.append(msg)
        raise RuntimeError(f"Bob's process ended before reporting {event!r}")

    def finish(self) -> int:
        if self.proc.poll() is None:
            try:
                self.send(cmd="quit")
            except BrokenPipeError:
                pass
        try:
            return self.proc.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def send_when_reachable(sender: Node, key_id: str, text: str) -> str:
    """Ephemeral sends need the recipient's announce, rooted in the sender's
    directory; announces come every second, so wait for the first. A rooted
    announce shows in the peer's reachability over the mesh: waiting for it
    there, rather than trying sends, leaves no failed send in the log."""
    assert sender.edge is not None
    deadline = time.monotonic() + DEADLINE_S
    while "orvim-rns-v1" not in sender.edge.peer_reachability(key_id):
        if time.monotonic() > deadline:
            raise RuntimeError(f"no announce of {key_id} within {DEADLINE_S} s")
        time.sleep(0.1)
    return sender.edge.send_inline_text(key_id, text)


def alice(root: str) -> int:
    port = free_port()
    node = Node("alice", os.path.join(root, "alice"))
    child = Child(os.path.join(root, "bob"), port)
    try:
        ready = child.expect("ready")
        bob_id = ready["key_id"]
        node.trust(ready["record"])
        edge = node.start_edge(port, [])
        print(f"orvim_edge {orvim_edge.__version__}: Alice's edge listens on 127.0.0.1:{port} as {node.key_id}")
        child.send(cmd="trust", record=node.key_record())
        child.expect("trusted")
        print(f"Bob's edge started in process {child.proc.pid} as {bob_id}")
        print("each directory holds the other's signed hybrid key record (Ed25519 + ML-DSA-65)")

        inbox: "queue.Queue[tuple[str, str]]" = queue.Queue()
        sub = edge.register_inline_text_handler(lambda sender, text: inbox.put((sender, text)))
        child.send(cmd="greet", to=node.key_id, text="hello Alice, this is Bob")
        child.expect("greeted")
        sender, text = inbox.get(timeout=DEADLINE_S)
        print(f"Alice's handler got {text!r} from {sender}, after her edge verified it")
        sub.unsubscribe()

        digest = send_when_reachable(node, bob_id, "hello Bob, this is Alice")
        print(f"Alice sent a signed inline text (body sha256 {digest[:16]}...)")
        got = child.expect("inline")
        print(f"Bob's handler got {got['text']!r} from {got['sender']}, after his edge verified it")

        handle = edge.send_durable_inline_text(bob_id, "a durable hello")
        print(f"Alice queued a durable inline text (queue id {handle.queue_id})")
        acked = handle.await_ack(int(DEADLINE_S * 1000))
        print(f"Bob's signed receipt closed Alice's queue row: acknowledged={acked}")
        child.expect("inline")

        row = node.engine.outbound_status(handle.queue_id)
        assert row is not None
        child.send(cmd="verify", envelope=row["envelope_bytes"].decode())
        v = child.expect("verified")
        print("Bob re-checks the envelope Alice queued:")
        print(f"  sender key id      {v['sender']}")
        print(f"  Ed25519 half       {v['ed25519_bytes']} bytes, ML-DSA-65 half {v['mldsa65_bytes']} bytes: "
              f"{v['outcome']} (strict policy, both halves required)")
        print(f"  trust decision     {v['rooting']}: key rooted at steward {v['root'][-1] if v['root'] else '?'}")
        if v["tampered_refusal"] is None or not acked:
            print("a tampered copy was accepted, or the receipt never came: this is a fault")
            return 1
        print(f"  tampered copy      text {v['tampered_text']!r} refused: {v['tampered_refusal']}")
    finally:
        code = child.finish()
        node.close()
    return code


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--bob":
        return bob(sys.argv[2], int(sys.argv[3]))
    with tempfile.TemporaryDirectory(prefix="orvim-two-edges-") as root:
        return alice(root)


if __name__ == "__main__":
    sys.exit(main())
