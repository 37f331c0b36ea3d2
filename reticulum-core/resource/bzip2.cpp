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

namespace {

// Decompresses `data` into the room that `room(produced)` hands out: a span
// for the output from byte `produced` on, empty once the cap is reached.
// The output length, or nothing for a stream that is bad, truncated or
// longer than the cap (one more byte of output past a full cap).
template <class Room>
std::optional<std::size_t> decompress(ByteSpan data, Room room) {
  if (data.size() > UINT_MAX) return std::nullopt;
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  s.avail_in = static_cast<unsigned int>(data.size());
  std::size_t produced = 0;
  std::optional<std::size_t> result;
  while (true) {
    const std::span<std::uint8_t> out = room(produced);
    if (out.empty()) {
      char probe;
      s.next_out = &probe;
      s.avail_out = 1;
      if (BZ2_bzDecompress(&s) == BZ_STREAM_END && s.avail_out == 1) result = produced;
      break;
    }
    const auto given = static_cast<unsigned int>(std::min<std::size_t>(out.size(), UINT_MAX));
    s.next_out = reinterpret_cast<char*>(out.data());
    s.avail_out = given;
    const int rc = BZ2_bzDecompress(&s);
    const std::size_t wrote = given - s.avail_out;
    produced += wrote;
    if (rc == BZ_STREAM_END) {
      result = produced;
      break;
    }
    if (rc != BZ_OK) break;
    // No progress with input exhausted: truncated stream.
    if (s.avail_in == 0 && wrote == 0) break;
  }
  BZ2_bzDecompressEnd(&s);
  return result;
}

}  // namespace

std::optional<Bytes> bzip2_decompress(ByteSpan data, std::uint64_t max_output) {
  // The output grows a chunk at a time, so a large cap costs nothing until
  // the stream really is that long.
  constexpr std::size_t kChunk = 64 * 1024;
  Bytes out;
  auto n = decompress(data, [&](std::size_t produced) {
    out.resize(produced);
    if (produced >= max_output) return std::span<std::uint8_t>();
    const auto grow = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, max_output - produced));
    out.resize(produced + grow);
    return std::span<std::uint8_t>(out.data() + produced, grow);
  });
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<std::size_t> bzip2_decompress_into(ByteSpan data, std::span<std::uint8_t> out) {
  return decompress(data, [&](std::size_t produced) { return out.subspan(produced); });
}

}  // namespace orvim::reticulum
