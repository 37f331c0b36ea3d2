// Host-facing directory records: trust grants and rows, peer metadata,
// blackhole rules, goals, listing filters and cursors, cohort entries.
// Round trips, refusals with exact positions, and row hashes checked
// against hand-written canonical texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/federation/records/cohort.hpp"
#include "persist/federation/records/goal.hpp"
#include "persist/federation/records/listing.hpp"
#include "persist/federation/records/peer_metadata.hpp"
#include "persist/federation/records/trust.hpp"
#include "persist/tests/records_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::at;
using testing::outcome;
using testing::parse_tree;
using testing::sha256_hex;

// Turns a distance from the end of a one-line text into the position suffix of an error message.
// With back 0 the column is that of the last byte, with 1 the byte before it: a 34-byte text with
// back 1 gives column 33. The subtraction is unsigned, so back must not exceed the size, and a
// text with a newline would need another line number.
std::string col(const std::string& text, std::size_t back) {
  return " at line 1 column " + std::to_string(text.size() - back);
}

// The grant is compared with its exact text before it is read back, so a change that breaks writer
// and reader in the same way still shows up.
TEST(RecordsHost, TrustGrantsAndRows) {
  TrustGrant g{"bob", TrustType::Partnered, TrustRelationship::Registry, "alice", std::vector<std::string>{"health"},
               at("2027-01-01T00:00:00Z")};
  EXPECT_EQ(g.write_json(),
            R"({"key":"bob","trust_type":"partnered","trust_relationship":"registry","trusted_by":"alice",)"
            R"("trust_domains":["health"],"expires_at":"2027-01-01T00:00:00Z"})");
  auto back = TrustGrant::deserialize_json(g.write_json());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, g);
  // The array form carries the members by position in declaration order. The two optional ones
  // stand last, so four values are enough and both come back empty.
  auto arr = TrustGrant::deserialize_json(R"(["bob","anonymous","direct","alice"])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_FALSE(arr->trust_domains || arr->expires_at);
  EXPECT_EQ(arr->trust_type, TrustType::Anonymous);

  // The column shows when each refusal happens. An unknown variant is reported at the closing
  // quote of its value: 24 bytes lead up to "forever", which takes 9, giving 33. A missing field
  // is known only at the closing brace, here 66. A repeated key is refused at the end of its
  // second name, 16, before its value is read. Trailing text is reported at its first non-blank
  // byte, 85.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"key":"b","trust_type":"forever","trust_relationship":"direct","trusted_by":"a"})",
       "unknown variant `forever`, expected one of `temporary`, `partnered`, `anonymous` at line 1 column 33"},
      {R"({"key":"b","trust_type":"temporary","trust_relationship":"peer","trusted_by":"a"})",
       "unknown variant `peer`, expected `direct` or `registry` at line 1 column 63"},
      {R"({"key":"b","trust_type":"temporary","trust_relationship":"direct"})", "missing field `trusted_by` at line 1 column 66"},
      {R"({"key":"b","key":"b"})", "duplicate field `key` at line 1 column 16"},
      {R"({"key":"b","trust_type":"temporary","trust_relationship":"direct","trusted_by":"a"} x)",
       "trailing characters at line 1 column 85"},
  };
  for (const auto& [text, expected] : bad) EXPECT_EQ(outcome(TrustGrant::deserialize_json(text)), expected) << text;

  // The fourth and the last member are empty, and the expected text has no trace of either: an
  // absent member is left out and not written as null. The equality after the round trip shows
  // that a left-out member reads back as empty.
  TrustRow row{"bob", TrustType::Temporary, TrustRelationship::Direct, std::nullopt, "alice",
               at("2026-03-01T08:00:00.001Z"), std::nullopt};
  EXPECT_EQ(row.write_json(),
            R"({"key":"bob","trust_type":"temporary","trust_relationship":"direct","trusted_by":"alice",)"
            R"("trusted_at":"2026-03-01T08:00:00.001Z"})");
  auto row_back = TrustRow::deserialize_json(row.write_json());
  ASSERT_TRUE(row_back) << row_back.error().text();
  EXPECT_EQ(*row_back, row);
  // Name lookup is exact. A known lower-case name gives the enum value, while "Direct" with a
  // capital gives an empty result and not a near match.
  EXPECT_EQ(trust_type_from_name("partnered"), TrustType::Partnered);
  EXPECT_FALSE(trust_relationship_from_name("Direct"));

  // The filter keeps trust_type as plain text, so "x" is accepted here although a grant would
  // refuse it as a variant. A null domain is allowed, and include_expired is false when its key is
  // absent.
  auto f = TrustFilter::deserialize_json(R"({"domain":null,"trust_type":"x"})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->trust_type, "x");
  EXPECT_FALSE(f->include_expired);
  // Absent and null differ for this flag. Leaving it out takes the default, but an explicit null
  // is refused at its last byte: 19 bytes up to the colon plus 4 gives column 23.
  EXPECT_EQ(outcome(TrustFilter::deserialize_json(R"({"include_expired":null})")),
            "invalid type: null, expected a boolean at line 1 column 23");
}

