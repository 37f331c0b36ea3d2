// The road of one message over the real mesh runtime: two nodes on TCP
// loopback, each edge over its own SQLite store. A's envelope travels as one
// encrypted link packet (it fits the TCP link's MDU) to B, whose edge
// verifies and dispatches it.
#include <gtest/gtest.h>

#include "edge/tests/edge_support.hpp"
#include "edge/tests/mesh_support.hpp"

namespace orvim::edge::testing {
namespace {

using namespace std::chrono_literals;

TEST(EdgeOverMesh, InlineTextFromAIsVerifiedByBOverTcpLoopback) {
  TempDir tmp;
  auto mesh = connect_mesh_pair(tmp.file("rns-a"), tmp.file("rns-b"));
  ASSERT_TRUE(mesh.has_value());

  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  EdgeConfig quiet;
  quiet.acknowledge_inline_text = false;
  auto a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
  auto b = make_node(tmp.file("b.db"), s, s.b, 3, hub, quiet);
  auto a_edge = Edge::build(EdgeBuilder()
                                .with_directory(make_directory_key_source(a.dir))
                                .with_outbound_queue(a.queue)
                                .with_local_signer(identity_of(s.a, 2))
                                .with_transport(std::make_shared<LinkCarrier>(mesh->a.get(), mesh->link)));
  ASSERT_TRUE(a_edge.has_value());
  std::string got;
  b.edge->register_handler(MessageType::InlineText, [&](const VerifiedEnvelope& v) -> Result<void, std::string> {
    got = v.envelope.body;
    return {};
  });

  auto sent = (*a_edge)->send(s.b.key_id, InlineTextBody{"over the mesh"});
  ASSERT_TRUE(is_delivered(sent)) << sent.display();

  auto arrived = wait_for_envelope(*mesh->b, 30s);
  ASSERT_TRUE(arrived);
  auto verified = b.edge->dispatch_inbound(ListenerEvent{*arrived, std::nullopt, "mesh-link", utc_now()});
  ASSERT_TRUE(verified.has_value()) << verified.error().display();
  EXPECT_EQ(got, "{\"text\":\"over the mesh\"}");
  EXPECT_EQ(verified->envelope.signing_key_id, s.a.key_id);

  mesh->a->shutdown();
  mesh->b->shutdown();
}

}  // namespace
}  // namespace orvim::edge::testing
