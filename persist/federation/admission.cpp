// Admission rules and delegation walks; see admission.hpp.
#include "persist/federation/admission.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <variant>

#include "base/codec.hpp"
#include "orvim-keyring/attestation.hpp"
#include "orvim-verify-core/wholeness_witness.hpp"

namespace orvim::persist::federation {

namespace {

// substr clamps its length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Length of the Unicode white-space character (UTF-8) at the start of `s`, or 0.
std::size_t ws_len_front(std::string_view s) {
  // The read of s[0] below needs at least one byte.
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // Bytes 0x09 to 0x0d run from tab to carriage return; together with the space they are the
  // one-byte cases.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto is = [&](std::string_view seq) { return starts_with(s, seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                               "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (auto n = is(seq)) return n;
  }
  // Covers the run U+2000 to U+200A, which differs only in its third byte. The bytes are compared
  // as unsigned because plain char may be signed, and 0x80 would then read as negative.
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

// Tries tails of one, two and three bytes and accepts one that a single white-space character
// fills exactly. For "a" followed by C2 A0, the tail A0 alone matches nothing, the two-byte tail
// matches, and 2 is returned. A tail such as " x" gives 1, not 2, so it is not taken.
std::size_t ws_len_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (ws_len_front(tail) == n) return n;
  }
  return 0;
}

// Strips both ends without copying: the result is a view into the caller's bytes and must not
// outlive them. Every pass removes at least one byte, so both loops end, and text that is all
// white space becomes empty.
std::string_view trim_unicode(std::string_view s) {
  while (auto n = ws_len_front(s)) s.remove_prefix(n);
  while (auto n = ws_len_back(s)) s.remove_suffix(n);
  return s;
}

// The scope member may be one string or an array of strings. A match must be the whole word: the
// string "a,b" does not carry "a". Array elements that are not strings are passed over, and a
// missing or otherwise shaped member carries nothing.
bool envelope_carries_scope(const json::Value& envelope, std::string_view scope) {
  const json::Value* s = envelope.find("scope");
  if (!s) return false;
  if (s->is_string()) return s->as_string() == scope;
  if (s->is_array()) {
    for (const auto& v : s->as_array())
      if (v.is_string() && v.as_string() == scope) return true;
  }
  return false;
}

// Only a JSON true counts. A missing member, or the text "true", means the delegate may not
// delegate further.
bool sub_delegation_of(const json::Value& envelope) {
  const json::Value* s = envelope.find("sub_delegation");
  return s && s->is_bool() && s->as_bool();
}

}  // namespace

// ---------------------------------------------------------------------------
// Attestation admission rules

ScopeSet scope_set_of(const json::Value& envelope) {
  // Reads the same two shapes as envelope_carries_scope but keeps the whole set, because walk
  // compares complete sets when it narrows scopes. The string "a" and the array ["a"] give the
  // same result.
  ScopeSet out;
  const json::Value* s = envelope.find("scope");
  if (!s) return out;
  if (s->is_string()) {
    out.insert(s->as_string());
  } else if (s->is_array()) {
    for (const auto& v : s->as_array())
      if (v.is_string()) out.insert(v.as_string());
  }
  return out;
}

// Returns the text untrimmed; admit_scores_dimension and axis_of_dimension do their own trimming.
std::optional<std::string> dimension_of(const json::Value& envelope) {
  const json::Value* d = envelope.find("dimension");
  if (d && d->is_string()) return d->as_string();
  return std::nullopt;
}

