"""The Python examples of the README run as written, from a folder outside
the checkout, with a home of their own: the first script, the two-node
program (two processes on loopback) and the HTTPS check with curl. Each runs
twice in the same folder, as a user starts it again, and finds its keys and
stores from the first run. A README edit that breaks an example, or a change
of the modules that breaks the README, fails here."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys

import pytest

import orvim_persist

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
TIMEOUT_S = 180


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.S | re.M)


def block(first_line_start):
    found = [b for b in python_blocks() if b.lstrip().startswith(first_line_start)]
    assert len(found) == 1, f"README has {len(found)} python blocks starting {first_line_start!r}"
    return found[0]


@pytest.fixture
def outside(tmp_path):
    """A working folder and a home of their own; the modules found as the test
    finds them (an installed wheel or the build tree)."""
    work, home = tmp_path / "work", tmp_path / "home"
    work.mkdir()
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ORVIM_DATA_DIR", "ORVIM_KEYRING_DIR", "XDG_DATA_HOME"))}
    env.update(HOME=str(home), TMPDIR=str(tmp_path), ORVIM_PERSIST_KEYRING_PATH_OK="1",
               PYTHONPATH=os.path.dirname(orvim_persist.__file__))
    return work, home, env


def run(args, work, env, **kw):
    return subprocess.run([sys.executable, *args], cwd=work, env=env, capture_output=True, text=True,
                          timeout=TIMEOUT_S, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_every_python_block_is_covered():
    firsts = sorted(b.lstrip().splitlines()[0] for b in python_blocks())
    assert firsts == sorted([
        "# first.py: a node whose files all live in ./mynode/",
        "# node.py NAME LISTEN_PORT PEER_NAME PEER_ADDRESS",
        "# https_check.py: an edge with the HTTPS transport, and curl posting to it with a bearer token",
    ])


def test_first_script_keeps_the_node_in_one_folder_and_runs_quietly(outside):
    """The README's first script, run twice on a fresh folder as a newcomer
    runs it: nothing on stderr either time, the same key both times, and the
    whole node (database, key, lock) in ./mynode/, none of it in the home."""
    work, home, env = outside
    del env["ORVIM_PERSIST_KEYRING_PATH_OK"]         # the script says it for itself
    (work / "first.py").write_text(block("# first.py"))
    printed = []
    for start in ("first", "second"):
        proc = run(["first.py"], work, env)
        assert proc.returncode == 0, f"{start} run: {proc.stderr}"
        assert proc.stderr == "", f"{start} run wrote to stderr: {proc.stderr}"
        assert re.fullmatch(r"public key: \S+ signature: 64 bytes\n", proc.stdout), proc.stdout
        printed.append(proc.stdout)
    assert printed[0] == printed[1], "the node's key changed between runs"
    node = work / "mynode"
    for path, mode in ((node, 0o700), (node / "keyring", 0o700), (node / "keyring/mynode.ed25519.key", 0o600),
                       (node / "persist.db", 0o600)):
        assert (path.stat().st_mode & 0o777) == mode, path
    assert (node / ".persist-bootstrap.lock").exists()
    assert list(home.rglob("*")) == [], "the node left files outside its folder"


def test_two_nodes_exchange_durable_texts_on_every_start(outside):
    work, _, env = outside
    (work / "node.py").write_text(block("# node.py"))
    key_ids = []
    for start in ("first", "second"):
        # A port found free can be taken by another program before the node
        # binds it; such a start is made again on fresh ports.
        for _ in range(3):
            a, b = free_port(), free_port()
            first = subprocess.Popen([sys.executable, "node.py", "mynode", str(a), "peer", f"127.0.0.1:{b}"],
                                     cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                second = run(["node.py", "peer", str(b), "mynode", f"127.0.0.1:{a}"], work, env)
                out, err = first.communicate(timeout=TIMEOUT_S)
            finally:
                if first.poll() is None:
                    first.kill()
                    first.wait()
            if "Address already in use" not in err + second.stderr:
                break
        assert first.returncode == 0, f"{start} start: {err}"
        assert second.returncode == 0, f"{start} start: {second.stderr}"
        mine = re.search(r"^mynode: acknowledged=True received=\[\('(peer-\w+)', 'hello from peer'\)\]$", out, re.M)
        theirs = re.search(r"^peer: acknowledged=True received=\[\('(mynode-\w+)', 'hello from mynode'\)\]$",
                           second.stdout, re.M)
        assert mine, f"{start} start: {out}"
        assert theirs, f"{start} start: {second.stdout}"
        key_ids.append((mine.group(1), theirs.group(1)))
    assert key_ids[0] == key_ids[1], "the nodes' key ids changed between starts"


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_https_check_gets_202_and_leaves_no_key_behind_on_every_start(outside, tmp_path):
    work, _, env = outside
    (work / "https_check.py").write_text(block("# https_check.py"))
    for start in ("first", "second"):
        proc = run(["https_check.py"], work, env)
        assert proc.returncode == 0, f"{start} start: {proc.stderr}"
        assert proc.stdout.strip() == "HTTP status 202", f"{start} start: {proc.stdout}{proc.stderr}"
        assert list(tmp_path.glob("orvim-dev-cert-*")) == []


def test_development_key_is_removed_when_the_process_exits_holding_the_edge(outside, tmp_path):
    """A host that never drops its edge (here: C exit() straight away, so the
    interpreter never finalises and no destructor runs) leaves no private key
    in the temporary folder."""
    work, _, env = outside
    script = block("# https_check.py").replace("edge.close()\n", "")
    script += "print('cert held:', os.path.exists(cert), flush=True)\nimport ctypes\nctypes.CDLL(None).exit(0)\n"
    (work / "hold.py").write_text(script)
    proc = run(["hold.py"], work, env)
    assert proc.returncode == 0, proc.stderr
    assert "cert held: True" in proc.stdout
    assert list(tmp_path.glob("orvim-dev-cert-*")) == []


def readme_number(pattern, doc=README):
    m = re.search(pattern, doc.read_text())
    assert m, f"{doc.name}: {pattern}"
    return int(m.group(1))


def test_readme_schema_counts_are_those_of_sqlite(tmp_path):
    db = tmp_path / "fresh.db"
    orvim_persist.Engine(f"sqlite://{db}", "figures").close()
    orvim_persist.reset_engine()
    import sqlite3
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT count(*) FROM orvim_persist_schema_history").fetchone()[0]
    assert rows == readme_number(r"fresh file database with all (\d+) migrations", ROOT / "docs/performance.md")


def test_readme_schema_counts_are_those_of_postgres(pg_dsn):
    orvim_persist.Engine(pg_dsn, "figures").close()
    orvim_persist.reset_engine()

    def one(sql):
        return int(subprocess.run(["psql", pg_dsn, "-Atc", sql], check=True, capture_output=True,
                                  text=True).stdout.strip())

    tables = one("SELECT count(*) FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema IN "
                 "('rododazaz', 'rododazaz_derived', 'rododazaz_secrets', 'orvimgraph', 'dizadozed')")
    migrations = one("SELECT count(*) FROM rododazaz.orvim_persist_schema_history")
    assert tables == readme_number(r"`dizadozed` and (\d+) tables")
    assert migrations == readme_number(r"recording each of (\d+) migrations")
