// Delegation-graph walks; see walks.hpp.
#include "persist/keys/walks.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "persist/federation/admission.hpp"

namespace orvim::persist::keys {

using federation::Attestation;
using federation::FederationError;

namespace {

std::vector<std::string> scope_list_of(const json::Value& envelope) {
  const json::Value* s = envelope.find("scope");
  std::vector<std::string> out;
  if (s == nullptr) return out;
  if (s->is_string()) out.push_back(s->as_string());
  if (s->is_array())
    for (const auto& v : s->as_array())
      if (v.is_string()) out.push_back(v.as_string());
  return out;
}

bool is_retraction(const Attestation& a) { return a.attestation_type == "withdraws" || a.attestation_type == "recants"; }

bool names_edge(const Attestation& w, const Attestation& edge) {
  const json::Value* ref = w.attestation_envelope.find("references_attestation_id");
  if (ref && ref->is_string()) return ref->as_string() == edge.attestation_id;
  return w.attested_key_id == edge.attested_key_id;
}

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
    json::Value scope = json::Value::array();
    for (const auto& s : e.scope) scope.as_array().push_back(json::Value::string(s));
    j.set("scope", std::move(scope));
    j.set("granted_at", json::Value::string(format_rfc3339(e.granted_at)));
    json::Value ev = json::Value::array();
    for (const auto& r : e.evidence_refs) ev.as_array().push_back(json::Value::string(r));
    j.set("evidence_refs", std::move(ev));
    json::Value wb = json::Value::array();
    for (const auto& w : e.withdrawn_by) {
      json::Value x = json::Value::object();
      x.set("key_id", json::Value::string(w.key_id));
      x.set("withdrawn_at", json::Value::string(format_rfc3339(w.withdrawn_at)));
      x.set("kind", json::Value::string(w.kind));
      wb.as_array().push_back(std::move(x));
    }
    j.set("withdrawn_by", std::move(wb));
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
  g.max_depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_depth, federation::kMaxDelegationDepth));
  std::set<std::string> expanded{g.root_key};
  std::deque<std::pair<std::string, std::uint32_t>> queue{{g.root_key, 0}};
  while (!queue.empty()) {
    auto [key, depth] = queue.front();
    queue.pop_front();
    if (depth >= g.max_depth) continue;
    auto list = dir.list_attestations_by(key);
    if (!list) return unexpected(list.error());
    for (const auto& a : *list) {
      if (a.attestation_type != "delegates_to") continue;
      DelegationEdge e{key, a.attested_key_id, scope_list_of(a.attestation_envelope), a.asserted_at,
                       {a.attestation_id}, {}, depth + 1};
      for (const auto& w : *list)
        if (is_retraction(w) && names_edge(w, a)) e.withdrawn_by.push_back({w.attesting_key_id, w.asserted_at, w.attestation_type});
      const bool follow = e.withdrawn_by.empty() && !expanded.count(a.attested_key_id);
      if (follow) {
        expanded.insert(a.attested_key_id);
        queue.emplace_back(a.attested_key_id, depth + 1);
      }
      g.edges.push_back(std::move(e));
    }
  }
  return g;
}

namespace {

federation::DirResult<bool> is_user_key(federation::FederationDirectory& dir, std::string_view key_id) {
  auto k = dir.lookup_public_key(key_id);
  if (!k) return unexpected(k.error());
  return *k && federation::has_role((*k)->identity_type, "user");
}

}  // namespace

federation::DirResult<std::vector<std::string>> owner_bindings_of(federation::FederationDirectory& dir,
                                                                  std::string_view key_id) {
  std::vector<std::string> out;
  auto add = [&](const std::string& k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  auto self = is_user_key(dir, key_id);
  if (!self) return unexpected(self.error());
  if (*self) add(std::string(key_id));
  auto identity = dir.identity_key_for_occurrence(key_id);
  if (!identity) return unexpected(identity.error());
  if (*identity) {
    auto user = is_user_key(dir, **identity);
    if (!user) return unexpected(user.error());
    if (*user) add(**identity);
  }
  auto live = dir.delegations_to(key_id);
  if (!live) return unexpected(live.error());
  for (const auto& a : *live) {
    auto user = is_user_key(dir, a.attesting_key_id);
    if (!user) return unexpected(user.error());
    if (*user) add(a.attesting_key_id);
  }
  return out;
}

federation::DirResult<std::vector<std::string>> owner_binding_chain(federation::FederationDirectory& dir,
                                                                    std::string_view key_id) {
  auto anchors = owner_bindings_of(dir, key_id);
  if (!anchors) return unexpected(anchors.error());
  if (anchors->empty()) return std::vector<std::string>{};
  if (anchors->front() == key_id) return std::vector<std::string>{std::string(key_id)};
  return std::vector<std::string>{anchors->front(), std::string(key_id)};
}

}  // namespace orvim::persist::keys
