// The coordinator's session rules and the scheduler and runtime around it,
// over an in-memory directory view and a recording transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "edge/replication/runtime.hpp"
#include "edge/replication/scheduler.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::edge::replication {
namespace {

Hash32 h(std::uint8_t v) {
  Hash32 x{};
  x.fill(v);
  return x;
}
Bytes rec(std::uint8_t v) { return Bytes(3, v); }

// What this side holds: hash v ↔ record bytes {v, v, v}.
class MemoryView final : public ReplicationReader, public ReplicationWriter {
 public:
  std::mutex mu;
  std::map<Hash32, Bytes> held;
  std::set<std::uint8_t> refuse;
  std::set<Hash32> private_to_others;  // not readable by the peer
  std::vector<Bytes> applied;

  void hold(std::uint8_t v) {
    std::lock_guard lock(mu);
    held[h(v)] = rec(v);
  }
  std::vector<EnvelopeRef> refs(EnvelopeKind) override {
    std::lock_guard lock(mu);
    std::vector<EnvelopeRef> out;
    for (const auto& [k, b] : held) out.push_back({k, b[0]});
    return out;
  }
  std::optional<Bytes> envelope(EnvelopeKind, const Hash32& x) override {
    std::lock_guard lock(mu);
    auto it = held.find(x);
    if (it == held.end()) return std::nullopt;
    return it->second;
  }
  bool holds(EnvelopeKind, const Hash32& x) override {
    std::lock_guard lock(mu);
    return held.contains(x);
  }
  std::vector<EnvelopeRef> refs_for(EnvelopeKind k, std::string_view) override {
    auto all = refs(k);
    std::erase_if(all, [&](const EnvelopeRef& r) { return private_to_others.contains(r.envelope_hash); });
    return all;
  }
  std::optional<Bytes> envelope_for(EnvelopeKind k, const Hash32& x, std::string_view) override {
    if (private_to_others.contains(x)) return std::nullopt;
    return envelope(k, x);
  }
  bool apply(EnvelopeKind, ByteSpan bytes) override {
    std::lock_guard lock(mu);
    if (bytes.empty() || refuse.contains(bytes[0])) return false;
    applied.emplace_back(bytes.begin(), bytes.end());
    held[h(bytes[0])] = Bytes(bytes.begin(), bytes.end());
    return true;
  }
};

class RecordingTransport final : public EdgeTransport {
 public:
  std::string_view id() const override { return "recording"; }
  Result<SendOutcome, TransportError> send(std::string_view dest, ByteSpan bytes) override {
    std::lock_guard lock(mu);
    if (fail) return unexpected(TransportError::unreachable("down"));
    sent.push_back({std::string(dest), *decode_replication_frame(bytes)});
    return SendOutcome::delivered();
  }
  Result<void, TransportError> listen(InboundSink) override { return {}; }
  std::size_t count(MessageType t) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.second.type == t; }));
  }
  std::size_t total() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<std::string, ReplicationMessage>> sent;
};

struct Session {
  std::shared_ptr<MemoryView> view = std::make_shared<MemoryView>();
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  bool compact = false;  // the plain exchange unless a test asks
  bool economical = false;
  std::shared_ptr<ReplicationCoordinator> make(Role role, EnvelopeKind kind = EnvelopeKind::Family) {
    return std::make_shared<ReplicationCoordinator>("peer-1", kind, role, transport, view, view, compact, economical);
  }
};

