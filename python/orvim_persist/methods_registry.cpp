// Engine methods over the federation's operational registry: organisations,
// organisation memberships, partner records, trust grants, goals, peer
// records and the blackhole deny-list. Each method decodes its JSON
// arguments in order (a malformed record is reported before a malformed key
// directory, and nothing is written when any step fails) and drives one
// directory operation, whose admission checks decide; listings return JSON
// arrays of the stored rows.
#include "orvim-verify-core/threshold.hpp"
#include "persist/args/records.hpp"
#include "persist/federation/records/goal.hpp"
#include "persist/federation/records/organization.hpp"
#include "persist/federation/records/peer_metadata.hpp"
#include "persist/federation/records/trust.hpp"
#include "python/orvim_persist/directory_frame.hpp"
#include "python/orvim_persist/engine_methods.hpp"

namespace orvim::py::persist_mod {

namespace fed = orvim::persist::federation;

namespace {

// Shared by the key directory of the organisation writes and the steward roster of partner
// records, so the prefix is what tells the caller which argument failed. The vector is returned by
// value and holds none of the input view.
std::vector<::orvim::verify::ThresholdMember> members_arg(std::string_view text, const char* prefix) {
  auto v = ::orvim::verify::threshold_members_from_json(text);
  // throw_py has to leave the function by throwing, because the next line dereferences v without
  // another test. The decode helpers here all lean on this.
  if (!v) throw_py({ExcClass::ValueError, prefix + v.error().text()});
  return std::move(*v);
}

// Parse errors and shape errors both end up in why, so a single throw at the end gives them the
// same "root_stewards JSON decode: " prefix. An empty array passes and yields an empty vector;
// whether that is enough stewards is left to the directory.
std::vector<std::string> stewards_arg(std::string_view text) {
  auto v = json::parse(text);
  std::vector<std::string> out;
  std::string why;
  if (!v) {
    why = v.error().text();
  } else if (!v->is_array()) {
    why = "expected an array of strings";
  } else {
    for (const auto& item : v->as_array()) {
      if (!item.is_string()) {
        // Items before the bad one are already in out, but they never escape. For ["a", 7] the
        // loop stores "a", stops at 7, and the throw below discards the vector.
        why = "expected an array of strings";
        break;
      }
      out.push_back(item.as_string());
    }
  }
  if (!why.empty()) throw_py({ExcClass::ValueError, "root_stewards JSON decode: " + why});
  return out;
}

// For signed envelopes, which are read through deserialize_json_edge; the unsigned trust grants
// and goals go through decode_arg and deserialize_json instead. Signed must offer that static
// function, returning a result whose error has text().
template <class Signed>
Signed signed_arg(std::string_view text, const char* prefix) {
  auto v = Signed::deserialize_json_edge(text);
  if (!v) throw_py({ExcClass::ValueError, prefix + v.error().text()});
  return std::move(*v);
}

// The three-argument org writes: record, key directory, root stewards.
template <class Signed, class Put>
Ref org_write(EngineState& s, const Args& a, const char* prefix, Put put) {
  // All three arguments are taken as text before check_open, and JSON is decoded after it. An
  // argument of the wrong kind is therefore noticed first, then the engine's state, then the
  // content of the documents.
  const std::string_view signed_text = text_view(a[0], "signed_json");
  const std::string_view dir_text = text_view(a[1], "key_directory_json");
  const std::string_view stewards_text = text_view(a[2], "root_stewards_json");
  check_open(s);
  auto rec = signed_arg<Signed>(signed_text, prefix);
  auto key_directory = members_arg(dir_text, "key_directory JSON decode: ");
  auto stewards = stewards_arg(stewards_text);
  // By this point the record, directory and stewards are owned C++ values, so the callback touches
  // no Python object or argument view. They are captured by reference, which holds because
  // on_directory hands back its result before this frame ends.
  on_directory(s, [&](fed::FederationDirectory& d) { return put(d, rec, key_directory, stewards); });
  return none();
}

// The `_since` listings: None or "" is no lower bound.
std::optional<UtcTime> since_arg(const std::optional<std::string>& text) {
  // None and "" both become nullopt, so a caller can start paging with an empty cursor. A
  // non-empty string such as "yesterday" is not treated as missing: it goes to the parser and
  // raises ValueError.
  if (!text || text->empty()) return std::nullopt;
  auto t = parse_rfc3339(*text);
  if (!t) throw_py({ExcClass::ValueError, "since_rfc3339 parse: " + t.error().message});
  return *t;
}

// Common path of the four listings that page by time. The list callable receives the directory,
// the optional lower bound and the limit, and returns rows that json_array can serialise, so the
// row type may differ from one listing to the next.
template <class F>
Ref since_list(EngineState& s, const Args& a, F list) {
  auto since_text = to_opt_text(a[0], "since_rfc3339");
  // The limit is converted before check_open, while the timestamp is parsed after it. With both a
  // bad limit and a bad timestamp, the limit is reported first. A limit of 0 is handed on
  // unchanged.
  const std::uint32_t limit = to_u32(a[1], "limit");
  check_open(s);
  const auto since = since_arg(since_text);
  return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return list(d, since, limit); }));
}

