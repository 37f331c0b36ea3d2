// The JSON form of HybridSignature and its tagged halves (see
// hybrid_signature.hpp for the layout), built on the record readers of
// base/record.hpp so its errors follow the system's reader contract:
// "missing field `mode`", "duplicate field `pqc`", "invalid length 2,
// expected struct HybridSignature with 4 elements", "unknown variant `x`,
// expected one of ...", each with the position where reading stopped.
//
// Kept apart from hybrid_signature.hpp so that verifiers need not include
// the JSON reader templates.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"
#include "orvim-crypto/hybrid_signature.hpp"

namespace orvim::crypto {

// Readers of one whole JSON text (object or array form).
Result<HybridSignature, json::JsonError> hybrid_signature_from_json(std::string_view text);
Result<TaggedClassicalSignature, json::JsonError> tagged_classical_signature_from_json(std::string_view text);
Result<TaggedPqcSignature, json::JsonError> tagged_pqc_signature_from_json(std::string_view text);
// The same from a parsed tree (positionless messages).
Result<HybridSignature, json::JsonError> hybrid_signature_from_value(const json::Value& v);

// The compact text: keys in declaration order, byte strings as arrays of
// integers, enumerations as their variant names, no white space.
std::string hybrid_signature_to_json(const HybridSignature& s);
json::Value hybrid_signature_to_value(const HybridSignature& s);

}  // namespace orvim::crypto

// Field readers, so other records can hold these types as fields.
namespace orvim::json {

// A crypto kind: an array of exactly four integers 0-255.
template <>
struct FieldReader<crypto::CryptoKind> {
  static Result<void, JsonError> read(Reader& r, crypto::CryptoKind& out);
  static Result<void, JsonError> from_value(const Value& v, crypto::CryptoKind& out);
};
template <>
struct FieldReader<crypto::ClassicalAlgorithm> {
  static Result<void, JsonError> read(Reader& r, crypto::ClassicalAlgorithm& out);
  static Result<void, JsonError> from_value(const Value& v, crypto::ClassicalAlgorithm& out);
};
template <>
struct FieldReader<crypto::PqcAlgorithm> {
  static Result<void, JsonError> read(Reader& r, crypto::PqcAlgorithm& out);
  static Result<void, JsonError> from_value(const Value& v, crypto::PqcAlgorithm& out);
};
template <>
struct FieldReader<crypto::SignatureMode> {
  static Result<void, JsonError> read(Reader& r, crypto::SignatureMode& out);
  static Result<void, JsonError> from_value(const Value& v, crypto::SignatureMode& out);
};

template <>
struct RecordTraits<crypto::TaggedClassicalSignature> {
  static constexpr std::string_view name = "TaggedClassicalSignature";
  static constexpr auto fields = std::tuple{
      field::required("algorithm", &crypto::TaggedClassicalSignature::algorithm),
      field::required("signature", &crypto::TaggedClassicalSignature::signature),
      field::required("public_key", &crypto::TaggedClassicalSignature::public_key),
  };
};
template <>
struct RecordTraits<crypto::TaggedPqcSignature> {
  static constexpr std::string_view name = "TaggedPqcSignature";
  static constexpr auto fields = std::tuple{
      field::required("algorithm", &crypto::TaggedPqcSignature::algorithm),
      field::required("signature", &crypto::TaggedPqcSignature::signature),
      field::required("public_key", &crypto::TaggedPqcSignature::public_key),
  };
};
template <>
struct RecordTraits<crypto::HybridSignature> {
  static constexpr std::string_view name = "HybridSignature";
  static constexpr auto fields = std::tuple{
      field::required("crypto_kind", &crypto::HybridSignature::crypto_kind),
      field::required("classical", &crypto::HybridSignature::classical),
      field::required("pqc", &crypto::HybridSignature::pqc),
      field::required("mode", &crypto::HybridSignature::mode),
  };
};

}  // namespace orvim::json
