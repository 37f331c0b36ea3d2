/*
 * Turns a restricted subset of Python's pickle format into a tree of values and writes such trees
 * back as protocol 3. Decoding runs a small stack machine: opcodes push values, marks record stack
 * positions, and container opcodes gather what lies above the latest mark. Opcodes that import,
 * call or refer to outside objects are refused before they run, and limits cap the stack, nesting,
 * memo and number of values. Sets and dictionaries are kept sorted by one comparison function, so
 * they are written in that order. Errors come back as results with a message, and a failed decode
 * yields no partial value.
 */
#include "reticulum-std/rpc/pickle.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace orvim::reticulum::std_::rpc {

// ---------------------------------------------------------------- Value --

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = ValueKind::Bool;
  v.b_ = b;
  return v;
}
Value Value::i64(std::int64_t x) {
  Value v;
  v.kind_ = ValueKind::I64;
  v.i_ = x;
  return v;
}
// Takes a little-endian two's complement number and picks its kind: what fits eight bytes becomes
// I64, only longer numbers stay Int. The two kinds therefore never hold the same number here,
// which matters because compare treats different kinds as unequal.
Value Value::big_int(Bytes le) {
  // Strip redundant sign bytes so equal numbers have one form.
  while (le.size() > 1) {
    // A last byte is redundant only if the byte before it already carries the same sign: FF FF
    // shrinks to FF (-1), while FF 00 stays, because FF alone would turn 255 into -1.
    std::uint8_t last = le.back(), prev = le[le.size() - 2];
    if ((last == 0x00 && !(prev & 0x80)) || (last == 0xFF && (prev & 0x80)))
      le.pop_back();
    else
      break;
  }
  if (le.size() <= 8) {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < le.size(); ++i) u |= std::uint64_t(le[i]) << (8 * i);
    // A short negative number needs its missing high bytes filled with FF, so FE becomes -2 and
    // not 254. Empty input skips this and yields 0.
    if (!le.empty() && (le.back() & 0x80) && le.size() < 8)
      for (std::size_t i = le.size(); i < 8; ++i) u |= std::uint64_t(0xFF) << (8 * i);
    return i64(static_cast<std::int64_t>(u));
  }
  Value v;
  v.kind_ = ValueKind::Int;
  v.s_.assign(le.begin(), le.end());
  return v;
}
Value Value::f64(double x) {
  Value v;
  v.kind_ = ValueKind::F64;
  v.f_ = x;
  return v;
}
Value Value::bytes(Bytes b) {
  Value v;
  v.kind_ = ValueKind::Bytes;
  v.s_.assign(b.begin(), b.end());
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = ValueKind::String;
  v.s_ = std::move(s);
  return v;
}
// Adds up the members' weight and depth before the vector is moved in. Tuples and sets are built
// through here too and then only change the kind.
Value Value::list(std::vector<Value> items) {
  Value v;
  v.kind_ = ValueKind::List;
  for (auto& i : items) v.grow(i);
  v.items_ = std::move(items);
  return v;
}
Value Value::tuple(std::vector<Value> items) {
  Value v = list(std::move(items));
  v.kind_ = ValueKind::Tuple;
  return v;
}
Value Value::set(std::vector<Value> items, bool frozen) {
  // Sorting first brings equal members next to each other, which std::unique needs to drop them.
  // It also gives equal sets one member order, so compare can walk them in step.
  std::sort(items.begin(), items.end(), [](const Value& a, const Value& b) { return compare(a, b) < 0; });
  items.erase(std::unique(items.begin(), items.end()), items.end());
  Value v = list(std::move(items));
  v.kind_ = frozen ? ValueKind::FrozenSet : ValueKind::Set;
  return v;
}

// Weight adds up over the children, while depth is one more than the deepest child. Depth never
// shrinks, so replacing a deep dictionary value with a flat one leaves the old depth as an upper
// bound.
void Value::grow(const Value& child) {
  weight_ += child.weight_;
  depth_ = std::max(depth_, child.depth_ + 1);
}

