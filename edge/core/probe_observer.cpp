// The probe-pattern observer: per-peer windows, the two rules, signing and
// the hand-off of events to the detection sink.
#include "edge/core/probe_observer.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "edge/core/envelope.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "persist/analytics/records.hpp"
#include "persist/federation/records/common.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::edge {

namespace {

// The values are ordered, with 0 for no finding below both: observe reports a rule only when its
// new level is greater than the one already reported.
constexpr std::uint8_t kWarn = 1;
constexpr std::uint8_t kBlock = 2;

// A random version-4 UUID, lower-case hyphenated.
std::string random_uuid() {
  Nonce u = random_nonce();
  // Byte 6 keeps its low four bits and gets 4 as its high digit, so 0xab becomes 0x4b; byte 8 gets
  // the top bits 10, so 0xff becomes 0xbf.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(u);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// The level a ratio reaches: 0 below the threshold, warn at or above it,
// block at or above threshold x factor. A threshold that is not a positive
// number never fires (a zero threshold would judge every peer).
std::uint8_t level_of(std::uint64_t count, std::uint64_t total, double threshold, double factor) {
  // The negated test turns away a NaN threshold too, since any ordered comparison with NaN is
  // false.
  if (total == 0 || !(threshold > 0.0)) return 0;
  const double ratio = static_cast<double>(count) / static_cast<double>(total);
  if (!(ratio >= threshold)) return 0;
  const double block = threshold * factor;
  // With threshold 0.5 and factor 1.5, 6 of 10 is a warn and 8 of 10, past 0.75, a block. A factor
  // below 1 would put the block line under the warn line, so it yields warns only.
  return factor >= 1.0 && ratio >= block ? kBlock : kWarn;
}

// Rounds to the nearest whole: 2 of 3 gives (2000 + 1) / 3 = 667.
std::uint64_t permille(std::uint64_t count, std::uint64_t total) {
  return total == 0 ? 0 : (count * 1000 + total / 2) / total;  // counts stay far below 2^54
}

}  // namespace

// make_event signs these bytes before it fills the three erased fields, so a check of the
// signature must drop the same fields to rebuild the same text. A new event field that is filled
// after signing has to be erased here as well.
std::string detection_signing_bytes(const EdgeDetectionEvent& e) {
  json::Value v = json::record_to_value(e);
  v.erase("signature");
  v.erase("signature_verified");
  v.erase("persist_row_hash");
  std::string out;
  persist::write_canonical_json_value(out, v);
  return out;
}

ProbePatternObserver::ProbePatternObserver(std::string tenant_id, std::string local_key_id,
                                           std::map<std::string, std::string> labels, ProbeObserverSettings settings,
                                           bool enabled, std::shared_ptr<DetectionSink> sink,
                                           std::shared_ptr<const EdgeIdentity> signer)
    : tenant_id_(std::move(tenant_id)),
      local_key_id_(std::move(local_key_id)),
      labels_(std::move(labels)),
      settings_(settings),
      enabled_(enabled),
      sink_(std::move(sink)),
      signer_(std::move(signer)) {}

// Queued writes hold a bare pointer to this object, so the writer is stopped while the sink and
// the counters still exist.
ProbePatternObserver::~ProbePatternObserver() { stop(); }

void ProbePatternObserver::stop() { writer_.stop(); }

// Each counter is read on its own, so a call made during writes may mix older and newer values.
ProbePatternObserver::Stats ProbePatternObserver::stats() const {
  Stats s;
  s.written = written_.load();
  s.unknown_subject = unknown_subject_.load();
  s.failed = failed_.load();
  s.sign_failed = sign_failed_.load();
  s.dropped = writer_.dropped();
  return s;
}

std::size_t ProbePatternObserver::tracked_peers() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

// The caller must hold mu_ and use the returned pointer only while it does, because a later call
// may evict the entry.
ProbePatternObserver::PeerState* ProbePatternObserver::peer_for(const std::string& key, std::int64_t now_s) {
  // A window of 0 becomes 1 second, and the upper bound leaves room for adding window_start
  // without signed overflow.
  const auto window = static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(settings_.window_secs, 1, std::numeric_limits<std::int64_t>::max() / 4));
  // A 60-second window begun at 1000 covers 1000 to 1059 and has ended at 1060. A clock set back
  // before the start ends it as well; otherwise the window would last until time caught up.
  const auto ended = [&](const PeerState& p) { return now_s >= p.window_start + window || now_s < p.window_start; };
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) {
      // Room for one more: an ended window first, else the peer with the
      // fewest observations (the oldest window among equals).
      auto victim = peers_.end();
      for (auto p = peers_.begin(); p != peers_.end(); ++p) {
        if (ended(p->second)) {
          victim = p;
          break;
        }
        if (victim == peers_.end() || p->second.observations < victim->second.observations ||
            (p->second.observations == victim->second.observations &&
             p->second.window_start < victim->second.window_start)) {
          victim = p;
        }
      }
      // The evicted peer loses its counts and reported levels, so if it comes back it starts from
      // nothing.
      peers_.erase(victim);
    }
    it = peers_.emplace(key, PeerState{}).first;
    it->second.window_start = now_s;
  } else if (ended(it->second)) {
    // Reported levels are cleared with the counts, so a peer that goes on crossing a threshold is
    // reported again in its new window.
    it->second = PeerState{};
    it->second.window_start = now_s;
  }
  return &it->second;
}

