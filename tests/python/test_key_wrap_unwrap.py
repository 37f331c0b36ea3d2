"""Unwrapping key-wrap JSON from Python: argument faults are ValueError with
their exact texts (checked before any decryption), decryption refusals are
RuntimeError."""
import base64
import json

import pytest

import orvim_persist as op

ALICE_PRIV = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
ALICE_PUB = bytes.fromhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


@pytest.fixture
def engine(node):
    e = op.Engine(node.dsn, node.signing_key_id)
    e.close()
    return e


def test_unwrap_refusals_and_their_classes(engine):
    dek = bytes(range(32))
    env = json.loads(engine.wrap_dek_for_recipient_b64(b64(ALICE_PUB), b64(dek)))
    env["algorithm"] = "not-the-writer's"
    assert engine.unwrap_dek_b64(b64(ALICE_PRIV), json.dumps(env)) == b64(dek)

    def with_member(name, value):
        return json.dumps({**env, name: value})

    value_errors = [
        ((b64(bytes(31)), "not json"), "recipient_x25519_priv_b64 must be 32 bytes, got 31"),
        ((b64(ALICE_PRIV), "[1]"), "wrap_json: missing ephemeral_public_key_b64"),
        ((b64(ALICE_PRIV), with_member("ephemeral_public_key_b64", 7)), "wrap_json: missing ephemeral_public_key_b64"),
        ((b64(ALICE_PRIV), with_member("ciphertext_b64", None)), "wrap_json: missing ciphertext_b64"),
        ((b64(ALICE_PRIV), with_member("nonce_b64", b64(bytes(16)))), "nonce must be 12 bytes, got 16"),
    ]
    for args, message in value_errors:
        with pytest.raises(ValueError) as err:
            engine.unwrap_dek_b64(*args)
        assert str(err.value) == message
    with pytest.raises(ValueError, match="^wrap_json decode: "):
        engine.unwrap_dek_b64(b64(ALICE_PRIV), "{")
    with pytest.raises(ValueError, match="^nonce_b64 decode: "):
        engine.unwrap_dek_b64(b64(ALICE_PRIV), with_member("nonce_b64", b64(bytes(12)).rstrip("=")[:-1]))

    # Hybrid form: a wrong-length ML-KEM seed reaches the unwrap and is its refusal.
    with pytest.raises(ValueError, match="^recipient_ml_kem_pub_b64 decode: "):
        engine.unwrap_dek_v2_b64(b64(ALICE_PRIV), b64(bytes(64)), "%%", "not json")
    with pytest.raises(RuntimeError, match="^key_grant v2 unwrap: "):
        engine.unwrap_dek_v2_b64(b64(ALICE_PRIV), b64(bytes(63)), b64(bytes(1184)), json.dumps({
            "ephemeral_x25519_public_key_b64": b64(ALICE_PUB), "ml_kem_ciphertext_b64": b64(bytes(1088)),
            "nonce_b64": b64(bytes(12)), "ciphertext_b64": b64(bytes(48))}))
