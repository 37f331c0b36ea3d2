// The Edge: the one object through which a node sends and receives
// envelopes. Assembled once from an EdgeBuilder holding the persistence
// engine's hand-off handles and the transports; shared afterwards.
//
// Outgoing road: cohort-scope check, unsigned envelope, hybrid signature by
// the local identity (the classical half always; the post-quantum half when
// the identity has a post-quantum signer, otherwise the envelope goes without
// `signature_pqc`), size check, then the first transport (`send`) or the
// durable outbound queue (`send_durable`).
// Incoming road (`dispatch_inbound`): size, reading, routing, trust gate,
// key validity and revocation, strict hybrid signature, freshness and
// replay, handler lookup, then the handler and the verified feed.
//
// Operations block the calling thread for the store and the transport; the
// host runs them on its runtime's workers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "edge/core/ack_sender.hpp"
#include "edge/core/content.hpp"
#include "edge/core/delivery_record.hpp"
#include "edge/core/detection_sink.hpp"
#include "edge/core/envelope.hpp"
#include "edge/core/error.hpp"
#include "edge/core/event_bus.hpp"
#include "edge/core/identity.hpp"
#include "edge/core/inbound.hpp"
#include "edge/core/inline_text_channel.hpp"
#include "edge/core/probe_observer.hpp"
#include "edge/core/reachability.hpp"
#include "edge/core/refusal_log.hpp"
#include "edge/core/task_pool.hpp"
#include "edge/core/sas.hpp"
#include "edge/core/transport.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"
#include "persist/pipeline/pipeline.hpp"
#include "persist/queue/edge_queue.hpp"

namespace orvim::edge {

namespace transport::reticulum {
class ReticulumTransport;
}

enum class CohortScopeEnforcement : std::uint8_t { Enforce, WarnOnly, Off };
enum class AgentMode : std::uint8_t { Client, Proxy, Server };

struct EdgeConfig {
  std::string edge_instance_id;  // "edge-" + random UUID when left empty
  std::uint64_t max_body_bytes = 8388608;
  std::size_t event_bus_capacity = 1024;
  std::uint64_t reachability_window_secs = 300;
  std::uint64_t replay_window_secs = 300;
  std::uint64_t replay_cache_max_entries = 100000;
  // How long a durable envelope is accepted after its sent_at, and so how
  // long the durable record keeps each delivered id (plus the replay
  // window). At least the sender's queue lifetime (86400 s).
  std::uint64_t durable_ttl_secs = 86400;
  // Where the durable record lives; none keeps it in memory only (a restart
  // then forgets which durable messages were handed over).
  std::optional<std::string> delivery_record_path;
  // Fault injection for tests: the first n durable receipts this edge would
  // send are dropped (counted as "dropped_by_fault"), to exercise the
  // sender's recovery from a lost acknowledgement.
  std::uint64_t fault_drop_receipts = 0;
  double trust_threshold = 0.0;  // 0: the trust gate is off
  CohortScopeEnforcement cohort_scope_enforcement = CohortScopeEnforcement::Enforce;
  AgentMode agent_mode = AgentMode::Proxy;
  std::uint64_t storage_budget_bytes = 274877906944ULL;
  std::uint8_t trust_recursion_depth = 0;
  std::optional<std::string> identity_hint_path;
  // The probe-pattern observer (probe_observer.hpp): created only when
  // enabled, with these settings and labels; it writes to the detection
  // sink when the edge has one.
  bool probe_pattern_observer_enabled = false;
  ProbeObserverSettings probe_pattern_observer;
  std::map<std::string, std::string> observer_labels;
  // Answer each verified durable inline text with a signed
  // DeliveryAttestation, so the sender's durable queue can close the row. It
  // is answered once the host has handled it (see dispatch_inbound); a copy
  // of one already handled is answered again without a second hand-over. An
  // ephemeral text is never answered: its sender keeps nothing to close.
  bool acknowledge_inline_text = true;
  std::size_t inbound_channel_capacity = 1024;
  // Bytes the inbound channel may hold; an item over it is dropped and
  // counted. At least 8388608 (one item of the largest size).
  std::uint64_t inbound_channel_max_bytes = kInboundChannelMaxBytes;

