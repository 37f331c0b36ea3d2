// Transport rules on a single transport: inbound filters, sending, rate
// limits, announce decisions, path requests, proofs, caps and deadlines.
#include <gtest/gtest.h>

#include "reticulum-core/link/link_id.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-core/transport/transport.hpp"
#include "test_util.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

struct Fixture {
  ManualClock clock{5'000'000};
  TestRandom rng{3};
  std::unique_ptr<Transport> t;
  explicit Fixture(bool transport_enabled = false, TransportConfig cfg = {}) {
    cfg.transport_enabled = transport_enabled;
    t = std::make_unique<Transport>(cfg, clock, std::make_unique<MemoryStorage>(), Identity::generate(rng));
  }
  // An announce of a fresh destination as received bytes.
  Bytes announce_bytes(Destination& d, std::uint8_t hops = 0, std::uint64_t at_ms = 5'000'000,
                       std::uint8_t context = 0) {
    Packet p = *d.announce(std::nullopt, rng, at_ms);
    p.hops = hops;
    p.context = context;
    return *packet_pack_mtu(p);
  }
  Destination destination() {
    return *Destination::create(Identity::generate(rng), Direction::IN, DestinationType::SINGLE, "rules", {"x"});
  }
};

Bytes raw(std::uint8_t flags, std::uint8_t hops, const Hash16& dest, std::size_t payload,
          const std::optional<Hash16>& tid = std::nullopt, std::uint8_t context = 0) {
  Bytes b{flags, hops};
  if (tid) b.insert(b.end(), tid->begin(), tid->end());
  b.insert(b.end(), dest.begin(), dest.end());
  b.push_back(context);
  b.insert(b.end(), payload, 0x5A);
  return b;
}

TEST(Inbound, FilterTable) {
  Fixture f;
  Hash16 local{};
  local[0] = 0x33;
  f.t->local_destinations.insert(local);
  Hash16 foreign{};
  foreign[0] = 0x44;
  struct Case {
    const char* name;
    Bytes frame;
    bool error;         // handle_inbound returns an error
    bool dropped;       // packets_dropped grows
    bool delivered;     // a LocalPacket appears
  };
  const Case cases[] = {
      {"IFAC bit on plain interface, unparseable", {0x80}, false, true, false},
      {"18 bytes", Bytes(18, 0), true, false, false},
      {"invalid context", raw(0x00, 0, local, 4, std::nullopt, 0x20), true, false, false},
      {"data to local destination", raw(0x00, 0, local, 4), false, false, true},
      {"foreign transport id", raw(0x50, 0, local, 4, foreign), false, true, false},
      {"own transport id", raw(0x50, 0, local, 5, f.t->transport_id()), false, false, true},
      {"PLAIN announce", raw(0x09, 0, local, 150), false, true, false},
      {"PLAIN data, one hop", raw(0x08, 0, local, 6), false, false, true},
      {"PLAIN data, two hops", raw(0x08, 1, local, 7), false, true, false},
      {"GROUP data, two hops", raw(0x04, 1, local, 7), false, true, false},
  };
  for (const Case& c : cases) {
    const auto dropped = f.t->packets_dropped;
    const auto received = f.t->packets_received;
    f.t->events.clear();
    auto r = f.t->handle_inbound(1, c.frame);
    EXPECT_EQ(!r, c.error) << c.name;
    EXPECT_EQ(f.t->packets_received, received + 1) << c.name;
    EXPECT_EQ(f.t->packets_dropped, dropped + (c.dropped ? 1 : 0)) << c.name;
    bool delivered = false;
    for (auto& e : f.t->events) delivered = delivered || std::holds_alternative<transport_event::LocalPacket>(e);
    EXPECT_EQ(delivered, c.delivered) << c.name;
  }
  // A header-type-2 announce with a foreign transport id passes the
  // transport-id check and reaches announce validation.
  auto r = f.t->handle_inbound(1, raw(0x51, 0, foreign, 10, foreign));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportErrorKind::Announce);
  EXPECT_EQ(r.error().message(), "announce error: Announce payload too short");
}

TEST(Inbound, HopsAndLocalClientsAndDuplicates) {
  Fixture f;
  Hash16 local{};
  local[0] = 0x35;
  f.t->local_destinations.insert(local);
  f.t->local_client_interfaces.insert(9);
  ASSERT_TRUE(f.t->handle_inbound(1, raw(0x00, 255, local, 1)));
  ASSERT_TRUE(f.t->handle_inbound(9, raw(0x00, 255, local, 2)));
  ASSERT_TRUE(f.t->handle_inbound(9, raw(0x08, 1, local, 3)));  // PLAIN, local client keeps hops 1
  std::vector<std::uint8_t> hops;
  for (auto& e : f.t->events)
    if (auto* lp = std::get_if<transport_event::LocalPacket>(&e)) hops.push_back(lp->packet.hops);
  EXPECT_EQ(hops, (std::vector<std::uint8_t>{255, 254, 1}));
  // Second copy of the same data packet is a duplicate, whatever its hops.
  const auto dropped = f.t->packets_dropped;
  ASSERT_TRUE(f.t->handle_inbound(1, raw(0x00, 7, local, 1)));
  EXPECT_EQ(f.t->packets_dropped, dropped + 1);
}

