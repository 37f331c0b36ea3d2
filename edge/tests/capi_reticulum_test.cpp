// The exported link, routing-table, blackhole and ratchet operations over
// edges that run the mesh transport on TCP loopback, called through their C
// symbols: one edge alone for the tables, the rule store and the ratchet,
// two edges that root each other for paths and links.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "edge/capi/edge_slot.hpp"
#include "edge/capi/frame.hpp"
#include "edge/capi/ops_support.hpp"
#include "edge/capi/records.hpp"
#include "edge/capi/orvim.h"
#include "edge/tests/capi_mesh_support.hpp"
#include "edge/tests/capi_support.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::edge::capi {
namespace {

using namespace std::chrono_literals;
namespace rt = orvim::edge::transport::reticulum;
namespace rns = orvim::reticulum;
using testing::mesh_edge;
using testing::Signers;
using testing::TempDir;
using namespace ffi_testing;

// A byte string in its buffer form.
ByteVec bytes_form(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  ByteVec v;
  v.reserve(4 + n);
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(n >> shift));
  for (std::size_t i = 0; i < n; ++i) v.push_back(b[i]);
  return v;
}
ByteVec hash_form(std::size_t n, std::uint8_t fill) {
  ByteVec raw(n, fill);
  return bytes_form(raw.data(), raw.size());
}
ByteVec opt_text(std::optional<std::string_view> t) {
  if (!t) return {0};
  ByteVec v = bytes_form(t->data(), t->size());
  v.insert(v.begin(), 1);
  return v;
}

// Reads results back in their buffer forms.
struct Reader {
  ByteVec v;
  std::size_t at = 0;
  std::uint32_t u32() {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | v.at(at++);
    return n;
  }
  std::uint64_t u64() {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | v.at(at++);
    return n;
  }
  std::uint8_t u8() { return v.at(at++); }
  ByteVec bytes() {
    const std::uint32_t n = u32();
    ByteVec out(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
    at += n;
    return out;
  }
  std::string str() {
    auto b = bytes();
    return {b.begin(), b.end()};
  }
  std::optional<std::string> opt_str() {
    if (u8() == 0) return std::nullopt;
    return str();
  }
  bool done() const { return at == v.size(); }
};

struct PathRow {
  ByteVec destination;
  std::optional<std::string> key_id;
  std::uint32_t hops;
  std::string transport_id, kind;
  ByteVec next_hop;
  std::string observed_at, expires_at;
};
PathRow read_path(Reader& r) {
  PathRow p;
  p.destination = r.bytes();
  p.key_id = r.opt_str();
  p.hops = r.u32();
  p.transport_id = r.str();
  p.kind = r.str();
  p.next_hop = r.bytes();
  p.observed_at = r.str();
  p.expires_at = r.str();
  return p;
}

// One edge on a TCP server interface, installed as the running edge.
testing::MeshEdge installed_edge(const TempDir& tmp, const Signers& s, bool with_rules = true) {
  testing::MeshOptions options;
  options.blackhole_rules = with_rules;
  auto r = mesh_edge(tmp, "r", s, s.a, 2, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, std::move(options));
  if (r.edge) install_edge_slot(r.edge);
  return r;
}

TEST(CapiReticulum, TablesOfOneEdgeAndTheRuleStore) {
  TempDir tmp;
  Signers s;
  auto r = installed_edge(tmp, s);
  ASSERT_TRUE(r.edge);
  OrvimCallStatus st = fresh();

  const auto tid = r.transport->node().transport_id();
  EXPECT_EQ(take(orvim_edge_op_routing_transport_id(&st)), bytes_form(tid.data(), tid.size()));
  EXPECT_LE(orvim_edge_op_routing_transport_uptime(&st), 1u);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);