namespace {

// One ':'-separated piece read as an unsigned 32-bit day count: digits with
// at most one leading '+', not empty, no overflow.
std::optional<std::uint32_t> sla_day_count(std::string_view piece) {
  // One sign at most is removed: "+30" reads as 30, while "++30" leaves "+30" and fails the digit
  // test.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  // The emptiness test is needed because all_of holds on an empty range. Checking the digits first
  // also refuses trailing text such as "30d", which from_chars would read as 30 and stop.
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t n = 0;
  // Overflow is reported rather than wrapped: 4294967295 is accepted, 4294967296 sets the error
  // code and gives no count.
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

constexpr std::string_view kDeletionSla = "consent:deletion_sla:";

}  // namespace

// The deletion deadline in days a dimension states: the first piece after
// the prefix that reads as a day count.
std::optional<std::uint32_t> deletion_sla_days(std::string_view dimension) {
  // A dimension that is just the prefix has no piece to read, hence the comparison with <=.
  if (dimension.size() <= kDeletionSla.size() || !dimension.starts_with(kDeletionSla)) return std::nullopt;
  std::string_view rest = dimension.substr(kDeletionSla.size());
  // Pieces that are not counts are stepped over. In "consent:deletion_sla:gold:30:v1" the piece
  // "gold" fails, then "30" is returned and "v1" is not reached.
  for (;;) {
    const std::size_t colon = rest.find(':');
    // On the last piece colon is npos, and substr then takes all that is left, so no separate case
    // is needed.
    if (auto n = sla_day_count(rest.substr(0, colon))) return n;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The result is a view that owns no text, so the envelope must outlive it.
std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope) {
  const json::Value* r = envelope.find("references_attestation_id");
  if (r && r->is_string()) return std::string_view(r->as_string());
  return std::nullopt;
}

// Writes the shape that envelope_carries_scope, scope_set_of and sub_delegation_of read back. The
// scope is written as an array even for one word or none, and the flag is written even when false.
json::Value delegates_to_envelope(std::string_view delegate_key_id, const std::vector<std::string>& scopes,
                                  bool sub_delegation) {
  json::Value env = json::Value::object();
  env.set("delegate_key_id", json::Value::string(std::string(delegate_key_id)));
  env.set("dimension", json::Value::string("self:delegates_to:v1"));
  env.set("kind", json::Value::string("delegates_to"));
  json::Value scope = json::Value::array();
  for (const auto& word : scopes) scope.as_array().push_back(json::Value::string(word));
  env.set("scope", std::move(scope));
  env.set("sub_delegation", json::Value::boolean(sub_delegation));
  return env;
}

// The comparison is exact, so "US" or " us" is refused. The same holds for the cohort scope and
// device class checks below.
DirResult<void> check_observed_region(std::string_view r) {
  if (r == "us" || r == "eu" || r == "apac") return {};
  return unexpected(FederationError::region_rejected(r));
}

DirResult<void> check_cohort_scope(std::string_view s) {
  for (std::string_view w : {"self", "family", "community", "affiliations", "species", "biosphere", "federation"})
    if (s == w) return {};
  return unexpected(FederationError::cohort_scope_rejected(s));
}

DirResult<void> check_device_class(std::string_view d) {
  for (std::string_view w : {"phone", "laptop", "server", "embedded", "agent", "service"})
    if (d == w) return {};
  return unexpected(FederationError::device_class_rejected(d));
}

// Decides whether a writer may use a cohort scope, given the family and community keys held in
// ctx. An unknown scope word gets a different error from a known scope whose membership is
// lacking.
Result<void, ScopeError> check_write_cohort_scope(const WriteScopeContext& ctx, std::string_view scope,
                                                  std::optional<std::string_view> target) {
  // These scopes depend on no membership, so target is not looked at.
  if (scope == "self" || scope == "species" || scope == "biosphere" || scope == "federation" ||
      scope == "affiliations")
    return {};
  if (scope == "family") {
    // A missing target fails in the same way as a target outside the writer's families: there is
    // nothing to match against the set.
    if (target && ctx.family_key_ids.count(std::string(*target))) return {};
    return unexpected(ScopeError::make(ScopeErrorKind::NoFamilyMembership));
  }
  if (scope == "community") {
    if (target && ctx.community_key_ids.count(std::string(*target))) return {};
    return unexpected(ScopeError::make(ScopeErrorKind::NoCommunityMembership));
  }
  return unexpected(ScopeError::invalid_cohort_scope(scope));
}

DimensionPolicy DimensionPolicy::built_in() {
  DimensionPolicy p;
  // admit_scores_dimension looks for these stems in a lower-cased copy, so they must be written in
  // lower case or they could not match. A stem counts wherever it appears in the dimension.
  p.morally_charged_stems = {"deception", "harm", "evil", "bad_actor", "trustworthiness", "malicious", "lies"};
  // Each prefix keeps its closing colon, so "system:" does not catch "systemic:x". The lookup
  // stops at the first prefix that matches; no entry here begins with another, so their order does
  // not change the answer.
  p.reserved_prefixes = {
      {"system:", {"substrate_persist"}},
      {"audit_chain:", {"substrate_persist"}},
      {"corpus_health:", {"substrate_persist"}},
      {"identity_continuity:", {"substrate_persist"}},
      {"federation_directory:", {"substrate_persist"}},
      {"transparency_log:cosigned:", {"witness"}},
      {"content_rating:", {"trusted_publisher"}},
      {"content_class:", {"substrate_persist"}},
      {"cw_class:", {"substrate_persist"}},
      {"age_assurance:", {"witness"}},
  };
  return p;
}

namespace {

// Looks for a version segment anywhere after a colon. In "a:v2:b" the scan finds ":v" at index 1,
// reads one digit and stops at the next colon, so it answers true. In "a:v2x" the digits end at
// "x" and the scan goes on.
bool has_version_segment(std::string_view d) {
  // ":v<digits>" followed by ":" or the end; a leading "v" does not count.
  for (std::size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i] != ':' || d[i + 1] != 'v') continue;
    std::size_t j = i + 2;
    std::size_t digits = 0;
    while (j < d.size() && d[j] >= '0' && d[j] <= '9') ++j, ++digits;
    // Both halves are needed: at least one digit, so ":v" alone fails, and a proper end, so ":v2x"
    // is not taken for version 2.
    if (digits > 0 && (j == d.size() || d[j] == ':')) return true;
  }
  return false;
}

// Lists the dimensions that admit_scores_dimension accepts without a version segment. It is asked
// last, so a match lifts the version rule alone and none of the earlier ones.
bool is_exempt_dimension(std::string_view d, bool disable_level) {
  for (std::string_view e : {"attestation:self_verify", "attestation:hardware_rooted", "attestation:agent_integrity",
                             "attestation:license_validity", "attestation:registry_consensus"})
    if (d == e) return true;
  if (!disable_level && starts_with(d, "attestation:l")) {
    // 13 is the length of "attestation:l", so j starts at the first character after it.
    // "attestation:l3:x" is exempt; "attestation:l3" and "attestation:l3:" are not, because a
    // colon with something after it is required.
    std::size_t j = 13, digits = 0;
    while (j < d.size() && d[j] >= '0' && d[j] <= '9') ++j, ++digits;
    if (digits > 0 && j < d.size() && d[j] == ':' && j + 1 < d.size()) return true;
  }
  // Moderation reports and reconsideration requests name an allegation
  // ("moderation:spam"); the duty rule, not a version, governs them.
  for (std::string_view p : {"moderation:", "reconsideration:"})
    if (starts_with(d, p) && d.size() > p.size()) return true;
  constexpr std::string_view kBinding = "identity:canonical_binding:";
  return starts_with(d, kBinding) && d.size() > kBinding.size();
}

}  // namespace

// Runs its rules in a fixed order and reports the first that fails: a dimension is present, accord
// holder, reserved prefix, charged stem, version segment. A dimension that breaks several rules
// therefore shows just the earliest one.
DirResult<void> admit_scores_dimension(const DimensionPolicy& policy, std::string_view attestation_type,
                                       std::optional<std::string_view> dimension, std::string_view identity_type) {
  // Attestations of other types pass without their dimension being read.
  if (attestation_type != "scores") return {};
  // A missing dimension, an empty one and one made of white space all become the empty text and
  // share one error. The later rules and their messages work on the trimmed text.
  const std::string_view d = trim_unicode(dimension.value_or(""));
  if (d.empty()) return unexpected(FederationError::dimension_rejected("", "empty_or_missing_dimension"));
  if (starts_with(d, "accord:") && identity_type != "accord_holder")
    return unexpected(FederationError::accord_dimension_requires_accord_holder(d, identity_type));
  for (const auto& rp : policy.reserved_prefixes) {
    if (!starts_with(d, rp.prefix)) continue;
    // Leaving the loop only settles the prefix question. An allowed emitter must still pass the
    // stem and version rules, so "system:evil:v1" is refused even from substrate_persist.
    if (std::find(rp.allowed_emitters.begin(), rp.allowed_emitters.end(), identity_type) != rp.allowed_emitters.end())
      break;
    // Sorts a copy, so the error lists the emitters in a fixed order and the policy stays as it
    // was.
    auto required = rp.allowed_emitters;
    std::sort(required.begin(), required.end());
    return unexpected(FederationError::reserved_prefix_emitter_mismatch(d, rp.prefix, required, identity_type));
  }
  // Only ASCII letters are folded, and only in this copy; the error quotes the dimension as it was
  // written.
  std::string lower(d);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& stem : policy.morally_charged_stems)
    if (lower.find(stem) != std::string::npos)
      return unexpected(FederationError::dimension_rejected(d, "morally_charged_stem"));
  // With the version rule switched off, whatever passed the rules above is admitted. With it on,
  // "quality:v2" passes here and "quality" goes on to the exemptions.
  if (!policy.require_version_segment || has_version_segment(d)) return {};
  if (is_exempt_dimension(d, policy.disable_level_namespace_exemption)) return {};
  return unexpected(FederationError::dimension_rejected(d, "missing_version_segment"));
}

