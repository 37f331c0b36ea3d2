"""What a user of orvim_persist alone sees: the engine's warnings and the
reason behind a refused check reach standard error without any set-up
(ORVIM_PERSIST_LOG changes the level or silences them), and a database that
cannot be opened is refused with SQLite's own reason after the step that
failed. An edge user whose ORVIM_EDGE_LOG cannot be read is told so at
import."""
import os
import subprocess
import sys

import pytest

import orvim_persist

MODULES = os.path.dirname(orvim_persist.__file__)

# A database readable by others, then a refused signature check.
CHILD = r"""
import base64, os, sys, orvim_persist
db = sys.argv[1]
open(db, "wb").close()
os.chmod(db, 0o644)
e = orvim_persist.Engine("sqlite://" + db, "node")
b64 = lambda n: base64.b64encode(bytes(n)).decode()
try:
    e.verify_hybrid(b"message", b64(64), None, b64(32), None, "strict")
except ValueError as x:
    print("raised", x)
e.close()
"""

SHARED = "database file is accessible to other users"
REFUSAL = "verify_hybrid rejected error=crypto: "


@pytest.mark.parametrize("env, shown, hidden", [
    ({}, [SHARED, REFUSAL], []),
    ({"ORVIM_PERSIST_LOG": "error"}, [], [SHARED, REFUSAL]),
    ({"ORVIM_PERSIST_LOG": "off"}, [], [SHARED, REFUSAL]),
    ({"ORVIM_PERSIST_LOG": "info"}, [SHARED, REFUSAL, "signer storage = software_file"], []),
])
def test_warnings_reach_a_user_of_the_persistence_module_alone(tmp_path, env, shown, hidden):
    run_env = dict(os.environ, PYTHONPATH=MODULES, ORVIM_PERSIST_KEYRING_PATH_OK="1", **env)
    run_env.pop("ORVIM_EDGE_LOG", None)
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "x.db")], env=run_env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "raised verify_hybrid_crypto"
    for text in shown:
        assert text in proc.stderr, (text, proc.stderr)
    for text in hidden:
        assert text not in proc.stderr, (text, proc.stderr)
    assert proc.stderr.count(SHARED) <= 1


@pytest.mark.parametrize("make", [
    lambda root: root / "missing" / "x.db",
    lambda root: (root / "file").write_text("") or root / "file" / "x.db",
    lambda root: (root / "dir.db").mkdir() or root / "dir.db",
], ids=["folder missing", "folder is a file", "path is a folder"])
def test_a_database_that_cannot_be_opened_is_refused_with_sqlites_reason(tmp_path, make):
    path = make(tmp_path)
    with pytest.raises(RuntimeError) as info:
        orvim_persist.Engine(f"sqlite://{path}", "node")
    assert str(info.value) == "sqlite open: unable to open database file"
    # Nothing is made in the place of a missing folder.
    assert not (tmp_path / "missing").exists()


EDGE_LOG_WARNING = ('RuntimeWarning: ORVIM_EDGE_LOG="bogus": not a log level; expected one of off, error, warn, '
                    'info, debug, trace; diagnostic events stay off')


