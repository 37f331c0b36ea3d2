"""Three edges replicating over the mesh for a long time, measured from outside.

    PYTHONPATH=build/release/python python3 tests/python/replication_soak.py \
        --minutes 30 --cadence 2 --announce 1 --out /tmp/soak

Each edge runs in its own process (one engine per process) with its own
SQLite file, and replicates keys and attestations with the other two every
`--cadence` seconds. The edges reach each other only through byte-counting
TCP relays in this process (A listens; B listens and dials A; C dials A and
B), so the bytes reported are the bytes on the wire, framing included.

Every minute: an idle window (no new records) gives the wire bytes per idle
round; then a few new records, each emitted by one edge, give the time until
both other edges hold it. The edges' warnings go to `<out>/<name>.log`;
"Retry queue full" lines are counted as they appear. At the end one edge is
frozen (SIGSTOP: its connections stay up, it answers nothing), and the
others' `ReplicationHandle.stop` (A) and the dropping of an edge whose
replication still runs (B) are timed.
Before replication starts, a window of announces alone gives the baseline
that the per-round figures subtract.

One JSON line per minute and a summary go to standard output."""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional

KINDS = ["key", "attestation"]


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


# --- the child: one edge --------------------------------------------------------

def child(name: str, data_dir: str, port: int, peers: List[str], announce: int) -> int:
    import orvim_edge
    import orvim_persist

    def report(**msg: Any) -> None:
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()

    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    keyring = os.path.join(data_dir, "keyring")
    os.makedirs(keyring, mode=0o700, exist_ok=True)
    os.environ["ORVIM_DATA_DIR"] = data_dir
    os.environ["ORVIM_KEYRING_DIR"] = keyring
    seeds = []
    for path in (os.path.join(keyring, f"{name}.ed25519.key"), os.path.join(data_dir, f"{name}.mldsa65.seed")):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(32))
        seeds.append(path)
    engine = orvim_persist.Engine(f"sqlite://{os.path.join(data_dir, name + '.db')}", name, local_key_id=name,
                                  local_key_path=seeds[0], local_pqc_key_id=f"{name}-pq",
                                  local_pqc_key_path=seeds[1])
    key_id = engine.register_self_federation_key("steward", f"soak:{name}")
    edge: Optional[Any] = orvim_edge.init_edge_runtime(
        engine, os.path.join(data_dir, "transport.identity"), listen_addr=f"127.0.0.1:{port}",
        bootstrap_peers=peers, announce_interval_seconds=announce)
    handle = None
    watched: Dict[str, str] = {}  # attestation id -> subject key id
    lock = threading.Lock()

    def watch_loop() -> None:
        while True:
            with lock:
                pending = dict(watched)
            for att, about in pending.items():
                items = json.loads(engine.list_attestations_for(about))["items"]
                if any(i["attestation_id"] == att for i in items):
                    with lock:
                        watched.pop(att, None)
                    report(event="seen", id=att, at=time.monotonic())
            time.sleep(0.02)

    threading.Thread(target=watch_loop, daemon=True).start()
    report(event="ready", key_id=key_id, record=json.loads(engine.lookup_public_key(key_id)))
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["cmd"]
        if op == "trust":
            engine.put_public_key(json.dumps({"record": cmd["record"]}))
            report(event="done")
        elif op == "replicate":
            handle = edge.start_replication([tuple(p) for p in cmd["pairs"]], cadence_seconds=cmd["cadence"])
            report(event="done", count=handle.registered_count())
        elif op == "attest":
            at = time.monotonic()
            made = engine.emit_attestation(json.dumps({
                "attested_key_id": cmd["about"], "attestation_type": "vouches_for", "cohort_scope": "federation",
                "attestation_envelope": {"kind": "vouches_for", "n": cmd["n"]}}))
            report(event="done", id=made, at=at)
        elif op == "watch":
            with lock:
                watched[cmd["id"]] = cmd["about"]
            report(event="done")
        elif op == "stop_replication":
            t0 = time.monotonic()
            if handle is not None:
                handle.stop()
            report(event="done", seconds=time.monotonic() - t0)
        elif op == "drop_edge":
            t0 = time.monotonic()
            edge.close()
            edge = None
            report(event="done", seconds=time.monotonic() - t0)
        elif op == "quit":
            break
    os._exit(0)  # the watcher thread may hold the engine; the parent only needs the exit


