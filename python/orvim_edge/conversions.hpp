// Conversions the edge module's classes share: Python values into the edge's
// own types, with the texts every caller reports bad values with.
//
//   hybrid_policy token   "strict"/"Strict", "soft"/"soft_freshness"/"SoftFreshness",
//                         "fallback"/"ed25519_fallback"/"Ed25519Fallback"
//   replication kind      the ten lower-case record-kind tokens
//   bootstrap entry field attribute first, then item; None or a failed
//                         lookup falls through; missing when both fall through
//   cohort scope          dict {"kind": ...} (+ "cohort_id" for a cohort)
#pragma once

#include "python/binding/binding.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "edge/core/scope.hpp"
#include "edge/replication/protocol.hpp"
#include "edge/transport/reticulum/transport.hpp"

namespace orvim::py::edge_mod {

// ValueError "unknown hybrid_policy {}; expected one of "strict" / "soft" /
// "ed25519_fallback"" (the text in quoted debug form) for anything else.
edge::transport::reticulum::HybridPolicy parse_hybrid_policy(std::string_view text, std::uint64_t soft_window_secs);

// ValueError "unknown EnvelopeKind: {} (valid: ...)" for anything else.
edge::replication::EnvelopeKind parse_envelope_kind(std::string_view token);

// A field of a canonical bootstrap peer entry: the attribute, else the item,
// each only when the lookup succeeds and is not None. Lookup errors are
// discarded. A new reference, or empty when missing.
Ref bootstrap_field(PyObject* entry, const char* name);

// The dict form of a scope: keys "kind" then, for a cohort, "cohort_id".
Ref scope_dict(const edge::CohortScope& scope);

}  // namespace orvim::py::edge_mod
