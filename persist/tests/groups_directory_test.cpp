// Families, communities, occurrences and group versions on the SQLite
// directory, through the cohort operations: the consensus vocabulary, the
// founder quorum and its exact refusals, version chains, revocation writes
// with their events, and the content keys of occurrences.
#include <gtest/gtest.h>

#include "persist/registry/cohort.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

using registry::is_valid_consensus_protocol;

// The check is exact on case and on blanks. A quorum is two numbers with a slash between: the
// first may be 0 but not above the second, the second may not be 0, and each must fit 32 bits, so
// 4294967295 passes and 4294967296 fails. One leading plus is accepted, a second one is not, and a
// minus is refused.
TEST(GroupsVocabulary, ConsensusProtocols) {
  const std::pair<const char*, bool> cases[] = {
      {"majority", true},          {"unanimous", true},         {"founder_only", true},
      {"quorum:0/1", true},        {"quorum:+2/3", true},       {"quorum:2/3", true},
      {"weighted:x", true},        {"custom:id", true},         {"quorum:3/2", false},
      {"quorum:1/0", false},       {"quorum:1/2/3", false},     {"quorum:-1/2", false},
      {"quorum:/2", false},        {"quorum:1/", false},        {"weighted:", false},
      {"custom:", false},          {"Majority", false},         {"", false},
      {" majority", false},        {"quorum:4294967296/4294967296", false},
      {"quorum:4294967295/4294967295", true}, {"quorum:++1/2", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_consensus_protocol(text), ok) << text;
}

// Shared starting point of most cases here: a steward, five further keys, and family fam-1 with
// founders fa, fb and fc under quorum:2/3. The signer fd has a key but no seat in the family, so a
// case can bring it in as a newcomer or bind it as an occurrence.
struct World {
  std::shared_ptr<store::sqlite::GuardedConnection> conn = open_store();
  // Members are initialised in declaration order, and this initialiser reads conn, so conn has to
  // stay declared above it. Sharing the connection lets a case run raw SQL against the same
  // database the directory uses.
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> dir = open_directory(conn);
  Signer steward{"steward", 1}, fam{"fam-1", 2}, a{"fa", 3}, b{"fb", 4}, c{"fc", 5}, d{"fd", 6};

  // Expectations are used here because the fatal ASSERT macros cannot be used in a constructor. A
  // failed setup is therefore reported, but the body of the case still runs and may fail again
  // further down.
  World() {
    EXPECT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
    // These records are made with the steward, which is why its own record goes in first.
    for (const Signer* s : {&fam, &a, &b, &c, &d})
      EXPECT_TRUE(dir->put_public_key(key_record(*s, "human", steward)).has_value());
    EXPECT_TRUE(dir->put_family(family({"fa", "fb", "fc"}, "quorum:2/3")).has_value());
  }

  // Builds a value only and touches no database. Everyone joins at the fixed time t0() as a
  // founder, so two calls with the same arguments give equal rows; the quorum case relies on this
  // when it rebuilds version 1 to compare row hashes.
  static Family family(std::vector<std::string> ids, std::string protocol) {
    Family f;
    f.family_key_id = "fam-1";
    f.family_name = "Household";
    for (auto& id : ids) f.members.push_back(FamilyMember{id, t0(), "founder"});
    f.founded_at = t0();
    f.consensus_protocol = std::move(protocol);
    return f;
  }

  // Community "com-1" (its own key registered) with members fa and fb.
  Community street_community() {
    // Call this once per World: the community cannot be put a second time. The key is registered
    // as human, and so are fa and fb, so no owner binding is needed for them to join.
    const Signer com_key{"com-1", 7};
    EXPECT_TRUE(dir->put_public_key(key_record(com_key, "human", steward)).has_value());
    Community com;
    com.community_key_id = "com-1";
    com.community_name = "Street";
    com.members = {CommunityMember{"fa", t0(), std::nullopt}, CommunityMember{"fb", t0(), std::nullopt}};
    com.founded_at = t0();
    com.consensus_protocol = "majority";
    EXPECT_TRUE(dir->put_community(com).has_value());
    return com;
  }

  // Makes one entry for each pointer in who and does not drop repeats, so passing the same signer
  // twice yields two entries. The quorum case uses that to show that signatures are counted by
  // distinct member.
  std::vector<verify::ThresholdSignature> cosign(const json::Value& env, std::vector<const Signer*> who) {
    // The envelope is put into its canonical JSON form once, and every signer signs those same
    // bytes. Signing another rendering of the same JSON, with other spacing or key order, would
    // give signatures over different bytes.
    const std::string bytes = jcs(env);
    std::vector<verify::ThresholdSignature> out;
    for (const Signer* s : who) {
      auto [ed, pq] = s->sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      out.push_back({s->key_id, ed, pq});
    }
    return out;
  }
};

TEST(GroupsQuorum, FounderQuorumSupersedesAndRefusesExactly) {
  World w;
  const std::vector<std::string> next{"fa", "fb", "fc", "fd"};
  // The proposed roster adds fd to the three founders. This one envelope is reused for the
  // refusals and for the final success, so the outcomes differ only by the signatures or the row
  // handed in with it.
  auto env = w.dir->build_membership_change_envelope(Cohort::Family, "fam-1", next, false, std::nullopt);
  ASSERT_TRUE(env.has_value());
  const Family new_row = World::family(next, "quorum:3/4");

  // One signature against the stored 2/3 rule over three founders: the refusal reports 1 valid and
  // 2 needed.
  auto one = w.dir->supersede_family_with_quorum(new_row, *env, w.cosign(*env, {&w.a}));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message,
            "invalid argument: verify_membership_quorum: membership change not authorized: founder quorum not met: 1 "
            "valid distinct signatures, need 2");
  // A signature repeated by the same member counts once.
  EXPECT_FALSE(w.dir->verify_membership_quorum(Cohort::Family, "fam-1", *env, w.cosign(*env, {&w.a, &w.a})));

  // Both signatures are good and would meet the quorum, so the refusal can only come from the
  // roster comparison: the envelope names four members while this row carries two.
  auto mismatch = w.dir->supersede_family_with_quorum(World::family({"fa", "fb"}, "quorum:3/4"), *env,
                                                      w.cosign(*env, {&w.a, &w.b}));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message,
            "invalid argument: supersede: change_envelope roster does not match the superseding roster");

  // Two signatures are enough although the new row says quorum:3/4 over four members, which would
  // ask for three. The change is judged by the roster and protocol in force before it, not by the
  // ones it brings in.
  auto two = w.dir->supersede_family_with_quorum(new_row, *env, w.cosign(*env, {&w.a, &w.c}));
  ASSERT_TRUE(two.has_value()) << two.error().message;
  // The refused attempts above used up no version number, so the first accepted change becomes
  // version 2.
  EXPECT_EQ(*two, 2u);

  // The chain runs from oldest to newest: index 0 is the founding version and index 1 the one just
  // written.
  auto chain = w.dir->group_history(Cohort::Family, "fam-1");
  ASSERT_TRUE(chain.has_value());
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_FALSE((*chain)[0].is_current);
  EXPECT_TRUE((*chain)[1].is_current);
  EXPECT_FALSE((*chain)[1].superseded_at.has_value());
  // The authorization sits on the version that was replaced, not on the one that replaced it. It
  // keeps the signed envelope as it was given, so the change can be checked again later.
  ASSERT_TRUE((*chain)[0].authorization.has_value());
  EXPECT_EQ(*(*chain)[0].authorization->find("change_envelope"), *env);
  // The snapshot is a complete family document. It must decode back to the three original members
  // and carry the same row hash as a freshly built copy of the founding row.
  auto v1 = Family::from_json_value((*chain)[0].snapshot);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->members.size(), 3u);
  EXPECT_EQ(v1->persist_row_hash, World::family({"fa", "fb", "fc"}, "quorum:2/3").compute_persist_row_hash());
}

