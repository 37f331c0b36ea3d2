// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104). Used only for the response format
// of older Python multiprocessing clients in the shared-instance handshake;
// never as a general-purpose hash.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace orvim::reticulum::std_::rpc {

using Md5Digest = std::array<std::uint8_t, 16>;
Md5Digest md5(ByteSpan data);
Md5Digest hmac_md5(ByteSpan key, ByteSpan data);

}  // namespace orvim::reticulum::std_::rpc
