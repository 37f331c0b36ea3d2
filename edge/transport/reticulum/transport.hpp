// The mesh transport: an edge's own Reticulum node, carrying each envelope
// as one proved resource over a fresh link, announcing the edge with a
// signed attestation and rooting the peers that announce.
//
// Destinations of the node (both "orvim"/"edge", both accept links):
//   - the explicit destination, whose hash is the first 16 bytes of SHA-256
//     of the edge's federation Ed25519 key; start-up registers it in the
//     directory, and peers that know only the federation key reach it;
//   - the announced destination, whose hash derives from the name and the
//     transport identity as usual. Only it can be announced: an announce's
//     destination hash must follow from its identity, or receivers refuse it.
//     The announce cache keeps it, and an identified inbound link maps back
//     to its sender through it.
//
// Sending (`send`): size, resolve (announce cache, then peer directory),
// blackhole check against the peer's identity hash, take the destination's
// turn (below), use its established link or open one, wait for it (30 s)
// and identify on it, start the resource, wait for its proof (120 s). A peer
// heard again meanwhile (back from an outage) has the link request sent
// again, or a link kept from before the outage replaced by a fresh one, so
// the send does not sit out a wait on something lost with the peer.
// Listening (`listen`): announces at start and every interval, handles node
// events one by one, roots announcing peers (an announce refused for a key
// the directory lacks is judged again while held), closes links idle past
// their linger.
//
// Links. Each destination has one lane: at most one link that this side
// opened, carrying one resource at a time. A send takes the lane's turn,
// uses the lane's link while it is established or opens one, and after a
// proved resource hands the link back for the next envelope; it is closed
// once idle for `idle_link_linger`. Concurrent sends to one destination wait
// for their turn on that link (no second link races the first); a send that
// fails or is abandoned closes the link at once, and the next turn opens a
// new one. Keeping every link open instead would leak them: a link's
// keepalives keep it from going stale for as long as both nodes run, so a
// peer sent to every few seconds would gather thousands of links whose
// keepalives, in the end, fill the interfaces' queues.
//
// Threads: `send` runs on the caller's thread, any number at once; `listen`
// runs on one thread and ends when the node stops (`shutdown`) or when the
// inbound channel closes. Each piece of state has its own mutex (named at
// the member), held for one lookup, insertion or removal, never across a
// node call or a wait; `links_mu_` also guards the two sets that sends wait
// on through `links_wake_`. The node's threads settle some events themselves
// (`take_event`, under the node lock): the end of a transfer of ours, and
// an envelope received from a known sender, so neither waits for the
// listen loop to be scheduled.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/wake_word.hpp"
#include "edge/core/bounded_send.hpp"
#include "edge/core/event_bus.hpp"
#include "edge/core/identity.hpp"
#include "edge/core/inbound.hpp"
#include "edge/core/reachability.hpp"
#include "edge/core/store_and_forward.hpp"
#include "edge/core/transport.hpp"
#include "edge/transport/reticulum/attestation.hpp"
#include "edge/transport/reticulum/config.hpp"
#include "orvim-keyring/selection.hpp"
#include "persist/federation/directory.hpp"
#include "reticulum-std/driver/node.hpp"

