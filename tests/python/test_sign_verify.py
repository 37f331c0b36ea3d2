"""Signing with the engine's identities, the canonical forms, and hybrid
verification round trips with each policy word and the exact refusals."""
import base64
import hashlib
import json
import time

import pytest

import orvim_persist as op
from conftest import b64

ENVELOPE = '{"z": 1, "a": "caf\\u00e9", "n": 10.50, "signature": "drop-me", "inner": {"signature": "kept"}}'


@pytest.fixture
def signed(node):
    """An engine with a full local identity registered in its directory, and
    an envelope signed by it (Ed25519, then ML-DSA-65 over bytes ‖ Ed25519)."""
    e = node.engine()
    key_id = e.register_self_federation_key("node", "ref:test")
    msg = e.canonicalize_envelope_for_signing(ENVELOPE)
    ed = e.local_sign(msg)
    pq = e.local_pqc_sign(msg + ed)
    return e, key_id, msg, b64(ed), b64(pq)


def test_signing_identities(node):
    e = node.engine()
    assert len(e.sign(b"")) == 64
    assert len(base64.b64decode(e.public_key_b64())) == 32
    assert e.local_key_id() == "local" and e.local_pqc_key_id() == "local-pq"
    assert len(base64.b64decode(e.local_public_key_b64())) == 32
    assert len(base64.b64decode(e.local_pqc_public_key_b64())) == 1952
    assert len(e.local_pqc_sign(b"m")) == 3309
    assert e.keyring_path().endswith(".key")


def test_signing_refusals_without_local_keys(node):
    e = op.Engine(node.dsn, node.signing_key_id)
    no_key = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
    no_pq = "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)"
    for call, message in [(e.local_key_id, no_key), (e.local_public_key_b64, no_key),
                          (lambda: e.local_sign(b"m"), no_key), (e.local_pqc_key_id, no_pq),
                          (e.local_pqc_public_key_b64, no_pq), (lambda: e.local_pqc_sign(b"m"), no_pq)]:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
    op.reset_engine()
    half = node.engine(pqc=False)
    with pytest.raises(ValueError, match=r"^PQC local not configured \(set pqc_key_id \+ pqc_key_path\)$"):
        half.local_pqc_sign(b"m")


def test_canonical_forms(node):
    e = node.engine()
    assert e.canonicalize_envelope_for_signing(ENVELOPE) == \
        b'{"a":"caf\\u00e9","inner":{"signature":"kept"},"n":10.50,"z":1}'
    jcs = e.canonicalize_envelope(ENVELOPE)
    assert b'"signature":"drop-me"' in jcs and "café".encode() in jcs
    assert e.canonicalize_envelope('"bare"') == b'"bare"'
    with pytest.raises(ValueError, match="^envelope JSON decode: "):
        e.canonicalize_envelope("{")
    assert e.body_sha256(b"") == hashlib.sha256(b"").digest()
    now = "2026-01-01T00:00:00.000Z"
    e.validate_envelope_canonical_form('{"signed_at": "2026-01-01T00:05:00.000Z"}', now)
    cases = [
        ('{"signed_at": "2026-01-01T00:05:01.000Z"}', "signed_at_in_future: "),
        ('{"signed_at": "2026-01-01T00:00:00.000+00:00"}', "canonicalization_timestamp: "),
        ('{"digest_hex": "ABCD"}', "canonicalization_hex: "),
    ]
    for env, prefix in cases:
        with pytest.raises(ValueError) as err:
            e.validate_envelope_canonical_form(env, now)
        assert str(err.value).startswith(prefix)
    with pytest.raises(ValueError, match="^validate_envelope_canonical_form now_iso parse: "):
        e.validate_envelope_canonical_form("{}", "yesterday")


@pytest.mark.parametrize("policy", ["strict", "ed25519_fallback", "soft_freshness"])
def test_hybrid_round_trip_each_policy(signed, policy):
    e, key_id, msg, ed, pq = signed
    expected = {"outcome": "hybrid_verified", "row_age_seconds": None}
    assert e.verify_hybrid(msg, ed, pq, e.local_public_key_b64(), e.local_pqc_public_key_b64(), policy, 60) == expected
    assert e.verify_hybrid_via_directory(msg, key_id, ed, pq, policy, 60) == expected


def test_ed25519_only_rows_under_each_policy(signed):
    e, _, msg, ed, _ = signed
    pub = e.local_public_key_b64()

    def verify(policy, window=None, age=None):
        return e.verify_hybrid(msg, ed, None, pub, None, policy, window, age)

    assert verify("ed25519_fallback") == {"outcome": "ed25519_fallback", "row_age_seconds": None}
    assert verify("soft_freshness", 60, 12.5) == {"outcome": "ed25519_hybrid_pending", "row_age_seconds": 12.5}
    refusals = [
        (("strict",), "verify_hybrid_pending_rejected"),
        (("strict", -1), "verify_hybrid_pending_rejected"),
        (("soft_freshness", 60, 60), "verify_hybrid_soft_freshness_expired"),
        (("soft_freshness", 60, 61), "verify_hybrid_soft_freshness_expired"),
        (("soft_freshness", 60, None), "verify_hybrid_soft_freshness_expired"),
        (("soft_freshness", 60, -5), "verify_hybrid_soft_freshness_expired"),
        (("soft_freshness", -0.0, 0.1), "verify_hybrid_soft_freshness_expired"),
    ]
    for args, token in refusals:
        with pytest.raises(ValueError) as err:
            verify(*args)
        assert str(err.value) == token, args


