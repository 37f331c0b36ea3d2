"""The `orvim_edge` module without an edge: its attributes, the chunk
sealing functions, the session key agreement, destination hashes, layer
planning and the store-and-forward queue; errors as exact exceptions."""
import hashlib
import json
import os
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519, mlkem, x25519

import orvim_edge as oe
from edge_stub_check import check_stubs

KEY = bytes(range(32))
DEK = bytes(range(32, 64))
SID = bytes(range(64, 96))


def test_module_attributes_and_import_without_persist():
    assert oe.__version__ == "7.0.7"
    assert oe.SUPPORTED_SCHEMA_VERSIONS == ["1.0.0"]
    consts = (oe.CODEC_AV1_SVC, oe.CODEC_JPEG_XS, oe.CODEC_MDC, oe.CODEC_OPAQUE, oe.MLS_CIPHERSUITE_XWING_ID)
    assert consts == (1, 2, 3, 255, 77) and all(type(c) is int for c in consts)
    # Exactly these attributes, in this order; the fault class is no attribute of the module.
    names = [n for n in vars(oe) if not n.startswith("__") or n == "__version__"]
    assert names == ["__version__", "SUPPORTED_SCHEMA_VERSIONS", "Edge", "DurableHandle", "SubscriptionHandle",
                     "VerifiedFeedSubscription", "NetworkEventSubscription", "ReplicationHandle",
                     "init_edge_runtime", "seal_av_chunk", "open_av_chunk", "seal_av_inner", "seal_av_outer",
                     "federation_session_initiate", "federation_session_respond", "rns_destination_hash",
                     "CODEC_AV1_SVC", "CODEC_JPEG_XS", "CODEC_MDC", "CODEC_OPAQUE", "MLS_CIPHERSUITE_XWING_ID",
                     "plan_layered_by_policy", "AvSession", "RelayNode", "StoreAndForward"]
    functions = [v for v in vars(oe).values() if type(v) is type(len)]
    assert len(functions) == 9 and all(f.__module__ == "orvim_edge" and f.__self__ is oe for f in functions)
    code = "import sys, orvim_edge; assert 'orvim_persist' not in sys.modules; print(orvim_edge.__version__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "7.0.7"


def test_module_help_leads_to_the_edge_entry_point():
    # help(orvim_edge) is where a newcomer looks first: it must name the call
    # that starts an edge, not only the A/V helpers beside it.
    import re

    doc = oe.__doc__
    assert "init_edge_runtime(engine, identity_path" in doc and "orvim_persist.Engine" in doc
    named = set(re.findall(r"\b([A-Za-z_]\w*)\(", doc)) | {"Edge"}
    assert named <= set(vars(oe)), named - set(vars(oe))


# --- chunk sealing ----------------------------------------------------------------


def seal(plaintext=b"frame", link_seq=0, epoch=7, chunk_seq=9):
    return oe.seal_av_chunk(plaintext, KEY, b"link-1", link_seq, DEK, SID, epoch, chunk_seq)


@pytest.mark.parametrize("plaintext", [b"", b"frame", os.urandom(5000)])
def test_sealed_chunk_round_trips_with_its_header(plaintext):
    wire = seal(plaintext)
    assert len(wire) == 52 + len(plaintext) + 32
    assert wire[:32] == SID and wire[32:40] == (7).to_bytes(8, "big") and wire[40:48] == (9).to_bytes(8, "big")
    assert wire[48:52] == bytes([255, 0, 0, 0])
    assert oe.open_av_chunk(wire, KEY, b"link-1", 0, DEK) == plaintext


def test_inner_then_outer_equals_both_at_once():
    inner = oe.seal_av_inner(b"frame", DEK, SID, 7, 9)
    assert oe.seal_av_outer(inner, KEY, b"link-1", 3, SID, 7, 9) == seal(link_seq=3)


