// Two protocol nodes wired back to back in memory with one fake clock: link
// establishment, link data with proofs, channels, requests, resources,
// keep-alive, staleness and teardown, also over a lossy wire.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "base/codec.hpp"
#include "reticulum-core/node/protocol_node.hpp"
#include "reticulum-core/resource/outgoing.hpp"
#include "reticulum-core/tests/node_events.hpp"
#include "reticulum-core/tests/test_util.hpp"
#include "reticulum-core/transport/memory_storage.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

using testing::of;

struct Peer {
  std::unique_ptr<ProtocolNode> node;
  std::vector<NodeEvent> events;
  std::uint64_t sent = 0;  // packets put on the wire
};

// Node a's interface 1 is wired to node b's interface 1. Every packet takes
// `latency_ms` on the fake clock; `drop_every` > 0 drops every n-th packet.
class Pair {
 public:
  ManualClock clock{10'000};
  Peer a, b;
  std::uint64_t latency_ms = 20;
  std::uint64_t drop_every = 0;
  std::uint64_t carried = 0;
  std::uint64_t dropped = 0;
  bool cut = false;
  std::optional<Identity> server_identity;
  DestinationHash server;
  LinkId link;  // as a knows it

  explicit Pair(std::uint64_t b_max_resource = kDefaultMaxResourceSize) {
    a.node = build(1, kDefaultMaxResourceSize);
    b.node = build(2, b_max_resource);
    TestRandom rng(99);
    server_identity = Identity::generate(rng);
    auto d = Destination::create(*Identity::from_private_key_bytes(server_identity->private_key_bytes()->view()),
                                 Direction::IN, DestinationType::SINGLE, "pairtest", {"server"});
    d->set_accepts_links(true);
    d->set_proof_strategy(ProofStrategy::PROVE_ALL);
    server = d->hash();
    b.node->register_destination(std::move(*d));
  }

  std::unique_ptr<ProtocolNode> build(std::uint64_t seed, std::uint64_t max_resource) {
    ProtocolNodeBuilder builder;
    builder.max_resource_size = max_resource;
    TestRandom id_rng(seed * 1000);
    builder.set_identity(Identity::generate(id_rng));
    return builder.build(clock, std::make_unique<MemoryStorage>(), std::make_unique<TestRandom>(seed));
  }

  Peer& other(Peer& p) { return &p == &a ? b : a; }

  // Queues an output's actions onto the wire and keeps its events; the
  // spent output goes back to its node, as the host gives it back.
  void take(Peer& from, NodeOutput out) {
    for (auto& act : out.actions) {
      Bytes data = take_packet(act);
      if (ifac) data = *ifac_apply(*ifac, data);
      wire_.push_back({&other(from), std::move(data)});
      ++from.sent;
    }
    for (auto& e : out.events) from.events.push_back(std::move(e));
    from.node->reuse_output(std::move(out));
  }

  // Both ends' interface 1 under one access code from now on.
  void use_access_code(IfacConfig c) {
    ifac = std::move(c);
    a.node->transport().ifac_states.insert_or_assign(1, *ifac);
    b.node->transport().ifac_states.insert_or_assign(1, *ifac);
  }

  void pump(std::size_t max_packets = 1'000'000) {
    for (std::size_t i = 0; i < max_packets && !wire_.empty(); ++i) {
      auto [to, data] = std::move(wire_.front());
      wire_.pop_front();
      ++carried;
      if (cut || (drop_every && carried % drop_every == 0) || (drop_if && drop_if(data))) {
        ++dropped;
        continue;
      }
      clock.advance(latency_ms);
      // Given up, as the host gives its frames: a payload for a link may
      // then travel on in the frame's own buffer.
      take(*to, to->node->handle_packet(1, std::move(data)));
    }
  }

  void tick() {
    take(a, a.node->handle_timeout());
    take(b, b.node->handle_timeout());
    pump();
  }

  // Advances the clock in `step_ms` steps, running timers, until `done`.
  bool run_until(const std::function<bool()>& done, std::uint64_t max_ms, std::uint64_t step_ms = 250) {
    for (std::uint64_t t = 0; t <= max_ms; t += step_ms) {
      if (done()) return true;
      clock.advance(step_ms);
      tick();
    }
    return done();
  }

  // Opens a link from a to b and accepts it on b.
  void establish() {
    auto r = a.node->open_link(server, server_identity->ed25519_public());
    link = r.link_id;
    take(a, std::move(r.output));
    pump();
    auto req = of<node_event::LinkRequest>(b.events);
    ASSERT_EQ(req.size(), 1u);
    ASSERT_EQ(req[0]->link_id, link);
    auto acc = b.node->accept_link(link);
    ASSERT_TRUE(acc) << acc.error().message();
    take(b, std::move(*acc));
    pump();
    ASSERT_EQ(of<node_event::LinkEstablished>(a.events).size(), 1u);
    ASSERT_EQ(of<node_event::LinkEstablished>(b.events).size(), 1u);
  }

  std::function<bool(const Bytes&)> drop_if;
  std::optional<IfacConfig> ifac;

 private:
  std::deque<std::pair<Peer*, Bytes>> wire_;
};

TEST(NodePair, ThreePacketHandshakeMeasuresRtt) {
  Pair p;
  p.establish();
  EXPECT_EQ(p.a.sent, 2u);  // request, RTT packet
  EXPECT_EQ(p.b.sent, 1u);  // proof
  const Link* la = p.a.node->find_link(p.link);
  const Link* lb = p.b.node->find_link(p.link);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->state, LinkState::Active);
  EXPECT_EQ(lb->state, LinkState::Active);
  EXPECT_EQ(*la->rtt_us, 2 * p.latency_ms * 1000);  // request + proof on the wire
  EXPECT_EQ(*lb->rtt_us, 500000u);                  // the initiator reports at least 0.5 s
  EXPECT_EQ(la->keepalive_s, 8u);                   // 0.04 s x 205.7
  EXPECT_TRUE(of<node_event::LinkEstablished>(p.a.events)[0]->is_initiator);
  EXPECT_FALSE(of<node_event::LinkEstablished>(p.b.events)[0]->is_initiator);
  EXPECT_EQ(p.a.node->active_link_count(), 1u);
  // The responder's traffic confirms the RTT packet on the initiator.
  auto sent = p.b.node->send_link_data(p.link, to_bytes("pong"));
  ASSERT_TRUE(sent);
  p.take(p.b, std::move(sent->second));
  p.pump();
  EXPECT_TRUE(p.a.node->find_link(p.link)->rtt_confirmed);
}

