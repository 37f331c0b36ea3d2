// Key records, attestations and revocations: both forms, defaults, refusals
// with their exact positions, and row hashes checked against hand-written
// canonical texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persist/federation/records/attestation.hpp"
#include "persist/federation/records/common.hpp"
#include "persist/federation/records/key_record.hpp"
#include "persist/federation/records/revocation.hpp"
#include "persist/tests/records_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::array_form;
using testing::at;
using testing::BadCase;
using testing::outcome;
using testing::parse_tree;
using testing::sha256_hex;

// The order gives the positions in the array form and must match the reader. The last required
// member is persist_row_hash at index 14; the five after it may be left off the end. The literals
// live as long as the program, so views on them stay valid.
const std::vector<std::string_view> kAttestationKeys = {
    "attestation_id", "attesting_key_id", "attested_key_id", "attestation_type", "weight",
    "asserted_at", "expires_at", "attestation_envelope", "original_content_hash", "scrub_signature_classical",
    "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp", "pqc_completed_at", "persist_row_hash",
    "subject_key_ids", "withdraws_admission_rule", "cohort_scope", "tier", "promoted_at"};
// Here the row hash is the last position, 14, behind the optional observed_region at 13. An array
// can therefore not leave the region out, although an object can.
const std::vector<std::string_view> kRevocationKeys = {
    "revocation_id", "revoked_key_id", "revoking_key_id", "reason", "revoked_at", "effective_at",
    "revocation_envelope", "original_content_hash", "scrub_signature_classical", "scrub_signature_pqc",
    "scrub_key_id", "scrub_timestamp", "pqc_completed_at", "observed_region", "persist_row_hash"};
// Eighteen positions. The first sixteen, up to the row hash at index 15, must be there; roles and
// attestation_evidence may be left off the end.
const std::vector<std::string_view> kKeyRecordKeys = {
    "key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm", "identity_type", "identity_ref",
    "valid_from", "valid_until", "registration_envelope", "original_content_hash", "scrub_signature_classical",
    "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp", "pqc_completed_at", "persist_row_hash", "roles",
    "attestation_evidence"};

// Sets each of the twenty members, with cohort and tier at values other than their default, so
// that a round trip would show a member that is dropped or replaced by a default. Tests that need
// an absent member reset it in their own copy.
Attestation full_attestation() {
  Attestation a;
  a.attestation_id = "att-1";
  a.attesting_key_id = "alice-abcdefghij";
  a.attested_key_id = "bob-klmnopqrst";
  a.attestation_type = "vouch";
  a.weight = 0.75;
  a.asserted_at = at("2026-03-01T08:00:00Z");
  a.expires_at = at("2027-03-01T08:00:00.123Z");
  // The number is spelled 10.50 on purpose for the hash test below, whose canonical text holds the
  // same digits. Turning it into a double and back would lose the zero.
  a.attestation_envelope = parse_tree(R"({"dimension":"care","evidence_refs":["x"],"n":10.50})");
  a.original_content_hash = "00ff";
  a.scrub_signature_classical = "c2ln";
  a.scrub_signature_pqc = "cHE=";
  a.scrub_key_id = "alice-abcdefghij";
  a.scrub_timestamp = at("2026-03-01T08:00:01Z");
  a.pqc_completed_at = at("2026-03-02T00:00:00Z");
  a.persist_row_hash = "rh";
  a.subject_key_ids = std::vector<std::string>{"carol-1", "dave-2"};
  a.withdraws_admission_rule = 3;
  a.cohort_scope = "family";
  a.tier = "local";
  a.promoted_at = at("2026-03-03T00:00:00.000001Z");
  return a;
}

Revocation full_revocation() {
  Revocation r;
  r.revocation_id = "rev-1";
  r.revoked_key_id = "bob-klmnopqrst";
  r.revoking_key_id = "alice-abcdefghij";
  // The string holds the letter itself, not an escape. The canonical text in the hash test spells
  // it as a six-character escape, since non-ASCII text is escaped before hashing.
  r.reason = "compromised \u00e9";
  r.revoked_at = at("2026-03-01T08:00:00Z");
  r.effective_at = at("2026-03-01T09:00:00Z");
  // The envelope is a required member whose value happens to be null, so it is written and hashed
  // as null and not left out like an empty optional.
  r.revocation_envelope = json::Value();
  r.original_content_hash = "ab";
  r.scrub_signature_classical = "sig";
  r.scrub_signature_pqc = "pq";
  r.scrub_key_id = "alice-abcdefghij";
  r.scrub_timestamp = at("2026-03-01T08:00:00Z");
  r.pqc_completed_at = at("2026-03-01T08:30:00Z");
  r.observed_region = "eu";
  r.persist_row_hash = "rh";
  return r;
}

