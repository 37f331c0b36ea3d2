// Building blocks of the typed record readers (see record.hpp).
//
// Every reader of one value follows the same pattern: skip whitespace; at the
// end of input fail with "EOF while parsing a value" (at the next byte);
// when the value starts as the kind expects, read it; otherwise name what
// is there ("invalid type: <found>, expected <kind>"). Messages that carry no
// position of their own (invalid type/value, unknown variant, date-time and
// base64 failures) take the position just after the value they concern.
#include "base/record.hpp"

#include "base/codec.hpp"

namespace orvim::json::detail {
namespace {

JsonError eof_value(const Reader& r) { return r.peek_error(JsonErrorCode::eof_while_parsing_value); }

std::string integer_text(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string integer_text(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }

// For a value of a fitting kind but outside what is allowed: 300 read as u8 gives "invalid value:
// integer `300`, expected u8". The result has no position; the text readers add one through
// fix_position, the tree side leaves it out.
JsonError invalid_value_msg(const std::string& found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return JsonError::custom(std::move(m));
}

// For a value of the wrong kind, shared by the text and tree sides so that both use the same
// wording.
JsonError invalid_type_msg(const std::string& found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return JsonError::custom(std::move(m));
}

// Range check of a number text against an integer kind; positionless errors.
Result<void, JsonError> check_integer(std::string_view text, const IntRange& range, std::uint64_t& out_u,
                                      std::int64_t& out_i, bool& out_of_range) {
  // A number too large to represent comes back as success with this flag set, because the callers
  // word that failure differently. They must therefore test the flag before they trust the result
  // or the out values.
  out_of_range = false;
  NumberReading n = read_number(text);
  switch (n.form) {
    case NumberReading::Form::out_of_range: out_of_range = true; return {};
    case NumberReading::Form::floating:
      return unexpected(invalid_type_msg("floating point `" + format_double_for_message(n.f) + "`", range.expected));
    case NumberReading::Form::unsigned_int:
      // A signed range's max fits in int64, so once this test has passed the cast below keeps the
      // value: 200 is refused for i8, 127 goes through to out_i.
      if (n.u > range.max) return unexpected(invalid_value_msg(integer_text(n.u), range.expected));
      if (range.is_signed) {
        out_i = static_cast<std::int64_t>(n.u);
      } else {
        out_u = n.u;
      }
      return {};
    case NumberReading::Form::signed_int:
      // An unsigned kind refuses the signed form outright, whatever the value. For a signed kind
      // the lower bound is what remains to be tested: -129 fails for i8, whose min is -128.
      if (!range.is_signed || n.i < range.min) return unexpected(invalid_value_msg(integer_text(n.i), range.expected));
      out_i = n.i;
      return {};
  }
  return {};
}

// The negative end-of-input value is refused too, as are a leading '+' and '.', which JSON does
// not allow at the start of a number.
bool is_number_start(int b) { return b == '-' || (b >= '0' && b <= '9'); }

// The wording depends on the number of names: "expected `a`" for one, "expected `a` or `b`" for
// two, "expected one of `a`, `b`, `c`" from three on.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, ";
  if (names.empty()) {
    m += "there are no variants";
    return m;
  }
  m += "expected ";
  if (names.size() == 1) {
    m += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    m += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      m += "`" + std::string(names[i]) + "`";
    }
  }
  return m;
}

// Compares whole names byte for byte, so case matters, and gives the index of the first match.
// FieldReader casts that index to the enumeration, which is why the names must stand in enumerator
// order. Without a match out_index is left as it was.
bool find_variant(std::string_view name, std::span<const std::string_view> names, std::size_t& out_index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out_index = i;
      return true;
    }
  }
  return false;
}

// Reads one string token; `expected` names the wanted type when another kind of
// value stands there. The text may point into `scratch` (when it held escapes).
Result<std::string_view, JsonError> read_str_token(Reader& r, std::string_view expected, std::string& scratch) {
  int b = r.parse_whitespace();
  if (b < 0) return unexpected(eof_value(r));
  if (b != '"') return unexpected(r.peek_invalid_type(expected));
  // parse_str is entered with the opening quote already consumed.
  r.eat();
  return r.parse_str(scratch);
}

}  // namespace

Result<void, JsonError> read_string(Reader& r, std::string& out) {
  std::string scratch;
  auto s = read_str_token(r, "a string", scratch);
  if (!s) return unexpected(std::move(s.error()));
  // Copies the text while `scratch` is still alive, since the view may point into it.
  out.assign(s->data(), s->size());
  return {};
}

