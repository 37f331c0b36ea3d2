// Two edges that run the mesh transport on TCP loopback and root each other
// (A dials B's server and has B's announce), for the C interface tests: the
// C++ tests and the test-only fixture that C and ctypes programs start.
#pragma once

#include <chrono>

#include "edge/tests/reticulum_support.hpp"

namespace orvim::edge::testing {

// Edge A (signer `s.a`) dialling edge B (`s.b`) over TCP loopback, both
// started; `rooted` tells whether A had B's announce within 30 s.
struct RootedPair {
  MeshEdge a, b;
  bool rooted = false;
  // The transports stop first, so a send or listen in progress returns;
  // then the edges join their threads.
  void shutdown() {
    if (a.transport) a.transport->shutdown();
    if (b.transport) b.transport->shutdown();
    if (a.edge) a.edge->stop();
    if (b.edge) b.edge->stop();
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
