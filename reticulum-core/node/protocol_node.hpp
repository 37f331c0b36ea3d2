// The protocol node: the transport plus everything above it (registered
// destinations, links with their channels and resources, requests, link
// receipts and the management announce schedule). It is a passive state
// machine: no thread, socket or timer. The host feeds it received frames,
// timer ticks and interface events under one lock, and every entry point
// answers with a NodeOutput: the actions for the interfaces, the events for
// the application (both in the order produced) and the time at which
// handle_timeout wants to run next.
//
// Roads through the node:
//   inbound:  handle_packet -> Transport::handle_inbound -> transport events
//             -> collect_output -> local delivery / handle_link_packet
//   outbound: application operation -> link packet -> send_link_packet ->
//             Transport send -> Action
//   time:     handle_timeout -> transport jobs, link/channel/resource/request
//             timers, management announces -> collect_output
//
// Invariants:
//   1. Every path that ends a link cleans the same tables (links, retries,
//      local destinations, aliases, receipts, pending requests) and emits
//      exactly one LinkClosed.
//   2. Events carry the link id the application was first given, even after
//      an establishment retry re-keyed the link (link_aliases).
//   3. Nothing reads a clock or randomness but through the transport's
//      clock and the node's random source.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/channel/channel.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/destination/destination.hpp"
#include "reticulum-core/link/link.hpp"
#include "reticulum-core/node/link_receipts.hpp"
#include "reticulum-core/node/node_event.hpp"
#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-core/tasks.hpp"
#include "reticulum-core/transport/flat_table.hpp"
#include "reticulum-core/transport/storage.hpp"
#include "reticulum-core/transport/transport.hpp"

namespace orvim::reticulum {

inline constexpr std::string_view kTargetNode = "deziridaz_uzez::node";
inline constexpr std::string_view kTargetLinkManagement = "deziridaz_uzez::node::link_management";

inline constexpr std::uint64_t kLinkReceiptLifetimeMs = 30'000;
inline constexpr std::uint64_t kManagementAnnounceIntervalMs = 7'200'000;
inline constexpr std::uint64_t kProbeFirstAnnounceDelayMs = 15'000;
inline constexpr std::uint8_t kMaxRttAttempts = 6;
inline constexpr std::uint64_t kDefaultMaxResourceSize = 16ull * 1024 * 1024;

enum class SendErrorKind : std::uint8_t {
  NoPath = 0,
  TooLarge = 1,
  NoLink = 2,
  LinkFailed = 3,
  Busy = 4,
  PacingDelay = 5,
  EncryptionFailed = 6,
};
std::string_view kind_code(SendErrorKind k);

struct SendError {
  SendErrorKind kind = SendErrorKind::NoPath;
  std::uint64_t ready_at_ms = 0;  // PacingDelay only
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const SendError&, const SendError&) = default;
};

enum class RequestError : std::uint8_t {
  LinkNotFound = 0,
  LinkNotActive = 1,
  PayloadTooLarge = 2,
  RequestNotFound = 3,
  EncryptionFailed = 4,
  EncodingFailed = 5,
};
std::string_view message(RequestError e);
std::string_view kind_code(RequestError e);

// Who may call a request path.
struct RequestPolicy {
  enum class Kind : std::uint8_t { AllowNone, AllowAll, AllowList };
  Kind kind = Kind::AllowNone;
  std::vector<Hash16> allowed;  // identity hashes, AllowList only

  static RequestPolicy allow_none() { return {}; }
  static RequestPolicy allow_all() { return {Kind::AllowAll, {}}; }
  static RequestPolicy allow_list(std::vector<Hash16> ids) { return {Kind::AllowList, std::move(ids)}; }
};

struct RequestHandler {
  std::string path;
  RequestPolicy policy;
  DestinationHash destination_hash;
};

struct PendingRequest {
  LinkId link_id;
  Hash16 request_id{};
  std::uint64_t requested_at_ms = 0;
  std::uint64_t timeout_ms = 0;
};

