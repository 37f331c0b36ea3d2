#include "orvim-keyring/factory.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "orvim-keyring/secure_enclave.hpp"
#include "orvim-keyring/software_signer.hpp"

namespace orvim::keyring {

namespace {
using Err = std::unexpected<KeyringError>;
constexpr std::string_view kFactoryTarget = "orvim_keyring::platform::factory";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}
}  // namespace

PlatformCapabilities platform_capabilities() {
  if (secure_enclave_platform::available()) return {true, HardwareType::MacOsSecureEnclave};
  return {false, HardwareType::SoftwareOnly};
}

Result<std::filesystem::path, KeyringError> default_keyring_dir() {
  if (const char* d = env("ORVIM_KEYRING_DIR")) return std::filesystem::path(d);
  if (const char* d = env("XDG_DATA_HOME")) return std::filesystem::path(d) / "orvim" / "keyring";
  if (const char* d = env("HOME")) return std::filesystem::path(d) / ".local" / "share" / "orvim" / "keyring";
  return Err(KeyringError::make(KeyringErrorKind::InvalidConfiguration,
                                "no keyring directory: set ORVIM_KEYRING_DIR, XDG_DATA_HOME or HOME"));
}

Result<std::shared_ptr<HardwareSigner>, KeyringError> get_platform_signer(std::string_view alias) {
  const auto caps = platform_capabilities();
  ORVIM_LOG(Info, "orvim_keyring", "Platform signer: detected capabilities",
            field("hardware_type", to_string(caps.hardware_type)), field("has_hardware", caps.has_hardware));
  ORVIM_LOG(Info, "orvim_keyring", fmt::format("Platform signer: attempting hardware signer (alias={})", alias));
  return create_hardware_signer(alias, false);
}

Result<std::shared_ptr<HardwareSigner>, KeyringError> create_hardware_signer(std::string_view alias,
                                                                             bool require_hardware) {
  auto dir = default_keyring_dir();
  if (!dir) return Err(dir.error());
  return create_hardware_signer_in(*dir, alias, require_hardware);
}

Result<std::shared_ptr<HardwareSigner>, KeyringError> create_hardware_signer_in(const std::filesystem::path& keyring_dir,
                                                                                std::string_view alias,
                                                                                bool require_hardware) {
  const auto caps = platform_capabilities();
  ORVIM_LOG(Info, kFactoryTarget, "create_hardware_signer: starting",
            field("hardware_type", to_string(caps.hardware_type)), field("has_hardware", caps.has_hardware),
            field("require_hardware", require_hardware));
  std::shared_ptr<HardwareSigner> signer;
  if (caps.has_hardware) {
    signer = std::make_shared<SecureEnclaveSigner>(std::string(alias));
    ORVIM_LOG(Info, kFactoryTarget, "Using Secure Enclave signer on macOS");
  } else {
    if (require_hardware) return Err(KeyringError::make(KeyringErrorKind::NoHardwareModule));
    auto sw = SoftwareEd25519Signer::create(keyring_dir, std::string(alias));
    if (!sw) return Err(sw.error());
    signer = std::move(*sw);
    ORVIM_LOG(Info, kFactoryTarget, "Using software Ed25519 signer (no key hardware on this platform)");
  }
  const StorageDescriptor d = signer->storage_descriptor();
  if (log::enabled(log::Level::Info)) {
    const auto path = d.disk_path();
    const std::string hw =
        std::holds_alternative<HardwareStorage>(d.value)
            ? std::string(to_string(std::get<HardwareStorage>(d.value).hardware_type))
            : std::string(to_string(signer->hardware_type()));
    ORVIM_LOG(Info, kFactoryTarget, "create_hardware_signer: storage descriptor declared", field("alias", alias),
              field("hardware_type", hw), field("descriptor", d.debug()),
              field("is_hardware_backed", d.is_hardware_backed()),
              field("disk_path", path ? path->string() : std::string("None")));
  }
  return signer;
}

}  // namespace orvim::keyring
