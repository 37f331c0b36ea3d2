// The storage interface behind every table the transport and the node share,
// and the records those tables hold.
//
// Tables keyed by 16 bytes iterate in ascending byte order (first byte most
// significant); snapshots and collecting removals run in that order. Times
// are node milliseconds; the storage reads no clock and takes no locks: one
// caller at a time, under the host's node lock. References returned by
// lookups are valid only until the next operation on the storage.
//
// Bounded tables: known identities (evict the smallest key before inserting
// a new one when full), the path-request tag filter (first in, first out),
// and the packet-hash filter (two generations that swap instead of evicting
// single hashes).
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/packet/packet.hpp"
#include "reticulum-core/transport/action.hpp"
#include "reticulum-core/transport/flat_table.hpp"

namespace orvim::reticulum {

struct PathEntry {
  std::vector<RandomHash> random_blobs;  // oldest first
  std::uint64_t expires_at_ms = 0;
  InterfaceId receiving_interface = 0;
  std::optional<Hash16> next_hop;
  std::uint8_t hops = 0;
  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

enum class PathState : std::uint8_t { Unknown = 0, Unresponsive = 1, Responsive = 2 };

struct ReverseEntry {
  std::uint64_t timestamp_ms = 0;
  InterfaceId receiving_interface = 0;
  InterfaceId outbound_interface = 0;
  friend bool operator==(const ReverseEntry&, const ReverseEntry&) = default;
};

struct LinkTableEntry {
  DestinationHash destination_hash;
  std::uint64_t timestamp_ms = 0;
  InterfaceId outbound_interface = 0;
  InterfaceId receiving_interface = 0;
  std::uint64_t proof_deadline_ms = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t hops = 0;
  std::optional<Key32> destination_signing_key;
  bool validated = false;
  friend bool operator==(const LinkTableEntry&, const LinkTableEntry&) = default;
};

struct AnnounceEntry {
  std::optional<std::uint64_t> retransmit_at_ms;
  std::optional<InterfaceId> attached_interface;
  Bytes raw_announce;
  std::uint64_t received_at_ms = 0;
  InterfaceId received_from = 0;
  bool block_rebroadcasts = false;
  std::uint8_t hops = 0;
  std::uint8_t retries = 0;
  std::uint8_t local_rebroadcasts = 0;
  friend bool operator==(const AnnounceEntry&, const AnnounceEntry&) = default;
};

struct RateEntry {
  std::uint64_t last_ms = 0;
  std::uint64_t blocked_until_ms = 0;
  std::uint8_t rate_violations = 0;
  friend bool operator==(const RateEntry&, const RateEntry&) = default;
};

struct Receipt {
  Hash32 full_packet_hash{};
  Hash16 truncated_hash{};
  DestinationHash destination_hash;
  std::uint64_t sent_at_ms = 0;
  std::uint64_t timeout_ms = 0;
  bool delivered = false;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct KnownRatchet {
  Key32 public_key{};
  std::uint64_t received_at_ms = 0;
};

struct DiscoveryPathRequest {
  InterfaceId requesting_interface = 0;
  std::uint64_t deadline_ms = 0;
  friend bool operator==(const DiscoveryPathRequest&, const DiscoveryPathRequest&) = default;
};

struct ExpiredLinkEntry {
  LinkId link_id;
  LinkTableEntry entry;
};

using PathRequestTag = std::array<std::uint8_t, 32>;  // destination hash | 16-byte tag

// Hashing of 32-byte values for node-based containers (the table hash of
// flat_table.hpp under the per-process random key).
struct Bytes32Hasher {
  std::size_t operator()(const std::array<std::uint8_t, 32>& v) const noexcept {
    return static_cast<std::size_t>(fixed_key_hash(v));
  }
};

// The two-generation packet-hash filter: a hash stays known for at least
// max/2 further insertions and at most about max. Each generation is a flat
// hash set whose slots cache the hash, so a lookup of a new packet (the
// common case: a miss in both) costs two short probe runs and no compare of
// cold keys.
class PacketHashFilter {
 public:
  explicit PacketHashFilter(std::size_t max_hashes) : half_(max_hashes / 2 == 0 ? 1 : max_hashes / 2) {}
  void add(const Hash32& h);
  // Puts a saved hash back into the current generation without rotating;
  // the next add() rotates when the generation is over its half.
  void restore(const Hash32& h) { current_.try_emplace(h); }
  bool contains(const Hash32& h) const { return current_.contains(h) || previous_.contains(h); }
  void prefetch(const Hash32& h) const {
    current_.prefetch(h, 2);
    previous_.prefetch(h, 2);
  }
  std::size_t current_size() const { return current_.size(); }
  std::size_t previous_size() const { return previous_.size(); }
  // The generations themselves, for a storage that saves the filter.
  const FlatSet<Hash32>& current() const { return current_; }
  const FlatSet<Hash32>& previous() const { return previous_; }