// Sample row shared by the checks below, which depend on its exact values. The policy is given
// with cohort_scope before a, and the alias ends in a real newline, so the expected texts also
// cover key sorting inside the policy and string escapes. The removal time stays unset.
PeerMetadataRow peer_row() {
  PeerMetadataRow p;
  p.key_id = "bob";
  p.alias = "Bob\n";
  p.trust = TrustClass::Restricted;
  p.policy_blob = parse_tree(R"({"cohort_scope":"family","a":[]})");
  p.transport_identity = "0123abcd";
  p.inserted_at = at("2026-03-01T08:00:00Z");
  p.updated_at = at("2026-03-02T08:00:00.000000001Z");
  p.persist_row_hash = "rh";
  return p;
}

TEST(RecordsHost, PeerMetadataRows) {
  PeerMetadataRow p = peer_row();
  // The row's own members keep declaration order while the policy's members come out sorted, a
  // before cohort_scope. The one-nanosecond time needs nine fraction digits, and a time on a whole
  // second has none.
  EXPECT_EQ(p.write_json(),
            R"({"key_id":"bob","alias":"Bob\n","trust":"restricted","policy_blob":{"a":[],"cohort_scope":"family"},)"
            R"("transport_identity":"0123abcd","inserted_at":"2026-03-01T08:00:00Z",)"
            R"("updated_at":"2026-03-02T08:00:00.000000001Z","persist_row_hash":"rh"})");
  auto back = PeerMetadataRow::deserialize_json(p.write_json());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);

  // A policy set to null is a value; an absent one is not.
  p.policy_blob = json::Value();
  EXPECT_NE(p.write_json().find(R"("policy_blob":null)"), std::string::npos);
  back = PeerMetadataRow::deserialize_json(p.write_json());
  ASSERT_TRUE(back) << back.error().text();
  // Stops the test if the optional came back empty, since the next line dereferences it. The
  // optional must be engaged and hold a JSON null; an empty optional would mean that the row has
  // no policy at all.
  ASSERT_TRUE(back->policy_blob);
  EXPECT_TRUE(back->policy_blob->is_null());
  EXPECT_EQ(*back, p);

  // The hashed text differs from the written one in two ways: its keys are sorted by name, and
  // persist_row_hash is left out, because a hash cannot cover itself. The null policy stays in as
  // a value.
  EXPECT_EQ(p.compute_persist_row_hash(),
            sha256_hex(R"({"alias":"Bob\n","inserted_at":"2026-03-01T08:00:00Z","key_id":"bob","policy_blob":null,)"
                       R"("transport_identity":"0123abcd","trust":"restricted","updated_at":"2026-03-02T08:00:00.000000001Z"})"));
  // Members that are reset vanish from the hashed text and do not turn into null there. The
  // removal time, now set, appears at its sorted place between key_id and trust, so marking a peer
  // as removed changes its row hash.
  p.policy_blob.reset();
  p.alias.reset();
  p.transport_identity.reset();
  p.removed_at = at("2026-04-01T00:00:00Z");
  EXPECT_EQ(p.compute_persist_row_hash(),
            sha256_hex(R"({"inserted_at":"2026-03-01T08:00:00Z","key_id":"bob","removed_at":"2026-04-01T00:00:00Z",)"
                       R"("trust":"restricted","updated_at":"2026-03-02T08:00:00.000000001Z"})"));

  // The text ends right after the bad value, so one byte back from the end is the closing quote of
  // "friendly". The value is judged as it is read, before the closing brace is reached.
  const std::string bad_trust = R"({"key_id":"k","trust":"friendly"})";
  EXPECT_EQ(outcome(PeerMetadataRow::deserialize_json(bad_trust)),
            "unknown variant `friendly`, expected one of `untrusted`, `trusted`, `restricted`, `blocked`" +
                col(bad_trust, 1));
  EXPECT_EQ(trust_class_from_name("blocked"), TrustClass::Blocked);

  auto payload = AddPeerRecordPayload::deserialize_json(
      R"({"key_id":"k","pubkey_ed25519_base64":"AAAA","identity_type":"agent","transport_identity":null})");
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_FALSE(payload->transport_identity);
  // Here an empty transport_identity is written as an explicit null. The trust row above leaves
  // its empty members out, so the two writers must not be given one common rule for absent values.
  EXPECT_EQ(payload->write_json(),
            R"({"key_id":"k","pubkey_ed25519_base64":"AAAA","identity_type":"agent","transport_identity":null})");
  const std::string no_type = R"({"key_id":"k","pubkey_ed25519_base64":"AAAA"})";
  EXPECT_EQ(outcome(AddPeerRecordPayload::deserialize_json(no_type)), "missing field `identity_type`" + col(no_type, 0));
}

