// Delivery receipts of chunk streams: a subscriber's signed acknowledgement
// of a published tree root. (The inclusion proof, consistency proof and
// signed tree head records live with the transparency log, verify-core.)
//
//   DeliveryReceipt  stream_id str, subscriber_key_id str, epoch u64, k u64,
//                    chunk_root (an array of 32 integers 0..255),
//                    signature (the hybrid signature object)
//
// Read by the record reader's conventions; written as compact JSON with the
// members in declaration order. A list is written as a JSON array ("[]" when
// empty).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/hybrid_signature_json.hpp"
#include "orvim-crypto/json_bytes.hpp"

namespace orvim::persist::blob {

struct DeliveryReceipt {
  std::string stream_id;
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;
  crypto::Sha256Digest chunk_root{};
  crypto::HybridSignature signature;

  std::string write_json() const;
  static std::string write_json_list(const std::vector<DeliveryReceipt>& receipts);
  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
};

}  // namespace orvim::persist::blob

namespace orvim::json {

template <>
struct RecordTraits<persist::blob::DeliveryReceipt> {
  using D = persist::blob::DeliveryReceipt;
  static constexpr std::string_view name = "DeliveryReceipt";
  static constexpr auto fields = std::tuple{
      field::required("stream_id", &D::stream_id),
      field::required("subscriber_key_id", &D::subscriber_key_id),
      field::required("epoch", &D::epoch),
      field::required("k", &D::k),
      field::required("chunk_root", &D::chunk_root),
      field::required("signature", &D::signature),
  };
};

}  // namespace orvim::json
