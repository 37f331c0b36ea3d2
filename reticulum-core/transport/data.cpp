// Data packets: path requests, PLAIN broadcasts, local delivery and relaying.
//
// Roads, in order:
//   A. destination = the path-request destination: answer, defer, discover
//      or forward the request (never delivered locally)
//   B. PLAIN broadcast: pass on to/from local clients, deliver when local
//   C. local destination: deliver
//   D. everything else: relay along the link table or the path table when
//      this node relays (transport node, local client involved, or a
//      destination behind a local client)
// Path request payload: requested hash (16) | [requester transport id (16)] |
// tag (16); under 32 bytes is refused.
#include "reticulum-core/transport/transport.hpp"

namespace orvim::reticulum {

namespace {
// The header fields not set here keep Packet's defaults. The discovery branch of
// handle_path_request uses this for the request it sends in its own name, while a local client's
// request is repacked from the packet it arrived in.
Packet make_path_request(const DestinationHash& path_request_hash, Bytes payload) {
  Packet r;
  r.destination_type = DestinationType::PLAIN;
  r.packet_type = PacketType::Data;
  r.destination_hash = path_request_hash;
  r.payload = std::move(payload);
  return r;
}
}  // namespace

// Hands a packet over by queuing events, with LocalPacket ahead of the ProofRequested that refers
// to it through the same hash h. Link packets come in with with_proof_request false, so they raise
// no proof event here.
void Transport::deliver_data(Packet p, const DestinationHash& d, InterfaceId iface, const Hash32& h,
                             bool with_proof_request) {
  // Has to run before the emplace below, because p is moved into the event there. The span stays
  // empty when handled_by_received_hash says so; otherwise the received frame is looked up by h.
  const ByteSpan frame = transport_event::handled_by_received_hash(p) ? ByteSpan() : inbound_frame_for(h);
  events.emplace_back(transport_event::LocalPacket{std::move(p), d, iface, h, frame});
  if (with_proof_request) events.emplace_back(transport_event::ProofRequested{h, d, iface});
}

// Queues the cached announce for r as an announce entry, which announce_step sends on iface once
// the delay has passed. The cached announce must exist: the pointer is dereferenced unchecked, so
// callers test get_cached_announce(r) first.
void Transport::insert_deferred_path_response(const DestinationHash& r, InterfaceId iface, std::uint64_t t) {
  const Bytes* cached = storage->get_cached_announce(r);
  AnnounceEntry e;
  e.retransmit_at_ms = sat_add(t, kPathResponseDelayMs);
  // An attached interface makes announce_step send to this interface alone, outside the broadcast
  // and the announce caps.
  e.attached_interface = iface;
  e.raw_announce = *cached;
  e.received_at_ms = t;
  e.received_from = iface;
  // announce_step turns this flag into the PathResponse context on the outgoing packet.
  e.block_rebroadcasts = true;
  auto parsed = packet_unpack(*cached);
  // Bytes that don't unpack get 0 hops; announce_step unpacks them again and sends nothing if that
  // fails too.
  e.hops = parsed ? parsed->hops : 0;
  storage->insert_announce_entry(r, std::move(e));
}

// Tries the answers from nearest to farthest: a destination of this node, then the announce cache,
// then discovery or forwarding. Each stage that can answer returns, so a request for a local
// destination is never passed on. An ignored request also returns success; the only errors come
// from packing an outgoing request.
TransportResult Transport::handle_path_request(const Packet& p, InterfaceId iface) {
  diag.log(DiagLevel::Trace, kTargetTransport, "Intercepted path request on {}", label(iface));
  const Bytes& pl = p.payload;
  if (pl.size() < 32) {
    diag.log_fields(DiagLevel::Trace, kTargetTransport, "Dropped truncated path request",
                    [&] { return std::vector<DiagField>{{"len", std::to_string(pl.size())}}; });
    return {};
  }
  const DestinationHash r = DestinationHash::from_span(pl);
  Hash16 tag;
  // The tag is read from the end so that both payload forms work: bytes 16 to 31 of a 32-byte
  // payload, bytes 32 to 47 of a 48-byte one, where the requester's transport id in the middle is
  // skipped.
  std::copy(pl.end() - 16, pl.end(), tag.begin());
  if (diag.enabled(DiagLevel::Debug))
    diag.log(DiagLevel::Debug, kTargetTransport, "Path request for <{}> on {}", r.hex(), label(iface));

  // The key joins the requested hash and the tag, so one tag used for two destinations does not
  // count as a duplicate. The check comes before any event, answer or forward.
  PathRequestTag key;
  std::copy(r.bytes.begin(), r.bytes.end(), key.begin());
  std::copy(tag.begin(), tag.end(), key.begin() + 16);
  if (storage->check_path_request_tag(key)) {
    if (diag.enabled(DiagLevel::Trace))
      diag.log(DiagLevel::Trace, kTargetTransport, "Ignoring duplicate path request for <{}>", r.hex());
    return {};
  }
  const std::uint64_t t = now();
  const bool from_local = is_local_client(iface);

  if (is_local(r)) {
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Answering path request for <{}> on {}, destination is local",
               r.hex(), label(iface));
    // Raised whether or not an announce is cached, so the owner of the destination hears of the
    // request even when no deferred response can be queued.
    events.emplace_back(transport_event::LocalPathRequest{r, iface});
    if (storage->get_cached_announce(r)) {
      if (diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport, "Setting up deferred path response for local dest <{}>",
                 r.hex());
      insert_deferred_path_response(r, iface, t);
    }
    return {};
  }

