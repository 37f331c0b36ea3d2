// Admission rules of the federation directory: pure checks that decide
// whether one record may enter, and the read-only delegation walks over the
// directory. No rule here writes; the walks read through the directory
// interface one call at a time.
//
//   attestation rules     scope sets, regions, cohort-scope vocabulary,
//                         device classes, write-path cohort scope, dimension
//                         policy, local-tier eligibility, consent records,
//                         canonical binding, axis, withdrawal finder
//   delegated scope       is_owner_bound, resolve_delegated_scope and its
//                         three fixed forms, validate_pubkey_ed25519_base64
//   record checks         accord-holder hardware evidence, H3 location cells,
//                         wholeness-witness admission
//   trust gate            trust_gate_admit over an installed AdmissionGate
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/error.hpp"

namespace orvim::persist::federation {

// ---------------------------------------------------------------------------
// Attestation admission rules

using ScopeSet = std::set<std::string>;

// "scope" as a string gives that word, as an array its string elements.
ScopeSet scope_set_of(const json::Value& envelope);
// The envelope's "dimension" when it is a string.
std::optional<std::string> dimension_of(const json::Value& envelope);
// The deletion deadline, in days, that a "consent:deletion_sla:" dimension
// states: the first ':'-separated piece after the prefix that reads as an
// unsigned 32-bit decimal (digits, at most one leading '+'); none when no
// piece reads or the dimension is not of that form.
std::optional<std::uint32_t> deletion_sla_days(std::string_view dimension);
// The envelope's "references_attestation_id" when it is a string (the
// attestation a withdrawal, recantation or supersession points at).
std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope);
// The envelope of a "delegates_to" attestation this node emits for itself,
// members in sorted key order: delegate_key_id, dimension
// "self:delegates_to:v1", kind "delegates_to", scope (the words in the given
// order), sub_delegation.
json::Value delegates_to_envelope(std::string_view delegate_key_id, const std::vector<std::string>& scopes,
                                  bool sub_delegation);

DirResult<void> check_observed_region(std::string_view observed_region);
DirResult<void> check_cohort_scope(std::string_view cohort_scope);
DirResult<void> check_device_class(std::string_view device_class);

struct WriteScopeContext {
  std::string writer_key_id;
  std::string identity_key_id;
  std::set<std::string> family_key_ids;
  std::set<std::string> community_key_ids;
};

Result<void, ScopeError> check_write_cohort_scope(const WriteScopeContext& ctx, std::string_view cohort_scope,
                                                  std::optional<std::string_view> target);

struct ReservedPrefix {
  std::string prefix;
  std::vector<std::string> allowed_emitters;
};

struct DimensionPolicy {
  std::vector<std::string> morally_charged_stems;
  std::vector<ReservedPrefix> reserved_prefixes;
  bool require_version_segment = true;
  bool disable_level_namespace_exemption = false;

  static DimensionPolicy built_in();
};

DirResult<void> admit_scores_dimension(const DimensionPolicy& policy, std::string_view attestation_type,
                                       std::optional<std::string_view> dimension, std::string_view identity_type);

// Checks one member of an occurrence's encryption_pubkeys block.
DirResult<void> check_encryption_pubkey(std::string_view field, std::string_view base64_value,
                                        std::size_t expected_len);

// The refusal text, or nothing when the record may be stored at local tier.
std::optional<std::string> local_tier_ineligibility(std::string_view attestation_type,
                                                    std::optional<std::string_view> dimension,
                                                    std::string_view writer_key_id,
                                                    const std::vector<std::string>& subject_key_ids,
                                                    std::string_view cohort_scope);

bool is_infra_scope_set(const ScopeSet& scopes);
std::optional<std::string> canonical_binding_target(std::string_view dimension);
DirResult<void> check_consent_record(std::string_view attestation_type, const json::Value& envelope,
                                     std::string_view tier);
std::optional<std::string> axis_of_dimension(std::string_view dimension);
bool any_recants_or_withdraws_for(const std::vector<Attestation>& attestations, std::string_view key_id);

// The envelope checked against a JSON Schema (the validator's default
// draft): nothing when it conforms, else one text per violation in the
// validator's order; a schema that does not compile gives the single
// violation "schema compile error: {}".
std::optional<std::vector<std::string>> envelope_schema_violations(const json::Value& schema,
                                                                   const json::Value& envelope);

struct SchemaResolverError {
  enum class Kind : std::uint8_t { BlobMissing, NotJson, Backend };
  Kind kind{};
  std::string message;
  // "schema_resolver_blob_missing", "schema_resolver_not_json", "schema_resolver_backend".
  std::string_view code() const;
  static SchemaResolverError blob_missing(std::string_view axis, std::string_view sha256);
  static SchemaResolverError not_json(std::string_view axis, std::string_view sha256, std::string_view detail);
  static SchemaResolverError backend(std::string_view detail);
};

// Finds the JSON Schema that governs a dimension's envelopes.
class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  virtual Result<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view dimension) = 0;
};

// The built-in resolver: no schema for any dimension.
class NoSchemaResolver final : public SchemaResolver {
 public:
  Result<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view) override {
    return std::optional<json::Value>();
  }
};

