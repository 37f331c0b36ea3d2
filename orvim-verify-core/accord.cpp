/*
 * Checks and builds changes to the membership of a family whose members approve by quorum. A group
 * is a JSON object listing member key ids and a "quorum:M/N" rule; the ids are resolved to public
 * keys through a directory the caller supplies, never from the group itself.
 * build_membership_change writes the envelope to be signed, and verify_membership_change checks it
 * against the group it replaces, then counts signatures under the old roster and the old rule. The
 * helpers return the first problem found as an AccordError, which callers pass on unchanged.
 */
#include "orvim-verify-core/accord.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "orvim-crypto/canonical_json.hpp"

namespace orvim::verify {

std::string_view kind_code(AccordErrorKind k) {
  switch (k) {
    case AccordErrorKind::Malformed: return "malformed";
    case AccordErrorKind::DuplicateRosterKey: return "duplicate_roster_key";
    case AccordErrorKind::FounderKeyReuse: return "founder_key_reuse";
    case AccordErrorKind::QuorumNotMet: return "quorum_not_met";
    case AccordErrorKind::QuorumRejected: return "quorum_rejected";
    case AccordErrorKind::Canonicalize: return "canonicalize";
    case AccordErrorKind::NoPinnedEntry: return "no_pinned_entry";
    case AccordErrorKind::NotStrictMajority: return "not_strict_majority";
  }
  return "unknown";
}

// What text holds depends on the kind: a detail, a key id to be quoted, or nothing when the two
// numbers carry the facts. For QuorumNotMet they are valid signatures and signatures needed; for
// NotStrictMajority they are M and N.
std::string AccordError::message() const {
  switch (kind) {
    case AccordErrorKind::Malformed: return "malformed accord family envelope: " + text;
    case AccordErrorKind::DuplicateRosterKey: return "roster lists key_id " + json::debug_quoted(text) + " more than once";
    case AccordErrorKind::FounderKeyReuse:
      return "founder " + json::debug_quoted(text) + " reuses another founder's public key (one key, multiple seats)";
    case AccordErrorKind::QuorumNotMet:
      return fmt::format("founder quorum not met: {} valid distinct signatures, need {}", first, second);
    case AccordErrorKind::QuorumRejected: return "founder quorum rejected: " + text;
    case AccordErrorKind::Canonicalize: return "canonicalize: " + text;
    case AccordErrorKind::NoPinnedEntry:
      return "family member " + json::debug_quoted(text) + " has no pinned entry in the supplied directory";
    case AccordErrorKind::NotStrictMajority:
      return fmt::format("consensus_protocol quorum:{}/{} is not a strict majority (need 2·M > N)", first, second);
  }
  return text;
}

namespace {

AccordError err(AccordErrorKind k, std::string text = {}, std::uint64_t a = 0, std::uint64_t b = 0) {
  return AccordError{k, std::move(text), a, b};
}
AccordError malformed(std::string text) { return err(AccordErrorKind::Malformed, std::move(text)); }

// One or more ASCII digits, optionally after one '+', below 2^64.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a next digit of 5
    // gives exactly 2^64 - 1 and passes, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A missing member and one of another type both give nullptr, so callers report them alike. The
// pointer refers into v and is good only while v lives unchanged.
const json::String* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return (m != nullptr && m->is_string()) ? &m->as_string() : nullptr;
}

// Equality of two JSON values as values, not as texts: object members in
// any order, integers by value, other numbers as binary64 values; an
// integer never equals a number written with a fraction or an exponent.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::null: return true;
    case json::Kind::boolean: return a.as_bool() == b.as_bool();
    case json::Kind::string: return a.as_string() == b.as_string();
    case json::Kind::number: {
      // Both integer readings are compared because neither covers the whole range: -1 fits only
      // the signed one and 2^63 only the unsigned one. If neither number reads as an integer, the
      // doubles decide, and a failed conversion counts as unequal.
      const auto ai = a.to_i64(), bi = b.to_i64();
      const auto au = a.to_u64(), bu = b.to_u64();
      const bool a_int = ai || au, b_int = bi || bu;
      if (a_int || b_int) return a_int && b_int && ai == bi && au == bu;
      const auto ad = a.to_double(), bd = b.to_double();
      return ad && bd && *ad == *bd;
    }
    case json::Kind::array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      // Array order counts, unlike the order of object members: [1,2] and [2,1] differ.
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_json(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const json::Value* other = b.find(m.key);
        if (other == nullptr || !same_json(*a.find(m.key), *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns the ids in roster order and keeps repeats; callers that need distinct ids check for that
// themselves. One bad entry fails the whole list, so no member is silently dropped from the count
// N.
Result<std::vector<std::string>, AccordError> member_key_ids(const json::Value& object) {
  const json::Value* members = object.find("members");
  if (members == nullptr || !members->is_array()) return unexpected(malformed("missing or non-array `members`"));
  std::vector<std::string> ids;
  ids.reserve(members->as_array().size());
  for (const auto& entry : members->as_array()) {
    const json::String* id = string_member(entry, "key_id");
    if (id == nullptr) return unexpected(malformed("a member has no string `key_id`"));
    ids.push_back(*id);
  }
  return ids;
}

// Returns M once the rule agrees with the member list. "quorum:2/3" with three members gives 2;
// with four members it is malformed, because N must equal the actual count. The member list is
// therefore read first, and its errors win over those of the rule.
Result<std::uint64_t, AccordError> parse_consensus_quorum(const json::Value& object) {
  auto ids = member_key_ids(object);
  if (!ids) return unexpected(ids.error());
  const std::uint64_t count = ids->size();
  const json::String* rule = string_member(object, "consensus_protocol");
  if (rule == nullptr) return unexpected(malformed("missing `consensus_protocol`"));
  const std::string_view r = *rule;
  const auto not_rule = [&] { return malformed("consensus_protocol " + json::debug_quoted(r) + " is not quorum:M/N"); };
  if (!r.starts_with("quorum:")) return unexpected(not_rule());
  // 7 is the length of "quorum:". The split is at the first slash, so a second one ends up in the
  // N part, where parse_count refuses it.
  const std::string_view rest = r.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return unexpected(not_rule());
  const auto m = parse_count(rest.substr(0, slash));
  const auto n = parse_count(rest.substr(slash + 1));
  if (!m || !n) return unexpected(not_rule());
  if (*n != count) return unexpected(malformed(fmt::format("consensus_protocol N={} != member count {}", *n, count)));
  // 2·M > N, computed without overflow (M < 2^63 is required anyway).
  if (*m == 0 || *m >= (std::uint64_t{1} << 63) || 2 * *m <= *n)
    return unexpected(err(AccordErrorKind::NotStrictMajority, {}, *m, *n));
  return *m;
}

// On success the result has one entry per id, in the order of key_ids. The first directory entry
// with a matching id is taken, and one id without an entry fails the whole call, so a roster is
// never used in part.
Result<std::vector<ThresholdMember>, AccordError> resolve_pinned_members(std::span<const std::string> key_ids,
                                                                         std::span<const ThresholdMember> directory) {
  std::vector<ThresholdMember> out;
  out.reserve(key_ids.size());
  for (const auto& id : key_ids) {
    auto it = std::find_if(directory.begin(), directory.end(), [&](const ThresholdMember& m) { return m.member_id == id; });
    if (it == directory.end()) return unexpected(err(AccordErrorKind::NoPinnedEntry, id));
    out.push_back(*it);
  }
  return out;
}

// Keeps one key holder from filling several seats and so counting more than once toward the
// quorum. Ed25519 and ML-DSA-65 keys are tracked in separate sets, and members without an
// ML-DSA-65 key are not compared on it. The error names the later of the two members.
Result<void, AccordError> check_one_key_one_seat(std::span<const ThresholdMember> entries) {
  std::set<std::string_view> ed_keys, pq_keys;
  for (const auto& e : entries) {
    if (!ed_keys.insert(e.ed25519_public_key_base64).second)
      return unexpected(err(AccordErrorKind::FounderKeyReuse, e.member_id));
    if (e.mldsa65_public_key_base64 && !pq_keys.insert(*e.mldsa65_public_key_base64).second)
      return unexpected(err(AccordErrorKind::FounderKeyReuse, e.member_id));
  }
  return {};
}

namespace {

// The first id that repeats an earlier one, in roster order.
std::optional<std::string> first_repeat(std::span<const std::string> ids) {
  std::set<std::string_view> seen;
  for (const auto& id : ids)
    if (!seen.insert(id).second) return id;
  return std::nullopt;
}

}  // namespace

Result<std::vector<ThresholdMember>, AccordError> resolve_group_roster(const json::Value& group,
                                                                       std::span<const ThresholdMember> directory) {
  auto ids = member_key_ids(group);
  if (!ids) return unexpected(ids.error());
  if (ids->empty()) return unexpected(malformed("group has no members"));
  // Has to come before the directory lookup: a repeated id would resolve to the same entry twice
  // and be reported as key reuse, which hides the real cause.
  if (auto dup = first_repeat(*ids)) return unexpected(err(AccordErrorKind::DuplicateRosterKey, *dup));
  auto entries = resolve_pinned_members(*ids, directory);
  if (!entries) return unexpected(entries.error());
  if (auto ok = check_one_key_one_seat(*entries); !ok) return unexpected(ok.error());
  return entries;
}

// Builds the unsigned envelope and checks nothing; the result still has to pass
// verify_membership_change. The new ids are written in the order given, and that order becomes the
// roster order the next change must quote.
json::Value build_membership_change(const json::Value& group, std::span<const std::string> new_key_ids, bool as_member,
                                    bool entrenched, std::optional<std::string_view> consensus_protocol) {
  using json::Value;
  const json::String* family_key_id = string_member(group, "family_key_id");
  const json::String* family_name = string_member(group, "family_name");
  const json::String* prior_rule = string_member(group, "consensus_protocol");

  Value members = Value::array();
  for (const auto& id : new_key_ids) {
    Value m = Value::object();
    m.set("key_id", Value::string(id));
    m.set("role", Value::string(as_member ? "member" : "founder"));
    members.as_array().push_back(std::move(m));
  }
  Value prior_ids = Value::array();
  // Copies the group's ids in their own order, since the verifier compares the two lists position
  // by position. If the group's member list is malformed, this stays empty, and the verifier
  // refuses such a group anyway.
  if (auto ids = member_key_ids(group))
    for (auto& id : *ids) prior_ids.as_array().push_back(Value::string(std::move(id)));

  const std::uint64_t n = new_key_ids.size();
  Value supersedes = Value::object();
  supersedes.set("prior_consensus_protocol", Value::string(prior_rule ? *prior_rule : "quorum:2/3"));
  supersedes.set("prior_member_key_ids", std::move(prior_ids));

  // Members in sorted order; signers sign the RFC 8785 bytes anyway.
  Value env = Value::object();
  // Without an explicit rule the smallest strict majority is used: 3 members give quorum:2/3, 4
  // give quorum:3/4 and 5 give quorum:3/5.
  env.set("consensus_protocol", Value::string(consensus_protocol ? std::string(*consensus_protocol)
                                                                 : fmt::format("quorum:{}/{}", n / 2 + 1, n)));
  // The flag comes from the caller and is not carried over from the group; passing false for an
  // entrenched group yields an envelope the verifier refuses.
  env.set("consensus_protocol_entrenched", Value::boolean(entrenched));
  env.set("family_key_id", Value::string(family_key_id ? *family_key_id : "humanity-accord"));
  env.set("family_name", Value::string(family_name ? *family_name : ""));
  env.set("members", std::move(members));
  env.set("supersedes", std::move(supersedes));
  return env;
}

// Succeeds only if the new roster is well formed, the envelope refers to this very group, and
// enough of the current members signed it. Going from three members under quorum:2/3 to five under
// quorum:3/5 takes two valid signatures from the old three; the newcomers' signatures do not
// count. The structural checks come first, so signatures are examined only for an envelope that
// could be accepted.
Result<void, AccordError> verify_membership_change(const json::Value& group, const json::Value& envelope,
                                                   std::span<const ThresholdSignature> signatures,
                                                   std::span<const ThresholdMember> directory) {
  // The new roster.
  auto new_ids = member_key_ids(envelope);
  if (!new_ids) return unexpected(new_ids.error());
  if (auto dup = first_repeat(*new_ids)) return unexpected(err(AccordErrorKind::DuplicateRosterKey, *dup));
  // M of the new rule is checked but not kept: it governs later changes, not this one.
  if (auto m = parse_consensus_quorum(envelope); !m) return unexpected(m.error());
  auto pinned = resolve_pinned_members(*new_ids, directory);
  if (!pinned) return unexpected(pinned.error());
  if (auto ok = check_one_key_one_seat(*pinned); !ok) return unexpected(ok.error());

  // The binding to the group it replaces.
  const json::Value* old_fk = group.find("family_key_id");
  const json::Value* new_fk = envelope.find("family_key_id");
  // The ids must be equal JSON values or be absent on both sides; an id present on one side alone
  // is a mismatch, even when it is null.
  const bool same_family = (old_fk == nullptr && new_fk == nullptr) || (old_fk && new_fk && same_json(*old_fk, *new_fk));
  if (!same_family) return unexpected(malformed("membership change must keep the same family_key_id"));

  const auto is_true = [](const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); };
  // One-way flag: a change may set it, but once it is true in the group, an envelope that omits it
  // or holds anything but true is refused.
  if (is_true(group.find("consensus_protocol_entrenched")) && !is_true(envelope.find("consensus_protocol_entrenched")))
    return unexpected(malformed("membership change must not lift consensus_protocol_entrenched"));

  const json::Value* supersedes = envelope.find("supersedes");
  if (supersedes == nullptr) return unexpected(malformed("membership change missing `supersedes`"));
  std::vector<std::string> claimed_prior;
  if (const json::Value* prior = supersedes->find("prior_member_key_ids"); prior != nullptr && prior->is_array())
    for (const auto& v : prior->as_array())
      if (v.is_string()) claimed_prior.push_back(v.as_string());
  auto group_ids = member_key_ids(group);
  if (!group_ids) return unexpected(group_ids.error());
  // Ties the signed envelope to one prior roster, so approval given for one member list cannot be
  // used on a different one. Order matters: [a, b] does not match [b, a]. A missing list counts as
  // empty and fails for a group that has members.
  if (claimed_prior != *group_ids)
    return unexpected(malformed("supersedes.prior_member_key_ids does not match the prior group"));

  // The current roster and its rule decide.
  auto roster = resolve_group_roster(group, directory);
  if (!roster) return unexpected(roster.error());
  auto threshold = parse_consensus_quorum(group);
  if (!threshold) return unexpected(threshold.error());
  // Signatures are checked over the RFC 8785 form of the envelope, so whitespace and the order of
  // object members in the received JSON do not affect them, while a changed value does.
  auto bytes = crypto::to_jcs_bytes(envelope);
  if (!bytes) return unexpected(err(AccordErrorKind::Canonicalize, bytes.error().message()));
  auto quorum = verify_threshold(as_bytes(*bytes), *roster, signatures, *threshold, false);
  if (!quorum) {
    const ThresholdError& e = quorum.error();
    // Too few signatures is reported with its two counts, so a caller can tell how many are still
    // needed; other threshold errors are passed on as debug text.
    if (e.kind == ThresholdErrorKind::Insufficient)
      return unexpected(err(AccordErrorKind::QuorumNotMet, {}, e.valid, e.threshold));
    return unexpected(err(AccordErrorKind::QuorumRejected, e.debug()));
  }
  return {};
}

}  // namespace orvim::verify
