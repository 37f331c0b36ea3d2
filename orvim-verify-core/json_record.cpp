/*
 * Pulls typed values out of JSON text at a Reader's cursor, letting a caller fill its record field
 * by field. The value readers skip whitespace, use the first byte to choose a path, then consume
 * the value or return an error. Arrays and objects go through one bracket helper that keeps the
 * reader's depth balanced and places errors raised without a position. The shared state is the
 * Reader's cursor, so a callback must consume exactly its own value before returning; otherwise
 * the next separator or closing check starts in the wrong place.
 */
#include "orvim-verify-core/json_record.hpp"

#include <fmt/format.h>

namespace orvim::verify::jrec {

namespace {

// Runs `body` inside an array or object whose opening byte is at the cursor,
// then the closing step; the body's error wins, and positionless errors get
// the position where reading stopped (after the closing byte when it was read).
template <class Body, class Close>
Result<void, JsonError> nested(Reader& r, Body&& body, Close&& close) {
  // Depth is claimed before the opening byte is consumed, so a refusal leaves the cursor on the
  // bracket. The refused claim is undone here because leave() below is not reached.
  if (!r.enter()) {
    r.undo_enter();
    return unexpected(r.peek_error(json::JsonErrorCode::recursion_limit_exceeded));
  }
  r.eat();
  // The body's result is held, not returned at once, so that leave() and the closing step also run
  // after a failure and the depth count stays balanced.
  Result<void, JsonError> ret = body();
  r.leave();
  Result<void, JsonError> closed = close();
  if (!ret) return unexpected(r.fix_position(std::move(ret.error())));
  if (!closed) return unexpected(r.fix_position(std::move(closed.error())));
  return {};
}

}  // namespace

// Both forms end in read_field calls with an index into spec.fields, so that index must mean the
// same field to the caller. A field left out of the input gets no call, and the caller's record
// keeps whatever value it held before.
Result<void, JsonError> read_record(Reader& r, const RecordSpec& spec, const FieldReader& read_field) {
  const int b = r.parse_whitespace();
  if (b == '[') {
    // The array form goes by this count and does not consult `required`. With five fields and a
    // minimum of 3, three elements are accepted and fields 3 and 4 stay untouched, while two
    // elements give "invalid length 2".
    const std::size_t min_len = spec.min_array_len.value_or(spec.fields.size());
    return nested(
        r,
        [&]() -> Result<void, JsonError> {
          bool first = true;
          for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            auto more = r.has_next_element(first);
            if (!more) return unexpected(std::move(more.error()));
            if (!*more) {
              if (i >= min_len) return {};
              return unexpected(JsonError::custom(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                                              spec.name, spec.fields.size())));
            }
            if (auto ok = read_field(r, i); !ok) return ok;
          }
          // Returns without asking for another element, so a surplus one is left for end_seq to
          // refuse.
          return {};
        },
        [&] { return r.end_seq(); });
  }
  if (b == '{') {
    return nested(
        r,
        [&]() -> Result<void, JsonError> {
          std::vector<bool> seen(spec.fields.size(), false);
          bool first = true;
          std::string scratch;
          for (;;) {
            std::string_view key;
            auto more = r.next_key(first, scratch, key);
            if (!more) return unexpected(std::move(more.error()));
            if (!*more) break;
            // The value one past the last index stands for a name that is not in the spec.
            std::size_t idx = spec.fields.size();
            for (std::size_t i = 0; i < spec.fields.size(); ++i)
              if (spec.fields[i].name == key) idx = i;
            // Tested before the colon and value are read, so a repeated member is refused without
            // calling read_field a second time and overwriting the first value.
            if (idx < spec.fields.size() && seen[idx])
              return unexpected(JsonError::custom(fmt::format("duplicate field `{}`", spec.fields[idx].name)));
            if (auto colon = r.parse_object_colon(); !colon) return colon;
            if (idx == spec.fields.size()) {
              if (auto skip = r.ignore_value(); !skip) return skip;
              continue;
            }
            // Marks presence, not content: a member whose value is null counts as seen, and
            // whether null is acceptable is left to its field reader.
            seen[idx] = true;
            if (auto ok = read_field(r, idx); !ok) return ok;
          }
          // Runs once the member loop has ended, since members may come in any order and absence
          // is not known earlier.
          for (std::size_t i = 0; i < spec.fields.size(); ++i)
            if (spec.fields[i].required && !seen[i])
              return unexpected(JsonError::custom(fmt::format("missing field `{}`", spec.fields[i].name)));
          return {};
        },
        [&] { return r.end_map(); });
  }
  if (b < 0) return unexpected(r.peek_error(json::JsonErrorCode::eof_while_parsing_value));
  return unexpected(r.peek_invalid_type(fmt::format("struct {}", spec.name)));
}

// The parsed text is copied into an owned string because the view may point into `scratch`, which
// dies with this call.
Result<std::string, JsonError> read_string(Reader& r) {
  const int b = r.parse_whitespace();
  if (b < 0) return unexpected(r.peek_error(json::JsonErrorCode::eof_while_parsing_value));
  if (b != '"') return unexpected(r.peek_invalid_type("a string"));
  r.eat();
  std::string scratch;
  auto s = r.parse_str(scratch);
  if (!s) return unexpected(std::move(s.error()));
  return std::string(*s);
}

