// Moderation duty holders over a directory that knows one community: the
// SQLite directory for keys and attestations, and a community served beside
// it (the SQLite store keeps no communities yet).
#include <gtest/gtest.h>

#include "persist/keys/moderation.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

using keys::duty_holders_for_community;
using keys::duty_holders_for_content;
using keys::is_named_moderator;
using keys::moderators_of;

// Forwards every storage operation to the SQLite directory and answers
// lookup_community from the one community it was given.
class WithCommunity final : public FederationDirectory {
 public:
  explicit WithCommunity(std::shared_ptr<store::sqlite::directory::SqliteDirectory> inner) : in_(std::move(inner)) {}
  std::optional<Community> community;

  DirResult<std::optional<Community>> lookup_community(std::string_view id) override {
    if (community && community->community_key_id == id) return community;
    return std::optional<Community>();
  }
  DirResult<std::optional<std::string>> identity_key_for_occurrence(std::string_view k) override {
    return in_->identity_key_for_occurrence(k);
  }
  DirResult<void> put_public_key(const SignedKeyRecord& r) override { return in_->put_public_key(r); }
  DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view k) override { return in_->lookup_public_key(k); }
  DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view r) override {
    return in_->lookup_keys_for_identity(r);
  }
  DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view t) override {
    return in_->list_keys_by_identity_type(t);
  }
  DirResult<void> put_attestation(const Attestation& a) override { return in_->put_attestation(a); }
  DirResult<std::string> upsert_local_attestation(const LocalAttestationInput& i) override {
    return in_->upsert_local_attestation(i);
  }
  DirResult<std::string> insert_local_attestation(const LocalAttestationInput& i) override {
    return in_->insert_local_attestation(i);
  }
  DirResult<std::vector<Attestation>> list_attestations_for(std::string_view k) override {
    return in_->list_attestations_for(k);
  }
  DirResult<std::vector<Attestation>> list_attestations_by(std::string_view k) override {
    return in_->list_attestations_by(k);
  }
  DirResult<std::vector<Attestation>> attestations_binding_content(std::string_view c) override {
    return in_->attestations_binding_content(c);
  }
  DirResult<void> put_revocation(const SignedRevocation& r) override { return in_->put_revocation(r); }
  DirResult<std::vector<Revocation>> revocations_for(std::string_view k) override { return in_->revocations_for(k); }
  DirResult<void> attach_key_pqc_signature(std::string_view k, std::string_view p, std::string_view s) override {
    return in_->attach_key_pqc_signature(k, p, s);
  }
  DirResult<void> attach_attestation_pqc_signature(std::string_view i, std::string_view s) override {
    return in_->attach_attestation_pqc_signature(i, s);
  }
  DirResult<void> attach_revocation_pqc_signature(std::string_view i, std::string_view s) override {
    return in_->attach_revocation_pqc_signature(i, s);
  }
  DirResult<std::optional<Attestation>> get_attestation(std::string_view i) override { return in_->get_attestation(i); }
  DirResult<bool> promote_attestation(std::string_view i, std::string_view h, std::string_view c, std::string_view k,
                                      std::optional<std::string_view> p, UtcTime t) override {
    return in_->promote_attestation(i, h, c, k, p, t);
  }
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t n) override {
    return in_->list_hybrid_pending_keys(n);
  }
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t n) override {
    return in_->list_hybrid_pending_attestations(n);
  }
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t n) override {
    return in_->list_hybrid_pending_revocations(n);
  }
  DirResult<void> record_hard_case(const HardCaseEvent& e) override { return in_->record_hard_case(e); }
  DirResult<std::vector<HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> k,
                                                              std::optional<UtcTime> s) override {
    return in_->list_hard_case_events(k, s);
  }
  DirResult<void> put_wholeness_witness(const WholenessWitnessInput& w) override { return in_->put_wholeness_witness(w); }
  DirResult<std::vector<StoredWholenessWitness>> list_wholeness_witnesses_for_peer(std::string_view p) override {
    return in_->list_wholeness_witnesses_for_peer(p);
  }
  DirResult<std::optional<std::int64_t>> last_witness_epoch_for_peer(std::string_view p) override {
    return in_->last_witness_epoch_for_peer(p);
  }
  DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<UtcTime> s) override {
    return in_->list_consent_revocations(s);
  }

 private:
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> in_;
};

