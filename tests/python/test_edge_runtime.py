"""The Edge object in one process: start-up argument checks and hand-off
failures, the sending methods' results and refusals, inline-text handlers and
their threads, close, the context manager and drop, and the interpreter being
released while a call waits."""
import base64
import ctypes
import gc
import hashlib
import json
import shutil
import signal
import os
import pathlib
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import orvim_edge as oe
import orvim_persist
from durable_harness import wait_for
from edge_stub_check import check_stubs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def native_threads():
    """Names of this process's threads as the kernel knows them."""
    tasks = pathlib.Path("/proc/self/task")
    names = []
    for t in tasks.iterdir():
        try:
            names.append((t / "comm").read_text().strip())
        except FileNotFoundError:
            pass  # ended while listed
    return sorted(names)


def start(engine, tmp_path, **kw):
    args = dict(listen_addr=f"127.0.0.1:{free_port()}", announce_interval_seconds=1)
    args.update(kw)
    return oe.init_edge_runtime(engine, str(tmp_path / "transport.id"), **args)


def node_engine(dsn, tmp_path):
    """An engine whose keyring key and local key are one seed under one key
    id, registered in its own directory: the key the edge signs with."""
    keyring = pathlib.Path(os.environ["ORVIM_KEYRING_DIR"])
    keyring.mkdir(mode=0o700, exist_ok=True)
    seed = keyring / "edge-node.ed25519.key"
    seed.write_bytes(os.urandom(32))
    seed.chmod(0o600)
    pq = tmp_path / "pq.seed"
    pq.write_bytes(os.urandom(32))
    e = orvim_persist.Engine(dsn, "edge-node", local_key_id="edge-node", local_key_path=str(seed),
                             local_pqc_key_id="edge-node-pq", local_pqc_key_path=str(pq))
    e.register_self_federation_key("steward", "test:edge-node")
    return e


@pytest.fixture
def engine(tmp_path):
    e = node_engine(f"sqlite://{tmp_path / 'edge.db'}", tmp_path)
    yield e
    e.close()


@pytest.fixture
def edge(engine, tmp_path):
    return start(engine, tmp_path)


def ed25519_pub():
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    raw = Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def add_peer(engine, key_id):
    engine.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": ed25519_pub(),
                                            "identity_type": "agent", "transport_identity": None}))


class Wrapped:
    """An engine whose hand-off methods can be replaced one at a time."""

    def __init__(self, engine, **overrides):
        self._engine = engine
        self._overrides = overrides

    def __getattr__(self, name):
        if name in self._overrides:
            value = self._overrides[name]
            if value is None:
                raise AttributeError(name)
            return value
        return getattr(self._engine, name)


def raising(exc):
    def f():
        raise exc
    return f


class _VTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint64), ("spawn", ctypes.c_void_p), ("drop", ctypes.c_void_p)]


class _Executor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(_VTable))]


def executor_capsule_of_version(version):
    """A capsule laid out as the engine's executor capsule (its pointer is
    the executor record itself), with another interface version; the objects
    behind it live as long as the function."""
    vt = _VTable(version, None, None)
    ex = _Executor(None, ctypes.pointer(vt))
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    keep = (vt, ex)

    def capsule():
        _ = keep
        return new(ctypes.addressof(ex), b"orvim_persist::executor_capsule_v1", None)
    return capsule


