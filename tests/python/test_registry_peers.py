"""Peer records and blackhole rules written by the operator through the
engine and read back the way the edge reads them."""
import base64
import json
import os
from datetime import timedelta

import pytest

from keys_support import NOW, iso


def pub():
    # A valid Ed25519 point: the engine's own key, made fresh per call.
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    raw = Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(raw).decode()


@pytest.fixture
def e(node):
    return node.engine()


def add(e, key_id, key, transport=None, identity_type="agent"):
    e.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": key,
                                       "identity_type": identity_type, "transport_identity": transport}))


def meta(e, key_id):
    text = e.peer_metadata_for_json(key_id)
    return None if text is None else json.loads(text)


def test_peer_lifecycle(e):
    k = pub()
    add(e, "peer-1", k, "a1b2c3")
    m = meta(e, "peer-1")
    assert list(m) == ["key_id", "trust", "transport_identity", "inserted_at", "updated_at", "persist_row_hash"]
    assert m["trust"] == "untrusted" and m["transport_identity"] == "a1b2c3" and m["inserted_at"] == m["updated_at"]
    add(e, "peer-1", k, "a1b2c3")  # same key and transport: nothing changes
    for other_key, transport in ((pub(), "a1b2c3"), (k, "ffff"), (k, None)):
        with pytest.raises(ValueError, match="^federation_conflict$"):
            add(e, "peer-1", other_key, transport)

    e.update_peer_alias("peer-1", '""')
    assert meta(e, "peer-1")["alias"] == ""
    e.update_peer_alias("peer-1", '"relay north"')
    e.update_peer_notes("peer-1", '"met at camp"')
    e.update_peer_trust("peer-1", "trusted")
    policy = {"cohort_scope": "cohort-a", "limits": [1, 2.5, None]}
    e.update_peer_policy("peer-1", json.dumps(policy))
    m = meta(e, "peer-1")
    assert (m["alias"], m["notes"], m["trust"], m["policy_blob"]) == ("relay north", "met at camp", "trusted", policy)
    before = m["persist_row_hash"]
    e.update_peer_alias("peer-1", "null")
    assert "alias" not in meta(e, "peer-1") and meta(e, "peer-1")["persist_row_hash"] != before
    e.update_peer_policy("peer-1", "[]")
    assert meta(e, "peer-1")["policy_blob"] == []

    for bad in ("Trusted", "trusted "):
        with pytest.raises(ValueError, match=r"^trust_wire must be one of 'untrusted' \| 'trusted' \| 'restricted' \| "
                                             r"'blocked' \(got \""):
            e.update_peer_trust("peer-1", bad)
    assert meta(e, "peer-1")["trust"] == "trusted"
    for method, arg, msg in ((e.update_peer_alias, "7", "alias_json decode: "),
                             (e.update_peer_notes, "{}", "notes_json decode: "),
                             (e.update_peer_policy, "[1,", "policy_json decode: ")):
        with pytest.raises(ValueError, match="^" + msg):
            method("peer-1", arg)

    # Soft removal hides it; removing again fails; re-adding resets it.
    e.remove_peer_record("peer-1", False)
    assert meta(e, "peer-1") is None
    for hard in (False, True):
        with pytest.raises(ValueError, match="^federation_peer_not_found$"):
            e.remove_peer_record("peer-1", hard)
    with pytest.raises(ValueError, match="^federation_peer_not_found$"):
        e.update_peer_trust("peer-1", "blocked")
    add(e, "peer-1", k, "new-route")
    m = meta(e, "peer-1")
    assert (m.get("alias"), m.get("notes"), m["trust"], m.get("policy_blob"), m["transport_identity"]) == (
        None, None, "untrusted", None, "new-route")
    # A key row stays behind a soft removal, so a hard removal deletes both.
    e.remove_peer_record("peer-1", True)
    assert meta(e, "peer-1") is None
    add(e, "peer-1", pub())  # the old key row is gone: another key is accepted


