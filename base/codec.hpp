// Text encodings of byte strings: hexadecimal, base64 (RFC 4648 section 4),
// base64url (section 5) and base32 (section 6).
//
// Every decoder is strict: exactly one text decodes to a given byte string,
// so anything that decodes re-encodes to the same text (modulo the letter
// case the decoder accepts). In particular the base64 decoders refuse
//   1. a wrong alphabet, whitespace or any byte outside the alphabet,
//   2. missing, surplus or misplaced "=" (or any "=" in the unpadded forms),
//   3. non-zero bits in the last symbol that do not reach a full byte.
// A failure names what was wrong and where, with the texts callers put into
// their own messages ("... base64 decode: {}").
//
// | encoding    | alphabet                | padding        | decode letter case |
// |-------------|-------------------------|----------------|--------------------|
// | hex         | 0-9 a-f (or A-F)        | none           | either             |
// | base64      | A-Z a-z 0-9 + /         | "=" required   | exact              |
// | base64url   | A-Z a-z 0-9 - _         | "=" or none    | exact              |
// | base32      | A-Z 2-7 (or a-z)        | "=" or none    | either             |
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace orvim {

enum class CodecErrorKind {
  InvalidCharacter,   // a byte outside the alphabet (whitespace included)
  OddLength,          // hex text with an odd number of digits
  InvalidLength,      // a text length no encoding produces
  InvalidLastSymbol,  // the last symbol carries non-zero surplus bits
  InvalidPadding,     // missing, surplus or misplaced padding
};

// "invalid_character", "odd_length", "invalid_length", "invalid_last_symbol",
// "invalid_padding".
std::string_view kind_code(CodecErrorKind kind);

struct CodecError {
  CodecErrorKind kind{};
  std::string message;  // e.g. "Invalid symbol 32, offset 4."
  std::size_t offset = 0;  // byte offset of the offending input, where one exists

  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

// --- hexadecimal ---
std::string hex_encode(ByteSpan data);        // lower case
std::string hex_encode_upper(ByteSpan data);  // upper case
// Accepts digits of either case. Errors: "Odd number of digits",
// "Invalid character 'g' at position 3".
Result<Bytes, CodecError> hex_decode(std::string_view text);

// --- base64, standard alphabet, "=" padding required ---
std::string base64_encode(ByteSpan data);
// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length.",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding."
Result<Bytes, CodecError> base64_decode(std::string_view text);

// --- base64url: "-" and "_" in place of "+" and "/" ---
std::string base64url_encode_padded(ByteSpan data);
std::string base64url_encode_unpadded(ByteSpan data);
// The padded decoder requires canonical padding; the unpadded decoder
// refuses any "=".
Result<Bytes, CodecError> base64url_decode_padded(std::string_view text);
Result<Bytes, CodecError> base64url_decode_unpadded(std::string_view text);

// --- base32, RFC 4648 alphabet ---
enum class LetterCase { Upper, Lower };
std::string base32_encode_padded(ByteSpan data, LetterCase letter_case = LetterCase::Upper);
std::string base32_encode_unpadded(ByteSpan data, LetterCase letter_case = LetterCase::Upper);
// Both accept letters of either case. The padded form requires canonical
// padding, the unpadded form refuses any "=".
Result<Bytes, CodecError> base32_decode_padded(std::string_view text);
Result<Bytes, CodecError> base32_decode_unpadded(std::string_view text);

}  // namespace orvim