def test_init_refuses_bad_arguments_and_unusable_engines(engine, tmp_path):
    idp = str(tmp_path / "t.id")
    https_ok = dict(https_listen_addr="127.0.0.1:1", https_dev_self_signed=True, https_bearer_secret=b"s")
    peer = {"key_id": "k", "pubkey_ed25519_base64": "AAAA"}
    cases = [
        # Step 1 comes before step 2, whatever else is wrong.
        (dict(disable_reticulum=True, https_listen_addr="nope", agent_mode="bad"), ValueError,
         "https_listen_addr parse: invalid socket address syntax"),
        (dict(disable_reticulum=True, agent_mode="bad", local_instance_role="bad"), ValueError,
         "disable_reticulum=True requires https_listen_addr to be set (an edge with no transports cannot send or "
         "receive)"),
        (dict(local_instance_role="Auto"), ValueError,
         "local_instance_role must be one of 'auto'/'server'/'client', got \"Auto\""),
        (dict(disable_reticulum=True, local_instance_name="shared", **https_ok), ValueError,
         "local_instance_name is set but disable_reticulum=True — shared-instance mode is a Reticulum-transport "
         "configuration and has no effect without Reticulum"),
        (dict(agent_mode="Proxy"), ValueError, "agent_mode must be one of 'client'/'proxy'/'server', got \"Proxy\""),
        (dict(canonical_bootstrap_peers=[{"alias": "a"}]), ValueError, "canonical_bootstrap_peers: missing key_id"),
        (dict(canonical_bootstrap_peers=[{"key_id": 5}]), ValueError,
         "canonical_bootstrap_peers.key_id: 'int' object is not an instance of 'str'"),
        (dict(canonical_bootstrap_peers=[{"key_id": "k"}]), ValueError,
         "canonical_bootstrap_peers[k]: missing pubkey_ed25519_base64"),
        (dict(canonical_bootstrap_peers=[dict(peer, description=3)]), ValueError,
         "canonical_bootstrap_peers[k].description: 'int' object is not an instance of 'str'"),
        (dict(hybrid_policy="STRICT"), ValueError,
         "unknown hybrid_policy \"STRICT\"; expected one of \"strict\" / \"soft\" / \"ed25519_fallback\""),
        # A refused address gets the parser's text; host names are not resolved.
        (dict(listen_addr="localhost:4242"), ValueError, "listen_addr parse: invalid socket address syntax"),
        (dict(listen_addr="127.0.0.1"), ValueError, "listen_addr parse: invalid socket address syntax"),
        (dict(bootstrap_peers=["127.0.0.1:1", "localhost:4242"]), ValueError,
         "bootstrap_peers entry \"localhost:4242\" parse: invalid socket address syntax"),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc) as e:
            oe.init_edge_runtime(engine, idp, **kwargs)
        assert str(e.value) == text, kwargs

    # Conversion errors name the argument; a str is not a sequence of str.
    # They come before every step, the checks of bad values included.
    for kwargs, exc, name in [(dict(bootstrap_peers="127.0.0.1:1"), TypeError, "bootstrap_peers"),
                              (dict(canonical_bootstrap_peers="k", agent_mode="bad"), TypeError,
                               "canonical_bootstrap_peers"),
                              (dict(canonical_bootstrap_peers=5, disable_reticulum=True), TypeError,
                               "canonical_bootstrap_peers"),
                              (dict(trust_recursion_depth=256), OverflowError, "trust_recursion_depth"),
                              (dict(announce_interval_seconds=-1), OverflowError, "announce_interval_seconds"),
                              (dict(https_bearer_secret="text"), TypeError, "https_bearer_secret")]:
        with pytest.raises(exc) as e:
            oe.init_edge_runtime(engine, idp, **kwargs)
        assert name in " ".join(getattr(e.value, "__notes__", [])) + str(e.value), kwargs

    # Without the runtime handle method any object, an engine or not, is taken
    # for an engine from before that method.
    too_old_runtime = ("orvim_persist is too old: the engine has no runtime_handle_capsule() method, offered since "
                       "orvim-persist 2.8.0 (needed to share the engine's runtime across the two modules); upgrade "
                       "orvim-persist to 3.13.0 or later, the floor this edge module supports")
    for not_engine in ["engine", None, Wrapped, Wrapped(engine, runtime_handle_capsule=None)]:
        with pytest.raises(RuntimeError) as e:
            oe.init_edge_runtime(not_engine, idp)
        assert type(e.value) is RuntimeError and str(e.value) == too_old_runtime, not_engine

    unusable = [
        # The other needed handles are not tested for: a missing one is a call
        # that raised.
        (dict(keyring_signer_capsule=None), TypeError,
         "engine doesn't expose keyring_signer_capsule method (persist 2.7.0+ cohabitation surface required): "
         "keyring_signer_capsule"),
        (dict(executor_capsule=None), RuntimeError,
         "orvim_persist is too old: the engine has no executor_capsule() method, offered since orvim-persist 3.13.0 "
         "(needed for the version-checked task spawner); upgrade orvim-persist to 3.13.0 or later, the floor this "
         "edge module supports"),
        (dict(runtime_handle_capsule=lambda: 7), TypeError,
         "engine.runtime_handle_capsule() did not return a PyCapsule (got int); persist 2.7.0+ cohabitation "
         "contract violated"),
        (dict(federation_directory_capsule=raising(KeyError("boom"))), TypeError,
         "engine doesn't expose federation_directory_capsule method (persist 2.7.0+ cohabitation surface "
         "required): 'boom'"),
        (dict(outbound_queue_capsule=engine.executor_capsule), TypeError,
         "engine.outbound_queue_capsule(): pointer_checked: PyCapsule_GetPointer called with incorrect name"),
        (dict(executor_capsule=executor_capsule_of_version(2)), RuntimeError,
         "persist executor_capsule ABI version mismatch — capsule v2, edge expects v1; upgrade orvim-persist or "
         "pin edge to a compatible floor"),
        (dict(trust_scoring_capsule=raising(ValueError("other"))), TypeError,
         "engine.trust_scoring_capsule() raised: other"),
        (dict(local_signer_capsule=lambda: "x"), TypeError,
         "engine.local_signer_capsule() did not return a PyCapsule (got str); persist 3.1.1 cohabitation contract "
         "violated"),
    ]
    for overrides, exc, text in unusable:
        with pytest.raises(exc) as e:
            oe.init_edge_runtime(Wrapped(engine, **overrides), idp)
        assert str(e.value) == text, overrides

    # A missing trust gate or local signer is not an error.
    edge = oe.init_edge_runtime(Wrapped(engine, trust_scoring_capsule=None, local_signer_capsule=None), idp,
                                listen_addr=f"127.0.0.1:{free_port()}")
    assert edge.engine()._engine is engine