struct NodeOutput {
  std::optional<std::uint64_t> next_deadline_ms;
  std::vector<Action> actions;
  std::vector<NodeEvent> events;
  // Set by handle_packet when the frame did not decode (bad or unexpected
  // access code, no packet).
  bool undecodable = false;
};

struct OpenLinkResult {
  bool sent_along_path = false;
  LinkId link_id;
  NodeOutput output;
};

// Resource acceptance strategies of a link.
namespace resource_strategy {
inline constexpr std::uint8_t AcceptNone = 0;
inline constexpr std::uint8_t AcceptAll = 1;
inline constexpr std::uint8_t AcceptApp = 2;
}  // namespace resource_strategy

// Link ids are random (derived from a fresh key exchange), so a hash table
// keyed by them needs only the tables' keyed mix to stay spread out.
struct LinkIdHash {
  std::size_t operator()(const LinkId& id) const noexcept { return fixed_key_hash(id.bytes); }
};
struct LinkIdEq {
  bool operator()(const LinkId& a, const LinkId& b) const noexcept { return same_key(a.bytes, b.bytes); }
};
// Node-based: a Link* stays valid while other links come and go.
using LinkTable = std::unordered_map<LinkId, Link, LinkIdHash, LinkIdEq>;

class ProtocolNode;

struct ProtocolNodeBuilder {
  TransportConfig config;
  std::optional<Identity> identity;
  std::uint64_t max_resource_size = kDefaultMaxResourceSize;
  bool respond_to_probes = false;

  // Replaces the identity (the replaced one's secrets are wiped).
  ProtocolNodeBuilder& set_identity(Identity id) {
    identity = std::move(id);
    return *this;
  }
  // Builds the node. The clock must outlive it; rng defaults to the
  // operating system's source. Never fails.
  std::unique_ptr<ProtocolNode> build(const Clock& clock, std::unique_ptr<Storage> storage,
                                      std::unique_ptr<RandomSource> rng = nullptr);
};

class ProtocolNode {
 public:
  ProtocolNode(const ProtocolNode&) = delete;
  ProtocolNode& operator=(const ProtocolNode&) = delete;
  ~ProtocolNode();

  // ---- Entry points (each ends by collecting the output). ----
  NodeOutput handle_packet(InterfaceId iface, ByteSpan bytes);
  // The same for a frame the caller gives up: a large payload for a link of
  // ours is then handed on in the frame's own buffer, not a copy.
  NodeOutput handle_packet(InterfaceId iface, Bytes&& frame);
  NodeOutput handle_timeout();
  // Hands back an output its host is done with: its action and event lists
  // (their contents moved from or not) are emptied and kept, so the next
  // output reuses their buffers.
  void reuse_output(NodeOutput&& spent);
  NodeOutput handle_interface_down(InterfaceId iface);
  // Announces every registered local destination again, and re-sends the
  // cached announces of local-client destinations, on every interface.
  NodeOutput reannounce_destinations();
  // The same announces on `iface` alone: what a newly connected neighbour
  // needs, without sending the other neighbours anything.
  NodeOutput announce_on_interface(InterfaceId iface);
  Result<NodeOutput, AnnounceError> announce_destination(const DestinationHash& d,
                                                         std::optional<ByteSpan> app_data = std::nullopt);
  void register_destination(Destination destination);
  // Opens a link to `d` whose proof must verify under `signing_key`.
  OpenLinkResult open_link(const DestinationHash& d, ByteSpan signing_key);
  // The application's answer to a LinkRequest event. NotFound,
  // DestinationNotRegistered, InvalidState or the proof builder's error.
  Result<NodeOutput, LinkError> accept_link(const LinkId& id);
  NodeOutput teardown_link(const LinkId& id);
  // `data` must be one encoded MessagePack value (or absent for nil).
  Result<std::pair<Hash16, NodeOutput>, RequestError> send_link_request(const LinkId& id, std::string_view path,
                                                                        std::optional<ByteSpan> data,
                                                                        std::optional<std::uint64_t> timeout_ms);
  // With auto_compress, the data goes bzip2-compressed whenever that makes
  // it shorter, whatever the link's interface: the sender's wish is passed
  // on as it is.
  Result<std::pair<Hash32, NodeOutput>, ResourceError> send_resource(const LinkId& id, ByteSpan data,
                                                                     std::optional<ByteSpan> metadata,
                                                                     bool auto_compress);
  NodeOutput request_path(const DestinationHash& d);

