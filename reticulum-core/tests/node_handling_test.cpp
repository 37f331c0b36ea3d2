// Protocol node edge cases: request and response parsing, repeated link
// requests, refused proofs, interface loss, announcing, the probe
// responder and proof strategies. Packets are crafted with the real link
// key so each refusal is reached through the node's entry point.
#include <gtest/gtest.h>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/node/loopback.hpp"
#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-core/transport/memory_storage.hpp"
#include "reticulum-core/tests/test_util.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

// Feeds hand-made frames and direct calls to protocol nodes and checks what comes back as actions,
// events and diagnostic text. The link tests work on a LoopbackPair: a node's output goes to
// take(), with true for output of a and false for output of b, and pump() then carries the queued
// packets across. A frame given straight to handle_packet skips that wire, so its output must
// still go through take() before its events can be counted. Refusals often look alike, with no
// event and no action, so Diags records the messages that tell them apart.
template <class E>
std::size_t count(const std::vector<NodeEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<E>(e) ? 1 : 0;
  return n;
}

// Collects diagnostics of one node.
struct Diags {
  std::vector<DiagEvent> seen;
  void attach(ProtocolNode& n) {
    // The sink keeps this object's address, so a Diags must stay where it is and outlive the calls
    // made into the node, until another attach replaces the sink. The parsing table relies on that
    // by attaching a new one per case before it touches the node.
    n.diag().set_sink([this](const DiagEvent& e) { seen.push_back(e); }, DiagLevel::Trace);
  }
  // Matches the whole message and returns the first hit. The pointer leads into `seen`, so a
  // further diagnostic may invalidate it when the vector grows.
  const DiagEvent* find(std::string_view msg) const {
    for (const auto& e : seen)
      if (e.message == msg) return &e;
    return nullptr;
  }
  std::string field(std::string_view msg, std::string_view name) const {
    if (const DiagEvent* e = find(msg))
      for (const auto& f : e->fields)
        if (f.name == name) return f.value;
    // A missing message and a missing field give the same text, so a failed comparison prints
    // something readable instead of following a null pointer.
    return "<none>";
  }
};

// A link data packet to `id` whose body is `plain` sealed with the link key.
Bytes sealed(const Link& l, std::uint8_t ctx, ByteSpan plain) {
  // A fresh IV per packet, so the duplicate filter never sees a repeat.
  static std::uint8_t counter = 0;
  std::uint8_t iv[16] = {};
  // The counter is shared by the tests of one process and wraps after 255, so an IV value comes
  // back after 256 calls.
  iv[0] = ++counter;
  // Needs a link whose key is already derived, since the key is dereferenced unchecked. Both ends
  // hold the same key, so either end's Link can seal a packet for the other.
  const Bytes tok = *token_encrypt_vec(l.derived_key->view(), iv, plain);
  // The first byte is 0x0C when ctx is zero and 0x2C otherwise. Two header bytes, the 16-byte link
  // id and the context byte put the token at offset 19.
  Bytes pkt{static_cast<std::uint8_t>(0x0C | (ctx ? 0x20 : 0)), 0};
  pkt.insert(pkt.end(), l.link_id.bytes.begin(), l.link_id.bytes.end());
  pkt.push_back(ctx);
  pkt.insert(pkt.end(), tok.begin(), tok.end());
  return pkt;
}