def test_peer_add_refusals(e):
    refused = [
        ({"key_id": "", "pubkey_ed25519_base64": pub(), "identity_type": "agent"}, "federation_invalid_argument"),
        ({"key_id": "p", "pubkey_ed25519_base64": "", "identity_type": "agent"}, "federation_invalid_argument"),
        ({"key_id": "p", "pubkey_ed25519_base64": pub(), "identity_type": ""}, "federation_invalid_argument"),
    ]
    for payload, kind in refused:
        with pytest.raises(ValueError, match=f"^{kind}$"):
            e.add_peer_record_json(json.dumps(payload))
    assert meta(e, "p") is None
    # Beyond being non-empty the three texts are the operator's word: an
    # unsigned row of any type or key text is stored as given (a provenance
    # walk through it fails on its empty signature).
    taken = [("p1", "AAAA", "agent"), ("p2", base64.b64encode(os.urandom(31)).decode(), "agent"),
             ("p3", pub(), "user"), ("p4", pub(), "agent, steward")]
    for key_id, key, identity_type in taken:
        e.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": key,
                                           "identity_type": identity_type, "transport_identity": None}))
        assert meta(e, key_id) is not None
        assert json.loads(e.lookup_public_key(key_id))["identity_type"] == identity_type
    with pytest.raises(ValueError, match="^add_peer_record_json decode: "):
        e.add_peer_record_json('{"key_id": "p"}')
    with pytest.raises(TypeError):
        e.remove_peer_record("p", "yes")


def test_peer_with_attestations_is_only_soft_removed(e):
    steward = e.register_self_federation_key("steward", "ref:steward")
    add(e, "peer-2", pub())
    e.emit_attestation(json.dumps({"attested_key_id": "peer-2", "attestation_type": "vouches_for",
                                   "cohort_scope": "federation", "attestation_envelope": {"kind": "vouches_for"}}))
    with pytest.raises(ValueError, match="^federation_hard_remove_with_active_attestations$"):
        e.remove_peer_record("peer-2", True)
    assert meta(e, "peer-2") is not None
    e.remove_peer_record("peer-2", False)
    assert meta(e, "peer-2") is None and steward


def in_force(rules, identity_hash, now):
    """The edge's reading: the rule of exactly this identity hash, and only
    while its until (if any) lies after now."""
    for r in rules:
        if base64.b64decode(r["identity_hash"]) == identity_hash:
            until = r.get("until")
            return until is None or until > now
    return False


def test_blackhole_rules(e):
    perm, temp, other = os.urandom(16), os.urandom(16), os.urandom(16)
    assert e.blackhole_list_json() == "[]"
    e.blackhole_upsert(perm, None, "spam")
    e.blackhole_upsert(temp, iso(NOW + timedelta(hours=1)), None)
    for _ in range(3):
        e.blackhole_record_hit(perm)
    e.blackhole_record_hit(other)  # no rule: nothing happens
    e.blackhole_remove(other)
    rules = json.loads(e.blackhole_list_json())
    assert [base64.b64decode(r["identity_hash"]) for r in rules] == [perm, temp]
    assert "until" not in rules[0] and rules[0]["hits"] == 3 and rules[0]["reason"] == "spam"
    assert "reason" not in rules[1]

    # A second upsert keeps hits and added_at, replaces until and reason.
    e.blackhole_upsert(perm, iso(NOW + timedelta(minutes=5)), "flood")
    again = json.loads(e.blackhole_list_json())[0]
    assert (again["hits"], again["added_at"], again["reason"]) == (3, rules[0]["added_at"], "flood")
    assert again["until"].startswith(iso(NOW + timedelta(minutes=5))[:19])

    now_text = iso(NOW)
    assert in_force(json.loads(e.blackhole_list_json()), perm, now_text)
    # Expired rules no longer match, even before they are pruned.
    e.blackhole_upsert(perm, iso(NOW - timedelta(seconds=1)), "flood")
    assert not in_force(json.loads(e.blackhole_list_json()), perm, now_text)
    # Only an until strictly before now is pruned; permanent rules never are.
    e.blackhole_upsert(other, None, None)
    assert e.blackhole_prune_expired_iso(iso(NOW + timedelta(hours=1))) == 1
    left = {base64.b64decode(r["identity_hash"]) for r in json.loads(e.blackhole_list_json())}
    assert left == {temp, other}

    for bad in (os.urandom(15), os.urandom(17)):
        with pytest.raises(ValueError, match="^federation_invalid_argument$"):
            e.blackhole_upsert(bad, None, None)
    with pytest.raises(ValueError, match="^until_iso parse: "):
        e.blackhole_upsert(perm, "soon", None)
    with pytest.raises(ValueError, match="^now_iso parse: "):
        e.blackhole_prune_expired_iso("now")
    with pytest.raises(TypeError):
        e.blackhole_remove("not-bytes")
