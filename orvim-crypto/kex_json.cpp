// JSON forms of the key-exchange handshake messages.
#include <tuple>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/record.hpp"
#include "orvim-crypto/json_bytes.hpp"
#include "orvim-crypto/kex.hpp"

namespace orvim::json {

// Ties each JSON key to the member that hybrid_handshake_from_json fills, and all three are
// required. to_json_value spells the same keys out by hand, so a key renamed on one side only
// would leave written messages that no longer read back.
template <>
struct RecordTraits<crypto::HybridHandshakeMsg> {
  static constexpr std::string_view name = "HybridHandshakeMsg";
  static constexpr auto fields = std::tuple{
      field::required("algorithm", &crypto::HybridHandshakeMsg::algorithm),
      field::required("x25519_ephemeral_pub", &crypto::HybridHandshakeMsg::x25519_ephemeral_pub),
      field::required("mlkem768_ciphertext", &crypto::HybridHandshakeMsg::mlkem768_ciphertext),
  };
};

template <>
struct RecordTraits<crypto::ClassicalHandshakeMsg> {
  static constexpr std::string_view name = "ClassicalHandshakeMsg";
  static constexpr auto fields = std::tuple{
      field::required("algorithm", &crypto::ClassicalHandshakeMsg::algorithm),
      field::required("x25519_ephemeral_pub", &crypto::ClassicalHandshakeMsg::x25519_ephemeral_pub),
  };
};

// Apart from "algorithm", the keys here end in _b64. Text of the byte-array form therefore lacks
// two required keys of this form, and the two cannot be mistaken for each other.
template <>
struct RecordTraits<crypto::HybridHandshakeMsgB64> {
  static constexpr std::string_view name = "HybridHandshakeMsgB64";
  static constexpr auto fields = std::tuple{
      field::required("algorithm", &crypto::HybridHandshakeMsgB64::algorithm),
      field::required("x25519_ephemeral_pub_b64", &crypto::HybridHandshakeMsgB64::x25519_ephemeral_pub_b64),
      field::required("mlkem768_ciphertext_b64", &crypto::HybridHandshakeMsgB64::mlkem768_ciphertext_b64),
  };
};

template <>
struct RecordTraits<crypto::ClassicalHandshakeMsgB64> {
  static constexpr std::string_view name = "ClassicalHandshakeMsgB64";
  static constexpr auto fields = std::tuple{
      field::required("algorithm", &crypto::ClassicalHandshakeMsgB64::algorithm),
      field::required("x25519_ephemeral_pub_b64", &crypto::ClassicalHandshakeMsgB64::x25519_ephemeral_pub_b64),
  };
};

}  // namespace orvim::json

namespace orvim::crypto {

// Writes the binary members through json::byte_array, while the overload for the B64 struct writes
// strings. The argument type alone picks the form, so convert with to_b64 first when base64 is
// wanted.
json::Value to_json_value(const HybridHandshakeMsg& m) {
  json::Value o = json::Value::object();
  o.set("algorithm", json::Value::string(m.algorithm));
  o.set("x25519_ephemeral_pub", json::byte_array(m.x25519_ephemeral_pub));
  o.set("mlkem768_ciphertext", json::byte_array(m.mlkem768_ciphertext));
  return o;
}

json::Value to_json_value(const ClassicalHandshakeMsg& m) {
  json::Value o = json::Value::object();
  o.set("algorithm", json::Value::string(m.algorithm));
  o.set("x25519_ephemeral_pub", json::byte_array(m.x25519_ephemeral_pub));
  return o;
}

Result<HybridHandshakeMsg, json::JsonError> hybrid_handshake_from_json(std::string_view text) {
  return json::read_record<HybridHandshakeMsg>(text);
}
Result<ClassicalHandshakeMsg, json::JsonError> classical_handshake_from_json(std::string_view text) {
  return json::read_record<ClassicalHandshakeMsg>(text);
}
// Stops at the strings: base64 is not decoded here. Text with a malformed or short key still reads
// as a record, and the error appears when from_b64 runs on the result.
Result<HybridHandshakeMsgB64, json::JsonError> hybrid_handshake_b64_from_json(std::string_view text) {
  return json::read_record<HybridHandshakeMsgB64>(text);
}
Result<ClassicalHandshakeMsgB64, json::JsonError> classical_handshake_b64_from_json(std::string_view text) {
  return json::read_record<ClassicalHandshakeMsgB64>(text);
}

json::Value to_json_value(const HybridHandshakeMsgB64& m) {
  json::Value o = json::Value::object();
  o.set("algorithm", json::Value::string(m.algorithm));
  o.set("x25519_ephemeral_pub_b64", json::Value::string(m.x25519_ephemeral_pub_b64));
  o.set("mlkem768_ciphertext_b64", json::Value::string(m.mlkem768_ciphertext_b64));
  return o;
}

json::Value to_json_value(const ClassicalHandshakeMsgB64& m) {
  json::Value o = json::Value::object();
  o.set("algorithm", json::Value::string(m.algorithm));
  o.set("x25519_ephemeral_pub_b64", json::Value::string(m.x25519_ephemeral_pub_b64));
  return o;
}

// The braces fill members by position, so the order here has to follow the struct's declaration;
// swapping the two encoded strings would still compile. The 32-byte key becomes 44 characters, the
// last one a padding '='.
HybridHandshakeMsgB64 to_b64(const HybridHandshakeMsg& m) {
  return {m.algorithm, base64_encode(m.x25519_ephemeral_pub), base64_encode(m.mlkem768_ciphertext)};
}
ClassicalHandshakeMsgB64 to_b64(const ClassicalHandshakeMsg& m) {
  return {m.algorithm, base64_encode(m.x25519_ephemeral_pub)};
}

namespace {

// Shared by both from_b64 overloads, so a bad X25519 key gives the same error text in either form.
// Each message starts with the JSON key name, because callers get a plain string with no other
// hint of the field.
Result<std::array<std::uint8_t, 32>, std::string> decode_pub(std::string_view text) {
  auto b = base64_decode(text);
  if (!b) return unexpected("x25519_ephemeral_pub_b64: " + b.error().message);
  // Has to come before the copy: out has exactly 32 slots, so longer input would write past it and
  // shorter input would leave zero bytes at the end. For example "AAAA" decodes to 3 bytes and
  // ends here with "got 3".
  if (b->size() != 32) return unexpected(fmt::format("x25519_ephemeral_pub_b64 must decode to 32 bytes, got {}", b->size()));
  std::array<std::uint8_t, 32> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

}  // namespace

// The X25519 key is decoded first, so when both fields are bad the error names that one. It needs
// an exact length to fit its fixed array; the ciphertext is moved in at the length it decoded to.
Result<HybridHandshakeMsg, std::string> from_b64(const HybridHandshakeMsgB64& m) {
  auto pub = decode_pub(m.x25519_ephemeral_pub_b64);
  if (!pub) return unexpected(pub.error());
  auto ct = base64_decode(m.mlkem768_ciphertext_b64);
  if (!ct) return unexpected("mlkem768_ciphertext_b64: " + ct.error().message);
  return HybridHandshakeMsg{m.algorithm, *pub, std::move(*ct)};
}

Result<ClassicalHandshakeMsg, std::string> from_b64(const ClassicalHandshakeMsgB64& m) {
  auto pub = decode_pub(m.x25519_ephemeral_pub_b64);
  if (!pub) return unexpected(pub.error());
  return ClassicalHandshakeMsg{m.algorithm, *pub};
}

}  // namespace orvim::crypto
