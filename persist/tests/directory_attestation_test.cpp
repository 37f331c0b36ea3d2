// Attestation admission on SQLite: one refusal per admission step with its
// kind code, the paths that store, and the other attestation operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "persist/federation/admission.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

using store::sqlite::directory::SqliteDirectory;

// Ignores both arguments and returns the same number, so whether a gate refuses depends on the
// fixed score and the gate's own settings.
class FixedScore final : public TrustScoring {
 public:
  explicit FixedScore(double s) : s_(s) {}
  Result<double, Error> score(std::string_view, std::uint8_t) override { return s_; }

 private:
  double s_;
};

// Gives the three outcomes admission has to handle: an error for broken:v1, a schema for
// safety:v1, and success holding an empty optional for other dimensions. The schema requires a
// "score" member, which World::scores() does not set.
class OneSchema final : public SchemaResolver {
 public:
  Result<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view dimension) override {
    // Must come before the next test, which would otherwise turn broken:v1 into "no schema" and
    // hide the failure path.
    if (dimension == "broken:v1") return orvim::unexpected(SchemaResolverError::blob_missing("broken", "00"));
    if (dimension != "safety:v1") return std::optional<json::Value>();
    return std::optional<json::Value>(obj(R"({"type":"object","required":["dimension","score"]})"));
  }
};

// A newly opened store with five registered keys, one per identity type. Members initialise in
// declaration order, so conn has to stay above dir, which is opened on it. Tests also use conn
// directly to write rows the directory would not produce.
struct World {
  std::shared_ptr<store::sqlite::GuardedConnection> conn = open_store();
  std::shared_ptr<SqliteDirectory> dir = open_directory(conn);
  Signer steward{"steward", 1};
  Signer alice{"alice", 2};      // identity_type user
  Signer bob{"bob", 3};          // identity_type agent
  Signer node{"node-1", 4};      // identity_type node
  Signer publisher{"pub", 5};    // identity_type trusted_publisher

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a constructor. A failed
  // registration is reported, but the test body still runs.
  World() {
    // The steward's record names the steward itself as last argument, and the four below name it
    // too, so it is registered first.
    EXPECT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)));
    EXPECT_TRUE(dir->put_public_key(key_record(alice, "user", steward)));
    EXPECT_TRUE(dir->put_public_key(key_record(bob, "agent", steward)));
    EXPECT_TRUE(dir->put_public_key(key_record(node, "node", steward)));
    EXPECT_TRUE(dir->put_public_key(key_record(publisher, "trusted_publisher", steward)));
  }

  // Builds a signed attestation in which the key attests about itself, with "dimension" as the
  // sole envelope member. A caller that changes the envelope afterwards has to call resign(), or
  // the signature no longer matches the content.
  Attestation scores(std::string id, const Signer& by, std::string dimension) {
    auto env = json::Value::object();
    env.set("dimension", json::Value::string(std::move(dimension)));
    return attestation(std::move(id), by, by.key_id, "scores", std::move(env));
  }
};

