// Hybrid verification from base64 texts; see hybrid_verify.hpp.
#include "persist/verify/hybrid_verify.hpp"

#include <cstdio>
#include <string>

#include "base/codec.hpp"
#include "base/time.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hybrid_signature.hpp"
#include "orvim-crypto/key_table.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::persist::verify {

namespace {

// Decides whether a signed record is accepted, from the base64 texts of its signatures and keys.
// verify_hybrid passes the texts it needs through decode, which yields bytes of the exact size or
// an error, and then goes one of two ways: without a post-quantum pair it checks Ed25519 alone and
// lets the policy judge; with the pair it checks both halves together and does not consult the
// policy. Failures come back as a HybridVerifyError, whose kind kind_code turns into a fixed text.
constexpr std::size_t kEd25519SigLen = 64;
constexpr std::size_t kEd25519KeyLen = 32;
// Sizes count decoded bytes, not characters: a 3309-byte signature arrives as 4412 characters of
// base64.
constexpr std::size_t kMlDsaSigLen = 3309;
constexpr std::size_t kMlDsaKeyLen = 1952;

HybridVerifyError err(HybridVerifyErrorKind kind, std::string message) { return {kind, std::move(message)}; }

// `field` goes into the error text alone. A signature that decodes to 63 bytes gives InvalidLength
// with "got 63, expected 64", so the callers can rely on the exact size.
Result<Bytes, HybridVerifyError> decode(std::string_view field, std::string_view text, std::size_t expected) {
  auto bytes = base64_decode(text);
  if (!bytes) {
    return unexpected(err(HybridVerifyErrorKind::Base64,
                          "base64 decode " + std::string(field) + ": " + bytes.error().message));
  }
  if (bytes->size() != expected) {
    return unexpected(err(HybridVerifyErrorKind::InvalidLength,
                          "invalid length for " + std::string(field) + ": got " + std::to_string(bytes->size()) +
                              ", expected " + std::to_string(expected)));
  }
  // The bytes sit inside the local result, so without the move they would be copied out.
  return std::move(*bytes);
}

}  // namespace

std::string format_duration(Duration d) { return debug_duration(d.seconds, d.nanos); }

std::string_view HybridOutcome::name() const {
  switch (kind) {
    case HybridOutcomeKind::HybridVerified: return "hybrid_verified";
    case HybridOutcomeKind::Ed25519HybridPending: return "ed25519_hybrid_pending";
    case HybridOutcomeKind::Ed25519Fallback: return "ed25519_fallback";
  }
  return "hybrid_verified";
}

std::string_view kind_code(HybridVerifyErrorKind kind) {
  switch (kind) {
    case HybridVerifyErrorKind::PendingRejected: return "verify_hybrid_pending_rejected";
    case HybridVerifyErrorKind::SoftFreshnessExpired: return "verify_hybrid_soft_freshness_expired";
    case HybridVerifyErrorKind::PqcFieldsMismatch: return "verify_hybrid_pqc_fields_mismatch";
    case HybridVerifyErrorKind::Base64: return "verify_hybrid_base64";
    case HybridVerifyErrorKind::InvalidLength: return "verify_hybrid_invalid_length";
    case HybridVerifyErrorKind::Crypto: return "verify_hybrid_crypto";
  }
  // Reached when the value matches no enumerator.
  return "verify_hybrid_crypto";
}

Result<HybridOutcome, HybridVerifyError> verify_hybrid(ByteSpan message, std::string_view ed25519_sig_b64,
                                                      std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                      std::string_view ed25519_pubkey_b64,
                                                      std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                      const HybridPolicy& policy, std::optional<Duration> row_age,
                                                      KeyUse key_use) {
  // Compares presence before anything is decoded, so half a pair is refused even under a lenient
  // policy. After this test, looking at one of the two optionals is enough to know about both.
  if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value()) {
    return unexpected(err(HybridVerifyErrorKind::PqcFieldsMismatch,
                          "PQC signature without pubkey (or vice versa) — both required"));
  }
  auto sig = decode("ed25519_sig", ed25519_sig_b64, kEd25519SigLen);
  if (!sig) return unexpected(sig.error());
  auto pk = decode("ed25519_pubkey", ed25519_pubkey_b64, kEd25519KeyLen);
  if (!pk) return unexpected(pk.error());

  if (!ml_dsa_65_sig_b64) {
    // The signature is checked before the policy is asked, so even Ed25519Fallback needs a valid
    // one, and a bad signature reports Crypto rather than PendingRejected.
    auto ok = crypto::verify_ed25519(*pk, message, *sig);
    if (!ok) return unexpected(err(HybridVerifyErrorKind::Crypto, "crypto: ed25519: " + ok.error().message()));
    if (!*ok) return unexpected(err(HybridVerifyErrorKind::Crypto, "crypto: ed25519 signature mismatch"));
    // Each of the three kinds returns, which keeps a row without the pair away from the optional
    // dereferences below.
    switch (policy.kind) {
      case HybridPolicy::Kind::Strict:
        return unexpected(
            err(HybridVerifyErrorKind::PendingRejected, "hybrid-pending row rejected by Strict policy"));
      case HybridPolicy::Kind::Ed25519Fallback: return HybridOutcome{HybridOutcomeKind::Ed25519Fallback, {}};
      case HybridPolicy::Kind::SoftFreshness:
        // Strictly less: with a 60s window an age of 59.9s passes and 60s is refused. Seconds are
        // compared first, then nanos. An unknown age is refused as well.
        if (row_age && *row_age < policy.window) return HybridOutcome{HybridOutcomeKind::Ed25519HybridPending, row_age};
        return unexpected(err(HybridVerifyErrorKind::SoftFreshnessExpired,
                              "hybrid-pending row rejected by SoftFreshness (row_age " +
                                  (row_age ? "Some(" + format_duration(*row_age) + ")" : std::string("None")) +
                                  ", window " + format_duration(policy.window) + ")"));
    }
  }

  auto pqc_sig = decode("ml_dsa_65_sig", *ml_dsa_65_sig_b64, kMlDsaSigLen);
  if (!pqc_sig) return unexpected(pqc_sig.error());
  auto pqc_pk = decode("ml_dsa_65_pubkey", *ml_dsa_65_pubkey_b64, kMlDsaKeyLen);
  if (!pqc_pk) return unexpected(pqc_pk.error());

  crypto::HybridSignature hs;
  // The four buffers are not read again under their old names; from here on the keys are reached
  // through `hs`.
  hs.classical.signature = std::move(*sig);
  hs.classical.public_key = std::move(*pk);
  hs.pqc.signature = std::move(*pqc_sig);
  hs.pqc.public_key = std::move(*pqc_pk);
  // The decoded key, kept between calls, reports the same errors as the
  // plain check; keys that do not decode, and keys used once, take the
  // plain check.
  const auto key = key_use == KeyUse::Keep ? crypto::kept_hybrid_key(hs.classical.public_key, hs.pqc.public_key)
                                           : nullptr;
  const auto ok =
      key ? key->verify(hs.crypto_kind, message, hs) : crypto::verify_hybrid_signature(hs.crypto_kind, message, hs);
  if (!ok) {
    return unexpected(err(HybridVerifyErrorKind::Crypto, "crypto: " + ok.error().message()));
  }
  return HybridOutcome{HybridOutcomeKind::HybridVerified, {}};
}

}  // namespace orvim::persist::verify
