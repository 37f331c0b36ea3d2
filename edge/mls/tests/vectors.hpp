// Loading the working-group JSON vectors shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/codec.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "edge/mls/suite.hpp"

namespace orvim::mls::test {

// Reads a vector file below tests/vectors/. A file that is missing,
// unreadable or not JSON throws, naming the path: GoogleTest reports the
// exception as the test's failure, where a null document would leave the
// callers indexing into nothing.
inline json::Value load_vector_file(const std::string& relative) {
  const std::string path = std::string(ORVIM_VECTORS_DIR) + "/" + relative;
  auto bytes = read_file(path, 64u << 20);
  if (!bytes) throw std::runtime_error("test vectors: cannot read: " + bytes.error().message);
  auto v = json::parse(ByteSpan(*bytes));
  if (!v) throw std::runtime_error("test vectors: " + path + " is not JSON: " + v.error().text());
  return std::move(*v);
}

inline json::Value load_vectors(const std::string& name) { return load_vector_file("mls/" + name); }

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