namespace orvim::edge::transport::reticulum {

// The identifier of this transport: 12 ASCII characters naming the node.
inline constexpr std::string_view kReticulumTransportId = "orvim-rns-v1";
static_assert(kReticulumTransportId.size() == 12);

inline constexpr std::chrono::seconds kLinkWait{30};
// Within one link wait, the link request is sent again when the peer is
// heard meanwhile: at most this many requests, this far apart.
inline constexpr int kLinkRequestsPerWait = 4;
inline constexpr std::chrono::seconds kLinkRequestSpacing{1};
// How long a send waits for the answer to its path request before it tries
// the link anyway.
inline constexpr std::chrono::seconds kPathWait{5};
// How often the listen loop looks for interfaces that came online.
inline constexpr std::chrono::seconds kInterfaceCheckEvery{1};
// An edge announce heard from a peer silent for this long is answered.
inline constexpr std::chrono::seconds kAnswerQuiet{60};
// Entries kept of peers heard, before the quiet ones are dropped.
inline constexpr std::size_t kHeardMax = 4096;
// Announces refused for what the directory lacked, held to be judged again
// every kRejudgeEvery: at most kUnrootedMax keys, each for kUnrootedLife.
inline constexpr std::size_t kUnrootedMax = 32;
inline constexpr std::chrono::seconds kRejudgeEvery{2};
inline constexpr std::chrono::minutes kUnrootedLife{30};
inline constexpr std::chrono::seconds kResourceWait{120};
// Links kept per destination between sends: the lane's one link.
inline constexpr std::size_t kIdleLinksPerDestination = 1;
// How long a send waits for its turn on a destination's link while other
// sends to the same destination hold it: the longest one send can hold it
// (its link wait and its proof wait).
inline constexpr std::chrono::seconds kTurnWait = kLinkWait + kResourceWait;
// Kept links are looked at for their linger at most this often.
inline constexpr std::chrono::milliseconds kSweepEvery{250};

struct HybridPolicy {
  enum class Kind : std::uint8_t { Strict, SoftFreshness, Ed25519Fallback };
  Kind kind = Kind::Strict;
  std::chrono::seconds window{0};  // SoftFreshness

  static HybridPolicy strict() { return {}; }
  static HybridPolicy soft_freshness(std::chrono::seconds w) { return {Kind::SoftFreshness, w}; }
  static HybridPolicy ed25519_fallback() { return {Kind::Ed25519Fallback, {}}; }
  // "Strict", "SoftFreshness", "Ed25519Fallback".
  std::string_view name() const;
};

// Where a send finds a peer that has not announced. Both answers are keyed
// by federation key id; none when unknown.
class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  // X25519 public key (32) followed by Ed25519 public key (32).
  virtual std::optional<std::array<std::uint8_t, 64>> transport_identity(std::string_view key_id) = 0;
  virtual std::optional<std::array<std::uint8_t, 32>> federation_pubkey(std::string_view key_id) = 0;
  // The key id whose transport identity has this hash: how a receiver names
  // the sender of a link identified by a peer it never rooted an announce
  // of. None when unknown (the default).
  virtual std::optional<std::string> key_id_for_identity(const Hash16& identity_hash) {
    (void)identity_hash;
    return std::nullopt;
  }
};

struct AnnounceCacheEntry {
  persist::federation::ProvenanceChain rooting;
  Key32 transport_pubkey{};
  Hash16 identity_hash{};  // of the announced identity, for the blackhole check
  Hash16 destination_hash{};
  std::uint64_t epoch = 0;
};

struct ReticulumTransportDeps {
  std::shared_ptr<RootingSource> rooting_source;
  std::shared_ptr<persist::federation::BlackholeRules> blackhole_rules;
  std::shared_ptr<keyring::TransportIdentityKeystore> keystore;
  // The federation signer; required (without it the start fails).
  std::shared_ptr<const EdgeIdentity> federation_signer;
  std::shared_ptr<EventBus> event_bus;
  std::shared_ptr<ReachabilityTracker> reachability;
  std::shared_ptr<PeerDirectory> peer_directory;
  HybridPolicy hybrid_policy;
  // Fallback for a destination that resolves neither from an announce nor
  // from the peer directory: with the switch on and a queue present the
  // envelope is parked there and the send answers Queued. Start-up leaves
  // both absent and off.
  std::shared_ptr<StoreAndForward> store_and_forward;
  bool store_and_forward_enabled = false;
  // Kept unchanged for the C interface.
  std::uint64_t pass_through_u64 = 0;
  std::uint32_t pass_through_u32 = 0;
};

