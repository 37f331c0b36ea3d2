// Secret tree and sender-data keys (RFC 9420 sections 6.3.2 and 9).
//
// The encryption secret sits at the root; each parent's secret yields its
// children's ("tree", "left"/"right") and is then wiped. A leaf's secret yields
// a handshake and an application ratchet; each ratchet step gives the key and
// nonce of one generation and the next ratchet secret, and the used secret is
// wiped, so a compromised member cannot read earlier generations.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/secret.hpp"
#include "edge/mls/error.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls {

enum class RatchetType { Handshake, Application };

struct KeyNonce {
  std::uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(const CipherSuite& cs, ByteSpan encryption_secret, std::uint32_t n_leaves);

  // key_nonce: the key and nonce of `generation` for `leaf`. Generations may
  // be skipped forward (at most kMaxForward ahead); a generation below the
  // ratchet's current one fails, since its secret is already wiped.
  Result<KeyNonce, MlsError> key_nonce(std::uint32_t leaf, RatchetType type, std::uint32_t generation);
  // next_key_nonce: the ratchet's current generation, for sending.
  Result<KeyNonce, MlsError> next_key_nonce(std::uint32_t leaf, RatchetType type);

  static constexpr std::uint32_t kMaxForward = 1024;

 private:
  struct Ratchet {
    SecretBytes secret;
    std::uint32_t generation = 0;
  };
  Result<void, MlsError> init_leaf(std::uint32_t leaf);

  CipherSuite cs_{};
  std::uint32_t n_leaves_ = 0;
  std::vector<SecretBytes> nodes_;  // empty once consumed
  std::vector<std::optional<Ratchet>> handshake_, application_;
};

// sender_data_key_nonce: the key and nonce protecting PrivateMessage sender
// data, from the first Nh bytes of the ciphertext (all of it if shorter).
Result<std::pair<SecretBytes, SecretBytes>, MlsError> sender_data_key_nonce(const CipherSuite& cs,
                                                                            ByteSpan sender_data_secret,
                                                                            ByteSpan ciphertext);

}  // namespace orvim::mls
