"""Trace ingest from Python: batches signed with a registered agent key are
verified against the directory's keys (both hybrid halves) and stored once;
tampered, unknown, revoked, expired and unbound signers are refused with
their exact kinds and store nothing."""
import base64
import copy
import json
import sqlite3

import pytest

import orvim_persist as op
from test_debug_canonicalize import batch_body

AGENT = "agent-hash-1"
KEY_ID = "agent-key-1"
PAST = "2020-01-01T00:00:00+00:00"
FUTURE = "2999-01-01T00:00:00+00:00"


def put_key(db, key_id, ed_b64, pq_b64, identity_ref=AGENT, identity_type="agent", valid_until=None):
    """A directory key row as registration leaves it (the fields ingest reads
    are real; the registration envelope is not looked at)."""
    with sqlite3.connect(db) as c:
        c.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
            "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
            "VALUES (?, ?, ?, 'hybrid', ?, ?, ?, ?, '{}', x'00', 'sig', ?, ?, 'h')",
            (key_id, ed_b64, pq_b64, identity_type, identity_ref, PAST, valid_until, key_id, PAST),
        )


def revoke(db, key_id):
    with sqlite3.connect(db) as c:
        c.execute(
            "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
            "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, persist_row_hash) VALUES (?, ?, ?, ?, ?, '{}', x'00', 'sig', ?, ?, 'h')",
            ("rev-" + key_id, key_id, key_id, PAST, PAST, key_id, PAST),
        )


def rows(db, sql):
    with sqlite3.connect(db) as c:
        return c.execute(sql).fetchall()


def make_trace(trace_id, key_id=KEY_ID, components=None):
    return {
        "trace_id": trace_id,
        "thought_id": "th-" + trace_id,
        "task_id": "task-1",
        "agent_id_hash": AGENT,
        "started_at": "2025-01-01T00:00:00.250Z",
        "completed_at": "2025-01-01T00:00:01Z",
        "trace_level": "generic",
        "trace_schema_version": "2.7.0",
        "components": components
        if components is not None
        else [
            {"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2025-01-01T00:00:00Z",
             "data": {"attempt_index": 0, "llm_calls": 2, "cost_cents": 250, "audit_sequence_number": 7}},
            {"component_type": "llm", "event_type": "LLM_CALL", "timestamp": "2025-01-01T00:00:00.5Z",
             "data": {"attempt_index": 1, "handler_name": "h", "service_name": "s", "duration_ms": 12.5,
                      "status": "ok", "model": "m"}},
        ],
        "signature_key_id": key_id,
        "signature": "",
    }


class Agent:
    """Signs traces with the engine's local hybrid identity, which the test
    registers in the directory as an agent key."""

    def __init__(self, engine):
        self.e = engine
        self.ed_b64 = engine.local_public_key_b64()
        self.pq_b64 = engine.local_pqc_public_key_b64()

    def sign(self, trace):
        canon = self.e.debug_canonicalize(batch_body([trace], level="generic"))[0]
        message = base64.b64decode(canon["canonical_9field_b64"])
        ed = self.e.local_sign(message)
        pq = self.e.local_pqc_sign(message + ed)
        trace["signature"] = base64.b64encode(ed).decode()
        trace["signature_ml_dsa_65"] = base64.b64encode(pq).decode()
        trace["pubkey_ml_dsa_65"] = self.pq_b64
        return trace


@pytest.fixture
def setup(node):
    e = node.engine()
    agent = Agent(e)
    put_key(str(node.db), KEY_ID, agent.ed_b64, agent.pq_b64)
    return e, agent, str(node.db)


def body_of(traces):
    return batch_body(traces, level="generic")


