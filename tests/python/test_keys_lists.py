"""Paged directory listings (cursors, limits, read scope) and the local tier:
local drafts are "self"-scope rows, seen by the caller they are about, and
this node promotes only statements it issued itself."""
import json
import sqlite3

import pytest

import orvim_persist
from keys_support import make_node, revocation_by, self_record, signed_by


@pytest.fixture
def steward(tmp_path):
    _, other = self_record(make_node(tmp_path, "other"), "agent")
    orvim_persist.reset_engine()
    e = make_node(tmp_path, "steward").engine()
    steward_id = e.register_self_federation_key("steward", "ref:steward")
    e.put_public_key(json.dumps(signed_by(e, steward_id, other, "agent")))
    return e, steward_id, other["key_id"]


def emit(e, attested, cohort="federation", n=0):
    return e.emit_attestation(json.dumps({
        "attested_key_id": attested, "attestation_type": "vouches_for", "cohort_scope": cohort,
        "attestation_envelope": {"kind": "vouches_for", "n": n}}))


def page(text):
    p = json.loads(text)
    assert list(p) == ["items", "next_cursor"]
    return p


def test_attestation_pages_follow_the_cursor(steward):
    e, steward_id, other_id = steward
    ids = {emit(e, other_id, n=i) for i in range(3)}
    first = page(e.list_attestations("{}", None, 2, None))
    assert len(first["items"]) == 2 and first["next_cursor"]["version"] == "v1"
    assert list(first["next_cursor"]) == ["version", "last_asserted_at", "last_attestation_id"]
    second = page(e.list_attestations("{}", json.dumps(first["next_cursor"]), 2, None))
    assert len(second["items"]) == 1 and second["next_cursor"] is None
    seen = [a["attestation_id"] for a in first["items"] + second["items"]]
    assert set(seen) == ids and len(seen) == 3
    keys = [(a["asserted_at"], a["attestation_id"]) for a in first["items"] + second["items"]]
    assert keys == sorted(keys, reverse=True)

    full = page(e.list_attestations_for(other_id, None, 3))
    assert len(full["items"]) == 3 and full["next_cursor"] is not None
    assert page(e.list_attestations_for(other_id, json.dumps(full["next_cursor"]), 3)) == {
        "items": [], "next_cursor": None}
    assert page(e.list_attestations(json.dumps({"attesting_key_id": "nobody"}), None, 10000, None))["items"] == []

    cases = [(0, None, "read_invalid_argument"), (10001, None, "read_invalid_argument"),
             (5, dict(first["next_cursor"], version="v2"), "read_invalid_cursor"),
             (5, dict(first["next_cursor"], version="V1"), "read_invalid_cursor")]
    for limit, cursor, token in cases:
        with pytest.raises(ValueError, match=f"^{token}$"):
            e.list_attestations("{}", json.dumps(cursor) if cursor else None, limit, None)
    with pytest.raises(ValueError, match="^AttestationFilter JSON decode: "):
        e.list_attestations("[", None, 5, None)
    with pytest.raises(ValueError, match="^AttestationCursor JSON decode: "):
        e.list_attestations("{}", "{}", 5, None)


def test_read_scope_narrows_what_a_caller_sees(steward):
    e, steward_id, other_id = steward
    public = emit(e, other_id)
    private = emit(e, other_id, cohort="self")

    def visible(caller):
        return {a["attestation_id"] for a in page(e.list_attestations("{}", None, 100, caller))["items"]}

    assert visible(None) == {public}
    assert visible(other_id) == {public, private}  # "self" rows about the caller's own identity
    assert visible(steward_id) == {public}


def test_local_tier_drafts_follow_the_read_scope(steward):
    e, steward_id, other_id = steward
    local = e.attestation_insert_local(json.dumps({
        "attesting_key_id": steward_id, "attestation_type": "scores",
        "attestation_envelope": {"dimension": "memory:v1", "note": "draft"}}))
    about_other = e.attestation_insert_local(json.dumps({
        "attesting_key_id": steward_id, "attested_key_id": other_id, "attestation_type": "vouches_for",
        "attestation_envelope": {"dimension": "trust:v1"}}))
    assert json.loads(e.attestation_insert_local_many("[]")) == []

    def drafts(caller, filter_json="{}"):
        return {a["attestation_id"]: a["tier"] for a in page(e.list_attestations(filter_json, None, 100, caller))["items"]}

    # A draft is a "self" row: the caller whose identity it is about sees it,
    # whoever wrote it; an anonymous caller sees none.
    assert drafts(None) == {}
    assert drafts(steward_id) == {local: "local"}
    assert drafts(other_id) == {about_other: "local"}
    assert drafts(other_id, json.dumps({"pqc_completed": False})) == {about_other: "local"}
    assert [a["attestation_id"] for a in page(e.list_attestations_for(other_id, None, 10, other_id))["items"]] == [
        about_other]
    assert e.run_pqc_sweep()["by_table"]["federation_attestations"]["scanned"] == 0

    foreign = e.attestation_insert_local(json.dumps({
        "attesting_key_id": other_id, "attestation_type": "scores",
        "attestation_envelope": {"dimension": "memory:v1"}}))
    with pytest.raises(ValueError, match="^federation_signature_invalid$"):
        e.attestation_promote(foreign)

    assert e.attestation_promote(local) is True
    assert e.attestation_promote(local) is False
    promoted = next(a for a in page(e.list_attestations("{}", None, 100, steward_id))["items"]
                    if a["attestation_id"] == local)
    assert promoted["tier"] == "federation" and promoted["scrub_key_id"] == steward_id
    assert e.verify_signed_attestation(json.dumps({"attestation": promoted}), "strict")["outcome"] == "hybrid_verified"
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.attestation_promote("no-such-row")


