// Location proofs, organisations, memberships and partner records: both
// forms, defaults, refusals with exact positions, and row hashes checked
// against hand-written canonical texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "persist/federation/records/location_proof.hpp"
#include "persist/federation/records/organization.hpp"
#include "persist/tests/records_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::array_form;
using testing::at;
using testing::BadCase;
using testing::outcome;
using testing::parse_tree;
using testing::sha256_hex;

// The order here is the contract: array_form uses these names to lay an object out by position,
// and the array reader takes values by position alone. It must match the field order that the
// short-array test spells out, where cell_resolution sits at index 2 and persist_row_hash at index
// 7.
const std::vector<std::string_view> kLocationKeys = {"subject_key_id", "cell_id",      "cell_resolution",
                                                     "asserted_at",    "valid_until",  "attestation_evidence",
                                                     "withdrawn_at",   "persist_row_hash"};
// Optional fields hold their places in the middle of this list: parent_org_id and partner_id are 4
// and 5, valid_until is 8. An array has to carry null there to reach the required fields after
// them, while the last three positions may simply be cut off.
const std::vector<std::string_view> kOrgKeys = {
    "attestation_id", "org_id", "name", "org_type", "parent_org_id", "partner_id", "status", "asserted_at",
    "valid_until", "attesting_key_id", "signed_envelope", "ed25519_signature_base64", "mldsa65_signature_base64",
    "withdrawn_at", "persist_row_hash"};
const std::vector<std::string_view> kMembershipKeys = {
    "attestation_id", "user_id", "org_id", "role", "status", "asserted_at", "valid_until", "attesting_key_id",
    "signed_envelope", "ed25519_signature_base64", "mldsa65_signature_base64", "withdrawn_at", "persist_row_hash"};
// The wrapper's steward_signatures and threshold do not belong here. They are separate elements of
// the outer array, which the round-trip test adds by hand after this one.
const std::vector<std::string_view> kPartnerKeys = {
    "attestation_id", "license_id", "partner_id", "org_id", "license_type", "max_autonomy_tier",
    "requires_supervisor", "deployment_limit", "offline_grace_hours", "status", "revision", "issued_at",
    "expires_at", "asserted_at", "signed_envelope", "withdrawn_at", "persist_row_hash"};

// Turns the object form into the text of the positional form. The round-trip test calls it on
// records with every optional field set, because the writer drops unset ones and the object would
// then lack some of the listed keys.
std::string array_text(const json::Value& obj, const std::vector<std::string_view>& keys) {
  return json::to_compact_string(array_form(obj, keys));
}

// "[v0,v1,...]" of the first n values.
std::string first_values(const std::vector<std::string>& values, std::size_t n) {
  // The values must already be JSON text, so strings carry their own quotes. With n = 0 this gives
  // "[]", and with n = 2 for the location values it gives ["s","c"]. There is no bounds check, so
  // n must not exceed values.size().
  std::string t = "[";
  for (std::size_t i = 0; i < n; ++i) t += (i ? "," : "") + values[i];
  return t + "]";
}

// Sets every optional field, so a field lost by the writer or a reader shows up as a failed
// comparison. Tests that need an absent field reset it on their own copy.
LocationProof full_location_proof() {
  LocationProof p;
  p.subject_key_id = "alice-abcdefghij";
  p.cell_id = "8928308280fffff";
  p.cell_resolution = 9;
  p.asserted_at = at("2026-03-01T08:00:00Z");
  p.valid_until = at("2026-03-02T08:00:00Z");
  // Covers both ends of the byte range. The JSON form is an array of numbers, [0,255,16], and not
  // a base64 string.
  p.attestation_evidence = Bytes{0x00, 0xff, 0x10};
  // The half second checks that fractions survive. In the row hash text this time appears as
  // 12:00:00.500Z, padded to three digits, while whole seconds are written with no fraction.
  p.withdrawn_at = at("2026-03-01T12:00:00.5Z");
  // Any text will do: the round trip expects it back unchanged, so reading carries the stored
  // value and does not replace it with a computed hash.
  p.persist_row_hash = "rh";
  return p;
}

