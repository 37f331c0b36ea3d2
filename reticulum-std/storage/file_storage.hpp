// The storage a running node uses: the in-memory tables of the protocol
// core, plus the files that survive a restart in the storage directory:
//   known_destinations  MessagePack map: 16-byte hash -> [time s (float),
//                       packet hash (bin), 64-byte public key (bin), app data
//                       (bin or nil)]
//   packet_hashlist     MessagePack array of 32-byte packet hashes: the
//                       duplicate filter's current generation, then its
//                       previous one
//   ratchets/<hex>      the last ratchet received from a destination:
//                       {"ratchet": 32-byte bin, "received": wall-clock s}
//   ratchetkeys/<hex>   the node's own ratchet keys per destination
// (<hex> is the 16-byte destination hash in 32 lower-case digits.)
// The directories are 0700 and every file 0600, written through an fsync'ed
// temporary file renamed over the final name. Not only the key files are
// kept from other local users: the known destinations, the packet hashes
// and the received ratchets together say whom this node hears and talks to,
// and when, which is nobody else's business. `flush` writes what changed;
// the host calls it periodically and at shutdown.
//
// Invariants:
//  1. The duplicate-packet filter is the embedded MemoryStorage's, sized
//     kFilePacketHashLimit: two generations that swap once the current one
//     holds more than half of it. The file saves exactly those two.
//  2. A known-destination record's time stamp says when a flush last found
//     its identity in the known-identity table; remembering an identity only
//     marks the map for the next flush, which refreshes every record.
//  3. Readers use the first MessagePack value of a file; bytes after it (a
//     torn append, a stray byte) are ignored.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/error.hpp"
#include "reticulum-core/transport/memory_storage.hpp"

namespace orvim::reticulum::std_ {

// The duplicate filter of the running node: a hash stays known for at least
// 50,000 and at most about 100,000 further packets; the saved list stays
// below about 3.4 MB.
inline constexpr std::size_t kFilePacketHashLimit = 100'000;
// The largest files the storage reads back; the writers refuse to produce
// larger ones, which the next start could not load.
inline constexpr std::size_t kKnownDestinationsMaxBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kPacketHashlistMaxBytes = 64 * 1024 * 1024;
// Known destinations kept (and written); the oldest by time stamp leave
// first. About 130 bytes each, so the file stays well inside its limit
// however many identities announce themselves.
inline constexpr std::size_t kKnownDestinationsLimit = 1'000'000;

struct KnownDestination {
  double timestamp_s = 0;
  Bytes packet_hash;
  Bytes public_key;  // 64 bytes
  std::optional<Bytes> app_data;
  friend bool operator==(const KnownDestination&, const KnownDestination&) = default;
};

// Both decoders read the first value of `bytes` and ignore what follows it.
Result<std::map<Hash16, KnownDestination>, std::string> decode_known_destinations(ByteSpan bytes);
// "msgpack encode error: {}" when the file would exceed `max_bytes`.
Result<Bytes, std::string> encode_known_destinations(const std::map<Hash16, KnownDestination>& m,
                                                     std::size_t max_bytes = kKnownDestinationsMaxBytes);
// The 32-byte hashes in ascending byte order, each once.
Result<std::vector<Hash32>, std::string> decode_packet_hashlist(ByteSpan bytes);
Result<Bytes, std::string> encode_packet_hashlist(const std::vector<Hash32>& hashes,
                                                  std::size_t max_bytes = kPacketHashlistMaxBytes);

// A received ratchet as its file holds it.
struct RatchetFile {
  Key32 ratchet{};
  double received_s = 0;
};
// The 61-byte file form: a map of "ratchet" (bin 32) and "received" (f64).
Bytes encode_ratchet_file(const RatchetFile& r);
// Nothing when the bytes are damaged: not MessagePack, not a non-empty map
// with text keys, or "ratchet" / "received" missing or of the wrong shape.
std::optional<RatchetFile> decode_ratchet_file(ByteSpan bytes);
// The 16-byte hash named by 32 hexadecimal digits (either case), if the
// name is exactly that.
std::optional<Hash16> hash_from_file_name(std::string_view name);
std::string hash_file_name(const Hash16& h);

// Reads every ratchet file of `dir` (a missing directory is empty; other
// listing failures: "ratchets dir: {}"). Damaged files are deleted;
// unreadable ones and names that are not a destination hash are left alone.
struct LoadedRatchet {
  Hash16 destination{};
  RatchetFile file;
  std::string name;  // the file's name as found (its digits may be upper case)
};
Result<std::vector<LoadedRatchet>, std::string> load_known_ratchet_files(
    const std::filesystem::path& dir);

// Reads the node's own ratchet key lists of `dir` (a missing directory is
// empty; other listing failures: "ratchetkeys dir: {}"). Empty files are
// deleted; unreadable ones and other names are left alone.
Result<std::vector<std::pair<Hash16, Bytes>>, std::string> load_ratchet_key_files(const std::filesystem::path& dir);

// The destinations whose ratchets are at least `max_age_ms` old at `now`
// (a receipt later than now is age 0), in ascending hash order.
std::vector<DestinationHash> collect_expired_ratchets(const std::map<DestinationHash, KnownRatchet>& table,
                                                      std::uint64_t now, std::uint64_t max_age_ms);

class FileStorage final : public MemoryStorage {
 public:
  // Loads the files (a missing file is empty). A file that cannot be read
  // or decoded is reported and its table starts empty; the next flush
  // replaces it. Errors: the directory cannot be made private.
  // `clock_epoch_unix_ms` is the UNIX time of node time 0: ratchet files
  // hold wall-clock seconds, the tables node time.
  static Result<std::unique_ptr<FileStorage>, std::string> open(const std::filesystem::path& dir,
                                                                std::uint64_t clock_epoch_unix_ms = 0,
                                                                std::size_t known_limit = kKnownDestinationsLimit);

