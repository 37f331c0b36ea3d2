// Delegation-graph walks; see walks.hpp.
#include "persist/keys/walks.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "persist/federation/admission.hpp"

namespace orvim::persist::keys {

using federation::Attestation;
using federation::FederationError;

namespace {

// A null pointer, a value that is not an array and an array without texts all give an empty list,
// so callers can pass the result of find() straight in. Elements of other types are skipped, not
// refused: ["a", 3, "b"] gives "a" and "b".
std::vector<std::string> text_elements(const json::Value* v) {
  std::vector<std::string> out;
  if (v != nullptr && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// A text scope is returned as it stands, even when empty. For an array, ["read", 7, "write"]
// becomes "read,write", and [""] gives an empty text without looking at the dimension. A number or
// an object as scope counts as no scope.
std::string scope_text_of(const json::Value& envelope) {
  const json::Value* s = envelope.find("scope");
  if (s != nullptr && s->is_string()) return s->as_string();
  // An array's texts are joined even when they are empty; only an array
  // without any text (or no scope at all) falls back to the dimension.
  if (const auto words = text_elements(s); !words.empty()) {
    std::string joined = words.front();
    for (std::size_t i = 1; i < words.size(); ++i) joined += "," + words[i];
    return joined;
  }
  return federation::dimension_of(envelope).value_or(std::string());
}

bool is_retraction(const Attestation& a) { return a.attestation_type == "withdraws" || a.attestation_type == "recants"; }

}  // namespace

json::Value DelegationGraph::to_json_value() const {
  json::Value o = json::Value::object();
  o.set("root_key", json::Value::string(root_key));
  o.set("max_depth", json::Value::from_u64(max_depth));
  json::Value arr = json::Value::array();
  for (const auto& e : edges) {
    json::Value j = json::Value::object();
    j.set("from_key", json::Value::string(e.from_key));
    j.set("to_key", json::Value::string(e.to_key));
    j.set("scope", json::Value::string(e.scope));
    j.set("granted_at", json::Value::string(format_rfc3339(e.granted_at)));
    json::Value ev = json::Value::array();
    for (const auto& r : e.evidence_refs) ev.as_array().push_back(json::Value::string(r));
    j.set("evidence_refs", std::move(ev));
    if (e.withdrawn_by) {
      json::Value x = json::Value::object();
      x.set("key_id", json::Value::string(e.withdrawn_by->key_id));
      x.set("withdrawn_at", json::Value::string(format_rfc3339(e.withdrawn_by->withdrawn_at)));
      x.set("kind", json::Value::string(e.withdrawn_by->kind));
      j.set("withdrawn_by", std::move(x));
    }
    j.set("depth", json::Value::from_u64(e.depth));
    arr.as_array().push_back(std::move(j));
  }
  o.set("edges", std::move(arr));
  return o;
}

federation::DirResult<DelegationGraph> delegates_to_graph(federation::FederationDirectory& dir,
                                                          std::string_view from_key, std::uint64_t max_depth) {
  if (from_key.empty()) return unexpected(FederationError::invalid_argument("from_key must be non-empty"));
  DelegationGraph g;
  g.root_key = std::string(from_key);
  // The minimum is taken in 64 bits before narrowing; casting first would turn a max_depth of 2^32
  // into 0 instead of the bound.
  g.max_depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_depth, federation::kMaxDelegationDepth));
  // The root counts as visited from the start, so a cycle back to it is reported as an edge but
  // does not expand it again.
  std::set<std::string> visited{g.root_key};
  std::deque<std::pair<std::string, std::uint32_t>> queue{{g.root_key, 0}};
  while (!queue.empty()) {
    // Copies the front entry, since pop_front destroys it and key is still needed for the reads
    // and edges below.
    auto [key, depth] = queue.front();
    queue.pop_front();
    // Keys are queued only below the bound, so this fires just for the root when the bound is 0:
    // the graph then has no edges and nothing is read.
    if (depth >= g.max_depth) continue;
    // A failed read at any depth drops the edges gathered so far; the caller gets the error, not a
    // partial graph.
    auto list = dir.list_attestations_by(key);
    if (!list) return unexpected(list.error());
    // Filled in a full pass before any edge is built, because a retraction may stand before or
    // after its delegation in the list. Matching is by delegate alone, so one entry annotates
    // every edge from this granter to that delegate.
    std::map<std::string, WithdrawalEntry> retractions;  // by the delegate it names; the first (newest) wins
    for (const auto& w : *list)
      if (is_retraction(w)) retractions.try_emplace(w.attested_key_id, WithdrawalEntry{w.attesting_key_id, w.asserted_at, w.attestation_type});
    for (const auto& a : *list) {
      if (a.attestation_type != "delegates_to") continue;
      DelegationEdge e{key, a.attested_key_id, scope_text_of(a.attestation_envelope), a.asserted_at,
                       text_elements(a.attestation_envelope.find("evidence_refs")), std::nullopt, depth + 1};
      if (auto r = retractions.find(a.attested_key_id); r != retractions.end()) e.withdrawn_by = r->second;
      // The depth test comes first because insert also marks the key. Breadth-first order means a
      // key is expanded at its smallest depth. With a bound of 2, the root's delegates are
      // expanded and their depth 2 edges reported, but the keys those edges reach are not
      // expanded.
      if (depth + 1 < g.max_depth && visited.insert(a.attested_key_id).second)
        queue.emplace_back(a.attested_key_id, depth + 1);
      // Pushed whether or not the delegate was already visited, so two granters of one key both
      // show up.
      g.edges.push_back(std::move(e));
    }
  }
  // Stable, so repeated delegations between the same two keys at one depth keep the order the
  // directory listed them in.
  std::stable_sort(g.edges.begin(), g.edges.end(), [](const DelegationEdge& a, const DelegationEdge& b) {
    return std::tie(a.depth, a.from_key, a.to_key) < std::tie(b.depth, b.from_key, b.to_key);
  });
  return g;
}

namespace {

// A key the directory does not hold gives false; only a failed lookup is an error.
federation::DirResult<bool> is_user_key(federation::FederationDirectory& dir, std::string_view key_id) {
  auto k = dir.lookup_public_key(key_id);
  if (!k) return unexpected(k.error());
  return *k && federation::has_role((*k)->identity_type, "user");
}

// The user-role granters of the key's live delegations: not expired (now
// read once, before the list) and not withdrawn or recanted by their granter.
federation::DirResult<std::vector<std::string>> binding_granters(federation::FederationDirectory& dir,
                                                                 std::string_view key_id) {
  const UtcTime now = utc_now();
  auto inbound = dir.delegations_to(key_id);
  if (!inbound) return unexpected(inbound.error());
  std::set<std::string> out;
  for (const auto& a : *inbound) {
    // Only accepted granters are remembered here, so one accepted delegation is enough and its
    // later ones cost no further reads.
    if (out.count(a.attesting_key_id)) continue;
    // A delegation whose expiry equals now is already expired; one without an expiry stays live.
    if (a.expires_at && !(*a.expires_at > now)) continue;
    // The granter's own attestations are read only for a user-role granter.
    auto user = is_user_key(dir, a.attesting_key_id);
    if (!user) return unexpected(user.error());
    if (!*user) continue;
    auto by = dir.list_attestations_by(a.attesting_key_id);
    if (!by) return unexpected(by.error());
    if (!federation::any_recants_or_withdraws_for(*by, key_id)) out.insert(a.attesting_key_id);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// The identity an occurrence key is bound to, when that identity is a user key.
federation::DirResult<std::optional<std::string>> user_identity_of(federation::FederationDirectory& dir,
                                                                   std::string_view key_id) {
  // Having no identity and having one that is not a user key both end as an empty optional, so
  // callers need a single test.
  auto identity = dir.identity_key_for_occurrence(key_id);
  if (!identity) return unexpected(identity.error());
  if (!*identity) return std::optional<std::string>();
  auto user = is_user_key(dir, **identity);
  if (!user) return unexpected(user.error());
  return *user ? *identity : std::optional<std::string>();
}

}  // namespace

// Consults all three sources even after one has matched, unlike owner_binding_chain; the set
// merges a key found by more than one. Any failed read fails the whole call.
federation::DirResult<std::vector<std::string>> owner_bindings_of(federation::FederationDirectory& dir,
                                                                  std::string_view key_id) {
  std::set<std::string> out;
  auto self = is_user_key(dir, key_id);
  if (!self) return unexpected(self.error());
  if (*self) out.insert(std::string(key_id));
  auto identity = user_identity_of(dir, key_id);
  if (!identity) return unexpected(identity.error());
  if (*identity) out.insert(**identity);
  auto granters = binding_granters(dir, key_id);
  if (!granters) return unexpected(granters.error());
  out.insert(granters->begin(), granters->end());
  return std::vector<std::string>(out.begin(), out.end());
}

// Returns at the first binding found, so the costlier granter reads happen only for a key that is
// neither a user key nor an occurrence of one.
federation::DirResult<std::vector<std::string>> owner_binding_chain(federation::FederationDirectory& dir,
                                                                    std::string_view key_id) {
  const std::string key(key_id);
  auto self = is_user_key(dir, key_id);
  if (!self) return unexpected(self.error());
  if (*self) return std::vector<std::string>{key};
  auto identity = user_identity_of(dir, key_id);
  if (!identity) return unexpected(identity.error());
  if (*identity) return std::vector<std::string>{**identity, key};
  auto granters = binding_granters(dir, key_id);
  if (!granters) return unexpected(granters.error());
  if (granters->empty()) return std::vector<std::string>{};
  // front() is the smallest granter because binding_granters copies its result out of an ordered
  // set.
  return std::vector<std::string>{granters->front(), key};
}

}  // namespace orvim::persist::keys
