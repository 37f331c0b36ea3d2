// Inbound verification: the key lookups the edge makes against the
// federation directory, and the whole-envelope check every envelope a
// transport delivers passes before anyone sees it.
//
// The whole-envelope check, in order (the first refusal ends it):
//   1. size: more than max_body_bytes              BodyTooLarge
//   2. read the text form                          SchemaInvalid (reader text)
//      a schema version other than v1_0_0          UnsupportedSchemaVersion
//   3. destination_key_id is not the local key id  Misrouted
//   -- the caller's trust gate runs here, on the claimed sender --
//   4. canonical signing bytes                     CanonicalizationFailed
//   5. the signing key: absent                     UnknownSigningKey
//      revoked, not yet valid or expired           SignatureInvalid
//   6. hybrid signature, strict policy (both halves required)
//                                                  SignatureInvalid / HybridPendingStrict
//   7. freshness and replay: sent_at more than the replay window away from
//      now                                         ClockOffset (signer, offset)
//      (signing key, nonce) seen before            ReplayDetected
// The replay entry is recorded only once the signature has verified, so a
// forger cannot fill the map or shadow a genuine envelope.
//
// Durable traffic is the exception to step 7. A durable inline text (its
// signed body carries a `durable_id`) is the same signed envelope on every
// attempt of its sender's queue for up to the durable lifetime, so it is
// accepted while sent_at is within the lifetime (plus the window) of now in
// either direction, and copies are not refused here: its single delivery is
// the edge's durable record's job (delivery_record.hpp), which keeps each
// delivered id, and refuses copies older than what it still keeps, whatever
// this edge's clock does meanwhile, so a replayed copy can only bring back
// the receipt, never a second hand-over. Its
// receipt (a DeliveryAttestation answering a body, carrying the durable id)
// is accepted as an ordinary envelope within the window, and outside it up
// to the durable lifetime as `Admission::Durable`: such a receipt may only
// close the one queue entry it names (the edge checks it against that
// entry's envelope and life) and goes nowhere else. Neither depends on the
// two clocks agreeing within the window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "edge/core/envelope.hpp"
#include "edge/core/error.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::edge {

struct AccordHolder {
  std::string key_id;
  std::string identity_ref;
  std::array<std::uint8_t, 32> pubkey_ed25519{};
};

// The edge's key lookups over the directory.
class VerifyKeySource {
 public:
  virtual ~VerifyKeySource() = default;
  // The hybrid check against the signing key's directory record. A failed
  // lookup is Crypto "federation directory lookup: {}", no row Crypto
  // "verify_unknown_key".
  virtual Result<persist::verify::HybridOutcome, persist::verify::HybridVerifyError> verify_hybrid_via_directory(
      ByteSpan canonical, std::string_view signing_key_id, std::string_view signature_b64,
      std::optional<std::string_view> signature_pqc_b64, const persist::verify::HybridPolicy& policy,
      std::optional<persist::verify::Duration> age) = 0;
  virtual Result<std::vector<AccordHolder>, VerifyFailure> list_accord_holders() = 0;
  // The key's 32-byte Ed25519 public key, none when the directory has no such key.
  virtual Result<std::optional<std::array<std::uint8_t, 32>>, VerifyFailure> lookup_public_key(
      std::string_view key_id) = 0;
  // Whether the key may sign at `now`: held, inside its validity window and
  // not revoked with an effective time at or before `now`. A refusal is
  // SignatureInvalid "signing key {id} revoked by ... / expired at ... / is
  // not valid before ..."; an absent key is UnknownSigningKey.
  virtual Result<void, VerifyFailure> check_key_usable(std::string_view key_id, UtcTime now) = 0;
  // check_key_usable and then verify_hybrid_via_directory, each as above:
  // the usability refusal as the outer error, the hybrid check's result
  // inside. A source that can reads the key once for both (the directory's
  // does: one lookup per envelope instead of two).
  virtual Result<Result<persist::verify::HybridOutcome, persist::verify::HybridVerifyError>, VerifyFailure>
  check_usable_and_verify(std::string_view key_id, UtcTime now, ByteSpan canonical, std::string_view signature_b64,
                          std::optional<std::string_view> signature_pqc_b64, const persist::verify::HybridPolicy& policy,
                          std::optional<persist::verify::Duration> age) {
    if (auto usable = check_key_usable(key_id, now); !usable) return unexpected(usable.error());
    return verify_hybrid_via_directory(canonical, key_id, signature_b64, signature_pqc_b64, policy, age);
  }
};

