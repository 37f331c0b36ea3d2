// The provided operations of the directory interface, written once over the
// primitive operations, and the deny-list record's hashing.
#include "persist/federation/directory.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/records/common.hpp"

namespace orvim::persist::federation {

DirResult<std::vector<std::string>> FederationDirectory::upsert_local_attestation_many(
    const std::vector<LocalAttestationInput>& inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto id = upsert_local_attestation(in);
    if (!id) return unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

DirResult<std::vector<std::string>> FederationDirectory::insert_local_attestation_many(
    const std::vector<LocalAttestationInput>& inputs) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto id = insert_local_attestation(in);
    if (!id) return unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

DirResult<std::vector<Attestation>> FederationDirectory::trusted_publisher_ratings_for_content(std::string_view) {
  return unexpected(FederationError::not_implemented("trusted_publisher_ratings_for_content"));
}

DirResult<std::optional<std::string>> FederationDirectory::identity_key_for_occurrence(std::string_view) {
  return unexpected(FederationError::not_implemented("lookup_identity_for_occurrence"));
}

DirResult<std::vector<Attestation>> FederationDirectory::delegations_to(std::string_view) {
  return unexpected(FederationError::not_implemented("delegations_to"));
}

DirResult<void> FederationDirectory::enforce_write_cohort_scope(std::string_view writer_key_id,
                                                                std::string_view write_path,
                                                                std::string_view cohort_scope,
                                                                std::optional<std::string_view> target) {
  WriteScopeContext ctx;
  ctx.writer_key_id = std::string(writer_key_id);
  ctx.identity_key_id = ctx.writer_key_id;
  // Family and community memberships only decide a write that names its
  // cohort target; without one the rule refuses whatever they hold, so the
  // membership reads (not on every back end yet) are not made then.
  if ((cohort_scope == "family" || cohort_scope == "community") && target) {
    return unexpected(FederationError::not_implemented("enforce_write_cohort_scope (cohort membership)"));
  }
  auto ok = check_write_cohort_scope(ctx, cohort_scope, target);
  if (ok) return {};
  if (log::enabled(log::Level::Warn)) {
    std::vector<log::Field> fields{log::field("metric", "persist_refused_write_scope_total"),
                                   log::field("write_path", write_path), log::field("scope", cohort_scope),
                                   log::field("reason", ok.error().code())};
    if (target) fields.push_back(log::field("target", *target));
    log::emit(log::Level::Warn, "orvim_persist::federation", "orvim-persist: write-path cohort_scope refused (AV-45)",
              std::span<const log::Field>(fields));
  }
  return unexpected(FederationError::write_scope_refused(std::move(ok.error())));
}

DirResult<std::optional<ConsentState>> FederationDirectory::consent_state_at(std::string_view subject_key_id,
                                                                             std::string_view grantor_key_id,
                                                                             UtcTime at) {
  auto list = list_attestations_for(subject_key_id);
  if (!list) return unexpected(list.error());
  const Attestation* winner = nullptr;
  std::string winner_dim;
  for (const auto& a : *list) {
    if (a.attesting_key_id != grantor_key_id) continue;
    auto dim = dimension_of(a.attestation_envelope);
    if (!dim || dim->rfind("consent:state:", 0) != 0) continue;
    if (a.expires_at && !(*a.expires_at > at)) continue;
    if (!winner || !(a.asserted_at < winner->asserted_at)) {
      winner = &a;
      winner_dim = *dim;
    }
  }
  if (!winner) return std::optional<ConsentState>();
  if (winner_dim.rfind("consent:state:granted", 0) == 0) return std::optional(ConsentState::Granted);
  if (winner_dim.rfind("consent:state:revoked", 0) == 0) return std::optional(ConsentState::Revoked);
  if (winner_dim.rfind("consent:state:expired", 0) == 0) return std::optional(ConsentState::Expired);
  return std::optional<ConsentState>();
}

json::Value BlackholeRecord::to_json_value() const {
  ObjectWriter w;
  w.put("identity_hash", base64_encode(identity_hash));
  w.put("until", until);
  w.put("reason", reason);
  w.put("added_at", added_at);
  w.put("hits", hits);
  w.put("persist_row_hash", persist_row_hash);
  return w.take();
}

std::string BlackholeRecord::compute_persist_row_hash() const {
  ObjectWriter w;
  w.put("identity_hash", base64_encode(identity_hash));
  w.put("until", until);
  w.put("reason", reason);
  w.put("added_at", added_at);
  return row_hash_of(w.take());
}

}  // namespace orvim::persist::federation
