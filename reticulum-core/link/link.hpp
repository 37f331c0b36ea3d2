// Links: the encrypted two-way connection between two nodes, bound to one
// destination of the responding node. This file holds the link record, its
// three-packet handshake, the link key and the builders of every packet that
// travels on a link. Nothing here reads a clock, owns a random source or does
// I/O: the node passes the time and a secure random source in.
//
// Handshake (initiator I, responder R):
//
//   I: new_initiator -> set_destination_keys -> build_link_request  (Pending)
//        LINKREQUEST  dest | ctx 00 | x25519_pub(32) ed25519_pub(32) sig(3)
//   R: from_request (Pending) -> build_proof_packet (Handshake)
//        PROOF  link_id | ctx FF | signature(64) x25519_pub(32) sig(3)
//   I: validate_proof (Active) -> build_rtt_packet
//        DATA   link_id | ctx FE | token(0xCB f64 rtt_seconds)
//   R: process_rtt_packet (Active)
//
//   state:  Pending -> Handshake -> Active <-> Stale -> Closed
//
// Link key: HKDF-SHA256(salt = link id, ikm = X25519 shared secret, info
// empty, 64 bytes); bytes 0-31 key the token's HMAC, bytes 32-63 its AES-256.
//
// MTU signalling (3 bytes, big-endian 24 bits): top 3 bits the encryption
// mode (1 = AES-256-CBC + HMAC, the only one), low 21 bits the MTU.
//
// Invariants:
//   1. derived_key is present exactly when the key exchange has run.
//   2. Secret signing seeds are wiped when replaced or when the link goes.
//   3. Packet builders never fail with an error; they return nothing when the
//      link's state does not allow the packet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "reticulum-core/channel/channel.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/diag.hpp"
#include "reticulum-core/link/link_id.hpp"
#include "reticulum-core/packet/packet.hpp"
#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-core/transport/action.hpp"

namespace orvim::reticulum {

class IncomingResource;
class OutgoingResource;

inline constexpr std::string_view kTargetLink = "deziridaz_uzez::link";

inline constexpr std::uint32_t kLinkDefaultMtu = 500;
inline constexpr std::uint64_t kLinkDefaultKeepaliveS = 360;
inline constexpr std::uint64_t kLinkDefaultStaleTimeS = 720;
inline constexpr std::size_t kLinkRequestDataLen = 67;
inline constexpr std::size_t kLinkProofDataLen = 99;
// A round-trip time a peer reports is believed only up to this many seconds;
// anything larger (or NaN, infinite, negative) is refused before conversion.
inline constexpr double kMaxPeerRttSeconds = 3600.0;

enum class LinkState : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };
std::string_view link_state_name(LinkState s);

// The node's view of the handshake. The establishment timeout runs from the
// time of a pending phase.
struct LinkPhase {
  enum class Kind : std::uint8_t { PendingOutgoing = 0, PendingIncoming = 1, Established = 2 };
  Kind kind = Kind::Established;
  std::uint64_t at_ms = 0;  // created_at_ms or proof_sent_at_ms

  static LinkPhase pending_outgoing(std::uint64_t created_at_ms) { return {Kind::PendingOutgoing, created_at_ms}; }
  static LinkPhase pending_incoming(std::uint64_t proof_sent_at_ms) { return {Kind::PendingIncoming, proof_sent_at_ms}; }
  static LinkPhase established() { return {}; }
  bool pending() const { return kind != Kind::Established; }
  // "PendingOutgoing { created_at_ms: 5 }", "Established", ...
  std::string debug() const;
  friend bool operator==(const LinkPhase&, const LinkPhase&) = default;
};

enum class LinkErrorKind : std::uint8_t {
  InvalidState = 0,
  InvalidProof = 1,
  KeyExchangeFailed = 2,
  NoDestination = 3,
  InvalidRequest = 4,
  NoIdentity = 5,
  InvalidRtt = 6,
  NotFound = 7,
  UnsupportedMode = 8,
  Busy = 9,
  PacingDelay = 10,
  DestinationNotRegistered = 11,
};
std::string_view kind_code(LinkErrorKind k);

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::InvalidState;
  std::uint64_t ready_at_ms = 0;  // PacingDelay only

  LinkError() = default;
  LinkError(LinkErrorKind k, std::uint64_t ready = 0) : kind(k), ready_at_ms(ready) {}
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const LinkError&, const LinkError&) = default;
};

