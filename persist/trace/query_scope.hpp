// The read scope and read errors of the trace queries: the lens reads share
// the caller admission (federation/read_scope.hpp), the scope predicate
// (store/scope_bind) and the cache digests (analytics/scope.hpp) with every
// other scoped read; named here for the trace code, with the builders of the
// paged reads' refusals.
#pragma once

#include <string>

#include "persist/analytics/errors.hpp"
#include "persist/analytics/scope.hpp"
#include "persist/federation/read_scope.hpp"

namespace orvim::persist::trace {

using federation::CallerScope;
using federation::ReadError;
using federation::ReadErrorKind;

using analytics::cache_key_digest;
using analytics::read_display;
using analytics::scope_cache_digest;

inline ReadError read_invalid_argument(std::string message) {
  return ReadError{ReadErrorKind::InvalidArgument, std::move(message)};
}
inline ReadError read_invalid_cursor(std::string message) {
  return ReadError{ReadErrorKind::InvalidCursor, std::move(message)};
}
inline ReadError read_backend(std::string message) { return ReadError{ReadErrorKind::Backend, std::move(message)}; }

}  // namespace orvim::persist::trace
