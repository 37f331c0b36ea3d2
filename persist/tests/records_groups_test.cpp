// Identity occurrences, families, communities and their membership
// revocations: both forms, defaults, refusals with exact positions, and row
// hashes checked against hand-written canonical texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "persist/federation/records/groups.hpp"
#include "persist/federation/records/identity_occurrence.hpp"
#include "persist/tests/records_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::array_form;
using testing::at;
using testing::outcome;
using testing::parse_tree;
using testing::sha256_hex;

using Reader = std::function<std::string(const std::string&)>;

// Joins the first n values into a JSON array text, with n at most values.size(). For example n = 0
// gives [] and n = 2 gives ["i","o"] from the occurrence values below.
std::string values_array(const std::vector<std::string>& values, std::size_t n) {
  std::string t = "[";
  for (std::size_t i = 0; i < n; ++i) t += (i ? "," : "") + values[i];
  return t + "]";
}

// Fills each optional field, so a round trip exercises all of them. The row hash is plain text
// rather than a digest; that it survives reading shows the readers do not check it against the
// content.
IdentityOccurrence full_occurrence() {
  IdentityOccurrence o;
  o.identity_key_id = "alice-abcdefghij";
  o.occurrence_key_id = "alice-laptop-klmnopqrst";
  o.device_class = "laptop";
  o.hardware_attestation = "aHc=";
  o.asserted_at = at("2026-03-01T08:00:00Z");
  o.valid_until = at("2026-09-01T08:00:00Z");
  o.encryption_pubkeys = EncryptionPubkeys{"eDI1NTE5", "a2Vt"};
  o.persist_row_hash = "rh";
  return o;
}

// The values are positional and must follow the member order. The two times differ by a day, so
// swapping revoked_at and effective_at would show in the hash test.
IdentityOccurrenceRevocation full_occurrence_revocation() {
  return {"alice-abcdefghij", "alice-laptop-klmnopqrst", at("2026-03-01T08:00:00Z"), at("2026-03-02T08:00:00Z"),
          "lost", {"w1", "w2"}, "rh"};
}

// The quotes in the name exercise string escaping, and the roster holds one member with a role and
// one without.
Family full_family() {
  Family f;
  f.family_key_id = "fam-abcdefghij";
  f.family_name = "The \"Smiths\"";
  f.members = {{"alice", at("2026-01-01T00:00:00Z"), "founder"}, {"bob", at("2026-01-02T00:00:00Z"), std::nullopt}};
  f.founded_at = at("2026-01-01T00:00:00Z");
  f.consensus_protocol = "unanimous";
  f.consensus_protocol_entrenched = true;
  f.persist_row_hash = "rh";
  return f;
}

// The quarter-second in joined_at is deliberate input for the writers, which print it with three
// digits as .250Z.
Community full_community() {
  Community c;
  c.community_key_id = "com-abcdefghij";
  c.community_name = "Gardeners";
  c.members = {{"carol", at("2026-01-01T00:00:00.25Z"), "steward"}};
  c.founded_at = at("2026-01-01T00:00:00Z");
  c.consensus_protocol = "majority";
  c.policy_blob = parse_tree(R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"85283473fffffff"}})");
  c.persist_row_hash = "rh";
  return c;
}

// Reads the record back from its own written object form and from the given positional form, and
// expects both to equal the original. W must offer write_json, deserialize_json_edge, equality and
// an error with text(). A failed ASSERT leaves only this helper, so the calling test goes on with
// its next record.
template <class W>
void expect_round_trip(const W& wrapped, const std::string& array_text) {
  for (const std::string& t : {wrapped.write_json(), array_text}) {
    auto back = W::deserialize_json_edge(t);
    ASSERT_TRUE(back) << back.error().text() << "\n" << t;
    EXPECT_EQ(*back, wrapped) << t;
  }
}

