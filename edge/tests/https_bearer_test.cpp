// The bearer-token check: one table of tokens that must be accepted or
// refused with their exact refusal, over an in-memory key source.
#include "edge/tests/https_support.hpp"
#include "edge/transport/https/bearer.hpp"

namespace orvim::edge::testing {
namespace {

using transport::https::BearerSettings;
using transport::https::check_bearer_token;

// Feeds signed tokens to the bearer check at a fixed clock and compares the resulting key id or
// refusal text. Tokens are built by `claims` and sign_jwt from fixed seeds, and BearerFixture
// registers the matching public keys in an in-memory source that can also revoke keys, fail
// lookups and count them. The table covers header parsing, signature, times, issuer and audience;
// the later tests cover what needs a changed key source. Since the time is passed in and is never
// read from the system clock, the limits can be tested to the second or nanosecond.
constexpr std::int64_t kNow = 1'800'000'000;

// Built anew in each test, so a revocation, a forced failure or a lookup count does not leak into
// another.
struct BearerFixture {
  Bytes alice_seed = Bytes(32, 0x11);
  Bytes bob_seed = Bytes(32, 0x22);
  Bytes mallory_seed = Bytes(32, 0x33);
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  BearerFixture() {
    keys->add("alice-abcdefghij", ed_public(alice_seed));
    keys->add("bob-abcdefghij", ed_public(bob_seed));
    keys->add("carol-revoked", ed_public(mallory_seed));
    // The key stays registered after this, so a refusal comes from its revocation and not from a
    // missing row.
    keys->revoke("carol-revoked");
  }
};

// `extra` is pasted in unescaped after exp, so it must start with a comma and hold whole members,
// for example `,"nbf":1800000120`. Repeating a name there is how a duplicate claim is made.
std::string claims(const std::string& iss, std::int64_t iat, std::int64_t exp, const std::string& extra = "") {
  return R"({"iss":")" + iss + R"(","sub":"edge","iat":)" + std::to_string(iat) + R"(,"exp":)" + std::to_string(exp) +
         extra + "}";
}

const std::string kAliceHeader = R"({"alg":"EdDSA","typ":"JWT","kid":"alice-abcdefghij"})";

TEST(HttpsBearer, AcceptAndRefuseTable) {
  BearerFixture f;
  // Lives 310 seconds in all, well below the 3600 limit, and carries no aud, which the audience
  // case relies on.
  const std::string good = sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow - 10, kNow + 300), f.alice_seed);
  // Assembled by hand because the algorithm named is not the one sign_jwt signs with. The
  // signature is filler: the algorithm must be refused whatever it holds.
  const std::string hs256 = base64url_encode_unpadded(as_bytes(std::string(R"({"alg":"HS256","kid":"alice-abcdefghij"})"))) +
                            "." + base64url_encode_unpadded(as_bytes(claims("alice-abcdefghij", kNow, kNow + 60))) +
                            "." + base64url_encode_unpadded(Bytes(32, 1));
  std::string flipped = good;
  // The fifth character from the end carries six real signature bits, while the last of the 86
  // characters of a 64-byte signature carries just two. The choice between A and B ensures that
  // the character changes.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    // Empty means the request had no such header at all, which has a refusal of its own.
    std::optional<std::string> authorization;
    // Empty means no audience is demanded, and then a token's aud is ignored.
    std::optional<std::string> audience;
    std::string expected;  // "" = accepted as alice
  };
  // The time cases sit close to the limits: expiry 59 seconds ago passes and 61 is refused, and a
  // lifetime of 3601 seconds is one over. The case without sub also has a lifetime far beyond 3600
  // seconds, so its expected text fixes that missing claims are reported first. The crit case is
  // otherwise valid, which shows that an unsupported critical header is refused and not skipped.
  const std::vector<Case> cases = {
      {"valid", "Bearer " + good, std::nullopt, ""},
      {"no header", std::nullopt, std::nullopt, "missing Authorization header"},
      {"lower-case scheme", "bearer " + good, std::nullopt, "Authorization header missing Bearer scheme"},
      {"no space", "Bearer", std::nullopt, "Authorization header missing Bearer scheme"},
      {"non-ASCII before scheme", "Bearer \x80" + good, std::nullopt, "Authorization header not ASCII"},
      {"header without kid",
       "Bearer " + sign_jwt(R"({"alg":"EdDSA"})", claims("alice-abcdefghij", kNow, kNow + 60), f.alice_seed),
       std::nullopt, "jwt header missing kid"},
      {"garbage header", "Bearer !!!.x.y", std::nullopt, "jwt header decode: header base64: invalid_character"},
      {"unknown kid",
       "Bearer " + sign_jwt(R"({"alg":"EdDSA","kid":"nobody"})", claims("nobody", kNow, kNow + 60), f.alice_seed),
       std::nullopt, "federation_keys row missing for kid=nobody"},
      {"bad signature (flipped byte)", "Bearer " + flipped, std::nullopt, "jwt decode: InvalidSignature"},
      {"signed by another key",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 60), f.bob_seed), std::nullopt,
       "jwt decode: InvalidSignature"},
      {"HS256", "Bearer " + hs256, std::nullopt, "jwt decode: InvalidAlgorithm"},
      {"expired 59 s ago (leeway)",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow - 600, kNow - 59), f.alice_seed),
       std::nullopt, ""},
      {"expired 61 s ago",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow - 600, kNow - 61), f.alice_seed),
       std::nullopt, "jwt decode: ExpiredSignature"},
      {"not yet valid (nbf)",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 600, ",\"nbf\":" + std::to_string(kNow + 120)),
                            f.alice_seed),
       std::nullopt, "jwt decode: ImmatureSignature"},
      {"issued in the future",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow + 300, kNow + 600), f.alice_seed),
       std::nullopt, "jwt decode: token issued in the future"},
      {"too long-lived",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 3601), f.alice_seed), std::nullopt,
       "jwt decode: token lifetime exceeds 3600s"},
      {"no sub",
       "Bearer " + sign_jwt(kAliceHeader, R"({"iss":"alice-abcdefghij","iat":1,"exp":)" + std::to_string(kNow) + "}",
                            f.alice_seed),
       std::nullopt, "jwt decode: missing required claim sub"},
      {"exp as text",
       "Bearer " + sign_jwt(kAliceHeader, R"({"iss":"alice-abcdefghij","sub":"s","iat":1,"exp":"9"})", f.alice_seed),
       std::nullopt, "jwt decode: claim exp is not an integer"},
      {"repeated exp",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 60, ",\"exp\":99999999999"),
                            f.alice_seed),
       std::nullopt, "jwt decode: claims repeats member exp"},
      {"iss names another key",
       "Bearer " + sign_jwt(kAliceHeader, claims("bob-abcdefghij", kNow, kNow + 60), f.alice_seed), std::nullopt,
       "jwt iss=bob-abcdefghij does not match kid=alice-abcdefghij"},
      {"aud ignored without audience",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 60, ",\"aud\":\"elsewhere\""),
                            f.alice_seed),
       std::nullopt, ""},
      {"audience required and missing", "Bearer " + good, std::string("edge-b"), "jwt decode: InvalidAudience"},
      {"wrong audience",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 60, ",\"aud\":\"edge-c\""),
                            f.alice_seed),
       std::string("edge-b"), "jwt decode: InvalidAudience"},
      {"right audience",
       "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 60, ",\"aud\":\"edge-b\""),
                            f.alice_seed),
       std::string("edge-b"), ""},
      {"crit header", "Bearer " + sign_jwt(R"({"alg":"EdDSA","kid":"alice-abcdefghij","crit":["x"]})",
                                           claims("alice-abcdefghij", kNow, kNow + 60), f.alice_seed),
       std::nullopt, "jwt header decode: header crit is not supported"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure. An ASSERT ends the whole test, so cases after a failed one
    // do not run.
    SCOPED_TRACE(c.name);
    BearerSettings settings{c.audience, f.keys};
    std::optional<std::string_view> auth;
    // The view points into the table entry, which outlives the call.
    if (c.authorization) auth = *c.authorization;
    auto r = check_bearer_token(auth, settings, UtcTime{kNow, 0});
    if (c.expected.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().reason;
      EXPECT_EQ(*r, "alice-abcdefghij");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().reason, c.expected);
      // For these refusals the caller may see the full reason; the next test covers those where
      // the two texts differ.
      EXPECT_EQ(r.error().public_text, c.expected);
    }
  }
}

