// The call frame, buffer forms and the four exported buffer functions.
#include "edge/capi/frame.hpp"

#include <cstdlib>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace orvim::edge::capi {

// Why `s` is not UTF-8, in the words host bindings report it: the index of
// the first bad sequence and how many bytes of it are bad, or that the text
// ends inside a sequence.
std::optional<std::string> utf8_error(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise compare as negative
  // and pass the ASCII test.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // A width still 0 after the tests below marks a byte that cannot start a sequence: a stray
    // continuation byte, 0xC0 or 0xC1 (overlong forms of ASCII), or anything above 0xF4.
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // The narrowed second byte shuts out overlong forms after 0xE0 and the surrogates U+D800 to
      // U+DFFF after 0xED.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      // Likewise, 0xF0 would allow overlong forms and 0xF4 would allow code points above U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // When a byte fails, k equals the number of bytes accepted before it, which is the count
    // reported. E2 82 41 at index 0 fails at k = 2 and gives "2 bytes from index 0", while E2 82
    // at the end of the text is reported as incomplete.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = p[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::string_view edge_ffi_error_message(EdgeFfiError e) {
  switch (e) {
    case EdgeFfiError::NotInitialized: return "edge runtime not initialized (call init_edge_runtime first)";
    case EdgeFfiError::NotImplemented: return "not implemented";
    case EdgeFfiError::NotFound: return "not found";
    case EdgeFfiError::InvalidArgument: return "invalid argument";
    case EdgeFfiError::Internal: return "internal error";
    case EdgeFfiError::Unsupported: return "unsupported";
    case EdgeFfiError::Persist: return "persist error";
    case EdgeFfiError::Transport: return "transport error";
    case EdgeFfiError::CanonicalPeerProtected: return "cannot hard-remove canonical bootstrap peer";
  }
  return "internal error";
}

// The block comes from malloc because buffer_release and the reserve call hand it to free and
// realloc. With n == 0 the source pointer is not touched, so it may be null.
OrvimByteBuffer buffer_copy(const void* data, std::size_t n) {
  if (n == 0) return empty_buffer();
  auto* p = static_cast<std::uint8_t*>(std::malloc(n));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, data, n);
  return OrvimByteBuffer{n, n, p};
}

// Capacity, not the pointer, decides whether there is a block to free. Only the variable passed in
// is reset; other copies of the struct keep the old pointer and must not be used.
void buffer_release(OrvimByteBuffer& b) noexcept {
  if (b.capacity != 0) std::free(b.data);
  b = empty_buffer();
}

// A null pointer passes only when length and capacity are both zero. The capacity is taken on the
// caller's word, since it cannot be checked against the real allocation.
std::optional<std::string> buffer_fault(const OrvimByteBuffer& b) {
  if (!b.data && b.capacity != 0) return "buffer has a null data pointer but a non-zero capacity";
  if (!b.data && b.len != 0) return "buffer has a null data pointer but a non-zero length";
  if (b.len > b.capacity) return fmt::format("buffer length {} exceeds its capacity {}", b.len, b.capacity);
  return std::nullopt;
}

// Lengths travel as a signed 32-bit prefix, so the size is checked before the narrowing cast.
// BufferReader::count refuses negatives on the other side.
void BufferWriter::count(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("value too long for a buffer (more than 2147483647 bytes or elements)");
  i32(static_cast<std::int32_t>(n));
}

// The source must not lie inside this writer's own buffer, because growing may move the block
// before the copy.
void BufferWriter::put(const void* p, std::size_t n) {
  if (n == 0) return;
  if (b_.len + n > b_.capacity) {
    // Capacity starts at 64 and doubles until the data fits: with 60 bytes held and 100 to add,
    // 160 are needed, so 64 goes to 128 and then 256.
    std::uint64_t cap = b_.capacity < 64 ? 64 : b_.capacity;
    while (cap < b_.len + n) cap *= 2;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(b_.capacity ? b_.data : nullptr, cap));
    // A failed realloc leaves the old block valid, and b_ is not yet changed, so it still
    // describes that block.
    if (!grown) throw std::bad_alloc();
    b_.data = grown;
    b_.capacity = cap;
  }
  std::memcpy(b_.data + b_.len, p, n);
  b_.len += n;
}

