/*
 * Parses TOML text into a tree of Table and Value objects in one forward pass, and renders a parse
 * error as a source line with carets under it. `parse` hands the text to a Parser, whose `run`
 * reads it line by line: a header moves `current_`, and a key/value line stores into the table
 * `current_` points at. All parser methods share the read position `p_` and a single `err_`, so a
 * false return has to be passed straight up. Errors carry byte offsets into the text, which
 * `format_error` later turns into line and column, so it needs the same text that was parsed.
 */
#include "reticulum-std/ini_config/toml_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace orvim::reticulum::std_::toml {

// `index` maps a key to its position in `entries`, so lookup goes through the index while
// `entries` keeps document order. An absent key gives nullptr, which callers test for.
const Value* Table::find(std::string_view key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].value;
}

Value* Table::find(std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second].value;
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// decode_utf8: the length of the well-formed UTF-8 sequence at s[i] (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF) with its code
// point in `cp`, or 0 when the bytes there are not one.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // Reads s[i] without a bounds check, so the caller must ensure i < s.size(). On a 0 return `cp`
  // may already hold a partial value and must be ignored.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  // Each branch keeps the payload bits of the lead byte and notes the smallest code point that
  // needs this length.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // The subtraction cannot wrap since i < s.size(), and it keeps the loop below from reading past
  // a sequence cut off at the end of the text.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // `min` catches the overlong forms that the lead byte alone does not reveal, such as E0 80 80,
  // which would decode to 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Does no validation itself: `escape` rejects surrogates and values above 0x10FFFF before calling
// it.
void push_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_bare(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }
// Characters that can occur in a number, boolean, date or time. A space is not among them, so
// `datetime` has to look beyond the token for a date and time separated by a space.
bool is_token(char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; }

int digit_value(char c, int radix) {
  int v = -1;
  if (is_digit(c)) v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // A digit too large for the radix is turned into -1 here, so '9' with radix 8 is rejected just
  // like a letter outside a-f.
  return v < radix ? v : -1;
}

// DIGIT *( DIGIT / "_" DIGIT ) in the given radix.
bool digits_ok(std::string_view s, int radix) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (digit_value(s[i], radix) >= 0) continue;
    // An underscore must have a digit on both sides: "1_000" passes, while "_1", "1_" and "1__0"
    // fail. The position tests come first so that s[i - 1] and s[i + 1] stay in range.
    if (s[i] != '_' || i == 0 || i + 1 == s.size() || digit_value(s[i - 1], radix) < 0 ||
        digit_value(s[i + 1], radix) < 0)
      return false;
  }
  return true;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// A key as a document would spell it: bare when it can be, else quoted.
std::string key_text(std::string_view k) {
  // The empty check matters because all_of is true for an empty range, and an empty key has to be
  // shown as a pair of quotes.
  if (!k.empty() && std::all_of(k.begin(), k.end(), is_bare)) return std::string(k);
  std::string out = "\"";
  for (char ch : k) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      // Bytes from 0x80 up pass through unchanged, so multi-byte characters in a key stay readable
      // in messages.
      out += ch;
    }
  }
  return out + "\"";
}

// Joins the keys with dots, quoting where needed, so the path a, b c is shown as a."b c". An empty
// first key still yields two quotes, so the separator test also holds for it.
std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += key_text(k);
  }
  return out;
}

std::string_view type_name(const Value& v) {
  switch (v.kind) {
    case ValueKind::String: return "string";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Array: return "array";
    // The name is exact for the callers here: the two descend functions ask for it on a table only
    // when its origin is Inline.
    case ValueKind::Table: return "inline table";
    default: return "datetime";
  }
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be in 1 to 12, because it indexes the array. `datetime` tests the month before it calls
// this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct KeyPart {
  std::string name;
  Span span;
};

// `depth` is stored in the table so that later headers and dotted keys that reach it can go on
// counting from there.
Value make_table(TableOrigin origin, Span span, std::size_t depth) {
  Value v;
  v.kind = ValueKind::Table;
  v.span = span;
  v.table = std::make_unique<Table>();
  v.table->origin = origin;
  v.table->depth = depth;
  return v;
}