  // A local client is answered at once and whether or not this node is a transport node. With
  // nothing cached, control falls through to the forwarding choice below.
  if (from_local) {
    if (const Bytes* cached = storage->get_cached_announce(r)) {
      auto ann = packet_unpack(*cached);
      if (!ann) return {};
      // The reply counts one more hop than the cached copy, so 2 becomes 3, and names this node as
      // the transport to go through. The saturating step keeps 255 from wrapping to 0, which would
      // look like a direct neighbour.
      ann->hops = sat_inc(ann->hops);
      ann->header_type = 1;
      ann->transport_type = 1;
      ann->transport_id = transport_id();
      auto bytes = packet_pack_to_vec(*ann);
      if (!bytes) return {};
      if (diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport, "Answering path request for <{}> from local client, path is known",
                 r.hex());
      actions.emplace_back(SendOnInterface{std::move(*bytes), iface});
      return {};
    }
  }

  // Becomes true only for a local client's request with no cached announce, on transport and other
  // nodes alike; the shared forwarding code is at the end.
  bool forward_local_request = false;
  if (config.transport_enabled) {
    if (const Bytes* cached = storage->get_cached_announce(r)) {
      if (diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport, "Answering path request for <{}> on {}, path is known", r.hex(),
                 label(iface));
      // Only a validity check: an announce that cannot be unpacked ends the request here instead
      // of being queued. Local clients with a cached announce have already returned above, so this
      // answer goes to other interfaces.
      if (!packet_unpack(*cached)) return {};
      insert_deferred_path_response(r, iface, t);
      return {};
    }
    if (from_local) {
      forward_local_request = true;
    } else {
      // A pending discovery keeps its first requesting interface and deadline; a later request
      // with a new tag does not replace them. The request is still sent out again below in both
      // cases.
      if (storage->get_discovery_path_request(r)) {
        if (diag.enabled(DiagLevel::Debug))
          diag.log(DiagLevel::Debug, kTargetTransport, "Already have a pending discovery path request for <{}>",
                   r.hex());
      } else {
        storage->insert_discovery_path_request(r, iface, sat_add(t, kDiscoveryDeadlineMs));
      }
      if (diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport,
                 "Attempting to discover unknown path to <{}> on behalf of path request on {}", r.hex(), label(iface));
      // 16 + 16 + 16 = 48 bytes: requested hash, our transport id, tag. The requester's tag is
      // kept, so the hash and tag key stays the same from node to node and a copy that loops back
      // can be matched; a fresh tag would make it look like a new request.
      Bytes payload;
      payload.reserve(48);
      payload.insert(payload.end(), r.bytes.begin(), r.bytes.end());
      payload.insert(payload.end(), transport_id().begin(), transport_id().end());
      payload.insert(payload.end(), tag.begin(), tag.end());
      auto bytes = packet_pack_mtu(make_path_request(path_request_hash, std::move(payload)));
      if (!bytes) return unexpected(TransportError::from(bytes.error()));
      // The requesting interface is left out here and in the loop over local clients, so the
      // request is not echoed to its sender.
      broadcast_except(*bytes, iface);
      for (InterfaceId lc : local_client_interfaces)
        if (lc != iface) send_on_interface(lc, *bytes);
      return {};
    }
  } else {
    // Without transport enabled, a request from the network for a destination that is not local is
    // dropped, even when its announce is cached.
    if (!from_local) return {};
    forward_local_request = true;
  }

  // Forwards the client's packet with its own payload and tag, without adding our transport id.
  // Other local clients are skipped as well as the sender.
  if (forward_local_request) {
    auto bytes = packet_pack_mtu(p);
    if (!bytes) return unexpected(TransportError::from(bytes.error()));
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport,
               "Path request for <{}> from local client, forwarding to network interfaces", r.hex());
    for (const auto& [id, name] : interface_names)
      if (id != iface && !is_local_client(id)) send_on_interface(id, *bytes);
  }
  return {};
}

