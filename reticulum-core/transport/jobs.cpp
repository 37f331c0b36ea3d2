// Periodic transport jobs, path requests and the next deadline.
//
// run_periodic_jobs, in order: path expiry (PathLost), reverse-table expiry,
// receipt timeouts (ReceiptTimedOut), announce retransmission, link-table
// expiry (an unvalidated entry whose proof never came back may mark the
// path unresponsive, drop it and ask for a fresh one), pruning of path
// states and rate entries, expiry of local-client destinations, known
// ratchets, discovery requests and path-request times past their throttle,
// announce-cache pruning, and the rate-limited path-table dump.
#include "reticulum-core/transport/transport.hpp"

#include <algorithm>

namespace orvim::reticulum {

namespace {
Packet path_request_packet(const DestinationHash& prh, const DestinationHash& d, const std::optional<Hash16>& tid,
                           const Hash16& tag) {
  Packet r;
  r.destination_type = DestinationType::PLAIN;
  r.packet_type = PacketType::Data;
  r.destination_hash = prh;
  r.payload.reserve(48);
  r.payload.insert(r.payload.end(), d.bytes.begin(), d.bytes.end());
  if (tid) r.payload.insert(r.payload.end(), tid->begin(), tid->end());
  r.payload.insert(r.payload.end(), tag.begin(), tag.end());
  return r;
}
}  // namespace

TransportResult Transport::request_path(const DestinationHash& d, std::optional<InterfaceId> iface, const Hash16& tag) {
  const std::uint64_t t = now();
  if (auto last = storage->last_path_request_at(d); last && sat_sub(t, *last) < kPathRequestThrottleMs) return {};
  storage->set_path_request_time(d, t);
  const std::optional<Hash16> tid = config.transport_enabled ? std::optional<Hash16>(transport_id()) : std::nullopt;
  auto bytes = packet_pack_mtu(path_request_packet(path_request_hash, d, tid, tag));
  if (!bytes) return unexpected(TransportError::from(bytes.error()));
  if (iface) {
    send_on_interface(*iface, *bytes);
  } else {
    broadcast(*bytes);
  }
  return {};
}

void Transport::retry_discovery_path_requests(RandomSource& rng) {
  const std::uint64_t t = now();
  if (t < sat_add(last_discovery_retry_ms, kDiscoveryRetryIntervalMs)) return;
  const std::vector<DestinationHash> pending = storage->list_discovery_path_requests();
  if (pending.empty()) return;
  const std::optional<Hash16> tid = config.transport_enabled ? std::optional<Hash16>(transport_id()) : std::nullopt;
  for (const DestinationHash& d : pending) {
    const auto req = storage->get_discovery_path_request(d);
    if (!req || req->deadline_ms <= t) continue;
    Hash16 tag;
    rng.fill(tag);
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Retrying discovery path request for <{}>", d.hex());
    auto bytes = packet_pack_mtu(path_request_packet(path_request_hash, d, tid, tag));
    if (!bytes) continue;
    broadcast_except(*bytes, req->requesting_interface);
  }
  last_discovery_retry_ms = t;
}

void Transport::run_periodic_jobs() {
  const std::uint64_t t = now();

  for (const DestinationHash& d : storage->remove_expired_paths(t)) events.emplace_back(transport_event::PathLost{d});
  storage->expire_reverse_entries(t, kReverseEntryLifetimeMs);
  for (const Receipt& r : storage->take_timed_out_receipts(t))
    events.emplace_back(transport_event::ReceiptTimedOut{r.truncated_hash});

  announce_step(t);

  for (const ExpiredLinkEntry& x : storage->take_expired_link_entries(t, kLinkIdleTimeoutMs)) {
    if (x.entry.validated) continue;
    const DestinationHash& d = x.entry.destination_hash;
    if (const PathEntry* path = storage->get_path(d)) {
      if (auto last = storage->last_path_request_at(d); last && sat_sub(t, *last) < kPathRequestThrottleMs) continue;
      if (path->hops != 1 && x.entry.hops != 1) continue;
      if (config.transport_enabled) storage->set_path_state(d, PathState::Unresponsive);
    }
    if (!config.transport_enabled && storage->remove_path(d)) events.emplace_back(transport_event::PathLost{d});
    Hash16 tag{};
    for (int i = 0; i < 8; ++i) tag[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
    std::copy_n(d.bytes.begin(), 8, tag.begin() + 8);
    if (auto r = request_path(d, std::nullopt, tag); !r)
      diag.log_fields(DiagLevel::Debug, kTargetTransport, "path request failed (best-effort)",
                      [&] { return std::vector<DiagField>{{"e", r.error().message()}}; });
  }

  storage->prune_path_states_and_rates();

  const std::uint64_t t2 = now();
  storage->expire_local_client_destinations(t2, kLocalClientDestinationLifetimeMs);
  storage->expire_known_ratchets(t2, kKnownRatchetLifetimeMs);
  storage->expire_discovery_path_requests(t2);
  // A path-request time only throttles the next request for 20 s; kept
  // longer, the table would hold every destination this node ever asked
  // for (the relay asks for those of the link requests it relays).
  storage->expire_path_request_times(t2, kPathRequestThrottleMs);

  // The cache is asked about each cached announce rather than handed every
  // local hash: link ids are local too, and there may be thousands of them.
  std::vector<DestinationHash> clients = storage->list_local_client_destinations();
  std::sort(clients.begin(), clients.end());
  storage->prune_cached_announces([&](const DestinationHash& d) {
    return local_destinations.contains(d.bytes) || std::binary_search(clients.begin(), clients.end(), d);
  });

  if (sat_sub(t, last_path_table_log_ms) >= kPathTableLogIntervalMs) {
    last_path_table_log_ms = t;
    if (diag.enabled(DiagLevel::Debug)) {
      const auto entries = storage->path_entries();
      diag.trace_event("PATH_TABLE", [&] { return std::vector<DiagField>{{"size", std::to_string(entries.size())}}; });
      for (const auto& [d, e] : entries)
        diag.trace_event("PATH_TABLE_ENTRY", [&] {
          return std::vector<DiagField>{{"dst", d.hex()},
                                        {"hops", std::to_string(e.hops)},
                                        {"iface", label(e.receiving_interface)},
                                        {"next_hop", e.next_hop ? fmt_hex_bytes(*e.next_hop) : std::string("none")},
                                        {"expires_in_ms", std::to_string(sat_sub(e.expires_at_ms, t))}};
        });
    }
  }
}

std::optional<std::uint64_t> Transport::next_deadline() const {
  std::optional<std::uint64_t> m;
  auto consider = [&](std::optional<std::uint64_t> v) {
    if (v) m = m ? std::min(*m, *v) : *v;
  };
  // A transport node wakes up at least once per horizon; path expiries
  // beyond it need not be read exactly.
  std::optional<std::uint64_t> horizon;
  if (config.transport_enabled) horizon = sat_add(now(), kDeadlineHorizonMs);
  consider(horizon ? storage->next_path_expiry_before(*horizon) : storage->next_path_expiry());
  consider(storage->next_receipt_deadline());
  if (config.transport_enabled) {
    for (const DestinationHash& d : storage->list_announce_entries())
      if (const AnnounceEntry* e = storage->get_announce_entry(d)) consider(e->retransmit_at_ms);
  }
  consider(storage->next_link_table_deadline(kLinkIdleTimeoutMs));
  for (const auto& [id, cap] : announce_caps)
    if (!cap.announce_queue.empty()) consider(cap.held_until_ms);
  if (!storage->list_discovery_path_requests().empty())
    consider(sat_add(last_discovery_retry_ms, kDiscoveryRetryIntervalMs));
  if (horizon) m = m ? std::min(*m, *horizon) : *horizon;
  return m;
}

void Transport::remove_interface_entries(InterfaceId iface) {
  incoming_announce_times.erase(iface);
  outgoing_announce_times.erase(iface);
}

}  // namespace orvim::reticulum