Organization full_organization() {
  Organization o;
  o.attestation_id = "org-att-1";
  o.org_id = "acme";
  o.name = "Acme \u00c5B";
  o.org_type = "company";
  o.parent_org_id = "holding";
  o.partner_id = "p-1";
  o.status = "active";
  o.asserted_at = at("2026-03-01T08:00:00Z");
  o.valid_until = at("2027-03-01T08:00:00Z");
  o.attesting_key_id = "root-abcdefghij";
  // The keys are deliberately out of alphabetical order: the row hash test expects kind before
  // org_id, which shows that sorting reaches into nested objects too.
  o.signed_envelope = parse_tree(R"({"org_id":"acme","kind":"org"})");
  o.ed25519_signature_base64 = "ZWQ=";
  o.mldsa65_signature_base64 = "bWw=";
  o.withdrawn_at = at("2026-06-01T00:00:00Z");
  o.persist_row_hash = "rh";
  return o;
}

OrgMembership full_membership() {
  OrgMembership m;
  m.attestation_id = "mem-1";
  m.user_id = "u-1";
  m.org_id = "acme";
  m.role = "org_admin";
  m.status = "active";
  m.asserted_at = at("2026-03-01T08:00:00Z");
  m.valid_until = at("2027-03-01T08:00:00Z");
  m.attesting_key_id = "root-abcdefghij";
  // An array instead of an object, since the envelope may be any JSON value. The null inside it is
  // content and must survive, unlike an unset optional field.
  m.signed_envelope = parse_tree(R"([1,"two",null])");
  m.ed25519_signature_base64 = "ZWQ=";
  m.mldsa65_signature_base64 = "bWw=";
  m.withdrawn_at = at("2026-06-01T00:00:00Z");
  m.persist_row_hash = "rh";
  return m;
}

PartnerRecord full_partner_record() {
  PartnerRecord p;
  p.attestation_id = "pr-1";
  p.license_id = "lic-1";
  p.partner_id = "p-1";
  p.org_id = "acme";
  p.license_type = "reseller";
  p.max_autonomy_tier = "t2";
  p.requires_supervisor = true;
  // The largest u32. One more, 4294967296, is refused in the malformed-input test.
  p.deployment_limit = 4294967295u;
  p.offline_grace_hours = 72;
  p.status = "active";
  // The largest u64, which must pass through reading, writing and hashing digit for digit. Going
  // through a double would round it to 18446744073709551616.
  p.revision = 18446744073709551615ull;
  p.issued_at = at("2026-01-01T00:00:00Z");
  p.expires_at = at("2027-01-01T00:00:00Z");
  p.asserted_at = at("2026-01-01T00:00:01Z");
  p.signed_envelope = parse_tree(R"({"capabilities_granted":["a","b"]})");
  p.withdrawn_at = at("2026-06-01T00:00:00Z");
  p.persist_row_hash = "rh";
  return p;
}

SignedPartnerRecord full_signed_partner_record() {
  SignedPartnerRecord s;
  s.partner_record = full_partner_record();
  // Member s1 appears twice and s2 has no second signature. The round trip expects the same list
  // back, so neither reading nor writing may merge repeated members, reorder entries or drop
  // incomplete ones.
  s.steward_signatures = {{"s1", "c2ln", "cHE="}, {"s2", "c2ln", std::nullopt}, {"s1", "eA==", std::nullopt}};
  s.threshold = 2;
  return s;
}

