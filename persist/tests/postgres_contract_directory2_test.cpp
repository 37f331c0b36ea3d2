// The rest of the directory contract on both back ends: signed attestation
// admission and promotion, families and communities with their membership
// revocations and versions, location proofs, goals, organisations and
// partner records. The same calls give the same results and the same row
// hashes on SQLite and on Postgres. Then what only a shared server shows:
// racing writers of one promotion, one retraction, one licence revision or
// one supersede, where exactly one wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/fountain.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

namespace pg = store::postgres;

// Chooses the store a test instance runs on. SetUp opens the directory from it, and a few tests
// branch on it where the two back ends word a refusal differently or where a call exists on the
// concrete directory classes but not through the shared pointer.
enum class Backend { Sqlite, Postgres };

// Gives the instances readable names, so one test shows up as Backends/Directory2.<test>/Sqlite
// and /Postgres. GoogleTest needs these suffixes to be unique and made of letters, digits or
// underscores.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Opens a pooled directory on `dsn`. A failed open is recorded with EXPECT, because ASSERT cannot
// be used in a function that returns a value, and null is returned, so a caller must check the
// pointer before using it.
std::shared_ptr<pg::PostgresDirectory> open_pg(const std::string& dsn, std::size_t pool_size = 8) {
  auto opened = pg::open_postgres_store(dsn, pg::PoolOptions{pool_size, std::chrono::milliseconds(5000)});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  return opened ? pg::PostgresDirectory::create(opened->backend) : nullptr;
}

// Attestation ids are UUIDs on Postgres; both back ends take them.
std::string uid(int n) {
  // Pads the number to the twelve digits of the last UUID group: 12 becomes ten zeros and "12".
  // Numbers must not be negative, since a minus sign would break the UUID form. The padding also
  // makes text order equal number order, which the cursor test relies on when it expects 3, 2, 1.
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// The target is spliced into the JSON text as it stands, so it must hold no quote or backslash. It
// need not be a UUID or name a stored row; tests pass unknown and upper-case ids through here.
std::string ref_envelope(const std::string& target) {
  return R"({"references_attestation_id":")" + target + R"("})";
}

// Takes just the public halves of the signer's keys. The result goes into the rosters and key
// directories that the organisation and partner calls receive as arguments; these are separate
// from the keys registered with put_public_key.
verify::ThresholdMember founder(const Signer& s) {
  return {s.key_id, s.ed_pub_b64, s.pq_pub_b64, verify::MemberRole::Founder};
}

// Signs `envelope` as a registry record of `s` (RFC 8785 bytes).
std::pair<std::string, std::string> sign_record(const Signer& s, const json::Value& envelope) {
  // Signing the canonical bytes makes the signature independent of the order in which the
  // envelope's keys were written. The pair comes back as the Ed25519 signature first and the
  // post-quantum one second, and callers unpack it in that order.
  const std::string bytes = jcs(envelope);
  return s.sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds a licence record in which the id, the revision and the signers vary. The licence stays
// "lic-1", so successive calls form one revision history, which the rollback tests depend on.
SignedPartnerRecord partner(std::string att, std::uint64_t revision, std::initializer_list<const Signer*> signers) {
  SignedPartnerRecord sr;
  PartnerRecord& p = sr.partner_record;
  p.attestation_id = std::move(att);
  p.license_id = "lic-1";
  p.partner_id = "p-1";
  p.org_id = "org-1";
  p.license_type = "standard";
  p.max_autonomy_tier = "supervised";
  p.requires_supervisor = true;
  p.deployment_limit = 4'000'000'000u;  // beyond 31 bits: must come back whole
  p.offline_grace_hours = 12;
  p.status = "active";
  p.revision = revision;
  p.issued_at = t0();
  p.expires_at = UtcTime{t0().seconds + 86400, 0};
  // A quarter of a second is a whole number of microseconds, so the fraction survives a store that
  // keeps microseconds and the record can be compared whole after reading.
  p.asserted_at = UtcTime{t0().seconds, 250'000'000};
  // The revision is part of the signed text, so records of two revisions carry signatures over
  // different bytes and one cannot borrow the other's.
  p.signed_envelope = obj(R"({"license_id":"lic-1","revision":)" + std::to_string(revision) + "}");
  // Every signer signs the same envelope bytes. The number of entries added here is what a test
  // sets against the threshold below.
  for (const Signer* s : signers) {
    auto [ed, pq] = sign_record(*s, p.signed_envelope);
    sr.steward_signatures.push_back({s->key_id, ed, pq});
  }
  // Two steward signatures are required whatever the list holds, so a call with one signer builds
  // a record that must be refused for lack of authority.
  sr.threshold = 2;
  return sr;
}

// One directory per back end, with registered keys: a steward, a user
// (alice), an agent (bob), a trusted publisher, and group keys.
class Directory2 : public ::testing::TestWithParam<Backend> {
 protected:
  // Leaves dir_ open and filled with the same six keys on either back end. Without a server the
  // Postgres instance is skipped here, before its body runs, while the SQLite instance still runs.
  void SetUp() override {
    if (GetParam() == Backend::Sqlite) {
      dir_ = open_directory();
    } else {
      auto server = pg::testing::server_dsn();
      if (!server) GTEST_SKIP() << pg::testing::kNoServer;
      // Each Postgres test gets a scratch database of its own, so the exact row counts in the
      // tests are not disturbed by rows another test wrote.
      db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
      dir_ = open_pg(db_->dsn());
      ASSERT_TRUE(dir_);
    }
    // The steward's record names the steward itself as the third argument and goes in first; the
    // five records after it name the same steward.
    ASSERT_TRUE(dir_->put_public_key(key_record(steward, "steward", steward)));
    ASSERT_TRUE(dir_->put_public_key(key_record(alice, "user", steward)));
    ASSERT_TRUE(dir_->put_public_key(key_record(bob, "agent", steward)));
    ASSERT_TRUE(dir_->put_public_key(key_record(publisher, "trusted_publisher", steward)));
    ASSERT_TRUE(dir_->put_public_key(key_record(fam, "family", steward)));
    ASSERT_TRUE(dir_->put_public_key(key_record(com, "community", steward)));
  }

  // A score by a signer about its own key. The dimension is set before attestation() receives the
  // envelope, so a test that alters the returned object afterwards changes the row's fields and
  // not the envelope that was handed over.
  Attestation scores(int id, const Signer& by, std::string dimension) {
    auto env = json::Value::object();
    env.set("dimension", json::Value::string(std::move(dimension)));
    return attestation(uid(id), by, by.key_id, "scores", std::move(env));
  }

  // Declared before dir_, so that members being destroyed in reverse order lets go of the
  // directory before the scratch database object goes. It stays null on SQLite.
  std::unique_ptr<pg::testing::ScratchDatabase> db_;
  // Held by the shared interface, so the test bodies run the same calls on both stores. The page
  // calls are reached by a downcast to the concrete class that matches the parameter.
  std::shared_ptr<FederationDirectory> dir_;
  Signer steward{"steward", 1};
  Signer alice{"alice", 2};
  Signer bob{"bob", 3};
  Signer publisher{"pub", 4};
  Signer fam{"fam-1", 5};
  Signer com{"com-1", 6};
};

// Walks one target through each way of withdrawing it and checks the rule number the store
// records. The steps depend on each other: the later withdrawals refer to row 1, and the counts at
// the end sum up everything that was stored.
TEST_P(Directory2, SignedAttestationsAreAdmittedWithTheirWithdrawalRule) {
  auto target = scores(1, bob, "safety:v1");
  target.subject_key_ids = std::vector<std::string>{"alice"};
  target.tier = "local";  // stored at federation tier whatever it names
  target.withdraws_admission_rule = 3;  // the store's finding, never the caller's
  target.persist_row_hash = "ignored";
  target.weight = 0.1;
  ASSERT_TRUE(dir_->put_attestation(target));
  // The first star unwraps the result and the second the optional row. Both must hold, which the
  // successful put just before ensures.
  auto stored = **dir_->get_attestation(uid(1));
  EXPECT_EQ(stored.tier, "federation");
  EXPECT_FALSE(stored.withdraws_admission_rule);
  EXPECT_EQ(stored.weight, 0.1);
  // Recomputing the hash from the row that was read back shows two things at once: the caller's
  // "ignored" was replaced, and the hashed fields came back from the store as they were hashed.
  EXPECT_EQ(stored.persist_row_hash, stored.compute_persist_row_hash());

  // `rule` is the number the store is expected to note on the withdrawal itself. An empty one
  // means the withdrawal was stored without a rule, as happens when its target is not known.
  struct Withdrawal {
    int id;
    const Signer* by;
    std::string target;
    std::optional<std::uint8_t> rule;
  };
  const Withdrawal admitted[] = {
      {2, &bob, uid(1), 1},     // the producer
      {3, &alice, uid(1), 2},   // a subject
      {4, &bob, uid(99), {}},   // an unknown target
  };
  for (const auto& w : admitted) {
    SCOPED_TRACE(w.id);
    ASSERT_TRUE(dir_->put_attestation(attestation(uid(w.id), *w.by, "bob", "withdraws", obj(ref_envelope(w.target)))));
    auto row = **dir_->get_attestation(uid(w.id));
    EXPECT_EQ(row.withdraws_admission_rule, w.rule);
    EXPECT_EQ(row.persist_row_hash, row.compute_persist_row_hash());
  }
  // The same retraction again under a new id is stored once.
  ASSERT_TRUE(dir_->put_attestation(attestation(uid(5), alice, "bob", "withdraws", obj(ref_envelope(uid(1))))));
  // The put above reports success although it adds nothing, so success alone does not mean that a
  // row exists under the given id; alice's withdrawal of the same target is already there as id 3.
  EXPECT_FALSE(*dir_->get_attestation(uid(5)));
  // The publisher reaches no subject until alice's delegation names it.
  auto by_publisher = attestation(uid(6), publisher, "bob", "withdraws", obj(ref_envelope(uid(1))));
  // A refused withdrawal leaves its id free. The very same object is put again below, once the
  // delegation is stored, and is then admitted under rule 3.
  EXPECT_EQ(dir_->put_attestation(by_publisher).error().code(), "federation_withdraws_not_admitted");
  ASSERT_TRUE(dir_->put_attestation(
      attestation(uid(7), publisher, "alice", "delegates_to", obj(R"({"scope":"consent_revocation"})"))));
  ASSERT_TRUE(dir_->put_attestation(by_publisher));
  EXPECT_EQ((**dir_->get_attestation(uid(6))).withdraws_admission_rule, 3);

  EXPECT_EQ(dir_->list_consent_revocations(std::nullopt)->size(), 2u);  // rules 2 and 3
  // The rows about bob are 1, 2, 3, 4 and 6. Id 5 was a repeat and not stored, and id 7 is about
  // alice.
  EXPECT_EQ(dir_->list_attestations_for("bob")->size(), 5u);
}

// Each case breaks one thing in an otherwise good score and checks three facts: the error code, a
// telling part of the message, and that no row exists under the id.
TEST_P(Directory2, AttestationRefusalsStoreNothing) {
  // `make` is a function so that each attestation is built when its own case runs, under its trace
  // name. `contains` is matched anywhere in the message, as the words around it may differ between
  // the back ends.
  struct Case {
    const char* name;
    std::function<Attestation()> make;
    const char* code;
    const char* contains;
  };
  const Case cases[] = {
      {"issuer not registered",
       [&] {
         // The stranger has working keys and signs properly; what is missing is its registration.
         // That keeps this case apart from a signature failure.
         Signer stranger{"stranger", 9};
         return attestation(uid(10), stranger, "bob", "scores", obj(R"({"dimension":"safety:v1"})"));
       },
       "federation_invalid_argument", "attesting_key_id stranger does not exist in federation_keys"},
      {"no post-quantum half",
       [&] {
         auto a = scores(11, bob, "safety:v1");
         a.scrub_signature_pqc.reset();
         return a;
       },
       "federation_federation_tier_unverified", "hybrid-verify"},
      {"content hash in capitals",
       [&] {
         auto a = scores(12, bob, "safety:v1");
         // The digest has the same value in capitals, yet it is refused: the stored text must
         // match the computed one letter for letter. The cast to unsigned char is needed because
         // toupper is undefined for negative values.
         for (auto& c : a.original_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return a;
       },
       "federation_federation_tier_unverified", "original_content_hash mismatch"},
      {"attested key not registered",
       [&] {
         auto a = scores(13, bob, "safety:v1");
         // The attested key is changed after signing, and the refusal is worded by the insert's
         // foreign key. Admission therefore got past its signature checks before the database
         // rejected the row.
         a.attested_key_id = "nobody";
         return a;
       },
       "federation_invalid_argument", "FK constraint violated on attestation insert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.make();
    auto r = dir_->put_attestation(a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().message;
    EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << r.error().message;
    EXPECT_FALSE(*dir_->get_attestation(a.attestation_id));
  }
  // A revoked attester signs nothing.
  const UtcTime now = utc_now();
  // This comes after the table because those cases sign with bob's key. Once the key is revoked, a
  // score that is well formed and correctly signed is refused as unverified.
  ASSERT_TRUE(dir_->put_revocation(revocation(uid(20), steward, "bob", {now.seconds - 1, 0}, now)));
  EXPECT_EQ(dir_->put_attestation(scores(15, bob, "safety:v1")).error().code(),
            "federation_federation_tier_unverified");
}

// A local row is stored unsigned and later raised to the federation tier with a signature over its
// envelope. The refusals come first, so the later success also shows that they left the row
// promotable.
TEST_P(Directory2, LocalRowsArePromotedOnceAfterAdmission) {
  LocalAttestationInput in;
  in.attesting_key_id = "bob";
  in.attestation_type = "scores";
  // The keys are deliberately out of order. The signature and the hash are made from the canonical
  // form of the envelope as read back, so they hold even if a store returns the keys in another
  // order.
  in.attestation_envelope = obj(R"({"dimension":"memory:v1","z":1,"a":2})");
  const std::string id = *dir_->insert_local_attestation(in);
  auto local = **dir_->get_attestation(id);
  const std::string c = jcs(local.attestation_envelope);
  const std::string hash = content_hash(local.attestation_envelope);
  auto [ed, pq] = bob.sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));

  // Three refusals differ in their cause: a content hash that does not match, a post-quantum value
  // that is readable text but no signature (it is alice's public key), and an id with no row.
  EXPECT_EQ(dir_->promote_attestation(id, "zz", ed, "bob", std::string_view(pq), t0()).error().code(),
            "federation_invalid_argument");
  EXPECT_EQ(dir_->promote_attestation(id, hash, ed, "bob", std::string_view(alice.pq_pub_b64), t0()).error().code(),
            "federation_federation_tier_unverified");
  // Both refused promotions of this row must leave it in the local tier, with no half-applied
  // signature or tier change.
  EXPECT_EQ((**dir_->get_attestation(id)).tier, "local");
  EXPECT_EQ(dir_->promote_attestation(uid(77), hash, ed, "bob", std::nullopt, t0()).error().message,
            "invalid argument: federation_attestations row " + uid(77) + " does not exist");

  // 123,456,000 ns is exactly 123,456 microseconds, so the time can be compared for equality after
  // a round trip through either store.
  const UtcTime signed_at{t0().seconds, 123'456'000};
  ASSERT_EQ(*dir_->promote_attestation(id, hash, ed, "bob", std::string_view(pq), signed_at), true);
  // A repeated promotion is not an error: the result holds false, where the first one held true.
  // Callers must look at the value as well as at success.
  EXPECT_EQ(*dir_->promote_attestation(id, hash, ed, "bob", std::string_view(pq), signed_at), false);
  auto promoted = **dir_->get_attestation(id);
  EXPECT_EQ(promoted.tier, "federation");
  EXPECT_EQ(promoted.promoted_at, signed_at);
  // Both signature halves arrived with the promotion, so the post-quantum part counts as completed
  // at the signing time. That is why the pending list below is empty and a later attach is a
  // conflict.
  EXPECT_EQ(promoted.pqc_completed_at, signed_at);
  EXPECT_EQ(promoted.persist_row_hash, promoted.compute_persist_row_hash());
  // Promotion changes the row where it stands: bob still has one attestation and not a local one
  // beside a federated copy.
  EXPECT_EQ(dir_->list_attestations_by("bob")->size(), 1u);
  EXPECT_TRUE(dir_->list_hybrid_pending_attestations(-1)->empty());
  EXPECT_EQ(dir_->attach_attestation_pqc_signature(id, "c2ln").error().code(), "federation_conflict");
}

// Families and communities share the same pattern: a single put, later appends by key id, and
// lookup by member. They differ in who may be a member, which the second half shows with an agent
// that has no owner.
TEST_P(Directory2, FamiliesAndCommunitiesKeepTheirRosters) {
  Family f;
  f.family_key_id = "fam-1";
  f.family_name = "Kin";
  // The five nanoseconds here are finer than a microsecond. They come back unchanged, unlike the
  // founding time, which this test cuts to microseconds before storing.
  f.members = {FamilyMember{"alice", UtcTime{t0().seconds, 5}, std::string("parent")}};
  f.founded_at = UtcTime{t0().seconds, 987'654'321};  // kept to the microsecond on both
  f.consensus_protocol = "unanimous";
  // Cuts 987,654,321 ns down to 987,654,000, the part that both stores keep, so the hash and the
  // comparisons are made over a value that can be read back.
  f.founded_at.nanos -= f.founded_at.nanos % 1000;
  ASSERT_TRUE(dir_->put_family(f));
  // A family is put once: its key id again fails on the primary key,
  // whatever the record carries.
  auto other = f;
  other.family_name = "Other";
  // The identical record and the changed one must fail in the same way: a repeated put is not
  // taken as a harmless retry here, as it is for goals and organisations.
  for (const Family& again : {f, other}) {
    auto r = dir_->put_family(again);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "federation_backend");
    // rfind with position 0 can match at the start alone, so comparing its result with 0 tests for
    // a prefix. The text after the prefix is left open because each database words it differently.
    EXPECT_EQ(r.error().message.rfind("backend: insert family: ", 0), 0u) << r.error().message;
  }
  EXPECT_EQ((*dir_->lookup_family("fam-1"))->family_name, "Kin");
  auto bad = f;
  bad.consensus_protocol = "quorum:3";
  EXPECT_EQ(dir_->put_family(bad).error().code(), "federation_consensus_protocol_malformed");
  auto unregistered = f;
  unregistered.family_key_id = "fam-unknown";
  EXPECT_EQ(dir_->put_family(unregistered).error().code(), "federation_invalid_argument");

  EXPECT_EQ(*dir_->add_family_member("fam-1", FamilyMember{"bob", t0(), std::nullopt}), true);
  // The member is matched by key id. A second bob with another role adds nothing and does not
  // change the first entry; the call succeeds and answers false.
  EXPECT_EQ(*dir_->add_family_member("fam-1", FamilyMember{"bob", t0(), std::string("other")}), false);
  EXPECT_EQ(dir_->add_family_member("fam-9", FamilyMember{"bob", t0(), std::nullopt}).error().message,
            "invalid argument: add_family_member names unknown family_key_id fam-9");
  auto stored = **dir_->lookup_family("fam-1");
  ASSERT_EQ(stored.members.size(), 2u);
  EXPECT_EQ(stored.members[0], f.members[0]);  // member times are kept whole
  EXPECT_EQ(stored.persist_row_hash, stored.compute_persist_row_hash());
  EXPECT_EQ(dir_->list_families_for_member("bob")->size(), 1u);
  // "bo" is the beginning of "bob". A search over the roster's text that did not compare whole ids
  // would find the family here.
  EXPECT_TRUE(dir_->list_families_for_member("bo")->empty());  // whole key ids only
  EXPECT_FALSE(*dir_->lookup_family("fam-9"));

  // An agent member needs an owner binding; a user does not.
  Community c;
  c.community_key_id = "com-1";
  c.community_name = "Commons";
  c.members = {CommunityMember{"alice", t0(), std::string("founder")}, CommunityMember{"bob", t0(), std::nullopt}};
  c.founded_at = t0();
  c.consensus_protocol = "founder_only";
  // The policy's keys are out of order at both levels, so the comparison below goes through the
  // canonical form and tests the content, not the order a store returns.
  c.policy_blob = obj(R"({"zeta":1,"alpha":{"b":2,"a":1}})");
  auto unowned = dir_->put_community(c);
  ASSERT_FALSE(unowned.has_value());
  EXPECT_EQ(unowned.error().code(), "federation_unowned_community_member");
  // Removes bob, the agent without an owner binding. The rest of the record is unchanged, which
  // shows that he was the whole cause of the refusal.
  c.members.pop_back();
  ASSERT_TRUE(dir_->put_community(c));
  auto again = dir_->put_community(c);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message.rfind("backend: insert community: ", 0), 0u) << again.error().message;
  EXPECT_EQ(*dir_->add_community_member("com-1", CommunityMember{"pub", t0(), std::nullopt}), true);
  auto community = **dir_->lookup_community("com-1");
  EXPECT_EQ(community.persist_row_hash, community.compute_persist_row_hash());
  EXPECT_EQ(jcs(*community.policy_blob), jcs(*c.policy_blob));
  EXPECT_EQ(dir_->list_communities_for_member("pub")->size(), 1u);
  // The refused put named bob, so finding no community for him shows that no part of that record
  // was stored.
  EXPECT_TRUE(dir_->list_communities_for_member("bob")->empty());
}

// Removals are rows of their own and need registered keys, not a stored group: this test never
// puts the family or the community. Each stored removal also leaves one event, counted at the end.
TEST_P(Directory2, MembershipRevocationsRecordTheirChangeEvent) {
  FamilyMembershipRevocation fr;
  fr.family_key_id = "fam-1";
  fr.removed_identity_key_id = "bob";
  fr.removed_at = t0();
  fr.effective_at = t0();
  fr.witness_set = {"alice", "steward"};
  fr.reason = "left";
  ASSERT_TRUE(dir_->put_family_membership_revocation(fr));
  EXPECT_EQ(dir_->put_family_membership_revocation(fr).error().code(), "federation_backend");  // the pair is taken
  // The object is reused with another member, so the error now comes from the unregistered key and
  // not from the pair that is already taken.
  fr.removed_identity_key_id = "nobody";
  EXPECT_EQ(dir_->put_family_membership_revocation(fr).error().code(), "federation_invalid_argument");
  auto families = *dir_->list_family_membership_revocations_for("fam-1");
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].witness_set, (std::vector<std::string>{"alice", "steward"}));
  EXPECT_EQ(families[0].persist_row_hash, families[0].compute_persist_row_hash());

  CommunityMembershipRevocation cr;
  cr.community_key_id = "com-1";
  cr.removed_identity_key_id = "alice";
  const UtcTime now = utc_now();
  cr.removed_at = t0();
  // An hour ahead is far beyond the 60 seconds of tolerance named in the message. The real clock
  // is used because the store compares with its own present time, not with t0().
  cr.effective_at = UtcTime{now.seconds + 3600, 0};
  auto future = dir_->put_community_membership_revocation(cr);
  ASSERT_FALSE(future.has_value());
  EXPECT_NE(future.error().message.find("is future-dated (> now + 60s)"), std::string::npos);
  // Only the effective time changes before the retry, so the acceptance that follows puts the
  // earlier refusal down to the future date.
  cr.effective_at = t0();
  ASSERT_TRUE(dir_->put_community_membership_revocation(cr));
  cr.removed_identity_key_id = "pub";
  ASSERT_TRUE(dir_->put_community_membership_revocation(cr));
  auto communities = *dir_->list_community_membership_revocations_for("com-1");
  ASSERT_EQ(communities.size(), 2u);
  EXPECT_EQ(communities[0].removed_identity_key_id, "alice");
  EXPECT_TRUE(communities[0].witness_set.empty());

  // Four removals were attempted in families and communities after the first one of each was
  // prepared, yet the events match the stored rows alone: one for the family and two for the
  // community. The refused attempts left no event.
  EXPECT_EQ(dir_->list_hard_case_events(std::string_view("family_membership_change"), std::nullopt)->size(), 1u);
  EXPECT_EQ(dir_->list_hard_case_events(std::string_view("community_membership_change"), std::nullopt)->size(), 2u);
}

