"""Trust grants on registered keys (given, listed, revoked, expired) and
goals (declared, filtered, retired), through the engine."""
import json
import uuid
from datetime import timedelta

import pytest

import orvim_persist
from keys_support import NOW, iso, make_node, self_record, signed_by


@pytest.fixture
def keys(tmp_path):
    others = []
    for name in ("bob", "carol"):
        _, rec = self_record(make_node(tmp_path, name), "agent")
        others.append(rec)
        orvim_persist.reset_engine()
    e = make_node(tmp_path, "steward").engine()
    steward = e.register_self_federation_key("steward", "ref:steward")
    for rec in others:
        e.put_public_key(json.dumps(signed_by(e, steward, rec, "agent")))
    return e, steward, [r["key_id"] for r in others]


def grant(key, by, **kw):
    g = {"key": key, "trust_type": "partnered", "trust_relationship": "direct", "trusted_by": by}
    g.update(kw)
    return json.dumps(g)


def listed(e, **flt):
    return [r["key"] for r in json.loads(e.federation_list_trusted_keys(json.dumps(flt)))]


def test_trust_given_listed_revoked_and_expired(keys):
    e, steward, (bob, carol) = keys
    assert e.federation_lookup_trust(bob) is None
    e.federation_grant_trust(grant(bob, steward))
    e.federation_grant_trust(grant(carol, steward, trust_relationship="registry", trust_domains=["health"],
                                   trust_type="temporary"))
    row = json.loads(e.federation_lookup_trust(carol))
    assert list(row) == ["key", "trust_type", "trust_relationship", "trust_domains", "trusted_by", "trusted_at"]
    assert row["trust_domains"] == ["health"] and row["trusted_by"] == steward
    assert sorted(listed(e)) == sorted([bob, carol])
    assert listed(e, domain="health") == [carol]
    assert listed(e, trust_type="partnered") == [bob]
    assert listed(e, trust_relationship="registry") == [carol]

    e.federation_revoke_trust(bob, steward)
    first = json.loads(e.federation_lookup_trust(bob))["expires_at"]
    e.federation_revoke_trust(bob, steward)  # already ended: keeps the first time
    assert json.loads(e.federation_lookup_trust(bob))["expires_at"] == first
    assert listed(e) == [carol]
    assert sorted(listed(e, include_expired=True)) == sorted([bob, carol])
    # A grant whose expiry has passed does not match; granting again revives.
    e.federation_grant_trust(grant(carol, steward, trust_relationship="registry", trust_domains=["health"],
                                   expires_at=iso(NOW - timedelta(seconds=5))))
    assert listed(e) == [] and listed(e, domain="health") == []
    e.federation_grant_trust(grant(bob, steward))
    assert "expires_at" not in json.loads(e.federation_lookup_trust(bob)) and listed(e) == [bob]

    refused = [
        grant(bob, bob),
        grant(bob, steward, trust_relationship="registry"),
        grant(bob, steward, trust_relationship="registry", trust_domains=[]),
        grant(bob, steward, trust_domains=[]),
        grant("never-registered", steward),
        grant("", steward),
    ]
    for g in refused:
        with pytest.raises(ValueError, match="^federation_invalid_argument$"):
            e.federation_grant_trust(g)
    assert listed(e) == [bob]
    for key, by in (("", steward), (bob, "")):
        with pytest.raises(ValueError, match="^federation_invalid_argument$"):
            e.federation_revoke_trust(key, by)
    e.federation_revoke_trust("never-registered", steward)
    with pytest.raises(ValueError, match="^unknown trust_type: Partnered$"):
        e.federation_list_trusted_keys('{"trust_type":"Partnered"}')
    with pytest.raises(ValueError, match="^unknown trust_relationship: "):
        e.federation_list_trusted_keys('{"trust_relationship":"indirect"}')
    with pytest.raises(ValueError, match="^TrustGrant JSON decode: "):
        e.federation_grant_trust('{"key": "x"}')
    with pytest.raises(ValueError, match="^TrustFilter JSON decode: "):
        e.federation_list_trusted_keys("{} trailing")


def goal(declarer, text="Keep  the\tcommons ", scope=None, dim="sustainability", at=NOW, gid=None, **kw):
    g = {"goal_id": gid or str(uuid.uuid4()), "declared_by_key_id": declarer, "declared_at": iso(at),
         "goal_text": text, "scope": scope or {"kind": "single_declarer"},
         "meta_goal_alignment": {"dimension": dim, "rationale": "why"}}
    g.update(kw)
    return g


