"""debug_canonicalize: both canonical trace forms of every trace of a raw
batch, with digests a host can recompute on its own."""
import base64
import hashlib
import json

import pytest

import orvim_persist as op

KEYS = [
    "trace_id",
    "signature_key_id",
    "signature",
    "canonical_9field_sha256",
    "canonical_9field_b64",
    "canonical_9field_bytes_len",
    "canonical_2field_sha256",
    "canonical_2field_b64",
    "canonical_2field_bytes_len",
]


def make_trace(trace_id, version="2.7.0", level="detailed", **extra):
    trace = {
        "trace_id": trace_id,
        "thought_id": "th-" + trace_id,
        "agent_id_hash": "agent",
        "started_at": "2025-01-01T00:00:00.250+02:00",
        "completed_at": "2025-01-01T00:00:01Z",
        "trace_level": level,
        "trace_schema_version": version,
        "components": [
            {
                "component_type": "action",
                "event_type": "ACTION_RESULT",
                "timestamp": "2025-01-01T00:00:00Z",
                "data": {"z": "caf\u00e9", "a": [1, None, ""], "empty": {}},
            }
        ],
        "signature": "c2lnLW9uLXRoZS13aXJl",
        "signature_key_id": "key-" + trace_id,
    }
    trace.update(extra)
    return trace


def batch_body(traces, level="detailed", version="2.7.0", **extra):
    batch = {
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": level} for t in traces],
        "batch_timestamp": "2025-01-01T00:00:00Z",
        "consent_timestamp": "2025-01-01T00:00:00Z",
        "trace_level": level,
        "trace_schema_version": version,
    }
    batch.update(extra)
    return json.dumps(batch).encode()


def python_canonical(value):
    """The persistence canonical form for values without floats: what Python's
    own writer gives with sorted keys, no blanks and ASCII-only output."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def strip_blanks(value):
    if isinstance(value, dict):
        kept = {k: strip_blanks(v) for k, v in value.items()}
        return {k: v for k, v in kept.items() if v not in (None, "", [], {})}
    if isinstance(value, list):
        kept = [strip_blanks(v) for v in value]
        return [v for v in kept if v not in (None, "", [], {})]
    return value


def expected_forms(trace):
    nine = {k: trace.get(k) for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at",
                                      "completed_at", "trace_level", "trace_schema_version")}
    nine["components"] = [{k: c[k] for k in ("component_type", "data", "event_type", "timestamp")}
                          for c in trace["components"]]
    two = {"trace_level": trace["trace_level"], "components": [strip_blanks(c) for c in trace["components"]]}
    return python_canonical(nine), python_canonical(two)


def test_one_dict_per_trace_in_batch_order_with_checkable_digests(node):
    e = node.engine()
    traces = [
        make_trace("b-first", task_id="task-7"),
        make_trace("a-second", version="2.7.legacy", level="generic"),
        make_trace("c-third", version="2.7.9", deployment_profile={
            "agent_role": "r", "agent_template": "t", "deployment_domain": "d", "deployment_type": "y",
            "deployment_trust_mode": "m"}),
    ]
    shapes = e.debug_canonicalize(batch_body(traces))
    assert [s["trace_id"] for s in shapes] == ["b-first", "a-second", "c-third"]
    for trace, shape in zip(traces, shapes):
        assert list(shape) == KEYS
        assert shape["signature_key_id"] == trace["signature_key_id"]
        assert shape["signature"] == trace["signature"]
        nine, two = expected_forms(trace)
        for form, expected in (("9field", nine), ("2field", two)):
            raw = base64.b64decode(shape[f"canonical_{form}_b64"], validate=True)
            assert raw == expected
            assert shape[f"canonical_{form}_sha256"] == hashlib.sha256(raw).hexdigest()
            assert shape[f"canonical_{form}_bytes_len"] == len(raw)
    # The 9-field form writes an absent task_id as null; the legacy form
    # drops blanks from the component data.
    assert b'"task_id":null' in base64.b64decode(shapes[1]["canonical_9field_b64"])
    assert b'"data":{"a":[1],"z":"caf\\u00e9"}' in base64.b64decode(shapes[1]["canonical_2field_b64"])


@pytest.mark.parametrize(
    "body, message",
    [
        (b"", "malformed JSON: EOF while parsing a value at line 1 column 0"),
        (b'{"events": 5}', "malformed JSON: invalid type: integer `5`, expected a sequence at line 1 column 12"),
        (batch_body([]), "missing required field: events"),
        (batch_body([make_trace("t")], version="3.0"),
         'unsupported trace_schema_version: "3.0"; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]'),
        (batch_body([make_trace("t", version="2.7.9")]), "missing required field: deployment_profile"),
    ],
)
def test_a_body_that_is_no_batch_raises_the_parsers_message(node, body, message):
    e = node.engine()
    with pytest.raises(ValueError) as info:
        e.debug_canonicalize(body)
    assert str(info.value) == message


def test_argument_must_be_bytes_and_engine_open(node):
    e = node.engine()
    body = batch_body([make_trace("t")])

    class Sub(bytes):
        pass

    assert len(e.debug_canonicalize(Sub(body))) == 1
    for wrong in (bytearray(body), memoryview(body), body.decode()):
        with pytest.raises(TypeError) as info:
            e.debug_canonicalize(wrong)
        assert "body" in "".join(getattr(info.value, "__notes__", [])) + str(info.value)
    e.close()
    with pytest.raises(op.EngineClosed):
        e.debug_canonicalize(body)
