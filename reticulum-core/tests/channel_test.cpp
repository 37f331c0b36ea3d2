// Channel: envelope parsing, ordering with wrap-around, the receive window,
// RTT smoothing, window tiers, timeouts with backoff and the send refusals.
#include <gtest/gtest.h>

#include "reticulum-core/channel/channel.hpp"

namespace orvim::reticulum {
namespace {

// Drives Channel directly, with no link or clock: the tests pass every time in as a number, so
// deadlines can be checked to the millisecond. Received envelopes are built here with a chosen
// sequence number and go into receive(), then drain_ready() hands out what had been waiting. The
// sending tests go through send(), mark_delivered() and check_timeouts(), whose results depend on
// earlier calls on the same channel, so the order of the statements matters.
Bytes env(std::uint16_t seq, std::string_view text = "m") { return pack_envelope(7, seq, as_bytes(text)); }
Hash32 hash_of(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

TEST(Channel, EnvelopeParsing) {
  EXPECT_EQ(unpack_envelope(Bytes(5)).error(), ChannelError::EnvelopeTooShort);
  // A six-byte header of big-endian fields: type 1, sequence 2, payload length 10.
  Bytes e = {0, 1, 0, 2, 0, 10};
  Bytes nine = e;
  nine.resize(6 + 9, 0xAA);
  EXPECT_EQ(unpack_envelope(nine).error(), ChannelError::EnvelopeTruncated);
  Bytes eleven = e;
  // One byte more than the header announces; the surplus is dropped and the payload stays at 10.
  eleven.resize(6 + 11, 0xAA);
  auto ok = unpack_envelope(eleven);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->msgtype, 1);
  EXPECT_EQ(ok->sequence, 2);
  EXPECT_EQ(ok->payload.size(), 10u);
}

TEST(Channel, OrderingBufferingAndWrap) {
  Channel c(100);
  // Starts at the last 16-bit sequence number, so one delivery wraps the counter to 0.
  c.set_next_rx(65535);
  EXPECT_EQ(c.receive(env(65535), hash_of(1))->kind, ReceiveKind::Delivered);
  EXPECT_EQ(c.next_rx(), 0);
  EXPECT_EQ(c.receive(env(0), hash_of(2))->kind, ReceiveKind::Delivered);

  Channel d(100);
  d.set_next_rx(10);
  EXPECT_EQ(d.receive(env(12), hash_of(12))->kind, ReceiveKind::Buffered);
  EXPECT_EQ(d.receive(env(11), hash_of(11))->kind, ReceiveKind::Buffered);
  EXPECT_EQ(d.receive(env(11, "new"), hash_of(0x11))->kind, ReceiveKind::Replaced);
  EXPECT_EQ(d.receive(env(9), hash_of(9))->kind, ReceiveKind::Duplicate);
  // 511 ahead of the expected number is the farthest that still fits; 512 ahead is refused as
  // RxRingFull.
  EXPECT_EQ(d.receive(env(10 + 511), hash_of(3))->kind, ReceiveKind::Buffered);
  EXPECT_EQ(d.receive(env(10 + 512), hash_of(3)).error(), ChannelError::RxRingFull);
  // Distance is taken modulo 65536, and half the range or more counts as behind: 32768 ahead is a
  // duplicate, just like 9, which is 65535 ahead of 10.
  EXPECT_EQ(d.receive(env(10 + 32768), hash_of(3))->kind, ReceiveKind::Duplicate);
  auto got = d.receive(env(10), hash_of(10));
  ASSERT_EQ(got->kind, ReceiveKind::Delivered);
  EXPECT_EQ(got->envelope->sequence, 10);
  // receive() returns only the envelope that closed the gap. Draining then yields 11 and 12 and
  // stops at the missing 13, although 521 is still buffered.
  auto ready = d.drain_ready();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].envelope.sequence, 11);
  EXPECT_EQ(ready[0].envelope.payload, to_bytes("new"));
  EXPECT_EQ(ready[0].packet_hash, hash_of(0x11));  // the copy that arrived last
  EXPECT_EQ(ready[1].envelope.sequence, 12);
  EXPECT_EQ(d.next_rx(), 13);
  EXPECT_EQ(d.receive(env(10), hash_of(10))->kind, ReceiveKind::Duplicate);
}

