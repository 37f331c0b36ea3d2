// Texts of the federation directory's errors. Each factory fills the fixed
// message of its kind; nothing else builds a FederationError message.
#include "persist/federation/error.hpp"
#include "persist/federation/error_debug.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/json.hpp"

namespace orvim::persist::federation {

namespace {

// Joins the parts in order without separators. Callers pass temporaries such as num(n) as views;
// these live until the end of the full expression that contains the call, so they are valid here,
// but the views must not be kept beyond it.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// Common end of the factories below. The debug fields are stored without the variant name, which
// debug_form puts in front later. The nested scope and witness errors are not set here; the two
// factories that have one add it afterwards.
FederationError make(FederationErrorKind kind, std::string message, std::string debug_fields) {
  FederationError e;
  e.kind = kind;
  e.message = std::move(message);
  e.debug_fields = std::move(debug_fields);
  return e;
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// A float as debug output shows it: whole numbers keep a ".0", very large
// and very small magnitudes take the exponent form (1e20, 1e-7).
std::string debug_float(double v) {
  // Settled before the formatting because to_chars may write a sign for a NaN, and the ".0" rule
  // below must not touch "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double a = std::fabs(v);
  // Large enough for any double in shortest form; in the fixed branch the bounds below keep the
  // text far shorter still.
  char buf[400];
  // Zero is named apart because it lies below the lower bound. 0.0001 stays in fixed form, while
  // 0.00005 goes on to the exponent form and ends as "5e-5".
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // A whole number comes out of to_chars without a point, so 3 becomes "3.0"; 0.25 already has
    // one and is left alone. Negative zero gives "-0.0".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  // "1e+20" -> "1e20", "1e-07" -> "1e-7"
  const auto e = out.find('e');
  std::string exp = out.substr(e + 1);
  // The sign has to be read before the next step strips it. For "1e-07" the exponent text is
  // "-07", then "07", then "7", and the minus is put back when the parts are joined.
  const bool negative = exp.front() == '-';
  exp.erase(0, exp.find_first_not_of("+-"));
  // The minimum keeps at least one digit: should the search find nothing but zeros, its npos
  // result is cut down to the last position.
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return out.substr(0, e + 1) + (negative ? "-" : "") + exp;
}

// The fields of a variant as debug output shows them: one unnamed text as
// ("text"), named fields as { name: value, ... } in declaration order.
class Fields {
 public:
  // Like the other appenders it returns the object itself, so a whole variant can be built in one
  // expression on a temporary. The order of the calls is the order in the output. Text is quoted
  // through the JSON helper, whereas numbers and times go in bare.
  Fields& text(std::string_view name, std::string_view v) {
    start(name);
    json::append_debug_quoted(v, out_);
    return *this;
  }
  Fields& number(std::string_view name, std::uint64_t v) {
    start(name);
    out_ += std::to_string(v);
    return *this;
  }
  Fields& real(std::string_view name, double v) {
    start(name);
    out_ += debug_float(v);
    return *this;
  }
  // Keeps the RFC 3339 shape with "T" and "Z", unlike format_error_time, which the messages use.
  // The same instant therefore reads differently in the message and in the debug fields.
  Fields& time(std::string_view name, UtcTime v) {
    start(name);
    out_ += format_rfc3339(v, FracDigits::Auto, UtcSuffix::Z);
    return *this;
  }
  Fields& list(std::string_view name, const std::vector<std::string>& v) {
    start(name);
    out_ += format_list(v);
    return *this;
  }
  // Adds the braces at the end, with a leading space so that the result can follow the variant
  // name directly: " { got: 3, supported: 1 }". Without any field the result is empty, not a pair
  // of empty braces.
  std::string take() { return out_.empty() ? std::string() : " { " + out_ + " }"; }

 private:
  void start(std::string_view name) {
    // Text already present means an earlier field, so the separator goes in front of this one and
    // none is left trailing.
    if (!out_.empty()) out_ += ", ";
    out_.append(name);
    out_ += ": ";
  }
  std::string out_;
};

// Form for a variant with one unnamed text. No space precedes the parenthesis, so after the name
// it reads InvalidArgument("bad id").
std::string tuple_text(std::string_view v) {
  std::string out = "(";
  json::append_debug_quoted(v, out);
  out += ')';
  return out;
}

}  // namespace

// Shared by the messages and by the debug fields, so a list looks the same in both: ["a", "b"],
// and [] when empty. Changing the format here changes both texts.
std::string format_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    json::append_debug_quoted(items[i], out);
  }
  out += "]";
  return out;
}

