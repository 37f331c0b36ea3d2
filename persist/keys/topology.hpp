// The trust topology around a granter or grantee key: the "scores"
// attestations between keys, folded into weighted edges and classified.
//
// federation_directory_query, in order:
//   1. neither granter nor grantee: federation_invalid_argument
//      "FederationDirectoryFilter must set at least one of granter_key or
//      grantee_key" (nothing read);
//   2. base list: the granter's attestations (narrowed to the grantee when
//      both are given), else the attestations about the grantee;
//   3. with a purpose, only attestations whose envelope "dimension" equals it
//      (retractions and delegations included);
//   4. "withdraws"/"recants" mark their (attester, attested) pair retracted,
//      the first in list order (newest first) giving the retraction time;
//      "delegates_to" marks its attested key as delegated; so does any
//      "delegates_to" about a scorer (read per distinct scorer, unfiltered);
//   5. "scores" folded by (attester, attested, dimension): weight = sum
//      (absent counts 1.0), granted_at = earliest asserted_at; the edge runs
//      from the subject (attested) to the scorer (attester), purpose = scope
//      = the dimension ("" when absent);
//   6. a retracted pair's edges are left out, or with include_revoked kept
//      as "adversarial" with revoked_at; otherwise "delegated" when the
//      scorer is a delegated key, else "direct";
//   7. nodes: every key an edge touches, with its key record's identity type
//      ("" when the key is unknown) and reference; nodes sorted by key id,
//      edges by (from_key, to_key, purpose), byte-wise.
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
  std::string identity_type;  // empty when the key is not in the directory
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
