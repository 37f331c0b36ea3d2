// EdgeEnvelope, the signed record edges exchange, its message types and the
// three bodies the edge builds itself.
//
// Two renderings: the text form (compact JSON, fields in declaration order,
// absent optionals left out, `body` inserted as the exact characters it
// arrived or was built with) travels on the wire and in the durable queue;
// the value form (a JSON tree with `body` parsed) feeds the canonical signing
// bytes. Reading keeps `body` as its characters, so a received envelope
// written back is byte-identical apart from instants written with an offset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "edge/core/error.hpp"
#include "edge/core/records.hpp"
#include "edge/core/scope.hpp"

namespace orvim::edge {

enum class SchemaVersion : std::uint8_t { V1_0_0 };

enum class MessageType : std::uint8_t {
  AccordEventsBatch,
  BuildManifestPublication,
  DSARRequest,
  DSARResponse,
  AttestationGossip,
  PublicKeyRegistration,
  FederationKeyDirectoryQuery,
  ContributionSubmit,
  VoteCast,
  ExpertiseAttestationPublish,
  ModerationEventPublish,
  SlashingAttestationPublish,
  ReconsiderationRequest,
  DeferralRequest,
  DeferralResponse,
  FederationAnnouncement,
  DeliveryAttestation,
  DeliveryRefusalAttestation,
  ContentFetch,
  ContentBody,
  ContentMiss,
  BlobChunkFetch,
  BlobChunkBody,
  BlobChunkMiss,
  StewardDirective,
  InlineText,
  GoalDeclaration,
  GoalRetirement,
  Withdraws,
  FountainHoldingClaim,
};
inline constexpr std::size_t kMessageTypeCount = 30;

std::string_view wire_name(MessageType t);
std::optional<MessageType> message_type_from_wire(std::string_view name);
// The schema written inside the envelope, and the same schema named outside
// it (supported-version lists, the queue row's schema column).
inline constexpr std::string_view kEnvelopeSchemaWire = "v1_0_0";
inline constexpr std::string_view kSchemaVersionText = "1.0.0";
// The reader's depth bound for an envelope: 128 levels of arrays and objects
// may be open at once, the envelope's own object included; opening the
// 129th fails ("recursion limit exceeded").
inline constexpr std::uint32_t kEnvelopeReadDepth = 129;

struct ResponseHint {
  std::optional<std::uint64_t> max_body_bytes;
  bool prefer_chunked = false;
  json::Value to_json_value() const;
};

struct InlineTextBody {
  std::string text;
  // Set on a durable send only: the message's id, the same on every copy
  // the sender's queue sends, so the receiver can hand it to its handler
  // once however many copies arrive. Absent, the body is {"text": ...}.
  std::optional<std::string> durable_id;
  json::Value to_json_value() const;
};

struct ContentFetchBody {
  std::string sha256;  // 64 hex characters
  std::optional<ResponseHint> response_hint;
  json::Value to_json_value() const;
};

struct BlobChunkFetchBody {
  std::string blob_sha256;
  std::string chunk_sha256;
  std::optional<ResponseHint> response_hint;
  json::Value to_json_value() const;
};

using Nonce = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;

// A fresh random version-4 UUID's 16 bytes.
Nonce random_nonce();

struct EdgeEnvelope {
  SchemaVersion edge_schema_version = SchemaVersion::V1_0_0;
  std::string signing_key_id;
  std::string destination_key_id;
  MessageType message_type = MessageType::InlineText;
  UtcTime sent_at;
  Nonce nonce{};
  std::string body;  // JSON text, held as its characters
  std::string signature;
  std::optional<std::string> signature_pqc;
  std::optional<Digest32> in_reply_to;
  std::optional<TestimonialWitness> testimonial_witness;
  std::optional<KeyBoundaryScope> key_boundary_scope;
  std::optional<CohortScope> cohort_scope;

  // An unsigned envelope carrying `body`; Config "body serialize: {}" /
  // "body raw: {}" (never for well-formed bodies).
  template <class Body>
  static Result<EdgeEnvelope, EdgeError> make_unsigned(MessageType type, std::string signing_key_id,
                                                       std::string destination_key_id, const Body& body,
                                                       std::optional<Digest32> in_reply_to = std::nullopt) {
    return make_unsigned_from_value(type, std::move(signing_key_id), std::move(destination_key_id),
                                    body.to_json_value(), in_reply_to);
  }
  static Result<EdgeEnvelope, EdgeError> make_unsigned_from_value(MessageType type, std::string signing_key_id,
                                                                  std::string destination_key_id,
                                                                  const json::Value& body,
                                                                  std::optional<Digest32> in_reply_to);

  // Value form; fails only when the held body text is not JSON.
  Result<json::Value, json::JsonError> to_json_value() const;
  // The same without `signature` and `signature_pqc`: what the signatures
  // cover, without copying the signatures (the post-quantum one is kilobytes)
  // only for the canonical writer to skip them.
  Result<json::Value, json::JsonError> to_json_value_unsigned() const;
  // Text form (compact, declaration order).
  std::string to_json_text() const;
  // Reads the text form (object or array form); at most 128 nesting levels.
  static Result<EdgeEnvelope, json::JsonError> from_json_text(std::string_view text);
  static Result<EdgeEnvelope, json::JsonError> from_json_text(ByteSpan bytes) {
    return from_json_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // SHA-256 of the body's characters: what `in_reply_to` of an answer holds
  // and what the durable queue row stores.
  Digest32 body_sha256() const;

 private:
  Result<json::Value, json::JsonError> json_value(bool with_signatures) const;
};

}  // namespace orvim::edge