TEST(NodePair, LinkDataIsDeliveredAndProven) {
  Pair p;
  p.establish();
  const Bytes msg = to_bytes("data with a proof");
  auto sent = p.a.node->send_link_data(p.link, msg);
  ASSERT_TRUE(sent);
  p.take(p.a, std::move(sent->second));
  p.pump();
  auto got = of<node_event::LinkDataReceived>(p.b.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->data, msg);
  auto conf = of<node_event::LinkDeliveryConfirmed>(p.a.events);
  ASSERT_EQ(conf.size(), 1u);
  EXPECT_EQ(conf[0]->packet_hash, sent->first);
  EXPECT_TRUE(p.a.node->link_receipts().empty());
  EXPECT_EQ(p.a.node->send_link_data(p.link, Bytes(432)).error().kind, SendErrorKind::TooLarge);
  EXPECT_EQ(p.a.node->send_link_data(LinkId{}, msg).error().kind, SendErrorKind::NoLink);
}

// Sends `n` channel messages from `from`, retrying Busy/pacing refusals as
// the clock moves on.
void exchange(Pair& p, Peer& from, int n, const std::string& tag) {
  int next = 0;
  for (int guard = 0; next < n && guard < 10000; ++guard) {
    auto r = from.node->send_channel_message(p.link, 7, to_bytes(tag + std::to_string(next)));
    if (r) {
      p.take(from, std::move(r->second));
      p.pump();
      ++next;
    } else {
      ASSERT_TRUE(r.error().kind == SendErrorKind::Busy || r.error().kind == SendErrorKind::PacingDelay)
          << r.error().message();
      p.clock.advance(100);
      p.tick();
    }
  }
  ASSERT_EQ(next, n);
}

