// Error families to Python exceptions; see errors.hpp for the table.
#include "python/orvim_persist/errors.hpp"

#include <array>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace orvim::py::persist_mod {
namespace {

// Services whose "_backend", "_conflict" and "_not_found" codes take the
// module's Transient, Conflict and NotFound classes.
constexpr std::array<std::string_view, 20> kFullServices = {
    "audit",          "tasks",           "secrets",          "tickets",
    "wa_cert",        "incident",        "thoughts",         "sequence",
    "dizadozed",      "orvimgraph",      "occurrence",       "correlations",
    "scheduled_tasks", "deferral_reports", "legacy_migration", "maintenance_locks",
    "feedback_mappings", "creation_ceremonies", "continuity_awareness", "service_token_revocation"};

// The code must be longer than the ending, so a bare "_backend" names no service. "audit_backend"
// has 13 characters and the ending 8, which leaves "audit". `service` is written just on success
// and is a view into `code`, so it must not outlive the code's storage.
bool split_service(std::string_view code, std::string_view ending, std::string_view& service) {
  if (code.size() <= ending.size() || code.substr(code.size() - ending.size()) != ending) return false;
  service = code.substr(0, code.size() - ending.size());
  return true;
}

// Whole-name match by a linear scan. "telemetry" and "maintenance" are not in the list, though
// "maintenance_locks" is, so kind_class tests those two by hand.
bool is_full_service(std::string_view s) {
  for (auto f : kFullServices)
    if (f == s) return true;
  return false;
}

// Service has no text of its own because map_kind emits no event for that family. The return after
// the switch covers a value outside the enumerators.
std::string_view family_event(ErrorFamily f) {
  switch (f) {
    case ErrorFamily::Blob: return "blob storage error";
    case ErrorFamily::Read: return "read error";
    case ErrorFamily::Derived: return "derived error";
    case ErrorFamily::Outbound: return "outbound error";
    case ErrorFamily::Federation: return "federation error";
    case ErrorFamily::Service: return "";
  }
  return "";
}

}  // namespace

// The match is exact and case-sensitive; any other name gives nullopt, which the caller has to
// handle.
std::optional<ErrorFamily> family_from_name(std::string_view name) {
  if (name == "blob") return ErrorFamily::Blob;
  if (name == "read") return ErrorFamily::Read;
  if (name == "derived") return ErrorFamily::Derived;
  if (name == "outbound") return ErrorFamily::Outbound;
  if (name == "federation") return ErrorFamily::Federation;
  if (name == "service") return ErrorFamily::Service;
  return std::nullopt;
}

// Compares whole codes, so a code that is not listed falls to ValueError, or to Permanent in the
// Service family. A new back-end code therefore needs an entry here to raise RuntimeError.
ExcClass kind_class(ErrorFamily family, std::string_view code) {
  switch (family) {
    case ErrorFamily::Blob: return code == "blob_backend" ? ExcClass::RuntimeError : ExcClass::ValueError;
    case ErrorFamily::Read: return code == "read_backend" ? ExcClass::RuntimeError : ExcClass::ValueError;
    case ErrorFamily::Derived:
      return code == "derived_backend" || code == "derived_not_implemented" ? ExcClass::RuntimeError
                                                                            : ExcClass::ValueError;
    case ErrorFamily::Outbound: return code == "outbound_backend" ? ExcClass::RuntimeError : ExcClass::ValueError;
    case ErrorFamily::Federation:
      return code == "federation_rate_limited" || code == "federation_backend" ? ExcClass::RuntimeError
                                                                               : ExcClass::ValueError;
    case ErrorFamily::Service: {
      std::string_view s;
      // "telemetry" counts for back-end and not-found codes and "maintenance" for back-end codes
      // alone: "telemetry_backend" is Transient, but "telemetry_conflict" and
      // "maintenance_not_found" end as Permanent.
      if (split_service(code, "_backend", s) && (is_full_service(s) || s == "telemetry" || s == "maintenance"))
        return ExcClass::Transient;
      if (split_service(code, "_conflict", s) && is_full_service(s)) return ExcClass::Conflict;
      if (split_service(code, "_not_found", s) && (is_full_service(s) || s == "telemetry")) return ExcClass::NotFound;
      return ExcClass::Permanent;
    }
  }
  return ExcClass::RuntimeError;
}

PyErrValue map_kind(ErrorFamily family, std::string_view code, std::string_view display) {
  // The level test comes first so that no fields are built when warnings are off. Service errors
  // skip the event, and their display text is then not recorded here.
  if (family != ErrorFamily::Service && log::enabled(log::Level::Warn)) {
    log::emit(log::Level::Warn, kLogTarget, family_event(family),
              {log::field("error", display), log::field("kind", code)});
  }
  // The message is the bare kind code, whatever the cause (a full disk
  // included): callers compare it as a whole, and the cause is in the event.
  return {kind_class(family, code), std::string(code)};
}

