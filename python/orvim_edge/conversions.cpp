// The shared conversions of the edge module (see conversions.hpp).
#include "python/orvim_edge/conversions.hpp"

#include <array>
#include <utility>

#include "python/orvim_edge/edge_module.hpp"

namespace orvim::py::edge_mod {

namespace rt = edge::transport::reticulum;
using edge::replication::EnvelopeKind;

// Tokens match exactly, so "STRICT" is refused. The window matters only to the soft policy; the
// other two ignore it, whatever its value.
rt::HybridPolicy parse_hybrid_policy(std::string_view text, std::uint64_t soft_window_secs) {
  if (text == "strict" || text == "Strict") return rt::HybridPolicy::strict();
  if (text == "soft" || text == "soft_freshness" || text == "SoftFreshness") {
    // A window beyond what the clock type holds is as good as unbounded.
    const std::uint64_t cap = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    // The cap is applied before the cast because the clock type's count is signed: with a 64-bit
    // count, 18446744073709551615 would otherwise turn into a window of -1 seconds.
    return rt::HybridPolicy::soft_freshness(
        std::chrono::seconds(static_cast<std::chrono::seconds::rep>(soft_window_secs > cap ? cap : soft_window_secs)));
  }
  if (text == "fallback" || text == "ed25519_fallback" || text == "Ed25519Fallback") {
    return rt::HybridPolicy::ed25519_fallback();
  }
  throw_py({ExcClass::ValueError, "unknown hybrid_policy " + debug_quoted(text) +
                                      "; expected one of \"strict\" / \"soft\" / \"ed25519_fallback\""});
}

EnvelopeKind parse_envelope_kind(std::string_view token) {
  // A new kind needs a larger array size here and its token in the error text below, which is
  // written by hand and not built from this table.
  static constexpr std::array<std::pair<std::string_view, EnvelopeKind>, 10> kKinds = {{
      {"key", EnvelopeKind::Key},
      {"attestation", EnvelopeKind::Attestation},
      {"revocation", EnvelopeKind::Revocation},
      {"identity_occurrence", EnvelopeKind::IdentityOccurrence},
      {"family", EnvelopeKind::Family},
      {"community", EnvelopeKind::Community},
      {"identity_occurrence_revocation", EnvelopeKind::IdentityOccurrenceRevocation},
      {"family_membership_revocation", EnvelopeKind::FamilyMembershipRevocation},
      {"community_membership_revocation", EnvelopeKind::CommunityMembershipRevocation},
      {"location_proof", EnvelopeKind::LocationProof},
  }};
  for (const auto& [name, kind] : kKinds) {
    if (name == token) return kind;
  }
  throw_py({ExcClass::ValueError,
            "unknown EnvelopeKind: " + debug_quoted(token) +
                " (valid: key, attestation, revocation, identity_occurrence, family, community, "
                "identity_occurrence_revocation, family_membership_revocation, community_membership_revocation, "
                "location_proof)"});
}

Ref bootstrap_field(PyObject* entry, const char* name) {
  Ref v = Ref::steal(PyObject_GetAttrString(entry, name));
  // The error must be cleared before the next Python call, which may not run with an exception
  // pending. For a plain dict entry this is the usual path: the attribute lookup fails and the
  // item lookup answers.
  if (!v) PyErr_Clear();
  if (v && v.get() != Py_None) return v;
  Ref key = new_text(name);
  Ref item = Ref::steal(PyObject_GetItem(entry, key.get()));
  // An entry that does not support indexing ends here as well: its TypeError is dropped and the
  // field counts as missing.
  if (!item) PyErr_Clear();
  if (item && item.get() != Py_None) return item;
  return {};
}

Ref scope_dict(const edge::CohortScope& scope) {
  Ref d = new_dict();
  // There is no default case, so a kind added to the enum without a case here would yield an empty
  // dict, with no "kind" key.
  switch (scope.kind) {
    case edge::CohortScope::Kind::Public:
      dict_set(d.get(), "kind", new_text("public"));
      break;
    case edge::CohortScope::Kind::SelfOnly:
      dict_set(d.get(), "kind", new_text("self"));
      break;
    case edge::CohortScope::Kind::Family:
      dict_set(d.get(), "kind", new_text("family"));
      break;
    case edge::CohortScope::Kind::Cohort:
      dict_set(d.get(), "kind", new_text("cohort"));
      // The id is read for this kind alone; the other scopes carry just "kind".
      dict_set(d.get(), "cohort_id", new_text(scope.cohort_id));
      break;
  }
  return d;
}

}  // namespace orvim::py::edge_mod
