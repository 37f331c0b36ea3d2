// The federation directory's errors.
//
// Every directory operation and every admission rule fails with one
// `FederationError`. Its kind code (`code()`) is the stable identity the host
// reports; its message is the fixed text of the kind filled with the values
// the refusal carries. Two enumerations nest inside it: `WitnessAdmitError`
// (a refused wholeness witness; the outer kind code is the nested one) and
// `ScopeError` (a refused cohort scope; the outer kind stays
// `federation_write_scope_refused`).
//
// Message formatting rules the texts rely on:
//   1. A list prints as ["a", "b"] (items debug-quoted, ", " between, [] empty).
//   2. A float prints in the shortest form that reads back (0.5, 1, 1e+20 as 1e20).
//   3. A time prints as "2026-01-02 03:04:05 UTC" (fraction only when non-zero,
//      3, 6 or 9 digits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace orvim::persist::federation {

enum class WitnessAdmitKind : std::uint8_t {
  HybridRequired,
  HybridVerify,
  NamespaceInvalid,
  RootMismatch,
  MalformedKey,
  MalformedSignature,
  UnsupportedVersion,
  MalformedRoot,
};

std::string_view kind_code(WitnessAdmitKind kind);

struct WitnessAdmitError {
  WitnessAdmitKind kind{};
  std::string message;
  std::string debug;  // the variant with its fields, as debug output shows it

  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const WitnessAdmitError&, const WitnessAdmitError&) = default;

  static WitnessAdmitError hybrid_required();
  static WitnessAdmitError hybrid_verify(std::string_view detail);
  static WitnessAdmitError namespace_invalid();
  static WitnessAdmitError root_mismatch();
  static WitnessAdmitError malformed_key(std::string_view detail);
  static WitnessAdmitError malformed_signature(std::string_view detail);
  static WitnessAdmitError unsupported_version(std::uint16_t got, std::uint16_t supported);
  static WitnessAdmitError malformed_root();
};

enum class ScopeErrorKind : std::uint8_t {
  WrongIdentity,
  NoFamilyMembership,
  NoCommunityMembership,
  BoundaryAuthFailed,
  UnauthenticatedSuppressedCohort,
  InvalidCohortScope,
};

std::string_view kind_code(ScopeErrorKind kind);

struct ScopeError {
  ScopeErrorKind kind{};
  std::string message;
  std::string debug;  // the variant with its fields, as debug output shows it

  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const ScopeError&, const ScopeError&) = default;

  static ScopeError make(ScopeErrorKind kind);  // every kind but InvalidCohortScope
  static ScopeError invalid_cohort_scope(std::string_view label);
};

enum class FederationErrorKind : std::uint8_t {
  InvalidArgument,
  SignatureInvalid,
  RateLimited,
  Conflict,
  AccordDimensionRequiresAccordHolder,
  DimensionRejected,
  ReservedPrefixEmitterMismatch,
  EnvelopeSchemaViolation,
  AccordHolderRequiresAttestationEvidence,
  HardwareTypeNotAccepted,
  AttestationEvidenceIncomplete,
  AttestationEvidenceStale,
  PeerNotFound,
  HardRemoveWithActiveAttestations,
  TrustBelowThreshold,
  CohortScopeRejected,
  RegionRejected,
  RevocationRollback,
  DeviceClassRejected,
  ConsensusProtocolMalformed,
  WriteScopeRefused,
  ClockSkewViolation,
  PaymentProcessorIdentifier,
  OperationalAuthority,
  PartnerRecordRollback,
  SetSemanticsUnsorted,
  WithdrawsNotAdmitted,
  DelegatedScopeUnauthorized,
  NodeAgencyForbidden,
  FederationTierUnverified,
  UnownedCommunityMember,
  WitnessAdmit,
  Backend,
};

// The kind code of a variant; `WitnessAdmit` has no code of its own (its
// errors report the nested code) and gives "federation_witness_admit" here.
std::string_view kind_code(FederationErrorKind kind);

