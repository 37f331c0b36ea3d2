// Link packet handling of the protocol node: dispatch by packet type and
// context, the handshake packets, plain data, keep-alive, identify, close,
// channels with their proofs, requests and responses, and resource traffic.
// Every refusal is silent towards the peer and only a diagnostic here.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/node/protocol_node.hpp"
#include "reticulum-core/resource/incoming.hpp"
#include "reticulum-core/resource/outgoing.hpp"

namespace orvim::reticulum {

namespace {

// Turns packets addressed to a link into changes of link state, answers to the peer and entries in
// events_. Handlers find the link by id in links_, and those for encrypted contexts decrypt and
// parse before they report anything. A responder creates its link in handle_link_request and
// finishes in handle_rtt; an initiator finishes in handle_link_proof, which also passes on packet
// and resource proofs. Resource handlers move the transfer out of the link while they work on it
// and put it back as long as it goes on. A pointer to a link must not be used after remove_link.
std::vector<DiagField> link_field(const LinkId& id) { return {{"link", id.hex()}}; }

}  // namespace

// Announces are dropped without a log line. The link request handler gets no `now` and reads
// now_ms() itself. `raw` goes along where an id or a packet hash has to be taken over the packet
// as received.
void ProtocolNode::handle_link_packet(Packet& p, ByteSpan raw, std::uint64_t now, InterfaceId iface) {
  switch (p.packet_type) {
    case PacketType::Data: handle_link_data(p, raw, now); return;
    case PacketType::Announce: return;
    case PacketType::LinkRequest: handle_link_request(p, raw, iface); return;
    case PacketType::Proof: handle_link_proof(p, now, iface); return;
  }
}

// Only the initiator sends an RTT packet, so this does nothing on the responder. It ends the wait
// that handle_link_proof began when it set rtt_sent_at_ms; once rtt_confirmed is set, later calls
// return at once.
void ProtocolNode::confirm_rtt_by_traffic(const LinkId& id) {
  Link* link = link_mut(id);
  if (!link || !link->initiator || link->rtt_confirmed) return;
  link->rtt_confirmed = true;
  link->rtt_sent_at_ms.reset();
  diag().log(DiagLevel::Debug, kTargetLinkManagement, "Link <{}> RTT confirmed by inbound traffic", id.hex());
}

void ProtocolNode::handle_link_data(Packet& p, ByteSpan raw, std::uint64_t now) {
  const LinkId id = as_link_id(p.destination_hash);
  Link* link = link_mut(id);
  if (!link) {
    diag().log_fields(DiagLevel::Trace, kTargetLinkManagement, "Link data packet for unknown link, ignoring",
                      [&] { return link_field(id); });
    return;
  }
  // This has to come before the switch: handlers such as handle_plain_data and handle_channel
  // accept only Active links, so the very packet that shows the peer is back would otherwise be
  // dropped.
  if (link->state == LinkState::Stale) {
    link->state = LinkState::Active;
    // `now` is in milliseconds and the fields ending in _s are in whole seconds, so 12345 is
    // stored as 12.
    link->last_inbound_s = now / 1000;
    events_.emplace_back(node_event::LinkRecovered{id});
    diag().log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: recovered from stale",
                      [&] { return link_field(id); });
  }
  confirm_rtt_by_traffic(id);
  switch (p.context) {
    case PacketContext::Resource: handle_resource_part(id, p, now); return;
    case PacketContext::ResourceAdv: handle_resource_adv(id, p, now); return;
    case PacketContext::ResourceReq: handle_resource_req(id, p, now); return;
    case PacketContext::ResourceHmu: handle_resource_hmu(id, p, now); return;
    // The flag tells whose transfer ends: true cancels the one we are receiving, false the one we
    // are sending.
    case PacketContext::ResourceIcl: handle_resource_cancel(id, true, p.payload); return;
    case PacketContext::ResourceRcl: handle_resource_cancel(id, false, p.payload); return;
    case PacketContext::CacheRequest: handle_cache_request(id, p, now); return;
    case PacketContext::Request: handle_request(id, p, raw, now); return;
    case PacketContext::Response: handle_response(id, p, now); return;
    case PacketContext::Channel: handle_channel(id, p, raw, now); return;
    case PacketContext::Keepalive: handle_keepalive(id, p, now); return;
    case PacketContext::LinkIdentify: handle_identify(id, p, now); return;
    case PacketContext::LinkClose: handle_close(id, p); return;
    case PacketContext::Lrrtt: handle_rtt(id, p, now); return;
    // Contexts without a case of their own, None among them, are treated as application data.
    default: handle_plain_data(id, p, raw, now); return;
  }
}

// Delivers application data from an active link. The proof, if one is due, is sent before the data
// event is queued, and a missing key or a failed proof does not hold the data back.
void ProtocolNode::handle_plain_data(const LinkId& id, Packet& p, ByteSpan raw, std::uint64_t now) {
  Link* link = link_mut(id);
  if (!link) {
    diag().log_fields(DiagLevel::Trace, kTargetLinkManagement, "Data packet for unknown link, ignoring",
                      [&] { return link_field(id); });
    return;
  }
  if (link->state != LinkState::Active) {
    diag().log_fields(DiagLevel::Trace, kTargetLinkManagement, "Data packet for non-active link, ignoring",
                      [&] { return link_field(id); });
    return;
  }
  link->last_inbound_s = now / 1000;
  auto plain = link->decrypt(p.payload);
  if (!plain) {
    diag().log_fields(DiagLevel::Debug, kTargetLinkManagement, "Plain data packet decryption failed",
                      [&] { return link_field(id); });
    return;
  }
  // The hash covers the packet as received, not the plaintext, because the sender finds its
  // receipt by the hash of the packet it sent.
  const Hash32 h = link_packet_hash(raw);
  // PROVE_APP leaves the decision to the application and gives it the hash to prove; PROVE_NONE
  // sends nothing; every other value is answered with a proof right here.
  if (link->proof_strategy == static_cast<std::uint8_t>(ProofStrategy::PROVE_APP)) {
    events_.emplace_back(node_event::LinkProofRequested{id, h});
  } else if (link->proof_strategy != static_cast<std::uint8_t>(ProofStrategy::PROVE_NONE)) {
    // A key set for proofs goes before the link's own signing key. With neither, no proof is sent.
    // build_channel_proof chooses in the same order, so change both together.
    const SigningKey* key = link->proof_signing_key ? &*link->proof_signing_key
                            : link->own_signing_key  ? &*link->own_signing_key
                                                     : nullptr;
    if (key) {
      if (auto proof = link->build_signed_packet_proof(h, *key)) send_link_packet(id, std::move(*proof));
    }
  }
  events_.emplace_back(node_event::LinkDataReceived{id, std::move(*plain)});
}

