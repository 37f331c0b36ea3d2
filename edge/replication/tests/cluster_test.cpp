// Edges that replicate their directories over the loopback transport:
// convergence, catching up after a partition, forged records, and peers
// that send what cannot be read.
#include <gtest/gtest.h>

#include "edge/replication/tests/cluster_support.hpp"

namespace orvim::edge::replication::testing {
namespace {

std::vector<ReplicationPair> pairs_with(std::vector<std::string> peers, std::vector<EnvelopeKind> kinds) {
  std::vector<ReplicationPair> out;
  for (const auto& p : peers)
    for (auto k : kinds) out.push_back({p, k});
  return out;
}

const std::vector<EnvelopeKind> kKinds = {EnvelopeKind::Key, EnvelopeKind::Attestation, EnvelopeKind::Revocation};

TEST(ReplicationCluster, ThreeEdgesConvergeAndAPartitionedNodeCatchesUp) {
  Cluster cl;
  auto& s = cl.signers;
  // C starts without B's key: B's records reach C only after the key does.
  auto& a = cl.add(s.a, 2, {&s.a, &s.b, &s.c});
  auto& b = cl.add(s.b, 3, {&s.a, &s.b, &s.c});
  auto& c = cl.add(s.c, 4, {&s.a, &s.c});

  ASSERT_TRUE(a.dir->put_attestation(self_score("att-b", s.b)).has_value());
  ASSERT_TRUE(b.dir->put_attestation(self_score("att-c", s.c)).has_value());
  ASSERT_TRUE(c.dir->put_attestation(self_score("att-a", s.a)).has_value());
  const auto now = utc_now();
  ASSERT_TRUE(
      a.dir->put_revocation(persist::federation::testing::revocation("rev-c", s.steward, s.c.key_id, {now.seconds + 86400, 0}, now))
          .has_value());

  cl.replicate(a, pairs_with({"edge-b", "edge-c"}, kKinds));
  cl.replicate(b, pairs_with({"edge-a", "edge-c"}, kKinds));
  cl.replicate(c, pairs_with({"edge-a", "edge-b"}, kKinds));

  ASSERT_TRUE(within(10, [&] {
    for (auto* n : {&a, &b, &c})
      for (const char* id : {"att-a", "att-b", "att-c"})
        if (!has_attestation(*n, id)) return false;
    return has_key(c, "edge-b");
  }));
  auto revoked = [](ClusterNode& n) {
    auto r = n.dir->revocations_for("edge-c");
    return r && r->size() == 1;
  };
  ASSERT_TRUE(within(5, [&] { return revoked(b) && revoked(c); }));

  // Envelopes share the transport with the frames and still take their road.
  b.edge->register_handler(edge::MessageType::InlineText,
                           [](const VerifiedEnvelope&) -> Result<void, std::string> { return {}; });
  auto feed = b.edge->subscribe_feed();
  ASSERT_TRUE(is_delivered(a.edge->send("edge-b", InlineTextBody{"hello while replicating"})));
  auto seen = feed.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(seen.value.has_value());
  EXPECT_EQ(seen.value->envelope.signing_key_id, "edge-a");

  // C is cut off; what A learns meanwhile reaches B, and C after the heal.
  cl.partition().set("edge-c", true);
  ASSERT_TRUE(a.dir->put_attestation(self_score("att-b-2", s.b, "helpfulness:v1")).has_value());
  ASSERT_TRUE(within(5, [&] { return has_attestation(b, "att-b-2"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(has_attestation(c, "att-b-2"));
  cl.partition().set("edge-c", false);
  EXPECT_TRUE(within(10, [&] { return has_attestation(c, "att-b-2"); }));
}

// The rogue's side of the wire: its frames are written by hand, and what the
// edges answer it is read from its inbound channel.
class Rogue {
 public:
  Rogue(const std::shared_ptr<LoopbackHub>& hub, std::string key_id)
      : transport_(std::make_shared<LoopbackTransport>(hub, key_id)), sink_(std::make_shared<InboundChannel>(256)) {
    listener_ = std::thread([this] { (void)transport_->listen(sink_); });
    EXPECT_TRUE(within(20, [&] { return hub->find(key_id) != nullptr; }));
  }
  ~Rogue() {
    transport_->shutdown();
    listener_.join();
  }
  void send(const std::string& to, const ReplicationMessage& m) {
    ASSERT_TRUE(transport_->send(to, encode_replication_frame(m, frame_version(m.kind))).has_value());
  }
  void send_raw(const std::string& to, Bytes bytes) { ASSERT_TRUE(transport_->send(to, bytes).has_value()); }
  // The next message from `from`, skipping others, within `limit` (long
  // enough for a busy machine when a message is expected; a test that
  // expects none passes a shorter one).
  std::optional<ReplicationMessage> next(const std::string& from, MessageType type,
                                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = sink_->try_take();
      if (!e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (e->sender_key_id != from) continue;
      auto m = decode_replication_frame(e->bytes);
      if (m && m->type == type) return *m;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<LoopbackTransport> transport_;
  InboundSink sink_;
  std::thread listener_;
};

TEST(ReplicationCluster, AForgedRecordIsRefusedByEveryReceiverAndNeverReServed) {
  Cluster cl;
  auto& s = cl.signers;
  auto& a = cl.add(s.a, 2, {&s.a, &s.b, &s.rogue});
  auto& b = cl.add(s.b, 3, {&s.a, &s.b, &s.rogue});
  cl.replicate(a, pairs_with({"edge-b"}, {EnvelopeKind::Attestation}));
  cl.replicate(b, pairs_with({"edge-a"}, {EnvelopeKind::Attestation}));
  for (auto* n : {&a, &b}) n->replication->register_peer("edge-m", EnvelopeKind::Attestation);

  // A genuine record of the rogue's, then altered after signing.
  auto forged = self_score("att-forged", s.rogue);
  forged.attestation_envelope.set("dimension", json::Value::string("helpfulness:v1"));
  const std::string bytes = persist::federation::SignedAttestation{forged}.write_json();
  const auto hash = *row_hash_bytes(forged.compute_persist_row_hash());
  const auto honest = self_score("att-honest", s.rogue);

  Rogue rogue(cl.hub(), "edge-m");
  for (const char* to : {"edge-a", "edge-b"}) {
    // Unasked, and as the answer to the Diff its summary draws.
    rogue.send(to, ReplicationMessage::deliver(EnvelopeKind::Attestation,
                                               {Bytes(bytes.begin(), bytes.end()),
                                                as_bytes_vec(persist::federation::SignedAttestation{honest}.write_json())}));
    rogue.send(to, ReplicationMessage::summary(EnvelopeKind::Attestation, {{hash, 1}}));
    auto diff = rogue.next(to, MessageType::Diff);
    ASSERT_TRUE(diff.has_value());
    ASSERT_EQ(diff->want.size(), 1u);
    rogue.send(to, ReplicationMessage::deliver(EnvelopeKind::Attestation, {Bytes(bytes.begin(), bytes.end())}));
  }
  // The honest record, delivered beside the forged one, went in.
  ASSERT_TRUE(within(20, [&] { return has_attestation(a, "att-honest") && has_attestation(b, "att-honest"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few rounds between A and B
  for (auto* n : {&a, &b}) EXPECT_FALSE(has_attestation(*n, "att-forged"));

  // Asked outright, neither edge serves it; neither summary lists it.
  for (const char* to : {"edge-a", "edge-b"}) {
    rogue.send(to, ReplicationMessage::fetch(EnvelopeKind::Attestation, {hash}));
    auto d = rogue.next(to, MessageType::Deliver);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->envelopes.empty());
  }
  for (auto* n : {&a, &b})
    for (const auto& r : n->replication->bridge()->summarize(EnvelopeKind::Attestation)) EXPECT_NE(r.envelope_hash, hash);

  // A key that is no registered peer is not served at all, not even what
  // everyone may read.
  // (The rogue is a peer registered after the start, so it is no subject:
  // records about edge-b, A's one starting peer, are what A offers.)
  ASSERT_TRUE(a.dir->put_attestation(self_score("att-b-own", s.b)).has_value());
  const auto honest_hash = *row_hash_bytes((*a.dir->get_attestation("att-b-own"))->persist_row_hash);
  (void)a.replication->bridge()->summarize(EnvelopeKind::Attestation);
  Rogue stranger(cl.hub(), "edge-x");
  stranger.send("edge-a", ReplicationMessage::fetch(EnvelopeKind::Attestation, {honest_hash}));
  stranger.send("edge-a", ReplicationMessage::summary(EnvelopeKind::Attestation, {}));
  EXPECT_FALSE(stranger.next("edge-a", MessageType::Deliver, std::chrono::seconds(2)).has_value());
  rogue.send("edge-a", ReplicationMessage::fetch(EnvelopeKind::Attestation, {honest_hash}));
  auto served = rogue.next("edge-a", MessageType::Deliver);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->envelopes.size(), 1u);
}

TEST(ReplicationCluster, UnreadableFramesDropThePeerFromItsRoundWithoutStallingOthers) {
  Cluster cl;
  auto& s = cl.signers;
  auto& a = cl.add(s.a, 2, {&s.a, &s.b, &s.rogue});
  auto& b = cl.add(s.b, 3, {&s.a, &s.b, &s.rogue});
  Rogue rogue(cl.hub(), "edge-m");
  auto events = a.edge->event_bus().subscribe_all();
  ReplicationOptions slow_timeout = Cluster::fast();
  slow_timeout.round_timeout = std::chrono::seconds(30);
  slow_timeout.cadence_override = std::chrono::milliseconds(200);
  cl.replicate(a, pairs_with({"edge-b", "edge-m"}, {EnvelopeKind::Attestation}), slow_timeout);
  cl.replicate(b, pairs_with({"edge-a"}, {EnvelopeKind::Attestation}), slow_timeout);

  // A opens a round with the rogue, which answers with garbage.
  ASSERT_TRUE(rogue.next("edge-a", MessageType::Summary).has_value());
  const auto t0 = std::chrono::steady_clock::now();
  rogue.send_raw("edge-a", Bytes{'O', 'R', 'P', 'L', 1, '{', '"', 't'});
  std::optional<NetworkEvent> dropped;
  ASSERT_TRUE(within(20, [&] {
    for (auto e = events.try_recv(); e.value || e.lagged; e = events.try_recv()) {
      if (e.value && e.value->kind == NetworkEventKind::PolicyBlock && e.value->peer_key_id == "edge-m") dropped = e.value;
    }
    return dropped.has_value();
  }));
  EXPECT_EQ(dropped->message,
            "replication peer dropped from round: replication protocol decode: replication message decode failed: EOF "
            "while parsing a string at line 1 column 4");
  // The round ended at once (not after its 30 s timeout): the next one opens.
  ASSERT_TRUE(rogue.next("edge-a", MessageType::Summary).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));

  // Unknown version, and a frame from a key that is no peer: nothing breaks.
  rogue.send_raw("edge-a", Bytes{'O', 'R', 'P', 'L', 9, '{', '}'});
  // Meanwhile A and B still replicate.
  ASSERT_TRUE(b.dir->put_attestation(self_score("att-a", s.a)).has_value());
  EXPECT_TRUE(within(5, [&] { return has_attestation(a, "att-a"); }));
}

}  // namespace
}  // namespace orvim::edge::replication::testing
