// The JSON envelopes in which the persistence engine carries key grants.
#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/key_grant.hpp"

namespace orvim::crypto {

namespace {

json::Value b64(ByteSpan b) { return json::Value::string(base64_encode(b)); }

// An absent key and a value of another type give the same error: "nonce_b64": 5 reports
// "wrap_json: missing nonce_b64". The null test must come first, since find returns a pointer.
Result<Bytes, std::string> field(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_string()) return unexpected(fmt::format("wrap_json: missing {}", key));
  auto decoded = base64_decode(v->as_string());
  if (!decoded) return unexpected(fmt::format("wrap_json: {} base64 decode: {}", key, decoded.error().message));
  return std::move(*decoded);
}

Result<json::Value, std::string> parse_object(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return unexpected("wrap_json: " + v.error().text());
  // Valid JSON need not be an object: "[]" parses and is turned away here, before field() looks up
  // keys in it.
  if (!v->is_object()) return unexpected(std::string("wrap_json: expected a JSON object"));
  return std::move(*v);
}

}  // namespace

// The order of the set calls follows the documented key order of the envelope, so add or move keys
// with care.
std::string wrap_to_json(const KeyGrantWrap& w) {
  json::Value o = json::Value::object();
  o.set("algorithm", json::Value::string(std::string(kKeyGrantAlgorithmV1)));
  o.set("ephemeral_public_key_b64", b64(w.ephemeral_public_key));
  o.set("nonce_b64", b64(w.nonce));
  o.set("ciphertext_b64", b64(w.ciphertext));
  return json::to_compact_string(o);
}

std::string wrap_v2_to_json(const KeyGrantWrapV2& w) {
  json::Value o = json::Value::object();
  o.set("algorithm", json::Value::string(std::string(kKeyGrantAlgorithmV2)));
  // This key name differs from v1's "ephemeral_public_key_b64". A v2 envelope given to
  // wrap_from_json thus stops at a missing key, although neither reader looks at "algorithm".
  o.set("ephemeral_x25519_public_key_b64", b64(w.ephemeral_public_key));
  o.set("ml_kem_ciphertext_b64", b64(w.ml_kem_ciphertext));
  o.set("nonce_b64", b64(w.nonce));
  o.set("ciphertext_b64", b64(w.ciphertext));
  return json::to_compact_string(o);
}

Result<KeyGrantWrap, std::string> wrap_from_json(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return unexpected(obj.error());
  KeyGrantWrap w;
  // Each pair holds a pointer into w, so writing through out fills w although the pair itself is a
  // copy. List order decides which problem is reported first: "{}" names ephemeral_public_key_b64.
  for (auto [key, out] : {std::pair{"ephemeral_public_key_b64", &w.ephemeral_public_key}, std::pair{"nonce_b64", &w.nonce},
                          std::pair{"ciphertext_b64", &w.ciphertext}}) {
    auto b = field(*obj, key);
    if (!b) return unexpected(b.error());
    *out = std::move(*b);
  }
  return w;
}

Result<KeyGrantWrapV2, std::string> wrap_v2_from_json(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return unexpected(obj.error());
  KeyGrantWrapV2 w;
  for (auto [key, out] : {std::pair{"ephemeral_x25519_public_key_b64", &w.ephemeral_public_key},
                          std::pair{"ml_kem_ciphertext_b64", &w.ml_kem_ciphertext}, std::pair{"nonce_b64", &w.nonce},
                          std::pair{"ciphertext_b64", &w.ciphertext}}) {
    auto b = field(*obj, key);
    // Returning here discards the partly filled w, so callers get a wrap with all four fields
    // decoded or an error.
    if (!b) return unexpected(b.error());
    *out = std::move(*b);
  }
  return w;
}

}  // namespace orvim::crypto
