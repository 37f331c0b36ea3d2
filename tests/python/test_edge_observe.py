"""The observing side of `orvim_edge.Edge`: metrics, reachability, identity,
the feed and network-event iterators, durable and subscription handles, and
the replication handle. Two-edge cases run the peer in a child process."""
import asyncio
import base64
import importlib.util
import inspect
import json
import pathlib
import queue
import re
import sqlite3
import threading
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519

import orvim_edge
from edge_observe_support import DEADLINE_S, EdgeNode, Peer, free_port
from edge_stub_check import check_stubs

RNS = "orvim-rns-v1"
METRIC_FAMILIES = [
    "envelopes_sent_total", "envelopes_received_total", "send_failures_total", "verify_failures_total",
    "durable_queue_depth", "transport_bytes_in_total", "transport_bytes_out_total", "peer_reachability_ratio",
    "transport_listening",
]
EVENT_KEYS = [
    "at", "kind", "severity", "message", "peer_key_id", "transport_id", "aspect", "identity_hash", "app_data",
    "rssi_dbm", "snr_db", "link_id", "destination_hash", "hops", "resource_kind", "measurement", "unit",
    "lagged_count",
]


RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
KEX = {}


def as_own_occurrence(node):
    """Records the node's key as an occurrence of itself, with key-agreement
    keys, so the edge registers its mesh destination under it."""
    KEX["x25519_pub_base64"] = b64(x25519.X25519PrivateKey.generate().public_key().public_bytes(**RAW))
    KEX["ml_kem_768_pub_base64"] = b64(mlkem.MLKEM768PrivateKey.generate().public_key().public_bytes(**RAW))
    node.engine.put_identity_occurrence_json(json.dumps({
        "identity_key_id": node.key_id, "occurrence_key_id": node.key_id, "device_class": "laptop",
        "hardware_attestation": None, "asserted_at": "2026-01-01T00:00:00Z", "valid_until": None,
        "encryption_pubkeys": {"x25519_base64": KEX["x25519_pub_base64"],
                               "ml_kem_768_base64": KEX["ml_kem_768_pub_base64"]},
        "persist_row_hash": ""}))
    return {"agent_occurrence_key_id": node.key_id}


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture
def alice(tmp_path):
    node = EdgeNode("alice", str(tmp_path / "alice"), free_port(), [], before_edge=as_own_occurrence)
    yield node
    node.close()


def start_bob(tmp_path, alice):
    """Bob's edge in a child process; the two directories trust each other."""
    peer = Peer(str(tmp_path / "bob"), alice.port)
    alice.trust(peer.record)
    assert peer.ask(cmd="trust", record=alice.key_record())["event"] == "done"
    return peer


def next_item(sub, timeout=DEADLINE_S):
    async def one():
        return await asyncio.wait_for(sub.__anext__(), timeout)
    return asyncio.run(one())


def test_module_registers_the_companion_classes_in_order():
    names = list(vars(orvim_edge))
    start = names.index("Edge")
    assert names[start:start + 7] == [
        "Edge", "DurableHandle", "SubscriptionHandle", "VerifiedFeedSubscription", "NetworkEventSubscription",
        "ReplicationHandle", "init_edge_runtime"]
    for cls in (orvim_edge.DurableHandle, orvim_edge.SubscriptionHandle, orvim_edge.VerifiedFeedSubscription,
                orvim_edge.NetworkEventSubscription, orvim_edge.ReplicationHandle):
        with pytest.raises(TypeError):
            cls()


def test_the_edge_class_has_exactly_its_methods_in_table_order():
    methods = [n for n in vars(orvim_edge.Edge) if n not in ("__doc__", "__module__")]
    assert methods == [
        "crate_version", "close", "__enter__", "__exit__", "engine", "transport_identity_pubkeys",
        "reticulum_dest_hash_hex", "signer_key_id", "resolve_peer_kex_pubkeys", "list_transport_destinations_for",
        "send_inline_text", "send_durable_inline_text", "resolve_default_scope", "send_inline_text_with_outcome",
        "register_inline_text_handler", "inline_text_subscriber_count", "peer_reachability", "fetch_content",
        "fetch_blob_swarm", "subscribe_feed", "peer_sas", "peer_sas_digits", "subscribe_announces",
        "subscribe_link_events", "subscribe_interface_events", "subscribe_path_events",
        "subscribe_resource_events", "subscribe_all", "metrics_snapshot", "start_replication"]


