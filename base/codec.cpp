// Hex, base64, base64url and base32 with strict decoders. See codec.hpp for
// the refusal rules.
//
// Base64 has a fast path of its own (it sits under every key and signature a
// record carries): whole 4-symbol groups through one lookup table, validity
// folded into one OR per group and tested once at the end. It only ever says
// yes; any text it does not accept goes to the general bit-packing decoder
// (shared with base32), which finds the first fault and words the error, so
// both paths refuse exactly the same texts with exactly the same errors.
#include "base/codec.hpp"

#include <array>

#include <fmt/format.h>

namespace orvim {
namespace {

constexpr std::string_view kHexLower = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";
constexpr std::string_view kB64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB32Lower = "abcdefghijklmnopqrstuvwxyz234567";

constexpr std::uint8_t kBad = 0xff;

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet, std::string_view alt = {}) {
  Table t{};
  for (auto& v : t) v = kBad;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < alt.size(); ++i) t[static_cast<std::uint8_t>(alt[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr Table kHexTable = make_table(kHexLower, kHexUpper);
constexpr Table kB64StdTable = make_table(kB64Std);
constexpr Table kB64UrlTable = make_table(kB64Url);
constexpr Table kB32Table = make_table(kB32Upper, kB32Lower);

// Renders one input byte the way a character literal is shown in messages.
std::string quote_char(std::uint8_t c) {
  switch (c) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\u{{{:x}}}'", c);
}

CodecError err(CodecErrorKind kind, std::string message, std::size_t offset = 0) {
  return CodecError{kind, std::move(message), offset};
}

// Encodes with `bits` bits per symbol (5 or 6) in groups of `group` symbols.
std::string radix_encode(ByteSpan data, std::string_view alphabet, int bits, std::size_t group, bool pad) {
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits + group);
  std::uint32_t acc = 0;
  int have = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & mask]);
    }
    acc &= (1u << have) - 1;  // keep only the unused bits so acc never overflows
  }
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
  if (pad)
    while (out.size() % group != 0) out.push_back('=');
  return out;
}

enum class Padding { Required, Forbidden };

Result<Bytes, CodecError> radix_decode(std::string_view text, const Table& table, int bits, std::size_t group,
                                       Padding padding) {
  // 1. Data symbols run up to the first "="; everything after must be "=".
  std::size_t n = 0;
  while (n < text.size() && text[n] != '=') {
    const auto c = static_cast<std::uint8_t>(text[n]);
    if (table[c] == kBad) return unexpected(err(CodecErrorKind::InvalidCharacter, fmt::format("Invalid symbol {}, offset {}.", c, n), n));
    ++n;
  }
  for (std::size_t i = n; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == '=') continue;
    if (table[c] == kBad) return unexpected(err(CodecErrorKind::InvalidCharacter, fmt::format("Invalid symbol {}, offset {}.", c, i), i));
    return unexpected(err(CodecErrorKind::InvalidPadding, "Invalid padding.", i));
  }
  // 2. A remainder whose bits do not make a whole byte plus fewer than one
  //    symbol's worth of surplus is a length no encoder produces.
  const std::size_t surplus = (n * static_cast<std::size_t>(bits)) % 8;
  if (surplus >= static_cast<std::size_t>(bits))
    return unexpected(err(CodecErrorKind::InvalidLength, "Invalid input length.", n));
  // 3. Padding must be exactly what completes the last group.
  const std::size_t pad = text.size() - n;
  const std::size_t want = padding == Padding::Required ? (group - n % group) % group : 0;
  if (pad != want) return unexpected(err(CodecErrorKind::InvalidPadding, "Invalid padding.", n));
  // 4. Pack; the surplus bits of the last symbol must be zero.
  Bytes out;
  out.reserve(n * bits / 8);
  std::uint32_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << bits) | table[static_cast<std::uint8_t>(text[i])];
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
      acc &= (1u << have) - 1;
    }
  }
  if (acc != 0) {
    const std::size_t last = n - 1;
    return unexpected(err(CodecErrorKind::InvalidLastSymbol,
                          fmt::format("Invalid last symbol {}, offset {}.", static_cast<std::uint8_t>(text[last]), last),
                          last));
  }
  return out;
}

