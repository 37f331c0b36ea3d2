// How engine errors become Python exceptions.
//
// Every error family maps one way: a WARN event on the module's target
// (message naming the family, fields `error` = the display text and `kind`
// = the kind code), then ValueError for what the caller caused and
// RuntimeError for back-end, rate-limit, not-implemented and signing
// failures, the bare kind code as the message. The full text only goes to
// the event, a full disk's cause included: callers compare the message as a
// whole. Service errors pick the module's own classes by their whole kind
// code (`service_class`).
//
//   family         event message          classes
//   blob           "blob storage error"   RuntimeError for blob_backend; kind 3 adds ": {inner}"
//   read           "read error"           RuntimeError for read_backend
//   derived        "derived error"        RuntimeError for derived_backend, derived_not_implemented
//   outbound       "outbound error"       RuntimeError for outbound_backend
//   federation     "federation error"     RuntimeError for federation_rate_limited, federation_backend
//   local signer   "local signer error"   message = display text; ValueError for bad input
//
// All mappers run without the interpreter (they only build a PyErrValue).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "persist/blob/error.hpp"
#include "persist/engine/engine_error.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/error.hpp"
#include "persist/queue/outbound.hpp"
#include "persist/stream/fountain_error.hpp"
#include "python/binding/binding.hpp"

namespace orvim::py::persist_mod {

inline constexpr std::string_view kLogTarget = "orvim_persist";

enum class ErrorFamily : std::uint8_t { Blob, Read, Derived, Outbound, Federation, Service };

// family_from_name: "blob", "read", "derived", "outbound", "federation", "service".
std::optional<ErrorFamily> family_from_name(std::string_view name);

// kind_class: the class a kind code of `family` raises (Service: by the
// whole-code list; others: ValueError unless the code is a back-end,
// rate-limit or not-implemented code).
ExcClass kind_class(ErrorFamily family, std::string_view code);

// map_kind: the event (message per family) and the exception for an error
// with `code` and display text `display`.
PyErrValue map_kind(ErrorFamily family, std::string_view code, std::string_view display);

// blob_error_to_pyerr: an attestation-emission failure (kind 3) adds ": {inner}".
PyErrValue blob_error_to_pyerr(const persist::blob::BlobError& e);
// fountain_error_to_pyerr: a warning event "fountain store error" (error,
// kind); refusals (schema, admission, integrity, aggregation metadata) are
// ValueError(kind code), back-end, migration and not-implemented failures
// RuntimeError(full text).
PyErrValue fountain_error_to_pyerr(const persist::stream::FountainStoreError& e);
PyErrValue outbound_error_to_pyerr(const persist::queue::OutboundError& e);
PyErrValue federation_error_to_pyerr(const persist::federation::FederationError& e);
PyErrValue local_signer_error_to_pyerr(const persist::engine::LocalSignerError& e);
PyErrValue engine_error_to_pyerr(const persist::engine::EngineError& e);
// service_kind_to_pyerr: the class by the whole code, the message as given; no event.
PyErrValue service_kind_to_pyerr(std::string_view code, std::string message);

// Shared argument parsers (ValueError with their fixed texts).
// parse_sha256_hex_arg: 64 hex digits -> 32 bytes.
std::string parse_sha256_hex_arg(std::string_view text);
// parse_cohort_arg: "self" 0, "family" 1, "community" 2.
int parse_cohort_arg(std::string_view text);
// parse_record_id_arg: exactly 32 bytes.
void check_record_id_arg(std::string_view bytes);

}  // namespace orvim::py::persist_mod