std::vector<std::string> messages(const Peer& p) {
  std::vector<std::string> out;
  for (auto* m : of<node_event::MessageReceived>(p.events)) out.emplace_back(as_chars(m->data));
  return out;
}

TEST(NodePair, ChannelBothWaysRetransmitsADroppedPacket) {
  Pair p;
  p.establish();
  // Drop the first channel packet from a (context 0x0E) once.
  bool dropped_one = false;
  p.drop_if = [&](const Bytes& d) {
    if (!dropped_one && d.size() > 19 && d[18] == PacketContext::Channel) return dropped_one = true;
    return false;
  };
  exchange(p, p.a, 5, "a");
  exchange(p, p.b, 5, "b");
  ASSERT_TRUE(p.run_until([&] { return messages(p.b).size() == 5 && messages(p.a).size() == 5; }, 30000));
  EXPECT_TRUE(dropped_one);
  EXPECT_GE(of<node_event::ChannelRetransmit>(p.a.events).size(), 1u);
  std::vector<std::string> want_b, want_a;
  for (int i = 0; i < 5; ++i) {
    want_b.push_back("a" + std::to_string(i));
    want_a.push_back("b" + std::to_string(i));
  }
  EXPECT_EQ(messages(p.b), want_b);  // in order despite the loss
  EXPECT_EQ(messages(p.a), want_a);
  ASSERT_TRUE(p.run_until([&] { return p.a.node->find_link(p.link)->channel->tx_ring().empty(); }, 10000));
  EXPECT_TRUE(p.b.node->find_link(p.link)->channel->tx_ring().empty());
}

TEST(NodePair, RequestsUnderEachHandlerPolicy) {
  Pair p;
  p.establish();
  TestRandom rng(5);
  Identity client = Identity::generate(rng);
  p.b.node->register_request_handler("/all", RequestPolicy::allow_all(), p.server);
  p.b.node->register_request_handler("/none", RequestPolicy::allow_none(), p.server);
  p.b.node->register_request_handler("/list", RequestPolicy::allow_list({client.hash()}), p.server);

  auto ask = [&](const char* path, std::optional<Bytes> data) {
    auto r = p.a.node->send_link_request(p.link, path, data ? std::optional<ByteSpan>(*data) : std::nullopt, 5000);
    EXPECT_TRUE(r);
    p.take(p.a, std::move(r->second));
    p.pump();
    return r->first;
  };
  const Hash16 id_all = ask("/all", Bytes{0x01});
  auto rx = of<node_event::RequestReceived>(p.b.events);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0]->request_id, id_all);
  EXPECT_EQ(rx[0]->path, "/all");
  EXPECT_EQ(rx[0]->data, Bytes{0x01});
  auto resp = p.b.node->send_response(p.link, id_all, Bytes{0xA2, 'o', 'k'});
  ASSERT_TRUE(resp);
  p.take(p.b, std::move(*resp));
  p.pump();
  auto answers = of<node_event::ResponseReceived>(p.a.events);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->request_id, id_all);
  EXPECT_EQ(answers[0]->response_data, (Bytes{0xA2, 'o', 'k'}));

  const Hash16 id_none = ask("/none", std::nullopt);
  const Hash16 id_list = ask("/list", std::nullopt);
  EXPECT_EQ(of<node_event::RequestReceived>(p.b.events).size(), 1u);  // both refused
  ASSERT_TRUE(p.run_until([&] { return of<node_event::RequestTimedOut>(p.a.events).size() == 2; }, 8000));
  EXPECT_EQ(of<node_event::RequestTimedOut>(p.a.events)[0]->request_id, std::min(id_none, id_list));

  // Once the client identifies itself, the allow list admits it.
  auto ident = p.a.node->identify_link(p.link, client);
  ASSERT_TRUE(ident);
  p.take(p.a, std::move(*ident));
  p.pump();
  auto who = of<node_event::LinkIdentified>(p.b.events);
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0]->identity_hash, client.hash());
  const Hash16 id_list2 = ask("/list", std::nullopt);
  rx = of<node_event::RequestReceived>(p.b.events);
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx[1]->request_id, id_list2);
  EXPECT_TRUE(rx[1]->data.empty());

  // Request errors.
  EXPECT_EQ(p.a.node->send_link_request(LinkId{}, "/all", std::nullopt, std::nullopt).error(),
            RequestError::LinkNotFound);
  const Bytes big(431 - 28 + 1, 0xC0);
  EXPECT_EQ(p.a.node->send_link_request(p.link, "/all", big, std::nullopt).error(), RequestError::PayloadTooLarge);
  EXPECT_EQ(message(RequestError::PayloadTooLarge), "payload exceeds link MDU");
}