TEST(GroupsQuorum, RemovedMemberDoesNotCountAndRosterMustResolve) {
  World w;
  // The removal takes effect one second in the past, so it is already in force when the next call
  // reads the clock.
  ASSERT_TRUE(w.dir->revoke_member(Cohort::Family, "fam-1", "fb", RevokeSpec{UtcTime{utc_now().seconds - 1, 0}, {}, {}}));
  auto env = w.dir->build_membership_change_envelope(Cohort::Family, "fam-1", {"fa", "fc"}, false, std::nullopt);
  ASSERT_TRUE(env.has_value());
  // The key of fb is still registered and its signature is genuine, but it no longer holds a seat.
  // Of the two signatures only that of fa counts, while two are still needed.
  auto with_removed = w.dir->verify_membership_quorum(Cohort::Family, "fam-1", *env, w.cosign(*env, {&w.a, &w.b}));
  ASSERT_FALSE(with_removed.has_value());
  EXPECT_NE(with_removed.error().message.find("1 valid distinct signatures, need 2"), std::string::npos);
  // The same envelope passes once the second signature comes from fc, who is still a member, so
  // the refusal above was about who signed and not about what was signed.
  EXPECT_TRUE(w.dir->verify_membership_quorum(Cohort::Family, "fam-1", *env, w.cosign(*env, {&w.a, &w.c})));

  // A roster member without a key row is a broken roster, never undercounted.
  ASSERT_TRUE(w.dir->add_member(Cohort::Family, "fam-1", RosterMember{"ghost", t0(), std::nullopt}).value());
  // Adding ghost succeeded without a key row, so the gap shows only when the keys are gathered.
  // The whole read then fails, even though fa and fc have keys, instead of returning a shorter
  // list that would lower the count.
  auto keys = w.dir->active_member_keys(Cohort::Family, "fam-1");
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().message,
            "invalid argument: active_member_keys: roster member ghost of family fam-1 has no federation_keys row "
            "(broken roster \u2014 refusing to undercount a quorum)");
}

