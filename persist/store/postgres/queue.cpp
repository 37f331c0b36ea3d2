// The durable outbound queue on Postgres (see queue.hpp).
#include "persist/store/postgres/queue.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "persist/queue/ack_check.hpp"
#include "persist/store/postgres/directory_support.hpp"

namespace orvim::persist::store::postgres {

namespace q = orvim::persist::queue;

namespace queue_sql {

// $1..$12: sender, destination, message type, schema version, envelope,
// body digest, body size, next_attempt_after, max attempts, ttl,
// requires_ack, ack timeout. The id and the enqueue time are the table's
// defaults (a random UUID, the server's time); the table's checks hold the
// value rules.
const std::string_view kEnqueue =
    "INSERT INTO rododazaz.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, max_attempts, "
    "ttl_seconds, requires_ack, ack_timeout_seconds) VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9, $10, "
    "$11, $12) RETURNING queue_id::text";

// $1 now, $2 batch size, $3 lease end, $4 worker. The subquery locks the rows
// it picks and re-tests them (status and due time) on the locked version, so
// the update finds each picked row by its key alone: no second pass over the
// pending rows, whatever plan the row estimates favour.
const std::string_view kClaim =
    "WITH picked AS (SELECT queue_id FROM rododazaz.edge_outbound_queue WHERE status = 'pending' AND "
    "next_attempt_after <= $1 ORDER BY next_attempt_after ASC LIMIT $2 FOR UPDATE SKIP LOCKED) UPDATE "
    "rododazaz.edge_outbound_queue q SET status = 'sending', last_attempt_at = $1, attempt_count = q.attempt_count "
    "+ 1, claimed_until = $3, claimed_by = $4 FROM picked WHERE q.queue_id = picked.queue_id "
    "RETURNING q.queue_id::text AS queue_id, q.sender_key_id, q.destination_key_id, q.message_type, "
    "q.edge_schema_version, q.envelope_bytes, q.body_sha256, q.body_size_bytes, q.status, q.enqueued_at, "
    "q.next_attempt_after, q.last_attempt_at, q.transport_delivered_at, q.delivered_at, q.abandoned_at, "
    "q.abandoned_reason, q.attempt_count, q.max_attempts, q.ttl_seconds, q.last_error_class, q.last_error_detail, "
    "q.last_transport, q.requires_ack, q.ack_timeout_seconds, q.ack_envelope_bytes, q.ack_received_at, "
    "q.claimed_until, q.claimed_by";

// $1 now, $2 transport, $3 queue id.
const std::string_view kDelivered =
    "UPDATE rododazaz.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' "
    "END, transport_delivered_at = $1::timestamptz, delivered_at = CASE WHEN requires_ack THEN NULL ELSE "
    "$1::timestamptz END, last_transport "
    "= $2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $3::uuid AND status = 'sending'";

}  // namespace queue_sql

namespace {

// Used by the sweeps that are built with fmt::format. The other statements spell the table name
// out, so a rename has to touch both.
constexpr std::string_view kTable = "rododazaz.edge_outbound_queue";

// A view, not a copy: the digest must stay alive while the span is in use.
ByteSpan span_of(const q::Sha256& d) { return ByteSpan(d.data(), d.size()); }

q::OutboundError backend(std::string_view op, const PgError& e) { return q::OutboundError::backend(with_context(op, e)); }


// Makes a single checkout attempt, without the retries of pg_acquire_client; the pool's own wait
// is the only delay. On a thread that already holds a session of this pool it returns that same
// session.
q::OutboundResult<PooledClient> checkout(PostgresBackend& b) {
  auto c = b.pool().get();
  if (!c) return unexpected(q::OutboundError::backend("pool: " + c.error()));
  return std::move(*c);
}

// Elapsed seconds between a stored time and the bound now ($1), as an exact
// number: never an interval, which a large second count would overflow.
std::string elapsed_since(std::string_view column) {
  // A row stored at 12:00:00 and judged at 12:00:05.5 gives 5.5. The statement must bind now as
  // $1. `column` is pasted in as SQL, so pass only fixed column names. A NULL column gives NULL,
  // and a comparison with it selects no row.
  return fmt::format("EXTRACT(EPOCH FROM ($1::timestamptz - {}))", column);
}

// For text that is already complete: unlike backend(), it puts no operation name in front.
q::OutboundError decode_error(std::string text) { return q::OutboundError::backend(std::move(text)); }


// All or nothing: the first row that does not decode fails the whole list. claim_pending_outbound
// does not use it, because there one damaged row must not hold back the others.
q::OutboundResult<std::vector<q::OutboundRow>> decode_rows(const PgResult& rows) {
  std::vector<q::OutboundRow> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) {
    auto row = pg_row_to_outbound_row(rows.row(i));
    if (!row) return unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// The reply target of ack_check.hpp, read in one statement on `c`.
q::OutboundResult<std::optional<q::ReplyTarget>> read_reply_target(PgConnection& c, std::string_view op,
                                                                   std::string_view queue_id, UtcTime now) {
  // The LEFT JOIN keeps the queue row when the destination has no entry in federation_keys; both
  // public keys are then NULL. A revocation counts from its effective time: one effective tomorrow
  // still reads as not revoked today.
  auto r = c.exec_cached(
      "SELECT q.status, q.sender_key_id, q.destination_key_id, q.body_sha256, k.pubkey_ed25519_base64, "
      "k.pubkey_ml_dsa_65_base64, EXISTS (SELECT 1 FROM rododazaz.federation_revocations r WHERE r.revoked_key_id "
      "= q.destination_key_id AND r.effective_at <= $2) AS revoked, q.envelope_bytes FROM "
      "rododazaz.edge_outbound_queue q LEFT JOIN rododazaz.federation_keys k ON k.key_id = q.destination_key_id "
      "WHERE q.queue_id = $1::uuid",
      {PgParam::text(queue_id), PgParam::time(now)});
  if (!r) return unexpected(backend(op, r.error()));
  // An unknown id is no error here. The callers differ: the verified replay treats it as nothing
  // to do, mark_ack_received as an invalid transition.
  if (r->rows() == 0) return std::optional<q::ReplyTarget>();
  const PgRow row = r->row(0);
  q::ReplyTarget t;
  // Only the columns selected above are filled in; the other fields of `t.row` keep their
  // defaults, so do not treat it as a full queue row.
  t.row.queue_id = std::string(queue_id);
  auto status = row.text("status");
  auto digest = row.bytes("body_sha256");
  auto sender = row.text("sender_key_id");
  auto dest = row.text("destination_key_id");
  auto ed = row.opt_text("pubkey_ed25519_base64");
  auto pq = row.opt_text("pubkey_ml_dsa_65_base64");
  auto revoked = row.boolean("revoked");
  auto envelope = row.bytes("envelope_bytes");
  // `!ed` and `!pq` mean that the column failed to decode. A NULL key decodes to an empty optional
  // and goes on to check_reply_target.
  if (!status || !digest || !sender || !dest || !ed || !pq || !revoked || !envelope) {
    return unexpected(backend(op, PgError{std::nullopt, "queue_id " + std::string(queue_id) + " does not decode"}));
  }
  auto st = pg_outbound_status(*status);
  if (!st) return unexpected(std::move(st.error()));
  auto sha = pg_outbound_body_sha256(*digest);
  if (!sha) return unexpected(std::move(sha.error()));
  // Set only after every selected column, the status name and the digest have decoded; each
  // failure above returns before this point.
  t.clean = true;
  t.row.status = *st;
  t.row.body_sha256 = *sha;
  t.row.sender_key_id = std::move(*sender);
  t.row.destination_key_id = std::move(*dest);
  t.ed25519_base64 = std::move(*ed);
  t.ml_dsa_65_base64 = std::move(*pq);
  t.revoked = *revoked;
  t.row.envelope_bytes = std::move(*envelope);
  return std::optional<q::ReplyTarget>(std::move(t));
}

}  // namespace

// `directory` may be null: the queue then works except for the two methods that verify a reply,
// which fail with a Backend error once they need it.
PostgresOutboundQueue::PostgresOutboundQueue(std::shared_ptr<PostgresBackend> backend,
                                             std::shared_ptr<federation::FederationDirectory> directory, Clock clock)
    : backend_(std::move(backend)), directory_(std::move(directory)), clock_(std::move(clock)) {}

// Brings the clock's time to microseconds, the resolution of timestamptz, so a bound time and the
// value stored from it compare equal. to_micros changes `t` in place.
UtcTime PostgresOutboundQueue::now() const {
  UtcTime t = clock_();
  detail::to_micros(t);
  return t;
}

// Stores a new row as 'pending' and returns the id the database gave it. A value the table's
// checks refuse comes back as a Backend error under "enqueue_outbound".
q::OutboundResult<std::string> PostgresOutboundQueue::enqueue_outbound(const q::NewOutboundRow& row) {
  // Copied because `row` is const. The claim compares this column with a now of the same
  // resolution.
  UtcTime next = row.next_attempt_after;
  detail::to_micros(next);
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  // The order must match $1 to $12 of kEnqueue. An absent ack timeout is stored as NULL, not as
  // zero.
  auto r = (*c)->exec_cached(
      queue_sql::kEnqueue,
      {PgParam::text(row.sender_key_id), PgParam::text(row.destination_key_id), PgParam::text(row.message_type),
       PgParam::text(row.edge_schema_version), PgParam::bytes(row.envelope_bytes),
       PgParam::bytes(span_of(row.body_sha256)), PgParam::i64(row.body_size_bytes), PgParam::time(next),
       PgParam::i64(row.max_attempts), PgParam::i64(row.ttl_seconds), PgParam::boolean(row.requires_ack),
       row.ack_timeout_seconds ? PgParam::i64(*row.ack_timeout_seconds) : PgParam::null()});
  if (!r) return unexpected(backend("enqueue_outbound", r.error()));
  if (r->rows() != 1) return unexpected(decode_error("decode column 0: no row returned"));
  auto id = r->row(0).text_at(0);
  if (!id) return unexpected(decode_error(std::move(id.error())));
  return std::move(*id);
}

// Moves due rows from 'pending' to 'sending' under a lease for `worker`. The attempt is counted
// here, at the claim, so a worker that dies before it reports has still spent one. Each claimed
// row should end in mark_transport_delivered or mark_transport_failed; otherwise it waits for its
// lease to lapse.
q::OutboundResult<std::vector<q::OutboundRow>> PostgresOutboundQueue::claim_pending_outbound(
    std::int64_t batch_size, std::int64_t claim_duration_seconds, std::string_view worker) {
  constexpr std::string_view op = "claim_pending_outbound";
  const UtcTime t = now();
  // Computed before the checkout, so a refused duration costs no session. The lease counts from
  // `t`, so time spent waiting for a session comes out of it.
  const auto lease_end = q::lease_end(t, claim_duration_seconds);
  if (!lease_end) return unexpected(std::move(lease_end.error()));
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  // One statement, so one transaction of its own (no BEGIN/COMMIT round
  // trips): the subquery locks the rows it picks and passes over rows that
  // another claim holds locked, so concurrent claimers never wait for or
  // share a row, and the update commits with the statement.
  auto r = (*c)->exec_cached(
      queue_sql::kClaim,
      {PgParam::time(t), PgParam::i64(batch_size), PgParam::time(*lease_end), PgParam::text(worker)});
  if (!r) return unexpected(backend(op, r.error()));
  // A row can still fail to decode (an infinite time is a valid timestamptz).
  // Such a row is reported and passed over, as on SQLite, so the good rows
  // claimed with it reach the caller instead of waiting out their lease with
  // an attempt spent. The damaged row's own claim stays committed; its lease
  // lapses into sweep_expired_claims.
  std::optional<std::vector<q::OutboundRow>> rows(std::in_place);
  for (int i = 0; i < r->rows(); ++i) {
    auto row = pg_row_to_outbound_row(r->row(i));
    if (!row) {
      // The id may be what failed to decode, in which case the log shows "?".
      auto id = r->row(i).text("queue_id");
      if (log::enabled(log::Level::Warn)) {
        log::emit(log::Level::Warn, "orvim_persist::store::postgres", "outbound row skipped",
                  {log::field("queue_id", id ? *id : std::string("?")), log::field("error", row.error().display())});
      }
      continue;
    }
    rows->push_back(std::move(*row));
  }
  // The statement returns rows in no set order; hand them out in dispatch
  // order, as the SQLite queue does.
  std::stable_sort(rows->begin(), rows->end(), [](const q::OutboundRow& a, const q::OutboundRow& b) {
    // Rows due at the same time keep the order the server returned them in, since the sort is
    // stable.
    return a.next_attempt_after < b.next_attempt_after;
  });
  // Can hold fewer rows than the statement claimed, even none, when damaged rows were skipped; an
  // empty result does not prove that nothing was due.
  return std::move(*rows);
}

// Ends a claim whose send succeeded. A row that needs no acknowledgement becomes 'delivered'; one
// that does becomes 'awaiting_ack', with delivered_at left NULL and transport_delivered_at as the
// start of its ack timeout.
q::OutboundResult<void> PostgresOutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                                       std::string_view transport) {
  const UtcTime t = now();
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(
      queue_sql::kDelivered,
      {PgParam::time(t), PgParam::text(transport), PgParam::text(queue_id)});
  if (!r) return unexpected(backend("mark_transport_delivered", r.error()));
  // Zero rows covers both an unknown id and a row in another state, for example one that was
  // cancelled during the send. An id that is not a UUID fails its cast and has already returned as
  // a Backend error.
  if (r->affected() == 0) {
    return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "sending")));
  }
  return {};
}

