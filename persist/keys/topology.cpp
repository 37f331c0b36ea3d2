// Trust topology; see topology.hpp.
#include "persist/keys/topology.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace orvim::persist::keys {

using federation::Attestation;
using federation::FederationError;

json::Value TrustTopology::to_json_value() const {
  json::Value ns = json::Value::array();
  for (const auto& n : nodes) {
    json::Value o = json::Value::object();
    o.set("key_id", json::Value::string(n.key_id));
    if (n.identity_type) o.set("identity_type", json::Value::string(*n.identity_type));
    if (n.identity_ref) o.set("identity_ref", json::Value::string(*n.identity_ref));
    ns.as_array().push_back(std::move(o));
  }
  json::Value es = json::Value::array();
  for (const auto& e : edges) {
    json::Value o = json::Value::object();
    o.set("from_key", json::Value::string(e.from_key));
    o.set("to_key", json::Value::string(e.to_key));
    o.set("purpose", json::Value::string(e.purpose));
    o.set("scope", json::Value::string(e.scope));
    o.set("weight", json::Value::from_double(e.weight));
    o.set("edge_type", json::Value::string(e.edge_type));
    o.set("granted_at", json::Value::string(format_rfc3339(e.granted_at)));
    if (e.revoked_at) o.set("revoked_at", json::Value::string(format_rfc3339(*e.revoked_at)));
    es.as_array().push_back(std::move(o));
  }
  json::Value t = json::Value::object();
  t.set("nodes", std::move(ns));
  t.set("edges", std::move(es));
  return t;
}

federation::DirResult<TrustTopology> federation_directory_query(federation::FederationDirectory& dir,
                                                                const federation::FederationDirectoryFilter& f) {
  if (!f.granter_key && !f.grantee_key) {
    return unexpected(
        FederationError::invalid_argument("FederationDirectoryFilter must set at least one of granter_key or grantee_key"));
  }
  auto base = f.granter_key ? dir.list_attestations_by(*f.granter_key) : dir.list_attestations_for(*f.grantee_key);
  if (!base) return unexpected(base.error());
  std::vector<Attestation> kept;
  for (auto& a : *base) {
    if (f.granter_key && f.grantee_key && a.attested_key_id != *f.grantee_key) continue;
    if (f.purpose) {
      const json::Value* d = a.attestation_envelope.find("dimension");
      if (d == nullptr || !d->is_string() || d->as_string() != *f.purpose) continue;
    }
    kept.push_back(std::move(a));
  }

  std::set<std::string> delegated;
  std::map<std::pair<std::string, std::string>, UtcTime> retracted;  // (granter, key) -> latest retraction
  for (const auto& a : kept) {
    if (a.attestation_type == "delegates_to") delegated.insert(a.attested_key_id);
    if (a.attestation_type == "withdraws" || a.attestation_type == "recants") {
      auto [it, fresh] = retracted.try_emplace({a.attesting_key_id, a.attested_key_id}, a.asserted_at);
      if (!fresh && it->second < a.asserted_at) it->second = a.asserted_at;
    }
  }

  std::map<std::tuple<std::string, std::string, std::string>, TopologyEdge> groups;
  for (const auto& a : kept) {
    if (a.attestation_type != "scores") continue;
    const json::Value* d = a.attestation_envelope.find("dimension");
    const std::string purpose = d && d->is_string() ? d->as_string() : std::string();
    auto key = std::make_tuple(a.attesting_key_id, a.attested_key_id, purpose);
    auto [it, fresh] = groups.try_emplace(key);
    TopologyEdge& e = it->second;
    if (fresh) {
      e.from_key = a.attesting_key_id;
      e.to_key = a.attested_key_id;
      e.purpose = purpose;
      e.scope = a.cohort_scope;
      e.granted_at = a.asserted_at;
    } else if (a.asserted_at < e.granted_at) {
      e.granted_at = a.asserted_at;
    }
    e.weight += a.weight.value_or(1.0);
  }

  TrustTopology t;
  std::set<std::string> seen;
  auto add_node = [&](const std::string& key) -> federation::DirResult<void> {
    if (!seen.insert(key).second) return {};
    auto rec = dir.lookup_public_key(key);
    if (!rec) return unexpected(rec.error());
    TopologyNode n{key, std::nullopt, std::nullopt};
    if (*rec) {
      n.identity_type = (*rec)->identity_type;
      n.identity_ref = (*rec)->identity_ref;
    }
    t.nodes.push_back(std::move(n));
    return {};
  };
  for (auto& [key, e] : groups) {
    if (auto r = retracted.find({e.from_key, e.to_key}); r != retracted.end()) e.revoked_at = r->second;
    if (e.revoked_at && !f.include_revoked) continue;
    e.edge_type = e.weight < 0 ? "adversarial" : delegated.count(e.to_key) ? "delegated" : "direct";
    if (auto ok = add_node(e.from_key); !ok) return unexpected(ok.error());
    if (auto ok = add_node(e.to_key); !ok) return unexpected(ok.error());
    t.edges.push_back(std::move(e));
  }
  return t;
}

}  // namespace orvim::persist::keys