// Checks that value decodes and has the expected raw length. The field name is used just to build
// the error text, and the decoded bytes are dropped.
DirResult<void> check_encryption_pubkey(std::string_view field, std::string_view value, std::size_t expected) {
  auto bytes = base64_decode(value);
  if (!bytes) {
    return unexpected(FederationError::invalid_argument("encryption_pubkeys." + std::string(field) +
                                                        " not valid base64: " + bytes.error().message));
  }
  // The length is measured after decoding: 32 raw bytes take 44 base64 characters with padding, so
  // comparing the text length would be wrong.
  if (bytes->size() != expected) {
    return unexpected(FederationError::invalid_argument(
        "encryption_pubkeys." + std::string(field) + " must be " + std::to_string(expected) + " raw bytes, got " +
        std::to_string(bytes->size())));
  }
  return {};
}

// A returned text is the reason for refusal; an empty optional means the attestation may stay in
// the local tier. The tests run in order, so a wrong cohort scope hides the other reasons.
std::optional<std::string> local_tier_ineligibility(std::string_view attestation_type,
                                                    std::optional<std::string_view> dimension,
                                                    std::string_view writer_key_id,
                                                    const std::vector<std::string>& subject_key_ids,
                                                    std::string_view cohort_scope) {
  if (cohort_scope != "self") {
    return "local-tier attestations must be cohort_scope='self' (private to the producing occurrence until "
           "promotion; QJT §10.1.5 tier read-gate, AV-59) — got '" +
           std::string(cohort_scope) + "'";
  }
  const std::string_view d = dimension.value_or("");
  if (d.size() >= 9 && starts_with(d, "capacity:")) {
    return std::string(
        "capacity:* attestations are ineligible for the local tier (QJT §7.5 anti-Goodhart, AV-62): capacity is "
        "third-party-attested — federation-tier, signed, attesting_key_id != attested_key_id");
  }
  // Either sign of a revocation counts: the attestation type, or a dimension that starts with the
  // revoked state, including a versioned form such as "consent:state:revoked:v1".
  const bool subject_side = attestation_type == "withdraws" || starts_with(d, "consent:state:revoked");
  // The writer must also be one of the subjects. A revocation written by someone outside
  // subject_key_ids is not stopped here.
  if (subject_side &&
      std::find(subject_key_ids.begin(), subject_key_ids.end(), writer_key_id) != subject_key_ids.end()) {
    return std::string(
        "a subject-side revocation (the writer is a member of subject_key_ids) is NOT local-tier-eligible (QJT "
        "§10.1.3, AV-61): it must be federation-tier signed / promoted within the bounded window");
  }
  return std::nullopt;
}

// Requires the prefix on every scope. An empty set answers true, since all_of holds on nothing, so
// a caller that needs at least one scope must test for that itself.
bool is_infra_scope_set(const ScopeSet& scopes) {
  return std::all_of(scopes.begin(), scopes.end(), [](const std::string& s) { return starts_with(s, "infra:"); });
}

// Returns what follows the prefix, including further colons, and nothing for the bare prefix. The
// condition mirrors the last test in is_exempt_dimension; the two should change together.
std::optional<std::string> canonical_binding_target(std::string_view d) {
  constexpr std::string_view kPrefix = "identity:canonical_binding:";
  if (d.size() > kPrefix.size() && starts_with(d, kPrefix)) return std::string(d.substr(kPrefix.size()));
  return std::nullopt;
}

// Applies the consent record rules in order: type, required members, stance, tier. Later steps
// rely on earlier ones having passed.
DirResult<void> check_consent_record(std::string_view attestation_type, const json::Value& envelope,
                                     std::string_view tier) {
  const json::Value* kind = envelope.find("subject_kind");
  // An envelope of another kind, or without a readable kind, is outside these rules and passes.
  if (!kind || !kind->is_string() || kind->as_string() != "consent_record") return {};
  if (attestation_type != "scores") {
    return unexpected(FederationError::invalid_argument(
        "consent_record subject_kind must ride attestation_type='scores' (QJT §5.6.8.7), got '" +
        std::string(attestation_type) + "'"));
  }
  // After this loop each of the three members is known to exist and to be a string. Trimming
  // serves the emptiness test alone: " granted" passes here but fails the exact stance comparison
  // below.
  for (std::string_view member : {"subject_key_id", "stance", "asserted_at"}) {
    const json::Value* v = envelope.find(member);
    if (!v || !v->is_string() || trim_unicode(v->as_string()).empty()) {
      return unexpected(FederationError::invalid_argument("consent_record requires a non-empty string '" +
                                                          std::string(member) +
                                                          "' (QJT §5.6.8.7 admission rule 1)"));
    }
  }
  // find is dereferenced without a test because the loop above has already returned for a missing
  // or non-string stance.
  const std::string& stance = envelope.find("stance")->as_string();
  if (stance != "granted" && stance != "revoked" && stance != "expired") {
    return unexpected(FederationError::invalid_argument(
        "consent_record stance '" + stance +
        "' is not in the closed set {granted, revoked, expired} (QJT §5.6.8.7 admission rule 2)"));
  }
  // "expired" is let through the closed-set test above so that it gets its own message: the word
  // is known, but a producer may not assert it.
  if (stance == "expired") {
    return unexpected(FederationError::invalid_argument(
        "consent_record stance 'expired' is substrate-emitted only — a producer/subject MUST NOT assert it (QJT "
        "§5.6.8.7 admission rule 2)"));
  }
  // The tier matters for revocations alone; a "granted" record is accepted in the local tier as
  // well.
  if (stance == "revoked" && tier == "local") {
    return unexpected(FederationError::invalid_argument(
        "a consent_record with stance 'revoked' is NOT local-tier-eligible (QJT §10.1.3 / §5.6.8.7 admission rule "
        "3): it carries subject revocation authority — it must be federation-tier (hybrid-signed) or promoted "
        "within the §10.1.3 bounded window"));
  }
  return {};
}