STALL = "ORVIM_EDGE_RUN_ASYNC_STALL_WARN_MS"
DROPS = "ORVIM_EDGE_FAULT_DROP_RECEIPTS"
LEVELS = "expected one of off, error, warn, info, debug, trace"


@pytest.mark.parametrize("env, text", [
    ({"ORVIM_EDGE_LOG": "bogus"}, 'ORVIM_EDGE_LOG="bogus": not a log level; ' + LEVELS),
    ({"ORVIM_EDGE_LOG": "WARN"}, 'ORVIM_EDGE_LOG="WARN": not a log level; ' + LEVELS),
    ({"ORVIM_EDGE_LOG": ""}, 'ORVIM_EDGE_LOG="": not a log level; ' + LEVELS),
    ({DROPS: "abc"}, DROPS + '="abc": not a whole number; expected a count from 0 to 1000000'),
    ({DROPS: ""}, DROPS + '="": not a whole number; expected a count from 0 to 1000000'),
    ({DROPS: "1000001"}, DROPS + '="1000001": above 1000000; expected a count from 0 to 1000000'),
    # The first bad variable is named, even when arguments are bad too.
    ({"ORVIM_EDGE_LOG": "loud", DROPS: "x"}, 'ORVIM_EDGE_LOG="loud": not a log level; ' + LEVELS),
])
def test_a_malformed_edge_variable_stops_the_start_naming_it(engine, tmp_path, monkeypatch, env, text):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as e:
        oe.init_edge_runtime(engine, str(tmp_path / "t.id"), agent_mode="bad")
    assert str(e.value) == text


@pytest.mark.parametrize("stall", ["+250", "5s"])
def test_well_formed_edge_variables_start_the_edge(engine, tmp_path, monkeypatch, stall):
    # A stall threshold that does not parse is the default, not an error.
    for name, value in [("ORVIM_EDGE_LOG", "off"), (STALL, stall), (DROPS, "1000000")]:
        monkeypatch.setenv(name, value)
    edge = start(engine, tmp_path)
    edge.close()


def test_a_taken_listen_port_fails_the_node_start(engine, tmp_path):
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        with pytest.raises(RuntimeError) as e:
            start(engine, tmp_path, listen_addr=f"127.0.0.1:{port}")
    assert str(e.value) == ("ReticulumTransport::new: transport-level i/o error: reticulum node start: I/O "
                            "error: Address already in use")


def test_edge_object_sends_scopes_and_close(engine, edge, tmp_path):
    with pytest.raises(TypeError):
        oe.Edge()
    assert oe.Edge.crate_version() == "7.0.7" == oe.__version__
    assert edge.engine() is engine

    scopes = [((), {}, {"kind": "self"}),
              ((None, True), {}, {"kind": "family"}),
              (("alpha", True), {}, {"kind": "cohort", "cohort_id": "alpha"}),
              ((), {"active_community_id": ""}, {"kind": "cohort", "cohort_id": ""}),
              ((None,), {"in_family_context": False}, {"kind": "self"})]
    for args, kw, want in scopes:
        got = edge.resolve_default_scope(*args, **kw)
        assert got == want and list(got) == list(want)

    # A durable send only queues (to a key the directory knows: the queue
    # refuses others): the row holds the digest the handle reports.
    with pytest.raises(RuntimeError, match="^send_durable_inline_text: persist error: enqueue_outbound: "):
        edge.send_durable_inline_text("peer-x", "to an unknown key")
    add_peer(engine, "peer-x")
    h = edge.send_durable_inline_text("peer-x", "queued hello")
    row = engine.outbound_status(h.queue_id)
    # The body holds the entry's durable id beside the text.
    durable_id = json.loads(row["envelope_bytes"])["body"]["durable_id"]
    assert len(durable_id) == 32
    body = '{"durable_id":"%s","text":"queued hello"}' % durable_id
    assert h.body_sha256() == hashlib.sha256(body.encode()).hexdigest()
    assert row["body_sha256"] == bytes.fromhex(h.body_sha256()) and row["message_type"] == "InlineText"
    assert row["destination_key_id"] == "peer-x" and row["status"] in ("pending", "sending")
    assert len(row["envelope_bytes"]) == row["body_size_bytes"]
    assert h.is_acknowledged() is False
    # A zero timeout is one query and no pause: were each call to wait one
    # 50 ms poll interval, 100 of them would take at least 5 s; a busy
    # machine slows the queries, but not by that much.
    t0 = time.monotonic()
    assert [h.await_ack(0) for _ in range(100)] == [False] * 100
    assert time.monotonic() - t0 < 5

    # Nobody to reach: the transport's refusal, under the method's prefix.
    with pytest.raises(RuntimeError, match="^send_inline_text: transport error: destination unreachable: "):
        edge.send_inline_text("peer-x", "hi")
    # The resolved scope is only reported: whatever the caller's context
    # resolves to (self only by default, a cohort the peer is not in), the
    # text goes out as send_inline_text's does and meets the same transport.
    engine.update_peer_policy("peer-x", json.dumps({"cohort_scope": {"kind": "cohort", "cohort_id": "alpha"}}))
    for args in [(), ("alpha",), ("beta",), (None, True)]:
        with pytest.raises(RuntimeError, match="^send_inline_text_with_outcome: transport error: destination "
                                               "unreachable: "):
            edge.send_inline_text_with_outcome("peer-x", "hi", *args)

    for call, name in [(lambda: edge.send_inline_text("p", 5), "text"),
                       (lambda: edge.send_durable_inline_text(None, "t"), "recipient_key_id"),
                       (lambda: edge.send_inline_text_with_outcome("p", "t", in_family_context="yes"),
                        "in_family_context"),
                       (lambda: edge.send_inline_text("p"), "text")]:
        with pytest.raises(TypeError) as e:
            call()
        assert name in " ".join(getattr(e.value, "__notes__", [])) + str(e.value)

    # close keeps the edge running; the context manager closes and lets
    # exceptions through.
    assert edge.close() is None and edge.close() is None
    with pytest.raises(KeyError):
        with edge as same:
            assert same is edge
            raise KeyError("inside")
    assert edge.send_durable_inline_text("peer-x", "after close").queue_id


