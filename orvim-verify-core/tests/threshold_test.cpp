/*
 * Exercises the counting of distinct valid member signatures against a threshold, and the JSON
 * reading and writing of rosters and signatures. The first group signs one fixed message with a
 * shared set of signers, damages single parts of the results, and checks whether verify_threshold
 * returns the count of valid seats or an error. The second group needs no real keys: it uses short
 * placeholder strings, since the JSON functions do not check that the fields hold usable keys.
 */
#include "orvim-verify-core/threshold.hpp"

#include <gtest/gtest.h>

#include "test_signer.hpp"

namespace orvim::verify {
namespace {

using testing::TestSigner;

const Bytes kMsg = to_bytes("accord change #7");

// Signers a to e form the roster of five. The outsider has valid keys of its own but no entry in
// the roster.
struct Fixture {
  TestSigner a{1}, b{2}, c{3}, d{4}, e{5}, outsider{9};
  std::vector<ThresholdMember> roster() const { return {a.member(), b.member(), c.member(), d.member(), e.member()}; }
};

// One shared instance, so the twelve key pairs are derived once and not for every test.
const Fixture& fx() {
  static const Fixture f;
  return f;
}

TEST(VerifyThreshold, QuorumRuleTable) {
  const auto& f = fx();
  const auto sa = f.a.threshold_signature(kMsg), sb = f.b.threshold_signature(kMsg), sc = f.c.threshold_signature(kMsg);
  ThresholdSignature classical_only = sc;
  classical_only.mldsa65_signature_base64.reset();
  ThresholdSignature wrong_key = f.outsider.threshold_signature(kMsg);
  // The roster lookup now finds c, whose keys do not match the signature.
  wrong_key.member_id = f.c.member_id();  // claims c's seat, signed with another key

  struct Case {
    const char* name;
    std::vector<ThresholdSignature> sigs;
    std::size_t threshold;
    Result<std::size_t, ThresholdError> want;
  };
  // Stands for threshold 3 with 2 valid signatures. Each failing case reduces to this same error,
  // because its third signature adds nothing to those of a and b.
  const ThresholdError short_by_one{ThresholdErrorKind::Insufficient, 3, 0, 2};
  // Success returns the number of valid seats, not the threshold: three good signatures against a
  // threshold of 2 give 3. Counting does not stop once the threshold is met.
  const Case cases[] = {
      {"met", {sa, sb, sc}, 3, 3u},
      {"met with more signers than needed", {sa, sb, sc}, 2, 3u},
      {"short by one", {sa, sb}, 3, unexpected(short_by_one)},
      {"duplicate signer counts once", {sa, sb, sa}, 3, unexpected(short_by_one)},
      {"classical-only signature", {sa, sb, classical_only}, 3, unexpected(short_by_one)},
      {"wrong key", {sa, sb, wrong_key}, 3, unexpected(short_by_one)},
      {"non-member", {sa, sb, f.outsider.threshold_signature(kMsg)}, 3, unexpected(short_by_one)},
  };
  const auto roster = f.roster();
  for (const auto& c : cases) EXPECT_EQ(verify_threshold(kMsg, roster, c.sigs, c.threshold, false), c.want) << c.name;
}

TEST(VerifyThreshold, RosterChecksComeFirst) {
  const auto& f = fx();
  const std::vector<ThresholdMember> two{f.a.member(), f.b.member()};
  const std::vector<ThresholdSignature> sigs{f.a.threshold_signature(kMsg), f.b.threshold_signature(kMsg)};
  auto zero = verify_threshold(kMsg, two, sigs, 0, false);
  EXPECT_EQ(zero.error().message(), "threshold of 0 is never accepted");
  EXPECT_EQ(zero.error().debug(), "ZeroThreshold");
  // Both signatures are valid, yet the answer is not an insufficient count: 3 of 2 members can
  // never be reached, and that is reported first.
  auto exceeds = verify_threshold(kMsg, two, sigs, 3, false);
  EXPECT_EQ(exceeds.error().message(), "threshold 3 exceeds the trusted-member-set size 2");
  EXPECT_EQ(exceeds.error().debug(), "ThresholdExceedsMembers { threshold: 3, members: 2 }");
  auto insufficient = verify_threshold(kMsg, two, std::vector<ThresholdSignature>{sigs[0]}, 2, false);
  EXPECT_EQ(insufficient.error().message(), "insufficient distinct valid signatures: 1 < threshold 2");
  EXPECT_EQ(insufficient.error().debug(), "Insufficient { valid: 1, threshold: 2 }");
}

TEST(VerifyThreshold, WhatKeepsASignatureFromCounting) {
  const auto& f = fx();
  const auto roster = f.roster();
  const auto good = f.a.threshold_signature(kMsg);

  // An invalid first signature of A does not block A's later valid one.
  ThresholdSignature broken = good;
  // Takes the Ed25519 half from a signature over another message and keeps the ML-DSA-65 half, so
  // the classical check fails.
  broken.ed25519_signature_base64 = f.a.threshold_signature(to_bytes("other")).ed25519_signature_base64;
  // A seat is taken by a valid signature, not by the first attempt. Marking the member as seen
  // before verifying would give 0 here.
  EXPECT_EQ(verify_threshold(kMsg, roster, std::vector{broken, good}, 1, false), 1u);

  // ML-DSA-65 over the message alone (not message || Ed25519 signature).
  ThresholdSignature unbound = good;
  // Both halves are valid signatures by A, but the second does not cover the first, so they do not
  // count as a pair.
  unbound.mldsa65_signature_base64 = base64_encode(f.a.mldsa65_sign_raw(kMsg));
  EXPECT_FALSE(verify_threshold(kMsg, roster, std::vector{unbound}, 1, false));

  // Roster entry without an ML-DSA-65 key.
  auto no_pq_roster = roster;
  // The signature carries a post-quantum half that can no longer be checked, and it does not count
  // on its classical half alone.
  no_pq_roster[0].mldsa65_public_key_base64.reset();
  EXPECT_FALSE(verify_threshold(kMsg, no_pq_roster, std::vector{good}, 1, false));

  // Base64 without padding or with non-zero trailing bits does not decode.
  ThresholdSignature unpadded = good;
  while (unpadded.ed25519_signature_base64.back() == '=') unpadded.ed25519_signature_base64.pop_back();
  // 64 bytes encode to 88 symbols ending in two padding signs, and the loop above has removed
  // both.
  EXPECT_FALSE(verify_threshold(kMsg, roster, std::vector{unpadded}, 1, false));
  ThresholdSignature trailing_bits = good;
  auto& s = trailing_bits.ed25519_signature_base64;  // 64 bytes -> "...x==": the last symbol holds 4 spare bits
  ASSERT_EQ(s.substr(s.size() - 2), "==");
  // The last symbol before the padding holds 2 data bits and 4 spare bits. A decoder that ignored
  // the spare bits would recover the same 64 bytes and a valid signature, so the refusal below
  // comes from strict decoding.
  s[s.size() - 3] = static_cast<char>(s[s.size() - 3] + 1);  // A->B, Q->R, g->h, w->x: a spare bit set
  EXPECT_FALSE(verify_threshold(kMsg, roster, std::vector{trailing_bits}, 1, false));

  // Classical-only is counted only when the caller allows it.
  ThresholdSignature classical = good;
  classical.mldsa65_signature_base64.reset();
  EXPECT_EQ(verify_threshold(kMsg, roster, std::vector{classical}, 1, true), 1u);
  EXPECT_FALSE(verify_threshold(kMsg, roster, std::vector{classical}, 1, false));
  EXPECT_FALSE(verify_threshold(kMsg, no_pq_roster, std::vector{good}, 1, true));  // carries pq: must check it

  // A repeated roster id gives one seat with the first entry's keys.
  std::vector<ThresholdMember> repeated{f.a.member(), f.a.member(), f.b.member()};
  // A good signature given twice against a roster listing A twice still yields 1, so neither
  // repetition adds a seat.
  EXPECT_EQ(verify_threshold(kMsg, repeated, std::vector{good, good}, 1, false), 1u);
}

}  // namespace
}  // namespace orvim::verify