KeyRecord full_key_record() {
  KeyRecord k;
  k.key_id = "alice-abcdefghij";
  k.pubkey_ed25519_base64 = "AAAA";
  k.pubkey_ml_dsa_65_base64 = "BBBB";
  k.algorithm = "hybrid";
  k.identity_type = "agent,steward";
  k.identity_ref = "ref";
  k.valid_from = at("2026-01-01T00:00:00Z");
  k.valid_until = at("2027-01-01T00:00:00Z");
  k.registration_envelope = parse_tree(R"({"b":[1,true,null],"a":"x"})");
  k.original_content_hash = "beef";
  k.scrub_signature_classical = "sig";
  k.scrub_signature_pqc = "pq";
  k.scrub_key_id = "alice-abcdefghij";
  k.scrub_timestamp = at("2026-01-01T00:00:00Z");
  k.pqc_completed_at = at("2026-01-01T00:00:05Z");
  k.persist_row_hash = "rh";
  k.roles = {"steward"};
  k.attestation_evidence = parse_tree(R"({"hardware_class":"tpm"})");
  return k;
}

TEST(RecordsKeys, FullRecordsRoundTripInBothForms) {
  const SignedAttestation sa{full_attestation()};
  const SignedRevocation sr{full_revocation()};
  const SignedKeyRecord sk{full_key_record()};

  // Runs the same checks on both accepted forms: the object as the writer gives it, and a
  // one-element array for the wrapper around the positional array of the record. The list holds
  // the two strings for the whole loop, so the reference stays valid.
  for (const std::string& text :
       {sa.write_json(), "[" + json::to_compact_string(array_form(sa.attestation.to_json_value(), kAttestationKeys)) + "]"}) {
    auto back = SignedAttestation::deserialize_json_edge(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, sa) << text;
  }
  // The record's null envelope travels through both forms too, as a member in the object and as a
  // bare null at index 6 in the array.
  for (const std::string& text :
       {sr.write_json(), "[" + json::to_compact_string(array_form(sr.revocation.to_json_value(), kRevocationKeys)) + "]"}) {
    auto back = SignedRevocation::deserialize_json_edge(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, sr) << text;
  }
  // The array form of the key record ends with the roles list and the evidence object, so the two
  // positions that may be left off are filled here.
  for (const std::string& text :
       {sk.write_json(), "[" + json::to_compact_string(array_form(sk.record.to_json_value(), kKeyRecordKeys)) + "]"}) {
    auto back = SignedKeyRecord::deserialize_json_edge(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, sk) << text;
  }
}

TEST(RecordsKeys, EnvelopesAreWrittenInKeyOrderWhateverOrderTheyAreHeldIn) {
  // A value read from a Postgres JSONB column holds shorter keys first; the
  // records write it as the tree a reader of the JSON form would hold.
  auto held = json::parse(R"({"zeta":{"y":1,"b":2},"a":[{"d":1,"c":2}],"mm":0})");
  ASSERT_TRUE(held);
  // Expected text after sorting. The rule reaches through arrays as well: the object inside a
  // becomes c, d. Only object members move, and array elements keep their places.
  const std::string written = R"({"a":[{"c":2,"d":1}],"mm":0,"zeta":{"b":2,"y":1}})";
  Attestation a = full_attestation();
  a.attestation_envelope = *held;
  Revocation r = full_revocation();
  r.revocation_envelope = *held;
  KeyRecord k = full_key_record();
  k.registration_envelope = *held;
  k.attestation_evidence = *held;
  // The key record appears twice because it holds two free-form values, the envelope and the
  // evidence, and both have to be sorted. Each expected text starts with its member name, so a
  // match elsewhere in the record does not count.
  const std::pair<std::string, std::string> cases[] = {
      {a.write_json(), R"("attestation_envelope":)" + written},
      {r.write_json(), R"("revocation_envelope":)" + written},
      {k.write_json(), R"("registration_envelope":)" + written},
      {k.write_json(), R"("attestation_evidence":)" + written},
  };
  for (const auto& [text, member] : cases) EXPECT_NE(text.find(member), std::string::npos) << text;
}

TEST(RecordsKeys, WriterKeepsDeclarationOrderAndLeavesOutAbsentMembers) {
  Revocation r = full_revocation();
  // With these three members empty the text goes from the key ids straight to revoked_at, and no
  // null stands in for them. The envelope is sorted, while the record around it keeps its declared
  // order.
  r.reason.reset();
  r.scrub_signature_pqc.reset();
  r.pqc_completed_at.reset();
  r.revocation_envelope = parse_tree(R"({"z":1,"a":2})");
  EXPECT_EQ(SignedRevocation{r}.write_json(),
            R"({"revocation":{"revocation_id":"rev-1","revoked_key_id":"bob-klmnopqrst","revoking_key_id":"alice-abcdefghij",)"
            R"("revoked_at":"2026-03-01T08:00:00Z","effective_at":"2026-03-01T09:00:00Z","revocation_envelope":{"a":2,"z":1},)"
            R"("original_content_hash":"ab","scrub_signature_classical":"sig","scrub_key_id":"alice-abcdefghij",)"
            R"("scrub_timestamp":"2026-03-01T08:00:00Z","observed_region":"eu","persist_row_hash":"rh"}})");

  KeyRecord k = full_key_record();
  k.roles.clear();
  k.attestation_evidence.reset();
  k.pubkey_ml_dsa_65_base64.reset();
  const std::string text = k.write_json();
  // An empty roles list is still written as a list, unlike an empty optional. The brace in the
  // searched text directly follows the roles, which also proves that the evidence was left out.
  EXPECT_NE(text.find(R"("persist_row_hash":"rh","roles":[]})"), std::string::npos) << text;
  EXPECT_EQ(text.find("pubkey_ml_dsa_65_base64"), std::string::npos);
}