// Ends a claim whose send failed: the row either goes back to 'pending' for `next_attempt_after`
// or is abandoned. Reading the counters, deciding and updating share one transaction, so the
// decision holds for the row that is written.
q::OutboundResult<q::TransportFailureOutcome> PostgresOutboundQueue::mark_transport_failed(
    std::string_view queue_id, std::string_view error_class, std::string_view error_detail,
    std::string_view transport, UtcTime next_attempt_after) {
  auto not_sending = [&] { return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "sending"))); };
  // Only used when the row is retried; an abandoned row keeps the time it had.
  detail::to_micros(next_attempt_after);
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  // Declared after `c`, so on an early return it is destroyed first and rolls back before the
  // session goes home. In the other order the pool would find the session inside a transaction and
  // close it.
  auto tx = PgTransaction::begin(**c);
  if (!tx) return unexpected(backend("begin tx", tx.error()));
  // The row lock lasts to the commit: a second report on the row waits, then
  // finds it no longer sending.
  auto found = (*c)->query_opt(
      "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM rododazaz.edge_outbound_queue WHERE "
      "queue_id = $1::uuid AND status = 'sending' FOR UPDATE",
      {PgParam::text(queue_id)});
  if (!found) return unexpected(backend("mark_transport_failed lookup", found.error()));
  // Returning here drops `tx`, which rolls back and ends the transaction opened for the lookup.
  if (!*found) return not_sending();
  const PgRow row = (*found)->row(0);
  // By position, in the order of the select above.
  const auto attempts = row.i32_at(0);
  const auto max_attempts = row.i32_at(1);
  const auto enqueued = row.time_at(2);
  const auto ttl = row.i64_at(3);
  // Each entry is null for a column that decoded and points to the error text for one that did
  // not, so the first failure in select order is reported.
  for (const std::string* e : {attempts ? nullptr : &attempts.error(), max_attempts ? nullptr : &max_attempts.error(),
                               enqueued ? nullptr : &enqueued.error(), ttl ? nullptr : &ttl.error()}) {
    if (e != nullptr) return unexpected(decode_error(*e));
  }
  // Read after the row lock was obtained, so time spent waiting for another report counts towards
  // the row's age.
  const UtcTime t = now();
  // `attempts` already includes the attempt that just failed, because the claim raised it.
  const auto reason = q::abandon_decision(*attempts, *max_attempts, *enqueued, *ttl, t);
  // Both updates can go by id alone: the lookup has proved the row 'sending' and holds its lock.
  // Both also clear the lease, which belongs only to a row being sent.
  if (!reason) {
    auto u = (*c)->exec_cached(
        "UPDATE rododazaz.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, last_error_class = $2, "
        "last_error_detail = $3, last_transport = $4, claimed_until = NULL, claimed_by = NULL WHERE queue_id = "
        "$5::uuid",
        {PgParam::time(next_attempt_after), PgParam::text(error_class), PgParam::text(error_detail),
         PgParam::text(transport), PgParam::text(queue_id)});
    if (!u) return unexpected(backend("mark retrying", u.error()));
  } else {
    auto u = (*c)->exec_cached(
        "UPDATE rododazaz.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = $2, "
        "last_error_class = $3, last_error_detail = $4, last_transport = $5, claimed_until = NULL, claimed_by = NULL "
        "WHERE queue_id = $6::uuid",
        {PgParam::time(t), PgParam::text(q::as_str(*reason)), PgParam::text(error_class), PgParam::text(error_detail),
         PgParam::text(transport), PgParam::text(queue_id)});
    if (!u) return unexpected(backend("mark abandoned", u.error()));
  }
  if (auto cm = tx->commit(); !cm) return unexpected(backend("commit mark_transport_failed", cm.error()));
  // The second field carries attempts only for a retry. A row sent back to 'pending' with an
  // attempt_count of 3 gives {true, 3}; an abandoned one gives {false, 0}.
  if (reason) return q::TransportFailureOutcome{false, 0};
  return q::TransportFailureOutcome{true, *attempts};
}

