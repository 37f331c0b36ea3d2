"""Key-grant wrap/unwrap, key exchange and the locale Merkle checks: pure
functions of their arguments, usable on a closed engine too."""
import base64
import json

import pytest

import orvim_persist as op

# RFC 7748 section 6.1 key pairs.
ALICE_PRIV = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
ALICE_PUB = bytes.fromhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
BOB_PRIV = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


@pytest.fixture
def engine(node):
    e = op.Engine(node.dsn, node.signing_key_id)
    e.close()  # these methods take no engine state and work on a closed engine
    return e


def test_wrap_round_trip_v1(engine):
    dek = bytes(range(32))
    env1 = engine.wrap_dek_for_recipient_b64(b64(ALICE_PUB), b64(dek))
    env2 = engine.wrap_dek_for_recipient_b64(b64(ALICE_PUB), b64(dek))
    parsed = json.loads(env1)
    assert list(parsed) == ["algorithm", "ciphertext_b64", "ephemeral_public_key_b64", "nonce_b64"]
    assert parsed["algorithm"] == "x25519-aes256-gcm-hkdf-sha256"
    assert len(base64.b64decode(parsed["ciphertext_b64"])) == 48
    assert len(base64.b64decode(parsed["nonce_b64"])) == 12
    assert env1 != env2
    assert engine.unwrap_dek_b64(b64(ALICE_PRIV), env1) == b64(dek)
    with pytest.raises(RuntimeError, match="^key_grant unwrap: "):
        engine.unwrap_dek_b64(b64(BOB_PRIV), env1)


