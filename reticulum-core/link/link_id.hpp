// The link id of a link request: both ends and every relay derive it from the
// request bytes alone.
//
//   link id = SHA-256( (flags & 0x0F) | raw[2 or 18 ..] cut to 82 bytes )[0..16]
//
// The cut keeps the destination hash, the context byte and the 64 key bytes,
// so the 3 MTU-signalling bytes and the header rewrite of relays never change
// the id.
#pragma once

#include "base/bytes.hpp"
#include "reticulum-core/packet/packet.hpp"

namespace orvim::reticulum {

inline constexpr std::size_t kLinkIdHashedMax = 82;

// `raw` must be at least as long as its header (packet_unpack checked it);
// shorter inputs hash only what is there.
LinkId link_id_from_request(ByteSpan raw);

}  // namespace orvim::reticulum
