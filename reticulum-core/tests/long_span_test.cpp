// Protocol nodes over spans of time that a short test never reaches: a
// week until a path expires, hours of an idle link, days of traffic through
// a relay. One fake clock drives every node, and time jumps from one node
// deadline to the next as the host's driver does (it runs the timers when
// the node's deadline comes, every 20 ms at the finest, and steadily only
// while the node has none).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "base/codec.hpp"
#include "reticulum-core/node/protocol_node.hpp"
#include "reticulum-core/tests/node_events.hpp"
#include "reticulum-core/tests/test_util.hpp"
#include "reticulum-core/transport/memory_storage.hpp"

namespace orvim::reticulum {
namespace {

using testing::TestRandom;

constexpr std::uint64_t kSecond = 1000;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kWeek = 7 * kDay;

using testing::of;

struct Member {
  std::string name;
  bool transport = false;
  std::uint64_t id_seed = 0;
  std::unique_ptr<ProtocolNode> node;
  std::vector<NodeEvent> events;
  std::optional<std::uint64_t> announce_rate_target_ms;
};

// Nodes joined by point-to-point wires. Every frame takes `latency_ms`.
// Link requests are accepted at once.
class Mesh {
 public:
  ManualClock clock{1'000'000};
  std::uint64_t latency_ms = 10;
  std::uint64_t restarts = 0;

  Member& add(std::string name, bool transport, std::uint64_t id_seed,
             std::optional<std::uint64_t> announce_rate_target_ms = std::nullopt) {
    auto m = std::make_unique<Member>();
    m->name = std::move(name);
    m->transport = transport;
    m->id_seed = id_seed;
    m->announce_rate_target_ms = announce_rate_target_ms;
    m->node = build(*m, id_seed);
    members_.push_back(std::move(m));
    return *members_.back();
  }

  // The node starts afresh with the same identity and nothing else: what a
  // peer that crashed and came back looks like to the others.
  void restart(Member& m) {
    m.node = build(m, m.id_seed * 7919 + ++restarts);
    m.events.clear();
    for (const auto& [end, far] : ends_)
      if (end.first == &m) m.node->transport().interface_names[end.second] = m.name;
  }

  void join(Member& a, InterfaceId ia, Member& b, InterfaceId ib) {
    ends_[{&a, ia}] = {&b, ib};
    ends_[{&b, ib}] = {&a, ia};
    a.node->transport().interface_names[ia] = a.name + "->" + b.name;
    b.node->transport().interface_names[ib] = b.name + "->" + a.name;
  }

  Destination& serve(Member& m, const char* aspect, std::uint64_t seed) {
    TestRandom rng(seed);
    auto d = Destination::create(Identity::generate(rng), Direction::IN, DestinationType::SINGLE, "longspan", {aspect});
    d->set_accepts_links(true);
    // Proofs are the traffic by which an initiator learns that its RTT
    // packet arrived; without any, a link on a slow medium gives up early.
    d->set_proof_strategy(ProofStrategy::PROVE_ALL);
    const DestinationHash h = d->hash();
    m.node->register_destination(std::move(*d));
    return *m.node->registered_destination(h);
  }

  void announce(Member& m, const DestinationHash& d) {
    auto out = m.node->announce_destination(d);
    ASSERT_TRUE(out);
    take(m, std::move(*out));
    pump();
  }

  void take(Member& from, NodeOutput out) {
    for (auto& act : out.actions) {
      if (auto* s = std::get_if<SendOnInterface>(&act)) {
        send(from, s->interface, std::move(*s).packet());
      } else {
        auto& b = std::get<Broadcast>(act);
        for (const auto& [end, far] : ends_)
          if (end.first == &from && (!b.exclude || *b.exclude != end.second)) send(from, end.second, b.data);
      }
    }
    std::vector<LinkId> requests;
    for (auto& e : out.events) {
      if (const auto* r = std::get_if<node_event::LinkRequest>(&e)) requests.push_back(r->link_id);
      from.events.push_back(std::move(e));
    }
    from.node->reuse_output(std::move(out));
    for (const LinkId& id : requests)
      if (auto acc = from.node->accept_link(id)) take(from, std::move(*acc));
  }

  void pump() {
    while (!wire_.empty()) {
      auto [to, iface, data] = std::move(wire_.front());
      wire_.pop_front();
      clock.advance(latency_ms);
      take(*to, to->node->handle_packet(iface, std::move(data)));
    }
  }

