// MemoryStorage: the in-memory Storage. The tables that fill with traffic
// (paths, the reverse and link tables) are flat hash tables keyed by the 16
// key bytes, with deadline heaps for path expiry and link-table expiry, so
// the relay's lookups and the node's next-deadline reads stay O(1) however
// full they are; the rest are std::map. Snapshots and collected removals
// are sorted by key before they are returned, so callers see key order as
// from an ordered map.
//
// Bounds: known identities 50,000 (smallest key evicted for a new key when
// full), path-request tags 32,000 (oldest out), packet hashes 1,000,000 in
// two generations of 500,000 by default (the file-backed storage of the
// running node passes 100,000).
//
// The reverse and link tables fill with peer traffic (one reverse entry per
// relayed packet for 8 minutes, one link entry per relayed link request for
// up to the request's proof deadline), so on a fast interface a flood would
// grow them without limit. They are bounded too, far above what normal
// traffic needs: a new key arriving at a full table evicts the entry
// inserted longest ago (O(1)); a proof whose entry was evicted is simply not
// relayed back.
#pragma once

#include <map>
#include <set>

#include "reticulum-core/transport/storage.hpp"

namespace orvim::reticulum {

inline constexpr std::size_t kDefaultPacketHashLimit = 1'000'000;
inline constexpr std::size_t kDefaultKnownIdentityBound = 50'000;
inline constexpr std::size_t kPathRequestTagCapacity = 32'000;
inline constexpr std::size_t kReverseTableBound = 1'000'000;
inline constexpr std::size_t kLinkTableBound = 250'000;

class MemoryStorage : public Storage {
 public:
  explicit MemoryStorage(std::size_t packet_hash_limit = kDefaultPacketHashLimit,
                         std::size_t known_identity_bound = kDefaultKnownIdentityBound,
                         std::size_t reverse_table_bound = kReverseTableBound,
                         std::size_t link_table_bound = kLinkTableBound)
      : known_identity_bound_(known_identity_bound),
        reverse_(reverse_table_bound),
        links_(link_table_bound),
        tags_(kPathRequestTagCapacity),
        packet_hashes_(packet_hash_limit) {}

  const PathEntry* get_path(const DestinationHash& d) const override;
  void insert_path(const DestinationHash& d, PathEntry e) override;
  std::optional<PathEntry> remove_path(const DestinationHash& d) override;
  std::vector<std::pair<DestinationHash, PathEntry>> path_entries() const override;
  std::vector<DestinationHash> remove_expired_paths(std::uint64_t now) override;
  std::vector<DestinationHash> remove_paths_via_interface(InterfaceId iface) override;
  std::optional<std::uint64_t> next_path_expiry() const override;
  std::optional<std::uint64_t> next_path_expiry_before(std::uint64_t limit) const override;
  std::size_t path_count() const override { return paths_.size(); }
  void refresh_path_expiry(const DestinationHash& d, std::uint64_t expires_at_ms) override;

  std::optional<PathState> get_path_state(const DestinationHash& d) const override;
  void set_path_state(const DestinationHash& d, PathState s) override { path_states_[d] = s; }
  void prune_path_states_and_rates() override;

  const ReverseEntry* get_reverse_entry(const Hash16& h) const override;
  void insert_reverse_entry(const Hash16& h, ReverseEntry e) override;
  std::optional<ReverseEntry> remove_reverse_entry(const Hash16& h) override;
  std::size_t expire_reverse_entries(std::uint64_t now, std::uint64_t max_age_ms) override;
  void remove_reverse_entries_via_interface(InterfaceId iface) override;
  std::size_t reverse_entry_count() const override { return reverse_.size(); }

  const LinkTableEntry* get_link_table_entry(const LinkId& id) const override;
  LinkTableEntry* get_link_table_entry_mut(const LinkId& id) override;
  void insert_link_table_entry(const LinkId& id, LinkTableEntry e) override;
  std::vector<ExpiredLinkEntry> take_expired_link_entries(std::uint64_t now, std::uint64_t idle_timeout_ms) override;
  std::vector<ExpiredLinkEntry> remove_link_entries_via_interface(InterfaceId iface) override;
  std::optional<std::uint64_t> next_link_table_deadline(std::uint64_t idle_timeout_ms) const override;
  std::size_t link_table_count() const override { return links_.size(); }

  const AnnounceEntry* get_announce_entry(const DestinationHash& d) const override;
  AnnounceEntry* get_announce_entry_mut(const DestinationHash& d) override;
  void insert_announce_entry(const DestinationHash& d, AnnounceEntry e) override { announces_[d] = std::move(e); }
  std::optional<AnnounceEntry> remove_announce_entry(const DestinationHash& d) override;
  std::vector<DestinationHash> list_announce_entries() const override;
  const Bytes* get_cached_announce(const DestinationHash& d) const override;
  void cache_announce(const DestinationHash& d, Bytes raw) override { announce_cache_[d] = std::move(raw); }
  void prune_cached_announces(const std::function<bool(const DestinationHash&)>& keep) override;

  const RateEntry* get_rate_entry(const DestinationHash& d) const override;
  void insert_rate_entry(const DestinationHash& d, RateEntry e) override { rates_[d] = e; }
  std::vector<std::pair<DestinationHash, RateEntry>> rate_entries() const override;

