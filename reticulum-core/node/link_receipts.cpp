// LinkReceiptTable; see link_receipts.hpp.
#include "reticulum-core/node/link_receipts.hpp"

#include <vector>

#include "reticulum-core/constants.hpp"

namespace orvim::reticulum {

void LinkReceiptTable::add(const LinkReceipt& r) {
  if (r.channel) {
    auto it = by_sequence_.find({r.link_id, r.sequence});
    if (it != by_sequence_.end()) {
      by_hash_.erase(it->second);
      it->second = r.truncated;
    } else {
      by_sequence_.emplace(std::pair{r.link_id, r.sequence}, r.truncated);
    }
  }
  if (const LinkReceipt* old = by_hash_.find(r.truncated); old && old->channel && !r.channel) forget_channel_index(*old);
  by_hash_.insert_or_assign(r.truncated, r);
  by_time_.push(r.sent_at_ms, r.truncated);
  if (by_time_.size() > 2 * by_hash_.size() + 64) {
    std::vector<std::pair<std::uint64_t, Hash16>> v;
    v.reserve(by_hash_.size());
    by_hash_.for_each([&](const Hash16& k, const LinkReceipt& x) { v.emplace_back(x.sent_at_ms, k); });
    by_time_.rebuild(std::move(v));
  }
}

void LinkReceiptTable::forget_channel_index(const LinkReceipt& r) {
  if (!r.channel) return;
  auto it = by_sequence_.find({r.link_id, r.sequence});
  if (it != by_sequence_.end() && it->second == r.truncated) by_sequence_.erase(it);
}

std::optional<LinkReceipt> LinkReceiptTable::take(const Hash16& truncated) {
  auto r = by_hash_.take(truncated);
  if (r) forget_channel_index(*r);
  return r;
}

void LinkReceiptTable::remove_link(const LinkId& id, const LinkId& app_id) {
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
  for (auto t = by_time_.earliest(current); t && sat_sub(now, *t) > lifetime_ms; t = by_time_.earliest(current))
    take(by_time_.pop().second);
}

std::optional<std::uint64_t> LinkReceiptTable::earliest_sent_at() const {
  return by_time_.earliest([&](const Hash16& k) -> std::optional<std::uint64_t> {
    const LinkReceipt* r = by_hash_.find(k);
    return r ? std::optional<std::uint64_t>(r->sent_at_ms) : std::nullopt;
  });
}

}  // namespace orvim::reticulum
