"""Post-quantum completion of federation rows: what the per-write fill-in, the
start-up sweep and the explicit attaches store must verify wherever the row
is checked (here, strictly, and at a peer's admission), and this engine never
signs another party's row."""
import base64
import hashlib
import json
import time

import pytest

import orvim_persist
from conftest import b64
from keys_support import make_node, revocation_by, self_record, signed_by


def classical_self_record(node, envelope=None):
    """A self-signed key record of the node's local key with only its Ed25519
    half, made by an engine without the post-quantum half, on its own store."""
    scratch = make_node(node.root, "scratch", seeds_from=node)
    e = scratch.engine(pqc=False)
    key_id = e.register_self_federation_key("agent", "ref:" + node.root.name, None,
                                            json.dumps(envelope or {"purpose": "registration"}))
    record = json.loads(e.lookup_public_key(key_id))
    orvim_persist.reset_engine()
    assert "scrub_signature_pqc" not in record
    return key_id, record


def pending_own_row(node):
    """The node's classical-only self-registration, stored in its own store
    by an engine without the post-quantum half; no engine left open."""
    key_id, record = classical_self_record(node)
    node.engine(pqc=False).put_public_key(json.dumps({"record": record}))
    orvim_persist.reset_engine()
    return key_id, record


def wait_completed(e, key_id, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rec = json.loads(e.lookup_public_key(key_id))
        if rec.get("pqc_completed_at"):
            return rec
        time.sleep(0.02)
    raise AssertionError("row was not completed")


def test_fill_in_row_verifies_strict_and_a_peer_admits_it(tmp_path):
    a = make_node(tmp_path, "a")
    key_id, record = classical_self_record(a)
    e = a.engine(pqc_sweep_on_init=False)
    e.put_public_key(json.dumps({"record": record}))
    completed = wait_completed(e, key_id)
    assert completed["pubkey_ml_dsa_65_base64"] == e.local_pqc_public_key_b64()
    signed = json.dumps({"record": completed})
    assert e.verify_signed_key_record(signed, "strict")["outcome"] == "hybrid_verified"

    # The ML-DSA-65 half covers SHA-256(RFC 8785 envelope) followed by the
    # Ed25519 signature: the message admission checks.
    digest = hashlib.sha256(e.canonicalize_envelope(json.dumps(completed["registration_envelope"]))).digest()
    assert e.verify_hybrid(digest, completed["scrub_signature_classical"], completed["scrub_signature_pqc"],
                           completed["pubkey_ed25519_base64"], completed["pubkey_ml_dsa_65_base64"],
                           "strict")["outcome"] == "hybrid_verified"
    orvim_persist.reset_engine()

    peer = make_node(tmp_path, "peer").engine()
    peer.put_public_key(signed)
    stored = json.loads(peer.lookup_public_key(key_id))
    assert stored["scrub_signature_pqc"] == completed["scrub_signature_pqc"]
    assert peer.verify_signed_key_record(signed, "strict")["outcome"] == "hybrid_verified"


def test_start_up_sweep_runs_through_the_constructor(tmp_path):
    a = make_node(tmp_path, "a")
    key_id, record = pending_own_row(a)

    # Without the flag the row stays pending until a sweep is asked for.
    e = a.engine(pqc_sweep_on_init=False)
    time.sleep(0.3)
    assert "pqc_completed_at" not in json.loads(e.lookup_public_key(key_id))
    orvim_persist.reset_engine()

    e = a.engine()  # pqc_sweep_on_init defaults to True
    completed = wait_completed(e, key_id)
    assert e.verify_signed_key_record(json.dumps({"record": completed}), "strict")["outcome"] == "hybrid_verified"
    assert e.run_pqc_sweep()["scanned"] == 0


def test_sweep_leaves_other_signers_rows_untouched(tmp_path):
    other = make_node(tmp_path, "other")
    other_id, other_record = classical_self_record(other)
    a = make_node(tmp_path, "a")
    own_id, own_record = classical_self_record(a)
    e = a.engine(pqc_sweep_on_init=False)
    e.put_public_key(json.dumps({"record": other_record}))
    orvim_persist.reset_engine()

    e = a.engine(pqc_sweep_on_init=False)
    e.put_public_key(json.dumps({"record": own_record}))
    wait_completed(e, own_id)
    report = e.run_pqc_sweep()
    # The other signer's row is left pending and not counted: nothing this
    # engine can sign is left, so a host draining until scanned is 0 stops.
    assert report["by_table"]["federation_keys"] == {"scanned": 0, "signed": 0, "failed": 0}
    assert list(report) == ["scanned", "signed", "failed", "by_table"]
    untouched = json.loads(e.lookup_public_key(other_id))
    assert untouched == other_record | {"persist_row_hash": untouched["persist_row_hash"]}
    assert "pubkey_ml_dsa_65_base64" not in untouched


def test_explicit_attach_is_checked_against_the_row_signer(tmp_path):
    a = make_node(tmp_path, "a")
    key_id, record = pending_own_row(a)
    e = a.engine(pqc_sweep_on_init=False)
    pk = e.local_pqc_public_key_b64()
    digest = hashlib.sha256(e.canonicalize_envelope(json.dumps(record["registration_envelope"]))).digest()
    ed = base64.b64decode(record["scrub_signature_classical"])

    cases = [
        ("signature over the envelope bytes", b64(e.local_pqc_sign(
            e.canonicalize_envelope_for_signing(json.dumps(record["registration_envelope"])) + ed)), pk),
        ("signature over the digest alone", b64(e.local_pqc_sign(digest)), pk),
        ("right signature, another key", b64(e.local_pqc_sign(digest + ed)), b64(bytes(1952))),
        ("not base64", "@@", pk),
    ]
    for label, sig, key in cases:
        with pytest.raises(ValueError, match="^federation_signature_invalid$"):
            e.attach_key_pqc_signature(key_id, key, sig)
        assert "pqc_completed_at" not in json.loads(e.lookup_public_key(key_id)), label

    good = b64(e.local_pqc_sign(digest + ed))
    assert e.attach_key_pqc_signature(key_id, pk, good) is None
    assert e.verify_signed_key_record(json.dumps({"record": json.loads(e.lookup_public_key(key_id))}),
                                      "strict")["outcome"] == "hybrid_verified"
    with pytest.raises(ValueError, match="^federation_conflict$"):
        e.attach_key_pqc_signature(key_id, pk, good)
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.attach_key_pqc_signature("no-such-key", pk, good)
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.attach_attestation_pqc_signature("no-such-row", good)
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.attach_revocation_pqc_signature("no-such-row", good)


def test_sweep_without_post_quantum_half_and_empty_tables(node):
    e = node.engine(pqc=False)
    with pytest.raises(ValueError, match=r"^no local PQC key configured \(pass local_pqc_key_id"):
        e.run_pqc_sweep()
    orvim_persist.reset_engine()
    e = node.engine(pqc_sweep_on_init=False)
    zero = {"scanned": 0, "signed": 0, "failed": 0}
    assert e.run_pqc_sweep(batch_size=0) == zero | {"by_table": {
        "federation_keys": zero, "federation_attestations": zero, "federation_revocations": zero}}


def test_revocation_fill_in_verifies_strict(tmp_path):
    _, agent = self_record(make_node(tmp_path, "agent"), "agent")
    orvim_persist.reset_engine()
    e = make_node(tmp_path, "steward").engine(pqc_sweep_on_init=False)
    steward_id = e.register_self_federation_key("steward", "ref:steward")
    e.put_public_key(json.dumps(signed_by(e, steward_id, agent, "agent")))
    signed = revocation_by(e, steward_id, agent["key_id"], "rev-1")
    for field in ("scrub_signature_pqc", "pqc_completed_at"):
        del signed["revocation"][field]
    e.put_revocation(json.dumps(signed))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        [row] = json.loads(e.revocations_for(agent["key_id"]))
        if row.get("pqc_completed_at"):
            break
        time.sleep(0.02)
    assert e.verify_signed_revocation(json.dumps({"revocation": row}), "strict")["outcome"] == "hybrid_verified"


def test_sweep_batch_below_one_lists_nothing(tmp_path):
    """A batch of 0 or less completes nothing on either back end (SQLite alone
    would read a negative row limit as "no limit")."""
    a = make_node(tmp_path, "a")
    key_id, _ = pending_own_row(a)
    e = a.engine(pqc_sweep_on_init=False)
    for batch in (0, -1):
        assert e.run_pqc_sweep(batch_size=batch)["scanned"] == 0
    assert "pqc_completed_at" not in json.loads(e.lookup_public_key(key_id))
    assert e.run_pqc_sweep(batch_size=1)["signed"] == 1
