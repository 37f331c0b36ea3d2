"""Trace queries from Python over a corpus of signed traces from three agents,
ingested through receive_and_persist: every answer is checked against values
the test computes itself from the traces it signed (counts, costs, pages, task
classes, statistics), filters alone and combined, the caller's read scope,
and the two erasures."""
import base64
import json
import math
import os
import sqlite3
from datetime import datetime, timedelta, timezone

import pytest

import conftest
import orvim_persist
from test_debug_canonicalize import batch_body
from test_groups import Directory, family
from test_trace_ingest import put_key

BASE = datetime(2025, 3, 1, 12, 0, 0, tzinfo=timezone.utc)
AGENTS = {"agent-a": "key-a", "agent-b": "key-b", "agent-c": "key-c"}
NAMES = {"agent-a": "Ada", "agent-b": "Bob", "agent-c": "Cyd"}
DOMAINS = {"agent-a": "health", "agent-b": "finance", "agent-c": None}
TASKS = ["qa_en_12", "qa-eval-fr-3", "discord_wakeup_7", "real_user_cli_x", "Discord_x", "other-task",
         "discord_chat", None]
MODELS = ["gpt-a", "gpt-b", None]
STATUSES = ["ok", "timeout", "ok", "rate_limited"]
N = 24


def z(dt):
    """The query results' time form: Z, fraction only when not zero."""
    text = dt.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if dt.microsecond:
        frac = f"{dt.microsecond:06d}"
        text += "." + (frac[:3] if frac.endswith("000") else frac)
    return text + "Z"


def rows(db, sql, args=()):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