// Each case breaks one admission rule and keeps the rest of the record valid enough to reach that
// step. The number in the label is the step's position in the admission order; steps 3, 8 and 14
// to 16 have no case here.
TEST(DirectoryAttestationAdmission, EachRefusalStepHasItsKindCode) {
  struct Case {
    const char* step;
    // Takes the World so that a case can install a gate or resolver, or store other records,
    // before its attestation is submitted.
    std::function<Attestation(World&)> make;
    const char* code;
  };
  const Case cases[] = {
      {"1 trust gate",
       [](World& w) {
         // The score 0.25 lies under the gate's 0.5, so the otherwise acceptable safety:v1 record
         // is refused.
         w.dir->set_admission_gate(AdmissionGate{std::make_shared<FixedScore>(0.25), 0.5, 1});
         return w.scores("a1", w.bob, "safety:v1");
       },
       "federation_trust_below_threshold"},
      {"2 unknown attester", [](World& w) { return w.scores("a1", Signer("ghost", 9), "safety:v1"); },
       "federation_invalid_argument"},
      {"4 morally charged stem", [](World& w) { return w.scores("a1", w.bob, "pharmacy:v1"); },
       "federation_dimension_rejected"},
      {"4 accord dimension", [](World& w) { return w.scores("a1", w.bob, "accord:care:v1"); },
       "federation_accord_dimension_requires_accord_holder"},
      {"4 reserved prefix", [](World& w) { return w.scores("a1", w.bob, "content_rating:v1"); },
       "federation_reserved_prefix_emitter_mismatch"},
      {"5 consent record",
       [](World& w) {
         auto a = w.scores("a1", w.bob, "consent:state:granted:v1");
         a.attestation_envelope.set("subject_kind", json::Value::string("consent_record"));
         a.attestation_envelope.set("subject_key_id", json::Value::string("alice"));
         a.attestation_envelope.set("stance", json::Value::string("expired"));
         a.attestation_envelope.set("asserted_at", json::Value::string("2026-01-01T00:00:00Z"));
         // The envelope changed after scores() signed it. Signing again keeps the signature valid,
         // so the consent fields are the reason for the refusal.
         resign(a, w.bob);
         return a;
       },
       "federation_invalid_argument"},
      {"6 cohort scope vocabulary",
       [](World& w) {
         auto a = w.scores("a1", w.bob, "safety:v1");
         // The vocabulary is case-sensitive: "Family" is refused here, while "family" in the next
         // case passes this step and fails at step 7 instead.
         a.cohort_scope = "Family";
         return a;
       },
       "federation_cohort_scope_rejected"},
      {"7 write scope without a target",
       [](World& w) {
         auto a = w.scores("a1", w.bob, "safety:v1");
         a.cohort_scope = "family";
         return a;
       },
       "federation_write_scope_refused"},
      {"9 envelope schema",
       [](World& w) {
         // The envelope from scores() has no "score", which this resolver's schema requires for
         // safety:v1.
         w.dir->set_schema_resolver(std::make_shared<OneSchema>());
         return w.scores("a1", w.bob, "safety:v1");
       },
       "federation_envelope_schema_violation"},
      {"9 schema resolver failure",
       [](World& w) {
         // The resolver returns an error here instead of a schema. That is reported as a backend
         // failure, not as a violation by the envelope.
         w.dir->set_schema_resolver(std::make_shared<OneSchema>());
         return w.scores("a1", w.bob, "broken:v1");
       },
       "federation_backend"},
      {"10 withdrawal without authority",
       [](World& w) {
         // The target has to be stored first, because a withdrawal that references an unknown
         // attestation is admitted. Bob is neither its producer nor its subject and holds no
         // delegation from or to alice, so no withdrawal rule applies.
         auto target = w.scores("t1", w.alice, "safety:v1");
         target.subject_key_ids = std::vector<std::string>{"alice"};
         EXPECT_TRUE(w.dir->put_attestation(target));
         auto env = obj(R"({"references_attestation_id":"t1"})");
         return attestation("a1", w.bob, "alice", "withdraws", env);
       },
       "federation_withdraws_not_admitted"},
      {"11 moderation without duty",
       [](World& w) {
         auto a = w.scores("a1", w.bob, "moderation:spam:v1");
         // Alice is the subject and has not delegated "moderate" to bob.
         // ModerationByDelegatedDutyHolder shows the same kind of record being admitted once she
         // has.
         a.subject_key_ids = std::vector<std::string>{"alice"};
         return a;
       },
       "federation_delegated_scope_unauthorized"},
      {"12 node agency",
       [](World& w) {
         // One scope outside infra:* is enough: "infra:relay" would be acceptable for a node key,
         // but "speak" next to it gets the whole delegation refused.
         return attestation("a1", w.alice, "node-1", "delegates_to", obj(R"({"scope":["infra:relay","speak"]})"));
       },
       "federation_node_agency_forbidden"},
      {"13 classical-only signature",
       [](World& w) {
         auto a = w.scores("a1", w.bob, "safety:v1");
         a.scrub_signature_pqc.reset();
         return a;
       },
       "federation_federation_tier_unverified"},
      {"13 upper-case digest",
       [](World& w) {
         auto a = w.scores("a1", w.bob, "safety:v1");
         // The digest keeps its value and changes only in letter case, yet it is refused, so the
         // hash is compared in lower-case form. The cast to unsigned char is needed because
         // toupper is undefined for negative char values.
         for (auto& c : a.original_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return a;
       },
       "federation_federation_tier_unverified"},
      {"13 signed by someone else",
       [](World& w) {
         auto a = w.scores("a1", w.bob, "safety:v1");
         // Alice's key is registered and her signature is well formed, but the attester is bob, so
         // the signature has to verify against bob's key.
         resign(a, w.alice);
         return a;
       },
       "federation_federation_tier_unverified"},
      {"17 unknown attested key", [](World& w) {
         // The attester bob is registered and the signature is his, so the record gets past step 2
         // and fails on the attested key alone.
         return attestation("a1", w.bob, "nobody", "scores", obj(R"({"dimension":"safety:v1"})"));
       },
       "federation_invalid_argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A new World per case, since an installed gate or resolver and stored rows such as "t1" would
    // otherwise carry over into later cases.
    World w;
    auto r = w.dir->put_attestation(c.make(w));
    ASSERT_FALSE(r.has_value());
    // Steps can share a code: 2, 5 and 17 all give federation_invalid_argument. The message is
    // printed on a mismatch to help tell them apart.
    EXPECT_EQ(r.error().code(), c.code) << r.error().message;
    // The outer dereference unwraps the result and the inner optional says whether a row exists. A
    // refused record must leave nothing behind.
    EXPECT_FALSE(*w.dir->get_attestation("a1"));
  }
}

// Pins the full wording of refusals, so a change to a message in the admission code has to be
// matched here.
TEST(DirectoryAttestationAdmission, RefusalTexts) {
  World w;
  // The stem matches in spite of its capitals, and the message repeats the dimension as it was
  // submitted.
  auto stem = w.dir->put_attestation(w.scores("a1", w.bob, "Deception_Risk:v1"));
  EXPECT_EQ(stem.error().message,
            "dimension rejected by admission policy: morally_charged_stem (dimension=Deception_Risk:v1)");
  // The surrounding spaces are trimmed before the prefix check: the message shows the dimension
  // without them, and padding does not get past the reserved prefix.
  auto prefix = w.dir->put_attestation(w.scores("a1", w.bob, " content_rating:v1 "));
  EXPECT_EQ(prefix.error().message,
            "reserved-prefix emitter mismatch: dimension content_rating:v1 requires identity_type ∈ "
            "[\"trusted_publisher\"] but got identity_type=agent");
  // The same padded dimension is admitted when the attester's identity type is the required
  // trusted_publisher.
  EXPECT_TRUE(w.dir->put_attestation(w.scores("a2", w.publisher, " content_rating:v1 ")));
  // The message lists the offending scopes sorted and without the infra one: speak, infra:relay,
  // act becomes "act", "speak".
  auto nodes = w.dir->put_attestation(
      attestation("a3", w.alice, "node-1", "delegates_to", obj(R"({"scope":["speak","infra:relay","act"]})")));
  EXPECT_EQ(nodes.error().message,
            "delegates_to to node-only key node-1 carries non-infra scope(s) [\"act\", \"speak\"]: a node-role "
            "delegate may carry ONLY infra:* scopes (KX 4.4.3.4.3 / KX 1.13.5 — infrastructure must not have "
            "agency)");
  // Looks for a part of the message, because the hybrid verifier's text is embedded in a longer
  // refusal.
  auto pending = w.scores("a4", w.bob, "safety:v1");
  pending.scrub_signature_pqc.reset();
  EXPECT_NE(w.dir->put_attestation(pending).error().message.find(
                "hybrid-verify: PQC signature without pubkey (or vice versa) — both required "
                "(verify_hybrid_pqc_fields_mismatch)"),
            std::string::npos);
}

TEST(DirectoryAttestationAdmission, EnvelopeSchemaChecks) {
  World w;
  w.dir->set_schema_resolver(std::make_shared<OneSchema>());
  // The dimension is present and the score is missing, which makes exactly one violation. The axis
  // in the message is the part of the dimension before the colon.
  auto missing = w.dir->put_attestation(w.scores("a1", w.bob, "safety:v1"));
  EXPECT_EQ(missing.error().message, "envelope schema violation for dimension safety:v1 (axis=safety): 1 violation(s)");
  auto scored = w.scores("a2", w.bob, "safety:v1");
  // Adding the missing member satisfies the schema. The record is signed again because the
  // envelope is what the signature covers.
  scored.attestation_envelope.set("score", json::Value::from_i64(3));
  resign(scored, w.bob);
  EXPECT_TRUE(w.dir->put_attestation(scored));
  auto broken = w.dir->put_attestation(w.scores("a3", w.bob, "broken:v1"));
  EXPECT_EQ(broken.error().message,
            "backend: schema resolver: axis schema not found in blob storage (axis=\"broken\", sha256=00) "
            "(schema_resolver_blob_missing)");
  // A schema that is itself invalid comes back as the first violation instead of a failed call;
  // "type" may not be a number in JSON Schema. Comparing rfind from position 0 with 0 checks that
  // the text starts with the prefix.
  EXPECT_EQ(envelope_schema_violations(obj(R"({"type":5})"), obj("{}"))->front().rfind("schema compile error: ", 0), 0u);
}

// The steps build on each other: later withdrawals refer to t1, and the counts at the end include
// the rows stored on the way. Adding or removing a record here changes those counts.
TEST(DirectoryAttestationAdmission, StoredRowsAndWithdrawalRules) {
  World w;
  auto target = w.scores("t1", w.bob, "safety:v1");
  target.subject_key_ids = std::vector<std::string>{"alice"};
  target.tier = "local";  // treated as federation-tier whatever it names
  target.promoted_at = t0();
  ASSERT_TRUE(w.dir->put_attestation(target));
  auto stored = *w.dir->get_attestation("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tier, "federation");
  EXPECT_FALSE(stored->promoted_at);
  // Recomputes the hash from the row as read back, so any hashed field the directory changes must
  // be changed before the hash is taken.
  EXPECT_EQ(stored->persist_row_hash, stored->compute_persist_row_hash());
  // A record with no subject list is stored with an empty one: its hash is
  // the hash of the row as every reader (and every peer) sees it.
  auto listless = w.scores("t0", w.bob, "safety:v1");
  listless.subject_key_ids.reset();
  ASSERT_TRUE(w.dir->put_attestation(listless));
  auto stored_listless = *w.dir->get_attestation("t0");
  ASSERT_TRUE(stored_listless);
  EXPECT_EQ(stored_listless->subject_key_ids, std::vector<std::string>{});
  EXPECT_EQ(stored_listless->persist_row_hash, stored_listless->compute_persist_row_hash());

  // Rule 1: the producer withdraws its own attestation.
  auto w1 = attestation("w1", w.bob, "bob", "withdraws", obj(R"({"references_attestation_id":"t1"})"));
  // Bob produced t1, so rule 1 applies to his withdrawal.
  ASSERT_TRUE(w.dir->put_attestation(w1));
  EXPECT_EQ((*w.dir->get_attestation("w1"))->withdraws_admission_rule, 1);
  // Rule 2: a subject withdraws.
  auto w2 = attestation("w2", w.alice, "bob", "withdraws", obj(R"({"references_attestation_id":"t1"})"));
  // Alice did not produce t1 but is in its subject list, which leads to rule 2.
  ASSERT_TRUE(w.dir->put_attestation(w2));
  EXPECT_EQ((*w.dir->get_attestation("w2"))->withdraws_admission_rule, 2);
  // A repeated withdrawal by the same issuer of the same target is stored once.
  auto w2b = attestation("w2b", w.alice, "bob", "withdraws", obj(R"({"references_attestation_id":"t1"})"));
  // The duplicate is reported as success although no row is written, so a successful result does
  // not prove that this id exists.
  ASSERT_TRUE(w.dir->put_attestation(w2b));
  EXPECT_FALSE(*w.dir->get_attestation("w2b"));
  // Rule 3: reached through a consent_revocation delegation from a subject.
  ASSERT_TRUE(w.dir->put_attestation(
      attestation("d1", w.alice, "pub", "delegates_to", obj(R"({"scope":"consent_revocation"})"))));
  // The same record is submitted twice. It is refused while only d1 (alice to pub) exists and
  // admitted after d2 (pub to alice), so the chain has to run from the withdrawing key to a
  // subject.
  auto w3 = attestation("w3", w.publisher, "bob", "withdraws", obj(R"({"references_attestation_id":"t1"})"));
  // The publisher is reached from alice, not the reverse: no rule holds.
  EXPECT_EQ(w.dir->put_attestation(w3).error().code(), "federation_withdraws_not_admitted");
  ASSERT_TRUE(w.dir->put_attestation(
      attestation("d2", w.publisher, "alice", "delegates_to", obj(R"({"scope":"consent_revocation"})"))));
  ASSERT_TRUE(w.dir->put_attestation(w3));
  EXPECT_EQ((*w.dir->get_attestation("w3"))->withdraws_admission_rule, 3);
  // Withdrawing an unknown target keeps the record's own rule value.
  ASSERT_TRUE(w.dir->put_attestation(
      attestation("w4", w.bob, "bob", "withdraws", obj(R"({"references_attestation_id":"missing"})"))));
  // The record was built without a rule value, and with no target to judge against it stays empty.
  EXPECT_FALSE((*w.dir->get_attestation("w4"))->withdraws_admission_rule);

  auto feed = w.dir->list_consent_revocations(std::nullopt);
  ASSERT_TRUE(feed.has_value());
  ASSERT_EQ(feed->size(), 2u);  // rules 2 and 3, not the producer's own
  // These are w2 and d1; w2b was dropped as a duplicate.
  EXPECT_EQ(w.dir->list_attestations_by("alice")->size(), 2u);
  // These are t1, t0, w1, w2, w3 and w4. The withdrawn t1 is still listed, so a withdrawal adds a
  // row and does not remove its target.
  EXPECT_EQ(w.dir->list_attestations_for("bob")->size(), 6u);
}

// The retraction dedup reads the attester's stored retractions; one whose
// envelope is not JSON is passed over instead of failing the write.
TEST(DirectoryAttestationAdmission, RetractionDedupSkipsUnreadableStoredEnvelopes) {
  World w;
  ASSERT_TRUE(w.dir->put_attestation(w.scores("t1", w.bob, "safety:v1")));
  {
    // Writes straight to the table, since a record's envelope is a parsed JSON value and could not
    // hold this text. The inner braces release the lock before the directory uses the same
    // connection again.
    auto locked = w.conn->lock();
    // The row has bob as attester and type recants, which puts it among the rows the dedup reads
    // when r1 is submitted.
    auto n = locked->execute(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
        "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash, subject_key_ids, cohort_scope) VALUES ('damaged', 'bob', 'bob', "
        "'recants', '2026-01-01T00:00:00+00:00', '{not json', x'00', 'x', 'bob', '2026-01-01T00:00:00+00:00', 'h', "
        "'[]', 'self')");
    ASSERT_TRUE(n.has_value()) << n.error().message;
  }
  auto r1 = attestation("r1", w.bob, "bob", "recants", obj(R"({"references_attestation_id":"t1"})"));
  auto stored = w.dir->put_attestation(r1);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_TRUE(*w.dir->get_attestation("r1"));
  // The dedup still finds the readable one.
  auto r2 = attestation("r2", w.bob, "bob", "recants", obj(R"({"references_attestation_id":"t1"})"));
  // Same attester and same target as r1, so the call succeeds and nothing is stored.
  ASSERT_TRUE(w.dir->put_attestation(r2).has_value());
  EXPECT_FALSE(*w.dir->get_attestation("r2"));
}

TEST(DirectoryAttestationAdmission, ModerationByDelegatedDutyHolder) {
  World w;
  // alice (a user) delegates "moderate" to bob: bob may moderate over alice.
  ASSERT_TRUE(
      w.dir->put_attestation(attestation("d1", w.alice, "bob", "delegates_to", obj(R"({"scope":["moderate"]})"))));
  auto m = w.scores("m1", w.bob, "moderation:spam:v1");
  // The subject is alice, the key that delegated the duty; bob's authority comes from that
  // delegation, not from the dimension.
  m.subject_key_ids = std::vector<std::string>{"alice"};
  resign(m, w.bob);
  // The second put_attestation in the message runs only when the assertion fails, because gtest
  // does not evaluate streamed text on success.
  ASSERT_TRUE(w.dir->put_attestation(m)) << w.dir->put_attestation(m).error().message;
  // A withdrawal by alice naming bob cancels the delegation.
  ASSERT_TRUE(w.dir->put_attestation(attestation("x1", w.alice, "bob", "recants", obj(R"({"note":"x"})"))));
  // The content stays as it was when m1 was admitted. Only the id and the state of the delegation
  // differ, so the refusal comes from the cancelled delegation.
  m.attestation_id = "m2";
  EXPECT_EQ(w.dir->put_attestation(m).error().code(), "federation_delegated_scope_unauthorized");
}

TEST(DirectoryAttestationAdmission, RevokedAttesterSignsNothing) {
  World w;
  const UtcTime now = utc_now();
  // The revocation carries a time one second in the past, so it is already in force when bob's
  // attestation is submitted.
  ASSERT_TRUE(w.dir->put_revocation(revocation("r1", w.steward, "bob", {now.seconds - 1, 0}, now)));
  auto r = w.dir->put_attestation(w.scores("a1", w.bob, "safety:v1"));
  ASSERT_FALSE(r.has_value());
  // The revoked key is still registered, so the refusal comes from signature verification and not
  // from the unknown-attester step.
  EXPECT_EQ(r.error().code(), "federation_federation_tier_unverified");
}

// Follows one local row from creation through failed promotions to a successful one. The row under
// *second is used to the end, so the order of the calls matters.
TEST(DirectoryAttestations, LocalTierPromotionAndPqcAttach) {
  World w;
  LocalAttestationInput in;
  in.attesting_key_id = "bob";
  in.attestation_type = "scores";
  // The members are deliberately out of order; the stored envelope below comes back sorted as a,
  // dimension, z.
  in.attestation_envelope = obj(R"({"dimension":"memory:v1","z":1,"a":2})");
  auto first = w.dir->upsert_local_attestation(in);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto second = w.dir->upsert_local_attestation(in);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*w.dir->get_attestation(*first));  // replaced
  // Unlike the upsert, a plain insert leaves the existing row in place: *second can still be read
  // on the next line.
  ASSERT_TRUE(w.dir->insert_local_attestation(in));
  auto local = *w.dir->get_attestation(*second);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->tier, "local");
  EXPECT_EQ(json::to_compact_string(local->attestation_envelope), R"({"a":2,"dimension":"memory:v1","z":1})");
  EXPECT_TRUE(w.dir->list_attestations_by("bob")->empty());  // local rows are not listed

  auto bad = in;
  bad.cohort_scope = "federation";
  EXPECT_EQ(w.dir->insert_local_attestation(bad).error().code(), "federation_invalid_argument");
  auto nodim = in;
  // The member exists but is a number, which is refused in the same way as a missing one.
  nodim.attestation_envelope = obj(R"({"dimension":3})");
  EXPECT_EQ(w.dir->insert_local_attestation(nodim).error().message,
            "invalid argument: local attestation envelope must carry a \"dimension\" string");

  // "zz" is not hexadecimal, and the call ends as an invalid argument before any question of
  // whether a signature verifies.
  EXPECT_EQ(w.dir->promote_attestation(*second, "zz", "c2ln", "bob", std::nullopt, t0()).error().code(),
            "federation_invalid_argument");
  // A promotion passes federation-tier admission: a signature that does not
  // verify, or a classical-only one, leaves the row local.
  const std::string c = jcs(local->attestation_envelope);
  const std::string hash = content_hash(local->attestation_envelope);
  auto [ed, pq] = w.bob.sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
  EXPECT_EQ(w.dir->promote_attestation(*second, hash, ed, "bob", std::nullopt, t0()).error().code(),
            "federation_federation_tier_unverified");
  // Passes a public key where the post-quantum signature belongs: a value is present but cannot
  // verify. The call above covers the case where it is absent.
  EXPECT_EQ(w.dir->promote_attestation(*second, hash, ed, "bob", std::string_view(w.alice.pq_pub_b64), t0())
                .error()
                .code(),
            "federation_federation_tier_unverified");
  EXPECT_EQ((*w.dir->get_attestation(*second))->tier, "local");
  ASSERT_EQ(*w.dir->promote_attestation(*second, hash, ed, "bob", std::string_view(pq), t0()), true);
  // Repeating a promotion is not an error; false means the row was already promoted and nothing
  // changed.
  EXPECT_EQ(*w.dir->promote_attestation(*second, hash, ed, "bob", std::string_view(pq), t0()), false);
  EXPECT_EQ((*w.dir->get_attestation(*second))->tier, "federation");
  auto pending = w.dir->list_hybrid_pending_attestations(-1);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());  // the promoted row is complete; a local row is never pending
  const std::string other_local = *w.dir->insert_local_attestation(in);
  // A local row cannot take a post-quantum signature by this route, while the promoted row in the
  // next check already has one and reports a conflict.
  EXPECT_EQ(w.dir->attach_attestation_pqc_signature(other_local, "c2ln").error().code(), "federation_invalid_argument");
  EXPECT_EQ(w.dir->attach_attestation_pqc_signature(*second, "c2ln").error().code(), "federation_conflict");
  // An unknown id is an error, unlike the repeated promotion above, which returns false.
  EXPECT_EQ(w.dir->promote_attestation("nope", "00", "c2ln", "bob", std::nullopt, t0()).error().code(),
            "federation_invalid_argument");
}