  // Defaults of a mode: storage budget and trust recursion depth.
  static EdgeConfig for_mode(AgentMode mode);
};

using EdgeBody = std::variant<InlineTextBody, ContentFetchBody, BlobChunkFetchBody>;

// How an ephemeral send reports a transport's delivery, and a parked send.
inline constexpr std::string_view kCorrelationNotWired = "ephemeral request-response correlation not wired (Phase 2)";
inline constexpr std::string_view kQueuedOnEphemeral =
    "store-and-forward queued send is not valid on the ephemeral request-response path (use send_durable)";
// Whether an ephemeral send's result means the envelope was delivered: a
// Config error naming the missing request-response step.
bool is_delivered(const EdgeError& e);

// A handler of one message type; its refusal reaches the caller as Handler.
using InboundHandler = std::function<Result<void, std::string>(const VerifiedEnvelope&)>;

struct EdgeMetricsSnapshot {
  std::map<std::string, std::uint64_t> envelopes_sent_total;      // by message type
  std::map<std::string, std::uint64_t> envelopes_received_total;  // by message type
  std::map<std::pair<std::string, std::string>, std::uint64_t> send_failures_total;
  std::map<std::string, std::uint64_t> verify_failures_total;     // by refusal code
  std::map<std::string, std::uint64_t> durable_queue_depth;       // by delivery class
  std::map<std::string, std::uint64_t> transport_bytes_in_total;
  std::map<std::string, std::uint64_t> transport_bytes_out_total;
  // Inbound work dropped rather than waited for: "inbound_bytes" (the
  // channel's byte bound), "ack_queue" (acknowledgements not sent).
  std::map<std::string, std::uint64_t> inbound_dropped_total;
  // Copies of durable messages not handed over again: "answered" (already
  // handled, receipt sent again), "in_flight" (still being handled).
  std::map<std::string, std::uint64_t> durable_duplicates_total;
  // Durable receipts: "queued" (handed to the acknowledgement thread),
  // "dropped_by_fault" (see EdgeConfig::fault_drop_receipts).
  std::map<std::string, std::uint64_t> durable_receipts_total;
};

class Edge;

// One outstanding blob-chunk request: completed by the inbound side with the
// holder's bytes or miss reason, or closed when a newer request for the same
// (blob, chunk, holder) replaces it.
struct ChunkAnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool closed = false;
  bool is_body = false;
  Bytes bytes;         // BlobChunkBody
  std::string reason;  // BlobChunkMiss
};

class EdgeBuilder {
 public:
  EdgeBuilder() = default;
  EdgeBuilder&& with_config(EdgeConfig c) &&;
  EdgeBuilder&& with_directory(std::shared_ptr<VerifyKeySource> d) &&;
  EdgeBuilder&& with_federation_directory(std::shared_ptr<persist::federation::FederationDirectory> d) &&;
  EdgeBuilder&& with_outbound_queue(std::shared_ptr<persist::queue::EdgeOutboundQueue> q) &&;
  EdgeBuilder&& with_local_signer(std::shared_ptr<const EdgeIdentity> s) &&;
  EdgeBuilder&& with_federation_signer(std::shared_ptr<const EdgeIdentity> s) &&;
  EdgeBuilder&& with_speak_pipeline(std::shared_ptr<const persist::pipeline::Pipeline<persist::pipeline::SpeakContext>> p) &&;
  EdgeBuilder&& with_event_bus(std::shared_ptr<EventBus> b) &&;
  EdgeBuilder&& with_reachability(std::shared_ptr<ReachabilityTracker> r) &&;
  EdgeBuilder&& with_detection_sink(std::shared_ptr<DetectionSink> s) &&;
  EdgeBuilder&& with_admission_gate(std::shared_ptr<persist::federation::AdmissionGate> g) &&;
  EdgeBuilder&& with_canonical_bootstrap_peers(std::vector<std::string> key_ids) &&;
  EdgeBuilder&& with_transport(std::shared_ptr<EdgeTransport> t) &&;
  // Appends the mesh transport and keeps its concrete handle for the edge.
  EdgeBuilder&& with_reticulum_transport(std::shared_ptr<transport::reticulum::ReticulumTransport> t) &&;

