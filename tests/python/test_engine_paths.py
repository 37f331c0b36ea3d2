"""File names given to the constructor: a NUL character is refused the way
Python's open() refuses it (the system would read the name only up to the
NUL and open another file), and a key path that is not a regular file fails
at once instead of blocking the constructor."""
import os
import sys
import threading
import time

import pytest

import orvim_persist as op
from conftest import persist_test_hooks


def nul_cases(node):
    db = str(node.db)
    return {
        "dsn": dict(dsn=f"sqlite://{db}\0.other"),
        "local_key_path": dict(local_key_path=f"{node.ed_seed}\0.other"),
        "local_pqc_key_path": dict(local_pqc_key_path=f"{node.pq_seed}\0.other"),
        "disk_pressure": dict(disk_pressure={"monitor_path": f"{node.root}\0/other"}),
    }


@pytest.mark.parametrize("param", ["dsn", "local_key_path", "local_pqc_key_path", "disk_pressure"])
def test_nul_in_a_file_name_is_refused_before_anything_opens(node, param):
    kw = nul_cases(node)[param]
    dsn = kw.pop("dsn", node.dsn)
    args = dict(local_key_id="local", local_key_path=str(node.ed_seed), local_pqc_key_id="local-pq",
                local_pqc_key_path=str(node.pq_seed))
    args.update(kw)
    with pytest.raises(ValueError) as info:
        op.Engine(dsn, node.signing_key_id, **args)
    assert str(info.value) == "embedded null byte"
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == [f"while processing '{param}'"]
    # Nothing was opened or created: no database file, and no engine holds
    # the process (another configuration still builds one).
    assert not node.db.exists()
    other = op.Engine("sqlite::memory:", "other-key")
    assert not other.is_closed


@pytest.mark.parametrize("param", ["local_key_path", "local_pqc_key_path"])
def test_key_path_naming_a_fifo_fails_at_once(node, param):
    fifo = node.root / "seed.fifo"
    os.mkfifo(fifo)

    # Should the constructor block on the FIFO, a writer shows up after a
    # while so the test fails on the time taken instead of hanging.
    def unblock():
        time.sleep(10)
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass

    threading.Thread(target=unblock, daemon=True).start()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="not a regular file"):
        node.engine(**{param: str(fifo)})
    assert time.monotonic() - start < 5


def test_the_keyring_follows_the_data_dir_and_keeps_a_key_from_the_former_default(tmp_path, monkeypatch):
    # conftest points ORVIM_DATA_DIR at tmp_path; the keyring folder is left
    # to the engine here.
    monkeypatch.delenv("ORVIM_KEYRING_DIR")
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    former = tmp_path / "xdg" / "orvim" / "keyring"

    # A new key goes under the data folder.
    assert persist_test_hooks().provision_keyring_key("fresh") is True
    e = op.Engine("sqlite::memory:", "fresh")
    assert e.keyring_path() == str(tmp_path / "keyring" / "fresh.ed25519.key")
    assert (tmp_path / "keyring" / "fresh.ed25519.key").exists()
    assert e.public_key_b64()
    e.close()

    # A key made earlier in the per-user folder is used where it is, not
    # moved and not replaced by a new one.
    former.mkdir(parents=True)
    (former / "old.ed25519.key").write_bytes(bytes(range(32)))
    assert persist_test_hooks().provision_keyring_key("old") is False
    e = op.Engine("sqlite::memory:", "old")
    assert e.keyring_path() == str(former / "old.ed25519.key")
    assert e.public_key_b64()
    assert not (tmp_path / "keyring" / "old.ed25519.key").exists()