TEST(HttpsBearer, RevokedKeyAndDirectoryFailuresKeepInternalTextOutOfTheAnswer) {
  BearerFixture f;
  const std::string carol = "Bearer " + sign_jwt(R"({"alg":"EdDSA","kid":"carol-revoked"})",
                                                 claims("carol-revoked", kNow, kNow + 60), f.mallory_seed);
  auto revoked = check_bearer_token(carol, BearerSettings{std::nullopt, f.keys}, UtcTime{kNow, 0});
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().public_text, "federation key kid=carol-revoked is revoked or not valid now");
  // The internal reason names who revoked the key, while the public text must say only that the
  // key is unusable.
  EXPECT_NE(revoked.error().reason.find("revoked by steward-1"), std::string::npos);
  EXPECT_EQ(revoked.error().public_text.find("steward"), std::string::npos);

  // Set after the revoked case, which needs a lookup that answers.
  f.keys->fail_lookups = true;
  const std::string good =
      "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 60), f.alice_seed);
  auto failed = check_bearer_token(good, BearerSettings{std::nullopt, f.keys}, UtcTime{kNow, 0});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().public_text, "directory lookup_public_key: unavailable");
  // The source's own error text, here with a path in it, belongs in the internal reason alone; the
  // public text is compared in full above.
  EXPECT_NE(failed.error().reason.find("/secret/path"), std::string::npos);
}

