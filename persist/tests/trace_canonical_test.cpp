/*
 * Checks the canonical forms of a trace and the signatures made over them. A trace is read from
 * text, `canonical_trace_value` picks a form by the declared schema version, and a canonicalizer
 * turns that value into the bytes to sign or verify. The signature tests sign with fixed seeds,
 * then change one thing at a time in a copy of the trace. Signer and verifier must agree on both
 * the form and the canonicalizer, because either one changes the bytes.
 */
#include "persist/trace/canonical.hpp"
#include "persist/trace/signature.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::trace {
namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failed read the caller goes on with a default trace and the test is already marked failed.
CompleteTrace read_trace(const std::string& text) {
  auto r = read_complete_trace(text);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : CompleteTrace{};
}

std::string bytes_of(const json::Value& v) {
  std::string out;
  write_canonical_json_value(out, v);
  return out;
}

// A small trace: fields out of order, a non-ASCII text and a number whose
// spelling must survive, a component with its own agent_id_hash.
const std::string kTrace =
    "{\"trace_schema_version\":\"2.7.0\",\"trace_id\":\"t1\",\"thought_id\":\"th1\",\"agent_id_hash\":\"a1\","
    "\"started_at\":\"2025-01-01T00:00:00Z\",\"completed_at\":\"2025-01-01T00:00:01.50+02:00\","
    "\"trace_level\":\"detailed\",\"components\":[{\"component_type\":\"observation\",\"event_type\":"
    "\"THOUGHT_START\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"data\":{\"b\":\"\xC3\xA9\",\"a\":1.0},"
    "\"agent_id_hash\":\"c9\"}],\"signature\":\"s\",\"signature_key_id\":\"k\"}";

TEST(TraceCanonical, DigestsOfTheNineAndTwoFieldForms) {
  const TraceCanonicalDigests d = trace_canonical_digests(read_trace(kTrace));
  // The nine-field form drops the component's own agent_id_hash and writes the absent task_id as
  // null. The two-field form below does the opposite with the component's agent and has no version
  // in it. In both, the data keys are sorted, 1.0 keeps its spelling and the non-ASCII letter
  // becomes an escape.
  EXPECT_EQ(d.canonical_9field_bytes,
            R"({"agent_id_hash":"a1","completed_at":"2025-01-01T00:00:01.50+02:00","components":[{"component_type":)"
            R"("observation","data":{"a":1.0,"b":"\u00e9"},"event_type":"THOUGHT_START","timestamp":)"
            R"("2025-01-01T00:00:00Z"}],"started_at":"2025-01-01T00:00:00Z","task_id":null,"thought_id":"th1",)"
            R"("trace_id":"t1","trace_level":"detailed","trace_schema_version":"2.7.0"})");
  EXPECT_EQ(d.canonical_9field_sha256, "6bef0edd442ebf51a99743a7898abb2286c621a2a46a9cb5ecf1f14592e932b6");
  EXPECT_EQ(d.canonical_2field_bytes,
            R"({"components":[{"agent_id_hash":"c9","component_type":"observation","data":{"a":1.0,"b":"\u00e9"},)"
            R"("event_type":"THOUGHT_START","timestamp":"2025-01-01T00:00:00Z"}],"trace_level":"detailed"})");
  EXPECT_EQ(d.canonical_2field_sha256, "0a65956e19499101f70ca5302d61da2536d9a4c6da0db9520103a4a0186bcf10");

  // The digests take both forms whatever the trace declares.
  std::string legacy = kTrace;
  // The version is the first member of `kTrace`, so the first match for these five characters is
  // the right one.
  legacy.replace(legacy.find("2.7.0"), 5, "2.7.legacy");
  const TraceCanonicalDigests l = trace_canonical_digests(read_trace(legacy));
  EXPECT_EQ(l.canonical_2field_bytes, d.canonical_2field_bytes);
  EXPECT_NE(l.canonical_9field_bytes.find(R"("trace_schema_version":"2.7.legacy")"), std::string::npos);
}

