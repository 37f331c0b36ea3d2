// HDLC and KISS framing: worked examples, streaming and frame bounds.
#include <gtest/gtest.h>

#include "reticulum-core/packet/framing.hpp"

namespace orvim::reticulum {
namespace {

TEST(Hdlc, EncodeEscapesFlagAndEscape) {
  Bytes out;
  hdlc_encode(Bytes{0x7E, 0x7D}, out);
  EXPECT_EQ(out, (Bytes{0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}));
  hdlc_encode({}, out);
  EXPECT_EQ(out, (Bytes{0x7E, 0x7E}));
  auto d = hdlc_deframer_new();
  auto frames = hdlc_decode(d, Bytes{0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Bytes{0x7E, 0x7D}));
}

TEST(Hdlc, DecodeTable) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> frames;
    bool in_frame_after;
  };
  const Case cases[] = {
      {"empty frame", {0x7E, 0x7E}, {}, true},
      {"one byte", {0x7E, 0x01, 0x7E}, {{0x01}}, false},
      {"byte after closing flag is noise", {0x7E, 0x01, 0x7E, 0x02, 0x7E}, {{0x01}}, true},
      {"noise before first flag", {0x55, 0x66, 0x7E, 0x03, 0x7E}, {{0x03}}, false},
      {"back to back", {0x7E, 0x01, 0x7E, 0x7E, 0x02, 0x7E}, {{0x01}, {0x02}}, false},
  };
  for (const Case& c : cases) {
    auto d = hdlc_deframer_new();
    EXPECT_EQ(hdlc_decode(d, c.in), c.frames) << c.name;
    EXPECT_EQ(d.in_frame, c.in_frame_after) << c.name;
  }
}

TEST(Hdlc, FrameSplitAcrossCallsIncludingEscape) {
  Bytes enc;
  hdlc_encode(Bytes{0x10, 0x7E, 0x20}, enc);  // 7E 10 7D 5E 20 7E
  for (std::size_t cut = 1; cut < enc.size(); ++cut) {
    auto d = hdlc_deframer_new();
    auto first = hdlc_decode(d, ByteSpan(enc).first(cut));
    auto second = hdlc_decode(d, ByteSpan(enc).subspan(cut));
    EXPECT_TRUE(first.empty()) << cut;
    ASSERT_EQ(second.size(), 1u) << cut;
    EXPECT_EQ(second[0], (Bytes{0x10, 0x7E, 0x20}));
  }
}

TEST(Hdlc, OversizeFrameIsDiscardedAndNextFrameSurvives) {
  auto d = hdlc_deframer_new(10);
  Bytes enc_ok, enc_big;
  hdlc_encode(Bytes(10, 0x41), enc_ok);
  hdlc_encode(Bytes(11, 0x42), enc_big);
  Bytes stream = enc_big;
  stream.insert(stream.end(), enc_ok.begin(), enc_ok.end());
  auto frames = hdlc_decode(d, stream);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Bytes(10, 0x41));
  EXPECT_EQ(d.discarded, 1u);
  // A never-ending frame keeps the buffer at the bound.
  Bytes flood(100000, 0x33);
  flood.insert(flood.begin(), 0x7E);
  EXPECT_TRUE(hdlc_decode(d, flood).empty());
  EXPECT_LE(d.buffer.size(), 10u);
  // A reset drops the partial frame; the next frame decodes normally.
  hdlc_deframer_reset(d);
  EXPECT_FALSE(d.in_frame);
  EXPECT_EQ(hdlc_decode(d, enc_ok), std::vector<Bytes>{Bytes(10, 0x41)});
}