// Each supersede moves the live record into the history and puts the new one in its place under
// the next number. The list returns the old versions and then the current one, so two supersedes
// of one family give three entries.
TEST_P(Directory2, SupersedesKeepTheHistoryOfAGroup) {
  Family f;
  f.family_key_id = "fam-1";
  f.family_name = "Kin";
  f.members = {FamilyMember{"alice", t0(), std::nullopt}};
  f.founded_at = t0();
  f.consensus_protocol = "unanimous";
  ASSERT_TRUE(dir_->put_family(f));
  auto next = f;
  next.family_name = "Kin II";
  next.members.push_back(FamilyMember{"bob", t0(), std::nullopt});
  const auto authorization = obj(R"({"by":"alice"})");
  // The returned number is that of the new live version. The first put counts as version 1, so
  // this call answers 2 and the next one 3.
  EXPECT_EQ(*dir_->put_group_version(Cohort::Family, next.to_json_value(), authorization), 2u);
  next.family_name = "Kin III";
  EXPECT_EQ(*dir_->put_group_version(Cohort::Family, next.to_json_value(), std::nullopt), 3u);

  auto versions = *dir_->list_group_versions(Cohort::Family, "fam-1");
  ASSERT_EQ(versions.size(), 3u);
  // The snapshot in the history carries the row hash the store computed. The local copy must be
  // given the same hash before the two JSON values can be equal.
  f.persist_row_hash = f.compute_persist_row_hash();
  EXPECT_EQ(versions[0].snapshot, f.to_json_value());
  // The authorisation given for the change to version 2 is found on version 1, the one that this
  // change replaced.
  EXPECT_EQ(versions[0].authorization, authorization);
  EXPECT_FALSE(versions[0].is_current);
  EXPECT_TRUE(versions[2].is_current);
  EXPECT_EQ((**dir_->lookup_family("fam-1")).family_name, "Kin III");

  // The back ends word these two refusals apart: SQLite points the `self`
  // cohort to its occurrence operations and names no key.
  const bool lite = GetParam() == Backend::Sqlite;
  // One community record serves both entries, since the refusal is decided by the cohort or by the
  // absence of a stored group. The texts are compared whole, so a change of wording in either
  // store shows up here.
  const std::pair<Cohort, std::string> refused[] = {
      {Cohort::Self, std::string("invalid argument: supersede: the `self` cohort is not versioned") +
                         (lite ? " (manage occurrences via put_identity_occurrence / put_identity_occurrence_revocation)"
                               : "")},
      // no community com-1 stored
      {Cohort::Community, lite ? "invalid argument: supersede: unknown community group (nothing to supersede)"
                               : "invalid argument: supersede: unknown community group com-1 (nothing to supersede)"},
  };
  Community c;
  c.community_key_id = "com-1";
  c.community_name = "C";
  c.founded_at = t0();
  c.consensus_protocol = "majority";
  for (const auto& [cohort, text] : refused) {
    EXPECT_EQ(dir_->put_group_version(cohort, c.to_json_value(), std::nullopt).error().message, text);
  }
  // A supersede cannot create a group: after the refusal, neither a live row nor a history entry
  // exists for com-1.
  EXPECT_TRUE(dir_->list_group_versions(Cohort::Community, "com-1")->empty());
}

