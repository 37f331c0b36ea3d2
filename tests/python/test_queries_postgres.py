"""The trace queries of an Engine opened on Postgres: the same stored rows give
the same answers as an Engine on a SQLite file, for every caller, and each
caller reads only what its scope lets it see. Rows are written with SQL (the
same statements on both back ends), not through ingest, so that both stores
hold exactly the same values."""
import json
import sqlite3
import subprocess

import pytest

import orvim_persist as op


# (event_id, trace, task, type, attempt, second, agent, payload, scope, target)
EVENTS = [
    (1, "t1", "qa_1", "THOUGHT_START", 0, 1, "a", {"thought_type": "standard", "thought_depth": 2,
                                                    "task_description": "what is 2+2"}, "federation", None),
    (2, "t1", "qa_1", "DMA_RESULTS", 0, 2, "a", {"csdma_plausibility_score": 0.5}, "federation", None),
    (3, "t1", "qa_1", "LLM_CALL", 0, 3, "a", {"model": "m1"}, "federation", None),
    (4, "t1", "qa_1", "ACTION_RESULT", 0, 4, "a", {"action_executed": "SPEAK", "success": True}, "federation", None),
    (5, "t2", "discord_1", "THOUGHT_START", 0, 10, "a", {"thought_depth": 1}, "self", "a"),
    (6, "t2", "discord_1", "LLM_CALL", 0, 11, "a", {}, "self", "a"),
    (7, "t3", "wakeup_2", "THOUGHT_START", 0, 20, "b", {"thought_type": "x"}, "family", "fam-1"),
]
# (trace, parent_event_id, second, model, status, cost)
CALLS = [("t1", 3, 3, "m1", "ok", 0.5), ("t2", 6, 11, "m2", "timeout", 0.25)]


def ts(second):
    return f"2026-03-01T12:00:{second:02d}+00:00"


def quote(v):
    if v is None:
        return "NULL"
    return "'" + str(v).replace("'", "''") + "'"


def insert_sql(events=EVENTS, calls=CALLS):
    rows = []
    for (eid, trace, task, etype, attempt, second, agent, payload, scope, target) in events:
        rows.append(
            "INSERT INTO trace_events (event_id, trace_id, thought_id, task_id, event_type, attempt_index, ts, "
            "agent_name, agent_id_hash, trace_level, payload, signature, signing_key_id, signature_verified, "
            "schema_version, pii_scrubbed, deployment_domain, verification_source, cohort_scope, cohort_target_id) "
            f"VALUES ({eid}, {quote(trace)}, {quote('th-' + trace)}, {quote(task)}, {quote(etype)}, {attempt}, "
            f"{quote(ts(second))}, {quote('name-' + agent)}, {quote(agent)}, 'generic', "
            f"{quote(json.dumps(payload))}, 'sig', 'key', '1', '2.7.0', '0', 'general', 'persist', {quote(scope)}, "
            f"{quote(target)});")
    for (trace, parent, second, model, status, cost) in calls:
        rows.append(
            "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, "
            "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, cost_usd, status) "
            f"VALUES ({quote(trace)}, {quote('th-' + trace)}, {parent}, 'LLM_CALL', 0, 0, {quote(ts(second))}, 12.5, "
            f"'handler', 'service', {quote(model)}, {cost}, {quote(status)});")
    return "\n".join(rows)


def engine_on(node, dsn):
    return op.Engine(dsn, node.signing_key_id, local_key_id="local", local_key_path=str(node.ed_seed),
                     local_pqc_key_id="local-pq", local_pqc_key_path=str(node.pq_seed))


CALLERS = [None, "a", "stranger"]
DAY = {"since": "2026-03-01T00:00:00Z", "until": "2026-03-02T00:00:00Z"}
DAY_BEFORE = {"since": "2026-02-28T00:00:00Z", "until": "2026-03-01T00:00:00Z"}