TEST(ReplicationSession, ResponderSummarisesOncePerExchangeAndInitiatorNever) {
  Session s;
  s.view->hold(1);
  s.view->hold(2);
  auto responder = s.make(Role::Responder);
  const auto peer_summary = ReplicationMessage::summary(EnvelopeKind::Family, {{h(2), 0}, {h(3), 0}, {h(3), 0}});

  auto first = responder->step(CoordinatorInput::of(peer_summary));
  ASSERT_EQ(first.kind, StepOutcome::Kind::Send);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0], ReplicationMessage::summary(EnvelopeKind::Family, {{h(1), 1}, {h(2), 2}}));
  // Compared by hash alone; a hash listed twice and missing is wanted twice.
  EXPECT_EQ(first.messages[1], ReplicationMessage::diff(EnvelopeKind::Family, {h(3), h(3)}));
  auto second = responder->step(CoordinatorInput::of(peer_summary));
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0].type, MessageType::Diff);
  // A delivery ends the exchange; the next summary is answered with ours again.
  EXPECT_EQ(responder->step(CoordinatorInput::of(ReplicationMessage::deliver(EnvelopeKind::Family, {}))).kind,
            StepOutcome::Kind::Applied);
  EXPECT_FALSE(responder->has_local_refs());
  EXPECT_EQ(responder->step(CoordinatorInput::of(peer_summary)).messages.size(), 2u);

  auto initiator = s.make(Role::Initiator);
  auto same = initiator->step(CoordinatorInput::of(ReplicationMessage::summary(EnvelopeKind::Family, {{h(1), 9}, {h(2), 9}})));
  ASSERT_EQ(same.messages.size(), 1u);
  EXPECT_EQ(same.messages[0], ReplicationMessage::diff(EnvelopeKind::Family, {}));
  // Outside a round an initiator answers like a responder, so the peer
  // learns what it lacks.
  EXPECT_EQ(initiator->answer(peer_summary).messages.size(), 2u);
}

TEST(ReplicationSession, ServingApplyingAndRefusing) {
  Session s;
  s.view->hold(1);
  s.view->hold(4);
  s.view->private_to_others.insert(h(4));
  auto c = s.make(Role::Responder);

  // Served in request order, absent and unreadable ones skipped; the
  // summary leaves out what the peer may not read.
  auto d = c->step(CoordinatorInput::of(ReplicationMessage::fetch(EnvelopeKind::Family, {h(9), h(1), h(4)})));
  EXPECT_EQ(d.messages, std::vector{ReplicationMessage::deliver(EnvelopeKind::Family, {rec(1)})});
  auto none = c->step(CoordinatorInput::of(ReplicationMessage::diff(EnvelopeKind::Family, {h(7)})));
  EXPECT_EQ(none.messages, std::vector{ReplicationMessage::deliver(EnvelopeKind::Family, {})});
  EXPECT_EQ(c->step(CoordinatorInput::start()).messages[0].refs.size(), 1u);

  // Three records, the directory refuses the second: the others go in, in order.
  s.view->refuse.insert(6);
  auto applied = c->step(CoordinatorInput::of(ReplicationMessage::deliver(EnvelopeKind::Family, {rec(5), rec(6), rec(7)})));
  EXPECT_EQ(applied.kind, StepOutcome::Kind::Applied);
  EXPECT_EQ(s.view->applied, (std::vector<Bytes>{rec(5), rec(7)}));

  // Another kind: refused, nothing applied.
  for (const auto& m : {ReplicationMessage::summary(EnvelopeKind::Community, {{h(8), 0}}),
                        ReplicationMessage::deliver(EnvelopeKind::Community, {rec(8)})}) {
    EXPECT_EQ(c->step(CoordinatorInput::of(m)).kind, StepOutcome::Kind::Refused);
  }
  EXPECT_EQ(s.view->applied.size(), 2u);

  // A split delivery: parts marked `more` keep the exchange open.
  auto part = c->step(CoordinatorInput::of(ReplicationMessage::deliver(EnvelopeKind::Family, {rec(10)}, true)));
  EXPECT_EQ(part.kind, StepOutcome::Kind::Send);
  EXPECT_TRUE(part.messages.empty());
}

