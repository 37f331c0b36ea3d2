// LinkReceiptTable; see link_receipts.hpp.
#include "reticulum-core/node/link_receipts.hpp"

#include <algorithm>
#include <vector>

#include "reticulum-core/constants.hpp"

namespace orvim::reticulum {

// Files receipts in by_hash_, which decides what exists, while the sequence index, the per-link
// counts and two time records follow it. Adding and taking fix the index and counts at once, but
// time records stay behind and go dead, recognised by live() because the hash is gone or its send
// time differs. Expiry and the earliest-time query therefore shed dead records before they trust a
// front. Removing a link clears its counts first and then its receipts in one pass.
void LinkReceiptTable::add(const LinkReceipt& r) {
  if (r.channel) {
    auto it = by_sequence_.find({r.link_id, r.sequence});
    if (it != by_sequence_.end()) {
      if (by_hash_.erase(it->second)) count_down(r.link_id);
      it->second = r.truncated;
    } else {
      by_sequence_.emplace(std::pair{r.link_id, r.sequence}, r.truncated);
    }
  }
  if (const LinkReceipt* old = by_hash_.find(r.truncated)) {
    if (old->channel && !r.channel) forget_channel_index(*old);
    count_down(old->link_id);
  }
  by_hash_.insert_or_assign(r.truncated, r);
  ++per_link_[r.link_id];
  if (in_order_.empty() || r.sent_at_ms >= in_order_.back().first) {
    in_order_.emplace_back(r.sent_at_ms, r.truncated);
  } else {
    out_of_order_.push(r.sent_at_ms, r.truncated);
  }
  // The slack spreads the cost of a full pass over many appends: with 10 receipts filed,
  // compaction waits for the 85th record.
  if (in_order_.size() > 2 * by_hash_.size() + 64) {
    std::erase_if(in_order_, [&](const auto& rec) { return !live(rec); });
  }
  // The heap's dead records surface, and go, within one lifetime of their
  // send time, so it stays as small as the out-of-order traffic.
}

void LinkReceiptTable::skip_dead_front() const {
  while (!in_order_.empty() && !live(in_order_.front())) in_order_.pop_front();
}

void LinkReceiptTable::forget_channel_index(const LinkReceipt& r) {
  if (!r.channel) return;
  auto it = by_sequence_.find({r.link_id, r.sequence});
  // The hash is compared because the sequence may already point at a newer packet, whose entry
  // must survive.
  if (it != by_sequence_.end() && it->second == r.truncated) by_sequence_.erase(it);
}

std::optional<LinkReceipt> LinkReceiptTable::take(const Hash16& truncated) {
  auto r = by_hash_.take(truncated);
  if (r) {
    forget_channel_index(*r);
    count_down(r->link_id);
  }
  return r;
}

void LinkReceiptTable::count_down(const LinkId& id) {
  auto it = per_link_.find(id);
  // A count that reaches zero is erased, so in remove_link a present key means there are receipts
  // to drop.
  if (it != per_link_.end() && --it->second == 0) per_link_.erase(it);
}

void LinkReceiptTable::remove_link(const LinkId& id, const LinkId& app_id) {
  // Most links close with nothing outstanding; only a link that has
  // receipts pays for a pass over the table.
  if (!per_link_.contains(id) && !per_link_.contains(app_id)) return;
  per_link_.erase(id);
  per_link_.erase(app_id);
  by_hash_.erase_if([&](const Hash16&, const LinkReceipt& r) {
    if (r.link_id != id && r.link_id != app_id) return false;
    forget_channel_index(r);
    return true;
  });
}

void LinkReceiptTable::expire(std::uint64_t now, std::uint64_t lifetime_ms) {
  auto current = [&](const Hash16& k) -> std::optional<std::uint64_t> {
    const LinkReceipt* r = by_hash_.find(k);
    return r ? std::optional<std::uint64_t>(r->sent_at_ms) : std::nullopt;
  };
  // The comparison is strict: with a lifetime of 1000, a receipt sent at 500 stays at 1500 and
  // goes at 1501.
  for (auto t = out_of_order_.earliest(current); t && sat_sub(now, *t) > lifetime_ms; t = out_of_order_.earliest(current))
    take(out_of_order_.pop().second);
  for (skip_dead_front(); !in_order_.empty() && sat_sub(now, in_order_.front().first) > lifetime_ms; skip_dead_front()) {
    // The key is copied because pop_front destroys the record that holds it.
    const Hash16 k = in_order_.front().second;
    in_order_.pop_front();
    take(k);
  }
}

std::optional<std::uint64_t> LinkReceiptTable::earliest_sent_at() const {
  skip_dead_front();
  std::optional<std::uint64_t> t = out_of_order_.earliest([&](const Hash16& k) -> std::optional<std::uint64_t> {
    const LinkReceipt* r = by_hash_.find(k);
    return r ? std::optional<std::uint64_t>(r->sent_at_ms) : std::nullopt;
  });
  if (!in_order_.empty() && (!t || in_order_.front().first < *t)) t = in_order_.front().first;
  return t;
}

}  // namespace orvim::reticulum