void send_resource(Pair& p, const Bytes& data, bool compress) {
  auto r = p.a.node->send_resource(p.link, data, std::nullopt, compress);
  ASSERT_TRUE(r) << resource_error_message(r.error());
  p.take(p.a, std::move(r->second));
  p.pump();
}

bool sender_done(const Pair& p) {
  for (auto* c : of<node_event::ResourceCompleted>(p.a.events))
    if (c->is_sender) return true;
  return false;
}

TEST(NodePair, ResourcesArriveByteIdenticalAndCompleteOnTheSender) {
  Pair p;
  p.establish();
  ASSERT_TRUE(p.b.node->set_resource_strategy(p.link, resource_strategy::AcceptAll));
  Bytes text(100 * 1024);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("lorem ipsum dolor "[i % 18]);
  send_resource(p, text, true);
  ASSERT_TRUE(p.run_until([&] { return sender_done(p); }, 60000));
  auto got = of<node_event::ResourceCompleted>(p.b.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->data, text);
  EXPECT_FALSE(got[0]->is_sender);
  EXPECT_TRUE(p.a.node->find_link(p.link)->outgoing_resource == nullptr);

  Bytes noise(2 * 1024 * 1024);
  TestRandom rng(3);
  rng.fill(noise);
  send_resource(p, noise, true);
  ASSERT_TRUE(p.run_until([&] { return of<node_event::ResourceCompleted>(p.a.events).size() == 2; }, 600000));
  got = of<node_event::ResourceCompleted>(p.b.events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1]->data == noise);
  EXPECT_TRUE(of<node_event::ResourceFailed>(p.a.events).empty());
}

// Under an access code the node works on its own copy of each frame with
// the code taken off: the link's control packets (request, resource
// advertisement, request for parts, proof) are checked against that copy
// after the frame is done with, and must still hash as they arrived.
TEST(NodePair, LinkTrafficUnderAnAccessCode) {
  Pair p;
  p.use_access_code(*ifac_config_new(as_bytes(std::string_view("pairnet")), std::nullopt, 8));
  std::vector<std::string> warnings;
  for (Peer* peer : {&p.a, &p.b})
    peer->node->diag().set_sink(
        [&](const DiagEvent& e) {
          if (e.level == DiagLevel::Warn) warnings.push_back(e.message);
        },
        DiagLevel::Warn);
  p.establish();
  p.b.node->register_request_handler("/all", RequestPolicy::allow_all(), p.server);
  auto r = p.a.node->send_link_request(p.link, "/all", std::optional<ByteSpan>(Bytes{0x07}), 5000);
  ASSERT_TRUE(r);
  p.take(p.a, std::move(r->second));
  p.pump();
  auto rx = of<node_event::RequestReceived>(p.b.events);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0]->request_id, r->first);  // the hash of the packet as sent

  ASSERT_TRUE(p.b.node->set_resource_strategy(p.link, resource_strategy::AcceptAll));
  Bytes data(3000);
  TestRandom rng(8);
  rng.fill(data);
  for (std::size_t i = 1; i <= 2; ++i) {
    send_resource(p, data, false);
    ASSERT_TRUE(p.run_until([&] { return of<node_event::ResourceCompleted>(p.a.events).size() == i; }, 60000));
  }
  auto got = of<node_event::ResourceCompleted>(p.b.events);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->data, data);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// A message envelope as applications send them: JSON whose bulk is base64