void Value::push(Value v) {
  grow(v);
  items_.push_back(std::move(v));
}

// Binary search keeps entries_ sorted by compare, with one entry per key. An existing key keeps
// its place and takes the new value, so the last write wins.
void Value::set_item(Value key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const std::pair<Value, Value>& e, const Value& k) { return compare(e.first, k) < 0; });
  if (it != entries_.end() && compare(it->first, key) == 0) {
    weight_ -= it->second.weight_;
    grow(value);
    it->second = std::move(value);
    return;
  }
  grow(key);
  grow(value);
  entries_.emplace(it, std::move(key), std::move(value));
}

// Scans linearly and matches String keys only; a Bytes key with the same content is not found. The
// pointer goes into entries_, so a later set_item can invalidate it.
const Value* Value::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k.kind_ == ValueKind::String && k.s_ == key) return &v;
  return nullptr;
}

// Follows Python's rule for set members and dictionary keys: mutable containers are out, and a
// tuple is only as hashable as its members, so (1, [2]) is refused. A frozen set passes without a
// look inside; the decoder checks the members before building one.
bool Value::hashable() const {
  switch (kind_) {
    case ValueKind::List:
    case ValueKind::Set:
    case ValueKind::Dict:
      return false;
    case ValueKind::Tuple:
      return std::all_of(items_.begin(), items_.end(), [](const Value& v) { return v.hashable(); });
    default:
      return true;
  }
}

// Orders first by kind, in the enum's order, then by content, so a Bool never equals an I64.
// Sorting and dictionary lookup rest on this order; changing it also changes the order in which
// entries are written.
int Value::compare(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return a.kind_ < b.kind_ ? -1 : 1;
  switch (a.kind_) {
    case ValueKind::None:
      return 0;
    case ValueKind::Bool:
      return a.b_ == b.b_ ? 0 : (a.b_ ? 1 : -1);
    case ValueKind::I64:
      return a.i_ == b.i_ ? 0 : (a.i_ < b.i_ ? -1 : 1);
    case ValueKind::F64:
      if (a.f_ < b.f_) return -1;
      if (a.f_ > b.f_) return 1;
      // NaN and signed zeros: fall back to the bit pattern for a total order.
      {
        // Reached when neither number is smaller: 0.0 and -0.0 differ in their bits, so they count
        // as two different keys.
        auto x = std::bit_cast<std::uint64_t>(a.f_), y = std::bit_cast<std::uint64_t>(b.f_);
        return x == y ? 0 : (x < y ? -1 : 1);
      }
    case ValueKind::Int:
    case ValueKind::Bytes:
    case ValueKind::String: {
      // This is byte order, which for Int is not numeric order, because its bytes are stored
      // lowest first.
      int c = a.s_.compare(b.s_);
      return c == 0 ? 0 : (c < 0 ? -1 : 1);
    }
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      std::size_t n = std::min(a.items_.size(), b.items_.size());
      for (std::size_t i = 0; i < n; ++i)
        if (int c = compare(a.items_[i], b.items_[i])) return c;
      return a.items_.size() == b.items_.size() ? 0 : (a.items_.size() < b.items_.size() ? -1 : 1);
    }
    case ValueKind::Dict: {
      std::size_t n = std::min(a.entries_.size(), b.entries_.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare(a.entries_[i].first, b.entries_[i].first)) return c;
        if (int c = compare(a.entries_[i].second, b.entries_[i].second)) return c;
      }
      return a.entries_.size() == b.entries_.size() ? 0 : (a.entries_.size() < b.entries_.size() ? -1 : 1);
    }
  }
  return 0;
}

namespace {
// Bytes from 0x80 up pass through for strings, keeping UTF-8 text readable, but become hex escapes
// for byte values. A newline is written as \x0a in both.
void debug_bytes(std::string& out, const std::string& s, bool as_bytes) {
  out += as_bytes ? "b\"" : "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (!as_bytes && c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
}
}  // namespace

