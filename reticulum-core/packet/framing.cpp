// HDLC-style and KISS framing; see framing.hpp.
#include "reticulum-core/packet/framing.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVIM_HDLC_AVX512 1
#define ORVIM_HDLC_AVX2 1
#endif

#include <atomic>

namespace orvim::reticulum {

namespace {

std::atomic<bool> g_hdlc_portable{false};

// The vector paths the processor offers, best first; checked once.
enum class HdlcVector : std::uint8_t { None, Avx2, Avx512 };

HdlcVector hdlc_vector() {
#if ORVIM_HDLC_AVX2
  static const HdlcVector found = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2"))
      return HdlcVector::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")) return HdlcVector::Avx2;
    return HdlcVector::None;
  }();
  return g_hdlc_portable.load(std::memory_order_relaxed) ? HdlcVector::None : found;
#else
  return HdlcVector::None;
#endif
}

// Index of the first byte equal to `delim` or `esc` in [p, p + n), or n.
// Eight bytes at a time: a byte equal to c makes (x ^ c) zero, and the
// classic has-zero-byte test finds it.
// Where SSE2 is there (every x86-64), sixteen bytes at a time first: random
// data (a resource's ciphertext) has a special byte about every 128 bytes.
template <std::uint8_t delim, std::uint8_t esc>
std::size_t next_special(const std::uint8_t* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  constexpr std::uint64_t kFlags = kOnes * delim, kEscapes = kOnes * esc;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i flags = _mm_set1_epi8(static_cast<char>(delim)), escapes = _mm_set1_epi8(static_cast<char>(esc));
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, flags), _mm_cmpeq_epi8(x, escapes)));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    const std::uint64_t f = x ^ kFlags, e = x ^ kEscapes;
    if (((f - kOnes) & ~f & kHighs) | ((e - kOnes) & ~e & kHighs)) break;
  }
  for (; i < n; ++i)
    if (p[i] == delim || p[i] == esc) return i;
  return n;
}

std::size_t next_hdlc_special(const std::uint8_t* p, std::size_t n) {
  return next_special<kHdlcFlag, kHdlcEscape>(p, n);
}

std::size_t next_kiss_special(const std::uint8_t* p, std::size_t n) {
  return next_special<kKissFend, kKissFesc>(p, n);
}

// Bytes bound for a growable buffer, gathered in a few kilobytes on the
// stack and handed to `sink` in long runs. Random data (a resource's
// ciphertext) has an HDLC special byte about every 128 bytes: appending
// each short run between them to a vector on its own cost more than the
// copying, while a staged run is one memcpy into cache. Runs longer than
// the stage go to the sink directly.
constexpr std::size_t kStageRoom = 4096;

template <class Sink>
class Staged {
 public:
  explicit Staged(Sink sink) : sink_(sink) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() { flush(); }

  void put(const std::uint8_t* p, std::size_t n) {
    if (n > kRoom - used_) {
      flush();
      if (n > kRoom) {
        sink_(p, n);
        return;
      }
    }
    std::memcpy(stage_ + used_, p, n);
    used_ += n;
  }
  void put(std::uint8_t b) {
    if (used_ == kRoom) flush();
    stage_[used_++] = b;
  }
  void flush() {
    if (used_ > 0) sink_(stage_, used_);
    used_ = 0;
  }
  // Drops what is staged (the frame it was meant for is discarded).
  void drop() { used_ = 0; }
  // The whole stage, emptied, to be written directly; advance() then keeps
  // what was written.
  std::uint8_t* claim_all() {
    flush();
    return stage_;
  }
  void advance(std::size_t n) { used_ += n; }
  static constexpr std::size_t kRoom = kStageRoom;

 private:
  Sink sink_;
  std::size_t used_ = 0;
  std::uint8_t stage_[kRoom];
};

#if ORVIM_HDLC_AVX512
// Where the processor has the AVX-512 byte compress and expand operations
// (VBMI2), escaping and unescaping take no branch per special byte: random
// data has one about every 128 bytes, and a mispredicted branch for each
// cost the byte-wise loops more than moving the bytes (unescaping a
// quarter-megabyte part took twice as long, escaping it half as long
// again). Checked once; AVX2 (below) or the byte-wise paths serve
// everywhere else, and the byte-wise paths for the tails and for the rare
// blocks the vector paths leave.
#define ORVIM_HDLC_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi2")))

