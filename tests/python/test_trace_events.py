"""Engine.fetch_trace_events_page: cursor paging over stored trace events,
the agent filter, and the 27-key dicts (None for nulls, the ts form, the
payload text)."""
import json
import sqlite3

import pytest

KEYS = [
    "event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index", "ts",
    "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload", "cost_llm_calls", "cost_tokens",
    "cost_usd", "signature", "signing_key_id", "signature_verified", "schema_version", "pii_scrubbed",
    "agent_role", "agent_template", "deployment_domain", "deployment_type", "deployment_region",
    "deployment_trust_mode",
]


class Store:
    """An engine on a fresh SQLite file, and rows written into its
    trace_events table from a second connection (committed before use)."""

    def __init__(self, node):
        self.engine = node.engine()
        self.db = sqlite3.connect(str(node.db))
        self.db.execute("PRAGMA journal_mode=WAL")
        self.n = 0

    def insert(self, **cols):
        self.n += 1
        row = {
            "trace_id": f"trace-{self.n}",
            "thought_id": f"thought-{self.n}",
            "event_type": "THOUGHT_START",
            "attempt_index": 0,
            "ts": f"2026-03-01T12:00:{self.n % 60:02d}+00:00",
            "agent_id_hash": "agent-a",
            "trace_level": "generic",
            "payload": "{}",
            "signature": "c2ln",
            "signing_key_id": "agent-key",
            "signature_verified": 1,
            "schema_version": "2.7.0",
            "pii_scrubbed": 0,
        }
        row.update(cols)
        names = ", ".join(row)
        marks = ", ".join("?" for _ in row)
        cur = self.db.execute(f"INSERT INTO trace_events ({names}) VALUES ({marks})", list(row.values()))
        self.db.commit()
        return cur.lastrowid

    def close(self):
        self.db.close()


@pytest.fixture
def store(node):
    s = Store(node)
    yield s
    s.close()


def test_empty_store_gives_an_empty_page(store):
    assert store.engine.fetch_trace_events_page() == []
    assert store.engine.fetch_trace_events_page(after_event_id=10**12, limit=5, agent_id_hash="x") == []


def test_cursor_paging_walks_every_row_once(store):
    ids = [store.insert() for _ in range(5)]
    pages, cursor = [], 0
    while True:
        page = store.engine.fetch_trace_events_page(cursor, 2)
        if not page:
            break
        pages.append([r["event_id"] for r in page])
        cursor = page[-1]["event_id"]
    assert pages == [ids[0:2], ids[2:4], ids[4:5]]
    assert store.engine.fetch_trace_events_page(after_event_id=ids[4]) == []
    assert store.engine.fetch_trace_events_page(limit=0) == []
    assert [r["event_id"] for r in store.engine.fetch_trace_events_page(limit=-1)] == ids  # no limit in SQLite
    assert len(store.engine.fetch_trace_events_page()) == 5


def test_agent_filter_selects_exact_hashes(store):
    a = store.insert(agent_id_hash="agent-a")
    b1 = store.insert(agent_id_hash="agent-b")
    empty = store.insert(agent_id_hash="")
    b2 = store.insert(agent_id_hash="agent-b")
    page = store.engine.fetch_trace_events_page(agent_id_hash="agent-b")
    assert [r["event_id"] for r in page] == [b1, b2]
    assert [r["event_id"] for r in store.engine.fetch_trace_events_page(b1, 10, "agent-b")] == [b2]
    assert [r["event_id"] for r in store.engine.fetch_trace_events_page(agent_id_hash="")] == [empty]
    assert store.engine.fetch_trace_events_page(agent_id_hash="AGENT-B") == []
    assert [r["event_id"] for r in store.engine.fetch_trace_events_page(agent_id_hash=None)] == [a, b1, empty, b2]


def test_dict_keys_order_and_values(store):
    store.insert(
        task_id="task-1", step_point="perform_dma", event_type="LLM_CALL", attempt_index=4294967295,
        agent_name="Ava", cognitive_state="WORK", trace_level="full_traces", cost_llm_calls=3,
        cost_tokens=2147483647, cost_usd=0.125, signature_verified=5, pii_scrubbed=1, agent_role="assistant",
        agent_template="tpl", deployment_domain="health", deployment_type="prod", deployment_region="eu",
        deployment_trust_mode="strict", scrub_key_id="not returned", verification_source="edge",
    )
    [r] = store.engine.fetch_trace_events_page()
    assert list(r) == KEYS
    assert r["task_id"] == "task-1" and r["step_point"] == "perform_dma"
    assert r["event_type"] == "LLM_CALL" and r["trace_level"] == "full_traces"
    assert r["attempt_index"] == 4294967295
    assert (r["cost_llm_calls"], r["cost_tokens"], r["cost_usd"]) == (3, 2147483647, 0.125)
    assert r["signature_verified"] is True and r["pii_scrubbed"] is True
    assert r["deployment_trust_mode"] == "strict"