TEST(RecordsOrg, FullRecordsRoundTripInBothForms) {
  const SignedLocationProof lp{full_location_proof()};
  // The outer brackets are the wrapper's own array form, with the record as its single element.
  // Without them the reader would take the record's first string for the record itself.
  for (const std::string& t : {lp.write_json(), "[" + array_text(lp.location_proof.to_json_value(), kLocationKeys) + "]"}) {
    auto back = SignedLocationProof::deserialize_json_edge(t);
    // ASSERT leaves the test here on failure, so the dereference below is not reached with an
    // error inside. The input text is printed because the loop runs over two forms.
    ASSERT_TRUE(back) << back.error().text() << "\n" << t;
    EXPECT_EQ(*back, lp);
  }
  const SignedOrganization org{full_organization()};
  for (const std::string& t : {org.write_json(), "[" + array_text(org.organization.to_json_value(), kOrgKeys) + "]"}) {
    auto back = SignedOrganization::deserialize_json_edge(t);
    ASSERT_TRUE(back) << back.error().text() << "\n" << t;
    EXPECT_EQ(*back, org);
  }
  const SignedOrgMembership mem{full_membership()};
  for (const std::string& t :
       {mem.write_json(), "[" + array_text(mem.org_membership.to_json_value(), kMembershipKeys) + "]"}) {
    auto back = SignedOrgMembership::deserialize_json_edge(t);
    ASSERT_TRUE(back) << back.error().text() << "\n" << t;
    EXPECT_EQ(*back, mem);
  }
  const SignedPartnerRecord spr = full_signed_partner_record();
  // Mixes the forms inside one text: the first signature is a full array, the second stops after
  // two elements, and the third is an object with an explicit null. The last two must both read as
  // an unset mldsa65_signature_base64.
  const std::string spr_array = "[" + array_text(spr.partner_record.to_json_value(), kPartnerKeys) +
                                R"(,[["s1","c2ln","cHE="],["s2","c2ln"],{"member_id":"s1","ed25519_signature_base64":"eA==","mldsa65_signature_base64":null}],2])";
  for (const std::string& t : {spr.write_json(), spr_array}) {
    auto back = SignedPartnerRecord::deserialize_json_edge(t);
    ASSERT_TRUE(back) << back.error().text() << "\n" << t;
    EXPECT_EQ(*back, spr);
  }
  // The wrapper's keys in another order, with an unknown key beside them.
  auto reordered = SignedPartnerRecord::deserialize_json_edge(
      R"({"threshold":2,"x":[{}],"steward_signatures":)" + json::to_compact_string(spr.to_json_value().find("steward_signatures")[0]) +
      R"(,"partner_record":)" + spr.partner_record.write_json() + "}");
  // The list written before the record is the writer's own output, so this also reads signatures
  // in pure object form. The unknown key holds a nested value, which the reader has to skip as a
  // whole to find the next key.
  ASSERT_TRUE(reordered) << reordered.error().text();
  EXPECT_EQ(*reordered, spr);
}

TEST(RecordsOrg, WrittenFormsKeepDeclarationOrder) {
  LocationProof p = full_location_proof();
  // An unset optional field is left out of the written object altogether. The expected text has no
  // valid_until or withdrawn_at key, not even with null.
  p.valid_until.reset();
  p.withdrawn_at.reset();
  EXPECT_EQ(SignedLocationProof{p}.write_json(),
            R"({"location_proof":{"subject_key_id":"alice-abcdefghij","cell_id":"8928308280fffff","cell_resolution":9,)"
            R"("asserted_at":"2026-03-01T08:00:00Z","attestation_evidence":[0,255,16],"persist_row_hash":"rh"}})");
  SignedPartnerRecord s = full_signed_partner_record();
  // Keeps only the first entry, the one with both signatures, so the expected text shows each key
  // of a signature object.
  s.steward_signatures.resize(1);
  s.partner_record.withdrawn_at.reset();
  EXPECT_EQ(s.write_json(),
            R"({"partner_record":{"attestation_id":"pr-1","license_id":"lic-1","partner_id":"p-1","org_id":"acme",)"
            R"("license_type":"reseller","max_autonomy_tier":"t2","requires_supervisor":true,)"
            R"("deployment_limit":4294967295,"offline_grace_hours":72,"status":"active",)"
            R"("revision":18446744073709551615,"issued_at":"2026-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00Z",)"
            R"("asserted_at":"2026-01-01T00:00:01Z","signed_envelope":{"capabilities_granted":["a","b"]},)"
            R"("persist_row_hash":"rh"},"steward_signatures":[{"member_id":"s1","ed25519_signature_base64":"c2ln",)"
            R"("mldsa65_signature_base64":"cHE="}],"threshold":2})");
}