// Escapes `n` bytes of `p` (a multiple of 32) to `out`, which has room for
// twice as many and 64 more, 32 input bytes (at most 64 output bytes) at a
// time; returns the bytes written. Each input byte takes one output slot,
// a special one two (escape byte, then the byte flipped): spreading the
// special mask over two bits per byte and squeezing out the unused ones
// gives the slots the input bytes go to, and the byte expand puts them
// there over a background of escape bytes.
ORVIM_HDLC_TARGET std::size_t escape_blocks(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  const __m512i flags = _mm512_set1_epi8(static_cast<char>(kHdlcFlag));
  const __m512i escapes = _mm512_set1_epi8(static_cast<char>(kHdlcEscape));
  const __m512i mask = _mm512_set1_epi8(static_cast<char>(kHdlcEscapeMask));
  constexpr std::uint64_t kEven = 0x5555555555555555ull, kOdd = 0xAAAAAAAAAAAAAAAAull;
  std::uint8_t* o = out;
  for (std::size_t at = 0; at < n; at += 32) {
    const __m512i x = _mm512_maskz_loadu_epi8(0xFFFFFFFFull, p + at);  // 32 bytes, the rest zero
    const std::uint64_t m = static_cast<std::uint32_t>(_mm512_cmpeq_epi8_mask(x, flags) | _mm512_cmpeq_epi8_mask(x, escapes));
    // Two bits per input byte: the even one is its first slot (data for a
    // plain byte, the escape for a special one), the odd one its second
    // (a special byte's data) and exists only for special bytes.
    const std::uint64_t second = _pdep_u64(m, kOdd);
    const std::uint64_t data = _pext_u64(_pdep_u64(~m, kEven) | second, kEven | second);
    const unsigned len = 32 + static_cast<unsigned>(_mm_popcnt_u64(m));
    const std::uint64_t used = len == 64 ? ~0ull : (1ull << len) - 1;
    // The slot after each escape byte holds the special byte it escapes.
    const std::uint64_t flipped = (~data & used) << 1;
    const __m512i spread = _mm512_mask_expand_epi8(escapes, data, x);
    _mm512_storeu_si512(o, _mm512_xor_si512(spread, _mm512_maskz_mov_epi8(flipped, mask)));
    o += len;
  }
  return static_cast<std::size_t>(o - out);
}

// Unescapes whole 64-byte blocks of [p, end), which holds no flag, to `out`
// (room for `n_out` bytes and 64 more) while `room` allows, and returns where
// it stopped: before the first block it could not take whole (an escape
// byte as its last byte, two escape bytes in a row, the frame bound, no
// more room in `out`, or fewer than 64 bytes left). `written` is what it
// wrote.
ORVIM_HDLC_TARGET const std::uint8_t* unescape_blocks(const std::uint8_t* p, const std::uint8_t* const end,
                                                      std::size_t& room, std::uint8_t* out, std::size_t n_out,
                                                      std::size_t& written) {
  const __m512i escapes = _mm512_set1_epi8(static_cast<char>(kHdlcEscape));
  const __m512i mask = _mm512_set1_epi8(static_cast<char>(kHdlcEscapeMask));
  std::uint8_t* o = out;
  std::uint8_t* const o_end = out + n_out;
  while (end - p >= 64 && o < o_end) {
    const __m512i x = _mm512_loadu_si512(p);
    std::uint64_t esc = _mm512_cmpeq_epi8_mask(x, escapes);
    if (esc & (esc << 1)) break;  // an escaped escape byte: left to the byte-wise path
    std::size_t len = 64;
    if (esc >> 63) {
      // The byte it escapes is in the next block: this one stops short.
      esc &= ~(1ull << 63);
      len = 63;
    }
    const std::uint64_t keep = len == 64 ? ~esc : ~esc & ((1ull << 63) - 1);
    const auto kept = static_cast<std::size_t>(_mm_popcnt_u64(keep));
    if (kept > room) break;
    const __m512i flipped = _mm512_xor_si512(x, _mm512_maskz_mov_epi8(esc << 1, mask));
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, flipped));
    o += kept;
    room -= kept;
    p += len;
  }
  written = static_cast<std::size_t>(o - out);
  return p;
}
#endif

