// Fixture of the tests over the mesh transport: an edge over its own SQLite
// store whose transport is the Reticulum transport on the interfaces given
// (TCP loopback in the tests), and a peer directory the test fills in.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edge/tests/edge_support.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "reticulum-core/crypto/identity.hpp"

namespace orvim::edge::testing {

namespace rt = transport::reticulum;

struct MeshEdge {
  Node store;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(64);
  std::shared_ptr<rt::ReticulumTransport> transport;
  std::shared_ptr<Edge> edge;
};

struct FakePeers final : rt::PeerDirectory {
  std::mutex mu;
  std::map<std::string, std::pair<std::array<std::uint8_t, 64>, std::optional<std::array<std::uint8_t, 32>>>> known;
  std::optional<std::array<std::uint8_t, 64>> transport_identity(std::string_view key_id) override {
    std::lock_guard lock(mu);
    auto it = known.find(std::string(key_id));
    if (it == known.end()) return std::nullopt;
    return it->second.first;
  }
  std::optional<std::array<std::uint8_t, 32>> federation_pubkey(std::string_view key_id) override {
    std::lock_guard lock(mu);
    auto it = known.find(std::string(key_id));
    if (it == known.end()) return std::nullopt;
    return it->second.second;
  }
  std::optional<std::string> key_id_for_identity(const rt::Hash16& identity_hash) override {
    std::lock_guard lock(mu);
    for (const auto& [key, keys] : known) {
      const auto& pk = keys.first;
      if (orvim::reticulum::identity_hash_from_keys(ByteSpan(pk).first(32), ByteSpan(pk).subspan(32)) == identity_hash) {
        return key;
      }
    }
    return std::nullopt;
  }
};

struct MeshOptions {
  std::shared_ptr<rt::PeerDirectory> peers;
  bool acknowledge = false;
  rt::HybridPolicy policy;
  std::function<void(persist::federation::KeyRecord&)> tweak;
  // Off: announces are dropped unrooted, peers are known only through `peers`.
  bool root_announces = true;
  // Set: announces are rooted through it instead of the edge's directory.
  std::shared_ptr<RootingSource> rooting;
  // Off: the transport has no blackhole rule store.
  bool blackhole_rules = true;
  // Set: the rule store in place of the edge's directory.
  std::shared_ptr<persist::federation::BlackholeRules> rules;
  std::chrono::seconds announce_interval{1};
  std::chrono::milliseconds idle_link_linger{60000};
  std::chrono::milliseconds max_link_age{600000};
  // Set: unresolvable destinations are parked here (the fallback switched on).
  std::shared_ptr<StoreAndForward> store_and_forward;
};

inline MeshEdge mesh_edge(const TempDir& tmp, const std::string& name, const Signers& s, const Signer& self,
                   std::uint8_t tag, std::vector<rt::InterfaceSpec> specs, MeshOptions options = {}) {
  MeshEdge m;
  m.store = open_node_store(tmp.file(name + ".db"), s, options.tweak);
  auto config = rt::ReticulumTransportConfig::make(tmp.file(name + "/transport.id"), self.key_id);
  config.interfaces = std::move(specs);
  config.listen_addr = {"127.0.0.1", 0};  // used when no spec is given
  config.announce_interval = options.announce_interval;
  config.idle_link_linger = options.idle_link_linger;
  config.max_link_age = options.max_link_age;
  rt::ReticulumTransportDeps deps;
  if (options.root_announces) {
    deps.rooting_source = options.rooting ? options.rooting : make_directory_rooting_source(m.store.dir);
  }
  if (options.blackhole_rules) deps.blackhole_rules = options.rules ? options.rules : m.store.dir;
  deps.federation_signer = identity_of(self, tag);
  deps.event_bus = m.bus;
  deps.peer_directory = std::move(options.peers);
  deps.hybrid_policy = options.policy;
  deps.store_and_forward = options.store_and_forward;
  deps.store_and_forward_enabled = options.store_and_forward != nullptr;
  auto started = rt::ReticulumTransport::start(std::move(config), std::move(deps));
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
  if (!started) return m;
  m.transport = *started;
  EdgeConfig quiet;
  quiet.acknowledge_inline_text = options.acknowledge;
  auto built = Edge::build(EdgeBuilder()
                               .with_config(quiet)
                               .with_directory(make_directory_key_source(m.store.dir))
                               .with_federation_directory(m.store.dir)
                               .with_outbound_queue(m.store.queue)
                               .with_local_signer(identity_of(self, tag))
                               .with_reticulum_transport(m.transport));
  EXPECT_TRUE(built.has_value());
  if (built) m.edge = *built;
  return m;
}

// The transports stop first, so a send or listen in progress returns; then
// the edges join their threads.
inline void stop_mesh(MeshEdge& a, MeshEdge& b) {
  a.transport->shutdown();
  b.transport->shutdown();
  a.edge->stop();
  b.edge->stop();
}

// Holds `busy`'s node, answering nothing, until `asker` has given a link
// request up and asked again under fresh keys, or for at most `limit`.
// `held` turns true once the node is held. A fixed hold is outrun on a loaded
// host, whose timers can fire seconds late. Every link the asker opens counts:
// a send that hears the peer's announce late gives its first link up for a
// new one, and it is that one whose request goes unanswered.
inline void hold_until_link_retried(rt::ReticulumTransport& busy, rt::ReticulumTransport& asker,
                                    std::atomic<bool>& held,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  busy.node().with_node([&](orvim::reticulum::ProtocolNode&) {
    held = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<orvim::reticulum::LinkId> seen;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool retried = asker.node().with_node([&](orvim::reticulum::ProtocolNode& n) {
        for (const auto& [id, link] : n.links()) {
          if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
        }
        return std::any_of(seen.begin(), seen.end(), [&](const auto& id) { return n.current_link_id(id) != id; });
      });
      if (retried) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

}  // namespace orvim::edge::testing
