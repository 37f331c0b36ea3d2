// The engine's result cache: expensive lens results (repository statistics,
// batched scoring factors) kept under their cache key for a short time.
//
// One least-recently-used list behind one mutex, with a byte budget: each
// entry is charged the cost its inserter gives. Lookups apply a time to live
// measured from insertion; an entry past it counts as expired and is dropped.
// Values are stored as shared, read-only objects, so a caller keeps its
// result even after the entry is evicted.
//
// Entries of different result kinds never meet: the kind is part of the key,
// and a lookup with the wrong value type is a miss.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace orvim::persist::cache {

// A query's cache key: the 32-byte cache-key digest and the window's first
// and last bucket index.
struct CacheKey {
  std::array<std::uint8_t, 32> digest{};
  std::int64_t start_bucket = 0;
  std::int64_t end_bucket = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

enum class ResultKind : std::uint8_t { RepositoryStats, Scoring };

// What a back end uses when it opens: lookups honour 30 s, repository
// statistics keys cut their window into 3600 s buckets.
inline constexpr std::chrono::seconds kResultCacheTtl{30};
inline constexpr std::chrono::seconds kRepositoryStatsBucketWidth{3600};
inline constexpr std::uint64_t kDefaultResultCacheBudget = 64ULL << 20;

struct ResultCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t expired = 0;
  std::uint64_t evictions = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

class ResultCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  explicit ResultCache(std::uint64_t byte_budget = kDefaultResultCacheBudget, Clock clock = {});
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // get: the value stored under (kind, key) when it is younger than `ttl`
  // and of type V; else null. Counts a hit, a miss or an expiry.
  template <class V>
  std::shared_ptr<const V> get(ResultKind kind, const CacheKey& key, std::chrono::steady_clock::duration ttl) {
    auto p = get_erased(kind, key, ttl, std::type_index(typeid(V)));
    return std::static_pointer_cast<const V>(p);
  }

  // insert: stores `value` under (kind, key), replacing an entry with that
  // key, charges `cost_bytes`, drops least recently used entries until the
  // budget holds, and returns the stored value. A value costlier than the
  // whole budget is returned but not kept.
  template <class V>
  std::shared_ptr<const V> insert(ResultKind kind, const CacheKey& key, V value, std::uint64_t cost_bytes) {
    auto p = std::make_shared<const V>(std::move(value));
    insert_erased(kind, key, p, std::type_index(typeid(V)), cost_bytes);
    return p;
  }

  ResultCacheStats stats() const;
  std::uint64_t byte_budget() const { return budget_; }
  void clear();

 private:
  struct FullKey {
    ResultKind kind;
    CacheKey key;
    friend bool operator==(const FullKey&, const FullKey&) = default;
  };
  struct FullKeyHash {
    std::size_t operator()(const FullKey& k) const noexcept;
  };
  struct Entry {
    FullKey key;
    std::shared_ptr<const void> value;
    std::type_index type;
    std::uint64_t cost;
    std::chrono::steady_clock::time_point inserted;
  };

  std::shared_ptr<const void> get_erased(ResultKind kind, const CacheKey& key, std::chrono::steady_clock::duration ttl,
                                         std::type_index type);
  void insert_erased(ResultKind kind, const CacheKey& key, std::shared_ptr<const void> value, std::type_index type,
                     std::uint64_t cost);
  void erase_locked(std::list<Entry>::iterator it);
  std::chrono::steady_clock::time_point now() const;

  const std::uint64_t budget_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // front: most recently used; guarded by mu_
  std::unordered_map<FullKey, std::list<Entry>::iterator, FullKeyHash> index_;  // guarded by mu_
  std::uint64_t bytes_ = 0;                                                     // guarded by mu_
  ResultCacheStats stats_;                                                      // guarded by mu_
};

}  // namespace orvim::persist::cache