// Marks a row delivered from whichever unfinished state it is in. A finished or unknown row is
// left alone and still reported as success, so repeating the call is harmless and does not move an
// earlier delivered_at.
q::OutboundResult<void> PostgresOutboundQueue::mark_replay_resolved(std::string_view queue_id) {
  const UtcTime t = now();
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(
      "UPDATE rododazaz.edge_outbound_queue SET status = 'delivered', delivered_at = $1, claimed_until = NULL, "
      "claimed_by = NULL WHERE queue_id = $2::uuid AND status NOT IN ('delivered', 'abandoned')",
      {PgParam::time(t), PgParam::text(queue_id)});
  if (!r) return unexpected(backend("mark_replay_resolved", r.error()));
  return {};
}

// Checks the reply against the destination's key record before it lets mark_replay_resolved finish
// the row. A reply that fails the check returns that error and leaves the row unchanged.
q::OutboundResult<void> PostgresOutboundQueue::mark_replay_resolved_verified(std::string_view queue_id,
                                                                            ByteSpan reply_envelope_bytes) {
  // Shares the name of the unverified form, so the error texts of both begin alike.
  constexpr std::string_view op = "mark_replay_resolved";
  {
    auto c = checkout(*backend_);
    if (!c) return unexpected(std::move(c.error()));
    auto target = read_reply_target(**c, op, queue_id, now());
    if (!target) return unexpected(std::move(target.error()));
    // Tested before the directory and the reply, so a finished or unknown row succeeds whatever
    // the reply contains.
    if (!*target || (*target)->row.status == q::OutboundStatus::Delivered ||
        (*target)->row.status == q::OutboundStatus::Abandoned) {
      return {};  // nothing left to resolve: the same no-op as the unverified form
    }
    if (!directory_) return unexpected(q::OutboundError::backend(std::string(op) + ": no directory to verify the reply"));
    // The session stays held, so the directory's lookups on this thread reuse it.
    if (auto ok = q::check_reply_target(*directory_, **target, reply_envelope_bytes); !ok) return ok;
  }
  // The block's session has been given back by now, and this call checks one out again. Its own
  // state test covers a row that was finished or cancelled in between.
  return mark_replay_resolved(queue_id);
}

