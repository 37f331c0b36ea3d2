// JSON value, reader and compact writer (see json.hpp and json_reader.hpp).
//
// Error positions. Every reading step reports where it stopped in one of two
// ways, chosen per step so that the texts match what peers and hosts expect:
//
//   | step                                   | message                              | position |
//   |----------------------------------------|--------------------------------------|----------|
//   | value expected, input ended            | EOF while parsing a value            | next     |
//   | value expected, other byte             | expected value                       | next     |
//   | literal misspelt / cut short           | expected ident / EOF while ... value | consumed |
//   | after a value, non-whitespace          | trailing characters                  | next     |
//   | opening a level past the limit         | recursion limit exceeded             | next     |
//   | array: bad separator / ',' then ']'     | expected `,` or `]` / trailing comma | next     |
//   | object: bad key / ':' / separator      | key must be a string / expected `:`  | next     |
//   | string: end of input                   | EOF while parsing a string           | consumed |
//   | string: raw control byte               | control character (...)              | consumed (the byte included) |
//   | string: bad escape / bad hex digits    | invalid escape                       | consumed |
//   | string: invalid UTF-8                  | invalid unicode code point           | after the closing quote |
//   | number: second leading zero, '.' w/o digit | invalid number                   | next     |
//   | number: bad byte after '-' or exponent | invalid number                       | consumed |
//
// "next" = just after the byte looked at but not consumed (end of input if
// none); "consumed" = just after the last consumed byte.
#include "base/json.hpp"
#include "base/json_debug.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <system_error>

#include "base/json_reader.hpp"

namespace orvim::json {

// ---------------------------------------------------------------------------
// Error texts

std::string_view message_of(JsonErrorCode code) {
  // The switch has no default label, so a compiler that checks enum coverage can point here when a
  // code is added. `data` maps to an empty text because such errors bring their own message
  // through JsonError::custom. The return after the switch covers a value that matches no
  // enumerator.
  switch (code) {
    case JsonErrorCode::eof_while_parsing_list: return "EOF while parsing a list";
    case JsonErrorCode::eof_while_parsing_object: return "EOF while parsing an object";
    case JsonErrorCode::eof_while_parsing_string: return "EOF while parsing a string";
    case JsonErrorCode::eof_while_parsing_value: return "EOF while parsing a value";
    case JsonErrorCode::expected_colon: return "expected `:`";
    case JsonErrorCode::expected_list_comma_or_end: return "expected `,` or `]`";
    case JsonErrorCode::expected_object_comma_or_end: return "expected `,` or `}`";
    case JsonErrorCode::expected_some_ident: return "expected ident";
    case JsonErrorCode::expected_some_value: return "expected value";
    case JsonErrorCode::invalid_escape: return "invalid escape";
    case JsonErrorCode::invalid_number: return "invalid number";
    case JsonErrorCode::number_out_of_range: return "number out of range";
    case JsonErrorCode::invalid_unicode_code_point: return "invalid unicode code point";
    case JsonErrorCode::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorCode::key_must_be_a_string: return "key must be a string";
    case JsonErrorCode::lone_leading_surrogate_in_hex_escape: return "lone leading surrogate in hex escape";
    case JsonErrorCode::trailing_comma: return "trailing comma";
    case JsonErrorCode::trailing_characters: return "trailing characters";
    case JsonErrorCode::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case JsonErrorCode::recursion_limit_exceeded: return "recursion limit exceeded";
    case JsonErrorCode::data: return "";
  }
  return "";
}

// Gives a stable identifier for programs to compare, while message_of gives the text for people.
// Each string repeats its enumerator's name, so renaming an enumerator does not change what
// callers see unless the string is edited too. A value outside the enumeration falls back to
// "data".
std::string_view kind_code(JsonErrorCode code) {
  switch (code) {
    case JsonErrorCode::eof_while_parsing_list: return "eof_while_parsing_list";
    case JsonErrorCode::eof_while_parsing_object: return "eof_while_parsing_object";
    case JsonErrorCode::eof_while_parsing_string: return "eof_while_parsing_string";
    case JsonErrorCode::eof_while_parsing_value: return "eof_while_parsing_value";
    case JsonErrorCode::expected_colon: return "expected_colon";
    case JsonErrorCode::expected_list_comma_or_end: return "expected_list_comma_or_end";
    case JsonErrorCode::expected_object_comma_or_end: return "expected_object_comma_or_end";
    case JsonErrorCode::expected_some_ident: return "expected_some_ident";
    case JsonErrorCode::expected_some_value: return "expected_some_value";
    case JsonErrorCode::invalid_escape: return "invalid_escape";
    case JsonErrorCode::invalid_number: return "invalid_number";
    case JsonErrorCode::number_out_of_range: return "number_out_of_range";
    case JsonErrorCode::invalid_unicode_code_point: return "invalid_unicode_code_point";
    case JsonErrorCode::control_character_while_parsing_string: return "control_character_while_parsing_string";
    case JsonErrorCode::key_must_be_a_string: return "key_must_be_a_string";
    case JsonErrorCode::lone_leading_surrogate_in_hex_escape: return "lone_leading_surrogate_in_hex_escape";
    case JsonErrorCode::trailing_comma: return "trailing_comma";
    case JsonErrorCode::trailing_characters: return "trailing_characters";
    case JsonErrorCode::unexpected_end_of_hex_escape: return "unexpected_end_of_hex_escape";
    case JsonErrorCode::recursion_limit_exceeded: return "recursion_limit_exceeded";
    case JsonErrorCode::data: return "data";
  }
  return "data";
}

// Always prints the position, even 0 and 0 for an error that has none, which JsonError::text
// leaves out. The message goes through append_debug_quoted, so quotes and control bytes in it are
// escaped. Example: Error("expected value", line: 1, column: 3).
std::string debug_text(const JsonError& e) {
  std::string out = "Error(";
  append_debug_quoted(e.message, out);
  out += ", line: " + std::to_string(e.line) + ", column: " + std::to_string(e.column) + ")";
  return out;
}

std::string JsonError::text() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// The message is fixed by the code through message_of. Callers supply a position already worked
// out by Reader::position_of.
JsonError JsonError::syntax(JsonErrorCode code, std::size_t line, std::size_t column) {
  return JsonError{code, std::string(message_of(code)), line, column};
}

// Leaves line and column at 0, the mark for "no position yet". Reader::fix_position fills them in
// later if the error arose while reading text.
JsonError JsonError::custom(std::string message) {
  return JsonError{JsonErrorCode::data, std::move(message), 0, 0};
}

// ---------------------------------------------------------------------------
// Numbers

bool is_valid_number_text(std::string_view t) {
  // Walks the JSON number grammar once with `i` as the cursor: optional minus, integer part,
  // optional fraction, optional exponent. The `digit` helper checks the bound itself, so empty
  // text and text cut off after '-', '.' or 'e' fail without reading past the end.
  std::size_t i = 0, n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero must stand alone. For "01" the cursor stops at 1 while the length is 2, so the
  // final comparison rejects the text.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  // Anything left over, such as the "x" in "12x" or a trailing space, makes the text invalid.
  return i == n;
}

namespace {

// Reads number text as binary64, correctly rounded. Overflow gives nullopt;
// underflow gives a zero of the text's sign.
std::optional<double> text_to_double(std::string_view t) {
  double d = 0.0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc() && p == t.data() + t.size()) {
    // std::from_chars also accepts words such as "inf" and "nan", which are not numbers in JSON,
    // so a successful conversion still has to be finite.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  // from_chars reports overflow and underflow with the same error code and leaves `d` unmodified,
  // so the text itself has to be examined to tell them apart.
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit.
    bool neg = !t.empty() && t[0] == '-';
    std::size_t i = neg ? 1 : 0;
    // `int_digits` counts the integer digits from the first non-zero one on, so leading zeros do
    // not inflate the size. `lead_frac_zeros` counts the zeros after the point before the first
    // significant digit, and matters only when the integer part is all zeros.
    long long int_digits = 0, lead_frac_zeros = 0;
    bool seen_nonzero = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (t[i] != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (!seen_nonzero) {
          if (t[i] == '0') {
            ++lead_frac_zeros;
          } else {
            seen_nonzero = true;
          }
        }
      }
    }
    long long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      bool eneg = false;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
      for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        // Stops accumulating once the exponent reaches 1000000000, so an exponent of any length
        // cannot overflow `exp`. By then the value is far outside the range of a double and
        // further digits would not alter its sign.
        if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
      }
      if (eneg) exp = -exp;
    }
    // With no significant digit the value is zero whatever the exponent says, so "0e999" must not
    // be taken for an overflow.
    if (!seen_nonzero) return neg ? -0.0 : 0.0;
    // The place of the first significant digit relative to the decimal point, with the exponent
    // applied. "1e400" gives 1 + 400 = 401, an overflow. "0.001e-400" gives -400 - 2 = -402, an
    // underflow. Out-of-range values lie far from 1 on either side, so the sign alone decides.
    long long magnitude = int_digits > 0 ? int_digits + exp : exp - lead_frac_zeros;
    if (magnitude > 0) return std::nullopt;
    return neg ? -0.0 : 0.0;
  }
  // Reached when the text is no number for from_chars or when it stopped before the end of the
  // text.
  return std::nullopt;
}

}  // namespace