  void remember_identity(const DestinationHash& d, Identity id) override;
  void store_ratchet_keys(const DestinationHash& d, Bytes blob) override;
  void add_packet_hash(const Hash32& h) override;
  void store_known_ratchet(const DestinationHash& d, const Key32& public_key, std::uint64_t now) override;
  std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age_ms) override;

  // Writes the changed files, each independently; a file that fails stays
  // marked and is tried again at the next flush. Before writing the known
  // destinations it refreshes them from the known-identity table: each gets
  // the current time and its identity's public key (packet hash and app data
  // kept; a new record gets 32 zero bytes and none). The first failure's text.
  Result<void, std::string> flush();
  // The known-destination map as loaded and as refreshed by the last flush.
  const std::map<Hash16, KnownDestination>& known() const { return known_; }

 private:
  FileStorage(std::filesystem::path dir, std::uint64_t epoch, std::size_t known_limit)
      : MemoryStorage(kFilePacketHashLimit),
        dir_(std::move(dir)),
        epoch_ms_(epoch),
        known_limit_(known_limit ? known_limit : 1) {}
  // Inserts or replaces a known destination, first letting the oldest go
  // when the map is full.
  void put_known(const Hash16& h, KnownDestination kd);
  // Gives every destination of the known-identity table the current time
  // and its public key (flush step; see `flush`).
  void refresh_known_from_identities();
  std::filesystem::path dir_;
  std::uint64_t epoch_ms_ = 0;
  std::map<DestinationHash, KnownRatchet> ratchet_times_;  // mirror of the known-ratchet table
  // Ratchet files found under a name other than the lower-case one this
  // storage writes; removed when their ratchet is replaced or expires.
  std::map<DestinationHash, std::string> other_names_;
  void remove_other_name(const DestinationHash& d);
  std::size_t known_limit_;
  std::map<Hash16, KnownDestination> known_;
  std::set<std::pair<double, Hash16>> known_by_age_;  // mirror of known_: (time stamp, hash)
  bool known_dirty_ = false;
  bool hashes_dirty_ = false;
};

}  // namespace orvim::reticulum::std_
