"""The interpreter exits while daemon threads are inside module calls.

At exit the interpreter ends every daemon thread that asks for its lock
again, with a thread exit that unwinds the thread's stack. A thread inside a
call that released the lock (signing, a directory lookup) asks for it on the
way out; one inside the scrubber callback asks for it while running Python
code. Either way the process must end as the interpreter decides (status 0,
or death by SIGINT after an unhandled KeyboardInterrupt), never with
"terminate called ..." or a fatal error. The race is timing-dependent, so
each ending is tried many times."""
import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

RUNS = 20

CHILD = r"""
import os, sys, threading, time
sys.path.insert(0, {tests_dir!r})
import orvim_persist
from test_debug_canonicalize import batch_body, make_trace

root = {root!r}
os.environ["ORVIM_DATA_DIR"] = root
os.environ["ORVIM_KEYRING_DIR"] = os.path.join(root, "keyring")
for name in ("ed", "pq"):
    with open(os.path.join(root, name), "wb") as f:
        f.write(os.urandom(32))
import persist_test_hooks
persist_test_hooks.provision_keyring_key("node-key")  # ingest signs with it

def scrubber(batch):
    time.sleep(0.0005)  # gives the lock up inside the callback
    return batch, 0

engine = orvim_persist.Engine(
    "sqlite://" + os.path.join(root, "db"), "node-key", scrubber=scrubber,
    local_key_id="local", local_key_path=os.path.join(root, "ed"),
    local_pqc_key_id="local-pq", local_pqc_key_path=os.path.join(root, "pq"))
key_id = engine.register_self_federation_key("node", "test:node")
body = batch_body([make_trace("t1", level="detailed")], level="detailed")

calls = {{
    "pqc_sign": lambda: engine.local_pqc_sign(b"m" * 512),
    "lookup": lambda: engine.lookup_public_key(key_id),
    "scrub": lambda: engine.receive_and_persist(body, pre_verified=True),
}}
running = []
for name, call in calls.items():
    for _ in range(2):
        entered = threading.Event()
        def loop(call=call, entered=entered):
            while True:
                call()
                entered.set()
        threading.Thread(target=loop, daemon=True).start()
        running.append(entered)
for entered in running:
    entered.wait()
time.sleep(0.02)
{ending}
"""

ENDINGS = {
    "return": ("sys.exit(0)", 0),
    "keyboard_interrupt": ("raise KeyboardInterrupt", -signal.SIGINT),
}


def run_child_output(script, root):
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=root)
    return proc.returncode, proc.stdout, proc.stderr


def run_child(script, root):
    rc, _, err = run_child_output(script, root)
    return rc, err


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_exit_with_daemon_threads_inside_calls_is_clean(tmp_path, ending):
    code, want = ENDINGS[ending]
    scripts = []
    for i in range(RUNS):
        root = tmp_path / f"run{i}"
        root.mkdir()
        scripts.append((CHILD.format(tests_dir=str(Path(__file__).parent), root=str(root), ending=code), root))
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda a: run_child(*a), scripts))
    bad = [(rc, err[-600:]) for rc, err in results if rc != want or "terminate called" in err or "Fatal" in err]
    assert not bad, f"{len(bad)} of {RUNS} runs ended badly; first: {bad[0]}"


# An edge the interpreter never collects (its handler's closure holds the
# script's globals, which hold the edge and, through the handler's C++ side,
# the closure again: a cycle the collector cannot see; or a daemon thread
# holds it, its replication handle and a relay node) ran its transport,
# delivery and replication threads on through exit(), while the C runtime
# destroyed static objects: a node thread logging a lost connection into them
# crashed the process. Every edge must stop as the interpreter's exit begins.
# The hook registered before the modules are imported runs after theirs and
# lists the threads left. An edge that is dropped while the interpreter
# finalises, after that stop, must end as cleanly.
EDGE_CHILD = r"""
import atexit, os, pathlib, socket, threading

def threads_left():
    names = []
    for t in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((t / "comm").read_text().strip())
        except FileNotFoundError:
            pass
    relays = sorted(pathlib.Path({root!r}).glob("orvim-edge-pyrelay-*"))
    print("left:", relays, sorted(n for n in names if n.startswith(("reticulum", "orvim-edge-dlv", "orvim-repl"))), flush=True)
atexit.register(threads_left)

import orvim_edge, orvim_persist
root = {root!r}
os.environ["ORVIM_DATA_DIR"] = root
os.environ["ORVIM_KEYRING_DIR"] = os.path.join(root, "keyring")
os.environ["TMPDIR"] = root
os.makedirs(os.environ["ORVIM_KEYRING_DIR"], mode=0o700)
for path in (os.path.join(root, "keyring", "n.ed25519.key"), os.path.join(root, "pq")):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(os.urandom(32))
engine = orvim_persist.Engine("sqlite://" + os.path.join(root, "db"), "n", local_key_id="n",
                              local_key_path=os.path.join(root, "keyring", "n.ed25519.key"),
                              local_pqc_key_id="n-pq", local_pqc_key_path=os.path.join(root, "pq"))
engine.register_self_federation_key("steward", "test:n")
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
edge = orvim_edge.init_edge_runtime(engine, os.path.join(root, "transport.id"), listen_addr=f"127.0.0.1:{{port}}")
{hold}
print("running", flush=True)
"""

EDGE_HOLDS = {
    "cycle_through_a_handler": "handle = edge.register_inline_text_handler(lambda s, t: edge.signer_key_id())",
    "dropped_at_finalisation": "pass",
    "held_by_a_daemon_thread": "threading.Thread(target=lambda held=(edge, edge.start_replication([]), "
                               "orvim_edge.RelayNode.with_synthetic_node(bytes(16))): threading.Event().wait(), "
                               "daemon=True).start()",
}


@pytest.mark.parametrize("hold", sorted(EDGE_HOLDS))
def test_no_edge_thread_outlives_the_interpreter(tmp_path, hold):
    script = EDGE_CHILD.format(root=str(tmp_path), hold=EDGE_HOLDS[hold])
    rc, out, err = run_child_output(script, tmp_path)
    assert rc == 0, err[-2000:]
    assert "running" in out, err[-2000:]
    assert "left: [] []" in out, out + err[-2000:]
