"""Known answers for the mesh protocol's token cipher, identity encryption and
link handshake.

The bytes expected here are built from the documented byte layouts with the
`cryptography` package (AES-256-CBC, HMAC-SHA256, HKDF, X25519, Ed25519), not
with our code, on fixed keys, IVs and random draws. The native driver
`rns_crypto_kat` (built beside the tests) runs the real reticulum-core code on
the same inputs and prints its outputs. A round trip alone would pass a
mistake made the same way on both sides (swapped key halves, a tag over the
ciphertext only, the wrong HKDF salt); a comparison with independent bytes
does not.
"""
import hashlib
import os
import struct
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

DRIVER_NAME = "rns_crypto_kat"


def _find_driver() -> Path:
    """The driver of the build under test: $ORVIM_RNS_CRYPTO_KAT, else the
    build tree that holds the imported module (<build>/python), else the
    repository's release or asan build."""
    given = os.environ.get("ORVIM_RNS_CRYPTO_KAT")
    if given:
        return Path(given)
    candidates = []
    try:
        import orvim_persist

        for parent in Path(orvim_persist.__file__).resolve().parents:
            candidates.append(parent / "reticulum-core" / DRIVER_NAME)
    except ImportError:
        pass
    repo = Path(__file__).resolve().parents[2]
    candidates += [repo / "build" / flavour / "reticulum-core" / DRIVER_NAME for flavour in ("release", "asan")]
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c
    pytest.fail(f"{DRIVER_NAME} not found (build the tests, or set ORVIM_RNS_CRYPTO_KAT); looked in: "
                + ", ".join(str(c) for c in candidates))


