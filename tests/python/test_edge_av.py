"""A/V from Python: a stream's group session (three members, one removed),
and a relay that re-seals chunks per subscriber under its layer policy."""
import glob
import os
import tempfile

import pytest
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519

import orvim_edge as oe

SID = bytes(range(32))
DEK = bytes(range(32, 64))


def member(key_id):
    x = x25519.X25519PrivateKey.generate().public_key().public_bytes_raw()
    k = mlkem.MLKEM768PrivateKey.generate().public_key().public_bytes_raw()
    return (key_id, x, k)


def test_session_three_members_one_removed():
    s, dek0 = oe.AvSession.create(SID, "alice", [member("bob")])
    assert (s.stream_id(), s.roster_size(), len(dek0)) == (SID, 2, 32)
    e0 = s.epoch()
    epoch, commit, welcome, dek1 = s.advance_epoch_join(member("carol"))
    assert epoch == e0 + 1 == s.epoch() and s.roster_size() == 3
    assert commit and welcome and dek1 != dek0
    epoch, commit, dek2 = s.advance_epoch_leave("bob")
    assert epoch == e0 + 2 == s.epoch() and s.roster_size() == 2 and dek2 not in (dek0, dek1)
    # The DEK keys the inner layer: a chunk sealed under the old one does not open under the new one.
    wire = oe.seal_av_chunk(b"frame", DEK, b"l", 0, dek1, SID, 2, 0)
    with pytest.raises(RuntimeError, match="inner AEAD failed"):
        oe.open_av_chunk(wire, DEK, b"l", 0, dek2)
    with pytest.raises(RuntimeError, match="^MLS layer error: "):
        s.advance_epoch_leave("nobody")
    assert s.epoch() == e0 + 2
    # Its own commit is not applied twice.
    with pytest.raises(RuntimeError):
        s.process_commit(commit)


@pytest.mark.parametrize("call, cls, text", [
    (lambda: oe.AvSession.create(bytes(31), "a", []), ValueError, "stream_id: expected 32 bytes, got 31"),
    (lambda: oe.AvSession.create(SID, "a", [member("b"), ("c", bytes(32), None)]), ValueError,
     "initial_members[1]: ML-KEM-768 pubkey required by ciphersuite 0x004D (HNDL discipline) — peer c"),
    (lambda: oe.AvSession.create(SID, "a", [member("b"), member("c"), ("d", bytes(5), b"k")]), ValueError,
     "initial_members[2].x25519_pub: expected 32 bytes, got 5"),
    (lambda: oe.AvSession.create(SID, "a", "bob"), TypeError, None),
    # Argument types are read before any value is checked.
    (lambda: oe.AvSession.create(bytes(31), "a", [(7, bytes(32), b"k")]), TypeError, None),
    (lambda: oe.AvSession.process_welcome(b"w", bytes(32), None, None), ValueError,
     "peer joiner lacks ML-KEM-768 — required by ciphersuite 0x004D (HNDL discipline)"),
    (lambda: oe.AvSession.process_welcome(b"w", bytes(31), None, b"k"), ValueError,
     "own_x25519_priv: expected 32 bytes, got 31"),
    (lambda: oe.AvSession.process_welcome(b"w", bytes(32), b"p", b"k"), RuntimeError, None),
    (lambda: oe.AvSession(), TypeError, None),
    (lambda: oe.RelayNode(), TypeError, None),
    (lambda: oe.RelayNode.with_synthetic_node(bytes(15)), ValueError,
     "address_hash_bytes: expected 16 bytes, got 15"),
])
def test_av_errors(call, cls, text):
    with pytest.raises(cls) as ei:
        call()
    assert type(ei.value) is cls
    if text is not None:
        assert str(ei.value) == text


def test_join_member_checks():
    s, _ = oe.AvSession.create(SID, "alice", [member("bob")])
    with pytest.raises(ValueError, match=r"^new_member: ML-KEM-768 pubkey required .* — peer dave$"):
        s.advance_epoch_join(("dave", bytes(32), None))
    with pytest.raises(ValueError, match=r"^new_member.x25519_pub: expected 32 bytes, got 1$"):
        s.advance_epoch_join(("dave", b"x", b"k"))


def open_for(key_id, wire, key, seq):
    return oe.open_av_chunk(wire, key, key_id.encode(), seq, DEK)


def test_relay_forwards_by_policy_with_running_link_numbers():
    relay = oe.RelayNode.with_synthetic_node(bytes(16))
    ka, kb = os.urandom(32), os.urandom(32)
    relay.subscribe(SID, "A", ka, (255, 255, 255))
    relay.subscribe(SID, "B", kb, (0, 0, 0))
    inner = oe.seal_av_inner(b"base", DEK, SID, 1, 0)
    both = dict(relay.forward(SID, inner, oe.CODEC_OPAQUE, (0, 0, 0), 1, 0))
    assert set(both) == {"A", "B"}
    assert open_for("A", both["A"], ka, 0) == b"base" and open_for("B", both["B"], kb, 0) == b"base"
    inner = oe.seal_av_inner(b"enhanced", DEK, SID, 1, 1)
    only_a = relay.forward(SID, inner, oe.CODEC_AV1_SVC, (1, 0, 0), 1, 1)
    assert [k for k, _ in only_a] == ["A"] and only_a[0][1][48:52] == bytes([1, 1, 0, 0])
    assert open_for("A", only_a[0][1], ka, 1) == b"enhanced"
    # A dropped chunk does not advance B's link: its next chunk opens with 1.
    inner = oe.seal_av_inner(b"next", DEK, SID, 1, 2)
    relay.set_policy(SID, "B", (255, 255, 255))
    out = dict(relay.forward(SID, inner, oe.CODEC_OPAQUE, (0, 0, 0), 1, 2))
    assert open_for("A", out["A"], ka, 2) == b"next" and open_for("B", out["B"], kb, 1) == b"next"
    relay.subscribe(SID, "A", ka, (255, 255, 255))  # renewing restarts the numbering
    out = dict(relay.forward(SID, inner, oe.CODEC_OPAQUE, (0, 0, 0), 1, 2))
    assert open_for("A", out["A"], ka, 0) == b"next"
    relay.unsubscribe(SID, "A")
    relay.unsubscribe(SID, "B")
    with pytest.raises(ValueError) as ei:
        relay.forward(SID, inner, 255, (0, 0, 0), 1, 3)
    assert str(ei.value) == f"stream StreamId([{', '.join(map(str, SID))}]) has no subscriber roster"
    with pytest.raises(ValueError, match=r"^subscriber A not subscribed to stream StreamId\(\[0, 1, 2, "):
        relay.unsubscribe(SID, "A")
    with pytest.raises(ValueError, match=r"^subscriber Z not subscribed to stream "):
        relay.set_policy(SID, "Z", (0, 0, 0))


def test_each_relay_has_its_own_node_directory_removed_with_it():
    pattern = os.path.join(tempfile.gettempdir(), "orvim-edge-pyrelay-*")
    before = set(glob.glob(pattern))
    relays = [oe.RelayNode.with_synthetic_node(bytes(16)) for _ in range(2)]
    made = set(glob.glob(pattern)) - before
    assert len(made) == 2
    for d in made:  # the node never writes its identity to disk
        assert not any("identity" in f for _, _, files in os.walk(d) for f in files)
    del relays
    assert not (set(glob.glob(pattern)) - before)
