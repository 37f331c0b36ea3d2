// The road of one message over the real mesh runtime: two nodes on TCP
// loopback, each edge over its own SQLite store. A's envelope travels as a
// resource over a link to B, whose edge verifies and dispatches it. The
// transport here is a minimal link carrier for the test; the full mesh
// transport (announces, path resolution, link reuse) is its own component.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "edge/tests/edge_support.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-std/driver/node.hpp"

namespace orvim::reticulum::std_ {
namespace {

using namespace std::chrono_literals;

template <class E>
std::optional<E> wait_for(ReticulumNode& n, std::chrono::milliseconds wait,
                          std::function<bool(const E&)> pred = [](const E&) { return true; }) {
  auto e = n.wait_event(
      [&](const NodeEvent& ev) {
        auto* p = std::get_if<E>(&ev);
        return p && pred(*p);
      },
      wait);
  if (!e) return std::nullopt;
  return std::get<E>(*e);
}

// Sends each envelope as one resource over an established link and reports
// delivery once the sender side completes.
class LinkCarrier final : public edge::EdgeTransport {
 public:
  LinkCarrier(ReticulumNode* node, std::optional<LinkId> link) : node_(node), link_(link) {}
  std::string_view id() const override { return "mesh-test"; }
  Result<edge::SendOutcome, edge::TransportError> send(std::string_view, ByteSpan envelope) override {
    if (!link_) return unexpected(edge::TransportError::unreachable("no link"));
    std::lock_guard lock(mu_);
    bool submitted = false;
    node_->with_node([&](ProtocolNode& p) {
      auto r = p.send_resource(*link_, Bytes(envelope.begin(), envelope.end()), std::nullopt, false);
      if (!r) return;
      submitted = node_->submit(std::move(r->second)).has_value();
    });
    if (!submitted) return unexpected(edge::TransportError::io("resource not started"));
    if (!wait_for<node_event::ResourceCompleted>(*node_, 30s, [](const auto& e) { return e.is_sender; })) {
      return unexpected(edge::TransportError::timeout(30));
    }
    return edge::SendOutcome::delivered();
  }
  Result<void, edge::TransportError> listen(edge::InboundSink) override { return {}; }

 private:
  ReticulumNode* node_;
  std::optional<LinkId> link_;
  std::mutex mu_;
};

std::unique_ptr<ReticulumNode> make_mesh_node(const std::filesystem::path& dir, InterfaceConfig iface) {
  ReticulumNodeBuilder b;
  b.storage_path = dir;
  b.enable_transport = false;
  b.config = Config{};
  b.interfaces = {std::move(iface)};
  auto n = b.build();
  EXPECT_TRUE(n) << (n ? "" : n.error().message);
  return n ? std::move(*n) : nullptr;
}

TEST(EdgeOverMesh, InlineTextFromAIsVerifiedByBOverTcpLoopback) {
  edge::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("rns-a"));
  std::filesystem::create_directories(tmp.file("rns-b"));
  InterfaceConfig server;
  server.type = "TCPServerInterface";
  server.listen_ip = "127.0.0.1";
  server.listen_port = 0;
  auto nb = make_mesh_node(tmp.file("rns-b"), server);
  ASSERT_TRUE(nb);
  InterfaceConfig client;
  client.type = "TCPClientInterface";
  client.target_host = "127.0.0.1";
  client.target_port = *nb->tcp_server_port();
  client.reconnect_interval_secs = 1;
  auto na = make_mesh_node(tmp.file("rns-a"), client);
  ASSERT_TRUE(na);

  // B serves a destination; A learns its path and opens a link.
  auto id = Identity::from_private_key_bytes(nb->identity().private_key_bytes()->view());
  auto dest = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "orvim", {"edge"});
  dest->set_accepts_links(true);
  const DestinationHash d = dest->hash();
  nb->with_node([&](ProtocolNode& p) { p.register_destination(std::move(*dest)); });
  bool path = false;
  for (int i = 0; i < 20 && !path; ++i) {
    nb->with_node([&](ProtocolNode& p) { nb->submit(std::move(*p.announce_destination(d))); });
    path = wait_for<node_event::AnnounceReceived>(*na, 1s, [&](const auto& e) {
             return e.announce.destination_hash == d;
           }).has_value();
  }
  ASSERT_TRUE(path);
  LinkId link;
  na->with_node([&](ProtocolNode& p) {
    auto r = p.open_link(d, nb->identity().ed25519_public());
    link = r.link_id;
    na->submit(std::move(r.output));
  });
  auto req = wait_for<node_event::LinkRequest>(*nb, 10s);
  ASSERT_TRUE(req);
  nb->with_node([&](ProtocolNode& p) {
    nb->submit(std::move(*p.accept_link(req->link_id)));
    p.set_resource_strategy(req->link_id, resource_strategy::AcceptAll);
  });
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(*na, 10s));

  // The two edges, each over its own store.
  edge::testing::Signers s;
  auto hub = std::make_shared<edge::testing::LoopbackHub>();
  edge::EdgeConfig quiet;
  quiet.acknowledge_inline_text = false;
  auto a = edge::testing::make_node(tmp.file("a.db"), s, s.a, 2, hub);
  auto b = edge::testing::make_node(tmp.file("b.db"), s, s.b, 3, hub, quiet);
  auto a_edge = edge::Edge::build(edge::EdgeBuilder()
                                      .with_directory(edge::make_directory_key_source(a.dir))
                                      .with_outbound_queue(a.queue)
                                      .with_local_signer(edge::testing::identity_of(s.a, 2))
                                      .with_transport(std::make_shared<LinkCarrier>(na.get(), link)));
  ASSERT_TRUE(a_edge.has_value());
  std::string got;
  b.edge->register_handler(edge::MessageType::InlineText, [&](const edge::VerifiedEnvelope& v) -> Result<void, std::string> {
    got = v.envelope.body;
    return {};
  });

  auto sent = (*a_edge)->send(s.b.key_id, edge::InlineTextBody{"over the mesh"});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(*sent, edge::SendReport::Delivered);

  auto arrived = wait_for<node_event::ResourceCompleted>(*nb, 30s, [](const auto& e) { return !e.is_sender; });
  ASSERT_TRUE(arrived);
  auto verified = b.edge->dispatch_inbound(edge::ListenerEvent{arrived->data, std::nullopt, "mesh-test", utc_now()});
  ASSERT_TRUE(verified.has_value()) << verified.error().display();
  EXPECT_EQ(got, "{\"text\":\"over the mesh\"}");
  EXPECT_EQ(verified->envelope.signing_key_id, s.a.key_id);

  na->shutdown();
  nb->shutdown();
}

}  // namespace
}  // namespace orvim::reticulum::std_