TEST(Inbound, IfacInterface) {
  Fixture f;
  Hash16 local{};
  local[0] = 0x36;
  f.t->local_destinations.insert(local);
  f.t->ifac_states.emplace(4, *ifac_config_new(as_bytes("net"), std::nullopt, 8));
  const Bytes plain = raw(0x00, 0, local, 10);
  const Bytes masked = *ifac_apply(f.t->ifac_states.at(4), plain);
  ASSERT_TRUE(f.t->handle_inbound(4, masked));
  EXPECT_EQ(f.t->events.size(), 2u);  // LocalPacket + ProofRequested
  const auto dropped = f.t->packets_dropped;
  ASSERT_TRUE(f.t->handle_inbound(4, raw(0x00, 0, local, 11)));  // no code on an IFAC interface
  Bytes bad = *ifac_apply(f.t->ifac_states.at(4), raw(0x00, 0, local, 12));
  bad.back() ^= 1;
  ASSERT_TRUE(f.t->handle_inbound(4, bad));
  EXPECT_EQ(f.t->packets_dropped, dropped + 2);
}

// A frame its host gives up carries the payload on in its own buffer only
// for plain data and resource parts of a link of ours, which are handled by
// the hash they came under; every other packet gets a copy and leaves the
// frame as it was, since its bytes are read again after the transport.
TEST(Inbound, AGivenUpFrameCarriesOnOnlyALinksDataAndParts) {
  Fixture f;
  Hash16 link{};
  link[0] = 0x37;
  f.t->local_destinations.insert(link);
  f.t->ifac_states.emplace(4, *ifac_config_new(as_bytes("net"), std::nullopt, 8));
  struct Case {
    const char* name;
    InterfaceId iface;
    Bytes frame;
    bool taken;
  };
  const Case cases[] = {
      {"link data", 1, raw(0x0C, 0, link, 300), true},
      {"resource part", 1, raw(0x2C, 0, link, 3000, std::nullopt, PacketContext::Resource), true},
      {"link request context", 1, raw(0x2C, 0, link, 300, std::nullopt, PacketContext::Request), false},
      {"single data", 1, raw(0x00, 0, link, 300), false},
      {"under an access code", 4, *ifac_apply(f.t->ifac_states.at(4), raw(0x0C, 0, link, 301)), false},
  };
  for (const Case& c : cases) {
    f.t->events.clear();
    Bytes frame = c.frame;
    const std::uint8_t* const buffer = frame.data();
    ASSERT_TRUE(f.t->handle_inbound(c.iface, frame, nullptr, &frame)) << c.name;
    const transport_event::LocalPacket* lp = nullptr;
    for (auto& e : f.t->events)
      if (auto* l = std::get_if<transport_event::LocalPacket>(&e)) lp = l;
    ASSERT_NE(lp, nullptr) << c.name;
    const std::size_t body = c.iface == 4 ? 301 : c.frame.size() - 19;
    EXPECT_EQ(lp->packet.payload, Bytes(body, 0x5A)) << c.name;
    EXPECT_EQ(lp->packet.payload.data() == buffer, c.taken) << c.name;
    if (!c.taken) {
      EXPECT_EQ(frame, c.frame) << c.name;
    }
  }
}

TEST(Sending, SendToDestinationRewriteAndPacing) {
  Fixture f;
  DestinationHash d;
  d.bytes[0] = 1;
  const Bytes pkt = raw(0x00, 0, d.bytes, 0);
  EXPECT_EQ(f.t->send_to_destination(d, pkt).error().kind, TransportErrorKind::NoPath);
  EXPECT_EQ(f.t->send_to_destination(d, pkt).error().message(), "no path to destination");

  Hash16 hop{};
  hop[0] = 0xEE;
  f.t->storage->insert_path(d, PathEntry{{}, UINT64_MAX, 3, hop, 1});
  ASSERT_TRUE(f.t->send_to_destination(d, pkt));
  EXPECT_EQ(std::get<SendOnInterface>(f.t->actions.back()).data, pkt);  // 1 hop: unchanged

  f.t->storage->insert_path(d, PathEntry{{}, UINT64_MAX, 3, hop, 3});
  ASSERT_TRUE(f.t->send_to_destination(d, pkt));
  const Bytes& rewritten = std::get<SendOnInterface>(f.t->actions.back()).data;
  ASSERT_EQ(rewritten.size(), 35u);
  EXPECT_EQ(rewritten[0], 0x50);
  EXPECT_EQ(rewritten[2], 0xEE);
  EXPECT_EQ(Packet::hash(rewritten), Packet::hash(pkt));
  EXPECT_TRUE(f.t->storage->has_packet_hash(Packet::hash(pkt)));

  const Bytes ht2 = raw(0x50, 0, d.bytes, 0, hop);
  ASSERT_TRUE(f.t->send_to_destination(d, ht2));
  EXPECT_EQ(std::get<SendOnInterface>(f.t->actions.back()).data, ht2);  // never rewritten twice

  f.t->interface_holds[3] = f.clock.now_ms();
  EXPECT_TRUE(f.t->send_to_destination(d, pkt));
  f.t->interface_holds[3] = f.clock.now_ms() + 1;
  auto r = f.t->send_to_destination(d, pkt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::pacing_delay(f.clock.now_ms() + 1));
  EXPECT_EQ(r.error().message(), fmt::format("pacing delay, ready at {} ms", f.clock.now_ms() + 1));
}