// Runs one round between an initiator and a responder wired back to back;
// returns the bytes framed in both directions and whether it completed.
std::pair<std::size_t, bool> exchange(ReplicationCoordinator& a, ReplicationCoordinator& b) {
  std::size_t bytes = 0;
  std::deque<ReplicationMessage> to_a, to_b;
  auto out = [&](const StepOutcome& o, std::deque<ReplicationMessage>& q) {
    for (const auto& m : o.messages) {
      bytes += encode_replication_frame(m, 1).size();
      q.push_back(m);
    }
  };
  out(a.step(CoordinatorInput::start()), to_b);
  for (int guard = 0; guard < 50; ++guard) {
    while (!to_b.empty()) {
      out(b.answer(to_b.front()), to_a);
      to_b.pop_front();
    }
    if (to_a.empty()) return {bytes, false};
    auto o = a.step(CoordinatorInput::of(to_a.front()));
    to_a.pop_front();
    if (o.kind == StepOutcome::Kind::Applied) return {bytes, true};
    out(o, to_b);
  }
  return {bytes, false};
}

TEST(ReplicationSession, CompactSummariesSettleASteadyStateInOneSmallExchange) {
  auto va = std::make_shared<MemoryView>();
  auto vb = std::make_shared<MemoryView>();
  auto t = std::make_shared<RecordingTransport>();
  for (std::uint8_t v = 0; v < 200; ++v) (v % 2 ? va : vb)->hold(v);
  ReplicationCoordinator a("b", EnvelopeKind::Family, Role::Initiator, t, va, va, true, true);
  ReplicationCoordinator b("a", EnvelopeKind::Family, Role::Responder, t, vb, vb, true, true);

  auto first = exchange(a, b);
  EXPECT_TRUE(first.second);
  EXPECT_EQ(va->refs(EnvelopeKind::Family).size(), 200u);
  EXPECT_EQ(vb->refs(EnvelopeKind::Family).size(), 200u);
  // The first full exchange taught each side the other's digest only where
  // it already held everything; one more round settles it.
  (void)exchange(a, b);
  auto steady = exchange(a, b);
  EXPECT_TRUE(steady.second);
  // One compact summary (its one digest) and one empty Deliver.
  EXPECT_LT(steady.first, 260u);
  EXPECT_GT(first.first, 40000u);
  // B's own round would compare the same two sets again: it may skip it
  // within the window, and only while its records stay as they were.
  EXPECT_TRUE(b.settled_by_peer_within(std::chrono::seconds(60)));
  EXPECT_FALSE(b.settled_by_peer_within(std::chrono::milliseconds(0)));
  EXPECT_FALSE(a.settled_by_peer_within(std::chrono::seconds(60)));  // A only asked

  // A new record on either side breaks the match and travels.
  vb->hold(250);
  EXPECT_FALSE(b.settled_by_peer_within(std::chrono::seconds(60)));
  EXPECT_TRUE(exchange(a, b).second);
  EXPECT_TRUE(va->envelope(EnvelopeKind::Family, h(250)).has_value());
  va->hold(251);
  EXPECT_TRUE(exchange(a, b).second);
  EXPECT_TRUE(vb->envelope(EnvelopeKind::Family, h(251)).has_value());
  (void)exchange(a, b);
  EXPECT_LT(exchange(a, b).first, 260u);

  // An edge that does not speak the compact exchange itself still answers a
  // peer's compact summary, but skips none of its own rounds: every tick
  // runs one.
  ReplicationCoordinator plain("a", EnvelopeKind::Family, Role::Responder, t, vb, vb, false, false);
  (void)exchange(a, plain);
  (void)exchange(a, plain);
  EXPECT_LT(exchange(a, plain).first, 260u);
  EXPECT_FALSE(plain.settled_by_peer_within(std::chrono::seconds(60)));
}

