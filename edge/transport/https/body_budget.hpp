// The memory the inbound server may spend on request bodies, across all its
// connections and streams. A per-request limit alone lets a crowd of
// connections each hold a body up to it; the budget bounds their sum. Every
// byte of body held is reserved here before it is read, and given back when
// the request is handed off, refused or its connection ends.
//
// Thread-safe: connections on several I/O threads share one budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace orvim::edge::transport::https {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  // Takes `n` bytes; false (taking nothing) when fewer are left.
  bool try_take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > total_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (held + n > peak && !peak_.compare_exchange_weak(peak, held + n, std::memory_order_relaxed)) {
    }
    return true;
  }
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t total() const { return total_; }
  // The most held at once so far.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
};

// Bytes of one request taken from a budget; given back on destruction.
// Move-only. A reservation without a budget grows freely (tests, fuzzing).
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyReservation(BodyReservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  BodyReservation& operator=(BodyReservation&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }

  // Takes `n` more bytes; false (nothing taken) when the budget is spent.
  bool grow(std::size_t n) {
    if (budget_ && !budget_->try_take(n)) return false;
    bytes_ += n;
    return true;
  }
  // Holds at least `n` bytes in all; false when the budget is spent.
  bool ensure(std::size_t n) { return n <= bytes_ || grow(n - bytes_); }
  void release() {
    if (budget_ && bytes_) budget_->give_back(bytes_);
    bytes_ = 0;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace orvim::edge::transport::https
