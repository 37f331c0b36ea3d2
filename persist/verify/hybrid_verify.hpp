// Hybrid (Ed25519 + ML-DSA-65) verification of a signed record from the
// base64 texts it carries, with a policy for rows whose post-quantum half is
// not attached yet ("hybrid-pending").
//
// Order of checks (the first failure ends it):
//   1. the ML-DSA-65 signature and key are both present or both absent;
//   2. Ed25519 signature: base64, then 64 bytes;
//   3. Ed25519 key: base64, then 32 bytes;
//   4. without the post-quantum half: Ed25519 over the message, then the
//      policy decides (Strict refuses, Ed25519Fallback accepts,
//      SoftFreshness accepts a row younger than its window);
//   5. with it: ML-DSA-65 signature (3309 bytes) and key (1952 bytes), then
//      Ed25519 over M and ML-DSA-65 over M ‖ Ed25519 signature. The policy
//      never excuses a present but bad post-quantum half.
// Base64 is the standard alphabet with canonical padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::persist::verify {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Debug notation of a duration: 60s, 1.5s, 250ms, 3µs, 7ns.
std::string format_duration(Duration d);

struct HybridPolicy {
  enum class Kind : std::uint8_t { Strict, SoftFreshness, Ed25519Fallback };
  Kind kind = Kind::Strict;
  Duration window;  // SoftFreshness only

  static HybridPolicy strict() { return {Kind::Strict, {}}; }
  static HybridPolicy soft_freshness(Duration window) { return {Kind::SoftFreshness, window}; }
  static HybridPolicy ed25519_fallback() { return {Kind::Ed25519Fallback, {}}; }
};

enum class HybridOutcomeKind : std::uint8_t { HybridVerified, Ed25519HybridPending, Ed25519Fallback };

struct HybridOutcome {
  HybridOutcomeKind kind = HybridOutcomeKind::HybridVerified;
  std::optional<Duration> row_age;  // Ed25519HybridPending only
  // "hybrid_verified", "ed25519_hybrid_pending", "ed25519_fallback".
  std::string_view name() const;
};

enum class HybridVerifyErrorKind : std::uint8_t {
  PendingRejected,
  SoftFreshnessExpired,
  PqcFieldsMismatch,
  Base64,
  InvalidLength,
  Crypto,
};

// "verify_hybrid_pending_rejected", ... "verify_hybrid_crypto".
std::string_view kind_code(HybridVerifyErrorKind kind);

using HybridVerifyError = orvim::ErrorValue<HybridVerifyErrorKind>;

// Whether the decoded keys go into the process's table of kept keys
// (orvim-crypto/key_table.hpp) for later checks. A key checked once at its
// own registration is decoded for that check only: it would cost a table
// entry (and push out a key in use) for a check that is not repeated.
enum class KeyUse : std::uint8_t { Keep, Once };

Result<HybridOutcome, HybridVerifyError> verify_hybrid(ByteSpan message, std::string_view ed25519_sig_b64,
                                                      std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                      std::string_view ed25519_pubkey_b64,
                                                      std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                      const HybridPolicy& policy,
                                                      std::optional<Duration> row_age = std::nullopt,
                                                      KeyUse key_use = KeyUse::Keep);

}  // namespace orvim::persist::verify