// A record the directory refuses (here 5) is asked for in the first
// exchange, then only when its turn comes: after 2 exchanges, then 4, 8...
// while it keeps being refused, whatever else gets in meanwhile (7). Once a
// retry lets it in, it is held and never asked for again.
TEST(ReplicationSession, ARefusedRecordIsAskedForAgainOnlyAfterABackoff) {
  Session s;
  s.view->refuse.insert(5);
  // By default a refused record is asked for in every exchange.
  {
    auto plain = s.make(Role::Responder);
    for (int i = 0; i < 3; ++i) {
      auto out = plain->step(CoordinatorInput::of(ReplicationMessage::summary(EnvelopeKind::Family, {{h(5), 5}})));
      ASSERT_EQ(out.messages.back().want, std::vector<Hash32>{h(5)}) << i;
      EXPECT_EQ(plain->step(CoordinatorInput::of(ReplicationMessage::deliver(EnvelopeKind::Family, {rec(5)}))).kind,
                StepOutcome::Kind::Applied);
    }
  }
  s.economical = true;
  auto c = s.make(Role::Responder);
  const auto peer = [](std::vector<std::uint8_t> vs) {
    std::vector<EnvelopeRef> refs;
    for (auto v : vs) refs.push_back({h(v), v});
    return ReplicationMessage::summary(EnvelopeKind::Family, refs);
  };
  // One exchange: the peer's summary, our Diff, the peer's Deliver of what
  // we asked for. Returns what we asked for.
  auto exchange = [&](std::vector<std::uint8_t> listed) {
    auto out = c->step(CoordinatorInput::of(peer(listed)));
    std::vector<Hash32> want = out.messages.back().want;
    std::vector<Bytes> records;
    for (const auto& x : want) records.push_back(rec(x[0]));
    EXPECT_EQ(c->step(CoordinatorInput::of(ReplicationMessage::deliver(EnvelopeKind::Family, records))).kind,
              StepOutcome::Kind::Applied);
    return want;
  };
  const std::vector<bool> asked_for_5 = {true, false, true, false, false, false, true, false, false};
  for (std::size_t i = 0; i < asked_for_5.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint8_t> listed = {5};
    if (i == 1) listed.push_back(7);  // a new record alongside
    const auto want = exchange(listed);
    EXPECT_EQ(std::count(want.begin(), want.end(), h(5)), asked_for_5[i] ? 1 : 0);
    EXPECT_EQ(std::count(want.begin(), want.end(), h(7)), i == 1 ? 1 : 0);
    EXPECT_EQ(c->refused_count(), asked_for_5[i] || i > 0 ? 1u : 0u);
  }
  // However long it stays refused, its turn comes at least every 16
  // exchanges: a refusal that passes is not waited out for hours.
  int since_asked = 2;  // last asked in exchange 6 above
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const auto want = exchange({5});
    since_asked = want.empty() ? since_asked + 1 : 0;
    ASSERT_LT(since_asked, 16);
  }
  // Once it is accepted, it is held and the memory of it goes.
  s.view->refuse.clear();
  for (int i = 0; i < 17 && c->refused_count() > 0; ++i) exchange({5, 7});
  EXPECT_EQ(c->refused_count(), 0u);
  EXPECT_TRUE(s.view->holds(EnvelopeKind::Family, h(5)));
  EXPECT_TRUE(exchange({5, 7}).empty());
}

TEST(ReplicationSession, DeliveriesAreSplitUnderTheFrameLimit) {
  std::vector<Bytes> records;
  for (int i = 0; i < 10; ++i) records.push_back(Bytes(100, static_cast<std::uint8_t>(200 + i)));
  records.push_back(Bytes(1000, 255));  // can never fit the small limit below
  const std::size_t limit = 1500;
  auto parts = ReplicationCoordinator::deliver_batches(EnvelopeKind::Key, records, limit);
  ASSERT_GT(parts.size(), 2u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(encode_replication_frame(parts[i], 1).size(), limit);
    EXPECT_EQ(parts[i].more, i + 1 < parts.size());
    for (const auto& e : parts[i].envelopes) EXPECT_EQ(e, records[total++]);
  }
  EXPECT_EQ(total, 10u);
  // Beyond the part limit the rest waits: the last part sent is final.
  auto capped = ReplicationCoordinator::deliver_batches(EnvelopeKind::Key, records, limit, 2);
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_FALSE(capped.back().more);
  EXPECT_LT(capped[0].envelopes.size() + capped[1].envelopes.size(), 10u);

  // At the real limit a set of records just over 8 MiB takes two frames.
  std::vector<Bytes> big(3, Bytes(1'000'000, 200));
  auto two = ReplicationCoordinator::deliver_batches(EnvelopeKind::Key, big);
  ASSERT_EQ(two.size(), 2u);
  for (const auto& p : two) EXPECT_LE(encoded_frame_size(p), kMaxFrameBytes);
}