TEST(HttpsBearer, NoLookupHappensForTokensRefusedBeforeTheKid) {
  BearerFixture f;
  // Three ways to fail before a key id is known: another scheme, a header segment of one
  // character, which base64 cannot decode to a byte, and a readable header without kid.
  for (const std::string& auth : std::vector<std::string>{"Basic abc", "Bearer x.y", "Bearer " + sign_jwt(R"({"alg":"EdDSA"})", "{}", f.alice_seed)}) {
    EXPECT_FALSE(check_bearer_token(auth, BearerSettings{std::nullopt, f.keys}, UtcTime{kNow, 0}).has_value());
  }
  // The fixture is new, so zero means that none of the three tokens caused a directory lookup.
  EXPECT_EQ(f.keys->lookups.load(), 0);
}

// The token's times are whole seconds, the key's records finer: a key
// registered half a second into a second is usable a moment later, in the
// same second, and not a moment before.
TEST(HttpsBearer, KeyRecordsAreComparedAtTheirOwnResolution) {
  BearerFixture f;
  // The token's iat falls half a second before this moment, yet the token is accepted below: the
  // key's start is held against the current time and not against iat.
  f.keys->set_valid_from("alice-abcdefghij", UtcTime{kNow, 500'000'000});
  const std::string good =
      "Bearer " + sign_jwt(kAliceHeader, claims("alice-abcdefghij", kNow, kNow + 60), f.alice_seed);
  const BearerSettings settings{std::nullopt, f.keys};
  // One nanosecond past the start. Cutting the time to whole seconds would make it equal to the
  // refused one below.
  auto after = check_bearer_token(good, settings, UtcTime{kNow, 500'000'001});
  EXPECT_TRUE(after.has_value()) << after.error().reason;
  auto before = check_bearer_token(good, settings, UtcTime{kNow, 499'999'999});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().public_text, "federation key kid=alice-abcdefghij is revoked or not valid now");
}

}  // namespace
}  // namespace orvim::edge::testing
