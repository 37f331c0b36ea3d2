"""Families, communities and the cohort door through Engine methods: the
founder quorum of a family end to end (versions, refusals, removed members),
roster views, community members and the argument errors of the methods."""
import hashlib
import json
from datetime import datetime, timedelta, timezone

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

from conftest import b64

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
T0 = "2026-01-01T00:00:00Z"


def iso(dt):
    return dt.isoformat()


class Member:
    """A federation key whose Ed25519 and ML-DSA-65 halves this test holds."""

    def __init__(self, key_id):
        self.key_id = key_id
        self.ed = ed25519.Ed25519PrivateKey.generate()
        self.pq = mldsa.MLDSA65PrivateKey.generate()

    def cosign(self, canonical):
        ed = self.ed.sign(canonical)
        return {"member_id": self.key_id, "ed25519_signature_base64": b64(ed),
                "mldsa65_signature_base64": b64(self.pq.sign(canonical + ed))}


class Directory:
    """An engine whose own federation key registers the test's keys."""

    def __init__(self, e):
        self.e = e
        self.registrar = e.register_self_federation_key("agent", "ref:registrar", None, json.dumps({"p": "r"}))
        self.template = json.loads(e.lookup_public_key(self.registrar))

    def register(self, key_id, member=None):
        rec = dict(self.template, key_id=key_id, persist_row_hash="")
        if member is not None:
            rec["pubkey_ed25519_base64"] = b64(member.ed.public_key().public_bytes(**RAW))
            rec["pubkey_ml_dsa_65_base64"] = b64(member.pq.public_key().public_bytes(**RAW))
            # Complete already: a pending row signed by this engine would get
            # the engine's own ML-DSA-65 key attached by the cold path.
            rec["pqc_completed_at"] = T0
        env = {"key_id": key_id, "purpose": "registration"}
        digest = hashlib.sha256(self.e.canonicalize_envelope(json.dumps(env))).digest()
        ed = self.e.local_sign(digest)
        rec.update(registration_envelope=env, original_content_hash=digest.hex(), scrub_key_id=self.registrar,
                   scrub_signature_classical=b64(ed), scrub_signature_pqc=b64(self.e.local_pqc_sign(digest + ed)))
        self.e.put_public_key(json.dumps({"record": rec}))
        return member


def family(key, members, protocol, name="Household"):
    return {"family_key_id": key, "family_name": name,
            "members": [{"key_id": m, "joined_at": T0, "role": "founder"} for m in members],
            "founded_at": T0, "consensus_protocol": protocol, "consensus_protocol_entrenched": False,
            "persist_row_hash": ""}


@pytest.fixture
def d(node):
    e = node.engine()
    yield Directory(e)
    e.close()


@pytest.fixture
def founders(d):
    d.register("fam-1")
    ms = [d.register(k, Member(k)) for k in ("fa", "fb", "fc", "fd")]
    d.e.put_family_json(json.dumps(family("fam-1", ["fa", "fb", "fc"], "quorum:2/3")))
    return ms


def change_to(d, ids):
    env_text = d.e.cohort_build_membership_change_envelope("family", "fam-1", json.dumps(ids), False)
    return json.loads(env_text), d.e.canonicalize_envelope(env_text)