// An Ed25519 signing key: 32-byte secret seed (wiped on release) and its
// public key.
struct SigningKey {
  SecretBytes seed;
  Key32 public_key{};

  static SigningKey generate(RandomSource& rng);
  // Empty optional when the seed is not 32 bytes.
  static std::optional<SigningKey> from_seed(ByteSpan seed);
  // The identity's Ed25519 key; empty when the identity cannot sign.
  static std::optional<SigningKey> from_identity(const Identity& identity);
  Signature sign(ByteSpan message) const;
};

// Largest plaintext of one encrypted link packet: floor((mtu-68)/16)*16 - 1.
std::uint64_t link_mdu(std::uint32_t mtu);

// 3 MTU-signalling bytes for a mode and an MTU.
std::array<std::uint8_t, 3> link_mtu_signalling(std::uint8_t mode, std::uint32_t mtu);

// Resource proofs a link keeps for cache requests.
inline constexpr std::size_t kCachedProofsMax = 8;

class Link {
 public:
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  Link(Link&&) noexcept;
  Link& operator=(Link&&) noexcept;
  ~Link();

  // A new initiator link in state Pending: fresh X25519 secret (32 bytes
  // drawn first) and Ed25519 key (32 more), link id all zero.
  static Link new_initiator(const DestinationHash& destination_hash, RandomSource& rng);
  // A responder link from the 64-67 bytes of a link request. InvalidRequest
  // for short data or a bad Ed25519 key, UnsupportedMode for a signalling
  // byte outside 0x20-0x3F.
  static Result<Link, LinkError> from_request(ByteSpan request_data, const LinkId& link_id,
                                              const DestinationHash& destination_hash, RandomSource& rng,
                                              bool cap_to_interface, std::uint32_t interface_mtu);

  // Initiator: the destination identity's Ed25519 key, used to check the
  // proof. KeyExchangeFailed when the key is not a curve point.
  Result<void, LinkError> set_destination_keys(ByteSpan ed25519_public);
  // Fresh X25519 and Ed25519 keys (old signing secret wiped first); the link
  // id changes only with the next build_link_request.
  void regenerate_ephemeral_keys(RandomSource& rng);
  void set_proof_signing_key(SigningKey key) { proof_signing_key = std::move(key); }
  void set_remote_identity(Identity identity) { remote_identity = std::move(identity); }
  void set_proof_packet(Bytes packet) { proof_packet = std::move(packet); }
  void set_incoming_resource(std::unique_ptr<IncomingResource> r);
  void clear_incoming_resource();
  void set_outgoing_resource(std::unique_ptr<OutgoingResource> r);
  void clear_outgoing_resource();
  void set_pending_advertisement(ResourceAdvertisement adv) { pending_advertisement = std::move(adv); }
  Channel& channel_or_create(std::uint64_t rtt_ms, const Diagnostics* diag = nullptr);
  // Keeps the proof packet for a cache request, replacing one under the
  // same hash; beyond kCachedProofsMax the oldest goes.
  void cache_proof(const Hash32& packet_hash, Bytes packet);
  const Bytes* cached_proof(const Hash32& packet_hash) const;

  // Packs the request (86 bytes, or 102 through a transport node) and fixes
  // link_id from it; records `hops` when a next hop is given.
  Bytes build_link_request(const std::optional<Hash16>& next_hop, std::uint8_t hops_value,
                           std::optional<std::uint32_t> signalled_mtu);
  // Responder: derives the key and returns the 118-byte proof packet; state
  // becomes Handshake. InvalidState, NoIdentity.
  Result<Bytes, LinkError> build_proof_packet(const Identity& identity, std::uint32_t mtu_value, std::uint8_t mode);
  // Initiator: checks the proof and completes the key exchange (Active).
  // InvalidState, InvalidProof, NoDestination, KeyExchangeFailed.
  Result<void, LinkError> validate_proof(ByteSpan proof_data);
  // Initiator, Active: the RTT packet carrying rtt_seconds.
  std::optional<Bytes> build_rtt_packet(RandomSource& rng, double rtt_seconds);
  // Responder, Handshake: returns the round-trip time in seconds; Active.
  Result<double, LinkError> process_rtt_packet(ByteSpan data, const Diagnostics* diag = nullptr);

