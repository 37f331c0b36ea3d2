// MemoryStorage and the two filters; see memory_storage.hpp and storage.hpp.
#include "reticulum-core/transport/memory_storage.hpp"

#include <algorithm>
#include <random>

namespace orvim::reticulum {

namespace {
std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  return key;
}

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

template <class Map>
auto find_ptr(Map& m, const typename Map::key_type& k) -> decltype(&m.begin()->second) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}
}  // namespace

std::size_t Bytes32Hasher::operator()(const std::array<std::uint8_t, 32>& v) const noexcept {
  std::uint64_t a = 0, b = 0;
  for (int i = 0; i < 8; ++i) {
    a = (a << 8) | v[i];
    b = (b << 8) | v[8 + i];
  }
  std::uint64_t x = (a ^ process_hash_key()) * 0xBF58476D1CE4E5B9ull;
  x ^= (b + (x >> 29)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(x ^ (x >> 32));
}

void PacketHashFilter::add(const Hash32& h) {
  current_.insert(h);
  if (current_.size() > half_) {
    // The current generation becomes the previous one; the old previous one
    // is emptied (keeping its buckets) and takes over as current.
    std::swap(current_, previous_);
    current_.clear();
  }
}

bool PathRequestTagFilter::check(const PathRequestTag& v) {
  if (set_.contains(v)) return true;
  order_.push_back(v);
  set_.insert(v);
  while (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

const PathEntry* MemoryStorage::get_path(const DestinationHash& d) const { return find_ptr(paths_, d); }
void MemoryStorage::insert_path(const DestinationHash& d, PathEntry e) { paths_[d] = std::move(e); }
std::optional<PathEntry> MemoryStorage::remove_path(const DestinationHash& d) {
  auto it = paths_.find(d);
  if (it == paths_.end()) return std::nullopt;
  PathEntry e = std::move(it->second);
  paths_.erase(it);
  return e;
}
std::vector<std::pair<DestinationHash, PathEntry>> MemoryStorage::path_entries() const {
  return {paths_.begin(), paths_.end()};
}
std::vector<DestinationHash> MemoryStorage::remove_expired_paths(std::uint64_t now) {
  std::vector<DestinationHash> out;
  erase_if_count(paths_, [&](const auto& kv) {
    if (kv.second.expires_at_ms < now) {
      out.push_back(kv.first);
      return true;
    }
    return false;
  });
  return out;
}
std::vector<DestinationHash> MemoryStorage::remove_paths_via_interface(InterfaceId iface) {
  std::vector<DestinationHash> out;
  erase_if_count(paths_, [&](const auto& kv) {
    if (kv.second.receiving_interface == iface) {
      out.push_back(kv.first);
      return true;
    }
    return false;
  });
  return out;
}
std::optional<std::uint64_t> MemoryStorage::next_path_expiry() const {
  std::optional<std::uint64_t> m;
  for (const auto& [d, e] : paths_) m = m ? std::min(*m, e.expires_at_ms) : e.expires_at_ms;
  return m;
}
void MemoryStorage::refresh_path_expiry(const DestinationHash& d, std::uint64_t expires_at_ms) {
  if (auto* e = find_ptr(paths_, d)) e->expires_at_ms = expires_at_ms;
}

std::optional<PathState> MemoryStorage::get_path_state(const DestinationHash& d) const {
  auto it = path_states_.find(d);
  if (it == path_states_.end()) return std::nullopt;
  return it->second;
}
void MemoryStorage::prune_path_states_and_rates() {
  erase_if_count(path_states_, [&](const auto& kv) { return !paths_.contains(kv.first); });
  erase_if_count(rates_, [&](const auto& kv) { return !paths_.contains(kv.first); });
}

namespace {
// Inserts or replaces; a new key at a full table evicts the smallest key.
template <class Map, class V>
void bounded_insert(Map& m, const typename Map::key_type& k, V&& v, std::size_t bound) {
  auto it = m.find(k);
  if (it != m.end()) {
    it->second = std::forward<V>(v);
    return;
  }
  if (m.size() >= bound && !m.empty()) m.erase(m.begin());
  m.emplace(k, std::forward<V>(v));
}
}  // namespace

void MemoryStorage::insert_reverse_entry(const Hash16& h, ReverseEntry e) {
  bounded_insert(reverse_, h, e, reverse_table_bound_);
}
void MemoryStorage::insert_link_table_entry(const LinkId& id, LinkTableEntry e) {
  bounded_insert(links_, id, std::move(e), link_table_bound_);
}

const ReverseEntry* MemoryStorage::get_reverse_entry(const Hash16& h) const { return find_ptr(reverse_, h); }
std::optional<ReverseEntry> MemoryStorage::remove_reverse_entry(const Hash16& h) {
  auto it = reverse_.find(h);
  if (it == reverse_.end()) return std::nullopt;
  ReverseEntry e = it->second;
  reverse_.erase(it);
  return e;
}
std::size_t MemoryStorage::expire_reverse_entries(std::uint64_t now, std::uint64_t max_age_ms) {
  return erase_if_count(reverse_, [&](const auto& kv) { return sat_sub(now, kv.second.timestamp_ms) > max_age_ms; });
}
void MemoryStorage::remove_reverse_entries_via_interface(InterfaceId iface) {
  erase_if_count(reverse_, [&](const auto& kv) {
    return kv.second.receiving_interface == iface || kv.second.outbound_interface == iface;
  });
}

const LinkTableEntry* MemoryStorage::get_link_table_entry(const LinkId& id) const { return find_ptr(links_, id); }
LinkTableEntry* MemoryStorage::get_link_table_entry_mut(const LinkId& id) { return find_ptr(links_, id); }
std::vector<ExpiredLinkEntry> MemoryStorage::take_expired_link_entries(std::uint64_t now,
                                                                       std::uint64_t idle_timeout_ms) {
  std::vector<ExpiredLinkEntry> out;
  erase_if_count(links_, [&](const auto& kv) {
    const LinkTableEntry& e = kv.second;
    const bool expired = e.validated ? sat_sub(now, e.timestamp_ms) > idle_timeout_ms : e.proof_deadline_ms < now;
    if (expired) out.push_back(ExpiredLinkEntry{kv.first, e});
    return expired;
  });
  return out;
}
std::vector<ExpiredLinkEntry> MemoryStorage::remove_link_entries_via_interface(InterfaceId iface) {
  std::vector<ExpiredLinkEntry> out;
  erase_if_count(links_, [&](const auto& kv) {
    const bool hit = kv.second.outbound_interface == iface || kv.second.receiving_interface == iface;
    if (hit) out.push_back(ExpiredLinkEntry{kv.first, kv.second});
    return hit;
  });
  return out;
}
std::optional<std::uint64_t> MemoryStorage::next_link_table_deadline(std::uint64_t idle_timeout_ms) const {
  std::optional<std::uint64_t> m;
  for (const auto& [id, e] : links_) {
    const std::uint64_t t = e.validated ? sat_add(e.timestamp_ms, idle_timeout_ms) : e.proof_deadline_ms;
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
void MemoryStorage::prune_cached_announces(const std::vector<DestinationHash>& keep) {
  const std::set<DestinationHash> k(keep.begin(), keep.end());
  erase_if_count(announce_cache_, [&](const auto& kv) { return !paths_.contains(kv.first) && !k.contains(kv.first); });
}

const RateEntry* MemoryStorage::get_rate_entry(const DestinationHash& d) const { return find_ptr(rates_, d); }
std::vector<std::pair<DestinationHash, RateEntry>> MemoryStorage::rate_entries() const {
  return {rates_.begin(), rates_.end()};
}

const Receipt* MemoryStorage::get_receipt(const Hash16& h) const { return find_ptr(receipts_, h); }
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

void MemoryStorage::remember_identity(const DestinationHash& d, Identity id) {
  auto it = identities_.find(d);
  if (it != identities_.end()) {
    it->second = std::move(id);  // the old identity is dropped and wiped
    return;
  }
  if (identities_.size() >= known_identity_bound_ && !identities_.empty()) identities_.erase(identities_.begin());
  identities_.emplace(d, std::move(id));
}
const Identity* MemoryStorage::get_known_identity(const DestinationHash& d) const { return find_ptr(identities_, d); }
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
std::optional<Bytes> MemoryStorage::get_ratchet_keys(const DestinationHash& d) const {
  auto it = ratchet_keys_.find(d);
  if (it == ratchet_keys_.end()) return std::nullopt;
  return it->second;
}

bool MemoryStorage::add_interface_destination(InterfaceId iface, const DestinationHash& d) {
  return interface_destinations_[iface].insert(d).second;
}
std::vector<DestinationHash> MemoryStorage::list_local_client_destinations() const {
  std::vector<DestinationHash> out;
  for (const auto& kv : local_client_destinations_) out.push_back(kv.first);
  return out;
}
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
  DiscoveryPathRequest r = it->second;
  discovery_.erase(it);
  return r;
}
std::vector<DestinationHash> MemoryStorage::list_discovery_path_requests() const {
  std::vector<DestinationHash> out;
  for (const auto& kv : discovery_) out.push_back(kv.first);
  return out;
}
std::size_t MemoryStorage::expire_discovery_path_requests(std::uint64_t now) {
  return erase_if_count(discovery_, [&](const auto& kv) { return kv.second.deadline_ms <= now; });
}

}  // namespace orvim::reticulum
