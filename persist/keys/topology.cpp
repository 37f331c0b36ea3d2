// Trust topology; see topology.hpp.
#include "persist/keys/topology.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "persist/federation/admission.hpp"

namespace orvim::persist::keys {

using federation::Attestation;
using federation::FederationError;

// Builds a graph of who scores whom from the directory's attestations and renders it as JSON. The
// query reads the rows of one key, sorts them into scores, retractions and delegations, folds the
// scores into weighted edges, and then looks up a node for each key an edge touches. Optional
// fields that are unset are left out of the JSON rather than written as null.
json::Value TrustTopology::to_json_value() const {
  json::Value ns = json::Value::array();
  for (const auto& n : nodes) {
    json::Value o = json::Value::object();
    o.set("key_id", json::Value::string(n.key_id));
    o.set("identity_type", json::Value::string(n.identity_type));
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
  // With both keys set, the granter's rows are read and the loop below drops those about other
  // keys.
  auto base = f.granter_key ? dir.list_attestations_by(*f.granter_key) : dir.list_attestations_for(*f.grantee_key);
  if (!base) return unexpected(base.error());

  // Holds pointers into `*base`, which must not be changed or released until the fold is done.
  std::vector<const Attestation*> scores;
  std::set<std::string> delegated;
  // The key has no dimension, so one retraction marks every edge between the pair: if A scored B
  // on x and on y, a single "withdraws" from A about B that passes the filters covers both.
  std::map<std::pair<std::string, std::string>, UtcTime> retracted;  // (attester, attested) -> first retraction
  for (const auto& a : *base) {
    if (f.granter_key && f.grantee_key && a.attested_key_id != *f.grantee_key) continue;
    // Applies to retractions and delegations as well as scores, so with a purpose set, a
    // retraction of another dimension is not seen.
    if (f.purpose && federation::dimension_of(a.attestation_envelope) != *f.purpose) continue;
    if (a.attestation_type == "scores") {
      scores.push_back(&a);
    } else if (a.attestation_type == "withdraws" || a.attestation_type == "recants") {
      // `try_emplace` leaves an existing entry alone, so the first retraction in list order gives
      // the time.
      retracted.try_emplace({a.attesting_key_id, a.attested_key_id}, a.asserted_at);
    } else if (a.attestation_type == "delegates_to") {
      delegated.insert(a.attested_key_id);
    }
  }

  // A scorer acting under someone's delegation scores as a delegate.
  std::set<std::string> scorers;
  for (const Attestation* a : scores) scorers.insert(a->attesting_key_id);
  for (const auto& scorer : scorers) {
    // `base` holds rows by the granter or about the grantee, so delegations to a scorer need their
    // own query. The purpose filter is not applied here.
    auto about = dir.list_attestations_for(scorer);
    if (!about) return unexpected(about.error());
    for (const auto& a : *about)
      if (a.attestation_type == "delegates_to") delegated.insert(a.attested_key_id);
  }

  std::map<std::tuple<std::string, std::string, std::string>, TopologyEdge> folded;
  for (const Attestation* a : scores) {
    // Scores without a dimension share the empty string and fold into one edge per pair.
    const std::string dimension = federation::dimension_of(a->attestation_envelope).value_or(std::string());
    auto [it, fresh] = folded.try_emplace(std::make_tuple(a->attesting_key_id, a->attested_key_id, dimension));
    TopologyEdge& e = it->second;
    if (fresh) {
      // Edges run from the scored key to the scorer, the reverse of the attestation.
      e.from_key = a->attested_key_id;
      e.to_key = a->attesting_key_id;
      e.purpose = dimension;
      e.scope = dimension;
      e.granted_at = a->asserted_at;
    } else if (a->asserted_at < e.granted_at) {
      e.granted_at = a->asserted_at;
    }
    // A score without a weight counts as 1.0: rows of 0.5 and none add 1.5.
    e.weight += a->weight.value_or(1.0);
  }

  TrustTopology t;
  std::set<std::string> node_keys;
  for (auto& [group, e] : folded) {
    const std::string& scorer = std::get<0>(group);
    if (auto r = retracted.find({scorer, std::get<1>(group)}); r != retracted.end()) {
      // Skipped before its keys are collected, so a key touched only by hidden edges gets no node.
      if (!f.include_revoked) continue;
      e.edge_type = "adversarial";
      e.revoked_at = r->second;
    } else {
      e.edge_type = delegated.count(scorer) ? "delegated" : "direct";
    }
    node_keys.insert(e.from_key);
    node_keys.insert(e.to_key);
    t.edges.push_back(std::move(e));
  }
  for (const auto& key : node_keys) {  // std::set: byte-wise ascending
    auto rec = dir.lookup_public_key(key);
    if (!rec) return unexpected(rec.error());
    TopologyNode n{key, {}, std::nullopt};
    // An unregistered key still gets its node, with an empty identity type, so no edge points to a
    // missing node.
    if (*rec) {
      n.identity_type = (*rec)->identity_type;
      n.identity_ref = (*rec)->identity_ref;
    }
    t.nodes.push_back(std::move(n));
  }
  // The fold is ordered by scorer first, the output by scored key. The three fields are the fold's
  // own key, so no two edges tie and the order is fully determined.
  std::sort(t.edges.begin(), t.edges.end(), [](const TopologyEdge& a, const TopologyEdge& b) {
    return std::tie(a.from_key, a.to_key, a.purpose) < std::tie(b.from_key, b.to_key, b.purpose);
  });
  return t;
}

}  // namespace orvim::persist::keys