def test_signed_batch_is_stored_once_and_verifies(setup):
    e, agent, db = setup
    traces = [agent.sign(make_trace(f"t{i}")) for i in range(3)]
    body = body_of(traces)
    first = e.receive_and_persist(body)
    assert first == {"envelopes_processed": 3, "trace_events_inserted": 6, "trace_events_conflicted": 0,
                     "trace_llm_calls_inserted": 3, "scrubbed_fields": 0, "signatures_verified": 3}
    # Re-sent: nothing stored twice, LLM calls included.
    second = e.receive_and_persist(body)
    assert second["trace_events_inserted"] == 0 and second["trace_events_conflicted"] == 6
    assert second["trace_llm_calls_inserted"] == 0
    assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(6,)]
    assert rows(db, "SELECT COUNT(*) FROM trace_llm_calls") == [(3,)]
    stored = rows(db, "SELECT event_type, signature_verified, verification_source, scrub_key_id, cost_llm_calls, "
                      "cost_usd, audit_sequence_number, original_content_hash IS NOT NULL FROM trace_events "
                      "WHERE trace_id = 't0' ORDER BY event_id")
    assert stored == [("ACTION_RESULT", 1, "persist", "node-key", 2, 2.5, 7, 1),
                      ("LLM_CALL", 1, "persist", "node-key", None, None, None, 1)]
    assert e.verify_trace(json.dumps(traces[0])) == {"verified": True, "schema_version": "2.7.0"}


def flip(text):
    """The same text with one character changed."""
    return text[:-1] + ("A" if text[-1] != "A" else "B")


TAMPER = [
    ("trace_id", lambda t, o: t.update(trace_id=flip(t["trace_id"])), "verify_hybrid_failed"),
    ("thought_id", lambda t, o: t.update(thought_id=flip(t["thought_id"])), "verify_hybrid_failed"),
    ("task_id", lambda t, o: t.update(task_id=flip(t["task_id"])), "verify_hybrid_failed"),
    ("started_at", lambda t, o: t.update(started_at="2025-01-01T00:00:00.251Z"), "verify_hybrid_failed"),
    ("completed_at", lambda t, o: t.update(completed_at="2025-01-01T00:00:02Z"), "verify_hybrid_failed"),
    ("trace_level", lambda t, o: t.update(trace_level="detailed"), "verify_hybrid_failed"),
    ("component data", lambda t, o: t["components"][1]["data"].update(model="n"), "verify_hybrid_failed"),
    ("component timestamp", lambda t, o: t["components"][0].update(timestamp="2025-01-01T00:00:01Z"),
     "verify_hybrid_failed"),
    ("ed25519 half", lambda t, o: t.update(signature=o["signature"]), "verify_hybrid_failed"),
    ("ml-dsa half swapped", lambda t, o: t.update(signature_ml_dsa_65=o["signature_ml_dsa_65"]),
     "verify_hybrid_failed"),
    ("ml-dsa half missing", lambda t, o: [t.pop("signature_ml_dsa_65"), t.pop("pubkey_ml_dsa_65")],
     "verify_hybrid_required"),
    ("trace brings its own ml-dsa key", lambda t, o: t.update(pubkey_ml_dsa_65=base64.b64encode(b"\1" * 1952).decode()),
     "verify_hybrid_failed"),
    ("unknown key", lambda t, o: t.update(signature_key_id="nobody"), "verify_unknown_key"),
    ("agent_id_hash", lambda t, o: t.update(agent_id_hash=flip(t["agent_id_hash"])), "verify_signer_not_bound"),
]

# verify_trace makes the classical check alone (the Ed25519 signature over the
# canonical form, with the signer's directory key): a post-quantum half that is
# wrong or missing does not concern it, any change to the signed fields does.
VERIFY_TRACE = {"ml-dsa half swapped": None, "ml-dsa half missing": None,
                "trace brings its own ml-dsa key": None, "unknown key": "verify_unknown_key"}


@pytest.mark.parametrize("name,tamper,kind", TAMPER, ids=[c[0] for c in TAMPER])
def test_tampered_batches_are_refused_with_their_kind(setup, name, tamper, kind):
    e, agent, db = setup
    good = agent.sign(make_trace("t1"))
    other = agent.sign(make_trace("t2"))
    bad = copy.deepcopy(good)
    tamper(bad, other)
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([good, bad]))
    # A verification refusal is its kind alone; why the check failed is logged.
    assert info.value.args == (kind,)
    # Whole or nothing: the good trace before it was not stored either.
    assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(0,)]
    classical = VERIFY_TRACE.get(name, "verify_signature_mismatch")
    if classical is None:
        assert e.verify_trace(json.dumps(bad)) == {"verified": True, "schema_version": "2.7.0"}
        return
    with pytest.raises(ValueError) as info:
        e.verify_trace(json.dumps(bad))
    assert info.value.args == (classical,)