TEST(Sending, RateLimitWindowJitterAndHistory) {
  TransportConfig cfg;
  cfg.announce_rate_target_ms = 1000;
  Fixture f(false, cfg);
  DestinationHash d;
  const std::uint64_t t0 = f.clock.now_ms();
  EXPECT_FALSE(f.t->announce_rate_blocked(d, t0));
  EXPECT_TRUE(f.t->announce_rate_blocked(d, t0 + 500));
  EXPECT_EQ(f.t->storage->get_rate_entry(d)->blocked_until_ms, t0 + 1000);
  const RateEntry before = *f.t->storage->get_rate_entry(d);
  EXPECT_TRUE(f.t->announce_rate_blocked(d, t0 + 900));
  EXPECT_EQ(*f.t->storage->get_rate_entry(d), before);

  EXPECT_EQ(f.t->rebroadcast_window_ms(), 500u);
  f.t->interface_delays = {{1, 100}};
  EXPECT_EQ(f.t->rebroadcast_window_ms(), 500u);
  f.t->interface_delays = {{1, 100}, {2, 250}};
  EXPECT_EQ(f.t->rebroadcast_window_ms(), 750u);
  EXPECT_LT(f.t->rebroadcast_jitter(d, 500), 500u);
  EXPECT_EQ(f.t->rebroadcast_jitter(d, 500), f.t->rebroadcast_jitter(d, 500));

  for (int i = 0; i < 7; ++i) {
    f.clock.advance(1);
    f.t->record_incoming_announce(2);
  }
  ASSERT_EQ(f.t->incoming_announce_times[2].size(), 6u);
  EXPECT_EQ(f.t->incoming_announce_times[2].front(), t0 + 2);
}

TEST(Proofs, ProvePacketErrors) {
  Fixture f;
  const Identity signer = Identity::generate(f.rng);
  const Identity public_only = *Identity::from_public_key_bytes(signer.public_key_bytes());
  Hash32 h{};
  DestinationHash d;
  // An identity that cannot sign: no proof, reported like a missing path.
  auto r = f.t->prove_packet(h, d, public_only, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportErrorKind::NoPath);
  EXPECT_EQ(r.error().message(), "no path to destination");
  EXPECT_EQ(f.t->prove_packet(h, d, signer, std::nullopt).error().kind, TransportErrorKind::NoPath);
  EXPECT_TRUE(f.t->actions.empty());
  ASSERT_TRUE(f.t->prove_packet(h, d, signer, 2));
  const auto& sent = std::get<SendOnInterface>(f.t->actions.back());
  EXPECT_EQ(sent.interface, 2u);
  EXPECT_EQ(sent.data.size(), 19u + 96);
}

TEST(Proofs, ReceiptMatchingByLength) {
  Fixture f;
  Hash16 key{};
  key[0] = 0x21;
  Receipt rc;
  rc.full_packet_hash[0] = 0x21;
  rc.truncated_hash = key;
  f.t->storage->insert_receipt(key, rc);
  Bytes explicit_proof = raw(0x03, 0, Hash16{}, 0);  // destination unrelated
  explicit_proof.push_back(0x21);
  explicit_proof.insert(explicit_proof.end(), 95, 0);
  ASSERT_TRUE(f.t->handle_inbound(1, explicit_proof));
  ASSERT_EQ(f.t->events.size(), 1u);
  EXPECT_EQ(std::get<transport_event::ProofReceived>(f.t->events[0]).packet_hash, key);
  f.t->events.clear();
  ASSERT_TRUE(f.t->handle_inbound(1, raw(0x03, 0, key, 64)));  // implicit: by destination
  ASSERT_EQ(f.t->events.size(), 1u);
  const auto& pr = std::get<transport_event::ProofReceived>(f.t->events[0]);
  EXPECT_EQ(pr.proof.size(), 96u);
  EXPECT_EQ(pr.proof[0], 0x21);
  f.t->events.clear();
  ASSERT_TRUE(f.t->handle_inbound(1, raw(0x03, 0, key, 80)));  // other lengths never match
  EXPECT_TRUE(f.t->events.empty());
}

