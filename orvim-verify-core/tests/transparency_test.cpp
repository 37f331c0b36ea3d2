// The log is checked against a plain recursive reading of RFC 6962 section
// 2.1 (MTH, PATH, PROOF over the raw leaves) and against the iterative proof
// verifiers of RFC 9162 section 2.1.3/2.1.4, which share no code with it.
#include "orvim-verify-core/transparency.hpp"

#include <bit>
#include <string>

#include <gtest/gtest.h>

#include "orvim-crypto/hash.hpp"

namespace orvim::verify {
namespace {

// The one-byte prefix, 0x00 for a leaf and 0x01 in ref_node, keeps the two kinds of hash input
// apart. Without it, a 64-byte leaf made of two child hashes would hash to the same value as their
// parent node.
Hash32 ref_leaf(const Bytes& d) {
  Bytes b{0x00};
  b.insert(b.end(), d.begin(), d.end());
  return crypto::sha256(b);
}
Hash32 ref_node(const Hash32& l, const Hash32& r) {
  Bytes b{0x01};
  b.insert(b.end(), l.begin(), l.end());
  b.insert(b.end(), r.begin(), r.end());
  return crypto::sha256(b);
}
// Gives the largest power of two strictly below n, for n of at least 2: 5 gives 4, 4 gives 2 and 8
// gives 4. A full tree is therefore split into halves. The callers deal with a one-leaf range
// before asking, because there the answer 1 would leave nothing on the right.
std::size_t ref_k(std::size_t n) {
  std::size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}
// MTH(D[lo:hi]); the empty tree is all zeros in this system.
Hash32 ref_mth(const std::vector<Bytes>& d, std::size_t lo, std::size_t hi) {
  const std::size_t n = hi - lo;
  if (n == 0) return Hash32{};
  if (n == 1) return ref_leaf(d[lo]);
  const std::size_t k = ref_k(n);
  // Three leaves split as 2 + 1, so the root is node(node(l0, l1), l2). A lone right-hand leaf
  // enters its parent unchanged and is not doubled.
  return ref_node(ref_mth(d, lo, lo + k), ref_mth(d, lo + k, hi));
}
// PATH(m, D[lo:hi]), bottom-up.
std::vector<Hash32> ref_path(const std::vector<Bytes>& d, std::size_t m, std::size_t lo, std::size_t hi) {
  const std::size_t n = hi - lo;
  // m counts from lo, not from the start of d. A one-leaf range has no sibling and ends the
  // recursion with an empty path.
  if (n <= 1) return {};
  const std::size_t k = ref_k(n);
  std::vector<Hash32> p;
  if (m < k) {
    // The recursion runs before the push, so siblings deep in the tree come first and the one just
    // below the root comes last. For m=2 of 3 leaves, the right half adds nothing and the path is
    // just node(l0, l1).
    p = ref_path(d, m, lo, lo + k);
    p.push_back(ref_mth(d, lo + k, hi));
  } else {
    p = ref_path(d, m - k, lo + k, hi);
    p.push_back(ref_mth(d, lo, lo + k));
  }
  return p;
}
// b stays true while the range still starts at the old tree's left edge. If the m old leaves then
// fill the range exactly, its hash is the old root, which the verifier already holds, so it is
// left out. The caller must keep m between 1 and hi - lo.
std::vector<Hash32> ref_subproof(const std::vector<Bytes>& d, std::size_t m, std::size_t lo, std::size_t hi, bool b) {
  const std::size_t n = hi - lo;
  if (m == n) return b ? std::vector<Hash32>{} : std::vector<Hash32>{ref_mth(d, lo, hi)};
  const std::size_t k = ref_k(n);
  std::vector<Hash32> p;
  if (m <= k) {
    p = ref_subproof(d, m, lo, lo + k, b);
    p.push_back(ref_mth(d, lo + k, hi));
  } else {
    // The old tree now reaches past the split, so its part on the right is not the whole old tree
    // and its hash has to be sent: hence false. From 3 to 4 leaves this gives l2, then l3, then
    // node(l0, l1).
    p = ref_subproof(d, m - k, lo + k, hi, false);
    p.push_back(ref_mth(d, lo, lo + k));
  }
  return p;
}

// RFC 9162 2.1.3.2: verify an inclusion proof.
bool rfc9162_verify_inclusion(std::uint64_t index, std::uint64_t size, Hash32 r, const std::vector<Hash32>& path,
                              const Hash32& root) {
  if (index >= size) return false;
  // fn is the position of the current node on its level and sn that of the last node there. Both
  // are halved for each level climbed. The check above keeps size - 1 from wrapping when size is
  // 0.
  std::uint64_t fn = index, sn = size - 1;
  for (const auto& p : path) {
    // sn reaches 0 at the root, so any hash left over makes the proof too long.
    if (sn == 0) return false;
    // An odd fn is a right child. fn == sn is the last node of its level, which has no right
    // neighbour, so in both cases the next hash belongs on the left.
    if (fn % 2 == 1 || fn == sn) {
      r = ref_node(p, r);
      // A last node at an even position moves up without a partner and uses no hash, so those
      // levels are skipped. Index 4 of 5 leaves goes from 4 to 2 to 1 here, and the shift below
      // brings both counters to 0 after a single hash.
      if (fn % 2 == 0)
        while (fn % 2 == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
    } else {
      r = ref_node(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A path that is too short leaves sn above 0 and is refused, even if r happens to match.
  return sn == 0 && r == root;
}

// RFC 9162 2.1.4.2: verify a consistency proof.
bool rfc9162_verify_consistency(std::uint64_t first, std::uint64_t second, const Hash32& first_hash,
                                const Hash32& second_hash, std::vector<Hash32> path) {
  if (first == second) return path.empty() && first_hash == second_hash;
  if (path.empty()) return false;
  // When first is a power of two, the old tree is one complete subtree of the new one and the
  // proof leaves its root out. It is put back here as the starting hash. In the other cases
  // path[0] is already that start, and the empty check above makes sure it exists.
  if (std::has_single_bit(first)) path.insert(path.begin(), first_hash);
  // first must be at least 1, or the subtraction would wrap.
  std::uint64_t fn = first - 1, sn = second - 1;
  // Climbs while the last old node is a right child, since up to there its subtree is complete and
  // covered by the first hash. For first=4, fn goes 3, 1, 0.
  while (fn % 2 == 1) {
    fn >>= 1;
    sn >>= 1;
  }
  // Both roots are rebuilt from the same start. A left sibling belongs to both trees and goes into
  // fr and sr, while a right sibling holds only newer leaves and goes into sr alone. From 3 to 4,
  // l2 takes l3 into sr only, then node(l0, l1) into both.
  Hash32 fr = path[0], sr = path[0];
  for (std::size_t i = 1; i < path.size(); ++i) {
    const auto& c = path[i];
    if (sn == 0) return false;
    if (fn % 2 == 1 || fn == sn) {
      fr = ref_node(c, fr);
      sr = ref_node(c, sr);
      if (fn % 2 == 0)
        while (fn % 2 == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
    } else {
      sr = ref_node(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && fr == first_hash && sr == second_hash;
}

std::vector<Bytes> make_leaves(std::size_t n) {
  std::vector<Bytes> d;
  for (std::size_t i = 0; i < n; ++i) d.push_back(to_bytes("leaf-" + std::to_string(i)));
  return d;
}

TEST(TransparencyLog, MatchesReferenceTreeAfterEveryAppend) {
  // Forty leaves take the tree through full sizes up to 32 and through uneven ones in between.
  const auto d = make_leaves(40);
  TreeLevels levels;
  EXPECT_EQ(tree_root(levels), Hash32{});
  for (std::size_t n = 1; n <= d.size(); ++n) {
    append_leaf(levels, log_leaf_hash(d[n - 1]));
    const Hash32 want = ref_mth(d, 0, n);
    ASSERT_EQ(tree_root(levels), want) << "n=" << n;
    ASSERT_EQ(subtree_hash(levels, 0, n), want) << "n=" << n;
    // The top level must hold just the root after each append; a stale extra node there would
    // break reading the root from it.
    ASSERT_EQ(levels.back().size(), 1u);
  }
  // Arbitrary inner ranges, cached or split.
  for (std::size_t lo = 0; lo < d.size(); lo += 3)
    for (std::size_t hi = lo; hi <= d.size(); hi += 5) ASSERT_EQ(subtree_hash(levels, lo, hi - lo), ref_mth(d, lo, hi));
}

TEST(TransparencyLog, InclusionPathsAreRfc6962AuditPaths) {
  const auto d = make_leaves(23);
  TreeLevels levels;
  for (std::size_t n = 1; n <= d.size(); ++n) {
    append_leaf(levels, log_leaf_hash(d[n - 1]));
    const Hash32 root = tree_root(levels);
    for (std::size_t m = 0; m < n; ++m) {
      const auto steps = inclusion_path(levels, m);
      std::vector<Hash32> hashes;
      Hash32 h = log_leaf_hash(d[m]);
      for (const auto& s : steps) {
        hashes.push_back(s.hash);
        // The flag gives the side of the sibling, and hashing in the wrong order would yield
        // another root.
        h = s.sibling_on_right ? log_node_hash(h, s.hash) : log_node_hash(s.hash, h);
      }
      ASSERT_EQ(hashes, ref_path(d, m, 0, n)) << "n=" << n << " m=" << m;
      ASSERT_EQ(h, root);
      // This verifier gets the hashes without the side flags and works out the sides from m and n,
      // so it confirms the flags independently.
      ASSERT_TRUE(rfc9162_verify_inclusion(m, n, log_leaf_hash(d[m]), hashes, root));
    }
  }
}

TEST(TransparencyLog, ConsistencyProofsMatchReferenceAndVerify) {
  const auto d = make_leaves(21);
  TreeLevels levels;
  // All 21 leaves go in first, so proofs for a smaller size are built from the levels of a larger
  // tree. Nodes that also cover leaves beyond that size must not leak into them.
  for (const auto& leaf : d) append_leaf(levels, log_leaf_hash(leaf));
  for (std::size_t to = 1; to <= d.size(); ++to) {
    for (std::size_t from = 1; from <= to; ++from) {
      std::vector<Hash32> proof;
      build_consistency_proof(from, 0, to, true, levels, proof);
      ASSERT_EQ(proof, ref_subproof(d, from, 0, to, true)) << from << "->" << to;
      ASSERT_TRUE(rfc9162_verify_consistency(from, to, ref_mth(d, 0, from), ref_mth(d, 0, to), proof));
    }
  }
}

TEST(TransparencyLog, WorkedExamples) {
  const auto d = make_leaves(4);
  const Hash32 l0 = log_leaf_hash(d[0]), l1 = log_leaf_hash(d[1]), l2 = log_leaf_hash(d[2]), l3 = log_leaf_hash(d[3]);
  TreeLevels levels;
  append_leaf(levels, l0);
  EXPECT_EQ(tree_root(levels), l0);
  // With one leaf the root is the leaf hash itself, so there is no sibling to list.
  EXPECT_TRUE(inclusion_path(levels, 0).empty());
  append_leaf(levels, l1);
  append_leaf(levels, l2);
  ASSERT_EQ(levels.size(), 3u);
  // The levels hold 3, 2 and 1 nodes. l2 has no partner and is carried up as it is.
  EXPECT_EQ(levels[1], (std::vector<Hash32>{log_node_hash(l0, l1), l2}));
  EXPECT_EQ(tree_root(levels), log_node_hash(log_node_hash(l0, l1), l2));
  // Leaf 2 has no sibling on the lowest level, so its path has one step where leaf 0 has two.
  EXPECT_EQ(inclusion_path(levels, 2), (std::vector<InclusionStep>{{false, log_node_hash(l0, l1)}}));
  EXPECT_EQ(inclusion_path(levels, 0), (std::vector<InclusionStep>{{true, l1}, {true, l2}}));
  append_leaf(levels, l3);
  std::vector<Hash32> p;
  build_consistency_proof(3, 0, 4, true, levels, p);
  EXPECT_EQ(p, (std::vector<Hash32>{l2, l3, log_node_hash(l0, l1)}));
  p.clear();
  build_consistency_proof(2, 0, 4, true, levels, p);
  // The two old leaves form a complete left half whose root the verifier knows, so only the right
  // half is sent.
  EXPECT_EQ(p, (std::vector<Hash32>{log_node_hash(l2, l3)}));
  p.clear();
  build_consistency_proof(4, 0, 4, true, levels, p);
  EXPECT_TRUE(p.empty());
}

TEST(TransparencyLog, MerkleLogChecksRanges) {
  MerkleLog log;
  EXPECT_EQ(log.root(), Hash32{});
  for (int i = 0; i < 5; ++i) log.append(to_bytes("e" + std::to_string(i)));
  EXPECT_EQ(log.size(), 5u);

  // Indexes start at 0, so 5 is the first one past the end of five entries.
  auto bad_index = log.audit_path(5);
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().message(), "index 5 out of range (tree_size=5)");

  struct Case {
    std::uint64_t from, to;
    bool ok;
  };
  // The refused ranges start at 0, run backwards or end past the log. Equal sizes are allowed and
  // give an empty proof.
  for (const Case c : {Case{0, 3, false}, Case{4, 3, false}, Case{2, 6, false}, Case{3, 3, true}, Case{1, 5, true}}) {
    auto r = log.consistency_proof(c.from, c.to);
    EXPECT_EQ(r.has_value(), c.ok) << c.from << "->" << c.to;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(),
                "invalid consistency-proof range: from=" + std::to_string(c.from) + " to=" + std::to_string(c.to) +
                    " (tree_size=5)");
    }
  }
  EXPECT_TRUE(log.consistency_proof(3, 3)->empty());
  EXPECT_EQ(*log.root_at(5), log.root());
  EXPECT_FALSE(log.root_at(6));
}

TEST(TransparencyLog, TreeHeadPreimageLayout) {
  Hash32 root;
  // Each byte differs from the next, so a shifted or reversed root would show.
  for (std::size_t i = 0; i < 32; ++i) root[i] = static_cast<std::uint8_t>(i);
  const Bytes pre = tree_head_preimage("abc", 0x0102030405060708ull, root, UtcTime{-2, 999999999});
  // The 59 bytes are a 4-byte length, 3 bytes of id, 8 of tree size, 32 of root, 8 of seconds and
  // 4 of nanoseconds. Integers are little-endian: -2 seconds becomes FE followed by seven FF, and
  // 999999999, or 0x3B9AC9FF, becomes FF C9 9A 3B.
  ASSERT_EQ(pre.size(), 59u);
  EXPECT_EQ(Bytes(pre.begin(), pre.begin() + 7), (Bytes{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(Bytes(pre.begin() + 7, pre.begin() + 15), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Bytes(pre.begin() + 15, pre.begin() + 47), Bytes(root.begin(), root.end()));
  EXPECT_EQ(Bytes(pre.begin() + 47, pre.begin() + 55), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(pre.begin() + 55, pre.end()), (Bytes{0xFF, 0xC9, 0x9A, 0x3B}));
}

TEST(TransparencyLog, ErrorTexts) {
  EXPECT_EQ(TransparencyError::storage("levels lock poisoned").message(), "transparency storage error: levels lock poisoned");
  EXPECT_EQ(TransparencyError::leaf_serialization("x").message(), "leaf serialization failed: x");
  EXPECT_EQ(TransparencyError::sth_signing("x").message(), "STH signing failed: x");
  EXPECT_EQ(TransparencyError::witness_consistency("x").message(), "witness consistency proof invalid: x");
}

}  // namespace
}  // namespace orvim::verify

#include "orvim-verify-core/signed_tree_head.hpp"

namespace orvim::verify {
namespace {

TEST(SignedTreeHead, PreimageCoversTheHeadOnly) {
  SignedTreeHead sth;
  sth.log_id = "abc";
  sth.tree_size = 9;
  sth.root_hash.fill(7);
  sth.timestamp = UtcTime{1700000000, 5};
  const Bytes pre = sth_signing_preimage(sth);
  EXPECT_EQ(pre.size(), 59u);
  EXPECT_EQ(pre, tree_head_preimage("abc", 9, sth.root_hash, sth.timestamp));
  // Signatures must stay outside the signed bytes: the head's own cannot cover itself, and a
  // witness can then be added without voiding it.
  sth.witness_signatures.push_back(WitnessSignature{"w1", {}, {3, {}, {}}});
  sth.signature.classical.signature = Bytes(64, 1);
  EXPECT_EQ(sth_signing_preimage(sth), pre);
  sth.timestamp.nanos = 6;
  EXPECT_NE(sth_signing_preimage(sth), pre);
}

TEST(SignedTreeHead, ProofWriters) {
  Hash32 a{}, b{};
  a.fill(1);
  b.fill(2);
  // Hashes are expected as JSON arrays of 32 decimal numbers, not as hex text.
  auto arr = [](std::uint8_t v) {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(v);
    return s + "]";
  };
  // The initializer puts the siblings first, while the JSON starts with entry_index, so the two
  // orders must not be confused.
  const MerkleProof mp{{{true, a}, {false, b}}, 4, a, b};
  EXPECT_EQ(to_json(mp), "{\"entry_index\":4,\"leaf_hash\":" + arr(1) + ",\"siblings\":[[true," + arr(1) + "],[false," +
                             arr(2) + "]],\"root\":" + arr(2) + "}");
  const ConsistencyProof cp{{a}, 3, 4};
  EXPECT_EQ(to_json(cp), "{\"old_tree_size\":3,\"new_tree_size\":4,\"proof_hashes\":[" + arr(1) + "]}");
}

}  // namespace
}  // namespace orvim::verify

#include "orvim-crypto/hybrid_signature.hpp"
#include "test_signer.hpp"

namespace orvim::verify {
namespace {

TEST(SignedTreeHeadJson, SignedHeadRoundTripsAndVerifies) {
  TreeLevels levels;
  for (int i = 0; i < 5; ++i) append_leaf(levels, log_leaf_hash(to_bytes("chunk-" + std::to_string(i))));
  SignedTreeHead sth;
  sth.log_id = "stream-1";
  sth.tree_size = 5;
  sth.root_hash = tree_root(levels);
  sth.timestamp = *parse_rfc3339("2026-12-14T13:00:00.123456Z");
  const auto pq = *crypto::mldsa65_keypair_from_seed(Bytes(32, 9));
  sth.signature = *crypto::hybrid_sign(Bytes(32, 8), pq, sth_signing_preimage(sth));
  // The witness entry borrows the head's signature because only its JSON form is tested here. Its
  // proof names the first 3 leaves as the old tree, and the path is filled in by the next call.
  WitnessSignature w{"witness-a", sth.signature, {3, subtree_hash(levels, 0, 3), {}}};
  build_consistency_proof(3, 0, 5, true, levels, w.consistency_proof.consistency_path);
  sth.witness_signatures.push_back(w);

  const std::string text = to_json(sth);
  EXPECT_TRUE(text.starts_with(R"({"log_id":"stream-1","tree_size":5,"root_hash":[)")) << text.substr(0, 80);
  EXPECT_NE(text.find(R"("timestamp":"2026-12-14T13:00:00.123456Z","signature":{"crypto_kind":[79,82,86,49])"),
            std::string::npos);
  auto back = signed_tree_head_from_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sth);
  // The signed bytes are rebuilt from the parsed head, so a field altered by the round trip, such
  // as the microseconds, would make the signature fail.
  EXPECT_TRUE(crypto::verify_hybrid_signature(crypto::kCryptoKindOrv1, sth_signing_preimage(*back), back->signature));

  // witness_signatures defaults to empty; other keys are required.
  json::Value v = to_json_value(sth);
  v.erase("witness_signatures");
  auto no_witness = signed_tree_head_from_json(json::to_compact_string(v));
  ASSERT_TRUE(no_witness);
  EXPECT_TRUE(no_witness->witness_signatures.empty());
  // The witness list is already gone from v, so an error that names timestamp also shows that the
  // missing list is accepted.
  v.erase("timestamp");
  auto no_time = signed_tree_head_from_json(json::to_compact_string(v));
  ASSERT_FALSE(no_time);
  EXPECT_TRUE(no_time.error().text().starts_with("missing field `timestamp`"));

  // Array form, and a 31-byte root.
  json::Value arr = json::Value::array();
  const json::Value full = to_json_value(sth);
  // The array form has no names, so the values must follow the order of the object's keys.
  for (const auto& m : full.as_object()) arr.as_array().push_back(m.value);
  EXPECT_EQ(*signed_tree_head_from_json(json::to_compact_string(arr)), sth);
  json::Value short_root = to_json_value(sth);
  short_root.find("root_hash")->as_array().pop_back();
  auto bad = signed_tree_head_from_json(json::to_compact_string(short_root));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid length 31, expected an array of length 32")) << bad.error().text();
  EXPECT_TRUE(signed_tree_head_from_json(R"(["a"])").error().text().starts_with(
      "invalid length 1, expected struct SignedTreeHead with 6 elements"));
  EXPECT_TRUE(witness_consistency_proof_from_json(R"([1])").error().text().starts_with(
      "invalid length 1, expected struct WitnessConsistencyProof with 3 elements"));
  EXPECT_TRUE(witness_signature_from_json(R"(["w"])").error().text().starts_with(
      "invalid length 1, expected struct WitnessSignature with 3 elements"));
}

}  // namespace
}  // namespace orvim::verify
