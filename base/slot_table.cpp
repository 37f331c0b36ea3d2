// The connection-slot policy; see slot_table.hpp.
#include "base/slot_table.hpp"

#include <algorithm>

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

std::optional<SlotTable::Ticket> SlotTable::lowest(std::optional<std::string_view> source) const {
  std::optional<Ticket> best;
  const Entry* best_entry = nullptr;
  for (const auto& [ticket, e] : entries_) {
    if (!e.evictable || (source && e.source != *source)) continue;
    if (!best_entry || e.rank < best_entry->rank) {
      best = ticket;
      best_entry = &e;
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
