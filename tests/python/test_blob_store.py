"""The federation blob store through Engine methods: inline and external
puts, signed holdings (admitted only when their holder's signature
verifies), whole and byte-range reads checked against the address, scope
symbols, holders in both directions and per-actor eviction."""
import base64
import hashlib
import json
import sqlite3
import uuid

import pytest

import orvim_persist

from conftest import b64

NOW = "2026-03-01T12:00:00+00:00"


def holds_envelope(digest_hex):
    return ('{"evidence_refs":["%s"],"kind":"holds_bytes"}' % digest_hex.lower()).encode()


class Fed:
    """Two registered federation keys: `own`, the engine's local hybrid key,
    and `other`, whose Ed25519 half is the keyring signer."""

    def __init__(self, e):
        self.e = e
        self.own = e.register_self_federation_key("agent", "ref:own", None, json.dumps({"purpose": "own"}))
        rec = json.loads(e.lookup_public_key(self.own))
        other = dict(rec, key_id="other-1", pubkey_ed25519_base64=e.public_key_b64(), persist_row_hash="")
        env = {"key_id": "other-1", "purpose": "registration"}
        digest = hashlib.sha256(e.canonicalize_envelope(json.dumps(env))).digest()
        ed = e.local_sign(digest)
        other.update(registration_envelope=env, original_content_hash=digest.hex(), scrub_key_id=self.own,
                     scrub_signature_classical=b64(ed), scrub_signature_pqc=b64(e.local_pqc_sign(digest + ed)))
        e.put_public_key(json.dumps({"record": other}))
        self.other = "other-1"

    def sign(self, key, message):
        ed = self.e.local_sign(message) if key == self.own else self.e.sign(message)
        return b64(ed), b64(self.e.local_pqc_sign(message + ed))

    def payload(self, data, holder, signer=None, media_type=None, sha=None, att_id=None):
        sha = sha or hashlib.sha256(data).hexdigest()
        env = holds_envelope(sha)
        classical, pqc = self.sign(signer or holder, env)
        return json.dumps({
            "sha256": sha,
            "body": {"inline": b64(data)},
            "media_type": media_type,
            "attestation": {
                "attesting_key_id": holder,
                "attestation_id": att_id or str(uuid.uuid4()),
                "original_content_hash_hex": hashlib.sha256(env).hexdigest(),
                "scrub_signature_classical": classical,
                "scrub_signature_pqc": pqc,
                "scrub_key_id": signer or holder,
                "scrub_timestamp": NOW,
            },
        })

    def put(self, data, holder, **kw):
        self.e.put_blob_json(self.payload(data, holder, **kw))
        return hashlib.sha256(data).hexdigest()


@pytest.fixture
def fed(node):
    e = node.engine()
    yield Fed(e)
    e.close(force=True)


def local(data):
    return json.dumps({"sha256": hashlib.sha256(data).hexdigest(), "body": {"inline": b64(data)}})


def external(uri, size, sha="ab" * 32):
    return json.dumps({"sha256": sha, "body": {"external": {"uri": uri, "size_bytes": size, "media_type": None}}})


def raises(exc, text, fn, *args):
    with pytest.raises(exc) as err:
        fn(*args)
    assert str(err.value) == text or str(err.value).startswith(text), str(err.value)


def test_inline_and_external_round_trip(fed):
    e = fed.e
    data = b"hello, federation"
    sha = fed.put(data, fed.own, media_type="text/plain")
    assert json.loads(e.get_blob_json(sha)) == {"inline": b64(data)}
    assert e.has_blob_json(sha.upper())
    assert e.get_blob_json("00" * 32) is None and not e.has_blob_json("00" * 32)

    e.store_blob_local_json(external("https://cdn.example/a", 10))
    assert json.loads(e.get_blob_json("ab" * 32)) == {"external": {"uri": "https://cdn.example/a", "size_bytes": 10}}
    assert e.get_blob_range("ab" * 32, 8, 100) == {
        "external_uri": "https://cdn.example/a", "range_start": 8, "range_end_inclusive": 9}
    # Local-only content is never announced.
    assert e.list_holders_json("ab" * 32) == "[]"

    # The inline cap is 1 MiB exactly.
    e.store_blob_local_json(local(bytes(1 << 20)))
    raises(ValueError, "blob_inline_size_exceeded", e.store_blob_local_json, local(bytes((1 << 20) + 1)))
    raises(ValueError, "blob_hash_mismatch", e.store_blob_local_json,
           json.dumps({"sha256": "11" * 32, "body": {"inline": b64(b"x")}}))


