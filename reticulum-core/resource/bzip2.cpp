// bzip2 wrappers; see bzip2.hpp.
#include "reticulum-core/resource/bzip2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace orvim::reticulum {

std::optional<std::size_t> bzip2_compress_into(ByteSpan data, std::span<std::uint8_t> out) {
  if (data.size() > UINT_MAX / 2 || out.size() > UINT_MAX) return std::nullopt;
  unsigned int out_len = static_cast<unsigned int>(out.size());
  // libbz2 takes non-const pointers but does not write the source.
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len,
                                          const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                          static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) return std::nullopt;
  return out_len;
}

std::optional<Bytes> bzip2_compress(ByteSpan data) {
  if (data.size() > UINT_MAX / 2) return std::nullopt;
  Bytes out(bzip2_compress_bound(data.size()));
  auto n = bzip2_compress_into(data, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<Bytes> bzip2_decompress(ByteSpan data, std::uint64_t max_output) {
  if (data.size() > UINT_MAX) return std::nullopt;
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  s.avail_in = static_cast<unsigned int>(data.size());
  Bytes out;
  constexpr std::size_t kChunk = 64 * 1024;
  int rc = BZ_OK;
  std::optional<Bytes> result;
  while (true) {
    if (out.size() >= max_output) {
      // The cap is full: one more byte of output means the stream is too big.
      char probe;
      s.next_out = &probe;
      s.avail_out = 1;
      rc = BZ2_bzDecompress(&s);
      if (rc == BZ_STREAM_END && s.avail_out == 1) result = std::move(out);
      break;
    }
    const std::size_t grow = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, max_output - out.size()));
    const std::size_t before = out.size();
    out.resize(before + grow);
    s.next_out = reinterpret_cast<char*>(out.data() + before);
    s.avail_out = static_cast<unsigned int>(grow);
    rc = BZ2_bzDecompress(&s);
    out.resize(before + grow - s.avail_out);
    if (rc == BZ_STREAM_END) {
      result = std::move(out);
      break;
    }
    if (rc != BZ_OK) break;
    // No progress with input exhausted: truncated stream.
    if (s.avail_in == 0 && out.size() == before) break;
  }
  BZ2_bzDecompressEnd(&s);
  return result;
}

std::optional<std::size_t> bzip2_decompress_into(ByteSpan data, std::span<std::uint8_t> out) {
  if (data.size() > UINT_MAX || out.size() > UINT_MAX) return std::nullopt;
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  s.avail_in = static_cast<unsigned int>(data.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned int>(out.size());
  std::optional<std::size_t> result;
  while (true) {
    const unsigned int room = s.avail_out;
    if (room == 0) {
      // The buffer is full: one more byte of output means it is too small.
      char probe;
      s.next_out = &probe;
      s.avail_out = 1;
      if (BZ2_bzDecompress(&s) == BZ_STREAM_END && s.avail_out == 1) result = out.size();
      break;
    }
    const int rc = BZ2_bzDecompress(&s);
    if (rc == BZ_STREAM_END) {
      result = out.size() - s.avail_out;
      break;
    }
    if (rc != BZ_OK) break;
    // No progress with input exhausted: truncated stream.
    if (s.avail_in == 0 && s.avail_out == room) break;
  }
  BZ2_bzDecompressEnd(&s);
  return result;
}

}  // namespace orvim::reticulum