def classical_only(t):
    t.pop("signature_ml_dsa_65")
    t.pop("pubkey_ml_dsa_65")


SHORT_SIG = base64.b64encode(b"\1" * 63).decode()
FAILED = "hybrid verify failed: "
REQUIRED = "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)"

# The hybrid check's order: the signed bytes, the two post-quantum fields
# as a pair, the Ed25519 half, and only then the post-quantum half or, for
# a classical-only trace, the refusal of its missing half. The host sees the
# refusal's kind alone; the check's own failure is named in the log line.
HYBRID_ORDER = [
    ("ml-dsa key without signature", lambda t, o: t.pop("signature_ml_dsa_65"),
     "verify_hybrid_failed", FAILED + "verify_hybrid_pqc_fields_mismatch"),
    ("ml-dsa signature without key", lambda t, o: t.pop("pubkey_ml_dsa_65"),
     "verify_hybrid_failed", FAILED + "verify_hybrid_pqc_fields_mismatch"),
    ("half pair before a bad ed25519 half", lambda t, o: [t.pop("pubkey_ml_dsa_65"), t.update(signature="!")],
     "verify_hybrid_failed", FAILED + "verify_hybrid_pqc_fields_mismatch"),
    ("unsigned bytes before the half pair",
     lambda t, o: [t.pop("pubkey_ml_dsa_65"), t.update(trace_schema_version="2.7.1")],
     "verify_hybrid_failed", FAILED + "verify_hybrid_crypto"),
    ("classical-only, ed25519 not base64", lambda t, o: [classical_only(t), t.update(signature="not base64")],
     "verify_hybrid_failed", FAILED + "verify_hybrid_base64"),
    ("classical-only, ed25519 of 63 bytes", lambda t, o: [classical_only(t), t.update(signature=SHORT_SIG)],
     "verify_hybrid_failed", FAILED + "verify_hybrid_invalid_length"),
    ("classical-only, forged ed25519", lambda t, o: [classical_only(t), t.update(signature=o["signature"])],
     "verify_hybrid_failed", FAILED + "verify_hybrid_crypto"),
    ("classical-only, sound ed25519", lambda t, o: classical_only(t), "verify_hybrid_required", REQUIRED),
    ("ed25519 length before ml-dsa encoding", lambda t, o: t.update(signature=SHORT_SIG, signature_ml_dsa_65="!"),
     "verify_hybrid_failed", FAILED + "verify_hybrid_invalid_length"),
]


@pytest.mark.parametrize("name,tamper,kind,message", HYBRID_ORDER, ids=[c[0] for c in HYBRID_ORDER])
def test_hybrid_check_refuses_the_first_fault_in_order(setup, capfd, name, tamper, kind, message):
    e, agent, db = setup
    bad = agent.sign(make_trace("t1"))
    tamper(bad, agent.sign(make_trace("t2")))
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([bad]))
    assert info.value.args == (kind,)
    assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(0,)]
    # The log line carries the check's own message, and no detail field.
    logged = [line for line in capfd.readouterr().err.splitlines() if "ingest rejected" in line]
    assert len(logged) == 1, logged
    assert message in logged[0] and "detail=" not in logged[0], logged[0]


def test_unknown_key_is_logged_with_its_id(setup, capfd):
    e, agent, db = setup
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(make_trace("t1", key_id="nobody-1"))]))
    assert info.value.args == ("verify_unknown_key",)
    logged = [line for line in capfd.readouterr().err.splitlines() if "ingest rejected" in line]
    assert len(logged) == 1 and "unknown signing key id: nobody-1" in logged[0], logged


def test_the_logged_refusal_names_a_detail_only_when_it_has_one(setup, capfd):
    e, agent, db = setup
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(make_trace("t1", key_id="nobody-1"))]))
    assert info.value.args == ("verify_unknown_key",)
    f = make_trace("t2")
    f.update(cohort_scope="family", cohort_target_id="fam-1")
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(f)]))
    assert info.value.args == ("write_scope_refused", "scope_no_family_membership")
    unknown, scope = [line for line in capfd.readouterr().err.splitlines() if "ingest rejected" in line]
    assert "detail=" not in unknown, unknown
    assert "detail=scope_no_family_membership" in scope, scope


