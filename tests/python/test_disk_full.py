"""An engine whose SQLite database sits on a file system that fills up: the
blob reads still answer (their access records are dropped), and the writes
that fail say why ("database or disk is full") next to their kind code. When
room comes back, writes succeed again.

The file system is a small tmpfs the test mounts, so the test needs root (or
CAP_SYS_ADMIN) and skips without it."""
import base64
import contextlib
import errno
import hashlib
import json
import os
import sqlite3
import subprocess

import pytest

import orvim_persist

DISK_FULL = "database or disk is full"


@pytest.fixture
def small_disk(tmp_path):
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m,mode=0700", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs (needs root): {done.stderr.strip()}")
    try:
        yield mount
    finally:
        # The engine's files may stay open until its last handle is gone;
        # a lazy unmount detaches the file system now and frees it then.
        orvim_persist.reset_engine()
        subprocess.run(["umount", "--lazy", str(mount)], check=True)


def fill(path):
    """Writes `path` until the file system refuses another byte."""
    with open(path, "wb", buffering=0) as f:
        for block in (1 << 20, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * block)
            except OSError as e:
                assert e.errno == errno.ENOSPC
    assert os.statvfs(path).f_bavail == 0


def warned(capfd, message):
    """Whether a warning line with `message` printed since the last look
    names the full disk (the exception carries only the kind code)."""
    return any(message in line and DISK_FULL in line for line in capfd.readouterr().err.splitlines())


def test_reads_answer_and_writes_name_the_cause_on_a_full_disk(node, small_disk, capfd):
    node.db = small_disk / "node.db"
    e = node.engine()
    try:
        data = bytes(range(256)) * 4
        addr = hashlib.sha256(data).hexdigest()
        body = json.dumps({"inline": base64.b64encode(data).decode()})
        e.store_blob_local_json(json.dumps({"sha256": addr, "body": json.loads(body), "media_type": None}))
        record = bytes([5]) * 32
        symbol = (bytes([1]) * 24, b"sealed symbol", bytes([2]) * 16)
        e.put_scope_blob(record, 0, *symbol, json.dumps({"community_key_id": "c", "epoch": 1}))
        key = e.register_self_federation_key("agent", "ref:self", None, json.dumps({"purpose": "self"}))

        # An empty log, so that the next write must take new space.
        with contextlib.closing(sqlite3.connect(node.db)) as con:
            assert con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
        filler = small_disk / "filler"
        fill(filler)

        assert json.loads(e.get_blob_json(addr)) == json.loads(body)
        assert e.has_blob_json(addr) is True
        assert e.get_blob_range(addr, 10, 13) == data[10:14]
        assert e.get_scope_blob(record, 0) == symbol
        assert e.get_blob_json("00" * 32) is None

        fresh = b"written after the disk filled"
        fresh_payload = json.dumps({"sha256": hashlib.sha256(fresh).hexdigest(),
                                    "body": {"inline": base64.b64encode(fresh).decode()}, "media_type": None})
        with pytest.raises(RuntimeError) as blob_err:
            e.store_blob_local_json(fresh_payload)
        assert str(blob_err.value) == "blob_backend"
        assert warned(capfd, "blob storage error")

        envelope = b'{"text":"hello"}'
        with pytest.raises(RuntimeError) as queue_err:
            e.enqueue_outbound(key, key, "InlineText", "1.0.0", envelope, e.body_sha256(envelope), len(envelope),
                               True, 20, 86400, "2026-03-01T12:00:00+00:00", ack_timeout_seconds=60)
        assert str(queue_err.value) == "outbound_backend"
        assert warned(capfd, "outbound error")

        filler.unlink()
        e.store_blob_local_json(fresh_payload)
        assert e.has_blob_json(hashlib.sha256(fresh).hexdigest()) is True
    finally:
        e.close()