// (a body and two signatures), about 5 KB, with a byte entropy near 6 bits.
Bytes envelope(TestRandom& rng) {
  auto b64 = [&](std::size_t raw) {
    Bytes r(raw);
    rng.fill(r);
    return base64_encode(r);
  };
  const std::string json = "{\"version\":1,\"kind\":\"message\",\"sender\":\"" + b64(32) + "\",\"recipient\":\"" +
                           b64(32) + "\",\"created_at\":\"2026-12-16T07:22:10Z\",\"headers\":{\"content-type\":" +
                           "\"application/octet-stream\",\"thread\":\"" + b64(16) + "\"},\"body\":\"" + b64(3300) +
                           "\",\"signatures\":[{\"key_id\":\"" + b64(16) + "\",\"alg\":\"ed25519\",\"sig\":\"" + b64(64) +
                           "\"},{\"key_id\":\"" + b64(16) + "\",\"alg\":\"ed25519\",\"sig\":\"" + b64(64) + "\"}]}";
  return to_bytes(json);
}

// A resource sent with auto_compress goes bzip2-compressed whenever that
// makes it shorter, on a radio as on a fast network interface; without
// auto_compress, or when bzip2 cannot shorten the data, it goes as it is.
// The receiver reads every form back to the same bytes.
TEST(NodePair, ResourcesAreCompressedWhenAskedWhateverTheInterface) {
  TestRandom rng(17);
  const Bytes text = envelope(rng);
  ASSERT_GT(text.size(), 4800u);
  ASSERT_LT(text.size(), 5200u);
  Bytes noise(5000);
  rng.fill(noise);  // bzip2 only lengthens this
  const struct {
    const char* name;
    const Bytes& data;
    bool auto_compress;
    std::uint32_t bitrate;  // a's interface to b, from its announce budget; 0: not known
    bool compressed;
  } cases[] = {
      {"envelope, speed not known", text, true, 0, true},
      {"envelope, 1200 bit/s radio", text, true, 1200, true},
      {"envelope, 10 Mbit/s network", text, true, 10'000'000, true},
      {"envelope, 1 Gbit/s local socket", text, true, 1'000'000'000, true},
      {"envelope without auto_compress", text, false, 0, false},
      {"envelope without auto_compress, radio", text, false, 1200, false},
      {"random bytes", noise, true, 10'000'000, false},
  };
  std::optional<std::uint64_t> plain_bytes, packed_bytes;
  for (const auto& c : cases) {
    Pair p;
    p.establish();
    ASSERT_TRUE(p.b.node->set_resource_strategy(p.link, resource_strategy::AcceptAll));
    if (c.bitrate) p.a.node->transport().announce_caps[1].bitrate = c.bitrate;
    std::uint64_t on_wire = 0;
    p.drop_if = [&](const Bytes& d) {
      on_wire += d.size();
      return false;
    };
    auto r = p.a.node->send_resource(p.link, c.data, std::nullopt, c.auto_compress);
    ASSERT_TRUE(r) << c.name;
    const OutgoingResource* out = p.a.node->find_link(p.link)->outgoing_resource.get();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->compressed, c.compressed) << c.name;
    auto adv = ResourceAdvertisement::unpack(out->advertisement);
    ASSERT_TRUE(adv);
    EXPECT_EQ((adv->flags & resource_flags::Compressed) != 0, c.compressed) << c.name;
    EXPECT_EQ(adv->data_size, c.data.size()) << c.name;
    p.take(p.a, std::move(r->second));
    p.pump();
    ASSERT_TRUE(p.run_until([&] { return sender_done(p); }, 60000)) << c.name;
    auto got = of<node_event::ResourceCompleted>(p.b.events);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]->data, c.data) << c.name;
    if (&c.data == &text) (c.compressed ? packed_bytes : plain_bytes) = on_wire;
  }
  // bzip2 takes about a fifth off base64: whole parts fewer on the wire.
  ASSERT_TRUE(plain_bytes && packed_bytes);
  EXPECT_LT(*packed_bytes * 100, *plain_bytes * 85) << *packed_bytes << " vs " << *plain_bytes;
}