// The deframer copies runs of plain bytes at once; this byte-at-a-time
// reference pins the behaviour it must keep: frames, discards and the state
// left between calls, for any split of the input.
struct RefDeframer {
  Bytes buffer;
  bool in_frame = false, escape = false, overflow = false;
  std::size_t max_frame;
  std::uint64_t discarded = 0;
  std::vector<Bytes> feed(ByteSpan bytes) {
    std::vector<Bytes> out;
    for (std::uint8_t b : bytes) {
      if (b == kHdlcFlag) {
        if (in_frame && (!buffer.empty() || overflow)) {
          if (overflow) {
            ++discarded;
          } else {
            out.push_back(buffer);
          }
          in_frame = false;
        } else {
          in_frame = true;
        }
        buffer.clear();
        escape = overflow = false;
        continue;
      }
      if (!in_frame) continue;
      std::uint8_t v = b;
      if (escape) {
        v = static_cast<std::uint8_t>(b ^ kHdlcEscapeMask);
        escape = false;
      } else if (b == kHdlcEscape) {
        escape = true;
        continue;
      }
      if (overflow) continue;
      if (buffer.size() >= max_frame) {
        overflow = true;
        buffer.clear();
        continue;
      }
      buffer.push_back(v);
    }
    return out;
  }
};

// The escaping of `payload` one byte at a time.
Bytes escaped_reference(ByteSpan payload) {
  Bytes out{kHdlcFlag};
  for (std::uint8_t b : payload) {
    if (b == kHdlcFlag || b == kHdlcEscape) {
      out.push_back(kHdlcEscape);
      out.push_back(static_cast<std::uint8_t>(b ^ kHdlcEscapeMask));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kHdlcFlag);
  return out;
}

// Streams of two shapes: short frames and chunks full of specials, and
// long ones (where whole blocks are unescaped at once, on processors that
// can) with specials now dense, now as rare as in random data, escaped
// escape bytes among them; on the automatic path and the byte-wise one.
TEST(Hdlc, RunDecoderMatchesByteAtATimeOnRandomStreams) {
  std::uint64_t x = 0x1234567;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  struct Shape {
    int rounds;
    std::size_t max_frame, length, chunk;
  };
  const Shape shapes[] = {{300, 40, 400, 50}, {60, 5000, 20000, 3000}};
  struct Portable {
    ~Portable() { hdlc_force_portable(false); }
  } restore;
  for (const bool portable : {false, true}) {
  hdlc_force_portable(portable);
  for (const Shape& shape : shapes) {
  for (int round = 0; round < shape.rounds; ++round) {
    const std::size_t max_frame = 1 + next() % shape.max_frame;
    // One special in `rare` bytes: 16 down to 256 (random data has two).
    const std::uint64_t rare = shape.length > 1000 ? 16u << (next() % 5) : 16;
    Bytes stream;
    for (std::size_t i = 0; i < shape.length; ++i) {
      const std::uint64_t r = next() % rare;
      // Specials often, long plain runs too.
      stream.push_back(r == 0 ? kHdlcFlag : r == 1 || r == 2 ? kHdlcEscape : static_cast<std::uint8_t>(next()));
    }
    HdlcDeframer d = hdlc_deframer_new(max_frame);
    RefDeframer ref{{}, false, false, false, max_frame, 0};
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + next() % shape.chunk);
      const ByteSpan chunk(stream.data() + at, n);
      ASSERT_EQ(hdlc_decode(d, chunk), ref.feed(chunk)) << round;
      ASSERT_EQ(d.buffer, ref.buffer);
      ASSERT_EQ(std::tie(d.in_frame, d.escape, d.overflow, d.discarded),
                std::tie(ref.in_frame, ref.escape, ref.overflow, ref.discarded));
      at += n;
    }
    // Encoding any payload gives the byte-at-a-time escaping (32 bytes at
    // a time on processors that can), and decoding it the payload back.
    Bytes payload(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(next() % std::min<std::size_t>(shape.length, 3000) + 1));
    Bytes framed;
    hdlc_encode(payload, framed);
    ASSERT_EQ(framed, escaped_reference(payload));
    HdlcDeframer rt = hdlc_deframer_new(3000);
    const auto frames = hdlc_decode(rt, framed);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], payload);
  }
  }
  }
}