@pytest.mark.parametrize("cls, table", [
    ("AvSession", ["create", "epoch", "stream_id", "roster_size", "advance_epoch_join", "advance_epoch_leave",
                   "process_commit", "process_welcome"]),
    ("RelayNode", ["with_synthetic_node", "subscribe", "unsubscribe", "set_policy", "forward"]),
    ("DurableHandle", ["is_acknowledged", "body_sha256", "await_ack"]),
    ("StoreAndForward", ["queue", "drain", "pending_count"]),
    ("ReplicationHandle", ["registered_count", "register_peer", "register_initiator_peer", "remove_peer",
                           "set_peers", "stop"]),
    ("SubscriptionHandle", ["unsubscribe", "__enter__", "__exit__"]),
])
def test_companion_classes_list_their_methods_in_table_order(cls, table):
    # The class dict keeps the method table's order; attributes (getters)
    # and the constructor slot are not methods of the table.
    members = vars(getattr(orvim_edge, cls))
    methods = [n for n, v in members.items()
               if n not in ("__new__", "__doc__", "__module__") and not inspect.isdatadescriptor(v)]
    assert methods == table


def test_a_fresh_edge_reports_itself(alice):
    e = alice.edge
    snap = e.metrics_snapshot()
    assert list(snap) == METRIC_FAMILIES
    assert snap["envelopes_sent_total"] == {} and snap["peer_reachability_ratio"] == {}
    assert snap["transport_listening"] == {RNS: 1}
    assert e.signer_key_id() == alice.key_id
    keys = e.transport_identity_pubkeys()
    assert list(keys) == ["x25519_pub_base64", "ed25519_pub_base64"]
    assert all(len(base64.b64decode(v, validate=True)) == 32 for v in keys.values())
    assert re.fullmatch(r"[0-9a-f]{32}", e.reticulum_dest_hash_hex())
    # Start-up registered the edge's own mesh destination in its directory.
    rows = e.list_transport_destinations_for(alice.key_id)
    assert rows == [{"occurrence_key_id": alice.key_id, "transport_kind": "reticulum",
                     "destination": e.reticulum_dest_hash_hex(), "asserted_at": rows[0]["asserted_at"],
                     "last_seen_at": None}]
    assert list(rows[0]) == ["occurrence_key_id", "transport_kind", "destination", "asserted_at", "last_seen_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", rows[0]["asserted_at"])
    assert e.resolve_peer_kex_pubkeys(alice.key_id) == KEX
    assert list(e.resolve_peer_kex_pubkeys(alice.key_id)) == ["x25519_pub_base64", "ml_kem_768_pub_base64"]
    assert e.list_transport_destinations_for("nobody-0000000000") == []
    assert e.resolve_peer_kex_pubkeys("nobody-0000000000") is None
    assert e.peer_reachability("nobody-0000000000") == {}
    # Against its own directory record, the edge's SAS takes any count in range.
    assert len(e.peer_sas(alice.key_id, 1)) == 1
    assert re.fullmatch(r"[0-9]{19}", e.peer_sas_digits(alice.key_id, 19))
    assert re.fullmatch(r"[0-9]{6}", e.peer_sas_digits(alice.key_id))
    # The published signatures leave the counts' defaults to the documentation.
    assert orvim_edge.Edge.peer_sas.__text_signature__ == "($self, peer_key_id, words=...)"
    assert orvim_edge.Edge.peer_sas_digits.__text_signature__ == "($self, peer_key_id, digits=...)"


