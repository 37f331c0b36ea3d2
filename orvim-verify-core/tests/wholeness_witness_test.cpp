/*
 * Checks the signed byte layout of a witness, the root over text leaves, the admission checks and
 * the comparison of several witnesses. The helpers build a fixed witness and plain SHA-256 hashes,
 * from which the expected values are put together by hand. The admission test signs one preimage
 * and then spoils one input or more per call, which shows which check answers first. The
 * comparison test varies peer data, epoch, namespaces and root to tell harmless differences from
 * conflicting claims.
 */
#include "orvim-verify-core/wholeness_witness.hpp"

#include <gtest/gtest.h>

#include "orvim-crypto/hash.hpp"
#include "test_signer.hpp"

namespace orvim::verify {
namespace {

using testing::TestSigner;

Hash32 h(std::string_view s) { return crypto::sha256(as_bytes(s)); }
// Inner nodes are hashed without a prefix byte, unlike those of the transparency log, so the two
// kinds of root are not interchangeable.
Hash32 pair(const Hash32& l, const Hash32& r) { return crypto::sha256(concat(l, r)); }

WholenessWitness witness(std::vector<std::string> ns = {"family", "community"}) {
  WholenessWitness w;
  w.peer_id = "peer-a";
  w.epoch_id = 0x0102030405060708ull;
  w.observed_at_unix_ms = 1700000000123ull;
  w.claim_namespaces = std::move(ns);
  w.merkle_root = h("root");
  w.leaf_count = 3;
  w.witness_version = 1;
  return w;
}

TEST(WholenessWitness, PreimageLayout) {
  const WholenessWitness w = witness({"b", "a"});
  // The expected bytes are written field by field with big-endian integers. The leading tag has no
  // length before it, while the peer id and the namespaces each follow a 4-byte length. The 3 is
  // the leaf count and the 2 the number of namespaces, which come out sorted although the witness
  // lists b first.
  ByteWriter want;
  want.write_string("WW-PREIMAGE-v1");
  want.write_u16_be(0);
  want.write_u32_be(6);
  want.write_string("peer-a");
  want.write_u64_be(w.epoch_id);
  want.write_bytes(w.merkle_root);
  want.write_u32_be(3);
  want.write_u32_be(2);
  want.write_u32_be(1);
  want.write_string("a");
  want.write_u32_be(1);
  want.write_string("b");
  want.write_u64_be(w.observed_at_unix_ms);
  want.write_u16_be(1);
  EXPECT_EQ(wholeness_witness_preimage(w), want.bytes());
  EXPECT_EQ(witness_preimage(witness({"a", "b"})), want.bytes());  // namespace order does not matter
}

TEST(WholenessWitness, TextLeafRoot) {
  EXPECT_EQ(ww_merkle_root(std::vector<std::string>{}), h("WW-v1-empty"));
  EXPECT_EQ(ww_merkle_root(std::vector<std::string>{"a"}), h("a"));
  // Leaves are sorted before hashing, so the order of the input has no effect.
  EXPECT_EQ(ww_merkle_root(std::vector<std::string>{"b", "a"}), pair(h("a"), h("b")));
  // An odd level is filled up by repeating its last hash, so a, b, c and a, b, c, c share a root.
  // The root alone does not tell how many leaves there were.
  EXPECT_EQ(ww_merkle_root(std::vector<std::string>{"a", "b", "c"}),
            ww_merkle_root(std::vector<std::string>{"a", "b", "c", "c"}));
  EXPECT_EQ(ww_merkle_root(std::vector<std::string>{"a", "b", "c"}), pair(pair(h("a"), h("b")), pair(h("c"), h("c"))));
  // A single leaf is not doubled: its root is h("a"), while two equal leaves give pair(h("a"),
  // h("a")).
  EXPECT_NE(ww_merkle_root(std::vector<std::string>{"a"}), ww_merkle_root(std::vector<std::string>{"a", "a"}));
  const std::vector<std::string> ids{"z", "ab", "a"};
  EXPECT_EQ(sorted_key_list(ids), (std::vector<std::string>{"a", "ab", "z"}));
  EXPECT_TRUE(member_commitment_matches(member_commitment_root(ids), std::vector<std::string>{"a", "z", "ab"}));
  EXPECT_FALSE(member_commitment_matches(member_commitment_root(ids), std::vector<std::string>{"a", "z"}));
}

TEST(WholenessWitness, AdmissionChecksInOrder) {
  static const TestSigner signer(7);
  const std::vector<std::string> leaves{"x", "y", "z"};
  WholenessWitness w = witness();
  w.merkle_root = ww_merkle_root(leaves);
  const Bytes pre = wholeness_witness_preimage(w);
  const auto sig = signer.sign(pre);
  const Bytes& ed_pub = signer.ed25519_public();
  const Bytes& pq_pub = signer.mldsa65_public();
  // The span only points at leaves, which must outlive it.
  const std::optional<std::span<const std::string>> with_leaves{leaves};

  EXPECT_TRUE(verify_wholeness_witness(w, pre, sig.ed25519, ByteSpan(sig.mldsa65), ed_pub, pq_pub, with_leaves));
  // Without leaves the root cannot be recomputed, and the witness is accepted on its namespaces
  // and signatures.
  EXPECT_TRUE(verify_wholeness_witness(w, pre, sig.ed25519, ByteSpan(sig.mldsa65), ed_pub, pq_pub, std::nullopt));

  using K = WholenessWitnessErrorKind;
  // Returns nullopt when the witness is accepted. The preimage stays that of w even for other
  // witnesses, which works for the namespace cases because they are refused before any signature
  // is checked.
  auto kind_of = [&](const WholenessWitness& ww, ByteSpan ed_sig, std::optional<ByteSpan> pq_sig, ByteSpan edk,
                     ByteSpan pqk, std::optional<std::span<const std::string>> lv) -> std::optional<WholenessWitnessError> {
    auto r = verify_wholeness_witness(ww, pre, ed_sig, pq_sig, edk, pqk, lv);
    if (r) return std::nullopt;
    return r.error();
  };
  // The match ignores case and also finds the word inside a longer name, as in "myself" and
  // "selfhood". One such name is enough, even beside a good one.
  for (const char* ns : {"SELF", "myself", "Anonymous-Users", "selfhood"}) {
    EXPECT_EQ(kind_of(witness({"family", ns}), sig.ed25519, ByteSpan(sig.mldsa65), ed_pub, pq_pub, std::nullopt),
              (WholenessWitnessError{K::Rejected, "ww_namespace"}))
        << ns;
  }
  EXPECT_EQ(kind_of(witness({}), sig.ed25519, ByteSpan(sig.mldsa65), ed_pub, pq_pub, std::nullopt),
            (WholenessWitnessError{K::Rejected, "ww_namespace"}));
  // A bad namespace is reported before a bad signature.
  EXPECT_EQ(kind_of(witness({"self"}), Bytes(64, 0), std::nullopt, ed_pub, pq_pub, std::nullopt)->code_text,
            "ww_namespace");

  EXPECT_EQ(kind_of(w, sig.ed25519, std::nullopt, ed_pub, pq_pub, std::nullopt)->kind, K::HybridRequired);
  EXPECT_EQ(kind_of(w, sig.ed25519, ByteSpan(sig.mldsa65), ed_pub, Bytes{}, std::nullopt)->kind, K::HybridRequired);
  // This ML-DSA signature covers the preimage alone, not the preimage followed by the Ed25519
  // signature. It counts like a missing one, so the two halves cannot be combined freely.
  const Bytes unbound = signer.mldsa65_sign_raw(pre);
  EXPECT_EQ(kind_of(w, sig.ed25519, ByteSpan(unbound), ed_pub, pq_pub, std::nullopt)->kind, K::HybridRequired);
  Bytes bad_ed = sig.ed25519;
  bad_ed[0] ^= 1;
  EXPECT_EQ(kind_of(w, bad_ed, ByteSpan(sig.mldsa65), ed_pub, pq_pub, std::nullopt)->kind, K::ClassicalSignatureInvalid);
  // The 33-byte key is reported ahead of both the bad Ed25519 signature and the missing ML-DSA
  // one.
  EXPECT_EQ(kind_of(w, bad_ed, std::nullopt, Bytes(33, 1), pq_pub, std::nullopt)->kind, K::MalformedKey);
  const std::vector<std::string> other_leaves{"x", "y"};
  // Both signatures are good here, so only the root of the two other leaves can cause the refusal.
  EXPECT_EQ(kind_of(w, sig.ed25519, ByteSpan(sig.mldsa65), ed_pub, pq_pub, std::span<const std::string>(other_leaves)),
            (WholenessWitnessError{K::Rejected, "ww_root_mismatch"}));
  EXPECT_TRUE(verify_bound_hybrid(pre, sig.ed25519, ByteSpan(sig.mldsa65), ed_pub, pq_pub));
}

TEST(WholenessWitness, ComparisonFindsEquivocation) {
  auto at = [](std::string peer, std::uint64_t epoch, std::vector<std::string> ns, std::string_view root) {
    WholenessWitness w = witness(std::move(ns));
    w.peer_id = std::move(peer);
    w.epoch_id = epoch;
    w.merkle_root = h(root);
    return w;
  };
  EXPECT_EQ(compare_witnesses({}), WitnessComparison(WitnessConsistent{}));
  const std::vector<WholenessWitness> same{at("p", 1, {"a"}, "r"), at("p", 2, {"a"}, "r")};
  EXPECT_EQ(compare_witnesses(same), WitnessComparison(WitnessConsistent{}));
  // Different roots in different epochs are divergence, not equivocation, since a peer's state may
  // change between epochs.
  const std::vector<WholenessWitness> epochs{at("p", 1, {"a"}, "r1"), at("p", 2, {"a"}, "r2")};
  EXPECT_EQ(compare_witnesses(epochs), WitnessComparison(WitnessDivergent{}));

  const Hash32 r1 = h("r1"), r2 = h("r2");
  // Namespaces are compared as sets: a, a, b and b, a both become a, b, so these two witnesses
  // make the same claim with different roots.
  const std::vector<WholenessWitness> two{at("p", 1, {"a", "a", "b"}, "r1"), at("p", 1, {"b", "a"}, "r2")};
  auto out = detect_witness_equivocations(two);
  ASSERT_TRUE(std::holds_alternative<std::vector<WitnessEquivocation>>(out));
  const auto& list = std::get<std::vector<WitnessEquivocation>>(out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].peer_id, "p");
  EXPECT_EQ(list[0].claim_namespaces, (std::vector<std::string>{"a", "b"}));
  // The roots are reported smaller first, whatever order the witnesses came in.
  EXPECT_EQ(list[0].first_root, std::min(r1, r2));
  EXPECT_EQ(list[0].second_root, std::max(r1, r2));

  // Three distinct roots give two findings rather than one for each of the three pairs, and the
  // repeated r3 adds none.
  const std::vector<WholenessWitness> three{at("p", 1, {"a"}, "r1"), at("p", 1, {"a"}, "r2"), at("p", 1, {"a"}, "r3"),
                                            at("p", 1, {"a"}, "r3")};
  EXPECT_EQ(std::get<std::vector<WitnessEquivocation>>(compare_witnesses(three)).size(), 2u);
}

}  // namespace
}  // namespace orvim::verify
