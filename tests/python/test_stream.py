"""Live chunk streams through Engine methods: contiguous appends, sealing,
producer-signed tree heads, inclusion and consistency proofs checked against
an independent recursive RFC 6962 computation, and delivery receipts. Every
case with a producer runs on a SQLite file and on Postgres and must answer
alike."""
import hashlib
import json
import struct
from datetime import datetime, timezone

import pytest

from conftest import b64
from test_blob_postgres import BACKENDS, backend_engine

TS = "2026-03-01T12:00:00Z"


# Independent RFC 6962 (section 2.1), written from the recursive definitions.
def leaf(h):
    return hashlib.sha256(b"\x00" + h).digest()


def node(l, r):
    return hashlib.sha256(b"\x01" + l + r).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(d):
    if not d:
        return bytes(32)
    if len(d) == 1:
        return leaf(d[0])
    k = split(len(d))
    return node(mth(d[:k]), mth(d[k:]))


def path(m, d):
    """PATH(m, D[n]) as (sibling_on_right, hash) pairs, leaf upward."""
    if len(d) == 1:
        return []
    k = split(len(d))
    if m < k:
        return path(m, d[:k]) + [(True, mth(d[k:]))]
    return path(m - k, d[k:]) + [(False, mth(d[:k]))]


def subproof(m, d, b):
    n = len(d)
    if m == n:
        return [] if b else [mth(d)]
    k = split(n)
    if m <= k:
        return subproof(m, d[:k], b) + [mth(d[k:])]
    return subproof(m - k, d[k:], False) + [mth(d[:k])]


def arr(h):
    return list(h)


class Producer:
    """The engine's own registered hybrid key signs tree heads and receipts."""

    def __init__(self, e):
        self.e = e
        self.key = e.register_self_federation_key("agent", "ref:producer", None, json.dumps({"purpose": "producer"}))

    def hybrid(self, message):
        ed = self.e.local_sign(message)
        pq = self.e.local_pqc_sign(message + ed)
        return {"crypto_kind": [79, 82, 86, 49],
                "classical": {"algorithm": "Ed25519", "signature": list(ed), "public_key": []},
                "pqc": {"algorithm": "MlDsa65", "signature": list(pq), "public_key": []},
                "mode": "HybridRequired"}

    def sth(self, stream, size, root, forge=False):
        log_id = "stream:" + stream
        secs = int(datetime.fromisoformat(TS.replace("Z", "+00:00")).timestamp())
        pre = struct.pack("<I", len(log_id)) + log_id.encode() + struct.pack("<Q", size) + root + struct.pack("<qI", secs, 0)
        sig = self.hybrid(pre + (b"x" if forge else b""))
        return json.dumps({"log_id": log_id, "tree_size": size, "root_hash": arr(root), "timestamp": TS,
                           "signature": sig, "witness_signatures": []})

    def receipt(self, stream, k, root, epoch=0):
        sub, sid = self.key.encode(), stream.encode()
        pre = (b"orvim-delivery-receipt/v1" + struct.pack("<I", len(sub)) + sub + struct.pack("<I", len(sid)) + sid
               + struct.pack("<Q", epoch) + root + struct.pack("<Q", k))
        return json.dumps({"stream_id": stream, "subscriber_key_id": self.key, "epoch": epoch, "k": k,
                           "chunk_root": arr(root), "signature": self.hybrid(pre)})


@pytest.fixture(params=BACKENDS)
def prod(request, node):
    e, _ = backend_engine(request, node)
    yield Producer(e)
    e.close(force=True)


def append(e, stream, bodies):
    hashes = []
    for i, body in enumerate(bodies):
        h = e.put_blob_chunk(stream, i, b64(body), 0)
        assert h == hashlib.sha256(body).hexdigest()
        hashes.append(bytes.fromhex(h))
    return hashes


def value_error(fn, *args, text=None):
    with pytest.raises(ValueError) as err:
        fn(*args)
    if text is not None:
        assert str(err.value).startswith(text), str(err.value)