// The order of the roads matters. Path requests are PLAIN packets, so they must be caught before
// the broadcast road could pass them on as ordinary broadcasts. Local delivery comes before
// relaying, so a local destination needs no table lookup.
TransportResult Transport::handle_data(Packet p, InterfaceId iface, const Hash32& packet_hash,
                                       const Hash16& truncated) {
  // A copy, not a reference: p is moved into deliver_data on several roads while d is still passed
  // alongside it.
  const DestinationHash d = p.destination_hash;
  if (diag.enabled(DiagLevel::Trace))
    diag.log(DiagLevel::Trace, kTargetTransport, "handling data packet dest=<{}> iface={} hops={} data_len={}",
             d.hex(), label(iface), p.hops, p.payload.size());

  // A. Path requests.
  if (d == path_request_hash) return handle_path_request(p, iface);

  const bool from_local = is_local_client(iface);

  // B. PLAIN broadcasts.
  if (p.destination_type == DestinationType::PLAIN && p.transport_type == 0 && d != tunnel_synthesize_hash) {
    if (from_local) {
      diag.log(DiagLevel::Debug, kTargetTransport, "Plain broadcast from local client on {}, forwarding to all interfaces",
               label(iface));
      // A hop count equal to max_hops still goes out; only a larger one is dropped. The drop stops
      // just the forwarding, and the local delivery check below still runs.
      if (p.hops > config.max_hops) {
        diag.log_fields(DiagLevel::Debug, kTargetTransport, "Dropped broadcast packet, max hops exceeded", [&] {
          return std::vector<DiagField>{{"hops", std::to_string(p.hops)},
                                        {"max_hops", std::to_string(config.max_hops)}};
        });
        ++packets_dropped;
      } else if (auto bytes = packet_pack_to_vec(p)) {
        broadcast_except(*bytes, iface);
        ++packets_forwarded;
      }
    } else if (!local_client_interfaces.empty()) {
      if (diag.enabled(DiagLevel::Debug))
        diag.log(DiagLevel::Debug, kTargetTransport, "Plain broadcast from {} for <{}>, forwarding to local clients",
                 label(iface), d.hex());
      // A broadcast from the network goes to local clients only, not to other network interfaces.
      // The counter rises once per packet, however many clients receive it.
      if (auto bytes = packet_pack_to_vec(p)) {
        for (InterfaceId lc : local_client_interfaces)
          if (lc != iface) send_on_interface(lc, *bytes);
        ++packets_forwarded;
      }
    }
    if (is_local(d)) {
      storage->add_packet_hash(packet_hash);
      diag.trace_event("PKT_LOCAL", [&] {
        return std::vector<DiagField>{{"dst", d.hex()}, {"iface", label(iface)}, {"matched", "true"}};
      });
      deliver_data(std::move(p), d, iface, packet_hash, true);
    }
    // Ends the road even if nobody took the packet, so a PLAIN broadcast never reaches the link or
    // path table.
    return {};
  }

  // C. Local destinations.
  if (is_local(d)) {
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Data packet for <{}> delivered to local destination on {}",
               d.hex(), label(iface));
    deliver_data(std::move(p), d, iface, packet_hash, true);
    return {};
  }

  // D. Relaying.
  const LinkId link = as_link_id(d);
  // Either lookup may return null, and each use below tests for that. A path with 0 hops means the
  // destination sits behind a local client, which makes this node relay even with transport
  // disabled.
  const LinkTableEntry* link_entry = storage->get_link_table_entry(link);
  const PathEntry* path = storage->get_path(d);
  const bool relays = from_local || (path && path->hops == 0) ||
                      (link_entry && (is_local_client(link_entry->receiving_interface) ||
                                      is_local_client(link_entry->outbound_interface))) ||
                      config.transport_enabled;
  // Without both relaying and a validated link entry, a LINK packet is handed up locally, since
  // this node may be an end of that link, and it never tries the path table. Other packets go on
  // to the path table if this node relays, and are otherwise ignored without counting a drop.
  if (!relays || !(link_entry && link_entry->validated)) {
    if (p.destination_type == DestinationType::LINK) {
      storage->add_packet_hash(packet_hash);
      deliver_data(std::move(p), d, iface, packet_hash, false);
      return {};
    }
    if (!relays) return {};
  }

  const std::uint64_t t = now();
  if (link_entry && link_entry->validated) {
    InterfaceId out;
    // The arrival side gives the direction, and the hop count must match that side exactly. With
    // hops 2 and remaining_hops 3, a packet arriving on the outbound interface needs 3 and leaves
    // by the receiving one; one arriving on the receiving interface needs 2 and leaves by the
    // outbound one.
    if (iface == link_entry->outbound_interface) {
      if (p.hops != link_entry->remaining_hops) {
        diag.log(DiagLevel::Trace, kTargetTransport, "Dropped data packet, hop count mismatch (remaining_hops)");
        return {};
      }
      out = link_entry->receiving_interface;
    } else if (iface == link_entry->receiving_interface) {
      if (p.hops != link_entry->hops) {
        diag.log(DiagLevel::Trace, kTargetTransport, "Dropped data packet, hop count mismatch (taken hops)");
        return {};
      }
      out = link_entry->outbound_interface;
    } else {
      if (diag.enabled(DiagLevel::Trace))
        diag.log(DiagLevel::Trace, kTargetTransport, "Dropped data packet for <{}> on {}, unknown link direction",
                 d.hex(), label(iface));
      return {};
    }
    // Stores the way in and out under the truncated hash before relaying, so the entry stands
    // whatever relay_packet returns.
    storage->insert_reverse_entry(truncated, ReverseEntry{t, iface, out});
    if (p.destination_type != DestinationType::LINK && !from_local) storage->add_packet_hash(packet_hash);
    if (diag.enabled(DiagLevel::Trace))
      diag.log(DiagLevel::Trace, kTargetTransport, "Data packet for <{}> forwarding via link table to {}", d.hex(),
               label(out));
    // The header is passed on as it came; only the path-table road below rewrites the addressing.
    return relay_packet(out, iface, p);
  }

  if (diag.enabled(DiagLevel::Trace))
    diag.log(DiagLevel::Trace, kTargetTransport, "Data packet for <{}> forwarding via path table", d.hex());
  // A missing path counts as a drop but not as an error, so the caller sees success.
  if (!path) {
    if (diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Cannot forward packet for <{}>, no path known, dropping", d.hex());
    diag.trace_event("PATH_LOOKUP", [&] { return std::vector<DiagField>{{"dst", d.hex()}, {"found", "false"}}; });
    diag.trace_event("PKT_DROP", [&] {
      return std::vector<DiagField>{{"dst", d.hex()},
                                    {"type", std::string(packet_type_name(p.packet_type))},
                                    {"hops", std::to_string(p.hops)},
                                    {"iface_in", label(iface)},
                                    {"reason", "no_path"}};
    });
    ++packets_dropped;
    return {};
  }
  // The fields are copied out first, and path is not read again after the storage writes below.
  const InterfaceId out = path->receiving_interface;
  const std::optional<Hash16> next_hop = path->next_hop;
  const std::uint8_t path_hops = path->hops;
  diag.trace_event("PATH_LOOKUP", [&] {
    return std::vector<DiagField>{
        {"dst", d.hex()}, {"found", "true"}, {"hops", std::to_string(path_hops)}, {"iface", label(out)}};
  });
  if (diag.enabled(DiagLevel::Debug))
    diag.log(DiagLevel::Debug, kTargetTransport, "Forwarding packet for <{}> from {} to {}, {} hops", d.hex(),
             label(iface), label(out), p.hops);
  diag.trace_event("PKT_FORWARD", [&] {
    return std::vector<DiagField>{{"dst", d.hex()},
                                  {"type", std::string(packet_type_name(p.packet_type))},
                                  {"hops", std::to_string(p.hops)},
                                  {"iface_in", label(iface)},
                                  {"iface_out", label(out)},
                                  {"next_hop", next_hop ? fmt_hex_bytes(*next_hop) : std::string("none")}};
  });
  // Use keeps a path alive: each forwarded packet moves its expiry to now plus the configured
  // seconds in milliseconds, so 60 gives t + 60000. Saturating arithmetic stops a huge setting
  // from wrapping into the past.
  storage->refresh_path_expiry(d, sat_add(t, sat_mul(config.path_expiry_secs, 1000)));
  storage->insert_reverse_entry(truncated, ReverseEntry{t, iface, out});
  diag.trace_event("REVERSE_ADD", [&] {
    return std::vector<DiagField>{
        {"pkt_hash", fmt_hex_bytes(truncated)}, {"in_iface", label(iface)}, {"out_iface", label(out)}};
  });
  // Must come before relay_packet, which sends p with whatever addressing it holds.
  address_for_path(p, path_hops, next_hop);
  return relay_packet(out, iface, p);
}

// Addresses the packet for its next leg. With path_hops 3 and a known next hop it carries that
// node's id; with path_hops 1, or no next hop, it goes out without one.
void Transport::address_for_path(Packet& p, std::uint8_t path_hops, const std::optional<Hash16>& next_hop) {
  if (path_hops > 1 && next_hop) {
    p.header_type = 1;
    p.transport_type = 1;
    p.transport_id = next_hop;
  } else {
    p.header_type = 0;
    p.transport_type = 0;
    // Clears the id that brought the packet here, so it does not travel on in a header without a
    // transport.
    p.transport_id.reset();
  }
}

}  // namespace orvim::reticulum