TEST(GroupsWriteScope, RemovedMembersWriteNoLongerForTheFamily) {
  World w;
  // Taken before the removal as a baseline: the same call with the same arguments must flip to a
  // refusal afterwards, and only the removal lies between the two.
  EXPECT_TRUE(w.dir->enforce_write_cohort_scope("fb", "test", "family", "fam-1").has_value());
  ASSERT_TRUE(w.dir->revoke_member(Cohort::Family, "fam-1", "fb", RevokeSpec{UtcTime{utc_now().seconds - 1, 0}, {}, {}}));
  EXPECT_FALSE(w.dir->enforce_write_cohort_scope("fb", "test", "family", "fam-1").has_value());
  EXPECT_TRUE(w.dir->enforce_write_cohort_scope("fa", "test", "family", "fam-1").has_value());
}

// A moderation report naming a community is admitted from the community's
// owner-bound members and refused from anyone else.
TEST(GroupsModeration, CommunityMembersHoldTheModerationDuty) {
  // A directory of its own instead of World, since the keys here are of type user and the only
  // group is the community. Only carol is a member; eve, who is refused first and delegated to
  // later, merely has a key.
  auto dir = open_directory();
  const Signer steward{"steward", 1}, carol{"carol", 2}, eve{"eve", 3}, dave{"dave", 4}, com{"com-1", 5};
  ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
  for (const Signer* s : {&carol, &eve, &dave, &com})
    ASSERT_TRUE(dir->put_public_key(key_record(*s, "user", steward)).has_value());
  Community c;
  c.community_key_id = "com-1";
  c.community_name = "Forum";
  c.members = {CommunityMember{"carol", t0(), std::nullopt}};
  c.founded_at = t0();
  c.consensus_protocol = "majority";
  ASSERT_TRUE(dir->put_community(c).has_value());

  // Reports differ only in their id and signer. All of them name com-1 in the envelope and dave as
  // the subject.
  auto report = [&](std::string id, const Signer& by) {
    auto env = obj(R"({"dimension":"moderation:spam:v1","community_id":"com-1"})");
    auto a = attestation(std::move(id), by, by.key_id, "scores", std::move(env));
    a.subject_key_ids = std::vector<std::string>{"dave"};
    // The subject list is set after the attestation was built and signed, so the record has to be
    // signed again to cover it.
    resign(a, by);
    return a;
  };
  auto ok = dir->put_attestation(report("m1", carol));
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
  // This must come before the delegation below. Report m3 then differs from m2 in nothing but its
  // id, so its acceptance is owed to the grant.
  auto refused = dir->put_attestation(report("m2", eve));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "federation_delegated_scope_unauthorized");

  // A duty holder's delegation of the duty reaches its delegate whatever
  // community the delegation names.
  auto grant = obj(R"({"kind":"delegates_to","scope":["moderate"],"sub_delegation":true,"community_id":"com-2"})");
  ASSERT_TRUE(dir->put_attestation(attestation("d1", carol, eve.key_id, "delegates_to", std::move(grant))).has_value());
  auto delegated = dir->put_attestation(report("m3", eve));
  EXPECT_TRUE(delegated.has_value()) << (delegated ? "" : delegated.error().message);
}

