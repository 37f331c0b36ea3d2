// Interface authentication codes (IFAC) and the dispatch of queued actions.
//
// A private interface carries, in every packet, the last `size` bytes of an
// Ed25519 signature over the unmasked packet, made by an identity derived
// from the network name and/or passphrase; the rest of the packet is masked
// with an HKDF key stream keyed by that code. n = unmasked length, s = size:
//
//   byte 0          (flags | 0x80) ^ mask[0], then bit 7 forced to 1
//   byte 1          hops ^ mask[1]
//   2 .. s+1        the IFAC (signature tail), not masked
//   s+2 .. n+s-1    bytes 2 .. n-1 of the packet, ^ mask at the same position
//
// Derivation: origin = SHA-256(name)? | SHA-256(passphrase)?;
// ifac_key = HKDF(64, ikm = SHA-256(origin), salt = kIfacSalt);
// identity = from_private_key_bytes(ifac_key).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "reticulum-core/constants.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/diag.hpp"
#include "reticulum-core/transport/action.hpp"

namespace orvim::reticulum {

// The network-wide HKDF salt for IFAC keys. Every node of a network must use
// the same value; a host joining a network whose nodes use another salt must
// change this constant to theirs.
inline constexpr std::array<std::uint8_t, 32> kIfacSalt = {
    0x7c, 0xfc, 0x0d, 0x7f, 0x23, 0x0b, 0x6c, 0x3c, 0xff, 0x0b, 0x25, 0x33, 0x77, 0x35, 0xf5, 0x91,
    0xec, 0x7a, 0x3f, 0x02, 0xac, 0x12, 0xea, 0x96, 0xb2, 0x8f, 0xd3, 0xf3, 0xef, 0xc7, 0xc4, 0xd1};

inline constexpr std::size_t kIfacMaxSize = 64;

enum class IfacError : std::uint8_t {
  SizeTooSmall,
  PacketTooShort,
  VerificationFailed,
  MissingIfacFlag,
  IdentityError,
  SizeTooLarge,  // more IFAC bytes than a signature has
};
// Logs show the variant name.
std::string_view variant_name(IfacError e);
std::string_view message(IfacError e);
std::string_view kind_code(IfacError e);

struct IfacConfig {
  Identity identity;    // built from ifac_key, with private keys
  std::size_t size = 0; // IFAC bytes per packet, 1 to 64
  SecretBytes ifac_key; // 64 bytes; also the HKDF salt of the masks
};

Result<IfacConfig, IfacError> ifac_config_new(std::optional<ByteSpan> network_name, std::optional<ByteSpan> passphrase,
                                              std::size_t size);
// Masked packet, n + s bytes.
Result<Bytes, IfacError> ifac_apply(const IfacConfig& config, ByteSpan packet);
// Unmasked packet, m - s bytes.
Result<Bytes, IfacError> ifac_verify(const IfacConfig& config, ByteSpan received);

// A running interface as the node and its host see it. Dispatch finds an
// interface by `id` and sends through `send_with_flag` only; the host's
// retry logic also asks `airtime_ready_at`. The other operations serve
// whoever holds an interface (status pages, tools).
class Interface {
 public:
  enum class SendResult : std::uint8_t { Sent, NoCapacity, Closed };
  virtual ~Interface() = default;
  virtual InterfaceId id() const = 0;
  virtual std::string name() const = 0;
  // The packet size the node works with: kMtu (500) on every interface,
  // whatever its medium carries.
  virtual std::uint32_t mtu() const = 0;
  // Reserved; every interface answers 0.
  virtual std::uint32_t reserved_value() const = 0;
  // False once the interface's task is gone for good.
  virtual bool is_online() const = 0;
  // A packet that is one copy of a broadcast (not addressed to this
  // interface alone).
  virtual SendResult send(ByteSpan bytes) { return send_with_flag(bytes, false); }
  // Queues a copy of `bytes`; the caller keeps its bytes in every case.
  virtual SendResult send_with_flag(ByteSpan bytes, bool targeted) = 0;
  // A targeted packet in two pieces (see SendOnInterface). An interface
  // that can write from both overrides this; the others get it whole.
  virtual SendResult send_pieces(ByteSpan head, const SharedBytes& tail) {
    Bytes whole(head.begin(), head.end());
    whole.insert(whole.end(), tail.view.begin(), tail.view.end());
    return send_with_flag(whole, true);
  }
  // The earliest node time at which a packet of `len` bytes fits the
  // interface's airtime budget; `now_ms` itself without a budget.
  virtual std::uint64_t airtime_ready_at(std::size_t len, std::uint64_t now_ms) const = 0;
};

struct DispatchResult {
  std::vector<std::pair<Bytes, InterfaceId>> retry;      // targeted sends refused for capacity
  std::vector<std::pair<InterfaceId, bool>> failures;    // (interface, closed)
};

// dispatch_actions hands `actions` to `interfaces` in queue order, applying
// each interface's IFAC. Warnings go to `diag` when given. The actions are
// moved from; the caller's vector keeps its buffer for the next ones.
DispatchResult dispatch_actions(std::span<Interface* const> interfaces, std::span<Action> actions,
                                const std::map<InterfaceId, IfacConfig>& ifac, const Diagnostics* diag = nullptr);

}  // namespace orvim::reticulum
