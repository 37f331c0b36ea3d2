"""Durable delivery between edges whose clocks disagree, and a receiver heard
again after a long outage.

Bob's process runs with its wall clock shifted by libfaketime (monotonic time
left alone), so the envelopes and receipts the two edges sign carry times
ten minutes apart: every durable text is still handed over once and closed by
its receipt, while an ephemeral text outside the replay window is refused
with a message that names the sender and the measured offset.

Both keys are registered under a clock twenty minutes back (a first run of
each process), so that neither edge's key is younger than the other's clock:
the validity window of a key is not what these tests look at."""
import datetime
import glob
import re
import time

import pytest

from durable_harness import Node, pair, wait_for

FAST = dict(durable_retry_seconds=1, durable_retry_max_seconds=2, durable_resend_seconds=2)


def faketime_library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
                   + glob.glob("/usr/lib/faketime/libfaketimeMT.so.1"))
    return found[0] if found else None


FAKETIME = faketime_library()
needs_faketime = pytest.mark.skipif(
    FAKETIME is None, reason="libfaketime is not installed (Debian package libfaketime; scripts/setup.sh installs it)")


def shifted(offset):
    return {"LD_PRELOAD": FAKETIME, "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def stepped_alice(tmp_path):
    """Alice under a clock the test steps while she runs (the offset in the
    returned file, read at every call), beside a Bob under the real clock.
    Both keys are registered under a clock two days back, so that neither is
    younger than Alice's clock after a step. Both are spawned; neither is
    started."""
    clock = tmp_path / "alice.clock"
    alice = Node("alice", tmp_path / "alice", env={
        "LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": str(clock), "FAKETIME_NO_CACHE": "1",
        "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
    bob = Node("bob", tmp_path / "bob")
    try:
        clock.write_text("-2d\n")
        alice.spawn().quit()
        clock.write_text("+0\n")
        alice.spawn()
        bob.env = shifted("-2d")
        bob.spawn().quit()
        bob.env = {}
        bob.spawn()
    except BaseException:
        alice.quit()
        bob.quit()
        raise
    return alice, bob, clock


def waiting_after_an_attempt(node, queue_id):
    """The row, once an attempt has failed and it waits for the next one."""
    row = node.row(queue_id)
    return row if row["status"] == "pending" and row["attempt_count"] >= 1 else None


@pytest.fixture
def nodes(tmp_path):
    made = []

    def make(name, offset=None):
        n = Node(name, tmp_path / name)
        made.append(n)
        # The key is registered under a clock twenty minutes back, then the
        # node runs under its own clock.
        n.env = shifted("-20m")
        n.spawn()
        n.quit()
        n.env = shifted(offset) if offset else {}
        return n.spawn()

    yield make
    for n in made:
        n.quit()


def refusals_for_time(node):
    return node.call("metrics")["metrics"]["verify_failures_total"].get("clock_offset", 0)


@needs_faketime
@pytest.mark.parametrize("offset, seconds", [("+10m", 600), ("-10m", -600)], ids=["ahead", "behind"])
def test_durable_texts_reach_a_receiver_whose_clock_is_ten_minutes_off(nodes, offset, seconds):
    alice, bob = nodes("alice"), nodes("bob", offset)
    pair(alice, bob)
    alice.start(**FAST)
    bob.start(bootstrap=[alice.port])

    texts = {alice.call("send", to=bob.key_id, text=f"skewed {i}")["queue_id"]: f"skewed {i}" for i in range(12)}
    wait_for(lambda: all(alice.status(q) == "delivered" for q in texts), "every receipt", deadline=90)
    assert sorted(bob.handled()) == sorted(texts.values())
    for q in texts:
        assert alice.row(q)["ack_envelope_bytes"]
    # Neither side took the other's clock for a replay.
    for n in (alice, bob):
        assert n.call("metrics")["metrics"]["verify_failures_total"].get("replay_detected", 0) == 0

    # An ephemeral text keeps the replay window: refused, counted, and logged
    # with the sender and the offset Bob measured (Alice's clock against his).
    before = refusals_for_time(bob)
    alice.call("send_ephemeral", to=bob.key_id, text="not durable")
    wait_for(lambda: refusals_for_time(bob) > before, "the refusal of the ephemeral text")
    assert "not durable" not in bob.handled()

    def logged():
        lines = (bob.root / "stderr.log").read_text().splitlines()
        return [ln for ln in lines if "outside the accepted time" in ln and alice.key_id in ln]

    line = wait_for(logged, "the refusal in Bob's log")[-1]
    assert "replay detected" not in line
    measured = int(re.search(r"clock is (\d+) s (ahead of|behind)", line).group(1))
    direction = re.search(r"clock is \d+ s (ahead of|behind)", line).group(1)
    # Bob's clock ahead means Alice's is behind his, and the other way round.
    assert direction == ("behind" if seconds > 0 else "ahead of")
    assert abs(measured - abs(seconds)) <= 10, line


@needs_faketime
@pytest.mark.parametrize("ahead", ["+25h", "+3d"])
def test_a_delivered_text_is_never_handed_over_again_after_the_receivers_clock_ran_ahead(nodes, ahead):
    """Bob's edge runs for a while with its clock ahead (as a bad time source
    or a wrong manual setting does), then with the right time again. A copy
    of a text he already had, replayed while the sender's envelope can still
    be accepted, brings back a receipt and nothing else."""
    alice, bob = nodes("alice"), nodes("bob")
    pair(alice, bob)
    alice.start(**FAST)
    bob.start(bootstrap=[alice.port])
    q = alice.call("send", to=bob.key_id, text="once")["queue_id"]
    wait_for(lambda: alice.status(q) == "delivered", "the receipt")
    assert bob.handled() == ["once"]

    # The clock runs ahead, with the edge started on it, then comes back.
    for env in (shifted(ahead), {}):
        bob.quit()
        bob.env = env
        bob.spawn()
        bob.start(bootstrap=[alice.port])
    assert bob.call("stats")["stats"]["delivered_ids"] == 1

    replay = alice.call("replay", queue_id=q)["queue_id"]
    wait_for(lambda: alice.status(replay) == "delivered", "the receipt of the replayed copy", deadline=90)
    assert bob.handled() == ["once"]
    assert bob.call("stats")["stats"]["duplicates_answered"] >= 1


CASES = [  # who dials whom, whether Bob was known before, whether an attempt is under way at his return
    ("receiver_dials", True, False),
    ("receiver_dials", False, False),
    ("sender_dials", True, False),
    ("sender_dials", True, True),
    ("sender_dials", False, False),
]


@pytest.mark.parametrize("dial, known_before, under_way", CASES,
                         ids=["-".join([d, "known" if k else "first_heard_late"] + (["under_way"] if u else []))
                              for d, k, u in CASES])
def test_a_receiver_heard_again_gets_its_waiting_message_at_once(tmp_path, dial, known_before, under_way):
    """Alice's next attempt for Bob is more than 60 s away (her back-off
    starts at 70 s), or one is under way, when Bob comes back: the message
    is handed over within 10 s of his return, whichever side dials."""
    alice, bob = Node("alice", tmp_path / "alice").spawn(), Node("bob", tmp_path / "bob").spawn()
    alice_dials = dial == "sender_dials"
    try:
        pair(alice, bob)

        def start_bob():
            return bob.start() if alice_dials else bob.start(bootstrap=[alice.port])

        if known_before and alice_dials:
            start_bob()
        alice.start(bootstrap=[bob.port] if alice_dials else [], durable_retry_seconds=70,
                    durable_retry_max_seconds=600, durable_resend_seconds=2)
        if known_before:
            if not alice_dials:
                start_bob()
            hello = alice.call("send", to=bob.key_id, text="hello")["queue_id"]
            # Not what is tested: on a loaded machine the first attempt can
            # fail and wait out one 70 s back-off.
            wait_for(lambda: alice.status(hello) == "delivered", "the first receipt", deadline=160)
            bob.kill()
        q = alice.call("send", to=bob.key_id, text="welcome back")["queue_id"]

        def backed_off():
            row = alice.row(q)
            return row["status"] == "pending" and row["attempt_count"] >= 1

        if under_way:
            wait_for(lambda: alice.status(q) == "sending", "an attempt under way", deadline=60)
        else:
            wait_for(backed_off, "a failed attempt", deadline=60)
        attempts = alice.row(q)["attempt_count"]
        if known_before:
            bob.spawn()
        back = time.monotonic()
        start_bob()
        wait_for(lambda: "welcome back" in bob.handled(), "the hand-over after Bob's return", deadline=90)
        assert time.monotonic() - back < 10
        wait_for(lambda: alice.status(q) == "delivered", "the receipt")
        assert sorted(bob.handled()) == sorted(["hello", "welcome back"] if known_before else ["welcome back"])
        # Made due, not failed again: the early try is the next attempt (or
        # the attempt under way got through).
        assert attempts <= alice.row(q)["attempt_count"] <= attempts + 1
    finally:
        alice.quit()
        bob.quit()


@needs_faketime
@pytest.mark.parametrize("step", ["-1h", "-1d"])
def test_a_message_put_off_before_the_senders_clock_went_back_is_tried_again_at_once(tmp_path, step):
    """Alice's wall clock is stepped back while her message waits out a 60 s
    back-off and Bob is down, so no announce of his can cut the wait short:
    the next attempt still comes when the back-off ends, not the size of the
    step later, and the message reaches Bob once when he returns."""
    alice, bob, clock = stepped_alice(tmp_path)
    try:
        pair(alice, bob)
        alice.start(durable_retry_seconds=60, durable_retry_max_seconds=120, durable_resend_seconds=2)
        bob.start(bootstrap=[alice.port])
        hello = alice.call("send", to=bob.key_id, text="hello")["queue_id"]
        wait_for(lambda: alice.status(hello) == "delivered", "the first receipt", deadline=90)
        bob.kill()

        q = alice.call("send", to=bob.key_id, text="after the step")["queue_id"]
        attempts = wait_for(lambda: waiting_after_an_attempt(alice, q), "a failed attempt",
                            deadline=90)["attempt_count"]
        clock.write_text(step + "\n")
        wait_for(lambda: alice.row(q)["attempt_count"] > attempts, "an attempt after the step", deadline=90)

        bob.spawn()
        bob.start(bootstrap=[alice.port])
        wait_for(lambda: alice.status(q) == "delivered", "the receipt after Bob's return", deadline=120)
        assert bob.handled() == ["hello", "after the step"]
    finally:
        alice.quit()
        bob.quit()


@needs_faketime
def test_a_clock_flapping_back_and_forth_leaves_a_waiting_message_its_back_off(tmp_path):
    """Alice's wall clock flaps (30 s back, then right again, three times,
    as a time source that keeps changing its mind does) while her message
    waits out a 120 s back-off for Bob, who is down: its next attempt stays
    when the back-off ends instead of coming a flap earlier each round trip,
    which would spend a day's attempts in hours."""
    alice, bob, clock = stepped_alice(tmp_path)
    try:
        pair(alice, bob)
        bob.quit()
        alice.start(durable_retry_seconds=120, durable_retry_max_seconds=120, durable_resend_seconds=2)
        q = alice.call("send", to=bob.key_id, text="flapping")["queue_id"]
        before = wait_for(lambda: waiting_after_an_attempt(alice, q), "a failed attempt", deadline=90)
        for _ in range(3):
            for offset in ("-30s", "+0"):
                clock.write_text(offset + "\n")
                time.sleep(2.5)  # the dispatcher looks every second

        def moved():
            return (datetime.datetime.fromisoformat(alice.row(q)["next_attempt_after"])
                    - datetime.datetime.fromisoformat(before["next_attempt_after"])).total_seconds()

        # A loaded host's dispatcher may see the last step late, not never.
        deadline = time.monotonic() + 30
        while abs(moved()) > 3 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert abs(moved()) <= 3, f"the next attempt moved {moved()} s"
        assert alice.row(q)["attempt_count"] == before["attempt_count"]
    finally:
        alice.quit()
        bob.quit()
