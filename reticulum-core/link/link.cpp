// Link record, handshake, key derivation and link packets; see link.hpp.
#include "reticulum-core/link/link.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/primitives.hpp"
#include "reticulum-core/constants.hpp"
#include "reticulum-core/crypto/hkdf_impl.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/resource/incoming.hpp"
#include "reticulum-core/resource/outgoing.hpp"

namespace orvim::reticulum {

namespace {

constexpr std::uint8_t kFlagsLinkData = 0x0C;   // header 1, broadcast, LINK, DATA
constexpr std::uint8_t kFlagsLinkProof = 0x0F;  // header 1, broadcast, LINK, PROOF
// ORed into the flags byte when a data or proof builder is given a nonzero context, so 0x0C
// becomes 0x2C and 0x0F becomes 0x2F. The handshake, keepalive and close packets are built without
// it.
constexpr std::uint8_t kFlagContext = 0x20;
constexpr std::uint8_t kModeAesCbc = 1;

// For crypto failures that the signing calls have no way to report: their return types carry no
// error, so the process ends rather than going on with a missing key or signature.
[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Copies exactly 32 bytes and does not look at the length, so the caller must have checked that
// `b` holds at least that many.
Key32 to_key32(ByteSpan b) {
  Key32 k{};
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

// Reads s[0] to s[2], so the caller must pass at least 3 bytes. The mask drops the mode bits: 20
// 01 F4 gives 0x0001F4 = 500.
std::uint32_t signalled_mtu(ByteSpan s) {
  return (static_cast<std::uint32_t>(s[0] & 0x1F) << 16) | (static_cast<std::uint32_t>(s[1]) << 8) | s[2];
}

// Keeps a failed authentication apart from other token faults: a tag mismatch surfaces as
// InvalidProof, the rest as KeyExchangeFailed.
LinkError token_error(TokenError e) {
  switch (e) {
    case TokenError::TagMismatch: return LinkError(LinkErrorKind::InvalidProof);
    default: return LinkError(LinkErrorKind::KeyExchangeFailed);
  }
}

}  // namespace

std::string_view link_state_name(LinkState s) {
  switch (s) {
    case LinkState::Pending: return "Pending";
    case LinkState::Handshake: return "Handshake";
    case LinkState::Active: return "Active";
    case LinkState::Stale: return "Stale";
    case LinkState::Closed: return "Closed";
  }
  // Reached only by a value outside the enum, such as one cast from an integer. Leaving out a
  // `default` lets the compiler warn when a new state has no case.
  return "Closed";
}

std::string LinkPhase::debug() const {
  switch (kind) {
    case Kind::PendingOutgoing: return fmt::format("PendingOutgoing {{ created_at_ms: {} }}", at_ms);
    case Kind::PendingIncoming: return fmt::format("PendingIncoming {{ proof_sent_at_ms: {} }}", at_ms);
    case Kind::Established: return "Established";
  }
  return "Established";
}

std::string_view kind_code(LinkErrorKind k) {
  switch (k) {
    case LinkErrorKind::InvalidState: return "invalid_state";
    case LinkErrorKind::InvalidProof: return "invalid_proof";
    case LinkErrorKind::KeyExchangeFailed: return "key_exchange_failed";
    case LinkErrorKind::NoDestination: return "no_destination";
    case LinkErrorKind::InvalidRequest: return "invalid_request";
    case LinkErrorKind::NoIdentity: return "no_identity";
    case LinkErrorKind::InvalidRtt: return "invalid_rtt";
    case LinkErrorKind::NotFound: return "not_found";
    case LinkErrorKind::UnsupportedMode: return "unsupported_mode";
    case LinkErrorKind::Busy: return "busy";
    case LinkErrorKind::PacingDelay: return "pacing_delay";
    case LinkErrorKind::DestinationNotRegistered: return "destination_not_registered";
  }
  return "invalid_state";
}

std::string LinkError::message() const {
  switch (kind) {
    case LinkErrorKind::InvalidState: return "invalid state for operation";
    case LinkErrorKind::InvalidProof: return "invalid proof received";
    case LinkErrorKind::KeyExchangeFailed: return "key exchange failed";
    case LinkErrorKind::NoDestination: return "no destination";
    case LinkErrorKind::InvalidRequest: return "invalid link request data";
    case LinkErrorKind::NoIdentity: return "no identity to sign with";
    case LinkErrorKind::InvalidRtt: return "invalid RTT packet";
    case LinkErrorKind::NotFound: return "link not found";
    case LinkErrorKind::UnsupportedMode: return "unsupported link encryption mode";
    case LinkErrorKind::Busy: return "busy";
    case LinkErrorKind::PacingDelay: return fmt::format("pacing delay until {}ms", ready_at_ms);
    case LinkErrorKind::DestinationNotRegistered: return "destination not registered on this node";
  }
  return "invalid state for operation";
}

// Draws exactly 32 bytes from `rng`. A failure here means the crypto library refused a seed of the
// right length, which no caller could repair.
SigningKey SigningKey::generate(RandomSource& rng) {
  SecretBytes seed(32);
  rng.fill(seed.span());
  auto k = from_seed(seed.view());
  if (!k) fatal("signature operation failed");
  return std::move(*k);
}

// The public key is computed from the seed here, so the two halves of the pair agree. Code that
// fills the fields by hand has to keep that true itself.
std::optional<SigningKey> SigningKey::from_seed(ByteSpan seed) {
  if (seed.size() != 32) return std::nullopt;
  auto pub = crypto::ed25519_public_key(seed);
  if (!pub || pub->size() != 32) return std::nullopt;
  SigningKey k;
  k.seed = SecretBytes(seed);
  k.public_key = to_key32(*pub);
  return k;
}

std::optional<SigningKey> SigningKey::from_identity(const Identity& identity) {
  auto priv = identity.private_key_bytes();
  if (!priv || priv->size() != 64) return std::nullopt;
  // The second half of the 64 private bytes is the Ed25519 seed; passing the first half would also
  // produce a key, but one that does not match the identity.
  return from_seed(priv->view().subspan(32, 32));
}

Signature SigningKey::sign(ByteSpan message) const {
  auto sig = crypto::ed25519_sign(seed.view(), message);
  if (!sig || sig->size() != 64) fatal("signature operation failed");
  Signature s{};
  std::memcpy(s.data(), sig->data(), s.size());
  return s;
}

std::uint64_t link_mdu(std::uint32_t mtu) {
  // Below 84 there is no room for a single whole block. Without this test an MTU of 68 to 83 would
  // compute 0 * 16 - 1 and wrap to a huge unsigned value, and one below 68 would already wrap in
  // the subtraction.
  if (mtu < 68 + 16) return 0;
  // For an MTU of 500: 432 / 16 = 27 whole blocks, 27 * 16 - 1 = 431 bytes.
  return ((static_cast<std::uint64_t>(mtu) - 68) / 16) * 16 - 1;
}

// The inverse of signalled_mtu plus the mode: mode 1 with MTU 500 gives 20 01 F4. Only 21 bits of
// the MTU fit, and higher bits are dropped without an error.
std::array<std::uint8_t, 3> link_mtu_signalling(std::uint8_t mode, std::uint32_t mtu) {
  return {static_cast<std::uint8_t>((mode << 5) | ((mtu >> 16) & 0x1F)), static_cast<std::uint8_t>((mtu >> 8) & 0xFF),
          static_cast<std::uint8_t>(mtu & 0xFF)};
}

// These are defined here and not in the header because the header only forward-declares
// IncomingResource and OutgoingResource, and a unique_ptr needs the complete type wherever it may
// destroy its object. The resource setters below are out of line for the same reason.
Link::Link() = default;
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() = default;

// Replaces both key pairs together. The X25519 secret is drawn before the signing seed, so with a
// repeatable random source the order decides which bytes become which key.
void Link::draw_ephemeral_keys(RandomSource& rng) {
  SecretBytes x(32);
  rng.fill(x.span());
  // The public key has to be taken before `x` is moved into the record.
  own_x25519_public = to_key32(crypto::x25519_public_key(x.view()));
  own_x25519_secret = std::move(x);
  own_signing_key.reset();  // SecretBytes wipes the old seed
  own_signing_key = SigningKey::generate(rng);
  own_verifying_key = own_signing_key->public_key;
}

// The link can't accept a proof yet: until set_destination_keys has run, validate_proof answers
// NoDestination, and link_id stays unset until build_link_request.
Link Link::new_initiator(const DestinationHash& destination_hash, RandomSource& rng) {
  Link l;
  l.draw_ephemeral_keys(rng);
  l.destination_hash = destination_hash;
  l.initiator = true;
  return l;
}

// All checks on the request come before any key is drawn, so a refused request uses no random
// bytes and leaves no half-built link behind.
Result<Link, LinkError> Link::from_request(ByteSpan data, const LinkId& link_id,
                                           const DestinationHash& destination_hash, RandomSource& rng,
                                           bool cap_to_interface, std::uint32_t interface_mtu) {
  if (data.size() < 64) return unexpected(LinkError(LinkErrorKind::InvalidRequest));
  std::uint32_t mtu = kLinkDefaultMtu;
  // A request of 64 to 66 bytes has no complete signalling field and gets the default MTU; bytes
  // past the 67th are ignored.
  if (data.size() >= kLinkRequestDataLen) {
    const ByteSpan s = data.subspan(64, 3);
    // The top three bits are the mode, and 0x20 is mode 1, the only one supported.
    if ((s[0] & 0xE0) != 0x20) return unexpected(LinkError(LinkErrorKind::UnsupportedMode));
    // The floor of 500 comes first and the interface cap second, so the cap wins. A signalled 8192
    // over an interface of 1064 gives 1064; a signalled 300 becomes 500, and an interface of 400
    // then lowers it to 400.
    mtu = std::max(signalled_mtu(s), kLinkDefaultMtu);
    if (cap_to_interface && interface_mtu < mtu) mtu = interface_mtu;
  }
  if (!ed25519_public_key_valid(data.subspan(32, 32))) return unexpected(LinkError(LinkErrorKind::InvalidRequest));
  Link l;
  l.peer_signing_key = to_key32(data.subspan(32, 32));
  l.peer_x25519_public = to_key32(data.subspan(0, 32));
  l.draw_ephemeral_keys(rng);
  l.link_id = link_id;
  l.destination_hash = destination_hash;
  l.mtu = mtu;
  l.initiator = false;
  return l;
}

// On a refused key the previously stored one stays in place.
Result<void, LinkError> Link::set_destination_keys(ByteSpan ed25519_public) {
  if (ed25519_public.size() != 32 || !ed25519_public_key_valid(ed25519_public))
    return unexpected(LinkError(LinkErrorKind::KeyExchangeFailed));
  peer_signing_key = to_key32(ed25519_public);
  return {};
}

void Link::regenerate_ephemeral_keys(RandomSource& rng) { draw_ephemeral_keys(rng); }

void Link::set_incoming_resource(std::unique_ptr<IncomingResource> r) { incoming_resource = std::move(r); }
void Link::clear_incoming_resource() { incoming_resource.reset(); }
void Link::set_outgoing_resource(std::unique_ptr<OutgoingResource> r) { outgoing_resource = std::move(r); }
void Link::clear_outgoing_resource() { outgoing_resource.reset(); }

// `rtt_ms` and `diag` count only on the call that creates the channel; later calls get the
// existing one unchanged. The reference points into this link, so it does not outlive a reset of
// `channel` or the link itself.
Channel& Link::channel_or_create(std::uint64_t rtt_ms, const Diagnostics* diag) {
  if (!channel) channel.emplace(rtt_ms, diag);
  return *channel;
}

void Link::cache_proof(const Hash32& packet_hash, Bytes packet) {
  // Removing the same hash before the size test means that replacing an entry in a full list does
  // not push out another one. The replaced proof also moves to the newest place.
  std::erase_if(cached_proofs, [&](const auto& e) { return e.first == packet_hash; });
  if (cached_proofs.size() >= kCachedProofsMax) cached_proofs.erase(cached_proofs.begin());
  cached_proofs.emplace_back(packet_hash, std::move(packet));
}

// The pointer leads into cached_proofs and may dangle after the next cache_proof. Null when the
// hash is not held.
const Bytes* Link::cached_proof(const Hash32& packet_hash) const {
  for (const auto& [hash, packet] : cached_proofs)
    if (hash == packet_hash) return &packet;
  return nullptr;
}

// Dereferences both optionals, so callers must have made sure that the own secret and the peer key
// are present. link_id is the salt and must be final by now: if the two ends disagree on it, they
// derive different keys.
void Link::derive_key() {
  const SecretBytes shared = crypto::x25519_shared_secret(own_x25519_secret->view(), *peer_x25519_public);
  derived_key = hkdf(64, shared.view(), link_id.view());
}

Bytes Link::build_link_request(const std::optional<Hash16>& next_hop, std::uint8_t hops_value,
                               std::optional<std::uint32_t> signalled) {
  ByteWriter w;
  if (next_hop) {
    // Through a transport node the header also carries the 16-byte next hop, which accounts for
    // the 102 bytes against 86. The hops byte on the wire starts at 0; `hops_value` is kept
    // locally, where establishment_timeout_ms scales with it.
    w.write_u8(0x52);
    w.write_u8(0);
    w.write_bytes(*next_hop);
    hops = hops_value;
  } else {
    w.write_u8(0x02);
    w.write_u8(0);
  }
  w.write_bytes(destination_hash.view());
  w.write_u8(PacketContext::None);
  w.write_bytes(own_x25519_public);
  w.write_bytes(own_verifying_key);
  // This is the ceiling that validate_proof applies. A signalled value below 500 still goes out as
  // given, but both ends raise it to 500 when they read it, so the ceiling does not drop below
  // that.
  requested_mtu = signalled ? std::max(*signalled, kLinkDefaultMtu) : kLinkDefaultMtu;
  if (signalled) {
    w.write_bytes(link_mtu_signalling(kModeAesCbc, *signalled));
  } else {
    // The same bytes link_mtu_signalling gives for mode 1 and MTU 500.
    const std::uint8_t fixed[3] = {0x20, 0x01, 0xF4};
    w.write_bytes(fixed);
  }
  Bytes out = w.take();
  // The id is computed from the finished packet, so this must come after the last write. It
  // changes with every rebuild, and a proof made for an earlier request no longer verifies.
  link_id = link_id_from_request(out);
  return out;
}

Result<Bytes, LinkError> Link::build_proof_packet(const Identity& identity, std::uint32_t mtu_value,
                                                  std::uint8_t mode) {
  if (state != LinkState::Pending || initiator || !peer_x25519_public || !own_x25519_secret)
    return unexpected(LinkError(LinkErrorKind::InvalidState));
  if (!identity.can_sign()) return unexpected(LinkError(LinkErrorKind::NoIdentity));
  const auto sig_bytes = link_mtu_signalling(mode, mtu_value);
  // validate_proof rebuilds this exact sequence: link id, X25519 key, identity key, signalling.
  // The identity key is signed but not sent, since the initiator already holds it; any change of
  // order or content must be made on both sides.
  ByteWriter signed_data;
  signed_data.write_bytes(link_id.view());
  signed_data.write_bytes(own_x25519_public);
  signed_data.write_bytes(identity.ed25519_public());
  signed_data.write_bytes(sig_bytes);
  auto sig = identity.sign(signed_data.bytes());
  if (!sig) return unexpected(LinkError(LinkErrorKind::NoIdentity));
  // Runs only once the signature exists, so a signing failure leaves the link Pending and without
  // a derived key.
  derive_key();
  Bytes out = link_header(kFlagsLinkProof, PacketContext::Lrproof, kLinkProofDataLen);
  out.insert(out.end(), sig->begin(), sig->end());
  out.insert(out.end(), own_x25519_public.begin(), own_x25519_public.end());
  out.insert(out.end(), sig_bytes.begin(), sig_bytes.end());
  // From here process_rtt_packet is the step that makes the link Active; a second call of this
  // method answers InvalidState.
  state = LinkState::Handshake;
  return out;
}

// Every refusal before the keys are stored leaves the link Pending with its secret intact, so a
// bad proof does not stop a later good one from completing the handshake.
Result<void, LinkError> Link::validate_proof(ByteSpan proof) {
  if (state != LinkState::Pending) return unexpected(LinkError(LinkErrorKind::InvalidState));
  if (proof.size() < kLinkProofDataLen) return unexpected(LinkError(LinkErrorKind::InvalidProof));
  const ByteSpan signature = proof.subspan(0, 64);
  const ByteSpan peer_x = proof.subspan(64, 32);
  const ByteSpan signalling = proof.subspan(96, 3);
  if (!peer_signing_key) return unexpected(LinkError(LinkErrorKind::NoDestination));
  ByteWriter signed_data;
  signed_data.write_bytes(link_id.view());
  signed_data.write_bytes(peer_x);
  signed_data.write_bytes(*peer_signing_key);
  signed_data.write_bytes(signalling);
  // The outer result tells whether the check could run, the inner one whether the signature
  // matched; both must hold.
  auto ok = crypto::verify_ed25519(*peer_signing_key, signed_data.bytes(), signature);
  if (!ok || !*ok) return unexpected(LinkError(LinkErrorKind::InvalidProof));
  if (!own_x25519_secret) return unexpected(LinkError(LinkErrorKind::KeyExchangeFailed));
  peer_x25519_public = to_key32(peer_x);
  derive_key();
  // The secret serves one exchange only. Once it is gone, a repeat of this step is impossible
  // without regenerate_ephemeral_keys and a new request.
  own_x25519_secret.reset();
  if ((signalling[0] & 0xE0) != 0x20) {
    // The secret is already given up; the node closes the link.
    derived_key.reset();
    // Cleared along with derived_key so the record does not look as if the exchange had completed;
    // the state is still Pending.
    peer_x25519_public.reset();
    return unexpected(LinkError(LinkErrorKind::InvalidProof));
  }
  // The responder may lower the MTU, never raise it past what this side
  // asked for: a larger value would have this node build packets its first
  // hop was never said to carry.
  mtu = std::min(std::max(signalled_mtu(signalling), kLinkDefaultMtu), requested_mtu);
  state = LinkState::Active;
  return {};
}

// `body_len` only sizes the reservation so that appending the body does not reallocate; it is not
// written into the packet.
Bytes Link::link_header(std::uint8_t flags, std::uint8_t context, std::size_t body_len) const {
  Bytes out;
  out.reserve(kHeader1Size + body_len);
  out.push_back(flags);
  out.push_back(0);
  out.insert(out.end(), link_id.bytes.begin(), link_id.bytes.end());
  out.push_back(context);
  return out;
}

// Draws a fresh 16-byte IV for each token, which CBC needs so that equal plaintexts do not give
// equal ciphertexts. The link state is left to the callers; only the key is checked here.
std::optional<Bytes> Link::encrypt(ByteSpan plaintext, RandomSource& rng) const {
  if (!derived_key) return std::nullopt;
  std::uint8_t iv[16];
  rng.fill(iv);
  auto t = token_encrypt_vec(derived_key->view(), iv, plaintext);
  if (!t) return std::nullopt;
  return std::move(*t);
}

std::optional<Bytes> Link::build_rtt_packet(RandomSource& rng, double rtt_seconds) {
  if (state != LinkState::Active) return std::nullopt;
  std::uint8_t plain[9];
  // 0xCB is the MessagePack marker for a 64-bit float, which follows in big-endian order. The
  // shifts make the byte order independent of the host: 0.5 is sent as CB 3F E0 and six zero
  // bytes.
  plain[0] = 0xCB;
  std::uint64_t bits;
  std::memcpy(&bits, &rtt_seconds, 8);
  for (int i = 0; i < 8; ++i) plain[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  auto token = encrypt(plain, rng);
  if (!token) return std::nullopt;
  Bytes out = link_header(kFlagsLinkData, PacketContext::Lrrtt, token->size());
  out.insert(out.end(), token->begin(), token->end());
  return out;
}

// Checks for the key and not for the state, because the responder must decrypt the RTT packet
// while still in Handshake and a Stale link must still read a close packet.
Result<Bytes, LinkError> Link::decrypt(ByteSpan token) const {
  if (!derived_key) return unexpected(LinkError(LinkErrorKind::InvalidState));
  if (token.size() < kTokenMinLen) return unexpected(LinkError(LinkErrorKind::KeyExchangeFailed));
  auto plain = token_decrypt(derived_key->view(), token);
  if (!plain) return unexpected(token_error(plain.error()));
  return std::move(*plain);
}

// The first token that decrypts shows that the initiator derived the same key, which is why the
// responder goes Active here and not when it sends its proof. A refused packet leaves the link in
// Handshake, so another may follow; after success a repeat gets InvalidState.
Result<double, LinkError> Link::process_rtt_packet(ByteSpan data, const Diagnostics* diag) {
  if (state != LinkState::Handshake || initiator || !derived_key)
    return unexpected(LinkError(LinkErrorKind::InvalidState));
  auto plain = decrypt(data);
  if (!plain) return unexpected(plain.error());
  // Nine bytes are the marker and the float; anything after them is ignored.
  if (plain->size() < 9 || (*plain)[0] != 0xCB) return unexpected(LinkError(LinkErrorKind::InvalidRtt));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | (*plain)[1 + i];
  double rtt;
  std::memcpy(&rtt, &bits, 8);
  // A peer's number is refused unless it is a plausible, finite duration.
  if (!std::isfinite(rtt) || rtt < 0.0 || rtt > kMaxPeerRttSeconds)
    return unexpected(LinkError(LinkErrorKind::InvalidRtt));
  // The range check above keeps this conversion in bounds: at most 3600 s, or 3,600,000,000
  // microseconds. A reported 0.25 s is stored as 250000.
  rtt_us = static_cast<std::uint64_t>(std::floor(rtt * 1'000'000.0));
  if (diag)
    diag->log_fields(DiagLevel::Debug, kTargetLink, "link: handshake RTT measured",
                     [&] { return std::vector<DiagField>{{"rtt_ms", fmt::format("{}", rtt * 1000.0)}}; });
  state = LinkState::Active;
  // The initiator has evidently received the proof, so the stored copy is not needed for a resend.
  proof_packet.reset();
  return rtt;
}

Result<void, LinkError> Link::process_close_packet(ByteSpan data) {
  if (!active_or_stale() || !derived_key) return unexpected(LinkError(LinkErrorKind::InvalidState));
  auto plain = decrypt(data);
  if (!plain) return unexpected(plain.error());
  // The size test must come first, since std::equal reads as many bytes of link_id as the
  // plaintext has. Requiring the link's own id inside the token ties the close to this link.
  if (plain->size() != 16 || !std::equal(plain->begin(), plain->end(), link_id.bytes.begin()))
    return unexpected(LinkError(LinkErrorKind::InvalidProof));
  state = LinkState::Closed;
  return {};
}

// Expects the layout that build_signed_packet_proof writes: the 32-byte packet hash, then the
// 64-byte signature over it. Comparing the hash first keeps a valid proof of some other packet
// from being accepted for this one.
bool Link::validate_packet_proof(ByteSpan proof, const Hash32& expected) const {
  if (proof.size() != 96 || !peer_signing_key) return false;
  if (!std::equal(expected.begin(), expected.end(), proof.begin())) return false;
  auto ok = crypto::verify_ed25519(*peer_signing_key, proof.first(32), proof.subspan(32, 64));
  return ok && *ok;
}

// Only an Active link sends data. A Stale one gets nothing here, although it may still send
// keepalives and a close.
std::optional<Bytes> Link::build_data_packet(ByteSpan payload, std::uint8_t context, RandomSource& rng) const {
  if (state != LinkState::Active) return std::nullopt;
  auto token = encrypt(payload, rng);
  if (!token) return std::nullopt;
  Bytes out = link_header(context ? kFlagsLinkData | kFlagContext : kFlagsLinkData, context, token->size());
  out.insert(out.end(), token->begin(), token->end());
  return out;
}

// The payload goes out exactly as given, with no encryption at this level, so a caller that needs
// secrecy must pass bytes that are already encrypted.
std::optional<Bytes> Link::build_plain_data_packet(ByteSpan payload, std::uint8_t context) const {
  if (state != LinkState::Active) return std::nullopt;
  Bytes out = link_header(context ? kFlagsLinkData | kFlagContext : kFlagsLinkData, context, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<OutPacket> Link::build_plain_data_packet(SharedBytes payload, std::uint8_t context) const {
  if (state != LinkState::Active) return std::nullopt;
  // Room for the header alone: the payload is not copied in.
  Bytes head = link_header(context ? kFlagsLinkData | kFlagContext : kFlagsLinkData, context, 0);
  // Head followed by payload gives the same bytes as the overload above.
  return OutPacket{std::move(head), std::move(payload)};
}

// Sends the link id as the encrypted body, which process_close_packet on the other end compares
// with its own. The state is not changed here; closing this side is up to the caller.
std::optional<Bytes> Link::build_close_packet(RandomSource& rng) const {
  if (!active_or_stale()) return std::nullopt;
  auto token = encrypt(link_id.view(), rng);
  if (!token) return std::nullopt;
  Bytes out = link_header(kFlagsLinkData, PacketContext::LinkClose, token->size());
  out.insert(out.end(), token->begin(), token->end());
  return out;
}

std::optional<Bytes> Link::build_keepalive_packet() const {
  if (!active_or_stale()) return std::nullopt;
  Bytes out = link_header(kFlagsLinkData, PacketContext::Keepalive, 1);
  // The body is a single unencrypted byte that tells the direction: 0xFF from the initiator, 0xFE
  // from the responder.
  out.push_back(initiator ? 0xFF : 0xFE);
  return out;
}

std::optional<Bytes> Link::build_plain_proof_packet(ByteSpan data, std::uint8_t context) const {
  if (state != LinkState::Active) return std::nullopt;
  Bytes out = link_header(context ? kFlagsLinkProof | kFlagContext : kFlagsLinkProof, context, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The receiver checks this against its peer_signing_key, so `key` must be the private half of the
// key the peer has stored for this side.
std::optional<Bytes> Link::build_signed_packet_proof(const Hash32& packet_hash, const SigningKey& key) const {
  const Signature sig = key.sign(packet_hash);
  if (state != LinkState::Active) return std::nullopt;
  Bytes out = link_header(kFlagsLinkProof, PacketContext::None, 96);
  out.insert(out.end(), packet_hash.begin(), packet_hash.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

// Scales the keepalive with the round-trip time, between 5 and 360 seconds. For 0.1 s the product
// is 20.57, giving a keepalive of 20 s and a stale time of 40 s; the ceiling is reached at about
// 1.75 s.
void Link::update_keepalive_from_rtt(double rtt_seconds) {
  double x = rtt_seconds * 205.71428571428572;
  if (!(x >= 5.0)) x = 5.0;  // also catches NaN
  if (x > 360.0) x = 360.0;
  // The cast truncates and must stay after both clamps, because converting NaN or an out-of-range
  // double to an integer is undefined.
  keepalive_s = static_cast<std::uint64_t>(x);
  stale_time_s = 2 * keepalive_s;
}

// Half a second stands in until a round trip has been measured. A measured time under one
// millisecond counts as 1, so the result is never zero.
std::uint64_t Link::rtt_estimate_ms() const {
  if (!rtt_us) return 500;
  return std::max<std::uint64_t>(*rtt_us / 1000, 1);
}

std::uint64_t Link::rtt_retry_interval_ms() const {
  if (!rtt_us) return 10000;
  const std::uint64_t r = std::max<std::uint64_t>(*rtt_us / 1000, 1);
  // Three round trips, but no less than 10 seconds: 3333 ms would give 9999 and is raised to
  // 10000, while 3334 ms gives 10002.
  return r < 3334 ? 10000 : sat_mul(3, r);
}

std::uint64_t Link::establishment_timeout_ms() const {
  // A hop count of 0, as on a direct link, is counted as one hop.
  const std::uint64_t h = std::max<std::uint64_t>(hops, 1);
  // The initiator waits 6 s per hop plus 6 s plus its allowance: 3 hops without an allowance give
  // 24000 ms. The additions saturate, so a very large allowance cannot wrap round to a short
  // timeout. A responder one hop away waits 60000 ms.
  if (initiator) return sat_add(sat_add(establishment_allowance_ms, 6000 * h), 6000);
  return 6000 * h + 54000;
}

}  // namespace orvim::reticulum
