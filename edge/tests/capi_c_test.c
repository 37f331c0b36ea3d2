/* The exported C interface as a C99 caller uses it: built with warnings as
 * errors against orvim.h and liborvim.so. Before any edge runs: versions,
 * checksums, buffers and the not-initialised paths; then every operation
 * family against a running edge that the test-only fixture starts. Exits
 * non-zero when any check failed. */
#include <stdio.h>
#include <string.h>

#include "edge/tests/capi_fixture/fixture.h"
#include "orvim.h"

/* Checks run one after another in a single thread and add to one shared failure count, which
   decides the exit code. Helpers build big-endian argument buffers, a small cursor reads results
   back, and status helpers free the error buffer of a failed call and reset the status for the
   next one. Buffers returned by an operation are released here, while buffers passed as arguments
   are handed over and not touched again. The checks that expect no edge come first, because the
   later part starts one. */
static int failures = 0;
/* A failed check is counted and execution goes on, so code after it must still cope with a bad
   result. The do/while form makes the macro a single statement, usable in an unbraced if. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Zeroing the whole struct leaves the error buffer empty as well as the code set to success, so
   nothing stale from an earlier call can be read or freed. */
static OrvimCallStatus fresh(void) {
  OrvimCallStatus s;
  memset(&s, 0, sizeof s);
  s.code = ORVIM_CALL_SUCCESS;
  return s;
}

/* ---- Against a running edge (started by the test-only fixture) ---- */

/* An argument buffer holding `n` raw bytes. */
static OrvimByteBuffer raw_arg(const void* p, size_t n) {
  OrvimCallStatus st = fresh();
  OrvimByteView v;
  OrvimByteBuffer b;
  static const uint8_t nothing[1] = {0};
  v.len = (int32_t)n;
  /* An empty argument still points at a real byte, so a zero length is not combined with a NULL
     pointer. */
  v.data = n ? (const uint8_t*)p : nothing;
  b = orvim_edge_buffer_from_bytes(v, &st);
  CHECK(st.code == ORVIM_CALL_SUCCESS);
  return b;
}
/* The text goes in without a count or terminator: the buffer's own length delimits it. Text nested
   inside a record is counted instead, as rd_text expects. */
static OrvimByteBuffer text_arg(const char* t) { return raw_arg(t, strlen(t)); }
/* Most significant byte first, the order rd_u32 reads: 16 becomes 00 00 00 10. */
static void put32(uint8_t* p, uint32_t n) {
  p[0] = (uint8_t)(n >> 24);
  p[1] = (uint8_t)(n >> 16);
  p[2] = (uint8_t)(n >> 8);
  p[3] = (uint8_t)n;
}
/* A byte string argument: its count, then the bytes (at most 32). */
static OrvimByteBuffer counted_arg(const uint8_t* p, uint32_t n) {
  /* 4 count bytes plus at most 32 of data. A larger n would write past the array, as nothing here
     checks it. A 16-byte hash gives a 20-byte argument. */
  uint8_t tmp[36];
  put32(tmp, n);
  memcpy(tmp + 4, p, n);
  return raw_arg(tmp, 4 + n);
}
/* An optional argument that is not given is one zero tag byte. The length is passed explicitly
   because strlen would see an empty string and drop the tag. */
static OrvimByteBuffer absent_arg(void) { return raw_arg("\0", 1); }

/* Uses a status of its own, so freeing a buffer does not overwrite the status the caller is still
   examining. */
static void release(OrvimByteBuffer b) {
  OrvimCallStatus st = fresh();
  orvim_edge_buffer_free(b, &st);
  CHECK(st.code == ORVIM_CALL_SUCCESS);
}

/* 1 when the call succeeded; otherwise reports it, frees its error and
 * resets the status. */
