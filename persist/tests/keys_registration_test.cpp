// The key registration gate: each refusal with its kind and text, in the
// order the checks run, and what a passing record leaves stored.
#include <gtest/gtest.h>

#include <functional>

#include "persist/keys/registration.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

using keys::register_federation_key;

// Each Gate opens a directory of its own and stores one row, the steward's self-signed key. The
// agent and the stranger start out as key material without a row, so a record signed by the
// steward can be checked against the directory, while one signed by the stranger names a signer
// that the directory does not know.
struct Gate {
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> dir = open_directory();
  Signer steward{"steward", 1};
  Signer agent{"agent", 2};
  Signer stranger{"stranger", 3};
  // The row is put straight into the directory, not through the gate under test. A constructor
  // cannot use ASSERT_TRUE, which returns from its function, so a failure here is recorded and the
  // test goes on.
  Gate() { EXPECT_TRUE(dir->put_public_key(key_record(steward, "steward", steward))); }
};

TEST(KeysRegistration, RefusalsComeInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    // Spoils a record that would otherwise pass. It gets the Gate as well, so that a case can
    // replace the whole record with one signed by another key.
    std::function<void(SignedKeyRecord&, const Gate&)> change;
    FederationErrorKind kind;
    std::string message;  // the beginning of the error's message
  };
  // A case with two faults pins the order of the checks, since just the first fault may be
  // reported. In the short key case the four base64 characters "AAAA" decode to three bytes, hence
  // "got 3".
  const std::vector<Case> cases = {
      {"algorithm case", [](SignedKeyRecord& r, const Gate&) { r.record.algorithm = "Hybrid"; },
       FederationErrorKind::InvalidArgument, "algorithm must be 'hybrid' for registration (got 'Hybrid')"},
      {"algorithm before an empty key id",
       [](SignedKeyRecord& r, const Gate&) {
         // The trailing space must be refused too: the name is compared without trimming. The key
         // id is emptied as well, yet the algorithm's text is expected.
         r.record.algorithm = "hybrid ";
         r.record.key_id.clear();
       },
       FederationErrorKind::InvalidArgument, "algorithm must be 'hybrid' for registration (got 'hybrid ')"},
      {"key id before scrub key id",
       [](SignedKeyRecord& r, const Gate&) {
         r.record.key_id.clear();
         r.record.scrub_key_id.clear();
       },
       FederationErrorKind::InvalidArgument, "key_id must be non-empty for registration"},
      {"empty scrub key id", [](SignedKeyRecord& r, const Gate&) { r.record.scrub_key_id.clear(); },
       FederationErrorKind::InvalidArgument, "scrub_key_id must be non-empty for registration"},
      {"short Ed25519 key", [](SignedKeyRecord& r, const Gate&) { r.record.pubkey_ed25519_base64 = "AAAA"; },
       FederationErrorKind::InvalidArgument, "pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got 3"},
      {"upper-case content hash",
       [](SignedKeyRecord& r, const Gate&) {
         // The digits keep their value and change only in case, so the expected mismatch shows
         // that the hash is compared as exact text.
         for (char& c : r.record.original_content_hash) c = static_cast<char>(std::toupper(c));
       },
       FederationErrorKind::SignatureInvalid, "registration original_content_hash mismatch: envelope canonicalizes to "},
      {"unregistered signer",
       [](SignedKeyRecord& r, const Gate& g) { r = key_record(g.agent, "agent", g.stranger); },
       FederationErrorKind::SignatureInvalid, "registration signer (scrub_key_id=stranger) is not registered"},
      {"Ed25519 half only",
       [](SignedKeyRecord& r, const Gate& g) { r = key_record(g.agent, "agent", g.agent, /*hybrid=*/false); },
       FederationErrorKind::SignatureInvalid,
       "registration hybrid-verify: hybrid-pending row rejected by Strict policy (verify_hybrid_pending_rejected)"},
      {"signer without ML-DSA-65 key",
       [](SignedKeyRecord& r, const Gate&) {
         // Naming the record's own key as signer makes its own public keys the ones to verify
         // with. The signatures are still the steward's, but the missing key must be reported
         // before any mismatch.
         r.record.scrub_key_id = r.record.key_id;
         r.record.pubkey_ml_dsa_65_base64.reset();
       },
       FederationErrorKind::SignatureInvalid,
       "registration hybrid-verify: PQC signature without pubkey (or vice versa) — both required "
       "(verify_hybrid_pqc_fields_mismatch)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    SignedKeyRecord r = key_record(g.agent, "agent", g.steward);
    c.change(r, g);
    auto got = register_federation_key(*g.dir, r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    // The table uses two kinds. A case with a third kind needs its own prefix here.
    const std::string prefix = c.kind == FederationErrorKind::InvalidArgument ? "invalid argument: "
                                                                              : "scrub-signature verification failed: ";
    // Searching backwards from position 0 can match only at the start, so 0 means "begins with"
    // and a miss gives npos.
    EXPECT_EQ(got.error().message.rfind(prefix + c.message, 0), 0u) << got.error().message;
    // The outer value says that the read worked, the inner one whether a row was found. A refusal
    // must leave no row.
    auto stored = g.dir->lookup_public_key(g.agent.key_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->has_value());
  }
}

TEST(KeysRegistration, ASignedRecordIsStoredOnceAndAgainWithoutError) {
  Gate g;
  const SignedKeyRecord by_steward = key_record(g.agent, "agent", g.steward);
  ASSERT_TRUE(register_federation_key(*g.dir, by_steward));
  ASSERT_TRUE(register_federation_key(*g.dir, by_steward));
  auto listed = g.dir->lookup_keys_for_identity("ref:agent");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  // A self-signed record needs no directory row for its signer.
  ASSERT_TRUE(register_federation_key(*g.dir, key_record(g.stranger, "agent", g.stranger)));
}

}  // namespace
}  // namespace orvim::persist::federation::testing
