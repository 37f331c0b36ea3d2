"""The local blob cache (usage, one eviction pass) and the local identity
aggregate with its content key-encapsulation keys."""
import base64
import hashlib
import json
import sqlite3

import pytest

import orvim_persist


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def put_blobs(db, sizes):
    """Rows written around the engine, as another process would: one
    external blob per size, the first the coldest."""
    con = sqlite3.connect(str(db))
    try:
        for i, size in enumerate(sizes):
            con.execute(
                "INSERT INTO federation_blobs (sha256, storage_kind, external_ref, size_bytes, last_accessed_at)"
                " VALUES (?, 'external_url', 'https://cdn.example/x', ?, ?)",
                (hashlib.sha256(bytes([i])).digest(), size, f"2026-01-01T00:00:{i:02d}+00:00"),
            )
        con.commit()
    finally:
        con.close()


@pytest.fixture
def engine(node):
    e = node.engine()
    yield e
    e.close(force=True)


def test_aggregate_content_keys_stay_the_same(node):
    e = node.engine()
    first = json.loads(e.local_identity_aggregate())
    tx, ted = b64(bytes([1]) * 32), b64(bytes([2]) * 32)
    second = json.loads(e.local_identity_aggregate(tx, transport_ed25519_b64=ted))
    assert first["aggregate_version"] == "LocalIdentityAggregate:v1.0"
    assert first["key_id"] == "local" and first["pqc_key_id"] == "local-pq"
    assert first["ed25519_pubkey_b64"] == e.local_public_key_b64()
    assert first["ml_dsa_65_pubkey_b64"] == e.local_pqc_public_key_b64()
    assert first["reticulum_x25519_pubkey_b64"] is None
    assert (second["reticulum_x25519_pubkey_b64"], second["reticulum_ed25519_pubkey_b64"]) == (tx, ted)
    for k in ("content_x25519_pubkey_b64", "content_ml_kem_768_pubkey_b64"):
        assert first[k] == second[k]
    assert len(base64.b64decode(first["content_x25519_pubkey_b64"])) == 32
    assert len(base64.b64decode(first["content_ml_kem_768_pubkey_b64"])) == 1184
    assert first["did_key"].startswith("did:key:z6Mk")
    assert first["identity_hash"] != second["identity_hash"]
    e.close()

    # A new engine on the same store answers with the same content keys.
    again = json.loads(node.engine().local_identity_aggregate())
    assert again["content_x25519_pubkey_b64"] == first["content_x25519_pubkey_b64"]
    assert again["content_ml_kem_768_pubkey_b64"] == first["content_ml_kem_768_pubkey_b64"]


def test_aggregate_transport_key_refusals_are_blob_backend(engine):
    content_x = json.loads(engine.local_identity_aggregate())["content_x25519_pubkey_b64"]
    good = b64(bytes([7]) * 32)
    for args in [
        (good, None),
        (None, good),
        ("not base64!", good),
        (good, b64(bytes(31))),
        (content_x, good),  # the content key reused for transport
    ]:
        with pytest.raises(RuntimeError) as exc:
            engine.local_identity_aggregate(*args)
        assert str(exc.value) == "blob_backend"
    with pytest.raises(TypeError):
        engine.local_identity_aggregate(b"bytes are not text")


def test_aggregate_without_a_local_signer(node):
    e = orvim_persist.Engine(node.dsn, node.signing_key_id)
    with pytest.raises(ValueError) as exc:
        e.local_identity_aggregate()
    assert str(exc.value) == (
        "local_identity_aggregate: no local signing key configured (the signing role is mandatory — pass "
        "local_key_id + local_key_path to the Engine constructor)"
    )


def test_aggregate_without_a_post_quantum_half(node):
    a = json.loads(node.engine(pqc=False).local_identity_aggregate())
    assert a["pqc_key_id"] is None and a["ml_dsa_65_pubkey_b64"] is None


def test_cache_usage_and_one_eviction_pass(node, engine):
    assert engine.cache_usage_bytes() == 0
    assert engine.sweep_evictions_once() == 0  # unbounded budget
    put_blobs(node.db, [300, 200, 100, 100])
    assert engine.cache_usage_bytes() == 700

    engine.set_storage_budget_bytes(1000)
    assert engine.sweep_evictions_once() == 0  # under 1000 x 0.92
    assert engine.cache_usage_bytes() == 700

    engine.set_storage_budget_bytes(400)
    # Watermark 368: the two coldest (300, then 200) go, leaving 200.
    assert engine.sweep_evictions_once() == 2
    assert engine.cache_usage_bytes() == 200
    assert engine.sweep_evictions_once() == 0


def test_blob_methods_refuse_a_closed_engine(engine):
    engine.close()
    for call in (engine.cache_usage_bytes, engine.sweep_evictions_once, engine.local_identity_aggregate):
        with pytest.raises(orvim_persist.EngineClosed):
            call()
