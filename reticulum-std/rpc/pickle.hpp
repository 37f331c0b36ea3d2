// Python pickle values: a data-only reader and a protocol-3 writer.
//
// The shared-instance RPC speaks Python's pickle. A pickle is a program for
// a small stack machine; most of its opcodes only build values, but a few
// look up and call arbitrary Python objects (GLOBAL, STACK_GLOBAL, REDUCE,
// BUILD, INST, OBJ, NEWOBJ, NEWOBJ_EX, PERSID, BINPERSID, EXT1/2/4) or refer
// to out-of-band buffers. The reader here refuses all of those: it only ever
// produces plain values (None, booleans, integers, floats, bytes, text,
// lists, tuples, sets, frozensets, dicts).
//
// Bounds: the stack, the memo, the nesting depth and the total number of
// values built are limited, and every length in the input is checked
// against the bytes left before anything is allocated. Memo references copy
// the memoised value, and those copies count against the value budget, so a
// small pickle cannot expand into a huge tree.
//
// Dicts are sorted maps (ascending key order; see `compare`), sets and
// frozensets are sorted and free of duplicates.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::reticulum::std_::rpc {

enum class ValueKind : std::uint8_t { None, Bool, I64, Int, F64, Bytes, String, List, Tuple, Set, FrozenSet, Dict };

class Value {
 public:
  Value() = default;
  static Value none() { return {}; }
  static Value boolean(bool b);
  static Value i64(std::int64_t v);
  // Arbitrary-precision integer as little-endian two's complement bytes
  // (the pickle LONG1 form); normalised to I64 when it fits.
  static Value big_int(Bytes le_twos_complement);
  static Value f64(double v);
  static Value bytes(Bytes b);
  static Value string(std::string s);
  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items = {});
  static Value set(std::vector<Value> items, bool frozen);
  static Value dict() { Value v; v.kind_ = ValueKind::Dict; return v; }

  ValueKind kind() const { return kind_; }
  bool is(ValueKind k) const { return kind_ == k; }
  bool as_bool() const { return b_; }
  std::int64_t as_i64() const { return i_; }
  double as_f64() const { return f_; }
  // Bytes, String, and the magnitude bytes of Int.
  const std::string& text() const { return s_; }
  Bytes as_bytes() const { return Bytes(s_.begin(), s_.end()); }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  // Dict lookup by text key; null when absent.
  const Value* get(std::string_view key) const;
  // Dict insert or replace (keeps the order). The key must be hashable.
  void set_item(Value key, Value value);
  // List append.
  void push(Value v);
  // None, Bool, I64, Int, F64, Bytes, String, Tuple (of hashables), FrozenSet.
  bool hashable() const;
  // Number of values in this tree (itself included).
  std::size_t weight() const { return weight_; }
  std::size_t depth() const { return depth_; }

  // Debug form: None, True, 3, 1.5, b"..", "..", [..], (..), {..: ..}.
  std::string debug() const;

  friend bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
  // Total order: kinds in declaration order, then content (numbers by
  // value, text and bytes by their bytes, containers lexicographically).
  static int compare(const Value& a, const Value& b);

 private:
  void grow(const Value& child);
  ValueKind kind_ = ValueKind::None;
  bool b_ = false;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<std::pair<Value, Value>> entries_;
  std::size_t weight_ = 1;
  std::size_t depth_ = 1;
};

struct PickleLimits {
  std::size_t max_stack = 4096;
  std::size_t max_memo = 4096;
  std::size_t max_depth = 64;
  std::size_t max_values = 200'000;
};

// The reader's failure: a fixed text such as "forbidden opcode GLOBAL",
// "truncated", "stack underflow", "memo key not found", "unhashable key",
// "too many values", "too deep", "unknown opcode 0x..".
struct PickleError {
  std::string message;
};

// Decodes one pickle (protocols 0 to 5) that must end with STOP and hold
// exactly one value on the stack. Trailing bytes after STOP are refused.
Result<Value, PickleError> decode_pickle(ByteSpan data, const PickleLimits& limits = {});

// Writes `v` as a protocol-3 pickle (starts 80 03, ends with STOP). Sets
// and frozensets have no protocol-3 opcode and are refused.
Result<Bytes, PickleError> encode_pickle(const Value& v);

}  // namespace orvim::reticulum::std_::rpc