// "identity_type" read as a comma-separated role list (pieces trimmed,
// empty pieces dropped) holding `role` exactly.
bool has_role(std::string_view identity_type, std::string_view role);
std::vector<std::string> role_list(std::string_view identity_type);

// ---------------------------------------------------------------------------
// Delegated scope

inline constexpr std::uint32_t kMaxDelegationDepth = 16;

DirResult<bool> is_owner_bound(FederationDirectory& dir, std::string_view key_id);

namespace admission {

DirResult<bool> resolve_delegated_scope(FederationDirectory& dir, std::string_view issuer, std::string_view scope,
                                        const std::set<std::string>& targets, std::uint32_t max_depth,
                                        bool attenuate, bool honour_withdrawals);

DirResult<bool> consent_revocation_reachable(FederationDirectory& dir, std::string_view issuer,
                                             const std::set<std::string>& targets, std::uint32_t max_depth);

enum class ScopeVerdict : std::uint8_t {
  Reachable,
  RetractedAtRoot,
  MissingScope,
  SignerUnreached,
  SubstrateUnavailable,
  NoTrustRoots,
};
std::string_view verdict_token(ScopeVerdict v);

ScopeVerdict reachable_under_scope_with_reasons(FederationDirectory& dir, std::string_view issuer_key_id,
                                                std::string_view target_key_id, std::string_view scope,
                                                std::uint32_t max_depth);

}  // namespace admission

DirResult<bool> reachable_under_scope(FederationDirectory& dir, std::string_view issuer_key_id,
                                      std::string_view target_key_id, std::string_view scope,
                                      std::uint32_t max_depth);

DirResult<void> validate_pubkey_ed25519_base64(const KeyRecord& record);

// The refusal of a key record whose signer (`scrub_key_id`, another key) the
// directory does not hold: the foreign key of the key table refuses such a
// row, so it is the insert's `Backend` failure, on both back ends alike.
FederationError unregistered_key_signer(const KeyRecord& record);

// ---------------------------------------------------------------------------
// Record checks

enum class HardwareClass : std::uint8_t {
  AndroidKeystore,
  AndroidStrongbox,
  IosSecureEnclave,
  TpmDiscrete,
  TpmFirmware,
  IntelSgx,
  SoftwareOnly,
  AwsCloudHsm,
  AzureHsm,
  GcpCloudHsm,
  YubiHsm,
  MacOsSecureEnclave,
  ExternalSecureElement,
};
std::string_view hardware_class_name(HardwareClass c);

struct HardwareAttestationPolicy {
  std::set<HardwareClass> accepted;
  std::uint64_t max_age_secs = 86400;

  // Every class but SoftwareOnly, one day.
  static HardwareAttestationPolicy default_policy();
  DirResult<void> check_evidence(std::string_view key_id, const std::optional<json::Value>& evidence,
                                 UtcTime now) const;
};

// H3 cells (a small subset of the H3 index, from its public bit layout):
//   bit 63 reserved (0) | bits 59-62 mode (1 = cell) | bits 56-58 reserved (0)
//   | bits 52-55 resolution | bits 45-51 base cell (< 122)
//   | 15 digits of 3 bits, digit 1 highest; digits past the resolution are 7,
//     digits up to it are 0-6; a pentagon base cell's first non-zero digit
//     is never 1 (the deleted K axis).
namespace h3 {
bool is_valid_cell(std::uint64_t index);
int resolution(std::uint64_t index);
// The ancestor at `parent_res` (<= the cell's resolution).
std::uint64_t parent(std::uint64_t index, int parent_res);
}  // namespace h3

DirResult<std::uint64_t> validate_location_cell_id(std::string_view cell_id, std::uint8_t cell_resolution);
bool h3_cell_is_within(std::string_view inner, std::string_view outer);
std::optional<std::string> geographic_constraint_cell_id(const std::optional<json::Value>& policy_blob);

// The shape of a trust grant: non-empty key and granter, no self-trust,
// registry grants name their domains, direct grants name none.
DirResult<void> validate_trust_grant(const TrustGrant& grant);

// The witness as admitted for storage.
Result<StoredWholenessWitness, WitnessAdmitError> verify_wholeness_witness_signature(const WholenessWitnessInput& w);

// ---------------------------------------------------------------------------
// Trust gate

class TrustScoring {
 public:
  enum class ErrorKind : std::uint8_t { KeyNotFound, Backend };
  // A lookup that cannot score: `text` is the key id (KeyNotFound) or the
  // back end's message (Backend).
  struct Error {
    ErrorKind kind{};
    std::string text;
    // "key_id not found: {}" or "backend: {}"; the gates embed it as
    // "trust_scoring: {}".
    std::string message() const;
  };
  virtual ~TrustScoring() = default;
  virtual Result<double, Error> score(std::string_view key_id, std::uint8_t mode) = 0;
};

struct AdmissionGate {
  std::shared_ptr<TrustScoring> scoring;
  double threshold = 0.0;
  std::uint8_t mode = 0;
};

DirResult<void> trust_gate_admit(const AdmissionGate& gate, std::string_view key_id);

}  // namespace orvim::persist::federation