  // Empty tables; a hash of the wrong length is no path, except where the
  // operation acts on it.
  const ByteVec none{0, 0, 0, 0};
  EXPECT_EQ(take(orvim_edge_op_routing_path_table(buf({0}), &st)), none);
  EXPECT_EQ(take(orvim_edge_op_routing_rate_table(&st)), none);
  EXPECT_EQ(take(orvim_edge_op_routing_announce_table(&st)), none);
  EXPECT_EQ(take(orvim_edge_op_routing_reverse_table(&st)), none);
  EXPECT_EQ(take(orvim_edge_op_routing_tunnels(&st)), none);
  EXPECT_EQ(take(orvim_edge_op_link_list(&st)), none);
  EXPECT_EQ(orvim_edge_op_link_count(&st), 0u);
  for (std::size_t n : {15u, 16u, 17u}) EXPECT_EQ(take(orvim_edge_op_routing_path_to(buf(hash_form(n, 1)), &st)), ByteVec{0});
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  orvim_edge_op_routing_path_drop(buf(hash_form(15, 1)), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_routing_path_drop(buf(hash_form(16, 1)), &st);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  // Refusals carry only their variant to the caller. A link operation logs
  // its detail for the operator; the routing and rule operations keep it to
  // themselves.
  std::mutex logged_mu;
  std::vector<std::string> logged;
  log::set_sink([&](const log::Event& e) {
    if (e.target != kOpsTarget) return;
    std::lock_guard lock(logged_mu);
    logged.emplace_back(e.message);
  });
  orvim_edge_op_routing_path_drop_via(buf(hash_form(17, 1)), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_routing_path_request(buf(hash_form(16, 1)), buf(opt_text("eth0")), &st);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  orvim_edge_op_routing_path_request(buf(hash_form(0, 1)), buf({0}), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);

  // Links: wrong lengths, an unrooted destination, an unknown link.
  orvim_edge_op_link_open(buf(hash_form(15, 1)), 0, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_link_open(buf(hash_form(16, 1)), 0, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_FOUND);
  orvim_edge_op_link_request(buf(hash_form(16, 2)), text("/x"), buf(none), 100, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_TRANSPORT);
  orvim_edge_op_link_request(buf(hash_form(8, 2)), text("/x"), buf(none), 100, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_link_teardown(buf(hash_form(16, 2)), &st);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);

  // Blackhole rules: checks before the store, the offset taken to UTC, an
  // upsert keeping added_at, pruning only what has lapsed.
  orvim_edge_op_routing_blackhole_add(buf(hash_form(0, 1)), buf(opt_text("not a time")), buf({0}), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 1)), buf(opt_text("tomorrow")), buf({0}), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_routing_blackhole_remove(buf(hash_form(0, 1)), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  log::clear_sink();
  {
    std::lock_guard lock(logged_mu);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "link_open"), 2);
    for (const auto& m : logged) EXPECT_FALSE(m.starts_with("routing_")) << m;
  }
  EXPECT_EQ(take(orvim_edge_op_routing_blackhole_list(&st)), none);

  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 1)), buf(opt_text("2030-01-01T02:00:00+02:00")),
                                      buf(opt_text("noisy")), &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 2)), buf(opt_text("2001-01-01T00:00:00Z")), buf({0}), &st);
  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 3)), buf({0}), buf({0}), &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  Reader listed{take(orvim_edge_op_routing_blackhole_list(&st))};
  ASSERT_EQ(listed.u32(), 3u);
  EXPECT_EQ(listed.bytes(), ByteVec(16, 1));
  EXPECT_EQ(listed.opt_str(), "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(listed.opt_str(), "noisy");
  const std::string added_at = listed.str();
  EXPECT_TRUE(added_at.ends_with("+00:00")) << added_at;
  EXPECT_EQ(listed.u64(), 0u);

  EXPECT_EQ(orvim_edge_op_routing_blackhole_prune_expired(&st), 1u);
  EXPECT_EQ(orvim_edge_op_routing_blackhole_prune_expired(&st), 0u);
  // Adding again replaces until and reason (now permanent), keeps added_at.
  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 1)), buf({0}), buf({0}), &st);
  orvim_edge_op_routing_blackhole_remove(buf(hash_form(16, 3)), &st);
  orvim_edge_op_routing_blackhole_remove(buf(hash_form(16, 9)), &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  Reader after{take(orvim_edge_op_routing_blackhole_list(&st))};
  ASSERT_EQ(after.u32(), 1u);
  EXPECT_EQ(after.bytes(), ByteVec(16, 1));
  EXPECT_EQ(after.opt_str(), std::nullopt);
  EXPECT_EQ(after.opt_str(), std::nullopt);
  EXPECT_EQ(after.str(), added_at);
  after.u64();
  EXPECT_TRUE(after.done());
  r.transport->shutdown();
}

