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

  if (failures == 0) printf("capi C caller: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
