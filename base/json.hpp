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
// Storage: a value is 16 bytes (see Value's private part). Number texts,
// strings and object keys are `String`s: up to 14 bytes in place, longer
// ones in one heap block of their length and bytes; arrays and objects are
// `Seq`s, one pointer each, with no allocation while empty, grown in place.
// A large text thus costs a small multiple of its size: 16 bytes per array
// element, 32 per object member, plus the bytes of texts longer than 14
// bytes and 8 more for each of them (and the allocator's rounding). Running out of memory throws std::bad_alloc (parse
// included), which callers at a language boundary turn into their own
// out-of-memory error; everything read so far is released on the way out.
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

#include <algorithm>
#include <cassert>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvim::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

class Value;
struct Member;

// The text of a JSON string or number, or of an object member's key, held in
// 15 bytes: up to 14 bytes in place, a longer text in one heap block that
// holds its length and its bytes. It reads like a const std::string (size,
// data, iteration, find, comparisons, concatenation) and converts to
// std::string_view, and by copy to std::string; a value read from a text
// thus costs no std::string object (32 bytes and an allocation of its own)
// per string and per key.
//
// Layout: byte 14 is the length of a text held in bytes 0..13, or kHeap
// (bytes 0..7 then hold the block's address). Nothing points into the
// object itself, so its bytes may be moved (see kRelocatableByBytes).
// Running out of memory throws std::bad_alloc.
class String {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  String() noexcept { b_[kTag] = 0; }
  String(std::string_view s) { init(s); }  // NOLINT: implicit, like std::string from a view
  String(const std::string& s) : String(std::string_view(s)) {}  // NOLINT
  String(const char* s) : String(std::string_view(s)) {}         // NOLINT
  String(const String& other) : String(other.view()) {}
  String(String&& other) noexcept {
    std::memcpy(b_, other.b_, sizeof b_);
    other.b_[kTag] = 0;
  }
  String& operator=(const String& other) {
    if (this != &other) *this = String(other);
    return *this;
  }
  String& operator=(String&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(b_, other.b_, sizeof b_);
      other.b_[kTag] = 0;
    }
    return *this;
  }
  String& operator=(std::string_view s) { return *this = String(s); }
  String& operator=(const std::string& s) { return *this = String(s); }
  String& operator=(const char* s) { return *this = String(s); }
  ~String() { release(); }

  std::string_view view() const noexcept {
    if (b_[kTag] != kHeap) return std::string_view(reinterpret_cast<const char*>(b_), b_[kTag]);
    const Block* blk = block();
    return std::string_view(blk->bytes(), blk->size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit
  operator std::string() const { return std::string(view()); }   // NOLINT: implicit

  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return b_[kTag] != kHeap ? b_[kTag] : block()->size; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }
  std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept { return view().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::size_t rfind(char c, std::size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  std::size_t find_first_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_of(s, pos);
  }
  std::size_t find_first_not_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool contains(char c) const noexcept { return view().find(c) != npos; }
  std::string substr(std::size_t pos = 0, std::size_t n = npos) const { return std::string(view().substr(pos, n)); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  String& operator+=(std::string_view s) {
    std::string joined(view());
    joined.append(s);
    return *this = String(joined);
  }

  friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) noexcept {
    return a.view().compare(b) <=> 0;
  }
  // Two Strings: without these, both the operator above and its reversed form
  // match with one conversion each and the comparison is ambiguous. Templates,
  // so that a literal never converts into them and stays unambiguous too.
  template <class T>
    requires std::same_as<T, String>
  friend bool operator==(const String& a, const T& b) noexcept {
    return a.view() == b.view();
  }
  template <class T>
    requires std::same_as<T, String>
  friend std::strong_ordering operator<=>(const String& a, const T& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }
  friend std::string operator+(const String& a, std::string_view b) {
    std::string out(a.view());
    out.append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const String& b) {
    std::string out(a);
    out.append(b.view());
    return out;
  }
  friend std::string operator+(const String& a, const char* b) { return a + std::string_view(b); }
  friend std::string operator+(const char* a, const String& b) { return std::string_view(a) + b; }
  friend std::string operator+(const String& a, const std::string& b) { return a + std::string_view(b); }
  friend std::string operator+(const std::string& a, const String& b) { return std::string_view(a) + b; }
  friend std::string operator+(std::string&& a, const String& b) { return std::move(a.append(b.view())); }
  friend std::ostream& operator<<(std::ostream& os, const String& s);

 private:
  static constexpr std::size_t kTag = 14;
  static constexpr std::size_t kInline = 14;
  static constexpr unsigned char kHeap = 0xFF;
  // The heap form: the length, then the bytes.
  struct Block {
    std::size_t size;
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  Block* block() const noexcept {
    Block* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  void init(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(b_, s.data(), s.size());
      b_[kTag] = static_cast<unsigned char>(s.size());
      return;
    }
    auto* blk = ::new (::operator new(sizeof(Block) + s.size())) Block{s.size()};
    std::memcpy(blk->bytes(), s.data(), s.size());
    std::memcpy(b_, &blk, sizeof blk);
    b_[kTag] = kHeap;
  }
  void release() noexcept {
    if (b_[kTag] == kHeap) ::operator delete(block());
    b_[kTag] = 0;
  }

  unsigned char b_[15];
};

static_assert(sizeof(String) == 15);

// Whether a T may be moved to another address by copying its bytes (no
// pointer into itself, no registration elsewhere): `Seq` then grows with
// realloc, which for large blocks remaps pages instead of copying them, so a
// huge array never needs its old and new storage resident at once.
template <class T>
inline constexpr bool kRelocatableByBytes = std::is_trivially_copyable_v<T>;
template <>
inline constexpr bool kRelocatableByBytes<String> = true;
template <>
inline constexpr bool kRelocatableByBytes<Value> = true;
template <>
inline constexpr bool kRelocatableByBytes<Member> = true;

// A growable contiguous sequence with std::vector's interface (the part the
// code base uses), kept to a single pointer so that a Value stays 16 bytes.
// The pointer is null while the sequence is empty and has no capacity, so an
// empty array or object costs no allocation. Sizes are 32-bit: a longer
// sequence throws std::length_error, and allocation failure std::bad_alloc.
template <class T>
class Seq {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Seq() noexcept = default;
  Seq(std::initializer_list<T> init) { append_copies(init.begin(), init.end()); }
  template <std::input_iterator It>
  Seq(It first, It last) {
    append_copies(first, last);
  }
  Seq(const Seq& other) { append_copies(other.begin(), other.end()); }
  Seq(Seq&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Seq& operator=(const Seq& other) {
    if (this != &other) {
      Seq tmp(other);
      swap(tmp);
    }
    return *this;
  }
  Seq& operator=(Seq&& other) noexcept {
    if (this != &other) {
      Seq tmp(std::move(other));
      swap(tmp);
    }
    return *this;
  }
  ~Seq() { release(); }

  void swap(Seq& other) noexcept { std::swap(h_, other.h_); }

  std::size_t size() const noexcept { return h_ ? h_->size : 0; }
  std::size_t capacity() const noexcept { return h_ ? h_->cap : 0; }
  bool empty() const noexcept { return size() == 0; }
  static constexpr std::size_t max_size() noexcept { return UINT32_MAX; }

  T* data() noexcept { return h_ ? elems() : nullptr; }
  const T* data() const noexcept { return h_ ? elems() : nullptr; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  T& operator[](std::size_t i) noexcept { return elems()[i]; }
  const T& operator[](std::size_t i) const noexcept { return elems()[i]; }
  T& at(std::size_t i) {
    if (i >= size()) throw std::out_of_range("json::Seq::at");
    return elems()[i];
  }
  const T& at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("json::Seq::at");
    return elems()[i];
  }
  T& front() noexcept { return elems()[0]; }
  const T& front() const noexcept { return elems()[0]; }
  T& back() noexcept { return elems()[size() - 1]; }
  const T& back() const noexcept { return elems()[size() - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity()) reallocate(n);
  }
  // Gives back unused capacity (in place where the allocator can).
  void shrink_to_fit() {
    if (!h_ || h_->size == h_->cap) return;
    if (h_->size == 0) {
      release();
      return;
    }
    reallocate(h_->size);
  }
  void clear() noexcept {
    if (!h_) return;
    std::destroy(elems(), elems() + h_->size);
    h_->size = 0;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size() == capacity()) {
      // Build first: an argument may refer into this sequence.
      T tmp(std::forward<Args>(args)...);
      grow_for(size() + 1);
      T* slot = ::new (static_cast<void*>(elems() + h_->size)) T(std::move(tmp));
      ++h_->size;
      return *slot;
    }
    T* slot = ::new (static_cast<void*>(elems() + h_->size)) T(std::forward<Args>(args)...);
    ++h_->size;
    return *slot;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() noexcept {
    --h_->size;
    std::destroy_at(elems() + h_->size);
  }

  void resize(std::size_t n) {
    std::size_t s = size();
    if (n < s) {
      std::destroy(elems() + n, elems() + s);
      h_->size = static_cast<std::uint32_t>(n);
      return;
    }
    reserve(n);
    for (; s < n; ++s) {
      ::new (static_cast<void*>(elems() + s)) T();
      h_->size = static_cast<std::uint32_t>(s + 1);
    }
  }

  iterator erase(const_iterator first, const_iterator last) {
    T* f = begin() + (first - cbegin());
    T* l = begin() + (last - cbegin());
    if (f == l) return f;
    T* new_end = std::move(l, end(), f);
    std::destroy(new_end, end());
    h_->size = static_cast<std::uint32_t>(new_end - begin());
    return f;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    const std::ptrdiff_t at = pos - cbegin();
    const std::size_t old = size();
    for (; first != last; ++first) emplace_back(*first);
    std::rotate(begin() + at, begin() + static_cast<std::ptrdiff_t>(old), end());
    return begin() + at;
  }
  iterator insert(const_iterator pos, T v) {
    const std::ptrdiff_t at = pos - cbegin();
    emplace_back(std::move(v));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }

  friend bool operator==(const Seq& a, const Seq& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  struct alignas(8) Header {
    std::uint32_t size;
    std::uint32_t cap;
  };

  T* elems() const noexcept { return reinterpret_cast<T*>(h_ + 1); }

  static std::size_t bytes_for(std::size_t cap) { return sizeof(Header) + cap * sizeof(T); }

  void grow_for(std::size_t need) {
    if (need > max_size()) throw std::length_error("json::Seq too long");
    std::size_t cap = capacity();
    std::size_t next = cap < 4 ? 4 : cap + cap;
    if (next > max_size()) next = max_size();
    reallocate(std::max(need, next));
  }

  // Moves the elements to storage for exactly `cap` elements (cap >= size).
  void reallocate(std::size_t cap) {
    static_assert(alignof(T) <= alignof(Header));
    if (cap > max_size()) throw std::length_error("json::Seq too long");
    const std::size_t n = size();
    if constexpr (kRelocatableByBytes<T>) {
      void* p = std::realloc(static_cast<void*>(h_), bytes_for(cap));
      if (p == nullptr) throw std::bad_alloc();
      h_ = static_cast<Header*>(p);
    } else {
      auto* fresh = static_cast<Header*>(std::malloc(bytes_for(cap)));
      if (fresh == nullptr) throw std::bad_alloc();
      if (h_) {
        T* to = reinterpret_cast<T*>(fresh + 1);
        static_assert(std::is_nothrow_move_constructible_v<T>);
        for (std::size_t i = 0; i < n; ++i) {
          ::new (static_cast<void*>(to + i)) T(std::move(elems()[i]));
          std::destroy_at(elems() + i);
        }
        std::free(h_);
      }
      h_ = fresh;
    }
    h_->size = static_cast<std::uint32_t>(n);
    h_->cap = static_cast<std::uint32_t>(cap);
  }

  // For constructors: on an exception, what was built is released before
  // it propagates (no destructor runs for an unfinished constructor).
  template <class It>
  void append_copies(It first, It last) {
    try {
      if constexpr (std::forward_iterator<It>) reserve(static_cast<std::size_t>(std::distance(first, last)));
      for (; first != last; ++first) emplace_back(*first);
    } catch (...) {
      release();
      throw;
    }
  }

  void release() noexcept {
    if (!h_) return;
    std::destroy(elems(), elems() + h_->size);
    std::free(h_);
    h_ = nullptr;
  }

  Header* h_ = nullptr;
};

using Array = Seq<Value>;
using Object = Seq<Member>;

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
// The layout of format_double for a finite binary32 value: shortest digits
// that read back as the same float, positional when E is in [-6, 12]
// (1000000000000.0, 0.000001, 1e+13, 1e-7).
std::string format_float(float value);

// ---------------------------------------------------------------------------
// The value

class Value {
 public:
  Value() noexcept { set_kind(Kind::null); }
  Value(std::nullptr_t) noexcept { set_kind(Kind::null); }  // NOLINT: null literal
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind() >= Kind::number) destroy();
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

  Kind kind() const { return static_cast<Kind>(b_[kKindByte]); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Unchecked access: the kind must match (asserted in debug builds).
  bool as_bool() const {
    assert(is_bool());
    return b_[0] != 0;
  }
  std::string_view number_text() const {
    assert(is_number());
    return text().view();
  }
  const String& as_string() const {
    assert(is_string());
    return text();
  }
  String& as_string() {
    assert(is_string());
    return text();
  }
  const Array& as_array() const {
    assert(is_array());
    return *std::launder(reinterpret_cast<const Array*>(b_));
  }
  Array& as_array() {
    assert(is_array());
    return *std::launder(reinterpret_cast<Array*>(b_));
  }
  const Object& as_object() const {
    assert(is_object());
    return *std::launder(reinterpret_cast<const Object*>(b_));
  }
  Object& as_object() {
    assert(is_object());
    return *std::launder(reinterpret_cast<Object*>(b_));
  }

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
  void set(String key, Value v);
  // Removes every member with that key; returns whether one was there.
  bool erase(std::string_view key);

  // Structural equality: numbers compare by text, objects member by member
  // in their order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Sixteen bytes in all, so a large array costs 16 bytes per element:
  //
  //   byte 15      the kind;
  //   bytes 0..14  boolean: byte 0; number, string: the text, a `String`
  //                (up to 14 bytes in place); array, object: the Seq (one
  //                pointer).
  //
  // Nothing points into the value itself, so its bytes may be moved
  // (kRelocatableByBytes).
  static constexpr std::size_t kKindByte = 15;

  void set_kind(Kind k) noexcept { b_[kKindByte] = static_cast<unsigned char>(k); }
  const String& text() const noexcept { return *std::launder(reinterpret_cast<const String*>(b_)); }
  String& text() noexcept { return *std::launder(reinterpret_cast<String*>(b_)); }
  // Makes this (null) value the string `s` / the number text `t`.
  void init_string(std::string_view s);
  void init_number(std::string_view t);
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  alignas(8) unsigned char b_[16];
};

static_assert(sizeof(Value) == 16);

// An object member: 32 bytes.
struct Member {
  String key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

static_assert(sizeof(Member) == 32);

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
// The same, as a text of its own.
std::string debug_quoted(std::string_view s);

// ---------------------------------------------------------------------------
// Inline special members (need Member complete).

inline Value::Value(const Value& other) {
  set_kind(Kind::null);
  copy_from(other);
}
inline Value::Value(Value&& other) noexcept { move_from(std::move(other)); }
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
  switch (kind()) {
    case Kind::number:
    case Kind::string: text().~String(); break;
    case Kind::array: std::launder(reinterpret_cast<Array*>(b_))->~Array(); break;
    case Kind::object: std::launder(reinterpret_cast<Object*>(b_))->~Object(); break;
    default: break;
  }
  set_kind(Kind::null);
}

inline void Value::move_from(Value&& other) noexcept {
  // Every kind is plain bytes or one owning pointer; the source keeps no
  // ownership once it is marked null.
  std::memcpy(b_, other.b_, sizeof b_);
  other.set_kind(Kind::null);
}

}  // namespace orvim::json