TEST(RecordsKeys, AbsentKeysTakeTheirDefaults) {
  // Gives only the required members. It also holds an unknown key beside the record, which is
  // skipped, and a timestamp with a space and a lower-case z in place of T and Z, which is
  // accepted.
  auto a = SignedAttestation::deserialize_json_edge(
      R"({"attestation":{"attestation_id":"a","attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"t",)"
      R"("asserted_at":"2026-03-01T10:00:00+02:00","attestation_envelope":null,"original_content_hash":"h",)"
      R"("scrub_signature_classical":"s","scrub_key_id":"k1","scrub_timestamp":"2026-03-01 10:00:00z","persist_row_hash":""},"other":[{}]})");
  ASSERT_TRUE(a) << a.error().text();
  const Attestation& v = a->attestation;
  // One chain is enough because each member must be empty; a single one that is set makes the
  // whole expression true.
  EXPECT_FALSE(v.weight || v.expires_at || v.scrub_signature_pqc || v.pqc_completed_at || v.withdraws_admission_rule ||
               v.promoted_at || v.subject_key_ids);
  EXPECT_EQ(v.cohort_scope, "federation");
  EXPECT_EQ(v.tier, "federation");
  EXPECT_TRUE(v.attestation_envelope.is_null());
  // 10:00 at +02:00 is 08:00 in UTC. Times are compared as instants, so the offset used in the
  // text is not kept.
  EXPECT_EQ(v.asserted_at, at("2026-03-01T08:00:00Z"));
  EXPECT_EQ(v.scrub_timestamp, at("2026-03-01T10:00:00Z"));

  // An empty list is kept apart from no list; 1 reads as 1.0.
  auto b = Attestation::deserialize_json_edge(
      R"(["a","k1","k2","t",1,"2026-03-01T10:00:00Z",null,{},"h","s",null,"k1","2026-03-01T10:00:00Z",null,"",[]])");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_TRUE(b->subject_key_ids);
  EXPECT_TRUE(b->subject_key_ids->empty());
  EXPECT_EQ(b->weight, 1.0);

  auto r = Revocation::deserialize_json_edge(
      R"(["r","k2","k1",null,"2026-03-01T10:00:00Z","2026-03-01T10:00:00Z",null,"h","s",null,"k1","2026-03-01T10:00:00Z",null,"us","x"])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->observed_region, "us");
  // The region is absent here and comes back as "us". The array above had to spell that value out,
  // because the required row hash follows it.
  auto r2 = Revocation::deserialize_json_edge(
      R"({"revocation_id":"r","revoked_key_id":"k2","revoking_key_id":"k1","revoked_at":"2026-03-01T10:00:00Z",)"
      R"("effective_at":"2026-03-01T10:00:00Z","revocation_envelope":{},"original_content_hash":"h",)"
      R"("scrub_signature_classical":"s","scrub_key_id":"k1","scrub_timestamp":"2026-03-01T10:00:00Z","persist_row_hash":"x"})");
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->observed_region, "us");

  // Stops at the row hash, the shortest array accepted for a key record. The null at index 8 is
  // the envelope's value, whereas the nulls at 2, 7, 11 and 14 stand for empty optional members.
  auto k = KeyRecord::deserialize_json_edge(
      R"(["k","pk",null,"hybrid","agent","ref","2026-01-01T00:00:00Z",null,null,"h","s",null,"k","2026-01-01T00:00:00Z",null,"rh"])");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_TRUE(k->roles.empty());
  EXPECT_FALSE(k->attestation_evidence);
  EXPECT_TRUE(k->registration_envelope.is_null());
}