// Builds a MessagePack request: array header, timestamp, a binary value with the start of
// sha256("/p"), then the data. path_len is both the written length and the number of hash bytes
// copied, up to 32, so 15 gives a well-formed value of the wrong length and not a body cut short.
Bytes request_body(std::uint8_t header, ByteSpan ts, std::size_t path_len, ByteSpan data) {
  Bytes b{header};
  b.insert(b.end(), ts.begin(), ts.end());
  b.push_back(0xC4);
  b.push_back(static_cast<std::uint8_t>(path_len));
  const auto h = crypto::sha256(as_bytes("/p"));
  b.insert(b.end(), h.begin(), h.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(path_len, 32)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(NodeHandling, RequestParsingTable) {
  LoopbackPair pair(5);
  auto id = pair.establish();
  ASSERT_TRUE(id);
  pair.b->register_request_handler("/p", RequestPolicy::allow_all(), pair.server);
  const Link& lb = *pair.b->find_link(*id);
  const Bytes f64{0xCB, 0x41, 0xD0, 0, 0, 0, 0, 0, 0};
  const Bytes f32{0xCA, 0x3F, 0x80, 0, 0};
  const Bytes integer{0x05};
  const Bytes nan{0xCB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0};
  const Bytes inf{0xCA, 0x7F, 0x80, 0, 0};
  const Bytes negative{0xCB, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0};
  const Bytes nil{0xC0};
  struct Case {
    const char* name;
    Bytes body;
    const char* diag;  // nullptr: accepted
    Bytes data;
  };
  // Accepted data is the raw encoding of one value: 0x01 stays 0x01, and A1 'x' FF yields A1 'x'
  // because reading stops where the string ends. Nil is the exception and arrives as empty bytes.
  // The 0x94 case differs from the first one in its header alone, which is enough to refuse it.
  const Case cases[] = {
      {"f64 nil", request_body(0x93, f64, 16, nil), nullptr, {}},
      {"f32 int", request_body(0x93, f32, 16, Bytes{0x01}), nullptr, {0x01}},
      {"trailing ignored", request_body(0x93, f64, 16, Bytes{0xA1, 'x', 0xFF}), nullptr, {0xA1, 'x'}},
      {"four elements", request_body(0x94, f64, 16, nil), "Request: invalid array header", {}},
      {"integer time", request_body(0x93, integer, 16, nil), "Request: invalid timestamp", {}},
      // The timestamp is not used as a number: any float is taken.
      {"NaN time", request_body(0x93, nan, 16, nil), nullptr, {}},
      {"infinite time", request_body(0x93, inf, 16, nil), nullptr, {}},
      {"negative time", request_body(0x93, negative, 16, nil), nullptr, {}},
      {"15-byte path", request_body(0x93, f64, 15, nil), "Request: path_hash wrong length", {}},
      {"no data", request_body(0x93, f64, 16, {}), "Request: invalid data value", {}},
      {"empty", {}, "Request: invalid array header", {}},
  };
  for (const auto& c : cases) {
    Diags diags;
    diags.attach(*pair.b);
    // Without this, events of earlier cases would add to the count, and back() could return a
    // request that another case produced.
    pair.clear_events();
    pair.take(false, pair.b->handle_packet(1, sealed(lb, PacketContext::Request, c.body)));
    if (c.diag) {
      EXPECT_EQ(count<node_event::RequestReceived>(pair.b_events), 0u) << c.name;
      EXPECT_TRUE(diags.find(c.diag)) << c.name;
    } else {
      ASSERT_EQ(count<node_event::RequestReceived>(pair.b_events), 1u) << c.name;
      const auto& r = std::get<node_event::RequestReceived>(pair.b_events.back());
      EXPECT_EQ(r.data, c.data) << c.name;
      EXPECT_EQ(r.path, "/p");
    }
  }
  Diags diags;
  diags.attach(*pair.b);
  pair.take(false, pair.b->handle_packet(1, sealed(lb, PacketContext::Request, request_body(0x93, f64, 15, nil))));
  EXPECT_EQ(diags.field("Request: path_hash wrong length", "len"), "15");

  // A handler registered for another destination refuses the link.
  pair.b->register_request_handler("/p", RequestPolicy::allow_all(), DestinationHash{});
  // The same kind of body was accepted under the first registration of "/p", so the refusal shows
  // that the second registration took its place and that its destination is compared with the
  // link's.
  Diags d2;
  d2.attach(*pair.b);
  pair.take(false, pair.b->handle_packet(1, sealed(lb, PacketContext::Request, request_body(0x93, f64, 16, nil))));
  EXPECT_TRUE(d2.find("Request: destination mismatch, dropping"));
}

TEST(NodeHandling, ResponsesMatchOnlyTheirLinksPendingRequest) {
  LoopbackPair pair(6);
  auto id = pair.establish();
  ASSERT_TRUE(id);
  // The output of this call is not handed to take(), so b does not see the request. What matters
  // is the pending entry that a now holds under sent->first.
  auto sent = pair.a->send_link_request(*id, "/x", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent);
  // With no timeout given, the node derives one from the link's round trip: an estimate of 40 ms
  // would give 6 * 40 + 11250 = 11490 ms.
  EXPECT_EQ(pair.a->pending_requests().at(sent->first).timeout_ms, 6 * pair.a->find_link(*id)->rtt_estimate_ms() + 11250);
  const Link& la = *pair.a->find_link(*id);
  // A response is an array of two: the 16-byte request id as a binary value, then the answer's raw
  // encoding. Sealing it with a's own link key stands in for b.
  auto response = [&](const Hash16& rid, Bytes value) {
    Bytes b{0x92, 0xC4, 0x10};
    b.insert(b.end(), rid.begin(), rid.end());
    b.insert(b.end(), value.begin(), value.end());
    return sealed(la, PacketContext::Response, b);
  };
  Diags diags;
  diags.attach(*pair.a);
  Hash16 other = sent->first;
  // One changed bit is enough to miss the pending entry. The refusal must leave that entry in
  // place, because the next packet answers it.
  other[0] ^= 1;
  pair.take(true, pair.a->handle_packet(1, response(other, {0xC0})));
  EXPECT_TRUE(diags.find("Response: no pending request found, ignoring"));
  EXPECT_EQ(count<node_event::ResponseReceived>(pair.a_events), 0u);
  pair.take(true, pair.a->handle_packet(1, response(sent->first, {0xC0})));
  ASSERT_EQ(count<node_event::ResponseReceived>(pair.a_events), 1u);
  EXPECT_EQ(std::get<node_event::ResponseReceived>(pair.a_events.back()).response_data, Bytes{0xC0});
  // A second response for the same id finds nothing.
  pair.take(true, pair.a->handle_packet(1, response(sent->first, {0x01})));
  // The first answer used up the pending entry, so the count stays at one although this packet
  // decrypts and parses like the one before.
  EXPECT_EQ(count<node_event::ResponseReceived>(pair.a_events), 1u);
}

TEST(NodeHandling, LinkRequestsRepeatedRefusedAndMalformed) {
  LoopbackPair pair(7);
  Diags diags;
  diags.attach(*pair.b);
  auto r = pair.a->open_link(pair.server, pair.server_identity->ed25519_public());
  ASSERT_EQ(r.output.actions.size(), 1u);
  // The frame is kept here and not sent through the pair, so that the same bytes can be replayed
  // to b before and after acceptance and altered for the malformed cases.
  const Bytes request = std::get<Broadcast>(r.output.actions[0]).data;
  // 19 header bytes, 64 key bytes and 3 trailing bytes. With no path known, the request goes out
  // as a broadcast.
  EXPECT_EQ(request.size(), 86u);
  EXPECT_FALSE(r.sent_along_path);
  // Before acceptance a repeat is ignored.
  pair.b->handle_packet(1, request);
  auto repeat = pair.b->handle_packet(1, request);
  EXPECT_TRUE(diags.find("Link request ignored, link already exists"));
  EXPECT_TRUE(repeat.actions.empty());
  auto acc = pair.b->accept_link(r.link_id);
  ASSERT_TRUE(acc);
  const Bytes proof = std::get<SendOnInterface>(acc->actions.at(0)).data;
  // A second accept is refused and must not replace the stored proof, since the resend below is
  // compared with the first one.
  EXPECT_EQ(pair.b->accept_link(r.link_id).error().kind, LinkErrorKind::InvalidState);
  // After acceptance the stored proof is re-sent byte for byte.
  auto resend = pair.b->handle_packet(1, request);
  ASSERT_EQ(resend.actions.size(), 1u);
  EXPECT_EQ(std::get<SendOnInterface>(resend.actions[0]).data, proof);

  // A destination that does not accept links, and malformed requests.
  LoopbackPair other(8);
  Diags d2;
  d2.attach(*other.b);
  TestRandom rng(17);
  auto closed = Destination::create(Identity::generate(rng), Direction::IN, DestinationType::SINGLE, "loopback",
                                    {"closed"});
  const DestinationHash closed_hash = closed->hash();
  other.b->register_destination(std::move(*closed));
  Bytes wrong_dest = request;
  // The destination hash starts at offset 2, after the two leading header bytes. Swapping just the
  // hash keeps the rest of the request well formed, so the destination's setting is what refuses
  // it.
  std::copy(closed_hash.bytes.begin(), closed_hash.bytes.end(), wrong_dest.begin() + 2);
  EXPECT_TRUE(other.b->handle_packet(1, wrong_dest).events.empty());
  EXPECT_TRUE(d2.find("Link request ignored, destination does not accept links"));
  Bytes bad_mode(request.begin(), request.end());
  // Addressed to a destination that does accept links; otherwise the request would be turned away
  // for its destination and the parse failure would not be reached.
  for (std::size_t i = 0; i < 16; ++i) bad_mode[2 + i] = other.server.bytes[i];
  // Offset 83 is the first byte after the 19 header bytes and the 64 key bytes.
  bad_mode[19 + 64] = 0x40;
  EXPECT_TRUE(other.b->handle_packet(1, bad_mode).events.empty());
  EXPECT_TRUE(d2.find("Dropped malformed link request, failed to parse"));
}

TEST(NodeHandling, ForgedProofClosesTheLinkWithInvalidProof) {
  LoopbackPair pair(9);
  TestRandom rng(4);
  Identity impostor = Identity::generate(rng);
  // The initiator expects the impostor's key, so the real proof fails.
  auto r = pair.a->open_link(pair.server, impostor.ed25519_public());
  pair.take(true, std::move(r.output));
  pair.pump();
  // The responder notices nothing and accepts as usual. The mismatch shows on the initiator once
  // the proof has been pumped across, because it checks the signature against the key passed to
  // open_link.
  auto acc = pair.b->accept_link(r.link_id);
  ASSERT_TRUE(acc);
  pair.take(false, std::move(*acc));
  pair.pump();
  ASSERT_EQ(count<node_event::LinkClosed>(pair.a_events), 1u);
  EXPECT_EQ(std::get<node_event::LinkClosed>(pair.a_events.back()).reason, LinkCloseReason::InvalidProof);
  EXPECT_EQ(pair.a->find_link(r.link_id), nullptr);
  // A link's id is also kept among the transport's local destinations. Closing has to remove both
  // entries, or the transport would go on treating the id as its own.
  EXPECT_FALSE(pair.a->transport().local_destinations.contains(r.link_id.bytes));
}

TEST(NodeHandling, ProofStrategyAppAsksTheApplication) {
  LoopbackPair pair(10);
  auto id = pair.establish();
  ASSERT_TRUE(id);
  // Set on b's end of the established link, after the handshake, so link setup runs as in the
  // other tests and just the data packet below meets this strategy.
  const_cast<Link*>(pair.b->find_link(*id))->proof_strategy = static_cast<std::uint8_t>(ProofStrategy::PROVE_APP);
  pair.clear_events();
  auto sent = pair.a->send_link_data(*id, to_bytes("x"));
  ASSERT_TRUE(sent);
  pair.take(true, std::move(sent->second));
  pair.pump();
  // The order matters: the application is asked about the proof first and then gets the data. The
  // hash in the request equals the one the sender got, so the two sides can refer to the same
  // packet.
  ASSERT_EQ(pair.b_events.size(), 2u);
  EXPECT_EQ(std::get<node_event::LinkProofRequested>(pair.b_events[0]).packet_hash, sent->first);
  EXPECT_TRUE(std::holds_alternative<node_event::LinkDataReceived>(pair.b_events[1]));
  // Nobody answers the proof request here, so no proof travels back and the sender must not count
  // the packet as delivered.
  EXPECT_EQ(count<node_event::LinkDeliveryConfirmed>(pair.a_events), 0u);
}

TEST(NodeHandling, UnparseableFrameAndInterfaceDown) {
  LoopbackPair pair(11);
  Diags diags;
  diags.attach(*pair.a);
  auto out = pair.a->handle_packet(3, Bytes{0x00});
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(out.events.empty());
  ASSERT_FALSE(diags.seen.empty());
  EXPECT_NE(diags.seen.back().message.find("Failed to process incoming packet on iface:3"), std::string::npos);

  // Two paths via interface 4: two PathLost, then InterfaceDown, no actions.
  for (std::uint8_t i = 0; i < 2; ++i) {
    PathEntry e;
    e.receiving_interface = 4;
    e.hops = 2;
    // Far beyond the clock, so the paths disappear because of the interface and not because they
    // ran out.
    e.expires_at_ms = 1'000'000'000;
    Hash16 h{};
    // Gives the two entries different keys; with equal hashes the second insert would replace the
    // first and one PathLost would be missing.
    h[0] = i;
    pair.a->transport().storage->insert_path(DestinationHash(h), e);
  }
  auto down = pair.a->handle_interface_down(4);
  EXPECT_TRUE(down.actions.empty());
  ASSERT_EQ(down.events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<node_event::PathLost>(down.events[0]));
  EXPECT_TRUE(std::holds_alternative<node_event::PathLost>(down.events[1]));
  EXPECT_EQ(std::get<node_event::InterfaceDown>(down.events[2]).value, 4u);
  EXPECT_TRUE(diags.find("Interface iface:4 went down, removed 2 paths"));
}

TEST(NodeHandling, AnnouncingAndProbeResponder) {
  ManualClock clock(0);
  ProtocolNodeBuilder builder;
  builder.respond_to_probes = true;
  TestRandom id_rng(31);
  builder.set_identity(Identity::generate(id_rng));
  auto node = builder.build(clock, std::make_unique<MemoryStorage>(), std::make_unique<TestRandom>(32));
  ASSERT_TRUE(node->probe_destination());
  const Identity& tid = node->transport().identity;
  // Worked out here from the name and the transport identity, independently of the node, so a
  // change to either input of the probe address shows up.
  const DestinationHash expect = destination_hash(name_hash("rnstransport", {"probe"}), tid.hash());
  EXPECT_EQ(*node->probe_destination(), expect);
  auto first = node->handle_timeout();
  ASSERT_TRUE(first.next_deadline_ms);
  // The first timeout call sends nothing and reports when the announce is due. That moment is at
  // most 15000 ms, so setting the clock to 15000 is certain to reach it.
  EXPECT_LE(*first.next_deadline_ms, 15000u);
  EXPECT_TRUE(first.actions.empty());
  clock.set(15000);
  auto due = node->handle_timeout();
  ASSERT_EQ(due.actions.size(), 1u);  // the probe destination's announce
  EXPECT_TRUE(node->transport().storage->get_cached_announce(expect));

  EXPECT_EQ(node->announce_destination(DestinationHash{}).error(), AnnounceError::DestinationNotFound);
  auto ann = node->announce_destination(expect);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->actions.size(), 1u);
  auto re = node->reannounce_destinations();
  ASSERT_EQ(re.actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Broadcast>(re.actions[0]));
  // A new neighbour gets the same announce, addressed to it alone.
  auto one = node->announce_on_interface(7);
  ASSERT_EQ(one.actions.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<SendOnInterface>(one.actions[0]));
  EXPECT_EQ(std::get<SendOnInterface>(one.actions[0]).interface, 7u);
  // The node records the hash of what it sends, so its own announce coming back can be recognised
  // as already seen.
  EXPECT_TRUE(node->transport().storage->has_packet_hash(Packet::hash(std::get<SendOnInterface>(one.actions[0]).data)));
  // Frames that are no packet are told apart from packets the node drops.
  EXPECT_TRUE(node->handle_packet(3, Bytes{0x00}).undecodable);
  EXPECT_TRUE(node->handle_packet(3, Bytes{0x80, 1, 2, 3}).undecodable);  // access code on an open interface
  // This is the node's own announce returning. It decodes as a packet, so the flag stays false
  // whatever the node then does with it.
  EXPECT_FALSE(node->handle_packet(3, std::get<SendOnInterface>(one.actions[0]).data).undecodable);
  // Returning true withholds a destination's announce; it does not permit it.
  node->set_announce_filter([](const DestinationHash&) { return true; });
  EXPECT_TRUE(node->reannounce_destinations().actions.empty());

  // Without the responder, an idle node has nothing to wake up for beyond
  // the transport's own jobs.
  ProtocolNodeBuilder plain;
  auto quiet = plain.build(clock, std::make_unique<MemoryStorage>(), std::make_unique<TestRandom>(33));
  EXPECT_FALSE(quiet->probe_destination());
  EXPECT_NE(quiet->transport().transport_id(), node->transport().transport_id());
}

TEST(NodeHandling, RegisteringWithStoredRatchetsRotatesAtTheNextAnnounce) {
  // A destination that rotated shortly before it is registered would keep
  // announcing its stored ratchet for up to the rotation interval; with a
  // stored blob, good or not, the next announce rotates at once.
  struct Case {
    const char* name;
    bool tamper;
    std::size_t ratchets_after_register;
  };
  const Case cases[] = {{"loaded blob", false, 1}, {"blob that fails its signature", true, 1}};
  for (const Case& c : cases) {
    // Starts two intervals in, so a last rotation time of 0 counts as overdue. At a clock near
    // zero, the same 0 would look recent and the final announce would not rotate.
    ManualClock clock(2 * kRatchetIntervalMs);
    TestRandom rng(61);
    auto d = Destination::create(Identity::generate(rng), Direction::IN, DestinationType::SINGLE, "ratchet", {"reg"});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->set_ratchets_enabled(true));
    // Creates the first ratchet and stamps the rotation time with the current clock. Without that
    // recent stamp, the reset to 0 after registering would prove nothing.
    ASSERT_TRUE(d->announce(std::nullopt, rng, clock.now_ms()));
    ASSERT_EQ(d->last_ratchet_at_ms(), clock.now_ms());
    Bytes blob = *d->serialize_ratchets();
    if (c.tamper) blob[20] ^= 0x01;  // inside the signature (it starts at byte 13)
    const DestinationHash h = d->hash();

    ProtocolNodeBuilder builder;
    auto node = builder.build(clock, std::make_unique<MemoryStorage>(), std::make_unique<TestRandom>(62));
    Diags diags;
    diags.attach(*node);
    // Has to be in storage before register_destination, which is where the blob is read and its
    // signature checked.
    node->transport().storage->store_ratchet_keys(h, blob);
    clock.advance(1000);
    node->register_destination(std::move(*d));
    const Destination* reg = node->registered_destination(h);
    ASSERT_NE(reg, nullptr) << c.name;
    // One ratchet is expected in both cases: the loaded blob holds the same single ratchet, and a
    // blob that fails its signature leaves the one already in memory.
    EXPECT_EQ(reg->ratchets().size(), c.ratchets_after_register) << c.name;
    EXPECT_EQ(reg->last_ratchet_at_ms(), 0u) << c.name;
    EXPECT_EQ(diags.find("Failed to load persisted ratchet keys for <" + h.hex() +
                         ">: Ed25519 signature verification failed") != nullptr,
              c.tamper)
        << c.name;
    ASSERT_TRUE(node->announce_destination(h)) << c.name;
    // The next announce adds a ratchet and keeps the old one, so one becomes two, with the newest
    // at the front.
    EXPECT_EQ(reg->ratchets().size(), c.ratchets_after_register + 1) << c.name;
    EXPECT_EQ(reg->ratchets().front().created_at_ms, clock.now_ms()) << c.name;
  }
}

