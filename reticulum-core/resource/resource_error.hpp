// Errors of resource transfers on links; node events carry them.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvim::reticulum {

// Names every way a resource transfer can fail and gives each failure two fixed texts, a readable
// sentence and the enumerator's own spelling. Both lookups are constexpr switches over the same
// list, so a new error needs an entry here and a case in each of them. The numbers are written
// out, so reordering the list does not change a value. The texts are views of string literals:
// nothing is allocated and a view stays valid for the whole run.
enum class ResourceError : std::uint8_t {
  InvalidAdvertisement = 0,
  InvalidHashmap = 1,
  HashMismatch = 2,
  Timeout = 3,
  Cancelled = 4,
  MaxRetriesExceeded = 5,
  LinkNotActive = 6,
  CompressionUnsupported = 7,
  CompressionFailed = 8,
  DecompressionFailed = 9,
  CryptoError = 10,
  TransferInProgress = 11,
  NoPendingResource = 12,
  InvalidProof = 13,
  InvalidRequest = 14,
  TooLarge = 15,
};

// Has no default label, so a compiler that warns about unhandled enumerators can point out a
// forgotten case.
constexpr std::string_view message(ResourceError e) {
  switch (e) {
    case ResourceError::InvalidAdvertisement: return "invalid resource advertisement";
    case ResourceError::InvalidHashmap: return "invalid resource hashmap";
    case ResourceError::HashMismatch: return "resource hash mismatch";
    case ResourceError::Timeout: return "resource transfer timed out";
    case ResourceError::Cancelled: return "resource transfer cancelled";
    case ResourceError::MaxRetriesExceeded: return "resource max retries exceeded";
    case ResourceError::LinkNotActive: return "link not active for resource transfer";
    case ResourceError::CompressionUnsupported: return "compression not supported";
    case ResourceError::CompressionFailed: return "compression failed";
    case ResourceError::DecompressionFailed: return "decompression failed";
    case ResourceError::CryptoError: return "resource encryption/decryption failed";
    case ResourceError::TransferInProgress: return "resource transfer already in progress";
    case ResourceError::NoPendingResource: return "no pending resource advertisement";
    case ResourceError::InvalidProof: return "invalid resource proof";
    case ResourceError::InvalidRequest: return "invalid resource request";
    case ResourceError::TooLarge: return "resource exceeds size limit";
  }
  // Reached only by a value outside the list, such as 200 cast to the enum, which the uint8_t base
  // permits; it then reads like Cancelled.
  return "resource transfer cancelled";
}

// Returns the identifier itself, so renaming an enumerator means changing its string here by hand.
constexpr std::string_view variant_name(ResourceError e) {
  switch (e) {
    case ResourceError::InvalidAdvertisement: return "InvalidAdvertisement";
    case ResourceError::InvalidHashmap: return "InvalidHashmap";
    case ResourceError::HashMismatch: return "HashMismatch";
    case ResourceError::Timeout: return "Timeout";
    case ResourceError::Cancelled: return "Cancelled";
    case ResourceError::MaxRetriesExceeded: return "MaxRetriesExceeded";
    case ResourceError::LinkNotActive: return "LinkNotActive";
    case ResourceError::CompressionUnsupported: return "CompressionUnsupported";
    case ResourceError::CompressionFailed: return "CompressionFailed";
    case ResourceError::DecompressionFailed: return "DecompressionFailed";
    case ResourceError::CryptoError: return "CryptoError";
    case ResourceError::TransferInProgress: return "TransferInProgress";
    case ResourceError::NoPendingResource: return "NoPendingResource";
    case ResourceError::InvalidProof: return "InvalidProof";
    case ResourceError::InvalidRequest: return "InvalidRequest";
    case ResourceError::TooLarge: return "TooLarge";
  }
  // Same fallback as in message(), so both texts agree on an unlisted value.
  return "Cancelled";
}

}  // namespace orvim::reticulum