@pytest.mark.parametrize("uri", [
    "s3://bucket/key", "S3://bucket/key", "https://cdn.example/a", "file:///etc/passwd", "gopher://x", "",
])
def test_external_references_are_stored_as_given_and_never_fetched(fed, uri):
    e = fed.e
    e.store_blob_local_json(external(uri, 7))
    sha = "ab" * 32
    assert json.loads(e.get_blob_json(sha)) == {"external": {"uri": uri, "size_bytes": 7}}
    assert e.get_blob_range(sha, 2, 100) == {"external_uri": uri, "range_start": 2, "range_end_inclusive": 6}


def test_byte_ranges_at_the_edges(fed):
    e = fed.e
    data = bytes(range(10))
    sha = fed.put(data, fed.own)
    assert e.get_blob_range(sha, 0, 0) == b"\x00"
    assert e.get_blob_range(sha, 9, 9) == b"\x09"
    assert e.get_blob_range(sha, 0, 9) == data
    assert e.get_blob_range(sha, 8, 2**64 - 1) == b"\x08\x09"
    raises(ValueError, "blob_range_not_satisfiable", e.get_blob_range, sha, 10, 10)
    raises(ValueError, "blob_invalid_argument", e.get_blob_range, sha, 5, 4)
    assert e.get_blob_range("00" * 32, 0, 0) is None
    empty = hashlib.sha256(b"").hexdigest()
    e.store_blob_local_json(local(b""))
    assert json.loads(e.get_blob_json(empty)) == {"inline": ""}
    raises(ValueError, "blob_range_not_satisfiable", e.get_blob_range, empty, 0, 0)
    with pytest.raises(OverflowError):
        e.get_blob_range(sha, -1, 0)


def test_bytes_that_no_longer_match_their_address_are_an_integrity_error(fed, node):
    e = fed.e
    sha = fed.put(b"0123456789", fed.own)
    con = sqlite3.connect(str(node.db))
    con.execute("UPDATE federation_blobs SET bytes_inline = ? WHERE sha256 = ?", (b"0123456780", bytes.fromhex(sha)))
    con.commit()
    con.close()
    raises(ValueError, "blob_hash_mismatch", e.get_blob_json, sha)
    raises(ValueError, "blob_hash_mismatch", e.get_blob_range, sha, 0, 1)
    # A row shorter than its recorded size is never a short success.
    con = sqlite3.connect(str(node.db))
    short = b"short"
    con.execute("INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES (?, 'inline', ?, 99)",
                (hashlib.sha256(short).digest(), short))
    con.commit()
    con.close()
    raises(RuntimeError, "blob_backend", e.get_blob_range, hashlib.sha256(short).hexdigest(), 0, 50)


def test_signed_puts_admit_only_the_holders_own_valid_signature(fed):
    e = fed.e
    data = b"signed content"
    sha = hashlib.sha256(data).hexdigest()

    def refused(payload, text):
        raises(ValueError, text, e.put_blob_json, payload)
        assert e.get_blob_json(sha) is None and e.list_holders_json(sha) == "[]"

    good = json.loads(fed.payload(data, fed.own))
    tampered = json.loads(json.dumps(good))
    sig = bytearray(base64.b64decode(tampered["attestation"]["scrub_signature_classical"]))
    sig[0] ^= 1
    tampered["attestation"]["scrub_signature_classical"] = b64(bytes(sig))
    refused(json.dumps(tampered), "blob_attestation_emission_failed: holds_bytes signature does not verify")

    # The post-quantum half is on record for the key: an Ed25519-only holding is refused.
    no_pq = json.loads(json.dumps(good))
    no_pq["attestation"]["scrub_signature_pqc"] = None
    refused(json.dumps(no_pq), "blob_attestation_emission_failed: holds_bytes signature does not verify")

    # Signed by another registered key in the holder's name.
    refused(fed.payload(data, fed.own, signer=fed.other),
            "blob_attestation_emission_failed: holds_bytes must be signed by its holder")
    # Claiming to be the holder's signature while signed with another key.
    forged = json.loads(fed.payload(data, fed.other))
    forged["attestation"]["attesting_key_id"] = forged["attestation"]["scrub_key_id"] = fed.own
    refused(json.dumps(forged), "blob_attestation_emission_failed: holds_bytes signature does not verify")
    # An unregistered holder.
    ghost = json.loads(fed.payload(data, fed.own))
    ghost["attestation"]["attesting_key_id"] = ghost["attestation"]["scrub_key_id"] = "ghost"
    refused(json.dumps(ghost), "blob_attestation_emission_failed: holds_bytes signature does not verify")
    # A content hash that is not the envelope's.
    bad_hash = json.loads(json.dumps(good))
    bad_hash["attestation"]["original_content_hash_hex"] = "00" * 32
    refused(json.dumps(bad_hash), "blob_attestation_emission_failed: holds_bytes original_content_hash")

    e.put_blob_json(json.dumps(good))
    assert json.loads(e.get_blob_json(sha)) == {"inline": b64(data)}
    # The same holding id again is a collision; a new id adds a holding.
    raises(ValueError, "blob_attestation_emission_failed: attestation_id collision", e.put_blob_json, json.dumps(good))
    fed.put(data, fed.other)
    assert sorted(json.loads(e.list_holders_json(sha))) == sorted([fed.own, fed.other])