TEST(NodeHandling, RefusedAnnounceDataIsNotRepeatedByLaterAnnounces) {
  // Application data too large for one packet is refused and must not
  // become what re-announces and path answers carry.
  ManualClock clock(0);
  TestRandom rng(63);
  auto d = Destination::create(Identity::generate(rng), Direction::IN, DestinationType::SINGLE, "appdata", {"keep"});
  ASSERT_TRUE(d);
  const DestinationHash h = d->hash();
  ProtocolNodeBuilder builder;
  auto node = builder.build(clock, std::make_unique<MemoryStorage>(), std::make_unique<TestRandom>(64));
  node->register_destination(std::move(*d));
  ASSERT_TRUE(node->announce_destination(h, as_bytes("small")));
  const Bytes big(400, 0x42);
  // An announce also carries keys and a signature, so 400 bytes of application data do not fit
  // beside them in one packet.
  EXPECT_EQ(node->announce_destination(h, big).error(), AnnounceError::PacketTooLarge);
  auto re = node->reannounce_destinations();
  ASSERT_EQ(re.actions.size(), 1u);
  // Reads the data from the frame that would go on the wire, so the check covers what a neighbour
  // would receive and not just what the node remembers.
  auto sent = packet_unpack(std::get<Broadcast>(re.actions[0]).data);
  ASSERT_TRUE(sent);
  auto parsed = ReceivedAnnounce::parse(*sent);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->app_data, to_bytes("small"));
}