def test_null_columns_become_none(store):
    store.insert(signature_verified=0, cost_usd=None)
    [r] = store.engine.fetch_trace_events_page()
    for key in ["task_id", "step_point", "agent_name", "cognitive_state", "cost_llm_calls", "cost_tokens",
                "cost_usd", "agent_role", "agent_template", "deployment_domain", "deployment_type",
                "deployment_region", "deployment_trust_mode"]:
        assert r[key] is None, key
    for key in ["trace_id", "thought_id", "agent_id_hash", "signature", "signing_key_id", "schema_version"]:
        assert isinstance(r[key], str), key
    assert r["signature_verified"] is False and r["pii_scrubbed"] is False


@pytest.mark.parametrize(
    "stored, shown",
    [
        ("2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00+00:00"),
        ("2026-03-01T12:00:00.250+00:00", "2026-03-01T12:00:00.250+00:00"),
        ("2026-03-01T14:00:00.25+02:00", "2026-03-01T12:00:00.250+00:00"),
        ("2026-03-01 12:00:00.000001Z", "2026-03-01T12:00:00.000001+00:00"),
        ("2026-03-01t12:00:00.1234567891z", "2026-03-01T12:00:00.123456789+00:00"),
        ("2026-03-01T12:00:00.000Z", "2026-03-01T12:00:00+00:00"),
    ],
)
def test_ts_is_utc_with_the_fewest_fraction_digits(store, stored, shown):
    store.insert(ts=stored)
    [r] = store.engine.fetch_trace_events_page()
    assert r["ts"] == shown


@pytest.mark.parametrize(
    "stored, shown",
    [
        ('{"b":1,"a":2}', '{"a":2,"b":1}'),
        ('{ "z": {"y": [ {"d":null,"c":true} ]}, "n": 12345678901234567890123, "f": 10.50 }',
         '{"f":10.50,"n":12345678901234567890123,"z":{"y":[{"c":true,"d":null}]}}'),
        ('{"t":"é\\u00e9\\n"}', '{"t":"éé\\n"}'),
        ("[1,2]", "{}"),
        ("null", "{}"),
    ],
)
def test_payload_is_sorted_compact_json_text(store, stored, shown):
    store.insert(payload=stored)
    [r] = store.engine.fetch_trace_events_page()
    assert r["payload"] == shown
    assert isinstance(json.loads(r["payload"]), dict)


def test_cost_usd_absent_is_none_and_integer_reads_as_float(store):
    store.insert()
    store.insert(cost_usd=2)
    first, second = store.engine.fetch_trace_events_page()
    assert first["cost_usd"] is None
    assert second["cost_usd"] == 2.0 and isinstance(second["cost_usd"], float)


@pytest.mark.parametrize(
    "cols, message",
    [
        ({"event_type": "unknown"},
         "backend: row map: Conversion error from type Text at index: 5, unknown event_type: unknown"),
        ({"trace_level": "Generic"},
         "backend: row map: Conversion error from type Text at index: 11, unknown trace_level: Generic"),
        ({"attempt_index": -1},
         "backend: row map: Conversion error from type Integer at index: 6, attempt_index out of range: -1"),
        ({"payload": "{"}, "backend: row map: Conversion error from type Text at index: 12, "
                           "EOF while parsing an object at line 1 column 1"),
        ({"cost_tokens": 2147483648}, "backend: row map: Integer 2147483648 out of range at index 14"),
        ({"signature": None}, "backend: row map: Invalid column type Null at index: 16, name: signature"),
    ],
)
def test_a_bad_row_fails_the_page_with_the_store_text(store, cols, message):
    store.insert()
    store.insert(**cols)
    with pytest.raises(RuntimeError) as e:
        store.engine.fetch_trace_events_page()
    assert str(e.value) == message
    # The rows before it are reachable with a limit that stops short of it.
    assert len(store.engine.fetch_trace_events_page(limit=1)) == 1


def test_arguments_are_checked_before_the_read(store):
    with pytest.raises(TypeError):
        store.engine.fetch_trace_events_page("0")
    with pytest.raises(TypeError):
        store.engine.fetch_trace_events_page(agent_id_hash=5)
    with pytest.raises(OverflowError):
        store.engine.fetch_trace_events_page(limit=2**63)
    store.engine.close()
    import orvim_persist

    with pytest.raises(orvim_persist.EngineClosed):
        store.engine.fetch_trace_events_page()