def test_family_quorum_adds_a_fourth_member_and_keeps_the_history(d, founders):
    fa, fb, fc, _ = founders
    env, canonical = change_to(d, ["fa", "fb", "fc", "fd"])
    assert env["consensus_protocol"] == "quorum:3/4"
    assert env["supersedes"]["prior_member_key_ids"] == ["fa", "fb", "fc"]
    assert [m["role"] for m in env["members"]] == ["founder"] * 4
    new = family("fam-1", ["fd", "fc", "fb", "fa"], "quorum:3/4")

    one = [fa.cosign(canonical)]
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        d.e.cohort_supersede_group_with_quorum("family", json.dumps(new), json.dumps(env), json.dumps(one))
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        d.e.cohort_verify_membership_quorum("family", "fam-1", json.dumps(env), json.dumps(one))
    assert [v["version"] for v in json.loads(d.e.cohort_group_history("family", "fam-1"))] == [1]

    two = [fa.cosign(canonical), fc.cosign(canonical)]
    d.e.cohort_verify_membership_quorum("family", "fam-1", json.dumps(env), json.dumps(two))
    assert d.e.cohort_supersede_group_with_quorum("family", json.dumps(new), json.dumps(env), json.dumps(two)) == 2

    history = json.loads(d.e.cohort_group_history("family", "fam-1"))
    assert [(v["version"], v["is_current"]) for v in history] == [(1, False), (2, True)]
    assert history[0]["snapshot"]["consensus_protocol"] == "quorum:2/3"
    assert history[0]["authorization"]["change_envelope"] == env
    assert "superseded_at" in history[0] and "superseded_at" not in history[1]
    # Snapshots and authorizations are generic values: members by name at
    # every depth, the live version's as much as the stored ones.
    def names_sorted(v):
        if isinstance(v, dict):
            return list(v) == sorted(v) and all(names_sorted(x) for x in v.values())
        return all(names_sorted(x) for x in v) if isinstance(v, list) else True
    assert all(names_sorted(v["snapshot"]) for v in history) and names_sorted(history[0]["authorization"])
    assert {m["key_id"] for m in json.loads(d.e.active_family_members_json("fam-1"))} == {"fa", "fb", "fc", "fd"}
    assert json.loads(d.e.cohort_group_at("family", "fam-1", 2))["is_current"] is True
    assert d.e.cohort_group_at("family", "fam-1", 7) is None

    # A replay of the same cosigned change against version 2 is refused:
    # the envelope binds the roster it replaced.
    with pytest.raises(ValueError):
        d.e.cohort_supersede_group_with_quorum("family", json.dumps(new), json.dumps(env), json.dumps(two))


def test_removed_member_no_longer_counts(d, founders):
    fa, fb, _, _ = founders
    past = iso(datetime.now(timezone.utc) - timedelta(seconds=5))
    d.e.cohort_revoke_member("family", "fam-1", "fb", json.dumps({"effective_at": past, "reason": "left"}))
    assert [m["key_id"] for m in json.loads(d.e.cohort_active_members_json("family", "fam-1"))] == ["fa", "fc"]
    assert json.loads(d.e.cohort_groups_of_json("family", "fb")) == []
    assert [f["family_key_id"] for f in json.loads(d.e.list_families_for_member_json("fb"))] == ["fam-1"]
    revs = json.loads(d.e.list_family_membership_revocations_for_json("fam-1"))
    assert [(r["removed_identity_key_id"], r["reason"]) for r in revs] == [("fb", "left")]

    env, canonical = change_to(d, ["fa", "fc"])
    with pytest.raises(ValueError):
        d.e.cohort_verify_membership_quorum("family", "fam-1", json.dumps(env),
                                            json.dumps([fa.cosign(canonical), fb.cosign(canonical)]))


def test_future_revocation_keeps_the_member_until_it_takes_effect(d, founders):
    later = iso(datetime.now(timezone.utc) + timedelta(days=1))
    d.e.cohort_revoke_member("family", "fam-1", "fc", json.dumps({"effective_at": later}))
    assert "fc" in [m["key_id"] for m in json.loads(d.e.active_family_members_json("fam-1"))]
    assert [g["group_key_id"] for g in json.loads(d.e.cohort_groups_of_json("family", "fc"))] == ["fam-1"]


def test_family_writes_add_and_conflict(d, founders):
    assert d.e.cohort_add_member("family", "fam-1", json.dumps({"key_id": "fd", "joined_at": T0})) is True
    assert d.e.cohort_add_member("family", "fam-1", json.dumps({"key_id": "fd", "joined_at": T0, "role": "x"})) is False
    roster = json.loads(d.e.lookup_family_json("fam-1"))["members"]
    assert [m["key_id"] for m in roster] == ["fa", "fb", "fc", "fd"] and "role" not in roster[3]
    # An add is no new version.
    assert [v["version"] for v in json.loads(d.e.cohort_group_history("family", "fam-1"))] == [1]
    # A family is put once: its key id again, identical or not, is refused
    # by the store and changes nothing.
    same = json.loads(d.e.lookup_family_json("fam-1"))
    for again in (same, family("fam-1", ["fa"], "majority", name="Other")):
        with pytest.raises(RuntimeError, match="^federation_backend$"):
            d.e.put_family_json(json.dumps(again))
    assert json.loads(d.e.lookup_family_json("fam-1")) == same
    with pytest.raises(ValueError, match="^federation_consensus_protocol_malformed$"):
        d.e.put_family_json(json.dumps(family("fam-2", ["fa"], "Majority")))
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        d.e.put_family_json(json.dumps(family("unregistered", ["fa"], "majority")))
    assert d.e.lookup_family_json("fam-2") is None
    assert d.e.cohort_supersede_group("family", json.dumps(family("fam-1", ["fa"], "majority")), "") == 2
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        d.e.cohort_supersede_group("family", json.dumps(family("fam-9", ["fa"], "majority")), None)