// Checks only; the caller advances the position after it succeeds.
BufferReader::R<void> BufferReader::need(std::size_t n) const {
  if (left_ < n) return std::unexpected(fmt::format("not enough bytes remaining in buffer ({} < {})", left_, n));
  return {};
}

BufferReader::R<std::uint8_t> BufferReader::u8() { return be<std::uint8_t>(); }

BufferReader::R<std::int8_t> BufferReader::i8() {
  auto v = u8();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int8_t>(*v);
}

BufferReader::R<bool> BufferReader::boolean() {
  auto v = u8();
  if (!v) return std::unexpected(v.error());
  if (*v > 1) return std::unexpected(std::string("unexpected byte for Boolean"));
  return *v == 1;
}

BufferReader::R<std::int32_t> BufferReader::i32() {
  auto v = u32();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

BufferReader::R<std::int64_t> BufferReader::i64() {
  auto v = u64();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int64_t>(*v);
}

// The bits are copied rather than cast, since a cast would convert the integer's numeric value.
BufferReader::R<double> BufferReader::f64() {
  auto v = u64();
  if (!v) return std::unexpected(v.error());
  double d;
  std::memcpy(&d, &*v, 8);
  return d;
}

// A negative count is refused before the cast, which would turn -1 into a huge size.
BufferReader::R<std::size_t> BufferReader::count() {
  auto v = i32();
  if (!v) return std::unexpected(v.error());
  if (*v < 0) return std::unexpected(std::string("out of range integral type conversion attempted"));
  return static_cast<std::size_t>(*v);
}

// The position moves past the bytes only once they have proved to be UTF-8. The result is a copy,
// so it may outlive the buffer.
BufferReader::R<std::string> BufferReader::text() {
  auto n = count();
  if (!n) return std::unexpected(n.error());
  if (auto ok = need(*n); !ok) return std::unexpected(ok.error());
  std::string_view s(reinterpret_cast<const char*>(p_), *n);
  if (auto bad = utf8_error(s)) return std::unexpected(*bad);
  p_ += *n;
  left_ -= *n;
  return std::string(s);
}

BufferReader::R<std::string> BufferReader::byte_string() {
  auto n = count();
  if (!n) return std::unexpected(n.error());
  // Read element by element in effect: a string cut short fails at its first
  // missing byte, with nothing left and one needed.
  if (left_ < *n) {
    // Later reads then find nothing left. Unlike text(), the message is fixed and does not give
    // the real counts.
    left_ = 0;
    return std::unexpected(std::string("not enough bytes remaining in buffer (0 < 1)"));
  }
  std::string out(reinterpret_cast<const char*>(p_), *n);
  p_ += *n;
  left_ -= *n;
  return out;
}

BufferReader::R<bool> BufferReader::option_tag() {
  auto t = u8();
  if (!t) return std::unexpected(t.error());
  if (*t > 1) return std::unexpected(std::string("unexpected tag byte for Option"));
  return *t == 1;
}

// Meant for after the last read: leftover bytes show that the two sides disagree on the layout.
BufferReader::R<void> BufferReader::finish() const {
  if (left_ != 0) return std::unexpected(fmt::format("junk data left in buffer after lifting (count: {})", left_));
  return {};
}

// The fault check comes first, so the text is read only through a consistent pointer and length.
// The whole buffer is the text, with no length prefix as in BufferReader::text.
CallResult<std::string> lift_text(OrvimByteBuffer arg, std::string_view name) {
  if (auto fault = buffer_fault(arg)) return std::unexpected(fail_argument(name, *fault));
  OwnedBuffer owned(arg);
  if (auto bad = utf8_error(owned.text())) return std::unexpected(fail_argument(name, *bad));
  return std::string(owned.text());
}

CallFailure fail_argument(std::string_view name, std::string_view why) {
  return fail_unexpected(fmt::format("Failed to convert arg '{}':\n{}", name, why));
}

// The enum's numeric value is written out, so renumbering EdgeFfiError changes what bindings
// receive.
OrvimByteBuffer lower_edge_ffi_error(EdgeFfiError e) {
  BufferWriter w;
  w.i32(static_cast<std::int32_t>(e));
  w.text(edge_ffi_error_message(e));
  return w.release();
}

// The code and an empty error_buf are stored before anything that can throw, so the status is
// readable even if the description fails. An earlier error_buf is overwritten, not released.
void write_failure(OrvimCallStatus* status, CallFailure f) noexcept {
  if (!status) return;
  status->code = f.code;
  status->error_buf = empty_buffer();
  try {
    if (f.code == ORVIM_CALL_ERROR && f.error) status->error_buf = lower_edge_ffi_error(*f.error);
    else if (f.code == ORVIM_CALL_UNEXPECTED_FAILURE) status->error_buf = buffer_copy(f.text);
  } catch (...) {
    // Out of memory while describing the failure: the code still tells it.
  }
}

}  // namespace orvim::edge::capi

