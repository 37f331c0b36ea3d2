"""Fountain content through Engine methods: signed manifests admitted only
against the publisher's directory key, symbols checked against the signed
hashes on the way in and on every read, and eviction by tiers. Every case
runs on a SQLite file and on Postgres and must answer alike."""
import base64
import hashlib
import json
import sqlite3
import struct
import subprocess

import pytest

from conftest import b64
from test_blob_postgres import BACKENDS, backend_engine


class Publisher:
    def __init__(self, e):
        self.e = e
        self.key = e.register_self_federation_key("agent", "ref:pub", None, json.dumps({"purpose": "publisher"}))
        rec = json.loads(e.lookup_public_key(self.key))
        self.env = {"pubkey_ed25519": rec["pubkey_ed25519_base64"], "pubkey_ml_dsa_65": rec["pubkey_ml_dsa_65_base64"]}

    def unit(self, cid, kind="video", n=4, k=2, m=3, symbols=None, env=None, version=1, key=None):
        symbols = symbols if symbols is not None else [b"sym-%s-%d" % (cid.encode(), i) for i in range(n + k)]
        signed = {"content_id": cid, "corpus_kind": kind, "manifest_version": version, "n_source": n,
                  "k_repair": k, "symbol_size": 8, "original_content_length": 30, "min_viable_symbols": m,
                  "symbol_hashes": [hashlib.sha256(s).hexdigest() for s in symbols],
                  "envelope": env if env is not None else self.env}
        msg = json.dumps(signed, sort_keys=True, separators=(",", ":")).encode()
        ed = self.e.local_sign(msg)
        manifest = dict(signed, signature=b64(ed), signature_ml_dsa_65=b64(self.e.local_pqc_sign(msg + ed)),
                        pqc_key_id=key or self.key)
        syms = [{"content_id": cid, "symbol_id": i, "retention_priority": i % 3, "symbol_bytes": list(s)}
                for i, s in enumerate(symbols)]
        return manifest, syms

    def put(self, manifest, syms):
        self.e.put_fountain_content(json.dumps(manifest), json.dumps(syms))


@pytest.fixture(params=BACKENDS)
def pub(request, node):
    e, dsn = backend_engine(request, node)
    p = Publisher(e)
    p.dsn = dsn
    yield p
    e.close(force=True)


def refused(code, fn, *args):
    with pytest.raises(ValueError) as err:
        fn(*args)
    assert str(err.value) == code


def test_admit_read_and_states(pub):
    e = pub.e
    assert e.get_fountain_content("u", "video") is None
    m, syms = pub.unit("u")
    pub.put(m, syms)
    text = e.get_fountain_content("u", "video")
    assert text.startswith('{"manifest":')
    got = json.loads(text)
    assert (got["state"], got["present"], got["n_source"], got["min_viable_symbols"]) == ("full", 6, 4, 3)
    assert [bytes(s["symbol_bytes"]) for s in got["symbols"]] == [bytes(s["symbol_bytes"]) for s in syms]
    assert text.index('"present"') < text.index('"state"')
    held = json.loads(e.list_held_fountain_content(pub.key))
    assert [(h["content_id"], h["held_symbols"], h["recoverable"]) for h in held] == [("u", 6, True)]
    assert e.list_held_fountain_content("nobody") == "[]"


def test_degraded_read_is_plain_compact_json_with_sorted_keys(pub):
    # The read is JSON text for the host, not signing bytes: sorted keys and
    # no whitespace, with text written as it is (no \u escapes for non-ASCII).
    env = dict(pub.env, label="café ☕", nested={"b": 1, "a": "z"})
    m, syms = pub.unit("t", env=env)
    pub.put(m, syms)
    text = pub.e.get_fountain_content("t", "video")
    assert text == json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert json.loads(text)["manifest"]["envelope"]["label"] == "café ☕"


