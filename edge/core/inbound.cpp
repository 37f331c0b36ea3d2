// Key lookups over the directory and the whole-envelope inbound check.
#include "edge/core/inbound.hpp"

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "edge/core/identity.hpp"
#include "persist/federation/rooting.hpp"

namespace orvim::edge {

namespace verify = persist::verify;

namespace {

// Decides whether received bytes are an envelope this edge may act on. InboundVerifier checks
// size, schema and destination first, then has the key source verify the signature, and only then
// judges the time and consults the replay map, so an envelope that fails verification never enters
// that map. The directory-backed classes answer key and rooting questions from a shared
// FederationDirectory. Replay state is a set of seen keys plus an expiry index whose entries are
// views into that set; both are used under mu_ and change together.
class DirectoryKeySource final : public VerifyKeySource {
 public:
  explicit DirectoryKeySource(std::shared_ptr<persist::federation::FederationDirectory> dir) : dir_(std::move(dir)) {}

  // Checks the signatures alone: whether the key is revoked or otherwise unusable is left to
  // check_usable_and_verify. A failed lookup comes back as a Crypto error too, told apart only by
  // its text.
  Result<verify::HybridOutcome, verify::HybridVerifyError> verify_hybrid_via_directory(
      ByteSpan canonical, std::string_view signing_key_id, std::string_view signature_b64,
      std::optional<std::string_view> signature_pqc_b64, const verify::HybridPolicy& policy,
      std::optional<verify::Duration> age) override {
    auto rec = dir_->lookup_public_key(signing_key_id);
    if (!rec) {
      return unexpected(verify::HybridVerifyError{verify::HybridVerifyErrorKind::Crypto,
                                                  "federation directory lookup: " + rec.error().message});
    }
    // InboundVerifier::authenticate compares this exact text to report UnknownSigningKey, so the
    // two must change together.
    if (!*rec) return unexpected(verify::HybridVerifyError{verify::HybridVerifyErrorKind::Crypto, "verify_unknown_key"});
    const auto& k = **rec;
    std::optional<std::string_view> pq_key;
    if (k.pubkey_ml_dsa_65_base64) pq_key = *k.pubkey_ml_dsa_65_base64;
    return verify::verify_hybrid(canonical, signature_b64, signature_pqc_b64, k.pubkey_ed25519_base64, pq_key, policy,
                                 age);
  }

  // All or nothing: one holder with an undecodable key or a key of the wrong length fails the
  // whole call, rather than giving a shortened list.
  Result<std::vector<AccordHolder>, VerifyFailure> list_accord_holders() override {
    auto recs = dir_->list_keys_by_identity_type("accord_holder");
    if (!recs) return unexpected(substrate("list_keys_by_identity_type: " + recs.error().message));
    std::vector<AccordHolder> out;
    for (const auto& r : *recs) {
      auto key = base64_decode(r.pubkey_ed25519_base64);
      if (!key) {
        return unexpected(substrate(
            fmt::format("accord-holder pubkey base64 decode for key_id={}: {}", r.key_id, key.error().message)));
      }
      // The copy below writes as many bytes as the key holds, so this check is what keeps it
      // inside the fixed array.
      if (key->size() != 32) {
        return unexpected(substrate(
            fmt::format("accord-holder pubkey length != 32 for key_id={} (got {})", r.key_id, key->size())));
      }
      AccordHolder h{r.key_id, r.identity_ref, {}};
      std::copy(key->begin(), key->end(), h.pubkey_ed25519.begin());
      out.push_back(std::move(h));
    }
    return out;
  }