// Counts one outcome under the lock, then signs and queues whatever has become due outside it. The
// returned events are signed, but their presence does not say that the sink stored them.
std::vector<EdgeDetectionEvent> ProbePatternObserver::observe(const PeerObservation& o, UtcTime now) {
  std::vector<EdgeDetectionEvent> out;
  if (!enabled() || o.subject_key_id.empty() || o.subject_key_id.size() > kMaxKeyBytes) return out;
  struct Due {
    std::string_view rule;
    std::uint8_t level;
  };
  std::vector<Due> due;
  PeerState snapshot;
  {
    std::lock_guard lock(mu_);
    PeerState& p = *peer_for(o.subject_key_id, now.seconds);
    ++p.observations;
    if (o.outcome != PeerOutcome::Accepted) {
      (o.outcome == PeerOutcome::Refused ? p.refused : p.unserved) += 1;
      // A reason already listed keeps counting when the map is full. New ones past the limit, or
      // longer than 64 bytes, are left out, so the listed counts may add up to less than refused
      // plus unserved.
      if (auto r = p.reasons.find(o.reason); r != p.reasons.end()) {
        ++r->second;
      } else if (p.reasons.size() < kMaxReasons && o.reason.size() <= 64) {
        p.reasons.emplace(o.reason, 1);
      }
    }
    // The search comes first so that a repeated target neither takes a second slot nor marks a
    // full list as truncated.
    if (o.outcome == PeerOutcome::Unserved && !o.target.empty() &&
        std::find(p.targets.begin(), p.targets.end(), o.target) == p.targets.end()) {
      if (p.targets.size() < kMaxTargets && o.target.size() <= kMaxKeyBytes) {
        p.targets.push_back(o.target);
      } else {
        p.targets_truncated = true;
      }
    }
    // Too few observations only delay the verdict: with a minimum of 20, the 19th returns here
    // with its counts kept, and the 20th is judged on all 20.
    if (p.observations < settings_.min_observations) return out;
    const std::uint8_t refused =
        level_of(p.refused, p.observations, settings_.refused_ratio, settings_.escalation_factor);
    const std::uint8_t unserved =
        level_of(p.unserved, p.observations, settings_.unserved_ratio, settings_.escalation_factor);
    // Only a rise is reported, so each rule gives at most a warn and then a block per window, and
    // a ratio hovering around the threshold does not repeat itself. Both rules can fire on one
    // observation.
    if (refused > p.reported_refused) {
      p.reported_refused = refused;
      due.push_back({"refused_ratio", refused});
    }
    if (unserved > p.reported_unserved) {
      p.reported_unserved = unserved;
      due.push_back({"unserved_ratio", unserved});
    }
    if (due.empty()) return out;
    // A copy, because once the lock is released another thread may change or evict the entry while
    // the events are being signed.
    snapshot = p;
  }
  for (const Due& d : due) {
    auto e = make_event(o, snapshot, d.rule, d.level, now);
    if (!e) continue;
    write(*e);
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<EdgeDetectionEvent> ProbePatternObserver::make_event(const PeerObservation& o, const PeerState& p,
                                                                   std::string_view rule, std::uint8_t level,
                                                                   UtcTime now) {
  json::Value evidence = json::Value::object();
  evidence.set("rule", json::Value::string(std::string(rule)));
  evidence.set("window_secs", json::Value::from_u64(settings_.window_secs));
  evidence.set("window_start", json::Value::string(format_rfc3339(UtcTime{p.window_start, 0})));
  evidence.set("observations", json::Value::from_u64(p.observations));
  evidence.set("refused", json::Value::from_u64(p.refused));
  evidence.set("unserved", json::Value::from_u64(p.unserved));
  // The two rules share one evidence layout; this picks the count that the reported ratio is
  // about, for example 7 refused of 20 as 350.
  const std::uint64_t count = rule == "refused_ratio" ? p.refused : p.unserved;
  evidence.set("ratio_permille", json::Value::from_u64(permille(count, p.observations)));
  json::Value reasons = json::Value::object();
  for (const auto& [reason, n] : p.reasons) reasons.set(reason, json::Value::from_u64(n));
  evidence.set("reasons", std::move(reasons));
  json::Value targets = json::Value::array();
  for (const auto& t : p.targets) targets.as_array().push_back(json::Value::string(t));
  evidence.set("unserved_targets", std::move(targets));
  evidence.set("unserved_targets_truncated", json::Value::boolean(p.targets_truncated));
  evidence.set("subject_source", json::Value::string(o.subject_from_transport ? "transport" : "envelope_claim"));
  evidence.set("transport_id", json::Value::string(o.transport_id));
  json::Value labels = json::Value::object();
  for (const auto& [k, v] : labels_) labels.set(k, json::Value::string(v));
  evidence.set("labels", std::move(labels));

  EdgeDetectionEvent e;
  e.detection_id = random_uuid();
  e.tenant_id = tenant_id_;
  e.detector_kind = std::string(kProbeDetectorKind);
  e.subject_key_id = o.subject_key_id;
  // Microseconds: what a Postgres store keeps, so the row read back from
  // either back end hashes to `persist_row_hash`.
  e.observed_at = UtcTime{now.seconds, now.nanos - now.nanos % 1000};
  e.evidence = std::move(evidence);
  e.severity = level == kBlock ? "block" : "warn";
  e.signing_key_id = local_key_id_;
  // An event that cannot be signed is counted and dropped, never handed on unsigned.
  if (!signer_ || !signer_->signer) {
    sign_failed_.fetch_add(1);
    return std::nullopt;
  }
  const std::string message = detection_signing_bytes(e);
  const ByteSpan message_bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto sig = signer_->signer->sign(message_bytes);
  if (!sig) {
    sign_failed_.fetch_add(1);
    return std::nullopt;
  }
  e.signature = base64_encode(*sig);
  auto pk = signer_->signer->public_key();
  if (pk) {
    auto ok = crypto::verify_ed25519(*pk, message_bytes, *sig);
    // A failed check does not hold the event back; it goes out with the flag false.
    e.signature_verified = ok && *ok;
  }
  // Taken last, so that the signature and its verified flag are already in the record being
  // hashed.
  e.persist_row_hash = persist::federation::row_hash_of(json::record_to_value(e));
  return e;
}

void ProbePatternObserver::write(EdgeDetectionEvent e) {
  // Without a sink nothing is stored, yet observe still returns the event to its caller.
  if (!sink_) return;
  // The task owns its copy of the event, and mutable lets it move that copy into the sink. The
  // counters are updated when the task runs, so stats can lag behind observe.
  writer_.submit([this, e = std::move(e)]() mutable {
    auto r = sink_->persist(std::move(e));
    if (r) {
      written_.fetch_add(1);
    } else if (r.error().kind == DetectionSinkError::Kind::InvalidArgument) {
      unknown_subject_.fetch_add(1);
    } else {
      failed_.fetch_add(1);
    }
  });
}

}  // namespace orvim::edge