@pytest.mark.parametrize("how", ["revoked", "expired", "not an agent key", "other agent"])
def test_keys_the_directory_does_not_vouch_for(node, how):
    e = node.engine()
    agent = Agent(e)
    db = str(node.db)
    if how == "revoked":
        put_key(db, KEY_ID, agent.ed_b64, agent.pq_b64)
        revoke(db, KEY_ID)
    elif how == "expired":
        put_key(db, KEY_ID, agent.ed_b64, agent.pq_b64, valid_until=PAST)
    elif how == "not an agent key":
        put_key(db, KEY_ID, agent.ed_b64, agent.pq_b64, identity_type="node")
    else:
        put_key(db, KEY_ID, agent.ed_b64, agent.pq_b64, identity_ref="agent-hash-2")
    kind = "verify_unknown_key" if how in ("revoked", "expired") else "verify_signer_not_bound"
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(make_trace("t1"))]))
    assert info.value.args == (kind,)
    assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(0,)]


# y = 2 is on no point of the curve: 32 bytes that decode but are no key.
NOT_A_POINT = base64.b64encode((2).to_bytes(32, "little")).decode()


@pytest.mark.parametrize("stored,why", [("not base64!", "public_key_base64 decode: "),
                                        (NOT_A_POINT, "public_key parse: ")])
def test_verify_trace_with_an_undecodable_directory_key_is_an_invalid_signature(node, capfd, stored, why):
    e = node.engine()
    agent = Agent(e)
    put_key(str(node.db), KEY_ID, stored, agent.pq_b64)
    capfd.readouterr()
    with pytest.raises(ValueError) as info:
        e.verify_trace(json.dumps(agent.sign(make_trace("t1"))))
    assert info.value.args == ("verify_invalid_signature",)
    event = [line for line in capfd.readouterr().err.splitlines() if "verify_trace rejected" in line]
    assert len(event) == 1, event
    assert "key lookup failed: " + why in event[0]
    assert event[0].endswith("kind=verify_invalid_signature")


@pytest.mark.parametrize("stored", [base64.b64encode(b"\1" * 31).decode(), "not base64",
                                    base64.b64encode(b"\xff" * 31 + b"\x7f").decode()])
@pytest.mark.parametrize("classical_only", [False, True])
def test_a_damaged_directory_key_is_the_stores_failure(node, stored, classical_only):
    """The signer's stored Ed25519 key is read as part of its lookup: one that
    is not 32 bytes of a curve point fails the batch as the store's fault,
    before the trace's own halves are judged."""
    e = node.engine()
    agent = Agent(e)
    put_key(str(node.db), KEY_ID, stored, agent.pq_b64)
    trace = agent.sign(make_trace("t1"))
    if classical_only:
        trace.pop("signature_ml_dsa_65")
        trace.pop("pubkey_ml_dsa_65")
    with pytest.raises(RuntimeError) as info:
        e.receive_and_persist(body_of([trace]))
    assert info.value.args == ("store_backend",)
    assert rows(str(node.db), "SELECT COUNT(*) FROM trace_events") == [(0,)]


def test_key_valid_until_later_verifies(node):
    e = node.engine()
    agent = Agent(e)
    put_key(str(node.db), KEY_ID, agent.ed_b64, agent.pq_b64, valid_until=FUTURE)
    assert e.receive_and_persist(body_of([agent.sign(make_trace("t1"))]))["signatures_verified"] == 1


def test_pre_verified_rows_keep_their_source_and_are_not_marked_verified(setup):
    e, agent, db = setup
    t = make_trace("t1", key_id="nobody")  # unsigned and unknown: only an edge vouches for it
    summary = e.receive_and_persist(body_of([t]), pre_verified=True)
    assert summary["signatures_verified"] == 0 and summary["trace_events_inserted"] == 2
    assert rows(db, "SELECT DISTINCT verification_source, signature_verified FROM trace_events") == [("edge", 0)]
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([make_trace("t2", key_id="nobody")]))
    assert info.value.args == ("verify_unknown_key",)


