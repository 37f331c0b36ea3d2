// IFAC derivation, apply/verify and action dispatch; see ifac.hpp.
#include "reticulum-core/ifac/ifac.hpp"

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/crypto/hkdf_impl.hpp"

namespace orvim::reticulum {

// Seals packets with an access code per interface and hands queued actions to the interfaces. The
// code is the tail of a signature over the plain packet; it is inserted after the first two bytes,
// and it also seeds the mask laid over the rest. Verification undoes the mask, signs the recovered
// packet again and compares tails, so both ends need the same derived key and the signature must
// be deterministic, as Ed25519 is. Dispatch applies the code where an interface has a
// configuration and collects send failures for the caller.
std::string_view variant_name(IfacError e) {
  switch (e) {
    case IfacError::SizeTooSmall: return "SizeTooSmall";
    case IfacError::PacketTooShort: return "PacketTooShort";
    case IfacError::VerificationFailed: return "VerificationFailed";
    case IfacError::MissingIfacFlag: return "MissingIfacFlag";
    case IfacError::IdentityError: return "IdentityError";
    case IfacError::SizeTooLarge: return "SizeTooLarge";
  }
  return "IdentityError";
}
std::string_view message(IfacError e) { return variant_name(e); }
std::string_view kind_code(IfacError e) {
  switch (e) {
    case IfacError::SizeTooSmall: return "size_too_small";
    case IfacError::PacketTooShort: return "packet_too_short";
    case IfacError::VerificationFailed: return "verification_failed";
    case IfacError::MissingIfacFlag: return "missing_ifac_flag";
    case IfacError::IdentityError: return "identity_error";
    case IfacError::SizeTooLarge: return "size_too_large";
  }
  return "identity_error";
}

Result<IfacConfig, IfacError> ifac_config_new(std::optional<ByteSpan> network_name, std::optional<ByteSpan> passphrase,
                                              std::size_t size) {
  if (size == 0) return unexpected(IfacError::SizeTooSmall);
  // Later code takes the last `size` bytes of a 64-byte signature through `64 - size`, which would
  // wrap for anything larger than 64.
  if (size > kIfacMaxSize) return unexpected(IfacError::SizeTooLarge);
  // Each given value adds its own 32-byte digest, name first, so both together make 64 bytes; an
  // absent one adds nothing.
  Bytes origin;
  if (network_name) {
    const auto h = crypto::sha256(*network_name);
    origin.insert(origin.end(), h.begin(), h.end());
  }
  if (passphrase) {
    const auto h = crypto::sha256(*passphrase);
    origin.insert(origin.end(), h.begin(), h.end());
  }
  const auto origin_hash = crypto::sha256(origin);
  // These 64 bytes serve twice: as the private key of the signing identity and, kept in the
  // config, as the HKDF salt for packet masks.
  SecretBytes key = hkdf(64, origin_hash, kIfacSalt);
  auto id = Identity::from_private_key_bytes(key.view());
  if (!id) return unexpected(IfacError::IdentityError);
  return IfacConfig{std::move(*id), size, std::move(key)};
}

Result<Bytes, IfacError> ifac_apply(const IfacConfig& c, ByteSpan p) {
  if (p.size() < 2) return unexpected(IfacError::PacketTooShort);
  auto sig = c.identity.sign(p);
  if (!sig) return unexpected(IfacError::IdentityError);
  const std::size_t s = c.size;
  // With a size of 16 this is bytes 48 to 63 of the signature.
  const ByteSpan ifac = ByteSpan(*sig).subspan(64 - s);
  const SecretBytes mask = hkdf(p.size() + s, ifac, c.ifac_key.view());
  Bytes out(p.size() + s);
  // The top bit marks a packet that carries a code, so it is forced on after masking: 0x01 with
  // mask byte 0xB5 gives 0x81 ^ 0xB5 = 0x34, sent as 0xB4. The receiver clears that bit, so a
  // packet whose first byte already had it set would not verify.
  out[0] = static_cast<std::uint8_t>(((p[0] | 0x80) ^ mask[0]) | 0x80);
  out[1] = static_cast<std::uint8_t>(p[1] ^ mask[1]);
  // The code travels unmasked, because the receiver needs it to derive the mask; mask bytes 2 to s
  // + 1 go unused.
  for (std::size_t i = 0; i < s; ++i) out[2 + i] = ifac[i];
  for (std::size_t i = 2; i < p.size(); ++i) out[s + i] = static_cast<std::uint8_t>(p[i] ^ mask[s + i]);
  return out;
}

Result<Bytes, IfacError> ifac_verify(const IfacConfig& c, ByteSpan r) {
  const std::size_t s = c.size;
  // Guarantees two header bytes besides the code, which the fixed indexes below rely on.
  if (r.size() < s + 2) return unexpected(IfacError::PacketTooShort);
  if ((r[0] & 0x80) == 0) return unexpected(IfacError::MissingIfacFlag);
  const ByteSpan ifac = r.subspan(2, s);
  const SecretBytes mask = hkdf(r.size(), ifac, c.ifac_key.view());
  Bytes p(r.size() - s);
  // Undoes the example in ifac_apply: 0xB4 ^ 0xB5 = 0x01, and clearing the top bit leaves 0x01.
  p[0] = static_cast<std::uint8_t>((r[0] ^ mask[0]) & 0x7F);
  p[1] = static_cast<std::uint8_t>(r[1] ^ mask[1]);
  // Mask positions follow the sealed packet, not the plain one: with s = 16, r[18] is unmasked
  // with mask[18] and lands in p[2].
  for (std::size_t i = s + 2; i < r.size(); ++i) p[i - s] = static_cast<std::uint8_t>(r[i] ^ mask[i]);
  // Only a tail of the signature was sent, too little for an ordinary signature check, so the
  // whole signature is computed again.
  auto sig = c.identity.sign(p);
  if (!sig) return unexpected(IfacError::IdentityError);
  if (!ct_equal(ByteSpan(*sig).subspan(64 - s), ifac)) return unexpected(IfacError::VerificationFailed);
  return p;
}

DispatchResult dispatch_actions(std::span<Interface* const> interfaces, std::span<Action> actions,
                                const std::map<InterfaceId, IfacConfig>& ifac, const Diagnostics* diag) {
  DispatchResult out;
  auto warn = [&](InterfaceId id, IfacError e) {
    if (diag) diag->log(DiagLevel::Warn, kTargetTransport, "IFAC apply failed on iface {}: {}", id, variant_name(e));
  };
  for (Action& a : actions) {
    if (auto* s = std::get_if<SendOnInterface>(&a)) {
      const auto ifac_it = ifac.find(s->interface);
      // The access code covers the whole packet: a packet in two pieces is
      // joined first.
      SharedBytes tail = ifac_it == ifac.end() ? std::move(s->tail) : SharedBytes{};
      Bytes data = tail.view.empty() ? std::move(*s).packet() : std::move(s->data);
      if (ifac_it != ifac.end()) {
        auto masked = ifac_apply(ifac_it->second, data);
        if (!masked) {
          warn(s->interface, masked.error());
          // A packet that cannot be sealed is dropped rather than sent without its code; it is
          // logged when diag is given but does not appear in failures.
          continue;
        }
        data = std::move(*masked);
      }
      Interface* target = nullptr;
      for (Interface* i : interfaces) {
        if (i->id() == s->interface) {
          target = i;
          break;
        }
      }
      // An interface id that is not in the list drops the packet without a failure entry.
      if (!target) continue;
      // A tail is left only when the interface has no access code, so send_pieces never gets a
      // sealed packet.
      const auto r = tail.view.empty() ? target->send_with_flag(data, true) : target->send_pieces(data, tail);
      if (r == Interface::SendResult::Sent) continue;
      out.failures.emplace_back(s->interface, r == Interface::SendResult::Closed);
      // The retry entry holds the bytes as they were sent, code included, so passing them through
      // ifac_apply again would add a second code.
      if (r == Interface::SendResult::NoCapacity)
        out.retry.emplace_back(OutPacket{std::move(data), std::move(tail)}.flat(), s->interface);
    } else {
      auto& b = std::get<Broadcast>(a);
      for (Interface* i : interfaces) {
        const InterfaceId id = i->id();
        if (b.exclude && *b.exclude == id) continue;
        Interface::SendResult r;
        if (auto it = ifac.find(id); it != ifac.end()) {
          // Sealed afresh for each interface, since key and code size belong to its config; b.data
          // stays plain for the next one.
          auto masked = ifac_apply(it->second, b.data);
          if (!masked) {
            warn(id, masked.error());
            continue;
          }
          r = i->send_with_flag(*masked, false);
        } else {
          r = i->send_with_flag(b.data, false);
        }
        // Unlike a directed send, a broadcast that meets NoCapacity is only recorded as a failure,
        // with false, and gets no retry entry.
        if (r != Interface::SendResult::Sent) out.failures.emplace_back(id, r == Interface::SendResult::Closed);
      }
    }
  }
  return out;
}

}  // namespace orvim::reticulum
