// Errors of the analytics (read errors) and of the derived detection store
// (derived errors): a kind with its code, and a message; the display text is
// the kind's template filled with the message.
//
//   read     code                    display
//            read_invalid_argument   "invalid argument: {}"
//            read_invalid_cursor     "invalid cursor: {}"
//            read_backend            "backend: {}"
//            read_scope_refused      "scope refused: {}"
//   derived  derived_invalid_argument                "invalid argument: {}"
//            derived_conflict                        "conflicts with existing row: {}"
//            derived_calibration_version_not_found   "calibration version not found: {}"
//            derived_backend                         "backend: {}"
//            derived_not_implemented                 "not implemented: {}"
//
// The Python boundary logs the display text and raises the code alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "persist/federation/read_scope.hpp"

namespace orvim::persist::analytics {

using federation::ReadError;
using federation::ReadErrorKind;

std::string read_display(const ReadError& e);

// A back-end failure: "{label}: {cause}".
inline ReadError read_backend(std::string_view label, std::string_view cause) {
  return ReadError{ReadErrorKind::Backend, std::string(label) + ": " + std::string(cause)};
}

enum class DerivedErrorKind : std::uint8_t {
  InvalidArgument,
  Conflict,
  CalibrationVersionNotFound,
  Backend,
  NotImplemented,
};

struct DerivedError {
  DerivedErrorKind kind{};
  std::string message;
  std::string_view code() const;
  std::string display() const;
};

inline DerivedError derived_backend(std::string message) {
  return DerivedError{DerivedErrorKind::Backend, std::move(message)};
}

}  // namespace orvim::persist::analytics
