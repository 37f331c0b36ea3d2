// JSON forms of the roster and signature records.
#include <tuple>

#include "base/record.hpp"
#include "orvim-verify-core/threshold.hpp"

namespace orvim::json {

template <>
struct EnumNames<verify::MemberRole> {
  static constexpr std::string_view names[] = {"founder", "member"};
};

template <>
struct RecordTraits<verify::ThresholdMember> {
  static constexpr std::string_view name = "ThresholdMember";
  // Each entry ties a JSON key to a struct member. The id and the Ed25519 key are declared
  // required, the ML-DSA-65 key and the role optional, so a member record may leave out either of
  // the last two.
  static constexpr auto fields = std::tuple{
      field::required("member_id", &verify::ThresholdMember::member_id),
      field::required("ed25519_public_key_base64", &verify::ThresholdMember::ed25519_public_key_base64),
      field::optional("mldsa65_public_key_base64", &verify::ThresholdMember::mldsa65_public_key_base64),
      field::optional("role", &verify::ThresholdMember::role),
  };
};

template <>
struct RecordTraits<verify::ThresholdSignature> {
  static constexpr std::string_view name = "ThresholdSignature";
  // to_json_value below writes these same three keys by hand. A key renamed in one place only
  // would make written signatures fail to read back.
  static constexpr auto fields = std::tuple{
      field::required("member_id", &verify::ThresholdSignature::member_id),
      field::required("ed25519_signature_base64", &verify::ThresholdSignature::ed25519_signature_base64),
      field::optional("mldsa65_signature_base64", &verify::ThresholdSignature::mldsa65_signature_base64),
  };
};

}  // namespace orvim::json

namespace orvim::verify {

// The RecordTraits table above drives the read. Key material comes back as base64 text; this
// function neither decodes it nor checks its length.
Result<ThresholdMember, json::JsonError> threshold_member_from_json(std::string_view text) {
  return json::read_record<ThresholdMember>(text);
}
Result<ThresholdSignature, json::JsonError> threshold_signature_from_json(std::string_view text) {
  return json::read_record<ThresholdSignature>(text);
}
Result<std::vector<ThresholdMember>, json::JsonError> threshold_members_from_json(std::string_view text) {
  return json::read_record<std::vector<ThresholdMember>>(text);
}
Result<std::vector<ThresholdSignature>, json::JsonError> threshold_signatures_from_json(std::string_view text) {
  return json::read_record<std::vector<ThresholdSignature>>(text);
}

json::Value to_json_value(const ThresholdSignature& s) {
  json::Value o = json::Value::object();
  o.set("member_id", json::Value::string(s.member_id));
  o.set("ed25519_signature_base64", json::Value::string(s.ed25519_signature_base64));
  // An absent signature leaves the key out instead of writing null, which matches the optional
  // field in the table. A present but empty string is still written.
  if (s.mldsa65_signature_base64) o.set("mldsa65_signature_base64", json::Value::string(*s.mldsa65_signature_base64));
  return o;
}

std::string to_json(const ThresholdSignature& s) { return json::to_compact_string(to_json_value(s)); }

// Every element goes through to_json_value, so a signature has the same form alone or in a list.
// An empty span gives an empty JSON array.
std::string to_json(std::span<const ThresholdSignature> sigs) {
  json::Value a = json::Value::array();
  for (const auto& s : sigs) a.as_array().push_back(to_json_value(s));
  return json::to_compact_string(a);
}

}  // namespace orvim::verify