// One byte decides: `n` commits to null, and a misspelling such as `nul` fails in parse_ident.
// Everything else, end of input included, goes to read_string, so a wrong type is reported as
// expecting a string.
Result<std::optional<std::string>, JsonError> read_optional_string(Reader& r) {
  if (r.parse_whitespace() == 'n') {
    r.eat();
    if (auto ok = r.parse_ident("ull"); !ok) return unexpected(std::move(ok.error()));
    return std::optional<std::string>{};
  }
  auto s = read_string(r);
  if (!s) return unexpected(std::move(s.error()));
  return std::optional<std::string>{std::move(*s)};
}

Result<void, JsonError> read_seq(Reader& r, const std::function<Result<void, JsonError>(Reader&)>& element) {
  const int b = r.parse_whitespace();
  if (b < 0) return unexpected(r.peek_error(json::JsonErrorCode::eof_while_parsing_value));
  if (b != '[') return unexpected(r.peek_invalid_type("a sequence"));
  return nested(
      r,
      [&]() -> Result<void, JsonError> {
        bool first = true;
        // Nothing in this loop clears `first`; it relies on has_next_element to do that and to
        // deal with the commas. The first failing element ends the loop.
        for (;;) {
          auto more = r.has_next_element(first);
          if (!more) return unexpected(std::move(more.error()));
          if (!*more) return {};
          if (auto ok = element(r); !ok) return ok;
        }
      },
      [&] { return r.end_seq(); });
}

// Strings gathered before a failure are dropped with `out`; the caller gets the whole list or an
// error.
Result<std::vector<std::string>, JsonError> read_string_seq(Reader& r) {
  std::vector<std::string> out;
  auto ok = read_seq(r, [&](Reader& rr) -> Result<void, JsonError> {
    auto s = read_string(rr);
    if (!s) return unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
    return {};
  });
  if (!ok) return unexpected(std::move(ok.error()));
  return out;
}

Result<bool, JsonError> read_bool(Reader& r) {
  const int b = r.parse_whitespace();
  if (b == 't' || b == 'f') {
    r.eat();
    // The first letter is already consumed, so just the rest of the word is matched.
    if (auto ok = r.parse_ident(b == 't' ? "rue" : "alse"); !ok) return unexpected(std::move(ok.error()));
    return b == 't';
  }
  if (b < 0) return unexpected(r.peek_error(json::JsonErrorCode::eof_while_parsing_value));
  return unexpected(r.peek_invalid_type("a boolean"));
}

namespace {

// An unsigned integer of at most `max`; `expected` names the type in messages.
Result<std::uint64_t, JsonError> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
  const int b = r.parse_whitespace();
  if (b < 0) return unexpected(r.peek_error(json::JsonErrorCode::eof_while_parsing_value));
  // A minus sign is let through so that a negative number is scanned whole and reported with its
  // value, instead of as a wrong type.
  if (b != '-' && (b < '0' || b > '9')) return unexpected(r.peek_invalid_type(expected));
  auto text = r.scan_number();
  if (!text) return unexpected(std::move(text.error()));
  const json::NumberReading n = json::read_number(*text);
  switch (n.form) {
    case json::NumberReading::Form::unsigned_int:
      if (n.u <= max) return n.u;
      return unexpected(r.fix_position(
          JsonError::custom(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected))));
    case json::NumberReading::Form::signed_int:
      return unexpected(r.fix_position(
          JsonError::custom(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected))));
    case json::NumberReading::Form::floating:
      return unexpected(r.fix_position(JsonError::custom(fmt::format(
          "invalid type: floating point `{}`, expected {}", json::format_double_for_message(n.f), expected))));
    case json::NumberReading::Form::out_of_range: return unexpected(r.error(json::JsonErrorCode::number_out_of_range));
  }
  // Reached if the form matches none of the cases above, so that every path returns a result.
  return unexpected(r.error(json::JsonErrorCode::invalid_number));
}

}  // namespace

Result<std::uint64_t, JsonError> read_u64(Reader& r) { return read_unsigned(r, UINT64_MAX, "u64"); }

// Without `exact_len` any length is accepted, including an empty array. With a length of 2, `[1]`
// fails with "invalid length 1", while `[1,2,3]` stops before the 3 and fails at the closing
// bracket.
Result<std::vector<std::uint8_t>, JsonError> read_byte_array(Reader& r, std::optional<std::size_t> exact_len) {
  std::vector<std::uint8_t> out;
  const int b = r.parse_whitespace();
  if (b < 0) return unexpected(r.peek_error(json::JsonErrorCode::eof_while_parsing_value));
  if (b != '[') {
    const std::string expected = exact_len ? fmt::format("an array of length {}", *exact_len) : "a sequence";
    return unexpected(r.peek_invalid_type(expected));
  }
  auto ok = nested(
      r,
      [&]() -> Result<void, JsonError> {
        bool first = true;
        for (;;) {
          auto more = r.has_next_element(first);
          if (!more) return unexpected(std::move(more.error()));
          if (!*more) break;
          if (exact_len && out.size() == *exact_len) return {};  // the close step reports the surplus
          auto v = read_unsigned(r, 255, "u8");
          if (!v) return unexpected(std::move(v.error()));
          // The limit of 255 passed above makes this narrowing lossless.
          out.push_back(static_cast<std::uint8_t>(*v));
        }
        if (exact_len && out.size() != *exact_len)
          return unexpected(JsonError::custom(
              fmt::format("invalid length {}, expected an array of length {}", out.size(), *exact_len)));
        return {};
      },
      [&] { return r.end_seq(); });
  if (!ok) return unexpected(std::move(ok.error()));
  return out;
}

}  // namespace orvim::verify::jrec