// Finds the row an acknowledgement answers by the digest of the body that was sent. Only rows
// still in 'awaiting_ack' count, so an acknowledgement for a row that has since timed out or been
// delivered gives an empty result. This only looks the row up; mark_ack_received verifies and
// records.
q::OutboundResult<std::optional<q::OutboundRow>> PostgresOutboundQueue::match_ack_to_outbound(
    const q::Sha256& in_reply_to_sha256) {
  static const std::string sql =
      std::string(kPgOutboundSelect) + " WHERE body_sha256 = $1 AND status = 'awaiting_ack' LIMIT 1";
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(sql, {PgParam::bytes(span_of(in_reply_to_sha256))});
  if (!r) return unexpected(backend("match_ack_to_outbound", r.error()));
  if (r->rows() == 0) return std::optional<q::OutboundRow>();
  // With a single row there is nothing to pass over, so a decode failure is returned to the
  // caller.
  auto row = pg_row_to_outbound_row(r->row(0));
  if (!row) return unexpected(std::move(row.error()));
  return std::optional<q::OutboundRow>(std::move(*row));
}

// Verifies the acknowledgement, stores it and finishes the row. The row is read without FOR
// UPDATE, so other calls can change it during the verification; the final update therefore tests
// the state again.
q::OutboundResult<void> PostgresOutboundQueue::mark_ack_received(std::string_view queue_id,
                                                                ByteSpan ack_envelope_bytes) {
  constexpr std::string_view op = "mark_ack_received";
  auto not_waiting = [&] {
    return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "awaiting_ack")));
  };
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto target = read_reply_target(**c, op, queue_id, now());
  if (!target) return unexpected(std::move(target.error()));
  // Rejects a row in the wrong state before any verification work is done.
  if (!*target || (*target)->row.status != q::OutboundStatus::AwaitingAck) return not_waiting();
  if (!directory_) return unexpected(q::OutboundError::backend(std::string(op) + ": no directory to verify the acknowledgement"));
  if (auto ok = q::check_reply_target(*directory_, **target, ack_envelope_bytes); !ok) return ok;
  // The state test decides against a sweep or cancel that moved the row
  // since it was read.
  const UtcTime t = now();
  // $2 serves for both ack_received_at and delivered_at, so the two are equal on a row finished
  // this way.
  auto r = (*c)->exec_cached(
      "UPDATE rododazaz.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, ack_received_at = $2, "
      "delivered_at = $2 WHERE queue_id = $3::uuid AND status = 'awaiting_ack'",
      {PgParam::bytes(ack_envelope_bytes), PgParam::time(t), PgParam::text(queue_id)});
  if (!r) return unexpected(backend(op, r.error()));
  // The row left 'awaiting_ack' after it was read. The caller gets the same error as for a wrong
  // state at the start, and the acknowledgement is not stored.
  if (r->affected() == 0) return not_waiting();
  return {};
}