class ReticulumTransport final : public EdgeTransport, public BoundedSender {
 public:
  // Loads the identity, signs the attestation, builds and starts the node
  // with its interfaces and registers the two destinations. Config or Io
  // with the start-up texts ("reticulum node build: {}", "Reticulum
  // transport requires a federation signer ...", ...).
  static Result<std::shared_ptr<ReticulumTransport>, TransportError> start(ReticulumTransportConfig config,
                                                                           ReticulumTransportDeps deps);
  ~ReticulumTransport() override;

  std::string_view id() const override { return kReticulumTransportId; }
  Result<SendOutcome, TransportError> send(std::string_view destination_key_id, ByteSpan envelope) override;
  // The waits for the link and the proof end at `bounds.deadline` (Timeout
  // with the whole seconds left when the send began, at least 1) or when
  // `bounds.cancel` is set (Io "send cancelled"), checked every 50 ms.
  Result<SendOutcome, TransportError> send_bounded(std::string_view destination_key_id, ByteSpan envelope,
                                                   const SendBounds& bounds) override;
  // Config "listen called twice" on a second call.
  Result<void, TransportError> listen(InboundSink sink) override;
  // Stops the node; a running listen returns. Idempotent.
  void shutdown();

  const Hash16& own_destination() const { return own_destination_; }
  const Hash16& announce_destination() const { return announce_destination_; }
  // X25519 then Ed25519 public key of the transport identity.
  const std::array<std::uint8_t, 64>& transport_public_key() const { return public_key_; }
  const std::optional<std::string>& announce_app_data() const { return announce_app_data_; }
  const ReticulumTransportConfig& config() const { return config_; }
  orvim::reticulum::std_::ReticulumNode& node() { return *node_; }

  std::optional<std::string> key_id_for_destination(const Hash16& destination_hash) const;
  // The key id of a peer's transport identity: a rooted announce of it,
  // else the peer directory.
  std::optional<std::string> key_id_for_identity(const Hash16& identity_hash) const;
  std::optional<AnnounceCacheEntry> announce_entry(std::string_view key_id) const;
  std::optional<InterfaceStats> interface_stats(std::uint64_t handle) const;
  std::size_t interface_count() const;
  std::optional<Bytes> response(const Hash16& request_id) const;
  bool request_timed_out(const Hash16& request_id) const;

  // Links this side opened that wait for the next envelope (tests and
  // diagnostics).
  std::size_t idle_link_count() const;
  // Links the node holds now, both directions.
  std::size_t node_link_count();
  // Transfers of ours that a send waits on or has yet to take the end of
  // (tests and diagnostics): none once every send has returned.
  std::size_t awaited_transfer_count() const;