// Picks the narrowest reading that holds the number: unsigned for non-negative integers, signed
// for negative ones, otherwise a double. The text must not be empty, since its first character is
// read without a check. Callers should look at `form` before using `u`, `i` or `f`, because only
// the matching member is filled.
NumberReading read_number(std::string_view t) {
  NumberReading r;
  // Any '.', 'e' or 'E' makes the number floating, even if its value is whole: "1.0" and "1e2"
  // never become integers.
  bool integral = t.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    if (t[0] != '-') {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
      // An integer too large for 64 bits fails here and falls through to the double reading.
      // 18446744073709551615 stays unsigned, while 18446744073709551616 becomes floating and may
      // lose precision.
      if (ec == std::errc() && p == t.data() + t.size()) {
        r.form = NumberReading::Form::unsigned_int;
        r.u = u;
        return r;
      }
    } else if (t != "-0") {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (ec == std::errc() && p == t.data() + t.size()) {
        r.form = NumberReading::Form::signed_int;
        r.i = i;
        return r;
      }
    }
  }
  auto d = text_to_double(t);
  if (!d) {
    r.form = NumberReading::Form::out_of_range;
    return r;
  }
  r.form = NumberReading::Form::floating;
  r.f = *d;
  return r;
}

namespace {

// Shortest round-trip digits of a finite non-zero |d|, and the decimal
// exponent of the first digit (d = 0.d1d2... x 10^(exp10 + 1)).
struct Shortest {
  // 17 significant digits are enough to round-trip any binary64 value, so 20 bytes hold every
  // digit sequence to_chars yields here. The array is not zero-terminated; `len` says how much of
  // it counts.
  char digits[20];
  int len;
  int exp10;
};

// Lets std::to_chars find the shortest digits that read back as the same F, then takes its
// scientific form apart. For 1234.5 the buffer holds "1.2345e+03", which gives the digits 12345,
// len 5 and exp10 3. F matters: the same value as a float may need fewer digits than as a double.
template <class F>
Shortest shortest_digits(F d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  (void)ec;
  Shortest s{};
  const char* q = buf;
  // Collects the mantissa digits and skips the point. The loop ends with `q` on the 'e', which the
  // exponent parsing below relies on.
  for (; q < p && *q != 'e'; ++q) {
    if (*q >= '0' && *q <= '9') s.digits[s.len++] = *q;
  }
  // Trailing zeros cannot occur in shortest output except for the digit "0".
  while (s.len > 1 && s.digits[s.len - 1] == '0') --s.len;
  int e = 0;
  // from_chars accepts a minus but not a plus, so a '+' after the 'e' is stepped over first.
  std::from_chars(q + 1 + (q[1] == '+'), p, e);
  s.exp10 = e;
  return s;
}

// Positional when the exponent of the first digit lies in [lowest, highest].
template <class F>
std::string format_float_impl(F d, bool plus_in_exponent, int lowest, int highest) {
  // Zero is handled before the digits are taken, since its exponent carries no meaning. signbit is
  // needed to keep the sign, because -0.0 compares equal to 0.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string out;
  if (d < 0) out.push_back('-');
  Shortest s = shortest_digits(d);
  int n = s.len;
  int e = s.exp10;
  // Three positional layouts follow, depending on where the point falls among the `n` digits. The
  // bounds are inclusive.
  if (e >= lowest && e <= highest) {
    // The digits end at or before the point: pad with zeros and add ".0" so the text still reads
    // as floating. For 100.0, n is 1 and e is 2, giving "1", "00" and ".0".
    if (n <= e + 1) {
      out.append(s.digits, n);
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out += ".0";
    } else if (e < 0) {
      // The value is below 1, so -e - 1 zeros go between the point and the digits. For 0.0015 the
      // digits are 15 and e is -3, giving "0." + "00" + "15".
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(s.digits, n);
    } else {
      // The point falls inside the digits, after e + 1 of them. For 12.5 the digits are 125 and e
      // is 1, giving "12" + "." + "5".
      out.append(s.digits, e + 1);
      out.push_back('.');
      out.append(s.digits + e + 1, n - e - 1);
    }
    return out;
  }
  // Exponent form: one digit, a point only if more digits follow, then the exponent without
  // leading zeros. 1e16 becomes "1e+16" or "1e16" depending on `plus_in_exponent`, and 1.5e-7
  // becomes "1.5e-7" either way.
  out.push_back(s.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(s.digits + 1, n - 1);
  }
  out.push_back('e');
  if (e < 0) {
    out.push_back('-');
  } else if (plus_in_exponent) {
    out.push_back('+');
  }
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

}  // namespace

// The three wrappers differ only in the plus sign and in the exponent range written positionally.
// With 15 as the upper bound 1e15 prints as "1000000000000000.0" and 1e16 as "1e+16".
std::string format_double(double value) { return format_float_impl(value, true, -5, 15); }
std::string format_double_for_message(double value) { return format_float_impl(value, false, -5, 15); }
std::string format_float(float value) { return format_float_impl(value, true, -6, 12); }

// ---------------------------------------------------------------------------
// Value

void Value::init_string(std::string_view s) {
  ::new (static_cast<void*>(b_)) String(s);
  // The String is built in place in `b_` without destroying what was there. The value must
  // therefore hold nothing that needs freeing, as a fresh or null Value does. The kind is set
  // last, once the String exists, so a constructor that throws does not leave the value claiming
  // one.
  set_kind(Kind::string);
}

void Value::init_number(std::string_view t) {
  ::new (static_cast<void*>(b_)) String(t);
  // Same precondition as init_string. The text is stored as given, with no check that it is a
  // number.
  set_kind(Kind::number);
}

void Value::copy_from(const Value& other) {
  // Builds a copy over the raw storage and does not destroy earlier content, so the target must
  // own nothing at this point. Arrays and objects copy their elements, which brings nested values
  // back through here.
  switch (other.kind()) {
    case Kind::number:
    case Kind::string:
      ::new (static_cast<void*>(b_)) String(other.text());
      // Numbers and strings share one representation, so the kind is taken from the source to keep
      // them apart.
      set_kind(other.kind());
      return;
    case Kind::array:
      ::new (static_cast<void*>(b_)) Array(other.as_array());
      set_kind(Kind::array);
      return;
    case Kind::object:
      ::new (static_cast<void*>(b_)) Object(other.as_object());
      set_kind(Kind::object);
      return;
    default: break;
  }
  // Plain bytes: null, boolean.
  std::memcpy(b_, other.b_, sizeof b_);
}

Value Value::boolean(bool b) {
  Value v;
  v.b_[0] = b ? 1 : 0;
  v.set_kind(Kind::boolean);
  return v;
}

namespace {

// The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters, so 24
// bytes always suffice and the error code needs no check. The returned view points into `buf` and
// must be used while the caller's buffer is alive.
template <class Int>
std::string_view integer_text(Int n, char (&buf)[24]) {
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

Value Value::from_i64(std::int64_t n) {
  char buf[24];
  Value v;
  v.init_number(integer_text(n, buf));
  return v;
}

Value Value::from_u64(std::uint64_t n) {
  char buf[24];
  Value v;
  v.init_number(integer_text(n, buf));
  return v;
}

Value Value::from_double(double d) {
  // JSON has no notation for infinities or NaN, so they become null instead of text that no reader
  // would accept.
  if (!std::isfinite(d)) return Value();
  return number_unchecked(format_double(d));
}

// The checked way to make a number from text. The spelling is kept exactly, so "1.50" stays "1.50"
// when written out again.
std::optional<Value> Value::number_from_text(std::string_view text) {
  if (!is_valid_number_text(text)) return std::nullopt;
  Value v;
  v.init_number(text);
  return v;
}

// The caller vouches that the text follows the number grammar. write_compact emits it verbatim, so
// a bad text here would yield output that is not JSON.
Value Value::number_unchecked(std::string text) {
  Value v;
  v.init_number(text);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.init_string(s);
  return v;
}

Value Value::array() { return array(Array{}); }
Value Value::object() { return object(Object{}); }

Value Value::array(Array a) {
  Value v;
  ::new (static_cast<void*>(v.b_)) Array(std::move(a));
  v.set_kind(Kind::array);
  return v;
}

Value Value::object(Object o) {
  Value v;
  ::new (static_cast<void*>(v.b_)) Object(std::move(o));
  v.set_kind(Kind::object);
  return v;
}

void Value::assign_string(std::string_view s) {
  // A null value owns nothing, so the text can be built directly in place. This is the path the
  // reader takes for each new element and member.
  if (kind() == Kind::null) {
    init_string(s);
    return;
  }
  // `s` may view this value's own text: build the new value first.
  Value fresh;
  fresh.init_string(s);
  *this = std::move(fresh);
}

void Value::assign_number_text(std::string_view text) {
  if (kind() == Kind::null) {
    init_number(text);
    return;
  }
  Value fresh;
  fresh.init_number(text);
  *this = std::move(fresh);
}

void Value::assign_bool(bool b) {
  // The old content is released before its storage is overwritten. Unlike the two text setters, no
  // temporary is needed, because the argument is a plain bool that cannot refer to this value's
  // own storage.
  destroy();
  b_[0] = b ? 1 : 0;
  set_kind(Kind::boolean);
}

// Works on the stored text, so the answer is exact or absent, never rounded. "1.0" and "1e2" give
// nullopt although their values are whole, and so does an integer outside the 64-bit signed range.
// "-0" gives 0.
std::optional<std::int64_t> Value::to_i64() const {
  if (kind() != Kind::number) return std::nullopt;
  std::string_view t = number_text();
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return i;
}

std::optional<std::uint64_t> Value::to_u64() const {
  if (kind() != Kind::number) return std::nullopt;
  std::string_view t = number_text();
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  // from_chars takes no minus sign for an unsigned type, so "-0" needs its own case to count as
  // zero. Other negative numbers fail the conversion below.
  if (t == "-0") return 0;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return u;
}

// Unlike the integer readings this one may round. A number too large for a double gives nullopt,
// and one too small gives a zero with the text's sign.
std::optional<double> Value::to_double() const {
  if (kind() != Kind::number) return std::nullopt;
  return text_to_double(number_text());
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  const Object& obj = as_object();
  // Searches from the back so that the last of several equal keys wins, matching what
  // dedupe_keep_last and write_compact_sorted keep. Each lookup is linear in the number of
  // members.
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Shares the const search. Casting the const away is sound because this overload is only called
  // on a non-const value.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

void Value::set(String key, Value v) {
  // A caller must make sure the value is an object. The assert is absent in builds with NDEBUG,
  // where nothing else checks the kind.
  assert(kind() == Kind::object);
  Object& obj = as_object();
  auto first = std::find_if(obj.begin(), obj.end(), [&](const Member& m) { return m.key == key; });
  if (first == obj.end()) {
    obj.push_back(Member{std::move(key), std::move(v)});
    return;
  }
  // The member keeps its place and later members with the same key are removed, so the key occurs
  // once afterwards. Setting a to 9 in a:1, b:2, a:3 leaves a:9, b:2.
  first->value = std::move(v);
  obj.erase(std::remove_if(first + 1, obj.end(), [&](const Member& m) { return m.key == key; }), obj.end());
}

bool Value::erase(std::string_view key) {
  if (kind() != Kind::object) return false;
  Object& obj = as_object();
  // Takes out each member with this key, not just one, so find returns nullptr afterwards. The
  // order of the rest is unchanged.
  auto end = std::remove_if(obj.begin(), obj.end(), [&](const Member& m) { return m.key == key; });
  bool found = end != obj.end();
  obj.erase(end, obj.end());
  return found;
}

std::ostream& operator<<(std::ostream& os, const String& s) { return os << s.view(); }

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::null: return true;
    case Kind::boolean: return a.as_bool() == b.as_bool();
    // Numbers compare by spelling, not by value: 1.0 and 1 are different, and so are 100 and 1e2.
    // Compare the results of to_double where numeric equality is wanted.
    case Kind::number: return a.number_text() == b.number_text();
    case Kind::string: return a.as_string() == b.as_string();
    case Kind::array: return a.as_array() == b.as_array();
    case Kind::object: return a.as_object() == b.as_object();
  }
  return false;
}

namespace {

// Keeps one member per key: the position of the first, the value of the last.
void dedupe_keep_last(Object& obj) {
  const std::size_t n = obj.size();
  if (n < 2) return;
  // Small objects are checked pairwise first, at most 120 comparisons for 16 members, so the usual
  // case without repeats returns without allocating the index and flag vectors.
  if (n <= 16) {
    bool any = false;
    for (std::size_t i = 1; i < n && !any; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (obj[i].key == obj[j].key) {
          any = true;
          break;
        }
      }
    }
    if (!any) return;
  }
  std::vector<std::uint32_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
  // Sorts positions rather than members, so the object keeps its order. The sort must be stable:
  // within a run of equal keys the positions then stay ascending, and the code below relies on
  // that to know the first and the last. Keys a, b, a, c, a give 0, 2, 4, 1, 3.
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t x, std::uint32_t y) { return obj[x].key < obj[y].key; });
  std::vector<bool> drop(n, false);
  bool any = false;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && obj[idx[j]].key == obj[idx[i]].key) ++j;
    // A run longer than one is a repeated key. In the example the run 0, 2, 4 moves the value of
    // member 4 into member 0 and marks 2 and 4 for dropping, which leaves a, b, c with the last
    // value of a.
    if (j - i > 1) {
      any = true;
      // idx[i] is the first occurrence, idx[j-1] the last.
      obj[idx[i]].value = std::move(obj[idx[j - 1]].value);
      for (std::size_t k = i + 1; k < j; ++k) drop[idx[k]] = true;
    }
    i = j;
  }
  if (!any) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (drop[r]) continue;
    // Closes the gaps by shifting kept members down in their original order. The test avoids
    // moving a member onto itself.
    if (w != r) obj[w] = std::move(obj[r]);
    ++w;
  }
  obj.resize(w);
}

