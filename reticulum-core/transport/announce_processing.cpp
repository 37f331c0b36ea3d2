// Announce processing: validate, drop echoes and replays, decide whether the
// announce gives a better path, update the path table, schedule the
// rebroadcast, cache the announce, pass it to local clients and answer
// pending discovery path requests.
//
// Path decision (first matching row; "emitted" = emission time in the
// random hash, the path's = the largest among its random blobs):
//   no path                                   -> update
//   more hops, path expired                   -> mark unknown, update
//   more hops, newer emission                 -> mark unknown, update
//   more hops, older emission                 -> no update
//   more hops, same emission                  -> update only if Unresponsive
//   not more hops, newer emission             -> mark unknown, update
//   not more hops, older emission             -> no update
//   fewer hops, same emission                 -> mark unknown, update
//   same hops, same emission                  -> no update
#include <algorithm>

#include "reticulum-core/transport/transport.hpp"

namespace orvim::reticulum {

namespace {
// Appends the newest hash and trims from the front, so the oldest hashes go first and at most
// max_blobs remain. With max_blobs 3 and three hashes stored, the push makes four and the erase
// removes the first one.
void append_blob(std::vector<RandomHash>& blobs, const RandomHash& rh, std::uint64_t max_blobs) {
  blobs.push_back(rh);
  if (blobs.size() > max_blobs) blobs.erase(blobs.begin(), blobs.end() - static_cast<std::ptrdiff_t>(max_blobs));
}

// A copy of an announce rewritten for sending on by this node.
std::optional<Bytes> rewrite_announce(ByteSpan raw, const Hash16& transport_id, std::uint8_t hops,
                                      std::optional<std::uint8_t> context) {
  auto p = packet_unpack(raw);
  // Unpacking or repacking failures come back as nullopt, and both callers then send nothing and
  // carry on.
  if (!p) return std::nullopt;
  p->header_type = 1;
  p->transport_type = 1;
  // A receiver running process_announce stores this id as its next_hop, so traffic for the
  // destination is routed through this node.
  p->transport_id = transport_id;
  p->hops = hops;
  // Without a context the received one is kept. PathResponse makes a receiver running this code
  // learn the path without rebroadcasting it.
  if (context) p->context = *context;
  auto bytes = packet_pack_to_vec(*p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}
}  // namespace

// Only a parse or validation failure returns an error; echoes, replays and announces that do not
// improve the path return an ordinary empty result. The parsed packet p supplies hops, context and
// transport id, while raw holds the bytes that are stored, cached and rewritten for others.
TransportResult Transport::process_announce(Packet p, InterfaceId iface, ByteSpan raw) {
  const std::uint64_t t = now();
  const bool is_path_response = p.context == PacketContext::PathResponse;
  auto parsed = ReceivedAnnounce::parse(p);
  if (!parsed) return unexpected(TransportError::from(parsed.error()));
  if (auto v = parsed->validate(); !v) return unexpected(TransportError::from(v.error()));
  ReceivedAnnounce ann = std::move(*parsed);
  const DestinationHash d = ann.destination_hash;
  const std::uint8_t hops = p.hops;

  // Tested before storage is touched, so an echo of this node's own announce cannot create a path
  // to itself.
  if (is_local(d)) {
    diag.log_fields(DiagLevel::Trace, kTargetTransport, "Dropped announce for own destination (echo)",
                    [&] { return std::vector<DiagField>{{"dest", d.hex()}}; });
    return {};
  }
  if (diag.enabled(DiagLevel::Debug))
    diag.log(DiagLevel::Debug, kTargetTransport, "received announce dest=<{}> iface={} hops={} path_response={}",
             d.hex(), label(iface), hops, is_path_response);
  diag.trace_event("ANN_RX", [&] {
    return std::vector<DiagField>{{"dst", d.hex()},
                                  {"hops", std::to_string(hops)},
                                  {"iface", label(iface)},
                                  {"path_response", is_path_response ? "true" : "false"}};
  });

  // Path and state are read here as they stood on arrival. Later calls to mark_path_unknown
  // therefore do not alter unresponsive, and the code below fetches the path again before copying
  // from it.
  const PathEntry* path = storage->get_path(d);
  const std::optional<PathState> state = storage->get_path_state(d);
  const bool unresponsive = state && *state == PathState::Unresponsive;

  // Replay check.
  if (path && std::find(path->random_blobs.begin(), path->random_blobs.end(), ann.random_hash) !=
                  path->random_blobs.end()) {
    // The same announce can arrive over several routes with one random hash, so a seen hash still
    // goes on to the path decision if it came by a shorter route or the current path is
    // unresponsive. With a path of 4 hops, a repeat at 2 hops continues, and one at 4 is dropped
    // unless the path is unresponsive.
    if (!(unresponsive || hops < path->hops)) {
      diag.log(DiagLevel::Trace, kTargetTransport, "Dropped announce, random hash already seen (replay)");
      ++packets_dropped;
      return {};
    }
  }

  // Announce-table window.
  bool rate_limited = false;
  // An entry younger than the window does not drop the announce by itself. It stops a new table
  // entry and a rebroadcast, but a better path is still learned.
  if (AnnounceEntry* e = storage->get_announce_entry_mut(d);
      e && sat_sub(t, e->received_at_ms) < config.announce_table_window_ms) {
    rate_limited = true;
    // If the stored entry has 2 hops, a copy arriving with 3 is counted, and the second such copy
    // cancels the pending retransmission; a copy with 4 cancels it at once. Both need retries
    // above zero, so an entry queued with retries 0 is not cancelled while it still has that
    // value. Only the send time is cleared, so the entry goes on serving the window check.
    if (hops == sat_inc(e->hops)) {
      e->local_rebroadcasts = sat_inc(e->local_rebroadcasts);
      if (e->local_rebroadcasts >= 2 && e->retries > 0) {
        e->retransmit_at_ms.reset();
        diag.log(DiagLevel::Trace, kTargetTransport,
                 "Rebroadcasted announce has been passed on to another node, no further tries needed");
      }
    } else if (hops == sat_inc(sat_inc(e->hops)) && e->retries > 0 && e->retransmit_at_ms) {
      e->retransmit_at_ms.reset();
      diag.log(DiagLevel::Trace, kTargetTransport,
               "Rebroadcasted announce has been forwarded by another node, no further tries needed");
    }
  }

  // Path decision.
  bool no_update = false;
  if (path) {
    const std::uint64_t announce_emitted = emission_time(ann.random_hash);
    const std::uint64_t path_emitted = max_emission_time(path->random_blobs);
    if (hops > path->hops) {
      if (t >= path->expires_at_ms || announce_emitted > path_emitted) {
        mark_path_unknown(d);
      } else if (announce_emitted < path_emitted) {
        no_update = true;
      } else {
        // A longer route with the same emission time is taken only to replace an unresponsive
        // path: with 2 hops stored, a copy of the same announce at 5 hops wins only in that state.
        no_update = !unresponsive;
      }
    } else {
      if (announce_emitted > path_emitted) {
        mark_path_unknown(d);
      } else if (announce_emitted < path_emitted) {
        no_update = true;
      } else if (hops < path->hops) {
        mark_path_unknown(d);
      } else {
        no_update = true;
      }
    }
  }

  const bool from_local = is_local_client(iface);
  // The client destination and the ratchet are recorded before the exits below, so a valid
  // announce refreshes them even when its path is not used.
  if (from_local) storage->insert_local_client_destination(d, t);
  if (ann.has_ratchet) storage->store_known_ratchet(d, ann.ratchet, t);

  // This exit counts a drop and leaves the hash unrecorded, whereas the next one records the hash
  // and counts no drop.
  if (rate_limited && no_update) {
    diag.log(DiagLevel::Trace, kTargetTransport, "Dropped announce, rate limited (no path improvement)");
    ++packets_dropped;
    return {};
  }
  if (no_update) {
    if (diag.enabled(DiagLevel::Trace))
      diag.log(DiagLevel::Trace, kTargetTransport,
               "Valid announce for <{}> {} hops away on {}, but path not updated (current path is equal or better)",
               d.hex(), hops, label(iface));
    // no_update is set only when a path exists, and nothing has replaced it since, so there is an
    // entry to copy. Adding the hash lets the replay check catch later repeats.
    PathEntry updated = *storage->get_path(d);
    append_blob(updated.random_blobs, ann.random_hash, config.max_random_blobs);
    storage->insert_path(d, std::move(updated));
    return {};
  }

  // Path update.
  PathEntry entry;
  // The hash history moves to the new route, so announces already heard over the old one are still
  // recognised and the largest emission time is not forgotten.
  if (const PathEntry* old = storage->get_path(d)) entry.random_blobs = old->random_blobs;
  append_blob(entry.random_blobs, ann.random_hash, config.max_random_blobs);
  // The setting is in seconds and the clock in milliseconds: 60 gives t + 60000. Saturating
  // arithmetic keeps a huge setting from wrapping round to a time in the past.
  entry.expires_at_ms = sat_add(t, sat_mul(config.path_expiry_secs, 1000));
  entry.receiving_interface = iface;
  entry.next_hop = p.transport_id;
  entry.hops = hops;
  // Copied out because entry is moved into storage on the next line, and the diagnostics below
  // still need it.
  const std::optional<Hash16> next_hop = entry.next_hop;
  storage->insert_path(d, std::move(entry));
  diag.trace_event("PATH_ADD", [&] {
    return std::vector<DiagField>{{"dst", d.hex()},
                                  {"hops", std::to_string(hops)},
                                  {"iface", label(iface)},
                                  {"next_hop", next_hop ? fmt_hex_bytes(*next_hop) : std::string("none")},
                                  {"source", "announce"},
                                  {"ok", storage->get_path(d) ? "true" : "false"},
                                  {"table_len", std::to_string(storage->path_count())}};
  });
  if (diag.enabled(DiagLevel::Debug)) {
    if (next_hop)
      diag.log(DiagLevel::Debug, kTargetTransport, "Destination <{}> is now {} hops away via <{}> on {}", d.hex(), hops,
               fmt_hex_bytes(*next_hop), label(iface));
    else
      diag.log(DiagLevel::Debug, kTargetTransport, "Destination <{}> is now {} hops away (direct) on {}", d.hex(),
               hops, label(iface));
  }

  // Runs before the rate checks, so a waiting requester gets its answer even when the rebroadcast
  // is suppressed.
  if (config.transport_enabled) answer_discovery_path_requests(d, hops, raw);

  const bool rate_blocked = is_path_response ? false : announce_rate_blocked(d, t);
  if (rate_blocked) diag.log(DiagLevel::Trace, kTargetTransport, "Announce rebroadcast blocked by per-destination rate limit");

  bool new_local = false;
  if (from_local) new_local = storage->add_interface_destination(iface, d);
  const bool should_rebroadcast =
      !is_path_response && !rate_blocked && !rate_limited && (config.transport_enabled || from_local);
  diag.log_fields(DiagLevel::Debug, kTargetTransport, "announce rebroadcast decision", [&] {
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return std::vector<DiagField>{{"dest", d.hex()},
                                  {"hops", std::to_string(hops)},
                                  {"transport", b(config.transport_enabled)},
                                  {"from_local", b(from_local)},
                                  {"is_path_response", b(is_path_response)},
                                  {"rate_blocked", b(rate_blocked)},
                                  {"rate_limited", b(rate_limited)},
                                  {"should_rebroadcast", b(should_rebroadcast)}};
  });

  // Inside the window the existing entry is kept, so its arrival time and rebroadcast count are
  // not reset and a steady stream of announces cannot keep extending the window. A path response
  // is stored too, but without a send time.
  if (!rate_blocked && !rate_limited) {
    AnnounceEntry e;
    e.raw_announce.assign(raw.begin(), raw.end());
    e.received_at_ms = t;
    e.received_from = iface;
    e.block_rebroadcasts = is_path_response;
    e.hops = hops;
    if (should_rebroadcast && new_local) {
      diag.log(DiagLevel::Debug, kTargetTransport, "Delaying rebroadcast of local client announce for <{}> by {}ms",
               d.hex(), kLocalClientRebroadcastDelayMs);
      e.retransmit_at_ms = sat_add(t, kLocalClientRebroadcastDelayMs);
      // Starting at 1 lets the copy counting above cancel this send as soon as enough copies are
      // heard, unlike the jittered case, which starts at 0.
      e.retries = 1;
    } else if (should_rebroadcast) {
      e.retransmit_at_ms = sat_add(t, rebroadcast_jitter(d, rebroadcast_window_ms()));
      e.retries = 0;
    }
    if (e.retransmit_at_ms && diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport,
               "announce queued for rebroadcast dest=<{}> hops={} retransmit_at_ms={} retries={}", d.hex(), hops,
               *e.retransmit_at_ms, e.retries);
    storage->insert_announce_entry(d, std::move(e));
    record_incoming_announce(iface);
  }

  // The bytes are cached as received, whether or not a rebroadcast was queued.
  storage->cache_announce(d, Bytes(raw.begin(), raw.end()));

  if (!local_client_interfaces.empty()) {
    // Local clients get the announce regardless of rate limits or the transport setting. It is
    // rewritten once and copied for each client except the one it came from.
    if (auto bytes = rewrite_announce(raw, transport_id(), hops, std::nullopt)) {
      for (InterfaceId lc : local_client_interfaces)
        if (lc != iface) actions.emplace_back(SendOnInterface{*bytes, lc});
    }
  }

  ++announces_accepted;
  events.emplace_back(transport_event::PathFound{d, iface, hops});
  // ann is moved away here, so this must stay its last use; d is a separate copy.
  events.emplace_back(transport_event::AnnounceReceived{std::move(ann), iface});
  return {};
}

// Answers a waiting request with the announce that has just updated the path, marked as a path
// response.
void Transport::answer_discovery_path_requests(const DestinationHash& d, std::uint8_t hops, ByteSpan raw) {
  const auto req = storage->get_discovery_path_request(d);
  if (!req) return;
  if (now() < req->deadline_ms) {
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Answering discovery path request for <{}> on {}", d.hex(),
               label(req->requesting_interface));
    if (auto bytes = rewrite_announce(raw, transport_id(), hops, PacketContext::PathResponse))
      send_on_interface(req->requesting_interface, *bytes);
  }
  // The request is removed whether it was answered, had reached its deadline or could not be
  // rewritten, so it gets at most one answer.
  storage->remove_discovery_path_request(d);
}

}  // namespace orvim::reticulum
