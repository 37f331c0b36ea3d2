// Whether bytes are well-formed UTF-8 by RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF. Text that reaches a host string type,
// a JSON writer or a log line must pass this first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvim {

bool is_valid_utf8(std::string_view s);

inline bool is_valid_utf8(std::span<const std::uint8_t> s) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace orvim