  const Receipt* get_receipt(const Hash16& h) const override;
  void insert_receipt(const Hash16& h, Receipt r) override { receipts_[h] = r; }
  std::vector<Receipt> take_timed_out_receipts(std::uint64_t now) override;
  std::optional<std::uint64_t> next_receipt_deadline() const override;

  std::optional<std::uint64_t> last_path_request_at(const DestinationHash& d) const override;
  void set_path_request_time(const DestinationHash& d, std::uint64_t t) override { path_request_times_[d] = t; }
  std::size_t expire_path_request_times(std::uint64_t now, std::uint64_t max_age_ms) override;
  bool check_path_request_tag(const PathRequestTag& v) override { return tags_.check(v); }

  void remember_identity(const DestinationHash& d, Identity id) override;
  const Identity* get_known_identity(const DestinationHash& d) const override;
  std::size_t known_identity_count() const override { return identities_.size(); }
  void store_known_ratchet(const DestinationHash& d, const Key32& public_key, std::uint64_t now) override;
  const KnownRatchet* get_known_ratchet(const DestinationHash& d) const override;
  std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age_ms) override;
  void store_ratchet_keys(const DestinationHash& d, Bytes blob) override { ratchet_keys_[d] = std::move(blob); }
  std::optional<Bytes> get_ratchet_keys(const DestinationHash& d) const override;

  bool add_interface_destination(InterfaceId iface, const DestinationHash& d) override;
  void remove_interface_destinations(InterfaceId iface) override { interface_destinations_.erase(iface); }
  void insert_local_client_destination(const DestinationHash& d, std::uint64_t now) override {
    local_client_destinations_[d] = now;
  }
  std::vector<DestinationHash> list_local_client_destinations() const override;
  std::size_t expire_local_client_destinations(std::uint64_t now, std::uint64_t max_age_ms) override;

  std::optional<DiscoveryPathRequest> get_discovery_path_request(const DestinationHash& d) const override;
  void insert_discovery_path_request(const DestinationHash& d, InterfaceId requesting,
                                     std::uint64_t deadline_ms) override {
    discovery_[d] = DiscoveryPathRequest{requesting, deadline_ms};
  }
  std::optional<DiscoveryPathRequest> remove_discovery_path_request(const DestinationHash& d) override;
  std::vector<DestinationHash> list_discovery_path_requests() const override;
  std::size_t expire_discovery_path_requests(std::uint64_t now) override;

  void prefetch_destination(const DestinationHash& d) const override;
  void prefetch_packet_hash(const Hash32& h, const DestinationHash& d) const override;
  void add_packet_hash(const Hash32& h) override { packet_hashes_.add(h); }
  // A hash saved by an earlier run: into the current generation, unrotated.
  void restore_packet_hash(const Hash32& h) { packet_hashes_.restore(h); }
  bool has_packet_hash(const Hash32& h) const override { return packet_hashes_.contains(h); }

  // Read-only views for a storage that persists these tables. References
  // are valid until the next operation on the storage.
  const std::map<DestinationHash, Identity>& known_identities() const { return identities_; }
  const PacketHashFilter& packet_hash_filter() const { return packet_hashes_; }

 private:
  // Re-files a link-table entry in the deadline heaps after a change made
  // through get_link_table_entry_mut (done before any deadline read).
  void settle_link_changes();
  std::optional<std::uint64_t> link_proof_deadline(const Hash16& k) const;
  std::optional<std::uint64_t> link_validated_at(const Hash16& k) const;
  void push_link_deadlines(const Hash16& k, const LinkTableEntry& e);

  std::size_t known_identity_bound_;
  DenseMap<Hash16, PathEntry> paths_;
  mutable DeadlineHeap<Hash16> path_expiry_;
  std::map<DestinationHash, PathState> path_states_;
  FifoMap<Hash16, ReverseEntry> reverse_;
  std::uint64_t reverse_latest_ms_ = 0;
  bool reverse_in_time_order_ = true;  // timestamps never decreased along the insertion order
  FifoMap<Hash16, LinkTableEntry, DenseMap> links_;
  // Unvalidated entries by proof deadline; validated ones by timestamp (the
  // idle timeout is the caller's, the same for every entry).
  mutable DeadlineHeap<Hash16> link_proof_heap_;
  mutable DeadlineHeap<Hash16> link_idle_heap_;
  mutable std::vector<Hash16> links_changed_;
  std::map<DestinationHash, AnnounceEntry> announces_;
  std::map<DestinationHash, Bytes> announce_cache_;
  std::map<DestinationHash, RateEntry> rates_;
  std::map<Hash16, Receipt> receipts_;
  std::map<DestinationHash, std::uint64_t> path_request_times_;
  PathRequestTagFilter tags_;
  std::map<DestinationHash, Identity> identities_;
  std::map<DestinationHash, KnownRatchet> known_ratchets_;
  std::map<InterfaceId, std::set<DestinationHash>> interface_destinations_;
  std::map<DestinationHash, std::uint64_t> local_client_destinations_;
  std::map<DestinationHash, DiscoveryPathRequest> discovery_;
  std::map<DestinationHash, Bytes> ratchet_keys_;
  PacketHashFilter packet_hashes_;
};

}  // namespace orvim::reticulum