using namespace orvim::edge::capi;

extern "C" {

OrvimByteBuffer orvim_edge_buffer_alloc(uint64_t size, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    if (size > kMaxBufferCapacity) return std::unexpected(fail_unexpected("capacity overflow"));
    if (size == 0) return empty_buffer();
    // Matters where size_t is narrower than 64 bits: the cast below would otherwise allocate a
    // truncated size.
    if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    // The length returned equals the full capacity, so the bytes are zeroed to keep uninitialized
    // memory from counting as content.
    auto* p = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1));
    if (!p) throw std::bad_alloc();
    return OrvimByteBuffer{size, size, p};
  });
}

OrvimByteBuffer orvim_edge_buffer_from_bytes(OrvimByteView bytes, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    if (!bytes.data) {
      if (bytes.len == 0) return empty_buffer();
      return std::unexpected(fail_unexpected("bytes view has a null data pointer but a non-zero length"));
    }
    // The length is signed, so it is checked before the cast to size_t.
    if (bytes.len < 0) return std::unexpected(fail_unexpected("bytes length negative or overflowed"));
    return buffer_copy(bytes.data, static_cast<std::size_t>(bytes.len));
  });
}

// The struct arrives by value, so the caller's copy still holds the freed pointer afterwards.
void orvim_edge_buffer_free(OrvimByteBuffer buf, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    if (auto fault = buffer_fault(buf)) return std::unexpected(fail_unexpected(*fault));
    buffer_release(buf);
    return {};
  });
}

OrvimByteBuffer orvim_edge_buffer_reserve(OrvimByteBuffer buf, uint64_t additional, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    // A malformed buffer cannot be released safely: it is left alone.
    if (auto fault = buffer_fault(buf)) return std::unexpected(fail_unexpected(*fault));
    // From here the buffer is the library's, as every argument buffer is
    // whatever the outcome: a reserve that fails releases it, since the
    // caller may no longer use or free it.
    if (additional > kMaxBufferCapacity - buf.len) {
      buffer_release(buf);
      return std::unexpected(fail_unexpected("capacity overflow"));
    }
    const std::uint64_t need = buf.len + additional;
    // Enough room already: length 10, capacity 64 and 54 more need exactly 64, so the same block
    // goes back.
    if (need <= buf.capacity) return buf;
    // Grow geometrically so a caller appending piece by piece stays linear.
    std::uint64_t cap = buf.capacity > kMaxBufferCapacity / 2 ? kMaxBufferCapacity : buf.capacity * 2;
    // Doubling may fall short: at capacity 100 and length 90, 20 more gives 200, but 500 more
    // needs 590 and gets exactly that.
    if (cap < need) cap = need;
    auto* grown = cap > std::numeric_limits<std::size_t>::max()
                      ? nullptr
                      : static_cast<std::uint8_t*>(
                            std::realloc(buf.capacity ? buf.data : nullptr, static_cast<std::size_t>(cap)));
    // A failed realloc does not free the old block, so it is released here before the throw.
    if (!grown) {
      buffer_release(buf);
      throw std::bad_alloc();
    }
    // The length is unchanged and the added bytes are not zeroed, unlike those of a fresh
    // allocation.
    return OrvimByteBuffer{cap, buf.len, grown};
  });
}

}  // extern "C"
