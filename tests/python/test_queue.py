"""The durable outbound queue through Engine methods: durable entries (20
attempts, 86,400 s, 60 s acknowledgement), concurrent claims, delivery,
acknowledgements that only the destination's signature closes, retries with
back-off, abandonment, expiry, and the operator's cancel and replay."""
import hashlib
import json
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

from conftest import b64

ROW_KEYS = [
    "queue_id", "sender_key_id", "destination_key_id", "message_type", "edge_schema_version", "envelope_bytes",
    "body_sha256", "body_size_bytes", "status", "enqueued_at", "next_attempt_after", "last_attempt_at",
    "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason", "attempt_count", "max_attempts",
    "ttl_seconds", "last_error_class", "last_error_detail", "last_transport", "requires_ack", "ack_timeout_seconds",
    "ack_envelope_bytes", "ack_received_at", "claimed_until", "claimed_by",
]


def iso(dt):
    return dt.isoformat()


def now_plus(seconds):
    return iso(datetime.now(timezone.utc) + timedelta(seconds=seconds))


class Peers:
    """The engine's own federation key is the destination (it signs with the
    local Ed25519 and ML-DSA-65 keys); a second registered key, whose
    Ed25519 half is the keyring signer, is the sender and the stranger."""

    def __init__(self, e):
        self.e = e
        self.dest = e.register_self_federation_key("agent", "ref:dest", None, json.dumps({"purpose": "dest"}))
        rec = json.loads(e.lookup_public_key(self.dest))
        other = dict(rec, key_id="sender-1", pubkey_ed25519_base64=e.public_key_b64(), persist_row_hash="")
        env = {"key_id": "sender-1", "purpose": "registration"}
        digest = hashlib.sha256(e.canonicalize_envelope(json.dumps(env))).digest()
        ed = e.local_sign(digest)
        other.update(registration_envelope=env, original_content_hash=digest.hex(), scrub_key_id=self.dest,
                     scrub_signature_classical=b64(ed), scrub_signature_pqc=b64(e.local_pqc_sign(digest + ed)))
        e.put_public_key(json.dumps({"record": other}))
        self.sender = "sender-1"

    def sign_as_dest(self, message):
        ed = self.e.local_sign(message)
        return b64(ed), b64(self.e.local_pqc_sign(message + ed))

    def sign_as_sender(self, message):
        ed = self.e.sign(message)
        return b64(ed), b64(self.e.local_pqc_sign(message + ed))

    def reply(self, answered, signer_id, sign, to=None):
        env = {"edge_schema_version": "v1_0_0", "signing_key_id": signer_id,
               "destination_key_id": to or self.sender, "message_type": "DeliveryAttestation",
               "sent_at": "2026-03-01T12:00:01Z", "nonce": list(range(16)), "body": {},
               "in_reply_to": list(answered)}
        signing = json.dumps(env, sort_keys=True, separators=(",", ":")).encode()
        env["signature"], env["signature_pqc"] = sign(signing)
        return json.dumps(env).encode()


@pytest.fixture
def q(node):
    e = node.engine()
    return e, Peers(e)


def enqueue(e, p, body=b'{"text":"hello"}', **kw):
    args = dict(requires_ack=True, max_attempts=20, ttl_seconds=86400, ack_timeout_seconds=60,
                initial_next_attempt_after_rfc3339=now_plus(-1))
    args.update(kw)
    return e.enqueue_outbound(p.sender, p.dest, "InlineText", "1.0.0", body, e.body_sha256(body), len(body),
                              args.pop("requires_ack"), args.pop("max_attempts"), args.pop("ttl_seconds"),
                              args.pop("initial_next_attempt_after_rfc3339"), **args)


def test_durable_entry_as_the_edge_queues_it(q):
    e, p = q
    first = "2026-03-01T13:00:00.250+01:00"
    qid = enqueue(e, p, initial_next_attempt_after_rfc3339=first)
    row = e.outbound_status(qid)
    assert list(row) == ROW_KEYS
    assert row["status"] == "pending" and row["attempt_count"] == 0 and row["claimed_by"] is None
    assert (row["max_attempts"], row["ttl_seconds"], row["ack_timeout_seconds"]) == (20, 86400, 60)
    assert row["requires_ack"] is True and row["body_sha256"] == hashlib.sha256(b'{"text":"hello"}').digest()
    assert row["next_attempt_after"] == "2026-03-01T12:00:00.250+00:00"
    assert row["enqueued_at"].endswith("+00:00")
    assert e.outbound_status("never-issued") is None
    assert enqueue(e, p) != qid


