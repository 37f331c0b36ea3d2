// Link-request forwarding and the final relay step shared by data, proof
// and link-request forwarding.
//
// A forwarded request leaves a link-table entry (keyed by the link id) and a
// reverse entry (keyed by the request's truncated hash), refreshes the path,
// and clamps a signalled link MTU (21 bits; the top 3 bits of byte 64 are a
// mode kept as is) to the smaller of both interfaces' hardware MTUs.
#include <algorithm>

#include "reticulum-core/link/link_id.hpp"
#include "reticulum-core/transport/transport.hpp"

namespace orvim::reticulum {

// Checks run in a fixed order, and a refused packet returns an empty result without touching
// packets_forwarded. A packet whose hops equal max_hops still passes; only a larger count is
// dropped. The same-interface case is suppressed without being counted as a drop.
TransportResult Transport::relay_packet(InterfaceId outbound, InterfaceId inbound, const Packet& p) {
  if (p.hops > config.max_hops) {
    diag.log(DiagLevel::Debug, kTargetTransport, "Dropped packet on {}, max hops exceeded (hops={}, max={})",
             label(outbound), p.hops, config.max_hops);
    ++packets_dropped;
    return {};
  }
  if (outbound == inbound) {
    diag.log(DiagLevel::Trace, kTargetTransport, "Suppressed same-interface relay on {}", label(outbound));
    return {};
  }
  ++packets_forwarded;
  return send_packet(p, outbound);
}

TransportResult Transport::handle_link_request(Packet p, InterfaceId iface, ByteSpan raw, const Hash32& packet_hash,
                                               const Hash16& truncated) {
  // Copied out first because the local branch moves p into the event while still needing the
  // destination.
  const DestinationHash d = p.destination_hash;
  const bool local = is_local(d);
  if (diag.enabled(DiagLevel::Trace))
    diag.log(DiagLevel::Trace, kTargetTransport, "handling link request dest=<{}> iface={} local={}", d.hex(),
             label(iface), local);
  if (local) {
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport,
               "Link request for <{}> received on {}, delivering to local destination", d.hex(), label(iface));
    events.emplace_back(transport_event::LocalPacket{std::move(p), d, iface, packet_hash, inbound_frame_for(packet_hash)});
    return {};
  }
  const bool from_local = is_local_client(iface);
  const PathEntry* path = storage->get_path(d);
  // With transport disabled, a request is still forwarded when it came from a local client or when
  // the known path has zero hops. Otherwise it is ignored here, without a log line or a drop
  // count.
  if (!(from_local || config.transport_enabled || (path && path->hops == 0))) return {};
  if (!path) {
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Link request for <{}> on {}, no path known, dropping", d.hex(),
               label(iface));
    ++packets_dropped;
    return {};
  }
  // The needed path fields are copied before the storage calls below, so nothing later depends on
  // the pointer into the path table.
  const InterfaceId out = path->receiving_interface;
  const std::uint8_t path_hops = path->hops;
  const std::optional<Hash16> next_hop = path->next_hop;
  const std::uint64_t t = now();
  // The id comes from the received bytes, before the clamp below may edit the payload.
  const LinkId link_id = link_id_from_request(raw);

  // Bytes 32 to 63 of the cached announce payload are the signing key. With no cached announce, a
  // failed unpack or a payload under 64 bytes, the link entry is stored without a key.
  std::optional<Key32> signing_key;
  if (const Bytes* cached = storage->get_cached_announce(d)) {
    auto ann = packet_unpack(*cached);
    if (ann && ann->payload.size() >= 64) {
      Key32 k;
      std::copy(ann->payload.begin() + 32, ann->payload.begin() + 64, k.begin());
      signing_key = k;
    }
  }

  LinkTableEntry entry;
  entry.destination_hash = d;
  entry.timestamp_ms = t;
  entry.outbound_interface = out;
  entry.receiving_interface = iface;
  // The proof gets 6 seconds per hop over both sides of this node, plus 12 seconds. With p.hops 2
  // and path_hops 3 that is 6000 * 5 + 12000 = 42000 ms after t. The sum saturates rather than
  // wrapping into the past.
  entry.proof_deadline_ms = sat_add(t, 6000ull * (static_cast<std::uint64_t>(p.hops) + path_hops) + 12000);
  entry.remaining_hops = path_hops;
  entry.hops = p.hops;
  entry.destination_signing_key = signing_key;
  entry.validated = false;
  storage->insert_link_table_entry(link_id, std::move(entry));
  storage->insert_reverse_entry(truncated, ReverseEntry{t, iface, out});
  storage->refresh_path_expiry(d, sat_add(t, sat_mul(config.path_expiry_secs, 1000)));

  // Only a payload of exactly 64 bytes plus the three signalling bytes carries an MTU; other sizes
  // are forwarded unchanged.
  if (p.payload.size() == 67) {
    const std::uint8_t mode = p.payload[64] >> 5;
    // Bytes 20 01 F4 (hex) give mode 1 and MTU 0x0001F4 = 500.
    const std::uint32_t mtu = (static_cast<std::uint32_t>(p.payload[64] & 0x1F) << 16) |
                              (static_cast<std::uint32_t>(p.payload[65]) << 8) | p.payload[66];
    const auto prev_it = interface_mtus.find(iface);
    // An unknown inbound MTU becomes the largest 32-bit value, so it drops out of the minimum.
    const std::uint32_t prev = prev_it == interface_mtus.end() ? 0xFFFFFFFFu : prev_it->second;
    if (auto next_it = interface_mtus.find(out); next_it != interface_mtus.end()) {
      const std::uint32_t next = next_it->second;
      const std::uint32_t clamped = std::min({prev, next, mtu});
      // The bytes are rewritten only to lower the value. A signalled 8192 with interface MTUs 1500
      // and 500 becomes 500, stored as 01 F4 in the last two bytes beside the kept mode bits.
      if (clamped < mtu) {
        p.payload[64] = static_cast<std::uint8_t>((mode << 5) | ((clamped >> 16) & 0x1F));
        p.payload[65] = static_cast<std::uint8_t>(clamped >> 8);
        p.payload[66] = static_cast<std::uint8_t>(clamped);
        diag.log(DiagLevel::Debug, kTargetTransport,
                 "Clamped link request MTU from {} to {} (prev-hop HW_MTU={}, next-hop HW_MTU={})", mtu, clamped,
                 prev, next);
      }
    }
  }

  address_for_path(p, path_hops, next_hop);
  if (diag.enabled(DiagLevel::Debug))
    diag.log(DiagLevel::Debug, kTargetTransport, "Forwarding link request for <{}> from {} to {}, {} hops remaining",
             d.hex(), label(iface), label(out), path_hops);
  // Outbound comes first, then inbound; both have the same type, so the compiler would not notice
  // a swap. The hop limit and the same-interface check are applied inside this call.
  return relay_packet(out, iface, p);
}

}  // namespace orvim::reticulum
