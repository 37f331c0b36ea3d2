// Announce build, parse and validation; see announce.hpp.
#include "reticulum-core/destination/announce.hpp"

#include <algorithm>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::reticulum {

// Builds announce packets and takes received ones apart. Destination::announce adds a new ratchet
// when one is due, has build_announce_payload sign and lay out the fields, and records in
// context_flag whether a ratchet is among them. ReceivedAnnounce::parse splits a payload by that
// flag but checks only packet type and length; validate then ties the destination hash to the
// carried key and checks the signature. Both sides form the signed bytes with
// announce_signed_data, so a change to it affects signing and checking alike.
std::string_view message(AnnounceError e) {
  switch (e) {
    case AnnounceError::PayloadTooShort: return "Announce payload too short";
    case AnnounceError::NotAnnounce: return "Not an announce packet";
    case AnnounceError::InvalidPublicKey: return "Invalid public key in announce";
    case AnnounceError::InvalidSignature: return "Signature verification failed";
    case AnnounceError::HashMismatch: return "Destination hash mismatch";
    case AnnounceError::SigningFailed: return "Failed to sign announce";
    case AnnounceError::NoIdentity: return "Destination has no identity";
    case AnnounceError::WrongDirection: return "OUT destinations cannot announce";
    case AnnounceError::OnlySingleCanAnnounce: return "Only SINGLE destinations can announce";
    case AnnounceError::PacketTooLarge: return "Announce packet too large for MTU";
    case AnnounceError::DestinationNotFound: return "Destination not registered on this node";
    case AnnounceError::ExplicitHashCannotAnnounce: return "Explicit-hash destinations cannot be announced";
  }
  return "Not an announce packet";
}

std::string_view kind_code(AnnounceError e) {
  switch (e) {
    case AnnounceError::PayloadTooShort: return "payload_too_short";
    case AnnounceError::NotAnnounce: return "not_announce";
    case AnnounceError::InvalidPublicKey: return "invalid_public_key";
    case AnnounceError::InvalidSignature: return "invalid_signature";
    case AnnounceError::HashMismatch: return "hash_mismatch";
    case AnnounceError::SigningFailed: return "signing_failed";
    case AnnounceError::NoIdentity: return "no_identity";
    case AnnounceError::WrongDirection: return "wrong_direction";
    case AnnounceError::OnlySingleCanAnnounce: return "only_single_can_announce";
    case AnnounceError::PacketTooLarge: return "packet_too_large";
    case AnnounceError::DestinationNotFound: return "destination_not_found";
    case AnnounceError::ExplicitHashCannotAnnounce: return "explicit_hash_cannot_announce";
  }
  // Reached only by a value outside the enumerators, which is reported like NotAnnounce, as in
  // message.
  return "not_announce";
}

// The signed order is not the payload order: the destination hash leads here although it travels
// in the packet and not in the payload, and the signature, which sits before the app data there,
// is absent. No lengths are written between the fields, so their order and sizes must stay the
// same on both sides.
Bytes announce_signed_data(const DestinationHash& destination, ByteSpan public_key, ByteSpan name_hash,
                           ByteSpan random_hash, std::optional<ByteSpan> ratchet, ByteSpan app_data) {
  Bytes out;
  out.reserve(16 + public_key.size() + name_hash.size() + random_hash.size() + (ratchet ? ratchet->size() : 0) +
              app_data.size());
  auto put = [&](ByteSpan s) { out.insert(out.end(), s.begin(), s.end()); };
  put(destination.bytes);
  put(public_key);
  put(name_hash);
  put(random_hash);
  if (ratchet) put(*ratchet);
  put(app_data);
  return out;
}

// Reads bytes 5-9 as a big-endian count of seconds, the form build_announce_payload writes. Bytes
// 00 00 00 01 02 give 258. Bytes 0-4 are random and play no part.
std::uint64_t emission_time(const RandomHash& rh) {
  std::uint64_t t = 0;
  for (std::size_t i = 5; i < 10; ++i) t = (t << 8) | rh[i];
  return t;
}

