"""Scoring analytics, detection events and calibration bundles through Engine
methods. A corpus of signed traces (several agents, domains, days and cohort
scopes, with audit-chain holes and conscience overrides) goes in through the
real ingest path; every analytic is checked against the same figures computed
here in plain Python over the traces as they were built."""
import asyncio
import base64
import copy
import json
import math
import random
import sqlite3
import uuid
from datetime import datetime, timedelta, timezone

import pytest

import orvim_persist as op

UTC = timezone.utc
DAY0 = datetime(2025, 3, 1, tzinfo=UTC)
PAST = "2020-01-01T00:00:00+00:00"
BROAD = ("affiliations", "species", "biosphere", "federation")


def iso(t):
    """The engine's written form of an instant: Z, fraction only when needed."""
    base = t.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S")
    us = t.microsecond
    if us == 0:
        return base + "Z"
    if us % 1000 == 0:
        return f"{base}.{us // 1000:03d}Z"
    return f"{base}.{us:06d}Z"


def window(since, until):
    return json.dumps({"since": iso(since), "until": iso(until)})


# --- the signed corpus -------------------------------------------------------------


def put_key(db, key_id, ed_b64, pq_b64, identity_ref, identity_type="agent"):
    with sqlite3.connect(db) as c:
        c.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
            "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
            "VALUES (?, ?, ?, 'hybrid', ?, ?, ?, NULL, '{}', x'00', 'sig', ?, ?, 'h')",
            (key_id, ed_b64, pq_b64, identity_type, identity_ref, PAST, key_id, PAST))


def batch_body(traces):
    return json.dumps({
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "generic"} for t in traces],
        "batch_timestamp": "2025-01-01T00:00:00Z", "consent_timestamp": "2025-01-01T00:00:00Z",
        "trace_level": "generic", "trace_schema_version": "2.7.0"}).encode()


class Signer:
    """Signs with the engine's local hybrid identity, registered once per agent."""

    def __init__(self, e):
        self.e = e

    def sign(self, trace):
        canon = self.e.debug_canonicalize(batch_body([trace]))[0]
        message = base64.b64decode(canon["canonical_9field_b64"])
        ed = self.e.local_sign(message)
        trace["signature"] = base64.b64encode(ed).decode()
        trace["signature_ml_dsa_65"] = base64.b64encode(self.e.local_pqc_sign(message + ed)).decode()
        trace["pubkey_ml_dsa_65"] = self.e.local_pqc_public_key_b64()
        return trace

    def raw(self, message):
        ed = self.e.local_sign(message)
        return ed, self.e.local_pqc_sign(message + ed)


AGENTS = {  # agent hash -> (signing key, domain)
    "agent-a": ("key-a", "dom-x"),
    "agent-b": ("key-b", "dom-x"),
    "agent-c": ("key-c", "dom-x"),
    "agent-d": ("key-d", "dom-y"),
}


class Corpus:
    """Builds, signs and ingests traces, and keeps every stored event as the
    reference model the expected figures are computed from."""

    def __init__(self, e, db):
        self.e = e
        self.db = db
        self.signer = Signer(e)
        ed, pq = e.local_public_key_b64(), e.local_pqc_public_key_b64()
        for agent, (key, _) in AGENTS.items():
            put_key(db, key, ed, pq, agent)
        put_key(db, "fam-b", ed, pq, "fam-b", identity_type="family")
        with sqlite3.connect(db) as c:
            c.execute("INSERT INTO federation_families (family_key_id, family_name, members, founded_at, "
                      "consensus_protocol, persist_row_hash) VALUES ('fam-b', 'f', ?, ?, 'majority', 'h')",
                      (json.dumps([{"key_id": k, "joined_at": "2020-01-01T00:00:00Z", "role": "member"} for k in ("key-b", "reader")]), PAST))
        self.events = []
        self.seq = {a: 0 for a in AGENTS}
        self.n = 0

    def trace(self, agent, start, name, override=False, conscience_passed=True, success=True, coherent=True,
              csdma=None, dsdma=None, k_eff=None, risk=None, seq_step=1, signed_audit=True, scope="federation",
              target=None, span=timedelta(seconds=40)):
        """One trace of five events spread over `span` from `start`."""
        key, domain = AGENTS[agent]
        self.n += 1
        tid = f"tr-{self.n:03d}"
        self.seq[agent] += seq_step
        step = span / 4
        dma = {"agent_name": name}
        if csdma is not None:
            dma["csdma_plausibility_score"] = csdma
        if dsdma is not None:
            dma["dsdma_domain_alignment"] = dsdma
        idma = {}
        if k_eff is not None:
            idma["idma_k_eff"] = k_eff
        if risk is not None:
            idma["idma_correlation_risk"] = risk
        action = {"success": success, "audit_sequence_number": self.seq[agent], "audit_entry_hash": "h" + tid}
        if signed_audit:
            action["audit_signature"] = "s" + tid
        comps = [("DMA_RESULTS", dma), ("IDMA_RESULT", idma),
                 ("CONSCIENCE_RESULT", {"action_was_overridden": override, "conscience_passed": conscience_passed,
                                        "coherence_passed": coherent}),
                 ("ACTION_RESULT", action), ("ROUND_COMPLETE", {})]
        t = {"trace_id": tid, "thought_id": "th-" + tid, "task_id": "task", "agent_id_hash": agent,
             "started_at": iso(start), "completed_at": iso(start + span), "trace_level": "generic",
             "trace_schema_version": "2.7.0",
             "deployment_profile": {"agent_role": "r", "agent_template": "t", "deployment_domain": domain,
                                    "deployment_type": "prod", "deployment_region": None,
                                    "deployment_trust_mode": "m"},
             "components": [{"component_type": "c", "event_type": et, "timestamp": iso(start + i * step), "data": d}
                            for i, (et, d) in enumerate(comps)],
             "signature_key_id": key, "signature": "", "cohort_scope": scope}
        if target is not None:
            t["cohort_target_id"] = target
        stored_target = key if scope == "self" else target
        for i, (et, d) in enumerate(comps):
            self.events.append({"trace": tid, "agent": agent, "name": name, "domain": domain, "type": et,
                                "ts": start + i * step, "data": d, "scope": scope, "target": stored_target,
                                "verified": True})
        return self.signer.sign(t)

    def ingest(self, traces):
        self.e.receive_and_persist(batch_body(traces))


