// MessagePack values: a small, strict codec of our own.
//
// The mesh protocol (announce app data, resource advertisements, storage
// files, the shared-instance interface) speaks MessagePack. Debian's
// msgpack-cxx package drags in an older Boost that conflicts with ours, and
// we want a decoder whose every length is checked against the input before
// anything is allocated, so the codec lives here.
//
// Format (msgpack.org spec), what `decode` accepts:
//   nil c0 | false c2 | true c3 | positive fixint 00-7f | negative fixint e0-ff
//   uint8/16/32/64 cc-cf | int8/16/32/64 d0-d3 | float32 ca | float64 cb
//   fixstr a0-bf, str8/16/32 d9-db | bin8/16/32 c4-c6
//   fixarray 90-9f, array16/32 dc-dd | fixmap 80-8f, map16/32 de-df
//   fixext1/2/4/8/16 d4-d8, ext8/16/32 c7-c9
// 0xc1 is never valid. Integers are big-endian.
//
// `encode` writes the shortest form of each integer, float64 for floats,
// str for text and bin for bytes (what Python's msgpack does by default).
//
// Invariants:
//  1. A declared length or element count larger than the bytes left fails
//     with `truncated` before any allocation.
//  2. Nesting deeper than `DecodeLimits::max_depth` fails with `too_deep`.
//  3. `decode` requires the whole input to be one value; `decode_prefix`
//     reports how many bytes the first value used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::msgpack {

class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // keeps wire order
struct Ext {
  std::int8_t type = 0;
  Bytes data;
  friend bool operator==(const Ext&, const Ext&) = default;
};
struct Nil {
  friend bool operator==(Nil, Nil) { return true; }
};

class Value {
 public:
  using Storage = std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Array, Map, Ext>;

  Value() = default;
  Value(Nil) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(Ext e) : v_(std::move(e)) {}

  bool is_nil() const { return std::holds_alternative<Nil>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  // Integers decode as int64 when negative, uint64 otherwise.
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_str() const { return std::holds_alternative<std::string>(v_); }
  bool is_bin() const { return std::holds_alternative<Bytes>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }
  bool is_ext() const { return std::holds_alternative<Ext>(v_); }

  // Checked accessors: null when the value has another type or does not fit.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_str() const { return std::get_if<std::string>(&v_); }
  const Bytes* as_bin() const { return std::get_if<Bytes>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  const Ext* as_ext() const { return std::get_if<Ext>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Map* as_map() { return std::get_if<Map>(&v_); }
  bool get_u64(std::uint64_t& out) const;
  bool get_i64(std::int64_t& out) const;
  // Any number (integer or float) as a double; false for other types.
  bool get_number(double& out) const;
  // For maps: the value of the first entry whose key is the text `key`.
  const Value* find(std::string_view key) const;

  const Storage& storage() const { return v_; }
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

enum class MsgpackErrorKind : std::uint8_t { Truncated, InvalidByte, TooDeep, TrailingBytes };
std::string_view kind_code(MsgpackErrorKind k);
using MsgpackError = ErrorValue<MsgpackErrorKind>;

struct DecodeLimits {
  std::size_t max_depth = 64;
};

Bytes encode(const Value& v);
void encode_into(const Value& v, ByteWriter& out);
Result<Value, MsgpackError> decode(ByteSpan in, DecodeLimits limits = {});
// Decodes the first value of `in` and sets `consumed` to its length.
Result<Value, MsgpackError> decode_prefix(ByteSpan in, std::size_t& consumed, DecodeLimits limits = {});

}  // namespace orvim::msgpack
