// Shared fixtures of the protocol-core tests: a deterministic random source.
#pragma once

#include <cstdint>
#include <span>

#include "reticulum-core/clock.hpp"

namespace orvim::reticulum::testing {

// SplitMix64 stream: reproducible "random" bytes for tests only.
class TestRandom final : public RandomSource {
 public:
  explicit TestRandom(std::uint64_t seed = 1) : s_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next());
  }
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t s_;
};

}  // namespace orvim::reticulum::testing
