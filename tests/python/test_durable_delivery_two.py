"""Durable delivery between edges in separate processes on loopback, through
outages, lost receipts, crashes and stale receipts: every row of the table
ends with the receiver's handler having had each message exactly once and
the sender's queue entry in its expected final state.

Alice sends, Bob receives (Carol, when present, is a peer that went away).
Each is a child process (durable_harness.py) that can be stopped, killed with
SIGKILL and started again over the same store, keys and durable record. The
sender's retry and re-send timings are shortened so that outages take
seconds; the first-contact row keeps every default."""
import os
import random
import time

import pytest

from durable_harness import Node, pair, wait_for

# Alice's delivery timings in the rows that shorten them: a failed attempt is
# tried again after 1 s (2 s at most), a row awaiting its receipt is sent
# again every 2 s.
FAST = dict(durable_retry_seconds=1, durable_retry_max_seconds=2, durable_resend_seconds=2)


@pytest.fixture
def nodes(tmp_path):
    made = []

    def make(name, **env):
        n = Node(name, tmp_path / name, env=env)
        made.append(n)
        return n

    yield make
    for n in made:
        n.quit()


def delivered(node, queue_id):
    return lambda: node.status(queue_id) == "delivered"


def receiver_down_longer_than_its_replay_window(alice, bob, carol):
    """Queued while Bob is down; Bob comes back after more than his 2 s
    replay window has passed since the envelope was signed."""
    alice.start(**FAST)
    sent_at = time.monotonic()
    q = alice.call("send", to=bob.key_id, text="while you were away")["queue_id"]
    wait_for(lambda: alice.row(q)["attempt_count"] >= 1 and alice.status(q) == "pending", "a failed attempt")
    wait_for(lambda: time.monotonic() - sent_at > 4, "the replay window to pass")
    bob.start(bootstrap=[alice.port], replay_window_seconds=2)
    wait_for(delivered(alice, q), "the receipt")
    return {q: "while you were away"}


def receipt_lost_once(alice, bob, carol):
    """Bob drops his first receipt; Alice's re-send is answered from Bob's
    record without a second hand-over."""
    alice.start(**FAST)
    bob.start(bootstrap=[alice.port])
    q = alice.call("send", to=bob.key_id, text="ack me twice")["queue_id"]
    wait_for(delivered(alice, q), "the receipt")
    stats = bob.call("stats")["stats"]
    assert stats["receipts_dropped_by_fault"] == 1 and stats["duplicates_answered"] >= 1
    return {q: "ack me twice"}


def receiver_killed_between_handler_and_receipt(alice, bob, carol):
    """Bob's handler has run and his record is on disk, his receipt has not
    left (dropped), and Bob is killed with SIGKILL; restarted, he answers the
    re-send from the record."""
    alice.start(**FAST)
    bob.start(bootstrap=[alice.port])
    q = alice.call("send", to=bob.key_id, text="survive the crash")["queue_id"]
    wait_for(lambda: bob.call("stats")["stats"]["receipts_dropped_by_fault"] == 1, "the handled message")
    bob.kill()
    assert alice.status(q) == "awaiting_ack"
    bob.env = {}
    bob.spawn()
    bob.start(bootstrap=[alice.port])
    wait_for(delivered(alice, q), "the receipt after the restart")
    assert bob.call("stats")["stats"]["duplicates_answered"] >= 1
    return {q: "survive the crash"}