PyErrValue blob_error_to_pyerr(const persist::blob::BlobError& e) {
  PyErrValue v = map_kind(ErrorFamily::Blob, e.code(), e.display());
  // Runs after map_kind, so v.message holds the bare code at this point and the event has already
  // gone out without the suffix. A caller that compares messages as a whole must allow for this
  // one kind.
  if (e.kind == persist::blob::BlobErrorKind::AttestationEmissionFailed) v.message += ": " + e.a;
  return v;
}

// Does not use map_kind, because the RuntimeError cases carry the full text instead of the kind
// code. The event is emitted before the class is chosen, so both outcomes are logged alike.
PyErrValue fountain_error_to_pyerr(const persist::stream::FountainStoreError& e) {
  using V = persist::stream::FountainErrorVariant;
  const std::string text = e.message();
  if (log::enabled(log::Level::Warn))
    log::emit(log::Level::Warn, kLogTarget, "fountain store error",
              {log::field("error", text), log::field("kind", e.kind)});
  switch (e.variant) {
    case V::NotImplemented:
    case V::Backend:
    case V::Migration:
      return {ExcClass::RuntimeError, text};
    // A variant added later lands here and shows the caller its kind code alone, unless it is
    // listed with the RuntimeError cases above.
    default:
      return {ExcClass::ValueError, e.kind};
  }
}

PyErrValue outbound_error_to_pyerr(const persist::queue::OutboundError& e) {
  return map_kind(ErrorFamily::Outbound, e.code(), e.display());
}

PyErrValue federation_error_to_pyerr(const persist::federation::FederationError& e) {
  return map_kind(ErrorFamily::Federation, e.code(), e.message);
}

// Unlike the map_kind families, the exception carries the display text itself, and the event has
// no `kind` field.
PyErrValue local_signer_error_to_pyerr(const persist::engine::LocalSignerError& e) {
  if (log::enabled(log::Level::Warn))
    log::emit(log::Level::Warn, kLogTarget, "local signer error", {log::field("error", e.message)});
  return {e.is_invalid_argument() ? ExcClass::ValueError : ExcClass::RuntimeError, e.message};
}

// Emits no event. Each case returns, so the message is moved out once at most.
PyErrValue engine_error_to_pyerr(const persist::engine::EngineError& e) {
  using K = persist::engine::EngineErrorKind;
  // Messages that can carry a DSN are redacted by the engine; redact again
  // here so no code path can hand a password to an exception.
  std::string msg = log::redact_dsn(e.message);
  switch (e.kind) {
    case K::InvalidArgument: return {ExcClass::ValueError, std::move(msg)};
    case K::Backend: return {ExcClass::RuntimeError, std::move(msg)};
    case K::ConfigMismatch: return {ExcClass::EngineConfigMismatch, std::move(msg)};
    case K::Closed: return {ExcClass::EngineClosed, std::move(msg)};
    case K::UsedAcrossFork: return {ExcClass::EngineUsedAcrossFork, std::move(msg)};
  }
  return {ExcClass::RuntimeError, std::move(msg)};
}

PyErrValue service_kind_to_pyerr(std::string_view code, std::string message) {
  return {kind_class(ErrorFamily::Service, code), std::move(message)};
}

std::string parse_sha256_hex_arg(std::string_view text) {
  auto d = hex_decode(text);
  if (!d) throw_py({ExcClass::ValueError, "sha256 hex decode: " + d.error().message});
  // The length is checked after decoding and reported in bytes: 62 hex digits decode to 31 bytes
  // and give "got 31 bytes". The result is raw binary that may contain zero bytes, so use its size
  // and do not treat it as C text.
  if (d->size() != 32)
    throw_py({ExcClass::ValueError,
              "sha256 must be 32 bytes (64 hex chars), got " + std::to_string(d->size()) + " bytes"});
  return std::string(d->begin(), d->end());
}

// The match is case-sensitive, so "Self" is refused. The refusal quotes the given text, and the
// function has no return after it because throw_py does not come back.
int parse_cohort_arg(std::string_view text) {
  if (text == "self") return 0;
  if (text == "family") return 1;
  if (text == "community") return 2;
  std::string q;
  json::append_debug_quoted(text, q);
  throw_py({ExcClass::ValueError, "unknown cohort " + q + " (expected one of: self | family | community)"});
}

// Counts raw bytes, not hex digits: the 64-character hex form of an id is refused with "got 64".
void check_record_id_arg(std::string_view bytes) {
  if (bytes.size() != 32)
    throw_py({ExcClass::ValueError, "record_id must be exactly 32 bytes, got " + std::to_string(bytes.size())});
}

}  // namespace orvim::py::persist_mod