Result<void, JsonError> read_bool(Reader& r, bool& out) {
  int b = r.parse_whitespace();
  if (b < 0) return unexpected(eof_value(r));
  if (b == 't' || b == 'f') {
    r.eat();
    // The first letter has picked the word, so just its remaining letters are matched; "tru" or
    // "txue" fails here, before `out` is written.
    if (auto e = r.parse_ident(b == 't' ? "rue" : "alse"); !e) return e;
    out = b == 't';
    return {};
  }
  return unexpected(r.peek_invalid_type("a boolean"));
}

Result<void, JsonError> read_integer(Reader& r, const IntRange& range, std::uint64_t& out_u, std::int64_t& out_i) {
  int b = r.parse_whitespace();
  if (b < 0) return unexpected(eof_value(r));
  if (!is_number_start(b)) return unexpected(r.peek_invalid_type(range.expected));
  auto t = r.scan_number();
  if (!t) return unexpected(std::move(t.error()));
  bool out_of_range = false;
  auto res = check_integer(*t, range, out_u, out_i, out_of_range);
  // Must come before the test of `res`, which reports success when the number was out of range; in
  // the other order an unset value would pass as read.
  if (out_of_range) return unexpected(r.error(JsonErrorCode::number_out_of_range));
  if (!res) return unexpected(r.fix_position(std::move(res.error())));
  return {};
}

Result<void, JsonError> read_f64(Reader& r, double& out) {
  int b = r.parse_whitespace();
  if (b < 0) return unexpected(eof_value(r));
  if (!is_number_start(b)) return unexpected(r.peek_invalid_type("f64"));
  auto t = r.scan_number();
  if (!t) return unexpected(std::move(t.error()));
  NumberReading n = read_number(*t);
  switch (n.form) {
    case NumberReading::Form::out_of_range: return unexpected(r.error(JsonErrorCode::number_out_of_range));
    // Integers are accepted for a double field. Above 2^53 the conversion may round:
    // 9007199254740993 becomes 9007199254740992.
    case NumberReading::Form::unsigned_int: out = static_cast<double>(n.u); break;
    case NumberReading::Form::signed_int: out = static_cast<double>(n.i); break;
    case NumberReading::Form::floating: out = n.f; break;
  }
  return {};
}

