"""The trace batch scrubber hook: a Python callable given to Engine(scrubber=)
scrubs each batch above the generic level; answers that change what a
scrubber may not change are refused with exact texts. Driven through the
diagnostic Engine._scrub_batch until trace ingest calls the scrubber."""
import gc
import json
import sys
import threading
import weakref

import pytest

import orvim_persist as op
from test_debug_canonicalize import batch_body, make_trace

DASH = "\u2014"


def two_trace_body(level="detailed"):
    return batch_body([make_trace("t1", level=level), make_trace("t2", level=level)], level=level)


def normalised(body):
    """The batch as the engine writes it back: compact, keys sorted."""
    return json.dumps(json.loads(body), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Recorder:
    """A scrubber that records what it was given and answers `answer(batch)`."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def __call__(self, batch):
        self.seen.append(batch)
        return self.answer(batch)


def scrub_engine(node, answer):
    rec = Recorder(answer)
    return node.engine(scrubber=rec), rec


def test_generic_level_never_calls_the_scrubber(node):
    e, rec = scrub_engine(node, lambda b: pytest.fail("called"))
    body = two_trace_body(level="generic")
    assert e._scrub_batch(body) == (0, normalised(body))
    assert rec.seen == []


def test_unchanged_batch_passes_and_the_callable_sees_the_batch_dict(node):
    e, rec = scrub_engine(node, lambda b: (b, 0))
    body = two_trace_body()
    assert e._scrub_batch(body) == (0, normalised(body))
    [given] = rec.seen
    assert sorted(given) == ["batch_timestamp", "consent_timestamp", "events", "trace_level", "trace_schema_version"]
    assert [ev["trace"]["trace_id"] for ev in given["events"]] == ["t1", "t2"]


def test_scrubbed_content_replaces_the_batch(node):
    def scrub(b):
        for ev in b["events"]:
            ev["trace"]["components"][0]["data"] = {"z": "[redacted]"}
        b["events"].reverse()
        b["correlation_metadata"] = {"user_location": "somewhere"}
        return b, 2

    e, _ = scrub_engine(node, scrub)
    count, text = e._scrub_batch(two_trace_body())
    out = json.loads(text)
    assert count == 2
    assert [ev["trace"]["trace_id"] for ev in out["events"]] == ["t2", "t1"]
    assert out["events"][0]["trace"]["components"][0]["data"] == {"z": "[redacted]"}
    assert out["correlation_metadata"] == {"user_location": "somewhere"}


def drop_event(b):
    b["events"].pop()
    return b


def with_level(b, level):
    b["trace_level"] = level
    return b


def with_version(b, version):
    b["trace_schema_version"] = version
    return b


@pytest.mark.parametrize(
    "answer, message",
    [
        (lambda b: b, "scrubber return shape: TypeError: expected a tuple (batch, count), got 'dict'"),
        (lambda b: [b, 0], "scrubber return shape: TypeError: expected a tuple (batch, count), got 'list'"),
        (lambda b: (b,), "scrubber return shape: ValueError: expected a tuple of length 2, got length 1"),
        (lambda b: (b, -1), "scrubber return shape: OverflowError: "),
        (lambda b: (b, 2**64), "scrubber return shape: OverflowError: "),
        (lambda b: (b, 1.0), "scrubber return shape: TypeError: "),
        (lambda b: (drop_event(b), 0), f"scrubber altered events[] count {DASH} rejected"),
        (lambda b: (with_level(drop_event(b), "full_traces"), 0), f"scrubber altered trace_level {DASH} rejected"),
        (lambda b: (with_level(with_version(b, "2.7.9"), "generic"), 0),
         f"scrubber altered trace_schema_version {DASH} rejected"),
        (lambda b: ({k: v for k, v in b.items() if k != "events"}, 0), "missing field `events`"),
        (lambda b: (object(), 0), "json.dumps: TypeError: Object of type object is not JSON serializable"),
        (lambda b: (with_level(b, "secret"), 0),
         "unknown variant `secret`, expected one of `generic`, `detailed`, `full_traces`"),
    ],
)
def test_refused_answers(node, answer, message):
    e, _ = scrub_engine(node, answer)
    with pytest.raises(ValueError) as info:
        e._scrub_batch(two_trace_body())
    assert str(info.value).startswith(message)
    if message.endswith(": "):
        assert len(str(info.value)) > len(message)


def test_a_raising_scrubber_leaves_no_exception_pending(node):
    def boom(b):
        raise ValueError("no scrubbing today")

    e, _ = scrub_engine(node, boom)
    with pytest.raises(ValueError) as info:
        e._scrub_batch(two_trace_body())
    assert str(info.value) == "scrubber call: ValueError: no scrubbing today"
    assert sys.exc_info() == (None, None, None)
    # The interpreter is in a clean state: the next calls work.
    assert len(e.body_sha256(b"x")) == 32
    e2 = node.engine(scrubber=1)  # another handle on the same engine: the first scrubber stays
    with pytest.raises(ValueError, match="^scrubber call: ValueError: no scrubbing today$"):
        e2._scrub_batch(two_trace_body())


def test_a_non_callable_scrubber_fails_at_the_call(node):
    e = node.engine(scrubber=42)
    with pytest.raises(ValueError, match="^scrubber call: TypeError: 'int' object is not callable$"):
        e._scrub_batch(two_trace_body())


def test_no_scrubber_means_the_built_in_one(node):
    e = node.engine()
    body = two_trace_body()
    assert e._scrub_batch(body) == (0, normalised(body))
    with pytest.raises(ValueError, match="^missing required field: events$"):
        e._scrub_batch(batch_body([]))


def test_references_are_released_on_every_path(node):
    answer_obj = {"not": "a batch"}
    calls = {"n": 0}

    def scrub(b):
        calls["n"] += 1
        if calls["n"] % 2:
            return (b, 0)
        return (answer_obj, 1)  # refused: missing field `events`

    e = node.engine(scrubber=scrub)
    scrub_refs = sys.getrefcount(scrub)
    answer_refs = sys.getrefcount(answer_obj)
    refused = 0
    for _ in range(20):
        try:
            e._scrub_batch(two_trace_body())
        except ValueError:
            refused += 1
    assert (calls["n"], refused) == (20, 10)
    assert sys.getrefcount(answer_obj) == answer_refs
    assert sys.getrefcount(scrub) == scrub_refs


def test_the_engine_keeps_the_scrubber_alive_and_releases_it_with_the_engine(node):
    rec = Recorder(lambda b: (b, 5))
    gone = weakref.ref(rec)
    e = node.engine(scrubber=rec)
    del rec
    gc.collect()
    assert gone() is not None
    assert e._scrub_batch(two_trace_body())[0] == 5
    e.close()
    del e
    op.reset_engine()
    gc.collect()
    assert gone() is None


def test_threads_scrubbing_at_once_are_serialised(node):
    e, rec = scrub_engine(node, lambda b: (b, len(b["events"])))
    body = two_trace_body()
    results, errors = [], []

    def worker():
        try:
            for _ in range(25):
                results.append(e._scrub_batch(body)[0])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [2] * 100
    assert len(rec.seen) == 100
