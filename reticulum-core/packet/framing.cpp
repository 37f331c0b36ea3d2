// HDLC-style and KISS framing; see framing.hpp.
#include "reticulum-core/packet/framing.hpp"

namespace orvim::reticulum {

void hdlc_encode(ByteSpan payload, Bytes& out) {
  out.clear();
  out.reserve(2 * payload.size() + 2);
  out.push_back(kHdlcFlag);
  for (std::uint8_t b : payload) {
    if (b == kHdlcFlag || b == kHdlcEscape) {
      out.push_back(kHdlcEscape);
      out.push_back(static_cast<std::uint8_t>(b ^ kHdlcEscapeMask));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kHdlcFlag);
}

HdlcDeframer hdlc_deframer_new(std::size_t max_frame) {
  HdlcDeframer d;
  d.buffer.reserve(600);
  d.max_frame = max_frame;
  return d;
}

void hdlc_deframer_reset(HdlcDeframer& d) {
  d.buffer.clear();
  d.in_frame = false;
  d.escape = false;
  d.overflow = false;
}

std::vector<Bytes> hdlc_decode(HdlcDeframer& d, ByteSpan bytes) {
  std::vector<Bytes> frames;
  for (std::uint8_t b : bytes) {
    if (b == kHdlcFlag) {
      if (d.in_frame && (!d.buffer.empty() || d.overflow)) {
        // Closing flag: emit, or discard an oversize frame. It does not open
        // the next frame.
        if (d.overflow) {
          ++d.discarded;
        } else {
          frames.emplace_back(d.buffer.begin(), d.buffer.end());
        }
        d.buffer.clear();
        d.in_frame = false;
        d.escape = false;
        d.overflow = false;
      } else {
        d.in_frame = true;
        d.escape = false;
        d.overflow = false;
        d.buffer.clear();
      }
      continue;
    }
    if (!d.in_frame) continue;  // noise between frames
    std::uint8_t v = b;
    if (d.escape) {
      v = static_cast<std::uint8_t>(b ^ kHdlcEscapeMask);
      d.escape = false;
    } else if (b == kHdlcEscape) {
      d.escape = true;
      continue;
    }
    if (d.overflow) continue;
    if (d.buffer.size() >= d.max_frame) {
      d.overflow = true;
      d.buffer.clear();
      continue;
    }
    d.buffer.push_back(v);
  }
  return frames;
}

void kiss_encode(std::uint8_t command, ByteSpan payload, Bytes& out) {
  out.clear();
  out.reserve(2 * payload.size() + 3);
  out.push_back(kKissFend);
  out.push_back(command);
  for (std::uint8_t b : payload) {
    if (b == kKissFend) {
      out.push_back(kKissFesc);
      out.push_back(kKissTfend);
    } else if (b == kKissFesc) {
      out.push_back(kKissFesc);
      out.push_back(kKissTfesc);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kKissFend);
}

KissDeframer kiss_deframer_new(std::size_t max_size) {
  KissDeframer d;
  d.max_size = max_size;
  d.buffer.reserve(max_size);
  return d;
}

std::vector<KissFrame> kiss_decode(KissDeframer& d, ByteSpan bytes) {
  std::vector<KissFrame> frames;
  for (std::uint8_t b : bytes) {
    if (b == kKissFend) {
      if (d.in_frame && d.have_command) {
        if (d.overflow) {
          ++d.discarded;
        } else {
          frames.push_back(KissFrame{d.command, Bytes(d.buffer.begin(), d.buffer.end())});
        }
      }
      // A closing FEND also opens the next frame.
      d.in_frame = true;
      d.escape = false;
      d.have_command = false;
      d.overflow = false;
      d.buffer.clear();
      continue;
    }
    if (!d.in_frame) continue;
    if (!d.have_command) {
      d.command = b;
      d.have_command = true;
      continue;
    }
    std::uint8_t v = b;
    if (d.escape) {
      d.escape = false;
      if (b == kKissTfend) v = kKissFend;
      else if (b == kKissTfesc) v = kKissFesc;
    } else if (b == kKissFesc) {
      d.escape = true;
      continue;
    }
    if (d.overflow) continue;
    if (d.buffer.size() >= d.max_size) {
      d.overflow = true;
      d.buffer.clear();
      continue;
    }
    d.buffer.push_back(v);
  }
  return frames;
}

}  // namespace orvim::reticulum