 private:
  friend class Edge;
  EdgeConfig config_;
  std::shared_ptr<VerifyKeySource> directory_;
  std::shared_ptr<persist::federation::FederationDirectory> federation_directory_;
  std::shared_ptr<persist::queue::EdgeOutboundQueue> queue_;
  std::shared_ptr<const EdgeIdentity> local_signer_;
  std::shared_ptr<const EdgeIdentity> federation_signer_;
  std::shared_ptr<const persist::pipeline::Pipeline<persist::pipeline::SpeakContext>> speak_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<ReachabilityTracker> reachability_;
  std::shared_ptr<persist::federation::AdmissionGate> gate_;
  std::shared_ptr<DetectionSink> detection_sink_;
  std::vector<std::string> bootstrap_peers_;
  std::vector<std::shared_ptr<EdgeTransport>> transports_;
  std::shared_ptr<transport::reticulum::ReticulumTransport> reticulum_;
};

class Edge : public std::enable_shared_from_this<Edge> {
 public:
  // "directory not set", "outbound queue not set", "local signer not set",
  // "no transport configured", checked in that order. A signer without a
  // post-quantum half is taken: its envelopes carry no `signature_pqc`.
  static Result<std::shared_ptr<Edge>, std::string> build(EdgeBuilder builder);
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  const std::string& local_key_id() const { return local_key_id_; }
  const EdgeConfig& config() const { return config_; }
  EventBus& event_bus() { return *bus_; }
  ReachabilityTracker& reachability() { return *reachability_; }
  const std::shared_ptr<DetectionSink>& detection_sink() const { return detection_sink_; }
  // Null unless `probe_pattern_observer_enabled`.
  const std::shared_ptr<ProbePatternObserver>& probe_observer() const { return probe_observer_; }
  std::optional<std::string> identity_hint() const;
  bool is_canonical_bootstrap_peer(std::string_view key_id) const { return bootstrap_.contains(std::string(key_id)); }

  // --- sending ---
  Result<void, EdgeError> enforce_cohort_scope(std::string_view recipient, const std::optional<CohortScope>& scope);
  // Ephemeral send through the first transport, without waiting for an
  // answer. It always ends in an error: delivered, Config
  // kCorrelationNotWired (is_delivered tells); parked by the transport,
  // Config kQueuedOnEphemeral; rejected by the peer, DestinationUnreachable
  // "reject {code}: {reason}"; otherwise the failing step's error.
  EdgeError send(std::string_view recipient, const EdgeBody& body,
                 const std::optional<CohortScope>& scope = std::nullopt);
  // Durable inline text: stored in the outbound queue (20 attempts, 86400 s,
  // acknowledgement within 60 s); returns the queue id. The body carries a
  // fresh durable id, so its digest names this queue entry alone.
  Result<std::string, EdgeError> send_durable(std::string_view recipient, std::string text,
                                              const std::optional<CohortScope>& scope = std::nullopt);
  struct DurableEntry {
    std::string queue_id;
    Digest32 body_sha256{};
  };
  // send_durable that also reports the stored body digest.
  Result<DurableEntry, EdgeError> send_durable_entry(std::string_view recipient, std::string text,
                                                     const std::optional<CohortScope>& scope = std::nullopt);
  // Any body: built, signed, size-checked and sent like `send`.
  EdgeError send_message(std::string_view recipient, MessageType type, const json::Value& body,
                         const std::optional<CohortScope>& scope = std::nullopt,
                         std::optional<Digest32> in_reply_to = std::nullopt);
  // Runs the speak pipeline over outgoing inline text (the host does so
  // before sending); unchanged without one. Persist "speak_pipeline: {}".
  Result<void, EdgeError> apply_speak_pipeline(std::string& text) const;
  // Builds and signs an envelope with the chosen identity (no send).
  Result<EdgeEnvelope, EdgeError> build_signed(MessageType type, std::string_view recipient, const json::Value& body,
                                               std::optional<Digest32> in_reply_to = std::nullopt);