  // ---- Application operations the host also needs. ----
  // Serves requests for `path` on links to `destination` under `policy`.
  void register_request_handler(std::string path, RequestPolicy policy, const DestinationHash& destination);
  // Answers a RequestReceived: `response` must be one encoded MessagePack
  // value. LinkNotFound, LinkNotActive, PayloadTooLarge, EncryptionFailed.
  Result<NodeOutput, RequestError> send_response(const LinkId& id, const Hash16& request_id, ByteSpan response);
  // Sends one channel message; returns its sequence number. NoLink (unknown
  // link), LinkFailed (not Active), TooLarge, Busy, PacingDelay,
  // EncryptionFailed.
  Result<std::pair<std::uint16_t, NodeOutput>, SendError> send_channel_message(const LinkId& id,
                                                                               std::uint16_t msgtype,
                                                                               ByteSpan payload);
  // Plain encrypted link data (context none); returns the packet hash that
  // a LinkDeliveryConfirmed will carry when the peer proves it. NoLink,
  // LinkFailed, TooLarge, EncryptionFailed.
  Result<std::pair<Hash32, NodeOutput>, SendError> send_link_data(const LinkId& id, ByteSpan data);
  // Initiator proves its identity to the responder. NotFound, InvalidState,
  // NoIdentity.
  Result<NodeOutput, LinkError> identify_link(const LinkId& id, const Identity& identity);
  // Accepts or refuses the advertisement a link keeps for the application
  // (strategy AcceptApp). NoPendingResource when there is none.
  Result<NodeOutput, ResourceError> accept_resource(const LinkId& id);
  Result<NodeOutput, ResourceError> reject_resource(const LinkId& id);
  // Sets the link's resource strategy; false for an unknown link.
  bool set_resource_strategy(const LinkId& id, std::uint8_t strategy);
  void set_announce_filter(std::function<bool(const DestinationHash&)> f) { announce_filter_ = std::move(f); }
  // Where large resources spread their cipher and hash passes (null: on the
  // caller). The runner must outlive the node or be cleared first.
  void set_task_runner(TaskRunner* runner) { tasks_ = runner; }

  // ---- Queries. ----
  // Resolves an application id through the alias table first.
  const Link* find_link(const LinkId& id) const;
  // The id a link has now, for an id the application holds: a link re-keyed
  // after an establishment timeout is filed under a new id, while the
  // application keeps the one open_link gave it (and every event names it
  // so). The node's own link operations resolve through here, as find_link
  // and teardown_link do; send_link_request and send_resource take the id as
  // filed, so a host passes the id it holds through here first.
  LinkId current_link_id(const LinkId& app_id) const;
  // A registered local destination; null when none has that hash. The
  // application owning it may change its settings (ratchets among them).
  const Destination* registered_destination(const DestinationHash& d) const;
  Destination* registered_destination(const DestinationHash& d);
  std::size_t active_link_count() const;
  // The earliest time handle_timeout has work. Amortised O(log n) in the
  // number of links: only links touched since the last call are looked at.
  std::optional<std::uint64_t> next_deadline() const;
  Transport& transport() { return *transport_; }
  const Transport& transport() const { return *transport_; }
  Diagnostics& diag() { return transport_->diag; }
  // Every link, in no particular order.
  const LinkTable& links() const { return links_; }
  const std::optional<DestinationHash>& probe_destination() const { return probe_destination_; }
  const LinkReceiptTable& link_receipts() const { return link_receipts_; }
  const std::map<Hash16, PendingRequest>& pending_requests() const { return pending_requests_; }
  std::uint64_t max_resource_size() const { return max_resource_size_; }

