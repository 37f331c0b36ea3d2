// The connection-slot policy; see slot_table.hpp.
#include "base/slot_table.hpp"

#include <algorithm>
#include <cmath>

namespace orvim {

SlotTable::SlotTable(SlotLimits limits) : limits_(limits) {
  limits_.max_total = std::max<std::size_t>(limits_.max_total, 1);
  limits_.max_per_source = std::clamp<std::size_t>(limits_.max_per_source, 1, limits_.max_total);
  limits_.reserve_for_new_sources = std::min(limits_.reserve_for_new_sources, limits_.max_total - 1);
}

std::size_t SlotTable::held_by(std::string_view source) const {
  auto it = per_source_.find(source);
  return it == per_source_.end() ? 0 : it->second;
}

namespace {
constexpr double kArrivalHalfLifeMs = 10000.0;
// Sources whose arrivals are remembered; past it the faded ones go.
constexpr std::size_t kArrivalsKept = 4096;
}  // namespace

double SlotTable::decayed(const Arrivals& a) const {
  const double age = static_cast<double>(std::max<std::int64_t>(0, now_ms_ - a.at_ms));
  return a.count * std::exp2(-age / kArrivalHalfLifeMs);
}

void SlotTable::note_arrival(std::string_view source, std::int64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  auto it = arrivals_.find(source);
  if (it == arrivals_.end()) {
    if (arrivals_.size() >= kArrivalsKept) {
      std::erase_if(arrivals_, [&](const auto& kv) { return decayed(kv.second) < 1.0; });
      // Still full of busy sources: forget the quietest.
      if (arrivals_.size() >= kArrivalsKept) {
        auto quietest = std::min_element(arrivals_.begin(), arrivals_.end(), [&](const auto& x, const auto& y) {
          return decayed(x.second) < decayed(y.second);
        });
        arrivals_.erase(quietest);
      }
    }
    it = arrivals_.emplace(std::string(source), Arrivals{}).first;
  }
  it->second = Arrivals{decayed(it->second) + 1.0, now_ms_};
}

double SlotTable::arrivals_of(std::string_view source) const {
  auto it = arrivals_.find(source);
  return it == arrivals_.end() ? 0.0 : decayed(it->second);
}

std::optional<SlotTable::Ticket> SlotTable::lowest(std::optional<std::string_view> source) const {
  // Less worth keeping: a connection not yet established before one that
  // is; among those, a source that connected more often of late (whole
  // connections: a fraction is no difference) before one that did not, so
  // that a newcomer still waiting for its first read is not the one to go
  // while others keep reconnecting; then a lower tier; then an earlier time;
  // then the connection added first.
  struct Key {
    bool established;
    double churn;
    int tier;
    std::int64_t at_ms;
  };
  const auto key_of = [&](const Entry& e) {
    return Key{e.rank.tier >= kEstablishedTier, -std::floor(arrivals_of(e.source)), e.rank.tier, e.rank.at_ms};
  };
  const auto before = [](const Key& a, const Key& b) {
    if (a.established != b.established) return !a.established;
    if (a.churn != b.churn) return a.churn < b.churn;
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.at_ms < b.at_ms;
  };
  std::optional<Ticket> best;
  Key best_key{};
  for (const auto& [ticket, e] : entries_) {
    if (!e.evictable || (source && e.source != *source)) continue;
    const Key k = key_of(e);
    if (!best || before(k, best_key)) {
      best = ticket;
      best_key = k;
    }
  }
  return best;
}

SlotTable::Admission SlotTable::decide(std::string_view source, std::size_t room) const {
  const std::size_t held = held_by(source);
  const std::size_t n = entries_.size();
  const bool own_only = held >= limits_.max_per_source ||
                        (held > 0 && n >= limits_.max_total - limits_.reserve_for_new_sources);
  if (own_only) {
    auto victim = lowest(source);
    return victim ? Admission{true, victim} : Admission{};
  }
  if (n < std::min(limits_.max_total, room)) return Admission{true, std::nullopt};
  auto victim = lowest(std::nullopt);
  return victim ? Admission{true, victim} : Admission{};
}

SlotTable::Ticket SlotTable::add(std::string source, SlotRank rank, bool evictable) {
  const Ticket t = next_++;
  ++per_source_[source];
  entries_.emplace(t, Entry{std::move(source), rank, evictable});
  return t;
}

void SlotTable::update(Ticket ticket, SlotRank rank, bool evictable) {
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  it->second.rank = rank;
  it->second.evictable = evictable;
}

bool SlotTable::remove(Ticket ticket) {
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return false;
  auto s = per_source_.find(it->second.source);
  if (s != per_source_.end() && --s->second == 0) per_source_.erase(s);
  entries_.erase(it);
  return true;
}

}  // namespace orvim
