// The envelope's text and value forms, its reader's refusals, and hybrid
// signing of envelopes.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "edge/core/identity.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::edge::testing {
namespace {

// Builds the unsigned envelope that the tests below edit as text or sign: a ContentFetch from
// edge-a to edge-b. Its signature is empty and its optional members are unset, so a test can add
// one without meeting a member of the same name. A failed build is recorded by the EXPECT, which
// does not stop the function before the dereference.
EdgeEnvelope sample() {
  auto env = EdgeEnvelope::make_unsigned(MessageType::ContentFetch, "edge-a", "edge-b",
                                         ContentFetchBody{std::string(64, 'a'), ResponseHint{1024, true}});
  EXPECT_TRUE(env.has_value());
  return *env;
}

TEST(Envelope, TextFormKeepsFieldOrderBodyCharactersAndOmitsAbsentOptionals) {
  EdgeEnvelope env = sample();
  // Body keys in byte order at every level.
  EXPECT_EQ(env.body, "{\"response_hint\":{\"max_body_bytes\":1024,\"prefer_chunked\":true},\"sha256\":\"" +
                          std::string(64, 'a') + "\"}");
  // The high four bits of byte 6 and the top two bits of byte 8 (binary 10) are the version and
  // variant marks of a version 4 UUID, so the 16 nonce bytes must keep that layout.
  EXPECT_EQ(env.nonce[6] >> 4, 4);
  EXPECT_EQ(env.nonce[8] >> 6, 2);
  const std::string text = env.to_json_text();
  EXPECT_TRUE(text.starts_with("{\"edge_schema_version\":\"v1_0_0\",\"signing_key_id\":\"edge-a\","
                               "\"destination_key_id\":\"edge-b\",\"message_type\":\"ContentFetch\",\"sent_at\":\""));
  // An unset optional leaves no key behind, not even one with a null value. Searching the whole
  // text for "null" works because nothing else in the sample contains that word.
  EXPECT_EQ(text.find("signature_pqc"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  // An unsigned envelope still writes its signature, as an empty string, and with no optionals set
  // it is the last member. The tests below rely on both: they replace that empty member, or insert
  // new ones just before the closing brace.
  EXPECT_TRUE(text.ends_with(",\"signature\":\"\"}"));

  // A body read with inner whitespace is held and written back unchanged.
  std::string spaced = text;
  // The 7 skips the characters of "body" with its quotes and colon, landing on the value's first
  // character. Replacing env.body.size() characters removes exactly the old value because the body
  // is written out as it is held.
  spaced.replace(spaced.find("\"body\":") + 7, env.body.size(), "{ \"sha256\" : \"ab\" }");
  auto back = EdgeEnvelope::from_json_text(spaced);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->body, "{ \"sha256\" : \"ab\" }");
  EXPECT_EQ(back->to_json_text(), spaced);

  // One optional of each shape is set: a tagged scope, a digest and a scope with a class. The two
  // scopes have their exact text checked, while in_reply_to is covered only by the round trip,
  // which must reproduce the full text.
  env.cohort_scope = CohortScope::cohort("alpha");
  env.in_reply_to = Digest32{};
  env.key_boundary_scope = KeyBoundaryScope{KeyBoundaryScope::Kind::DataClass, "pii"};
  const std::string full = env.to_json_text();
  EXPECT_NE(full.find("\"cohort_scope\":{\"kind\":\"cohort\",\"cohort_id\":\"alpha\"}"), std::string::npos);
  EXPECT_NE(full.find("\"key_boundary_scope\":{\"kind\":\"data_class\",\"class\":\"pii\"}"), std::string::npos);
  auto again = EdgeEnvelope::from_json_text(full);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->to_json_text(), full);
}

TEST(Envelope, ReaderRefusals) {
  const std::string good = sample().to_json_text();
  // Edits a copy of the good text, so each case differs from a readable envelope in one place.
  // Only the first occurrence of `from` changes, and it must exist: otherwise find returns npos
  // and std::string::replace throws std::out_of_range.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string message_prefix;
  };
  // Where a value is swapped, the old one is kept as the value of an extra member so that the text
  // stays valid JSON: the nonce case yields "nonce":[1],"x":<old nonce>, and the nesting case
  // moves the old body under "b". The 200 brackets are balanced too, so depth is the only thing
  // wrong with them.
  const Case cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct EdgeEnvelope"},
      {"{}", "missing field `edge_schema_version`"},
      {replaced("\"nonce\":", "\"nonce\":[1],\"x\":"), "invalid length 1, expected 16 bytes"},
      {replaced("\"signature\":\"\"", "\"signature\":\"\",\"signature\":\"\""), "duplicate field `signature`"},
      {replaced("ContentFetch", "Contentfetch"), "unknown variant `Contentfetch`"},
      // A repeated tag or field inside a scope is refused, not read as its last value.
      {replaced("\"signature\":\"\"", "\"signature\":\"\",\"cohort_scope\":{\"kind\":\"cohort\",\"kind\":\"public\"}"),
       "duplicate field `kind`"},
      {replaced("\"signature\":\"\"",
                "\"signature\":\"\",\"cohort_scope\":{\"kind\":\"cohort\",\"cohort_id\":\"a\",\"cohort_id\":\"b\"}"),
       "duplicate field `cohort_id`"},
      {replaced("\"signature\":\"\"",
                "\"signature\":\"\",\"key_boundary_scope\":{\"kind\":\"tenant\",\"tenant_id\":\"t\",\"kind\":\"process\"}"),
       "duplicate field `kind`"},
      {replaced("\"signature\":\"\"",
                "\"signature\":\"\",\"key_boundary_scope\":{\"class\":\"a\",\"kind\":\"data_class\",\"class\":\"b\"}"),
       "duplicate field `class`"},
      {"[\"v1_0_0\",\"a\",\"b\"]", "invalid length 3, expected struct EdgeEnvelope with 13 elements"},
      {good + "x", "trailing characters"},
      {replaced("\"body\":{", "\"body\":" + std::string(200, '[') + std::string(200, ']') + ",\"b\":{"),
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = EdgeEnvelope::from_json_text(c.text);
    // This has to be an ASSERT, since the next line reads the error, which exists only after a
    // refusal. A wrong message, by contrast, lets the remaining cases run.
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 80);
    EXPECT_TRUE(r.error().text().starts_with(c.message_prefix)) << r.error().text();
  }
  // Both a missing nonce and body: the first in field order is named.
  std::string no_nonce = good;
  const auto n0 = no_nonce.find(",\"nonce\":");
  // The cut starts at the comma before "nonce" and ends just ahead of the comma before
  // "signature", so the body lying between goes as well and the remaining members are still joined
  // by one comma.
  no_nonce.erase(n0, no_nonce.find(",\"signature\"") - n0);
  EXPECT_TRUE(EdgeEnvelope::from_json_text(no_nonce).error().text().starts_with("missing field `nonce`"));
  // Unknown members are skipped; null optionals are none.
  auto extra = EdgeEnvelope::from_json_text(replaced("\"signature\":\"\"", "\"signature\":\"\",\"zz\":[{}],\"cohort_scope\":null"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_FALSE(extra->cohort_scope.has_value());
  // Inside a scope only "kind" and the field must be single; other members,
  // repeated or not, are ignored, and member order carries no meaning.
  auto scoped = EdgeEnvelope::from_json_text(replaced(
      "\"signature\":\"\"", "\"signature\":\"\",\"cohort_scope\":{\"x\":1,\"cohort_id\":\"c\",\"x\":2,\"kind\":\"cohort\"}"));
  ASSERT_TRUE(scoped.has_value()) << scoped.error().text();
  // Reaching cohort "c" here shows that cohort_id may come before the kind that gives it meaning,
  // so the reader cannot decide on members strictly as they arrive.
  EXPECT_EQ(scoped->cohort_scope, CohortScope::cohort("c"));
}

// An envelope may hold 128 levels of arrays and objects, its own object
// included; the 129th is refused.
TEST(Envelope, NestingOfUpTo128LevelsIsRead) {
  const EdgeEnvelope env = sample();
  // Puts `levels` nested empty arrays in place of the body. The envelope's own object adds one
  // level, so 127 arrays make 128 and are read, while 128 arrays make 129 and are refused.
  const auto with_body_levels = [&](int levels) {
    std::string t = env.to_json_text();
    t.replace(t.find("\"body\":") + 7, env.body.size(), std::string(levels, '[') + std::string(levels, ']'));
    return EdgeEnvelope::from_json_text(t);
  };
  auto deepest = with_body_levels(127);
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text();
  EXPECT_EQ(deepest->body, std::string(127, '[') + std::string(127, ']'));
  EXPECT_TRUE(envelope_signing_bytes(*deepest).has_value());  // its value form is signable too
  auto deeper = with_body_levels(128);
  ASSERT_FALSE(deeper.has_value());
  EXPECT_TRUE(deeper.error().text().starts_with("recursion limit exceeded")) << deeper.error().text();
}

TEST(Envelope, HybridSignatureCoversCanonicalBytesAndTheClassicalSignature) {
  Signers s;
  auto id = identity_of(s.a, 2);
  EdgeEnvelope env = sample();
  // Taken before signing, so that the same bytes can be compared with those computed once both
  // signatures are filled in, and then used to verify each half.
  const std::string before = *envelope_signing_bytes(env);
  ASSERT_TRUE(sign_envelope(*id, env).has_value());
  // Signatures are held as padded base64. An Ed25519 signature of 64 bytes takes 22 groups of 4
  // characters, which is 88; an ML-DSA-65 signature of 3309 bytes takes 1103 groups, which is
  // 4412.
  EXPECT_EQ(env.signature.size(), 88u);
  ASSERT_TRUE(env.signature_pqc.has_value());
  EXPECT_EQ(env.signature_pqc->size(), 4412u);
  EXPECT_EQ(*envelope_signing_bytes(env), before);  // signatures are outside the signed bytes

  const Bytes ed = *base64_decode(env.signature);
  const Bytes pq = *base64_decode(*env.signature_pqc);
  const Bytes ed_pub = *id->signer->public_key();
  const Bytes pq_pub = *id->pqc_signer->public_key();
  EXPECT_TRUE(*crypto::verify_ed25519(ed_pub, as_bytes(before), ed));
  // The post-quantum half signs the canonical bytes followed by the 64 raw bytes of the classical
  // signature, not its base64 text. The classical signature must therefore be made first, and
  // replacing it invalidates the post-quantum one. The check against `before` alone fails, which
  // proves the binding.
  Bytes both(before.begin(), before.end());
  both.insert(both.end(), ed.begin(), ed.end());
  EXPECT_TRUE(*crypto::mldsa65_verify(pq_pub, both, pq));
  EXPECT_FALSE(*crypto::mldsa65_verify(pq_pub, as_bytes(before), pq));

  // Any covered field changed afterwards breaks the classical half.
  env.cohort_scope = CohortScope::family();
  // `ed` is still the old signature; only the signed bytes are computed anew. They now include a
  // cohort_scope that was absent at signing, so adding an optional counts as a change just as
  // editing a field does.
  EXPECT_FALSE(*crypto::verify_ed25519(ed_pub, as_bytes(*envelope_signing_bytes(env)), ed));

  // Without a post-quantum key the hash covers the classical key alone.
  const auto h1 = identity::identity_hash(ed_pub, std::nullopt);
  const auto h2 = identity::identity_hash(ed_pub, ByteSpan(pq_pub));
  EXPECT_NE(h1, h2);
  const auto d = crypto::sha256(ed_pub);
  // With the classical key alone the identity hash is plain SHA-256 of the raw public key. Mixing
  // anything more into that form would change the hash of every identity that has no post-quantum
  // key.
  EXPECT_TRUE(std::equal(h1.begin(), h1.end(), d.begin()));
}

TEST(Records, WitnessIsRewrittenCompactWithoutChangingTheSignedBytes) {
  // Unlike the body, a witness is not kept as written. Its payload loses whitespace and gets
  // sorted keys, though 1.50 keeps its digits, and its time is converted to UTC: 02:00:00.250 at
  // +02:00 becomes 00:00:00.250Z.
  std::string text = sample().to_json_text();
  text.insert(text.size() - 1,
              ",\"testimonial_witness\":{\"kind\":\"\",\"payload\":{ \"b\" : 1.50 , \"a\" : [ ] },"
              "\"issuer_key_id\":\"k\",\"issued_at\":\"2026-01-01T02:00:00.250+02:00\"}");
  auto env = EdgeEnvelope::from_json_text(text);
  ASSERT_TRUE(env.has_value()) << env.error().text();
  const std::string rewritten = env->to_json_text();
  EXPECT_NE(rewritten.find("\"testimonial_witness\":{\"kind\":\"\",\"payload\":{\"a\":[],\"b\":1.50},"
                           "\"issuer_key_id\":\"k\",\"issued_at\":\"2026-01-01T00:00:00.250Z\"}"),
            std::string::npos)
      << rewritten;
  // Both sides derive from the same text, so nonce and sent_at agree and only the witness's
  // spelling differs. Equal signing bytes mean that a signature over the received form still holds
  // after the envelope is written out again.
  EXPECT_EQ(*envelope_signing_bytes(*env), *envelope_signing_bytes(*EdgeEnvelope::from_json_text(rewritten)));
  std::string no_time = sample().to_json_text();
  no_time.insert(no_time.size() - 1, ",\"testimonial_witness\":{\"kind\":\"x\",\"payload\":1,\"issuer_key_id\":\"k\"}");
  EXPECT_TRUE(EdgeEnvelope::from_json_text(no_time).error().text().starts_with("missing field `issued_at`"));
}

TEST(Records, AnnounceAttestation) {
  // The epoch is 2^64 - 1, the largest unsigned 64-bit value. Passing through a double would round
  // it to 2^64, so the exact digits in the text and the equal value read back show that it stays
  // an integer throughout.
  const AnnounceAttestation a{"dHJhbnNwb3J0", "edge-a", "ZmVk", 18446744073709551615ULL, "c2ln"};
  const std::string text = a.to_json();
  EXPECT_EQ(text,
            "{\"transport_identity_pubkey\":\"dHJhbnNwb3J0\",\"federation_key_id\":\"edge-a\","
            "\"federation_pubkey_ed25519_base64\":\"ZmVk\",\"epoch\":18446744073709551615,\"signature\":\"c2ln\"}");
  EXPECT_EQ(*AnnounceAttestation::from_json(as_bytes(text)), a);
  std::string versioned = text;
  // Position 1 is just after the opening brace, so the unknown member comes first. The reader must
  // skip it and still produce an equal attestation.
  versioned.insert(1, "\"version\":2,");
  EXPECT_EQ(*AnnounceAttestation::from_json(as_bytes(versioned)), a);
  // A negative number, a fraction and a quoted number each replace the 20 digits of the epoch;
  // none is converted to an integer.
  for (std::string_view bad : {"-1", "1.5", "\"1\""}) {
    std::string t = text;
    t.replace(t.find("18446744073709551615"), 20, bad);
    EXPECT_FALSE(AnnounceAttestation::from_json(as_bytes(t)).has_value()) << bad;
  }
  EXPECT_TRUE(AnnounceAttestation::from_json(as_bytes("[\"a\",\"b\"]"))
                  .error()
                  .text()
                  .starts_with("invalid length 2, expected struct AnnounceAttestation with 5 elements"));
}

TEST(Scope, TaggedFormsAndRefusals) {
  // The JSON text itself must parse, as the result is dereferenced unchecked. The refusals tested
  // here therefore come from from_json_value.
  auto parse = [](std::string_view t) { return CohortScope::from_json_value(*json::parse(t)); };
  // A kind without a field ignores the other members, even a cohort_id of the wrong type. The tag
  // is "self", although the function is called self_only; the text "self_only" is refused below.
  EXPECT_EQ(*parse("{\"kind\":\"self\",\"cohort_id\":1}"), CohortScope::self_only());
  EXPECT_EQ(*parse("{\"cohort_id\":\"c\",\"kind\":\"cohort\"}"), CohortScope::cohort("c"));
  EXPECT_EQ(parse("{\"kind\":\"cohort\"}").error().text(), "missing field `cohort_id`");
  EXPECT_EQ(parse("{\"kind\":\"self_only\"}").error().text(),
            "unknown variant `self_only`, expected one of `public`, `self`, `family`, `cohort`");
  EXPECT_TRUE(parse("3").error().text().starts_with("invalid type: integer `3`, expected internally tagged enum CohortScope"));
  // With no audience given, the flag chooses between family and self. A given audience becomes the
  // cohort's id.
  EXPECT_EQ(CohortScope::default_for_audience(std::nullopt, true), CohortScope::family());
  EXPECT_EQ(CohortScope::default_for_audience(std::string(), false), CohortScope::cohort(""));
  EXPECT_EQ(CohortScope::default_for_audience(std::nullopt, false), CohortScope::self_only());
}

// The array form: the tag text, then the field's value when the value has one.
TEST(Scope, ArrayFormReadsLikeTheObjectForm) {
  auto cohort = [](std::string_view t) { return CohortScope::from_json_value(*json::parse(t)); };
  auto boundary = [](std::string_view t) { return KeyBoundaryScope::from_json_value(*json::parse(t)); };
  EXPECT_EQ(*cohort("[\"cohort\",\"alpha\"]"), CohortScope::cohort("alpha"));
  EXPECT_EQ(*cohort("[\"family\"]"), CohortScope::family());
  // A tag without a field ignores further elements, whereas one with a field demands exactly one,
  // as the cases below show.
  EXPECT_EQ(*cohort("[\"public\",1,2]"), CohortScope::public_scope());
  EXPECT_EQ(*boundary("[\"data_class\",\"\"]"), (KeyBoundaryScope{KeyBoundaryScope::Kind::DataClass, ""}));
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The length in these messages leaves out the tag: ["cohort"] counts as 0 and ["cohort","a","b"]
  // as 2. Here the whole message is compared, not just its beginning.
  for (const Case& c : std::initializer_list<Case>{
           {"[]", "missing field `kind`"},
           {"[\"cohort\"]", "invalid length 0, expected struct variant CohortScope::Cohort with 1 element"},
           {"[\"cohort\",\"a\",\"b\"]", "invalid length 2, expected struct variant CohortScope::Cohort with 1 element"},
           {"[\"cohort\",7]", "invalid type: integer `7`, expected a string"},
           {"[\"self_only\"]", "unknown variant `self_only`, expected one of `public`, `self`, `family`, `cohort`"},
       }) {
    auto r = cohort(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  EXPECT_EQ(boundary("[\"tenant\"]").error().text(),
            "invalid length 0, expected struct variant KeyBoundaryScope::Tenant with 1 element");
  // Inside an envelope the array form reads and is written back as the object.
  EdgeEnvelope env = *EdgeEnvelope::make_unsigned(MessageType::InlineText, "a", "b", InlineTextBody{"hi"});
  std::string text = env.to_json_text();
  // Inserted before the closing brace, the scope becomes the envelope's last member. Only the
  // object form is ever written, so the text read in is not reproduced exactly, although the
  // scope's value is the same.
  text.insert(text.size() - 1, ",\"cohort_scope\":[\"cohort\",\"alpha\"]");
  auto back = EdgeEnvelope::from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->cohort_scope, CohortScope::cohort("alpha"));
  EXPECT_NE(back->to_json_text().find("\"cohort_scope\":{\"kind\":\"cohort\",\"cohort_id\":\"alpha\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace orvim::edge::testing
