// Mesh packet parser on hostile bytes: anything that unpacks must pack back
// to the same bytes, and hashing never reads out of bounds.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/link/link_id.hpp"
#include "reticulum-core/packet/packet.hpp"

using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvim::ByteSpan in(data, size);
  (void)Packet::hash(in);
  (void)Packet::hashable_part(in);
  (void)link_id_from_request(in);
  auto p = packet_unpack(in);
  if (!p) return 0;
  auto back = packet_pack_to_vec(*p);
  if (!back || *back != orvim::Bytes(in.begin(), in.end())) std::abort();
  if (Packet::hash(*back) != Packet::hash(in)) std::abort();
  return 0;
}
