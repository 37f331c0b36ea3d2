"""Organisations, memberships and partner records through the engine: each
record's own hybrid signature, OrgAdmin chains anchored at a root steward, an
M-of-N quorum of distinct unrevoked stewards, revision anti-rollback and the
cursor listings. A process hosts one engine, so the other stewards sign on
their own nodes first; steward A's node then holds the directory."""
import json
from datetime import datetime, timedelta, timezone

import pytest

import orvim_persist
from keys_support import NOW, hybrid, iso, make_node, revocation_by, signed_by


def membership_env(user, role, attester):
    return {"user_id": user, "org_id": "org-1", "role": role, "status": "active", "attesting_key_id": attester}


def partner_env(revision):
    return {"kind": "partner_record", "license_id": "lic-1", "revision": revision,
            "capabilities_granted": ["read", "write"]}


def sign(e, envelope):
    return hybrid(e, e.canonicalize_envelope(json.dumps(envelope)))


class Signer:
    def __init__(self, e, record):
        self.id = record["key_id"]
        self.record = record
        self.e = e
        self.sigs = {}

    def member(self):
        return {"member_id": self.id, "ed25519_public_key_base64": self.record["pubkey_ed25519_base64"],
                "mldsa65_public_key_base64": self.record["pubkey_ml_dsa_65_base64"], "role": "founder"}

    def steward_sig(self, label):
        ed, pq = self.sigs[label]
        return {"member_id": self.id, "ed25519_signature_base64": ed, "mldsa65_signature_base64": pq}


def open_signer(tmp_path, name, make_envs):
    """Opens the node, registers its key, signs `make_envs(key_id)`; the
    engine stays open only for steward A (the directory)."""
    e = make_node(tmp_path, name).engine()
    key_id = e.register_self_federation_key("steward", "ref:" + name)
    s = Signer(e, json.loads(e.lookup_public_key(key_id)))
    for label, env in make_envs(key_id).items():
        s.sigs[label] = sign(e, env)
    return s


def close_signer(s):
    s.e.close()
    orvim_persist.reset_engine()
    s.e = None


def organization(att_id, env, signer, label, asserted=NOW):
    ed, pq = signer.sigs[label]
    return {"organization": {
        "attestation_id": att_id, "org_id": "org-1", "name": "Acme", "org_type": "operator", "status": "active",
        "asserted_at": iso(asserted), "attesting_key_id": signer.id, "signed_envelope": env,
        "ed25519_signature_base64": ed, "mldsa65_signature_base64": pq, "persist_row_hash": "caller-supplied"}}


def membership(att_id, env, signer, label):
    ed, pq = signer.sigs[label]
    return {"org_membership": {
        "attestation_id": att_id, "user_id": env["user_id"], "org_id": "org-1", "role": env["role"],
        "status": "active", "asserted_at": iso(NOW), "attesting_key_id": signer.id, "signed_envelope": env,
        "ed25519_signature_base64": ed, "mldsa65_signature_base64": pq, "persist_row_hash": ""}}


def partner(att_id, revision, sigs, threshold=2, env=None):
    return {"partner_record": {
        "attestation_id": att_id, "license_id": "lic-1", "partner_id": "p-1", "org_id": "org-1",
        "license_type": "standard", "max_autonomy_tier": "supervised", "requires_supervisor": True,
        "deployment_limit": 10, "offline_grace_hours": 24, "status": "active", "revision": revision,
        "issued_at": iso(NOW), "expires_at": iso(NOW + timedelta(days=30)), "asserted_at": iso(NOW),
        "signed_envelope": env or partner_env(revision), "persist_row_hash": ""},
        "steward_signatures": sigs, "threshold": threshold}


ORG_ENV = {"kind": "organization", "org_id": "org-1", "name": "Acme"}


@pytest.fixture
def world(tmp_path):
    c = open_signer(tmp_path, "c", lambda cid: {
        "grant_x": membership_env("user-x", "viewer", cid), "p2": partner_env(2), "p3": partner_env(3)})
    close_signer(c)
    b = open_signer(tmp_path, "b", lambda bid: {
        "grant_c": membership_env(c.id, "operator", bid), "p1": partner_env(1), "p3": partner_env(3)})
    close_signer(b)
    a = open_signer(tmp_path, "a", lambda aid: {
        "org": ORG_ENV, "grant_b": membership_env(b.id, "org_admin", aid), "p1": partner_env(1),
        "p3": partner_env(3)})
    keydir = json.dumps([a.member(), b.member(), c.member()])
    return a.e, a, b, c, keydir