static int succeeded(OrvimCallStatus* st, int line) {
  if (st->code == ORVIM_CALL_SUCCESS) return 1;
  fprintf(stderr, "%s:%d: call failed with code %d\n", __FILE__, line, st->code);
  ++failures;
  release(st->error_buf);
  *st = fresh();
  return 0;
}
/* Passes the caller's line, so the report points at the failing call. Inside CHECK a failed call
   counts twice, once here and once for the false condition; only zero against non-zero matters in
   the end. */
#define OK(st) succeeded(&(st), __LINE__)

/* The flat error's variant of a failed call (-1 when it did not fail so). */
static int variant_of(OrvimCallStatus* st) {
  int v = -1;
  /* The variant is a big-endian 32-bit number at the front of the error, so byte 3 is its low byte
     and enough for values below 256. The length test comes first to keep the read in bounds. */
  if (st->code == ORVIM_CALL_ERROR && st->error_buf.len >= 4) v = st->error_buf.data[3];
  /* Any failure's buffer is freed, including one that is not a flat error and yields -1. The
     status is consumed, so a second call on it would also give -1. */
  if (st->code != ORVIM_CALL_SUCCESS) release(st->error_buf);
  *st = fresh();
  return v;
}

/* Reads a result buffer front to back; an overrun marks it bad. */
typedef struct {
  /* Borrowed from the result buffer, not copied: the buffer may be released only after the last
     read. */
  const uint8_t* p;
  uint64_t len, at;
  int bad;
} Reader;
static Reader reader(OrvimByteBuffer b) {
  Reader r;
  r.p = b.data;
  r.len = b.len;
  r.at = 0;
  r.bad = 0;
  return r;
}
static int need(Reader* r, uint64_t n) {
  /* The position never passes the length, so the subtraction cannot wrap, whereas adding a huge n
     read from the data to the position could. Once bad is set each later read fails too, so one
     check at the end covers a whole sequence. */
  if (r->bad || r->len - r->at < n) {
    r->bad = 1;
    return 0;
  }
  return 1;
}
static uint8_t rd_u8(Reader* r) { return need(r, 1) ? r->p[r->at++] : 0; }
static uint32_t rd_u32(Reader* r) {
  uint32_t n = 0;
  int i;
  if (!need(r, 4)) return 0;
  for (i = 0; i < 4; ++i) n = (n << 8) | r->p[r->at++];
  return n;
}
static uint64_t rd_u64(Reader* r) {
  /* The high half is read in its own statement because C does not fix the order in which two calls
     within one expression are evaluated. */
  uint64_t hi = rd_u32(r);
  return (hi << 32) | rd_u32(r);
}
/* A counted text or byte string: 1 when it equals `want` (NULL: any). */
static int rd_text(Reader* r, const char* want) {
  uint32_t n = rd_u32(r);
  int same;
  /* If the count itself could not be read, n is 0 but bad is set, so this still returns 0 rather
     than matching an empty text. */
  if (!need(r, n)) return 0;
  same = want == NULL || (strlen(want) == n && memcmp(r->p + r->at, want, n) == 0);
  /* Moves on even when the text differs, so the fields after it are still read from the right
     place. */
  r->at += n;
  return same;
}
/* Also fails on leftover bytes, so it catches a record longer than expected. */
static int rd_done(const Reader* r) { return !r->bad && r->at == r->len; }

