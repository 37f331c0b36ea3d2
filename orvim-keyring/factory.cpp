#include "orvim-keyring/factory.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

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

// ORVIM_DATA_DIR counts only when it holds more than blanks, as everywhere
// else the engine reads it.
const char* data_dir_env() {
  const char* v = env("ORVIM_DATA_DIR");
  if (v == nullptr) return nullptr;
  for (const char* c = v; *c != '\0'; ++c)
    if (std::string_view(" \t\n\r\v\f").find(*c) == std::string_view::npos) return v;
  return nullptr;
}

// The per-user default, which was the keyring's only default location before
// ORVIM_DATA_DIR moved it.
std::optional<std::filesystem::path> user_keyring_dir() {
  if (const char* d = env("XDG_DATA_HOME")) return std::filesystem::path(d) / "orvim" / "keyring";
  if (const char* d = env("HOME")) return std::filesystem::path(d) / ".local" / "share" / "orvim" / "keyring";
  return std::nullopt;
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}
}  // namespace

PlatformCapabilities platform_capabilities() {
  if (secure_enclave_platform::available()) return {true, HardwareType::MacOsSecureEnclave};
  return {false, HardwareType::SoftwareOnly};
}

Result<std::filesystem::path, KeyringError> default_keyring_dir() {
  if (const char* d = env("ORVIM_KEYRING_DIR")) return std::filesystem::path(d);
  if (const char* d = data_dir_env()) return std::filesystem::path(d) / "keyring";
  if (auto d = user_keyring_dir()) return *d;
  return Err(KeyringError::make(KeyringErrorKind::InvalidConfiguration,
                                "no keyring directory: set ORVIM_KEYRING_DIR, ORVIM_DATA_DIR, XDG_DATA_HOME or HOME"));
}

Result<KeyringLocation, KeyringError> keyring_location_for(std::string_view alias) {
  auto dir = default_keyring_dir();
  if (!dir) return Err(dir.error());
  KeyringLocation loc{*dir, {}};
  if (env("ORVIM_KEYRING_DIR") != nullptr || data_dir_env() == nullptr) return loc;
  const auto old_dir = user_keyring_dir();
  if (!old_dir || *old_dir == *dir || !check_file_name_part("alias", alias)) return loc;
  // A key made before ORVIM_DATA_DIR placed the keyring is used where it
  // is: it is the node's identity, and moving it (perhaps across file
  // systems, perhaps while another process signs with it) risks losing it
  // or splitting it into two copies. A key that exists in the new folder
  // wins; a new key is created in the new folder.
  const std::string name = SoftwareEd25519Signer::key_file_name(alias);
  if (!file_exists(*dir / name) && file_exists(*old_dir / name)) {
    ORVIM_LOG(Warn, kFactoryTarget,
              "keyring key found only in the former default folder; using it there (move it to the ORVIM_DATA_DIR "
              "keyring to keep it with the data)",
              field("alias", alias), field("path", (*old_dir / name).string()),
              field("preferred_path", (*dir / name).string()));
    return KeyringLocation{*old_dir, {*dir / name}};
  }
  loc.also_looked_in.push_back(*old_dir / name);
  return loc;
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
  auto loc = keyring_location_for(alias);
  if (!loc) return Err(loc.error());
  auto signer = create_hardware_signer_in(loc->dir, alias, require_hardware);
  if (signer && !loc->also_looked_in.empty()) {
    if (auto sw = std::dynamic_pointer_cast<SoftwareEd25519Signer>(*signer)) sw->set_also_looked_in(loc->also_looked_in);
  }
  return signer;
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
