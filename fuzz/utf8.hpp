// Shared by fuzz targets: whether bytes are well-formed UTF-8 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
//
// The record readers skip unknown members the way the wire format's
// reference reader does, without decoding their strings, so a record can be
// accepted while the generic reader (which validates every string) refuses
// the same text for bad UTF-8 inside a skipped member. Targets compare the
// two readers only on well-formed UTF-8.
#pragma once

#include <cstdint>
#include <span>

#include "base/utf8.hpp"

namespace orvim::fuzzing {

inline bool valid_utf8(std::span<const std::uint8_t> s) { return is_valid_utf8(s); }

}  // namespace orvim::fuzzing