/* Every operation family against edge A, which has rooted edge B. */
static void with_running_edge(void) {
  OrvimCallStatus st = fresh();
  OrvimByteBuffer b, link;
  Reader r;
  uint8_t dest[16], handle[24];
  static const uint8_t blocked[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  static const char pub[] = "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk="; /* 32 bytes of 9 */

  if (fixture_start() != 0) {
    fprintf(stderr, "the fixture did not start a running edge\n");
    ++failures;
    return;
  }
  fixture_peer_destination(dest);

  /* Identity: the fingerprint, both keys, no ratchet on the edge's mesh
   * destination. */
  b = orvim_edge_op_identity_hash(&st);
  if (OK(st)) {
    r = reader(b);
    /* 4 count bytes and 16 of fingerprint make the 20. */
    CHECK(rd_u32(&r) == 16 && b.len == 20);
  }
  release(b);
  b = orvim_edge_op_identity_pubkeys(&st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_u32(&r) == 2 && rd_text(&r, "ed25519"));
    CHECK(rd_u32(&r) == 32);
  }
  release(b);
  b = orvim_edge_op_current_ratchet_id(&st);
  CHECK(OK(st) && b.len == 0);
  release(b);
  b = orvim_edge_op_last_rotation_at(&st);
  CHECK(OK(st) && b.len == 25 && memcmp(b.data, "1970-01-01T00:00:00+00:00", 25) == 0);
  release(b);

  /* Metrics and events. */
  b = orvim_edge_op_metrics_snapshot(&st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_u32(&r) == 3 && rd_text(&r, "reachability.attempts_total"));
  }
  release(b);
  b = orvim_edge_op_recent_events(10, &st);
  /* An empty list is just its four-byte count of zero. */
  CHECK(OK(st) && b.len == 4 && b.data[0] == 0 && b.data[3] == 0);
  release(b);
  b = orvim_edge_op_recent_errors(10, &st);
  CHECK(OK(st) && b.len == 4);
  release(b);
  b = orvim_edge_op_queue_depth(absent_arg(), &st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_u32(&r) == 1 && rd_text(&r, "all"));
    CHECK(rd_u64(&r) == 0 && rd_done(&r));
  }
  release(b);
  b = orvim_edge_op_peer_health_summary(&st);
  CHECK(OK(st) && b.len >= 4);
  release(b);

  /* Peers: add, block, read back, remove. */
  b = orvim_edge_op_peer_add(text_arg("peer-c"), text_arg(pub), absent_arg(), absent_arg(), &st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_text(&r, "peer-c") && rd_done(&r));
  }
  release(b);
  {
    uint8_t four[4];
    put32(four, 4);
    orvim_edge_op_peer_set_trust(text_arg("peer-c"), raw_arg(four, 4), &st);
    CHECK(OK(st));
  }
  orvim_edge_op_peer_set_alias(text_arg("nobody"), absent_arg(), &st);
  CHECK(variant_of(&st) == ORVIM_EDGE_ERROR_NOT_FOUND);
  b = orvim_edge_op_peer_get(text_arg("edge-b"), &st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_u8(&r) == 1 && rd_text(&r, "edge-b"));
  }
  release(b);
  b = orvim_edge_op_peer_get(text_arg("nobody"), &st);
  CHECK(OK(st) && b.len == 1 && b.data[0] == 0);
  release(b);
  /* Admitting an accord holder takes hardware evidence: this directory has none. */
  b = orvim_edge_op_peer_list(absent_arg(), &st);
  CHECK(OK(st) && b.len == 4 && b.data[3] == 0);
  release(b);
  /* This operation takes the key counted, unlike the plain text given to peer_add: 4 count bytes
     and 6 of name, 10 in all. */
  put32(handle, 6);
  memcpy(handle + 4, "peer-c", 6);
  orvim_edge_op_peer_remove(raw_arg(handle, 10), 0, &st);
  CHECK(OK(st));

  /* Transports: the one mesh transport, its health, statistics and text. */
  b = orvim_edge_op_transport_list(&st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_u32(&r) == 1 && rd_u64(&r) == 0 && rd_text(&r, "orvim-rns-v1"));
  }
  release(b);
  /* Builds the handle in the layout the list returned: 8 zero bytes for id 0, the count 12, then
     12 bytes of name, which fills all 24. The memset clears what the peer name left behind. */
  memset(handle, 0, 8);
  put32(handle + 8, 12);
  memcpy(handle + 12, "orvim-rns-v1", 12);
  b = orvim_edge_op_transport_health(raw_arg(handle, 24), &st);
  CHECK(OK(st) && b.len > 4);
  release(b);
  b = orvim_edge_op_transport_stats(raw_arg(handle, 24), &st);
  CHECK(OK(st) && b.len > 4);
  release(b);
  b = orvim_edge_op_transport_config_blob(raw_arg(handle, 24), &st);
  CHECK(OK(st) && b.len == 31 && memcmp(b.data, "{\"kind\":\"orvim-rns-v1\", \"id\":0}", 31) == 0);
  release(b);

  /* Routing: the node's id, the path to B, blackhole rules. */
  b = orvim_edge_op_routing_transport_id(&st);
  CHECK(OK(st) && b.len == 20);
  release(b);
  (void)orvim_edge_op_routing_transport_uptime(&st);
  CHECK(OK(st));
  b = orvim_edge_op_routing_path_to(counted_arg(dest, 16), &st);
  CHECK(OK(st) && b.len > 1 && b.data[0] == 1);
  release(b);
  b = orvim_edge_op_routing_path_table(absent_arg(), &st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_u32(&r) >= 1);
  }
  release(b);
  orvim_edge_op_routing_blackhole_add(counted_arg(blocked, 16), absent_arg(), absent_arg(), &st);
  CHECK(OK(st));
  b = orvim_edge_op_routing_blackhole_list(&st);
  if (OK(st)) {
    r = reader(b);
    CHECK(rd_u32(&r) == 1 && rd_u32(&r) == 16);
  }
  release(b);
  orvim_edge_op_routing_blackhole_remove(counted_arg(blocked, 16), &st);
  CHECK(OK(st));
  /* The only rule added was removed just above, so nothing is left to prune. The call sits left of
     && so that it has run before OK reads the status. */
  CHECK(orvim_edge_op_routing_blackhole_prune_expired(&st) == 0 && OK(st));
  b = orvim_edge_op_routing_blackhole_list(&st);
  CHECK(OK(st) && b.len == 4);
  release(b);

  /* Links: one to B, listed, closed. */
  link = orvim_edge_op_link_open(counted_arg(dest, 16), 10000, &st);
  if (OK(st) && link.len == 20) {
    CHECK(orvim_edge_op_link_count(&st) == 1 && OK(st));
    b = orvim_edge_op_link_list(&st);
    if (OK(st)) {
      /* The one record starts with the link id as opened. */
      r = reader(b);
      /* need guards the raw comparison, which covers the 4 count bytes and the 16 of the id
         together. */
      CHECK(rd_u32(&r) == 1 && need(&r, 20) && memcmp(r.p + r.at, link.data, 20) == 0);
    }
    release(b);
    /* The link buffer is handed over here, so only the other branch releases it. */
    orvim_edge_op_link_teardown(link, &st);
    CHECK(OK(st));
    CHECK(orvim_edge_op_link_count(&st) == 0 && OK(st));
  } else {
    /* A negated string literal is always false, so this check always fails and prints its text. */
    CHECK(!"link_open gave a 16-byte link id");
    release(link);
  }

  /* Once the edge is gone, calls find none. */
  fixture_stop();
  b = orvim_edge_op_identity_hash(&st);
  CHECK(variant_of(&st) == ORVIM_EDGE_ERROR_NOT_INITIALIZED && b.len == 0);
}

