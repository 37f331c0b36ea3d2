"""Record checks shared by several operations, seen where they land: the
canonical goal text stored beside the goal as written."""
import json
import sqlite3

import pytest

from test_registry_trust_goals import goal


@pytest.mark.parametrize("text, canonical", [
    (" \t Keep  the\tcommons \r\n", "Keep the commons"),
    ("a \t\n b", "a b"),
    ("   \t ", ""),
    ("a\x0bb c\u00a0d", "a\x0bb c\u00a0d"),  # vertical tab and no-break space are ordinary characters
    ("a\x0c\x0cb", "a b"),                   # form feed is blank
    ("Ça  va", "Ça va"),                     # no case folding, no normalisation
])
def test_goal_text_canonical_form(node, text, canonical):
    e = node.engine()
    steward = e.register_self_federation_key("steward", "ref:steward")
    g = goal(steward, text=text)
    e.dizadozed_put_goal_json(json.dumps(g))
    with sqlite3.connect(str(node.db)) as c:
        stored = c.execute("SELECT goal_text, goal_text_canonical FROM goals WHERE goal_id = ?",
                           (g["goal_id"],)).fetchall()
    assert stored == [(text, canonical)]