// A geographic community names a cell, and each member needs a proof in force for a place inside
// it. The test first stores one usable and one withdrawn proof, then shows that the community is
// refused until the member with the withdrawn one is gone.
TEST_P(Directory2, GeographicCommunitiesNeedRoughProofsInTheirCell) {
  constexpr const char* kRes5 = "85283473fffffff";
  constexpr const char* kRes7Child = "872834700ffffff";
  constexpr const char* kRes8Child = "8828347001fffff";
  // `offset` shifts the assertion time from t0() in seconds. The evidence bytes include a zero, so
  // a store that treated them as a C string would cut them short, and the read below would notice.
  auto proof = [](std::string subject, std::string cell, std::uint8_t res, std::int64_t offset) {
    LocationProof p;
    p.subject_key_id = std::move(subject);
    p.cell_id = std::move(cell);
    p.cell_resolution = res;
    p.asserted_at = UtcTime{t0().seconds + offset, 0};
    p.attestation_evidence = Bytes{0, 1, 2};
    return p;
  };
  // Resolution 8 is refused and resolution 7 is accepted two lines further on, so a proof that
  // places somebody too precisely is turned away.
  EXPECT_EQ(dir_->put_location_proof(proof("alice", kRes8Child, 8, 0)).error().code(), "federation_invalid_argument");
  EXPECT_EQ(dir_->put_location_proof(proof("nobody", kRes5, 5, 0)).error().code(), "federation_invalid_argument");
  ASSERT_TRUE(dir_->put_location_proof(proof("alice", kRes7Child, 7, 10)));
  // A proof already stored is not accepted a second time, even when it is identical; it runs into
  // the table's key and comes back as a back-end error.
  auto again = dir_->put_location_proof(proof("alice", kRes7Child, 7, 10));
  EXPECT_EQ(again.error().code(), "federation_backend");
  if (GetParam() == Backend::Postgres) {
    // The server's primary message alone: no DETAIL line repeating the key.
    EXPECT_TRUE(again.error().message.starts_with(
        "backend: insert location_proof: duplicate key value violates unique constraint "))
        << again.error().message;
    EXPECT_EQ(again.error().message.find('\n'), std::string::npos) << again.error().message;
  }
  auto withdrawn = proof("pub", kRes7Child, 7, 0);
  // The withdrawal time makes the proof ineffective from the start. It is still stored, so pub
  // does have a proof row, just none in force.
  withdrawn.withdrawn_at = t0();
  ASSERT_TRUE(dir_->put_location_proof(withdrawn));
  auto listed = *dir_->list_location_proofs_for("alice");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attestation_evidence, (Bytes{0, 1, 2}));
  EXPECT_EQ(listed[0].persist_row_hash, listed[0].compute_persist_row_hash());

  Community c;
  c.community_key_id = "com-1";
  c.community_name = "Valley";
  c.members = {CommunityMember{"alice", t0(), std::nullopt}, CommunityMember{"pub", t0(), std::nullopt}};
  c.founded_at = t0();
  c.consensus_protocol = "majority";
  c.policy_blob = obj(std::string(R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":")") + kRes5 +
                      R"("}})");
  // alice passes with her proof and the message names pub, whose only proof is withdrawn. The
  // whole put is refused because of one member.
  EXPECT_NE(dir_->put_community(c).error().message.find("geographic community member pub has no in-force"),
            std::string::npos);
  c.members.pop_back();
  ASSERT_TRUE(dir_->put_community(c));
  // The lookup is given the smaller cell, while the community's policy names the larger one. A
  // community is found through a cell inside its own, not through equal text alone.
  EXPECT_EQ(dir_->communities_containing(kRes7Child)->size(), 1u);
  EXPECT_TRUE(dir_->communities_containing("8428347ffffffff")->empty());
  // Text that is no cell gives an empty list and not an error, so a caller cannot tell a malformed
  // cell from one without communities.
  EXPECT_TRUE(dir_->communities_containing("not a cell")->empty());
}

// A goal can be put again with the same content but not with different content under its id.
// Retirement sets a time once and hides the goal from the default listing without deleting it.
TEST_P(Directory2, GoalsAreWrittenOnceAndRetiredOnce) {
  auto goal = [&](std::string text) {
    Goal g;
    g.goal_id = *Uuid::parse(uid(1));
    g.declared_by_key_id = "alice";
    // One thousand nanoseconds is a single microsecond, the smallest step that both stores keep
    // for such a time, so equality after reading is a strict test.
    g.declared_at = UtcTime{t0().seconds, 1'000};
    g.goal_text = std::move(text);
    g.scope = GoalScope::cohort("com-1");
    g.meta_goal_alignment.dimension = M1Dimension::Justice;
    g.meta_goal_alignment.rationale = "fair";
    g.meta_goal_alignment.deliberation_ref = DeliberationRef{"minutes", "m-1"};
    return g;
  };
  // The uneven spaces and the tab are part of the goal. The repeat succeeds and the read below
  // compares equal, which shows that the text is neither trimmed nor normalised.
  ASSERT_TRUE(dir_->put_goal(goal("  share   the\twell ")));
  ASSERT_TRUE(dir_->put_goal(goal("  share   the\twell ")));
  EXPECT_EQ(dir_->put_goal(goal("other")).error().message,
            "conflicts with existing row: goal_id " + uid(1) + " already exists with different content");
  auto unknown = goal("x");
  unknown.goal_id = *Uuid::parse(uid(2));
  unknown.declared_by_key_id = "nobody";
  EXPECT_EQ(dir_->put_goal(unknown).error().code(), "federation_invalid_argument");
  auto second = goal("another");
  second.goal_id = *Uuid::parse(uid(3));
  // The second goal covers the other shape of a record: federation scope, which has no cohort id,
  // and no deliberation reference. It still shares the Justice dimension, so the dimension filter
  // must find both goals.
  second.scope = GoalScope::federation();
  second.meta_goal_alignment.deliberation_ref.reset();
  ASSERT_TRUE(dir_->put_goal(second));

  EXPECT_EQ(**dir_->get_goal(*Uuid::parse(uid(1))), goal("  share   the\twell "));
  EXPECT_FALSE(*dir_->get_goal(*Uuid::parse(uid(9))));
  GoalsFilter cohort;
  cohort.scope_kind = "cohort";
  cohort.cohort_id = "com-1";
  EXPECT_EQ(dir_->list_goals(cohort)->size(), 1u);
  GoalsFilter justice;
  justice.m1_dimension = "justice";
  EXPECT_EQ(dir_->list_goals(justice)->size(), 2u);

  const UtcTime first{t0().seconds + 60, 0};
  ASSERT_TRUE(dir_->retire_goal(*Uuid::parse(uid(1)), first));
  // Retiring again succeeds without effect. The time read back below is the first one, so a late
  // repeat cannot move the moment of retirement.
  ASSERT_TRUE(dir_->retire_goal(*Uuid::parse(uid(1)), UtcTime{t0().seconds + 120, 0}));
  EXPECT_EQ((**dir_->get_goal(*Uuid::parse(uid(1)))).retired_at, first);
  // The default filter leaves out the retired goal 1 and returns goal 3; asking for retired ones
  // brings the count back to two.
  EXPECT_EQ(dir_->list_goals(GoalsFilter{})->size(), 1u);
  GoalsFilter all;
  all.include_retired = true;
  EXPECT_EQ(dir_->list_goals(all)->size(), 2u);
  EXPECT_EQ(dir_->retire_goal(*Uuid::parse(uid(9)), first).error().message,
            "invalid argument: goal_id " + uid(9) + " does not exist");
  // The goal as first stored is still accepted after retirement.
  EXPECT_TRUE(dir_->put_goal(goal("  share   the\twell ")));
}

// Covers the two kinds of operational record. Organisations rest on one signature by an authorised
// key; partner records need a threshold of steward signatures and a revision above every earlier
// one. In both, the keys to verify against come with the call.
TEST_P(Directory2, OrganisationsAndPartnerRecordsAreAppendOnly) {
  const std::vector<verify::ThresholdMember> key_directory = {founder(steward), founder(alice)};
  const std::vector<std::string> roots = {"steward"};
  auto organization = [&](std::string att, const Signer& by) {
    SignedOrganization so;
    Organization& o = so.organization;
    o.attestation_id = std::move(att);
    o.org_id = "org-1";
    o.name = "Guild";
    o.org_type = "cooperative";
    o.status = "active";
    o.asserted_at = UtcTime{t0().seconds, 42'000};
    o.attesting_key_id = by.key_id;
    // The nested array is written as [2,1], an order that canonical JSON must keep: object keys
    // are sorted, array elements are not.
    o.signed_envelope = obj(R"({"org_id":"org-1","name":"Guild","b":[2,1]})");
    auto [ed, pq] = sign_record(by, o.signed_envelope);
    o.ed25519_signature_base64 = ed;
    o.mldsa65_signature_base64 = pq;
    return so;
  };
  ASSERT_TRUE(dir_->put_organization(organization("org-att-1", steward), key_directory, roots));
  ASSERT_TRUE(dir_->put_organization(organization("org-att-1", steward), key_directory, roots));  // no second row
  // alice's key is in the directory and her signature verifies, but she is not listed as a root
  // and holds no grant. The refusal is therefore about authority, not about the signature.
  EXPECT_EQ(dir_->put_organization(organization("org-att-2", alice), key_directory, roots).error().code(),
            "federation_operational_authority");
  auto forged = organization("org-att-3", steward);
  forged.organization.name = "Forged";
  // The envelope is changed together with the field, so the two agree and the stale signature is
  // the one thing wrong. Changing the field alone could be refused for the mismatch instead.
  forged.organization.signed_envelope.set("name", json::Value::string("Forged"));
  // A bad own signature is refused as such, a root steward's included, and
  // apart from the authority refusal alice got above.
  EXPECT_EQ(dir_->put_organization(forged, key_directory, roots).error().code(), "federation_signature_invalid");
  // Here the signature is good but the directory passed in holds alice alone. With no key to check
  // the steward against, the answer is the same as for a bad signature.
  EXPECT_EQ(dir_->put_organization(organization("org-att-4", steward), {founder(alice)}, roots).error().code(),
            "federation_signature_invalid");
  auto orgs = *dir_->list_organizations_for("org-1");
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].persist_row_hash, orgs[0].compute_persist_row_hash());
  EXPECT_EQ(dir_->list_organizations_since(std::nullopt, 10)->size(), 1u);
  // The lower bound is exclusive: asking for records since the time of the last one returns
  // nothing, so a reader can pass on the time it has already reached.
  EXPECT_TRUE(dir_->list_organizations_since(orgs[0].asserted_at, 10)->empty());

  const Signer a("steward-a", 11), b("steward-b", 12), c("steward-c", 13);
  const std::vector<verify::ThresholdMember> roster = {founder(a), founder(b), founder(c)};
  // One signature is below the threshold of two. The refused id pr-1 is used again just below,
  // which works because the refusal stored nothing.
  EXPECT_EQ(dir_->put_partner_record(partner("pr-1", 1, {&a}), roster).error().code(),
            "federation_operational_authority");
  auto stored = partner("pr-1", 1, {&a, &b});
  ASSERT_TRUE(dir_->put_partner_record(stored, roster));
  // The new id and the other pair of signers make no difference: an equal revision counts as a
  // rollback. A record must exceed the highest stored revision, not merely reach it.
  EXPECT_EQ(dir_->put_partner_record(partner("pr-2", 1, {&a, &c}), roster).error().message,
            "partner_record revision rollback for license_id lic-1: submitted revision 1 does not exceed existing 1");
  ASSERT_TRUE(dir_->put_partner_record(partner("pr-3", 2, {&b, &c}), roster));
  auto signed_rows = *dir_->list_signed_partner_records_since(std::nullopt, 10);
  ASSERT_EQ(signed_rows.size(), 2u);
  stored.partner_record.persist_row_hash = stored.partner_record.compute_persist_row_hash();
  // Comparing the canonical text of the whole signed record covers the steward signatures and the
  // threshold as well as the record itself, including the deployment limit of 4,000,000,000.
  EXPECT_EQ(jcs(signed_rows[0].to_json_value()), jcs(stored.to_json_value()));
  EXPECT_EQ(dir_->list_partner_records_for("lic-1")->size(), 2u);
  EXPECT_EQ(dir_->list_partner_records_since(std::nullopt, 1)->size(), 1u);

  // Revisions are unsigned 64-bit all the way up: 2^63 is above every
  // smaller one, and 2^64 - 1 above it.
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
  ASSERT_TRUE(dir_->put_partner_record(partner("pr-4", kHigh, {&a, &b}), roster));
  EXPECT_EQ(dir_->put_partner_record(partner("pr-5", kHigh - 1, {&a, &b}), roster).error().message,
            "partner_record revision rollback for license_id lic-1: submitted revision 9223372036854775807 does not "
            "exceed existing 9223372036854775808");
  ASSERT_TRUE(dir_->put_partner_record(partner("pr-6", ~std::uint64_t{0}, {&a, &b}), roster));
  EXPECT_EQ(dir_->put_partner_record(partner("pr-7", kHigh + 1, {&a, &b}), roster).error().code(),
            "federation_partner_record_rollback");
  auto history = dir_->list_partner_records_for("lic-1");
  ASSERT_TRUE(history);
  std::vector<std::uint64_t> revisions;
  for (const auto& r : *history) revisions.push_back(r.revision);
  // The list runs in unsigned order and the refused revisions 2^63 - 1 and 2^63 + 1 are absent.
  // The latter is above 2^63 but below the stored maximum, so it was a rollback too.
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2, kHigh, ~std::uint64_t{0}}));
}

