// Engine methods that read the delegation graph: the graph from a key, who
// delegates to a key, owner binding, and scope reachability. They only read;
// each walk runs with the interpreter released and maps directory failures
// through the federation error mapper.
#include "python/orvim_persist/engine_methods.hpp"

#include "base/json.hpp"
#include "persist/federation/admission.hpp"
#include "persist/keys/moderation.hpp"
#include "persist/keys/topology.hpp"
#include "persist/keys/walks.hpp"
#include "python/orvim_persist/directory_frame.hpp"

namespace orvim::py::persist_mod {

namespace fed = orvim::persist::federation;
namespace keys = orvim::persist::keys;

namespace {

// Reads max_depth as a 64-bit number and caps it at fed::kMaxDelegationDepth, so a caller that
// asks for too much gets the deepest permitted walk and not an error. Zero passes through
// unchanged, and the two reachability methods that use this helper treat it differently: one
// answers at once, the other hands it to the walk.
std::uint32_t depth_arg(PyObject* o) {
  const std::uint64_t d = to_u64(o, "max_depth");
  // The cap has to come before the narrowing. 4294967296 is 2^32 and would become 0 if it were
  // cast to 32 bits first; capped first, it becomes kMaxDelegationDepth.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(d, fed::kMaxDelegationDepth));
}

// Like the structs after it, this one describes a method for method<>(), which makes the table
// entry from it. Its call converts the arguments first, walks inside the on_directory lambda, and
// builds the Python result only after the walk has returned.
struct DelegatesToGraph {
  static constexpr const char* name = "delegates_to_graph";
  // The part before the "--" line is the signature in CPython's docstring form, which
  // inspect.signature reads. Keep its names and order in step with params and with the a[...]
  // indexes in call.
  static constexpr const char* doc =
      "delegates_to_graph($self, from_key, max_depth)\n--\n\nThe delegates_to edges reachable from a key "
      "(depth at most 16), withdrawn edges annotated; DelegationGraph JSON.";
  static constexpr Param params[] = {{"from_key", true}, {"max_depth", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The key is copied into a std::string while the interpreter is held. The lambda then reads
    // only C++ data and touches no Python object, which it may not do once the interpreter is
    // released.
    std::string from = to_text(a[0], "from_key");
    // This method does not use depth_arg: the full 64-bit value reaches keys::delegates_to_graph
    // without a cap from this layer.
    const std::uint64_t depth = to_u64(a[1], "max_depth");
    auto g = on_directory(s, [&](fed::FederationDirectory& d) { return keys::delegates_to_graph(d, from, depth); });
    return new_text(json::to_compact_string(g.to_json_value()));
  }
};

struct DelegationsToJson {
  static constexpr const char* name = "delegations_to_json";
  static constexpr const char* doc =
      "delegations_to_json($self, key_id)\n--\n\nThe live delegates_to attestations naming a key, as a JSON array.";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return d.delegations_to(key); }));
  }
};

// The answer is JSON text, not a Python bool. Both "true" and "false" are non-empty strings and so
// count as true in an if statement; the caller has to parse or compare them.
struct IsOwnerBoundJson {
  static constexpr const char* name = "is_owner_bound_json";
  static constexpr const char* doc =
      "is_owner_bound_json($self, key_id)\n--\n\n\"true\" when the key resolves to a user identity, else \"false\".";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    const bool bound = on_directory(s, [&](fed::FederationDirectory& d) { return fed::is_owner_bound(d, key); });
    return new_text(bound ? "true" : "false");
  }
};

struct OwnerBindingsOfJson {
  static constexpr const char* name = "owner_bindings_of_json";
  static constexpr const char* doc =
      "owner_bindings_of_json($self, key_id)\n--\n\nThe user-role keys that owner-bind a key, as a JSON array.";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    return text_array(on_directory(s, [&](fed::FederationDirectory& d) { return keys::owner_bindings_of(d, key); }));
  }
};