def test_sqlite_keeps_the_manifest_json_as_compact_sorted_text(node):
    e = node.engine()
    p = Publisher(e)
    env = dict(p.env, label="café ☕", nested={"b": 1, "a": "z"})
    m, syms = p.unit("t", env=env)
    p.put(m, syms)
    e.close()
    con = sqlite3.connect(str(node.db))
    hashes, envelope = con.execute("SELECT symbol_hashes, envelope FROM content_manifest WHERE content_id = 't'").fetchone()
    con.close()
    compact = dict(sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert (hashes, envelope) == (json.dumps(m["symbol_hashes"], **compact), json.dumps(env, **compact))


def test_admission_refusals(pub):
    e = pub.e
    m, syms = pub.unit("a")
    bad = [dict(s) for s in syms]
    bad[1]["symbol_bytes"] = list(b"other")
    refused("fountain_admit_symbol_hash", pub.put, m, bad)
    refused("fountain_admit_symbol_id_range", pub.put, m, syms + [dict(syms[0], symbol_id=6)])
    refused("fountain_admit_duplicate_symbol_id", pub.put, m, syms + [syms[2]])
    refused("fountain_admit_symbol_content_id", pub.put, m, [dict(syms[0], content_id="b")])
    refused("fountain_admit_hybrid_required", pub.put, dict(m, signature_ml_dsa_65=""), syms)
    refused("fountain_admit_hybrid_verify", pub.put, dict(m, original_content_length=31), syms)
    m2, s2 = pub.unit("v", version=2)
    refused("fountain_admit_unsupported_version", pub.put, m2, s2)
    m3, s3 = pub.unit("w", env={"pubkey_ml_dsa_65": pub.env["pubkey_ml_dsa_65"]})
    refused("fountain_admit_hybrid_verify", pub.put, m3, s3)
    assert e.get_fountain_content("a", "video") is None
    with pytest.raises(ValueError, match="^decode manifest_json: "):
        e.put_fountain_content("{", "[]")
    with pytest.raises(ValueError, match="^decode symbols_json: "):
        e.put_fountain_content(json.dumps(m), "{")


def test_manifest_keys_must_be_the_publishers_directory_keys(pub):
    # Signed correctly, but with another key carried in the envelope, or in
    # the name of an unknown publisher: refused.
    other_env = dict(pub.env, pubkey_ed25519=base64.b64encode(bytes(32)).decode())
    m, syms = pub.unit("c", env=other_env)
    refused("fountain_admit_hybrid_verify", pub.put, m, syms)
    m, syms = pub.unit("c", key="stranger")
    refused("fountain_admit_hybrid_verify", pub.put, m, syms)


def test_one_content_id_keeps_one_symbol_set(pub):
    e = pub.e
    m, syms = pub.unit("s")
    pub.put(m, syms)
    # The same unit under another corpus kind shares the symbols: both read
    # them, and evicting under one kind sheds them for both.
    m2, s2 = pub.unit("s", kind="audio")
    pub.put(m2, [])
    audio = json.loads(e.get_fountain_content("s", "audio"))
    assert [bytes(x["symbol_bytes"]) for x in audio["symbols"]] == [bytes(x["symbol_bytes"]) for x in syms]
    held = sorted((h["corpus_kind"], h["held_symbols"]) for h in json.loads(e.list_held_fountain_content(pub.key)))
    assert held == [("audio", 6), ("video", 6)]
    # A different unit under the content id, in another corpus kind or the
    # same, may not overwrite the symbols the first one signed.
    other = [b"x%d" % i for i in range(6)]
    for kind in ("audio2", "video"):
        m3, s3 = pub.unit("s", kind=kind, symbols=other)
        refused("fountain_admit_symbol_content_id", pub.put, m3, s3)
    assert json.loads(e.get_fountain_content("s", "video"))["state"] == "full"
    e.evict_fountain_content_hard_delete("s", "audio")
    assert json.loads(e.get_fountain_content("s", "video"))["state"] == "envelope_only"


def test_racing_puts_of_different_units_under_one_pair_store_one(pub):
    from concurrent.futures import ThreadPoolExecutor
    units = [pub.unit("race", symbols=[b"r%d-%d" % (t, i) for i in range(6)]) for t in range(8)]

    def put(unit):
        try:
            pub.put(*unit)
            return "stored"
        except ValueError as err:
            return str(err)

    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(put, units))
    assert outcomes.count("stored") == 1
    assert sorted(set(outcomes)) == ["fountain_admit_symbol_content_id", "stored"]
    # The winner's symbols are intact: every one still matches its signed hash.
    won = units[outcomes.index("stored")]
    got = json.loads(pub.e.get_fountain_content("race", "video"))
    assert [bytes(x["symbol_bytes"]) for x in got["symbols"]] == [bytes(x["symbol_bytes"]) for x in won[1]]