def test_proofs_match_an_independent_rfc6962_computation(prod):
    e = prod.e
    d = append(e, "s", [b"chunk-%d" % i for i in range(64)])
    for n in range(1, 65):
        for m in range(n):
            p = json.loads(e.stream_inclusion_proof("s", m, n))
            assert bytes(p["root"]) == mth(d[:n]) and bytes(p["leaf_hash"]) == leaf(d[m])
            assert [(s, bytes(h)) for s, h in p["siblings"]] == path(m, d[:n]), (m, n)
        for m in range(1, n + 1):
            c = json.loads(e.stream_consistency_proof("s", m, n))
            assert (c["old_tree_size"], c["new_tree_size"]) == (m, n)
            want = [] if m == n else subproof(m, d[:n], True)
            assert [bytes(h) for h in c["proof_hashes"]] == want, (m, n)
    # No proof beyond the stored chunks or at leaf_index == tree_size.
    assert e.stream_inclusion_proof("s", 64, 64) is None
    assert e.stream_inclusion_proof("s", 0, 65) is None
    assert e.stream_consistency_proof("s", 3, 65) is None
    with pytest.raises(RuntimeError):
        e.stream_consistency_proof("s", 0, 4)
    with pytest.raises(RuntimeError):
        e.stream_consistency_proof("s", 5, 3)


def test_large_trees_match(prod):
    e = prod.e
    d = append(e, "big", [b"%d" % i for i in range(1100)])
    for n, m in [(1000, 517), (1023, 1022), (1024, 3), (1100, 1025)]:
        p = json.loads(e.stream_inclusion_proof("big", m, n))
        assert bytes(p["root"]) == mth(d[:n])
        assert [(s, bytes(h)) for s, h in p["siblings"]] == path(m, d[:n])
        c = json.loads(e.stream_consistency_proof("big", m, n))
        assert [bytes(h) for h in c["proof_hashes"]] == subproof(m, d[:n], True)


def test_positions_may_leave_gaps_and_are_written_once(prod):
    e = prod.e
    e.put_blob_chunk("p", 5, b64(b"a"), 0)  # a stream may start anywhere
    e.put_blob_chunk("p", 8, b64(b"a"), 0)  # past a gap, the same bytes at another position
    value_error(e.put_blob_chunk, "p", 8, b64(b"b"), 0, text="blob_invalid_argument")  # taken
    assert e.has_blob_json(hashlib.sha256(b"b").hexdigest()) is False  # its chunk row went with the call
    value_error(e.put_blob_chunk, "p", 9, "not base64!", 0, text="put_blob_chunk body base64 decode: ")
    with pytest.raises(OverflowError):
        e.put_blob_chunk("p", -1, b64(b"x"), 0)
    assert json.loads(e.stream_consistency_proof("p", 2, 2))["proof_hashes"] == []
    p = json.loads(e.stream_inclusion_proof("p", 1, 2))
    assert bytes(p["root"]) == mth([hashlib.sha256(b"a").digest()] * 2)
    # A free position below the others joins the log in `seq` order.
    e.put_blob_chunk("p", 6, b64(b"c"), 0)
    p = json.loads(e.stream_inclusion_proof("p", 1, 3))
    assert bytes(p["leaf_hash"]) == leaf(hashlib.sha256(b"c").digest())


def test_seal_stores_the_manifest_as_a_blob(prod):
    e = prod.e
    value_error(e.seal_stream, "none")
    d = append(e, "q", [b"one", b"two", b"one"])
    addr = e.seal_stream("q")
    manifest = '{"chunks":[%s],"total_size":9,"v":1}' % ",".join(
        '{"sha":"%s","size":3}' % h.hex() for h in d)
    assert addr == hashlib.sha256(manifest.encode()).hexdigest()
    assert e.seal_stream("q") == addr
    assert json.loads(e.get_blob_json(addr)) is not None


