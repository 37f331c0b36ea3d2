"""Shared fixtures: every test gets its own data and keyring directories and
starts and ends with no engine in the process."""
import base64
import importlib
import os
import pathlib
import subprocess
import sys
import uuid

import pytest

# Some tests start Python children in their own folders: a relative
# PYTHONPATH (PYTHONPATH=build/release/python) must still name the modules
# there, so it is made absolute before any child is started.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep) if p)

import orvim_persist  # noqa: E402

# A test-only module built beside the others (keyring provisioning, the
# error-class table); children started by a test find it too.
HOOKS_DIR = str(pathlib.Path(orvim_persist.__file__).resolve().parent.parent / "testing")
if HOOKS_DIR not in sys.path:
    sys.path.append(HOOKS_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), HOOKS_DIR) if p)


def persist_test_hooks():
    return importlib.import_module("persist_test_hooks")


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Node:
    """Paths and arguments for an engine on a SQLite file in a fresh data
    directory, with generated local Ed25519 and ML-DSA-65 seed files."""

    def __init__(self, root):
        self.root = root
        self.db = root / "node.db"
        self.ed_seed = root / "local.ed25519.seed"
        self.pq_seed = root / "local.mldsa65.seed"
        self.ed_seed.write_bytes(os.urandom(32))
        self.pq_seed.write_bytes(os.urandom(32))
        self.signing_key_id = "node-key"
        persist_test_hooks().provision_keyring_key(self.signing_key_id)

    @property
    def dsn(self):
        return f"sqlite://{self.db}"

    def engine(self, pqc=True, **kw):
        args = dict(local_key_id="local", local_key_path=str(self.ed_seed))
        if pqc:
            args.update(local_pqc_key_id="local-pq", local_pqc_key_path=str(self.pq_seed))
        args.update(kw)
        return orvim_persist.Engine(self.dsn, self.signing_key_id, **args)


@pytest.fixture(autouse=True)
def isolated_env(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVIM_DATA_DIR", str(tmp_path))
    monkeypatch.setenv("ORVIM_KEYRING_DIR", str(tmp_path / "keyring"))
    for var in list(os.environ):
        if var.startswith("ORVIM_PERSIST_"):
            monkeypatch.delenv(var)
    orvim_persist.reset_engine()
    yield
    orvim_persist.reset_engine()


@pytest.fixture
def node(tmp_path):
    return Node(tmp_path)


SERVER = os.environ.get("ORVIM_TEST_POSTGRES_DSN")
NO_SERVER = "ORVIM_TEST_POSTGRES_DSN is not set: run the tests through scripts/test.sh, which starts a Postgres server"


def with_database(dsn, name):
    head, _, query = dsn.partition("?")
    base = head.rsplit("/", 1)[0]
    return f"{base}/{name}" + (f"?{query}" if query else "")


@pytest.fixture
def pg_dsn():
    """A database of its own on the test server, dropped afterwards (skips without a server)."""
    if not SERVER:
        pytest.skip(NO_SERVER)
    name = "orvim_py_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", SERVER, "-qc", f"CREATE DATABASE {name}"], check=True)
    yield with_database(SERVER, name)
    subprocess.run(["psql", SERVER, "-qc", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=True)
