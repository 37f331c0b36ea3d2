/*
 * orvim.h: the plain C interface of the Orvim edge runtime, for hosts that
 * are not Python (a mobile app, a Go or Swift program).
 *
 * Calling contract (version 30, see orvim_edge_contract_version):
 *
 *  - Every call that can fail takes an OrvimCallStatus pointer last. Set its
 *    code to ORVIM_CALL_SUCCESS and its error_buf to an empty buffer before
 *    each call. The library writes the record only when the call fails; the
 *    caller then owns status.error_buf and releases it with
 *    orvim_edge_buffer_free.
 *  - Buffers passed as arguments belong to the library from the moment of the
 *    call, whatever the outcome. Buffers returned belong to the caller, who
 *    passes them back or frees them. Make argument buffers only with
 *    orvim_edge_buffer_alloc, orvim_edge_buffer_from_bytes or
 *    orvim_edge_buffer_reserve.
 *  - Inside a buffer, integers are big-endian; a text is a signed 32-bit
 *    length then UTF-8 bytes; an optional value is a tag byte 0/1 then the
 *    value; a sequence is a signed 32-bit count then the elements.
 *  - The functions may be called from any thread.
 *
 * C99; no C++ types.
 */
#ifndef ORVIM_H
#define ORVIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An owned run of bytes, allocated by the library. 24 bytes. */
typedef struct OrvimByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} OrvimByteBuffer;

/* A borrowed view of caller bytes (argument of orvim_edge_buffer_from_bytes). */
typedef struct OrvimByteView {
  int32_t len;
  const uint8_t* data;
} OrvimByteView;

enum {
  ORVIM_CALL_SUCCESS = 0,
  ORVIM_CALL_ERROR = 1,              /* error_buf: i32 variant, then text message */
  ORVIM_CALL_UNEXPECTED_FAILURE = 2, /* error_buf: bare UTF-8 text */
  ORVIM_CALL_CANCELLED = 3           /* error_buf: empty (futures only) */
};

/* Variant numbers of the flat error carried by ORVIM_CALL_ERROR. */
enum {
  ORVIM_EDGE_ERROR_NOT_INITIALIZED = 1,
  ORVIM_EDGE_ERROR_NOT_IMPLEMENTED = 2,
  ORVIM_EDGE_ERROR_NOT_FOUND = 3,
  ORVIM_EDGE_ERROR_INVALID_ARGUMENT = 4,
  ORVIM_EDGE_ERROR_INTERNAL = 5,
  ORVIM_EDGE_ERROR_UNSUPPORTED = 6,
  ORVIM_EDGE_ERROR_PERSIST = 7,
  ORVIM_EDGE_ERROR_TRANSPORT = 8,
  ORVIM_EDGE_ERROR_CANONICAL_PEER_PROTECTED = 9
};

/* The status record of every call. 32 bytes. */
typedef struct OrvimCallStatus {
  int8_t code;
  OrvimByteBuffer error_buf;
} OrvimCallStatus;

