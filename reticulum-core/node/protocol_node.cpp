// Protocol node: builder, entry points, link operations, announcing,
// interface events and output collection; see protocol_node.hpp.
#include "reticulum-core/node/protocol_node.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/resource/incoming.hpp"
#include "reticulum-core/resource/outgoing.hpp"

namespace orvim::reticulum {

namespace {

// Packets (or batches) at least this large have their hash passes handed to
// the task runner; below it the hand-over costs more than it saves.
constexpr std::size_t kSpreadHashesFrom = 64 * 1024;

// Wraps one name and value as the list that log_fields callbacks return.
std::vector<DiagField> field(std::string name, std::string value) { return {{std::move(name), std::move(value)}}; }

// The link id carried by an event, when it carries one.
LinkId* event_link_id(NodeEvent& e) {
  // The member test is made at compile time for each variant alternative, so a new event with a
  // link_id is picked up without a change here. The pointer leads into e, which lets
  // collect_output rewrite the id in place; it is valid only while e keeps the same alternative.
  return std::visit(
      [](auto& v) -> LinkId* {
        if constexpr (requires { v.link_id; }) {
          return &v.link_id;
        } else {
          return nullptr;
        }
      },
      e);
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a code.
// The return after it is reached only by a value outside the enumeration.
std::string_view kind_code(SendErrorKind k) {
  switch (k) {
    case SendErrorKind::NoPath: return "no_path";
    case SendErrorKind::TooLarge: return "too_large";
    case SendErrorKind::NoLink: return "no_link";
    case SendErrorKind::LinkFailed: return "link_failed";
    case SendErrorKind::Busy: return "busy";
    case SendErrorKind::PacingDelay: return "pacing_delay";
    case SendErrorKind::EncryptionFailed: return "encryption_failed";
  }
  return "no_path";
}

// PacingDelay is the one kind that uses ready_at_ms: a value of 1500 gives "pacing delay until
// 1500ms", a point in time and not a length of wait.
std::string SendError::message() const {
  switch (kind) {
    case SendErrorKind::NoPath: return "no path to destination";
    case SendErrorKind::TooLarge: return "data too large for single packet";
    case SendErrorKind::NoLink: return "no link available";
    case SendErrorKind::LinkFailed: return "link failed";
    case SendErrorKind::Busy: return "busy";
    case SendErrorKind::PacingDelay: return fmt::format("pacing delay until {}ms", ready_at_ms);
    case SendErrorKind::EncryptionFailed: return "encryption failed";
  }
  return "no path to destination";
}

// Text for people; the kind_code overload below gives the fixed identifiers for the same errors,
// so the two switches must be extended together.
std::string_view message(RequestError e) {
  switch (e) {
    case RequestError::LinkNotFound: return "link not found";
    case RequestError::LinkNotActive: return "link not active";
    case RequestError::PayloadTooLarge: return "payload exceeds link MDU";
    case RequestError::RequestNotFound: return "request not found";
    case RequestError::EncryptionFailed: return "packet encryption failed";
    case RequestError::EncodingFailed: return "msgpack encoding failed";
  }
  return "request not found";
}

std::string_view kind_code(RequestError e) {
  switch (e) {
    case RequestError::LinkNotFound: return "link_not_found";
    case RequestError::LinkNotActive: return "link_not_active";
    case RequestError::PayloadTooLarge: return "payload_too_large";
    case RequestError::RequestNotFound: return "request_not_found";
    case RequestError::EncryptionFailed: return "encryption_failed";
    case RequestError::EncodingFailed: return "encoding_failed";
  }
  return "request_not_found";
}

// Returns the enumerator's own spelling, which reannounce_on puts in its log line.
std::string_view announce_error_name(AnnounceError e) {
  switch (e) {
    case AnnounceError::PayloadTooShort: return "PayloadTooShort";
    case AnnounceError::NotAnnounce: return "NotAnnounce";
    case AnnounceError::InvalidPublicKey: return "InvalidPublicKey";
    case AnnounceError::InvalidSignature: return "InvalidSignature";
    case AnnounceError::HashMismatch: return "HashMismatch";
    case AnnounceError::SigningFailed: return "SigningFailed";
    case AnnounceError::NoIdentity: return "NoIdentity";
    case AnnounceError::WrongDirection: return "WrongDirection";
    case AnnounceError::OnlySingleCanAnnounce: return "OnlySingleCanAnnounce";
    case AnnounceError::PacketTooLarge: return "PacketTooLarge";
    case AnnounceError::DestinationNotFound: return "DestinationNotFound";
    case AnnounceError::ExplicitHashCannotAnnounce: return "ExplicitHashCannotAnnounce";
  }
  return "NotAnnounce";
}

// ---------------------------------------------------------------------------
// Building.

std::unique_ptr<ProtocolNode> ProtocolNodeBuilder::build(const Clock& clock, std::unique_ptr<Storage> storage,
                                                         std::unique_ptr<RandomSource> rng) {
  // This must come first, because generating an identity below draws from the random source.
  if (!rng) rng = std::make_unique<OsRandomSource>();
  Identity id = identity ? std::move(*identity) : Identity::generate(*rng);
  // Moving the identity out leaves a hollow object in the optional. Clearing it makes a second
  // build on the same builder generate a new identity instead of using the emptied one.
  identity.reset();
  auto t = std::make_unique<Transport>(config, clock, std::move(storage), std::move(id));
  std::unique_ptr<ProtocolNode> node(new ProtocolNode(std::move(t), std::move(rng), max_resource_size));
  // Needs the finished node: the responder reads the transport's identity and registers its
  // destination through the node.
  if (respond_to_probes) node->enable_probe_responder();
  return node;
}

ProtocolNode::ProtocolNode(std::unique_ptr<Transport> transport, std::unique_ptr<RandomSource> rng,
                           std::uint64_t max_resource_size)
    : transport_(std::move(transport)), max_resource_size_(max_resource_size), rng_(std::move(rng)) {}

ProtocolNode::~ProtocolNode() = default;

// Registers a probe destination under the node's own identity. Every fallible step comes before
// the first change to the node, so a failure logs a warning and leaves the node running without a
// responder.
void ProtocolNode::enable_probe_responder() {
  auto& d = diag();
  auto priv = transport_->identity.private_key_bytes();
  if (!priv) {
    d.log(DiagLevel::Warn, kTargetNode, "Cannot create probe destination: {}", message(priv.error()));
    return;
  }
  // The destination takes ownership of an identity while the transport keeps its own, so a second
  // one is rebuilt from the private key bytes.
  auto id = Identity::from_private_key_bytes(priv->view());
  if (!id) {
    d.log(DiagLevel::Warn, kTargetNode, "Cannot create probe destination: {}", message(id.error()));
    return;
  }
  auto dest = Destination::create(std::move(*id), Direction::IN, DestinationType::SINGLE, "rnstransport", {"probe"});
  if (!dest) {
    d.log(DiagLevel::Warn, kTargetNode, "Cannot create probe destination: {}", message(dest.error()));
    return;
  }
  // With this strategy handle_transport_event answers proof requests itself through prove_packet,
  // with no event to the application.
  dest->set_proof_strategy(ProofStrategy::PROVE_ALL);
  // Copied now because the destination is moved into the map on the next line, while the hash is
  // still needed for the lists and log lines below.
  const DestinationHash h = dest->hash();
  register_destination(std::move(*dest));
  probe_destination_ = h;
  management_destinations_.push_back(h);
  // The saturating sum keeps a clock value near the maximum from wrapping round to a deadline in
  // the past.
  next_management_announce_ms_ = sat_add(now_ms(), kProbeFirstAnnounceDelayMs);
  d.log(DiagLevel::Info, kTargetNode, "Probe responder at <{}> active", h.hex());
  d.log(DiagLevel::Info, kTargetNode, "[IDENTITY] probe_destination={} aspect=rnstransport.probe", h.hex());
}

// ---------------------------------------------------------------------------
// Entry points.

// A large frame that reads as a part of a resource this node is receiving
// needs two full hash passes before it can be placed: its packet hash (the
// transport's duplicate filter) and its map hash (which part it is). They
// do not depend on each other, so they run side by side; the transport and
// the part then use the results.
std::optional<Hash32> ProtocolNode::hash_part_beside(ByteSpan raw) {
  // Without a task runner there is nothing to run beside, and the caller gets no precomputed hash.
  // The size test also guarantees that the header bytes read below exist.
  if (tasks_ == nullptr || raw.size() < kSpreadHashesFrom) return std::nullopt;
  // Byte 0 holds the flags and byte 1 the hop count. When bit 0x40 is set, a 16-byte transport id
  // comes before the destination, which moves it from offset 2 to offset 18.
  const std::uint8_t flags = raw[0];
  const std::size_t at = (flags & 0x40) ? 18 : 2;  // the destination (the link id)
  // The low two bits are the packet type (0 is data) and the next two the destination type (3 is a
  // link). Flags 0x0C pass: 0x0C & 3 is 0, and 0x0C >> 2 is 3.
  const bool link_data = (flags & 0x03) == 0 && ((flags >> 2) & 0x03) == 3;
  // After the 16 address bytes comes one context byte, so the payload starts at at + 17. With a
  // short header that puts the context at index 18 and the payload at 19.
  if (!link_data || raw.size() < at + 17 || raw[at + 16] != PacketContext::Resource) return std::nullopt;
  LinkId id;
  std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(at), 16, id.bytes.begin());
  // Looked up directly and not through link_mut, because nothing is changed yet and the frame has
  // not passed the transport's checks.
  const auto it = links_.find(id);
  if (it == links_.end() || !it->second.incoming_resource ||
      it->second.incoming_resource->status != ResourceStatus::Transferring)
    return std::nullopt;
  // This is a view into the caller's frame and ends up in known_part_hash_, so that record must
  // not outlive the frame; handle_frame clears it before returning.
  const ByteSpan payload = raw.subspan(at + 17);
  const RandomHash4 salt = it->second.incoming_resource->random_hash;
  Hash32 packet_hash{};
  MapHash map_hash{};
  // Each job writes its own local and only reads shared data, so the two need no lock. They
  // capture by reference, which is why both must have finished when run_jobs returns.
  const std::function<void()> jobs[] = {
      [&] { packet_hash = Packet::hash(raw); },
      [&] { map_hash = resource_map_hash(payload, salt); },
  };
  run_jobs(tasks_, jobs);
  // The last field starts false and is set by deliver_local_packet once the transport has
  // delivered a packet under this very hash. Until then the map hash is not tied to a delivered
  // part.
  known_part_hash_ = KnownPartHash{payload, packet_hash, salt, map_hash, false};
  return packet_hash;
}

NodeOutput ProtocolNode::handle_packet(InterfaceId iface, ByteSpan bytes) { return handle_frame(iface, bytes, nullptr); }

// The frame goes down twice, as a view to read and as a pointer to its owning buffer. The span
// overload has no buffer to offer and passes null.
NodeOutput ProtocolNode::handle_packet(InterfaceId iface, Bytes&& frame) { return handle_frame(iface, frame, &frame); }

// Takes one frame through the transport and then collects what it caused. Local delivery happens
// inside collect_output and not inside handle_inbound, so the frame's bytes and known_part_hash_
// must stay valid across both calls.
NodeOutput ProtocolNode::handle_frame(InterfaceId iface, ByteSpan bytes, Bytes* frame) {
  const std::uint64_t undecodable_before = transport_->frames_undecodable;
  // An access code wraps the packet: the frame is not the packet then.
  const auto known = transport_->ifac_states.contains(iface) ? std::nullopt : hash_part_beside(bytes);
  // A rejected frame is only logged. The output is still collected, so events and sends already
  // queued by earlier work go out with this call.
  auto r = transport_->handle_inbound(iface, bytes, known ? &*known : nullptr, frame);
  if (!r) diag().log(DiagLevel::Trace, kTargetNode, "Failed to process incoming packet on {}: {}",
                     transport_->label(iface), r.error().message());
  NodeOutput out = collect_output();
  // Cleared only after collect_output, which is where the link code can use it, and before
  // returning, because its payload view points into the caller's bytes.
  known_part_hash_.reset();
  // Compares the transport's counter with its value before the call, so the flag speaks for this
  // frame alone and not for earlier ones.
  out.undecodable = transport_->frames_undecodable != undecodable_before;
  return out;
}

// Adds a destination or replaces the one with the same hash, then restores its stored ratchet
// keys. Replacing invalidates pointers obtained earlier from registered_destination for that hash.
void ProtocolNode::register_destination(Destination destination) {
  const DestinationHash h = destination.hash();
  // Read before the destination is moved into the map, like the hash above.
  const bool ratchets = destination.ratchets_enabled();
  // Only inbound destinations enter the transport's local set; an outbound one describes a remote
  // peer, whose packets are not for this node.
  if (destination.direction() == Direction::IN) transport_->local_destinations.insert(h.bytes);
  // emplace leaves an existing entry untouched, so without this erase a second registration would
  // silently keep the old destination.
  destinations_.erase(h);
  auto [it, _] = destinations_.emplace(h, std::move(destination));
  if (ratchets) {
    if (auto blob = transport_->storage->get_ratchet_keys(h)) {
      // A failed load is only logged: the destination stays registered with the ratchets it came
      // with.
      auto loaded = it->second.load_ratchets(*blob);
      if (!loaded)
        diag().log(DiagLevel::Warn, kTargetNode, "Failed to load persisted ratchet keys for <{}>: {}", h.hex(),
                   message(loaded.error()));
      // The next announce rotates to a fresh ratchet either way: the stored
      // keys may be old, and a destination announced before it was
      // registered keeps its last rotation time otherwise.
      it->second.reset_last_ratchet();
    }
  }
}

// Files the newest ratchet's public key as the known one for this destination, and saves the whole
// ratchet set only when it has changed, which spares a storage write on announces that did not
// rotate.
void ProtocolNode::store_ratchets_after_announce(Destination& d, const DestinationHash& h, std::uint64_t now) {
  if (d.ratchets_enabled() && !d.ratchets().empty())
    transport_->storage->store_known_ratchet(h, d.ratchets().front().public_key, now);
  if (d.ratchets_dirty()) {
    if (auto blob = d.serialize_ratchets()) transport_->storage->store_ratchet_keys(h, std::move(*blob));
    d.clear_ratchets_dirty();
  }
}

Result<NodeOutput, AnnounceError> ProtocolNode::announce_destination(const DestinationHash& h,
                                                                     std::optional<ByteSpan> app_data) {
  // Read once, so the announce and the stored ratchet carry the same time.
  const std::uint64_t now = now_ms();
  auto it = destinations_.find(h);
  if (it == destinations_.end()) return unexpected(AnnounceError::DestinationNotFound);
  // Passing no app_data makes the destination use its default data. Nothing is cached or sent
  // until the packet has also been packed, so both error returns below leave the storage as it
  // was.
  auto pkt = it->second.announce(app_data, *rng_, now);
  if (!pkt) return unexpected(pkt.error());
  auto raw = packet_pack_mtu(*pkt);
  if (!raw) return unexpected(AnnounceError::PacketTooLarge);
  // Answers to path requests repeat what the destination last announced.
  // Only data that made an announce is kept: data too large for one packet
  // would make every later answer and re-announce fail to pack.
  if (app_data) it->second.set_default_app_data(Bytes(app_data->begin(), app_data->end()));
  // The packed bytes are kept so the announce can be repeated later without being signed again.
  transport_->storage->cache_announce(h, *raw);
  transport_->broadcast(*raw);
  store_ratchets_after_announce(it->second, h, now);
  return collect_output();
}

NodeOutput ProtocolNode::reannounce_destinations() { return reannounce_on(std::nullopt); }

NodeOutput ProtocolNode::announce_on_interface(InterfaceId iface) { return reannounce_on(iface); }

// Announces every registered destination that may be announced, then replays cached announces of
// local clients. An empty argument means all interfaces. One destination failing does not stop the
// others.
NodeOutput ProtocolNode::reannounce_on(std::optional<InterfaceId> only) {
  const std::uint64_t now = now_ms();
  // A frame meant for one interface still enters the duplicate filter, so
  // its echo from that neighbour is dropped like that of a broadcast.
  auto emit = [&](ByteSpan raw) {
    if (!only) return transport_->broadcast(raw);
    transport_->storage->add_packet_hash(Packet::hash(raw));
    transport_->send_on_interface(*only, raw);
  };
  // Working from a copied list keeps the loop valid even if the filter callback changes the map,
  // and is why each hash is looked up again below. The list also tells the second loop which
  // destinations were already dealt with.
  std::vector<DestinationHash> hashes;
  for (const auto& [h, _] : destinations_) hashes.push_back(h);
  for (const auto& h : hashes) {
    // The filter returns true for a destination to leave out. It stays in the list, so the second
    // loop does not announce it from the cache either.
    if (announce_filter_ && announce_filter_(h)) continue;
    auto it = destinations_.find(h);
    // A destination with an explicit hash cannot be announced, so it is passed over here instead
    // of producing a warning on every call.
    if (it == destinations_.end() || it->second.explicit_hash()) continue;
    auto pkt = it->second.announce(std::nullopt, *rng_, now);
    if (!pkt) {
      diag().log(DiagLevel::Warn, kTargetNode, "Failed to re-announce <{}> on new interface: {}", h.hex(),
                 announce_error_name(pkt.error()));
      continue;
    }
    auto raw = packet_pack_mtu(*pkt);
    if (!raw) continue;
    transport_->storage->cache_announce(h, *raw);
    emit(*raw);
  }
  // These destinations belong to local clients and have no entry in destinations_ to sign with, so
  // the last announce they sent is repeated byte for byte.
  for (const auto& h : transport_->storage->list_local_client_destinations()) {
    if (std::find(hashes.begin(), hashes.end(), h) != hashes.end()) continue;
    const Bytes* cached = transport_->storage->get_cached_announce(h);
    if (!cached || cached->empty()) continue;
    diag().log(DiagLevel::Debug, kTargetNode, "Re-announcing cached local-client dest <{}> on interface recovery",
               h.hex());
    // emit can write to the same storage the pointer leads into, so the bytes are copied out
    // first.
    const Bytes copy = *cached;
    emit(copy);
  }
  return collect_output();
}

// Drops what the storage and the transport hold for the interface. The output is put together here
// without collect_output: it carries events and the next deadline, while actions and events still
// queued in the transport wait for the next collection.
NodeOutput ProtocolNode::handle_interface_down(InterfaceId iface) {
  auto& st = *transport_->storage;
  const auto removed = st.remove_paths_via_interface(iface);
  diag().log(DiagLevel::Debug, kTargetNode, "Interface {} went down, removed {} paths", transport_->label(iface),
             removed.size());
  // Lost paths are reported before the InterfaceDown event below, so an application sees the
  // consequences first and the cause last.
  for (const auto& h : removed) events_.emplace_back(node_event::PathLost{h});
  (void)st.remove_link_entries_via_interface(iface);
  st.remove_reverse_entries_via_interface(iface);
  transport_->announce_caps.erase(iface);
  transport_->remove_interface_entries(iface);
  transport_->ifac_states.erase(iface);
  transport_->local_client_interfaces.erase(iface);
  st.remove_interface_destinations(iface);
  transport_->interface_names.erase(iface);
  transport_->interface_mtus.erase(iface);
  events_.emplace_back(node_event::InterfaceDown{iface});
  NodeOutput out;
  out.next_deadline_ms = next_deadline();
  out.events = std::move(events_);
  events_.clear();
  return out;
}

// ---------------------------------------------------------------------------
// Link operations.

Link* ProtocolNode::link_mut(const LinkId& id) {
  // Marks the link as touched even when the caller ends up changing nothing; find_link is the
  // lookup for pure reading. The pointer is dead once remove_link has run for this id.
  auto it = links_.find(id);
  if (it == links_.end()) return nullptr;
  mark_link_touched(id);
  return &it->second;
}

// Builds the link request from what is known of the path, registers the link, then sends.
// Registration comes first so the link is already known when any answer arrives. The result says
// whether the request followed a known path or was broadcast.
OpenLinkResult ProtocolNode::open_link(const DestinationHash& d, ByteSpan signing_key) {
  const PathEntry* path = transport_->storage->get_path(d);
  // Without a path the destination is treated as one hop away.
  const std::uint8_t hops = path ? path->hops : 1;
  std::optional<Hash16> next_hop;
  // A transport address is put in the request only from two hops up; a direct neighbour needs no
  // relay.
  if (path && path->hops >= 2 && path->next_hop) next_hop = path->next_hop;
  const std::uint64_t now = now_ms();
  std::optional<std::uint32_t> mtu;
  if (path) {
    auto m = transport_->interface_mtus.find(path->receiving_interface);
    if (m != transport_->interface_mtus.end()) mtu = m->second;
  }
  // The link starts with a placeholder state until the request is built: in Reticulum the link id
  // is derived from the request packet, so link_id is read only further down.
  Link link = Link::new_initiator(d, *rng_);
  const Bytes request = link.build_link_request(next_hop, hops, mtu);
  link.hops = hops;
  // The outer optional records whether the path's interface has a known cap at all, which is a
  // different case from a cap whose bitrate is 0.
  std::optional<const InterfaceAnnounceCap*> cap;
  if (path) {
    auto c = transport_->announce_caps.find(path->receiving_interface);
    if (c != transport_->announce_caps.end()) cap = &c->second;
  }
  if (cap) {
    // Extra waiting time for slow interfaces: a bitrate of 1200 gives 3333 ms, and anything above
    // 4000000 gives 0. The zero test avoids a division by zero and leaves the link's default in
    // place.
    if ((*cap)->bitrate != 0) link.establishment_allowance_ms = 4000000u / (*cap)->bitrate;
  } else if (hops >= 2) {
    // Applies only when no cap is known and the path has at least two hops. A single hop, or no
    // path at all, keeps the link's default allowance.
    link.establishment_allowance_ms = 13333;
  }
  // A bad key does not stop the opening: the failure is logged, and the link is still registered
  // and its request sent.
  if (auto r = link.set_destination_keys(signing_key); !r)
    diag().log_fields(DiagLevel::Debug, kTargetLinkManagement, "set_destination_keys failed",
                      [&] { return field("e", r.error().message()); });
  link.phase = LinkPhase::pending_outgoing(now);
  const LinkId id = link.link_id;
  // The id is copied out before the link is moved, and any entry under the same id is removed so
  // that emplace takes effect.
  links_.erase(id);
  links_.emplace(id, std::move(link));
  mark_link_touched(id);
  // At least two retries, more on longer paths: 1 hop gives 2, and 5 hops give 5.
  establishment_retries_[id] = std::max<std::uint8_t>(hops, 2);
  // Answers are addressed to the link id, so the transport must treat it as local to deliver them
  // here. remove_link takes the entry out again.
  transport_->local_destinations.insert(id.bytes);
  bool along_path = true;
  // This fails when there is no usable path. The request is then broadcast, and along_path tells
  // the caller so.
  if (!transport_->send_to_destination(d, request)) {
    transport_->broadcast(request);
    along_path = false;
  }
  return OpenLinkResult{along_path, id, collect_output()};
}

// Answers a pending incoming link with a signed proof. The link must have been requested by the
// peer, and its destination must be registered here with an identity.
Result<NodeOutput, LinkError> ProtocolNode::accept_link(const LinkId& id) {
  Link* link = link_mut(id);
  if (!link) return unexpected(LinkError(LinkErrorKind::NotFound));
  auto dit = destinations_.find(link->destination_hash);
  if (dit == destinations_.end() || !dit->second.identity())
    return unexpected(LinkError(LinkErrorKind::DestinationNotRegistered));
  const std::uint64_t now = now_ms();
  if (link->state != LinkState::Pending || link->initiator) return unexpected(LinkError(LinkErrorKind::InvalidState));
  const Identity& identity = *dit->second.identity();
  // Copied onto the link, so a later change of the destination's strategy does not reach links
  // accepted earlier.
  link->proof_strategy = static_cast<std::uint8_t>(dit->second.proof_strategy());
  if (identity.has_private_keys()) {
    if (auto k = SigningKey::from_identity(identity)) link->set_proof_signing_key(std::move(*k));
  }
  auto proof = link->build_proof_packet(identity, link->mtu, 1);
  if (!proof) return unexpected(proof.error());
  link->set_proof_packet(*proof);
  link->phase = LinkPhase::pending_incoming(now);
  // The proof goes back only through the interface the link is attached to, when that is known;
  // otherwise it goes out on all of them.
  if (link->attached_interface) {
    transport_->send_on_interface(*link->attached_interface, *proof);
  } else {
    transport_->broadcast(*proof);
  }
  return collect_output();
}

// Closing an unknown link is not an error: the call then just returns whatever output is waiting.
// An id the application holds from before a change of link id is translated first.
NodeOutput ProtocolNode::teardown_link(const LinkId& app_id) {
  auto alias = reverse_link_aliases_.find(app_id);
  const LinkId id = alias != reverse_link_aliases_.end() ? alias->second : app_id;
  Link* link = link_mut(id);
  if (!link) return collect_output();
  // Both values are copied because the link object is gone after remove_link, while on_link_closed
  // still needs them.
  const bool initiator = link->initiator;
  const DestinationHash d = link->destination_hash;
  // Built before the state becomes Closed and sent before remove_link, because send_link_packet
  // looks the link up and drops the packet if it is missing.
  auto close = link->build_close_packet(*rng_);
  link->state = LinkState::Closed;
  if (close) send_link_packet(id, std::move(*close));
  remove_link(id);
  on_link_closed(id, LinkCloseReason::Normal, initiator, d);
  return collect_output();
}

void ProtocolNode::send_link_packet(const LinkId& id, ByteSpan bytes) {
  send_link_packet(id, Bytes(bytes.begin(), bytes.end()));
}

// Uses the attached interface when there is one and routes by destination otherwise. An unknown
// link drops the packet without a message, so callers must send before they remove the link.
void ProtocolNode::send_link_packet(const LinkId& id, Bytes&& bytes) {
  const Link* link = link_mut(id);
  if (!link) return;
  if (link->attached_interface) {
    transport_->send_on_interface(*link->attached_interface, std::move(bytes));
    return;
  }
  // The hash must be taken before the bytes are moved into the transport.
  const Hash32 h = Packet::hash(bytes);
  if (auto r = transport_->send_to_destination(link->destination_hash, std::move(bytes), h); !r)
    diag().log_fields(DiagLevel::Warn, kTargetLinkManagement, "send_to_destination failed — packet lost",
                      [&] { return field("e", r.error().message()); });
}

// Batch form of send_link_packet, with the same choice between attached interface and routing. It
// takes packets in two pieces, head and tail, so large payloads need not be joined first.
void ProtocolNode::send_link_packets(const LinkId& id, std::vector<OutPacket>&& packets) {
  const Link* link = link_mut(id);
  if (!link) return;
  if (link->attached_interface) {
    for (auto& pkt : packets) transport_->send_on_interface(*link->attached_interface, std::move(pkt));
    return;
  }
  // The transport files every packet it sends by its hash; for parts of a
  // resource that is a pass over each, which need not wait for the others.
  std::vector<Hash32> hashes(packets.size());
  std::vector<std::function<void()>> jobs;
  std::size_t total = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    total += packets[i].size();
    // Each job writes only its own slot of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop variable moves on before the job runs.
    jobs.emplace_back([&, i] { hashes[i] = Packet::hash(packets[i].head, packets[i].tail.view); });
  }
  // The batch total decides, not the single packet: 65536 bytes or more go to the task runner,
  // less than that passes a null runner.
  run_jobs(total >= kSpreadHashesFrom ? tasks_ : nullptr, jobs);
  // Sending itself stays in the order the packets were given, whatever order the hashes finished
  // in. A packet that fails is logged and the rest still go out.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (auto r = transport_->send_to_destination(link->destination_hash, std::move(packets[i]), hashes[i]); !r)
      diag().log_fields(DiagLevel::Warn, kTargetLinkManagement, "send_to_destination failed — packet lost",
                        [&] { return field("e", r.error().message()); });
  }
}

