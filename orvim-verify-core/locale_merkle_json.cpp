// JSON readers of locale leaves and inclusion proofs.
#include <tuple>

#include "base/record.hpp"
#include "orvim-verify-core/locale_merkle.hpp"

namespace orvim::json {

// The order of this tuple is also the order of values in the array form, so moving an entry
// changes how such input is read. All five fields are required.
template <>
struct RecordTraits<verify::LocaleLeaf> {
  static constexpr std::string_view name = "LocaleLeaf";
  static constexpr auto fields = std::tuple{
      field::required("target", &verify::LocaleLeaf::target),
      field::required("lang_code", &verify::LocaleLeaf::lang_code),
      field::required("files_root", &verify::LocaleLeaf::files_root),
      field::required("build_id", &verify::LocaleLeaf::build_id),
      field::required("signer_identity", &verify::LocaleLeaf::signer_identity),
  };
};

// Describes shape alone: the hashes are plain strings here, and their hex form is checked during
// verification.
template <>
struct RecordTraits<verify::LocaleInclusionProof> {
  static constexpr std::string_view name = "LocaleInclusionProof";
  static constexpr auto fields = std::tuple{
      field::required("leaf_hash", &verify::LocaleInclusionProof::leaf_hash),
      field::required("lang_code", &verify::LocaleInclusionProof::lang_code),
      field::required("sibling_hashes", &verify::LocaleInclusionProof::sibling_hashes),
      field::required("leaf_index", &verify::LocaleInclusionProof::leaf_index),
      field::required("tree_size", &verify::LocaleInclusionProof::tree_size),
  };
};

}  // namespace orvim::json

namespace orvim::verify {

Result<LocaleLeaf, VerifyCoreError> locale_leaf_from_json(std::string_view text) {
  auto leaf = json::read_record<LocaleLeaf>(text);
  if (!leaf) return unexpected(VerifyCoreError::integrity(leaf.error().text()));
  // Runs after parsing because a JSON string can carry a line feed as an escape, which is visible
  // once decoded.
  if (auto ok = check_locale_leaf(*leaf); !ok) return unexpected(ok.error());
  return std::move(*leaf);
}

Result<std::vector<LocaleLeaf>, VerifyCoreError> locale_leaves_from_json(std::string_view text) {
  auto leaves = json::read_record<std::vector<LocaleLeaf>>(text);
  if (!leaves) return unexpected(VerifyCoreError::integrity(leaves.error().text()));
  // One refused leaf refuses the whole list. An empty list passes this loop, and
  // locale_merkle_root is where it would fail.
  for (const auto& leaf : *leaves)
    if (auto ok = check_locale_leaf(leaf); !ok) return unexpected(ok.error());
  return std::move(*leaves);
}

// Keeps the reader's own error type, unlike the leaf readers. The index, tree size and sibling
// count are not compared here; verify_locale_inclusion does that.
Result<LocaleInclusionProof, json::JsonError> locale_inclusion_proof_from_json(std::string_view text) {
  return json::read_record<LocaleInclusionProof>(text);
}

}  // namespace orvim::verify
