// Directory replication between two edges over the mesh transport on TCP
// loopback: the replication frames need the transport to name their sender.
#include <gtest/gtest.h>

#include "edge/replication/edge_replication.hpp"
#include "edge/tests/reticulum_support.hpp"

namespace orvim::edge::testing {
namespace {

using namespace std::chrono_literals;
namespace repl = replication;

persist::federation::Attestation self_score(std::string id, const Signer& by) {
  auto env = json::Value::object();
  env.set("dimension", json::Value::string("safety:v1"));
  return persist::federation::testing::attestation(std::move(id), by, by.key_id, "scores", std::move(env));
}

bool has_attestation(const MeshEdge& m, const std::string& id) {
  auto r = m.store.dir->get_attestation(id);
  return r && r->has_value();
}

// Once with each side rooting the other's announce, once with announces
// left unrooted and each side knowing the other only through its peer
// directory: either way the receiver names the sender of an identified
// link, which replication requires of every frame.
TEST(MeshReplication, TwoEdgesOverTheMeshConvergeARecordEachWay) {
  for (const bool root_announces : {true, false}) {
    SCOPED_TRACE(root_announces ? "rooted announces" : "peer directory only");
    TempDir tmp;
    Signers s;
    auto b_peers = std::make_shared<FakePeers>();
    auto a_peers = std::make_shared<FakePeers>();
    auto b = mesh_edge(tmp, "b", s, s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}},
                       {.peers = b_peers, .root_announces = root_announces});
    ASSERT_TRUE(b.edge);
    auto port = b.transport->node().tcp_server_port();
    ASSERT_TRUE(port.has_value());
    auto a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpClient{{"127.0.0.1", *port}}},
                       {.peers = a_peers, .root_announces = root_announces});
    ASSERT_TRUE(a.edge);
    // Built with the mesh transport's own builder hook: it is the edge's
    // transport and its concrete handle both.
    EXPECT_EQ(a.edge->reticulum_transport(), a.transport);
    EXPECT_EQ(a.edge->first_transport(), a.transport);
    if (!root_announces) {
      a_peers->known[s.b.key_id] = {b.transport->transport_public_key(), std::nullopt};
      b_peers->known[s.a.key_id] = {a.transport->transport_public_key(), std::nullopt};
    }
    // Each holds a record about the other: what a node offers are the
    // records of its peers' keys.
    ASSERT_TRUE(a.store.dir->put_attestation(self_score("att-b", s.b)).has_value());
    ASSERT_TRUE(b.store.dir->put_attestation(self_score("att-a", s.a)).has_value());

    a.edge->start();
    b.edge->start();
    repl::ReplicationOptions fast;
    fast.cadence_override = 200ms;
    fast.round_timeout = 3000ms;
    auto ra = repl::start_replication(*a.edge, {{s.b.key_id, repl::EnvelopeKind::Attestation}}, fast);
    auto rb = repl::start_replication(*b.edge, {{s.a.key_id, repl::EnvelopeKind::Attestation}}, fast);
    ASSERT_TRUE(ra.has_value());
    ASSERT_TRUE(rb.has_value());

    EXPECT_TRUE(eventually([&] { return has_attestation(b, "att-b") && has_attestation(a, "att-a"); }, 20s))
        << "B holds att-b: " << has_attestation(b, "att-b") << ", A holds att-a: " << has_attestation(a, "att-a");
    if (!root_announces) {
      EXPECT_FALSE(a.transport->announce_entry(s.b.key_id).has_value());
      EXPECT_FALSE(b.transport->announce_entry(s.a.key_id).has_value());
    }

    (*ra)->stop();
    (*rb)->stop();
    stop_mesh(a, b);
  }
}

}  // namespace
}  // namespace orvim::edge::testing