// The rule record lives with the deny-list interface; its written form and
// hash are pinned here with the other record forms.
TEST(RecordsHost, BlackholeRulesHashOnlyTheirCoveredFields) {
  BlackholeRecord b;
  // Sixteen equal bytes make the base64 text easy to check by hand. Each three bytes of 0xab
  // become "q6ur", five times over, and the one byte left gives "qw" with two padding signs, 24
  // characters in all.
  b.identity_hash = Bytes(16, 0xab);
  b.reason = "spam";
  b.added_at = at("2026-03-01T08:00:00Z");
  b.hits = 7;
  b.persist_row_hash = "rh";
  EXPECT_EQ(json::to_compact_string(b.to_json_value()),
            R"({"identity_hash":"q6urq6urq6urq6urq6urqw==","reason":"spam","added_at":"2026-03-01T08:00:00Z",)"
            R"("hits":7,"persist_row_hash":"rh"})");
  // Only the rule itself is covered: when it was added, whom it concerns and why. The hit counter
  // and the stored hash are both in the written form above and both absent here.
  const std::string expected = sha256_hex(
      R"({"added_at":"2026-03-01T08:00:00Z","identity_hash":"q6urq6urq6urq6urq6urqw==","reason":"spam"})");
  EXPECT_EQ(b.compute_persist_row_hash(), expected);
  b.hits = 1000;  // counting hits never invalidates the hash
  EXPECT_EQ(b.compute_persist_row_hash(), expected);
  // An expiry time is part of the rule. Once set, it joins the canonical text after reason, so
  // changing how long a rule lasts gives a new hash, unlike counting a hit.
  b.until = at("2026-03-01T09:00:00Z");
  EXPECT_EQ(b.compute_persist_row_hash(),
            sha256_hex(R"({"added_at":"2026-03-01T08:00:00Z","identity_hash":"q6urq6urq6urq6urq6urqw==","reason":"spam",)"
                       R"("until":"2026-03-01T09:00:00Z"})"));
}