def test_put_blob_json_decode_and_digest_errors(fed):
    e = fed.e
    raises(ValueError, "put_blob_json decode: ", e.put_blob_json, "{}")
    p = json.loads(fed.payload(b"x", fed.own))
    p["sha256"] = "zz"
    raises(ValueError, "sha256 hex decode: ", e.put_blob_json, json.dumps(p))
    p["sha256"] = "00" * 31
    raises(ValueError, "sha256 must be 32 bytes (64 hex chars), got 31 bytes", e.put_blob_json, json.dumps(p))
    p = json.loads(fed.payload(b"x", fed.own))
    p["body"] = {"inline": "eA"}
    raises(ValueError, "put_blob_json inline base64 decode: ", e.put_blob_json, json.dumps(p))


def test_put_blob_signing_signs_only_as_its_own_key(fed):
    e = fed.e
    data = b"engine signed"
    sha = hashlib.sha256(data).hexdigest()
    att = str(uuid.uuid4())
    e.put_blob_signing(sha, b64(data), None, "text/plain", fed.own, NOW, att.upper())
    assert json.loads(e.list_local_holders_json(sha)) == [fed.own]
    # NOW lies more than 24 hours back: the holding is no longer announced by key.
    assert json.loads(e.list_held_by_json(fed.own)) == []

    # "other-1" is a registered key but neither engine signer derives it.
    raises(ValueError, "blob_invalid_argument", e.put_blob_signing, sha, b64(data), None, None, fed.other, NOW,
           str(uuid.uuid4()))
    # The local signer answers for the federation key id derived from its
    # alias and public key, not for the bare alias.
    assert e.local_key_id() != fed.own
    raises(ValueError, "blob_invalid_argument", e.put_blob_signing, sha, b64(data), None, None, e.local_key_id(),
           NOW, str(uuid.uuid4()))
    assert json.loads(e.list_local_holders_json(sha)) == [fed.own]

    for args, text in [
        ((b64(data), '{"uri":"https://x/y","size_bytes":1}'), "put_blob_signing: pass either body_inline_b64 or"),
        ((None, None), "put_blob_signing: one of body_inline_b64 / external_ref_json required"),
        (("!!", None), "put_blob_signing inline base64 decode: "),
        ((None, "{}"), "put_blob_signing external_ref_json decode: "),
    ]:
        raises(ValueError, text, e.put_blob_signing, sha, *args, None, fed.own, "not a time", "not a uuid")
    raises(ValueError, "put_blob_signing now_iso parse: ", e.put_blob_signing, sha, b64(data), None, None, fed.own,
           "yesterday", "x")
    raises(ValueError, "put_blob_signing attestation_id_uuid parse: ", e.put_blob_signing, sha, b64(data), None, None,
           fed.own, NOW, "1234")


def test_put_blob_signing_asks_the_signer_only_after_its_own_checks(node):
    # An engine whose keyring holds no key: signing and the public key both
    # fail. The empty holder is refused before the signer is asked, and the
    # signature is asked for before the signer's key id.
    e = orvim_persist.Engine(node.dsn, "unprovisioned-key", local_key_id="local", local_key_path=str(node.ed_seed))
    try:
        data = b"never stored"
        sha = hashlib.sha256(data).hexdigest()
        raises(ValueError, "blob_invalid_argument", e.put_blob_signing, sha, b64(data), None, None, "", NOW,
               str(uuid.uuid4()))
        with pytest.raises(ValueError) as err:
            e.put_blob_signing(sha, b64(data), None, None, "someone-else", NOW, str(uuid.uuid4()))
        assert str(err.value).startswith("blob_attestation_emission_failed: signer.sign: "), str(err.value)
        assert not e.has_blob_json(sha)
    finally:
        e.close(force=True)