def test_enqueue_refusals(q):
    e, p = q
    body = b"x"
    cases = [
        (dict(body_sha256=b"\0" * 31), ValueError, "body_sha256 must be 32 bytes, got 31"),
        (dict(first="2026-03-01"), ValueError, "initial_next_attempt_after_rfc3339 parse: premature end of input"),
        (dict(ack=None), ValueError, "outbound_invalid_argument"),
        (dict(ack=0), ValueError, "outbound_invalid_argument"),
        (dict(ttl=0), ValueError, "outbound_invalid_argument"),
        (dict(attempts=0), ValueError, "outbound_invalid_argument"),
        (dict(size=0), ValueError, "outbound_invalid_argument"),
        (dict(size=8388609), ValueError, "outbound_invalid_argument"),
        (dict(sender="nobody"), RuntimeError, "outbound_backend"),
    ]
    for edit, exc, msg in cases:
        a = dict(body_sha256=e.body_sha256(body), first=now_plus(0), ack=60, ttl=86400, attempts=20, size=1,
                 sender=p.sender)
        a.update(edit)
        with pytest.raises(exc) as err:
            e.enqueue_outbound(a["sender"], p.dest, "InlineText", "1.0.0", body, a["body_sha256"], a["size"], True,
                               a["attempts"], a["ttl"], a["first"], a["ack"])
        assert str(err.value) == msg, edit
    assert e.list_outbound() == []
    e.enqueue_outbound(p.sender, p.dest, "InlineText", "1.0.0", body, e.body_sha256(body), 8388608, False, 1, 1,
                       now_plus(0))