Result<void, JsonError> read_json_value(Reader& r, Value& out) {
  ReadOptions tree;
  // Puts object keys in the same order as the tree side, where FieldReader<Value>::from_value
  // calls sort_keys, so both ways of reading a record agree.
  tree.sort_keys = true;
  auto v = r.parse_value(tree);
  if (!v) return unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Result<void, JsonError> read_timestamp(Reader& r, UtcTime& out) {
  std::string scratch;
  // The view in `s` may refer to `scratch`, so both must live until parsing is done. `out` is
  // assigned after the text has parsed, so a bad date leaves it unchanged.
  auto s = read_str_token(r, "an RFC 3339 formatted date and time string", scratch);
  if (!s) return unexpected(std::move(s.error()));
  auto t = parse_rfc3339_lenient(*s);
  if (!t) return unexpected(r.fix_position(JsonError::custom(t.error().message)));
  out = *t;
  return {};
}

Result<void, JsonError> read_base64(Reader& r, Bytes& out) {
  std::string scratch;
  // A value of another kind is reported as a missing string; text that is a string but not valid
  // base64 gets the decoder's own message instead.
  auto s = read_str_token(r, "a string", scratch);
  if (!s) return unexpected(std::move(s.error()));
  auto d = base64_decode(*s);
  if (!d) return unexpected(r.fix_position(JsonError::custom(d.error().message)));
  out = std::move(*d);
  return {};
}

// Accepts "Name" or {"Name": null}. In the object form out_index may already be set when a later
// step fails, so callers must use it on success alone, as FieldReader does.
Result<void, JsonError> read_enum(Reader& r, std::span<const std::string_view> names, std::size_t& out_index) {
  int b = r.parse_whitespace();
  if (b < 0) return unexpected(eof_value(r));
  std::string scratch;
  if (b == '"') {
    r.eat();
    auto s = r.parse_str(scratch);
    if (!s) return unexpected(std::move(s.error()));
    if (!find_variant(*s, names, out_index)) {
      return unexpected(r.fix_position(JsonError::custom(unknown_variant(*s, names))));
    }
    return {};
  }
  // Other kinds of value get this general error here, whereas enum_from_value names the kind it
  // found.
  if (b != '{') return unexpected(r.peek_error(JsonErrorCode::expected_some_value));
  // {"Name": null}: the one-member form of a variant without content.
  if (!r.enter()) {
    return unexpected(r.peek_error(JsonErrorCode::recursion_limit_exceeded));
  }
  r.eat();
  // The body is a lambda so that its early returns all pass through the r.leave() below; returning
  // straight from read_enum would leave the nesting level taken.
  auto body = [&]() -> Result<void, JsonError> {
    auto s = read_str_token(r, "variant identifier", scratch);
    if (!s) return unexpected(std::move(s.error()));
    if (!find_variant(*s, names, out_index)) {
      return unexpected(r.fix_position(JsonError::custom(unknown_variant(*s, names))));
    }
    if (auto c = r.parse_object_colon(); !c) return c;
    int v = r.parse_whitespace();
    // Content starting with 'n' has to be null. Anything else is an invalid type: {"Name": true}
    // fails with "unit" as the expected kind, even when the name is known.
    if (v == 'n') {
      r.eat();
      return r.parse_ident("ull");
    }
    if (v < 0) return unexpected(eof_value(r));
    return unexpected(r.peek_invalid_type("unit"));
  }();
  r.leave();
  if (!body) return body;
  // Exactly one member is allowed, so the brace must follow at once; in {"A": null, "B": null} the
  // comma ends up at expected_some_value.
  int e = r.parse_whitespace();
  if (e == '}') {
    r.eat();
    return {};
  }
  if (e < 0) return unexpected(r.error(JsonErrorCode::eof_while_parsing_object));
  return unexpected(r.error(JsonErrorCode::expected_some_value));
}

// Success means that '[' is consumed and a nesting level is held, which the caller must give back
// through finish_seq, also when an element fails. After a failure there is nothing to finish.
Result<void, JsonError> begin_seq(Reader& r, std::string_view expected) {
  int b = r.parse_whitespace();
  if (b < 0) return unexpected(eof_value(r));
  if (b != '[') return unexpected(r.peek_invalid_type(expected));
  if (!r.enter()) {
    return unexpected(r.peek_error(JsonErrorCode::recursion_limit_exceeded));
  }
  r.eat();
  return {};
}

Result<void, JsonError> finish_seq(Reader& r, Result<void, JsonError> body) {
  // Works in the order of finish_struct: release the level, look for ']' even after a failed body,
  // then let the body's error win over the closing one.
  r.leave();
  auto close = r.end_seq();
  if (!body) return unexpected(r.fix_position(std::move(body.error())));
  return close;
}

// On success a nesting level is held until finish_struct releases it. The returned flag chooses
// between read_object_body and read_array_body, and the same flag must go to finish_struct so that
// it looks for the matching bracket.
Result<bool, JsonError> open_struct(Reader& r, std::string_view name) {
  int b = r.parse_whitespace();
  if (b < 0) return unexpected(eof_value(r));
  if (b != '{' && b != '[') return unexpected(r.peek_invalid_type("struct " + std::string(name)));
  if (!r.enter()) {
    return unexpected(r.peek_error(JsonErrorCode::recursion_limit_exceeded));
  }
  r.eat();
  return b == '{';
}

Result<void, JsonError> finish_struct(Reader& r, bool object_form, Result<void, JsonError> body) {
  r.leave();
  // The closing bracket is looked for even after a failed body, so the
  // failure's position is where that look stopped.
  auto close = object_form ? r.end_map() : r.end_seq();
  // A failed body hides an error from the closing look. With a good body the closing result
  // decides: an array holding more values than the record has fields is refused there, since the
  // body stops after the last field.
  if (!body) return unexpected(r.fix_position(std::move(body.error())));
  return close;
}

// Made without a position, like the two errors below; on the text side finish_struct adds it,
// while object_from_value returns the message as it is.
JsonError duplicate_field(std::string_view name) {
  return JsonError::custom("duplicate field `" + std::string(name) + "`");
}

JsonError missing_field(std::string_view name) { return JsonError::custom("missing field `" + std::string(name) + "`"); }

// `index` is the zero-based position of the field that could not be filled, not the array's
// length. If a three-field record gets one value, and its second field is optional and its third
// required, the message says "invalid length 2 ... with 3 elements".
JsonError invalid_length(std::size_t index, std::string_view name, std::size_t num_fields) {
  std::string m = "invalid length " + std::to_string(index) + ", expected struct ";
  m += name;
  m += " with " + std::to_string(num_fields) + (num_fields == 1 ? " element" : " elements");
  return JsonError::custom(std::move(m));
}

// Used by the tree side, where the whole length is known in advance: five values for a three-field
// record give "invalid length 5". The text side meets the surplus at the closing bracket instead.
JsonError fewer_elements(std::size_t len) {
  return JsonError::custom("invalid length " + std::to_string(len) + ", expected fewer elements in array");
}

// ---------------------------------------------------------------------------
// Tree side

std::string describe_value(const Value& v) {
  // Supplies the "found" half of the tree-side messages. Booleans, strings and representable
  // numbers are shown with their value; arrays and objects by kind alone, which keeps the message
  // short however large they are.
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      // A number that cannot be represented has no value to show, so just the word "number" is
      // given.
      if (read_number(v.number_text()).form == NumberReading::Form::out_of_range) return "number";
      return describe_number_for_message(v.number_text());
    case Kind::string: {
      std::string s = "string ";
      append_debug_quoted(v.as_string(), s);
      return s;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

JsonError invalid_type(const Value& v, std::string_view expected) { return invalid_type_msg(describe_value(v), expected); }

// The tree already holds the string's text, so unlike read_string there is no token to scan and no
// scratch buffer to keep alive.
Result<void, JsonError> string_from_value(const Value& v, std::string& out) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

Result<void, JsonError> bool_from_value(const Value& v, bool& out) {
  if (!v.is_bool()) return unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Result<void, JsonError> integer_from_value(const Value& v, const IntRange& range, std::uint64_t& out_u,
                                           std::int64_t& out_i) {
  if (!v.is_number()) return unexpected(invalid_type(v, range.expected));
  bool out_of_range = false;
  auto res = check_integer(v.number_text(), range, out_u, out_i, out_of_range);
  // The flag is tested first, as in read_integer, but the tree side reports such a number as an
  // invalid type: "invalid type: number, expected u8".
  if (out_of_range) return unexpected(invalid_type(v, range.expected));
  return res;
}

Result<void, JsonError> f64_from_value(const Value& v, double& out) {
  if (!v.is_number()) return unexpected(invalid_type(v, "f64"));
  // Converts as read_f64 does, integers included, but reports an unrepresentable number as an
  // invalid type instead of number_out_of_range.
  NumberReading n = read_number(v.number_text());
  switch (n.form) {
    case NumberReading::Form::out_of_range: return unexpected(invalid_type(v, "f64"));
    case NumberReading::Form::unsigned_int: out = static_cast<double>(n.u); break;
    case NumberReading::Form::signed_int: out = static_cast<double>(n.i); break;
    case NumberReading::Form::floating: out = n.f; break;
  }
  return {};
}

Result<void, JsonError> timestamp_from_value(const Value& v, UtcTime& out) {
  if (!v.is_string()) return unexpected(invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto t = parse_rfc3339_lenient(v.as_string());
  // Passes on the date parser's message without fix_position, since a tree has no text position to
  // give.
  if (!t) return unexpected(JsonError::custom(t.error().message));
  out = *t;
  return {};
}

Result<void, JsonError> base64_from_value(const Value& v, Bytes& out) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  auto d = base64_decode(v.as_string());
  if (!d) return unexpected(JsonError::custom(d.error().message));
  out = std::move(*d);
  return {};
}

// Takes the same two forms as read_enum. Here too out_index may be set before the member's content
// is refused.
Result<void, JsonError> enum_from_value(const Value& v, std::span<const std::string_view> names, std::size_t& out_index) {
  if (v.is_string()) {
    if (!find_variant(v.as_string(), names, out_index)) {
      return unexpected(JsonError::custom(unknown_variant(v.as_string(), names)));
    }
    return {};
  }
  if (!v.is_object()) return unexpected(invalid_type(v, "string or map"));
  const Object& obj = v.as_object();
  // Tested before the name is looked up, and it makes obj[0] below valid: an empty object fails
  // here just as one with two keys does.
  if (obj.size() != 1) return unexpected(invalid_value_msg("map", "map with a single key"));
  if (!find_variant(obj[0].key, names, out_index)) {
    return unexpected(JsonError::custom(unknown_variant(obj[0].key, names)));
  }
  const Value& content = obj[0].value;
  if (content.is_null()) return {};
  // The name has been checked by now, so an unknown name is reported ahead of bad content. For a
  // known name, {"Name": true} gives "invalid type: boolean `true`, expected unit variant".
  return unexpected(invalid_type(content, "unit variant"));
}

// Counterpart of the timestamp readers, used by FieldWriter<UtcTime>.
Value timestamp_to_value(const UtcTime& t) { return Value::string(format_rfc3339(t, FracDigits::Auto, UtcSuffix::Z)); }

Value base64_to_value(const Bytes& b) { return Value::string(base64_encode(b)); }

}  // namespace orvim::json::detail
