// JSON forms of the roster and signature records.
#include <fmt/format.h>

#include "orvim-verify-core/json_record.hpp"
#include "orvim-verify-core/threshold.hpp"

namespace orvim::verify {

namespace {

using jrec::FieldSpec;
using jrec::JsonError;
using jrec::Reader;

constexpr FieldSpec kMemberFields[] = {
    {"member_id"}, {"ed25519_public_key_base64"}, {"mldsa65_public_key_base64", false}, {"role", false}};
constexpr FieldSpec kSignatureFields[] = {
    {"member_id"}, {"ed25519_signature_base64"}, {"mldsa65_signature_base64", false}};

Result<std::optional<MemberRole>, JsonError> read_role(Reader& r) {
  const int b = r.parse_whitespace();
  if (b == 'n') {
    r.eat();
    if (auto ok = r.parse_ident("ull"); !ok) return unexpected(std::move(ok.error()));
    return std::optional<MemberRole>{};
  }
  if (b != '"') {
    if (b < 0) return unexpected(r.peek_error(json::JsonErrorCode::eof_while_parsing_value));
    return unexpected(r.peek_invalid_type("enum MemberRole"));
  }
  auto s = jrec::read_string(r);
  if (!s) return unexpected(std::move(s.error()));
  if (*s == "founder") return std::optional<MemberRole>{MemberRole::Founder};
  if (*s == "member") return std::optional<MemberRole>{MemberRole::Member};
  return unexpected(r.fix_position(
      JsonError::custom(fmt::format("unknown variant `{}`, expected `founder` or `member`", *s))));
}

Result<ThresholdMember, JsonError> read_member(Reader& r) {
  ThresholdMember m;
  auto ok = jrec::read_record(r, {"ThresholdMember", kMemberFields, 2},
                              [&](Reader& rr, std::size_t i) -> Result<void, JsonError> {
                                if (i == 3) {
                                  auto role = read_role(rr);
                                  if (!role) return unexpected(std::move(role.error()));
                                  m.role = *role;
                                  return {};
                                }
                                if (i == 2) {
                                  auto v = jrec::read_optional_string(rr);
                                  if (!v) return unexpected(std::move(v.error()));
                                  m.mldsa65_public_key_base64 = std::move(*v);
                                  return {};
                                }
                                auto s = jrec::read_string(rr);
                                if (!s) return unexpected(std::move(s.error()));
                                (i == 0 ? m.member_id : m.ed25519_public_key_base64) = std::move(*s);
                                return {};
                              });
  if (!ok) return unexpected(std::move(ok.error()));
  return m;
}

Result<ThresholdSignature, JsonError> read_signature(Reader& r) {
  ThresholdSignature s;
  auto ok = jrec::read_record(r, {"ThresholdSignature", kSignatureFields, 2},
                              [&](Reader& rr, std::size_t i) -> Result<void, JsonError> {
                                if (i == 2) {
                                  auto v = jrec::read_optional_string(rr);
                                  if (!v) return unexpected(std::move(v.error()));
                                  s.mldsa65_signature_base64 = std::move(*v);
                                  return {};
                                }
                                auto t = jrec::read_string(rr);
                                if (!t) return unexpected(std::move(t.error()));
                                (i == 0 ? s.member_id : s.ed25519_signature_base64) = std::move(*t);
                                return {};
                              });
  if (!ok) return unexpected(std::move(ok.error()));
  return s;
}

template <class T>
Result<std::vector<T>, JsonError> read_list(std::string_view text, Result<T, JsonError> (*one)(Reader&)) {
  return jrec::read_whole<std::vector<T>>(text, [&](Reader& r) -> Result<std::vector<T>, JsonError> {
    std::vector<T> out;
    auto ok = jrec::read_seq(r, [&](Reader& rr) -> Result<void, JsonError> {
      auto v = one(rr);
      if (!v) return unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
      return {};
    });
    if (!ok) return unexpected(std::move(ok.error()));
    return out;
  });
}

}  // namespace

Result<ThresholdMember, json::JsonError> threshold_member_from_json(std::string_view text) {
  return jrec::read_whole<ThresholdMember>(text, read_member);
}
Result<ThresholdSignature, json::JsonError> threshold_signature_from_json(std::string_view text) {
  return jrec::read_whole<ThresholdSignature>(text, read_signature);
}
Result<std::vector<ThresholdMember>, json::JsonError> threshold_members_from_json(std::string_view text) {
  return read_list<ThresholdMember>(text, read_member);
}
Result<std::vector<ThresholdSignature>, json::JsonError> threshold_signatures_from_json(std::string_view text) {
  return read_list<ThresholdSignature>(text, read_signature);
}

json::Value to_json_value(const ThresholdSignature& s) {
  json::Value o = json::Value::object();
  o.set("member_id", json::Value::string(s.member_id));
  o.set("ed25519_signature_base64", json::Value::string(s.ed25519_signature_base64));
  if (s.mldsa65_signature_base64) o.set("mldsa65_signature_base64", json::Value::string(*s.mldsa65_signature_base64));
  return o;
}

std::string to_json(const ThresholdSignature& s) { return json::to_compact_string(to_json_value(s)); }

std::string to_json(std::span<const ThresholdSignature> sigs) {
  json::Value a = json::Value::array();
  for (const auto& s : sigs) a.as_array().push_back(to_json_value(s));
  return json::to_compact_string(a);
}

}  // namespace orvim::verify