#if ORVIM_HDLC_AVX2
// AVX2 has no byte compress or expand, but most 32-byte blocks of random
// data hold no special byte at all (about four in five): such a block is
// one load, one compare and one store. In a block that has some, every
// special byte is handled by storing the rest of the block again, one slot
// further along (escaping) or one slot back (unescaping), over what the
// previous store put there: a branch per special byte, but no byte-wise
// loop. Both read up to 32 bytes past the block (callers leave them
// there) and may write up to 64 bytes past what they report written.
#define ORVIM_HDLC_AVX2_TARGET __attribute__((target("avx2,bmi")))

// Escapes `n` bytes of `p` (a multiple of 32; the 31 bytes after them must
// be readable) to `out`, which has room for twice as many and 64 more;
// returns the bytes written.
ORVIM_HDLC_AVX2_TARGET std::size_t escape_blocks_avx2(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
  const __m256i flags = _mm256_set1_epi8(static_cast<char>(kHdlcFlag));
  const __m256i escapes = _mm256_set1_epi8(static_cast<char>(kHdlcEscape));
  std::uint8_t* o = out;
  for (std::size_t at = 0; at < n; at += 32) {
    const std::uint8_t* const b = p + at;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    auto m = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(x, flags), _mm256_cmpeq_epi8(x, escapes))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), x);
    std::size_t shift = 0;  // escape bytes written in this block so far
    while (m != 0) {
      const auto k = static_cast<std::size_t>(_tzcnt_u32(m));
      m = _blsr_u32(m);
      // Byte k and those after it move one slot on, behind an escape byte.
      std::uint8_t* const slot = o + k + shift;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot + 1),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)));
      slot[0] = kHdlcEscape;
      slot[1] = static_cast<std::uint8_t>(b[k] ^ kHdlcEscapeMask);
      ++shift;
    }
    o += 32 + shift;
  }
  return static_cast<std::size_t>(o - out);
}

// Unescapes 32-byte blocks of [p, end), which holds no flag, to `out`
// (room for `n_out` bytes and 64 more) while at least 64 bytes are left and
// `room` takes a whole block, and returns where it stopped. A block whose
// last byte is an escape byte takes the escaped byte after it along.
// `written` is what it wrote.
ORVIM_HDLC_AVX2_TARGET const std::uint8_t* unescape_blocks_avx2(const std::uint8_t* p, const std::uint8_t* const end,
                                                               std::size_t& room, std::uint8_t* out, std::size_t n_out,
                                                               std::size_t& written) {
  const __m256i escapes = _mm256_set1_epi8(static_cast<char>(kHdlcEscape));
  // Kept in registers: the byte stores below could alias the references.
  std::size_t left = room;
  std::uint8_t* o = out;
  std::uint8_t* const o_end = out + n_out;
  while (end - p >= 64 && o < o_end && left >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    std::uint64_t m = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, escapes)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), x);
    std::size_t len = 32, dropped = 0;
    while (m != 0) {
      const auto k = static_cast<std::size_t>(_tzcnt_u64(m));
      // The byte after the escape byte (an escape byte too, perhaps) is
      // data: it and those after it move back over the escape byte.
      m &= ~(std::uint64_t{3} << k);
      std::uint8_t* const slot = o + k - dropped;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1)));
      slot[0] = static_cast<std::uint8_t>(p[k + 1] ^ kHdlcEscapeMask);
      ++dropped;
      if (k == 31) len = 33;
    }
    o += len - dropped;
    left -= len - dropped;
    p += len;
  }
  room = left;
  written = static_cast<std::size_t>(o - out);
  return p;
}
#endif

