"""The persistence demo runs on the public surface of the module alone and
leaves nothing behind: its data directory holds private key seeds."""
import ast
import os
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "persist_demo.py"


def test_demo_uses_only_public_names():
    private = sorted({node.attr for node in ast.walk(ast.parse(DEMO.read_text()))
                      if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__")})
    assert private == []


def test_demo_runs_and_removes_its_data_directory(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "verify_hybrid_via_directory (strict): hybrid_verified" in proc.stdout
    assert "tampered copy refused" in proc.stdout
    # Nothing is warned of but the refusal the demo shows (announced just
    # before it on standard output).
    assert [line for line in proc.stderr.splitlines() if line.startswith(("WARN ", "ERROR "))] == [
        "WARN orvim_persist: verify_hybrid_via_directory rejected error=crypto: Classical signature verification "
        "failed: Ed25519 kind=verify_hybrid_crypto"], proc.stderr
    assert "the engine's WARN line about it is the refusal it must make\ntampered copy refused" in proc.stdout
    assert list(tmp_path.iterdir()) == []