// Settles rows whose acknowledgement is overdue and returns how many moved, retried and abandoned
// together. With attempt_count 3 of 3 a row is abandoned as 'max_attempts'; with 1 of 3 and its
// TTL not passed it returns to 'pending' after the retry delay. When both limits are passed the
// reason is 'ttl_expired', which the CASE tests first.
q::OutboundResult<std::uint64_t> PostgresOutboundQueue::sweep_ack_timeouts() {
  // The two updates must keep opposite conditions: Postgres does not support changing one row
  // twice in a statement. {3} and {4} land inside single quotes, so those constants must not
  // contain one. {1} names a bare column and {2} one of the alias `t`, because they are used in
  // different parts. A NULL ack_timeout_seconds never compares as exceeded, so such a row is not
  // picked here.
  static const std::string sql = fmt::format(
      "WITH timed_out AS (SELECT queue_id, attempt_count, max_attempts, enqueued_at, ttl_seconds FROM {0} WHERE "
      "status = 'awaiting_ack' AND {1} > ack_timeout_seconds FOR UPDATE), abandoned AS (UPDATE {0} q SET status = "
      "'abandoned', abandoned_at = $1, abandoned_reason = CASE WHEN {2} > t.ttl_seconds THEN 'ttl_expired' ELSE "
      "'max_attempts' END, last_error_class = '{3}', last_error_detail = '{4}' FROM timed_out t WHERE q.queue_id = "
      "t.queue_id AND (t.attempt_count >= t.max_attempts OR {2} > t.ttl_seconds) RETURNING q.queue_id), retried AS "
      "(UPDATE {0} q SET status = 'pending', next_attempt_after = $1::timestamptz + make_interval(secs => {5}), "
      "last_error_class = '{3}', last_error_detail = '{4}' FROM timed_out t WHERE q.queue_id = t.queue_id AND "
      "t.attempt_count < t.max_attempts AND {2} <= t.ttl_seconds RETURNING q.queue_id) SELECT (SELECT COUNT(*) FROM "
      "abandoned) + (SELECT COUNT(*) FROM retried) AS moved",
      kTable, elapsed_since("transport_delivered_at"), elapsed_since("t.enqueued_at"), q::kAckTimeoutClass,
      q::kAckTimeoutDetail, q::kAckRetryDelaySeconds);
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(sql, {PgParam::time(now())});
  if (!r) return unexpected(backend("sweep_ack_timeouts", r.error()));
  // The outer select has no FROM, so there is exactly one row, holding 0 when nothing was overdue.
  auto n = r->row(0).i64("moved");
  if (!n) return unexpected(decode_error(std::move(n.error())));
  return static_cast<std::uint64_t>(*n);
}