// Appends n bytes, growing the buffer by doubling as byte-wise appends
// would: a range insert may size it to fit and then overshoot, and the
// interfaces account a peer's unfinished frame by the buffer's capacity.
// Past kHdlcHandOverFrom bytes a frame that fits the last large one's size
// gets that room at once: a 256 KiB part then costs one allocation instead
// of a dozen, each copying what came before. The room never passes the
// frame bound, which is what a peer's unfinished frame may hold.
void append_run(HdlcDeframer& d, const std::uint8_t* p, std::size_t n) {
  Bytes& buf = d.buffer;
  const std::size_t need = buf.size() + n;
  if (need > buf.capacity()) {
    std::size_t cap = buf.capacity() == 0 ? 1 : buf.capacity();
    while (cap < need) cap *= 2;
    if (need > kHdlcHandOverFrom && need <= d.last_large) cap = d.last_large;
    // Never more room than the largest frame kept (callers never ask for
    // more: a longer frame is discarded before it is appended).
    buf.reserve(std::max(need, std::min(cap, d.max_frame)));
  }
  buf.insert(buf.end(), p, p + n);
}

}  // namespace

void hdlc_force_portable(bool on) { g_hdlc_portable.store(on, std::memory_order_relaxed); }

namespace {

// Writes straight into memory the caller sized with hdlc_encode_room: the
// same calls as a stage, without the second copy.
class Direct {
 public:
  explicit Direct(std::uint8_t* out) : o_(out) {}
  void put(const std::uint8_t* p, std::size_t n) {
    std::memcpy(o_, p, n);
    o_ += n;
  }
  void put(std::uint8_t b) { *o_++ = b; }
  std::uint8_t* claim_all() { return o_; }
  void advance(std::size_t n) { o_ += n; }
  std::uint8_t* at() const { return o_; }

 private:
  std::uint8_t* o_;
};

// `payload` escaped into `st` (a Staged or a Direct). Runs without special
// bytes are copied whole; only specials are escaped one by one, where no
// vector path took them. Escaping is byte by byte, so a payload escaped in
// pieces gives the bytes of the whole.
template <class Sink>
void escape_into(ByteSpan payload, Sink& st) {
  const std::uint8_t* p = payload.data();
  std::size_t left = payload.size();
  const HdlcVector vector = hdlc_vector();
#if ORVIM_HDLC_AVX512
  if (vector == HdlcVector::Avx512) {
    // Input runs that escape into the stage even when every byte is special.
    constexpr std::size_t kChunk = (kStageRoom - 64) / 2 / 32 * 32;
    while (left >= 32) {
      const std::size_t take = std::min(kChunk, left / 32 * 32);
      st.advance(escape_blocks(p, take, st.claim_all()));
      p += take;
      left -= take;
    }
  }
#endif
#if ORVIM_HDLC_AVX2
  if (vector == HdlcVector::Avx2) {
    // The same, leaving the blocks' reads past their end inside the payload
    // and their writes past the escaped bytes inside the stage.
    constexpr std::size_t kChunk = (kStageRoom - 128) / 2 / 32 * 32;
    while (left >= 64) {
      const std::size_t take = std::min(kChunk, (left - 32) / 32 * 32);
      st.advance(escape_blocks_avx2(p, take, st.claim_all()));
      p += take;
      left -= take;
    }
  }
#endif
  while (left > 0) {
    const std::size_t run = next_hdlc_special(p, left);
    st.put(p, run);
    if (run == left) break;
    st.put(kHdlcEscape);
    st.put(static_cast<std::uint8_t>(p[run] ^ kHdlcEscapeMask));
    p += run + 1;
    left -= run + 1;
  }
}

// One frame holding the pieces, one after another.
template <class Sink>
void encode_frame(std::span<const ByteSpan> pieces, Sink& st) {
  st.put(kHdlcFlag);
  for (ByteSpan piece : pieces) escape_into(piece, st);
  st.put(kHdlcFlag);
}

}  // namespace