TEST(NodeHandling, ResourceCancelAndCacheRequest) {
  LoopbackPair pair(12);
  auto id = pair.establish();
  ASSERT_TRUE(id);
  // Leaves the decision to the application, so the transfer stays open on both sides until
  // reject_resource and there is something to cancel.
  pair.b->set_resource_strategy(*id, resource_strategy::AcceptApp);
  auto sent = pair.a->send_resource(*id, Bytes(3000, 1), std::nullopt, false);
  ASSERT_TRUE(sent);
  pair.take(true, std::move(sent->second));
  pair.pump();
  ASSERT_EQ(count<node_event::ResourceAdvertised>(pair.b_events), 1u);
  // A cancel that decrypts to another hash changes nothing; the receiver's
  // refusal then cancels the sender's transfer.
  const Link& lb = *pair.b->find_link(*id);
  Hash32 wrong = sent->first;
  wrong[0] ^= 1;
  // Sealed with b's link, whose key a shares. The packet therefore decrypts, and the hash inside
  // it is what makes a ignore the cancel.
  pair.take(true, pair.a->handle_packet(1, sealed(lb, PacketContext::ResourceRcl, wrong)));
  EXPECT_NE(pair.a->find_link(*id)->outgoing_resource, nullptr);
  auto rej = pair.b->reject_resource(*id);
  ASSERT_TRUE(rej);
  pair.take(false, std::move(*rej));
  pair.pump();
  ASSERT_EQ(count<node_event::ResourceFailed>(pair.a_events), 1u);
  const auto& f = std::get<node_event::ResourceFailed>(pair.a_events.back());
  EXPECT_EQ(f.error, ResourceError::Cancelled);
  EXPECT_TRUE(f.is_sender);
  EXPECT_EQ(pair.a->find_link(*id)->outgoing_resource, nullptr);

  // Cache requests: a wrong length and an unknown hash are only logged.
  Diags diags;
  diags.attach(*pair.b);
  Bytes cache{0x2C, 0};
  cache.insert(cache.end(), id->bytes.begin(), id->bytes.end());
  cache.push_back(PacketContext::CacheRequest);
  // One byte short of a full hash. Adding one more byte below makes 32, which passes the length
  // check and reaches the lookup. Unlike the other link packets here, the body is not sealed.
  cache.insert(cache.end(), 31, 0xAB);
  EXPECT_TRUE(pair.b->handle_packet(1, cache).actions.empty());
  EXPECT_EQ(diags.field("CacheRequest with invalid length", "len"), "31");
  cache.push_back(0xAB);
  EXPECT_TRUE(pair.b->handle_packet(1, cache).actions.empty());
  EXPECT_TRUE(diags.find("CacheRequest for unknown hash"));
}

