// Key-wrap JSON unwrap: argument checks in their fixed order, then one
// key-grant unwrap.
#include "persist/trace/records_key_wrap.hpp"

#include <array>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/key_grant.hpp"

namespace orvim::persist::trace {
namespace {

// Marks a refusal made before any unwrapping was tried. Only the two crypto calls below yield
// `Kind::Unwrap`, so the kind tells a caller whether its inputs got as far as the key grant.
KeyWrapError argument(std::string message) { return {KeyWrapError::Kind::Argument, std::move(message)}; }

// Decodes into a wiping buffer; the decoder's own buffer is wiped too, since
// it may hold a private key.
Result<SecretBytes, std::string> decode_secret(std::string_view text) {
  // The error stays a bare string because callers word it differently: `decode_b64_key32` puts
  // "b64 decode: " after the name, the ML-KEM private key just "decode: ".
  auto d = base64_decode(text);
  if (!d) return unexpected(d.error().message);
  // The copy has to come before the wipe, which destroys the decoder's bytes.
  SecretBytes out{ByteSpan(*d)};
  secure_wipe(d->data(), d->size());
  return out;
}

// For values that are not secret: they stay in ordinary `Bytes`, and no length is checked here.
Result<Bytes, KeyWrapError> decode_member(std::string_view text, std::string_view name) {
  auto d = base64_decode(text);
  if (!d) return unexpected(argument(std::string(name) + " decode: " + d.error().message));
  return std::move(*d);
}

Result<Bytes, KeyWrapError> decode_nonce(std::string_view text) {
  auto n = decode_member(text, "nonce_b64");
  if (!n) return n;
  // A nonce that decodes to 16 bytes gives "nonce must be 12 bytes, got 16", while bad base64 is
  // reported under `nonce_b64`.
  if (n->size() != 12) return unexpected(argument("nonce must be 12 bytes, got " + std::to_string(n->size())));
  return n;
}

Result<json::Value, KeyWrapError> parse_wrap(std::string_view wrap_json) {
  auto v = json::parse(wrap_json);
  if (!v) return unexpected(argument("wrap_json decode: " + v.error().text()));
  return std::move(*v);
}

// The members' texts in lookup order, or the first missing member. A value
// that is not an object has no members.
template <std::size_t N>
Result<std::array<std::string_view, N>, KeyWrapError> members(const json::Value& wrap,
                                                               const std::array<std::string_view, N>& names) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // For a wrap of `[]` the first name is reported missing. A member that is present but null or
    // a number also counts as missing.
    const json::Value* m = wrap.is_object() ? wrap.find(names[i]) : nullptr;
    if (m == nullptr || !m->is_string()) return unexpected(argument("wrap_json: missing " + std::string(names[i])));
    // These views point into `wrap`, so the parsed value must outlive the returned array.
    out[i] = m->as_string();
  }
  return out;
}

// Used only for the ephemeral public key, which passes through the secret decoder for its 32-byte
// check but is then needed as plain bytes.
Bytes to_bytes(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

}  // namespace

Result<SecretBytes, KeyWrapError> decode_b64_key32(std::string_view text, std::string_view name) {
  auto d = decode_secret(text);
  if (!d) return unexpected(argument(std::string(name) + " b64 decode: " + d.error()));
  // The length is that of the decoded bytes: 31 of them give "<name> must be 32 bytes, got 31".
  if (d->size() != 32)
    return unexpected(argument(std::string(name) + " must be 32 bytes, got " + std::to_string(d->size())));
  return std::move(*d);
}

