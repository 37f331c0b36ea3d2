// Checked byte reading and writing: every wire and file format goes through
// these two types, so no parser indexes a raw buffer.
//
// ByteReader is a non-owning view that consumes from the front. Every getter
// checks the remaining length first and returns false (consuming nothing) when
// the input is short. `read_prefixed_*` hands out a sub-reader bounded by the
// length prefix, so nested fields cannot read into what follows. A parser ends
// by requiring `empty()` unless its name says it tolerates trailing bytes.
//
// ByteWriter appends to a growable buffer, optionally limited to a maximum
// size; once a write would pass the limit the writer stays failed and all
// later writes are ignored, so callers check `ok()` once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvim {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
  auto b = as_bytes(s);
  return Bytes(b.begin(), b.end());
}
inline Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteSpan rest() const { return data_; }

  bool read_u8(std::uint8_t& out) {
    if (data_.empty()) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool read_u16_be(std::uint16_t& out) { return read_be(out); }
  bool read_u32_be(std::uint32_t& out) { return read_be(out); }
  bool read_u64_be(std::uint64_t& out) { return read_be(out); }
  bool read_u16_le(std::uint16_t& out) { return read_le(out); }
  bool read_u32_le(std::uint32_t& out) { return read_le(out); }
  bool read_u64_le(std::uint64_t& out) { return read_le(out); }

  // Takes the next n bytes as a view into the input.
  bool read_bytes(std::size_t n, ByteSpan& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool read_bytes(std::size_t n, Bytes& out) {
    ByteSpan s;
    if (!read_bytes(n, s)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }
  // Copies exactly out.size() bytes into a fixed buffer.
  bool read_into(std::span<std::uint8_t> out) {
    if (data_.size() < out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data_[i];
    data_ = data_.subspan(out.size());
    return true;
  }
  bool skip(std::size_t n) {
    if (data_.size() < n) return false;
    data_ = data_.subspan(n);
    return true;
  }

  // A failed prefixed read consumes nothing, like every other getter.
  bool read_prefixed_u8(ByteReader& out) {
    const ByteSpan saved = data_;
    std::uint8_t n;
    if (read_u8(n) && read_sub(n, out)) return true;
    data_ = saved;
    return false;
  }
  bool read_prefixed_u16_be(ByteReader& out) {
    const ByteSpan saved = data_;
    std::uint16_t n;
    if (read_u16_be(n) && read_sub(n, out)) return true;
    data_ = saved;
    return false;
  }
  bool read_prefixed_u32_be(ByteReader& out) {
    const ByteSpan saved = data_;
    std::uint32_t n;
    if (read_u32_be(n) && read_sub(n, out)) return true;
    data_ = saved;
    return false;
  }

 private:
  bool read_sub(std::size_t n, ByteReader& out) {
    ByteSpan s;
    if (!read_bytes(n, s)) return false;
    out = ByteReader(s);
    return true;
  }
  template <class T>
  bool read_be(T& out) {
    if (data_.size() < sizeof(T)) return false;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[i]);
    out = v;
    data_ = data_.subspan(sizeof(T));
    return true;
  }
  template <class T>
  bool read_le(T& out) {
    if (data_.size() < sizeof(T)) return false;
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | data_[i]);
    out = v;
    data_ = data_.subspan(sizeof(T));
    return true;
  }

  ByteSpan data_;
};

class ByteWriter {
 public:
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

  ByteWriter() = default;
  explicit ByteWriter(std::size_t max_size) : max_(max_size) {}

  bool ok() const { return ok_; }
  std::size_t size() const { return buf_.size(); }
  const Bytes& bytes() const { return buf_; }
  // Moves the buffer out; returns an empty buffer when the writer failed.
  Bytes take() {
    if (!ok_) return {};
    return std::move(buf_);
  }

  void write_u8(std::uint8_t v) {
    if (reserve(1)) buf_.push_back(v);
  }
  void write_u16_be(std::uint16_t v) { write_be(v); }
  void write_u32_be(std::uint32_t v) { write_be(v); }
  void write_u64_be(std::uint64_t v) { write_be(v); }
  void write_u16_le(std::uint16_t v) { write_le(v); }
  void write_u32_le(std::uint32_t v) { write_le(v); }
  void write_u64_le(std::uint64_t v) { write_le(v); }
  void write_bytes(ByteSpan b) {
    if (reserve(b.size())) buf_.insert(buf_.end(), b.begin(), b.end());
  }
  void write_string(std::string_view s) { write_bytes(as_bytes(s)); }

  // Writes a big-endian length prefix of `prefix_bytes` (1, 2 or 4) before
  // the body; fails the writer when the body does not fit the prefix.
  void write_prefixed(int prefix_bytes, ByteSpan body) {
    const std::uint64_t limit = prefix_bytes >= 8 ? ~0ull : (1ull << (8 * prefix_bytes)) - 1;
    if (body.size() > limit) {
      ok_ = false;
      return;
    }
    for (int i = prefix_bytes - 1; i >= 0; --i) write_u8(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    write_bytes(body);
  }

 private:
  bool reserve(std::size_t n) {
    if (!ok_) return false;
    if (max_ != kUnlimited && (buf_.size() > max_ || max_ - buf_.size() < n)) {
      ok_ = false;
      return false;
    }
    return true;
  }
  template <class T>
  void write_be(T v) {
    for (std::size_t i = sizeof(T); i-- > 0;) write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  template <class T>
  void write_le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Bytes buf_;
  std::size_t max_ = kUnlimited;
  bool ok_ = true;
};

}  // namespace orvim
