// Destination construction, hashes and decryption; see destination.hpp.
#include "reticulum-core/destination/destination.hpp"

#include "orvim-crypto/hash.hpp"

namespace orvim::reticulum {

// Turns an application name, its aspects and an optional identity into an addressable destination,
// and opens packets sent to it. Creation checks the combination of type, direction and identity
// before any hash is derived, and the variant with a given address goes through the same checks.
// Decryption works from the identity and ratchet list the object holds, and the enforcement flag
// decides afterwards whether a result obtained without a ratchet may stand.
std::string_view message(DestinationError e) {
  switch (e) {
    case DestinationError::PlainCannotHoldIdentity: return "PLAIN destination type cannot hold an identity";
    case DestinationError::OutboundRequiresIdentity: return "Outbound SINGLE/GROUP destinations require an identity";
    case DestinationError::IdentityRequired: return "Operation requires an identity";
    case DestinationError::RatchetRequired: return "Ratchets are required but no ratchet was used";
    case DestinationError::DecryptionFailed: return "Decryption failed";
    case DestinationError::EncryptionFailed: return "Encryption failed";
    case DestinationError::CannotEnableRatchetsOnOut: return "Cannot enable ratchets on OUT destination";
    case DestinationError::InvalidRatchetData: return "Invalid serialized ratchet data";
    case DestinationError::SignatureVerificationFailed: return "Ed25519 signature verification failed";
  }
  return "Decryption failed";
}

std::string_view kind_code(DestinationError e) {
  switch (e) {
    case DestinationError::PlainCannotHoldIdentity: return "plain_cannot_hold_identity";
    case DestinationError::OutboundRequiresIdentity: return "outbound_requires_identity";
    case DestinationError::IdentityRequired: return "identity_required";
    case DestinationError::RatchetRequired: return "ratchet_required";
    case DestinationError::DecryptionFailed: return "decryption_failed";
    case DestinationError::EncryptionFailed: return "encryption_failed";
    case DestinationError::CannotEnableRatchetsOnOut: return "cannot_enable_ratchets_on_out";
    case DestinationError::InvalidRatchetData: return "invalid_ratchet_data";
    case DestinationError::SignatureVerificationFailed: return "signature_verification_failed";
  }
  return "decryption_failed";
}

// The pieces go into one running hash, so app "a" with aspects "b" and "c" hashes the bytes
// "a.b.c". With no aspects the app name stands alone, without a trailing dot.
NameHash name_hash(std::string_view app_name, const std::vector<std::string>& aspects) {
  crypto::Sha256 h;
  h.update(as_bytes(app_name));
  for (const std::string& a : aspects) {
    h.update(as_bytes("."));
    h.update(as_bytes(a));
  }
  const auto d = h.finish();
  NameHash n{};
  // Keeps the first 10 of the 32 digest bytes.
  std::copy_n(d.begin(), n.size(), n.begin());
  return n;
}

// The name hash goes in before the identity hash; swapping the two updates would change the
// address of every destination that has an identity.
DestinationHash destination_hash(const NameHash& nh, const Hash16& identity_hash) {
  crypto::Sha256 h;
  h.update(nh);
  h.update(identity_hash);
  return DestinationHash::from_span(h.finish());
}

DestinationHash destination_hash_without_identity(const NameHash& nh) {
  return DestinationHash::from_span(crypto::sha256(nh));
}

Result<Destination, DestinationError> Destination::create(std::optional<Identity> identity, Direction direction,
                                                          DestinationType type, std::string_view app_name,
                                                          const std::vector<std::string>& aspects) {
  // A refused identity is dropped here, which wipes its secret keys.
  if (type == DestinationType::PLAIN && identity) return unexpected(DestinationError::PlainCannotHoldIdentity);
  // An IN destination without an identity passes: its address then comes from the name alone, and
  // decrypt answers IdentityRequired.
  if (direction == Direction::OUT && type != DestinationType::PLAIN && !identity)
    return unexpected(DestinationError::OutboundRequiresIdentity);
  Destination d;
  // The qualified call is needed because the member accessor name_hash() hides the free function
  // inside the class.
  d.name_hash_ = reticulum::name_hash(app_name, aspects);
  // Must run before the identity is moved into the object on the next line, since it still reads
  // the identity's hash.
  d.hash_ = identity ? destination_hash(d.name_hash_, identity->hash()) : destination_hash_without_identity(d.name_hash_);
  d.identity_ = std::move(identity);
  d.direction_ = direction;
  d.destination_type_ = type;
  return d;
}

Result<Destination, DestinationError> Destination::new_with_hash(std::optional<Identity> identity, Direction direction,
                                                                 DestinationType type, std::string_view app_name,
                                                                 const std::vector<std::string>& aspects,
                                                                 const DestinationHash& hash) {
  auto d = create(std::move(identity), direction, type, app_name, aspects);
  if (!d) return d;
  // Only the address is replaced; name_hash_ stays the one derived from the name and aspects.
  d->hash_ = hash;
  d->explicit_hash_ = true;
  return d;
}

Result<void, DestinationError> Destination::set_ratchets_enabled(bool v) {
  // Switching off is accepted in either direction; a refused call leaves the flag as it was.
  if (v && direction_ == Direction::OUT) return unexpected(DestinationError::CannotEnableRatchetsOnOut);
  ratchets_enabled_ = v;
  return {};
}

Result<Bytes, DestinationError> Destination::decrypt(ByteSpan ciphertext, const Diagnostics* diag) const {
  if (!identity_) return unexpected(DestinationError::IdentityRequired);
  // The list is passed whatever ratchets_enabled_ says, so clearing that flag does not stop stored
  // ratchets from being tried.
  auto r = identity_->decrypt(ciphertext, ratchets_, true);
  if (!r) {
    switch (r.error()) {
      case IdentityError::NoPrivateKey: return unexpected(DestinationError::IdentityRequired);
      case IdentityError::EncryptionFailed: return unexpected(DestinationError::EncryptionFailed);
      default: return unexpected(DestinationError::DecryptionFailed);
    }
  }
  // Checked after decryption because only the result tells whether a ratchet was used. On refusal
  // the plaintext is not returned.
  if (enforce_ratchets_ && !r->ratchet_id) {
    if (diag)
      diag->log(DiagLevel::Debug, kTargetDestination,
                "Packet rejected: ratchet enforcement active, packet encrypted without ratchet key");
    return unexpected(DestinationError::RatchetRequired);
  }
  return std::move(r->plaintext);
}

}  // namespace orvim::reticulum