/* ---- Buffers ---- */
OrvimByteBuffer orvim_edge_buffer_alloc(uint64_t size, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_buffer_from_bytes(OrvimByteView bytes, OrvimCallStatus* status);
void orvim_edge_buffer_free(OrvimByteBuffer buf, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_buffer_reserve(OrvimByteBuffer buf, uint64_t additional, OrvimCallStatus* status);

/* ---- Versions and checksums ---- */
uint32_t orvim_edge_contract_version(void);
/* "7.0.7": static storage, never freed or modified by the caller. */
const char* orvim_edge_version(void);

/* ---- Foreign futures ---- */
typedef uint64_t OrvimFutureHandle;
enum { ORVIM_POLL_READY = 0, ORVIM_POLL_AGAIN = 1 };
typedef void (*OrvimContinuationCallback)(uint64_t callback_data, int8_t poll_code);

#define ORVIM_FUTURE_FUNCTIONS(suffix, type)                                                                \
  void orvim_edge_future_poll_##suffix(OrvimFutureHandle handle, OrvimContinuationCallback callback,        \
                                       uint64_t callback_data);                                            \
  type orvim_edge_future_complete_##suffix(OrvimFutureHandle handle, OrvimCallStatus* status);             \
  void orvim_edge_future_free_##suffix(OrvimFutureHandle handle);                                          \
  void orvim_edge_future_cancel_##suffix(OrvimFutureHandle handle);

ORVIM_FUTURE_FUNCTIONS(u8, uint8_t)
ORVIM_FUTURE_FUNCTIONS(i8, int8_t)
ORVIM_FUTURE_FUNCTIONS(u16, uint16_t)
ORVIM_FUTURE_FUNCTIONS(i16, int16_t)
ORVIM_FUTURE_FUNCTIONS(u32, uint32_t)
ORVIM_FUTURE_FUNCTIONS(i32, int32_t)
ORVIM_FUTURE_FUNCTIONS(u64, uint64_t)
ORVIM_FUTURE_FUNCTIONS(i64, int64_t)
ORVIM_FUTURE_FUNCTIONS(f32, float)
ORVIM_FUTURE_FUNCTIONS(f64, double)
ORVIM_FUTURE_FUNCTIONS(buffer, OrvimByteBuffer)
ORVIM_FUTURE_FUNCTIONS(void, void)
#undef ORVIM_FUTURE_FUNCTIONS

/* ---- Operations ----
 * Each takes its arguments, then the status; text arguments are bare UTF-8
 * buffers, other values their buffer form. Results that are buffers belong
 * to the caller.
 *
 * Only a plain text (a key_id, pubkey_ed25519_base64, path or mode
 * argument; the result of crate_version, current_ratchet_id,
 * last_rotation_at and transport_config_blob) is bare. A byte string keeps its signed 32-bit
 * count also as a direct argument or result: a 16-byte hash is the 20 bytes
 * 00 00 00 10 then the hash, and identity_hash returns 20 bytes. Raw hash
 * bytes without the count fail to lift ("Failed to convert arg ...").
 * Booleans (hard, drain) are 0 or 1. The other arguments, field by field:
 *   handle (peer_remove, peer_set_policy; the result of peer_add):
 *       the key id as a text, with its length
 *   policy: a sequence of texts (subscription filter), u32 max queue depth,
 *       optional u32 ack timeout override in seconds, optional text priority
 *       class; peer_add takes it as an optional value
 *   trust: i32, 1 untrusted, 2 trusted, 3 restricted, 4 blocked
 *   filter (peer_list): an optional value holding an optional trust, an
 *       optional text identity type and an optional boolean accord holder
 *   handle (transport_*): u64 id, then the kind as a text: the first two
 *       fields of an element of transport_list
 *   spec (transport_add): two texts
 *   transport_identity, alias, notes, delivery_class, until, reason,
 *       on_interface: an optional text; max_hops: an optional u32
 *
 * Results other than bare texts, byte strings and scalars, field by field
 * ("opt" an optional value, "seq" a sequence, a map a count of entries each
 * a text key then its value; an f64 is its IEEE 754 bits, big-endian; times
 * are RFC 3339 texts in UTC ending in +00:00):
 *   identity_pubkeys: map of byte strings, "ed25519" and, when the edge has
 *       a post-quantum signer, "ml_dsa_65"
 *   queue_depth: map of one u64
 *   peer_get: opt peer; peer_list: seq of peers. A peer: text key_id, text
 *       pubkey_ed25519_base64, text identity_type, bool accord_holder, seq of
 *       texts, opt text, opt text, policy (as the argument), i32 trust,
 *       opt text, opt text, bool canonical_bootstrap
 *   peer_health_summary: seq of (text key_id, f64 success_ratio, opt text
 *       last_ok_at, opt text last_error, u64 attempts, u64 successes)
 *   path_table: seq of (text key_id, text medium, i32 hops, opt text,
 *       opt text last_attempt_at)
 *   metrics_snapshot: map of u64 counters, map of f64 gauges, text
 *       captured_at, u64 window_seconds
 *   transport_list: seq of (u64 id, text kind, text config_json, i32, u64,
 *       u64, text listed_at, opt text)
 *   transport_health: text status, opt text last_ok_at, opt text
 *       last_failure_at, opt text last_error, u32 peer_count
 *   transport_stats: text name, text interface_type, text status, bool
 *       online, opt u64, text mode, u64, u64, opt u32, opt u32, opt text,
 *       then six opt u64
 *   link_list: seq of (byte string link_id, byte string remote_hash, i32
 *       state (2, open), u64 open_seconds, three opt u64, i32 mtu, i32 mdu,
 *       text transport_id, text transport_type)
 *   routing_path_table: seq of paths; routing_path_to: opt path. A path:
 *       byte string destination_hash, opt text peer_key_id, u32 hops, text
 *       transport_id, text transport_kind, byte string next_hop, text
 *       observed_at, text expires_at
 *   routing_rate_table: seq of (byte string destination_hash, u64
 *       announce_count, u32 rate_violations, opt text blocked_until)
 *   routing_blackhole_list: seq of (byte string identity_hash, opt text
 *       until, opt text reason, text added_at, u64 hits)
 *   recent_errors, recent_events, routing_announce_table,
 *       routing_reverse_table, routing_tunnels: an empty seq, 00 00 00 00
 *
 * peer_probe, transport_add, transport_enable, transport_disable,
 * transport_remove and transport_set_mode are placeholders in this version:
 * once their arguments have been read they fail with
 * ORVIM_EDGE_ERROR_NOT_IMPLEMENTED, with or without a running edge, and
 * change nothing. */
OrvimByteBuffer orvim_edge_op_crate_version(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_identity_hash(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_identity_pubkeys(OrvimCallStatus* status);
/* The ratchet of the edge's announced mesh destination: its id (20
 * lower-case hex digits of the first 10 bytes of SHA-256 of the newest
 * ratchet public key) and the time it was made. The edge registers its
 * destinations without ratchets, so unless their owner switches ratchets on
 * the id is empty and the time 1970-01-01T00:00:00+00:00 (no rotation), as
 * on an edge without a mesh transport. Keys loaded from an earlier run
 * report that time too until the next rotation. */
OrvimByteBuffer orvim_edge_op_current_ratchet_id(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_last_rotation_at(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_metrics_snapshot(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_path_table(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_peer_health_summary(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_peer_add(OrvimByteBuffer key_id, OrvimByteBuffer pubkey_ed25519_base64,
                                       OrvimByteBuffer transport_identity, OrvimByteBuffer policy,
                                       OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_peer_get(OrvimByteBuffer key_id, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_peer_list(OrvimByteBuffer filter, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_peer_probe(OrvimByteBuffer key_id, uint64_t timeout_ms, OrvimCallStatus* status);
void orvim_edge_op_peer_remove(OrvimByteBuffer handle, int8_t hard, OrvimCallStatus* status);
void orvim_edge_op_peer_set_alias(OrvimByteBuffer key_id, OrvimByteBuffer alias, OrvimCallStatus* status);
void orvim_edge_op_peer_set_notes(OrvimByteBuffer key_id, OrvimByteBuffer notes, OrvimCallStatus* status);
void orvim_edge_op_peer_set_policy(OrvimByteBuffer handle, OrvimByteBuffer policy, OrvimCallStatus* status);
void orvim_edge_op_peer_set_trust(OrvimByteBuffer key_id, OrvimByteBuffer trust, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_queue_depth(OrvimByteBuffer delivery_class, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_recent_errors(uint32_t limit, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_recent_events(uint32_t limit, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_transport_add(OrvimByteBuffer spec, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_transport_config_blob(OrvimByteBuffer handle, OrvimCallStatus* status);
void orvim_edge_op_transport_disable(OrvimByteBuffer handle, OrvimCallStatus* status);
void orvim_edge_op_transport_enable(OrvimByteBuffer handle, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_transport_health(OrvimByteBuffer handle, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_transport_list(OrvimCallStatus* status);
void orvim_edge_op_transport_remove(OrvimByteBuffer handle, int8_t drain, OrvimCallStatus* status);
void orvim_edge_op_transport_set_mode(OrvimByteBuffer handle, OrvimByteBuffer mode, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_transport_stats(OrvimByteBuffer handle, OrvimCallStatus* status);

/* Links and routing over the edge's Reticulum transport (Unsupported on an
 * edge without one). Hashes and link ids are byte strings of 16 bytes. */
uint32_t orvim_edge_op_link_count(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_link_list(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_link_open(OrvimByteBuffer destination_hash, uint64_t timeout_ms, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_link_request(OrvimByteBuffer link_handle, OrvimByteBuffer path,
                                           OrvimByteBuffer data, uint64_t timeout_ms, OrvimCallStatus* status);
void orvim_edge_op_link_teardown(OrvimByteBuffer link_id, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_announce_table(OrvimCallStatus* status);
void orvim_edge_op_routing_blackhole_add(OrvimByteBuffer identity_hash, OrvimByteBuffer until, OrvimByteBuffer reason,
                                         OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_blackhole_list(OrvimCallStatus* status);
uint64_t orvim_edge_op_routing_blackhole_prune_expired(OrvimCallStatus* status);
void orvim_edge_op_routing_blackhole_remove(OrvimByteBuffer identity_hash, OrvimCallStatus* status);
void orvim_edge_op_routing_path_drop(OrvimByteBuffer destination_hash, OrvimCallStatus* status);
void orvim_edge_op_routing_path_drop_via(OrvimByteBuffer transport_identity_hash, OrvimCallStatus* status);
void orvim_edge_op_routing_path_request(OrvimByteBuffer destination_hash, OrvimByteBuffer on_interface,
                                        OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_path_table(OrvimByteBuffer max_hops, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_path_to(OrvimByteBuffer destination_hash, OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_rate_table(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_reverse_table(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_transport_id(OrvimCallStatus* status);
uint64_t orvim_edge_op_routing_transport_uptime(OrvimCallStatus* status);
OrvimByteBuffer orvim_edge_op_routing_tunnels(OrvimCallStatus* status);

/* Checksum of each operation's definition, for binding generators. */
#define ORVIM_CHECKSUM_FN(op) uint16_t orvim_edge_checksum_##op(void);
ORVIM_CHECKSUM_FN(crate_version)
ORVIM_CHECKSUM_FN(current_ratchet_id)
ORVIM_CHECKSUM_FN(identity_hash)
ORVIM_CHECKSUM_FN(identity_pubkeys)
ORVIM_CHECKSUM_FN(last_rotation_at)
ORVIM_CHECKSUM_FN(link_count)
ORVIM_CHECKSUM_FN(link_list)
ORVIM_CHECKSUM_FN(link_open)
ORVIM_CHECKSUM_FN(link_request)
ORVIM_CHECKSUM_FN(link_teardown)
ORVIM_CHECKSUM_FN(metrics_snapshot)
ORVIM_CHECKSUM_FN(path_table)
ORVIM_CHECKSUM_FN(peer_add)
ORVIM_CHECKSUM_FN(peer_get)
ORVIM_CHECKSUM_FN(peer_health_summary)
ORVIM_CHECKSUM_FN(peer_list)
ORVIM_CHECKSUM_FN(peer_probe)
ORVIM_CHECKSUM_FN(peer_remove)
ORVIM_CHECKSUM_FN(peer_set_alias)
ORVIM_CHECKSUM_FN(peer_set_notes)
ORVIM_CHECKSUM_FN(peer_set_policy)
ORVIM_CHECKSUM_FN(peer_set_trust)
ORVIM_CHECKSUM_FN(queue_depth)
ORVIM_CHECKSUM_FN(recent_errors)
ORVIM_CHECKSUM_FN(recent_events)
ORVIM_CHECKSUM_FN(routing_announce_table)
ORVIM_CHECKSUM_FN(routing_blackhole_add)
ORVIM_CHECKSUM_FN(routing_blackhole_list)
ORVIM_CHECKSUM_FN(routing_blackhole_prune_expired)
ORVIM_CHECKSUM_FN(routing_blackhole_remove)
ORVIM_CHECKSUM_FN(routing_path_drop)
ORVIM_CHECKSUM_FN(routing_path_drop_via)
ORVIM_CHECKSUM_FN(routing_path_request)
ORVIM_CHECKSUM_FN(routing_path_table)
ORVIM_CHECKSUM_FN(routing_path_to)
ORVIM_CHECKSUM_FN(routing_rate_table)
ORVIM_CHECKSUM_FN(routing_reverse_table)
ORVIM_CHECKSUM_FN(routing_transport_id)
ORVIM_CHECKSUM_FN(routing_transport_uptime)
ORVIM_CHECKSUM_FN(routing_tunnels)
ORVIM_CHECKSUM_FN(transport_add)
ORVIM_CHECKSUM_FN(transport_config_blob)
ORVIM_CHECKSUM_FN(transport_disable)
ORVIM_CHECKSUM_FN(transport_enable)
ORVIM_CHECKSUM_FN(transport_health)
ORVIM_CHECKSUM_FN(transport_list)
ORVIM_CHECKSUM_FN(transport_remove)
ORVIM_CHECKSUM_FN(transport_set_mode)
ORVIM_CHECKSUM_FN(transport_stats)
#undef ORVIM_CHECKSUM_FN

/* ---- Interface description for binding generators ---- */
extern const uint8_t ORVIM_EDGE_META_NAMESPACE[23];
extern const uint8_t ORVIM_EDGE_META_DEFINITION[34];

#ifdef __cplusplus
}
#endif

#endif /* ORVIM_H */
