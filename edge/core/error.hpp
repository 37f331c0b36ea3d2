// Errors of the edge core: the transport failure every transport reports,
// the inbound verification refusals, and EdgeError, the error of every edge
// operation. Each renders with a fixed text and has a snake_case kind code;
// callers branch on the kind, never on the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"

namespace orvim::edge {

// --- TransportError -------------------------------------------------------
enum class TransportErrorKind : std::uint8_t { Unreachable, Timeout, Config, Io, BodyTooLarge, PeerBlackholed };

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Io;
  std::string text;               // Unreachable, Config, Io; PeerBlackholed reason
  std::uint64_t seconds = 0;      // Timeout
  std::uint64_t size = 0;         // BodyTooLarge
  std::uint64_t limit = 0;        // BodyTooLarge
  Bytes identity_hash;            // PeerBlackholed
  std::optional<std::string> reason;  // PeerBlackholed
  std::optional<std::string> until;   // PeerBlackholed

  static TransportError unreachable(std::string t) { return {TransportErrorKind::Unreachable, std::move(t)}; }
  static TransportError io(std::string t) { return {TransportErrorKind::Io, std::move(t)}; }
  static TransportError config(std::string t) { return {TransportErrorKind::Config, std::move(t)}; }
  static TransportError timeout(std::uint64_t s) {
    TransportError e{TransportErrorKind::Timeout};
    e.seconds = s;
    return e;
  }
  static TransportError body_too_large(std::uint64_t size, std::uint64_t limit) {
    TransportError e{TransportErrorKind::BodyTooLarge};
    e.size = size;
    e.limit = limit;
    return e;
  }

  // "unreachable", "timeout", "config", "io", "body_too_large", "peer_blackholed".
  std::string_view code() const;
  std::string display() const;
  // The variant with its fields, as diagnostics show it: Io("..."),
  // Timeout(30s), BodyTooLarge { size: 1, limit: 2 },
  // PeerBlackholed { identity_hash: [..], reason: None, until: Some("..") }.
  std::string debug() const;
};

// Largest envelope any transport carries.
inline constexpr std::uint64_t kTransportMaxEnvelopeBytes = 8388608;

// --- VerifyFailure --------------------------------------------------------
enum class VerifyFailureKind : std::uint8_t {
  BodyTooLarge,
  SchemaInvalid,
  UnsupportedSchemaVersion,
  Misrouted,
  ReplayDetected,
  UnknownSigningKey,
  SignatureInvalid,
  HybridPendingStrict,
  CanonicalizationFailed,
  SubstrateUnavailable,
  ContentIntegrity,
  // sent_at further from this edge's clock than the envelope's kind allows
  // (the replay window, or the durable lifetime); the text names the signer
  // and the measured offset, so a clock that is off is not taken for a replay.
  ClockOffset,
};

struct VerifyFailure {
  VerifyFailureKind kind = VerifyFailureKind::SchemaInvalid;
  std::string text;        // text payloads; claimed digest of ContentIntegrity
  std::string text2;       // computed digest of ContentIntegrity
  std::uint64_t size = 0;  // BodyTooLarge
  std::uint64_t limit = 0;

  static VerifyFailure of(VerifyFailureKind k, std::string t = {}) { return {k, std::move(t)}; }
  static VerifyFailure body_too_large(std::uint64_t size, std::uint64_t limit) {
    VerifyFailure f{VerifyFailureKind::BodyTooLarge};
    f.size = size;
    f.limit = limit;
    return f;
  }
  // "body_too_large", "schema_invalid", ... "content_integrity", "clock_offset".
  std::string_view code() const;
  std::string display() const;
  friend bool operator==(const VerifyFailure&, const VerifyFailure&) = default;
};

// --- AttestationVerifyError -----------------------------------------------
// Why an announce attestation is refused, in declaration order:
//   Parse             "attestation parse: {}"        the JSON reader's message
//   FieldDecode       "attestation field decode: {}" "{member}: base64: {}" or
//                                                    "{member}: expected {} bytes, got {}"
//   SignatureInvalid  "attestation signature verification failed"
enum class AttestationVerifyErrorKind : std::uint8_t { Parse, FieldDecode, SignatureInvalid };

struct AttestationVerifyError {
  AttestationVerifyErrorKind kind = AttestationVerifyErrorKind::Parse;
  // Parse, FieldDecode: the payload. SignatureInvalid: the verifier's own
  // refusal ("ed25519 verify: {}") for the log, empty for a signature that
  // simply does not verify; not part of the display.
  std::string text;
  // FieldDecode: the member that did not decode.
  std::string member;

  // "attestation_parse", "attestation_field_decode", "attestation_signature_invalid".
  std::string_view code() const;
  std::string display() const;
};

// --- EdgeError ------------------------------------------------------------
enum class EdgeErrorKind : std::uint8_t {
  Verify,
  Transport,
  DestinationUnreachable,
  Persist,
  Config,
  Handler,
  NoHandler,
  DeliveryClassMismatch,
  NoStewards,
  CohortScopeFederationFanOut,
  CohortScopeMandatoryBroadcast,
  CohortScopeRefused,
  CohortScopeViolation,
  TrustShortCircuit,
};

struct EdgeError {
  EdgeErrorKind kind = EdgeErrorKind::Config;
  // The variant's fields, already rendered as the texts its message places
  // (for Verify and Transport, the wrapped error's display).
  std::string a, b, c;
  std::optional<VerifyFailure> verify;     // Verify
  std::optional<TransportError> transport;  // Transport

  static EdgeError config(std::string t) { return {EdgeErrorKind::Config, std::move(t)}; }
  static EdgeError persist(std::string t) { return {EdgeErrorKind::Persist, std::move(t)}; }
  static EdgeError handler(std::string t) { return {EdgeErrorKind::Handler, std::move(t)}; }
  static EdgeError unreachable(std::string t) { return {EdgeErrorKind::DestinationUnreachable, std::move(t)}; }
  static EdgeError from(VerifyFailure f) {
    EdgeError e{EdgeErrorKind::Verify, f.display()};
    e.verify = std::move(f);
    return e;
  }
  static EdgeError from(TransportError t) {
    EdgeError e{EdgeErrorKind::Transport, t.display()};
    e.transport = std::move(t);
    return e;
  }
  static EdgeError of(EdgeErrorKind k, std::string a = {}, std::string b = {}, std::string c = {}) {
    return {k, std::move(a), std::move(b), std::move(c)};
  }

  // "verify", "transport", "destination_unreachable", "persist", "config",
  // "handler", "no_handler", "delivery_class_mismatch", "no_stewards",
  // "cohort_scope_federation_fan_out", "cohort_scope_mandatory_broadcast",
  // "cohort_scope_refused", "cohort_scope_violation", "trust_short_circuit".
  std::string_view code() const;
  std::string display() const;
};

}  // namespace orvim::edge