def test_cohort_lookup_and_membership_change_defaults(d, founders):
    ref = json.loads(d.e.cohort_lookup_group_json("family", "fam-1"))
    assert ref == {"cohort": "family", "group_key_id": "fam-1", "name": "Household",
                   "consensus_protocol": "quorum:2/3", "founded_at": ref["founded_at"]}
    assert json.loads(d.e.cohort_lookup_group_json("self", "fa")) == {"cohort": "self", "group_key_id": "fa"}
    assert d.e.cohort_lookup_group_json("community", "fam-1") is None
    for n, want in [(1, "quorum:1/1"), (3, "quorum:2/3"), (4, "quorum:3/4"), (5, "quorum:3/5")]:
        ids = json.dumps([f"k{i}" for i in range(n)])
        env = json.loads(d.e.cohort_build_membership_change_envelope("family", "fam-1", ids, False))
        assert env["consensus_protocol"] == want
    keys = json.loads(d.e.cohort_active_member_keys_json("family", "fam-1"))
    assert [k["key_id"] for k in keys] == ["fa", "fb", "fc"]


COHORT_ERRORS = [
    ("cohort_active_members_json", ("Family", "g"), 'unknown cohort "Family" (expected one of: self | family | community)'),
    ("cohort_lookup_group_json", ("family ", "g"), 'unknown cohort "family " (expected one of: self | family | community)'),
    ("cohort_groups_of_json", ("", "g"), 'unknown cohort "" (expected one of: self | family | community)'),
    ("cohort_add_member", ('cl"an\n', "g", "{}"), 'unknown cohort "cl\\"an\\n" (expected one of: self | family | community)'),
    ("cohort_add_member", ("family", "fam-1", "{"), "cohort_add_member member JSON: "),
    ("cohort_swap_member", ("family", "fam-1", "fa", "[]", "{}"), "cohort_swap_member in_member JSON: "),
    ("cohort_revoke_member", ("family", "fam-1", "fa", "{}"), "revoke_spec_json: "),
    ("cohort_supersede_group", ("self", "{}", "not json"), "authorization_json: "),
    ("cohort_supersede_group", ("self", "{}", None), "cohort_supersede_group: the `self` cohort is not versioned"),
    ("cohort_supersede_group", ("family", "{}"), "supersede family JSON: "),
    ("cohort_supersede_group", ("community", "[]"), "supersede community JSON: "),
    ("cohort_supersede_group_with_quorum", ("self", "{}", "{", "[]"), "change_envelope_json: "),
    ("cohort_supersede_group_with_quorum", ("self", "{}", "{}", "{}"), "signatures_json: "),
    ("cohort_supersede_group_with_quorum", ("self", "{}", "{}", "[]"),
     "cohort_supersede_group_with_quorum: the `self` cohort is not versioned"),
    ("cohort_build_membership_change_envelope", ("family", "fam-1", "[1]", False), "new_member_key_ids_json: "),
    ("put_family_json", ("{}",), "family decode: "),
    ("add_community_member", ("c", "{}"), "CommunityMember decode: "),
]


@pytest.mark.parametrize("method,args,message", COHORT_ERRORS)
def test_argument_errors(d, method, args, message):
    with pytest.raises(ValueError) as ei:
        getattr(d.e, method)(*args)
    assert str(ei.value).startswith(message)