struct World {
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> sqlite = open_directory();
  WithCommunity dir{sqlite};
  Signer steward{"steward", 1};
  Signer alice{"alice", 2};  // user: owner-bound by itself
  Signer bob{"bob", 3};
  Signer carol{"carol", 4};
  Signer dave{"dave", 5};  // a founder that is not owner-bound

  World() {
    EXPECT_TRUE(sqlite->put_public_key(key_record(steward, "steward", steward)));
    EXPECT_TRUE(sqlite->put_public_key(key_record(alice, "user", steward)));
    for (const Signer* s : {&bob, &carol, &dave}) EXPECT_TRUE(sqlite->put_public_key(key_record(*s, "agent", steward)));
    Community c;
    c.community_key_id = "c1";
    c.consensus_protocol = "founder_only";
    c.members = {{"alice", t0(), "founder"}, {"dave", t0(), "founder"}, {"bob", t0(), std::nullopt}};
    dir.community = c;
  }

  void appoint(const char* id, const Signer& by, const Signer& to, const char* duty, const char* community) {
    auto env = obj(R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","sub_delegation":true})");
    env.set("delegate_key_id", json::Value::string(to.key_id));
    json::Value scope = json::Value::array();
    scope.as_array().push_back(json::Value::string(duty));
    env.set("scope", std::move(scope));
    if (community) env.set("community_id", json::Value::string(community));
    auto r = sqlite->put_attestation(attestation(id, by, to.key_id, "delegates_to", std::move(env)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

TEST(KeysModeration, AppointmentsHoldInTheirCommunityOnly) {
  World w;
  w.appoint("d1", w.alice, w.bob, "moderate", "c1");
  w.appoint("d2", w.alice, w.carol, "moderate", "c2");
  w.appoint("d3", w.dave, w.carol, "moderate", "c1");  // dave is not owner-bound: confers nothing

  EXPECT_EQ(*moderators_of(w.dir, "c1", "moderate"), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(*moderators_of(w.dir, "c1", "review"), (std::vector<std::string>{"alice"}));
  EXPECT_TRUE(moderators_of(w.dir, "nowhere", "moderate")->empty());
  struct Case {
    const char* key;
    const char* community;
    const char* duty;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"alice", "c1", "moderate", true},
                                         {"bob", "c1", "moderate", true},
                                         {"bob", "c1", "takedown", false},
                                         {"carol", "c1", "moderate", false},
                                         {"dave", "c1", "moderate", false},
                                         {"alice", "nowhere", "moderate", false},
                                         {"alice", "", "moderate", false}}) {
    EXPECT_EQ(*is_named_moderator(w.dir, c.key, c.community, c.duty), c.want) << c.key << " " << c.community;
  }
  EXPECT_EQ(*duty_holders_for_community(w.dir, "c1"), (std::vector<std::string>{"alice"}));
  EXPECT_TRUE(duty_holders_for_community(w.dir, "")->empty());
}

TEST(KeysModeration, ContentDutyHoldersAreItsSubjectsAndTheCommunityRoots) {
  World w;
  const std::string digest(64, 'a');
  auto a = attestation("s1", w.bob, "bob", "scores", obj(R"({"dimension":"content:v1"})"));
  a.attestation_envelope.set("content_ref", json::Value::string("sha256:" + digest));
  a.subject_key_ids = std::vector<std::string>{"carol", "bob"};
  resign(a, w.bob);
  auto r = w.sqlite->put_attestation(a);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  EXPECT_EQ(*duty_holders_for_content(w.dir, digest, ""), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(*duty_holders_for_content(w.dir, digest, "c1"), (std::vector<std::string>{"alice", "bob", "carol"}));
  std::string upper(64, 'A');
  EXPECT_EQ(*duty_holders_for_content(w.dir, upper, "c1"), (std::vector<std::string>{"alice"}));
}

}  // namespace
}  // namespace orvim::persist::federation::testing