// Arrays that stop early are refused at the first required position at or
// after their end; optional positions in between are passed over.
TEST(RecordsKeys, ShortArraysAreRefusedAtTheFirstMissingRequiredPosition) {
  // Twenty values for the twenty positions and one more, so that the loop also covers an array
  // that is too long. Optional positions hold null where null is allowed; the subject list needs a
  // real list.
  const std::vector<std::string> att_values = {
      R"("a")", R"("k1")", R"("k2")", R"("t")", "null", R"("2026-03-01T10:00:00Z")", "null", "{}", R"("h")",
      R"("s")", "null", R"("k1")", R"("2026-03-01T10:00:00Z")", "null", R"("rh")", "[]", "null", R"("x")",
      R"("y")", "null", "1"};
  // Expected failing index for arrays of 0..14 values.
  const int att_index[] = {0, 1, 2, 3, 5, 5, 7, 7, 8, 9, 11, 11, 12, 14, 14};
  for (std::size_t n = 0; n <= att_values.size(); ++n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + att_values[i];
    text += "]";
    auto r = Attestation::deserialize_json_edge(text);
    // Fifteen values reach the row hash, so shorter arrays fail and 15 to 20 values are accepted,
    // with defaults for the rest. The error column equals the text size because the closing
    // bracket is the last byte.
    if (n < 15) {
      EXPECT_EQ(outcome(r), "invalid length " + std::to_string(att_index[n]) +
                                ", expected struct Attestation with 20 elements at line 1 column " +
                                std::to_string(text.size()))
          << n;
    } else if (n <= 20) {
      EXPECT_TRUE(r) << n << ": " << outcome(r);
    } else {
      // The further element is named where it starts.
      EXPECT_EQ(outcome(r), "trailing characters at line 1 column " + std::to_string(text.size() - 1)) << n;
    }
  }

  const std::vector<std::string> rev_values = {
      R"("r")", R"("k2")", R"("k1")", "null", R"("2026-03-01T10:00:00Z")", R"("2026-03-01T10:00:00Z")", "null",
      R"("h")", R"("s")", "null", R"("k1")", R"("2026-03-01T10:00:00Z")", "null", R"("us")", R"("rh")"};
  // The gaps at 3, 9, 12 and 13 are the optional positions. Twelve values therefore already fail
  // at 14: the completion time and the region are both passed over before the required row hash.
  const int rev_index[] = {0, 1, 2, 4, 4, 5, 6, 7, 8, 10, 10, 11, 14, 14, 14};
  // The loop stops one short of the full array, so each length tried must be refused. The complete
  // form is covered by the defaults test above.
  for (std::size_t n = 0; n < rev_values.size(); ++n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + rev_values[i];
    text += "]";
    EXPECT_EQ(outcome(Revocation::deserialize_json_edge(text)),
              "invalid length " + std::to_string(rev_index[n]) +
                  ", expected struct Revocation with 15 elements at line 1 column " + std::to_string(text.size()))
        << n;
  }
}

TEST(RecordsKeys, KeyRecordArraysNeedTheSixteenValuesUpToTheRowHash) {
  const std::vector<std::string> values = {
      R"("k")", R"("pk")", "null", R"("hybrid")", R"("agent")", R"("ref")", R"("2026-01-01T00:00:00Z")", "null",
      "null", R"("h")", R"("s")", "null", R"("k")", R"("2026-01-01T00:00:00Z")", "null", R"("rh")", "[]", "{}", "0"};
  // Jumps over the optional positions 2, 7, 11 and 14. The envelope at 8 is not among them: null
  // is a valid value for it, but the position itself has to be there, so eight values fail at 8.
  const int index[] = {0, 1, 3, 3, 4, 5, 6, 8, 8, 9, 10, 12, 12, 13, 15, 15};
  for (std::size_t n = 0; n <= values.size(); ++n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + values[i];
    text += "]";
    // The extra brackets are the array form of the wrapper. They move each column one to the right
    // compared with the inner text, hence size plus one for the inner closing bracket, and plain
    // size for a surplus element just before it.
    const std::string got = outcome(SignedKeyRecord::deserialize_json_edge("[" + text + "]"));
    if (n < 16) {
      EXPECT_EQ(got, "invalid length " + std::to_string(index[n]) +
                         ", expected struct KeyRecord with 18 elements at line 1 column " + std::to_string(text.size() + 1))
          << n;
    } else if (n <= 18) {
      EXPECT_EQ(got, "OK") << n;
    } else {
      EXPECT_EQ(got, "trailing characters at line 1 column " + std::to_string(text.size())) << n;
    }
  }
}

// Keys are compared after their escapes are resolved; a different letter
// case is another key.
TEST(RecordsKeys, KeysMatchByDecodedBytes) {
  // The key begins with an escape that decodes to r, so it names the record member once decoded. A
  // reader that compared the raw bytes would not find it.
  const std::string body =
      R"({"\u0072ecord":{"key_id":"k","pubkey_ed25519_base64":"pk","algorithm":"hybrid","identity_type":"agent",)"
      R"("identity_ref":"r","valid_from":"2026-01-01T00:00:00Z","registration_envelope":{},"original_content_hash":"h",)"
      R"("scrub_signature_classical":"s","scrub_key_id":"k","scrub_timestamp":"2026-01-01T00:00:00Z","persist_row_hash":"rh"}})";
  auto r = SignedKeyRecord::deserialize_json_edge(body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->record.key_id, "k");
  std::string upper = body;
  // The escaped name starts at index 2, after the brace and the quote, and takes 11 characters:
  // six for the escape and five for "ecord". The new key differs only in its capital letter, is
  // skipped as unknown, and the required one is then found to be absent.
  upper.replace(2, 11, "Record");
  EXPECT_EQ(outcome(SignedKeyRecord::deserialize_json_edge(upper)),
            "missing field `record` at line 1 column " + std::to_string(upper.size()));
}