def test_holders_in_both_directions(fed, node):
    e = fed.e
    a = fed.put(b"blob a", fed.own)
    b = fed.put(b"blob b", fed.other)
    fed.put(b"blob a", fed.other)
    assert json.loads(e.list_holders_json(a)) == [fed.own, fed.other]
    assert json.loads(e.list_local_holders_json(b)) == [fed.other]
    # Held-by looks back 24 hours from the wall clock; NOW is in the past.
    assert json.loads(e.list_held_by_json(fed.other)) == []
    fresh = b"fresh"
    sha = hashlib.sha256(fresh).hexdigest()
    e.put_blob_signing(sha, b64(fresh), None, None, fed.own, now_iso(), str(uuid.uuid4()))
    assert json.loads(e.list_held_by_json(fed.own)) == [sha]
    # Evicting own removes a too, which other also holds: other's holding
    # stays, but a blob not stored here is reported only while fresh (NOW is
    # older than a day), and no longer by its local holders.
    e.evict_actor_json(fed.own, now_iso())
    assert e.list_local_holders_json(sha) == "[]"
    assert not e.has_blob_json(a)
    assert e.list_local_holders_json(a) == "[]" and json.loads(e.list_holders_json(a)) == []


def now_iso():
    from datetime import datetime, timezone
    return datetime.now(timezone.utc).isoformat()


def test_evict_actor_removes_what_the_actor_holds_but_keeps_chunks_of_stored_manifests(fed):
    e = fed.e
    shared = fed.put(b"shared", fed.other)
    fed.put(b"shared", fed.own)
    only = fed.put(b"only other", fed.other)
    # A chunk only `other` holds, but which a stored manifest names: reads of
    # the manifest's blob need it, so it stays.
    part = b"chunk of a stored manifest"
    part_sha = hashlib.sha256(part).hexdigest()
    e.put_blob_chunks_json(json.dumps({
        "manifest": {"v": 1, "total_size": len(part), "chunks": [{"sha": part_sha, "size": len(part)}]},
        "chunks": [{"sha": part_sha, "body": {"inline": b64(part)}}]}))
    fed.put(part, fed.other)
    report = e.evict_actor_json(fed.other, NOW)
    assert list(json.loads(report)) == ["blobs_evicted", "withdraws_emitted", "withdraws_failed"]
    rep = json.loads(report)
    assert rep == {"blobs_evicted": 2, "withdraws_emitted": 3, "withdraws_failed": 0}
    # The blob own also holds goes too; own's holding of it is not touched.
    assert not e.has_blob_json(shared) and not e.has_blob_json(only)
    assert e.has_blob_json(part_sha)
    assert e.list_local_holders_json(shared) == "[]"
    # A second run withdraws every holding again and deletes nothing more.
    assert json.loads(e.evict_actor_json(fed.other, NOW)) == {"blobs_evicted": 0, "withdraws_emitted": 3,
                                                               "withdraws_failed": 0}
    assert e.evict_actor_json("nobody", NOW) == '{"blobs_evicted":0,"withdraws_emitted":0,"withdraws_failed":0}'
    raises(ValueError, "evict_actor now_iso parse: ", e.evict_actor_json, fed.other, "soon")


def test_evict_actor_needs_a_local_signer(node):
    e = node.engine(pqc=False, local_key_id=None, local_key_path=None)
    try:
        raises(ValueError, "evict_actor now_iso parse: ", e.evict_actor_json, "k", "x")
        with pytest.raises(ValueError) as err:
            e.evict_actor_json("k", NOW)
        assert str(err.value) == (
            "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier withdraws "
            "(CC 5.3.2.4.3.1); none is configured on this engine")
    finally:
        e.close(force=True)


def test_serve_to_peer(fed):
    e = fed.e
    sha = fed.put(b"served", fed.own)
    assert json.loads(e.serve_blob_to_peer_json(sha, "peer")) == {"inline": b64(b"served")}
    raises(ValueError, "blob_not_held", e.serve_blob_to_peer_json, "00" * 32, "peer")


