#include "orvim-keyring/signer.hpp"

#include <fmt/format.h>

namespace orvim::keyring {

Result<PlatformAttestation, KeyringError> HardwareSigner::attestation_for_challenge(ByteSpan /*challenge*/) const {
  return attestation();
}

Result<void, KeyringError> check_file_name_part(std::string_view what, std::string_view value) {
  // "/" is the only separator: without one the value is a name inside the
  // folder, dots and backslashes included. NUL would cut the name short.
  if (value.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    std::string shown;
    json::append_debug_quoted(value, shown);
    return std::unexpected(KeyringError::make(KeyringErrorKind::InvalidConfiguration,
                                              fmt::format("{} {} must not contain \"/\" or NUL", what, shown)));
  }
  return {};
}

}  // namespace orvim::keyring
