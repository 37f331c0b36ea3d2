// Node timers: RTT re-sends and give-up, keep-alive timing, channel
// exhaustion, request deadlines, unaccepted responder links, the path
// refresh after an initiator's timeout, and the deadline index that lets a
// timer tick look only at the links that are due.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "reticulum-core/node/loopback.hpp"
#include "reticulum-core/tests/node_events.hpp"

namespace orvim::reticulum {
namespace {

using testing::of;

bool is_ctx(const Bytes& d, std::uint8_t ctx) { return d.size() > 18 && d[18] == ctx; }

TEST(NodeTimers, RttIsResentFiveTimesThenTheLinkCloses) {
  LoopbackPair pair(21);
  pair.latency_ms = 100;  // RTT 200 ms: keep-alive 41 s, stale after 82 s
  int rtt_packets = 0;
  bool handshake_done = false;
  pair.drop = [&](bool to_b, const Bytes& d) {
    if (to_b && is_ctx(d, PacketContext::Lrrtt)) {
      ++rtt_packets;
      return true;
    }
    return handshake_done && !to_b;  // b stays silent once it has proved
  };
  auto r = pair.a->open_link(pair.server, pair.server_identity->ed25519_public());
  pair.take(true, std::move(r.output));
  pair.pump();
  auto acc = pair.b->accept_link(r.link_id);
  ASSERT_TRUE(acc);
  pair.take(false, std::move(*acc));
  pair.pump();
  handshake_done = true;
  ASSERT_EQ(rtt_packets, 1);
  EXPECT_EQ(pair.a->find_link(r.link_id)->rtt_retry_interval_ms(), 10000u);
  for (int s = 0; s < 70 && of<node_event::LinkClosed>(pair.a_events).empty(); ++s) pair.tick(1000);
  EXPECT_EQ(rtt_packets, 6);
  auto closed = of<node_event::LinkClosed>(pair.a_events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->reason, LinkCloseReason::Timeout);
  EXPECT_TRUE(closed[0]->is_initiator);
  EXPECT_EQ(pair.a->find_link(r.link_id), nullptr);
  // The responder never got the RTT packet; its link expires on its own.
  for (int s = 0; s < 90 && of<node_event::LinkClosed>(pair.b_events).empty(); ++s) pair.tick(1000);
  ASSERT_EQ(of<node_event::LinkClosed>(pair.b_events).size(), 1u);
  EXPECT_EQ(of<node_event::LinkClosed>(pair.b_events)[0]->reason, LinkCloseReason::Timeout);
}

TEST(NodeTimers, KeepaliveIsDueExactlyAtTheInterval) {
  LoopbackPair pair(22);
  pair.latency_ms = 0;
  auto id = pair.establish();
  ASSERT_TRUE(id);
  const Link* la = pair.a->find_link(*id);
  ASSERT_EQ(la->keepalive_s, 5u);
  int keepalives = 0;
  pair.drop = [&](bool to_b, const Bytes& d) {
    if (to_b && is_ctx(d, PacketContext::Keepalive)) ++keepalives;
    return false;
  };
  const std::uint64_t due_ms = (*la->activated_at_s + la->keepalive_s) * 1000;
  pair.tick(due_ms - 1 - pair.clock.now_ms());
  EXPECT_EQ(keepalives, 0);
  pair.tick(1);
  EXPECT_EQ(keepalives, 1);
  EXPECT_EQ(pair.a->find_link(*id)->last_keepalive_s, due_ms / 1000);
  // The responder answered, so the initiator stays active.
  pair.tick(4000);
  EXPECT_EQ(pair.a->find_link(*id)->state, LinkState::Active);
}

TEST(NodeTimers, ChannelExhaustionClosesTheLink) {
  LoopbackPair pair(23);
  pair.latency_ms = 1;  // RTT 2 ms: eight tries take about 5 s
  auto id = pair.establish();
  ASSERT_TRUE(id);
  pair.drop = [](bool to_b, const Bytes& d) { return to_b && is_ctx(d, PacketContext::Channel); };
  auto sent = pair.a->send_channel_message(*id, 1, to_bytes("lost"));
  ASSERT_TRUE(sent);
  pair.take(true, std::move(sent->second));
  pair.pump();
  for (int s = 0; s < 200 && of<node_event::LinkClosed>(pair.a_events).empty(); ++s) pair.tick(250);
  EXPECT_EQ(of<node_event::ChannelRetransmit>(pair.a_events).size(), 7u);  // tries 2..8
  auto closed = of<node_event::LinkClosed>(pair.a_events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->reason, LinkCloseReason::ChannelExhausted);
  EXPECT_TRUE(pair.a->link_receipts().empty());
  // The close packet reached the peer.
  ASSERT_EQ(of<node_event::LinkClosed>(pair.b_events).size(), 1u);
  EXPECT_EQ(of<node_event::LinkClosed>(pair.b_events)[0]->reason, LinkCloseReason::PeerClosed);
}

// A channel's timeouts are looked at on every timer run, not only when the
// link's once-a-second re-check comes round: on a fast link the first
// retransmit is due 100 ms after the send.
TEST(NodeTimers, ChannelTimeoutIsCheckedOnEveryTimerRun) {
  LoopbackPair pair(28);
  pair.latency_ms = 1;
  auto id = pair.establish();
  ASSERT_TRUE(id);
  bool lose = true;
  pair.drop = [&](bool to_b, const Bytes& d) { return lose && to_b && is_ctx(d, PacketContext::Channel); };
  auto sent = pair.a->send_channel_message(*id, 1, to_bytes("lost once"));
  ASSERT_TRUE(sent);
  const std::uint64_t sent_at = pair.clock.now_ms();
  pair.take(true, std::move(sent->second));
  pair.pump();
  lose = false;
  for (int s = 0; s < 40 && of<node_event::ChannelRetransmit>(pair.a_events).empty(); ++s) pair.tick(50);
  ASSERT_FALSE(of<node_event::ChannelRetransmit>(pair.a_events).empty());
  EXPECT_LE(pair.clock.now_ms() - sent_at, 200u);
  EXPECT_EQ(of<node_event::MessageReceived>(pair.b_events).size(), 1u);
}

// A stale link closes in the first timer run after its grace has passed,
// not at its next once-a-second re-check (which drifts later with every run
// that comes after its time).
TEST(NodeTimers, StaleLinkClosesInTheFirstRunPastItsGrace) {
  LoopbackPair pair(29);
  pair.latency_ms = 0;  // no RTT measured: keep-alive 5 s, stale 10 s, grace 5 s
  auto id = pair.establish();
  ASSERT_TRUE(id);
  pair.drop = [](bool to_b, const Bytes&) { return !to_b; };  // b is never heard again
  const Link* la = pair.a->find_link(*id);
  ASSERT_EQ(la->stale_time_s, 10u);
  ASSERT_FALSE(la->rtt_us);
  const std::uint64_t stale_at = (la->last_inbound_s + 10 + 1) * 1000;
  const std::uint64_t close_at = stale_at + 5000;
  pair.tick(stale_at - pair.clock.now_ms());
  ASSERT_EQ(of<node_event::LinkStale>(pair.a_events).size(), 1u);
  while (of<node_event::LinkClosed>(pair.a_events).empty() && pair.clock.now_ms() < close_at + 3000) pair.tick(300);
  auto closed = of<node_event::LinkClosed>(pair.a_events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->reason, LinkCloseReason::Stale);
  EXPECT_GE(pair.clock.now_ms(), close_at);
  EXPECT_LT(pair.clock.now_ms(), close_at + 300);
}

// A link whose peer has fallen silent, driven as the host's driver drives
// the node: it sleeps until next_deadline (at most a second) and wakes after
// 1 ms when that deadline has already passed. Staleness needs more than
// stale_time_s whole seconds of silence, so the deadline the link offers must
// be the first moment that holds, not the second before it: a deadline
// inside that second is already passed at every wake-up and the driver
// would run the timers a thousand times for nothing. The link still turns
// stale at that first moment, and the keep-alives keep their times.
TEST(NodeTimers, ALinkAboutToTurnStaleIsWokenOnceForIt) {
  LoopbackPair pair(30);
  pair.latency_ms = 0;  // keep-alive 5 s, stale after 10 s of silence
  auto id = pair.establish();
  ASSERT_TRUE(id);
  std::vector<std::uint64_t> keepalives_ms;
  pair.drop = [&](bool to_b, const Bytes& d) {
    if (to_b && is_ctx(d, PacketContext::Keepalive)) keepalives_ms.push_back(pair.clock.now_ms());
    return !to_b;  // b is never heard again
  };
  const Link* la = pair.a->find_link(*id);
  ASSERT_EQ(la->stale_time_s, 10u);
  const std::uint64_t activated_ms = *la->activated_at_s * 1000;
  const std::uint64_t stale_at = (la->last_inbound_s + la->stale_time_s + 1) * 1000;
  pair.clear_events();
  int runs = 0;
  while (of<node_event::LinkStale>(pair.a_events).empty() && pair.clock.now_ms() < stale_at + 2000) {
    const auto next = pair.a->next_deadline();
    const std::uint64_t now = pair.clock.now_ms();
    const std::uint64_t wait = !next ? 1000 : *next <= now ? 1 : std::min<std::uint64_t>(*next - now, 1000);
    pair.tick(wait);
    ++runs;
  }
  ASSERT_EQ(of<node_event::LinkStale>(pair.a_events).size(), 1u);
  EXPECT_EQ(pair.clock.now_ms(), stale_at);
  // One wake-up a second at most across the eleven seconds, and the
  // deadlines' own: far below the thousand of a passed deadline.
  EXPECT_LE(runs, 30) << "timer runs before the link turned stale";
  EXPECT_EQ(keepalives_ms, (std::vector<std::uint64_t>{activated_ms + 5000, activated_ms + 10000}));
}

TEST(NodeTimers, RequestDeadlineIsExclusive) {
  LoopbackPair pair(24);
  pair.latency_ms = 0;
  auto id = pair.establish();
  ASSERT_TRUE(id);
  auto r = pair.a->send_link_request(*id, "/nobody", std::nullopt, 3000);
  ASSERT_TRUE(r);
  pair.take(true, std::move(r->second));
  pair.pump();
  pair.tick(3000);
  EXPECT_TRUE(of<node_event::RequestTimedOut>(pair.a_events).empty());
  pair.tick(1);
  auto t = of<node_event::RequestTimedOut>(pair.a_events);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]->request_id, r->first);
  EXPECT_TRUE(pair.a->pending_requests().empty());
}