TEST(RecordsKeys, MalformedInputsGiveExactMessages) {
  // An attestation with all its required members, left open so that a case can add one more member
  // and the two closing braces. Any error then comes from the added part and not from a member
  // that was never given.
  const std::string head =
      R"({"attestation":{"attestation_id":"a","attesting_key_id":"k1","attested_key_id":"k2","attestation_type":"t",)"
      R"("asserted_at":"2026-03-01T10:00:00Z","attestation_envelope":{},"original_content_hash":"h",)"
      R"("scrub_signature_classical":"s","scrub_key_id":"k1","scrub_timestamp":"2026-03-01T10:00:00Z","persist_row_hash":"")";
  const std::size_t h = head.size();
  // Columns are counted from the end of the head, so an expected number is simply the count of
  // added bytes. For ,"weight":"1" the closing quote is byte 13 of the added text.
  auto col = [&](std::size_t extra) { return " at line 1 column " + std::to_string(h + extra); };
  // A type error is reported at the last byte of the value, but a syntax error where reading
  // stops: 01 fails at its second digit and +1 at the sign. The u8 member separates two refusals:
  // 256 and -1 are integers out of range, while 1.0 and even -0 count as floating point. A
  // repeated key is refused even if its first value was null, yet repeated unknown keys pass. Time
  // errors have no further wording of their own, only the position.
  const std::vector<BadCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[]", "invalid length 0, expected struct SignedAttestation with 1 element at line 1 column 2"},
      {"{}", "missing field `attestation` at line 1 column 2"},
      {R"({"Attestation":{}})", "missing field `attestation` at line 1 column 18"},
      {"\"x\"", "invalid type: string \"x\", expected struct SignedAttestation at line 1 column 3"},
      {R"({"attestation":null})", "invalid type: null, expected struct Attestation at line 1 column 19"},
      {R"({"attestation":{}})", "missing field `attestation_id` at line 1 column 17"},
      {R"({"attestation":{"attesting_key_id":"k","attestation_id":"a"}})",
       "missing field `attested_key_id` at line 1 column 60"},
      {head + "}}x", "trailing characters" + col(3)},
      {head + "}} ,", "trailing characters" + col(4)},
      {head + "}}\n \t", "OK"},
      {head + R"(,"tier":"a","tier":"a"}})", "duplicate field `tier`" + col(18)},
      {head + R"(,"weight":null,"weight":1}})", "duplicate field `weight`" + col(23)},
      {head + R"(,"weight":"1"}})", "invalid type: string \"1\", expected f64" + col(13)},
      {head + R"(,"cohort_scope":null}})", "invalid type: null, expected a string" + col(20)},
      {head + R"(,"subject_key_ids":null}})", "invalid type: null, expected a sequence" + col(23)},
      {head + R"(,"subject_key_ids":["a",1]}})", "invalid type: integer `1`, expected a string" + col(25)},
      {head + R"(,"withdraws_admission_rule":255}})", "OK"},
      {head + R"(,"withdraws_admission_rule":256}})", "invalid value: integer `256`, expected u8" + col(31)},
      {head + R"(,"withdraws_admission_rule":-1}})", "invalid value: integer `-1`, expected u8" + col(30)},
      {head + R"(,"withdraws_admission_rule":1.0}})", "invalid type: floating point `1.0`, expected u8" + col(31)},
      {head + R"(,"withdraws_admission_rule":-0}})", "invalid type: floating point `-0.0`, expected u8" + col(30)},
      {head + R"(,"withdraws_admission_rule":01}})", "invalid number" + col(30)},
      {head + R"(,"withdraws_admission_rule":+1}})", "expected value" + col(29)},
      {head + R"(,"promoted_at":"2026-03-01T10:00:00"}})", "premature end of input" + col(36)},
      {head + R"(,"promoted_at":"2026-02-30T10:00:00Z"}})", "input is out of range" + col(37)},
      {head + R"(,"promoted_at":"2026-03-01T10:00:00Zx"}})", "trailing input" + col(38)},
      {head + R"(,"promoted_at":"2026-03-01X10:00:00Z"}})", "input contains invalid characters" + col(37)},
      {head + R"(,"promoted_at":1772359200}})", "invalid type: integer `1772359200`, expected an RFC 3339 formatted date and time string" + col(25)},
      {head + R"(,"promoted_at":"2026-03-01T10:00:00+24:00"}})", "input is out of range" + col(42)},
      {head + R"(,"extra":{"a":[1,null,{"b":[]}]},"extra":0}})", "OK"},
      {head + R"(,"extra":{"a":[1,}]}}})", "expected value" + col(18)},
      {head + R"(,"weight":1e999}})", "number out of range" + col(15)},
      {head + R"(,"tier":"a\u0000"}})", "OK"},
      {head + ",\"tier\":\"a\x01\"}}", "control character (\\u0000-\\u001F) found while parsing a string" + col(11)},
      {head + R"(,"tier":"\ud800"}})", "unexpected end of hex escape" + col(16)},
      {head + R"(,"tier":"\ud800\u0041"}})", "lone leading surrogate in hex escape" + col(21)},
      {head + R"(,"tier":"\ud83d\ude00"}})", "OK"},
      {head + R"(,"tier":"\q"}})", "invalid escape" + col(11)},
      {head + ",\"tier\":\"\xff\"}}", "invalid unicode code point" + col(11)},
      {head + R"(,"tier":"abc)", "EOF while parsing a string" + col(12)},
      {head + R"(,"tier" "a"}})", "expected `:`" + col(9)},
      {head + R"(,"tier":"a",})", "trailing comma" + col(13)},
      {head + R"(,"tier":"a" "b")", "expected `,` or `}`" + col(13)},
      {head + R"(,3:1}})", "key must be a string" + col(2)},
      {head + R"(,"tier":tru}})", "expected ident" + col(12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(SignedAttestation::deserialize_json_edge(c.text)), c.expected) << c.text;
  }

  // The rows do not all go to the same reader: the first two hold the wrapper, the last two a bare
  // key record. Each is therefore checked by its own line below, and a row added here needs such a
  // line as well.
  const std::vector<BadCase> key_cases = {
      {R"({"record":[]})", "invalid length 0, expected struct KeyRecord with 18 elements at line 1 column 12"},
      {R"({"records":{}})", "missing field `record` at line 1 column 14"},
      {R"(["k","pk",null,"hybrid","agent","ref","2026-01-01T00:00:00Z",null,null,"h","s",null,"k","2026-01-01T00:00:00Z",null,"rh",null])",
       "invalid type: null, expected a sequence at line 1 column 125"},
      {R"({"key_id":"k","key_id":"k"})", "duplicate field `key_id` at line 1 column 22"},
  };
  EXPECT_EQ(outcome(SignedKeyRecord::deserialize_json_edge(key_cases[0].text)), key_cases[0].expected);
  EXPECT_EQ(outcome(SignedKeyRecord::deserialize_json_edge(key_cases[1].text)), key_cases[1].expected);
  // Null at index 16 is refused because roles is a list with a default, not an optional member. It
  // may be absent, but if it is there it must be a sequence.
  EXPECT_EQ(outcome(KeyRecord::deserialize_json_edge(key_cases[2].text)), key_cases[2].expected);
  EXPECT_EQ(outcome(KeyRecord::deserialize_json_edge(key_cases[3].text)), key_cases[3].expected);
}