// Large frames (a resource's parts) leave the deframer in the buffer they
// were collected in, and the next one grows to the last one's size at once.
// Whatever the sizes and the splits of the stream, the frames are those of
// the byte-at-a-time reference and the room held for an unfinished frame
// never passes the frame bound, nor stays behind once the frame is out.
TEST(Hdlc, LargeFramesKeepTheReferenceFramesAndTheBound) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  constexpr std::size_t kMax = 100'000;  // not a power of two
  // Sizes around the hand-over size, repeats, a larger one after smaller
  // ones, a small one after large ones, and one past the bound.
  const std::size_t sizes[] = {kHdlcHandOverFrom - 1, kHdlcHandOverFrom, 70'000, 70'000, 69'000, 90'000,
                               300,                   kMax,              kMax + 1, 70'000};
  std::vector<Bytes> payloads;
  Bytes stream;
  for (std::size_t n : sizes) {
    Bytes p(n);
    for (auto& b : p) b = static_cast<std::uint8_t>(next());  // specials about every 128 bytes
    Bytes enc;
    hdlc_encode(p, enc);
    stream.insert(stream.end(), enc.begin(), enc.end());
    if (n <= kMax) payloads.push_back(std::move(p));
  }
  for (std::size_t chunk : {std::size_t{65'536}, std::size_t{1'000}, std::size_t{0}}) {
    HdlcDeframer d = hdlc_deframer_new(kMax);
    RefDeframer ref{{}, false, false, false, kMax, 0};
    std::vector<Bytes> got;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, chunk ? chunk : 1 + next() % 20'000);
      const ByteSpan part(stream.data() + at, n);
      auto frames = hdlc_decode(d, part);
      ASSERT_EQ(frames, ref.feed(part)) << chunk;
      ASSERT_EQ(d.buffer, ref.buffer) << chunk;
      ASSERT_LE(d.buffer.capacity(), kMax) << chunk << " at " << at;
      for (auto& f : frames) got.push_back(std::move(f));
      at += n;
    }
    EXPECT_EQ(got, payloads) << chunk;
    EXPECT_EQ(d.discarded, 1u) << chunk;
    // The last frame went out whole with its room.
    EXPECT_EQ(d.buffer.capacity(), 0u) << chunk;
  }
}

