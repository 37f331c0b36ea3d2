/*
 * Keeps the node's tables in memory through `MemoryStorage` and mirrors them to files under one
 * private directory. `open` removes stale temporary files and loads what it can read. Ratchets and
 * ratchet keys are written to one file per destination as they are stored, while new identities
 * and packet hashes only set dirty flags, and `flush` writes those two tables. `known_` and its
 * age index `known_by_age_` change together in `put_known`; `ratchet_times_` and `other_names_`
 * tell which ratchet files to delete.
 */
#include "reticulum-std/storage/file_storage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/msgpack.hpp"
#include "reticulum-std/storage/node_files.hpp"

namespace orvim::reticulum::std_ {

namespace {
constexpr std::string_view kTarget = "reticulum_std::storage";

// Byte fields may be stored as MessagePack binary or as a string, and both load alike; a value of
// another type gives nothing.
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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // `n` is the number of continuation bytes the lead byte calls for, with 4 marking a byte that
    // cannot lead. For C3 A9, 0xC3 >> 5 is 6, so `n` is 1; the mask 0x3F >> 1 leaves 3, and 3 << 6
    // | 0x29 gives 0xE9.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (n == 4 || n >= s.size() - i) return false;  // a lead byte without all its continuation bytes
    std::uint32_t cp = n == 0 ? c : c & (0x3Fu >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses a code point written in more bytes than it needs (C0 80 gives 0, below the 0x80
    // where two-byte forms start), one past the Unicode range, and the surrogates.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The display text of a failed storage write: which of the two steps
// failed, and the system's reason.
std::string write_error_text(const FileError& e) {
  return std::string("storage error: ") + (e.operation == "rename" ? "Failed to rename temp file: " : "Failed to write temp file: ") +
         (e.system_text.empty() ? e.message : e.system_text);
}
}  // namespace

Bytes encode_ratchet_file(const RatchetFile& r) {
  msgpack::Map m;
  m.emplace_back("ratchet", Bytes(r.ratchet.begin(), r.ratchet.end()));
  m.emplace_back("received", r.received_s);
  return msgpack::encode(msgpack::Value(std::move(m)));
}

// Strict about the two fields it needs and lenient about the rest: unknown text keys and bytes
// after the map are ignored, but a key that is not valid UTF-8 text rejects the whole file.
std::optional<RatchetFile> decode_ratchet_file(ByteSpan bytes) {
  std::size_t used = 0;
  auto v = msgpack::decode_prefix(bytes, used, msgpack::DecodeLimits{1024});
  if (!v) return std::nullopt;
  const auto* m = v->as_map();
  if (!m || m->empty()) return std::nullopt;
  std::optional<Key32> ratchet;
  std::optional<double> received;
  bool ratchet_bad = false, received_bad = false;
  for (const auto& [k, val] : *m) {
    const auto* key = k.as_str();
    if (!key || !valid_utf8(*key)) return std::nullopt;
    // A key given twice counts with its later value.
    if (*key == "ratchet") {
      auto b = raw(val);
      // Set afresh at each occurrence, so the last one decides: a bad value followed by a good one
      // passes, while a good one followed by a bad one fails although `ratchet` is still set.
      ratchet_bad = !b || b->size() != 32;
      if (!ratchet_bad) {
        Key32 r{};
        std::copy(b->begin(), b->end(), r.begin());
        ratchet = r;
      }
    } else if (*key == "received") {
      double d = 0;
      received_bad = !val.get_number(d);
      if (!received_bad) received = d;
    }
  }
  if (ratchet_bad || received_bad || !ratchet || !received) return std::nullopt;
  return RatchetFile{*ratchet, *received};
}

// Takes exactly 32 hex digits in either case, two per byte: "4f" gives 4 << 4 | 15 = 79. The
// directory loaders pass over files with other names.
std::optional<Hash16> hash_from_file_name(std::string_view name) {
  if (name.size() != 32) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Hash16 h{};
  for (std::size_t i = 0; i < 16; ++i) {
    int a = nib(name[2 * i]), b = nib(name[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    h[i] = static_cast<std::uint8_t>(a << 4 | b);
  }
  return h;
}

std::string hash_file_name(const Hash16& h) { return hex(h); }

// A missing directory is an empty table, while one that cannot be opened is an error. If the
// listing breaks off midway, the ratchets read so far are returned.
Result<std::vector<LoadedRatchet>, std::string> load_known_ratchet_files(const std::filesystem::path& dir) {
  std::vector<LoadedRatchet> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return unexpected("ratchets dir: " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    // Temporary files of an interrupted write are no ratchets, and are
    // not ours to delete here either.
    auto h = hash_from_file_name(name);
    if (!h) continue;
    auto bytes = read_file(it->path(), 64 * 1024);
    if (!bytes) {
      // A file over the 64 KiB limit is deleted, as is one that does not decode below; after
      // another read error the file stays, since that error may pass.
      if (bytes.error().kind == FileErrorKind::TooLarge) {
        std::error_code rm;
        std::filesystem::remove(it->path(), rm);
      }
      continue;
    }
    if (auto r = decode_ratchet_file(*bytes)) {
      out.push_back(LoadedRatchet{*h, *r, name});
    } else {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  }
  return out;
}

// A ratchet received later than `now` has age 0 instead of wrapping round to a huge one. Reaching
// the limit is enough to expire: received at 1000 and checked at 5000, the age is 4000, which a
// `max_age_ms` of 4000 already drops.
std::vector<DestinationHash> collect_expired_ratchets(const std::map<DestinationHash, KnownRatchet>& table,
                                                      std::uint64_t now, std::uint64_t max_age_ms) {
  std::vector<DestinationHash> out;
  for (const auto& [d, r] : table) {
    std::uint64_t age = now > r.received_at_ms ? now - r.received_at_ms : 0;
    if (age >= max_age_ms) out.push_back(d);
  }
  return out;
}

namespace {
// The first value of a storage file. What follows it is ignored: an
// interrupted append or a stray byte must not cost the whole table.
Result<msgpack::Value, std::string> first_value(ByteSpan bytes) {
  std::size_t used = 0;
  auto v = msgpack::decode_prefix(bytes, used, msgpack::DecodeLimits{1024});
  if (!v) return unexpected("msgpack decode error: " + v.error().message);
  return std::move(*v);
}
}  // namespace

// Each entry maps a 16-byte hash to an array of time, packet hash, public key and app data. An
// entry with a wrong key, length or time is skipped by itself, so the others still load; for a
// hash given twice the later valid record stays.
Result<std::map<Hash16, KnownDestination>, std::string> decode_known_destinations(ByteSpan bytes) {
  auto v = first_value(bytes);
  if (!v) return unexpected(v.error());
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
    // A packet hash that is neither binary nor string does not cost the record: 32 zero bytes take
    // its place, the same filler `refresh_known_from_identities` uses for a new record.
    kd.packet_hash = ph ? *ph : Bytes(32, 0);
    kd.public_key = *pk;
    if (auto* ad = (*arr)[3].as_bin(); ad && !ad->empty()) kd.app_data = *ad;
    Hash16 h{};
    std::copy(key->begin(), key->end(), h.begin());
    out[h] = std::move(kd);
  }
  return out;
}

namespace {
Result<Bytes, std::string> encode_bounded(const msgpack::Value& v, std::size_t max_bytes) {
  ByteWriter out(max_bytes);
  msgpack::encode_into(v, out);
  if (!out.ok()) return unexpected("msgpack encode error: output exceeds " + std::to_string(max_bytes) + " bytes");
  return out.take();
}
}  // namespace

// The order of the four fields must match the indexes `decode_known_destinations` reads. Absent
// app data is written as nil, which keeps the array at the length of 4 checked there.
Result<Bytes, std::string> encode_known_destinations(const std::map<Hash16, KnownDestination>& m,
                                                     std::size_t max_bytes) {
  msgpack::Map out;
  for (const auto& [h, kd] : m) {
    msgpack::Array a;
    a.emplace_back(kd.timestamp_s);
    a.emplace_back(kd.packet_hash);
    a.emplace_back(kd.public_key);
    a.push_back(kd.app_data ? msgpack::Value(*kd.app_data) : msgpack::Value());
    out.emplace_back(Bytes(h.begin(), h.end()), std::move(a));
  }
  return encode_bounded(msgpack::Value(std::move(out)), max_bytes);
}

Result<std::vector<Hash32>, std::string> decode_packet_hashlist(ByteSpan bytes) {
  auto v = first_value(bytes);
  if (!v) return unexpected(v.error());
  const auto* a = v->as_array();
  if (!a) return unexpected(std::string("packet_hashlist: expected array"));
  // The loader puts every saved hash into one generation, so the file's
  // order carries nothing; the set comes back sorted, each hash once.
  std::vector<Hash32> out;
  out.reserve(a->size());
  for (const auto& e : *a)
    if (auto b = raw(e); b && b->size() == 32) {
      Hash32 h{};
      std::copy(b->begin(), b->end(), h.begin());
      out.push_back(h);
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Bytes, std::string> encode_packet_hashlist(const std::vector<Hash32>& hashes, std::size_t max_bytes) {
  msgpack::Array a;
  for (const auto& h : hashes) a.emplace_back(Bytes(h.begin(), h.end()));
  return encode_bounded(msgpack::Value(std::move(a)), max_bytes);
}

// The blobs are returned undecoded. Only empty files are deleted; one that cannot be read or is
// over 1 MiB is skipped and stays on disk.
Result<std::vector<std::pair<Hash16, Bytes>>, std::string> load_ratchet_key_files(const std::filesystem::path& dir) {
  std::vector<std::pair<Hash16, Bytes>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return unexpected("ratchetkeys dir: " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto h = hash_from_file_name(it->path().filename().string());
    if (!h) continue;
    auto bytes = read_file(it->path(), 1024 * 1024);
    if (!bytes) continue;
    if (bytes->empty()) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
      continue;
    }
    out.emplace_back(*h, std::move(*bytes));
  }
  return out;
}

// A directory that cannot be made private is an error, while a table that fails to load is left
// empty. Loading names the `MemoryStorage` methods explicitly, because this class's own versions
// would write the files again or mark a table dirty.
Result<std::unique_ptr<FileStorage>, std::string> FileStorage::open(const std::filesystem::path& dir,
                                                                   std::uint64_t clock_epoch_unix_ms,
                                                                   std::size_t known_limit) {
  if (auto r = ensure_private_dir(dir); !r) return unexpected(r.error());
  // Temporary files of writes a crash interrupted are never completed;
  // without this they would pile up across restarts.
  for (const auto& sub : {dir, dir / "ratchets", dir / "ratchetkeys"})
    for (const auto& name : remove_stale_temp_files(sub))
      ORVIM_LOG(Info, kTarget, "Removed stale temporary file " + (sub / name).string());
  std::unique_ptr<FileStorage> s(new FileStorage(dir, clock_epoch_unix_ms, known_limit));
  // A damaged table file costs that table, not the node: it starts empty
  // and the next flush writes a good file over the damaged one.
  auto read_error = [](const FileError& e) { return "storage error: " + (e.system_text.empty() ? e.message : e.system_text); };
  if (auto kd = read_file(dir / "known_destinations", kKnownDestinationsMaxBytes)) {
    if (auto m = decode_known_destinations(*kd)) {
      if (!m->empty()) ORVIM_LOG(Info, kTarget, "Loaded " + std::to_string(m->size()) + " known destinations from storage");
      for (auto& [h, e] : *m) s->put_known(h, std::move(e));
      // Runs after all records are in, so identities are made only for those the size limit left
      // in `known_`. A record whose public key does not parse stays without an identity.
      for (const auto& [h, e] : s->known_)
        if (auto id = Identity::from_public_key_bytes(e.public_key))
          s->MemoryStorage::remember_identity(DestinationHash(h), std::move(*id));
    } else {
      ORVIM_LOG(Warn, kTarget, "Failed to load known_destinations: serialization error: " + m.error());
    }
  } else if (kd.error().kind != FileErrorKind::NotFound) {
    ORVIM_LOG(Warn, kTarget, "Failed to load known_destinations: " + read_error(kd.error()));
  }
  if (auto ph = read_file(dir / "packet_hashlist", kPacketHashlistMaxBytes)) {
    if (auto l = decode_packet_hashlist(*ph)) {
      if (!l->empty()) ORVIM_LOG(Info, kTarget, "Loaded " + std::to_string(l->size()) + " packet hashes from storage");
      // Every saved hash goes into the current generation and the previous
      // one starts empty; the first hash added after the start rotates them
      // when the saved ones fill more than half the filter.
      for (const auto& h : *l) s->restore_packet_hash(h);
    } else {
      ORVIM_LOG(Warn, kTarget, "Failed to load packet_hashlist: serialization error: " + l.error());
    }
  } else if (ph.error().kind != FileErrorKind::NotFound) {
    ORVIM_LOG(Warn, kTarget, "Failed to load packet_hashlist: " + read_error(ph.error()));
  }
  // The node's own ratchet keys: without them a restarted destination could
  // not decrypt what peers still send to its earlier ratchets.
  if (auto keys = load_ratchet_key_files(dir / "ratchetkeys"))
    for (auto& [h, blob] : *keys) s->MemoryStorage::store_ratchet_keys(DestinationHash(h), std::move(blob));
  // A ratchet table that cannot be listed starts empty: the ratchets come
  // back with the next announces.
  if (auto rs = load_known_ratchet_files(dir / "ratchets")) {
    for (const auto& [h, r, name] : *rs) {
      // Received before this node's time 0 counts as received at its start.
      double ms = r.received_s * 1000.0;
      // The negated comparison sends NaN to 0 as well. The cap lies just under 2^64 (about
      // 1.845e19), because converting a double outside the integer's range is undefined behaviour.
      std::uint64_t unix_ms = !(ms > 0) ? 0 : ms >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ms);
      // Turns Unix time into node time: with an epoch of 1,000,000 ms, a file time of 1500.0 s is
      // 1,500,000 ms and becomes 500,000. `store_known_ratchet` adds the epoch back when it
      // writes.
      std::uint64_t at = unix_ms > clock_epoch_unix_ms ? unix_ms - clock_epoch_unix_ms : 0;
      s->MemoryStorage::store_known_ratchet(DestinationHash(h), r.ratchet, at);
      s->ratchet_times_[DestinationHash(h)] = KnownRatchet{r.ratchet, at};
      // Remembers a file whose name is not all lower case, so that storing or expiring the ratchet
      // also deletes it; left behind, it would be loaded again at the next start.
      if (name != hex(h)) s->other_names_[DestinationHash(h)] = name;
    }
  }
  return s;
}

// Memory is updated first and a failure on disk is only logged, so the ratchet is usable in this
// run even when it cannot be saved.
void FileStorage::store_known_ratchet(const DestinationHash& d, const Key32& public_key, std::uint64_t now) {
  MemoryStorage::store_known_ratchet(d, public_key, now);
  ratchet_times_[d] = KnownRatchet{public_key, now};
  // Comes before the write: on a file system that ignores case both spellings name the same file,
  // and a later removal would delete the new one.
  remove_other_name(d);
  std::uint64_t unix_ms = now > UINT64_MAX - epoch_ms_ ? UINT64_MAX : now + epoch_ms_;
  auto rdir = dir_ / "ratchets";
  if (auto r = ensure_private_dir(rdir); !r) {
    ORVIM_LOG(Warn, kTarget, "Failed to persist known ratchet: storage error: Failed to write temp file: " + r.error());
    return;
  }
  auto bytes = encode_ratchet_file(RatchetFile{public_key, static_cast<double>(unix_ms) / 1000.0});
  if (auto w = write_file_atomic(rdir / hex(d.bytes), bytes, 0600); !w)
    ORVIM_LOG(Warn, kTarget, "Failed to persist known ratchet: " + write_error_text(w.error()));
}

// The base class returns just a count, so the destinations whose files must go are worked out here
// from `ratchet_times_`, which is filled with the same receive times.
std::size_t FileStorage::expire_known_ratchets(std::uint64_t now, std::uint64_t max_age_ms) {
  auto expired = collect_expired_ratchets(ratchet_times_, now, max_age_ms);
  std::size_t removed = MemoryStorage::expire_known_ratchets(now, max_age_ms);
  for (const auto& d : expired) {
    ratchet_times_.erase(d);
    remove_other_name(d);
    std::error_code ec;
    std::filesystem::remove(dir_ / "ratchets" / hex(d.bytes), ec);
  }
  return removed;
}

// Does nothing for a destination whose file has the usual name. The entry is dropped even when the
// removal fails, so it is tried once.
void FileStorage::remove_other_name(const DestinationHash& d) {
  auto it = other_names_.find(d);
  if (it == other_names_.end()) return;
  std::error_code ec;
  std::filesystem::remove(dir_ / "ratchets" / it->second, ec);
  other_names_.erase(it);
}

namespace {
// A NaN time stamp (possible in a file) would break the ordering.
double age_key(double t) { return std::isnan(t) ? -std::numeric_limits<double>::infinity() : t; }
}  // namespace

// Keeps one pair in `known_by_age_` for each record in `known_`. A new record gets in even when it
// is older than the rest: with a limit of 2 and times 10 and 20, adding time 5 evicts 10 and
// leaves 5 and 20. With a limit of 0 the table still holds one record.
void FileStorage::put_known(const Hash16& h, KnownDestination kd) {
  if (auto it = known_.find(h); it != known_.end()) {
    // The old pair is found by the old time, so this must precede the assignment to the record.
    // Replacing a record evicts nothing.
    known_by_age_.erase({age_key(it->second.timestamp_s), h});
    known_by_age_.insert({age_key(kd.timestamp_s), h});
    it->second = std::move(kd);
    return;
  }
  if (known_.size() >= known_limit_ && !known_by_age_.empty()) {
    known_.erase(known_by_age_.begin()->second);
    known_by_age_.erase(known_by_age_.begin());
  }
  known_by_age_.insert({age_key(kd.timestamp_s), h});
  known_.emplace(h, std::move(kd));
}

void FileStorage::remember_identity(const DestinationHash& d, Identity id) {
  // The record itself is refreshed by the next flush.
  MemoryStorage::remember_identity(d, std::move(id));
  known_dirty_ = true;
}

// Each identity in memory gets a record stamped with the present time, so these count as newest
// when `put_known` has to evict. A clock set before 1970 gives 0.
void FileStorage::refresh_known_from_identities() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double now_s = now.count() < 0 ? 0.0 : std::chrono::duration<double>(now).count();
  for (const auto& [d, id] : known_identities()) {
    KnownDestination kd;
    kd.timestamp_s = now_s;
    // A record the node already had keeps its packet hash and app data.
    if (auto it = known_.find(d.bytes); it != known_.end()) {
      kd.packet_hash = it->second.packet_hash;
      kd.app_data = it->second.app_data;
    } else {
      kd.packet_hash = Bytes(32, 0);
    }
    const auto pk = id.public_key_bytes();
    kd.public_key.assign(pk.begin(), pk.end());
    put_known(d.bytes, std::move(kd));
  }
}

// The file is written before the memory call, because that call moves `blob` away. A failed write
// is logged and the keys are still kept in memory.
void FileStorage::store_ratchet_keys(const DestinationHash& d, Bytes blob) {
  auto rdir = dir_ / "ratchetkeys";
  auto r = ensure_private_dir(rdir);
  if (r) {
    auto w = write_file_atomic(rdir / hex(d.bytes), blob, 0600);
    if (!w) ORVIM_LOG(Warn, kTarget, "Failed to persist ratchet keys: " + write_error_text(w.error()));
  } else {
    ORVIM_LOG(Warn, kTarget, "Failed to persist ratchet keys: storage error: Failed to write temp file: " + r.error());
  }
  MemoryStorage::store_ratchet_keys(d, std::move(blob));
}

void FileStorage::add_packet_hash(const Hash32& h) {
  MemoryStorage::add_packet_hash(h);
  // Loading goes through `restore_packet_hash` instead, so a start alone does not set this flag.
  hashes_dirty_ = true;
}

// The two tables are saved independently: a failure of the first does not stop the second. A dirty
// flag is cleared only after its file was written, so the next call tries a failed table again.
// Each failure is logged, but only the first is returned.
Result<void, std::string> FileStorage::flush() {
  if (!known_dirty_ && !hashes_dirty_) {
    ORVIM_LOG(Debug, kTarget, "Flush skipped — nothing dirty");
    return {};
  }
  std::optional<std::string> first_error;
  auto failed = [&](const char* what, std::string text) {
    ORVIM_LOG(Error, kTarget, std::string("Failed to save ") + what + ": " + text);
    if (!first_error) first_error = std::move(text);
  };
  if (known_dirty_) {
    refresh_known_from_identities();
    // Entries of the file that this run never saw are kept; memory wins.
    auto merged = known_;
    // `emplace` leaves an existing key alone, which is how memory wins. File entries fill the room
    // left under `known_limit_` in hash order; a missing or damaged file adds nothing and is
    // replaced by the write below.
    if (auto kd = read_file(dir_ / "known_destinations", kKnownDestinationsMaxBytes))
      if (auto m = decode_known_destinations(*kd))
        for (auto& [h, e] : *m) {
          if (merged.size() >= known_limit_) break;
          merged.emplace(h, std::move(e));
        }
    if (auto bytes = encode_known_destinations(merged); !bytes) {
      failed("known_destinations", "serialization error: " + bytes.error());
    } else if (auto w = write_file_atomic(dir_ / "known_destinations", *bytes, 0600); !w) {
      failed("known_destinations", write_error_text(w.error()));
    } else {
      known_dirty_ = false;
      ORVIM_LOG(Debug, kTarget, "Saved " + std::to_string(merged.size()) + " known destinations to storage");
    }
  }
  if (hashes_dirty_) {
    const auto& filter = packet_hash_filter();
    std::vector<Hash32> v;
    v.reserve(filter.current_size() + filter.previous_size());
    v.insert(v.end(), filter.current().begin(), filter.current().end());
    v.insert(v.end(), filter.previous().begin(), filter.previous().end());
    if (auto bytes = encode_packet_hashlist(v); !bytes) {
      failed("packet_hashlist", "serialization error: " + bytes.error());
    } else if (auto w = write_file_atomic(dir_ / "packet_hashlist", *bytes, 0600); !w) {
      failed("packet_hashlist", write_error_text(w.error()));
    } else {
      hashes_dirty_ = false;
      ORVIM_LOG(Debug, kTarget, "Saved " + std::to_string(v.size()) + " packet hashes to storage");
    }
  }
  if (first_error) return unexpected(*first_error);
  return {};
}

}  // namespace orvim::reticulum::std_