 private:
  friend struct ProtocolNodeBuilder;
  ProtocolNode(std::unique_ptr<Transport> transport, std::unique_ptr<RandomSource> rng,
               std::uint64_t max_resource_size);

  // Node internals shared by the node's files.
  NodeOutput collect_output();
  NodeOutput reannounce_on(std::optional<InterfaceId> only);
  void handle_transport_event(TransportEvent& e);
  void deliver_local_packet(transport_event::LocalPacket& lp);
  void send_link_packet(const LinkId& id, ByteSpan bytes);
  // The same for a packet built for this send: its bytes are moved into the
  // action rather than copied.
  void send_link_packet(const LinkId& id, Bytes&& bytes);
  // Several packets on one link in order, moved rather than copied; large
  // ones have their packet hashes computed side by side on the task runner.
  void send_link_packets(const LinkId& id, std::vector<OutPacket>&& packets);
  void remove_link(const LinkId& id);
  void on_link_closed(const LinkId& id, LinkCloseReason reason, bool initiator, const DestinationHash& d);
  void enable_probe_responder();
  std::uint64_t now_ms() const { return transport_->now(); }
  // Every mutable access to a link goes through link_mut (or marks the
  // link itself), so the deadline index knows which links to look at again.
  Link* link_mut(const LinkId& id);
  void mark_link_touched(const LinkId& id) const {
    // One packet touches its link several times in a row.
    if (touched_links_.empty() || !same_key(touched_links_.back().bytes, id.bytes)) touched_links_.push_back(id);
  }
  // Re-reads the deadline of every touched link into the index.
  void refresh_link_deadlines() const;
  // The ids (ascending, once each) of links whose deadline is at or before
  // `now`; their index entries are taken out, and they count as touched.
  std::vector<LinkId> take_due_links(std::uint64_t now);
  // Links among due_links_ (ascending) for which pred holds.
  template <class Pred>
  std::vector<LinkId> due_where(Pred pred) const;
  // Returns the packet's hash (the receipt's key), for callers that hand
  // it on.
  Hash32 register_receipt(const LinkId& id, ByteSpan packet, std::uint16_t sequence, std::uint64_t now,
                          bool channel = true);
  // The hash of the link packet being handled, `raw` its packed bytes: the
  // one the transport computed on arrival when the packet was delivered
  // from a frame, so that a packet is hashed once on its way in.
  Hash32 link_packet_hash(ByteSpan raw) const { return handled_hash_ ? *handled_hash_ : Packet::hash(raw); }

