// The probe-pattern observer: watches what each peer sends this edge and
// records, through the detection sink, the peers whose traffic looks like
// probing rather than use.
//
// What it sees of a peer, per inbound envelope (Edge::dispatch_inbound):
//   accepted   the envelope verified and a handler took it
//   refused    inbound verification refused it (bad or unknown signature,
//              replay, malformed, oversized, hybrid-pending, trust gate)
//   unserved   it asked for something this edge does not serve: addressed
//              to another destination key id ("misrouted"), or a verified
//              message type nobody here handles ("no_handler")
// A refusal the edge itself causes (its store unavailable) is not held
// against the peer and is not observed.
//
// The subject of an observation is the sender the transport authenticated
// when it names one (the HTTPS bearer token's key id), otherwise the key id
// the envelope claims as its signer. On a refused envelope that claim is
// unauthenticated; the evidence says which it was ("subject_source").
//
// Settings (in the order the edge configuration hands them over):
//   window_secs        60    counts are kept per peer over a window of this
//                            many seconds, starting at the peer's first
//                            observation; at its end they start again
//   refused_ratio      0.3   rule "refused_ratio": refused / observations
//   escalation_factor  3.0   a rule's value at or above threshold x factor
//                            is severity "block", otherwise "warn" (a
//                            factor below 1 never escalates; a threshold
//                            that is not positive never fires)
//   unserved_ratio     0.01  rule "unserved_ratio": unserved / observations
//   min_observations   10    no rule judges a peer on fewer observations in
//                            the window (a ratio of three samples is noise)
// and a flag `enabled`: while false, nothing is counted or written.
//
// Events:
//   1. detector_kind "unconsented_external_probe" for both rules (the
//      store's vocabulary; the rule is in the evidence), tenant "default",
//      subject the peer, observed_at the time of the observation that
//      crossed the threshold (to the microsecond, as both stores keep it),
//      severity "warn" or "block".
//   2. At most one event per (peer, rule, severity) per window: a rule that
//      stays above its threshold is not reported again until the window
//      ends, a rise from warn to block is reported once more.
//   3. Signed by the edge's own signer (Ed25519, standard base64) over the
//      persistence canonical JSON of the record's object form without
//      `signature`, `signature_verified` and `persist_row_hash`;
//      `signing_key_id` the edge's key id. `signature_verified` is the
//      observer's own check of that signature with the signer's public key.
//      `persist_row_hash` is the row hash of the complete record.
//   4. Written through the sink on a thread of the observer's own, from a
//      queue of 64 events: the inbound pump never waits on the store, and a
//      flood of detections is dropped (counted) rather than queued without
//      limit. A subject the directory does not hold is refused by the store
//      and counted as such.
//
// Memory is bounded whatever peers send: at most kMaxPeers peers are
// tracked (when full, a peer whose window has ended goes first, then the one
// with the fewest observations in its window, so a flood of invented key ids
// churns among itself and does not push out a peer already under watch);
// key ids over kMaxKeyBytes are not tracked; each peer keeps at most
// kMaxTargets distinct unserved targets and kMaxReasons refusal reasons.
//
// Thread safety: `observe` may be called from any thread; one mutex guards
// the per-peer state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "edge/core/ack_sender.hpp"
#include "edge/core/detection_sink.hpp"
#include "edge/core/identity.hpp"

namespace orvim::edge {

struct ProbeObserverSettings {
  std::uint64_t window_secs = 60;
  double refused_ratio = 0.3;
  double escalation_factor = 3.0;
  double unserved_ratio = 0.01;
  std::uint32_t min_observations = 10;
};

enum class PeerOutcome : std::uint8_t { Accepted, Refused, Unserved };

struct PeerObservation {
  std::string subject_key_id;
  bool subject_from_transport = false;
  PeerOutcome outcome = PeerOutcome::Accepted;
  // Refused: the refusal's code; Unserved: "misrouted" or "no_handler".
  std::string reason;
  // Unserved: the destination key id (misrouted) or message type asked for.
  std::string target;
  std::string transport_id;
};

inline constexpr std::string_view kProbeDetectorKind = "unconsented_external_probe";

class ProbePatternObserver {
 public:
  static constexpr std::size_t kMaxPeers = 1024;
  static constexpr std::size_t kMaxKeyBytes = 256;
  static constexpr std::size_t kMaxTargets = 8;
  static constexpr std::size_t kMaxReasons = 16;
  static constexpr std::size_t kWriteQueue = 64;

  // `signer` signs the events; without its classical signer every event is
  // dropped (counted as sign_failed). `sink` may be null: events are then
  // built and returned by `observe` but stored nowhere.
  ProbePatternObserver(std::string tenant_id, std::string local_key_id, std::map<std::string, std::string> labels,
                       ProbeObserverSettings settings, bool enabled, std::shared_ptr<DetectionSink> sink,
                       std::shared_ptr<const EdgeIdentity> signer);
  ~ProbePatternObserver();
  ProbePatternObserver(const ProbePatternObserver&) = delete;
  ProbePatternObserver& operator=(const ProbePatternObserver&) = delete;

  // Counts one observation made at `now` and returns the events it
  // triggered (complete, signed and hashed), each already queued to the sink.
  std::vector<EdgeDetectionEvent> observe(const PeerObservation& o, UtcTime now);

  // Stops the writer: queued events are dropped (counted). Idempotent.
  void stop();

  struct Stats {
    std::uint64_t written = 0;          // stored (or already stored)
    std::uint64_t unknown_subject = 0;  // the store holds no such federation key
    std::uint64_t failed = 0;           // any other refusal of the sink
    std::uint64_t sign_failed = 0;
    std::uint64_t dropped = 0;          // write queue full, or queued at stop
  };
  Stats stats() const;
  std::size_t tracked_peers() const;
  const ProbeObserverSettings& settings() const { return settings_; }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

 private:
  struct PeerState {
    std::int64_t window_start = 0;  // seconds
    std::uint64_t observations = 0;
    std::uint64_t refused = 0;
    std::uint64_t unserved = 0;
    std::map<std::string, std::uint64_t> reasons;  // at most kMaxReasons
    std::vector<std::string> targets;              // distinct, at most kMaxTargets
    bool targets_truncated = false;
    std::uint8_t reported_refused = 0;   // 0 none, 1 warn, 2 block
    std::uint8_t reported_unserved = 0;
  };
  PeerState* peer_for(const std::string& key, std::int64_t now_s);
  std::optional<EdgeDetectionEvent> make_event(const PeerObservation& o, const PeerState& p, std::string_view rule,
                                               std::uint8_t level, UtcTime now);
  void write(EdgeDetectionEvent e);

  const std::string tenant_id_;
  const std::string local_key_id_;
  const std::map<std::string, std::string> labels_;
  const ProbeObserverSettings settings_;
  std::atomic<bool> enabled_;
  const std::shared_ptr<DetectionSink> sink_;
  const std::shared_ptr<const EdgeIdentity> signer_;

  mutable std::mutex mu_;
  std::map<std::string, PeerState> peers_;  // guarded by mu_

  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> unknown_subject_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> sign_failed_{0};
  // Last member: its thread runs jobs that use the members above, so it is
  // stopped (in the destructor) before they go.
  AckSender writer_{kWriteQueue};
};

// The bytes an event's signature covers (see rule 3 above).
std::string detection_signing_bytes(const EdgeDetectionEvent& e);

}  // namespace orvim::edge