TEST(NodeHandling, AKeptLinkCachesOnlyItsLatestResourceProofs) {
  // One link carrying transfer after transfer: a cache request for the last
  // proof is answered with the same bytes, while the link holds no more
  // than a few proofs however many transfers it carried.
  LoopbackPair pair(13);
  auto id = pair.establish();
  ASSERT_TRUE(id);
  pair.b->set_resource_strategy(*id, resource_strategy::AcceptAll);
  // Three times the limit, so the first proof is certain to have been pushed out by the end.
  const std::size_t transfers = kCachedProofsMax * 3;
  std::vector<Hash32> proof_hashes;
  for (std::size_t i = 0; i < transfers; ++i) {
    pair.clear_events();
    auto sent = pair.a->send_resource(*id, Bytes(600, static_cast<std::uint8_t>(i)), std::nullopt, false);
    ASSERT_TRUE(sent);
    pair.take(true, std::move(sent->second));
    pair.pump();
    ASSERT_EQ(count<node_event::ResourceCompleted>(pair.a_events), 1u) << i;
    // Read straight after the transfer, while its proof is still the newest entry; later transfers
    // append theirs behind it.
    proof_hashes.push_back(pair.b->find_link(*id)->cached_proofs.back().first);
  }
  const Link& lb = *pair.b->find_link(*id);
  EXPECT_EQ(lb.cached_proofs.size(), kCachedProofsMax);

  Diags diags;
  diags.attach(*pair.b);
  auto cache_request = [&](const Hash32& h) {
    Bytes p{0x2C, 0};
    p.insert(p.end(), id->bytes.begin(), id->bytes.end());
    p.push_back(PacketContext::CacheRequest);
    p.insert(p.end(), h.begin(), h.end());
    return pair.b->handle_packet(1, p);
  };
  auto again = cache_request(proof_hashes.back());
  ASSERT_EQ(again.actions.size(), 1u);
  const Bytes& resent = std::get<SendOnInterface>(again.actions[0]).data;
  // The packet hash serves as the lookup key, so equality shows that the stored proof itself came
  // back and not a newly made one.
  EXPECT_EQ(Packet::hash(resent), proof_hashes.back());
  EXPECT_TRUE(diags.find("Re-sending cached resource proof"));
  // The oldest proof has been evicted, so its hash is treated like one the link has not seen.
  EXPECT_TRUE(cache_request(proof_hashes.front()).actions.empty());
  EXPECT_TRUE(diags.find("CacheRequest for unknown hash"));
}

}  // namespace
}  // namespace orvim::reticulum