// A node or agent member must be owner-bound before it joins a community.
// The one exemption is an infrastructure community whose own key holds the
// substrate_persist role as an exact comma-separated item; the member's role
// word is node before agent, and a member without a key is passed over.
TEST(GroupsCommunities, OwnerBindingExemptsOnlyTheSubstrateInfrastructure) {
  auto dir = open_directory();
  const Signer steward{"steward", 1}, node{"node-1", 2}, agent{"agent-1", 3}, both{"both-1", 4}, human{"human-1", 5};
  ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
  for (const auto& [s, type] : {std::pair{&node, "node"}, std::pair{&agent, "agent"}, std::pair{&both, "agent,node"},
                                std::pair{&human, "human"}})
    ASSERT_TRUE(dir->put_public_key(key_record(*s, type, steward)).has_value());
  struct Case {
    const char* community_key_type;  // nullptr: the community's key is not registered
    const char* subkind;
    const char* member;
    const char* refused_role;  // nullptr: admitted
  };
  // The third row fails on its leading blank, because items are compared without trimming. The
  // fourth holds the role but has another subkind, and the fifth has the subkind but no key to
  // hold the role. For both-1 the stored type lists agent first, yet the refusal still says node.
  const Case cases[] = {
      {"substrate_persist,node", "infrastructure", "node-1", nullptr},
      {"node,substrate_persist", "infrastructure", "agent-1", nullptr},
      {" substrate_persist", "infrastructure", "node-1", "node"},
      {"substrate_persist", "geographic_free", "node-1", "node"},
      {nullptr, "infrastructure", "node-1", "node"},
      {"human", "", "both-1", "node"},
      {"human", "", "agent-1", "agent"},
      {"human", "", "human-1", nullptr},
      {"human", "", "ghost", nullptr},
  };
  // Gives each case its own community key, com-10 up to com-18, so no case meets a row left by
  // another. The numbers start above the 1 to 5 used by the steward and the members.
  std::uint8_t tag = 10;
  for (const auto& c : cases) {
    const Signer com{"com-" + std::to_string(tag), tag};
    ++tag;
    if (c.community_key_type) {
      ASSERT_TRUE(dir->put_public_key(key_record(com, c.community_key_type, steward)).has_value());
    }
    Community community;
    community.community_key_id = com.key_id;
    community.community_name = "c";
    community.members = {CommunityMember{c.member, t0(), std::nullopt}};
    community.founded_at = t0();
    community.consensus_protocol = "majority";
    // The subkind is spliced into the JSON text without escaping, so a new case must not use
    // quotes or backslashes in it.
    community.policy_blob = obj(std::string(R"({"cohort_subkind":")") + c.subkind + "\"}");
    auto put = dir->put_community(community);
    // A null key type has to be replaced before it reaches std::string, which cannot be built from
    // a null pointer.
    const std::string label = std::string(c.community_key_type ? c.community_key_type : "(no key)") + " / " + c.member;
    if (!c.refused_role) {
      EXPECT_TRUE(put.has_value()) << label << ": " << put.error().message;
      continue;
    }
    ASSERT_FALSE(put.has_value()) << label;
    EXPECT_EQ(put.error().message,
              FederationError::unowned_community_member(com.key_id, c.member, c.refused_role).message)
        << label;
    // The owner check must refuse before anything is kept: no community row may be readable
    // afterwards.
    EXPECT_FALSE(dir->lookup_community(com.key_id).value().has_value()) << label;
  }
}