TEST(Announces, ReplayFewerHopsUnresponsiveAndBlobs) {
  TransportConfig cfg;
  cfg.max_random_blobs = 3;
  Fixture f(false, cfg);
  Destination d = f.destination();
  const Bytes a2 = f.announce_bytes(d, 2);
  ASSERT_TRUE(f.t->handle_inbound(1, a2));
  EXPECT_EQ(f.t->storage->get_path(d.hash())->hops, 3);
  // The same announce again: replay.
  auto dropped = f.t->packets_dropped;
  ASSERT_TRUE(f.t->handle_inbound(1, a2));
  EXPECT_EQ(f.t->packets_dropped, dropped + 1);
  // The same announce with fewer hops replaces the path.
  Bytes a1 = a2;
  a1[1] = 0;
  f.clock.advance(3000);  // outside the announce-table window
  ASSERT_TRUE(f.t->handle_inbound(2, a1));
  EXPECT_EQ(f.t->storage->get_path(d.hash())->hops, 1);
  EXPECT_EQ(f.t->storage->get_path(d.hash())->receiving_interface, 2u);
  // Marked unresponsive, the replayed hash is accepted again.
  f.t->storage->set_path_state(d.hash(), PathState::Unresponsive);
  f.clock.advance(3000);
  ASSERT_TRUE(f.t->handle_inbound(3, a2));
  EXPECT_EQ(f.t->storage->get_path(d.hash())->receiving_interface, 3u);
  // Never more than max_random_blobs.
  for (int i = 0; i < 5; ++i) {
    f.clock.advance(3000);
    ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0, f.clock.now_ms() + 1000 * i)));
  }
  EXPECT_EQ(f.t->storage->get_path(d.hash())->random_blobs.size(), 3u);
  // An announce for an own destination changes nothing.
  f.t->local_destinations.insert(d.hash().bytes);
  const auto accepted = f.t->announces_accepted;
  f.t->events.clear();
  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0)));
  EXPECT_EQ(f.t->announces_accepted, accepted);
  EXPECT_TRUE(f.t->events.empty());
}

TEST(Announces, OlderEmissionMoreHopsAndPathResponses) {
  Fixture f(true);
  Destination d = f.destination();
  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0, 10'000'000)));
  const AnnounceEntry* e = f.t->storage->get_announce_entry(d.hash());
  ASSERT_TRUE(e->retransmit_at_ms);
  EXPECT_LT(*e->retransmit_at_ms - f.clock.now_ms(), 500u);
  // PathFound precedes AnnounceReceived.
  ASSERT_EQ(f.t->events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<transport_event::PathFound>(f.t->events[0]));
  // More hops, older emission, outside the window: only the blob is added.
  f.clock.advance(3000);
  ASSERT_TRUE(f.t->handle_inbound(2, f.announce_bytes(d, 4, 9'000'000)));
  EXPECT_EQ(f.t->storage->get_path(d.hash())->hops, 1);
  EXPECT_EQ(f.t->storage->get_path(d.hash())->random_blobs.size(), 2u);
  // More hops, newer emission: replaces and resets the state.
  f.t->storage->set_path_state(d.hash(), PathState::Unresponsive);
  ASSERT_TRUE(f.t->handle_inbound(2, f.announce_bytes(d, 4, 11'000'000)));
  EXPECT_EQ(f.t->storage->get_path(d.hash())->hops, 5);
  EXPECT_EQ(f.t->storage->get_path_state(d.hash()), PathState::Unknown);
  // A path response is recorded but never queued for rebroadcast.
  Destination d2 = f.destination();
  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d2, 0, 10'000'000, PacketContext::PathResponse)));
  const AnnounceEntry* pr = f.t->storage->get_announce_entry(d2.hash());
  ASSERT_NE(pr, nullptr);
  EXPECT_FALSE(pr->retransmit_at_ms);
  EXPECT_TRUE(pr->block_rebroadcasts);
}