// The caller must have checked that the key is absent. For a duplicate, emplace would keep the old
// position and the new entry could not be found. The reference points into `entries`, which may
// move its elements on a later insert, but a Table owned by a value sits behind a pointer and
// keeps its address. That is why the parser holds on to Table pointers and not to Value pointers.
Value& insert(Table& t, std::string key, Value v) {
  // Copies the key into the index before the next line moves it away, and takes the size before
  // the push so that it equals the new entry's position.
  t.index.emplace(key, t.entries.size());
  t.entries.push_back(Entry{std::move(key), std::move(v)});
  return t.entries.back().value;
}

// One pass over the text; every method returns false after recording the
// first error, and the caller unwinds.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Meant to be called once per Parser, since success moves `root_` out. Each turn of the loop
  // handles one logical line: an optional header or key/value pair, then whatever `end_of_line`
  // accepts. Blank and comment lines go straight to `end_of_line`.
  Result<Table, Error> run() {
    // The mark is skipped by moving the position, not by cutting the text, so that spans remain
    // offsets into the caller's text.
    if (s_.starts_with(kBom)) p_ = kBom.size();
    while (true) {
      skip_ws();
      if (eof()) break;
      const char c = s_[p_];
      if (c == '[') {
        if (!header()) return unexpected(std::move(err_));
      } else if (c != '#' && c != '\n' && c != '\r') {
        if (!keyval(*current_, current_path_)) return unexpected(std::move(err_));
      }
      if (!end_of_line()) return unexpected(std::move(err_));
    }
    return std::move(root_);
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  // Meaningful only after a method has returned false or nullptr.
  Error err_;
  Table root_;
  Table* current_ = &root_;  // the table that key/value lines go into
  // Names the table in `current_` for error messages. `header` replaces both together, and
  // `keyval` extends the path for a while and then restores it.
  std::vector<std::string> current_path_;

  bool eof() const { return p_ >= s_.size(); }
  // Gives '\0' past the end, which allows lookahead without bounds checks. A NUL byte in the text
  // looks the same, so places where the difference matters also compare the position.
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  bool digits_at(std::size_t i, std::size_t n) const {
    // Written as a subtraction after the first test, so an offset beyond the end gives false
    // without wrapping around.
    if (i > s_.size() || s_.size() - i < n) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (!is_digit(s_[i + k])) return false;
    return true;
  }
  // Expects `digits_at` to have approved the same range. Callers read at most four digits, so the
  // int cannot overflow.
  int number_at(std::size_t i, std::size_t n) const {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + (s_[i + k] - '0');
    return v;
  }
  // Length of the line break at `i`: 1 for LF, 2 for CR LF, 0 for anything else. A lone CR is not
  // a line break and ends up reported as an invalid or unexpected character.
  std::size_t newline_at(std::size_t i) const {
    if (at(i) == '\n' && i < s_.size()) return 1;
    if (at(i) == '\r' && at(i + 1) == '\n' && i + 1 < s_.size()) return 2;
    return 0;
  }

  bool fail(std::size_t begin, std::size_t end, std::string message) {
    // Widens an empty span to one byte so there is something to point at. At the end of the text
    // the span therefore reaches past it, and `format_error` clamps it.
    err_ = Error{Span{begin, std::max(begin + 1, end)}, std::move(message)};
    return false;
  }
  bool fail_at(std::size_t i, std::string message) { return fail(i, i + 1, std::move(message)); }
  bool fail_duplicate(const KeyPart& k, const std::vector<std::string>& table_path) {
    std::string where = table_path.empty() ? "document root" : "table `" + path_text(table_path) + "`";
    return fail(k.span.begin, k.span.end, "duplicate key `" + key_text(k.name) + "` in " + where);
  }
  // Names the key as far as part `i`, as written in the document, without the path of the
  // enclosing table. With a = 1 followed by a.b.c = 2, the message names `a` and the type integer.
  bool fail_extend(const std::vector<KeyPart>& parts, std::size_t i, std::string_view type) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k <= i; ++k) names.push_back(parts[k].name);
    return fail(parts[i].span.begin, parts[i].span.end,
                "dotted key `" + path_text(names) + "` attempted to extend non-table type (" + std::string(type) + ")");
  }
  // Besides bounding the tree, this bounds the recursion through `value`, `array` and
  // `inline_table`, so input made of many opening brackets yields an error and not an exhausted
  // stack.
  bool depth_ok(std::size_t depth, Span where) {
    if (depth <= kMaxDepth) return true;
    return fail(where.begin, where.end, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  void skip_ws() {
    while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }

  // comment: from "#" up to (not including) the end of the line.
  bool comment() {
    // The caller has already seen the "#". The line break is left in place for `end_of_line` or
    // `blank` to consume.
    ++p_;
    while (!eof() && !newline_at(p_)) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
        ++p_;
      } else if (c < 0x80) {
        return fail_at(p_, "invalid control character in comment");
      } else {
        std::uint32_t cp = 0;
        const std::size_t n = decode_utf8(s_, p_, cp);
        if (n == 0) return fail_at(p_, "invalid UTF-8");
        p_ += n;
      }
    }
    return true;
  }

  // Requires that nothing but blanks and a comment follow on the line. This also catches leftovers
  // behind a value, such as the Z in 07:32:00Z, where `scalar` stops after the time.
  bool end_of_line() {
    skip_ws();
    if (!eof() && s_[p_] == '#' && !comment()) return false;
    if (eof()) return true;
    if (const std::size_t n = newline_at(p_)) {
      p_ += n;
      return true;
    }
    return fail_at(p_, "expected newline or `#`");
  }

  // Whitespace, newlines and comments, as allowed between array elements.
  bool blank() {
    while (true) {
      skip_ws();
      if (!eof() && s_[p_] == '#' && !comment()) return false;
      const std::size_t n = newline_at(p_);
      if (n == 0) return true;
      p_ += n;
    }
  }

  // ---- strings ----

  // One unescaped character of a string body (tab, printable ASCII or UTF-8).
  bool string_char(std::string& out) {
    const auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      ++p_;
      return true;
    }
    if (c < 0x80) return fail_at(p_, "invalid control character in string");
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(s_, p_, cp);
    if (n == 0) return fail_at(p_, "invalid UTF-8");
    out.append(s_.substr(p_, n));
    p_ += n;
    return true;
  }

  // `p_` is at the backslash. `start` is kept so that an error covers the escape from its
  // backslash on.
  bool escape(std::string& out) {
    const std::size_t start = p_;
    const char e = at(p_ + 1);
    if (p_ + 1 >= s_.size()) return fail_at(p_, "invalid escape sequence");
    p_ += 2;
    switch (e) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const int d = digit_value(at(p_ + k), 16);
          if (d < 0 || p_ + k >= s_.size()) return fail(start, p_ + k, "invalid unicode escape");
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        p_ += n;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(start, p_, "invalid unicode escape");
        push_utf8(cp, out);
        return true;
      }
      default:
        return fail(start, start + 2, "invalid escape sequence");
    }
  }

  bool basic_string(std::string& out) {
    ++p_;
    while (true) {
      // The line break test comes before the character is read, so a missing quote is reported as
      // an unterminated string and not as a bad control character.
      if (eof() || newline_at(p_)) return fail_at(p_, "unterminated string");
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\' ? !escape(out) : !string_char(out)) return false;
    }
  }

  bool literal_string(std::string& out) {
    ++p_;
    while (true) {
      if (eof() || newline_at(p_)) return fail_at(p_, "unterminated string");
      if (s_[p_] == '\'') {
        ++p_;
        return true;
      }
      if (!string_char(out)) return false;
    }
  }

  // Multi-line strings: a newline right after the opening delimiter is
  // dropped; up to two quote characters may precede the closing delimiter.
  bool multi_line_string(std::string& out, char quote) {
    p_ += 3;
    // Adds 0 when the text starts on the same line as the delimiter.
    p_ += newline_at(p_);
    while (true) {
      if (eof()) return fail_at(p_, "unterminated multi-line string");
      const char c = s_[p_];
      if (c == quote) {
        // Counts a run of at most five quotes: two of content plus the three that close. With
        // five, two are appended and all five consumed; a sixth would be left for the caller to
        // reject. A run of one or two is plain content.
        std::size_t q = 0;
        while (at(p_ + q) == quote && p_ + q < s_.size() && q < 5) ++q;
        if (q >= 3) {
          out.append(q - 3, quote);
          p_ += q;
          return true;
        }
        out.append(q, quote);
        p_ += q;
        continue;
      }
      // Must come before `string_char`, which rejects line breaks as control characters. The break
      // is stored as written, so CR LF stays two bytes.
      if (const std::size_t n = newline_at(p_)) {
        out.append(s_.substr(p_, n));
        p_ += n;
        continue;
      }
      if (c == '\\' && quote == '"') {
        // A backslash ending a line (trailing blanks allowed) swallows the
        // newline and all whitespace and newlines after it.
        std::size_t j = p_ + 1;
        while (at(j) == ' ' || at(j) == '\t') ++j;
        // If no line break follows the blanks, `p_` has not moved, and `escape` gets the backslash
        // and judges the next character.
        if (newline_at(j)) {
          p_ = j;
          while (!eof()) {
            if (s_[p_] == ' ' || s_[p_] == '\t') ++p_;
            else if (const std::size_t n = newline_at(p_)) p_ += n;
            else break;
          }
          continue;
        }
        if (!escape(out)) return false;
        continue;
      }
      if (!string_char(out)) return false;
    }
  }

  bool string_value(std::string& out) {
    const char q = s_[p_];
    // Three equal quotes open a multi-line string. Two followed by something else are an empty
    // string, which the single-line readers handle.
    if (at(p_ + 1) == q && at(p_ + 2) == q) return multi_line_string(out, q);
    return q == '"' ? basic_string(out) : literal_string(out);
  }

  // ---- keys ----

  bool simple_key(KeyPart& out) {
    const std::size_t start = p_;
    const char c = at(p_);
    if (eof()) return fail_at(p_, "expected a key");
    // Calls the single-line readers directly, so multi-line strings are not accepted as keys:
    // three quotes read as an empty key followed by a stray quote.
    if (c == '"') {
      if (!basic_string(out.name)) return false;
    } else if (c == '\'') {
      if (!literal_string(out.name)) return false;
    } else if (is_bare(c)) {
      while (!eof() && is_bare(s_[p_])) ++p_;
      out.name.assign(s_.substr(start, p_ - start));
    } else {
      return fail_at(p_, "expected a key");
    }
    out.span = Span{start, p_};
    return true;
  }

  // Splits a dotted key into its parts, with blanks allowed around the dots. On success `p_` is at
  // the first non-blank character after the key, which `keyval` and `header` rely on. A bare 1.2
  // becomes two parts, "1" and "2".
  bool key(std::vector<KeyPart>& out) {
    skip_ws();
    while (true) {
      KeyPart part;
      if (!simple_key(part)) return false;
      out.push_back(std::move(part));
      // Checking after each part stops a very long dotted key early, before any tables are made
      // for it.
      if (!depth_ok(out.size(), out.back().span)) return false;
      skip_ws();
      if (eof() || s_[p_] != '.') return true;
      ++p_;
      skip_ws();
    }
  }

  // A key part in front of a header's last key: enters the table, or the
  // last table of an array of tables, creating an implicit table if needed.
  Table* descend_header(Table& t, const std::vector<KeyPart>& parts, std::size_t i) {
    const KeyPart& k = parts[i];
    Value* v = t.find(k.name);
    if (v == nullptr) {
      if (!depth_ok(t.depth + 1, k.span)) return nullptr;
      v = &insert(t, k.name, make_table(TableOrigin::Implicit, k.span, t.depth + 1));
    }
    if (v->kind == ValueKind::Table && v->table->origin != TableOrigin::Inline) return v->table.get();
    // back() is valid because `header` adds the first element in the same step that creates the
    // array.
    if (v->kind == ValueKind::Array && v->array_of_tables) return v->array.back().table.get();
    fail_extend(parts, i, type_name(*v));
    return nullptr;
  }

  // A key part in front of a dotted key's last part: only tables that dotted
  // keys made (or that no header has defined yet) may be extended this way.
  Table* descend_dotted(Table& t, const std::vector<KeyPart>& parts, std::size_t i,
                        const std::vector<std::string>& t_path) {
    const KeyPart& k = parts[i];
    Value* v = t.find(k.name);
    if (v == nullptr) {
      if (!depth_ok(t.depth + 1, k.span)) return nullptr;
      v = &insert(t, k.name, make_table(TableOrigin::Dotted, k.span, t.depth + 1));
    }
    if (v->kind == ValueKind::Table) {
      Table& sub = *v->table;
      // Marks the table as defined by dotted keys, which closes it to a later header of its own.
      // After [a.b.c], then [a] with b.x = 1, a header [a.b] is reported as a duplicate.
      if (sub.origin == TableOrigin::Implicit) sub.origin = TableOrigin::Dotted;
      if (sub.origin == TableOrigin::Dotted) return &sub;
      // A table made by a header or as an array element is already defined elsewhere, so reaching
      // into it counts as a duplicate key. An inline table falls through to the other message.
      if (sub.origin != TableOrigin::Inline) {
        fail_duplicate(k, t_path);
        return nullptr;
      }
    }
    fail_extend(parts, i, type_name(*v));
    return nullptr;
  }

  // keyval: `path` names `t` on entry and again on success (it grows while
  // the key and value are read, so that messages can name tables).
  bool keyval(Table& t, std::vector<std::string>& path) {
    const std::size_t base = path.size();
    std::vector<KeyPart> parts;
    if (!key(parts)) return false;
    skip_ws();
    if (eof() || s_[p_] != '=') return fail_at(p_, "expected `=`");
    ++p_;
    skip_ws();
    Table* target = &t;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // `path` still names the table being left at this point, which is what a duplicate message
      // needs. The new part is added only after the descent succeeds.
      target = descend_dotted(*target, parts, i, path);
      if (target == nullptr) return false;
      path.push_back(parts[i].name);
    }
    KeyPart& last = parts.back();
    if (target->find(last.name) != nullptr) return fail_duplicate(last, path);
    path.push_back(last.name);
    Value v;
    // The value is read in full before the key is inserted, so a failed value leaves no entry.
    // Nested inline tables build on the same `path`.
    if (!value(v, path, target->depth + 1)) return false;
    insert(*target, std::move(last.name), std::move(v));
    // Drops the parts added above. Error returns skip this, which is harmless because parsing ends
    // there.
    path.resize(base);
    return true;
  }

  bool header() {
    const std::size_t start = p_;
    // The two brackets must be adjacent, both here and at the close; `[ [a]]` is read as a plain
    // header and fails at the second bracket.
    const bool aot = at(p_ + 1) == '[';
    p_ += aot ? 2 : 1;
    std::vector<KeyPart> parts;
    if (!key(parts)) return false;
    if (aot) {
      if (at(p_) != ']' || at(p_ + 1) != ']' || p_ + 1 >= s_.size()) return fail_at(p_, "expected `]]`");
      p_ += 2;
    } else {
      if (eof() || s_[p_] != ']') return fail_at(p_, "expected `]`");
      ++p_;
    }
    const Span span{start, p_};
    Table* t = &root_;
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      t = descend_header(*t, parts, i);
      if (t == nullptr) return false;
      path.push_back(parts[i].name);
    }
    const KeyPart& last = parts.back();
    Value* v = t->find(last.name);
    if (aot) {
      if (v == nullptr) {
        // The array takes one level and its element another, hence + 2. Later elements have the
        // same depth, so the check is needed only at creation.
        if (!depth_ok(t->depth + 2, last.span)) return false;
        Value arr;
        arr.kind = ValueKind::Array;
        arr.array_of_tables = true;
        arr.span = span;
        v = &insert(*t, last.name, std::move(arr));
      } else if (v->kind != ValueKind::Array || !v->array_of_tables) {
        return fail_duplicate(last, path);
      }
      // Each repeated [[name]] adds a fresh table, and following key/value lines go into that one.
      v->array.push_back(make_table(TableOrigin::ArrayElement, span, t->depth + 2));
      current_ = v->array.back().table.get();
    } else {
      if (v == nullptr) {
        if (!depth_ok(t->depth + 1, last.span)) return false;
        v = &insert(*t, last.name, make_table(TableOrigin::Header, span, t->depth + 1));
      } else if (v->kind == ValueKind::Table && v->table->origin == TableOrigin::Implicit) {
        v->table->origin = TableOrigin::Header;
        v->span = span;
      } else {
        return fail_duplicate(last, path);
      }
      current_ = v->table.get();
    }
    path.push_back(last.name);
    current_path_ = std::move(path);
    return true;
  }

  // ---- values ----

  // value: `depth` is the depth the value takes if it is a container.
  bool value(Value& out, std::vector<std::string>& path, std::size_t depth) {
    const std::size_t start = p_;
    if (eof()) return fail_at(p_, "expected a value");
    const char c = s_[p_];
    bool ok = false;
    if (c == '"' || c == '\'') {
      out.kind = ValueKind::String;
      ok = string_value(out.string);
    } else if (c == '[') {
      ok = depth_ok(depth, Span{p_, p_ + 1}) && array(out, path, depth);
    } else if (c == '{') {
      ok = depth_ok(depth, Span{p_, p_ + 1}) && inline_table(out, path, depth);
    } else {
      ok = scalar(out);
    }
    // Set after the value has been read, since `inline_table` replaces the whole of `out` with a
    // new table that has an empty span.
    out.span = Span{start, p_};
    return ok;
  }

  bool array(Value& out, std::vector<std::string>& path, std::size_t depth) {
    out.kind = ValueKind::Array;
    ++p_;
    while (true) {
      if (!blank()) return false;
      if (!eof() && s_[p_] == ']') {
        ++p_;
        return true;
      }
      // Also reached after a comma, but the bracket test above runs first, so a trailing comma is
      // accepted. `[,]` fails here, as `value` finds no token. Elements add nothing to `path`, so
      // messages from inside them name the array's key.
      Value element;
      if (!value(element, path, depth + 1)) return false;
      out.array.push_back(std::move(element));
      if (!blank()) return false;
      if (!eof() && s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (!eof() && s_[p_] == ']') {
        ++p_;
        return true;
      }
      return fail_at(p_, "expected `,` or `]`");
    }
  }

  bool inline_table(Value& out, std::vector<std::string>& path, std::size_t depth) {
    out = make_table(TableOrigin::Inline, Span{}, depth);
    Table& t = *out.table;
    ++p_;
    // Only blanks are skipped between the entries, not line breaks, so the pairs of an inline
    // table must stay on one line unless a nested value spans several.
    skip_ws();
    if (!eof() && s_[p_] == '}') {
      ++p_;
      return true;
    }
    while (true) {
      if (!keyval(t, path)) return false;
      skip_ws();
      if (!eof() && s_[p_] == ',') {
        ++p_;
        skip_ws();
        if (!eof() && s_[p_] == '}') return fail_at(p_, "trailing comma in inline table");
        continue;
      }
      if (!eof() && s_[p_] == '}') {
        ++p_;
        return true;
      }
      return fail_at(p_, "expected `,` or `}`");
    }
  }

  bool scalar(Value& out) {
    // The token decides which kind of value to try and how far an error is underlined. Dates and
    // times are then read from the text itself and may end before or after `end`.
    std::size_t end = p_;
    while (end < s_.size() && is_token(s_[end])) ++end;
    const std::string_view tok = s_.substr(p_, end - p_);
    if (tok.empty()) return fail_at(p_, "expected a value");
    if (tok == "true" || tok == "false") {
      out.kind = ValueKind::Boolean;
      out.boolean = tok == "true";
      p_ = end;
      return true;
    }
    // Dates and times must be tested before numbers, because they too begin with digits. As a
    // result 1000-5 is reported as an invalid date-time.
    if (digits_at(p_, 4) && at(p_ + 4) == '-') return datetime(out, end);
    if (digits_at(p_, 2) && at(p_ + 2) == ':') {
      const std::size_t start = p_;
      out.kind = ValueKind::LocalTime;
      if (!time_part(out.datetime)) return fail(start, end, "invalid date-time");
      out.string.assign(s_.substr(start, p_ - start));
      return true;
    }
    if (is_digit(tok[0]) || tok[0] == '+' || tok[0] == '-' || tok == "inf" || tok == "nan") {
      const std::size_t start = p_;
      p_ = end;
      return number(tok, start, out);
    }
    return fail(p_, end, "invalid value");
  }

  bool number(std::string_view tok, std::size_t start, Value& out) {
    const std::size_t end = start + tok.size();
    std::string_view body = tok;
    bool neg = false;
    const bool has_sign = body[0] == '+' || body[0] == '-';
    if (has_sign) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      out.kind = ValueKind::Float;
      const double mag = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      out.floating = neg ? -mag : mag;
      return true;
    }
    if (body.empty() || !is_digit(body[0])) return fail(start, end, "invalid number");
    // Comes before the float test because hex digits include e: 0x1E would otherwise be taken for
    // a float with an exponent.
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      const int radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      const std::string_view digits = body.substr(2);
      if (has_sign || !digits_ok(digits, radix)) return fail(start, end, "invalid integer");
      std::uint64_t v = 0;
      for (char c : digits) {
        if (c == '_') continue;
        const auto d = static_cast<std::uint64_t>(digit_value(c, radix));
        // Tests before multiplying whether v * radix + d would exceed the signed 64-bit maximum,
        // so the unsigned arithmetic cannot wrap.
        if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / radix)
          return fail(start, end, "integer out of range");
        v = v * radix + d;
      }
      out.kind = ValueKind::Integer;
      out.integer = static_cast<std::int64_t>(v);
      return true;
    }
    if (body.find_first_of(".eE") != std::string_view::npos) return float_number(body, neg, start, end, out);
    if (!digits_ok(body, 10) || (body.size() > 1 && body[0] == '0')) return fail(start, end, "invalid integer");
    // A negative number may have a magnitude one larger. For 9223372036854775808 the last digit
    // gives (limit - 8) / 10, which is ...579 without a sign and ...580 with a minus; v is ...580,
    // so only the negative form passes.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
    std::uint64_t v = 0;
    for (char c : body) {
      if (c == '_') continue;
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (limit - d) / 10) return fail(start, end, "integer out of range");
      v = v * 10 + d;
    }
    out.kind = ValueKind::Integer;
    // Two's complement negation of the magnitude; exact also for INT64_MIN.
    out.integer = neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v);
    return true;
  }

  bool float_number(std::string_view body, bool neg, std::size_t start, std::size_t end, Value& out) {
    const std::size_t e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    const std::size_t dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const bool has_frac = dot != std::string_view::npos;
    const std::string_view frac = has_frac ? mantissa.substr(dot + 1) : std::string_view{};
    std::string_view exp = e == std::string_view::npos ? std::string_view{} : body.substr(e + 1);
    bool exp_neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      exp_neg = exp[0] == '-';
      exp.remove_prefix(1);
    }
    // from_chars would accept forms that TOML forbids, so the parts are checked here: "1.",
    // "01.5", "1e" and "1__0.0" all fail. A missing fraction is fine as long as there is no dot.
    if (!digits_ok(int_part, 10) || (int_part.size() > 1 && int_part[0] == '0') ||
        (has_frac && !digits_ok(frac, 10)) || (e != std::string_view::npos && !digits_ok(exp, 10)))
      return fail(start, end, "invalid float");
    const std::string int_digits = without_underscores(int_part);
    const std::string frac_digits = without_underscores(frac);
    const std::string exp_digits = without_underscores(exp);
    // from_chars knows neither underscores nor a leading plus, so a plain spelling is rebuilt from
    // the checked parts.
    std::string clean = (neg ? "-" : "") + int_digits;
    if (has_frac) clean += "." + frac_digits;
    if (e != std::string_view::npos) clean += std::string(exp_neg ? "e-" : "e") + exp_digits;
    double d = 0;
    const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: the decimal magnitude decides
      // between infinity and zero.
      long long magnitude = 0;
      // The cap keeps a long exponent from overflowing while leaving it far outside the range of a
      // double.
      for (char c : exp_digits) magnitude = std::min<long long>(magnitude * 10 + (c - '0'), 1'000'000'000);
      if (exp_neg) magnitude = -magnitude;
      const std::size_t nz = int_digits.find_first_not_of('0');
      if (nz != std::string::npos) {
        // For 1e400 the magnitude is 400 + 1 = 401, giving infinity. For 0.001e-400 it is -400 - 2
        // = -402, giving zero. A minus sign is applied afterwards, so a tiny negative number
        // becomes -0.0.
        magnitude += static_cast<long long>(int_digits.size() - nz);
      } else {
        const std::size_t fz = frac_digits.find_first_not_of('0');
        magnitude -= static_cast<long long>(fz == std::string::npos ? 0 : fz);
      }
      d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (neg) d = -d;
    } else if (ec != std::errc() || ptr != clean.data() + clean.size()) {
      return fail(start, end, "invalid float");
    }
    out.kind = ValueKind::Float;
    out.floating = d;
    return true;
  }

  // HH:MM:SS with an optional fraction of at least one digit.
  bool time_part(Datetime& dt) {
    if (!digits_at(p_, 2) || at(p_ + 2) != ':' || !digits_at(p_ + 3, 2) || at(p_ + 5) != ':' || !digits_at(p_ + 6, 2))
      return false;
    dt.hour = number_at(p_, 2);
    dt.minute = number_at(p_ + 3, 2);
    dt.second = number_at(p_ + 6, 2);
    // Second 60 is accepted to allow for leap seconds. `p_` moves only after this check.
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 60) return false;
    p_ += 8;
    if (at(p_) == '.') {
      ++p_;
      if (!digits_at(p_, 1)) return false;
      std::uint32_t ns = 0;
      std::size_t n = 0;
      // Digits past the ninth are consumed but dropped, so longer fractions are truncated. The
      // loop after this one scales short fractions: .5 gives ns = 5, multiplied by ten eight times
      // to 500000000.
      for (; digits_at(p_, 1); ++p_, ++n)
        if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(s_[p_] - '0');
      for (; n < 9; ++n) ns *= 10;
      dt.nanosecond = ns;
    }
    return true;
  }

  bool datetime(Value& out, std::size_t token_end) {
    const std::size_t start = p_;
    // Covers at least the whole token, and more when reading has gone past it, as with a time
    // after a space.
    auto bad = [&] { return fail(start, std::max(token_end, p_), "invalid date-time"); };
    Datetime& dt = out.datetime;
    // `scalar` has already checked the four year digits and the first dash.
    if (!digits_at(p_ + 5, 2) || at(p_ + 7) != '-' || !digits_at(p_ + 8, 2)) return bad();
    dt.year = number_at(p_, 4);
    dt.month = number_at(p_ + 5, 2);
    dt.day = number_at(p_ + 8, 2);
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) return bad();
    p_ += 10;
    out.kind = ValueKind::LocalDate;
    bool has_time = false;
    if (at(p_) == 'T' || at(p_) == 't') {
      has_time = true;
    } else if (at(p_) == ' ' && digits_at(p_ + 1, 2) && at(p_ + 3) == ':') {
      has_time = true;
    }
    if (has_time) {
      ++p_;
      if (!time_part(dt)) return bad();
      out.kind = ValueKind::LocalDateTime;
      const char z = at(p_);
      if (z == 'Z' || z == 'z') {
        ++p_;
        out.kind = ValueKind::OffsetDateTime;
      } else if (z == '+' || z == '-') {
        if (!digits_at(p_ + 1, 2) || at(p_ + 3) != ':' || !digits_at(p_ + 4, 2)) return bad();
        const int oh = number_at(p_ + 1, 2);
        const int om = number_at(p_ + 4, 2);
        if (oh > 23 || om > 59) return bad();
        // The sign applies to hours and minutes together: -07:30 gives -(7 * 60 + 30) = -450.
        dt.offset_minutes = (z == '-' ? -1 : 1) * (oh * 60 + om);
        p_ += 6;
        out.kind = ValueKind::OffsetDateTime;
      }
    }
    // Keeps the spelling from the document, including fraction digits that `nanosecond` had to
    // drop.
    out.string.assign(s_.substr(start, p_ - start));
    return true;
  }
};

