// Fixture for the directory tests: a fresh migrated SQLite store, signers
// that register keys and sign attestations and revocations the way peers do
// (content hash = SHA-256 of the RFC 8785 envelope; keys and revocations
// signed over the hash bytes, attestations over the canonical bytes).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "orvim-crypto/canonical_json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::federation::testing {

// Passes true as the second argument only for the path ":memory:", so a file path opens with
// false. Each call with the default path yields its own private in-memory database; two callers
// share data only by sharing the returned pointer.
inline std::shared_ptr<store::sqlite::GuardedConnection> open_store(const std::string& path = ":memory:") {
  auto opened = store::sqlite::open_sqlite_store(path, path == ":memory:");
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  return std::make_shared<store::sqlite::GuardedConnection>(std::move(opened->connection));
}

// A hybrid agent key row for 'agent-1' under key id 'agent-key-1', written
// straight into the table (the ingest tests need the row, not a registration).
inline void insert_agent_key_row(store::sqlite::GuardedConnection& conn, const std::string& ed_pub_b64,
                                 const std::string& pq_pub_b64) {
  // The guard lives until the function returns, so the connection stays locked through the insert
  // and the check after it.
  auto c = conn.lock();
  // Both key strings are pasted between single quotes in the SQL text. Standard base64 has no
  // quote character, so encoded keys fit as they are. The row's content hash is a single zero byte
  // and its signature the letter s, so a test that needs a verifiable key must build it with
  // key_record instead.
  auto done = c->execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('agent-key-1', '" +
      ed_pub_b64 + "', '" + pq_pub_b64 +
      "', 'hybrid', 'agent', 'agent-1', '2020-01-01T00:00:00+00:00', '{}', x'00', 's', 'agent-key-1', "
      "'2020-01-01T00:00:00+00:00', 'h')");
  // ASSERT_TRUE needs a void function and leaves only this one; the calling test runs on after a
  // failed insert unless it checks for the failure itself.
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// The default argument is evaluated at every call, so open_directory() without an argument starts
// from a separate empty store. Pass a connection to keep a handle on the same store, for example
// to add rows with insert_agent_key_row.
inline std::shared_ptr<store::sqlite::directory::SqliteDirectory> open_directory(
    std::shared_ptr<store::sqlite::GuardedConnection> conn = open_store()) {
  return store::sqlite::directory::SqliteDirectory::create(std::move(conn));
}

// Text that does not parse fails the test but still yields an empty object, so the test continues.
// Despite the name any JSON value comes back as parsed; one envelope test passes an array.
inline json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value::object();
}

inline UtcTime t0() { return UtcTime{1'767'225'600, 0}; }  // 2026-01-01T00:00:00Z

// A signing identity: Ed25519 seed and ML-DSA-65 pair from a one-byte tag.
struct Signer {
  // Written into records as the signing key's id. It plays no part in deriving the keys.
  std::string key_id;
  // Ed25519 private seed, 32 bytes that all equal the tag.
  Bytes seed;
  // Held by shared_ptr, so copies of a Signer use the same key pair.
  std::shared_ptr<crypto::MlDsa65KeyPair> pq;
  // The public halves are kept base64-encoded because the key records take them in that form.
  std::string ed_pub_b64;
  std::string pq_pub_b64;

  // Key generation depends on the tag alone: the same tag gives the same keys on every run, and
  // two signers with different ids but one tag share their keys. Give each signer in a test its
  // own tag when the keys must differ.
  explicit Signer(std::string id, std::uint8_t tag) : key_id(std::move(id)) {
    seed.assign(32, tag);
    ed_pub_b64 = base64_encode(*crypto::ed25519_public_key(seed));
    // The XOR keeps this seed different from the Ed25519 seed for every tag, since 0x5a is not
    // zero. Tag 1 gives 32 bytes of 0x5b here and 32 bytes of 0x01 above.
    Bytes pq_seed(32, static_cast<std::uint8_t>(tag ^ 0x5a));
    pq = std::make_shared<crypto::MlDsa65KeyPair>(std::move(*crypto::mldsa65_keypair_from_seed(pq_seed)));
    pq_pub_b64 = base64_encode(crypto::mldsa65_public_key_bytes(*pq));
  }

  // Ed25519 and ML-DSA-65 (over message ‖ Ed25519 signature) halves.
  std::pair<std::string, std::string> sign(ByteSpan message) const {
    // The Ed25519 half has to be made first because it is part of what the ML-DSA-65 half signs.
    Bytes ed = *crypto::ed25519_sign(seed, message);
    // The 64-byte Ed25519 signature follows the message, so a 32-byte digest becomes a 96-byte
    // input for ML-DSA-65. Replacing the classical signature later therefore invalidates the
    // post-quantum one as well.
    Bytes both(message.begin(), message.end());
    both.insert(both.end(), ed.begin(), ed.end());
    return {base64_encode(ed), base64_encode(crypto::mldsa65_sign(*pq, both))};
  }
};

// Canonical JSON sorts the member names, so two envelopes with equal members give the same text
// whatever order their set calls ran in.
inline std::string jcs(const json::Value& v) { return *crypto::to_jcs_bytes(v); }
inline std::string content_hash(const json::Value& env) {
  // The span in the next statement only points at these characters, so the text needs a named
  // string that outlives the hashing.
  const std::string c = jcs(env);
  return hex_encode(crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.data()), c.size())));
}

