#include "orvim-verify-core/text_util.hpp"

#include <fmt/format.h>

namespace orvim::verify {

std::string char_literal(unsigned char c) {
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: break;
  }
  // Control characters (C0, DEL, C1) and the invisible no-break space and
  // soft hyphen are escaped by code.
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  std::string s = "'";
  s.push_back(static_cast<char>(0xC0 | (c >> 6)));
  s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  s.push_back('\'');
  return s;
}

std::string_view utf8_excerpt(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  const auto next = static_cast<unsigned char>(s[n]);
  if ((next & 0xC0) == 0x80) return s;  // byte n continues a character
  return s.substr(0, n);
}

}  // namespace orvim::verify