Goal sample_goal() {
  Goal g;
  // The UUID is given in upper case and is expected in lower case in every text below. The parse
  // result is dereferenced without a check, so the literal must stay a valid UUID.
  g.goal_id = *Uuid::parse("123E4567-E89B-12D3-A456-426614174000");
  g.declared_by_key_id = "alice";
  g.declared_at = at("2026-03-01T08:00:00Z");
  g.goal_text = "grow food";
  g.scope = GoalScope::cohort("com-1");
  g.meta_goal_alignment = {M1Dimension::Flourishing, "because", DeliberationRef{"minutes", "m-7"}};
  return g;
}

TEST(RecordsHost, GoalsAndTheirTaggedScope) {
  Goal g = sample_goal();
  EXPECT_EQ(g.write_json(),
            R"({"goal_id":"123e4567-e89b-12d3-a456-426614174000","declared_by_key_id":"alice",)"
            R"("declared_at":"2026-03-01T08:00:00Z","goal_text":"grow food","scope":{"kind":"cohort","cohort_id":"com-1"},)"
            R"("meta_goal_alignment":{"dimension":"flourishing","rationale":"because",)"
            R"("deliberation_ref":{"artifact_type":"minutes","artifact_id":"m-7"}}})");
  auto back = Goal::deserialize_json(g.write_json());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, g);
  // Sorting applies at each depth. Inside the alignment, deliberation_ref comes before dimension,
  // and inside that reference artifact_id comes before artifact_type, the reverse of the written
  // form above.
  EXPECT_EQ(g.compute_persist_row_hash(),
            sha256_hex(R"({"declared_at":"2026-03-01T08:00:00Z","declared_by_key_id":"alice",)"
                       R"("goal_id":"123e4567-e89b-12d3-a456-426614174000","goal_text":"grow food",)"
                       R"("meta_goal_alignment":{"deliberation_ref":{"artifact_id":"m-7","artifact_type":"minutes"},)"
                       R"("dimension":"flourishing","rationale":"because"},"scope":{"cohort_id":"com-1","kind":"cohort"}})"));

  // The beginning of a goal text that stops just before the scope value, so a case needs only its
  // scope and a closing brace. The scope must stay last for the column arithmetic to hold. The
  // UUID has no hyphens here, and the accepted cases show that this spelling is read too.
  const std::string head =
      R"({"goal_id":"123e4567e89b12d3a456426614174000","declared_by_key_id":"a","declared_at":"2026-03-01T08:00:00Z",)"
      R"("goal_text":"t","meta_goal_alignment":{"dimension":"wonder","rationale":"r"},"scope":)";
  struct ScopeCase {
    std::string scope;
    std::string expected;  // "OK:<kind>/<cohort_id>" or the message (position: end of the scope value)
  };
  // The tag may stand anywhere in an object, and members that the chosen kind does not use are
  // skipped: a federation scope with a cohort_id comes back with an empty one. In the array form
  // the tag comes first and the count in the message covers only what follows it, which is why
  // ["cohort"] has length 0. A null cohort_id does not count as absent; it is refused for its
  // type.
  const std::vector<ScopeCase> cases = {
      {R"({"cohort_id":"c","extra":1,"kind":"cohort"})", "OK:cohort/c"},
      {R"({"kind":"federation","cohort_id":"c"})", "OK:federation/"},
      {R"({"kind":"single_declarer","x":[{}]})", "OK:single_declarer/"},
      {R"(["cohort","c"])", "OK:cohort/c"},
      {R"(["federation"])", "OK:federation/"},
      {R"({"kind":"cohort"})", "missing field `cohort_id`"},
      {R"({"kind":"cohort","cohort_id":null})", "invalid type: null, expected a string"},
      {R"({"kind":"cohort","cohort_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"cohort","cohort_id":"a","cohort_id":"b"})", "duplicate field `cohort_id`"},
      {R"({"cohort_id":"a"})", "missing field `kind`"},
      {R"({"kind":"cohort","kind":"cohort","cohort_id":"a"})", "duplicate field `kind`"},
      {R"({"kind":"planet"})", "unknown variant `planet`, expected one of `single_declarer`, `cohort`, `federation`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(["cohort"])", "invalid length 0, expected struct variant GoalScope::Cohort with 1 element"},
      {R"([])", "invalid length 0, expected internally tagged enum GoalScope"},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.scope + "}";
    auto r = Goal::deserialize_json(text);
    // Looking backwards from position 0 can match only at the start, so this is a prefix test. An
    // expected text without "OK:" is taken as an error message.
    if (c.expected.rfind("OK:", 0) == 0) {
      ASSERT_TRUE(r) << r.error().text() << "\n" << text;
      EXPECT_EQ("OK:" + std::string(to_string(r->scope.kind)) + "/" + r->scope.cohort_id, c.expected);
    } else {
      // Errors inside a scope are reported at the end of the whole scope value, not at the member
      // at fault. For {"kind":"planet"} that is its closing brace, one byte before the end of the
      // text.
      EXPECT_EQ(outcome(r), c.expected + col(text, 1)) << text;
    }
  }
  const std::string str_scope = head + R"("cohort"})";
  EXPECT_EQ(outcome(Goal::deserialize_json(str_scope)),
            "invalid type: string \"cohort\", expected internally tagged enum GoalScope" + col(str_scope, 1));

  const std::string no_alignment =
      R"({"goal_id":"123e4567-e89b-12d3-a456-426614174000","declared_by_key_id":"a","declared_at":"2026-03-01T08:00:00Z",)"
      R"("goal_text":"t","scope":{"kind":"federation"}})";
  EXPECT_EQ(outcome(Goal::deserialize_json(no_alignment)), "missing field `meta_goal_alignment`" + col(no_alignment, 0));
  // The head already holds an alignment, so the second key is refused as a duplicate before its
  // unknown dimension is looked at. Only the first 29 characters are compared, which ends inside
  // the field name and leaves the position out.
  const std::string bad_dimension = head + R"({"kind":"federation"},"meta_goal_alignment":{"dimension":"joy","rationale":"r"}})";
  EXPECT_EQ(outcome(Goal::deserialize_json(bad_dimension)).substr(0, 29), "duplicate field `meta_goal_al");
  // The same unknown dimension in a text with a single alignment, so the value itself is reached.
  // An ordinary enum is reported at its own closing quote: the 18 bytes after "joy" are the
  // rationale member and two braces.
  const std::string bad_ref =
      R"({"goal_id":"123e4567-e89b-12d3-a456-426614174000","declared_by_key_id":"a","declared_at":"2026-03-01T08:00:00Z",)"
      R"("goal_text":"t","scope":{"kind":"federation"},"meta_goal_alignment":{"dimension":"joy","rationale":"r"}})";
  EXPECT_EQ(outcome(Goal::deserialize_json(bad_ref)),
            "unknown variant `joy`, expected one of `sustainability`, `adaptivity`, `coherence`, `plurality`, "
            "`flourishing`, `justice`, `wonder`" + col(bad_ref, 18));
  // The last character of the UUID is not a hex digit. The other required members are absent as
  // well, but the bad value is met first and decides the message.
  const std::string bad_uuid = R"({"goal_id":"123e4567-e89b-12d3-a456-42661417400g"})";
  EXPECT_EQ(outcome(Goal::deserialize_json(bad_uuid)),
            "invalid UUID: \"123e4567-e89b-12d3-a456-42661417400g\"" + col(bad_uuid, 1));
  EXPECT_EQ(m1_dimension_from_name("justice"), M1Dimension::Justice);
  EXPECT_FALSE(m1_dimension_from_name("Justice"));

  auto gf = GoalsFilter::deserialize_json(R"({"scope_kind":"cohort","cohort_id":null})");
  ASSERT_TRUE(gf) << gf.error().text();
  EXPECT_EQ(gf->scope_kind, "cohort");
  EXPECT_FALSE(gf->include_retired);
}