# --- the parent -------------------------------------------------------------------

class Relay:
    """Listens on a port of its own and joins each connection to `target`,
    counting the bytes that pass in both directions. While `cut` is set,
    what the dialling side sends is read and dropped (the other direction
    still passes): a path that works one way only."""

    def __init__(self, target: int) -> None:
        self.target = target
        self.bytes = 0
        self.lock = threading.Lock()
        self.cut = threading.Event()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = int(self.server.getsockname()[1])
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return  # closed
            try:
                up = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                conn.close()  # the edge is not listening yet; its peer dials again
                continue
            for a, b, cuttable in ((conn, up, True), (up, conn, False)):
                threading.Thread(target=self.pump, args=(a, b, cuttable), daemon=True).start()

    def pump(self, src: socket.socket, dst: socket.socket, cuttable: bool) -> None:
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if cuttable and self.cut.is_set():
                    continue
                with self.lock:
                    self.bytes += len(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def total(self) -> int:
        with self.lock:
            return self.bytes


class Edge:
    def __init__(self, name: str, root: str, port: int, peers: List[int], announce: int, out: str) -> None:
        self.name = name
        self.log_path = os.path.join(out, f"{name}.log")
        self.log = open(self.log_path, "w")
        env = dict(os.environ, ORVIM_EDGE_LOG="warn")
        args = [sys.executable, os.path.abspath(__file__), "--child", name, os.path.join(root, name), str(port),
                str(announce)] + [f"127.0.0.1:{p}" for p in peers]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                     bufsize=1, env=env)
        self.events: List[Dict[str, Any]] = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        ready = self.expect("ready")
        self.key_id: str = ready["key_id"]
        self.record = ready["record"]

    def read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            with self.cond:
                self.events.append(json.loads(line))
                self.cond.notify_all()

    def expect(self, event: str, timeout: float = 120.0, **match: Any) -> Dict[str, Any]:
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, e in enumerate(self.events):
                    if e["event"] == event and all(e.get(k) == v for k, v in match.items()):
                        return self.events.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.name}: no {event} {match}")
                self.cond.wait(left)

    def ask(self, **cmd: Any) -> Dict[str, Any]:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.expect("done")

    def overflows(self) -> int:
        with open(self.log_path) as f:
            return sum(1 for line in f if "Retry queue full" in line)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30.0)
    ap.add_argument("--cadence", type=int, default=2)
    ap.add_argument("--announce", type=int, default=1)
    ap.add_argument("--idle", type=float, default=30.0, help="idle window each minute, seconds")
    ap.add_argument("--probes", type=int, default=4, help="records propagated each minute")
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    out = a.out or tempfile.mkdtemp(prefix="orvim-soak-")
    os.makedirs(out, exist_ok=True)
    root = tempfile.mkdtemp(prefix="orvim-soak-data-")
    ports = {n: free_port() for n in "abc"}
    relays = {"ba": Relay(ports["a"]), "ca": Relay(ports["a"]), "cb": Relay(ports["b"])}
    edges = {
        "a": Edge("a", root, ports["a"], [], a.announce, out),
        "b": Edge("b", root, ports["b"], [relays["ba"].port], a.announce, out),
        "c": Edge("c", root, ports["c"], [relays["ca"].port, relays["cb"].port], a.announce, out),
    }
    names = list(edges)

    def wire() -> int:
        return sum(r.total() for r in relays.values())

    def emit(line: Dict[str, Any]) -> None:
        print(json.dumps(line), flush=True)

    for n, e in edges.items():
        for m, f in edges.items():
            if n != m:
                e.ask(cmd="trust", record=f.record)
    # Announces alone: the baseline.
    time.sleep(max(5.0, 3.0 * a.announce))
    w0, t0 = wire(), time.monotonic()
    time.sleep(max(10.0, 5.0 * a.announce))
    baseline = (wire() - w0) / (time.monotonic() - t0)
    for n, e in edges.items():
        pairs = [[edges[m].key_id, k] for m in names if m != n for k in KINDS]
        e.ask(cmd="replicate", pairs=pairs, cadence=a.cadence)
    rounds_per_s = 6 * len(KINDS) / a.cadence
    emit({"baseline_bytes_per_s": round(baseline), "rounds_per_s": rounds_per_s, "out": out})

    n_probe = 0
    all_props: List[float] = []
    per_round: List[float] = []

    def probe() -> float:
        nonlocal n_probe
        origin = names[n_probe % 3]
        about = names[(n_probe + 1) % 3]
        others = [m for m in names if m != origin]
        n_probe += 1
        made = edges[origin].ask(cmd="attest", about=edges[about].key_id, n=n_probe)
        for m in others:
            edges[m].ask(cmd="watch", id=made["id"], about=edges[about].key_id)
        seen = [edges[m].expect("seen", timeout=600.0, id=made["id"])["at"] for m in others]
        return max(seen) - made["at"]

    # The first record shows every pair's rounds running.
    first = probe()
    emit({"first_propagation_s": round(first, 3)})
    start = time.monotonic()
    minute = 0
    while time.monotonic() - start < a.minutes * 60:
        minute += 1
        m0 = time.monotonic()
        w0 = wire()
        time.sleep(a.idle)
        idle_rate = (wire() - w0) / (time.monotonic() - m0)
        props = []
        for _ in range(a.probes):
            props.append(probe())
            time.sleep(a.cadence * 0.37)
        while time.monotonic() - m0 < 60.0:
            time.sleep(0.2)
        all_props += props
        per_round.append((idle_rate - baseline) / rounds_per_s)
        emit({"minute": minute, "idle_wire_bytes_per_s": round(idle_rate),
              "replication_bytes_per_idle_round": round(per_round[-1]),
              "propagation_s": [round(p, 3) for p in props],
              "retry_queue_overflows": {n: e.overflows() for n, e in edges.items()}})

    # C freezes: its connections stay up and it answers nothing.
    os.kill(edges["c"].proc.pid, signal.SIGSTOP)
    time.sleep(3 * a.cadence)
    # A stops its replication; B drops its edge with its replication still
    # running, then stops it.
    stops = {"a": edges["a"].ask(cmd="stop_replication")["seconds"]}
    drop = edges["b"].ask(cmd="drop_edge")["seconds"]
    stops["b_after_drop"] = edges["b"].ask(cmd="stop_replication")["seconds"]
    os.kill(edges["c"].proc.pid, signal.SIGCONT)
    overflows = {n: e.overflows() for n, e in edges.items()}
    for e in edges.values():
        try:
            assert e.proc.stdin is not None
            e.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            e.proc.stdin.flush()
        except (OSError, ValueError):
            pass
        try:
            e.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            e.proc.kill()
    emit({"summary": {
        "minutes": a.minutes, "cadence_s": a.cadence, "announce_s": a.announce,
        "retry_queue_overflows": overflows,
        "propagation_s": {"records": len(all_props), "mean": round(sum(all_props) / max(len(all_props), 1), 3),
                          "max": round(max(all_props, default=0.0), 3),
                          "over_two_cadences": sum(1 for p in all_props if p > 2 * a.cadence)},
        "replication_bytes_per_idle_round": {"first_minute": round(per_round[0]) if per_round else None,
                                             "last_minute": round(per_round[-1]) if per_round else None,
                                             "max": round(max(per_round, default=0.0))},
        "stop_replication_s": stops, "drop_edge_s": drop}})
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        sys.exit(child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[6:], int(sys.argv[5])))
    sys.exit(main())
