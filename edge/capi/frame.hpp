// The C interface's call frame: the flat error every operation reports, the
// buffer forms values take inside a buffer (a writer and a bounds-checked
// reader), and `call_frame`, which runs one exported operation so that no
// failure or C++ exception ever crosses the C boundary.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "edge/capi/orvim.h"

namespace orvim::edge::capi {

enum class EdgeFfiError : std::int32_t {
  NotInitialized = 1,
  NotImplemented = 2,
  NotFound = 3,
  InvalidArgument = 4,
  Internal = 5,
  Unsupported = 6,
  Persist = 7,
  Transport = 8,
  CanonicalPeerProtected = 9,
};

std::string_view edge_ffi_error_message(EdgeFfiError e);

// ---- Buffers -------------------------------------------------------------

// Largest capacity a buffer may have (the signed 64-bit range).
inline constexpr std::uint64_t kMaxBufferCapacity = 9223372036854775807ull;

inline OrvimByteBuffer empty_buffer() { return OrvimByteBuffer{0, 0, nullptr}; }

// A new buffer holding a copy of `bytes`; throws std::bad_alloc when memory
// is short (the frame turns that into an UnexpectedFailure).
OrvimByteBuffer buffer_copy(const void* data, std::size_t n);
inline OrvimByteBuffer buffer_copy(std::string_view s) { return buffer_copy(s.data(), s.size()); }
// Releases a buffer the library made (capacity 0 releases nothing).
void buffer_release(OrvimByteBuffer& b) noexcept;
// Why a caller-supplied buffer is malformed, or none.
std::optional<std::string> buffer_fault(const OrvimByteBuffer& b);

// An argument buffer the library now owns: released when the holder goes,
// whatever the call's outcome.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(OrvimByteBuffer b) : b_(b) {}
  ~OwnedBuffer() { buffer_release(b_); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  std::string_view text() const {
    return b_.len == 0 ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(b_.data), b_.len);
  }
  const std::uint8_t* data() const { return b_.data; }
  std::size_t size() const { return static_cast<std::size_t>(b_.len); }

 private:
  OrvimByteBuffer b_;
};

// An argument buffer not read yet: released on the way out unless a reader
// took it, so a call that ends at an earlier argument still frees them all.
class PendingArg {
 public:
  explicit PendingArg(OrvimByteBuffer b) : b_(b) {}
  ~PendingArg() {
    if (!taken_ && !buffer_fault(b_)) buffer_release(b_);
  }
  PendingArg(const PendingArg&) = delete;
  PendingArg& operator=(const PendingArg&) = delete;
  OrvimByteBuffer take() {
    taken_ = true;
    return b_;
  }

 private:
  OrvimByteBuffer b_;
  bool taken_ = false;
};

// Writes values in their buffer form into one growing allocation that is
// handed over whole (no second copy).
class BufferWriter {
 public:
  BufferWriter() = default;
  ~BufferWriter() { buffer_release(b_); }
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;

  void u8(std::uint8_t v) { put(&v, 1); }
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { be(v); }
  void i32(std::int32_t v) { be(static_cast<std::uint32_t>(v)); }
  void u32(std::uint32_t v) { be(v); }
  void u64(std::uint64_t v) { be(v); }
  void i64(std::int64_t v) { be(static_cast<std::uint64_t>(v)); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    be(bits);
  }
  // Length or element count; longer than the i32 range cannot be written.
  void count(std::size_t n);
  void text(std::string_view s) {
    count(s.size());
    put(s.data(), s.size());
  }
  void bytes(const void* p, std::size_t n) {
    count(n);
    put(p, n);
  }
  void raw(const void* p, std::size_t n) { put(p, n); }

  OrvimByteBuffer release() {
    OrvimByteBuffer out = b_;
    b_ = empty_buffer();
    return out;
  }