// Seconds between two wall-clock texts, b - a.
double seconds_between(const std::string& a, const std::string& b) {
  auto x = parse_rfc3339(a), y = parse_rfc3339(b);
  EXPECT_TRUE(x.has_value()) << a;
  EXPECT_TRUE(y.has_value()) << b;
  if (!x || !y) return 0;
  return static_cast<double>(y->seconds - x->seconds) + (static_cast<double>(y->nanos) - x->nanos) / 1e9;
}

// Paths and rate entries put into the node's own tables, read through the
// records: node-clock times on the wall clock, the hop filter, a missing
// next hop, and a time beyond the calendar.
TEST(CapiReticulum, NodeTablesThroughTheirRecords) {
  TempDir tmp;
  Signers s;
  auto r = installed_edge(tmp, s);
  ASSERT_TRUE(r.edge);
  OrvimCallStatus st = fresh();
  auto& node = r.transport->node();
  rt::Hash16 via{};
  via.fill(0x77);
  const rns::DestinationHash past(rt::Hash16{1}), ahead(rt::Hash16{2}), beyond(rt::Hash16{3});
  // The rows are read some time after they are put in, a stall of a loaded
  // host included: a time the tables show relative to the reading may fall
  // short of the one put in by that much, never more.
  using SteadyClock = std::chrono::steady_clock;
  auto put = [&] {
    node.with_node([&](rns::ProtocolNode& p) {
      auto& store = *p.transport().storage;
      const std::uint64_t n = node.now_ms();
      store.insert_path(past, rns::PathEntry{{}, n - 1500, 0, std::nullopt, 0});
      store.insert_path(ahead, rns::PathEntry{{}, n + 90'250, 0, via, 5});
      store.insert_rate_entry(past, rns::RateEntry{n, 0, 3});
      store.insert_rate_entry(ahead, rns::RateEntry{n, n + 2500, 200});
    });
    return SteadyClock::now();
  };
  auto since = [](SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
  };
  auto near_after = [](double shown, double put_in, double stalled) {
    EXPECT_GE(shown, put_in - stalled - 0.25);
    EXPECT_LE(shown, put_in + 0.25);
  };

  // `past` has expired already, so the node's next timer culls it; that may
  // come between the insert and the reads on a loaded host. Such a round is
  // read again.
  std::optional<Reader> all, filtered;
  std::uint32_t listed = 0, kept = 0;
  double stalled = 0;
  ByteVec zero_hops{1, 0, 0, 0, 0};
  for (int round = 0; round < 50 && !(listed == 2 && kept == 1); ++round) {
    const auto put_at = put();
    all.emplace(take(orvim_edge_op_routing_path_table(buf({0}), &st)));
    ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
    filtered.emplace(take(orvim_edge_op_routing_path_table(buf(zero_hops), &st)));
    ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
    stalled = since(put_at);
    listed = all->u32();
    kept = filtered->u32();
  }
  ASSERT_EQ(listed, 2u);
  const PathRow p0 = read_path(*all), p1 = read_path(*all);
  EXPECT_TRUE(all->done());
  EXPECT_EQ(p0.destination, ByteVec(past.bytes.begin(), past.bytes.end()));
  EXPECT_EQ(p0.hops, 0u);
  EXPECT_TRUE(p0.next_hop.empty());
  EXPECT_EQ(p0.key_id, std::nullopt);
  EXPECT_EQ(p1.hops, 5u);
  EXPECT_EQ(p1.next_hop, ByteVec(16, 0x77));
  EXPECT_EQ(p0.observed_at, p1.observed_at);
  near_after(seconds_between(p0.observed_at, p0.expires_at), -1.5, stalled);
  near_after(seconds_between(p1.observed_at, p1.expires_at), 90.25, stalled);
  for (const auto& t : {p0.observed_at, p0.expires_at, p1.expires_at}) EXPECT_TRUE(t.ends_with("+00:00")) << t;

  ASSERT_EQ(kept, 1u);
  EXPECT_EQ(read_path(*filtered).hops, 0u);

  // The cull takes `past`'s rate entry with its path: read again as above.
  std::optional<Reader> read_rates;
  std::string now_text;
  double rates_stalled = 0;
  std::uint32_t rated = 0;
  for (int round = 0; round < 50 && rated != 2; ++round) {
    const auto put_at = put();
    read_rates.emplace(take(orvim_edge_op_routing_rate_table(&st)));
    ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
    now_text = boundary_time(utc_now());
    rates_stalled = since(put_at);
    rated = read_rates->u32();
  }
  ASSERT_EQ(rated, 2u);
  Reader& rates = *read_rates;
  EXPECT_EQ(rates.bytes(), ByteVec(past.bytes.begin(), past.bytes.end()));
  EXPECT_EQ(rates.u64(), 0u);
  EXPECT_EQ(rates.u32(), 3u);
  EXPECT_EQ(rates.opt_str(), std::nullopt);
  rates.bytes();
  EXPECT_EQ(rates.u64(), 0u);
  EXPECT_EQ(rates.u32(), 200u);
  auto blocked = rates.opt_str();
  ASSERT_TRUE(blocked.has_value());
  near_after(seconds_between(now_text, *blocked), 2.5, rates_stalled);
  EXPECT_TRUE(rates.done());

  // Drop by next hop takes the path through it and only that one (read
  // again, like the tables above, should the cull have taken `past`).
  std::uint32_t left = 0;
  for (int round = 0; round < 50 && left != 1; ++round) {
    put();
    orvim_edge_op_routing_path_drop_via(buf(bytes_form(via.data(), via.size())), &st);
    ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
    left = Reader{take(orvim_edge_op_routing_path_table(buf({0}), &st))}.u32();
  }
  EXPECT_EQ(left, 1u);

  // An expiry the calendar cannot hold is a fault, not a wrapped date.
  node.with_node([&](rns::ProtocolNode& p) {
    p.transport().storage->insert_path(beyond, rns::PathEntry{{}, std::numeric_limits<std::uint64_t>::max(), 0,
                                                              std::nullopt, 1});
  });
  orvim_edge_op_routing_path_to(buf(bytes_form(beyond.bytes.data(), beyond.bytes.size())), &st);
  EXPECT_EQ(failure(st), "`DateTime + TimeDelta` overflowed");
  r.transport->shutdown();
}

TEST(CapiReticulum, RatchetOfTheAnnouncedDestination) {
  TempDir tmp;
  Signers s;
  auto r = installed_edge(tmp, s);
  ASSERT_TRUE(r.edge);
  OrvimCallStatus st = fresh();

  // The edge's destinations are registered without ratchets.
  EXPECT_EQ(take_text(orvim_edge_op_current_ratchet_id(&st)), "");
  EXPECT_EQ(take_text(orvim_edge_op_last_rotation_at(&st)), "1970-01-01T00:00:00+00:00");

  // Switched on, the next announce half an hour of node time later rotates:
  // the id is the new key's, the time that node time on the wall clock.
  std::string want_id;
  const rns::DestinationHash announced(r.transport->announce_destination());
  const std::uint64_t rotate_at = r.transport->node().now_ms() + rns::kRatchetIntervalMs;
  r.transport->node().with_node([&](rns::ProtocolNode& node) {
    rns::Destination* d = node.registered_destination(announced);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->set_ratchets_enabled(true).has_value());
    rns::OsRandomSource rng;
    ASSERT_TRUE(d->announce(std::nullopt, rng, rotate_at).has_value());
    ASSERT_EQ(d->ratchets().size(), 1u);
    const auto id = rns::ratchet_id(d->ratchets().front().public_key);
    want_id = hex_encode(ByteSpan(id.data(), id.size()));
  });
  EXPECT_EQ(want_id.size(), 20u);
  EXPECT_EQ(take_text(orvim_edge_op_current_ratchet_id(&st)), want_id);
  const std::string rotated = take_text(orvim_edge_op_last_rotation_at(&st));
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  auto parsed = parse_rfc3339(rotated);
  ASSERT_TRUE(parsed.has_value()) << rotated;
  const std::int64_t expected = utc_now().seconds + static_cast<std::int64_t>(rns::kRatchetIntervalMs / 1000);
  EXPECT_LE(std::llabs(parsed->seconds - expected), 5) << rotated;
  r.transport->shutdown();
}

TEST(CapiReticulum, WithoutARuleStoreTheBlackholeOperationsRefuse) {
  TempDir tmp;
  Signers s;
  auto r = installed_edge(tmp, s, /*with_rules=*/false);
  ASSERT_TRUE(r.edge);
  OrvimCallStatus st = fresh();
  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 1)), buf({0}), buf({0}), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_routing_blackhole_list(&st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_routing_blackhole_remove(buf(hash_form(16, 1)), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  orvim_edge_op_routing_blackhole_prune_expired(&st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_INVALID_ARGUMENT);
  r.transport->shutdown();
}

// The rule operations on each back end's store: an offset taken to UTC, a
// damaged (negative) hit count listed as 0, an upsert keeping added_at,
// pruning only what has lapsed.
enum class RuleStore { Sqlite, Postgres };
class CapiRuleStores : public ::testing::TestWithParam<RuleStore> {};

TEST_P(CapiRuleStores, RulesThroughTheCInterface) {
  namespace pg = persist::store::postgres;
  TempDir tmp;
  Signers s;
  testing::MeshOptions options;
  std::unique_ptr<pg::testing::ScratchDatabase> db;
  std::shared_ptr<pg::PostgresDirectory> pg_dir;
  if (GetParam() == RuleStore::Postgres) {
    const auto server = pg::testing::server_dsn();
    if (!server) GTEST_SKIP() << pg::testing::kNoServer;
    db = std::make_unique<pg::testing::ScratchDatabase>(*server);
    auto opened = pg::open_postgres_store(db->dsn());
    ASSERT_TRUE(opened) << opened.error().message;
    pg_dir = pg::PostgresDirectory::create(opened->backend);
    options.rules = pg_dir;
  }
  auto r = mesh_edge(tmp, "r", s, s.a, 2, {rt::spec::TcpServer{{"127.0.0.1", 0}}}, std::move(options));
  ASSERT_TRUE(r.edge);
  install_edge_slot(r.edge);
  const auto damage = [&](std::string_view sql_tail) {
    if (GetParam() == RuleStore::Sqlite) {
      auto n = r.store.backend->connection()->lock()->execute("UPDATE blackhole_rules SET " + std::string(sql_tail));
      ASSERT_TRUE(n.has_value());
    } else {
      auto c = pg::testing::connect_patiently(db->dsn());
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE(c->exec_script("UPDATE rododazaz.blackhole_rules SET " + std::string(sql_tail)).has_value());
    }
  };
  OrvimCallStatus st = fresh();
  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 1)), buf(opt_text("2030-01-01T00:00:00.5+02:00")),
                                      buf(opt_text("noisy")), &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS) << variant(st);
  damage("hits = -5");
  Reader listed{take(orvim_edge_op_routing_blackhole_list(&st))};
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  ASSERT_EQ(listed.u32(), 1u);
  EXPECT_EQ(listed.bytes(), ByteVec(16, 1));
  EXPECT_EQ(listed.opt_str(), "2029-12-31T22:00:00.500+00:00");
  EXPECT_EQ(listed.opt_str(), "noisy");
  const std::string added_at = listed.str();
  EXPECT_EQ(listed.u64(), 0u) << "a negative count is listed as no hits";
  EXPECT_TRUE(listed.done());

  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 2)), buf(opt_text("2001-01-01T00:00:00-01:30")), buf({0}), &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(orvim_edge_op_routing_blackhole_prune_expired(&st), 1u);
  EXPECT_EQ(orvim_edge_op_routing_blackhole_prune_expired(&st), 0u);
  orvim_edge_op_routing_blackhole_add(buf(hash_form(16, 1)), buf({0}), buf({0}), &st);
  Reader again{take(orvim_edge_op_routing_blackhole_list(&st))};
  ASSERT_EQ(again.u32(), 1u);
  again.bytes();
  EXPECT_EQ(again.opt_str(), std::nullopt);
  EXPECT_EQ(again.opt_str(), std::nullopt);
  EXPECT_EQ(again.str(), added_at);
  orvim_edge_op_routing_blackhole_remove(buf(hash_form(16, 1)), &st);
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(take(orvim_edge_op_routing_blackhole_list(&st)), (ByteVec{0, 0, 0, 0}));
  r.transport->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Backends, CapiRuleStores, ::testing::Values(RuleStore::Sqlite, RuleStore::Postgres),
                         [](const auto& p) { return p.param == RuleStore::Sqlite ? "Sqlite" : "Postgres"; });

