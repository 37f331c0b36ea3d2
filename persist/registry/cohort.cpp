// The cohort operations of the federation directory; see cohort.hpp.
#include "persist/registry/cohort.hpp"

#include <array>
#include <charconv>
#include <set>
#include <unordered_set>

#include "orvim-verify-core/accord.hpp"

namespace orvim::persist::registry {

using federation::Community;
using federation::CommunityMember;
using federation::Family;
using federation::FamilyMember;
using federation::FederationError;
using federation::GroupRef;
using federation::GroupVersion;
using federation::RosterMember;

namespace {

// An unsigned 32-bit decimal: digits with at most one leading "+".
bool parse_u32(std::string_view s, std::uint32_t& out) {
  // One sign at most is stripped, so "+5" reads as 5, while "++5" keeps its second "+" and fails
  // the digit loop below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // This catches both an empty input and a lone "+", which is empty once the sign is gone.
  if (s.empty()) return false;
  // Once this loop passes, only digits remain, so the one failure left for from_chars is a value
  // too large for 32 bits: 4294967295 parses, 4294967296 does not.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Collects the keys whose removal has already taken effect. A revocation dated exactly at `now`
// counts and one dated later is ignored, so a scheduled removal leaves the member active until its
// time comes. Several revocations of one key collapse into a single entry.
template <class Revocation>
std::unordered_set<std::string> effective_removed(const std::vector<Revocation>& revocations, UtcTime now) {
  std::unordered_set<std::string> out;
  for (const auto& r : revocations)
    if (r.effective_at <= now) out.insert(r.removed_identity_key_id);
  return out;
}

// Applies the same time rule as effective_removed to a single key, without building a set. It
// suits the per-member listings below, which ask one question of each group's revocations.
template <class Revocation>
bool removed_now(const std::vector<Revocation>& revocations, std::string_view key, UtcTime now) {
  for (const auto& r : revocations)
    if (r.removed_identity_key_id == key && r.effective_at <= now) return true;
  return false;
}

// The fields are filled by position, so this and from_roster depend on key_id, joined_at and role
// staying in that order in RosterMember and in both member types.
template <class Member>
RosterMember to_roster(const Member& m) {
  return RosterMember{m.key_id, m.joined_at, m.role};
}

template <class Member>
Member from_roster(const RosterMember& m) {
  return Member{m.key_id, m.joined_at, m.role};
}

// Returns null both when the key is absent and when its value is not a string, so callers handle
// the two cases alike. The pointer is borrowed rather than owned and must not be used after `v` is
// gone.
const json::String* text_member(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? &f->as_string() : nullptr;
}

// Families and communities share one document shape whose field names are the family ones, so a
// community's key is stored under "family_key_id" and its name under "family_name".
// check_supersede_roster reads the envelope of either cohort by these same names.
template <class Group>
json::Value prior_document_of(const Group& g, const std::string& key, const std::string& name, bool entrenched) {
  json::Array members;
  for (const auto& m : g.members) {
    json::Value o = json::Value::object();
    o.set("key_id", json::Value::string(m.key_id));
    // A member without a stored role is written as "member", so the role field is present in every
    // entry.
    o.set("role", json::Value::string(m.role ? *m.role : "member"));
    members.push_back(std::move(o));
  }
  json::Value doc = json::Value::object();
  doc.set("family_key_id", json::Value::string(key));
  doc.set("family_name", json::Value::string(name));
  doc.set("members", json::Value::array(std::move(members)));
  doc.set("consensus_protocol", json::Value::string(g.consensus_protocol));
  doc.set("consensus_protocol_entrenched", json::Value::boolean(entrenched));
  return doc;
}

// The roster check of a quorum-gated supersede: the envelope must describe
// exactly the row being written.
template <class Group>
DirResult<void> check_supersede_roster(const Group& g, std::string_view group_key, const json::Value& envelope) {
  // An absent or non-string field becomes empty text, so it fails the comparison as an ordinary
  // mismatch and the error message shows an empty value.
  const json::String* env_key = text_member(envelope, "family_key_id");
  const std::string env_key_text = env_key ? std::string(*env_key) : std::string();
  if (env_key_text != group_key) {
    return unexpected(FederationError::invalid_argument("supersede: change_envelope family_key_id " + env_key_text +
                                                        " != group " + std::string(group_key)));
  }
  // The quorum check sees the envelope but not the row, so the protocol has to be compared here.
  // Otherwise a row could be stored with a voting rule other than the one in the envelope that was
  // signed.
  const json::String* env_proto = text_member(envelope, "consensus_protocol");
  const std::string env_proto_text = env_proto ? std::string(*env_proto) : std::string();
  if (env_proto_text != g.consensus_protocol) {
    return unexpected(FederationError::invalid_argument("supersede: change_envelope consensus_protocol " +
                                                        env_proto_text + " != superseding row " +
                                                        g.consensus_protocol));
  }
  // Comparing sets makes order and repeats irrelevant: a row listing a, b matches an envelope
  // listing b, a, a, but not one listing a, b, c.
  std::set<std::string> row_keys, env_keys;
  for (const auto& m : g.members) row_keys.insert(m.key_id);
  // If "members" is missing or is not an array, env_keys stays empty and can match only a row with
  // no members. Entries without a text key_id add nothing to the set.
  if (const json::Value* ms = envelope.find("members"); ms != nullptr && ms->is_array()) {
    for (const auto& m : ms->as_array())
      if (const json::String* k = text_member(m, "key_id")) env_keys.insert(*k);
  }
  if (row_keys != env_keys) {
    return unexpected(
        FederationError::invalid_argument("supersede: change_envelope roster does not match the superseding roster"));
  }
  return {};
}

// Bundles the envelope with the signatures as submitted, in their given order. The with_quorum
// functions pass the result on as the authorization of the new version, so it is built only after
// their checks succeed.
json::Value authorization_record(const json::Value& envelope,
                                 const std::vector<::orvim::verify::ThresholdSignature>& signatures) {
  json::Array sigs;
  for (const auto& s : signatures) {
    json::Value o = json::Value::object();
    o.set("member_id", json::Value::string(s.member_id));
    o.set("ed25519_signature_base64", json::Value::string(s.ed25519_signature_base64));
    // The ML-DSA-65 signature is optional. When it is absent the field is left out altogether
    // rather than written as null or as empty text.
    if (s.mldsa65_signature_base64) o.set("mldsa65_signature_base64", json::Value::string(*s.mldsa65_signature_base64));
    sigs.push_back(std::move(o));
  }
  json::Value auth = json::Value::object();
  auth.set("change_envelope", envelope);
  auth.set("quorum_signatures", json::Value::array(std::move(sigs)));
  return auth;
}

// Shared by the Self case of prior_group_document and by the return after its switch, so both give
// the same message.
FederationError self_not_quorate() {
  return FederationError::invalid_argument("the `self` cohort has no quorum / membership-change envelope");
}

}  // namespace

// These words are the ones parse_cohort accepts, so the two functions must change together for a
// cohort to survive the round trip.
std::string_view cohort_word(Cohort c) {
  switch (c) {
    case Cohort::Self: return "self";
    case Cohort::Family: return "family";
    case Cohort::Community: return "community";
  }
  // Reached only if `c` holds a value outside the three enumerators. It also gives the function a
  // result on every path.
  return "self";
}

// The match is exact and case-sensitive: "family" is accepted, while "Family" or "family " with a
// trailing space gives an empty result.
std::optional<Cohort> parse_cohort(std::string_view word) {
  if (word == "self") return Cohort::Self;
  if (word == "family") return Cohort::Family;
  if (word == "community") return Cohort::Community;
  return std::nullopt;
}

// Accepts three fixed words and three prefixed forms. "quorum:2/3" passes, "quorum:4/3" fails
// because M exceeds N, and "quorum:0/0" fails because N must be at least 1. Both supersede
// functions run this check before they write a version.
bool is_valid_consensus_protocol(std::string_view t) {
  if (t == "majority" || t == "unanimous" || t == "founder_only") return true;
  // Separates "prefix not present" (no value) from "nothing after the prefix" (an empty view).
  // That is why "weighted:" matches its prefix and is then rejected for its empty tail.
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (t.substr(0, prefix.size()) != prefix) return std::nullopt;
    return t.substr(prefix.size());
  };
  // Once this prefix matches, the answer is settled inside the block and the later forms are not
  // tried.
  if (auto rest = after("quorum:")) {
    const auto slash = rest->find('/');
    if (slash == std::string_view::npos) return false;
    std::uint32_t m = 0, n = 0;
    // The text is split at the first slash only, so "quorum:2/3/4" leaves "3/4" as the second
    // number and fails on its slash. "quorum:/3" fails because the first number is empty.
    if (!parse_u32(rest->substr(0, slash), m) || !parse_u32(rest->substr(slash + 1), n)) return false;
    return n >= 1 && m <= n;
  }
  // For the weighted and custom forms only a non-empty tail is required; what the tail says is not
  // examined here.
  if (auto rest = after("weighted:")) return !rest->empty();
  if (auto rest = after("custom:")) return !rest->empty();
  return false;
}

// Builds the event for a removal without reading the clock, so equal arguments give an equal
// event. The id joins kind, "removed", group, member and the effective second: group G, member K
// and second 1700000000 give "family_membership_change:removed:G:K:1700000000" for a family.
federation::HardCaseEvent format_membership_change_message(std::string_view kind, std::string_view group_key_id,
                                                           std::string_view removed_key_id, UtcTime effective_at) {
  federation::HardCaseEvent e;
  e.event_id = std::string(kind) + ":removed:" + std::string(group_key_id) + ":" + std::string(removed_key_id) + ":" +
               std::to_string(effective_at.seconds);
  e.kind = std::string(kind);
  e.target_key_id = std::string(group_key_id);
  e.subject_key_id = std::string(removed_key_id);
  e.detail = json::Value::object();
  e.detail.set("change_kind", json::Value::string("removed"));
  e.detail.set("subject_key_id", json::Value::string(std::string(removed_key_id)));
  e.detail.set("cohort_key_id", json::Value::string(std::string(group_key_id)));
  e.detail.set("effective_at",
               json::Value::string(format_rfc3339(effective_at, FracDigits::Auto, UtcSuffix::PlusZero)));
  // The event carries the time at which the removal takes effect, not the time of the call, so it
  // may lie in the future for a scheduled removal.
  e.emitted_at = effective_at;
  return e;
}

// The counterpart for additions takes its time from the caller. That one value supplies both the
// second in the id and emitted_at, so the two cannot disagree.
federation::HardCaseEvent format_membership_added_message(Cohort cohort, std::string_view group_key_id,
                                                          std::string_view member_key_id, UtcTime now) {
  federation::HardCaseEvent e;
  // Every cohort other than Community gets the family kind. add_member turns Self away before it
  // reaches this call.
  e.kind = cohort == Cohort::Community ? "community_membership_change" : "family_membership_change";
  // Additions of both cohorts share the id prefix family_membership_change
  // (removal ids begin with their own kind); `kind` is what names the cohort.
  e.event_id = "family_membership_change:" + std::string(group_key_id) + ":" + std::string(member_key_id) + ":" +
               std::to_string(now.seconds);
  e.target_key_id = std::string(group_key_id);
  e.subject_key_id = std::string(member_key_id);
  e.detail = json::Value::object();
  e.detail.set("change_kind", json::Value::string("added"));
  e.detail.set("subject_key_id", json::Value::string(std::string(member_key_id)));
  e.detail.set("cohort_key_id", json::Value::string(std::string(group_key_id)));
  e.emitted_at = now;
  return e;
}

// ---------------------------------------------------------------------------
// Active views

DirResult<std::vector<FamilyMember>> active_family_members(FederationDirectory& dir, std::string_view key) {
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether the family exists. An unknown key is reported as an error, so that it cannot be
  // mistaken for a family whose members have all been removed.
  auto family = dir.lookup_family(key);
  if (!family) return unexpected(family.error());
  if (!*family) {
    return unexpected(
        FederationError::invalid_argument("active_family_members names unknown family_key_id " + std::string(key)));
  }
  auto revs = dir.list_family_membership_revocations_for(key);
  if (!revs) return unexpected(revs.error());
  // The clock is read once, so the whole roster is judged at the same instant.
  const auto removed = effective_removed(*revs, utc_now());
  std::vector<FamilyMember> out;
  // The stored roster may still list a removed member, because revoke_member adds a revocation and
  // does not edit the roster itself. This filter is what hides such members; the stored order of
  // the others is kept.
  for (auto& m : (*family)->members)
    if (!removed.contains(m.key_id)) out.push_back(std::move(m));
  return out;
}

// Follows the same steps as active_family_members, with community rows and community revocations.
// A change to the activity rule has to be made in both.
DirResult<std::vector<CommunityMember>> active_community_members(FederationDirectory& dir, std::string_view key) {
  auto community = dir.lookup_community(key);
  if (!community) return unexpected(community.error());
  if (!*community) {
    return unexpected(FederationError::invalid_argument("active_community_members names unknown community_key_id " +
                                                        std::string(key)));
  }
  auto revs = dir.list_community_membership_revocations_for(key);
  if (!revs) return unexpected(revs.error());
  const auto removed = effective_removed(*revs, utc_now());
  std::vector<CommunityMember> out;
  for (auto& m : (*community)->members)
    if (!removed.contains(m.key_id)) out.push_back(std::move(m));
  return out;
}

DirResult<std::vector<Family>> list_families_for_member_active(FederationDirectory& dir, std::string_view member) {
  // Taken before the loop so that all families are measured against one moment, however long the
  // queries take.
  const UtcTime now = utc_now();
  auto families = dir.list_families_for_member(member);
  if (!families) return unexpected(families.error());
  std::vector<Family> out;
  for (auto& f : *families) {
    auto revs = dir.list_family_membership_revocations_for(f.family_key_id);
    // One unreadable revocation list fails the whole call. Skipping that family would return a
    // shorter list that looks complete.
    if (!revs) return unexpected(revs.error());
    if (!removed_now(*revs, member, now)) out.push_back(std::move(f));
  }
  return out;
}

// Mirrors list_families_for_member_active for communities, with one revocation query for each
// community the member is listed in.
DirResult<std::vector<Community>> list_communities_for_member_active(FederationDirectory& dir,
                                                                     std::string_view member) {
  const UtcTime now = utc_now();
  auto communities = dir.list_communities_for_member(member);
  if (!communities) return unexpected(communities.error());
  std::vector<Community> out;
  for (auto& c : *communities) {
    auto revs = dir.list_community_membership_revocations_for(c.community_key_id);
    if (!revs) return unexpected(revs.error());
    if (!removed_now(*revs, member, now)) out.push_back(std::move(c));
  }
  return out;
}

DirResult<std::vector<federation::IdentityOccurrence>> list_identity_occurrences_for_active(
    FederationDirectory& dir, std::string_view identity_key_id) {
  auto revs = dir.list_identity_occurrence_revocations_for(identity_key_id);
  if (!revs) return unexpected(revs.error());
  const UtcTime now = utc_now();
  // The set is built by hand because these revocations name the device in occurrence_key_id,
  // whereas effective_removed reads removed_identity_key_id. The time rule is the same.
  std::unordered_set<std::string> removed;
  for (const auto& r : *revs)
    if (r.effective_at <= now) removed.insert(r.occurrence_key_id);
  auto occurrences = dir.list_identity_occurrences_for(identity_key_id);
  if (!occurrences) return unexpected(occurrences.error());
  std::vector<federation::IdentityOccurrence> out;
  for (auto& o : *occurrences)
    if (!removed.contains(o.occurrence_key_id)) out.push_back(std::move(o));
  return out;
}

// An unknown, expired or revoked occurrence gives an empty result, and the caller cannot tell
// these apart. An error means only that a directory read failed.
DirResult<std::optional<federation::EncryptionPubkeys>> lookup_occurrence_encryption_pubkeys(
    FederationDirectory& dir, std::string_view occurrence_key_id) {
  const UtcTime now = utc_now();
  auto occurrence = dir.lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return unexpected(occurrence.error());
  if (!*occurrence) return std::optional<federation::EncryptionPubkeys>();
  // The end of validity is exclusive: at exactly valid_until the occurrence has already expired.
  // Without a valid_until it does not expire by time.
  if ((*occurrence)->valid_until && now >= *(*occurrence)->valid_until)
    return std::optional<federation::EncryptionPubkeys>();
  // No content key is ever granted to a revoked device.
  auto revs = dir.list_identity_occurrence_revocations_for((*occurrence)->identity_key_id);
  // A failed read must stop here, since continuing would hand out keys without knowing whether the
  // device was revoked.
  if (!revs) return unexpected(revs.error());
  for (const auto& r : *revs)
    if (r.occurrence_key_id == occurrence_key_id && r.effective_at <= now)
      return std::optional<federation::EncryptionPubkeys>();
  return std::move((*occurrence)->encryption_pubkeys);
}

// ---------------------------------------------------------------------------
// Uniform cohort operations

DirResult<std::vector<RosterMember>> active_members(FederationDirectory& dir, Cohort cohort, std::string_view key) {
  std::vector<RosterMember> out;
  switch (cohort) {
    case Cohort::Self: {
      auto occ = dir.list_identity_occurrences_for_active(key);
      if (!occ) return unexpected(occ.error());
      // An identity's occurrences are presented as a roster: the occurrence key stands as the
      // member key, asserted_at as the joining time and device_class as the role.
      for (const auto& o : *occ) out.push_back(RosterMember{o.occurrence_key_id, o.asserted_at, o.device_class});
      return out;
    }
    case Cohort::Family: {
      auto ms = dir.active_family_members(key);
      if (!ms) return unexpected(ms.error());
      for (const auto& m : *ms) out.push_back(to_roster(m));
      return out;
    }
    case Cohort::Community: {
      auto ms = dir.active_community_members(key);
      if (!ms) return unexpected(ms.error());
      for (const auto& m : *ms) out.push_back(to_roster(m));
      return out;
    }
  }
  // A cohort value outside the enumerators yields an empty roster and no error.
  return out;
}

// The keys come back in roster order, one for each active member, or the call fails as a whole.
DirResult<std::vector<federation::KeyRecord>> active_member_keys(FederationDirectory& dir, Cohort cohort,
                                                                 std::string_view key) {
  auto members = dir.active_members(cohort, key);
  if (!members) return unexpected(members.error());
  std::vector<federation::KeyRecord> out;
  for (const auto& m : *members) {
    auto k = dir.lookup_public_key(m.key_id);
    if (!k) return unexpected(k.error());
    // A missing key row is an error because a shorter list would lower any threshold derived from
    // its length. With 6 active members, more than half is 4; if one were dropped silently, more
    // than half of 5 would be 3.
    if (!*k) {
      return unexpected(FederationError::invalid_argument(
          "active_member_keys: roster member " + m.key_id + " of " + std::string(cohort_word(cohort)) + " " +
          std::string(key) + " has no federation_keys row (broken roster \u2014 refusing to undercount a quorum)"));
    }
    out.push_back(std::move(**k));
  }
  return out;
}

// An unknown group gives an empty result and not an error, unlike the active member views.
DirResult<std::optional<GroupRef>> lookup_group(FederationDirectory& dir, Cohort cohort, std::string_view key) {
  switch (cohort) {
    case Cohort::Self: {
      // A self group has no row of its own, so it counts as existing when its identity key is on
      // record. Only the cohort word and the key are filled in.
      auto k = dir.lookup_public_key(key);
      if (!k) return unexpected(k.error());
      if (!*k) return std::optional<GroupRef>();
      GroupRef r;
      r.cohort = "self";
      r.group_key_id = std::string(key);
      return std::optional<GroupRef>(std::move(r));
    }
    case Cohort::Family: {
      auto f = dir.lookup_family(key);
      if (!f) return unexpected(f.error());
      if (!*f) return std::optional<GroupRef>();
      return std::optional<GroupRef>(GroupRef::from_family(**f));
    }
    case Cohort::Community: {
      auto c = dir.lookup_community(key);
      if (!c) return unexpected(c.error());
      if (!*c) return std::optional<GroupRef>();
      return std::optional<GroupRef>(GroupRef::from_community(**c));
    }
  }
  return std::optional<GroupRef>();
}

DirResult<std::vector<GroupRef>> groups_of(FederationDirectory& dir, Cohort cohort, std::string_view member) {
  std::vector<GroupRef> out;
  switch (cohort) {
    case Cohort::Self: {
      // A device belongs to at most one identity, so this case returns either one group or none.
      // An unknown device gives an empty list, not an error.
      auto occ = dir.lookup_identity_for_occurrence(member);
      if (!occ) return unexpected(occ.error());
      if (*occ) {
        GroupRef r;
        r.cohort = "self";
        r.group_key_id = (*occ)->identity_key_id;
        out.push_back(std::move(r));
      }
      return out;
    }
    case Cohort::Family: {
      auto fs = dir.list_families_for_member_active(member);
      if (!fs) return unexpected(fs.error());
      for (const auto& f : *fs) out.push_back(GroupRef::from_family(f));
      return out;
    }
    case Cohort::Community: {
      auto cs = dir.list_communities_for_member_active(member);
      if (!cs) return unexpected(cs.error());
      for (const auto& c : *cs) out.push_back(GroupRef::from_community(c));
      return out;
    }
  }
  return out;
}

// Returns true if the member was added, false if the directory reports that nothing was added, and
// an error otherwise.
DirResult<bool> add_member(FederationDirectory& dir, Cohort cohort, std::string_view key, const RosterMember& member) {
  DirResult<bool> added = false;
  switch (cohort) {
    case Cohort::Self:
      return unexpected(FederationError::invalid_argument(
          "add_member: the `self` cohort admits members via put_identity_occurrence (an occurrence carries "
          "device_class / hardware_attestation / encryption_pubkeys a RosterMember cannot)"));
    case Cohort::Family: added = dir.add_family_member(key, from_roster<FamilyMember>(member)); break;
    case Cohort::Community: added = dir.add_community_member(key, from_roster<CommunityMember>(member)); break;
  }
  // Both an error and a plain false leave here unchanged, so a call that added nothing produces no
  // event.
  if (!added || !*added) return added;
  if (auto r = dir.record_hard_case(format_membership_added_message(cohort, key, member.key_id, utc_now())); !r)
    return unexpected(r.error());
  return true;
}

// Records a revocation and leaves the stored roster alone; the active views then apply it. `now`
// is the time of recording, while spec.effective_at decides when the member stops being active, so
// the two may differ.
DirResult<void> revoke_member(FederationDirectory& dir, Cohort cohort, std::string_view key,
                              std::string_view removed_key_id, const federation::RevokeSpec& spec) {
  const UtcTime now = utc_now();
  // A missing witness set and an empty one are stored the same way, as an empty list.
  const std::vector<std::string> witnesses = spec.witness_set.value_or(std::vector<std::string>{});
  switch (cohort) {
    case Cohort::Self: {
      federation::IdentityOccurrenceRevocation r{std::string(key), std::string(removed_key_id), now,
                                                 spec.effective_at, spec.reason, witnesses, {}};
      return dir.put_identity_occurrence_revocation(r);
    }
    case Cohort::Family: {
      federation::FamilyMembershipRevocation r{std::string(key), std::string(removed_key_id), now,
                                               spec.effective_at, spec.reason, witnesses, {}};
      // The revocation is written before its event, so a rejected write leaves no event announcing
      // it. The Self case above records no event here.
      if (auto w = dir.put_family_membership_revocation(r); !w) return w;
      return dir.record_hard_case(
          format_membership_change_message("family_membership_change", key, removed_key_id, spec.effective_at));
    }
    case Cohort::Community: {
      federation::CommunityMembershipRevocation r{std::string(key), std::string(removed_key_id), now,
                                                  spec.effective_at, spec.reason, witnesses, {}};
      if (auto w = dir.put_community_membership_revocation(r); !w) return w;
      return dir.record_hard_case(
          format_membership_change_message("community_membership_change", key, removed_key_id, spec.effective_at));
    }
  }
  return {};
}

DirResult<bool> swap_member(FederationDirectory& dir, Cohort cohort, std::string_view key, std::string_view out_key_id,
                            const RosterMember& in_member, const federation::RevokeSpec& spec) {
  if (cohort == Cohort::Self) {
    return unexpected(FederationError::invalid_argument(
        "swap_member: the `self` cohort manages occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation"));
  }
  // The removal goes first, and if it fails nobody is added. The incoming member joins at once,
  // whereas the outgoing one leaves at spec.effective_at: set one hour ahead, both are active for
  // that hour.
  if (auto r = dir.revoke_member(cohort, key, out_key_id, spec); !r) return unexpected(r.error());
  // The result is that of add_member, so false here means that the incoming member was not added.
  return dir.add_member(cohort, key, in_member);
}

// ---------------------------------------------------------------------------
// Versions and quorum

DirResult<std::uint32_t> supersede_family(FederationDirectory& dir, const Family& f,
                                          const std::optional<json::Value>& authorization) {
  // put_group_version receives the family as plain JSON, so the protocol text is checked here
  // first and a malformed one fails with no version written.
  if (!is_valid_consensus_protocol(f.consensus_protocol))
    return unexpected(FederationError::consensus_protocol_malformed(f.consensus_protocol));
  return dir.put_group_version(Cohort::Family, f.to_json_value(), authorization);
}

DirResult<std::uint32_t> supersede_community(FederationDirectory& dir, const Community& c,
                                             const std::optional<json::Value>& authorization) {
  // The same check as for families, made before the community row becomes JSON.
  if (!is_valid_consensus_protocol(c.consensus_protocol))
    return unexpected(FederationError::consensus_protocol_malformed(c.consensus_protocol));
  return dir.put_group_version(Cohort::Community, c.to_json_value(), authorization);
}

DirResult<std::vector<GroupVersion>> group_history(FederationDirectory& dir, Cohort cohort, std::string_view key) {
  return dir.list_group_versions(cohort, key);
}

DirResult<std::optional<GroupVersion>> group_at(FederationDirectory& dir, Cohort cohort, std::string_view key,
                                                std::uint32_t version) {
  auto all = dir.list_group_versions(cohort, key);
  if (!all) return unexpected(all.error());
  // The history is searched by version number, not by position, so it need not be sorted or free
  // of gaps. A version that is not found gives an empty result rather than an error.
  for (auto& v : *all)
    if (v.version == version) return std::optional<GroupVersion>(std::move(v));
  return std::optional<GroupVersion>();
}

// Renders the currently stored group as the base of a membership change. Both
// build_membership_change_envelope and verify_membership_quorum start from it, so proposal and
// check refer to the same document shape.
DirResult<json::Value> prior_group_document(FederationDirectory& dir, Cohort cohort, std::string_view key) {
  switch (cohort) {
    case Cohort::Self: return unexpected(self_not_quorate());
    case Cohort::Family: {
      auto f = dir.lookup_family(key);
      if (!f) return unexpected(f.error());
      if (!*f) return unexpected(FederationError::invalid_argument("unknown family group " + std::string(key)));
      return prior_document_of(**f, (*f)->family_key_id, (*f)->family_name, (*f)->consensus_protocol_entrenched);
    }
    case Cohort::Community: {
      auto c = dir.lookup_community(key);
      if (!c) return unexpected(c.error());
      if (!*c) return unexpected(FederationError::invalid_argument("unknown community group " + std::string(key)));
      // A community document always carries false for the entrenched flag, which keeps the field
      // present in both cohorts.
      return prior_document_of(**c, (*c)->community_key_id, (*c)->community_name, false);
    }
  }
  return unexpected(self_not_quorate());
}

// Checks an envelope against the stored group and the members active now. Suppose the row lists a,
// b and c, c is already revoked, and the envelope lists a, b and d. Keys are looked up for a, b, c
// and d, but only signatures by a and b are passed on; those by c and by the newcomer d are
// dropped.
DirResult<void> verify_membership_quorum(FederationDirectory& dir, Cohort cohort, std::string_view key,
                                         const json::Value& envelope,
                                         const std::vector<::orvim::verify::ThresholdSignature>& signatures) {
  // This also turns Self away, because prior_group_document returns an error for it.
  auto prior = dir.prior_group_document(cohort, key);
  if (!prior) return unexpected(prior.error());
  auto active = dir.active_members(cohort, key);
  if (!active) return unexpected(active.error());
  // Every member listed on the stored row gets its key, so the prior roster
  // resolves even while a removed member is still listed; but only members
  // active now may sign: the cosignature of a member removed by an effective
  // revocation is dropped and never counts towards M.
  std::set<std::string> ids, active_ids;
  for (const auto& m : *active) active_ids.insert(m.key_id);
  ids = active_ids;
  // Both documents keep their roster under "members", so one loop serves the stored row and the
  // proposal. Entries without a text key_id are passed over.
  for (const json::Value* doc : std::array<const json::Value*, 2>{&*prior, &envelope}) {
    if (const json::Value* ms = doc->find("members"); ms != nullptr && ms->is_array()) {
      for (const auto& m : ms->as_array())
        if (const json::String* k = text_member(m, "key_id")) ids.insert(*k);
    }
  }
  std::vector<::orvim::verify::ThresholdMember> members;
  for (const auto& id : ids) {
    auto k = dir.lookup_public_key(id);
    if (!k) return unexpected(k.error());
    // Unlike in active_member_keys, an id without a key row is no error here; it is simply left
    // out of the list given to the verifier.
    if (!*k) continue;
    members.push_back({(*k)->key_id, (*k)->pubkey_ed25519_base64, (*k)->pubkey_ml_dsa_65_base64, std::nullopt});
  }
  std::vector<::orvim::verify::ThresholdSignature> counted;
  for (const auto& s : signatures)
    if (active_ids.contains(s.member_id)) counted.push_back(s);
  // The verifier receives the full stored document, including any revoked member still listed in
  // it, together with the filtered signatures.
  auto ok = ::orvim::verify::verify_membership_change(*prior, envelope, counted, members);
  if (!ok) {
    return unexpected(FederationError::invalid_argument("verify_membership_quorum: membership change not authorized: " +
                                                        ok.error().message()));
  }
  return {};
}

// Produces the proposal only: nothing is signed or stored here. The signatures are gathered over
// the envelope afterwards and handed, with it, to the matching with_quorum function.
DirResult<json::Value> build_membership_change_envelope(FederationDirectory& dir, Cohort cohort, std::string_view key,
                                                        const std::vector<std::string>& new_member_key_ids,
                                                        bool entrenched,
                                                        std::optional<std::string_view> consensus_protocol) {
  auto prior = dir.prior_group_document(cohort, key);
  if (!prior) return unexpected(prior.error());
  // The third argument is true only for a community in practice, since Self has already returned
  // with the error from prior_group_document.
  return ::orvim::verify::build_membership_change(*prior, new_member_key_ids, cohort != Cohort::Family, entrenched,
                                                  consensus_protocol);
}

DirResult<std::uint32_t> supersede_family_with_quorum(
    FederationDirectory& dir, const Family& f, const json::Value& envelope,
    const std::vector<::orvim::verify::ThresholdSignature>& signatures) {
  // This ties the row to the envelope and needs no directory access. The quorum check that follows
  // never sees `f`, so without this step signatures over one roster could authorize storing
  // another.
  if (auto r = check_supersede_roster(f, f.family_key_id, envelope); !r) return unexpected(r.error());
  if (auto r = dir.verify_membership_quorum(Cohort::Family, f.family_key_id, envelope, signatures); !r)
    return unexpected(r.error());
  // Reached only when both checks have passed. supersede_family still validates the protocol text,
  // so a well-signed change can fail here.
  return dir.supersede_family(f, authorization_record(envelope, signatures));
}

DirResult<std::uint32_t> supersede_community_with_quorum(
    FederationDirectory& dir, const Community& c, const json::Value& envelope,
    const std::vector<::orvim::verify::ThresholdSignature>& signatures) {
  // The same order as for families: match the row to the envelope, verify the signatures, then
  // write. The community key is compared with the envelope's "family_key_id", the name used in
  // both cohorts.
  if (auto r = check_supersede_roster(c, c.community_key_id, envelope); !r) return unexpected(r.error());
  if (auto r = dir.verify_membership_quorum(Cohort::Community, c.community_key_id, envelope, signatures); !r)
    return unexpected(r.error());
  return dir.supersede_community(c, authorization_record(envelope, signatures));
}

}  // namespace orvim::persist::registry
