/*
 * Checks how a locale leaf becomes a hash, how leaf hashes form a Merkle root, and how an
 * inclusion proof leads from one leaf back to that root. Expected roots are put together by hand
 * from the same leaf and node hashes, so padding and left-right order are pinned. The proof tests
 * start from one valid proof and spoil copies of it, one fault at a time. The last tests cover the
 * hex parser and the JSON readers that supply leaves and proofs.
 */
#include "orvim-verify-core/locale_merkle.hpp"

#include <gtest/gtest.h>

#include "orvim-crypto/hash.hpp"

namespace orvim::verify {
namespace {

// Writes the high four bits of each byte first, giving 64 lower-case digits for a hash.
std::string hex(const Hash32& h) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : h) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// Leaves differ in language alone, so a different hash comes from that field.
LocaleLeaf leaf(const std::string& lang) { return {"app", lang, "sha256:abc", "build-7", "steward@example"}; }

// Order matters: the left child must come first.
Hash32 node(const Hash32& l, const Hash32& r) { return log_node_hash(l, r); }

TEST(LocaleMerkle, LeafHashIsZeroPrefixedPreimage) {
  const LocaleLeaf l = leaf("de");
  const std::string pre =
      "orvim.locale_manifest.v1\ntarget=app\nlocale=de\nfiles_root=sha256:abc\nbuild_id=build-7\nsigner_identity="
      "steward@example";
  EXPECT_EQ(locale_manifest_preimage(l), to_bytes(pre));
  // The string constructor with a count makes a real one-byte NUL prefix; the literal "\0" turned
  // into a string would be empty.
  EXPECT_EQ(locale_leaf_hash(l), crypto::sha256(to_bytes(std::string(1, '\0') + pre)));
  // Every field takes part.
  for (auto mutate : std::initializer_list<void (*)(LocaleLeaf&)>{
           [](LocaleLeaf& x) { x.target += "x"; }, [](LocaleLeaf& x) { x.lang_code += "x"; },
           [](LocaleLeaf& x) { x.files_root += "x"; }, [](LocaleLeaf& x) { x.build_id += "x"; },
           [](LocaleLeaf& x) { x.signer_identity += "x"; }}) {
    // Starts from a fresh copy, so each hash differs by one field only.
    LocaleLeaf m = l;
    mutate(m);
    EXPECT_NE(locale_leaf_hash(m), locale_leaf_hash(l));
  }
}

TEST(LocaleMerkle, LineFeedInsideAFieldIsRefused) {
  // Moving a line feed between fields would otherwise keep the signed bytes.
  LocaleLeaf a{"app\nlocale=de", "fr", "r", "b", "s"};
  auto r = check_locale_leaf(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Integrity check error: locale leaf target must not contain a line feed");
  // Apart from the line feed this proof would hold: a tree of one leaf whose root is the leaf hash
  // itself. The refusal therefore shows that the leaf check also runs inside verification.
  LocaleInclusionProof p{hex(locale_leaf_hash(a)), "fr", {}, 0, 1};
  EXPECT_FALSE(verify_locale_inclusion(a, p, locale_leaf_hash(a)));
}

TEST(LocaleMerkle, RootPadsWithTheLastLeaf) {
  // Three leaves are padded to four by repeating the last, so l2 is paired with itself. A single
  // leaf needs no padding and is its own root, while an empty set is an error, not a zero hash.
  // Swapping l0 and l1 changes the root.
  const Hash32 l0 = locale_leaf_hash(leaf("de")), l1 = locale_leaf_hash(leaf("en")), l2 = locale_leaf_hash(leaf("fr"));
  auto empty = locale_merkle_root({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Integrity check error: merkle_root called on empty leaf set");
  EXPECT_EQ(*locale_merkle_root(std::vector<Hash32>{l0}), l0);
  EXPECT_EQ(*locale_merkle_root(std::vector<Hash32>{l0, l1, l2}), node(node(l0, l1), node(l2, l2)));
  EXPECT_NE(*locale_merkle_root(std::vector<Hash32>{l1, l0, l2}), *locale_merkle_root(std::vector<Hash32>{l0, l1, l2}));
}

TEST(LocaleMerkle, InclusionProofs) {
  const LocaleLeaf fr = leaf("fr");
  const Hash32 l0 = locale_leaf_hash(leaf("de")), l1 = locale_leaf_hash(leaf("en")), l2 = locale_leaf_hash(fr);
  const Hash32 root = *locale_merkle_root(std::vector<Hash32>{l0, l1, l2});
  // Siblings run from the bottom up, and tree_size is the padded 4, not the 3 real leaves. Index 2
  // is binary 10: the low bit 0 puts the first sibling, the padding copy of l2, on the right; the
  // next bit 1 puts node(l0, l1) on the left.
  const LocaleInclusionProof good{hex(l2), "fr", {hex(l2), hex(node(l0, l1))}, 2, 4};
  EXPECT_TRUE(verify_locale_inclusion(fr, good, root));

  // Single leaf: its own root, no siblings.
  EXPECT_TRUE(verify_locale_inclusion(fr, {hex(l2), "fr", {}, 0, 1}, l2));

  // Prefix and upper-case digits are accepted.
  std::string upper = hex(l2);
  // Only the digits are raised; the prefix added below stays lower-case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  LocaleInclusionProof prefixed = good;
  prefixed.leaf_hash = "sha256:" + upper;
  EXPECT_TRUE(verify_locale_inclusion(fr, prefixed, root));

  // The mutators capture nothing, so they convert to plain function pointers. `detail` is the text
  // without the "Integrity check error: " prefix that message() adds.
  struct Case {
    const char* name;
    void (*mutate)(LocaleInclusionProof&);
    std::string detail;
  };
  const std::string s0 = hex(l2);
  // Size 3 is the real leaf count, but only the padded power of two is accepted. Size 4 needs
  // log2(4) = 2 siblings, so a third is refused. Dropping one of 64 digits leaves an odd 63;
  // cutting to 62 decodes to 31 bytes. The prefix is removed before digits are counted, so the
  // prefixed row also reports 63. With index 0 both siblings go on the right, giving node(node(l2,
  // l2), node(l0, l1)), another root.
  const Case cases[] = {
      {"lang case", [](LocaleInclusionProof& p) { p.lang_code = "FR"; },
       "locale inclusion proof lang_code mismatch: leaf=fr, proof=FR"},
      {"leaf hash differs", [](LocaleInclusionProof& p) { p.leaf_hash[0] = p.leaf_hash[0] == '0' ? '1' : '0'; },
       "locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"},
      {"size 0", [](LocaleInclusionProof& p) { p.tree_size = 0; },
       "locale inclusion proof tree_size not a power of 2 (got 0); padding contract violated"},
      {"size 3", [](LocaleInclusionProof& p) { p.tree_size = 3; },
       "locale inclusion proof tree_size not a power of 2 (got 3); padding contract violated"},
      {"size 6", [](LocaleInclusionProof& p) { p.tree_size = 6; },
       "locale inclusion proof tree_size not a power of 2 (got 6); padding contract violated"},
      {"index = size", [](LocaleInclusionProof& p) { p.leaf_index = 4; }, "locale inclusion proof leaf_index 4 >= tree_size 4"},
      {"3 siblings", [](LocaleInclusionProof& p) { p.sibling_hashes.push_back(p.sibling_hashes[0]); },
       "locale inclusion proof sibling count 3 != log2(tree_size)=2"},
      {"odd sibling", [](LocaleInclusionProof& p) { p.sibling_hashes[0].pop_back(); },
       "sibling_hashes[0]: hex decode failed (hex string odd length (63))"},
      {"short sibling", [](LocaleInclusionProof& p) { p.sibling_hashes[0].resize(62); },
       "sibling_hashes[0]: expected 32 bytes, got 31"},
      {"prefixed odd sibling", [](LocaleInclusionProof& p) { p.sibling_hashes[0] = "sha256:" + p.sibling_hashes[0].substr(1); },
       "sibling_hashes[0]: hex decode failed (hex string odd length (63))"},
      {"bad char", [](LocaleInclusionProof& p) { p.sibling_hashes[1][10] = 'g'; },
       "sibling_hashes[1]: hex decode failed (invalid hex char: 'g')"},
      {"wrong index", [](LocaleInclusionProof& p) { p.leaf_index = 0; },
       "locale inclusion proof reconstructed root != expected parent root"},
  };
  for (const auto& c : cases) {
    // A new copy per row keeps one fault from leaking into the next.
    LocaleInclusionProof p = good;
    c.mutate(p);
    auto r = verify_locale_inclusion(fr, p, root);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().detail, c.detail) << c.name;
  }
  // A prefixed sibling with 64 digits is fine.
  LocaleInclusionProof p = good;
  p.sibling_hashes[0] = "sha256:" + p.sibling_hashes[0];
  EXPECT_TRUE(verify_locale_inclusion(fr, p, root));
}

TEST(LocaleMerkle, ParseHex32) {
  // Sixty-four upper-case digits give 32 bytes of 0xAA.
  EXPECT_EQ(parse_hex32(std::string(64, 'A'), "x")->at(0), 0xAA);
  // The bare prefix is stripped and leaves nothing to decode, hence 0 bytes. Without its colon it
  // is no prefix, so decoding fails at the `s`.
  EXPECT_EQ(parse_hex32("sha256:", "x").error().detail, "x: expected 32 bytes, got 0");
  EXPECT_EQ(parse_hex32("sha256", "x").error().detail, "x: hex decode failed (invalid hex char: 's')");
  // Has the right length of 64, so the fault is the character, which is shown escaped to keep the
  // message on one line.
  EXPECT_EQ(parse_hex32(std::string(62, '0') + "\n0", "x").error().detail, "x: hex decode failed (invalid hex char: '\\n')");
}

}  // namespace
}  // namespace orvim::verify

namespace orvim::verify {
namespace {

TEST(LocaleMerkleJson, ReadersAndLineFeedRefusal) {
  const LocaleLeaf want{"app", "de", "r", "b", "s"};
  // The object form takes keys in any order and skips the unknown `x`; the array form below must
  // follow field order, target before lang_code.
  EXPECT_EQ(*locale_leaf_from_json(
                R"({"lang_code":"de","target":"app","files_root":"r","build_id":"b","signer_identity":"s","x":1})"),
            want);
  EXPECT_EQ(*locale_leaf_from_json(R"(["app","de","r","b","s"])"), want);
  EXPECT_EQ(locale_leaves_from_json(R"([["app","de","r","b","s"],["app","en","r","b","s"]])")->size(), 2u);
  // Column 16 is the closing brace, where the reader knows the field is absent.
  EXPECT_EQ(locale_leaf_from_json(R"({"target":"app"})").error().message(),
            "Integrity check error: missing field `lang_code` at line 1 column 16");
  EXPECT_EQ(locale_leaf_from_json(R"(["app","de"])").error().message(),
            "Integrity check error: invalid length 2, expected struct LocaleLeaf with 5 elements at line 1 column 12");
  // The raw literal holds a backslash and an n; they become a line feed only when the JSON is
  // read, so the check works on decoded values.
  EXPECT_EQ(locale_leaf_from_json(R"(["app","de","r","b","line\nfeed"])").error().message(),
            "Integrity check error: locale leaf signer_identity must not contain a line feed");
  EXPECT_FALSE(locale_leaves_from_json(R"([["app","de\n","r","b","s"]])"));

  // Reading does not judge the hashes: "aa" is far too short for 32 bytes but is kept as text.
  // Length and digits are checked when the proof is verified.
  auto proof = locale_inclusion_proof_from_json(
      R"({"leaf_hash":"sha256:00","lang_code":"de","sibling_hashes":["aa","bb"],"leaf_index":1,"tree_size":4})");
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, (LocaleInclusionProof{"sha256:00", "de", {"aa", "bb"}, 1, 4}));
  EXPECT_EQ(*locale_inclusion_proof_from_json(R"(["sha256:00","de",["aa","bb"],1,4])"), *proof);
  // The index is unsigned, so -1 is refused at column 15, where the number ends.
  EXPECT_EQ(locale_inclusion_proof_from_json(R"(["h","de",[],-1,4])").error().text(),
            "invalid value: integer `-1`, expected u64 at line 1 column 15");
  // The repeated key is reported at column 28, its closing quote, before the missing fields are.
  EXPECT_EQ(locale_inclusion_proof_from_json(R"({"leaf_hash":"h","leaf_hash":"h"})").error().text(),
            "duplicate field `leaf_hash` at line 1 column 28");
}

}  // namespace
}  // namespace orvim::verify