// For each record the positional text is derived from its object tree by listing the keys in
// order. These key lists are the position contract: moving a field in a reader without changing
// the list here makes the round trip fail.
TEST(RecordsGroups, FullRecordsRoundTripInBothForms) {
  const SignedIdentityOccurrence so{full_occurrence()};
  const json::Value ov = so.identity_occurrence.to_json_value();
  json::Value oa = array_form(ov, {"identity_key_id", "occurrence_key_id", "device_class", "hardware_attestation",
                                   "asserted_at", "valid_until", "encryption_pubkeys", "persist_row_hash"});
  // array_form converts the outer level only, so the nested keys would stay an object. Index 6 is
  // the place of encryption_pubkeys in the list above.
  oa.as_array()[6] = array_form(*ov.find("encryption_pubkeys"), {"x25519_base64", "ml_kem_768_base64"});
  // The signed wrapper has a single field, so its positional form is a one-element array around
  // the record's array.
  expect_round_trip(so, "[" + json::to_compact_string(oa) + "]");

  const std::vector<std::string_view> rev_keys_io = {"identity_key_id", "occurrence_key_id", "revoked_at", "effective_at",
                                                     "reason", "witness_set", "persist_row_hash"};
  const SignedIdentityOccurrenceRevocation sr{full_occurrence_revocation()};
  expect_round_trip(sr, "[" + json::to_compact_string(array_form(sr.identity_occurrence_revocation.to_json_value(), rev_keys_io)) + "]");

  // A roster may mix the two forms of its entries.
  const SignedFamily sf{full_family()};
  json::Value fa = array_form(sf.family.to_json_value(), {"family_key_id", "family_name", "members", "founded_at",
                                                          "consensus_protocol", "consensus_protocol_entrenched",
                                                          "persist_row_hash"});
  // Index 2 is members and index 1 within it is bob. His entry becomes a two-element array because
  // the trailing role may be left out, while alice stays an object.
  fa.as_array()[2].as_array()[1] = parse_tree(R"(["bob","2026-01-02T00:00:00Z"])");
  expect_round_trip(sf, "[" + json::to_compact_string(fa) + "]");

  const SignedCommunity sc{full_community()};
  expect_round_trip(sc, "[" + json::to_compact_string(array_form(sc.community.to_json_value(),
                                                                 {"community_key_id", "community_name", "members", "founded_at",
                                                                  "consensus_protocol", "policy_blob", "persist_row_hash"})) + "]");

  const std::vector<std::string_view> fam_rev_keys = {"family_key_id", "removed_identity_key_id", "removed_at", "effective_at",
                                                      "reason", "witness_set", "persist_row_hash"};
  const SignedFamilyMembershipRevocation sfr{{"fam-abcdefghij", "bob", at("2026-02-01T00:00:00Z"),
                                              at("2026-02-02T00:00:00Z"), "left", {"alice"}, "rh"}};
  expect_round_trip(sfr, "[" + json::to_compact_string(array_form(sfr.family_membership_revocation.to_json_value(), fam_rev_keys)) + "]");

  const std::vector<std::string_view> com_rev_keys = {"community_key_id", "removed_identity_key_id", "removed_at",
                                                      "effective_at", "reason", "witness_set", "persist_row_hash"};
  // Reason is absent and the witness set is empty here, whereas the family revocation above has
  // both, so the two states each pass through a round trip.
  const SignedCommunityMembershipRevocation scr{{"com-abcdefghij", "carol", at("2026-02-01T00:00:00Z"),
                                                 at("2026-02-02T00:00:00Z"), std::nullopt, {}, "rh"}};
  expect_round_trip(scr, "[" + json::to_compact_string(array_form(scr.community_membership_revocation.to_json_value(), com_rev_keys)) + "]");

  // The tree readers give the same records.
  auto f2 = Family::from_json_value(sf.family.to_json_value());
  ASSERT_TRUE(f2) << f2.error().text();
  EXPECT_EQ(*f2, sf.family);
  // The tree reader is given the positional form this time, showing that it accepts arrays as the
  // text reader does.
  auto c2 = Community::from_json_value(array_form(sc.community.to_json_value(),
                                                  {"community_key_id", "community_name", "members", "founded_at",
                                                   "consensus_protocol", "policy_blob", "persist_row_hash"}));
  ASSERT_TRUE(c2) << c2.error().text();
  EXPECT_EQ(*c2, sc.community);
  // A tree has no text positions, so the message ends without the line and column that the text
  // readers append.
  EXPECT_EQ(outcome(Family::from_json_value(parse_tree(R"({"family_key_id":"f"})"))), "missing field `family_name`");
}

