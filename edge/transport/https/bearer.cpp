// The EdDSA JWS bearer-token check.
#include "edge/transport/https/bearer.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"
#include "edge/core/inbound.hpp"
#include "orvim-crypto/ed25519.hpp"

namespace orvim::edge::transport::https {

namespace {

// Longest token looked at; a JWT of ours is a few hundred bytes.
constexpr std::size_t kMaxTokenBytes = 8192;

// The three parts are views into the caller's token, still base64url encoded, and are valid only
// as long as that token's storage.
struct Segments {
  std::string_view header, claims, signature;
};

// Requires exactly two dots. For "aa.b.cc" the dots are at 2 and 4, giving "aa", "b" and "cc".
// Empty parts pass here and are left to the later decoding steps. The length is checked first, so
// an oversized token is not scanned at all.
Result<Segments, std::string> split(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return unexpected(std::string("token too long"));
  const auto a = token.find('.');
  if (a == std::string_view::npos) return unexpected(std::string("InvalidToken"));
  const auto b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return unexpected(std::string("InvalidToken"));
  }
  return Segments{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

// One segment as a JSON object whose keys are all distinct: two "alg" or two
// "exp" members would let two readers see two different tokens.
Result<json::Value, std::string> segment_object(std::string_view segment, std::string_view what) {
  auto bytes = base64url_decode_unpadded(segment);
  if (!bytes) return unexpected(std::string(what) + " base64: " + std::string(kind_code(bytes.error().kind)));
  json::ReadOptions opts;
  opts.max_depth = 16;
  // Repeated keys must survive parsing, or the duplicate check below would have nothing to find.
  opts.duplicates = json::DuplicateKeys::keep_all;
  auto v = json::parse(ByteSpan(*bytes), opts);
  if (!v) return unexpected(std::string(what) + " json: " + v.error().text());
  if (!v->is_object()) return unexpected(std::string(what) + " is not a JSON object");
  if (auto dup = json::find_duplicate_key(v->as_object())) {
    return unexpected(std::string(what) + " repeats member " + std::string(*dup));
  }
  return std::move(*v);
}

Result<std::string, std::string> text_member(const json::Value& obj, std::string_view name) {
  const json::Value* m = obj.find(name);
  if (!m) return unexpected("missing required claim " + std::string(name));
  if (!m->is_string()) return unexpected("claim " + std::string(name) + " is not a string");
  return m->as_string();
}

// Takes the value itself, not the object, so that an optional claim can be looked up by the caller
// and still share this check. A number that does not convert to a signed 64-bit integer gets the
// same text as a non-number.
Result<std::int64_t, std::string> int_member(const json::Value& m, std::string_view name) {
  if (!m.is_number()) return unexpected("claim " + std::string(name) + " is not an integer");
  auto n = m.to_i64();
  if (!n) return unexpected("claim " + std::string(name) + " is not an integer");
  return *n;
}

Result<std::int64_t, std::string> required_int(const json::Value& obj, std::string_view name) {
  const json::Value* m = obj.find(name);
  if (!m) return unexpected("missing required claim " + std::string(name));
  return int_member(*m, name);
}

// a + b without overflow (saturating): claims are attacker-chosen integers.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end to clamp to. INT64_MAX + 60 gives INT64_MAX.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

// Nothing is authenticated here: the result is good for choosing a key, and becomes trustworthy
// only once verify_jwt has checked the signature over the same header bytes.
Result<JwtHeader, std::string> decode_jwt_header(std::string_view token) {
  auto seg = split(token);
  if (!seg) return unexpected(seg.error());
  auto obj = segment_object(seg->header, "header");
  if (!obj) return unexpected(obj.error());
  JwtHeader h;
  const json::Value* alg = obj->find("alg");
  if (!alg || !alg->is_string()) return unexpected(std::string("header alg missing or not a string"));
  h.alg = alg->as_string();
  // A missing kid is not an error at this level. has_kid keeps it apart from an empty string, and
  // check_bearer_token is the one that insists on it.
  if (const json::Value* kid = obj->find("kid")) {
    if (!kid->is_string()) return unexpected(std::string("header kid is not a string"));
    h.kid = kid->as_string();
    h.has_kid = true;
  }
  if (const json::Value* typ = obj->find("typ"); typ && !typ->is_string()) {
    return unexpected(std::string("header typ is not a string"));
  }
  // JWS uses crit to list extensions a receiver must understand. None are handled here, so its
  // mere presence refuses the token.
  if (obj->find("crit")) return unexpected(std::string("header crit is not supported"));
  return h;
}

// Checks run in a fixed order: algorithm, signature, claim types, then times and audience. The
// first failure decides the error text, and no claim is parsed before the signature has verified.
Result<FederationJwtClaims, std::string> verify_jwt(std::string_view token, const std::array<std::uint8_t, 32>& public_key,
                                                    const JwtPolicy& policy, std::int64_t now) {
  auto seg = split(token);
  if (!seg) return unexpected(seg.error());
  auto header = decode_jwt_header(token);
  if (!header) return unexpected(header.error());
  // The algorithm is pinned before any key is used, so the token's header cannot select another
  // one for this Ed25519 key.
  if (header->alg != "EdDSA") return unexpected(std::string("InvalidAlgorithm"));

  auto sig = base64url_decode_unpadded(seg->signature);
  if (!sig || sig->size() != 64) return unexpected(std::string("InvalidSignature"));
  // The signature covers the encoded text as received, not the decoded JSON. The added 1 is the
  // dot: for "aa.b.cc" the input is the first four characters, "aa.b".
  const std::string_view signing_input = token.substr(0, seg->header.size() + 1 + seg->claims.size());
  auto ok = crypto::verify_ed25519(public_key, as_bytes(signing_input), *sig);
  // An error from the verifier and a clean "does not match" are reported alike.
  if (!ok || !*ok) return unexpected(std::string("InvalidSignature"));

  // Only a signed claims segment is read.
  auto obj = segment_object(seg->claims, "claims");
  if (!obj) return unexpected(obj.error());
  FederationJwtClaims c;
  auto iss = text_member(*obj, "iss");
  if (!iss) return unexpected(iss.error());
  c.iss = std::move(*iss);
  auto sub = text_member(*obj, "sub");
  if (!sub) return unexpected(sub.error());
  c.sub = std::move(*sub);
  auto iat = required_int(*obj, "iat");
  if (!iat) return unexpected(iat.error());
  c.iat = *iat;
  auto exp = required_int(*obj, "exp");
  if (!exp) return unexpected(exp.error());
  c.exp = *exp;
  // nbf may be absent, but a null value is refused as a non-integer. For aud below, null counts as
  // absent.
  if (const json::Value* nbf = obj->find("nbf")) {
    auto n = int_member(*nbf, "nbf");
    if (!n) return unexpected(n.error());
    c.nbf = *n;
  }
  if (const json::Value* aud = obj->find("aud"); aud && !aud->is_null()) {
    if (!aud->is_string()) return unexpected(std::string("claim aud is not a string"));
    c.aud = aud->as_string();
  }

  const std::int64_t leeway = policy.leeway_secs;
  // Leeway widens the window at both ends. With a leeway of 30, exp 1000 is still accepted at 1030
  // and refused at 1031, while nbf or iat 1000 is accepted from 970 on.
  if (sat_add(c.exp, leeway) < now) return unexpected(std::string("ExpiredSignature"));
  if (c.nbf && sat_add(*c.nbf, -leeway) > now) return unexpected(std::string("ImmatureSignature"));
  if (sat_add(c.iat, -leeway) > now) return unexpected(std::string("token issued in the future"));
  if (c.iat > c.exp) return unexpected(std::string("token expires before it was issued"));
  std::int64_t lifetime = 0;
  // iat is at most exp here, so overflow means a span too large for 64 bits, such as a hugely
  // negative iat with a large exp. It counts as too long.
  if (__builtin_sub_overflow(c.exp, c.iat, &lifetime) || lifetime > policy.max_lifetime_secs) {
    return unexpected("token lifetime exceeds " + std::to_string(policy.max_lifetime_secs) + "s");
  }
  // The audience matters only if the policy names one; then a token without aud is refused as
  // well.
  if (policy.audience && (!c.aud || *c.aud != *policy.audience)) return unexpected(std::string("InvalidAudience"));
  return c;
}

// On success returns the kid, which by then equals the signed iss. A refusal carries two texts,
// the first for the log and the second for the peer.
Result<std::string, BearerRefusal> check_bearer_token(std::optional<std::string_view> authorization,
                                                      const BearerSettings& settings, UtcTime now) {
  auto refuse = [](std::string text) { return unexpected(BearerRefusal{text, text}); };
  if (!authorization) return refuse("missing Authorization header");
  for (const char ch : *authorization) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed.
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return refuse("Authorization header not ASCII");
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization->starts_with(kScheme)) return refuse("Authorization header missing Bearer scheme");
  const std::string_view token = authorization->substr(kScheme.size());

  // The header has to be read before verification because its kid names the key to verify with.
  auto header = decode_jwt_header(token);
  if (!header) return refuse("jwt header decode: " + header.error());
  if (!header->has_kid) return refuse("jwt header missing kid");
  const std::string& kid = header->kid;

  // The peer gets the same text as for a failed lookup, so it cannot tell a missing key source
  // from a directory error.
  if (!settings.key_source) {
    return unexpected(BearerRefusal{"directory lookup_public_key: no key source", "directory lookup_public_key: unavailable"});
  }
  auto key = settings.key_source->lookup_public_key(kid);
  if (!key) {
    // The directory's own text stays in the log; the peer learns only that
    // the lookup failed.
    return unexpected(BearerRefusal{"directory lookup_public_key: " + key.error().display(),
                                    "directory lookup_public_key: unavailable"});
  }
  // The lookup has two layers: the outer one failed above, the inner one is empty when the
  // directory answered but holds no such key.
  if (!*key) return refuse("federation_keys row missing for kid=" + kid);

  JwtPolicy policy{settings.audience, settings.max_lifetime_secs, settings.leeway_secs};
  auto claims = verify_jwt(token, **key, policy, now.seconds);
  if (!claims) return refuse("jwt decode: " + claims.error());
  // Ties the claimed issuer to the key that signed, so the holder of one key cannot issue tokens
  // in another's name.
  if (claims->iss != kid) return refuse("jwt iss=" + claims->iss + " does not match kid=" + kid);

  // A key that was revoked or has left its validity window signs nothing,
  // tokens included.
  auto usable = settings.key_source->check_key_usable(kid, now);
  // Reached only with a verified signature and a matching issuer, so the revocation text goes only
  // to someone who presents a token signed by that key.
  if (!usable) {
    return unexpected(BearerRefusal{"federation key not usable: " + usable.error().display(),
                                    "federation key kid=" + kid + " is revoked or not valid now"});
  }
  return kid;
}

}  // namespace orvim::edge::transport::https