TEST(GroupsVersions, RefusalsLeaveNothingBehind) {
  World w;
  // The row is well formed and only its group id is unknown, so the refusal is about the missing
  // predecessor. The history read below shows that no first version was created in its place.
  Family stranger = World::family({"fa"}, "majority");
  stranger.family_key_id = "fam-9";
  auto r = w.dir->supersede_family(stranger, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid argument: supersede: unknown family group (nothing to supersede)");
  EXPECT_TRUE(w.dir->group_history(Cohort::Family, "fam-9")->empty());
  // The error is taken straight from each result, so every call in this table has to fail. The
  // last one targets the real fam-1, and the version number 2 returned further down shows that it
  // left no version behind.
  const std::pair<FederationError, std::string> self_cases[] = {
      {w.dir->list_group_versions(Cohort::Self, "fa").error(),
       "invalid argument: list_group_versions: the `self` cohort is not versioned"},
      {w.dir->prior_group_document(Cohort::Self, "fa").error(),
       "invalid argument: the `self` cohort has no quorum / membership-change envelope"},
      {w.dir->prior_group_document(Cohort::Community, "nope").error(),
       "invalid argument: unknown community group nope"},
      {w.dir->supersede_family(World::family({"fa"}, "Majority"), std::nullopt).error(),
       FederationError::consensus_protocol_malformed("Majority").message},
  };
  for (const auto& [e, text] : self_cases) EXPECT_EQ(e.message, text);
  // This path asks for no signatures. The second argument may be any JSON value, here a bare
  // string, and is stored as the authorization of version 1, the version being replaced.
  auto plain = w.dir->supersede_family(World::family({"fa"}, "majority"), json::Value::string("by hand"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, 2u);
  EXPECT_EQ(w.dir->group_at(Cohort::Family, "fam-1", 1).value()->authorization, json::Value::string("by hand"));
  // A version number past the end of the chain is an empty answer and not an error.
  EXPECT_FALSE(w.dir->group_at(Cohort::Family, "fam-1", 3).value().has_value());
}

TEST(GroupsRevocations, EventsAndTheCommunityRemovalWindow) {
  World w;
  const Community com = w.street_community();
  // A community is put once: its key id again, identical or not, fails on
  // the primary key.
  Community other = com;
  // A second variant with changed content, so the loop covers both an identical repeat and a
  // conflicting one.
  other.community_name = "Avenue";
  for (const Community& again : {com, other}) {
    auto r = w.dir->put_community(again);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FederationErrorKind::Backend);
    // Searching from position 0 and expecting 0 is a prefix test; the rest of the text comes from
    // the database and is left open.
    EXPECT_EQ(r.error().message.rfind("backend: insert community: ", 0), 0u) << r.error().message;
  }

  const UtcTime now = utc_now();
  // One hour ahead, far outside the 60 seconds the refusal text allows, so a slow run cannot bring
  // the time back inside the window.
  const UtcTime late_at{now.seconds + 3600, 0};
  auto late = w.dir->revoke_member(Cohort::Community, "com-1", "fb", RevokeSpec{late_at, {}, {}});
  ASSERT_FALSE(late.has_value());
  // The time is written as error texts write times ("2026-01-02 03:04:05 UTC").
  EXPECT_EQ(late.error().message, "invalid argument: community membership revocation effective_at " +
                                      format_error_time(late_at) +
                                      " is future-dated (> now + 60s); community removal is immediate for "
                                      "forward-secrecy (SecReview F4)");
  EXPECT_NE(late.error().message.find(" UTC is future-dated"), std::string::npos);
  EXPECT_TRUE(w.dir->list_community_membership_revocations_for("com-1")->empty());

  // The first call reports true because fc is new. The repeat on the next line succeeds but
  // reports false, even with a different role, and records no event.
  ASSERT_TRUE(w.dir->add_member(Cohort::Community, "com-1", RosterMember{"fc", t0(), std::nullopt}).value());
  EXPECT_FALSE(w.dir->add_member(Cohort::Community, "com-1", RosterMember{"fc", t0(), "x"}).value());
  // Every removal moves the community's key epoch on by one; the refused
  // future-dated removal above moved nothing.
  auto epoch = [&w]() {
    // The lock is held until the lambda returns, as the statement runs on the shared connection. A
    // missing row reads as 0, so the first check does not tell an absent epoch row from a stored
    // 0.
    auto c = w.conn->lock();
    auto s = c->prepare(
        "SELECT epoch FROM federation_community_dek_epoch WHERE community_key_id = 'com-1'");
    EXPECT_TRUE(s.has_value());
    auto row = s->step();
    return row && *row ? s->column_int64(0) : std::int64_t{0};
  };
  EXPECT_EQ(epoch(), 0);
  auto removed = w.dir->revoke_member(Cohort::Community, "com-1", "fb", RevokeSpec{UtcTime{0, 0}, "left", {}});
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(epoch(), 1);
  auto events = w.dir->list_hard_case_events("community_membership_change", std::nullopt);
  ASSERT_TRUE(events.has_value());
  // One event is for the addition of fc and one for the removal of fb. The refused future removal
  // and the repeated addition left none.
  ASSERT_EQ(events->size(), 2u);
  std::set<std::string> ids;
  for (const auto& e : *events) ids.insert(e.event_id);
  EXPECT_TRUE(ids.contains("community_membership_change:removed:com-1:fb:0"));
  // An addition's id begins with the fixed word family_membership_change
  // for both cohorts; its kind names the cohort.
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(),
                          [](const std::string& id) { return id.starts_with("family_membership_change:com-1:fc:"); }),
            1);
  auto active = w.dir->active_members(Cohort::Community, "com-1");
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].key_id, "fa");
  EXPECT_EQ((*active)[1].key_id, "fc");
  // A second removal of the same member is refused whole: no second event.
  EXPECT_FALSE(w.dir->put_community_membership_revocation(
      CommunityMembershipRevocation{"com-1", "fb", now, UtcTime{0, 0}, {}, {}, {}}));
  EXPECT_EQ(w.dir->list_hard_case_events("community_membership_change", std::nullopt)->size(), 2u);
  // The refused repeat must not advance the epoch either; the step to 2 comes only with the
  // removal of a different member, fc.
  EXPECT_EQ(epoch(), 1);
  ASSERT_TRUE(w.dir->revoke_member(Cohort::Community, "com-1", "fc", RevokeSpec{UtcTime{0, 0}, {}, {}}));
  EXPECT_EQ(epoch(), 2);
}