void sort_object(Object& obj) {
  // Duplicates must go first. std::sort is not stable, so with equal keys still present it would
  // be undefined which value ends up last.
  dedupe_keep_last(obj);
  std::sort(obj.begin(), obj.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
}

}  // namespace

// Returns the key of the earliest member that repeats a previous one, or nullopt. Both branches
// give the same answer; they differ only in cost. The view points into `obj` and is valid only
// while that key stays in place unchanged.
std::optional<std::string_view> find_duplicate_key(const Object& obj) {
  const std::size_t n = obj.size();
  if (n < 2) return std::nullopt;
  if (n <= 16) {
    // `i` runs in input order and is compared with the members before it, so the first hit is the
    // earliest repeat.
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (obj[i].key == obj[j].key) return std::string_view(obj[i].key);
      }
    }
    return std::nullopt;
  }
  std::vector<std::uint32_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t x, std::uint32_t y) { return obj[x].key < obj[y].key; });
  // The repeat that comes first in input order.
  std::optional<std::uint32_t> best;
  for (std::size_t i = 1; i < n; ++i) {
    // After the stable sort a position whose left neighbour has the same key is a repeat, and the
    // smallest such position is wanted. With keys b, a, a, b the repeats are members 2 and 3, so
    // the answer is "a", although the sorted order is scanned by key.
    if (obj[idx[i]].key == obj[idx[i - 1]].key && (!best || idx[i] < *best)) best = idx[i];
  }
  if (best) return std::string_view(obj[*best].key);
  return std::nullopt;
}