// The responder answers a one-byte 0xFF probe with a keep-alive of its own. On the initiator an
// incoming keep-alive only renews last_inbound_s, which also stops the two ends from answering
// each other without end.
void ProtocolNode::handle_keepalive(const LinkId& id, Packet& p, std::uint64_t now) {
  Link* link = link_mut(id);
  if (!link) return;
  link->last_inbound_s = now / 1000;
  if (!link->active_or_stale() || p.payload.size() != 1 || link->initiator || p.payload[0] != 0xFF) return;
  if (auto ka = link->build_keepalive_packet()) send_link_packet(id, std::move(*ka));
}

// Lets the initiator tell the responder who it is; that is why our own side must not be the
// initiator. The identity stored here is what handle_request later checks against an allow list.
void ProtocolNode::handle_identify(const LinkId& id, Packet& p, std::uint64_t now) {
  Link* link = link_mut(id);
  if (!link) return;
  auto& d = diag();
  if (link->initiator) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "LinkIdentify rejected: we are initiator",
                 [&] { return link_field(id); });
    return;
  }
  if (link->state != LinkState::Active) return;
  link->last_inbound_s = now / 1000;
  auto plain = link->decrypt(p.payload);
  if (!plain) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "LinkIdentify decryption failed",
                 [&] { return link_field(id); });
    return;
  }
  // The plaintext is a 64-byte public key followed by a 64-byte signature, 128 bytes exactly. The
  // two spans below point into `plain`, so it has to stay alive until the signature is checked.
  if (plain->size() != 128) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "LinkIdentify rejected: wrong plaintext length", [&] {
      return std::vector<DiagField>{{"link", id.hex()}, {"len", fmt::format("{}", plain->size())}};
    });
    return;
  }
  const ByteSpan pub = ByteSpan(*plain).first(64);
  const ByteSpan sig = ByteSpan(*plain).subspan(64, 64);
  auto identity = Identity::from_public_key_bytes(pub);
  if (!identity) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "LinkIdentify rejected: invalid public key", [&] {
      return std::vector<DiagField>{{"link", id.hex()}, {"e", std::string(message(identity.error()))}};
    });
    return;
  }
  // The signed bytes are the link id followed by the public key. With the id in them, a signature
  // made for one link does not verify on another.
  Bytes signed_data(id.bytes.begin(), id.bytes.end());
  signed_data.insert(signed_data.end(), pub.begin(), pub.end());
  if (!identity->verify(signed_data, sig)) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "LinkIdentify rejected: invalid signature",
                 [&] { return link_field(id); });
    return;
  }
  // The hash is taken before the identity is moved into the link, since the log line and the event
  // still need it.
  const Hash16 ih = identity->hash();
  d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "Link peer identified",
               [&] { return std::vector<DiagField>{{"link", id.hex()}, {"identity", fmt_hex_bytes(ih)}}; });
  link->set_remote_identity(std::move(*identity));
  events_.emplace_back(node_event::LinkIdentified{id, ih});
}

// Nothing happens unless process_close_packet accepts the payload. Then the link is removed first
// and on_link_closed told afterwards, so that call already finds the link gone.
void ProtocolNode::handle_close(const LinkId& id, Packet& p) {
  Link* link = link_mut(id);
  if (!link || !link->process_close_packet(p.payload)) return;
  diag().log(DiagLevel::Debug, kTargetLinkManagement, "Link <{}> closed by peer", id.hex());
  // Both values are copied because remove_link leaves `link` dangling, while on_link_closed still
  // needs them.
  const bool initiator = link->initiator;
  const DestinationHash d = link->destination_hash;
  remove_link(id);
  on_link_closed(id, LinkCloseReason::PeerClosed, initiator, d);
}

// ---------------------------------------------------------------------------
// Handshake.

