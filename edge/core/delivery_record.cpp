// The receiver's record of delivered durable messages (see delivery_record.hpp).
#include "edge/core/delivery_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/file.hpp"

namespace orvim::edge {

namespace {

constexpr std::string_view kHeader = "orvim-delivered v1\n";
// A record larger than this is not ours (or not intact): refuse to read it.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

std::string system_text(int e) { return std::strerror(e); }

std::string entry_line(const std::pair<std::string, std::string>& k, std::int64_t keep_until) {
  return fmt::format("{} {} {}\n", keep_until, hex_encode(as_bytes(k.first)), hex_encode(as_bytes(k.second)));
}

// The line that keeps a sender's floor: the highest horizon among its
// dropped entries (0 while none was). Its "-" reads as no id, so a reader
// that does not know the line skips it.
std::string floor_line(const std::string& sender, std::int64_t dropped) {
  return fmt::format("{} {} -\n", dropped, hex_encode(as_bytes(sender)));
}

// One entry line without its newline, or a floor line (no id); none when it
// does not parse.
struct Line {
  std::string sender;
  std::optional<std::string> id;
  std::int64_t horizon = 0;
};

std::optional<Line> parse_line(std::string_view line) {
  const auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  const auto s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  std::int64_t keep = 0;
  const std::string_view num = line.substr(0, s1);
  if (num.empty() || num.size() > 18) return std::nullopt;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    keep = keep * 10 + (c - '0');
  }
  auto sender = hex_decode(line.substr(s1 + 1, s2 - s1 - 1));
  if (!sender || sender->empty()) return std::nullopt;
  Line out{std::string(sender->begin(), sender->end()), std::nullopt, keep};
  if (line.substr(s2 + 1) == "-") return out;
  auto id = hex_decode(line.substr(s2 + 1));
  if (!id || id->empty()) return std::nullopt;
  out.id.emplace(id->begin(), id->end());
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<DeliveryRecord>, DeliveryRecordError> DeliveryRecord::open(std::optional<std::string> path,
                                                                                 std::int64_t span_secs) {
  std::unique_ptr<DeliveryRecord> r(new DeliveryRecord(std::move(path), std::max<std::int64_t>(span_secs, 0)));
  if (!r->path_) return r;
  std::lock_guard lock(r->mu_);
  // A rewrite that a crash interrupted left its temporary copy of the
  // record; nothing completes it, and each crash would leave one more.
  {
    const std::filesystem::path p(*r->path_);
    const std::filesystem::path dir = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
    (void)remove_stale_temp_files(dir, p.filename().string());
  }
  auto bytes = read_file(*r->path_, kMaxFileBytes);
  if (bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!text.starts_with(kHeader)) return unexpected(r->error("not a delivery record (header missing)"));
    text.remove_prefix(kHeader.size());
    while (!text.empty()) {
      const auto nl = text.find('\n');
      if (nl == std::string_view::npos) break;  // a torn last line: the crash cut it
      const auto entry = parse_line(text.substr(0, nl));
      text.remove_prefix(nl + 1);
      if (!entry) continue;
      if (entry->id) {
        // Read without dropping: after a rewrite the lines are no longer in
        // the order the messages arrived in. What comes back is live, and
        // the next arrival of the sender drops it if it is old enough.
        r->insert_locked(entry->sender, *entry->id, entry->horizon, false);
      } else {
        Sender& s = r->delivered_[entry->sender];
        raise_floor_locked(s, entry->horizon);
        s.floor_in_file = true;
      }
    }
    // A sender without a floor line comes from a file written before floors
    // were kept, which dropped whatever lay more than the span below the
    // newest entry: that much stays refused.
    for (auto& [sender, s] : r->delivered_) {
      if (!s.floor_in_file && !s.by_horizon.empty()) raise_floor_locked(s, s.by_horizon.rbegin()->first - r->span_ - 1);
    }
  } else if (bytes.error().kind != FileErrorKind::NotFound) {
    return unexpected(r->error(bytes.error().message));
  }
  // Start from a clean file: superseded entries and any torn tail are gone,
  // so appends land after whole lines.
  if (auto w = r->rewrite_locked(); !w) return unexpected(w.error());
  return r;
}

DeliveryRecord::~DeliveryRecord() {
  if (fd_ >= 0) ::close(fd_);
}

void DeliveryRecord::raise_floor_locked(Sender& s, std::int64_t dropped_horizon) {
  if (!s.dropped || *s.dropped < dropped_horizon) s.dropped = dropped_horizon;
}

void DeliveryRecord::insert_locked(const std::string& sender, const std::string& id, std::int64_t horizon,
                                   bool prune) {
  Sender& s = delivered_[sender];
  auto [it, fresh] = s.by_id.try_emplace(id, horizon);
  if (fresh) {
    ++delivered_count_;
  } else {
    if (it->second >= horizon) return;
    // A later horizon for the same message (a copy re-signed): keep the later.
    auto range = s.by_horizon.equal_range(it->second);
    for (auto h = range.first; h != range.second; ++h) {
      if (h->second == id) {
        s.by_horizon.erase(h);
        break;
      }
    }
    it->second = horizon;
  }
  s.by_horizon.emplace(horizon, id);
  if (!prune) return;
  // Entries more than the span below the message that just arrived go, so
  // it never goes itself. Measured from the arrival rather than from the
  // newest horizon: a sender whose clock ran far ahead and came back would
  // otherwise see every message it signs after its return dropped at once.
  const std::int64_t floor = horizon - span_;
  while (s.by_horizon.begin()->first < floor) {
    raise_floor_locked(s, s.by_horizon.begin()->first);
    s.by_id.erase(s.by_horizon.begin()->second);
    s.by_horizon.erase(s.by_horizon.begin());
    --delivered_count_;
  }
}

Result<void, DeliveryRecordError> DeliveryRecord::rewrite_locked() {
  if (!path_) return {};
  std::string text(kHeader);
  for (const auto& [sender, s] : delivered_) {
    text += floor_line(sender, s.dropped.value_or(0));
    for (const auto& [id, horizon] : s.by_id) text += entry_line({sender, id}, horizon);
  }
  std::optional<DeliveryRecordError> after_rename;
  if (auto w = write_file_atomic(*path_, as_bytes(text), 0600); !w) {
    // A failure to sync the folder comes after the rename: the new file is
    // the record already, and the old descriptor names an unlinked file, so
    // appends must move over all the same or they are lost.
    const std::string_view op = w.error().operation;
    if (op != "open directory" && op != "fsync directory") return unexpected(error(w.error().message));
    after_rename = error(w.error().message);
  }
  if (fd_ >= 0) ::close(fd_);
  for (auto& [sender, s] : delivered_) s.floor_in_file = true;
  fd_ = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return unexpected(error("open: " + system_text(errno)));
  torn_tail_ = false;
  unwritten_.clear();
  file_lines_ = delivered_count_;
  if (after_rename) return unexpected(std::move(*after_rename));
  return {};
}

Result<void, DeliveryRecordError> DeliveryRecord::append_locked(const std::optional<Key>& fresh) {
  if (!path_) return {};
  if (fd_ < 0) return unexpected(error("not open"));
  // Entries whose append failed earlier (the disk was full) go along, so
  // that once there is room again the file holds every message handed
  // over; one dropped meanwhile needs no line any more.
  std::vector<std::pair<Key, std::int64_t>> entries;
  for (const Key& k : unwritten_) {
    const auto s = delivered_.find(k.first);
    if (s == delivered_.end()) continue;
    if (auto it = s->second.by_id.find(k.second); it != s->second.by_id.end()) entries.emplace_back(k, it->second);
  }
  if (fresh) {
    if (unwritten_.contains(*fresh)) {
      // complete() raised its horizon: the line from the loop above has it.
    } else if (auto it = delivered_[fresh->first].by_id.find(fresh->second);
               it != delivered_[fresh->first].by_id.end()) {
      entries.emplace_back(*fresh, it->second);
    }
  }
  if (entries.empty()) {
    unwritten_.clear();
    return {};
  }
  // A write the disk cuts short (full, or over quota) leaves at the end the
  // bytes that fitted; the next append would glue its line onto them, and
  // that line would read wrongly (another horizon) or not at all. The file
  // is cut back to its whole lines; should even that fail, the next append
  // starts on a line of its own, so the torn bytes stay a line that is
  // skipped.
  // A sender's first line in this file brings its floor line along, so
  // that every sender of a file this code wrote has one (see open).
  std::string text;
  std::set<std::string> floors;
  for (const auto& [k, horizon] : entries) {
    const Sender& s = delivered_[k.first];
    if (!s.floor_in_file && floors.insert(k.first).second) text += floor_line(k.first, s.dropped.value_or(0));
    text += entry_line(k, horizon);
  }
  if (torn_tail_) text.insert(0, 1, '\n');
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (!write_all(fd_, text)) {
    const std::string cause = "write: " + system_text(errno);
    torn_tail_ = end < 0 || ::ftruncate(fd_, end) != 0;
    if (fresh) unwritten_.insert(*fresh);
    return unexpected(error(cause));
  }
  torn_tail_ = false;
  for (const auto& sender : floors) delivered_[sender].floor_in_file = true;
  unwritten_.clear();
  file_lines_ += entries.size();
  if (::fdatasync(fd_) != 0) return unexpected(error("fdatasync: " + system_text(errno)));
  return {};
}

DeliveryRecord::Claim DeliveryRecord::claim(const std::string& sender, const std::string& id,
                                            std::int64_t horizon_unix) {
  std::lock_guard lock(mu_);
  if (auto s = delivered_.find(sender); s != delivered_.end()) {
    if (s->second.by_id.contains(id)) return Claim::Delivered;
    // Only where entries were dropped can the record not tell: a message
    // above every dropped horizon that is not here was never handed over,
    // however far ahead the sender's newest message is.
    if (s->second.dropped && horizon_unix <= *s->second.dropped) return Claim::Superseded;
  }
  if (!in_flight_.insert(Key{sender, id}).second) return Claim::InFlight;
  return Claim::New;
}

Result<void, DeliveryRecordError> DeliveryRecord::complete(const std::string& sender, const std::string& id,
                                                           std::int64_t horizon_unix) {
  std::lock_guard lock(mu_);
  in_flight_.erase(Key{sender, id});
  if (auto s = delivered_.find(sender); s != delivered_.end()) {
    if (auto it = s->second.by_id.find(id); it != s->second.by_id.end() && it->second >= horizon_unix) return {};
  }
  insert_locked(sender, id, horizon_unix, true);
  return append_locked(Key{sender, id});
}

void DeliveryRecord::release(const std::string& sender, const std::string& id) {
  std::lock_guard lock(mu_);
  in_flight_.erase(Key{sender, id});
}

Result<std::size_t, DeliveryRecordError> DeliveryRecord::compact() {
  std::lock_guard lock(mu_);
  // Entries a failed append left in memory only are written out here too,
  // should no further delivery come to take them along.
  if (!unwritten_.empty()) {
    if (auto w = append_locked(std::nullopt); !w) return unexpected(w.error());
  }
  const std::size_t dead = file_lines_ > delivered_count_ ? file_lines_ - delivered_count_ : 0;
  if (!path_ || dead == 0 || dead < delivered_count_) return std::size_t{0};
  if (auto w = rewrite_locked(); !w) return unexpected(w.error());
  return dead;
}

std::size_t DeliveryRecord::delivered_count() const {
  std::lock_guard lock(mu_);
  return delivered_count_;
}

std::size_t DeliveryRecord::in_flight_count() const {
  std::lock_guard lock(mu_);
  return in_flight_.size();
}

}  // namespace orvim::edge
