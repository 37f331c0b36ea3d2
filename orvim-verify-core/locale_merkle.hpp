// Locale manifest Merkle proofs: one leaf per locale of a target, a
// per-target root, and inclusion proofs of a single locale against it.
//
// Leaf hash = SHA-256(0x00 || locale_manifest_preimage), the preimage being
// (UTF-8, "\n" = one line feed, no final line feed):
//
//   orvim.locale_manifest.v1\n
//   target=<target>\n
//   locale=<lang_code>\n
//   files_root=<files_root>\n
//   build_id=<build_id>\n
//   signer_identity=<signer_identity>
//
// Because fields are joined with line feeds, a value holding a line feed
// could make two different leaves share one preimage; `check_locale_leaf`
// refuses such values and every reader and verifier here runs it.
//
// Root: pad the leaf hashes to the next power of two by repeating the last,
// then hash pairs with SHA-256(0x01 || left || right) up to one node.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "orvim-verify-core/transparency.hpp"
#include "orvim-verify-core/verify_error.hpp"

namespace orvim::verify {

struct LocaleLeaf {
  std::string target;
  std::string lang_code;
  std::string files_root;
  std::string build_id;
  std::string signer_identity;
  friend bool operator==(const LocaleLeaf&, const LocaleLeaf&) = default;
};

struct LocaleInclusionProof {
  std::string leaf_hash;  // hex, optional "sha256:" prefix
  std::string lang_code;
  std::vector<std::string> sibling_hashes;  // leaf level first
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  friend bool operator==(const LocaleInclusionProof&, const LocaleInclusionProof&) = default;
};

// check_locale_leaf refuses a leaf any of whose fields holds a line feed.
Result<void, VerifyCoreError> check_locale_leaf(const LocaleLeaf& leaf);

Bytes locale_manifest_preimage(const LocaleLeaf& leaf);
Hash32 locale_leaf_hash(const LocaleLeaf& leaf);
// locale_merkle_root fails with "merkle_root called on empty leaf set" on no leaves.
Result<Hash32, VerifyCoreError> locale_merkle_root(std::span<const Hash32> leaf_hashes);
// parse_hex32 decodes 64 hex digits (either case, optional "sha256:" prefix).
Result<Hash32, VerifyCoreError> parse_hex32(std::string_view text, std::string_view label);
Result<void, VerifyCoreError> verify_locale_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                                                      const Hash32& expected_root);

// JSON readers (object, or array of the five values in field order). The
// leaf reader also runs check_locale_leaf; its refusal and reader errors
// both come back as Integrity errors with the reader's text.
Result<LocaleLeaf, VerifyCoreError> locale_leaf_from_json(std::string_view text);
Result<std::vector<LocaleLeaf>, VerifyCoreError> locale_leaves_from_json(std::string_view text);
Result<LocaleInclusionProof, json::JsonError> locale_inclusion_proof_from_json(std::string_view text);

}  // namespace orvim::verify