// The emission time is the announcing node's monotonic clock, which restarts
// at 0 with the node: after a restart its announces look older than the ones
// a peer already holds, so the peer keeps the old path (and reports nothing)
// until the path expires or the restarted clock passes the old reading.
TEST(Announces, RestartedNodeLooksOlderUntilItsClockCatchesUp) {
  Fixture f;
  Destination d = f.destination();
  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0, 86'400'000)));  // up one day
  f.clock.advance(3000);
  f.t->events.clear();
  // Restarted, now reachable on interface 2, clock at 10 s.
  ASSERT_TRUE(f.t->handle_inbound(2, f.announce_bytes(d, 0, 10'000)));
  EXPECT_EQ(f.t->storage->get_path(d.hash())->receiving_interface, 1u);
  EXPECT_TRUE(f.t->events.empty());
  // Once the path has expired the restarted node's announce is taken.
  f.clock.advance(604'800'000);
  ASSERT_TRUE(f.t->handle_inbound(2, f.announce_bytes(d, 1, 20'000)));
  EXPECT_EQ(f.t->storage->get_path(d.hash())->receiving_interface, 2u);
}

TEST(Announces, RetransmissionScheduleAndRetirement) {
  Fixture f(true);
  f.t->interface_names[1] = "one";
  Destination d = f.destination();
  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0)));
  f.t->actions.clear();
  int sends = 0;
  for (int i = 0; i < 6; ++i) {
    f.clock.advance(6000);
    f.t->run_periodic_jobs();
    for (auto& a : f.t->actions) {
      auto* b = std::get_if<Broadcast>(&a);
      ASSERT_NE(b, nullptr);
      auto p = packet_unpack(b->data);
      EXPECT_EQ(p->header_type, 1);
      EXPECT_EQ(*p->transport_id, f.t->transport_id());
      EXPECT_EQ(p->hops, 1);
      ++sends;
    }
    f.t->actions.clear();
  }
  EXPECT_EQ(sends, 2);  // sent, rescheduled once, sent again, retired
  EXPECT_EQ(f.t->storage->get_announce_entry(d.hash()), nullptr);
  EXPECT_EQ(f.t->outgoing_announce_times[1].size(), 2u);
}

TEST(Announces, CapsHoldAndReleaseFewestHopsFirst) {
  Fixture f(true);
  InterfaceAnnounceCap cap;
  cap.bitrate = 9600;
  cap.announce_cap_percent = 2;
  cap.held_until_ms = f.clock.now_ms() + 1'000'000;
  const std::uint64_t now = f.clock.now_ms();
  cap.announce_queue.push_back(HeldAnnounce{Bytes{3}, 10, 3});
  cap.announce_queue.push_back(HeldAnnounce{Bytes(200, 1), 20, 1});
  cap.announce_queue.push_back(HeldAnnounce{Bytes(200, 2), 15, 1});
  f.t->announce_caps.emplace(5, std::move(cap));
  f.t->run_periodic_jobs();
  EXPECT_TRUE(f.t->actions.empty());  // still held
  f.t->announce_caps.at(5).held_until_ms = now;
  std::vector<Bytes> order;
  for (int i = 0; i < 3; ++i) {
    f.t->run_periodic_jobs();
    ASSERT_EQ(f.t->actions.size(), 1u);
    order.push_back(std::get<SendOnInterface>(f.t->actions[0]).data);
    f.t->actions.clear();
    if (i == 0) {
      EXPECT_EQ(f.t->announce_caps.at(5).held_until_ms, f.clock.now_ms() + 200 * 8000 / 192);
    }
    f.t->announce_caps.at(5).held_until_ms = f.clock.now_ms();
  }
  EXPECT_EQ(order[0], Bytes(200, 2));
  EXPECT_EQ(order[1], Bytes(200, 1));
  EXPECT_EQ(order[2], Bytes{3});
}

TEST(PathRequests, ThrottleAndPayloadSizes) {
  Fixture plain(false), relay(true);
  DestinationHash d;
  d.bytes[0] = 7;
  Hash16 tag{};
  ASSERT_TRUE(plain.t->request_path(d, std::nullopt, tag));
  plain.clock.advance(19'999);
  ASSERT_TRUE(plain.t->request_path(d, std::nullopt, tag));
  EXPECT_EQ(plain.t->actions.size(), 1u);
  plain.clock.advance(1);
  ASSERT_TRUE(plain.t->request_path(d, 4, tag));
  ASSERT_EQ(plain.t->actions.size(), 2u);
  EXPECT_EQ(packet_unpack(std::get<Broadcast>(plain.t->actions[0]).data)->payload.size(), 32u);
  EXPECT_EQ(std::get<SendOnInterface>(plain.t->actions[1]).interface, 4u);
  ASSERT_TRUE(relay.t->request_path(d, std::nullopt, tag));
  auto p = packet_unpack(std::get<Broadcast>(relay.t->actions[0]).data);
  ASSERT_EQ(p->payload.size(), 48u);
  EXPECT_TRUE(std::equal(p->payload.begin() + 16, p->payload.begin() + 32, relay.t->transport_id().begin()));
  EXPECT_EQ(p->destination_hash, relay.t->path_request_hash);
}

TEST(PathRequests, InboundHandling) {
  Fixture f(true);
  auto request = [&](const Hash16& dest, std::size_t len, std::uint8_t tag_byte) {
    Bytes payload(dest.begin(), dest.end());
    payload.resize(len, 0);
    payload.back() = tag_byte;
    Bytes b = raw(0x08, 0, f.t->path_request_hash.bytes, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  Hash16 unknown{};
  unknown[0] = 0x61;
  ASSERT_TRUE(f.t->handle_inbound(1, request(unknown, 31, 1)));
  EXPECT_TRUE(f.t->actions.empty());
  // Unknown destination on a transport node: discovery, same tag re-sent.
  ASSERT_TRUE(f.t->handle_inbound(1, request(unknown, 32, 2)));
  ASSERT_EQ(f.t->actions.size(), 1u);
  const auto& b = std::get<Broadcast>(f.t->actions[0]);
  EXPECT_EQ(b.exclude, InterfaceId{1});
  auto p = packet_unpack(b.data);
  ASSERT_EQ(p->payload.size(), 48u);
  EXPECT_EQ(p->payload.back(), 2);
  auto disc = f.t->storage->get_discovery_path_request(DestinationHash(unknown));
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->deadline_ms, f.clock.now_ms() + 30'000);
  // The same tag again is ignored; a new tag is sent again, entry unchanged.
  f.t->actions.clear();
  ASSERT_TRUE(f.t->handle_inbound(2, request(unknown, 32, 2)));
  EXPECT_TRUE(f.t->actions.empty());
  f.clock.advance(10);
  ASSERT_TRUE(f.t->handle_inbound(2, request(unknown, 48, 3)));
  EXPECT_EQ(f.t->actions.size(), 1u);
  EXPECT_EQ(*f.t->storage->get_discovery_path_request(DestinationHash(unknown)), *disc);
  // A local destination: LocalPathRequest only (nothing cached).
  Hash16 mine{};
  mine[0] = 0x62;
  f.t->local_destinations.insert(mine);
  f.t->events.clear();
  ASSERT_TRUE(f.t->handle_inbound(1, request(mine, 32, 4)));
  ASSERT_EQ(f.t->events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<transport_event::LocalPathRequest>(f.t->events[0]));
  EXPECT_EQ(f.t->storage->get_announce_entry(DestinationHash(mine)), nullptr);
}

TEST(LinkRequests, MtuClampTableAndProofDeadline) {
  struct Case {
    const char* name;
    bool with_signalling;
    std::optional<std::uint32_t> in_mtu, out_mtu;
    Bytes want_tail;  // last 3 payload bytes after forwarding
  };
  const Case cases[] = {
      {"outbound 400 clamps", true, std::nullopt, 400, {0x20, 0x01, 0x90}},
      {"outbound 600 keeps", true, std::nullopt, 600, {0x20, 0x01, 0xF4}},
      {"no outbound MTU keeps", true, 300, std::nullopt, {0x20, 0x01, 0xF4}},
      {"inbound 300 clamps", true, 300, 1000, {0x20, 0x01, 0x2C}},
      {"no signalling untouched", false, 100, 100, {}},
  };
  for (const Case& c : cases) {
    Fixture f(true);
    DestinationHash d;
    d.bytes[0] = 0x71;
    Hash16 hop{};
    hop[0] = 0x99;
    f.t->storage->insert_path(d, PathEntry{{}, UINT64_MAX, 2, hop, 2});
    if (c.in_mtu) f.t->interface_mtus[1] = *c.in_mtu;
    if (c.out_mtu) f.t->interface_mtus[2] = *c.out_mtu;
    Bytes req = raw(0x02, 2, d.bytes, 64);
    if (c.with_signalling) req.insert(req.end(), {0x20, 0x01, 0xF4});
    ASSERT_TRUE(f.t->handle_inbound(1, req)) << c.name;
    ASSERT_EQ(f.t->actions.size(), 1u) << c.name;
    const auto& out = std::get<SendOnInterface>(f.t->actions[0]);
    EXPECT_EQ(out.interface, 2u);
    auto p = packet_unpack(out.data);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->hops, 3) << c.name;              // kept as received (+1 on arrival)
    EXPECT_EQ(*p->transport_id, hop) << c.name;   // two hops away: via the next hop
    if (c.with_signalling) {
      EXPECT_EQ(Bytes(p->payload.end() - 3, p->payload.end()), c.want_tail) << c.name;
    } else {
      EXPECT_EQ(p->payload.size(), 64u) << c.name;
    }
    const LinkTableEntry* e = f.t->storage->get_link_table_entry(link_id_from_request(req));
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->proof_deadline_ms, f.clock.now_ms() + 6000 * (3 + 2) + 12000) << c.name;
  }
}

TEST(Deadlines, EmptyTables) {
  Fixture plain(false), relay(true);
  EXPECT_FALSE(plain.t->next_deadline());
  EXPECT_EQ(relay.t->next_deadline(), relay.clock.now_ms() + 60'000);
  PathEntry p;
  p.expires_at_ms = plain.clock.now_ms() + 5;
  DestinationHash d;
  plain.t->storage->insert_path(d, p);
  EXPECT_EQ(plain.t->next_deadline(), plain.clock.now_ms() + 5);
  plain.clock.advance(5);
  plain.t->run_periodic_jobs();
  EXPECT_TRUE(plain.t->events.empty());
  plain.clock.advance(1);
  plain.t->run_periodic_jobs();
  ASSERT_EQ(plain.t->events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<transport_event::PathLost>(plain.t->events[0]));
  EXPECT_FALSE(plain.t->expire_path(d));
}


// Inside the announce-table window, other nodes' rebroadcasts of a newer
// announce (one hop more than the entry) stop this node's own retries once
// two were heard after its first send; one two hops further stops them at
// once. Neither copy improves the path, so both count as rate limited.
TEST(Announces, NeighbourRebroadcastsStopOwnRetries) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> echo_hops;  // received hop bytes (arrive +1)
    bool cleared;
  };
  const Case cases[] = {
      {"one hop more, once", {1}, false},
      {"one hop more, twice", {1, 1}, true},
      {"two hops more", {2}, true},
  };
  for (const Case& c : cases) {
    Fixture f(true);
    f.t->interface_names[1] = "one";
    Destination d = f.destination();
    ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0, 10'000'000)));
    f.clock.advance(500);  // past the jitter: the first own send
    f.t->run_periodic_jobs();
    ASSERT_EQ(f.t->storage->get_announce_entry(d.hash())->retries, 1) << c.name;
    for (std::uint8_t h : c.echo_hops) {
      const auto dropped = f.t->packets_dropped;
      ASSERT_TRUE(f.t->handle_inbound(2, f.announce_bytes(d, h, 10'000'000))) << c.name;
      EXPECT_EQ(f.t->packets_dropped, dropped + 1) << c.name;
    }
    const AnnounceEntry* e = f.t->storage->get_announce_entry(d.hash());
    EXPECT_EQ(e->retransmit_at_ms.has_value(), !c.cleared) << c.name;
    EXPECT_EQ(f.t->storage->get_path(d.hash())->hops, 1) << c.name;
  }
}

