"""Behaviours that a review of the module against its contract found wrong
or untested: the scoring-factor stream's async protocol, fresh disk-pressure
readings, the member rules of validate_envelope_canonical_form, the consumer
registry, the scrubber of an attaching construction and the runtime's end
with its last executor capsule."""
import gc
import os
import time

import pytest

import orvim_persist as op


def test_stream_async_protocol_lives_in_the_type_slots():
    # `async for` consults the type's slots, not attributes: a plain method
    # named __anext__ would be listed yet leave the object un-iterable.
    cls = op.ScoringFactorStream
    for name in ("__aiter__", "__anext__", "__iter__", "__next__", "__len__"):
        assert type(cls.__dict__[name]).__name__ == "wrapper_descriptor", name


def test_disk_pressure_state_reads_the_disk_now(node, tmp_path):
    later = tmp_path / "mounted-later"
    e = node.engine(disk_pressure={"monitor_path": str(later)})
    before = e.disk_pressure_state()
    # Nothing could be read at construction: the monitor still shows its
    # initial snapshot.
    assert before["active"] is True and before["free_bytes"] == 2**64 - 1
    later.mkdir()
    # The poller waits 30 s between readings; the call itself must read.
    after = e.disk_pressure_state()
    assert after["active"] is True and after["free_bytes"] < 2**64 - 1


NOW = "2026-01-01T00:00:00.000Z"

# (envelope, None when it passes, else the start of the ValueError message)
MEMBER_RULES = [
    ('{"persist_row_hash": "ABCD"}', "canonicalization_hex: "),
    ('{"persist_row_hash": "abcd"}', None),
    ('{"content_hash_b": "abc"}', "canonicalization_hex: "),
    ('{"hash": "0G"}', "canonicalization_hex: "),
    ('{"digest_hex": "ab"}', None),
    ('{"signature_pqc": "ABCDEF"}', "canonicalization_hex: "),
    ('{"scrub_signature_classical": "q83v+w=="}', None),
    ('{"signature": ""}', None),
    ('{"nested": [{"key_hash": "AB"}]}', "canonicalization_hex: "),
    ('{"note": "ABCD", "valid_from": "2026-01-01T00:00:00.000Z"}', None),
    ('{"valid_from": "2026-01-01"}', "canonicalization_timestamp: "),
    ('{"seen_at": "2026-01-01T00:00:00Z"}', "canonicalization_timestamp: "),
    # Members are visited in key order: "a_hash" fails before "b_at" is read.
    ('{"b_at": "bad", "a_hash": "X"}', 'canonicalization_hex: QJT §0.6 invalid hex: "X"'),
    ('{"signed_at": "2026-01-01T00:05:00.500Z"}', "signed_at_in_future: "),
]


@pytest.mark.parametrize("envelope,refusal", MEMBER_RULES)
def test_validate_envelope_member_rules(node, envelope, refusal):
    e = node.engine()
    if refusal is None:
        assert e.validate_envelope_canonical_form(envelope, NOW) is None
    else:
        with pytest.raises(ValueError) as err:
            e.validate_envelope_canonical_form(envelope, NOW)
        assert str(err.value).startswith(refusal)


def test_reregistered_consumer_leaves_with_one_deregistration(node):
    e = node.engine()
    e.register_consumer("adapter")
    e.register_consumer("adapter", ["orvimgraph"])  # replaces the entry
    e.register_consumer("other")
    with pytest.raises(RuntimeError) as err:
        e.close()
    assert str(err.value).startswith("close() refused — 2 consumer(s) still registered: [adapter, other].")
    assert e.deregister_consumer("adapter") and e.deregister_consumer("other")
    assert e.consumer_count == 0
    e.close()
    assert e.is_closed


def test_an_attaching_construction_keeps_the_builders_scrubber(node):
    from test_debug_canonicalize import batch_body, make_trace

    body = batch_body([make_trace("t1", level="detailed"), make_trace("t2", level="detailed")], level="detailed")
    calls = []
    built = node.engine(scrubber=lambda b: (calls.append("builder"), (b, 1))[1])
    attached = node.engine(scrubber=lambda b: (calls.append("attacher"), (b, 2))[1])
    # Rows an edge vouched for are scrubbed like any other batch.
    assert attached.receive_and_persist(body, pre_verified=True)["scrubbed_fields"] == 1
    assert built.receive_and_persist(body, pre_verified=True)["scrubbed_fields"] == 1
    assert calls == ["builder", "builder"]


def native_threads():
    return len(os.listdir("/proc/self/task"))


def threads_settle_at(n, seconds=5):
    """A joined thread can still be listed for a moment after its join."""
    end = time.monotonic() + seconds
    while native_threads() != n and time.monotonic() < end:
        time.sleep(0.01)
    return native_threads() == n


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count native threads")
def test_last_executor_capsule_tears_the_runtime_down(node):
    gc.collect()
    before = native_threads()
    e = node.engine(pqc=False)
    caps = [e.executor_capsule(), e.executor_capsule()]
    assert native_threads() > before
    del e
    op.reset_engine()
    gc.collect()
    # The store (and its checkpointer thread) is gone; the runtime's workers
    # are held by the capsules.
    held = native_threads()
    assert held > before
    caps.pop()
    gc.collect()
    assert native_threads() == held  # one capsule still holds the runtime
    caps.pop()
    gc.collect()
    assert threads_settle_at(before)


def test_a_data_dir_that_cannot_exist_only_skips_the_bootstrap_lock(node, tmp_path, monkeypatch):
    blocker = tmp_path / "a-file"
    blocker.write_bytes(b"")
    monkeypatch.setenv("ORVIM_DATA_DIR", str(blocker / "data"))
    e = node.engine(pqc=False)
    assert not e.is_closed and len(e.local_sign(b"m")) == 64
    assert not (blocker / "data").exists()


def test_an_empty_data_dir_puts_the_bootstrap_lock_in_the_working_directory(node, tmp_path, monkeypatch):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.setenv("ORVIM_DATA_DIR", "")
    e = node.engine(pqc=False)
    assert not e.is_closed
    assert (cwd / ".persist-bootstrap.lock").is_file()