// Compares whole output strings, which pins the field order, the absence of whitespace and the
// omission of unset optionals. An unset value drops its key altogether instead of writing null.
TEST(RecordsGroups, WrittenFormsLeaveOutAbsentRolesAndPolicies) {
  Community c = full_community();
  c.policy_blob.reset();
  // Dave has no role and his entry ends after joined_at, while carol's keeps the key; omission is
  // decided for each member.
  c.members.push_back({"dave", at("2026-01-03T00:00:00Z"), std::nullopt});
  EXPECT_EQ(c.write_json(),
            R"({"community_key_id":"com-abcdefghij","community_name":"Gardeners","members":[)"
            R"({"key_id":"carol","joined_at":"2026-01-01T00:00:00.250Z","role":"steward"},)"
            R"({"key_id":"dave","joined_at":"2026-01-03T00:00:00Z"}],"founded_at":"2026-01-01T00:00:00Z",)"
            R"("consensus_protocol":"majority","persist_row_hash":"rh"})");
  // The list writer must give exactly the single-record texts joined by commas, and a bare pair of
  // brackets for an empty list.
  EXPECT_EQ(communities_to_json(std::vector<Community>{c, c}), "[" + c.write_json() + "," + c.write_json() + "]");
  EXPECT_EQ(families_to_json(std::vector<Family>{}), "[]");
  const RosterMember rm{"k", at("2026-01-01T00:00:00Z"), std::nullopt};
  EXPECT_EQ(rm.write_json(),
            R"({"key_id":"k","joined_at":"2026-01-01T00:00:00Z"})");
  // Only two of the three optionals are cleared, so valid_until must still appear between
  // asserted_at and the row hash.
  IdentityOccurrence o = full_occurrence();
  o.encryption_pubkeys.reset();
  o.hardware_attestation.reset();
  EXPECT_EQ(o.write_json(),
            R"({"identity_key_id":"alice-abcdefghij","occurrence_key_id":"alice-laptop-klmnopqrst","device_class":"laptop",)"
            R"("asserted_at":"2026-03-01T08:00:00Z","valid_until":"2026-09-01T08:00:00Z","persist_row_hash":"rh"})");
}