void sort_keys(Value& v) {
  // Recurses through arrays and objects, so stack use grows with the nesting depth. Scalars are
  // left alone.
  if (v.is_array()) {
    for (auto& e : v.as_array()) sort_keys(e);
  } else if (v.is_object()) {
    // The object is sorted before its members are visited, which also removes repeated keys, so no
    // work goes into values that are about to be dropped.
    sort_object(v.as_object());
    for (auto& m : v.as_object()) sort_keys(m.value);
  }
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Bytes that end an unescaped run inside a string: '"', '\\' and controls.
struct StopTable {
  bool stop[256];
  // The array starts all false and is filled at compile time. Bytes from 0x80 up are not stops:
  // they run through as part of the text, and parse_str checks the encoding once the whole string
  // is known.
  constexpr StopTable() : stop() {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

// Returns -1 for a byte that is no hex digit, which decode_hex_escape turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. U+20AC takes the third branch and gives E2 82 AC.
// Nothing here rejects surrogates or values above 0x10FFFF; parse_unicode_escape passes neither.
void push_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


}  // namespace

namespace {

// The index of the first byte at or after `i` that ends an unescaped run
// ('"', '\\' or a control byte), or in.size(). Eight bytes at a time: a
// word has such a byte iff one of its bytes is below 0x20 or equals 0x22 or
// 0x5C (classic has-zero-byte bit tricks).
std::size_t skip_plain(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // `i` must not exceed the size, or the unsigned subtraction would wrap. The memcpy below allows
  // a word to be read from any alignment.
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    // XOR with a repeated character turns each byte equal to it into zero, which reduces "contains
    // a quote" to "contains a zero byte". The backslash is treated the same way.
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t slash = w ^ (kOnes * '\\');
    std::uint64_t t = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    // The test says only that some byte in the word stops the run, not which one, since borrows
    // can mark higher bytes as well. The byte loop below finds the exact place, and also handles a
    // tail shorter than eight bytes.
    if (t & kHigh) break;
    i += 8;
  }
  while (i < n && !kStop.stop[static_cast<unsigned char>(in[i])]) ++i;
  return i;
}

}  // namespace

Reader::Position Reader::position_of(std::size_t index) const {
  std::string_view before = in_.substr(0, index);
  std::size_t last_nl = before.rfind('\n');
  std::size_t start_of_line = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  return Position{line, index - start_of_line};
}

JsonError Reader::error_at(std::size_t index, JsonErrorCode code) const {
  Position p = position_of(index);
  return JsonError::syntax(code, p.line, p.column);
}

// The "consumed" position of the table at the top: the byte at fault has already been stepped
// over.
JsonError Reader::error(JsonErrorCode code) const { return error_at(pos_, code); }

// The "next" position: one past the byte that was looked at but not eaten. The minimum keeps it
// within the input when there is no such byte.
JsonError Reader::peek_error(JsonErrorCode code) const { return error_at(std::min(in_.size(), pos_ + 1), code); }

JsonError Reader::fix_position(JsonError e) const {
  // Only errors without a position are changed, so one that already names the place of a nested
  // failure is not overwritten by the reader's current place.
  if (e.line == 0) {
    Position p = position_of(pos_);
    e.line = p.line;
    e.column = p.column;
  }
  return e;
}

// Matches the rest of a literal whose first letter the caller has eaten, so "null" is checked as
// "ull". The wrong byte is consumed before the error is made: "nux" reports column 3. What follows
// the literal is left for the next step to judge.
Result<void, JsonError> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return unexpected(error(JsonErrorCode::eof_while_parsing_value));
    char c = in_[pos_++];
    if (c != expected) return unexpected(error(JsonErrorCode::expected_some_ident));
  }
  return {};
}

