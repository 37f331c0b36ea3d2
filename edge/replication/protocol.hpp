// The replication wire protocol: the record kinds that replicate, the four
// messages of an anti-entropy exchange, their JSON form and the frame that
// carries one message through an edge transport.
//
// Frame layout (the transport carries it as one byte string):
//
//   offset  length  content
//   0       4       magic "ORPL" (0x4F 0x52 0x50 0x4C)
//   4       1       version: the frame version of the message's kind (1 or 2)
//   5       rest    the message as compact JSON, UTF-8; the end of the byte
//                   string is the end of the JSON
//
// JSON form: {"type":..,"kind":..,<list>} with "type" one of "summary",
// "diff", "fetch", "deliver"; "kind" the kind's wire token; the list member
// "refs" (objects {"envelope_hash":[32 ints],"seq":n}), "want" (arrays of 32
// ints) or "envelopes" (arrays of ints 0-255, one per byte). Hashes and
// records are arrays of integers, never hex or base64.
//
// Two extensions, each a member a reader that ignores unknown members can
// skip without losing anything:
//   - a `Deliver` that is one part of an answer split to stay under the
//     transport's 8 MiB limit carries "more":true after "envelopes" (the
//     last part, and every unsplit answer, leaves it out);
//   - a compact `Summary` has an empty "refs" and carries "digest":
//     `exchange_digest` of the sender's refs and of the receiver's refs as
//     the sender last held them in full. When the receiver computes the same
//     value from its own view, the two sides hold the same records and the
//     exchange is one compact Summary and one empty Deliver, whatever the
//     directory's size. A sender that holds no such view sends its full
//     summary instead, so a compact one never leads to a second summary.
//
// The reader is strict and bounded: the magic must match, the frame must not
// exceed the transport limit, and anything that is not exactly a message of
// this shape fails with `Decode`. It never allocates more than a small
// multiple of the frame's own size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::edge::replication {

enum class EnvelopeKind : std::uint8_t {
  Key,
  Attestation,
  Revocation,
  IdentityOccurrence,
  Family,
  Community,
  IdentityOccurrenceRevocation,
  FamilyMembershipRevocation,
  CommunityMembershipRevocation,
  LocationProof,
  Organization,
  OrgMembership,
  PartnerRecord,
};

inline constexpr std::size_t kEnvelopeKindCount = 13;
inline constexpr std::array<EnvelopeKind, kEnvelopeKindCount> kAllKinds = {
    EnvelopeKind::Key,
    EnvelopeKind::Attestation,
    EnvelopeKind::Revocation,
    EnvelopeKind::IdentityOccurrence,
    EnvelopeKind::Family,
    EnvelopeKind::Community,
    EnvelopeKind::IdentityOccurrenceRevocation,
    EnvelopeKind::FamilyMembershipRevocation,
    EnvelopeKind::CommunityMembershipRevocation,
    EnvelopeKind::LocationProof,
    EnvelopeKind::Organization,
    EnvelopeKind::OrgMembership,
    EnvelopeKind::PartnerRecord,
};

// "key", "attestation", ... "partner_record".
std::string_view wire_token(EnvelopeKind kind);
// The diagnostic text: the variant name ("Key", "OrgMembership").
std::string_view variant_name(EnvelopeKind kind);
// 1 for the per-subject kinds (index below 10), 2 for the registry kinds.
std::uint8_t frame_version(EnvelopeKind kind);
// Any of the thirteen wire tokens (what a message may carry).
std::optional<EnvelopeKind> kind_from_wire(std::string_view token);
// The host's choice: only the ten per-subject tokens, lower case. Refused:
// "unknown EnvelopeKind: {} (valid: key, attestation, ...)".
Result<EnvelopeKind, std::string> parse_kind_token(std::string_view token);

using Hash32 = std::array<std::uint8_t, 32>;

struct EnvelopeRef {
  Hash32 envelope_hash{};
  std::uint64_t seq = 0;
  friend bool operator==(const EnvelopeRef&, const EnvelopeRef&) = default;
};

enum class MessageType : std::uint8_t { Summary, Diff, Fetch, Deliver };

// One message. Only the list of its type is meaningful: `refs` for Summary,
// `want` for Diff and Fetch, `envelopes` (and `more`) for Deliver.
struct ReplicationMessage {
  MessageType type = MessageType::Summary;
  EnvelopeKind kind = EnvelopeKind::Key;
  std::vector<EnvelopeRef> refs;
  std::vector<Hash32> want;
  std::vector<Bytes> envelopes;
  bool more = false;
  std::optional<Hash32> digest;  // compact Summary

  static ReplicationMessage summary(EnvelopeKind k, std::vector<EnvelopeRef> refs);
  static ReplicationMessage compact_summary(EnvelopeKind k, Hash32 digest);
  bool is_compact_summary() const { return type == MessageType::Summary && digest.has_value(); }
  static ReplicationMessage diff(EnvelopeKind k, std::vector<Hash32> want);
  static ReplicationMessage fetch(EnvelopeKind k, std::vector<Hash32> want);
  static ReplicationMessage deliver(EnvelopeKind k, std::vector<Bytes> envelopes, bool more = false);
  friend bool operator==(const ReplicationMessage&, const ReplicationMessage&) = default;
};

// "summary", "diff", "fetch", "deliver".
std::string_view type_name(MessageType type);

inline constexpr std::array<std::uint8_t, 4> kFrameMagic = {0x4F, 0x52, 0x50, 0x4C};
inline constexpr std::size_t kFrameHeaderBytes = 5;

// The compact JSON form of a message.
std::string message_json(const ReplicationMessage& message);
// Magic, `version`, JSON. Never fails.
Bytes encode_replication_frame(const ReplicationMessage& message, std::uint8_t version);
// The frame length `message_json` would give, without building it.
std::size_t encoded_frame_size(const ReplicationMessage& message);
// The bytes one record adds to the "envelopes" array (with its comma).
std::size_t encoded_envelope_size(ByteSpan record);

// SHA-256 over the sorted, distinct hashes of `refs`: equal for two lists
// that name the same records, whatever their order and seq.
Hash32 refs_digest(const std::vector<EnvelopeRef>& refs);
// The digest a compact summary carries: SHA-256 of the initiator's
// `refs_digest` followed by the responder's. One value stands for both sets,
// so an idle round carries one hash.
Hash32 exchange_digest(const Hash32& initiator_refs, const Hash32& responder_refs);

// True when `bytes` begin with the replication magic: how the edge tells a
// frame from an envelope (an envelope is JSON and starts with '{').
bool is_replication_frame(ByteSpan bytes);

enum class ProtocolErrorKind : std::uint8_t { UnknownVersion, Decode, NotAFrame, TooLarge };

struct ProtocolError {
  ProtocolErrorKind kind = ProtocolErrorKind::Decode;
  std::uint8_t version = 0;  // UnknownVersion
  std::string text;          // Decode: the reader's error text
  std::uint64_t size = 0;    // TooLarge

  // "unknown replication wire-protocol version: 0x3",
  // "replication message decode failed: {}",
  // "not a replication frame", "replication frame too large: {} bytes > {}".
  std::string display() const;
  // "unknown_version", "decode", "not_a_frame", "too_large".
  std::string_view code() const;
};

// Largest frame the reader takes: what either transport carries.
inline constexpr std::size_t kMaxFrameBytes = 8388608;

// Reads one frame received from a peer.
Result<ReplicationMessage, ProtocolError> decode_replication_frame(ByteSpan frame);
// Reads the JSON form alone.
Result<ReplicationMessage, std::string> parse_message_json(std::string_view text);

}  // namespace orvim::edge::replication