def test_inline_text_handlers_and_their_threads(edge):
    before = edge.inline_text_subscriber_count()
    with pytest.raises(ValueError, match="^callback must be callable$"):
        edge.register_inline_text_handler(5)
    assert edge.inline_text_subscriber_count() == before
    a = edge.register_inline_text_handler(lambda s, t: None)
    b = edge.register_inline_text_handler(print)
    assert b.id == a.id + 1 and edge.inline_text_subscriber_count() == before + 2
    # A joined drainer can still be listed for a moment after its join, so
    # the thread counts are polled.
    def drainers(n):
        wait_for(lambda: native_threads().count("orvim-edge-inli") == n, f"{n} drainers: {native_threads()}")

    drainers(2)
    assert a.unsubscribe() is None and a.unsubscribe() is None
    assert edge.inline_text_subscriber_count() == before + 1
    drainers(1)
    with pytest.raises(ZeroDivisionError):
        with b as same:
            assert same is b
            1 / 0
    assert edge.inline_text_subscriber_count() == before
    drainers(0)


def test_dropping_the_edge_leaves_no_thread_behind(engine, tmp_path):
    gc.collect()  # edges of earlier tests that only the collector frees
    baseline = native_threads()
    # Without a runtime directory the shared instance's socket lives beside
    # the identity file, and a socket path must stay short.
    short = pathlib.Path(tempfile.mkdtemp(prefix="oe-", dir="/tmp"))
    edge = start(engine, short, local_instance_name=f"inst-{os.getpid()}")
    handle = edge.register_inline_text_handler(lambda s, t: None)
    assert native_threads() != baseline
    # The lease's heartbeat carries its own name (the kernel takes at most 15 characters).
    assert "orvim-edge-beat" in native_threads()
    del handle
    assert leases(tmp_path) == [f"inst-{os.getpid()}"]
    edge.close()  # gives the lease back and stops its heartbeat
    assert leases(tmp_path) == []
    del edge
    gc.collect()
    # A joined thread can still be listed for a moment after its join.
    wait_for(lambda: native_threads() == baseline, f"threads left: {native_threads()} vs {baseline}")
    shutil.rmtree(short)


def leases(tmp_path):
    with sqlite3.connect(f"file:{tmp_path / 'edge.db'}?mode=ro", uri=True) as db:
        return [r[0] for r in db.execute("SELECT instance_name FROM shared_instance_leases")]


def test_a_start_that_fails_after_its_election_keeps_the_lease_and_stops_its_heartbeat(engine, tmp_path):
    """The lease won by a start that then fails (here its HTTPS port is
    taken) is not given back: it ages out after the staleness window, as a
    holder's that ended without close(). Its heartbeat stops with the start."""
    gc.collect()
    baseline = native_threads()
    short = pathlib.Path(tempfile.mkdtemp(prefix="oe-", dir="/tmp"))
    name = f"failed-{os.getpid()}"
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(RuntimeError, match="^HttpsTransport::listen: "):
            start(engine, short, local_instance_name=name, https_listen_addr=f"127.0.0.1:{taken.getsockname()[1]}",
                  https_dev_self_signed=True, https_bearer_secret=b"s" * 32)
    gc.collect()
    assert leases(tmp_path) == [name]
    wait_for(lambda: native_threads() == baseline, f"threads left: {native_threads()} vs {baseline}")
    shutil.rmtree(short)


