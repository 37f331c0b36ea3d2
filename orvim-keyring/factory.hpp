// The signer factory: turns an alias into the platform's HardwareSigner.
//
// This build has no key hardware (no Secure Enclave, no keychain, no TPM
// binding), so the capabilities are {has_hardware: false, hardware_type:
// SoftwareOnly} and the factory hands out the SoftwareEd25519Signer in the
// keyring directory. Asked for hardware only (`require_hardware`), it
// refuses with NoHardwareModule rather than pass software off as hardware.
//
// Like the Apple factory, it builds the signer only: it neither looks for
// the key nor generates it, so `public_key` and `sign` fail with KeyNotFound
// until `generate_key` has run for the alias.
//
// Keyring directory: $ORVIM_KEYRING_DIR, else $ORVIM_DATA_DIR/keyring (when
// ORVIM_DATA_DIR is not blank), else $XDG_DATA_HOME/orvim/keyring, else
// $HOME/.local/share/orvim/keyring. With ORVIM_DATA_DIR deciding, an alias
// whose key file exists only in the per-user folder (where keys were made
// before ORVIM_DATA_DIR placed the keyring) keeps using it there.
//
// Log targets: orvim_keyring (get_platform_signer) and
// orvim_keyring::platform::factory (create_hardware_signer), info level.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

PlatformCapabilities platform_capabilities();

// The directory described above, before the per-alias fallback. Failure:
// InvalidConfiguration when none of the variables is set.
Result<std::filesystem::path, KeyringError> default_keyring_dir();

// Where the factory keeps `alias`'s key: the folder, and the key files it
// also checked there and did not choose (the per-user file when the
// ORVIM_DATA_DIR keyring wins, the ORVIM_DATA_DIR file when the per-user key
// is kept), so a missing key can be reported with every place searched.
struct KeyringLocation {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> also_looked_in;
};
Result<KeyringLocation, KeyringError> keyring_location_for(std::string_view alias);

// create_hardware_signer(alias, false), after logging the capabilities.
Result<std::shared_ptr<HardwareSigner>, KeyringError> get_platform_signer(std::string_view alias);
// The name the persistence engine knows the same operation by.
inline Result<std::shared_ptr<HardwareSigner>, KeyringError> create_platform_signer(std::string_view alias) {
  return get_platform_signer(alias);
}

// A new signer for `alias` in the folder keyring_location_for chooses.
Result<std::shared_ptr<HardwareSigner>, KeyringError> create_hardware_signer(std::string_view alias,
                                                                             bool require_hardware);
// The same with an explicit keyring directory (tests, hosts with their own layout).
Result<std::shared_ptr<HardwareSigner>, KeyringError> create_hardware_signer_in(const std::filesystem::path& keyring_dir,
                                                                                std::string_view alias,
                                                                                bool require_hardware);

}  // namespace orvim::keyring
