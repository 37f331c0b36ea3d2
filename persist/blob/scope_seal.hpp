// Sealing a scope symbol (the producer's side of the scope-blob store):
// XChaCha20-Poly1305 (HChaCha20 subkey, then ChaCha20-Poly1305 of RFC 8439
// with the nonce's last 8 bytes behind 4 zero bytes), a fresh random 24-byte
// nonce for every seal, and the symbol's scope as associated data:
//
//   aad = "orvim-scope-blob-v1" ‖ record_id (32) ‖ symbol_index (u16, big
//         endian) ‖ group_dek_epoch (u64, big endian)
//
// so a symbol replayed under another record, slot or key epoch fails to
// open. Random nonces of 192 bits make a repeat under one key negligible
// however many symbols it seals, which a counter kept by each producer could
// not promise across restarts. The store keeps the three parts verbatim.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/blob/error.hpp"

namespace orvim::persist::blob {

struct ScopeSymbolSeal {
  std::array<std::uint8_t, 24> nonce{};
  Bytes ciphertext;
  std::array<std::uint8_t, 16> tag{};
};

struct ScopeAddress {
  std::array<std::uint8_t, 32> record_id{};
  std::uint16_t symbol_index = 0;
  std::uint64_t group_dek_epoch = 0;
};

// hchacha20: the 32-byte subkey of `key` (32 bytes) and `nonce16` (16 bytes).
std::array<std::uint8_t, 32> hchacha20(ByteSpan key, ByteSpan nonce16);

// seal_scope_symbol: invalid_argument "scope key must be 32 bytes"; a random
// source or cipher failure is a back-end error.
Result<ScopeSymbolSeal, BlobError> seal_scope_symbol(ByteSpan key, const ScopeAddress& scope, ByteSpan plaintext);

// open_scope_symbol: the plaintext, or invalid_argument "scope symbol does not
// open under this key and scope" (wrong key, scope or tampered bytes alike).
Result<Bytes, BlobError> open_scope_symbol(ByteSpan key, const ScopeAddress& scope, const ScopeSymbolSeal& seal);

}  // namespace orvim::persist::blob
