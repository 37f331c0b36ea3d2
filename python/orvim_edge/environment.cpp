// Reading and checking the edge module's environment variables (see
// environment.hpp).
#include "python/orvim_edge/environment.hpp"

#include <cstdlib>

#include "base/json.hpp"
#include "python/binding/binding.hpp"

namespace orvim::py::edge_mod {
namespace {

// Tells unset (nullopt) from set but empty (an empty view). The view borrows the environment's own
// storage, so it must be used before the variable changes.
std::optional<std::string_view> env_text(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  return std::string_view(raw);
}

}  // namespace

std::string env_refusal(std::string_view name, std::string_view value, std::string_view problem,
                        std::string_view expected) {
  std::string out(name);
  out += '=';
  json::append_debug_quoted(value, out);
  out += ": ";
  out += problem;
  out += "; expected ";
  out += expected;
  return out;
}

Result<std::optional<log::Level>, std::string> log_level_from_env() {
  const auto text = env_text(kLogEnv);
  // A success that holds no level, which callers can tell from the refusal below.
  if (!text || *text == "off") return std::optional<log::Level>();
  if (auto level = log_level_from_text(*text)) return level;
  return unexpected(env_refusal(kLogEnv, *text, "not a log level", "one of off, error, warn, info, debug, trace"));
}

Result<std::uint64_t, std::string> fault_drop_receipts_from_env() {
  const auto text = env_text(kFaultDropReceiptsEnv);
  if (!text) return 0;
  constexpr std::string_view kExpected = "a count from 0 to 1000000";
  // Empty text needs its own test, as the search finds no bad character in it. Signs and spaces
  // are refused; leading zeros pass, so "007" gives 7.
  if (text->empty() || text->find_first_not_of("0123456789") != std::string_view::npos) {
    return unexpected(env_refusal(kFaultDropReceiptsEnv, *text, "not a whole number", kExpected));
  }
  std::uint64_t n = 0;
  for (char c : *text) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so n is at most 1000000 before the next one and cannot overflow,
    // however long the text. "1000001" reaches 100000, then 1000001, and is refused.
    if (n > kMaxFaultDropReceipts) {
      return unexpected(env_refusal(kFaultDropReceiptsEnv, *text, "above 1000000", kExpected));
    }
  }
  return n;
}

}  // namespace orvim::py::edge_mod