void ProtocolNode::handle_link_request(Packet& p, ByteSpan raw, InterfaceId iface) {
  // Responder side of the first handshake step. A new request leaves a link in phase
  // PendingIncoming and a LinkRequest event; no proof is sent here. A repeated request is answered
  // only from a proof that is already stored.
  auto& d = diag();
  auto dit = destinations_.find(p.destination_hash);
  if (dit == destinations_.end() || !dit->second.accepts_links()) {
    d.log_fields(DiagLevel::Trace, kTargetLinkManagement, "Link request ignored, destination does not accept links",
                 [&] { return std::vector<DiagField>{{"dest", p.destination_hash.hex()}}; });
    return;
  }
  // The id depends on the request bytes alone, so a request sent again gives the same id and finds
  // the link made for the first one instead of creating a second.
  const LinkId id = link_id_from_request(raw);
  if (Link* existing = link_mut(id)) {
    // Not yet accepted (no proof stored) or past the handshake: nothing to
    // answer.
    if (existing->phase.kind != LinkPhase::Kind::PendingIncoming || !existing->proof_packet) {
      d.log_fields(DiagLevel::Trace, kTargetLinkManagement, "Link request ignored, link already exists",
                   [&] { return link_field(id); });
      return;
    }
    // The stored proof goes out on the interface the link is attached to, not on the one that
    // brought the duplicate. The copy keeps the bytes independent of the link while the transport
    // sends them.
    if (existing->attached_interface) {
      d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "Re-sending proof for duplicate link request",
                   [&] { return link_field(id); });
      const Bytes copy = *existing->proof_packet;
      transport_->send_on_interface(*existing->attached_interface, copy);
    } else {
      d.log_fields(DiagLevel::Warn, kTargetLinkManagement, "Cannot re-send proof: no attached interface",
                   [&] { return link_field(id); });
    }
    return;
  }
  auto mtu_entry = transport_->interface_mtus.find(iface);
  // `cap` says whether an MTU is known for the receiving interface. The 0 passed without one is
  // only a filler and must be read together with the flag.
  const bool cap = mtu_entry != transport_->interface_mtus.end();
  auto link = Link::from_request(p.payload, id, p.destination_hash, *rng_, cap, cap ? mtu_entry->second : 0);
  if (!link) {
    d.log_fields(DiagLevel::Warn, kTargetLinkManagement, "Dropped malformed link request, failed to parse",
                 [&] { return link_field(id); });
    return;
  }
  link->attached_interface = iface;
  link->hops = p.hops;
  // The responder's establishment timeout runs from the request, so a link
  // the application never accepts is dropped instead of kept forever.
  link->phase = LinkPhase::pending_incoming(now_ms());
  // The link is moved into the map here, so from this line on the local `link` must not be used;
  // what follows works with `id` and the packet.
  links_.emplace(id, std::move(*link));
  mark_link_touched(id);
  // Later packets of this link carry the link id in the destination hash field, so the transport
  // has to know the id as a local destination.
  transport_->local_destinations.insert(id.bytes);
  d.log(DiagLevel::Debug, kTargetLinkManagement, "Incoming link request <{}> for <{}> accepted on {}", id.hex(),
        p.destination_hash.hex(), transport_->label(iface));
  PeerKeys keys;
  // The payload starts with two 32-byte keys, X25519 at offset 0 and Ed25519 at offset 32. The
  // copies need 64 bytes, so they may run only once from_request has accepted the payload.
  std::memcpy(keys.x25519_public.data(), p.payload.data(), 32);
  std::memcpy(keys.ed25519_verifying.data(), p.payload.data() + 32, 32);
  events_.emplace_back(node_event::LinkRequest{id, p.destination_hash, keys});
}

// Three kinds of proof share this packet type. Packet proofs and resource proofs are sorted out
// first, because they belong to links past the handshake and the phase check below would refuse
// them. What remains must be the link proof that an initiator is waiting for.
void ProtocolNode::handle_link_proof(Packet& p, std::uint64_t now, InterfaceId iface) {
  auto& d = diag();
  const LinkId id = as_link_id(p.destination_hash);
  // Every packet proof on a link passes here: the hex text is made only when
  // the line is logged.
  if (d.enabled(DiagLevel::Debug))
    d.log(DiagLevel::Debug, kTargetLinkManagement, "handle_link_proof: link=<{}> context={} proof_len={} iface={}",
          id.hex(), p.context, p.payload.size(), iface);
  // 96 bytes are a 32-byte packet hash and a 64-byte signature. handle_packet_proof reads at fixed
  // offsets and relies on this size check.
  if (p.payload.size() == 96 && p.context == PacketContext::None) {
    handle_packet_proof(p);
    return;
  }
  if (p.context == PacketContext::ResourcePrf) {
    handle_resource_proof(p);
    return;
  }
  Link* link = link_mut(id);
  if (!link) {
    d.log(DiagLevel::Debug, kTargetLinkManagement,
          "handle_link_proof: link <{}> not found in self.links ({} links tracked)", id.hex(), links_.size());
    return;
  }
  // Once the link is established its phase is no longer PendingOutgoing, so a second copy of the
  // link proof ends here and cannot restart the RTT measurement.
  if (link->phase.kind != LinkPhase::Kind::PendingOutgoing) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "handle_link_proof: link <{}> phase={}, expected PendingOutgoing",
          id.hex(), link->phase.debug());
    return;
  }
  if (link->state != LinkState::Pending || !link->initiator) {
    d.log(DiagLevel::Debug, kTargetLinkManagement,
          "handle_link_proof: link <{}> state={} initiator={}, expected Pending+initiator", id.hex(),
          link_state_name(link->state), link->initiator);
    return;
  }
  link->attached_interface = iface;
  if (!link->validate_proof(p.payload)) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "handle_link_proof: link <{}> proof verification failed, closing",
          id.hex());
    // As in handle_close, what the close report needs is copied before remove_link makes the
    // pointer invalid.
    const bool initiator = link->initiator;
    const DestinationHash dest = link->destination_hash;
    remove_link(id);
    on_link_closed(id, LinkCloseReason::InvalidProof, initiator, dest);
    return;
  }
  // The time runs from the start stored in the phase, so it must be read before the phase is
  // replaced below. With at_ms 1000 and now 1250 the result is 250 ms, kept as 250000 us. A result
  // of 0 leaves rtt_us as it was.
  const std::uint64_t rtt_ms = sat_sub(now, link->phase.at_ms);
  if (rtt_ms > 0) link->rtt_us = sat_mul(rtt_ms, 1000);
  link->phase = LinkPhase::established();
  establishment_retries_.erase(id);
  link->update_keepalive_from_rtt(static_cast<double>(rtt_ms) / 1000.0);
  link->activated_at_s = now / 1000;
  link->last_inbound_s = now / 1000;
  d.log(DiagLevel::Debug, kTargetLinkManagement, "Link <{}> established with RTT {}ms", id.hex(), rtt_ms);
  // The value told to the peer is at least half a second: 250 ms is sent as 0.5, 800 ms as 0.8.
  // Our own keep-alive timing above uses the measured value without this floor.
  auto rtt = link->build_rtt_packet(*rng_, static_cast<double>(std::max<std::uint64_t>(rtt_ms, 500)) / 1000.0);
  if (rtt) {
    // The send time is noted only when there is a packet to send; confirm_rtt_by_traffic clears it
    // again. The event is queued before the send, and `link` is not touched after it.
    link->rtt_sent_at_ms = now;
    link->rtt_attempts = sat_inc(link->rtt_attempts);
    events_.emplace_back(node_event::LinkEstablished{id, true});
    send_link_packet(id, std::move(*rtt));
  } else {
    d.log(DiagLevel::Warn, kTargetLinkManagement,
          "handle_link_proof: link <{}> established but build_rtt_packet failed: {}", id.hex(),
          LinkError(LinkErrorKind::InvalidState).message());
    // The link counts as established even without an RTT packet, so the application gets the same
    // event as in the other branch.
    events_.emplace_back(node_event::LinkEstablished{id, true});
  }
}

