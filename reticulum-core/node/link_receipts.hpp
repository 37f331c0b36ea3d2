// The node's link receipts: one per sent link packet that awaits its packet
// proof (channel packets and plain link data). Found by the packet's
// truncated hash; channel receipts also by (link, sequence), because a
// retransmitted envelope replaces the receipt of its sequence; expired by
// age. Receipts are filed in send order, so the expiry order is a queue:
// appending and expiring touch its two ends only, where a heap of hundreds
// of thousands of receipts missed the cache at every level of each sift. A
// receipt sent at an earlier time than the last one filed (a clock that
// stepped back) goes to a small heap beside the queue. Every operation is
// O(1) amortised (O(log n) in the heap), so a link that sends thousands of
// packets a second to a peer that proves none of them keeps a constant cost
// per packet while the receipts wait out their lifetime.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "reticulum-core/link/link_id.hpp"
#include "reticulum-core/packet/packet.hpp"
#include "reticulum-core/transport/flat_table.hpp"

namespace orvim::reticulum {

// A link packet that awaits its explicit proof.
struct LinkReceipt {
  Hash32 packet_hash{};
  Hash16 truncated{};
  LinkId link_id;
  std::uint64_t sent_at_ms = 0;
  std::uint16_t sequence = 0;
  // False for plain link data: its proof confirms delivery but acknowledges
  // nothing in the link's channel.
  bool channel = true;
};

class LinkReceiptTable {
 public:
  std::size_t size() const { return by_hash_.size(); }
  bool empty() const { return by_hash_.empty(); }

  // Files r under its truncated hash. A channel receipt first drops the
  // receipt of the same link and sequence (the envelope was re-sent).
  void add(const LinkReceipt& r);
  const LinkReceipt* find(const Hash16& truncated) const { return by_hash_.find(truncated); }
  std::optional<LinkReceipt> take(const Hash16& truncated);
  // Drops every receipt of the link known by either id.
  void remove_link(const LinkId& id, const LinkId& app_id);
  // Drops receipts with now - sent_at_ms > lifetime_ms.
  void expire(std::uint64_t now, std::uint64_t lifetime_ms);
  // The earliest send time among the receipts.
  std::optional<std::uint64_t> earliest_sent_at() const;

 private:
  void forget_channel_index(const LinkReceipt& r);
  void count_down(const LinkId& id);
  struct LinkKeyHash {
    std::size_t operator()(const LinkId& id) const noexcept { return fixed_key_hash(id.bytes); }
  };

  // Whether the (time, key) record still names a filed receipt.
  bool live(const std::pair<std::uint64_t, Hash16>& rec) const {
    const LinkReceipt* r = by_hash_.find(rec.second);
    return r && r->sent_at_ms == rec.first;
  }
  // Drops dead records at the queue's front; the front is then live or none.
  void skip_dead_front() const;

  DenseMap<Hash16, LinkReceipt> by_hash_;
  // Send order, oldest first; records of taken or re-filed receipts stay
  // until they reach the front (or a compaction).
  mutable std::deque<std::pair<std::uint64_t, Hash16>> in_order_;
  mutable DeadlineHeap<Hash16> out_of_order_;
  std::map<std::pair<LinkId, std::uint16_t>, Hash16> by_sequence_;  // channel receipts only
  // How many receipts each link has filed (links with none absent).
  std::unordered_map<LinkId, std::uint32_t, LinkKeyHash> per_link_;
};

}  // namespace orvim::reticulum
