"""The A/V tour of the edge module runs on its public surface alone and
leaves nothing behind in the temporary directory (the relay's node storage)."""
import ast
import os
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "av_relay_demo.py"


def test_av_demo_uses_only_public_names():
    private = sorted({node.attr for node in ast.walk(ast.parse(DEMO.read_text()))
                      if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__")})
    assert private == []


def test_av_demo_runs_and_leaves_nothing_behind(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.run([sys.executable, str(DEMO)], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert "chunk 1 layer (1, 0, 0): relay forwarded to ['bob']" in out
    assert "with the old epoch key she is refused: inner AEAD failed" in out
    assert "a tampered chunk is refused" in out and "UNEXPECTED" not in out
    assert list(tmp_path.iterdir()) == []