void hdlc_encode(ByteSpan payload, Bytes& out) {
  out.clear();
  out.reserve(2 * payload.size() + 2);
  Staged st([&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  encode_frame(std::span<const ByteSpan>(&payload, 1), st);
}

std::size_t hdlc_encode_into(ByteSpan payload, std::span<std::uint8_t> out) {
  return hdlc_encode_into(std::span<const ByteSpan>(&payload, 1), out);
}

std::size_t hdlc_encode_into(std::span<const ByteSpan> pieces, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  for (ByteSpan piece : pieces) n += piece.size();
  if (out.size() < hdlc_encode_room(n)) return 0;
  Direct d(out.data());
  encode_frame(pieces, d);
  return static_cast<std::size_t>(d.at() - out.data());
}

HdlcDeframer hdlc_deframer_new(std::size_t max_frame) {
  HdlcDeframer d;
  d.buffer.reserve(600);
  d.max_frame = max_frame;
  return d;
}

namespace {

// Unescapes [p, end), which holds no flag, onto the frame in `d` (which is
// in a frame, not oversize, with no escape pending) and returns where it
// stopped: at `end`, or just past the byte that would have taken the frame
// over its bound (the frame is then marked oversize). An escape byte at the
// very end is left pending in `d`.
const std::uint8_t* unescape_onto(HdlcDeframer& d, const std::uint8_t* p, const std::uint8_t* const end) {
  std::size_t room = d.max_frame > d.buffer.size() ? d.max_frame - d.buffer.size() : 0;
  Staged st([&d](const std::uint8_t* run, std::size_t n) { append_run(d, run, n); });
  auto too_long = [&](const std::uint8_t* resume) {
    st.drop();
    d.overflow = true;
    d.buffer.clear();
    return resume;
  };
  const HdlcVector vector = hdlc_vector();
  // A vector path unescapes into the stage while it takes whole blocks.
  [[maybe_unused]] auto vector_blocks = [&](auto blocks, std::size_t block) {
    for (std::size_t written = block; written >= block && p != end;) {
      std::uint8_t* const out = st.claim_all();
      p = blocks(p, end, room, out, kStageRoom - 64, written);
      st.advance(written);
    }
  };
  while (p < end) {
#if ORVIM_HDLC_AVX512
    if (vector == HdlcVector::Avx512) vector_blocks(unescape_blocks, 64);
#endif
#if ORVIM_HDLC_AVX2
    if (vector == HdlcVector::Avx2) vector_blocks(unescape_blocks_avx2, 32);
#endif
    if (p == end) break;
    const std::size_t left = static_cast<std::size_t>(end - p);
    const std::size_t run = next_special<kHdlcEscape, kHdlcEscape>(p, left);
    if (run > room) return too_long(p + room + 1);
    st.put(p, run);
    room -= run;
    if (run == left) break;
    if (run + 1 == left) {
      d.escape = true;
      break;
    }
    if (room == 0) return too_long(p + run + 2);
    st.put(static_cast<std::uint8_t>(p[run + 1] ^ kHdlcEscapeMask));
    --room;
    p += run + 2;
  }
  return end;
}

}  // namespace

std::optional<std::size_t> hdlc_unescape_into(ByteSpan body, std::span<std::uint8_t> out) {
  const std::uint8_t* p = body.data();
  const std::uint8_t* const end = p + body.size();
  std::uint8_t* o = out.data();
  std::uint8_t* const o_end = o + out.size();
  [[maybe_unused]] const HdlcVector vector = hdlc_vector();
  // The vector paths store up to 64 bytes past what they keep: they run
  // only while that much room is left over.
  [[maybe_unused]] auto vector_blocks = [&](auto blocks) {
    const auto spare = static_cast<std::size_t>(o_end - o);
    if (spare <= 64) return;
    std::size_t room = std::min(spare - 64, static_cast<std::size_t>(end - p));
    std::size_t written = 0;
    p = blocks(p, end, room, o, room, written);
    o += written;
  };
  while (p < end) {
#if ORVIM_HDLC_AVX512
    if (vector == HdlcVector::Avx512) vector_blocks(unescape_blocks);
#endif
#if ORVIM_HDLC_AVX2
    if (vector == HdlcVector::Avx2) vector_blocks(unescape_blocks_avx2);
#endif
    if (p == end) break;
    const std::size_t left = static_cast<std::size_t>(end - p);
    const std::size_t run = next_special<kHdlcEscape, kHdlcEscape>(p, left);
    if (run > static_cast<std::size_t>(o_end - o)) return std::nullopt;
    std::memcpy(o, p, run);
    o += run;
    if (run == left) break;
    if (run + 1 == left || o == o_end) return std::nullopt;
    *o++ = static_cast<std::uint8_t>(p[run + 1] ^ kHdlcEscapeMask);
    p += run + 2;
  }
  return static_cast<std::size_t>(o - out.data());
}

void hdlc_deframer_reset(HdlcDeframer& d) {
  d.buffer.clear();
  d.in_frame = false;
  d.escape = false;
  d.overflow = false;
}

std::vector<Bytes> hdlc_decode(HdlcDeframer& d, ByteSpan bytes) {
  std::vector<Bytes> frames;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (!d.in_frame || d.overflow) {
      // Noise between frames, or the rest of an oversize frame: no byte is
      // kept until the next flag (which also ends a pending escape).
      const void* f = std::memchr(p, kHdlcFlag, static_cast<std::size_t>(end - p));
      if (!f) {
        // No flag in this read: carry a pending escape over to the next, as
        // whoever asks whether a frame is in progress will look at it.
        if (d.in_frame)
          for (; p < end; ++p) d.escape = !d.escape && *p == kHdlcEscape;
        break;
      }
      p = static_cast<const std::uint8_t*>(f);
    } else if (!d.escape) {
      // Everything up to the next flag is frame data, unescaped in one go.
      const void* f = std::memchr(p, kHdlcFlag, static_cast<std::size_t>(end - p));
      const std::uint8_t* const upto = f ? static_cast<const std::uint8_t*>(f) : end;
      p = unescape_onto(d, p, upto);
      if (d.overflow) continue;
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
    if (b == kHdlcFlag) {
      if (d.in_frame && (!d.buffer.empty() || d.overflow)) {
        // Closing flag: emit, or discard an oversize frame. It does not open
        // the next frame.
        if (d.overflow) {
          ++d.discarded;
        } else if (d.buffer.size() >= kHdlcHandOverFrom) {
          d.last_large = d.buffer.size();
          frames.push_back(std::move(d.buffer));
          d.buffer = Bytes();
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
    std::uint8_t v = b;
    if (d.escape) {
      v = static_cast<std::uint8_t>(b ^ kHdlcEscapeMask);
      d.escape = false;
    } else if (b == kHdlcEscape) {
      d.escape = true;
      continue;
    }
    if (d.buffer.size() >= d.max_frame) {
      d.overflow = true;
      d.buffer.clear();
      continue;
    }
    append_run(d, &v, 1);
  }
  return frames;
}

void kiss_encode(std::uint8_t command, ByteSpan payload, Bytes& out) {
  out.clear();
  out.reserve(2 * payload.size() + 3);
  out.push_back(kKissFend);
  out.push_back(command);
  const std::uint8_t* p = payload.data();
  std::size_t left = payload.size();
  while (left > 0) {
    const std::size_t run = next_kiss_special(p, left);
    out.insert(out.end(), p, p + run);
    if (run == left) break;
    out.push_back(kKissFesc);
    out.push_back(p[run] == kKissFend ? kKissTfend : kKissTfesc);
    p += run + 1;
    left -= run + 1;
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
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (!d.in_frame) {
      // Noise before the first FEND is skipped whole.
      const void* f = std::memchr(p, kKissFend, static_cast<std::size_t>(end - p));
      if (!f) break;
      p = static_cast<const std::uint8_t*>(f);
    } else if (d.have_command && !d.escape) {
      // Plain payload up to the next FEND or FESC is taken as one run; the
      // rest of an oversize frame is skipped the same way.
      const std::size_t run = next_kiss_special(p, static_cast<std::size_t>(end - p));
      if (!d.overflow) {
        if (run > d.max_size - std::min(d.max_size, d.buffer.size())) {
          d.overflow = true;
          d.buffer.clear();
        } else {
          d.buffer.insert(d.buffer.end(), p, p + run);
        }
      }
      p += run;
      if (p == end) break;
    }
    const std::uint8_t b = *p++;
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