def answers(e):
    """Every read this family offers on Postgres, for every caller."""
    out = {}
    for caller in CALLERS:
        out[("summaries", caller)] = e.list_trace_summaries("{}", None, 100, caller)
        out[("summary pages", caller)] = e.list_trace_summaries("{}", None, 1, caller)
        for trace in ("t1", "t2", "t3"):
            out[("summary", trace, caller)] = e.get_trace_summary(trace, caller)
            out[("detail", trace, caller)] = e.get_trace_detail(trace, caller)
        out[("tasks", caller)] = e.list_tasks("{}", None, 100, caller)
        out[("discord tasks", caller)] = e.list_tasks('{"task_class": "discord"}', None, 100, caller)
        out[("calls", caller)] = e.list_llm_calls("{}", None, 100, caller)
        out[("m2 calls", caller)] = e.list_llm_calls('{"model": "m2"}', None, 100, caller)
        out[("costs", caller)] = e.aggregate_llm_costs("{}", caller)
        out[("scrub", caller)] = e.aggregate_scrub_stats("2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", caller)
        out[("shape", caller)] = e.corpus_shape(json.dumps({"time_window": DAY}), caller)
        stats = json.loads(e.get_repository_statistics(json.dumps({"window": DAY}), caller))
        stats.pop("evaluated_at_unix_ms")
        out[("statistics", caller)] = stats
        out[("count_traces", caller)] = e.count_traces("{}", caller)
        out[("count_overrides", caller)] = e.count_overrides("{}", caller)
        out[("audit", caller)] = e.aggregate_audit_chain('{"agent_id_hash": "a"}', caller)
        out[("gaps", caller)] = e.hash_chain_gaps("a", json.dumps(DAY), caller)
        out[("rates", caller)] = e.conscience_override_rates("general", json.dumps(DAY), caller)
        batch = json.loads(e.aggregate_scoring_factors_batch('["a", "b"]', json.dumps(DAY), None, caller))
        for agg in batch:
            agg.pop("evaluated_at_unix_ms")
        out[("scoring", caller)] = batch
        # The baseline lies apart from the window: where the two overlap, the
        # back ends place an event of both windows differently (SQLite in the
        # baseline only, Postgres in both), and their drift differs by design.
        one = json.loads(e.aggregate_scoring_factors("a", json.dumps(DAY), json.dumps(DAY_BEFORE), caller))
        one.pop("evaluated_at_unix_ms")
        out[("scoring one", caller)] = one
        out[("divergence", caller)] = e.cross_agent_divergence("general", json.dumps(DAY), "csdma_plausibility",
                                                               caller)
    out["feed"] = e.fetch_trace_events_page(0, 100)
    out["feed of b"] = e.fetch_trace_events_page(0, 100, "b")
    return out


def test_postgres_answers_as_sqlite_and_each_caller_sees_its_scope(node, pg_dsn):
    lite = engine_on(node, node.dsn)
    with sqlite3.connect(node.db) as db:
        db.executescript(insert_sql())
    on_sqlite = answers(lite)
    lite.close()
    op.reset_engine()

    pg = engine_on(node, pg_dsn)
    subprocess.run(["psql", pg_dsn, "-qv", "ON_ERROR_STOP=1", "-c",
                    "SET search_path TO rododazaz;\n" + insert_sql()], check=True, capture_output=True)
    on_postgres = answers(pg)
    for key, value in on_sqlite.items():
        assert on_postgres[key] == value, key

    def traces(caller):
        return [s["trace_id"] for s in json.loads(on_postgres[("summaries", caller)])["items"]]

    # No scope reads the broad cohorts only; the agent also its own rows; the
    # family row is nobody's here (no caller is a member of fam-1).
    assert traces(None) == ["t1"]
    assert traces("stranger") == ["t1"]
    assert traces("a") == ["t2", "t1"]
    assert on_postgres[("detail", "t2", None)] is None
    assert on_postgres[("summary", "t3", "a")] is None
    assert [c["model"] for c in json.loads(on_postgres[("calls", "a")])["items"]] == ["m2", "m1"]
    assert json.loads(on_postgres[("m2 calls", None)])["items"] == []
    assert [t["task_id"] for t in json.loads(on_postgres[("discord tasks", "a")])["items"]] == ["discord_1"]
    assert [r["event_id"] for r in on_postgres["feed"]] == [1, 2, 3, 4, 5, 6, 7]
    assert [r["event_id"] for r in on_postgres["feed of b"]] == [7]
    assert json.loads(on_postgres[("costs", "a")])["totals"]["cost_usd"] == 0.75
    assert json.loads(on_postgres[("shape", None)])["total_traces"] == 1
    assert on_postgres[("statistics", "a")]["sample_count"] == 2
    assert (on_postgres[("count_traces", None)], on_postgres[("count_traces", "a")]) == (1, 2)
    assert [agg["trace_count"] for agg in on_postgres[("scoring", None)]] == [1, 0]
    assert on_postgres[("scoring one", "a")]["trace_count"] == 2
    page = json.loads(on_postgres[("summary pages", "a")])
    assert len(page["items"]) == 1 and page["next_cursor"] is not None

    erased = pg.delete_traces_for_agent_id_hash("a")
    assert (erased["trace_events"], erased["trace_llm_calls"], erased["detection_events_tombstoned"]) == (6, 2, 0)
    assert [r["agent_id_hash"] for r in pg.fetch_trace_events_page()] == ["b"]
    keyed = pg.delete_traces_for_agent("b", "key")
    assert (keyed["trace_events_deleted"], keyed["trace_llm_calls_deleted"]) == (1, 0)