def test_arguments_and_schema_refusals(setup):
    e, agent, db = setup
    with pytest.raises(TypeError, match="body"):
        e.receive_and_persist("text")
    with pytest.raises(TypeError, match="body"):
        e.receive_and_persist(bytearray(b"{}"))
    with pytest.raises(TypeError, match="pre_verified"):
        e.receive_and_persist(b"{}", pre_verified=1)
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(b"{")
    assert info.value.args[0] == "schema_malformed_json"
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(make_trace("t1", components=[
            {"component_type": "action", "event_type": "DMA_RESULTS", "timestamp": "2025-01-01T00:00:00Z",
             "data": {"attempt_index": 1025}}]))]))
    assert info.value.args == ("schema_attempt_index_out_of_range", "attempt_index out of range: got 1025, max 1024")
    with pytest.raises(ValueError, match="CompleteTrace JSON decode: "):
        e.verify_trace("[")


def test_no_body_size_limit(setup):
    # Every body is read whatever its size: a large one that is not JSON is
    # refused as such, and a batch padded past 16 MiB with blanks is stored.
    e, agent, db = setup
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(b"x" * (17 << 20))
    assert info.value.args[0] == "schema_malformed_json"
    body = body_of([agent.sign(make_trace("t1"))])
    assert e.receive_and_persist(body + b" " * (17 << 20))["trace_events_inserted"] == 2
    assert not hasattr(e, "set_ingest_max_body_bytes")


def test_scope_admission_uses_the_trace_signer(setup):
    e, agent, db = setup
    t = agent.sign(make_trace("t1"))
    t["cohort_scope"] = "self"
    t = agent.sign(t)
    e.receive_and_persist(body_of([t]))
    assert rows(db, "SELECT DISTINCT cohort_target_id FROM trace_events") == [(KEY_ID,)]
    f = make_trace("t2")
    f["cohort_scope"] = "family"
    f["cohort_target_id"] = "fam-1"
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(f)]))
    assert info.value.args == ("write_scope_refused", "scope_no_family_membership")
    # A family that lists the trace's signer admits its rows, whoever this node is.
    put_key(db, "fam-1", agent.ed_b64, agent.pq_b64, identity_type="family", identity_ref="fam-1")
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO federation_families (family_key_id, family_name, members, founded_at, "
                  "consensus_protocol, persist_row_hash) VALUES ('fam-1', 'f', ?, ?, 'majority', 'h')",
                  (json.dumps([{"key_id": KEY_ID}]), PAST))
    assert e.receive_and_persist(body_of([agent.sign(f)]))["trace_events_inserted"] == 2
    c2 = make_trace("t3")
    c2.update(cohort_scope="community", cohort_target_id="fam-1")
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([agent.sign(c2)]))
    assert info.value.args == ("write_scope_refused", "scope_no_community_membership")


def test_closed_engine(setup):
    e, agent, db = setup
    e.close()
    with pytest.raises(op.EngineClosed):
        e.receive_and_persist(b"{}")


