// The transport: the routing core of a node as a passive state machine.
//
// It owns the storage with every routing table, the per-interface tables, the
// traffic counters and two output queues. It performs no I/O and reads time
// only from the host's Clock: every decision to transmit appends an Action,
// every result the node must act on appends a TransportEvent, and the node
// drains both queues after each entry point. Single-threaded: the host calls
// it under its node lock.
//
// Inbound road (handle_inbound): IFAC check -> parse -> hop count ->
// transport-id and PLAIN/GROUP filters -> duplicate filter -> by packet type:
// data and path requests, announces, link requests, proofs.
// Time road: run_periodic_jobs, retry_discovery_path_requests, next_deadline.
//
// Fixed timers (ms): reverse entries 480000; validated link entries 900000;
// path-request throttle 20000; discovery retry 5000; discovery deadline
// 30000; local-client destinations 21600000; known ratchets 2592000000;
// path-table log 10000; deadline horizon 60000; link-proof deadline
// 6000 x (request hops + path hops) + 12000.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/diag.hpp"
#include "reticulum-core/ifac/ifac.hpp"
#include "reticulum-core/packet/packet.hpp"
#include "reticulum-core/transport/action.hpp"
#include "reticulum-core/transport/flat_table.hpp"
#include "reticulum-core/transport/storage.hpp"

namespace orvim::reticulum {

inline constexpr std::uint64_t kReverseEntryLifetimeMs = 480'000;
inline constexpr std::uint64_t kLinkIdleTimeoutMs = 900'000;
inline constexpr std::uint64_t kPathRequestThrottleMs = 20'000;
inline constexpr std::uint64_t kDiscoveryRetryIntervalMs = 5'000;
inline constexpr std::uint64_t kDiscoveryDeadlineMs = 30'000;
inline constexpr std::uint64_t kLocalClientDestinationLifetimeMs = 21'600'000;
inline constexpr std::uint64_t kKnownRatchetLifetimeMs = 2'592'000'000;
inline constexpr std::uint64_t kPathTableLogIntervalMs = 10'000;
inline constexpr std::uint64_t kDeadlineHorizonMs = 60'000;
inline constexpr std::uint64_t kPathResponseDelayMs = 400;
inline constexpr std::uint64_t kLocalClientRebroadcastDelayMs = 250;
inline constexpr std::uint64_t kAnnounceRetryDelayMs = 5'000;
inline constexpr std::uint64_t kMinRebroadcastWindowMs = 500;
inline constexpr std::size_t kAnnounceTimesKept = 6;

struct TransportConfig {
  std::optional<std::uint64_t> announce_rate_target_ms;
  std::uint64_t path_expiry_secs = 604'800;
  std::uint64_t announce_table_window_ms = 2'000;
  std::uint64_t announce_rate_penalty_ms = 0;
  std::uint64_t max_queued_announces = 16'384;
  std::uint64_t max_random_blobs = 64;
  bool transport_enabled = false;
  std::uint8_t max_hops = 128;
  std::uint8_t announce_rate_grace = 0;
};

struct HeldAnnounce {
  Bytes data;
  std::uint64_t queued_at_ms = 0;
  std::uint8_t hops = 0;
};

struct InterfaceAnnounceCap {
  std::deque<HeldAnnounce> announce_queue;
  std::uint64_t held_until_ms = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t announce_cap_percent = 0;
};

namespace transport_event {
struct AnnounceReceived {
  ReceivedAnnounce announce;
  InterfaceId interface_index = 0;
};
// Link data the node handles by the hash it arrived under, without packing
// it again: plain data and resource parts. Their frames are not copied into
// the delivery event.
inline bool handled_by_received_hash(const Packet& p) {
  return p.destination_type == DestinationType::LINK && p.packet_type == PacketType::Data &&
         (p.context == PacketContext::None || p.context == PacketContext::Resource);
}
struct LocalPacket {
  Packet packet;
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
  std::optional<Hash32> received_hash;
  // The frame the packet came in (after the interface code), beside its
  // hash: the node checks its repacking against these bytes. A view, not a
  // copy: of the frame given to handle_inbound, or of the transport's copy
  // with the access code taken off, which lasts until the next frame. The
  // node takes these events before handle_packet returns, while the frame
  // is still there.
  ByteSpan received_frame;
};
struct PathFound {
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
  std::uint8_t hops = 0;
};
struct PathLost {
  DestinationHash destination_hash;
};
struct LocalPathRequest {
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
};
struct InterfaceDown {
  InterfaceId interface_index = 0;
};
struct ProofRequested {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
};
struct ProofReceived {
  Bytes proof;          // explicit form: full hash | signature
  Hash16 packet_hash{}; // truncated hash, the receipt key
  DestinationHash destination_hash;
  Hash32 full_packet_hash{};
};
struct ReceiptTimedOut {
  Hash16 packet_hash{};
};
}  // namespace transport_event

using TransportEvent =
    std::variant<transport_event::AnnounceReceived, transport_event::LocalPacket, transport_event::PathFound,
                 transport_event::PathLost, transport_event::LocalPathRequest, transport_event::InterfaceDown,
                 transport_event::ProofRequested, transport_event::ProofReceived, transport_event::ReceiptTimedOut>;

enum class TransportErrorKind : std::uint8_t {
  NoPath,
  PacingDelay,
  Packet,
  Announce,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::NoPath;
  std::uint64_t ready_at_ms = 0;                        // PacingDelay
  PacketError packet = PacketError::TooShort;           // Packet
  AnnounceError announce = AnnounceError::NotAnnounce;  // Announce