 private:
  std::size_t half_;
  FlatSet<Hash32> current_;
  FlatSet<Hash32> previous_;
};

// The path-request tag filter: a FIFO list plus a set, trimmed after insert.
class PathRequestTagFilter {
 public:
  explicit PathRequestTagFilter(std::size_t capacity) : capacity_(capacity) {}
  // True when already present; otherwise records it and returns false.
  bool check(const PathRequestTag& v);
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::deque<PathRequestTag> order_;
  FlatSet<PathRequestTag> set_;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Paths.
  virtual const PathEntry* get_path(const DestinationHash& d) const = 0;
  virtual void insert_path(const DestinationHash& d, PathEntry e) = 0;
  virtual std::optional<PathEntry> remove_path(const DestinationHash& d) = 0;
  virtual std::vector<std::pair<DestinationHash, PathEntry>> path_entries() const = 0;
  virtual std::vector<DestinationHash> remove_expired_paths(std::uint64_t now) = 0;
  virtual std::vector<DestinationHash> remove_paths_via_interface(InterfaceId iface) = 0;
  virtual std::optional<std::uint64_t> next_path_expiry() const = 0;
  // The next path expiry when it comes before `limit`, nothing otherwise; a
  // storage may answer without settling the expiries that lie beyond it.
  virtual std::optional<std::uint64_t> next_path_expiry_before(std::uint64_t limit) const {
    auto t = next_path_expiry();
    return t && *t < limit ? t : std::nullopt;
  }
  virtual std::size_t path_count() const = 0;
  // Stores the path again with a new expiry, everything else unchanged (the
  // relay's hot path; avoids copying the random-blob list).
  virtual void refresh_path_expiry(const DestinationHash& d, std::uint64_t expires_at_ms) = 0;

  virtual std::optional<PathState> get_path_state(const DestinationHash& d) const = 0;
  virtual void set_path_state(const DestinationHash& d, PathState s) = 0;
  virtual void prune_path_states_and_rates() = 0;

  // Reverse table.
  virtual const ReverseEntry* get_reverse_entry(const Hash16& h) const = 0;
  virtual void insert_reverse_entry(const Hash16& h, ReverseEntry e) = 0;
  virtual std::optional<ReverseEntry> remove_reverse_entry(const Hash16& h) = 0;
  virtual std::size_t expire_reverse_entries(std::uint64_t now, std::uint64_t max_age_ms) = 0;
  virtual void remove_reverse_entries_via_interface(InterfaceId iface) = 0;
  virtual std::size_t reverse_entry_count() const = 0;

  // Link table.
  virtual const LinkTableEntry* get_link_table_entry(const LinkId& id) const = 0;
  virtual LinkTableEntry* get_link_table_entry_mut(const LinkId& id) = 0;
  virtual void insert_link_table_entry(const LinkId& id, LinkTableEntry e) = 0;
  virtual std::vector<ExpiredLinkEntry> take_expired_link_entries(std::uint64_t now, std::uint64_t idle_timeout_ms) = 0;
  virtual std::vector<ExpiredLinkEntry> remove_link_entries_via_interface(InterfaceId iface) = 0;
  virtual std::optional<std::uint64_t> next_link_table_deadline(std::uint64_t idle_timeout_ms) const = 0;
  virtual std::size_t link_table_count() const = 0;

