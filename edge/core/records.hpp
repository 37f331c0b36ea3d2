// Two JSON records defined by the edge and handled elsewhere: the witness
// statement an envelope may carry (covered by the envelope's signatures),
// and the announce attestation binding a node's mesh transport identity to
// its federation key for an epoch (built and verified by the mesh
// transport). Readers follow the edge's record rules; neither reader
// decodes base64 or checks lengths.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::edge {

struct TestimonialWitness {
  std::string kind;
  json::Value payload;  // parsed; written compact with keys in byte order
  std::string issuer_key_id;
  UtcTime issued_at;

  json::Value to_json_value() const;
  void write_json(std::string& out) const;
  static Result<TestimonialWitness, json::JsonError> from_json(std::string_view text);
  friend bool operator==(const TestimonialWitness&, const TestimonialWitness&) = default;
};

struct AnnounceAttestation {
  std::string transport_identity_pubkey;
  std::string federation_key_id;
  std::string federation_pubkey_ed25519_base64;
  std::uint64_t epoch = 0;
  std::string signature;

  std::string to_json() const;
  static Result<AnnounceAttestation, json::JsonError> from_json(ByteSpan text);
  friend bool operator==(const AnnounceAttestation&, const AnnounceAttestation&) = default;
};

}  // namespace orvim::edge

#include "base/record.hpp"

namespace orvim::json {

template <>
struct RecordTraits<edge::TestimonialWitness> {
  using W = edge::TestimonialWitness;
  static constexpr std::string_view name = "TestimonialWitness";
  static constexpr auto fields = std::tuple{
      field::required("kind", &W::kind),
      field::required("payload", &W::payload),
      field::required("issuer_key_id", &W::issuer_key_id),
      field::required("issued_at", &W::issued_at),
  };
};

template <>
struct RecordTraits<edge::AnnounceAttestation> {
  using A = edge::AnnounceAttestation;
  static constexpr std::string_view name = "AnnounceAttestation";
  static constexpr auto fields = std::tuple{
      field::required("transport_identity_pubkey", &A::transport_identity_pubkey),
      field::required("federation_key_id", &A::federation_key_id),
      field::required("federation_pubkey_ed25519_base64", &A::federation_pubkey_ed25519_base64),
      field::required("epoch", &A::epoch),
      field::required("signature", &A::signature),
  };
};

}  // namespace orvim::json