// Abandons every unfinished row older than its TTL, including rows being sent or awaiting an
// acknowledgement. The comparison is strict: with a TTL of 60, a row exactly 60 seconds old stays
// and one a microsecond older goes. Clearing the lease ends a running claim, so the worker's later
// report finds the row no longer 'sending' and gets an invalid transition.
q::OutboundResult<std::uint64_t> PostgresOutboundQueue::sweep_ttl_expired() {
  static const std::string sql = fmt::format(
      "UPDATE {} SET status = 'abandoned', abandoned_at = $1, abandoned_reason = 'ttl_expired', claimed_until = NULL, "
      "claimed_by = NULL WHERE status NOT IN ('delivered', 'abandoned') AND {} > ttl_seconds",
      kTable, elapsed_since("enqueued_at"));
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(sql, {PgParam::time(now())});
  if (!r) return unexpected(backend("sweep_ttl_expired", r.error()));
  return r->affected();
}

// Returns rows to 'pending' when their worker did not report before the lease ended. attempt_count
// keeps the lost attempt. next_attempt_after also stays, and since it was due at the claim, the
// row can be claimed again at once.
q::OutboundResult<std::uint64_t> PostgresOutboundQueue::sweep_expired_claims() {
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(
      "UPDATE rododazaz.edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL WHERE "
      "status = 'sending' AND claimed_until < $1",
      {PgParam::time(now())});
  if (!r) return unexpected(backend("sweep_expired_claims", r.error()));
  return r->affected();
}