// Polls `done` until it holds or `limit` passes: a loaded machine may start
// a thread late, so nothing here waits a fixed time for work to begin.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ReplicationScheduler, TheFirstRoundStartsAtOnceAndRepeatedPairsRunOneTask) {
  Session s;
  auto c = s.make(Role::Initiator);
  // The same pair many times in the initial list, and once more by command.
  // With an hour's cadence only the immediate first tick can open a round, so
  // a second Summary would come from a task that should never have run.
  ReplicationScheduler sched(std::vector(16, c), std::chrono::hours(1), std::chrono::milliseconds(50));
  sched.run();
  ASSERT_TRUE(sched.send({SchedulerCommand::Kind::AddInitiator, c, {}, {}}));  // already active: ignored
  ASSERT_TRUE(eventually([&] { return s.transport->count(MessageType::Summary) >= 1; }));
  ASSERT_TRUE(eventually([&] { return sched.active_count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.transport->count(MessageType::Summary), 1u);
  EXPECT_EQ(s.transport->total(), 1u);
  EXPECT_EQ(sched.active_count(), 1u);
  sched.shutdown();
  EXPECT_FALSE(sched.send({SchedulerCommand::Kind::AddInitiator, c, {}, {}}));
}

TEST(ReplicationScheduler, SilentPeerGetsOneSummaryPerRoundUntilRemoved) {
  using std::chrono::milliseconds;
  Session s;
  auto c = s.make(Role::Initiator);
  ReplicationScheduler sched({c}, milliseconds(100), milliseconds(150));
  const auto start = std::chrono::steady_clock::now();
  sched.run();
  // Each round sends one Summary and times out after 150 ms; the next opens
  // on the following 100 ms tick, so rounds are at least 200 ms apart and
  // ticks missed meanwhile never run in a burst.
  ASSERT_TRUE(eventually([&] { return s.transport->count(MessageType::Summary) >= 4; }));
  const auto n = s.transport->count(MessageType::Summary);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(n, static_cast<std::size_t>(elapsed / milliseconds(200)) + 1) << "rounds ran in a burst";
  EXPECT_EQ(s.transport->total(), n);

  ASSERT_TRUE(sched.send({SchedulerCommand::Kind::RemoveInitiator, nullptr, "peer-1", EnvelopeKind::Family}));
  ASSERT_TRUE(sched.send({SchedulerCommand::Kind::RemoveInitiator, nullptr, "nobody", EnvelopeKind::Key}));
  ASSERT_TRUE(eventually([&] { return sched.active_count() == 0; }));
  // A round running when the stop came is cut off; no other follows.
  std::this_thread::sleep_for(milliseconds(300));
  const auto after = s.transport->count(MessageType::Summary);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(s.transport->count(MessageType::Summary), after);
  sched.shutdown();
}

// A round runs inside the span "anti_entropy_round" naming the peer and
// the kind; what the round logs belongs to it and carries only its own
// fields.
TEST(ReplicationScheduler, ARoundRunsInsideItsSpan) {
  Session s;
  auto c = s.make(Role::Initiator);
  s.transport->fail = true;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::tuple<log::SpanMark, std::string, std::string, Fields>> seen;  // mark, message, span, fields
  log::set_sink([&](const log::Event& e) {
    if (e.target != kSchedulerTarget) return;
    Fields f;
    for (const auto& x : e.fields) f.emplace_back(std::string(x.name), x.value);
    seen.emplace_back(e.mark, std::string(e.message), e.span ? std::string(e.span->name) : "", std::move(f));
  });
  EXPECT_EQ(run_round(*c, std::chrono::milliseconds(50)), RoundEnding::Error);
  log::clear_sink();
  const Fields labels = {{"peer", "peer-1"}, {"kind", "Family"}};
  const decltype(seen) want = {
      {log::SpanMark::Enter, "anti_entropy_round", "anti_entropy_round", labels},
      {log::SpanMark::None, "coordinator error during round", "anti_entropy_round",
       Fields{{"error", "transport: destination unreachable: down"}}},
      {log::SpanMark::Exit, "anti_entropy_round", "anti_entropy_round", labels},
  };
  EXPECT_EQ(seen, want);
}

TEST(ReplicationScheduler, RoundEndings) {
  Session s;
  auto c = s.make(Role::Initiator);
  std::string error;
  s.transport->fail = true;
  EXPECT_EQ(run_round(*c, std::chrono::milliseconds(50), &error), RoundEnding::Error);
  EXPECT_EQ(error, "transport: destination unreachable: down");
  s.transport->fail = false;
  EXPECT_EQ(run_round(*c, std::chrono::milliseconds(50)), RoundEnding::TimedOut);

  // A full exchange: Summary, then the peer's Summary+Diff, then its Deliver.
  s.view->hold(1);
  const std::size_t before = s.transport->sent.size();
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->inbound().try_put({ReplicationMessage::summary(EnvelopeKind::Family, {{h(2), 0}}), {}});
    c->inbound().try_put({ReplicationMessage::diff(EnvelopeKind::Family, {h(1)}), {}});
    c->inbound().try_put({ReplicationMessage::deliver(EnvelopeKind::Family, {rec(2)}), {}});
  });
  EXPECT_EQ(run_round(*c, std::chrono::seconds(20)), RoundEnding::Applied);
  peer.join();
  std::vector<MessageType> types;
  for (std::size_t i = before; i < s.transport->sent.size(); ++i) types.push_back(s.transport->sent[i].second.type);
  EXPECT_EQ(types, (std::vector{MessageType::Summary, MessageType::Diff, MessageType::Deliver}));
  EXPECT_EQ(s.view->applied, std::vector<Bytes>{rec(2)});
  EXPECT_FALSE(c->round_active());

  // Another kind from the peer: refused.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c->inbound().try_put({ReplicationMessage::summary(EnvelopeKind::Key, {}), {}});
  });
  EXPECT_EQ(run_round(*c, std::chrono::seconds(20)), RoundEnding::Refused);
  other.join();
  c->inbound().close();
  EXPECT_EQ(run_round(*c, std::chrono::seconds(2)), RoundEnding::Closed);
}

