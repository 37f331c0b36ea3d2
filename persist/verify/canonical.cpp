// Persistence canonical JSON, envelope signing bytes and the canonical value
// rules (see canonical.hpp).
#include "persist/verify/canonical.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvim-crypto/canonical_json.hpp"

namespace orvim::persist {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 character at s[i]; a malformed sequence yields U+FFFD for
// its first byte (strings from the reader are always well formed).
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (len == 0 || s.size() - i < len) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = c & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Sorted member pointers of an object, by key bytes, a repeated key keeping
// its last member; small objects sort on the stack.
template <class Fn>
void for_each_sorted_member(const json::Object& obj, Fn&& fn) {
  const std::size_t n = obj.size();
  auto less = [](const json::Member* a, const json::Member* b) { return a->key < b->key; };
  auto emit = [&](const json::Member* const* order) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && order[i + 1]->key == order[i]->key) continue;
      fn(*order[i]);
    }
  };
  if (n <= 32) {
    std::array<const json::Member*, 32> order;
    for (std::size_t i = 0; i < n; ++i) order[i] = &obj[i];
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), less);
    emit(order.data());
    return;
  }
  std::vector<const json::Member*> order;
  order.reserve(n);
  for (const auto& m : obj) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), less);
  emit(order.data());
}

void write_value(std::string& out, const json::Value& v, bool drop_signatures) {
  switch (v.kind()) {
    case json::Kind::null: out += "null"; return;
    case json::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case json::Kind::number: write_canonical_json_number(out, v.number_text()); return;
    case json::Kind::string: write_canonical_json_string(out, v.as_string()); return;
    case json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e, false);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::object: {
      out.push_back('{');
      bool first = true;
      for_each_sorted_member(v.as_object(), [&](const json::Member& m) {
        if (drop_signatures && (m.key == "signature" || m.key == "signature_pqc")) return;
        if (!first) out.push_back(',');
        first = false;
        write_canonical_json_string(out, m.key);
        out.push_back(':');
        write_value(out, m.value, false);
      });
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_canonical_json_number(std::string& buffer, std::string_view t) {
  std::size_t e = t.find_first_of("eE");
  if (e == std::string_view::npos) {
    // Integers are already plain decimal except for the spelling "-0".
    if (t == "-0") {
      buffer.push_back('0');
    } else {
      buffer += t;
    }
    return;
  }
  buffer.append(t.data(), e);
  buffer.push_back('e');
  if (e + 1 < t.size() && t[e + 1] != '+' && t[e + 1] != '-') buffer.push_back('+');
  buffer.append(t.data() + e + 1, t.size() - e - 1);
}

namespace {

// Whether the eight bytes at `p` are all printable ASCII other than '"' and
// '\\' (0x20..0x7E less 0x22 and 0x5C), i.e. copied as they are. Each test
// is the exact "some byte is zero" check on a transformed word.
bool plain_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if ((x & kHigh) != 0) return false;                          // 0x80 and above
  if (((x - kOnes * 0x20) & ~x & kHigh) != 0) return false;    // below 0x20 (every byte < 0x80 here)
  return !has_zero(x ^ (kOnes * 0x22)) && !has_zero(x ^ (kOnes * 0x5C)) && !has_zero(x ^ (kOnes * 0x7F));
}

}  // namespace

std::size_t canonical_json_plain_run(std::string_view s) {
  // Eight bytes at a time while no byte of a word needs a look.
  const std::size_t n = s.size();
  std::size_t run = 0;
  while (n - run >= 8 && plain_word(s.data() + run)) run += 8;
  while (run < n) {
    auto c = static_cast<unsigned char>(s[run]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
    ++run;
  }
  return run;
}

void write_canonical_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Printable ASCII other than '"' and '\\' is copied in runs.
    const std::size_t run = i + canonical_json_plain_run(s.substr(i));
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: append_u_escape(out, c);  // other controls and U+007F
      }
      continue;
    }
    std::uint32_t cp = decode_utf8(s, i);
    if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  out.push_back('"');
}

void write_canonical_json_value(std::string& buffer, const json::Value& value) {
  write_value(buffer, value, false);
}

Result<std::string, VerifyError> PythonJsonDumpsCanonicalizer::canonicalize_value(const json::Value& value) const {
  std::string out;
  out.reserve(256);
  write_value(out, value, false);
  return out;
}