std::uint64_t max_emission_time(const std::vector<RandomHash>& list) {
  // An empty list gives 0, the same as an emission time of zero.
  std::uint64_t m = 0;
  for (const RandomHash& rh : list) m = std::max(m, emission_time(rh));
  return m;
}

Result<ReceivedAnnounce, AnnounceError> ReceivedAnnounce::parse(const Packet& packet) {
  if (packet.packet_type != PacketType::Announce) return unexpected(AnnounceError::NotAnnounce);
  const std::size_t need = packet.context_flag ? kAnnounceMinPayloadRatchet : kAnnounceMinPayload;
  if (packet.payload.size() < need) return unexpected(AnnounceError::PayloadTooShort);
  ReceivedAnnounce a;
  a.destination_hash = packet.destination_hash;
  a.has_ratchet = packet.context_flag;
  // The reads must keep the order in which build_announce_payload writes. A wrong context_flag
  // would shift the signature by the length of a ratchet. What remains after the signature is app
  // data, possibly none.
  ByteReader r(packet.payload);
  r.read_into(a.public_key);
  r.read_into(a.name_hash);
  r.read_into(a.random_hash);
  if (a.has_ratchet) r.read_into(a.ratchet);
  r.read_into(a.signature);
  const ByteSpan rest = r.rest();
  a.app_data.assign(rest.begin(), rest.end());
  return a;
}

// An error means the key itself cannot be used; false means the key is usable but the signature
// does not match. Callers have to tell the two apart. The destination hash is covered as signed
// data, but its link to the key is checked only in validate.
Result<bool, AnnounceError> ReceivedAnnounce::verify_signature() const {
  const ByteSpan ed = ByteSpan(public_key).subspan(32);
  if (!ed25519_public_key_valid(ed)) return unexpected(AnnounceError::InvalidPublicKey);
  const Bytes signed_data =
      announce_signed_data(destination_hash, public_key, name_hash, random_hash,
                           has_ratchet ? std::optional<ByteSpan>(ByteSpan(ratchet)) : std::nullopt, app_data);
  auto ok = crypto::verify_ed25519(ed, signed_data, signature);
  if (!ok) return unexpected(AnnounceError::InvalidPublicKey);
  return *ok;
}

Result<void, AnnounceError> ReceivedAnnounce::validate() const {
  const Hash16 id_hash = identity_hash_from_keys(ByteSpan(public_key).first(32), ByteSpan(public_key).subspan(32));
  // The hash comparison comes first, so a packet wrong in both ways reports HashMismatch and costs
  // no signature check. The namespace is spelled out because the member destination_hash hides the
  // function of that name.
  if (destination_hash != reticulum::destination_hash(name_hash, id_hash)) return unexpected(AnnounceError::HashMismatch);
  auto ok = verify_signature();
  if (!ok) return unexpected(ok.error());
  if (!*ok) return unexpected(AnnounceError::InvalidSignature);
  return {};
}

// Works on the parsed key alone, without checking hash or signature; that is left to validate.
Result<Identity, IdentityError> ReceivedAnnounce::identity() const { return Identity::from_public_key_bytes(public_key); }

std::string ReceivedAnnounce::debug() const {
  const auto& b = destination_hash.bytes;
  return "ReceivedAnnounce { destination_hash: [" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " +
         std::to_string(b[2]) + ", " + std::to_string(b[3]) + "], has_ratchet: " + (has_ratchet ? "true" : "false") +
         ", app_data_len: " + std::to_string(app_data.size()) + " }";
}

