#include "reticulum-std/storage/file_storage.hpp"

#include <chrono>
#include <set>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack.hpp"
#include "reticulum-std/storage/node_files.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::storage";

std::optional<Bytes> raw(const msgpack::Value& v) {
  if (auto* b = v.as_bin()) return *b;
  if (auto* s = v.as_str()) return Bytes(s->begin(), s->end());
  return std::nullopt;
}

std::string hex(ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}
}  // namespace

Result<std::map<Hash16, KnownDestination>, std::string> decode_known_destinations(ByteSpan bytes) {
  auto v = msgpack::decode(bytes, msgpack::DecodeLimits{1024});
  if (!v) return unexpected("msgpack decode error: " + v.error().message);
  const auto* m = v->as_map();
  if (!m) return unexpected(std::string("known_destinations: expected map"));
  std::map<Hash16, KnownDestination> out;
  for (const auto& [k, e] : *m) {
    auto key = raw(k);
    const auto* arr = e.as_array();
    if (!key || key->size() != 16 || !arr || arr->size() != 4) continue;
    double ts = 0;
    if (!(*arr)[0].get_number(ts)) continue;
    auto pk = raw((*arr)[2]);
    if (!pk || pk->size() != 64) continue;
    KnownDestination kd;
    kd.timestamp_s = ts;
    auto ph = raw((*arr)[1]);
    kd.packet_hash = ph ? *ph : Bytes(32, 0);
    kd.public_key = *pk;
    if (auto* ad = (*arr)[3].as_bin(); ad && !ad->empty()) kd.app_data = *ad;
    Hash16 h{};
    std::copy(key->begin(), key->end(), h.begin());
    out[h] = std::move(kd);
  }
  return out;
}

Bytes encode_known_destinations(const std::map<Hash16, KnownDestination>& m) {
  msgpack::Map out;
  for (const auto& [h, kd] : m) {
    msgpack::Array a;
    a.emplace_back(kd.timestamp_s);
    a.emplace_back(kd.packet_hash);
    a.emplace_back(kd.public_key);
    a.push_back(kd.app_data ? msgpack::Value(*kd.app_data) : msgpack::Value());
    out.emplace_back(Bytes(h.begin(), h.end()), std::move(a));
  }
  return msgpack::encode(msgpack::Value(std::move(out)));
}

Result<std::vector<Hash32>, std::string> decode_packet_hashlist(ByteSpan bytes) {
  auto v = msgpack::decode(bytes, msgpack::DecodeLimits{1024});
  if (!v) return unexpected("msgpack decode error: " + v.error().message);
  const auto* a = v->as_array();
  if (!a) return unexpected(std::string("packet_hashlist: expected array"));
  std::set<Hash32> set;
  for (const auto& e : *a)
    if (auto b = raw(e); b && b->size() == 32) {
      Hash32 h{};
      std::copy(b->begin(), b->end(), h.begin());
      set.insert(h);
    }
  return std::vector<Hash32>(set.begin(), set.end());
}

Bytes encode_packet_hashlist(const std::vector<Hash32>& hashes) {
  msgpack::Array a;
  for (const auto& h : hashes) a.emplace_back(Bytes(h.begin(), h.end()));
  return msgpack::encode(msgpack::Value(std::move(a)));
}

Result<std::unique_ptr<FileStorage>, std::string> FileStorage::open(const std::filesystem::path& dir) {
  if (auto r = ensure_private_dir(dir); !r) return unexpected(r.error());
  std::unique_ptr<FileStorage> s(new FileStorage(dir));
  auto kd = read_file(dir / "known_destinations", 256 * 1024 * 1024);
  if (kd) {
    auto m = decode_known_destinations(*kd);
    if (!m) return unexpected(m.error());
    s->known_ = std::move(*m);
    for (const auto& [h, e] : s->known_)
      if (auto id = Identity::from_public_key_bytes(e.public_key)) s->MemoryStorage::remember_identity(DestinationHash(h), std::move(*id));
  } else if (kd.error().kind != FileErrorKind::NotFound) {
    return unexpected(kd.error().message);
  }
  auto ph = read_file(dir / "packet_hashlist", 64 * 1024 * 1024);
  if (ph) {
    auto l = decode_packet_hashlist(*ph);
    if (!l) return unexpected(l.error());
    for (const auto& h : *l) {
      s->MemoryStorage::add_packet_hash(h);
      s->hashes_.push_back(h);
    }
  } else if (ph.error().kind != FileErrorKind::NotFound) {
    return unexpected(ph.error().message);
  }
  return s;
}

void FileStorage::remember_identity(const DestinationHash& d, Identity id) {
  KnownDestination kd;
  kd.timestamp_s = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) / 1000.0;
  kd.packet_hash = Bytes(32, 0);
  auto pk = id.public_key_bytes();
  kd.public_key.assign(pk.begin(), pk.end());
  known_[d.bytes] = std::move(kd);
  known_dirty_ = true;
  MemoryStorage::remember_identity(d, std::move(id));
}

void FileStorage::store_ratchet_keys(const DestinationHash& d, Bytes blob) {
  auto rdir = dir_ / "ratchetkeys";
  auto r = ensure_private_dir(rdir);
  if (r) {
    auto w = write_file_atomic(rdir / hex(d.bytes), blob, 0600);
    if (!w) ORVIM_LOG(Warn, kTarget, "Failed to persist ratchet keys: " + w.error().message);
  } else {
    ORVIM_LOG(Warn, kTarget, "Failed to persist ratchet keys: " + r.error());
  }
  MemoryStorage::store_ratchet_keys(d, std::move(blob));
}

void FileStorage::add_packet_hash(const Hash32& h) {
  MemoryStorage::add_packet_hash(h);
  hashes_.push_back(h);
  if (hashes_.size() > kPersistedPacketHashes) hashes_.pop_front();
  hashes_dirty_ = true;
}

Result<void, std::string> FileStorage::flush() {
  if (known_dirty_) {
    // Entries of the file that this run never saw are kept; memory wins.
    auto merged = known_;
    if (auto kd = read_file(dir_ / "known_destinations", 256 * 1024 * 1024))
      if (auto m = decode_known_destinations(*kd))
        for (auto& [h, e] : *m) merged.emplace(h, std::move(e));
    if (auto w = write_file_atomic(dir_ / "known_destinations", encode_known_destinations(merged), 0600); !w)
      return unexpected(w.error().message);
    known_dirty_ = false;
  }
  if (hashes_dirty_) {
    std::vector<Hash32> v(hashes_.begin(), hashes_.end());
    if (auto w = write_file_atomic(dir_ / "packet_hashlist", encode_packet_hashlist(v), 0600); !w)
      return unexpected(w.error().message);
    hashes_dirty_ = false;
  }
  return {};
}

}  // namespace orvim::reticulum::std_
