// Secret bytes: a buffer that wipes itself when released and has no way to
// be printed or logged, plus constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace orvim {

// Overwrites n bytes at p with zeros in a way the compiler may not elide.
void secure_wipe(void* p, std::size_t n) noexcept;

// Compares two byte strings in time that depends only on their lengths.
// Different lengths compare unequal (the length itself is not secret).
bool ct_equal(ByteSpan a, ByteSpan b) noexcept;

// Passes v through unchanged while hiding its value from the optimiser, which
// keeps it from turning mask arithmetic on secrets back into branches.
inline std::uint32_t value_barrier(std::uint32_t v) noexcept {
#if defined(__GNUC__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  explicit SecretBytes(ByteSpan b) : data_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      data_ = o.data_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<std::uint8_t> span() { return data_; }
  ByteSpan view() const { return data_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

  // Grows or shrinks; bytes cut off are wiped first.
  void resize(std::size_t n) {
    if (n < data_.size()) secure_wipe(data_.data() + n, data_.size() - n);
    if (n > data_.capacity()) {
      std::vector<std::uint8_t> bigger(n);
      for (std::size_t i = 0; i < data_.size(); ++i) bigger[i] = data_[i];
      wipe();
      data_ = std::move(bigger);
    } else {
      data_.resize(n);
    }
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return ct_equal(a.view(), b.view()); }

 private:
  void wipe() noexcept {
    if (!data_.empty()) secure_wipe(data_.data(), data_.size());
  }
  std::vector<std::uint8_t> data_;
};

}  // namespace orvim