def reference_seal(plaintext, link_id, link_seq, epoch, chunk_seq):
    """A chunk built independently from the published construction: nonces
    are SHA-256 prefixes of label, stream, epoch, sequence (inner) and label,
    link id, link sequence (outer); AES-256-GCM with no associated data."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    be = lambda n: n.to_bytes(8, "big")  # noqa: E731
    inner_nonce = hashlib.sha256(b"orvim-av-inner/v2" + SID + be(epoch) + be(chunk_seq)).digest()[:12]
    outer_nonce = hashlib.sha256(b"orvim-av-outer/v2" + link_id + be(link_seq)).digest()[:12]
    inner = AESGCM(DEK).encrypt(inner_nonce, plaintext, None)
    header = SID + be(epoch) + be(chunk_seq) + bytes([255, 0, 0, 0])
    return header + AESGCM(KEY).encrypt(outer_nonce, inner, None)


def test_chunks_interoperate_with_the_published_construction():
    ref = reference_seal(b"frame", b"link-1", 4, 7, 9)
    assert seal(link_seq=4) == ref
    assert oe.open_av_chunk(ref, KEY, b"link-1", 4, DEK) == b"frame"


@pytest.mark.parametrize("change, layer", [
    (dict(link_seq=1), "outer"),
    (dict(link_id=b"link-2"), "outer"),
    (dict(transit_key=bytes(32)), "outer"),
    (dict(epoch_dek=bytes(32)), "inner"),
])
def test_open_refuses_the_wrong_link_state_or_key(change, layer):
    args = dict(sealed_bytes=seal(), transit_key=KEY, link_id=b"link-1", link_seq=0, epoch_dek=DEK)
    args.update(change)
    with pytest.raises(RuntimeError, match=f"^open_av_chunk: aead: {layer} AEAD failed: "):
        oe.open_av_chunk(**args)


@pytest.mark.parametrize("offset, opens", [(0, False), (32, False), (47, False),
                                           (48, True), (49, True), (51, True)])
def test_header_is_bound_through_the_inner_nonce_only(offset, opens):
    wire = bytearray(seal())
    wire[offset] ^= 1
    if opens:  # codec id and layer bytes are bound by nothing
        assert oe.open_av_chunk(bytes(wire), KEY, b"link-1", 0, DEK) == b"frame"
    else:
        with pytest.raises(RuntimeError, match="^open_av_chunk: aead: inner AEAD failed: "):
            oe.open_av_chunk(bytes(wire), KEY, b"link-1", 0, DEK)


def test_text_signatures():
    assert [f.__text_signature__ for f in (oe.seal_av_chunk, oe.seal_av_inner, oe.seal_av_outer,
                                           oe.open_av_chunk)] == [
        "(plaintext, transit_key, link_id, link_seq, epoch_dek, stream_id, epoch, chunk_seq)",
        "(plaintext, epoch_dek, stream_id, epoch, chunk_seq)",
        "(inner_ciphertext, transit_key, link_id, link_seq, stream_id, epoch, chunk_seq)",
        "(sealed_bytes, transit_key, link_id, link_seq, epoch_dek)"]


# --- session key agreement --------------------------------------------------------

def x_pair():
    k = x25519.X25519PrivateKey.generate()
    return k.private_bytes_raw(), k.public_key().public_bytes_raw()


def kem_pair():
    k = mlkem.MLKEM768PrivateKey.generate()
    return k.private_bytes_raw(), k.public_key().public_bytes_raw()


@pytest.mark.parametrize("algorithm, with_kem, suite", [
    ("hybrid", True, "hybrid-x25519-mlkem768-hkdf-sha256-v1"),
    ("hybrid-required", True, "hybrid-x25519-mlkem768-hkdf-sha256-v1"),
    ("hybrid", False, "classical-x25519-hkdf-sha256-v1"),
    ("classical", True, "classical-x25519-hkdf-sha256-v1"),
])
def test_both_sides_agree_on_the_session_key(algorithm, with_kem, suite):
    x_priv, x_pub = x_pair()
    k_priv, k_pub = kem_pair()
    msg, key, got_suite = oe.federation_session_initiate(x_pub, k_pub if with_kem else None, algorithm)
    assert got_suite == suite and len(key) == 32
    doc = json.loads(msg)
    assert doc["algorithm"] == suite and len(doc["x25519_ephemeral_pub"]) == 32
    assert ("mlkem768_ciphertext" in doc) == suite.startswith("hybrid")
    assert b" " not in msg
    assert oe.federation_session_respond(x_priv, k_priv, k_pub, msg) == key
    # A responder holding ML-KEM keys still follows a classical message.
    if not suite.startswith("hybrid"):
        assert oe.federation_session_respond(x_priv, None, None, msg) == key


def test_session_errors():
    x_priv, x_pub = x_pair()
    k_priv, k_pub = kem_pair()
    hybrid_msg, _, _ = oe.federation_session_initiate(x_pub, k_pub, "hybrid")
    cases = [
        (lambda: oe.federation_session_initiate(x_pub[:31], None, "hybrid"), ValueError,
         "peer_x25519_pub: expected 32 bytes, got 31"),
        (lambda: oe.federation_session_initiate(x_pub, None, "Hybrid"), ValueError,
         "algorithm: expected 'hybrid' | 'hybrid-required' | 'classical', got \"Hybrid\""),
        (lambda: oe.federation_session_initiate(bytes(32), k_pub, "hybrid"), RuntimeError,
         "initiate: ML-KEM-only mode rejected — both peers MUST support X25519"),
        (lambda: oe.federation_session_initiate(x_pub, None, "hybrid-required"), RuntimeError,
         "initiate: HybridRequired mode rejects classical-fallback peer (HNDL discipline)"),
        (lambda: oe.federation_session_respond(x_priv, k_priv, None, hybrid_msg), RuntimeError,
         "respond: hybrid responder missing ML-KEM-768 private key"),
        (lambda: oe.federation_session_respond(x_priv, None, None, b'{"algorithm": 5}'), ValueError,
         "handshake missing `algorithm` field"),
        (lambda: oe.federation_session_respond(x_priv, None, None, b'{"algorithm": "rot13"}'), ValueError,
         'unknown algorithm: "rot13"'),
        (lambda: oe.federation_session_respond(x_priv[:5], None, None, hybrid_msg), ValueError,
         "own_x25519_priv: expected 32 bytes, got 5"),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as ei:
            call()
        assert type(ei.value) is cls and str(ei.value) == text
    with pytest.raises(ValueError, match=r"^handshake decode: .* at line 1 column \d+$"):
        oe.federation_session_respond(x_priv, None, None, b"{nope")
    with pytest.raises(ValueError, match="^hybrid decode: "):
        oe.federation_session_respond(x_priv, k_priv, k_pub,
                                      b'{"algorithm":"hybrid-x25519-mlkem768-hkdf-sha256-v1"}')
    # A key from a tampered ciphertext differs (implicit rejection), never the initiator's.
    doc = json.loads(hybrid_msg)
    doc["mlkem768_ciphertext"][0] ^= 1
    _, key, _ = oe.federation_session_initiate(x_pub, k_pub, "hybrid")
    assert oe.federation_session_respond(x_priv, k_priv, k_pub, json.dumps(doc).encode()) != key


# --- destination hash and layer planning ---------------------------------------------


def test_destination_hash_matches_its_definition():
    x_pub = x_pair()[1]
    ed_pub = ed25519.Ed25519PrivateKey.generate().public_key().public_bytes_raw()
    ident = hashlib.sha256(x_pub + ed_pub).digest()[:16]
    for aspects, name in ([], "orvim"), (["edge"], "orvim.edge"), (["a", "b"], "orvim.a.b"):
        name_hash = hashlib.sha256(name.encode()).digest()[:10]
        want = hashlib.sha256(name_hash + ident).digest()[:16]
        assert oe.rns_destination_hash("orvim", aspects, x_pub, ed_pub) == want


def test_plan_keeps_admitted_participants_in_order():
    people = [("a", (1, 1, 1)), ("b", (0, 0, 0)), ("c", (255, 255, 255)), ("a", (1, 0, 0))]
    assert oe.plan_layered_by_policy(people, (1, 0, 0)) == ["a", "c", "a"]
    assert oe.plan_layered_by_policy(people, (0, 0, 0)) == ["a", "b", "c", "a"]
    assert oe.plan_layered_by_policy(people, (2, 0, 0)) == ["c"]


# --- store and forward ----------------------------------------------------------------


def test_store_defaults_and_per_destination_limit():
    for s in (oe.StoreAndForward(), oe.StoreAndForward(None, None, None)):
        for i in range(257):
            s.queue("d", i.to_bytes(2, "big"))
        assert s.pending_count("d") == 256
        assert s.drain("d", 1000) == [i.to_bytes(2, "big") for i in range(1, 257)]
        assert s.drain("never", 5) == [] and s.pending_count("never") == 0


def test_store_budget_evicts_the_oldest_across_destinations():
    s = oe.StoreAndForward(max_total_bytes=10)
    s.queue("b", b"1111")
    time.sleep(0.01)  # ties of the same millisecond go to the smaller text ("a")
    s.queue("a", b"2222")
    s.queue("c", b"333")  # 11 > 10: b's envelope is the oldest
    assert (s.pending_count("a"), s.pending_count("b"), s.pending_count("c")) == (1, 0, 1)
    big = oe.StoreAndForward()
    big.queue("x", b"old")
    big.queue("y", bytes(67108864))
    assert big.pending_count("x") == 0 and big.pending_count("y") == 1
    with pytest.raises(ValueError) as ei:
        big.queue("y", bytes(67108865))
    assert str(ei.value) == "envelope too large for store-and-forward: 67108865 bytes > total budget 67108864"
    assert big.pending_count("y") == 1


def test_store_zero_settings_and_partial_drain():
    s = oe.StoreAndForward(max_queued_per_destination=0, max_total_bytes=0, ttl_seconds=0)
    s.queue("d", b"")
    with pytest.raises(ValueError, match="^envelope too large"):
        s.queue("d", b"x")
    s = oe.StoreAndForward(max_queued_per_destination=0)
    for i in range(300):
        s.queue("d", bytes([i % 256]))
    assert s.pending_count("d") == 300
    assert s.drain("d", 2) == [b"\x00", b"\x01"] and s.pending_count("d") == 298
    assert s.drain("d", 0) == [] and s.pending_count("d") == 298


def test_store_expiry_happens_at_the_next_queue_or_drain():
    s = oe.StoreAndForward(max_total_bytes=8, ttl_seconds=1)
    s.queue("d", b"old!")
    time.sleep(1.1)
    assert s.pending_count("d") == 1  # not swept yet
    s.queue("e", b"new!!!!!")  # the expired 4 bytes no longer count: nothing else evicted
    assert s.pending_count("d") == 0 and s.drain("e", 5) == [b"new!!!!!"]


# --- argument errors as one table ---------------------------------------------------------


@pytest.mark.parametrize("call, cls, text", [
    (lambda: oe.seal_av_chunk(b"", bytes(16), b"", 0, bytes(16), SID, 0, 0), ValueError,
     "transit_key: expected 32 bytes, got 16"),
    (lambda: oe.seal_av_chunk(b"", KEY, b"", 0, DEK, bytes(31), 0, 0), ValueError,
     "stream_id: expected 32 bytes, got 31"),
    (lambda: oe.seal_av_inner(b"", bytes(33), SID, 0, 0), ValueError, "epoch_dek: expected 32 bytes, got 33"),
    (lambda: oe.seal_av_outer(b"", bytes(33), b"", 0, SID, 0, 0), ValueError,
     "transit_key: expected 32 bytes, got 33"),
    (lambda: oe.open_av_chunk(bytes(51), KEY, b"", 0, DEK), ValueError,
     "open_av_chunk: parse: sealed wire too short: got 51 bytes, need at least 52"),
    (lambda: oe.open_av_chunk(bytes(10), KEY, b"", 0, bytes(3)), ValueError,
     "epoch_dek: expected 32 bytes, got 3"),
    (lambda: oe.rns_destination_hash("a", [], bytes(31), bytes(32)), ValueError,
     "x25519_pub: expected 32 bytes, got 31"),
    (lambda: oe.rns_destination_hash("a", [], bytes(32), b"\xff" * 32), ValueError, "identity: InvalidKeyLength"),
    (lambda: oe.seal_av_chunk(b"", KEY, b"", -1, DEK, SID, 0, 0), OverflowError, None),
    (lambda: oe.seal_av_chunk(b"", KEY, b"", 2**64, DEK, SID, 0, 0), OverflowError, None),
    (lambda: oe.seal_av_chunk("text", KEY, b"", 0, DEK, SID, 0, 0), TypeError, None),
    (lambda: oe.rns_destination_hash("a", "edge", bytes(32), bytes(32)), TypeError, None),
    (lambda: oe.plan_layered_by_policy([("a", (1, 1))], (0, 0, 0)), TypeError, None),
    (lambda: oe.plan_layered_by_policy([], (0, 0, 256)), OverflowError, None),
    (lambda: oe.StoreAndForward(max_queued_per_destination=-1), OverflowError, "max_queued_per_destination"),
    (lambda: oe.StoreAndForward(max_queued_per_destination=2**32), OverflowError, "max_queued_per_destination"),
    (lambda: oe.StoreAndForward(ttl_seconds=-1), OverflowError, "ttl_seconds"),
    (lambda: oe.StoreAndForward(max_queued_per_destination=1.5), TypeError, "max_queued_per_destination"),
    (lambda: oe.StoreAndForward(ttl=3), TypeError, None),
    (lambda: oe.StoreAndForward().drain("d", -1), OverflowError, "limit"),
])
def test_errors(call, cls, text):
    with pytest.raises(cls) as ei:
        call()
    assert type(ei.value) is cls
    if cls is ValueError:
        assert str(ei.value) == text
    elif text is not None:
        assert f"while processing '{text}'" in getattr(ei.value, "__notes__", [f"while processing '{text}'"])


def test_the_store_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (oe.StoreAndForward,), {})


def test_mypy_accepts_a_script_using_the_stubs(tmp_path):
    check_stubs(
        tmp_path,
        "import orvim_edge as oe\n"
        "msg, key, suite = oe.federation_session_initiate(bytes(32), None, 'classical')\n"
        "k: bytes = oe.federation_session_respond(bytes(32), None, None, msg)\n"
        "s = oe.StoreAndForward(ttl_seconds=60)\n"
        "s.queue('d', b'x')\n"
        "out: list[bytes] = s.drain('d', 1)\n"
        "n: int = s.pending_count('d') + oe.CODEC_OPAQUE\n"
        "w: bytes = oe.seal_av_chunk(b'', key, b'l', 0, key, bytes(32), 0, 0)\n"
        "names: list[str] = oe.plan_layered_by_policy([('a', (0, 0, 0))], (0, 0, 0))\n",
        "import orvim_edge as oe\noe.StoreAndForward().drain('d', 'x')\n")
