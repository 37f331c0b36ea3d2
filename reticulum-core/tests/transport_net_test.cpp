// Transports wired back to back in memory: announces learn paths, data is
// delivered and relayed, path requests are answered from a relay's cache,
// proofs find their way back, and the relay's link and reverse tables fill
// and expire on the fake clock.
#include <gtest/gtest.h>

#include "net_fixture.hpp"
#include "reticulum-core/link/link_id.hpp"

namespace orvim::reticulum {
namespace {

using testing::events_of;
using testing::Net;
using testing::Node;

Destination register_destination(Net& net, Node& n, const char* app) {
  auto d = Destination::create(Identity::generate(net.rng), Direction::IN, DestinationType::SINGLE, app, {"test"});
  EXPECT_TRUE(d);
  n.t->local_destinations.insert(d->hash().bytes);
  return std::move(*d);
}

void announce(Net& net, Node& n, Destination& d) {
  auto p = d.announce(ByteSpan(Bytes{'a', 'p', 'p'}), net.rng, net.clock.now_ms());
  ASSERT_TRUE(p);
  auto bytes = packet_pack_mtu(*p);
  ASSERT_TRUE(bytes);
  n.t->storage->cache_announce(d.hash(), *bytes);
  n.t->broadcast(*bytes);
  net.pump();
}

Bytes data_packet(Net& net, const Identity& to, const DestinationHash& d, std::string_view text) {
  Packet p;
  p.destination_type = DestinationType::SINGLE;
  p.packet_type = PacketType::Data;
  p.destination_hash = d;
  p.payload = *to.encrypt(as_bytes(text), net.rng);
  return *packet_pack_mtu(p);
}

TEST(TransportNet, AnnounceYieldsPathAndDataIsDelivered) {
  Net net;
  Node& a = net.add("A", false);
  Node& b = net.add("B", false);
  net.wire(a, 1, b, 7);
  Destination da = register_destination(net, a, "alpha");
  announce(net, a, da);

  const PathEntry* path = b.t->storage->get_path(da.hash());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->hops, 1);
  EXPECT_EQ(path->receiving_interface, 7u);
  EXPECT_FALSE(path->next_hop);
  EXPECT_EQ(b.t->announces_accepted, 1u);
  auto found = events_of<transport_event::PathFound>(b);
  auto received = events_of<transport_event::AnnounceReceived>(b);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(found[0]->destination_hash, da.hash());
  EXPECT_EQ(received[0]->announce.app_data, (Bytes{'a', 'p', 'p'}));
  // A non-transport node records but does not rebroadcast.
  EXPECT_FALSE(b.t->storage->get_announce_entry(da.hash())->retransmit_at_ms);

  // B sends to A's destination along the learned path.
  const Identity peer = *received[0]->announce.identity();
  const Bytes pkt = data_packet(net, peer, da.hash(), "hello");
  ASSERT_TRUE(b.t->send_to_destination(da.hash(), pkt));
  net.pump();
  auto local = events_of<transport_event::LocalPacket>(a);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(*da.decrypt(local[0]->packet.payload), to_bytes("hello"));
  ASSERT_EQ(events_of<transport_event::ProofRequested>(a).size(), 1u);
  EXPECT_EQ(events_of<transport_event::ProofRequested>(a)[0]->packet_hash, Packet::hash(pkt));

  // The same frame again is a duplicate.
  const auto dropped = a.t->packets_dropped;
  ASSERT_TRUE(a.t->handle_inbound(1, pkt));
  EXPECT_EQ(a.t->packets_dropped, dropped + 1);
  EXPECT_TRUE(a.t->events.empty());
}

struct Line {
  Net net;
  Node* a;
  Node* relay;
  Node* b;
  Destination da;
  explicit Line()
      : a(&net.add("A", false)), relay(&net.add("T", true)), b(&net.add("B", false)),
        da(register_destination(net, *a, "alpha")) {
    net.wire(*a, 1, *relay, 10);
    net.wire(*relay, 11, *b, 2);
    announce(net, *a, da);
    net.tick(600);  // T's rebroadcast jitter is below 500 ms
  }
};

TEST(TransportNet, RelayRebroadcastsAnnounceAndForwardsData) {
  Line l;
  const PathEntry* at_t = l.relay->t->storage->get_path(l.da.hash());
  ASSERT_NE(at_t, nullptr);
  EXPECT_EQ(at_t->hops, 1);
  const PathEntry* at_b = l.b->t->storage->get_path(l.da.hash());
  ASSERT_NE(at_b, nullptr);
  EXPECT_EQ(at_b->hops, 2);
  ASSERT_TRUE(at_b->next_hop);
  EXPECT_EQ(*at_b->next_hop, l.relay->t->transport_id());
  // A hears its own announce back and ignores it as an echo.
  EXPECT_EQ(l.a->t->storage->get_path(l.da.hash()), nullptr);

  const Identity peer = *ReceivedAnnounce::parse(*packet_unpack(*l.b->t->storage->get_cached_announce(l.da.hash())))
                             ->identity();
  const Bytes pkt = data_packet(l.net, peer, l.da.hash(), "via relay");
  ASSERT_TRUE(l.b->t->send_to_destination(l.da.hash(), pkt));
  // Sent as header type 2 addressed to T.
  const Bytes& sent = std::get<SendOnInterface>(l.b->t->actions.back()).data;
  EXPECT_EQ(sent.size(), pkt.size() + 16);
  EXPECT_EQ(sent[0] & 0x50, 0x50);
  l.net.pump();

  EXPECT_EQ(l.relay->t->packets_forwarded, 2u);  // the announce rebroadcast and this packet
  auto local = events_of<transport_event::LocalPacket>(*l.a);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(*l.da.decrypt(local[0]->packet.payload), to_bytes("via relay"));
  EXPECT_EQ(local[0]->packet.hops, 2);
  EXPECT_FALSE(local[0]->packet.transport_id);  // last hop delivers directly
  const Hash16 trunc = Packet::truncated_hash(pkt);
  const ReverseEntry* rev = l.relay->t->storage->get_reverse_entry(trunc);
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->receiving_interface, 11u);
  EXPECT_EQ(rev->outbound_interface, 10u);