  // Reads and takes for the C interface's link and routing operations.
  std::vector<Hash16> established_link_ids() const;
  bool link_established(const Hash16& link_id) const;
  // Unix second at which the link was seen established; none when unknown.
  std::optional<std::uint64_t> link_opened_at(const Hash16& link_id) const;
  // Forgets a link closed from this side (the set and its open time).
  void forget_link(const Hash16& link_id);
  // Removes and returns the response recorded for a request, if any.
  std::optional<Bytes> take_response(const Hash16& request_id);
  // Removes a timed-out mark; true when the request had one.
  bool take_timed_out(const Hash16& request_id);
  const std::shared_ptr<persist::federation::BlackholeRules>& blackhole_rules() const { return deps_.blackhole_rules; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

  // Roots one received announce (the listen loop's handling of it; public
  // so that a test can present announces it crafted itself). One refused
  // for what the directory lacked is held and judged again (listen thread).
  void root_announce(const orvim::reticulum::ReceivedAnnounce& announce);

  // Listeners told a peer's key id whenever the mesh hears from it: an
  // announce of it that verifies (its first, a repeated one, or a path
  // answer, which is an announce too) or a link it identified itself on. A
  // peer back from an outage is heard this way before anything else; the
  // durable delivery tries its waiting messages then. Listeners run on the
  // listen loop and must not wait; once removal returns, a listener is not
  // called again.
  using PeerHeardListener = std::function<void(const std::string& key_id)>;
  std::uint64_t add_peer_heard_listener(PeerHeardListener listener);
  void remove_peer_heard_listener(std::uint64_t id);

 private:
  ReticulumTransport() = default;
  void handle_event(const orvim::reticulum::NodeEvent& event, const InboundSink& sink);
  // The node's event tap (ReticulumNode::set_event_tap): true when the
  // event was settled on the producing thread and is not queued.
  bool take_event(orvim::reticulum::NodeEvent& event);
  static bool acted_on(const orvim::reticulum::NodeEvent& event);
  // A destination's lane (guarded by links_mu_). `busy` while a send holds
  // the turn; `link` is the established link kept between sends (the holder
  // takes it for its turn and hands it back, or closes it).
  struct Lane {
    std::optional<orvim::reticulum::LinkId> link;
    bool busy = false;
    std::size_t waiting = 0;  // sends waiting for the turn
    std::chrono::steady_clock::time_point idle_since{};
  };
  // Waits for the turn on `destination`'s lane and takes it; `out_link` is
  // the lane's link when it is still established. False at the deadline, on the
  // bounds' flag or at stop.
  bool take_turn(const Hash16& destination, std::chrono::steady_clock::time_point deadline, const SendBounds& bounds,
                 std::optional<orvim::reticulum::LinkId>& out_link);
  // Ends the turn: `keep` stays for the next send (when still established),
  // otherwise the lane has no link. A link the holder does not keep is its
  // own to close.
  void end_turn(const Hash16& destination, std::optional<orvim::reticulum::LinkId> keep);
  // Closes the kept links idle past their linger; does nothing when the
  // last sweep is less than kSweepEvery ago.
  void close_lingering_links();
  void close_link(const orvim::reticulum::LinkId& link);
  // True when `link` has been established for config_.max_link_age or more.
  bool past_max_age(const orvim::reticulum::LinkId& link) const;
  // Waits on links_wake_ until `done`, the deadline, the bounds' flag or the
  // transport's stop; true when `done` held.
  template <class Pred>
  bool wait_links(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                  const SendBounds& bounds, Pred done);
  void announce_once(std::string_view failure_message);
  // Answers an edge announce with one of ours when it comes from a peer not
  // heard lately, or over another interface than before (a peer that
  // restarted or reconnected): that peer may never have heard ours, and the
  // periodic one may be minutes away. Listen thread only.
  void answer_announce(const orvim::reticulum::ReceivedAnnounce& announce, std::uint64_t interface_index);
  // Checks an announce and caches a rooted one (telling the heard
  // listeners); the key id when it was refused for a reason a change of the
  // directory may mend, else none. `again`: judged again, rejections quiet.
  std::optional<std::string> judge_announce(const orvim::reticulum::ReceivedAnnounce& announce, bool again);
  // Judges the held announces again; drops those rooted or too old.
  void rejudge_unrooted();
  struct Unrooted {
    orvim::reticulum::ReceivedAnnounce announce;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Unrooted> unrooted_;  // listen thread only: by claimed key id
  struct Heard {
    std::uint64_t interface_index = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::map<Hash16, Heard> heard_;  // listen thread only: edge announces by destination
  std::chrono::steady_clock::time_point last_answer_{};  // listen thread only
  void publish_link(NetworkEventKind kind, EventSeverity severity, std::string message, const Hash16& link,
                    std::optional<std::string> peer = std::nullopt);
  void publish_announce(EventSeverity severity, std::string message, std::optional<std::string> peer,
                        const Hash16& destination, const Bytes& app_data);

  ReticulumTransportConfig config_;
  std::unique_ptr<orvim::reticulum::std_::ReticulumNode> node_;
  Hash16 own_destination_{};
  Hash16 announce_destination_{};
  std::array<std::uint8_t, 64> public_key_{};
  std::optional<std::string> announce_app_data_;
  ReticulumTransportDeps deps_;
  std::chrono::steady_clock::time_point started_at_;

  std::atomic<bool> listen_taken_{false};
  std::atomic<bool> stopping_{false};
  // The shared instance this node reaches the mesh through, when it is a
  // client of one: that connection is then its only interface.
  std::optional<std::string> shared_instance_client_;

  mutable std::mutex cache_mu_;  // guards announce_cache_
  std::map<std::string, AnnounceCacheEntry> announce_cache_;

  // Guards established_links_, link_opened_at_, link_up_since_, awaited_transfers_, lanes_.
  mutable std::mutex links_mu_;
  // Rung after a change the sends wait on (see wait_links). A word rather
  // than a condition variable: after a wait on one, the send's unlock would
  // always make a wake system call, one per envelope for the proof alone.
  WakeWord links_wake_;
  std::set<Hash16> established_links_;
  std::map<Hash16, Lane> lanes_;  // by destination; kept while it has a link, a holder or a waiter
  std::chrono::steady_clock::time_point next_sweep_{};  // guarded by links_mu_: the next linger sweep
  std::map<Hash16, std::uint64_t> link_opened_at_;  // Unix seconds
  std::map<Hash16, std::chrono::steady_clock::time_point> link_up_since_;  // the same, on the steady clock
  // The resources of ours that a send waits on, by hash, and how each ended
  // once the node said so (guarded by links_mu_): a failed one ends its
  // send's wait at once instead of at the deadline. The send files its
  // resource before the advertisement leaves and removes it when it stops
  // waiting, whatever the reason; the end of a transfer no send waits for
  // (the proof of one whose send gave up, or went again on a fresh link) is
  // dropped, or every such end would stay for the transport's life.
  enum class TransferEnd : std::uint8_t { Pending, Proved, Failed };
  std::map<std::array<std::uint8_t, 32>, TransferEnd> awaited_transfers_;
  // Links a send is waiting to see established, and those of them that
  // closed first (both guarded by links_mu_).
  std::set<Hash16> pending_links_;
  std::set<Hash16> closed_pending_links_;

  // guards link_identities_, link_peers_, link_handles_, tap_sink_, queued_inbound_
  mutable std::mutex peers_mu_;
  std::map<Hash16, Hash16> link_identities_;  // link -> identity it identified as
  std::map<Hash16, std::string> link_peers_;  // link -> key id, once resolved
  std::map<Hash16, std::uint64_t> link_handles_;
  InboundSink tap_sink_;  // the listen loop's inbound channel while it runs
  // Per link, the received envelopes queued for the listen loop and not yet
  // handed on by it: while any is, the tap leaves that link's envelopes to
  // the loop too.
  std::map<Hash16, std::size_t> queued_inbound_;

  mutable std::mutex requests_mu_;  // guards responses_, timed_out_requests_
  std::map<Hash16, Bytes> responses_;
  std::set<Hash16> timed_out_requests_;

  void peer_heard(const std::string& key_id);
  // How often each peer that a send waits to link to was heard while it
  // waited (guarded by links_mu_): a send registers its peer for the wait.
  struct HeardCount {
    std::size_t watchers = 0;
    std::uint64_t heard = 0;
  };
  std::map<std::string, HeardCount, std::less<>> heard_watch_;
  class HeardWatch {
   public:
    HeardWatch(ReticulumTransport& t, std::string_view key_id);
    ~HeardWatch();
    HeardWatch(const HeardWatch&) = delete;
    HeardWatch& operator=(const HeardWatch&) = delete;
    std::uint64_t heard() const;
    std::uint64_t heard_locked() const;  // links_mu_ held

   private:
    ReticulumTransport& t_;
    // The watched entry: it stays in the map while it has watchers.
    std::map<std::string, HeardCount, std::less<>>::iterator entry_;
  };
  std::mutex heard_listeners_mu_;  // guards heard_listeners_, next_heard_listener_
  std::map<std::uint64_t, PeerHeardListener> heard_listeners_;
  std::uint64_t next_heard_listener_ = 0;

  mutable std::mutex interfaces_mu_;  // guards interfaces_
  std::vector<InterfaceStats> interfaces_;  // handle = position
};

}  // namespace orvim::edge::transport::reticulum