Result<std::string, VerifyError> Rfc8785Canonicalizer::canonicalize_value(const json::Value& value) const {
  auto r = crypto::to_jcs_bytes(value);
  if (!r) return unexpected(VerifyError::make(VerifyErrorKind::CanonicalizationInternal, "jcs (rfc 8785): " + r.error().message()));
  return std::move(*r);
}

Result<std::string, VerifyError> canonicalize_envelope_for_signing(const json::Value& envelope) {
  // Writing the envelope while skipping the two top-level members gives the
  // same bytes as writing a copy without them, without the copy.
  std::string out;
  out.reserve(256);
  write_value(out, envelope, true);
  return out;
}

// ---------------------------------------------------------------------------
// Canonical value rules

namespace {

constexpr std::string_view kSection5 = "QJT \xC2\xA7" "0.5";
constexpr std::string_view kSection6 = "QJT \xC2\xA7" "0.6";
constexpr std::string_view kSection7 = "QJT \xC2\xA7" "0.7";
constexpr std::string_view kDash = " \xE2\x80\x94 ";

CanonicalValidationError timestamp_error(std::string_view value, std::string reason) {
  return CanonicalValidationError{CanonicalValidationErrorKind::Timestamp, shorten_for_diagnostic(value),
                                  std::move(reason), 0};
}

CanonicalValidationError hex_error(std::string_view value, std::string reason) {
  return CanonicalValidationError{CanonicalValidationErrorKind::Hex, shorten_for_diagnostic(value), std::move(reason), 0};
}

// The debug form of one character: in single quotes, with \' \\ \n \r \t \0
// and \u{hex} for control characters.
// The byte at `at` shown as the character with that byte's code point
// (0 to 255), quoted: a byte of a multi-byte character reads as its own
// Latin-1 character, not as the character it belongs to.
std::string debug_char(std::string_view s, std::size_t at) {
  const std::uint32_t cp = static_cast<unsigned char>(s[at]);
  std::string out = "'";
  switch (cp) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        out += "\\u{";
        if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
        out.push_back(kHex[cp & 0xF]);
        out.push_back('}');
      } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
  }
  out.push_back('\'');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool all_hex_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<void, CanonicalValidationError> check_member(std::string_view key, std::string_view text, UtcTime now,
                                                    MemberRules rules) {
  if (key == "valid_to" || key == "valid_from" || key == "revoked_at" || key == "asserted_at" ||
      key == "effective_at" || key == "scrub_timestamp") {
    return check_canonical_timestamp(text);
  }
  if (key == "signed_at") {
    auto r = check_canonical_timestamp(text);
    if (!r) return r;
    return check_signed_at_not_future(text, now, kSignedAtFutureLimitSeconds);
  }
  if (key.size() >= 3 && ends_with(key, "_at")) return check_canonical_timestamp(text);
  if (key.size() >= 4 && ends_with(key, "_hex")) return check_lowercase_hex(text);
  if (rules == MemberRules::envelope) {
    if (key.find("hash") != std::string_view::npos) return check_lowercase_hex(text);
    if (key.find("signature") != std::string_view::npos && all_hex_chars(text)) return check_lowercase_hex(text);
    return {};
  }
  if (key == "hash") return check_lowercase_hex(text);
  if (key == "signature" && all_hex_chars(text)) return check_lowercase_hex(text);
  return {};
}

}  // namespace

std::string_view kind_code(CanonicalValidationErrorKind kind) {
  switch (kind) {
    case CanonicalValidationErrorKind::Timestamp: return "canonicalization_timestamp";
    case CanonicalValidationErrorKind::Hex: return "canonicalization_hex";
    case CanonicalValidationErrorKind::SignedAtInFuture: return "signed_at_in_future";
  }
  return "canonicalization_timestamp";
}

std::string CanonicalValidationError::message() const {
  std::string out;
  switch (kind) {
    case CanonicalValidationErrorKind::Timestamp:
      out += kSection5;
      out += " invalid datetime: ";
      json::append_debug_quoted(value, out);
      out += kDash;
      out += reason;
      break;
    case CanonicalValidationErrorKind::Hex:
      out += kSection6;
      out += " invalid hex: ";
      json::append_debug_quoted(value, out);
      out += kDash;
      out += reason;
      break;
    case CanonicalValidationErrorKind::SignedAtInFuture:
      out += kSection7;
      out += " signed_at in future: ";
      json::append_debug_quoted(value, out);
      out += " (";
      out += std::to_string(seconds_ahead);
      out += "s ahead of now)";
      break;
  }
  return out;
}

