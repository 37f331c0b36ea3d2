// Resource advertisement reading on hostile input. What parses must pack
// and parse back to the same record; accepting it must respect the size
// limit (part and hashmap tables bounded by limit / part size); and the
// rest of the input is fed as a hashmap update and as parts.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/resource/advertisement.hpp"
#include "reticulum-core/resource/incoming.hpp"

using namespace orvim;
using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  auto adv = ResourceAdvertisement::unpack(in);
  if (!adv) return 0;
  auto again = ResourceAdvertisement::unpack(adv->pack());
  if (!again || !(*again == *adv)) std::abort();
  constexpr std::uint64_t kMax = 1 << 20;
  auto r = IncomingResource::from_advertisement(*adv, 431, 464, 0, kMax);
  if (!r) return 0;
  IncomingResource& res = r->first;
  if (res.parts.size() > kMax / 464 + 1) std::abort();
  Bytes hmu(res.hash.begin(), res.hash.end());
  hmu.insert(hmu.end(), in.begin(), in.end());
  (void)res.handle_hashmap_update(hmu);
  for (std::size_t off = 0; off + 1 < size; off += 97) (void)res.receive_part(in.subspan(off, std::min<std::size_t>(97, size - off)), off);
  (void)res.check_timeout(1'000'000, 100);
  if (res.progress() < 0.0f || res.progress() > 1.0f) std::abort();
  return 0;
}
