// Aggregation records: the provenance of a composite fountain unit that folds
// several source units, proved by a hybrid signature over a fixed binary
// preimage of its verification inputs, made with the aggregator keys named
// in the composite manifest's envelope.
//
// Records (JSON by the record reader's conventions):
//   AggregationMetaV1              aggregate_content_id str, source_corpus_kind
//                                  str, aggregation_level u64, fan_in u64,
//                                  member_commitment str (hex), aggregation_meta
//                                  (standard base64), verification
//   AggregationMetaVerifyInputsV1  version u32, content_id str, corpus_kind str,
//                                  tier u32, aggregation_algorithm_id str,
//                                  source_count u32, member_commitment_hex str,
//                                  noise_floor_descriptor str, sig_ed25519_b64
//                                  str, sig_ml_dsa_65_b64 str ("" = none)
//   AggregationRecordV1            as stored and returned (serialize)
//
// Signing preimage, in this order (lengths are u32 big-endian, the low 32
// bits of the byte length):
//   | bytes | field                                              |
//   |-------|----------------------------------------------------|
//   | 16    | "AGG-META-v1" then 5 zero bytes                    |
//   | 4     | version                                            |
//   | 4 + n | content_id                                         |
//   | 4 + n | corpus_kind                                        |
//   | 4     | tier                                               |
//   | 4 + n | aggregation_algorithm_id                           |
//   | 4     | source_count                                       |
//   | 32    | member commitment (decoded member_commitment_hex)  |
//   | 4 + n | noise_floor_descriptor                             |
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "persist/blob/fountain.hpp"

namespace orvim::persist::blob {

struct AggregationMetaVerifyInputsV1 {
  std::uint32_t version = 0;
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  std::string member_commitment_hex;
  std::string noise_floor_descriptor;
  std::string sig_ed25519_b64;
  std::string sig_ml_dsa_65_b64;
  friend bool operator==(const AggregationMetaVerifyInputsV1&, const AggregationMetaVerifyInputsV1&) = default;
};

struct AggregationMetaV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  json::Base64Bytes aggregation_meta;
  AggregationMetaVerifyInputsV1 verification;
  friend bool operator==(const AggregationMetaV1&, const AggregationMetaV1&) = default;
};

struct AggregationRecordV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  Bytes aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
  // {"aggregate_content_id":..,"source_corpus_kind":..,"aggregation_level":..,
  //  "fan_in":..,"member_commitment":..,"aggregation_meta":"<b64>",
  //  "aggregated_at_unix_ms":..} with no whitespace.
  std::string serialize() const;
};

enum class AggregationErrorKind : std::uint8_t { HybridRequired, MissingPubkey, Invalid, MemberCommitment };

// The aggregation-meta group of the fountain store's errors.
//   kind                                    message
//   aggregation_meta_hybrid_required        "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)"
//   aggregation_meta_missing_pubkey         "aggregation_meta verify: composite manifest envelope missing aggregator {}"
//   aggregation_meta_invalid                "aggregation_meta verify: malformed verification input ({})"
//   aggregation_meta_member_commitment      "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment"
struct AggregationError {
  AggregationErrorKind kind{};
  std::string detail;  // the missing member or the malformed input
  std::string_view code() const;
  std::string message() const;
  friend bool operator==(const AggregationError&, const AggregationError&) = default;
};

// parse_member_commitment_hex: 64 hex digits (either case) -> 32 bytes;
// Invalid "member_commitment_hex not hex" / "member_commitment_hex not 32 bytes".
Result<std::array<std::uint8_t, 32>, AggregationError> parse_member_commitment_hex(std::string_view text);

Bytes aggregation_meta_signing_preimage(const AggregationMetaVerifyInputsV1& in,
                                        const std::array<std::uint8_t, 32>& commitment);

// verify_aggregation_meta_signature: the record against the composite's
// manifest (its envelope's aggregator keys); the first failure.
Result<void, AggregationError> verify_aggregation_meta_signature(const AggregationMetaV1& meta,
                                                                 const FountainManifestV1& composite);

}  // namespace orvim::persist::blob

namespace orvim::json {

template <>
struct RecordTraits<persist::blob::AggregationMetaVerifyInputsV1> {
  using V = persist::blob::AggregationMetaVerifyInputsV1;
  static constexpr std::string_view name = "AggregationMetaVerifyInputsV1";
  static constexpr auto fields = std::tuple{
      field::required("version", &V::version),
      field::required("content_id", &V::content_id),
      field::required("corpus_kind", &V::corpus_kind),
      field::required("tier", &V::tier),
      field::required("aggregation_algorithm_id", &V::aggregation_algorithm_id),
      field::required("source_count", &V::source_count),
      field::required("member_commitment_hex", &V::member_commitment_hex),
      field::required("noise_floor_descriptor", &V::noise_floor_descriptor),
      field::required("sig_ed25519_b64", &V::sig_ed25519_b64),
      field::required("sig_ml_dsa_65_b64", &V::sig_ml_dsa_65_b64),
  };
};

template <>
struct RecordTraits<persist::blob::AggregationMetaV1> {
  using M = persist::blob::AggregationMetaV1;
  static constexpr std::string_view name = "AggregationMetaV1";
  static constexpr auto fields = std::tuple{
      field::required("aggregate_content_id", &M::aggregate_content_id),
      field::required("source_corpus_kind", &M::source_corpus_kind),
      field::required("aggregation_level", &M::aggregation_level),
      field::required("fan_in", &M::fan_in),
      field::required("member_commitment", &M::member_commitment),
      field::required("aggregation_meta", &M::aggregation_meta),
      field::required("verification", &M::verification),
  };
};

}  // namespace orvim::json
