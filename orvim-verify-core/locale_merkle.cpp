/*
 * Hashes locale leaves, folds them into a Merkle root, and checks that one leaf belongs under a
 * given root. A leaf becomes a preimage, then a leaf hash, and pairs of hashes are joined by
 * log_node_hash up to a single node. Verification repeats that climb for one leaf using the
 * proof's siblings, so root building and verification must agree on padding, pair order and
 * hashing. The functions share no state, and failures come back as integrity errors.
 */
#include "orvim-verify-core/locale_merkle.hpp"

#include <bit>

#include <fmt/format.h>

#include "orvim-crypto/hash.hpp"
#include "orvim-verify-core/text_util.hpp"

namespace orvim::verify {

namespace {

VerifyCoreError integrity(std::string d) { return VerifyCoreError::integrity(std::move(d)); }

// Returns -1 for a character that is no hex digit, which callers must test before combining
// digits.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Stops at the first offending field and names it in the error. The table holds pointers, so the
// strings are not copied.
Result<void, VerifyCoreError> check_locale_leaf(const LocaleLeaf& leaf) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"target", &leaf.target},         {"lang_code", &leaf.lang_code},
      {"files_root", &leaf.files_root}, {"build_id", &leaf.build_id},
      {"signer_identity", &leaf.signer_identity},
  };
  for (const auto& [name, value] : fields) {
    if (value->find('\n') != std::string::npos)
      return unexpected(integrity(fmt::format("locale leaf {} must not contain a line feed", name)));
  }
  return {};
}

// Values are written unchecked, so check_locale_leaf has to come first. Without it, lang_code
// "b\nfiles_root=c" with files_root "d" yields the same bytes as lang_code "b" with files_root
// "c\nfiles_root=d". Changing any label, or the order, changes the leaf hashes and thus the roots.
Bytes locale_manifest_preimage(const LocaleLeaf& leaf) {
  ByteWriter w;
  w.write_string("orvim.locale_manifest.v1\n");
  w.write_string("target=");
  w.write_string(leaf.target);
  w.write_string("\nlocale=");
  w.write_string(leaf.lang_code);
  w.write_string("\nfiles_root=");
  w.write_string(leaf.files_root);
  w.write_string("\nbuild_id=");
  w.write_string(leaf.build_id);
  w.write_string("\nsigner_identity=");
  w.write_string(leaf.signer_identity);
  return w.take();
}

Hash32 locale_leaf_hash(const LocaleLeaf& leaf) {
  crypto::Sha256 h;
  const std::uint8_t zero = 0x00;
  // The leading zero byte keeps leaf hashes apart from interior nodes, which start with 0x01, so a
  // node cannot be passed off as a leaf.
  h.update(ByteSpan(&zero, 1));
  h.update(locale_manifest_preimage(leaf));
  return h.finish();
}

Result<Hash32, VerifyCoreError> locale_merkle_root(std::span<const Hash32> leaf_hashes) {
  if (leaf_hashes.empty()) return unexpected(integrity("merkle_root called on empty leaf set"));
  std::vector<Hash32> level(leaf_hashes.begin(), leaf_hashes.end());
  // Three leaves a, b, c become a, b, c, c, giving a root over (a,b) and (c,c). A single leaf
  // needs no padding and its hash is itself the root. The power-of-two size keeps each level even,
  // so the pairing loop drops nothing.
  level.resize(std::bit_ceil(level.size()), leaf_hashes.back());
  while (level.size() > 1) {
    std::vector<Hash32> up;
    up.reserve(level.size() / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) up.push_back(log_node_hash(level[i], level[i + 1]));
    level = std::move(up);
  }
  return level.front();
}

// Errors carry `label` to show which input failed. Bad digits are reported before a wrong total
// length, and a bare "sha256:" ends as "expected 32 bytes, got 0".
Result<Hash32, VerifyCoreError> parse_hex32(std::string_view text, std::string_view label) {
  if (text.size() > 6 && text.starts_with("sha256:")) text.remove_prefix(7);
  // An even length is also what keeps text[i + 1] in bounds below. The reported length excludes
  // the prefix.
  if (text.size() % 2 != 0)
    return unexpected(
        integrity(fmt::format("{}: hex decode failed ({})", label, fmt::format("hex string odd length ({})", text.size()))));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi_c = static_cast<unsigned char>(text[i]);
    const auto lo_c = static_cast<unsigned char>(text[i + 1]);
    const int hi = hex_value(hi_c);
    const int lo = hex_value(lo_c);
    if (hi < 0 || lo < 0) {
      return unexpected(integrity(fmt::format("{}: hex decode failed ({})", label,
                                              fmt::format("invalid hex char: {}", char_literal(hi < 0 ? hi_c : lo_c)))));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (out.size() != 32) return unexpected(integrity(fmt::format("{}: expected 32 bytes, got {}", label, out.size())));
  Hash32 h;
  for (std::size_t i = 0; i < 32; ++i) h[i] = out[i];
  return h;
}

Result<void, VerifyCoreError> verify_locale_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                                                      const Hash32& expected_root) {
  if (auto ok = check_locale_leaf(leaf); !ok) return ok;
  if (proof.lang_code != leaf.lang_code) {
    return unexpected(integrity(
        fmt::format("locale inclusion proof lang_code mismatch: leaf={}, proof={}", leaf.lang_code, proof.lang_code)));
  }
  // The climb starts from this recomputed hash; the proof's own leaf_hash is merely compared with
  // it.
  const Hash32 computed = locale_leaf_hash(leaf);
  auto claimed = parse_hex32(proof.leaf_hash, "leaf_hash");
  if (!claimed) return unexpected(claimed.error());
  if (*claimed != computed)
    return unexpected(integrity("locale inclusion proof leaf_hash != computed leaf hash from sub-manifest"));
  // Zero has no single set bit, so it is refused here too, before the depth is derived. The size
  // counts padded leaves: a tree over three locales has tree_size 4.
  if (!std::has_single_bit(proof.tree_size)) {
    return unexpected(integrity(fmt::format(
        "locale inclusion proof tree_size not a power of 2 (got {}); padding contract violated", proof.tree_size)));
  }
  if (proof.leaf_index >= proof.tree_size) {
    return unexpected(integrity(
        fmt::format("locale inclusion proof leaf_index {} >= tree_size {}", proof.leaf_index, proof.tree_size)));
  }
  // For a power of two the trailing zero count is its log2: size 8 needs 3 siblings, size 1 needs
  // none.
  const auto depth = static_cast<std::size_t>(std::countr_zero(proof.tree_size));
  if (proof.sibling_hashes.size() != depth) {
    return unexpected(integrity(fmt::format("locale inclusion proof sibling count {} != log2(tree_size)={}",
                                            proof.sibling_hashes.size(), depth)));
  }
  Hash32 h = computed;
  std::uint64_t i = proof.leaf_index;
  for (std::size_t p = 0; p < proof.sibling_hashes.size(); ++p) {
    auto sib = parse_hex32(proof.sibling_hashes[p], fmt::format("sibling_hashes[{}]", p));
    if (!sib) return unexpected(sib.error());
    // An odd index means the running hash is a right child, so the sibling goes on the left. For
    // leaf_index 5 of 8, i runs 5, 2, 1 and the sibling goes left, right, left.
    h = (i % 2 == 1) ? log_node_hash(*sib, h) : log_node_hash(h, *sib);
    i /= 2;
  }
  if (h != expected_root) return unexpected(integrity("locale inclusion proof reconstructed root != expected parent root"));
  return {};
}

}  // namespace orvim::verify