// The reference is looked for anywhere in the envelope's JSON text with
// LIKE's rules: ASCII case is ignored and '%' or '_' in it are wildcards.
TEST(DirectoryAttestations, BindingContentMatchesTheReferenceWithLikeRules) {
  World w;
  auto a = w.scores("a1", w.bob, "content:v1");
  a.attestation_envelope.set("content_ref", json::Value::string("sha256:ab_cd"));
  resign(a, w.bob);
  ASSERT_TRUE(w.dir->put_attestation(a));
  auto b = w.scores("a2", w.bob, "content:v1");
  // Differs from a1 in one character, X in place of the underscore, so a literal match and a
  // wildcard match give different results.
  b.attestation_envelope.set("content_ref", json::Value::string("sha256:abXcd"));
  resign(b, w.bob);
  ASSERT_TRUE(w.dir->put_attestation(b));
  // The last case needs two characters between "ab" and "cd". Both stored references have one
  // there, so nothing matches.
  const struct {
    const char* ref;
    std::vector<std::string> ids;
  } cases[] = {
      {"ab_cd", {"a1", "a2"}},        // '_' stands for any one character
      {"%", {"a1", "a2"}},            // '%' for any run
      {"SHA256:ABX", {"a2"}},         // case ignored
      {"abXcd", {"a2"}},
      {"sha256:ab__cd", {}},
  };
  for (const auto& c : cases) {
    auto hits = w.dir->attestations_binding_content(c.ref);
    ASSERT_TRUE(hits.has_value()) << c.ref;
    std::vector<std::string> ids;
    for (const auto& h : *hits) ids.push_back(h.attestation_id);
    // Sorted before comparing, so the test does not depend on the order in which matches are
    // returned.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.ref;
  }
}