def test_argument_errors(alice):
    e = alice.edge
    me = alice.key_id
    cases = [
        (lambda: e.peer_sas("nobody-0000000000", 0), ValueError, "peer not found: nobody-0000000000"),
        (lambda: e.peer_sas(me, 0), ValueError, "peer_sas words must be in 1..=23, got 0"),
        (lambda: e.peer_sas(me, 24), ValueError, "peer_sas words must be in 1..=23, got 24"),
        (lambda: e.peer_sas_digits(me, 0), ValueError, "peer_sas_digits digits must be in 1..=19, got 0"),
        (lambda: e.peer_sas_digits(me, 20), ValueError, "peer_sas_digits digits must be in 1..=19, got 20"),
        (lambda: e.peer_sas(me, -1), OverflowError, None),
        (lambda: e.peer_reachability(5), TypeError, None),
        (lambda: e.start_replication([("p", "organization")]), ValueError,
         'unknown EnvelopeKind: "organization" (valid: key, attestation, revocation, identity_occurrence, family, '
         'community, identity_occurrence_revocation, family_membership_revocation, community_membership_revocation, '
         'location_proof)'),
        (lambda: e.start_replication([("p", "Key")]), ValueError, None),
        (lambda: e.start_replication("key"), TypeError, None),
        (lambda: e.start_replication([["p", "key"]]), TypeError, None),
        (lambda: e.start_replication([("p", "key")], cadence_seconds=0), ValueError,
         "cadence_seconds must be at least 1"),
        (lambda: e.start_replication([("p", "key")], cadence_seconds=2**63), ValueError,
         "cadence_seconds must be at most 31536000"),
        (lambda: e.start_replication([], cadence_seconds="5"), TypeError, None),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value) == text
        if exc is ValueError and text is None:
            assert str(info.value).startswith('unknown EnvelopeKind: "Key" (valid: key,')


def test_replication_handle_lifecycle(alice):
    h = alice.edge.start_replication([], cadence_seconds=3600)
    assert isinstance(h, orvim_edge.ReplicationHandle) and h.registered_count() == 0
    h.register_initiator_peer("peer-a", "key")
    h.register_initiator_peer("peer-a", "key")
    assert h.registered_count() == 1
    h.register_peer("peer-b", "attestation")
    assert h.registered_count() == 2
    h.remove_peer("never-registered", "family")
    h.set_peers([("peer-c", "revocation"), ("peer-c", "revocation"), ("peer-a", "key")])
    assert h.registered_count() == 3
    h.set_peers([])  # initiators go; the responder stays
    assert h.registered_count() == 1
    with pytest.raises(ValueError, match='^unknown EnvelopeKind: "Key"'):
        h.set_peers([("peer-a", "Key")])

    # Bound to its thread: another thread's call fails and changes nothing.
    errors = []
    t = threading.Thread(target=lambda: errors.append(catch(lambda: h.register_initiator_peer("x", "key"))))
    t.start()
    t.join()
    assert isinstance(errors[0], RuntimeError) and "unsendable" in str(errors[0])
    assert h.registered_count() == 1

    h.stop()
    h.stop()
    assert h.registered_count() == 0
    h.register_peer("peer-b", "key")  # ignored once stopped
    for call in (lambda: h.register_initiator_peer("p", "key"), lambda: h.remove_peer("p", "key"),
                 lambda: h.set_peers([])):
        with pytest.raises(RuntimeError, match="^replication runtime is stopped$"):
            call()


def catch(fn):
    try:
        fn()
    except BaseException as e:  # noqa: B902 - the test inspects what was raised
        return e
    return None


