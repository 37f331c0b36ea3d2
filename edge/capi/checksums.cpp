// The checksum of each exported operation: a foreign binding compares these
// with the values it was generated for before it calls anything, so a
// binding built from another definition of an operation is caught at load.
#include <cstdint>

#include "edge/capi/orvim.h"

#define ORVIM_CHECKSUM(op, value) \
  extern "C" uint16_t orvim_edge_checksum_##op(void) { return value; }

ORVIM_CHECKSUM(crate_version, 0x3dc1)
ORVIM_CHECKSUM(identity_hash, 0xc4ee)
ORVIM_CHECKSUM(identity_pubkeys, 0x0a1d)
ORVIM_CHECKSUM(metrics_snapshot, 0xb862)
ORVIM_CHECKSUM(path_table, 0x1110)
ORVIM_CHECKSUM(peer_add, 0xdba0)
ORVIM_CHECKSUM(peer_get, 0x0f2a)
ORVIM_CHECKSUM(peer_health_summary, 0x2a7b)
ORVIM_CHECKSUM(peer_list, 0x931b)
ORVIM_CHECKSUM(peer_probe, 0xe76d)
ORVIM_CHECKSUM(peer_remove, 0xeabd)
ORVIM_CHECKSUM(peer_set_alias, 0x1275)
ORVIM_CHECKSUM(peer_set_notes, 0xe9ce)
ORVIM_CHECKSUM(peer_set_policy, 0x04a5)
ORVIM_CHECKSUM(peer_set_trust, 0xfb00)
ORVIM_CHECKSUM(queue_depth, 0x4aca)
ORVIM_CHECKSUM(recent_errors, 0xa567)
ORVIM_CHECKSUM(recent_events, 0x025a)
ORVIM_CHECKSUM(transport_add, 0xe906)
ORVIM_CHECKSUM(transport_config_blob, 0xa844)
ORVIM_CHECKSUM(transport_disable, 0xefcd)
ORVIM_CHECKSUM(transport_enable, 0xab2a)
ORVIM_CHECKSUM(transport_health, 0xa2ec)
ORVIM_CHECKSUM(transport_list, 0x5a82)
ORVIM_CHECKSUM(transport_remove, 0xefa6)
ORVIM_CHECKSUM(transport_set_mode, 0x7054)
ORVIM_CHECKSUM(transport_stats, 0xea17)
