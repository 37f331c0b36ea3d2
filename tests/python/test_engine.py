"""Engine construction, the process singleton, close/reset, fork, the
method frame's binding and conversion errors, the interpreter release, the
consumer registry and change feed, and the capsules."""
import ctypes
import fcntl
import json
import os
import re
import threading
import time

import pytest

import orvim_persist as op


def test_same_config_shares_one_engine(node):
    a = node.engine()
    b = node.engine(cache_mode="proxy")  # not part of the identity: attaches silently
    assert not a.is_closed and not b.is_closed
    a.register_consumer("adapter")
    assert b.consumer_count == 1  # one registry across handles
    a.deregister_consumer("adapter")
    b.close()
    assert a.is_closed and b.is_closed


def test_other_identity_is_refused(node):
    node.engine()
    with pytest.raises(op.EngineConfigMismatch) as e:
        node.engine(local_key_id="someone-else")
    assert str(e.value).startswith("Engine already constructed in this process with a different config")
    with pytest.raises(op.EngineConfigMismatch):
        op.Engine("sqlite::memory:", node.signing_key_id)


def test_closed_engine_refuses_checked_calls(node):
    e = node.engine()
    e.close()
    e.close()  # second close is a no-op
    for call in (lambda: e.public_key_b64(), lambda: e.sign(b"m"), lambda: e.canonicalize_envelope("{}"),
                 lambda: e.engine_handle(), lambda: e.local_key_id()):
        with pytest.raises(op.EngineClosed, match=r"^engine has been closed — construct a new Engine\(\.\.\.\)$"):
            call()
    # A closed engine is checked after argument conversion, before decoding.
    with pytest.raises(TypeError):
        e.canonicalize_envelope(5)
    with pytest.raises(op.EngineClosed):
        e.canonicalize_envelope("not json")
    # Unchecked members keep working.
    assert e.is_closed and e.consumer_count == 0 and e.list_subscriptions() == "{}"
    assert e.keyring_storage_kind() == "software_file"
    # Any configuration builds a new engine afterwards.
    fresh = op.Engine("sqlite::memory:", node.signing_key_id)
    assert not fresh.is_closed


def test_reset_engine(node):
    assert op.reset_engine() is None  # no engine: nothing happens
    e = node.engine()
    op.reset_engine()
    op.reset_engine()
    assert e.is_closed
    with pytest.raises(op.EngineClosed):
        e.public_key_b64()
    other = op.Engine("sqlite::memory:", node.signing_key_id)
    assert not other.is_closed


def test_close_refused_while_consumers_registered(node):
    e = node.engine()
    e.register_consumer("b-adapter")
    e.register_consumer("a-adapter")
    with pytest.raises(RuntimeError) as err:
        e.close()
    assert str(err.value) == ("close() refused — 2 consumer(s) still registered: [a-adapter, b-adapter]. Each "
                              "adapter must deregister_consumer() on teardown, or pass force=True to close anyway.")
    assert not e.is_closed
    e.close(force=True)
    assert e.is_closed


def test_use_across_fork(node):
    e = node.engine()
    parent = os.getpid()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: report what the handle does, then leave without cleanup
        os.close(r)
        try:
            e.public_key_b64()
            out = "no error"
        except op.EngineUsedAcrossFork as x:
            out = "fork:" + str(x)
        except BaseException as x:  # noqa: BLE001 - reported to the parent
            out = "other:" + repr(x)
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    got = os.read(r, 4096).decode()
    os.waitpid(pid, 0)
    assert got.startswith(f"fork:engine was constructed in pid {parent} but used in pid {pid} — a ")
    assert "runtime does not survive fork()" in got
    assert e.public_key_b64()  # the parent's handle is unaffected


def test_a_forked_child_can_let_go_of_the_engine(node):
    # The child has none of the parent's runtime threads; the sweeper and the
    # disk poller run only in the parent. Closing or resetting there and
    # dropping the last handle must not try to stop or join them.
    held = {"e": node.engine(cache_mode="proxy", cache_ttl_seconds=1, disk_pressure={"poll_interval": 5})}
    time.sleep(1.2)  # the sweeper is waiting between passes
    for let_go in ("close", "reset"):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                held["e"].close(force=True) if let_go == "close" else op.reset_engine()
                held.clear()  # the last reference in this process
            except BaseException:  # noqa: BLE001 - reported through the exit status
                code = 3
            os._exit(code)
        assert os.waitpid(pid, 0)[1] == 0, let_go
    assert not held["e"].is_closed and held["e"].public_key_b64()