// A family removal is written before its hard-case event, in two steps: a
// failed event write is reported as the event store's failure and the
// removal stays. A community removal is one transaction: the same failure
// leaves nothing and reports as the removal's own insert.
TEST(GroupsRevocations, AFailedRemovalEventKeepsOnlyTheFamilyRemoval) {
  World w;
  w.street_community();
  // RAISE(ABORT) undoes only the failing insert and leaves an open transaction standing, so
  // whether the removal row survives is decided by how the directory groups its writes. The
  // trigger is installed after the setup, which must not run into it.
  ASSERT_TRUE(w.conn->lock()->execute_batch(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON hard_case_events BEGIN SELECT RAISE(ABORT, 'events refused'); "
      "END"));
  const UtcTime now = utc_now();

  auto fam = w.dir->put_family_membership_revocation(FamilyMembershipRevocation{"fam-1", "fb", now, now, {}, {}, {}});
  ASSERT_FALSE(fam.has_value());
  EXPECT_EQ(fam.error().kind, FederationErrorKind::Backend);
  // The prefix names the event write as the step that failed, while the row read back below proves
  // the removal was already stored.
  EXPECT_EQ(fam.error().message, "backend: record_hard_case: events refused");
  auto fam_rows = w.dir->list_family_membership_revocations_for("fam-1");
  ASSERT_TRUE(fam_rows.has_value());
  ASSERT_EQ(fam_rows->size(), 1u);
  EXPECT_EQ((*fam_rows)[0].removed_identity_key_id, "fb");

  auto community =
      w.dir->put_community_membership_revocation(CommunityMembershipRevocation{"com-1", "fb", now, now, {}, {}, {}});
  ASSERT_FALSE(community.has_value());
  EXPECT_EQ(community.error().kind, FederationErrorKind::Backend);
  // The same trigger text arrives under the name of the removal's insert, so a caller cannot tell
  // from the prefix that the event was the cause.
  EXPECT_EQ(community.error().message, "backend: insert community_membership_revocation: events refused");
  EXPECT_TRUE(w.dir->list_community_membership_revocations_for("com-1")->empty());
}