def test_two_concurrent_claimers_take_each_entry_once(q):
    e, p = q
    ids = {enqueue(e, p, body=b'{"n":%d}' % i) for i in range(60)}
    seen = [[], []]

    def claimer(k):
        while True:
            rows = e.claim_pending_outbound(4, 30, f"worker-{k}")
            if not rows:
                return
            seen[k].extend(r["queue_id"] for r in rows)
            assert all(r["status"] == "sending" and r["claimed_by"] == f"worker-{k}" for r in rows)

    threads = [threading.Thread(target=claimer, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(seen[0] + seen[1]) == sorted(ids)
    assert not set(seen[0]) & set(seen[1])


def test_deliver_then_acknowledge_only_with_the_destinations_signature(q):
    e, p = q
    body = b'{"text":"ack me"}'
    qid = enqueue(e, p, body=body)
    digest = e.body_sha256(body)
    assert e.match_ack_to_outbound(digest) is None  # pending rows never match
    [row] = e.claim_pending_outbound(10, 30, "w")
    assert row["attempt_count"] == 1
    e.mark_transport_delivered(qid, "reticulum")
    assert e.outbound_status(qid)["status"] == "awaiting_ack"
    assert e.match_ack_to_outbound(digest)["queue_id"] == qid
    with pytest.raises(ValueError, match="^in_reply_to_sha256 must be 32 bytes, got 31$"):
        e.match_ack_to_outbound(digest[:31])

    forged = [
        p.reply(digest, p.sender, p.sign_as_sender),  # someone else, as themselves
        p.reply(digest, p.dest, p.sign_as_sender),  # someone else, in the destination's name
        p.reply(hashlib.sha256(b"other").digest(), p.dest, p.sign_as_dest),  # another message
        p.reply(digest, p.dest, p.sign_as_dest, to=p.dest),  # not addressed to the sender
        p.reply(digest, p.dest, p.sign_as_dest).replace(b'"body": {}', b'"body": {"x": 1}'),  # altered
    ]
    for ack in forged:
        with pytest.raises(ValueError, match="^outbound_invalid_argument$"):
            e.mark_ack_received(qid, ack)
        assert e.outbound_status(qid)["status"] == "awaiting_ack"

    good = p.reply(digest, p.dest, p.sign_as_dest)
    e.mark_ack_received(qid, good)
    row = e.outbound_status(qid)
    assert row["status"] == "delivered" and row["ack_envelope_bytes"] == good
    assert row["ack_received_at"] == row["delivered_at"]
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        e.mark_ack_received(qid, good)


def test_retry_with_back_off_then_abandon_and_expire(q):
    e, p = q
    qid = enqueue(e, p, max_attempts=2)
    e.claim_pending_outbound(1, 30, "w")
    out = e.mark_transport_failed(qid, "io", "connection refused", "tcp", now_plus(3600))
    assert out == {"outcome": "retrying", "attempt": 1}
    row = e.outbound_status(qid)
    assert (row["status"], row["last_error_class"], row["last_transport"]) == ("pending", "io", "tcp")
    assert e.claim_pending_outbound(10, 30, "w") == []  # backing off
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        e.mark_transport_failed(qid, "io", "x", "tcp", now_plus(0))
    with pytest.raises(ValueError, match="^next_attempt_after_rfc3339 parse: "):
        e.mark_transport_failed(qid, "io", "x", "tcp", "soon")

    spent = enqueue(e, p, body=b"b", max_attempts=1)
    e.claim_pending_outbound(10, 30, "w")
    assert e.mark_transport_failed(spent, "io", "x", "tcp", now_plus(0)) == {"outcome": "abandoned", "attempt": None}
    assert e.outbound_status(spent)["abandoned_reason"] == "max_attempts"

    # Expiry: a one-second lifetime, an overdue acknowledgement, a lapsed lease.
    short = enqueue(e, p, body=b"c", ttl_seconds=1)
    late_ack = enqueue(e, p, body=b"d", ack_timeout_seconds=1)
    lapsed = enqueue(e, p, body=b"e")
    assert {r["queue_id"] for r in e.claim_pending_outbound(10, 1, "w")} == {short, late_ack, lapsed}
    e.mark_transport_delivered(late_ack, "tcp")
    time.sleep(1.1)
    assert e.sweep_ack_timeouts() == 1
    row = e.outbound_status(late_ack)
    assert (row["status"], row["last_error_class"]) == ("pending", "ack_timeout")
    assert row["last_error_detail"] == "no ACK before ack_timeout_seconds expired"
    assert e.sweep_expired_claims() == 2  # `lapsed` and `short`, both back to pending
    assert e.outbound_status(lapsed)["status"] == "pending"
    assert e.sweep_ttl_expired() == 1
    assert e.outbound_status(short)["abandoned_reason"] == "ttl_expired"


def test_cancel_and_replay_as_operator_actions(q):
    e, p = q
    qid = enqueue(e, p)
    e.cancel_outbound(qid)
    e.cancel_outbound(qid)
    e.cancel_outbound("never-issued")
    row = e.outbound_status(qid)
    assert (row["status"], row["abandoned_reason"]) == ("abandoned", "operator_cancel")
    e.replay_abandoned(qid)
    row = e.outbound_status(qid)
    assert (row["status"], row["attempt_count"], row["abandoned_at"]) == ("pending", 0, None)
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        e.replay_abandoned(qid)
    [claimed] = e.claim_pending_outbound(10, 30, "w")
    e.mark_replay_resolved(qid)
    e.mark_replay_resolved(qid)
    assert claimed["queue_id"] == qid and e.outbound_status(qid)["status"] == "delivered"


def test_listing_and_sweeps_on_an_empty_queue(q):
    e, p = q
    assert (e.sweep_ack_timeouts(), e.sweep_ttl_expired(), e.sweep_expired_claims()) == (0, 0, 0)
    a = enqueue(e, p, body=b"a")
    b = enqueue(e, p, body=b"b", requires_ack=False, ack_timeout_seconds=None)
    assert [r["queue_id"] for r in e.list_outbound()] == [a, b]
    assert e.list_outbound(limit=0) == []
    assert [r["queue_id"] for r in e.list_outbound(status="pending", destination_key_id=p.dest)] == [a, b]
    assert e.list_outbound(sender_key_id="nobody") == []
    assert len(e.list_outbound(enqueued_after_rfc3339=now_plus(-60), message_type="InlineText")) == 2
    with pytest.raises(ValueError, match="^unknown status: Pending$"):
        e.list_outbound(status="Pending")
    with pytest.raises(ValueError, match="^enqueued_after_rfc3339 parse: "):
        e.list_outbound(enqueued_after_rfc3339="yesterday")
    with pytest.raises(TypeError):
        e.list_outbound(limit=None)


def test_closed_engine_refuses_queue_calls(q):
    e, _ = q
    e.close()
    with pytest.raises(Exception) as err:
        e.outbound_status("x")
    assert type(err.value).__name__ == "EngineClosed"
