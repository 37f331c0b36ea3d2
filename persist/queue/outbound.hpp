// The durable outbound queue: its record, states, error and interface.
//
// One row of `edge_outbound_queue` is one signed envelope that must reach a
// peer across restarts, with an attempt budget, a time to live and, when the
// message asks for it, an acknowledgement from the receiver matched by the
// SHA-256 of the body it sent.
//
// States and the operations that move a row (a report on a row in another
// state is refused as InvalidTransition or, for the idempotent operations,
// succeeds without change):
//
//   from                        to             operation
//   (none)                      pending        enqueue_outbound
//   pending (due)               sending        claim_pending_outbound (starts a lease)
//   sending                     awaiting_ack   mark_transport_delivered, requires_ack
//   sending                     delivered      mark_transport_delivered, no ack needed
//   sending                     pending        mark_transport_failed, budget left
//   sending                     abandoned      mark_transport_failed, budget spent
//   sending (lease lapsed)      pending        sweep_expired_claims
//   awaiting_ack                delivered      mark_ack_received (signed by the destination)
//   awaiting_ack (overdue)      pending        sweep_ack_timeouts, budget left
//   awaiting_ack (overdue)      abandoned      sweep_ack_timeouts, budget spent
//   pending/sending/awaiting    delivered      mark_replay_resolved
//   pending/sending/awaiting    abandoned      sweep_ttl_expired, cancel_outbound
//   abandoned                   pending        replay_abandoned (operator)
//
// Invariants (the table's checks enforce 1-3 on every write):
//   1. status = delivered exactly when delivered_at is set;
//   2. status = abandoned exactly when abandoned_at and abandoned_reason are set;
//   3. ack_envelope_bytes and ack_received_at come together, only with requires_ack;
//   4. a sending row carries the claim (claimed_by, claimed_until); every
//      move out of sending clears it;
//   5. attempt_count counts claims since the enqueue or the last replay.
//
// Times are UTC; on SQLite they are stored as RFC 3339 text with "+00:00"
// and 0, 3, 6 or 9 fraction digits, in which text order is time order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace orvim::persist::queue {

inline constexpr std::int32_t kMaxBodySizeBytes = 8388608;
// The largest seconds count whose milliseconds fit a signed 64-bit integer:
// durations beyond it cannot be represented.
inline constexpr std::int64_t kMaxDurationSeconds = 9223372036854775;
// A timed-out acknowledgement may be claimed again this long after the sweep.
inline constexpr std::int64_t kAckRetryDelaySeconds = 60;
inline constexpr std::string_view kAckTimeoutClass = "ack_timeout";
inline constexpr std::string_view kAckTimeoutDetail = "no ACK before ack_timeout_seconds expired";

enum class OutboundStatus : std::uint8_t { Pending = 0, Sending = 1, AwaitingAck = 2, Delivered = 3, Abandoned = 4 };
enum class AbandonReason : std::uint8_t { MaxAttempts = 0, TtlExpired = 1, OperatorCancel = 2 };

std::string_view as_str(OutboundStatus s);
std::string_view as_str(AbandonReason r);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<OutboundStatus> status_from_str(std::string_view text);
std::optional<AbandonReason> reason_from_str(std::string_view text);

using Sha256 = std::array<std::uint8_t, 32>;

struct OutboundRow {
  std::string queue_id;
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  Bytes envelope_bytes;
  Sha256 body_sha256{};
  std::int32_t body_size_bytes = 0;
  OutboundStatus status = OutboundStatus::Pending;
  UtcTime enqueued_at;
  UtcTime next_attempt_after;
  std::optional<UtcTime> last_attempt_at;
  std::optional<UtcTime> transport_delivered_at;
  std::optional<UtcTime> delivered_at;
  std::optional<UtcTime> abandoned_at;
  std::optional<AbandonReason> abandoned_reason;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<Bytes> ack_envelope_bytes;
  std::optional<UtcTime> ack_received_at;
  std::optional<UtcTime> claimed_until;
  std::optional<std::string> claimed_by;
};

