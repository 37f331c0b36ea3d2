/* Test-only: a running edge for programs that reach the library through its
 * C interface alone (the C99 test and the ctypes test). Edge A dials edge B
 * over TCP loopback, both with their own stores in a temporary directory;
 * once A has B's announce, A is installed as the running edge. Never part of
 * the installed library. */
#ifndef ORVIM_CAPI_FIXTURE_H
#define ORVIM_CAPI_FIXTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when edge A runs and has rooted B; non-zero otherwise (nothing runs). */
int fixture_start(void);
/* Stops both edges and removes their files; C calls then find no edge. */
void fixture_stop(void);
/* B's announced destination hash (16 bytes): a destination A can link to. */
void fixture_peer_destination(uint8_t out[16]);

#ifdef __cplusplus
}
#endif

#endif /* ORVIM_CAPI_FIXTURE_H */
