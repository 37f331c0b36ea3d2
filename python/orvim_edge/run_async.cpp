// The stall threshold and the stall warning of the run-async bridge.
#include "python/orvim_edge/run_async.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace orvim::py::edge_mod {

std::optional<std::uint64_t> stall_threshold_from_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A lone "+" ends here, as empty text does; a second "+" stays in place and fails the digit test
  // below.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a final 5 still fits, giving UINT64_MAX, while a final 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t parse_stall_threshold(std::optional<std::string_view> value) {
  if (!value) return kDefaultStallMs;
  // An explicit 0 parses as a value, so value_or keeps it and run_async then waits without
  // warnings.
  return stall_threshold_from_text(*value).value_or(kDefaultStallMs);
}

std::uint64_t stall_threshold_ms() {
  const char* raw = std::getenv(std::string(kStallEnv).c_str());
  if (raw == nullptr) return kDefaultStallMs;
  const std::string_view text(raw);
  // Text that is not valid Unicode counts as unset.
  if (!is_valid_utf8(text)) return kDefaultStallMs;
  return parse_stall_threshold(text);
}

void log_stall(std::uint64_t elapsed_ms, std::uint64_t threshold_ms) {
  ORVIM_LOG(Warn, kStallTarget, kStallMessage, log::field("elapsed_ms", elapsed_ms),
            log::field("threshold_ms", threshold_ms));
}

}  // namespace orvim::py::edge_mod
