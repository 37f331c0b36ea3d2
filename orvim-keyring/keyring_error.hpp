// The key-storage library's error: one kind per failure, each with a fixed
// display prefix. Callers branch on `kind`, never on the text (the
// transport-identity keystore, for one, reads KeyNotFound as "nothing
// stored yet").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvim::keyring {

// Declaration order is part of the contract (hosts map the index).
enum class KeyringErrorKind : std::uint8_t {
  NoHardwareModule,        // "No hardware security module available on this platform"
  HardwareNotAvailable,    // "Hardware not available: {}"
  KeyNotFound,             // "Key not found: {}"  (the missing key's name)
  KeyAlreadyExists,        // "Key already exists: {}"
  KeyGenerationFailed,     // "Key generation failed: {}"
  SigningFailed,           // "Signing failed: {}"
  AttestationFailed,       // "Attestation failed: {}"
  AuthenticationRequired,  // "User authentication required"
  AuthenticationFailed,    // "User authentication failed"
  HardwareError,           // "Hardware security error: {}"
  PlatformError,           // "Platform error: {}"
  SerializationError,      // "Serialization error: {}"
  InvalidConfiguration,    // "Invalid configuration: {}"
  NotSupported,            // "Operation not supported: {}"
  InitializationFailed,    // "Initialization failed: {}"
  InvalidKey,              // "Invalid key: {}"
  StorageFailed,           // "Storage failed: {}"
  OperationFailed,         // "Operation failed: {}"
};

// snake_case kind code: "no_hardware_module" ... "operation_failed".
std::string_view kind_code(KeyringErrorKind kind);
// The variant name: "NoHardwareModule" ... "OperationFailed".
std::string_view kind_name(KeyringErrorKind kind);

struct KeyringError {
  KeyringErrorKind kind{};
  // The detail text; unused by the three kinds that carry nothing.
  std::string detail;

  // Display form: the kind's prefix followed by the detail.
  std::string message() const;
  std::string_view code() const { return kind_code(kind); }

  static KeyringError make(KeyringErrorKind kind, std::string detail = {}) { return {kind, std::move(detail)}; }
  static KeyringError key_not_found(std::string name) { return {KeyringErrorKind::KeyNotFound, std::move(name)}; }
  static KeyringError storage_failed(std::string text) { return {KeyringErrorKind::StorageFailed, std::move(text)}; }

  friend bool operator==(const KeyringError&, const KeyringError&) = default;
};

}  // namespace orvim::keyring
