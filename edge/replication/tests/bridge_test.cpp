// The directory bridge over a SQLite directory: what a summary lists, what
// is served, what is admitted, and who may read what.
#include <gtest/gtest.h>

#include "edge/replication/bridge.hpp"
#include "edge/replication/directory.hpp"
#include "persist/engine/emit.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::edge::replication {
namespace {

using namespace persist::federation::testing;
namespace fed = persist::federation;

struct World {
  Signer steward{"steward-1", 1};
  Signer a{"edge-a", 2};
  Signer b{"edge-b", 3};
  std::shared_ptr<persist::store::sqlite::directory::SqliteDirectory> dir = open_directory(open_store());
  std::vector<std::string> subjects;
  std::shared_ptr<DirectoryReplicationBridge> bridge = std::make_shared<DirectoryReplicationBridge>(
      dir, [this] { return subjects; }, 4096, 4294967295u);

  World() {
    EXPECT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
    EXPECT_TRUE(dir->put_public_key(key_record(a, "agent", steward)).has_value());
    EXPECT_TRUE(dir->put_public_key(key_record(b, "agent", steward)).has_value());
  }
  fed::Attestation score(std::string id, const Signer& by, std::string about) {
    return attestation(std::move(id), by, std::move(about), "scores", obj(R"({"dimension":"safety:v1"})"));
  }
};

TEST(ReplicationBridge, SummariesListEachRecordOnceInSubjectOrder) {
  World w;
  for (auto k : kAllKinds) EXPECT_TRUE(w.bridge->summarize(k).empty()) << wire_token(k);

  // An attestation by one subject about another is listed once.
  ASSERT_TRUE(w.dir->put_attestation(w.score("x1", w.a, "edge-b")).has_value());
  ASSERT_TRUE(w.dir->put_attestation(w.score("x2", w.b, "edge-b")).has_value());
  w.subjects = {"edge-a", "edge-b", "edge-a"};
  auto refs = w.bridge->summarize(EnvelopeKind::Attestation);
  ASSERT_EQ(refs.size(), 2u);
  const auto x1 = *w.dir->get_attestation("x1");
  EXPECT_EQ(refs[0].envelope_hash, *row_hash_bytes(x1->persist_row_hash));
  EXPECT_EQ(refs[0].seq, 1767225600000u);
  // The bytes served are the wrapper's compact form; another kind has none.
  auto bytes = w.bridge->envelope(EnvelopeKind::Attestation, refs[0].envelope_hash);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), fed::SignedAttestation{*x1}.write_json());
  EXPECT_FALSE(w.bridge->envelope(EnvelopeKind::Revocation, refs[0].envelope_hash).has_value());
  EXPECT_FALSE(w.bridge->envelope(EnvelopeKind::Attestation, Hash32{}).has_value());

  auto keys = w.bridge->summarize(EnvelopeKind::Key);
  ASSERT_EQ(keys.size(), 2u);  // edge-a, edge-b; the repeat adds nothing
  EXPECT_EQ(w.bridge->cached_entries(), 4u);
}

