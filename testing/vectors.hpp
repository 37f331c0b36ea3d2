// Test-only helpers for reading the public test vectors (Wycheproof, MLS,
// HPKE, X-Wing) kept in tests/vectors/. Production code never includes this
// header; it uses base/json.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvim::testing {

inline std::string vectors_dir() { return ORVIM_VECTORS_DIR; }

// Loads a vector file. A file that is missing, unreadable or not JSON throws,
// naming the path: GoogleTest reports the exception as the test's failure,
// where an empty document would leave callers indexing into nothing.
inline nlohmann::json load_vectors(const std::string& relative_path) {
  const std::string path = vectors_dir() + "/" + relative_path;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (!in || !(ss << in.rdbuf())) throw std::runtime_error("test vectors: cannot read " + path + ": " + std::strerror(errno));
  try {
    return nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("test vectors: " + path + " is not JSON: " + e.what());
  }
}

inline std::vector<std::uint8_t> unhex(const std::string& s) {
  if (s.size() % 2 != 0) throw std::runtime_error("odd hex length in test vector");
  std::vector<std::uint8_t> out(s.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit in test vector");
  };
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
  return out;
}

}  // namespace orvim::testing