  // Runs every node's timers at their deadlines until `span_ms` has passed
  // or `done` holds. Without a deadline a node is looked at every `idle_ms`.
  bool run(std::uint64_t span_ms, const std::function<bool()>& done = {}, std::uint64_t idle_ms = kMinute) {
    const std::uint64_t end = clock.now_ms() + span_ms;
    while (true) {
      if (done && done()) return true;
      const std::uint64_t now = clock.now_ms();
      if (now >= end) return false;
      std::uint64_t next = std::min(end, now + idle_ms);
      for (auto& m : members_)
        if (auto d = m->node->next_deadline()) next = std::min(next, *d);
      // The host's timer ticks every 20 ms at the finest.
      clock.set(std::max(next, now + 20));
      for (auto& m : members_) take(*m, m->node->handle_timeout());
      pump();
    }
  }

  // Opens a link from `from` to `d` and sends `text` on it once it is up,
  // asking for a path first when there is none (the way the edge sends).
  // Returns the link id, or nothing when no link came up in 60 s.
  std::optional<LinkId> send(Member& from, Member& to, const Destination& d, std::string_view text,
                             bool ask_for_path_first = true) {
    const DestinationHash h = d.hash();
    if (ask_for_path_first && !from.node->transport().storage->get_path(h)) {
      take(from, from.node->request_path(h));
      pump();
      run(30 * kSecond, [&] { return from.node->transport().storage->get_path(h) != nullptr; }, kSecond);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = from.node->open_link(h, d.identity()->ed25519_public());
      const LinkId id = r.link_id;
      take(from, std::move(r.output));
      pump();
      const auto up = [&] {
        const Link* l = from.node->find_link(id);
        return l && l->state == LinkState::Active;
      };
      const auto closed = [&] {
        for (const auto* c : of<node_event::LinkClosed>(from.events))
          if (c->link_id == id) return true;
        return false;
      };
      run(60 * kSecond, [&] { return up() || closed(); }, kSecond);
      if (!up()) continue;  // the node gave up on this request; the next goes along the path it asked for
      const std::size_t before = of<node_event::LinkDataReceived>(to.events).size();
      auto sent = from.node->send_link_data(id, to_bytes(text));
      if (!sent) return std::nullopt;
      take(from, std::move(sent->second));
      pump();
      const auto got = of<node_event::LinkDataReceived>(to.events);
      if (got.size() != before + 1 || got.back()->data != to_bytes(text)) return std::nullopt;
      return id;
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<ProtocolNode> build(const Member& m, std::uint64_t rng_seed) {
    ProtocolNodeBuilder b;
    b.config.transport_enabled = m.transport;
    b.config.announce_rate_target_ms = m.announce_rate_target_ms;
    TestRandom id_rng(m.id_seed * 1000);
    b.set_identity(Identity::generate(id_rng));
    return b.build(clock, std::make_unique<MemoryStorage>(), std::make_unique<TestRandom>(rng_seed));
  }

  void send(Member& from, InterfaceId iface, Bytes data) {
    auto it = ends_.find({&from, iface});
    if (it != ends_.end()) wire_.emplace_back(it->second.first, it->second.second, std::move(data));
  }

  std::vector<std::unique_ptr<Member>> members_;
  std::map<std::pair<Member*, InterfaceId>, std::pair<Member*, InterfaceId>> ends_;
  std::deque<std::tuple<Member*, InterfaceId, Bytes>> wire_;
};

// A path lives a week after its announce. Once it is gone, a send finds the
// destination again by itself, directly or through a relay, and no link or
// table entry left from before the expiry stands in its way.
TEST(LongSpan, ExpiredPathIsFoundAgainAndDeliveryResumes) {
  struct Case {
    const char* name;
    bool relay;
    bool ask_for_path_first;
  };
  for (const Case c : {Case{"direct", false, true}, Case{"through a relay", true, true},
                       Case{"through a relay, link request first", true, false}}) {
    SCOPED_TRACE(c.name);
    Mesh mesh;
    mesh.latency_ms = 1000;  // a slow radio: keep-alives every 6 minutes
    Member& a = mesh.add("A", false, 1);
    Member& b = mesh.add("B", false, 2);
    if (c.relay) {
      Member& t = mesh.add("T", true, 3);
      mesh.join(a, 1, t, 10);
      mesh.join(t, 11, b, 2);
    } else {
      mesh.join(a, 1, b, 2);
    }
    const Destination& d = mesh.serve(b, "server", 20);
    mesh.announce(b, d.hash());
    mesh.run(10 * kSecond);
    const PathEntry* path = a.node->transport().storage->get_path(d.hash());
    ASSERT_NE(path, nullptr);
    const std::uint64_t expires = path->expires_at_ms;
    EXPECT_GT(expires, mesh.clock.now_ms() + kWeek - 20 * kSecond);
    EXPECT_LE(expires, mesh.clock.now_ms() + kWeek);

    // A link used once and then left alone for the rest of the week.
    const auto first = mesh.send(a, b, d, "before");
    ASSERT_TRUE(first);

    mesh.run(expires - mesh.clock.now_ms());
    ASSERT_NE(a.node->transport().storage->get_path(d.hash()), nullptr) << "gone before its week was up";
    EXPECT_TRUE(of<node_event::PathLost>(a.events).empty());
    mesh.run(2 * kSecond);
    EXPECT_EQ(a.node->transport().storage->get_path(d.hash()), nullptr);
    ASSERT_EQ(of<node_event::PathLost>(a.events).size(), 1u);

    // The relay still knows the way (its own path was refreshed by the
    // link's traffic) and answers from its cache; a link request sent
    // without a path is broadcast and forwarded by the relay all the same.
    const auto again = mesh.send(a, b, d, "a week later", c.ask_for_path_first);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *first);
    if (c.ask_for_path_first) {
      path = a.node->transport().storage->get_path(d.hash());
      ASSERT_NE(path, nullptr);
      EXPECT_GT(path->expires_at_ms, mesh.clock.now_ms() + kWeek - kMinute);
    }
  }
}

// A link left idle for hours stays up on its keep-alives. When one end
// vanishes without closing it (it crashed and came back knowing nothing),
// the other end closes the half-open link within its stale time and grace,
// and the next send opens a fresh link and delivers.
TEST(LongSpan, HalfOpenLinkAfterHoursIdleIsClosedAndANewLinkDelivers) {
  for (const bool responder_vanishes : {true, false}) {
    SCOPED_TRACE(responder_vanishes ? "responder vanishes" : "initiator vanishes");
    Mesh mesh;
    Member& a = mesh.add("A", false, 1);
    Member& b = mesh.add("B", false, 2);
    mesh.join(a, 1, b, 2);
    const Destination& d = mesh.serve(b, "server", 20);
    const DestinationHash dh = d.hash();  // d goes with the node when b restarts
    mesh.announce(b, dh);
    const auto link = mesh.send(a, b, d, "hello");
    ASSERT_TRUE(link);
    const Link* la = a.node->find_link(*link);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(b.node->find_link(*link), nullptr);

    mesh.run(6 * kHour);
    la = a.node->find_link(*link);
    const Link* lb = b.node->find_link(*link);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(la->state, LinkState::Active);
    EXPECT_EQ(lb->state, LinkState::Active);
    EXPECT_TRUE(of<node_event::LinkStale>(a.events).empty());
    EXPECT_TRUE(of<node_event::LinkStale>(b.events).empty());
    EXPECT_GT(la->last_keepalive_s, 0u);

    Member& gone = responder_vanishes ? b : a;
    Member& survivor = responder_vanishes ? a : b;
    const Link* ls = survivor.node->find_link(*link);
    const std::uint64_t last_heard_s = ls->last_inbound_s;
    const std::uint64_t allowed_s =
        ls->stale_time_s + (ls->rtt_us ? static_cast<std::uint64_t>(4.0 * static_cast<double>(*ls->rtt_us) / 1e6) : 0) +
        5 + 2;
    mesh.restart(gone);
    const auto closed = [&] { return !of<node_event::LinkClosed>(survivor.events).empty(); };
    ASSERT_TRUE(mesh.run(kHour, closed));
    EXPECT_LE(mesh.clock.now_ms() / 1000, last_heard_s + allowed_s);
    const auto c = of<node_event::LinkClosed>(survivor.events);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]->reason, LinkCloseReason::Stale);
    EXPECT_EQ(of<node_event::LinkStale>(survivor.events).size(), 1u);
    EXPECT_EQ(survivor.node->find_link(*link), nullptr);
    EXPECT_TRUE(survivor.node->links().empty());

