// The coordinator of one anti-entropy relationship: one peer (by federation
// key id) and one record kind. It decides, message by message, what this edge
// answers; it does no I/O itself (the round task and the receiving side send
// what it returns).
//
// Exchange between an initiator A and a responder B, messages in order:
//   A: Summary(A's refs)
//   B: Summary(B's refs), Diff(what B lacks of A's)
//   A: Diff(what A lacks of B's), then, on B's Diff, Deliver
//   B: on A's Diff, Deliver; on A's Deliver, applies (exchange over)
//   A: on B's Deliver, applies (round over)
//
// Compact summaries (off unless turned on): once we have held all of the
// peer's refs, a round opens with one digest of our refs and of the peer's
// refs as we last held them. When the peer finds the same digest from its
// own view it answers with one empty Deliver and the round is over (an idle
// round: two small frames); otherwise it sends its full summary, we answer
// with ours and the Diff, and the exchange runs as above. Without such a
// view (the first round, or refused records due again) the round opens
// with our full summary, as it would without compaction.
//
// Rounds the peer has just run: when both edges initiate rounds for the
// same kind, an idle pair would compare the same two sets twice per
// cadence. A round of ours is skipped when, within the last cadence, the
// peer's compact summary found both sides equal and our refs for it are
// still those: the peer's next round brings whatever it adds, and our own
// runs as soon as we hold anything new. An idle pair then costs one
// exchange per cadence, not two.
//
// Economical asks (off unless turned on, like compact summaries): without
// them a Summary is answered by the peer's hashes missing from a fresh
// listing of ours, every round, whatever became of earlier asks. With them
// a record admitted here that no summary of ours lists counts as held, and:
//
// Records this side cannot take: a record the peer lists, that we ask for,
// that arrives and is still not held here (the directory refused it: a
// signer we do not know yet, a conflicting copy of a record we hold under
// another hash) is asked for again only every few rounds, not in every
// round. Otherwise one such record turns every idle round into a full
// exchange with a Deliver, and each new one adds to every later round's
// cost. Such records are let through together, all at once: after 2 rounds
// at first, doubling up to every 16 rounds while the retries let nothing
// in, back to 2 as soon as one does. An exchange whose Deliver was split is
// not judged: what it left out may simply come next. The longest wait is
// kept short (8 minutes at the default 30 s cadence) because a refusal is
// often temporary (a signer learnt a little later); one re-send of a few
// kilobytes per record every 16 rounds is what it costs.
//
// Reading rules: a summary sent to the peer lists only what the peer may
// read, and a Diff or Fetch is answered only with such records. Writing: a
// Deliver goes record by record through the directory's admission; refused
// records are skipped. An answer larger than the transport carries is split
// into several Deliver messages (at most four, 32 MiB), all but the last
// marked `more`; what does not fit waits for the next round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "edge/core/transport.hpp"
#include "edge/replication/directory.hpp"
#include "edge/replication/protocol.hpp"

namespace orvim::edge::replication {

enum class Role : std::uint8_t { Initiator, Responder };

struct CoordinatorInput {
  bool start_round = false;
  ReplicationMessage message;  // when not start_round

  static CoordinatorInput start() { return {true, {}}; }
  static CoordinatorInput of(ReplicationMessage m) { return {false, std::move(m)}; }
};

struct StepOutcome {
  enum class Kind : std::uint8_t { Send, Applied, Refused };
  Kind kind = Kind::Send;
  std::vector<ReplicationMessage> messages;  // Send
};

// What the receiving side hands a running round: a peer message, or the
// order to end the round because the peer sent something unusable.
struct InboundItem {
  std::optional<ReplicationMessage> message;
  std::string abort_error;  // when no message
};

// Bounded queue of a coordinator's inbound items (capacity 8). The receiving
// side never waits on it: a full queue refuses the item.
class InboundQueue {
 public:
  explicit InboundQueue(std::size_t capacity) : capacity_(capacity) {}
  bool try_put(InboundItem item);
  // Puts even when full, dropping the oldest item: an abort must reach the
  // round whatever the peer queued before it.
  void force_put(InboundItem item);
  enum class Wait : std::uint8_t { Item, TimedOut, Closed };
  // Waits for the next item until `deadline`; a set `cancel` counts as
  // closed, and is seen within 100 ms.
  Wait take_until(std::chrono::steady_clock::time_point deadline, InboundItem& out,
                  const std::atomic<bool>* cancel = nullptr);
  void clear();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InboundItem> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

inline constexpr std::size_t kCoordinatorInboundCapacity = 8;
inline constexpr std::uint64_t kRefusedRetryFirst = 2;
inline constexpr std::uint64_t kRefusedRetryMost = 16;
inline constexpr std::size_t kMaxDeliverParts = 4;

class ReplicationCoordinator {
 public:
  ReplicationCoordinator(std::string peer_key_id, EnvelopeKind kind, Role role, std::shared_ptr<EdgeTransport> transport,
                         std::shared_ptr<ReplicationReader> reader, std::shared_ptr<ReplicationWriter> writer,
                         bool compact_summaries = false, bool economical_asks = false);
  ReplicationCoordinator(const ReplicationCoordinator&) = delete;
  ReplicationCoordinator& operator=(const ReplicationCoordinator&) = delete;

