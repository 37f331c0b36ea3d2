// Error texts of the analytics and the derived store; see errors.hpp.
#include "persist/analytics/errors.hpp"

namespace orvim::persist::analytics {

// Maps error kinds of the analytics and the derived store to stable codes and to display texts
// that prefix the stored message.
std::string read_display(const ReadError& e) {
  switch (e.kind) {
    case ReadErrorKind::InvalidArgument: return "invalid argument: " + e.message;
    case ReadErrorKind::InvalidCursor: return "invalid cursor: " + e.message;
    case ReadErrorKind::Backend: return "backend: " + e.message;
    case ReadErrorKind::ScopeRefused: return "scope refused: " + e.message;
  }
  // Reached when kind holds a value outside the enumerators; it is then shown as a back-end
  // failure.
  return "backend: " + e.message;
}

// The views point at string literals, so a returned code stays valid after the error object is
// gone.
std::string_view DerivedError::code() const {
  switch (kind) {
    case DerivedErrorKind::InvalidArgument: return "derived_invalid_argument";
    case DerivedErrorKind::Conflict: return "derived_conflict";
    case DerivedErrorKind::CalibrationVersionNotFound: return "derived_calibration_version_not_found";
    case DerivedErrorKind::Backend: return "derived_backend";
    case DerivedErrorKind::NotImplemented: return "derived_not_implemented";
  }
  return "derived_backend";
}

// Builds a new string on each call; Conflict with message "id 7" gives "conflicts with existing
// row: id 7".
std::string DerivedError::display() const {
  switch (kind) {
    case DerivedErrorKind::InvalidArgument: return "invalid argument: " + message;
    case DerivedErrorKind::Conflict: return "conflicts with existing row: " + message;
    case DerivedErrorKind::CalibrationVersionNotFound: return "calibration version not found: " + message;
    case DerivedErrorKind::Backend: return "backend: " + message;
    case DerivedErrorKind::NotImplemented: return "not implemented: " + message;
  }
  return "backend: " + message;
}

}  // namespace orvim::persist::analytics
