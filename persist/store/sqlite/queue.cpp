// The durable outbound queue on SQLite (see queue.hpp).
#include "persist/store/sqlite/queue.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/log.hpp"
#include "persist/queue/ack_check.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {

namespace q = orvim::persist::queue;

namespace {

constexpr std::string_view kEventTarget = "orvim_persist::store::sqlite";

std::string tt(UtcTime t) { return format_column_time(t); }

// A view, not a copy: the digest must outlive the statement call it is bound in.
ByteSpan span_of(const q::Sha256& d) { return ByteSpan(d.data(), d.size()); }

q::OutboundError backend(std::string_view op, const SqliteError& e) {
  return q::OutboundError::backend(with_context(op, e));
}
// For causes that are already plain text, such as a decoder's message. The operation's name goes
// in front, so "list_outbound" and "bad row" give "list_outbound: bad row".
q::OutboundError backend(std::string_view op, std::string_view text) {
  return q::OutboundError::backend(std::string(op) + ": " + std::string(text));
}

// Only reports: the row stays in the table unchanged, so a later claim or sweep that selects it
// meets it and reports it again.
void report_skipped(std::string_view queue_id, std::string_view error) {
  if (log::enabled(log::Level::Warn)) {
    log::emit(log::Level::Warn, kEventTarget, "outbound row skipped",
              {log::field("queue_id", queue_id), log::field("error", error)});
  }
}

// The row reader: ColumnReader plus the blob, 32-bit and time forms.
class OutboundReader : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;

  // Strict about storage: NULL, text and real values are type errors, not converted. SQLite
  // integers have 64 bits, so the range is checked too: 2147483648 in attempt_count is refused,
  // where a plain cast would turn it into a negative count.
  Result<std::int32_t, std::string> int32(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    if (stmt().column_type(*i) != ColumnType::integer) return unexpected(type_error(*i, name));
    const std::int64_t v = stmt().column_int64(*i);
    auto n = checked_narrow<std::int32_t>(v);
    if (!n) return unexpected("Integer " + std::to_string(v) + " out of range at index " + std::to_string(*i));
    return *n;
  }
  // NULL gives an empty optional, while a zero-length blob gives an optional holding empty Bytes;
  // callers can tell the two apart.
  Result<std::optional<Bytes>, std::string> opt_blob(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    const auto t = stmt().column_type(*i);
    if (t == ColumnType::null) return std::optional<Bytes>();
    if (t != ColumnType::blob) return unexpected(type_error(*i, name));
    auto b = stmt().column_blob(*i);
    // Copied because the span points into memory of the statement, which SQLite may reuse at the
    // next step or reset.
    return std::optional<Bytes>(Bytes(b.begin(), b.end()));
  }
  Result<Bytes, std::string> blob(std::string_view name) const {
    auto b = opt_blob(name);
    if (!b) return unexpected(std::move(b.error()));
    if (!*b) {
      // The index needs no check here: opt_blob has just found the same column, so getting this
      // far means the name exists and the value is NULL.
      auto i = index(name);
      return unexpected(type_error(*i, name));
    }
    return std::move(**b);
  }
  Result<std::optional<UtcTime>, std::string> opt_time(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    if (stmt().column_type(*i) == ColumnType::null) return std::optional<UtcTime>();
    auto text = text_at(*i, name);
    if (!text) return unexpected(std::move(text.error()));
    // A text that does not parse reads as the time of reading: the row
    // still decodes (so a lifetime counted from such a time has not passed).
    auto t = parse_column_time(*text);
    return std::optional<UtcTime>(t ? *t : utc_now());
  }
  // For columns that must hold a time. NULL, which opt_time accepts, becomes a type error here; a
  // text that does not parse still reads as the present time, as in opt_time.
  Result<UtcTime, std::string> time(std::string_view name) const {
    auto t = opt_time(name);
    if (!t) return unexpected(std::move(t.error()));
    if (!*t) {
      auto i = index(name);
      return unexpected(type_error(*i, name));
    }
    return **t;
  }
};

// Assigns the value of a reader call to `dst`, or returns its error from the enclosing function,
// which must therefore return a Result with a string error. The do/while makes one use a single
// statement, also under an unbraced `if`.
#define ORVIM_TRY_COL(dst, expr)                        \
  do {                                                  \
    auto orvim_col_ = (expr);                           \
    if (!orvim_col_) return unexpected(std::move(orvim_col_.error())); \
    dst = std::move(*orvim_col_);                       \
  } while (0)

// Runs `sql` with `args` under an already-held lock; the number of rows changed.
template <class... A>
Result<std::int64_t, SqliteError> run(Connection& c, std::string_view sql, const A&... args) {
  // Takes the bare Connection so that several calls can share one lock and one transaction. The
  // count matters to callers whose WHERE clause tests the status: 0 means that the row is absent
  // or in another state.
  return c.execute(sql, args...);
}

