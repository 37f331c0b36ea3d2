// The storage a running node uses: the in-memory tables of the protocol
// core, plus the files that survive a restart in the storage directory:
//   known_destinations  MessagePack map: 16-byte hash -> [time s (float),
//                       packet hash (bin), 64-byte public key (bin), app data
//                       (bin or nil)]
//   packet_hashlist     MessagePack array of 32-byte packet hashes
//   ratchetkeys/<hex>   the node's own ratchet keys per destination
// The directories are 0700 and every file 0600, written through an fsync'ed
// temporary file renamed over the final name. `flush` writes what changed;
// the host calls it periodically and at shutdown.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <string>

#include "base/error.hpp"
#include "reticulum-core/transport/memory_storage.hpp"

namespace orvim::reticulum::std_ {

inline constexpr std::size_t kPersistedPacketHashes = 100'000;

struct KnownDestination {
  double timestamp_s = 0;
  Bytes packet_hash;
  Bytes public_key;  // 64 bytes
  std::optional<Bytes> app_data;
  friend bool operator==(const KnownDestination&, const KnownDestination&) = default;
};

Result<std::map<Hash16, KnownDestination>, std::string> decode_known_destinations(ByteSpan bytes);
Bytes encode_known_destinations(const std::map<Hash16, KnownDestination>& m);
Result<std::vector<Hash32>, std::string> decode_packet_hashlist(ByteSpan bytes);
Bytes encode_packet_hashlist(const std::vector<Hash32>& hashes);

class FileStorage final : public MemoryStorage {
 public:
  // Loads both files (a missing file is empty). Errors: an unreadable or
  // malformed file, with its text.
  static Result<std::unique_ptr<FileStorage>, std::string> open(const std::filesystem::path& dir);

  void remember_identity(const DestinationHash& d, Identity id) override;
  void store_ratchet_keys(const DestinationHash& d, Bytes blob) override;
  void add_packet_hash(const Hash32& h) override;

  // Writes the changed files; the first failure's text.
  Result<void, std::string> flush();
  const std::map<Hash16, KnownDestination>& known() const { return known_; }

 private:
  explicit FileStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  std::map<Hash16, KnownDestination> known_;
  std::deque<Hash32> hashes_;
  bool known_dirty_ = false;
  bool hashes_dirty_ = false;
};

}  // namespace orvim::reticulum::std_
