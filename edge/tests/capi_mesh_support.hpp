// Edges that run the mesh transport on TCP loopback, for the C interface
// tests: one edge alone, or two that root each other (A dials B's server
// and has B's announce). Shared by the C++ tests and the test-only fixture
// that C and ctypes programs start.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "edge/tests/edge_support.hpp"
#include "edge/transport/reticulum/transport.hpp"

namespace orvim::edge::testing {

namespace rt = orvim::edge::transport::reticulum;

struct MeshEdge {
  Node store;
  std::shared_ptr<rt::ReticulumTransport> transport;
  std::shared_ptr<Edge> edge;
};

// An edge over its own store with one Reticulum transport on `specs`; the
// directory also serves as the blackhole rule store unless `with_rules` is
// false. `edge` is null when anything failed.
inline MeshEdge mesh_edge(const TempDir& tmp, const std::string& name, const Signers& s, const Signer& self,
                          std::uint8_t tag, std::vector<rt::InterfaceSpec> specs, bool with_rules = true) {
  using namespace std::chrono_literals;
  MeshEdge m;
  m.store = open_node_store(tmp.file(name + ".db"), s);
  auto config = rt::ReticulumTransportConfig::make(tmp.file(name + "/transport.id"), self.key_id);
  config.interfaces = std::move(specs);
  config.announce_interval = 1s;
  rt::ReticulumTransportDeps deps;
  deps.rooting_source = make_directory_rooting_source(m.store.dir);
  if (with_rules) deps.blackhole_rules = m.store.dir;
  deps.federation_signer = identity_of(self, tag);
  auto started = rt::ReticulumTransport::start(std::move(config), std::move(deps));
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
  if (!started) return m;
  m.transport = *started;
  auto built = Edge::build(EdgeBuilder()
                               .with_directory(make_directory_key_source(m.store.dir))
                               .with_federation_directory(m.store.dir)
                               .with_outbound_queue(m.store.queue)
                               .with_local_signer(identity_of(self, tag))
                               .with_transport(m.transport));
  EXPECT_TRUE(built.has_value());
  if (built) m.edge = *built;
  return m;
}

// Edge A (signer `s.a`) dialling edge B (`s.b`) over TCP loopback, both
// started; `rooted` tells whether A had B's announce within 30 s.
struct RootedPair {
  MeshEdge a, b;
  bool rooted = false;
  void shutdown() {
    if (a.transport) a.transport->shutdown();
    if (b.transport) b.transport->shutdown();
  }
};
inline RootedPair rooted_pair(const TempDir& tmp, const Signers& s) {
  using namespace std::chrono_literals;
  RootedPair p;
  p.b = mesh_edge(tmp, "b", s, s.b, 3, {rt::spec::TcpServer{{"127.0.0.1", 0}}});
  if (!p.b.edge) return p;
  auto port = p.b.transport->node().tcp_server_port();
  if (!port) return p;
  p.a = mesh_edge(tmp, "a", s, s.a, 2, {rt::spec::TcpClient{{"127.0.0.1", *port}}});
  if (!p.a.edge) return p;
  p.a.edge->start();
  p.b.edge->start();
  p.rooted = eventually([&] { return p.a.transport->announce_entry(s.b.key_id).has_value(); }, 30s);
  return p;
}

}  // namespace orvim::edge::testing