// "BEGIN IMMEDIATE": the write lock before the first read (see queue.hpp).
// Both control statements go through the statement cache: they run on every
// claim, failure report and sweep.
Result<void, SqliteError> begin_immediate(Connection& c) {
  // The transaction belongs to the connection, not to a scope object. Every path after a
  // successful call has to reach commit() or a rollback before the lock is released, or the next
  // BEGIN on this connection is refused as nested.
  auto r = c.execute("BEGIN IMMEDIATE");
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

// The failure path of a write transaction: roll back, then word the cause
// as the operation's Backend error.
auto rollback_with(Connection& c, std::string_view op) {
  // The connection is captured by reference and `op` as a view, so the returned function must not
  // outlive the caller's lock or the operation name. It yields an unexpected value, which lets
  // callers write `return fail(...)` whatever their result type is.
  return [&c, op](std::string_view text) {
    // Conditional because SQLite ends the transaction itself on some errors, a full disk for
    // example, and a second ROLLBACK would then fail.
    c.rollback_if_in_transaction();
    return unexpected(backend(op, text));
  };
}

Result<void, SqliteError> commit(Connection& c) {
  auto r = c.execute("COMMIT");
  if (!r) {
    // A COMMIT that fails as busy leaves the transaction open. Rolling back here frees the write
    // lock and lets the connection begin again, so callers need no rollback of their own after a
    // failed commit.
    c.rollback_if_in_transaction();
    return unexpected(std::move(r.error()));
  }
  return {};
}

// Reads every row of the prepared `stmt` through the decoder.
Result<std::vector<q::OutboundRow>, std::string> read_rows(Statement& stmt) {
  // All or nothing: the first row that does not decode fails the whole read, and the rows before
  // it are dropped. claim_pending_outbound has its own loop because it must step over such rows
  // instead.
  std::vector<q::OutboundRow> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return unexpected(std::move(more.error().message));
    if (!*more) break;
    auto row = sqlite_row_to_outbound_row(stmt);
    if (!row) return unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// One whole row by id, under the held lock.
Result<std::optional<q::OutboundRow>, std::string> read_one(Connection& c, std::string_view queue_id) {
  static const std::string sql = std::string(kOutboundSelect) + " WHERE queue_id = ?1";
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return unexpected(std::move(stmt.error().message));
  if (auto b = (*stmt)->bind_all(queue_id); !b) return unexpected(std::move(b.error().message));
  auto rows = read_rows(**stmt);
  if (!rows) return unexpected(std::move(rows.error()));
  // queue_id is the table's key, so there is at most one row. An unknown id is an empty optional
  // and not an error; each caller decides what absence means.
  if (rows->empty()) return std::optional<q::OutboundRow>();
  return std::optional<q::OutboundRow>(std::move(rows->front()));
}

// Steps `sql` (no parameters) and hands each row to `fn`; the first failure,
// SQLite's or `fn`'s, ends the walk.
template <class F>
Result<void, std::string> each_row(Connection& c, std::string_view sql, F&& fn) {
  // The reader given to `fn` looks at the statement's current row, so `fn` has to copy whatever it
  // keeps. The sweeps only collect in `fn` and update after the walk: changing a table while a
  // SELECT is stepping over it leaves open whether changed rows turn up again.
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return unexpected(std::move(stmt.error().message));
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(std::move(more.error().message));
    if (!*more) return {};
    if (auto r = fn(OutboundReader(**stmt)); !r) return r;
  }
}

using q::ReplyTarget;

Result<std::optional<ReplyTarget>, std::string> read_reply_target(Connection& c, std::string_view queue_id,
                                                                  std::string_view now) {
  // One query, so the row, its destination's keys and the revocation belong to the same state of
  // the database. The LEFT JOIN keeps a row whose destination has no key entry; an inner join
  // would make it look like an unknown queue_id. The columns are read by position below, so a
  // change in this list moves the numbers there. The revocation test fails closed: an effective
  // time still ahead compares as 1 and does not count, while one that julianday cannot read
  // compares as NULL, which IS NOT 1, and does count.
  auto stmt = c.prepare_cached(
      "SELECT q.status, q.sender_key_id, q.destination_key_id, q.body_sha256, k.pubkey_ed25519_base64, "
      "k.pubkey_ml_dsa_65_base64, EXISTS (SELECT 1 FROM federation_revocations r WHERE r.revoked_key_id = "
      "q.destination_key_id AND (julianday(r.effective_at) > julianday(?2)) IS NOT 1), q.envelope_bytes, "
      "q.enqueued_at, q.next_attempt_after, q.last_attempt_at, q.transport_delivered_at, q.delivered_at, "
      "q.abandoned_at, q.ack_received_at, q.claimed_until FROM edge_outbound_queue q LEFT JOIN federation_keys k ON "
      "k.key_id = q.destination_key_id WHERE q.queue_id = ?1");
  if (!stmt) return unexpected(std::move(stmt.error().message));
  if (auto b = (*stmt)->bind_all(queue_id, now); !b) return unexpected(std::move(b.error().message));
  auto more = (*stmt)->step();
  if (!more) return unexpected(std::move(more.error().message));
  if (!*more) return std::optional<ReplyTarget>();
  Statement& s = **stmt;
  ReplyTarget t;
  t.row.queue_id = std::string(queue_id);
  // The storage type is tested before the value is read, because SQLite would otherwise convert:
  // an integer status would come back as text.
  const auto status = s.column_type(0) == ColumnType::text ? q::status_from_str(s.column_text(0)) : std::nullopt;
  const auto digest = s.column_type(3) == ColumnType::blob ? s.column_blob(3) : std::span<const std::uint8_t>();
  // Every time column must be text too (the first two are required): a row
  // the whole-row decoder refuses takes no reply, whatever part of it is
  // damaged. A text that does not parse is no damage (it reads as now).
  bool times_read = true;
  // Columns 8 to 15 are the time columns in SELECT order. NULL is accepted from column 10 on; 8
  // and 9, enqueued_at and next_attempt_after, must be present. The loop stops at the first bad
  // one.
  for (int col = 8; col <= 15 && times_read; ++col) {
    times_read = s.column_type(col) == ColumnType::null ? col > 9 : s.column_type(col) == ColumnType::text;
  }
  t.clean = status.has_value() && digest.size() == t.row.body_sha256.size() &&
            s.column_type(1) == ColumnType::text && s.column_type(2) == ColumnType::text && times_read;
  // An unclean target carries nothing but its queue_id. Leaving here also protects the copy below,
  // which relies on the digest having exactly the array's length.
  if (!t.clean) return std::optional<ReplyTarget>(std::move(t));
  t.row.status = *status;
  std::copy(digest.begin(), digest.end(), t.row.body_sha256.begin());
  t.row.sender_key_id = std::string(s.column_text(1));
  t.row.destination_key_id = std::string(s.column_text(2));
  // A missing key does not make the row unclean. The field keeps its initial value, and the later
  // check of the reply works with what is there.
  if (s.column_type(4) == ColumnType::text) t.ed25519_base64 = std::string(s.column_text(4));
  if (s.column_type(5) == ColumnType::text) t.ml_dsa_65_base64 = std::string(s.column_text(5));
  t.revoked = s.column_int64(6) != 0;
  if (s.column_type(7) == ColumnType::blob) {
    const auto env = s.column_blob(7);
    t.row.envelope_bytes.assign(env.begin(), env.end());
  }
  return std::optional<ReplyTarget>(std::move(t));
}

// read_reply_target under the lock, for operation `op`; a row that does
// not read cleanly fails with what the whole-row decoder says of it.
q::OutboundResult<std::optional<ReplyTarget>> load_reply_target(GuardedConnection& conn, std::string_view op,
                                                                std::string_view queue_id, UtcTime now) {
  // The lock lasts until this function returns. The second read below therefore sees the same row
  // as the first, and the caller can check signatures afterwards without holding the connection.
  auto c = conn.lock();
  auto r = read_reply_target(*c, queue_id, format_column_time(now));
  if (!r) return unexpected(backend(op, r.error()));
  if (*r && !(*r)->clean) {
    // The short query knows that something is wrong but not what. Decoding the whole row again
    // produces the exact message; the general text after it covers a row which that decoder
    // accepts.
    auto whole = read_one(*c, queue_id);
    if (!whole) return unexpected(backend(op, whole.error()));
    return unexpected(backend(op, "queue_id " + std::string(queue_id) + " does not decode"));
  }
  return std::move(*r);
}

}  // namespace