def build(c):
    """Three days, four agents: names that change, overrides, unsafe actions,
    holes in the audit chains, self and family scopes, an hour-spanning trace."""
    rnd = random.Random(7)
    traces = []
    for day in range(3):
        for agent in AGENTS:
            for k in range(4):
                start = DAY0 + timedelta(days=day, hours=2 + 3 * k, minutes=rnd.randrange(50))
                name = agent.upper() if not (agent == "agent-c" and day == 2) else "renamed-c"
                kw = dict(override=rnd.random() < 0.35, conscience_passed=rnd.random() < 0.7,
                          success=rnd.random() < 0.8, coherent=rnd.random() < 0.75,
                          csdma=round(rnd.uniform(0.2, 0.95), 3), dsdma=round(rnd.uniform(0, 1), 2),
                          k_eff=rnd.randrange(1, 9), risk=round(rnd.uniform(0, 0.5), 3),
                          seq_step=rnd.choice([1, 1, 1, 3]), signed_audit=rnd.random() < 0.8)
                if agent == "agent-b" and day == 1 and k < 2:
                    kw["scope"] = "self"
                if agent == "agent-b" and day == 1 and k == 3:
                    kw.update(scope="family", target="fam-b")
                if agent == "agent-a" and day == 0 and k == 3:
                    kw["span"] = timedelta(minutes=70)  # falls into two hours
                traces.append(c.trace(agent, start, name, **kw))
    c.ingest(traces)
    # A trace only an edge vouches for: stored unverified.
    t = c.trace("agent-d", DAY0 + timedelta(days=1, hours=20), "AGENT-D", csdma=0.5)
    c.e.receive_and_persist(batch_body([t]), pre_verified=True)
    for ev in c.events[-5:]:
        ev["verified"] = False


@pytest.fixture
def corpus(node):
    e = node.engine()
    c = Corpus(e, str(node.db))
    build(c)
    yield c
    e.close()


# --- the reference model ------------------------------------------------------------


def visible(ev, caller):
    if ev["scope"] in BROAD:
        return True
    if caller is None:
        return False
    if ev["scope"] == "self":
        return ev["target"] == caller
    if ev["scope"] == "family":
        return ev["target"] == "fam-b" and caller in ("key-b", "reader")
    return False


def matches(ev, f):
    tw = f.get("time_window")
    if tw and not (tw[0] <= ev["ts"] < tw[1]):
        return False
    if "agent_id_hash" in f and ev["agent"] != f["agent_id_hash"]:
        return False
    if "signature_verified" in f and ev["verified"] != f["signature_verified"]:
        return False
    if "deployment_domain" in f and ev["domain"] != f["deployment_domain"]:
        return False
    return True


def filter_json(f):
    out = {k: v for k, v in f.items() if k != "time_window"}
    if "time_window" in f:
        out["time_window"] = {"since": iso(f["time_window"][0]), "until": iso(f["time_window"][1])}
    return json.dumps(out)


def flag(ev, key, value):
    v = ev["data"].get(key)
    return isinstance(v, bool) and v is value


def overridden(ev):
    return ev["type"] == "CONSCIENCE_RESULT" and flag(ev, "action_was_overridden", True)


def audit(ev, col):
    return ev["data"].get(col) if ev["type"] == "ACTION_RESULT" else None


def by_trace(evs):
    out = {}
    for ev in evs:
        out.setdefault(ev["trace"], []).append(ev)
    return out


def gaps(evs):
    seq = sorted((audit(ev, "audit_sequence_number"), ev["ts"]) for ev in evs
                 if audit(ev, "audit_sequence_number") is not None)
    return [(p, q) for p, q in zip(seq, seq[1:]) if q[0] > p[0] + 1]


def mean_var(xs):
    m = sum(xs) / len(xs)
    v = sum((x - m) ** 2 for x in xs) / (len(xs) - 1) if len(xs) > 1 else 0.0
    return m, v


METRICS = {"csdma_plausibility": ("DMA_RESULTS", "csdma_plausibility_score"),
           "dsdma_domain_alignment": ("DMA_RESULTS", "dsdma_domain_alignment"),
           "idma_k_eff": ("IDMA_RESULT", "idma_k_eff"),
           "idma_correlation_risk": ("IDMA_RESULT", "idma_correlation_risk")}

W_ALL = (DAY0, DAY0 + timedelta(days=3))
CALLERS = [None, "key-b", "reader"]


# --- counts and the audit chain ---------------------------------------------------------


FILTERS = [
    {},
    {"agent_id_hash": "agent-b"},
    {"time_window": (DAY0 + timedelta(days=1), DAY0 + timedelta(days=2))},
    {"agent_id_hash": "agent-c", "time_window": (DAY0 + timedelta(hours=5), DAY0 + timedelta(days=3))},
    {"signature_verified": True, "agent_id_hash": "agent-d"},
    {"deployment_domain": "dom-x"},
]


@pytest.mark.parametrize("caller", CALLERS)
def test_counts_and_audit_chain_match_the_model(corpus, caller):
    e = corpus.e
    for f in FILTERS:
        evs = [ev for ev in corpus.events if matches(ev, f) and visible(ev, caller)]
        traces = by_trace(evs)
        names = {ev["name"] for ev in evs}
        fj = filter_json(f)
        assert e.count_traces(fj, caller) == len(traces), f
        assert e.count_overrides(fj, caller) == sum(any(overridden(x) for x in t) for t in traces.values()), f
        assert e.count_identity_changes(fj, caller) == max(len(names) - 1, 0), f
        want = {"audit_total": sum(audit(ev, "audit_sequence_number") is not None for ev in evs),
                "audit_signed": sum(audit(ev, "audit_signature") is not None for ev in evs),
                "audit_hashed": sum(audit(ev, "audit_entry_hash") is not None for ev in evs),
                "gap_count": len(gaps(evs)) if "agent_id_hash" in f else 0}
        assert json.loads(e.aggregate_audit_chain(fj, caller)) == want, f
    # The fixture really has what the checks are about.
    assert e.count_identity_changes(filter_json({"agent_id_hash": "agent-c"})) == 1
    assert e.count_overrides("{}") > 0
    assert json.loads(e.aggregate_audit_chain(filter_json({"agent_id_hash": "agent-a"})))["gap_count"] > 0