def test_organisation_with_two_members(world):
    e, a, b, c, keydir = world
    roots = json.dumps([a.id])
    e.put_organization(json.dumps(organization("org-att-1", ORG_ENV, a, "org")), keydir, roots)
    [row] = json.loads(e.list_organizations_for("org-1"))
    assert row["attestation_id"] == "org-att-1" and row["name"] == "Acme"
    assert row["persist_row_hash"] != "caller-supplied" and len(row["persist_row_hash"]) == 64

    # A (root steward) makes B an org admin; B's grant to C is anchored through it.
    e.put_org_membership(json.dumps(membership("m-b", membership_env(b.id, "org_admin", a.id), a, "grant_b")),
                         keydir, roots)
    e.put_org_membership(json.dumps(membership("m-c", membership_env(c.id, "operator", b.id), b, "grant_c")),
                         keydir, roots)
    rows = json.loads(e.list_org_memberships_for("org-1"))
    assert [(r["attestation_id"], r["user_id"], r["role"]) for r in rows] == [
        ("m-b", b.id, "org_admin"), ("m-c", c.id, "operator")]

    # C only operates: it cannot grant.
    with pytest.raises(ValueError, match="^federation_operational_authority$"):
        e.put_org_membership(json.dumps(membership("m-x", membership_env("user-x", "viewer", c.id), c, "grant_x")),
                             keydir, roots)
    # Re-submitting a stored attestation id passes and keeps the first row.
    e.put_org_membership(json.dumps(membership("m-c", membership_env(c.id, "operator", b.id), b, "grant_c")),
                         keydir, roots)
    assert [r["attestation_id"] for r in json.loads(e.list_org_memberships_for("org-1"))] == ["m-b", "m-c"]


def test_tampered_and_unsigned_org_records_are_refused(world):
    e, a, b, c, keydir = world
    roots = json.dumps([a.id])
    # B's signature halves under A's name
    forged = organization("t-3", ORG_ENV, a, "org")
    forged["organization"]["ed25519_signature_base64"], forged["organization"]["mldsa65_signature_base64"] = \
        b.sigs["p1"]
    # A's Ed25519 half alone: both halves are required
    classical_only = organization("t-6", ORG_ENV, a, "org")
    del classical_only["organization"]["mldsa65_signature_base64"]
    # A bad own signature is a signature refusal, not an authority one, even
    # for a root steward.
    cases = [
        # the envelope changed after A signed it
        (organization("t-1", dict(ORG_ENV, name="Evil"), a, "org"), keydir, "federation_signature_invalid"),
        # a root steward's record still needs its key in the key directory
        (organization("t-2", ORG_ENV, a, "org"), json.dumps([b.member(), c.member()]),
         "federation_signature_invalid"),
        (forged, keydir, "federation_signature_invalid"),
        (classical_only, keydir, "federation_signature_invalid"),
        # 400 s ahead of the clock now, not of when this file was loaded
        (organization("t-4", ORG_ENV, a, "org",
                      asserted=datetime.now(timezone.utc).replace(microsecond=0) + timedelta(seconds=400)), keydir,
         "federation_clock_skew_violation"),
        (organization("t-5", dict(ORG_ENV, billing={"cus_N1x": 1}), a, "org"), keydir,
         "federation_payment_processor_identifier"),
    ]
    for record, directory, kind in cases:
        with pytest.raises(ValueError, match=f"^{kind}$"):
            e.put_organization(json.dumps(record), directory, roots)
    assert e.list_organizations_for("org-1") == "[]"
    # The same for a membership: A's grant altered after signing, and A's
    # grant with its key left out of the directory.
    grant = membership_env(b.id, "org_admin", a.id)
    for record, directory in [(membership("t-7", dict(grant, role="key_manager"), a, "grant_b"), keydir),
                              (membership("t-8", grant, a, "grant_b"), json.dumps([b.member(), c.member()]))]:
        with pytest.raises(ValueError, match="^federation_signature_invalid$"):
            e.put_org_membership(json.dumps(record), directory, roots)
    assert e.list_org_memberships_for("org-1") == "[]"

    with pytest.raises(ValueError, match="^root_stewards JSON decode: "):
        e.put_organization(json.dumps(organization("o", ORG_ENV, a, "org")), keydir, "not json")
    with pytest.raises(ValueError, match="^SignedOrganization JSON decode: "):
        e.put_organization("{}", "also bad", "bad")
    with pytest.raises(ValueError, match="^key_directory JSON decode: "):
        e.put_organization(json.dumps(organization("o", ORG_ENV, a, "org")), "{", "bad")
    assert e.list_organizations_for("org-1") == "[]"