// Makes the waiting rows of one destination claimable immediately. Rows already due are left out,
// so they keep their earlier place in dispatch order and are not in the returned count.
q::OutboundResult<std::uint64_t> PostgresOutboundQueue::make_due_now(std::string_view destination_key_id) {
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(
      "UPDATE rododazaz.edge_outbound_queue SET next_attempt_after = $1 WHERE status = 'pending' AND "
      "destination_key_id = $2 AND next_attempt_after > $1",
      {PgParam::time(now()), PgParam::text(destination_key_id)});
  if (!r) return unexpected(backend("make_due_now", r.error()));
  return r->affected();
}

// Moves the due time of one sender's waiting rows by `shift` seconds, negative for earlier; `op`
// names the public method in errors. At 12:00 with a shift of -900, a row due at 12:10 moves to
// 11:55 and can be claimed at once, while one due at 11:59 is untouched. The same test means that
// a positive shift does not delay a row that is already due.
q::OutboundResult<std::uint64_t> PostgresOutboundQueue::shift_pending(std::string_view op,
                                                                   std::string_view sender_key_id,
                                                                   std::int64_t shift) {
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(
      "UPDATE rododazaz.edge_outbound_queue SET next_attempt_after = next_attempt_after + make_interval(secs => $1) "
      "WHERE status = 'pending' AND sender_key_id = $2 AND next_attempt_after > $3",
      {PgParam::i64(shift), PgParam::text(sender_key_id), PgParam::time(now())});
  if (!r) return unexpected(backend(op, r.error()));
  return r->affected();
}

q::OutboundResult<std::uint64_t> PostgresOutboundQueue::bring_pending_forward(std::string_view sender_key_id,
                                                                           std::int64_t seconds) {
  // Refusing zero and negative values keeps the direction true to the method's name and means that
  // the negation below cannot overflow.
  if (seconds <= 0) {
    return unexpected(q::OutboundError::invalid_argument("seconds must be > 0: " + std::to_string(seconds)));
  }
  return shift_pending("bring_pending_forward", sender_key_id, -seconds);
}

q::OutboundResult<std::uint64_t> PostgresOutboundQueue::push_pending_back(std::string_view sender_key_id,
                                                                       std::int64_t seconds) {
  // Without this test a negative value would bring rows forward instead of pushing them back.
  if (seconds <= 0) {
    return unexpected(q::OutboundError::invalid_argument("seconds must be > 0: " + std::to_string(seconds)));
  }
  return shift_pending("push_pending_back", sender_key_id, seconds);
}

