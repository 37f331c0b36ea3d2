// Announce retransmission and interface announce caps: the announce step of
// the periodic jobs.
//
// 1. Classify entries: retries > 1 or local_rebroadcasts > 1 -> finished;
//    nothing to send, older than the announce-table window and no path to
//    its destination -> finished; due (retransmit_at_ms <= now) -> sent
//    unless every candidate interface is pacing-held (then postponed to the
//    earliest hold).
// 2. Remove finished entries.
// 3. Send each due entry: rewritten with its hops (header type 2 with our
//    transport id unless 0 hops; PathResponse context for path responses),
//    targeted to its attached interface, or broadcast (through the announce
//    caps when any exist), then reschedule 5000 ms + jitter(window x 2^r).
// 4. Release at most one held announce per capped interface whose hold has
//    passed: fewest hops, then oldest, then first queued.
//
// Airtime on a capped interface: r = bitrate x cap%; 0 when r < 100, else
// n x 8000 / (r / 100) ms.
#include <algorithm>

#include "reticulum-core/transport/transport.hpp"

namespace orvim::reticulum {

std::uint64_t Transport::announce_airtime_ms(const InterfaceAnnounceCap& cap, std::size_t n) const {
  const std::uint64_t r = static_cast<std::uint64_t>(cap.bitrate) * cap.announce_cap_percent;
  if (r < 100) return 0;
  return static_cast<std::uint64_t>(n) * 8000 / (r / 100);
}

void Transport::announce_step(std::uint64_t t) {
  struct Due {
    DestinationHash d;
    Bytes bytes;
    InterfaceId received_from;
    bool block_rebroadcasts;
    std::uint8_t hops;
    std::optional<InterfaceId> attached;
  };
  std::vector<DestinationHash> finished;
  std::vector<Due> due;
  for (const DestinationHash& d : storage->list_announce_entries()) {
    AnnounceEntry* e = storage->get_announce_entry_mut(d);
    if (!e) continue;
    if (e->retries > 1 || e->local_rebroadcasts > 1) {
      finished.push_back(d);
      continue;
    }
    if (!e->retransmit_at_ms) {
      // Nothing left to send: the entry only records the announce (every
      // entry of a node that does not relay, and one whose rebroadcast a
      // neighbour made unnecessary). Past the announce-table window nothing
      // reads it any more, and once its destination's path is gone it would
      // stay for good, one per destination ever heard, scanned on every pass.
      if (sat_sub(t, e->received_at_ms) >= config.announce_table_window_ms && !storage->get_path(d))
        finished.push_back(d);
      continue;
    }
    if (*e->retransmit_at_ms > t || e->raw_announce.empty()) continue;
    std::optional<std::uint64_t> hold;
    if (e->attached_interface) {
      if (auto it = interface_holds.find(*e->attached_interface); it != interface_holds.end() && it->second > t)
        hold = it->second;
    } else if (!interface_mtus.empty()) {
      std::uint64_t earliest = UINT64_MAX;
      bool all_held = true;
      for (const auto& [id, mtu] : interface_mtus) {
        auto it = interface_holds.find(id);
        if (it == interface_holds.end() || it->second <= t) {
          all_held = false;
          break;
        }
        earliest = std::min(earliest, it->second);
      }
      if (all_held) hold = earliest;
    }
    if (hold) {
      e->retransmit_at_ms = *hold;
      continue;
    }
    due.push_back(Due{d, e->raw_announce, e->received_from, e->block_rebroadcasts, e->hops, e->attached_interface});
  }
  for (const DestinationHash& d : finished) storage->remove_announce_entry(d);

  for (Due& x : due) {
    const AnnounceEntry* cur = storage->get_announce_entry(x.d);
    const std::uint8_t cur_retries = cur ? cur->retries : 0;
    if (diag.enabled(DiagLevel::Debug)) {
      const std::string target = x.attached ? fmt::format("Some({})", *x.attached) : std::string("None");
      diag.log(DiagLevel::Debug, kTargetTransport, "announce retry firing dest=<{}> retries={} target={}", x.d.hex(),
               cur_retries, target);
      diag.log(DiagLevel::Debug, kTargetAnnounceTrace, "ANNOUNCE_EMIT dest={} retries={} hops={} target={}", x.d.hex(),
               cur_retries, x.hops, target);
    }
    bool hop_check = true;
    auto p = packet_unpack(x.bytes);
    if (!p) {
      hop_check = false;
    } else {
      p->hops = x.hops;
      if (x.hops != 0) {
        p->header_type = 1;
        p->transport_type = 1;
        p->transport_id = transport_id();
      }
      if (x.block_rebroadcasts) p->context = PacketContext::PathResponse;

      if (x.attached) {
        if (auto bytes = packet_pack_to_vec(*p)) {
          if (diag.enabled(DiagLevel::Debug))
            diag.log(DiagLevel::Debug, kTargetTransport, "Sending targeted path response for <{}> to iface:{} ({} bytes)",
                     x.d.hex(), *x.attached, bytes->size());
          actions.emplace_back(SendOnInterface{std::move(*bytes), *x.attached});
        }
      } else {
        if (x.hops != 0 && !announce_caps.empty()) {
          if (x.hops > config.max_hops) {
            ++packets_dropped;
          } else if (auto bytes = packet_pack_mtu(*p)) {
            storage->add_packet_hash(Packet::hash(*bytes));
            const std::uint64_t t_send = now();
            for (auto& [id, cap] : announce_caps) {
              if (t_send < cap.held_until_ms) {
                if (cap.announce_queue.size() < config.max_queued_announces)
                  cap.announce_queue.push_back(HeldAnnounce{*bytes, t_send, x.hops});
              } else {
                actions.emplace_back(SendOnInterface{*bytes, id});
                cap.held_until_ms = sat_add(t_send, announce_airtime_ms(cap, bytes->size()));
              }
            }
            for (const auto& [id, name] : interface_names)
              if (!announce_caps.contains(id)) actions.emplace_back(SendOnInterface{*bytes, id});
            ++packets_forwarded;
          }
        } else {
          if (x.hops > config.max_hops) {
            diag.log_fields(DiagLevel::Debug, kTargetTransport, "Dropped broadcast packet, max hops exceeded", [&] {
              return std::vector<DiagField>{{"hops", std::to_string(x.hops)},
                                            {"max_hops", std::to_string(config.max_hops)}};
            });
            ++packets_dropped;
          } else if (auto bytes = packet_pack_to_vec(*p)) {
            storage->add_packet_hash(Packet::hash(*bytes));
            actions.emplace_back(Broadcast{std::move(*bytes), std::nullopt});
            ++packets_forwarded;
          }
        }
        const std::uint64_t t_now = now();
        for (const auto& [id, name] : interface_names) push_outgoing_announce_time(id, t_now);
      }
    }

    if (hop_check && x.hops > config.max_hops) {
      storage->remove_announce_entry(x.d);
      continue;
    }
    if (AnnounceEntry* e = storage->get_announce_entry_mut(x.d)) {
      const unsigned r = std::min<unsigned>(e->retries, 4);
      const std::uint64_t window = sat_mul(rebroadcast_window_ms(), std::uint64_t{1} << r);
      const std::uint64_t jitter = window == 0 ? 0 : rebroadcast_jitter(x.d, window);
      e->retransmit_at_ms = sat_add(sat_add(t, kAnnounceRetryDelayMs), jitter);
      e->retries = sat_inc(e->retries);
      if (diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport, "announce retry scheduled dest=<{}> retries={} next_at_ms={}",
                 x.d.hex(), e->retries, *e->retransmit_at_ms);
    }
  }

  // Release held announces.
  std::vector<std::pair<InterfaceId, Bytes>> released;
  for (auto& [id, cap] : announce_caps) {
    if (cap.announce_queue.empty() || cap.held_until_ms > t) continue;
    auto best = cap.announce_queue.begin();
    for (auto it = cap.announce_queue.begin(); it != cap.announce_queue.end(); ++it) {
      if (it->hops < best->hops || (it->hops == best->hops && it->queued_at_ms < best->queued_at_ms)) best = it;
    }
    cap.held_until_ms = sat_add(t, announce_airtime_ms(cap, best->data.size()));
    released.emplace_back(id, std::move(best->data));
    cap.announce_queue.erase(best);
  }
  for (auto& [id, bytes] : released) {
    actions.emplace_back(SendOnInterface{std::move(bytes), id});
    push_outgoing_announce_time(id, now());
  }
}

}  // namespace orvim::reticulum