// Who may write for an organisation: a root steward, or a key holding an
// active org_admin grant whose signer chain, verified against the key
// directory given now, reaches a root steward. The record being admitted
// never counts for its own authority.
TEST_P(Directory2, OrgWritesNeedAnOrgAdminChainAnchoredAtARootSteward) {
  // Four keys can be verified, but one of them is a root. Being able to sign and being allowed to
  // write are thus tested apart.
  const std::vector<verify::ThresholdMember> keys = {founder(steward), founder(alice), founder(bob),
                                                     founder(publisher)};
  const std::vector<std::string> roots = {"steward"};
  // Both lambdas draw on this counter, so ids stay unique across refused and accepted records and
  // no refusal can come from a repeated id.
  int next = 0;
  // Builds and signs a grant but does not store it, so that a test can pass it on with any key
  // directory. The organisation defaults to org-1; one call names org-2 to show that grants do not
  // carry over.
  auto membership = [&](const Signer& by, const std::string& user, std::string role, std::string org = "org-1") {
    SignedOrgMembership sm;
    OrgMembership& m = sm.org_membership;
    m.attestation_id = "mem-" + std::to_string(++next);
    m.user_id = user;
    m.org_id = org;
    m.role = role;
    m.status = "active";
    m.asserted_at = t0();
    m.attesting_key_id = by.key_id;
    m.signed_envelope = json::Value::object();
    // The envelope repeats the fields the grant is judged by, the granting key included, so the
    // signature covers them. The first pair is spelled out to fix the element type, which lets the
    // others be written as plain braces.
    for (const auto& [k, v] : {std::pair<const char*, std::string>{"user_id", user}, {"org_id", org}, {"role", role},
                               {"status", "active"}, {"attesting_key_id", by.key_id}})
      m.signed_envelope.set(k, json::Value::string(v));
    auto [ed, pq] = sign_record(by, m.signed_envelope);
    m.ed25519_signature_base64 = ed;
    m.mldsa65_signature_base64 = pq;
    return sm;
  };
  // Unlike the membership lambda, this one also does the put, and takes the key directory as an
  // argument so that the same actor can be tried with a smaller one.
  auto organization = [&](const Signer& by, const std::vector<verify::ThresholdMember>& directory) {
    SignedOrganization so;
    Organization& o = so.organization;
    o.attestation_id = "org-att-" + std::to_string(++next);
    o.org_id = "org-1";
    o.name = "Guild";
    o.org_type = "cooperative";
    o.status = "active";
    o.asserted_at = t0();
    o.attesting_key_id = by.key_id;
    o.signed_envelope = obj(R"({"org_id":"org-1","name":"Guild"})");
    auto [ed, pq] = sign_record(by, o.signed_envelope);
    o.ed25519_signature_base64 = ed;
    o.mldsa65_signature_base64 = pq;
    return dir_->put_organization(so, directory, roots);
  };
  // Checks the code, the actor and the reason together, since the two reasons used here share one
  // error code. ASSERT returns from this lambda alone; the test itself goes on.
  auto refused = [](const DirResult<void>& r, const std::string& actor, const char* reason) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "federation_operational_authority");
    EXPECT_NE(r.error().message.find("actor " + actor + " lacks OrgAdmin in org org-1 (reason: " + reason + ")"),
              std::string::npos)
        << r.error().message;
  };

  // Nobody but a root steward writes for an organisation without members,
  // and a grant cannot vouch for itself.
  refused(organization(alice, keys), "alice", "NoQualifyingGrant");
  // alice signs a grant that would make alice an admin. If the submitted record were counted as
  // evidence it would authorise itself, so it must be judged by what was stored before.
  refused(dir_->put_org_membership(membership(alice, "alice", "org_admin"), keys, roots), "alice",
          "NoQualifyingGrant");
  // steward -> alice -> bob: each grant is written by the holder of the last.
  ASSERT_TRUE(dir_->put_org_membership(membership(steward, "alice", "org_admin"), keys, roots));
  // The same kind of record that was refused for alice above is now accepted; the stored grant
  // from the steward is the one thing that changed.
  ASSERT_TRUE(organization(alice, keys));
  ASSERT_TRUE(dir_->put_org_membership(membership(alice, "bob", "org_admin"), keys, roots));
  ASSERT_TRUE(organization(bob, keys));
  ASSERT_TRUE(dir_->put_org_membership(membership(bob, "pub", "viewer"), keys, roots));
  // A viewer grant, or org_admin in another organisation, confers nothing.
  ASSERT_TRUE(dir_->put_org_membership(membership(steward, "pub", "org_admin", "org-2"), keys, roots));
  refused(organization(publisher, keys), "pub", "NoQualifyingGrant");
  // The chain is checked against the directory given now: without alice's
  // key, bob's grant no longer reaches the root.
  const std::vector<verify::ThresholdMember> without_alice = {founder(steward), founder(bob)};
  // bob's grant was signed by alice and is still stored, so the reason is a chain that does not
  // reach the root and not a missing grant.
  refused(organization(bob, without_alice), "bob", "ChainNotAnchored");
  // The three grants for org-1 are those of alice, bob and pub as a viewer; the org-2 grant is
  // listed elsewhere. The two organisation records are the ones written by alice and bob.
  EXPECT_EQ(dir_->list_org_memberships_for("org-1")->size(), 3u);
  EXPECT_EQ(dir_->list_organizations_for("org-1")->size(), 2u);
}

// A cursor's id is only a place in the id order: a hand-made one that no row
// could have (not a UUID) pages the same on both back ends instead of being
// refused. Three rows share one time, a fourth is older.
TEST_P(Directory2, CursorIdsNeedNotBeUuids) {
  // A row older than the cursor's time must follow whatever id the cursor carries, so id 4 closes
  // each expected page although it is the highest id.
  const UtcTime older{t0().seconds - 60, 0};
  for (int id : {1, 2, 3, 4}) {
    auto a = scores(id, bob, "safety:v1");
    if (id == 4) a.asserted_at = older;
    ASSERT_TRUE(dir_->put_attestation(a));
  }
  // Each revocation concerns a different key and is signed by the steward. bob is left out, as he
  // signs the attestations of this test.
  const std::pair<const Signer*, int> revoked[] = {{&alice, 11}, {&publisher, 12}, {&fam, 13}, {&com, 14}};
  for (const auto& [key, id] : revoked) {
    const UtcTime at = id == 14 ? older : t0();
    ASSERT_TRUE(dir_->put_revocation(revocation(uid(id), steward, key->key_id, at, at)));
  }

  // Reduces a page to its ids in page order. A failed page is reported and gives an empty list, so
  // the comparison fails as well without a read of a missing value.
  auto ids = [](const Result<std::string, ReadError>& page, const char* id_key) {
    std::vector<std::string> out;
    if (!page) {
      ADD_FAILURE() << page.error().message;
      return out;
    }
    auto v = json::parse(*page);
    for (const auto& item : v->find("items")->as_array()) out.push_back(item.find(id_key)->as_string());
    return out;
  };
  auto attestations = [&](const std::string& after) {
    // The time in the cursor equals that of three rows, so among those the id alone decides what
    // is still to come: pages run newest first and, within one time, from the highest id down.
    const AttestationCursor c{"v1", t0(), after};
    auto page = GetParam() == Backend::Sqlite
                    ? std::static_pointer_cast<store::sqlite::directory::SqliteDirectory>(dir_)->list_attestations_page(
                          AttestationFilter{}, c, 10, CallerScope{}, "list_attestations")
                    : std::static_pointer_cast<pg::PostgresDirectory>(dir_)->list_attestations_page(
                          AttestationFilter{}, c, 10, CallerScope{}, "list_attestations");
    return ids(page, "attestation_id");
  };
  auto revocations = [&](const std::string& after) {
    const RevocationCursor c{"v1", t0(), after};
    auto page = GetParam() == Backend::Sqlite
                    ? std::static_pointer_cast<store::sqlite::directory::SqliteDirectory>(dir_)->list_revocations_page(
                          RevocationFilter{}, c, 10, CallerScope{})
                    : std::static_pointer_cast<pg::PostgresDirectory>(dir_)->list_revocations_page(
                          RevocationFilter{}, c, 10, CallerScope{});
    return ids(page, "revocation_id");
  };
  // Take uid(12): all attestation ids at the shared time are lower, so 3, 2, 1 follow and then the
  // older 4. Of the revocations 11, 12 and 13, just 11 lies below it, followed by the older 14.
  struct Case {
    std::string after;
    std::vector<int> attestations, revocations;
  } cases[] = {
      {"zzz", {3, 2, 1, 4}, {13, 12, 11, 14}},  // above every id: the whole time is still ahead
      {"", {4}, {14}},                          // below every id: only older rows
      {uid(2), {1, 4}, {14}},                   // the UUIDs the engine hands out page as before
      {uid(12), {3, 2, 1, 4}, {11, 14}},
  };
  auto as_uids = [](const std::vector<int>& ns) {
    std::vector<std::string> out;
    for (int n : ns) out.push_back(uid(n));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("after \"" + c.after + "\"");
    EXPECT_EQ(attestations(c.after), as_uids(c.attestations));
    EXPECT_EQ(revocations(c.after), as_uids(c.revocations));
  }
}

// A dimension prefix is matched as written: its wildcard characters stand
// for themselves and letters keep their case, on both back ends alike.
TEST_P(Directory2, DimensionPrefixesMatchAsWritten) {
  // The underscore matches any character in an SQL LIKE pattern, so "a_b" would also find "axb"
  // there. The two spellings of "safety" catch a comparison that ignores case.
  const std::pair<int, const char*> rows[] = {{1, "a_b:x:v1"}, {2, "axb:x:v1"}, {3, "Safety:v1"}, {4, "safety:v1"}};
  for (const auto& [id, dimension] : rows) ASSERT_TRUE(dir_->put_attestation(scores(id, bob, dimension)));
  auto listed = [&](std::vector<std::string> prefixes) {
    AttestationFilter f;
    f.dimension_prefixes = std::move(prefixes);
    auto page = GetParam() == Backend::Sqlite
                    ? std::static_pointer_cast<store::sqlite::directory::SqliteDirectory>(dir_)->list_attestations_page(
                          f, std::nullopt, 10, CallerScope{}, "list_attestations")
                    : std::static_pointer_cast<pg::PostgresDirectory>(dir_)->list_attestations_page(
                          f, std::nullopt, 10, CallerScope{}, "list_attestations");
    std::vector<std::string> ids;
    if (!page) {
      ADD_FAILURE() << page.error().message;
      return ids;
    }
    const auto v = json::parse(*page);
    for (const auto& item : v->find("items")->as_array()) ids.push_back(item.find("attestation_id")->as_string());
    // This test is about which rows match, not in what order. Sorting the ids lets the expected
    // lists be written in ascending order.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Several prefixes are joined by "or": "S" finds row 3 and "a_" finds row 1. A lone percent sign
  // finds nothing, because no dimension begins with one.
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<int> ids;
  } cases[] = {
      {{"a_b"}, {1}},
      {{"A_B"}, {}},
      {{"safety:"}, {4}},
      {{"Safety:"}, {3}},
      {{"SAFETY"}, {}},
      {{"S", "a_"}, {1, 3}},
      {{"%"}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& p : c.prefixes) label += "[" + p + "]";
    SCOPED_TRACE(label);
    std::vector<std::string> want;
    for (int n : c.ids) want.push_back(uid(n));
    EXPECT_EQ(listed(c.prefixes), want);
  }
}

