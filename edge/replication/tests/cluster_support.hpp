// Fixture of the replication tests: edges in one process, each over its own
// SQLite file, linked by the loopback transport through a switch that can
// cut nodes off (a partition), and a "rogue" key id whose frames the test
// writes by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "edge/replication/edge_replication.hpp"
#include "edge/tests/edge_support.hpp"

namespace orvim::edge::replication::testing {

using edge::testing::identity_of;
using edge::testing::TempDir;
using persist::federation::testing::attestation;
using persist::federation::testing::key_record;
using persist::federation::testing::obj;
using persist::federation::testing::Signer;
using transport::loopback::LoopbackHub;
using transport::loopback::LoopbackTransport;

// Key ids that are cut off: nothing reaches them and nothing leaves them.
struct Partition {
  // Guards `cut`, since a test changes it while round threads are asking `blocked` on their way to
  // a send.
  std::mutex mu;
  std::set<std::string> cut;
  void set(const std::string& k, bool is_cut) {
    std::lock_guard lock(mu);
    if (is_cut) cut.insert(k);
    else cut.erase(k);
  }
  // One cut end is enough. With `cut` = {edge-b}, a frame from edge-a to edge-b and one from
  // edge-b to edge-a are both blocked, while edge-a to edge-c passes. Two cut nodes cannot reach
  // each other either.
  bool blocked(std::string_view a, std::string_view b) {
    std::lock_guard lock(mu);
    return cut.contains(std::string(a)) || cut.contains(std::string(b));
  }
};

// A transport that counts what it sends and honours the partition.
class SwitchedTransport final : public EdgeTransport {
 public:
  SwitchedTransport(std::shared_ptr<LoopbackTransport> inner, std::string self, std::shared_ptr<Partition> p)
      : inner_(std::move(inner)), self_(std::move(self)), partition_(std::move(p)) {}
  std::string_view id() const override { return inner_->id(); }
  // The partition is looked up again for every frame, so a cut or a heal takes effect from the
  // next send. A blocked frame leaves both counters alone; a frame that gets past the switch is
  // counted before `inner_` sends it, so it counts even if that send then fails.
  Result<SendOutcome, TransportError> send(std::string_view dest, ByteSpan bytes) override {
    if (partition_->blocked(self_, dest)) return unexpected(TransportError::unreachable("partitioned"));
    bytes_sent.fetch_add(bytes.size());
    frames_sent.fetch_add(1);
    return inner_->send(dest, bytes);
  }
  // Inbound frames are not checked here: the cut is made on the sending side, so it binds only
  // senders that go through this wrapper.
  Result<void, TransportError> listen(InboundSink sink) override { return inner_->listen(std::move(sink)); }
  void shutdown() { inner_->shutdown(); }

  // Atomic because each round task sends from its own thread while the test reads the totals.
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> frames_sent{0};

 private:
  std::shared_ptr<LoopbackTransport> inner_;
  std::string self_;
  std::shared_ptr<Partition> partition_;
};

struct ClusterNode {
  // Not owned: the signer given to `Cluster::add` must outlive the node, as the members of
  // `Cluster::signers` do.
  Signer* self = nullptr;
  std::shared_ptr<persist::engine::SqliteBackend> backend;
  std::shared_ptr<persist::store::sqlite::directory::SqliteDirectory> dir;
  std::shared_ptr<SwitchedTransport> transport;
  std::shared_ptr<Edge> edge;
  // Null until `Cluster::replicate` succeeds; `Cluster::stop` checks for that.
  std::shared_ptr<ReplicationRuntime> replication;
};

struct ClusterSigners {
  Signer steward{"steward-1", 1};
  Signer a{"edge-a", 2};
  Signer b{"edge-b", 3};
  Signer c{"edge-c", 4};
  Signer rogue{"edge-m", 5};
};

// "scores" attestation of `by` about itself.
inline persist::federation::Attestation self_score(std::string id, const Signer& by, std::string dimension = "safety:v1") {
  auto env = json::Value::object();
  env.set("dimension", json::Value::string(std::move(dimension)));
  return attestation(std::move(id), by, by.key_id, "scores", std::move(env));
}

class Cluster {
 public:
  Cluster() : hub_(std::make_shared<LoopbackHub>()), partition_(std::make_shared<Partition>()) {}
  ~Cluster() { stop(); }

