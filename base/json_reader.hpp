// The pull reader under every JSON reading in the code base: `json::parse`
// builds a `Value` with it, and the typed record readers (base/record.hpp)
// read their fields straight from it, so a record's errors carry the exact
// position where reading stopped and come in reading order.
//
// The reader is a cursor over one whole text. Its operations mirror the steps
// of a recursive-descent reader; each failing step returns a JsonError whose
// position is fixed by the step:
//
//   error(code)       the position just after the last consumed byte;
//   peek_error(code)  the position just after the next, not yet consumed
//                     byte (the end of the input when there is none).
//
// A positionless error (`JsonError::custom`) gets its position from
// `fix_position`, applied by the innermost value reader that fails.
//
// Invariants:
//   1. The cursor never passes the end of the input.
//   2. `depth_left` counts the levels that may still be opened; `enter()`
//      fails at zero, so at most `max_depth - 1` levels are open at once.
//   3. Strings returned by `parse_str` are valid UTF-8 with escapes resolved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace orvim::json {

class Reader {
 public:
  explicit Reader(std::string_view input, std::uint32_t max_depth = kDefaultMaxDepth)
      : in_(input), depth_left_(max_depth) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips whitespace and returns the next byte without consuming it, or -1
  // at the end of the input.
  int parse_whitespace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }

  JsonError error(JsonErrorCode code) const;
  JsonError peek_error(JsonErrorCode code) const;
  // Gives a positionless error the position just after the last consumed byte.
  JsonError fix_position(JsonError e) const;

  // Counts one nesting level in; false (counting nothing) when the limit is
  // reached: report peek_error(recursion_limit_exceeded) with the bracket not
  // yet consumed.
  bool enter() {
    if (depth_left_ <= 1) return false;
    --depth_left_;
    return true;
  }
  // Gives back the level of a successful enter().
  void leave() { ++depth_left_; }

  // Consumes the rest of a literal whose first byte was consumed ("ull").
  Result<void, JsonError> parse_ident(std::string_view rest);

  // Reads a string whose opening quote was consumed, through its closing
  // quote. The result views the input when the string has no escape,
  // otherwise `scratch`; it stays valid until the next call with `scratch`.
  Result<std::string_view, JsonError> parse_str(std::string& scratch);
  // Skips a string whose opening quote was consumed (escapes are checked for
  // shape only; UTF-8 is not checked, as for any skipped value).
  Result<void, JsonError> ignore_str();

  // Scans a number starting at the cursor ('-' or a digit) and returns its
  // text as written.
  Result<std::string_view, JsonError> scan_number();

  // Skips one whole value of any depth (iteratively: skipped values do not
  // count against the nesting limit).
  Result<void, JsonError> ignore_value();

  // While set, ignore_value reads the value as a tree and drops it, so a
  // skipped value is checked exactly as a read one (its strings' UTF-8 and
  // escapes, its nesting). A reader that must refuse whatever a tree reading
  // of the same text refuses sets it.
  void set_checked_skips(bool on) { checked_skips_ = on; }
  bool checked_skips() const { return checked_skips_; }

  // A place in the text to read from again.
  struct Mark {
    std::size_t pos;
    std::uint32_t depth_left;
  };
  Mark mark() const { return {pos_, depth_left_}; }
  void rewind(const Mark& m) {
    pos_ = m.pos;
    depth_left_ = m.depth_left;
  }

  // Reads one value into a tree.
  Result<Value, JsonError> parse_value(const ReadOptions& options);
  // The same into `out` (a null value on entry).
  Result<void, JsonError> parse_value_into(Value& out, const ReadOptions& options);

  // Array steps. After '[' was consumed: has_next_element tells whether
  // another element follows (consuming the ',' between elements); after the
  // last element end_seq consumes the ']'.
  Result<bool, JsonError> has_next_element(bool& first);
  Result<void, JsonError> end_seq();

  // Object steps. After '{' was consumed: next_key reads the next key (true)
  // or sees the closing '}' (false, not consumed); parse_object_colon then
  // consumes the ':'; after the last member end_map consumes the '}'.
  Result<bool, JsonError> next_key(bool& first, std::string& scratch, std::string_view& out_key);
  Result<void, JsonError> parse_object_colon();
  Result<void, JsonError> end_map();

  // The "invalid type: <found>, expected <expected>" error for the value at
  // the cursor. Scalars are consumed to name them ("integer `5`", "string
  // \"x\""); arrays and objects are named without being read. A syntax error
  // met on the way is returned instead.
  JsonError peek_invalid_type(std::string_view expected);

  // Requires that only whitespace remains ("trailing characters").
  Result<void, JsonError> end();

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const;
  JsonError error_at(std::size_t index, JsonErrorCode code) const;
  Result<std::uint16_t, JsonError> decode_hex_escape();
  Result<void, JsonError> parse_escape(std::string& scratch);
  Result<void, JsonError> parse_unicode_escape(std::string& scratch);
  Result<void, JsonError> ignore_escape();
  Result<void, JsonError> ignore_number();
  Result<std::string_view, JsonError> scan_number_text(JsonErrorCode cut_off);
  Result<void, JsonError> parse_array_into(Array& out, const ReadOptions& options);
  Result<void, JsonError> parse_object_into(Object& out, const ReadOptions& options);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint32_t depth_left_;
  bool checked_skips_ = false;
  std::string scratch_;
};

}  // namespace orvim::json
