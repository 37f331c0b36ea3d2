// The node storage files on hostile bytes: known_destinations,
// packet_hashlist and a received-ratchet file never crash their readers,
// and whatever they accept writes back and reads back equal.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "reticulum-std/storage/file_storage.hpp"

using namespace orvim;
using namespace orvim::reticulum::std_;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  if (auto m = decode_known_destinations(in)) {
    auto enc = encode_known_destinations(*m);
    if (!enc) std::abort();
    // Compared as bytes: a NaN time stamp never equals itself.
    auto back = decode_known_destinations(*enc);
    if (!back) std::abort();
    auto again = encode_known_destinations(*back);
    if (!again || *again != *enc) std::abort();
  }
  if (auto l = decode_packet_hashlist(in)) {
    auto enc = encode_packet_hashlist(*l);
    if (!enc) std::abort();
    auto back = decode_packet_hashlist(*enc);
    if (!back || *back != *l) std::abort();
  }
  if (auto r = decode_ratchet_file(in)) {
    auto back = decode_ratchet_file(encode_ratchet_file(*r));
    if (!back || back->ratchet != r->ratchet) std::abort();
    // NaN never equals itself; compare the bits.
    if (std::memcmp(&back->received_s, &r->received_s, sizeof(double)) != 0) std::abort();
  }
  return 0;
}
