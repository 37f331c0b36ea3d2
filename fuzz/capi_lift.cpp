// Fuzz target: the C interface's argument readers. The first byte picks a
// reader, the rest is the argument buffer: each record reader with its junk
// check, bare and length-prefixed texts, and exported operations called with
// the buffer (no edge is installed, so each reads its arguments, then stops
// at NotInitialized). Nothing may crash or leak, every failure must be a
// status with a message, and a text that reads writes back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "edge/capi/frame.hpp"
#include "edge/capi/orvim.h"
#include "edge/capi/records.hpp"

namespace {

using namespace orvim::edge::capi;

OrvimByteBuffer arg(const std::uint8_t* p, std::size_t n) { return buffer_copy(p, n); }

// A failed call leaves a non-empty message; a successful one none.
void settle(OrvimCallStatus& st) {
  if (st.code != ORVIM_CALL_SUCCESS && st.error_buf.len == 0) std::abort();
  if (st.code == ORVIM_CALL_SUCCESS && st.error_buf.len != 0) std::abort();
  buffer_release(st.error_buf);
  st = OrvimCallStatus{ORVIM_CALL_SUCCESS, empty_buffer()};
}

template <typename T, typename Read>
void lift_only(const std::uint8_t* p, std::size_t n, Read&& read) {
  auto v = lift<T>(arg(p, n), "fuzz", read);
  if (!v && v.error().text.rfind("Failed to convert arg 'fuzz':\n", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::uint8_t* p = data + 1;
  const std::size_t n = size - 1;
  OrvimCallStatus st{ORVIM_CALL_SUCCESS, empty_buffer()};
  switch (pick % 12) {
    case 0: lift_only<PeerPolicy>(p, n, read_policy); break;
    case 1: lift_only<std::optional<PeerListFilter>>(p, n, read_optional_filter); break;
    case 2: lift_only<TransportHandle>(p, n, read_transport_handle); break;
    case 3: lift_only<TransportSpec>(p, n, read_transport_spec); break;
    case 4: lift_only<EdgePeerTrust>(p, n, read_trust); break;
    case 5: {
      auto t = lift<std::string>(arg(p, n), "t", [](BufferReader& r) { return r.text(); });
      if (t) {
        BufferWriter w;
        w.text(*t);
        OrvimByteBuffer again = w.release();
        if (again.len != n || (n && std::memcmp(again.data, p, n) != 0)) std::abort();
        buffer_release(again);
      }
      break;
    }
    case 6: {
      auto t = lift_text(arg(p, n), "bare");
      if (t && (t->size() != n || (n && std::memcmp(t->data(), p, n) != 0))) std::abort();
      break;
    }
    case 7: orvim_edge_op_peer_list(arg(p, n), &st); settle(st); break;
    case 8: orvim_edge_op_routing_path_table(arg(p, n), &st); settle(st); break;
    case 9: {
      // Split the rest in two arguments at its first byte.
      const std::size_t cut = n ? std::min<std::size_t>(p[0], n - 1) : 0;
      const std::uint8_t* q = n ? p + 1 : p;
      const std::size_t m = n ? n - 1 : 0;
      orvim_edge_op_routing_blackhole_add(arg(q, std::min(cut, m)), arg(q + std::min(cut, m), m - std::min(cut, m)),
                                          arg(q, m), &st);
      settle(st);
      break;
    }
    case 10: orvim_edge_op_link_request(arg(p, n), arg(p, n), arg(p, n), 0, &st); settle(st); break;
    case 11: orvim_edge_op_peer_add(arg(p, n), arg(p, n), arg(p, n), arg(p, n), &st); settle(st); break;
  }
  return 0;
}