TEST(RecordsHost, FiltersAndCursors) {
  // Covers several lenient readings at once: a time with an offset becomes UTC, so 10:00 at +01:00
  // equals 09:00Z; the integer 1 is accepted where a float is held; and the unknown key x is
  // ignored.
  auto af = AttestationFilter::deserialize_json(
      R"({"valid_at":"2026-03-01T10:00:00+01:00","dimension_prefixes":["care."],"confidence_floor":1,"pqc_completed":false,"x":null})");
  ASSERT_TRUE(af) << af.error().text();
  EXPECT_EQ(af->valid_at, at("2026-03-01T09:00:00Z"));
  EXPECT_EQ(af->confidence_floor, 1.0);
  // An unset flag would not compare equal to false, so this also proves that the condition was
  // given. Filtering on "not completed" and not filtering at all are two different requests.
  EXPECT_EQ(af->pqc_completed, false);
  EXPECT_FALSE(af->subject_key_id);
  auto empty = AttestationFilter::deserialize_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AttestationFilter{});
  EXPECT_EQ(outcome(AttestationFilter::deserialize_json(R"({"pqc_completed":"yes"})")),
            "invalid type: string \"yes\", expected a boolean at line 1 column 22");
  EXPECT_EQ(outcome(RevocationFilter::deserialize_json(R"({"revoked_key_id":1})")),
            "invalid type: integer `1`, expected a string at line 1 column 19");
  auto kf = FederationKeyFilter::deserialize_json(R"({"revoked":true,"algorithm":"hybrid"})");
  ASSERT_TRUE(kf);
  EXPECT_EQ(kf->revoked, true);
  // A complete object followed by a second one is refused. The first ends at column 43, and the
  // error names the opening brace of the next at 45, after the space.
  EXPECT_EQ(outcome(FederationDirectoryFilter::deserialize_json(R"({"granter_key":"a","include_revoked":false} {})")),
            "trailing characters at line 1 column 45");
  EXPECT_EQ(outcome(FederationDirectoryFilter::deserialize_json(R"({"purpose":"p","purpose":"p","include_revoked":true})")),
            "duplicate field `purpose` at line 1 column 24");
  // In this filter include_revoked is required, whereas the similar flags include_expired and
  // include_retired above fall back to false.
  EXPECT_EQ(outcome(FederationDirectoryFilter::deserialize_json(R"({})")), "missing field `include_revoked` at line 1 column 2");

  // The fraction .5 is written as .500, since the sub-second digits come in groups of three. The
  // reader takes the shorter spelling as the same instant, as the array form below shows.
  const FederationKeyCursor kc{"v1", at("2026-03-01T08:00:00.5Z"), "k-1"};
  EXPECT_EQ(kc.write_json(), R"({"version":"v1","last_valid_from":"2026-03-01T08:00:00.500Z","last_key_id":"k-1"})");
  const AttestationCursor ac{"v1", at("2026-03-01T08:00:00Z"), "a-1"};
  EXPECT_EQ(ac.write_json(), R"({"version":"v1","last_asserted_at":"2026-03-01T08:00:00Z","last_attestation_id":"a-1"})");
  const RevocationCursor rc{"v2", at("2026-03-01T08:00:00Z"), "r-1"};
  EXPECT_EQ(rc.write_json(), R"({"version":"v2","last_revoked_at":"2026-03-01T08:00:00Z","last_revocation_id":"r-1"})");
  auto kc2 = FederationKeyCursor::deserialize_json(R"(["v1","2026-03-01T08:00:00.5Z","k-1"])");
  ASSERT_TRUE(kc2) << kc2.error().text();
  EXPECT_EQ(*kc2, kc);
  auto ac2 = AttestationCursor::deserialize_json(ac.write_json());
  ASSERT_TRUE(ac2);
  EXPECT_EQ(*ac2, ac);
  auto rc2 = RevocationCursor::deserialize_json(rc.write_json());
  ASSERT_TRUE(rc2);
  EXPECT_EQ(*rc2, rc);
  EXPECT_EQ(outcome(AttestationCursor::deserialize_json(R"({"version":"v1","last_attestation_id":"a"})")),
            "missing field `last_asserted_at` at line 1 column 42");
  // The length in the message is the number of elements found before the array ended, here 1, and
  // the column is that of the closing bracket.
  EXPECT_EQ(outcome(RevocationCursor::deserialize_json(R"(["v1"])")),
            "invalid length 1, expected struct RevocationCursor with 3 elements at line 1 column 6");
}