// A key registration of `subject` signed by `signer` (itself when the same).
inline SignedKeyRecord key_record(const Signer& subject, std::string identity_type, const Signer& signer,
                                  bool hybrid = true) {
  KeyRecord k;
  k.key_id = subject.key_id;
  k.pubkey_ed25519_base64 = subject.ed_pub_b64;
  // With hybrid false the ML-DSA-65 public key stays unset here and its signature stays unset
  // further down; the two conditions must agree or the record would carry one half without the
  // other.
  if (hybrid) k.pubkey_ml_dsa_65_base64 = subject.pq_pub_b64;
  // Stays "hybrid" even when the post-quantum key and signature are left out.
  k.algorithm = "hybrid";
  k.identity_type = std::move(identity_type);
  k.identity_ref = "ref:" + subject.key_id;
  k.valid_from = t0();
  // Only the three members set here are hashed and signed. A test may alter valid_from or
  // identity_ref afterwards and the hash still matches the envelope, but a change to the envelope
  // itself calls for a new hash and new signatures.
  k.registration_envelope = json::Value::object();
  k.registration_envelope.set("key_id", json::Value::string(subject.key_id));
  k.registration_envelope.set("pubkey_ed25519_base64", json::Value::string(subject.ed_pub_b64));
  // Reads the value back from the record because the parameter was moved from above.
  k.registration_envelope.set("identity_type", json::Value::string(k.identity_type));
  k.original_content_hash = content_hash(k.registration_envelope);
  // Decoding gives the 32 raw hash bytes; signing the 64 hex characters instead would produce a
  // signature over a different message.
  auto digest = *hex_decode(k.original_content_hash);
  // Both halves are computed in either mode, and the post-quantum one is dropped when hybrid is
  // false.
  auto [ed, pq] = signer.sign(digest);
  k.scrub_signature_classical = ed;
  if (hybrid) k.scrub_signature_pqc = pq;
  // Names the signer, not the subject. The two ids are equal only for a self-signed registration.
  k.scrub_key_id = signer.key_id;
  k.scrub_timestamp = t0();
  return SignedKeyRecord{std::move(k)};
}

inline SignedRevocation revocation(std::string id, const Signer& revoker, std::string revoked_key_id,
                                   UtcTime effective_at, UtcTime signed_at) {
  // signed_at fills both revoked_at and scrub_timestamp, while effective_at stands apart, so a
  // test can make a revocation take effect before or after it was signed.
  Revocation r;
  r.revocation_id = std::move(id);
  r.revoked_key_id = std::move(revoked_key_id);
  r.revoking_key_id = revoker.key_id;
  r.reason = "compromised";
  r.revoked_at = signed_at;
  r.effective_at = effective_at;
  // The envelope binds the two ids only. The reason, the times and the region lie outside the hash
  // and the signatures.
  r.revocation_envelope = json::Value::object();
  // The ids are read from the record since both parameters have been moved into it.
  r.revocation_envelope.set("revocation_id", json::Value::string(r.revocation_id));
  r.revocation_envelope.set("revoked_key_id", json::Value::string(r.revoked_key_id));
  r.original_content_hash = content_hash(r.revocation_envelope);
  auto digest = *hex_decode(r.original_content_hash);
  auto [ed, pq] = revoker.sign(digest);
  r.scrub_signature_classical = ed;
  r.scrub_signature_pqc = pq;
  r.scrub_key_id = revoker.key_id;
  r.scrub_timestamp = signed_at;
  r.observed_region = "eu";
  return SignedRevocation{std::move(r)};
}

