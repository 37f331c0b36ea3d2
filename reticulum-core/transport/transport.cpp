// Transport state, errors and the sending primitives every other transport
// module uses; see transport.hpp.
#include "reticulum-core/transport/transport.hpp"

#include <algorithm>

#include "reticulum-core/destination/destination.hpp"

namespace orvim::reticulum {

// Turns requests to send into queued actions and keeps the timing state around announces. Nothing
// here writes to an interface: sends append to actions, a lost path appends to events, and whoever
// drains those lists does the work. The send_to_destination overloads all end in the OutPacket
// one, which looks up the path, honours interface holds and may rewrite the header. The errors it
// returns are put into words by message() and code().
std::string TransportError::message() const {
  switch (kind) {
    case TransportErrorKind::NoPath: return "no path to destination";
    case TransportErrorKind::PacingDelay: return fmt::format("pacing delay, ready at {} ms", ready_at_ms);
    case TransportErrorKind::Packet: return fmt::format("packet error: {}", reticulum::message(packet));
    case TransportErrorKind::Announce: return fmt::format("announce error: {}", reticulum::message(announce));
  }
  return "no path to destination";
}

// Carries only the kind; the ready time and the nested packet or announce error appear in
// message() alone.
std::string_view TransportError::code() const {
  switch (kind) {
    case TransportErrorKind::NoPath: return "no_path";
    case TransportErrorKind::PacingDelay: return "pacing_delay";
    case TransportErrorKind::Packet: return "packet";
    case TransportErrorKind::Announce: return "announce";
  }
  return "no_path";
}

// The clock is kept as a pointer, so it must outlive the transport. Both hashes come from fixed
// names without an identity, so they do not depend on this node's own.
Transport::Transport(TransportConfig cfg, const Clock& clock, std::unique_ptr<Storage> st, Identity id)
    : config(cfg), identity(std::move(id)), storage(std::move(st)), clock_(&clock) {
  path_request_hash = destination_hash_without_identity(name_hash("rnstransport", {"path", "request"}));
  tunnel_synthesize_hash = destination_hash_without_identity(name_hash("rnstransport", {"tunnel", "synthesize"}));
}

std::string Transport::label(InterfaceId iface) const {
  if (auto it = interface_names.find(iface); it != interface_names.end()) return it->second;
  return fmt::format("iface:{}", iface);
}

void Transport::send_on_interface(InterfaceId iface, ByteSpan bytes) {
  send_on_interface(iface, Bytes(bytes.begin(), bytes.end()));
}

void Transport::send_on_interface(InterfaceId iface, Bytes&& bytes) {
  actions.emplace_back(SendOnInterface{std::move(bytes), iface});
  ++packets_sent;
}

void Transport::send_on_interface(InterfaceId iface, OutPacket&& packet) {
  actions.emplace_back(SendOnInterface{std::move(packet.head), iface, std::move(packet.tail)});
  ++packets_sent;
}

// Recording the hash first lets the duplicate filter recognise the packet if a neighbour sends it
// back. One broadcast counts as one packet sent, however many interfaces carry it.
void Transport::broadcast(ByteSpan bytes) {
  storage->add_packet_hash(Packet::hash(bytes));
  ++packets_sent;
  actions.emplace_back(Broadcast{Bytes(bytes.begin(), bytes.end()), std::nullopt});
}

void Transport::broadcast_except(ByteSpan bytes, InterfaceId excluded) {
  storage->add_packet_hash(Packet::hash(bytes));
  actions.emplace_back(Broadcast{Bytes(bytes.begin(), bytes.end()), excluded});
}

TransportResult Transport::send_to_destination(const DestinationHash& d, ByteSpan bytes) {
  return send_to_destination(d, Bytes(bytes.begin(), bytes.end()), Packet::hash(bytes));
}

TransportResult Transport::send_to_destination(const DestinationHash& d, Bytes&& bytes, const Hash32& packet_hash) {
  return send_to_destination(d, OutPacket{std::move(bytes), {}}, packet_hash);
}

TransportResult Transport::send_to_destination(const DestinationHash& d, OutPacket&& packet, const Hash32& packet_hash) {
  const PathEntry* path = storage->get_path(d);
  if (!path) return unexpected(TransportError::no_path());
  const InterfaceId iface = path->receiving_interface;
  // A hold blocks only while it lies in the future: with a hold until 5000, a send at 4999 fails
  // with ready time 5000 and one at 5000 goes out. Failing before the hash is recorded keeps a
  // later retry from looking like a duplicate.
  if (auto it = interface_holds.find(iface); it != interface_holds.end() && it->second > now())
    return unexpected(TransportError::pacing_delay(it->second));
  storage->add_packet_hash(packet_hash);
  // A head too short to hold the header is joined with its tail first.
  if (packet.head.size() < 2 && !packet.tail.view.empty()) packet = OutPacket{std::move(packet).flat(), {}};
  Bytes& bytes = packet.head;
  // For a path of more than one hop, the next hop's 16 bytes are inserted at offset 2 and the head
  // grows by 16. The first byte keeps its low four bits and gains 0x50, so 0x02 becomes 0x52. A
  // packet with 0x40 already set is left alone, which prevents a second insertion. The size test
  // guards the reads of bytes 0 and 1.
  if (bytes.size() > 1 && path->hops > 1 && path->next_hop && (bytes[0] & 0x40) == 0) {
    Bytes rewritten;
    rewritten.reserve(bytes.size() + 16);
    rewritten.push_back(static_cast<std::uint8_t>(0x50 | (bytes[0] & 0x0F)));
    rewritten.push_back(bytes[1]);
    rewritten.insert(rewritten.end(), path->next_hop->begin(), path->next_hop->end());
    rewritten.insert(rewritten.end(), bytes.begin() + 2, bytes.end());
    bytes = std::move(rewritten);
  }
  send_on_interface(iface, std::move(packet));
  return {};
}

// Consults no path, hold or duplicate filter; the caller has already chosen the interface. A
// packet that fails to pack queues nothing and is not counted.
TransportResult Transport::send_packet(const Packet& p, InterfaceId iface) {
  auto bytes = packet_pack_to_vec(p);
  if (!bytes) return unexpected(TransportError::from(bytes.error()));
  actions.emplace_back(SendOnInterface{std::move(*bytes), iface});
  ++packets_sent;
  return {};
}

// True means the announce is to be held back. With target 1000, grace 0 and penalty 5000, a first
// announce at 10000 passes. One at 10400 is too early, raises violations to 1 and blocks until
// 10000 + 1000 + 5000 = 16000. One at 16001 lowers violations to 0 and passes.
bool Transport::announce_rate_blocked(const DestinationHash& d, std::uint64_t t) {
  if (!config.announce_rate_target_ms) return false;
  const std::uint64_t target = *config.announce_rate_target_ms;
  const RateEntry* existing = storage->get_rate_entry(d);
  if (!existing) {
    storage->insert_rate_entry(d, RateEntry{t, 0, 0});
    return false;
  }
  RateEntry e = *existing;
  // Returns before any counting, so announces during a block neither add violations nor extend it.
  if (t <= e.blocked_until_ms) return true;
  const std::uint64_t elapsed = sat_sub(t, e.last_ms);
  if (elapsed < target) {
    e.rate_violations = sat_inc(e.rate_violations);
  } else if (e.rate_violations > 0) {
    --e.rate_violations;
  }
  if (e.rate_violations <= config.announce_rate_grace) {
    e.last_ms = t;
    storage->insert_rate_entry(d, e);
    return false;
  }
  // last_ms is not moved for a refused announce, so the penalty runs from the last accepted one.
  e.blocked_until_ms = sat_add(sat_add(e.last_ms, target), config.announce_rate_penalty_ms);
  storage->insert_rate_entry(d, e);
  return true;
}

// Three times the slowest interface delay, but never below the minimum, which also covers the case
// of no recorded delays.
std::uint64_t Transport::rebroadcast_window_ms() const {
  std::uint64_t largest = 0;
  for (const auto& [id, delay] : interface_delays) largest = std::max(largest, delay);
  return std::max(sat_mul(largest, 3), kMinRebroadcastWindowMs);
}

// Deterministic rather than random: the first eight bytes of the destination are XORed with this
// node's transport id, byte 0 lowest, so nodes with different ids tend to pick different delays. A
// value of 1234 in a window of 500 gives 234. A zero window returns the whole value and avoids
// dividing by zero.
std::uint64_t Transport::rebroadcast_jitter(const DestinationHash& d, std::uint64_t window) const {
  std::uint64_t v = 0;
  const Hash16& tid = transport_id();
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(d.bytes[i] ^ tid[i]);
  return window == 0 ? v : v % window;
}

// The path check keeps states from being created for destinations without a path.
void Transport::mark_path_unknown(const DestinationHash& d) {
  if (storage->get_path(d)) storage->set_path_state(d, PathState::Unknown);
}

void Transport::record_incoming_announce(InterfaceId iface) {
  auto& list = incoming_announce_times[iface];
  // Trims from the front before appending, so the list holds the newest kAnnounceTimesKept times,
  // oldest first.
  if (list.size() >= kAnnounceTimesKept) list.erase(list.begin(), list.end() - (kAnnounceTimesKept - 1));
  list.push_back(now());
}

void Transport::push_outgoing_announce_time(InterfaceId iface, std::uint64_t t) {
  auto& list = outgoing_announce_times[iface];
  if (list.size() >= kAnnounceTimesKept) list.erase(list.begin(), list.end() - (kAnnounceTimesKept - 1));
  list.push_back(t);
}

// The event is raised only if a path was really removed, so a repeated call does not report the
// same loss twice.
bool Transport::expire_path(const DestinationHash& d) {
  if (!storage->remove_path(d)) return false;
  events.emplace_back(transport_event::PathLost{d});
  return true;
}

}  // namespace orvim::reticulum