def test_directory_refusals_by_kind(d, founders):
    cases = [
        (lambda: d.e.cohort_add_member("self", "fa", json.dumps({"key_id": "x", "joined_at": T0})), ValueError),
        (lambda: d.e.cohort_group_history("self", "fa"), ValueError),
        (lambda: d.e.active_family_members_json("nope"), ValueError),
        (lambda: d.e.cohort_build_membership_change_envelope("self", "fa", "[]", False), ValueError),
    ]
    for call, exc in cases:
        with pytest.raises(exc, match="^federation_invalid_argument$"):
            call()
    with pytest.raises(OverflowError):
        d.e.cohort_group_at("family", "fam-1", 2**32)


def test_community_members_and_removal_window(d):
    d.register("com-1")
    for k in ("ca", "cb"):
        d.register(k, Member(k))
    # No community-creating method exists; a supersede needs a stored row, so
    # the community here is reached through its roster operations only.
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        d.e.add_community_member("com-1", json.dumps({"key_id": "ca", "joined_at": T0}))
    assert d.e.lookup_community_json("com-1") is None
    assert d.e.list_communities_for_member_json("ca") == "[]"


def test_closed_engine_refuses_before_the_cohort_word(d):
    d.e.close()
    with pytest.raises(Exception) as ei:
        d.e.cohort_active_members_json("bogus", "g")
    assert "unknown cohort" not in str(ei.value)


def test_device_content_key_until_the_occurrence_is_revoked(d):
    from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
    d.register("id-1")
    d.register("dev-1")
    xk, kk = x25519.X25519PrivateKey.generate(), mlkem.MLKEM768PrivateKey.generate()
    x_pub, k_pub = b64(xk.public_key().public_bytes(**RAW)), b64(kk.public_key().public_bytes(**RAW))
    occ = {"identity_key_id": "id-1", "occurrence_key_id": "dev-1", "device_class": "laptop",
           "hardware_attestation": None, "asserted_at": T0, "valid_until": None,
           "encryption_pubkeys": {"x25519_base64": x_pub, "ml_kem_768_base64": k_pub}, "persist_row_hash": ""}
    d.e.put_identity_occurrence_json(json.dumps(occ))
    # A pair is bound once; a second put, identical or not, is refused.
    for again in (occ, dict(occ, device_class="phone")):
        with pytest.raises(RuntimeError, match="^federation_backend$"):
            d.e.put_identity_occurrence_json(json.dumps(again))
    for bad in (dict(occ, occurrence_key_id="dev-2", device_class="tablet"),
                dict(occ, occurrence_key_id="dev-2",
                     encryption_pubkeys={"x25519_base64": b64(bytes(31)), "ml_kem_768_base64": k_pub})):
        with pytest.raises(ValueError):
            d.e.put_identity_occurrence_json(json.dumps(bad))

    stored = json.loads(d.e.lookup_identity_for_occurrence_json("dev-1"))
    keys = stored["encryption_pubkeys"]
    dek = bytes(range(32))
    wrapped = d.e.wrap_dek_for_recipient_v2_b64(keys["x25519_base64"], keys["ml_kem_768_base64"], b64(dek))
    x_priv = b64(xk.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                  serialization.NoEncryption()))
    k_priv = b64(kk.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                  serialization.NoEncryption()))
    assert d.e.unwrap_dek_v2_b64(x_priv, k_priv, keys["ml_kem_768_base64"], wrapped) == b64(dek)

    assert [m["key_id"] for m in json.loads(d.e.cohort_active_members_json("self", "id-1"))] == ["dev-1"]
    assert json.loads(d.e.cohort_groups_of_json("self", "dev-1")) == [{"cohort": "self", "group_key_id": "id-1"}]
    past = iso(datetime.now(timezone.utc) - timedelta(seconds=1))
    d.e.cohort_revoke_member("self", "id-1", "dev-1", json.dumps({"effective_at": past}))
    assert d.e.cohort_active_members_json("self", "id-1") == "[]"
    assert [o["occurrence_key_id"] for o in json.loads(d.e.list_identity_occurrences_for_json("id-1"))] == ["dev-1"]
    assert d.e.lookup_identity_for_occurrence_json("nobody") is None
    assert d.e.list_identity_occurrences_for_json("nobody") == "[]"