def test_subscriptions_need_a_running_loop(alice):
    subs = [alice.edge.subscribe_feed(), alice.edge.subscribe_all(), alice.edge.subscribe_announces(),
            alice.edge.subscribe_link_events(), alice.edge.subscribe_interface_events(),
            alice.edge.subscribe_path_events(), alice.edge.subscribe_resource_events()]
    assert isinstance(subs[0], orvim_edge.VerifiedFeedSubscription)
    assert all(isinstance(s, orvim_edge.NetworkEventSubscription) for s in subs[1:])
    assert subs[1].__aiter__() is subs[1]
    with pytest.raises(RuntimeError, match="no running event loop"):
        subs[0].__anext__()
    # A future left pending when its subscription goes is cancelled, not leaked.
    async def abandon():
        sub = alice.edge.subscribe_path_events()
        fut = sub.__anext__()
        del sub
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(fut, DEADLINE_S)
    asyncio.run(abandon())

    # Once the edge is closed and gone, iteration ends, and a handler's
    # handle still tears down normally.
    feed, events = subs[0], subs[1]
    del subs
    late = alice.edge.register_inline_text_handler(lambda sender, text: None)
    alice.close()
    assert late.unsubscribe() is None

    async def drain(sub):
        return [item async for item in sub]
    assert asyncio.run(asyncio.wait_for(drain(feed), DEADLINE_S)) == []
    assert asyncio.run(asyncio.wait_for(drain(events), DEADLINE_S))[-1]["kind"] == "TransportDown"


def test_subscription_handles_release_from_any_thread(alice):
    e = alice.edge
    holder = [e.register_inline_text_handler(lambda sender, text: None)]
    assert isinstance(holder[0], orvim_edge.SubscriptionHandle) and e.inline_text_subscriber_count() == 1
    t = threading.Thread(target=holder.clear)  # the last reference goes on another thread
    t.start()
    t.join(DEADLINE_S)
    assert not t.is_alive() and e.inline_text_subscriber_count() == 0

    h = e.register_inline_text_handler(lambda sender, text: None)
    h.unsubscribe()
    h.unsubscribe()
    assert e.inline_text_subscriber_count() == 0
    with pytest.raises(KeyError):
        with e.register_inline_text_handler(lambda sender, text: None) as h2:
            assert e.inline_text_subscriber_count() == 1
            raise KeyError("inside")
    assert e.inline_text_subscriber_count() == 0 and isinstance(h2.id, int)