// Two edges rooted in each other over TCP loopback, A's in the edge slot.
class CapiTwoEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.rooted);
    install_edge_slot(pair.a.edge);
  }
  TempDir tmp;
  Signers s;
  testing::RootedPair pair = testing::rooted_pair(tmp, s);
};

// B's node is busy until A's establishment timeout has passed: A re-keys the
// link under a new id, and B's answer to the retry establishes it. The
// caller keeps the id link_open gave, and a request on it goes out on the
// link (here B serves no such path, so it runs to its deadline) instead of
// being refused at once as an unknown link.
TEST_F(CapiTwoEdges, ARequestCarriesOnALinkReKeyedByAnEstablishmentRetry) {
  auto& a = pair.a;
  auto& b = pair.b;
  OrvimCallStatus st = fresh();
  const auto b_dest = b.transport->announce_destination();
  std::atomic<bool> held{false};
  std::thread busy([&] { testing::hold_until_link_retried(*b.transport, *a.transport, held); });
  while (!held) std::this_thread::sleep_for(1ms);
  ByteVec link = take(orvim_edge_op_link_open(buf(bytes_form(b_dest.data(), b_dest.size())), 30'000, &st));
  busy.join();
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS) << variant(st);
  ASSERT_EQ(link.size(), 20u);
  const auto given = rns::LinkId::from_span(ByteSpan(link.data() + 4, 16));
  const bool rekeyed = a.transport->node().with_node([&](rns::ProtocolNode& n) {
    const rns::Link* l = n.find_link(given);
    return l && l->link_id != given;
  });
  ASSERT_TRUE(rekeyed) << "the link was established without a retry; the test proves nothing";

  const auto before = std::chrono::steady_clock::now();
  orvim_edge_op_link_request(buf(link), text("/nothing"), buf({0, 0, 0, 1, 0xc0}), 500, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_TRANSPORT);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms) << "refused at once: the request never left";
  a.transport->shutdown();
  b.transport->shutdown();
}

