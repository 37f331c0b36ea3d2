"""Helpers of the key and directory tests: nodes with their own stores and
seeds, and records signed the way peers sign them (key records and
revocations over the SHA-256 of the RFC 8785 envelope, hybrid halves made by
an engine's local signer)."""
import hashlib
import json
import shutil
from datetime import datetime, timedelta, timezone

from conftest import Node, b64

NOW = datetime.now(timezone.utc).replace(microsecond=0)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def make_node(tmp_path, name, seeds_from=None):
    root = tmp_path / name
    root.mkdir()
    n = Node(root)
    if seeds_from is not None:
        shutil.copy(seeds_from.ed_seed, n.ed_seed)
        shutil.copy(seeds_from.pq_seed, n.pq_seed)
    return n


def self_record(node, identity_type):
    """The node's own hybrid self-registration, as its directory stores it."""
    e = node.engine()
    key_id = e.register_self_federation_key(identity_type, "ref:" + node.root.name)
    return e, json.loads(e.lookup_public_key(key_id))


def digest_of(e, envelope):
    return hashlib.sha256(e.canonicalize_envelope(json.dumps(envelope))).digest()


def hybrid(e, message):
    ed = e.local_sign(message)
    return b64(ed), b64(e.local_pqc_sign(message + ed))


def signed_by(e, signer_id, subject, identity_type):
    """A registration of `subject`'s keys signed by the engine's local key."""
    envelope = {"purpose": "registration", "subject": subject["key_id"]}
    d = digest_of(e, envelope)
    ed, pq = hybrid(e, d)
    rec = {k: subject[k] for k in ("key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64")}
    rec.update(algorithm="hybrid", identity_type=identity_type, identity_ref="ref:" + subject["key_id"],
               valid_from=iso(NOW - timedelta(minutes=1)), registration_envelope=envelope,
               original_content_hash=d.hex(), scrub_signature_classical=ed, scrub_signature_pqc=pq,
               scrub_key_id=signer_id, scrub_timestamp=iso(NOW), persist_row_hash="")
    return {"record": rec}


def revocation_by(e, revoker_id, revoked_id, rev_id):
    envelope = {"revoked_key_id": revoked_id, "reason": "compromised"}
    d = digest_of(e, envelope)
    ed, pq = hybrid(e, d)
    return {"revocation": {
        "revocation_id": rev_id, "revoked_key_id": revoked_id, "revoking_key_id": revoker_id,
        "reason": "compromised", "revoked_at": iso(NOW), "effective_at": iso(NOW - timedelta(seconds=1)),
        "revocation_envelope": envelope, "original_content_hash": d.hex(), "scrub_signature_classical": ed,
        "scrub_signature_pqc": pq, "scrub_key_id": revoker_id, "scrub_timestamp": iso(NOW),
        "pqc_completed_at": iso(NOW), "persist_row_hash": ""}}
