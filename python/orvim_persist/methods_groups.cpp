// Engine methods of the directory's grouping records: families and
// communities as whole records, their active views and revocations, and the
// cohort door (self | family | community) with versions and quorum-gated
// supersedes.
//
// Each method converts its arguments, checks that the engine is open,
// matches the cohort word, decodes its JSON arguments (in that order), runs
// one directory operation with the interpreter released and converts the
// result: records as compact JSON text, a missing record as None. Directory
// errors map through `federation_error_to_pyerr`.
#include "persist/federation/records/organization.hpp"
#include "persist/registry/cohort.hpp"
#include "python/orvim_persist/directory_frame.hpp"
#include "python/orvim_persist/engine_methods.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace fed = orvim::persist::federation;
using Dir = fed::FederationDirectory;

// Turns the directory's "found or not" into Python's record text or None. It builds Python
// objects, so it must run with the interpreter held, after the directory call has returned.
template <class T>
Ref json_opt(const std::optional<T>& v) {
  return v ? new_text(v->write_json()) : none();
}

// The cohort word: exactly "self", "family" or "community"; anything else is
// refused with the word shown quoted and escaped, so a stray blank or control
// character is visible in the message.
fed::Cohort cohort_arg(const std::string& word) { return static_cast<fed::Cohort>(parse_cohort_arg(word)); }

// Parses an argument whose shape is not fixed by a record type. `what` is put in front of the
// parser's message, so a method with several JSON arguments shows which one was bad.
json::Value json_arg(std::string_view text, std::string_view what) {
  auto v = json::parse(text);
  if (!v) throw_py({ExcClass::ValueError, std::string(what) + ": " + v.error().text()});
  return std::move(*v);
}

// Decodes the cosignatures for the two quorum methods. It checks form only; whether the signatures
// are valid and enough is left to the directory.
std::vector<verify::ThresholdSignature> signatures_arg(std::string_view text) {
  const json::Value v = json_arg(text, "signatures_json");
  // A single signature object that is not wrapped in an array is refused here, before its elements
  // are read.
  if (!v.is_array()) throw_py({ExcClass::ValueError, "signatures_json: expected an array of ThresholdSignature"});
  std::vector<verify::ThresholdSignature> out;
  for (const auto& e : v.as_array()) {
    // The signature reader takes text, so each element is written back to compact JSON and parsed
    // again on its own.
    auto s = fed::read_steward_signature(json::to_compact_string(e));
    // One bad element refuses the whole list; earlier good ones are dropped and not passed on as a
    // smaller set.
    if (!s) throw_py({ExcClass::ValueError, "signatures_json: " + s.error().text()});
    out.push_back(std::move(*s));
  }
  // An empty array passes and gives an empty vector, which the directory then has to judge.
  return out;
}

// Shared by the add and swap methods of the cohort door. `what` carries the name of the method and
// its argument, giving messages such as "cohort_add_member member JSON: " followed by the decode
// error.
fed::RosterMember roster_arg(std::string_view text, std::string_view what) {
  auto m = fed::RosterMember::deserialize_json(text);
  if (!m) throw_py({ExcClass::ValueError, std::string(what) + ": " + m.error().text()});
  return std::move(*m);
}

// Used by both revoke and swap, which take the specification under the same argument name, so the
// prefix can be fixed.
fed::RevokeSpec revoke_arg(std::string_view text) {
  auto r = fed::RevokeSpec::deserialize_json(text);
  if (!r) throw_py({ExcClass::ValueError, "revoke_spec_json: " + r.error().text()});
  return std::move(*r);
}