def test_installed_scrubber_runs_and_rows_keep_the_original_hash(node):
    import hashlib

    def scrub(b):
        for ev in b["events"]:
            ev["trace"]["components"][1]["data"]["model"] = "[redacted]"
        b["events"].reverse()
        return b, 7

    e = node.engine(scrubber=scrub)
    agent = Agent(e)
    db = str(node.db)
    put_key(db, KEY_ID, agent.ed_b64, agent.pq_b64)
    traces = [agent.sign(make_trace("t1")), agent.sign(make_trace("t2"))]
    traces[0]["trace_level"] = traces[1]["trace_level"] = "generic"
    body = batch_body(traces, level="detailed")
    summary = e.receive_and_persist(body)
    assert summary["scrubbed_fields"] == 7 and summary["trace_events_inserted"] == 4
    original = traces[0]["components"][1]["data"]
    want = "sha256:" + hashlib.sha256(json.dumps(original, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    stored = rows(db, "SELECT payload, original_content_hash, scrub_signature FROM trace_events "
                      "WHERE trace_id = 't1' AND event_type = 'LLM_CALL'")
    payload, content_hash, scrub_sig = stored[0]
    assert json.loads(payload)["model"] == "[redacted]"
    assert content_hash == want  # the hash of what the agent sent, not of the scrubbed data
    assert len(base64.b64decode(scrub_sig)) == 64
    assert len(set(rows(db, "SELECT scrub_timestamp FROM trace_events"))) == 1


def family_scoped(agent, trace_id, family="fam-1"):
    t = make_trace(trace_id)
    t.update(cohort_scope="family", cohort_target_id=family)
    return agent.sign(t)


def put_family(db, agent, members, family="fam-1"):
    put_key(db, family, agent.ed_b64, agent.pq_b64, identity_type="family", identity_ref=family)
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO federation_families (family_key_id, family_name, members, founded_at, "
                  "consensus_protocol, persist_row_hash) VALUES (?, 'f', ?, ?, 'majority', 'h')",
                  (family, json.dumps(members), PAST))


def revoke_membership(db, member, effective, family="fam-1"):
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
                  "removed_at, effective_at, persist_row_hash) VALUES (?, ?, ?, ?, 'h')",
                  (family, member, PAST, effective))


LATER = "2021-06-01T00:00:00+00:00"


@pytest.mark.parametrize("joined, effective, admitted", [
    (PAST, FUTURE, True),    # revocation not yet in effect
    (PAST, LATER, False),    # in effect: the member is out
    (FUTURE, LATER, True),   # the roster entry joined again after the revocation
])
def test_revoked_family_membership_no_longer_admits(setup, joined, effective, admitted):
    e, agent, db = setup
    put_family(db, agent, [{"key_id": KEY_ID, "joined_at": joined}])
    revoke_membership(db, KEY_ID, effective)
    body = body_of([family_scoped(agent, "t1")])
    if admitted:
        assert e.receive_and_persist(body)["trace_events_inserted"] == 2
    else:
        with pytest.raises(ValueError) as info:
            e.receive_and_persist(body)
        assert info.value.args == ("write_scope_refused", "scope_no_family_membership")
        assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(0,)]


def test_a_revoked_occurrence_binding_lends_no_identity(setup):
    e, agent, db = setup
    put_key(db, "ident-1", agent.ed_b64, agent.pq_b64, identity_type="user", identity_ref="ident-1")
    put_family(db, agent, [{"key_id": "ident-1", "joined_at": PAST}])
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
                  "asserted_at, persist_row_hash) VALUES ('ident-1', ?, 'agent', ?, 'h')", (KEY_ID, PAST))
    # The signer's identity is a family member: admitted.
    assert e.receive_and_persist(body_of([family_scoped(agent, "t1")]))["trace_events_inserted"] == 2
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
                  "revoked_at, effective_at, persist_row_hash) VALUES ('ident-1', ?, ?, ?, 'h')",
                  (KEY_ID, PAST, PAST))
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of([family_scoped(agent, "t2")]))
    assert info.value.args == ("write_scope_refused", "scope_no_family_membership")


def test_pre_verified_scopes_need_a_signer_the_signature_proves(setup):
    """The edge vouches for content, not for the signer a trace names: rows
    placed by their signer (self, family, community) are stored under
    pre_verified only when the trace's own signature proves that signer."""
    e, agent, db = setup
    put_family(db, agent, [{"key_id": KEY_ID, "joined_at": PAST}])
    forged = make_trace("t1")  # claims the member's key, signed by nobody
    forged.update(cohort_scope="family", cohort_target_id="fam-1")
    self_claim = make_trace("t2")
    self_claim["cohort_scope"] = "self"
    for claim in (forged, self_claim):
        with pytest.raises(ValueError) as info:
            e.receive_and_persist(body_of([claim]), pre_verified=True)
        assert info.value.args == ("write_scope_refused", "scope_unauthenticated_suppressed_cohort")
    assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(0,)]
    # Signed by the member: admitted, and still stored as the edge's rows.
    summary = e.receive_and_persist(body_of([family_scoped(agent, "t3")]), pre_verified=True)
    assert summary["trace_events_inserted"] == 2 and summary["signatures_verified"] == 0
    assert rows(db, "SELECT DISTINCT verification_source, signature_verified FROM trace_events") == [("edge", 0)]