  // One pass of durable delivery: claims up to `batch` due rows, hands each
  // to the first transport and records the outcome (delivered, or failed
  // with the next attempt `retry_after_seconds` later). Returns the number
  // of rows the transport took.
  Result<std::size_t, EdgeError> deliver_durable_batch(std::int64_t batch = 32, std::int64_t retry_after_seconds = 5,
                                                       std::string worker = "edge");
  // One attempt at one claimed row: hands its envelope to the first
  // transport and records the outcome (awaiting its receipt, or failed with
  // the next attempt `retry_after_seconds` later). True when the transport
  // took it.
  Result<bool, EdgeError> deliver_durable_row(const persist::queue::OutboundRow& row,
                                              std::int64_t retry_after_seconds);
  // The same with the delay chosen once the attempt has failed (what
  // happened while it waited may shorten it).
  Result<bool, EdgeError> deliver_durable_row(const persist::queue::OutboundRow& row,
                                              const std::function<std::int64_t()>& retry_after_seconds);
  // Sends a row that awaits its receipt once more without touching the row:
  // a receipt lost on its way back is answered again by the receiver, which
  // does not hand the message over twice. True when the transport took it.
  // (The delivery thread's probe of a waiting row sends it the same way.)
  bool resend_awaiting_row(const persist::queue::OutboundRow& row);
  // Records a failed attempt for a claimed row without sending it (its
  // destination has just failed another attempt).
  // Receipts refused because no entry awaited them yet, kept in case their
  // entry's hand-off is still being recorded (at most 64, for two minutes).
  std::size_t early_receipts_kept();
  Result<void, EdgeError> postpone_durable_row(const persist::queue::OutboundRow& row, std::string error_class,
                                               std::string detail, std::int64_t retry_after_seconds);
  // Rewrites the durable record's file without the entries it no longer
  // keeps, once they are as many as the live ones (the delivery thread calls
  // it with its sweeps). Returns the number of lines dropped.
  Result<std::size_t, EdgeError> compact_delivery_record();
  const DeliveryRecord& delivery_record() const { return *delivered_; }

  // --- blob-chunk requests (the swarm's side of the inbound road) ---
  // Registers a request to `holder`, replacing (and closing) an earlier one.
  std::shared_ptr<ChunkAnswerSlot> register_chunk_request(const std::string& blob_hex, const std::string& chunk_hex,
                                                          const std::string& holder);
  void forget_chunk_request(const std::string& blob_hex, const std::string& chunk_hex, const std::string& holder,
                            const std::shared_ptr<ChunkAnswerSlot>& slot);
  // Runs a chunk request on the edge's request pool (at most
  // kChunkRequestWorkers at once, the rest queued); false, with the task
  // destroyed unrun, once the edge has stopped.
  bool spawn_chunk_request(std::function<void()> task);
  // Chunk requests queued or running.
  std::size_t chunk_request_tasks() const { return chunk_pool_.pending(); }
  static constexpr std::size_t kChunkRequestWorkers = 16;

  // --- content requests (content.cpp) ---
  // Asks `peer_key_id` for the content with SHA-256 `sha256` and waits up to
  // `timeout_ms` after the request left (a timeout beyond the clock's range
  // waits without limit). Config "fetch_content timeout after {}" /
  // "fetch_content waiter closed before response arrived"; Verify
  // (content integrity) for bytes that are not the content asked for; the
  // send's own error otherwise.
  Result<ContentReply, EdgeError> fetch_content(std::string_view peer_key_id, const Digest32& sha256,
                                                std::uint64_t timeout_ms);
  // Answers ContentFetch and BlobChunkFetch requests from `source`, on a
  // thread of their own so the inbound pump never waits on storage or on a
  // transport. Requests that find the answer queue full are dropped.
  void serve_content(ContentSource source);
  // Outstanding content requests (tests and diagnostics).
  std::size_t content_waiter_count() const;