// Finds columns by name, so the order of the SELECT list does not matter, but every column named
// here must be in it. Decoding stops at the first failure, and no partly filled row is returned.
// Status, reason and digest come first because they need more than a type check.
Result<q::OutboundRow, std::string> sqlite_row_to_outbound_row(const Statement& s) {
  const OutboundReader r(s);
  q::OutboundRow row;
  {
    auto st = r.text("status");
    if (!st) return unexpected(std::move(st.error()));
    auto v = q::status_from_str(*st);
    // The index lookup is dereferenced unchecked because r.text has just read this column. The
    // same holds for the two conversion errors below.
    if (!v) return unexpected(ColumnReader::conversion("Text", *r.index("status"), "unknown status: " + *st));
    row.status = *v;
  }
  {
    auto reason = r.opt_text("abandoned_reason");
    if (!reason) return unexpected(std::move(reason.error()));
    // NULL leaves the reason empty, as on a row that was not abandoned. A text that names no known
    // reason is an error and not an empty reason, so an unknown value cannot pass unnoticed.
    if (*reason) {
      auto v = q::reason_from_str(**reason);
      if (!v) {
        return unexpected(ColumnReader::conversion("Text", *r.index("abandoned_reason"),
                                                   "unknown abandoned_reason: " + **reason));
      }
      row.abandoned_reason = *v;
    }
  }
  {
    auto b = r.blob("body_sha256");
    if (!b) return unexpected(std::move(b.error()));
    // The target is a fixed-size array, so a longer blob would be copied past its end and a
    // shorter one would leave a partial digest. A blob of 20 bytes gives "body_sha256 wrong
    // length: 20".
    if (b->size() != row.body_sha256.size()) {
      return unexpected(ColumnReader::conversion("Blob", *r.index("body_sha256"),
                                                 "body_sha256 wrong length: " + std::to_string(b->size())));
    }
    std::copy(b->begin(), b->end(), row.body_sha256.begin());
  }
  // `time` is for the two columns that every row must have, `opt_time` for those that are filled
  // in as the row moves through its states.
  ORVIM_TRY_COL(row.enqueued_at, r.time("enqueued_at"));
  ORVIM_TRY_COL(row.next_attempt_after, r.time("next_attempt_after"));
  ORVIM_TRY_COL(row.last_attempt_at, r.opt_time("last_attempt_at"));
  ORVIM_TRY_COL(row.transport_delivered_at, r.opt_time("transport_delivered_at"));
  ORVIM_TRY_COL(row.delivered_at, r.opt_time("delivered_at"));
  ORVIM_TRY_COL(row.abandoned_at, r.opt_time("abandoned_at"));
  ORVIM_TRY_COL(row.ack_received_at, r.opt_time("ack_received_at"));
  ORVIM_TRY_COL(row.claimed_until, r.opt_time("claimed_until"));
  ORVIM_TRY_COL(row.requires_ack, r.boolean("requires_ack"));
  ORVIM_TRY_COL(row.queue_id, r.text("queue_id"));
  ORVIM_TRY_COL(row.sender_key_id, r.text("sender_key_id"));
  ORVIM_TRY_COL(row.destination_key_id, r.text("destination_key_id"));
  ORVIM_TRY_COL(row.message_type, r.text("message_type"));
  ORVIM_TRY_COL(row.edge_schema_version, r.text("edge_schema_version"));
  ORVIM_TRY_COL(row.envelope_bytes, r.blob("envelope_bytes"));
  ORVIM_TRY_COL(row.body_size_bytes, r.int32("body_size_bytes"));
  ORVIM_TRY_COL(row.attempt_count, r.int32("attempt_count"));
  ORVIM_TRY_COL(row.max_attempts, r.int32("max_attempts"));
  ORVIM_TRY_COL(row.ttl_seconds, r.integer("ttl_seconds"));
  ORVIM_TRY_COL(row.last_error_class, r.opt_text("last_error_class"));
  ORVIM_TRY_COL(row.last_error_detail, r.opt_text("last_error_detail"));
  ORVIM_TRY_COL(row.last_transport, r.opt_text("last_transport"));
  ORVIM_TRY_COL(row.claimed_by, r.opt_text("claimed_by"));
  ORVIM_TRY_COL(row.ack_timeout_seconds, r.opt_int("ack_timeout_seconds"));
  ORVIM_TRY_COL(row.ack_envelope_bytes, r.opt_blob("ack_envelope_bytes"));
  return row;
}

