// Read-only walks over the delegation graph that the federation directory's
// "delegates_to", "withdraws" and "recants" attestations build.
//
// delegates_to_graph: breadth-first from `from_key` over delegates_to edges,
//   depth bound min(max_depth, 16); each key is expanded once. Every edge is
//   reported, with its depth (1 for the root's own edges), its scope as text
//   (a text scope, an array's text words joined by ",", else the dimension),
//   the envelope's text evidence_refs, and the first retraction ("withdraws"
//   or "recants") its granter filed about the delegate: a retracted edge stays
//   in the graph, annotated, and the consumer decides what to show. Edges are
//   sorted by (depth, from_key, to_key). An empty `from_key` is
//   federation_invalid_argument "from_key must be non-empty".
// owner_bindings_of: the "user"-role keys that owner-bind a key: the key
//   itself when it is a user key, the identity of its occurrence when that is
//   a user key, and the user-role granters of its live, unretracted
//   delegations; sorted, without repeats.
// owner_binding_chain: the first binding that holds, anchor first and the key
//   last: [key] for a user key, [identity, key] for an occurrence of a user
//   identity, else [smallest qualifying granter, key]; empty when the key is
//   not owner-bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::keys {

struct WithdrawalEntry {
  std::string key_id;
  UtcTime withdrawn_at;
  std::string kind;  // "withdraws" or "recants"
};

struct DelegationEdge {
  std::string from_key;
  std::string to_key;
  std::string scope;
  UtcTime granted_at;
  std::vector<std::string> evidence_refs;
  std::optional<WithdrawalEntry> withdrawn_by;
  std::uint32_t depth = 0;
};

struct DelegationGraph {
  std::string root_key;
  std::uint32_t max_depth = 0;
  std::vector<DelegationEdge> edges;
  json::Value to_json_value() const;
};

federation::DirResult<DelegationGraph> delegates_to_graph(federation::FederationDirectory& dir,
                                                          std::string_view from_key, std::uint64_t max_depth);

federation::DirResult<std::vector<std::string>> owner_bindings_of(federation::FederationDirectory& dir,
                                                                  std::string_view key_id);
federation::DirResult<std::vector<std::string>> owner_binding_chain(federation::FederationDirectory& dir,
                                                                    std::string_view key_id);

}  // namespace orvim::persist::keys