def test_exact_refusals(signed):
    e, key_id, msg, ed, pq = signed
    pub, pq_pub = e.local_public_key_b64(), e.local_pqc_public_key_b64()
    sixty_three = b64(b"\0" * 63)
    cases = [
        ((msg, ed, pq, pub, None, "strict"), "verify_hybrid_pqc_fields_mismatch"),
        ((msg, ed, None, pub, pq_pub, "strict"), "verify_hybrid_pqc_fields_mismatch"),
        ((msg, sixty_three, pq, pub, pq_pub, "strict"), "verify_hybrid_invalid_length"),
        ((msg, ed[:-2] + "!=", pq, pub, pq_pub, "strict"), "verify_hybrid_base64"),
        ((msg + b" ", ed, pq, pub, pq_pub, "strict"), "verify_hybrid_crypto"),
        ((msg + b" ", ed, None, pub, None, "ed25519_fallback"), "verify_hybrid_crypto"),
        ((msg, ed, pq, pub, pq_pub, "Strict"),
         'unknown policy "Strict" (expected strict / ed25519_fallback / soft_freshness)'),
        ((msg, ed, pq, pub, pq_pub, "soft_freshness"),
         "soft_freshness policy requires soft_freshness_window_seconds"),
        ((msg, ed, pq, pub, pq_pub, "soft_freshness", -1.0),
         "soft_freshness_window_seconds must be a non-negative finite float"),
        ((msg, ed, pq, pub, pq_pub, "soft_freshness", float("nan")),
         "soft_freshness_window_seconds must be a non-negative finite float"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as err:
            e.verify_hybrid(*args)
        assert str(err.value) == message, args
    via = [
        ((msg, "no-such-key", ed, pq, "strict"), "verify_unknown_key"),
        ((msg + b"!", key_id, ed, pq, "strict"), "verify_hybrid_crypto"),
        ((msg, key_id, ed, None, "ed25519_fallback"), "verify_hybrid_pqc_fields_mismatch"),
    ]
    for args, message in via:
        with pytest.raises(ValueError) as err:
            e.verify_hybrid_via_directory(*args)
        assert str(err.value) == message, args


def test_signed_record_decode_comes_first(node):
    e = node.engine()
    with pytest.raises(ValueError) as err:
        e.verify_signed_key_record("{}", "Nope")
    assert str(err.value).startswith("SignedKeyRecord JSON decode: ")
    assert "record" in str(err.value)
    for method, label in [(e.verify_signed_attestation, "SignedAttestation"),
                          (e.verify_signed_revocation, "SignedRevocation")]:
        with pytest.raises(ValueError, match=f"^{label} JSON decode: "):
            method("[", "strict")


def test_pqc_sweep_completes_only_own_rows(node):
    e = node.engine()
    own = e.register_self_federation_key("node", "ref:own")
    report = e.run_pqc_sweep()
    assert set(report) == {"scanned", "signed", "failed", "by_table"}
    assert list(report["by_table"]) == ["federation_keys", "federation_attestations", "federation_revocations"]
    assert report["failed"] == 0
    again = e.run_pqc_sweep()
    assert again["signed"] == 0  # nothing left of ours to complete
    assert own
    op.reset_engine()
    without_pq = node.engine(pqc=False)
    with pytest.raises(ValueError, match="^no local PQC key configured"):
        without_pq.run_pqc_sweep()


def pending_own_key_record(node, tmp_path, local_key_id, seed, pq_seed):
    """A self-signed key record of a local identity with its post-quantum
    half stripped (hybrid-pending), made by an engine on a scratch store."""
    e = op.Engine(f"sqlite://{tmp_path / (local_key_id + '.db')}", node.signing_key_id, local_key_id=local_key_id,
                  local_key_path=str(seed), local_pqc_key_id=local_key_id + "-pq", local_pqc_key_path=str(pq_seed))
    record = json.loads(e.lookup_public_key(e.register_self_federation_key("node", "ref:" + local_key_id)))
    op.reset_engine()
    for field in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc", "pqc_completed_at"):
        record.pop(field, None)
    return record


def test_sweep_leaves_other_signers_rows_pending(node, tmp_path):
    other_seed, other_pq = tmp_path / "other.seed", tmp_path / "other.pq"
    other_seed.write_bytes(bytes(range(32)))
    other_pq.write_bytes(bytes(range(1, 33)))
    foreign = pending_own_key_record(node, tmp_path, "other", other_seed, other_pq)

    e = node.engine()
    e.put_public_key(json.dumps({"record": foreign}))
    report = e.run_pqc_sweep()
    assert report["by_table"]["federation_keys"] == {"scanned": 0, "signed": 0, "failed": 0}
    stored = json.loads(e.lookup_public_key(foreign["key_id"]))
    assert stored.get("scrub_signature_pqc") is None  # our ML-DSA key never lands on their row
    op.reset_engine()

    # Its own signer completes it with its own post-quantum half.
    owner = op.Engine(node.dsn, node.signing_key_id, local_key_id="other", local_key_path=str(other_seed),
                      local_pqc_key_id="other-pq", local_pqc_key_path=str(other_pq), pqc_sweep_on_init=False)
    report = owner.run_pqc_sweep()
    assert report["by_table"]["federation_keys"]["signed"] == 1
    completed = json.loads(owner.lookup_public_key(foreign["key_id"]))
    assert completed["pubkey_ml_dsa_65_base64"] == owner.local_pqc_public_key_b64()


def test_put_public_key_completes_own_pending_row(node, tmp_path):
    own = pending_own_key_record(node, tmp_path, "local", node.ed_seed, node.pq_seed)
    e = node.engine()
    e.put_public_key(json.dumps({"record": own}))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        row = json.loads(e.lookup_public_key(own["key_id"]))
        if row.get("scrub_signature_pqc"):
            break
        time.sleep(0.05)
    assert row.get("pubkey_ml_dsa_65_base64") == e.local_pqc_public_key_b64()
