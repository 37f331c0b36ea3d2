// Signed envelopes held byte for byte, in memory, for destinations that are
// unreachable now, until the host drains them. Three limits: envelopes per
// destination, a byte budget over all destinations, and an age after which
// envelopes expire. Over a limit the oldest envelopes are evicted; a new
// envelope is refused only when it alone exceeds the whole budget.
//
// (A C++ mutex cannot be left poisoned by a failing holder: nothing here
// throws, so the lock-poisoned failure of other implementations never
// arises.)
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim::edge {

struct QueuedEnvelope {
  std::string dest;
  Bytes envelope_bytes;
  std::uint64_t enqueued_at_ms = 0;
};

struct StoreAndForwardError {
  std::uint64_t size = 0;
  std::uint64_t budget = 0;
  // "envelope too large for store-and-forward: {} bytes > total budget {}".
  std::string display() const;
  std::string_view code() const { return "too_large"; }
};

class StoreAndForward {
 public:
  static constexpr std::uint32_t kDefaultMaxPerDestination = 256;
  static constexpr std::uint64_t kDefaultMaxTotalBytes = 67108864;
  static constexpr std::uint64_t kDefaultTtlSeconds = 604800;

  // 0 for the per-destination limit or the time to live means none.
  explicit StoreAndForward(std::optional<std::uint32_t> max_queued_per_destination = std::nullopt,
                           std::optional<std::uint64_t> max_total_bytes = std::nullopt,
                           std::optional<std::uint64_t> ttl_seconds = std::nullopt,
                           std::function<std::uint64_t()> now_ms = {});

  Result<void, StoreAndForwardError> queue(std::string_view dest, ByteSpan envelope_bytes);
  std::vector<QueuedEnvelope> drain(std::string_view dest, std::uint32_t limit);
  // No expiry sweep: envelopes expired but not yet swept still count.
  std::uint32_t pending_count(std::string_view dest) const;
  std::uint64_t total_bytes() const;

 private:
  void sweep(std::uint64_t now);

  std::uint32_t max_per_dest_;
  std::uint64_t max_total_;
  std::uint64_t ttl_seconds_;
  std::function<std::uint64_t()> now_ms_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<QueuedEnvelope>, std::less<>> queues_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace orvim::edge