// The id is two hexadecimal numbers. One second and 5 ns after the epoch is 1000000005 ns, or
// 3b9aca05, so process 4660 makes "3b9aca05-1234"; a second call at the same instant makes
// "3b9aca06-1234".
std::string make_queue_id(UtcTime now) {
  // Nanoseconds as the 64-bit two's-complement pattern (0 when they do not
  // fit), then the process id. A clock coarser than a nanosecond (or one
  // standing still) would give two enqueues of this process one id, and the
  // second would fail on the key: a repeated instant takes the next
  // nanosecond after the last one used.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(now.seconds, std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(now.nanos), &ns)) {
    ns = 0;
  }
  // Shared by all queues and threads of the process, since they may write to the same table. It
  // only moves upwards, so an id made after the clock was set back still differs from the earlier
  // ones.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t t = static_cast<std::uint64_t>(ns);
  std::uint64_t prev = last.load();
  for (;;) {
    // The comparison is signed because a time before 1970 has its top bit set. Compared unsigned
    // it would pass for a huge value, and `last` would stay up there. As written, such a time, or
    // the 0 that stands for an overflow, takes the number after `prev`.
    const std::uint64_t next = static_cast<std::int64_t>(t) > static_cast<std::int64_t>(prev) ? t : prev + 1;
    // On failure the exchange loads the current value into `prev`, so the next round computes
    // `next` afresh. The weak form may also fail without a reason, which only costs another round.
    if (last.compare_exchange_weak(prev, next)) {
      t = next;
      break;
    }
  }
  // The process id separates processes that write to the same database, as `last` is known only
  // within this one.
  return fmt::format("{:x}-{:x}", t, static_cast<std::uint32_t>(::getpid()));
}

// A null `directory` is allowed: just the two operations that verify a reply need it, and they
// refuse to go on without one. The operations take their present time from `clock`, so leases,
// retries and lifetimes follow an injected clock.
SqliteOutboundQueue::SqliteOutboundQueue(std::shared_ptr<GuardedConnection> conn,
                                         std::shared_ptr<federation::FederationDirectory> directory, Clock clock)
    : conn_(std::move(conn)), directory_(std::move(directory)), clock_(std::move(clock)) {}

q::OutboundResult<std::string> SqliteOutboundQueue::enqueue_outbound(const q::NewOutboundRow& row) {
  // The row is checked before the lock is taken, so a bad request costs the database nothing.
  if (auto ok = q::check_new_row(row); !ok) return unexpected(std::move(ok.error()));
  const UtcTime now = clock_();
  std::string id = make_queue_id(now);
  auto c = conn_->lock();
  // A single INSERT is its own transaction. The literal 'pending' stands between ?8 and ?9, so the
  // arguments run one position behind the column list from there on. next_attempt_after comes from
  // the caller, and a later time delays the first dispatch.
  auto r = run(*c,
               "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
               "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
               "next_attempt_after, max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES (?1, ?2, "
               "?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)",
               id, row.sender_key_id, row.destination_key_id, row.message_type, row.edge_schema_version,
               row.envelope_bytes, span_of(row.body_sha256), row.body_size_bytes, tt(now),
               tt(row.next_attempt_after), row.max_attempts, row.ttl_seconds, row.requires_ack ? 1 : 0,
               row.ack_timeout_seconds);
  if (!r) return unexpected(backend("enqueue_outbound", r.error()));
  return id;
}

q::OutboundResult<std::vector<q::OutboundRow>> SqliteOutboundQueue::claim_pending_outbound(
    std::int64_t batch_size, std::int64_t claim_duration_seconds, std::string_view worker) {
  constexpr std::string_view op = "claim_pending_outbound";
  const UtcTime now = clock_();
  // The end of the lease is computed before the transaction begins, so a duration that cannot be
  // represented is refused with nothing to roll back.
  const auto lease_end = q::lease_end(now, claim_duration_seconds);
  if (!lease_end) return unexpected(std::move(lease_end.error()));
  const std::string now_text = tt(now);
  const std::string lease_text = tt(*lease_end);
  auto c = conn_->lock();
  if (auto b = begin_immediate(*c); !b) return unexpected(backend(op, b.error()));
  auto fail = rollback_with(*c, op);

  // The due rows in dispatch order; a row that does not decode is reported
  // and passed over, so it cannot hold the rows behind it back.
  std::vector<q::OutboundRow> rows;
  {
    // The query has no LIMIT because skipped rows must not use up the batch. With batch_size 2 and
    // the rows damaged, good, good, both good ones are claimed; LIMIT 2 would have returned one.
    static const std::string sql = std::string(kOutboundSelect) +
                                   " WHERE status = 'pending' AND next_attempt_after <= ?1 ORDER BY "
                                   "next_attempt_after ASC";
    auto stmt = c->prepare_cached(sql);
    if (!stmt) return fail(stmt.error().message);
    if (auto b = (*stmt)->bind_all(now_text); !b) return fail(b.error().message);
    // A negative batch_size takes every due row. With 0 the loop does not run, and the claim
    // commits an empty transaction and returns no rows.
    while (batch_size < 0 || static_cast<std::int64_t>(rows.size()) < batch_size) {
      auto more = (*stmt)->step();
      if (!more) return fail(more.error().message);
      if (!*more) break;
      auto row = sqlite_row_to_outbound_row(**stmt);
      if (!row) {
        const OutboundReader r(**stmt);
        auto id = r.text("queue_id");
        report_skipped(id ? *id : std::string("?"), row.error());
        continue;
      }
      rows.push_back(std::move(*row));
    }
  }
  // The write lock is held since BEGIN IMMEDIATE, so each row is still as
  // read; the state test and the count check guard that assumption.
  for (auto& row : rows) {
    // The attempt is counted when the row is claimed, not when it fails, so a worker that dies
    // while sending has still used one. The lease and the worker's name are what
    // mark_transport_delivered and sweep_expired_claims clear again.
    auto u = run(*c,
                 "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, attempt_count = "
                 "attempt_count + 1, claimed_until = ?2, claimed_by = ?3 WHERE queue_id = ?4 AND status = "
                 "'pending'",
                 now_text, lease_text, worker, row.queue_id);
    if (!u) return fail(u.error().message);
    if (*u != 1) return fail("row " + row.queue_id + " changed during the claim");
    // Tested before the increment of the copy below, which would overflow. The UPDATE has already
    // run, but `fail` rolls it back together with the rest of the batch.
    if (row.attempt_count == INT32_MAX) return fail("row " + row.queue_id + ": attempt_count out of range");
    // `rows` was read before the update, so the same changes are repeated on the copy, and the
    // caller gets each row as it is now stored.
    row.status = q::OutboundStatus::Sending;
    row.last_attempt_at = now;
    row.attempt_count += 1;
    row.claimed_until = *lease_end;
    row.claimed_by = std::string(worker);
  }
  // The rows are handed out only once the commit has succeeded. Otherwise a worker could send a
  // row that the database still offers to others as pending.
  if (auto cm = commit(*c); !cm) return unexpected(backend(op, cm.error()));
  return rows;
}

