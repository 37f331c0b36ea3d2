// bzip2 for resources (libbz2): compression at block size 900k and a
// decompressor whose output can never grow past a caller-given cap, so a
// small hostile stream cannot make the node allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace orvim::reticulum {

// Compressed form, or nothing when the compressor fails.
std::optional<Bytes> bzip2_compress(ByteSpan data);
// Decompresses one bzip2 stream. Nothing when the stream is invalid or
// truncated, or when its output would exceed max_output bytes.
std::optional<Bytes> bzip2_decompress(ByteSpan data, std::uint64_t max_output);

}  // namespace orvim::reticulum
