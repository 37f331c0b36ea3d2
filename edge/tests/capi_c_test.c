/* The exported C interface as a C99 caller uses it: built with warnings as
 * errors against orvim.h and liborvim.so. Exits non-zero on the first
 * mismatch. */
#include <stdio.h>
#include <string.h>

#include "orvim.h"

static int failures = 0;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static OrvimCallStatus fresh(void) {
  OrvimCallStatus s;
  memset(&s, 0, sizeof s);
  s.code = ORVIM_CALL_SUCCESS;
  return s;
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

  if (failures == 0) printf("capi C caller: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