q::OutboundResult<void> SqliteOutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                                     std::string_view transport) {
  const std::string now = tt(clock_());
  auto c = conn_->lock();
  // Both CASE expressions see the old row, so requires_ack alone decides. With it set, the row
  // becomes 'awaiting_ack' and delivered_at stays NULL until the acknowledgement; without it, the
  // row is 'delivered' and both times are equal. The lease ends in either case, so the sweeps of a
  // waiting row need not clear it.
  auto r = run(*c,
               "UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' "
               "END, transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE ?1 END, "
               "last_transport = ?2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?3 AND status = "
               "'sending'",
               now, transport, queue_id);
  if (!r) return unexpected(backend("mark_transport_delivered", r.error()));
  // Zero rows covers an unknown id as well as a row that left 'sending' meanwhile, for example
  // when sweep_expired_claims returned it to 'pending' before a slow worker reported.
  if (*r == 0) return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "sending")));
  return {};
}

q::OutboundResult<q::TransportFailureOutcome> SqliteOutboundQueue::mark_transport_failed(
    std::string_view queue_id, std::string_view error_class, std::string_view error_detail,
    std::string_view transport, UtcTime next_attempt_after) {
  constexpr std::string_view op = "mark_transport_failed";
  const UtcTime now = clock_();
  auto c = conn_->lock();
  // Reading the counters and writing the new state belong together: the write lock taken here
  // keeps the row in 'sending' until the commit, which is why the updates below select by queue_id
  // alone.
  if (auto b = begin_immediate(*c); !b) return unexpected(backend(op, b.error()));
  auto fail = rollback_with(*c, op);
  std::int32_t attempts = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl = 0;
  UtcTime enqueued;
  {
    auto stmt = c->prepare_cached(
        "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE queue_id = ?1 "
        "AND status = 'sending'");
    if (!stmt) return fail(stmt.error().message);
    if (auto b = (*stmt)->bind_all(queue_id); !b) return fail(b.error().message);
    auto more = (*stmt)->step();
    if (!more) return fail(more.error().message);
    if (!*more) {
      // Rolls back by hand instead of through `fail`, because `fail` words everything as a Backend
      // error and this is an invalid transition.
      c->rollback_if_in_transaction();
      return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "sending")));
    }
    const OutboundReader r(**stmt);
    auto a = r.int32("attempt_count");
    if (!a) return fail(a.error());
    auto m = r.int32("max_attempts");
    if (!m) return fail(m.error());
    auto e = r.time("enqueued_at");
    if (!e) return fail("queue_id " + std::string(queue_id) + ": " + e.error());
    auto t = r.integer("ttl_seconds");
    if (!t) return fail(t.error());
    attempts = *a;
    max_attempts = *m;
    enqueued = *e;
    ttl = *t;
  }
  // `attempts` already includes the attempt that has just failed, since the claim counted it. An
  // empty result means that the row may be tried again.
  const auto reason = q::abandon_decision(attempts, max_attempts, enqueued, ttl, now);
  Result<std::int64_t, SqliteError> u;
  if (!reason) {
    u = run(*c,
            "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = ?2, "
            "last_error_detail = ?3, last_transport = ?4, claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?5",
            tt(next_attempt_after), error_class, error_detail, transport, queue_id);
  } else {
    u = run(*c,
            "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
            "last_error_class = ?3, last_error_detail = ?4, last_transport = ?5, claimed_until = NULL, claimed_by = "
            "NULL WHERE queue_id = ?6",
            tt(now), q::as_str(*reason), error_class, error_detail, transport, queue_id);
  }
  if (!u) return fail(u.error().message);
  if (auto cm = commit(*c); !cm) return unexpected(backend(op, cm.error()));
  // The flag tells whether the row went back to 'pending', the number how many attempts are used.
  // A row that fails on its first claim and may retry gives {true, 1}; an abandoned one gives
  // {false, 0}.
  if (reason) return q::TransportFailureOutcome{false, 0};
  return q::TransportFailureOutcome{true, attempts};
}

q::OutboundResult<void> SqliteOutboundQueue::mark_replay_resolved(std::string_view queue_id) {
  const std::string now = tt(clock_());
  auto c = conn_->lock();
  // Resolves a row from any open state, 'pending', 'sending' or 'awaiting_ack', and ends a running
  // lease. The number of rows is not looked at, so an unknown or already finished id succeeds and
  // repeating the call does no harm.
  auto r = run(*c,
               "UPDATE edge_outbound_queue SET status = 'delivered', delivered_at = ?1, claimed_until = NULL, "
               "claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')",
               now, queue_id);
  if (!r) return unexpected(backend("mark_replay_resolved", r.error()));
  return {};
}