// Last handshake step on the responder, which becomes established only with the initiator's RTT
// packet, while the initiator already is when it accepts the proof. If the packet cannot be
// processed, the function returns before it writes any of the times, the phase or the event.
void ProtocolNode::handle_rtt(const LinkId& id, Packet& p, std::uint64_t now) {
  Link* link = link_mut(id);
  if (!link || link->state != LinkState::Handshake || link->initiator) return;
  auto rtt = link->process_rtt_packet(p.payload, &diag());
  if (!rtt) return;
  link->update_keepalive_from_rtt(*rtt);
  link->activated_at_s = now / 1000;
  link->last_inbound_s = now / 1000;
  link->phase = LinkPhase::established();
  diag().log(DiagLevel::Debug, kTargetLinkManagement, "Link <{}> established (responder), RTT {:.3f}s", id.hex(), *rtt);
  // The flag is false on the responder and true on the initiator.
  events_.emplace_back(node_event::LinkEstablished{id, false});
}

// ---------------------------------------------------------------------------
// Channels and packet proofs.

std::optional<Bytes> ProtocolNode::build_channel_proof(const Link& link, const Hash32& packet_hash) {
  // Unlike handle_plain_data this does not look at proof_strategy: the sending channel marks a
  // message as delivered only when its proof arrives, so channel messages are proved whatever the
  // strategy says. Without a key, or when signing fails, the result is empty and the caller sends
  // nothing for that message.
  const SigningKey* key = link.proof_signing_key ? &*link.proof_signing_key
                          : link.own_signing_key  ? &*link.own_signing_key
                                                  : nullptr;
  if (!key) {
    diag().log_fields(DiagLevel::Warn, kTargetLinkManagement, "link_mgr: channel proof skipped — no signing key",
                      [&] { return link_field(link.link_id); });
    return std::nullopt;
  }
  auto proof = link.build_signed_packet_proof(packet_hash, *key);
  if (!proof) {
    diag().log_fields(DiagLevel::Warn, kTargetLinkManagement, "link_mgr: channel proof build failed", [&] {
      return std::vector<DiagField>{{"hash", fmt_hex_bytes(packet_hash)},
                                    {"link", link.link_id.hex()},
                                    {"error", LinkError(LinkErrorKind::InvalidState).message()}};
    });
    return std::nullopt;
  }
  diag().log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: channel proof generated", [&] {
    return std::vector<DiagField>{{"hash", fmt_hex_bytes(packet_hash)},
                                  {"link", link.link_id.hex()},
                                  {"proof_len", fmt::format("{}", proof->size())}};
  });
  return proof;
}

// Takes one channel packet and may deliver several messages. If 5 is expected and 6 comes first, 6
// is buffered without event or proof; when 5 arrives it is delivered at once, and the drain below
// then delivers 6, so the application sees them in order.
void ProtocolNode::handle_channel(const LinkId& id, Packet& p, ByteSpan raw, std::uint64_t now) {
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link) {
    d.log_fields(DiagLevel::Trace, kTargetLinkManagement, "Channel packet for unknown link, ignoring",
                 [&] { return link_field(id); });
    return;
  }
  if (link->state != LinkState::Active) {
    d.log_fields(DiagLevel::Trace, kTargetLinkManagement, "Channel packet for non-active link, ignoring",
                 [&] { return link_field(id); });
    return;
  }
  link->last_inbound_s = now / 1000;
  auto plain = link->decrypt(p.payload);
  if (!plain) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "Channel packet decryption failed",
                 [&] { return link_field(id); });
    return;
  }
  // The channel is created with the first packet that needs it, from the link's current RTT
  // estimate.
  Channel& ch = link->channel_or_create(link->rtt_estimate_ms(), &d);
  const Hash32 h = link_packet_hash(raw);
  // Proofs are collected and sent at the very end, after the last use of `link` and `ch`, so
  // sending cannot disturb the references the loop below works with.
  std::vector<Bytes> proofs;
  bool ring_full = false;
  // The packet hash goes in with the message because a buffered one is proved only later, when its
  // own packet is long gone; the drain reads it back from the slot.
  auto r = ch.receive(*plain, h, &d);
  if (r) {
    switch (r->kind) {
      case ReceiveKind::Delivered: {
        Envelope& e = *r->envelope;
        d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: channel message received (in-order)", [&] {
          return std::vector<DiagField>{{"seq", fmt::format("{}", e.sequence)},
                                        {"msgtype", fmt::format("{}", e.msgtype)},
                                        {"len", fmt::format("{}", e.payload.size())}};
        });
        // This event must be queued before the drain, whose messages follow this one in sequence.
        // The payload is moved, so the log line above has to read its length first.
        events_.emplace_back(node_event::MessageReceived{id, e.msgtype, e.sequence, std::move(e.payload)});
        if (auto pr = build_channel_proof(*link, h)) proofs.push_back(std::move(*pr));
        break;
      }
      case ReceiveKind::Buffered:
        d.log(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: channel message buffered (out-of-order)");
        break;
      // A repeat suggests that the earlier proof did not arrive, so it is proved again, but no
      // second event goes to the application.
      case ReceiveKind::Duplicate:
        if (auto pr = build_channel_proof(*link, h)) proofs.push_back(std::move(*pr));
        break;
      case ReceiveKind::Replaced: break;
    }
  } else if (r.error() == ChannelError::RxRingFull) {
    ring_full = true;
  } else {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: channel receive failed",
                 [&] { return std::vector<DiagField>{{"e", std::string(variant_name(r.error()))}}; });
  }
  // The drain runs after every outcome, errors included; with nothing ready the loop does nothing.
  for (RxSlot& s : ch.drain_ready()) {
    events_.emplace_back(
        node_event::MessageReceived{id, s.envelope.msgtype, s.envelope.sequence, std::move(s.envelope.payload)});
    if (auto pr = build_channel_proof(*link, s.packet_hash)) proofs.push_back(std::move(*pr));
  }
  if (ring_full) {
    ++rx_full_dropped_;
    const std::uint64_t elapsed = sat_sub(now, rx_full_warned_at_ms_);
    // The first drop is logged at once, later ones at most every 5000 ms with a running count.
    // After a warning at 10000, drops at 12000 and 14000 are only counted, and one at 15000 logs 3
    // messages in 5s. Both counters belong to the node, so drops on different links add up.
    if (rx_full_warned_at_ms_ == 0 || elapsed >= 5000) {
      d.log(DiagLevel::Warn, kTargetLinkManagement,
            "link_mgr: channel rx_ring full — {} messages dropped in last {}s (cap={})", rx_full_dropped_,
            elapsed / 1000, kRxRingLimit);
      rx_full_dropped_ = 0;
      rx_full_warned_at_ms_ = now;
    }
  }
  for (const auto& pr : proofs) send_link_packet(id, pr);
}

