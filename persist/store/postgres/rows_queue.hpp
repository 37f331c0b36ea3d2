// Row decoders of the Postgres tables outside the directory that the queue,
// the maintenance service and the blob store read: one result row in, one
// record out. Columns are read by name with the typed getters of client.hpp
// (a missing column, another SQL type or NULL for a required value is
// "decode column {}: {}"); the statements belong to the callers.
//
// pg_row_to_outbound_row (a row of rododazaz.edge_outbound_queue, the 28
// columns of kPgOutboundSelect or a RETURNING list of the same names), in
// this order, the first failure ending the decode (all `outbound_backend`):
//   1. status            one of the five status words, whole and lower case,
//                        else "unknown status in edge_outbound_queue: {}"
//   2. abandoned_reason  NULL or one of the three reasons, else
//                        "unknown abandoned_reason: {}"
//   3. body_sha256       exactly 32 bytes, else
//                        "body_sha256 wrong length: {} (expected 32)"
//   4. the other columns in table order, values taken unchanged.
// The table's CHECKs admit none of these faults; they guard against rows
// written around the engine.
//
// pg_row_to_retention_policy (a row of rododazaz.retention_policies):
// min_keep_secs, time_column, pressure_trigger_bytes, pressure_target_bytes,
// interval_secs; a negative count reads 0, a NULL pressure column none. A
// column that does not read as its type (only possible on a schema the
// migrations did not make) is its "decode column {}: {}" text, which the
// caller turns into its own error: a damaged policy never brings the
// process down.
//
// pg_row_to_scope_blob (a row of rododazaz.federation_scope_blobs:
// symbol_index, nonce, ciphertext, tag, group_dek_epoch), all `blob_backend`:
// "federation_scope_blobs.symbol_index out of u16 range: {}",
// "federation_scope_blobs.nonce is {} bytes, expected 24",
// "federation_scope_blobs.tag is {} bytes, expected 16"; a negative epoch
// reads 0. The bytes are kept as sealed: nothing here decrypts them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "persist/blob/store.hpp"
#include "persist/maintenance/maintenance.hpp"
#include "persist/queue/outbound.hpp"
#include "persist/store/postgres/client.hpp"

namespace orvim::persist::store::postgres {

// The 28-column select of whole queue rows, in table order, the id as text.
inline constexpr std::string_view kPgOutboundSelect =
    "SELECT queue_id::text AS queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by FROM rododazaz.edge_outbound_queue";

queue::OutboundResult<queue::OutboundRow> pg_row_to_outbound_row(const PgRow& row);

// The two checked fields of a queue row on their own, for reads that select
// only part of a row (the acknowledgement check): the status word, and the
// stored digest as the row's 32 bytes. Same failures as above.
queue::OutboundResult<queue::OutboundStatus> pg_outbound_status(std::string_view stored);
queue::OutboundResult<queue::Sha256> pg_outbound_body_sha256(const Bytes& stored);

Result<maintenance::RetentionPolicy, std::string> pg_row_to_retention_policy(const PgRow& row);

Result<blob::ScopeBlob, blob::BlobError> pg_row_to_scope_blob(const PgRow& row);

}  // namespace orvim::persist::store::postgres
