"""`Edge.fetch_content` and `Edge.fetch_blob_swarm`: their argument checks,
the swarm's refusals, and fetches from a peer edge in a child process that
serves what it announced it holds."""
import base64
import hashlib
import time

import pytest

from edge_observe_support import EdgeNode, Peer, free_port

GOOD = "ab" * 32


@pytest.fixture
def alice(tmp_path):
    node = EdgeNode("alice", str(tmp_path / "alice"), free_port(), [])
    yield node
    node.close()


def test_argument_errors(alice):
    e = alice.edge
    cases = [
        # digests: length first, then the first bad pair
        (lambda: e.fetch_content("p", "a" * 63), ValueError, "sha256 must be a 64-char hex string, got 63 chars"),
        (lambda: e.fetch_content("p", "a" * 65), ValueError, "sha256 must be a 64-char hex string, got 65 chars"),
        (lambda: e.fetch_content("p", "g" + "a" * 63), ValueError, "sha256 hex parse: invalid digit found in string"),
        (lambda: e.fetch_content("p", "+" + "a" * 63), ValueError, "sha256 hex parse: invalid digit found in string"),
        # "é" is two bytes: 62 ASCII digits and it make 64 bytes, and a bad pair
        (lambda: e.fetch_content("p", "a" * 62 + "é"), ValueError, "sha256 hex parse: invalid digit found in string"),
        (lambda: e.fetch_content("p", "a" * 63 + "é"), ValueError, "sha256 must be a 64-char hex string, got 65 chars"),
        (lambda: e.fetch_content("p", GOOD, timeout_ms=-1), OverflowError, None),
        (lambda: e.fetch_content("p", GOOD, timeout_ms=None), TypeError, None),
        (lambda: e.fetch_content(1, GOOD), TypeError, None),
        (lambda: e.fetch_blob_swarm("a" * 10, [], 0, ["h"]), ValueError,
         "blob_sha256_hex must be a 64-char hex string, got 10 chars"),
        (lambda: e.fetch_blob_swarm("x" * 64, [], 0, ["h"]), ValueError,
         "blob_sha256 hex parse: invalid digit found in string"),
        (lambda: e.fetch_blob_swarm(GOOD, [(GOOD, 1), (GOOD, 2), ("a" * 10, 3)], 6, ["h"]), ValueError,
         "manifest_chunks[2].sha_hex must be 64 chars, got 10"),
        (lambda: e.fetch_blob_swarm(GOOD, [(GOOD, 1), ("z" * 64, 2)], 3, ["h"]), ValueError,
         "chunk_sha hex parse: invalid digit found in string"),
        (lambda: e.fetch_blob_swarm(GOOD, [(GOOD, 1)], 1, "holder"), TypeError, None),
        (lambda: e.fetch_blob_swarm(GOOD, GOOD, 1, ["h"]), TypeError, None),
        (lambda: e.fetch_blob_swarm(GOOD, [[GOOD, 1]], 1, ["h"]), TypeError, None),
        (lambda: e.fetch_blob_swarm(GOOD, [(GOOD, -1)], 1, ["h"]), OverflowError, None),
        (lambda: e.fetch_blob_swarm(GOOD, [(GOOD, 1)], -1, ["h"]), OverflowError, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value) == text
    # Both cases of hexadecimal digits are accepted (the refusal comes later).
    with pytest.raises(RuntimeError):
        e.fetch_blob_swarm(GOOD.upper(), [], 0, ["h"])


def test_swarm_refusals_are_runtime_errors(alice):
    e = alice.edge
    cases = [
        ([], 0, ["h"], f"invalid manifest for blob {GOOD}: manifest has zero chunks"),
        ([(GOOD, 10), (GOOD, 20)], 31, ["h"],
         f"invalid manifest for blob {GOOD}: chunk sizes sum to 30 but manifest total_size is 31"),
        ([(GOOD, 10), (GOOD, 20)], 29, ["h"],
         f"invalid manifest for blob {GOOD}: chunk sizes sum to 30 but manifest total_size is 29"),
        ([(GOOD, 10)], 10, [], f"no holders registered for blob {GOOD}"),
    ]
    for chunks, total, holders, text in cases:
        with pytest.raises(RuntimeError) as info:
            e.fetch_blob_swarm(GOOD, chunks, total, holders)
        assert str(info.value) == "fetch_blob_swarm: " + text


def test_a_request_that_cannot_leave_is_a_runtime_error(alice):
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^fetch_content: "):
        alice.edge.fetch_content("nobody-0000000000", GOOD, timeout_ms=60000)
    assert time.monotonic() - started < 30


@pytest.fixture(params=["sqlite", "postgres"])
def bob_dsn(request):
    """The peer's engine: on its own SQLite file, or on a Postgres database."""
    return None if request.param == "sqlite" else request.getfixturevalue("pg_dsn")


def test_fetches_from_a_peer_edge(tmp_path, alice, bob_dsn):
    bob = Peer(str(tmp_path / "bob"), alice.port, bob_dsn)
    try:
        alice.trust(bob.record)
        assert bob.ask(cmd="trust", record=alice.key_record())["event"] == "done"
        # Bob announces what he holds: one content and three chunks of a blob.
        content = b"content held by Bob " * 40
        chunks = [bytes([i]) * (500 + i) for i in range(3)]
        blob = b"".join(chunks)
        held = bob.ask(cmd="hold", data=[encode(content)] + [encode(c) for c in chunks])["sha"]
        assert held[0] == hashlib.sha256(content).hexdigest()
        # Bob's first greeting makes him reachable for Alice's requests.
        bob.ask(cmd="greet", to=alice.key_id, text="ready")
        alice.send_when_reachable(bob.key_id, "ready too")

        got = alice.edge.fetch_content(bob.key_id, held[0].upper())
        assert got == {"kind": "bytes", "bytes": content}
        # A zero timeout still sends, then waits for nothing: it times out,
        # unless Bob's reply is already in when the send returns (the send
        # waits for Bob's side of the transfer, so on a busy machine his
        # answer can be there first and is handed back).
        try:
            early = alice.edge.fetch_content(bob.key_id, held[0], 0)
        except RuntimeError as e:
            assert str(e) == "fetch_content: config error: fetch_content timeout after 0ns"
        else:
            assert early == {"kind": "bytes", "bytes": content}
        missing = hashlib.sha256(b"Bob never held this").hexdigest()
        assert alice.edge.fetch_content(bob.key_id, missing, 10000) == {"kind": "content_miss", "reason": "NotHeld"}

        manifest = [(hashlib.sha256(c).hexdigest(), len(c)) for c in chunks]
        blob_hex = hashlib.sha256(blob).hexdigest()
        assert alice.edge.fetch_blob_swarm(blob_hex, manifest, len(blob), [bob.key_id], 10000) == blob
        # A chunk repeated in the manifest comes twice.
        twice = [manifest[0], manifest[0]]
        assert alice.edge.fetch_blob_swarm(hashlib.sha256(chunks[0] * 2).hexdigest(), twice,
                                           2 * len(chunks[0]), [bob.key_id]) == chunks[0] * 2
    finally:
        assert bob.finish() == 0


def encode(data):
    return base64.b64encode(data).decode()