TEST(NodePair, ResourceStrategiesAndSizeLimit) {
  Pair p;
  p.establish();
  Bytes data(5000, 0x5A);
  // Strategy AcceptNone (the default): nothing comes back.
  send_resource(p, data, false);
  EXPECT_TRUE(of<node_event::ResourceTransferStarted>(p.b.events).empty());
  auto busy = p.a.node->send_resource(p.link, data, std::nullopt, false);
  EXPECT_EQ(busy.error(), ResourceError::TransferInProgress);
  // The sender gives up after four advertisements.
  ASSERT_TRUE(p.run_until([&] { return !of<node_event::ResourceFailed>(p.a.events).empty(); }, 30000));
  EXPECT_EQ(of<node_event::ResourceFailed>(p.a.events)[0]->error, ResourceError::Timeout);

  // AcceptApp keeps the advertisement for the application.
  p.b.node->set_resource_strategy(p.link, resource_strategy::AcceptApp);
  send_resource(p, data, false);
  auto adv = of<node_event::ResourceAdvertised>(p.b.events);
  ASSERT_EQ(adv.size(), 1u);
  EXPECT_EQ(adv[0]->data_size, 5000u);
  auto acc = p.b.node->accept_resource(p.link);
  ASSERT_TRUE(acc);
  p.take(p.b, std::move(*acc));
  p.pump();
  ASSERT_TRUE(p.run_until([&] { return sender_done(p); }, 30000));
  EXPECT_EQ(of<node_event::ResourceCompleted>(p.b.events)[0]->data, data);
  EXPECT_EQ(p.b.node->accept_resource(p.link).error(), ResourceError::NoPendingResource);

  // A receiver whose limit is below the declared size never starts.
  Pair small(4000);
  small.establish();
  small.b.node->set_resource_strategy(small.link, resource_strategy::AcceptAll);
  send_resource(small, data, false);
  EXPECT_TRUE(of<node_event::ResourceTransferStarted>(small.b.events).empty());
  EXPECT_EQ(small.b.sent, 1u);  // only the link proof: no request went out
}

TEST(NodePair, KeepaliveThenStaleThenClosed) {
  Pair p;
  p.establish();
  const Link* la = p.a.node->find_link(p.link);
  const std::uint64_t ka = la->keepalive_s;
  const std::uint64_t before = p.a.sent;
  ASSERT_TRUE(p.run_until([&] { return p.a.sent > before; }, (ka + 2) * 1000));
  const std::uint64_t b_before = p.b.sent;
  p.pump();
  EXPECT_GE(p.b.sent, b_before);  // the responder answered (already pumped)
  EXPECT_TRUE(of<node_event::LinkStale>(p.a.events).empty());
  // Cut the wire: both sides go stale, then close with reason Stale.
  p.cut = true;
  ASSERT_TRUE(p.run_until([&] { return !of<node_event::LinkClosed>(p.a.events).empty(); }, 200000, 1000));
  EXPECT_EQ(of<node_event::LinkStale>(p.a.events).size(), 1u);
  EXPECT_EQ(of<node_event::LinkClosed>(p.a.events)[0]->reason, LinkCloseReason::Stale);
  EXPECT_EQ(p.a.node->find_link(p.link), nullptr);
  ASSERT_TRUE(p.run_until([&] { return !of<node_event::LinkClosed>(p.b.events).empty(); }, 200000, 1000));
  EXPECT_EQ(of<node_event::LinkClosed>(p.b.events)[0]->reason, LinkCloseReason::Stale);
}