std::string format_float(double value) {
  // A scorer can answer with a value that is not a number; it prints as the
  // debug fields and the blob store's messages print it, whatever its sign
  // bit (to_chars would give "nan" or "-nan").
  if (std::isnan(value)) return "NaN";
  // The longest fixed forms come from the extremes: the largest double has 309 digits before the
  // point, and the tiniest ones need over 300 zeros after it. Both fit with their sign, so the
  // fallback below is only a guard.
  char buf[400];
  // Fixed notation with the fewest digits that read back: 0.5, 1, 1e20 in
  // full; the infinities as "inf" and "-inf".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(value);
  return std::string(buf, res.ptr);
}

// Time format for the messages. It rewrites the RFC 3339 text instead of formatting anew, so the
// fraction digits follow the same automatic rule as in the debug fields.
std::string format_error_time(UtcTime t) {
  std::string text = format_rfc3339(t, FracDigits::Auto, UtcSuffix::Z);
  // "YYYY-MM-DDThh:mm:ss[.f]Z" -> "YYYY-MM-DD hh:mm:ss[.f] UTC"
  if (auto pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += " UTC";
  return text;
}

// Stable text code for each witness failure. The switch has no default, so a compiler that warns
// about unhandled enumerators points here when a kind is added; the line after it serves only
// values outside the enumeration. The views refer to literals and stay valid for the whole run.
std::string_view kind_code(WitnessAdmitKind kind) {
  switch (kind) {
    case WitnessAdmitKind::HybridRequired: return "witness_admit_hybrid_required";
    case WitnessAdmitKind::HybridVerify: return "witness_admit_hybrid_verify";
    case WitnessAdmitKind::NamespaceInvalid: return "witness_admit_namespace_invalid";
    case WitnessAdmitKind::RootMismatch: return "witness_admit_root_mismatch";
    case WitnessAdmitKind::MalformedKey: return "witness_admit_malformed_key";
    case WitnessAdmitKind::MalformedSignature: return "witness_admit_malformed_signature";
    case WitnessAdmitKind::UnsupportedVersion: return "witness_admit_unsupported_version";
    case WitnessAdmitKind::MalformedRoot: return "witness_admit_malformed_root";
  }
  return "witness_admit_unknown";
}

// Each witness factory returns the kind, the readable message and the debug form, in that order.
// Here the debug text already includes the variant name, unlike the debug_fields of a
// FederationError, because witness_admit wraps it whole in parentheses.
WitnessAdmitError WitnessAdmitError::hybrid_required() {
  return {WitnessAdmitKind::HybridRequired,
          "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) — §19.0 hard cut",
          "HybridRequired"};
}
// The detail appears bare in the message and quoted in the debug form, as in HybridVerify("..."),
// so quotes or control characters in it affect only the first.
WitnessAdmitError WitnessAdmitError::hybrid_verify(std::string_view detail) {
  return {WitnessAdmitKind::HybridVerify, cat({"wholeness witness hybrid verify failed: ", detail}),
          cat({"HybridVerify", tuple_text(detail)})};
}
WitnessAdmitError WitnessAdmitError::namespace_invalid() {
  return {WitnessAdmitKind::NamespaceInvalid,
          "wholeness witness namespace invalid (empty or names self/anonymous) — WW-2", "NamespaceInvalid"};
}
WitnessAdmitError WitnessAdmitError::root_mismatch() {
  return {WitnessAdmitKind::RootMismatch,
          "wholeness witness root mismatch (signed root != recompute over disclosed leaves)", "RootMismatch"};
}
WitnessAdmitError WitnessAdmitError::malformed_key(std::string_view detail) {
  return {WitnessAdmitKind::MalformedKey, cat({"wholeness witness malformed producer key: ", detail}),
          cat({"MalformedKey", tuple_text(detail)})};
}
WitnessAdmitError WitnessAdmitError::malformed_signature(std::string_view detail) {
  return {WitnessAdmitKind::MalformedSignature, cat({"wholeness witness malformed signature: ", detail}),
          cat({"MalformedSignature", tuple_text(detail)})};
}
// Both numbers are 16 bits wide, so two swapped arguments compile silently. With got 3 and
// supported 1 the message says "witness_version 3 (this build supports 1)" and the debug form is
// UnsupportedVersion { got: 3, supported: 1 }.
WitnessAdmitError WitnessAdmitError::unsupported_version(std::uint16_t got, std::uint16_t supported) {
  return {WitnessAdmitKind::UnsupportedVersion,
          cat({"unsupported wholeness witness_version ", num(got), " (this build supports ", num(supported), ")"}),
          cat({"UnsupportedVersion", Fields().number("got", got).number("supported", supported).take()})};
}
WitnessAdmitError WitnessAdmitError::malformed_root() {
  return {WitnessAdmitKind::MalformedRoot, "wholeness witness malformed merkle_root (not 64 hex chars)",
          "MalformedRoot"};
}

// Codes for a scope refusal alone. Once wrapped by write_scope_refused, the outer error reports
// its own code, and this one has to be read from the nested scope error.
std::string_view kind_code(ScopeErrorKind kind) {
  switch (kind) {
    case ScopeErrorKind::WrongIdentity: return "scope_wrong_identity";
    case ScopeErrorKind::NoFamilyMembership: return "scope_no_family_membership";
    case ScopeErrorKind::NoCommunityMembership: return "scope_no_community_membership";
    case ScopeErrorKind::BoundaryAuthFailed: return "scope_boundary_auth_failed";
    case ScopeErrorKind::UnauthenticatedSuppressedCohort: return "scope_unauthenticated_suppressed_cohort";
    case ScopeErrorKind::InvalidCohortScope: return "scope_invalid_cohort_scope";
  }
  return "scope_unknown";
}

// Builds the refusals whose text depends on the kind alone. The kind that names a label is
// forwarded to its own factory with an empty one; callers that know the label should call
// invalid_cohort_scope directly so that the message shows it.
ScopeError ScopeError::make(ScopeErrorKind kind) {
  switch (kind) {
    case ScopeErrorKind::WrongIdentity:
      return {kind, "caller identity does not match emitter identity for self-scoped row", "WrongIdentity"};
    case ScopeErrorKind::NoFamilyMembership:
      return {kind, "caller's identity is not a member of any family containing the emitter's identity",
              "NoFamilyMembership"};
    case ScopeErrorKind::NoCommunityMembership:
      return {kind, "caller's identity is not a member of any community containing the emitter's identity",
              "NoCommunityMembership"};
    case ScopeErrorKind::BoundaryAuthFailed:
      return {kind, "occurrence_key_id could not be resolved to an admission", "BoundaryAuthFailed"};
    case ScopeErrorKind::UnauthenticatedSuppressedCohort:
      return {kind, "unauthenticated caller cannot read structurally-invisible cohort scopes",
              "UnauthenticatedSuppressedCohort"};
    case ScopeErrorKind::InvalidCohortScope: return invalid_cohort_scope("");
  }
  // Reached only by a value outside the enumeration: the kind is kept and both texts stay empty.
  return {kind, "", ""};
}

// The label is copied into both texts, so the view need not outlive the call.
ScopeError ScopeError::invalid_cohort_scope(std::string_view label) {
  return {ScopeErrorKind::InvalidCohortScope, cat({"cohort_scope label is not in the closed QJT vocabulary: ", label}),
          cat({"InvalidCohortScope", tuple_text(label)})};
}

// One code per kind, formed as "federation_" plus the kind's name in snake case. WitnessAdmit has
// an entry too, used when code() finds no nested witness error.
std::string_view kind_code(FederationErrorKind kind) {
  using K = FederationErrorKind;
  switch (kind) {
    case K::InvalidArgument: return "federation_invalid_argument";
    case K::SignatureInvalid: return "federation_signature_invalid";
    case K::RateLimited: return "federation_rate_limited";
    case K::Conflict: return "federation_conflict";
    case K::AccordDimensionRequiresAccordHolder: return "federation_accord_dimension_requires_accord_holder";
    case K::DimensionRejected: return "federation_dimension_rejected";
    case K::ReservedPrefixEmitterMismatch: return "federation_reserved_prefix_emitter_mismatch";
    case K::EnvelopeSchemaViolation: return "federation_envelope_schema_violation";
    case K::AccordHolderRequiresAttestationEvidence: return "federation_accord_holder_requires_attestation_evidence";
    case K::HardwareTypeNotAccepted: return "federation_hardware_type_not_accepted";
    case K::AttestationEvidenceIncomplete: return "federation_attestation_evidence_incomplete";
    case K::AttestationEvidenceStale: return "federation_attestation_evidence_stale";
    case K::PeerNotFound: return "federation_peer_not_found";
    case K::HardRemoveWithActiveAttestations: return "federation_hard_remove_with_active_attestations";
    case K::TrustBelowThreshold: return "federation_trust_below_threshold";
    case K::CohortScopeRejected: return "federation_cohort_scope_rejected";
    case K::RegionRejected: return "federation_region_rejected";
    case K::RevocationRollback: return "federation_revocation_rollback";
    case K::DeviceClassRejected: return "federation_device_class_rejected";
    case K::ConsensusProtocolMalformed: return "federation_consensus_protocol_malformed";
    case K::WriteScopeRefused: return "federation_write_scope_refused";
    case K::ClockSkewViolation: return "federation_clock_skew_violation";
    case K::PaymentProcessorIdentifier: return "federation_payment_processor_identifier";
    case K::OperationalAuthority: return "federation_operational_authority";
    case K::PartnerRecordRollback: return "federation_partner_record_rollback";
    case K::SetSemanticsUnsorted: return "federation_set_semantics_unsorted";
    case K::WithdrawsNotAdmitted: return "federation_withdraws_not_admitted";
    case K::DelegatedScopeUnauthorized: return "federation_delegated_scope_unauthorized";
    case K::NodeAgencyForbidden: return "federation_node_agency_forbidden";
    // The doubled word is the common prefix followed by the kind's own name; shortening it would
    // change the code that callers see.
    case K::FederationTierUnverified: return "federation_federation_tier_unverified";
    case K::UnownedCommunityMember: return "federation_unowned_community_member";
    case K::WitnessAdmit: return "federation_witness_admit";
    case K::Backend: return "federation_backend";
  }
  // An unknown value is reported as a backend error, the same choice debug_form makes for its
  // name.
  return "federation_backend";
}

// Puts the variant name in front of the stored fields, for example Conflict("row exists") or
// RateLimited { retry_after_seconds: 30 }. Nested errors need no extra work because their debug
// text is already part of the fields.
std::string debug_form(const FederationError& e) {
  // Indexed by the numeric value of the kind, so the names must stand in the same order as the
  // enumerators. A new kind needs its name at the matching position.
  static constexpr std::array<std::string_view, 33> kNames = {
      "InvalidArgument",
      "SignatureInvalid",
      "RateLimited",
      "Conflict",
      "AccordDimensionRequiresAccordHolder",
      "DimensionRejected",
      "ReservedPrefixEmitterMismatch",
      "EnvelopeSchemaViolation",
      "AccordHolderRequiresAttestationEvidence",
      "HardwareTypeNotAccepted",
      "AttestationEvidenceIncomplete",
      "AttestationEvidenceStale",
      "PeerNotFound",
      "HardRemoveWithActiveAttestations",
      "TrustBelowThreshold",
      "CohortScopeRejected",
      "RegionRejected",
      "RevocationRollback",
      "DeviceClassRejected",
      "ConsensusProtocolMalformed",
      "WriteScopeRefused",
      "ClockSkewViolation",
      "PaymentProcessorIdentifier",
      "OperationalAuthority",
      "PartnerRecordRollback",
      "SetSemanticsUnsorted",
      "WithdrawsNotAdmitted",
      "DelegatedScopeUnauthorized",
      "NodeAgencyForbidden",
      "FederationTierUnverified",
      "UnownedCommunityMember",
      "WitnessAdmit",
      "Backend",
  };
  // Ties the table length to Backend, which must therefore remain the last enumerator. It checks
  // the count only: two swapped names would still compile and give wrong debug names.
  static_assert(kNames.size() == static_cast<std::size_t>(FederationErrorKind::Backend) + 1);
  const auto i = static_cast<std::size_t>(e.kind);
  // The bound check keeps a kind outside the enumeration from reading past the table.
  std::string out(i < kNames.size() ? kNames[i] : std::string_view("Backend"));
  out += e.debug_fields;
  return out;
}

std::string_view FederationError::code() const {
  // A witness failure answers with the more precise nested code, for example
  // witness_admit_root_mismatch. If the kind is set but no witness error is attached, the general
  // federation_witness_admit is used.
  if (kind == FederationErrorKind::WitnessAdmit && witness) return witness->code();
  return kind_code(kind);
}

using K = FederationErrorKind;

FederationError FederationError::invalid_argument(std::string_view d) {
  return make(K::InvalidArgument, cat({"invalid argument: ", d}), tuple_text(d));
}
FederationError FederationError::signature_invalid(std::string_view d) {
  return make(K::SignatureInvalid, cat({"scrub-signature verification failed: ", d}), tuple_text(d));
}
// The argument counts seconds; the message appends the unit "s" while the debug field carries it
// in its name.
FederationError FederationError::rate_limited(std::uint64_t s) {
  return make(K::RateLimited, cat({"rate limited: retry after ", num(s), "s"}),
              Fields().number("retry_after_seconds", s).take());
}
FederationError FederationError::conflict(std::string_view d) {
  return make(K::Conflict, cat({"conflicts with existing row: ", d}), tuple_text(d));
}
// Both values are free text in the message but separate quoted fields in the debug form, which is
// the one to use when a dimension itself contains commas or parentheses.
FederationError FederationError::accord_dimension_requires_accord_holder(std::string_view dimension,
                                                                         std::string_view identity_type) {
  return make(K::AccordDimensionRequiresAccordHolder,
              cat({"accord:* dimensions require identity_type=accord_holder (got dimension=", dimension,
                   ", attesting identity_type=", identity_type, ")"}),
              Fields().text("dimension", dimension).text("identity_type", identity_type).take());
}
// The message gives the reason first, whereas the debug form starts with the dimension. Both
// parameters are string views, so their order at the call needs care.
FederationError FederationError::dimension_rejected(std::string_view dimension, std::string_view reason) {
  return make(K::DimensionRejected,
              cat({"dimension rejected by admission policy: ", reason, " (dimension=", dimension, ")"}),
              Fields().text("dimension", dimension).text("reason", reason).take());
}
// The matched prefix appears only in the debug fields; the message names the full dimension and
// the list of accepted identity types. The last parameter is shown there as got_identity_type.
FederationError FederationError::reserved_prefix_emitter_mismatch(std::string_view dimension, std::string_view prefix,
                                                                  const std::vector<std::string>& required,
                                                                  std::string_view got) {
  return make(K::ReservedPrefixEmitterMismatch,
              cat({"reserved-prefix emitter mismatch: dimension ", dimension, " requires identity_type ∈ ",
                   format_list(required), " but got identity_type=", got}),
              Fields()
                  .text("dimension", dimension)
                  .text("prefix", prefix)
                  .list("required", required)
                  .text("got_identity_type", got)
                  .take());
}
// The message carries only the number of violations, which keeps it short however many there are;
// the texts themselves are in the debug fields.
FederationError FederationError::envelope_schema_violation(std::string_view dimension, std::string_view axis,
                                                           const std::vector<std::string>& violations) {
  return make(K::EnvelopeSchemaViolation,
              cat({"envelope schema violation for dimension ", dimension, " (axis=", axis, "): ",
                   num(violations.size()), " violation(s)"}),
              Fields().text("dimension", dimension).text("axis", axis).list("violations", violations).take());
}
FederationError FederationError::accord_holder_requires_attestation_evidence(std::string_view key_id,
                                                                             std::string_view detail) {
  return make(K::AccordHolderRequiresAttestationEvidence,
              cat({"accord_holder row requires non-null attestation_evidence (key_id=", key_id, "): ", detail}),
              Fields().text("key_id", key_id).text("detail", detail).take());
}
FederationError FederationError::hardware_type_not_accepted(std::string_view got,
                                                            const std::vector<std::string>& accepted) {
  return make(K::HardwareTypeNotAccepted,
              cat({"accord_holder hardware_type ", got, " not accepted by policy (accepted=", format_list(accepted),
                   ")"}),
              Fields().text("got", got).list("accepted", accepted).take());
}
// The debug form calls the list missing_fields while the message says "missing", so a search for
// one name does not find the other.
FederationError FederationError::attestation_evidence_incomplete(std::string_view hardware_type,
                                                                 const std::vector<std::string>& missing) {
  return make(K::AttestationEvidenceIncomplete,
              cat({"accord_holder attestation_evidence incomplete (hardware_type=", hardware_type,
                   ", missing=", format_list(missing), ")"}),
              Fields().text("hardware_type", hardware_type).list("missing_fields", missing).take());
}
// Takes the captured time and the permitted age, not the actual age. The message prints the time
// with a space and "UTC", the debug field in RFC 3339 form.
FederationError FederationError::attestation_evidence_stale(UtcTime captured_at, std::uint64_t max_age_secs) {
  return make(K::AttestationEvidenceStale,
              cat({"accord_holder attestation_evidence stale (captured_at=", format_error_time(captured_at),
                   ", max_age=", num(max_age_secs), "s)"}),
              Fields().time("captured_at", captured_at).number("max_age_secs", max_age_secs).take());
}
FederationError FederationError::peer_not_found(std::string_view key_id) {
  return make(K::PeerNotFound, cat({"peer record not found for key_id=", key_id}),
              Fields().text("key_id", key_id).take());
}
// The count is only reported; whether the removal is refused has been settled by the caller.
FederationError FederationError::hard_remove_with_active_attestations(std::string_view key_id, std::uint64_t count) {
  return make(K::HardRemoveWithActiveAttestations,
              cat({"hard remove of peer with active attestations rejected — use soft remove or revoke the key first; "
                   "key_id=",
                   key_id, ", attestation_count=", num(count)}),
              Fields().text("key_id", key_id).number("attestation_count", count).take());
}
// The two float formats differ on purpose of place: a threshold of 1 reads "1" in the message and
// "1.0" in the debug fields. A NaN score reads "NaN" in both.
FederationError FederationError::trust_below_threshold(std::string_view key_id, double score, double threshold) {
  return make(K::TrustBelowThreshold,
              cat({"trust score ", format_float(score), " for key_id=", key_id, " is below threshold ",
                   format_float(threshold)}),
              Fields().text("key_id", key_id).real("score", score).real("threshold", threshold).take());
}
// The closed set is plain text inside the message and is not derived from a check, so a change to
// the accepted scopes has to be repeated here. The same holds for the region, device class and
// consensus protocol messages below.
FederationError FederationError::cohort_scope_rejected(std::string_view s) {
  return make(K::CohortScopeRejected,
              cat({"cohort_scope ", s,
                   " is not in the closed set {self, family, community, affiliations, species, biosphere, "
                   "federation}"}),
              Fields().text("cohort_scope", s).take());
}
FederationError FederationError::region_rejected(std::string_view r) {
  return make(K::RegionRejected, cat({"observed_region ", r, " is not in the closed set {us, eu, apac}"}),
              Fields().text("observed_region", r).take());
}
// The parameters run existing, then submitted, but the message names the submitted time first.
// Both have the same type, so a swap compiles and produces a message that contradicts itself. "Not
// strictly later" means that an equal timestamp belongs to this error too.
FederationError FederationError::revocation_rollback(std::string_view revoked_key_id, UtcTime existing,
                                                     UtcTime submitted) {
  return make(K::RevocationRollback,
              cat({"anti-rollback: revocation for ", revoked_key_id, " signed_timestamp ", format_error_time(submitted),
                   " is not strictly later than existing ", format_error_time(existing)}),
              Fields()
                  .text("revoked_key_id", revoked_key_id)
                  .time("existing_signed_timestamp", existing)
                  .time("submitted_signed_timestamp", submitted)
                  .take());
}
FederationError FederationError::device_class_rejected(std::string_view d) {
  return make(K::DeviceClassRejected,
              cat({"device_class ", d, " is not in the closed set {phone, laptop, server, embedded, agent, service}"}),
              Fields().text("device_class", d).take());
}
FederationError FederationError::consensus_protocol_malformed(std::string_view c) {
  return make(K::ConsensusProtocolMalformed,
              cat({"consensus_protocol ", c,
                   " does not parse into a canonical shape (founder_only / unanimous / majority / quorum:m/n / "
                   "weighted:rubric / custom:id)"}),
              Fields().text("consensus_protocol", c).take());
}
FederationError FederationError::write_scope_refused(ScopeError error) {
  // The texts are copied out of the nested error before it is moved in the next statement; the
  // other order would read from a moved-from object. The debug form nests, as in
  // WriteScopeRefused(WrongIdentity).
  auto e = make(K::WriteScopeRefused, cat({"write-path cohort_scope refused: ", error.message}),
                cat({"(", error.debug, ")"}));
  e.scope = std::move(error);
  return e;
}
// Takes both times as finished text and prints them unchanged, so neither time format of this
// error family is applied, and the debug fields show them quoted.
FederationError FederationError::clock_skew_violation(std::string_view asserted_at, std::string_view now) {
  return make(K::ClockSkewViolation,
              cat({"clock-skew violation: asserted_at ", asserted_at, " is more than 5 minutes past now ", now,
                   " (§0.7)"}),
              Fields().text("asserted_at", asserted_at).text("now", now).take());
}
// Receives the matched prefix, not the whole identifier, so the identifier itself is not repeated
// in the error text.
FederationError FederationError::payment_processor_identifier(std::string_view p) {
  return make(K::PaymentProcessorIdentifier,
              cat({"operational envelope carries a payment-processor identifier (matched prefix ", p,
                   "); billing data MUST NOT federate"}),
              Fields().text("matched_prefix", p).take());
}
FederationError FederationError::operational_authority(std::string_view d) {
  return make(K::OperationalAuthority, cat({"operational-data authority not established: ", d}), tuple_text(d));
}
// The order here is submitted, then existing, the reverse of revocation_rollback. Both are plain
// integers, so a mix-up at the call is not caught by the compiler. An equal revision counts as a
// rollback: submitted 4 against existing 4 "does not exceed".
FederationError FederationError::partner_record_rollback(std::string_view license_id, std::uint64_t submitted,
                                                         std::uint64_t existing) {
  return make(K::PartnerRecordRollback,
              cat({"partner_record revision rollback for license_id ", license_id, ": submitted revision ",
                   num(submitted), " does not exceed existing ", num(existing)}),
              Fields().text("license_id", license_id).number("submitted", submitted).number("existing", existing).take());
}
FederationError FederationError::set_semantics_unsorted(std::string_view d) {
  return make(K::SetSemanticsUnsorted, cat({"partner_record set-semantics array not sorted: ", d}), tuple_text(d));
}
// The second argument is the id of the attestation to be withdrawn, shown as target_attestation_id
// in the debug fields, not the key it is about.
FederationError FederationError::withdraws_not_admitted(std::string_view issuer, std::string_view target) {
  return make(K::WithdrawsNotAdmitted,
              cat({"withdraws by issuer ", issuer, " against target attestation ", target,
                   " is not admitted: the issuer satisfies none of the four §3.2.3 admission rules (producer / "
                   "subject / delegated-proxy authority)"}),
              Fields().text("issuer", issuer).text("target_attestation_id", target).take());
}
// The scope is inserted twice in the message, once for the duty of the signer and once for the
// delegation chain, so it should be a bare scope name that reads well before "-scoped".
FederationError FederationError::delegated_scope_unauthorized(std::string_view signer, std::string_view on_behalf_of,
                                                              std::string_view scope) {
  return make(K::DelegatedScopeUnauthorized,
              cat({"moderation emission by signer ", signer, " over target ", on_behalf_of,
                   " is not admitted: signer is neither a ", scope,
                   " duty-holder as-self nor reached by an owner-bound duty-holder via a live ", scope,
                   "-scoped delegates_to chain (QJT §11.10)"}),
              Fields().text("signer", signer).text("on_behalf_of", on_behalf_of).text("scope", scope).take());
}
// The list should hold only the offending scopes, as its debug name says, and not every scope of
// the delegation.
FederationError FederationError::node_agency_forbidden(std::string_view attested_key_id,
                                                       const std::vector<std::string>& scopes) {
  return make(K::NodeAgencyForbidden,
              cat({"delegates_to to node-only key ", attested_key_id, " carries non-infra scope(s) ",
                   format_list(scopes),
                   ": a node-role delegate may carry ONLY infra:* scopes (KX 4.4.3.4.3 / KX 1.13.5 — infrastructure "
                   "must not have agency)"}),
              Fields().text("attested_key_id", attested_key_id).list("offending_scopes", scopes).take());
}
// Three string views in a row: the attestation's id, the key that attests, then the reason. The
// reason lands in the middle of the sentence, so it reads best as a fragment without a final full
// stop.
FederationError FederationError::federation_tier_unverified(std::string_view attestation_id,
                                                            std::string_view attesting_key_id,
                                                            std::string_view reason) {
  return make(K::FederationTierUnverified,
              cat({"federation-tier attestation ", attestation_id, " (attesting_key_id=", attesting_key_id,
                   ") rejected at the bulk ingest gate: ", reason,
                   " — a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature verified against "
                   "the attester's registered key (KX 5.3.2.4.3.1; classical-only / non-PQC producers are confined to "
                   "local-tier)"}),
              Fields()
                  .text("attestation_id", attestation_id)
                  .text("attesting_key_id", attesting_key_id)
                  .text("reason", reason)
                  .take());
}
// The role follows the article "a" in the message and precedes "key", so it has to be a short role
// name. The debug fields use longer names than the parameters: community_key_id, member_key_id and
// member_role.
FederationError FederationError::unowned_community_member(std::string_view community, std::string_view member,
                                                          std::string_view role) {
  return make(K::UnownedCommunityMember,
              cat({"community ", community, " cannot admit member ", member, ": a ", role,
                   " key MUST be owner-bound (a live delegates_to/identity_occurrence path to a user-role identity) "
                   "before admission to a non-infrastructure community (KX 3.2 / KX 3.4.7.1 — non-infra membership is "
                   "an authority act)"}),
              Fields().text("community_key_id", community).text("member_key_id", member).text("member_role", role).take());
}
FederationError FederationError::witness_admit(WitnessAdmitError error) {
  // Same order as in write_scope_refused: build the texts first, then move the error in. Storing
  // it is what lets code() return the witness code; the message alone would leave only the general
  // one.
  auto e = make(K::WitnessAdmit, cat({"wholeness witness admission rejected: ", error.message}),
                cat({"(", error.debug, ")"}));
  e.witness = std::move(error);
  return e;
}
FederationError FederationError::backend(std::string_view d) {
  return make(K::Backend, cat({"backend: ", d}), tuple_text(d));
}
// Folds context and cause into one detail, so backend("open", "locked") gives the message
// "backend: open: locked" and the debug form Backend("open: locked"). The two parts cannot be told
// apart afterwards.
FederationError FederationError::backend(std::string_view context, std::string_view cause) {
  return backend(cat({context, ": ", cause}));
}
// Has no kind of its own: it shares the Backend kind and the code federation_backend, so only the
// text "not implemented: " sets it apart from a storage failure.
FederationError FederationError::not_implemented(std::string_view operation) {
  return backend(cat({"not implemented: ", operation}));
}

}  // namespace orvim::persist::federation