  // B waits for a proof: A proves, T relays it back along the reverse entry.
  Receipt receipt;
  receipt.full_packet_hash = Packet::hash(pkt);
  receipt.truncated_hash = trunc;
  receipt.destination_hash = l.da.hash();
  receipt.sent_at_ms = l.net.clock.now_ms();
  receipt.timeout_ms = 10'000;
  l.b->t->storage->insert_receipt(trunc, receipt);
  ASSERT_TRUE(l.a->t->prove_packet(Packet::hash(pkt), l.da.hash(), *l.da.identity(), 1));
  l.net.pump();
  auto proofs = events_of<transport_event::ProofReceived>(*l.b);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_TRUE(peer.validate_proof(proofs[0]->proof, Packet::hash(pkt)));
  EXPECT_EQ(l.relay->t->storage->get_reverse_entry(trunc), nullptr);  // consumed
}

TEST(TransportNet, ReverseEntriesExpireOnTheFakeClock) {
  Line l;
  const Identity peer = *ReceivedAnnounce::parse(*packet_unpack(*l.b->t->storage->get_cached_announce(l.da.hash())))
                             ->identity();
  const Bytes pkt = data_packet(l.net, peer, l.da.hash(), "no proof");
  ASSERT_TRUE(l.b->t->send_to_destination(l.da.hash(), pkt));
  l.net.pump();
  const Hash16 trunc = Packet::truncated_hash(pkt);
  ASSERT_NE(l.relay->t->storage->get_reverse_entry(trunc), nullptr);
  l.net.tick(480'000);
  EXPECT_NE(l.relay->t->storage->get_reverse_entry(trunc), nullptr);  // exactly 480000 ms old
  l.net.tick(1);
  EXPECT_EQ(l.relay->t->storage->get_reverse_entry(trunc), nullptr);
}

TEST(TransportNet, RelayAnswersPathRequestFromItsCache) {
  Line l;
  Node& c = l.net.add("C", false);
  l.net.wire(*l.relay, 12, c, 3);
  Hash16 tag{};
  tag[0] = 0x77;
  ASSERT_TRUE(c.t->request_path(l.da.hash(), std::nullopt, tag));
  l.net.pump();
  const AnnounceEntry* e = l.relay->t->storage->get_announce_entry(l.da.hash());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attached_interface, InterfaceId{12});
  EXPECT_TRUE(e->block_rebroadcasts);
  EXPECT_EQ(c.t->storage->get_path(l.da.hash()), nullptr);
  l.net.tick(400);
  const PathEntry* path = c.t->storage->get_path(l.da.hash());
  ASSERT_NE(path, nullptr);
  // The answer carries the cached announce's hop byte as received by T (0
  // for A, T's neighbour), so C counts one hop and no next hop; T still
  // relays C's traffic because it is a transport node.
  EXPECT_EQ(path->hops, 1);
  EXPECT_EQ(path->receiving_interface, 3u);
  // The answer went only to C, as a path response.
  ASSERT_FALSE(c.received.empty());
  EXPECT_EQ(packet_unpack(c.received.back().second)->context, PacketContext::PathResponse);
  // The same request again (same tag) is ignored by T: no new entry.
  Bytes request;
  for (const auto& [iface, frame] : l.relay->received)
    if (iface == 12) request = frame;
  ASSERT_FALSE(request.empty());
  l.relay->t->storage->remove_announce_entry(l.da.hash());
  ASSERT_TRUE(l.relay->t->handle_inbound(12, request));
  EXPECT_EQ(l.relay->t->storage->get_announce_entry(l.da.hash()), nullptr);
}

// Builds a link request to `d` (64 key bytes, optional MTU signalling).
Bytes link_request(Net& net, const DestinationHash& d, Key32& x25519_out, bool with_mtu) {
  Packet p;
  p.destination_type = DestinationType::SINGLE;
  p.packet_type = PacketType::LinkRequest;
  p.destination_hash = d;
  p.payload.resize(64);
  net.rng.fill(p.payload);
  std::copy_n(p.payload.begin(), 32, x25519_out.begin());
  if (with_mtu) p.payload.insert(p.payload.end(), {0x20, 0x01, 0xF4});
  return *packet_pack_mtu(p);
}