int main(void) {
  OrvimCallStatus st = fresh();
  OrvimByteBuffer b, grown, copy;
  OrvimByteView view;
  static const uint8_t raw[3] = {1, 2, 3};

  CHECK(orvim_edge_contract_version() == 30);
  CHECK(strcmp(orvim_edge_version(), "7.0.7") == 0);
  CHECK(ORVIM_EDGE_META_NAMESPACE[0] == 6 && ORVIM_EDGE_META_DEFINITION[0] == 8);

  b = orvim_edge_buffer_alloc(4, &st);
  CHECK(st.code == ORVIM_CALL_SUCCESS && b.len == 4 && b.capacity == 4 && b.data[3] == 0);
  /* The 60 is room beyond the current length: 4 + 60 gives the 64 checked below. The old buffer is
     handed over, so only the grown one is freed. */
  grown = orvim_edge_buffer_reserve(b, 60, &st);
  CHECK(st.code == ORVIM_CALL_SUCCESS && grown.len == 4 && grown.capacity >= 64);
  orvim_edge_buffer_free(grown, &st);
  CHECK(st.code == ORVIM_CALL_SUCCESS);

  view.len = 3;
  view.data = raw;
  copy = orvim_edge_buffer_from_bytes(view, &st);
  CHECK(st.code == ORVIM_CALL_SUCCESS && copy.len == 3 && memcmp(copy.data, raw, 3) == 0);
  orvim_edge_buffer_free(copy, &st);

  /* A refused input is a status with a message, never a crash. */
  view.len = 5;
  view.data = NULL;
  copy = orvim_edge_buffer_from_bytes(view, &st);
  CHECK(st.code == ORVIM_CALL_UNEXPECTED_FAILURE && st.error_buf.len > 0);
  CHECK(copy.len == 0);
  {
    OrvimCallStatus st2 = fresh();
    orvim_edge_buffer_free(st.error_buf, &st2);
    CHECK(st2.code == ORVIM_CALL_SUCCESS);
  }

  /* Operations: the version needs no edge; the others refuse with
   * NotInitialized (variant 1) until an edge is running. */
  {
    OrvimCallStatus st3 = fresh();
    OrvimByteBuffer v = orvim_edge_op_crate_version(&st3);
    CHECK(st3.code == ORVIM_CALL_SUCCESS && v.len == 5 && memcmp(v.data, "7.0.7", 5) == 0);
    orvim_edge_buffer_free(v, &st3);
    CHECK(orvim_edge_checksum_crate_version() == 0x3dc1);
    v = orvim_edge_op_identity_hash(&st3);
    CHECK(st3.code == ORVIM_CALL_ERROR && v.len == 0);
    /* 4 bytes of variant, 4 of text count and 59 of message: 67 in all. */
    CHECK(st3.error_buf.len == 4 + 4 + 59 && st3.error_buf.data[3] == ORVIM_EDGE_ERROR_NOT_INITIALIZED);
    {
      OrvimCallStatus st4 = fresh();
      orvim_edge_buffer_free(st3.error_buf, &st4);
    }
  }

  /* Link and routing operations: NotInitialized once their arguments read;
   * a malformed argument is named, whatever the edge. */
  {
    OrvimCallStatus st5 = fresh();
    OrvimCallStatus st6 = fresh();
    /* The count promises 16 bytes but only one follows, so reading the argument must fail. */
    static const uint8_t short_hash[5] = {0, 0, 0, 16, 1};
    OrvimByteView hv;
    OrvimByteBuffer hb;
    CHECK(orvim_edge_op_link_count(&st5) == 0);
    CHECK(st5.code == ORVIM_CALL_ERROR && st5.error_buf.data[3] == ORVIM_EDGE_ERROR_NOT_INITIALIZED);
    orvim_edge_buffer_free(st5.error_buf, &st6);
    st5 = fresh();
    CHECK(orvim_edge_op_routing_transport_uptime(&st5) == 0);
    CHECK(st5.code == ORVIM_CALL_ERROR && st5.error_buf.data[3] == ORVIM_EDGE_ERROR_NOT_INITIALIZED);
    orvim_edge_buffer_free(st5.error_buf, &st6);
    st5 = fresh();
    hv.len = 5;
    hv.data = short_hash;
    hb = orvim_edge_buffer_from_bytes(hv, &st5);
    orvim_edge_op_routing_path_drop(hb, &st5);
    CHECK(st5.code == ORVIM_CALL_UNEXPECTED_FAILURE);
    /* This kind of failure carries bare text, with no variant or count in front. The prefix is 41
       bytes long, so the length test keeps the comparison in bounds. */
    CHECK(st5.error_buf.len > 40 && memcmp(st5.error_buf.data, "Failed to convert arg 'destination_hash':", 41) == 0);
    orvim_edge_buffer_free(st5.error_buf, &st6);
    CHECK(st6.code == ORVIM_CALL_SUCCESS);
  }

  /* Every operation's checksum, as a binding generated for them expects. */
  CHECK(orvim_edge_checksum_identity_hash() == 0xc4ee && orvim_edge_checksum_identity_pubkeys() == 0x0a1d);
  CHECK(orvim_edge_checksum_metrics_snapshot() == 0xb862 && orvim_edge_checksum_path_table() == 0x1110);
  CHECK(orvim_edge_checksum_peer_add() == 0xdba0 && orvim_edge_checksum_peer_get() == 0x0f2a);
  CHECK(orvim_edge_checksum_peer_health_summary() == 0x2a7b && orvim_edge_checksum_peer_list() == 0x931b);
  CHECK(orvim_edge_checksum_peer_probe() == 0xe76d && orvim_edge_checksum_peer_remove() == 0xeabd);
  CHECK(orvim_edge_checksum_peer_set_alias() == 0x1275 && orvim_edge_checksum_peer_set_notes() == 0xe9ce);
  CHECK(orvim_edge_checksum_peer_set_policy() == 0x04a5 && orvim_edge_checksum_peer_set_trust() == 0xfb00);
  CHECK(orvim_edge_checksum_queue_depth() == 0x4aca && orvim_edge_checksum_recent_errors() == 0xa567);
  CHECK(orvim_edge_checksum_recent_events() == 0x025a);
  CHECK(orvim_edge_checksum_link_count() == 0xd65a && orvim_edge_checksum_link_list() == 0x082b);
  CHECK(orvim_edge_checksum_link_open() == 0xad85 && orvim_edge_checksum_link_request() == 0x9c7c);
  CHECK(orvim_edge_checksum_link_teardown() == 0x0a0d);
  CHECK(orvim_edge_checksum_routing_announce_table() == 0x4bcf);
  CHECK(orvim_edge_checksum_routing_blackhole_add() == 0x245a);
  CHECK(orvim_edge_checksum_routing_blackhole_list() == 0x6c3e);
  CHECK(orvim_edge_checksum_routing_blackhole_prune_expired() == 0xb5ab);
  CHECK(orvim_edge_checksum_routing_blackhole_remove() == 0x987e);
  CHECK(orvim_edge_checksum_routing_path_drop() == 0x5868 && orvim_edge_checksum_routing_path_drop_via() == 0x5cbd);
  CHECK(orvim_edge_checksum_routing_path_request() == 0x0629 && orvim_edge_checksum_routing_path_table() == 0x3946);
  CHECK(orvim_edge_checksum_routing_path_to() == 0xe42f && orvim_edge_checksum_routing_rate_table() == 0x7f14);
  CHECK(orvim_edge_checksum_routing_reverse_table() == 0xc99f);
  CHECK(orvim_edge_checksum_routing_transport_id() == 0x6785);
  CHECK(orvim_edge_checksum_routing_transport_uptime() == 0xa553 && orvim_edge_checksum_routing_tunnels() == 0xdc59);
  CHECK(orvim_edge_checksum_transport_add() == 0xe906 && orvim_edge_checksum_transport_config_blob() == 0xa844);
  CHECK(orvim_edge_checksum_transport_disable() == 0xefcd && orvim_edge_checksum_transport_enable() == 0xab2a);
  CHECK(orvim_edge_checksum_transport_health() == 0xa2ec && orvim_edge_checksum_transport_list() == 0x5a82);
  CHECK(orvim_edge_checksum_transport_remove() == 0xefa6 && orvim_edge_checksum_transport_set_mode() == 0x7054);
  CHECK(orvim_edge_checksum_transport_stats() == 0xea17);

  CHECK(orvim_edge_checksum_current_ratchet_id() == 0x9d93 && orvim_edge_checksum_last_rotation_at() == 0x0793);

  with_running_edge();

  if (failures == 0) printf("capi C caller: all checks passed\n");
  /* The count is reduced to 0 or 1 because an exit status may keep only its low 8 bits, where 256
     failures would look like success. */
  return failures == 0 ? 0 : 1;
}
