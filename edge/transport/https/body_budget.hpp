// The memory the inbound server may spend on request bodies, across all its
// connections and streams. A per-request limit alone lets a crowd of
// connections each hold a body up to it; the budget bounds their sum. Every
// byte of body held is reserved here before it is read, and given back when
// the request is handed off, refused or its connection ends.
//
// The budget is shared out: one source address (an IPv6 /64) and one
// authenticated key may each hold at most `share` bytes at once, so a client
// that holds bodies open (slowly sent, or waiting on a full inbound channel)
// cannot spend the whole budget and turn everyone else away. The address is
// known from the connection and counts from the first byte reserved; the key
// is known only once the bearer token is accepted and counts from then on,
// including what its request held before.
//
// Thread-safe: connections on several I/O threads share one budget.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvim::edge::transport::https {

class BodyBudget {
 public:
  // `share` 0: no per-address or per-key bound beyond the total.
  explicit BodyBudget(std::size_t total, std::size_t share = 0) : total_(total), share_(share ? share : total) {}

  // Takes `n` bytes for `address` and, when not empty, `key`; false (taking
  // nothing) when the total, the address's share or the key's share would
  // be passed. An empty address is not counted per address.
  bool try_take(std::size_t n, const std::string& address = {}, const std::string& key = {}) {
    std::lock_guard lock(mu_);
    if (n > total_ - held_ || (!address.empty() && n > share_ - held_by(by_address_, address)) ||
        (!key.empty() && n > share_ - held_by(by_key_, key))) {
      ++refusals_;
      return false;
    }
    held_ += n;
    if (!address.empty()) by_address_[address] += n;
    if (!key.empty()) by_key_[key] += n;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void give_back(std::size_t n, const std::string& address = {}, const std::string& key = {}) {
    std::lock_guard lock(mu_);
    held_ -= n;
    drop(by_address_, address, n);
    drop(by_key_, key, n);
  }
  // Counts `n` bytes already held (for an address) against `key` as well;
  // false (nothing changed) when that passes the key's share.
  bool charge_key(std::size_t n, const std::string& key) {
    if (key.empty()) return true;
    std::lock_guard lock(mu_);
    if (n > share_ - held_by(by_key_, key)) {
      ++refusals_;
      return false;
    }
    by_key_[key] += n;
    return true;
  }

  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::size_t total() const { return total_; }
  std::size_t share() const { return share_; }
  // The most held at once so far.
  std::size_t peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }
  // Takes refused so far.
  std::size_t refusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  using Holders = std::map<std::string, std::size_t, std::less<>>;
  static std::size_t held_by(const Holders& m, const std::string& who) {
    auto it = m.find(who);
    return it == m.end() ? 0 : it->second;
  }
  // Holders that hold nothing are forgotten: the maps stay as small as the
  // set of clients holding bodies right now.
  static void drop(Holders& m, const std::string& who, std::size_t n) {
    if (who.empty()) return;
    auto it = m.find(who);
    if (it == m.end()) return;
    it->second -= std::min(n, it->second);
    if (it->second == 0) m.erase(it);
  }

  const std::size_t total_;
  const std::size_t share_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;  // guarded by mu_
  std::size_t peak_ = 0;  // guarded by mu_
  std::size_t refusals_ = 0;  // guarded by mu_
  Holders by_address_;    // guarded by mu_
  Holders by_key_;        // guarded by mu_
};

// Bytes of one request taken from a budget on behalf of its source address
// and, once the token is accepted, its key; given back on destruction.
// Move-only. A reservation without a budget grows freely (tests, fuzzing).
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(std::shared_ptr<BodyBudget> budget, std::string address = {})
      : budget_(std::move(budget)), address_(std::move(address)) {}
  BodyReservation(BodyReservation&& o) noexcept
      : budget_(std::move(o.budget_)), address_(std::move(o.address_)), key_(std::move(o.key_)), bytes_(o.bytes_) {
    o.bytes_ = 0;
  }
  BodyReservation& operator=(BodyReservation&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      address_ = std::move(o.address_);
      key_ = std::move(o.key_);
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }

  // From now on the bytes held, those already taken included, count against
  // `key` too; false (nothing changed) when they pass its share. Once only.
  bool attribute_to(std::string key) {
    if (key.empty() || key == key_) return true;
    if (!key_.empty()) return false;  // already another key's
    if (budget_ && !budget_->charge_key(bytes_, key)) return false;
    key_ = std::move(key);
    return true;
  }
  // Takes `n` more bytes; false (nothing taken) when the budget, or the
  // share of the address or key, is spent.
  bool grow(std::size_t n) {
    if (budget_ && !budget_->try_take(n, address_, key_)) return false;
    bytes_ += n;
    return true;
  }
  // Holds at least `n` bytes in all; false when the budget is spent.
  bool ensure(std::size_t n) { return n <= bytes_ || grow(n - bytes_); }
  void release() {
    if (budget_ && bytes_) budget_->give_back(bytes_, address_, key_);
    bytes_ = 0;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::string address_, key_;
  std::size_t bytes_ = 0;
};

}  // namespace orvim::edge::transport::https