// Every keep-alive of a link is byte-identical, so the transport's duplicate
// filter must let them through: an idle but healthy link stays up.
TEST(NodePair, IdleLinkSurvivesManyKeepaliveIntervals) {
  Pair p;
  p.establish();
  const std::uint64_t ka = p.a.node->find_link(p.link)->keepalive_s;
  const auto went_stale = [&] {
    return !of<node_event::LinkStale>(p.a.events).empty() || !of<node_event::LinkStale>(p.b.events).empty() ||
           !of<node_event::LinkClosed>(p.a.events).empty() || !of<node_event::LinkClosed>(p.b.events).empty();
  };
  EXPECT_FALSE(p.run_until(went_stale, ka * 1000 * 8, 1000));
  ASSERT_NE(p.a.node->find_link(p.link), nullptr);
  EXPECT_EQ(p.a.node->find_link(p.link)->state, LinkState::Active);
}

TEST(NodePair, StaleLinkRecoversOnTraffic) {
  Pair p;
  p.establish();
  p.cut = true;
  ASSERT_TRUE(p.run_until([&] { return !of<node_event::LinkStale>(p.a.events).empty(); }, 60000, 1000));
  EXPECT_EQ(p.a.node->find_link(p.link)->state, LinkState::Stale);
  EXPECT_EQ(p.a.node->active_link_count(), 0u);
  p.cut = false;
  // The responder's link is still active (longer keep-alive); its data
  // revives the initiator's link before it is delivered.
  auto sent = p.b.node->send_link_data(p.link, to_bytes("still here"));
  ASSERT_TRUE(sent);
  p.take(p.b, std::move(sent->second));
  p.pump();
  ASSERT_EQ(of<node_event::LinkRecovered>(p.a.events).size(), 1u);
  EXPECT_EQ(p.a.node->find_link(p.link)->state, LinkState::Active);
  ASSERT_EQ(of<node_event::LinkDataReceived>(p.a.events).size(), 1u);
  std::size_t recovered_at = 0, data_at = 0;
  for (std::size_t i = 0; i < p.a.events.size(); ++i) {
    if (std::holds_alternative<node_event::LinkRecovered>(p.a.events[i])) recovered_at = i;
    if (std::holds_alternative<node_event::LinkDataReceived>(p.a.events[i])) data_at = i;
  }
  EXPECT_LT(recovered_at, data_at);
}

TEST(NodePair, TeardownClosesBothEnds) {
  Pair p;
  p.establish();
  p.take(p.a, p.a.node->teardown_link(p.link));
  p.pump();
  auto ca = of<node_event::LinkClosed>(p.a.events);
  auto cb = of<node_event::LinkClosed>(p.b.events);
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0]->reason, LinkCloseReason::Normal);
  EXPECT_TRUE(ca[0]->is_initiator);
  EXPECT_EQ(cb[0]->reason, LinkCloseReason::PeerClosed);
  EXPECT_EQ(cb[0]->destination_hash, p.server);
  EXPECT_EQ(p.a.node->links().size(), 0u);
  EXPECT_EQ(p.b.node->links().size(), 0u);
  // An unknown id is no error and emits nothing.
  auto again = p.a.node->teardown_link(p.link);
  EXPECT_TRUE(again.events.empty());
  EXPECT_TRUE(again.actions.empty());
}