 private:
  template <typename U>
  void be(U v) {
    std::uint8_t tmp[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) tmp[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
    put(tmp, sizeof(U));
  }
  void put(const void* p, std::size_t n);
  OrvimByteBuffer b_ = empty_buffer();
};

// Reads values in their buffer form with every length checked first. Errors
// are the fixed reading-failure texts callers match on.
class BufferReader {
 public:
  BufferReader(const std::uint8_t* data, std::size_t n) : p_(data), left_(n) {}

  template <typename T>
  using R = std::expected<T, std::string>;

  R<std::uint8_t> u8();
  R<std::int8_t> i8();
  R<bool> boolean();
  R<std::uint16_t> u16() { return be<std::uint16_t>(); }
  R<std::uint32_t> u32() { return be<std::uint32_t>(); }
  R<std::int32_t> i32();
  R<std::uint64_t> u64() { return be<std::uint64_t>(); }
  R<std::int64_t> i64();
  R<double> f64();
  // A length or count: negative values are refused.
  R<std::size_t> count();
  R<std::string> text();
  R<std::string> byte_string();
  // Tag byte of an optional value: false absent, true present.
  R<bool> option_tag();
  // The junk check, once a buffer-carried value has been read.
  R<void> finish() const;
  std::size_t remaining() const { return left_; }

 private:
  R<void> need(std::size_t n) const;
  template <typename U>
  R<U> be() {
    if (auto ok = need(sizeof(U)); !ok) return std::unexpected(ok.error());
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p_[i]);
    p_ += sizeof(U);
    left_ -= sizeof(U);
    return v;
  }
  const std::uint8_t* p_;
  std::size_t left_;
};

// ---- The call frame -------------------------------------------------------

// How a call that did not succeed ends: a status code and its error buffer.
struct CallFailure {
  std::int8_t code = ORVIM_CALL_UNEXPECTED_FAILURE;
  std::string text;                  // UnexpectedFailure: the bare text
  std::optional<EdgeFfiError> error; // Error: the flat error
};

inline CallFailure fail(EdgeFfiError e) { return CallFailure{ORVIM_CALL_ERROR, {}, e}; }
inline CallFailure fail_unexpected(std::string text) {
  return CallFailure{ORVIM_CALL_UNEXPECTED_FAILURE, std::move(text), std::nullopt};
}
// An argument that could not be read.
CallFailure fail_argument(std::string_view name, std::string_view why);

// Why `s` is not UTF-8 ("invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}"), or none.
std::optional<std::string> utf8_error(std::string_view s);

// The serialised flat error: i32 variant number, then the message as text.
OrvimByteBuffer lower_edge_ffi_error(EdgeFfiError e);

// Writes a failure into the caller's status record.
void write_failure(OrvimCallStatus* status, CallFailure f) noexcept;

template <typename T>
using CallResult = std::expected<T, CallFailure>;

// A plain text argument (bare UTF-8, no length prefix). A malformed buffer or
// invalid UTF-8 is a reading failure naming the argument, never a crash; the
// buffer is released either way.
CallResult<std::string> lift_text(OrvimByteBuffer arg, std::string_view name);

// What a call that does not succeed returns: 0 for scalars, an empty buffer
// with null data for buffers.
template <typename T>
T default_result() {
  if constexpr (std::is_same_v<T, OrvimByteBuffer>) return empty_buffer();
  else if constexpr (!std::is_void_v<T>) return T{};
}

// Runs `body` (returning CallResult<T>) as one exported call: a failure or an
// escaping exception becomes the status; the result's default is returned.
template <typename F>
auto call_frame(OrvimCallStatus* status, F&& body) noexcept {
  using Res = std::invoke_result_t<F>;
  using T = typename Res::value_type;
  try {
    Res r = std::forward<F>(body)();
    if (r) {
      if constexpr (std::is_void_v<T>) return;
      else return std::move(*r);
    }
    write_failure(status, std::move(r.error()));
  } catch (const std::exception& e) {
    write_failure(status, fail_unexpected(e.what()));
  } catch (...) {
    write_failure(status, fail_unexpected("Unknown panic!"));
  }
  return default_result<T>();
}

}  // namespace orvim::edge::capi