def test_a_large_batch_checked_in_parallel_reports_the_first_fault_in_order(setup):
    """Signature checks and scrub signatures of a batch are spread over the
    engine's workers; the outcome is that of checking traces in order."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    e, agent, db = setup
    traces = [agent.sign(make_trace(f"p{i}")) for i in range(40)]
    bad_sig = copy.deepcopy(traces[30])
    bad_sig["signature_ml_dsa_65"] = traces[31]["signature_ml_dsa_65"]
    unknown = copy.deepcopy(traces[35])
    unknown["signature_key_id"] = "nobody"
    # A signature fault before an unknown key: the signature fault is reported.
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of(traces[:30] + [bad_sig] + traces[31:35] + [unknown]))
    assert info.value.args == ("verify_hybrid_failed",)
    # The other way round: the unknown key comes first.
    with pytest.raises(ValueError) as info:
        e.receive_and_persist(body_of(traces[:5] + [unknown] + traces[6:30] + [bad_sig]))
    assert info.value.args == ("verify_unknown_key",)
    assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(0,)]

    summary = e.receive_and_persist(body_of(traces))
    assert summary["signatures_verified"] == 40 and summary["trace_events_inserted"] == 80
    # Every row carries the engine's signature over its own payload.
    engine_key = Ed25519PublicKey.from_public_bytes(base64.b64decode(e.public_key_b64()))
    for payload, sig in rows(db, "SELECT payload, scrub_signature FROM trace_events"):
        canonical = json.dumps(json.loads(payload), sort_keys=True, separators=(",", ":")).encode()
        engine_key.verify(base64.b64decode(sig), canonical)


@pytest.mark.parametrize("pre_verified", [False, True])
def test_a_batch_written_while_it_is_checked_keeps_its_llm_calls(setup, pre_verified):
    """A batch large enough to be written while its later traces are still
    being checked stores every LLM call, each under its own event row, as a
    small batch does."""
    e, agent, db = setup
    traces = [make_trace(f"c{i}") for i in range(40)]
    if not pre_verified:
        traces = [agent.sign(t) for t in traces]
    summary = e.receive_and_persist(body_of(traces), pre_verified=pre_verified)
    assert summary["trace_events_inserted"] == 80 and summary["trace_llm_calls_inserted"] == 40
    linked = rows(db, "SELECT c.trace_id, e.trace_id, e.event_type FROM trace_llm_calls c "
                      "LEFT JOIN trace_events e ON e.event_id = c.parent_event_id ORDER BY c.trace_id")
    assert linked == sorted((f"c{i}", f"c{i}", "LLM_CALL") for i in range(40))


@pytest.mark.parametrize("local_key_id, local_signs", [("node-key", True), ("Node-key", False), ("local", False)])
def test_rows_are_signed_by_the_identity_that_carries_the_signing_key_id(node, local_key_id, local_signs):
    """The local identity scrub-signs the stored rows only when its key id is
    the engine's signing key id (byte for byte); otherwise the keyring key."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    e = node.engine(local_key_id=local_key_id)
    agent = Agent(e)
    put_key(str(node.db), KEY_ID, agent.ed_b64, agent.pq_b64)
    assert e.public_key_b64() != e.local_public_key_b64()  # two distinct keys, so the signer shows
    e.receive_and_persist(body_of([agent.sign(make_trace("s0"))]))
    signer = e.local_public_key_b64() if local_signs else e.public_key_b64()
    other = e.public_key_b64() if local_signs else e.local_public_key_b64()
    stored = rows(str(node.db), "SELECT payload, scrub_signature, scrub_key_id FROM trace_events")
    assert len(stored) == 2
    for payload, sig, scrub_key_id in stored:
        assert scrub_key_id == "node-key"
        canonical = json.dumps(json.loads(payload), sort_keys=True, separators=(",", ":")).encode()
        Ed25519PublicKey.from_public_bytes(base64.b64decode(signer)).verify(base64.b64decode(sig), canonical)
        with pytest.raises(InvalidSignature):
            Ed25519PublicKey.from_public_bytes(base64.b64decode(other)).verify(base64.b64decode(sig), canonical)