Result<std::uint16_t, JsonError> Reader::decode_hex_escape() {
  // With fewer than four bytes left the escape cannot be complete. The rest is consumed so that
  // the error points at the end of the input.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return unexpected(error(JsonErrorCode::eof_while_parsing_string));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(in_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    // Masking turns the -1 of a bad digit into 15, so `v` stays non-negative and the shift well
    // defined. The value is discarded anyway once `ok` is false.
    v = (v << 4) | (h & 0xF);
  }
  // All four bytes are consumed before the check, so the error position is the same whichever
  // digit was bad.
  pos_ += 4;
  if (!ok) return unexpected(error(JsonErrorCode::invalid_escape));
  return static_cast<std::uint16_t>(v);
}

Result<void, JsonError> Reader::parse_unicode_escape(std::string& scratch) {
  auto first = decode_hex_escape();
  if (!first) return unexpected(std::move(first.error()));
  std::uint32_t n = *first;
  // A trailing surrogate cannot come first, as it only has meaning after a leading one.
  if (n >= 0xDC00 && n <= 0xDFFF) return unexpected(error(JsonErrorCode::lone_leading_surrogate_in_hex_escape));
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(n, scratch);
    return {};
  }
  // A leading surrogate: a trailing one must follow as "\uXXXX".
  if (pos_ >= in_.size()) return unexpected(error(JsonErrorCode::eof_while_parsing_string));
  if (in_[pos_] != '\\') {
    // The unexpected byte is consumed so the reported position includes it, here and after the
    // second check for 'u'.
    ++pos_;
    return unexpected(error(JsonErrorCode::unexpected_end_of_hex_escape));
  }
  ++pos_;
  if (pos_ >= in_.size()) return unexpected(error(JsonErrorCode::eof_while_parsing_string));
  if (in_[pos_] != 'u') {
    ++pos_;
    return unexpected(error(JsonErrorCode::unexpected_end_of_hex_escape));
  }
  ++pos_;
  auto second = decode_hex_escape();
  if (!second) return unexpected(std::move(second.error()));
  std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return unexpected(error(JsonErrorCode::lone_leading_surrogate_in_hex_escape));
  // Each half carries ten bits, and the pair counts from 0x10000. For D83D DE00 the halves are
  // 0x3D and 0x200, which combine to 0xF600 and give U+1F600.
  push_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, scratch);
  return {};
}

// The caller has already eaten the backslash. The decoded bytes are appended to `scratch`, which
// holds the string read so far.
Result<void, JsonError> Reader::parse_escape(std::string& scratch) {
  if (pos_ >= in_.size()) return unexpected(error(JsonErrorCode::eof_while_parsing_string));
  char c = in_[pos_++];
  switch (c) {
    case '"': scratch.push_back('"'); break;
    case '\\': scratch.push_back('\\'); break;
    case '/': scratch.push_back('/'); break;
    case 'b': scratch.push_back('\b'); break;
    case 'f': scratch.push_back('\f'); break;
    case 'n': scratch.push_back('\n'); break;
    case 'r': scratch.push_back('\r'); break;
    case 't': scratch.push_back('\t'); break;
    case 'u': return parse_unicode_escape(scratch);
    default: return unexpected(error(JsonErrorCode::invalid_escape));
  }
  return {};
}

// Starts just after the opening quote and ends just after the closing one. Without escapes the
// result views the input itself and nothing is copied; with escapes it views `scratch`. A caller
// must therefore use or copy the result before `scratch` is used again.
Result<std::string_view, JsonError> Reader::parse_str(std::string& scratch) {
  scratch.clear();
  bool escaped = false;
  std::size_t start = pos_;
  const std::size_t n = in_.size();
  for (;;) {
    pos_ = skip_plain(in_, pos_);
    if (pos_ == n) return unexpected(error(JsonErrorCode::eof_while_parsing_string));
    char c = in_[pos_];
    if (c == '"') {
      std::string_view result;
      if (!escaped) {
        // No escape was seen, so the raw bytes are the string.
        result = in_.substr(start, pos_ - start);
      } else {
        scratch.append(in_.data() + start, pos_ - start);
        result = scratch;
      }
      // The closing quote is consumed before the UTF-8 check, which is why that error is placed
      // after the quote and not at the bad byte.
      ++pos_;
      // Escapes only ever add valid UTF-8, so checking the result checks the
      // raw runs.
      if (!is_valid_utf8(result)) return unexpected(error(JsonErrorCode::invalid_unicode_code_point));
      return result;
    }
    if (c == '\\') {
      // Saves the plain bytes before the escape, then the escape's own bytes follow. In a\nb the
      // run "a" is copied, the newline is added, and `start` moves to "b", which is copied at the
      // closing quote.
      scratch.append(in_.data() + start, pos_ - start);
      escaped = true;
      ++pos_;
      auto r = parse_escape(scratch);
      if (!r) return unexpected(std::move(r.error()));
      start = pos_;
      continue;
    }
    ++pos_;
    return unexpected(error(JsonErrorCode::control_character_while_parsing_string));
  }
}

Result<void, JsonError> Reader::ignore_escape() {
  if (pos_ >= in_.size()) return unexpected(error(JsonErrorCode::eof_while_parsing_string));
  char c = in_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return {};
    case 'u': {
      auto r = decode_hex_escape();
      if (!r) return unexpected(std::move(r.error()));
      return {};
    }
    default: return unexpected(error(JsonErrorCode::invalid_escape));
  }
}

