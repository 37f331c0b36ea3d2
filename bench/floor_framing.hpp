// The TCP interface's framing, done directly, for the floors of the mesh
// benchmarks: a packet is escaped (HDLC) into one buffer kept for the run
// and written whole; the reader unescapes each frame's body from the bytes
// it received straight into a payload buffer of its own. Nothing is
// allocated after construction.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "base/bytes.hpp"
#include "reticulum-core/packet/framing.hpp"

namespace orvim::bench {

inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One packet, given in pieces, framed into `frame` (room for
// hdlc_encode_room of the packet's length) and written.
inline bool send_framed(int fd, std::span<const ByteSpan> pieces, Bytes& frame) {
  const std::size_t n = reticulum::hdlc_encode_into(pieces, frame);
  return n > 0 && write_all(fd, frame.data(), n);
}

class FloorDeframer {
 public:
  // Reads of up to `chunk` bytes, as the TCP interface reads.
  explicit FloorDeframer(std::size_t chunk) : chunk_(chunk) {}

  // Reads until ends.size() frames have closed. Their payloads go one after
  // another into `out` (hdlc_unescape_room of their total lets the vector
  // paths run to the end); the end of each goes into `ends`. Bytes read past
  // the last frame stay for the next call. False when the socket closed or
  // failed or `out` is too small.
  bool read(int fd, std::span<std::uint8_t> out, std::span<std::size_t> ends) {
    std::size_t frames = 0, at = 0, start = 0;
    while (frames < ends.size()) {
      if (used_ == have_) {
        const ssize_t got = ::recv(fd, chunk_.data(), chunk_.size(), 0);
        if (got <= 0) return false;
        have_ = static_cast<std::size_t>(got);
        used_ = 0;
      }
      const std::uint8_t* p = chunk_.data() + used_;
      const std::uint8_t* const end = chunk_.data() + have_;
      while (p < end && frames < ends.size()) {
        if (!in_frame_) {
          const void* f = std::memchr(p, reticulum::kHdlcFlag, static_cast<std::size_t>(end - p));
          p = f ? static_cast<const std::uint8_t*>(f) + 1 : end;
          in_frame_ = f != nullptr;
          start = at;
          continue;
        }
        if (escape_) {  // the byte an escape at the end of the last read stood for
          if (at >= out.size()) return false;
          out[at++] = *p++ ^ reticulum::kHdlcEscapeMask;
          escape_ = false;
          continue;
        }
        const void* f = std::memchr(p, reticulum::kHdlcFlag, static_cast<std::size_t>(end - p));
        const std::uint8_t* upto = f ? static_cast<const std::uint8_t*>(f) : end;
        // A raw escape byte always escapes the next one: at the end of a
        // read, that one comes with the next read.
        if (!f && upto > p && upto[-1] == reticulum::kHdlcEscape) {
          --upto;
          escape_ = true;
        }
        const auto n = reticulum::hdlc_unescape_into(ByteSpan(p, static_cast<std::size_t>(upto - p)), out.subspan(at));
        if (!n) return false;
        at += *n;
        p = f ? upto + 1 : end;
        if (f && at > start) {  // a closing flag; one after an empty frame opens the next
          ends[frames++] = at;
          in_frame_ = false;
        }
      }
      used_ = static_cast<std::size_t>(p - chunk_.data());
    }
    return true;
  }

 private:
  Bytes chunk_;
  std::size_t have_ = 0, used_ = 0;
  bool in_frame_ = false, escape_ = false;
};

}  // namespace orvim::bench
