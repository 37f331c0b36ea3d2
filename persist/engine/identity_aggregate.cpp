// Building, hashing and writing the local identity aggregate.
#include "persist/engine/identity_aggregate.hpp"

#include <array>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/engine/local_signer.hpp"

namespace orvim::persist::engine {
namespace {
// Gathers a node's public keys into one record and renders that record as a did:key string, a
// SHA-256 commitment and a JSON object. build_local_identity_aggregate fills the record from the
// signer, the content KEM loader and the caller's transport keys, and stops at the first failure.
// The content keys must be loaded before the transport check, which compares against them. The
// renderings are computed from the record's current fields on each call, so nothing is cached that
// could go stale.
constexpr std::string_view kPrefix = "local_identity_aggregate: ";

// Shifting the bytes out one at a time makes the hash independent of host byte order: 300 is
// hashed as 2C 01 followed by six zero bytes.
void put_len(crypto::Sha256& h, std::uint64_t n) {
  std::array<std::uint8_t, 8> le{};
  for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(le);
}
void put_field(crypto::Sha256& h, ByteSpan b) {
  put_len(h, b.size());
  h.update(b);
}
// The presence byte keeps an absent key apart from a present but empty one: the first ends at
// 0x00, the second goes on with 0x01 and a zero length.
void put_slot(crypto::Sha256& h, std::string_view name, const std::optional<Bytes>& key) {
  put_field(h, as_bytes(name));
  const std::uint8_t present = key ? 1 : 0;
  h.update(ByteSpan(&present, 1));
  if (key) put_field(h, *key);
}

Result<Bytes, std::string> decode_key(std::string_view what, const std::string& b64) {
  auto d = base64_decode(b64);
  if (!d) return unexpected(std::string(kPrefix) + std::string(what) + " base64: " + d.error().message);
  if (d->size() != 32) {
    return unexpected(std::string(kPrefix) + std::string(what) + " is " + std::to_string(d->size()) +
                      " bytes, expected 32");
  }
  return std::move(*d);
}

// Writes the comma and the key only, so the caller must append exactly one value before the next
// call.
void member(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  json::write_compact_string(key, out);
  out += ':';
}
void text_or_null(std::string& out, const std::optional<std::string>& s) {
  if (s) json::write_compact_string(*s, out);
  else out += "null";
}
// Carries absence through, so that text_or_null writes null rather than an empty string.
std::optional<std::string> b64(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return base64_encode(*b);
}
}  // namespace

// Leading zero bytes add nothing to the number, so they are counted apart and put back as '1'. The
// bytes 00 01 00 give one '1', then 256 = 4 * 58 + 24, digits '5' and 'R', hence "15R".
std::string base58btc_encode(ByteSpan data) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base-58 digits, least significant first
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = data[i];
    for (auto& d : digits) {
      // Multiplies the number so far by 256 and adds the new byte. A digit is at most 57, so the
      // sum is at most 57 * 256 + 255 = 14847 and the carry passed on stays within 255.
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // What is left becomes new high digits, at most two per byte: 255 leaves 23, then 4.
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

Result<std::optional<TransportKeys>, std::string> check_transport_keys(const std::optional<std::string>& x25519_b64,
                                                                      const std::optional<std::string>& ed25519_b64,
                                                                      ByteSpan content_x25519) {
  if (!x25519_b64 && !ed25519_b64) return std::optional<TransportKeys>{};
  if (!x25519_b64 || !ed25519_b64) {
    return unexpected(std::string(kPrefix) +
                      "RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / "
                      "transport_ed25519_b64)");
  }
  auto x = decode_key("transport x25519", *x25519_b64);
  if (!x) return unexpected(std::move(x.error()));
  auto ed = decode_key("transport ed25519", *ed25519_b64);
  if (!ed) return unexpected(std::move(ed.error()));
  // Sizes are compared first because this form of std::equal would read past the end of a shorter
  // content key.
  if (ByteSpan(*x).size() == content_x25519.size() && std::equal(x->begin(), x->end(), content_x25519.begin())) {
    return unexpected(std::string(kPrefix) +
                      "RET-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse (QJT §5.6.8.8.2 / "
                      "#71-C4)");
  }
  return std::optional<TransportKeys>{TransportKeys{std::move(*x), std::move(*ed)}};
}

std::string LocalIdentityAggregate::did_key() const {
  // The two prefix bytes mark an Ed25519 public key, and the 'z' below is the multibase sign for
  // base58btc.
  Bytes multicodec{0xED, 0x01};
  multicodec.insert(multicodec.end(), ed25519.begin(), ed25519.end());
  return "did:key:z" + base58btc_encode(multicodec);
}

// Slot names, their order and the version text are all part of the hash input, so changing one
// changes every node's hash. Key ids and the evaluation time are left out, so the same keys hash
// alike at any time.
std::string LocalIdentityAggregate::identity_hash() const {
  crypto::Sha256 h;
  put_field(h, as_bytes(kLocalIdentityAggregateVersion));
  put_slot(h, "sign.ed25519", ed25519);
  put_slot(h, "sign.ml_dsa_65", ml_dsa_65);
  put_slot(h, "ret.x25519", reticulum_x25519);
  put_slot(h, "ret.ed25519", reticulum_ed25519);
  put_slot(h, "kem.x25519", content_x25519);
  put_slot(h, "kem.ml_kem_768", content_ml_kem_768);
  const auto d = h.finish();
  return hex_encode(d);
}

std::string LocalIdentityAggregate::to_json() const {
  std::string out;
  out.reserve(128);
  out += '{';
  member(out, "aggregate_version", true);
  json::write_compact_string(kLocalIdentityAggregateVersion, out);
  member(out, "key_id");
  json::write_compact_string(key_id, out);
  member(out, "pqc_key_id");
  text_or_null(out, pqc_key_id);
  member(out, "ed25519_pubkey_b64");
  text_or_null(out, base64_encode(ed25519));
  member(out, "ml_dsa_65_pubkey_b64");
  text_or_null(out, b64(ml_dsa_65));
  member(out, "reticulum_x25519_pubkey_b64");
  text_or_null(out, b64(reticulum_x25519));
  member(out, "reticulum_ed25519_pubkey_b64");
  text_or_null(out, b64(reticulum_ed25519));
  member(out, "content_x25519_pubkey_b64");
  text_or_null(out, base64_encode(content_x25519));
  member(out, "content_ml_kem_768_pubkey_b64");
  text_or_null(out, base64_encode(content_ml_kem_768));
  member(out, "did_key");
  json::write_compact_string(did_key(), out);
  member(out, "identity_hash");
  json::write_compact_string(identity_hash(), out);
  member(out, "evaluated_at_unix_ms");
  out += std::to_string(evaluated_at_unix_ms);
  out += '}';
  return out;
}

// Both callbacks must hold a target, since calling an empty std::function throws instead of
// returning an AggregateError.
Result<LocalIdentityAggregate, AggregateError> build_local_identity_aggregate(
    const LocalSigner& signer, const ContentKemLoader& load_content_kem,
    const std::optional<std::string>& transport_x25519_b64, const std::optional<std::string>& transport_ed25519_b64,
    const std::function<std::int64_t()>& now_unix_ms) {
  LocalIdentityAggregate a;
  a.key_id = signer.key_id();
  a.pqc_key_id = signer.pqc_key_id();
  a.ed25519 = signer.public_key();
  a.ml_dsa_65 = signer.pqc_public_key();

  auto kem = load_content_kem();
  if (!kem) return unexpected(AggregateError{false, std::move(kem.error())});
  a.content_x25519 = std::move(kem->x25519);
  a.content_ml_kem_768 = std::move(kem->ml_kem_768);

  auto transport = check_transport_keys(transport_x25519_b64, transport_ed25519_b64, a.content_x25519);
  if (!transport) return unexpected(AggregateError{false, std::move(transport.error())});
  // The outer result says the check passed; the inner optional says whether transport keys were
  // given. Without them both reticulum fields stay absent.
  if (*transport) {
    a.reticulum_x25519 = std::move((*transport)->x25519);
    a.reticulum_ed25519 = std::move((*transport)->ed25519);
  }
  // The clock is read last, so a refused build never consults it.
  a.evaluated_at_unix_ms = now_unix_ms();
  return a;
}

}  // namespace orvim::persist::engine