def spec_for(i):
    """The i-th trace of the corpus as plain data; the test derives every
    expected answer from these."""
    agent = list(AGENTS)[i % 3]
    start = BASE + timedelta(minutes=i // 2 * 2)  # pairs share their start time
    t = {
        "i": i, "trace_id": f"tr-{i:02d}", "agent": agent, "key": AGENTS[agent], "task_id": TASKS[i % len(TASKS)],
        "start": start, "plaus": [0.25, 0.5, 0.75, 1.0][i % 4], "align": [0.5, 0.125][i % 2],
        "depth": i % 3 if i % 5 else None, "k_eff": 1.5, "fragile": i % 4 == 0, "phase": ["Rising", "stable"][i % 2],
        "conscience": [True, i % 3 != 0], "overridden": i % 6 == 0, "entropy": i % 2 == 0,
        "action": ["SPEAK", "speak", "defer", "Tool"][i % 4], "success": i % 5 != 0, "cost": 0.5 * (i % 3),
        "calls": [(MODELS[(i + 2 * k) % 3], STATUSES[(i + k) % 4], 10 * (k + 1) + i, k + 1, 0.25 * (k + i % 2))
                  for k in range(i % 4 + 1)],
        "scope": "federation", "target": None,
    }
    if i == 21:
        t["scope"] = "self"  # visible to key-a's identity only
    if i == 22:
        t["scope"], t["target"] = "family", "fam-q"  # key-b is a member
    return t


def components(t):
    ts = lambda s: z(t["start"] + timedelta(seconds=s))  # noqa: E731
    thought = {"attempt_index": 0, "thought_type": "standard", "task_description": f"obs {t['i']}",
               "agent_name": NAMES[t["agent"]], "cognitive_state": "WORK"}
    if t["depth"] is not None:
        thought["thought_depth"] = t["depth"]
    out = [
        {"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": ts(0), "data": thought},
        {"component_type": "rationale", "event_type": "DMA_RESULTS", "timestamp": ts(1),
         "data": {"csdma_plausibility_score": t["plaus"], "dsdma_domain_alignment": t["align"],
                  "dsdma_domain": "general"}},
        {"component_type": "rationale", "event_type": "IDMA_RESULT", "timestamp": ts(2),
         "data": {"idma_k_eff": t["k_eff"], "idma_correlation_risk": 0.25, "idma_fragility_flag": t["fragile"],
                  "idma_phase": t["phase"]}},
    ]
    for n, passed in enumerate(t["conscience"]):
        out.append({"component_type": "conscience", "event_type": "CONSCIENCE_RESULT", "timestamp": ts(3 + n),
                    "data": {"attempt_index": n, "conscience_passed": passed,
                             "action_was_overridden": t["overridden"] and n == 0, "entropy_passed": t["entropy"],
                             "coherence_passed": True, "optimization_veto_passed": True,
                             "epistemic_humility_passed": n == 0}})
    out.append({"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": ts(6),
                "data": {"action_executed": t["action"], "success": t["success"], "llm_calls": len(t["calls"]),
                         "tokens_total": 100 + t["i"], "cost_usd": t["cost"]}})
    for k, (model, status, prompt, completion, cost) in enumerate(t["calls"]):
        data = {"attempt_index": k, "handler_name": "h", "service_name": "s", "duration_ms": 5.5, "status": status,
                "prompt_tokens": prompt, "completion_tokens": completion, "cost_usd": cost}
        if model:
            data["model"] = model
        out.append({"component_type": "llm", "event_type": "LLM_CALL", "timestamp": ts(7 + k), "data": data})
    return out


def trace_json(t):
    d = {"trace_id": t["trace_id"], "thought_id": "th-" + t["trace_id"], "task_id": t["task_id"],
         "agent_id_hash": t["agent"], "started_at": z(t["start"]) if t["start"].microsecond else
         t["start"].strftime("%Y-%m-%dT%H:%M:%S.000Z"), "completed_at": "2025-03-02T00:00:00.000Z",
         "trace_level": "generic", "trace_schema_version": "2.7.0", "components": components(t),
         "signature_key_id": t["key"], "signature": "", "cohort_scope": t["scope"]}
    if t["target"]:
        d["cohort_target_id"] = t["target"]
    if DOMAINS[t["agent"]]:
        d["deployment_profile"] = {"agent_role": "assistant", "agent_template": "tpl-" + t["agent"][-1],
                                   "deployment_domain": DOMAINS[t["agent"]], "deployment_type": "prod",
                                   "deployment_region": "eu" if t["agent"] == "agent-a" else None,
                                   "deployment_trust_mode": "strict"}
    return d


def event_ts(t, k):
    """The instants of a trace's events, in component order."""
    offs = [0, 1, 2] + [3 + n for n in range(len(t["conscience"]))] + [6] + [7 + k for k in range(len(t["calls"]))]
    return [t["start"] + timedelta(seconds=o) for o in offs][k]


class Corpus:
    def __init__(self, node):
        self.e = node.engine()
        self.db = str(node.db)
        self.dir = Directory(self.e)
        ed, pq = self.e.local_public_key_b64(), self.e.local_pqc_public_key_b64()
        for agent, key in AGENTS.items():
            put_key(self.db, key, ed, pq, identity_ref=agent)
        self.dir.register("fam-q")
        self.e.put_family_json(json.dumps(family("fam-q", ["key-b"], "majority")))
        self.traces = [spec_for(i) for i in range(N)]
        signed = [self.sign(trace_json(t)) for t in self.traces]
        summary = self.e.receive_and_persist(batch_body(signed, level="generic"))
        assert summary["envelopes_processed"] == N
        assert summary["trace_llm_calls_inserted"] == sum(len(t["calls"]) for t in self.traces)

    def sign(self, trace):
        canon = self.e.debug_canonicalize(batch_body([trace], level="generic"))[0]
        message = base64.b64decode(canon["canonical_9field_b64"])
        ed = self.e.local_sign(message)
        trace["signature"] = base64.b64encode(ed).decode()
        trace["signature_ml_dsa_65"] = base64.b64encode(self.e.local_pqc_sign(message + ed)).decode()
        trace["pubkey_ml_dsa_65"] = self.e.local_pqc_public_key_b64()
        return trace

    def public(self):
        return [t for t in self.traces if t["scope"] == "federation"]

    def by_id(self, trace_id):
        return next(t for t in self.traces if t["trace_id"] == trace_id)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """One corpus for the module (ingesting it is the slow part); the tests
    that change it restore it or run last."""
    root = tmp_path_factory.mktemp("corpus")
    saved = {k: os.environ.get(k) for k in ("ORVIM_DATA_DIR", "ORVIM_KEYRING_DIR")}
    os.environ["ORVIM_DATA_DIR"] = str(root)
    os.environ["ORVIM_KEYRING_DIR"] = str(root / "keyring")
    orvim_persist.reset_engine()
    c = Corpus(conftest.Node(root))
    yield c
    c.e.close()
    orvim_persist.reset_engine()
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture(autouse=True)
def isolated_env():
    """The corpus engine stays open across this module's tests."""
    yield


def order_key(t):
    return (t["start"], t["trace_id"])


def expected_summary(t):
    calls_conscience = t["conscience"]
    return {
        "trace_id": t["trace_id"], "thought_id": "th-" + t["trace_id"], "task_id": t["task_id"],
        "agent_id_hash": t["agent"], "agent_name": NAMES[t["agent"]],
        "agent_role": "assistant" if DOMAINS[t["agent"]] else None, "deployment_domain": DOMAINS[t["agent"]],
        "deployment_type": "prod" if DOMAINS[t["agent"]] else None,
        "started_at": z(t["start"]), "completed_at": z(t["start"] + timedelta(seconds=6 + len(t["calls"]))),
        "trace_level": "generic", "schema_version": "2.7.0", "signature_verified": True, "cognitive_state": "WORK",
        "thought_type": "standard", "thought_depth": t["depth"], "csdma_plausibility_score": t["plaus"],
        "dsdma_domain_alignment": t["align"], "dsdma_domain": "general", "idma_k_eff": t["k_eff"],
        "idma_correlation_risk": 0.25, "idma_fragility_flag": t["fragile"], "idma_phase": t["phase"],
        "conscience_passed": all(calls_conscience), "action_was_overridden": t["overridden"],
        "entropy_passed": t["entropy"], "coherence_passed": True, "optimization_veto_passed": True,
        "epistemic_humility_passed": len(calls_conscience) == 1, "selected_action": t["action"],
        "action_success": t["success"], "llm_calls": len(t["calls"]), "tokens_total": 100 + t["i"],
        "cost_usd": t["cost"],
    }


def all_pages(fetch, limit):
    items, cursor, pages = [], None, 0
    while True:
        page = json.loads(fetch(cursor, limit))
        items += page["items"]
        pages += 1
        if page["next_cursor"] is None:
            return items, pages
        assert len(page["items"]) == limit
        cursor = json.dumps(page["next_cursor"])


# ---------------------------------------------------------------------------
# Summaries and detail


def test_summaries_match_the_corpus_and_page_without_loss(corpus):
    e = corpus.e
    want = sorted(corpus.public(), key=order_key, reverse=True)
    page = json.loads(e.list_trace_summaries("{}", None, 10000))
    assert page["next_cursor"] is None
    assert [s["trace_id"] for s in page["items"]] == [t["trace_id"] for t in want]
    for s, t in zip(page["items"], want):
        assert s == expected_summary(t)
        assert list(s) == list(expected_summary(t))  # member order
    # Pairs share a start: the larger trace id first, and no page boundary
    # loses or repeats one (limit 3 and 5 cut through pairs).
    for limit in (3, 5, len(want)):
        items, pages = all_pages(lambda c, n: e.list_trace_summaries("{}", c, n), limit)
        assert [s["trace_id"] for s in items] == [t["trace_id"] for t in want]
        assert pages == len(want) // limit + 1  # an exactly full last page is followed by an empty one
    one = json.loads(e.get_trace_summary("tr-04"))
    assert one == expected_summary(corpus.by_id("tr-04"))
    assert e.get_trace_summary("no-such-trace") is None


def test_trace_detail_holds_events_calls_and_envelope(corpus):
    t = corpus.by_id("tr-05")
    detail = json.loads(corpus.e.get_trace_detail("tr-05"))
    assert list(detail) == ["summary", "components", "llm_calls", "envelope"]
    assert detail["summary"] == expected_summary(t)
    comps = components(t)
    assert [c["event_type"] for c in detail["components"]] == [c["event_type"] for c in comps]
    assert [c["ts"] for c in detail["components"]] == [z(event_ts(t, k)) for k in range(len(comps))]
    assert detail["components"][0]["payload"] == comps[0]["data"]
    assert list(detail["components"][0]["payload"]) == sorted(comps[0]["data"])  # keys in byte order
    calls = detail["llm_calls"]
    assert [(c["model"], c["status"], c["prompt_tokens"], c["attempt_index"]) for c in calls] == [
        (m, s, p, k) for k, (m, s, p, _, _) in enumerate(t["calls"])]
    assert list(calls[0])[:4] == ["trace_id", "thought_id", "task_id", "parent_event_id"]
    parent = rows(corpus.db, "SELECT event_type FROM trace_events WHERE event_id = ?", (calls[0]["parent_event_id"],))
    assert parent == [("LLM_CALL",)]
    env = detail["envelope"]
    first_sig = rows(corpus.db, "SELECT signature, signing_key_id, pii_scrubbed FROM trace_events "
                                "WHERE trace_id = 'tr-05' ORDER BY ts LIMIT 1")[0]
    assert (env["signature"], env["signature_key_id"], env["pii_scrubbed"]) == (first_sig[0], "key-c", False)
    assert corpus.e.get_trace_detail("missing") is None


def event_matches(t, k, cond):
    """Whether event k of trace t passes every condition of a TraceFilter."""
    for key, value in cond.items():
        if value is None:  # null is no condition; unknown keys match everything below
            continue
        if key == "time_window":
            since = datetime.fromisoformat(value["since"].replace("Z", "+00:00"))
            until = datetime.fromisoformat(value["until"].replace("Z", "+00:00"))
            if not since <= event_ts(t, k) < until:
                return False
        elif key == "agent_id_hash" and t["agent"] != value:
            return False
        elif key == "agent_name" and NAMES[t["agent"]] != value:
            return False
        elif key == "deployment_domain" and DOMAINS[t["agent"]] != value:
            return False
        elif key == "deployment_type" and (DOMAINS[t["agent"]] and "prod") != value:
            return False
        elif key in ("trace_level",) and value != "generic":
            return False
        elif key == "signature_verified" and value is not True:
            return False
        elif key == "schema_version" and value != "2.7.0":
            return False
        elif key == "cognitive_state" and value != "WORK":
            return False
    return True


WINDOW = {"since": z(BASE + timedelta(minutes=4)), "until": z(BASE + timedelta(minutes=10))}
TRACE_FILTERS = [
    {"time_window": WINDOW},
    {"agent_id_hash": "agent-b"},
    {"agent_name": "Cyd"},
    {"deployment_domain": "health"},
    {"deployment_type": "prod"},
    {"trace_level": "generic"},
    {"trace_level": {"detailed": None}},
    {"signature_verified": True},
    {"signature_verified": False},
    {"schema_version": "2.7.0"},
    {"cognitive_state": "WORK"},
    {"cognitive_state": "PLAY"},
    {"time_window": WINDOW, "agent_id_hash": "agent-a", "deployment_domain": "health", "signature_verified": True},
    {"time_window": WINDOW, "agent_name": "Bob", "deployment_domain": "health"},
    {"agent_id_hash": None, "unknown_key": [1, {"x": 2}]},
]


@pytest.mark.parametrize("cond", TRACE_FILTERS, ids=lambda c: json.dumps(c)[:60])
def test_trace_filters_alone_and_combined(corpus, cond):
    want = []
    for t in corpus.public():
        n = len(components(t))
        if any(event_matches(t, k, cond) for k in range(n)):
            want.append(t)
    want.sort(key=order_key, reverse=True)
    page = json.loads(corpus.e.list_trace_summaries(json.dumps(cond), None, 100))
    assert [s["trace_id"] for s in page["items"]] == [t["trace_id"] for t in want]
    if "time_window" in cond:
        # A window cuts traces at its edges: the aggregates see only its events.
        for s, t in zip(page["items"], want):
            inside = [event_ts(t, k) for k in range(len(components(t))) if event_matches(t, k, cond)]
            assert (s["started_at"], s["completed_at"]) == (z(min(inside)), z(max(inside)))


# ---------------------------------------------------------------------------
# Tasks


def task_class(task_id):
    if task_id.startswith(("qa_", "qa-eval")):
        return "qa_eval"
    for p in ("real_user_discord_", "real_user_cli_", "real_user_api_"):
        if task_id.startswith(p):
            return p[:-1]
    if "wakeup" in task_id:
        return "wakeup_ritual"
    return "discord" if task_id.startswith("discord_") else "other"


CLASS_FILTER = {  # which corpus task ids each class filter selects (SQLite LIKE ignores ASCII case)
    "qa_eval": {"qa_en_12", "qa-eval-fr-3"}, "discord": {"discord_wakeup_7", "Discord_x", "discord_chat"},
    "real_user_cli": {"real_user_cli_x"}, "real_user_api": set(), "wakeup_ritual": {"discord_wakeup_7"},
    "other": {"other-task"},
}


@pytest.mark.parametrize("cls", [None, *CLASS_FILTER])
def test_tasks_pages_classes_and_traces(corpus, cls):
    visible = [t for t in corpus.public() if t["task_id"] is not None]
    tasks = {}
    for t in visible:
        tasks.setdefault(t["task_id"], []).append(t)
    if cls is not None:
        tasks = {k: v for k, v in tasks.items() if k in CLASS_FILTER[cls]}
    want = sorted(tasks, key=lambda k: (min(t["start"] for t in tasks[k]), k), reverse=True)
    flt = json.dumps({"task_class": cls} if cls else {})
    items, _ = all_pages(lambda c, n: corpus.e.list_tasks(flt, c, n, None), 2)
    assert [i["task_id"] for i in items] == want
    for item in items:
        ts = tasks[item["task_id"]]
        assert item["task_class"] == task_class(item["task_id"])
        assert item["earliest_at"] == z(min(t["start"] for t in ts))
        assert item["latest_at"] == z(max(event_ts(t, len(components(t)) - 1) for t in ts))
        # THOUGHT_START task descriptions: the greatest text.
        assert item["initial_observation"] == max(f"obs {t['i']}" for t in ts)
        depth_order = sorted(ts, key=lambda t: (t["depth"] is None, t["depth"] or 0, t["start"]))
        assert [s["trace_id"] for s in item["traces"]] == [t["trace_id"] for t in depth_order]


def test_task_window_cuts_times_but_keeps_all_traces(corpus):
    window = {"since": z(BASE + timedelta(minutes=16)), "until": z(BASE + timedelta(minutes=30))}
    page = json.loads(corpus.e.list_tasks(json.dumps({"time_window": window}), None, 100, None))
    for item in page["items"]:
        ts = [t for t in corpus.public() if t["task_id"] == item["task_id"]]
        assert len(item["traces"]) == len(ts)
        assert item["earliest_at"] >= window["since"]


# ---------------------------------------------------------------------------
# LLM calls and costs


def all_calls(traces):
    out = []
    for t in traces:
        base = 3 + len(t["conscience"]) + 1
        for k, (model, status, prompt, completion, cost) in enumerate(t["calls"]):
            out.append({"trace": t, "k": k, "ts": event_ts(t, base + k), "model": model, "status": status,
                        "prompt": prompt, "completion": completion, "cost": cost})
    return out


CALL_FILTERS = [
    {},
    {"model": "gpt-a"},
    {"status": "timeout"},
    {"status": {"ok": None}},
    {"agent_id_hash": "agent-c"},
    {"agent_name": "Ada"},
    {"deployment_domain": "finance"},
    {"trace_id": "tr-07"},
    {"thought_id": "th-tr-08"},
    {"time_window": WINDOW},
    {"time_window": WINDOW, "model": "gpt-b", "status": "ok", "agent_id_hash": "agent-b"},
]


def call_matches(c, cond):
    t = c["trace"]
    checks = {
        "model": lambda v: c["model"] == v, "status": lambda v: c["status"] == (v if isinstance(v, str) else next(iter(v))),
        "agent_id_hash": lambda v: t["agent"] == v, "agent_name": lambda v: NAMES[t["agent"]] == v,
        "deployment_domain": lambda v: DOMAINS[t["agent"]] == v, "trace_id": lambda v: t["trace_id"] == v,
        "thought_id": lambda v: "th-" + t["trace_id"] == v,
        "time_window": lambda v: z(c["ts"]) >= v["since"] and z(c["ts"]) < v["until"],
    }
    return all(checks[k](v) for k, v in cond.items())


@pytest.mark.parametrize("cond", CALL_FILTERS, ids=lambda c: json.dumps(c)[:60])
def test_llm_call_filters_pages_and_costs(corpus, cond):
    calls = [c for c in all_calls(corpus.public()) if call_matches(c, cond)]
    want = sorted(calls, key=lambda c: (c["ts"], c["trace"]["trace_id"], c["k"]), reverse=True)
    items, _ = all_pages(lambda cur, n: corpus.e.list_llm_calls(json.dumps(cond), cur, n, None), 4)
    assert [(i["trace_id"], i["attempt_index"]) for i in items] == [(c["trace"]["trace_id"], c["k"]) for c in want]

    agg = json.loads(corpus.e.aggregate_llm_costs(json.dumps(cond)))
    assert list(agg) == ["time_window", "by_model", "by_agent", "by_domain", "totals"]
    assert agg["time_window"] == cond.get("time_window")
    errors = lambda cs: sum(1 for c in cs if c["status"] != "ok")  # noqa: E731
    assert agg["totals"] == {"call_count": len(calls), "prompt_tokens": sum(c["prompt"] for c in calls),
                             "completion_tokens": sum(c["completion"] for c in calls),
                             "cost_usd": sum(c["cost"] for c in calls), "error_count": errors(calls)}
    by_model = {}
    for c in calls:
        by_model.setdefault(c["model"] or "<unknown>", []).append(c)
    assert {k: (v["call_count"], v["cost_usd"], v["error_count"]) for k, v in agg["by_model"].items()} == {
        k: (len(v), sum(c["cost"] for c in v), errors(v)) for k, v in by_model.items()}
    by_agent = {}
    for c in calls:
        by_agent.setdefault(c["trace"]["agent"], []).append(c)
    assert {k: (v["agent_name"], v["call_count"], v["prompt_tokens"]) for k, v in agg["by_agent"].items()} == {
        k: (NAMES[k], len(v), sum(c["prompt"] for c in v)) for k, v in by_agent.items()}
    by_domain = {}
    for c in calls:
        by_domain.setdefault(DOMAINS[c["trace"]["agent"]] or "<unknown>", []).append(c)
    assert {k: v["call_count"] for k, v in agg["by_domain"].items()} == {k: len(v) for k, v in by_domain.items()}


# ---------------------------------------------------------------------------
# Statistics


def test_repository_statistics_and_its_cache(corpus):
    window = {"since": z(BASE), "until": z(BASE + timedelta(hours=2))}
    flt = json.dumps({"window": window, "cohort_scope_in": ["federation"]})
    first = json.loads(corpus.e.get_repository_statistics(flt))
    ts = corpus.public()
    n = len(ts)
    assert first["cache_hit"] is False and first["sample_count"] == n
    assert first["totals"] == {"traces": n, "agents": 3, "domains": 2}
    plaus = sorted(t["plaus"] for t in ts)
    mean = sum(t["plaus"] for t in ts) / n
    got = first["scores"]["plausibility"]
    assert got == {"mean": mean, "std": pytest.approx(math.sqrt(sum((t["plaus"] - mean) ** 2 for t in ts) / n)),
                   "p50": plaus[math.ceil(0.5 * n) - 1], "p95": plaus[min(n - 1, math.ceil(0.95 * n) - 1)],
                   "sample_count": n}
    c = first["conscience"]
    assert c["pass_rate"] == sum(all(t["conscience"]) for t in ts) / n
    assert c["override_rate"] == sum(t["overridden"] for t in ts) / n
    assert list(c["by_check"]) == ["coherence", "entropy", "epistemic_humility", "optimization_veto"]
    assert c["by_check"]["entropy"] == {"pass_rate": sum(t["entropy"] for t in ts) / n, "sample_count": n}
    actions = {}
    for t in ts:
        actions[t["action"].lower()] = actions.get(t["action"].lower(), 0) + 1
    assert first["actions"] == {"distribution": {k: v / n for k, v in sorted(actions.items())},
                                "success_rate": sum(t["success"] for t in ts) / n, "sample_count": n}
    assert first["fragility"]["fragile_trace_rate"] == sum(t["fragile"] for t in ts) / n
    assert first["fragility"]["phase_distribution"] == {
        "rising": sum(t["phase"] == "Rising" for t in ts) / n, "stable": sum(t["phase"] == "stable" for t in ts) / n}
    assert [d["domain"] for d in first["by_domain"]] == ["finance", "health"]
    fin = [t for t in ts if DOMAINS[t["agent"]] == "finance"]
    assert first["by_domain"][0] == {"domain": "finance", "traces": len(fin),
                                     "avg_plausibility": sum(t["plaus"] for t in fin) / len(fin),
                                     "avg_alignment": sum(t["align"] for t in fin) / len(fin),
                                     "sample_count": len(fin)}

    second = json.loads(corpus.e.get_repository_statistics(flt))
    assert second["cache_hit"] is True and second["evaluated_at_unix_ms"] == first["evaluated_at_unix_ms"]
    assert {k: v for k, v in second.items() if k != "cache_hit"} == {k: v for k, v in first.items() if k != "cache_hit"}
    # Another scope is another key: key-a's identity also sees its self trace.
    other = json.loads(corpus.e.get_repository_statistics(flt, "key-a"))
    assert other["cache_hit"] is False
    both = json.dumps({"window": window})
    assert json.loads(corpus.e.get_repository_statistics(both, "key-a"))["sample_count"] == n + 1


@pytest.mark.parametrize("classes,fragile", [(["qa_eval"], False), (["discord"], False), (["wakeup_ritual"], False),
                                             (["other", "real_user_cli"], False), ([], True), (["qa_eval"], True)])
def test_repository_class_and_fragility_conditions(corpus, classes, fragile):
    rules = {  # the trace's task id, judged by the statistics' own conditions
        "qa_eval": lambda i: i.lower().startswith(("qa_", "qa-eval")),
        "discord": lambda i: i.lower().startswith("discord_") and "wakeup" not in i,
        "wakeup_ritual": lambda i: "wakeup" in i and not i.lower().startswith("real_user_"),
        "real_user_cli": lambda i: i.lower().startswith("real_user_cli_"),
        "other": lambda i: not i.lower().startswith(("qa_", "qa-eval", "real_user_discord_", "real_user_cli_",
                                                     "real_user_api_", "discord_")) and "wakeup" not in i,
    }
    want = [t for t in corpus.public()
            if (not classes or (t["task_id"] is not None and any(rules[c](t["task_id"]) for c in classes)))
            and (not fragile or t["fragile"])]
    flt = {"window": {"since": z(BASE), "until": z(BASE + timedelta(hours=1))}, "task_classes": classes,
           "fragility_only": fragile, "agent_id_hashes": list(AGENTS)}
    stats = json.loads(corpus.e.get_repository_statistics(json.dumps(flt)))
    assert stats["sample_count"] == len(want)


def test_corpus_shape(corpus):
    flt = {"time_window": {"since": z(BASE), "until": z(BASE + timedelta(hours=1))}}
    shape = json.loads(corpus.e.corpus_shape(json.dumps(flt), None))
    ts = corpus.public()
    assert shape["total_traces"] == len(ts)
    ids = [t["task_id"] for t in ts]
    count = lambda pred: sum(1 for i in ids if i is not None and pred(i))  # noqa: E731
    want_classes = {
        "qa_eval": count(lambda i: i.lower().startswith(("qa_", "qa-eval"))),
        "discord": count(lambda i: i.lower().startswith("discord_")),
        "real_user_cli": count(lambda i: i.startswith("real_user_cli_")),
        "wakeup_ritual": count(lambda i: "wakeup" in i),
        "other": count(lambda i: i == "other-task"),
    }
    assert shape["by_task_class"] == {k: v for k, v in want_classes.items() if v}
    assert shape["by_qa_language"] == {"en": ids.count("qa_en_12"), "fr": ids.count("qa-eval-fr-3")}
    assert shape["by_qa_question_num"] == {"12": ids.count("qa_en_12"), "3": ids.count("qa-eval-fr-3")}
    assert shape["by_agent_name"] == {NAMES[a]: sum(t["agent"] == a for t in ts) for a in AGENTS}
    assert shape["by_agent_version"] == {"tpl-a": sum(t["agent"] == "agent-a" for t in ts),
                                         "tpl-b": sum(t["agent"] == "agent-b" for t in ts)}
    assert shape["by_deployment_region"] == {"eu": sum(t["agent"] == "agent-a" for t in ts)}
    primary = {}
    for t in ts:
        counts = {}
        for m, *_ in t["calls"]:
            if m:
                counts[m] = counts.get(m, 0) + 1
        if counts:
            best = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[0][0]
            primary[best] = primary.get(best, 0) + 1
    assert shape["by_primary_model"] == primary
    assert shape["stationarity_z_score"] is None
    assert shape["window"] == flt["time_window"]


def test_scrub_statistics(corpus):
    since, until = z(BASE), z(BASE + timedelta(minutes=7))
    empty = json.loads(corpus.e.aggregate_scrub_stats(since, until, None))
    assert empty == {"window": {"since": since, "until": until}, "envelopes_scrubbed": 0, "fields_scrubbed_total": 0,
                     "by_entity_type": {}, "by_trace_level": {}}
    # Scrub flags and levels set on stored rows: one event of tr-00 scrubbed,
    # tr-02 detailed and scrubbed in one of its events, tr-04 scrubbed outside the window.
    with sqlite3.connect(corpus.db) as c:
        c.execute("UPDATE trace_events SET pii_scrubbed = 1 WHERE trace_id = 'tr-00' AND event_type = 'DMA_RESULTS'")
        c.execute("UPDATE trace_events SET trace_level = 'detailed' WHERE trace_id = 'tr-02'")
        c.execute("UPDATE trace_events SET pii_scrubbed = 1 WHERE trace_id = 'tr-02' AND event_type = 'THOUGHT_START'")
        c.execute("UPDATE trace_events SET pii_scrubbed = 1 WHERE trace_id = 'tr-08'")
    try:
        got = json.loads(corpus.e.aggregate_scrub_stats(since, until, None))
        assert got["envelopes_scrubbed"] == 2
        assert got["by_trace_level"] == {"generic": 1, "detailed": 1}
    finally:
        with sqlite3.connect(corpus.db) as c:
            c.execute("UPDATE trace_events SET pii_scrubbed = 0, trace_level = 'generic'")


# ---------------------------------------------------------------------------
# Read scope


def visible_ids(e, caller):
    page = json.loads(e.list_trace_summaries("{}", None, 1000, caller))
    return {s["trace_id"] for s in page["items"]}


@pytest.fixture(scope="module")
def bound(corpus):
    """Occurrences of key-a's identity: dev-1 bound, dev-2 revoked, dev-3
    revoked from a future date."""
    d, e = corpus.dir, corpus.e
    for dev in ("dev-1", "dev-2", "dev-3"):
        d.register(dev)
        occ = {"identity_key_id": "key-a", "occurrence_key_id": dev, "device_class": "laptop",
               "hardware_attestation": None, "asserted_at": "2026-01-01T00:00:00Z", "valid_until": None,
               "encryption_pubkeys": None, "persist_row_hash": ""}
        e.put_identity_occurrence_json(json.dumps(occ))
    now = datetime.now(timezone.utc)
    e.cohort_revoke_member("self", "key-a", "dev-2", json.dumps({"effective_at": (now - timedelta(seconds=5)).isoformat()}))
    e.cohort_revoke_member("self", "key-a", "dev-3", json.dumps({"effective_at": (now + timedelta(days=1)).isoformat()}))
    return corpus


SELF, FAM = "tr-21", "tr-22"
SCOPE_CASES = [
    ("unauthenticated", None, set()),
    ("empty key is a caller of its own", "", set()),
    ("unbound key sees rows targeted at itself", "key-a", {SELF}),
    ("family member sees the family's rows", "key-b", {FAM}),
    ("bound occurrence speaks for its identity", "dev-1", {SELF}),
    ("revoked occurrence is on its own", "dev-2", set()),
    ("revocation dated later does not count yet", "dev-3", {SELF}),
    ("stranger", "nobody", set()),
]


@pytest.mark.parametrize("name,caller,extra", SCOPE_CASES, ids=[c[0] for c in SCOPE_CASES])
def test_read_scope_applies_to_every_read(bound, name, caller, extra):
    e = bound.e
    public = {t["trace_id"] for t in bound.public()}
    assert visible_ids(e, caller) == public | extra
    for hidden in ({SELF, FAM} - extra):
        assert e.get_trace_summary(hidden, caller) is None
        assert e.get_trace_detail(hidden, caller) is None
    for shown in extra:
        assert json.loads(e.get_trace_detail(shown, caller))["summary"]["trace_id"] == shown
    seen = [bound.by_id(i) for i in public | extra]
    calls = json.loads(e.list_llm_calls("{}", None, 1000, caller))["items"]
    assert len(calls) == sum(len(t["calls"]) for t in seen)
    assert json.loads(e.aggregate_llm_costs("{}", caller))["totals"]["call_count"] == len(calls)
    tasks = json.loads(e.list_tasks("{}", None, 1000, caller))["items"]
    assert sum(len(t["traces"]) for t in tasks) == sum(1 for t in seen if t["task_id"] is not None)
    window = {"since": z(BASE), "until": z(BASE + timedelta(hours=1))}
    shape = json.loads(e.corpus_shape(json.dumps({"time_window": window}), caller))
    assert shape["total_traces"] == len(seen)
    stats = json.loads(e.get_repository_statistics(json.dumps({"window": window}), caller))
    assert stats["sample_count"] == len(seen)


# ---------------------------------------------------------------------------
# Refusals


ERRORS = [
    (lambda e: e.list_trace_summaries("{}", None, 0), ValueError, "^read_invalid_argument$"),
    (lambda e: e.list_trace_summaries("{}", None, 10001), ValueError, "^read_invalid_argument$"),
    (lambda e: e.list_trace_summaries("{}", None, -1), ValueError, "^read_invalid_argument$"),
    (lambda e: e.list_tasks("{}", None, 0, None), ValueError, "^read_invalid_argument$"),
    (lambda e: e.list_llm_calls("{}", None, 10001, None), ValueError, "^read_invalid_argument$"),
    (lambda e: e.list_trace_summaries(
        "{}", json.dumps({"version": "V1", "last_started_at": z(BASE), "last_trace_id": "x"})),
     ValueError, "^read_invalid_cursor$"),
    (lambda e: e.list_tasks("{}", json.dumps({"version": "v2", "last_earliest_at": z(BASE), "last_task_id": "x"}),
                            5, None), ValueError, "^read_invalid_cursor$"),
    (lambda e: e.list_llm_calls("{}", json.dumps({"version": "v2", "last_ts": z(BASE), "last_trace_id": "x",
                                                  "last_attempt_index": 0}), 5, None),
     ValueError, "^read_invalid_cursor$"),
    (lambda e: e.list_trace_summaries("{}", json.dumps({"version": "v1", "last_started_at": z(BASE)})),
     ValueError, "^TraceCursor JSON decode: missing field `last_trace_id`"),
    (lambda e: e.list_trace_summaries('{"agent_name": "a", "agent_name": "b"}'),
     ValueError, "^TraceFilter JSON decode: duplicate field `agent_name`"),
    (lambda e: e.list_tasks('{"task_class": "qa"}', None, 5, None), ValueError, "^TaskFilter JSON decode: unknown variant"),
    (lambda e: e.list_llm_calls('{"status": "OK"}', None, 5, None), ValueError, "^LlmCallFilter JSON decode: "),
    (lambda e: e.list_llm_calls("{}", json.dumps({"version": "v1", "last_ts": z(BASE), "last_trace_id": "x",
                                                  "last_attempt_index": -1}), 5, None),
     ValueError, "^LlmCallCursor JSON decode: "),
    (lambda e: e.aggregate_llm_costs("[1]"), ValueError, "^LlmCallFilter JSON decode: "),
    (lambda e: e.get_repository_statistics("{}"), ValueError, "^RepositoryFilter JSON decode: missing field `window`"),
    (lambda e: e.get_repository_statistics(json.dumps({"window": {"since": z(BASE), "until": z(BASE)},
                                                       "agent_id_hashes": None})),
     ValueError, "^RepositoryFilter JSON decode: invalid type: null"),
    (lambda e: e.corpus_shape("{}", None), ValueError, "^CorpusShapeFilter JSON decode: missing field `time_window`"),
    (lambda e: e.aggregate_scrub_stats("2025-01-01T00:00:00", "bad", None), ValueError, "^since RFC3339: "),
    (lambda e: e.aggregate_scrub_stats(z(BASE), "bad", None), ValueError, "^until RFC3339: "),
    (lambda e: e.aggregate_scrub_stats(z(BASE), z(BASE), None), ValueError, "^read_invalid_argument$"),
    (lambda e: e.corpus_shape("{}"), TypeError, "caller_occurrence_key_id"),
    # The array form of a filter holds every field, null where not wanted.
    (lambda e: e.count_traces("[null]"),
     ValueError, "^TraceFilter decode: invalid length 1, expected struct TraceFilter with 9 elements"),
    (lambda e: e.list_tasks("[]", None, 5, None),
     ValueError, "^TaskFilter JSON decode: invalid length 0, expected struct TaskFilter with 5 elements"),
    (lambda e: e.list_llm_calls("[null, null]", None, 5, None),
     ValueError, "^LlmCallFilter JSON decode: invalid length 2, expected struct LlmCallFilter with 8 elements"),
    (lambda e: e.corpus_shape(json.dumps([{"since": z(BASE), "until": z(BASE)}]), None),
     ValueError, "^CorpusShapeFilter JSON decode: invalid length 1, expected struct CorpusShapeFilter with 4 elements"),
]


@pytest.mark.parametrize("call,exc,match", ERRORS)
def test_refusals(corpus, call, exc, match):
    with pytest.raises(exc, match=match):
        call(corpus.e)


def test_limits_at_the_edges_and_an_exactly_full_page(corpus):
    e = corpus.e
    assert len(json.loads(e.list_trace_summaries("{}", None, 10000))["items"]) == len(corpus.public())
    one = json.loads(e.list_trace_summaries("{}", None, 1))
    assert len(one["items"]) == 1 and list(one["next_cursor"]) == ["version", "last_started_at", "last_trace_id"]
    assert one["next_cursor"]["version"] == "v1"


# ---------------------------------------------------------------------------
# Erasure (last: it changes the corpus)


def test_erasure_per_key_then_whole_agent(corpus):
    e, db = corpus.e, corpus.db
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO rododazaz_derived_detection_events (detection_id, trace_id, body_sha256, detector, "
                  "severity, cohort_cell, conformity_variant, conformity_payload, tessaly_version, "
                  "ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) "
                  "VALUES ('d1', 'tr-02', zeroblob(32), 'det', 'info', '{}', 'numeric', '{}', 'v', 1, x'01', "
                  "zeroblob(64), zeroblob(3309), 'k', '2025-01-01T00:00:00+00:00')")
    b_traces = [t for t in corpus.traces if t["agent"] == "agent-b"]
    b_events = sum(len(components(t)) for t in b_traces)
    b_calls = sum(len(t["calls"]) for t in b_traces)
    # Another key of agent-b signed nothing: nothing goes.
    none = e.delete_traces_for_agent("agent-b", "key-a", include_federation_key=True)
    assert [none[k] for k in list(none)[:5]] == [0, 0, 0, 0, 0]
    report = e.delete_traces_for_agent("agent-b", "key-b", True)
    assert list(report) == ["trace_events_deleted", "trace_llm_calls_deleted", "federation_keys_deleted",
                            "federation_attestations_deleted", "federation_revocations_deleted", "deleted_at"]
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"], report["federation_keys_deleted"]) == (
        b_events, b_calls, 1)
    assert report["deleted_at"].endswith("+00:00")
    assert rows(db, "SELECT COUNT(*) FROM federation_keys WHERE key_id = 'key-b'") == [(0,)]
    again = e.delete_traces_for_agent("agent-b", "key-b")
    assert [again[k] for k in list(again)[:5]] == [0, 0, 0, 0, 0]

    a_traces = [t for t in corpus.traces if t["agent"] == "agent-a"]
    full = e.delete_traces_for_agent_id_hash("agent-a")
    assert list(full) == ["trace_events", "trace_llm_calls", "detection_events_tombstoned", "erased_at"]
    assert (full["trace_events"], full["trace_llm_calls"], full["detection_events_tombstoned"]) == (
        sum(len(components(t)) for t in a_traces), sum(len(t["calls"]) for t in a_traces), 0)
    audit = rows(db, "SELECT kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events")
    assert audit == [("trace_erasure", "agent-a", None,
                      json.dumps({"agent_id_hash": "agent-a", "detection_events_tombstoned": 0,
                                  "trace_events": full["trace_events"], "trace_llm_calls": full["trace_llm_calls"]},
                                 separators=(",", ":")), full["erased_at"])]
    # agent-c's trace tr-02 carries the detection event: tombstoned once, the row kept.
    full_c = e.delete_traces_for_agent_id_hash("agent-c")
    assert full_c["detection_events_tombstoned"] == 1
    tomb = rows(db, "SELECT trace_id, body_sha256, canonical_bytes, erased_at, detector FROM "
                    "rododazaz_derived_detection_events")
    assert tomb == [(None, None, None, full_c["erased_at"], "det")]
    repeat = e.delete_traces_for_agent_id_hash("agent-c")
    assert (repeat["trace_events"], repeat["trace_llm_calls"], repeat["detection_events_tombstoned"]) == (0, 0, 0)
    assert rows(db, "SELECT COUNT(*) FROM hard_case_events") == [(2,)]
    assert rows(db, "SELECT erased_at FROM rododazaz_derived_detection_events") == [(full_c["erased_at"],)]
    assert rows(db, "SELECT COUNT(*) FROM trace_events") == [(0,)]
    assert json.loads(e.list_trace_summaries("{}"))["items"] == []


def test_closed_engine_refuses_before_reading_arguments(corpus):
    corpus.e.close()
    calls = [
        lambda e: e.list_trace_summaries("not json"),
        lambda e: e.get_trace_summary("t"),
        lambda e: e.get_trace_detail("t"),
        lambda e: e.list_tasks("not json", None, 0, None),
        lambda e: e.list_llm_calls("not json", "bad", 5, None),
        lambda e: e.aggregate_llm_costs("not json"),
        lambda e: e.get_repository_statistics("not json"),
        lambda e: e.corpus_shape("not json", None),
        lambda e: e.aggregate_scrub_stats("bad", "bad", None),
        lambda e: e.delete_traces_for_agent("a", "k"),
        lambda e: e.delete_traces_for_agent_id_hash("a"),
    ]
    for call in calls:
        with pytest.raises(orvim_persist.EngineClosed):
            call(corpus.e)