def test_limits_are_refused_alike_on_postgres(node, pg_dsn):
    e = engine_on(node, pg_dsn)
    with pytest.raises(ValueError, match="^read_invalid_argument$"):
        e.list_trace_summaries("{}", None, 0, None)
    with pytest.raises(ValueError, match="^read_invalid_argument$"):
        e.list_llm_calls("{}", None, 10001, None)


def test_task_class_filters_keep_each_engines_case_rule(node, pg_dsn):
    """LIKE ignores the case of ASCII letters on SQLite and keeps it on
    Postgres; the class of a task (from its id) is case-sensitive on both."""
    events = [(1, "t1", "Discord_x", "THOUGHT_START", 0, 1, "a", {}, "federation", None),
              (2, "t2", "discord_y", "THOUGHT_START", 0, 2, "a", {}, "federation", None)]

    def tasks(e, cls):
        page = json.loads(e.list_tasks(json.dumps({"task_class": cls}), None, 100, None))
        return [(t["task_id"], t["task_class"]) for t in page["items"]]

    lite = engine_on(node, node.dsn)
    with sqlite3.connect(node.db) as db:
        db.executescript(insert_sql(events, []))
    assert tasks(lite, "discord") == [("discord_y", "discord"), ("Discord_x", "other")]
    assert tasks(lite, "other") == []
    lite.close()
    op.reset_engine()

    pg = engine_on(node, pg_dsn)
    subprocess.run(["psql", pg_dsn, "-qv", "ON_ERROR_STOP=1", "-c",
                    "SET search_path TO rododazaz;\n" + insert_sql(events, [])], check=True, capture_output=True)
    assert tasks(pg, "discord") == [("discord_y", "discord")]
    assert tasks(pg, "other") == [("Discord_x", "other")]


def test_corpus_shape_reads_qa_ids_with_each_engines_rule(node, pg_dsn):
    """SQLite parses QA task ids in code; Postgres reads them with its two
    patterns, and the two differ on some ids."""
    ids = ["qa_eval_en_1", "qa_en", "qa_en_1x", "qa_en_12"]
    events = [(i + 1, f"t{i}", task, "THOUGHT_START", 0, i + 1, "a", {}, "federation", None)
              for i, task in enumerate(ids)]

    def qa(e):
        shape = json.loads(e.corpus_shape(json.dumps({"time_window": DAY}), None))
        return shape["by_qa_language"], shape["by_qa_question_num"], shape["by_task_class"]

    lite = engine_on(node, node.dsn)
    with sqlite3.connect(node.db) as db:
        db.executescript(insert_sql(events, []))
    assert qa(lite) == ({"eval": 1, "en": 3}, {"12": 1}, {"qa_eval": 4})
    lite.close()
    op.reset_engine()

    pg = engine_on(node, pg_dsn)
    subprocess.run(["psql", pg_dsn, "-qv", "ON_ERROR_STOP=1", "-c",
                    "SET search_path TO rododazaz;\n" + insert_sql(events, [])], check=True, capture_output=True)
    assert qa(pg) == ({"en": 3}, {"1": 2, "12": 1}, {"qa_eval": 4})