// Base64 encoder: whole 3-byte groups, then the 1- or 2-byte tail.
std::string base64_encode_with(ByteSpan data, std::string_view alphabet, bool pad) {
  const std::size_t whole = data.size() / 3;
  const std::size_t tail = data.size() % 3;
  std::string out(whole * 4 + (tail == 0 ? 0 : pad ? 4 : tail + 1), '\0');
  const std::uint8_t* in = data.data();
  char* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 0x3f];
    o[2] = alphabet[(v >> 6) & 0x3f];
    o[3] = alphabet[v & 0x3f];
  }
  if (tail != 0) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (tail == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 0x3f];
    if (tail == 2) o[2] = alphabet[(v >> 6) & 0x3f];
    if (pad) {
      if (tail == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

// The base64 table spread over four 32-bit tables, one per place in a
// group, each value already shifted to its place: a group is four loads and
// three ORs. A foreign byte has bit 24 set in every table, so it survives
// the ORs and a group's value is below 2^24 exactly when all four symbols
// are in the alphabet.
struct GroupTables {
  std::array<std::uint32_t, 256> place[4];
};
constexpr std::uint32_t kGroupBad = 1u << 24;

constexpr GroupTables make_group_tables(const Table& table) {
  GroupTables t{};
  for (std::size_t c = 0; c < 256; ++c) {
    for (int p = 0; p < 4; ++p) {
      t.place[p][c] = table[c] == kBad ? kGroupBad : std::uint32_t{table[c]} << (18 - 6 * p);
    }
  }
  return t;
}

constexpr GroupTables kB64StdGroups = make_group_tables(kB64StdTable);
constexpr GroupTables kB64UrlGroups = make_group_tables(kB64UrlTable);

// Base64 decoder for texts that decode: writes the bytes of the `n` symbols
// to `o` and returns true; returns false for every other text (the caller
// then asks the general decoder why). Together with the padding check of
// `base64_decode_with` it accepts exactly what
// `radix_decode(text, table, 6, 4, padding)` accepts, with the same bytes.
bool base64_decode_valid(std::string_view text, std::size_t n, const GroupTables& t, std::uint8_t* o) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < n / 4; ++g, in += 4, o += 3) {
    const std::uint32_t v = t.place[0][in[0]] | t.place[1][in[1]] | t.place[2][in[2]] | t.place[3][in[3]];
    bad |= v;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  const std::size_t tail = n % 4;
  if (tail != 0) {
    const std::uint32_t v = t.place[0][in[0]] | t.place[1][in[1]] | (tail == 3 ? t.place[2][in[2]] : 0);
    bad |= v;
    // The bits of the last symbol below the last whole byte must be zero.
    if ((v & (tail == 2 ? 0xffffu : 0xffu)) != 0) return false;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (tail == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return bad < kGroupBad;
}

Result<Bytes, CodecError> base64_decode_with(std::string_view text, const Table& table, const GroupTables& groups,
                                             Padding padding) {
  // Symbols run up to the trailing "=" run; an "=" or a foreign byte among
  // them fails the table test.
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') --n;
  const std::size_t tail = n % 4;
  const std::size_t want_pad = (padding == Padding::Required && tail != 0) ? 4 - tail : 0;
  if (tail != 1 && text.size() - n == want_pad) {
    Result<Bytes, CodecError> out(std::in_place, n / 4 * 3 + (tail == 0 ? 0 : tail - 1));
    if (base64_decode_valid(text, n, groups, out->data())) return out;
  }
  return radix_decode(text, table, 6, 4, padding);
}

std::string hex_encode_with(ByteSpan data, std::string_view digits) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string_view kind_code(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::InvalidCharacter: return "invalid_character";
    case CodecErrorKind::OddLength: return "odd_length";
    case CodecErrorKind::InvalidLength: return "invalid_length";
    case CodecErrorKind::InvalidLastSymbol: return "invalid_last_symbol";
    case CodecErrorKind::InvalidPadding: return "invalid_padding";
  }
  return "invalid_character";
}

std::string hex_encode(ByteSpan data) { return hex_encode_with(data, kHexLower); }
std::string hex_encode_upper(ByteSpan data) { return hex_encode_with(data, kHexUpper); }

Result<Bytes, CodecError> hex_decode(std::string_view text) {
  // Characters are checked before the length so that "0g1" reports the 'g'.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (kHexTable[c] == kBad)
      return unexpected(err(CodecErrorKind::InvalidCharacter, fmt::format("Invalid character {} at position {}", quote_char(c), i), i));
  }
  if (text.size() % 2 != 0) return unexpected(err(CodecErrorKind::OddLength, "Odd number of digits", text.size()));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((kHexTable[static_cast<std::uint8_t>(text[2 * i])] << 4) |
                                       kHexTable[static_cast<std::uint8_t>(text[2 * i + 1])]);
  }
  return out;
}

std::string base64_encode(ByteSpan data) { return base64_encode_with(data, kB64Std, true); }
Result<Bytes, CodecError> base64_decode(std::string_view text) {
  return base64_decode_with(text, kB64StdTable, kB64StdGroups, Padding::Required);
}

std::string base64url_encode_padded(ByteSpan data) { return base64_encode_with(data, kB64Url, true); }
std::string base64url_encode_unpadded(ByteSpan data) { return base64_encode_with(data, kB64Url, false); }
Result<Bytes, CodecError> base64url_decode_padded(std::string_view text) {
  return base64_decode_with(text, kB64UrlTable, kB64UrlGroups, Padding::Required);
}
Result<Bytes, CodecError> base64url_decode_unpadded(std::string_view text) {
  return base64_decode_with(text, kB64UrlTable, kB64UrlGroups, Padding::Forbidden);
}

std::string base32_encode_padded(ByteSpan data, LetterCase letter_case) {
  return radix_encode(data, letter_case == LetterCase::Upper ? kB32Upper : kB32Lower, 5, 8, true);
}
std::string base32_encode_unpadded(ByteSpan data, LetterCase letter_case) {
  return radix_encode(data, letter_case == LetterCase::Upper ? kB32Upper : kB32Lower, 5, 8, false);
}
Result<Bytes, CodecError> base32_decode_padded(std::string_view text) {
  return radix_decode(text, kB32Table, 5, 8, Padding::Required);
}
Result<Bytes, CodecError> base32_decode_unpadded(std::string_view text) {
  return radix_decode(text, kB32Table, 5, 8, Padding::Forbidden);
}

}  // namespace orvim
