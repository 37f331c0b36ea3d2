// Test-only fixture behind fixture.h: the two mesh edges the C++ tests use,
// started for a caller that cannot build an edge itself.
#include "edge/tests/capi_fixture/fixture.h"

#include <algorithm>
#include <memory>

#include "edge/capi/edge_slot.hpp"
#include "edge/tests/capi_mesh_support.hpp"

namespace {

using namespace orvim::edge::testing;

struct Running {
  TempDir tmp;
  Signers signers;
  RootedPair pair;
};
std::unique_ptr<Running> g_running;

}  // namespace

extern "C" int fixture_start(void) {
  if (g_running) return 0;
  auto r = std::make_unique<Running>();
  r->pair = rooted_pair(r->tmp, r->signers);
  if (!r->pair.rooted) {
    r->pair.shutdown();
    return 1;
  }
  orvim::edge::capi::install_edge_slot(r->pair.a.edge);
  g_running = std::move(r);
  return 0;
}

extern "C" void fixture_stop(void) {
  if (!g_running) return;
  g_running->pair.shutdown();
  g_running.reset();
}

extern "C" void fixture_peer_destination(uint8_t out[16]) {
  if (!g_running) {
    std::fill(out, out + 16, 0);
    return;
  }
  const auto& d = g_running->pair.b.transport->announce_destination();
  std::copy(d.begin(), d.end(), out);
}
