// The provided operations that read stored attestations and witnesses and
// turn what they find into answers or hard-case events: trusted publishers'
// content ratings, the consent-deadline watcher and the witness
// equivocation scan. Written once over the primitive operations, so every
// back end behaves alike.
#include <algorithm>
#include <limits>

#include "base/codec.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/records/common.hpp"
#include "persist/verify/witness.hpp"

namespace orvim::persist::federation {

namespace {

bool starts_with(const std::optional<std::string>& dimension, std::string_view prefix) {
  return dimension && dimension->starts_with(prefix);
}

// Accepts exactly 64 hex characters in either letter case. It checks form only and says nothing
// about whether such content exists.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A missing or non-array evidence_refs means no citation, and entries that are not strings are
// skipped. The comparison is byte for byte, so the letter case of the digest counts.
bool cites_content(const json::Value& envelope, std::string_view content_sha256) {
  const json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  return std::any_of(refs->as_array().begin(), refs->as_array().end(),
                     [&](const json::Value& v) { return v.is_string() && v.as_string() == content_sha256; });
}

std::string event_time(UtcTime t) { return format_rfc3339(t, FracDigits::Auto, UtcSuffix::PlusZero); }

// `a - b` as whole seconds and nanoseconds, nanoseconds in [0, 1e9).
std::pair<std::int64_t, std::int64_t> elapsed(UtcTime a, UtcTime b) {
  std::int64_t s = a.seconds - b.seconds;
  std::int64_t n = static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos);
  // Borrows one second when the nanoseconds go negative: 10 s 200 ns minus 8 s 500 ns gives 2 and
  // -300, which becomes 1 s and 999,999,700 ns.
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return {s, n};
}

// Largest window a signed 64-bit count of milliseconds holds.
constexpr std::uint64_t kMaxWindowSeconds = 9'223'372'036'854'775ULL;
// The 807 ms left over beside the seconds above: together they make 9,223,372,036,854,775,807 ms,
// the largest signed 64-bit value.
constexpr std::uint32_t kMaxWindowNanos = 807'000'000U;

// The event id is built from the kind, the attested key and the second of the revocation, not from
// now, so a later run over the same revocation produces the same id with a newer emitted_at.
HardCaseEvent consent_event(std::string_view kind, const Attestation& revocation, UtcTime now, json::Value detail) {
  HardCaseEvent e;
  e.event_id = std::string(kind) + ":" + revocation.attested_key_id + ":" + std::to_string(revocation.asserted_at.seconds);
  e.kind = std::string(kind);
  e.target_key_id = revocation.attested_key_id;
  e.subject_key_id = revocation.attesting_key_id;
  e.detail = std::move(detail);
  e.emitted_at = now;
  return e;
}

}  // namespace

DirResult<std::vector<Attestation>> FederationDirectory::trusted_publisher_ratings_for_content(
    std::string_view content_sha256) {
  // A malformed digest is answered with an empty list before any read, not with an error.
  if (!is_hex_digest(content_sha256)) return std::vector<Attestation>{};
  auto publishers = list_keys_by_identity_type("trusted_publisher");
  if (!publishers) return unexpected(publishers.error());
  std::vector<Attestation> out;
  for (const auto& key : *publishers) {
    auto filed = list_attestations_by(key.key_id);
    if (!filed) return unexpected(filed.error());
    for (auto& a : *filed) {
      if (a.attestation_type != "scores" || !starts_with(dimension_of(a.attestation_envelope), "content_rating:"))
        continue;
      if (cites_content(a.attestation_envelope, content_sha256)) out.push_back(std::move(a));
    }
  }
  return out;
}