namespace orvim::verify {
namespace {

TEST(ThresholdJson, RoundTripsAndForms) {
  const ThresholdSignature full{"k1", "AAAA", "BBBB"};
  const ThresholdSignature classical{"k2", "CCCC", std::nullopt};
  EXPECT_EQ(to_json(full), R"({"member_id":"k1","ed25519_signature_base64":"AAAA","mldsa65_signature_base64":"BBBB"})");
  // An absent ML-DSA-65 signature is left out when writing. Reading takes a missing member, a null
  // and a shortened array as the same absence.
  EXPECT_EQ(to_json(classical), R"({"member_id":"k2","ed25519_signature_base64":"CCCC"})");
  const std::vector<ThresholdSignature> both{full, classical};
  EXPECT_EQ(*threshold_signatures_from_json(to_json(both)), both);
  EXPECT_EQ(*threshold_signature_from_json(R"(["k1","AAAA","BBBB"])"), full);
  EXPECT_EQ(*threshold_signature_from_json(R"(["k2","CCCC"])"), classical);
  EXPECT_EQ(*threshold_signature_from_json(R"({"ed25519_signature_base64":"CCCC","x":[1],"member_id":"k2","mldsa65_signature_base64":null})"),
            classical);

  // Array form in the documented field order: the ML-DSA-65 key before the role.
  const ThresholdMember m{"k1", "ED", "PQ", MemberRole::Founder};
  EXPECT_EQ(*threshold_member_from_json(R"(["k1","ED","PQ","founder"])"), m);
  EXPECT_EQ(*threshold_member_from_json(R"({"role":"founder","member_id":"k1","ed25519_public_key_base64":"ED","mldsa65_public_key_base64":"PQ"})"),
            m);
  // An array may end after the two required fields, and the optional key and role are then unset.
  // To give a role without a key, the key's place must hold null, as in the next check.
  EXPECT_EQ(*threshold_member_from_json(R"(["k1","ED"])"), (ThresholdMember{"k1", "ED", std::nullopt, std::nullopt}));
  EXPECT_EQ(threshold_members_from_json(R"([["a","b",null,"member"],{"member_id":"c","ed25519_public_key_base64":"d"}])")->size(), 2u);

  struct Case {
    std::string text;
    std::string want;
  };
  // Columns count from 1 and point to where reading stopped. In the duplicate case the first
  // member and its comma end at column 18, and the second key fills 19 to 29. An unknown role is
  // reported at its closing quote, column 65, a number at its own column, 57.
  const Case members[] = {
      {R"(["k1"])", "invalid length 1, expected struct ThresholdMember with 4 elements at line 1 column 6"},
      {R"(["k1","ED","PQ","founder",5])", "trailing characters at line 1 column 27"},
      {R"({"member_id":"k1"})", "missing field `ed25519_public_key_base64` at line 1 column 18"},
      {R"({"member_id":"k1","member_id":"k2"})", "duplicate field `member_id` at line 1 column 29"},
      {R"({"member_id":"k","ed25519_public_key_base64":"e","role":"steward"})",
       "unknown variant `steward`, expected `founder` or `member` at line 1 column 65"},
      {R"({"member_id":"k","ed25519_public_key_base64":"e","role":1})",
       "expected value at line 1 column 57"},
      {R"("k")", "invalid type: string \"k\", expected struct ThresholdMember at line 1 column 3"},
  };
  for (const auto& c : members) {
    auto r = threshold_member_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // The text is compared whole, so the position is part of the expectation.
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  auto short_sig = threshold_signature_from_json(R"(["k1"])");
  EXPECT_EQ(short_sig.error().text(), "invalid length 1, expected struct ThresholdSignature with 3 elements at line 1 column 6");
  auto long_sig = threshold_signature_from_json(R"(["k1","a","b","c"])");
  // The three fields end at column 13, so the extra element after the comma starts at 15.
  EXPECT_EQ(long_sig.error().text(), "trailing characters at line 1 column 15");
}

}  // namespace
}  // namespace orvim::verify