  // A key the directory does not hold is a success with an empty optional; an error means the
  // directory failed or the stored key is malformed.
  Result<std::optional<std::array<std::uint8_t, 32>>, VerifyFailure> lookup_public_key(
      std::string_view key_id) override {
    auto rec = dir_->lookup_public_key(key_id);
    if (!rec) return unexpected(substrate("lookup_public_key: " + rec.error().message));
    if (!*rec) return std::optional<std::array<std::uint8_t, 32>>();
    auto key = base64_decode((*rec)->pubkey_ed25519_base64);
    if (!key) {
      return unexpected(substrate(fmt::format("federation_keys.pubkey_ed25519_base64 decode for key_id={}: {}", key_id,
                                              key.error().message)));
    }
    if (key->size() != 32) {
      return unexpected(substrate(
          fmt::format("federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})", key_id, key->size())));
    }
    std::array<std::uint8_t, 32> out{};
    std::copy(key->begin(), key->end(), out.begin());
    return std::optional(out);
  }

  // Reads the key first and then, through usable, its revocations in a second step, where
  // check_usable_and_verify gets both from one read.
  Result<void, VerifyFailure> check_key_usable(std::string_view key_id, UtcTime now) override {
    auto rec = dir_->lookup_public_key(key_id);
    if (!rec) return unexpected(substrate("lookup_public_key: " + rec.error().message));
    return usable(key_id, *rec, now);
  }

  // The outer error says the key is unknown, unusable or could not be read; the inner result is
  // the verdict of verify_hybrid. A caller must look at both, since a bad signature arrives inside
  // a successful outer result.
  Result<Result<verify::HybridOutcome, verify::HybridVerifyError>, VerifyFailure> check_usable_and_verify(
      std::string_view key_id, UtcTime now, ByteSpan canonical, std::string_view signature_b64,
      std::optional<std::string_view> signature_pqc_b64, const verify::HybridPolicy& policy,
      std::optional<verify::Duration> age) override {
    // The key and its revocations from one read of the directory: a
    // revocation stored before this call (by any process) is seen.
    auto read = dir_->lookup_key_and_revocations(key_id);
    if (!read) return unexpected(substrate("lookup_public_key: " + read.error().message));
    if (!read->key) return unexpected(VerifyFailure::of(VerifyFailureKind::UnknownSigningKey, std::string(key_id)));
    const auto& k = *read->key;
    // Usability is settled before any signature work, so a revoked key is refused even when the
    // signature itself would be valid.
    if (auto bad = persist::federation::key_unusable_given(k, read->revocations, now)) {
      return unexpected(VerifyFailure::of(VerifyFailureKind::SignatureInvalid, "signing " + bad->detail));
    }
    std::optional<std::string_view> pq_key;
    if (k.pubkey_ml_dsa_65_base64) pq_key = *k.pubkey_ml_dsa_65_base64;
    return verify::verify_hybrid(canonical, signature_b64, signature_pqc_b64, k.pubkey_ed25519_base64, pq_key, policy,
                                 age);
  }

 private:
  Result<void, VerifyFailure> usable(std::string_view key_id,
                                     const std::optional<persist::federation::KeyRecord>& rec, UtcTime now) {
    if (!rec) return unexpected(VerifyFailure::of(VerifyFailureKind::UnknownSigningKey, std::string(key_id)));
    auto bad = persist::federation::key_unusable_at(*dir_, *rec, now);
    if (!bad) return unexpected(substrate("revocations_for: " + bad.error().message));
    if (*bad) return unexpected(VerifyFailure::of(VerifyFailureKind::SignatureInvalid, "signing " + (*bad)->detail));
    return {};
  }
  static VerifyFailure substrate(std::string text) {
    return VerifyFailure::of(VerifyFailureKind::SubstrateUnavailable, std::move(text));
  }
  std::shared_ptr<persist::federation::FederationDirectory> dir_;
};

class DirectoryRootingSource final : public RootingSource {
 public:
  DirectoryRootingSource(std::shared_ptr<persist::federation::FederationDirectory> dir,
                         persist::federation::RootingPolicy policy)
      : dir_(std::move(dir)), policy_(std::move(policy)) {}
  persist::federation::RootingVerdict root_binding(std::string_view key_id,
                                                   std::string_view claimed_pubkey_ed25519_base64) override {
    return persist::federation::root_binding(*dir_, key_id, claimed_pubkey_ed25519_base64, policy_);
  }
  Result<persist::federation::ProvenanceChain, persist::federation::RootingRejection> provenance_chain(
      std::string_view key_id) override {
    return persist::federation::provenance_chain(*dir_, key_id);
  }

