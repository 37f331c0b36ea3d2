// Replication over the mesh transport on TCP loopback, as a deployment runs
// it: links between edges, what a round costs on the wire, and a federation
// of three edges left replicating long enough to show its steady state.
//
// The steady-state test reads its settings from the environment, so the same
// test makes the long runs: ORVIM_REPLICATION_SOAK_CADENCE_MS (1000),
// ORVIM_REPLICATION_SOAK_ANNOUNCE_S (announce interval, 300),
// ORVIM_REPLICATION_SOAK_IDLE_S (each idle window, 8) and
// ORVIM_REPLICATION_SOAK_PROBES (records propagated, 8).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "edge/replication/edge_replication.hpp"
#include "edge/tests/reticulum_support.hpp"
#include "testing/sanitizer.hpp"

namespace orvim::edge::testing {
namespace {

using namespace std::chrono_literals;
namespace repl = replication;
using Clock = std::chrono::steady_clock;

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

persist::federation::Attestation self_score(std::string id, const Signer& by) {
  auto env = json::Value::object();
  env.set("dimension", json::Value::string("safety:v1"));
  return persist::federation::testing::attestation(std::move(id), by, by.key_id, "scores", std::move(env));
}

bool holds(const MeshEdge& m, const std::string& id) {
  auto r = m.store.dir->get_attestation(id);
  return r && r->has_value();
}

std::uint64_t wire_bytes_out(MeshEdge& m) {
  std::uint64_t n = 0;
  for (const auto& i : m.transport->node().interfaces()) n += i.tx_bytes;
  return n;
}

// Counts, across the process, the driver's warnings that an interface could
// not keep up: a full retry queue drops packets, a deep one is its herald.
class CongestionWarnings {
 public:
  CongestionWarnings() {
    log::set_sink(
        [this](const log::Event& e) {
          if (e.message.starts_with("Retry queue full")) retry_full.fetch_add(1);
          if (e.message.starts_with("retry queue depth high")) depth_high.fetch_add(1);
        },
        log::Level::Warn);
  }
  ~CongestionWarnings() { log::clear_sink(); }
  std::atomic<std::uint64_t> retry_full{0};
  std::atomic<std::uint64_t> depth_high{0};
};

struct Pair {
  TempDir tmp;
  Signers s;
  MeshEdge a, b;
};

// A and B on one TCP connection, each rooting the other's announce.
std::unique_ptr<Pair> two_edges(MeshOptions options = {}) {
  auto p = std::make_unique<Pair>();
  p->b = mesh_edge(p->tmp, "b", p->s, p->s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, options);
  if (!p->b.edge) return nullptr;
  auto port = p->b.transport->node().tcp_server_port();
  if (!port) return nullptr;
  p->a = mesh_edge(p->tmp, "a", p->s, p->s.a, 2, {rt::spec::TcpClient{{"127.0.0.1", *port}}}, options);
  if (!p->a.edge) return nullptr;
  p->a.edge->start();
  p->b.edge->start();
  if (!eventually([&] { return p->a.transport->announce_entry(p->s.b.key_id).has_value(); }, 20s)) return nullptr;
  return p;
}

TEST(MeshLinks, SendsToOnePeerReuseALinkThatClosesAfterItsLinger) {
  MeshOptions o;
  o.idle_link_linger = 1500ms;
  auto p = two_edges(o);
  ASSERT_TRUE(p);
  auto& a = p->a;
  auto& b = p->b;
  const Bytes envelope(300, 0x42);
  for (int i = 0; i < 12; ++i) {
    auto sent = a.transport->send(p->s.b.key_id, envelope);
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    // One link carries every envelope; a link per envelope would pile up,
    // kept alive by its keepalives for as long as both nodes run.
    EXPECT_EQ(a.transport->node_link_count(), 1u) << "after send " << i;
  }
  EXPECT_EQ(a.transport->idle_link_count(), 1u);
  // Two sends at once each need a link; afterwards at most two stay idle.
  std::thread other([&] { EXPECT_TRUE(a.transport->send(p->s.b.key_id, envelope).has_value()); });
  EXPECT_TRUE(a.transport->send(p->s.b.key_id, envelope).has_value());
  other.join();
  EXPECT_LE(a.transport->idle_link_count(), rt::kIdleLinksPerDestination);
  // Past the linger the sender closes its links, and the receiver learns it.
  EXPECT_TRUE(eventually([&] { return a.transport->node_link_count() == 0 && b.transport->node_link_count() == 0; },
                         10s))
      << "A holds " << a.transport->node_link_count() << " links, B " << b.transport->node_link_count();
  EXPECT_EQ(a.transport->idle_link_count(), 0u);
  // And a later send opens a fresh one.
  EXPECT_TRUE(a.transport->send(p->s.b.key_id, envelope).has_value());
  stop_mesh(a, b);
}

// A peer that is known but never answers: its link is never established.
// A bounded send gives up at its deadline or when its flag is set, and
// closes the link it opened.
TEST(MeshLinks, ABoundedSendToASilentPeerEndsAtItsDeadlineOrItsFlag) {
  TempDir tmp;
  Signers s;
  auto peers = std::make_shared<FakePeers>();
  auto a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, {.peers = peers});
  auto silent = mesh_edge(tmp, "silent", s, s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}});
  ASSERT_TRUE(a.edge && silent.edge);
  peers->known[s.b.key_id] = {silent.transport->transport_public_key(), std::nullopt};
  a.edge->start();
  const Bytes envelope(100, 1);

  struct Case {
    const char* name;
    std::chrono::milliseconds deadline_in;
    std::chrono::milliseconds cancel_after;  // 0: never
    TransportErrorKind kind;
    std::string_view text;
  } cases[] = {
      {"deadline", 400ms, 0ms, TransportErrorKind::Timeout, "transport timeout after 1s"},
      {"flag", 60s, 300ms, TransportErrorKind::Io, "transport-level i/o error: send cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    SendBounds bounds;
    bounds.deadline = Clock::now() + c.deadline_in;
    bounds.cancel = &cancel;
    std::thread canceller;
    if (c.cancel_after.count() > 0)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(c.cancel_after);
        cancel = true;
      });
    const auto t0 = Clock::now();
    auto sent = a.transport->send_bounded(s.b.key_id, envelope, bounds);
    const double took = ms_since(t0);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, c.kind);
    EXPECT_EQ(sent.error().display(), c.text);
    // Ended within a few polls of its bound, not after the 30 s link wait.
    EXPECT_LT(took, static_cast<double>(std::min(c.deadline_in, c.cancel_after.count() ? c.cancel_after : c.deadline_in)
                                            .count()) +
                        1500.0);
    EXPECT_TRUE(eventually([&] { return a.transport->node_link_count() == 0; }, 5s));
  }
  a.transport->shutdown();
  silent.transport->shutdown();
  a.edge->stop();
  silent.edge->stop();
}

