"""The Engine on either back end from its DSN: the same key calls give the
same answers on a SQLite file and on Postgres, two processes on one Postgres
database see each other's writes, and a DSN password never reaches an
exception. The Postgres server comes from ORVIM_TEST_POSTGRES_DSN, which the
test command sets; each test gets a database of its own."""
import hashlib
import importlib
import json
import os
import subprocess
import sys
import urllib.parse
import uuid

import pytest

import orvim_persist as op
from conftest import with_database

SERVER = os.environ.get("ORVIM_TEST_POSTGRES_DSN")
NO_SERVER = "ORVIM_TEST_POSTGRES_DSN is not set: run the tests through scripts/test.sh, which starts a Postgres server"


@pytest.fixture(params=["sqlite", "postgres"])
def dsn(request, node):
    if request.param == "sqlite":
        return node.dsn
    return request.getfixturevalue("pg_dsn")


def engine_on(node, dsn):
    return op.Engine(dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed),
                     local_pqc_key_id="local-pq", local_pqc_key_path=str(node.pq_seed))


def test_key_calls_answer_alike_on_both_back_ends(node, dsn):
    e = engine_on(node, dsn)
    key_id = e.register_self_federation_key("steward", "ref:node", roles=["steward"])
    stored = json.loads(e.lookup_public_key(key_id))
    assert stored["key_id"] == key_id
    assert stored["roles"] == ["steward"]
    assert stored["identity_type"] == "steward"
    assert stored["pubkey_ml_dsa_65_base64"] == e.local_pqc_public_key_b64()
    assert e.lookup_public_key("nobody") is None
    # The key listing shows the roles as stored, on Postgres as on SQLite.
    listed = json.loads(e.list_federation_keys("{}", None, 10, None))["items"]
    assert [(k["key_id"], k["roles"]) for k in listed] == [(key_id, ["steward"])]
    # A second self-registration signs afresh (a new valid_from): the same
    # registration returns its key id, other roles are refused, alike on
    # both back ends.
    assert e.register_self_federation_key("steward", "ref:node", roles=["steward"]) == key_id
    with pytest.raises(ValueError, match="^federation_conflict$"):
        e.register_self_federation_key("steward", "ref:node", roles=["steward", "relay"])
    # Neither changed the row. The post-quantum fill-in, which runs detached
    # after the first write, may complete the row in between: that write is
    # its own, so its fields are left out.
    fill_in = ("scrub_signature_pqc", "pqc_completed_at", "persist_row_hash")
    after = json.loads(e.lookup_public_key(key_id))
    assert {k: v for k, v in after.items() if k not in fill_in} == {k: v for k, v in stored.items() if k not in fill_in}