def trust_gate_fixture():
    """The test-only module that makes trust-gate capsules (build/<config>/testing)."""
    built = pathlib.Path(orvim_edge.__file__).resolve().parent.parent / "testing"
    found = sorted(built.glob("trust_gate_fixture*.so"))
    if not found:
        pytest.skip("trust_gate_fixture module not built")
    spec = importlib.util.spec_from_file_location("trust_gate_fixture", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class OffersGate:
    """An engine that offers a trust gate, as one would whose embedding
    program installed it."""

    def __init__(self, engine, capsule):
        self._engine, self._capsule = engine, capsule

    def trust_scoring_capsule(self):
        return self._capsule

    def __getattr__(self, name):
        return getattr(self._engine, name)


def test_an_offered_trust_gate_refuses_senders_below_its_threshold(tmp_path):
    fixture = trust_gate_fixture()
    gate = fixture.gate(0.5)
    alice = EdgeNode("alice", str(tmp_path / "alice"), free_port(), [], offer=lambda e: OffersGate(e, gate))
    events = alice.edge.subscribe_all()
    inbox = queue.Queue()
    handler = alice.edge.register_inline_text_handler(lambda sender, text: inbox.put((sender, text)))
    bob = start_bob(tmp_path, alice)
    try:
        # Below the threshold: refused before verification, never handed on.
        fixture.set_score(gate, bob.key_id, 0.25)
        bob.ask(cmd="greet", to=alice.key_id, text="below")
        deadline = time.monotonic() + DEADLINE_S
        while True:
            event = next_item(events, max(0.1, deadline - time.monotonic()))
            if event["kind"] == "TrustShortCircuited":
                break
        assert event["peer_key_id"] == bob.key_id and event["severity"] == "warning"
        assert event["message"] == "inbound envelope refused by the trust gate"
        # At or above it: verified and delivered as before.
        fixture.set_score(gate, bob.key_id, 0.5)
        bob.ask(cmd="greet", to=alice.key_id, text="at")
        assert inbox.get(timeout=DEADLINE_S) == (bob.key_id, "at")
        assert inbox.empty()
    finally:
        assert bob.finish() == 0
        handler.unsubscribe()
        alice.close()


def test_two_edges_feed_metrics_reachability_sas_and_acknowledgement(tmp_path, alice):
    feed = alice.edge.subscribe_feed()
    announces = alice.edge.subscribe_announces()
    bob = start_bob(tmp_path, alice)
    try:
        # Bob's node is rooted once Alice trusts his key: one announce event.
        while True:
            event = next_item(announces)
            if event["peer_key_id"] == bob.key_id:
                break
        assert list(event) == EVENT_KEYS
        assert event["kind"] == "AnnounceReceived" and event["severity"] == "info"
        assert event["at"].endswith("+00:00") and event["transport_id"] == RNS
        assert len(event["identity_hash"]) == 16 and event["app_data"]
        assert event["rssi_dbm"] is None and event["link_id"] is None and event["lagged_count"] is None

        # Bob's inline text reaches the feed as a verified summary (inline
        # text without a handler would be refused, never verified).
        # The handler unsubscribes itself from inside its callback, on its
        # drainer thread, which cannot wait for its own end.
        got = threading.Event()
        handler = alice.edge.register_inline_text_handler(lambda sender, text: (handler.unsubscribe(), got.set()))
        digest = bob.ask(cmd="greet", to=alice.key_id, text="hello Alice")["digest"]
        item = next_item(feed)
        assert list(item) == ["message_type", "signing_key_id", "destination_key_id", "body_sha256_prefix",
                              "transport_id", "received_at_ms"]
        assert item["message_type"] == "InlineText" and item["signing_key_id"] == bob.key_id
        assert item["destination_key_id"] == alice.key_id and item["transport_id"] == RNS
        assert item["body_sha256_prefix"] == digest[:16] and item["received_at_ms"] > 0
        assert got.wait(DEADLINE_S) and alice.edge.inline_text_subscriber_count() == 0
        handler.unsubscribe()

        # Two sends of one type count 2; the two reachability views agree.
        for text in ("one", "two"):
            alice.send_when_reachable(bob.key_id, text)
        snap = alice.edge.metrics_snapshot()
        assert snap["envelopes_sent_total"]["InlineText"] == 2
        assert snap["envelopes_received_total"]["InlineText"] >= 1
        assert snap["transport_bytes_out_total"][RNS] > 0 and snap["transport_bytes_in_total"][RNS] > 0
        reach = alice.edge.peer_reachability(bob.key_id)
        assert list(reach) == [RNS] and list(reach[RNS]) == ["ratio", "last_ok_ts"]
        assert 0.0 < reach[RNS]["ratio"] <= 1.0 and reach[RNS]["last_ok_ts"] > 0
        assert snap["peer_reachability_ratio"][f"{bob.key_id}:{RNS}"] == reach[RNS]["ratio"]

        # Both sides derive the same short authentication string.
        theirs = bob.ask(cmd="sas", peer=alice.key_id)
        assert alice.edge.peer_sas(bob.key_id, 23) == theirs["words"]
        assert alice.edge.peer_sas_digits(bob.key_id, 19) == theirs["digits"]
        assert alice.edge.peer_sas(bob.key_id) == theirs["words"][:5]

        # A durable send is acknowledged by Bob's receipt.
        handle = alice.edge.send_durable_inline_text(bob.key_id, "durable hello")
        assert isinstance(handle, orvim_edge.DurableHandle) and isinstance(handle.queue_id, str)
        assert re.fullmatch(r"[0-9a-f]{64}", handle.body_sha256())
        assert handle.await_ack(int(DEADLINE_S * 1000)) is True
        assert handle.is_acknowledged() is True and handle.await_ack(0) is True
    finally:
        assert bob.finish() == 0

    # With Bob gone, nothing acknowledges: one query for a zero timeout, and
    # polling until the deadline for a positive one.
    handle = alice.edge.send_durable_inline_text(bob.key_id, "never acknowledged")
    assert handle.is_acknowledged() is False
    started = time.monotonic()
    assert handle.await_ack(0) is False
    assert handle.await_ack(150) is False
    assert time.monotonic() - started >= 0.15


def test_mypy_accepts_a_script_using_the_observing_stubs(tmp_path):
    check_stubs(
        tmp_path,
        "import asyncio\n"
        "import orvim_edge as oe\n"
        "def use(e: oe.Edge) -> None:\n"
        "    snap: dict[str, dict[str, int | float]] = e.metrics_snapshot()\n"
        "    words: list[str] = e.peer_sas('k', 5)\n"
        "    digits: str = e.peer_sas_digits('k')\n"
        "    got = e.fetch_content('k', 'ab' * 32, timeout_ms=10)\n"
        "    blob: bytes = e.fetch_blob_swarm('ab' * 32, [('ab' * 32, 1)], 1, ['k'])\n"
        "    h: oe.ReplicationHandle = e.start_replication([('k', 'key')], cadence_seconds=5)\n"
        "    h.set_peers([('k', 'family')])\n"
        "    n: int = h.registered_count()\n"
        "    dest: str | None = e.reticulum_dest_hash_hex()\n"
        "    async def feed() -> None:\n"
        "        async for item in e.subscribe_feed():\n"
        "            print(item['message_type'])\n"
        "        async for ev in e.subscribe_all():\n"
        "            print(ev['kind'])\n"
        "    asyncio.run(feed())\n",
        "import orvim_edge as oe\ndef use(e: oe.Edge) -> None:\n    e.start_replication('key')\n")


def test_two_edges_replicate_an_attestation(tmp_path, alice):
    bob = start_bob(tmp_path, alice)
    try:
        made = bob.ask(cmd="attest", about=alice.key_id)["id"]
        assert bob.ask(cmd="replicate", pairs=[[alice.key_id, "attestation"]])["count"] == 1
        h = alice.edge.start_replication([(bob.key_id, "attestation")], cadence_seconds=1)
        deadline = time.monotonic() + DEADLINE_S

        def held():
            items = json.loads(alice.engine.list_attestations_for(alice.key_id))["items"]
            return {i["attestation_id"]: i["attesting_key_id"] for i in items}
        while made not in held():
            assert time.monotonic() < deadline, "Bob's attestation never reached Alice"
            time.sleep(0.2)
        assert held()[made] == bob.key_id
        h.stop()
        assert h.registered_count() == 0
    finally:
        assert bob.finish() == 0


def test_a_subscription_that_falls_behind_is_told_how_far(alice):
    # Every durable enqueue publishes one resource event (the queue depth);
    # 1030 of them overrun a channel of 1024 by 6.
    sub = alice.edge.subscribe_resource_events()
    for i in range(1030):
        alice.edge.send_durable_inline_text(alice.key_id, f"m{i}")

    async def read():
        with pytest.raises(RuntimeError) as info:
            await sub.__anext__()
        assert str(info.value) == "network event subscription lagged by 6 events"
        # The iteration goes on at the oldest event still held.
        return await asyncio.wait_for(sub.__anext__(), DEADLINE_S)
    event = asyncio.run(read())
    assert event["kind"] == "ResourcePressure" and event["resource_kind"] == "durable_queue_depth"
    assert event["unit"] == "count" and event["measurement"] == 7.0  # the 7th of 1030


def test_a_cancelled_wait_takes_no_event_from_the_waits_after_it(alice):
    # Every durable enqueue publishes one resource event whose measurement is
    # the queue depth, so the events number themselves 1, 2, 3.
    sub = alice.edge.subscribe_resource_events()

    async def read():
        # Cancelled while it waits (wait_for's timeout): the next events go on.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(sub.__anext__(), 0.2)
        alice.edge.send_durable_inline_text(alice.key_id, "one")
        first = await asyncio.wait_for(sub.__anext__(), DEADLINE_S)
        # Cancelled after its event was handed to the loop, before the loop
        # completed it: that event goes to the next wait, and the one after
        # it to the wait after that.
        fut = sub.__anext__()
        alice.edge.send_durable_inline_text(alice.key_id, "two")
        time.sleep(0.5)  # the loop is not running: the hand-over waits in its queue
        fut.cancel()
        alice.edge.send_durable_inline_text(alice.key_id, "three")
        rest = [await asyncio.wait_for(sub.__anext__(), DEADLINE_S) for _ in range(2)]
        return [e["measurement"] for e in [first, *rest]]
    assert asyncio.run(read()) == [1.0, 2.0, 3.0]

    # A wait left pending on a loop that has ended takes nothing either.
    async def leave():
        sub.__anext__()
    asyncio.run(leave())
    alice.edge.send_durable_inline_text(alice.key_id, "four")
    assert next_item(sub)["measurement"] == 4.0


def test_an_edge_without_the_mesh(tmp_path):
    https_only = {"disable_reticulum": True, "https_listen_addr": f"127.0.0.1:{free_port()}",
                  "https_dev_self_signed": True, "https_bearer_secret": b"on"}
    node = EdgeNode("carol", str(tmp_path / "carol"), free_port(), [], before_edge=lambda n: https_only)
    try:
        assert node.edge.transport_identity_pubkeys() is None
        assert node.edge.reticulum_dest_hash_hex() is None
        # A send that fails: attempts without a success.
        with pytest.raises(RuntimeError, match="^send_inline_text: transport error: destination unreachable"):
            node.edge.send_inline_text(node.key_id, "no URL for it")
        assert node.edge.peer_reachability(node.key_id) == {"http": {"ratio": 0.0, "last_ok_ts": 0}}
        snap = node.edge.metrics_snapshot()
        assert snap["send_failures_total"] == {"http:unreachable": 1}
        assert snap["peer_reachability_ratio"] == {f"{node.key_id}:http": 0.0}
        # Replication runs over the HTTPS transport, the edge's first.
        h = node.edge.start_replication([("peer-a", "key")])
        assert h.registered_count() == 1
        h.stop()
    finally:
        node.close()


def test_malformed_stored_key_agreement_keys(tmp_path, alice):
    # The directory refuses such keys on the way in; a damaged row is written
    # underneath it, as a corrupted file would hold it.
    db = sqlite3.connect(str(tmp_path / "alice" / "alice.db"))
    x32 = KEX["x25519_pub_base64"]
    prefix = f"resolve_peer_kex_pubkeys: persist error: resolve_peer_kex_pubkeys({alice.key_id}): "
    cases = [
        (b64(bytes(31)), KEX["ml_kem_768_pub_base64"], "x25519 wrong length (31; expected 32)"),
        (x32.rstrip("="), KEX["ml_kem_768_pub_base64"], "x25519 base64 decode: Invalid padding."),
        (b64(bytes(31)), "###", "x25519 wrong length (31; expected 32)"),  # X25519 is judged first
        (x32, "###", "ml-kem-768 base64 decode: Invalid symbol 35, offset 0."),
    ]
    try:
        for x, kem, text in cases:
            db.execute("UPDATE federation_identity_occurrences SET pubkey_x25519_base64 = ?, "
                       "pubkey_ml_kem_768_base64 = ? WHERE occurrence_key_id = ?", (x, kem, alice.key_id))
            db.commit()
            with pytest.raises(RuntimeError) as info:
                alice.edge.resolve_peer_kex_pubkeys(alice.key_id)
            assert str(info.value) == prefix + text
        # An ML-KEM-768 key of any length that decodes is handed back as it is.
        db.execute("UPDATE federation_identity_occurrences SET pubkey_x25519_base64 = ?, "
                   "pubkey_ml_kem_768_base64 = ? WHERE occurrence_key_id = ?", (x32, b64(b"short"), alice.key_id))
        db.commit()
        assert alice.edge.resolve_peer_kex_pubkeys(alice.key_id) == {
            "x25519_pub_base64": x32, "ml_kem_768_pub_base64": b64(b"short")}
    finally:
        db.close()