// Runs every Directory2 test once per store. backend_name supplies the last part of each
// instance's name.
INSTANTIATE_TEST_SUITE_P(Backends, Directory2, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

// ---------------------------------------------------------------------------
// Postgres only

class PostgresDirectory2 : public ::testing::Test {
 protected:
  // Registers three keys, not the six of the shared fixture. Tests that need a family or community
  // key either add it or use one of these key ids for the group.
  void SetUp() override {
    auto server = pg::testing::server_dsn();
    if (!server) GTEST_SKIP() << pg::testing::kNoServer;
    db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
    // Eight sessions are enough for the races of up to eight threads to overlap in the database
    // instead of queuing for a connection.
    dir_ = open_pg(db_->dsn(), 8);
    ASSERT_TRUE(dir_);
    for (const Signer* s : {&steward, &alice, &bob}) {
      ASSERT_TRUE(dir_->put_public_key(key_record(*s, s == &steward ? "steward" : s == &bob ? "agent" : "user",
                                                  steward)));
    }
  }

  // Whether some session of the scratch database is seen waiting on a lock
  // within 10 s.
  bool a_session_waits_on_a_lock() {
    // The watcher uses a connection of its own, so it takes no session from the pool under test
    // and is not held up when those sessions wait.
    auto watch = db_->connect();
    // 400 tries of 25 ms each make the 10 seconds. Seeing the wait in the server's own view
    // replaces a fixed sleep: the test goes on once the other session is known to be blocked.
    for (int i = 0; i < 400; ++i) {
      // Limited to the current database, because the view covers the whole server and locks in
      // other databases must not count.
      auto n = watch.exec(
          "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
          "'Lock'");
      if (n.has_value() && *n->row(0).i64("n") > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Runs `n` copies of `body` at once; each returns whether it won.
  template <class F>
  int race(int n, F body) {
    // Atomic, since all threads add to it. There is no common start signal, so copies may overlap
    // or run one after the other, and the tests built on this must accept the outcomes of both.
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop variable goes on changing. The other
    // captures are references, which stay valid because every thread is joined before this
    // function returns.
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { wins += body(i) ? 1 : 0; });
    for (auto& t : threads) t.join();
    return wins.load();
  }

  // Takes the id as text instead of a number, so that a test can choose a UUID with letters in it.
  Attestation scores_by(std::string id, const Signer& by, std::string dimension) {
    auto env = json::Value::object();
    env.set("dimension", json::Value::string(std::move(dimension)));
    return attestation(std::move(id), by, by.key_id, "scores", std::move(env));
  }

  std::unique_ptr<pg::testing::ScratchDatabase> db_;
  std::shared_ptr<pg::PostgresDirectory> dir_;
  Signer steward{"steward", 1};
  Signer alice{"alice", 2};
  Signer bob{"bob", 3};
};

TEST_F(PostgresDirectory2, TheSameWritesGiveTheSameRowsAsSqlite) {
  // An SQLite directory beside the fixture's Postgres one. It receives the same keys first, so
  // that both start from equal contents.
  auto sq = open_directory();
  for (const Signer* s : {&steward, &alice, &bob}) {
    ASSERT_TRUE(sq->put_public_key(key_record(*s, s == &steward ? "steward" : s == &bob ? "agent" : "user", steward)));
  }
  auto a = attestation(uid(1), bob, "alice", "scores", obj(R"({"dimension":"safety:v1","k":[1,{"z":0,"a":1}]})"));
  a.weight = 0.3;
  a.subject_key_ids = std::vector<std::string>{"alice"};
  // 999,999,000 ns is the last microsecond of a second. Rounding instead of keeping the value
  // would carry into the next second and change the hash.
  a.expires_at = UtcTime{t0().seconds + 86400, 999'999'000};
  Family f;
  f.family_key_id = "alice";
  f.family_name = "Kin";
  f.members = {FamilyMember{"bob", UtcTime{t0().seconds, 7}, std::string("child")}};
  f.founded_at = UtcTime{t0().seconds, 555'555'000};
  f.consensus_protocol = "majority";
  // Both pointers are cast to the interface because an initialiser list needs one element type.
  // The same objects are written to each store, so any difference found below comes from the
  // stores.
  for (FederationDirectory* d : {static_cast<FederationDirectory*>(dir_.get()), static_cast<FederationDirectory*>(sq.get())}) {
    ASSERT_TRUE(d->put_attestation(a));
    ASSERT_TRUE(d->put_family(f));
  }
  auto pa = **dir_->get_attestation(uid(1));
  auto sa = **sq->get_attestation(uid(1));
  EXPECT_EQ(pa.persist_row_hash, sa.persist_row_hash);
  // Equal hashes could still hide a field that is not hashed, so the whole rows are compared too,
  // in canonical form to leave key order out of it.
  EXPECT_EQ(jcs(pa.to_json_value()), jcs(sa.to_json_value()));
  auto pf = **dir_->lookup_family("alice");
  auto sf = **sq->lookup_family("alice");
  EXPECT_EQ(pf, sf);
}

TEST_F(PostgresDirectory2, IdsThatAreNoUuidsAreRefusedOrNotFound) {
  // Postgres holds attestation ids in a UUID column, so an id such as "a-1" is refused with a
  // message of its own. The read below treats the same id as simply not found, since no row could
  // have it.
  EXPECT_EQ(dir_->put_attestation(attestation("a-1", bob, "bob", "scores", obj(R"({"dimension":"safety:v1"})")))
                .error()
                .message,
            "invalid argument: attestation_id is not a valid UUID: a-1");
  EXPECT_FALSE(*dir_->get_attestation("a-1"));
  EXPECT_EQ(dir_->promote_attestation("a-1", "00", "c2ln", "bob", std::nullopt, t0()).error().code(),
            "federation_invalid_argument");
  // Completing names a row that must exist: a non-UUID id is refused as
  // such, a well-formed unknown one is "does not exist".
  EXPECT_EQ(dir_->attach_attestation_pqc_signature("a-1", "c2ln").error().message,
            "invalid argument: attestation_id uuid: a-1");
  EXPECT_EQ(dir_->attach_revocation_pqc_signature("rev-9", "c2ln").error().message,
            "invalid argument: revocation_id uuid: rev-9");
  EXPECT_EQ(dir_->attach_revocation_pqc_signature(uid(8), "c2ln").error().message,
            "invalid argument: federation_revocations row " + uid(8) + " does not exist");
}

class ScoreOf final : public TrustScoring {
 public:
  explicit ScoreOf(double s) : s_(s) {}
  Result<double, Error> score(std::string_view, std::uint8_t) override { return s_; }

 private:
  double s_;
};

class SafetySchema final : public SchemaResolver {
 public:
  // Covers the three answers a resolver can give: an error for "broken:v1", no schema for an
  // unknown dimension, and a schema for "safety:v1" that demands a "score" field. The envelopes
  // built by scores_by have no such field and so violate it.
  Result<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view dimension) override {
    if (dimension == "broken:v1") return orvim::unexpected(SchemaResolverError::blob_missing("broken", "00"));
    if (dimension != "safety:v1") return std::optional<json::Value>();
    return std::optional<json::Value>(obj(R"({"type":"object","required":["dimension","score"]})"));
  }
};

// Admission on Postgres asks the gate and the schema resolver that the
// engine installed in the back end, and words the Postgres-only outcomes
// its own way: a repeated id is the insert's failure, a composer whose
// reference is no string is stored like any record, and a refused
// withdrawal names its target as the withdrawal spelled it (the UUID column
// reads it back in lower case).
TEST_F(PostgresDirectory2, AdmissionUsesTheBackEndsServicesAndItsOwnRefusals) {
  const auto& backend = dir_->backend();
  // The scorer answers 0.25 against a threshold of 0.5, so the write is refused for trust alone.
  // The gate is removed again below, as it would stop the later steps too.
  backend->set_admission_gate(AdmissionGate{std::make_shared<ScoreOf>(0.25), 0.5, 1});
  auto low = dir_->put_attestation(scores_by(uid(1), bob, "safety:v1"));
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().code(), "federation_trust_below_threshold");
  backend->set_admission_gate(std::nullopt);

  backend->set_schema_resolver(std::make_shared<SafetySchema>());
  EXPECT_EQ(dir_->put_attestation(scores_by(uid(1), bob, "safety:v1")).error().code(),
            "federation_envelope_schema_violation");
  // A resolver that fails is reported as a back-end error and not as a bad envelope: the caller's
  // record may be fine, but it cannot be judged.
  EXPECT_EQ(dir_->put_attestation(scores_by(uid(1), bob, "broken:v1")).error().message,
            "backend: schema resolver: axis schema not found in blob storage (axis=\"broken\", sha256=00) "
            "(schema_resolver_blob_missing)");
  // With the resolver gone, the same score under the same id is accepted. The check in between
  // shows that none of the three refusals stored a row.
  backend->set_schema_resolver(nullptr);
  EXPECT_FALSE(*dir_->get_attestation(uid(1)));

  ASSERT_TRUE(dir_->put_attestation(scores_by(uid(1), bob, "safety:v1")));
  auto again = dir_->put_attestation(scores_by(uid(1), bob, "safety:v1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "federation_backend");
  EXPECT_TRUE(again.error().message.starts_with("backend: insert attestation: duplicate key value")) << again.error().message;

  for (int id : {2, 3}) {
    // The reference is the number 1, not a string. Both copies are stored, although they say the
    // same thing, whereas repeats with a proper reference are kept once.
    ASSERT_TRUE(dir_->put_attestation(attestation(uid(id), bob, "bob", "recants", obj(R"({"references_attestation_id":1})"))));
    EXPECT_TRUE(*dir_->get_attestation(uid(id)));
  }

  const std::string target = "0000000a-0000-4000-8000-00000000000b";
  ASSERT_TRUE(dir_->put_attestation(scores_by(target, bob, "safety:v1")));
  const std::string spelled = "0000000A-0000-4000-8000-00000000000B";
  // alice is neither the producer nor a subject of this target, so she may not withdraw it. The
  // upper-case spelling still finds the row, since the refusal is about admission and an unknown
  // target would have been let through.
  auto refused = dir_->put_attestation(attestation(uid(4), alice, "bob", "withdraws", obj(ref_envelope(spelled))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "federation_withdraws_not_admitted");
  // The blank after the id makes the match end where the id ends. The message must keep the
  // spelling of the withdrawal, in capitals, and not the lower-case form of the column.
  EXPECT_NE(refused.error().message.find("against target attestation " + spelled + " "), std::string::npos)
      << refused.error().message;
}

// A score binds content only by naming its digest in `evidence_refs`; the
// digest elsewhere in the envelope, or a text that merely contains it, binds
// nothing.
TEST_F(PostgresDirectory2, ContentIsBoundOnlyThroughEvidenceRefs) {
  const std::string digest(64, 'a');
  // 66 characters that begin with the 64 of the digest. A search for the digest as part of a text
  // would take this for a match.
  const std::string longer = digest + "ff";
  // One envelope binds the digest and three only mention it: in another field, inside a longer
  // text, and as a bare string where a list belongs. Each of them would fool a looser search.
  const std::pair<int, std::string> envelopes[] = {
      {1, R"({"dimension":"safety:v1","evidence_refs":[")" + digest + R"(","other"]})"},
      {2, R"({"dimension":"safety:v1","note":")" + digest + R"("})"},
      {3, R"({"dimension":"safety:v1","evidence_refs":[")" + longer + R"("]})"},
      {4, R"({"dimension":"safety:v1","evidence_refs":")" + digest + R"("})"},
  };
  for (const auto& [id, env] : envelopes) {
    ASSERT_TRUE(dir_->put_attestation(attestation(uid(id), bob, "bob", "scores", obj(env))));
  }
  auto bound = dir_->attestations_binding_content(digest);
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].attestation_id, uid(1));
  // A percent sign would match everything in a pattern search. The empty answer shows that the
  // digest is compared as a value.
  EXPECT_TRUE(dir_->attestations_binding_content("%")->empty());
}

// Each statement of the peer writes names its step when the database
// refuses it; the refusal rolls the whole write back.
TEST_F(PostgresDirectory2, PeerWriteFailuresNameTheirStep) {
  // The two peers are left in different states: carol is live and dave is softly removed. With
  // alice, who has a key but no peer row, and erin, who has neither, each branch of an add can be
  // reached.
  const Signer carol{"carol", 7}, dave{"dave", 8};
  ASSERT_TRUE(dir_->add_peer_record(carol.key_id, carol.ed_pub_b64, "agent", "rns:c"));
  ASSERT_TRUE(dir_->add_peer_record(dave.key_id, dave.ed_pub_b64, "agent", std::nullopt));
  ASSERT_TRUE(dir_->remove_peer_record(dave.key_id, false));
  auto conn = db_->connect();
  // The function refuses whatever row it is called for. Each case attaches it to one event on one
  // table, so exactly the chosen statement fails.
  ASSERT_TRUE(conn.exec_script(
      "CREATE FUNCTION rododazaz.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$;"));
  // `label` is the step name expected in the message. Several cases share a trigger but reach it
  // through different calls, so the label shows which statement was running.
  struct Case {
    const char* trigger;  // "BEFORE <event> ON <table>"
    std::function<DirResult<void>()> write;
    const char* label;
  };
  // Adding erin fails at the key insert, adding alice gets as far as the metadata insert, and
  // adding dave takes the path that revives a removed peer. As every write is refused, each case
  // finds the same state as the first.
  const Case cases[] = {
      {"BEFORE INSERT ON rododazaz.federation_keys",
       [&] { return dir_->add_peer_record("erin", Signer{"erin", 9}.ed_pub_b64, "agent", std::nullopt); },
       "add_peer_record federation_keys"},
      {"BEFORE INSERT ON rododazaz.federation_peer_metadata",
       [&] { return dir_->add_peer_record(alice.key_id, alice.ed_pub_b64, "user", std::nullopt); },
       "add_peer_record peer_metadata insert"},
      {"BEFORE UPDATE ON rododazaz.federation_peer_metadata",
       [&] { return dir_->add_peer_record(dave.key_id, dave.ed_pub_b64, "agent", std::nullopt); },
       "add_peer_record peer_metadata re-add"},
      {"BEFORE UPDATE ON rododazaz.federation_peer_metadata",
       [&] { return dir_->update_peer_alias(carol.key_id, "C"); }, "update_peer_* update"},
      {"BEFORE UPDATE ON rododazaz.federation_peer_metadata",
       [&] { return dir_->remove_peer_record(carol.key_id, false); }, "remove_peer_record peer_metadata update"},
      {"BEFORE DELETE ON rododazaz.federation_keys",
       [&] { return dir_->remove_peer_record(carol.key_id, true); }, "remove_peer_record federation_keys delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(conn.exec_script(std::string("CREATE TRIGGER refuse ") + c.trigger +
                                 " FOR EACH ROW EXECUTE FUNCTION rododazaz.refuse();"));
    auto r = c.write();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "federation_backend");
    EXPECT_EQ(r.error().message.rfind("backend: " + std::string(c.label) + ": ", 0), 0u) << r.error().message;
    // Takes the table name out of the trigger text: what follows " ON " begins four characters
    // after the place where it is found. Dropping the trigger lets the next case create one of the
    // same name.
    const std::string on = std::string(c.trigger).substr(std::string(c.trigger).find(" ON ") + 4);
    ASSERT_TRUE(conn.exec_script("DROP TRIGGER refuse ON " + on + ";"));
  }
  // Nothing of the refused writes stayed: the peers are as they were.
  EXPECT_FALSE(*dir_->lookup_public_key("erin"));
  EXPECT_FALSE(*dir_->peer_metadata_for(alice.key_id));
  // dave's row still exists as a removed one, and this lookup does not return removed peers. An
  // empty answer therefore means that the refused add did not revive him.
  EXPECT_FALSE(*dir_->peer_metadata_for(dave.key_id));
  auto carol_now = **dir_->peer_metadata_for(carol.key_id);
  EXPECT_FALSE(carol_now.alias);
}

// An add takes no lock: while another session inserts the same peer's
// metadata row, the add waits at that row's primary key and, once the other
// session commits, fails there.
TEST_F(PostgresDirectory2, AddRacingAnotherSessionsMetadataInsertFailsAtItsPrimaryKey) {
  auto other = db_->connect();
  // The row is inserted but not committed. Postgres makes a second insert of the same key wait
  // until this transaction ends, since only then is it known whether the key is taken.
  ASSERT_TRUE(other.exec_script(
      "START TRANSACTION; INSERT INTO rododazaz.federation_peer_metadata (key_id, trust, inserted_at, updated_at, "
      "persist_row_hash) VALUES ('alice', 'untrusted', NOW(), NOW(), 'x');"));
  // Written by the thread and read after the join, so no lock is needed. The optional
  // distinguishes a call that has not returned from one that returned an error.
  std::optional<DirResult<void>> added;
  std::thread adder([&] { added = dir_->add_peer_record(alice.key_id, alice.ed_pub_b64, "user", std::nullopt); });
  // The commit must come after the add has begun to wait. Committed earlier, the row would be
  // visible to the add's own read and the insert would not be tried.
  EXPECT_TRUE(a_session_waits_on_a_lock());
  ASSERT_TRUE(other.exec_script("COMMIT;"));
  adder.join();
  ASSERT_TRUE(added.has_value());
  ASSERT_FALSE(added->has_value());
  EXPECT_EQ(added->error().message.rfind("backend: add_peer_record peer_metadata insert: ", 0), 0u)
      << added->error().message;
}