Result<std::string, KeyWrapError> unwrap_dek_json_v1(std::string_view recipient_x25519_priv_b64,
                                                     std::string_view wrap_json) {
  // The recipient key is checked before the wrap is parsed, so when both are bad the key is the
  // one reported.
  auto priv = decode_b64_key32(recipient_x25519_priv_b64, "recipient_x25519_priv_b64");
  if (!priv) return unexpected(priv.error());
  auto wrap = parse_wrap(wrap_json);
  if (!wrap) return unexpected(wrap.error());
  // All three members are looked up before one is decoded, so a missing ciphertext is reported
  // ahead of a malformed ephemeral key. The indexes below follow this list's order and must change
  // with it.
  auto m = members<3>(*wrap, {"ephemeral_public_key_b64", "nonce_b64", "ciphertext_b64"});
  if (!m) return unexpected(m.error());
  auto eph = decode_b64_key32((*m)[0], "ephemeral_public_key_b64");
  if (!eph) return unexpected(eph.error());
  auto nonce = decode_nonce((*m)[1]);
  if (!nonce) return unexpected(nonce.error());
  auto ct = decode_member((*m)[2], "ciphertext_b64");
  if (!ct) return unexpected(ct.error());

  crypto::KeyGrantWrap w{to_bytes(*eph), std::move(*nonce), std::move(*ct)};
  auto dek = crypto::unwrap_dek_v1(priv->view(), w);
  // The context goes in front of every refusal, also of those whose own
  // text already starts with it: callers match on the whole message, and
  // one rule for every refusal keeps it predictable.
  if (!dek) return unexpected(KeyWrapError{KeyWrapError::Kind::Unwrap, "key_grant unwrap: " + dek.error().message()});
  return base64_encode(dek->view());
}

Result<std::string, KeyWrapError> unwrap_dek_json_v2(std::string_view recipient_x25519_priv_b64,
                                                     std::string_view recipient_ml_kem_priv_b64,
                                                     std::string_view recipient_ml_kem_pub_b64,
                                                     std::string_view wrap_json) {
  auto priv = decode_b64_key32(recipient_x25519_priv_b64, "recipient_x25519_priv_b64");
  if (!priv) return unexpected(priv.error());
  // No ML-KEM length is checked in this function; the decoded sizes go to `unwrap_dek_v2` as they
  // are, and a refusal there comes back as `Kind::Unwrap`, not `Kind::Argument`.
  auto kem_priv = decode_secret(recipient_ml_kem_priv_b64);
  if (!kem_priv) return unexpected(argument("recipient_ml_kem_priv_b64 decode: " + kem_priv.error()));
  auto kem_pub = decode_member(recipient_ml_kem_pub_b64, "recipient_ml_kem_pub_b64");
  if (!kem_pub) return unexpected(kem_pub.error());
  auto wrap = parse_wrap(wrap_json);
  if (!wrap) return unexpected(wrap.error());
  // The ephemeral key has another name than in v1, so a wrap holding only the v1 members stops
  // here with "wrap_json: missing ephemeral_x25519_public_key_b64".
  auto m = members<4>(*wrap, {"ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64", "nonce_b64",
                              "ciphertext_b64"});
  if (!m) return unexpected(m.error());
  auto eph = decode_b64_key32((*m)[0], "ephemeral_x25519_public_key_b64");
  if (!eph) return unexpected(eph.error());
  auto kem_ct = decode_member((*m)[1], "ml_kem_ciphertext_b64");
  if (!kem_ct) return unexpected(kem_ct.error());
  auto nonce = decode_nonce((*m)[2]);
  if (!nonce) return unexpected(nonce.error());
  auto ct = decode_member((*m)[3], "ciphertext_b64");
  if (!ct) return unexpected(ct.error());

  // `nonce`, `ct` and `kem_ct` are moved from here and must not be read afterwards.
  crypto::KeyGrantWrapV2 w{to_bytes(*eph), std::move(*kem_ct), std::move(*nonce), std::move(*ct)};
  auto dek = crypto::unwrap_dek_v2(priv->view(), kem_priv->view(), *kem_pub, w);
  if (!dek)
    return unexpected(KeyWrapError{KeyWrapError::Kind::Unwrap, "key_grant v2 unwrap: " + dek.error().message()});
  return base64_encode(dek->view());
}

}  // namespace orvim::persist::trace
