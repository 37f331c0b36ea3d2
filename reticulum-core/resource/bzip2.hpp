// bzip2 for resources (libbz2): compression at block size 900k and a
// decompressor whose output can never grow past a caller-given cap, so a
// small hostile stream cannot make the node allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace orvim::reticulum {

// Below this size bzip2 cannot win: its stream header, block header, symbol
// map and coding tables cost 40-100 bytes whatever the input, so text up to
// a couple of hundred bytes comes out longer than it went in.
inline constexpr std::size_t kMinCompressSize = 256;
// How many bytes the content check reads: three windows of this size at
// the start, the middle and the end of the data.
inline constexpr std::size_t kCompressSampleWindow = 1024;
// Order-0 entropy (bits per byte) from which data counts as incompressible
// for our purposes. Base64 sits at 6 (64 symbols, evenly used), compressed
// or encrypted data near 8; text, JSON and hex are at 4-5.3. bzip2 takes a
// quarter off base64 at best, for a block sort that costs far more CPU than
// sending that quarter does, and nothing off compressed data.
inline constexpr double kIncompressibleEntropyBits = 5.6;

// Whether compressing `data` is worth a try: at least kMinCompressSize bytes
// and a byte entropy, estimated on a sample, below
// kIncompressibleEntropyBits. Reads at most 3 * kCompressSampleWindow bytes.
bool worth_compressing(ByteSpan data);
// Compressed form, or nothing when the compressor fails.
std::optional<Bytes> bzip2_compress(ByteSpan data);
// Decompresses one bzip2 stream. Nothing when the stream is invalid or
// truncated, or when its output would exceed max_output bytes.
std::optional<Bytes> bzip2_decompress(ByteSpan data, std::uint64_t max_output);

}  // namespace orvim::reticulum
