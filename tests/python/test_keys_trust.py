"""The trust bootstrap from Python: a steward registers itself and an agent
key, attests for it, the chain roots; a revocation by an authorised revoker
stops the key verifying and rooting, one by an unrelated key is refused.
Also the delegation walks and the emit ceremonies."""
import hashlib
import json
import sqlite3
from datetime import timedelta

import pytest

import orvim_persist
from conftest import b64
from keys_support import NOW, hybrid, iso, make_node, revocation_by, self_record, signed_by

@pytest.fixture
def world(tmp_path):
    """Agent and unrelated identities prepared on their own engines, then the
    steward's engine, which holds the directory under test."""
    agent_e, agent = self_record(make_node(tmp_path, "agent"), "agent")
    message = b"agent says hello"
    agent_sig = hybrid(agent_e, message)
    orvim_persist.reset_engine()
    other_e, other = self_record(make_node(tmp_path, "other"), "agent")
    foreign_revocation = revocation_by(other_e, other["key_id"], agent["key_id"], "rev-foreign")
    orvim_persist.reset_engine()
    steward_node = make_node(tmp_path, "steward")
    e = steward_node.engine()
    steward_id = e.register_self_federation_key("steward", "ref:steward")
    return dict(e=e, steward_id=steward_id, agent=agent, other=other, message=message, agent_sig=agent_sig,
                foreign_revocation=foreign_revocation)


def test_trust_bootstrap_revocation_stops_verifying_and_rooting(world):
    e, steward_id, agent = world["e"], world["steward_id"], world["agent"]
    agent_id = agent["key_id"]
    e.register_federation_key(json.dumps(signed_by(e, steward_id, agent, "agent")))
    e.put_public_key(json.dumps({"record": world["other"]}))
    vouch = e.emit_attestation(json.dumps({"attested_key_id": agent_id, "attestation_type": "vouches_for",
                                           "attestation_envelope": {"kind": "vouches_for", "level": 1}}))
    [stored] = json.loads(e.list_attestations_by(steward_id))
    assert stored["attestation_id"] == vouch and stored["attested_key_id"] == agent_id
    assert e.verify_signed_attestation(json.dumps({"attestation": stored}), "strict")["outcome"] == "hybrid_verified"

    verdict = json.loads(e.root_binding(agent_id, agent["pubkey_ed25519_base64"]))
    assert verdict["verdict"] == "confirmed"
    chain = json.loads(e.provenance_chain(agent_id))
    assert [link["key_id"] for link in chain["chain"]] == [agent_id, steward_id]
    assert chain["terminates_at_steward_bootstrap"] is True
    ed, pq = world["agent_sig"]
    assert e.verify_hybrid_via_directory(world["message"], agent_id, ed, pq, "strict")["outcome"] == "hybrid_verified"

    # A revocation by a key that is neither the agent nor on its chain.
    with pytest.raises(ValueError, match="^federation_signature_invalid$"):
        e.put_revocation(json.dumps(world["foreign_revocation"]))
    assert e.revocations_for(agent_id) == "[]"

    e.deregister_federation_key(json.dumps(revocation_by(e, steward_id, agent_id, "rev-steward")))
    assert [r["revocation_id"] for r in json.loads(e.revocations_for(agent_id))] == ["rev-steward"]
    with pytest.raises(ValueError, match="^verify_hybrid_crypto$"):
        e.verify_hybrid_via_directory(world["message"], agent_id, ed, pq, "strict")
    verdict = json.loads(e.root_binding(agent_id, agent["pubkey_ed25519_base64"]))
    assert verdict["verdict"] == "rejected" and verdict["reason"] == "key_revoked"


def test_key_methods_edges(world):
    e, steward_id, agent = world["e"], world["steward_id"], world["agent"]
    pending = signed_by(e, steward_id, agent, "agent")
    del pending["record"]["scrub_signature_pqc"]
    with pytest.raises(ValueError, match="^federation_signature_invalid$"):
        e.register_federation_key(json.dumps(pending))
    e.put_public_key(json.dumps(pending))  # the write path admits a hybrid-pending row
    assert [k["key_id"] for k in json.loads(e.lookup_keys_for_identity("ref:" + agent["key_id"]))] == [agent["key_id"]]
    assert e.lookup_keys_for_identity("nobody") == "[]"
    assert e.lookup_public_key("nobody") is None
    assert json.loads(e.root_binding("nobody", agent["pubkey_ed25519_base64"]))["verdict"] == "rejected"
    with pytest.raises(orvim_persist.LensQueryError, match="^provenance_chain: rooting_unknown_key_id$"):
        e.provenance_chain("nobody")
    with pytest.raises(ValueError, match="^SignedKeyRecord JSON decode: "):
        e.register_federation_key("{")

    pub = b64(bytes(range(32)))
    first = e.register_public_key("agent-sig-1", pub)
    assert first == {"status": "registered", "key_id": "agent-sig-1"}
    assert list(e.register_public_key("agent-sig-1", pub)) == ["status", "key_id"]
    assert e.register_public_key("agent-sig-1", pub)["status"] == "already_registered"
    collision = e.register_public_key("agent-sig-1", b64(bytes(32)), "Ed25519", "d", None, "me")
    assert collision == {"status": "rotation_collision", "key_id": "agent-sig-1",
                         "existing_key_fingerprint": hashlib.sha256(pub.encode()).hexdigest()}
    with pytest.raises(ValueError, match=r'^expires_at must be ISO-8601 \(got "tomorrow"\): '):
        e.register_public_key("agent-sig-2", pub, expires_at="tomorrow")