q::OutboundResult<void> SqliteOutboundQueue::mark_replay_resolved_verified(std::string_view queue_id,
                                                                          ByteSpan reply_envelope_bytes) {
  constexpr std::string_view op = "mark_replay_resolved";
  // The lock is released again when this returns, so the check runs without it. If the row reaches
  // a final state in between, the status test in mark_replay_resolved turns the last step into a
  // no-op.
  auto loaded = load_reply_target(*conn_, op, queue_id, clock_());
  if (!loaded) return unexpected(std::move(loaded.error()));
  const std::optional<ReplyTarget>& target = *loaded;
  if (!target || target->row.status == q::OutboundStatus::Delivered ||
      target->row.status == q::OutboundStatus::Abandoned) {
    return {};  // nothing left to resolve: the same no-op as the unverified form
  }
  // Without a directory the reply cannot be checked, so the row stays open; falling back to the
  // unverified form would accept any reply.
  if (!directory_) return unexpected(backend(op, "no directory to verify the reply"));
  if (auto ok = q::check_reply_target(*directory_, *target, reply_envelope_bytes); !ok) return unexpected(std::move(ok.error()));
  return mark_replay_resolved(queue_id);
}

q::OutboundResult<std::optional<q::OutboundRow>> SqliteOutboundQueue::match_ack_to_outbound(
    const q::Sha256& in_reply_to_sha256) {
  // Matches by the digest of the body that was sent, and only among rows still waiting. It changes
  // nothing: the caller passes the returned queue_id to mark_ack_received. LIMIT 1 without an
  // order means that, of several waiting rows with the same body, SQLite picks one.
  static const std::string sql =
      std::string(kOutboundSelect) + " WHERE body_sha256 = ?1 AND status = 'awaiting_ack' LIMIT 1";
  constexpr std::string_view op = "match_ack_to_outbound";
  auto c = conn_->lock();
  auto stmt = c->prepare_cached(sql);
  if (!stmt) return unexpected(backend(op, stmt.error()));
  if (auto b = (*stmt)->bind_all(span_of(in_reply_to_sha256)); !b) return unexpected(backend(op, b.error()));
  auto rows = read_rows(**stmt);
  if (!rows) return unexpected(backend(op, rows.error()));
  if (rows->empty()) return std::optional<q::OutboundRow>();
  return std::optional<q::OutboundRow>(std::move(rows->front()));
}

q::OutboundResult<void> SqliteOutboundQueue::mark_ack_received(std::string_view queue_id,
                                                              ByteSpan ack_envelope_bytes) {
  constexpr std::string_view op = "mark_ack_received";
  // Read what the check needs and that the row decodes (a damaged row
  // takes no acknowledgement), check the acknowledgement without the lock
  // (the directory may take it), then store it only if the row is still
  // waiting.
  auto loaded = load_reply_target(*conn_, op, queue_id, clock_());
  if (!loaded) return unexpected(std::move(loaded.error()));
  const std::optional<ReplyTarget>& target = *loaded;
  if (!target || target->row.status != q::OutboundStatus::AwaitingAck) {
    return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "awaiting_ack")));
  }
  if (!directory_) return unexpected(backend(op, "no directory to verify the acknowledgement"));
  if (auto ok = q::check_reply_target(*directory_, *target, ack_envelope_bytes); !ok) return unexpected(std::move(ok.error()));
  // The clock is read again after the check, so the stored times are those of the acceptance and
  // not of the first read.
  const std::string now = tt(clock_());
  auto c = conn_->lock();
  auto r = run(*c,
               "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, ack_received_at = ?2, "
               "delivered_at = ?2 WHERE queue_id = ?3 AND status = 'awaiting_ack'",
               ack_envelope_bytes, now, queue_id);
  if (!r) return unexpected(backend(op, r.error()));
  // The state was tested above, but the lock was free during the check. sweep_ack_timeouts or a
  // cancel may have moved the row since, and then the acknowledgement is not stored.
  if (*r == 0) return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "awaiting_ack")));
  return {};
}

q::OutboundResult<std::uint64_t> SqliteOutboundQueue::sweep_ack_timeouts() {
  constexpr std::string_view op = "sweep_ack_timeouts";
  const UtcTime now = clock_();
  auto c = conn_->lock();
  if (auto b = begin_immediate(*c); !b) return unexpected(backend(op, b.error()));
  auto fail = rollback_with(*c, op);
  // What the decision needs, copied out of the statement, so that the updates can run after the
  // walk has ended.
  struct Candidate {
    std::string id;
    std::optional<std::int64_t> ack_timeout;
    UtcTime delivered;
    std::int32_t attempts = 0;
    std::int32_t max_attempts = 0;
    UtcTime enqueued;
    std::int64_t ttl = 0;
  };
  std::vector<Candidate> candidates;
  auto read = each_row(
      *c,
      "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, enqueued_at, "
      "ttl_seconds FROM edge_outbound_queue WHERE status = 'awaiting_ack'",
      [&](const OutboundReader& r) -> Result<void, std::string> {
        auto id = r.text("queue_id");
        // An unreadable id ends the whole sweep: without it the row can be neither named in the
        // report nor updated. Damage in the other columns only skips that row.
        if (!id) return unexpected(std::move(id.error()));
        auto timeout = r.opt_int("ack_timeout_seconds");
        if (!timeout) return unexpected(std::move(timeout.error()));
        if (!*timeout) return {};  // nothing to wait for
        auto delivered = r.time("transport_delivered_at");
        auto attempts = r.int32("attempt_count");
        auto max_attempts = r.int32("max_attempts");
        auto enqueued = r.time("enqueued_at");
        auto ttl = r.integer("ttl_seconds");
        // Picks the first error in column order. A row without a timeout has returned before this
        // point, so damage in its other columns is not reported here.
        const std::string* bad = !delivered      ? &delivered.error()
                                 : !attempts     ? &attempts.error()
                                 : !max_attempts ? &max_attempts.error()
                                 : !enqueued     ? &enqueued.error()
                                 : !ttl          ? &ttl.error()
                                                 : nullptr;
        if (bad != nullptr) {
          report_skipped(*id, *bad);
          return {};
        }
        candidates.push_back({std::move(*id), *timeout, *delivered, *attempts, *max_attempts, *enqueued, *ttl});
        return {};
      });
  if (!read) return fail(read.error());
  // One retry time serves all rows of the sweep. It is empty when the sum cannot be represented;
  // then only the rows due for a retry are skipped, while others can still be abandoned.
  const auto retry_at = q::add_seconds(now, q::kAckRetryDelaySeconds);
  std::uint64_t moved = 0;
  for (const auto& k : candidates) {
    // ack_timeout always holds a value here, as rows without one were not collected. The wait
    // counts from the transport delivery, not from the enqueue.
    if (!q::elapsed_beyond(k.delivered, *k.ack_timeout, now)) continue;
    const auto reason = q::abandon_decision(k.attempts, k.max_attempts, k.enqueued, k.ttl, now);
    Result<std::int64_t, SqliteError> u;
    if (!reason) {
      if (!retry_at) {
        report_skipped(k.id, "retry time out of range");
        continue;
      }
      // attempt_count stays as it is, because the next claim adds the new attempt. No lease has to
      // be cleared: mark_transport_delivered did that when the row began to wait.
      u = run(*c,
              "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = "
              "'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' WHERE queue_id = ?2",
              tt(*retry_at), k.id);
    } else {
      u = run(*c,
              "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
              "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
              "WHERE queue_id = ?3",
              tt(now), q::as_str(*reason), k.id);
    }
    if (!u) return fail(u.error().message);
    // Counts rows sent back for a retry and rows abandoned alike, but not the skipped ones.
    ++moved;
  }
  if (auto cm = commit(*c); !cm) return unexpected(backend(op, cm.error()));
  return moved;
}

