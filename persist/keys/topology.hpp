// The trust topology around a granter or grantee key: the "scores"
// attestations between keys, grouped into weighted edges and classified.
//
// federation_directory_query, in order:
//   1. neither granter nor grantee: federation_invalid_argument
//      "FederationDirectoryFilter must set at least one of granter_key or
//      grantee_key";
//   2. base list: the granter's attestations (narrowed to the grantee when
//      both are given), else the attestations about the grantee;
//   3. with a purpose, only attestations whose envelope "dimension" equals it;
//   4. edges: "scores" attestations grouped by (attesting key, attested key,
//      dimension); weight = sum of weights (absent counts 1.0); granted_at =
//      the earliest asserted_at; scope = the group's first cohort scope;
//      edge_type "adversarial" when the summed weight is negative, else
//      "delegated" when the attested key is one the kept "delegates_to"
//      attestations delegate to, else "direct"; revoked_at = the latest
//      "withdraws"/"recants" of the attested key by the same attesting key
//      (edges with one are left out unless include_revoked);
//   5. nodes: every key an edge touches, in first-seen order, with the
//      identity type and reference of its key record when there is one.
// Edges are ordered by (from_key, to_key, purpose).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/records/listing.hpp"

namespace orvim::persist::keys {

struct TopologyNode {
  std::string key_id;
  std::optional<std::string> identity_type;
  std::optional<std::string> identity_ref;
};

struct TopologyEdge {
  std::string from_key;
  std::string to_key;
  std::string purpose;
  std::string scope;
  double weight = 0.0;
  std::string edge_type;  // "direct", "delegated", "adversarial"
  UtcTime granted_at;
  std::optional<UtcTime> revoked_at;
};

struct TrustTopology {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyEdge> edges;
  json::Value to_json_value() const;
};

federation::DirResult<TrustTopology> federation_directory_query(federation::FederationDirectory& dir,
                                                                const federation::FederationDirectoryFilter& filter);

}  // namespace orvim::persist::keys
