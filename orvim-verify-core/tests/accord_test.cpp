/*
 * Builds membership changes for a family group, signs their canonical JSON bytes with test keys
 * and compares the verdict, down to the full text of a refusal. build_membership_change writes an
 * envelope that carries the prior group's ids and rule under `supersedes`;
 * verify_membership_change then weighs it against the current group, the signatures and a
 * directory of pinned keys. The quorum rule parser and the quoting in error messages have tables
 * of their own. The verification tests share one constant World and alter only copies of its group
 * and envelopes.
 */
#include "orvim-verify-core/accord.hpp"

#include <gtest/gtest.h>

#include "orvim-crypto/canonical_json.hpp"
#include "test_signer.hpp"

namespace orvim::verify {
namespace {

using testing::TestSigner;

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// The directory pins five keys but the group seats only ka, kb and kc. That leaves kd and ke as
// pinned outsiders, which the tests need for new members and for signatures that must not count.
struct World {
  TestSigner a{11, "ka"}, b{12, "kb"}, c{13, "kc"}, d{14, "kd"}, e{15, "ke"};
  std::vector<ThresholdMember> directory() const { return {a.member(), b.member(), c.member(), d.member(), e.member()}; }
  // kc carries no role on purpose: a later check has it sign as one of the two needed founders.
  json::Value group() const {
    return parse(R"({"family_key_id":"fam-1","family_name":"Ours","consensus_protocol":"quorum:2/3",
                     "members":[{"key_id":"ka","role":"founder"},{"key_id":"kb","role":"founder"},{"key_id":"kc"}]})");
  }
  // Signs the canonical form, so the order in which keys were set does not matter but a changed
  // value does. An envelope altered after this call needs new signatures.
  std::vector<ThresholdSignature> sign(const json::Value& envelope, std::initializer_list<const TestSigner*> who) const {
    const std::string bytes = *crypto::to_jcs_bytes(envelope);
    std::vector<ThresholdSignature> out;
    for (const auto* s : who) out.push_back(s->threshold_signature(as_bytes(bytes)));
    return out;
  }
};

const World& world() {
  static const World w;
  return w;
}

TEST(AccordBuild, EnvelopeFromGroupAndDefaults) {
  const std::vector<std::string> ids{"k1", "k2", "k3", "k4", "k5"};
  // With no rule given the builder takes the smallest strict majority: 5 / 2 + 1 = 3, hence
  // quorum:3/5. The false flag gives the new members the role founder; `supersedes` copies the
  // group's own rule and ids. Canonical JSON sorts keys, so the expected text is alphabetical.
  const json::Value env = build_membership_change(world().group(), ids, false, true, std::nullopt);
  EXPECT_EQ(*crypto::to_jcs_bytes(env),
            R"({"consensus_protocol":"quorum:3/5","consensus_protocol_entrenched":true,"family_key_id":"fam-1",)"
            R"("family_name":"Ours","members":[{"key_id":"k1","role":"founder"},{"key_id":"k2","role":"founder"},)"
            R"({"key_id":"k3","role":"founder"},{"key_id":"k4","role":"founder"},{"key_id":"k5","role":"founder"}],)"
            R"("supersedes":{"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":["ka","kb","kc"]}})");

  // A family_key_id that is not a string falls back to the default id, and a missing prior rule to
  // quorum:2/3. An empty id list is not refused here: 0 / 2 + 1 gives quorum:1/0.
  const json::Value bare = build_membership_change(parse(R"({"family_key_id":7})"), {}, true, false, std::nullopt);
  EXPECT_EQ(*crypto::to_jcs_bytes(bare),
            R"({"consensus_protocol":"quorum:1/0","consensus_protocol_entrenched":false,"family_key_id":"humanity-accord",)"
            R"("family_name":"","members":[],"supersedes":{"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":[]}})");
  // An explicit rule is passed in, and the true flag turns the role into member.
  const std::vector<std::string> one{"x"};
  EXPECT_EQ(build_membership_change(parse("{}"), one, true, false, "quorum:1/1").find("members")->as_array()[0].find("role")->as_string(),
            "member");
}

TEST(AccordQuorumRule, ParseTable) {
  struct Case {
    const char* rule;
    int members;
    std::string want;  // "M=<m>" or the error message
  };
  // The majority test is strict: 2/4 fails because 2·2 is not above 4, while 3/4 passes with 6 >
  // 4. A plus sign and leading zeros are read as plain numbers. M above N passes here, as 5/3
  // shows; the refusal table below catches it at verification. 2^64 does not fit 64 bits and is
  // malformed, whereas 2^63 still parses but its double does not fit, and the majority refusal is
  // expected.
  const Case cases[] = {
      {"quorum:2/4", 4, "consensus_protocol quorum:2/4 is not a strict majority (need 2·M > N)"},
      {"quorum:3/4", 4, "M=3"},
      {"quorum:0/1", 1, "consensus_protocol quorum:0/1 is not a strict majority (need 2·M > N)"},
      {"quorum:+2/03", 3, "M=2"},
      {"quorum:5/3", 3, "M=5"},
      {"quorum:2/3", 4, "malformed accord family envelope: consensus_protocol N=3 != member count 4"},
      {"quorum: 2/3", 3, R"(malformed accord family envelope: consensus_protocol "quorum: 2/3" is not quorum:M/N)"},
      {"QUORUM:2/3", 3, R"(malformed accord family envelope: consensus_protocol "QUORUM:2/3" is not quorum:M/N)"},
      {"quorum:2/3/4", 3, R"(malformed accord family envelope: consensus_protocol "quorum:2/3/4" is not quorum:M/N)"},
      {"quorum:/3", 3, R"(malformed accord family envelope: consensus_protocol "quorum:/3" is not quorum:M/N)"},
      {"quorum:2/", 3, R"(malformed accord family envelope: consensus_protocol "quorum:2/" is not quorum:M/N)"},
      {"quorum:-2/3", 3, R"(malformed accord family envelope: consensus_protocol "quorum:-2/3" is not quorum:M/N)"},
      {"quorum:18446744073709551616/3", 3,
       R"(malformed accord family envelope: consensus_protocol "quorum:18446744073709551616/3" is not quorum:M/N)"},
      {"quorum:9223372036854775808/3", 3,
       "consensus_protocol quorum:9223372036854775808/3 is not a strict majority (need 2·M > N)"},
  };
  for (const auto& c : cases) {
    json::Value obj = json::Value::object();
    json::Value members = json::Value::array();
    // Ids k0, k1 and so on are distinct, and the count is what N must equal.
    for (int i = 0; i < c.members; ++i) {
      json::Value m = json::Value::object();
      m.set("key_id", json::Value::string("k" + std::to_string(i)));
      members.as_array().push_back(std::move(m));
    }
    obj.set("members", std::move(members));
    obj.set("consensus_protocol", json::Value::string(c.rule));
    auto r = parse_consensus_quorum(obj);
    // Success and failure are folded into one string, so a rule wrongly accepted shows up as
    // "M=..." against the expected message.
    EXPECT_EQ(r ? "M=" + std::to_string(*r) : r.error().message(), c.want) << c.rule;
  }
  // These three pin the order of checks: the member list comes before the rule. The second input
  // lacks a rule too, yet the bad key_id is reported; an empty list gets through to the missing
  // rule.
  EXPECT_EQ(parse_consensus_quorum(parse(R"({"consensus_protocol":"quorum:1/1"})")).error().message(),
            "malformed accord family envelope: missing or non-array `members`");
  EXPECT_EQ(parse_consensus_quorum(parse(R"({"members":[{"key_id":1}]})")).error().message(),
            "malformed accord family envelope: a member has no string `key_id`");
  EXPECT_EQ(parse_consensus_quorum(parse(R"({"members":[]})")).error().message(),
            "malformed accord family envelope: missing `consensus_protocol`");
}

// Ids and rules are quoted in the debug form that every other message of the
// code base uses (\u{..} escapes, \0), never in C style (\x01, \x00).
TEST(AccordErrors, QuotedValuesTakeTheDebugEscapes) {
  struct Case {
    std::string raw, quoted;
  };
  // The NUL row needs the length constructor, since a plain literal would end at the NUL. The
  // bytes c2 85 are UTF-8 for U+0085 and are escaped as one code point, not as two bytes. A single
  // quote stays as it is.
  const Case cases[] = {
      {"k\"1\\", R"("k\"1\\")"},
      {"a\tb\n", R"("a\tb\n")"},
      {std::string("k\0", 2), R"("k\0")"},
      {"k\x01", R"("k\u{1}")"},
      {"k\x1b[0m", R"("k\u{1b}[0m")"},
      {"k\x7f", R"("k\u{7f}")"},
      {"k\xc2\x85", R"("k\u{85}")"},
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((AccordError{AccordErrorKind::DuplicateRosterKey, c.raw}.message()),
              "roster lists key_id " + c.quoted + " more than once");
    EXPECT_EQ((AccordError{AccordErrorKind::FounderKeyReuse, c.raw}.message()),
              "founder " + c.quoted + " reuses another founder's public key (one key, multiple seats)");
    EXPECT_EQ((AccordError{AccordErrorKind::NoPinnedEntry, c.raw}.message()),
              "family member " + c.quoted + " has no pinned entry in the supplied directory");
    json::Value obj = json::Value::object();
    obj.set("members", json::Value::array());
    obj.set("consensus_protocol", json::Value::string("quorum:" + c.raw));
    // The raw text sits inside a longer quoted rule, so substr(1) drops its opening quote: "k\0"
    // becomes "quorum:k\0". The empty member list does not get in the way, because the malformed
    // rule is reported before N is compared with the count.
    EXPECT_EQ(parse_consensus_quorum(obj).error().message(),
              "malformed accord family envelope: consensus_protocol \"quorum:" + c.quoted.substr(1) +
                  " is not quorum:M/N");
  }
}

TEST(AccordVerify, AuthorizedChange) {
  const World& w = world();
  const std::vector<std::string> new_ids{"kb", "kc", "kd"};
  const json::Value env = build_membership_change(w.group(), new_ids, false, false, std::nullopt);
  // ka is leaving the group but still counts: the prior group authorizes the change, and ka with
  // kb meets its 2 of 3.
  EXPECT_TRUE(verify_membership_change(w.group(), env, w.sign(env, {&w.a, &w.b}), w.directory()));
}

TEST(AccordVerify, RefusalTable) {
  const World& w = world();
  const json::Value group = w.group();
  const std::vector<std::string> new_ids{"kb", "kc", "kd"};
  const json::Value env = build_membership_change(group, new_ids, false, false, std::nullopt);

  struct Case {
    const char* name;
    json::Value group;
    json::Value envelope;
    std::vector<ThresholdSignature> sigs;
    std::vector<ThresholdMember> directory;
    std::string want;
  };
  // Takes the base by value, so the shared group and envelope stay intact for the other rows.
  auto with = [&](json::Value base, std::string key, json::Value v) {
    base.set(std::move(key), std::move(v));
    return base;
  };
  auto without = [&](json::Value base, std::string_view key) {
    base.erase(key);
    return base;
  };
  // Signed over the unaltered envelope. Rows that change the envelope keep these signatures, so
  // their messages also prove that the structural checks run before signatures are counted;
  // otherwise they would report 0 valid ones.
  const auto two = w.sign(env, {&w.a, &w.b});
  auto reused = w.directory();
  // Only the Ed25519 half is copied; sharing one half is enough for the refusal.
  reused[3].ed25519_public_key_base64 = reused[2].ed25519_public_key_base64;  // kd holds kc's key
  ThresholdSignature ed_only = w.sign(env, {&w.b})[0];
  ed_only.mldsa65_signature_base64.reset();
  json::Value prior_reordered = env;
  // The same three ids in another order: the comparison with the prior group depends on order.
  prior_reordered.find("supersedes")->set("prior_member_key_ids", parse(R"(["kb","ka","kc"])"));
  json::Value prior_with_number = env;
  prior_with_number.find("supersedes")->set("prior_member_key_ids", parse(R"(["ka",5,"kb","kc"])"));

  // Each row departs from the authorized change and names the check that must stop it. An integer
  // 7 differs from both "7" and 7.0. A missing entrenchment key counts as lifting it. For the
  // quorum of 2, kd brings nothing as it is not in the current group, and a signature without its
  // ML-DSA half is not valid, so both rows end at 1.
  const Case cases[] = {
      {"duplicate new id", group, build_membership_change(group, std::vector<std::string>{"kb", "kb", "kd"}, false, false, std::nullopt),
       two, w.directory(), R"(roster lists key_id "kb" more than once)"},
      {"unpinned new id", group, build_membership_change(group, std::vector<std::string>{"kb", "kz", "kd"}, false, false, std::nullopt),
       two, w.directory(), R"(family member "kz" has no pinned entry in the supplied directory)"},
      {"shared key", group, env, two, reused,
       R"(founder "kd" reuses another founder's public key (one key, multiple seats))"},
      {"family changed", group, with(env, "family_key_id", json::Value::string("fam-2")), two, w.directory(),
       "malformed accord family envelope: membership change must keep the same family_key_id"},
      {"7 vs \"7\"", with(group, "family_key_id", json::Value::from_u64(7)),
       with(env, "family_key_id", json::Value::string("7")), two, w.directory(),
       "malformed accord family envelope: membership change must keep the same family_key_id"},
      {"7 vs 7.0", with(group, "family_key_id", json::Value::from_u64(7)),
       with(env, "family_key_id", parse("7.0")), two, w.directory(),
       "malformed accord family envelope: membership change must keep the same family_key_id"},
      {"entrenchment lifted", with(group, "consensus_protocol_entrenched", json::Value::boolean(true)),
       without(env, "consensus_protocol_entrenched"), two, w.directory(),
       "malformed accord family envelope: membership change must not lift consensus_protocol_entrenched"},
      {"no supersedes", group, without(env, "supersedes"), two, w.directory(),
       "malformed accord family envelope: membership change missing `supersedes`"},
      {"prior reordered", group, prior_reordered, two, w.directory(),
       "malformed accord family envelope: supersedes.prior_member_key_ids does not match the prior group"},
      {"one valid signature", group, env, w.sign(env, {&w.a}), w.directory(),
       "founder quorum not met: 1 valid distinct signatures, need 2"},
      {"new members do not count", group, env, w.sign(env, {&w.a, &w.d}), w.directory(),
       "founder quorum not met: 1 valid distinct signatures, need 2"},
      {"ed25519-only does not count", group, env, {w.sign(env, {&w.a})[0], ed_only}, w.directory(),
       "founder quorum not met: 1 valid distinct signatures, need 2"},
      {"signature over another envelope", group, env, w.sign(prior_with_number, {&w.a, &w.b}), w.directory(),
       "founder quorum not met: 0 valid distinct signatures, need 2"},
      {"current rule exceeds roster", with(group, "consensus_protocol", json::Value::string("quorum:5/3")), env, two,
       w.directory(), "founder quorum rejected: ThresholdExceedsMembers { threshold: 5, members: 3 }"},
  };
  for (const auto& c : cases) {
    auto r = verify_membership_change(c.group, c.envelope, c.sigs, c.directory);
    // Stops at a row that was accepted, since there is then no error to read.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }

  // family_key_id is compared as a JSON value: members in another order, or
  // one number written two ways, are the same value.
  for (const auto& [kept, given] : {std::pair{R"({"a":1,"b":[2]})", R"({"b":[2],"a":1})"}, std::pair{"7.0", "7.00"},
                                    std::pair{"100.0", "1e2"}}) {
    // The altered envelope has other bytes, so it is signed anew. Both numbers in a pair are
    // floating point here, unlike 7 against 7.0 in the table.
    const json::Value g = with(group, "family_key_id", parse(kept));
    const json::Value e = with(env, "family_key_id", parse(given));
    EXPECT_TRUE(verify_membership_change(g, e, w.sign(e, {&w.a, &w.b}), w.directory())) << kept << " vs " << given;
  }

  // Numbers among the prior ids are dropped; a non-entrenched group may become entrenched.
  EXPECT_TRUE(verify_membership_change(group, prior_with_number, w.sign(prior_with_number, {&w.a, &w.b}), w.directory()));
  // Signed by kb and kc, so kc counts toward the founder quorum although its group entry has no
  // role.
  const json::Value entrench = build_membership_change(group, new_ids, false, true, std::nullopt);
  EXPECT_TRUE(verify_membership_change(group, entrench, w.sign(entrench, {&w.b, &w.c}), w.directory()));
}

}  // namespace
}  // namespace orvim::verify
