// Fixed-length byte arrays (keys, hashes) in the JSON records of the crypto
// and verification libraries: a JSON array of exactly N integers 0-255.
// Too few elements fail with "invalid length {count}, expected an array of
// length {N}", too many with the reader's "trailing characters"; anything
// but an array with "invalid type: ..., expected an array of length {N}".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/record.hpp"

namespace orvim::json {

template <std::size_t N>
struct FieldReader<std::array<std::uint8_t, N>> {
  static std::string expected() { return fmt::format("an array of length {}", N); }

  static Result<void, JsonError> read(Reader& r, std::array<std::uint8_t, N>& out) {
    if (auto b = detail::begin_seq(r, expected()); !b) return b;
    auto body = [&]() -> Result<void, JsonError> {
      bool first = true;
      for (std::size_t i = 0; i < N; ++i) {
        auto more = r.has_next_element(first);
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return unexpected(JsonError::custom(fmt::format("invalid length {}, expected {}", i, expected())));
        if (auto e = FieldReader<std::uint8_t>::read(r, out[i]); !e) return e;
      }
      return {};
    }();
    return detail::finish_seq(r, std::move(body));
  }

  static Result<void, JsonError> from_value(const Value& v, std::array<std::uint8_t, N>& out) {
    if (!v.is_array()) return unexpected(detail::invalid_type(v, expected()));
    const auto& a = v.as_array();
    if (a.size() != N) return unexpected(JsonError::custom(fmt::format("invalid length {}, expected {}", a.size(), expected())));
    for (std::size_t i = 0; i < N; ++i)
      if (auto e = FieldReader<std::uint8_t>::from_value(a[i], out[i]); !e) return e;
    return {};
  }
};

// Writes bytes as a JSON array of integers.
inline Value byte_array(ByteSpan bytes) {
  Value a = Value::array();
  a.as_array().reserve(bytes.size());
  for (std::uint8_t b : bytes) a.as_array().push_back(Value::from_u64(b));
  return a;
}

}  // namespace orvim::json
