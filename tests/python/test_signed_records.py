"""Signed directory records as a peer hands them over: the verify methods
must accept what the directory signs and admits (content hash over the
RFC 8785 envelope; key records and revocations signed over the digest bytes,
attestations over the RFC 8785 bytes) and refuse altered or foreign-signed
records."""
import hashlib
import json

import pytest

from conftest import b64

NOW = "2026-03-01T08:00:00Z"


def hybrid_sign(e, message):
    ed = e.local_sign(message)
    return b64(ed), b64(e.local_pqc_sign(message + ed))


def own_key_record(e, envelope):
    key_id = e.register_self_federation_key("node", "ref:self", None, json.dumps(envelope))
    return key_id, json.loads(e.lookup_public_key(key_id))


def attestation(e, key_id, envelope):
    jcs = e.canonicalize_envelope(json.dumps(envelope))
    ed, pq = hybrid_sign(e, jcs)
    return {"attestation_id": "7c1f8a52-4a8e-4f59-9b1e-0d2c9e3f6a10", "attesting_key_id": key_id,
            "attested_key_id": key_id, "attestation_type": "vouches_for", "asserted_at": NOW,
            "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(jcs).hexdigest(),
            "scrub_signature_classical": ed, "scrub_signature_pqc": pq, "scrub_key_id": key_id,
            "scrub_timestamp": NOW, "pqc_completed_at": NOW, "persist_row_hash": ""}


def revocation(e, key_id, envelope):
    digest = hashlib.sha256(e.canonicalize_envelope(json.dumps(envelope))).digest()
    ed, pq = hybrid_sign(e, digest)
    return {"revocation_id": "rev-1", "revoked_key_id": key_id, "revoking_key_id": key_id, "revoked_at": NOW,
            "effective_at": NOW, "revocation_envelope": envelope, "original_content_hash": digest.hex(),
            "scrub_signature_classical": ed, "scrub_signature_pqc": pq, "scrub_key_id": key_id,
            "scrub_timestamp": NOW, "pqc_completed_at": NOW, "persist_row_hash": ""}


@pytest.fixture
def records(node):
    """The engine, and one signed record of each kind by its own identity:
    the key record exactly as its directory admitted and stores it."""
    e = node.engine()
    key_id, key = own_key_record(e, {"purpose": "registration", "zeta": [1, 2], "alpha": "caf\u00e9", "n": 1.50})
    env = {"dimension": "skill:rust", "scope": ["infra:relay"], "note": "\u00fcber"}
    return e, {
        "key": (e.verify_signed_key_record, "record", key, "registration_envelope"),
        "attestation": (e.verify_signed_attestation, "attestation", attestation(e, key_id, env),
                        "attestation_envelope"),
        "revocation": (e.verify_signed_revocation, "revocation", revocation(e, key_id, {"reason": "rotated"}),
                       "revocation_envelope"),
    }


KINDS = ["key", "attestation", "revocation"]
VERIFIED = {"outcome": "hybrid_verified", "row_age_seconds": None}


@pytest.mark.parametrize("kind", KINDS)
def test_engine_signed_records_verify(records, kind):
    _, table = records
    method, wrapper, record, _ = table[kind]
    for policy in ["strict", "ed25519_fallback"]:
        assert method(json.dumps({wrapper: record}), policy) == VERIFIED
    # Key order and white space of the transported JSON do not matter: the
    # canonical bytes are rebuilt from the parsed envelope.
    assert method(json.dumps({wrapper: dict(reversed(record.items()))}, indent=3), "strict") == VERIFIED


@pytest.mark.parametrize("kind", KINDS)
def test_altered_or_foreign_signed_records_refused(records, kind):
    e, table = records
    method, wrapper, record, env_field = table[kind]

    tampered = json.loads(json.dumps(record))
    tampered[env_field]["injected"] = True
    hash_swapped = json.loads(json.dumps(tampered))
    hash_swapped["original_content_hash"] = hashlib.sha256(
        e.canonicalize_envelope(json.dumps(hash_swapped[env_field]))).hexdigest()
    upper_hash = dict(record, original_content_hash=record["original_content_hash"].upper())
    foreign = dict(record, scrub_signature_classical=b64(e.sign(bytes.fromhex(record["original_content_hash"]))))
    foreign_ed_only = dict(foreign)
    foreign_ed_only.pop("scrub_signature_pqc")

    crypto = "verify_hybrid_crypto"
    cases = [("tampered envelope", tampered, "strict", crypto),
             ("tampered envelope with a matching hash", hash_swapped, "strict", crypto),
             ("upper-case hash", upper_hash, "strict", crypto),
             ("signature by another key", foreign, "strict", crypto),
             ("signature by another key", foreign, "ed25519_fallback", crypto),
             # The signer's key is complete, so dropping the post-quantum
             # half is no way round a fallback policy.
             ("another key, post-quantum half stripped", foreign_ed_only, "ed25519_fallback",
              "verify_hybrid_pqc_fields_mismatch")]
    for label, bad, policy, token in cases:
        with pytest.raises(ValueError) as err:
            method(json.dumps({wrapper: bad}), policy)
        assert str(err.value) == token, label


def test_hybrid_pending_key_record_follows_policy(node):
    e = node.engine(pqc=False)
    _, key = own_key_record(e, {"purpose": "registration"})
    assert "scrub_signature_pqc" not in key
    signed = json.dumps({"record": key})
    assert e.verify_signed_key_record(signed, "ed25519_fallback") == {"outcome": "ed25519_fallback",
                                                                      "row_age_seconds": None}
    with pytest.raises(ValueError, match="^verify_hybrid_pending_rejected$"):
        e.verify_signed_key_record(signed, "strict")


def test_unknown_signer_refused_after_hash_check(records):
    e, table = records
    method, wrapper, record, _ = table["revocation"]
    with pytest.raises(ValueError, match="^verify_unknown_key$"):
        method(json.dumps({wrapper: dict(record, scrub_key_id="ghost")}), "strict")