def test_only_the_accord_holder_type_needs_evidence(world):
    e, steward_id, agent = world["e"], world["steward_id"], world["agent"]
    with pytest.raises(ValueError, match="^federation_accord_holder_requires_attestation_evidence$"):
        e.put_public_key(json.dumps(signed_by(e, steward_id, agent, "accord_holder")))
    assert e.lookup_public_key(agent["key_id"]) is None
    # A role list that names the role is not the accord-holder type.
    e.put_public_key(json.dumps(signed_by(e, steward_id, agent, "agent, accord_holder")))
    assert json.loads(e.lookup_public_key(agent["key_id"]))["identity_type"] == "agent, accord_holder"


def test_delegation_chain_duty_and_expiry(world):
    e, steward_id, agent, other = world["e"], world["steward_id"], world["agent"], world["other"]
    for subject in (agent, other):
        e.put_public_key(json.dumps(signed_by(e, steward_id, subject, "agent")))
    grant = e.grant_delegation(agent["key_id"], ["moderate", "infra:relay"], True)
    assert e.reachable_under_scope(steward_id, agent["key_id"], "moderate", 4) is True
    assert e.reachable_under_scope(steward_id, agent["key_id"], "moderate", 0) is False
    assert e.reachable_under_scope_with_reasons(steward_id, agent["key_id"], "moderate", 0) == "signer_unreached"
    assert e.reachable_under_scope_with_reasons(steward_id, agent["key_id"], "takedown", 4) == "missing_scope"
    assert e.reachable_under_scope_with_reasons(steward_id, other["key_id"], "moderate", 4) == "signer_unreached"
    [d] = json.loads(e.delegations_to_json(agent["key_id"]))
    assert d["attestation_id"] == grant and d["attestation_envelope"]["scope"] == ["moderate", "infra:relay"]

    graph = json.loads(e.delegates_to_graph(steward_id, 1000))
    assert graph["max_depth"] == 16 and graph["root_key"] == steward_id
    [edge] = graph["edges"]
    # withdrawn_by is left out while the edge stands; the scope words are joined.
    assert list(edge) == ["from_key", "to_key", "scope", "granted_at", "evidence_refs", "depth"]
    assert (edge["to_key"], edge["depth"], edge["scope"]) == (agent["key_id"], 1, "moderate,infra:relay")
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.delegates_to_graph("", 3)
    with pytest.raises(TypeError):
        e.grant_delegation(agent["key_id"], "moderate", True)

    # A moderator appointment is a plain deputising delegation of the duty;
    # the community is not written into it.
    appoint = e.add_moderator("community-a", other["key_id"], "review")
    env = json.loads(e.delegations_to_json(other["key_id"]))[0]["attestation_envelope"]
    assert "community_id" not in env and env["scope"] == ["review"] and env["sub_delegation"] is True
    assert e.reachable_under_scope(steward_id, other["key_id"], "review", 4) is True

    withdrawal = e.revoke_delegation(grant, agent["key_id"])
    assert withdrawal != grant
    assert e.reachable_under_scope_with_reasons(steward_id, agent["key_id"], "moderate", 4) == "retracted_at_root"
    # The inbound list is the raw edge list: a withdrawn delegation stays.
    assert [x["attestation_id"] for x in json.loads(e.delegations_to_json(agent["key_id"]))] == [grant]
    edges = json.loads(e.delegates_to_graph(steward_id, 3))["edges"]
    withdrawn = [x for x in edges if x["to_key"] == agent["key_id"]][0]["withdrawn_by"]
    assert list(withdrawn) == ["key_id", "withdrawn_at", "kind"]
    assert (withdrawn["key_id"], withdrawn["kind"]) == (steward_id, "withdraws")
    assert e.remove_moderator("any", appoint, other["key_id"], "review")

    # An expired delegation confers nothing.
    past = iso(NOW - timedelta(hours=1))
    expired = e.emit_attestation(json.dumps({
        "attested_key_id": other["key_id"], "attestation_type": "delegates_to", "expires_at": past,
        "attestation_envelope": {"kind": "delegates_to", "dimension": "self:delegates_to:v1",
                                 "delegate_key_id": other["key_id"], "scope": ["moderate"],
                                 "sub_delegation": False}}))
    assert e.reachable_under_scope(steward_id, other["key_id"], "moderate", 4) is False
    # ...but is listed, like the withdrawn appointment, newest first.
    assert [x["attestation_id"] for x in json.loads(e.delegations_to_json(other["key_id"]))] == [expired, appoint]