namespace orvim::reticulum {
namespace {

TEST(NodeHandling, SinglePacketIsDecryptedProvenAndConfirmed) {
  LoopbackPair pair(13);
  pair.latency_ms = 0;
  // The sender knows the server's public identity as an OUT destination.
  auto pub = Identity::from_public_key_bytes(pair.server_identity->public_key_bytes());
  ASSERT_TRUE(pub);
  auto out = Destination::create(std::move(*pub), Direction::OUT, DestinationType::SINGLE, "loopback", {"server"});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->hash(), pair.server);
  pair.a->register_destination(std::move(*out));
  // Registering an OUT destination must not make its hash local, or a would take packets meant for
  // the server as its own.
  EXPECT_FALSE(pair.a->transport().local_destinations.contains(pair.server.bytes));

  TestRandom rng(14);
  Packet p;
  p.destination_hash = pair.server;
  p.payload = *pair.server_identity->encrypt(as_bytes("sealed for the server"), rng);
  const Bytes raw = *packet_pack_to_vec(p);
  const Hash32 h = Packet::hash(raw);
  // The packet is packed by hand and goes out through the transport, so the receipt is added by
  // hand as well. Without it, the returning proof would have nothing to match and no confirmation
  // would follow.
  Receipt receipt;
  receipt.full_packet_hash = h;
  // The receipt is stored under the first 16 bytes of the packet hash, and the confirmation event
  // reports the same short form.
  std::copy_n(h.begin(), 16, receipt.truncated_hash.begin());
  receipt.destination_hash = pair.server;
  receipt.timeout_ms = 30000;
  pair.a->transport().storage->insert_receipt(receipt.truncated_hash, receipt);
  pair.a->transport().broadcast(raw);
  // broadcast returns no output to hand on; the queued packet comes out with the next
  // handle_timeout, which is why the pair gets it from there.
  pair.take(true, pair.a->handle_timeout());
  pair.pump();
  auto got = std::find_if(pair.b_events.begin(), pair.b_events.end(),
                          [](const NodeEvent& e) { return std::holds_alternative<node_event::PacketReceived>(e); });
  ASSERT_NE(got, pair.b_events.end());
  EXPECT_EQ(std::get<node_event::PacketReceived>(*got).data, to_bytes("sealed for the server"));
  auto conf = std::find_if(pair.a_events.begin(), pair.a_events.end(), [](const NodeEvent& e) {
    return std::holds_alternative<node_event::PacketDeliveryConfirmed>(e);
  });
  ASSERT_NE(conf, pair.a_events.end());
  EXPECT_EQ(std::get<node_event::PacketDeliveryConfirmed>(*conf).packet_hash, receipt.truncated_hash);
  EXPECT_TRUE(pair.a->transport().storage->get_receipt(receipt.truncated_hash)->delivered);
}

}  // namespace
}  // namespace orvim::reticulum