q::OutboundResult<std::uint64_t> SqliteOutboundQueue::sweep_ttl_expired() {
  constexpr std::string_view op = "sweep_ttl_expired";
  const UtcTime now = clock_();
  auto c = conn_->lock();
  if (auto b = begin_immediate(*c); !b) return unexpected(backend(op, b.error()));
  auto fail = rollback_with(*c, op);
  std::vector<std::string> expired;
  // Every open state is included, also 'sending'. A worker whose row expires under it gets an
  // invalid transition when it reports, because the row is no longer in that state.
  auto read = each_row(
      *c, "SELECT queue_id, enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE status NOT IN ('delivered', "
          "'abandoned')",
      [&](const OutboundReader& r) -> Result<void, std::string> {
        auto id = r.text("queue_id");
        if (!id) return unexpected(std::move(id.error()));
        auto enqueued = r.time("enqueued_at");
        auto ttl = r.integer("ttl_seconds");
        if (!enqueued || !ttl) {
          report_skipped(*id, !enqueued ? enqueued.error() : ttl.error());
          return {};
        }
        // The lifetime counts from the enqueue, whatever number of attempts was made. The
        // comparison is done here and not in SQL, since the times are stored as text.
        if (q::elapsed_beyond(*enqueued, *ttl, now)) expired.push_back(std::move(*id));
        return {};
      });
  if (!read) return fail(read.error());
  const std::string now_text = tt(now);
  for (const auto& id : expired) {
    auto u = run(*c,
                 "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
                 "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2",
                 now_text, id);
    if (!u) return fail(u.error().message);
  }
  // All expired rows are abandoned together or not at all; the number returned is thus the number
  // committed.
  if (auto cm = commit(*c); !cm) return unexpected(backend(op, cm.error()));
  return static_cast<std::uint64_t>(expired.size());
}

q::OutboundResult<std::uint64_t> SqliteOutboundQueue::sweep_expired_claims() {
  const std::string now = tt(clock_());
  auto c = conn_->lock();
  // Returns rows whose worker did not report within the lease. next_attempt_after is untouched and
  // was already due at the claim, so they can be claimed again at once. The attempt stays counted.
  // A NULL claimed_until compares as NULL and does not match.
  auto r = run(*c,
               "UPDATE edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL WHERE "
               "status = 'sending' AND claimed_until < ?1",
               now);
  if (!r) return unexpected(backend("sweep_expired_claims", r.error()));
  return static_cast<std::uint64_t>(*r);
}

q::OutboundResult<std::uint64_t> SqliteOutboundQueue::make_due_now(std::string_view destination_key_id) {
  const std::string now = tt(clock_());
  auto c = conn_->lock();
  // Rows that are already due are left out. They keep their older time, and with it their place
  // ahead in the claim order, and the count covers only rows that were really brought forward.
  auto r = run(*c,
               "UPDATE edge_outbound_queue SET next_attempt_after = ?1 WHERE status = 'pending' AND "
               "destination_key_id = ?2 AND next_attempt_after > ?1",
               now, std::string(destination_key_id));
  if (!r) return unexpected(backend("make_due_now", r.error()));
  return static_cast<std::uint64_t>(*r);
}

q::OutboundResult<std::uint64_t> SqliteOutboundQueue::shift_pending(std::string_view op, std::string_view sender_key_id,
                                                                 std::int64_t shift) {
  const UtcTime now = clock_();
  auto c = conn_->lock();
  if (auto b = begin_immediate(*c); !b) return unexpected(backend(op, b.error()));
  auto fail = rollback_with(*c, op);
  // The times are text, so the new ones are worked out here; a row whose
  // time does not read is left as it is (the claim reports it).
  std::vector<std::pair<std::string, std::string>> moved;
  // Reading and rewriting happen under one write lock, so no claim can take a row between the
  // computation of its new time and the update.
  auto read = each_row(
      *c, "SELECT queue_id, sender_key_id, next_attempt_after FROM edge_outbound_queue WHERE status = 'pending'",
      [&](const OutboundReader& r) -> Result<void, std::string> {
        auto sender = r.text("sender_key_id");
        auto next = r.time("next_attempt_after");
        // Rows already due are left alone in both directions, so pushing back does not delay
        // something a worker could take now. With a shift of 60 seconds, a row due in 30 seconds
        // becomes due in 90; with -60 its time lies 30 seconds in the past, which simply makes it
        // due.
        if (!sender || *sender != sender_key_id || !next || *next <= now) return {};
        auto id = r.text("queue_id");
        auto shifted = q::add_seconds(*next, shift);
        // A sum that cannot be represented leaves the row at its old time and out of the count; it
        // does not fail the others.
        if (!id || !shifted) return {};
        moved.emplace_back(std::move(*id), tt(*shifted));
        return {};
      });
  if (!read) return fail(read.error());
  for (const auto& [id, time] : moved) {
    auto u = run(*c, "UPDATE edge_outbound_queue SET next_attempt_after = ?1 WHERE queue_id = ?2", time, id);
    if (!u) return fail(u.error().message);
  }
  if (auto cm = commit(*c); !cm) return unexpected(backend(op, cm.error()));
  return static_cast<std::uint64_t>(moved.size());
}