def receipt_replayed_for_a_second_entry_with_the_same_text(alice, bob, carol):
    """The receipt of a delivered entry, offered for a later entry with the
    same text, is refused and changes nothing; the later entry is closed by
    its own receipt."""
    alice.start(durable_retry_seconds=1, durable_retry_max_seconds=2, durable_resend_seconds=6)
    bob.start(bootstrap=[alice.port])
    first = alice.call("send", to=bob.key_id, text="same words")["queue_id"]
    wait_for(delivered(alice, first), "the first receipt")
    first_receipt = alice.row(first)["ack_envelope_bytes"]
    bob.quit()
    bob.env = {"ORVIM_EDGE_FAULT_DROP_RECEIPTS": "1"}  # the second entry's receipt is lost once
    bob.spawn()
    bob.start(bootstrap=[alice.port])
    second = alice.call("send", to=bob.key_id, text="same words")["queue_id"]
    wait_for(lambda: bob.call("stats")["stats"]["receipts_dropped_by_fault"] == 1, "the second hand-over")
    assert alice.status(second) == "awaiting_ack"
    refused = alice.call("mark_ack", queue_id=second, ack_hex=first_receipt)["error"]
    # The exception names the kind; the engine's WARN log carries the reason
    # ("ack envelope: `in_reply_to` does not name queue_id ...").
    assert refused == "ValueError: outbound_invalid_argument"
    row = alice.row(second)
    assert row["status"] == "awaiting_ack" and row["ack_envelope_bytes"] is None
    wait_for(delivered(alice, second), "the second entry's own receipt")
    assert alice.row(second)["ack_envelope_bytes"] != first_receipt
    return {first: "same words", second: "same words"}


def unreachable_destination_beside_a_reachable_one(alice, bob, carol):
    """Carol was reachable and went away: her attempts wait on links that
    never come up. Bob's messages, queued after hers, arrive meanwhile."""
    alice.start(**FAST)
    carol.start(bootstrap=[alice.port])
    hello = alice.call("send", to=carol.key_id, text="hello Carol")["queue_id"]
    wait_for(delivered(alice, hello), "Carol's receipt")
    carol.kill()
    bob.start(bootstrap=[alice.port])
    to_carol = [alice.call("send", to=carol.key_id, text=f"for Carol {i}")["queue_id"] for i in range(3)]
    to_bob = {alice.call("send", to=bob.key_id, text=f"for Bob {i}")["queue_id"]: f"for Bob {i}" for i in range(3)}
    started = time.monotonic()
    wait_for(lambda: all(alice.status(q) == "delivered" for q in to_bob), "Bob's receipts", deadline=25)
    # Bob was served while Carol's first attempt was still waiting for its
    # link (30 s): her lane held one worker, not the others.
    assert time.monotonic() - started < 25
    assert alice.status(to_carol[0]) == "sending"
    assert all(alice.status(q) in ("pending", "sending") for q in to_carol)
    assert carol.handled() == ["hello Carol"]
    return to_bob


def sender_killed_while_its_attempt_waits(alice, bob, carol):
    """Alice is killed with SIGKILL while her attempt waits for a link to Bob,
    who is down; started again over the same files, she tries the message
    again at once, not after the 5 min lease of the dead run's claim."""
    alice.start(**FAST)
    bob.start(bootstrap=[alice.port])
    hello = alice.call("send", to=bob.key_id, text="before the crash")["queue_id"]
    wait_for(delivered(alice, hello), "the first receipt")
    bob.kill()
    q = alice.call("send", to=bob.key_id, text="across the crash")["queue_id"]
    wait_for(lambda: alice.status(q) == "sending", "the attempt under way")
    alice.kill()
    alice.spawn()
    alice.start(**FAST)
    bob.spawn()
    bob.start(bootstrap=[alice.port])
    wait_for(delivered(alice, q), "the receipt after the restart", deadline=30)
    return {hello: "before the crash", q: "across the crash"}


def first_contact_with_default_settings(alice, bob, carol):
    """Two fresh edges with default announce and delivery settings: the
    message sent as soon as both are up is acknowledged within seconds."""
    alice.start()
    bob.start(bootstrap=[alice.port])
    started = time.monotonic()
    q = alice.call("send", to=bob.key_id, text="first words")["queue_id"]
    wait_for(delivered(alice, q), "the receipt", deadline=15)
    assert time.monotonic() - started < 15
    return {q: "first words"}