// A local client's announce is passed straight on to the other local
// clients, queued 250 ms ahead the first time that client announces the
// destination, and later broadcast unchanged (it has no hops to count).
TEST(Announces, LocalClientAnnounces) {
  Fixture f(false);
  f.t->local_client_interfaces = {8, 9};
  f.t->interface_names = {{1, "net"}, {8, "c8"}, {9, "c9"}};
  Destination d = f.destination();
  ASSERT_TRUE(f.t->handle_inbound(9, f.announce_bytes(d, 0)));
  ASSERT_EQ(f.t->actions.size(), 1u);
  const auto& fwd = std::get<SendOnInterface>(f.t->actions[0]);
  EXPECT_EQ(fwd.interface, 8u);
  auto p = packet_unpack(fwd.data);
  EXPECT_EQ(p->header_type, 1);
  EXPECT_EQ(*p->transport_id, f.t->transport_id());
  EXPECT_EQ(p->hops, 0);
  const AnnounceEntry* e = f.t->storage->get_announce_entry(d.hash());
  EXPECT_EQ(*e->retransmit_at_ms, f.clock.now_ms() + 250);
  EXPECT_EQ(e->retries, 1);
  EXPECT_EQ(f.t->storage->list_local_client_destinations(), std::vector<DestinationHash>{d.hash()});
  f.t->actions.clear();
  f.clock.advance(250);
  f.t->run_periodic_jobs();
  ASSERT_EQ(f.t->actions.size(), 1u);
  auto sent = packet_unpack(std::get<Broadcast>(f.t->actions[0]).data);
  EXPECT_EQ(sent->header_type, 0);
  EXPECT_FALSE(sent->transport_id);
  // Announced again later by the same client: jitter, not the 250 ms delay.
  f.clock.advance(3000);
  ASSERT_TRUE(f.t->handle_inbound(9, f.announce_bytes(d, 0, f.clock.now_ms() + 1000)));
  e = f.t->storage->get_announce_entry(d.hash());
  EXPECT_EQ(e->retries, 0);
  EXPECT_LT(*e->retransmit_at_ms - f.clock.now_ms(), 500u);
}