// Recomputes hash and both signature halves after a test changed the envelope.
inline void resign(Attestation& a, const Signer& attester) {
  // The signatures are made over this text and the hash over the same envelope, so finish all
  // envelope edits before calling; an edit afterwards leaves all three values stale.
  const std::string c = jcs(a.attestation_envelope);
  a.original_content_hash = content_hash(a.attestation_envelope);
  auto [ed, pq] = attester.sign(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
  a.scrub_signature_classical = ed;
  a.scrub_signature_pqc = pq;
  // Follows the signer passed in, while attesting_key_id is left alone. Resigning with another
  // signer thus gives an attestation whose scrub key differs from its attesting key.
  a.scrub_key_id = attester.key_id;
  a.scrub_timestamp = t0();
}

// A federation-tier attestation signed by `attester` over the canonical envelope.
inline Attestation attestation(std::string id, const Signer& attester, std::string attested, std::string type,
                               json::Value envelope) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = attester.key_id;
  a.attested_key_id = std::move(attested);
  a.attestation_type = std::move(type);
  a.asserted_at = t0();
  a.attestation_envelope = std::move(envelope);
  a.subject_key_ids = std::vector<std::string>{};
  // Runs last because it hashes and signs the envelope assigned above. A test that edits the
  // envelope of the returned attestation has to call resign again.
  resign(a, attester);
  return a;
}

// Sends every primitive operation to a SQLite directory; tests derive from
// it to script the answers of a few operations and count calls.
class Forwarding : public FederationDirectory {
 public:
  // Shares ownership of the inner directory, so a test can keep its own pointer and look at the
  // store behind the wrapper.
  explicit Forwarding(std::shared_ptr<store::sqlite::directory::SqliteDirectory> inner) : in_(std::move(inner)) {}

  // Operations that this class does not override, such as insert_local_attestation_many, run in
  // the base class and reach the overrides below by virtual dispatch. That is how a derived class
  // can count or replace the primitive calls they make.
  DirResult<std::optional<std::string>> identity_key_for_occurrence(std::string_view k) override {
    return in_->identity_key_for_occurrence(k);
  }
  DirResult<void> put_public_key(const SignedKeyRecord& r) override { return in_->put_public_key(r); }
  DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view k) override { return in_->lookup_public_key(k); }
  DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view r) override {
    return in_->lookup_keys_for_identity(r);
  }
  DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view t) override {
    return in_->list_keys_by_identity_type(t);
  }
  DirResult<void> put_attestation(const Attestation& a) override { return in_->put_attestation(a); }
  DirResult<std::string> upsert_local_attestation(const LocalAttestationInput& i) override {
    return in_->upsert_local_attestation(i);
  }
  DirResult<std::string> insert_local_attestation(const LocalAttestationInput& i) override {
    return in_->insert_local_attestation(i);
  }
  DirResult<std::vector<Attestation>> list_attestations_for(std::string_view k) override {
    return in_->list_attestations_for(k);
  }
  DirResult<std::vector<Attestation>> list_attestations_by(std::string_view k) override {
    return in_->list_attestations_by(k);
  }
  DirResult<std::vector<Attestation>> attestations_binding_content(std::string_view c) override {
    return in_->attestations_binding_content(c);
  }
  DirResult<void> put_revocation(const SignedRevocation& r) override { return in_->put_revocation(r); }
  DirResult<std::vector<Revocation>> revocations_for(std::string_view k) override { return in_->revocations_for(k); }
  DirResult<void> attach_key_pqc_signature(std::string_view k, std::string_view p, std::string_view s) override {
    return in_->attach_key_pqc_signature(k, p, s);
  }
  DirResult<void> attach_attestation_pqc_signature(std::string_view i, std::string_view s) override {
    return in_->attach_attestation_pqc_signature(i, s);
  }
  DirResult<void> attach_revocation_pqc_signature(std::string_view i, std::string_view s) override {
    return in_->attach_revocation_pqc_signature(i, s);
  }
  DirResult<std::optional<Attestation>> get_attestation(std::string_view i) override { return in_->get_attestation(i); }
  DirResult<bool> promote_attestation(std::string_view i, std::string_view h, std::string_view c, std::string_view k,
                                      std::optional<std::string_view> p, UtcTime t) override {
    return in_->promote_attestation(i, h, c, k, p, t);
  }
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t n) override {
    return in_->list_hybrid_pending_keys(n);
  }
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(std::int64_t n) override {
    return in_->list_hybrid_pending_attestations(n);
  }
  DirResult<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(std::int64_t n) override {
    return in_->list_hybrid_pending_revocations(n);
  }
  DirResult<void> record_hard_case(const HardCaseEvent& e) override { return in_->record_hard_case(e); }
  DirResult<std::vector<HardCaseEvent>> list_hard_case_events(std::optional<std::string_view> k,
                                                              std::optional<UtcTime> s) override {
    return in_->list_hard_case_events(k, s);
  }
  DirResult<void> put_wholeness_witness(const WholenessWitnessInput& w) override { return in_->put_wholeness_witness(w); }
  DirResult<std::vector<StoredWholenessWitness>> list_wholeness_witnesses_for_peer(std::string_view p) override {
    return in_->list_wholeness_witnesses_for_peer(p);
  }
  DirResult<std::optional<std::int64_t>> last_witness_epoch_for_peer(std::string_view p) override {
    return in_->last_witness_epoch_for_peer(p);
  }
  DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<UtcTime> s) override {
    return in_->list_consent_revocations(s);
  }

 protected:
  // Protected so that a derived class can override an operation and still pass it on to the store.
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> in_;
};