def test_a_symbol_corrupted_on_disk_is_an_integrity_error(pub, node):
    m, syms = pub.unit("d")
    pub.put(m, syms)
    where = "WHERE content_id = 'd' AND symbol_id = 2"
    if pub.dsn == node.dsn:
        con = sqlite3.connect(str(node.db))
        con.execute("UPDATE content_symbols SET symbol_bytes = X'00' " + where)
        con.commit()
        con.close()
    else:
        subprocess.run(["psql", pub.dsn, "-qc", "UPDATE rododazaz.content_symbols SET symbol_bytes = '\\x00' " + where],
                       check=True)
    refused("fountain_integrity", pub.e.get_fountain_content, "d", "video")


@pytest.mark.parametrize("tier,kept", [("full", 15), ("t2", 10), ("t3", 7), ("t4", 4), ("t5", 0)])
def test_eviction_tiers_keep_the_lowest_priorities(pub, tier, kept):
    e = pub.e
    m, syms = pub.unit("t", n=10, k=5, m=4)
    pub.put(m, syms)
    assert e.evict_fountain_content_to_tier("t", "video", tier) == 15 - kept
    got = json.loads(e.get_fountain_content("t", "video"))
    want = sorted(syms, key=lambda s: (s["retention_priority"], s["symbol_id"]))[:kept]
    if kept >= 4:
        assert sorted(s["symbol_id"] for s in got["symbols"]) == sorted(s["symbol_id"] for s in want)
        assert got["state"] == ("full" if kept >= 10 else "partial")
    else:
        assert (got["state"], got["present"], "symbols" in got) == ("envelope_only", 0, False)
    assert json.loads(e.get_fountain_content("t", "video"))["manifest"]["content_id"] == "t"


def test_tier_words_and_hard_delete(pub):
    e = pub.e
    m, syms = pub.unit("h")
    pub.put(m, syms)
    for word in ("FULL", "t6", " t2", ""):
        with pytest.raises(ValueError, match="^unknown fountain tier "):
            e.evict_fountain_content_to_tier("h", "video", word)
    assert e.evict_fountain_content_to_tier("h", "other", "t5") == 0  # no manifest for the pair
    assert e.evict_fountain_content_hard_delete("h", "video") == 6
    got = json.loads(e.get_fountain_content("h", "video"))
    assert (got["state"], got["present"]) == ("envelope_only", 0)
    pub.put(m, syms)  # a re-put restores the symbols
    assert json.loads(e.get_fountain_content("h", "video"))["state"] == "full"


# Aggregation tiers.

def commitment(ids):
    level = [hashlib.sha256(i.encode()).digest() for i in sorted(ids, key=lambda s: s.encode())]
    if not level:
        return hashlib.sha256(b"WW-v1-empty").digest()
    while len(level) > 1:
        level = [hashlib.sha256(level[i] + level[i + 1 if i + 1 < len(level) else i]).digest()
                 for i in range(0, len(level), 2)]
    return level[0]


def agg_record(pub, cid, ids, level=1, pq=True, stored_commitment=None):
    c = commitment(ids).hex()
    ver = {"version": 1, "content_id": cid, "corpus_kind": "aggregate:trace", "tier": level,
           "aggregation_algorithm_id": "mean-v1", "source_count": len(ids), "member_commitment_hex": c,
           "noise_floor_descriptor": "none"}

    def lp(s):
        return struct.pack(">I", len(s.encode())) + s.encode()

    pre = (b"AGG-META-v1" + bytes(5) + struct.pack(">I", 1) + lp(cid) + lp("aggregate:trace") + struct.pack(">I", level)
           + lp("mean-v1") + struct.pack(">I", len(ids)) + bytes.fromhex(c) + lp("none"))
    ed = pub.e.local_sign(pre)
    ver.update(sig_ed25519_b64=b64(ed), sig_ml_dsa_65_b64=b64(pub.e.local_pqc_sign(pre + ed)) if pq else "")
    return {"aggregate_content_id": cid, "source_corpus_kind": "trace", "aggregation_level": level,
            "fan_in": len(ids), "member_commitment": stored_commitment or c.upper(), "verification": ver,
            "aggregation_meta": b64(b"opaque")}


@pytest.fixture
def pyramid(pub):
    ids = ["src-b", "src-a", "src-c"]
    for i in ids:
        pub.put(*pub.unit(i, kind="trace"))
    m, syms = pub.unit("agg", kind="aggregate:trace")
    agg = agg_record(pub, "agg", ids)
    pub.e.put_aggregated_tier(json.dumps(m), json.dumps(syms), json.dumps(agg), 1000)
    return ids, m, syms