TEST(NodeTimers, UnacceptedResponderLinkExpires) {
  LoopbackPair pair(25);
  auto r = pair.a->open_link(pair.server, pair.server_identity->ed25519_public());
  pair.take(true, std::move(r.output));
  pair.pump();
  ASSERT_EQ(of<node_event::LinkRequest>(pair.b_events).size(), 1u);
  ASSERT_NE(pair.b->find_link(r.link_id), nullptr);
  // Never accepted: gone after the responder's establishment timeout
  // (6000 x 1 hop + 54000 ms), without an event the application must act on
  // beyond LinkClosed.
  for (int s = 0; s < 70 && of<node_event::LinkClosed>(pair.b_events).empty(); ++s) pair.tick(1000);
  EXPECT_EQ(pair.b->find_link(r.link_id), nullptr);
  ASSERT_EQ(of<node_event::LinkClosed>(pair.b_events).size(), 1u);
  EXPECT_FALSE(of<node_event::LinkClosed>(pair.b_events)[0]->is_initiator);
}

TEST(NodeTimers, InitiatorTimeoutRefreshesThePath) {
  LoopbackPair pair(26);
  pair.drop = [](bool to_b, const Bytes&) { return !to_b; };  // b is never heard
  auto r = pair.a->open_link(pair.server, pair.server_identity->ed25519_public());
  pair.take(true, std::move(r.output));
  pair.pump();
  std::size_t requests_seen = 0;
  auto old_drop = pair.drop;
  pair.drop = [&](bool to_b, const Bytes& d) {
    if (to_b && d.size() > 1 && (d[0] & 0x03) == 0x02) ++requests_seen;
    return old_drop(to_b, d);
  };
  // Two retries under fresh keys, then the link closes with Timeout, and
  // (transport disabled, initiator) a path request goes out.
  for (int s = 0; s < 200 && of<node_event::LinkClosed>(pair.a_events).empty(); ++s) pair.tick(1000);
  EXPECT_EQ(requests_seen, 2u);
  auto closed = of<node_event::LinkClosed>(pair.a_events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->reason, LinkCloseReason::Timeout);
  EXPECT_EQ(closed[0]->link_id, r.link_id);  // the id the application was given
  EXPECT_TRUE(pair.a->links().empty());
}

