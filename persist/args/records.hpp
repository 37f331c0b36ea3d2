// The JSON argument records of the `Engine` methods that take one JSON text
// (`payload_json`, `filter_json`, `goals_filter_json`, `trust_filter_json`,
// `external_ref_json`, `a_json` / `b_json`), and the ValueError texts their
// decode failures carry.
//
// Every record reads by the rules of base/record.hpp: an object (keys in any
// order, unknown keys skipped, a repeated key "duplicate field `k`", an absent
// required key "missing field `k`") or an array of the fields in the order
// below. Type mismatches name the record as "struct {Name}".
//
//   1. Records with a required field, and the two detection-event filters:
//      an array with fewer elements than fields fails with "invalid length
//      {n}, expected struct {Name} with {N} elements"; an optional field may
//      be null or absent in the object form only.
//   2. `GoalsFilterWire`, `TrustFilterWire`: every field has a default, so any
//      prefix of the fields reads.
//   3. Missing-field order is declaration order, except `WireBallot`:
//      quorum_weight, signed_timestamp, canonical_bytes_hash.
//   4. Timestamps (`scrub_timestamp`, `since`, `recorded_after`,
//      `signed_timestamp`) are read as RFC 3339 instants, so a bad one fails
//      the decode before any storage work; hex, base64 and UUID texts are
//      carried as given and checked by the operation that uses them.
//
//   | record                  | fields (required *)                                             |
//   |-------------------------|-----------------------------------------------------------------|
//   | ChunkRefWire            | sha*, size* (u32)                                               |
//   | ChunkManifestWire       | v* (u32), total_size* (u64), chunks* [ChunkRefWire]             |
//   | ChunkBodyWire           | sha*, body* (blob body)                                         |
//   | PutBlobChunksJsonWire   | manifest*, chunks* [ChunkBodyWire]                              |
//   | PutBlobJsonWire         | sha256*, body*, media_type, attestation*                        |
//   | StoreBlobLocalJsonWire  | sha256*, body*, media_type                                      |
//   | PutBlobAttestationWire  | attesting_key_id*, attestation_id*, original_content_hash_hex*, |
//   |                         | scrub_signature_classical*, scrub_signature_pqc, scrub_key_id*, |
//   |                         | scrub_timestamp*                                                |
//   | ExternalRef (blob/body) | uri*, size_bytes* (u64), media_type                             |
//   | AddPeerRecordPayload    | key_id*, pubkey_ed25519_base64*, identity_type*,                |
//   |                         | transport_identity                                              |
//   | WireBallot              | quorum_weight* (u8), canonical_bytes_hash*, signed_timestamp*   |
//   | EventFilterJson         | trace_id, detector, since                                       |
//   | EdgeEventFilterJson     | tenant_id, peer_key_id, event_type, recorded_after, limit (u64) |
//   | GoalsFilterWire         | declared_by_key_id, m1_dimension, scope_kind, cohort_id,        |
//   |                         | include_retired (false)                                         |
//   | TrustFilterWire         | trust_type, trust_relationship, domain, include_expired (false) |
//
// The directory already has the decoded forms of four of them; the wire
// records here extend those types (so a decoded argument passes straight to
// the directory) and differ only in how they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "persist/blob/body.hpp"
#include "persist/federation/records/cohort.hpp"
#include "persist/federation/records/goal.hpp"
#include "persist/federation/records/peer_metadata.hpp"
#include "persist/federation/records/trust.hpp"

namespace orvim::persist::args {

using blob::BlobBodyWire;
using blob::ExternalRef;

struct ChunkRefWire {
  std::string sha;  // hex SHA-256 of the chunk bytes
  std::uint32_t size = 0;
  friend bool operator==(const ChunkRefWire&, const ChunkRefWire&) = default;
};

struct ChunkManifestWire {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRefWire> chunks;
  friend bool operator==(const ChunkManifestWire&, const ChunkManifestWire&) = default;
};

struct ChunkBodyWire {
  std::string sha;
  BlobBodyWire body;
  friend bool operator==(const ChunkBodyWire&, const ChunkBodyWire&) = default;
};

struct PutBlobChunksJsonWire {
  ChunkManifestWire manifest;
  std::vector<ChunkBodyWire> chunks;
  friend bool operator==(const PutBlobChunksJsonWire&, const PutBlobChunksJsonWire&) = default;
};

struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  UtcTime scrub_timestamp;
  friend bool operator==(const PutBlobAttestationWire&, const PutBlobAttestationWire&) = default;
};