@pytest.fixture(scope="module")
def driver():
    path = _find_driver()

    def run(*args):
        r = subprocess.run([str(path), *[a if isinstance(a, str) else a.hex() for a in args]],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, f"{DRIVER_NAME} {args[0]} exited {r.returncode}: {r.stderr}"
        return dict(line.split(" ", 1) for line in r.stdout.splitlines())

    return run


def fixed(label: str, n: int) -> bytes:
    """n reproducible bytes named by a label."""
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


# --- the layouts, written out with an independent library -------------------

def token(key: bytes, iv: bytes, plaintext: bytes) -> bytes:
    """IV | AES-256-CBC(PKCS#7(plaintext)) under key[32:] | HMAC-SHA256 under
    key[:32] over IV | ciphertext."""
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    return token_raw(key, iv, padded)


def token_raw(key: bytes, iv: bytes, padded: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    body = iv + enc.update(padded) + enc.finalize()
    return body + hmac_sha256(key[:32], body)


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def hkdf64(salt: bytes, ikm: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=64, salt=salt, info=b"").derive(ikm)


def x25519_public(secret: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes_raw()


def x25519(secret: bytes, public: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(public))


def ed25519_public(seed: bytes) -> bytes:
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes_raw()


class IdentityKeys:
    """An identity from its 64-byte private blob (X25519 secret | Ed25519 seed)."""

    def __init__(self, label: str):
        self.private_blob = fixed(label, 64)
        self.x_secret, self.ed_seed = self.private_blob[:32], self.private_blob[32:]
        self.public_blob = x25519_public(self.x_secret) + ed25519_public(self.ed_seed)
        self.hash = hashlib.sha256(self.public_blob).digest()[:16]


def encrypt_to(recipient: IdentityKeys, target_public: bytes, ephemeral: bytes, iv: bytes, plaintext: bytes) -> bytes:
    """Ephemeral X25519 public key | token under HKDF(salt = the recipient's
    identity hash, ikm = X25519(ephemeral, target))."""
    key = hkdf64(recipient.hash, x25519(ephemeral, target_public))
    return x25519_public(ephemeral) + token(key, iv, plaintext)


# --- token --------------------------------------------------------------------

KEY = fixed("token key", 64)
IV = fixed("token iv", 16)


@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 31, 32, 100, 431])
def test_token_encryption_matches_the_layout(driver, n):
    plaintext = fixed(f"plaintext {n}", n)
    expected = token(KEY, IV, plaintext)
    assert len(expected) == 48 + 16 * (n // 16 + 1)
    assert driver("token-encrypt", KEY, IV, plaintext)["token"] == expected.hex()
    assert driver("token-decrypt", KEY, expected)["plaintext"] == plaintext.hex()


def tagged(body: bytes) -> bytes:
    return body + hmac_sha256(KEY[:32], body)


@pytest.mark.parametrize(
    "what, tok, kind",
    [
        ("pad byte 0", token_raw(KEY, IV, fixed("padded", 31) + b"\x00"), "invalid_padding"),
        ("pad byte 17", token_raw(KEY, IV, fixed("padded", 31) + b"\x11"), "invalid_padding"),
        ("pad bytes differ", token_raw(KEY, IV, fixed("padded", 28) + bytes([3, 3, 3, 4])), "invalid_padding"),
        ("tag over the ciphertext only", (lambda t: t[:-32] + hmac_sha256(KEY[:32], t[16:-32]))(token(KEY, IV, b"x")),
         "tag_mismatch"),
        ("key halves swapped", token(KEY[32:] + KEY[:32], IV, b"x"), "tag_mismatch"),
        ("ciphertext one byte short of two blocks", tagged(IV + fixed("odd", 31)), "invalid_ciphertext"),
        ("shorter than the smallest token", tagged(IV + fixed("odd", 15)), "too_short"),
    ],
)
def test_token_decryption_refuses_what_the_layout_forbids(driver, what, tok, kind):
    assert driver("token-decrypt", KEY, tok) == {"error": kind}, what


# --- identity encryption --------------------------------------------------------

RECIPIENT = IdentityKeys("recipient identity")
RATCHETS = [fixed("ratchet one", 32), fixed("ratchet two", 32)]


@pytest.mark.parametrize("to_ratchet", [False, True])
def test_identity_encryption_matches_the_layout(driver, to_ratchet):
    ephemeral, iv = fixed("ephemeral", 32), fixed("identity iv", 16)
    plaintext = b"to an identity, with a 16-byte salt"
    target = x25519_public(RATCHETS[1]) if to_ratchet else RECIPIENT.public_blob[:32]
    expected = encrypt_to(RECIPIENT, target, ephemeral, iv, plaintext)
    args = ["identity-encrypt", RECIPIENT.public_blob, ephemeral + iv, plaintext]
    if to_ratchet:
        args.append(target)
    assert driver(*args)["ciphertext"] == expected.hex()


def test_identity_decryption_of_independent_ciphertexts(driver):
    ephemeral, iv = fixed("sender ephemeral", 32), fixed("sender iv", 16)
    plaintext = b"sealed elsewhere"
    to_identity = encrypt_to(RECIPIENT, RECIPIENT.public_blob[:32], ephemeral, iv, plaintext)
    to_second = encrypt_to(RECIPIENT, x25519_public(RATCHETS[1]), ephemeral, iv, plaintext)

    assert driver("identity-decrypt", RECIPIENT.private_blob, to_identity, "1") == {
        "plaintext": plaintext.hex(), "ratchet_id": "none"}
    # The second ratchet opens it; the result names that ratchet.
    assert driver("identity-decrypt", RECIPIENT.private_blob, to_second, "0", *RATCHETS) == {
        "plaintext": plaintext.hex(),
        "ratchet_id": hashlib.sha256(x25519_public(RATCHETS[1])).digest()[:10].hex()}
    # The identity key is not tried unless allowed.
    assert driver("identity-decrypt", RECIPIENT.private_blob, to_identity, "0", RATCHETS[0]) == {
        "error": "decryption_failed"}
    # Encrypted under the destination hash as salt instead of the identity
    # hash: refused.
    wrong_salt = x25519_public(ephemeral) + token(
        hkdf64(hashlib.sha256(b"other").digest()[:16], x25519(ephemeral, RECIPIENT.public_blob[:32])), iv, plaintext)
    assert driver("identity-decrypt", RECIPIENT.private_blob, wrong_salt, "1") == {"error": "decryption_failed"}


# --- links ------------------------------------------------------------------------

def test_link_handshake_and_packets_match_the_layout(driver):
    destination = IdentityKeys("link destination")
    dest_hash = fixed("destination hash", 16)
    i_x, i_ed, rtt_iv, data_iv = (fixed(f"initiator {k}", n) for k, n in
                                  (("x25519", 32), ("ed25519", 32), ("rtt iv", 16), ("data iv", 16)))
    r_x, r_ed, close_iv = (fixed(f"responder {k}", n) for k, n in (("x25519", 32), ("ed25519", 32), ("close iv", 16)))
    rtt_s = 0.123456
    payload = fixed("link payload", 200)

    # Request: flags 0x02 (header type 1, SINGLE, LINKREQUEST), hops 0,
    # destination, context 0, X25519 | Ed25519 | MTU signalling (mode 1, 500).
    signalling = bytes([0x20, 0x01, 0xF4])
    request = bytes([0x02, 0x00]) + dest_hash + b"\x00" + x25519_public(i_x) + ed25519_public(i_ed) + signalling
    # Link id: SHA-256 of (flags & 0x0F) | bytes from offset 2, at most 82.
    link_id = hashlib.sha256((bytes([0x02 & 0x0F]) + request[2:])[:82]).digest()[:16]
    # Key: HKDF-SHA256(salt = link id, ikm = X25519 shared secret, no info), 64 bytes.
    shared = x25519(r_x, x25519_public(i_x))
    assert shared == x25519(i_x, x25519_public(r_x))
    key = hkdf64(link_id, shared)
    # Proof: signature over link id | responder X25519 | destination Ed25519 | signalling.
    signed = link_id + x25519_public(r_x) + destination.public_blob[32:] + signalling
    signature = Ed25519PrivateKey.from_private_bytes(destination.ed_seed).sign(signed)
    proof = bytes([0x0F, 0x00]) + link_id + b"\xff" + signature + x25519_public(r_x) + signalling
    header = lambda ctx: bytes([0x0C, 0x00]) + link_id + bytes([ctx])  # noqa: E731
    rtt = header(0xFE) + token(key, rtt_iv, b"\xcb" + struct.pack(">d", rtt_s))
    data = header(0x00) + token(key, data_iv, payload)
    close = header(0xFC) + token(key, close_iv, link_id)
    for_initiator = token(key, fixed("peer iv", 16), b"sealed by the peer")

    got = driver("link", dest_hash, destination.private_blob, i_x + i_ed + rtt_iv + data_iv, r_x + r_ed + close_iv,
                 repr(rtt_s), payload, for_initiator)
    assert got["request"] == request.hex()
    assert len(request) == 86 and len(proof) == 118
    assert got["link_id"] == link_id.hex()
    assert got["proof"] == proof.hex()
    assert got["responder_key"] == key.hex()
    assert got["initiator_key"] == key.hex()
    assert got["rtt"] == rtt.hex()
    assert float(got["rtt_seen"]) == rtt_s
    assert got["data"] == data.hex()
    assert got["close"] == close.hex()
    assert len(close) == 99
    assert got["closed"] == "yes"
    assert got["peer_plaintext"] == b"sealed by the peer".hex()
