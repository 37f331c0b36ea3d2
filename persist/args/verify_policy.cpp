// Verification policy arguments (verify_policy.hpp).
#include "persist/args/verify_policy.hpp"

#include <cmath>

#include "base/json.hpp"

namespace orvim::persist::args {

namespace {
// 2^64 exactly; every double below it converts to a u64 without overflow.
constexpr double kTwoPow64 = 18446744073709551616.0;
}  // namespace

std::optional<verify::Duration> seconds_to_duration(double secs) {
  if (!std::isfinite(secs) || secs < 0 || secs >= kTwoPow64) return std::nullopt;
  const double whole = std::floor(secs);
  double nanos = std::round((secs - whole) * 1e9);
  auto s = static_cast<std::uint64_t>(whole);
  if (nanos >= 1e9) {
    // Rounding reached the next second; `whole` is below 2^64 - 2048 here,
    // because doubles that large have no fraction.
    s += 1;
    nanos = 0;
  }
  return verify::Duration{s, static_cast<std::uint32_t>(nanos)};
}

Result<verify::HybridPolicy, std::string> parse_verify_policy(std::string_view policy, std::optional<double> window) {
  if (policy == "strict") return verify::HybridPolicy::strict();
  if (policy == "ed25519_fallback") return verify::HybridPolicy::ed25519_fallback();
  if (policy == "soft_freshness") {
    if (!window) return unexpected(std::string(kPolicyWindowRequired));
    if (!std::isfinite(*window) || *window < 0) return unexpected(std::string(kPolicyWindowInvalid));
    auto d = seconds_to_duration(*window);
    if (!d) return unexpected(std::string(kPolicyWindowTooLarge));
    return verify::HybridPolicy::soft_freshness(*d);
  }
  std::string m = "unknown policy ";
  json::append_debug_quoted(policy, m);
  m += " (expected strict / ed25519_fallback / soft_freshness)";
  return unexpected(std::move(m));
}

}  // namespace orvim::persist::args