def test_dsn_refusals_never_show_a_password(node):
    with pytest.raises(ValueError) as e:
        op.Engine("mysql://user:hunter2@db/x", node.signing_key_id)
    assert "hunter2" not in str(e.value)
    assert str(e.value).startswith('unrecognized dsn scheme: "mysql://user:***@db/x"')
    with pytest.raises(RuntimeError) as e:
        op.Engine("postgresql://user:hunter2@db/x", node.signing_key_id)
    assert "hunter2" not in str(e.value)


def test_constructor_argument_refusals(node):
    with pytest.raises(ValueError, match="^local_key_id and local_key_path must both be provided or both omitted$"):
        op.Engine(node.dsn, node.signing_key_id, local_key_id="x")
    with pytest.raises(ValueError, match=r'^invalid cache_mode "lru" \(expected proxy\|cache\|server\)$'):
        op.Engine(node.dsn, node.signing_key_id, cache_mode="lru")
    with pytest.raises(ValueError, match="^disk_pressure must be a dict of overrides$"):
        op.Engine(node.dsn, node.signing_key_id, disk_pressure=[1])
    with pytest.raises(TypeError):
        op.Engine(node.dsn, node.signing_key_id, pqc_sweep_on_init=1)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        op.Engine(node.dsn, node.signing_key_id, cache_ttl_seconds=2**32)
    with pytest.raises(TypeError, match=r"Engine.__new__\(\) missing 1 required positional argument: 'signing_key_id'"):
        op.Engine(node.dsn)
    with pytest.raises(ValueError, match="^signing_key_id must not be empty: it names the keyring key the engine "
                                         "signs with$"):
        op.Engine(node.dsn, "")


ACCEPTED_DISK_KEYS = ("(accepted: warn_free_bytes, crit_free_bytes, stop_free_bytes, host_at_risk_bytes, "
                      "poll_interval, monitor_path)")


@pytest.mark.parametrize("overrides, message", [
    ({"warn_bytes": "3GiB"}, f'disk_pressure: unknown key "warn_bytes" {ACCEPTED_DISK_KEYS}'),
    ({"crit_free_bytes": 5, "pollInterval": 60}, f'disk_pressure: unknown key "pollInterval" {ACCEPTED_DISK_KEYS}'),
    ({5: "3GiB"}, f"disk_pressure: unknown key of type int {ACCEPTED_DISK_KEYS}"),
])
def test_an_unknown_disk_pressure_key_is_refused(node, overrides, message):
    with pytest.raises(ValueError) as info:
        node.engine(disk_pressure=overrides)
    assert str(info.value) == message


@pytest.mark.parametrize("settings", [
    {"disk_pressure": [1]},
    {"disk_pressure": {5: "3GiB"}},
    {"disk_pressure": {"warn_bytes": "3GiB"}},
    {"disk_pressure": {"warn_free_bytes": 1.5}},
    {"cache_mode": "lru"},
    {"max_cache_bytes": "lots"},
])
def test_attaching_ignores_the_settings_of_a_new_engine(node, settings):
    # Only the identity decides an attach; the rest configures an engine that
    # is being built, so an attaching call neither reads nor refuses it.
    first = node.engine()
    second = node.engine(**settings)
    assert not second.is_closed
    assert second.disk_pressure_state()["active"] is False
    assert second.cache_budget_bytes() == first.cache_budget_bytes() == 2**64 - 1


