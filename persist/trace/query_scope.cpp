// The lens reads' scope resolution, predicate and cache digests; see
// query_scope.hpp.
#include "persist/trace/query_scope.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::persist::trace {
namespace {

// Turns a caller's key into the identity, family and community keys it reads under, then into an
// SQL condition with bind values and into digests for cached results. resolve_caller_admission
// asks the federation directory and stops at the first lookup that fails, with the text built
// here. The condition and the scope digest draw on the same fields of CallerScope, so a field
// added to one belongs in the other too.
std::string failed(const federation::FederationError& e) {
  return "caller admission resolution failed: " + e.message;
}

// std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
// b, b and then a, b.
void sorted_unique(std::vector<std::string>& ids) {
  std::stable_sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

class Hasher {
 public:
  void bytes(std::string_view s) { h_.update(as_bytes(s)); }
  void byte(std::uint8_t b) { h_.update(ByteSpan(&b, 1)); }
  void u64(std::uint64_t v) {
    std::array<std::uint8_t, 8> le{};
    for (int i = 0; i < 8; ++i) le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    h_.update(le);
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // The length goes in before the bytes to keep joined texts apart: "ab", "c" and "a", "bc" would
  // otherwise feed the hash the same three bytes.
  void text(std::string_view s) {
    u64(s.size());
    bytes(s);
  }
  void digest(const std::array<std::uint8_t, 32>& d) { h_.update(d); }
  std::array<std::uint8_t, 32> finish() { return h_.finish(); }

 private:
  crypto::Sha256 h_;
};

// Sorts its own copy, so the digest does not depend on the order of the ids; the count in front
// marks where one list ends and the next begins.
void hash_set(Hasher& h, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  h.u64(ids.size());
  for (const auto& id : ids) h.text(id);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Integer division cuts toward zero, which would put times just before 1970 into bucket 0: -1 /
  // 60000 gives 0 with remainder -1, and this step makes it -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Result<CallerScope, std::string> resolve_caller_admission(federation::FederationDirectory& dir,
                                                          std::optional<std::string_view> caller) {
  CallerScope scope;
  if (!caller) return scope;
  const UtcTime now = utc_now();
  scope.authenticated = true;
  scope.occurrence_key_id = std::string(*caller);
  scope.identity_key_id = scope.occurrence_key_id;
  auto binding = dir.lookup_identity_for_occurrence(*caller);
  if (!binding) return unexpected(failed(binding.error()));
  if (*binding) {
    const std::string identity = (*binding)->identity_key_id;
    auto revocations = dir.list_identity_occurrence_revocations_for(identity);
    if (!revocations) return unexpected(failed(revocations.error()));
    const bool revoked = std::any_of(revocations->begin(), revocations->end(), [&](const auto& r) {
      return r.occurrence_key_id == *caller && r.effective_at <= now;
    });
    // A revocation already in effect leaves the caller under its own key, so the lookups below run
    // for that key and not for the bound identity. One dated after now changes nothing yet.
    if (!revoked) scope.identity_key_id = identity;
  }
  auto families = dir.list_families_for_member_active(scope.identity_key_id);
  if (!families) return unexpected(failed(families.error()));
  for (const auto& f : *families) scope.family_key_ids.push_back(f.family_key_id);
  auto communities = dir.list_communities_for_member_active(scope.identity_key_id);
  if (!communities) return unexpected(failed(communities.error()));
  for (const auto& c : *communities) scope.community_key_ids.push_back(c.community_key_id);
  sorted_unique(scope.family_key_ids);
  sorted_unique(scope.community_key_ids);
  return scope;
}

ScopeClause sqlite_scope_clause(const CallerScope& scope, std::string_view s, std::string_view t,
                                std::size_t offset) {
  ScopeClause out;
  const std::string col(s);
  const std::string target(t);
  const std::string broad = col + " IN ('affiliations','species','biosphere','federation')";
  if (!scope.authenticated) {
    out.text = "(" + broad + ")";
    return out;
  }
  std::size_t k = offset;
  // Numbering goes on after the `offset` parameters used before this clause, and binds must be
  // pushed in placeholder order. With offset 2, one family and two communities, the identity is
  // ?3, the family ?4 and the communities ?5 and ?6.
  auto placeholder = [&] { return "?" + std::to_string(++k); };
  out.text = "(" + broad + " OR (" + col + " = 'self' AND " + target + " = " + placeholder() + ")";
  out.binds.push_back(scope.identity_key_id);
  auto group = [&](std::string_view word, const std::vector<std::string>& ids) {
    out.text += " OR (" + col + " = '" + std::string(word) + "' AND ";
    if (ids.empty()) {
      out.text += "1=0)";
      return;
    }
    out.text += target + " IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out.text += ",";
      out.text += placeholder();
      out.binds.push_back(ids[i]);
    }
    out.text += "))";
  };
  group("family", scope.family_key_ids);
  group("community", scope.community_key_ids);
  out.text += ")";
  return out;
}

std::array<std::uint8_t, 32> caller_scope_cache_digest(const CallerScope& scope) {
  Hasher h;
  h.bytes("CallerScope:v4.0");
  h.byte(0);
  h.byte(scope.authenticated ? 1 : 0);
  // occurrence_key_id stays out: callers with the same identity, families and communities share a
  // digest, just as they get the same SQL condition.
  if (scope.authenticated) {
    h.text(scope.identity_key_id);
    hash_set(h, scope.family_key_ids);
    hash_set(h, scope.community_key_ids);
  }
  return h.finish();
}

cache::CacheKey cache_key_digest(std::string_view query_name, const std::array<std::uint8_t, 32>& filter_digest,
                                 const std::array<std::uint8_t, 32>& scope_digest, std::int64_t start_ms,
                                 std::int64_t end_ms, std::chrono::nanoseconds width) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Whole milliseconds of the width; a nanosecond count never exceeds the
  // i64 range, so no 128-bit step is needed here.
  std::int64_t w = width.count() / 1'000'000;
  // The width is a divisor below, so zero, a negative width or one under a millisecond counts as
  // one millisecond.
  if (w <= 0) w = 1;
  if (w > kMax) w = kMax;
  const std::int64_t lo = std::min(start_ms, end_ms);
  const std::int64_t hi = std::max(start_ms, end_ms);
  cache::CacheKey key;
  key.start_bucket = floor_div(lo, w);
  key.end_bucket = floor_div(hi, w);
  Hasher h;
  h.bytes("CacheKey:v4.0");
  h.byte(0);
  h.text(query_name);
  h.digest(filter_digest);
  h.digest(scope_digest);
  h.i64(key.start_bucket);
  h.i64(key.end_bucket);
  // Bucket numbers mean nothing without their width: 125000 ms is in bucket 2 at 60 s, but so is
  // 650000 ms at 300 s.
  h.i64(w);
  key.digest = h.finish();
  return key;
}

std::string read_error_display(const ReadError& e) {
  switch (e.kind) {
    case ReadErrorKind::InvalidArgument: return "invalid argument: " + e.message;
    case ReadErrorKind::InvalidCursor: return "invalid cursor: " + e.message;
    case ReadErrorKind::Backend: return "backend: " + e.message;
  }
  return "backend: " + e.message;
}

}  // namespace orvim::persist::trace
