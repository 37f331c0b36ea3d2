// HKDF-SHA256 (RFC 5869) as the protocol core uses it: fixed, small output
// lengths, empty info in every use, a missing salt meaning 32 zero bytes.
#pragma once

#include <cstddef>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace orvim::reticulum {

inline constexpr std::size_t kHkdfMaxLength = 255 * 32;

// hkdf derives `length` bytes. A length above 8160 bytes is a programming
// error of the caller and stops the process with "output length should not
// exceed 255 * hash length".
SecretBytes hkdf(std::size_t length, ByteSpan ikm, ByteSpan salt, ByteSpan info = {});

}  // namespace orvim::reticulum
