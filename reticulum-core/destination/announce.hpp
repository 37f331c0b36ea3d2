// Announces: building, parsing and validating, and the emission time kept in
// the random hash.
//
// Announce payload (no length prefixes):
//   public key (64) | name hash (10) | random hash (10) | ratchet (32, only
//   with the context flag) | signature (64) | application data (rest)
// Random hash: 5 random bytes | emission time in whole node seconds, 5 bytes
// big-endian (low 40 bits).
// Signed data: destination hash (16) | public key | name hash | random hash |
//   ratchet? | application data.
//
// The emission time comes from the announcing node's monotonic clock, which
// restarts at 0 when that node restarts; receivers only ever compare
// emission times of the same destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-core/packet/packet.hpp"

namespace orvim::reticulum {

using RandomHash = std::array<std::uint8_t, 10>;

inline constexpr std::size_t kAnnounceMinPayload = 148;
inline constexpr std::size_t kAnnounceMinPayloadRatchet = 180;

enum class AnnounceError : std::uint8_t {
  PayloadTooShort = 0,
  NotAnnounce = 1,
  InvalidPublicKey = 2,
  InvalidSignature = 3,
  HashMismatch = 4,
  SigningFailed = 5,
  NoIdentity = 6,
  WrongDirection = 7,
  OnlySingleCanAnnounce = 8,
  PacketTooLarge = 9,
  DestinationNotFound = 10,
  ExplicitHashCannotAnnounce = 11,
};
std::string_view message(AnnounceError e);
std::string_view kind_code(AnnounceError e);

Bytes announce_signed_data(const DestinationHash& destination, ByteSpan public_key, ByteSpan name_hash,
                           ByteSpan random_hash, std::optional<ByteSpan> ratchet, ByteSpan app_data);

// Bytes 5 to 9 of a random hash, big-endian.
std::uint64_t emission_time(const RandomHash& random_hash);
// Largest emission time of the list; 0 for an empty list.
std::uint64_t max_emission_time(const std::vector<RandomHash>& random_hashes);

struct ReceivedAnnounce {
  DestinationHash destination_hash;
  std::array<std::uint8_t, 64> public_key{};
  Signature signature{};
  NameHash name_hash{};
  RandomHash random_hash{};
  bool has_ratchet = false;
  Key32 ratchet{};  // all zero without a ratchet
  Bytes app_data;

  static Result<ReceivedAnnounce, AnnounceError> parse(const Packet& packet);
  // HashMismatch, then InvalidPublicKey, then InvalidSignature.
  Result<void, AnnounceError> validate() const;
  // Whether the signature is valid; InvalidPublicKey for a key that is not
  // a curve point.
  Result<bool, AnnounceError> verify_signature() const;
  Result<Identity, IdentityError> identity() const;
  // "ReceivedAnnounce { destination_hash: [..4 bytes..], has_ratchet: .., app_data_len: .. }"
  std::string debug() const;

  friend bool operator==(const ReceivedAnnounce&, const ReceivedAnnounce&) = default;
};

}  // namespace orvim::reticulum
