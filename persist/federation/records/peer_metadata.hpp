// Operator-managed metadata of a federation peer and the payload that adds
// a peer.
//
// PeerMetadataRow, written in this order (absent optional members left out;
// a policy set to the JSON value null is present and written as null):
//   key_id, alias?, trust ("untrusted" | "trusted" | "restricted" | "blocked"),
//   notes?, policy_blob?, transport_identity?, removed_at?, inserted_at,
//   updated_at, persist_row_hash
// Reading: alias, notes, transport_identity and removed_at accept null as
// none; policy_blob absent is none, present (null included) is kept.
// Row hash: that object without persist_row_hash.
//
// AddPeerRecordPayload {key_id, pubkey_ed25519_base64, identity_type,
// transport_identity (text or null)}, read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orvim::persist::federation {

enum class TrustClass : std::uint8_t { Untrusted, Trusted, Restricted, Blocked };

std::string_view to_string(TrustClass c);
std::optional<TrustClass> trust_class_from_name(std::string_view name);

struct PeerMetadataRow {
  std::string key_id;
  std::optional<std::string> alias;
  TrustClass trust = TrustClass::Untrusted;
  std::optional<std::string> notes;
  std::optional<json::Value> policy_blob;
  std::optional<std::string> transport_identity;
  std::optional<UtcTime> removed_at;
  UtcTime inserted_at;
  UtcTime updated_at;
  std::string persist_row_hash;

  static Result<PeerMetadataRow, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  std::string compute_persist_row_hash() const;
  friend bool operator==(const PeerMetadataRow&, const PeerMetadataRow&) = default;
};

struct AddPeerRecordPayload {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;

  static Result<AddPeerRecordPayload, json::JsonError> deserialize_json(std::string_view text);
  json::Value to_json_value() const;
  std::string write_json() const;
  friend bool operator==(const AddPeerRecordPayload&, const AddPeerRecordPayload&) = default;
};


}  // namespace orvim::persist::federation