def test_goals_declared_filtered_and_retired(keys):
    e, steward, (bob, _) = keys
    goals = {
        "mine": goal(steward, at=NOW - timedelta(seconds=40)),
        "cohort_a": goal(steward, scope={"kind": "cohort", "cohort_id": "a", "note": "extra"}, dim="justice",
                         at=NOW - timedelta(seconds=30)),
        "cohort_b": goal(bob, scope={"cohort_id": "b", "kind": "cohort"}, dim="justice",
                         at=NOW - timedelta(seconds=20)),
        "fed": goal(bob, scope={"kind": "federation", "cohort_id": "ignored"}, dim="wonder",
                    at=NOW - timedelta(seconds=10)),
    }
    for g in goals.values():
        e.dizadozed_put_goal_json(json.dumps(g))
    stored = json.loads(e.dizadozed_get_goal_json(goals["mine"]["goal_id"]))
    assert stored["goal_text"] == "Keep  the\tcommons " and "retired_at" not in stored
    assert json.loads(e.dizadozed_get_goal_json(goals["fed"]["goal_id"]))["scope"] == {"kind": "federation"}

    ids = {g["goal_id"]: name for name, g in goals.items()}
    cases = [
        ({}, ["mine", "cohort_a", "cohort_b", "fed"]),
        ({"declared_by_key_id": bob}, ["cohort_b", "fed"]),
        ({"m1_dimension": "justice"}, ["cohort_a", "cohort_b"]),
        ({"scope_kind": "cohort"}, ["cohort_a", "cohort_b"]),
        ({"m1_dimension": "justice", "cohort_id": "b"}, ["cohort_b"]),
        ({"scope_kind": "nothing-like-it"}, []),
    ]
    for flt, expected in cases:
        got = [ids[g["goal_id"]] for g in json.loads(e.dizadozed_list_goals_json(json.dumps(flt)))]
        assert got == expected, flt

    gid = goals["mine"]["goal_id"]
    e.dizadozed_retire_goal_json(gid, iso(NOW))
    e.dizadozed_retire_goal_json(gid, iso(NOW + timedelta(hours=1)))
    assert json.loads(e.dizadozed_get_goal_json(gid))["retired_at"].startswith(iso(NOW)[:19])
    assert "mine" not in [ids[g["goal_id"]] for g in json.loads(e.dizadozed_list_goals_json("{}"))]
    assert "mine" in [ids[g["goal_id"]] for g in json.loads(e.dizadozed_list_goals_json('{"include_retired":true}'))]

    e.dizadozed_put_goal_json(json.dumps(goals["mine"]))  # as first stored: accepted, even retired
    with pytest.raises(ValueError, match="^federation_conflict$"):
        e.dizadozed_put_goal_json(json.dumps(dict(goals["mine"], goal_text="other")))
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.dizadozed_put_goal_json(json.dumps(goal("unregistered-key")))
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.dizadozed_retire_goal_json(str(uuid.uuid4()), iso(NOW))
    assert e.dizadozed_get_goal_json(str(uuid.uuid4())) is None

    bad = [
        ({k: v for k, v in goal(steward).items() if k != "meta_goal_alignment"}, "Goal JSON decode: "),
        (goal(steward, scope={"kind": "cohort"}), "Goal JSON decode: .*missing field `cohort_id`"),
        (goal(steward, scope={"kind": "cohort", "cohort_id": 7}), "Goal JSON decode: "),
        (goal(steward, scope={"kind": "galaxy"}), "Goal JSON decode: .*unknown variant"),
    ]
    for g, msg in bad:
        with pytest.raises(ValueError, match="^" + msg):
            e.dizadozed_put_goal_json(json.dumps(g))
    with pytest.raises(ValueError, match="^unknown m1_dimension: Justice$"):
        e.dizadozed_list_goals_json('{"m1_dimension":"Justice"}')
    with pytest.raises(ValueError, match="^goal_id is not a valid UUID: nope$"):
        e.dizadozed_get_goal_json("nope")
    with pytest.raises(ValueError, match="^retired_at is not valid RFC3339: "):
        e.dizadozed_retire_goal_json(gid, "tomorrow")
    assert len(json.loads(e.dizadozed_list_goals_json('{"include_retired":true}'))) == 4