// A method that takes one key id and returns what `Op::run` reads for it.
template <class Op>
struct KeyRead {
  static constexpr const char* name = Op::name;
  static constexpr const char* doc = Op::doc;
  // The same `Op::param` names the argument in the signature and in the conversion below, so the
  // two cannot drift apart.
  static constexpr Param params[] = {{Op::param, true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string key = to_text(a[0], Op::param);
    check_open(s);
    // Two steps with different needs: `Op::run` works on C++ values with the interpreter released,
    // and `Op::convert` creates Python objects after on_directory has taken it back.
    return Op::convert(on_directory(s, [&](Dir& d) { return Op::run(d, key); }));
  }
};

// Generates the `Op` type that KeyRead needs. `method`, `doc_text` and `param_name` must be string
// literals, because the doc is made by joining adjacent literals: for lookup_family_json it begins
// "lookup_family_json($self, family_key_id)", and the "--" line after it is how CPython separates
// a signature from the description. `call_expr` is a bare member name of the directory, and `conv`
// must fit what that member returns: json_opt for an optional record, json_array for a list.
#define ORVIM_KEY_READ(Struct, method, doc_text, param_name, call_expr, conv)                     \
  struct Struct {                                                                                 \
    static constexpr const char* name = method;                                                   \
    static constexpr const char* doc = method "($self, " param_name ")\n--\n\n" doc_text;         \
    static constexpr const char* param = param_name;                                              \
    static auto run(fed::FederationDirectory& d, const std::string& k) { return d.call_expr(k); } \
    template <class T>                                                                            \
    static Ref convert(const T& v) {                                                              \
      return conv(v);                                                                             \
    }                                                                                             \
  }

ORVIM_KEY_READ(LookupFamilyOp, "lookup_family_json", "The family as JSON text, or None.", "family_key_id",
               lookup_family, json_opt);
// Reads the roster as stored, so a member who has since been revoked can still lead to a family
// here and yet not in the active variant that follows.
ORVIM_KEY_READ(FamiliesForMemberOp, "list_families_for_member_json",
               "Families whose stored roster lists the key (revocations not applied).", "member_identity_key_id",
               list_families_for_member, json_array);
// Same argument as the stored variant, but the answer depends on the moment of the call, since
// revocations take effect at a given time.
ORVIM_KEY_READ(FamiliesForMemberActiveOp, "list_families_for_member_active_json",
               "Families the key is an active member of now.", "member_identity_key_id",
               list_families_for_member_active, json_array);
// Starts from the group and not from the member, the opposite direction to the two lists above.
ORVIM_KEY_READ(ActiveFamilyMembersOp, "active_family_members_json",
               "The family's roster without members removed by an effective revocation.", "family_key_id",
               active_family_members, json_array);
// Returns the revocation records themselves, including those that are not yet effective and so do
// not change the active roster.
ORVIM_KEY_READ(FamilyRevocationsOp, "list_family_membership_revocations_for_json",
               "Every membership revocation of the family, by removed key.", "family_key_id",
               list_family_membership_revocations_for, json_array);
// From here the family reads are repeated for communities, one for one and with the same choice of
// converters. A change to the meaning of one side usually has to be made on the other too.
ORVIM_KEY_READ(LookupCommunityOp, "lookup_community_json", "The community as JSON text, or None.",
               "community_key_id", lookup_community, json_opt);
ORVIM_KEY_READ(CommunitiesForMemberOp, "list_communities_for_member_json",
               "Communities whose stored roster lists the key (revocations not applied).", "member_identity_key_id",
               list_communities_for_member, json_array);
// As with families, this is the list to use for present membership; the one above it ignores
// revocations.
ORVIM_KEY_READ(CommunitiesForMemberActiveOp, "list_communities_for_member_active_json",
               "Communities the key is an active member of now.", "member_identity_key_id",
               list_communities_for_member_active, json_array);
ORVIM_KEY_READ(ActiveCommunityMembersOp, "active_community_members_json",
               "The community's roster without members removed by an effective revocation.", "community_key_id",
               active_community_members, json_array);
ORVIM_KEY_READ(CommunityRevocationsOp, "list_community_membership_revocations_for_json",
               "Every membership revocation of the community, by removed key.", "community_key_id",
               list_community_membership_revocations_for, json_array);

// The two occurrence reads go in opposite directions: an identity may have many occurrences, hence
// an array, while an occurrence key leads to one identity at most, hence the optional in the next
// one.
ORVIM_KEY_READ(OccurrencesForOp, "list_identity_occurrences_for_json",
               "Every occurrence bound to the identity, by occurrence key.", "identity_key_id",
               list_identity_occurrences_for, json_array);
ORVIM_KEY_READ(IdentityForOccurrenceOp, "lookup_identity_for_occurrence_json",
               "The occurrence record binding the key to its identity, or None.", "occurrence_key_id",
               lookup_identity_for_occurrence, json_opt);

#undef ORVIM_KEY_READ

// A method that decodes one record from `payload_json` and stores it.
template <class Op>
struct PutRecord {
  static constexpr const char* name = Op::name;
  static constexpr const char* doc = Op::doc;
  // Each record type uses this one argument name, so Python callers can pass payload_json by the
  // same name to any of these puts.
  static constexpr Param params[] = {{"payload_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "payload_json");
    check_open(s);
    // The record type comes from `Op`, and so does the prefix of the message below. A payload that
    // does not decode never reaches the directory.
    auto rec = Op::Record::deserialize_json_edge(text);
    if (!rec) throw_py({ExcClass::ValueError, std::string(Op::decode_prefix) + rec.error().text()});
    // The operation's value is not used: a failure leaves as an exception, so returning None means
    // that the record was stored.
    on_directory(s, [&](Dir& d) { return Op::put(d, *rec); });
    return none();
  }
};

// Supplies PutRecord with the record type, the message prefix and the store call. Decoding checks
// the form of the JSON, while the checks on content are made during the put and arrive as
// directory errors.
struct PutIdentityOccurrenceOp {
  using Record = fed::IdentityOccurrence;
  static constexpr const char* name = "put_identity_occurrence_json";
  static constexpr const char* doc =
      "put_identity_occurrence_json($self, payload_json)\n--\n\nBinds an occurrence key to its identity; the device "
      "class and encryption keys are checked and the row hash computed by the store.";
  static constexpr const char* decode_prefix = "identity_occurrence decode: ";
  static auto put(Dir& d, const Record& r) { return d.put_identity_occurrence(r); }
};

// Meant for a family that does not exist yet; changing the content of a stored one goes through
// the supersede methods, which produce a new version.
struct PutFamilyOp {
  using Record = fed::Family;
  static constexpr const char* name = "put_family_json";
  static constexpr const char* doc =
      "put_family_json($self, payload_json)\n--\n\nStores a new family; its row hash is computed by the store.";
  static constexpr const char* decode_prefix = "family decode: ";
  static auto put(Dir& d, const Record& r) { return d.put_family(r); }
};

// Works on communities directly, without a cohort word, and decodes a CommunityMember where
// cohort_add_member decodes the general RosterMember. The two methods therefore do not take the
// same member type.
struct AddCommunityMember {
  static constexpr const char* name = "add_community_member";
  static constexpr const char* doc =
      "add_community_member($self, community_key_id, member_json)\n--\n\nAppends a member to the community's roster; "
      "False when the key is already on it.";
  static constexpr Param params[] = {{"community_key_id", true}, {"member_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string key = to_text(a[0], "community_key_id");
    const std::string_view text = text_view(a[1], "member_json");
    check_open(s);
    auto m = fed::CommunityMember::deserialize_json_edge(text);
    if (!m) throw_py({ExcClass::ValueError, "CommunityMember decode: " + m.error().text()});
    // A key already on the roster is reported as False and not raised, so a repeated call can be
    // told from a failure.
    return new_bool(on_directory(s, [&](Dir& d) { return d.add_community_member(key, *m); }));
  }
};

// --- cohort door

// A method that takes a cohort word and one key id and returns what
// `Op::run` reads for them.
template <class Op>
struct CohortRead {
  static constexpr const char* name = Op::name;
  static constexpr const char* doc = Op::doc;
  // The cohort word comes first and the key second, the same order in which `Op::run` hands them
  // to the directory.
  static constexpr Param params[] = {{"cohort", true}, {Op::param, true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string key = to_text(a[1], Op::param);
    check_open(s);
    // The word is matched after the open check: on a closed engine even a misspelt cohort gives
    // the closed error.
    const fed::Cohort c = cohort_arg(word);
    return Op::convert(on_directory(s, [&](Dir& d) { return Op::run(d, c, key); }));
  }
};

// Differs from the key-read macro in the extra cohort argument, which is added to the signature
// text and passed first to the directory. For example, cohort_groups_of_json ends up as
// `d.groups_of(c, k)`. The requirements are the same: string literals for the texts, a bare member
// name and a converter that fits its return type.
#define ORVIM_COHORT_READ(Struct, method, doc_text, param_name, call_expr, conv)                                 \
  struct Struct {                                                                                                \
    static constexpr const char* name = method;                                                                  \
    static constexpr const char* doc = method "($self, cohort, " param_name ")\n--\n\n" doc_text;              \
    static constexpr const char* param = param_name;                                                             \
    static auto run(Dir& d, fed::Cohort c, const std::string& k) { return d.call_expr(c, k); }                   \
    template <class T>                                                                                           \
    static Ref convert(const T& v) {                                                                             \
      return conv(v);                                                                                            \
    }                                                                                                            \
  }

// Gives the roster entries of the group; the next read gives the full key records for the same
// members.
ORVIM_COHORT_READ(CohortActiveMembersOp, "cohort_active_members_json",
                  "The group's active roster as a JSON array of RosterMember.", "group_key_id", active_members,
                  json_array);
// Spares a caller who has to check members' signatures one key lookup for each roster entry.
ORVIM_COHORT_READ(CohortActiveMemberKeysOp, "cohort_active_member_keys_json",
                  "The key record of every active member, in roster order.", "group_key_id", active_member_keys,
                  json_array);
// The answer has one shape for all cohorts, unlike lookup_family_json and lookup_community_json,
// which return the whole record of their own type.
ORVIM_COHORT_READ(CohortLookupGroupOp, "cohort_lookup_group_json", "The group as a GroupRef, or None.",
                  "group_key_id", lookup_group, json_opt);
// The one read of this set that takes a member key and not a group key, which is why the parameter
// name is an argument of the macro.
ORVIM_COHORT_READ(CohortGroupsOfOp, "cohort_groups_of_json",
                  "Every group of the cohort the key belongs to now.", "member_key_id", groups_of, json_array);
// Because the live version is included, a group that was never superseded still has one entry.
ORVIM_COHORT_READ(CohortGroupHistoryOp, "cohort_group_history",
                  "The group's versions, oldest first, the live one last.", "group_key_id", group_history,
                  json_array);

#undef ORVIM_COHORT_READ

// Adds one member through the general door, with the cohort word choosing the kind of group. The
// member JSON is decoded before the directory is called, so a bad one changes nothing.
struct CohortAddMember {
  static constexpr const char* name = "cohort_add_member";
  static constexpr const char* doc =
      "cohort_add_member($self, cohort, group_key_id, member_json)\n--\n\nAdds a member; False when already on the "
      "roster.";
  static constexpr Param params[] = {{"cohort", true}, {"group_key_id", true}, {"member_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string key = to_text(a[1], "group_key_id");
    const std::string_view text = text_view(a[2], "member_json");
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    const fed::RosterMember m = roster_arg(text, "cohort_add_member member JSON");
    // False means that the key was already on the roster; it is an answer and not an error.
    return new_bool(on_directory(s, [&](Dir& d) { return d.add_member(c, key, m); }));
  }
};

// Records a revocation and does not edit the stored roster. Since the removal counts from its
// effective_at, a successful call does not mean that the member is gone from the active views at
// once.
struct CohortRevokeMember {
  static constexpr const char* name = "cohort_revoke_member";
  static constexpr const char* doc =
      "cohort_revoke_member($self, cohort, group_key_id, removed_key_id, revoke_spec_json)\n--\n\nRecords the "
      "removal of a member from its effective_at on.";
  static constexpr Param params[] = {
      {"cohort", true}, {"group_key_id", true}, {"removed_key_id", true}, {"revoke_spec_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string key = to_text(a[1], "group_key_id");
    // The removed key is plain text at this point; whether it belongs to the group is for the
    // directory to decide.
    const std::string removed = to_text(a[2], "removed_key_id");
    const std::string_view text = text_view(a[3], "revoke_spec_json");
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    const fed::RevokeSpec spec = revoke_arg(text);
    on_directory(s, [&](Dir& d) { return d.revoke_member(c, key, removed, spec); });
    return none();
  }
};

// Replaces one member by another in a single directory operation, not by calling the add and
// revoke methods in turn.
struct CohortSwapMember {
  static constexpr const char* name = "cohort_swap_member";
  static constexpr const char* doc =
      "cohort_swap_member($self, cohort, group_key_id, out_key_id, in_member_json, revoke_spec_json)\n--\n\nRevokes "
      "out_key_id, then adds the new member; returns the add's result.";
  static constexpr Param params[] = {{"cohort", true},
                                     {"group_key_id", true},
                                     {"out_key_id", true},
                                     {"in_member_json", true},
                                     {"revoke_spec_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string key = to_text(a[1], "group_key_id");
    const std::string out = to_text(a[2], "out_key_id");
    const std::string_view in_text = text_view(a[3], "in_member_json");
    const std::string_view spec_text = text_view(a[4], "revoke_spec_json");
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    // Both JSON arguments are decoded before the swap starts. Otherwise a malformed new member
    // could be found only after the outgoing one had been revoked.
    const fed::RosterMember in = roster_arg(in_text, "cohort_swap_member in_member JSON");
    const fed::RevokeSpec spec = revoke_arg(spec_text);
    // The returned value speaks of the add alone: False says the incoming key was already on the
    // roster, not that the revocation was left undone.
    return new_bool(on_directory(s, [&](Dir& d) { return d.swap_member(c, key, out, in, spec); }));
  }
};

// Shared by both supersede methods, so the prefix does not tell which of them was called; it tells
// that the text was read as a family.
fed::Family family_arg(std::string_view text) {
  auto f = fed::Family::deserialize_json_edge(text);
  if (!f) throw_py({ExcClass::ValueError, "supersede family JSON: " + f.error().text()});
  return std::move(*f);
}

// The community counterpart of family_arg. The cohort word decides which of the two reads
// new_group_json, so a family record sent with the word "community" is read by this one.
fed::Community community_arg(std::string_view text) {
  auto c = fed::Community::deserialize_json_edge(text);
  if (!c) throw_py({ExcClass::ValueError, "supersede community JSON: " + c.error().text()});
  return std::move(*c);
}

// Replaces the content of a group without a quorum check of its own; an optional authorization is
// handed to the directory along with the record. The group key is not a separate argument, since
// the new record itself says which group it is for.
struct CohortSupersedeGroup {
  static constexpr const char* name = "cohort_supersede_group";
  static constexpr const char* doc =
      "cohort_supersede_group($self, cohort, new_group_json, authorization_json=None)\n--\n\nReplaces a family's or "
      "community's content as its next version; returns the new version number.";
  static constexpr Param params[] = {{"cohort", true}, {"new_group_json", true}, {"authorization_json", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string_view text = text_view(a[1], "new_group_json");
    // An argument the caller left out is a null pointer in its slot and becomes nullopt here.
    const std::optional<std::string> auth_text = a[2] != nullptr ? to_opt_text(a[2], "authorization_json") : std::nullopt;
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    std::optional<json::Value> auth;
    // An empty text counts as no authorization, the same as leaving it out. Any other text must be
    // valid JSON, or the call ends with a ValueError.
    if (auth_text && !auth_text->empty()) auth = json_arg(*auth_text, "authorization_json");
    // Authorization is parsed before this point, so a malformed one is reported even for the
    // `self` cohort and ahead of an error in the group JSON.
    switch (c) {
      // This case ends by throwing; it has no break, so without the throw control would run on
      // into the family case.
      case fed::Cohort::Self:
        throw_py({ExcClass::ValueError, "cohort_supersede_group: the `self` cohort is not versioned"});
      case fed::Cohort::Family: {
        // The group text can be decoded only here, because its record type depends on the cohort.
        const fed::Family f = family_arg(text);
        return new_int(on_directory(s, [&](Dir& d) { return d.supersede_family(f, auth); }));
      }
      // Same steps as for a family, with the community's record type and directory call.
      case fed::Cohort::Community: {
        const fed::Community g = community_arg(text);
        return new_int(on_directory(s, [&](Dir& d) { return d.supersede_community(g, auth); }));
      }
    }
    // Each case above returns or throws, so this line is reached only for a value outside the
    // three cohorts.
    return none();
  }
};

// Reads a single version, where cohort_group_history returns them all. A version that does not
// exist gives None and no error.
struct CohortGroupAt {
  static constexpr const char* name = "cohort_group_at";
  static constexpr const char* doc =
      "cohort_group_at($self, cohort, group_key_id, version)\n--\n\nOne version of the group, or None.";
  static constexpr Param params[] = {{"cohort", true}, {"group_key_id", true}, {"version", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string key = to_text(a[1], "group_key_id");
    // Versions are unsigned 32-bit numbers, so the conversion has to happen before the open check
    // along with the other arguments.
    const std::uint32_t version = to_u32(a[2], "version");
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    return json_opt(on_directory(s, [&](Dir& d) { return d.group_at(c, key, version); }));
  }
};

// First step of a quorum change: the payload made here is signed by members outside the engine,
// and then goes with their signatures to cohort_verify_membership_quorum or
// cohort_supersede_group_with_quorum as change_envelope_json.
struct CohortBuildEnvelope {
  static constexpr const char* name = "cohort_build_membership_change_envelope";
  static constexpr const char* doc =
      "cohort_build_membership_change_envelope($self, cohort, group_key_id, new_member_key_ids_json, entrenched, "
      "consensus_protocol=None)\n--\n\nThe membership-change payload the current roster cosigns, as JSON text.";
  static constexpr Param params[] = {{"cohort", true},
                                     {"group_key_id", true},
                                     {"new_member_key_ids_json", true},
                                     {"entrenched", true},
                                     {"consensus_protocol", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string key = to_text(a[1], "group_key_id");
    const std::string_view ids_text = text_view(a[2], "new_member_key_ids_json");
    const bool entrenched = to_bool(a[3], "entrenched");
    const std::optional<std::string> proto = a[4] != nullptr ? to_opt_text(a[4], "consensus_protocol") : std::nullopt;
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    const json::Value ids_v = json_arg(ids_text, "new_member_key_ids_json");
    std::vector<std::string> ids;
    // One flag covers both faults, a value that is no array and an element that is no string, so
    // they share one message. With ["a", 7] the loop stores "a", stops at 7 and the call throws,
    // so the half-filled list is never used. An empty array passes with no ids.
    bool ok = ids_v.is_array();
    if (ok) {
      for (const auto& v : ids_v.as_array()) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        ids.push_back(v.as_string());
      }
    }
    if (!ok) throw_py({ExcClass::ValueError, "new_member_key_ids_json: expected an array of strings"});
    // The view points into `proto`, which outlives the directory call. It stays nullopt when no
    // protocol was given, which the directory can tell from an empty name.
    std::optional<std::string_view> proto_view;
    if (proto) proto_view = *proto;
    const json::Value env =
        on_directory(s, [&](Dir& d) { return d.build_membership_change_envelope(c, key, ids, entrenched, proto_view); });
    // Written as compact JSON text, the form in which the later quorum methods take it back.
    return new_text(json::to_compact_string(env));
  }
};

// Checks a change without applying it, so signatures can be tested while they are still being
// collected. Success is a plain None; there is no False, and a caller must be ready for the
// exception.
struct CohortVerifyQuorum {
  static constexpr const char* name = "cohort_verify_membership_quorum";
  static constexpr const char* doc =
      "cohort_verify_membership_quorum($self, cohort, group_key_id, change_envelope_json, signatures_json)\n--\n\n"
      "None when the current roster's quorum has cosigned the change; ValueError otherwise.";
  static constexpr Param params[] = {
      {"cohort", true}, {"group_key_id", true}, {"change_envelope_json", true}, {"signatures_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string key = to_text(a[1], "group_key_id");
    const std::string_view env_text = text_view(a[2], "change_envelope_json");
    const std::string_view sig_text = text_view(a[3], "signatures_json");
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    const json::Value env = json_arg(env_text, "change_envelope_json");
    const auto sigs = signatures_arg(sig_text);
    // The verdict arrives only as the absence of an exception, so a return from this call means
    // that the quorum was reached.
    on_directory(s, [&](Dir& d) { return d.verify_membership_quorum(c, key, env, sigs); });
    return none();
  }
};

// Combines the checks of cohort_verify_membership_quorum with the write of cohort_supersede_group.
// In place of a free-form authorization it requires the envelope and the signatures, and both are
// mandatory arguments.
struct CohortSupersedeWithQuorum {
  static constexpr const char* name = "cohort_supersede_group_with_quorum";
  static constexpr const char* doc =
      "cohort_supersede_group_with_quorum($self, cohort, new_group_json, change_envelope_json, signatures_json)\n--\n\n"
      "Supersedes a family or community once the current roster's quorum has cosigned the change; returns the new "
      "version number.";
  static constexpr Param params[] = {
      {"cohort", true}, {"new_group_json", true}, {"change_envelope_json", true}, {"signatures_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string word = to_text(a[0], "cohort");
    const std::string_view text = text_view(a[1], "new_group_json");
    const std::string_view env_text = text_view(a[2], "change_envelope_json");
    const std::string_view sig_text = text_view(a[3], "signatures_json");
    check_open(s);
    const fed::Cohort c = cohort_arg(word);
    // The envelope and the signatures have the same form for both cohorts, so they are decoded
    // ahead of the switch; an error in either is reported before one in the group JSON.
    const json::Value env = json_arg(env_text, "change_envelope_json");
    const auto sigs = signatures_arg(sig_text);
    switch (c) {
      // As in the supersede without quorum, the throw keeps control from running into the family
      // case.
      case fed::Cohort::Self:
        throw_py({ExcClass::ValueError, "cohort_supersede_group_with_quorum: the `self` cohort is not versioned"});
      case fed::Cohort::Family: {
        const fed::Family f = family_arg(text);
        // Check and write are one directory operation. A caller need not verify first, and an
        // earlier successful check does not replace this one, since the roster may have changed in
        // between.
        return new_int(on_directory(s, [&](Dir& d) { return d.supersede_family_with_quorum(f, env, sigs); }));
      }
      case fed::Cohort::Community: {
        const fed::Community g = community_arg(text);
        // The envelope and signatures are passed on unchanged; only the record type and the
        // directory call differ from the family case.
        return new_int(on_directory(s, [&](Dir& d) { return d.supersede_community_with_quorum(g, env, sigs); }));
      }
    }
    // Not reached for the three known cohorts, since each case returns or throws.
    return none();
  }
};

}  // namespace

// The Op types above do nothing by themselves: each becomes a Python method only when it is
// wrapped in KeyRead, PutRecord or CohortRead here. The wrapper must match the macro that made the
// Op, because CohortRead passes a cohort to `run` and KeyRead does not; a wrong pairing fails to
// compile.
void add_group_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<PutRecord<PutIdentityOccurrenceOp>>());
  t.push_back(method<KeyRead<OccurrencesForOp>>());
  t.push_back(method<KeyRead<IdentityForOccurrenceOp>>());
  t.push_back(method<PutRecord<PutFamilyOp>>());
  t.push_back(method<KeyRead<LookupFamilyOp>>());
  t.push_back(method<KeyRead<FamiliesForMemberOp>>());
  t.push_back(method<KeyRead<FamiliesForMemberActiveOp>>());
  t.push_back(method<KeyRead<ActiveFamilyMembersOp>>());
  t.push_back(method<KeyRead<FamilyRevocationsOp>>());
  t.push_back(method<KeyRead<LookupCommunityOp>>());
  t.push_back(method<KeyRead<CommunitiesForMemberOp>>());
  t.push_back(method<KeyRead<CommunitiesForMemberActiveOp>>());
  t.push_back(method<KeyRead<ActiveCommunityMembersOp>>());
  t.push_back(method<KeyRead<CommunityRevocationsOp>>());
  t.push_back(method<AddCommunityMember>());
  t.push_back(method<CohortRead<CohortActiveMembersOp>>());
  t.push_back(method<CohortRead<CohortActiveMemberKeysOp>>());
  t.push_back(method<CohortRead<CohortLookupGroupOp>>());
  t.push_back(method<CohortRead<CohortGroupsOfOp>>());
  t.push_back(method<CohortAddMember>());
  t.push_back(method<CohortRevokeMember>());
  t.push_back(method<CohortSwapMember>());
  t.push_back(method<CohortSupersedeGroup>());
  t.push_back(method<CohortRead<CohortGroupHistoryOp>>());
  t.push_back(method<CohortGroupAt>());
  t.push_back(method<CohortBuildEnvelope>());
  t.push_back(method<CohortVerifyQuorum>());
  t.push_back(method<CohortSupersedeWithQuorum>());
}

}  // namespace orvim::py::persist_mod