TEST_F(CapiTwoEdges, PathsAndALinkBetweenTwoRootedEdges) {
  auto& a = pair.a;
  auto& b = pair.b;
  OrvimCallStatus st = fresh();
  const auto b_dest = b.transport->announce_destination();
  const ByteVec b_dest_form = bytes_form(b_dest.data(), b_dest.size());

  // The path to B's announced destination, named by B's key id.
  const auto a_tid = a.transport->node().transport_id();
  Reader table{take(orvim_edge_op_routing_path_table(buf({0}), &st))};
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  const std::uint32_t n = table.u32();
  ASSERT_GE(n, 1u);
  std::optional<PathRow> to_b;
  std::string observed;
  for (std::uint32_t i = 0; i < n; ++i) {
    PathRow row = read_path(table);
    EXPECT_EQ(row.transport_id, hex_encode(a_tid));
    EXPECT_EQ(row.kind, "reticulum");
    if (i == 0) observed = row.observed_at;
    EXPECT_EQ(row.observed_at, observed);
    if (row.destination == ByteVec(b_dest.begin(), b_dest.end())) to_b = row;
  }
  EXPECT_TRUE(table.done());
  ASSERT_TRUE(to_b.has_value());
  EXPECT_EQ(to_b->key_id, s.b.key_id);
  EXPECT_GT(to_b->expires_at, to_b->observed_at);
  Reader one{take(orvim_edge_op_routing_path_to(buf(b_dest_form), &st))};
  ASSERT_EQ(one.u8(), 1);
  EXPECT_EQ(read_path(one).key_id, s.b.key_id);
  // max_hops below every path's hop count filters all of them out.
  ByteVec limit{1, 0, 0, 0, 0};
  Reader filtered{take(orvim_edge_op_routing_path_table(buf(limit), &st))};
  for (std::uint32_t i = 0, m = filtered.u32(); i < m; ++i) EXPECT_EQ(read_path(filtered).hops, 0u);

  // A link to B: opened, listed, counted, and closed.
  ByteVec link = take(orvim_edge_op_link_open(buf(b_dest_form), 10'000, &st));
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS) << variant(st);
  ASSERT_EQ(link.size(), 20u);
  EXPECT_EQ(orvim_edge_op_link_count(&st), 1u);
  Reader links{take(orvim_edge_op_link_list(&st))};
  ASSERT_EQ(links.u32(), 1u);
  EXPECT_EQ(links.bytes(), ByteVec(link.begin() + 4, link.end()));
  EXPECT_EQ(links.bytes(), ByteVec(b_dest.begin(), b_dest.end()));
  EXPECT_EQ(links.u32(), 2u);
  EXPECT_LE(links.u64(), 10u);
  EXPECT_EQ(links.u8() + links.u8() + links.u8(), 0);
  const std::uint32_t mtu = links.u32(), mdu = links.u32();
  EXPECT_GT(mtu, 0u);
  EXPECT_EQ(mdu, (mtu - 68) / 16 * 16 - 1);
  EXPECT_EQ(links.str(), "orvim-rns-v1");
  EXPECT_EQ(links.str(), "ReticulumTransport");
  EXPECT_TRUE(links.done());

  // B serves no request path: the request ends at its deadline.
  const auto before = std::chrono::steady_clock::now();
  orvim_edge_op_link_request(buf(link), text("/nothing"), buf({0, 0, 0, 1, 0xc0}), 300, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_TRANSPORT);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);

  // A teardown lets a request still out finish, but for half a second at
  // most: then it closes the link anyway. The request's own 8 s leave a
  // loaded host's late threads room below them.
  constexpr std::uint64_t kOutFor = 8000;
  std::thread waiting([&] {
    OrvimCallStatus wst = fresh();
    orvim_edge_op_link_request(buf(link), text("/nothing"), buf({0, 0, 0, 1, 0xc0}), kOutFor, &wst);
    EXPECT_EQ(variant(wst), ORVIM_EDGE_ERROR_TRANSPORT);
  });
  // The teardown starts once the node holds the request, however late the
  // thread got to it (the earlier request, of 300 ms, is told apart by its
  // timeout).
  const auto out_by = std::chrono::steady_clock::now() + 30s;
  bool out = false;
  while (!out && std::chrono::steady_clock::now() < out_by) {
    out = a.transport->node().with_node([&](rns::ProtocolNode& node) {
      for (const auto& [id, pending] : node.pending_requests())
        if (pending.timeout_ms == kOutFor) return true;
      return false;
    });
    if (!out) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(out) << "the request never went out";
  const auto closing = std::chrono::steady_clock::now();
  orvim_edge_op_link_teardown(buf(link), &st);
  const auto took = std::chrono::steady_clock::now() - closing;
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 6000ms);  // not the request's whole 8 s
  EXPECT_EQ(orvim_edge_op_link_count(&st), 0u);
  waiting.join();

  // A's dialling interface has carried the announce and the link, yet its
  // statistics record is the interface as started: every counter absent
  // (unknown), none a zero that never moves.
  std::uint64_t carried = 0;
  for (const auto& i : a.transport->node().interfaces()) carried += i.rx_bytes + i.tx_bytes;
  EXPECT_GT(carried, 0u);
  ByteVec handle(8, 0);
  const ByteVec mesh = bytes_form("mesh", 4);
  handle.insert(handle.end(), mesh.begin(), mesh.end());
  Reader stats{take(orvim_edge_op_transport_stats(buf(handle), &st))};
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS);
  EXPECT_TRUE(stats.str().starts_with("tcp-client-127.0.0.1:"));
  EXPECT_EQ(stats.str(), "TCPClientInterface");
  EXPECT_EQ(stats.str(), "online");
  EXPECT_EQ(stats.u8(), 1);
  EXPECT_EQ(stats.u8(), 0) << "counter_1";
  EXPECT_EQ(stats.str(), "full");
  EXPECT_EQ(stats.u64(), 0u);
  EXPECT_EQ(stats.u64(), 0u);
  // extra_u32, counter_2, detail, then counter_3 to counter_8.
  for (int field = 9; field <= 17; ++field) EXPECT_EQ(stats.u8(), 0) << "field " << field;
  EXPECT_TRUE(stats.done());

  // From a worker of the engine's runtime the same call completes while the
  // runtime's other work keeps running.
  auto runtime = persist::engine::Runtime::create(2);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<bool> other_ran{false};
  ByteVec from_worker;
  auto task = (*runtime)->spawn([&] {
    OrvimCallStatus wst = fresh();
    from_worker = take(orvim_edge_op_routing_path_to(buf(b_dest_form), &wst));
  });
  auto other = (*runtime)->spawn([&] { other_ran = true; });
  ASSERT_TRUE(task.wait_for(10s));
  ASSERT_TRUE(other.wait_for(10s));
  EXPECT_TRUE(other_ran);
  ASSERT_FALSE(from_worker.empty());
  EXPECT_EQ(from_worker[0], 1);

  // A close the stopped driver cannot send still tears the link down: the
  // call succeeds and the link is not left counted.
  ByteVec second = take(orvim_edge_op_link_open(buf(b_dest_form), 10'000, &st));
  ASSERT_EQ(st.code, ORVIM_CALL_SUCCESS) << variant(st);
  a.transport->shutdown();
  orvim_edge_op_link_teardown(buf(second), &st);
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS) << variant(st);
  EXPECT_EQ(orvim_edge_op_link_count(&st), 0u);

  pair.shutdown();
}

}  // namespace
}  // namespace orvim::edge::capi
