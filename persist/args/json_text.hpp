// JSON values written back as text for Python callers: payloads of trace
// events, blob bodies, scrubbed batches.
//
// Rules: null/true/false as words; a number as the exact decimal text it was
// read or built with (never rounded through binary floating point); strings
// quoted with only '"', '\\' and control characters escaped, everything else
// as UTF-8; no whitespace; every object's keys in ascending byte order,
// whatever order the value holds them in.
#pragma once

#include <string>

#include "base/json.hpp"

namespace orvim::persist::args {

// json_value_to_text: the text of `v` by the rules above. Cannot fail: the
// value type holds nothing that JSON text cannot carry.
inline std::string json_value_to_text(const json::Value& v) { return json::to_compact_sorted_string(v); }

}  // namespace orvim::persist::args