// Many links, established a few hundred milliseconds apart, while one of
// them carries traffic all along: every link's keep-alive still goes out in
// the step it falls due, next_deadline never reports a time later than the
// first keep-alive still owed, and a channel message lost on the busy link
// is retransmitted although the traffic keeps touching that link.
TEST(NodeTimers, DeadlineIndexKeepsEveryLinksTimersWhileOneLinkIsBusy) {
  LoopbackPair pair(27);
  pair.latency_ms = 0;  // keep-alive every 5 s
  std::map<LinkId, std::uint64_t> first_keepalive_ms;
  bool lose_channel = false;
  pair.drop = [&](bool to_b, const Bytes& d) {
    if (to_b && is_ctx(d, PacketContext::Keepalive)) {
      LinkId id;
      std::copy_n(d.begin() + 2, 16, id.bytes.begin());
      first_keepalive_ms.try_emplace(id, pair.clock.now_ms());
    }
    return to_b && lose_channel && is_ctx(d, PacketContext::Channel);
  };
  constexpr int kLinks = 24;
  std::vector<LinkId> ids;
  for (int i = 0; i < kLinks; ++i) {
    auto id = pair.establish();
    ASSERT_TRUE(id);
    ids.push_back(*id);
    pair.tick(170);
  }
  std::map<LinkId, std::uint64_t> due_ms;
  for (const LinkId& id : ids) {
    const Link* l = pair.a->find_link(id);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->keepalive_s, 5u);
    due_ms[id] = (*l->activated_at_s + l->keepalive_s) * 1000;
  }
  const LinkId busy = ids.front();
  lose_channel = true;
  auto sent = pair.a->send_channel_message(busy, 1, to_bytes("lost once"));
  ASSERT_TRUE(sent);
  pair.take(true, std::move(sent->second));
  pair.pump();
  lose_channel = false;
  pair.clear_events();
  const std::uint64_t lost_at = pair.clock.now_ms();
  std::optional<std::uint64_t> retransmitted_at;
  constexpr std::uint64_t kStep = 100;
  for (int s = 0; s < 120; ++s) {
    std::optional<std::uint64_t> owed;
    for (const auto& [id, t] : due_ms)
      if (!first_keepalive_ms.contains(id) && (!owed || t < *owed)) owed = t;
    const auto next = pair.a->next_deadline();
    ASSERT_TRUE(next);
    if (owed) {
      EXPECT_LE(*next, std::max(*owed, pair.clock.now_ms())) << "step " << s;
    }
    auto data = pair.b->send_link_data(busy, to_bytes("traffic"));
    ASSERT_TRUE(data);
    pair.take(false, std::move(data->second));
    pair.pump();
    pair.tick(kStep);
    if (!retransmitted_at && !of<node_event::ChannelRetransmit>(pair.a_events).empty())
      retransmitted_at = pair.clock.now_ms();
  }
  for (const auto& [id, t] : due_ms) {
    ASSERT_TRUE(first_keepalive_ms.contains(id)) << id.hex();
    EXPECT_GE(first_keepalive_ms[id], t) << id.hex();
    EXPECT_LT(first_keepalive_ms[id], t + kStep) << id.hex();
  }
  // The channel is looked at on every timer run whatever the traffic.
  ASSERT_TRUE(retransmitted_at);
  // (Its first timeout is about 1.5 s at this RTT; the keep-alive that
  // would also wake the link is more than 10 s away.)
  EXPECT_LE(*retransmitted_at - lost_at, 3000u);
  EXPECT_FALSE(of<node_event::MessageReceived>(pair.b_events).empty());
}

}  // namespace
}  // namespace orvim::reticulum