  // Latest delivery ratio per (peer key id, transport id), refreshed from the
  // reachability tracker; pairs the tracker has forgotten keep their last value.
  std::map<std::pair<std::string, std::string>, double> refresh_reachability_ratios();

  // --- receiving ---
  void register_handler(MessageType type, InboundHandler handler);
  Broadcast<VerifiedEnvelope>::Receiver subscribe_feed() { return feed_.subscribe(); }
  // The whole inbound check and dispatch of one item.
  Result<VerifiedEnvelope, EdgeError> dispatch_inbound(const ListenerEvent& event);
  // The same, telling the key id the envelope claims as its signer (empty
  // when it was not read that far).
  Result<VerifiedEnvelope, EdgeError> dispatch_inbound(const ListenerEvent& event, std::string& claimed_signer);
  // Starts each transport's listen loop on its own thread and one pump that
  // dispatches the inbound channel; refusals are counted and logged.
  void start();
  // Frames of a protocol that shares the transports with envelopes (the
  // directory replication): an inbound item that starts with `magic` goes to
  // `handler` before, and instead of, every envelope check. Without a
  // handler it takes the envelope road and is refused there. The handler
  // runs on the inbound pump and must not wait. An empty handler removes it.
  using FrameHandler = std::function<void(const ListenerEvent&)>;
  void set_frame_handler(std::array<std::uint8_t, 4> magic, FrameHandler handler);
  // What the pump does with one inbound item: a frame to its handler, an
  // envelope through `dispatch_inbound`.
  void route_inbound(const ListenerEvent& event);
  // Ends the chunk requests (their waits close at once) and joins them,
  // closes the inbound channel and joins the pump and the listen threads
  // whose transports return once their source ends.
  void stop();
  // Says the edge is being stopped, before its owner shuts the transports
  // down: the listens that end from then on are not reported as stopped
  // transports. stop() implies it.
  void begin_stop();
  InboundSink inbound_sink() const { return inbound_; }
  // The transport every ephemeral send (and every replication frame) uses.
  const std::shared_ptr<EdgeTransport>& first_transport() const { return transports_.front(); }
  const std::shared_ptr<persist::federation::FederationDirectory>& federation_directory() const {
    return federation_directory_;
  }
  std::shared_ptr<EventBus> event_bus_handle() const { return bus_; }

  // The short authentication string with a peer: the local signer's
  // Ed25519 key and the peer's key from the directory. Config with the
  // derivation's text for a bad count or an absent peer, "local public key
  // is {} bytes, expected 32" for a local key of another length; Verify
  // (SubstrateUnavailable) when the lookup fails.
  Result<std::vector<std::string>, EdgeError> peer_sas(std::string_view peer_key_id, std::uint32_t words = 5);
  Result<std::string, EdgeError> peer_sas_digits(std::string_view peer_key_id, std::uint32_t digits = 6);

  EdgeMetricsSnapshot metrics() const;
  const InboundVerifier& verifier() const { return verifier_; }