// The wrapper and the record are two levels; a JSON-value key inside may
// open 125 more, the 126th is refused. Unknown keys may nest deeper.
TEST(RecordsKeys, NestingLimitCountsWrapperRecordAndEnvelope) {
  // The envelope comes last in the head, so the nested value starts right after it and bracket n
  // stands at column head size plus n.
  const std::string head =
      R"({"revocation":{"revocation_id":"r","revoked_key_id":"k2","revoking_key_id":"k1","revoked_at":"2026-03-01T10:00:00Z",)"
      R"("effective_at":"2026-03-01T10:00:00Z","original_content_hash":"h","scrub_signature_classical":"s",)"
      R"("scrub_key_id":"k1","scrub_timestamp":"2026-03-01T10:00:00Z","persist_row_hash":"x","revocation_envelope":)";
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(outcome(SignedRevocation::deserialize_json_edge(head + nested(125) + "}}")), "OK");
  // Two levels for wrapper and record plus 125 brackets make 127 open levels, which still pass.
  // The 126th bracket would be level 128 and is refused where it opens, long before the text ends.
  EXPECT_EQ(outcome(SignedRevocation::deserialize_json_edge(head + nested(126) + "}}")),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 126));
  // An unknown key is skipped without building a value, and here 500 levels pass. The limit
  // applies to values that are kept.
  EXPECT_EQ(outcome(SignedRevocation::deserialize_json_edge(head + "null,\"deep\":" + nested(500) + "}}")), "OK");
}