// Matches a peer's proof to the receipt of a packet we sent. Receipts are keyed by the first 16
// bytes of the packet hash, while the signature is checked against the full hash in the receipt.
// The caller has already made sure of 96 payload bytes.
void ProtocolNode::handle_packet_proof(Packet& p) {
  auto& d = diag();
  const LinkId id = as_link_id(p.destination_hash);
  Hash16 truncated{};
  std::memcpy(truncated.data(), p.payload.data(), 16);
  d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: data proof received", [&] {
    return std::vector<DiagField>{{"proof_hash", fmt_hex_bytes(ByteSpan(p.payload).first(32))},
                                  {"truncated", fmt_hex_bytes(truncated)},
                                  {"link", id.hex()},
                                  {"receipts", fmt::format("{}", link_receipts_.size())}};
  });
  // The receipt is only looked at here and taken out after the link and the signature have
  // matched. A proof that fails either check therefore leaves it in place for the right one.
  const LinkReceipt* it = link_receipts_.find(truncated);
  if (!it) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: data proof — no matching receipt", [&] {
      return std::vector<DiagField>{{"receipts", fmt::format("{}", link_receipts_.size())}};
    });
    return;
  }
  // One receipt table serves all links, so a hash that is found may still belong to another link.
  if (it->link_id != id) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: data proof — link_id mismatch");
    return;
  }
  Link* link = link_mut(id);
  if (!link || !link->validate_packet_proof(p.payload, it->packet_hash)) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: data proof — signature validation failed");
    return;
  }
  confirm_rtt_by_traffic(id);
  // Taking the receipt moves it out of the table, so `it` must not be used from here on. A second
  // copy of the same proof finds no receipt and gives no second event.
  const std::optional<LinkReceipt> taken = link_receipts_.take(truncated);
  if (!taken) return;
  const LinkReceipt& receipt = *taken;
  d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: data proof validated — delivered", [&] {
    return std::vector<DiagField>{{"receipts", fmt::format("{}", link_receipts_.size())}};
  });
  const std::uint64_t now = now_ms();
  link = link_mut(id);
  // 500 ms stands in for the estimate when the link can no longer be found.
  const std::uint64_t rtt = link ? link->rtt_estimate_ms() : 500;
  // Only receipts of channel messages have a sequence to mark in the channel; the delivery event
  // below is queued for plain packets as well.
  if (receipt.channel && link && link->channel) link->channel->mark_delivered(receipt.sequence, now, rtt, &d);
  events_.emplace_back(node_event::LinkDeliveryConfirmed{id, receipt.packet_hash});
}

// ---------------------------------------------------------------------------
// Requests and responses.

void ProtocolNode::handle_request(const LinkId& id, Packet& p, ByteSpan raw, std::uint64_t now) {
  // Reads a MessagePack array of timestamp, path hash and data, then checks handler, destination
  // and policy in that order. Nothing is answered here: a request that passes becomes an event,
  // and one that does not ends in a log line at most.
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link || link->state != LinkState::Active) return;
  link->last_inbound_s = now / 1000;
  auto plain = link->decrypt(p.payload);
  if (!plain) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "Request packet decryption failed",
                 [&] { return link_field(id); });
    return;
  }
  // The id is not part of the request. It comes from the hash of the packet as received, and the
  // response carries it back so that the asking side can find its pending entry.
  const Hash16 request_id = Packet::truncated_hash(raw);
  auto refuse = [&](const char* msg) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, msg, [&] { return link_field(id); });
  };
  ByteReader in(*plain);
  std::uint8_t header = 0;
  // 0x93 is the MessagePack header of an array with exactly three elements.
  if (!in.read_u8(header) || header != 0x93) return refuse("Request: invalid array header");
  double requested_at = 0;
  // The timestamp is only passed on to the handler; any float will do.
  if (!mp::read_float(in, requested_at)) return refuse("Request: invalid timestamp");
  ByteSpan path_hash;
  if (!mp::read_bin(in, path_hash)) return refuse("Request: invalid path_hash");
  if (path_hash.size() != 16) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "Request: path_hash wrong length", [&] {
      return std::vector<DiagField>{{"link", id.hex()}, {"len", fmt::format("{}", path_hash.size())}};
    });
    return;
  }
  ByteSpan value;
  if (!mp::raw_value(in, value)) return refuse("Request: invalid data value");
  Bytes data;
  // The value is passed on still encoded. A lone nil, the byte C0, becomes empty data, whereas an
  // empty binary, C4 00, stays as two bytes, so the handler can tell the two apart.
  if (!(value.size() == 1 && value[0] == 0xC0)) data.assign(value.begin(), value.end());
  Hash16 ph{};
  std::memcpy(ph.data(), path_hash.data(), 16);
  auto h = request_handlers_.find(ph);
  if (h == request_handlers_.end()) {
    d.log_fields(DiagLevel::Trace, kTargetLinkManagement, "Request: no handler for path_hash, dropping", [&] {
      return std::vector<DiagField>{{"link", id.hex()}, {"path_hash", fmt_hex_bytes(ph)}};
    });
    return;
  }
  // A handler is registered for one destination. The same path asked for over a link to another
  // destination is refused.
  if (h->second.destination_hash != link->destination_hash) return refuse("Request: destination mismatch, dropping");
  switch (h->second.policy.kind) {
    case RequestPolicy::Kind::AllowNone:
      d.log_fields(DiagLevel::Trace, kTargetLinkManagement, "Request: AllowNone policy, dropping",
                   [&] { return link_field(id); });
      return;
    case RequestPolicy::Kind::AllowAll: break;
    case RequestPolicy::Kind::AllowList: {
      const auto& allowed = h->second.policy.allowed;
      // An allow list needs a peer that has identified itself on this link through
      // handle_identify; without a stored identity the request is refused whatever the list holds.
      if (!link->remote_identity ||
          std::find(allowed.begin(), allowed.end(), link->remote_identity->hash()) == allowed.end())
        return refuse("Request: identity not in allow list, dropping");
      break;
    }
  }
  events_.emplace_back(node_event::RequestReceived{id, request_id, h->second.path, ph, std::move(data), requested_at});
}

