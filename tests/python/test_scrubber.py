"""The trace batch scrubber hook: a Python callable given to Engine(scrubber=)
scrubs each batch that trace ingest receives above the generic level;
answers that change what a scrubber may not change are refused with exact
texts and store nothing."""
import gc
import json
import sys
import threading
import weakref

import pytest

import orvim_persist as op
from test_debug_canonicalize import batch_body
from test_trace_ingest import KEY_ID, Agent, make_trace, put_key, rows

DASH = "\u2014"


class Recorder:
    """A scrubber that records what it was given and answers `answer(batch)`."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def __call__(self, batch):
        self.seen.append(batch)
        return self.answer(batch)


class Setup:
    """An engine with the given scrubber (the engine's own key registered as
    the agent key) and a signed two-trace batch for it."""

    def __init__(self, node, scrubber=None, **kw):
        self.e = node.engine(scrubber=scrubber, **kw) if scrubber is not None else node.engine(**kw)
        self.db = str(node.db)
        agent = Agent(self.e)
        if not rows(self.db, "SELECT 1 FROM federation_keys WHERE key_id = '%s'" % KEY_ID):
            put_key(self.db, KEY_ID, agent.ed_b64, agent.pq_b64)
        self.traces = [agent.sign(make_trace("t1")), agent.sign(make_trace("t2"))]

    def body(self, level="detailed"):
        return batch_body(self.traces, level=level)

    def stored(self):
        return rows(self.db, "SELECT COUNT(*) FROM trace_events")[0][0]


def scrub_setup(node, answer):
    rec = Recorder(answer)
    return Setup(node, rec), rec


def test_generic_level_never_calls_the_scrubber(node):
    s, rec = scrub_setup(node, lambda b: pytest.fail("called"))
    assert s.e.receive_and_persist(s.body(level="generic"))["scrubbed_fields"] == 0
    assert rec.seen == []
    assert s.stored() == 4


def test_unchanged_batch_passes_and_the_callable_sees_the_batch_dict(node):
    s, rec = scrub_setup(node, lambda b: (b, 0))
    summary = s.e.receive_and_persist(s.body())
    assert summary["scrubbed_fields"] == 0 and summary["trace_events_inserted"] == 4
    [given] = rec.seen
    assert sorted(given) == ["batch_timestamp", "consent_timestamp", "events", "trace_level", "trace_schema_version"]
    assert [ev["trace"]["trace_id"] for ev in given["events"]] == ["t1", "t2"]


def test_scrubbed_content_is_what_is_stored(node):
    def scrub(b):
        for ev in b["events"]:
            ev["trace"]["components"][0]["data"] = {"z": "[redacted]"}
        b["events"].reverse()
        return b, 2

    s, _ = scrub_setup(node, scrub)
    assert s.e.receive_and_persist(s.body())["scrubbed_fields"] == 2
    payloads = rows(s.db, "SELECT trace_id, payload FROM trace_events WHERE event_type = 'ACTION_RESULT' "
                          "ORDER BY trace_id")
    assert [(t, json.loads(p)) for t, p in payloads] == [("t1", {"z": "[redacted]"}), ("t2", {"z": "[redacted]"})]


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
def test_refused_answers_store_nothing(node, answer, message):
    s, _ = scrub_setup(node, answer)
    with pytest.raises(ValueError) as info:
        s.e.receive_and_persist(s.body())
    kind, detail = info.value.args
    assert kind == "scrub_external"
    assert detail.startswith(message)
    if message.endswith(": "):
        assert len(detail) > len(message)
    assert s.stored() == 0


def test_a_raising_scrubber_leaves_no_exception_pending(node):
    def boom(b):
        raise ValueError("no scrubbing today")

    s, _ = scrub_setup(node, boom)
    with pytest.raises(ValueError) as info:
        s.e.receive_and_persist(s.body())
    assert info.value.args == ("scrub_external", "scrubber call: ValueError: no scrubbing today")
    assert sys.exc_info() == (None, None, None)
    # The interpreter is in a clean state: the next calls work.
    assert len(s.e.body_sha256(b"x")) == 32
    e2 = node.engine(scrubber=1)  # another handle on the same engine: the first scrubber stays
    with pytest.raises(ValueError) as info:
        e2.receive_and_persist(s.body())
    assert info.value.args == ("scrub_external", "scrubber call: ValueError: no scrubbing today")


def test_a_non_callable_scrubber_fails_at_the_call(node):
    s = Setup(node, 42)
    with pytest.raises(ValueError) as info:
        s.e.receive_and_persist(s.body())
    assert info.value.args == ("scrub_external", "scrubber call: TypeError: 'int' object is not callable")


def test_no_scrubber_means_the_built_in_one(node):
    s = Setup(node)
    assert s.e.receive_and_persist(s.body())["scrubbed_fields"] == 0
    assert s.stored() == 4


def test_references_are_released_on_every_path(node):
    answer_obj = {"not": "a batch"}
    calls = {"n": 0}

    def scrub(b):
        calls["n"] += 1
        if calls["n"] % 2:
            return (b, 0)
        return (answer_obj, 1)  # refused: missing field `events`

    s = Setup(node, scrub)
    body = s.body()
    scrub_refs = sys.getrefcount(scrub)
    answer_refs = sys.getrefcount(answer_obj)
    refused = 0
    for _ in range(20):
        try:
            s.e.receive_and_persist(body)
        except ValueError:
            refused += 1
    assert (calls["n"], refused) == (20, 10)
    assert sys.getrefcount(answer_obj) == answer_refs
    assert sys.getrefcount(scrub) == scrub_refs


def test_the_engine_keeps_the_scrubber_alive_and_releases_it_with_the_engine(node):
    rec = Recorder(lambda b: (b, 5))
    gone = weakref.ref(rec)
    s = Setup(node, rec)
    del rec
    gc.collect()
    assert gone() is not None
    assert s.e.receive_and_persist(s.body())["scrubbed_fields"] == 5
    s.e.close()
    del s
    op.reset_engine()
    gc.collect()
    assert gone() is None


def test_threads_ingesting_at_once_are_serialised_through_the_scrubber(node):
    s, rec = scrub_setup(node, lambda b: (b, len(b["events"])))
    body = s.body()
    results, errors = [], []

    def worker():
        try:
            for _ in range(25):
                results.append(s.e.receive_and_persist(body)["scrubbed_fields"])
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
    assert s.stored() == 4
