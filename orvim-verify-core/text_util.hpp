// Small text helpers shared by the verification library's messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvim::verify {

// The byte read as the character of that code (U+0000..U+00FF), written as a
// quoted character literal with escapes: 'g', '\n', '\'', '\u{7f}', 'é'.
std::string char_literal(unsigned char c);

// The first `n` bytes of `s`, or all of `s` when it is no longer than `n` or
// when byte `n` falls inside a multi-byte UTF-8 character (excerpts never
// split a character).
std::string_view utf8_excerpt(std::string_view s, std::size_t n);

}  // namespace orvim::verify