@pytest.mark.parametrize("value, warned", [("bogus", True), ("warn", False), ("off", False)])
def test_importing_the_edge_module_warns_of_a_log_level_it_cannot_read(value, warned):
    """The variable is read at import; a value it cannot read leaves events
    off, which would otherwise pass unnoticed (init_edge_runtime refuses it
    too, for those who start an edge)."""
    run_env = dict(os.environ, PYTHONPATH=MODULES, ORVIM_EDGE_LOG=value)
    proc = subprocess.run([sys.executable, "-c", "import orvim_edge; print(orvim_edge.__name__)"], env=run_env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "orvim_edge"
    assert (EDGE_LOG_WARNING in proc.stderr) == warned, proc.stderr
    if warned:
        # Pointing at the line that imports the module, not into the import
        # machinery.
        assert f"<string>:1: {EDGE_LOG_WARNING}" in proc.stderr, proc.stderr


def test_a_file_that_is_no_database_is_refused_and_left_as_it_was(tmp_path):
    path = tmp_path / "notes.db"
    text = "these are notes, not a database\n" * 200
    path.write_text(text)
    path.chmod(0o600)
    with pytest.raises(RuntimeError) as info:
        orvim_persist.Engine(f"sqlite://{path}", "node")
    assert str(info.value) == "sqlite pragmas: file is not a database"
    assert path.read_text() == text


# A log level nobody understands: the import still works (and keeps the
# warnings), every Engine(...) refuses naming the variable.
BAD_LOG_CHILD = r"""
import sys, orvim_persist
for attempt in range(2):
    try:
        orvim_persist.Engine("sqlite::memory:", "node")
    except ValueError as x:
        print("refused", x)
"""


@pytest.mark.parametrize("value", ["bogus", "WARN", "warning"])
def test_an_unknown_log_level_is_refused_at_construction(tmp_path, value):
    run_env = dict(os.environ, PYTHONPATH=MODULES, ORVIM_PERSIST_LOG=value)
    run_env.pop("ORVIM_EDGE_LOG", None)
    proc = subprocess.run([sys.executable, "-c", BAD_LOG_CHILD], env=run_env, capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    want = (f'refused ORVIM_PERSIST_LOG: unknown level "{value}" (expected off, error, warn, info, debug or trace; '
            "read when orvim_persist was imported)")
    assert proc.stdout.splitlines() == [want, want]


def test_a_missing_keyring_key_is_reported_with_its_file_and_folders(tmp_path):
    child = r"""
import orvim_persist
e = orvim_persist.Engine("sqlite::memory:", "node")
try:
    e.public_key_b64()
except RuntimeError as x:
    print("raised", x)
"""
    run_env = dict(os.environ, PYTHONPATH=MODULES, ORVIM_DATA_DIR=str(tmp_path / "data"),
                   XDG_DATA_HOME=str(tmp_path / "xdg"), ORVIM_PERSIST_KEYRING_PATH_OK="1")
    for name in ("ORVIM_EDGE_LOG", "ORVIM_PERSIST_LOG", "ORVIM_KEYRING_DIR"):
        run_env.pop(name, None)
    proc = subprocess.run([sys.executable, "-c", child], env=run_env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "raised public_key: Key not found: node"
    fields = (f"key_file=node.ed25519.key folder={tmp_path / 'data' / 'keyring'} "
              f"also_looked_in={tmp_path / 'xdg' / 'orvim' / 'keyring'}")
    # Once when the engine starts, once beside the refusal.
    assert proc.stderr.count(fields) == 2, proc.stderr


# An engine and an edge on folders that may not exist yet.
FIRST_START_CHILD = r"""
import sys, orvim_edge, orvim_persist
dsn, key_id, ed_seed, pq_seed, identity, port = sys.argv[1:7]
engine = orvim_persist.Engine(dsn, key_id, local_key_id="local", local_key_path=ed_seed,
                              local_pqc_key_id="local-pq", local_pqc_key_path=pq_seed)
with orvim_edge.init_edge_runtime(engine, identity, listen_addr="127.0.0.1:" + port):
    pass
print("up")
"""


def test_a_new_data_folder_and_a_new_identity_are_announced_once(tmp_path):
    """A mistyped ORVIM_DATA_DIR or identity path gives a new, empty node;
    whoever starts it sees that at the default log level, with the path."""
    import socket
    from conftest import Node
    node = Node(tmp_path)
    data = tmp_path / "fresh" / "data"
    identity = tmp_path / "fresh" / "id" / "transport.identity"
    env = dict(os.environ, PYTHONPATH=MODULES, ORVIM_DATA_DIR=str(data), ORVIM_PERSIST_KEYRING_PATH_OK="1")
    for name in ("ORVIM_EDGE_LOG", "ORVIM_PERSIST_LOG"):
        env.pop(name, None)
    said = []
    for _ in range(2):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.run([sys.executable, "-c", FIRST_START_CHILD, node.dsn, node.signing_key_id,
                               str(node.ed_seed), str(node.pq_seed), str(identity), str(port)],
                              env=env, capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and proc.stdout.strip() == "up", proc.stderr
        said.append(proc.stderr)
    first, second = said
    for text, path in (("created a new data folder", data), ("created a new identity", identity)):
        [line] = [line for line in first.splitlines() if text in line]
        assert str(path) in line, line
        assert text not in second, second


def test_an_engine_without_local_keys_refuses_self_registration_yet_runs_an_edge(node, tmp_path):
    import socket
    import orvim_edge
    engine = orvim_persist.Engine(node.dsn, node.signing_key_id)
    # A directory failure: the kind code alone, as every directory refusal.
    with pytest.raises(RuntimeError) as info:
        engine.register_self_federation_key("steward", "ref:node")
    assert str(info.value) == "federation_backend"
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # Without local keys the edge still runs: the keyring key signs, classical only.
    with orvim_edge.init_edge_runtime(engine, str(tmp_path / "transport.identity"),
                                      listen_addr=f"127.0.0.1:{port}") as edge:
        assert edge.signer_key_id()


@pytest.mark.parametrize("value, error", [
    ("64MiB", None),
    ("lots", 'ORVIM_HTTPS_BODY_MEMORY_BYTES: invalid byte size "lots": no numeric component'),
    ("0", 'ORVIM_HTTPS_BODY_MEMORY_BYTES: "0" is zero bytes; a size above zero is needed'),
])
def test_https_body_memory_takes_a_size_like_every_size_setting(node, tmp_path, monkeypatch, value, error):
    """The same rule and the same exception as the engine's sizes
    (ORVIM_PERSIST_CACHE_BYTES=64MiB), with the value shown."""
    import socket
    import orvim_edge
    monkeypatch.setenv("ORVIM_HTTPS_BODY_MEMORY_BYTES", value)
    engine = node.engine()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    args = dict(disable_reticulum=True, https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                https_bearer_secret=b"s")
    if error is None:
        with orvim_edge.init_edge_runtime(engine, str(tmp_path / "transport.identity"), **args):
            pass
    else:
        with pytest.raises(ValueError) as info:
            orvim_edge.init_edge_runtime(engine, str(tmp_path / "transport.identity"), **args)
        assert str(info.value) == error


READONLY_CHILD = r"""
import sys, orvim_persist
try:
    orvim_persist.Engine("sqlite://" + sys.argv[1], "node").close()
    print("opened")
except RuntimeError as e:
    print("refused", e)
"""


def test_an_existing_database_in_a_folder_made_read_only_is_refused(tmp_path):
    """The open writes beside the file (its -wal and -shm files), so a
    folder made read-only refuses it with SQLite's text. Root may write
    anywhere, so as root the child runs without the right to override file
    permissions."""
    import shutil
    folder = tmp_path / "db"
    folder.mkdir(mode=0o755)
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("running as root without setpriv: folder permissions would not apply")
        prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]

    def run():
        env = dict(os.environ, PYTHONPATH=MODULES, ORVIM_PERSIST_KEYRING_PATH_OK="1", ORVIM_PERSIST_LOG="off")
        proc = subprocess.run([*prefix, sys.executable, "-c", READONLY_CHILD, str(folder / "node.db")], env=env,
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.strip()

    assert run() == "opened"
    folder.chmod(0o555)
    try:
        answer = run()
    finally:
        folder.chmod(0o755)
    assert answer == "refused sqlite pragmas: attempt to write a readonly database", answer


# Opens the engine, then dies the way a crash does: the -wal file stays.
CRASH_CHILD = r"""
import os, signal, sys, orvim_persist
orvim_persist.Engine("sqlite://" + sys.argv[1], "node")
os.kill(os.getpid(), signal.SIGKILL)
"""


def open_as_a_plain_user(path, child=READONLY_CHILD):
    """Runs `child` on `path` in a process that file permissions bind (as
    root: without the rights to override them); its printed answer."""
    import shutil
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("running as root without setpriv: folder permissions would not apply")
        prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
    env = dict(os.environ, PYTHONPATH=MODULES, ORVIM_PERSIST_KEYRING_PATH_OK="1", ORVIM_PERSIST_LOG="off")
    proc = subprocess.run([*prefix, sys.executable, "-c", child, str(path)], env=env, capture_output=True,
                          text=True, timeout=120)
    return proc.stdout.strip()


def wal_copied_into_a_read_only_folder(root):
    """A database and the -wal file a crash left, copied as those two files
    (the -shm index is SQLite's to rebuild) into a folder then made
    read-only."""
    folder = root / "db"
    folder.mkdir(mode=0o755)
    open_as_a_plain_user(folder / "node.db", CRASH_CHILD)
    assert (folder / "node.db-wal").stat().st_size > 0
    (folder / "node.db-shm").unlink()
    folder.chmod(0o555)
    return folder / "node.db", folder


def folder_behind_a_locked_one(root):
    locked = root / "locked"
    (locked / "db").mkdir(parents=True)
    locked.chmod(0)
    return locked / "db" / "node.db", locked


@pytest.mark.parametrize("make, message", [
    # The file opens, but the -shm index its -wal needs cannot be made:
    # SQLite's "unable to open database file" comes from the first statement.
    (wal_copied_into_a_read_only_folder, "sqlite pragmas: unable to open database file"),
    (folder_behind_a_locked_one, "sqlite open: unable to open database file"),
], ids=["database and wal in a read-only folder", "folder behind a locked one"])
def test_a_database_this_user_may_not_reach_or_write_is_refused_at_the_step_that_failed(tmp_path, make, message):
    path, locked = make(tmp_path)
    try:
        answer = open_as_a_plain_user(path)
    finally:
        locked.chmod(0o755)
    assert answer == f"refused {message}", answer


def test_a_database_on_a_read_only_file_system_is_refused_and_left_as_it_was(tmp_path):
    """The open writes beside the file, which no user may do there. The file
    system is a tmpfs the test mounts and remounts read-only (root only)."""
    mount = tmp_path / "ro"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mount)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs (needs root): {done.stderr.strip()}")
    try:
        path = mount / "node.db"
        orvim_persist.Engine(f"sqlite://{path}", "node").close()
        orvim_persist.reset_engine()
        written = path.read_bytes()
        subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True)
        with pytest.raises(RuntimeError) as info:
            orvim_persist.Engine(f"sqlite://{path}", "node")
        assert str(info.value) == "sqlite pragmas: unable to open database file"
        assert path.read_bytes() == written
    finally:
        orvim_persist.reset_engine()
        subprocess.run(["umount", "--lazy", str(mount)], check=True)