// The vector paths work on blocks of 32 or 64 bytes and store past the
// bytes they keep: a special byte (or two, or an escaped escape) at every
// offset around the block edges, on the automatic path and on the forced
// byte-wise one, gives the byte-at-a-time framing (also from a payload in
// two pieces) and deframing, whole and split at every offset, and with a
// frame bound up to 100 bytes short of the payload's size.
TEST(Hdlc, EveryPathGivesTheByteWiseResultAtEveryOffset) {
  struct Portable {
    ~Portable() { hdlc_force_portable(false); }
  } restore;
  Bytes base(300);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i * 37 + 11) | 0x80;
  const Bytes specials[] = {{kHdlcFlag}, {kHdlcEscape}, {kHdlcEscape, kHdlcEscape}, {kHdlcEscape, kHdlcFlag},
                            {kHdlcFlag, kHdlcFlag, kHdlcFlag}};
  for (const bool portable : {false, true}) {
    hdlc_force_portable(portable);
    for (const Bytes& sp : specials) {
      for (std::size_t at = 0; at + sp.size() <= 140; ++at) {
        Bytes payload = base;
        std::copy(sp.begin(), sp.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
        // A second special further on, one block later.
        payload[at + 33 + sp.size()] = sp[0];
        Bytes framed;
        hdlc_encode(payload, framed);
        ASSERT_EQ(framed, escaped_reference(payload)) << portable << " " << at;
        // Straight into a buffer of exactly the room it asks for, whose
        // bytes past the frame are the encoder's to scribble on.
        Bytes room(hdlc_encode_room(payload.size()), 0xAA);
        const std::size_t n = hdlc_encode_into(payload, room);
        ASSERT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n)), framed) << portable << " " << at;
        EXPECT_EQ(hdlc_encode_into(payload, std::span(room).first(room.size() - 1)), 0u);
        // The same frame from two pieces (a header and a shared part), cut
        // at the special, just after it and elsewhere.
        for (std::size_t cut : {std::size_t{0}, std::size_t{19}, at, at + 1, at + sp.size(), payload.size()}) {
          const ByteSpan pieces[] = {ByteSpan(payload).first(cut), ByteSpan(payload).subspan(cut)};
          Bytes two(hdlc_encode_room(payload.size()), 0xAA);
          const std::size_t m = hdlc_encode_into(pieces, two);
          ASSERT_EQ(Bytes(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(m)), framed)
              << portable << " " << at << " pieces cut " << cut;
        }
        // The body between the flags, unescaped straight into a buffer of
        // exactly the room it asks for.
        const ByteSpan body = ByteSpan(framed).subspan(1, framed.size() - 2);
        Bytes unescaped(hdlc_unescape_room(body.size()), 0xAA);
        const auto got = hdlc_unescape_into(body, unescaped);
        ASSERT_TRUE(got) << portable << " " << at;
        ASSERT_EQ(Bytes(unescaped.begin(), unescaped.begin() + static_cast<std::ptrdiff_t>(*got)), payload)
            << portable << " " << at;
        // Room for the payload alone is enough, one byte less is not.
        Bytes exact(payload.size());
        ASSERT_EQ(hdlc_unescape_into(body, exact), payload.size()) << portable << " " << at;
        EXPECT_EQ(exact, payload);
        Bytes short_by_one(payload.size() - 1);
        EXPECT_FALSE(hdlc_unescape_into(body, short_by_one));
        for (std::size_t cut = 0; cut < framed.size(); cut += 7) {
          HdlcDeframer d = hdlc_deframer_new(payload.size());
          auto frames = hdlc_decode(d, ByteSpan(framed).first(cut));
          auto more = hdlc_decode(d, ByteSpan(framed).subspan(cut));
          frames.insert(frames.end(), more.begin(), more.end());
          ASSERT_EQ(frames, std::vector<Bytes>{payload}) << portable << " " << at << " cut " << cut;
        }
        for (std::size_t short_by = 1; short_by <= 100; ++short_by) {
          HdlcDeframer d = hdlc_deframer_new(payload.size() - short_by);
          EXPECT_TRUE(hdlc_decode(d, framed).empty()) << portable << " " << at;
          EXPECT_EQ(d.discarded, 1u);
        }
      }
    }
  }
}

// A body cut after an escape byte has lost the byte it escapes: refused,
// on every path, however long the run before it.
TEST(Hdlc, UnescapeIntoRefusesABodyEndingInAnEscape) {
  struct Portable {
    ~Portable() { hdlc_force_portable(false); }
  } restore;
  for (const bool portable : {false, true}) {
    hdlc_force_portable(portable);
    for (std::size_t n : {std::size_t{0}, std::size_t{31}, std::size_t{64}, std::size_t{200}}) {
      Bytes body(n, 0x41);
      body.push_back(kHdlcEscape);
      Bytes out(hdlc_unescape_room(body.size() + 1));
      EXPECT_FALSE(hdlc_unescape_into(body, out)) << portable << " " << n;
      body.push_back(0x5D);  // now whole: one 0x7D at the end
      auto got = hdlc_unescape_into(body, out);
      ASSERT_TRUE(got) << portable << " " << n;
      EXPECT_EQ(*got, n + 1);
      EXPECT_EQ(out[n], kHdlcEscape);
    }
  }
}

TEST(Kiss, EncodeAndDecodeTable) {
  Bytes out;
  kiss_encode(0x00, Bytes{0xC0, 0xDB, 0x01}, out);
  EXPECT_EQ(out, (Bytes{0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));
  struct Case {
    const char* name;
    Bytes in;
    std::vector<KissFrame> frames;
  };
  const Case cases[] = {
      {"empty payload", {0xC0, 0x00, 0xC0}, {{0x00, {}}}},
      {"no command", {0xC0, 0xC0}, {}},
      {"shared FEND", {0xC0, 0x00, 0x01, 0xC0, 0x02, 0x03, 0xC0}, {{0x00, {0x01}}, {0x02, {0x03}}}},
      {"escapes", {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0x00, {0xC0, 0xDB}}}},
      {"unknown escape keeps byte", {0xC0, 0x00, 0xDB, 0x42, 0xC0}, {{0x00, {0x42}}}},
      {"command taken literally", {0xC0, 0xDB, 0x01, 0xC0}, {{0xDB, {0x01}}}},
      {"noise before FEND", {0x11, 0xC0, 0x05, 0x06, 0xC0}, {{0x05, {0x06}}}},
  };
  for (const Case& c : cases) {
    auto d = kiss_deframer_new(kRnodeKissMaxFrame);
    EXPECT_EQ(kiss_decode(d, c.in), c.frames) << c.name;
  }
}

