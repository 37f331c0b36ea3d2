/*
 * Holds the hex, base64, base64url and base32 functions to exact text in both directions. Fixed
 * vectors pin what the encoders write, a sweep over lengths shows that decoding undoes encoding,
 * and a table of faulty texts pins error kinds and wording. An exhaustive run over short base64
 * texts then joins both directions: whatever decodes is encoded again and must give the same text,
 * and the number accepted must match a count made by hand.
 */
#include "base/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvim {
namespace {

// Rows are filled by position, so the field order must match the table below. Padded base64url and
// unpadded base32 have no column; they are tested by decoding what was just encoded.
struct RoundTrip {
  std::string data;
  std::string hex, b64, b64url_unpadded, b32;
};

// RFC 4648 section 10 vectors, plus bytes that exercise every symbol class.
const std::vector<RoundTrip> kRoundTrips = {
    {"", "", "", "", ""},
    {"f", "66", "Zg==", "Zg", "MY======"},
    {"fo", "666f", "Zm8=", "Zm8", "MZXQ===="},
    {"foo", "666f6f", "Zm9v", "Zm9v", "MZXW6==="},
    {"foob", "666f6f62", "Zm9vYg==", "Zm9vYg", "MZXW6YQ="},
    {"fooba", "666f6f6261", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
    {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI======"},
    {std::string("\xfb\xff\xbf\x00", 4), "fbffbf00", "+/+/AA==", "-_-_AA", "7P736AA="},
};

TEST(Codec, RoundTripsMatchKnownEncodings) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.hex);
    const auto data = as_bytes(c.data);
    const Bytes want(data.begin(), data.end());
    EXPECT_EQ(hex_encode(data), c.hex);
    EXPECT_EQ(base64_encode(data), c.b64);
    EXPECT_EQ(base64url_encode_unpadded(data), c.b64url_unpadded);
    EXPECT_EQ(base32_encode_padded(data), c.b32);

    EXPECT_EQ(hex_decode(c.hex).value(), want);
    EXPECT_EQ(hex_decode(hex_encode_upper(data)).value(), want);
    EXPECT_EQ(base64_decode(c.b64).value(), want);
    EXPECT_EQ(base64url_decode_unpadded(c.b64url_unpadded).value(), want);
    EXPECT_EQ(base64url_decode_padded(base64url_encode_padded(data)).value(), want);
    EXPECT_EQ(base32_decode_padded(c.b32).value(), want);
    EXPECT_EQ(base32_decode_padded(base32_encode_padded(data, LetterCase::Lower)).value(), want);
    EXPECT_EQ(base32_decode_unpadded(base32_encode_unpadded(data)).value(), want);
  }
}

TEST(Codec, EncodersCoverEveryLength) {
  // Lengths 0..40 over all byte values: decode(encode(x)) == x in every form.
  Bytes data;
  // The new byte is appended at the end of a pass, so data holds exactly n bytes during the
  // checks: first none, finally 40. That range meets each remainder modulo 3 and modulo 5, the
  // group sizes in bytes of base64 and base32.
  for (int n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(hex_decode(hex_encode(data)).value(), data);
    EXPECT_EQ(base64_decode(base64_encode(data)).value(), data);
    EXPECT_EQ(base64url_decode_padded(base64url_encode_padded(data)).value(), data);
    EXPECT_EQ(base64url_decode_unpadded(base64url_encode_unpadded(data)).value(), data);
    EXPECT_EQ(base32_decode_padded(base32_encode_padded(data)).value(), data);
    EXPECT_EQ(base32_decode_unpadded(base32_encode_unpadded(data, LetterCase::Lower)).value(), data);
    // The cast keeps the low eight bits: 13, 110, 207, then 304 - 256 = 48. Since 97 is odd, no
    // value comes twice within the sweep.
    data.push_back(static_cast<std::uint8_t>(n * 97 + 13));
  }
  // A round trip cannot show which letter case was written, because the decoder takes both, so
  // exact text pins it.
  EXPECT_EQ(hex_encode_upper(as_bytes("\xab\xcd")), "ABCD");
  EXPECT_EQ(base32_encode_unpadded(as_bytes("foobar"), LetterCase::Lower), "mzxw6ytboi");
}

struct Refusal {
  const char* name;
  Result<Bytes, CodecError> (*decode)(std::string_view);
  std::string text;
  CodecErrorKind kind;
  std::string message;  // empty: not checked
};