std::string Value::debug() const {
  std::string out;
  switch (kind_) {
    case ValueKind::None:
      return "None";
    case ValueKind::Bool:
      return b_ ? "True" : "False";
    case ValueKind::I64:
      return std::to_string(i_);
    case ValueKind::Int: {
      out = "Int(";
      char buf[4];
      for (auto it = s_.rbegin(); it != s_.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*it));
        out += buf;
      }
      return out + ")";
    }
    case ValueKind::F64: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", f_);
      return buf;
    }
    case ValueKind::Bytes:
      debug_bytes(out, s_, true);
      return out;
    case ValueKind::String:
      debug_bytes(out, s_, false);
      return out;
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      const char* open = kind_ == ValueKind::List ? "[" : kind_ == ValueKind::Tuple ? "(" : kind_ == ValueKind::Set ? "{" : "frozenset({";
      const char* close = kind_ == ValueKind::List ? "]" : kind_ == ValueKind::Tuple ? ")" : kind_ == ValueKind::Set ? "}" : "})";
      out = open;
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ", ";
        out += items_[i].debug();
      }
      return out + close;
    }
    case ValueKind::Dict: {
      out = "{";
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i) out += ", ";
        out += entries_[i].first.debug() + ": " + entries_[i].second.debug();
      }
      return out + "}";
    }
  }
  return out;
}

// --------------------------------------------------------------- reader --

namespace {

struct Mark {};

// Names the opcodes that would load a class, call something or reach for objects outside the
// stream; run() turns a name into an error. A nullptr only means the opcode is not barred: step()
// still rejects it if unknown.
const char* forbidden_name(std::uint8_t op) {
  switch (op) {
    case 'c': return "GLOBAL";
    case 0x93: return "STACK_GLOBAL";
    case 'R': return "REDUCE";
    case 'b': return "BUILD";
    case 'i': return "INST";
    case 'o': return "OBJ";
    case 0x81: return "NEWOBJ";
    case 0x92: return "NEWOBJ_EX";
    case 'P': return "PERSID";
    case 'Q': return "BINPERSID";
    case 0x82: return "EXT1";
    case 0x83: return "EXT2";
    case 0x84: return "EXT4";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    default: return nullptr;
  }
}

// Decodes each sequence to its code point, because matching bit patterns are not enough: C0 80
// decodes to 0 and is refused as overlong, ED A0 80 gives the surrogate D800. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Decodes one buffer once: position, stacks and budget are never reset. The limits are held by
// reference and must outlive the reader. No mark ever exceeds the stack size, because values below
// the latest mark cannot be removed while it stands.
class Reader {
 public:
  Reader(ByteSpan data, const PickleLimits& lim) : d_(data), lim_(lim) {}

  // Runs opcodes until STOP and succeeds only if the stream ends exactly there with one value and
  // no open mark. Barred opcodes are caught before step(), so their arguments are never read.
  Result<Value, PickleError> run() {
    while (true) {
      if (pos_ >= d_.size()) return fail("truncated");
      std::uint8_t op = d_[pos_++];
      if (const char* name = forbidden_name(op)) return fail(std::string("forbidden opcode ") + name);
      if (op == '.') break;
      if (auto err = step(op)) return unexpected(PickleError{std::move(*err)});
    }
    if (pos_ != d_.size()) return fail("trailing bytes after STOP");
    if (stack_.size() != 1 || marks_.size() != 0) return fail("stack not a single value at STOP");
    return std::move(stack_.back());
  }

 private:
  using Err = std::optional<std::string>;
  static unexpected<PickleError> fail(std::string m) { return unexpected(PickleError{std::move(m)}); }

