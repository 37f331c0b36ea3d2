// Helpers shared by the federation record tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::persist::federation::testing {

// "OK" for a successful read, else the error text with its position.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("OK") : r.error().text();
}

// The array form of a written object: the values of `keys` in that order,
// null where the object has no such member.
inline json::Value array_form(const json::Value& obj, const std::vector<std::string_view>& keys) {
  json::Array a;
  for (auto k : keys) {
    const json::Value* v = obj.find(k);
    a.push_back(v ? *v : json::Value());
  }
  return json::Value::array(std::move(a));
}

inline UtcTime at(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : UtcTime{};
}

inline json::Value parse_tree(std::string_view text) {
  json::ReadOptions o;
  o.sort_keys = true;
  auto v = json::parse(text, o);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// SHA-256 lower-case hex of a canonical text written out by hand in a test.
inline std::string sha256_hex(std::string_view canonical) {
  return hex_encode(crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size())));
}

// One malformed input and the exact error text it must give.
struct BadCase {
  std::string text;
  std::string expected;
};

}  // namespace orvim::persist::federation::testing
