// Hash tables and deadline queues for the tables that fill with peer traffic
// (duplicate filter, reverse and link tables, paths, receipts).
//
// Keys are fixed-size byte strings that are hashes or peer-chosen; the hash
// of a key is two 64-bit loads mixed under a per-process random key, so a
// peer cannot steer entries into one probe run. FlatMap is open addressing
// with linear probing and backward-shift deletion (no tombstones): a lookup
// touches one slot in the common case, where a node-based map touches a
// bucket and a node and compares keys of cold entries. Each slot caches the
// key's hash, so probing and growing never rehash or compare cold keys.
//
// FifoMap adds a bound: a new key at a full table evicts the key inserted
// longest ago, in O(1) amortised (a queue of (key, stamp) with lazily
// skipped stale records, compacted when it outgrows the table).
//
// DeadlineHeap is a min-heap of (time, key) used as a timer queue whose top
// is the earliest deadline. Its entries are lower bounds: a key whose
// deadline moves later keeps its old entry, which is re-pushed with the
// current time when it reaches the top; a key whose deadline moves earlier
// is pushed again; a removed key's entries are dropped when they surface.
// Invariant: every live key has an entry whose time is at most its current
// deadline. Reading the earliest deadline is O(1) after fixing the top
// (amortised O(log n)); a change is O(log n) or nothing.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace orvim::reticulum {

// The per-process random key of every table hash: drawn once, then read
// inline (a table lookup hashes its key several times per packet).
std::uint64_t draw_table_hash_key() noexcept;
inline std::uint64_t table_hash_key() noexcept {
  static const std::uint64_t key = draw_table_hash_key();
  return key;
}

template <std::size_t N>
inline std::uint64_t fixed_key_hash(const std::array<std::uint8_t, N>& k) noexcept {
  static_assert(N >= 16);
  std::uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  if constexpr (N > 16) {
    std::uint64_t c, d;
    std::memcpy(&c, k.data() + N - 16, 8);
    std::memcpy(&d, k.data() + N - 8, 8);
    a ^= std::rotl(c, 17);
    b ^= std::rotl(d, 41);
  }
  std::uint64_t x = (a ^ table_hash_key()) * 0xBF58476D1CE4E5B9ull;
  x ^= (b + (x >> 29)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x * 0xD6E8FEB86659FD93ull;
}

// Key equality as a fixed-size compare the compiler inlines (comparing the
// arrays element-wise ends in a library memcmp call per probe).
template <std::size_t N>
inline bool same_key(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) noexcept {
  return __builtin_memcmp(a.data(), b.data(), N) == 0;
}

// Slot arrays of several megabytes are allocated on 2 MB boundaries and
// marked for transparent huge pages: a table of a million entries is probed
// at random, and with 4 kB pages nearly every probe would also miss the TLB.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

template <class T>
struct TableAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHuge) return std::allocator<T>().allocate(n);
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, rounded);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < 2 * kHuge) {
      std::allocator<T>().deallocate(p, n);
    } else {
      std::free(p);
    }
  }
  template <class U>
  friend bool operator==(const TableAllocator&, const TableAllocator<U>&) noexcept {
    return true;
  }
};

struct NoValue {
  friend bool operator==(const NoValue&, const NoValue&) = default;
};

template <class Key, class Value>
class FlatMap {
 public:
  struct Slot {
    std::uint64_t tag = 0;  // 0: empty; else the key's hash with the low bit set
    Key key{};
    [[no_unique_address]] Value value{};
  };

  FlatMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const Value* find(const Key& k) const { return const_cast<FlatMap*>(this)->find(k); }
  Value* find(const Key& k) {
    if (size_ == 0) return nullptr;
    const std::uint64_t tag = fixed_key_hash(k) | 1;
    for (std::size_t i = tag >> shift_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.tag == 0) return nullptr;
      if (s.tag == tag && same_key(s.key, k)) return &s.value;
    }
  }
  bool contains(const Key& k) const { return find(k) != nullptr; }
  // Starts loading k's home slot (a lookup soon after finds it in cache).
  // A slot may straddle two cache lines: both are asked for, or the key
  // compare would still wait for the second. `slots` > 1 also loads the
  // slots after it, which an erase shifts back.
  void prefetch(const Key& k, std::size_t slots = 1) const {
    if (slots_.empty()) return;
    const std::size_t home = (fixed_key_hash(k) | 1) >> shift_;
    const auto* p = reinterpret_cast<const char*>(&slots_[home]);
    const std::size_t bytes = sizeof(Slot) * std::min(slots, slots_.size() - home);
    const auto first = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63};
    for (std::uintptr_t line = first; line < reinterpret_cast<std::uintptr_t>(p) + bytes; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(line));
  }

  // The value under k, default-constructed when k was absent; the bool is
  // true when it was inserted.
  std::pair<Value*, bool> try_emplace(const Key& k) {
    // Keep the load at or below one half: probe runs stay short.
    if ((size_ + 1) * 2 > capacity()) grow();
    const std::uint64_t tag = fixed_key_hash(k) | 1;
    for (std::size_t i = tag >> shift_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.tag == 0) {
        s.tag = tag;
        s.key = k;
        ++size_;
        return {&s.value, true};
      }
      if (s.tag == tag && same_key(s.key, k)) return {&s.value, false};
    }
  }

  void insert_or_assign(const Key& k, Value v) { *try_emplace(k).first = std::move(v); }

  std::optional<Value> take(const Key& k) {
    if (size_ == 0) return std::nullopt;
    const std::uint64_t tag = fixed_key_hash(k) | 1;
    for (std::size_t i = tag >> shift_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.tag == 0) return std::nullopt;
      if (s.tag == tag && same_key(s.key, k)) {
        std::optional<Value> out(std::move(s.value));
        erase_slot(i);
        return out;
      }
    }
  }
  bool erase(const Key& k) { return take(k).has_value(); }

  // Removes every entry; keeps the allocation.
  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_)
      if (s.tag != 0) s = Slot{};
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.tag != 0) f(s.key, s.value);
  }

  // Removes every entry for which pred(key, value) holds; returns how many.
  // Victims are collected first: backward shifting during the scan could
  // move an unvisited entry behind the cursor.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::vector<Key> victims;
    for (const Slot& s : slots_)
      if (s.tag != 0 && pred(s.key, s.value)) victims.push_back(s.key);
    for (const Key& k : victims) erase(k);
    return victims.size();
  }

  class const_iterator {
   public:
    using value_type = Key;
    using difference_type = std::ptrdiff_t;
    using reference = const Key&;
    using pointer = const Key*;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    const_iterator(const Slot* p, const Slot* end) : p_(p), end_(end) { skip(); }
    const Key& operator*() const { return p_->key; }
    const Key* operator->() const { return &p_->key; }
    const Value& value() const { return p_->value; }
    const_iterator& operator++() {
      ++p_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.p_ == b.p_; }

   private:
    void skip() {
      while (p_ != end_ && p_->tag == 0) ++p_;
    }
    const Slot* p_ = nullptr;
    const Slot* end_ = nullptr;
  };
  // Iterates the keys, in no particular order.
  const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

 private:
  std::size_t capacity() const { return slots_.size(); }

  void grow() {
    const std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot, TableAllocator<Slot>> old = std::exchange(slots_, std::vector<Slot, TableAllocator<Slot>>(cap));
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    for (Slot& s : old) {
      if (s.tag == 0) continue;
      std::size_t i = s.tag >> shift_;
      while (slots_[i].tag != 0) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  // Backward-shift deletion: every later entry of the probe run that may
  // live closer to its home slot moves into the hole.
  void erase_slot(std::size_t hole) {
    for (std::size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& n = slots_[j];
      if (n.tag == 0) break;
      const std::size_t home = n.tag >> shift_;
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = std::move(n);
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  std::vector<Slot, TableAllocator<Slot>> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

template <class Key>
using FlatSet = FlatMap<Key, NoValue>;

// The same hash table for large values: the probe array holds 8-byte slots
// (32 bits of hash, 32-bit index) and the entries live densely in a
// vector, so the half-empty probe array costs 8 bytes a slot, not a whole
// entry (a million outstanding receipts take their own size, not four
// times it). Erasing moves the last entry into the hole. A lookup touches
// a slot and the entry: one cache miss more than FlatMap, paid only by the
// tables whose entries are large.
template <class Key, class Value>
class DenseMap {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const Value* find(const Key& k) const { return const_cast<DenseMap*>(this)->find(k); }
  Value* find(const Key& k) {
    const std::size_t s = locate(k);
    return s == kNone ? nullptr : &entries_[slots_[s].idx].second;
  }
  bool contains(const Key& k) const { return find(k) != nullptr; }
  // Starts loading k's home slot; once that is in, prefetch_entry starts
  // loading the entry it points to.
  void prefetch(const Key& k, std::size_t slots = 1) const {
    if (slots_.empty()) return;
    const std::size_t h = home(tag_of(k));
    __builtin_prefetch(&slots_[h]);
    // 8-byte slots: a run of a few rarely leaves the line; when it does,
    // the next line is asked for too.
    if (slots > 1 && ((h * sizeof(Slot)) & 63) + slots * sizeof(Slot) > 64 && h + slots <= slots_.size())
      __builtin_prefetch(&slots_[h + slots - 1]);
  }
  void prefetch_entry(const Key& k) const {
    if (slots_.empty()) return;
    const Slot& s = slots_[home(tag_of(k))];
    if (s.tag != 0 && s.idx < entries_.size()) __builtin_prefetch(&entries_[s.idx]);
  }

  std::pair<Value*, bool> try_emplace(const Key& k) {
    if (const std::size_t s = locate(k); s != kNone) return {&entries_[slots_[s].idx].second, false};
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint32_t tag = tag_of(k);
    std::size_t i = home(tag);
    while (slots_[i].tag != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{tag, static_cast<std::uint32_t>(entries_.size())};
    entries_.emplace_back(k, Value{});
    return {&entries_.back().second, true};
  }
  void insert_or_assign(const Key& k, Value v) { *try_emplace(k).first = std::move(v); }

  std::optional<Value> take(const Key& k) {
    const std::size_t s = locate(k);
    if (s == kNone) return std::nullopt;
    const std::uint32_t idx = slots_[s].idx;
    std::optional<Value> out(std::move(entries_[idx].second));
    erase_slot(s);
    const std::uint32_t last = static_cast<std::uint32_t>(entries_.size() - 1);
    if (idx != last) {
      // The last entry fills the hole; its slot is re-pointed.
      std::size_t j = home(tag_of(entries_[last].first));
      while (slots_[j].idx != last || slots_[j].tag == 0) j = (j + 1) & mask_;
      slots_[j].idx = idx;
      entries_[idx] = std::move(entries_[last]);
    }
    entries_.pop_back();
    return out;
  }
  bool erase(const Key& k) { return take(k).has_value(); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : entries_) f(k, v);
  }
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::vector<Key> victims;
    for (const auto& [k, v] : entries_)
      if (pred(k, v)) victims.push_back(k);
    for (const Key& k : victims) erase(k);
    return victims.size();
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  struct Slot {
    std::uint32_t tag = 0;  // 0: empty; else the high hash bits with the low bit set
    std::uint32_t idx = 0;
  };
  static std::uint32_t tag_of(const Key& k) { return static_cast<std::uint32_t>(fixed_key_hash(k) >> 32) | 1; }
  std::size_t home(std::uint32_t tag) const { return tag >> shift_; }

  std::size_t locate(const Key& k) const {
    if (entries_.empty()) return kNone;
    const std::uint32_t tag = tag_of(k);
    for (std::size_t i = home(tag);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.tag == 0) return kNone;
      if (s.tag == tag && same_key(entries_[s.idx].first, k)) return i;
    }
  }
  void grow() {
    const std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(cap));
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const std::uint32_t tag = tag_of(entries_[e].first);
      std::size_t i = home(tag);
      while (slots_[i].tag != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{tag, static_cast<std::uint32_t>(e)};
    }
  }
  void erase_slot(std::size_t hole) {
    for (std::size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      const Slot n = slots_[j];
      if (n.tag == 0) break;
      if (((j - home(n.tag)) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = n;
        hole = j;
      }
    }
    slots_[hole] = Slot{};
  }

  std::vector<Slot, TableAllocator<Slot>> slots_;
  std::vector<std::pair<Key, Value>> entries_;
  std::size_t mask_ = 0;
  unsigned shift_ = 32;
};

// A hash table (FlatMap or DenseMap) whose new keys evict the oldest
// inserted key once `bound` entries are held. Re-inserting a key makes it
// the newest.
template <class Key, class Value, template <class, class> class Map = FlatMap>
class FifoMap {
 public:
  explicit FifoMap(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  std::size_t size() const { return map_.size(); }
  void prefetch(const Key& k, std::size_t slots = 1) const { map_.prefetch(k, slots); }
  // Starts loading the slot of the key that inserting a new key would evict
  // now, so the eviction's probe does not wait for memory after the insert.
  // The front record may be stale; then the prefetch is merely wasted.
  void prefetch_eviction() const {
    if (map_.size() >= bound_ && !order_.empty()) map_.prefetch(order_.front().first, 3);
  }
  void prefetch_entry(const Key& k) const { map_.prefetch_entry(k); }  // DenseMap only
  const Value* find(const Key& k) const {
    const Entry* e = map_.find(k);
    return e ? &e->value : nullptr;
  }
  Value* find(const Key& k) {
    Entry* e = map_.find(k);
    return e ? &e->value : nullptr;
  }

  void insert_or_assign(const Key& k, Value v) {
    // One probe for the insert; the eviction (when a new key overfilled the
    // table) comes after, since it may move the new entry's slot.
    Entry& e = *map_.try_emplace(k).first;
    e.value = std::move(v);
    e.stamp = ++next_stamp_;
    order_.emplace_back(k, e.stamp);
    if (map_.size() > bound_) evict_oldest();
    if (order_.size() > 2 * map_.size() + 64) compact();
  }

  std::optional<Value> take(const Key& k) {
    auto e = map_.take(k);
    if (!e) return std::nullopt;
    return std::move(e->value);
  }

  // Removes entries from the oldest on while pred(key, value) holds;
  // returns how many. Exact for a predicate that holds for a prefix of the
  // insertion order (an age limit over times that never decrease).
  template <class Pred>
  std::size_t erase_oldest_while(Pred&& pred) {
    std::size_t n = 0;
    while (!order_.empty()) {
      const auto rec = order_.front();
      const Entry* e = map_.find(rec.first);
      if (e && e->stamp == rec.second) {
        if (!pred(rec.first, e->value)) break;
        map_.erase(rec.first);
        ++n;
      }
      order_.pop_front();
    }
    return n;
  }

  // Removes every entry for which pred(key, value) holds; returns how many.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    return map_.erase_if([&](const Key& k, const Entry& e) { return pred(k, e.value); });
  }
  template <class F>
  void for_each(F&& f) const {
    map_.for_each([&](const Key& k, const Entry& e) { f(k, e.value); });
  }

 private:
  struct Entry {
    Value value{};
    std::uint64_t stamp = 0;
  };

  bool live(const std::pair<Key, std::uint64_t>& rec) const {
    const Entry* e = map_.find(rec.first);
    return e && e->stamp == rec.second;
  }
  void evict_oldest() {
    while (!order_.empty()) {
      const auto rec = order_.front();
      order_.pop_front();
      if (live(rec)) {
        map_.erase(rec.first);
        return;
      }
    }
  }
  void compact() {
    std::deque<std::pair<Key, std::uint64_t>> kept;
    for (const auto& rec : order_)
      if (live(rec)) kept.push_back(rec);
    order_.swap(kept);
  }

  std::size_t bound_;
  std::uint64_t next_stamp_ = 0;
  Map<Key, Entry> map_;
  std::deque<std::pair<Key, std::uint64_t>> order_;  // oldest first; stale records skipped
};

// See the file comment. `current(key)` returns the key's deadline now, or
// nothing when the key is gone.
template <class Key>
class DeadlineHeap {
 public:
  std::size_t size() const { return heap_.size(); }

  // A key was added or its deadline moved earlier.
  void push(std::uint64_t t, const Key& k) {
    heap_.emplace_back(t, k);
    std::push_heap(heap_.begin(), heap_.end(), Later{});
  }

  // Drops stale entries and re-files lower bounds until the top is exact;
  // returns the earliest deadline of a live key.
  template <class Current>
  std::optional<std::uint64_t> earliest(Current&& current) {
    while (!heap_.empty()) {
      const auto [t, k] = heap_.front();
      const std::optional<std::uint64_t> now_t = current(k);
      if (now_t && *now_t == t) return t;
      if (now_t && *now_t > t) {
        // Re-filed in place: one sift down instead of a pop and a push (a
        // relayed packet refreshes the path at the top on every packet).
        heap_.front().first = *now_t;
        sift_down_top();
      } else {
        pop();
      }
    }
    return std::nullopt;
  }

  // The top's time: at most the deadline of every live key (it may be a
  // stale or removed key's); nothing when the heap is empty.
  std::optional<std::uint64_t> lower_bound() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().first;
  }

  // Removes the top entry (after earliest() returned its time).
  std::pair<std::uint64_t, Key> pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    auto top = heap_.back();
    heap_.pop_back();
    return top;
  }

  // Replaces the whole heap (used to drop accumulated stale entries).
  void rebuild(std::vector<std::pair<std::uint64_t, Key>> entries) {
    heap_ = std::move(entries);
    std::make_heap(heap_.begin(), heap_.end(), Later{});
  }

 private:
  struct Later {
    bool operator()(const std::pair<std::uint64_t, Key>& a, const std::pair<std::uint64_t, Key>& b) const {
      return a.first > b.first;
    }
  };
  // Restores the heap after the top's time grew.
  void sift_down_top() {
    const std::size_t n = heap_.size();
    std::size_t i = 0;
    auto item = std::move(heap_[0]);
    for (;;) {
      std::size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && heap_[c + 1].first < heap_[c].first) ++c;
      if (heap_[c].first >= item.first) break;
      heap_[i] = std::move(heap_[c]);
      i = c;
    }
    heap_[i] = std::move(item);
  }

  std::vector<std::pair<std::uint64_t, Key>> heap_;
};

}  // namespace orvim::reticulum