TEST(ReplicationBridge, EnvelopeAnswersFromTheCacheAlone) {
  // A cache of two entries and five records: what the summary listed last
  // is served, what it pushed out is not, and the directory is not read
  // again to find it. A later summary brings the records back.
  World w;
  w.subjects = {"edge-a"};
  auto small = std::make_shared<DirectoryReplicationBridge>(w.dir, [&] { return w.subjects; }, 2, 4294967295u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.dir->put_attestation(w.score("y" + std::to_string(i), w.a, "edge-a")).has_value());
  auto refs = small->summarize(EnvelopeKind::Attestation);
  ASSERT_EQ(refs.size(), 5u);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto bytes = small->envelope(EnvelopeKind::Attestation, refs[i].envelope_hash);
    EXPECT_EQ(bytes.has_value(), i >= 3) << i;
    if (!bytes) continue;
    auto back = fed::SignedAttestation::deserialize_json_edge(std::string(bytes->begin(), bytes->end()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(row_hash_bytes(back->attestation.persist_row_hash), refs[i].envelope_hash);
  }
  EXPECT_EQ(small->cached_entries(), 2u);
  // One more entry pushes out the oldest.
  const auto key = small->summarize(EnvelopeKind::Key);
  ASSERT_EQ(key.size(), 1u);
  EXPECT_TRUE(small->envelope(EnvelopeKind::Key, key[0].envelope_hash).has_value());
  EXPECT_TRUE(small->envelope(EnvelopeKind::Attestation, refs[4].envelope_hash).has_value());
  EXPECT_FALSE(small->envelope(EnvelopeKind::Attestation, refs[3].envelope_hash).has_value());
}

TEST(ReplicationBridge, IngestGoesThroughAdmission) {
  World w;
  DirectoryWriter writer(w.bridge);
  const auto good = w.score("z1", w.a, "edge-a");
  const std::string good_bytes = fed::SignedAttestation{good}.write_json();
  auto tampered = w.score("z2", w.a, "edge-a");
  tampered.attestation_envelope.set("dimension", json::Value::string("helpfulness:v1"));
  const std::string rev = revocation("r1", w.steward, "edge-b", t0(), t0()).write_json();

  EXPECT_FALSE(writer.apply(EnvelopeKind::Attestation, {}));
  EXPECT_FALSE(writer.apply(EnvelopeKind::Attestation, as_bytes(rev)));  // another kind's wrapper
  EXPECT_FALSE(writer.apply(EnvelopeKind::Attestation, as_bytes(fed::SignedAttestation{tampered}.write_json())));
  EXPECT_FALSE(w.dir->get_attestation("z2")->has_value());
  for (auto k : {EnvelopeKind::Organization, EnvelopeKind::OrgMembership, EnvelopeKind::PartnerRecord})
    EXPECT_FALSE(writer.apply(k, as_bytes(good_bytes)));
  EXPECT_TRUE(writer.apply(EnvelopeKind::Attestation, as_bytes(good_bytes)));
  EXPECT_TRUE(w.dir->get_attestation("z1")->has_value());
  EXPECT_TRUE(writer.apply(EnvelopeKind::Revocation, as_bytes(rev)));
}

// A group is put once by the directory; the same group delivered again is
// already held, so it is not asked for again.
TEST(ReplicationBridge, AGroupDeliveredTwiceIsHeld) {
  World w;
  DirectoryWriter writer(w.bridge);
  fed::Family f;
  f.family_key_id = "edge-b";
  f.family_name = "Kin";
  f.members = {fed::FamilyMember{"edge-a", t0(), std::string("founder")}};
  f.founded_at = t0();
  f.consensus_protocol = "majority";
  f.persist_row_hash = f.compute_persist_row_hash();
  const std::string bytes = fed::SignedFamily{f}.write_json();
  const auto hash = *row_hash_bytes(f.persist_row_hash);
  EXPECT_TRUE(writer.apply(EnvelopeKind::Family, as_bytes(bytes)));
  // A bridge that has not seen it yet (a restarted node) finds it stored.
  auto fresh = std::make_shared<DirectoryReplicationBridge>(w.dir, [&] { return w.subjects; }, 4096, 4294967295u);
  DirectoryWriter(fresh).apply(EnvelopeKind::Family, as_bytes(bytes));
  EXPECT_TRUE(DirectoryReader(fresh).holds(EnvelopeKind::Family, hash));
  EXPECT_EQ((*w.dir->lookup_family("edge-b"))->family_name, "Kin");
}

// An attestation the node emits under its own key reaches a peer, and from
// there a third edge, under the row hash its author stored: a mismatch makes
// every later round see a difference and ask for the record again.
TEST(ReplicationBridge, AnEmittedAttestationKeepsItsRowHashAcrossEdges) {
  const SecretBytes ed_seed(Bytes(32, 0x41));
  const SecretBytes pq_seed(Bytes(32, 0x41 ^ 0x5a));
  auto signer = persist::engine::LocalSigner::from_seeds("node", ed_seed, std::string("node-pq"), &pq_seed);
  ASSERT_TRUE(signer.has_value());
  const std::string node_id = (*signer)->derived_key_id();
  const Signer as_peer(node_id, 0x41);  // the same seeds, so the same keys
  World author, relay, last;
  for (World* w : {&author, &relay, &last}) {
    ASSERT_TRUE(w->dir->put_public_key(key_record(as_peer, "agent", w->steward)).has_value());
    w->subjects = {node_id};
  }
  auto input = fed::EmitAttestationInput::new_federation("scores", obj(R"({"dimension":"safety:v1"})"));
  auto id = persist::engine::emit_attestation(*author.dir, signer->get(), input);
  ASSERT_TRUE(id.has_value()) << id.error().message;

  // Hop by hop: what one edge lists and serves, the next admits.
  World* hops[] = {&author, &relay, &last};
  const auto authored = *row_hash_bytes((*author.dir->get_attestation(*id))->persist_row_hash);
  for (int i = 0; i < 2; ++i) {
    auto refs = hops[i]->bridge->summarize(EnvelopeKind::Attestation);
    ASSERT_EQ(refs.size(), 1u) << i;
    EXPECT_EQ(refs[0].envelope_hash, authored) << i;
    auto bytes = hops[i]->bridge->envelope(EnvelopeKind::Attestation, refs[0].envelope_hash);
    ASSERT_TRUE(bytes.has_value()) << i;
    DirectoryWriter writer(hops[i + 1]->bridge);
    ASSERT_TRUE(writer.apply(EnvelopeKind::Attestation, *bytes)) << i;
    auto stored = *hops[i + 1]->dir->get_attestation(*id);
    ASSERT_TRUE(stored) << i;
    EXPECT_EQ(row_hash_bytes(stored->persist_row_hash), authored) << i;
    // The receiver now holds exactly what the sender lists: nothing to ask for.
    EXPECT_TRUE(DirectoryReader(hops[i + 1]->bridge).holds(EnvelopeKind::Attestation, refs[0].envelope_hash)) << i;
  }
  EXPECT_EQ(last.bridge->summarize(EnvelopeKind::Attestation)[0].envelope_hash, authored);
}

TEST(ReplicationBridge, RowHashesSeqsAndReadingRules) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_EQ(row_hash_bytes(lower), row_hash_bytes(upper));
  for (std::string bad : {std::string(), std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(row_hash_bytes(bad).has_value()) << bad;
  EXPECT_EQ(seq_of(UtcTime{-1, 0}), 0u);
  EXPECT_EQ(seq_of(UtcTime{1, 900000}), 1000u);

  fed::CallerScope anonymous;
  fed::CallerScope alice{true, "occ-alice", "alice", {"fam-1"}, {"com-1"}};
  struct Case {
    ReadRule rule;
    bool anonymous, alice;
  };
  const std::vector<Case> cases = {
      {{"federation", "x", false, ""}, true, true},
      {{"species", "x", false, ""}, true, true},
      {{"self", "alice", false, ""}, false, true},
      {{"self", "bob", false, ""}, false, false},
      {{"family", "fam-1", false, ""}, false, true},
      {{"family", "fam-2", false, ""}, false, false},
      {{"community", "com-1", false, ""}, false, true},
      {{"federation", "x", true, "alice"}, false, true},
      {{"federation", "x", true, "occ-alice"}, false, true},
      {{"federation", "x", true, "bob"}, false, false},
      {{"unheard-of", "alice", false, ""}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.allows(anonymous), c.anonymous) << c.rule.cohort << " " << c.rule.target_key_id;
    EXPECT_EQ(c.rule.allows(alice), c.alice) << c.rule.cohort << " " << c.rule.target_key_id;
  }
}

}  // namespace
}  // namespace orvim::edge::replication