TEST(RecordsHost, CohortEntries) {
  Family f;
  f.family_key_id = "fam";
  f.family_name = "Smiths";
  f.consensus_protocol = "unanimous";
  f.founded_at = at("2026-01-01T00:00:00Z");
  // The conversion maps the family's own names to the common ones, family_key_id to group_key_id
  // and family_name to name, and sets the cohort tag by itself.
  EXPECT_EQ(GroupRef::from_family(f).write_json(),
            R"({"cohort":"family","group_key_id":"fam","name":"Smiths","consensus_protocol":"unanimous",)"
            R"("founded_at":"2026-01-01T00:00:00Z"})");
  const GroupRef self{"self", "alice", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(self.write_json(), R"({"cohort":"self","group_key_id":"alice"})");
  Community c;
  c.community_key_id = "com";
  c.community_name = "G";
  c.consensus_protocol = "majority";
  EXPECT_EQ(GroupRef::from_community(c).cohort, "community");

  // The snapshot is a generic value: its members come out sorted by name.
  GroupVersion v{"family", "fam", 3, f.to_json_value(), std::nullopt, std::nullopt, true};
  const std::string snapshot = json::to_compact_sorted_string(f.to_json_value());
  // If the sorted text equalled the declared order, the checks after this could not tell which one
  // the version writes. Stopping here keeps them meaningful.
  ASSERT_NE(snapshot, f.write_json());
  EXPECT_EQ(v.write_json(), R"({"cohort":"family","group_key_id":"fam","version":3,"snapshot":)" + snapshot +
                                R"(,"is_current":true})");
  // The two optional members appear between snapshot and is_current once they are set, so the flag
  // stays last in both states. The snapshot text is reused unchanged.
  v.authorization = parse_tree(R"({"sig":"x"})");
  v.superseded_at = at("2026-02-01T00:00:00Z");
  v.is_current = false;
  EXPECT_EQ(v.write_json(), R"({"cohort":"family","group_key_id":"fam","version":3,"snapshot":)" + snapshot +
                                R"(,"authorization":{"sig":"x"},"superseded_at":"2026-02-01T00:00:00Z","is_current":false})");

  auto spec = RevokeSpec::deserialize_json(R"({"effective_at":"2030-01-01T00:00:00Z","witness_set":["w"]})");
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_FALSE(spec->reason);
  EXPECT_EQ(spec->witness_set, std::vector<std::string>{"w"});
  EXPECT_EQ(outcome(RevokeSpec::deserialize_json(R"({"reason":"r"})")), "missing field `effective_at` at line 1 column 14");

  auto ballot = WireBallot::deserialize_json(R"({"quorum_weight":2,"canonical_bytes_hash":"ab","signed_timestamp":"2026-03-01T08:00:00Z"})");
  ASSERT_TRUE(ballot) << ballot.error().text();
  EXPECT_EQ(ballot->quorum_weight, 2);
  // The weight must fit in eight bits, so 256 is the first value refused. The message calls it an
  // invalid value, not an invalid type, and points at its last digit, column 20.
  EXPECT_EQ(outcome(WireBallot::deserialize_json(R"({"quorum_weight":256})")),
            "invalid value: integer `256`, expected u8 at line 1 column 20");
}

}  // namespace
}  // namespace orvim::persist::federation