TEST(Kiss, OversizeFrameIsDiscardedNotTruncated) {
  auto d = kiss_deframer_new(kRnodeKissMaxFrame);
  Bytes big, ok;
  kiss_encode(0x00, Bytes(600, 0x55), big);
  kiss_encode(0x00, Bytes(508, 0x66), ok);
  Bytes stream = big;
  stream.insert(stream.end(), ok.begin(), ok.end());
  auto frames = kiss_decode(d, stream);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, Bytes(508, 0x66));
  EXPECT_EQ(d.discarded, 1u);
  EXPECT_LE(d.buffer.capacity(), 508u);
}

// The KISS deframer also copies plain runs at once; this byte-at-a-time
// reference is what it must keep matching, for any split of the input.
struct RefKissDeframer {
  Bytes buffer;
  std::size_t max_size;
  std::uint8_t command = 0;
  bool have_command = false, in_frame = false, escape = false, overflow = false;
  std::uint64_t discarded = 0;
  std::vector<KissFrame> feed(ByteSpan bytes) {
    std::vector<KissFrame> out;
    for (std::uint8_t b : bytes) {
      if (b == kKissFend) {
        if (in_frame && have_command) {
          if (overflow) {
            ++discarded;
          } else {
            out.push_back(KissFrame{command, buffer});
          }
        }
        in_frame = true;
        escape = have_command = overflow = false;
        buffer.clear();
        continue;
      }
      if (!in_frame) continue;
      if (!have_command) {
        command = b;
        have_command = true;
        continue;
      }
      std::uint8_t v = b;
      if (escape) {
        escape = false;
        if (b == kKissTfend) v = kKissFend;
        else if (b == kKissTfesc) v = kKissFesc;
      } else if (b == kKissFesc) {
        escape = true;
        continue;
      }
      if (overflow) continue;
      if (buffer.size() >= max_size) {
        overflow = true;
        buffer.clear();
        continue;
      }
      buffer.push_back(v);
    }
    return out;
  }
};

TEST(Kiss, RunDecoderMatchesByteAtATimeOnRandomStreams) {
  std::uint64_t x = 0x7654321;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::uint8_t specials[] = {kKissFend, kKissFesc, kKissTfend, kKissTfesc};
  for (int round = 0; round < 300; ++round) {
    const std::size_t max_size = 1 + next() % 40;
    Bytes stream;
    for (int i = 0; i < 400; ++i) {
      const std::uint64_t r = next() % 24;
      stream.push_back(r < 4 ? specials[r] : static_cast<std::uint8_t>(next()));
    }
    KissDeframer d = kiss_deframer_new(max_size);
    RefKissDeframer ref{{}, max_size};
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + next() % 50);
      const ByteSpan chunk(stream.data() + at, n);
      ASSERT_EQ(kiss_decode(d, chunk), ref.feed(chunk)) << round;
      ASSERT_EQ(d.buffer, ref.buffer);
      ASSERT_EQ(std::tie(d.in_frame, d.have_command, d.escape, d.overflow, d.discarded),
                std::tie(ref.in_frame, ref.have_command, ref.escape, ref.overflow, ref.discarded));
      at += n;
    }
    Bytes payload(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(next() % 300 + 1));
    Bytes framed;
    kiss_encode(0x05, payload, framed);
    KissDeframer rt = kiss_deframer_new(1000);
    const auto frames = kiss_decode(rt, framed);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (KissFrame{0x05, payload}));
  }
}

}  // namespace
}  // namespace orvim::reticulum