  // Compares n with what is left instead of adding it to pos_, since an eight-byte length from the
  // stream could wrap the sum. On failure nothing is consumed.
  bool take(std::size_t n, ByteSpan& out) {
    if (d_.size() - pos_ < n) return false;
    out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool uint_le(std::size_t n, std::uint64_t& out) {
    ByteSpan b;
    if (!take(n, b)) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t(b[i]) << (8 * i);
    return true;
  }
  bool line(std::string& out) {
    auto start = d_.begin() + static_cast<std::ptrdiff_t>(pos_);
    auto it = std::find(start, d_.end(), std::uint8_t('\n'));
    if (it == d_.end()) return false;
    out.assign(start, it);
    pos_ = static_cast<std::size_t>(it - d_.begin()) + 1;
    return true;
  }

  // The budget only rises: popping gives nothing back. Since duplicates and memo lookups pass
  // whole copies through here, a value of weight 1000 fetched ten times costs 10000, which keeps
  // short input from growing into huge trees.
  Err push(Value v) {
    if (stack_.size() >= lim_.max_stack) return "stack too large";
    if (v.depth() > lim_.max_depth) return "too deep";
    budget_ += v.weight();
    if (budget_ > lim_.max_values) return "too many values";
    stack_.push_back(std::move(v));
    return std::nullopt;
  }
  // Values below the latest mark belong to outer constructs still being built, so the floor hides
  // them from pop() and top().
  Err pop(Value& out) {
    std::size_t floor = marks_.empty() ? 0 : marks_.back();
    if (stack_.size() <= floor) return "stack underflow";
    out = std::move(stack_.back());
    stack_.pop_back();
    return std::nullopt;
  }
  // Hands over everything above the latest mark in stream order and drops the mark. After that,
  // top() can see the value just under it, which is how the callers find the container to fill.
  Err pop_mark(std::vector<Value>& out) {
    if (marks_.empty()) return "mark not found";
    std::size_t m = marks_.back();
    marks_.pop_back();
    out.assign(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(m)),
               std::make_move_iterator(stack_.end()));
    stack_.resize(m);
    return std::nullopt;
  }
  Value* top() {
    std::size_t floor = marks_.empty() ? 0 : marks_.back();
    return stack_.size() > floor ? &stack_.back() : nullptr;
  }
  // Adds to the container on top after a child change (weight and depth).
  Err check_top(const Value& v) {
    if (v.depth() > lim_.max_depth) return "too deep";
    return std::nullopt;
  }

  // Stores a copy and leaves the value on the stack. Overwriting a known key is allowed even at
  // the limit, as it does not enlarge the memo.
  Err memo_put(std::uint64_t key) {
    Value* t = top();
    if (!t) return "stack underflow";
    if (!memo_.contains(key) && memo_.size() >= lim_.max_memo) return "memo too large";
    memo_[key] = *t;
    return std::nullopt;
  }
  Err memo_get(std::uint64_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) return "memo key not found";
    return push(it->second);
  }