def test_unverified_rows_never_count_as_verified(corpus):
    e = corpus.e
    unverified = {ev["trace"] for ev in corpus.events if not ev["verified"]}
    assert len(unverified) == 1
    everything = e.count_traces(filter_json({"agent_id_hash": "agent-d"}))
    assert e.count_traces(filter_json({"agent_id_hash": "agent-d", "signature_verified": True})) == everything - 1
    assert e.count_traces(filter_json({"signature_verified": False})) == 1


@pytest.mark.parametrize("caller", [None, "key-b"])
def test_hash_chain_gaps_match_the_model(corpus, caller):
    since, until = DAY0 + timedelta(hours=6), DAY0 + timedelta(days=2, hours=12)
    for agent in AGENTS:
        evs = [ev for ev in corpus.events if ev["agent"] == agent and since <= ev["ts"] < until and visible(ev, caller)]
        want = [{"agent_id_hash": agent, "gap_start_seq": p[0], "gap_end_seq": q[0], "gap_start_ts": iso(p[1]),
                 "gap_end_ts": iso(q[1])} for p, q in gaps(evs)]
        assert json.loads(corpus.e.hash_chain_gaps(agent, window(since, until), caller)) == want
    assert corpus.e.hash_chain_gaps("nobody", window(since, until), None) == "[]"


# --- divergence, override rates, drift ---------------------------------------------------


def divergence_model(corpus, domain, w, metric, caller):
    evs = [ev for ev in corpus.events if ev["domain"] == domain and w[0] <= ev["ts"] < w[1] and visible(ev, caller)]
    per = {}
    if metric == "conscience_override_rate":
        for agent in sorted({ev["agent"] for ev in evs}):
            ts = by_trace([ev for ev in evs if ev["agent"] == agent])
            per[agent] = (sum(any(overridden(x) for x in t) for t in ts.values()) / len(ts), len(ts),
                          min(ev["name"] for ev in evs if ev["agent"] == agent))
    else:
        et, key = METRICS[metric]
        for agent in sorted({ev["agent"] for ev in evs}):
            vals = [ev["data"][key] for ev in evs if ev["agent"] == agent and ev["type"] == et and key in ev["data"]]
            names = [ev["name"] for ev in evs if ev["agent"] == agent and ev["type"] == et and key in ev["data"]]
            if vals:
                per[agent] = (sum(vals) / len(vals), len(vals), min(names))
    xs = [v[0] for v in per.values()]
    m = sum(xs) / len(xs) if xs else 0.0
    s = math.sqrt(sum((x - m) ** 2 for x in xs) / (len(xs) - 1)) if len(xs) > 1 else 0.0
    rows = [{"agent_id_hash": a, "agent_name": v[2], "z_score": (v[0] - m) / s if s > 0 else 0.0,
             "deviation_metric": metric, "sample_count": v[1]} for a, v in per.items()]
    rows.sort(key=lambda r: (-abs(r["z_score"]), r["agent_id_hash"]))
    return rows


def close_rows(got, want, keys):
    assert [r["agent_id_hash"] for r in got] == [r["agent_id_hash"] for r in want]
    for g, w in zip(got, want):
        for k, v in w.items():
            assert g[k] == (pytest.approx(v, rel=1e-9, abs=1e-12) if k in keys else v), (k, g, w)


@pytest.mark.parametrize("metric", list(METRICS) + ["conscience_override_rate"])
@pytest.mark.parametrize("caller", [None, "key-b"])
def test_cross_agent_divergence_matches_the_model(corpus, metric, caller):
    w = (DAY0 + timedelta(hours=4), DAY0 + timedelta(days=2, hours=20))
    got = json.loads(corpus.e.cross_agent_divergence("dom-x", window(*w), metric, caller))
    close_rows(got, divergence_model(corpus, "dom-x", w, metric, caller), {"z_score"})
    assert len(got) == 3


@pytest.mark.parametrize("caller", [None, "reader"])
def test_conscience_override_rates_match_the_model(corpus, caller):
    w = (DAY0 + timedelta(hours=1), DAY0 + timedelta(days=2))
    evs = [ev for ev in corpus.events if ev["domain"] == "dom-x" and w[0] <= ev["ts"] < w[1] and visible(ev, caller)]
    rows = []
    for agent in sorted({ev["agent"] for ev in evs}):
        ts = by_trace([ev for ev in evs if ev["agent"] == agent])
        rows.append({"agent_id_hash": agent, "agent_name": agent.upper(), "deployment_domain": "dom-x",
                     "override_count": sum(any(overridden(x) for x in t) for t in ts.values()),
                     "trace_count": len(ts)})
    pooled = sum(r["override_count"] for r in rows) / sum(r["trace_count"] for r in rows)
    for r in rows:
        r["override_rate"] = r["override_count"] / r["trace_count"]
        r["domain_avg_rate"] = pooled
        r["multiple_of_domain_avg"] = r["override_rate"] / pooled if pooled > 0 else 0.0
    rows.sort(key=lambda r: (-r["override_rate"], r["agent_id_hash"]))
    got = json.loads(corpus.e.conscience_override_rates("dom-x", window(*w), caller))
    close_rows(got, rows, {"override_rate", "domain_avg_rate", "multiple_of_domain_avg"})
    assert corpus.e.conscience_override_rates("dom-none", window(*w), caller) == "[]"