struct PutBlobJsonWire {
  std::string sha256;
  BlobBodyWire body;
  std::optional<std::string> media_type;
  PutBlobAttestationWire attestation;
  friend bool operator==(const PutBlobJsonWire&, const PutBlobJsonWire&) = default;
};

struct StoreBlobLocalJsonWire {
  std::string sha256;
  BlobBodyWire body;
  std::optional<std::string> media_type;
  friend bool operator==(const StoreBlobLocalJsonWire&, const StoreBlobLocalJsonWire&) = default;
};

struct AddPeerRecordPayload : federation::AddPeerRecordPayload {};
struct WireBallot : federation::WireBallot {};
struct GoalsFilterWire : federation::GoalsFilter {};
struct TrustFilterWire : federation::TrustFilter {};

struct EventFilterJson {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<UtcTime> since;
  friend bool operator==(const EventFilterJson&, const EventFilterJson&) = default;
};

// Rows the edge detection-event read returns when the filter sets no limit.
inline constexpr std::uint64_t kEdgeEventDefaultLimit = 1000;

struct EdgeEventFilterJson {
  std::optional<std::string> tenant_id;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> event_type;
  std::optional<UtcTime> recorded_after;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const EdgeEventFilterJson&, const EdgeEventFilterJson&) = default;
};

// --- decode failures ------------------------------------------------------------
//
// A JSON argument that does not decode is a ValueError: the method's prefix
// followed by the reader's message.
inline constexpr std::string_view kPutBlobJsonDecode = "put_blob_json decode: ";
inline constexpr std::string_view kStoreBlobLocalJsonDecode = "store_blob_local_json decode: ";
inline constexpr std::string_view kPutBlobChunksJsonDecode = "put_blob_chunks_json decode: ";
inline constexpr std::string_view kAddPeerRecordJsonDecode = "add_peer_record_json decode: ";
inline constexpr std::string_view kExternalRefJsonDecode = "put_blob_signing external_ref_json decode: ";
inline constexpr std::string_view kEventFilterDecode = "EventFilter JSON decode: ";
inline constexpr std::string_view kEdgeEventFilterDecode = "EdgeEventFilter JSON decode: ";
inline constexpr std::string_view kGoalsFilterDecode = "GoalsFilter JSON decode: ";
inline constexpr std::string_view kTrustFilterDecode = "TrustFilter JSON decode: ";
inline constexpr std::string_view kBallotADecode = "a_json decode: ";
inline constexpr std::string_view kBallotBDecode = "b_json decode: ";

// decode_arg: `text` read as the record R; on failure `prefix` followed by
// the reader's message (with its line and column).
template <class R>
Result<R, std::string> decode_arg(std::string_view prefix, std::string_view text) {
  auto r = json::read_record<R>(text);
  if (!r) return unexpected(std::string(prefix) + r.error().text());
  return std::move(*r);
}

}  // namespace orvim::persist::args

