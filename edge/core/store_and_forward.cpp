// The store-and-forward queue.
#include "edge/core/store_and_forward.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace orvim::edge {

namespace {
// A system clock set before the epoch gives a negative count, which is clamped to 0 instead of
// wrapping to a huge timestamp.
std::uint64_t system_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

std::string StoreAndForwardError::display() const {
  return fmt::format("envelope too large for store-and-forward: {} bytes > total budget {}", size, budget);
}

StoreAndForward::StoreAndForward(std::optional<std::uint32_t> max_queued_per_destination,
                                 std::optional<std::uint64_t> max_total_bytes, std::optional<std::uint64_t> ttl_seconds,
                                 std::function<std::uint64_t()> now_ms)
    : max_per_dest_(max_queued_per_destination.value_or(kDefaultMaxPerDestination)),
      max_total_(max_total_bytes.value_or(kDefaultMaxTotalBytes)),
      ttl_seconds_(ttl_seconds.value_or(kDefaultTtlSeconds)),
      now_ms_(now_ms ? std::move(now_ms) : std::function<std::uint64_t()>(system_now_ms)) {}

// The caller must hold mu_. Each deque is in arrival order, so the scan of a destination stops at
// its first envelope that has not expired.
void StoreAndForward::sweep(std::uint64_t now) {
  if (ttl_seconds_ == 0) return;
  std::uint64_t cutoff = 0;
  // A lifetime too large to convert to milliseconds leaves the cutoff at 0, and no timestamp is
  // below 0, so nothing expires. Otherwise, with now at 700000000 and the default 604800 seconds,
  // the cutoff is 95200000; an envelope stamped exactly then is kept.
  if (ttl_seconds_ <= std::numeric_limits<std::uint64_t>::max() / 1000) cutoff = sub_sat(now, ttl_seconds_ * 1000);
  std::uint64_t freed = 0;
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& q = it->second;
    while (!q.empty() && q.front().enqueued_at_ms < cutoff) {
      freed += q.front().envelope_bytes.size();
      q.pop_front();
    }
    // Emptied deques leave the map. The eviction loop in queue calls front() on each entry
    // unchecked and relies on this.
    it = q.empty() ? queues_.erase(it) : std::next(it);
  }
  total_bytes_ = sub_sat(total_bytes_, freed);
}

Result<void, StoreAndForwardError> StoreAndForward::queue(std::string_view dest, ByteSpan envelope_bytes) {
  const std::uint64_t n = envelope_bytes.size();
  if (n > max_total_) return unexpected(StoreAndForwardError{n, max_total_});
  std::lock_guard lock(mu_);
  // The clock runs with mu_ held, so a supplied now_ms must not call back into this object.
  const std::uint64_t now = now_ms_();
  sweep(now);
  // Eviction crosses destinations: with a budget of 100, 90 held and 30 arriving, the oldest
  // envelopes go until at most 70 remain, whoever they were for. Comparing the fronts is enough to
  // find the oldest.
  while (total_bytes_ + n > max_total_ && !queues_.empty()) {
    auto oldest = queues_.begin();
    for (auto it = std::next(queues_.begin()); it != queues_.end(); ++it) {
      if (it->second.front().enqueued_at_ms < oldest->second.front().enqueued_at_ms) oldest = it;
    }
    total_bytes_ = sub_sat(total_bytes_, oldest->second.front().envelope_bytes.size());
    oldest->second.pop_front();
    if (oldest->second.empty()) queues_.erase(oldest);
  }
  // Looked up only after the sweep and the eviction, since either may have erased this
  // destination's entry.
  auto it = queues_.find(dest);
  if (it == queues_.end()) it = queues_.emplace(std::string(dest), std::deque<QueuedEnvelope>{}).first;
  std::uint64_t removed = 0;
  // One removal suffices, because the limit is fixed and each call adds one envelope. The caller
  // still gets success although an older envelope was lost.
  if (max_per_dest_ != 0 && it->second.size() >= max_per_dest_) {
    removed = it->second.front().envelope_bytes.size();
    it->second.pop_front();
  }
  it->second.push_back(QueuedEnvelope{std::string(dest), Bytes(envelope_bytes.begin(), envelope_bytes.end()), now});
  total_bytes_ = std::max(total_bytes_ + n - std::min(removed, total_bytes_ + n), n);
  return {};
}

// Hands over the oldest envelopes first and forgets them; one that is queued again starts with a
// new timestamp. A limit of 0 returns nothing but still sweeps.
std::vector<QueuedEnvelope> StoreAndForward::drain(std::string_view dest, std::uint32_t limit) {
  std::lock_guard lock(mu_);
  sweep(now_ms_());
  std::vector<QueuedEnvelope> out;
  auto it = queues_.find(dest);
  if (it == queues_.end()) return out;
  std::uint64_t freed = 0;
  while (out.size() < limit && !it->second.empty()) {
    // The size is read before the move, which may leave the source empty.
    freed += it->second.front().envelope_bytes.size();
    out.push_back(std::move(it->second.front()));
    it->second.pop_front();
  }
  if (it->second.empty()) queues_.erase(it);
  total_bytes_ = sub_sat(total_bytes_, freed);
  return out;
}

std::uint32_t StoreAndForward::pending_count(std::string_view dest) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(dest);
  if (it == queues_.end()) return 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(it->second.size(), std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t StoreAndForward::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_bytes_;
}

}  // namespace orvim::edge
