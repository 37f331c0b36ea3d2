"""Durable delivery to a peer the mesh hears but cannot reach, and to a peer
whose key is stored only after its announce was heard.

Two edges in their own processes on loopback. For the one-way outage Alice
dials Bob through a relay in this process that can drop everything Alice
sends while passing on everything Bob sends: Bob's announces (every second)
keep reaching Alice, her link requests never reach him."""
import time

from durable_harness import Node, pair, wait_for
from replication_soak import Relay


def test_a_peer_heard_but_unreachable_one_way_keeps_its_attempts_and_gets_every_text_once_healed(tmp_path):
    """Bob is heard every second while nothing of Alice's reaches him. Her
    attempts follow their back-off (40 s at first): hearing him spends none
    of them. Once the path heals, every text arrives once. (Alice announces
    every 2 s so that Bob, who heard nothing of hers before, can send his
    receipts soon after.)"""
    alice, bob = Node("alice", tmp_path / "alice").spawn(), Node("bob", tmp_path / "bob").spawn()
    relay = None
    try:
        pair(alice, bob)
        bob.start(announce_interval_seconds=1)
        relay = Relay(bob.port)
        relay.cut.set()
        alice.start(bootstrap=[relay.port], announce_interval_seconds=2, durable_retry_seconds=40,
                    durable_retry_max_seconds=600, durable_resend_seconds=2)
        texts = {alice.call("send", to=bob.key_id, text=f"one way {i}")["queue_id"]: f"one way {i}"
                 for i in range(3)}

        def failed_once():
            rows = [alice.row(q) for q in texts]
            return all(r["status"] == "pending" and r["attempt_count"] >= 1 for r in rows)

        wait_for(failed_once, "a first failed attempt of every text", deadline=90)
        # Fifteen seconds of Bob heard and unreachable: the next attempt is
        # 40 s after the first, so none is spent meanwhile.
        end = time.monotonic() + 15
        while time.monotonic() < end:
            counts = [alice.row(q)["attempt_count"] for q in texts]
            assert max(counts) <= 1, counts
            time.sleep(1)
        assert bob.handled() == []

        relay.cut.clear()
        wait_for(lambda: len(bob.handled()) >= len(texts), "every text after the path healed", deadline=120)
        wait_for(lambda: all(alice.status(q) == "delivered" for q in texts), "every receipt")
        assert sorted(bob.handled()) == sorted(texts.values())
        assert max(alice.row(q)["attempt_count"] for q in texts) <= 3
    finally:
        alice.quit()
        bob.quit()
        if relay:
            relay.server.close()


def test_a_peer_whose_key_is_stored_after_its_announce_is_reachable_within_seconds(tmp_path):
    """Alice hears Bob's announce before she holds his key, so it cannot be
    rooted. Once she stores the key, the announce she already heard is judged
    again: her text reaches him within seconds, not at his next announce
    (five minutes away)."""
    alice = Node("alice", tmp_path / "alice", env={"ORVIM_EDGE_LOG": "debug"}).spawn()
    bob = Node("bob", tmp_path / "bob").spawn()
    try:
        bob.call("trust", record=alice.record)
        alice.start(durable_retry_seconds=70, durable_retry_max_seconds=600, durable_resend_seconds=2)
        bob.start(bootstrap=[alice.port])

        def refused():
            lines = (alice.root / "stderr.log").read_text().splitlines()
            return any("announce" in ln and bob.key_id in ln and "rooting_unknown_key_id" in ln for ln in lines)

        wait_for(refused, "Bob's announce refused for his unknown key")
        alice.call("trust", record=bob.record)
        stored = time.monotonic()
        q = alice.call("send", to=bob.key_id, text="now known")["queue_id"]
        wait_for(lambda: "now known" in bob.handled(), "the text", deadline=60)
        assert time.monotonic() - stored < 10
        wait_for(lambda: alice.status(q) == "delivered", "the receipt")
        assert bob.handled() == ["now known"]
    finally:
        alice.quit()
        bob.quit()