struct FederationError {
  FederationErrorKind kind{};
  std::string message;
  // What debug output shows after the variant's name: its fields in
  // declaration order, as ("text") or { name: value, ... }.
  std::string debug_fields;
  std::optional<WitnessAdmitError> witness;  // set for WitnessAdmit
  std::optional<ScopeError> scope;           // set for WriteScopeRefused

  // The kind code; for WitnessAdmit the nested error's.
  std::string_view code() const;
  friend bool operator==(const FederationError&, const FederationError&) = default;

  static FederationError invalid_argument(std::string_view detail);
  static FederationError signature_invalid(std::string_view detail);
  static FederationError rate_limited(std::uint64_t retry_after_seconds);
  static FederationError conflict(std::string_view detail);
  static FederationError accord_dimension_requires_accord_holder(std::string_view dimension,
                                                                 std::string_view identity_type);
  static FederationError dimension_rejected(std::string_view dimension, std::string_view reason);
  static FederationError reserved_prefix_emitter_mismatch(std::string_view dimension, std::string_view prefix,
                                                          const std::vector<std::string>& required,
                                                          std::string_view got_identity_type);
  static FederationError envelope_schema_violation(std::string_view dimension, std::string_view axis,
                                                   const std::vector<std::string>& violations);
  static FederationError accord_holder_requires_attestation_evidence(std::string_view key_id, std::string_view detail);
  static FederationError hardware_type_not_accepted(std::string_view got, const std::vector<std::string>& accepted);
  static FederationError attestation_evidence_incomplete(std::string_view hardware_type,
                                                         const std::vector<std::string>& missing_fields);
  static FederationError attestation_evidence_stale(UtcTime captured_at, std::uint64_t max_age_secs);
  static FederationError peer_not_found(std::string_view key_id);
  static FederationError hard_remove_with_active_attestations(std::string_view key_id, std::uint64_t count);
  static FederationError trust_below_threshold(std::string_view key_id, double score, double threshold);
  static FederationError cohort_scope_rejected(std::string_view cohort_scope);
  static FederationError region_rejected(std::string_view observed_region);
  static FederationError revocation_rollback(std::string_view revoked_key_id, UtcTime existing_signed_timestamp,
                                             UtcTime submitted_signed_timestamp);
  static FederationError device_class_rejected(std::string_view device_class);
  static FederationError consensus_protocol_malformed(std::string_view consensus_protocol);
  static FederationError write_scope_refused(ScopeError error);
  static FederationError clock_skew_violation(std::string_view asserted_at, std::string_view now);
  static FederationError payment_processor_identifier(std::string_view matched_prefix);
  static FederationError operational_authority(std::string_view detail);
  static FederationError partner_record_rollback(std::string_view license_id, std::uint64_t submitted,
                                                 std::uint64_t existing);
  static FederationError set_semantics_unsorted(std::string_view detail);
  static FederationError withdraws_not_admitted(std::string_view issuer, std::string_view target_attestation_id);
  static FederationError delegated_scope_unauthorized(std::string_view signer, std::string_view on_behalf_of,
                                                      std::string_view scope);
  static FederationError node_agency_forbidden(std::string_view attested_key_id,
                                               const std::vector<std::string>& offending_scopes);
  static FederationError federation_tier_unverified(std::string_view attestation_id,
                                                    std::string_view attesting_key_id, std::string_view reason);
  static FederationError unowned_community_member(std::string_view community_key_id, std::string_view member_key_id,
                                                  std::string_view member_role);
  static FederationError witness_admit(WitnessAdmitError error);
  static FederationError backend(std::string_view detail);
  // "backend: {context}: {cause}".
  static FederationError backend(std::string_view context, std::string_view cause);
  // The error of an operation whose storage is not built yet on this back end.
  static FederationError not_implemented(std::string_view operation);
};

// Formatting helpers shared by the messages (exposed for tests).
std::string format_list(const std::vector<std::string>& items);
std::string format_float(double value);
std::string format_error_time(UtcTime t);

}  // namespace orvim::persist::federation
