// Link id derivation; see link_id.hpp.
#include "reticulum-core/link/link_id.hpp"

#include <algorithm>

#include "orvim-crypto/hash.hpp"

namespace orvim::reticulum {

// Feeds SHA-256 in two steps, flag nibble then body, and cuts the digest to an id; input under two
// bytes gives the hash of nothing.
LinkId link_id_from_request(ByteSpan raw) {
  crypto::Sha256 h;
  if (raw.size() >= 2) {
    const std::uint8_t first = static_cast<std::uint8_t>(raw[0] & 0x0F);
    const std::size_t start = std::min<std::size_t>((raw[0] & 0x40) ? 18 : 2, raw.size());
    const ByteSpan rest = raw.subspan(start);
    h.update(ByteSpan(&first, 1));
    // The nibble already used one of the 82 bytes, so 81 remain.
    h.update(rest.first(std::min(rest.size(), kLinkIdHashedMax - 1)));
  }
  const Hash32 d = h.finish();
  return LinkId::from_span(d);
}

}  // namespace orvim::reticulum
