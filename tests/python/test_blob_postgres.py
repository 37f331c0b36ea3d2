"""The blob Engine methods on a postgres:// engine, beside the same calls on a
SQLite file: round trips, byte ranges at the edges, signed holdings admitted
only with the holder's own signature, holders in both directions, eviction
that removes what an actor holds, and scope symbols. Each case runs on
both back ends and must give the same answers."""
import hashlib
import json
import uuid
from datetime import datetime, timezone

import pytest

from conftest import b64
from test_blob_store import NOW, Fed, external, local, raises
from test_postgres_engine import engine_on


BACKENDS = ["sqlite", "postgres"]


def backend_engine(request, node):
    """An engine on the back end the parametrised fixture names: the node's
    SQLite file, or a fresh Postgres database; (engine, dsn)."""
    dsn = node.dsn if request.param == "sqlite" else request.getfixturevalue("pg_dsn")
    return engine_on(node, dsn), dsn


@pytest.fixture(params=BACKENDS)
def fed(request, node):
    e, dsn = backend_engine(request, node)
    f = Fed(e)
    f.dsn = dsn
    yield f
    f.e.close(force=True)


def now_iso():
    return datetime.now(timezone.utc).isoformat()


def test_bodies_and_ranges(fed):
    e = fed.e
    data = bytes(range(10))
    sha = fed.put(data, fed.own, media_type="application/octet-stream")
    assert json.loads(e.get_blob_json(sha)) == {"inline": b64(data)}
    assert e.has_blob_json(sha.upper()) and not e.has_blob_json("00" * 32)
    assert e.get_blob_range(sha, 0, 0) == b"\x00"
    assert e.get_blob_range(sha, 9, 9) == b"\x09"
    assert e.get_blob_range(sha, 8, 2**64 - 1) == b"\x08\x09"
    raises(ValueError, "blob_range_not_satisfiable", e.get_blob_range, sha, 10, 10)
    raises(ValueError, "blob_invalid_argument", e.get_blob_range, sha, 5, 4)
    assert e.get_blob_range("00" * 32, 0, 0) is None

    e.store_blob_local_json(external("https://cdn.example/a", 10))
    assert json.loads(e.get_blob_json("ab" * 32)) == {"external": {"uri": "https://cdn.example/a", "size_bytes": 10}}
    assert e.get_blob_range("ab" * 32, 8, 100) == {
        "external_uri": "https://cdn.example/a", "range_start": 8, "range_end_inclusive": 9}
    # Any scheme is stored by reference; nothing fetches it.
    e.store_blob_local_json(external("s3://bucket/key", 1, "cd" * 32))
    assert json.loads(e.get_blob_json("cd" * 32)) == {"external": {"uri": "s3://bucket/key", "size_bytes": 1}}

    # A 1 MiB body travels as binary both ways, at the cap exactly.
    big = bytes(i % 251 for i in range(1 << 20))
    e.store_blob_local_json(local(big))
    big_sha = hashlib.sha256(big).hexdigest()
    assert e.get_blob_range(big_sha, 0, (1 << 20) - 1) == big
    raises(ValueError, "blob_inline_size_exceeded", e.store_blob_local_json, local(big + b"x"))


def test_signed_holdings_and_holders(fed):
    e = fed.e
    shared = fed.put(b"shared", fed.other)
    fed.put(b"shared", fed.own)
    only = fed.put(b"only other", fed.other)
    assert sorted(json.loads(e.list_local_holders_json(shared))) == sorted([fed.own, fed.other])
    assert json.loads(e.list_holders_json(only)) == [fed.other]
    # NOW lies more than a day back: the key's windowed list is empty.
    assert json.loads(e.list_held_by_json(fed.other)) == []

    # A holding signed in another key's name, or whose hash is not the
    # envelope's, is refused and stores nothing.
    data = b"refused"
    sha = hashlib.sha256(data).hexdigest()
    raises(ValueError, "blob_attestation_emission_failed", e.put_blob_json, fed.payload(data, fed.own, signer=fed.other))
    bad = json.loads(fed.payload(data, fed.own))
    bad["attestation"]["original_content_hash_hex"] = "00" * 32
    raises(ValueError, "blob_attestation_emission_failed", e.put_blob_json, json.dumps(bad))
    assert not e.has_blob_json(sha)

    fresh = b"fresh"
    fresh_sha = hashlib.sha256(fresh).hexdigest()
    e.put_blob_signing(fresh_sha, b64(fresh), None, None, fed.own, now_iso(), str(uuid.uuid4()))
    assert json.loads(e.list_held_by_json(fed.own)) == [fresh_sha]

    rep = json.loads(e.evict_actor_json(fed.other, NOW))
    assert rep["blobs_evicted"] == 2
    assert rep["withdraws_emitted"] + rep["withdraws_failed"] == 2
    assert not e.has_blob_json(shared) and not e.has_blob_json(only)


def test_scope_symbols_keep_the_first_write(fed):
    e = fed.e
    rid = bytes(range(32))
    ref = json.dumps({"community_key_id": "c", "epoch": 7})
    for nonce, ciphertext in [(b"n" * 24, b"first"), (b"m" * 24, b"second")]:
        e.put_scope_blob(rid, 65535, nonce, ciphertext, b"t" * 16, ref)
    assert e.get_scope_blob(rid, 65535) == (b"n" * 24, b"first", b"t" * 16)
    assert e.get_scope_blob(rid, 0) is None


def test_cache_budget_and_content_keys(fed, node):
    e = fed.e
    held = [fed.put(bytes([i]) * size, fed.other) for i, size in enumerate([300, 250, 150])]
    assert e.cache_usage_bytes() == 700
    assert e.sweep_evictions_once() == 0  # unbounded budget
    e.get_blob_json(held[0])  # the first is now the warmest
    e.set_storage_budget_bytes(400)  # watermark 368: the two coldest go
    assert e.sweep_evictions_once() == 2
    assert [e.has_blob_json(h) for h in held] == [True, False, False]
    assert e.cache_usage_bytes() == 300

    # The content key-encapsulation identity is created once per store and
    # read back by the next engine on it.
    keys = ("content_x25519_pubkey_b64", "content_ml_kem_768_pubkey_b64")
    first = json.loads(e.local_identity_aggregate())
    e.close(force=True)
    fed.e = engine_on(node, fed.dsn)
    again = json.loads(fed.e.local_identity_aggregate())
    assert [first[k] for k in keys] == [again[k] for k in keys]