  // --- what the C interface's state views and peer operations read ---
  const std::vector<std::shared_ptr<EdgeTransport>>& transports() const { return transports_; }
  // Whether each transport's listen loop runs, in the edge's transport
  // order. A listen that returns while the edge is not stopping means the
  // transport takes nothing in any more: start() logs it (ERROR "transport
  // stopped listening"), publishes TransportDown and keeps it here with its
  // error text and time. Before start() no transport listens.
  struct TransportRunState {
    std::string transport_id;
    bool listening = false;
    std::optional<std::string> error;  // why it stopped, when it stopped while the edge ran
    std::optional<UtcTime> stopped_at;
  };
  std::vector<TransportRunState> transport_states() const;
  // The mesh transport given through `with_reticulum_transport`; null otherwise.
  const std::shared_ptr<transport::reticulum::ReticulumTransport>& reticulum_transport() const { return reticulum_; }
  const std::shared_ptr<VerifyKeySource>& key_source() const { return keys_; }
  // The directory peer mutations go to; null when the edge has none.
  const std::shared_ptr<persist::federation::FederationDirectory>& peer_directory() const {
    return federation_directory_;
  }
  const std::shared_ptr<persist::queue::EdgeOutboundQueue>& outbound_queue() const { return queue_; }
  const std::shared_ptr<const EdgeIdentity>& local_signer() const { return local_signer_; }
  // Inbound envelopes refused by the trust gate since start.
  std::uint64_t dropped_low_trust_total() const { return dropped_low_trust_.load(std::memory_order_relaxed); }

  // --- inline-text subscribers (the host's handlers) ---
  // Every verified inbound inline text goes, as (sender key id, text), to
  // each registered subscriber's unbounded channel; a subscriber makes
  // inline text a handled type even without a handler. Ids come from one
  // counter starting at 0. The channel closes when the entry is removed or
  // the edge is destroyed.
  std::pair<std::uint64_t, InlineTextReceiver> register_inline_text_subscriber();
  // True when an entry was removed.
  bool unregister_inline_text_subscriber(std::uint64_t id);
  std::size_t inline_text_subscriber_count() const;

 private:
  explicit Edge(EdgeBuilder&& b);
  const EdgeIdentity& signing_identity() const;
  Result<std::string, EdgeError> sign_and_serialize(EdgeEnvelope& env) const;
  std::vector<log::Field> send_span_fields(std::string_view recipient, MessageType type,
                                           std::string_view delivery_class) const;
  // What a receipt names: the sender, the body digest (in_reply_to), the
  // digest of the whole envelope and, for a durable message, its id.
  struct AckTarget {
    std::string peer;
    Digest32 body_sha256{};
    Digest32 envelope_sha256{};
    std::optional<std::string> durable_id;
  };
  static AckTarget ack_target_of(const VerifiedEnvelope& v);
  void acknowledge(AckTarget t);
  Result<void, EdgeError> settle_ack(const VerifiedEnvelope& v);
  // Applies an acknowledgement kept by settle_ack once `row` waits for it.
  void settle_early_ack(const persist::queue::OutboundRow& row);
  // Closes `row` with a receipt signed by `signer` at `signed_at` (its own
  // clock) that names `named_envelope`.
  Result<void, EdgeError> apply_ack(const persist::queue::OutboundRow& row, const std::string& signer,
                                    const std::string& named_envelope, const Bytes& ack_bytes, UtcTime signed_at);
  // The end of a durable message's hand-over (DeliveryTicket).
  void end_durable(const AckTarget& t, std::int64_t horizon, bool handled);
  // `hand_back`: see publish_to_feed.
  Result<VerifiedEnvelope, EdgeError> dispatch_durable(VerifiedEnvelope v, const std::string& durable_id,
                                                       const InboundHandler& handler, bool hand_back);
  // dispatch_inbound's work. With `take` (the item's own bytes, which the
  // caller gives up) the verified envelope takes them instead of a copy,
  // and goes to the feed without one: the result then holds no envelope.
  Result<VerifiedEnvelope, EdgeError> dispatch_item(const ListenerEvent& event, std::string& claimed_signer,
                                                    Bytes* take);
  // Publishes `v` on the feed; returns it with `hand_back`, else moves it
  // there and returns an empty one.
  VerifiedEnvelope publish_to_feed(VerifiedEnvelope v, bool hand_back);
  // route_inbound on an item the pump owns (its bytes may be taken).
  void route_item(ListenerEvent& event);
  // Queues the text to every subscriber; returns how many took it. With a
  // ticket, each copy carries it.
  std::size_t fan_out_inline_text(const VerifiedEnvelope& v, const std::shared_ptr<DeliveryTicket>& ticket = nullptr);
  bool settle_chunk_answer(const VerifiedEnvelope& v);
  bool settle_content_answer(const VerifiedEnvelope& v);
  void answer_request(const VerifiedEnvelope& v, const ContentSource& source);
  Result<std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>, EdgeError> sas_keys(
      std::string_view peer_key_id);
  void count(std::map<std::string, std::uint64_t>& m, const std::string& key, std::uint64_t n = 1);

