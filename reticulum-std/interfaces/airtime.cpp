/*
 * Meters transmit time as a credit in milliseconds that grows with the clock up to `cap_ms` and
 * may fall to a negative `floor_ms`. `charge` refills, subtracts a frame's airtime and commits the
 * result if it stays at or above the floor. `ready_at` applies the same refill without changing
 * anything, so both must be given times from one clock, such as `airtime_clock_ms`.
 */
#include <chrono>
#include <limits>

#include "reticulum-core/rnode/rnode.hpp"
#include "reticulum-std/interfaces/interface.hpp"

namespace orvim::reticulum::std_ {

namespace {

std::int64_t airtime_of(std::size_t len, const AirtimeCredit& c) {
  auto ms = lora_airtime_ms(static_cast<std::uint32_t>(std::min<std::size_t>(len, UINT32_MAX)), c.bandwidth_hz,
                            c.spreading_factor, c.coding_rate);
  // The quarter limit keeps later sums in range: with a full frame of INT64_MAX / 4, the cap is
  // half the range and floor plus cap three quarters.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(INT64_MAX / 4)));
}

// min(cap, credit + time since the last refill); a clock that went back
// counts as no time passed, and a long idle time cannot overflow.
std::int64_t refilled(const AirtimeCredit& c, std::uint64_t now_ms) {
  std::uint64_t elapsed = now_ms > c.last_refill_ms ? now_ms - c.last_refill_ms : 0;
  if (c.credit_ms >= c.cap_ms) return c.cap_ms;
  auto room = static_cast<std::uint64_t>(c.cap_ms - c.credit_ms);
  return elapsed >= room ? c.cap_ms : c.credit_ms + static_cast<std::int64_t>(elapsed);
}

}  // namespace

AirtimeCredit AirtimeCredit::for_radio(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                                       std::uint8_t coding_rate) {
  AirtimeCredit c;
  c.retune(bandwidth_hz, spreading_factor, coding_rate);
  return c;
}

void AirtimeCredit::retune(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr) {
  bandwidth_hz = bw;
  spreading_factor = sf;
  coding_rate = cr;
  // The radio fields must be set first, since the airtime comes from them. A 100 ms full frame
  // gives floor -100 and cap 200.
  std::int64_t a = full_frame_ms();
  floor_ms = -a;
  cap_ms = 2 * a;
}

std::int64_t AirtimeCredit::full_frame_ms() const { return airtime_of(estimate_len, *this); }

bool AirtimeCredit::charge(std::size_t len, std::uint64_t now_ms) {
  std::int64_t available = refilled(*this, now_ms) - airtime_of(len, *this);
  // A refusal leaves credit and refill time untouched, so the time already waited still counts.
  if (available < floor_ms) return false;
  credit_ms = available;
  last_refill_ms = now_ms;
  return true;
}

std::uint64_t AirtimeCredit::ready_at(std::size_t len, std::uint64_t now_ms) const {
  std::int64_t usable = (floor_ms < 0 ? -floor_ms : floor_ms) + refilled(*this, now_ms);
  std::int64_t deficit = airtime_of(len, *this) - usable;
  if (deficit < 1) return now_ms;
  auto d = static_cast<std::uint64_t>(deficit);
  return now_ms > UINT64_MAX - d ? UINT64_MAX : now_ms + d;
}

std::uint64_t airtime_clock_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace orvim::reticulum::std_