std::string shorten_for_diagnostic(std::string_view text) {
  if (text.size() <= 128) return std::string(text);
  std::size_t i = 0;
  int chars = 0;
  for (; chars < 128 && i < text.size(); ++chars) decode_utf8(text, i);
  // More than 128 characters: the first 128 of them. Otherwise the text is
  // long only in bytes: its first 128 bytes, moved back to the start of the
  // character that byte 128 falls in, so no character is split.
  std::size_t cut = i;
  if (i >= text.size()) {
    cut = 128;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

Result<void, CanonicalValidationError> check_canonical_timestamp(std::string_view text) {
  if (text.size() != 24) {
    return unexpected(timestamp_error(
        text, "length " + std::to_string(text.size()) + " != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"));
  }
  if (text[23] != 'Z') {
    return unexpected(timestamp_error(
        text, "trailing character is not literal uppercase 'Z' (QJT \xC2\xA7" "0.5 forbids '+00:00' and 'z')"));
  }
  if (text[19] != '.') {
    return unexpected(timestamp_error(text, "expected '.' at position 19 (3 fractional digits required)"));
  }
  for (std::size_t p = 20; p <= 22; ++p) {
    if (text[p] < '0' || text[p] > '9') {
      return unexpected(timestamp_error(text, "non-digit at fractional position " + std::to_string(p)));
    }
  }
  if (!parse_rfc3339(text)) {
    return unexpected(timestamp_error(text, "RFC3339 parse failed (invalid calendar values?)"));
  }
  return {};
}

Result<void, CanonicalValidationError> check_signed_at_not_future(std::string_view text, UtcTime now,
                                                                  std::int64_t limit_seconds) {
  auto t = parse_rfc3339(text);
  if (!t) return unexpected(timestamp_error(text, "RFC3339 parse failed: " + t.error().message));
  // The difference as whole seconds plus a nanosecond part in [0, 1e9).
  std::int64_t ds = t->seconds - now.seconds;
  std::int64_t dn = static_cast<std::int64_t>(t->nanos) - static_cast<std::int64_t>(now.nanos);
  while (dn < 0) {
    dn += 1'000'000'000;
    --ds;
  }
  while (dn >= 1'000'000'000) {
    dn -= 1'000'000'000;
    ++ds;
  }
  if (ds > limit_seconds || (ds == limit_seconds && dn > 0)) {
    return unexpected(
        CanonicalValidationError{CanonicalValidationErrorKind::SignedAtInFuture, shorten_for_diagnostic(text), {}, ds});
  }
  return {};
}

Result<void, CanonicalValidationError> check_lowercase_hex(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    if (c >= 'A' && c <= 'F') {
      return unexpected(hex_error(text, "uppercase digit " + debug_char(text, i) + " at position " + std::to_string(i) +
                                            " (QJT \xC2\xA7" "0.6: hex MUST be lowercase)"));
    }
    return unexpected(hex_error(text, "non-hex character " + debug_char(text, i) + " at position " + std::to_string(i)));
  }
  if (text.size() % 2 != 0) {
    return unexpected(hex_error(text, "odd hex length " + std::to_string(text.size()) + " (not a whole-byte sequence)"));
  }
  return {};
}

Result<void, CanonicalValidationError> validate_canonical_value(const json::Value& value, UtcTime now,
                                                                MemberRules rules) {
  if (value.is_array()) {
    for (const auto& e : value.as_array()) {
      auto r = validate_canonical_value(e, now, rules);
      if (!r) return r;
    }
    return {};
  }
  if (!value.is_object()) return {};
  // The failure reported is that of the first failing member in key order;
  // it is found in one pass over the members as stored, with no sorted copy
  // of a large object (the first of equal keys wins, as in a stable sort).
  const json::Member* failed = nullptr;
  Result<void, CanonicalValidationError> first_failure;
  for (const json::Member& m : value.as_object()) {
    if (failed != nullptr && !(m.key < std::string_view(failed->key))) continue;
    auto r = m.value.is_string() ? check_member(m.key, m.value.as_string(), now, rules)
                                 : validate_canonical_value(m.value, now, rules);
    if (!r) {
      failed = &m;
      first_failure = std::move(r);
    }
  }
  return first_failure;
}

}  // namespace orvim::persist
