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
// Keyring directory: $ORVIM_KEYRING_DIR, else $XDG_DATA_HOME/orvim/keyring,
// else $HOME/.local/share/orvim/keyring.
//
// Log targets: orvim_keyring (get_platform_signer) and
// orvim_keyring::platform::factory (create_hardware_signer), info level.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "orvim-keyring/signer.hpp"

namespace orvim::keyring {

PlatformCapabilities platform_capabilities();

// The directory described above. Failure: InvalidConfiguration when none
// of the three variables is set.
Result<std::filesystem::path, KeyringError> default_keyring_dir();

// create_hardware_signer(alias, false), after logging the capabilities.
Result<std::shared_ptr<HardwareSigner>, KeyringError> get_platform_signer(std::string_view alias);
// The name the persistence engine knows the same operation by.
inline Result<std::shared_ptr<HardwareSigner>, KeyringError> create_platform_signer(std::string_view alias) {
  return get_platform_signer(alias);
}

// A new signer for `alias` in the default keyring directory.
Result<std::shared_ptr<HardwareSigner>, KeyringError> create_hardware_signer(std::string_view alias,
                                                                             bool require_hardware);
// The same with an explicit keyring directory (tests, hosts with their own layout).
Result<std::shared_ptr<HardwareSigner>, KeyringError> create_hardware_signer_in(const std::filesystem::path& keyring_dir,
                                                                                std::string_view alias,
                                                                                bool require_hardware);

}  // namespace orvim::keyring
