#include "orvim-keyring/keyring_error.hpp"

namespace orvim::keyring {

namespace {

struct KindInfo {
  std::string_view name, code, prefix;
  bool carries_detail;
};

constexpr KindInfo kKinds[] = {
    {"NoHardwareModule", "no_hardware_module", "No hardware security module available on this platform", false},
    {"HardwareNotAvailable", "hardware_not_available", "Hardware not available: ", true},
    {"KeyNotFound", "key_not_found", "Key not found: ", true},
    {"KeyAlreadyExists", "key_already_exists", "Key already exists: ", true},
    {"KeyGenerationFailed", "key_generation_failed", "Key generation failed: ", true},
    {"SigningFailed", "signing_failed", "Signing failed: ", true},
    {"AttestationFailed", "attestation_failed", "Attestation failed: ", true},
    {"AuthenticationRequired", "authentication_required", "User authentication required", false},
    {"AuthenticationFailed", "authentication_failed", "User authentication failed", false},
    {"HardwareError", "hardware_error", "Hardware security error: ", true},
    {"PlatformError", "platform_error", "Platform error: ", true},
    {"SerializationError", "serialization_error", "Serialization error: ", true},
    {"InvalidConfiguration", "invalid_configuration", "Invalid configuration: ", true},
    {"NotSupported", "not_supported", "Operation not supported: ", true},
    {"InitializationFailed", "initialization_failed", "Initialization failed: ", true},
    {"InvalidKey", "invalid_key", "Invalid key: ", true},
    {"StorageFailed", "storage_failed", "Storage failed: ", true},
    {"OperationFailed", "operation_failed", "Operation failed: ", true},
};

const KindInfo& info(KeyringErrorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return kKinds[i < std::size(kKinds) ? i : std::size(kKinds) - 1];
}

}  // namespace

std::string_view kind_code(KeyringErrorKind kind) { return info(kind).code; }
std::string_view kind_name(KeyringErrorKind kind) { return info(kind).name; }

std::string KeyringError::message() const {
  const auto& i = info(kind);
  std::string out(i.prefix);
  if (i.carries_detail) out += detail;
  return out;
}

}  // namespace orvim::keyring
