// The verification policy arguments (`policy`, `soft_freshness_window_seconds`)
// of the hybrid-verification methods.
//
//   | policy text        | result                           | window                        |
//   |--------------------|----------------------------------|-------------------------------|
//   | "strict"           | strict                           | ignored (any value)           |
//   | "ed25519_fallback" | Ed25519 fallback                 | ignored (any value)           |
//   | "soft_freshness"   | soft freshness with that window  | required: finite, >= 0 (-0 is |
//   |                    |                                  | 0), below 2^64 seconds        |
//
// The comparison is exact and case-sensitive. The window becomes whole
// seconds and nanoseconds, rounded to the nearest nanosecond.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::args {

// The failure texts (each raised as ValueError; no event is emitted).
inline constexpr std::string_view kPolicyWindowRequired = "soft_freshness policy requires soft_freshness_window_seconds";
inline constexpr std::string_view kPolicyWindowInvalid = "soft_freshness_window_seconds must be a non-negative finite float";
// A finite window that no duration can hold.
inline constexpr std::string_view kPolicyWindowTooLarge = "soft_freshness_window_seconds must be below 2^64 seconds";

// seconds_to_duration: `secs` as a duration; nullopt when it is NaN,
// infinite, negative (below -0) or at least 2^64 seconds.
std::optional<verify::Duration> seconds_to_duration(double secs);

// parse_verify_policy: the policy named by `policy`, or the ValueError text:
// "unknown policy {} (expected strict / ed25519_fallback / soft_freshness)"
// with the text in double quotes and escaped, or one of the texts above.
Result<verify::HybridPolicy, std::string> parse_verify_policy(std::string_view policy, std::optional<double> window);

}  // namespace orvim::persist::args