// A transport whose sends take `delay` (or hang until their bounds end
// them), as a mesh send does while it waits for a link and its proof.
class StallingTransport final : public EdgeTransport, public BoundedSender {
 public:
  explicit StallingTransport(std::chrono::milliseconds delay = std::chrono::hours(1)) : delay_(delay) {}
  std::string_view id() const override { return "stalling"; }
  Result<SendOutcome, TransportError> send(std::string_view dest, ByteSpan bytes) override {
    return send_bounded(dest, bytes, SendBounds{});
  }
  Result<SendOutcome, TransportError> send_bounded(std::string_view, ByteSpan, const SendBounds& bounds) override {
    started.fetch_add(1);
    const auto done = std::chrono::steady_clock::now() + delay_;
    while (std::chrono::steady_clock::now() < std::min(done, bounds.deadline)) {
      if (bounds.cancelled()) return unexpected(TransportError::io("send cancelled"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (std::chrono::steady_clock::now() >= done) return SendOutcome::delivered();
    return unexpected(TransportError::timeout(1));
  }
  Result<void, TransportError> listen(InboundSink) override { return {}; }
  std::atomic<int> started{0};

 private:
  std::chrono::milliseconds delay_;
};

long long elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The round timeout bounds the waits for the peer's replies, not the sends:
// a send slower than it still completes, and the round then waits for the
// reply.
TEST(ReplicationScheduler, ARoundWaitsForItsSendsToFinish) {
  using std::chrono::milliseconds;
  auto transport = std::make_shared<StallingTransport>(milliseconds(400));
  auto view = std::make_shared<MemoryView>();
  ReplicationCoordinator c("peer-1", EnvelopeKind::Family, Role::Initiator, transport, view, view, false);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_round(c, milliseconds(100)), RoundEnding::TimedOut);
  EXPECT_GE(elapsed_ms(t0), 500);
}

// `stop` lets a running round finish: a reply that arrives while stop waits
// is still taken and answered, and stop returns once the round has ended.
// Abandoning cuts running rounds and sends off at once.
TEST(ReplicationRuntime, StopLetsTheRunningRoundFinishAndAbandonCutsItOff) {
  using std::chrono::milliseconds;
  auto dir = persist::federation::testing::open_directory(persist::federation::testing::open_store());
  auto transport = std::make_shared<RecordingTransport>();
  ReplicationOptions o;
  o.round_timeout = milliseconds(1500);
  auto rt = *ReplicationRuntime::start(dir, transport, {{"p", EnvelopeKind::Family}}, o);
  auto c = rt->coordinator("p", EnvelopeKind::Family);
  ASSERT_TRUE(eventually([&] { return transport->count(MessageType::Summary) == 1 && c->round_active(); }));
  std::atomic<bool> stopping{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    stopping = true;
    rt->stop();
  });
  ASSERT_TRUE(eventually([&] { return stopping.load(); }));
  // The peer's summary offers a record this side lacks: the round asks for it.
  EXPECT_TRUE(c->inbound().try_put({ReplicationMessage::summary(EnvelopeKind::Family, {{h(7), 0}}), {}}));
  ASSERT_TRUE(eventually([&] { return transport->count(MessageType::Diff) == 1; }));
  // While the scheduler drains, its queue still takes commands (they are
  // dropped unstarted); only an ended scheduler reports stopped.
  EXPECT_TRUE(rt->register_initiator_peer("late", EnvelopeKind::Key).has_value());
  stopper.join();
  EXPECT_EQ(transport->count(MessageType::Diff), 1u);
  EXPECT_FALSE(rt->register_initiator_peer("later", EnvelopeKind::Key).has_value());
  // The round waited for the Deliver that never came.
  EXPECT_GE(elapsed_ms(t0), 1000);
  EXPECT_FALSE(c->round_active());

  // Abandoning cuts off a round's send and an answer's send that would each
  // wait an hour.
  auto stalling = std::make_shared<StallingTransport>();
  o.round_timeout = std::chrono::seconds(60);
  auto abandoned = *ReplicationRuntime::start(dir, stalling, {{"p", EnvelopeKind::Key}}, o);
  abandoned->register_peer("q", EnvelopeKind::Key);
  ListenerEvent frame{encode_replication_frame(ReplicationMessage::fetch(EnvelopeKind::Key, {}), 1), "q", "stalling",
                      utc_now()};
  abandoned->handle_frame(frame);
  ASSERT_TRUE(eventually([&] { return stalling->started.load() >= 2; }));
  const auto t1 = std::chrono::steady_clock::now();
  abandoned->abandon();
  EXPECT_LT(elapsed_ms(t1), 1000);
}

// Rounds speak the exchange every peer speaks: even once this side holds
// all the peer offers, the next round opens with the full summary.
TEST(ReplicationRuntime, RoundsOpenWithTheFullSummary) {
  auto dir = persist::federation::testing::open_directory(persist::federation::testing::open_store());
  auto rt = *ReplicationRuntime::start(dir, std::make_shared<RecordingTransport>(), {}, {});
  auto c = rt->build_coordinator("peer-1", EnvelopeKind::Key, Role::Initiator);
  (void)c->step(CoordinatorInput::start());
  (void)c->step(CoordinatorInput::of(ReplicationMessage::summary(EnvelopeKind::Key, {})));
  (void)c->step(CoordinatorInput::of(ReplicationMessage::deliver(EnvelopeKind::Key, {})));
  const StepOutcome next = c->step(CoordinatorInput::start());
  ASSERT_EQ(next.messages.size(), 1u);
  EXPECT_EQ(next.messages[0].type, MessageType::Summary);
  EXPECT_FALSE(next.messages[0].is_compact_summary());
  rt->stop();
}

TEST(ReplicationRuntime, PeersAndStop) {
  auto transport = std::make_shared<RecordingTransport>();
  ReplicationOptions zero;
  zero.cadence_seconds = 0;
  auto dir = persist::federation::testing::open_directory(persist::federation::testing::open_store());
  auto refused = ReplicationRuntime::start(dir, transport, {}, zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "cadence_seconds must be at least 1");
  // A cadence the steady clock cannot count in nanoseconds is refused, not
  // wrapped (2^63 s times 1000 wraps to a zero period and divides by zero).
  for (const std::uint64_t big : {kMaxCadenceSeconds + 1, std::uint64_t{1} << 63}) {
    ReplicationOptions huge;
    huge.cadence_seconds = big;
    auto r = ReplicationRuntime::start(dir, transport, {}, huge);
    ASSERT_FALSE(r.has_value()) << big;
    EXPECT_EQ(r.error().code(), "cadence_too_large");
    EXPECT_EQ(r.error().display(), "cadence_seconds must be at most 31536000");
  }
  ReplicationOptions year;
  year.cadence_seconds = kMaxCadenceSeconds;
  auto longest = ReplicationRuntime::start(dir, transport, {{"p", EnvelopeKind::Key}}, year);
  ASSERT_TRUE(longest.has_value());
  (*longest)->stop();

  ReplicationOptions o;
  o.cadence_override = std::chrono::milliseconds(100);
  o.round_timeout = std::chrono::milliseconds(100);
  auto rt = *ReplicationRuntime::start(dir, transport, {}, o);
  EXPECT_EQ(rt->registered_count(), 0u);
  ASSERT_TRUE(rt->register_initiator_peer("p", EnvelopeKind::Key).has_value());
  ASSERT_TRUE(rt->register_initiator_peer("p", EnvelopeKind::Key).has_value());
  rt->register_peer("q", EnvelopeKind::Family);
  EXPECT_EQ(rt->registered_count(), 2u);
  // A responder turned initiator keeps one registry entry.
  ASSERT_TRUE(rt->register_initiator_peer("q", EnvelopeKind::Family).has_value());
  EXPECT_EQ(rt->registered_count(), 2u);
  EXPECT_EQ(rt->coordinator("q", EnvelopeKind::Family)->role(), Role::Initiator);
  rt->register_peer("r", EnvelopeKind::Key);
  ASSERT_TRUE(rt->set_peers({{"p", EnvelopeKind::Key}}).has_value());
  EXPECT_EQ(rt->registered_count(), 2u);  // p, and the responder r
  EXPECT_EQ(rt->coordinator("q", EnvelopeKind::Family), nullptr);
  ASSERT_TRUE(rt->remove_peer("r", EnvelopeKind::Key).has_value());
  ASSERT_TRUE(rt->remove_peer("never", EnvelopeKind::Key).has_value());
  EXPECT_EQ(rt->registered_count(), 1u);

  rt->stop();
  rt->stop();
  EXPECT_EQ(rt->registered_count(), 0u);
  auto late = rt->register_initiator_peer("z", EnvelopeKind::Key);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "replication scheduler has stopped");
  // set_peers registers in the order given and ends at the first refusal:
  // the first pair listed is the one left registered.
  auto stopped = rt->set_peers({{"zed", EnvelopeKind::Key}, {"abe", EnvelopeKind::Key}, {"zed", EnvelopeKind::Key}});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(rt->coordinator("zed", EnvelopeKind::Key), nullptr);
  EXPECT_EQ(rt->coordinator("abe", EnvelopeKind::Key), nullptr);
}

}  // namespace
}  // namespace orvim::edge::replication