// Scripted answers for the listing reads (attestations by and about a key,
// trusted publishers, consent revocations, witnesses, key records and
// occurrence bindings), counting each read; writes and the hard-case events
// go to the SQLite directory underneath.
class Scripted final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  std::vector<KeyRecord> publishers;
  // Keyed by attesting key and by attested key. The lists are answered exactly as stored, with no
  // check that a row belongs under its key, so the test must file each row correctly.
  std::map<std::string, std::vector<Attestation>> by, about;
  std::map<std::string, KeyRecord> keys;
  std::map<std::string, std::string> occurrence_identity;
  std::vector<Attestation> revocations;
  std::vector<StoredWholenessWitness> witnesses;
  // When set, the two attestation listings, the key lookup and both membership listings return
  // this error. The listings by identity type, of consent revocations and of witnesses, and the
  // occurrence lookup, answer as usual.
  std::optional<FederationError> read_failure;
  // Counts a read before any scripted failure is returned, so failed reads are included.
  // Occurrence lookups are not counted, and membership reads have their own counter.
  int reads = 0;
  // Calls of list_attestations_by for each attesting key.
  std::map<std::string, int> reads_by;
  // Counts insert_local_attestation only; upserts are forwarded uncounted.
  int local_writes = 0;

  DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view t) override {
    ++reads;
    // Any other identity type is a successful empty answer, though it still counts as a read.
    if (t != "trusted_publisher") return std::vector<KeyRecord>{};
    return publishers;
  }
  DirResult<std::vector<Attestation>> list_attestations_by(std::string_view k) override {
    ++reads;
    ++reads_by[std::string(k)];
    if (read_failure) return unexpected(*read_failure);
    // Indexing the map adds an empty list for an unknown key, so a key without a script reads as
    // having no attestations.
    return by[std::string(k)];
  }
  DirResult<std::vector<Attestation>> list_attestations_for(std::string_view k) override {
    ++reads;
    if (read_failure) return unexpected(*read_failure);
    return about[std::string(k)];
  }
  DirResult<std::optional<KeyRecord>> lookup_public_key(std::string_view k) override {
    ++reads;
    if (read_failure) return unexpected(*read_failure);
    auto it = keys.find(std::string(k));
    // A missing key is a success holding an empty optional, which callers must tell apart from an
    // error.
    if (it == keys.end()) return std::optional<KeyRecord>();
    return std::optional(it->second);
  }
  DirResult<std::optional<std::string>> identity_key_for_occurrence(std::string_view k) override {
    auto it = occurrence_identity.find(std::string(k));
    if (it == occurrence_identity.end()) return std::optional<std::string>();
    return std::optional(it->second);
  }
  // The writer's memberships: none, counted.
  int membership_reads = 0;
  DirResult<std::vector<Family>> list_families_for_member(std::string_view) override {
    ++membership_reads;
    if (read_failure) return unexpected(*read_failure);
    return std::vector<Family>{};
  }
  DirResult<std::vector<Community>> list_communities_for_member(std::string_view) override {
    ++membership_reads;
    if (read_failure) return unexpected(*read_failure);
    return std::vector<Community>{};
  }
  // The time bound is ignored; every scripted revocation comes back.
  DirResult<std::vector<Attestation>> list_consent_revocations(std::optional<UtcTime>) override {
    ++reads;
    return revocations;
  }
  // The peer id is ignored too, so a test scripts the witnesses of one peer at a time.
  DirResult<std::vector<StoredWholenessWitness>> list_wholeness_witnesses_for_peer(std::string_view) override {
    ++reads;
    return witnesses;
  }
  DirResult<std::string> insert_local_attestation(const LocalAttestationInput& i) override {
    // Incremented before the store answers, so a refused write counts as an attempt.
    ++local_writes;
    return in_->insert_local_attestation(i);
  }

  // Reads from the SQLite store, not from a script, with no lower time bound. Tests therefore see
  // the rows that were kept, not the number of times an event was handed over.
  std::vector<HardCaseEvent> events(std::string_view kind) { return *in_->list_hard_case_events(kind, std::nullopt); }
};

}  // namespace orvim::persist::federation::testing
