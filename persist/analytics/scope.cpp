// Read scope of the analytics; see scope.hpp.
#include "persist/analytics/scope.hpp"

#include <algorithm>
#include <limits>

#include "orvim-crypto/hash.hpp"

namespace orvim::persist::analytics {

namespace {

constexpr std::string_view kBroadTiers = "'affiliations','species','biosphere','federation'";

std::string failed(const federation::FederationError& e) { return "caller admission resolution failed: " + e.message; }

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void group_part(std::string& out, std::string_view s, std::string_view t, std::string_view word,
                const std::vector<std::string>& ids, std::vector<std::string>& binds) {
  out += "(";
  out += s;
  out += " = '";
  out += word;
  out += "' AND ";
  if (ids.empty()) {
    out += "1=0)";
    return;
  }
  out += t;
  out += " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += "?";
    binds.push_back(ids[i]);
  }
  out += "))";
}

void put_u64(crypto::Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteSpan(b, 8));
}

void put_text(crypto::Sha256& h, std::string_view s) {
  put_u64(h, s.size());
  h.update(as_bytes(s));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Result<CallerScope, std::string> resolve_read_scope(federation::FederationDirectory& dir,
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
    if (!revoked) scope.identity_key_id = identity;
  }
  auto families = dir.list_families_for_member_active(scope.identity_key_id);
  if (!families) return unexpected(failed(families.error()));
  for (const auto& f : *families) scope.family_key_ids.push_back(f.family_key_id);
  auto communities = dir.list_communities_for_member_active(scope.identity_key_id);
  if (!communities) return unexpected(failed(communities.error()));
  for (const auto& c : *communities) scope.community_key_ids.push_back(c.community_key_id);
  sort_unique(scope.family_key_ids);
  sort_unique(scope.community_key_ids);
  return scope;
}

ScopeClause sqlite_scope_clause(const CallerScope& scope, std::string_view s, std::string_view t, int offset) {
  ScopeClause c;
  std::string raw;
  if (!scope.authenticated) {
    raw = "(" + std::string(s) + " IN (" + std::string(kBroadTiers) + "))";
  } else {
    raw = "(" + std::string(s) + " IN (" + std::string(kBroadTiers) + ") OR ";
    raw += "(" + std::string(s) + " = 'self' AND " + std::string(t) + " = ?) OR ";
    c.binds.push_back(scope.identity_key_id);
    group_part(raw, s, t, "family", scope.family_key_ids, c.binds);
    raw += " OR ";
    group_part(raw, s, t, "community", scope.community_key_ids, c.binds);
    raw += ")";
  }
  // Number the bare placeholders after the query's own.
  int k = 0;
  c.text.reserve(raw.size() + 4 * c.binds.size());
  for (char ch : raw) {
    c.text.push_back(ch);
    if (ch == '?') c.text += std::to_string(offset + ++k);
  }
  return c;
}

Digest scope_cache_digest(const CallerScope& scope) {
  crypto::Sha256 h;
  constexpr std::string_view tag = "CallerScope:v4.0";
  h.update(as_bytes(tag));
  const std::uint8_t zero = 0;
  h.update(ByteSpan(&zero, 1));
  const std::uint8_t auth = scope.authenticated ? 1 : 0;
  h.update(ByteSpan(&auth, 1));
  if (scope.authenticated) {
    put_text(h, scope.identity_key_id);
    for (const auto* set : {&scope.family_key_ids, &scope.community_key_ids}) {
      std::vector<std::string> sorted = *set;
      std::sort(sorted.begin(), sorted.end());
      put_u64(h, sorted.size());
      for (const auto& id : sorted) put_text(h, id);
    }
  }
  return h.finish();
}

cache::CacheKey cache_key_digest(std::string_view label, const Digest& filter_digest, const Digest& scope_digest,
                                 std::int64_t a_ms, std::int64_t b_ms, std::chrono::nanoseconds width) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(width).count();
  const std::int64_t w = ms <= 0 ? 1 : static_cast<std::int64_t>(ms);
  cache::CacheKey key;
  key.start_bucket = floor_div(std::min(a_ms, b_ms), w);
  key.end_bucket = floor_div(std::max(a_ms, b_ms), w);
  crypto::Sha256 h;
  constexpr std::string_view tag = "CacheKey:v4.0";
  h.update(as_bytes(tag));
  const std::uint8_t zero = 0;
  h.update(ByteSpan(&zero, 1));
  put_text(h, label);
  h.update(ByteSpan(filter_digest.data(), filter_digest.size()));
  h.update(ByteSpan(scope_digest.data(), scope_digest.size()));
  put_u64(h, static_cast<std::uint64_t>(key.start_bucket));
  put_u64(h, static_cast<std::uint64_t>(key.end_bucket));
  put_u64(h, static_cast<std::uint64_t>(w));
  key.digest = h.finish();
  return key;
}

}  // namespace orvim::persist::analytics