// Builds CPython's docstring form: the signature, a line holding "--", a blank line, then the
// text. CPython splits at that marker to fill __text_signature__, which inspect.signature reads.
// The pieces are joined as adjacent literals, so both arguments must be string literals.
#define ORG_DOC(sig, text) sig "\n--\n\n" text

// Describes one Python method to method<> through static members; the structs below follow the
// same pattern. The order of params must match the indexes used on a, and the names should agree
// with the docstring signature and with those given to the argument converters.
struct PutOrganization {
  static constexpr const char* name = "put_organization";
  static constexpr const char* doc = ORG_DOC("put_organization($self, signed_json, key_directory_json, root_stewards_json)",
                                             "Admit a signed organisation record.");
  static constexpr Param params[] = {{"signed_json", true}, {"key_directory_json", true}, {"root_stewards_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The template argument picks the decoder and the lambda picks the directory operation. The
    // two must fit together, since rec reaches put_organization as a fed::SignedOrganization.
    return org_write<fed::SignedOrganization>(s, a, "SignedOrganization JSON decode: ",
                                              [](auto& d, auto& r, auto& k, auto& st) { return d.put_organization(r, k, st); });
  }
};

// Differs from PutOrganization in the record type, the error prefix and the directory operation.
// Argument order and the order in which errors surface come from org_write and are the same for
// both.
struct PutOrgMembership {
  static constexpr const char* name = "put_org_membership";
  static constexpr const char* doc = ORG_DOC(
      "put_org_membership($self, signed_json, key_directory_json, root_stewards_json)",
      "Admit a signed organisation membership record.");
  static constexpr Param params[] = {{"signed_json", true}, {"key_directory_json", true}, {"root_stewards_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return org_write<fed::SignedOrgMembership>(
        s, a, "SignedOrgMembership JSON decode: ",
        [](auto& d, auto& r, auto& k, auto& st) { return d.put_org_membership(r, k, st); });
  }
};

// Takes a single steward roster in place of a key directory and a separate list of root stewards,
// so it can't use org_write and repeats its sequence for two arguments: text, check_open, record,
// roster, directory call.
struct PutPartnerRecord {
  static constexpr const char* name = "put_partner_record";
  static constexpr const char* doc = ORG_DOC("put_partner_record($self, signed_json, steward_roster_json)",
                                             "Admit a partner record signed by a quorum of stewards.");
  static constexpr Param params[] = {{"signed_json", true}, {"steward_roster_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view signed_text = text_view(a[0], "signed_json");
    const std::string_view roster_text = text_view(a[1], "steward_roster_json");
    check_open(s);
    auto rec = signed_arg<fed::SignedPartnerRecord>(signed_text, "SignedPartnerRecord JSON decode: ");
    // The roster has the same JSON shape as a key directory and shares its parser; just the prefix
    // differs, so a failure reads "steward_roster JSON decode: ..." rather than naming the key
    // directory.
    auto roster = members_arg(roster_text, "steward_roster JSON decode: ");
    on_directory(s, [&](fed::FederationDirectory& d) { return d.put_partner_record(rec, roster); });
    return none();
  }
};

// Common path of the listings keyed by one identifier. The param name is used for converting the
// argument, so it should equal the name in the struct's params.
template <class Self, class F>
Ref by_id(EngineState& s, const Args& a, const char* param, F list) {
  // The id is copied into a std::string owned by this frame, so the directory callback can refer
  // to it without depending on the Python argument.
  std::string id = to_text(a[0], param);
  check_open(s);
  return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return list(d, id); }));
}

