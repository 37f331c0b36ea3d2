#include "orvim-keyring/signer.hpp"

#include <fmt/format.h>

namespace orvim::keyring {

Result<PlatformAttestation, KeyringError> HardwareSigner::attestation_for_challenge(ByteSpan /*challenge*/) const {
  // Handing back the plain attestation here would let a verifier believe
  // the record is fresh for its challenge, which it is not.
  return std::unexpected(KeyringError::make(
      KeyringErrorKind::NotSupported,
      fmt::format("attestation_for_challenge: the attestation of {} cannot bind a challenge", to_string(hardware_type()))));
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
