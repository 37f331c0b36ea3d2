// Fountain-coded content records: one signed manifest (`FountainManifestV1`)
// and up to n_source + k_repair symbols (`FountainSymbolV1`).
//
// JSON (record reader conventions: every field required, "missing field
// `x`", "duplicate field `x`", unknown members skipped, an array of the
// values in declaration order accepted, numbers outside a field's range
// refused):
//
//   FountainManifestV1  content_id str, corpus_kind str, manifest_version u16,
//                       n_source u32, k_repair u32, symbol_size u32,
//                       original_content_length u64, min_viable_symbols u32,
//                       symbol_hashes [str], envelope any, signature str,
//                       signature_ml_dsa_65 str ("" = none), pqc_key_id str
//   FountainSymbolV1    content_id str, symbol_id u32, retention_priority u8,
//                       symbol_bytes [0..255 numbers] (not base64)
//
// Signing bytes: the persistence canonical form (keys sorted at every level,
// no whitespace, non-ASCII as \u escapes) of the object of the first ten
// manifest members; signature, signature_ml_dsa_65 and pqc_key_id are not
// signed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace orvim::persist::blob {

struct FountainManifestV1 {
  std::string content_id;
  std::string corpus_kind;
  std::uint16_t manifest_version = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t symbol_size = 0;
  std::uint64_t original_content_length = 0;
  std::uint32_t min_viable_symbols = 0;
  std::vector<std::string> symbol_hashes;
  json::Value envelope;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;

  json::Value to_json_value() const;
  friend bool operator==(const FountainManifestV1&, const FountainManifestV1&) = default;
};

struct FountainSymbolV1 {
  std::string content_id;
  std::uint32_t symbol_id = 0;
  std::uint8_t retention_priority = 0;
  std::vector<std::uint8_t> symbol_bytes;

  json::Value to_json_value() const;
  friend bool operator==(const FountainSymbolV1&, const FountainSymbolV1&) = default;
};

// fountain_manifest_signing_bytes: the message of the manifest's signature.
std::string fountain_manifest_signing_bytes(const FountainManifestV1& m);

// collect_symbol_hashes: the strings of a stored symbol_hashes array, in
// order; the first non-string element stops it with "symbol_hashes element
// not a string" (a store back-end fault), a non-array value with
// "symbol_hashes not a JSON array".
Result<std::vector<std::string>, std::string> collect_symbol_hashes(const json::Value& stored);

}  // namespace orvim::persist::blob

namespace orvim::json {

template <>
struct RecordTraits<persist::blob::FountainManifestV1> {
  using M = persist::blob::FountainManifestV1;
  static constexpr std::string_view name = "FountainManifestV1";
  static constexpr auto fields = std::tuple{
      field::required("content_id", &M::content_id),
      field::required("corpus_kind", &M::corpus_kind),
      field::required("manifest_version", &M::manifest_version),
      field::required("n_source", &M::n_source),
      field::required("k_repair", &M::k_repair),
      field::required("symbol_size", &M::symbol_size),
      field::required("original_content_length", &M::original_content_length),
      field::required("min_viable_symbols", &M::min_viable_symbols),
      field::required("symbol_hashes", &M::symbol_hashes),
      field::required("envelope", &M::envelope),
      field::required("signature", &M::signature),
      field::required("signature_ml_dsa_65", &M::signature_ml_dsa_65),
      field::required("pqc_key_id", &M::pqc_key_id),
  };
};

template <>
struct RecordTraits<persist::blob::FountainSymbolV1> {
  using S = persist::blob::FountainSymbolV1;
  static constexpr std::string_view name = "FountainSymbolV1";
  static constexpr auto fields = std::tuple{
      field::required("content_id", &S::content_id),
      field::required("symbol_id", &S::symbol_id),
      field::required("retention_priority", &S::retention_priority),
      field::required("symbol_bytes", &S::symbol_bytes),
  };
};

}  // namespace orvim::json
