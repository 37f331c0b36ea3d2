// The JSON value type of the whole code base, its strict reader and its
// compact writer.
//
// Why our own type: signatures and row hashes are taken over canonical texts
// that must reproduce a number exactly as a peer wrote it ("10.50" stays
// "10.50"), and the reader's error messages (with their line and column) are
// part of what peers and hosts see. So:
//
//   1. A number is held as its text, as written in the input (or as produced
//      once from a program value, see `Value::from_double`). Checked
//      accessors convert it on demand and refuse what does not fit.
//   2. An object is a vector of members in insertion order. The reader keeps
//      one member per key by default (a repeated key replaces the earlier
//      value in place); `DuplicateKeys::keep_all` keeps every member so a
//      caller can refuse repeats itself (`find_duplicate_key`).
//   3. Strings are valid UTF-8 when they come from the reader (escapes
//      resolved, surrogate pairs joined, lone surrogates refused).
//
// Reading grammar: RFC 8259, nothing more (no comments, no NaN, no trailing
// commas, no leading zeros, no control characters inside strings). Only space,
// tab, line feed and carriage return count as whitespace. At most
// `kDefaultMaxDepth - 1` arrays/objects may be open at once: opening the
// 128th level fails with "recursion limit exceeded".
//
// Error texts: "<message> at line <L> column <C>", where L counts from 1 (line
// feeds before the position) and C is the byte offset within that line of the
// position where reading stopped. Which position that is (the byte consumed
// last, or the byte looked at next) is fixed per message; see json.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvim::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// ---------------------------------------------------------------------------
// Errors

enum class JsonErrorCode : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
  // A message from a typed reader ("missing field `x`", "invalid type: ...").
  data,
};

// The fixed message of a syntax code ("EOF while parsing a list" ...); empty
// for `data`.
std::string_view message_of(JsonErrorCode code);
// snake_case kind code ("eof_while_parsing_list" ... "data").
std::string_view kind_code(JsonErrorCode code);

struct JsonError {
  JsonErrorCode code = JsonErrorCode::data;
  std::string message;
  // 1-based line and byte column of where reading stopped; line 0 means the
  // position is unknown (the text then has no " at line" suffix).
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line> column <column>", or the bare message.
  std::string text() const;