 private:
  std::shared_ptr<persist::federation::FederationDirectory> dir_;
  persist::federation::RootingPolicy policy_;
};

// The same nonce from two signers gives two keys. The zero byte marks where the id ends, so id
// "ab" with nonce "c" does not run together with id "a" and nonce "bc".
std::string replay_key(const EdgeEnvelope& e) {
  std::string k;
  k.reserve(e.signing_key_id.size() + 1 + e.nonce.size());
  k.append(e.signing_key_id);
  k.push_back('\0');
  k.append(reinterpret_cast<const char*>(e.nonce.data()), e.nonce.size());
  return k;
}

UtcTime shifted(UtcTime t, std::int64_t seconds) { return UtcTime{t.seconds + seconds, t.nanos}; }

}  // namespace

std::shared_ptr<VerifyKeySource> make_directory_key_source(
    std::shared_ptr<persist::federation::FederationDirectory> directory) {
  return std::make_shared<DirectoryKeySource>(std::move(directory));
}

std::shared_ptr<RootingSource> make_directory_rooting_source(
    std::shared_ptr<persist::federation::FederationDirectory> directory, persist::federation::RootingPolicy policy) {
  return std::make_shared<DirectoryRootingSource>(std::move(directory), std::move(policy));
}

Result<EdgeEnvelope, VerifyFailure> InboundVerifier::read_and_route(ByteSpan bytes) const {
  auto env = read(bytes);
  if (!env) return env;
  // Key ids are public values: a plain comparison leaks nothing.
  if (env->destination_key_id != local_key_id_) return unexpected(VerifyFailure::of(VerifyFailureKind::Misrouted));
  return env;
}

Result<EdgeEnvelope, VerifyFailure> InboundVerifier::read(ByteSpan bytes) const {
  if (bytes.size() > limits_.max_body_bytes) {
    return unexpected(VerifyFailure::body_too_large(bytes.size(), limits_.max_body_bytes));
  }
  auto env = EdgeEnvelope::from_json_text(bytes);
  if (!env) {
    // Tell an envelope of another schema from a malformed one: only on the
    // failure path, so the common case reads the text once.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A body that is not a JSON object, or whose version is right, absent or not a string, falls
    // through and keeps the first reader's error.
    if (auto tree = json::parse(text, json::ReadOptions{kEnvelopeReadDepth}); tree && tree->is_object()) {
      if (const json::Value* v = tree->find("edge_schema_version");
          v && v->is_string() && v->as_string() != kEnvelopeSchemaWire) {
        return unexpected(VerifyFailure::of(VerifyFailureKind::UnsupportedSchemaVersion, v->as_string()));
      }
    }
    return unexpected(VerifyFailure::of(VerifyFailureKind::SchemaInvalid, env.error().text()));
  }
  return std::move(*env);
}

// `durable_id`, when given, is written only after the signature has verified; on an earlier
// failure it keeps its old value. Admission comes last, so an envelope with a bad signature cannot
// use up a nonce or push entries out of the replay map.
Result<Admission, VerifyFailure> InboundVerifier::authenticate(const EdgeEnvelope& env, UtcTime now,
                                                               std::optional<std::string>* durable_id) {
  auto canonical = envelope_signing_bytes(env);
  if (!canonical) return unexpected(VerifyFailure::of(VerifyFailureKind::CanonicalizationFailed, canonical.error().a));
  std::optional<std::string_view> pq;
  if (env.signature_pqc) pq = *env.signature_pqc;
  auto outcome = keys_->check_usable_and_verify(env.signing_key_id, now, as_bytes(*canonical), env.signature, pq,
                                                verify::HybridPolicy::strict(), std::nullopt);
  if (!outcome) return unexpected(outcome.error());
  const auto& checked = *outcome;
  if (!checked) {
    if (checked.error().kind == verify::HybridVerifyErrorKind::PendingRejected) {
      return unexpected(VerifyFailure::of(VerifyFailureKind::HybridPendingStrict));
    }
    if (checked.error().message == "verify_unknown_key") {
      return unexpected(VerifyFailure::of(VerifyFailureKind::UnknownSigningKey, env.signing_key_id));
    }
    return unexpected(VerifyFailure::of(VerifyFailureKind::SignatureInvalid, checked.error().message));
  }
  std::optional<std::string> local;
  return admit_fresh(env, now, durable_id != nullptr ? *durable_id : local);
}

std::optional<std::string> durable_id_of(const EdgeEnvelope& envelope) {
  if (envelope.message_type != MessageType::InlineText) return std::nullopt;
  // A key reads "durable_id" only where the text holds those letters or an
  // escape: an ephemeral text, the common one, is not parsed a second time.
  if (envelope.body.find("durable_id") == std::string::npos && envelope.body.find('\\') == std::string::npos) {
    return std::nullopt;
  }
  auto body = json::parse(envelope.body);
  if (!body || !body->is_object()) return std::nullopt;
  const json::Value* id = body->find("durable_id");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

// A receipt must name what it answers as well as carry the id. Only envelopes outside the replay
// window are put to this test by admit_fresh; a receipt inside it goes through the replay map.
bool is_durable_receipt(const EdgeEnvelope& envelope) {
  if (envelope.message_type != MessageType::DeliveryAttestation || !envelope.in_reply_to) return false;
  auto body = json::parse(envelope.body);
  if (!body || !body->is_object()) return false;
  const json::Value* id = body->find("durable_id");
  return id != nullptr && id->is_string() && !id->as_string().empty();
}

// Positive when the sender's clock is ahead. The nanosecond parts differ by less than a second
// either way, so a correction of one is enough: sent at 11.1 s and read at 10.9 s gives 1, then
// the -0.8 s of nanoseconds brings it to 0.
std::int64_t clock_offset_seconds(UtcTime sent_at, UtcTime now) {
  std::int64_t secs = sent_at.seconds - now.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(sent_at.nanos) - static_cast<std::int64_t>(now.nanos);
  // To the nearest second: 300.7 s is 301, -0.4 s is 0.
  if (nanos >= 500'000'000) ++secs;
  if (nanos <= -500'000'000) --secs;
  return secs;
}

namespace {
// The refusal for time: who signed, how far their clock is from this one and
// which limit that passes. Never a replay: the map has not been consulted.
VerifyFailure clock_offset_refusal(const EdgeEnvelope& env, UtcTime now, std::int64_t limit, std::string_view what) {
  const std::int64_t offset = clock_offset_seconds(env.sent_at, now);
  const std::uint64_t magnitude =
      offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
  return VerifyFailure::of(VerifyFailureKind::ClockOffset,
                           fmt::format("{} signed by {}: its clock is {} s {} this edge's, beyond the {} of {} s",
                                       wire_name(env.message_type), env.signing_key_id, magnitude,
                                       offset < 0 ? "behind" : "ahead of", what, limit));
}
}  // namespace

// Sorts a verified envelope into one of two admissions. Durable means its time lies within the
// longer lifetime and the replay map was not consulted; Window means its replay key was new and is
// now recorded. `durable_id` is overwritten here even when the envelope is then refused.
Result<Admission, VerifyFailure> InboundVerifier::admit_fresh(const EdgeEnvelope& env, UtcTime now,
                                                              std::optional<std::string>& durable_id) {
  // The caps keep huge settings from turning negative in the cast and keep the sum below in range.
  const auto window = static_cast<std::int64_t>(std::min<std::uint64_t>(limits_.replay_window_secs, 1ULL << 40));
  const auto lifetime =
      window + static_cast<std::int64_t>(std::min<std::uint64_t>(limits_.durable_ttl_secs, 1ULL << 40));
  // With a window of 300 and now at 1000, sent times from 700 to 1300 pass; a durable ttl of 600
  // widens the lifetime to 100 through 1900.
  const bool in_window = env.sent_at >= shifted(now, -window) && env.sent_at <= shifted(now, window);
  const bool in_lifetime = env.sent_at >= shifted(now, -lifetime) && env.sent_at <= shifted(now, lifetime);
  durable_id = durable_id_of(env);
  if (durable_id) {
    if (!in_lifetime) return unexpected(clock_offset_refusal(env, now, lifetime, "durable lifetime"));
    return Admission::Durable;
  }
  if (!in_window) {
    if (in_lifetime && is_durable_receipt(env)) return Admission::Durable;
    // Outside the window the map cannot vouch for the envelope: an old one
    // may have been seen and forgotten, so it is refused, for its time.
    return unexpected(clock_offset_refusal(env, now, window, "replay window"));
  }
  std::string key = replay_key(env);
  std::lock_guard lock(mu_);
  while (!expiry_.empty() && expiry_.begin()->first < now) forget(expiry_.begin());
  if (seen_.contains(key)) return unexpected(VerifyFailure::of(VerifyFailureKind::ReplayDetected));
  // A full map makes room by forgetting the entry sent first, and from then
  // on the map vouches only for what was sent after it: anything sent no
  // later than a forgotten entry is refused, so a forgotten envelope never
  // comes back as new. Under a load the map cannot hold for a whole window
  // the accepted age shrinks; fresh envelopes keep flowing (refusing every
  // new one until the oldest entries expired would stop all traffic for up
  // to a window).
  const auto full = [&] {
    return unexpected(VerifyFailure::of(VerifyFailureKind::SubstrateUnavailable, "replay cache full"));
  };
  // Tested after the seen check, so a repeat still in the map is reported as a replay and not as a
  // full cache.
  if (forgotten_until_ && env.sent_at <= *forgotten_until_) return full();
  if (seen_.size() >= limits_.replay_cache_max_entries) {
    if (expiry_.empty()) return full();  // a map of no entries vouches for nothing
    const auto oldest = expiry_.begin();
    // Expiry is sent time plus window, so this recovers the sent time: 1300 less 300 is 1000. A
    // newcomer sent at 1000 or earlier is refused and nothing is evicted; one sent at 1001 evicts
    // that entry and moves forgotten_until_ to 1000.
    const UtcTime oldest_sent = shifted(oldest->first, -window);
    if (env.sent_at <= oldest_sent) return full();
    forgotten_until_ = oldest_sent;
    forget(oldest);
  }
  const auto kept = seen_.insert(std::move(key)).first;
  // An envelope sent at 1000 with a window of 300 expires at 1300 and is dropped once now is later
  // than that, when the time check already refuses it. The view points into the set's own string,
  // so the insert has to come first.
  expiry_.emplace(shifted(env.sent_at, window), std::string_view(*kept));
  return Admission::Window;
}

// Call with mu_ held. The iterator is invalid afterwards, so the expiry loop takes begin() again
// on each turn.
void InboundVerifier::forget(std::multimap<UtcTime, std::string_view>::iterator entry) {
  // The expiry entry goes first: its key is a view of the set's element.
  const auto it = seen_.find(entry->second);
  expiry_.erase(entry);
  if (it != seen_.end()) seen_.erase(it);
}

// Runs the whole check in order and stops at the first failure. Which Admission was granted is not
// passed on.
Result<EdgeEnvelope, VerifyFailure> InboundVerifier::verify(ByteSpan bytes, UtcTime now) {
  auto env = read_and_route(bytes);
  if (!env) return unexpected(env.error());
  if (auto ok = authenticate(*env, now); !ok) return unexpected(ok.error());
  return std::move(*env);
}

std::size_t InboundVerifier::replay_entries() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace orvim::edge
