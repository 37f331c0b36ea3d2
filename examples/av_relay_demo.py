"""A short tour of the orvim_edge module's real-time A/V path, in one
process: a relay agrees a transit key with each subscriber, a sender's group
session hands out the epoch key, the relay re-seals every chunk per
subscriber without ever seeing plaintext and drops the layers a subscriber's
policy does not admit, a removed member cannot read the next epoch, and a
tampered chunk is refused.

Joining a group through its Welcome needs key-package material minted on the
joiner's own node, which this module does not expose; here the subscribers
are handed the epoch key directly, as their group session would give it."""
import os
import sys

from cryptography.hazmat.primitives.asymmetric import mlkem, x25519

import orvim_edge as oe


class Peer:
    def __init__(self, name: str) -> None:
        self.name = name
        x = x25519.X25519PrivateKey.generate()
        k = mlkem.MLKEM768PrivateKey.generate()
        self.x_priv, self.x_pub = x.private_bytes_raw(), x.public_key().public_bytes_raw()
        self.k_priv, self.k_pub = k.private_bytes_raw(), k.public_key().public_bytes_raw()
        self.transit_key = b""
        self.link_seq = 0

    def member(self) -> tuple[str, bytes, bytes]:
        return (self.name, self.x_pub, self.k_pub)


def main() -> int:
    print(f"orvim_edge {oe.__version__}")
    stream = os.urandom(32)
    alice, bob, carol = Peer("alice"), Peer("bob"), Peer("carol")

    relay = oe.RelayNode.with_synthetic_node(os.urandom(16))
    for peer, policy in ((bob, (255, 255, 255)), (carol, (0, 0, 0))):
        msg, relay_key, suite = oe.federation_session_initiate(peer.x_pub, peer.k_pub, "hybrid-required")
        peer.transit_key = oe.federation_session_respond(peer.x_priv, peer.k_priv, peer.k_pub, msg)
        assert peer.transit_key == relay_key
        relay.subscribe(stream, peer.name, relay_key, policy)
        print(f"relay <-> {peer.name}: transit key agreed ({suite}), layer policy {policy}")

    session, dek = oe.AvSession.create(stream, alice.name, [bob.member(), carol.member()])
    print(f"alice's group session: epoch {session.epoch()}, {session.roster_size()} members")

    def send(text: bytes, seq: int, layer: tuple[int, int, int], key: bytes) -> list[tuple[str, bytes]]:
        codec = oe.CODEC_AV1_SVC
        inner = oe.seal_av_inner(text, key, stream, session.epoch(), seq)
        return relay.forward(stream, inner, codec, layer, session.epoch(), seq)

    def receive(peer: Peer, wire: bytes, key: bytes) -> bytes:
        plain = oe.open_av_chunk(wire, peer.transit_key, peer.name.encode(), peer.link_seq, key)
        peer.link_seq += 1
        return plain

    peers = {"bob": bob, "carol": carol}
    for seq, (text, layer) in enumerate(((b"base layer frame", (0, 0, 0)), (b"enhancement frame", (1, 0, 0)))):
        out = send(text, seq, layer, dek)
        got = {name: receive(peers[name], wire, dek) for name, wire in out}
        print(f"chunk {seq} layer {layer}: relay forwarded to {sorted(got)}; each opened {sorted(set(got.values()))}")

    epoch, _commit, new_dek = session.advance_epoch_leave("carol")
    print(f"carol removed: epoch {epoch}, new epoch key")
    after = dict(send(b"after carol left", 2, (0, 0, 0), new_dek))
    print(f"bob reads the next chunk: {receive(bob, after['bob'], new_dek)!r}")
    try:
        receive(carol, after["carol"], dek)
        print("carol could still read: UNEXPECTED")
        return 1
    except RuntimeError as e:
        reason = e.args[0].split(": ")[2]
        print(f"the relay still forwards to carol, but with the old epoch key she is refused: {reason}")

    relay.unsubscribe(stream, "carol")
    wire = bytearray(dict(send(b"one more", 3, (0, 0, 0), new_dek))["bob"])
    wire[-1] ^= 1
    try:
        receive(bob, bytes(wire), new_dek)
        print("tampered chunk accepted: UNEXPECTED")
        return 1
    except RuntimeError:
        print("a tampered chunk is refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