// A trust word written around the table's CHECK fails the reads that decode
// the row, with the stored word in the text; the writes that only need to
// know whether the peer is there (a hard removal, an add that revives a
// removed peer and resets its trust) still go through.
TEST_F(PostgresDirectory2, PeerRowsWithADamagedTrustWordFailOnlyWhereTheyAreDecoded) {
  const Signer carol{"carol", 7}, dave{"dave", 8};
  ASSERT_TRUE(dir_->add_peer_record(carol.key_id, carol.ed_pub_b64, "agent", "rns:c"));
  ASSERT_TRUE(dir_->add_peer_record(dave.key_id, dave.ed_pub_b64, "agent", std::nullopt));
  ASSERT_TRUE(dir_->remove_peer_record(dave.key_id, false));
  auto conn = db_->connect();
  // The constraint has to go first or the update would fail. There is no WHERE, so carol's live
  // row and dave's removed one are both damaged.
  ASSERT_TRUE(conn.exec_script(
      "ALTER TABLE rododazaz.federation_peer_metadata DROP CONSTRAINT federation_peer_metadata_trust_check;"
      "UPDATE rododazaz.federation_peer_metadata SET trust = 'revoked'"));
  // The three escaped bytes are the UTF-8 form of a long dash. The message is compared whole,
  // including the stored word "revoked".
  const std::string damaged =
      "backend: federation_peer_metadata.trust has unrecognized value revoked (CHECK constraint bypass \xE2\x80\x94 "
      "direct SQL write?)";
  EXPECT_EQ(dir_->peer_metadata_for(carol.key_id).error().message, damaged);
  EXPECT_EQ(dir_->update_peer_notes(carol.key_id, "n").error().message, damaged);
  // A soft removal decodes the row and so fails here, while the hard removal of the same peer at
  // the end of the test goes through.
  EXPECT_EQ(dir_->remove_peer_record(carol.key_id, false).error().message, damaged);

  // dave's add overwrites the damaged word with the default trust, so the row can be decoded
  // again. His new transport and a matching hash show that the row was rewritten as a whole.
  ASSERT_TRUE(dir_->add_peer_record(dave.key_id, dave.ed_pub_b64, "agent", "rns:d"));
  auto revived = **dir_->peer_metadata_for(dave.key_id);
  EXPECT_EQ(revived.trust, TrustClass::Untrusted);
  EXPECT_EQ(revived.transport_identity, std::string("rns:d"));
  EXPECT_EQ(revived.persist_row_hash, revived.compute_persist_row_hash());
  ASSERT_TRUE(dir_->add_peer_record(carol.key_id, carol.ed_pub_b64, "agent", "rns:c"));  // live, same transport
  // A hard removal deletes the key as well as the peer, as the failed key lookup below shows.
  ASSERT_TRUE(dir_->remove_peer_record(carol.key_id, true));
  EXPECT_FALSE(*dir_->lookup_public_key(carol.key_id));
}

// An update rewrites the row hash over the row it read, so an insertion time
// that does not read fails the update instead of being hashed as "now"; a
// soft removal and the live lookup keep their own rules for that column.
TEST_F(PostgresDirectory2, PeerUpdatesNeedTheStoredInsertionTime) {
  const Signer carol{"carol", 7};
  ASSERT_TRUE(dir_->add_peer_record(carol.key_id, carol.ed_pub_b64, "agent", "rns:c"));
  auto conn = db_->connect();
  // A missing insertion time cannot arise while the column is NOT NULL, so the test lifts that
  // rule before clearing the value.
  ASSERT_TRUE(conn.exec_script(
      "ALTER TABLE rododazaz.federation_peer_metadata ALTER COLUMN inserted_at DROP NOT NULL;"
      "UPDATE rododazaz.federation_peer_metadata SET inserted_at = NULL"));
  // Reads the columns directly, because the check must not depend on the directory's own decoding
  // of the row. The hash and the alias are joined into one text, with "-" for no alias, so one
  // comparison covers both.
  auto hash_of = [&] {
    auto r = conn.exec("SELECT persist_row_hash, alias FROM rododazaz.federation_peer_metadata");
    EXPECT_TRUE(r && r->rows() == 1);
    return *r->row(0).text("persist_row_hash") + "/" + r->row(0).opt_text("alias")->value_or("-");
  };
  const std::string before = hash_of();
  // All four kinds of update are tried, as each must read the insertion time before it writes. The
  // text before the loop is the reference, so a write by any one of them would show.
  for (auto update : std::vector<std::function<DirResult<void>()>>{
           [&] { return dir_->update_peer_alias(carol.key_id, "C"); },
           [&] { return dir_->update_peer_trust(carol.key_id, TrustClass::Trusted); },
           [&] { return dir_->update_peer_notes(carol.key_id, "n"); },
           [&] { return dir_->update_peer_policy(carol.key_id, json::Value::object()); }}) {
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("backend: decode column inserted_at: ", 0), 0u) << r.error().message;
    EXPECT_EQ(hash_of(), before);
  }
}

// A destination row is read by its place in the select: a value that does
// not read names that place, and one bad row fails the whole list.
TEST_F(PostgresDirectory2, DestinationRowsThatDoNotReadNameTheirPosition) {
  // `damage` changes the row of destination b2 alone. The positions in the messages count from
  // zero, which matches the order of the values in the puts below: the assertion time is number 3
  // and the last sighting number 4.
  const struct {
    const char* name;
    const char* damage;
    const char* message;
  } cases[] = {
      {"infinite assertion time", "UPDATE rododazaz.transport_destinations SET asserted_at = 'infinity' WHERE "
                                  "destination = 'b2'",
       "backend: decode column 3: infinite timestamp"},
      {"infinite sighting", "UPDATE rododazaz.transport_destinations SET last_seen_at = '-infinity' WHERE "
                            "destination = 'b2'",
       "backend: decode column 4: infinite timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = db_->connect();
    // Clears the damaged row of the previous case, so that each case has exactly one value that
    // does not read.
    ASSERT_TRUE(conn.exec_script("DELETE FROM rododazaz.transport_destinations"));
    const UtcTime t = t0();
    // This row stays intact. The list must still fail as a whole instead of returning a1 and
    // leaving out b2 without a word.
    ASSERT_TRUE(dir_->put_transport_destination({bob.key_id, "reticulum", "a1", t, std::nullopt}));
    ASSERT_TRUE(dir_->put_transport_destination({bob.key_id, "reticulum", "b2", t, t}));
    ASSERT_TRUE(conn.exec_script(c.damage));
    auto listed = dir_->list_transport_destinations_for(bob.key_id);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind, FederationErrorKind::Backend);
    EXPECT_EQ(listed.error().message, c.message);
  }
}

// A goal the table's CHECK refuses is the caller's error, naming the
// constraint; nothing is stored.
TEST_F(PostgresDirectory2, GoalsRefusedByACheckNameTheConstraint) {
  auto conn = db_->connect();
  // The test adds its own constraint to have a known name to look for. The goal text below has 24
  // characters, above the limit, so the insert is refused by this check.
  ASSERT_TRUE(conn.exec_script(
      "ALTER TABLE rododazaz.goals ADD CONSTRAINT goal_text_short CHECK (length(goal_text) < 10);"));
  Goal g;
  g.goal_id = *Uuid::parse(uid(1));
  g.declared_by_key_id = "alice";
  g.declared_at = t0();
  g.goal_text = "a goal text far too long";
  g.scope = GoalScope::federation();
  g.meta_goal_alignment.dimension = M1Dimension::Wonder;
  g.meta_goal_alignment.rationale = "why";
  auto r = dir_->put_goal(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "federation_invalid_argument");
  EXPECT_EQ(r.error().message.rfind("invalid argument: CHECK constraint violated on put_goal (constraint=goal_text_short): ", 0), 0u)
      << r.error().message;
  EXPECT_FALSE(*dir_->get_goal(g.goal_id));
}

// A community removal stores its row, its change event and the next key
// epoch together: a refused event names the hard-case write and leaves none
// of them behind. A family removal is stored first and its event recorded
// afterwards: a refused event is reported, and the removal stays in force.
TEST_F(PostgresDirectory2, RefusedRemovalEventUndoesACommunityRemovalButNotAFamilyOne) {
  // The fixture does not register a family key. The community in this test uses alice's key id,
  // which is there already.
  ASSERT_TRUE(dir_->put_public_key(key_record(Signer{"fam-1", 5}, "family", steward)));
  auto conn = db_->connect();
  // The trigger sits on the event table, not on the removal tables. What differs is whether the
  // removal has been committed by the time its event is refused.
  ASSERT_TRUE(conn.exec_script(
      "CREATE FUNCTION rododazaz.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$; "
      "CREATE TRIGGER refuse BEFORE INSERT ON rododazaz.hard_case_events "
      "FOR EACH ROW EXECUTE FUNCTION rododazaz.refuse();"));
  FamilyMembershipRevocation f;
  f.family_key_id = "fam-1";
  f.removed_identity_key_id = "bob";
  f.removed_at = t0();
  f.effective_at = t0();
  CommunityMembershipRevocation c;
  c.community_key_id = "alice";
  c.removed_identity_key_id = "bob";
  c.removed_at = t0();
  c.effective_at = t0();
  // Both calls run while the list is built, the family one first, and the loop then checks the two
  // results. Their messages begin alike, so the difference shows only in the rows read below.
  for (auto r : {dir_->put_family_membership_revocation(f), dir_->put_community_membership_revocation(c)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("backend: record_hard_case: ", 0), 0u) << r.error().message;
  }
  auto family = dir_->list_family_membership_revocations_for("fam-1");
  ASSERT_TRUE(family.has_value());
  ASSERT_EQ(family->size(), 1u);
  EXPECT_EQ(family->front().removed_identity_key_id, "bob");
  EXPECT_TRUE(dir_->list_community_membership_revocations_for("alice")->empty());
  // Read directly from the table: a count of zero shows that the community's key epoch was rolled
  // back together with its removal.
  auto epochs = conn.exec("SELECT COUNT(*) AS n FROM rododazaz.federation_community_dek_epoch");
  ASSERT_TRUE(epochs.has_value());
  EXPECT_EQ(*epochs->row(0).i64("n"), 0);
}

// A refused insert of a signed record carries the client's whole text, the
// DETAIL line naming the key included; the membership-revocation inserts
// carry the server's primary message alone.
TEST_F(PostgresDirectory2, RefusedInsertsCarryTheirRecordKindsText) {
  ASSERT_TRUE(dir_->put_public_key(key_record(Signer{"fam-1", 5}, "family", steward)));
  Family f;
  f.family_key_id = "fam-1";
  f.family_name = "Kin";
  f.founded_at = t0();
  f.consensus_protocol = "unanimous";
  Community c;
  c.community_key_id = "com-1";
  c.community_name = "Commons";
  c.members = {CommunityMember{"alice", t0(), std::nullopt}};
  c.founded_at = t0();
  c.consensus_protocol = "majority";
  IdentityOccurrenceRevocation o;
  o.identity_key_id = "alice";
  o.occurrence_key_id = "bob";
  o.revoked_at = t0();
  o.effective_at = t0();
  ASSERT_TRUE(dir_->put_family(f));
  ASSERT_TRUE(dir_->put_community(c));
  ASSERT_TRUE(dir_->put_attestation(scores_by(uid(1), bob, "safety:v1")));
  ASSERT_TRUE(dir_->put_identity_occurrence_revocation(o));
  // The key is replaced after the score was built, so the insert fails on a foreign key and not on
  // a repeated id. That gives a DETAIL line of another form.
  auto to_nobody = scores_by(uid(2), bob, "safety:v1");
  to_nobody.attested_key_id = "nobody";
  // `result` is filled while the table is built, so all five refused writes have run before the
  // first check. An empty `detail` means that the message must not contain a DETAIL line at all.
  struct Case {
    const char* name;
    DirResult<void> result;
    std::string prefix, detail;
  } cases[] = {
      {"family again", dir_->put_family(f), "backend: insert family: duplicate key value",
       "Key (family_key_id)=(fam-1) already exists"},
      {"community again", dir_->put_community(c), "backend: insert community: duplicate key value",
       "Key (community_key_id)=(com-1) already exists"},
      {"attestation again", dir_->put_attestation(scores_by(uid(1), bob, "safety:v1")),
       "backend: insert attestation: duplicate key value", "Key (attestation_id)=(" + uid(1) + ") already exists"},
      {"unknown attested key", dir_->put_attestation(to_nobody),
       "invalid argument: FK constraint violated on attestation insert: ", "Key (attested_key_id)=(nobody) is not present"},
      {"occurrence revocation again", dir_->put_identity_occurrence_revocation(o),
       "backend: insert identity_occurrence_revocation: duplicate key value", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.result.has_value());
    const std::string& m = k.result.error().message;
    EXPECT_EQ(m.rfind(k.prefix, 0), 0u) << m;
    if (k.detail.empty()) {
      EXPECT_EQ(m.find("DETAIL"), std::string::npos) << m;
    } else {
      EXPECT_NE(m.find(k.detail), std::string::npos) << m;
    }
  }
}

// The version list reads the history and then the live row; a failure of
// the second read names it and the cohort.
TEST_F(PostgresDirectory2, VersionListNamesItsLiveRead) {
  auto conn = db_->connect();
  // Renaming the column breaks the read of the live community row but not that of the history
  // table, so the error can come from the second step alone.
  ASSERT_TRUE(conn.exec_script("ALTER TABLE rododazaz.federation_communities RENAME COLUMN version TO v;"));
  auto r = dir_->list_group_versions(Cohort::Community, "alice");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("backend: list_group_versions live community: ", 0), 0u) << r.error().message;
}