def test_scope_symbols(fed):
    e = fed.e
    rid = bytes(range(32))
    ref = json.dumps({"community_key_id": "c", "epoch": 7})
    e.put_scope_blob(rid, 0, b"n" * 24, b"first", b"t" * 16, ref)
    e.put_scope_blob(rid, 0, b"m" * 24, b"second", b"u" * 16, ref)
    e.put_scope_blob(rid, 1, b"n" * 24, b"", b"t" * 16, ref)
    assert e.get_scope_blob(rid, 0) == (b"n" * 24, b"first", b"t" * 16)
    assert e.get_scope_blob(rid, 1) == (b"n" * 24, b"", b"t" * 16)
    assert e.get_scope_blob(rid, 2) is None
    raises(ValueError, "nonce must be exactly 24 bytes, got 23", e.put_scope_blob, rid, 0, b"n" * 23, b"", b"t" * 16,
           ref)
    raises(ValueError, "tag must be exactly 16 bytes, got 15", e.put_scope_blob, rid, 0, b"n" * 24, b"", b"t" * 15, ref)
    raises(ValueError, "record_id must be exactly 32 bytes, got 31", e.get_scope_blob, rid[:31], 0)
    raises(ValueError, 'group_dek_ref must be JSON {"community_key_id": str, "epoch": int}: ', e.put_scope_blob, rid,
           0, b"n" * 24, b"", b"t" * 16, "{}")
    raises(ValueError, "blob_invalid_argument", e.put_scope_blob, rid, 5, b"n" * 24, b"", b"t" * 16,
           json.dumps({"community_key_id": "c", "epoch": 2**63}))
    with pytest.raises(OverflowError):
        e.get_scope_blob(rid, 65536)


def test_eviction_under_a_budget_keeps_the_warm_held_blob(fed):
    e = fed.e
    cold = fed.put(bytes(300), fed.other)
    warm = fed.put(bytes([1]) * 200, fed.own)
    assert e.get_blob_json(warm) is not None  # read after the cold one was written
    assert e.cache_usage_bytes() == 500
    e.set_storage_budget_bytes(400)  # watermark 368: only the cold blob goes
    assert e.sweep_evictions_once() == 1
    assert not e.has_blob_json(cold) and e.has_blob_json(warm)
    assert json.loads(e.list_local_holders_json(warm)) == [fed.own]
    assert e.get_blob_range(warm, 199, 199) == b"\x01"


def test_blob_methods_refuse_a_closed_engine(node):
    import orvim_persist
    e = node.engine()
    e.close()
    sha = "00" * 32
    for call, args in [
        (e.put_blob_json, ("{}",)), (e.store_blob_local_json, ("{}",)), (e.get_blob_json, (sha,)),
        (e.serve_blob_to_peer_json, (sha, "p")), (e.get_blob_range, (sha, 0, 0)),
        (e.put_scope_blob, (bytes(32), 0, bytes(24), b"", bytes(16), "{}")), (e.get_scope_blob, (bytes(32), 0)),
        (e.has_blob_json, (sha,)), (e.list_holders_json, (sha,)), (e.list_local_holders_json, (sha,)),
        (e.list_held_by_json, ("k",)), (e.evict_actor_json, ("k", NOW)),
        (e.put_blob_signing, (sha, None, None, None, "k", NOW, "x")),
    ]:
        with pytest.raises(orvim_persist.EngineClosed):
            call(*args)


def access_count(node, sha_hex):
    con = sqlite3.connect(str(node.db))
    (n,) = con.execute("SELECT access_count FROM federation_blobs WHERE sha256 = ?", (bytes.fromhex(sha_hex),)).fetchone()
    con.close()
    return n


def test_disk_pressure_gates_refuse_proxied_content_only(node):
    big = 2**62
    e = node.engine(disk_pressure={"warn_free_bytes": big + 3, "crit_free_bytes": big + 2, "stop_free_bytes": big + 1,
                                   "host_at_risk_bytes": 1})
    try:
        assert e.disk_pressure_state()["tier"] == "stop"
        fed = Fed(e)
        own = fed.put(b"own content", fed.own)
        raises(ValueError, "blob_disk_pressure_proxy_refused", e.put_blob_json, fed.payload(b"proxied", fed.other))
        assert e.get_blob_json(hashlib.sha256(b"proxied").hexdigest()) is None
        # Served (and counted): own content. Refused before any read, so
        # not counted: content no local key holds, and a blob not stored
        # here at all (the gate runs before the lookup).
        assert json.loads(e.serve_blob_to_peer_json(own, "peer")) == {"inline": b64(b"own content")}
        assert access_count(node, own) == 1
        unheld = hashlib.sha256(b"unheld").hexdigest()
        e.store_blob_local_json(local(b"unheld"))
        raises(ValueError, "blob_disk_pressure_proxy_refused", e.serve_blob_to_peer_json, unheld, "peer")
        assert access_count(node, unheld) == 0
        raises(ValueError, "blob_disk_pressure_proxy_refused", e.serve_blob_to_peer_json, "00" * 32, "peer")
    finally:
        e.close(force=True)
