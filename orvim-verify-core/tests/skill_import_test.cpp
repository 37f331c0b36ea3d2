/*
 * Checks signed skill import manifests end to end, from JSON text to a parsed manifest or an error
 * message. The helpers form a pipeline: a base manifest is altered, signed over its preimage,
 * written out as JSON and verified against one steward's two public keys. The order of altering
 * and signing decides what a case tests. Altering first leaves a matching signature, so the field
 * rules decide; altering afterwards puts the signature itself to the test. Expectations quote the
 * verifier's message texts, so a change of wording there shows up here.
 */
#include "orvim-verify-core/skill_import.hpp"

#include <gtest/gtest.h>

#include "test_signer.hpp"

namespace orvim::verify {
namespace {

using testing::TestSigner;

// Built on first use and then shared, so the key pairs are derived once for all tests. The id 31
// fixes both seeds, and the name ends up as the signature's key_id.
const TestSigner& steward() {
  static const TestSigner s(31, "steward-1");
  return s;
}

// Leaves valid_until unset and the signature empty. The capabilities stand out of sorted order, so
// the carried list and its canonical form in the preimage differ.
SkillImportManifest base_manifest() {
  SkillImportManifest m;
  m.source = "registry:skills/echo@1.2.0";
  m.skill_manifest_sha256 = std::string(64, 'a');
  m.signer_identity = "steward@example.org";
  m.import_timestamp = "2026-01-15T12:34:56.789Z";
  m.capability_declaration = {"net", "fs.read"};
  return m;
}

// Must run after the last change to a signed field, since it signs the preimage as it stands. The
// preimage does not cover the signature block, so signing again simply replaces the old one.
void sign(SkillImportManifest& m, const TestSigner& s = steward()) {
  const auto sig = s.sign(skill_import_preimage(m));
  m.signature = {base64_encode(sig.ed25519), "Ed25519", base64_encode(sig.mldsa65), "ML-DSA-65", s.member_id()};
}

// The order of the set calls matters: ReaderMessages reads the signature members back by position
// and counts error columns from `source` being the first key. An unset valid_until is left out
// rather than written as null.
std::string to_json(const SkillImportManifest& m) {
  json::Value caps = json::Value::array();
  for (const auto& c : m.capability_declaration) caps.as_array().push_back(json::Value::string(c));
  json::Value sig = json::Value::object();
  sig.set("classical", json::Value::string(m.signature.classical));
  sig.set("classical_algorithm", json::Value::string(m.signature.classical_algorithm));
  sig.set("pqc", json::Value::string(m.signature.pqc));
  sig.set("pqc_algorithm", json::Value::string(m.signature.pqc_algorithm));
  sig.set("key_id", json::Value::string(m.signature.key_id));
  json::Value o = json::Value::object();
  o.set("source", json::Value::string(m.source));
  o.set("skill_manifest_sha256", json::Value::string(m.skill_manifest_sha256));
  o.set("signer_identity", json::Value::string(m.signer_identity));
  o.set("import_timestamp", json::Value::string(m.import_timestamp));
  o.set("capability_declaration", std::move(caps));
  if (m.valid_until) o.set("valid_until", json::Value::string(*m.valid_until));
  o.set("signature", std::move(sig));
  return json::to_compact_string(o);
}

Result<SkillImportManifest, VerifyCoreError> verify(std::string_view text) {
  return verify_skill_import_manifest(as_bytes(text), steward().ed25519_public(), steward().mldsa65_public());
}

// Turns acceptance into a marker string, so a table can compare accepted and refused texts in the
// same way.
std::string error_of(std::string_view text) {
  auto r = verify(text);
  return r ? "<accepted>" : r.error().message();
}

TEST(SkillImport, SignedManifestVerifiesAndRoundTrips) {
  SkillImportManifest m = base_manifest();
  m.valid_until = "2027-01-01T00:00:00.000Z";
  sign(m);
  auto r = verify(to_json(m));
  ASSERT_TRUE(r) << r.error().message();
  // Compares the whole manifest, signature included. The capabilities must come back in their
  // carried order, \"net\" before \"fs.read\", although the signed text sorts them.
  EXPECT_EQ(*r, m);
  EXPECT_EQ(skill_import_source_kind(*r), SkillImportSource::Registry);
}

TEST(SkillImport, PreimageAndCapabilityText) {
  SkillImportManifest m = base_manifest();
  m.capability_declaration = {"b", "a", "a"};
  // The canonical form sorts but does not remove duplicates: b, a, a becomes a, a, b.
  EXPECT_EQ(canonical_capability_declaration(m.capability_declaration), R"(["a","a","b"])");
  EXPECT_EQ(canonical_capability_declaration(std::vector<std::string>{}), "[]");
  EXPECT_EQ(canonical_capability_declaration(std::vector<std::string>{"q\"\\\n\x01\x7f" "é"}), "[\"q\\\"\\\\\\n\\u0001\x7f" "é\"]");
  const std::string want =
      "orvim.skill_import.v1\nsource=registry:skills/echo@1.2.0\nskill_manifest_sha256=" + std::string(64, 'a') +
      "\nsigner_identity=steward@example.org\nimport_timestamp=2026-01-15T12:34:56.789Z\n"
      "capability_declaration=[\"a\",\"a\",\"b\"]\nvalid_until=";
  // Each field takes one line, and an absent valid_until still contributes its name with nothing
  // after the equals sign. No line feed ends the text.
  EXPECT_EQ(as_chars(skill_import_preimage(m)), want);

  // Absent and null valid_until read alike.
  sign(m);
  std::string with_null = to_json(m);
  // Puts the null member directly before the signature, which to_json writes last.
  with_null.insert(with_null.find("\"signature\""), "\"valid_until\":null,");
  auto a = verify(to_json(m)), b = verify(with_null);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(skill_import_preimage(*a), skill_import_preimage(*b));
}

// Each case changes a fresh manifest and then signs it, so the signature matches the altered
// fields and a refusal can come only from a field rule.
TEST(SkillImport, FieldRules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(SkillImportManifest&);
    std::string want;  // "" = accepted
  };
  const std::string p = "Integrity check error: ";
  // Excerpts in messages are cut: 32 bytes of a source (\"file:\" plus 27 x), 16 of a hash, 24 of
  // a timestamp. With 31 f and two é the cut at byte 32 would fall inside the first é, and the
  // message quotes all 35 bytes instead. Positions count from 0, so the closing Z of a
  // 24-character timestamp is at 23. Timestamps are checked for shape alone, which is why month 13
  // passes. The 0x case is 64 characters long, so its length cannot be what refuses it.
  const Case cases[] = {
      {"local: alone", [](SkillImportManifest& m) { m.source = "local:"; }, ""},
      {"direct:", [](SkillImportManifest& m) { m.source = "direct:https://x"; }, ""},
      {"Registry:", [](SkillImportManifest& m) { m.source = "Registry:x"; },
       p + "SkillImportManifest source prefix not in {registry:,direct:,local:}: Registry:x"},
      {"registry", [](SkillImportManifest& m) { m.source = "registry"; },
       p + "SkillImportManifest source prefix not in {registry:,direct:,local:}: registry"},
      {"long source excerpt", [](SkillImportManifest& m) { m.source = "file:" + std::string(40, 'x'); },
       p + "SkillImportManifest source prefix not in {registry:,direct:,local:}: file:" + std::string(27, 'x')},
      {"excerpt never splits a character", [](SkillImportManifest& m) { m.source = std::string(31, 'f') + "éé"; },
       p + "SkillImportManifest source prefix not in {registry:,direct:,local:}: " + std::string(31, 'f') + "éé"},
      {"source with line feed", [](SkillImportManifest& m) { m.source = "local:a\nsigner_identity=x"; },
       p + "SkillImportManifest source must not contain a line feed"},
      {"signer with line feed", [](SkillImportManifest& m) { m.signer_identity = "a\nb"; },
       p + "SkillImportManifest signer_identity must not contain a line feed"},
      {"upper-case hex", [](SkillImportManifest& m) { m.skill_manifest_sha256 = std::string(64, 'A'); },
       p + "skill_manifest_sha256: §0.6 violation — non-lowercase-hex char in " + std::string(16, 'A')},
      {"0x prefix", [](SkillImportManifest& m) { m.skill_manifest_sha256 = "0x" + std::string(62, 'a'); },
       p + "skill_manifest_sha256: §0.6 violation — `0x` prefix not allowed in canonical hex"},
      {"62 digits", [](SkillImportManifest& m) { m.skill_manifest_sha256 = std::string(62, 'a'); },
       p + "skill_manifest_sha256: §0.6 violation — expected 64 hex chars, got 62 (" + std::string(16, 'a') + ")"},
      {"shape-only date", [](SkillImportManifest& m) { m.import_timestamp = "2026-13-45T99:99:99.999Z"; }, ""},
      {"lower z", [](SkillImportManifest& m) { m.import_timestamp = "2026-01-15T12:34:56.789z"; },
       p + "import_timestamp: §0.5 violation — expected `Z` (UTC suffix) at position 23, got 'z'"},
      {"no fraction", [](SkillImportManifest& m) { m.import_timestamp = "2026-01-15T12:34:56Z"; },
       p + "import_timestamp: §0.5 violation — expected 24-char canonical form, got 20 (2026-01-15T12:34:56Z)"},
      {"slashes", [](SkillImportManifest& m) { m.import_timestamp = "2026/01/15T12:34:56.789Z"; },
       p + "import_timestamp: §0.5 violation — expected `-` at position 4, got '/'"},
      {"blank for T", [](SkillImportManifest& m) { m.import_timestamp = "2026-01-15 12:34:56.789Z"; },
       p + "import_timestamp: §0.5 violation — expected `T` at position 10, got ' '"},
      {"letter O", [](SkillImportManifest& m) { m.import_timestamp = "2O26-01-15T12:34:56.789Z"; },
       p + "import_timestamp: §0.5 violation — non-digit at position 1 ('O')"},
      {"valid_until offset", [](SkillImportManifest& m) { m.valid_until = "2026-01-15T12:34:56+00:00"; },
       p + "valid_until: §0.5 violation — expected 24-char canonical form, got 25 (2026-01-15T12:34:56+00:0)"},
      {"valid_until separator", [](SkillImportManifest& m) { m.valid_until = "2026-01-15T12:34:56,789Z"; },
       p + "valid_until: §0.5 violation — expected `.` (millisecond separator) at position 19, got ','"},
  };
  for (const auto& c : cases) {
    SkillImportManifest m = base_manifest();
    c.mutate(m);
    sign(m);
    EXPECT_EQ(error_of(to_json(m)), c.want.empty() ? "<accepted>" : c.want) << c.name;
  }
}

// Signs once and then alters copies without signing again, so each copy still carries the
// signature made for the original preimage.
TEST(SkillImport, SignatureBinding) {
  const std::string p = "Integrity check error: ";
  const std::string failed = p + "SkillImportManifest hybrid signature verification failed";
  SkillImportManifest m = base_manifest();
  sign(m);

  // Carried fields do not affect the verdict; reordering capabilities neither.
  for (auto mutate : std::initializer_list<void (*)(SkillImportManifest&)>{
           [](SkillImportManifest& x) { x.signature.key_id = "other"; },
           [](SkillImportManifest& x) { x.signature.classical_algorithm = "X"; },
           [](SkillImportManifest& x) { x.signature.pqc_algorithm = "Y"; },
           [](SkillImportManifest& x) { std::swap(x.capability_declaration[0], x.capability_declaration[1]); }}) {
    // Starting from the signed original each time keeps the changes from adding up.
    SkillImportManifest x = m;
    mutate(x);
    // The key id and the algorithm labels are not part of the preimage, and swapped capabilities
    // sort back to the same text, so the signed bytes stay the same.
    EXPECT_TRUE(verify(to_json(x)));
  }
  // Signed fields do.
  for (auto mutate : std::initializer_list<void (*)(SkillImportManifest&)>{
           [](SkillImportManifest& x) { x.source += "x"; }, [](SkillImportManifest& x) { x.signer_identity += "x"; },
           [](SkillImportManifest& x) { x.skill_manifest_sha256[0] = 'b'; },
           [](SkillImportManifest& x) { x.import_timestamp[0] = '3'; },
           [](SkillImportManifest& x) { x.capability_declaration.push_back("extra"); },
           [](SkillImportManifest& x) { x.capability_declaration.pop_back(); },
           [](SkillImportManifest& x) { x.valid_until = "2030-01-01T00:00:00.000Z"; }}) {
    SkillImportManifest x = m;
    mutate(x);
    // Each change still obeys the field rules, for example 'b' is a lower-case hex digit and '3' a
    // digit, so the check reached is the signature and not a format rule.
    EXPECT_EQ(error_of(to_json(x)), failed);
  }
  // A classical failure decides before the post-quantum half is decoded.
  SkillImportManifest bad = m;
  bad.signer_identity = "someone else";
  bad.signature.pqc = "not base64!";
  // Had the post-quantum half been decoded first, the message would be the one about invalid PQC
  // base64.
  EXPECT_EQ(error_of(to_json(bad)), failed);

  SkillImportManifest bad_b64 = m;
  // Two symbols without padding do not decode. The decoder's own detail follows the prefix, hence
  // starts_with.
  bad_b64.signature.classical = "AA";
  EXPECT_TRUE(error_of(to_json(bad_b64)).starts_with(p + "Invalid classical signature base64: "));
  SkillImportManifest short_sig = m;
  // This is well-formed base64 of 63 bytes, so decoding succeeds and the length check of Ed25519
  // refuses it.
  short_sig.signature.classical = base64_encode(Bytes(63, 1));
  EXPECT_EQ(error_of(to_json(short_sig)),
            p + "Ed25519 verification error: Invalid signature: Ed25519 signature must be 64 bytes, got 63");
  SkillImportManifest bad_pq = m;
  // A single symbol carries 6 bits, too few for a byte. The classical half is untouched and
  // passes, which is what lets the verifier get as far as this one.
  bad_pq.signature.pqc = "A===";
  EXPECT_TRUE(error_of(to_json(bad_pq)).starts_with(p + "Invalid PQC signature base64: "));
  // An ML-DSA-65 public key has 1952 bytes, so this span is one byte short. The Ed25519 key is
  // intact, and the error therefore comes from the second half.
  auto short_key = verify_skill_import_manifest(as_bytes(to_json(m)), steward().ed25519_public(),
                                                ByteSpan(steward().mldsa65_public()).first(1951));
  EXPECT_EQ(short_key.error().message(),
            p + "ML-DSA-65 verification error: Invalid public key: ML-DSA-65: could not convert slice to array");
  // Another steward's keys.
  static const TestSigner other(32);
  EXPECT_FALSE(verify_skill_import_manifest(as_bytes(to_json(m)), other.ed25519_public(), other.mldsa65_public()));
}

TEST(SkillImport, ReaderMessages) {
  SkillImportManifest m = base_manifest();
  sign(m);
  const std::string good = to_json(m);
  const std::string p = "Integrity check error: SkillImportManifest parse failed: ";

  std::string unknown = good;
  // Position 1 is just behind the opening brace. Unknown members are skipped whatever their
  // nesting, here and inside the signature object below.
  unknown.insert(1, R"("extra":{"deep":[1,{"x":null}]},)");
  EXPECT_TRUE(verify(unknown));
  std::string unknown_sig = good;
  unknown_sig.insert(unknown_sig.find("\"classical\""), R"("note":"hi",)");
  EXPECT_TRUE(verify(unknown_sig));

  // The array form reads like the object form.
  json::Value arr = json::Value::array();
  const json::Value obj = *json::parse(good);
  // The array form is positional: these five fields, then valid_until, then the signature, seven
  // elements in all.
  for (const char* k : {"source", "skill_manifest_sha256", "signer_identity", "import_timestamp", "capability_declaration"})
    arr.as_array().push_back(*obj.find(k));
  // Holds the sixth place for valid_until. Without it the signature would be read as the
  // timestamp.
  arr.as_array().push_back(json::Value());
  json::Value sig_arr = json::Value::array();
  // Copies the values in the order to_json set them, which has to be the field order of the
  // signature struct.
  for (const auto& member : obj.find("signature")->as_object()) sig_arr.as_array().push_back(member.value);
  arr.as_array().push_back(sig_arr);
  EXPECT_EQ(*verify(json::to_compact_string(arr)), m);

  struct Case {
    std::string text;
    std::string want;
  };
  std::string dup = good;
  // The added member makes the second `source` key end at column 28: the brace is column 1, the
  // first member with its comma fills 2 to 20, and the second key fills 21 to 28.
  dup.insert(1, R"("source":"local:x",)");
  std::string no_ts = good;
  {
    const auto at = no_ts.find("\"import_timestamp\"");
    // Erases the member through its following comma, which leaves valid JSON. This relies on the
    // timestamp value containing no comma.
    no_ts.erase(at, no_ts.find(',', at) - at + 1);
  }
  // Columns count from 1. After a complete manifest, a blank sits at size + 1 and the x at size +
  // 2. In the last case the eighth element stands at column 48 and is reported as trailing
  // characters, before the source \"a\" is ever held against the prefix rule.
  const Case cases[] = {
      {good + " x", p + "trailing characters at line 1 column " + std::to_string(good.size() + 2)},
      {good + " \n\t", ""},
      {dup, p + "duplicate field `source` at line 1 column 28"},
      {no_ts, p + "missing field `import_timestamp`"},
      {"[\"local:\"]", p + "invalid length 1, expected struct SkillImportManifest with 7 elements at line 1 column 10"},
      {"7", p + "invalid type: integer `7`, expected struct SkillImportManifest at line 1 column 1"},
      {R"({"source":5})", p + "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"capability_declaration":"x"})", p + "invalid type: string \"x\", expected a sequence at line 1 column 29"},
      {R"({"signature":true})", p + "invalid type: boolean `true`, expected struct ManifestSignature at line 1 column 17"},
      {"[[]]", p + "invalid type: sequence, expected a string at line 1 column 1"},
      // An unknown member's nesting counts: with the outer object, 127 levels
      // pass and a 128th fails, as anywhere else in the text.
      {"{\"deep\":" + std::string(126, '[') + std::string(126, ']') + "," + good.substr(1), ""},
      {"{\"deep\":" + std::string(127, '[') + std::string(127, ']') + "," + good.substr(1),
       p + "recursion limit exceeded"},
      {"{\"deep\":" + std::string(300, '[') + std::string(300, ']') + "," + good.substr(1),
       p + "recursion limit exceeded"},
      {"[\"a\",\"b\",\"c\",\"d\",[],null,[\"a\",\"b\",\"c\",\"d\",\"e\"],1]",
       p + "trailing characters at line 1 column 48"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.text);
    // An empty expectation needs its own branch, because starts_with is true for an empty prefix
    // and would let any error pass.
    if (c.want.empty()) {
      EXPECT_EQ(got, "<accepted>") << c.text;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.text.substr(0, 60) << "\n got: " << got;
    }
  }
}

}  // namespace
}  // namespace orvim::verify
