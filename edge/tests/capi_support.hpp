// Helpers of the C interface tests: argument buffers made and results taken
// as a foreign host does, and the status of a failed call read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "edge/capi/frame.hpp"
#include "edge/capi/orvim.h"

namespace orvim::edge::capi::ffi_testing {

using ByteVec = std::vector<std::uint8_t>;

inline OrvimCallStatus fresh() { return OrvimCallStatus{ORVIM_CALL_SUCCESS, empty_buffer()}; }
inline OrvimByteBuffer buf(const ByteVec& v) { return buffer_copy(v.data(), v.size()); }
inline OrvimByteBuffer text(std::string_view s) { return buffer_copy(s); }
inline ByteVec take(OrvimByteBuffer b) {
  ByteVec v(b.data, b.data + b.len);
  buffer_release(b);
  return v;
}
inline std::string take_text(OrvimByteBuffer b) {
  auto v = take(b);
  return std::string(v.begin(), v.end());
}
// A big-endian u32, with room for what the caller appends after it.
inline ByteVec be32(std::uint32_t n, std::size_t room = 0) {
  ByteVec v;
  v.reserve(4 + room);
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<std::uint8_t>(n >> shift));
  return v;
}
// The flat error's variant number from an Error status.
inline int variant(OrvimCallStatus& st) {
  EXPECT_EQ(st.code, ORVIM_CALL_ERROR);
  auto v = take(st.error_buf);
  st = fresh();
  return v.size() >= 4 ? v[3] : -1;
}
// The text of an UnexpectedFailure status.
inline std::string failure(OrvimCallStatus& st) {
  EXPECT_EQ(st.code, ORVIM_CALL_UNEXPECTED_FAILURE);
  auto t = take_text(st.error_buf);
  st = fresh();
  return t;
}

}  // namespace orvim::edge::capi::ffi_testing
