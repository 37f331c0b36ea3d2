// Fixture of the edge tests: edges in one process, each over its own SQLite
// store (directory and outbound queue) holding the keys of a steward and
// the two edges, linked by the loopback transport.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "edge/core/edge.hpp"
#include "edge/core/memory_signer.hpp"
#include "edge/transport/loopback/loopback.hpp"
#include "orvim-keyring/mldsa65_signer.hpp"
#include "persist/engine/backend.hpp"
#include "persist/queue/edge_queue.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::edge::testing {

using persist::federation::testing::key_record;
using persist::federation::testing::Signer;
using transport::loopback::LoopbackHub;
using transport::loopback::LoopbackTransport;

// The edge identity of a directory test signer (same Ed25519 seed and
// ML-DSA-65 seed).
inline std::shared_ptr<const EdgeIdentity> identity_of(const Signer& s, std::uint8_t tag, bool with_pqc = true) {
  auto id = std::make_shared<EdgeIdentity>();
  id->key_id = s.key_id;
  id->signer = *MemoryEd25519Signer::from_seed(s.key_id, s.seed);
  if (with_pqc) {
    Bytes pq_seed(32, static_cast<std::uint8_t>(tag ^ 0x5a));
    id->pqc_signer = *keyring::MlDsa65SoftwareSigner::from_seed(s.key_id, pq_seed);
  }
  return id;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvim-edge-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

struct Node {
  std::shared_ptr<persist::engine::SqliteBackend> backend;
  std::shared_ptr<persist::store::sqlite::directory::SqliteDirectory> dir;
  std::shared_ptr<persist::queue::EdgeOutboundQueue> queue;
  std::shared_ptr<LoopbackTransport> transport;
  std::shared_ptr<Edge> edge;
};

struct Signers {
  Signer steward{"steward-1", 1};
  Signer a{"edge-a", 2};
  Signer b{"edge-b", 3};
  Signer stranger{"stranger-1", 4};
};

// A node's store: its SQLite directory holding the keys of the steward and
// the two edges (each record passed through `tweak` first), and its queue.
inline Node open_node_store(const std::string& path, const Signers& s,
                            const std::function<void(persist::federation::KeyRecord&)>& tweak = {}) {
  Node n;
  auto opened = persist::store::sqlite::open_sqlite_store(path, false);
  // Failing here (a full disk, say) must end the test with the store's
  // reason, not go on with an empty result.
  if (!opened) throw std::runtime_error("opening " + path + ": " + opened.error().message);
  n.backend = std::make_shared<persist::engine::SqliteBackend>(std::move(opened->connection), false);
  n.dir = persist::federation::testing::open_directory(n.backend->connection());
  for (const Signer* k : {&s.steward, &s.a, &s.b}) {
    auto rec = key_record(*k, k == &s.steward ? "steward" : "agent", s.steward);
    if (tweak) tweak(rec.record);
    EXPECT_TRUE(n.dir->put_public_key(rec).has_value());
  }
  n.queue = *persist::queue::make_edge_outbound_queue(persist::engine::BackendKind::Sqlite, n.backend, n.dir);
  return n;
}

inline Node make_node(const std::string& path, const Signers& s, const Signer& self, std::uint8_t tag,
                      const std::shared_ptr<LoopbackHub>& hub, EdgeConfig config = {},
                      const std::function<void(persist::federation::KeyRecord&)>& tweak = {}) {
  Node n = open_node_store(path, s, tweak);
  n.transport = std::make_shared<LoopbackTransport>(hub, self.key_id);
  auto built = Edge::build(EdgeBuilder()
                               .with_config(std::move(config))
                               .with_directory(make_directory_key_source(n.dir))
                               .with_federation_directory(n.dir)
                               .with_outbound_queue(n.queue)
                               .with_local_signer(identity_of(self, tag))
                               .with_transport(n.transport));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  if (built) n.edge = *built;
  return n;
}

// Polls `done` every 10 ms for up to `limit`. The default is long enough
// for a machine busy with other builds and tests: only a failing test waits
// it out.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Three edges on one loopback hub: a and b, and c under the stranger's key,
// which only a's directory holds besides the three of the steward's.
class ThreeEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
    b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
    c = make_node(tmp.file("c.db"), s, s.stranger, 4, hub);
    ASSERT_TRUE(a.dir->put_public_key(key_record(s.stranger, "agent", s.steward)).has_value());
  }
  // The edges stop before a derived fixture's members go: a request still
  // being answered on an edge's thread may read them (content sources
  // capture the fixture).
  void TearDown() override {
    for (Node* n : {&a, &b, &c}) {
      if (n->edge) n->edge->stop();
    }
  }
  // Starts the three edges and waits until each is on the hub.
  void start_all() {
    for (Node* n : {&a, &b, &c}) n->edge->start();
    ASSERT_TRUE(eventually([&] { return hub->find(s.a.key_id) && hub->find(s.b.key_id) && hub->find(s.stranger.key_id); }));
  }

  TempDir tmp;
  Signers s;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  Node a, b, c;
};

}  // namespace orvim::edge::testing