// Separates three kinds of field: optionals, for which null and a missing key mean the same;
// defaulted fields, which may be missing; and required ones, which the inputs here supply.
TEST(RecordsGroups, DefaultsAndNulls) {
  auto o = IdentityOccurrence::deserialize_json_edge(
      R"({"identity_key_id":"i","occurrence_key_id":"o","device_class":"d","asserted_at":"2026-03-01T10:00:00+02:00",)"
      R"("persist_row_hash":"h","hardware_attestation":null,"encryption_pubkeys":null})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->hardware_attestation || o->valid_until || o->encryption_pubkeys);
  // The input time is 10:00 at +02:00, which is 08:00 UTC; the offset is applied on reading and
  // equality compares the instant.
  EXPECT_EQ(o->asserted_at, at("2026-03-01T08:00:00Z"));

  // A missing witness_set reads as an empty list. An explicit null for it is refused, as the
  // malformed inputs below show.
  auto r = IdentityOccurrenceRevocation::deserialize_json_edge(
      R"({"identity_key_id":"i","occurrence_key_id":"o","revoked_at":"2026-03-01T10:00:00Z","effective_at":"2026-03-01T10:00:00Z","persist_row_hash":"h"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->reason);
  EXPECT_TRUE(r->witness_set.empty());

  // The missing entrenched flag defaults to false. The members key is required, but its array may
  // be empty.
  auto f = Family::deserialize_json_edge(
      R"({"family_key_id":"f","family_name":"n","members":[],"founded_at":"2026-03-01T10:00:00Z","consensus_protocol":"c","persist_row_hash":"h"})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_FALSE(f->consensus_protocol_entrenched);
  EXPECT_TRUE(f->members.empty());

  // The closing brace is left off so that each loop below can append a policy before closing the
  // object. The null role must read as no role.
  const std::string chead =
      R"({"community_key_id":"c","community_name":"n","members":[{"key_id":"k","joined_at":"2026-03-01T10:00:00Z","role":null}],)"
      R"("founded_at":"2026-03-01T10:00:00Z","consensus_protocol":"p","persist_row_hash":"h")";
  // A missing policy and a null one both read as no policy.
  for (const char* policy : {"", R"(,"policy_blob":null)"}) {
    auto c = Community::deserialize_json_edge(chead + policy + "}");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(c->policy_blob);
    EXPECT_FALSE(c->members.at(0).role);
  }
  // Any other JSON value counts as a present policy and is kept as a tree, even an empty object or
  // a bare scalar. No shape is imposed on it here.
  for (const char* policy : {"{}", "[]", R"("text")", "12.50", "true", R"({"a":1,"a":2})"}) {
    auto c = Community::deserialize_json_edge(chead + ",\"policy_blob\":" + policy + "}");
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->policy_blob);
    EXPECT_EQ(*c->policy_blob, parse_tree(policy)) << policy;
  }
  // Inside the policy a repeated key is accepted and the last value wins, so {"a":1,"a":2} becomes
  // {"a":2}. A repeated policy_blob key in the community itself is an error instead.
  auto dup = Community::deserialize_json_edge(chead + R"(,"policy_blob":{"a":1,"a":2}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(json::to_compact_string(*dup->policy_blob), R"({"a":2})");
}

// Feeds each reader its positional array cut to each length from empty to full. When the array
// ends early, the reader fills optional and defaulted positions and stops at the first required
// one, whose index the error reports.
TEST(RecordsGroups, ShortArraysNameTheFirstMissingRequiredPosition) {
  const std::string ts = R"("2026-03-01T10:00:00Z")";
  struct LengthCase {
    std::string name;
    std::vector<std::string> values;
    // Entry n belongs to the array of the first n values, so this list is one longer than values.
    // The test loop runs over this list, and a missing entry would silently skip a length.
    std::vector<int> index_for_length;  // -1: accepted
    Reader read;
  };
  // Take the occurrence with 3 values: position 3 is the optional hardware_attestation, so the
  // error names 4, asserted_at. With 5 values, positions 5 and 6 are optional and the error names
  // 7, the row hash. A family cut to 5 values skips the defaulted flag at 5 and names 6. A member
  // accepts 2 values because only its last position, the role, is optional.
  const std::vector<LengthCase> cases = {
      {"struct IdentityOccurrence with 8 elements",
       {R"("i")", R"("o")", R"("d")", "null", ts, "null", "null", R"("h")"},
       {0, 1, 2, 4, 4, 7, 7, 7, -1},
       [](const std::string& t) { return outcome(IdentityOccurrence::deserialize_json_edge(t)); }},
      {"struct EncryptionPubkeys with 2 elements",
       {R"("x")", R"("m")"},
       {0, 1, -1},
       [](const std::string& t) { return outcome(EncryptionPubkeys::deserialize_json_edge(t)); }},
      {"struct IdentityOccurrenceRevocation with 7 elements",
       {R"("i")", R"("o")", ts, ts, "null", "[]", R"("h")"},
       {0, 1, 2, 3, 6, 6, 6, -1},
       [](const std::string& t) { return outcome(IdentityOccurrenceRevocation::deserialize_json_edge(t)); }},
      {"struct Family with 7 elements",
       {R"("f")", R"("n")", "[]", ts, R"("c")", "false", R"("h")"},
       {0, 1, 2, 3, 4, 6, 6, -1},
       [](const std::string& t) { return outcome(Family::deserialize_json_edge(t)); }},
      {"struct FamilyMember with 3 elements",
       {R"("k")", ts, R"("r")"},
       {0, 1, -1, -1},
       [](const std::string& t) { return outcome(FamilyMember::deserialize_json_edge(t)); }},
      {"struct Community with 7 elements",
       {R"("c")", R"("n")", "[]", ts, R"("p")", "null", R"("h")"},
       {0, 1, 2, 3, 4, 6, 6, -1},
       [](const std::string& t) { return outcome(Community::deserialize_json_edge(t)); }},
      {"struct CommunityMembershipRevocation with 7 elements",
       {R"("c")", R"("r")", ts, ts, "null", "[]", R"("h")"},
       {0, 1, 2, 3, 6, 6, 6, -1},
       [](const std::string& t) { return outcome(CommunityMembershipRevocation::deserialize_json_edge(t)); }},
      {"struct FamilyMembershipRevocation with 7 elements",
       {R"("f")", R"("r")", ts, ts, "null", "[]", R"("h")"},
       {0, 1, 2, 3, 6, 6, 6, -1},
       [](const std::string& t) { return outcome(FamilyMembershipRevocation::deserialize_json_edge(t)); }},
      {"struct SignedFamily with 1 element",
       {R"(["f","n",[],)" + ts + R"(,"c",false,"h"])"},
       {0, -1},
       [](const std::string& t) { return outcome(SignedFamily::deserialize_json_edge(t)); }},
      {"struct SignedCommunityMembershipRevocation with 1 element",
       {R"(["c","r",)" + ts + "," + ts + R"(,null,[],"h"])"},
       {0, -1},
       [](const std::string& t) { return outcome(SignedCommunityMembershipRevocation::deserialize_json_edge(t)); }},
  };
  for (const auto& c : cases) {
    for (std::size_t n = 0; n < c.index_for_length.size(); ++n) {
      const std::string text = values_array(c.values, n);
      const int idx = c.index_for_length[n];
      // The shortage is noticed at the closing bracket, the last character of a one-line text, so
      // the column equals the text's length: 2 for an empty array.
      EXPECT_EQ(c.read(text), idx < 0 ? std::string("OK")
                                      : "invalid length " + std::to_string(idx) + ", expected " + c.name +
                                            " at line 1 column " + std::to_string(text.size()))
          << c.name << " n=" << n;
    }
    // Starts from the full array, which was accepted above, and adds one null before the closing
    // bracket, so the surplus element is the sole cause of the error.
    std::string over = values_array(c.values, c.values.size());
    over.insert(over.size() - 1, ",null");
    // The text now ends in null and a bracket, which puts the n of null four characters before the
    // last column. For ["x","m",null] the length is 14 and the error is at column 10.
    EXPECT_EQ(c.read(over), "trailing characters at line 1 column " + std::to_string(over.size() - 4)) << c.name;
  }
}

// Pins message and position for refused input, read through the signed wrappers. The position
// shows how far the reader had got, so a change in the order of its checks can fail here even if
// the same inputs are still refused.
TEST(RecordsGroups, MalformedInputsGiveExactMessages) {
  auto occ = [](const std::string& t) { return outcome(SignedIdentityOccurrence::deserialize_json_edge(t)); };
  auto occ_rev = [](const std::string& t) { return outcome(SignedIdentityOccurrenceRevocation::deserialize_json_edge(t)); };
  auto fam = [](const std::string& t) { return outcome(SignedFamily::deserialize_json_edge(t)); };
  auto fam_rev = [](const std::string& t) { return outcome(SignedFamilyMembershipRevocation::deserialize_json_edge(t)); };
  auto com = [](const std::string& t) { return outcome(SignedCommunity::deserialize_json_edge(t)); };
  auto com_rev = [](const std::string& t) { return outcome(SignedCommunityMembershipRevocation::deserialize_json_edge(t)); };

  // Each head leaves both the wrapper and the inner object open, so cases append fields and then
  // close with two braces. This one lacks the required row hash, so a case can fail on that or
  // supply it and fail on something else.
  const std::string occ_head =
      R"({"identity_occurrence":{"identity_key_id":"i","occurrence_key_id":"o","device_class":"d","asserted_at":"2026-03-01T10:00:00Z")";
  // Members are left out here on purpose: cases either test their absence or append a roster of
  // their own. Appending them twice would give a duplicate-field error instead.
  const std::string fam_head =
      R"({"family":{"family_key_id":"f","family_name":"n","founded_at":"2026-03-01T10:00:00Z","consensus_protocol":"c","persist_row_hash":"h")";
  // Already complete apart from the optional policy, so closing it as it stands would be accepted
  // and a policy case fails only because of its policy.
  const std::string com_head =
      R"({"community":{"community_key_id":"c","community_name":"n","members":[],"founded_at":"2026-03-01T10:00:00Z","consensus_protocol":"p","persist_row_hash":"h")";
  struct Case {
    Reader read;
    std::string text;
    std::size_t back;  // the error sits this many bytes before the end
    std::string message;
  };
  // A missing field is reported at the closing brace of the object lacking it: one byte before the
  // end for the inner object, zero for the wrapper. If several are missing, the first in declared
  // order is named, as device_class shows. A duplicate is reported at the closing quote of the
  // repeated key, before its value is read; that is why "asserted_at":1 gives a duplicate error
  // and not a type error. A wrong scalar is reported at its last character, and a time without an
  // offset at its closing quote.
  const std::vector<Case> cases = {
      {occ, occ_head + "}}", 1, "missing field `persist_row_hash`"},
      {occ, R"({"identity_occurrence":{"identity_key_id":"i","occurrence_key_id":"o"}})", 1, "missing field `device_class`"},
      {occ, occ_head + R"(,"persist_row_hash":"h","hardware_attestation":{}}})", 4, "invalid type: map, expected a string"},
      {occ, occ_head + R"(,"hardware_attestation":null,"hardware_attestation":"x"}})", 6,
       "duplicate field `hardware_attestation`"},
      {occ, occ_head + R"(,"persist_row_hash":"h","encryption_pubkeys":{"x25519_base64":"x"}}})", 2,
       "missing field `ml_kem_768_base64`"},
      {occ, occ_head + R"(,"persist_row_hash":"h","encryption_pubkeys":["x"]}})", 2,
       "invalid length 1, expected struct EncryptionPubkeys with 2 elements"},
      {occ, occ_head + R"(,"persist_row_hash":"h","asserted_at":1}})", 4, "duplicate field `asserted_at`"},
      {occ, R"({"identity_occurrence":{"asserted_at":1772359200}})", 2,
       "invalid type: integer `1772359200`, expected an RFC 3339 formatted date and time string"},
      {occ, R"({})", 0, "missing field `identity_occurrence`"},
      {occ_rev, R"({"identity_occurrence_revocation":{"identity_key_id":"i","occurrence_key_id":"o","revoked_at":"2026-03-01T10:00:00Z","effective_at":"2026-03-01T10:00:00Z","persist_row_hash":"h","witness_set":null}})",
       2, "invalid type: null, expected a sequence"},
      {occ_rev, R"({"x":1})", 0, "missing field `identity_occurrence_revocation`"},
      {fam, fam_head + "}}", 1, "missing field `members`"},
      {fam, R"({"family":{"family_key_id":"f","members":[]}})", 1, "missing field `family_name`"},
      {fam, fam_head + R"(,"members":null}})", 2, "invalid type: null, expected a sequence"},
      {fam, fam_head + R"(,"members":[],"consensus_protocol_entrenched":null}})", 2,
       "invalid type: null, expected a boolean"},
      {fam, fam_head + R"(,"members":[],"consensus_protocol_entrenched":"true"}})", 2,
       "invalid type: string \"true\", expected a boolean"},
      {fam, fam_head + R"(,"members":[["k"]]}})", 3, "invalid length 1, expected struct FamilyMember with 3 elements"},
      {fam, fam_head + R"(,"members":[["k","2026-03-01T10:00:00Z","r",1]]}})", 4, "trailing characters"},
      {fam, fam_head + R"(,"members":[["a","2026-03-01T10:00:00Z"],["b","2026-03-01T10:00:00Z"],{"key_id":"c"}]}})", 3,
       "missing field `joined_at`"},
      {fam, fam_head + R"(,"members":[{"key_id":"a","joined_at":"2026-03-01T10:00:00"}]}})", 4, "premature end of input"},
      {fam, R"({"family":[]})", 1, "invalid length 0, expected struct Family with 7 elements"},
      {fam, R"({"families":{}})", 0, "missing field `family`"},
      {fam_rev, R"({"family_membership_revocation":{"family_key_id":"f","removed_identity_key_id":"r","effective_at":"2026-03-01T10:00:00Z","persist_row_hash":"h"}})",
       1, "missing field `removed_at`"},
      {com, com_head + R"(,"policy_blob":1,"policy_blob":2}})", 4, "duplicate field `policy_blob`"},
      {com, com_head + R"(,"policy_blob":{"a":[1,]}}})", 3, "trailing comma"},
      {com, R"({"community":{"community_key_id":"c","community_name":"n","members":[],"founded_at":"2026-03-01T10:00:00Z","consensus_protocol":"p"}})",
       1, "missing field `persist_row_hash`"},
      {com_rev, R"({"community_membership_revocation":{"community_key_id":"c","removed_identity_key_id":"r","persist_row_hash":"h"}})",
       1, "missing field `removed_at`"},
      {com_rev, R"({"community_membership_revocation":["c","r","2026-03-01T10:00:00Z","2026-03-01T10:00:00Z"]})", 1,
       "invalid length 6, expected struct CommunityMembershipRevocation with 7 elements"},
      {com_rev, R"([])", 0, "invalid length 0, expected struct SignedCommunityMembershipRevocation with 1 element"},
  };
  for (const auto& c : cases) {
    // Columns count from 1, so the last byte of a one-line text is at column size(), and back is
    // subtracted from that. For {} with back 0 the column is 2.
    EXPECT_EQ(c.read(c.text), c.message + " at line 1 column " + std::to_string(c.text.size() - c.back)) << c.text;
  }

  // A policy may nest up to the limit: wrapper, community and 125 levels.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The wrapper and community objects take two levels, so 125 arrays make 127 open containers, the
  // most that is accepted.
  EXPECT_EQ(com(com_head + ",\"policy_blob\":" + nested(125) + "}}"), "OK");
  // One more array is the 128th container. The appended key with its comma, quotes and colon is 15
  // characters long, so the refused bracket, the 126th, sits at com_head.size() + 15 + 126.
  EXPECT_EQ(com(com_head + ",\"policy_blob\":" + nested(126) + "}}"),
            "recursion limit exceeded at line 1 column " + std::to_string(com_head.size() + 15 + 126));
  // Errors across lines count lines from 1 and columns within the line.
  EXPECT_EQ(fam("{\n  \"family\": {\n    \"members\": 5\n  }\n}"),
            "invalid type: integer `5`, expected a sequence at line 3 column 16");
}

// The expected texts are written out by hand instead of being produced by the writers, so a
// mistake shared by writer and hash cannot hide. Keys are sorted at each level, there is no
// whitespace, and persist_row_hash is left out because it cannot be part of its own input.
TEST(RecordsGroups, RowHashesMatchHandWrittenCanonicalTexts) {
  IdentityOccurrence o = full_occurrence();
  // The nested key object is sorted too: ml_kem_768_base64 comes before x25519_base64, the reverse
  // of the positional order used earlier.
  EXPECT_EQ(o.compute_persist_row_hash(),
            sha256_hex(R"({"asserted_at":"2026-03-01T08:00:00Z","device_class":"laptop","encryption_pubkeys":)"
                       R"({"ml_kem_768_base64":"a2Vt","x25519_base64":"eDI1NTE5"},"hardware_attestation":"aHc=",)"
                       R"("identity_key_id":"alice-abcdefghij","occurrence_key_id":"alice-laptop-klmnopqrst",)"
                       R"("valid_until":"2026-09-01T08:00:00Z"})"));

  IdentityOccurrenceRevocation r = full_occurrence_revocation();
  // Clearing the reason removes its key from the hashed text. Hashing a null instead would give a
  // different digest for the same record.
  r.reason.reset();
  EXPECT_EQ(r.compute_persist_row_hash(),
            sha256_hex(R"({"effective_at":"2026-03-02T08:00:00Z","identity_key_id":"alice-abcdefghij",)"
                       R"("occurrence_key_id":"alice-laptop-klmnopqrst","revoked_at":"2026-03-01T08:00:00Z",)"
                       R"("witness_set":["w1","w2"]})"));

  // Sorting applies to keys only: members stay in roster order, alice before bob, so reordering
  // the roster changes the hash. Bob's missing role adds no key.
  Family f = full_family();
  EXPECT_EQ(f.compute_persist_row_hash(),
            sha256_hex(R"({"consensus_protocol":"unanimous","consensus_protocol_entrenched":true,)"
                       R"("family_key_id":"fam-abcdefghij","family_name":"The \"Smiths\"","founded_at":"2026-01-01T00:00:00Z",)"
                       R"("members":[{"joined_at":"2026-01-01T00:00:00Z","key_id":"alice","role":"founder"},)"
                       R"({"joined_at":"2026-01-02T00:00:00Z","key_id":"bob"}]})"));

  Community c = full_community();
  // The name holds real non-ASCII characters, while the raw string below holds literal backslash
  // escapes. The hashed text is therefore pure ASCII with lowercase hex, and U+1F331 becomes the
  // surrogate pair d83c, df31. RFC 8785 would keep such characters as UTF-8, so its output cannot
  // stand in for this text.
  c.community_name = "G\u00e4rtner \U0001F331";
  EXPECT_EQ(c.compute_persist_row_hash(),
            sha256_hex(R"({"community_key_id":"com-abcdefghij","community_name":"G\u00e4rtner \ud83c\udf31",)"
                       R"("consensus_protocol":"majority","founded_at":"2026-01-01T00:00:00Z",)"
                       R"("members":[{"joined_at":"2026-01-01T00:00:00.250Z","key_id":"carol","role":"steward"}],)"
                       R"("policy_blob":{"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"85283473fffffff"}}})"));

  // An empty witness set still appears as [], unlike an absent reason, whose key is dropped. The
  // final "x" is the stored row hash and does not enter the text.
  FamilyMembershipRevocation fr{"fam", "bob", at("2026-02-01T00:00:00Z"), at("2026-02-02T00:00:00Z"), "left", {}, "x"};
  EXPECT_EQ(fr.compute_persist_row_hash(),
            sha256_hex(R"({"effective_at":"2026-02-02T00:00:00Z","family_key_id":"fam","reason":"left",)"
                       R"("removed_at":"2026-02-01T00:00:00Z","removed_identity_key_id":"bob","witness_set":[]})"));
  // The opposite mix from the family case: no reason, but one witness. The community key also
  // sorts ahead of effective_at, where the family key sorts after it.
  CommunityMembershipRevocation cr{"com", "bob", at("2026-02-01T00:00:00Z"), at("2026-02-02T00:00:00Z"), std::nullopt, {"w"}, "x"};
  EXPECT_EQ(cr.compute_persist_row_hash(),
            sha256_hex(R"({"community_key_id":"com","effective_at":"2026-02-02T00:00:00Z",)"
                       R"("removed_at":"2026-02-01T00:00:00Z","removed_identity_key_id":"bob","witness_set":["w"]})"));
}

}  // namespace
}  // namespace orvim::persist::federation