def test_partner_record_quorum_rollback_and_revoked_steward(world):
    e, a, b, c, keydir = world
    roster = keydir
    e.put_partner_record(json.dumps(partner("pr-1", 1, [a.steward_sig("p1"), b.steward_sig("p1")])), roster)
    [signed] = json.loads(e.list_signed_partner_records_since(None, 10))
    assert signed["threshold"] == 2
    assert signed["steward_signatures"] == [a.steward_sig("p1"), b.steward_sig("p1")]
    assert [json.loads(e.list_partner_records_since(None, 10))[0]] == [signed["partner_record"]]

    refused = [
        # one steward of the 2-of-3 quorum
        (partner("pr-2", 2, [c.steward_sig("p2")]), "federation_operational_authority"),
        # one steward counted once however often it signs
        (partner("pr-2", 2, [c.steward_sig("p2"), c.steward_sig("p2")]), "federation_operational_authority"),
        # the envelope changed after the stewards signed it
        (partner("pr-2", 1, [a.steward_sig("p1"), b.steward_sig("p1")], env=dict(partner_env(1), revision=9)),
         "federation_operational_authority"),
        (partner("pr-2", 1, [a.steward_sig("p1"), b.steward_sig("p1")], threshold=0),
         "federation_operational_authority"),
        (partner("pr-2", 1, [a.steward_sig("p1"), b.steward_sig("p1")], threshold=4),
         "federation_operational_authority"),
        (partner("pr-2", 1, [a.steward_sig("p1"), b.steward_sig("p1")], env=dict(
            partner_env(1), capabilities_granted=["write", "read"])), "federation_set_semantics_unsorted"),
        # a new attestation id for the licence at the stored revision
        (partner("pr-2", 1, [a.steward_sig("p1"), b.steward_sig("p1")]), "federation_partner_record_rollback"),
    ]
    for record, kind in refused:
        with pytest.raises(ValueError, match=f"^{kind}$"):
            e.put_partner_record(json.dumps(record), roster)
    assert [r["attestation_id"] for r in json.loads(e.list_partner_records_for("lic-1"))] == ["pr-1"]

    # Once B's key is revoked it no longer counts towards the quorum.
    e.put_public_key(json.dumps(signed_by(e, a.id, b.record, "steward")))
    e.put_revocation(json.dumps(revocation_by(e, a.id, b.id, "rev-b")))
    with pytest.raises(ValueError, match="^federation_operational_authority$"):
        e.put_partner_record(json.dumps(partner("pr-3", 3, [a.steward_sig("p3"), b.steward_sig("p3")])), roster)
    e.put_partner_record(json.dumps(partner("pr-3", 3, [a.steward_sig("p3"), c.steward_sig("p3")])), roster)
    assert [r["revision"] for r in json.loads(e.list_partner_records_for("lic-1"))] == [1, 3]
    assert e.list_partner_records_for("lic-unknown") == "[]"


def test_since_listings_page_strictly_after_the_cursor(world):
    e, a, _, _, keydir = world
    roots = json.dumps([a.id])
    for att, secs in (("o-1", 30), ("o-2", 20), ("o-3", 20)):
        e.put_organization(json.dumps(organization(att, ORG_ENV, a, "org", asserted=NOW - timedelta(seconds=secs))),
                           keydir, roots)
    first = json.loads(e.list_organizations_since(None, 2))
    assert [r["attestation_id"] for r in first] == ["o-1", "o-2"]
    assert e.list_organizations_since("", 2) == e.list_organizations_since(None, 2)
    # o-3 shares o-2's instant, so the strict cursor skips it.
    assert e.list_organizations_since(first[-1]["asserted_at"], 10) == "[]"
    assert [r["attestation_id"] for r in json.loads(e.list_organizations_since(first[0]["asserted_at"], 10))] == [
        "o-2", "o-3"]
    assert e.list_organizations_since(None, 0) == "[]"
    assert e.list_org_memberships_since(None, 5) == "[]"
    assert e.list_signed_partner_records_since(None, 5) == "[]"
    with pytest.raises(ValueError, match="^since_rfc3339 parse: "):
        e.list_partner_records_since("yesterday", 5)
    with pytest.raises((ValueError, OverflowError)):
        e.list_partner_records_since(None, -1)
