// MemoryStorage and the two filters; see memory_storage.hpp and storage.hpp.
#include "reticulum-core/transport/memory_storage.hpp"

#include <algorithm>
#include <random>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvim::reticulum {

// Two draws are combined, the first shifted into the upper 32 bits and the second mixed into the
// lower ones. Because the function is noexcept, a std::random_device that throws ends the program
// instead of yielding a predictable key.
std::uint64_t draw_table_hash_key() noexcept {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
}

// madvise needs a page-aligned start address; with any other pointer the call fails and only the
// hint is lost.
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: failure changes nothing
#else
  (void)p;
  (void)bytes;
#endif
}

namespace {
// Continues from the iterator that erase returns, so pred sees each element exactly once. Callers
// rely on this when pred also collects the elements it condemns.
template <class Map, class Pred>
std::size_t erase_if_count(Map& m, Pred pred) {
  std::size_t n = 0;
  for (auto it = m.begin(); it != m.end();) {
    if (pred(*it)) {
      it = m.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// Returns null for an absent key. The pointer's constness follows the map's, so one helper serves
// both the const and the mutable getters. As std::map nodes do not move, the pointer lasts until
// that element is erased.
template <class Map>
auto find_ptr(Map& m, const typename Map::key_type& k) -> decltype(&m.begin()->second) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}
}  // namespace

// Keys of a flat table in ascending byte order, as an ordered map returns them.
template <class K>
void sort_keys(std::vector<K>& v) {
  std::sort(v.begin(), v.end());
}

// Rotation happens after the insert, once the current generation exceeds half_. With half_ = 3,
// the fourth distinct hash makes the size 4: those four become the previous generation and an
// empty one takes over. They are forgotten at the next rotation, so a hash outlives its own
// generation by one full generation.
void PacketHashFilter::add(const Hash32& h) {
  current_.try_emplace(h);
  if (current_.size() > half_) {
    // The current generation becomes the previous one; the old previous one
    // is emptied (keeping its buckets) and takes over as current.
    std::swap(current_, previous_);
    current_.clear();
  }
}

// Returns true for a tag already held, and otherwise records it and returns false. A repeat does
// not move the tag to the back, so eviction follows the first sighting. order_ and set_ must hold
// the same tags.
bool PathRequestTagFilter::check(const PathRequestTag& v) {
  if (set_.contains(v)) return true;
  order_.push_back(v);
  set_.try_emplace(v);
  while (order_.size() > capacity_) {
    // The set entry goes first, because front() is a reference that pop_front would invalidate.
    set_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

const PathEntry* MemoryStorage::get_path(const DestinationHash& d) const { return paths_.find(d.bytes); }
void MemoryStorage::insert_path(const DestinationHash& d, PathEntry e) {
  auto [slot, added] = paths_.try_emplace(d.bytes);
  // This must compare against the old expiry, before the slot is overwritten. A new key or an
  // earlier expiry needs a heap entry; a later one is covered by the existing entry as a lower
  // bound. With 5000 stored, 9000 pushes nothing and 3000 pushes.
  if (added || e.expires_at_ms < slot->expires_at_ms) path_expiry_.push(e.expires_at_ms, d.bytes);
  *slot = std::move(e);
  // Removed paths and shortened expiries leave stale heap entries behind, so the heap is rebuilt
  // once it outgrows the table. With 100 paths the limit is 264; the 265th entry triggers a
  // rebuild with one entry per path.
  if (path_expiry_.size() > 2 * paths_.size() + 64) {
    std::vector<std::pair<std::uint64_t, Hash16>> v;
    v.reserve(paths_.size());
    paths_.for_each([&](const Hash16& k, const PathEntry& p) { v.emplace_back(p.expires_at_ms, k); });
    path_expiry_.rebuild(std::move(v));
  }
}
// The heap entry stays behind; the expiry lookups answer nullopt for a key that is no longer in
// the table.
std::optional<PathEntry> MemoryStorage::remove_path(const DestinationHash& d) { return paths_.take(d.bytes); }
std::vector<std::pair<DestinationHash, PathEntry>> MemoryStorage::path_entries() const {
  std::vector<std::pair<DestinationHash, PathEntry>> out;
  out.reserve(paths_.size());
  paths_.for_each([&](const Hash16& k, const PathEntry& p) { out.emplace_back(DestinationHash(k), p); });
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}
std::vector<DestinationHash> MemoryStorage::remove_expired_paths(std::uint64_t now) {
  std::vector<DestinationHash> out;
  // Gives the heap the live expiry of a key, or nullopt when its path is gone, so that stale
  // entries can be told from current ones.
  auto current = [&](const Hash16& k) -> std::optional<std::uint64_t> {
    const PathEntry* p = paths_.find(k);
    return p ? std::optional<std::uint64_t>(p->expires_at_ms) : std::nullopt;
  };
  // The comparison is strict: a path expiring exactly at now is kept. earliest has to run again
  // before each pop, since it is what brings a live entry to the top.
  for (auto t = path_expiry_.earliest(current); t && *t < now; t = path_expiry_.earliest(current)) {
    const Hash16 k = path_expiry_.pop().second;
    paths_.erase(k);
    out.emplace_back(k);
  }
  sort_keys(out);
  return out;
}
std::vector<DestinationHash> MemoryStorage::remove_paths_via_interface(InterfaceId iface) {
  std::vector<DestinationHash> out;
  // Keys are collected during the erasing pass, in table order, which is why they are sorted
  // afterwards. Heap entries are left to be recognised as stale later.
  paths_.erase_if([&](const Hash16& k, const PathEntry& p) {
    if (p.receiving_interface != iface) return false;
    out.emplace_back(k);
    return true;
  });
  sort_keys(out);
  return out;
}
std::optional<std::uint64_t> MemoryStorage::next_path_expiry() const {
  return path_expiry_.earliest([&](const Hash16& k) -> std::optional<std::uint64_t> {
    const PathEntry* p = paths_.find(k);
    return p ? std::optional<std::uint64_t>(p->expires_at_ms) : std::nullopt;
  });
}
std::optional<std::uint64_t> MemoryStorage::next_path_expiry_before(std::uint64_t limit) const {
  // The heap's top is at most every live expiry; when it is not before the
  // limit, nothing is, and the stale entries a relay's refreshes left on
  // top need not be re-filed for this read.
  if (const auto bound = path_expiry_.lower_bound(); !bound || *bound >= limit) return std::nullopt;
  const auto t = next_path_expiry();
  // The bound may be older than the live value, so the limit is tested again. With limit 10000 and
  // a single path filed at 8000 but refreshed to 15000, the bound passes the first test, the live
  // expiry is 15000, and the result is nullopt.
  return t && *t < limit ? t : std::nullopt;
}
// A destination without a path is left alone; a refresh cannot create one.
void MemoryStorage::refresh_path_expiry(const DestinationHash& d, std::uint64_t expires_at_ms) {
  // A later expiry leaves the heap entry as a lower bound (the relay's hot
  // path pushes nothing); an earlier one needs its own entry.
  if (PathEntry* e = paths_.find(d.bytes)) {
    if (expires_at_ms < e->expires_at_ms) path_expiry_.push(expires_at_ms, d.bytes);
    e->expires_at_ms = expires_at_ms;
  }
}

std::optional<PathState> MemoryStorage::get_path_state(const DestinationHash& d) const {
  auto it = path_states_.find(d);
  if (it == path_states_.end()) return std::nullopt;
  return it->second;
}
// Keeps states and rates only for destinations that still have a path, so it has an effect only
// after paths have been removed.
void MemoryStorage::prune_path_states_and_rates() {
  erase_if_count(path_states_, [&](const auto& kv) { return !paths_.contains(kv.first.bytes); });
  erase_if_count(rates_, [&](const auto& kv) { return !paths_.contains(kv.first.bytes); });
}

// First of two prefetch stages: it starts loading the table slots by destination, which is known
// before the packet hash is.
void MemoryStorage::prefetch_destination(const DestinationHash& d) const {
  links_.prefetch(d.bytes);
  paths_.prefetch(d.bytes);
  // A relayed packet adds a reverse entry; at the bound that evicts the
  // oldest, whose slot is as cold as any.
  reverse_.prefetch_eviction();
}
void MemoryStorage::prefetch_packet_hash(const Hash32& h, const DestinationHash& d) const {
  packet_hashes_.prefetch(h);
  // The reverse table is keyed by the first 16 bytes of the 32-byte packet hash.
  Hash16 truncated;
  std::copy_n(h.begin(), 16, truncated.begin());
  reverse_.prefetch(truncated, 3);
  // The destination's slots arrived while the packet was hashed.
  links_.prefetch_entry(d.bytes);
  paths_.prefetch_entry(d.bytes);
}
void MemoryStorage::insert_reverse_entry(const Hash16& h, ReverseEntry e) {
  // Equal timestamps keep the order. After 1000, 1000 and 1500 the flag still holds; a following
  // 1200 clears it, while the latest time stays 1500.
  if (e.timestamp_ms < reverse_latest_ms_) reverse_in_time_order_ = false;
  reverse_latest_ms_ = std::max(reverse_latest_ms_, e.timestamp_ms);
  reverse_.insert_or_assign(h, e);
}
const ReverseEntry* MemoryStorage::get_reverse_entry(const Hash16& h) const { return reverse_.find(h); }
std::optional<ReverseEntry> MemoryStorage::remove_reverse_entry(const Hash16& h) { return reverse_.take(h); }
std::size_t MemoryStorage::expire_reverse_entries(std::uint64_t now, std::uint64_t max_age_ms) {
  // An entry aged exactly max_age_ms is kept. The saturating subtraction gives an entry stamped
  // later than now an age of zero instead of a huge one.
  auto expired = [&](const Hash16&, const ReverseEntry& e) { return sat_sub(now, e.timestamp_ms) > max_age_ms; };
  // Entries made at the node's current time arrive oldest first, so the
  // expired ones are a prefix of the insertion order; only an entry made
  // with an earlier time than its predecessor forces a full scan.
  if (reverse_in_time_order_) return reverse_.erase_oldest_while(expired);
  const std::size_t n = reverse_.erase_if(expired);
  // After a full scan the survivors may still be out of order, so the quick prefix path returns
  // only once the table is empty. Resetting the latest time to zero lets any next timestamp start
  // a new order.
  if (reverse_.size() == 0) {
    reverse_in_time_order_ = true;
    reverse_latest_ms_ = 0;
  }
  return n;
}
// An entry needs both of its interfaces, so losing either one removes it. Removals cannot disturb
// the time order of the remaining entries, so the order flag is left as it is.
void MemoryStorage::remove_reverse_entries_via_interface(InterfaceId iface) {
  reverse_.erase_if([&](const Hash16&, const ReverseEntry& e) {
    return e.receiving_interface == iface || e.outbound_interface == iface;
  });
}

// Together with link_validated_at this gives each entry a live time in exactly one heap. Once an
// entry is validated this returns nullopt, which turns its old proof-heap entry stale without
// searching the heap for it.
std::optional<std::uint64_t> MemoryStorage::link_proof_deadline(const Hash16& k) const {
  const LinkTableEntry* e = links_.find(k);
  if (!e || e->validated) return std::nullopt;
  return e->proof_deadline_ms;
}
std::optional<std::uint64_t> MemoryStorage::link_validated_at(const Hash16& k) const {
  const LinkTableEntry* e = links_.find(k);
  if (!e || !e->validated) return std::nullopt;
  return e->timestamp_ms;
}
// Files the key by the state the entry has now; an entry filed under its former state is left in
// the other heap.
void MemoryStorage::push_link_deadlines(const Hash16& k, const LinkTableEntry& e) {
  if (e.validated) {
    link_idle_heap_.push(e.timestamp_ms, k);
  } else {
    link_proof_heap_.push(e.proof_deadline_ms, k);
  }
}
void MemoryStorage::settle_link_changes() {
  // The entry's current values are read here, not those it had when the pointer was handed out.
  // Keys whose entry has since been removed are skipped.
  for (const Hash16& k : links_changed_)
    if (const LinkTableEntry* e = links_.find(k)) push_link_deadlines(k, *e);
  links_changed_.clear();
  // The limit covers both heaps together, since an entry that was validated can have left a record
  // in each. The rebuild files each link once, under its present state.
  if (link_proof_heap_.size() + link_idle_heap_.size() > 2 * links_.size() + 64) {
    std::vector<std::pair<std::uint64_t, Hash16>> proof, idle;
    links_.for_each([&](const Hash16& k, const LinkTableEntry& e) {
      if (e.validated) {
        idle.emplace_back(e.timestamp_ms, k);
      } else {
        proof.emplace_back(e.proof_deadline_ms, k);
      }
    });
    link_proof_heap_.rebuild(std::move(proof));
    link_idle_heap_.rebuild(std::move(idle));
  }
}

void MemoryStorage::insert_link_table_entry(const LinkId& id, LinkTableEntry e) {
  // Deadlines are read before e is moved into the table. settle_link_changes must follow the
  // insert: a rebuild run earlier would go through the table without the new entry and lose its
  // deadline.
  push_link_deadlines(id.bytes, e);
  links_.insert_or_assign(id.bytes, std::move(e));
  settle_link_changes();
}
const LinkTableEntry* MemoryStorage::get_link_table_entry(const LinkId& id) const { return links_.find(id.bytes); }
// Changes to the entry's times or validated flag must be finished before the next deadline read.
// That read re-files the key and forgets it, so later writes through a pointer still held would go
// unnoticed until the entry is fetched again.
LinkTableEntry* MemoryStorage::get_link_table_entry_mut(const LinkId& id) {
  LinkTableEntry* e = links_.find(id.bytes);
  // The caller may change the entry's times; its deadlines are re-filed
  // before the next read of them.
  if (e) links_changed_.push_back(id.bytes);
  return e;
}
std::vector<ExpiredLinkEntry> MemoryStorage::take_expired_link_entries(std::uint64_t now,
                                                                       std::uint64_t idle_timeout_ms) {
  // Pending changes are filed first, so that a link validated since the last read is judged by its
  // idle time and not by its proof deadline.
  settle_link_changes();
  std::vector<ExpiredLinkEntry> out;
  auto take = [&](const Hash16& k) {
    if (auto e = links_.take(k)) out.push_back(ExpiredLinkEntry{LinkId(k), std::move(*e)});
  };
  auto proof = [&](const Hash16& k) { return link_proof_deadline(k); };
  // Unvalidated links go once their proof deadline is strictly before now. Popping straight after
  // earliest takes the entry it has just confirmed.
  for (auto t = link_proof_heap_.earliest(proof); t && *t < now; t = link_proof_heap_.earliest(proof))
    take(link_proof_heap_.pop().second);
  auto idle = [&](const Hash16& k) { return link_validated_at(k); };
  // Validated links go by time since their timestamp. With a timestamp of 5000 and a timeout of
  // 1000, the link stays at 6000 and is taken at 6001.
  for (auto t = link_idle_heap_.earliest(idle); t && sat_sub(now, *t) > idle_timeout_ms;
       t = link_idle_heap_.earliest(idle))
    take(link_idle_heap_.pop().second);
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.link_id < y.link_id; });
  return out;
}
std::vector<ExpiredLinkEntry> MemoryStorage::remove_link_entries_via_interface(InterfaceId iface) {
  std::vector<ExpiredLinkEntry> out;
  links_.erase_if([&](const Hash16& k, const LinkTableEntry& e) {
    const bool hit = e.outbound_interface == iface || e.receiving_interface == iface;
    // The entry is copied, not moved, because the predicate receives it as const.
    if (hit) out.push_back(ExpiredLinkEntry{LinkId(k), e});
    return hit;
  });
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.link_id < y.link_id; });
  return out;
}
std::optional<std::uint64_t> MemoryStorage::next_link_table_deadline(std::uint64_t idle_timeout_ms) const {
  // Needed for the same reason as in take_expired_link_entries. The cast is allowed because
  // settling changes only mutable members and merely reads the link table.
  const_cast<MemoryStorage*>(this)->settle_link_changes();
  std::optional<std::uint64_t> m = link_proof_heap_.earliest([&](const Hash16& k) { return link_proof_deadline(k); });
  if (auto ts = link_idle_heap_.earliest([&](const Hash16& k) { return link_validated_at(k); })) {
    // The timeout is the same for each link, so the earliest timestamp also gives the earliest
    // idle deadline. With a proof deadline of 42000, a timestamp of 10000 and a timeout of 20000,
    // the result is 30000.
    const std::uint64_t t = sat_add(*ts, idle_timeout_ms);
    m = m ? std::min(*m, t) : t;
  }
  return m;
}