TEST(DirectoryHardCases, FirstRecordingWinsAndFiltersOrder) {
  World w;
  HardCaseEvent e{"e1", "consent_deadline", "k", std::nullopt, obj(R"({"n":1})"), t0()};
  ASSERT_TRUE(w.dir->record_hard_case(e));
  // Same event id with a different detail: the second call succeeds, but the detail read back
  // below is still the first one.
  e.detail = obj(R"({"n":2})");
  ASSERT_TRUE(w.dir->record_hard_case(e));
  HardCaseEvent f{"e2", "other", std::nullopt, "s", obj("{}"), UtcTime{t0().seconds + 5, 0}};
  ASSERT_TRUE(w.dir->record_hard_case(f));
  auto all = *w.dir->list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  // Newest first: e2 lies five seconds after e1 and was also recorded later.
  EXPECT_EQ(all[0].event_id, "e2");
  EXPECT_EQ(json::to_compact_string(all[1].detail), R"({"n":1})");
  // The time filter is an inclusive lower bound, as e1 happened exactly at t0 and is returned.
  EXPECT_EQ(w.dir->list_hard_case_events(std::string_view("consent_deadline"), t0())->size(), 1u);
  // The type matches, but e2 is at t0 + 5 and the bound is t0 + 6, so both filters have to hold.
  EXPECT_TRUE(w.dir->list_hard_case_events(std::string_view("other"), UtcTime{t0().seconds + 6, 0})->empty());
}

}  // namespace
}  // namespace orvim::persist::federation::testing
