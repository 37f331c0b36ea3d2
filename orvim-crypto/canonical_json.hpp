// RFC 8785 (JSON Canonicalization Scheme) bytes of a JSON value: the form in
// which signed documents of the verification library are signed and checked.
//
// The form, as RFC 8785 fixes it:
//   1. No whitespace. Arrays keep their order.
//   2. Object members sorted by the UTF-16 code units of their unescaped
//      names (unsigned, element by element, a prefix first). This equals the
//      UTF-8 byte order except that a character above U+FFFF sorts before
//      one in U+E000..U+FFFF. A repeated name keeps its last value.
//   3. Strings: '"' and '\\' escaped, U+0008/09/0A/0C/0D as \b \t \n \f \r,
//      other controls as \u00xx (lower-case hex); everything else, U+007F,
//      '/' and non-ASCII included, as UTF-8.
//   4. Numbers: the text read as binary64 (nearest, ties to even) and written
//      as ECMAScript's Number::toString with the shortest round-trip digits;
//      a magnitude beyond binary64 fails ("invalid float value"). Integers
//      above 2^53 therefore lose precision exactly as in ECMAScript.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvim::crypto {

// A failed check of this file. `detail` is the verification library's
// integrity detail text (e.g. "JCS canonicalization failed: invalid float
// value"); `message()` is the integrity error's display text around it.
struct CanonicalJsonError {
  std::string detail;
  std::string message() const { return "Integrity check error: " + detail; }
  friend bool operator==(const CanonicalJsonError&, const CanonicalJsonError&) = default;
};

// to_jcs_bytes returns the canonical bytes of `value`, or the error for the
// first number that cannot be read as a finite binary64 value. No partial
// bytes are returned on failure.
Result<std::string, CanonicalJsonError> to_jcs_bytes(const json::Value& value);

// Appends the ECMAScript Number::toString text of a finite binary64 value
// ("1e+21", "0.000001", "1e-7", "-0" written as "0").
void append_ecmascript_number(double value, std::string& out);

// require_sorted_set_arrays checks that each named member of an object whose
// value is an array of strings holds them in ascending UTF-8 byte order
// (duplicates allowed). Absent members, non-arrays, arrays holding a
// non-string and non-object values pass. The first unsorted member fails with
// "set-semantics array `{name}` is not lexicographically sorted ...".
Result<void, CanonicalJsonError> require_sorted_set_arrays(const json::Value& value,
                                                           std::span<const std::string_view> names);

// The member names that partner-record admission checks with
// require_sorted_set_arrays.
inline constexpr std::string_view kPartnerSetArrayNames[] = {
    "allowed_identity_templates", "capabilities_denied", "capabilities_granted", "geographic_restrictions"};

// Orders two UTF-8 member names by their UTF-16 code units.
bool utf16_key_less(std::string_view a, std::string_view b);

}  // namespace orvim::crypto