def test_moderation_report_needs_a_duty(world):
    e = world["e"]
    # The steward names no community and holds no "moderate" duty over any subject: refused, nothing stored.
    with pytest.raises(ValueError, match="^federation_delegated_scope_unauthorized$"):
        e.file_moderation("ab" * 32, "", "moderate", "spam")
    assert json.loads(e.list_attestations_by(world["steward_id"])) == []


def test_owner_binding_walks(world):
    e, steward_id, agent = world["e"], world["steward_id"], world["agent"]
    e.put_public_key(json.dumps(signed_by(e, steward_id, agent, "agent")))
    assert e.is_owner_bound_json(agent["key_id"]) == "false"
    assert e.owner_bindings_of_json(agent["key_id"]) == "[]"
    assert e.owner_binding_chain_json(agent["key_id"]) == "[]"


def test_emit_ceremonies_need_a_signer(node):
    e = node.engine(pqc=False)
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        e.grant_delegation("x", ["infra:relay"], False)
    with pytest.raises(ValueError, match="^EmitAttestationInput JSON decode: "):
        e.emit_attestation("not json")
    orvim_persist.reset_engine()
    bare = orvim_persist.Engine(node.dsn, node.signing_key_id)
    with pytest.raises(ValueError, match="^this emit ceremony requires a PQC-configured local signer"):
        bare.owner_bind("x", ["infra:relay"])
    with pytest.raises(ValueError, match="^emit_attestation requires a PQC-configured local signer"):
        bare.emit_attestation(json.dumps({"attestation_type": "vouches_for", "attestation_envelope": {}}))


def test_trust_topology_classifies_edges(world):
    e, steward_id, agent, other = world["e"], world["steward_id"], world["agent"], world["other"]
    for subject in (agent, other):
        e.put_public_key(json.dumps(signed_by(e, steward_id, subject, "agent")))

    def score(target, weight):
        return e.emit_attestation(json.dumps({"attested_key_id": target, "attestation_type": "scores",
                                              "weight": weight, "attestation_envelope": {"dimension": "skill:rust:v1"}}))

    score(agent["key_id"], 0.5)
    score(agent["key_id"], 0.25)
    score(other["key_id"], -1.0)
    grant = e.grant_delegation(agent["key_id"], ["infra:relay"], False)

    def query(**f):
        return json.loads(e.federation_directory_query(json.dumps(dict({"include_revoked": False}, **f))))

    # Edges run from the scored key to the scorer; the steward acts under no delegation.
    topo = query(granter_key=steward_id)
    edges = {x["from_key"]: x for x in topo["edges"]}
    assert list(edges[agent["key_id"]]) == ["from_key", "to_key", "purpose", "scope", "weight", "edge_type",
                                            "granted_at"]
    assert {k: (x["to_key"], x["purpose"], x["scope"], x["weight"], x["edge_type"]) for k, x in edges.items()} == {
        agent["key_id"]: (steward_id, "skill:rust:v1", "skill:rust:v1", 0.75, "direct"),
        other["key_id"]: (steward_id, "skill:rust:v1", "skill:rust:v1", -1.0, "direct")}
    assert [n["key_id"] for n in topo["nodes"]] == sorted([steward_id, agent["key_id"], other["key_id"]])
    assert {n["key_id"]: n["identity_type"] for n in topo["nodes"]} == {
        steward_id: "steward", agent["key_id"]: "agent", other["key_id"]: "agent"}
    assert [x["from_key"] for x in query(granter_key=steward_id, grantee_key=other["key_id"])["edges"]] == [
        other["key_id"]]
    assert query(grantee_key=agent["key_id"], purpose="other:v1") == {"nodes": [], "edges": []}

    e.revoke_delegation(grant, agent["key_id"])
    assert agent["key_id"] not in {x["from_key"] for x in query(granter_key=steward_id)["edges"]}
    revoked = [x for x in query(granter_key=steward_id, include_revoked=True)["edges"]
               if x["from_key"] == agent["key_id"]]
    assert len(revoked) == 1 and revoked[0]["edge_type"] == "adversarial" and "revoked_at" in revoked[0]

    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.federation_directory_query(json.dumps({"include_revoked": True}))
    with pytest.raises(ValueError, match="^FederationDirectoryFilter decode: "):
        e.federation_directory_query("{} x")