  // Protocol 0 writes booleans as the integers 00 and 01, so exactly these texts become Bool in
  // the short form, while a plain 0 or 1 stays a number. The long form may end in L, as in 123L.
  // Values outside 64 bits are refused.
  Err text_int(const std::string& s, bool long_form) {
    std::string t = s;
    if (long_form && !t.empty() && t.back() == 'L') t.pop_back();
    if (!long_form && t == "00") return push(Value::boolean(false));
    if (!long_form && t == "01") return push(Value::boolean(true));
    std::int64_t v = 0;
    const char* b = t.data();
    if (!t.empty() && t[0] == '+') ++b;
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || b == t.data() + t.size()) return "invalid integer text";
    return push(Value::i64(v));
  }

  // Here kv alternates key and value, and a repeated key takes the later value. An unhashable key
  // can leave earlier pairs already stored, but the error ends the whole decode.
  Err add_to_dict(Value& d, std::vector<Value>& kv) {
    if (kv.size() % 2) return "odd number of dict items";
    for (std::size_t i = 0; i < kv.size(); i += 2) {
      if (!kv[i].hashable()) return "unhashable key";
      d.set_item(std::move(kv[i]), std::move(kv[i + 1]));
    }
    return check_top(d);
  }

  // Executes one opcode whose own byte is already consumed. An empty result means carry on; a text
  // ends the decode with that message.
  Err step(std::uint8_t op) {
    std::uint64_t n = 0;
    ByteSpan b;
    std::string s;
    switch (op) {
      case 0x80:  // PROTO
        if (!uint_le(1, n)) return "truncated";
        if (n > 5) return "unsupported pickle protocol";
        return std::nullopt;
      case 0x95:  // FRAME
        // The frame length is read and ignored: opcodes are taken straight from the stream, framed
        // or not.
        if (!uint_le(8, n)) return "truncated";
        return std::nullopt;
      case 'N': return push(Value::none());
      case 0x88: return push(Value::boolean(true));
      case 0x89: return push(Value::boolean(false));
      case 'I':
        if (!line(s)) return "truncated";
        return text_int(s, false);
      case 'L':
        if (!line(s)) return "truncated";
        return text_int(s, true);
      case 'J':
        if (!uint_le(4, n)) return "truncated";
        // Going through 32 bits restores the sign: FF FF FF FF gives -1, not 4294967295.
        return push(Value::i64(static_cast<std::int32_t>(static_cast<std::uint32_t>(n))));
      case 'K':
        if (!uint_le(1, n)) return "truncated";
        return push(Value::i64(static_cast<std::int64_t>(n)));
      case 'M':
        if (!uint_le(2, n)) return "truncated";
        return push(Value::i64(static_cast<std::int64_t>(n)));
      case 0x8a:  // LONG1
      case 0x8b:  // LONG4
        if (!uint_le(op == 0x8a ? 1 : 4, n)) return "truncated";
        if (!take(n, b)) return "truncated";
        if (n == 0) return push(Value::i64(0));
        return push(Value::big_int(Bytes(b.begin(), b.end())));
      case 'F': {
        if (!line(s)) return "truncated";
        double f = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
        if (ec != std::errc() || p != s.data() + s.size()) return "invalid float text";
        return push(Value::f64(f));
      }
      case 'G': {
        if (!take(8, b)) return "truncated";
        std::uint64_t u = 0;
        // The float is big-endian, unlike the integer arguments, so its first byte ends up
        // highest.
        for (int i = 0; i < 8; ++i) u = (u << 8) | b[static_cast<std::size_t>(i)];
        return push(Value::f64(std::bit_cast<double>(u)));
      }
      case 'S': {  // text STRING: quoted repr; only plain quoted forms
        if (!line(s)) return "truncated";
        if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"'))
          return "invalid string text";
        s = s.substr(1, s.size() - 2);
        if (s.find('\\') != std::string::npos) return "escaped string text not supported";
        if (!valid_utf8(s)) return "invalid utf-8";
        return push(Value::string(std::move(s)));
      }
      case 'V':
        if (!line(s)) return "truncated";
        if (s.find('\\') != std::string::npos) return "escaped string text not supported";
        if (!valid_utf8(s)) return "invalid utf-8";
        return push(Value::string(std::move(s)));
      case 'T':  // BINSTRING
      case 'U':  // SHORT_BINSTRING
      case 'X':  // BINUNICODE
      case 0x8c:  // SHORT_BINUNICODE
      case 0x8d: {  // BINUNICODE8
        std::size_t w = (op == 'U' || op == 0x8c) ? 1 : op == 0x8d ? 8 : 4;
        if (!uint_le(w, n)) return "truncated";
        // The format defines this length as signed, so a value with the top bit set is negative
        // there.
        if (op == 'T' && n > 0x7FFFFFFF) return "negative length";
        if (!take(n, b)) return "truncated";
        s.assign(b.begin(), b.end());
        if (!valid_utf8(s)) return "invalid utf-8";
        return push(Value::string(std::move(s)));
      }
      case 'B':
      case 'C':
      case 0x8e:
      case 0x96: {
        std::size_t w = op == 'C' ? 1 : op == 'B' ? 4 : 8;
        if (!uint_le(w, n)) return "truncated";
        if (!take(n, b)) return "truncated";
        return push(Value::bytes(Bytes(b.begin(), b.end())));
      }
      case ']': return push(Value::list());
      case ')': return push(Value::tuple());
      case '}': return push(Value::dict());
      case 0x8f: return push(Value::set({}, false));
      case '(':
        // Marks take no stack slot, so max_stack is applied to them separately; otherwise a run of
        // '(' would grow marks_ without limit.
        if (marks_.size() >= lim_.max_stack) return "too many marks";
        marks_.push_back(stack_.size());
        return std::nullopt;
      case 'l':
      case 't':
      case 0x91: {
        std::vector<Value> items;
        if (auto e = pop_mark(items)) return e;
        if (op == 0x91) {
          for (auto& v : items)
            if (!v.hashable()) return "unhashable key";
          return push(Value::set(std::move(items), true));
        }
        return push(op == 'l' ? Value::list(std::move(items)) : Value::tuple(std::move(items)));
      }
      case 0x85:
      case 0x86:
      case 0x87: {
        // The opcode encodes the size: 0x86 - 0x84 = 2. Each tuple replaces at least one value, so
        // the stack cannot grow and its limit needs no check.
        std::size_t k = op - 0x84u;
        std::size_t floor = marks_.empty() ? 0 : marks_.back();
        if (stack_.size() < floor + k) return "stack underflow";
        std::vector<Value> items(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(k)),
                                 std::make_move_iterator(stack_.end()));
        stack_.resize(stack_.size() - k);
        Value t = Value::tuple(std::move(items));
        if (t.depth() > lim_.max_depth) return "too deep";
        stack_.push_back(std::move(t));
        return std::nullopt;
      }
      case 'a': {
        Value v;
        if (auto e = pop(v)) return e;
        Value* t = top();
        if (!t || !t->is(ValueKind::List)) return "APPEND to a non-list";
        t->push(std::move(v));
        return check_top(*t);
      }
      case 'e': {
        std::vector<Value> items;
        if (auto e = pop_mark(items)) return e;
        // Must follow pop_mark(): while the mark stands, the list lies below the floor and top()
        // would not reach it.
        Value* t = top();
        if (!t || !t->is(ValueKind::List)) return "APPENDS to a non-list";
        for (auto& v : items) t->push(std::move(v));
        return check_top(*t);
      }
      case 'd': {
        std::vector<Value> items;
        if (auto e = pop_mark(items)) return e;
        Value d = Value::dict();
        if (auto e = add_to_dict(d, items)) return e;
        if (stack_.size() >= lim_.max_stack) return "stack too large";
        stack_.push_back(std::move(d));
        return std::nullopt;
      }
      case 's': {
        Value v, k;
        // The value lies above its key, so it is popped first.
        if (auto e = pop(v)) return e;
        if (auto e = pop(k)) return e;
        Value* t = top();
        if (!t || !t->is(ValueKind::Dict)) return "SETITEM on a non-dict";
        std::vector<Value> kv;
        kv.push_back(std::move(k));
        kv.push_back(std::move(v));
        return add_to_dict(*t, kv);
      }
      case 'u': {
        std::vector<Value> items;
        if (auto e = pop_mark(items)) return e;
        Value* t = top();
        if (!t || !t->is(ValueKind::Dict)) return "SETITEMS on a non-dict";
        return add_to_dict(*t, items);
      }
      case 0x90: {  // ADDITEMS
        std::vector<Value> items;
        if (auto e = pop_mark(items)) return e;
        Value* t = top();
        if (!t || !t->is(ValueKind::Set)) return "ADDITEMS to a non-set";
        for (auto& v : items)
          if (!v.hashable()) return "unhashable key";
        // Rebuilding through Value::set restores order and uniqueness: {1, 2} with 2 and 3 added
        // gives {1, 2, 3}.
        std::vector<Value> all = t->items();
        for (auto& v : items) all.push_back(std::move(v));
        *t = Value::set(std::move(all), false);
        return check_top(*t);
      }
      case '0': {
        Value v;
        return pop(v);
      }
      case '1': {
        std::vector<Value> items;
        return pop_mark(items);
      }
      case '2': {
        Value* t = top();
        if (!t) return "stack underflow";
        // Passes a copy, because push() may reallocate the stack that t points into.
        return push(Value(*t));
      }
      case 'p':
        if (!line(s)) return "truncated";
        {
          std::uint64_t k = 0;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), k);
          if (ec != std::errc() || p != s.data() + s.size()) return "invalid memo key";
          return memo_put(k);
        }
      case 'q':
        if (!uint_le(1, n)) return "truncated";
        return memo_put(n);
      case 'r':
        if (!uint_le(4, n)) return "truncated";
        return memo_put(n);
      case 0x94:
        // The key is the number of entries so far, so in a stream storing only this way the third
        // value gets key 2.
        return memo_put(memo_.size());
      case 'g':
        if (!line(s)) return "truncated";
        {
          std::uint64_t k = 0;
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), k);
          if (ec != std::errc() || p != s.data() + s.size()) return "invalid memo key";
          return memo_get(k);
        }
      case 'h':
        if (!uint_le(1, n)) return "truncated";
        return memo_get(n);
      case 'j':
        if (!uint_le(4, n)) return "truncated";
        return memo_get(n);
      default: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "unknown opcode 0x%02x", op);
        return std::string(buf);
      }
    }
  }

  ByteSpan d_;
  const PickleLimits& lim_;
  std::size_t pos_ = 0;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::map<std::uint64_t, Value> memo_;
  std::size_t budget_ = 0;
};

