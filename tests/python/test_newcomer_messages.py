"""What a user of orvim_persist alone sees: the engine's warnings and the
reason behind a refused check reach standard error without any set-up
(ORVIM_PERSIST_LOG changes the level or silences them), and a database that
cannot be opened is named with the reason. An edge user whose ORVIM_EDGE_LOG
cannot be read is told so at import."""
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


@pytest.mark.parametrize("make, reason", [
    (lambda root: root / "missing" / "x.db", "its folder {parent} does not exist; create it first (for example with "
                                             "mode 0700)"),
    (lambda root: (root / "file").write_text("") or root / "file" / "x.db", "{parent} is not a folder"),
    (lambda root: (root / "dir.db").mkdir() or root / "dir.db", "the path names a folder, not a file"),
])
def test_a_database_that_cannot_be_opened_is_named_with_the_reason(tmp_path, make, reason):
    path = make(tmp_path)
    with pytest.raises(RuntimeError) as info:
        orvim_persist.Engine(f"sqlite://{path}", "node")
    assert str(info.value) == (f"sqlite open: unable to open database file ({path}): "
                               + reason.format(parent=path.parent))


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


def test_a_file_that_is_no_database_is_named(tmp_path):
    path = tmp_path / "notes.db"
    path.write_text("these are notes, not a database\n" * 200)
    path.chmod(0o600)
    with pytest.raises(RuntimeError) as info:
        orvim_persist.Engine(f"sqlite://{path}", "node")
    assert str(info.value) == (f"sqlite pragmas: file is not a database ({path}): the file exists but is not a SQLite "
                               "database (or is damaged); point the DSN at a SQLite database, or at a path where no "
                               "file exists yet to create one")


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