# A malformed variable refuses the construction with its name, even where
# the value would go unused (a TTL outside proxy mode, bytes in server mode).
@pytest.mark.parametrize("env, message", [
    ({"ORVIM_PERSIST_CACHE_BYTES": "lots"}, 'ORVIM_PERSIST_CACHE_BYTES: invalid byte size "lots": no numeric component'),
    ({"ORVIM_PERSIST_CACHE_MODE": "server", "ORVIM_PERSIST_CACHE_BYTES": "5 GB!"},
     'ORVIM_PERSIST_CACHE_BYTES: invalid byte size "5 GB!": unknown unit "gb!"'),
    ({"ORVIM_PERSIST_CACHE_MODE": "lru"},
     'ORVIM_PERSIST_CACHE_MODE: invalid cache mode "lru" (expected proxy|cache|server)'),
    ({"ORVIM_PERSIST_CACHE_MODE": "cache", "ORVIM_PERSIST_CACHE_TTL_SECONDS": "1m"},
     'ORVIM_PERSIST_CACHE_TTL_SECONDS: "1m" is not a whole number of seconds (digits only, 0 to 4294967295)'),
    ({"ORVIM_PERSIST_DISK_WARN_BYTES": "lots"},
     'ORVIM_PERSIST_DISK_WARN_BYTES: invalid byte size "lots": no numeric component'),
    ({"ORVIM_PERSIST_DISK_HOST_AT_RISK_BYTES": ""}, 'ORVIM_PERSIST_DISK_HOST_AT_RISK_BYTES: invalid byte size "": empty'),
    ({"ORVIM_PERSIST_DISK_POLL_INTERVAL": "30s"},
     'ORVIM_PERSIST_DISK_POLL_INTERVAL: "30s" is not a whole number of seconds (digits only, 0 to 9223372036854775807)'),
])
def test_a_malformed_environment_value_is_refused_naming_the_variable(node, monkeypatch, env, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as info:
        node.engine(cache_mode="proxy")
    assert str(info.value) == message
    # Nothing stays behind: with the variable fixed the engine is built.
    for name in env:
        monkeypatch.delenv(name)
    assert not node.engine().is_closed


def test_well_formed_environment_values_take_effect(node, monkeypatch):
    monkeypatch.setenv("ORVIM_PERSIST_CACHE_BYTES", "2 MiB")
    monkeypatch.setenv("ORVIM_PERSIST_DISK_WARN_BYTES", "1 pib")
    e = node.engine()
    assert e.cache_budget_bytes() == 2 * 1024 * 1024
    assert e.disk_pressure_state()["tier"] != "normal"  # no disk has a PiB free


# Binding errors of the method frame: (call, exception, message pattern).
def binding_cases(e):
    return [
        (lambda: e.sign(), TypeError, r"^Engine\.sign\(\) missing 1 required positional argument: 'message'$"),
        (lambda: e.sign(b"x", b"y"), TypeError, r"^Engine\.sign\(\) takes 1 positional arguments but 2 were given$"),
        (lambda: e.close(True, 1), TypeError, r"^Engine\.close\(\) takes from 0 to 1 positional arguments but 2 were given$"),
        (lambda: e.sign(msg=b"x"), TypeError, r"^Engine\.sign\(\) got an unexpected keyword argument 'msg'$"),
        (lambda: e.sign(b"x", message=b"x"), TypeError, r"^Engine\.sign\(\) got multiple values for argument 'message'$"),
        (lambda: e.sign(bytearray(b"x")), TypeError, r"^'bytearray' object is not an instance of 'PyBytes'$"),
        (lambda: e.sign(None), TypeError, r"^'None' is not an instance of 'PyBytes'$"),
        (lambda: e.close(force=1), TypeError, r"object is not an instance of"),
        (lambda: e.register_consumer("n", "orvimgraph"), TypeError, r"^Can't extract `str` to `Vec`$"),
        (lambda: e.set_storage_budget_bytes(-1), OverflowError, r""),
        (lambda: e.verify_hybrid(b"", "", None, "", None), TypeError, r"missing 1 required positional argument: 'policy'"),
    ]


def test_method_binding_and_conversion_errors(node):
    e = node.engine()
    for call, exc, pattern in binding_cases(e):
        with pytest.raises(exc) as info:
            call()
        assert re.search(pattern, str(info.value)), (pattern, str(info.value))
        if exc is not TypeError or "not an instance" in str(info.value) or "Vec" in str(info.value):
            assert any("while processing" in n for n in getattr(info.value, "__notes__", []))


def test_bytes_subclass_is_accepted(node):
    class B(bytes):
        pass

    assert len(node.engine().sign(B(b"m"))) == 64


def test_blocking_call_releases_the_interpreter(node, tmp_path):
    # Hold the bootstrap lock ourselves: the constructor then waits for it, and
    # it must wait with the interpreter released.
    fd = os.open(tmp_path / ".persist-bootstrap.lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    done = threading.Event()
    result = {}

    def construct():
        try:
            result["engine"] = node.engine()
        except BaseException as x:  # noqa: BLE001 - checked below
            result["error"] = x
        done.set()

    t = threading.Thread(target=construct)
    t.start()
    ticks = 0
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        ticks += 1  # pure Python work: only runs if the constructor let go of the interpreter
        time.sleep(0)
    assert not done.is_set(), "construction did not wait for the bootstrap lock"
    fcntl.flock(fd, fcntl.LOCK_UN)
    os.close(fd)
    assert done.wait(30)
    t.join()
    assert "error" not in result, result.get("error")
    assert ticks > 1000


def test_consumer_registry(node):
    e = node.engine()
    e.register_consumer("b", ["dizadozed", "orvimgraph", "dizadozed"])
    e.register_consumer("a", ("orvimgraph",))
    consumers = json.loads(e.list_consumers())
    assert list(consumers) == ["a", "b"]
    assert consumers["b"]["substrates"] == ["dizadozed", "orvimgraph"]
    assert consumers["b"]["registered_at"].endswith("+00:00")
    assert e.substrate_owner("orvimgraph") == "a"
    assert e.substrate_owner("rododazaz") is None and e.substrate_owner("nope") is None
    assert e.deregister_consumer("a") and not e.deregister_consumer("a")
    e.register_consumer("x" * 256)
    refusals = [
        (lambda: e.register_consumer(""), "consumer name must be non-empty"),
        (lambda: e.register_consumer("x" * 257), "consumer name too long (257 bytes, max 256)"),
        (lambda: e.register_consumer("c", ["OrvimGraph"]),
         'unknown substrate family "OrvimGraph" — must be one of ["rododazaz", "rododazaz_secrets", '
         '"rododazaz_derived", "orvimgraph", "dizadozed"]'),
    ]
    for call, message in refusals:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
    for i in range(e.consumer_count, 64):
        e.register_consumer(f"c{i:02d}")
    e.register_consumer("c10")  # re-registering succeeds when full
    with pytest.raises(RuntimeError, match=r"^consumer registry full \(64\)"):
        e.register_consumer("one-too-many")


def test_change_feed(node):
    e = node.engine()
    seen = []

    def good(sub, ev):
        seen.append((sub, ev))

    def bad(sub, ev):
        raise RuntimeError("subscriber broke")

    assert e.subscribe("orvimgraph", good) == 0
    assert e.subscribe("orvimgraph", bad) == 1
    assert e.subscribe("orvimgraph", good) == 2
    assert e.publish_change("orvimgraph", "not json at all") == 3
    assert seen == [("orvimgraph", "not json at all")] * 2
    assert e.publish_change("dizadozed", "{}") == 0
    assert e.unsubscribe(0) and not e.unsubscribe(0)
    for i in range(8):
        e.subscribe("dizadozed", good)
    assert list(json.loads(e.list_subscriptions())) == ["1", "10", "2", "3", "4", "5", "6", "7", "8", "9"]
    with pytest.raises(ValueError, match="^callback must be callable$"):
        e.subscribe("orvimgraph", 5)
    e.close()
    assert e.unsubscribe(1) and e.subscription_count == 9
    with pytest.raises(op.EngineClosed):
        e.publish_change("orvimgraph", "{}")


def test_change_feed_goes_on_past_exceptions_that_do_not_print(node, capfd):
    # The warning names the exception as text; a message that is not valid
    # UTF-8, or a __str__ that itself raises, must not end the publish.
    e = node.engine()
    seen = []

    class Mute(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    def surrogate(sub, ev):
        raise ValueError("broken \ud800 text")

    def mute(sub, ev):
        raise Mute()

    for cb in (surrogate, mute, lambda sub, ev: seen.append(ev)):
        e.subscribe("dizadozed", cb)
    assert e.publish_change("dizadozed", "after") == 3
    assert seen == ["after"]
    warnings = [l for l in capfd.readouterr().err.splitlines()
                if "change-feed subscriber callback raised; continuing" in l]
    assert len(warnings) == 2
    assert "broken \\ud800 text" in warnings[0]


def capsule_pointer(cap, name: bytes):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(cap, name)


def test_capsules(node):
    e = node.engine(pqc=False)
    names = {
        "executor_capsule": "orvim_persist::executor_capsule_v1",
        "runtime_handle_capsule": "orvim_persist::runtime_handle",
        "blob_storage_capsule": "orvim_persist::blob_storage",
        "outbound_queue_capsule": "orvim_persist::outbound_queue",
        "federation_directory_capsule": "orvim_persist::federation_directory",
        "keyring_signer_capsule": "orvim_persist::keyring_signer",
        "local_signer_capsule": "orvim_persist::local_signer",
    }
    caps = {m: getattr(e, m)() for m in names}
    for m, name in names.items():
        assert capsule_pointer(caps[m], name.encode())
    # Storage capsules carry the back-end kind word first: 1 for SQLite.
    kind = ctypes.cast(capsule_pointer(caps["blob_storage_capsule"], b"orvim_persist::blob_storage"),
                       ctypes.POINTER(ctypes.c_uint64))[0]
    assert kind == 1
    # Two executor capsules, one table, interface version 1: the capsule
    # points at the executor record (data pointer, then table).
    tables = []
    for cap in (e.executor_capsule(), e.executor_capsule()):
        executor = capsule_pointer(cap, b"orvim_persist::executor_capsule_v1")
        data, vtable = ctypes.cast(executor, ctypes.POINTER(ctypes.c_void_p))[0:2]
        assert data and vtable
        version = ctypes.cast(vtable, ctypes.POINTER(ctypes.c_uint64))[0]
        tables.append((vtable, version))
    assert tables[0] == tables[1] and tables[0][1] == 1
    with pytest.raises(ValueError, match="^trust_scoring_unavailable$"):
        e.trust_scoring_capsule()
    # Capsules outlive close and still work on a closed engine.
    e.close()
    assert e.executor_capsule() is not None
    op.reset_engine()
    del caps


def test_local_signer_capsule_needs_a_local_key(node):
    e = op.Engine(node.dsn, node.signing_key_id)
    with pytest.raises(ValueError, match="^local_signer_unavailable$"):
        e.local_signer_capsule()


def test_budget_cache_and_disk_pressure(node):
    e = node.engine(cache_mode=" Proxy ")
    assert e.cache_budget_bytes() == 104857600
    e.set_storage_budget_bytes(2**64 - 1)
    assert e.cache_budget_bytes() == 2**64 - 1
    e.set_storage_budget_bytes(5000)
    e.set_storage_budget_bytes(5000)
    assert e.cache_budget_bytes() == 5000
    e.set_trust_threshold(1)  # an int is a float argument
    assert e.disk_pressure_state() == {"active": False, "free_bytes": 2**64 - 1, "tier": "normal",
                                       "refuses_proxy_writes": False, "refuses_proxy_serves": False,
                                       "force_evicts_proxy": False}
    handle = e.engine_handle()
    handle.close()
    for call in (e.cache_budget_bytes, e.disk_pressure_state, lambda: e.set_trust_threshold(0.5)):
        with pytest.raises(op.EngineClosed):
            call()


def test_disk_pressure_monitor_from_overrides(node):
    e = node.engine(disk_pressure={"warn_free_bytes": "3GiB", "poll_interval": "soon"})
    state = e.disk_pressure_state()
    assert state["active"] is True
    assert state["free_bytes"] < 2**64 - 1
    assert state["tier"] in {"normal", "warn", "crit", "stop", "host_at_risk"}
    op.reset_engine()
    with pytest.raises(ValueError, match=r"^disk_pressure\.warn_free_bytes must be a byte string or int$"):
        node.engine(disk_pressure={"warn_free_bytes": 1.5})