// Finds the end of a string without building it. The UTF-8 check of parse_str is not made here, so
// a caller that needs it takes the `checked_skips_` path of ignore_value.
Result<void, JsonError> Reader::ignore_str() {
  const std::size_t n = in_.size();
  for (;;) {
    pos_ = skip_plain(in_, pos_);
    if (pos_ == n) return unexpected(error(JsonErrorCode::eof_while_parsing_string));
    char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      auto r = ignore_escape();
      if (!r) return unexpected(std::move(r.error()));
      continue;
    }
    return unexpected(error(JsonErrorCode::control_character_while_parsing_string));
  }
}

// `cut_off` is what a number the input ends inside reports: the end of input
// when a value is read, "invalid number" throughout when one is skipped.
Result<std::string_view, JsonError> Reader::scan_number_text(JsonErrorCode cut_off) {
  // The first byte has not been consumed yet, unlike with strings and literals. The result views
  // the input. Scanning stops at the first byte that cannot continue the number, so "12abc" yields
  // "12" and the following step reports the rest.
  const std::size_t start = pos_;
  const std::size_t n = in_.size();
  auto is_digit = [&](std::size_t k) { return k < n && in_[k] >= '0' && in_[k] <= '9'; };
  if (pos_ < n && in_[pos_] == '-') ++pos_;
  if (pos_ >= n) return unexpected(error(cut_off));
  char c = in_[pos_++];
  if (c == '0') {
    // "01" is refused at its second digit. That digit is only looked at, hence peek_error.
    if (is_digit(pos_)) return unexpected(peek_error(JsonErrorCode::invalid_number));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(pos_)) ++pos_;
  } else {
    return unexpected(error(JsonErrorCode::invalid_number));
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (!is_digit(pos_)) {
      // A point needs a digit after it. "1.x" is an invalid number, while "1." at the end of the
      // input reports whatever the caller chose for a number cut short.
      return unexpected(peek_error(pos_ < n ? JsonErrorCode::invalid_number : cut_off));
    }
    while (is_digit(pos_)) ++pos_;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return unexpected(error(cut_off));
    char d = in_[pos_++];
    if (d < '0' || d > '9') return unexpected(error(JsonErrorCode::invalid_number));
    while (is_digit(pos_)) ++pos_;
  }
  return in_.substr(start, pos_ - start);
}

Result<std::string_view, JsonError> Reader::scan_number() {
  return scan_number_text(JsonErrorCode::eof_while_parsing_value);
}

Result<void, JsonError> Reader::ignore_number() {
  auto t = scan_number_text(JsonErrorCode::invalid_number);
  if (!t) return unexpected(std::move(t.error()));
  return {};
}

Result<void, JsonError> Reader::ignore_value() {
  // With `checked_skips_` the value is read in full and thrown away, so the encoding, surrogate
  // and depth checks apply to skipped parts too. Keeping duplicates spares a pass over members
  // that are discarded anyway.
  if (checked_skips_) {
    ReadOptions all;
    all.duplicates = DuplicateKeys::keep_all;
    Value dropped;
    return parse_value_into(dropped, all);
  }
  // Open brackets of the enclosing levels, innermost last.
  std::vector<char> stack;
  // The innermost open bracket is held here while a value is read, and only the levels outside it
  // lie on `stack`. The loop replaces recursion, so deep nesting costs one byte of heap per level
  // and no call stack. Each round reads one scalar or opening bracket, then handles the separators
  // and closing brackets after it.
  char enclosing = 0;
  for (;;) {
    int peek = parse_whitespace();
    if (peek < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_value));
    char frame = 0;
    switch (peek) {
      case 'n':
      case 't':
      case 'f': {
        eat();
        auto r = parse_ident(peek == 'n' ? "ull" : peek == 't' ? "rue" : "alse");
        if (!r) return r;
        break;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        auto r = ignore_number();
        if (!r) return r;
        break;
      }
      case '"': {
        eat();
        auto r = ignore_str();
        if (!r) return r;
        break;
      }
      case '[':
      case '{':
        // Opening a level pushes the one around it. `frame` then becomes the new innermost level.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(peek);
        break;
      default: return unexpected(peek_error(JsonErrorCode::expected_some_value));
    }
    bool accept_comma;
    if (frame) {
      // Right after an opening bracket a comma is not allowed, but the matching closing bracket
      // is, which accepts empty arrays and objects.
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      // A scalar with no open level around it was the whole value.
      return {};
    }
    for (;;) {
      int b = parse_whitespace();
      if (b == ',' && accept_comma) {
        eat();
        break;
      }
      if ((b == ']' && frame == '[') || (b == '}' && frame == '{')) {
        eat();
        // An empty stack means the bracket just closed was the outermost one. Otherwise the level
        // around it continues, and since it now has a complete element, a comma may follow. For
        // [[1]] the inner ']' pops the outer '[' and the second ']' returns.
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (b < 0) {
        return unexpected(peek_error(frame == '[' ? JsonErrorCode::eof_while_parsing_list
                                                  : JsonErrorCode::eof_while_parsing_object));
      }
      if (accept_comma) {
        return unexpected(peek_error(frame == '[' ? JsonErrorCode::expected_list_comma_or_end
                                                  : JsonErrorCode::expected_object_comma_or_end));
      }
      break;
    }
    // In an object a key and its colon come before the next value, both after '{' and after a
    // comma.
    if (frame == '{') {
      int b = parse_whitespace();
      if (b < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_object));
      if (b != '"') return unexpected(peek_error(JsonErrorCode::key_must_be_a_string));
      eat();
      auto r = ignore_str();
      if (!r) return r;
      b = parse_whitespace();
      if (b < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_object));
      if (b != ':') return unexpected(peek_error(JsonErrorCode::expected_colon));
      eat();
    }
    enclosing = frame;
  }
}

// Says whether another element follows and moves up to its first byte. `first` must be true when
// an array begins and is cleared here; afterwards a comma is required before each element. The
// closing bracket is seen but not eaten, which is left to end_seq.
Result<bool, JsonError> Reader::has_next_element(bool& first) {
  int b = parse_whitespace();
  if (b < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_list));
  if (b == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (b == ',') {
    eat();
    int c = parse_whitespace();
    if (c == ']') return unexpected(peek_error(JsonErrorCode::trailing_comma));
    if (c < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_value));
    return true;
  }
  return unexpected(peek_error(JsonErrorCode::expected_list_comma_or_end));
}

// Eats the closing bracket that has_next_element left in place. The other branches give the errors
// for a caller that stops while elements remain.
Result<void, JsonError> Reader::end_seq() {
  int b = parse_whitespace();
  if (b == ']') {
    eat();
    return {};
  }
  if (b == ',') {
    eat();
    int c = parse_whitespace();
    if (c == ']') return unexpected(peek_error(JsonErrorCode::trailing_comma));
    return unexpected(peek_error(JsonErrorCode::trailing_characters));
  }
  if (b < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_list));
  return unexpected(peek_error(JsonErrorCode::trailing_characters));
}

