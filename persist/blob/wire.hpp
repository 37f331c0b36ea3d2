// The JSON payloads of the blob puts as hosts send them:
//
//   PutBlobJsonWire        {"sha256", "body", "media_type"?, "attestation"}
//   StoreBlobLocalJsonWire {"sha256", "body", "media_type"?}
//   PutBlobAttestationWire {"attesting_key_id", "attestation_id",
//                           "original_content_hash_hex",
//                           "scrub_signature_classical",
//                           "scrub_signature_pqc"?, "scrub_key_id",
//                           "scrub_timestamp" (RFC 3339, to UTC)}
//   GroupDekRef            {"community_key_id", "epoch"}
//
// Read with the record reader's conventions (any member order, unknown
// members skipped, "duplicate field `x`", "missing field `x`", array form in
// field order); "?" members may be absent or null. The body is body.hpp's
// input form; its base64 is decoded by the consuming method.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.hpp"
#include "base/time.hpp"
#include "persist/blob/body.hpp"

namespace orvim::persist::blob {

// The JSON payloads read from Python.
struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  UtcTime scrub_timestamp;
};

struct PutBlobJsonWire {
  std::string sha256;
  BlobBodyWire body;
  std::optional<std::string> media_type;
  PutBlobAttestationWire attestation;
};

struct StoreBlobLocalJsonWire {
  std::string sha256;
  BlobBodyWire body;
  std::optional<std::string> media_type;
};

struct GroupDekRef {
  std::string community_key_id;
  std::uint64_t epoch = 0;
};

}  // namespace orvim::persist::blob

namespace orvim::json {

template <>
struct RecordTraits<persist::blob::PutBlobAttestationWire> {
  using W = persist::blob::PutBlobAttestationWire;
  static constexpr std::string_view name = "PutBlobAttestationWire";
  static constexpr auto fields = std::tuple{
      field::required("attesting_key_id", &W::attesting_key_id),
      field::required("attestation_id", &W::attestation_id),
      field::required("original_content_hash_hex", &W::original_content_hash_hex),
      field::required("scrub_signature_classical", &W::scrub_signature_classical),
      field::nullable("scrub_signature_pqc", &W::scrub_signature_pqc),
      field::required("scrub_key_id", &W::scrub_key_id),
      field::required("scrub_timestamp", &W::scrub_timestamp),
  };
};

template <>
struct RecordTraits<persist::blob::PutBlobJsonWire> {
  using W = persist::blob::PutBlobJsonWire;
  static constexpr std::string_view name = "PutBlobJsonWire";
  static constexpr auto fields = std::tuple{
      field::required("sha256", &W::sha256),
      field::required("body", &W::body),
      field::nullable("media_type", &W::media_type),
      field::required("attestation", &W::attestation),
  };
};

template <>
struct RecordTraits<persist::blob::StoreBlobLocalJsonWire> {
  using W = persist::blob::StoreBlobLocalJsonWire;
  static constexpr std::string_view name = "StoreBlobLocalJsonWire";
  static constexpr auto fields = std::tuple{
      field::required("sha256", &W::sha256),
      field::required("body", &W::body),
      field::nullable("media_type", &W::media_type),
  };
};

template <>
struct RecordTraits<persist::blob::GroupDekRef> {
  using W = persist::blob::GroupDekRef;
  static constexpr std::string_view name = "GroupDekRef";
  static constexpr auto fields = std::tuple{
      field::required("community_key_id", &W::community_key_id),
      field::required("epoch", &W::epoch),
  };
};

}  // namespace orvim::json