// A transport node that relayed a path request for an unknown destination
// answers the requester with the first announce that comes in, once.
TEST(PathRequests, DiscoveryAnsweredByLaterAnnounce) {
  Fixture f(true);
  Destination d = f.destination();
  Bytes req = raw(0x08, 0, f.t->path_request_hash.bytes, 0);
  req.insert(req.end(), d.hash().bytes.begin(), d.hash().bytes.end());
  req.insert(req.end(), 16, 0x07);
  ASSERT_TRUE(f.t->handle_inbound(1, req));
  f.t->actions.clear();
  ASSERT_TRUE(f.t->handle_inbound(2, f.announce_bytes(d, 2)));
  ASSERT_EQ(f.t->actions.size(), 1u);
  const auto& ans = std::get<SendOnInterface>(f.t->actions[0]);
  EXPECT_EQ(ans.interface, 1u);
  auto p = packet_unpack(ans.data);
  EXPECT_EQ(p->context, PacketContext::PathResponse);
  EXPECT_EQ(p->hops, 3);
  EXPECT_EQ(*p->transport_id, f.t->transport_id());
  EXPECT_FALSE(f.t->storage->get_discovery_path_request(d.hash()));
}

// Reverse entries: a node that does not relay leaves them alone; a relay
// consumes one with the first proof that looks it up, and relays only a
// proof that came back the way the packet went.
TEST(Proofs, ReverseTableUseAndConsumption) {
  Hash16 trunc{};
  trunc[0] = 0x55;
  auto proof = [&](std::uint8_t flags) { return raw(flags, 0, trunc, 64); };
  {
    Fixture f(false);
    f.t->storage->insert_reverse_entry(trunc, ReverseEntry{f.clock.now_ms(), 1, 2});
    ASSERT_TRUE(f.t->handle_inbound(2, proof(0x03)));
    EXPECT_TRUE(f.t->actions.empty());
    EXPECT_TRUE(f.t->events.empty());
    EXPECT_NE(f.t->storage->get_reverse_entry(trunc), nullptr);
    // Unless the packet came from a local client.
    f.t->local_client_interfaces.insert(1);
    Bytes again = proof(0x03);
    again.back() ^= 1;
    ASSERT_TRUE(f.t->handle_inbound(2, again));
    ASSERT_EQ(f.t->actions.size(), 1u);
    EXPECT_EQ(std::get<SendOnInterface>(f.t->actions[0]).interface, 1u);
    EXPECT_EQ(f.t->storage->get_reverse_entry(trunc), nullptr);
  }
  {
    Fixture f(true);
    f.t->storage->insert_reverse_entry(trunc, ReverseEntry{f.clock.now_ms(), 1, 2});
    ASSERT_TRUE(f.t->handle_inbound(3, proof(0x0F)));  // wrong side, LINK destination
    EXPECT_TRUE(f.t->actions.empty());
    EXPECT_EQ(f.t->storage->get_reverse_entry(trunc), nullptr);
    ASSERT_EQ(f.t->events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<transport_event::LocalPacket>(f.t->events[0]));
    f.t->events.clear();
    f.t->storage->insert_reverse_entry(trunc, ReverseEntry{f.clock.now_ms(), 1, 2});
    Bytes back = proof(0x03);
    back.back() ^= 1;  // another proof, not a duplicate of the first
    ASSERT_TRUE(f.t->handle_inbound(2, back));
    ASSERT_EQ(f.t->actions.size(), 1u);
    EXPECT_EQ(std::get<SendOnInterface>(f.t->actions[0]).interface, 1u);
    EXPECT_EQ(f.t->storage->get_reverse_entry(trunc), nullptr);
  }
}