def test_two_processes_on_one_database_see_each_others_writes(tmp_path, node, pg_dsn):
    script = r"""
import json, os, sys
import orvim_persist as op
mode, dsn, ed, pq, key = sys.argv[1:6]
import persist_test_hooks
persist_test_hooks.provision_keyring_key("proc-key")
e = op.Engine(dsn, "proc-key", local_key_id="local", local_key_path=ed, local_pqc_key_id="local-pq",
              local_pqc_key_path=pq)
if mode == "write":
    print(e.register_self_federation_key("steward", "ref:writer"))
else:
    print(json.loads(e.lookup_public_key(key) or "null") is not None)
"""
    env = dict(os.environ, ORVIM_DATA_DIR=str(tmp_path / "proc"), ORVIM_KEYRING_DIR=str(tmp_path / "proc-kr"))

    def run(mode, key=""):
        out = subprocess.run([sys.executable, "-c", script, mode, pg_dsn, str(node.ed_seed), str(node.pq_seed), key],
                             env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    key_id = run("write")
    assert run("read", key_id) == "True"
    # And this process, a third engine on the same database, sees it too.
    assert json.loads(engine_on(node, pg_dsn).lookup_public_key(key_id))["key_id"] == key_id


def test_postgres_open_failures_never_show_the_password(node):
    if not SERVER:
        pytest.skip(NO_SERVER)
    secret = "hunter2-not-for-logs"
    # The server's user with a wrong password, on a database that does not
    # exist: refused where the server asks for a password and where it does
    # not, whether or not the server's address carries one.
    parts = urllib.parse.urlsplit(with_database(SERVER, "no_such_database"))
    user = parts.netloc.rpartition("@")[0].partition(":")[0] if "@" in parts.netloc else ""
    wrong = parts._replace(netloc=f"{user}:{secret}@{parts.netloc.rpartition('@')[2]}").geturl()
    for dsn in (wrong, f"postgres://orvim:{secret}@127.0.0.1:1/db?connect_timeout=2"):
        with pytest.raises(RuntimeError) as e:
            op.Engine(dsn, node.signing_key_id)
        assert secret not in str(e.value)
        assert secret not in repr(e.value.args)
        assert str(e.value).startswith("dedicated connect: ")


def test_unreadable_postgres_dsn_is_refused_before_connecting_without_its_password(node):
    # libpq quotes a URI it cannot read in its reason; no server is needed.
    secret = "hunter2-not-for-logs"
    with pytest.raises(RuntimeError) as e:
        op.Engine(f"postgresql://orvim:{secret}@[::1/db", node.signing_key_id)
    assert str(e.value).startswith("dsn parse: ")
    assert "IPv6" in str(e.value)
    assert secret not in str(e.value)


# --- Directory Engine methods on both back ends (pages, promotion, groups,
# goals, deny list, accord keys): the same calls, the same answers.

def _page(text):
    p = json.loads(text)
    assert list(p) == ["items", "next_cursor"]
    return p


@pytest.fixture
def steward_and_agent(node, dsn, tmp_path):
    from keys_support import make_node, self_record, signed_by
    _, other = self_record(make_node(tmp_path, "other"), "agent")
    op.reset_engine()
    e = engine_on(node, dsn)
    steward = e.register_self_federation_key("steward", "ref:steward")
    e.put_public_key(json.dumps(signed_by(e, steward, other, "agent")))
    yield e, steward, other["key_id"]
    e.close()


def test_directory_pages_follow_their_cursors(steward_and_agent):
    from keys_support import revocation_by
    e, steward, agent = steward_and_agent
    ids = {e.emit_attestation(json.dumps({"attested_key_id": agent, "attestation_type": "vouches_for",
                                          "attestation_envelope": {"kind": "vouches_for", "n": i}}))
           for i in range(3)}
    private = e.emit_attestation(json.dumps({"attested_key_id": agent, "attestation_type": "vouches_for",
                                             "cohort_scope": "self", "attestation_envelope": {"n": 9}}))
    first = _page(e.list_attestations("{}", None, 2, None))
    second = _page(e.list_attestations("{}", json.dumps(first["next_cursor"]), 2, None))
    seen = [a["attestation_id"] for a in first["items"] + second["items"]]
    assert set(seen) == ids and second["next_cursor"] is None
    keys = [(a["asserted_at"], a["attestation_id"]) for a in first["items"] + second["items"]]
    assert keys == sorted(keys, reverse=True)
    # "self" rows are seen only by the identity they are about.
    assert private in {a["attestation_id"] for a in _page(e.list_attestations("{}", None, 100, agent))["items"]}
    with pytest.raises(ValueError, match="^read_invalid_argument$"):
        e.list_attestations("{}", None, 0, None)

    rev_id = str(uuid.uuid4())
    e.put_revocation(json.dumps(revocation_by(e, steward, agent, rev_id)))
    assert [r["revocation_id"] for r in _page(e.list_revocations("{}", None, 5, None))["items"]] == [rev_id]
    listed = _page(e.list_federation_keys("{}", None, 1, None))
    rest = _page(e.list_federation_keys("{}", json.dumps(listed["next_cursor"]), 5, None))
    assert {k["key_id"] for k in listed["items"] + rest["items"]} == {steward, agent}
    revoked = _page(e.list_federation_keys('{"revoked":true}', None, 5, None))["items"]
    assert [k["key_id"] for k in revoked] == [agent]
    # A peer record placing the agent in a narrow cohort hides neither its
    # key nor its revocation from any caller.
    rec = json.loads(e.lookup_public_key(agent))
    e.add_peer_record_json(json.dumps({"key_id": agent, "pubkey_ed25519_base64": rec["pubkey_ed25519_base64"],
                                       "identity_type": "agent", "transport_identity": None}))
    e.update_peer_policy(agent, json.dumps({"cohort_scope": "self"}))
    for caller in (None, steward):
        assert {k["key_id"] for k in _page(e.list_federation_keys("{}", None, 5, caller))["items"]} == {steward, agent}
        assert [r["revocation_id"] for r in _page(e.list_revocations("{}", None, 5, caller))["items"]] == [rev_id]


def test_peer_policy_reads_with_its_keys_sorted(steward_and_agent):
    # SQLite stores the members sorted and Postgres JSONB in its own order
    # (shorter keys first); the peer row's JSON reads the same from both.
    e, _, agent = steward_and_agent
    rec = json.loads(e.lookup_public_key(agent))
    e.add_peer_record_json(json.dumps({"key_id": agent, "pubkey_ed25519_base64": rec["pubkey_ed25519_base64"],
                                       "identity_type": "agent", "transport_identity": None}))
    e.update_peer_policy(agent, '{"zeta":1,"b":{"y":2,"b":[{"d":1,"c":2}]},"aa":0,"Z":3}')
    assert '"policy_blob":{"Z":3,"aa":0,"b":{"b":[{"c":2,"d":1}],"y":2},"zeta":1},' in e.peer_metadata_for_json(agent)


UNSORTED_ENVELOPE = '{"zeta":1,"b":{"y":2,"b":[{"d":1,"c":2}]},"aa":0,"Z":3}'
SORTED_ENVELOPE = '{"Z":3,"aa":0,"b":{"b":[{"c":2,"d":1}],"y":2},"zeta":1}'


def test_self_registration_envelope_reads_with_its_keys_sorted(node, dsn):
    e = engine_on(node, dsn)
    key_id = e.register_self_federation_key("steward", "ref:node", None, UNSORTED_ENVELOPE)
    assert f'"registration_envelope":{SORTED_ENVELOPE},' in e.lookup_public_key(key_id)


def test_record_envelopes_read_with_their_keys_sorted(steward_and_agent):
    # An envelope is held as a JSON tree: whatever order the caller gave or
    # the row keeps (Postgres JSONB puts shorter keys first), the records
    # show its members in key order, alike on both back ends.
    from keys_support import digest_of, hybrid, revocation_by
    e, steward, agent = steward_and_agent
    unsorted, shown = UNSORTED_ENVELOPE, SORTED_ENVELOPE
    rec = json.loads(e.lookup_public_key(agent))
    envelope = json.loads(unsorted)
    digest = digest_of(e, envelope)
    ed, pq = hybrid(e, digest)
    rec.update(key_id="agent-2", registration_envelope=envelope, original_content_hash=digest.hex(),
               scrub_signature_classical=ed, scrub_signature_pqc=pq, persist_row_hash="")
    e.put_public_key(json.dumps({"record": rec}, separators=(",", ":")))
    assert f'"registration_envelope":{shown},' in e.lookup_public_key("agent-2")
    assert f'"registration_envelope":{shown},' in e.lookup_keys_for_identity(rec["identity_ref"])
    e.emit_attestation(json.dumps({"attested_key_id": agent, "attestation_type": "vouches_for",
                                   "attestation_envelope": envelope}))
    assert f'"attestation_envelope":{shown},' in e.list_attestations_by(steward)
    delegation = e.grant_delegation(agent, ["read"], False)
    envelope = ('"attestation_envelope":{"delegate_key_id":"%s","dimension":"self:delegates_to:v1",'
                '"kind":"delegates_to","scope":["read"],"sub_delegation":false},' % agent)
    assert envelope in e.delegations_to_json(agent) and delegation in e.delegations_to_json(agent)
    e.put_revocation(json.dumps(revocation_by(e, steward, agent, str(uuid.uuid4()))))
    assert '"revocation_envelope":{"reason":"compromised","revoked_key_id":"%s"},' % agent in e.revocations_for(agent)


def test_local_rows_are_promoted_once(steward_and_agent):
    e, steward, agent = steward_and_agent
    local = e.attestation_insert_local(json.dumps({
        "attesting_key_id": steward, "attestation_type": "scores",
        "attestation_envelope": {"dimension": "memory:v1", "note": "draft"}}))
    assert local not in {a["attestation_id"] for a in _page(e.list_attestations("{}", None, 100, None))["items"]}
    # A draft is a "self" row: the identity it is about sees it, whoever wrote it.
    about = e.attestation_insert_local(json.dumps({
        "attesting_key_id": steward, "attested_key_id": agent, "attestation_type": "vouches_for",
        "attestation_envelope": {"dimension": "trust:v1"}}))
    assert [a["attestation_id"] for a in _page(e.list_attestations('{"pqc_completed":false}', None, 100,
                                                                   agent))["items"]] == [about]
    assert e.attestation_promote(local) is True
    assert e.attestation_promote(local) is False
    promoted = next(a for a in json.loads(e.list_attestations_by(steward)) if a["attestation_id"] == local)
    assert promoted["tier"] == "federation"
    assert e.verify_signed_attestation(json.dumps({"attestation": promoted}), "strict")["outcome"] == "hybrid_verified"
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.attestation_promote(str(uuid.uuid4()))


def test_groups_goals_deny_list_and_accord_keys(steward_and_agent):
    e, steward, agent = steward_and_agent
    t0 = "2026-01-01T00:00:00Z"
    fam = {"family_key_id": steward, "family_name": "Kin",
           "members": [{"key_id": agent, "joined_at": t0, "role": "founder"}], "founded_at": t0,
           "consensus_protocol": "majority", "consensus_protocol_entrenched": False, "persist_row_hash": ""}
    e.put_family_json(json.dumps(fam))
    for again in (fam, dict(fam, family_name="Other")):  # put once: the key id again is refused
        with pytest.raises(RuntimeError, match="^federation_backend$"):
            e.put_family_json(json.dumps(again))
    stored = json.loads(e.lookup_family_json(steward))
    assert [m["key_id"] for m in stored["members"]] == [agent]
    assert json.loads(e.cohort_groups_of_json("family", agent))[0]["group_key_id"] == steward

    goal_id = str(uuid.uuid4())
    goal = {"goal_id": goal_id, "declared_by_key_id": steward, "declared_at": t0, "goal_text": "Keep  the commons",
            "scope": {"kind": "federation"},
            "meta_goal_alignment": {"dimension": "wonder", "rationale": "because"}}
    e.dizadozed_put_goal_json(json.dumps(goal))
    e.dizadozed_retire_goal_json(goal_id, "2026-02-01T00:00:00Z")
    e.dizadozed_retire_goal_json(goal_id, "2026-03-01T00:00:00Z")
    assert json.loads(e.dizadozed_get_goal_json(goal_id))["retired_at"].startswith("2026-02-01T00:00:00")
    assert json.loads(e.dizadozed_list_goals_json("{}")) == []

    h = bytes(range(16))
    e.blackhole_upsert(h, None, "spam")
    e.blackhole_record_hit(h)
    rules = json.loads(e.blackhole_list_json())
    assert len(rules) == 1 and rules[0]["hits"] == 1 and rules[0]["reason"] == "spam"
    e.blackhole_remove(h)
    assert json.loads(e.blackhole_list_json()) == []

    first = e.register_public_key("agent-sig-1", "QUJD")
    assert first["status"] == "registered"
    assert e.register_public_key("agent-sig-1", "QUJD")["status"] == "already_registered"
    clash = e.register_public_key("agent-sig-1", "REVG")
    assert clash["status"] == "rotation_collision"
    assert clash["existing_key_fingerprint"] == hashlib.sha256(b"QUJD").hexdigest()


# --- Trace ingest on either back end ---------------------------------------
# The same signed batches give the same summaries, refusals and stored events
# on a SQLite file and on Postgres.

def ingest_setup(node, dsn):
    from test_trace_ingest import AGENT, Agent
    e = engine_on(node, dsn)
    key_id = e.register_self_federation_key("agent", AGENT)
    return e, Agent(e), key_id


def test_trace_ingest_answers_alike_on_both_back_ends(node, dsn):
    from test_trace_ingest import body_of, make_trace
    e, agent, key_id = ingest_setup(node, dsn)
    traces = [agent.sign(make_trace(f"t{i}", key_id=key_id)) for i in range(3)]
    body = body_of(traces)
    assert e.receive_and_persist(body) == {
        "envelopes_processed": 3, "trace_events_inserted": 6, "trace_events_conflicted": 0,
        "trace_llm_calls_inserted": 3, "scrubbed_fields": 0, "signatures_verified": 3}
    again = e.receive_and_persist(body)
    assert (again["trace_events_inserted"], again["trace_events_conflicted"], again["trace_llm_calls_inserted"]) == \
        (0, 6, 0)
    events = e.fetch_trace_events_page()
    assert [(r["trace_id"], r["event_type"]) for r in events] == \
        [(f"t{i}", t) for i in range(3) for t in ("ACTION_RESULT", "LLM_CALL")]
    first = events[0]
    assert (first["ts"], first["signature_verified"], first["cost_llm_calls"], first["cost_usd"]) == \
        ("2025-01-01T00:00:00+00:00", True, 2, 2.5)
    assert json.loads(first["payload"]) == {"attempt_index": 0, "audit_sequence_number": 7, "cost_cents": 250,
                                            "llm_calls": 2}
    assert e.fetch_trace_events_page(after_event_id=events[3]["event_id"], limit=1) == [events[4]]
    # A negative limit goes to the database as it is: SQLite reads it as no
    # limit, Postgres refuses it.
    if dsn == node.dsn:
        assert e.fetch_trace_events_page(limit=-1) == events
    else:
        with pytest.raises(RuntimeError) as info:
            e.fetch_trace_events_page(limit=-1)
        assert info.value.args[0].startswith("backend: fetch_trace_events_page: ")
        assert "LIMIT must not be negative" in info.value.args[0]
    assert e.verify_trace(json.dumps(traces[0])) == {"verified": True, "schema_version": "2.7.0"}

    bad = json.loads(json.dumps(traces[0]))
    bad["trace_id"] = "t9"
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(make_trace("t8", key_id=key_id)), bad]))
    assert info.value.args == ("verify_hybrid_failed",)
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(make_trace("t7", key_id="nobody"))]))
    assert info.value.args == ("verify_unknown_key",)
    assert len(e.fetch_trace_events_page()) == 6