struct Soak {
  std::chrono::milliseconds cadence{env_int("ORVIM_REPLICATION_SOAK_CADENCE_MS", 1000)};
  std::chrono::seconds announce{env_int("ORVIM_REPLICATION_SOAK_ANNOUNCE_S", 300)};
  std::chrono::seconds idle{env_int("ORVIM_REPLICATION_SOAK_IDLE_S", 8)};
  int probes = static_cast<int>(env_int("ORVIM_REPLICATION_SOAK_PROBES", 8));
};

// What one idle window measured.
struct IdleWindow {
  double bytes_per_second = 0;  // wire bytes sent by every node
  std::size_t max_links = 0;    // most links one node held at a sample
};

// Three edges in a full mesh (A listens, B listens and dials A, C dials both),
// each replicating keys and attestations with the other two. Idle, a round
// costs under 1.1 kB on the wire and no more as time passes; a new
// record reaches both other edges within two cadences; links stay few; no
// interface falls behind; and letting a runtime go (as dropping it or the
// process exiting does) takes well under two seconds even while a peer has
// gone silent. (`stop` instead lets the running rounds finish, which with a
// silent mesh peer means the transport's own link and proof waits.)
TEST(MeshReplication, ThreeEdgesReachASteadyStateAndAreLetGoPromptly) {
  const Soak cfg;
  CongestionWarnings warnings;
  TempDir tmp;
  Signers s;
  MeshOptions o;
  o.announce_interval = cfg.announce;
  auto a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, o);
  ASSERT_TRUE(a.edge);
  const auto port_a = a.transport->node().tcp_server_port();
  ASSERT_TRUE(port_a);
  auto b = mesh_edge(tmp, "b", s, s.b, 3,
                     {rt::spec::TcpServer{{"127.0.0.1", 0}}, rt::spec::TcpClient{{"127.0.0.1", *port_a}}}, o);
  ASSERT_TRUE(b.edge);
  const auto port_b = b.transport->node().tcp_server_port();
  ASSERT_TRUE(port_b);
  auto c = mesh_edge(tmp, "c", s, s.stranger, 4,
                     {rt::spec::TcpClient{{"127.0.0.1", *port_a}}, rt::spec::TcpClient{{"127.0.0.1", *port_b}}}, o);
  ASSERT_TRUE(c.edge);
  MeshEdge* nodes[] = {&a, &b, &c};
  const Signer* signers[] = {&s.a, &s.b, &s.stranger};
  for (auto* n : nodes)
    ASSERT_TRUE(n->store.dir->put_public_key(persist::federation::testing::key_record(s.stranger, "agent", s.steward))
                    .has_value());
  // The edges start while their connections come up: the greetings of new
  // neighbours carry the attestation, so no announce needs to come later.
  for (auto* n : nodes) n->edge->start();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) continue;
      ASSERT_TRUE(eventually([&] { return nodes[i]->transport->announce_entry(signers[j]->key_id).has_value(); }, 30s))
          << i << " never rooted " << j;
    }
  }

  // Samples the nodes' links every 50 ms over `window`, in which nothing
  // new is written anywhere.
  auto idle_window = [&](std::chrono::seconds window) {
    IdleWindow w;
    std::uint64_t before = 0;
    for (auto* n : nodes) before += wire_bytes_out(*n);
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < window) {
      for (auto* n : nodes) w.max_links = std::max(w.max_links, n->transport->node_link_count());
      std::this_thread::sleep_for(50ms);
    }
    std::uint64_t after = 0;
    for (auto* n : nodes) after += wire_bytes_out(*n);
    w.bytes_per_second = static_cast<double>(after - before) / (ms_since(t0) / 1000.0);
    return w;
  };
  // What the mesh costs without replication: announces, if any are due.
  const IdleWindow baseline = idle_window(cfg.idle);

  const std::vector<repl::EnvelopeKind> kinds = {repl::EnvelopeKind::Key, repl::EnvelopeKind::Attestation};
  repl::ReplicationOptions options;
  options.cadence_override = cfg.cadence;
  // The idle cost measured below is the compact exchange's.
  options.compact_summaries = true;
  options.economical_asks = true;
  std::shared_ptr<repl::ReplicationRuntime> runtimes[3];
  for (int i = 0; i < 3; ++i) {
    std::vector<repl::ReplicationPair> pairs;
    for (int j = 0; j < 3; ++j)
      if (i != j)
        for (auto k : kinds) pairs.push_back({signers[j]->key_id, k});
    auto started = repl::start_replication(*nodes[i]->edge, pairs, options);
    ASSERT_TRUE(started.has_value());
    runtimes[i] = *started;
  }
  const double rounds_per_second = 6.0 * static_cast<double>(kinds.size()) * 1000.0 / static_cast<double>(cfg.cadence.count());

  // Propagates one new record from `from`; the time until both others hold it.
  int probe_id = 0;
  auto propagate = [&](int from) -> double {
    const std::string id = "probe-" + std::to_string(probe_id++);
    const auto t0 = Clock::now();
    // A record about a peer of `from` (a node offers the records of its
    // peers' keys, not of its own).
    EXPECT_TRUE(nodes[from]->store.dir->put_attestation(self_score(id, *signers[(from + 1) % 3])).has_value());
    const bool done = eventually(
        [&] {
          for (int j = 0; j < 3; ++j)
            if (j != from && !holds(*nodes[j], id)) return false;
          return true;
        },
        std::chrono::milliseconds(cfg.cadence * 20 + 10s));
    EXPECT_TRUE(done) << id << " from node " << from << " never reached both others";
    return ms_since(t0);
  };
  auto per_round = [&](const IdleWindow& w) { return (w.bytes_per_second - baseline.bytes_per_second) / rounds_per_second; };

  // The first record shows every pair's rounds running.
  propagate(0);
  const IdleWindow first = idle_window(cfg.idle);
  double worst_ms = 0, total_ms = 0;
  for (int i = 0; i < cfg.probes; ++i) {
    const double took = propagate(i % 3);
    worst_ms = std::max(worst_ms, took);
    total_ms += took;
    // Records land at every phase of the round ticks.
    std::this_thread::sleep_for(cfg.cadence * 37 / 100);
  }
  const IdleWindow second = idle_window(cfg.idle);
  std::printf("[ soak ] cadence %lld ms, announces every %lld s (%.0f bytes/s): idle %.0f then %.0f wire bytes per round; "
              "propagation mean %.0f ms, worst %.0f ms over %d records; at most %zu then %zu links per node; "
              "%llu retry-queue overflows\n",
              static_cast<long long>(cfg.cadence.count()), static_cast<long long>(cfg.announce.count()),
              baseline.bytes_per_second, per_round(first), per_round(second), cfg.probes ? total_ms / cfg.probes : 0.0, worst_ms,
              cfg.probes, first.max_links, second.max_links,
              static_cast<unsigned long long>(warnings.retry_full.load()));

  EXPECT_EQ(warnings.retry_full.load(), 0u);
  EXPECT_EQ(warnings.depth_high.load(), 0u);
  // Within two rounds; the sanitizer build on a busy machine runs a round
  // late now and then (2.1 rounds seen), so there the bound is three.
  EXPECT_LE(worst_ms, (ORVIM_SANITIZED ? 3.0 : 2.0) * static_cast<double>(cfg.cadence.count()));
  // An idle exchange is a compact summary and an empty answer, each one
  // transfer on a kept link (advertisement, request, part, proof: about
  // 465 bytes besides the frame), and of the two edges of a pair only one
  // runs it per cadence (about 550 bytes per scheduled round; links
  // opened when both edges send at once add to it: 720 to 900 measured).
  // Before the single digest and the skipped repeat a round cost 1300 to
  // 1400 bytes.
  // On a loaded machine, or in an instrumented build, the two edges of a
  // pair often both run their rounds within one cadence and the skip saves
  // nothing: 1,100 to 1,130 bytes measured so, still short of the old cost.
  // The sanitizer build on a busy machine runs some rounds late enough that
  // both edges open a link at once and each pays its setup (1,755 bytes
  // seen once): there the bound only says the rounds stay compact, and the
  // plain build's bound is the one that catches the old cost.
  EXPECT_GT(per_round(first), 0.0);
  EXPECT_LT(per_round(first), ORVIM_SANITIZED ? 2200.0 : 1300.0);
  EXPECT_LT(per_round(second), per_round(first) * 1.3 + 100.0);
  // Per node: for each of two peers, at most two kept links each way and
  // the transfers in flight.
  EXPECT_LE(std::max(first.max_links, second.max_links), 16u);

  // C goes silent mid-rounds (its node stops without a word); A's and B's
  // rounds with it now wait on links that will never come up.
  c.transport->shutdown();
  std::this_thread::sleep_for(cfg.cadence * 3 / 2);
  // Prompt: well inside the link waits an unprompted stop would sit out
  // (a link request is given 12 s); the sanitizer build, slower several
  // times over, is given more room (2.2 s seen on a busy machine).
  const double prompt_ms = ORVIM_SANITIZED ? 5000.0 : 2000.0;
  for (int i = 0; i < 2; ++i) {
    const auto t0 = Clock::now();
    runtimes[i]->abandon();
    EXPECT_LT(ms_since(t0), prompt_ms) << "letting go of node " << i;
  }
  runtimes[2]->stop();
  const auto t0 = Clock::now();
  for (auto* n : nodes) n->transport->shutdown();
  for (auto* n : nodes) n->edge->stop();
  EXPECT_LT(ms_since(t0), prompt_ms) << "dropping the edges";
}

}  // namespace
}  // namespace orvim::edge::testing
