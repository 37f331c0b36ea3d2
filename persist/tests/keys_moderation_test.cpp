// Moderation duty holders over a directory that knows one community: the
// SQLite directory for keys and attestations, and a community served beside
// it so each test can set its roster and protocol directly.
#include <gtest/gtest.h>

#include "persist/keys/moderation.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

using keys::community_authority_roots;
using keys::duty_holders_for_community;
using keys::duty_holders_for_content;
using keys::is_named_moderator;
using keys::moderators_of;
using keys::owner_bound_authority_roots;

// Answers lookup_community from the one community it was given and sends
// everything else to the SQLite directory.
class WithCommunity final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  std::optional<Community> community;

  // A key whose row cannot be read: its lookups fail as the disk would.
  std::string unreadable_key;

  DirResult<std::optional<Community>> lookup_community(std::string_view id) override {
    if (community && community->community_key_id == id) return community;
    return std::optional<Community>();
  }
  DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view k) override {
    if (!unreadable_key.empty() && k == unreadable_key)
      return unexpected(FederationError::backend("lookup_public_key", "disk I/O error"));
    return Forwarding::lookup_public_key(k);
  }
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

// A delegation's duty follows its granter: a `community_id` written into the
// envelope neither limits nor widens it.
TEST(KeysModeration, AppointmentsFollowTheRootsDelegations) {
  World w;
  w.appoint("d1", w.alice, w.bob, "moderate", "c1");
  w.appoint("d2", w.alice, w.carol, "moderate", "c2");
  w.appoint("d3", w.dave, w.steward, "moderate", "c1");  // dave is not owner-bound: confers nothing

  EXPECT_EQ(*moderators_of(w.dir, "c1", "moderate"), (std::vector<std::string>{"alice", "bob", "carol"}));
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
                                         {"carol", "c1", "moderate", true},
                                         {"steward", "c1", "moderate", false},
                                         {"dave", "c1", "moderate", false},
                                         {"alice", "nowhere", "moderate", false},
                                         {"alice", "", "moderate", false}}) {
    EXPECT_EQ(*is_named_moderator(w.dir, c.key, c.community, c.duty), c.want) << c.key << " " << c.community;
  }
  EXPECT_EQ(*duty_holders_for_community(w.dir, "c1"), (std::vector<std::string>{"alice"}));
  EXPECT_TRUE(duty_holders_for_community(w.dir, "")->empty());
}

// The roots are tried in roster order and the first that answers ends the
// search: a read failing on a later root's owner binding does not undo an
// answer already found, while a question that needs that root fails.
TEST(KeysModeration, NamedModeratorAnswersBeforeALaterRootFails) {
  World w;
  w.appoint("d1", w.alice, w.bob, "moderate", "c1");
  w.dir.unreadable_key = "dave";  // the second founder, after alice
  EXPECT_TRUE(is_named_moderator(w.dir, "alice", "c1", "moderate").value());
  EXPECT_TRUE(is_named_moderator(w.dir, "bob", "c1", "moderate").value());
  auto carol = is_named_moderator(w.dir, "carol", "c1", "moderate");
  ASSERT_FALSE(carol.has_value());
  EXPECT_NE(carol.error().message.find("disk I/O error"), std::string::npos) << carol.error().message;
  // Sets over every root still fail: they need dave's answer.
  EXPECT_FALSE(moderators_of(w.dir, "c1", "moderate").has_value());
}

TEST(KeysModeration, AuthorityRootsFollowTheConsensusProtocol) {
  World w;
  using V = std::vector<std::string>;
  const struct {
    const char* protocol;
    V roots;
    V bound;
  } cases[] = {
      {"founder_only", {"alice", "dave"}, {"alice"}},
      {"majority", {"alice", "dave", "bob"}, {"alice"}},
      {"Founder_only", {"alice", "dave", "bob"}, {"alice"}},
  };
  for (const auto& c : cases) {
    w.dir.community->consensus_protocol = c.protocol;
    EXPECT_EQ(*community_authority_roots(w.dir, "c1"), c.roots) << c.protocol;
    EXPECT_EQ(*owner_bound_authority_roots(w.dir, "c1"), c.bound) << c.protocol;
  }
  EXPECT_TRUE(community_authority_roots(w.dir, "nowhere")->empty());
  EXPECT_TRUE(owner_bound_authority_roots(w.dir, "")->empty());
}

TEST(KeysModeration, DutyReachEndsAtTheFifthHop) {
  World w;
  std::vector<Signer> chain;
  for (std::uint8_t i = 1; i <= 6; ++i) chain.emplace_back("hop" + std::to_string(i), static_cast<std::uint8_t>(20 + i));
  for (const auto& s : chain) ASSERT_TRUE(w.sqlite->put_public_key(key_record(s, "agent", w.steward)));
  const Signer* from = &w.alice;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    w.appoint(("h" + std::to_string(i)).c_str(), *from, chain[i], "moderate", "c1");
    from = &chain[i];
  }
  EXPECT_EQ(*moderators_of(w.dir, "c1", "moderate"),
            (std::vector<std::string>{"alice", "hop1", "hop2", "hop3", "hop4", "hop5"}));
  EXPECT_TRUE(*is_named_moderator(w.dir, "hop5", "c1", "moderate"));
  EXPECT_FALSE(*is_named_moderator(w.dir, "hop6", "c1", "moderate"));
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