// The order of the array carries meaning, since it is the path itself. It is passed on as
// keys::owner_binding_chain returns it; sorting it here would destroy the path.
struct OwnerBindingChainJson {
  static constexpr const char* name = "owner_binding_chain_json";
  static constexpr const char* doc =
      "owner_binding_chain_json($self, key_id)\n--\n\nThe owner-binding path from its user anchor down to a key, as "
      "a JSON array (empty when not owner-bound).";
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    return text_array(on_directory(s, [&](fed::FederationDirectory& d) { return keys::owner_binding_chain(d, key); }));
  }
};

struct ReachableUnderScope {
  static constexpr const char* name = "reachable_under_scope";
  static constexpr const char* doc =
      "reachable_under_scope($self, issuer_key_id, target_key_id, scope, max_depth)\n--\n\nWhether the issuer "
      "reaches the target over delegates_to edges that all carry the scope.";
  static constexpr Param params[] = {
      {"issuer_key_id", true}, {"target_key_id", true}, {"scope", true}, {"max_depth", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string issuer = to_text(a[0], "issuer_key_id");
    std::string target = to_text(a[1], "target_key_id");
    std::string scope = to_text(a[2], "scope");
    const std::uint32_t depth = depth_arg(a[3]);
    // A walk of depth 0 may follow no edge, so the answer is false without asking the directory,
    // even when issuer and target are the same key. check_open still runs first, so that a closed
    // engine is reported and not hidden behind that false.
    if (depth == 0) {
      check_open(s);
      return new_bool(false);
    }
    return new_bool(on_directory(
        s, [&](fed::FederationDirectory& d) { return fed::reachable_under_scope(d, issuer, target, scope, depth); }));
  }
};

struct ReachableUnderScopeWithReasons {
  static constexpr const char* name = "reachable_under_scope_with_reasons";
  static constexpr const char* doc =
      "reachable_under_scope_with_reasons($self, issuer_key_id, target_key_id, scope, max_depth)\n--\n\nThe same "
      "walk as reachable_under_scope, answering one verdict token.";
  static constexpr Param params[] = {
      {"issuer_key_id", true}, {"target_key_id", true}, {"scope", true}, {"max_depth", true}};
  static constexpr bool guarded = true;
  // Differs from reachable_under_scope in two ways: a depth of 0 is not answered here but given to
  // the walk, which picks the verdict, and the directory is fetched directly, with without_gil
  // around the walk in place of on_directory.
  static Ref call(EngineState& s, const Args& a) {
    std::string issuer = to_text(a[0], "issuer_key_id");
    std::string target = to_text(a[1], "target_key_id");
    std::string scope = to_text(a[2], "scope");
    const std::uint32_t depth = depth_arg(a[3]);
    // The open check and directory_of both run with the interpreter held. dir stays in this frame
    // until the walk is over, so the lambda can use it by reference.
    check_open(s);
    auto dir = directory_of(s);
    const auto v = without_gil(
        [&] { return fed::admission::reachable_under_scope_with_reasons(*dir, issuer, target, scope, depth); });
    return new_text(fed::admission::verdict_token(v));
  }
};

struct FederationDirectoryQuery {
  static constexpr const char* name = "federation_directory_query";
  static constexpr const char* doc =
      "federation_directory_query($self, filter_json)\n--\n\nThe trust topology around a granter or grantee key: "
      "weighted scores edges classified direct, delegated or adversarial; TrustTopology JSON.";
  static constexpr Param params[] = {{"filter_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // A string_view is enough here, where the other methods make a std::string: the text is
    // decoded into filter before the walk starts, and the lambda reads only the decoded filter.
    const std::string_view text = text_view(a[0], "filter_json");
    // The open check precedes the decode, so a closed engine is reported as such even when the
    // filter text is malformed too.
    check_open(s);
    auto filter = fed::FederationDirectoryFilter::deserialize_json(text);
    if (!filter) throw_py({ExcClass::ValueError, "FederationDirectoryFilter decode: " + filter.error().text()});
    auto t = on_directory(s, [&](fed::FederationDirectory& d) { return keys::federation_directory_query(d, *filter); });
    return new_text(json::to_compact_string(t.to_json_value()));
  }
};

struct ModeratorsOfJson {
  static constexpr const char* name = "moderators_of_json";
  static constexpr const char* doc =
      "moderators_of_json($self, community_key_id, duty)\n--\n\nThe named moderators of a community for a duty: "
      "its owner-bound authority roots and the delegates they reach; a sorted JSON array.";
  static constexpr Param params[] = {{"community_key_id", true}, {"duty", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string community = to_text(a[0], "community_key_id");
    std::string duty = to_text(a[1], "duty");
    return text_array(on_directory(s, [&](fed::FederationDirectory& d) { return keys::moderators_of(d, community, duty); }));
  }
};

struct IsNamedModeratorJson {
  static constexpr const char* name = "is_named_moderator_json";
  static constexpr const char* doc =
      "is_named_moderator_json($self, key_id, community_id, duty)\n--\n\n\"true\" when the key is a named moderator "
      "of the community for the duty, else \"false\".";
  static constexpr Param params[] = {{"key_id", true}, {"community_id", true}, {"duty", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    std::string community = to_text(a[1], "community_id");
    std::string duty = to_text(a[2], "duty");
    const bool named =
        on_directory(s, [&](fed::FederationDirectory& d) { return keys::is_named_moderator(d, key, community, duty); });
    return new_text(named ? "true" : "false");
  }
};

struct DutyHoldersForCommunityJson {
  static constexpr const char* name = "duty_holders_for_community_json";
  static constexpr const char* doc =
      "duty_holders_for_community_json($self, community_id, duty)\n--\n\nThe owner-bound authority roots of a "
      "community; a sorted JSON array.";
  static constexpr Param params[] = {{"community_id", true}, {"duty", true}};
  static constexpr bool guarded = true;
  // The duty is converted and then dropped. The conversion can still refuse a bad value, but two
  // calls that differ only in duty ask the directory the same question. DutyHoldersForContentJson
  // treats its duty in the same way.
  static Ref call(EngineState& s, const Args& a) {
    std::string community = to_text(a[0], "community_id");
    (void)to_text(a[1], "duty");
    return text_array(
        on_directory(s, [&](fed::FederationDirectory& d) { return keys::duty_holders_for_community(d, community); }));
  }
};

struct DutyHoldersForContentJson {
  static constexpr const char* name = "duty_holders_for_content_json";
  static constexpr const char* doc =
      "duty_holders_for_content_json($self, content_sha256, community_id, duty)\n--\n\nThe subjects bound to the "
      "content and the community's duty holders; a sorted JSON array without repeats.";
  static constexpr Param params[] = {{"content_sha256", true}, {"community_id", true}, {"duty", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string content = to_text(a[0], "content_sha256");
    std::string community = to_text(a[1], "community_id");
    (void)to_text(a[2], "duty");
    return text_array(
        on_directory(s, [&](fed::FederationDirectory& d) { return keys::duty_holders_for_content(d, content, community); }));
  }
};

}  // namespace

// A method struct becomes part of Engine only through an entry here. The order of these calls does
// not fix the order in the class: engine_method_table sorts by kEngineMemberOrder, so a new method
// needs a line there as well, or it goes behind the listed ones.
void add_walk_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<ModeratorsOfJson>());
  t.push_back(method<IsNamedModeratorJson>());
  t.push_back(method<DutyHoldersForCommunityJson>());
  t.push_back(method<DutyHoldersForContentJson>());
  t.push_back(method<FederationDirectoryQuery>());
  t.push_back(method<DelegatesToGraph>());
  t.push_back(method<DelegationsToJson>());
  t.push_back(method<IsOwnerBoundJson>());
  t.push_back(method<OwnerBindingsOfJson>());
  t.push_back(method<OwnerBindingChainJson>());
  t.push_back(method<ReachableUnderScope>());
  t.push_back(method<ReachableUnderScopeWithReasons>());
}

}  // namespace orvim::py::persist_mod
