// Key ids: the short, readable, stable name of a federation key.
//
//   key_id = slug "-" hash        (slug not empty)
//          = "id-" hash           (slug empty)
//   hash   = first 10 characters of lower-case RFC 4648 base32 of
//            SHA-256(pubkey), i.e. the digest's first 50 bits
//   slug   = the alias lower-cased (full Unicode lower-case mapping); ASCII
//            letters and digits kept, every run of other characters turned
//            into one "-", no "-" at either end; never cut
//
// Two sides holding the same alias and public key must form byte-identical
// ids, so every rule is exact. Only two non-ASCII characters lower-case to
// something holding an ASCII letter: U+0130 -> "i" U+0307 and U+212A -> "k".
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace orvim::crypto {

// derive_key_id forms the key id of `pubkey` (hashed as given, any length)
// under `alias` (any UTF-8 text, possibly empty). Pure and infallible.
std::string derive_key_id(std::string_view alias, ByteSpan pubkey);

}  // namespace orvim::crypto
