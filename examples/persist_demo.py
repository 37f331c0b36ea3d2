"""A short tour of the orvim_persist module: open an engine on an embedded
SQLite file in a fresh data directory with generated local key files, sign an
envelope, verify it directly and through the federation directory, and show
that a tampered copy is refused.

The data directory holds private key seeds, so it is created readable by its
owner only and removed when the tour ends, however it ends."""
import base64
import json
import os
import sys
import tempfile

import orvim_persist


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def main() -> int:
    # mkdtemp makes the directory 0700; TemporaryDirectory removes it with
    # the seeds in it on every way out.
    with tempfile.TemporaryDirectory(prefix="orvim-demo-") as data_dir:
        return tour(data_dir)


def write_seed(path: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(os.urandom(32))


def tour(data_dir: str) -> int:
    os.environ["ORVIM_DATA_DIR"] = data_dir
    os.environ["ORVIM_KEYRING_DIR"] = os.path.join(data_dir, "keyring")
    # The demo's keys are throwaway by design: no warning that they live in a
    # temporary folder.
    os.environ["ORVIM_PERSIST_KEYRING_PATH_OK"] = "1"
    # One Ed25519 seed serves as the keyring key of "demo-node" (its file in
    # the keyring folder) and as the engine's local key under the same id.
    os.makedirs(os.environ["ORVIM_KEYRING_DIR"], mode=0o700)
    ed_seed = os.path.join(os.environ["ORVIM_KEYRING_DIR"], "demo-node.ed25519.key")
    pq_seed = os.path.join(data_dir, "local.mldsa65.seed")
    for path in (ed_seed, pq_seed):
        write_seed(path)

    print(f"orvim_persist {orvim_persist.__version__}: data directory {data_dir}")
    engine = orvim_persist.Engine(
        f"sqlite://{os.path.join(data_dir, 'persist.db')}",
        "demo-node",
        local_key_id="demo-node",
        local_key_path=ed_seed,
        local_pqc_key_id="demo-node-pq",
        local_pqc_key_path=pq_seed,
    )
    print(f"engine opened on SQLite; keyring key stored as {engine.keyring_storage_kind()}")
    key_id = engine.register_self_federation_key("node", "demo:node")
    print(f"registered the local hybrid key in the federation directory as {key_id}")

    envelope = {"kind": "note", "text": "hello from the edge", "signed_at": "2026-01-01T00:00:00.000Z",
                "signature": "replaced-by-the-signer"}
    message = engine.canonicalize_envelope_for_signing(json.dumps(envelope))
    ed_sig = engine.local_sign(message)
    pq_sig = engine.local_pqc_sign(message + ed_sig)
    print(f"signed {len(message)} canonical bytes: Ed25519 {len(ed_sig)} bytes + ML-DSA-65 {len(pq_sig)} bytes")

    direct = engine.verify_hybrid(message, b64(ed_sig), b64(pq_sig), engine.local_public_key_b64(),
                                  engine.local_pqc_public_key_b64(), "strict")
    print(f"verify_hybrid (strict): {direct['outcome']}")
    via = engine.verify_hybrid_via_directory(message, key_id, b64(ed_sig), b64(pq_sig), "strict")
    print(f"verify_hybrid_via_directory (strict): {via['outcome']}")

    tampered = message.replace(b"hello", b"HELLO")
    # The engine logs each refusal it makes; this one is the point of the step.
    print("a tampered copy is checked next: the engine's WARN line about it is the refusal it must make",
          flush=True)
    try:
        engine.verify_hybrid_via_directory(tampered, key_id, b64(ed_sig), b64(pq_sig), "strict")
    except ValueError as refusal:
        print(f"tampered copy refused: {refusal}")
    else:
        print("tampered copy was accepted: this is a fault")
        return 1

    engine.close()
    print(f"engine closed: {engine.is_closed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