// The implementation over the engine's federation directory (either back end).
std::shared_ptr<VerifyKeySource> make_directory_key_source(
    std::shared_ptr<persist::federation::FederationDirectory> directory);

// Cold-start rooting of a claimed key binding up to a steward (the walk is
// the directory's); every failure is a rejected verdict.
class RootingSource {
 public:
  virtual ~RootingSource() = default;
  virtual persist::federation::RootingVerdict root_binding(std::string_view key_id,
                                                           std::string_view claimed_pubkey_ed25519_base64) = 0;
  virtual Result<persist::federation::ProvenanceChain, persist::federation::RootingRejection> provenance_chain(
      std::string_view key_id) = 0;
};

std::shared_ptr<RootingSource> make_directory_rooting_source(
    std::shared_ptr<persist::federation::FederationDirectory> directory,
    persist::federation::RootingPolicy policy = {});

struct VerifiedEnvelope {
  EdgeEnvelope envelope;
  Bytes bytes;  // exactly as received
  std::string transport_id;
  std::optional<std::string> sender_key_id;  // what the transport claimed
  UtcTime received_at;
};

struct InboundLimits {
  std::uint64_t max_body_bytes = 8388608;
  std::uint64_t replay_window_secs = 300;
  std::uint64_t replay_cache_max_entries = 100000;
  // How long after its sent_at a durable envelope is still accepted.
  std::uint64_t durable_ttl_secs = 86400;
};

// The durable id of an inline-text envelope's body; none for any other
// envelope or a body without a (string) `durable_id`.
std::optional<std::string> durable_id_of(const EdgeEnvelope& envelope);
// Whether the envelope is the receipt of a durable message: a
// DeliveryAttestation answering a body (in_reply_to) whose body carries the
// message's durable id.
bool is_durable_receipt(const EdgeEnvelope& envelope);

// How an authenticated envelope passed the freshness step: inside the replay
// window (and, for an ephemeral one, recorded against replays), or on the
// durable lifetime alone.
enum class Admission : std::uint8_t { Window, Durable };

// sent_at minus now to the nearest second: positive when the signer's clock
// is ahead of this one.
std::int64_t clock_offset_seconds(UtcTime sent_at, UtcTime now);

class InboundVerifier {
 public:
  InboundVerifier(std::shared_ptr<VerifyKeySource> keys, std::string local_key_id, InboundLimits limits)
      : keys_(std::move(keys)), local_key_id_(std::move(local_key_id)), limits_(limits) {}

  // Steps 1 and 2.
  Result<EdgeEnvelope, VerifyFailure> read(ByteSpan bytes) const;
  // Steps 1 to 3.
  Result<EdgeEnvelope, VerifyFailure> read_and_route(ByteSpan bytes) const;
  // Steps 4 to 7 on an envelope from read_and_route. Once step 7 is
  // reached, `durable_id` (when given) receives durable_id_of(envelope),
  // which that step reads anyway.
  Result<Admission, VerifyFailure> authenticate(const EdgeEnvelope& envelope, UtcTime now,
                                                std::optional<std::string>* durable_id = nullptr);
  // Both.
  Result<EdgeEnvelope, VerifyFailure> verify(ByteSpan bytes, UtcTime now);

  std::size_t replay_entries() const;
  const InboundLimits& limits() const { return limits_; }

 private:
  Result<Admission, VerifyFailure> admit_fresh(const EdgeEnvelope& envelope, UtcTime now,
                                               std::optional<std::string>& durable_id);

  std::shared_ptr<VerifyKeySource> keys_;
  std::string local_key_id_;
  InboundLimits limits_;
  mutable std::mutex mu_;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_set<std::string, KeyHash, std::equal_to<>> seen_;
  // When each entry stops mattering; the keys are views of seen_'s (its
  // elements stay put while they are in it), so each is held once.
  std::multimap<UtcTime, std::string_view> expiry_;
  std::optional<UtcTime> forgotten_until_;       // sent_at of the last entry forgotten to make room
  // Drops one replay entry (mu_ held).
  void forget(std::multimap<UtcTime, std::string_view>::iterator entry);
};

}  // namespace orvim::edge