// The argument of enqueue_outbound; the queue copies what it stores.
struct NewOutboundRow {
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  Bytes envelope_bytes;
  Sha256 body_sha256{};
  std::int32_t body_size_bytes = 0;
  bool requires_ack = false;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  UtcTime next_attempt_after;
  std::optional<std::int64_t> ack_timeout_seconds;
};

// Filters of list_outbound; present ones combine with AND.
struct OutboundFilter {
  std::optional<OutboundStatus> status;
  std::optional<std::string> destination_key_id;
  std::optional<std::string> sender_key_id;
  std::optional<std::string> message_type;
  std::optional<UtcTime> enqueued_after;  // enqueued_at at or after it
};

// The result of mark_transport_failed: another attempt (with the attempts
// made so far, the failed one included) or abandonment.
struct TransportFailureOutcome {
  bool retrying = false;
  std::int32_t attempt = 0;  // meaningful when retrying
};

//   kind               code                          display
//   InvalidArgument    outbound_invalid_argument     "invalid argument: {}"
//   NotFound           outbound_not_found            "queue_id not found: {}"
//   InvalidTransition  outbound_invalid_transition   "invalid state transition: {}"
//   Backend            outbound_backend              "backend: {}"
// A Backend text is the failing step's prefix and the cause
// ("enqueue_outbound: FOREIGN KEY constraint failed").
enum class OutboundErrorKind : std::uint8_t { InvalidArgument = 0, NotFound = 1, InvalidTransition = 2, Backend = 3 };

std::string_view kind_code(OutboundErrorKind k);

struct OutboundError {
  OutboundErrorKind kind = OutboundErrorKind::Backend;
  std::string message;

  std::string_view code() const { return kind_code(kind); }
  std::string display() const;

  static OutboundError invalid_argument(std::string m) { return {OutboundErrorKind::InvalidArgument, std::move(m)}; }
  static OutboundError invalid_transition(std::string m) {
    return {OutboundErrorKind::InvalidTransition, std::move(m)};
  }
  static OutboundError backend(std::string m) { return {OutboundErrorKind::Backend, std::move(m)}; }
  friend bool operator==(const OutboundError&, const OutboundError&) = default;
};

template <class T>
using OutboundResult = Result<T, OutboundError>;

// "queue_id {} not in '{state}'", the text of every refused transition.
std::string not_in_state(std::string_view queue_id, std::string_view state);

// The queue interface of the persistence engine. Every operation is one
// all-or-nothing store operation; all of them may be called from several
// threads and several processes (sharing the SQLite file or the Postgres
// database) at once.
class OutboundQueue {
 public:
  virtual ~OutboundQueue() = default;