def test_a_waiting_call_lets_other_python_threads_run(engine, edge):
    add_peer(engine, "silent-peer")
    h = edge.send_durable_inline_text("silent-peer", "never acknowledged")
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        t0 = time.monotonic()
        assert h.await_ack(400) is False
        assert time.monotonic() - t0 >= 0.4
    finally:
        stop.set()
        t.join()
    # Counting ran all the while, not only between polls.
    assert ticks > 100000

    # Ctrl-C ends a long wait, and the edge goes on working. The handler is
    # set here: a process started in the background by a non-interactive
    # shell inherits SIGINT ignored, and Python then leaves it ignored. The
    # timer starts inside the block, so however late the signal comes it
    # cannot escape as an interrupt of the whole session.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    try:
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            h.await_ack(60000)
        assert time.monotonic() - t0 < 5
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert h.is_acknowledged() is False
    assert edge.send_durable_inline_text("silent-peer", "still working").queue_id


def test_canonical_bootstrap_peers_are_written_at_every_start(engine, tmp_path):
    key, other = ed25519_pub(), ed25519_pub()

    class Entry:
        key_id = "boot-obj"
        alias = None
        pubkey_ed25519_base64 = key
        description = None

        def __getitem__(self, name):
            return {"alias": "from item"}[name]

    peers = [{"key_id": "boot-dict", "pubkey_ed25519_base64": other, "alias": "north",
              "description": "met at camp"}, Entry()]
    start(engine, tmp_path, canonical_bootstrap_peers=peers)
    first = json.loads(engine.peer_metadata_for_json("boot-dict"))
    assert (first["alias"], first["notes"]) == ("north", "met at camp")
    assert json.loads(engine.peer_metadata_for_json("boot-obj"))["alias"] == "from item"
    # A soft removal does not outlive the next start: the peer is canonical.
    engine.remove_peer_record("boot-dict", False)
    assert engine.peer_metadata_for_json("boot-dict") is None
    start(engine, tmp_path, canonical_bootstrap_peers=peers)
    again = json.loads(engine.peer_metadata_for_json("boot-dict"))
    assert (again["alias"], again["notes"]) == ("north", "met at camp")


def test_none_stands_for_every_left_out_start_argument_at_run_time_and_in_the_stubs(engine, tmp_path):
    """None means "left out" for every optional argument of init_edge_runtime;
    the stubs must say so too, or a script that passes None (as the
    configuration guide allows) is refused by mypy --strict while it runs."""
    import inspect

    defaulted = [n for n, p in inspect.signature(oe.init_edge_runtime).parameters.items()
                 if p.default is not inspect.Parameter.empty and p.default is not None]
    assert {"listen_addr", "bootstrap_peers", "hybrid_policy", "agent_mode", "disable_reticulum",
            "durable_delivery_workers", "https_allow_unauthenticated"} <= set(defaulted)
    # listen_addr=None would take the default 0.0.0.0:4242, which another
    # test may hold; every other argument goes in as None.
    edge = start(engine, tmp_path, **{n: None for n in defaulted if n != "listen_addr"})
    assert edge.metrics_snapshot()["transport_listening"] == {"orvim-rns-v1": 1}
    del edge
    gc.collect()
    nones = ", ".join(f"{n}=None" for n in defaulted)
    check_stubs(
        tmp_path,
        "import orvim_edge as oe\nimport orvim_persist\n"
        "def run(engine: orvim_persist.Engine) -> oe.Edge:\n"
        f"    return oe.init_edge_runtime(engine, 'id', {nones})\n",
        "import orvim_edge as oe\nimport orvim_persist\n"
        "def run(engine: orvim_persist.Engine) -> None:\n"
        "    oe.init_edge_runtime(engine, 'id', listen_addr=4242)\n"
        "    oe.init_edge_runtime(engine, 'id', disable_reticulum='no')\n",
        bad_lines=2)


def test_mypy_accepts_a_script_using_the_edge_stubs(tmp_path):
    check_stubs(
        tmp_path,
        "import orvim_edge as oe\n"
        "import orvim_persist\n"
        "def run(engine: orvim_persist.Engine) -> bool:\n"
        "    with oe.init_edge_runtime(engine, 'id', bootstrap_peers=['127.0.0.1:1']) as edge:\n"
        "        digest: str = edge.send_inline_text('k', 'hi')\n"
        "        h: oe.DurableHandle = edge.send_durable_inline_text('k', digest)\n"
        "        scope: dict[str, str] = edge.resolve_default_scope(None, True)\n"
        "        with edge.register_inline_text_handler(lambda s, t: None) as sub:\n"
        "            n: int = sub.id + edge.inline_text_subscriber_count()\n"
        "        return h.await_ack(100) and bool(scope) and n > 0 and oe.Edge.crate_version() == '7.0.7'\n",
        # A bytes text, no engine, and one peer given as a plain str (a
        # sequence of one-letter strings): each fails at run time.
        "import orvim_edge as oe\nimport orvim_persist\n"
        "def f(e: oe.Edge, engine: orvim_persist.Engine) -> None:\n"
        "    e.send_inline_text('k', b'x')\n"
        "    oe.init_edge_runtime(None, 'id')\n"
        "    oe.init_edge_runtime(engine, 'id', bootstrap_peers='127.0.0.1:1')\n",
        bad_lines=3)