  static JsonError syntax(JsonErrorCode code, std::size_t line, std::size_t column);
  // A positionless message; readers attach the position where they stop.
  static JsonError custom(std::string message);
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// ---------------------------------------------------------------------------
// Numbers

// How a strict 64-bit reader sees a number text: a non-negative integer that
// fits u64, a negative integer that fits i64, or anything else (fraction,
// exponent, "-0", integers beyond 64 bits) as a binary64 value. `out_of_range`
// when the magnitude overflows binary64.
struct NumberReading {
  enum class Form : std::uint8_t { unsigned_int, signed_int, floating, out_of_range };
  Form form = Form::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};
// `text` must be valid JSON number syntax.
NumberReading read_number(std::string_view text);

// How reader messages name a number: "integer `5`", "integer `-5`" or
// "floating point `1.5`" (`text` must be valid number syntax).
std::string describe_number_for_message(std::string_view text);

// Whether `text` is a JSON number by RFC 8259's grammar.
bool is_valid_number_text(std::string_view text);

// The text of a finite binary64 value by the float rule of the persistence
// form: shortest round-trip digits; positional when the decimal exponent E of
// the first digit is in [-5, 15] (an integral value gets ".0"), otherwise
// d[.ddd]e(+|-)E. Examples: 1.0, 0.00001, 1e+16, 1.5e-7, -0.0.
std::string format_double(double value);
// The same layout with no '+' in exponents (1e16, 1e-7): the way floating
// values are shown in reader messages ("floating point `1e16`").
std::string format_double_for_message(double value);

// ---------------------------------------------------------------------------
// The value

class Value {
 public:
  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}  // NOLINT: null literal
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::number) destroy();
  }

  static Value boolean(bool b);
  static Value from_i64(std::int64_t n);
  static Value from_u64(std::uint64_t n);
  // Non-finite values become null (a JSON number cannot hold them).
  static Value from_double(double d);
  // A number from its text; nullopt unless `text` is valid JSON number syntax.
  static std::optional<Value> number_from_text(std::string_view text);
  // The same without the syntax check, for readers that scanned the text.
  static Value number_unchecked(std::string text);
  static Value string(std::string s);
  static Value array();  // empty
  static Value array(Array a);
  static Value object();  // empty
  static Value object(Object o);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_number() const { return kind_ == Kind::number; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Unchecked access: the kind must match (asserted in debug builds).
  bool as_bool() const { return bool_; }
  std::string_view number_text() const { return str_; }
  const std::string& as_string() const { return str_; }
  std::string& as_string() { return str_; }
  const Array& as_array() const { return arr_; }
  Array& as_array() { return arr_; }
  const Object& as_object() const { return obj_; }
  Object& as_object() { return obj_; }

  // Replace this value in place (no temporary values), for readers.
  void assign_string(std::string_view s);
  // `text` must be valid JSON number syntax.
  void assign_number_text(std::string_view text);
  void assign_bool(bool b);

  // Checked numeric access: nullopt unless this is a number that is an
  // integer without fraction or exponent and in range (to_i64, to_u64), or
  // whose binary64 value is finite (to_double).
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  std::optional<double> to_double() const;

  // Object member lookup by exact key bytes (the last member with that key);
  // null when this is not an object or the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member of an object: replaces the value of an existing key (every
  // member with that key but the first is removed) or appends.
  void set(std::string key, Value v);
  // Removes every member with that key; returns whether one was there.
  bool erase(std::string_view key);

  // Structural equality: numbers compare by text, objects member by member
  // in their order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Kind k) noexcept : kind_(k) {}
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Kind kind_;
  union {
    bool bool_;
    std::string str_;  // string text or number text
    Array arr_;
    Object obj_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// The first key that appears twice in `obj` (not recursive), if any.
std::optional<std::string_view> find_duplicate_key(const Object& obj);

// Sorts the members of every object in `v` by the bytes of their keys,
// recursively, keeping the last member of each repeated key.
void sort_keys(Value& v);

// ---------------------------------------------------------------------------
// Reading and writing

inline constexpr std::uint32_t kDefaultMaxDepth = 128;

enum class DuplicateKeys : std::uint8_t {
  keep_last,  // one member per key: a repeat replaces the earlier value in place
  keep_all,   // every member, in input order
};

struct ReadOptions {
  // Opening this many levels of arrays/objects at once fails.
  std::uint32_t max_depth = kDefaultMaxDepth;
  DuplicateKeys duplicates = DuplicateKeys::keep_last;
  // Object members sorted by key bytes (implies keep_last semantics).
  bool sort_keys = false;
};

// parse reads one whole JSON text (whitespace around it allowed). On failure
// returns the first error in reading order with its position.
Result<Value, JsonError> parse(std::string_view text, const ReadOptions& options = {});
Result<Value, JsonError> parse(std::span<const std::uint8_t> text, const ReadOptions& options = {});

// Compact text: no whitespace, members in their stored order, numbers as
// held, strings with only '"', '\\' and control characters escaped (\b \t \n
// \f \r, others \u00xx); everything else, non-ASCII included, as UTF-8.
void write_compact(const Value& v, std::string& out);
std::string to_compact_string(const Value& v);

// The compact text with every object's members in ascending byte order of
// their keys (a repeated key keeping its last value): the form in which JSON
// is stored in text columns, whatever order a value was built or read in.
void write_compact_sorted(const Value& v, std::string& out);
std::string to_compact_sorted_string(const Value& v);

// Appends `s` as a JSON string in the compact writer's escaping.
void write_compact_string(std::string_view s, std::string& out);

// Appends the debug form in which messages quote a text: in double quotes,
// with \" \\ \n \r \t \0 escaped and other control characters (C0, DEL,
// C1) as \u{hex}; everything else as UTF-8.
void append_debug_quoted(std::string_view s, std::string& out);

// ---------------------------------------------------------------------------
// Inline special members (need Member complete).

inline Value::Value(const Value& other) : kind_(Kind::null) { copy_from(other); }
inline Value::Value(Value&& other) noexcept : kind_(Kind::null) { move_from(std::move(other)); }
inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may be a member of this value; detach it first.
    Value tmp(std::move(other));
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::number:
    case Kind::string: str_.~basic_string(); break;
    case Kind::array: arr_.~vector(); break;
    case Kind::object: obj_.~vector(); break;
    default: break;
  }
  kind_ = Kind::null;
}

inline void Value::move_from(Value&& other) noexcept {
  switch (other.kind_) {
    case Kind::boolean: bool_ = other.bool_; break;
    case Kind::number:
    case Kind::string: new (&str_) std::string(std::move(other.str_)); break;
    case Kind::array: new (&arr_) Array(std::move(other.arr_)); break;
    case Kind::object: new (&obj_) Object(std::move(other.obj_)); break;
    default: break;
  }
  kind_ = other.kind_;
  // A moved-from string or vector owns nothing, so its storage is simply
  // reused: no destructor call is needed to end its lifetime.
  other.kind_ = Kind::null;
}

inline void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::boolean: bool_ = other.bool_; break;
    case Kind::number:
    case Kind::string: new (&str_) std::string(other.str_); break;
    case Kind::array: new (&arr_) Array(other.arr_); break;
    case Kind::object: new (&obj_) Object(other.obj_); break;
    default: break;
  }
  kind_ = other.kind_;
}

}  // namespace orvim::json