  Result<Bytes, LinkError> decrypt(ByteSpan token) const;
  Result<void, LinkError> process_close_packet(ByteSpan data);
  bool validate_packet_proof(ByteSpan proof_data, const Hash32& expected_packet_hash) const;

  std::optional<Bytes> build_data_packet(ByteSpan payload, std::uint8_t context, RandomSource& rng) const;
  std::optional<Bytes> build_plain_data_packet(ByteSpan payload, std::uint8_t context) const;
  // The same packet with `payload` left where it is: the header, then the
  // shared payload as the packet's tail.
  std::optional<OutPacket> build_plain_data_packet(SharedBytes payload, std::uint8_t context) const;
  std::optional<Bytes> build_close_packet(RandomSource& rng) const;
  std::optional<Bytes> build_keepalive_packet() const;
  std::optional<Bytes> build_plain_proof_packet(ByteSpan data, std::uint8_t context) const;
  std::optional<Bytes> build_signed_packet_proof(const Hash32& packet_hash, const SigningKey& key) const;

  void update_keepalive_from_rtt(double rtt_seconds);
  std::uint64_t rtt_estimate_ms() const;
  std::uint64_t rtt_retry_interval_ms() const;
  std::uint64_t establishment_timeout_ms() const;
  std::uint64_t mdu() const { return link_mdu(mtu); }
  bool active_or_stale() const { return state == LinkState::Active || state == LinkState::Stale; }

  // The record; fields as the node's timers and handlers use them.
  std::optional<SigningKey> own_signing_key;
  std::optional<Key32> peer_signing_key;
  std::optional<std::uint64_t> rtt_us;
  std::optional<std::uint64_t> activated_at_s;
  std::optional<SigningKey> proof_signing_key;
  std::optional<std::uint64_t> attached_interface;
  std::optional<std::uint64_t> rtt_sent_at_ms;
  LinkPhase phase;
  std::unique_ptr<IncomingResource> incoming_resource;
  std::optional<Identity> remote_identity;
  std::optional<Channel> channel;
  std::unique_ptr<OutgoingResource> outgoing_resource;
  std::optional<ResourceAdvertisement> pending_advertisement;
  std::optional<Bytes> proof_packet;
  LinkId link_id;
  Key32 own_x25519_public{};
  Key32 own_verifying_key{};
  DestinationHash destination_hash;
  std::uint64_t keepalive_s = kLinkDefaultKeepaliveS;
  std::uint64_t stale_time_s = kLinkDefaultStaleTimeS;
  std::uint64_t last_inbound_s = 0;
  std::uint64_t last_outbound_s = 0;
  std::uint64_t last_keepalive_s = 0;
  std::uint64_t establishment_allowance_ms = 0;
  // Resource proofs this side sent, oldest first. A sender has one transfer
  // at a time on a link and asks again only for the proof of that one, so
  // the last few are all a cache request can want; keeping every proof
  // would grow a kept link by one entry per transfer for as long as it
  // lives.
  std::vector<std::pair<Hash32, Bytes>> cached_proofs;
  std::uint32_t mtu = kLinkDefaultMtu;
  // Initiator: the MTU its request signalled; the proof may not raise the
  // link above it.
  std::uint32_t requested_mtu = kLinkDefaultMtu;
  std::optional<SecretBytes> own_x25519_secret;
  std::optional<Key32> peer_x25519_public;
  std::optional<SecretBytes> derived_key;
  bool initiator = false;
  bool rtt_confirmed = false;
  std::uint8_t proof_strategy = 0x21;
  std::uint8_t resource_strategy = 0;
  LinkState state = LinkState::Pending;
  std::uint8_t hops = 0;
  std::uint8_t rtt_attempts = 0;

 private:
  Link();
  void draw_ephemeral_keys(RandomSource& rng);
  void derive_key();
  // Header of a packet addressed to the link id: flags, hops 0, id, context.
  Bytes link_header(std::uint8_t flags, std::uint8_t context, std::size_t body_len) const;
  std::optional<Bytes> encrypt(ByteSpan plaintext, RandomSource& rng) const;
};

}  // namespace orvim::reticulum