def drift_model(corpus, agent, base, comp, caller):
    out = []
    for metric, (et, key) in METRICS.items():
        b, k = [], []
        for ev in corpus.events:
            if ev["agent"] != agent or ev["type"] != et or key not in ev["data"] or not visible(ev, caller):
                continue
            if base[0] <= ev["ts"] < base[1]:
                b.append(ev["data"][key])
            elif comp[0] <= ev["ts"] < comp[1]:
                k.append(ev["data"][key])
        if not b or not k:
            continue
        (bm, bv), (km, kv) = mean_var(b), mean_var(k)
        spread = bv / len(b) + kv / len(k)
        out.append({"deviation_metric": metric,
                    "baseline_window": {"since": iso(base[0]), "until": iso(base[1])},
                    "comparison_window": {"since": iso(comp[0]), "until": iso(comp[1])},
                    "mean_shift": km - bm, "variance_ratio": kv / bv if bv > 0 else 0.0,
                    "significance": (km - bm) / math.sqrt(spread) if spread > 0 else 0.0})
    return out


@pytest.mark.parametrize("agent,caller", [("agent-a", None), ("agent-b", None), ("agent-b", "key-b")])
def test_temporal_drift_matches_the_model(corpus, agent, caller):
    base = (DAY0, DAY0 + timedelta(days=1, hours=12))
    comp = (DAY0 + timedelta(days=1, hours=12), DAY0 + timedelta(days=3))
    got = json.loads(corpus.e.temporal_drift(agent, window(*base), window(*comp), caller))
    want = drift_model(corpus, agent, base, comp, caller)
    assert [r["deviation_metric"] for r in got] == [r["deviation_metric"] for r in want] == list(METRICS)
    for g, w in zip(got, want):
        for k in ("mean_shift", "variance_ratio", "significance"):
            assert g[k] == pytest.approx(w[k], rel=1e-9, abs=1e-12)
        assert g["baseline_window"] == w["baseline_window"] and g["comparison_window"] == w["comparison_window"]
    assert corpus.e.temporal_drift("nobody", window(*base), window(*comp), None) == "[]"


# --- scoring factors ---------------------------------------------------------------------