// Each step of a local write names itself when the database refuses it.
TEST_F(PostgresDirectory2, LocalWriteFailuresNameTheirStep) {
  LocalAttestationInput in;
  in.attesting_key_id = "bob";
  in.attestation_type = "scores";
  in.attestation_envelope = obj(R"({"dimension":"memory:v1"})");
  // This row is what the upsert below wants to replace. Without it there would be nothing to
  // delete and the first trigger would not fire.
  ASSERT_TRUE(dir_->insert_local_attestation(in));
  auto conn = db_->connect();
  // A refused delete stops the upsert before its new row is written, so the old row must survive.
  ASSERT_TRUE(conn.exec_script(
      "CREATE FUNCTION rododazaz.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$; "
      "CREATE TRIGGER no_delete BEFORE DELETE ON rododazaz.federation_attestations "
      "FOR EACH ROW EXECUTE FUNCTION rododazaz.refuse();"));
  auto replaced = dir_->upsert_local_attestation(in);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().code(), "federation_backend");
  EXPECT_EQ(replaced.error().message.rfind("backend: local upsert delete: ", 0), 0u) << replaced.error().message;
  // A deferred constraint trigger fires when the transaction commits, not at the insert. The
  // insert itself succeeds and the failure arrives at the commit, which has its own step name.
  ASSERT_TRUE(conn.exec_script(
      "DROP TRIGGER no_delete ON rododazaz.federation_attestations; "
      "CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON rododazaz.federation_attestations "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION rododazaz.refuse();"));
  auto inserted = dir_->insert_local_attestation(in);
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message.rfind("backend: local attestation commit: ", 0), 0u) << inserted.error().message;
  auto rows = conn.exec("SELECT COUNT(*) AS n FROM rododazaz.federation_attestations");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows->row(0).i64("n"), 1);  // neither failed write left a trace
  // The producer's lookup comes first of the statements.
  ASSERT_TRUE(conn.exec_script("ALTER TABLE rododazaz.federation_keys RENAME COLUMN identity_type TO kind;"));
  auto looked = dir_->insert_local_attestation(in);
  ASSERT_FALSE(looked.has_value());
  EXPECT_EQ(looked.error().message.rfind("backend: lookup attesting identity_type: ", 0), 0u) << looked.error().message;
}

TEST_F(PostgresDirectory2, SixteenConcurrentSignedAdmissionsShareAPoolOfFour) {
  // A second directory on the same database with four sessions. If one admission held a session
  // while it asked the pool for another, sixteen at once could block each other until the wait
  // times out.
  auto small = open_pg(db_->dsn(), 4);
  ASSERT_TRUE(small);
  auto target = attestation(uid(1), bob, "bob", "scores", obj(R"({"dimension":"safety:v1"})"));
  target.subject_key_ids = std::vector<std::string>{"alice"};
  ASSERT_TRUE(small->put_attestation(target));
  // Each withdrawal reads its target, the issuer's attestations and keys
  // while other admissions hold sessions; every one of them gets through.
  const int stored = race(16, [&](int i) {
    const Signer& by = i % 2 == 0 ? bob : alice;
    auto env = obj(ref_envelope(uid(1)));
    // The number makes each withdrawal's envelope, and with it the signed bytes, different while
    // the target stays the same.
    env.set("n", json::Value::from_u64(static_cast<std::uint64_t>(i)));
    auto r = small->put_attestation(attestation(uid(200 + i), by, "bob", i % 4 < 2 ? "withdraws" : "scores",
                                                i % 4 < 2 ? env : obj(R"({"dimension":"safety:v2"})")));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.has_value();
  });
  EXPECT_EQ(stored, 16);
  // The pool must not grow beyond its limit under load; callers wait for a session instead.
  EXPECT_LE(small->backend()->pool().open_count(), 4u);
}

TEST_F(PostgresDirectory2, ConcurrentPromotionsOfOneRowPromoteItOnce) {
  LocalAttestationInput in;
  in.attesting_key_id = "bob";
  in.attestation_type = "scores";
  in.attestation_envelope = obj(R"({"dimension":"memory:v1"})");
  const std::string id = *dir_->insert_local_attestation(in);
  // Signed from the input and not from the stored row, which is sound because canonical JSON gives
  // the same bytes for the same content.
  const std::string c = jcs(in.attestation_envelope);
  auto [ed, pq] = bob.sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
  const std::string hash = content_hash(in.attestation_envelope);
  // Losers come in two kinds, depending on when they read the row. The split between them varies
  // from run to run, so the test fixes the sum alone: one winner and five losers make the six
  // threads.
  std::atomic<int> conflicts{0}, already{0};
  const int wins = race(6, [&](int) {
    auto r = dir_->promote_attestation(id, hash, ed, "bob", std::string_view(pq), t0());
    // A loser that read the row while it was still local finds it promoted
    // at its compare-and-set; one that read it afterwards is told false.
    if (!r) conflicts += r.error().message.ends_with(" was concurrently promoted");
    if (r && !*r) ++already;
    return r && *r;
  });
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts + already, 5);
  EXPECT_EQ((**dir_->get_attestation(id)).tier, "federation");
}

TEST_F(PostgresDirectory2, ConcurrentCopiesOfOneRetractionAreStoredOnce) {
  ASSERT_TRUE(dir_->put_attestation(attestation(uid(1), bob, "bob", "scores", obj(R"({"dimension":"safety:v1"})"))));
  // Every call reports success, so success cannot tell the winner. Each thread looks up its own id
  // instead, and only the thread whose row was stored finds one.
  const int stored = race(8, [&](int i) {
    auto r = dir_->put_attestation(attestation(uid(100 + i), bob, "bob", "recants", obj(ref_envelope(uid(1)))));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r && *dir_->get_attestation(uid(100 + i)) != std::nullopt;
  });
  EXPECT_EQ(stored, 1);
  // bob's attestations are the score and a single retraction of it; the other seven copies left
  // nothing.
  EXPECT_EQ(dir_->list_attestations_by("bob")->size(), 2u);
}

TEST_F(PostgresDirectory2, ConcurrentRevisionsOfOneLicenceAdmitOne) {
  const Signer a("steward-a", 11), b("steward-b", 12);
  const std::vector<verify::ThresholdMember> roster = {founder(a), founder(b)};
  std::atomic<int> rollbacks{0};
  const int wins = race(6, [&](int i) {
    // Each thread uses an id of its own, so the licence's revision is the one thing they compete
    // for. All offer revision 1, which can be admitted once.
    auto r = dir_->put_partner_record(partner("pr-" + std::to_string(i), 1, {&a, &b}), roster);
    // The comparison adds 1 for the expected code and 0 for any other, so a loser that failed for
    // another reason makes the count below fall short of five.
    if (!r) rollbacks += r.error().code() == "federation_partner_record_rollback";
    return r.has_value();
  });
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(rollbacks.load(), 5);
  EXPECT_EQ(dir_->list_partner_records_for("lic-1")->size(), 1u);
}

// A licence's revision history is read as the licence's list reads it: a
// stored row that no longer decodes fails the admission with the list's own
// error, whatever revision is offered, and nothing is stored.
TEST_F(PostgresDirectory2, ADamagedLicenceHistoryRefusesTheNextRevision) {
  const Signer a("steward-a", 11), b("steward-b", 12);
  const std::vector<verify::ThresholdMember> roster = {founder(a), founder(b)};
  ASSERT_TRUE(dir_->put_partner_record(partner("pr-1", 1, {&a, &b}), roster));
  auto conn = db_->connect();
  // An infinite time is a legal value in the column but cannot be read into the record, so the row
  // is present and yet cannot be decoded.
  ASSERT_TRUE(conn.exec_script("UPDATE rododazaz.federation_partner_records SET issued_at = 'infinity'"));
  auto listed = dir_->list_partner_records_for("lic-1");
  ASSERT_FALSE(listed.has_value());
  // Revision 2 with two good signatures would be admitted after an intact revision 1. Its refusal,
  // with the same kind and text as the list's, comes from the history alone.
  auto put = dir_->put_partner_record(partner("pr-2", 2, {&a, &b}), roster);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, listed.error().kind);
  EXPECT_EQ(put.error().message, listed.error().message);
  auto rows = conn.exec("SELECT COUNT(*) AS n FROM rododazaz.federation_partner_records");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows->row(0).i64("n"), 1);
}

TEST_F(PostgresDirectory2, ConcurrentSupersedesAndRosterAppendsLoseNothing) {
  Family f;
  f.family_key_id = "alice";
  f.family_name = "Kin";
  f.founded_at = t0();
  f.consensus_protocol = "unanimous";
  ASSERT_TRUE(dir_->put_family(f));
  std::atomic<int> conflicts{0};
  // All threads start from the same family and differ in the new name. They compete for the next
  // version number in the history, not for the content.
  const int superseded = race(6, [&](int i) {
    auto next = f;
    next.family_name = "Kin " + std::to_string(i);
    auto r = dir_->put_group_version(Cohort::Family, next.to_json_value(), std::nullopt);
    // The loser fails on the history's primary key and rolls back whole.
    if (!r) conflicts += r.error().message.starts_with("backend: insert group version: ");
    return r.has_value();
  });
  // The number of winners is not fixed: a supersede that starts after another has committed
  // succeeds too and makes a further version. What must hold is that each thread is counted once,
  // as a success or as the expected conflict.
  EXPECT_GE(superseded, 1);
  EXPECT_EQ(superseded + conflicts, 6);
  // Every success made exactly one version: history + current = successes + 1.
  auto versions = *dir_->list_group_versions(Cohort::Family, "alice");
  EXPECT_EQ(versions.size(), static_cast<std::size_t>(superseded) + 1);
  // The numbers must run 1, 2, 3 and so on without a gap, so a failed supersede may not use up a
  // version.
  for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].version, i + 1);

  // Appends race on the row hash: a loser is told to retry, never lost silently.
  const int appended = race(6, [&](int i) {
    auto r = dir_->add_family_member("alice", FamilyMember{"m" + std::to_string(i), t0(), std::nullopt});
    return r && *r;
  });
  // The stored roster must be exactly as long as the number of appends that answered true. A lost
  // update would make it shorter, a failure that wrote anyway longer.
  EXPECT_EQ((**dir_->lookup_family("alice")).members.size(), static_cast<std::size_t>(appended));
}

// A supersede reads the live row and writes it back later in its
// transaction. A member appended by another session in between (here while
// the supersede waits on a lock held over the history table) must not be
// overwritten: the supersede fails and is retried, the member stays.
TEST_F(PostgresDirectory2, ASupersedeNeverDropsAMemberAppendedAfterItsRead) {
  Family f;
  f.family_key_id = alice.key_id;
  f.family_name = "Kin";
  f.founded_at = t0();
  f.consensus_protocol = "unanimous";
  ASSERT_TRUE(dir_->put_family(f));
  auto other = db_->connect();
  // This lock mode stops writes to the history table but lets plain reads pass. The supersede can
  // therefore read the live row and then stops at its history insert, which holds it between its
  // read and its write.
  ASSERT_TRUE(other.exec_script(
      "START TRANSACTION; LOCK TABLE rododazaz.federation_group_versions IN EXCLUSIVE MODE;"));
  std::optional<DirResult<std::uint32_t>> superseded;
  std::thread superseder([&] {
    auto next = f;
    next.family_name = "Kin renamed";
    superseded = dir_->put_group_version(Cohort::Family, next.to_json_value(), std::nullopt);
  });
  EXPECT_TRUE(a_session_waits_on_a_lock());
  // The append does not need the locked table, so it commits while the supersede is still waiting.
  // From here on, the roster that the supersede has read is out of date.
  auto added = dir_->add_family_member(alice.key_id, FamilyMember{bob.key_id, t0(), std::nullopt});
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_TRUE(*added);
  ASSERT_TRUE(other.exec_script("COMMIT;"));
  superseder.join();
  ASSERT_TRUE(superseded.has_value());
  ASSERT_FALSE(superseded->has_value()) << "the supersede replaced a roster it had not read";
  // The write-back notices that the row is no longer the one it read. The text asks for a retry,
  // because a new attempt would start from the current roster.
  EXPECT_EQ(superseded->error().message, "backend: put_group_version on " + alice.key_id +
                                             " lost a concurrent update (row changed under the read); retry");
  // The old name together with the new member shows that the append won and that nothing of the
  // supersede was written.
  auto live = **dir_->lookup_family(alice.key_id);
  EXPECT_EQ(live.family_name, "Kin");
  ASSERT_EQ(live.members.size(), 1u);
  EXPECT_EQ(live.members[0].key_id, bob.key_id);
  // Rolled back whole: no history row, the live row still at version 1.
  auto versions = *dir_->list_group_versions(Cohort::Family, alice.key_id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version, 1u);
  EXPECT_TRUE(versions[0].is_current);
}

TEST_F(PostgresDirectory2, ConcurrentCommunityRemovalsEachAdvanceTheKeyEpochOnce) {
  std::vector<Signer> members;
  // The seeds 20 to 27 differ from one another and from those of the fixture's signers, so every
  // member has keys of its own.
  for (int i = 0; i < 8; ++i) members.emplace_back("m" + std::to_string(i), static_cast<std::uint8_t>(20 + i));
  for (const auto& m : members) ASSERT_TRUE(dir_->put_public_key(key_record(m, "user", steward)));
  // The eight removals concern different members of one community. None may fail, although all of
  // them advance the same epoch row.
  const int removed = race(8, [&](int i) {
    CommunityMembershipRevocation r;
    r.community_key_id = "alice";
    r.removed_identity_key_id = members[static_cast<std::size_t>(i)].key_id;
    r.removed_at = t0();
    r.effective_at = t0();
    auto ok = dir_->put_community_membership_revocation(r);
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
    return ok.has_value();
  });
  EXPECT_EQ(removed, 8);
  auto conn = db_->connect();
  auto epoch = conn.exec("SELECT epoch FROM rododazaz.federation_community_dek_epoch WHERE community_key_id = 'alice'");
  ASSERT_TRUE(epoch.has_value());
  ASSERT_EQ(epoch->rows(), 1);
  // Eight removals must give epoch 8. Two of them reading the same old value and both writing the
  // next one would leave a lower number.
  EXPECT_EQ(*epoch->row(0).i64("epoch"), 8);
  EXPECT_EQ(dir_->list_hard_case_events(std::string_view("community_membership_change"), std::nullopt)->size(), 8u);
}