  static TransportError no_path() { return {}; }
  static TransportError pacing_delay(std::uint64_t t) { return {TransportErrorKind::PacingDelay, t}; }
  static TransportError from(PacketError e) {
    TransportError r{TransportErrorKind::Packet};
    r.packet = e;
    return r;
  }
  static TransportError from(AnnounceError e) {
    TransportError r{TransportErrorKind::Announce};
    r.announce = e;
    return r;
  }
  // "no path to destination", "pacing delay, ready at {} ms", "packet error: {}",
  // "announce error: {}".
  std::string message() const;
  std::string_view code() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

using TransportResult = Result<void, TransportError>;

class Transport {
 public:
  // Transport::new: stores the four and computes the two built-in PLAIN
  // destination hashes. `clock` must outlive the transport.
  Transport(TransportConfig config, const Clock& clock, std::unique_ptr<Storage> storage, Identity identity);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Hash16& transport_id() const { return identity.hash(); }
  std::uint64_t now() const { return clock_->now_ms(); }

  // --- Sending primitives -------------------------------------------------
  void send_on_interface(InterfaceId iface, ByteSpan bytes);
  void send_on_interface(InterfaceId iface, Bytes&& bytes);
  // A packet in two pieces (a resource part), sent without joining them.
  void send_on_interface(InterfaceId iface, OutPacket&& packet);
  void broadcast(ByteSpan bytes);
  void broadcast_except(ByteSpan bytes, InterfaceId excluded);
  TransportResult send_to_destination(const DestinationHash& d, ByteSpan bytes);
  // The same for a packet whose hash the caller has already computed (the
  // parts of a resource are hashed side by side); the bytes are moved.
  TransportResult send_to_destination(const DestinationHash& d, Bytes&& bytes, const Hash32& packet_hash);
  // The same for a packet in two pieces; a header rewritten for the next
  // hop only touches its head.
  TransportResult send_to_destination(const DestinationHash& d, OutPacket&& packet, const Hash32& packet_hash);
  TransportResult send_packet(const Packet& p, InterfaceId iface);

  // --- Announce helpers ---------------------------------------------------
  bool announce_rate_blocked(const DestinationHash& d, std::uint64_t now);
  std::uint64_t rebroadcast_window_ms() const;
  std::uint64_t rebroadcast_jitter(const DestinationHash& d, std::uint64_t window) const;
  void mark_path_unknown(const DestinationHash& d);
  void record_incoming_announce(InterfaceId iface);

  // --- Inbound ------------------------------------------------------------
  // `known_hash`, when given, is the packet hash of `raw`, computed by the
  // caller (only for interfaces without an access code, whose frame is the
  // packet as it stands). `frame`, when given, is the buffer `raw` views,
  // given up by the caller: a resource part or plain data for a link of
  // ours is then handed on in that buffer, its header moved off the front,
  // instead of in a copy (a part is up to a quarter megabyte on TCP).
  TransportResult handle_inbound(InterfaceId iface, ByteSpan raw, const Hash32* known_hash = nullptr,
                                 Bytes* frame = nullptr);
  TransportResult handle_data(Packet p, InterfaceId iface, const Hash32& packet_hash, const Hash16& truncated);
  TransportResult process_announce(Packet p, InterfaceId iface, ByteSpan raw);
  void answer_discovery_path_requests(const DestinationHash& d, std::uint8_t hops, ByteSpan raw);
  TransportResult handle_link_request(Packet p, InterfaceId iface, ByteSpan raw, const Hash32& packet_hash,
                                      const Hash16& truncated);
  TransportResult relay_packet(InterfaceId outbound, InterfaceId inbound, const Packet& p);
  // Addresses a packet forwarded along a path: to the next transport node
  // (header 2) when the destination is further than one hop and that node is
  // known, else as a plain header-1 packet for the destination itself.
  static void address_for_path(Packet& p, std::uint8_t path_hops, const std::optional<Hash16>& next_hop);
  TransportResult handle_proof(Packet p, InterfaceId iface, const Hash32& packet_hash);

