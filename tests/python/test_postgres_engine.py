"""The Engine on either back end from its DSN: the same key calls give the
same answers on a SQLite file and on Postgres, two processes on one Postgres
database see each other's writes, and a DSN password never reaches an
exception. The Postgres server comes from ORVIM_TEST_POSTGRES_DSN, which the
test command sets; each test gets a database of its own."""
import json
import os
import subprocess
import sys
import uuid

import pytest

import orvim_persist as op

SERVER = os.environ.get("ORVIM_TEST_POSTGRES_DSN")
NO_SERVER = "ORVIM_TEST_POSTGRES_DSN is not set: run the tests through scripts/test.sh, which starts a Postgres server"


def with_database(dsn, name):
    head, _, query = dsn.partition("?")
    base = head.rsplit("/", 1)[0]
    return f"{base}/{name}" + (f"?{query}" if query else "")


@pytest.fixture
def pg_dsn():
    if not SERVER:
        pytest.skip(NO_SERVER)
    name = "orvim_py_" + uuid.uuid4().hex[:12]
    subprocess.run(["psql", SERVER, "-qc", f"CREATE DATABASE {name}"], check=True)
    yield with_database(SERVER, name)
    subprocess.run(["psql", SERVER, "-qc", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)"], check=True)


@pytest.fixture(params=["sqlite", "postgres"])
def dsn(request, node):
    if request.param == "sqlite":
        return node.dsn
    return request.getfixturevalue("pg_dsn")


def engine_on(node, dsn):
    return op.Engine(dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed),
                     local_pqc_key_id="local-pq", local_pqc_key_path=str(node.pq_seed))


def test_key_calls_answer_alike_on_both_back_ends(node, dsn):
    e = engine_on(node, dsn)
    key_id = e.register_self_federation_key("steward", "ref:node", roles=["steward"])
    stored = json.loads(e.lookup_public_key(key_id))
    assert stored["key_id"] == key_id
    assert stored["roles"] == ["steward"]
    assert stored["identity_type"] == "steward"
    assert stored["pubkey_ml_dsa_65_base64"] == e.local_pqc_public_key_b64()
    assert e.lookup_public_key("nobody") is None
    # A second self-registration carries a new valid_from: other content
    # under the same key id, refused alike by both back ends.
    with pytest.raises(ValueError, match="^federation_conflict$"):
        e.register_self_federation_key("steward", "ref:node", roles=["steward"])
    assert json.loads(e.lookup_public_key(key_id)) == stored


def test_two_processes_on_one_database_see_each_others_writes(tmp_path, node, pg_dsn):
    script = r"""
import json, os, sys
import orvim_persist as op
mode, dsn, ed, pq, key = sys.argv[1:6]
op._provision_keyring_key("proc-key")
e = op.Engine(dsn, "proc-key", local_key_id="local", local_key_path=ed, local_pqc_key_id="local-pq",
              local_pqc_key_path=pq)
if mode == "write":
    print(e.register_self_federation_key("steward", "ref:writer"))
else:
    print(json.loads(e.lookup_public_key(key) or "null") is not None)
"""
    env = dict(os.environ, ORVIM_DATA_DIR=str(tmp_path / "proc"), ORVIM_KEYRING_DIR=str(tmp_path / "proc-kr"))

    def run(mode, key=""):
        out = subprocess.run([sys.executable, "-c", script, mode, pg_dsn, str(node.ed_seed), str(node.pq_seed), key],
                             env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    key_id = run("write")
    assert run("read", key_id) == "True"
    # And this process, a third engine on the same database, sees it too.
    assert json.loads(engine_on(node, pg_dsn).lookup_public_key(key_id))["key_id"] == key_id


def test_postgres_open_failures_never_show_the_password(node):
    if not SERVER:
        pytest.skip(NO_SERVER)
    secret = "hunter2-not-for-logs"
    at = SERVER.index("@")
    wrong = SERVER[:SERVER.rindex(":", 0, at) + 1] + secret + SERVER[at:]
    for dsn in (wrong, f"postgres://orvim:{secret}@127.0.0.1:1/db?connect_timeout=2"):
        with pytest.raises(RuntimeError) as e:
            op.Engine(dsn, node.signing_key_id)
        assert secret not in str(e.value)
        assert secret not in repr(e.value.args)
        assert str(e.value).startswith("postgres connect: ")