  // A node whose directory holds the steward's key and the keys in `keys`.
  ClusterNode& add(Signer& self, std::uint8_t tag, const std::vector<const Signer*>& keys) {
    // Nodes sit behind unique_ptr so that the reference returned here stays valid when a later
    // `add` makes the vector grow.
    auto& n = nodes_.emplace_back(std::make_unique<ClusterNode>());
    n->self = &self;
    // The file is named after the key id, so each node of a cluster needs a key id of its own.
    auto opened = persist::store::sqlite::open_sqlite_store(dir_.file(self.key_id + ".db"), false);
    // Throws because the next line needs the connection, and a gtest ASSERT cannot be used in a
    // function that returns a value.
    if (!opened) throw std::runtime_error("opening " + self.key_id + ".db: " + opened.error().message);
    n->backend = std::make_shared<persist::engine::SqliteBackend>(std::move(opened->connection), false);
    n->dir = persist::federation::testing::open_directory(n->backend->connection());
    EXPECT_TRUE(n->dir->put_public_key(key_record(signers.steward, "steward", signers.steward)).has_value());
    // Only the listed keys are stored: a node's own key is not implied and has to be in `keys` if
    // its directory should hold it.
    for (const Signer* k : keys) EXPECT_TRUE(n->dir->put_public_key(key_record(*k, "agent", signers.steward)).has_value());
    auto queue = *persist::queue::make_edge_outbound_queue(persist::engine::BackendKind::Sqlite, n->backend, n->dir);
    n->transport = std::make_shared<SwitchedTransport>(std::make_shared<LoopbackTransport>(hub_, self.key_id),
                                                       self.key_id, partition_);
    auto built = Edge::build(EdgeBuilder()
                                 .with_directory(make_directory_key_source(n->dir))
                                 .with_federation_directory(n->dir)
                                 .with_outbound_queue(queue)
                                 .with_local_signer(identity_of(self, tag))
                                 .with_transport(n->transport));
    EXPECT_TRUE(built.has_value());
    n->edge = *built;
    n->edge->start();
    return *n;
  }

  // A failed ASSERT returns from this function only: the test goes on, with `n.replication` unset.
  void replicate(ClusterNode& n, const std::vector<ReplicationPair>& pairs, ReplicationOptions o = fast()) {
    auto rt = start_replication(*n.edge, pairs, o);
    ASSERT_TRUE(rt.has_value());
    n.replication = *rt;
  }

  static ReplicationOptions fast() {
    ReplicationOptions o;
    o.cadence_override = std::chrono::milliseconds(150);
    o.round_timeout = std::chrono::milliseconds(1500);
    return o;
  }

  // Works in passes over the whole cluster, not node by node: every replication runtime is stopped
  // while all transports are still up, and the edges go last.
  void stop() {
    for (auto& n : nodes_)
      if (n->replication) n->replication->stop();
    for (auto& n : nodes_) n->transport->shutdown();
    for (auto& n : nodes_) n->edge->stop();
  }

  Partition& partition() { return *partition_; }
  const std::shared_ptr<LoopbackHub>& hub() const { return hub_; }

  ClusterSigners signers;

 private:
  // Declared before `nodes_`, so it is destroyed after the nodes whose database files lie in it.
  TempDir dir_;
  std::shared_ptr<LoopbackHub> hub_;
  std::shared_ptr<Partition> partition_;
  std::vector<std::unique_ptr<ClusterNode>> nodes_;
};

inline Bytes as_bytes_vec(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Polls `done` for up to `seconds`.
inline bool within(double seconds, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches a condition that came true during the final sleep;
  // with `seconds` = 0 it is the only check.
  return done();
}

// A failed lookup also gives false, so a false result alone does not prove the record is absent.
inline bool has_attestation(ClusterNode& n, const std::string& id) {
  auto r = n.dir->get_attestation(id);
  return r && r->has_value();
}

inline bool has_key(ClusterNode& n, const std::string& id) {
  auto r = n.dir->lookup_public_key(id);
  return r && r->has_value();
}

}  // namespace orvim::edge::replication::testing