// Reads a two-element array, 0x92, of request id and value. Unlike in handle_request, a nil value
// is kept as its one encoded byte.
void ProtocolNode::handle_response(const LinkId& id, Packet& p, std::uint64_t now) {
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link || link->state != LinkState::Active) return;
  link->last_inbound_s = now / 1000;
  auto plain = link->decrypt(p.payload);
  auto refuse = [&](const char* msg) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, msg, [&] { return link_field(id); });
  };
  if (!plain) return refuse("Response packet decryption failed");
  ByteReader in(*plain);
  std::uint8_t header = 0;
  if (!in.read_u8(header) || header != 0x92) return refuse("Response: invalid array header");
  ByteSpan rid;
  if (!mp::read_bin(in, rid)) return refuse("Response: invalid request_id");
  if (rid.size() != 16) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "Response: request_id wrong length", [&] {
      return std::vector<DiagField>{{"link", id.hex()}, {"len", fmt::format("{}", rid.size())}};
    });
    return;
  }
  ByteSpan value;
  if (!mp::raw_value(in, value)) return refuse("Response: invalid response data");
  Hash16 request_id{};
  std::memcpy(request_id.data(), rid.data(), 16);
  auto it = pending_requests_.find(request_id);
  // The id alone is not enough: the response has to come over the link that carried the request.
  if (it == pending_requests_.end() || it->second.link_id != id) {
    d.log_fields(DiagLevel::Trace, kTargetLinkManagement, "Response: no pending request found, ignoring", [&] {
      return std::vector<DiagField>{{"link", id.hex()}, {"request_id", fmt_hex_bytes(request_id)}};
    });
    return;
  }
  // The entry goes before the event is queued, so a second response with the same id finds nothing
  // and is ignored.
  pending_requests_.erase(it);
  events_.emplace_back(node_event::ResponseReceived{id, request_id, Bytes(value.begin(), value.end())});
}

// Restarts the clock of each request still pending on this link. handle_resource_adv and
// handle_resource_part call it, so the time a transfer takes does not count as time without an
// answer. It walks through the requests of all links.
void ProtocolNode::refresh_pending_requests(const LinkId& id, std::uint64_t now) {
  for (auto& [_, r] : pending_requests_)
    if (r.link_id == id) r.requested_at_ms = now;
}

// ---------------------------------------------------------------------------
// Resources.

void ProtocolNode::start_incoming_resource(Link& link, const ResourceAdvertisement& adv, std::uint64_t now) {
  // Accepts an advertisement and asks for the first parts. The request packet is built before the
  // resource is stored in the link, so when either step fails the link stays free and a later
  // advertisement can start again.
  auto& d = diag();
  // An MTU of 500 leaves 464 bytes per part. The comparison keeps the unsigned subtraction from
  // wrapping when the MTU is 36 or less.
  const std::uint64_t sdu = link.mtu > 36 ? link.mtu - 36 : 0;
  auto r = IncomingResource::from_advertisement(adv, link.mdu(), sdu, now, max_resource_size_, &d);
  if (!r) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Failed to create IncomingResource: {}",
          resource_error_message(r.error()));
    return;
  }
  auto packet = link.build_data_packet(r->second, PacketContext::ResourceReq, *rng_);
  if (!packet) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Failed to build REQ packet: {}",
          LinkError(LinkErrorKind::InvalidState).message());
    return;
  }
  // `r` holds the new resource and the bytes of its first request. The hash is copied now because
  // the resource moves into the link below and the event still needs it.
  const Hash32 h = r->first.hash;
  r->first.open_while_receiving(link, tasks_);
  link.set_incoming_resource(std::make_unique<IncomingResource>(std::move(r->first)));
  link.last_outbound_s = now / 1000;
  const LinkId id = link.link_id;
  send_link_packet(id, std::move(*packet));
  events_.emplace_back(node_event::ResourceTransferStarted{id, h, false});
}