TEST(Codec, DecodersRefuseNonCanonicalText) {
  // In Zh== the symbol h stands for 33, binary 100001. Only its top two bits belong to the single
  // byte, so the low four must be zero but are 0001. The error gives the character code of h, 104,
  // and its offset. In Zm9= the 9 stands for 61, binary 111101, whose low two bits are 01. Some
  // rows also fix which fault wins: Zg=* reports the foreign character rather than the padding,
  // and Z=== reports the length.
  const std::vector<Refusal> cases = {
      {"hex odd", hex_decode, "abc", CodecErrorKind::OddLength, "Odd number of digits"},
      {"hex bad char", hex_decode, "0g", CodecErrorKind::InvalidCharacter, "Invalid character 'g' at position 1"},
      {"hex space", hex_decode, "00 11", CodecErrorKind::InvalidCharacter, "Invalid character ' ' at position 2"},
      {"hex newline", hex_decode, "00\n", CodecErrorKind::InvalidCharacter, "Invalid character '\\n' at position 2"},
      {"hex high byte", hex_decode, "\xc3", CodecErrorKind::InvalidCharacter, "Invalid character '\\u{c3}' at position 0"},
      {"b64 missing pad", base64_decode, "Zg", CodecErrorKind::InvalidPadding, "Invalid padding."},
      {"b64 short pad", base64_decode, "Zg=", CodecErrorKind::InvalidPadding, "Invalid padding."},
      {"b64 surplus pad", base64_decode, "Zm8==", CodecErrorKind::InvalidPadding, "Invalid padding."},
      {"b64 pad only", base64_decode, "====", CodecErrorKind::InvalidPadding, "Invalid padding."},
      {"b64 data after pad", base64_decode, "Zg==Zg==", CodecErrorKind::InvalidPadding, "Invalid padding."},
      {"b64 trailing bits", base64_decode, "Zh==", CodecErrorKind::InvalidLastSymbol, "Invalid last symbol 104, offset 1."},
      {"b64 trailing bits 2", base64_decode, "Zm9=", CodecErrorKind::InvalidLastSymbol, "Invalid last symbol 57, offset 2."},
      {"b64 one symbol", base64_decode, "Z===", CodecErrorKind::InvalidLength, "Invalid input length."},
      {"b64 whitespace", base64_decode, "Zm9v\n", CodecErrorKind::InvalidCharacter, "Invalid symbol 10, offset 4."},
      {"b64 inner space", base64_decode, "Zm 9v", CodecErrorKind::InvalidCharacter, "Invalid symbol 32, offset 2."},
      {"b64 url alphabet", base64_decode, "-_-_AA==", CodecErrorKind::InvalidCharacter, "Invalid symbol 45, offset 0."},
      {"b64 junk after pad", base64_decode, "Zg=*", CodecErrorKind::InvalidCharacter, "Invalid symbol 42, offset 3."},
      {"b64url std alphabet", base64url_decode_unpadded, "+/+/AA", CodecErrorKind::InvalidCharacter, ""},
      {"b64url unpadded with pad", base64url_decode_unpadded, "Zg==", CodecErrorKind::InvalidPadding, ""},
      {"b64url padded without pad", base64url_decode_padded, "Zg", CodecErrorKind::InvalidPadding, ""},
      {"b32 bad length", base32_decode_unpadded, "MZX", CodecErrorKind::InvalidLength, ""},
      {"b32 bad length 1", base32_decode_unpadded, "M", CodecErrorKind::InvalidLength, ""},
      {"b32 bad length 6", base32_decode_unpadded, "MZXW6Y", CodecErrorKind::InvalidLength, ""},
      {"b32 trailing bits", base32_decode_unpadded, "MZ", CodecErrorKind::InvalidLastSymbol, ""},
      {"b32 digit 1", base32_decode_unpadded, "M1", CodecErrorKind::InvalidCharacter, ""},
      {"b32 wrong pad", base32_decode_padded, "MY=====", CodecErrorKind::InvalidPadding, ""},
      {"b32 unpadded with pad", base32_decode_unpadded, "MY======", CodecErrorKind::InvalidPadding, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(c.text);
    // The lines below read error(), which a successful result does not have, so a wrongly accepted
    // text has to end the test here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Codec, Base64AcceptsOnlyCanonicalTextsExhaustively) {
  // Every text of up to 6 bytes over symbols that reach each rule: full and
  // partial groups, surplus bits (B, Q, g), both alphabets, "=" anywhere and
  // a foreign byte. Whatever decodes must be the encoding of its result, and
  // a refusal must say what kind of fault it found.
  constexpr std::string_view kSymbols = "ABQg/-=*";
  // Each decoder must be paired with the encoder for the same alphabet and padding, or re-encoding
  // a correct result could give a different text.
  struct Variant {
    Result<Bytes, CodecError> (*decode)(std::string_view);
    std::string (*encode)(ByteSpan);
  };
  const Variant variants[] = {{base64_decode, base64_encode},
                              {base64url_decode_padded, base64url_encode_padded},
                              {base64url_decode_unpadded, base64url_encode_unpadded}};
  std::size_t accepted = 0;
  std::string text;
  for (std::size_t len = 0; len <= 6; ++len) {
    std::size_t total = 1;
    // Gives 8 to the power len, so the longest length alone has 262144 texts.
    for (std::size_t i = 0; i < len; ++i) total *= kSymbols.size();
    text.assign(len, ' ');
    for (std::size_t code = 0; code < total; ++code) {
      std::size_t c = code;
      // Reads code as a base 8 number whose lowest digit picks the first character. With len 2,
      // code 10 has the digits 2 and 1, which gives the text QB. Different codes give different
      // texts, so none is counted twice.
      for (std::size_t i = 0; i < len; ++i, c /= kSymbols.size()) text[i] = kSymbols[c % kSymbols.size()];
      for (const auto& v : variants) {
        auto r = v.decode(text);
        if (r) {
          ++accepted;
          ASSERT_EQ(v.encode(*r), text);
        } else {
          ASSERT_FALSE(r.error().message.empty()) << text;
        }
      }
    }
  }
  // Counted from the rules: each alphabet holds five of the symbols, and of
  // those A, Q and g have zero low bits where a last symbol must. Padded
  // (lengths 0 and 4): 1 + 5^4 + 5*3 + 5*5*3 = 716 each. Unpadded: lengths
  // 0, 2, 3, 4, 6: 1 + 15 + 75 + 625 + 5^4*15 = 10091. This pins that the
  // decoders accept every canonical text, not only that they accept nothing else.
  EXPECT_EQ(accepted, 716u + 716u + 10091u);
}

// The code strings are pinned apart from the message wording: a missing pad has the code
// invalid_padding, while its message reads "Invalid padding."
TEST(Codec, ErrorKindCodes) {
  auto r = base64_decode("Zg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "invalid_padding");
  EXPECT_EQ(hex_decode("0").error().code(), "odd_length");
}

}  // namespace
}  // namespace orvim
