// Loading the working-group JSON vectors shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls::test {

inline json::Value load_vectors(const std::string& name) {
  auto bytes = read_file(std::string(ORVIM_VECTORS_DIR) + "/mls/" + name, 64u << 20);
  EXPECT_TRUE(bytes.has_value()) << name;
  if (!bytes) return {};
  auto v = json::parse(ByteSpan(*bytes));
  EXPECT_TRUE(v.has_value()) << name;
  return v ? std::move(*v) : json::Value{};
}

inline const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* f = v.find(key);
  return f ? *f : null;
}

inline Bytes hex(const json::Value& v) {
  auto b = hex_decode(v.as_string());
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}
inline Bytes hex(const json::Value& v, std::string_view key) { return hex(at(v, key)); }
inline std::uint64_t num(const json::Value& v, std::string_view key) { return at(v, key).to_u64().value_or(~0ull); }

// The suites of the vector files this library implements.
inline bool implemented(std::uint64_t suite) { return suite == 1 || suite == 3; }

// for_each_suite: calls f(suite, case) for every case of an implemented
// suite and returns how many there were.
template <class F>
int for_each_suite(const json::Value& cases, F&& f) {
  int n = 0;
  for (const auto& t : cases.as_array()) {
    const auto id = num(t, "cipher_suite");
    if (!implemented(id)) continue;
    ++n;
    SCOPED_TRACE(id);
    f(*CipherSuite::from_id(static_cast<std::uint16_t>(id)), t);
  }
  return n;
}

inline Bytes to_vec(ByteSpan s) { return Bytes(s.begin(), s.end()); }

}  // namespace orvim::mls::test