// A link receives one resource at a time. A running transfer or an advertisement that still waits
// for the application blocks a new one, except that a repeat of the running one is answered.
void ProtocolNode::handle_resource_adv(const LinkId& id, Packet& p, std::uint64_t now) {
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link || link->state != LinkState::Active) return;
  link->last_inbound_s = now / 1000;
  if (link->incoming_resource || link->pending_advertisement) {
    // The sender repeats its advertisement only when our request did not
    // reach it: answer a repeat of the running transfer with the last
    // request, or a single lost request would fail the whole transfer.
    IncomingResource* in = link->incoming_resource.get();
    // With only a pending advertisement there is no resource and no request to repeat, so the
    // packet falls through to the ignoring line below.
    if (in && in->last_request) {
      if (auto plain = link->decrypt(p.payload)) {
        auto adv = ResourceAdvertisement::unpack(*plain);
        if (adv && adv->hash == in->hash) {
          d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource ADV repeated, re-sending last request");
          if (auto packet = link->build_data_packet(*in->last_request, PacketContext::ResourceReq, *rng_)) {
            link->last_outbound_s = now / 1000;
            send_link_packet(id, std::move(*packet));
          }
          return;
        }
      }
    }
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource ADV on link with active resource, ignoring");
    return;
  }
  auto plain = link->decrypt(p.payload);
  if (!plain) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource ADV decryption failed");
    return;
  }
  auto adv = ResourceAdvertisement::unpack(*plain);
  if (!adv) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource ADV parse failed");
    return;
  }
  // AcceptNone drops the advertisement, AcceptApp keeps it in the link and asks the application,
  // and every other strategy starts the transfer at once.
  if (link->resource_strategy == resource_strategy::AcceptNone) {
    d.log(DiagLevel::Trace, kTargetLinkManagement, "Resource ADV rejected (strategy=AcceptNone)");
  } else if (link->resource_strategy == resource_strategy::AcceptApp) {
    // The event copies its fields before the advertisement is moved into the link on the next
    // line; swapping the two would read a moved-from object.
    events_.emplace_back(node_event::ResourceAdvertised{id, adv->hash, adv->transfer_size, adv->data_size});
    link->set_pending_advertisement(std::move(*adv));
  } else {
    start_incoming_resource(*link, *adv, now);
  }
  refresh_pending_requests(id, now);
}

// Feeds one part to the running transfer and acts on the outcome. The part is not decrypted here,
// as the transfer is opened as a whole by assemble.
void ProtocolNode::handle_resource_part(const LinkId& id, Packet& p, std::uint64_t now) {
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link || link->state != LinkState::Active) return;
  link->last_inbound_s = now / 1000;
  // The resource is taken out so that it and the link can be used side by side. Each outcome
  // except Complete has to put it back, or the transfer would be lost without an event.
  std::unique_ptr<IncomingResource> in = std::move(link->incoming_resource);
  if (!in) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource data but no incoming resource");
    return;
  }
  in->set_diagnostics(&d);
  // The map hash computed beside the packet hash serves if it was taken
  // over these very bytes under this transfer's salt: the transport handed
  // on this packet under that frame's packet hash (comparing the bytes
  // instead would be one more pass over the whole part).
  const MapHash* known = nullptr;
  if (known_part_hash_ && known_part_hash_->delivered && known_part_hash_->salt == in->random_hash &&
      known_part_hash_->payload.size() == p.payload.size())
    known = &known_part_hash_->hash;
  // The payload is moved away here, so the size comparison above has to come first. `known` stays
  // null when no matching map hash is at hand.
  PartOutcome o = in->receive_part(std::move(p.payload), now, known);
  switch (o.kind) {
    case PartOutcomeKind::Nothing: link->set_incoming_resource(std::move(in)); break;
    case PartOutcomeKind::Request: {
      auto packet = link->build_data_packet(o.request, PacketContext::ResourceReq, *rng_);
      // The progress event reads the resource through this reference and is built before the
      // pointer is handed back. It is queued even if the request packet could not be built.
      const IncomingResource& r = *in;
      events_.emplace_back(
          node_event::ResourceProgress{id, r.hash, r.progress(), r.transfer_size, r.data_size, false});
      link->set_incoming_resource(std::move(in));
      if (packet) {
        link->last_outbound_s = now / 1000;
        send_link_packet(id, std::move(*packet));
      } else {
        d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource REQ packet build failed on link {}: {}", id.hex(),
              LinkError(LinkErrorKind::InvalidState).message());
      }
      break;
    }
    // The resource is not put back, whether assembly works or not, so it is freed on leaving and
    // the link can take the next advertisement.
    case PartOutcomeKind::Complete: {
      auto assembled = in->assemble(*link, tasks_);
      if (assembled) {
        auto proof = in->build_proof();
        if (!proof) {
          d.log(DiagLevel::Debug, kTargetLinkManagement, "Failed to build resource proof: {}",
                resource_error_message(proof.error()));
        } else if (auto packet = link->build_plain_proof_packet(*proof, PacketContext::ResourcePrf)) {
          // The proof packet is kept under its own packet hash, so handle_cache_request can send
          // it again if it is lost on the way, without repeating the transfer.
          link->cache_proof(Packet::hash(*packet), *packet);
          link->last_outbound_s = now / 1000;
          send_link_packet(id, std::move(*packet));
        }
        // The data is reported even if the proof could not be built, since assembly has already
        // succeeded at this point.
        events_.emplace_back(node_event::ResourceCompleted{id, in->hash, std::move(assembled->data),
                                                           std::move(assembled->metadata), false, in->segment_index,
                                                           in->total_segments});
      } else {
        d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource assembly failed: {}",
              resource_error_message(assembled.error()));
        events_.emplace_back(node_event::ResourceFailed{id, in->hash, assembled.error(), false});
      }
      break;
    }
    case PartOutcomeKind::NotMatched:
      link->set_incoming_resource(std::move(in));
      d.log(DiagLevel::Trace, kTargetLinkManagement, "Received resource part with no matching hash");
      break;
  }
  refresh_pending_requests(id, now);
}

