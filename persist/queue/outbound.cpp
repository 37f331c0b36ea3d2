// Names, error texts and time arithmetic of the outbound queue.
#include "persist/queue/outbound.hpp"


namespace orvim::persist::queue {

// Holds the rules that must come out the same on every back end: the stored names of states and
// reasons, the error texts, the checks on a new row and the time arithmetic. The functions keep no
// state and read no clock; the caller passes `now`. lease_end builds on add_seconds and
// abandon_decision on elapsed_beyond, and those two treat an oversized duration differently: the
// first reports failure, the second says it has not elapsed.
std::string_view as_str(OutboundStatus s) {
  switch (s) {
    case OutboundStatus::Pending: return "pending";
    case OutboundStatus::Sending: return "sending";
    case OutboundStatus::AwaitingAck: return "awaiting_ack";
    case OutboundStatus::Delivered: return "delivered";
    case OutboundStatus::Abandoned: return "abandoned";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new state has no case.
  return "pending";
}

std::string_view as_str(AbandonReason r) {
  switch (r) {
    case AbandonReason::MaxAttempts: return "max_attempts";
    case AbandonReason::TtlExpired: return "ttl_expired";
    case AbandonReason::OperatorCancel: return "operator_cancel";
  }
  return "max_attempts";
}

// Searches with as_str, so the two directions cannot disagree on a spelling. A new state must also
// join this list, or its name would be written but not read back.
std::optional<OutboundStatus> status_from_str(std::string_view text) {
  for (auto s : {OutboundStatus::Pending, OutboundStatus::Sending, OutboundStatus::AwaitingAck,
                 OutboundStatus::Delivered, OutboundStatus::Abandoned}) {
    if (as_str(s) == text) return s;
  }
  return std::nullopt;
}

std::optional<AbandonReason> reason_from_str(std::string_view text) {
  for (auto r : {AbandonReason::MaxAttempts, AbandonReason::TtlExpired, AbandonReason::OperatorCancel}) {
    if (as_str(r) == text) return r;
  }
  return std::nullopt;
}

std::string_view kind_code(OutboundErrorKind k) {
  switch (k) {
    case OutboundErrorKind::InvalidArgument: return "outbound_invalid_argument";
    case OutboundErrorKind::NotFound: return "outbound_not_found";
    case OutboundErrorKind::InvalidTransition: return "outbound_invalid_transition";
    case OutboundErrorKind::Backend: return "outbound_backend";
  }
  // An unknown kind counts as Backend here and in display(), so code and text agree.
  return "outbound_backend";
}

std::string OutboundError::display() const {
  switch (kind) {
    case OutboundErrorKind::InvalidArgument: return "invalid argument: " + message;
    case OutboundErrorKind::NotFound: return "queue_id not found: " + message;
    case OutboundErrorKind::InvalidTransition: return "invalid state transition: " + message;
    case OutboundErrorKind::Backend: return "backend: " + message;
  }
  return "backend: " + message;
}

std::string not_in_state(std::string_view queue_id, std::string_view state) {
  return "queue_id " + std::string(queue_id) + " not in '" + std::string(state) + "'";
}

namespace {
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: outside them the stored
// text would carry a sign or five digits and stop sorting as time.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;
}  // namespace

// Both inputs are bounded before the addition, and the sum is checked again after it. From
// 9999-12-31T23:59:59Z, adding 0 succeeds and adding 1 gives nullopt. Only whole seconds move, so
// the nanoseconds carry over.
std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t seconds) {
  if (seconds > kMaxDurationSeconds || seconds < -kMaxDurationSeconds) return std::nullopt;
  if (t.seconds < kMinSeconds || t.seconds > kMaxSeconds) return std::nullopt;
  const std::int64_t s = t.seconds + seconds;  // both bounded: no overflow
  if (s < kMinSeconds || s > kMaxSeconds) return std::nullopt;
  return UtcTime{s, t.nanos};
}

bool elapsed_beyond(UtcTime start, std::int64_t seconds, UtcTime now) {
  if (seconds > kMaxDurationSeconds || seconds < -kMaxDurationSeconds) return false;
  std::int64_t end_s = 0;
  // An end beyond the 64-bit seconds range lies after (or before) any now.
  if (__builtin_add_overflow(start.seconds, seconds, &end_s)) return seconds < 0;
  // Whole seconds decide unless they are equal. With start 100 s + 5 ns and a duration of 10, now
  // = 110 s + 5 ns has not elapsed, while 110 s + 6 ns and 111 s + 0 ns have.
  if (now.seconds != end_s) return now.seconds > end_s;
  return now.nanos > start.nanos;
}

std::optional<AbandonReason> abandon_decision(std::int32_t attempt_count, std::int32_t max_attempts,
                                              UtcTime enqueued_at, std::int64_t ttl_seconds, UtcTime now) {
  // Tested first so that a row past both limits is recorded as expired. A row exactly at its time
  // to live is not expired yet, and the attempt count decides.
  if (elapsed_beyond(enqueued_at, ttl_seconds, now)) return AbandonReason::TtlExpired;
  // The count includes the attempt just made: with max_attempts 3, a count of 2 retries and a
  // count of 3 abandons.
  if (attempt_count >= max_attempts) return AbandonReason::MaxAttempts;
  return std::nullopt;
}

OutboundResult<void> check_new_row(const NewOutboundRow& row) {
  if (row.max_attempts < 1 || row.ttl_seconds < 1) {
    return unexpected(OutboundError::invalid_argument("max_attempts + ttl_seconds must be > 0"));
  }
  // Both ends are inclusive: 1 and 8388608 pass, 0 and 8388609 do not.
  if (row.body_size_bytes < 1 || row.body_size_bytes > kMaxBodySizeBytes) {
    return unexpected(
        OutboundError::invalid_argument("body_size_bytes out of range: " + std::to_string(row.body_size_bytes)));
  }
  // Without requires_ack the timeout is not looked at, whatever it holds. The presence test must
  // stay first, since it guards the dereference.
  if (row.requires_ack && (!row.ack_timeout_seconds || *row.ack_timeout_seconds < 1)) {
    return unexpected(OutboundError::invalid_argument("ack_timeout_seconds required when requires_ack=true"));
  }
  return {};
}

OutboundResult<UtcTime> lease_end(UtcTime now, std::int64_t claim_duration_seconds) {
  const auto end = add_seconds(now, claim_duration_seconds);
  // The refusal depends on `now` as well as on the duration: in the last second of year 9999 even
  // a lease of 1 second is refused, and the text then names that small number.
  if (!end) {
    return unexpected(OutboundError::invalid_argument("claim_duration_seconds out of range: " +
                                                      std::to_string(claim_duration_seconds)));
  }
  return *end;
}

}  // namespace orvim::persist::queue