namespace orvim::reticulum {
namespace {

// A PROVE_ALL destination whose identity holds no private key cannot sign
// its proofs: the packet is still received, no proof leaves the node, and
// the failure is a warning like any other proof that cannot be sent.
TEST(NodeHandling, AutoProofWithoutASigningKeyIsLoggedAndNotSent) {
  LoopbackPair pair(15);
  pair.latency_ms = 0;
  Diags diags;
  diags.attach(*pair.b);
  TestRandom rng(16);
  const Identity full = Identity::generate(rng);
  // Rebuilt from the public bytes alone, so b's destination can be addressed but has nothing to
  // sign with. The full identity stays in the test and is used to encrypt the payload.
  auto mute = Destination::create(*Identity::from_public_key_bytes(full.public_key_bytes()), Direction::IN,
                                  DestinationType::SINGLE, "loopback", {"mute"});
  ASSERT_TRUE(mute);
  mute->set_proof_strategy(ProofStrategy::PROVE_ALL);
  const DestinationHash dest = mute->hash();
  pair.b->register_destination(std::move(*mute));
  Packet p;
  p.destination_hash = dest;
  p.payload = *full.encrypt(as_bytes("nobody can prove this"), rng);
  const Bytes raw = *packet_pack_to_vec(p);
  pair.clear_events();
  pair.a->transport().broadcast(raw);
  pair.take(true, pair.a->handle_timeout());
  pair.pump();
  const DiagEvent* warned = diags.find("failed to send auto-proof for PROVE_ALL: no path to destination");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->level, DiagLevel::Warn);
  // Together with the missing confirmation on a, this shows that the attempt stopped at the
  // warning and no proof was sent.
  EXPECT_EQ(diags.find("PROOF_SEND"), nullptr);
  EXPECT_EQ(count<node_event::PacketDeliveryConfirmed>(pair.a_events), 0u);
}

TEST(NodeHandling, OpenLinkAlongAPathSetsHopsAndAllowance) {
  struct Case {
    std::uint8_t hops;
    std::optional<std::uint32_t> bitrate;
    // Beyond one hop, the request carries a further 16 bytes for the next hop: 86 + 16 = 102. At
    // one hop it keeps the short form.
    std::size_t request_len;
    std::uint64_t allowance;
  };
  // The allowance separates a missing bitrate from a zero one: over several hops, 1200 gives 3333
  // ms, no entry gives 13333 ms and a recorded 0 gives none. The one-hop case gets none either,
  // even with no bitrate entry.
  for (const Case c : {Case{3, 1200, 102, 3333}, Case{2, std::nullopt, 102, 13333}, Case{1, std::nullopt, 86, 0},
                       Case{3, 0, 102, 0}}) {
    LoopbackPair pair(15);
    PathEntry e;
    e.receiving_interface = 2;
    e.hops = c.hops;
    e.next_hop = Hash16{};
    e.next_hop->fill(0x42);
    e.expires_at_ms = 1'000'000'000;
    pair.a->transport().storage->insert_path(pair.server, e);
    // Tests whether a bitrate is present, not its value, so the case with 0 does write an entry.
    if (c.bitrate) pair.a->transport().announce_caps[2].bitrate = *c.bitrate;
    auto r = pair.a->open_link(pair.server, pair.server_identity->ed25519_public());
    EXPECT_TRUE(r.sent_along_path);
    ASSERT_EQ(r.output.actions.size(), 1u);
    const auto& act = std::get<SendOnInterface>(r.output.actions[0]);
    EXPECT_EQ(act.interface, 2u);
    EXPECT_EQ(act.data.size(), c.request_len) << int(c.hops);
    const Link* l = pair.a->find_link(r.link_id);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->hops, c.hops);
    EXPECT_EQ(l->establishment_allowance_ms, c.allowance) << int(c.hops);
    EXPECT_EQ(l->phase.kind, LinkPhase::Kind::PendingOutgoing);
  }
  // A key that is not a curve point still opens the link (its proof will
  // fail later).
  LoopbackPair pair(16);
  const Bytes bad(32, 0xFF);
  auto r = pair.a->open_link(pair.server, bad);
  ASSERT_NE(pair.a->find_link(r.link_id), nullptr);
  // The unusable key is left unset instead of making open_link fail, so code that reads it must
  // handle its absence.
  EXPECT_FALSE(pair.a->find_link(r.link_id)->peer_signing_key);
  EXPECT_EQ(r.output.actions.size(), 1u);
}

}  // namespace
}  // namespace orvim::reticulum

