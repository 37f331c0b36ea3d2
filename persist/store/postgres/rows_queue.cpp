// Queue, retention-policy and scope-blob row decoders (see rows_queue.hpp).
#include "persist/store/postgres/rows_queue.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvim::persist::store::postgres {

namespace q = orvim::persist::queue;

namespace {

// These two overloads let ORVIM_PG_COL accept either kind of failure. A column getter fails with
// plain text, which becomes a backend error here; pg_outbound_status and pg_outbound_body_sha256
// already fail with an OutboundError, which the second overload hands on unchanged.
q::OutboundError decode_error(std::string text) { return q::OutboundError::backend(std::move(text)); }
q::OutboundError decode_error(q::OutboundError e) { return e; }

// Evaluates `expr` once and leaves the enclosing function on failure, so `dst` is assigned only
// from a good value. It fits only functions whose error type is OutboundError, and the do/while
// keeps it a single statement under an `if`.
#define ORVIM_PG_COL(dst, expr)                                                       \
  do {                                                                                \
    auto orvim_col_ = (expr);                                                         \
    if (!orvim_col_) return unexpected(decode_error(std::move(orvim_col_.error()))); \
    dst = std::move(*orvim_col_);                                                     \
  } while (0)

// The clamp has to come before the cast: -5 cast directly to 64 unsigned bits would be
// 18446744073709551611, turning a bad retention time into a practically endless one. Here it reads
// 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

q::OutboundResult<q::OutboundStatus> pg_outbound_status(std::string_view stored) {
  const auto st = q::status_from_str(stored);
  if (!st) return unexpected(decode_error("unknown status in edge_outbound_queue: " + std::string(stored)));
  return *st;
}

q::OutboundResult<q::Sha256> pg_outbound_body_sha256(const Bytes& stored) {
  q::Sha256 out{};
  // The length is settled before the copy because std::copy writes as many bytes as the source
  // holds: 33 stored bytes would run past the end of `out`, and 20 would leave twelve trailing
  // zeros that look like part of a digest.
  if (stored.size() != out.size()) {
    return unexpected(decode_error(fmt::format("body_sha256 wrong length: {} (expected 32)", stored.size())));
  }
  std::copy(stored.begin(), stored.end(), out.begin());
  return out;
}

q::OutboundResult<q::OutboundRow> pg_row_to_outbound_row(const PgRow& row) {
  q::OutboundRow r;
  std::string status;
  ORVIM_PG_COL(status, row.text("status"));
  ORVIM_PG_COL(r.status, pg_outbound_status(status));
  std::optional<std::string> reason;
  ORVIM_PG_COL(reason, row.opt_text("abandoned_reason"));
  // NULL skips the lookup and leaves the field at its default, so only a reason that is present
  // but unknown fails the row.
  if (reason) {
    const auto v = q::reason_from_str(*reason);
    if (!v) return unexpected(decode_error("unknown abandoned_reason: " + *reason));
    r.abandoned_reason = *v;
  }
  Bytes digest;
  ORVIM_PG_COL(digest, row.bytes("body_sha256"));
  ORVIM_PG_COL(r.body_sha256, pg_outbound_body_sha256(digest));
  // The id is read with the text getter, which matches the `queue_id::text` cast in
  // kPgOutboundSelect; a statement with its own column list has to yield text here too.
  ORVIM_PG_COL(r.queue_id, row.text("queue_id"));
  ORVIM_PG_COL(r.sender_key_id, row.text("sender_key_id"));
  ORVIM_PG_COL(r.destination_key_id, row.text("destination_key_id"));
  ORVIM_PG_COL(r.message_type, row.text("message_type"));
  ORVIM_PG_COL(r.edge_schema_version, row.text("edge_schema_version"));
  ORVIM_PG_COL(r.envelope_bytes, row.bytes("envelope_bytes"));
  ORVIM_PG_COL(r.body_size_bytes, row.i32("body_size_bytes"));
  ORVIM_PG_COL(r.enqueued_at, row.time("enqueued_at"));
  ORVIM_PG_COL(r.next_attempt_after, row.time("next_attempt_after"));
  // The opt_ getters turn NULL into an empty optional, so an attempt or delivery that has not
  // happened stays distinct from a stored time.
  ORVIM_PG_COL(r.last_attempt_at, row.opt_time("last_attempt_at"));
  ORVIM_PG_COL(r.transport_delivered_at, row.opt_time("transport_delivered_at"));
  ORVIM_PG_COL(r.delivered_at, row.opt_time("delivered_at"));
  ORVIM_PG_COL(r.abandoned_at, row.opt_time("abandoned_at"));
  ORVIM_PG_COL(r.attempt_count, row.i32("attempt_count"));
  ORVIM_PG_COL(r.max_attempts, row.i32("max_attempts"));
  ORVIM_PG_COL(r.ttl_seconds, row.i64("ttl_seconds"));
  ORVIM_PG_COL(r.last_error_class, row.opt_text("last_error_class"));
  ORVIM_PG_COL(r.last_error_detail, row.opt_text("last_error_detail"));
  ORVIM_PG_COL(r.last_transport, row.opt_text("last_transport"));
  ORVIM_PG_COL(r.requires_ack, row.boolean("requires_ack"));
  ORVIM_PG_COL(r.ack_timeout_seconds, row.opt_i64("ack_timeout_seconds"));
  ORVIM_PG_COL(r.ack_envelope_bytes, row.opt_bytes("ack_envelope_bytes"));
  ORVIM_PG_COL(r.ack_received_at, row.opt_time("ack_received_at"));
  ORVIM_PG_COL(r.claimed_until, row.opt_time("claimed_until"));
  ORVIM_PG_COL(r.claimed_by, row.opt_text("claimed_by"));
  return r;
}

#undef ORVIM_PG_COL

// The error type is the getters' own text, so each failure is moved out as it is. The policy is
// built only after all five columns have read, so no partly filled one is returned.
Result<maintenance::RetentionPolicy, std::string> pg_row_to_retention_policy(const PgRow& row) {
  auto keep = row.i64("min_keep_secs");
  if (!keep) return unexpected(std::move(keep.error()));
  auto column = row.text("time_column");
  if (!column) return unexpected(std::move(column.error()));
  auto trigger = row.opt_i64("pressure_trigger_bytes");
  if (!trigger) return unexpected(std::move(trigger.error()));
  auto target = row.opt_i64("pressure_target_bytes");
  if (!target) return unexpected(std::move(target.error()));
  auto interval = row.i64("interval_secs");
  if (!interval) return unexpected(std::move(interval.error()));
  maintenance::RetentionPolicy p;
  p.min_keep_secs = non_negative(*keep);
  p.time_column = std::move(*column);
  // `*trigger` is the optional column and `**trigger` its number. NULL leaves the field unset,
  // while a stored -1 sets it to 0, which is a present value and not the same as none.
  if (*trigger) p.pressure_trigger_bytes = non_negative(**trigger);
  if (*target) p.pressure_target_bytes = non_negative(**target);
  p.interval_secs = non_negative(*interval);
  return p;
}

Result<blob::ScopeBlob, blob::BlobError> pg_row_to_scope_blob(const PgRow& row) {
  using blob::BlobError;
  // Each column is checked as it is read, so the first fault in column
  // order is the one reported.
  auto idx = row.i32("symbol_index");
  if (!idx) return unexpected(BlobError::backend(idx.error()));
  // The column is a 32-bit INTEGER but the index must fit 16 bits, so 70000 reads without error
  // and is refused here, before the nonce is looked at.
  if (auto ok = blob::check_scope_symbol_index(*idx); !ok) return unexpected(std::move(ok.error()));
  auto nonce = row.bytes("nonce");
  if (!nonce) return unexpected(BlobError::backend(nonce.error()));
  if (auto ok = blob::check_scope_nonce(*nonce); !ok) return unexpected(std::move(ok.error()));
  // Ciphertext has no fixed length, so unlike the nonce and the tag it is checked only for reading
  // as bytes.
  auto ct = row.bytes("ciphertext");
  if (!ct) return unexpected(BlobError::backend(ct.error()));
  auto tag = row.bytes("tag");
  if (!tag) return unexpected(BlobError::backend(tag.error()));
  if (auto ok = blob::check_scope_tag(*tag); !ok) return unexpected(std::move(ok.error()));
  auto epoch = row.i64("group_dek_epoch");
  if (!epoch) return unexpected(BlobError::backend(epoch.error()));
  // The epoch is passed on with its sign; this function does not clamp it, so reading a negative
  // one as 0 rests on scope_blob_from_row.
  return blob::scope_blob_from_row(*idx, *nonce, *ct, *tag, *epoch);
}

}  // namespace orvim::persist::store::postgres