TEST(RecordsOrg, DefaultsAndOptionalKeys) {
  auto lp = LocationProof::deserialize_json_edge(
      R"({"subject_key_id":"s","cell_id":"c","cell_resolution":0,"asserted_at":"2026-03-01T10:00:00+05:30","persist_row_hash":"h"})");
  ASSERT_TRUE(lp) << lp.error().text();
  EXPECT_FALSE(lp->valid_until || lp->attestation_evidence || lp->withdrawn_at);
  // Times are compared as instants: 10:00 at +05:30 is 04:30 UTC.
  EXPECT_EQ(lp->asserted_at, at("2026-03-01T04:30:00Z"));
  // Here 255 is the upper limit of cell_resolution, and 300 is refused elsewhere. The nulls stand
  // for absent optional values, but the empty array is a value: the evidence is present with zero
  // bytes and must not collapse into absence.
  auto lp2 = LocationProof::deserialize_json_edge(R"(["s","c",255,"2026-03-01T10:00:00Z",null,[],null,"h"])");
  ASSERT_TRUE(lp2) << lp2.error().text();
  ASSERT_TRUE(lp2->attestation_evidence);
  EXPECT_TRUE(lp2->attestation_evidence->empty());

  // Nine required keys only: no parent, partner, validity end, PQ signature
  // or withdrawal, and an empty row hash; null reads as absent.
  auto org = Organization::deserialize_json_edge(
      R"({"attestation_id":"a","org_id":"o","name":"n","org_type":"t","status":"s","asserted_at":"2026-03-01T10:00:00+02:00",)"
      R"("attesting_key_id":"k","signed_envelope":null,"ed25519_signature_base64":"e","parent_org_id":null,"withdrawn_at":null})");
  ASSERT_TRUE(org) << org.error().text();
  EXPECT_FALSE(org->parent_org_id || org->partner_id || org->valid_until || org->mldsa65_signature_base64 ||
               org->withdrawn_at);
  // A missing persist_row_hash becomes the empty string for this type, but an explicit null is
  // refused in the malformed-input test. LocationProof differs: there the key is required.
  EXPECT_EQ(org->persist_row_hash, "");
  // signed_envelope is a required key, yet null satisfies it, because null is itself a JSON value.
  // Leaving the key out would be an error.
  EXPECT_TRUE(org->signed_envelope.is_null());
  EXPECT_EQ(org->asserted_at, at("2026-03-01T08:00:00Z"));

  // Ten elements, ending with ed25519_signature_base64 at index 9, the last required position. The
  // two optional fields and the row hash behind it take their defaults.
  auto mem = OrgMembership::deserialize_json_edge(
      R"(["a","u","o","r","s","2026-03-01T10:00:00Z",null,"k",{"x":1},"e"])");
  ASSERT_TRUE(mem) << mem.error().text();
  EXPECT_EQ(mem->persist_row_hash, "");
  EXPECT_FALSE(mem->mldsa65_signature_base64 || mem->withdrawn_at);

  // Fifteen elements, so the closing null is the signed_envelope at index 14 and not the
  // withdrawal time. Zero is accepted for the three numeric fields.
  auto pr = PartnerRecord::deserialize_json_edge(
      R"(["a","l","p","o","t","m",false,0,0,"s",0,"2026-03-01T10:00:00Z","2026-03-01T10:00:00Z","2026-03-01T10:00:00Z",null])");
  ASSERT_TRUE(pr) << pr.error().text();
  EXPECT_FALSE(pr->withdrawn_at);
  EXPECT_EQ(pr->persist_row_hash, "");

  auto spr = SignedPartnerRecord::deserialize_json_edge(
      R"([["a","l","p","o","t","m",false,0,0,"s",0,"2026-03-01T10:00:00Z","2026-03-01T10:00:00Z","2026-03-01T10:00:00Z",null],[],0])");
  ASSERT_TRUE(spr) << spr.error().text();
  EXPECT_TRUE(spr->steward_signatures.empty());
  EXPECT_EQ(spr->threshold, 0u);
}