ROWS = [
    (receiver_down_longer_than_its_replay_window, {}),
    (receipt_lost_once, {"ORVIM_EDGE_FAULT_DROP_RECEIPTS": "1"}),
    (receiver_killed_between_handler_and_receipt, {"ORVIM_EDGE_FAULT_DROP_RECEIPTS": "1"}),
    (receipt_replayed_for_a_second_entry_with_the_same_text, {}),
    (unreachable_destination_beside_a_reachable_one, {}),
    (sender_killed_while_its_attempt_waits, {}),
    (first_contact_with_default_settings, {}),
]


@pytest.mark.parametrize("row, bob_env", ROWS, ids=[r[0].__name__ for r in ROWS])
def test_each_durable_message_reaches_the_handler_exactly_once(nodes, row, bob_env):
    alice, bob, carol = nodes("alice").spawn(), nodes("bob", **bob_env).spawn(), nodes("carol").spawn()
    pair(alice, bob)
    pair(alice, carol)
    expected = row(alice, bob, carol)
    # Exactly one hand-over per message, and every entry closed by a receipt.
    assert sorted(bob.handled()) == sorted(expected.values())
    for q in expected:
        row_ = alice.row(q)
        assert row_["status"] == "delivered" and row_["ack_envelope_bytes"], row_


# --- the soak ----------------------------------------------------------------------

def soak(nodes, messages, pace, kill_every, seed):
    """`messages` durable messages from Alice to Bob, one every `pace` seconds
    or so, while Bob is killed with SIGKILL and restarted at random moments;
    every message must be handed over exactly once and every entry closed."""
    rnd = random.Random(seed)
    alice, bob = nodes("alice").spawn(), nodes("bob").spawn()
    pair(alice, bob)
    alice.start(durable_retry_seconds=1, durable_retry_max_seconds=2, durable_resend_seconds=2,
                durable_delivery_workers=4)
    bob.start(bootstrap=[alice.port])
    started = time.monotonic()
    queued, kills = {}, 0
    next_kill = time.monotonic() + rnd.uniform(*kill_every)
    for i in range(messages):
        text = f"soak {i}"
        queued[alice.call("send", to=bob.key_id, text=text)["queue_id"]] = text
        if time.monotonic() >= next_kill:
            bob.kill()
            kills += 1
            time.sleep(rnd.uniform(0, 1.5))  # down for a moment before it comes back
            bob.spawn()
            bob.start(bootstrap=[alice.port])
            next_kill = time.monotonic() + rnd.uniform(*kill_every)
        time.sleep(rnd.uniform(0, 2 * pace))
    queued_at = time.monotonic()

    def pending():
        rows = alice.call("rows")["rows"]
        return [r for r in rows if r["queue_id"] in queued and r["status"] != "delivered"]

    wait_for(lambda: not pending(), "every receipt", deadline=max(120.0, messages * 0.5))
    done = time.monotonic()
    handled = bob.handled()
    assert sorted(handled) == sorted(queued.values()), "a message was lost or handed over twice"
    rows = [r for r in alice.call("rows")["rows"] if r["queue_id"] in queued]
    assert all(r["status"] == "delivered" for r in rows)
    return {"messages": messages, "kills": kills, "queued_s": round(queued_at - started, 1),
            "all_receipts_s": round(done - started, 1), "max_attempts": max(r["attempt_count"] for r in rows),
            "duplicates_answered_since_last_start": bob.call("stats")["stats"]["duplicates_answered"]}


def test_a_short_soak_with_a_receiver_killed_at_random(nodes):
    figures = soak(nodes, messages=40, pace=0.25, kill_every=(1.5, 3.0), seed=39)
    assert figures["kills"] >= 2


@pytest.mark.skipif(not os.environ.get("ORVIM_DURABLE_SOAK"), reason="set ORVIM_DURABLE_SOAK=1 to run the long soak")
def test_soak_of_500_messages_with_a_receiver_killed_at_random(nodes):
    figures = soak(nodes, messages=int(os.environ.get("ORVIM_DURABLE_SOAK_MESSAGES", "500")), pace=0.1,
                   kill_every=(1.5, 6.0),
                   seed=int(os.environ.get("ORVIM_DURABLE_SOAK_SEED", "500")))
    print("soak figures:", figures)