// A database that sorts text by a language's rules ("a" before "B") lists
// ids in that order, as the statements read, where byte order (SQLite's)
// puts "B" first; the key page's cursor compares in the same collation.
TEST(PostgresDirectoryCollation, IdsListInTheDatabaseCollation) {
  auto server = pg::testing::server_dsn();
  if (!server) GTEST_SKIP() << pg::testing::kNoServer;
  // The process id keeps two test runs on one server from creating the same database. It must be a
  // database of its own because the collation is set when it is created.
  const std::string name = "orvim_t_icu_" + std::to_string(::getpid());
  auto admin = pg::PgConnection::connect(*server);
  ASSERT_TRUE(admin.has_value());
  if (!admin->exec_script("CREATE DATABASE " + name + " LOCALE_PROVIDER icu ICU_LOCALE 'en' TEMPLATE template0")) {
    GTEST_SKIP() << "this server has no ICU collations";
  }
  {
    auto dir = open_pg(pg::testing::with_database(*server, name));
    ASSERT_TRUE(dir);
    // In byte order "B" comes before "a", while English rules put "a" first. This pair of ids
    // therefore tells the two orders apart.
    const Signer steward{"steward", 1}, upper{"B-key", 2}, lower{"a-key", 3};
    ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)));
    for (const Signer* s : {&lower, &upper}) ASSERT_TRUE(dir->put_public_key(key_record(*s, "agent", steward)));
    auto agents = *dir->list_keys_by_identity_type("agent");
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0].key_id, "a-key");
    auto page = json::parse(*dir->list_federation_keys_page(FederationKeyFilter{}, std::nullopt, 10, CallerScope{}));
    ASSERT_TRUE(page.has_value());
    std::vector<std::string> ids;
    for (const auto& k : page->find("items")->as_array()) ids.push_back(k.find("key_id")->as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"steward", "B-key", "a-key"}));  // newest first, then ids descending
    // Going down from "B-key", the collation still has "a-key" to come. Compared by bytes, "a-key"
    // would lie above the cursor and the page would come back empty, dropping a key between two
    // pages.
    auto second = json::parse(*dir->list_federation_keys_page(
        FederationKeyFilter{}, FederationKeyCursor{"v1", t0(), "B-key"}, 10, CallerScope{}));
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->find("items")->as_array().size(), 1u);
    EXPECT_EQ(second->find("items")->as_array()[0].find("key_id")->as_string(), "a-key");

    // Hard cases of one instant by event id descending; the families of one
    // member (keyed by the two agents' keys) by key ascending.
    for (const char* id : {"a-1", "B-1"}) {
      HardCaseEvent e;
      e.event_id = id;
      e.kind = "probe";
      e.emitted_at = t0();
      ASSERT_TRUE(dir->record_hard_case(e));
    }
    auto cases = dir->list_hard_case_events(std::string_view("probe"), std::nullopt);
    ASSERT_TRUE(cases.has_value());
    ASSERT_EQ(cases->size(), 2u);
    EXPECT_EQ((*cases)[0].event_id, "B-1");
    for (const char* key : {"B-key", "a-key"}) {
      Family f;
      f.family_key_id = key;
      f.family_name = "f";
      f.founded_at = t0();
      f.consensus_protocol = "majority";
      f.members = {FamilyMember{"m1", t0(), std::nullopt}};
      ASSERT_TRUE(dir->put_family(f));
    }
    auto families = dir->list_families_for_member("m1");
    ASSERT_TRUE(families.has_value());
    ASSERT_EQ(families->size(), 2u);
    EXPECT_EQ((*families)[0].family_key_id, "a-key");
    // Postgres words a cursor of another version its own way.
    auto refused = dir->list_federation_keys_page(FederationKeyFilter{},
                                                  FederationKeyCursor{"V1", t0(), "steward"}, 10, CallerScope{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ReadErrorKind::InvalidCursor);
    EXPECT_EQ(refused.error().message, "FederationKeyCursor version V1 unsupported; v0.5.5 ships v1");
  }
  (void)admin->exec_script("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

TEST_F(PostgresDirectory2, FountainEvictionKeepsTheTiersCountInRetentionOrder) {
  auto conn = db_->connect();
  // Content c1 has 4 source and 2 repair symbols, needs 3, and gets all six rows with priorities 6
  // down to 1. Content c2 has no symbols and a negative length, a value that must not surface as a
  // huge unsigned number.
  ASSERT_TRUE(conn.exec_script(
      "INSERT INTO rododazaz.content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
      "signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ('c1', 'docs', 1, 4, 2, 64, 200, 3, '[]', '{}', 's', "
      "'p', 'pub-1', '2026-01-01T00:00:00Z'), ('c2', 'docs', 1, 2, 0, 64, -5, 2, '[]', '{}', 's', 'p', 'pub-1', "
      "'2026-02-01T00:00:00Z');"
      "INSERT INTO rododazaz.content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) "
      "SELECT 'c1', i, (6 - i), '\\x00' FROM generate_series(0, 5) AS i;"));
  auto held = *dir_->list_held_fountain_content("pub-1");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].content_id, "c2");  // newest first
  EXPECT_EQ(held[0].original_content_length, 0u);
  EXPECT_FALSE(held[0].recoverable);
  // Six symbols are held and three are needed, so c1 is recoverable. c2 holds none of the two it
  // needs.
  EXPECT_EQ(held[1].held_symbols, 6u);
  EXPECT_TRUE(held[1].recoverable);
  EXPECT_EQ(held[1].admitted_at, "2026-01-01T00:00:00+00:00");

  // Tier t2 keeps n_source = 4: the two with the highest retention priority
  // value go first (symbols 0 and 1).
  EXPECT_EQ(*dir_->evict_fountain_content_to_tier("c1", "docs", FountainTier::T2), 2u);
  auto kept = conn.exec("SELECT symbol_id FROM rododazaz.content_symbols WHERE content_id = 'c1' ORDER BY symbol_id");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->rows(), 4);
  // Symbols 0 and 1 had the priorities 6 and 5, the highest, and are gone; the lowest id left is
  // 2. A larger value thus means that a symbol is shed earlier, not kept longer.
  EXPECT_EQ(*kept->row(0).i64("symbol_id"), 2);
  EXPECT_EQ(*dir_->evict_fountain_content_to_tier("c1", "other", FountainTier::T5), 0u);  // no such manifest
  EXPECT_EQ(*dir_->evict_fountain_content_hard_delete("c1", "docs"), 4u);
  // Even the hard delete removes symbols and not the manifest: the content is still listed, now
  // with nothing held.
  EXPECT_EQ((*dir_->list_held_fountain_content("pub-1"))[1].held_symbols, 0u);
}

// n = 10, k = 4, m = 4 and 14 symbols of one retention priority: each tier
// sheds the highest symbol ids first. A manifest that does not read stops an
// eviction before anything is deleted, with the store's whole error inside
// the directory's; the listing narrows the same row to 0 instead.
TEST_F(PostgresDirectory2, FountainTiersShedTheHighestIdsAndDamagedManifestsDeleteNothing) {
  auto conn = db_->connect();
  // The column list is shared by the three manifests below. Their admission times fall by a day
  // each, which fixes the listing order as u, neg, obj.
  const std::string manifest =
      "INSERT INTO rododazaz.content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
      "signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES ";
  ASSERT_TRUE(conn.exec_script(
      manifest +
      "('u', 'docs', 1, 10, 4, 64, 640, 4, '[]', '{}', 's', 'p', 'pub-2', '2026-01-03T00:00:00Z'), "
      "('neg', 'docs', 1, -1, 0, 64, 1, 1, '[]', '{}', 's', 'p', 'pub-2', '2026-01-02T00:00:00Z'), "
      "('obj', 'docs', 1, 1, 0, 64, 1, 1, '{}', '{}', 's', 'p', 'pub-2', '2026-01-01T00:00:00Z');"
      "INSERT INTO rododazaz.content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) "
      "SELECT 'u', i, 3, '\\x00' FROM generate_series(0, 13) AS i;"
      "INSERT INTO rododazaz.content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) "
      "SELECT c, i, 0, '\\x00' FROM generate_series(0, 1) AS i, unnest(ARRAY['neg', 'obj']) AS c;"));
  // Reads the ids straight from the table, in ascending order, so the check does not rely on the
  // directory's own counts.
  auto kept = [&] {
    std::vector<std::int64_t> ids;
    auto r = conn.exec("SELECT symbol_id FROM rododazaz.content_symbols WHERE content_id = 'u' ORDER BY symbol_id");
    for (int i = 0; r && i < r->rows(); ++i) ids.push_back(*r->row(i).i64("symbol_id"));
    return ids;
  };
  // Starting from 14 symbols, T2 leaves 10, T3 leaves 7, T4 leaves 4 and T5 none. The second T2
  // deletes nothing, as the content already fits, so repeating an eviction does no harm.
  const std::pair<FountainTier, std::uint64_t> steps[] = {
      {FountainTier::Full, 0}, {FountainTier::T2, 4}, {FountainTier::T2, 0},
      {FountainTier::T3, 3},   {FountainTier::T4, 3}, {FountainTier::T5, 4}};
  for (const auto& [tier, deleted] : steps) {
    SCOPED_TRACE(static_cast<int>(tier));
    EXPECT_EQ(*dir_->evict_fountain_content_to_tier("u", "docs", tier), deleted);
    if (tier == FountainTier::T4) {
      // All priorities are equal, so the id breaks the tie and the highest ids go first. After T4
      // the lowest four remain, exactly the number needed to recover the content.
      EXPECT_EQ(kept(), (std::vector<std::int64_t>{0, 1, 2, 3}));
    }
  }
  EXPECT_TRUE(kept().empty());

  // One manifest has a source count of -1, the other an object where the list of hashes belongs.
  // The doubled prefix is the store's own error text wrapped by the directory's.
  const std::pair<const char*, const char*> damaged[] = {{"neg", "backend: backend: n_source out of u32 range"},
                                                         {"obj", "backend: backend: symbol_hashes not a JSON array"}};
  for (const auto& [id, text] : damaged) {
    SCOPED_TRACE(id);
    // Both ways of evicting are tried on each damaged row, since even the hard delete has to read
    // the manifest first.
    for (int hard = 0; hard < 2; ++hard) {
      auto r = hard ? dir_->evict_fountain_content_hard_delete(id, "docs")
                    : dir_->evict_fountain_content_to_tier(id, "docs", FountainTier::T5);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), "federation_backend");
      EXPECT_EQ(r.error().message, text);
    }
  }
  auto held = *dir_->list_held_fountain_content("pub-2");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].held_symbols, 0u);
  EXPECT_FALSE(held[0].recoverable);
  EXPECT_EQ(held[1].content_id, "neg");
  EXPECT_EQ(held[1].n_source, 0u);
  // The two symbols of the damaged content are still there after both refused evictions, and the
  // listing shows the count of -1 as 0.
  EXPECT_EQ(held[1].held_symbols, 2u);

  // Several faults in one row: the range checks come before the envelope
  // and the signature texts are read, and the listing reads the viability
  // threshold before the other counts.
  ASSERT_TRUE(conn.exec_script(
      "ALTER TABLE rododazaz.content_manifest ALTER COLUMN signature TYPE bytea USING convert_to(signature, 'UTF8'), "
      "ALTER COLUMN n_source TYPE numeric, ALTER COLUMN min_viable_symbols TYPE numeric"));
  auto first = dir_->list_held_fountain_content("pub-2");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message.starts_with("backend: backend: decode column min_viable_symbols: "))
      << first.error().message;
  // Puts the counts back but leaves the signature column unreadable. The eviction below must still
  // complain about the range of n_source, which shows that it does not get as far as the
  // signature.
  ASSERT_TRUE(conn.exec_script("ALTER TABLE rododazaz.content_manifest ALTER COLUMN n_source TYPE bigint, "
                               "ALTER COLUMN min_viable_symbols TYPE bigint"));
  EXPECT_EQ(dir_->evict_fountain_content_to_tier("neg", "docs", FountainTier::T5).error().message,
            "backend: backend: n_source out of u32 range");
}

// A partner row's integers narrow to the record's fields (the directory
// never writes anything wider); a roster that is no list fails the read.
TEST_F(PostgresDirectory2, StoredPartnerIntegersNarrowAndBadRostersFail) {
  const Signer a("steward-a", 11), b("steward-b", 12);
  ASSERT_TRUE(dir_->put_partner_record(partner("pr-1", 1, {&a, &b}), {founder(a), founder(b)}));
  Community commons;
  commons.community_key_id = "com-1";
  commons.community_name = "Commons";
  commons.founded_at = t0();
  commons.consensus_protocol = "majority";
  ASSERT_TRUE(dir_->put_community(commons));
  auto conn = db_->connect();
  // 4294967296 is 2^32, one past the largest 32-bit value, so its low 32 bits are zero and the
  // limit reads as 0. The threshold of -1 reads as 4294967295 in the same way.
  auto changed = conn.exec_script(
      "UPDATE rododazaz.federation_partner_records SET deployment_limit = 4294967296, threshold = -1;"
      "UPDATE rododazaz.federation_communities SET members = '{\"key_id\":\"x\"}'");
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  auto signed_records = dir_->list_signed_partner_records_since(std::nullopt, 5);
  // The read succeeds in spite of both values: out-of-range integers in a partner row are
  // narrowed, not refused, unlike the roster below.
  ASSERT_TRUE(signed_records.has_value()) << signed_records.error().message;
  ASSERT_EQ(signed_records->size(), 1u);
  EXPECT_EQ((*signed_records)[0].partner_record.deployment_limit, 0u);
  EXPECT_EQ((*signed_records)[0].threshold, std::numeric_limits<std::uint32_t>::max());  // a 32-bit count
  // The roster was replaced by a single JSON object. It is valid JSON, so the column takes it, but
  // a roster must be a list and the lookup fails instead of returning a community without members.
  EXPECT_EQ(dir_->lookup_community("com-1").error().message,
            "backend: members deserialize: invalid type: expected a sequence");
}

}  // namespace
}  // namespace orvim::persist::federation::testing