def test_aggregated_tier_put_and_reads(pub, pyramid):
    e = pub.e
    ids, m, syms = pyramid
    rec = json.loads(e.get_aggregation("agg"))
    assert list(rec) == ["aggregate_content_id", "source_corpus_kind", "aggregation_level", "fan_in",
                         "member_commitment", "aggregation_meta", "aggregated_at_unix_ms"]
    assert (rec["aggregation_level"], rec["fan_in"], rec["aggregation_meta"]) == (1, 3, b64(b"opaque"))
    assert rec["member_commitment"] == commitment(ids).hex().upper()
    assert [r["aggregate_content_id"] for r in json.loads(e.list_aggregations_at_level(1, 10))] == ["agg"]
    assert e.list_aggregations_at_level(1, -5) == "[]" and e.list_aggregations_at_level(2, 10) == "[]"
    assert e.get_aggregation("none") is None
    assert json.loads(e.get_fountain_content("agg", "aggregate:trace"))["state"] == "full"


def test_aggregated_tier_refusals_write_nothing(pub):
    e = pub.e
    ids = ["x", "y"]
    m, syms = pub.unit("agg2", kind="aggregate:trace")
    cases = [
        ("aggregation_meta_member_commitment", agg_record(pub, "agg2", ids, stored_commitment="00" * 32)),
        ("aggregation_meta_hybrid_required", agg_record(pub, "agg2", ids, pq=False)),
    ]
    forged = agg_record(pub, "agg2", ids)
    forged["verification"]["source_count"] = 9  # signed input changed after signing
    cases.append(("aggregation_meta_hybrid_required", forged))
    for code, agg in cases:
        refused(code, e.put_aggregated_tier, json.dumps(m), json.dumps(syms), json.dumps(agg), 1)
    assert e.get_aggregation("agg2") is None and e.get_fountain_content("agg2", "aggregate:trace") is None
    with pytest.raises(ValueError, match="^decode agg_json: "):
        e.put_aggregated_tier(json.dumps(m), json.dumps(syms), "{}", 1)


def test_descent_needs_the_folded_sources(pub, pyramid):
    e = pub.e
    ids, _, _ = pyramid
    pairs = [[i, "trace"] for i in ids]
    refused("aggregation_meta_member_commitment", e.descend_aggregated_sources, "agg", json.dumps(pairs[:2]),
            "withdrawn", False)
    with pytest.raises(RuntimeError, match="^backend: descend: no aggregation record for nope"):
        e.descend_aggregated_sources("nope", json.dumps(pairs), "active", False)
    with pytest.raises(ValueError, match="^decode sources_json: "):
        e.descend_aggregated_sources("agg", "{", "bogus", False, "bogus")
    with pytest.raises(ValueError, match="^unknown consent "):
        e.descend_aggregated_sources("agg", json.dumps(pairs), "Active", False, "bogus")
    with pytest.raises(ValueError, match="^unknown target_tier "):
        e.descend_aggregated_sources("agg", json.dumps(pairs), "active", True, "T2")
    assert e.descend_aggregated_sources("agg", json.dumps(pairs), "active", False, "t5") == 0
    assert e.descend_aggregated_sources("agg", json.dumps(pairs), "unknown", True, None) == 0  # floor: no shed
    assert e.descend_aggregated_sources("agg", json.dumps(pairs), "active", True, "t4") == 3 * 3  # keep min(n, m)=3 of 6
    assert e.descend_aggregated_sources("agg", json.dumps(pairs), "withdrawn", False) == 3 * 3
    for i in ids:
        assert json.loads(e.get_fountain_content(i, "trace"))["state"] == "envelope_only"
    assert json.loads(e.get_fountain_content("agg", "aggregate:trace"))["state"] == "full"


def test_evict_aggregated_tier_sheds_one_level(pub, pyramid):
    e = pub.e
    assert e.evict_aggregated_tier("agg", 2) == 0
    assert e.evict_aggregated_tier("unknown", 1) == 0
    with pytest.raises(OverflowError):
        e.evict_aggregated_tier("agg", -1)
    assert e.evict_aggregated_tier("agg", 1) == 6
    got = json.loads(e.get_fountain_content("agg", "aggregate:trace"))
    assert got["state"] == "envelope_only" and e.get_aggregation("agg") is not None
