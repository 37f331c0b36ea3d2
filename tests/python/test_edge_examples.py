"""The edge module's examples run on its public surface alone and leave
nothing behind in the temporary directory: the A/V tour (the relay's node
storage) and the two-edge demo (two data directories with their key seeds,
databases and transport identities)."""
import ast
import os
import pathlib
import re
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
DEMO = EXAMPLES / "av_relay_demo.py"
TWO_EDGES = EXAMPLES / "two_edges_demo.py"


def test_edge_demos_use_only_public_names():
    for demo in (DEMO, TWO_EDGES):
        private = sorted({node.attr for node in ast.walk(ast.parse(demo.read_text()))
                          if isinstance(node, ast.Attribute) and node.attr.startswith("_")
                          and not node.attr.startswith("__")})
        assert private == [], demo


def test_av_demo_runs_and_leaves_nothing_behind(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("ORVIM_EDGE_LOG", None)
    proc = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert warnings_and_errors(proc.stderr) == [], proc.stderr
    out = proc.stdout
    assert "chunk 1 layer (1, 0, 0): relay forwarded to ['bob']" in out
    assert "with the old epoch key she is refused: inner AEAD failed" in out
    assert "a tampered chunk is refused" in out and "UNEXPECTED" not in out
    assert list(tmp_path.iterdir()) == []


def warnings_and_errors(text):
    return [line for line in text.splitlines() if line.startswith(("WARN ", "ERROR "))]


def test_two_edges_demo_shows_the_exchange_and_leaves_nothing_behind(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("ORVIM_EDGE_LOG", None)  # what a user sees by default
    proc = subprocess.run([sys.executable, str(TWO_EDGES)], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # A successful run warns of nothing but what it shows and says so beside:
    # each edge's first start making its identity, and the refused tampered
    # copy.
    made = "WARN orvim_edge::transport::reticulum: created a new identity"
    warned = warnings_and_errors(proc.stderr)
    assert [w for w in warned if not w.startswith(made)] == [
        "WARN orvim_persist: verify_hybrid_via_directory rejected error=crypto: Classical signature verification "
        "failed: Ed25519 kind=verify_hybrid_crypto"], proc.stderr
    assert sum(w.startswith(made) for w in warned) == 2, proc.stderr
    for name in ("alice", "bob"):
        assert (f"{name}'s edge starts for the first time: the WARN line that follows says it made its transport "
                "identity") in proc.stderr
        assert any(w.startswith(made) and w.endswith(f"/{name}/transport.identity") for w in warned), proc.stderr
    assert ("Bob checks a tampered copy next: the engine's WARN line about it is the refusal it must make\nWARN "
            "orvim_persist: verify_hybrid_via_directory rejected") in proc.stderr
    out = proc.stdout
    alice = re.search(r"listens on 127\.0\.0\.1:\d+ as (alice-\S+)", out).group(1)
    bob = re.search(r"as (bob-\S+)", out).group(1)
    assert f"Alice's handler got 'hello Alice, this is Bob' from {bob}, after her edge verified it" in out
    assert f"Bob's handler got 'hello Bob, this is Alice' from {alice}, after his edge verified it" in out
    assert "acknowledged=True" in out
    assert f"sender key id      {alice}" in out
    assert ("Ed25519 half       64 bytes, ML-DSA-65 half 3309 bytes: hybrid_verified (strict policy, both halves "
            "required)") in out
    assert f"trust decision     confirmed: key rooted at steward {alice}" in out
    assert "tampered copy      text 'a forged hello' refused: verify_hybrid_crypto" in out
    assert "fault" not in out
    assert list(tmp_path.iterdir()) == []
