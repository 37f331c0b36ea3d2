// Test-only helpers for reading the public test vectors (Wycheproof, MLS)
// kept beside the repository in ../shared/vectors. Production code never
// includes this header; it uses base/json.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvim::testing {

inline std::string vectors_dir() { return ORVIM_VECTORS_DIR; }

// Loads a vector file, failing the current test clearly when it is missing.
inline nlohmann::json load_vectors(const std::string& relative_path) {
  const std::string path = vectors_dir() + "/" + relative_path;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "test vectors not found at " << path
                  << " (expected the shared/ folder beside the repository)";
    return nlohmann::json::object();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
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
