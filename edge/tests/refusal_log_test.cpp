// Refused envelopes in the log: the first of a signer and cause in full,
// the rest of an interval as one count.
#include "edge/core/refusal_log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "edge/tests/edge_support.hpp"

namespace orvim::edge {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  Captured() {
    log::set_sink([this](const log::Event& e) {
      if (!e.message.starts_with("inbound envelope")) return;
      std::string line(e.message);
      for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
      std::lock_guard lock(mu);
      lines.push_back(line);
    });
  }
  ~Captured() { log::clear_sink(); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

TEST(RefusalLog, FirstInFullThenOneCountPerIntervalPerSignerAndCause) {
  Captured log;
  RefusalLog r(60s, 4);
  const auto t0 = RefusalLog::Clock::time_point{} + 1000h;
  for (int i = 0; i < 100; ++i) r.refused("bob", "verify/clock_offset", "rns", "off by " + std::to_string(i), t0 + i * 100ms);
  r.refused("bob", "verify/signature_invalid", "rns", "bad", t0 + 1s);
  r.refused("carol", "verify/clock_offset", "rns", "off", t0 + 2s);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "inbound envelope refused transport_id=rns error=off by 0 signer_key_id=bob",
                            "inbound envelope refused transport_id=rns error=bad signer_key_id=bob",
                            "inbound envelope refused transport_id=rns error=off signer_key_id=carol"}));

  // The interval is over: its count goes out with the next refusal, which
  // opens the next interval's count.
  r.refused("bob", "verify/clock_offset", "rns", "off by 100", t0 + 61s);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "inbound envelopes refused again for the same cause signer_key_id=bob "
                            "cause=verify/clock_offset count=99 seconds=61 transport_id=rns last_error=off by 99"}));
  r.refused("bob", "verify/clock_offset", "rns", "off by 101", t0 + 62s);
  EXPECT_TRUE(log.take().empty());
  r.flush();
  EXPECT_EQ(log.take().size(), 1u);

  // A pair quiet for a whole interval starts over with a full line.
  r.refused("bob", "verify/clock_offset", "rns", "again", t0 + 200s);
  r.refused("bob", "verify/clock_offset", "rns", "again", t0 + 300s);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "inbound envelope refused transport_id=rns error=again signer_key_id=bob",
                            "inbound envelope refused transport_id=rns error=again signer_key_id=bob"}));
}

TEST(RefusalLog, ManySignersStayBoundedAndNoCountIsLost) {
  Captured log;
  RefusalLog r(60s, 4);
  const auto t0 = RefusalLog::Clock::time_point{} + 1000h;
  // Two refusals from each of 10 signers: the table holds 4, so older pairs
  // are written out (their count) to make room.
  for (int i = 0; i < 10; ++i) {
    const std::string who = "peer-" + std::to_string(i);
    r.refused(who, "verify/unknown_key", "rns", "x", t0 + i * 1s);
    r.refused(who, "verify/unknown_key", "rns", "x", t0 + i * 1s + 1ms);
  }
  r.refused("", "verify/schema_invalid", "rns", "not json", t0 + 20s);
  r.flush();
  std::size_t full = 0;
  std::size_t counted = 0;
  for (const auto& line : log.take()) {
    if (line.starts_with("inbound envelope refused ")) ++full;
    if (line.find(" count=1 ") != std::string::npos) ++counted;
  }
  EXPECT_EQ(full, 11u);
  EXPECT_EQ(counted, 10u);
}

// Through an edge: a peer whose clock is a month off re-sends the same
// durable text again and again; the receiver refuses each copy, and says so
// once, then counts.
TEST(RefusalLog, AnEdgeRefusingOneSignerOverAndOverLogsItOnce) {
  using namespace testing;
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
  Node b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
  auto env = *a.edge->build_signed(MessageType::InlineText, s.b.key_id, InlineTextBody{"late", "id-1"}.to_json_value());
  env.sent_at.seconds -= 30 * 86400;
  ASSERT_TRUE(sign_envelope(*identity_of(s.a, 2), env).has_value());
  const std::string stale = env.to_json_text();

  Captured log;
  for (int i = 0; i < 50; ++i) {
    b.edge->route_inbound(ListenerEvent{Bytes(stale.begin(), stale.end()), s.a.key_id, "loopback", utc_now()});
  }
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  EXPECT_TRUE(lines[0].starts_with("inbound envelope refused transport_id=loopback error=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" signer_key_id=" + s.a.key_id)) << lines[0];
  // The count is not lost when the edge stops before the interval ends.
  b.edge->stop();
  a.edge->stop();
  lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" signer_key_id=" + s.a.key_id + " cause=verify/"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" count=49 "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvim::edge