def test_payload_values_follow_each_engines_reading(node, pg_dsn):
    """Override flags and metric values that are not plain JSON booleans and
    numbers: SQLite reads them with json_extract, Postgres casts the text,
    and the Postgres statement fails where the cast fails."""
    overridden = lambda v: {"action_was_overridden": v}  # noqa: E731
    events = [(1, "t1", None, "CONSCIENCE_RESULT", 0, 1, "a", overridden(True), "federation", None),
              (2, "t2", None, "CONSCIENCE_RESULT", 0, 2, "a", overridden("yes"), "federation", None),
              (3, "t3", None, "CONSCIENCE_RESULT", 0, 3, "b", overridden(1), "federation", None),
              (4, "t4", None, "DMA_RESULTS", 0, 4, "a", {"csdma_plausibility_score": 0.5}, "federation", None),
              (5, "t4", None, "DMA_RESULTS", 0, 5, "a", {"csdma_plausibility_score": None}, "federation", None),
              (6, "t5", None, "DMA_RESULTS", 0, 6, "b", {"csdma_plausibility_score": 1.0}, "federation", None)]
    bad = [(7, "t6", None, "CONSCIENCE_RESULT", 0, 7, "c", overridden("maybe"), "federation", None)]

    def read(e):
        samples = {r["agent_id_hash"]: r["sample_count"] for r in json.loads(
            e.cross_agent_divergence("general", json.dumps(DAY), "csdma_plausibility", None))}
        rates = {r["agent_id_hash"]: r["override_count"] for r in json.loads(
            e.conscience_override_rates("general", json.dumps(DAY), None))}
        scoring = json.loads(e.aggregate_scoring_factors("a", json.dumps(DAY)))["conscience_overrides"]
        return e.count_overrides("{}", None), rates, samples, scoring

    lite = engine_on(node, node.dsn)
    with sqlite3.connect(node.db) as db:
        db.executescript(insert_sql(events, []))
    assert read(lite) == (2, {"a": 1, "b": 1}, {"a": 1, "b": 1}, 1)
    lite.close()
    op.reset_engine()

    pg = engine_on(node, pg_dsn)
    psql = lambda rows: subprocess.run(["psql", pg_dsn, "-qv", "ON_ERROR_STOP=1", "-c",  # noqa: E731
                                        "SET search_path TO rododazaz;\n" + insert_sql(rows, [])],
                                       check=True, capture_output=True)
    psql(events)
    assert read(pg) == (3, {"a": 2, "b": 1}, {"a": 2, "b": 1}, 2)
    psql(bad)
    with pytest.raises(RuntimeError, match="^read_backend$"):
        pg.count_overrides("{}", None)
    with pytest.raises(RuntimeError, match="^read_backend$"):
        pg.aggregate_scoring_factors("c", json.dumps(DAY))


def test_corpus_shape_ties_and_a_flag_written_as_text(node, pg_dsn):
    """A trace with two agent names counts once, under the greater; calls that
    tie between two models make the model that sorts first the primary one;
    a fragility flag stored as the JSON text "true" is no boolean to SQLite's
    reading (the trace still has a phase) and true to Postgres' cast."""
    events = [(1, "t1", None, "THOUGHT_START", 0, 1, "a", {}, "federation", None),
              (2, "t1", None, "THOUGHT_START", 1, 2, "b", {}, "federation", None),
              (3, "t2", None, "THOUGHT_START", 0, 3, "b", {}, "federation", None)]
    events += [(4 + k, "t1", None, "LLM_CALL", k, 4 + k, "a", {}, "federation", None) for k in range(4)]
    events.append((8, "t3", None, "IDMA_RESULT", 0, 8, "c",
                   {"idma_fragility_flag": "true", "idma_phase": "Rising"}, "federation", None))
    calls = [("t1", 4 + k, 4 + k, model, "ok", 0.5) for k, model in enumerate(["b", "a", "b", "a"])]
    calls.append(("t2", 3, 3, "c", "ok", 0.5))

    def read(e):
        shape = json.loads(e.corpus_shape(json.dumps({"time_window": DAY}), None))
        stats = json.loads(e.get_repository_statistics(json.dumps({"window": DAY})))
        return shape["by_agent_name"], shape["by_primary_model"], stats["fragility"]

    names, models = {"name-b": 2, "name-c": 1}, {"a": 1, "c": 1}
    lite = engine_on(node, node.dsn)
    with sqlite3.connect(node.db) as db:
        db.executescript(insert_sql(events, calls))
    assert read(lite) == (names, models, {"fragile_trace_rate": 0.0, "phase_distribution": {"rising": 1.0},
                                          "sample_count": 1})
    lite.close()
    op.reset_engine()

    pg = engine_on(node, pg_dsn)
    subprocess.run(["psql", pg_dsn, "-qv", "ON_ERROR_STOP=1", "-c",
                    "SET search_path TO rododazaz;\n" + insert_sql(events, calls)], check=True, capture_output=True)
    assert read(pg) == (names, models, {"fragile_trace_rate": 1.0, "phase_distribution": {"rising": 1.0},
                                        "sample_count": 1})