// A due announce waits while every interface that could carry it is held,
// and goes as soon as the earliest hold has passed.
TEST(Announces, PacingHoldsPostponeRetransmission) {
  Fixture f(true);
  Destination d = f.destination();
  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0)));
  f.t->actions.clear();
  const std::uint64_t now = f.clock.now_ms();
  f.t->storage->get_announce_entry_mut(d.hash())->retransmit_at_ms = now;
  f.t->interface_mtus[1] = 500;
  f.t->interface_mtus[2] = 500;
  f.t->interface_holds[1] = now + 100;
  f.t->interface_holds[2] = now + 50;
  f.t->run_periodic_jobs();
  EXPECT_TRUE(f.t->actions.empty());
  EXPECT_EQ(f.t->storage->get_announce_entry(d.hash())->retransmit_at_ms, now + 50);
  f.clock.advance(50);  // interface 2 is free, interface 1 still held
  f.t->run_periodic_jobs();
  ASSERT_EQ(f.t->actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Broadcast>(f.t->actions[0]));
}

// A node that does not relay still serves its local clients: their path
// requests go out on the network interfaces, and once the path is known it
// answers them from the announce cache without counting a send.
TEST(PathRequests, LocalClientRequestsForwardedThenAnsweredFromCache) {
  Fixture f;
  f.t->local_client_interfaces.insert(4);
  f.t->interface_names = {{1, "a"}, {2, "b"}, {4, "client"}};
  Destination d = f.destination();
  auto request = [&](std::uint8_t tag) {
    Bytes payload(d.hash().bytes.begin(), d.hash().bytes.end());
    payload.insert(payload.end(), 16, tag);
    Bytes b = raw(0x08, 0, f.t->path_request_hash.bytes, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  ASSERT_TRUE(f.t->handle_inbound(4, request(1)));
  ASSERT_EQ(f.t->actions.size(), 2u);
  EXPECT_EQ(std::get<SendOnInterface>(f.t->actions[0]).interface, 1u);
  EXPECT_EQ(std::get<SendOnInterface>(f.t->actions[1]).interface, 2u);
  f.t->actions.clear();

  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 2)));
  f.t->actions.clear();  // the announce itself is passed on to the client
  const auto sent = f.t->packets_sent;
  ASSERT_TRUE(f.t->handle_inbound(4, request(2)));
  ASSERT_EQ(f.t->actions.size(), 1u);
  const auto& answer = std::get<SendOnInterface>(f.t->actions[0]);
  EXPECT_EQ(answer.interface, 4u);
  auto p = packet_unpack(answer.data);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->packet_type, PacketType::Announce);
  EXPECT_EQ(p->header_type, 1);
  EXPECT_EQ(p->hops, 3);  // cached as received (2), one more for this hop
  EXPECT_EQ(*p->transport_id, f.t->transport_id());
  EXPECT_EQ(f.t->packets_sent, sent);
}

// On a node that does not relay, a link request whose proof never came back
// drops the path and asks for it again, tagged with the time.
TEST(LinkRequests, UnprovenEntryOnNonTransportNodeDropsPathAndAsksAgain) {
  Fixture f;
  Destination d = f.destination();
  ASSERT_TRUE(f.t->handle_inbound(1, f.announce_bytes(d, 0)));
  f.t->actions.clear();
  f.t->events.clear();
  LinkTableEntry e;
  e.destination_hash = d.hash();
  e.timestamp_ms = f.clock.now_ms();
  e.outbound_interface = 1;
  e.receiving_interface = 2;
  e.proof_deadline_ms = f.clock.now_ms() + 10;
  e.remaining_hops = 1;
  e.hops = 2;
  Hash16 id{};
  id[0] = 9;
  f.t->storage->insert_link_table_entry(LinkId(id), e);
  f.clock.advance(11);
  f.t->run_periodic_jobs();
  EXPECT_EQ(f.t->storage->get_path(d.hash()), nullptr);
  ASSERT_EQ(f.t->events.size(), 1u);
  EXPECT_EQ(std::get<transport_event::PathLost>(f.t->events[0]).destination_hash, d.hash());
  ASSERT_EQ(f.t->actions.size(), 1u);
  auto p = packet_unpack(std::get<Broadcast>(f.t->actions[0]).data);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->payload.size(), 32u);
  const std::uint64_t t = f.clock.now_ms();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p->payload[16 + i], static_cast<std::uint8_t>(t >> (56 - 8 * i)));
  EXPECT_TRUE(std::equal(d.hash().bytes.begin(), d.hash().bytes.begin() + 8, p->payload.begin() + 24));
}

}  // namespace
}  // namespace orvim::reticulum
