"""A refused argument raises the exception and text callers of a native
module expect, with nothing put in front of the text: the interpreter's own
refusal for integers and floats, the fixed texts for the rest (the instance
refusals, a str for a list, a range narrower than 64 bits, a NUL in a file
name, the modules' tuple and member shapes). The argument is named only by
the note "while processing '<argument>'". Both modules, every kind of
conversion the binding makes."""
import pytest

import orvim_edge as oe
import orvim_persist
from test_edge_runtime import add_peer, node_engine, start

U64_MAX = 2**64 - 1
RANGE = "out of range integral type conversion attempted"


@pytest.fixture
def engine(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVIM_PERSIST_KEYRING_PATH_OK", "1")
    e = node_engine(f"sqlite://{tmp_path / 'node.db'}", tmp_path)
    yield e
    e.close()


def dsn(tmp_path):
    return f"sqlite://{tmp_path / 'other.db'}"


# (call, class, argument, message); `call` gets the engine and a tmp path.
PERSIST = [
    (lambda e, t: orvim_persist.Engine(123, "node"), TypeError, "dsn",
     "'int' object is not an instance of 'str'"),
    (lambda e, t: orvim_persist.Engine(dsn(t), "node", max_cache_bytes=1000), TypeError, "max_cache_bytes",
     "'int' object is not an instance of 'str'"),
    (lambda e, t: orvim_persist.Engine(dsn(t) + "\0x", "node"), ValueError, "dsn",
     "embedded null byte"),
    (lambda e, t: e.lookup_public_key(5), TypeError, "key_id",
     "'int' object is not an instance of 'str'"),
    (lambda e, t: e.lookup_public_key(None), TypeError, "key_id",
     "'None' is not an instance of 'str'"),
    (lambda e, t: e.sign(bytearray(b"x")), TypeError, "message",
     "'bytearray' object is not an instance of 'PyBytes'"),
    (lambda e, t: e.close(force=1), TypeError, "force",
     "'int' object is not an instance of 'PyBool'"),
    (lambda e, t: e.register_consumer("n", "orvimgraph"), TypeError, "substrates",
     "Can't extract `str` to `Vec`"),
    (lambda e, t: e.register_consumer("n", ["a", 3]), TypeError, "substrates",
     "'int' object is not an instance of 'str'"),
    (lambda e, t: e.set_storage_budget_bytes("1"), TypeError, "budget",
     "'str' object cannot be interpreted as an integer"),
    (lambda e, t: e.set_storage_budget_bytes(None), TypeError, "budget",
     "'NoneType' object cannot be interpreted as an integer"),
    (lambda e, t: e.set_storage_budget_bytes(-1), OverflowError, "budget",
     "can't convert negative int to unsigned"),
    (lambda e, t: e.set_storage_budget_bytes(U64_MAX + 1), OverflowError, "budget",
     "int too big to convert"),
    (lambda e, t: e.fetch_trace_events_page(limit=2**63), OverflowError, "limit",
     "Python int too large to convert to C long"),
    (lambda e, t: e.fetch_trace_events_page(limit=-2**63 - 1), OverflowError, "limit",
     "Python int too large to convert to C long"),
    (lambda e, t: e.fetch_trace_events_page(limit=1.0), TypeError, "limit",
     "'float' object cannot be interpreted as an integer"),
    (lambda e, t: e.get_calibration_bundle_by_version(2**31), OverflowError, "version",
     RANGE),
    (lambda e, t: e.set_trust_threshold("high"), TypeError, "threshold",
     "must be real number, not str"),
    (lambda e, t: e.set_trust_threshold(10**400), OverflowError, "threshold",
     "int too large to convert to float"),
]

EDGE = [
    (lambda e, t: oe.init_edge_runtime(e, str(t / "id"), replay_window_seconds=-1), OverflowError,
     "replay_window_seconds",
     "can't convert negative int to unsigned"),
    (lambda e, t: oe.StoreAndForward(max_queued_per_destination=2**32), OverflowError,
     "max_queued_per_destination",
     RANGE),
    (lambda e, t: oe.StoreAndForward().drain(None, 1), TypeError, "dest",
     "'None' is not an instance of 'str'"),
    (lambda e, t: oe.plan_layered_by_policy([], (0, 0, 256)), OverflowError, "chunk_layer",
     RANGE),
    (lambda e, t: oe.plan_layered_by_policy("ab", (0, 0, 0)), TypeError, "participants_with_policy",
     "'str' object cannot be converted to 'Sequence'"),
    (lambda e, t: oe.plan_layered_by_policy([("a",)], (0, 0, 0)), TypeError, "participants_with_policy",
     "expected a (key_id, (spatial, temporal, quality)) tuple, got 'tuple'"),
    (lambda e, t: oe.plan_layered_by_policy([], [0, 0, 0]), TypeError, "chunk_layer",
     "'list' object cannot be converted to 'PyTuple'"),
    (lambda e, t: oe.plan_layered_by_policy([], (0, 0)), TypeError, "chunk_layer",
     "expected tuple of length 3, but got tuple of length 2"),
    (lambda e, t: oe.AvSession.create(bytes(32), "me", "peer"), TypeError, "initial_members",
     "Can't extract `str` to `Vec`"),
    (lambda e, t: oe.AvSession.create(bytes(32), "me", 7), TypeError, "initial_members",
     "'int' object cannot be converted to 'Sequence'"),
    (lambda e, t: oe.AvSession.create(bytes(32), "me", [("peer", bytes(32))]), TypeError, "initial_members",
     "expected a (key_id, x25519_pub, mlkem768_pub) tuple, got 'tuple'"),
]


def check(call, exc, param, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("call, exc, param, message", PERSIST + EDGE, ids=[c[3] for c in PERSIST + EDGE])
def test_a_refused_argument_raises_the_expected_text_with_the_note(engine, tmp_path, call, exc, param, message):
    check(lambda: call(engine, tmp_path), exc, param, message)


def test_edge_methods_name_the_argument(engine, tmp_path):
    add_peer(engine, "peer-x")
    with start(engine, tmp_path) as edge:
        handle = edge.send_durable_inline_text("peer-x", "queued")
        for call, exc, param, message in [
            (lambda: edge.send_inline_text(123, "x"), TypeError, "recipient_key_id",
             "'int' object is not an instance of 'str'"),
            (lambda: handle.await_ack(-1), OverflowError, "timeout_ms",
             "can't convert negative int to unsigned"),
            (lambda: handle.await_ack(1.5), TypeError, "timeout_ms",
             "'float' object cannot be interpreted as an integer"),
            # A deadline the monotonic clock cannot hold is refused, not waited for forever
            # (a check of the module's own, so its own text).
            (lambda: handle.await_ack(2**64 - 1), OverflowError, "timeout_ms",
             "must be within the monotonic clock's range, got 18446744073709551615"),
        ]:
            check(call, exc, param, message)


def test_the_argument_named_is_the_one_that_failed(engine):
    # An argument's own conversion may call into the module: the inner call
    # names its own argument, and the outer failure still names the outer one.
    inner = []

    class Budget:
        def __index__(self):
            with pytest.raises(TypeError) as info:
                engine.lookup_public_key(5)
            inner.append((str(info.value), info.value.__notes__))
            return -1

    check(lambda: engine.set_storage_budget_bytes(Budget()), OverflowError, "budget",
          "can't convert negative int to unsigned")
    assert inner == [("'int' object is not an instance of 'str'", ["while processing 'key_id'"])]

    # A value's own failing conversion passes unchanged, with the note.
    class Broken:
        def __index__(self):
            raise ValueError("no index today")

    check(lambda: engine.set_storage_budget_bytes(Broken()), ValueError, "budget", "no index today")