// count_chars: code points in `s`, each byte that is not UTF-8 counting as one.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    // Moves by at least one byte, so malformed text cannot stall the loop. `printable_line` steps
    // in the same way.
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string printable_line(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // One replacement character per bad byte matches how `count_chars` counts, which keeps the
      // carets under the right characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

Result<Table, Error> parse(std::string_view text) { return Parser(text).run(); }

std::string format_error(std::string_view text, Span span, std::string_view message) {
  const std::size_t first = text.starts_with(kBom) ? kBom.size() : 0;
  // Clamping lets spans at or past the end of the text, such as those for an unexpected end, point
  // just behind the last character. `end` is held to at least `begin`.
  const std::size_t begin = std::clamp(span.begin, first, text.size());
  const std::size_t end = std::clamp(span.end, begin, text.size());
  std::size_t line_no = 1;
  std::size_t line_start = first;
  for (std::size_t i = first; i < begin; ++i) {
    if (text[i] == '\n') {
      ++line_no;
      line_start = i + 1;
    }
  }
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  // Drops the CR of a CR LF ending, so it neither gets printed nor receives a caret.
  if (line_end > line_start && text[line_end - 1] == '\r') --line_end;
  const std::size_t column = 1 + count_chars(text.substr(line_start, begin - line_start));
  // A span over several lines is underlined on its first line only.
  const std::size_t shown_end = std::min(end, line_end);
  // At least one caret is drawn, even when the span begins at the line's end. For "a = " followed
  // by a line break, the error at offset 4 gives column 5 and one caret behind the text.
  const std::size_t carets = std::max<std::size_t>(1, begin < shown_end ? count_chars(text.substr(begin, shown_end - begin)) : 0);
  const std::string number = std::to_string(line_no);
  const std::string gutter = std::string(number.size() + 1, ' ') + "|";
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + "\n";
  out += number + " | " + printable_line(text.substr(line_start, line_end - line_start)) + "\n";
  // The source row puts one space after the bar, and column counts from 1, so `column` spaces
  // after the bar place the first caret exactly under its character.
  out += gutter + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  out += "\n";
  return out;
}

}  // namespace orvim::reticulum::std_::toml