  EdgeConfig config_;
  std::vector<std::shared_ptr<EdgeTransport>> transports_;
  std::shared_ptr<transport::reticulum::ReticulumTransport> reticulum_;
  std::shared_ptr<VerifyKeySource> keys_;
  std::shared_ptr<persist::federation::FederationDirectory> federation_directory_;
  std::shared_ptr<persist::queue::EdgeOutboundQueue> queue_;
  std::shared_ptr<const EdgeIdentity> local_signer_;
  std::shared_ptr<const EdgeIdentity> federation_signer_;
  std::shared_ptr<const persist::pipeline::Pipeline<persist::pipeline::SpeakContext>> speak_;
  std::string local_key_id_;
  InboundVerifier verifier_;
  std::shared_ptr<EventBus> bus_;
  Broadcast<VerifiedEnvelope> feed_;
  std::shared_ptr<ReachabilityTracker> reachability_;
  std::shared_ptr<persist::federation::AdmissionGate> gate_;
  std::shared_ptr<DetectionSink> detection_sink_;
  std::shared_ptr<ProbePatternObserver> probe_observer_;
  std::set<std::string> bootstrap_;
  mutable std::mutex hint_mu_;
  std::optional<std::string> identity_hint_;

  mutable std::mutex handlers_mu_;
  std::map<MessageType, InboundHandler> handlers_;

  mutable std::mutex metrics_mu_;
  EdgeMetricsSnapshot metrics_;
  std::atomic<std::uint64_t> dropped_low_trust_{0};

  std::mutex chunks_mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<ChunkAnswerSlot>> chunk_requests_;
  bool chunks_stopped_ = false;  // guarded by chunks_mu_; a request registered after stop is closed at once

  std::mutex frames_mu_;
  std::map<std::array<std::uint8_t, 4>, FrameHandler> frame_handlers_;

  // Acknowledgements that came before their row waited for one: the
  // receiver can answer before the transport's hand-off is recorded. A few,
  // for a short while (see settle_ack).
  struct EarlyAck {
    Digest32 digest{};
    std::string signer;
    std::string named_envelope;
    Bytes bytes;
    UtcTime signed_at;
    std::chrono::steady_clock::time_point at;
  };
  // Refused envelopes, logged once per signer and cause and then counted.
  RefusalLog refusals_;
  std::mutex early_acks_mu_;
  std::deque<EarlyAck> early_acks_;  // guarded by early_acks_mu_

  mutable std::mutex content_mu_;
  std::map<Digest32, std::shared_ptr<ContentWaiter>> content_waiters_;
  std::mutex ratios_mu_;
  std::map<std::pair<std::string, std::string>, double> reachability_ratios_;

  mutable std::mutex subscribers_mu_;
  std::map<std::uint64_t, InlineTextSender> inline_subscribers_;  // guarded by subscribers_mu_
  std::atomic<std::uint64_t> next_subscriber_id_{0};

  std::unique_ptr<DeliveryRecord> delivered_;
  std::atomic<std::uint64_t> receipts_to_drop_{0};
  InboundSink inbound_;
  std::mutex threads_mu_;
  std::vector<std::thread> listeners_;
  mutable std::mutex run_states_mu_;
  std::vector<TransportRunState> run_states_;  // guarded by run_states_mu_; one per transport once started
  std::atomic<bool> stopping_{false};
  std::thread pump_;
  AckSender acks_;
  // Answers to content and blob-chunk requests (serve_content).
  AckSender answers_{256};
  // The blob swarm's chunk requests (task_pool.hpp).
  TaskPool chunk_pool_{kChunkRequestWorkers};
};

}  // namespace orvim::edge
