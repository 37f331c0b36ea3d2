// Readers, writers and row hash of peer metadata.
#include "persist/federation/records/peer_metadata.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using namespace persist::federation;  // NOLINT: the record types named below

template <>
struct EnumNames<TrustClass> {
  static constexpr std::string_view names[] = {"untrusted", "trusted", "restricted", "blocked"};
};

template <>
struct RecordTraits<PeerMetadataRow> {
  static constexpr std::string_view name = "PeerMetadataRow";
  static constexpr auto fields = std::tuple{
      field::required("key_id", &PeerMetadataRow::key_id),
      field::optional("alias", &PeerMetadataRow::alias),
      field::required("trust", &PeerMetadataRow::trust),
      field::optional("notes", &PeerMetadataRow::notes),
      // A stored policy of JSON null is a value, not an absence.
      field::defaulted("policy_blob", &PeerMetadataRow::policy_blob),
      field::optional("transport_identity", &PeerMetadataRow::transport_identity),
      field::optional("removed_at", &PeerMetadataRow::removed_at),
      field::required("inserted_at", &PeerMetadataRow::inserted_at),
      field::required("updated_at", &PeerMetadataRow::updated_at),
      field::required("persist_row_hash", &PeerMetadataRow::persist_row_hash),
  };
};

template <>
struct RecordTraits<AddPeerRecordPayload> {
  static constexpr std::string_view name = "AddPeerRecordPayload";
  static constexpr auto fields = std::tuple{
      field::required("key_id", &AddPeerRecordPayload::key_id),
      field::required("pubkey_ed25519_base64", &AddPeerRecordPayload::pubkey_ed25519_base64),
      field::required("identity_type", &AddPeerRecordPayload::identity_type),
      field::optional("transport_identity", &AddPeerRecordPayload::transport_identity),
  };
};

}  // namespace orvim::json

namespace orvim::persist::federation {

std::string_view to_string(TrustClass c) { return json::EnumNames<TrustClass>::names[static_cast<std::size_t>(c)]; }

std::optional<TrustClass> trust_class_from_name(std::string_view name) {
  const auto& names = json::EnumNames<TrustClass>::names;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return static_cast<TrustClass>(i);
  }
  return std::nullopt;
}

Result<PeerMetadataRow, JsonError> PeerMetadataRow::deserialize_json(std::string_view text) {
  return json::read_record<PeerMetadataRow>(text);
}

json::Value PeerMetadataRow::to_json_value() const {
  // The policy is the caller's opaque value, stored with its members sorted
  // on SQLite and in JSONB's own order on Postgres: it goes out with its
  // members sorted by name at every depth, so a row reads the same whatever
  // order it was given in and from either back end.
  std::optional<json::Value> policy = policy_blob;
  if (policy) json::sort_keys(*policy);
  return ObjectWriter()
      .put("key_id", key_id)
      .put("alias", alias)
      .put("trust", to_string(trust))
      .put("notes", notes)
      .put("policy_blob", policy)
      .put("transport_identity", transport_identity)
      .put("removed_at", removed_at)
      .put("inserted_at", inserted_at)
      .put("updated_at", updated_at)
      .put("persist_row_hash", persist_row_hash)
      .take();
}

std::string PeerMetadataRow::write_json() const { return json::to_compact_string(to_json_value()); }
std::string PeerMetadataRow::compute_persist_row_hash() const { return row_hash_of(to_json_value()); }

Result<AddPeerRecordPayload, JsonError> AddPeerRecordPayload::deserialize_json(std::string_view text) {
  return json::read_record<AddPeerRecordPayload>(text);
}

json::Value AddPeerRecordPayload::to_json_value() const {
  ObjectWriter w;
  w.put("key_id", key_id).put("pubkey_ed25519_base64", pubkey_ed25519_base64).put("identity_type", identity_type);
  // The payload spells an absent transport identity as null.
  w.put("transport_identity", transport_identity ? json::Value::string(*transport_identity) : json::Value());
  return w.take();
}

std::string AddPeerRecordPayload::write_json() const { return json::to_compact_string(to_json_value()); }

}  // namespace orvim::persist::federation
