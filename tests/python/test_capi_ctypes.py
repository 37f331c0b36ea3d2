"""The exported C interface through ctypes, as a foreign host loads it.

Without an edge, every family is called on its refusal paths: version,
checksums, buffers, futures, NotInitialized from each operation family,
argument failures named by argument, and the refused operations. Then a
test-only fixture library (built beside the core) starts a running edge
that has rooted a second one over TCP loopback, and every operation family
is called against it. The exported symbol list is checked against the
interface's table with nm.
"""

import ctypes
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def _find_library():
    for entry in [*sys.path, os.environ.get("PYTHONPATH", "")]:
        for part in entry.split(os.pathsep):
            if part and (Path(part) / "liborvim.so").is_file():
                return Path(part) / "liborvim.so"
    built = Path(__file__).resolve().parents[2] / "build" / "release" / "python" / "liborvim.so"
    return built if built.is_file() else None


LIB_PATH = _find_library()
pytestmark = pytest.mark.skipif(LIB_PATH is None, reason="liborvim.so not built")
# The test-only library that starts a running edge (build/<config>/testing).
FIXTURE_PATH = LIB_PATH.parent.parent / "testing" / "libcapi_fixture.so" if LIB_PATH else None


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]


class ByteView(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


SUCCESS, ERROR, UNEXPECTED = 0, 1, 2
NOT_INITIALIZED, NOT_IMPLEMENTED, NOT_FOUND = 1, 2, 3
NOT_INITIALIZED_TEXT = b"edge runtime not initialized (call init_edge_runtime first)"

# The 49 operations and their checksums.
CHECKSUMS = {
    "crate_version": 0x3DC1, "current_ratchet_id": 0x9D93, "identity_hash": 0xC4EE,
    "identity_pubkeys": 0x0A1D, "last_rotation_at": 0x0793, "link_count": 0xD65A, "link_list": 0x082B,
    "link_open": 0xAD85, "link_request": 0x9C7C, "link_teardown": 0x0A0D, "metrics_snapshot": 0xB862,
    "path_table": 0x1110, "peer_add": 0xDBA0, "peer_get": 0x0F2A, "peer_health_summary": 0x2A7B,
    "peer_list": 0x931B, "peer_probe": 0xE76D, "peer_remove": 0xEABD, "peer_set_alias": 0x1275,
    "peer_set_notes": 0xE9CE, "peer_set_policy": 0x04A5, "peer_set_trust": 0xFB00, "queue_depth": 0x4ACA,
    "recent_errors": 0xA567, "recent_events": 0x025A, "routing_announce_table": 0x4BCF,
    "routing_blackhole_add": 0x245A, "routing_blackhole_list": 0x6C3E,
    "routing_blackhole_prune_expired": 0xB5AB, "routing_blackhole_remove": 0x987E,
    "routing_path_drop": 0x5868, "routing_path_drop_via": 0x5CBD, "routing_path_request": 0x0629,
    "routing_path_table": 0x3946, "routing_path_to": 0xE42F, "routing_rate_table": 0x7F14,
    "routing_reverse_table": 0xC99F, "routing_transport_id": 0x6785, "routing_transport_uptime": 0xA553,
    "routing_tunnels": 0xDC59, "transport_add": 0xE906, "transport_config_blob": 0xA844,
    "transport_disable": 0xEFCD, "transport_enable": 0xAB2A, "transport_health": 0xA2EC,
    "transport_list": 0x5A82, "transport_remove": 0xEFA6, "transport_set_mode": 0x7054,
    "transport_stats": 0xEA17,
}
EXPORTED_OPS = sorted(CHECKSUMS)
FUTURE_TYPES = ["u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "buffer", "void"]


@pytest.fixture(scope="module")
def lib():
    return ctypes.CDLL(str(LIB_PATH))


def status():
    return CallStatus(SUCCESS, ByteBuffer(0, 0, None))


def fn(lib, name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = [*argtypes, ctypes.POINTER(CallStatus)]
    return f


def make_buffer(lib, data: bytes):
    from_bytes = fn(lib, "orvim_edge_buffer_from_bytes", ByteBuffer, ByteView)
    raw = (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(data or b"\0")
    st = status()
    b = from_bytes(ByteView(len(data), raw), ctypes.byref(st))
    assert st.code == SUCCESS
    return b


def take(lib, buf) -> bytes:
    free = fn(lib, "orvim_edge_buffer_free", None, ByteBuffer)
    out = ctypes.string_at(buf.data, buf.len) if buf.len else b""
    st = status()
    free(buf, ctypes.byref(st))
    assert st.code == SUCCESS
    return out


def error_of(lib, st):
    """(code, variant or None, text) of a failed call; frees the error buffer."""
    raw = take(lib, st.error_buf)
    if st.code == ERROR:
        return st.code, int.from_bytes(raw[:4], "big"), raw[8:]
    return st.code, None, raw


def be32(n):
    return n.to_bytes(4, "big")


def hash_form(n):
    return be32(n) + bytes(range(n))


def test_version_contract_and_every_checksum(lib):
    lib.orvim_edge_contract_version.restype = ctypes.c_uint32
    assert lib.orvim_edge_contract_version() == 30
    lib.orvim_edge_version.restype = ctypes.c_char_p
    assert lib.orvim_edge_version() == b"7.0.7"
    for op in EXPORTED_OPS:
        f = getattr(lib, f"orvim_edge_checksum_{op}")
        f.restype = ctypes.c_uint16
        assert f() == CHECKSUMS[op], op
    ns = (ctypes.c_uint8 * 23).in_dll(lib, "ORVIM_EDGE_META_NAMESPACE")
    assert bytes(ns) == b"\x06\x0aorvim_edge\x0aorvim_edge"
    definition = (ctypes.c_uint8 * 34).in_dll(lib, "ORVIM_EDGE_META_DEFINITION")
    assert bytes(definition) == b"\x08" + b"\x0aorvim_edge" * 3


def test_buffers_round_trip_and_refuse_a_null_view(lib):
    b = make_buffer(lib, b"abc")
    reserve = fn(lib, "orvim_edge_buffer_reserve", ByteBuffer, ByteBuffer, ctypes.c_uint64)
    st = status()
    grown = reserve(b, 100, ctypes.byref(st))
    assert st.code == SUCCESS and grown.capacity >= 103
    assert take(lib, grown) == b"abc"

    from_bytes = fn(lib, "orvim_edge_buffer_from_bytes", ByteBuffer, ByteView)
    st = status()
    out = from_bytes(ByteView(4, None), ctypes.byref(st))
    assert out.len == 0
    code, _, text = error_of(lib, st)
    assert code == UNEXPECTED and text


def test_future_functions_resolve_and_cancel_is_one_function(lib):
    # No operation hands out a future (a handle is the library's own
    # pointer, so none can be made up here); the functions must still
    # resolve, and the twelve cancel names are one function.
    for t in FUTURE_TYPES:
        for f in ("poll", "complete", "free"):
            getattr(lib, f"orvim_edge_future_{f}_{t}")
    cancels = {ctypes.cast(getattr(lib, f"orvim_edge_future_cancel_{t}"), ctypes.c_void_p).value for t in FUTURE_TYPES}
    assert len(cancels) == 1


def test_every_family_refuses_without_an_edge(lib):
    B = ByteBuffer
    crate = fn(lib, "orvim_edge_op_crate_version", B)
    st = status()
    assert take(lib, crate(ctypes.byref(st))) == b"7.0.7"

    h16 = hash_form(16)
    calls = {
        "identity": lambda s: fn(lib, "orvim_edge_op_identity_pubkeys", B)(s),
        "metrics": lambda s: fn(lib, "orvim_edge_op_metrics_snapshot", B)(s),
        "events": lambda s: fn(lib, "orvim_edge_op_recent_events", B, ctypes.c_uint32)(5, s),
        "peers": lambda s: fn(lib, "orvim_edge_op_peer_get", B, B)(make_buffer(lib, b"key-a"), s),
        "peer_list": lambda s: fn(lib, "orvim_edge_op_peer_list", B, B)(make_buffer(lib, b"\0"), s),
        "transports": lambda s: fn(lib, "orvim_edge_op_transport_list", B)(s),
        "links": lambda s: fn(lib, "orvim_edge_op_link_count", ctypes.c_uint32)(s),
        "link_open": lambda s: fn(lib, "orvim_edge_op_link_open", B, B, ctypes.c_uint64)(make_buffer(lib, h16), 0, s),
        "routing": lambda s: fn(lib, "orvim_edge_op_routing_path_table", B, B)(make_buffer(lib, b"\0"), s),
        "routing_id": lambda s: fn(lib, "orvim_edge_op_routing_transport_id", B)(s),
        "blackhole": lambda s: fn(lib, "orvim_edge_op_routing_blackhole_list", B)(s),
        "blackhole_add": lambda s: fn(lib, "orvim_edge_op_routing_blackhole_add", None, B, B, B)(
            make_buffer(lib, h16), make_buffer(lib, b"\0"), make_buffer(lib, b"\0"), s),
    }
    for family, call in calls.items():
        st = status()
        result = call(ctypes.byref(st))
        if isinstance(result, ByteBuffer):
            assert result.len == 0, family
        code, variant, text = error_of(lib, st)
        assert (code, variant, text) == (ERROR, NOT_INITIALIZED, NOT_INITIALIZED_TEXT), family


def test_arguments_are_read_first_and_named(lib):
    B = ByteBuffer
    cases = [
        (lambda s: fn(lib, "orvim_edge_op_link_teardown", None, B)(make_buffer(lib, b"\0\0"), s),
         b"Failed to convert arg 'link_id':\nnot enough bytes remaining in buffer (2 < 4)"),
        (lambda s: fn(lib, "orvim_edge_op_routing_path_table", B, B)(make_buffer(lib, b"\x02"), s),
         b"Failed to convert arg 'max_hops':\nunexpected tag byte for Option"),
        (lambda s: fn(lib, "orvim_edge_op_routing_path_to", B, B)(make_buffer(lib, hash_form(16) + b"\0"), s),
         b"Failed to convert arg 'destination_hash':\njunk data left in buffer after lifting (count: 1)"),
        (lambda s: fn(lib, "orvim_edge_op_link_request", B, B, B, B, ctypes.c_uint64)(
            make_buffer(lib, hash_form(16)), make_buffer(lib, b"\xff"), make_buffer(lib, be32(0)), 10, s),
         b"Failed to convert arg 'path':\ninvalid utf-8 sequence of 1 bytes from index 0"),
        (lambda s: fn(lib, "orvim_edge_op_peer_set_trust", None, B, B)(make_buffer(lib, b"k"), make_buffer(lib, be32(5)), s),
         b"Failed to convert arg 'trust':\nInvalid EdgePeerTrust enum value: 5"),
        (lambda s: fn(lib, "orvim_edge_op_transport_remove", None, B, ctypes.c_int8)(
            make_buffer(lib, bytes(8) + be32(1) + b"x"), 2, s),
         b"Failed to convert arg 'drain':\nunexpected byte for Boolean"),
    ]
    for call, want in cases:
        st = status()
        call(ctypes.byref(st))
        assert error_of(lib, st) == (UNEXPECTED, None, want)

    # The refused operations refuse whatever the edge.
    st = status()
    fn(lib, "orvim_edge_op_peer_probe", B, B, ctypes.c_uint64)(make_buffer(lib, b"k"), 1, ctypes.byref(st))
    assert error_of(lib, st)[:2] == (ERROR, NOT_IMPLEMENTED)
    st = status()
    fn(lib, "orvim_edge_op_transport_enable", None, B)(make_buffer(lib, bytes(8) + be32(4) + b"mesh"), ctypes.byref(st))
    assert error_of(lib, st)[:2] == (ERROR, NOT_IMPLEMENTED)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
def test_exported_symbols_match_the_interface_table():
    out = subprocess.run(["nm", "-D", "--defined-only", str(LIB_PATH)], check=True, capture_output=True, text=True)
    exported = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    ours = {s for s in exported if s.startswith(("orvim_edge_", "ORVIM_EDGE_"))}
    want = {f"orvim_edge_op_{op}" for op in EXPORTED_OPS}
    want |= {f"orvim_edge_checksum_{op}" for op in EXPORTED_OPS}
    want |= {f"orvim_edge_buffer_{n}" for n in ("alloc", "free", "from_bytes", "reserve")}
    want |= {f"orvim_edge_future_{f}_{t}" for f in ("poll", "complete", "free", "cancel") for t in FUTURE_TYPES}
    want |= {"orvim_edge_contract_version", "orvim_edge_version"}
    want |= {"ORVIM_EDGE_META_NAMESPACE", "ORVIM_EDGE_META_DEFINITION"}
    assert ours == want, (sorted(ours - want), sorted(want - ours))
    assert len(want) == 49 + 49 + 4 + 48 + 2 + 2


class Reader:
    """Reads a result buffer front to back, as its record layouts say."""

    def __init__(self, raw: bytes):
        self.raw, self.at = raw, 0

    def take(self, n):
        assert self.at + n <= len(self.raw), "read past the end of the buffer"
        out = self.raw[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return int.from_bytes(self.take(4), "big")

    def u64(self):
        return int.from_bytes(self.take(8), "big")

    def bytes(self):
        return self.take(self.u32())

    def text(self):
        return self.bytes().decode()

    def opt_text(self):
        return self.text() if self.u8() else None

    def done(self):
        return self.at == len(self.raw)


def read_path_row(r: Reader):
    return {"destination": r.bytes(), "key_id": r.opt_text(), "hops": r.u32(), "transport_id": r.text(),
            "kind": r.text(), "next_hop": r.bytes(), "observed_at": r.text(), "expires_at": r.text()}


@pytest.mark.skipif(FIXTURE_PATH is None or not FIXTURE_PATH.is_file(), reason="test fixture library not built")
def test_every_family_against_a_running_edge(lib):
    fixture = ctypes.CDLL(str(FIXTURE_PATH))
    assert fixture.fixture_start() == 0, "the fixture did not start a running edge"
    try:
        dest = (ctypes.c_uint8 * 16)()
        fixture.fixture_peer_destination(dest)
        _families_against_a_running_edge(lib, bytes(dest))
    finally:
        fixture.fixture_stop()
    st = status()
    fn(lib, "orvim_edge_op_identity_hash", ByteBuffer)(ctypes.byref(st))
    assert error_of(lib, st)[:2] == (ERROR, NOT_INITIALIZED)


def _families_against_a_running_edge(lib, b_dest: bytes):
    B = ByteBuffer

    def call(name, restype, *args):
        types = [B if isinstance(a, bytes) else type(a) for a in args]
        f = fn(lib, f"orvim_edge_op_{name}", restype, *types)
        st = status()
        out = f(*[make_buffer(lib, a) if isinstance(a, bytes) else a for a in args], ctypes.byref(st))
        if st.code != SUCCESS:
            return error_of(lib, st)
        return take(lib, out) if restype is B else out

    def counted(b: bytes):
        return be32(len(b)) + b

    absent = b"\0"
    u64 = ctypes.c_uint64

    # Identity: the fingerprint and the keys; the mesh destination has no ratchet.
    assert len(call("identity_hash", B)) == 20
    keys = Reader(call("identity_pubkeys", B))
    assert keys.u32() == 2 and keys.text() == "ed25519" and len(keys.bytes()) == 32
    assert keys.text() == "ml_dsa_65" and len(keys.bytes()) == 1952 and keys.done()
    assert call("current_ratchet_id", B) == b""
    assert call("last_rotation_at", B) == b"1970-01-01T00:00:00+00:00"

    # Metrics and events.
    metrics = Reader(call("metrics_snapshot", B))
    assert metrics.u32() == 3
    assert metrics.text() == "reachability.attempts_total"
    assert call("recent_events", B, ctypes.c_uint32(5)) == be32(0)
    assert call("recent_errors", B, ctypes.c_uint32(5)) == be32(0)
    depth = Reader(call("queue_depth", B, b"\1" + counted(b"bulk")))
    assert (depth.u32(), depth.text(), depth.u64(), depth.done()) == (1, "bulk", 0, True)

    # Peers: added, blocked, read, removed; reads of unknown keys.
    pub = b"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk="
    assert call("peer_add", B, b"peer-c", pub, absent, absent) == counted(b"peer-c")
    assert call("peer_set_trust", None, b"peer-c", be32(4)) is None
    assert call("peer_set_notes", None, b"nobody", absent)[:2] == (ERROR, NOT_FOUND)
    got = Reader(call("peer_get", B, b"edge-b"))
    assert got.u8() == 1 and got.text() == "edge-b"
    assert call("peer_get", B, b"nobody") == b"\0"
    assert call("peer_list", B, absent) == be32(0)  # no accord holders without hardware evidence
    assert call("peer_remove", None, counted(b"peer-c"), ctypes.c_int8(0)) is None

    # Transports: the one mesh transport.
    listed = Reader(call("transport_list", B))
    assert listed.u32() == 1 and listed.u64() == 0 and listed.text() == "orvim-rns-v1"
    assert listed.text() == '{"kind":"orvim-rns-v1"}'
    handle = bytes(8) + counted(b"orvim-rns-v1")
    assert Reader(call("transport_health", B, handle)).text() in ("up", "unknown")
    assert Reader(call("transport_stats", B, handle)).text()
    assert call("transport_config_blob", B, handle) == b'{"kind":"orvim-rns-v1", "id":0}'
    assert call("transport_add", B, counted(b"mesh") + counted(b"{}"))[:2] == (ERROR, NOT_IMPLEMENTED)

    # Routing tables: the node's id, the path to B named by B's key id.
    tid = call("routing_transport_id", B)
    assert len(tid) == 20
    assert call("routing_transport_uptime", u64) < 600
    one = Reader(call("routing_path_to", B, counted(b_dest)))
    assert one.u8() == 1
    row = read_path_row(one)
    assert (row["destination"], row["key_id"], row["kind"]) == (b_dest, "edge-b", "reticulum")
    assert row["transport_id"] == tid[4:].hex()
    table = Reader(call("routing_path_table", B, absent))
    assert b_dest in [read_path_row(table)["destination"] for _ in range(table.u32())]
    for name in ("routing_rate_table", "routing_announce_table", "routing_reverse_table", "routing_tunnels"):
        out = call(name, B)
        assert isinstance(out, bytes) and len(out) >= 4, (name, out)

    # Blackhole rules: added with an offset time (kept in UTC), listed, pruned, removed.
    blocked = bytes([9]) * 16
    reason = b"\1" + counted(b"noisy")
    assert call("routing_blackhole_add", None, counted(blocked), b"\1" + counted(b"2030-01-01T02:00:00+02:00"),
                reason) is None
    rules = Reader(call("routing_blackhole_list", B))
    assert rules.u32() == 1 and rules.bytes() == blocked
    assert (rules.opt_text(), rules.opt_text()) == ("2030-01-01T00:00:00+00:00", "noisy")
    assert call("routing_blackhole_prune_expired", u64) == 0
    assert call("routing_blackhole_remove", None, counted(blocked)) is None
    assert call("routing_blackhole_list", B) == be32(0)

    # Links: one to B, listed with its destination, closed.
    link = call("link_open", B, counted(b_dest), u64(10_000))
    assert isinstance(link, bytes) and len(link) == 20, link
    assert call("link_count", ctypes.c_uint32) == 1
    links = Reader(call("link_list", B))
    assert links.u32() == 1 and links.bytes() == link[4:] and links.bytes() == b_dest
    assert call("link_teardown", None, link) is None
    assert call("link_count", ctypes.c_uint32) == 0