// Clears the link from the tables kept by its current id. link_aliases_ is left alone on purpose:
// on_link_closed still reads it to find the application's id, so it has to be called after this.
void ProtocolNode::remove_link(const LinkId& id) {
  links_.erase(id);
  link_due_.erase(id);
  watched_links_.erase(id);
  establishment_retries_.erase(id);
  transport_->local_destinations.erase(id.bytes);
  std::erase_if(reverse_link_aliases_, [&](const auto& kv) { return kv.second == id; });
}

// Finishes a closed link: resolves the id the application knows, drops receipts and open requests,
// starts a path search if the opening timed out, and raises LinkClosed.
void ProtocolNode::on_link_closed(const LinkId& id, LinkCloseReason reason, bool initiator,
                                  const DestinationHash& d) {
  // The alias is used and erased here, so the event has to carry the translated id itself;
  // collect_output finds nothing to translate for it any more.
  LinkId app_id = id;
  if (auto a = link_aliases_.find(id); a != link_aliases_.end()) {
    app_id = a->second;
    link_aliases_.erase(a);
  }
  link_receipts_.remove_link(id, app_id);
  // A request may have been filed under either id, depending on whether it was sent before or
  // after the link id changed.
  std::erase_if(pending_requests_,
                [&](const auto& kv) { return kv.second.link_id == id || kv.second.link_id == app_id; });
  // A timeout on a link this node opened suggests that the path is no longer good, so it is
  // expired and requested anew. A node running as a transport leaves its path in place.
  if (reason == LinkCloseReason::Timeout && initiator && !transport_->config.transport_enabled) {
    transport_->expire_path(d);
    Hash16 tag{};
    const std::uint64_t now = now_ms();
    // The first 8 tag bytes are the time in milliseconds, high byte first, and the next 8 come
    // from the destination hash. A time of 0x0102 gives tag[6] = 1 and tag[7] = 2. Requests for
    // one destination at different milliseconds therefore get different tags.
    for (int i = 0; i < 8; ++i) tag[i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    std::memcpy(tag.data() + 8, d.bytes.data(), 8);
    if (auto r = transport_->request_path(d, std::nullopt, tag); !r)
      diag().log_fields(DiagLevel::Debug, kTargetLinkManagement, "path request failed (best-effort)",
                        [&] { return field("e", r.error().message()); });
  }
  events_.emplace_back(node_event::LinkClosed{app_id, reason, initiator, d});
}

// Uses a random tag, so repeated calls count as separate requests even within one millisecond. A
// failure is logged, not returned.
NodeOutput ProtocolNode::request_path(const DestinationHash& d) {
  Hash16 tag{};
  rng_->fill(tag);
  if (auto r = transport_->request_path(d, std::nullopt, tag); !r)
    diag().log(DiagLevel::Debug, kTargetNode, "Failed to build path request for <{}>: {}", d.hex(),
               r.error().message());
  return collect_output();
}

// Sends a msgpack array of time, path hash and data over an active link, and returns the id under
// which the response will come back.
Result<std::pair<Hash16, NodeOutput>, RequestError> ProtocolNode::send_link_request(
    const LinkId& id, std::string_view path, std::optional<ByteSpan> data, std::optional<std::uint64_t> timeout_ms) {
  Link* link = link_mut(id);
  if (!link) return unexpected(RequestError::LinkNotFound);
  if (link->state != LinkState::Active) return unexpected(RequestError::LinkNotActive);
  const std::uint64_t now = now_ms();
  const auto path_hash = crypto::sha256(as_bytes(path));
  Bytes payload;
  // The array header takes 1 byte, the time 9 and the hash 18, so 28 bytes of the link's MDU are
  // used before any data.
  mp::write_fixarray(payload, 3);
  // The clock counts milliseconds but the wire carries seconds: 1500 becomes 1.5.
  mp::write_f64(payload, static_cast<double>(now) / 1000.0);
  mp::write_bin(payload, ByteSpan(path_hash).first(16));
  if (data) {
    // Inserted as it is, so the caller must pass exactly one complete msgpack value; anything else
    // breaks the three-element array.
    payload.insert(payload.end(), data->begin(), data->end());
  } else {
    mp::write_nil(payload);
  }
  if (payload.size() > link->mdu()) return unexpected(RequestError::PayloadTooLarge);
  auto packet = link->build_data_packet(payload, PacketContext::Request, *rng_);
  if (!packet) return unexpected(RequestError::EncryptionFailed);
  // The request id is the truncated hash of the finished, encrypted packet, so it exists only
  // after the build and must be taken before the packet is moved away.
  const Hash16 request_id = Packet::truncated_hash(*packet);
  // The default grows with the link's round trip: an estimate of 500 ms gives 6 * 500 + 11250 =
  // 14250 ms. Saturating arithmetic keeps a huge estimate from wrapping to a short timeout.
  const std::uint64_t timeout = timeout_ms ? *timeout_ms : sat_add(sat_mul(link->rtt_estimate_ms(), 6), 11250);
  pending_requests_[request_id] = PendingRequest{id, request_id, now, timeout};
  send_link_packet(id, std::move(*packet));
  return std::pair<Hash16, NodeOutput>{request_id, collect_output()};
}

// Prepares a transfer and sends only its advertisement; the parts are not sent from here. A link
// carries one outgoing resource at a time, and a second call meanwhile gets TransferInProgress.
Result<std::pair<Hash32, NodeOutput>, ResourceError> ProtocolNode::send_resource(const LinkId& id, ByteSpan data,
                                                                                 std::optional<ByteSpan> metadata,
                                                                                 bool auto_compress) {
  const std::uint64_t now = now_ms();
  Link* link = link_mut(id);
  if (!link) return unexpected(resource_error::InvalidRequest);
  if (link->outgoing_resource) return unexpected(ResourceError::TransferInProgress);
  auto res = OutgoingResource::create(data, metadata, std::nullopt, *link, auto_compress, *rng_, now, tasks_);
  if (!res) return unexpected(res.error());
  // The advertisement and hash are copied because the resource is moved into the link two lines
  // below.
  const Bytes adv = res->advertisement;
  const Hash32 hash = res->hash;
  link->set_outgoing_resource(std::make_unique<OutgoingResource>(std::move(*res)));
  auto packet = link->build_data_packet(adv, PacketContext::ResourceAdv, *rng_);
  if (!packet) {
    // Without this the link would keep a transfer the peer never heard of, and later calls would
    // be refused with TransferInProgress.
    link->clear_outgoing_resource();
    diag().log(DiagLevel::Debug, kTargetLinkManagement, "Failed to build resource ADV packet: {}",
               LinkError(LinkErrorKind::InvalidState).message());
    return unexpected(resource_error::InvalidRequest);
  }
  send_link_packet(id, std::move(*packet));
  return std::pair<Hash32, NodeOutput>{hash, collect_output()};
}

// Handlers are keyed by the first 16 bytes of the path's SHA-256, the same bytes send_link_request
// puts on the wire. The destination is not part of the key, so registering a path again replaces
// its handler even for another destination.
void ProtocolNode::register_request_handler(std::string path, RequestPolicy policy,
                                            const DestinationHash& destination) {
  const auto h = crypto::sha256(as_bytes(path));
  Hash16 key{};
  std::memcpy(key.data(), h.data(), 16);
  request_handlers_[key] = RequestHandler{std::move(path), std::move(policy), destination};
}

// Answers a request with a msgpack array of the request id and the response. The response must
// itself be one complete msgpack value, and 19 bytes of the MDU go to the array header and the id.
Result<NodeOutput, RequestError> ProtocolNode::send_response(const LinkId& app_id, const Hash16& request_id,
                                                             ByteSpan response) {
  const LinkId id = current_link_id(app_id);
  Link* link = link_mut(id);
  if (!link) return unexpected(RequestError::LinkNotFound);
  if (link->state != LinkState::Active) return unexpected(RequestError::LinkNotActive);
  Bytes payload;
  mp::write_fixarray(payload, 2);
  mp::write_bin(payload, request_id);
  payload.insert(payload.end(), response.begin(), response.end());
  if (payload.size() > link->mdu()) return unexpected(RequestError::PayloadTooLarge);
  auto packet = link->build_data_packet(payload, PacketContext::Response, *rng_);
  if (!packet) return unexpected(RequestError::EncryptionFailed);
  // Kept in whole seconds, unlike the millisecond times used elsewhere: 2999 ms is stored as 2.
  link->last_outbound_s = now_ms() / 1000;
  send_link_packet(id, std::move(*packet));
  return collect_output();
}

// Records a sent packet so that a later proof can be matched to it, by full hash or by its first
// 16 bytes. Call it before the packet is handed to send_link_packet, which takes the bytes away.
Hash32 ProtocolNode::register_receipt(const LinkId& id, ByteSpan packet, std::uint16_t sequence, std::uint64_t now,
                                      bool channel) {
  LinkReceipt r;
  r.packet_hash = Packet::hash(packet);
  std::memcpy(r.truncated.data(), r.packet_hash.data(), 16);
  r.link_id = id;
  r.sent_at_ms = now;
  r.sequence = sequence;
  r.channel = channel;
  diag().log_fields(DiagLevel::Debug, kTargetLinkManagement, "link_mgr: registered channel receipt", [&] {
    return std::vector<DiagField>{{"hash", fmt_hex_bytes(r.packet_hash)},
                                  {"truncated", fmt_hex_bytes(r.truncated)},
                                  {"link", id.hex()}};
  });
  link_receipts_.add(r);
  return r.packet_hash;
}

// Sends through the link's channel, which numbers the messages and can refuse one for now. Busy
// and PacingDelay mean try again later; only the latter says when.
Result<std::pair<std::uint16_t, NodeOutput>, SendError> ProtocolNode::send_channel_message(const LinkId& app_id,
                                                                                           std::uint16_t msgtype,
                                                                                           ByteSpan payload) {
  const LinkId id = current_link_id(app_id);
  Link* link = link_mut(id);
  if (!link) return unexpected(SendError{SendErrorKind::NoLink});
  if (link->state != LinkState::Active) return unexpected(SendError{SendErrorKind::LinkFailed});
  const std::uint64_t now = now_ms();
  // The channel is created on first use, with the link's current round-trip estimate as its
  // starting value.
  Channel& ch = link->channel_or_create(link->rtt_estimate_ms(), &diag());
  // Read before send, because sending uses up the number; read afterwards it would name the
  // following message.
  const std::uint16_t seq = ch.next_tx();
  auto env = ch.send(msgtype, payload, now, link->mdu());
  if (!env) {
    switch (env.error().kind) {
      case ChannelError::Busy: return unexpected(SendError{SendErrorKind::Busy});
      case ChannelError::PacingDelay: return unexpected(SendError{SendErrorKind::PacingDelay, env.error().ready_at_ms});
      // Whatever the channel refuses for another reason than load or pacing is reported as
      // TooLarge.
      default: return unexpected(SendError{SendErrorKind::TooLarge});
    }
  }
  auto packet = link->build_data_packet(*env, PacketContext::Channel, *rng_);
  if (!packet) return unexpected(SendError{SendErrorKind::EncryptionFailed});
  // The receipt ties the packet hash to the sequence number, so a proof that names the packet can
  // be traced back to the channel message.
  register_receipt(id, *packet, seq, now);
  link->last_outbound_s = now / 1000;
  send_link_packet(id, std::move(*packet));
  return std::pair<std::uint16_t, NodeOutput>{seq, collect_output()};
}

// Sends one packet of plain data outside the channel, so there is no sequence number and no
// pacing. The returned hash is the one a delivery confirmation will name.
Result<std::pair<Hash32, NodeOutput>, SendError> ProtocolNode::send_link_data(const LinkId& app_id, ByteSpan data) {
  const LinkId id = current_link_id(app_id);
  Link* link = link_mut(id);
  if (!link) return unexpected(SendError{SendErrorKind::NoLink});
  if (link->state != LinkState::Active) return unexpected(SendError{SendErrorKind::LinkFailed});
  // Data of exactly the MDU still fits.
  if (data.size() > link->mdu()) return unexpected(SendError{SendErrorKind::TooLarge});
  auto packet = link->build_data_packet(data, PacketContext::None, *rng_);
  if (!packet) return unexpected(SendError{SendErrorKind::EncryptionFailed});
  const std::uint64_t now = now_ms();
  link->last_outbound_s = now / 1000;
  // Sequence 0 is only a filler here: the false flag marks the receipt as not belonging to the
  // channel.
  const Hash32 hash = register_receipt(id, *packet, 0, now, false);
  send_link_packet(id, std::move(*packet));
  return std::pair<Hash32, NodeOutput>{hash, collect_output()};
}

// Tells the peer who opened the link. Only the initiator of an active link may do so; the other
// calls end in InvalidState.
Result<NodeOutput, LinkError> ProtocolNode::identify_link(const LinkId& app_id, const Identity& identity) {
  const LinkId id = current_link_id(app_id);
  Link* link = link_mut(id);
  if (!link) return unexpected(LinkError(LinkErrorKind::NotFound));
  if (!link->initiator || link->state != LinkState::Active) return unexpected(LinkError(LinkErrorKind::InvalidState));
  const auto pub = identity.public_key_bytes();
  // The signature covers the link id followed by the public key, so it holds for this link only
  // and would not verify if repeated on another.
  Bytes signed_data(link->link_id.bytes.begin(), link->link_id.bytes.end());
  signed_data.insert(signed_data.end(), pub.begin(), pub.end());
  auto sig = identity.sign(signed_data);
  if (!sig) return unexpected(LinkError(LinkErrorKind::NoIdentity));
  // What is sent is the public key and the signature. The link id is left out because the peer
  // already has it.
  Bytes plain(pub.begin(), pub.end());
  plain.insert(plain.end(), sig->begin(), sig->end());
  auto packet = link->build_data_packet(plain, PacketContext::LinkIdentify, *rng_);
  if (!packet) return unexpected(LinkError(LinkErrorKind::InvalidState));
  send_link_packet(id, std::move(*packet));
  return collect_output();
}

// Starts receiving the resource the peer has advertised on this link.
Result<NodeOutput, ResourceError> ProtocolNode::accept_resource(const LinkId& app_id) {
  const LinkId id = current_link_id(app_id);
  Link* link = link_mut(id);
  if (!link || !link->pending_advertisement) return unexpected(ResourceError::NoPendingResource);
  const ResourceAdvertisement adv = std::move(*link->pending_advertisement);
  // Taken off the link before the transfer starts, so a second accept or a reject gets
  // NoPendingResource instead of acting on the same advertisement twice.
  link->pending_advertisement.reset();
  start_incoming_resource(*link, adv, now_ms());
  return collect_output();
}

Result<NodeOutput, ResourceError> ProtocolNode::reject_resource(const LinkId& app_id) {
  const LinkId id = current_link_id(app_id);
  Link* link = link_mut(id);
  if (!link || !link->pending_advertisement) return unexpected(ResourceError::NoPendingResource);
  // Copied before the reset destroys the advertisement, because the packet to the sender must name
  // the hash.
  const Hash32 h = link->pending_advertisement->hash;
  link->pending_advertisement.reset();
  // Tell the sender to drop its transfer.
  if (auto packet = link->build_data_packet(h, PacketContext::ResourceRcl, *rng_)) send_link_packet(id, std::move(*packet));
  return collect_output();
}

bool ProtocolNode::set_resource_strategy(const LinkId& id, std::uint8_t strategy) {
  Link* link = link_mut(current_link_id(id));
  if (!link) return false;
  link->resource_strategy = strategy;
  return true;
}

// Maps the id the application holds to the one the link has now, or returns it unchanged.
// reverse_link_aliases_ runs from the application's id to the current one; link_aliases_ runs the
// other way and serves outgoing events.
LinkId ProtocolNode::current_link_id(const LinkId& app_id) const {
  auto alias = reverse_link_aliases_.find(app_id);
  return alias != reverse_link_aliases_.end() ? alias->second : app_id;
}

// Accepts either form of the id and, unlike link_mut, does not mark the link as touched.
const Link* ProtocolNode::find_link(const LinkId& id) const {
  auto it = links_.find(current_link_id(id));
  return it == links_.end() ? nullptr : &it->second;
}

const Destination* ProtocolNode::registered_destination(const DestinationHash& d) const {
  auto it = destinations_.find(d);
  return it == destinations_.end() ? nullptr : &it->second;
}

// The pointer stays good only until the same hash is registered again, since that erases the entry
// and makes a new one.
Destination* ProtocolNode::registered_destination(const DestinationHash& d) {
  auto it = destinations_.find(d);
  return it == destinations_.end() ? nullptr : &it->second;
}

// Counts by walking over all links on each call; pending and closed ones are not included.
std::size_t ProtocolNode::active_link_count() const {
  return static_cast<std::size_t>(
      std::count_if(links_.begin(), links_.end(), [](const auto& kv) { return kv.second.state == LinkState::Active; }));
}

// ---------------------------------------------------------------------------
// Output collection.

void ProtocolNode::reuse_output(NodeOutput&& spent) {
  // Only a list with no buffer of its own is replaced: one with a buffer
  // may hold what the next output carries.
  if (transport_->actions.capacity() == 0) {
    // Clearing destroys the old elements but keeps the vector's buffer, which is the part worth
    // reusing.
    spent.actions.clear();
    transport_->actions = std::move(spent.actions);
  }
  if (events_.capacity() == 0) {
    spent.events.clear();
    events_ = std::move(spent.events);
  }
}

// Ends nearly every public operation: it turns pending transport events into node events and link
// work, then takes all queued actions and events. Events the transport raises while this batch is
// being handled wait for the next collection.
NodeOutput ProtocolNode::collect_output() {
  // The two event buffers trade places, so neither is allocated again for
  // every packet; events the handlers raise go to the emptied one.
  std::vector<TransportEvent> tevents = std::exchange(transport_->events, std::move(spare_transport_events_));
  // A moved-from vector has no guaranteed content, and the spare was just moved in, so the clear
  // makes sure the list starts empty.
  transport_->events.clear();
  for (auto& e : tevents) handle_transport_event(e);
  tevents.clear();
  spare_transport_events_ = std::move(tevents);
  NodeOutput out;
  // Taken only after the events have been handled, because handling them can queue further sends,
  // such as proofs, that belong in this output.
  out.actions = std::move(transport_->actions);
  transport_->actions.clear();
  out.events = std::move(events_);
  events_.clear();
  // Done last and in one place, so the code that raises link events can use the current id
  // throughout. With no aliases the pass over the events is skipped.
  if (!link_aliases_.empty()) {
    for (auto& e : out.events) {
      if (LinkId* id = event_link_id(e)) {
        if (auto a = link_aliases_.find(*id); a != link_aliases_.end()) *id = a->second;
      }
    }
  }
  // Computed at the end, since handling the events may have changed timers.
  out.next_deadline_ms = next_deadline();
  return out;
}

// Translates one transport event. Some become a node event directly, while packets, path requests
// and proofs are worked on first and may end in a different event or none.
void ProtocolNode::handle_transport_event(TransportEvent& ev) {
  auto& d = diag();
  if (auto* a = std::get_if<transport_event::AnnounceReceived>(&ev)) {
    // The announced key is two 32-byte halves, the encryption key first and the signing key
    // second.
    auto id = Identity::from_public_keys(ByteSpan(a->announce.public_key).first(32),
                                         ByteSpan(a->announce.public_key).subspan(32, 32));
    // Remembering the identity has to come before the next line, which moves the announce into the
    // event.
    if (id) transport_->storage->remember_identity(a->announce.destination_hash, std::move(*id));
    events_.emplace_back(node_event::AnnounceReceived{std::move(a->announce), a->interface_index});
  } else if (auto* lp = std::get_if<transport_event::LocalPacket>(&ev)) {
    deliver_local_packet(*lp);
  } else if (auto* pf = std::get_if<transport_event::PathFound>(&ev)) {
    events_.emplace_back(node_event::PathFound{pf->destination_hash, pf->hops, pf->interface_index});
  } else if (auto* pl = std::get_if<transport_event::PathLost>(&ev)) {
    events_.emplace_back(node_event::PathLost{pl->destination_hash});
  } else if (auto* pr = std::get_if<transport_event::LocalPathRequest>(&ev)) {
    const std::uint64_t now = now_ms();
    auto it = destinations_.find(pr->destination_hash);
    if (it != destinations_.end()) {
      // A request for one of this node's own destinations is answered with a newly signed announce
      // instead of the cached one. No app data is passed, so the default set by the last announce
      // is repeated.
      auto pkt = it->second.announce(std::nullopt, *rng_, now);
      if (!pkt) {
        d.log(DiagLevel::Warn, kTargetNode, "Failed to generate fresh path response for <{}>: {}",
              pr->destination_hash.hex(), message(pkt.error()));
      } else if (auto raw = packet_pack_mtu(*pkt)) {
        transport_->storage->cache_announce(pr->destination_hash, *raw);
        // If an answer is already queued, its bytes are swapped for the new ones and its hop count
        // set to 0, because this node is the origin. Without an entry only the cache is refreshed.
        if (AnnounceEntry* entry = transport_->storage->get_announce_entry_mut(pr->destination_hash)) {
          entry->raw_announce = *raw;
          entry->hops = 0;
          d.log(DiagLevel::Debug, kTargetNode, "Fresh path response generated for <{}>", pr->destination_hash.hex());
        }
      }
    }
    // Raised whether or not the destination is registered here and whether or not the announce
    // succeeded.
    events_.emplace_back(node_event::PathRequestReceived{pr->destination_hash});
  } else if (auto* idn = std::get_if<transport_event::InterfaceDown>(&ev)) {
    events_.emplace_back(node_event::InterfaceDown{idn->interface_index});
  } else if (auto* preq = std::get_if<transport_event::ProofRequested>(&ev)) {
    auto it = destinations_.find(preq->destination_hash);
    if (it == destinations_.end()) return;
    const auto strategy = it->second.proof_strategy();
    // PROVE_NONE stays silent, PROVE_APP hands the decision to the application, and the remaining
    // strategy is proved right here.
    if (strategy == ProofStrategy::PROVE_NONE) return;
    if (strategy == ProofStrategy::PROVE_APP) {
      events_.emplace_back(node_event::PacketProofRequested{preq->packet_hash, preq->destination_hash});
      return;
    }
    // Proving needs a key to sign with, so a destination without an identity is left unanswered.
    if (!it->second.identity()) return;
    if (auto r = transport_->prove_packet(preq->packet_hash, preq->destination_hash, *it->second.identity(),
                                          preq->interface_index);
        !r)
      d.log(DiagLevel::Warn, kTargetNode, "failed to send auto-proof for PROVE_ALL: {}", r.error().message());
  } else if (auto* prc = std::get_if<transport_event::ProofReceived>(&ev)) {
    bool valid = false;
    auto it = destinations_.find(prc->destination_hash);
    // A proof is the 32-byte packet hash followed by a 64-byte signature, 96 bytes in all. The
    // length is tested first so that the comparison and the two subspans stay in range, and the
    // hash must be that of the packet sent.
    if (it != destinations_.end() && it->second.identity() && prc->proof.size() == 96 &&
        std::equal(prc->full_packet_hash.begin(), prc->full_packet_hash.end(), prc->proof.begin()))
      valid = it->second.identity()->verify(ByteSpan(prc->proof).first(32), ByteSpan(prc->proof).subspan(32, 64));
    if (valid) {
      if (const Receipt* r = transport_->storage->get_receipt(prc->packet_hash)) {
        // Copied because insert_receipt writes to the storage that the pointer leads into.
        Receipt copy = *r;
        copy.delivered = true;
        transport_->storage->insert_receipt(prc->packet_hash, copy);
      }
      events_.emplace_back(node_event::PacketDeliveryConfirmed{prc->packet_hash});
    } else {
      // A proof that fails the check is reported as a failed delivery, not ignored.
      events_.emplace_back(node_event::DeliveryFailed{prc->packet_hash, DeliveryFailureReason::LinkFailed});
    }
  } else if (auto* rt = std::get_if<transport_event::ReceiptTimedOut>(&ev)) {
    events_.emplace_back(node_event::DeliveryFailed{rt->packet_hash, DeliveryFailureReason::Timeout});
  }
}

// Sends each local packet one of two ways: data for a destination is decrypted and becomes
// PacketReceived, while link requests, proofs and data on a known link go to handle_link_packet.
// The latter are repacked first unless the received hash is enough.
void ProtocolNode::deliver_local_packet(transport_event::LocalPacket& lp) {
  auto& d = diag();
  Packet& p = lp.packet;
  // Every packet for a local destination or link passes here: the hex text
  // is made only when the line is logged.
  if (d.enabled(DiagLevel::Debug))
    d.log(DiagLevel::Debug, kTargetNode, "node: PacketReceived dest=<{}> type={} ctx={} iface={}",
          lp.destination_hash.hex(), packet_type_name(p.packet_type), packet_context_name(p.context),
          lp.interface_index);
  bool link_route = p.packet_type == PacketType::LinkRequest || p.packet_type == PacketType::Proof;
  // Links and destinations share one 16-byte address space, so a data packet belongs to a link
  // only if its address is found among the links.
  if (p.packet_type == PacketType::Data && links_.contains(as_link_id(lp.destination_hash))) link_route = true;
  if (!link_route) {
    auto it = destinations_.find(lp.destination_hash);
    if (it == destinations_.end()) {
      d.log_fields(DiagLevel::Trace, kTargetNode, "Dropped packet, no destination registered",
                   [&] { return field("dest", lp.destination_hash.hex()); });
      return;
    }
    Bytes data;
    // Only SINGLE destinations decrypt here; for the other types the payload is handed on as it
    // arrived.
    if (it->second.destination_type() == DestinationType::SINGLE) {
      auto plain = it->second.decrypt(p.payload, &d);
      if (!plain) {
        d.log_fields(DiagLevel::Trace, kTargetNode, "Dropped packet, decryption failed",
                     [&] { return field("dest", lp.destination_hash.hex()); });
        return;
      }
      data = std::move(*plain);
    } else {
      data = std::move(p.payload);
    }
    events_.emplace_back(node_event::PacketReceived{lp.destination_hash, std::move(data), lp.interface_index});
    return;
  }
  // Plain link data and resource parts need their packed bytes only for
  // their hash, which is the one they arrived under (the sender's receipt
  // holds the hash of the bytes it sent, so that is also the hash a proof
  // must name): packing them again would copy, and compare, a whole packet
  // (a part is up to a quarter megabyte on TCP) for nothing.
  if (lp.received_hash && transport_event::handled_by_received_hash(p)) {
    // The packet hash covers the payload: delivered under the hash of the
    // frame whose map hash was taken beside it, this is that frame's part.
    if (known_part_hash_) known_part_hash_->delivered = *lp.received_hash == known_part_hash_->packet_hash;
    // Set for the length of the call below and cleared right after it, so that no later packet is
    // handled under this hash. The empty span tells the handler that there are no packed bytes.
    handled_hash_ = lp.received_hash;
    handle_link_packet(p, {}, now_ms(), lp.interface_index);
    handled_hash_.reset();
    return;
  }
  // Packed into a buffer kept from packet to packet (taken while in use):
  // these are small control packets, each of which would otherwise cost an
  // allocation.
  Bytes buf = std::move(repack_buffer_);
  // The buffer only grows here and may be longer than the packet, so the length returned by
  // packet_pack, not the buffer's size, bounds the view.
  if (buf.size() < pack_room(p)) buf.resize(pack_room(p));
  auto packed = packet_pack(p, buf);
  if (!packed) {
    // The buffer is handed back on this early return too; otherwise the next packet would have to
    // allocate again.
    repack_buffer_ = std::move(buf);
    d.log_fields(DiagLevel::Warn, kTargetLinkManagement, "repack_packet failed — dropping packet",
                 [&] { return field("e", std::string(message(packed.error()))); });
    return;
  }
  const ByteSpan raw(buf.data(), *packed);
  // The repacked bytes hash like the received ones exactly when their
  // hashed parts are the same bytes: a comparison settles the usual case,
  // and only a difference (or a frame not kept) costs a hash pass.
  handled_hash_ = lp.received_hash;
  if (lp.received_hash && !Packet::same_hashable_part(raw, lp.received_frame)) {
    // Reached when the hashed parts differ or the frame was not kept. From here on the packet goes
    // by the hash of the repacked bytes, and the warning appears only when that hash really
    // differs.
    const Hash32 h = Packet::hash(raw);
    handled_hash_ = h;
    if (h != *lp.received_hash)
      d.log_fields(DiagLevel::Warn, kTargetNode, "REPACK HASH MISMATCH — proof chain will fail", [&] {
        return std::vector<DiagField>{{"original", fmt_hex_bytes(*lp.received_hash)},
                                      {"repacked", fmt_hex_bytes(h)},
                                      {"ptype", std::string(packet_type_name(p.packet_type))},
                                      {"ctx", std::string(packet_context_name(p.context))}};
      });
  }
  handle_link_packet(p, raw, now_ms(), lp.interface_index);
  handled_hash_.reset();
  // Handed back only now, because raw is a view into it during the call above. A buffer that has
  // grown beyond the limit is freed instead, so one large packet does not hold its memory for
  // good.
  if (buf.size() <= kRepackBufferKept) repack_buffer_ = std::move(buf);
}

}  // namespace orvim::reticulum
