#include "orvim-keyring/secure_enclave.hpp"

#include <fmt/format.h>

namespace orvim::keyring {

namespace {
using Err = std::unexpected<KeyringError>;
}

bool secure_enclave_platform::available() { return false; }

Result<void, KeyringError> SecureEnclaveSigner::find_key() const {
  // The keychain lookup: without an enclave or keychain nothing is found.
  return Err(KeyringError::key_not_found(alias_));
}

Result<Bytes, KeyringError> SecureEnclaveSigner::public_key() const {
  if (auto k = find_key(); !k) return Err(k.error());
  return Err(KeyringError::make(KeyringErrorKind::HardwareError, "Failed to extract public key from Secure Enclave key"));
}

Result<Bytes, KeyringError> SecureEnclaveSigner::sign(ByteSpan /*message*/) const {
  if (auto k = find_key(); !k) return Err(k.error());
  return Err(KeyringError::make(KeyringErrorKind::SigningFailed,
                                fmt::format("Secure Enclave signing failed: {}", secure_enclave_platform::kUnavailableText)));
}

Result<PlatformAttestation, KeyringError> SecureEnclaveSigner::attestation() const {
  // An Apple build reports an Ios record with secure_enclave true here; this
  // build has no enclave, and a record claiming one would be false.
  return Err(KeyringError::make(KeyringErrorKind::HardwareNotAvailable,
                                std::string(secure_enclave_platform::kUnavailableText)));
}

Result<void, KeyringError> SecureEnclaveSigner::generate_key() const {
  return Err(KeyringError::make(
      KeyringErrorKind::KeyGenerationFailed,
      fmt::format("SecKeyCreateRandomKey failed: {}", secure_enclave_platform::kUnavailableText)));
}

Result<bool, KeyringError> SecureEnclaveSigner::key_exists() const {
  auto k = find_key();
  if (k) return true;
  if (k.error().kind == KeyringErrorKind::KeyNotFound) return false;
  return Err(k.error());
}

Result<void, KeyringError> SecureEnclaveSigner::delete_key() const {
  // SecItemDelete reports errSecItemNotFound: mapped to KeyNotFound.
  return Err(KeyringError::key_not_found(alias_));
}

}  // namespace orvim::keyring