  const std::string& peer_key_id() const { return peer_key_id_; }
  EnvelopeKind kind() const { return kind_; }
  Role role() const { return role_; }
  EdgeTransport& transport() { return *transport_; }
  InboundQueue& inbound() { return inbound_; }

  // The only entry to the session: StartRound or a message of the peer's.
  StepOutcome step(const CoordinatorInput& input);
  // A message that arrived while no round of ours runs: answered as a
  // responder (with our own summary once per exchange), whatever the role.
  StepOutcome answer(const ReplicationMessage& message);

  // Set by the round task while a round runs; the receiving side routes
  // messages into the inbound queue only then.
  void set_round_active(bool active);
  bool round_active() const;

  // Whether a round of ours now would only repeat what the peer's round
  // found within `window`: both sides equal, and our refs unchanged since.
  // Always false unless this side runs the compact exchange.
  bool settled_by_peer_within(std::chrono::milliseconds window);

  // Whether the session holds a summary (tests and diagnostics).
  bool has_local_refs() const;
  // Records of the peer's this side has stopped asking for (see above).
  std::size_t refused_count() const;

  // Splits a set of records into Deliver messages whose frames stay within
  // `max_frame` bytes; a record that alone exceeds it is left out. At most
  // `max_parts` messages: the records beyond stay for a later round (the
  // peer's next summary asks for them again), so one answer never outruns
  // the receiver's inbound queue of 8.
  static std::vector<ReplicationMessage> deliver_batches(EnvelopeKind kind, std::vector<Bytes> records,
                                                         std::size_t max_frame = kMaxFrameBytes,
                                                         std::size_t max_parts = kMaxDeliverParts);

 private:
  StepOutcome handle(const ReplicationMessage& m, Role effective);

  const std::string peer_key_id_;
  const EnvelopeKind kind_;
  const Role role_;
  const std::shared_ptr<EdgeTransport> transport_;
  const std::shared_ptr<ReplicationReader> reader_;
  const std::shared_ptr<ReplicationWriter> writer_;
  const bool compact_;
  const bool economical_;
  InboundQueue inbound_{kCoordinatorInboundCapacity};

  mutable std::mutex session_mu_;
  std::optional<std::vector<EnvelopeRef>> local_refs_;
  // Our last summary was compact: a full one from the peer is answered with
  // ours, so it can work out what it lacks.
  bool sent_compact_ = false;
  // The digest of the peer's full refs when we last held every one of them
  // (the refused ones left aside).
  std::optional<Hash32> peer_known_;
  // Refused records and when they are next let through (see above); counted
  // in summaries this session has made or read.
  std::set<Hash32> refused_;
  std::set<Hash32> asked_;  // the want of our last Diff
  // When the peer's compact summary last matched, and our refs digest then.
  std::optional<std::chrono::steady_clock::time_point> settled_at_;
  Hash32 settled_digest_{};
  bool split_seen_ = false;  // a Deliver of this exchange came in parts
  bool retrying_ = false;    // this exchange lets the refused records through
  std::uint64_t rounds_ = 0;
  std::uint64_t retry_at_ = 0;
  std::uint64_t retry_every_ = kRefusedRetryFirst;
  bool retry_due() const { return !refused_.empty() && rounds_ >= retry_at_; }
  void judge_delivery(bool admitted_any);
  void forget_exchange();
  std::mutex writer_mu_;
  mutable std::mutex flag_mu_;
  bool round_active_ = false;
};

}  // namespace orvim::edge::replication
