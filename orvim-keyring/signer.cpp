#include "orvim-keyring/signer.hpp"

#include <fmt/format.h>

namespace orvim::keyring {

Result<PlatformAttestation, KeyringError> HardwareSigner::attestation_for_challenge(ByteSpan /*challenge*/) const {
  return attestation();
}

Result<void, KeyringError> check_file_name_part(std::string_view what, std::string_view value) {
  if (value.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || value.find("..") != std::string_view::npos) {
    std::string shown;
    json::append_debug_quoted(value, shown);
    return std::unexpected(KeyringError::make(
        KeyringErrorKind::InvalidConfiguration,
        fmt::format("{} {} must not contain a path separator, NUL or \"..\"", what, shown)));
  }
  return {};
}

}  // namespace orvim::keyring
