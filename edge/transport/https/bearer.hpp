// The bearer-token check of the inbound route: a compact JWS (RFC 7515)
// signed with EdDSA / Ed25519 (RFC 8037) by a federation key, carrying JWT
// claims (RFC 7519).
//
// Token grammar (every segment base64url without padding, strict):
//   token  = header "." claims "." signature
//   header = JSON object: "alg" = "EdDSA" (exactly), "kid" text, "typ"
//            optional text; a "crit" member is refused (we understand no
//            extensions), anything else is ignored
//   claims = JSON object: "iss" text, "sub" text, "iat" int64, "exp" int64,
//            "nbf" int64 optional, "aud" text or null optional
//   signature = 64 bytes, Ed25519 over the ASCII of header "." claims
//
// Acceptance, at time `now` with leeway L (60 s):
//   1. exp + L >= now
//   2. nbf, when present: nbf - L <= now
//   3. iat - L <= now (not issued in the future) and iat <= exp
//   4. exp - iat <= max lifetime
//   5. with an audience configured, aud is present and equal
//   6. iss == kid, and the key is usable now (not revoked, not expired)
//
// Refusals carry two texts: `reason`, which the server logs, and `public`,
// which goes into the 401 body. They differ only where the reason would
// reveal internal state (directory errors, revocation details).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "edge/transport/https/config.hpp"

namespace orvim::edge::transport::https {

struct JwtHeader {
  std::string alg;
  std::string kid;  // empty when absent
  bool has_kid = false;
};

struct FederationJwtClaims {
  std::string iss;
  std::string sub;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::optional<std::int64_t> nbf;
  std::optional<std::string> aud;
};

struct JwtPolicy {
  std::optional<std::string> audience;
  std::int64_t max_lifetime_secs = 3600;
  std::int64_t leeway_secs = 60;
};

// Reads the first segment as the JOSE header. Error: the decoder's text.
Result<JwtHeader, std::string> decode_jwt_header(std::string_view token);

// Verifies the whole token with `public_key` at `now` (rules 1 to 5 above).
// Error: the verifier's text ("InvalidSignature", "ExpiredSignature" ...).
Result<FederationJwtClaims, std::string> verify_jwt(std::string_view token, const std::array<std::uint8_t, 32>& public_key,
                                                    const JwtPolicy& policy, std::int64_t now);

struct BearerRefusal {
  std::string reason;       // logged
  std::string public_text;  // the 401 body
};

// The whole check of one request. `authorization` is the first
// Authorization header's value (none when the request has none). Blocks for
// the key lookups (run it off the I/O threads). Returns the accepted `kid`.
// The token's claims are whole seconds and are compared with `now` in whole
// seconds; the key's own records (registration, validity, revocation) carry
// finer times and are compared with `now` as it is, so a key registered a
// moment ago is usable at once.
Result<std::string, BearerRefusal> check_bearer_token(std::optional<std::string_view> authorization,
                                                      const BearerSettings& settings, UtcTime now);

}  // namespace orvim::edge::transport::https