def test_tree_heads_are_reproduced_and_signed_by_the_producer(prod):
    e = prod.e
    assert e.latest_stream_sth("t") is None
    d = append(e, "t", [b"a", b"b", b"c", b"d", b"e"])
    for n in (3, 5, 1):
        e.put_stream_sth(prod.sth("t", n, mth(d[:n])), prod.key)
    e.put_stream_sth(prod.sth("t", 3, mth(d[:3])), prod.key)  # identical repeat
    latest = json.loads(e.latest_stream_sth("t"))
    assert latest["tree_size"] == 5 and bytes(latest["root_hash"]) == mth(d)
    assert latest["log_id"] == "stream:t"
    # A root the stored chunks do not reproduce, a size beyond them, a bad
    # signature, an unknown producer, a non-stream log id: all refused.
    value_error(e.put_stream_sth, prod.sth("t", 4, mth(d[:3])), prod.key)
    value_error(e.put_stream_sth, prod.sth("t", 6, mth(d)), prod.key)
    value_error(e.put_stream_sth, prod.sth("t", 4, mth(d[:4]), forge=True), prod.key)
    value_error(e.put_stream_sth, prod.sth("t", 4, mth(d[:4])), "nobody")
    value_error(e.put_stream_sth, prod.sth("t", 4, mth(d[:4])).replace('"stream:t"', '"Stream:t"'), prod.key)
    value_error(e.put_stream_sth, "{", prod.key, text="put_stream_sth: sth_json parse: ")
    e.put_stream_sth(prod.sth("empty", 0, bytes(32)), prod.key)
    # A head over positions 0, 1 and 3; a chunk then fills position 2, so the
    # first three leaves change: a head over them passes the gate and the
    # signature check but meets the stored head of that size.
    g = [hashlib.sha256(x).digest() for x in (b"g0", b"g1", b"g2", b"g3")]
    for seq in (0, 1, 3):
        e.put_blob_chunk("g", seq, b64(b"g%d" % seq), 0)
    e.put_stream_sth(prod.sth("g", 3, mth([g[0], g[1], g[3]])), prod.key)
    e.put_blob_chunk("g", 2, b64(b"g2"), 0)
    value_error(e.put_stream_sth, prod.sth("g", 3, mth(g[:3])), prod.key, text="blob_invalid_argument")
    assert bytes(json.loads(e.latest_stream_sth("g"))["root_hash"]) == mth([g[0], g[1], g[3]])


def test_receipts_acknowledge_only_published_roots(prod):
    e = prod.e
    d = append(e, "r", [b"a", b"b", b"c"])
    value_error(e.put_delivery_receipt, prod.receipt("r", 2, mth(d[:2])))  # nothing published yet
    e.put_stream_sth(prod.sth("r", 2, mth(d[:2])), prod.key)
    value_error(e.put_delivery_receipt, prod.receipt("r", 3, mth(d[:2])))  # tree_size 2 < k
    e.put_delivery_receipt(prod.receipt("r", 2, mth(d[:2])))
    e.put_delivery_receipt(prod.receipt("r", 0, mth(d[:2])))
    e.put_delivery_receipt(prod.receipt("r", 2, mth(d[:2]), epoch=7))  # same key and root: no change
    e.put_stream_sth(prod.sth("r", 3, mth(d)), prod.key)
    value_error(e.put_delivery_receipt, prod.receipt("r", 2, mth(d)))  # equivocation
    bad = json.loads(prod.receipt("r", 1, mth(d)))
    bad["k"] = 2  # signature over other bytes
    value_error(e.put_delivery_receipt, json.dumps(bad))
    got = json.loads(e.list_delivery_receipts_for("r", 10))
    assert [(r["k"], r["epoch"]) for r in got] == [(0, 0), (2, 0)]
    assert len(json.loads(e.list_delivery_receipts_for("r", 1))) == 1
    assert e.list_delivery_receipts_for("none", 10) == "[]"


def test_put_blob_chunks_json(prod):
    e = prod.e
    a, b = b"x" * 10, b"y" * 5
    sha = [hashlib.sha256(x).hexdigest() for x in (a, b)]
    payload = {"manifest": {"v": 1, "total_size": 15, "chunks": [{"sha": sha[0], "size": 10}, {"sha": sha[1], "size": 5}]},
               "chunks": [{"sha": sha[0], "body": {"inline": b64(a)}}, {"sha": sha[1], "body": {"inline": b64(b)}}]}
    assert e.put_blob_chunks_json(json.dumps(payload)) is None
    bad = json.loads(json.dumps(payload))
    bad["manifest"]["chunks"][0]["sha"] = sha[0][:62]
    bad["chunks"][1]["body"] = {"inline": "!!"}
    value_error(e.put_blob_chunks_json, json.dumps(bad), text="sha256 must be 32 bytes (64 hex chars), got 31 bytes")
    bad["manifest"]["chunks"][0]["sha"] = sha[0]
    value_error(e.put_blob_chunks_json, json.dumps(bad), text="put_blob_chunks_json inline base64 decode: ")
    value_error(e.put_blob_chunks_json, "[", text="put_blob_chunks_json decode: ")


def test_closed_engine_is_checked_before_decoding(node):
    import orvim_persist
    e = node.engine()
    e.close(force=True)
    for fn, args in [(e.put_stream_sth, ("{", "k")), (e.put_delivery_receipt, ("{",)),
                     (e.put_blob_chunks_json, ("{",)), (e.put_blob_chunk, ("s", 0, "!", 0))]:
        with pytest.raises(orvim_persist.EngineClosed):
            fn(*args)