  // enqueue_outbound: a new pending row; returns its queue id.
  virtual OutboundResult<std::string> enqueue_outbound(const NewOutboundRow& row) = 0;
  // claim_pending_outbound: up to `batch_size` due pending rows (earliest
  // next_attempt_after first) become sending under a lease of
  // `claim_duration_seconds` held by `worker`. Two claims never take one row.
  virtual OutboundResult<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                          std::int64_t claim_duration_seconds,
                                                                          std::string_view worker) = 0;
  virtual OutboundResult<void> mark_transport_delivered(std::string_view queue_id, std::string_view transport) = 0;
  virtual OutboundResult<TransportFailureOutcome> mark_transport_failed(std::string_view queue_id,
                                                                        std::string_view error_class,
                                                                        std::string_view error_detail,
                                                                        std::string_view transport,
                                                                        UtcTime next_attempt_after) = 0;
  virtual OutboundResult<void> mark_replay_resolved(std::string_view queue_id) = 0;
  // mark_replay_resolved_verified: mark_replay_resolved for a row whose
  // receiver's "already seen" answer passes the reply check (ack_check.hpp);
  // the path for replies that arrive from peers.
  virtual OutboundResult<void> mark_replay_resolved_verified(std::string_view queue_id,
                                                             ByteSpan reply_envelope_bytes) = 0;
  virtual OutboundResult<std::optional<OutboundRow>> match_ack_to_outbound(const Sha256& in_reply_to_sha256) = 0;
  // mark_ack_received: stores the acknowledgement on an awaiting_ack row.
  // The acknowledgement must be an envelope signed by the row's destination
  // key that names the row's body (see ack_check.hpp); anything else is
  // InvalidArgument and changes nothing.
  virtual OutboundResult<void> mark_ack_received(std::string_view queue_id, ByteSpan ack_envelope_bytes) = 0;
  virtual OutboundResult<std::uint64_t> sweep_ack_timeouts() = 0;
  virtual OutboundResult<std::uint64_t> sweep_ttl_expired() = 0;
  virtual OutboundResult<std::uint64_t> sweep_expired_claims() = 0;
  virtual OutboundResult<std::optional<OutboundRow>> outbound_status(std::string_view queue_id) = 0;
  virtual OutboundResult<std::vector<OutboundRow>> list_outbound(const OutboundFilter& filter,
                                                                 std::int64_t limit) = 0;
  virtual OutboundResult<void> cancel_outbound(std::string_view queue_id) = 0;
  virtual OutboundResult<void> replay_abandoned(std::string_view queue_id) = 0;
  // make_due_now: the pending rows for `destination_key_id` that wait for a
  // later attempt become due now (their next_attempt_after is set to the
  // queue's clock); their attempt counts and everything else stay. For a
  // destination heard again after an outage, whose back-off may have grown
  // to hours. Returns the number of rows made due.
  virtual OutboundResult<std::uint64_t> make_due_now(std::string_view destination_key_id) = 0;
  // bring_pending_forward: the pending rows of `sender_key_id` whose next
  // attempt still lies ahead of the queue's clock have it moved `seconds`
  // earlier; nothing else about them changes. A sender whose wall clock was
  // stepped back by that much calls this, so that the rows it put off under
  // the later clock come due when they were meant to, not the size of the
  // step later. A non-positive `seconds` is InvalidArgument. Returns the
  // number of rows moved.
  virtual OutboundResult<std::uint64_t> bring_pending_forward(std::string_view sender_key_id,
                                                              std::int64_t seconds) = 0;
  // push_pending_back: the counterpart for a wall clock stepped forward by
  // `seconds`: the pending rows of `sender_key_id` whose next attempt still
  // lies ahead of the queue's clock have it moved `seconds` later, so a long
  // back-off keeps its length instead of ending early and spending the
  // row's attempts. (A row the step made due is left due: it is tried at
  // most `seconds` early, and a row made or put off just after the step is
  // not mistaken for one put off before it.) Nothing else about them
  // changes. A non-positive `seconds` is InvalidArgument. Returns the
  // number of rows moved.
  virtual OutboundResult<std::uint64_t> push_pending_back(std::string_view sender_key_id, std::int64_t seconds) = 0;
};

// check_new_row: the argument rules of enqueue_outbound, in this order, the
// first failure as InvalidArgument: "max_attempts + ttl_seconds must be > 0",
// "body_size_bytes out of range: {}", "ack_timeout_seconds required when
// requires_ack=true". Every back end runs them before it writes.
OutboundResult<void> check_new_row(const NewOutboundRow& row);

// --- Time arithmetic shared by the back ends ---

// t + seconds, or nullopt when the seconds exceed kMaxDurationSeconds in
// magnitude or the result leaves the years 0001..9999 (the range whose
// stored text sorts as time).
std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t seconds);
// The end of a claim's lease, `now` + `claim_duration_seconds`, or
// InvalidArgument "claim_duration_seconds out of range: {n}" when add_seconds
// cannot represent it.
OutboundResult<UtcTime> lease_end(UtcTime now, std::int64_t claim_duration_seconds);
// True when `now` is strictly later than `start` + `seconds`; a duration
// that cannot be represented never elapses.
bool elapsed_beyond(UtcTime start, std::int64_t seconds, UtcTime now);

// The queue's decision after a failed attempt or an overdue acknowledgement:
// nullopt to retry, else the reason to abandon (ttl_expired wins).
std::optional<AbandonReason> abandon_decision(std::int32_t attempt_count, std::int32_t max_attempts,
                                              UtcTime enqueued_at, std::int64_t ttl_seconds, UtcTime now);

}  // namespace orvim::persist::queue