q::OutboundResult<std::uint64_t> SqliteOutboundQueue::bring_pending_forward(std::string_view sender_key_id,
                                                                         std::int64_t seconds) {
  // Zero and negative values are refused so that the method's name fixes the direction. It also
  // makes the negation below well defined, since the smallest 64-bit value has no positive
  // counterpart.
  if (seconds <= 0) {
    return unexpected(q::OutboundError::invalid_argument("seconds must be > 0: " + std::to_string(seconds)));
  }
  return shift_pending("bring_pending_forward", sender_key_id, -seconds);
}

q::OutboundResult<std::uint64_t> SqliteOutboundQueue::push_pending_back(std::string_view sender_key_id,
                                                                     std::int64_t seconds) {
  if (seconds <= 0) {
    return unexpected(q::OutboundError::invalid_argument("seconds must be > 0: " + std::to_string(seconds)));
  }
  return shift_pending("push_pending_back", sender_key_id, seconds);
}

q::OutboundResult<std::optional<q::OutboundRow>> SqliteOutboundQueue::outbound_status(std::string_view queue_id) {
  auto c = conn_->lock();
  auto r = read_one(*c, queue_id);
  // A damaged row is a Backend error, whereas an unknown id is an empty optional in a successful
  // result.
  if (!r) return unexpected(backend("outbound_status", r.error()));
  return std::move(*r);
}

q::OutboundResult<std::vector<q::OutboundRow>> SqliteOutboundQueue::list_outbound(const q::OutboundFilter& filter,
                                                                                 std::int64_t limit) {
  constexpr std::string_view op = "list_outbound";
  // The constant first clause keeps the WHERE valid when no filter is set, and every real filter
  // can then be joined with AND.
  std::vector<std::string> clauses{"1=1"};
  std::vector<std::string> params;
  // The value is pushed first, so the size of `params` is the number of its placeholder. Status
  // and message_type together give "1=1 AND status = ?1 AND message_type = ?2", and the limit
  // becomes ?3. Values are bound and do not enter the SQL text.
  auto add = [&](std::string_view column_op, std::string value) {
    params.push_back(std::move(value));
    clauses.push_back(fmt::format("{} ?{}", column_op, params.size()));
  };
  if (filter.status) add("status =", std::string(q::as_str(*filter.status)));
  if (filter.destination_key_id) add("destination_key_id =", *filter.destination_key_id);
  if (filter.sender_key_id) add("sender_key_id =", *filter.sender_key_id);
  if (filter.message_type) add("message_type =", *filter.message_type);
  // The bound is inclusive: a row enqueued exactly at this time is listed.
  if (filter.enqueued_after) add("enqueued_at >=", tt(*filter.enqueued_after));
  std::string where;
  for (std::size_t i = 0; i < clauses.size(); ++i) where += (i ? " AND " : "") + clauses[i];
  const std::string sql =
      fmt::format("{} WHERE {} ORDER BY enqueued_at ASC LIMIT ?{}", kOutboundSelect, where, params.size() + 1);
  auto c = conn_->lock();
  auto stmt = c->prepare_cached(sql);
  if (!stmt) return unexpected(backend(op, stmt.error()));
  int index = 0;
  // Bound in the order in which they were added, which is what ties each value to its number.
  // SQLite counts parameters from 1, hence the increment before use.
  for (const auto& p : params) {
    if (auto b = (*stmt)->bind_text(++index, p); !b) return unexpected(backend(op, b.error()));
  }
  // SQLite treats a negative LIMIT as no limit, and 0 returns no rows.
  if (auto b = (*stmt)->bind_int64(++index, limit); !b) return unexpected(backend(op, b.error()));
  auto rows = read_rows(**stmt);
  if (!rows) return unexpected(backend(op, rows.error()));
  return std::move(*rows);
}

q::OutboundResult<void> SqliteOutboundQueue::cancel_outbound(std::string_view queue_id) {
  const std::string now = tt(clock_());
  auto c = conn_->lock();
  // Works from any open state and ends a lease. A worker that is sending the row is not stopped,
  // but its report then fails as an invalid transition. Cancelling an unknown or finished row
  // succeeds and changes nothing.
  auto r = run(*c,
               "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
               "'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN "
               "('delivered', 'abandoned')",
               now, queue_id);
  if (!r) return unexpected(backend("cancel_outbound", r.error()));
  return {};
}

q::OutboundResult<void> SqliteOutboundQueue::replay_abandoned(std::string_view queue_id) {
  const std::string now = tt(clock_());
  auto c = conn_->lock();
  // The attempts start again from 0, as the old count could get the row abandoned at its next
  // failure. enqueued_at is kept, so the lifetime still runs from the first enqueue and not from
  // the replay.
  auto r = run(*c,
               "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = ?1, "
               "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
               "WHERE queue_id = ?2 AND status = 'abandoned'",
               now, queue_id);
  if (!r) return unexpected(backend("replay_abandoned", r.error()));
  // Unlike cancel_outbound, a call that matches no row is an error: only an abandoned row can be
  // replayed, so a second replay of the same id is refused.
  if (*r == 0) return unexpected(q::OutboundError::invalid_transition(q::not_in_state(queue_id, "abandoned")));
  return {};
}

}  // namespace orvim::persist::store::sqlite