// The object counterpart of has_next_element: returns false at '}' without eating it, otherwise
// reads the key and leaves the colon to parse_object_colon. `out_key` is set only when true is
// returned, and views the input or `scratch` under the rules of parse_str.
Result<bool, JsonError> Reader::next_key(bool& first, std::string& scratch, std::string_view& out_key) {
  int b = parse_whitespace();
  if (b == '}') return false;
  // Before the first member a comma is not a separator. In "{,", it takes the branch below and is
  // reported as a bad key.
  if (b == ',' && !first) {
    eat();
    b = parse_whitespace();
  } else if (b >= 0) {
    if (!first) return unexpected(peek_error(JsonErrorCode::expected_object_comma_or_end));
    first = false;
  } else {
    return unexpected(peek_error(JsonErrorCode::eof_while_parsing_object));
  }
  if (b == '"') {
    eat();
    auto s = parse_str(scratch);
    if (!s) return unexpected(std::move(s.error()));
    out_key = *s;
    return true;
  }
  if (b == '}') return unexpected(peek_error(JsonErrorCode::trailing_comma));
  if (b < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_value));
  return unexpected(peek_error(JsonErrorCode::key_must_be_a_string));
}

Result<void, JsonError> Reader::parse_object_colon() {
  int b = parse_whitespace();
  if (b == ':') {
    eat();
    return {};
  }
  if (b < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_object));
  return unexpected(peek_error(JsonErrorCode::expected_colon));
}

Result<void, JsonError> Reader::end_map() {
  int b = parse_whitespace();
  if (b == '}') {
    eat();
    return {};
  }
  if (b == ',') return unexpected(peek_error(JsonErrorCode::trailing_comma));
  if (b < 0) return unexpected(peek_error(JsonErrorCode::eof_while_parsing_object));
  return unexpected(peek_error(JsonErrorCode::trailing_characters));
}

Result<void, JsonError> Reader::end() {
  // parse_whitespace gives a negative value at the end of input, so any byte found here is left
  // over after the value.
  if (parse_whitespace() >= 0) return unexpected(peek_error(JsonErrorCode::trailing_characters));
  return {};
}

