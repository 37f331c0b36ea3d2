// Key id derivation (see key_id.hpp).
#include "orvim-crypto/key_id.hpp"

#include <cstdint>

#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::crypto {
namespace {

// Appends the ASCII letters and digits of one character's lower-case mapping
// to the slug, or a separator when the character (after mapping) is anything
// else.
void add_code_point(std::uint32_t cp, std::string& slug) {
  auto separator = [&] {
    if (!slug.empty() && slug.back() != '-') slug.push_back('-');
  };
  if (cp < 0x80) {
    auto c = static_cast<char>(cp);
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
    } else {
      separator();
    }
    return;
  }
  if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE -> "i" U+0307
    slug.push_back('i');
    separator();
    return;
  }
  if (cp == 0x212A) {  // KELVIN SIGN -> "k"
    slug.push_back('k');
    return;
  }
  separator();
}

}  // namespace

std::string derive_key_id(std::string_view alias, ByteSpan pubkey) {
  Sha256Digest digest = sha256(pubkey);
  // 10 base32 characters cover the first 50 bits: 7 bytes are enough.
  std::string hash = base32_encode_unpadded(ByteSpan(digest.data(), 7), LetterCase::Lower).substr(0, 10);

  std::string slug;
  slug.reserve(alias.size() + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(alias.data());
  const auto* end = p + alias.size();
  while (p < end) {
    unsigned char c = *p;
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1Fu;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0Fu;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07u;
      len = 4;
    } else {
      cp = 0xFFFD;  // a stray byte is one non-ASCII character
      len = 1;
    }
    if (len > 1) {
      if (static_cast<std::size_t>(end - p) < len) {
        cp = 0xFFFD;
        len = static_cast<std::size_t>(end - p);
      } else {
        for (std::size_t i = 1; i < len; ++i) {
          if ((p[i] & 0xC0) != 0x80) {
            cp = 0xFFFD;
            len = i;
            break;
          }
          cp = (cp << 6) | (p[i] & 0x3Fu);
        }
      }
    }
    add_code_point(cp, slug);
    p += len;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();

  if (slug.empty()) return "id-" + hash;
  slug.push_back('-');
  slug += hash;
  return slug;
}

}  // namespace orvim::crypto
