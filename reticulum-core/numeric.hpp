// Checked conversions for numbers a peer or a stored file controls.
//
// Floating-point values that arrive on the wire or from disk (time stamps in
// seconds, round-trip times) must never reach a plain integer conversion:
// converting NaN, an infinity or an out-of-range value is undefined
// behaviour in C++. These helpers refuse such values instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace orvim::reticulum {

// The value truncated toward zero, or nothing when it is not finite, is
// negative, or does not fit an unsigned 64-bit integer.
inline std::optional<std::uint64_t> float_to_u64_checked(double v) {
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  // 2^64 is exactly representable; every double below it fits.
  if (v >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Seconds (as a float) to whole milliseconds, refused like above.
inline std::optional<std::uint64_t> float_seconds_to_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) return std::nullopt;
  return float_to_u64_checked(seconds * 1000.0);
}

// Narrowing of a peer-supplied unsigned value; nothing when it does not fit.
template <class To>
std::optional<To> narrow_checked(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(static_cast<To>(~To{0}))) return std::nullopt;
  return static_cast<To>(v);
}

}  // namespace orvim::reticulum