// An unknown id gives an empty optional, not an error. Text that is not a UUID fails the cast in
// the query and returns as a Backend error.
q::OutboundResult<std::optional<q::OutboundRow>> PostgresOutboundQueue::outbound_status(std::string_view queue_id) {
  static const std::string sql = std::string(kPgOutboundSelect) + " WHERE queue_id = $1::uuid";
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->query_opt(sql, {PgParam::text(queue_id)});
  if (!r) return unexpected(backend("outbound_status", r.error()));
  if (!*r) return std::optional<q::OutboundRow>();
  auto row = pg_row_to_outbound_row((*r)->row(0));
  if (!row) return unexpected(std::move(row.error()));
  return std::optional<q::OutboundRow>(std::move(*row));
}

// Builds the query from the filters that are set. Values travel only as parameters; the pasted
// text comes from the fixed column names below, so the five optional filters give at most 32
// different statements.
q::OutboundResult<std::vector<q::OutboundRow>> PostgresOutboundQueue::list_outbound(const q::OutboundFilter& filter,
                                                                                   std::int64_t limit) {
  // The condition that is always true lets each filter start with AND, whichever comes first.
  std::string sql = std::string(kPgOutboundSelect) + " WHERE 1=1";
  std::vector<PgParam> params;
  auto add = [&](std::string_view column_op, PgParam value) {
    // Pushed before the text is written, so params.size() is already this value's number. With
    // status and sender set, the clauses read "status = $1" and "sender_key_id = $2", and the
    // limit becomes $3.
    params.push_back(std::move(value));
    sql += fmt::format(" AND {} ${}", column_op, params.size());
  };
  if (filter.status) add("status =", PgParam::text(q::as_str(*filter.status)));
  if (filter.destination_key_id) add("destination_key_id =", PgParam::text(*filter.destination_key_id));
  if (filter.sender_key_id) add("sender_key_id =", PgParam::text(*filter.sender_key_id));
  if (filter.message_type) add("message_type =", PgParam::text(*filter.message_type));
  // Inclusive despite the field's name: a row enqueued at exactly this time is listed.
  if (filter.enqueued_after) add("enqueued_at >=", PgParam::time(*filter.enqueued_after));
  params.push_back(PgParam::i64(limit));
  // Oldest first, so the limit cuts off the newest rows.
  sql += fmt::format(" ORDER BY enqueued_at ASC LIMIT ${}", params.size());
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(sql, params);
  if (!r) return unexpected(backend("list_outbound", r.error()));
  return decode_rows(*r);
}

// Abandons a row in any unfinished state with the reason 'operator_cancel'. Unknown and finished
// rows are left as they are, and the call still succeeds. A send already under way is not stopped,
// but its worker's report will then fail as an invalid transition.
q::OutboundResult<void> PostgresOutboundQueue::cancel_outbound(std::string_view queue_id) {
  const UtcTime t = now();
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(
      "UPDATE rododazaz.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
      "'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE queue_id = $2::uuid AND status NOT IN "
      "('delivered', 'abandoned')",
      {PgParam::time(t), PgParam::text(queue_id)});
  if (!r) return unexpected(backend("cancel_outbound", r.error()));
  return {};
}

// Gives an abandoned row a fresh start: due now, no attempts counted, reason and last error
// cleared. enqueued_at is kept, so the TTL still runs from the first enqueue and not from the
// replay.
q::OutboundResult<void> PostgresOutboundQueue::replay_abandoned(std::string_view queue_id) {
  const UtcTime t = now();
  auto not_abandoned = [&] {
    return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "abandoned")));
  };
  auto c = checkout(*backend_);
  if (!c) return unexpected(std::move(c.error()));
  auto r = (*c)->exec_cached(
      "UPDATE rododazaz.edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = $1, "
      "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL WHERE "
      "queue_id = $2::uuid AND status = 'abandoned'",
      {PgParam::time(t), PgParam::text(queue_id)});
  if (!r) return unexpected(backend("replay_abandoned", r.error()));
  // Unlike cancel_outbound, this reports an unknown id or a row in another state as an invalid
  // transition, so a second replay of the same row fails unless it was abandoned again.
  if (r->affected() == 0) return not_abandoned();
  return {};
}

}  // namespace orvim::persist::store::postgres