// Row hashes: SHA-256 of the canonical text (keys sorted by bytes, no
// whitespace, non-ASCII escaped) without the record's own hash.
TEST(RecordsKeys, RowHashesMatchHandWrittenCanonicalTexts) {
  Attestation a = full_attestation();
  // With cohort and tier at their default, both members are absent from the canonical text below.
  // The expiry, the weight and the other optional members that are set stay in.
  a.cohort_scope = "federation";
  a.tier = "federation";
  a.persist_row_hash = "anything";
  const char* att_canonical =
      R"({"asserted_at":"2026-03-01T08:00:00Z","attestation_envelope":{"dimension":"care","evidence_refs":["x"],"n":10.50},)"
      R"("attestation_id":"att-1","attestation_type":"vouch","attested_key_id":"bob-klmnopqrst",)"
      R"("attesting_key_id":"alice-abcdefghij","expires_at":"2027-03-01T08:00:00.123Z","original_content_hash":"00ff",)"
      R"("pqc_completed_at":"2026-03-02T00:00:00Z","promoted_at":"2026-03-03T00:00:00.000001Z",)"
      R"("scrub_key_id":"alice-abcdefghij","scrub_signature_classical":"c2ln","scrub_signature_pqc":"cHE=",)"
      R"("scrub_timestamp":"2026-03-01T08:00:01Z","subject_key_ids":["carol-1","dave-2"],"weight":0.75,)"
      R"("withdraws_admission_rule":3})";
  EXPECT_EQ(a.compute_persist_row_hash(), sha256_hex(att_canonical));
  // Two different stored hashes must give the same result, so a record that has been read back can
  // be checked against the hash it carries.
  a.persist_row_hash = "other";
  EXPECT_EQ(a.compute_persist_row_hash(), sha256_hex(att_canonical));

  // A local attestation in a non-default cohort keeps both members.
  LocalAttestationInput in;
  in.attesting_key_id = "k1";
  in.attestation_type = "observation";
  in.attestation_envelope = parse_tree(R"({"dimension":"x"})");
  // A local attestation speaks about its own author: the attesting key also becomes the attested
  // and the scrub key. The caller supplies the id and the time. The scope comes from the input's
  // default, "self".
  Attestation local = Attestation::from_local_input(in, "id-1", at("2026-03-01T08:00:00Z"));
  EXPECT_EQ(local.attested_key_id, "k1");
  EXPECT_EQ(local.scrub_key_id, "k1");
  EXPECT_EQ(local.tier, "local");
  EXPECT_EQ(local.cohort_scope, "self");
  // Cohort and tier are no longer at their default, so both are hashed. The empty hash and
  // signature are hashed as empty strings, and the subject list as [] because it is present,
  // though empty.
  EXPECT_EQ(local.compute_persist_row_hash(),
            sha256_hex(R"({"asserted_at":"2026-03-01T08:00:00Z","attestation_envelope":{"dimension":"x"},)"
                       R"("attestation_id":"id-1","attestation_type":"observation","attested_key_id":"k1",)"
                       R"("attesting_key_id":"k1","cohort_scope":"self","original_content_hash":"","scrub_key_id":"k1",)"
                       R"("scrub_signature_classical":"","scrub_timestamp":"2026-03-01T08:00:00Z","subject_key_ids":[],)"
                       R"("tier":"local"})"));

  Revocation r = full_revocation();
  // The part of the canonical text that both region cases share. Only the beginning differs,
  // because observed_region sorts before the first member here.
  const char* rev_tail =
      R"("original_content_hash":"ab","pqc_completed_at":"2026-03-01T08:30:00Z","reason":"compromised \u00e9",)"
      R"("revocation_envelope":null,"revocation_id":"rev-1","revoked_at":"2026-03-01T08:00:00Z",)"
      R"("revoked_key_id":"bob-klmnopqrst","revoking_key_id":"alice-abcdefghij","scrub_key_id":"alice-abcdefghij",)"
      R"("scrub_signature_classical":"sig","scrub_signature_pqc":"pq","scrub_timestamp":"2026-03-01T08:00:00Z"})";
  // One operand has to be a std::string, as two character pointers cannot be joined with a plus.
  // The region "eu" is not the default and is therefore hashed.
  EXPECT_EQ(r.compute_persist_row_hash(),
            sha256_hex(std::string(R"({"effective_at":"2026-03-01T09:00:00Z","observed_region":"eu",)") + rev_tail));
  // The default region is left out of the canonical text. A record read without a region and one
  // that names "us" thus have the same hash.
  r.observed_region = "us";
  EXPECT_EQ(r.compute_persist_row_hash(),
            sha256_hex(std::string(R"({"effective_at":"2026-03-01T09:00:00Z",)") + rev_tail));

  KeyRecord k = full_key_record();
  k.roles.clear();
  k.attestation_evidence.reset();
  // An empty roles list stays in the hashed text as [], while the absent evidence leaves no trace.
  // There is no default here that would drop the roles.
  EXPECT_EQ(k.compute_persist_row_hash(),
            sha256_hex(R"({"algorithm":"hybrid","identity_ref":"ref","identity_type":"agent,steward","key_id":"alice-abcdefghij",)"
                       R"("original_content_hash":"beef","pqc_completed_at":"2026-01-01T00:00:05Z","pubkey_ed25519_base64":"AAAA",)"
                       R"("pubkey_ml_dsa_65_base64":"BBBB","registration_envelope":{"a":"x","b":[1,true,null]},"roles":[],)"
                       R"("scrub_key_id":"alice-abcdefghij","scrub_signature_classical":"sig","scrub_signature_pqc":"pq",)"
                       R"("scrub_timestamp":"2026-01-01T00:00:00Z","valid_from":"2026-01-01T00:00:00Z",)"
                       R"("valid_until":"2027-01-01T00:00:00Z"})"));
}

// The key row hash is written straight from the fields; it must stay the
// hash of the record's canonical JSON object, whatever members are present
// and whatever the texts hold.
TEST(RecordsKeys, KeyRowHashIsTheHashOfTheCanonicalObject) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything. Each one
    // gets a freshly built full record and alters it in place.
    void (*change)(KeyRecord&);
  };
  // Each row aims at a place where direct writing could part from the generic path: commas around
  // absent members, escapes, number spellings such as 1.50 and 1e21, fraction digits, and long
  // texts whose only byte to escape is the first, the last or one in the middle.
  const Case cases[] = {
      {"full", [](KeyRecord&) {}},
      {"every optional member absent, no roles",
       [](KeyRecord& k) {
         k.pubkey_ml_dsa_65_base64.reset();
         k.valid_until.reset();
         k.scrub_signature_pqc.reset();
         k.pqc_completed_at.reset();
         k.attestation_evidence.reset();
         k.roles.clear();
       }},
      {"texts that need escapes",
       [](KeyRecord& k) {
         k.identity_ref = "quote\" back\\slash \u00e9\t\x01 \xf0\x9f\x98\x80";
         k.key_id = "</script>";
         k.roles = {"a\"b", "", "steward"};
       }},
      {"nested envelope and null evidence",
       [](KeyRecord& k) {
         k.registration_envelope = parse_tree(R"({"z":{"y":[1.50,-0,1e21],"x":"\u00e9"},"a":[]})");
         k.attestation_evidence = json::Value();
       }},
      {"sub-second times",
       [](KeyRecord& k) {
         k.valid_from = at("2026-01-01T00:00:00.123456Z");
         k.scrub_timestamp = at("2026-01-01T00:00:00.5Z");
       }},
      {"row hash member ignored", [](KeyRecord& k) { k.persist_row_hash = "something else"; }},
      {"long texts, plain and with a byte to escape at either end or inside",
       [](KeyRecord& k) {
         k.pubkey_ml_dsa_65_base64 = std::string(2604, 'Q');
         k.scrub_signature_pqc = std::string(4411, 'a') + "\x7f";
         k.scrub_signature_classical = "\"" + std::string(300, 'b');
         k.identity_ref = std::string(200, 'c') + "\xc3\xa9" + std::string(200, 'd');
         k.pubkey_ed25519_base64 = std::string(256, 'e') + "\\";
       }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that a change made by one row cannot reach the next.
    KeyRecord k = full_key_record();
    c.change(k);
    // The expected side builds the whole JSON object and hashes that. This shows only that both
    // ways agree; the hand-written texts in the test above fix what the result has to be.
    EXPECT_EQ(k.compute_persist_row_hash(), persist::federation::row_hash_of(k.to_json_value())) << c.name;
  }
}

