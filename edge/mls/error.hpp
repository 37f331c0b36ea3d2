// Errors of the group-messaging library: values, never exceptions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvim::mls {

enum class MlsErrorKind {
  Malformed,        // bytes that do not decode as the expected structure
  Crypto,           // a primitive failed (bad key, failed AEAD open, bad signature)
  Unsupported,      // a cipher suite, version or extension this library does not speak
  InvalidState,     // the call does not fit the group's state (wrong epoch, inactive group)
  InvalidArgument,  // a caller-supplied value out of range
};

std::string_view kind_code(MlsErrorKind kind);

using MlsError = ErrorValue<MlsErrorKind>;

inline MlsError mls_error(MlsErrorKind kind, std::string message) { return MlsError{kind, std::move(message)}; }
inline MlsError malformed(std::string what) { return MlsError{MlsErrorKind::Malformed, "malformed " + what}; }

}  // namespace orvim::mls
