// Inbound packet processing: the single entry for every received frame.
//
// Order of checks (each drop counts in packets_dropped and returns success):
//   1. packets_received += 1
//   2. IFAC: verify and strip on an IFAC interface; a tagged frame on any
//      other interface is dropped
//   3. packet_unpack (errors are returned, not counted as drops)
//   Failures of 2 and 3 also count in frames_undecodable.
//   4. hops + 1 (saturating; kept as received on local-client interfaces)
//   5. foreign transport id on a non-announce: drop
//   6. PLAIN/GROUP: announces dropped, others dropped beyond one hop
//   7. duplicate filter with its exemptions (keep-alives included), then remember the hash
//   8. dispatch by packet type
#include "reticulum-core/transport/transport.hpp"

namespace orvim::reticulum {

TransportResult Transport::handle_inbound(InterfaceId iface, ByteSpan raw_in, const Hash32* known_hash, Bytes* frame) {
  ++packets_received;

  ByteSpan raw = raw_in;
  if (auto it = ifac_states.find(iface); it != ifac_states.end()) {
    auto r = ifac_verify(it->second, raw_in);
    if (!r) {
      diag.log(DiagLevel::Trace, kTargetTransport, "Dropping packet: IFAC verification failed on iface {}",
               label(iface));
      ++packets_dropped;
      ++frames_undecodable;
      return {};
    }
    inbound_stripped_ = std::move(*r);
    raw = inbound_stripped_;
  } else if (!raw_in.empty() && (raw_in[0] & 0x80)) {
    diag.log(DiagLevel::Trace, kTargetTransport, "Dropping IFAC-tagged packet on non-IFAC iface {}", label(iface));
    ++packets_dropped;
    ++frames_undecodable;
    return {};
  }

  // The header alone: the payload is filled in once the packet is kept.
  const std::size_t head = !raw.empty() && (raw[0] & 0x40) ? kHeader2Size : kHeader1Size;
  auto parsed = packet_unpack(raw.first(std::min(head, raw.size())));
  if (!parsed) {
    ++frames_undecodable;
    return unexpected(TransportError::from(parsed.error()));
  }
  Packet p = std::move(*parsed);

  p.hops = sat_inc(p.hops);
  const bool from_local_client = is_local_client(iface);
  if (from_local_client) p.hops = static_cast<std::uint8_t>(p.hops - 1);

  const DestinationHash& d = p.destination_hash;
  if (diag.enabled(DiagLevel::Trace))
    diag.log(DiagLevel::Trace, kTargetTransport, "incoming packet ptype={} dest=<{}> iface={} hops={}",
             packet_type_name(p.packet_type), d.hex(), label(iface), p.hops);
  diag.trace_event("PKT_RX", [&] {
    return std::vector<DiagField>{{"iface", label(iface)},
                                  {"type", std::string(packet_type_name(p.packet_type))},
                                  {"dst", d.hex()},
                                  {"hops", std::to_string(p.hops)},
                                  {"len", std::to_string(raw.size())}};
  });

  if (p.transport_id && p.packet_type != PacketType::Announce && *p.transport_id != transport_id()) {
    if (diag.enabled(DiagLevel::Trace))
      diag.log(DiagLevel::Trace, kTargetTransport, "Dropped packet for <{}> on {}, transport ID mismatch", d.hex(),
               label(iface));
    ++packets_dropped;
    return {};
  }

  if (p.destination_type == DestinationType::GROUP || p.destination_type == DestinationType::PLAIN) {
    if (p.packet_type == PacketType::Announce) {
      if (diag.enabled(DiagLevel::Trace))
        diag.log(DiagLevel::Trace, kTargetTransport, "Dropped invalid PLAIN/GROUP announce for <{}> on {}", d.hex(),
                 label(iface));
      ++packets_dropped;
      return {};
    }
    if (p.hops > 1) {
      if (diag.enabled(DiagLevel::Trace))
        diag.log(DiagLevel::Trace, kTargetTransport, "Dropped PLAIN/GROUP packet for <{}> on {}, hops={}, not direct",
                 d.hex(), label(iface), p.hops);
      ++packets_dropped;
      return {};
    }
  }

  storage->prefetch_destination(d);
  const Hash32 packet_hash = known_hash != nullptr && raw.data() == raw_in.data() ? *known_hash : Packet::hash(raw);
  inbound_frame_ = raw;
  inbound_frame_hash_ = packet_hash;
  struct Forget {
    ByteSpan& frame;
    ~Forget() { frame = {}; }
  } forget{inbound_frame_};
  storage->prefetch_packet_hash(packet_hash, d);
  Hash16 truncated;
  std::copy_n(packet_hash.begin(), 16, truncated.begin());

  const LinkId as_link = as_link_id(d);
  const bool in_link_table = storage->get_link_table_entry(as_link) != nullptr;
  bool exempt = false;
  if (p.packet_type == PacketType::Announce && p.destination_type == DestinationType::SINGLE) exempt = true;
  if (from_local_client && in_link_table) exempt = true;
  if (from_local_client && p.packet_type == PacketType::LinkRequest) exempt = true;
  if (p.packet_type == PacketType::LinkRequest) {
    if (is_local(d)) exempt = true;
    else if (const PathEntry* path = storage->get_path(d); path && path->hops == 0) exempt = true;
  }
  if (p.context == PacketContext::CacheRequest) exempt = true;
  if (p.context == PacketContext::Lrproof && is_local(d)) exempt = true;
  // Every keep-alive of a link carries the same bytes; filtering the second
  // one as a duplicate would let an idle, healthy link go stale and close.
  if (p.context == PacketContext::Keepalive) exempt = true;

  if (!exempt && storage->has_packet_hash(packet_hash)) {
    if (p.context == PacketContext::Lrproof && diag.enabled(DiagLevel::Debug))
      diag.log(DiagLevel::Debug, kTargetTransport, "Dropped duplicate LRPROOF for <{}> on {}", d.hex(), label(iface));
    diag.trace_event("DEDUP_DROP", [&] {
      return std::vector<DiagField>{{"dst", d.hex()},
                                    {"iface", label(iface)},
                                    {"type", std::string(packet_type_name(p.packet_type))},
                                    {"context", std::string(packet_context_name(p.context))}};
    });
    ++packets_dropped;
    return {};
  }

  const bool lrproof = p.packet_type == PacketType::Proof && p.context == PacketContext::Lrproof;
  if (!in_link_table && !lrproof) storage->add_packet_hash(packet_hash);

  // Such a packet is delivered here without its frame, which nothing reads
  // after this, so the frame's buffer can carry the payload.
  const bool take_frame = frame != nullptr && frame->data() == raw.data() && frame->size() == raw.size() &&
                          transport_event::handled_by_received_hash(p) && is_local(d);
  if (take_frame) {
    frame->erase(frame->begin(), frame->begin() + static_cast<std::ptrdiff_t>(head));
    p.payload = std::move(*frame);
  } else {
    p.payload.assign(raw.begin() + static_cast<std::ptrdiff_t>(head), raw.end());
  }

  switch (p.packet_type) {
    case PacketType::Data: return handle_data(std::move(p), iface, packet_hash, truncated);
    case PacketType::Announce: return process_announce(std::move(p), iface, raw);
    case PacketType::LinkRequest: return handle_link_request(std::move(p), iface, raw, packet_hash, truncated);
    case PacketType::Proof: return handle_proof(std::move(p), iface, packet_hash);
  }
  return {};
}

}  // namespace orvim::reticulum