// Finds the last piece that is neither empty nor a version. For "self:delegates_to:v1" the axis
// becomes "self", then "delegates_to", and "v1" leaves it unchanged. A dimension with no such
// piece, for example "v1" alone, gives nothing.
std::optional<std::string> axis_of_dimension(std::string_view dimension) {
  const std::string_view d = trim_unicode(dimension);
  std::optional<std::string> axis;
  std::size_t start = 0;
  while (true) {
    const auto pos = d.find(':', start);
    const std::string_view piece = d.substr(start, pos == std::string_view::npos ? pos : pos - start);
    // The size test comes first because all_of would hold on the empty rest of a lone "v"; such a
    // piece counts as an axis, not as a version.
    const bool version = piece.size() >= 2 && piece[0] == 'v' &&
                         std::all_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!piece.empty() && !version) axis = std::string(piece);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return axis;
}

// Looks at type and target key alone. Dates and order play no part, so one such record counts
// wherever it stands in the list. The caller chooses whose statements are in that list.
bool any_recants_or_withdraws_for(const std::vector<Attestation>& list, std::string_view key_id) {
  return std::any_of(list.begin(), list.end(), [&](const Attestation& a) {
    return (a.attestation_type == "recants" || a.attestation_type == "withdraws") && a.attested_key_id == key_id;
  });
}