TEST(Channel, WindowTiersAndRttSmoothing) {
  struct Tier {
    std::uint64_t rtt, window, lo, hi;
  };
  for (auto t : {Tier{100, 16, 16, 48}, Tier{2500, 2, 1, 3}, Tier{0, 16, 16, 48}, Tier{300, 2, 2, 12}}) {
    // Only the slowest tier is reported, from the channel's creation on.
    Diagnostics diag;
    std::vector<std::string> seen;
    diag.set_sink([&](const DiagEvent& e) { seen.emplace_back(e.message); });
    Channel c(t.rtt, &diag);
    if (t.rtt >= 2000) {
      EXPECT_EQ(seen, std::vector<std::string>{"channel: VERY_SLOW tier (RTT >= 2s), window_max=3"});
    } else {
      EXPECT_TRUE(seen.empty()) << t.rtt;
    }
    EXPECT_EQ(c.window(), t.window) << t.rtt;
    EXPECT_EQ(c.window_min(), t.lo) << t.rtt;
    EXPECT_EQ(c.window_max(), t.hi) << t.rtt;
  }
  Channel c(0);
  EXPECT_EQ(c.srtt(), 0);
  ASSERT_TRUE(c.send(1, to_bytes("a"), 1000, 431));
  ASSERT_TRUE(c.send(1, to_bytes("b"), 1000, 431));
  // The first sample, 1300 - 1000 = 300, becomes srtt as it is, and rttvar starts at half of it.
  EXPECT_TRUE(c.mark_delivered(0, 1300, 300));
  EXPECT_DOUBLE_EQ(c.srtt(), 300);
  EXPECT_DOUBLE_EQ(c.rttvar(), 150);
  // The sample is 100. rttvar comes first, from the old srtt: 0.75 * 150 + 0.25 * 200 = 162.5;
  // then srtt = 0.875 * 300 + 0.125 * 100 = 275.
  EXPECT_TRUE(c.mark_delivered(1, 1100, 300));
  EXPECT_DOUBLE_EQ(c.rttvar(), 162.5);
  EXPECT_DOUBLE_EQ(c.srtt(), 275);
  // Already acknowledged, so a repeated proof changes nothing and returns false.
  EXPECT_FALSE(c.mark_delivered(1, 1200, 300));
}

TEST(Channel, TimeoutBackoffAndTeardown) {
  // Created without an RTT sample and timed with an estimate of 20 ms.
  Channel z(0);
  ASSERT_TRUE(z.send(1, to_bytes("x"), 0, 431));
  // The deadline is inclusive: nothing at 99 ms, a resend at 100.
  EXPECT_TRUE(z.check_timeouts(99, 20).empty());
  auto a = z.check_timeouts(100, 20);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<ChannelRetransmitAction>(a[0]).tries, 2);
  EXPECT_EQ(std::get<ChannelRetransmitAction>(a[0]).envelope, pack_envelope(1, 0, to_bytes("x")));
  // Second try waits 150 ms, third 225 ms.
  EXPECT_TRUE(z.check_timeouts(249, 20).empty());
  ASSERT_EQ(z.check_timeouts(250, 20).size(), 1u);
  EXPECT_TRUE(z.check_timeouts(250 + 224, 20).empty());
  ASSERT_EQ(z.check_timeouts(250 + 225, 20).size(), 1u);
  // Keep timing out until the eighth try has expired: teardown, not a ninth.
  std::uint64_t now = 475;
  std::vector<ChannelTimeoutAction> last;
  // Each step of 10 s outlasts the backoff, so every round uses up one try; the bound of 100 only
  // stops a channel that never gives up.
  for (int i = 0; i < 100 && (last.empty() || !std::holds_alternative<ChannelTeardownAction>(last[0])); ++i) {
    now += 10000;
    last = z.check_timeouts(now, 20);
  }
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChannelTeardownAction>(last[0]));
  EXPECT_EQ(z.tx_ring().front().tries, 8);
  EXPECT_TRUE(z.check_timeouts(now + 100000, 20).empty());  // failed entries stay quiet

  // An entry sent more than once gives no RTT sample.
  Channel r(0);
  ASSERT_TRUE(r.send(1, to_bytes("y"), 0, 431));
  r.check_timeouts(1000, 20);
  // This delivery could answer the send at 0 or the resend at 1000, so neither 1500 nor 500 ms can
  // be trusted as a sample.
  EXPECT_TRUE(r.mark_delivered(0, 1500, 20));
  EXPECT_EQ(r.srtt(), 0);
}

TEST(Channel, SendRefusals) {
  Channel c(2500);  // window 2
  EXPECT_EQ(c.send(0xF000, {}, 0, 431).error().kind, ChannelError::InvalidMsgType);
  // The limit of 431 includes the six-byte header, which leaves 425 for the payload.
  EXPECT_EQ(c.send(1, Bytes(426), 0, 431).error().kind, ChannelError::TooLarge);
  ASSERT_TRUE(c.send(1, Bytes(425), 0, 431));
  ASSERT_TRUE(c.send(1, {}, 0, 431));
  EXPECT_EQ(c.send(1, {}, 0, 431).error().kind, ChannelError::Busy);
  // The three refused sends used up no sequence numbers.
  EXPECT_EQ(c.next_tx(), 2);
  // Frees a window slot, so the next refusal can come only from pacing and not from Busy.
  EXPECT_TRUE(c.mark_delivered(0, 3000, 2500));
  ASSERT_GT(c.pacing_ms(), 0u);
  auto paced = c.send(1, {}, 0, 431);
  ASSERT_FALSE(paced);
  EXPECT_EQ(paced.error().kind, ChannelError::PacingDelay);
  EXPECT_EQ(paced.error().ready_at_ms, c.pacing_ms());
  // pacing_ms() is a point in time, not a duration, and sending exactly then is allowed.
  EXPECT_TRUE(c.send(1, {}, c.pacing_ms(), 431));
}

}  // namespace
}  // namespace orvim::reticulum