namespace {

// Combining marks that extend the character before them: shown bare they
// attach to the quote or the previous character and hide in the message.
// The common blocks of such marks; the full Unicode property is not needed
// for a message.
bool is_combining_mark(std::uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD) ||
         (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || cp == 0x200C || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Names the kind of each value, so a number and a string with the same characters look different.
// {"a":[1,true]} becomes Object {"a": Array [Number(1), Bool(true)]}. Repeated keys are printed as
// they stand, in stored order.
void append_debug_form(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::null: out += "Null"; return;
    case Kind::boolean: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Kind::number:
      out += "Number(";
      out += v.number_text();
      out += ')';
      return;
    case Kind::string:
      out += "String(";
      append_debug_quoted(v.as_string(), out);
      out += ')';
      return;
    case Kind::array: {
      out += "Array [";
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug_form(item, out);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, value] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(key, out);
        out += ": ";
        append_debug_form(value, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string debug_form(const Value& v) {
  std::string out;
  append_debug_form(v, out);
  return out;
}

void append_debug_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  static const char* kHex = "0123456789abcdef";
  // Outside text (an environment value, a file name) need not be UTF-8; a
  // message quoting it must be, so such text shows its high bytes as \xNN.
  const bool utf8 = is_valid_utf8(s);
  while (p < end) {
    unsigned char c = *p;
    // The check covers the whole string, so one bad byte makes even well-formed characters appear
    // as bytes: C3 A9 FF is shown as \xc3\xa9\xff.
    if (!utf8 && c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++p;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\t': out += "\\t"; ++p; continue;
      case '\0': out += "\\0"; ++p; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      out.push_back('}');
      ++p;
      continue;
    }
    // C1 controls (U+0080..U+009F) are not printable either.
    if (c == 0xC2 && end - p >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) {
      out += "\\u{";
      out.push_back(kHex[p[1] >> 4]);
      out.push_back(kHex[p[1] & 0xF]);
      out.push_back('}');
      p += 2;
      continue;
    }
    if (c >= 0xC0) {
      // A whole character of a valid text: its code point decides.
      const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four. The text is known to be valid here, so the continuation bytes read next are
      // present.
      std::uint32_t cp = c & (0x7F >> len);
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
      if (is_combining_mark(cp)) {
        out += "\\u{";
        bool lead = true;
        for (int shift = 20; shift >= 0; shift -= 4) {
          const unsigned d = (cp >> shift) & 0xF;
          if (lead && d == 0 && shift > 0) continue;
          lead = false;
          out.push_back(kHex[d]);
        }
        out.push_back('}');
      } else {
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
      }
      p += len;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++p;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(s, out);
  return out;
}

std::string describe_number_for_message(std::string_view text) {
  // The text must be a number that fits a double, because the default branch prints `r.f`, which
  // is set only for the floating form. peek_invalid_type rules out the out-of-range case first.
  // "-7" gives "integer `-7`" and "1e3" gives "floating point `1000.0`".
  NumberReading r = read_number(text);
  switch (r.form) {
    case NumberReading::Form::unsigned_int: return "integer `" + std::to_string(r.u) + "`";
    case NumberReading::Form::signed_int: return "integer `" + std::to_string(r.i) + "`";
    default: return "floating point `" + format_double_for_message(r.f) + "`";
  }
}

// Builds the error for a value of the wrong type. Scalars are consumed to describe them, so the
// position lies after them; for '[' and '{' nothing is eaten and the position is just before the
// bracket. If the value is itself malformed, its syntax error is returned instead.
JsonError Reader::peek_invalid_type(std::string_view expected) {
  std::string found;
  int b = parse_whitespace();
  switch (b) {
    case 'n': {
      eat();
      auto r = parse_ident("ull");
      if (!r) return std::move(r.error());
      found = "null";
      break;
    }
    case 't': {
      eat();
      auto r = parse_ident("rue");
      if (!r) return std::move(r.error());
      found = "boolean `true`";
      break;
    }
    case 'f': {
      eat();
      auto r = parse_ident("alse");
      if (!r) return std::move(r.error());
      found = "boolean `false`";
      break;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto t = scan_number();
      if (!t) return std::move(t.error());
      if (read_number(*t).form == NumberReading::Form::out_of_range) return error(JsonErrorCode::number_out_of_range);
      found = describe_number_for_message(*t);
      break;
    }
    case '"': {
      eat();
      auto s = parse_str(scratch_);
      if (!s) return std::move(s.error());
      found = "string ";
      append_debug_quoted(*s, found);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error(JsonErrorCode::expected_some_value);
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return fix_position(JsonError::custom(std::move(msg)));
}

Result<Value, JsonError> Reader::parse_value(const ReadOptions& options) {
  Value v;
  // On failure the partly filled value is dropped, so callers get either a complete value or an
  // error.
  auto r = parse_value_into(v, options);
  if (!r) return unexpected(std::move(r.error()));
  return v;
}

// Fills `out` in place. `out` must be null on entry, because reading null only checks the literal
// and writes nothing. After a failure it may hold the elements read so far.
Result<void, JsonError> Reader::parse_value_into(Value& out, const ReadOptions& options) {
  int b = parse_whitespace();
  switch (b) {
    case -1: return unexpected(peek_error(JsonErrorCode::eof_while_parsing_value));
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
    case 'f': {
      eat();
      auto r = parse_ident(b == 't' ? "rue" : "alse");
      // Set only if the literal was complete, so a misspelt one leaves `out` as it was.
      if (r) out.assign_bool(b == 't');
      return r;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto t = scan_number();
      if (!t) return unexpected(std::move(t.error()));
      // Only the grammar has been checked. The text is kept whatever its size, so 1e999 is read
      // without error and it is to_double that later gives nullopt.
      out.assign_number_text(*t);
      return {};
    }
    case '"': {
      eat();
      // One scratch buffer serves string values at each depth. That works because the text goes
      // into `out` at once, before another string is read.
      auto s = parse_str(scratch_);
      if (!s) return unexpected(std::move(s.error()));
      out.assign_string(*s);
      return {};
    }
    case '[':
    case '{': {
      // The depth is tested before the bracket is eaten, so the error points at the bracket that
      // went too deep.
      if (!enter()) {
        return unexpected(peek_error(JsonErrorCode::recursion_limit_exceeded));
      }
      eat();
      Result<void, JsonError> r;
      if (b == '[') {
        out = Value::array();
        r = parse_array_into(out.as_array(), options);
      } else {
        out = Value::object();
        r = parse_object_into(out.as_object(), options);
      }
      // Runs after failures too, keeping the depth count in balance with the successful enter
      // above.
      leave();
      return r;
    }
    default: return unexpected(peek_error(JsonErrorCode::expected_some_value));
  }
}

Result<void, JsonError> Reader::parse_array_into(Array& out, const ReadOptions& options) {
  // Elements are read straight into the array: reading a nested value never
  // touches the enclosing arrays, and growing by realloc lets a huge array
  // move by remapping pages rather than by holding two copies.
  bool first = true;
  for (;;) {
    auto more = has_next_element(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) {
      auto r = end_seq();
      // Gives back the spare capacity left by growth, once the final size is known. A failed array
      // is not worth trimming.
      if (r) out.shrink_to_fit();
      return r;
    }
    // The new element starts as null, which is what parse_value_into expects of its target.
    if (auto e = parse_value_into(out.emplace_back(), options); !e) return e;
  }
}

Result<void, JsonError> Reader::parse_object_into(Object& out, const ReadOptions& options) {
  // Members are read straight into the object, as elements into an array:
  // a member moves by its bytes, so a huge object grows by realloc too, and
  // the duplicate pass and sorting then work on the final sequence.
  bool first = true;
  // Separate from `scratch_`, which string values inside this object overwrite. It is reused for
  // each key of this object.
  std::string key_scratch;
  for (;;) {
    std::string_view key;
    auto more = next_key(first, key_scratch, key);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    auto colon = parse_object_colon();
    if (!colon) return colon;
    // `key` views the input or this object's own key_scratch, both of which
    // outlive reading the value.
    Member& m = out.emplace_back();
    m.key = key;
    if (auto e = parse_value_into(m.value, options); !e) return e;
  }
  if (auto e = end_map(); !e) return e;
  out.shrink_to_fit();
  // Sorting includes removing duplicates, so `sort_keys` overrides a request to keep them all.
  // Nested objects were already treated by their own calls, so only this level is left to do. With
  // keep_all and no sorting, repeats stay in input order.
  if (options.sort_keys) {
    sort_object(out);
  } else if (options.duplicates == DuplicateKeys::keep_last) {
    dedupe_keep_last(out);
  }
  return {};
}

Result<Value, JsonError> parse(std::string_view text, const ReadOptions& options) {
  Reader r(text, options.max_depth);
  auto v = r.parse_value(options);
  if (!v) return v;
  // The reader stops right after the value, so this call is what rejects input such as "1 2".
  // Trailing whitespace is accepted.
  auto e = r.end();
  if (!e) return unexpected(std::move(e.error()));
  return v;
}

Result<Value, JsonError> parse(std::span<const std::uint8_t> text, const ReadOptions& options) {
  return parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), options);
}

// ---------------------------------------------------------------------------
// Compact writer

void write_compact_string(std::string_view s, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  // `run` is the start of the bytes not yet copied to `out`. Plain bytes are only counted and then
  // appended in one piece when an escape or the end comes. For a"b the "a" is copied at the quote,
  // `run` becomes 2, and "b" is copied after the loop.
  std::size_t run = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Eight bytes at a time while none is a control, '"' or '\\' (each test
    // is the exact "some byte is zero / below" check on the word).
    while (n - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t q = x ^ (kOnes * '"');
      const std::uint64_t b = x ^ (kOnes * '\\');
      if ((((x - kOnes * 0x20) & ~x) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh) break;
      i += 8;
    }
    // The word loop may have advanced exactly to the end, where reading s[i] would be out of
    // bounds.
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x7F up are copied unchanged and the encoding is not checked, so the output is
    // valid UTF-8 only if the input is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Appends to `out` without clearing it. Members are written in stored order, repeated keys
// included, and numbers exactly as spelt.
void write_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::number: out += v.number_text(); return;
    case Kind::string: write_compact_string(v.as_string(), out); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(e, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_string(m.key, out);
        out.push_back(':');
        write_compact(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_compact_sorted(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_sorted(e, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      const Object& obj = v.as_object();
      // Sorts pointers to the members, so the value itself stays unchanged and nothing is copied.
      // They remain valid because `obj` is not modified during the call.
      std::vector<const Member*> order;
      order.reserve(obj.size());
      for (const auto& m : obj) order.push_back(&m);
      std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      out.push_back('{');
      bool first = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        // The stable sort keeps equal keys in input order, so skipping a member whose successor
        // has the same key leaves the last one. {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        if (!first) out.push_back(',');
        first = false;
        write_compact_string(order[i]->key, out);
        out.push_back(':');
        write_compact_sorted(order[i]->value, out);
      }
      out.push_back('}');
      return;
    }
    // Scalars have no keys to order, so the plain writer handles them.
    default: write_compact(v, out); return;
  }
}

std::string to_compact_sorted_string(const Value& v) {
  std::string out;
  write_compact_sorted(v, out);
  return out;
}

std::string to_compact_string(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

}  // namespace orvim::json