// Splits on commas, trims each piece and drops empty ones, keeping order and duplicates: "user,
// witness,," gives "user" and "witness".
std::vector<std::string> role_list(std::string_view identity_type) {
  std::vector<std::string> out;
  while (true) {
    auto pos = identity_type.find(',');
    auto piece = trim_unicode(identity_type.substr(0, pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    identity_type.remove_prefix(pos + 1);
  }
  return out;
}

// Compares whole pieces, so "superuser" does not hold the role "user", which a plain substring
// search would claim.
bool has_role(std::string_view identity_type, std::string_view role) {
  auto roles = role_list(identity_type);
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// ---------------------------------------------------------------------------
// Delegated scope

DirResult<bool> is_owner_bound(FederationDirectory& dir, std::string_view key_id) {
  // Tries three routes, cheapest first: the key itself has the user role, the identity it is an
  // occurrence of has it, or a user has delegated to it and not taken that back. A directory
  // failure on any route that is tried is returned as an error, so false means that the lookups
  // worked and found no owner.
  auto direct = dir.lookup_public_key(key_id);
  if (!direct) return unexpected(direct.error());
  if (*direct && has_role((*direct)->identity_type, "user")) return true;

  auto identity = dir.identity_key_for_occurrence(key_id);
  if (!identity) return unexpected(identity.error());
  if (*identity) {
    auto rec = dir.lookup_public_key(**identity);
    if (!rec) return unexpected(rec.error());
    if (*rec && has_role((*rec)->identity_type, "user")) return true;
  }

  // The clock is read once, so all grants in the list are judged against the same moment.
  const UtcTime now = utc_now();
  auto incoming = dir.list_attestations_for(key_id);
  if (!incoming) return unexpected(incoming.error());
  for (const auto& a : *incoming) {
    if (a.attestation_type != "delegates_to") continue;
    // A grant whose expiry equals now has already lapsed; one without an expiry stays in force.
    if (a.expires_at && !(*a.expires_at > now)) continue;
    auto granter = dir.lookup_public_key(a.attesting_key_id);
    if (!granter) return unexpected(granter.error());
    // A granter the directory does not know is skipped like one without the user role, and the
    // next grant is tried.
    if (!*granter || !has_role((*granter)->identity_type, "user")) continue;
    // The retraction is sought in the granter's own statements, so a withdrawal written by another
    // key does not undo this grant.
    auto by = dir.list_attestations_by(a.attesting_key_id);
    if (!by) return unexpected(by.error());
    if (!any_recants_or_withdraws_for(*by, key_id)) return true;
  }
  return false;
}

namespace admission {

namespace {

// Notes taken along the way so that a failed walk can be explained. root_delegates looks at the
// issuer's own list; the other two concern an edge that points at a target, at whatever depth the
// walk meets it.
struct WalkObservations {
  bool root_delegates = false;
  bool retracted = false;
  bool missing_scope = false;
};

struct WalkEntry {
  std::string key;
  std::uint32_t depth = 0;
  // Empty for the issuer alone, which has no parent. The narrowing and sub-delegation rules test
  // this before they apply, so the issuer is bound by neither.
  std::optional<ScopeSet> parent_scopes;
  bool parent_sub = false;
};

// Searches breadth first along delegates_to edges from the issuer and answers true at the first
// usable edge to a target. With attenuate, a delegate needs permission to pass scopes on and may
// not widen them. With honour_withdrawals, a granter's own retractions cancel its grants. obs may
// be null.
DirResult<bool> walk(FederationDirectory& dir, std::string_view issuer, std::string_view scope,
                     const std::set<std::string>& targets, std::uint32_t max_depth, bool attenuate,
                     bool honour_withdrawals, WalkObservations* obs) {
  // A caller can shorten the search but not go beyond the built-in maximum. A limit of zero
  // answers false without touching the directory.
  const std::uint32_t limit = std::min(max_depth, kMaxDelegationDepth);
  if (limit == 0) return false;
  const UtcTime now = utc_now();
  // The issuer starts out as visited, so a chain that loops back to it does not queue it again.
  // This is what makes cyclic delegations end.
  std::set<std::string> visited{std::string(issuer)};
  std::deque<WalkEntry> queue;
  queue.push_back({std::string(issuer), 0, std::nullopt, false});
  while (!queue.empty()) {
    WalkEntry e = std::move(queue.front());
    queue.pop_front();
    if (e.depth >= limit) continue;
    // The key was given its scope without leave to pass it on, so its own delegations are not
    // read. It can still have been a target itself, since that was decided on the edge leading to
    // it.
    if (attenuate && e.parent_scopes && !e.parent_sub) continue;
    auto list = dir.list_attestations_by(e.key);
    if (!list) return unexpected(list.error());
    std::set<std::string> withdrawn;
    // The withdrawals are gathered in a pass of their own because one may stand before or after
    // the grant in the list. They are kept by target key, so a withdrawal cancels all of this
    // granter's grants to that key, whatever their scope.
    if (honour_withdrawals) {
      for (const auto& a : *list)
        if (a.attestation_type == "recants" || a.attestation_type == "withdraws") withdrawn.insert(a.attested_key_id);
    }
    for (const auto& a : *list) {
      if (a.attestation_type != "delegates_to") continue;
      const bool to_target = targets.count(a.attested_key_id) > 0;
      // Noted ahead of every filter, so a root grant with the wrong scope or a past expiry still
      // shows that the issuer delegates.
      if (obs && e.depth == 0) obs->root_delegates = true;
      // This comes before the withdrawal test, so a grant that both lacks the scope and is
      // withdrawn is noted as missing the scope.
      if (!envelope_carries_scope(a.attestation_envelope, scope)) {
        if (obs && to_target) obs->missing_scope = true;
        continue;
      }
      if (honour_withdrawals && withdrawn.count(a.attested_key_id)) {
        if (obs && to_target) obs->retracted = true;
        continue;
      }
      // An expired delegation confers nothing; it still counts in the
      // observations above, which describe what the issuer wrote.
      if (a.expires_at && *a.expires_at <= now) continue;
      // Takes all scopes of the edge, not just the one searched for, because both the comparison
      // below and the next hop need the full set.
      ScopeSet s = scope_set_of(a.attestation_envelope);
      if (attenuate && e.parent_scopes) {
        const ScopeSet& p = *e.parent_scopes;
        // The child set must lie within the parent's. With parent {a, b}, a child {a} goes on, but
        // {a, c} is dropped even when the search is for a. std::includes needs both ranges sorted;
        // the size test is merely a quick way out.
        if (s.size() > p.size() || !std::includes(p.begin(), p.end(), s.begin(), s.end())) continue;
      }
      // Stands before the visited test, so an issuer that is also a target is found when a chain
      // leads back to it.
      if (to_target) return true;
      if (visited.count(a.attested_key_id)) continue;
      // Queues a key only if its own list may still be read. With a limit of 2 the issuer is read
      // at depth 0 and its delegates at depth 1; what those point at can match as a target but is
      // not expanded.
      if (e.depth + 1 < limit) {
        visited.insert(a.attested_key_id);
        queue.push_back({a.attested_key_id, e.depth + 1, std::move(s), sub_delegation_of(a.attestation_envelope)});
      }
    }
  }
  return false;
}

}  // namespace

DirResult<bool> resolve_delegated_scope(FederationDirectory& dir, std::string_view issuer, std::string_view scope,
                                        const std::set<std::string>& targets, std::uint32_t max_depth,
                                        bool attenuate, bool honour_withdrawals) {
  return walk(dir, issuer, scope, targets, max_depth, attenuate, honour_withdrawals, nullptr);
}

// Uses the looser walk: neither narrowing, nor the sub-delegation flag, nor withdrawals stop it.
// Each edge must still carry the consent_revocation scope and be unexpired.
DirResult<bool> consent_revocation_reachable(FederationDirectory& dir, std::string_view issuer,
                                             const std::set<std::string>& targets, std::uint32_t max_depth) {
  return walk(dir, issuer, "consent_revocation", targets, max_depth, false, false, nullptr);
}

std::string_view verdict_token(ScopeVerdict v) {
  switch (v) {
    case ScopeVerdict::Reachable: return "reachable";
    case ScopeVerdict::RetractedAtRoot: return "retracted_at_root";
    case ScopeVerdict::MissingScope: return "missing_scope";
    case ScopeVerdict::SignerUnreached: return "signer_unreached";
    case ScopeVerdict::SubstrateUnavailable: return "substrate_unavailable";
    case ScopeVerdict::NoTrustRoots: return "no_trust_roots";
  }
  // Reached only by a value outside the enumerators. Having no default case lets compilers warn
  // when a new verdict is not handled above.
  return "signer_unreached";
}

// Runs the strict walk and, when it fails, turns the observations into the most specific reason. A
// directory failure becomes a verdict here, whereas reachable_under_scope hands the error on.
ScopeVerdict reachable_under_scope_with_reasons(FederationDirectory& dir, std::string_view issuer_key_id,
                                                std::string_view target_key_id, std::string_view scope,
                                                std::uint32_t max_depth) {
  // Answered up front because a zero limit reads nothing: the observations would stay blank and
  // look like an issuer without any delegations.
  if (std::min(max_depth, kMaxDelegationDepth) == 0) return ScopeVerdict::SignerUnreached;
  WalkObservations obs;
  auto r = walk(dir, issuer_key_id, scope, {std::string(target_key_id)}, max_depth, true, true, &obs);
  if (!r) return ScopeVerdict::SubstrateUnavailable;
  if (*r) return ScopeVerdict::Reachable;
  // The order sets the precedence when several notes are present: a retraction outranks a missing
  // scope, and both outrank the general case of delegations that do not lead to the target.
  if (obs.retracted) return ScopeVerdict::RetractedAtRoot;
  if (obs.missing_scope) return ScopeVerdict::MissingScope;
  if (obs.root_delegates) return ScopeVerdict::SignerUnreached;
  // No delegates_to record was found in the issuer's own list.
  return ScopeVerdict::NoTrustRoots;
}

}  // namespace admission

// Passes the same two flags as reachable_under_scope_with_reasons, so the two agree on the same
// data: true here corresponds to Reachable there. Keep the flags in step.
DirResult<bool> reachable_under_scope(FederationDirectory& dir, std::string_view issuer_key_id,
                                      std::string_view target_key_id, std::string_view scope,
                                      std::uint32_t max_depth) {
  return admission::resolve_delegated_scope(dir, issuer_key_id, scope, {std::string(target_key_id)}, max_depth, true,
                                            true);
}

// Checks encoding and length; the decoded key is not kept. The key id goes into both messages so
// that a refused record can be found.
DirResult<void> validate_pubkey_ed25519_base64(const KeyRecord& record) {
  auto bytes = base64_decode(record.pubkey_ed25519_base64);
  if (!bytes) {
    return unexpected(FederationError::invalid_argument("pubkey_ed25519_base64 is not valid base64 (key_id " +
                                                        record.key_id + "): " + bytes.error().message));
  }
  if (bytes->size() != 32) {
    return unexpected(FederationError::invalid_argument(
        "pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got " + std::to_string(bytes->size()) +
        " bytes (key_id " + record.key_id +
        ") — a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to federation_keys"));
  }
  return {};
}

// Only builds the error, worded like a database's foreign key failure. The caller must already
// have found that the scrub key is not registered.
FederationError unregistered_key_signer(const KeyRecord& record) {
  return FederationError::backend("insert federation_keys", "FOREIGN KEY constraint failed: scrub_key_id " +
                                                                record.scrub_key_id + " of " + record.key_id +
                                                                " is not registered");
}

// ---------------------------------------------------------------------------
// Record checks

std::string_view hardware_class_name(HardwareClass c) {
  switch (c) {
    case HardwareClass::AndroidKeystore: return "AndroidKeystore";
    case HardwareClass::AndroidStrongbox: return "AndroidStrongbox";
    case HardwareClass::IosSecureEnclave: return "IosSecureEnclave";
    case HardwareClass::TpmDiscrete: return "TpmDiscrete";
    case HardwareClass::TpmFirmware: return "TpmFirmware";
    case HardwareClass::IntelSgx: return "IntelSgx";
    case HardwareClass::SoftwareOnly: return "SoftwareOnly";
    case HardwareClass::AwsCloudHsm: return "AwsCloudHsm";
    case HardwareClass::AzureHsm: return "AzureHsm";
    case HardwareClass::GcpCloudHsm: return "GcpCloudHsm";
    case HardwareClass::YubiHsm: return "YubiHsm";
    case HardwareClass::MacOsSecureEnclave: return "MacOsSecureEnclave";
    case HardwareClass::ExternalSecureElement: return "ExternalSecureElement";
  }
  // A value outside the enumerators is named as the software class, the one the default policy
  // leaves out.
  return "SoftwareOnly";
}

HardwareAttestationPolicy HardwareAttestationPolicy::default_policy() {
  HardwareAttestationPolicy p;
  // Walks the classes by number, so it relies on them running without gaps from 0 to
  // ExternalSecureElement. A class numbered above that would not be accepted by default.
  for (int i = 0; i <= static_cast<int>(HardwareClass::ExternalSecureElement); ++i) {
    auto c = static_cast<HardwareClass>(i);
    if (c != HardwareClass::SoftwareOnly) p.accepted.insert(c);
  }
  return p;
}

// Reads the evidence, derives its hardware class, then judges class, completeness and age in that
// order. Each stage has its own error, so evidence that is both incomplete and too old is reported
// as incomplete.
DirResult<void> HardwareAttestationPolicy::check_evidence(std::string_view key_id,
                                                          const std::optional<json::Value>& evidence,
                                                          UtcTime now) const {
  // Absent evidence and an explicit JSON null are both refused, but with different reasons.
  if (!evidence) return unexpected(FederationError::accord_holder_requires_attestation_evidence(key_id, "missing"));
  if (evidence->is_null())
    return unexpected(FederationError::accord_holder_requires_attestation_evidence(key_id, "null"));
  auto malformed = [&](std::string_view why) {
    return unexpected(
        FederationError::accord_holder_requires_attestation_evidence(key_id, "malformed: " + std::string(why)));
  };
  if (!evidence->is_object() && !evidence->is_array())
    return malformed("invalid type: expected struct AttestationEvidence");
  // The record reads from an object by member name or, like the platform
  // records inside it, from an array holding its two fields in order. The
  // elements present are read before the array's length is judged.
  const bool by_position = evidence->is_array();
  const std::size_t count = by_position ? evidence->as_array().size() : 0;
  // Built once for both array lookups below: an empty array fails at the first with length 0, a
  // one-element array at the second with length 1.
  const std::string short_array =
      "invalid length " + std::to_string(count) + ", expected struct AttestationEvidence with 2 elements";
  const json::Value* pa =
      by_position ? (count > 0 ? &evidence->as_array()[0] : nullptr) : evidence->find("platform_attestation");
  if (!pa) return malformed(by_position ? short_array : "missing field `platform_attestation`");
  auto platform = keyring::PlatformAttestation::from_json_value(*pa);
  if (!platform) return malformed(platform.error().text());
  const json::Value* captured =
      by_position ? (count > 1 ? &evidence->as_array()[1] : nullptr) : evidence->find("nonce_captured_at");
  if (!captured) return malformed(by_position ? short_array : "missing field `nonce_captured_at`");
  if (!captured->is_string()) return malformed("invalid type: expected an RFC 3339 formatted date and time string");
  auto captured_at = parse_rfc3339(captured->as_string());
  if (!captured_at) return malformed(captured_at.error().message);
  if (by_position && count > 2)
    return malformed("invalid length " + std::to_string(count) + ", expected fewer elements in array");

  // Every branch of the visit below sets the class, and gaps are collected instead of returned at
  // once, so a single error can name them all.
  HardwareClass cls{};
  std::vector<std::string> missing;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, keyring::AndroidAttestation>) {
          cls = v.strongbox_backed ? HardwareClass::AndroidStrongbox : HardwareClass::AndroidKeystore;
          if (v.key_attestation_chain.empty()) missing.push_back("key_attestation_chain");
          if (!v.play_integrity_token) missing.push_back("play_integrity_token");
        } else if constexpr (std::is_same_v<T, keyring::IosAttestation>) {
          cls = HardwareClass::IosSecureEnclave;
          if (!v.secure_enclave) missing.push_back("secure_enclave");
          if (!v.app_attest) missing.push_back("app_attest");
          if (!v.device_check_token) missing.push_back("device_check_token");
        } else if constexpr (std::is_same_v<T, keyring::TpmAttestation>) {
          cls = v.discrete ? HardwareClass::TpmDiscrete : HardwareClass::TpmFirmware;
          if (!v.quote) missing.push_back("quote");
          if (!v.ek_cert) missing.push_back("ek_cert");
          if (!v.ak_public_key) missing.push_back("ak_public_key");
          if (v.manufacturer.empty()) missing.push_back("manufacturer");
          // Looks inside the quote only when there is one; without it, "quote" is already listed
          // and "pcr_values" is not added.
          if (v.quote && (!v.quote->pcr_values || v.quote->pcr_values->empty())) missing.push_back("pcr_values");
        } else if constexpr (std::is_same_v<T, keyring::ExternalSecureElementAttestation>) {
          cls = HardwareClass::ExternalSecureElement;
          if (v.hardware_class.empty()) missing.push_back("hardware_class");
          if (v.attestation_cert_der.empty()) missing.push_back("attestation_cert_der");
          if (v.attestation_chain_der.empty()) missing.push_back("attestation_chain_der");
        } else {
          // Takes every alternative not named above, so a platform type added later counts as
          // software until it gets a branch.
          cls = HardwareClass::SoftwareOnly;
          // This entry keeps the list from being empty, so software evidence is refused as
          // incomplete even under a policy that accepts the SoftwareOnly class.
          missing.push_back("software_only_not_accepted");
        }
      },
      platform->value);

  if (!accepted.count(cls)) {
    std::vector<std::string> names;
    for (auto c : accepted) names.emplace_back(hardware_class_name(c));
    return unexpected(FederationError::hardware_type_not_accepted(hardware_class_name(cls), names));
  }
  if (!missing.empty())
    return unexpected(FederationError::attestation_evidence_incomplete(hardware_class_name(cls), missing));
  if (*captured_at < now) {
    // Age in whole-second precision is enough: equality at the limit passes.
    const std::int64_t age_ns_s = now.seconds - captured_at->seconds;
    // age_ns_s counts seconds, and the nanoseconds break a tie. With a limit of 60, a capture at
    // 100 s and 500 ns still passes at 160 s and 500 ns, and is too old at 160 s and 501 ns.
    const bool older = age_ns_s > static_cast<std::int64_t>(max_age_secs) ||
                       (age_ns_s == static_cast<std::int64_t>(max_age_secs) && now.nanos > captured_at->nanos);
    if (older) return unexpected(FederationError::attestation_evidence_stale(*captured_at, max_age_secs));
  }
  return {};
}