def test_concurrent_ingest_calls_each_store_their_batch(node, pg_dsn):
    from concurrent.futures import ThreadPoolExecutor

    from test_trace_ingest import body_of, make_trace
    e, agent, key_id = ingest_setup(node, pg_dsn)
    bodies = [body_of([agent.sign(make_trace(f"b{b}-{i}", key_id=key_id)) for i in range(5)]) for b in range(8)]
    # Every batch shares its first trace with the next one.
    bodies = [body_of([agent.sign(make_trace(f"b{b}-0", key_id=key_id)), agent.sign(make_trace(f"b{(b + 1) % 8}-0",
                                                                                             key_id=key_id))])
              for b in range(8)] + bodies
    with ThreadPoolExecutor(8) as pool:
        summaries = list(pool.map(e.receive_and_persist, bodies))
    assert sum(s["trace_events_inserted"] for s in summaries) == 8 * 5 * 2
    assert sum(s["trace_llm_calls_inserted"] for s in summaries) == 8 * 5
    assert len(e.fetch_trace_events_page(limit=1000)) == 80


def test_trust_scoring_capsule_hands_out_the_gate_installed_on_the_back_end(node, dsn):
    """No gate: refused. A gate that code linked into the process installs on
    the back end: the capsule carries its threshold and shares its scorer."""
    fixture = importlib.import_module("trust_gate_fixture")
    e = engine_on(node, dsn)
    with pytest.raises(ValueError, match="^trust_scoring_unavailable$"):
        e.trust_scoring_capsule()
    installed = fixture.install(e, 0.4)
    offered = e.trust_scoring_capsule()
    fixture.set_score(installed, "peer-key", 0.25)
    assert fixture.describe(offered, "peer-key") == (0.4, 0.25)
    assert fixture.describe(offered, "unknown-key") == (0.4, None)
    e.close()