struct ListOrganizationsFor {
  static constexpr const char* name = "list_organizations_for";
  static constexpr const char* doc =
      ORG_DOC("list_organizations_for($self, org_id)", "Every stored row of an organisation as a JSON array.");
  static constexpr Param params[] = {{"org_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The identifier is passed on as plain text with no format check here, unlike goal ids, which
    // must parse as UUIDs before the directory is asked.
    return by_id<ListOrganizationsFor>(s, a, "org_id", [](auto& d, auto& id) { return d.list_organizations_for(id); });
  }
};

struct ListOrgMembershipsFor {
  static constexpr const char* name = "list_org_memberships_for";
  static constexpr const char* doc =
      ORG_DOC("list_org_memberships_for($self, org_id)", "Every stored membership row of an organisation as a JSON array.");
  static constexpr Param params[] = {{"org_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return by_id<ListOrgMembershipsFor>(s, a, "org_id",
                                        [](auto& d, auto& id) { return d.list_org_memberships_for(id); });
  }
};

// Keyed by license_id, not by org_id as the two listings above, so an organisation's identifier is
// not the right argument here.
struct ListPartnerRecordsFor {
  static constexpr const char* name = "list_partner_records_for";
  static constexpr const char* doc =
      ORG_DOC("list_partner_records_for($self, license_id)", "Every stored partner record of a licence as a JSON array.");
  static constexpr Param params[] = {{"license_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return by_id<ListPartnerRecordsFor>(s, a, "license_id",
                                        [](auto& d, auto& id) { return d.list_partner_records_for(id); });
  }
};

// To page, pass the assertion time of the last row received as the next since_rfc3339. The bound
// is strict, so that row is not repeated, but neither are other rows with exactly the same time
// returned; a page that ends inside a group of equal times leaves the rest of that group behind.
struct ListOrganizationsSince {
  static constexpr const char* name = "list_organizations_since";
  static constexpr const char* doc = ORG_DOC("list_organizations_since($self, since_rfc3339, limit)",
                                             "Organisation rows asserted strictly after since_rfc3339, oldest first.");
  static constexpr Param params[] = {{"since_rfc3339", true}, {"limit", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // since arrives as an optional UtcTime, already parsed by since_list. An absent value must be
    // read by the directory as no lower bound, not as an error.
    return since_list(s, a, [](auto& d, auto since, auto limit) { return d.list_organizations_since(since, limit); });
  }
};

struct ListOrgMembershipsSince {
  static constexpr const char* name = "list_org_memberships_since";
  static constexpr const char* doc = ORG_DOC("list_org_memberships_since($self, since_rfc3339, limit)",
                                             "Membership rows asserted strictly after since_rfc3339, oldest first.");
  static constexpr Param params[] = {{"since_rfc3339", true}, {"limit", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return since_list(s, a, [](auto& d, auto since, auto limit) { return d.list_org_memberships_since(since, limit); });
  }
};

struct ListPartnerRecordsSince {
  static constexpr const char* name = "list_partner_records_since";
  static constexpr const char* doc = ORG_DOC("list_partner_records_since($self, since_rfc3339, limit)",
                                             "Partner records asserted strictly after since_rfc3339, oldest first.");
  static constexpr Param params[] = {{"since_rfc3339", true}, {"limit", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return since_list(s, a, [](auto& d, auto since, auto limit) { return d.list_partner_records_since(since, limit); });
  }
};

// Follows the same since_list path as ListPartnerRecordsSince but asks for rows that carry the
// signatures and threshold, which a receiver needs to check the steward quorum itself.
struct ListSignedPartnerRecordsSince {
  static constexpr const char* name = "list_signed_partner_records_since";
  static constexpr const char* doc =
      ORG_DOC("list_signed_partner_records_since($self, since_rfc3339, limit)",
              "Partner records with their steward signatures and threshold, asserted strictly after since_rfc3339.");
  static constexpr Param params[] = {{"since_rfc3339", true}, {"limit", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return since_list(s, a,
                      [](auto& d, auto since, auto limit) { return d.list_signed_partner_records_since(since, limit); });
  }
};


// --- trust grants and goals

template <class T>
T decode_arg(std::string_view text, const char* prefix) {
  auto v = T::deserialize_json(text);
  if (!v) throw_py({ExcClass::ValueError, prefix + v.error().text()});
  return std::move(*v);
}

// The argument records of the Python surface read by their own rules (their
// names in type-mismatch messages; an array form holding every field).
template <class W>
W decode_wire(std::string_view text, std::string_view prefix) {
  // The qualified name is needed, because the local decode_arg above is a different template. This
  // one takes the prefix first and the text second, the reverse of decode_wire's own parameters;
  // both are string views, so swapping them would still compile.
  auto v = persist::args::decode_arg<W>(prefix, text);
  // The error is already the complete message, prefix included, so it is moved into the exception
  // as it stands. Adding the prefix again would print it twice.
  if (!v) throw_py({ExcClass::ValueError, std::move(v.error())});
  return std::move(*v);
}

// Used by GetGoal and RetireGoal. The rejected text is echoed, so "abc" gives "goal_id is not a
// valid UUID: abc".
fed::Uuid goal_id_arg(const std::string& text) {
  auto id = fed::Uuid::parse(text);
  if (!id) throw_py({ExcClass::ValueError, "goal_id is not a valid UUID: " + text});
  return *id;
}

struct GrantTrust {
  static constexpr const char* name = "federation_grant_trust";
  static constexpr const char* doc =
      ORG_DOC("federation_grant_trust($self, trust_grant_json)", "Write a trust grant on a registered key.");
  static constexpr Param params[] = {{"trust_grant_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "trust_grant_json");
    check_open(s);
    auto grant = decode_arg<fed::TrustGrant>(text, "TrustGrant JSON decode: ");
    // Returns None on success; a caller who wants to see the stored grant has to ask for it with
    // federation_lookup_trust.
    on_directory(s, [&](fed::FederationDirectory& d) { return d.grant_trust(grant); });
    return none();
  }
};

// Both arguments are plain strings, not JSON. No time is accepted from the caller, so the moment
// of revocation is set below this layer, unlike RetireGoal, where the caller supplies it.
struct RevokeTrust {
  static constexpr const char* name = "federation_revoke_trust";
  static constexpr const char* doc =
      ORG_DOC("federation_revoke_trust($self, key, revoked_by)", "End a key's live trust grant now.");
  static constexpr Param params[] = {{"key", true}, {"revoked_by", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key");
    std::string by = to_text(a[1], "revoked_by");
    check_open(s);
    on_directory(s, [&](fed::FederationDirectory& d) { return d.revoke_trust(key, by); });
    return none();
  }
};

struct LookupTrust {
  static constexpr const char* name = "federation_lookup_trust";
  static constexpr const char* doc =
      ORG_DOC("federation_lookup_trust($self, key)", "The key's trust grant as JSON text, or None.");
  static constexpr Param params[] = {{"key", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key");
    check_open(s);
    auto row = on_directory(s, [&](fed::FederationDirectory& d) { return d.lookup_trust(key); });
    // A missing grant is an ordinary result and becomes Python None; failures of the lookup itself
    // are dealt with inside on_directory. Callers must therefore test for None before parsing the
    // text as JSON.
    if (!row) return none();
    return new_text(row->write_json());
  }
};

struct ListTrustedKeys {
  static constexpr const char* name = "federation_list_trusted_keys";
  static constexpr const char* doc = ORG_DOC("federation_list_trusted_keys($self, trust_filter_json)",
                                             "Trust grants matching the filter, newest first, as a JSON array.");
  static constexpr Param params[] = {{"trust_filter_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "trust_filter_json");
    check_open(s);
    auto filter = decode_wire<persist::args::TrustFilterWire>(text, persist::args::kTrustFilterDecode);
    // The names are checked here so that an unknown one raises ValueError instead of reaching the
    // query. The parsed enum is thrown away and the filter still carries the text. An absent field
    // skips the check and so does not narrow the type. With several bad names, trust_type is
    // reported first.
    if (filter.trust_type && !fed::trust_type_from_name(*filter.trust_type))
      throw_py({ExcClass::ValueError, "unknown trust_type: " + *filter.trust_type});
    if (filter.trust_relationship && !fed::trust_relationship_from_name(*filter.trust_relationship))
      throw_py({ExcClass::ValueError, "unknown trust_relationship: " + *filter.trust_relationship});
    return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return d.list_trusted_keys(filter); }));
  }
};

// The goal is read with its own deserialize_json, so its field rules live with fed::Goal; this
// method adds just the error prefix and the directory call.
struct PutGoal {
  static constexpr const char* name = "dizadozed_put_goal_json";
  static constexpr const char* doc = ORG_DOC("dizadozed_put_goal_json($self, goal_json)", "Insert a declared goal.");
  static constexpr Param params[] = {{"goal_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "goal_json");
    check_open(s);
    auto goal = decode_arg<fed::Goal>(text, "Goal JSON decode: ");
    on_directory(s, [&](fed::FederationDirectory& d) { return d.put_goal(goal); });
    return none();
  }
};

struct GetGoal {
  static constexpr const char* name = "dizadozed_get_goal_json";
  static constexpr const char* doc =
      ORG_DOC("dizadozed_get_goal_json($self, goal_id)", "The goal with that id as JSON text, or None.");
  static constexpr Param params[] = {{"goal_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string text = to_text(a[0], "goal_id");
    check_open(s);
    // The id is parsed before the directory is asked, so malformed text raises ValueError while a
    // well-formed id that matches no goal returns None. The two cases stay distinguishable for the
    // caller.
    const fed::Uuid id = goal_id_arg(text);
    auto goal = on_directory(s, [&](fed::FederationDirectory& d) { return d.get_goal(id); });
    if (!goal) return none();
    return new_text(goal->write_json());
  }
};

struct ListGoals {
  static constexpr const char* name = "dizadozed_list_goals_json";
  static constexpr const char* doc = ORG_DOC("dizadozed_list_goals_json($self, goals_filter_json)",
                                             "Goals matching the filter, oldest declaration first, as a JSON array.");
  static constexpr Param params[] = {{"goals_filter_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "goals_filter_json");
    check_open(s);
    auto filter = decode_wire<persist::args::GoalsFilterWire>(text, persist::args::kGoalsFilterDecode);
    // Same pattern as the trust filter: a name that is present must be known, an absent one is let
    // through, and the directory receives the filter with the name still as text.
    if (filter.m1_dimension && !fed::m1_dimension_from_name(*filter.m1_dimension))
      throw_py({ExcClass::ValueError, "unknown m1_dimension: " + *filter.m1_dimension});
    return json_array(on_directory(s, [&](fed::FederationDirectory& d) { return d.list_goals(filter); }));
  }
};

struct RetireGoal {
  static constexpr const char* name = "dizadozed_retire_goal_json";
  static constexpr const char* doc = ORG_DOC("dizadozed_retire_goal_json($self, goal_id, retired_at_rfc3339)",
                                             "Retire a goal; a second retirement keeps the first time.");
  static constexpr Param params[] = {{"goal_id", true}, {"retired_at_rfc3339", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string id_text = to_text(a[0], "goal_id");
    std::string at_text = to_text(a[1], "retired_at_rfc3339");
    check_open(s);
    // The id is parsed before the time, so when both are malformed the error is about goal_id.
    // Both are parsed before the directory is called.
    const fed::Uuid id = goal_id_arg(id_text);
    auto at = parse_rfc3339(at_text);
    if (!at) throw_py({ExcClass::ValueError, "retired_at is not valid RFC3339: " + at.error().message});
    on_directory(s, [&](fed::FederationDirectory& d) { return d.retire_goal(id, *at); });
    return none();
  }
};


// --- peer records and blackhole rules

std::optional<std::string> text_or_null_arg(const std::string& text, const char* prefix) {
  auto v = json::parse(text);
  if (!v) throw_py({ExcClass::ValueError, prefix + v.error().text()});
  if (v->is_null()) return std::nullopt;
  // The explicit std::string is required, since two C string pointers can't be added. The parse
  // error above needs none because text() already supplies a string operand.
  if (!v->is_string()) throw_py({ExcClass::ValueError, std::string(prefix) + "expected a string or null"});
  return v->as_string();
}

// The view points into the optional passed in, so that object must outlive the use. Callers here
// pass a named local or a field of one; a temporary would leave the view dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The deny-list lives beside the directory on either back end.
std::shared_ptr<fed::BlackholeRules> rules_of(EngineState& s) {
  // The deny list is reached as a second interface of the directory object, so this is a cast
  // across the class hierarchy, and a directory class that does not also derive from
  // BlackholeRules ends in the RuntimeError. The returned pointer shares ownership with the
  // directory.
  auto store = std::dynamic_pointer_cast<fed::BlackholeRules>(s.engine.directory());
  if (!store) throw_py({ExcClass::RuntimeError, "blackhole rules: this back end keeps no deny list"});
  return store;
}

// Counterpart of on_directory for the deny list: finds the store, runs fn on it inside
// without_gil, then unwraps the result. Since fn runs without the GIL, it must not touch Python
// objects; arguments have to be converted to C++ values beforehand.
template <class F>
auto on_rules(EngineState& s, F fn) {
  // Held in a local for the whole call, so the store stays alive while other Python threads may
  // run and drop their own references to the engine.
  auto store = rules_of(s);
  auto r = without_gil([&] { return fn(*store); });
  // The error is turned into a Python exception after without_gil has returned, because raising
  // one needs the GIL.
  if (!r) throw_py(federation_error_to_pyerr(r.error()));
  // The return type follows the operation. For a result holding void the branch is discarded and
  // on_rules returns void; for a listing or a count the value is moved out to the caller.
  if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
}

// A view over the string's storage without a copy, so b must outlive it. The size comes from the
// string, not from a terminator, so hashes with zero bytes inside keep their full length.
ByteSpan bytes_view(const std::string& b) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()); }

struct AddPeerRecord {
  static constexpr const char* name = "add_peer_record_json";
  static constexpr const char* doc =
      ORG_DOC("add_peer_record_json($self, payload_json)", "Add a peer: its key row if missing and its metadata row.");
  static constexpr Param params[] = {{"payload_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "payload_json");
    check_open(s);
    // One JSON payload carries the fields of the peer, read by the argument decoder rather than by
    // a record type of the federation. The transport identity is optional and is passed as a view
    // into p, which lives until the call returns.
    auto p = decode_wire<persist::args::AddPeerRecordPayload>(text, persist::args::kAddPeerRecordJsonDecode);
    on_directory(s, [&](fed::FederationDirectory& d) {
      return d.add_peer_record(p.key_id, p.pubkey_ed25519_base64, p.identity_type, view_of(p.transport_identity));
    });
    return none();
  }
};

// hard chooses between two different outcomes: false is the soft removal, true deletes the key
// row. It is converted before check_open, so a bad flag is reported before anything is looked up.
struct RemovePeerRecord {
  static constexpr const char* name = "remove_peer_record";
  static constexpr const char* doc =
      ORG_DOC("remove_peer_record($self, key_id, hard)", "Soft-remove a peer, or delete its key row when hard.");
  static constexpr Param params[] = {{"key_id", true}, {"hard", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    const bool hard = to_bool(a[1], "hard");
    check_open(s);
    on_directory(s, [&](fed::FederationDirectory& d) { return d.remove_peer_record(key, hard); });
    return none();
  }
};

// One body for two Python methods: Notes true is update_peer_notes and false is update_peer_alias.
// Name, docstring, parameter name, error prefix and directory call all hang on the same flag, so a
// change to one side has to be made in each of these places.
template <bool Notes>
struct UpdatePeerText {
  static constexpr const char* name = Notes ? "update_peer_notes" : "update_peer_alias";
  static constexpr const char* doc =
      Notes ? ORG_DOC("update_peer_notes($self, key_id, notes_json)", "Set (or clear with null) a peer's notes.")
            : ORG_DOC("update_peer_alias($self, key_id, alias_json)", "Set (or clear with null) a peer's alias.");
  static constexpr Param params[] = {{"key_id", true}, {Notes ? "notes_json" : "alias_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    std::string text = to_text(a[1], Notes ? "notes_json" : "alias_json");
    check_open(s);
    // v stays in this frame and the directory receives a view of it, so it has to be declared
    // outside the lambda. nullopt travels through view_of as nullopt and asks the directory to
    // clear the field.
    auto v = text_or_null_arg(text, Notes ? "notes_json decode: " : "alias_json decode: ");
    on_directory(s, [&](fed::FederationDirectory& d) {
      // Both branches are compiled in each instantiation, so the two directory methods must return
      // a common type; just the selected one runs.
      return Notes ? d.update_peer_notes(key, view_of(v)) : d.update_peer_alias(key, view_of(v));
    });
    return none();
  }
};

struct UpdatePeerTrust {
  static constexpr const char* name = "update_peer_trust";
  static constexpr const char* doc =
      ORG_DOC("update_peer_trust($self, key_id, trust_wire)", "Set a peer's trust class.");
  static constexpr Param params[] = {{"key_id", true}, {"trust_wire", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    // The trust class is a bare name such as trusted, not JSON text as in the alias and notes
    // methods, so it goes to trust_class_from_name without a JSON parse.
    std::string wire = to_text(a[1], "trust_wire");
    check_open(s);
    auto trust = fed::trust_class_from_name(wire);
    // The message spells out the accepted names by hand, so a new trust class must be added to
    // this text as well as to trust_class_from_name. The received value is quoted, which makes
    // stray spaces or an empty string visible.
    if (!trust)
      throw_py({ExcClass::ValueError,
                "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got " +
                    debug_quoted(wire) + ")"});
    on_directory(s, [&](fed::FederationDirectory& d) { return d.update_peer_trust(key, *trust); });
    return none();
  }
};

struct UpdatePeerPolicy {
  static constexpr const char* name = "update_peer_policy";
  static constexpr const char* doc =
      ORG_DOC("update_peer_policy($self, key_id, policy_json)", "Store a peer's policy value verbatim.");
  static constexpr Param params[] = {{"key_id", true}, {"policy_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    const std::string_view text = text_view(a[1], "policy_json");
    check_open(s);
    // Parsing just checks that the text is JSON; no shape is required, so objects, numbers and
    // null all pass. The directory gets the parsed value rather than the caller's text, and null
    // arrives as a JSON null, not as the nullopt used to clear an alias.
    auto v = json::parse(text);
    if (!v) throw_py({ExcClass::ValueError, "policy_json decode: " + v.error().text()});
    on_directory(s, [&](fed::FederationDirectory& d) { return d.update_peer_policy(key, *v); });
    return none();
  }
};

struct PeerMetadataFor {
  static constexpr const char* name = "peer_metadata_for_json";
  static constexpr const char* doc =
      ORG_DOC("peer_metadata_for_json($self, key_id)", "A live peer's metadata row as JSON text, or None.");
  static constexpr Param params[] = {{"key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string key = to_text(a[0], "key_id");
    check_open(s);
    auto row = on_directory(s, [&](fed::FederationDirectory& d) { return d.peer_metadata_for(key); });
    // None stands for a peer with no live row, so a soft-removed peer and one that was never added
    // look alike to the caller.
    if (!row) return none();
    return new_text(row->write_json());
  }
};

struct BlackholeList {
  static constexpr const char* name = "blackhole_list_json";
  static constexpr const char* doc =
      ORG_DOC("blackhole_list_json($self)", "Every blackhole rule, oldest first, as a JSON array.");
  static constexpr bool guarded = true;
  // With no arguments there is no params array and call takes the state alone, so method<> has to
  // support this second form besides the one with Args.
  static Ref call(EngineState& s) {
    check_open(s);
    return json_array(on_rules(s, [](fed::BlackholeRules& r) { return r.blackhole_list(); }));
  }
};

struct BlackholeUpsert {
  static constexpr const char* name = "blackhole_upsert";
  static constexpr const char* doc = ORG_DOC("blackhole_upsert($self, identity_hash, until_iso, reason)",
                                             "Add or replace the rule refusing a 16-byte identity hash.");
  static constexpr Param params[] = {{"identity_hash", true}, {"until_iso", true}, {"reason", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string hash = to_bytes(a[0], "identity_hash");
    auto until_text = to_opt_text(a[1], "until_iso");
    auto reason = to_opt_text(a[2], "reason");
    check_open(s);
    // None leaves until empty, which gives the rule no end time. Unlike since_arg, an empty string
    // is not treated as None here; it goes to parse_rfc3339 like other text.
    std::optional<UtcTime> until;
    if (until_text) {
      auto t = parse_rfc3339(*until_text);
      if (!t) throw_py({ExcClass::ValueError, "until_iso parse: " + t.error().message});
      until = *t;
    }
    // hash and reason are passed as views of locals in this frame, which outlive the call. A
    // reason of None stays distinct from an empty string all the way to the store.
    on_rules(s, [&](fed::BlackholeRules& r) { return r.blackhole_upsert(bytes_view(hash), until, view_of(reason)); });
    return none();
  }
};

// One body for two methods that take just a hash: Hit true counts a refusal, Hit false deletes the
// rule. Mixing up the flag turns a counter update into a deletion, so check it against the name
// expression when registering.
template <bool Hit>
struct BlackholeByHash {
  static constexpr const char* name = Hit ? "blackhole_record_hit" : "blackhole_remove";
  static constexpr const char* doc =
      Hit ? ORG_DOC("blackhole_record_hit($self, identity_hash)", "Count one refusal against a rule.")
          : ORG_DOC("blackhole_remove($self, identity_hash)", "Delete the rule of an identity hash.");
  static constexpr Param params[] = {{"identity_hash", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string hash = to_bytes(a[0], "identity_hash");
    check_open(s);
    on_rules(s, [&](fed::BlackholeRules& r) {
      // As in UpdatePeerText, both calls must have a common result type although one is run. Any
      // value in the result is ignored and Python gets None.
      return Hit ? r.blackhole_record_hit(bytes_view(hash)) : r.blackhole_remove(bytes_view(hash));
    });
    return none();
  }
};

// The caller supplies the current time instead of the clock being read here, so the cut-off is
// explicit and repeatable. A rule whose until equals now_iso is kept, since the comparison is
// strictly before.
struct BlackholePrune {
  static constexpr const char* name = "blackhole_prune_expired_iso";
  static constexpr const char* doc = ORG_DOC("blackhole_prune_expired_iso($self, now_iso)",
                                             "Delete the rules whose until lies before now_iso; returns the count.");
  static constexpr Param params[] = {{"now_iso", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    std::string text = to_text(a[0], "now_iso");
    check_open(s);
    auto t = parse_rfc3339(text);
    if (!t) throw_py({ExcClass::ValueError, "now_iso parse: " + t.error().message});
    // Here on_rules yields a value, the number of deleted rules, which becomes a Python int. The
    // conversion happens after on_rules returns, when the GIL is held again.
    return new_int(on_rules(s, [&](fed::BlackholeRules& r) { return r.blackhole_prune_expired(*t); }));
  }
};

#undef ORG_DOC

}  // namespace

// Appends this group's entries to a table shared with other callers' entries; a struct above is
// not visible from Python until it has a line here. No terminating entry is added, and CPython
// needs a null one at the end of a method table, so that must come after the last group. Appending
// may move the vector's storage, so pointers to entries must not be taken before the table is
// complete.
void add_org_registry_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<PutOrganization>());
  t.push_back(method<PutOrgMembership>());
  t.push_back(method<PutPartnerRecord>());
  t.push_back(method<ListOrganizationsFor>());
  t.push_back(method<ListOrgMembershipsFor>());
  t.push_back(method<ListPartnerRecordsFor>());
  t.push_back(method<ListOrganizationsSince>());
  t.push_back(method<ListOrgMembershipsSince>());
  t.push_back(method<ListPartnerRecordsSince>());
  t.push_back(method<ListSignedPartnerRecordsSince>());
  t.push_back(method<GrantTrust>());
  t.push_back(method<RevokeTrust>());
  t.push_back(method<LookupTrust>());
  t.push_back(method<ListTrustedKeys>());
  t.push_back(method<PutGoal>());
  t.push_back(method<GetGoal>());
  t.push_back(method<ListGoals>());
  t.push_back(method<RetireGoal>());
  t.push_back(method<AddPeerRecord>());
  t.push_back(method<RemovePeerRecord>());
  // The flag chooses the Python name: false registers update_peer_alias and true
  // update_peer_notes. Both instantiations must be listed, or one of the two methods would be
  // missing.
  t.push_back(method<UpdatePeerText<false>>());
  t.push_back(method<UpdatePeerText<true>>());
  t.push_back(method<UpdatePeerTrust>());
  t.push_back(method<UpdatePeerPolicy>());
  t.push_back(method<PeerMetadataFor>());
  t.push_back(method<BlackholeList>());
  t.push_back(method<BlackholeUpsert>());
  // false registers blackhole_remove and true blackhole_record_hit.
  t.push_back(method<BlackholeByHash<false>>());
  t.push_back(method<BlackholeByHash<true>>());
  t.push_back(method<BlackholePrune>());
}

}  // namespace orvim::py::persist_mod