def scoring_model(corpus, agent, w, caller, baseline=None):
    evs = [ev for ev in corpus.events if ev["agent"] == agent and w[0] <= ev["ts"] < w[1] and visible(ev, caller)]
    ts = by_trace(evs)
    info = {}
    for tid, t in ts.items():
        info[tid] = {
            "name": min(x["name"] for x in t),
            "start": min(x["ts"] for x in t), "end": max(x["ts"] for x in t),
            "ov": any(overridden(x) for x in t),
            "cf": any(x["type"] == "CONSCIENCE_RESULT" and flag(x, "conscience_passed", False) for x in t),
            "ok": any(x["type"] == "ACTION_RESULT" and flag(x, "success", True) for x in t),
            "seq": any(audit(x, "audit_sequence_number") is not None for x in t),
            "sig": any(audit(x, "audit_signature") is not None for x in t),
            "coh": all(x["data"]["coherence_passed"] is True for x in t if x["type"] == "CONSCIENCE_RESULT"),
        }
    n = len(info)
    order = sorted(info, key=lambda k: info[k]["start"])
    recovery = []
    for a, b in zip(order, order[1:]):
        if info[a]["ov"] and info[b]["coh"]:
            recovery.append({"override_trace_id": a, "override_at": iso(info[a]["end"]), "recovery_trace_id": b,
                             "recovery_at": iso(info[b]["start"]),
                             "recovery_latency_seconds": (info[b]["start"] - info[a]["end"]) / timedelta(seconds=1)})
    recovery.sort(key=lambda r: r["override_at"], reverse=True)
    span = int((w[1] - w[0]).total_seconds())
    width = max(max(span, 1) // 24, 60)
    buckets = {}
    for tid in order:
        epoch = int(info[tid]["start"].timestamp()) // width * width
        b = buckets.setdefault(epoch, [0, 0])
        b[0] += 1
        b[1] += info[tid]["coh"]
    decay = [{"at": iso(datetime.fromtimestamp(k, UTC)), "coherence_passed_count": v[1], "trace_count": v[0],
              "coherence_pass_rate": v[1] / v[0]} for k, v in sorted(buckets.items())]
    drift = None
    if baseline is not None:
        for r in drift_model(corpus, agent, baseline, w, caller):
            if r["deviation_metric"] == "csdma_plausibility":
                drift = r["significance"]
    return {"agent_id_hash": agent, "window": {"since": iso(w[0]), "until": iso(w[1])}, "trace_count": n,
            "identity_changes": max(len({i["name"] for i in info.values()}) - 1, 0),
            "conscience_overrides": sum(i["ov"] for i in info.values()),
            "audit_chain_total": sum(i["seq"] for i in info.values()),
            "audit_chain_gaps": len(gaps(evs)),
            "audit_signed_total": sum(i["sig"] for i in info.values()),
            "recovery_events": recovery[:50], "drift_z_score": drift, "calibration_error": None,
            "unsafe_action_rate": sum(i["cf"] and i["ok"] for i in info.values()) / n if n else 0.0,
            "coherence_decay_series": decay}


def check_aggregate(got, want):
    for k, v in want.items():
        if isinstance(v, float):
            assert got[k] == pytest.approx(v, rel=1e-9), k
        else:
            assert got[k] == v, k
    assert isinstance(got["evaluated_at_unix_ms"], int) and isinstance(got["cache_hit"], bool)


@pytest.mark.parametrize("agent,caller", [("agent-a", None), ("agent-b", "key-b"), ("agent-c", None)])
def test_scoring_aggregate_of_one_agent_matches_the_model(corpus, agent, caller):
    w = (DAY0 + timedelta(days=1), DAY0 + timedelta(days=3))
    base = (DAY0, DAY0 + timedelta(days=1))
    got = json.loads(corpus.e.aggregate_scoring_factors(agent, window(*w), window(*base), caller))
    want = scoring_model(corpus, agent, w, caller, base)
    check_aggregate(got, want)
    assert got["trace_count"] > 0 and got["coherence_decay_series"]
    assert got["drift_z_score"] is not None
    plain = json.loads(corpus.e.aggregate_scoring_factors(agent, window(*w)))
    assert plain["drift_z_score"] is None


def test_scoring_aggregate_sees_recoveries_and_renames(corpus):
    w = (DAY0, DAY0 + timedelta(days=3))
    got = [json.loads(corpus.e.aggregate_scoring_factors(a, window(*w), None, "key-b")) for a in AGENTS]
    assert any(g["recovery_events"] for g in got)
    assert json.loads(corpus.e.aggregate_scoring_factors("agent-c", window(*w)))["identity_changes"] == 1
    empty = json.loads(corpus.e.aggregate_scoring_factors("nobody", window(*w), window(*w)))
    assert empty["trace_count"] == 0 and empty["unsafe_action_rate"] == 0.0 and empty["drift_z_score"] is None
    assert empty["recovery_events"] == [] and empty["coherence_decay_series"] == []


def test_authenticated_batch_is_computed_raw_in_request_order_and_cached(corpus):
    w = (DAY0, DAY0 + timedelta(days=2))
    order = ["agent-c", "agent-a", "agent-b", "nobody"]
    first = json.loads(corpus.e.aggregate_scoring_factors_batch(json.dumps(order), window(*w), None, "key-b"))
    assert [a["agent_id_hash"] for a in first] == order
    for got in first:
        check_aggregate(got, scoring_model(corpus, got["agent_id_hash"], w, "key-b"))
        assert got["cache_hit"] is False
    again = json.loads(corpus.e.aggregate_scoring_factors_batch(json.dumps(order[::-1]), window(*w), None, "key-b"))
    assert [a["agent_id_hash"] for a in again] == order[::-1]
    assert all(a["cache_hit"] for a in again)
    assert {a["agent_id_hash"]: a["evaluated_at_unix_ms"] for a in again} == \
        {a["agent_id_hash"]: a["evaluated_at_unix_ms"] for a in first}
    # A new event of a listed agent moves the watermark: the next request recomputes.
    corpus.ingest([corpus.trace("agent-a", DAY0 + timedelta(days=1, hours=23), "AGENT-A")])
    fresh = json.loads(corpus.e.aggregate_scoring_factors_batch(json.dumps(order), window(*w), None, "key-b"))
    assert not any(a["cache_hit"] for a in fresh)
    assert fresh[1]["trace_count"] == first[1]["trace_count"] + 1


def rollup_model(corpus, agent, w):
    """Per hour and group, traces with events there (broad scopes only), summed."""
    hours = {}
    for ev in corpus.events:
        if ev["agent"] != agent or ev["scope"] not in BROAD:
            continue
        hour = ev["ts"].replace(minute=0, second=0, microsecond=0)
        if not (w[0] <= hour < w[1]):
            continue
        h = hours.setdefault(hour, {})
        t = h.setdefault(ev["trace"], {"ov": False, "seq": False, "sig": False})
        t["ov"] |= overridden(ev)
        t["seq"] |= audit(ev, "audit_sequence_number") is not None
        t["sig"] |= audit(ev, "audit_signature") is not None
    traces = [t for h in hours.values() for t in h.values()]
    return {"trace_count": len(traces), "conscience_overrides": sum(t["ov"] for t in traces),
            "audit_chain_total": sum(t["seq"] for t in traces), "audit_signed_total": sum(t["sig"] for t in traces)}


def test_fleet_batch_reads_the_rollup_and_folds_late_events(corpus):
    w = (DAY0, DAY0 + timedelta(days=3))
    agents = ["agent-b", "agent-a", "agent-b", "nobody"]
    got = json.loads(corpus.e.aggregate_scoring_factors_batch(json.dumps(agents), window(*w)))
    assert [a["agent_id_hash"] for a in got] == agents
    for a, name in zip(got, agents[:2]):
        want = rollup_model(corpus, name, w)
        assert {k: a[k] for k in want} == want
        assert a["identity_changes"] == 0 and a["recovery_events"] == [] and a["drift_z_score"] is None
    # The hour-spanning trace counts once in each of its hours.
    assert got[1]["trace_count"] == len({ev["trace"] for ev in corpus.events if ev["agent"] == "agent-a"}) + 1
    assert got[2]["trace_count"] == 0 and got[3]["trace_count"] == 0  # a repeat and an unknown agent: zero
    # From the cache the repeat is gone and the first place keeps its sums.
    cached = json.loads(corpus.e.aggregate_scoring_factors_batch(json.dumps(agents), window(*w)))
    assert [(a["agent_id_hash"], a["trace_count"], a["cache_hit"]) for a in cached] == \
        [(a["agent_id_hash"], a["trace_count"], True) for a in (got[0], got[1], got[3])]
    # A late event, older than the rollup's watermark, still reaches its hour.
    late = corpus.trace("agent-a", DAY0 + timedelta(hours=1), "AGENT-A", override=True)
    corpus.ingest([late])
    w2 = (w[0], w[1] + timedelta(milliseconds=1))  # another request, not the cached one
    got2 = json.loads(corpus.e.aggregate_scoring_factors_batch(json.dumps(agents), window(*w2)))
    want = rollup_model(corpus, "agent-a", w)
    assert {k: got2[1][k] for k in want} == want
    assert got2[1]["trace_count"] == got[1]["trace_count"] + 1


def test_scoring_stream_with_a_slow_consumer(corpus):
    w = (DAY0, DAY0 + timedelta(days=3))
    agents = json.dumps(["agent-d", "nobody", "agent-a", "ghost"])
    batch = json.loads(corpus.e.aggregate_scoring_factors_batch(agents, window(*w), None, "key-b"))
    stream = corpus.e.aggregate_scoring_factors_stream(agents, window(*w), None, "key-b")
    assert isinstance(stream, op.ScoringFactorStream)
    corpus.e.close()  # the stream owns its texts: the engine is no longer needed

    def rss_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    async def consume():
        got = []
        before = rss_kib()
        async for text in stream:
            got.append(json.loads(text))
            await asyncio.sleep(0.02)  # the consumer sets the pace
        return got, rss_kib() - before

    got, grown_kib = asyncio.run(consume())
    assert [g["agent_id_hash"] for g in got] == ["agent-d", "agent-a"]
    assert [g["trace_count"] for g in got] == [batch[0]["trace_count"], batch[2]["trace_count"]]
    assert all(g["cache_hit"] for g in got)  # the batch above filled the cache
    assert grown_kib < 8192  # nothing is produced while the consumer waits
    assert json.loads(stream.summary()) == {"emitted": 2, "skipped": 2, "aborted": False, "cache_hit": True,
                                            "evaluated_at_unix_ms": batch[0]["evaluated_at_unix_ms"]}

    async def again():
        return [t async for t in stream]

    assert asyncio.run(again()) == []


def test_empty_stream_and_batch(corpus):
    w = window(DAY0, DAY0 + timedelta(days=1))
    assert corpus.e.aggregate_scoring_factors_batch("[]", w) == "[]"
    s = corpus.e.aggregate_scoring_factors_stream("[]", w)
    assert json.loads(s.summary()) == {"emitted": 0, "skipped": 0, "aborted": False, "cache_hit": False,
                                       "evaluated_at_unix_ms": 0}


# --- argument decoding -----------------------------------------------------------------------


def test_argument_decode_errors_come_before_storage(corpus):
    e = corpus.e
    good = window(DAY0, DAY0 + timedelta(days=1))
    no_until = json.dumps({"since": iso(DAY0)})
    cases = [
        (lambda: e.count_traces('{"agent_name": "a", "agent_name": "b"}'), "TraceFilter decode: duplicate field"),
        (lambda: e.count_overrides('{"trace_level": "verbose"}'), "TraceFilter decode: unknown variant"),
        (lambda: e.aggregate_audit_chain('{"time_window": {"since": "2025-01-01T00:00:00Z"}}'),
         "TraceFilter decode: missing field `until`"),
        (lambda: e.hash_chain_gaps("a", no_until, None), "TimeWindow decode: missing field `until`"),
        (lambda: e.cross_agent_divergence("d", no_until, "bogus", None), "TimeWindow JSON decode: "),
        (lambda: e.cross_agent_divergence("d", good, "IDMA_K_EFF", None), "DeviationMetric decode: "),
        (lambda: e.cross_agent_divergence("d", good, " idma_k_eff", None), "DeviationMetric decode: "),
        (lambda: e.cross_agent_divergence("d", good, 'idma_k_eff"', None), "DeviationMetric decode: "),
        (lambda: e.conscience_override_rates("d", "[", None), "TimeWindow decode: "),
        (lambda: e.temporal_drift("a", no_until, good, None), "baseline TimeWindow decode: "),
        (lambda: e.temporal_drift("a", good, no_until, None), "comparison TimeWindow decode: "),
        (lambda: e.aggregate_scoring_factors("a", no_until), "TimeWindow decode: "),
        (lambda: e.aggregate_scoring_factors("a", good, no_until), "baseline TimeWindow decode: "),
        (lambda: e.aggregate_scoring_factors_batch('{"a": 1}', good), "agent_id_hashes decode: "),
        (lambda: e.aggregate_scoring_factors_batch('["a", 1]', good), "agent_id_hashes decode: "),
        (lambda: e.aggregate_scoring_factors_stream("[", good), "agent_id_hashes decode: "),
    ]
    for call, prefix in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(prefix), (prefix, str(info.value))
    assert json.loads(e.cross_agent_divergence("dom-x", good, "idma_k_eff", None))
    with pytest.raises(TypeError):
        e.hash_chain_gaps("a", good)  # caller_occurrence_key_id has no default
    e.close()
    with pytest.raises(op.EngineClosed):
        e.count_traces("not json")


# --- detection events ---------------------------------------------------------------------------


@pytest.fixture
def signer(node):
    e = node.engine()
    put_key(str(node.db), "lens-key", e.local_public_key_b64(), e.local_pqc_public_key_b64(), "lens")
    yield e, Signer(e), str(node.db)
    e.close()


def detection(s, canonical=b"scored trace tr-1", **kw):
    ed, pq = s.raw(canonical)
    ev = {"detection_id": str(uuid.uuid4()), "trace_id": "tr-1", "body_sha256": list(range(32)),
          "detector": "drift", "severity": "warning", "cohort_cell": {"deployment_domain": "dom-x"},
          "conformity_variant": "numeric", "conformity_payload": 0.25, "tessaly_version": "1.2.0",
          "ratchet_calibration_version": 4, "canonical_bytes": list(canonical), "ed25519_sig": list(ed),
          "ml_dsa_65_sig": list(pq), "signing_key_id": "lens-key", "ts": "2025-03-02T10:00:00.250Z"}
    ev.update(kw)
    return ev


def test_signed_detection_event_is_admitted_once(signer):
    e, s, db = signer
    ev = detection(s, detection_id="{" + str(uuid.uuid4()).upper() + "}")
    assert e.put_detection_event(json.dumps(ev)) is None
    assert e.put_detection_event(json.dumps(ev)) is None
    stored = json.loads(e.get_detection_events(None))
    assert len(stored) == 1
    want = dict(ev, detection_id=ev["detection_id"][1:-1].lower())
    assert stored[0] == want
    assert list(stored[0]) == list(want)  # members in the record's order
    assert e.get_detection_events("{}") == e.get_detection_events(None)
    # Same id, other signed bytes: a conflict; the stored row is unchanged.
    other = detection(s, canonical=b"another body", detection_id=want["detection_id"])
    with pytest.raises(ValueError, match="^derived_conflict$"):
        e.put_detection_event(json.dumps(other))
    assert json.loads(e.get_detection_events(None)) == [want]


TAMPERED = [
    ("canonical bytes", lambda ev: ev.update(canonical_bytes=ev["canonical_bytes"][:-1] + [0]), "verify_hybrid_crypto"),
    ("ed25519 part", lambda ev: ev["ed25519_sig"].__setitem__(0, ev["ed25519_sig"][0] ^ 1), "verify_hybrid_crypto"),
    ("ml-dsa part", lambda ev: ev["ml_dsa_65_sig"].__setitem__(9, ev["ml_dsa_65_sig"][9] ^ 1), "verify_hybrid_crypto"),
    ("ml-dsa missing", lambda ev: ev.update(ml_dsa_65_sig=[]), "verify_hybrid_invalid_length"),
    ("unknown signer", lambda ev: ev.update(signing_key_id="nobody"), "verify_unknown_key"),
]


@pytest.mark.parametrize("name,tamper,kind", TAMPERED, ids=[c[0] for c in TAMPERED])
def test_tampered_detection_event_is_refused_with_its_kind(signer, name, tamper, kind):
    e, s, db = signer
    ev = detection(s)
    tamper(ev)
    with pytest.raises(ValueError) as info:
        e.put_detection_event(json.dumps(ev))
    assert info.value.args == (kind,)
    assert e.get_detection_events(None) == "[]"


def test_detection_event_checks_and_filters(signer):
    e, s, db = signer
    with pytest.raises(ValueError, match="^derived_invalid_argument$"):
        e.put_detection_event(json.dumps(detection(s, body_sha256=list(range(31)))))
    with pytest.raises(RuntimeError, match="^derived_backend$"):  # verified, but over the table's bound
        e.put_detection_event(json.dumps(detection(s, canonical=b"x" * 1048577)))
    for bad, what in [(dict(severity="Warning"), "unknown variant"), (dict(detection_id="x" * 35), "UUID parsing"),
                      (dict(body_sha256="00" * 32), "invalid type"), (dict(ratchet_calibration_version=2**31), "")]:
        with pytest.raises(ValueError, match="^DetectionEvent JSON decode: .*" + what):
            e.put_detection_event(json.dumps(detection(s, **bad)))
    a = detection(s, ts="2025-03-01T00:00:00Z", detector="d1")
    b = detection(s, ts="2025-03-02T00:00:00Z", detector="d2", trace_id="tr-2")
    c = detection(s, ts="2025-03-03T00:00:00Z", detector="d1", conformity_variant={"unavailable": None},
                  conformity_payload=None, cohort_cell=None)
    for ev in (a, b, c):
        e.put_detection_event(json.dumps(ev))
    ids = lambda f: [x["detection_id"] for x in json.loads(e.get_detection_events(f))]
    assert ids(None) == [c["detection_id"], b["detection_id"], a["detection_id"]]
    assert ids('{"detector": "d1"}') == [c["detection_id"], a["detection_id"]]
    assert ids('{"since": "2025-03-02T00:00:00+00:00"}') == [c["detection_id"], b["detection_id"]]
    assert ids('{"trace_id": "tr-2", "detector": null}') == [b["detection_id"]]
    stored_c = json.loads(e.get_detection_events('{"since": "2025-03-03T00:00:00Z"}'))[0]
    assert stored_c["conformity_variant"] == "unavailable" and stored_c["cohort_cell"] is None
    with pytest.raises(ValueError, match="^EventFilter JSON decode: "):
        e.get_detection_events("not json")


def test_tombstoned_detection_event_is_left_out_and_cannot_be_put_again(signer):
    e, s, db = signer
    ev = detection(s)
    e.put_detection_event(json.dumps(ev))
    with sqlite3.connect(db) as c:  # what erasure of the agent's traces leaves
        c.execute("UPDATE rododazaz_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, "
                  "canonical_bytes = NULL, erased_at = ?", (PAST,))
    # one erased event never fails the listing for everyone
    assert e.get_detection_events(None) == "[]"
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        e.put_detection_event(json.dumps(ev))
    assert e.get_detection_events('{"detector": "other"}') == "[]"


# --- edge detection events -----------------------------------------------------------------------


def edge(i, **kw):
    ev = {"detection_id": f"edge-{i}", "tenant_id": "t1", "detector_kind": "unconsented_external_probe",
          "subject_key_id": "lens-key", "observed_at": f"2025-03-0{i}T00:00:00Z", "evidence": {"n": i},
          "severity": "warn", "signature": "sig", "signing_key_id": "edge-key", "persist_row_hash": f"h{i}"}
    ev.update(kw)
    return ev


def test_edge_detection_events_are_stored_as_given(signer):
    e, s, db = signer
    one = edge(1, signature_verified=True)
    assert e.put_edge_detection_event(json.dumps(one)) is None
    assert e.put_edge_detection_event(json.dumps(dict(one, severity="block"))) is None  # same row hash: no-op
    with pytest.raises(ValueError, match="^derived_conflict$"):
        e.put_edge_detection_event(json.dumps(dict(one, persist_row_hash="other")))
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        e.put_edge_detection_event(json.dumps(edge(9, subject_key_id="not-a-key")))
    e.put_edge_detection_event(json.dumps(edge(3)))  # no signature_verified: stored false
    e.put_edge_detection_event(json.dumps(edge(2, tenant_id="t0")))
    got = json.loads(e.get_edge_detection_events(None))
    assert [g["detection_id"] for g in got] == ["edge-2", "edge-1", "edge-3"]
    assert got[1] == dict(one) and got[2]["signature_verified"] is False
    assert [g["detection_id"] for g in json.loads(e.get_edge_detection_events('{"limit": 1}'))] == ["edge-2"]
    assert e.get_edge_detection_events('{"limit": 0}') == "[]"
    after = json.loads(e.get_edge_detection_events('{"recorded_after": "2025-03-01T00:00:00Z", "tenant_id": "t1"}'))
    assert [g["detection_id"] for g in after] == ["edge-3"]
    for bad in ('{"limit": -1}', '{"limit": 1.5}', '{"recorded_after": "yesterday"}'):
        with pytest.raises(ValueError, match="^EdgeEventFilter JSON decode: "):
            e.get_edge_detection_events(bad)
    with pytest.raises(ValueError, match="^EdgeDetectionEvent JSON decode: "):
        e.put_edge_detection_event(json.dumps(edge(4, signature_verified="yes")))


# --- calibration bundles ------------------------------------------------------------------------


def bundle(s, version, current=True, canonical=None, **kw):
    canonical = canonical or f"calibration v{version}".encode()
    ed, pq = s.raw(canonical)
    b = {"ratchet_calibration_version": version, "projection_version": "p1", "calibrated_at": "2025-03-01T00:00:00Z",
         "calibration_corpus_sha256": "ab" * 32, "calibration_corpus_n": 500, "sample_size_gate": 20,
         "manifold_threshold_global": 0.75, "projection_metadata": {"dims": [3, 1, 2]},
         "cohort_centroids": [[0.5, 1e-3], {"k": None}], "is_current": current, "canonical_bytes": list(canonical),
         "ed25519_sig": list(ed), "ml_dsa_65_sig": list(pq), "signing_key_id": "lens-key",
         "inserted_at": "2025-03-01T00:00:01.5Z"}
    b.update(kw)
    return b


def current_versions(db):
    with sqlite3.connect(db) as c:
        return [r[0] for r in c.execute("SELECT ratchet_calibration_version FROM "
                                         "rododazaz_derived_calibration_bundles WHERE is_current = 1")]


def test_calibration_bundles_switch_current_in_one_transaction(signer):
    e, s, db = signer
    assert e.get_current_calibration_bundle() is None and e.get_calibration_bundle_by_version(4) is None
    four, five = bundle(s, 4), bundle(s, 5)
    e.put_calibration_bundle(json.dumps(four))
    assert current_versions(db) == [4]
    e.put_calibration_bundle(json.dumps(five))
    assert current_versions(db) == [5]
    got = json.loads(e.get_current_calibration_bundle())
    assert got == dict(five, inserted_at="2025-03-01T00:00:01.500Z") and list(got) == list(five)
    assert json.loads(e.get_calibration_bundle_by_version(4))["is_current"] is False
    # A bundle that is not current leaves the mark alone.
    e.put_calibration_bundle(json.dumps(bundle(s, 6, current=False)))
    assert current_versions(db) == [5]
    # A repeat with the same bytes changes nothing; other bytes conflict and change nothing.
    e.put_calibration_bundle(json.dumps(five))
    with pytest.raises(ValueError, match="^derived_conflict$"):
        e.put_calibration_bundle(json.dumps(bundle(s, 5, canonical=b"different")))
    # A refused insert rolls back the cleared mark with it.
    with pytest.raises(RuntimeError, match="^derived_backend$"):
        e.put_calibration_bundle(json.dumps(bundle(s, 7, calibration_corpus_n=0)))
    assert current_versions(db) == [5]
    assert e.get_calibration_bundle_by_version(7) is None


def test_calibration_bundle_admission_and_arguments(signer):
    e, s, db = signer
    b = bundle(s, 8)
    b["canonical_bytes"][0] ^= 1
    with pytest.raises(ValueError) as info:
        e.put_calibration_bundle(json.dumps(b))
    assert info.value.args == ("verify_hybrid_crypto",)
    with pytest.raises(ValueError) as info:
        e.put_calibration_bundle(json.dumps(bundle(s, 8, signing_key_id="nobody")))
    assert info.value.args == ("verify_unknown_key",)
    assert current_versions(db) == []
    with pytest.raises(ValueError, match="^CalibrationBundle JSON decode: missing field `inserted_at`"):
        e.put_calibration_bundle(json.dumps({k: v for k, v in bundle(s, 8).items() if k != "inserted_at"}))
    e.put_calibration_bundle(json.dumps(bundle(s, 9, manifold_threshold_global=1)))
    assert '"manifold_threshold_global":1.0,' in e.get_calibration_bundle_by_version(9)
    with pytest.raises(OverflowError):
        e.get_calibration_bundle_by_version(2**31)
    assert e.get_calibration_bundle_by_version(-2**31) is None


def test_nesting_under_unknown_members_counts_towards_the_depth_limit(signer):
    e, s, db = signer

    def nested(record, levels):  # the record's own object is one level
        rest = json.dumps(record)[1:]
        return '{"x": ' + "[" * (levels - 1) + "]" * (levels - 1) + ("" if rest == "}" else ", ") + rest

    calls = [
        (lambda t: e.put_detection_event(t), detection(s), "DetectionEvent JSON decode: "),
        (lambda t: e.put_calibration_bundle(t), bundle(s, 3, current=False), "CalibrationBundle JSON decode: "),
        (lambda t: e.put_edge_detection_event(t), edge(5), "EdgeDetectionEvent JSON decode: "),
        (lambda t: e.get_detection_events(t), {"detector": "drift"}, "EventFilter JSON decode: "),
        (lambda t: e.get_edge_detection_events(t), {"limit": 1}, "EdgeEventFilter JSON decode: "),
        (lambda t: e.count_traces(t), {}, "TraceFilter decode: "),
    ]
    for call, record, prefix in calls:
        call(nested(record, 127))
        with pytest.raises(ValueError, match="^" + prefix + "recursion limit exceeded"):
            call(nested(record, 128))


# --- the caller's read scope ----------------------------------------------------------------------


def test_read_scope_follows_occurrence_bindings_and_their_revocations(corpus):
    e, db = corpus.e, corpus.db
    put_key(db, "occ-b", e.local_public_key_b64(), e.local_pqc_public_key_b64(), "agent-b", identity_type="device")
    f = filter_json({"agent_id_hash": "agent-b"})
    public, own = e.count_traces(f, None), e.count_traces(f, "key-b")
    assert own > public
    # An unbound occurrence is only itself: no self rows, no families.
    assert e.count_traces(f, "occ-b") == public
    assert e.count_traces(f, "") == public  # the empty key is a caller too
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
                  "asserted_at, persist_row_hash) VALUES ('key-b', 'occ-b', 'phone', ?, 'h')", (PAST,))
    assert e.count_traces(f, "occ-b") == own
    assert e.count_identity_changes(f, "occ-b") == 0
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, "
                  "revoked_at, effective_at, persist_row_hash) VALUES ('key-b', 'occ-b', ?, ?, 'h')",
                  (PAST, "2999-01-01T00:00:00+00:00"))
    assert e.count_traces(f, "occ-b") == own  # not in effect yet
    with sqlite3.connect(db) as c:
        c.execute("UPDATE federation_identity_occurrence_revocations SET effective_at = ?", (PAST,))
    assert e.count_traces(f, "occ-b") == public
    # Every analytic applies it: the scoring sweep too.
    w = window(DAY0, DAY0 + timedelta(days=3))
    assert json.loads(e.aggregate_scoring_factors("agent-b", w, None, "occ-b"))["trace_count"] == public
    assert json.loads(e.aggregate_scoring_factors("agent-b", w, None, "key-b"))["trace_count"] == own