// Floats are written for hosts without a plus in the exponent; the
// canonical form behind the hash writes it with one.
TEST(RecordsKeys, WeightsAreWrittenShortestAndHashedCanonically) {
  Attestation a = full_attestation();
  // Whole numbers keep a ".0" up to at least 123456789012345.0, while 1e16 is written with an
  // exponent and no plus sign. Negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {{1e16, "1e16"}, {1.0, "1.0"}, {0.1, "0.1"}, {1.5e-7, "1.5e-7"},
                                                  {123456789012345.0, "123456789012345.0"}, {-0.0, "-0.0"}};
  for (const auto& [w, text] : cases) {
    a.weight = w;
    // The comma after the number is part of the searched text. Without it "1.0" would also be
    // found at the start of a longer number.
    EXPECT_NE(a.write_json().find(std::string("\"weight\":") + text + ","), std::string::npos) << text;
    auto back = Attestation::deserialize_json_edge(a.write_json());
    ASSERT_TRUE(back);
    // For negative zero this comparison cannot see the sign, as -0.0 equals 0.0. Only the text
    // check above covers it.
    EXPECT_EQ(back->weight, w);
  }
  // Starts again from an empty record so that the canonical text stays short. Cohort and tier get
  // the value that the hash leaves out; the times stand at the epoch, empty strings stay in, and
  // the unset subject list is absent.
  a = Attestation{};
  a.weight = 1e16;
  a.cohort_scope = "federation";
  a.tier = "federation";
  EXPECT_EQ(a.compute_persist_row_hash(),
            sha256_hex(R"({"asserted_at":"1970-01-01T00:00:00Z","attestation_envelope":null,"attestation_id":"",)"
                       R"("attestation_type":"","attested_key_id":"","attesting_key_id":"","original_content_hash":"",)"
                       R"("scrub_key_id":"","scrub_signature_classical":"","scrub_timestamp":"1970-01-01T00:00:00Z",)"
                       R"("weight":1e+16})"));
}

TEST(RecordsKeys, AttestationInputsAndHoldsEnvelope) {
  // The input for a local attestation has a default scope of "self", where a full attestation read
  // from JSON falls back to "federation". The subject list defaults to an empty list.
  auto local = LocalAttestationInput::deserialize_json(
      R"({"attesting_key_id":"k1","attestation_type":"t","attestation_envelope":{"dimension":"d"}})");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->cohort_scope, "self");
  EXPECT_TRUE(local->subject_key_ids.empty());
  EXPECT_EQ(outcome(LocalAttestationInput::deserialize_json(R"({"attesting_key_id":"k1","attestation_type":"t"})")),
            "missing field `attestation_envelope` at line 1 column 48");
  auto again = LocalAttestationInput::deserialize_json(local->write_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *local);

  // This factory sets the scope to "federation" and leaves weight, attested key and expiry unset.
  // The caller adds what applies, as the next step does with the attested key.
  EmitAttestationInput e = EmitAttestationInput::new_federation("vouch", parse_tree(R"({"k":1})"));
  EXPECT_EQ(e.cohort_scope, "federation");
  EXPECT_FALSE(e.weight || e.attested_key_id || e.expires_at);
  e.attested_key_id = "bob";
  auto e2 = EmitAttestationInput::deserialize_json(e.write_json());
  ASSERT_TRUE(e2) << e2.error().text();
  EXPECT_EQ(*e2, e);
  EXPECT_EQ(outcome(EmitAttestationInput::deserialize_json(R"({"attestation_type":"t"})")),
            "missing field `attestation_envelope` at line 1 column 24");

  // Only the first and the last byte are set, so the expected text shows the byte order, and that
  // a small value such as 0x01 keeps its leading zero: 32 bytes give 64 lower-case hex digits.
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  EXPECT_EQ(json::to_compact_string(build_holds_bytes_envelope(digest)),
            R"({"evidence_refs":["ab00000000000000000000000000000000000000000000000000000000000001"],"kind":"holds_bytes"})");
}

}  // namespace
}  // namespace orvim::persist::federation