const AnnounceEntry* MemoryStorage::get_announce_entry(const DestinationHash& d) const {
  return find_ptr(announces_, d);
}
AnnounceEntry* MemoryStorage::get_announce_entry_mut(const DestinationHash& d) { return find_ptr(announces_, d); }
std::optional<AnnounceEntry> MemoryStorage::remove_announce_entry(const DestinationHash& d) {
  auto it = announces_.find(d);
  if (it == announces_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the node that the iterator points to.
  AnnounceEntry e = std::move(it->second);
  announces_.erase(it);
  return e;
}
std::vector<DestinationHash> MemoryStorage::list_announce_entries() const {
  std::vector<DestinationHash> out;
  out.reserve(announces_.size());
  for (const auto& kv : announces_) out.push_back(kv.first);
  return out;
}
const Bytes* MemoryStorage::get_cached_announce(const DestinationHash& d) const { return find_ptr(announce_cache_, d); }
// An announce stays while its destination has a path or keep asks for it; keep is consulted only
// when there is no path. handle_link_request takes the signing key from this cache, so a pruned
// announce means later link entries without a key.
void MemoryStorage::prune_cached_announces(const std::function<bool(const DestinationHash&)>& keep) {
  erase_if_count(announce_cache_, [&](const auto& kv) { return !paths_.contains(kv.first.bytes) && !keep(kv.first); });
}

const RateEntry* MemoryStorage::get_rate_entry(const DestinationHash& d) const { return find_ptr(rates_, d); }
std::vector<std::pair<DestinationHash, RateEntry>> MemoryStorage::rate_entries() const {
  return {rates_.begin(), rates_.end()};
}

const Receipt* MemoryStorage::get_receipt(const Hash16& h) const { return find_ptr(receipts_, h); }
// The predicate both selects and copies out the receipts. Delivered ones are neither returned nor
// removed here. A receipt sent at 1000 with a timeout of 500 is taken from 1501 on.
std::vector<Receipt> MemoryStorage::take_timed_out_receipts(std::uint64_t now) {
  std::vector<Receipt> out;
  erase_if_count(receipts_, [&](const auto& kv) {
    const Receipt& r = kv.second;
    const bool timed_out = !r.delivered && sat_sub(now, r.sent_at_ms) > r.timeout_ms;
    if (timed_out) out.push_back(r);
    return timed_out;
  });
  return out;
}
// Scans the whole map, as receipts have no deadline heap. Returns nullopt when no undelivered
// receipt remains; a huge timeout saturates instead of wrapping to an early deadline.
std::optional<std::uint64_t> MemoryStorage::next_receipt_deadline() const {
  std::optional<std::uint64_t> m;
  for (const auto& [h, r] : receipts_) {
    if (r.delivered) continue;
    const std::uint64_t t = sat_add(r.sent_at_ms, r.timeout_ms);
    m = m ? std::min(*m, t) : t;
  }
  return m;
}

std::optional<std::uint64_t> MemoryStorage::last_path_request_at(const DestinationHash& d) const {
  auto it = path_request_times_.find(d);
  if (it == path_request_times_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryStorage::expire_path_request_times(std::uint64_t now, std::uint64_t max_age_ms) {
  // The age test is inclusive: a time exactly max_age_ms old is removed, whereas
  // expire_reverse_entries keeps an entry of that age.
  return erase_if_count(path_request_times_, [&](const auto& kv) { return sat_sub(now, kv.second) >= max_age_ms; });
}

// Replacing a known destination's identity does not grow the map, so it happens before the bound
// is considered and evicts nothing.
void MemoryStorage::remember_identity(const DestinationHash& d, Identity id) {
  auto it = identities_.find(d);
  if (it != identities_.end()) {
    it->second = std::move(id);  // the old identity is dropped and wiped
    return;
  }
  // The empty test matters for a bound of zero, where erasing begin() of an empty map would be
  // undefined. With that bound the map still holds the latest identity.
  if (identities_.size() >= known_identity_bound_ && !identities_.empty()) identities_.erase(identities_.begin());
  identities_.emplace(d, std::move(id));
}
const Identity* MemoryStorage::get_known_identity(const DestinationHash& d) const { return find_ptr(identities_, d); }
// One ratchet is kept per destination; storing another replaces the key and restarts its age.
void MemoryStorage::store_known_ratchet(const DestinationHash& d, const Key32& public_key, std::uint64_t now) {
  known_ratchets_[d] = KnownRatchet{public_key, now};
}
const KnownRatchet* MemoryStorage::get_known_ratchet(const DestinationHash& d) const {
  return find_ptr(known_ratchets_, d);
}
std::size_t MemoryStorage::expire_known_ratchets(std::uint64_t now, std::uint64_t max_age_ms) {
  return erase_if_count(known_ratchets_,
                        [&](const auto& kv) { return sat_sub(now, kv.second.received_at_ms) >= max_age_ms; });
}
// Returns a copy, so the caller's blob does not depend on later changes to the table.
std::optional<Bytes> MemoryStorage::get_ratchet_keys(const DestinationHash& d) const {
  auto it = ratchet_keys_.find(d);
  if (it == ratchet_keys_.end()) return std::nullopt;
  return it->second;
}

// Returns true only if the destination was new for this interface. The interface's set is created
// on first use.
bool MemoryStorage::add_interface_destination(InterfaceId iface, const DestinationHash& d) {
  return interface_destinations_[iface].insert(d).second;
}
std::vector<DestinationHash> MemoryStorage::list_local_client_destinations() const {
  std::vector<DestinationHash> out;
  for (const auto& kv : local_client_destinations_) out.push_back(kv.first);
  return out;
}
// Age counts from the latest insert_local_client_destination call for the destination, so a
// repeated insert keeps it alive.
std::size_t MemoryStorage::expire_local_client_destinations(std::uint64_t now, std::uint64_t max_age_ms) {
  return erase_if_count(local_client_destinations_,
                        [&](const auto& kv) { return sat_sub(now, kv.second) >= max_age_ms; });
}

std::optional<DiscoveryPathRequest> MemoryStorage::get_discovery_path_request(const DestinationHash& d) const {
  auto it = discovery_.find(d);
  if (it == discovery_.end()) return std::nullopt;
  return it->second;
}
std::optional<DiscoveryPathRequest> MemoryStorage::remove_discovery_path_request(const DestinationHash& d) {
  auto it = discovery_.find(d);
  if (it == discovery_.end()) return std::nullopt;
  // Copied out because the erase below destroys the stored request.
  DiscoveryPathRequest r = it->second;
  discovery_.erase(it);
  return r;
}
std::vector<DestinationHash> MemoryStorage::list_discovery_path_requests() const {
  std::vector<DestinationHash> out;
  for (const auto& kv : discovery_) out.push_back(kv.first);
  return out;
}
// A request is expired as soon as its deadline equals now, unlike a path, which survives that
// instant.
std::size_t MemoryStorage::expire_discovery_path_requests(std::uint64_t now) {
  return erase_if_count(discovery_, [&](const auto& kv) { return kv.second.deadline_ms <= now; });
}

}  // namespace orvim::reticulum