TEST(TransportNet, LinkTableFillsValidatesAndExpires) {
  Line l;
  Key32 init_key;
  const Bytes req = link_request(l.net, l.da.hash(), init_key, true);
  l.relay->t->interface_mtus[10] = 400;  // toward A
  ASSERT_TRUE(l.b->t->send_to_destination(l.da.hash(), req));
  l.net.pump();
  const LinkId id = link_id_from_request(req);
  const LinkTableEntry* e = l.relay->t->storage->get_link_table_entry(id);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->validated);
  EXPECT_EQ(e->outbound_interface, 10u);
  EXPECT_EQ(e->receiving_interface, 11u);
  EXPECT_EQ(e->hops, 1);
  EXPECT_EQ(e->remaining_hops, 1);
  EXPECT_EQ(e->proof_deadline_ms, l.net.clock.now_ms() + 6000 * 2 + 12000);
  ASSERT_TRUE(e->destination_signing_key);
  EXPECT_EQ(*e->destination_signing_key, l.da.identity()->ed25519_public());

  // A got the request with its MTU clamped to T's 400-byte interface.
  auto reqs = events_of<transport_event::LocalPacket>(*l.a);
  ASSERT_EQ(reqs.size(), 1u);
  const Packet& got = reqs[0]->packet;
  EXPECT_EQ(got.packet_type, PacketType::LinkRequest);
  EXPECT_EQ(Bytes(got.payload.end() - 3, got.payload.end()), (Bytes{0x20, 0x01, 0x90}));
  EXPECT_EQ(link_id_from_request(*packet_pack_to_vec(got)), id);

  // A answers with a link proof signed by the destination's identity.
  Key32 resp_key{};
  resp_key[0] = 9;
  Bytes signed_data(id.bytes.begin(), id.bytes.end());
  signed_data.insert(signed_data.end(), resp_key.begin(), resp_key.end());
  const Key32 sk = l.da.identity()->ed25519_public();
  signed_data.insert(signed_data.end(), sk.begin(), sk.end());
  const auto sig = *l.da.identity()->sign(signed_data);
  Packet proof;
  proof.destination_type = DestinationType::LINK;
  proof.packet_type = PacketType::Proof;
  proof.context = PacketContext::Lrproof;
  proof.destination_hash = as_destination_hash(id);
  proof.payload.assign(sig.begin(), sig.end());
  proof.payload.insert(proof.payload.end(), resp_key.begin(), resp_key.end());
  // A forged copy is refused by T before the real one passes.
  Packet forged = proof;
  forged.payload[0] ^= 1;
  const auto dropped = l.relay->t->packets_dropped;
  ASSERT_TRUE(l.a->t->send_packet(forged, 1));
  l.net.pump();
  EXPECT_EQ(l.relay->t->packets_dropped, dropped + 1);
  EXPECT_FALSE(l.relay->t->storage->get_link_table_entry(id)->validated);

  ASSERT_TRUE(l.a->t->send_packet(proof, 1));
  l.net.pump();
  e = l.relay->t->storage->get_link_table_entry(id);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->validated);
  EXPECT_EQ(e->timestamp_ms, l.net.clock.now_ms());
  auto at_b = events_of<transport_event::LocalPacket>(*l.b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0]->packet.context, PacketContext::Lrproof);

  // Validated entries live 900000 ms after their last proof.
  l.net.tick(900'000);
  EXPECT_NE(l.relay->t->storage->get_link_table_entry(id), nullptr);
  l.net.tick(1);
  EXPECT_EQ(l.relay->t->storage->get_link_table_entry(id), nullptr);
}

TEST(TransportNet, UnprovenLinkEntryExpiresAtItsDeadline) {
  Line l;
  Key32 k;
  const Bytes req = link_request(l.net, l.da.hash(), k, false);
  ASSERT_TRUE(l.b->t->send_to_destination(l.da.hash(), req));
  l.net.pump();
  const LinkId id = link_id_from_request(req);
  const std::uint64_t deadline = l.relay->t->storage->get_link_table_entry(id)->proof_deadline_ms;
  EXPECT_EQ(l.relay->t->next_deadline().value_or(0) <= deadline, true);
  l.net.tick(deadline - l.net.clock.now_ms());
  EXPECT_NE(l.relay->t->storage->get_link_table_entry(id), nullptr);
  const auto sent_before = l.relay->t->packets_sent;
  l.net.tick(1);
  EXPECT_EQ(l.relay->t->storage->get_link_table_entry(id), nullptr);
  // The 1-hop path is marked unresponsive and a fresh path request goes out.
  EXPECT_EQ(l.relay->t->storage->get_path_state(l.da.hash()), PathState::Unresponsive);
  EXPECT_EQ(l.relay->t->packets_sent, sent_before + 1);
}

}  // namespace
}  // namespace orvim::reticulum
