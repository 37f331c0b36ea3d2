// Writers of group references and versions, readers of revoke specs and
// ballots.
#include "persist/federation/records/cohort.hpp"

#include "base/record.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::json {

using namespace persist::federation;  // NOLINT: the record types named below

template <>
struct RecordTraits<RevokeSpec> {
  static constexpr std::string_view name = "RevokeSpec";
  static constexpr auto fields = std::tuple{
      field::required("effective_at", &RevokeSpec::effective_at),
      field::optional("reason", &RevokeSpec::reason),
      field::optional("witness_set", &RevokeSpec::witness_set),
  };
};

template <>
struct RecordTraits<WireBallot> {
  static constexpr std::string_view name = "WireBallot";
  static constexpr auto fields = std::tuple{
      field::required("quorum_weight", &WireBallot::quorum_weight),
      field::required("canonical_bytes_hash", &WireBallot::canonical_bytes_hash),
      field::required("signed_timestamp", &WireBallot::signed_timestamp),
  };
};

}  // namespace orvim::json

namespace orvim::persist::federation {

GroupRef GroupRef::from_family(const Family& f) {
  return {"family", f.family_key_id, f.family_name, f.consensus_protocol, f.founded_at};
}

GroupRef GroupRef::from_community(const Community& c) {
  return {"community", c.community_key_id, c.community_name, c.consensus_protocol, c.founded_at};
}

json::Value GroupRef::to_json_value() const {
  return ObjectWriter()
      .put("cohort", cohort)
      .put("group_key_id", group_key_id)
      .put("name", name)
      .put("consensus_protocol", consensus_protocol)
      .put("founded_at", founded_at)
      .take();
}
std::string GroupRef::write_json() const { return json::to_compact_string(to_json_value()); }

json::Value GroupVersion::to_json_value() const {
  // Snapshots and authorizations are generic values: whatever order the
  // live record or the store handed over, they go out with their members
  // sorted by name at every depth, so a version reads the same from either
  // back end and whether or not it is the current one.
  json::Value snap = snapshot;
  json::sort_keys(snap);
  std::optional<json::Value> auth = authorization;
  if (auth) json::sort_keys(*auth);
  return ObjectWriter()
      .put("cohort", cohort)
      .put("group_key_id", group_key_id)
      .put("version", version)
      .put("snapshot", snap)
      .put("authorization", auth)
      .put("superseded_at", superseded_at)
      .put("is_current", is_current)
      .take();
}
std::string GroupVersion::write_json() const { return json::to_compact_string(to_json_value()); }

Result<RevokeSpec, JsonError> RevokeSpec::deserialize_json(std::string_view text) {
  return json::read_record<RevokeSpec>(text);
}
Result<WireBallot, JsonError> WireBallot::deserialize_json(std::string_view text) {
  return json::read_record<WireBallot>(text);
}

}  // namespace orvim::persist::federation
