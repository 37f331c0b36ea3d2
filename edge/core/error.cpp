// Texts and kind codes of the edge core's errors.
#include "edge/core/error.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace orvim::edge {

namespace {
// The debug form of an optional text: None, or Some("...") with quotes,
// backslashes and control characters escaped, so a reason stored by an
// operator (a line end in it included) stays one line inside the message.
std::string debug_option(const std::optional<std::string>& v) {
  // An absent text and an empty one stay apart: None against Some("").
  if (!v) return "None";
  std::string out = "Some(";
  json::append_debug_quoted(*v, out);
  return out + ")";
}

// The bytes as a bracketed decimal list, "[1, 2, 3]".
template <typename Bytes>
std::string byte_list(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before every element but the first, so an empty list gives "[]" and one
    // byte gives "[7]".
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}
}  // namespace

std::string_view TransportError::code() const {
  // Indexed by the enumerator's value, so the entries must follow the order of TransportErrorKind:
  // Io is 3 and gives "io". A kind added to the enum needs its entry at the same place; the lookup
  // has no range check.
  static constexpr std::string_view kCodes[] = {"unreachable", "timeout",        "config",
                                                "io",          "body_too_large", "peer_blackholed"};
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string TransportError::display() const {
  // Each case reads only the members its kind uses; the others hold their defaults. There is no
  // default label, so a compiler that warns about unhandled enumerators can point out a kind added
  // without a text.
  switch (kind) {
    case TransportErrorKind::Unreachable:
      return fmt::format("destination unreachable: {}", text);
    case TransportErrorKind::Timeout:
      return fmt::format("transport timeout after {}s", seconds);
    case TransportErrorKind::Config:
      return fmt::format("transport configuration error: {}", text);
    case TransportErrorKind::Io:
      return fmt::format("transport-level i/o error: {}", text);
    case TransportErrorKind::BodyTooLarge:
      // The actual size comes first, then the limit: body_too_large(9000000, 8388608) gives
      // "envelope too large: 9000000 bytes > 8388608".
      return fmt::format("envelope too large: {} bytes > {}", size, limit);
    case TransportErrorKind::PeerBlackholed:
      // The reason shown is the optional member, not text. With bytes 1 and 2, no reason and no
      // end, the message ends "identity_hash=[1, 2] reason=None until=None".
      return fmt::format("peer blackholed: identity_hash={} reason={} until={}", byte_list(identity_hash),
                         debug_option(reason), debug_option(until));
  }
  return {};
}

std::string TransportError::debug() const {
  // Free text is quoted and escaped here, unlike in display, so a quote or line end inside it
  // cannot be mistaken for the end of the value.
  const auto quoted = [](const std::string& t) { return json::debug_quoted(t); };
  switch (kind) {
    case TransportErrorKind::Unreachable:
      return "Unreachable(" + quoted(text) + ")";
    case TransportErrorKind::Timeout:
      return fmt::format("Timeout({}s)", seconds);
    case TransportErrorKind::Config:
      return "Config(" + quoted(text) + ")";
    case TransportErrorKind::Io:
      return "Io(" + quoted(text) + ")";
    case TransportErrorKind::BodyTooLarge:
      // Doubled braces are how fmt prints a single literal brace; the single pairs are the
      // placeholders.
      return fmt::format("BodyTooLarge {{ size: {}, limit: {} }}", size, limit);
    case TransportErrorKind::PeerBlackholed:
      return fmt::format("PeerBlackholed {{ identity_hash: {}, reason: {}, until: {} }}", byte_list(identity_hash),
                         debug_option(reason), debug_option(until));
  }
  return {};
}

std::string_view VerifyFailure::code() const {
  // Twelve entries in the order of VerifyFailureKind. The enum's comment on ClockOffset does not
  // make it special: it is simply the last value, 11, and takes the last entry.
  static constexpr std::string_view kCodes[] = {
      "body_too_large",     "schema_invalid",        "unsupported_schema_version", "misrouted",
      "replay_detected",    "unknown_signing_key",   "signature_invalid",          "hybrid_pending_strict",
      "canonicalization_failed", "substrate_unavailable", "content_integrity",
      "clock_offset"};
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string_view AttestationVerifyError::code() const {
  // Same rule as the other code tables: the entry's place is the enumerator's value.
  static constexpr std::string_view kCodes[] = {"attestation_parse", "attestation_field_decode",
                                                "attestation_signature_invalid"};
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string AttestationVerifyError::display() const {
  switch (kind) {
    case AttestationVerifyErrorKind::Parse:
      return fmt::format("attestation parse: {}", text);
    case AttestationVerifyErrorKind::FieldDecode:
      return fmt::format("attestation field decode: {}", text);
    case AttestationVerifyErrorKind::SignatureInvalid:
      // Fixed wording: whatever text holds for this kind is left out, so a caller that wants it
      // must read the member itself.
      return "attestation signature verification failed";
  }
  return {};
}

std::string VerifyFailure::display() const {
  switch (kind) {
    case VerifyFailureKind::BodyTooLarge:
      return fmt::format("body too large: {} > {}", size, limit);
    case VerifyFailureKind::SchemaInvalid:
      return fmt::format("schema invalid: {}", text);
    case VerifyFailureKind::UnsupportedSchemaVersion:
      return fmt::format("unsupported schema version: {}", text);
    case VerifyFailureKind::Misrouted:
      // Misrouted, ReplayDetected and HybridPendingStrict print a fixed sentence. A text given to
      // VerifyFailure::of with one of these kinds is kept in the struct but does not show here.
      return "misrouted: destination_key_id mismatch";
    case VerifyFailureKind::ReplayDetected:
      return "replay detected within window";
    case VerifyFailureKind::UnknownSigningKey:
      return fmt::format("unknown signing key: {}", text);
    case VerifyFailureKind::SignatureInvalid:
      return fmt::format("signature verification failed: {}", text);
    case VerifyFailureKind::HybridPendingStrict:
      return "hybrid-pending under strict policy";
    case VerifyFailureKind::CanonicalizationFailed:
      return fmt::format("canonicalization failed: {}", text);
    case VerifyFailureKind::SubstrateUnavailable:
      return fmt::format("verify substrate unavailable: {}", text);
    case VerifyFailureKind::ContentIntegrity:
      // The order matters: text is the digest that was claimed, text2 the one computed from the
      // bytes. Swapped, the message would still read well but blame the wrong value.
      return fmt::format("content integrity check failed: claimed_sha256={} but sha256(bytes)={}", text, text2);
    case VerifyFailureKind::ClockOffset:
      return fmt::format("sent_at outside the accepted time: {}", text);
  }
  return {};
}

std::string_view EdgeError::code() const {
  // Gives the outer kind only. An EdgeError made from a transport timeout has the code
  // "transport"; the finer code "timeout" has to be asked of the transport member.
  static constexpr std::string_view kCodes[] = {"verify",
                                                "transport",
                                                "destination_unreachable",
                                                "persist",
                                                "config",
                                                "handler",
                                                "no_handler",
                                                "delivery_class_mismatch",
                                                "no_stewards",
                                                "cohort_scope_federation_fan_out",
                                                "cohort_scope_mandatory_broadcast",
                                                "cohort_scope_refused",
                                                "cohort_scope_violation",
                                                "trust_short_circuit"};
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string EdgeError::display() const {
  // Only a, b and c are used, never the wrapped verify or transport error, whose display was
  // already stored in a by from(). A timeout of 30 seconds thus becomes "transport error:
  // transport timeout after 30s". Changing the wrapped error afterwards does not change this
  // message.
  switch (kind) {
    case EdgeErrorKind::Verify:
      return fmt::format("verify error: {}", a);
    case EdgeErrorKind::Transport:
      return fmt::format("transport error: {}", a);
    case EdgeErrorKind::DestinationUnreachable:
      // Reads like a transport failure of kind Unreachable but is a separate kind: one built by
      // unreachable("x") shows "destination unreachable: x", while a wrapped transport error shows
      // "transport error: destination unreachable: x".
      return fmt::format("destination unreachable: {}", a);
    case EdgeErrorKind::Persist:
      return fmt::format("persist error: {}", a);
    case EdgeErrorKind::Config:
      return fmt::format("config error: {}", a);
    case EdgeErrorKind::Handler:
      return fmt::format("handler error: {}", a);
    case EdgeErrorKind::NoHandler:
      return fmt::format("no handler registered for message type: {}", a);
    case EdgeErrorKind::DeliveryClassMismatch:
      // Here a is the message type, b the declared class and c the class of the call; of() must be
      // given them in this order.
      return fmt::format("delivery class mismatch: {} declared {} but called as {}", a, b, c);
    case EdgeErrorKind::NoStewards:
      return fmt::format(
          "no stewards registered for FederationPriority::{} (federation_keys directory has zero "
          "identity_type=\"steward\" rows)",
          a);
    case EdgeErrorKind::CohortScopeFederationFanOut:
      return fmt::format(
          "cohort_scope {} refused on federation-class fan-out (locality variants MUST NOT cross federation "
          "hops; ORVIMEdge#48-A)",
          a);
    case EdgeErrorKind::CohortScopeMandatoryBroadcast:
      return fmt::format(
          "cohort_scope {} refused on mandatory broadcast (locality variants MUST NOT broadcast "
          "federation-wide; ORVIMEdge#48-A)",
          a);
    case EdgeErrorKind::CohortScopeRefused:
      // What a holds depends on the kind: the scope in this and the two cases above, but the
      // sender in the two below. Code that builds these errors has to follow the placeholders of
      // the matching case.
      return fmt::format("cohort_scope {} refused: recipient {} is not authorized for this scope (ORVIMEdge#48-A)",
                         a, b);
    case EdgeErrorKind::CohortScopeViolation:
      return fmt::format("cohort_scope violation: sender {} claimed {} but directory records {} (ORVIMEdge#48-A)", a,
                         b, c);
    case EdgeErrorKind::TrustShortCircuit:
      // The score and the threshold arrive as finished texts, so their number format is decided
      // where the error is built.
      return fmt::format("trust short-circuit: sender {} scored {} below threshold {} (ORVIMEdge#48-B)", a, b, c);
  }
  // Reached only if kind holds a value outside the enum; the result is then an empty text.
  return {};
}

}  // namespace orvim::edge