namespace h3 {

namespace {
constexpr int kMaxRes = 15;
constexpr int kNumBaseCells = 122;
constexpr int kPentagonBaseCells[] = {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117};

// Each digit takes three bits, the coarsest highest: digit 1 is shifted down by 42 bits, digit 15
// by 0. r must lie in 1 to 15.
int digit(std::uint64_t h, int r) { return static_cast<int>((h >> ((kMaxRes - r) * 3)) & 7); }
}  // namespace

int resolution(std::uint64_t h) { return static_cast<int>((h >> 52) & 0xf); }

// Checks the bit layout of an H3 cell index from the top down: reserved bit, mode, the three bits
// below the mode, base cell, then the 15 digits.
bool is_valid_cell(std::uint64_t h) {
  if (h >> 63) return false;
  if (((h >> 59) & 0xf) != 1) return false;  // cell mode
  if (((h >> 56) & 0x7) != 0) return false;
  // The field is seven bits wide and could hold up to 127, so the range has to be tested.
  const int base = static_cast<int>((h >> 45) & 0x7f);
  if (base >= kNumBaseCells) return false;
  const int res = resolution(h);
  const bool pentagon =
      std::find(std::begin(kPentagonBaseCells), std::end(kPentagonBaseCells), base) != std::end(kPentagonBaseCells);
  // Stays true while only zero digits have been seen under a pentagon. The first non-zero digit
  // there may not be 1; under other base cells the rule does not apply.
  bool leading = pentagon;
  for (int r = 1; r <= kMaxRes; ++r) {
    const int d = digit(h, r);
    // Digits up to the resolution must be 0 to 6, and the unused ones after it must be 7. At
    // resolution 2, digits 1 and 2 are in use and digits 3 to 15 must all be 7.
    if (r <= res) {
      if (d == 7) return false;
      if (leading && d != 0) {
        if (d == 1) return false;  // the deleted K-axis subsequence
        leading = false;
      }
    } else if (d != 7) {
      return false;
    }
  }
  return true;
}

// Needs parent_res to be no finer than the cell's own resolution. Going from 9 to 7 rewrites the
// resolution field and sets digits 8 and 9, at shifts 21 and 18, to 7; the later digits of a valid
// cell are 7 already. The result can thus be compared bit for bit with a cell index.
std::uint64_t parent(std::uint64_t h, int parent_res) {
  const int res = resolution(h);
  std::uint64_t out = (h & ~(std::uint64_t{0xf} << 52)) | (static_cast<std::uint64_t>(parent_res) << 52);
  for (int r = parent_res + 1; r <= res; ++r) out |= std::uint64_t{7} << ((kMaxRes - r) * 3);
  return out;
}

}  // namespace h3