// --------------------------------------------------------------- writer --

void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends v to out, recursing into containers. On error out is left with a partial encoding, which
// encode_pickle discards. The depth cap bounds the recursion for values built in code, which never
// met the decoder's limits.
Result<void, PickleError> write(const Value& v, Bytes& out, std::size_t depth) {
  if (depth > 256) return unexpected(PickleError{"too deep"});
  switch (v.kind()) {
    case ValueKind::None:
      out.push_back('N');
      break;
    case ValueKind::Bool:
      out.push_back(v.as_bool() ? 0x88 : 0x89);
      break;
    case ValueKind::I64: {
      std::int64_t x = v.as_i64();
      // Picks the shortest form that fits. K and M are unsigned, so negatives start at J: 255 is K
      // FF, 256 is M 00 01, -1 is J FF FF FF FF.
      if (x >= 0 && x <= 0xFF) {
        out.push_back('K');
        put_le(out, static_cast<std::uint64_t>(x), 1);
      } else if (x >= 0 && x <= 0xFFFF) {
        out.push_back('M');
        put_le(out, static_cast<std::uint64_t>(x), 2);
      } else if (x >= INT32_MIN && x <= INT32_MAX) {
        out.push_back('J');
        put_le(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(x)), 4);
      } else {
        Bytes le;
        put_le(le, static_cast<std::uint64_t>(x), 8);
        // Same trimming rule as in big_int: 2147483648 ends as 00 00 00 80 00, the final zero
        // staying because a leading 80 would read as negative.
        while (le.size() > 1 && ((le.back() == 0 && !(le[le.size() - 2] & 0x80)) ||
                                 (le.back() == 0xFF && (le[le.size() - 2] & 0x80))))
          le.pop_back();
        out.push_back(0x8a);
        out.push_back(static_cast<std::uint8_t>(le.size()));
        out.insert(out.end(), le.begin(), le.end());
      }
      break;
    }
    case ValueKind::Int: {
      const std::string& s = v.text();
      if (s.size() < 256) {
        out.push_back(0x8a);
        out.push_back(static_cast<std::uint8_t>(s.size()));
      } else {
        out.push_back(0x8b);
        put_le(out, s.size(), 4);
      }
      out.insert(out.end(), s.begin(), s.end());
      break;
    }
    case ValueKind::F64: {
      out.push_back('G');
      auto u = std::bit_cast<std::uint64_t>(v.as_f64());
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
      break;
    }
    case ValueKind::Bytes:
    case ValueKind::String: {
      const std::string& s = v.text();
      if (s.size() > 0xFFFFFFFFu) return unexpected(PickleError{"value too large"});
      // Only byte strings have a short form in protocol 3; the one for text came with protocol 4,
      // so even a one-letter string uses X with four length bytes.
      if (v.kind() == ValueKind::Bytes && s.size() < 256) {
        out.push_back('C');
        out.push_back(static_cast<std::uint8_t>(s.size()));
      } else {
        out.push_back(v.kind() == ValueKind::Bytes ? 'B' : 'X');
        put_le(out, s.size(), 4);
      }
      out.insert(out.end(), s.begin(), s.end());
      break;
    }
    case ValueKind::List:
      out.push_back(']');
      if (!v.items().empty()) {
        out.push_back('(');
        for (const auto& i : v.items())
          if (auto r = write(i, out, depth + 1); !r) return r;
        out.push_back('e');
      }
      break;
    case ValueKind::Tuple: {
      std::size_t n = v.items().size();
      if (n == 0) {
        out.push_back(')');
        break;
      }
      // Tuples of one to three members have opcodes that take them straight off the stack; only
      // longer ones need a mark to show where they begin.
      if (n > 3) out.push_back('(');
      for (const auto& i : v.items())
        if (auto r = write(i, out, depth + 1); !r) return r;
      out.push_back(n == 1 ? 0x85 : n == 2 ? 0x86 : n == 3 ? 0x87 : 't');
      break;
    }
    case ValueKind::Set:
    case ValueKind::FrozenSet: {
      // Protocol 3 has no set opcodes: a set goes the way Python itself
      // writes one there, the built-in type called on a list of the members.
      // The reader of this file refuses such calls; the clients it answers,
      // Python programs, read them as the set.
      const std::string_view type = v.kind() == ValueKind::Set ? "cbuiltins\nset\n" : "cbuiltins\nfrozenset\n";
      out.insert(out.end(), type.begin(), type.end());
      out.push_back(']');
      if (!v.items().empty()) {
        out.push_back('(');
        for (const auto& i : v.items())
          if (auto r = write(i, out, depth + 2); !r) return r;
        out.push_back('e');
      }
      out.push_back(0x85);  // TUPLE1: the call's one argument
      out.push_back('R');   // REDUCE
      break;
    }
    case ValueKind::Dict:
      out.push_back('}');
      // Entries go out in key order as alternating keys and values under a single mark.
      if (!v.entries().empty()) {
        out.push_back('(');
        for (const auto& [k, x] : v.entries()) {
          if (auto r = write(k, out, depth + 1); !r) return r;
          if (auto r = write(x, out, depth + 1); !r) return r;
        }
        out.push_back('u');
      }
      break;
  }
  return {};
}

}  // namespace

Result<Value, PickleError> decode_pickle(ByteSpan data, const PickleLimits& limits) {
  Reader r(data, limits);
  return r.run();
}

// Wraps the value in the protocol 3 header and STOP, so True becomes 80 03 88 2E.
Result<Bytes, PickleError> encode_pickle(const Value& v) {
  Bytes out{0x80, 0x03};
  if (auto r = write(v, out, 0); !r) return unexpected(r.error());
  out.push_back('.');
  return out;
}

}  // namespace orvim::reticulum::std_::rpc