  // --- Proofs and paths -----------------------------------------------------
  // Sends an explicit proof of `packet_hash`. NoPath when there is no
  // interface to send it on (none given, no path), and also when `signer`
  // cannot sign: either way no proof can reach the sender, and callers
  // treat both alike (they log the failure and carry on).
  TransportResult prove_packet(const Hash32& packet_hash, const DestinationHash& d, const Identity& signer,
                               std::optional<InterfaceId> iface);
  bool expire_path(const DestinationHash& d);
  TransportResult request_path(const DestinationHash& d, std::optional<InterfaceId> iface, const Hash16& tag);

  // --- Time road ------------------------------------------------------------
  void run_periodic_jobs();
  void retry_discovery_path_requests(RandomSource& rng);
  std::optional<std::uint64_t> next_deadline() const;
  void remove_interface_entries(InterfaceId iface);

  // Interface label for log texts: its name, or "iface:{id}".
  std::string label(InterfaceId iface) const;
  bool is_local_client(InterfaceId iface) const { return local_client_interfaces.contains(iface); }

  // --- State (plain data owned by the node) -------------------------------
  TransportConfig config;
  Identity identity;
  std::unique_ptr<Storage> storage;
  std::vector<TransportEvent> events;
  std::vector<Action> actions;
  // Registered destinations and this node's link ids: looked up on every
  // received frame, and as many as there are open links.
  struct LocalHash {
    std::size_t operator()(const Hash16& h) const noexcept { return fixed_key_hash(h); }
  };
  std::unordered_set<Hash16, LocalHash> local_destinations;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t announces_accepted = 0;
  std::uint64_t packets_dropped = 0;
  // Frames that did not decode at all: a failed or unexpected access code,
  // or bytes that are no packet. The host watches it to tell a peer that
  // speaks the protocol from one that only sends noise.
  std::uint64_t frames_undecodable = 0;
  std::uint64_t last_path_table_log_ms = 0;
  DestinationHash path_request_hash;
  DestinationHash tunnel_synthesize_hash;
  std::map<InterfaceId, InterfaceAnnounceCap> announce_caps;
  std::map<InterfaceId, std::string> interface_names;
  std::map<InterfaceId, std::uint32_t> interface_mtus;
  std::set<InterfaceId> local_client_interfaces;
  std::map<InterfaceId, std::vector<std::uint64_t>> incoming_announce_times;
  std::map<InterfaceId, std::vector<std::uint64_t>> outgoing_announce_times;
  std::map<InterfaceId, std::uint64_t> interface_holds;
  std::map<InterfaceId, std::uint64_t> interface_delays;
  std::map<InterfaceId, IfacConfig> ifac_states;
  std::uint64_t last_discovery_retry_ms = 0;
  Diagnostics diag;

 private:
  // The frame handle_inbound is working on (empty outside it) and its hash.
  ByteSpan inbound_frame_;
  Hash32 inbound_frame_hash_{};
  // The last frame received on an interface with an access code, with the
  // code taken off: events about its packet view it.
  Bytes inbound_stripped_;
  // That frame for an event about the packet whose hash is `h`; empty for
  // any other packet.
  ByteSpan inbound_frame_for(const Hash32& h) const { return h == inbound_frame_hash_ ? inbound_frame_ : ByteSpan(); }
  bool is_local(const DestinationHash& d) const { return local_destinations.contains(d.bytes); }
  void deliver_data(Packet p, const DestinationHash& d, InterfaceId iface, const Hash32& h, bool with_proof_request);
  TransportResult handle_path_request(const Packet& p, InterfaceId iface);
  void insert_deferred_path_response(const DestinationHash& r, InterfaceId iface, std::uint64_t now);
  void announce_step(std::uint64_t now);
  void push_outgoing_announce_time(InterfaceId iface, std::uint64_t t);
  std::uint64_t announce_airtime_ms(const InterfaceAnnounceCap& cap, std::size_t n) const;

  const Clock* clock_;
};

}  // namespace orvim::reticulum
