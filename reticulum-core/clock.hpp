// The two things the protocol core takes from its host besides bytes: the
// node time and a cryptographically secure random source. The core never
// reads a clock or draws randomness on its own, so tests drive both.
#pragma once

#include <cstdint>
#include <span>

namespace orvim::reticulum {

// Node time: whole milliseconds of the host's monotonic clock since node
// start.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

// A clock the caller sets by hand (tests, simulations, benchmarks).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : now_(start_ms) {}
  std::uint64_t now_ms() const override { return now_; }
  void set(std::uint64_t t) { now_ = t; }
  void advance(std::uint64_t ms) { now_ += ms; }

 private:
  std::uint64_t now_;
};

// A cryptographically secure random source. fill never fails: a source that
// cannot deliver secure bytes must stop the process rather than return weak
// ones.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The crypto library's user-space generator (seeded from the operating
// system) behind its health gate; aborts when the gate refuses.
class OsRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

}  // namespace orvim::reticulum