// Answers the receiver's request with the parts it asks for. Decryption and the check for a
// transfer come before the resource is taken out, so those early returns leave the link as it was.
void ProtocolNode::handle_resource_req(const LinkId& id, Packet& p, std::uint64_t now) {
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link || link->state != LinkState::Active) return;
  link->last_inbound_s = now / 1000;
  auto plain = link->decrypt(p.payload);
  if (!plain) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource REQ decryption failed");
    return;
  }
  if (!link->outgoing_resource) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource REQ but no outgoing resource");
    return;
  }
  std::unique_ptr<OutgoingResource> out = std::move(link->outgoing_resource);
  auto packets = out->handle_request(*plain, *link, *rng_, now);
  // These values are copied while `out` still owns the resource; after it goes back to the link
  // the pointer is empty and the event could not read them.
  const float progress = out->progress();
  const bool moving = out->status == ResourceStatus::Transferring || out->status == ResourceStatus::AwaitingProof;
  const Hash32 h = out->hash;
  const std::uint64_t t = out->ciphertext.view.size();
  const std::uint64_t ds = out->data_size;
  // The resource goes back before the result is checked, so a request that cannot be handled
  // leaves the transfer running.
  link->set_outgoing_resource(std::move(out));
  if (!packets) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource handle_request failed: {}",
          resource_error_message(packets.error()));
    return;
  }
  // Progress is reported only below 1.0. Having sent all parts is not the end for the sender:
  // completion is reported by handle_resource_proof when the receiver's proof arrives.
  if (moving && progress < 1.0f) events_.emplace_back(node_event::ResourceProgress{id, h, progress, t, ds, true});
  send_link_packets(id, std::move(*packets));
  // The link is looked up again instead of trusting the old pointer across the send.
  if (Link* l = link_mut(id)) l->last_outbound_s = now / 1000;
}

// Gives the running transfer a further piece of its hash map and sends the request that results
// from it. An update that cannot be processed is only logged, and the transfer stays in the link.
void ProtocolNode::handle_resource_hmu(const LinkId& id, Packet& p, std::uint64_t now) {
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link || link->state != LinkState::Active) return;
  link->last_inbound_s = now / 1000;
  auto plain = link->decrypt(p.payload);
  if (!plain) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource HMU decryption failed");
    return;
  }
  std::unique_ptr<IncomingResource> in = std::move(link->incoming_resource);
  if (!in) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource HMU but no incoming resource");
    return;
  }
  in->set_diagnostics(&d);
  auto req = in->handle_hashmap_update(*plain);
  // Put back before `req` is checked, so both the failure and the success path leave the transfer
  // in place.
  link->set_incoming_resource(std::move(in));
  if (!req) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource HMU processing failed: {}",
          resource_error_message(req.error()));
    return;
  }
  if (auto packet = link->build_data_packet(*req, PacketContext::ResourceReq, *rng_)) {
    link->last_outbound_s = now / 1000;
    send_link_packet(id, std::move(*packet));
  }
}

// Ends an outgoing transfer. The resource is moved out of the link and not put back, so it is
// freed on return, after its hash has gone into the event.
void ProtocolNode::handle_resource_proof(Packet& p) {
  auto& d = diag();
  const LinkId id = as_link_id(p.destination_hash);
  Link* link = link_mut(id);
  if (!link) return;
  std::unique_ptr<OutgoingResource> out = std::move(link->outgoing_resource);
  if (!out) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource proof but no outgoing resource");
    return;
  }
  if (auto r = out->validate_proof(p.payload); !r) {
    d.log(DiagLevel::Debug, kTargetLinkManagement, "Resource proof validation failed: {}",
          resource_error_message(r.error()));
    events_.emplace_back(node_event::ResourceFailed{id, out->hash, r.error(), true});
  } else {
    // The data is left empty and the metadata unset because the sending side already has both; the
    // `true` marks the transfer as outgoing.
    events_.emplace_back(node_event::ResourceCompleted{id, out->hash, {}, std::nullopt, true, 1, 1});
  }
}

// Sends a resource proof again for a peer that missed it. The payload is the plain 32-byte hash of
// the proof packet, the key under which handle_resource_part stored it; an unknown hash is only
// logged.
void ProtocolNode::handle_cache_request(const LinkId& id, Packet& p, std::uint64_t now) {
  auto& d = diag();
  Link* link = link_mut(id);
  if (!link) return;
  link->last_inbound_s = now / 1000;
  if (p.payload.size() != 32) {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "CacheRequest with invalid length", [&] {
      return std::vector<DiagField>{{"link", id.hex()}, {"len", fmt::format("{}", p.payload.size())}};
    });
    return;
  }
  Hash32 h{};
  std::memcpy(h.data(), p.payload.data(), 32);
  if (const Bytes* cached = link->cached_proof(h)) {
    link->last_outbound_s = now / 1000;
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "Re-sending cached resource proof",
                 [&] { return link_field(id); });
    const Bytes copy = *cached;
    send_link_packet(id, copy);
  } else {
    d.log_fields(DiagLevel::Debug, kTargetLinkManagement, "CacheRequest for unknown hash",
                 [&] { return std::vector<DiagField>{{"link", id.hex()}, {"hash", fmt_hex_bytes(h)}}; });
  }
}

// Ends a transfer at the peer's wish. The decrypted payload must be the full 32-byte hash of the
// running transfer, so a late cancel for an earlier one does not stop its successor.
void ProtocolNode::handle_resource_cancel(const LinkId& id, bool incoming, ByteSpan data) {
  Link* link = link_mut(id);
  if (!link) return;
  const Hash32* h = nullptr;
  if (incoming && link->incoming_resource) h = &link->incoming_resource->hash;
  if (!incoming && link->outgoing_resource) h = &link->outgoing_resource->hash;
  if (!h) return;
  auto plain = link->decrypt(data);
  if (!plain || plain->size() != 32 || !std::equal(plain->begin(), plain->end(), h->begin())) return;
  // `h` points into the resource that is cleared next, so the event needs its own copy.
  const Hash32 hash = *h;
  if (incoming) {
    link->clear_incoming_resource();
  } else {
    link->clear_outgoing_resource();
  }
  // The last field of the event means outgoing, the opposite of `incoming`, hence the negation.
  events_.emplace_back(node_event::ResourceFailed{id, hash, ResourceError::Cancelled, !incoming});
}

}  // namespace orvim::reticulum
