// A strict TOML 1.0 reader for the node configuration file.
//
// It turns a document into a tree of `Value`s that remember where in the text
// they were written, so that the configuration reader can point at the
// offending value when a setting has the wrong type, and it reports syntax
// errors the same way. Nothing here allocates beyond what the input implies
// and nothing recurses deeper than `kMaxDepth`.
//
// Grammar accepted (TOML 1.0, https://toml.io/en/v1.0.0):
//
//   document   = expression *( newline expression )      newline = LF / CR LF
//   expression = ws [ keyval / "[" key "]" / "[[" key "]]" ] ws [ comment ]
//   keyval     = key ws "=" ws value       key = simple *( ws "." ws simple )
//   simple     = bare (A-Z a-z 0-9 - _)+ / basic string / literal string
//   value      = string / integer / float / boolean / date-time / array /
//                inline-table
//
// Invariants of a successful parse:
//   1. The text is well-formed UTF-8 wherever non-ASCII may appear (comments
//      and strings); non-ASCII anywhere else is a syntax error.
//   2. Strings hold valid UTF-8 with escapes resolved.
//   3. Table keys are unique; `Table::entries` keep the order in which the
//      keys first appeared in the text.
//   4. No container lies deeper than `kMaxDepth` below the root.
//
// Errors carry the byte span of the offending text and one of a fixed set of
// messages; `format_error` lays them out with the line, a gutter, the quoted
// source line and carets under the span. Line and column are 1-based; the
// column counts characters (code points), not bytes, as do the carets. A
// leading byte-order mark is skipped and counts for no column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvim::reticulum::std_::toml {

// Containers nested deeper than this below the root table are refused.
inline constexpr std::size_t kMaxDepth = 128;

// Byte offsets [begin, end) into the document text (the byte-order mark
// included, when there is one).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

enum class ValueKind : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  Table,
};

// Fields of the date and time kinds; those the kind lacks stay 0.
struct Datetime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;  // fractions beyond nanoseconds are cut off
  int offset_minutes = 0;        // OffsetDateTime only; "Z" is 0
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

// How a table came to exist. It decides what a later header or dotted key
// may do with it: a header may define an `Implicit` table once, dotted keys
// may extend `Implicit` and `Dotted` tables, and nothing reopens an `Inline`
// table or one a header already defined.
enum class TableOrigin : std::uint8_t { Root, Header, Implicit, Dotted, Inline, ArrayElement };

struct Table;

struct Value {
  ValueKind kind = ValueKind::Boolean;
  // Where the value was written: a scalar, array or inline table as written;
  // a table made by a header, its header; a table made implicitly, the key
  // that made it; an array of tables, its first header.
  Span span;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0;
  // String: the text with escapes resolved. Date and time kinds: the text as
  // written in the document.
  std::string string;
  Datetime datetime;
  std::vector<Value> array;
  bool array_of_tables = false;  // an Array made by `[[...]]` headers
  std::unique_ptr<Table> table;  // set exactly when kind is Table
};

struct Entry {
  std::string key;
  Value value;
};

struct Table {
  TableOrigin origin = TableOrigin::Root;
  std::size_t depth = 0;       // 0 for the root
  std::vector<Entry> entries;  // first-appearance order
  std::map<std::string, std::size_t, std::less<>> index;  // key -> entries position

  // find: the value under `key`, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
};

struct Error {
  Span span;
  std::string message;
};

// parse reads a whole document. On failure the error names the first fault
// in text order.
Result<Table, Error> parse(std::string_view text);

// format_error lays out an error found in `text` (the same text handed to
// `parse`):
//
//   TOML parse error at line {line}, column {column}
//   {gutter}|
//   {line} | {source line}
//   {gutter}|{column spaces}{one ^ per character of the span, at least one}
//   {message}
//
// where the gutter is one space more than the line number has digits. Every
// line ends in a newline. A span that runs past its line is cut at the line
// end; bytes that are not UTF-8 are shown as U+FFFD.
std::string format_error(std::string_view text, Span span, std::string_view message);

}  // namespace orvim::reticulum::std_::toml