// Arrays that stop early: refused at the first required position at or
// after their end, with the record's element count in the message.
TEST(RecordsOrg, ShortArraysNameTheFirstMissingRequiredPosition) {
  struct LengthCase {
    std::string name;
    // One complete array, already as JSON text. Optional positions hold null, so that a cut at any
    // length leaves the earlier positions valid.
    std::vector<std::string> values;
    // Entry n is the expected result for an array of n elements, so this has one entry more than
    // values. For Organization, n = 4 gives 6: positions 4 and 5 are optional and are passed over,
    // and status at 6 is the first one truly missing. A new or moved field means updating both
    // lists and the element count in the name.
    std::vector<int> index_for_length;  // -1: accepted
    std::function<std::string(const std::string&)> read;
  };
  const std::string ts = R"("2026-03-01T10:00:00Z")";
  const std::vector<LengthCase> cases = {
      {"struct LocationProof with 8 elements",
       {R"("s")", R"("c")", "1", ts, "null", "null", "null", R"("h")"},
       {0, 1, 2, 3, 7, 7, 7, 7, -1},
       [](const std::string& t) { return outcome(LocationProof::deserialize_json_edge(t)); }},
      {"struct Organization with 15 elements",
       {R"("a")", R"("o")", R"("n")", R"("t")", "null", "null", R"("s")", ts, "null", R"("k")", "{}", R"("e")",
        "null", "null", R"("h")"},
       {0, 1, 2, 3, 6, 6, 6, 7, 9, 9, 10, 11, -1, -1, -1, -1},
       [](const std::string& t) { return outcome(Organization::deserialize_json_edge(t)); }},
      {"struct OrgMembership with 13 elements",
       {R"("a")", R"("u")", R"("o")", R"("r")", R"("s")", ts, "null", R"("k")", "{}", R"("e")", "null", "null",
        R"("h")"},
       {0, 1, 2, 3, 4, 5, 7, 7, 8, 9, -1, -1, -1, -1},
       [](const std::string& t) { return outcome(OrgMembership::deserialize_json_edge(t)); }},
      {"struct PartnerRecord with 17 elements",
       {R"("a")", R"("l")", R"("p")", R"("o")", R"("t")", R"("m")", "true", "1", "2", R"("s")", "3", ts, ts, ts,
        "{}", "null", R"("h")"},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -1, -1, -1},
       [](const std::string& t) { return outcome(PartnerRecord::deserialize_json_edge(t)); }},
      {"struct ThresholdSignature with 3 elements",
       {R"("m")", R"("e")", "null"},
       {0, 1, -1, -1},
       [](const std::string& t) { return outcome(read_steward_signature(t)); }},
      {"struct SignedPartnerRecord with 3 elements",
       {"[" + std::string(R"("a","l","p","o","t","m",true,1,2,"s",3,)") + ts + "," + ts + "," + ts + ",{}]", "[]", "1"},
       {0, 1, 2, -1},
       [](const std::string& t) { return outcome(SignedPartnerRecord::deserialize_json_edge(t)); }},
  };
  for (const auto& c : cases) {
    // Runs from the empty array up to the complete one, with the last entry being -1 in each case.
    for (std::size_t n = 0; n < c.index_for_length.size(); ++n) {
      const std::string text = first_values(c.values, n);
      const int idx = c.index_for_length[n];
      const std::string expected = idx < 0 ? "OK"
                                           : "invalid length " + std::to_string(idx) + ", expected " + c.name +
                                                 " at line 1 column " + std::to_string(text.size());
      EXPECT_EQ(c.read(text), expected) << c.name << " n=" << n;
    }
    // One element too many.
    std::string over = first_values(c.values, c.values.size());
    // Slips the extra element in before the closing bracket. For ThresholdSignature the text
    // becomes ["m","e",null,0], 16 characters, and the error is expected at column 15, the added 0
    // itself.
    over.insert(over.size() - 1, ",0");
    EXPECT_EQ(c.read(over), "trailing characters at line 1 column " + std::to_string(over.size() - 1)) << c.name;
  }
}