TEST(GroupsOccurrences, ContentKeysEndWithRevocationOrExpiry) {
  World w;
  IdentityOccurrence o;
  o.identity_key_id = "fa";
  o.occurrence_key_id = "fb";
  o.device_class = "laptop";
  o.asserted_at = t0();
  // The sizes matter: 32 bytes for the first key and 1184 for the second, which is the length of
  // an ML-KEM-768 public key. The byte values are mere filler.
  o.encryption_pubkeys = EncryptionPubkeys{base64_encode(Bytes(32, 7)), base64_encode(Bytes(1184, 9))};
  ASSERT_TRUE(w.dir->put_identity_occurrence(o).has_value());
  IdentityOccurrence expired = o;
  expired.occurrence_key_id = "fc";
  // An occurrence that has already expired can still be stored; the expiry is applied when its
  // keys are looked up.
  expired.valid_until = UtcTime{utc_now().seconds - 1, 0};
  ASSERT_TRUE(w.dir->put_identity_occurrence(expired).has_value());

  EXPECT_EQ(w.dir->lookup_occurrence_encryption_pubkeys("fb").value(), o.encryption_pubkeys);
  EXPECT_FALSE(w.dir->lookup_occurrence_encryption_pubkeys("fc").value().has_value());
  // The key fd is registered but was never bound as an occurrence. Unbound, expired and revoked
  // keys all give the same empty answer, not an error.
  EXPECT_FALSE(w.dir->lookup_occurrence_encryption_pubkeys("fd").value().has_value());

  // In the self cohort the group is the identity, fa, and the member removed is its occurrence
  // key, fb. Unlike the community changes, this leaves no hard-case event, as the unfiltered
  // listing below shows.
  ASSERT_TRUE(w.dir->revoke_member(Cohort::Self, "fa", "fb", RevokeSpec{UtcTime{utc_now().seconds - 1, 0}, {}, {}}));
  EXPECT_FALSE(w.dir->lookup_occurrence_encryption_pubkeys("fb").value().has_value());
  EXPECT_TRUE(w.dir->list_hard_case_events(std::nullopt, std::nullopt)->empty());

  IdentityOccurrence bad = o;
  bad.occurrence_key_id = "fd";
  // One byte short of the 1184 that was accepted above.
  bad.encryption_pubkeys->ml_kem_768_base64 = base64_encode(Bytes(1183, 9));
  EXPECT_FALSE(w.dir->put_identity_occurrence(bad).has_value());
  // The short key is dropped first, so that the refusal that follows can only be due to the device
  // class.
  bad.encryption_pubkeys.reset();
  bad.device_class = "tablet";
  EXPECT_EQ(w.dir->put_identity_occurrence(bad).error().kind, FederationErrorKind::DeviceClassRejected);
}

// An occurrence bound to several identities belongs to its earliest binding,
// whichever row was stored first; the bare identity read agrees with the
// full one (owner binding and write scopes read the bare one).
TEST(GroupsOccurrences, SeveralIdentitiesAnswerWithTheEarliestBinding) {
  World w;
  IdentityOccurrence later;
  later.identity_key_id = "fa";
  later.occurrence_key_id = "fd";
  later.device_class = "laptop";
  // The later binding is stored first, and its identity fa also sorts before fc. Picking by
  // insertion order or by key would both answer fa, so only a choice by time gives fc.
  later.asserted_at = UtcTime{t0().seconds + 60, 0};
  ASSERT_TRUE(w.dir->put_identity_occurrence(later).has_value());
  IdentityOccurrence earlier = later;
  earlier.identity_key_id = "fc";
  earlier.asserted_at = t0();
  ASSERT_TRUE(w.dir->put_identity_occurrence(earlier).has_value());
  EXPECT_EQ(w.dir->lookup_identity_for_occurrence("fd").value()->identity_key_id, "fc");
  EXPECT_EQ(w.dir->identity_key_for_occurrence("fd").value(), std::optional<std::string>("fc"));
}