TEST(TraceCanonical, ProfileFormInheritsTheTraceAgent) {
  // Uses one component with an agent and one without: the first must keep c9, the second must take
  // the trace's a1.
  std::string text = kTrace;
  text.replace(text.find("2.7.0"), 5, "2.7.9");
  // A second component without an agent of its own.
  text.replace(text.find("}],\"signature\""), 2,
               "},{\"component_type\":\"action\",\"event_type\":\"ACTION_RESULT\",\"timestamp\":"
               "\"2025-01-01T00:00:01Z\",\"data\":{}}]");
  CompleteTrace t = read_trace(text);
  auto v = canonical_trace_value(t);
  ASSERT_TRUE(v);
  const std::string bytes = bytes_of(*v);
  EXPECT_NE(bytes.find(R"([{"agent_id_hash":"c9","component_type":"observation")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"({"agent_id_hash":"a1","component_type":"action","data":{})"), std::string::npos) << bytes;
  // A missing profile is left out here and not refused; requiring one is the batch reader's job.
  // Once a profile is present, its empty region is written as null.
  EXPECT_EQ(bytes.find("deployment_profile"), std::string::npos);

  t.deployment_profile = DeploymentProfile{"r", "t", "d", "y", std::nullopt, "m"};
  t.trace_schema_version = "3.0.0";
  EXPECT_NE(bytes_of(*canonical_trace_value(t))
                .find(R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
                      R"("deployment_region":null,"deployment_trust_mode":"m","deployment_type":"y"})"),
            std::string::npos);
}

TEST(TraceCanonical, LegacyFormDropsBlanks) {
  std::string text = kTrace;
  text.replace(text.find("2.7.0"), 5, "2.7.legacy");
  // The length is counted in bytes, and the accented letter takes two. Blanks are removed from the
  // inside out: {"d":[]} loses its empty array, is then empty itself and goes as well. A null
  // inside an array is dropped too, but 0 and false are values and stay.
  text.replace(text.find("{\"b\":"), std::string("{\"b\":\"\xC3\xA9\",\"a\":1.0}").size(),
               R"({"a":null,"b":"","c":{"d":[]},"e":[null,1],"f":0,"g":false})");
  auto v = canonical_trace_value(read_trace(text));
  ASSERT_TRUE(v);
  EXPECT_EQ(bytes_of(*v),
            R"({"components":[{"agent_id_hash":"c9","component_type":"observation","data":{"e":[1],"f":0,"g":false},)"
            R"("event_type":"THOUGHT_START","timestamp":"2025-01-01T00:00:00Z"}],"trace_level":"detailed"})");
}

TEST(TraceCanonical, UnknownVersionsHaveNoForm) {
  CompleteTrace t = read_trace(kTrace);
  // Versions are compared as whole strings, so a trailing space, another case or a shortened
  // number finds no form.
  for (const char* version : {"2.7.1", "3.0", "", "3.0.0 ", "2.7.LEGACY"}) {
    t.trace_schema_version = version;
    auto v = canonical_trace_value(t);
    ASSERT_FALSE(v) << version;
    EXPECT_EQ(v.error().code(), "verify_unsupported_schema_version");
    EXPECT_EQ(v.error().message(), std::string("unsupported schema version for verify dispatch: ") + version);
  }
}

TEST(TraceCanonical, SchemaMajorAboveTwo) {
  struct Case {
    const char* version;
    bool above;
  };
  // The text before the first dot must be a number that fits 32 unsigned bits, with an optional
  // plus sign: 4294967295 passes and 4294967296 does not. Text without a dot or without digits
  // before it answers false, not an error.
  for (const Case& c : {Case{"3.0.0", true}, Case{"+3.1", true}, Case{"10.0", true}, Case{"4294967295.0", true},
                        Case{"2.7.9", false}, Case{"2.7.legacy", false}, Case{"3", false}, Case{"-3.0", false},
                        Case{"x.0", false}, Case{".3", false}, Case{"+.3", false}, Case{"3x.0", false},
                        Case{"99999999999.0", false}, Case{"4294967296.0", false}, Case{"", false}}) {
    EXPECT_EQ(schema_major_above_2(c.version), c.above) << c.version;
  }
}

// A trace signed by an Ed25519 seed over its shape in `canonicalizer`'s form,
// with the ML-DSA-65 half over those bytes and the Ed25519 signature.
struct SignedTrace {
  CompleteTrace trace;
  Bytes ed_public;
  std::string ed_public_b64;
};

// `t` must declare a version that has a canonical form, since the result is dereferenced
// unchecked. The signature fields are not part of that form, so filling them in afterwards does
// not change the signed bytes.
SignedTrace sign_trace(CompleteTrace t, const Canonicalizer& canonicalizer, bool with_pq) {
  const Bytes seed(32, 7);
  SignedTrace out;
  out.ed_public = *crypto::ed25519_public_key(seed);
  out.ed_public_b64 = base64_encode(out.ed_public);
  const std::string bytes = *canonicalizer.canonicalize_value(*canonical_trace_value(t));
  const Bytes sig = *crypto::ed25519_sign(seed, as_bytes(bytes));
  t.signature = base64_encode(sig);
  if (with_pq) {
    const auto pq = *crypto::mldsa65_keypair_from_seed(Bytes(32, 9));
    // The second signature covers the message followed by the raw 64 bytes of the first, not its
    // base64 text, which ties the two halves together.
    Bytes bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), sig.begin(), sig.end());
    t.signature_ml_dsa_65 = base64_encode(crypto::mldsa65_sign(pq, bound));
    t.pubkey_ml_dsa_65 = base64_encode(crypto::mldsa65_public_key_bytes(pq));
  }
  out.trace = std::move(t);
  return out;
}

TEST(TraceCanonical, ClassicalSignatureCheck) {
  const SignedTrace s = sign_trace(read_trace(kTrace), PythonJsonDumpsCanonicalizer{}, false);
  ASSERT_TRUE(verify_trace_signature(s.trace, s.ed_public));

  // The same signature in the URL-safe alphabet, with or without padding.
  const Bytes raw = *base64_decode(s.trace.signature);
  // Verification tries several base64 alphabets, so the spelling of the signature may vary while
  // its bytes must not.
  for (const std::string& text : {base64url_encode_unpadded(raw), base64url_encode_padded(raw)}) {
    CompleteTrace t = s.trace;
    t.signature = text;
    EXPECT_TRUE(verify_trace_signature(t, s.ed_public)) << text;
  }

  struct Case {
    const char* name;
    // A std::function and not a function pointer, because some of the changes capture `short_sig`.
    std::function<void(CompleteTrace&)> change;
    VerifyErrorKind kind;
    std::string message;
  };
  const Bytes short_sig(63, 1);
  const std::vector<Case> cases = {
      {"tampered content", [](CompleteTrace& t) { t.trace_id = "t2"; }, VerifyErrorKind::SignatureMismatch,
       "signature mismatch"},
      {"63-byte signature", [&](CompleteTrace& t) { t.signature = base64_encode(short_sig); },
       VerifyErrorKind::InvalidSignature, "invalid signature encoding: expected 64-byte signature, got 63"},
      // The version is looked at only once the signature has decoded.
      {"unsupported version", [](CompleteTrace& t) { t.trace_schema_version = "2.7.1"; },
       VerifyErrorKind::UnsupportedSchemaVersion, "unsupported schema version for verify dispatch: 2.7.1"},
      {"bad version and bad signature",
       [&](CompleteTrace& t) {
         t.trace_schema_version = "3.0";
         t.signature = base64_encode(short_sig);
       },
       VerifyErrorKind::InvalidSignature, "invalid signature encoding: expected 64-byte signature, got 63"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of the signed trace, so changes do not add up.
    CompleteTrace t = s.trace;
    c.change(t);
    auto r = verify_trace_signature(t, s.ed_public);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  // Text no decoder takes reports the last decoder's error.
  CompleteTrace t = s.trace;
  t.signature = "not base64!";
  auto r = verify_trace_signature(t, s.ed_public);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VerifyErrorKind::InvalidSignature);
  EXPECT_EQ(r.error().detail, base64url_decode_padded("not base64!").error().message);

  // A standard-alphabet signature without its padding decodes only while it
  // holds neither '+' nor '/'.
  std::string unpadded = s.trace.signature;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  t.signature = unpadded;
  // The 64 signature bytes encode to 88 characters, two of them padding. Whether the remaining 86
  // hold '+' or '/' depends on the signature, so the expected result is worked out from the text.
  const bool url_safe_text = unpadded.find_first_of("+/") == std::string::npos;
  EXPECT_EQ(verify_trace_signature(t, s.ed_public).has_value(), url_safe_text);

  // A small-order key never verifies (the identity point and R = identity,
  // S = 0 satisfy the plain equation for every message).
  Bytes identity(32, 0);
  // The identity point is encoded as y = 1 with the low byte first, hence a 1 followed by zeros.
  // The same encoding serves as R in the first half of `forged`, and the zeros after it are S.
  identity[0] = 1;
  Bytes forged(64, 0);
  forged[0] = 1;
  t = s.trace;
  t.signature = base64_encode(forged);
  auto small = verify_trace_signature(t, identity);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, VerifyErrorKind::SignatureMismatch);
}

TEST(TraceCanonical, HybridSignatureCheck) {
  const PythonJsonDumpsCanonicalizer persistence;
  const Rfc8785Canonicalizer jcs;
  const SignedTrace s = sign_trace(read_trace(kTrace), persistence, true);
  auto ok = verify_trace_hybrid(s.trace, persistence, s.ed_public_b64, verify::HybridPolicy::strict());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->name(), "hybrid_verified");
  // The persistence form keeps "1.0"; RFC 8785 writes 1, so the other
  // canonicalizer's bytes are not what was signed.
  auto other = verify_trace_hybrid(s.trace, jcs, s.ed_public_b64, verify::HybridPolicy::strict());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, verify::HybridVerifyErrorKind::Crypto);

  std::string v3 = kTrace;
  v3.replace(v3.find("2.7.0"), 5, "3.0.0");
  const SignedTrace s3 = sign_trace(read_trace(v3), jcs, true);
  // The caller passes the canonicalizer; a 3.0.0 trace verifies here because it was signed with
  // the same one.
  EXPECT_TRUE(verify_trace_hybrid(s3.trace, jcs, s3.ed_public_b64, verify::HybridPolicy::strict()));

  CompleteTrace t = s.trace;
  t.trace_schema_version = "9.9";
  auto bad_version = verify_trace_hybrid(t, persistence, s.ed_public_b64, verify::HybridPolicy::strict());
  ASSERT_FALSE(bad_version);
  // The hybrid check has no kind of its own for an unsupported version: it reports Crypto and
  // carries the cause in the message, unlike the classical check above.
  EXPECT_EQ(bad_version.error().kind, verify::HybridVerifyErrorKind::Crypto);
  EXPECT_EQ(bad_version.error().message, "crypto: canonicalize: unsupported schema version for verify dispatch: 9.9");

  const SignedTrace classical = sign_trace(read_trace(kTrace), persistence, false);
  auto pending = verify_trace_hybrid(classical.trace, persistence, classical.ed_public_b64,
                                     verify::HybridPolicy::strict());
  ASSERT_FALSE(pending);
  // A missing ML-DSA-65 half is told apart from a wrong one. Under the fallback policy the same
  // trace passes, but the result's name shows that only the Ed25519 half was checked.
  EXPECT_EQ(pending.error().kind, verify::HybridVerifyErrorKind::PendingRejected);
  auto fallback = verify_trace_hybrid(classical.trace, persistence, classical.ed_public_b64,
                                      verify::HybridPolicy::ed25519_fallback());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->name(), "ed25519_fallback");
}

}  // namespace
}  // namespace orvim::persist::trace