Result<Bytes, AnnounceError> Destination::build_announce_payload(const Identity& identity, const DestinationHash& hash,
                                                                 const NameHash& nh, const std::optional<Key32>& ratchet,
                                                                 ByteSpan app_data, RandomSource& rng,
                                                                 std::uint64_t now_ms) {
  const auto pub = identity.public_key_bytes();
  std::array<std::uint8_t, 16> seed{};
  rng.fill(seed);
  const auto seed_hash = crypto::sha256(seed);
  RandomHash rh{};
  // Five bytes of the hashed seed set apart announces made within the same second, whose time
  // bytes are equal.
  std::copy_n(seed_hash.begin(), 5, rh.begin());
  const std::uint64_t secs = now_ms / 1000;
  // Big-endian seconds, highest byte first, as emission_time expects: now_ms 258999 gives 258,
  // stored as 00 00 00 01 02. Milliseconds are cut off, not rounded.
  for (int i = 0; i < 5; ++i) rh[5 + i] = static_cast<std::uint8_t>(secs >> (8 * (4 - i)));
  const std::optional<ByteSpan> ratchet_span =
      ratchet ? std::optional<ByteSpan>(ByteSpan(*ratchet)) : std::nullopt;
  const Bytes signed_data = announce_signed_data(hash, pub, nh, rh, ratchet_span, app_data);
  auto sig = identity.sign(signed_data);
  if (!sig) return unexpected(AnnounceError::SigningFailed);
  Bytes out;
  out.reserve((ratchet ? kAnnounceMinPayloadRatchet : kAnnounceMinPayload) + app_data.size());
  out.insert(out.end(), pub.begin(), pub.end());
  out.insert(out.end(), nh.begin(), nh.end());
  out.insert(out.end(), rh.begin(), rh.end());
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  out.insert(out.end(), sig->begin(), sig->end());
  out.insert(out.end(), app_data.begin(), app_data.end());
  return out;
}

Result<Packet, AnnounceError> Destination::announce(std::optional<ByteSpan> app_data, RandomSource& rng,
                                                    std::uint64_t now_ms) {
  if (explicit_hash_) return unexpected(AnnounceError::ExplicitHashCannotAnnounce);
  if (destination_type_ != DestinationType::SINGLE) return unexpected(AnnounceError::OnlySingleCanAnnounce);
  if (direction_ != Direction::IN) return unexpected(AnnounceError::WrongDirection);
  if (!identity_) return unexpected(AnnounceError::NoIdentity);
  // The new ratchet goes to the front, so the list runs from newest to oldest. With a maximum of 3
  // and 3 entries held, the insert makes 4 and the resize drops the oldest. This happens before
  // the payload is built, so a signing failure below leaves the new ratchet in place.
  if (ratchets_enabled_ && sat_sub(now_ms, last_ratchet_at_ms_) >= ratchet_interval_ms_) {
    SecretBytes secret(32);
    rng.fill(secret.span());
    const bool was_full = ratchets_.size() >= max_ratchets_;
    ratchets_.insert(ratchets_.begin(), RatchetEntry::from_private(secret.view(), now_ms));
    last_ratchet_at_ms_ = now_ms;
    ratchets_dirty_ = true;
    if (was_full) ratchets_.resize(static_cast<std::size_t>(max_ratchets_));
  }
  std::optional<Key32> ratchet;
  // Between rotations the same newest ratchet is announced again.
  if (ratchets_enabled_ && !ratchets_.empty()) ratchet = ratchets_.front().public_key;
  // The default app data stands in only when the argument is absent; an empty span given by the
  // caller sends none.
  auto payload = build_announce_payload(*identity_, hash_, name_hash_, ratchet,
                                        app_data ? *app_data : ByteSpan(default_app_data_), rng, now_ms);
  if (!payload) return unexpected(payload.error());
  Packet p;
  p.header_type = 0;
  p.ifac = false;
  // Has to agree with the payload just built, since parse relies on it to find the signature.
  p.context_flag = ratchet.has_value();
  p.transport_type = 0;
  p.destination_type = DestinationType::SINGLE;
  p.packet_type = PacketType::Announce;
  p.hops = 0;
  p.context = PacketContext::None;
  p.destination_hash = hash_;
  p.payload = std::move(*payload);
  return p;
}

}  // namespace orvim::reticulum