namespace orvim::reticulum {
namespace {

TEST(NodeHandling, AnnouncesTeachIdentitiesAndPathRequestsGetFreshAnswers) {
  LoopbackPair pair(18);
  pair.latency_ms = 0;
  auto ann = pair.b->announce_destination(pair.server, as_bytes("hello"));
  ASSERT_TRUE(ann);
  pair.take(false, std::move(*ann));
  pair.pump();
  const node_event::AnnounceReceived* got = nullptr;
  for (const auto& e : pair.a_events)
    if (const auto* v = std::get_if<node_event::AnnounceReceived>(&e)) got = v;
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->announce.destination_hash, pair.server);
  EXPECT_EQ(got->announce.app_data, to_bytes("hello"));
  const Identity* known = pair.a->transport().storage->get_known_identity(pair.server);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->hash(), pair.server_identity->hash());
  EXPECT_NE(pair.a->transport().storage->get_path(pair.server), nullptr);

  // A path request for the server reaches b, which reports it and answers
  // with a fresh announce (its first announce was lost on the way).
  LoopbackPair fresh(19);
  fresh.latency_ms = 0;
  bool lose = true;
  // Loses packets towards a while `lose` is set; requests from a to b still pass.
  fresh.drop = [&](bool to_b, const Bytes&) { return !to_b && lose; };
  auto first = fresh.b->announce_destination(fresh.server);
  ASSERT_TRUE(first);
  fresh.take(false, std::move(*first));
  fresh.pump();
  // A copy, because the stored announce is replaced when b answers the path request and the old
  // bytes are needed for comparison.
  const Bytes first_cached = *fresh.b->transport().storage->get_cached_announce(fresh.server);
  EXPECT_EQ(fresh.a->transport().storage->get_path(fresh.server), nullptr);
  lose = false;
  fresh.clock.advance(1000);
  fresh.take(true, fresh.a->request_path(fresh.server));
  fresh.pump();
  // Gives both nodes several timer rounds, since the answer to a path request need not leave in
  // the same call that received it.
  for (int i = 0; i < 5; ++i) fresh.tick(1000);
  bool reported = false;
  for (const auto& e : fresh.b_events)
    if (const auto* v = std::get_if<node_event::PathRequestReceived>(&e)) reported |= v->destination_hash == fresh.server;
  EXPECT_TRUE(reported);
  // Different bytes show that b built a new announce and did not replay the cached one.
  EXPECT_NE(*fresh.b->transport().storage->get_cached_announce(fresh.server), first_cached);
  EXPECT_NE(fresh.a->transport().storage->get_path(fresh.server), nullptr);
}

}  // namespace
}  // namespace orvim::reticulum