  // Announce table and cache.
  virtual const AnnounceEntry* get_announce_entry(const DestinationHash& d) const = 0;
  virtual AnnounceEntry* get_announce_entry_mut(const DestinationHash& d) = 0;
  virtual void insert_announce_entry(const DestinationHash& d, AnnounceEntry e) = 0;
  virtual std::optional<AnnounceEntry> remove_announce_entry(const DestinationHash& d) = 0;
  virtual std::vector<DestinationHash> list_announce_entries() const = 0;
  virtual const Bytes* get_cached_announce(const DestinationHash& d) const = 0;
  virtual void cache_announce(const DestinationHash& d, Bytes raw) = 0;
  // Drops every cached announce that has no path and for which keep is false.
  virtual void prune_cached_announces(const std::function<bool(const DestinationHash&)>& keep) = 0;

  // Announce rate table.
  virtual const RateEntry* get_rate_entry(const DestinationHash& d) const = 0;
  virtual void insert_rate_entry(const DestinationHash& d, RateEntry e) = 0;
  virtual std::vector<std::pair<DestinationHash, RateEntry>> rate_entries() const = 0;

  // Receipts.
  virtual const Receipt* get_receipt(const Hash16& h) const = 0;
  virtual void insert_receipt(const Hash16& h, Receipt r) = 0;
  virtual std::vector<Receipt> take_timed_out_receipts(std::uint64_t now) = 0;
  virtual std::optional<std::uint64_t> next_receipt_deadline() const = 0;

  // Path requests.
  virtual std::optional<std::uint64_t> last_path_request_at(const DestinationHash& d) const = 0;
  virtual void set_path_request_time(const DestinationHash& d, std::uint64_t t) = 0;
  // Removes the times with now - t >= max_age (0 when negative).
  virtual std::size_t expire_path_request_times(std::uint64_t now, std::uint64_t max_age_ms) = 0;
  virtual bool check_path_request_tag(const PathRequestTag& v) = 0;

  // Known identities and ratchets.
  virtual void remember_identity(const DestinationHash& d, Identity id) = 0;
  virtual const Identity* get_known_identity(const DestinationHash& d) const = 0;
  virtual std::size_t known_identity_count() const = 0;
  virtual void store_known_ratchet(const DestinationHash& d, const Key32& public_key, std::uint64_t now) = 0;
  virtual const KnownRatchet* get_known_ratchet(const DestinationHash& d) const = 0;
  virtual std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age_ms) = 0;
  virtual void store_ratchet_keys(const DestinationHash& d, Bytes blob) = 0;
  virtual std::optional<Bytes> get_ratchet_keys(const DestinationHash& d) const = 0;

  // Local clients.
  virtual bool add_interface_destination(InterfaceId iface, const DestinationHash& d) = 0;
  virtual void remove_interface_destinations(InterfaceId iface) = 0;
  virtual void insert_local_client_destination(const DestinationHash& d, std::uint64_t now) = 0;
  virtual std::vector<DestinationHash> list_local_client_destinations() const = 0;
  virtual std::size_t expire_local_client_destinations(std::uint64_t now, std::uint64_t max_age_ms) = 0;

  // Discovery path requests.
  virtual std::optional<DiscoveryPathRequest> get_discovery_path_request(const DestinationHash& d) const = 0;
  virtual void insert_discovery_path_request(const DestinationHash& d, InterfaceId requesting,
                                             std::uint64_t deadline_ms) = 0;
  virtual std::optional<DiscoveryPathRequest> remove_discovery_path_request(const DestinationHash& d) = 0;
  virtual std::vector<DestinationHash> list_discovery_path_requests() const = 0;
  virtual std::size_t expire_discovery_path_requests(std::uint64_t now) = 0;

  // Duplicate filter.
  virtual void add_packet_hash(const Hash32& h) = 0;
  virtual bool has_packet_hash(const Hash32& h) const = 0;

  // Cache hints for a packet about to be handled (no effect on any table):
  // the entries of its destination before the packet is hashed, the
  // duplicate filter and reverse entry of its hash after. The lookups that
  // follow then overlap their memory waits with the hashing and each other.
  virtual void prefetch_destination(const DestinationHash&) const {}
  virtual void prefetch_packet_hash(const Hash32&, const DestinationHash&) const {}
};

}  // namespace orvim::reticulum
