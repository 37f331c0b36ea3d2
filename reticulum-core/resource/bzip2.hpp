// bzip2 for resources (libbz2): compression at block size 900k and a
// decompressor whose output can never grow past a caller-given cap, so a
// small hostile stream cannot make the node allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace orvim::reticulum {

// The output room bzip2 needs at worst for `n` bytes of input.
constexpr std::size_t bzip2_compress_bound(std::size_t n) { return n + n / 100 + 601; }

// Compressed form, or nothing when the compressor fails.
std::optional<Bytes> bzip2_compress(ByteSpan data);
// The same into a buffer of the caller's (at least bzip2_compress_bound
// bytes, or the compressor may run out of room and fail): the compressed
// length, or nothing.
std::optional<std::size_t> bzip2_compress_into(ByteSpan data, std::span<std::uint8_t> out);
// Decompresses one bzip2 stream. Nothing when the stream is invalid or
// truncated, or when its output would exceed max_output bytes.
std::optional<Bytes> bzip2_decompress(ByteSpan data, std::uint64_t max_output);
// The same into a buffer of the caller's, whose size is the cap: the
// decompressed length, or nothing.
std::optional<std::size_t> bzip2_decompress_into(ByteSpan data, std::span<std::uint8_t> out);

}  // namespace orvim::reticulum
