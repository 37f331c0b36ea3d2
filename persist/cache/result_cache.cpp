// LRU bookkeeping of the result cache.
#include "persist/cache/result_cache.hpp"

#include <cstring>

namespace orvim::persist::cache {

// Keeps a recency list that owns the entries and a hash index of iterators into it, changed
// together with the byte total under one mutex. A hit moves its entry to the front, an insert adds
// there and evicts from the back. Single removals go through erase_locked, which expects the mutex
// to be held.
std::size_t ResultCache::FullKeyHash::operator()(const FullKey& k) const noexcept {
  // The digest is already uniformly distributed; its first bytes suffice.
  std::size_t h = 0;
  std::memcpy(&h, k.key.digest.data(), sizeof h);
  h ^= static_cast<std::size_t>(k.key.start_bucket) * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<std::size_t>(k.key.end_bucket) * 0xC2B2AE3D27D4EB4FULL;
  h ^= static_cast<std::size_t>(k.kind);
  return h;
}

ResultCache::ResultCache(std::uint64_t byte_budget, Clock clock) : budget_(byte_budget), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ResultCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ResultCache::erase_locked(std::list<Entry>::iterator it) {
  bytes_ -= it->cost;
  // Has to come before the list erase, since the key is read from the entry that the next line
  // destroys.
  index_.erase(it->key);
  lru_.erase(it);
}

std::shared_ptr<const void> ResultCache::get_erased(ResultKind kind, const CacheKey& key,
                                                    std::chrono::steady_clock::duration ttl, std::type_index type) {
  const auto t = now();
  std::lock_guard l(mu_);
  auto it = index_.find(FullKey{kind, key});
  if (it == index_.end() || it->second->type != type) {
    ++stats_.misses;
    return nullptr;
  }
  // An age equal to the ttl is already too old: at 30 s, an entry exactly 30 s old goes.
  if (t - it->second->inserted >= ttl) {
    ++stats_.expired;
    ++stats_.misses;
    erase_locked(it->second);
    return nullptr;
  }
  ++stats_.hits;
  // Relinks the node without copying it, so the iterator held in the index stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

void ResultCache::insert_erased(ResultKind kind, const CacheKey& key, std::shared_ptr<const void> value,
                                std::type_index type, std::uint64_t cost) {
  const auto t = now();
  std::lock_guard l(mu_);
  const FullKey fk{kind, key};
  // Runs before the size check, so a value too large to keep still removes the older one under its
  // key.
  if (auto it = index_.find(fk); it != index_.end()) erase_locked(it->second);
  if (cost > budget_) return;
  // With a budget of 100, 90 bytes held and a cost of 20, eviction runs until at most 80 remain.
  while (!lru_.empty() && bytes_ + cost > budget_) {
    erase_locked(std::prev(lru_.end()));
    ++stats_.evictions;
  }
  lru_.push_front(Entry{fk, std::move(value), type, cost, t});
  index_.emplace(fk, lru_.begin());
  bytes_ += cost;
}

ResultCacheStats ResultCache::stats() const {
  std::lock_guard l(mu_);
  ResultCacheStats s = stats_;
  s.entries = lru_.size();
  s.bytes = bytes_;
  return s;
}

void ResultCache::clear() {
  std::lock_guard l(mu_);
  lru_.clear();
  index_.clear();
  bytes_ = 0;
}

}  // namespace orvim::persist::cache