namespace {

// Standard unsigned parsing: digits 0-9a-f, one optional leading '+'. A
// sign with no digits after it is a bad digit, not an empty text, as the
// standard parser words it.
Result<std::uint64_t, std::string> parse_hex_u64(std::string_view s) {
  if (s.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  if (s == "+") return unexpected(std::string("invalid digit found in string"));
  // The lone sign was handled above, so at least one character is left for the loop.
  if (s[0] == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return unexpected(std::string("invalid digit found in string"));
    // Tested before the shift, which would otherwise drop the top four bits silently. Sixteen
    // digits of "f" fit and a seventeenth digit fails, while leading zeros do not count towards
    // the limit.
    if (v > (UINT64_MAX >> 4)) return unexpected(std::string("number too large to fit in target type"));
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// The quiet counterpart of validate_location_cell_id: whatever is wrong with the text, the answer
// is an empty optional without a reason.
std::optional<std::uint64_t> parse_cell(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return std::nullopt;
  auto v = parse_hex_u64(s);
  if (!v || !h3::is_valid_cell(*v)) return std::nullopt;
  return *v;
}

}  // namespace

DirResult<std::uint64_t> validate_location_cell_id(std::string_view cell_id, std::uint8_t cell_resolution) {
  // Catches upper case first, so that it gets a message about lower case and not the parser's
  // general complaint about a bad digit.
  if (cell_id.empty() || std::any_of(cell_id.begin(), cell_id.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return unexpected(FederationError::invalid_argument("location_proof cell_id must be lowercase hex (got " +
                                                        std::string(cell_id) + ")"));
  }
  auto v = parse_hex_u64(cell_id);
  if (!v) return unexpected(FederationError::invalid_argument("location_proof cell_id is not hex: " + v.error()));
  if (!h3::is_valid_cell(*v)) {
    return unexpected(
        FederationError::invalid_argument("location_proof cell_id is not a valid H3 cell: Cell argument was not valid"));
  }
  // The cell index carries its own resolution, and the separately stated one must agree with it.
  // This runs after the validity check, so the field is read from a well-formed cell.
  const int res = h3::resolution(*v);
  if (res != cell_resolution) {
    return unexpected(FederationError::invalid_argument(
        "location_proof cell_resolution " + std::to_string(cell_resolution) +
        " disagrees with cell_id's encoded resolution " + std::to_string(res)));
  }
  return *v;
}

// Containment follows the index hierarchy: the inner cell is cut back to the outer one's
// resolution and the two are compared. A cell is within itself, and text that is not a valid cell
// gives false.
bool h3_cell_is_within(std::string_view inner, std::string_view outer) {
  auto in = parse_cell(inner);
  auto out = parse_cell(outer);
  if (!in || !out) return false;
  const int ri = h3::resolution(*in), ro = h3::resolution(*out);
  // A coarser cell cannot lie within a finer one, and parent requires that its target resolution
  // is not finer than the cell's.
  if (ri < ro) return false;
  return h3::parent(*in, ro) == *out;
}

// Yields a cell only for a geographic cohort whose constraint holds a string. Each missing step
// gives nothing, not an error, and the text is returned without being checked as a cell.
std::optional<std::string> geographic_constraint_cell_id(const std::optional<json::Value>& policy_blob) {
  if (!policy_blob) return std::nullopt;
  const json::Value* kind = policy_blob->find("cohort_subkind");
  if (!kind || !kind->is_string() || kind->as_string() != "geographic") return std::nullopt;
  const json::Value* gc = policy_blob->find("geographic_constraint");
  if (!gc) return std::nullopt;
  const json::Value* cell = gc->find("cell_id");
  if (!cell || !cell->is_string()) return std::nullopt;
  return cell->as_string();
}

// Works in three stages: version and presence checks, decoding of the keys and signatures, then
// verification over a witness rebuilt from the input. The record to store is built only after all
// three.
Result<StoredWholenessWitness, WitnessAdmitError> verify_wholeness_witness_signature(const WholenessWitnessInput& w) {
  if (w.witness_version != 1) return unexpected(WitnessAdmitError::unsupported_version(w.witness_version, 1));
  // Both the Ed25519 and the ML-DSA-65 part must take part; an absent or empty post-quantum
  // signature or key is refused before anything is decoded.
  if (!w.signature_ml_dsa_65 || w.signature_ml_dsa_65->empty() || !w.pubkey_ml_dsa_65 || w.pubkey_ml_dsa_65->empty())
    return unexpected(WitnessAdmitError::hybrid_required());
  auto ed_pk = base64_decode(w.pubkey_ed25519);
  if (!ed_pk) return unexpected(WitnessAdmitError::malformed_key("ed25519 pubkey: " + ed_pk.error().message));
  auto pq_pk = base64_decode(*w.pubkey_ml_dsa_65);
  if (!pq_pk) return unexpected(WitnessAdmitError::malformed_key("ml_dsa_65 pubkey: " + pq_pk.error().message));
  auto ed_sig = base64_decode(w.signature_ed25519);
  if (!ed_sig) return unexpected(WitnessAdmitError::malformed_signature("ed25519 sig: " + ed_sig.error().message));
  auto pq_sig = base64_decode(*w.signature_ml_dsa_65);
  if (!pq_sig) return unexpected(WitnessAdmitError::malformed_signature("ml_dsa_65 sig: " + pq_sig.error().message));

  ::orvim::verify::WholenessWitness ww;
  ww.peer_id = w.peer_id;
  ww.epoch_id = w.epoch_id;
  ww.observed_at_unix_ms = w.observed_at_unix_ms;
  ww.claim_namespaces = w.claim_namespaces;
  // Copies as many elements as the input root has, so the target root must be at least that long.
  std::copy(w.merkle_root.begin(), w.merkle_root.end(), ww.merkle_root.begin());
  ww.leaf_count = w.leaf_count;
  ww.witness_version = 1;
  // The signed bytes are derived here from the witness fields, so the signatures are checked
  // against the same values that go into the stored record.
  const Bytes preimage = ::orvim::verify::wholeness_witness_preimage(ww);
  // Stays empty when the input brought no leaves, which differs from an empty list. The span
  // borrows w.leaves and is used only during the call below.
  std::optional<std::span<const std::string>> leaves;
  if (w.leaves) leaves = std::span<const std::string>(*w.leaves);
  auto ok = ::orvim::verify::verify_wholeness_witness(ww, preimage, *ed_sig, ByteSpan(*pq_sig), *ed_pk, *pq_pk, leaves);
  if (!ok) {
    const auto& e = ok.error();
    // Each case returns, which keeps a failed verification from reaching the record built below. A
    // new error kind needs a case that returns too.
    switch (e.kind) {
      case ::orvim::verify::WholenessWitnessErrorKind::HybridRequired: return unexpected(WitnessAdmitError::hybrid_required());
      case ::orvim::verify::WholenessWitnessErrorKind::ClassicalSignatureInvalid:
        return unexpected(WitnessAdmitError::hybrid_verify("classical signature invalid"));
      case ::orvim::verify::WholenessWitnessErrorKind::MalformedKey:
        return unexpected(WitnessAdmitError::hybrid_verify("malformed key or signature"));
      case ::orvim::verify::WholenessWitnessErrorKind::Rejected:
        // Rejections are told apart by their code text: namespace and root problems have errors of
        // their own, and the others pass on the verifier's message.
        if (e.code_text == "ww_namespace") return unexpected(WitnessAdmitError::namespace_invalid());
        if (e.code_text == "ww_root_mismatch") return unexpected(WitnessAdmitError::root_mismatch());
        return unexpected(WitnessAdmitError::hybrid_verify(e.message()));
    }
  }
  StoredWholenessWitness out;
  out.peer_id = w.peer_id;
  out.epoch_id = static_cast<std::int64_t>(w.epoch_id);
  out.observed_at_unix_ms = static_cast<std::int64_t>(w.observed_at_unix_ms);
  out.claim_namespaces = w.claim_namespaces;
  // The root is stored as hex text, while both signatures are stored in the base64 form they
  // arrived in. The public keys are not put in the record, just pqc_key_id.
  out.merkle_root = hex_encode(w.merkle_root);
  out.leaf_count = w.leaf_count;
  out.witness_version = 1;
  out.signature = w.signature_ed25519;
  out.signature_ml_dsa_65 = *w.signature_ml_dsa_65;
  out.pqc_key_id = w.pqc_key_id;
  return out;
}

// ---------------------------------------------------------------------------
// Trust gate

std::string TrustScoring::Error::message() const {
  return (kind == ErrorKind::KeyNotFound ? "key_id not found: " : "backend: ") + text;
}

// Compares the key's score with the gate's threshold and admits when it is reached. An unknown key
// and a failing scorer are treated differently.
DirResult<void> trust_gate_admit(const AdmissionGate& gate, std::string_view key_id) {
  // The gate is open when the threshold is zero or negative, or when no scorer is set; the scorer
  // is then not asked.
  if (gate.threshold <= 0.0 || !gate.scoring) return {};
  auto s = gate.scoring->score(key_id, gate.mode);
  // Remains 0 for a key the scorer does not know. The threshold is positive at this point, so such
  // a key is refused as below it.
  double score = 0.0;
  if (!s) {
    // A scorer failure says nothing about the key, so it is returned as a backend error and not
    // counted as a low score.
    if (s.error().kind == TrustScoring::ErrorKind::Backend)
      return unexpected(FederationError::backend("trust_scoring: " + s.error().message()));
  } else {
    score = *s;
  }
  // Reaching the threshold exactly is enough: 0.5 passes a gate of 0.5. Written this way round, a
  // NaN score fails the comparison and is refused.
  if (score >= gate.threshold) return {};
  return unexpected(FederationError::trust_below_threshold(key_id, score, gate.threshold));
}

}  // namespace orvim::persist::federation
