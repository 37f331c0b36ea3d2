// The shared admission of federation-tier attestations; see
// attestation_admission.hpp.
#include "persist/federation/attestation_admission.hpp"

#include <algorithm>
#include <set>

#include "base/codec.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::federation {

namespace {

// Decides whether a signed attestation may be stored at federation tier and, if it may, finishes
// the record for storing. A local row goes through apply_promotion first, which restates its
// signature fields; admission then checks the result against the directory and the back end's two
// callbacks. True means store the record, false means the same composer is stored already, and an
// error is a refusal or a failed read. Nothing is written to the directory, but the caller's
// record is changed in place: the withdrawal rule is settled midway, and tier, subject list and
// row hash are set after the last check has passed.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Hashes the raw bytes of the text, with no terminator or length prefix. Step 13 compares the
// result with the declared content hash as text, so a declared hash must use the letter case that
// hex_encode writes.
std::string sha256_hex(std::string_view bytes) {
  return hex_encode(crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

}  // namespace

bool is_structural_composer(std::string_view t) { return t == "recants" || t == "withdraws" || t == "supersedes"; }

// Checks nothing: the hash and signatures are taken as given and are tested in step 13 of the
// admission. The row hash is left as it was and is recomputed at the end of the admission, so the
// row must not be stored between the two calls.
void apply_promotion(Attestation& a, std::string_view original_content_hash, std::string_view signature_classical,
                     std::string_view scrub_key_id, std::optional<std::string_view> signature_pqc, UtcTime signed_at) {
  a.original_content_hash = std::string(original_content_hash);
  a.scrub_signature_classical = std::string(signature_classical);
  // A promotion without a post-quantum signature clears one left from before, and the completion
  // time below is cleared with it, so the two fields are either both set or both empty.
  a.scrub_signature_pqc = signature_pqc ? std::optional<std::string>(std::string(*signature_pqc)) : std::nullopt;
  a.scrub_key_id = std::string(scrub_key_id);
  a.scrub_timestamp = signed_at;
  a.pqc_completed_at = signature_pqc ? std::optional<UtcTime>(signed_at) : std::nullopt;
  a.tier = std::string(kFederationScope);
}

DirResult<bool> admit_federation_attestation(FederationDirectory& dir, Attestation& a,
                                             const AttestationAdmissionServices& services) {
  // 1. Trust gate.
  if (!a.attesting_key_id.empty()) {
    // Without a configured gate this step lets the record through; the attester must still be
    // registered to pass the next one.
    if (services.gate) {
      if (auto ok = trust_gate_admit(*services.gate, a.attesting_key_id); !ok) return unexpected(ok.error());
    }
  }
  // 2. Attester lookup.
  auto attester_type = services.attester_identity_type(a.attesting_key_id);
  // The result has two layers: the outer error is a read that failed and is passed on unchanged,
  // while an empty optional inside a good result is an unknown key and becomes an invalid
  // argument.
  if (!attester_type) return unexpected(std::move(attester_type.error()));
  if (!*attester_type) {
    return unexpected(FederationError::invalid_argument("attesting_key_id " + a.attesting_key_id +
                                                        " does not exist in federation_keys"));
  }
  const std::string identity_type = std::move(**attester_type);
  // 3, 4. Dimension policy.
  const std::optional<std::string> dimension = dimension_of(a.attestation_envelope);
  // The view points into the dimension string above, which lives to the end of the function. An
  // envelope without a dimension is passed on as none, so the policy also judges that case.
  std::optional<std::string_view> dim_view;
  if (dimension) dim_view = *dimension;
  if (auto ok = admit_scores_dimension(DimensionPolicy::built_in(), a.attestation_type, dim_view,
                                                   identity_type);
      !ok)
    return unexpected(ok.error());
  // 5. consent_record rules; 6. cohort-scope vocabulary; 7. write scope.
  if (auto ok = check_consent_record(a.attestation_type, a.attestation_envelope, a.tier); !ok) return unexpected(ok.error());
  if (auto ok = check_cohort_scope(a.cohort_scope); !ok) return unexpected(ok.error());
  // The attester counts as the writer. For the "family" and "community" scopes this call reads the
  // attester's active memberships, so a failed read can end the admission here as well as a scope
  // refusal.
  if (auto ok = dir.enforce_write_cohort_scope(a.attesting_key_id, "put_attestation", a.cohort_scope, std::nullopt); !ok)
    return unexpected(ok.error());

  const auto ref = envelope_references_attestation_id(a.attestation_envelope);
  // 8. A repeated retraction by the same attester is stored once.
  if (ref && is_structural_composer(a.attestation_type)) {
    // The lookup goes by type, attester and target together. After K1 has withdrawn A1, a second
    // "withdraws" from K1 on A1 is a repeat, but a "recants" from K1 on A1 is asked about under
    // its own type. A composer that references no id is not looked up.
    auto stored = services.composer_stored(a.attestation_type, a.attesting_key_id, *ref);
    if (!stored) return unexpected(std::move(stored.error()));
    // This is a good result that holds false, not a refusal. The record is still unfinished here,
    // without its final tier and row hash, so the caller must test the value before storing.
    if (*stored) return false;
  }
  // 9. Envelope schema.
  if (a.attestation_type == "scores" && dimension) {
    const std::shared_ptr<SchemaResolver> resolver =
        services.resolver ? services.resolver : std::make_shared<NoSchemaResolver>();
    auto schema = resolver->resolve(*dimension);
    if (!schema) {
      return unexpected(FederationError::backend("schema resolver: " + schema.error().message + " (" +
                                                 std::string(schema.error().code()) + ")"));
    }
    // A dimension without a schema passes unchecked. A resolver that failed has already ended the
    // admission above, so an outage is not mistaken for a missing schema.
    if (*schema) {
      if (auto violations = envelope_schema_violations(**schema, a.attestation_envelope)) {
        return unexpected(FederationError::envelope_schema_violation(
            *dimension, axis_of_dimension(*dimension).value_or(""), *violations));
      }
    }
  }

  // 10. Withdrawal admission. The rule is the store's finding, never the
  // caller's claim: a rule carried in would put the record into the consent
  // revocation feed without any rule having admitted it.
  a.withdraws_admission_rule.reset();
  if (a.attestation_type == "withdraws" && ref) {
    auto target = dir.get_attestation(*ref);
    if (!target) return unexpected(target.error());
    // A target the directory does not hold, or one whose type begins with the 19-character
    // holds_bytes prefix, is not judged, and the withdrawal goes on with no rule set.
    if (*target && !((*target)->attestation_type.size() >= 19 &&
                     starts_with((*target)->attestation_type, "holds_bytes:sha256:"))) {
      const Attestation& t = **target;
      const std::string& issuer = a.attesting_key_id;
      const std::vector<std::string> subjects = t.subject_key_ids.value_or(std::vector<std::string>{});
      std::optional<std::uint8_t> rule;
      // The rules are tried from 1 to 4 and the first match is kept, so the order decides the
      // number stored. For a target written by K1 about S1: K1 itself gets rule 1, S1 gets rule 2,
      // an issuer with a consent path to S1 gets rule 3, and one that reaches just K1 gets rule 4.
      if (issuer == t.attesting_key_id) rule = 1;
      if (!rule && !subjects.empty()) {
        if (std::find(subjects.begin(), subjects.end(), issuer) != subjects.end()) rule = 2;
        if (!rule) {
          // An issuer not listed as a subject can still match rule 2 through its own "scores"
          // attestations: one whose dimension yields a binding target among the subjects is
          // enough.
          auto by = dir.list_attestations_by(issuer);
          if (!by) return unexpected(by.error());
          for (const auto& b : *by) {
            if (b.attestation_type != "scores") continue;
            auto d = dimension_of(b.attestation_envelope);
            if (!d) continue;
            auto bound = canonical_binding_target(*d);
            if (bound && std::find(subjects.begin(), subjects.end(), *bound) != subjects.end()) {
              rule = 2;
              break;
            }
          }
        }
        if (!rule) {
          auto r3 = admission::consent_revocation_reachable(
              dir, issuer, std::set<std::string>(subjects.begin(), subjects.end()), 16);
          if (!r3) return unexpected(r3.error());
          if (*r3) rule = 3;
        }
      }
      if (!rule) {
        std::set<std::string> targets(subjects.begin(), subjects.end());
        // Rule 3 has already failed for the subjects, so what rule 4 adds is the target's own
        // attester. For a target without subjects, rules 2 and 3 are skipped and the attester is
        // the one key left to reach.
        targets.insert(t.attesting_key_id);
        auto r4 = admission::consent_revocation_reachable(dir, issuer, targets, 16);
        if (!r4) return unexpected(r4.error());
        if (*r4) rule = 4;
      }
      // The refusal names the target as the withdrawal gave it: a back end
      // may read the stored id back in another spelling (a UUID column
      // answers in lower case).
      if (!rule) return unexpected(FederationError::withdraws_not_admitted(issuer, *ref));
      a.withdraws_admission_rule = rule;
    }
  }

  // 11. Moderation admission.
  if (a.attestation_type == "scores" && dimension) {
    std::string_view role;
    // The dimension's prefix selects the scope a delegate must hold: "moderation:x" asks for
    // "moderate" and "reconsideration:x" for "review". Other dimensions leave the role empty and
    // skip the whole step.
    if (dimension->size() >= 11 && starts_with(*dimension, "moderation:")) role = "moderate";
    else if (dimension->size() >= 16 && starts_with(*dimension, "reconsideration:")) role = "review";
    if (!role.empty()) {
      // Duty holders: the named community's founders under "founder_only",
      // else all its members; only owner-bound holders count.
      std::vector<std::string> bound_holders;
      const json::Value* cid = a.attestation_envelope.find("community_id");
      // A community id that is missing, empty, not a string or unknown to the directory leaves the
      // list of duty holders empty. Acceptance then rests on the subjects and their delegates
      // alone.
      if (cid && cid->is_string() && !cid->as_string().empty()) {
        auto community = dir.lookup_community(cid->as_string());
        if (!community) return unexpected(community.error());
        if (*community) {
          const bool founders_only = (*community)->consensus_protocol == "founder_only";
          for (const auto& m : (*community)->members) {
            if (founders_only && m.role != std::optional<std::string>("founder")) continue;
            auto bound = is_owner_bound(dir, m.key_id);
            if (!bound) return unexpected(bound.error());
            if (*bound) bound_holders.push_back(m.key_id);
          }
        }
      }
      const std::vector<std::string> subjects = a.subject_key_ids.value_or(std::vector<std::string>{});
      auto holds = [&](const std::vector<std::string>& v) {
        return std::find(v.begin(), v.end(), a.attesting_key_id) != v.end();
      };
      // A subject may act directly without an owner binding; duty holders were filtered for one
      // above. If neither list holds the attester, the loop below looks for a delegation from one
      // of them and stops at the first root that reaches the attester.
      bool accepted = holds(subjects) || holds(bound_holders);
      std::vector<std::string> roots = subjects;
      roots.insert(roots.end(), bound_holders.begin(), bound_holders.end());
      for (std::size_t i = 0; !accepted && i < roots.size(); ++i) {
        auto bound = is_owner_bound(dir, roots[i]);
        if (!bound) return unexpected(bound.error());
        // Delegation demands more than acting directly: a subject that is not owner-bound can
        // speak for itself, but a delegate cannot draw the scope from it.
        if (!*bound) continue;
        auto reach = admission::resolve_delegated_scope(dir, roots[i], role, {a.attesting_key_id}, 5, true, true);
        if (!reach) return unexpected(reach.error());
        accepted = *reach;
      }
      if (!accepted) return unexpected(FederationError::delegated_scope_unauthorized(a.attesting_key_id, *dimension, role));
    }
  }

  // 12. Node agency.
  if (a.attestation_type == "delegates_to") {
    auto delegate = dir.lookup_public_key(a.attested_key_id);
    if (!delegate) return unexpected(delegate.error());
    if (*delegate) {
      auto roles = role_list((*delegate)->identity_type);
      std::set<std::string> unique(roles.begin(), roles.end());
      // The set drops repeated roles, so a key that lists "node" twice is still a pure node. A key
      // with a second, different role is not held to this limit, nor is a delegate unknown to the
      // directory.
      if (unique.size() == 1 && *unique.begin() == "node") {
        std::vector<std::string> offending;
        // The loop gathers each offending scope rather than stopping at the first, so the refusal
        // names them all.
        for (const auto& s : scope_set_of(a.attestation_envelope))
          if (!starts_with(s, "infra:")) offending.push_back(s);
        if (!offending.empty()) return unexpected(FederationError::node_agency_forbidden(a.attested_key_id, offending));
      }
    }
  }

  // 13. Federation-tier signature gate.
  {
    // Most failures in this step, a failed key lookup included, are reported as an unverified
    // attestation with the reason in the text. The exception is a failed read in the usability
    // check, which returns its own error.
    auto unverified = [&](std::string reason) {
      return unexpected(FederationError::federation_tier_unverified(a.attestation_id, a.attesting_key_id, reason));
    };
    // The canonical form does not depend on member order or spacing, so signer and verifier arrive
    // at the same bytes. These bytes serve twice: for the digest, and as the message the
    // signatures are checked over.
    auto canonical = crypto::to_jcs_bytes(a.attestation_envelope);
    if (!canonical) {
      return unverified("attestation_envelope canonicalize: jcs (rfc 8785): " + canonical.error().message());
    }
    const std::string digest = sha256_hex(*canonical);
    if (digest != a.original_content_hash) {
      return unverified("original_content_hash mismatch: envelope canonicalizes to " + digest + ", row declares " +
                        a.original_content_hash);
    }
    // Step 2 fetched just the identity type through the back end's callback. The public keys come
    // from this second read, so a missing key has to be handled again.
    auto key = dir.lookup_public_key(a.attesting_key_id);
    if (!key) return unverified("attester lookup_public_key: " + key.error().message + " (" + std::string(key.error().code()) + ")");
    if (!*key) {
      return unverified("attesting_key_id " + a.attesting_key_id +
                        " is not registered — no pubkeys to verify the federation-tier signature against");
    }
    // Both views borrow from the record and the key record, which outlive the call below. A
    // missing signature or key is passed on as none and left to the strict policy to judge.
    std::optional<std::string_view> sig_pqc, key_pqc;
    if (a.scrub_signature_pqc) sig_pqc = *a.scrub_signature_pqc;
    if ((*key)->pubkey_ml_dsa_65_base64) key_pqc = *(*key)->pubkey_ml_dsa_65_base64;
    auto ok = verify::verify_hybrid(ByteSpan(reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size()),
                                    a.scrub_signature_classical, sig_pqc, (*key)->pubkey_ed25519_base64, key_pqc,
                                    verify::HybridPolicy::strict());
    if (!ok) return unverified("hybrid-verify: " + ok.error().message + " (" + std::string(ok.error().code()) + ")");
    // A revoked or expired attester's signature proves nothing.
    auto unusable = key_unusable_at(dir, **key, utc_now());
    if (!unusable) return unexpected(unusable.error());
    if (*unusable) return unverified("attester key unusable: " + (*unusable)->detail);
  }

  // 14. Row hash of the row as stored. The column holds an array, so a
  // record with no subject list reads back with an empty one; hashing what
  // the caller gave would leave the stored hash differing from the hash of
  // every copy read back and replicated, and peers comparing summaries would
  // ask for the record again in every round.
  a.tier = std::string(kFederationScope);
  a.promoted_at.reset();
  if (!a.subject_key_ids) a.subject_key_ids.emplace();
  // This must stay the last change to the record: a hashed field altered after it would leave the
  // stored hash describing a different row.
  a.persist_row_hash = a.compute_persist_row_hash();
  return true;
}

}  // namespace orvim::persist::federation