// Stored group rows decode by their columns' rules: a roster or policy
// that does not read as its form fails at that column's position with the
// JSON reader's error; the witness set is parsed after the reason is read.
TEST(GroupsRows, StoredGroupRowsFailAtTheirColumn) {
  auto conn = open_store();
  auto dir = open_directory(conn);
  struct Case {
    const char* name;
    const char* members;
    const char* policy;
    std::string error;  // empty: reads
  };
  // The members and policy entries are SQL fragments and bring their own quotes, which lets NULL
  // be written as well.
  const std::vector<Case> cases = {
      {"plain", "'[{\"key_id\":\"m\",\"joined_at\":\"2025-01-01T00:00:00Z\"}]'", "NULL", ""},
      {"policy object", "'[]'", "'{}'", ""},
      {"member not a record", "'[{\"key_id\":1}]'", "NULL", "Conversion error from type Text at index: 2, "},
      {"members not JSON", "'nope'", "NULL", "Conversion error from type Text at index: 2, "},
  };
  for (const Case& c : cases) {
    // The rows bypass the directory's own checks, which is how malformed text gets in at all.
    // Deleting first lets each case reuse the id c1.
    ASSERT_TRUE(conn->lock()->execute_batch(
        std::string("DELETE FROM federation_communities; INSERT INTO federation_communities (community_key_id, "
                    "community_name, members, founded_at, consensus_protocol, policy_blob, persist_row_hash) VALUES "
                    "('c1', 'n', ") +
        c.members + ", '2025-01-01T00:00:00Z', 'majority', " + c.policy + ", 'h')"))
        << c.name;
    auto got = dir->lookup_community("c1");
    if (c.error.empty()) {
      ASSERT_TRUE(got && *got) << c.name << ": " << (got ? "" : got.error().message);
    } else {
      ASSERT_FALSE(got) << c.name;
      // Only the column position is fixed, counted from 0, so the roster is 2; the JSON reader's
      // own wording after it is left open.
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.name << ": " << got.error().message;
    }
  }

  // Revocation rows: the witness list as stored, repeats kept; a reason of
  // the wrong storage class is reported before a bad witness set.
  ASSERT_TRUE(conn->lock()->execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES ('f1', 'ed', 'hybrid', 'agent', 'a', '2020-01-01T00:00:00Z', '{}', "
      "x'00', 's', 'f1', '2020-01-01T00:00:00Z', 'h'), ('m1', 'ed', 'hybrid', 'agent', 'a', '2020-01-01T00:00:00Z', "
      "'{}', x'00', 's', 'm1', '2020-01-01T00:00:00Z', 'h');"
      "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, removed_at, "
      "effective_at, reason, witness_set, persist_row_hash) VALUES ('f1', 'm1', '2025-01-01T00:00:00Z', "
      "'2025-01-01T00:00:00Z', NULL, '[\"a\",\"a\"]', 'h')"));
  auto revs = dir->list_family_membership_revocations_for("f1");
  ASSERT_TRUE(revs) << revs.error().message;
  ASSERT_EQ(revs->size(), 1u);
  EXPECT_EQ((*revs)[0].witness_set, (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE((*revs)[0].reason);
  // The check constraints are suspended for this one update so that the schema cannot refuse the
  // damaged value, and are switched back on in the same batch. The list is valid JSON, but its
  // element is a number where a text is needed.
  ASSERT_TRUE(conn->lock()->execute_batch(
      "PRAGMA ignore_check_constraints = ON; UPDATE federation_family_membership_revocations SET witness_set = "
      "'[1]'; PRAGMA ignore_check_constraints = OFF"));
  revs = dir->list_family_membership_revocations_for("f1");
  ASSERT_FALSE(revs);
  EXPECT_NE(revs.error().message.find("Conversion error from type Text at index: 5, invalid type: "),
            std::string::npos)
      << revs.error().message;
  // The witness set is still damaged from the step before, so both columns are now bad at once.
  // The error must name reason at position 4 and not the witness set at 5. A blob keeps its
  // storage class in a text column, hence the Blob in the message.
  ASSERT_TRUE(conn->lock()->execute_batch(
      "UPDATE federation_family_membership_revocations SET reason = x'00'"));
  revs = dir->list_family_membership_revocations_for("f1");
  ASSERT_FALSE(revs);
  EXPECT_NE(revs.error().message.find("Invalid column type Blob at index: 4, name: reason"), std::string::npos)
      << revs.error().message;
}

}  // namespace
}  // namespace orvim::persist::federation::testing
