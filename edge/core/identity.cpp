// Envelope signing with the edge's hybrid identity.
#include "edge/core/identity.hpp"

#include <algorithm>

#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::edge {

// Produces the hybrid signature of an envelope and the public identity that goes with the signing
// keys. Signing and inbound verification both take their bytes from envelope_signing_bytes, so a
// change there must reach both ends at once. An identity without a post-quantum signer still
// signs, with the classical half alone.
Result<std::string, EdgeError> envelope_signing_bytes(const EdgeEnvelope& envelope) {
  auto value = envelope.to_json_value_unsigned();
  if (!value) return unexpected(EdgeError::config("envelope to_value: " + value.error().text()));
  auto canonical = persist::canonicalize_envelope_for_signing(*value);
  if (!canonical) return unexpected(EdgeError::config("canonicalize: " + canonical.error().message()));
  return std::move(*canonical);
}

// Call this last: changing a signed field afterwards invalidates the signatures. On a post-quantum
// failure the classical signature is already in the envelope, so an envelope from a failed call
// must not be sent.
Result<void, EdgeError> sign_envelope(const EdgeIdentity& identity, EdgeEnvelope& envelope) {
  auto canonical = envelope_signing_bytes(envelope);
  if (!canonical) return unexpected(canonical.error());
  auto classical = identity.signer->sign(as_bytes(*canonical));
  if (!classical) return unexpected(EdgeError::persist("classical sign: " + classical.error().message()));
  // Writing this does not disturb the signed bytes, which leave both signature fields out.
  envelope.signature = base64_encode(*classical);
  if (!identity.pqc_signer) return {};
  Bytes message;
  message.reserve(canonical->size() + classical->size());
  message.insert(message.end(), canonical->begin(), canonical->end());
  message.insert(message.end(), classical->begin(), classical->end());
  auto pq = identity.pqc_signer->sign(message);
  if (!pq) return unexpected(EdgeError::persist("pqc sign: " + pq.error().message()));
  envelope.signature_pqc = base64_encode(*pq);
  return {};
}

namespace identity {

Result<std::pair<Bytes, std::optional<Bytes>>, EdgeError> federation_pubkeys(const EdgeIdentity& id) {
  auto classical = id.signer->public_key();
  if (!classical) return unexpected(EdgeError::persist("classical public_key: " + classical.error().message()));
  if (!id.pqc_signer) return std::pair{std::move(*classical), std::optional<Bytes>()};
  auto pq = id.pqc_signer->public_key();
  if (!pq) return unexpected(EdgeError::persist("pqc public_key: " + pq.error().message()));
  return std::pair{std::move(*classical), std::optional<Bytes>(std::move(*pq))};
}

// The classical key must come first, as the hash depends on the order. Adding a post-quantum key
// changes the hash even though the classical key stays the same.
std::array<std::uint8_t, 16> identity_hash(ByteSpan classical, std::optional<ByteSpan> pqc) {
  Bytes all(classical.begin(), classical.end());
  if (pqc) all.insert(all.end(), pqc->begin(), pqc->end());
  auto d = crypto::sha256(all);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(d.begin(), 16, out.begin());
  return out;
}

}  // namespace identity
}  // namespace orvim::edge
