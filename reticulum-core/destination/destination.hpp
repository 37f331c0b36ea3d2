// Destinations: addressable endpoints named by an application name and
// aspects, plus the announce and ratchet operations on them.
//
//   full name        = app_name ("." aspect)*
//   name hash   (10) = SHA-256(full name)[0..10]
//   destination hash (16) = SHA-256(name hash | identity hash)[0..16]
//                      or SHA-256(name hash)[0..16] without an identity
//
// A Destination owns its identity; dropping it wipes the identity's secrets.
// Nothing here reads a clock or draws randomness on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/diag.hpp"
#include "reticulum-core/packet/packet.hpp"

namespace orvim::reticulum {

using NameHash = std::array<std::uint8_t, 10>;

enum class Direction : std::uint8_t { IN = 0x11, OUT = 0x12 };
enum class ProofStrategy : std::uint8_t { PROVE_NONE = 0x21, PROVE_APP = 0x22, PROVE_ALL = 0x23 };

enum class DestinationError : std::uint8_t {
  PlainCannotHoldIdentity = 0,
  OutboundRequiresIdentity = 1,
  IdentityRequired = 2,
  RatchetRequired = 3,
  DecryptionFailed = 4,
  EncryptionFailed = 5,
  CannotEnableRatchetsOnOut = 6,
  InvalidRatchetData = 7,
  SignatureVerificationFailed = 8,
};
std::string_view message(DestinationError e);
std::string_view kind_code(DestinationError e);

enum class AnnounceError : std::uint8_t;  // announce.hpp

inline constexpr std::uint64_t kRatchetIntervalMs = 1'800'000;
inline constexpr std::uint64_t kMaxRatchets = 512;

NameHash name_hash(std::string_view app_name, const std::vector<std::string>& aspects);
DestinationHash destination_hash(const NameHash& name_hash, const Hash16& identity_hash);
DestinationHash destination_hash_without_identity(const NameHash& name_hash);

class Destination {
 public:
  // Destination::new of the protocol: refuses PLAIN with an identity and OUT
  // SINGLE/GROUP/LINK without one; the refused identity is wiped.
  static Result<Destination, DestinationError> create(std::optional<Identity> identity, Direction direction,
                                                      DestinationType type, std::string_view app_name,
                                                      const std::vector<std::string>& aspects);
  // As create, then the hash is replaced by `hash` and explicit_hash is set.
  static Result<Destination, DestinationError> new_with_hash(std::optional<Identity> identity, Direction direction,
                                                             DestinationType type, std::string_view app_name,
                                                             const std::vector<std::string>& aspects,
                                                             const DestinationHash& hash);

  const std::optional<Identity>& identity() const { return identity_; }
  const std::vector<RatchetEntry>& ratchets() const { return ratchets_; }
  const DestinationHash& hash() const { return hash_; }
  std::uint64_t ratchet_interval_ms() const { return ratchet_interval_ms_; }
  std::uint64_t max_ratchets() const { return max_ratchets_; }
  std::uint64_t last_ratchet_at_ms() const { return last_ratchet_at_ms_; }
  const NameHash& name_hash() const { return name_hash_; }
  Direction direction() const { return direction_; }
  bool accepts_links() const { return accepts_links_; }
  bool enforce_ratchets() const { return enforce_ratchets_; }
  bool ratchets_enabled() const { return ratchets_enabled_; }
  bool ratchets_dirty() const { return ratchets_dirty_; }
  bool explicit_hash() const { return explicit_hash_; }
  ProofStrategy proof_strategy() const { return proof_strategy_; }
  DestinationType destination_type() const { return destination_type_; }

  void set_accepts_links(bool v) { accepts_links_ = v; }
  void set_proof_strategy(ProofStrategy s) { proof_strategy_ = s; }
  void set_enforce_ratchets(bool v) { enforce_ratchets_ = v; }
  // CannotEnableRatchetsOnOut when switching on for an OUT destination.
  Result<void, DestinationError> set_ratchets_enabled(bool v);
  void clear_ratchets_dirty() { ratchets_dirty_ = false; }
  // Makes the next announce rotate to a fresh ratchet, however recently the
  // list last rotated.
  void reset_last_ratchet() { last_ratchet_at_ms_ = 0; }

  // Decrypts a packet addressed to this destination: ratchets newest first,
  // then the identity key; refused without a ratchet when enforced.
  // A ratchet-enforcement refusal is logged to `diag` when given.
  Result<Bytes, DestinationError> decrypt(ByteSpan ciphertext, const Diagnostics* diag = nullptr) const;

  // Builds the ANNOUNCE packet (may rotate the ratchet list first). Without
  // `app_data` the default application data is announced.
  Result<Packet, AnnounceError> announce(std::optional<ByteSpan> app_data, RandomSource& rng, std::uint64_t now_ms);
  // The application data of announces made without any, such as the node's
  // answers to path requests: a peer that learns the destination from such
  // an answer sees the same data as from the destination's own announce.
  void set_default_app_data(Bytes data) { default_app_data_ = std::move(data); }
  // The announce payload: public key | name hash | random hash | ratchet? |
  // signature | application data.
  static Result<Bytes, AnnounceError> build_announce_payload(const Identity& identity, const DestinationHash& hash,
                                                             const NameHash& name_hash,
                                                             const std::optional<Key32>& ratchet,
                                                             ByteSpan app_data, RandomSource& rng,
                                                             std::uint64_t now_ms);

  // Signed MessagePack storage blob of the ratchet list; nothing without an
  // identity or when signing fails.
  std::optional<Bytes> serialize_ratchets() const;
  // Replaces the ratchet list from a blob; returns the number of keys loaded.
  // The destination is unchanged on failure.
  Result<std::size_t, DestinationError> load_ratchets(ByteSpan blob);

 private:
  Destination() = default;

  std::optional<Identity> identity_;
  std::vector<RatchetEntry> ratchets_;
  DestinationHash hash_;
  std::uint64_t ratchet_interval_ms_ = kRatchetIntervalMs;
  std::uint64_t max_ratchets_ = kMaxRatchets;
  std::uint64_t last_ratchet_at_ms_ = 0;
  NameHash name_hash_{};
  Direction direction_ = Direction::IN;
  bool accepts_links_ = false;
  bool enforce_ratchets_ = false;
  bool ratchets_enabled_ = false;
  bool ratchets_dirty_ = false;
  bool explicit_hash_ = false;
  Bytes default_app_data_;
  ProofStrategy proof_strategy_ = ProofStrategy::PROVE_NONE;
  DestinationType destination_type_ = DestinationType::SINGLE;
};

}  // namespace orvim::reticulum