  // Link packet handling.
  void handle_link_packet(Packet& p, ByteSpan raw, std::uint64_t now, InterfaceId iface);
  void handle_link_data(Packet& p, ByteSpan raw, std::uint64_t now);
  void handle_link_request(Packet& p, ByteSpan raw, InterfaceId iface);
  void handle_link_proof(Packet& p, std::uint64_t now, InterfaceId iface);
  void confirm_rtt_by_traffic(const LinkId& id);
  void handle_plain_data(const LinkId& id, Packet& p, ByteSpan raw, std::uint64_t now);
  void handle_keepalive(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_identify(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_close(const LinkId& id, Packet& p);
  void handle_rtt(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_channel(const LinkId& id, Packet& p, ByteSpan raw, std::uint64_t now);
  std::optional<Bytes> build_channel_proof(const Link& link, const Hash32& packet_hash);
  void handle_packet_proof(Packet& p);
  void handle_request(const LinkId& id, Packet& p, ByteSpan raw, std::uint64_t now);
  void handle_response(const LinkId& id, Packet& p, std::uint64_t now);
  void refresh_pending_requests(const LinkId& id, std::uint64_t now);
  void handle_resource_adv(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_resource_part(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_resource_req(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_resource_hmu(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_resource_proof(Packet& p);
  void handle_cache_request(const LinkId& id, Packet& p, std::uint64_t now);
  void handle_resource_cancel(const LinkId& id, bool incoming, ByteSpan data);
  // Starts receiving an advertised resource; DEBUG on failure.
  void start_incoming_resource(Link& link, const ResourceAdvertisement& adv, std::uint64_t now);

  // Timers.
  void timer_establishment(std::uint64_t now);
  void timer_rtt(std::uint64_t now);
  void timer_keepalive_and_stale(std::uint64_t now);
  void timer_channels(std::uint64_t now);
  void timer_resources(std::uint64_t now);
  void timer_requests(std::uint64_t now);
  void timer_management_announces(std::uint64_t now);
  // Announces a registered destination into `out` (packed); false on skip.
  void store_ratchets_after_announce(Destination& d, const DestinationHash& h, std::uint64_t now);

  std::unique_ptr<Transport> transport_;
  std::optional<std::uint64_t> next_management_announce_ms_;
  LinkReceiptTable link_receipts_;
  std::vector<NodeEvent> events_;
  std::vector<DestinationHash> management_destinations_;
  LinkTable links_;
  // The deadline index (see timers.cpp). link_due_ holds when each link's
  // timers next want to run (no entry: nothing pending); link_deadline_heap_
  // has an entry at or before every one of them (stale entries are dropped or re-filed when they reach the top).
  // touched_links_ lists links whose deadline may have moved since it was
  // read. All three are caches of the links' state, hence mutable: the
  // const next_deadline brings them up to date.
  mutable std::vector<LinkId> touched_links_;
  mutable std::unordered_map<LinkId, std::uint64_t, LinkIdHash, LinkIdEq> link_due_;
  mutable DeadlineHeap<LinkId> link_deadline_heap_;
  // Links that are stale or carry a channel: their close and retransmit
  // checks run on every timer run, whatever their indexed deadline says.
  // Kept up to date with the index, from the touched links.
  mutable std::set<LinkId> watched_links_;
  // During handle_timeout: the links whose timers are due.
  std::vector<LinkId> due_links_;
  std::uint64_t rx_full_dropped_ = 0;
  std::uint64_t rx_full_warned_at_ms_ = 0;
  std::map<DestinationHash, Destination> destinations_;
  std::map<Hash16, RequestHandler> request_handlers_;
  std::map<Hash16, PendingRequest> pending_requests_;
  std::map<LinkId, std::uint8_t> establishment_retries_;
  std::map<LinkId, LinkId> reverse_link_aliases_;
  std::map<LinkId, LinkId> link_aliases_;
  std::uint64_t max_resource_size_ = kDefaultMaxResourceSize;
  std::function<bool(const DestinationHash&)> announce_filter_;
  TaskRunner* tasks_ = nullptr;
  // During handle_packet: a resource part's map hash computed beside the
  // frame's packet hash, with the payload and salt it was computed over;
  // `delivered` once the transport hands on the packet of that very frame
  // (under that packet hash).
  struct KnownPartHash {
    ByteSpan payload;
    Hash32 packet_hash{};
    RandomHash4 salt{};
    MapHash hash{};
    bool delivered = false;
  };
  std::optional<KnownPartHash> known_part_hash_;
  // During the handling of a delivered link packet: its hash (above).
  std::optional<Hash32> handled_hash_;
  // deliver_local_packet's buffer for repacking, kept up to this size.
  static constexpr std::size_t kRepackBufferKept = 16 * 1024;
  Bytes repack_buffer_;
  // collect_output's second transport event buffer (empty between calls).
  std::vector<TransportEvent> spare_transport_events_;
  std::optional<Hash32> hash_part_beside(ByteSpan raw);
  // handle_packet's work; `frame`, when given, is the buffer `bytes` views.
  NodeOutput handle_frame(InterfaceId iface, ByteSpan bytes, Bytes* frame);
  std::optional<DestinationHash> probe_destination_;
  std::unique_ptr<RandomSource> rng_;
};

// The name by which the node prints an announce error ("NoIdentity", ...).
std::string_view announce_error_name(AnnounceError e);

}  // namespace orvim::reticulum
