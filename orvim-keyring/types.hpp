// What a signer says about where its key lives: the hardware kind, the
// storage descriptor, and the platform's capability summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvim::keyring {

// Codes 1 to 13 in this order; there is no value 0.
enum class HardwareType : std::uint8_t {
  AndroidKeystore = 1,
  AndroidStrongbox,
  IosSecureEnclave,
  TpmDiscrete,
  TpmFirmware,
  IntelSgx,
  SoftwareOnly,
  AwsCloudHsm,
  AzureHsm,
  GcpCloudHsm,
  YubiHsm,
  MacOsSecureEnclave,
  ExternalSecureElement,
};
// The value's name, as logs write it ("SoftwareOnly").
std::string_view to_string(HardwareType t);

enum class OsKeyringScope : std::uint8_t { User, System, Unknown };
std::string_view to_string(OsKeyringScope s);

// Where a signer's key material lives.
struct HardwareStorage {
  HardwareType hardware_type{};
  std::optional<std::filesystem::path> blob_path;  // a wrapped-key file, when the hardware keeps one on disk
  friend bool operator==(const HardwareStorage&, const HardwareStorage&) = default;
};
struct SoftwareFileStorage {
  std::filesystem::path path;
  friend bool operator==(const SoftwareFileStorage&, const SoftwareFileStorage&) = default;
};
struct SoftwareOsKeyringStorage {
  std::string backend;
  OsKeyringScope scope{};
  friend bool operator==(const SoftwareOsKeyringStorage&, const SoftwareOsKeyringStorage&) = default;
};
struct InMemoryStorage {
  friend bool operator==(const InMemoryStorage&, const InMemoryStorage&) = default;
};

struct StorageDescriptor {
  std::variant<HardwareStorage, SoftwareFileStorage, SoftwareOsKeyringStorage, InMemoryStorage> value;

  // True exactly for the Hardware variant.
  bool is_hardware_backed() const { return std::holds_alternative<HardwareStorage>(value); }
  // Hardware's blob_path (when present) or SoftwareFile's path; else none.
  std::optional<std::filesystem::path> disk_path() const;
  // Debug form, as logs write it:
  //   Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }
  //   SoftwareFile { path: "/var/lib/orvim/k.key" }
  //   SoftwareOsKeyring { backend: "secret-service", scope: User }
  //   InMemory
  std::string debug() const;

  friend bool operator==(const StorageDescriptor&, const StorageDescriptor&) = default;
};

// The platform's fixed description of its key hardware.
struct PlatformCapabilities {
  bool has_hardware = false;
  HardwareType hardware_type = HardwareType::SoftwareOnly;
};

}  // namespace orvim::keyring