def test_local_batch_decode_refusals_are_the_readers_own(steward):
    """A batch is read in one pass: the message is the reader's, and its line
    and column point into the caller's text."""
    e, _, _ = steward
    cases = [
        ("{}", "invalid type: map, expected a sequence at line 1 column 0"),
        ('[\n  {"attesting_key_id": 5}]', "invalid type: integer `5`, expected a string at line 2 column 24"),
        ('[{"attesting_key_id": "k"}, 3', "missing field `attestation_type` at line 1 column 26"),
        ("[] x", "trailing characters at line 1 column 4"),
    ]
    for method in (e.attestation_upsert_local_many, e.attestation_insert_local_many):
        for text, reader in cases:
            with pytest.raises(ValueError) as err:
                method(text)
            assert str(err.value) == "Vec<LocalAttestationInput> JSON decode: " + reader


def test_revocation_and_key_pages(steward):
    e, steward_id, other_id = steward
    e.put_revocation(json.dumps(revocation_by(e, steward_id, other_id, "rev-1")))
    revs = page(e.list_revocations("{}", None, 1, None))
    assert [r["revocation_id"] for r in revs["items"]] == ["rev-1"]
    assert list(revs["next_cursor"]) == ["version", "last_revoked_at", "last_revocation_id"]
    assert page(e.list_revocations("{}", json.dumps(revs["next_cursor"]), 1, None))["items"] == []
    assert page(e.list_revocations(json.dumps({"revoking_key_id": other_id}), None, 5, None))["items"] == []

    keys = page(e.list_federation_keys("{}", None, 10, None))
    listed = [(k["valid_from"], k["key_id"]) for k in keys["items"]]
    assert {k for _, k in listed} == {steward_id, other_id} and listed == sorted(listed, reverse=True)
    revoked = page(e.list_federation_keys(json.dumps({"revoked": True}), None, 10, None))
    assert [k["key_id"] for k in revoked["items"]] == [other_id]
    with pytest.raises(ValueError, match="^read_invalid_argument$"):
        e.list_federation_keys("{}", None, 10001, None)

    # Keys and revocations are the directory's public face: a peer record
    # that puts the revoked key in a narrow cohort hides neither from any
    # caller whose scope resolves.
    rec = json.loads(e.lookup_public_key(other_id))
    e.add_peer_record_json(json.dumps({"key_id": other_id, "pubkey_ed25519_base64": rec["pubkey_ed25519_base64"],
                                       "identity_type": "agent", "transport_identity": None}))
    e.update_peer_policy(other_id, json.dumps({"cohort_scope": "self"}))
    for caller in (None, steward_id, other_id):
        assert {k["key_id"] for k in page(e.list_federation_keys("{}", None, 10, caller))["items"]} == {
            steward_id, other_id}
        assert [r["revocation_id"] for r in page(e.list_revocations("{}", None, 10, caller))["items"]] == ["rev-1"]
    with pytest.raises(ValueError, match="^FederationKeyFilter JSON decode: "):
        e.list_federation_keys("nope", None, 1, None)


def test_promotion_refusals_name_their_cause(tmp_path, capfd):
    """Without an ML-DSA-65 half the engine cannot promote, and the row stays
    local; the logged texts say why."""
    e = make_node(tmp_path, "classical").engine(pqc=False)
    own = e.register_self_federation_key("steward", "ref:classical")
    local = e.attestation_insert_local(json.dumps({
        "attesting_key_id": own, "attestation_type": "scores",
        "attestation_envelope": {"dimension": "memory:v1"}}))
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        e.attestation_promote(local)
    err = capfd.readouterr().err
    assert "attestation_promote sign_hybrid: PQC local not configured (set pqc_key_id + pqc_key_path)" in err
    [row] = [a for a in page(e.list_attestations("{}", None, 100, own))["items"] if a["attestation_id"] == local]
    assert row["tier"] == "local"
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.attestation_promote("no-such-row")
    assert "attestation_promote: row no-such-row does not exist" in capfd.readouterr().err


def test_listing_failures_name_their_stage(tmp_path, capfd):
    """A damaged stored row fails the page as a back-end read error whose
    logged text names the listing and the stage that failed."""
    node = make_node(tmp_path, "damaged")
    e = node.engine()
    own = e.register_self_federation_key("steward", "ref:damaged")
    emit(e, own)
    e.put_revocation(json.dumps(revocation_by(e, own, own, "rev-d")))
    # A stored time that is not text at all: text that does not parse reads
    # as the current time and fails nothing.
    with sqlite3.connect(node.db) as other:
        other.execute("UPDATE federation_keys SET valid_from = X'00'")
        other.execute("UPDATE federation_revocations SET revoked_at = X'00'")
        other.execute("UPDATE federation_attestations SET expires_at = X'00'")
    capfd.readouterr()
    for call, label in ((lambda: e.list_federation_keys("{}", None, 5, None), "list_federation_keys row: "),
                        (lambda: e.list_revocations("{}", None, 5, None), "list_revocations row: "),
                        (lambda: e.list_attestations("{}", None, 5, None), "list_attestations row: "),
                        (lambda: e.list_attestations_for(own, None, 5), "list_attestations_for row: ")):
        with pytest.raises(RuntimeError, match="^read_backend$"):
            call()
        assert f"error={label}" in capfd.readouterr().err