def test_wrap_argument_rules(engine):
    cases = [
        (lambda: engine.wrap_dek_for_recipient_b64(b64(ALICE_PUB), b64(bytes(31))), "dek_b64 must be 32 bytes, got 31"),
        (lambda: engine.wrap_dek_for_recipient_b64(b64(ALICE_PUB), b64(bytes(33))), "dek_b64 must be 32 bytes, got 33"),
        (lambda: engine.initiate_classical_kex_b64(b64(bytes(31))),
         "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
    with pytest.raises(ValueError, match="^recipient_x25519_pub_b64 b64 decode: "):
        engine.wrap_dek_for_recipient_b64("not*base64", b64(bytes(32)))
    with pytest.raises(RuntimeError, match="^key_grant v2 wrap: "):
        engine.wrap_dek_for_recipient_v2_b64(b64(ALICE_PUB), b64(bytes(10)), b64(bytes(32)))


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


def test_classical_key_exchange(engine):
    init = json.loads(engine.initiate_classical_kex_b64(b64(ALICE_PUB)))
    assert list(init) == ["algorithm", "x25519_ephemeral_pub_b64", "session_key_b64"]
    handshake = json.dumps({k: init[k] for k in ("algorithm", "x25519_ephemeral_pub_b64")})
    answer = json.loads(engine.respond_classical_kex_b64(b64(ALICE_PRIV), handshake))
    assert answer == {"session_key_b64": init["session_key_b64"]}
    wrong = json.dumps({"algorithm": "hybrid-x25519-mlkem768-hkdf-sha256-v1",
                        "x25519_ephemeral_pub_b64": init["x25519_ephemeral_pub_b64"]})
    with pytest.raises(RuntimeError, match="^classical_kex respond failed: "):
        engine.respond_classical_kex_b64(b64(ALICE_PRIV), wrong)
    with pytest.raises(ValueError, match="^handshake_msg_json parse failed: "):
        engine.respond_hybrid_kex_b64(b64(ALICE_PRIV), b64(bytes(64)), b64(bytes(1184)), handshake)


LEAVES = [dict(target=f"t{i}", lang_code=lang, files_root="ab" * 32, build_id="b1", signer_identity="steward")
          for i, lang in enumerate(["en", "fr", "de"])]


def test_locale_merkle(engine):
    hashes = [engine.locale_leaf_hash_hex(json.dumps(leaf)) for leaf in LEAVES]
    assert all(len(h) == 64 for h in hashes)
    assert engine.locale_merkle_root_hex(json.dumps(LEAVES[:1])) == hashes[0]
    three = engine.locale_merkle_root_hex(json.dumps(LEAVES))
    assert three == engine.locale_merkle_root_hex(json.dumps(LEAVES + LEAVES[2:]))
    assert three != engine.locale_merkle_root_hex(json.dumps(LEAVES[::-1]))
    with pytest.raises(ValueError, match=r"^leaves array must be non-empty \(§3.2.1.2 forbids empty trees\)$"):
        engine.locale_merkle_root_hex("[]")
    with pytest.raises(ValueError, match="^LocaleLeaf decode: "):
        engine.locale_leaf_hash_hex("{}")

    root = engine.locale_merkle_root_hex(json.dumps(LEAVES[:2]))
    proof = json.dumps(dict(leaf_hash=hashes[0], lang_code="en", sibling_hashes=[hashes[1]], leaf_index=0,
                            tree_size=2))
    ok = engine.verify_locale_inclusion_json(json.dumps(LEAVES[0]), proof, root)
    assert ok == '{"lang_code":"en","target":"t0","valid":true}'
    assert engine.verify_locale_inclusion_json(json.dumps(LEAVES[0]), proof, "sha256:" + root) == ok
    with pytest.raises(ValueError, match="^expected_root_hex hex decode: "):
        engine.verify_locale_inclusion_json(json.dumps(LEAVES[0]), proof, "SHA256:" + root)
    with pytest.raises(RuntimeError, match="^locale_inclusion verify failed: "):
        engine.verify_locale_inclusion_json(json.dumps(LEAVES[0]), proof, hashes[2])
    with pytest.raises(ValueError, match=r"^expected_root_hex must be 32 bytes \(64 hex chars\), got 2$"):
        engine.verify_locale_inclusion_json(json.dumps(LEAVES[0]), proof, "abcd")


def test_locale_decode_refusals_carry_the_readers_text(engine):
    def leaf(**over):
        return json.dumps({**LEAVES[0], **over})

    proof = json.dumps(dict(leaf_hash="00" * 32, lang_code="en", sibling_hashes=[], leaf_index=0, tree_size=1))
    cases = [
        (lambda: engine.locale_leaf_hash_hex("{}"), "LocaleLeaf decode: missing field `target` at line 1 column 2"),
        (lambda: engine.locale_leaf_hash_hex(leaf(build_id="b\n1")),
         "LocaleLeaf decode: locale leaf build_id must not contain a line feed"),
        (lambda: engine.verify_locale_inclusion_json('{"target": 7}', proof, "00" * 32),
         "LocaleLeaf decode: invalid type: integer `7`, expected a string at line 1 column 12"),
        (lambda: engine.locale_merkle_root_hex("{}"),
         "leaves array decode: invalid type: map, expected a sequence at line 1 column 0"),
        (lambda: engine.locale_merkle_root_hex('[\n {"target": 1}]'),
         "leaves array decode: invalid type: integer `1`, expected a string at line 2 column 13"),
        (lambda: engine.verify_locale_inclusion_json(leaf(), "{}", "00" * 32),
         "LocaleInclusionProof decode: missing field `leaf_hash` at line 1 column 2"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


# Every argument is converted before any is decoded: a later argument of the
# wrong type is a TypeError even when an earlier one would not decode.
LATE_WRONG_TYPE = [
    ("wrap_dek_for_recipient_b64", ("%%", 5), "dek_b64"),
    ("wrap_dek_for_recipient_v2_b64", ("%%", "%%", 5), "dek_b64"),
    ("initiate_hybrid_kex_b64", ("%%", 5), "recipient_mlkem768_pub_b64"),
    ("respond_hybrid_kex_b64", ("%%", "%%", "%%", 5), "handshake_msg_json"),
    ("respond_classical_kex_b64", ("%%", 5), "handshake_msg_json"),
    ("verify_locale_inclusion_json", ("{}", "{}", 5), "expected_root_hex"),
]


@pytest.mark.parametrize("method, args, param", LATE_WRONG_TYPE)
def test_arguments_are_converted_before_any_is_decoded(engine, method, args, param):
    with pytest.raises(TypeError) as err:
        getattr(engine, method)(*args)
    assert str(err.value) == "'int' object is not an instance of 'str'"
    assert err.value.__notes__ == [f"while processing '{param}'"]


def test_skill_import_refusals_in_order(engine):
    good_ed, good_pq = b64(bytes(32)), b64(bytes(1952))
    manifest = b64(json.dumps({"source": "registry:x"}).encode())
    cases = [
        (("not base64!", b64(bytes(31)), "x"), ValueError, "manifest_bytes_b64 decode: "),
        ((manifest, b64(bytes(31)), "x"), ValueError, "steward_ed25519_pub_b64 must be 32 bytes, got 31"),
        ((manifest, good_ed, "%%"), ValueError, "steward_ml_dsa_65_pub_b64 decode: "),
        ((manifest, good_ed, b64(bytes(1951))), ValueError, "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got 1951"),
        ((manifest, good_ed, good_pq), RuntimeError, "skill_import verify failed: "),
    ]
    for args, exc, prefix in cases:
        with pytest.raises(exc) as err:
            engine.verify_skill_import_manifest_b64(*args)
        assert str(err.value).startswith(prefix), (args[1:], str(err.value))


# --- independent computations: X25519 (RFC 7748) and HKDF-SHA256 (RFC 5869) ---

P25519 = 2**255 - 19


def x25519(k: bytes, u: bytes) -> bytes:
    k_int = int.from_bytes(k, "little")
    k_int &= ~7
    k_int &= ~(128 << 8 * 31)
    k_int |= 64 << 8 * 31
    x1 = int.from_bytes(u, "little") & ((1 << 255) - 1)
    x2, z2, x3, z3, swap = 1, 0, x1, 1, 0
    for t in reversed(range(255)):
        bit = (k_int >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % P25519, (x2 - z2) % P25519
        aa, bb = a * a % P25519, b * b % P25519
        e = (aa - bb) % P25519
        c, d = (x3 + z3) % P25519, (x3 - z3) % P25519
        da, cb = d * a % P25519, c * b % P25519
        x3, z3 = (da + cb) ** 2 % P25519, x1 * (da - cb) ** 2 % P25519
        x2, z2 = aa * bb % P25519, e * (aa + 121665 * e) % P25519
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, P25519 - 2, P25519) % P25519).to_bytes(32, "little")


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    import hashlib
    import hmac
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out, i = out + block, i + 1
    return out[:length]


def test_x25519_reference_matches_rfc_7748():
    assert x25519(ALICE_PRIV, (9).to_bytes(32, "little")) == ALICE_PUB


def test_classical_session_key_from_the_documented_derivation(engine):
    init = json.loads(engine.initiate_classical_kex_b64(b64(ALICE_PUB)))
    eph = base64.b64decode(init["x25519_ephemeral_pub_b64"])
    shared = x25519(ALICE_PRIV, eph)
    want = hkdf_sha256(shared, eph + ALICE_PUB, b"ORVIM-FED-KEX-V1-CLASSICAL", 32)
    assert base64.b64decode(init["session_key_b64"]) == want


def test_coordination_utilities_are_static():
    E = op.Engine
    assert json.loads(E.verify_coord_constants_json()) == {
        "bounded_staleness_secs": 300, "n_regions": 3, "quorum_write_threshold": 2, "regions": ["us", "eu", "apac"],
        "revocation_cache_ttl_secs": 30, "tau_normal_secs": 60, "tau_partial_secs": 300}
    assert E.verify_coord_check_observed_region("eu") is None
    for bad in ("EU", "", "mars"):
        with pytest.raises(ValueError, match="^federation_region_rejected$"):
            E.verify_coord_check_observed_region(bad)

    def ballot(weight, ts, h="aa"):
        return json.dumps({"quorum_weight": weight, "signed_timestamp": ts, "canonical_bytes_hash": h})

    early, late = "2026-01-01T00:00:00Z", "2026-06-01T00:00:00Z"
    cases = [(ballot(3, early), ballot(2, late), -1), (ballot(2, late), ballot(2, early), -1),
             (ballot(2, early, "ab"), ballot(2, early, "aa"), 1), (ballot(1, early), ballot(1, early), 0)]
    for a, b, want in cases:
        assert E.verify_coord_compare_for_merge(a, b) == want
        assert E.verify_coord_compare_for_merge(b, a) == -want
    with pytest.raises(ValueError, match="^b_json decode: "):
        E.verify_coord_compare_for_merge(ballot(1, early), "{}")


# JSON argument records read by their own rules: their names in type
# mismatches, the array form holding every field of a record with required
# fields, and the ballot's first-absent order.
ARGUMENT_RECORD_REFUSALS = [
    ("verify_coord_compare_for_merge", ('{"quorum_weight": 1}', "{}"),
     "a_json decode: missing field `signed_timestamp`"),
    ("verify_coord_compare_for_merge", ('{"quorum_weight": 1, "signed_timestamp": "2026-01-01T00:00:00Z"}', "{}"),
     "a_json decode: missing field `canonical_bytes_hash`"),
    ("federation_list_trusted_keys", ('"x"',), "TrustFilter JSON decode: invalid type: string \"x\", "
                                              "expected struct TrustFilterWire"),
    ("dizadozed_list_goals_json", ("1",), "GoalsFilter JSON decode: invalid type: integer `1`, "
                                         "expected struct GoalsFilterWire"),
    ("add_peer_record_json", ('["p", "k", "agent"]',), "add_peer_record_json decode: invalid length 3, "
                                                        "expected struct AddPeerRecordPayload with 4 elements"),
]


@pytest.mark.parametrize("method, args, prefix", ARGUMENT_RECORD_REFUSALS)
def test_json_argument_records_refuse_by_their_own_rules(node, method, args, prefix):
    e = op.Engine(node.dsn, node.signing_key_id)
    with pytest.raises(ValueError) as info:
        getattr(e, method)(*args)
    assert str(info.value).startswith(prefix), str(info.value)


def test_key_grant_v1_against_an_independent_implementation(engine):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    dek = bytes(range(100, 132))
    info = b"vusk-key-grant/v1"
    # The engine's wrap opened here, from the documented derivation.
    env = json.loads(engine.wrap_dek_for_recipient_b64(b64(ALICE_PUB), b64(dek)))
    eph = base64.b64decode(env["ephemeral_public_key_b64"])
    kek = hkdf_sha256(x25519(ALICE_PRIV, eph), eph + ALICE_PUB, info, 32)
    opened = AESGCM(kek).decrypt(base64.b64decode(env["nonce_b64"]), base64.b64decode(env["ciphertext_b64"]), None)
    assert opened == dek

    # A wrap made here opened by the engine.
    eph_priv = bytes(range(1, 33))
    eph_pub = x25519(eph_priv, (9).to_bytes(32, "little"))
    kek = hkdf_sha256(x25519(eph_priv, ALICE_PUB), eph_pub + ALICE_PUB, info, 32)
    nonce = bytes(12)
    mine = {"ephemeral_public_key_b64": b64(eph_pub), "nonce_b64": b64(nonce),
            "ciphertext_b64": b64(AESGCM(kek).encrypt(nonce, dek, None))}
    assert engine.unwrap_dek_b64(b64(ALICE_PRIV), json.dumps(mine)) == b64(dek)


def test_skill_import_answers_for_a_manifest_signed_by_the_steward(node):
    """The engine's own local keys stand in for the steward: a signed manifest
    is answered with its fields and source kind; a source without a known
    prefix is refused by the manifest check itself, before the signature."""
    steward = node.engine()

    def signed(source):
        m = {"source": source, "skill_manifest_sha256": "ab" * 32, "signer_identity": "steward-1",
             "import_timestamp": "2026-01-02T03:04:05.678Z", "capability_declaration": ["net", "fs"],
             "valid_until": None}
        pre = "\n".join(["orvim.skill_import.v1", f"source={source}", "skill_manifest_sha256=" + "ab" * 32,
                         "signer_identity=steward-1", "import_timestamp=2026-01-02T03:04:05.678Z",
                         'capability_declaration=["fs","net"]', "valid_until="]).encode()
        ed = steward.local_sign(pre)
        m["signature"] = {"classical": b64(ed), "classical_algorithm": "Ed25519",
                          "pqc": b64(steward.local_pqc_sign(pre + ed)), "pqc_algorithm": "ML-DSA-65", "key_id": "s"}
        return b64(json.dumps(m).encode())

    keys = (steward.local_public_key_b64(), steward.local_pqc_public_key_b64())
    assert steward.verify_skill_import_manifest_b64(signed("registry:pypi/x"), *keys) == (
        '{"import_timestamp":"2026-01-02T03:04:05.678Z","signer_identity":"steward-1",'
        '"skill_manifest_sha256":"' + "ab" * 32 + '","source":"Registry","valid":true}')
    with pytest.raises(RuntimeError) as err:
        steward.verify_skill_import_manifest_b64(signed("ftp:x"), *keys)
    assert str(err.value) == ("skill_import verify failed: Integrity check error: SkillImportManifest source prefix "
                              "not in {registry:,direct:,local:}: ftp:x")