class _Buffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]


class _Status(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", _Buffer)]


def c_call(op_name):
    """Calls the exported operation `op_name` that takes only a status;
    returns (status code, result or error bytes)."""
    lib = ctypes.CDLL(str(pathlib.Path(oe.__file__).parent / "liborvim.so"))
    op = getattr(lib, op_name)
    op.restype, op.argtypes = _Buffer, [ctypes.POINTER(_Status)]
    free = lib.orvim_edge_buffer_free
    free.restype, free.argtypes = None, [_Buffer, ctypes.POINTER(_Status)]
    st = _Status(0, _Buffer(0, 0, None))
    out = op(ctypes.byref(st))
    buf = out if st.code == 0 else st.error_buf
    data = ctypes.string_at(buf.data, buf.len) if buf.len else b""
    free(buf, ctypes.byref(_Status(0, _Buffer(0, 0, None))))
    return st.code, data


ONE_EDGE = ("init_edge_runtime: an Edge is already running in this process (one edge per process: the C interface "
            "reaches one edge, and a second would sign and announce as the same federation key); let the first Edge "
            "go (del it; it stops once collected) before starting another")


def test_one_edge_per_process_and_the_c_interface_reaches_it_while_it_lives(engine, tmp_path):
    def metrics():
        return c_call("orvim_edge_op_metrics_snapshot")

    def attempts():
        code, data = metrics()
        assert code == 0
        name = b"reachability.attempts_total"
        at = data.index(name) + len(name)
        return int.from_bytes(data[at:at + 8], "big")

    def fail_a_send(edge):
        with pytest.raises(RuntimeError):
            edge.send_inline_text("nobody", "x")

    gc.collect()
    assert metrics()[0] != 0  # no edge yet (or only dropped ones)
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    first = start(engine, tmp_path / "one")
    assert metrics()[0] == 0
    # A second edge would announce and sign as the same key, and the C
    # interface could reach only one of them: refused, before it starts
    # anything, also after close() (which only gives a lease back).
    for _ in range(2):
        with pytest.raises(ValueError) as e:
            start(engine, tmp_path / "two")
        assert str(e.value) == ONE_EDGE
        first.close()
    fail_a_send(first)
    assert attempts() == 1  # the C view is still the first edge
    # An Edge that only a reference cycle holds does not stand in the way.
    cycle = [first]
    cycle.append(cycle)
    del first, cycle
    second = start(engine, tmp_path / "two")
    assert attempts() == 0  # the new edge, fresh
    fail_a_send(second)
    assert attempts() == 1
    del second
    gc.collect()
    code, text = metrics()
    assert code != 0 and b"not initialized" in text
    engine.close()




HTTPS_START_FAILURES = {
    # The port is taken by someone else.
    "port taken": lambda root, held: (
        dict(https_listen_addr=f"127.0.0.1:{held}", https_dev_self_signed=True),
        f"HttpsTransport::listen: transport-level i/o error: HTTPS listen on 127.0.0.1:{held}: Address already in "
        "use"),
    "no certificate file": lambda root, held: (
        dict(https_listen_addr=f"127.0.0.1:{free_port()}", https_tls_cert_path=str(root / "absent.pem"),
             https_tls_key_path=str(root / "key.pem")),
        f"HttpsTransport::listen: transport configuration error: read cert chain {root / 'absent.pem'}: No such "
        "file or directory"),
    "a file holding no certificate": lambda root, held: (
        dict(https_listen_addr=f"127.0.0.1:{free_port()}", https_tls_cert_path=str(root / "key.pem"),
             https_tls_key_path=str(root / "key.pem")),
        f"HttpsTransport::listen: transport configuration error: no certificates parsed from {root / 'key.pem'}"),
}


@pytest.mark.parametrize("case", list(HTTPS_START_FAILURES))
def test_an_https_transport_that_cannot_start_fails_the_start_and_leaves_nothing_running(engine, tmp_path, case,
                                                                                         capfd):
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + bytes(range(32))  # an Ed25519 key
    (tmp_path / "key.pem").write_text("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(pkcs8).decode()
                                      + "\n-----END PRIVATE KEY-----\n")
    # Process-wide helpers an edge starts once are up before the count.
    warm = start(engine, tmp_path)
    del warm
    gc.collect()
    baseline = native_threads()
    mesh = free_port()
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        kwargs, text = HTTPS_START_FAILURES[case](tmp_path, held.getsockname()[1])
        with pytest.raises(RuntimeError) as e:
            start(engine, tmp_path, listen_addr=f"127.0.0.1:{mesh}", https_bearer_secret=b"on", **kwargs)
    assert str(e.value) == text
    # Nothing of it runs: no thread, no mesh port, nothing for the C
    # interface, and no claim on the process's one edge.
    wait_for(lambda: native_threads() == baseline, f"threads left: {native_threads()} vs {baseline}")
    # The exception is the one report: no transport that never started is
    # said to have stopped.
    printed = capfd.readouterr().err
    assert "transport stopped listening" not in printed and "transport listen ended" not in printed, printed
    with socket.socket() as s:
        s.bind(("127.0.0.1", mesh))
    code, why = c_call("orvim_edge_op_metrics_snapshot")
    assert code != 0 and b"not initialized" in why
    edge = start(engine, tmp_path, listen_addr=f"127.0.0.1:{mesh}")
    assert edge.metrics_snapshot()["transport_listening"] == {"orvim-rns-v1": 1}


OPEN_ROUTE = ("https_listen_addr needs https_bearer_secret or https_mtls_required=True (the inbound route would take "
              "envelopes from anyone); pass https_allow_unauthenticated=True to serve it open on purpose")


def post_inbound(port, body=b"{}"):
    import http.client
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the development certificate
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    try:
        conn.request("POST", "/edge/inbound", body=body)
        return conn.getresponse().status
    finally:
        conn.close()


def test_an_open_inbound_route_is_refused_unless_asked_for_by_name(engine, tmp_path):
    port = free_port()
    https = dict(disable_reticulum=True, https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True)
    for refused in (https, dict(https, https_allow_unauthenticated=False)):
        with pytest.raises(ValueError) as e:
            start(engine, tmp_path, **refused)
        assert str(e.value) == OPEN_ROUTE
    # Asked for: the route takes a post without any token.
    edge = start(engine, tmp_path, https_allow_unauthenticated=True, **https)
    assert post_inbound(port) == 202
    del edge
    gc.collect()
    # With a bearer check the opt-in changes nothing: a post without a token is refused.
    edge = start(engine, tmp_path, https_allow_unauthenticated=True, https_bearer_secret=b"on", **https)
    assert post_inbound(port) == 401


def test_a_closed_engine_is_refused_with_engine_closed_and_nothing_starts(engine, tmp_path):
    gc.collect()  # an edge of an earlier test still waiting to be collected
    mesh = free_port()
    engine.close()
    with pytest.raises(orvim_persist.EngineClosed, match="engine is closed"):
        start(engine, tmp_path, listen_addr=f"127.0.0.1:{mesh}")
    # Nothing ran: no identity written, the mesh port free, no edge for the C
    # interface, and the process's one edge is still to be had.
    assert not (tmp_path / "transport.id").exists()
    with socket.socket() as s:
        s.bind(("127.0.0.1", mesh))
    code, why = c_call("orvim_edge_op_metrics_snapshot")
    assert code != 0 and b"not initialized" in why


# A child with an HTTPS edge whose listening socket is shut under it, as a
# socket that dies would: what the edge reports, and what it prints.
STOPPING_CHILD = r"""
import json, os, pathlib, socket, sys
sys.path.insert(0, sys.argv[2])
import orvim_edge, orvim_persist
from test_edge_runtime import node_engine, c_call, free_port, wait_for
root = pathlib.Path(sys.argv[1])
engine = node_engine(f"sqlite://{root / 'edge.db'}", root)
port = free_port()
edge = orvim_edge.init_edge_runtime(engine, str(root / "t.id"), listen_addr=f"127.0.0.1:{free_port()}",
                                    https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                                    https_bearer_secret=b"on")
before = edge.metrics_snapshot()["transport_listening"]
for fd in map(int, os.listdir("/proc/self/fd")):
    try:
        s = socket.socket(fileno=fd)
    except OSError:
        continue
    try:
        if s.type == socket.SOCK_STREAM and s.getsockname()[1:2] == (port,):
            s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    finally:
        s.detach()
wait_for(lambda: edge.metrics_snapshot()["transport_listening"]["http"] == 0, "the stop was never seen")
code, listed = c_call("orvim_edge_op_transport_list")
print(json.dumps({"before": before, "after": edge.metrics_snapshot()["transport_listening"],
                  "listed": listed.decode("latin-1")}), flush=True)
"""


@pytest.mark.parametrize("env, printed", [({}, True), ({"ORVIM_EDGE_LOG": "off"}, False)])
def test_a_transport_that_stops_later_is_printed_by_default_and_reported(tmp_path, env, printed):
    run_env = dict(os.environ, **env)
    if "ORVIM_EDGE_LOG" not in env:
        run_env.pop("ORVIM_EDGE_LOG", None)
    run_env["ORVIM_KEYRING_DIR"] = str(tmp_path / "keyring")
    run_env["ORVIM_DATA_DIR"] = str(tmp_path)
    run_env["ORVIM_PERSIST_KEYRING_PATH_OK"] = "1"
    proc = subprocess.run([sys.executable, "-c", STOPPING_CHILD, str(tmp_path), str(pathlib.Path(__file__).parent)],
                          env=run_env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = json.loads(proc.stdout)
    assert got["before"] == {"orvim-rns-v1": 1, "http": 1}
    assert got["after"] == {"orvim-rns-v1": 1, "http": 0}
    assert '{"kind":"http","state":"stopped","error":"transport-level i/o error: ' in got["listed"]
    assert '{"kind":"orvim-rns-v1"}' in got["listed"]
    line = "ERROR orvim_edge::edge: transport stopped listening transport_id=http error=transport-level i/o error: "
    assert (line in proc.stderr) == printed, proc.stderr


def test_interpreter_exit_with_a_live_edge_ends_cleanly(tmp_path):
    """An edge, a handler and a queued send left alive at exit: the process
    ends at once and normally."""
    script = tmp_path / "leave_alive.py"
    script.write_text(
        "import os, sys, socket\n"
        "import orvim_edge, orvim_persist\n"
        "root = sys.argv[1]\n"
        "os.environ['ORVIM_DATA_DIR'] = root\n"
        "os.environ['ORVIM_KEYRING_DIR'] = root + '/k'\n"
        "os.makedirs(root + '/k', mode=0o700)\n"
        "for p in ('/k/n.ed25519.key', '/pq'):\n"
        "    fd = os.open(root + p, os.O_WRONLY | os.O_CREAT, 0o600); os.write(fd, os.urandom(32)); os.close(fd)\n"
        "e = orvim_persist.Engine('sqlite://' + root + '/n.db', 'n', local_key_id='n', local_key_path=root + "
        "'/k/n.ed25519.key', local_pqc_key_id='n-pq', local_pqc_key_path=root + '/pq')\n"
        "me = e.register_self_federation_key('steward', 'n')\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()\n"
        "edge = orvim_edge.init_edge_runtime(e, root + '/t.id', listen_addr=f'127.0.0.1:{port}')\n"
        "sub = edge.register_inline_text_handler(print)\n"
        "h = edge.send_durable_inline_text(me, 'left behind')\n"
        "print('up', flush=True)\n")
    t0 = time.monotonic()
    out = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "up\n", out.stdout + out.stderr
    assert time.monotonic() - t0 < 20


def test_an_edge_over_a_postgres_engine_queues_its_durable_sends(pg_dsn, tmp_path):
    """The hand-off carries the Postgres back end too: the edge starts and
    its durable sends land in the server's queue, read back through the
    engine."""
    e = node_engine(pg_dsn, tmp_path)
    try:
        with start(e, tmp_path) as edge:
            add_peer(e, "peer-pg")
            h = edge.send_durable_inline_text("peer-pg", "queued on the server")
            row = e.outbound_status(h.queue_id)
            assert row["destination_key_id"] == "peer-pg" and row["message_type"] == "InlineText"
            assert row["body_sha256"] == bytes.fromhex(h.body_sha256())
            with pytest.raises(RuntimeError, match="^send_durable_inline_text: persist error: enqueue_outbound: "):
                edge.send_durable_inline_text("nobody-known", "refused")
    finally:
        e.close()


# A subscription whose last reference goes while its waiter thread hands
# over an outcome: the future it was serving belonged to a loop that has
# since closed, and only that future's callback kept the subscription. The
# waiter frees it, so the subscription must end without joining its own
# thread.
FEED_DROPPED_BY_ITS_WAITER = r"""
import asyncio, pathlib, sys, threading
sys.path.insert(0, sys.argv[2])
from test_edge_runtime import free_port, node_engine, start

tmp = pathlib.Path(sys.argv[1])
engine = node_engine(f"sqlite://{tmp / 'edge.db'}", tmp)
port = free_port()
edge = start(engine, tmp, listen_addr=f"127.0.0.1:{port}")
freed = threading.Event()

class Freed:
    def __del__(self):
        freed.set()

async def arm():
    sub = edge.subscribe_interface_events()
    fut = sub.__anext__()
    fut.add_done_callback(lambda f, keep=(sub, Freed()): None)

asyncio.run(arm())
del edge  # the edge stops and its event channels close: the waiter hands over the end
print("freed" if freed.wait(30) else "still held", flush=True)
"""


def test_a_subscription_freed_by_its_own_waiter_thread_ends_cleanly(tmp_path):
    proc = subprocess.run([sys.executable, "-c", FEED_DROPPED_BY_ITS_WAITER, str(tmp_path),
                           str(pathlib.Path(__file__).parent)],
                          env=dict(os.environ), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "freed"