namespace orvim::json {

template <>
struct RecordTraits<persist::args::ChunkRefWire> {
  using R = persist::args::ChunkRefWire;
  static constexpr std::string_view name = "ChunkRefWire";
  static constexpr auto fields = std::tuple{
      field::required("sha", &R::sha),
      field::required("size", &R::size),
  };
};

template <>
struct RecordTraits<persist::args::ChunkManifestWire> {
  using R = persist::args::ChunkManifestWire;
  static constexpr std::string_view name = "ChunkManifestWire";
  static constexpr auto fields = std::tuple{
      field::required("v", &R::v),
      field::required("total_size", &R::total_size),
      field::required("chunks", &R::chunks),
  };
};

template <>
struct RecordTraits<persist::args::ChunkBodyWire> {
  using R = persist::args::ChunkBodyWire;
  static constexpr std::string_view name = "ChunkBodyWire";
  static constexpr auto fields = std::tuple{
      field::required("sha", &R::sha),
      field::required("body", &R::body),
  };
};

template <>
struct RecordTraits<persist::args::PutBlobChunksJsonWire> {
  using R = persist::args::PutBlobChunksJsonWire;
  static constexpr std::string_view name = "PutBlobChunksJsonWire";
  static constexpr auto fields = std::tuple{
      field::required("manifest", &R::manifest),
      field::required("chunks", &R::chunks),
  };
};

template <>
struct RecordTraits<persist::args::PutBlobAttestationWire> {
  using R = persist::args::PutBlobAttestationWire;
  static constexpr std::string_view name = "PutBlobAttestationWire";
  static constexpr auto fields = std::tuple{
      field::required("attesting_key_id", &R::attesting_key_id),
      field::required("attestation_id", &R::attestation_id),
      field::required("original_content_hash_hex", &R::original_content_hash_hex),
      field::required("scrub_signature_classical", &R::scrub_signature_classical),
      field::nullable("scrub_signature_pqc", &R::scrub_signature_pqc),
      field::required("scrub_key_id", &R::scrub_key_id),
      field::required("scrub_timestamp", &R::scrub_timestamp),
  };
};

template <>
struct RecordTraits<persist::args::PutBlobJsonWire> {
  using R = persist::args::PutBlobJsonWire;
  static constexpr std::string_view name = "PutBlobJsonWire";
  static constexpr auto fields = std::tuple{
      field::required("sha256", &R::sha256),
      field::required("body", &R::body),
      field::nullable("media_type", &R::media_type),
      field::required("attestation", &R::attestation),
  };
};

template <>
struct RecordTraits<persist::args::StoreBlobLocalJsonWire> {
  using R = persist::args::StoreBlobLocalJsonWire;
  static constexpr std::string_view name = "StoreBlobLocalJsonWire";
  static constexpr auto fields = std::tuple{
      field::required("sha256", &R::sha256),
      field::required("body", &R::body),
      field::nullable("media_type", &R::media_type),
  };
};

// The wire records over directory types name their own type explicitly: the
// members are the base's, the record (and its reading) is the wire type's.
template <>
struct RecordTraits<persist::args::AddPeerRecordPayload> {
  using R = persist::args::AddPeerRecordPayload;
  static constexpr std::string_view name = "AddPeerRecordPayload";
  static constexpr auto fields = std::tuple{
      field::required<R, std::string>("key_id", &R::key_id),
      field::required<R, std::string>("pubkey_ed25519_base64", &R::pubkey_ed25519_base64),
      field::required<R, std::string>("identity_type", &R::identity_type),
      field::nullable<R, std::string>("transport_identity", &R::transport_identity),
  };
};

template <>
struct RecordTraits<persist::args::WireBallot> {
  using R = persist::args::WireBallot;
  static constexpr std::string_view name = "WireBallot";
  static constexpr auto fields = std::tuple{
      field::required<R, std::uint8_t>("quorum_weight", &R::quorum_weight),
      field::required<R, std::string>("canonical_bytes_hash", &R::canonical_bytes_hash),
      field::required<R, UtcTime>("signed_timestamp", &R::signed_timestamp),
  };
  static constexpr std::array<std::size_t, 3> missing_order{0, 2, 1};
};

template <>
struct RecordTraits<persist::args::GoalsFilterWire> {
  using R = persist::args::GoalsFilterWire;
  static constexpr std::string_view name = "GoalsFilterWire";
  static constexpr auto fields = std::tuple{
      field::optional<R, std::string>("declared_by_key_id", &R::declared_by_key_id),
      field::optional<R, std::string>("m1_dimension", &R::m1_dimension),
      field::optional<R, std::string>("scope_kind", &R::scope_kind),
      field::optional<R, std::string>("cohort_id", &R::cohort_id),
      field::defaulted<R, bool>("include_retired", &R::include_retired),
  };
};

template <>
struct RecordTraits<persist::args::TrustFilterWire> {
  using R = persist::args::TrustFilterWire;
  static constexpr std::string_view name = "TrustFilterWire";
  static constexpr auto fields = std::tuple{
      field::optional<R, std::string>("trust_type", &R::trust_type),
      field::optional<R, std::string>("trust_relationship", &R::trust_relationship),
      field::optional<R, std::string>("domain", &R::domain),
      field::defaulted<R, bool>("include_expired", &R::include_expired),
  };
};

template <>
struct RecordTraits<persist::args::EventFilterJson> {
  using R = persist::args::EventFilterJson;
  static constexpr std::string_view name = "EventFilterJson";
  static constexpr auto fields = std::tuple{
      field::nullable("trace_id", &R::trace_id),
      field::nullable("detector", &R::detector),
      field::nullable("since", &R::since),
  };
};

template <>
struct RecordTraits<persist::args::EdgeEventFilterJson> {
  using R = persist::args::EdgeEventFilterJson;
  static constexpr std::string_view name = "EdgeEventFilterJson";
  static constexpr auto fields = std::tuple{
      field::nullable("tenant_id", &R::tenant_id),
      field::nullable("peer_key_id", &R::peer_key_id),
      field::nullable("event_type", &R::event_type),
      field::nullable("recorded_after", &R::recorded_after),
      field::nullable("limit", &R::limit),
  };
};

}  // namespace orvim::json
