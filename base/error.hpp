// Errors are values across the whole code base.
//
// Every component declares an enumeration of error kinds; each kind has a
// fixed display text (the message users and peers see) and a snake_case kind
// code (what callers branch on and what the host maps to its exception
// classes). A fallible function returns `Result<T, E>`; no exception crosses a
// component boundary.
//
// A component error type is typically a small struct:
//
//   struct StoreError {
//     StoreErrorKind kind;
//     std::string message;                       // the filled display text
//     std::string_view code() const;             // e.g. "not_found"
//   };
//
// `ErrorValue<Kind>` below is that struct, ready to use when a component
// needs nothing more.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvim {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

// A kind plus its filled display text. `Kind` must have a free function
// `std::string_view kind_code(Kind)` found by argument-dependent lookup.
template <class Kind>
struct ErrorValue {
  Kind kind{};
  std::string message;

  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const ErrorValue&, const ErrorValue&) = default;
};

}  // namespace orvim