    // The restarted node answers a path request for its destination and
    // takes the new link; a restarted initiator has to ask for the path.
    if (responder_vanishes) mesh.serve(b, "server", 20);
    const Destination& served = *b.node->registered_destination(dh);
    const auto fresh = mesh.send(a, b, served, "after the restart");
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *link);
    EXPECT_EQ(a.node->links().size(), 1u);
    EXPECT_EQ(b.node->links().size(), 1u);
  }
}

// Ten days of traffic through a relay: a new destination every three hours
// that announces twice a day for a day and then falls silent, path requests
// (some for destinations nobody has), single packets and links. Every table that
// fills with time empties on its schedule: what is left at the end is what
// the last week (paths and what hangs on them), the last minutes (reverse
// and link entries) or the last seconds (path-request bookkeeping) made.
TEST(LongSpan, TablesStayWithinTheirLifetimesOverDaysOfTraffic) {
  Mesh mesh;
  mesh.latency_ms = 1000;  // keep-alives every 6 minutes: few timer runs
  Member& a = mesh.add("A", false, 1);
  Member& t = mesh.add("T", true, 3, 60 * kSecond);
  Member& b = mesh.add("B", false, 2);
  mesh.join(a, 1, t, 10);
  mesh.join(t, 11, b, 2);
  TestRandom rng(77);

  struct Served {
    DestinationHash hash;
    std::uint64_t born = 0;
    std::uint64_t last_announce = 0;
  };
  std::vector<Served> served;
  std::vector<DestinationHash> asked;  // path requests A sent
  const std::uint64_t start = mesh.clock.now_ms();
  constexpr std::uint64_t kStep = 3 * kHour;
  for (std::uint64_t i = 0; i < 10 * kDay / kStep; ++i) {
    const Destination& d = mesh.serve(b, "svc", 1000 + i);
    served.push_back({d.hash(), mesh.clock.now_ms(), 0});
    for (Served& s : served) {
      const std::uint64_t age = mesh.clock.now_ms() - s.born;
      if (age < kDay && age % (12 * kHour) < kStep) {
        mesh.announce(b, s.hash);
        s.last_announce = mesh.clock.now_ms();
      }
    }
    mesh.run(10 * kSecond);

    // A path request for a destination nobody serves, and one for a
    // destination A already knows.
    DestinationHash nobody;
    rng.fill(nobody.bytes);
    asked.push_back(nobody);
    mesh.take(a, a.node->request_path(nobody));
    mesh.take(a, a.node->request_path(served.back().hash));
    mesh.pump();

    // A single packet to the newest destination (its proof comes back over
    // the relay's reverse entry) and, every other time, a link that is used
    // once.
    const Destination& newest = *b.node->registered_destination(served.back().hash);
    Packet p;
    p.destination_type = DestinationType::SINGLE;
    p.packet_type = PacketType::Data;
    p.destination_hash = newest.hash();
    p.payload = *newest.identity()->encrypt(to_bytes("ping"), rng);
    ASSERT_TRUE(a.node->transport().send_to_destination(newest.hash(), *packet_pack_mtu(p)));
    if (i % 2 == 0) {
      ASSERT_TRUE(mesh.send(a, b, newest, "now and then"));
    }
    mesh.run(start + (i + 1) * kStep - mesh.clock.now_ms());
  }
  const std::uint64_t now = mesh.clock.now_ms();

  for (Member* m : {&a, &t}) {
    SCOPED_TRACE(m->name);
    Storage& st = *m->node->transport().storage;
    std::size_t with_path = 0;
    for (const Served& s : served) {
      const bool has = st.get_path(s.hash) != nullptr;
      with_path += has;
      // A week after its last announce (or the last packet the relay
      // forwarded to it, within the same step) a path is gone, and with it
      // its cached announce; paths announced in the last six days are kept.
      if (now > s.last_announce + kWeek + kStep) {
        EXPECT_FALSE(has);
        EXPECT_EQ(st.get_cached_announce(s.hash), nullptr);
        EXPECT_EQ(st.get_announce_entry(s.hash), nullptr);
        EXPECT_EQ(st.get_rate_entry(s.hash), nullptr);
        EXPECT_EQ(st.get_path_state(s.hash), std::nullopt);
      }
      if (now < s.last_announce + 6 * kDay) {
        EXPECT_TRUE(has);
      }
    }
    EXPECT_EQ(st.path_count(), with_path);
    EXPECT_GT(with_path, 30u);
    EXPECT_LT(with_path, served.size());
    // Announce entries wait for a rebroadcast or stand for a known path.
    EXPECT_LE(st.list_announce_entries().size(), with_path);
    // Path-request times matter for the 20 s throttle only.
    for (const DestinationHash& d : asked) EXPECT_EQ(st.last_path_request_at(d), std::nullopt);
    for (const Served& s : served) EXPECT_EQ(st.last_path_request_at(s.hash), std::nullopt);
    EXPECT_TRUE(st.list_discovery_path_requests().empty());
    // Nothing was relayed in the last 8 minutes and no link was up in the
    // last 15.
    EXPECT_EQ(st.reverse_entry_count(), 0u);
    EXPECT_EQ(st.link_table_count(), 0u);
  }
  EXPECT_FALSE(t.node->transport().storage->rate_entries().empty());
  EXPECT_LE(t.node->transport().storage->rate_entries().size(), t.node->transport().storage->path_count());
  for (Member* m : {&a, &b}) {
    EXPECT_TRUE(m->node->links().empty());
    EXPECT_TRUE(m->node->link_receipts().empty());
    EXPECT_TRUE(m->node->pending_requests().empty());
  }
  // Only the destinations themselves are local: the ids of closed links
  // are gone.
  EXPECT_EQ(b.node->transport().local_destinations.size(), served.size());
  EXPECT_TRUE(a.node->transport().local_destinations.empty());
}

}  // namespace
}  // namespace orvim::reticulum