TEST(RecordsOrg, MalformedInputsGiveExactMessages) {
  // Valid up to its end, with cell_resolution missing and both objects still open. Each case
  // appends its own fields and closes with "}}", so the appended part decides the error. The other
  // heads work the same way and leave out ed25519_signature_base64, role, or the supervisor and
  // deployment fields.
  const std::string lp_head = R"({"location_proof":{"subject_key_id":"s","cell_id":"c","asserted_at":"2026-03-01T10:00:00Z","persist_row_hash":"h")";
  const std::string org_head =
      R"({"organization":{"attestation_id":"a","org_id":"o","name":"n","org_type":"t","status":"s",)"
      R"("asserted_at":"2026-03-01T10:00:00Z","attesting_key_id":"k","signed_envelope":{})";
  const std::string mem_head =
      R"({"org_membership":{"attestation_id":"a","user_id":"u","org_id":"o","status":"s",)"
      R"("asserted_at":"2026-03-01T10:00:00Z","attesting_key_id":"k","signed_envelope":{},"ed25519_signature_base64":"e")";
  // Has no opening brace and no revision, so that pr_head can add revision 1 while the
  // oversized-revision check at the end supplies its own without causing a duplicate.
  const std::string pr_body =
      R"("attestation_id":"a","license_id":"l","partner_id":"p","org_id":"o","license_type":"t","max_autonomy_tier":"m",)"
      R"("status":"s","issued_at":"2026-03-01T10:00:00Z","expires_at":"2026-03-01T10:00:00Z",)"
      R"("asserted_at":"2026-03-01T10:00:00Z","signed_envelope":{},"offline_grace_hours":1)";
  const std::string pr_head = R"({"threshold":1,"steward_signatures":[],"partner_record":{)" + pr_body + R"(,"revision":1)";
  // Counting from the end keeps the cases independent of how long the heads are. It relies on the
  // texts being a single line: {"proof":{}} has 12 characters, so back = 0 means column 12, the
  // last brace.
  auto end_at = [](const std::string& t, std::size_t back) {
    return " at line 1 column " + std::to_string(t.size() - back);
  };
  auto lp = [](const std::string& t) { return outcome(SignedLocationProof::deserialize_json_edge(t)); };
  auto org = [](const std::string& t) { return outcome(SignedOrganization::deserialize_json_edge(t)); };
  auto mem = [](const std::string& t) { return outcome(SignedOrgMembership::deserialize_json_edge(t)); };
  auto pr = [](const std::string& t) { return outcome(SignedPartnerRecord::deserialize_json_edge(t)); };

  struct Case {
    std::function<std::string(const std::string&)> read;
    std::string text;
    std::size_t back;  // the error sits this many bytes before the end of the text
    std::string message;
  };
  // Bad scalar values are reported at their last character, missing fields at the closing brace of
  // their object. With several fields missing, the first in declaration order is named: status
  // before ed25519_signature_base64. A duplicate is reported at the closing quote of the repeated
  // key, before its value is read, so a wrong value there does not matter: "org_id":"y"}} leaves
  // six characters after the key. Names are case-sensitive, so Org_id counts as an unknown key and
  // not as the first org_id.
  const std::vector<Case> cases = {
      {lp, lp_head + "}}", 1, "missing field `cell_resolution`"},
      {lp, lp_head + R"(,"cell_resolution":300}})", 2, "invalid value: integer `300`, expected u8"},
      {lp, lp_head + R"(,"cell_resolution":"9"}})", 2, "invalid type: string \"9\", expected u8"},
      {lp, lp_head + R"(,"cell_resolution":5.0}})", 2, "invalid type: floating point `5.0`, expected u8"},
      {lp, lp_head + R"(,"cell_resolution":1,"attestation_evidence":"AP8Q"}})", 2,
       "invalid type: string \"AP8Q\", expected a sequence"},
      {lp, lp_head + R"(,"cell_resolution":1,"attestation_evidence":[1,256]}})", 3,
       "invalid value: integer `256`, expected u8"},
      {lp, lp_head + R"(,"cell_resolution":1,"attestation_evidence":[1.5]}})", 3,
       "invalid type: floating point `1.5`, expected u8"},
      {lp, R"({"location_proof":{"subject_key_id":"s","cell_id":"c","cell_resolution":1,"asserted_at":"2026-03-01T10:00:00Z"}})", 1,
       "missing field `persist_row_hash`"},
      {lp, R"({"proof":{}})", 0, "missing field `location_proof`"},
      {org, R"({"organization":{}})", 1, "missing field `attestation_id`"},
      {org, org_head + "}}", 1, "missing field `ed25519_signature_base64`"},
      {org, R"({"organization":{"attestation_id":"a","org_id":"o","name":"n","org_type":"t","asserted_at":"2026-03-01T10:00:00Z","attesting_key_id":"k","signed_envelope":{}}})",
       1, "missing field `status`"},
      {org, org_head + R"(,"ed25519_signature_base64":"e","persist_row_hash":null}})", 2,
       "invalid type: null, expected a string"},
      {org, org_head + R"(,"ed25519_signature_base64":"e","Org_id":"x","org_id":"y"}})", 6, "duplicate field `org_id`"},
      {org, org_head + R"(,"ed25519_signature_base64":"e","withdrawn_at":null,"withdrawn_at":null}})", 7,
       "duplicate field `withdrawn_at`"},
      {org, org_head + R"(,"ed25519_signature_base64":"e","asserted_at":1})", 3, "duplicate field `asserted_at`"},
      {org, R"({"organization":null})", 1, "invalid type: null, expected struct Organization"},
      {org, R"(true)", 0, "invalid type: boolean `true`, expected struct SignedOrganization"},
      {mem, mem_head + "}}", 1, "missing field `role`"},
      {mem, mem_head + R"(,"role":null}})", 2, "invalid type: null, expected a string"},
      {mem, mem_head + R"(,"role":"x","role":"x"}})", 6, "duplicate field `role`"},
      {mem, R"({"org_membership":{"attestation_id":"a","user_id":"u","org_id":"o","status":"s","attesting_key_id":"k","signed_envelope":{},"ed25519_signature_base64":"e"}})",
       1, "missing field `role`"},
      {mem, R"({})", 0, "missing field `org_membership`"},
      {pr, pr_head + "}}", 1, "missing field `requires_supervisor`"},
      {pr, pr_head + R"(,"requires_supervisor":"true"}})", 2, "invalid type: string \"true\", expected a boolean"},
      {pr, pr_head + R"(,"requires_supervisor":1}})", 2, "invalid type: integer `1`, expected a boolean"},
      {pr, pr_head + R"(,"requires_supervisor":null}})", 2, "invalid type: null, expected a boolean"},
      {pr, pr_head + R"(,"requires_supervisor":nul}})", 1, "expected ident"},
      {pr, pr_head + R"(,"requires_supervisor":true,"deployment_limit":4294967296}})", 2,
       "invalid value: integer `4294967296`, expected u32"},
      {pr, pr_head + R"(,"requires_supervisor":true,"deployment_limit":-1}})", 2,
       "invalid value: integer `-1`, expected u32"},
      {pr, pr_head + R"(,"requires_supervisor":true,"deployment_limit":10.0}})", 2,
       "invalid type: floating point `10.0`, expected u32"},
      {pr, pr_head + R"(,"requires_supervisor":true,"deployment_limit":1,"revision":2}})", 4,
       "duplicate field `revision`"},
      {pr, pr_head + R"(,"requires_supervisor":true,"deployment_limit":1,"expires_at":null}})", 7,
       "duplicate field `expires_at`"},
      {pr, R"({"threshold":-1})", 1, "invalid value: integer `-1`, expected usize"},
      {pr, R"({"threshold":2.0})", 1, "invalid type: floating point `2.0`, expected usize"},
      {pr, R"({"steward_signatures":null})", 1, "invalid type: null, expected a sequence"},
      {pr, R"({"steward_signatures":{}})", 3, "invalid type: map, expected a sequence"},
      {pr, R"({"steward_signatures":[1]})", 2, "invalid type: integer `1`, expected struct ThresholdSignature"},
      {pr, R"({"steward_signatures":[{"member_id":"m"}]})", 2, "missing field `ed25519_signature_base64`"},
      {pr, R"({"steward_signatures":[["m","e"],]})", 1, "trailing comma"},
      {pr, R"({"steward_signatures":[["m","e"] ["m","e"]]})", 10, "expected `,` or `]`"},
      {pr, R"({"steward_signatures":[],"threshold":1})", 0, "missing field `partner_record`"},
      {pr, R"({"partner_record":{}})", 1, "missing field `attestation_id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.text), c.message + end_at(c.text, c.back)) << c.text;
  }
  // A revision beyond 64 bits reads as floating point.
  const std::string big = R"({"partner_record":{)" + pr_body +
                          R"(,"requires_supervisor":true,"deployment_limit":1,"revision":18446744073709551616}})";
  // The number is 2^64, one above the largest accepted revision. It no longer fits an integer, so
  // the message is about type and not value, unlike 4294967296 for the u32 field, which is still
  // read as an integer.
  EXPECT_EQ(pr(big), "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column " +
                         std::to_string(big.size() - 2));
}

TEST(RecordsOrg, RowHashesMatchHandWrittenCanonicalTexts) {
  LocationProof p = full_location_proof();
  p.valid_until.reset();
  // The hashed text differs from the written form: keys are in alphabetical order and
  // persist_row_hash is left out. Unset fields are omitted as well, so valid_until does not
  // appear.
  EXPECT_EQ(p.compute_persist_row_hash(),
            sha256_hex(R"({"asserted_at":"2026-03-01T08:00:00Z","attestation_evidence":[0,255,16],"cell_id":"8928308280fffff",)"
                       R"("cell_resolution":9,"subject_key_id":"alice-abcdefghij","withdrawn_at":"2026-03-01T12:00:00.500Z"})"));

  Organization o = full_organization();
  EXPECT_EQ(o.compute_persist_row_hash(),
            sha256_hex(R"({"asserted_at":"2026-03-01T08:00:00Z","attestation_id":"org-att-1","attesting_key_id":"root-abcdefghij",)"
                       R"("ed25519_signature_base64":"ZWQ=","mldsa65_signature_base64":"bWw=","name":"Acme \u00c5B",)"
                       R"("org_id":"acme","org_type":"company","parent_org_id":"holding","partner_id":"p-1",)"
                       R"("signed_envelope":{"kind":"org","org_id":"acme"},"status":"active",)"
                       R"("valid_until":"2027-03-01T08:00:00Z","withdrawn_at":"2026-06-01T00:00:00Z"})"));

  OrgMembership m = full_membership();
  m.mldsa65_signature_base64.reset();
  m.valid_until.reset();
  m.withdrawn_at.reset();
  // Three unset optional fields vanish from the text, but the null inside signed_envelope stays,
  // and the array keeps its order. Only object keys are sorted.
  EXPECT_EQ(m.compute_persist_row_hash(),
            sha256_hex(R"({"asserted_at":"2026-03-01T08:00:00Z","attestation_id":"mem-1","attesting_key_id":"root-abcdefghij",)"
                       R"("ed25519_signature_base64":"ZWQ=","org_id":"acme","role":"org_admin",)"
                       R"("signed_envelope":[1,"two",null],"status":"active","user_id":"u-1"})"));

  PartnerRecord pr = full_partner_record();
  pr.withdrawn_at.reset();
  // The stored hash must not feed into its own computation. Otherwise a row could not be checked
  // against the value it carries.
  pr.persist_row_hash = "changes nothing";
  EXPECT_EQ(pr.compute_persist_row_hash(),
            sha256_hex(R"({"asserted_at":"2026-01-01T00:00:01Z","attestation_id":"pr-1","deployment_limit":4294967295,)"
                       R"("expires_at":"2027-01-01T00:00:00Z","issued_at":"2026-01-01T00:00:00Z","license_id":"lic-1",)"
                       R"("license_type":"reseller","max_autonomy_tier":"t2","offline_grace_hours":72,"org_id":"acme",)"
                       R"("partner_id":"p-1","requires_supervisor":true,"revision":18446744073709551615,)"
                       R"("signed_envelope":{"capabilities_granted":["a","b"]},"status":"active"})"));
}

}  // namespace
}  // namespace orvim::persist::federation