// Each revocation gets two independent checks, a missed deletion deadline and an overdue
// promotion, so one revocation can raise both events. The first failing read or write ends the run
// with that error; events recorded before it are not undone here, and their counts are lost with
// the report.
DirResult<ConsentSlaReport> FederationDirectory::consent_sla_watch(UtcTime now, DirDuration promotion_window) {
  const bool window_fits = promotion_window.seconds < kMaxWindowSeconds ||
                           (promotion_window.seconds == kMaxWindowSeconds && promotion_window.nanos <= kMaxWindowNanos);
  // A window too large for the millisecond limit is replaced by one day, which also keeps the cast
  // to signed seconds in range.
  const std::int64_t window_s = window_fits ? static_cast<std::int64_t>(promotion_window.seconds) : 86'400;
  const std::int64_t window_n = window_fits ? static_cast<std::int64_t>(promotion_window.nanos) : 0;

  auto revocations = list_consent_revocations(std::nullopt);
  if (!revocations) return unexpected(revocations.error());
  ConsentSlaReport report;
  report.revocations_scanned = revocations->size();
  for (const auto& r : *revocations) {
    const UtcTime revoked_at = r.asserted_at;
    auto about = list_attestations_for(r.attested_key_id);
    if (!about) return unexpected(about.error());

    // The deadline in force: of the statements that state one, the latest
    // asserted (the later in the list on equal times).
    const Attestation* sla_source = nullptr;
    // Widened to 64 bits before it is multiplied below, because a 32-bit product with 86,400 would
    // wrap from 49,711 days upwards.
    std::uint32_t sla_days = 0;
    bool completed = false;
    for (const auto& a : *about) {
      const auto dim = dimension_of(a.attestation_envelope);
      if (auto days = dim ? deletion_sla_days(*dim) : std::nullopt; days && (!sla_source || !(a.asserted_at < sla_source->asserted_at))) {
        sla_source = &a;
        sla_days = *days;
      }
      // Only a completion asserted strictly after the revocation counts; one with the same time
      // belongs to an earlier state and leaves the deadline running.
      if (starts_with(dim, "consent:deletion_complete") && a.asserted_at > revoked_at) completed = true;
    }
    if (sla_source != nullptr) {
      // Day counts fit 32 bits, so the deadline stays far inside 64-bit
      // seconds: a huge SLA is a deadline that simply never passes.
      const UtcTime deadline{revoked_at.seconds + static_cast<std::int64_t>(sla_days) * 86'400, revoked_at.nanos};
      // A deadline equal to now has not passed yet.
      if (!completed && deadline < now) {
        ObjectWriter detail;
        detail.put("deadline", event_time(deadline));
        detail.put("revocation_at", event_time(revoked_at));
        detail.put("sla_days", sla_days);
        if (auto ok = record_hard_case(consent_event("consent_sla_breach", r, now, detail.take())); !ok)
          return unexpected(ok.error());
        ++report.sla_breaches;
      }
    }

    if (r.tier != kFederationScope && !r.promoted_at) {
      const auto [s, n] = elapsed(now, revoked_at);
      // Exactly the window is still in time: with one day, 86,400 s and 0 ns passes, 86,400 s and
      // 1 ns is overdue. A revocation dated after now gives negative seconds and is never overdue.
      if (s > window_s || (s == window_s && n > window_n)) {
        ObjectWriter detail;
        detail.put("promotion_window_secs", promotion_window.seconds);
        detail.put("revocation_at", event_time(revoked_at));
        if (auto ok = record_hard_case(consent_event("consent_revocation_promotion_overdue", r, now, detail.take()));
            !ok)
          return unexpected(ok.error());
        ++report.promotions_overdue;
      }
    }
  }
  return report;
}

DirResult<std::optional<std::vector<::orvim::verify::WitnessEquivocation>>>
FederationDirectory::scan_witness_equivocations(std::string_view peer_id, UtcTime now) {
  auto rows = list_wholeness_witnesses_for_peer(peer_id);
  if (!rows) return unexpected(rows.error());
  auto outcome = witness::parse_entries(*rows);
  // The parse failure stays nested in the directory error, so its code() can report the specific
  // witness code.
  if (!outcome) return unexpected(FederationError::witness_admit(std::move(outcome.error())));
  auto* found = std::get_if<std::vector<::orvim::verify::WitnessEquivocation>>(&*outcome);
  // The other alternative of the outcome becomes an empty optional, which callers must keep apart
  // from an empty list, the result when the entries were compared and nothing was found.
  if (found == nullptr) return std::optional<std::vector<::orvim::verify::WitnessEquivocation>>();
  for (const auto& eq : *found) {
    // Every event is recorded before the list is moved out to the caller, so a failed write
    // returns the error in place of the findings.
    if (auto ok = record_hard_case(witness::compare(eq, now)); !ok) return unexpected(ok.error());
  }
  return std::optional(std::move(*found));
}

}  // namespace orvim::persist::federation
