// The persistence canonical form of a JSON value, the envelope signing bytes,
// and the opt-in checks of the texts inside signed envelopes.
//
// Canonical form (what a Python peer gets from its JSON writer with sorted
// keys, separators "," and ":" and ASCII-only output):
//   1. No whitespace anywhere. Arrays keep their order.
//   2. Object members sorted by the UTF-8 bytes of their keys (unsigned, a
//      prefix first); a repeated key keeps its last value.
//   3. Numbers: the held text, except that an integer that fits 64 bits is
//      plain decimal ("-0" becomes "0") and an exponent is a lower-case 'e'
//      with an explicit sign ("1E5" becomes "1e+5", "10.50" stays "10.50").
//   4. Strings: \" \\ \b \t \n \f \r; other controls, U+007F and everything
//      above U+007E as \uxxxx (lower-case hex; above U+FFFF as a surrogate
//      pair); printable ASCII, '/' included, as itself.
// The output holds only bytes 0x20..0x7E. Every value has exactly one form,
// so writing never fails.
//
// Signing bytes of an envelope: the canonical form of the envelope without
// its top-level members `signature` and `signature_pqc` (nested members of
// those names stay; a non-object is written as it is).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/verify/verify_error.hpp"

namespace orvim::persist {

// Appends the canonical text of `value` to `buffer`.
void write_canonical_json_value(std::string& buffer, const json::Value& value);
// Appends one string in canonical form, quotes included.
void write_canonical_json_string(std::string& buffer, std::string_view text);
// The length of the leading run of `text` that is its own canonical string
// body: printable ASCII other than '"' and '\\', which needs no escape.
std::size_t canonical_json_plain_run(std::string_view text);
// Appends a number's held text in canonical form (rule 3 above).
void write_canonical_json_number(std::string& buffer, std::string_view number_text);

// One operation: a JSON value in, its signing/hashing bytes out.
class Canonicalizer {
 public:
  virtual ~Canonicalizer() = default;
  virtual Result<std::string, VerifyError> canonicalize_value(const json::Value& value) const = 0;
};

// The persistence form above. Never fails.
class PythonJsonDumpsCanonicalizer final : public Canonicalizer {
 public:
  Result<std::string, VerifyError> canonicalize_value(const json::Value& value) const override;
};

// RFC 8785 bytes. A number beyond binary64 fails as CanonicalizationInternal
// with the detail "jcs (rfc 8785): {writer's error text}".
class Rfc8785Canonicalizer final : public Canonicalizer {
 public:
  Result<std::string, VerifyError> canonicalize_value(const json::Value& value) const override;
};

// The bytes that sign and verify an edge envelope (see above). Never fails.
Result<std::string, VerifyError> canonicalize_envelope_for_signing(const json::Value& envelope);

// ---------------------------------------------------------------------------
// Canonical value rules for the texts inside signed envelopes (opt-in: the
// canonicalizers never call them).

enum class CanonicalValidationErrorKind : std::uint8_t { Timestamp, Hex, SignedAtInFuture };

// "canonicalization_timestamp", "canonicalization_hex", "signed_at_in_future".
std::string_view kind_code(CanonicalValidationErrorKind kind);

struct CanonicalValidationError {
  CanonicalValidationErrorKind kind{};
  std::string value;   // the offending text, shortened (shorten_for_diagnostic)
  std::string reason;  // Timestamp and Hex
  std::int64_t seconds_ahead = 0;  // SignedAtInFuture: whole seconds

  // "QJT §0.5 invalid datetime: {value:?} — {reason}",
  // "QJT §0.6 invalid hex: {value:?} — {reason}",
  // "QJT §0.7 signed_at in future: {value:?} ({seconds}s ahead of now)".
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const CanonicalValidationError&, const CanonicalValidationError&) = default;
};

// A text of at most 128 bytes unchanged; a longer one cut after its first
// 128 characters, with "…" appended.
std::string shorten_for_diagnostic(std::string_view text);

// The timestamp rule: exactly YYYY-MM-DDTHH:MM:SS.sssZ (24 bytes, upper-case
// Z, three fraction digits) and a valid RFC 3339 date-time.
Result<void, CanonicalValidationError> check_canonical_timestamp(std::string_view text);
// The freshness rule: fails when `text` lies more than `limit_seconds` after
// `now` (exactly the limit passes; the limit and any fraction fails).
Result<void, CanonicalValidationError> check_signed_at_not_future(std::string_view text, UtcTime now,
                                                                  std::int64_t limit_seconds);
// The hex rule: only 0-9 a-f, whole bytes; the empty text passes.
Result<void, CanonicalValidationError> check_lowercase_hex(std::string_view text);

inline constexpr std::int64_t kSignedAtFutureLimitSeconds = 300;

// Which members the hex rule covers. Admission looks at `*_hex` and the
// exact keys `hash` and `signature`; a host validating an envelope before it
// signs it wants every digest-like member checked: each name that ends in
// "_hex" or contains "hash", and each name containing "signature" whose value
// is a run of hex digits (base64 signatures pass; upper-case hex does not).
// The timestamp rules are the same for both.
enum class MemberRules : std::uint8_t { admission, envelope };

// validate_canonical_value walks `value` (object members in byte order of
// their keys, array elements in order) and applies to each string member the
// rule its key selects; returns the first failure.
Result<void, CanonicalValidationError> validate_canonical_value(const json::Value& value, UtcTime now,
                                                                MemberRules rules = MemberRules::admission);

}  // namespace orvim::persist