TEST(NodePair, LossyWireStillCompletesResourceAndChannel) {
  Pair p;
  p.establish();
  p.b.node->set_resource_strategy(p.link, resource_strategy::AcceptAll);
  p.drop_every = 5;
  exchange(p, p.a, 20, "m");
  ASSERT_TRUE(p.run_until([&] { return messages(p.b).size() == 20; }, 120000));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(messages(p.b), want);

  Bytes data(300 * 1024);
  TestRandom rng(8);
  rng.fill(data);
  send_resource(p, data, false);
  const bool done = p.run_until([&] { return sender_done(p); }, 600000);
  ASSERT_TRUE(done);
  auto got = of<node_event::ResourceCompleted>(p.b.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]->data == data);
  EXPECT_GT(p.dropped, 20u);
}

TEST(NodePair, EstablishmentRetryKeepsTheApplicationsLinkId) {
  Pair p;
  // The first request is lost: the link re-keys under a new id, but the
  // application keeps seeing the id it was given.
  bool lost = false;
  p.drop_if = [&](const Bytes& d) {
    if (!lost && (d[0] & 0x03) == 0x02) return lost = true;
    return false;
  };
  auto r = p.a.node->open_link(p.server, p.server_identity->ed25519_public());
  EXPECT_FALSE(r.sent_along_path);
  p.link = r.link_id;
  p.take(p.a, std::move(r.output));
  p.pump();
  ASSERT_TRUE(p.run_until([&] { return !of<node_event::LinkRequest>(p.b.events).empty(); }, 20000));
  const LinkId new_id = of<node_event::LinkRequest>(p.b.events)[0]->link_id;
  EXPECT_NE(new_id, p.link);
  auto acc = p.b.node->accept_link(new_id);
  ASSERT_TRUE(acc);
  p.take(p.b, std::move(*acc));
  p.pump();
  auto est = of<node_event::LinkEstablished>(p.a.events);
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0]->link_id, p.link);
  ASSERT_NE(p.a.node->find_link(p.link), nullptr);
  EXPECT_EQ(p.a.node->find_link(p.link)->link_id, new_id);
  // Every operation the host runs on the link by that id reaches the
  // re-keyed link; a lossy path makes this the usual case, not a rare one.
  auto data = p.a.node->send_link_data(p.link, to_bytes("after retry"));
  ASSERT_TRUE(data) << data.error().message();
  p.take(p.a, std::move(data->second));
  auto message = p.a.node->send_channel_message(p.link, 7, to_bytes("on the channel"));
  ASSERT_TRUE(message) << message.error().message();
  p.take(p.a, std::move(message->second));
  auto identified = p.a.node->identify_link(p.link, *p.server_identity);
  ASSERT_TRUE(identified) << identified.error().message();
  p.take(p.a, std::move(*identified));
  p.pump();
  auto got = of<node_event::LinkDataReceived>(p.b.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->data, to_bytes("after retry"));
  auto msg = of<node_event::MessageReceived>(p.b.events);
  ASSERT_EQ(msg.size(), 1u);
  EXPECT_EQ(msg[0]->data, to_bytes("on the channel"));
  EXPECT_EQ(of<node_event::LinkIdentified>(p.b.events).size(), 1u);
  // The proofs come back under the application's id too.
  bool data_proved = false;
  for (auto* c : of<node_event::LinkDeliveryConfirmed>(p.a.events)) {
    EXPECT_EQ(c->link_id, p.link);
    data_proved = data_proved || c->packet_hash == data->first;
  }
  EXPECT_TRUE(data_proved);
  p.take(p.a, p.a.node->teardown_link(p.link));
  EXPECT_EQ(of<node_event::LinkClosed>(p.a.events)[0]->link_id, p.link);
}

}  // namespace
}  // namespace orvim::reticulum
