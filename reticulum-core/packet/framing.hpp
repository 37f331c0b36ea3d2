// HDLC-style and KISS framing of packets on byte-stream interfaces.
//
// HDLC-style:  7E <payload with 7E -> 7D 5E, 7D -> 7D 5D> 7E
// KISS:        C0 <command byte, literal> <payload with C0 -> DB DC, DB -> DB DD> C0
//
// Encoders are stateless. Each deframer is fed arbitrary chunks of the
// received stream and returns the frames those chunks complete; a partial
// frame carries over to the next call.
//
// Both deframers are bounded: a frame whose unescaped payload would exceed the
// deframer's maximum (the interface's hardware MTU plus the IFAC bytes) is
// discarded whole at its closing delimiter, never truncated and never grown
// past the bound. A truncated packet could still parse and then be relayed or
// hashed as a different packet, so discarding is the only safe outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "reticulum-core/constants.hpp"

namespace orvim::reticulum {

inline constexpr std::uint8_t kHdlcFlag = 0x7E;
inline constexpr std::uint8_t kHdlcEscape = 0x7D;
inline constexpr std::uint8_t kHdlcEscapeMask = 0x20;

inline constexpr std::uint8_t kKissFend = 0xC0;
inline constexpr std::uint8_t kKissFesc = 0xDB;
inline constexpr std::uint8_t kKissTfend = 0xDC;
inline constexpr std::uint8_t kKissTfesc = 0xDD;

// Largest IFAC an interface can carry (the IFAC is a signature tail).
inline constexpr std::size_t kMaxIfacSize = 64;
// Default frame bound: the packet MTU plus the largest IFAC.
inline constexpr std::size_t kDefaultMaxFrame = kMtu + kMaxIfacSize;
// The RNode interface's KISS bound: MTU plus its 8 IFAC bytes.
inline constexpr std::size_t kRnodeKissMaxFrame = 508;

// hdlc_encode clears `out` and writes one frame holding `payload`.
void hdlc_encode(ByteSpan payload, Bytes& out);

// The room hdlc_encode_into needs for an n-byte payload: every byte
// escaped, both flags, and the bytes the vector paths may store past what
// they keep.
constexpr std::size_t hdlc_encode_room(std::size_t n) { return 2 * n + 2 + 128; }
// Writes the frame hdlc_encode would into the start of `out` (at least
// hdlc_encode_room(payload.size()) bytes; 0 is returned otherwise) and
// returns its length: for a writer that keeps one buffer for all its frames,
// with no copy through a stage and no clearing.
std::size_t hdlc_encode_into(ByteSpan payload, std::span<std::uint8_t> out);
// The same for a payload held in pieces (a packet's header and a shared
// part), with the room of their total length: one frame, no joined copy.
std::size_t hdlc_encode_into(std::span<const ByteSpan> pieces, std::span<std::uint8_t> out);

// Room in which hdlc_unescape_into always unescapes a body of n bytes: the
// body itself and the bytes the vector paths may store past what they keep.
constexpr std::size_t hdlc_unescape_room(std::size_t n) { return n + 64; }
// Unescapes one frame's body, the bytes between its two flags (it holds no
// flag), straight into the start of `out` and returns the payload's length:
// for a reader that has the frame and a place of its own for the payload,
// with no deframer state and no stage. Room for the payload is enough (the
// vector paths then leave the last bytes to the byte-wise one). None when
// the payload does not fit or the body ends in an escape byte with nothing
// after it.
std::optional<std::size_t> hdlc_unescape_into(ByteSpan body, std::span<std::uint8_t> out);

// Escaping and unescaping use the processor's vector instructions where it
// has them (AVX-512 VBMI2 or AVX2 on x86-64), with the same results as the
// byte-wise code. Forces the byte-wise code (on = true) or restores the
// automatic choice; meant for tests, fuzzing and benchmarks.
void hdlc_force_portable(bool on);

// A frame of at least kHdlcHandOverFrom bytes leaves the deframer in the
// buffer it was collected in (no copy); the next one starts a new buffer,
// which grows straight to the size of the last such frame once it passes
// that many bytes (a stream of large frames, a resource's parts, is mostly
// frames of one size). Smaller frames are copied out and the buffer kept.
inline constexpr std::size_t kHdlcHandOverFrom = 4096;

struct HdlcDeframer {
  Bytes buffer;                             // frame being received (unescaped)
  bool in_frame = false;                    // an opening flag has been seen
  bool escape = false;                      // the previous byte was 0x7D
  bool overflow = false;                    // the current frame passed max_frame
  std::size_t max_frame = kDefaultMaxFrame; // largest frame kept
  std::uint64_t discarded = 0;              // oversize frames dropped so far
  std::size_t last_large = 0;               // size of the last frame handed over whole
};

// A deframer bounded to `max_frame` bytes per frame (initial room 600).
HdlcDeframer hdlc_deframer_new(std::size_t max_frame = kDefaultMaxFrame);
// Drops any partial frame and leaves the frame (keeps the bound).
void hdlc_deframer_reset(HdlcDeframer& d);
// hdlc_decode feeds `bytes` and returns the completed frames in stream order.
std::vector<Bytes> hdlc_decode(HdlcDeframer& d, ByteSpan bytes);

// kiss_encode clears `out` and writes one frame: command, escaped payload.
void kiss_encode(std::uint8_t command, ByteSpan payload, Bytes& out);

struct KissDeframer {
  Bytes buffer;               // payload of the frame being received
  std::size_t max_size = 0;   // largest payload kept per frame
  std::uint8_t command = 0;
  bool have_command = false;
  bool in_frame = false;
  bool escape = false;
  bool overflow = false;      // the current frame passed max_size
  std::uint64_t discarded = 0;
};

struct KissFrame {
  std::uint8_t command = 0;
  Bytes payload;
  friend bool operator==(const KissFrame&, const KissFrame&) = default;
};

KissDeframer kiss_deframer_new(std::size_t max_size);
std::vector<KissFrame> kiss_decode(KissDeframer& d, ByteSpan bytes);

}  // namespace orvim::reticulum