def test_moderation_queries_from_python(world):
    e, steward_id, agent, other = world["e"], world["steward_id"], world["agent"], world["other"]
    digest = "cd" * 32
    e.emit_attestation(json.dumps({
        "attested_key_id": steward_id, "attestation_type": "scores",
        "subject_key_ids": [steward_id, "zeta-subject", "alpha-subject"],
        "attestation_envelope": {"dimension": "content:v1", "content_ref": "sha256:" + digest}}))
    # Communities are not stored on SQLite yet: no community, no moderators.
    assert e.moderators_of_json("c1", "moderate") == "[]"
    assert e.is_named_moderator_json(steward_id, "c1", "moderate") == "false"
    assert e.duty_holders_for_community_json("", "moderate") == "[]"
    holders = e.duty_holders_for_content_json(digest, "", "moderate")
    assert json.loads(holders) == sorted(["alpha-subject", steward_id, "zeta-subject"])
    assert e.duty_holders_for_content_json(digest, "", "moderate") == holders
    assert e.duty_holders_for_content_json(digest.upper(), "", "moderate") == "[]"


@pytest.mark.parametrize("pqc", [True, False])
def test_self_registration_row_carries_one_instant(tmp_path, pqc):
    """valid_from, scrub_timestamp and (hybrid) pqc_completed_at are one
    microsecond-cut instant; the classical path leaves the row pending."""
    e = make_node(tmp_path, "self").engine(pqc=pqc)
    key_id = e.register_self_federation_key("agent", "ref:self")
    rec = json.loads(e.lookup_public_key(key_id))
    assert rec["original_content_hash"] == hashlib.sha256(b"{}").hexdigest()
    assert rec["scrub_timestamp"] == rec["valid_from"]
    fraction = rec["valid_from"].rstrip("Z").partition(".")[2]
    assert len(fraction) <= 6
    if pqc:
        assert rec["pqc_completed_at"] == rec["valid_from"] and "scrub_signature_pqc" in rec
        assert json.loads(e.list_federation_keys('{"pqc_completed": false}', None, 10, None))["items"] == []
    else:
        assert "pqc_completed_at" not in rec and "scrub_signature_pqc" not in rec
    # Each start registers again, signing afresh: the same registration keeps
    # the stored row and its key id; any other is still a conflict.
    assert e.register_self_federation_key("agent", "ref:self") == key_id
    assert json.loads(e.lookup_public_key(key_id)) == rec
    for changed in (dict(roles=["relay"]), dict(registration_envelope_json='{"v": 2}'),
                    dict(valid_until="2099-01-01T00:00:00Z"), dict(identity_ref="ref:elsewhere"),
                    dict(identity_type="steward")):
        args = dict(identity_type="agent", identity_ref="ref:self") | changed
        with pytest.raises(ValueError, match="^federation_conflict$"):
            e.register_self_federation_key(**args)
        assert json.loads(e.lookup_public_key(key_id)) == rec


def test_self_registration_again_on_a_new_start_keeps_its_row(tmp_path):
    """The engine reopened on the same store and keys registers the same
    registration again, with roles, envelope and end of validity."""
    node = make_node(tmp_path, "restart")
    args = dict(valid_until="2099-01-01T00:00:00.123456789Z", registration_envelope_json='{"note": "n\u00e9"}',
                roles=["steward", "relay"])
    first = node.engine()
    key_id = first.register_self_federation_key("steward", "ref:restart", **args)
    rec = json.loads(first.lookup_public_key(key_id))
    first.close()
    orvim_persist.reset_engine()
    again = node.engine()
    assert again.register_self_federation_key("steward", "ref:restart", **args) == key_id
    assert json.loads(again.lookup_public_key(key_id)) == rec
    with pytest.raises(ValueError, match="^federation_conflict$"):
        again.register_self_federation_key("steward", "ref:restart", **dict(args, roles=["steward"]))


def test_accord_key_storage_failure_names_the_operation(tmp_path):
    node = make_node(tmp_path, "accord")
    e = node.engine()
    with sqlite3.connect(node.db) as other:
        other.execute("DROP TABLE accord_public_keys")
    with pytest.raises(RuntimeError, match="^register: backend: register_accord_public_key: .*accord_public_keys"):
        e.register_public_key("agent-sig-1", b64(bytes(32)))
