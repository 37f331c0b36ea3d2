// The directory contract, run on each back end: the same calls give the same
// results and the same stored rows (row hashes included) on SQLite and on
// Postgres. Then what only a shared server shows: two directories with
// pools of their own see each other's writes, and 16 concurrent admissions
// against a pool of 4 all succeed.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "orvim-verify-core/wholeness_witness.hpp"
#include "persist/keys/self_registration.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/ingest_lookups.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

namespace pg = store::postgres;

// Parameter of the contract suite: SetUp picks the store from it, and backend_name turns it into
// the last part of the test name.
enum class Backend { Sqlite, Postgres };

// GoogleTest accepts only letters, digits and underscores here, and the names must differ within
// the suite. A run then reads Backends/DirectoryContract.<test>/Postgres.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Opens the store at dsn with a pool of its own and wraps its back end in a directory. A failed
// open is recorded with EXPECT, since ASSERT macros cannot be used in a function that returns a
// value, and the caller gets nullptr.
std::shared_ptr<pg::PostgresDirectory> open_pg_directory(const std::string& dsn, std::size_t pool_size = 4) {
  auto opened = pg::open_postgres_store(dsn, pg::PoolOptions{pool_size, std::chrono::milliseconds(5000)});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  return opened ? pg::PostgresDirectory::create(opened->backend) : nullptr;
}

// Now, to the microsecond, so both back ends store it exactly.
UtcTime detail_now() {
  UtcTime t = utc_now();
  // Cuts off the part below a microsecond: 123'456'789 becomes 123'456'000. Postgres timestamps
  // hold no more than that, so an uncut time would read back different from the one sent.
  t.nanos -= t.nanos % 1000;
  return t;
}

// Fixture for the tests that run on both back ends. They speak to dir_ through the
// FederationDirectory interface, so one test body states the expected behaviour for SQLite and
// Postgres alike.
class DirectoryContract : public ::testing::TestWithParam<Backend> {
 protected:
  // Exactly one of sqlite_ and db_ is set, according to the parameter; raw_sql relies on this to
  // know which back end it has. The SQLite case returns early and needs no server.
  void SetUp() override {
    if (GetParam() == Backend::Sqlite) {
      sqlite_ = open_store();
      dir_ = open_directory(sqlite_);
      return;
    }
    auto server = pg::testing::server_dsn();
    // GTEST_SKIP returns from SetUp and the test body is then not run, so a machine without a
    // Postgres server reports these cases as skipped rather than failed.
    if (!server) GTEST_SKIP() << pg::testing::kNoServer;
    db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
    dir_ = open_pg_directory(db_->dsn());
    // open_pg_directory returns nullptr when the open fails. A fatal failure in SetUp keeps the
    // body from running and dereferencing it.
    ASSERT_TRUE(dir_);
  }

  // A statement run on the back end's tables directly, as damage would.
  void raw_sql(const std::string& sql) {
    // The lock is taken for the length of this one statement, because the directory works on the
    // same guarded connection.
    if (sqlite_) {
      ASSERT_TRUE(sqlite_->lock()->execute_batch(sql).has_value());
    } else {
      // Runs on a connection of its own, outside the directory's pool. Setting the search path
      // first lets the same unqualified table names work here as on SQLite.
      auto done = db_->connect().exec_script("SET search_path TO rododazaz; " + sql);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
  }

  // Members are destroyed in reverse order, so dir_ gives up its hold on the back end before
  // sqlite_ and db_ go. Keep dir_ declared after them.
  std::unique_ptr<pg::testing::ScratchDatabase> db_;
  std::shared_ptr<store::sqlite::GuardedConnection> sqlite_;
  std::shared_ptr<FederationDirectory> dir_;
  Signer steward{"steward-1", 1};
  Signer agent{"agent-1", 2};
  Signer other{"agent-2", 3};
};

// Each case takes a valid record, breaks one thing and expects a particular error code and text,
// then checks that the key is still unknown. One case failing does not leave a row behind for the
// next.
TEST_P(DirectoryContract, RegistrationsAreVerifiedBeforeAnythingIsStored) {
  // The steward signs its own record, which makes it the registered signer that the records below
  // depend on.
  ASSERT_TRUE(dir_->put_public_key(key_record(steward, "steward", steward)).has_value());
  struct Case {
    const char* name;
    std::function<void(SignedKeyRecord&)> change;
    const char* code;
    // An empty string is found at position 0 of any message, so a case with "" here checks the
    // error code alone.
    const char* contains;
  };
  const Case cases[] = {
      {"envelope changed after signing",
       [](SignedKeyRecord& r) { r.record.registration_envelope.set("identity_type", json::Value::string("steward")); },
       "federation_signature_invalid", "original_content_hash mismatch"},
      {"unregistered signer", [&](SignedKeyRecord& r) { r = key_record(agent, "agent", other); },
       "federation_backend", "insert federation_keys: FOREIGN KEY constraint failed: scrub_key_id agent-2"},
      {"bad post-quantum half",
       [&](SignedKeyRecord& r) {
         // Takes the post-quantum signature from another key's record, made by the same steward.
         // The classical half stays as it was, so the refusal has to come from checking the second
         // half as well.
         r.record.scrub_signature_pqc = key_record(other, "agent", steward).record.scrub_signature_pqc;
       },
       "federation_signature_invalid", "verify_hybrid_crypto"},
      {"65-byte key", [](SignedKeyRecord& r) { r.record.pubkey_ed25519_base64 = base64_encode(Bytes(65, 4)); },
       "federation_invalid_argument", "got 65 bytes"},
      {"algorithm in capitals", [](SignedKeyRecord& r) { r.record.algorithm = "HYBRID"; },
       "federation_invalid_argument", "algorithm must be 'hybrid' (got 'HYBRID')"},
      {"odd-length hash", [](SignedKeyRecord& r) { r.record.original_content_hash = "abc"; },
       "federation_invalid_argument", "original_content_hash hex decode"},
      {"accord holder without evidence", [&](SignedKeyRecord& r) { r = key_record(agent, "accord_holder", steward); },
       "federation_accord_holder_requires_attestation_evidence", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the change is made in place and must not carry over into
    // the next one.
    auto rec = key_record(agent, "agent", steward);
    c.change(rec);
    auto r = dir_->put_public_key(rec);
    // Has to be an ASSERT: the lines after it read r.error(), which exists only when the call
    // failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().message;
    EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << r.error().message;
    // The star unwraps the result of the call; what EXPECT_FALSE tests is the optional inside, so
    // this means "the lookup worked and found nothing". The same form is used throughout these
    // tests.
    EXPECT_FALSE(*dir_->lookup_public_key(agent.key_id));
  }
  // Only the identity type itself calls for evidence: a role list naming
  // the role is an ordinary key.
  Signer listed{"agent-listed", 41};
  ASSERT_TRUE(dir_->put_public_key(key_record(listed, "agent,accord_holder", steward)).has_value());
  // Hybrid-pending registration (no post-quantum signature yet) is accepted.
  auto pending = key_record(agent, "agent", steward);
  pending.record.scrub_signature_pqc.reset();
  ASSERT_TRUE(dir_->put_public_key(pending).has_value());
  // Accepting the record is not enough: the missing signature must also read back as missing, not
  // as an empty string.
  EXPECT_FALSE((*dir_->lookup_public_key(agent.key_id))->scrub_signature_pqc);
}

// An accord holder's key is admitted only with current hardware evidence,
// judged by the back end's evidence policy at the time of the call; the
// evidence is stored with the row.
TEST_P(DirectoryContract, AccordHolderKeysNeedCurrentHardwareEvidence) {
  ASSERT_TRUE(dir_->put_public_key(key_record(steward, "steward", steward)).has_value());
  // Builds an evidence object around a platform given as raw JSON text, captured age_seconds
  // before the moment of the call. The age is relative because the policy compares it with the
  // current time.
  auto evidence = [](const char* platform, std::int64_t age_seconds) {
    // An age of 2 * 86400 gives a capture time 172,800 seconds ago, which the staleness case uses;
    // 60 gives one from a minute ago, which is admitted further down.
    const std::string captured = format_rfc3339(UtcTime{utc_now().seconds - age_seconds, 0});
    return obj(std::string(R"({"platform_attestation":)") + platform + R"(,"nonce_captured_at":")" + captured +
               R"("})");
  };
  // The same platform text is used for the stale case and for the accepted one, so the capture
  // time is the one thing that separates a refusal from an admission.
  const char* ios = R"({"Ios":{"secure_enclave":true,"app_attest":[1],"device_check_token":[1]}})";
  const char* software = R"({"Software":{"key_derivation":"a","storage":"b","security_warning":"c"}})";
  struct Case {
    const char* name;
    std::optional<json::Value> evidence;
    const char* code;
  };
  const Case cases[] = {
      {"no evidence", std::nullopt, "federation_accord_holder_requires_attestation_evidence"},
      {"software key", evidence(software, 0), "federation_hardware_type_not_accepted"},
      {"captured two days ago", evidence(ios, 2 * 86400), "federation_attestation_evidence_stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = key_record(agent, "accord_holder", steward);
    // Evidence is added after key_record has signed. The accepted record below is made the same
    // way, so the signature does not have to cover the evidence.
    rec.record.attestation_evidence = c.evidence;
    auto r = dir_->put_public_key(rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().message;
    EXPECT_FALSE(*dir_->lookup_public_key(agent.key_id));
  }
  auto rec = key_record(agent, "accord_holder", steward);
  rec.record.attestation_evidence = evidence(ios, 60);
  ASSERT_TRUE(dir_->put_public_key(rec).has_value());
  auto stored = *dir_->lookup_public_key(agent.key_id);
  ASSERT_TRUE(stored);
  // Compared in canonical form, because Postgres may hand back the members of a JSON object in
  // another order than they were sent.
  EXPECT_EQ(jcs(*stored->attestation_evidence), jcs(*rec.record.attestation_evidence));
}

// Follows one key through its life: stored, repeated, contested, listed as pending and completed.
// The order matters, since the pending counts near the end depend on the three keys registered on
// the way.
TEST_P(DirectoryContract, KeysAreIdempotentConflictOnContentAndCompleteOnce) {
  auto rec = key_record(steward, "steward", steward);
  // The second role holds both a quote and a comma. It has to come back as one element, which
  // fails if the list is stored by plain joining or without escaping.
  rec.record.roles = {"steward", "quote\"d,role"};
  ASSERT_TRUE(dir_->put_public_key(rec).has_value());
  // The row hash is computed by the directory, so a caller's value takes no part in deciding
  // whether the content is the same: the repeated put still succeeds.
  rec.record.persist_row_hash = "ignored";
  ASSERT_TRUE(dir_->put_public_key(rec).has_value());
  auto changed = rec;
  changed.record.identity_ref = "elsewhere";
  auto c = dir_->put_public_key(changed);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "conflicts with existing row: key_id steward-1 already exists with different content");
  // Any changed field, the signed ones included, is a conflict with the
  // stored row: a stored key id is never re-judged on its signature.
  auto resigned = rec;
  // The envelope no longer fits its signed hash. For a new key that is
  // federation_signature_invalid, as the registration test shows; getting a conflict instead
  // proves that the stored row is looked at first.
  resigned.record.registration_envelope.set("note", json::Value::string("changed after signing"));
  auto r = dir_->put_public_key(resigned);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "federation_conflict") << r.error().message;

  ASSERT_TRUE(dir_->put_public_key(key_record(agent, "agent", steward)).has_value());
  ASSERT_TRUE(dir_->put_public_key(key_record(other, "agent", steward)).has_value());
  auto stored = *dir_->lookup_public_key(steward.key_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->roles, (std::vector<std::string>{"steward", "quote\"d,role"}));
  // Recomputing the hash from the row as read back shows that nothing was altered between hashing
  // and storing.
  EXPECT_EQ(stored->persist_row_hash, stored->compute_persist_row_hash());
  EXPECT_EQ(stored->valid_from, t0());
  EXPECT_TRUE((*dir_->lookup_public_key(agent.key_id))->roles.empty());
  auto agents = *dir_->list_keys_by_identity_type("agent");
  ASSERT_EQ(agents.size(), 2u);
  // Expected in key id order; the tests index into the list and rely on it.
  EXPECT_EQ(agents[0].key_id, "agent-1");
  EXPECT_EQ(agents[1].key_id, "agent-2");
  EXPECT_EQ(dir_->lookup_keys_for_identity("ref:agent-2")->size(), 1u);
  EXPECT_TRUE(dir_->lookup_keys_for_identity("nobody")->empty());
  EXPECT_FALSE(*dir_->lookup_public_key("nobody"));

  // A negative limit means no limit, 2 cuts the three rows down to two, and 0 gives an empty list
  // rather than an error. Registration alone does not complete a key, so all three are still
  // pending.
  ASSERT_EQ(dir_->list_hybrid_pending_keys(-1)->size(), 3u);
  ASSERT_EQ(dir_->list_hybrid_pending_keys(2)->size(), 2u);
  EXPECT_TRUE(dir_->list_hybrid_pending_keys(0)->empty());
  // Completing one key takes it off the pending list, so the count below goes from 3 to 2.
  ASSERT_TRUE(dir_->attach_key_pqc_signature(steward.key_id, steward.pq_pub_b64, "c2ln").has_value());
  EXPECT_EQ(dir_->list_hybrid_pending_keys(-1)->size(), 2u);
  auto completed = *dir_->lookup_public_key(steward.key_id);
  // The new signature changes the row, so the stored hash must have been renewed in the same step;
  // a hash left from registration would not match here.
  EXPECT_EQ(completed->persist_row_hash, completed->compute_persist_row_hash());
  EXPECT_EQ(completed->scrub_signature_pqc, std::string("c2ln"));
  // A second completion is refused even with identical values, unlike a repeated put_public_key.
  // An unknown key is a different error again, an invalid argument.
  auto again = dir_->attach_key_pqc_signature(steward.key_id, steward.pq_pub_b64, "c2ln");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "federation_conflict");
  auto missing = dir_->attach_key_pqc_signature("nobody", "x", "y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "invalid argument: federation_keys row nobody does not exist");
}

// `r` signed again by `signer` at `at`, as each start of an engine signs
// its own key record afresh.
SignedKeyRecord resigned(SignedKeyRecord r, const Signer& signer, UtcTime at) {
  // Both times are moved to the new instant, while the envelope and with it the content hash stay
  // as the caller left them. Any change to the envelope must be made before calling this, or the
  // signature will not cover it.
  r.record.valid_from = at;
  r.record.scrub_timestamp = at;
  r.record.original_content_hash = content_hash(r.record.registration_envelope);
  // The signature is made over the decoded bytes of the hash, not over its hex text, so the hash
  // has to be set first.
  auto [ed, pq] = signer.sign(*hex_decode(r.record.original_content_hash));
  r.record.scrub_signature_classical = ed;
  // A record without a post-quantum signature stays without one. The case below that drops that
  // half would otherwise get it back and test nothing.
  if (r.record.scrub_signature_pqc) r.record.scrub_signature_pqc = pq;
  return r;
}

// Calls put_self_key_record repeatedly for one key: a record that differs in its times and
// signatures alone is accepted without touching the row, while any of the listed content changes
// is a conflict.
TEST_P(DirectoryContract, TheEnginesOwnKeyRegisteredAgainKeepsItsStoredRow) {
  auto first = key_record(agent, "agent", agent);
  first.record.roles = {"agent", "relay"};
  // Nanoseconds Postgres does not keep: they must not tell the records apart.
  first.record.valid_until = UtcTime{t0().seconds + 86'400 * 365, 123'456'789};
  ASSERT_TRUE(keys::put_self_key_record(*dir_, first).has_value());
  // Two stars: one for the result, one for the optional. This is a copy of the whole row, kept so
  // that later comparisons notice a change in any compared field.
  const KeyRecord stored = **dir_->lookup_public_key(agent.key_id);

  // The new time is a whole number of microseconds (987'000 nanoseconds is 987), so rounding in
  // the store cannot be what makes this record differ.
  const auto again = resigned(first, agent, UtcTime{t0().seconds + 3600, 987'000});
  auto same = keys::put_self_key_record(*dir_, again);
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ(**dir_->lookup_public_key(agent.key_id), stored);
  // The directory's key write itself still refuses the re-signed record.
  EXPECT_EQ(dir_->put_public_key(again).error().code(), "federation_conflict");

  // Each change alters content other than the times and signatures. Because the record is signed
  // again after the change, its signature is good and the refusal comes from comparing it with the
  // stored row.
  struct Case {
    const char* name;
    std::function<void(KeyRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"roles", [](KeyRecord& k) { k.roles = {"agent"}; }},
      {"envelope", [](KeyRecord& k) { k.registration_envelope.set("note", json::Value::string("moved")); }},
      {"end of validity", [](KeyRecord& k) { k.valid_until.reset(); }},
      {"identity reference", [](KeyRecord& k) { k.identity_ref = "ref:elsewhere"; }},
      {"identity type", [](KeyRecord& k) { k.identity_type = "steward"; }},
      {"without its ML-DSA-65 half",
       [](KeyRecord& k) {
         // Key and signature are dropped together, so the record is a consistent classical-only
         // one and not one with a signature that has no key.
         k.pubkey_ml_dsa_65_base64.reset();
         k.scrub_signature_pqc.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = first;
    c.change(changed.record);
    auto refused = keys::put_self_key_record(*dir_, resigned(changed, agent, UtcTime{t0().seconds + 7200, 0}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "federation_conflict");
    EXPECT_EQ(refused.error().message,
              "conflicts with existing row: key_id agent-1 already exists with different content");
    // A refused write must leave the row exactly as it was, the old times and signatures included.
    EXPECT_EQ(**dir_->lookup_public_key(agent.key_id), stored);
  }
}

// A grant is kept with the key it concerns, so the key has to be registered first, and ending a
// grant leaves the row readable with an expiry. The test grants, filters, revokes and then counts
// what is left.
TEST_P(DirectoryContract, TrustGrantsLiveInTheKeyRowAndRevocationsEndThem) {
  // The steward comes first in the list because the two records after it are signed by it.
  for (const Signer* k : {&steward, &agent, &other}) {
    ASSERT_TRUE(dir_->put_public_key(key_record(*k, k == &steward ? "steward" : "agent", steward)).has_value());
  }
  // trusted_by is fixed to steward-1, which is why a grant for steward-1 itself is the self-trust
  // case below.
  auto grant = [](std::string key, TrustRelationship rel, std::optional<std::vector<std::string>> domains) {
    TrustGrant g;
    g.key = std::move(key);
    g.trust_type = TrustType::Partnered;
    g.trust_relationship = rel;
    g.trusted_by = "steward-1";
    g.trust_domains = std::move(domains);
    return g;
  };
  ASSERT_TRUE(dir_->grant_trust(grant("agent-1", TrustRelationship::Registry, std::vector<std::string>{"a", "b"})));
  ASSERT_TRUE(dir_->grant_trust(grant("agent-2", TrustRelationship::Direct, std::nullopt)));
  struct Refusal {
    TrustGrant g;
    const char* text;
  };
  const Refusal refusals[] = {
      {grant("steward-1", TrustRelationship::Direct, std::nullopt),
       "invalid argument: grant.trusted_by must differ from grant.key (no self-trust); got steward-1"},
      {grant("nobody", TrustRelationship::Direct, std::nullopt),
       "invalid argument: federation_keys row nobody does not exist — call put_public_key first"},
  };
  for (const auto& r : refusals) EXPECT_EQ(dir_->grant_trust(r.g).error().message, r.text);

  auto row = **dir_->lookup_trust("agent-1");
  EXPECT_EQ(row.trusted_by, "steward-1");
  EXPECT_EQ(row.trust_domains, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row.trust_type, TrustType::Partnered);
  EXPECT_FALSE(*dir_->lookup_trust("steward-1"));  // registered, never granted

  // A grant matches when the domain is one of those it lists: "b" finds agent-1, which has "a" and
  // "b". The grant of agent-2 has no domain list and is not found under "b" or "c", so a missing
  // list does not stand for every domain.
  TrustFilter by_domain;
  by_domain.domain = "b";
  ASSERT_EQ(dir_->list_trusted_keys(by_domain)->size(), 1u);
  by_domain.domain = "c";
  EXPECT_TRUE(dir_->list_trusted_keys(by_domain)->empty());
  TrustFilter direct;
  // The filter takes the relationship as text, here the stored spelling of
  // TrustRelationship::Direct.
  direct.trust_relationship = "direct";
  ASSERT_EQ(dir_->list_trusted_keys(direct)->size(), 1u);
  EXPECT_EQ(dir_->list_trusted_keys(direct)->front().key_id, "agent-2");

  ASSERT_TRUE(dir_->revoke_trust("agent-1", "auditor"));
  // Keeps the first expiry, so that the second revocation can be shown not to move it.
  const UtcTime ended = *(*dir_->lookup_trust("agent-1"))->expires_at;
  ASSERT_TRUE(dir_->revoke_trust("agent-1", "other-auditor"));  // nothing live any more: no change
  EXPECT_EQ((*dir_->lookup_trust("agent-1"))->expires_at, std::optional<UtcTime>(ended));
  // A key without a grant can be revoked too: the call succeeds and has nothing to end.
  ASSERT_TRUE(dir_->revoke_trust("steward-1", "auditor"));
  EXPECT_TRUE((*dir_->lookup_trust("agent-1"))->expires_at);
  // The default filter leaves out ended grants, so agent-2 remains. With include_expired agent-1
  // comes back, which makes 2; steward-1 is absent from both because it was not granted anything.
  EXPECT_EQ(dir_->list_trusted_keys(TrustFilter{})->size(), 1u);
  TrustFilter all;
  all.include_expired = true;
  EXPECT_EQ(dir_->list_trusted_keys(all)->size(), 2u);
  // The revoker is not kept: revoking writes the expiry and nothing else.
  EXPECT_TRUE(dir_->list_hard_case_events(std::nullopt, std::nullopt)->empty());
  // An empty revoker is refused even though the name is not stored.
  EXPECT_EQ(dir_->revoke_trust("agent-1", "").error().message, "invalid argument: revoked_by must be non-empty");
}

// Events are identified by their id alone. The test writes three, repeats one id with other
// content, and then reads them back by kind and by time.
TEST_P(DirectoryContract, HardCaseEventsAreKeptOnceNewestFirst) {
  auto event = [](std::string id, std::string kind, std::int64_t at) {
    HardCaseEvent e;
    e.event_id = std::move(id);
    e.kind = std::move(kind);
    e.detail = obj(R"({"n":1})");
    e.emitted_at = UtcTime{t0().seconds + at, 0};
    return e;
  };
  ASSERT_TRUE(dir_->record_hard_case(event("e1", "hard_case:a", 10)));
  ASSERT_TRUE(dir_->record_hard_case(event("e2", "hard_case:b", 20)));
  ASSERT_TRUE(dir_->record_hard_case(event("e3", "hard_case:a", 30)));
  // Same id, other kind, later time. The call reports success but the first event stays: e1 would
  // otherwise move to the front with its time of 99, and it is still last with its old kind.
  auto again = event("e1", "hard_case:other", 99);
  ASSERT_TRUE(dir_->record_hard_case(again));  // the first write of an id stays
  auto all = *dir_->list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].event_id, "e3");
  EXPECT_EQ(all[2].kind, "hard_case:a");
  EXPECT_EQ(json::to_compact_string(all[2].detail), R"({"n":1})");
  // The lower time bound is inclusive: from 10 seconds on, e3 at 30 and e1 at 10 are both
  // returned. From 31 on, nothing of this kind is left.
  auto recent_a = *dir_->list_hard_case_events("hard_case:a", UtcTime{t0().seconds + 10, 0});
  ASSERT_EQ(recent_a.size(), 2u);
  EXPECT_EQ(recent_a[1].event_id, "e1");
  EXPECT_TRUE(dir_->list_hard_case_events("hard_case:a", UtcTime{t0().seconds + 31, 0})->empty());
}

// Renewing a rule replaces its end and its reason but keeps the time it was added and its hit
// count. The test then covers a damaged count, expiry and removal.
TEST_P(DirectoryContract, DenyListRulesKeepTheirStartAndCount) {
  const Bytes id(16, 7);
  const Bytes other_id(16, 8);
  EXPECT_EQ(dir_.get() != nullptr, true);
  // The deny list is an interface of its own beside the directory. Casting to a reference throws
  // if a back end's directory does not implement it, which fails the test at this point.
  auto& rules = dynamic_cast<BlackholeRules&>(*dir_);
  ASSERT_TRUE(rules.blackhole_upsert(id, UtcTime{t0().seconds + 100, 0}, "spam"));
  ASSERT_TRUE(rules.blackhole_record_hit(id));
  ASSERT_TRUE(rules.blackhole_record_hit(id));
  // Must be a copy: the list it is taken from is a temporary that ends with this statement.
  const auto first = rules.blackhole_list()->front();
  // Passing no end and no reason clears both fields instead of leaving the old ones, so the rule
  // no longer expires.
  ASSERT_TRUE(rules.blackhole_upsert(id, std::nullopt, std::nullopt));  // now permanent, no reason
  ASSERT_TRUE(rules.blackhole_upsert(other_id, UtcTime{t0().seconds + 10, 0}, "flood"));
  auto listed = *rules.blackhole_list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].identity_hash, id);
  EXPECT_EQ(listed[0].added_at, first.added_at);
  // The two hits were recorded before the second upsert, so a count of 2 shows that renewing the
  // rule did not reset it.
  EXPECT_EQ(listed[0].hits, 2u);
  EXPECT_FALSE(listed[0].until);
  EXPECT_FALSE(listed[0].reason);
  EXPECT_EQ(listed[0].persist_row_hash, listed[0].compute_persist_row_hash());
  // A damaged, negative count is listed as no hits: neither wrapped to a
  // huge count nor failing the whole list.
  raw_sql("UPDATE blackhole_rules SET hits = -5 WHERE hits = 2");
  // The damaged row was picked by its count of 2, which is the first rule; the other one was not
  // hit. Both rules must still be listed.
  listed = *rules.blackhole_list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].hits, 0u);
  // The second rule ends at 10 seconds. Pruning at 10 removes nothing and pruning at 11 removes
  // it, while the permanent rule survives both calls because it has no end.
  EXPECT_EQ(*rules.blackhole_prune_expired(UtcTime{t0().seconds + 10, 0}), 0u);  // strict: equal survives
  EXPECT_EQ(*rules.blackhole_prune_expired(UtcTime{t0().seconds + 11, 0}), 1u);
  EXPECT_EQ(rules.blackhole_upsert(Bytes(15, 1), std::nullopt, std::nullopt).error().message,
            "invalid argument: identity_hash must be 16 bytes, got 15");
  // Removing a rule that is already gone is a success, so a caller may repeat the call.
  ASSERT_TRUE(rules.blackhole_remove(id));
  ASSERT_TRUE(rules.blackhole_remove(id));
  EXPECT_TRUE(rules.blackhole_list()->empty());
}

// Local attestations are written without a signed record from the caller and kept apart:
// get_attestation finds them by id, but the listings and the post-quantum work list leave them
// out.
TEST_P(DirectoryContract, LocalAttestationsAreTheProducersOwn) {
  ASSERT_TRUE(dir_->put_public_key(key_record(steward, "steward", steward)).has_value());
  LocalAttestationInput in;
  in.attesting_key_id = steward.key_id;
  in.attestation_type = "scores";
  // The members are deliberately out of alphabetical order, so the check on the canonical form
  // below shows sorting and not just an echo of the input.
  in.attestation_envelope = obj(R"({"dimension":"memory:v1","z":1,"a":2})");
  // The sum is 0.30000000000000004 as a double. If a store wrote it with 15 digits it would come
  // back as 0.3, and the exact comparison below would fail.
  in.weight = 0.1 + 0.2;  // not representable in 15 digits
  auto first = dir_->upsert_local_attestation(in);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The same key and dimension again: the upsert writes a row with a new id and drops the earlier
  // one, so the first id no longer resolves.
  auto second = dir_->upsert_local_attestation(in);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*dir_->get_attestation(*first));  // replaced: one local row per dimension
  // A plain insert does not replace anything: the row from the second upsert is still there to be
  // read, next to the new one.
  auto third = dir_->insert_local_attestation(in);
  ASSERT_TRUE(third.has_value());
  auto local = **dir_->get_attestation(*second);
  EXPECT_EQ(local.tier, "local");
  EXPECT_EQ(local.weight, 0.1 + 0.2);
  EXPECT_EQ(local.persist_row_hash, local.compute_persist_row_hash());
  EXPECT_EQ(jcs(local.attestation_envelope), R"({"a":2,"dimension":"memory:v1","z":1})");
  EXPECT_EQ(local.subject_key_ids, std::vector<std::string>{});
  EXPECT_TRUE(dir_->list_attestations_by(steward.key_id)->empty());  // local rows are not listed
  EXPECT_TRUE(dir_->list_attestations_for(steward.key_id)->empty());
  EXPECT_TRUE(dir_->list_hybrid_pending_attestations(-1)->empty());
  // Local rows do not take part in post-quantum completion, so attaching a signature is an invalid
  // argument although the row exists.
  EXPECT_EQ(dir_->attach_attestation_pqc_signature(*third, "c2ln").error().code(), "federation_invalid_argument");

  auto nodim = in;
  nodim.attestation_envelope = obj(R"({"x":1})");
  EXPECT_EQ(dir_->insert_local_attestation(nodim).error().message,
            "invalid argument: local attestation envelope must carry a \"dimension\" string");
  // The attesting key must be registered, even for a local row.
  auto stranger = in;
  stranger.attesting_key_id = "nobody";
  EXPECT_EQ(dir_->insert_local_attestation(stranger).error().message,
            "invalid argument: attesting_key_id nobody does not exist in federation_keys");
  // A well-formed id that matches no row is an empty answer, not an error.
  EXPECT_FALSE(*dir_->get_attestation("00000000-0000-4000-8000-00000000aaaa"));
}

// A lease is taken, renewed, lost to another owner and released; its version tells the holders
// apart. The second half checks that transport destinations are keyed by key, transport and
// destination together.
TEST_P(DirectoryContract, LeasesElectOneHolderAndDestinationsUpsert) {
  auto first = *dir_->try_acquire_shared_instance("edge", 100, "host-a", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lease_version, 1);
  // Being refused the lease is an ordinary answer, an empty optional; an error is left for calls
  // that could not be carried out.
  EXPECT_FALSE(*dir_->try_acquire_shared_instance("edge", 200, "host-b", std::nullopt));  // still fresh
  auto beat = *dir_->heartbeat_shared_instance(*first);
  ASSERT_TRUE(beat);
  EXPECT_GE(beat->last_heartbeat_at, first->last_heartbeat_at);
  // A zero window makes the lease stale at once: the other owner takes it.
  auto taken = *dir_->try_acquire_shared_instance("edge", 200, "host-b", DirDuration{0, 0});
  ASSERT_TRUE(taken);
  // A takeover raises the version from 1 to 2. The heartbeat and release that follow with the
  // first lease must both miss the row, even though the instance name is the same.
  EXPECT_EQ(taken->lease_version, 2);
  EXPECT_EQ(taken->owner_pid, 200);
  EXPECT_FALSE(*dir_->heartbeat_shared_instance(*first));  // the old holder lost it
  ASSERT_TRUE(dir_->release_shared_instance_lease(*first));  // no effect on the new holder's row
  EXPECT_EQ(**dir_->lookup_shared_instance_lease("edge"), *taken);
  ASSERT_TRUE(dir_->release_shared_instance_lease(*taken));
  EXPECT_FALSE(*dir_->lookup_shared_instance_lease("edge"));

  // Destinations need a key the directory holds, so the agent is registered first, signed by
  // itself. The put for "never-seen" below shows the failure without it.
  ASSERT_TRUE(dir_->put_public_key(key_record(agent, "occurrence", agent)).has_value());
  const UtcTime t = t0();
  ASSERT_TRUE(dir_->put_transport_destination({agent.key_id, "reticulum", "b2", t, UtcTime{t.seconds + 5, 0}}));
  ASSERT_TRUE(dir_->put_transport_destination({agent.key_id, "reticulum", "a1", t, std::nullopt}));
  // Third put but second row: "b2" already exists, so its asserted time moves on to 9 seconds. The
  // list is expected in order of destination, "a1" before "b2".
  ASSERT_TRUE(dir_->put_transport_destination({agent.key_id, "reticulum", "b2", UtcTime{t.seconds + 9, 0}, std::nullopt}));
  auto listed = *dir_->list_transport_destinations_for(agent.key_id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].destination, "a1");
  EXPECT_EQ(listed[1].asserted_at.seconds, t.seconds + 9);
  EXPECT_FALSE(listed[1].last_seen_at);  // a repeated put overwrites it
  EXPECT_EQ(dir_->put_transport_destination({"never-seen", "reticulum", "x", t, std::nullopt}).error().kind,
            FederationErrorKind::Backend);
  // True means a row was removed, false that there was none. Neither is an error, so removal can
  // be repeated.
  EXPECT_EQ(dir_->remove_transport_destination(agent.key_id, "reticulum", "a1"), DirResult<bool>(true));
  EXPECT_EQ(dir_->remove_transport_destination(agent.key_id, "reticulum", "a1"), DirResult<bool>(false));
}

// A binding joins an identity and an occurrence key. The test shows what makes two bindings the
// same, which one answers a lookup when there are several, and that revocations are stored as rows
// of their own.
TEST_P(DirectoryContract, OccurrencesBindOnceAndTheirRevocationsAreListed) {
  for (const Signer* k : {&steward, &agent, &other}) {
    ASSERT_TRUE(dir_->put_public_key(key_record(*k, k == &steward ? "steward" : "agent", steward)).has_value());
  }
  IdentityOccurrence o;
  o.identity_key_id = steward.key_id;
  o.occurrence_key_id = agent.key_id;
  o.device_class = "server";
  o.asserted_at = t0();
  ASSERT_TRUE(dir_->put_identity_occurrence(o));
  // The pair is bound once: the same binding again, or another record for
  // the pair, is refused by the primary key and leaves the first in place.
  auto changed = o;
  changed.device_class = "laptop";
  // First the identical record, then one with another device class. Both must fail, so unlike key
  // registration a repeat is not accepted as the same row.
  for (const IdentityOccurrence* again : {&o, &changed}) {
    auto r = dir_->put_identity_occurrence(*again);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "federation_backend");
    // rfind with position 0 tests whether the text begins with this prefix. What follows comes
    // from the database itself and reads differently on SQLite and Postgres.
    EXPECT_EQ(r.error().message.rfind("backend: insert identity_occurrence: ", 0), 0u) << r.error().message;
  }
  EXPECT_EQ((*dir_->lookup_identity_for_occurrence(agent.key_id))->device_class, "server");
  // The device class is checked against a fixed choice and has an error code of its own.
  auto phone = o;
  phone.device_class = "toaster";
  EXPECT_EQ(dir_->put_identity_occurrence(phone).error().code(), "federation_device_class_rejected");
  auto unknown = o;
  unknown.occurrence_key_id = "nobody";
  EXPECT_EQ(dir_->put_identity_occurrence(unknown).error().code(), "federation_invalid_argument");
  // The same occurrence under another identity is a different pair and is allowed. The lookup
  // still answers with the steward, whose binding is asserted at t0 and not 10 seconds later.
  auto later = o;
  later.identity_key_id = other.key_id;
  later.asserted_at = UtcTime{t0().seconds + 10, 0};
  ASSERT_TRUE(dir_->put_identity_occurrence(later));
  EXPECT_EQ((*dir_->lookup_identity_for_occurrence(agent.key_id))->identity_key_id, steward.key_id);
  auto listed = *dir_->list_identity_occurrences_for(steward.key_id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].persist_row_hash, listed[0].compute_persist_row_hash());

  IdentityOccurrenceRevocation r;
  r.identity_key_id = steward.key_id;
  r.occurrence_key_id = agent.key_id;
  r.revoked_at = t0();
  r.effective_at = t0();
  r.witness_set = {"w1", "w2"};
  ASSERT_TRUE(dir_->put_identity_occurrence_revocation(r));
  auto revs = *dir_->list_identity_occurrence_revocations_for(steward.key_id);
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].witness_set, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(revs[0].persist_row_hash, revs[0].compute_persist_row_hash());
}

// Covers records that an operator adds by hand: what counts as the same peer, the editable fields,
// and the difference between a soft and a hard removal.
TEST_P(DirectoryContract, PeerRecordsAreTheOperatorsViewOfAKey) {
  ASSERT_TRUE(dir_->put_public_key(key_record(steward, "steward", steward)).has_value());
  // An operator adds a peer it has no signed registration for.
  ASSERT_TRUE(dir_->add_peer_record(agent.key_id, agent.ed_pub_b64, "agent", "rns:abc"));
  ASSERT_TRUE(dir_->add_peer_record(agent.key_id, agent.ed_pub_b64, "agent", "rns:abc"));  // same again
  // Changing either the transport identity, as here, or the public key, as in the next call, makes
  // it a conflict with the stored peer.
  EXPECT_EQ(dir_->add_peer_record(agent.key_id, agent.ed_pub_b64, "agent", "rns:other").error().code(),
            "federation_conflict");
  EXPECT_EQ(dir_->add_peer_record(agent.key_id, other.ed_pub_b64, "agent", "rns:abc").error().code(),
            "federation_conflict");
  // Beyond being non-empty, the texts are the operator's word.
  ASSERT_TRUE(dir_->add_peer_record(other.key_id, base64_encode(Bytes(31, 1)), "agent,steward", std::nullopt));
  EXPECT_EQ((*dir_->lookup_public_key(other.key_id))->identity_type, "agent,steward");
  // A key registered with a signed record keeps its row.
  ASSERT_TRUE(dir_->add_peer_record(steward.key_id, steward.ed_pub_b64, "whatever", std::nullopt));
  // The call succeeds, but the type "whatever" is dropped in favour of the one from the signed
  // record.
  EXPECT_EQ((*dir_->lookup_public_key(steward.key_id))->identity_type, "steward");

  ASSERT_TRUE(dir_->update_peer_alias(agent.key_id, "Agent One"));
  ASSERT_TRUE(dir_->update_peer_trust(agent.key_id, TrustClass::Trusted));
  ASSERT_TRUE(dir_->update_peer_notes(agent.key_id, "met at the meetup"));
  // The number is written 10.50 and comes back as 10.5 in canonical form, so a policy is kept as a
  // JSON value and not as the text given.
  ASSERT_TRUE(dir_->update_peer_policy(agent.key_id, obj(R"({"cohort_scope":"family","n":10.50})")));
  auto peer = **dir_->peer_metadata_for(agent.key_id);
  EXPECT_EQ(peer.alias, std::string("Agent One"));
  EXPECT_EQ(peer.trust, TrustClass::Trusted);
  EXPECT_EQ(peer.notes, std::string("met at the meetup"));
  EXPECT_EQ(jcs(*peer.policy_blob), R"({"cohort_scope":"family","n":10.5})");
  EXPECT_EQ(peer.transport_identity, std::string("rns:abc"));
  // Four separate updates have touched the row by now, and the stored hash must follow the last of
  // them.
  EXPECT_EQ(peer.persist_row_hash, peer.compute_persist_row_hash());

  // With false the peer's view goes away: lookups find nothing, and updates or a second removal
  // report that the peer is not found.
  ASSERT_TRUE(dir_->remove_peer_record(agent.key_id, false));
  EXPECT_FALSE(*dir_->peer_metadata_for(agent.key_id));
  EXPECT_EQ(dir_->update_peer_alias(agent.key_id, "x").error().code(), "federation_peer_not_found");
  EXPECT_EQ(dir_->remove_peer_record(agent.key_id, false).error().code(), "federation_peer_not_found");
  // An add revives a removed peer with a fresh view.
  ASSERT_TRUE(dir_->add_peer_record(agent.key_id, agent.ed_pub_b64, "agent", std::nullopt));
  auto revived = **dir_->peer_metadata_for(agent.key_id);
  // The alias and the trust set before the removal must not come back; a revived peer starts as
  // untrusted.
  EXPECT_FALSE(revived.alias);
  EXPECT_EQ(revived.trust, TrustClass::Untrusted);
  ASSERT_TRUE(dir_->remove_peer_record(agent.key_id, true));
  EXPECT_FALSE(*dir_->lookup_public_key(agent.key_id));  // hard removal drops the key row too
  EXPECT_FALSE(*dir_->peer_metadata_for(agent.key_id));
}

// The ids are well-formed UUIDs because the Postgres store does not accept any other id for a
// revocation.
constexpr const char* kRev1 = "00000000-0000-4000-8000-000000000001";
constexpr const char* kRev2 = "00000000-0000-4000-8000-000000000002";
constexpr const char* kRev3 = "00000000-0000-4000-8000-000000000003";

// Checks who may revoke a key, that a new revocation has to move forward in time, and that a
// revoked key loses its power to sign registrations.
TEST_P(DirectoryContract, RevocationsNeedAuthorityAndNeverRollBack) {
  for (const Signer* k : {&steward, &agent, &other}) {
    ASSERT_TRUE(dir_->put_public_key(key_record(*k, k == &steward ? "steward" : "agent", steward)).has_value());
  }
  // One instant is shared by the records below, cut to the microsecond so that it reads back equal
  // on both back ends; the rollback check depends on that equality.
  const UtcTime now = detail_now();
  struct Case {
    const char* name;
    SignedRevocation r;
    const char* code;
  };
  auto eu_caps = revocation(kRev1, steward, agent.key_id, now, now);
  eu_caps.revocation.observed_region = "EU";
  // The envelope is altered after signing to name another key, so the record and its signature no
  // longer agree.
  auto tampered = revocation(kRev1, steward, agent.key_id, now, now);
  tampered.revocation.revocation_envelope.set("revoked_key_id", json::Value::string(other.key_id));
  // The record's own faults are named before its signature is judged.
  auto not_hex = revocation(kRev1, steward, agent.key_id, now, now);
  not_hex.revocation.original_content_hash = "zz";
  // A revoker or signer the directory does not hold fails as the insert would.
  auto unknown_revoker = revocation(kRev1, steward, agent.key_id, now, now);
  // The record is otherwise a good one; replacing the revoking key alone must already be refused
  // as an invalid argument.
  unknown_revoker.revocation.revoking_key_id = "never-registered";
  auto unknown_signer = revocation(kRev1, steward, agent.key_id, now, now);
  unknown_signer.revocation.scrub_key_id = "never-registered";
  // All cases use the same id for the same key. That works because none of them is stored, and the
  // valid revocation further down then takes that id.
  const Case cases[] = {
      {"revoking key never registered", unknown_revoker, "federation_invalid_argument"},
      {"scrub key never registered", unknown_signer, "federation_invalid_argument"},
      {"hash not hex", not_hex, "federation_invalid_argument"},
      {"a sibling has no authority", revocation(kRev1, other, agent.key_id, now, now), "federation_signature_invalid"},
      {"region in capitals", eu_caps, "federation_region_rejected"},
      {"envelope changed after signing", tampered, "federation_signature_invalid"},
      {"revoked key never registered", revocation(kRev1, steward, "never-registered", now, now),
       "federation_invalid_argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dir_->put_revocation(c.r).error().code(), c.code);
  }
  EXPECT_TRUE(dir_->revocations_for(agent.key_id)->empty());

  ASSERT_TRUE(dir_->put_revocation(revocation(kRev1, steward, agent.key_id, now, now)).has_value());
  // A new id does not help: a revocation at the same instant as the stored one already counts as a
  // rollback. The one with kRev3 is a second later in its last argument and is accepted.
  EXPECT_EQ(dir_->put_revocation(revocation(kRev2, steward, agent.key_id, now, now)).error().code(),
            "federation_revocation_rollback");
  // The replay is judged before its id: a malformed id changes nothing.
  EXPECT_EQ(dir_->put_revocation(revocation("not-a-uuid", steward, agent.key_id, now, now)).error().code(),
            "federation_revocation_rollback");
  ASSERT_TRUE(dir_->put_revocation(revocation(kRev3, steward, agent.key_id, now, UtcTime{now.seconds + 1, now.nanos}))
                  .has_value());
  auto listed = *dir_->revocations_for(agent.key_id);
  // The first and the third revocation are stored. The refused second one must not be found by its
  // id either.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].persist_row_hash, listed[0].compute_persist_row_hash());
  EXPECT_EQ((*dir_->get_revocation(kRev1))->revocation_id, kRev1);
  EXPECT_FALSE(*dir_->get_revocation(kRev2));
  EXPECT_TRUE(dir_->revocations_for("nobody")->empty());

  ASSERT_EQ(dir_->list_hybrid_pending_revocations(-1)->size(), 2u);
  ASSERT_TRUE(dir_->attach_revocation_pqc_signature(kRev1, "c2ln").has_value());
  // Completing one of the two leaves one pending, and completing it again is a conflict, as it is
  // for keys.
  EXPECT_EQ(dir_->list_hybrid_pending_revocations(-1)->size(), 1u);
  EXPECT_EQ(dir_->attach_revocation_pqc_signature(kRev1, "c2ln").error().code(), "federation_conflict");
  auto completed = **dir_->get_revocation(kRev1);
  EXPECT_EQ(completed.persist_row_hash, completed.compute_persist_row_hash());
  // A revoked agent's own key can no longer sign a registration.
  Signer late{"agent-3", 4};
  // The agent's key row still exists and its signature over this record is good; the stored
  // revocation is what makes the signature count as invalid.
  EXPECT_EQ(dir_->put_public_key(key_record(late, "agent", agent)).error().code(), "federation_signature_invalid");
}

// Builds a witness that passes verification: the root is computed from the leaves, and both
// signatures cover the same preimage of peer, epoch, time, namespaces, root and leaf count.
// Changing any of these afterwards breaks it.
WholenessWitnessInput signed_witness(const Signer& s, std::uint64_t epoch, std::uint64_t observed_ms) {
  WholenessWitnessInput w;
  w.peer_id = "peer";
  w.epoch_id = epoch;
  w.observed_at_unix_ms = observed_ms;
  w.claim_namespaces = {"corpus"};
  const std::vector<std::string> leaves = {"a", "b"};
  const auto root = ::orvim::verify::ww_merkle_root(leaves);
  std::copy(root.begin(), root.end(), w.merkle_root.begin());
  w.leaf_count = 2;
  ::orvim::verify::WholenessWitness ww{w.peer_id, epoch, observed_ms, w.claim_namespaces, root, w.leaf_count, 1};
  // The signed fields have to be final by now. The values copied into w must match those in ww, or
  // the directory would verify against another preimage.
  auto [ed, pq] = s.sign(::orvim::verify::wholeness_witness_preimage(ww));
  w.signature_ed25519 = ed;
  w.pubkey_ed25519 = s.ed_pub_b64;
  w.signature_ml_dsa_65 = pq;
  w.pubkey_ml_dsa_65 = s.pq_pub_b64;
  w.pqc_key_id = s.key_id;
  w.leaves = leaves;
  return w;
}

// Admits witnesses for one peer and checks what stays: forged ones are not stored, repeats are not
// counted twice, and beyond eight rows the oldest are dropped.
TEST_P(DirectoryContract, WitnessesAreVerifiedAndTheNewestEightKept) {
  Signer s{"producer", 12};
  auto forged = signed_witness(s, 2, 2000);
  forged.epoch_id = 3;  // the signature covers epoch 2
  EXPECT_EQ(dir_->put_wholeness_witness(forged).error().code(), "witness_admit_hybrid_verify");
  // The failed witness must not move the peer's last epoch, which is still unset.
  EXPECT_FALSE(*dir_->last_witness_epoch_for_peer("peer"));
  // Epochs 1 to 10 are stored at 1000 to 10'000 milliseconds. With eight kept, 10 down to 3 remain
  // and epochs 1 and 2 are pruned.
  for (std::uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(dir_->put_wholeness_witness(signed_witness(s, i, i * 1000)));
  ASSERT_TRUE(dir_->put_wholeness_witness(signed_witness(s, 10, 10'000)));  // the same witness again: kept once
  auto listed = *dir_->list_wholeness_witnesses_for_peer("peer");
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed.front().epoch_id, 10);
  EXPECT_EQ(listed.back().epoch_id, 3);
  EXPECT_EQ(listed.front().claim_namespaces, std::vector<std::string>{"corpus"});
  // Two witnesses at one instant are two rows; pruning tells them apart.
  ASSERT_TRUE(dir_->put_wholeness_witness(signed_witness(s, 11, 10'000)));
  listed = *dir_->list_wholeness_witnesses_for_peer("peer");
  ASSERT_EQ(listed.size(), 8u);
  // Epoch 11 has the same time as epoch 10, so the higher epoch is listed first. The new row
  // pushes out the oldest, and the list now ends at epoch 4 instead of 3.
  EXPECT_EQ(listed[0].epoch_id, 11);
  EXPECT_EQ(listed[1].epoch_id, 10);
  EXPECT_EQ(listed.back().epoch_id, 4);
  EXPECT_EQ(**dir_->last_witness_epoch_for_peer("peer"), 11);
}

// Runs each TEST_P above once per back end. Without this registration the parameterised tests
// would not be executed.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryContract, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backend_name);

// Fixture for what needs a real server. It provides just the scratch database and each test opens
// its own directories. The store class of the same name is reached as pg::PostgresDirectory.
class PostgresDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = pg::testing::server_dsn();
    if (!server) GTEST_SKIP() << pg::testing::kNoServer;
    db_ = std::make_unique<pg::testing::ScratchDatabase>(*server);
  }
  std::unique_ptr<pg::testing::ScratchDatabase> db_;
};

// Writes one record through both stores and compares the rows. Equal hashes mean a row can be
// checked in the same way wherever it is kept.
TEST_F(PostgresDirectory, StoresTheSameRowsAsSqlite) {
  auto pgdir = open_pg_directory(db_->dsn());
  auto sqdir = open_directory();
  Signer steward{"steward-1", 1};
  auto rec = key_record(steward, "steward", steward);
  // A quarter of a second is a whole number of microseconds, so Postgres cuts nothing off and both
  // stores hash the same time.
  rec.record.valid_until = UtcTime{t0().seconds + 10 * 365 * 86400, 250'000'000};
  rec.record.attestation_evidence = obj(R"({"hardware_type":"tpm","n":10.50})");
  // The casts bring two unrelated pointer types to their common base, which the braced list needs
  // in order to have one element type.
  for (auto* d : {static_cast<FederationDirectory*>(pgdir.get()), static_cast<FederationDirectory*>(sqdir.get())}) {
    auto put = d->put_public_key(rec);
    ASSERT_TRUE(put.has_value()) << put.error().message;
  }
  auto a = *pgdir->lookup_public_key(steward.key_id);
  auto b = *sqdir->lookup_public_key(steward.key_id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->persist_row_hash, b->persist_row_hash);
  // JSONB keeps its own member order, so the records agree in canonical form.
  EXPECT_EQ(jcs(a->to_json_value()), jcs(b->to_json_value()));
}

TEST_F(PostgresDirectory, KeepsTimesToTheMicrosecondAndHashesWhatItStores) {
  auto dir = open_pg_directory(db_->dsn());
  Signer steward{"steward-1", 1};
  auto rec = key_record(steward, "steward", steward);
  rec.record.valid_until = UtcTime{t0().seconds + 10 * 365 * 86400, 123'456'789};
  ASSERT_TRUE(dir->put_public_key(rec).has_value());
  auto stored = *dir->lookup_public_key(steward.key_id);
  ASSERT_TRUE(stored);
  // The time is cut, not rounded: 123'456'789 is stored as 123'456'000, where rounding would give
  // 123'457'000.
  EXPECT_EQ(stored->valid_until, (UtcTime{t0().seconds + 10 * 365 * 86400, 123'456'000}));
  // The hash has to be taken from the cut time. Taken from the nanoseconds passed in, it could not
  // be recomputed from the row.
  EXPECT_EQ(stored->persist_row_hash, stored->compute_persist_row_hash());
  // Registering the same record again is the same row, not a conflict.
  EXPECT_TRUE(dir->put_public_key(rec).has_value());
}

// The post-quantum work list is the rows without a completion time, oldest
// validity first; the completion itself is decided by that same mark, so a
// row that has the time but lacks a half passes the completeness check and
// then loses at the update.
TEST_F(PostgresDirectory, PendingKeysAreListedOldestFirstAndCompletedByTheirMark) {
  auto dir = open_pg_directory(db_->dsn());
  Signer steward{"steward-1", 1}, early{"agent-early", 2}, late{"agent-late", 3};
  ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
  // Validity starts 100 seconds before the steward's for one key and 100 seconds after it for the
  // other, which makes the expected order early, steward, late.
  for (auto [s, offset] : {std::pair{&early, -100}, std::pair{&late, 100}}) {
    auto rec = key_record(*s, "agent", steward);
    rec.record.valid_from = UtcTime{t0().seconds + offset, 0};
    ASSERT_TRUE(dir->put_public_key(rec).has_value());
  }
  // Returns the pending ids in listed order. A failed listing is recorded and treated as empty, so
  // the comparison that follows fails too instead of crashing.
  auto ids = [&](std::int64_t limit) {
    std::vector<std::string> out;
    auto rows = dir->list_hybrid_pending_keys(limit);
    EXPECT_TRUE(rows.has_value());
    for (const auto& p : rows.value_or(std::vector<HybridPendingRow>{})) out.push_back(p.id);
    return out;
  };
  // Three keys are pending and the limit of 2 keeps the two oldest, so the order is applied before
  // the limit.
  EXPECT_EQ(ids(2), (std::vector<std::string>{"agent-early", "steward-1"}));
  ASSERT_TRUE(dir->attach_key_pqc_signature(steward.key_id, steward.pq_pub_b64, "c2ln").has_value());
  EXPECT_EQ(ids(5), (std::vector<std::string>{"agent-early", "agent-late"}));

  auto conn = db_->connect();
  // Brings about a state the directory's own calls do not produce in these tests: the completion
  // time is set while the signature is missing.
  ASSERT_TRUE(conn.exec_script("UPDATE rododazaz.federation_keys SET pqc_completed_at = now(), scrub_signature_pqc = "
                               "NULL WHERE key_id = 'agent-late'"));
  auto lost = dir->attach_key_pqc_signature(late.key_id, late.pq_pub_b64, "c2ln");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code(), "federation_conflict");
  EXPECT_EQ(lost.error().message, "conflicts with existing row: federation_keys row agent-late was concurrently completed");
  // The row with the forced mark is gone from the work list although its signature is still
  // absent.
  EXPECT_EQ(ids(5), (std::vector<std::string>{"agent-early"}));
}

// The two directories share nothing but the database, so one seeing the other's rows shows that
// answers are not served from the memory of the one that wrote them.
TEST_F(PostgresDirectory, TwoDirectoriesOnOneDatabaseSeeEachOthersWrites) {
  auto first = open_pg_directory(db_->dsn());
  auto second = open_pg_directory(db_->dsn());
  Signer steward{"steward-1", 1};
  Signer agent{"agent-1", 2};
  ASSERT_TRUE(first->put_public_key(key_record(steward, "steward", steward)).has_value());
  // The second admits a key signed by a steward only the first registered.
  ASSERT_TRUE(second->put_public_key(key_record(agent, "agent", steward)).has_value());
  EXPECT_TRUE(*first->lookup_public_key(agent.key_id));
  // A conflicting write through the other directory is still a conflict.
  auto changed = key_record(agent, "agent", steward);
  changed.record.identity_ref = "elsewhere";
  EXPECT_EQ(first->put_public_key(changed).error().code(), "federation_conflict");
}

// Sixteen threads register keys at once through four sessions. If an admission needed a second
// session while holding its first, four of them could use up the pool and wait for one another.
TEST_F(PostgresDirectory, SixteenConcurrentAdmissionsShareAPoolOfFour) {
  auto dir = open_pg_directory(db_->dsn(), 4);
  Signer steward{"steward-1", 1};
  ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
  std::vector<Signer> agents;
  for (int i = 0; i < 16; ++i) agents.emplace_back("agent-" + std::to_string(i), static_cast<std::uint8_t>(10 + i));
  // One slot per thread, created before the threads start. No two threads write the same element,
  // so no lock is needed, and the results are read after the joins.
  std::vector<std::optional<std::string>> failures(agents.size());
  std::vector<std::thread> threads;
  // Each admission holds a session while it reads the signer's key and its
  // revocations, which reuse that session.
  for (std::size_t i = 0; i < agents.size(); ++i) {
    // The index is captured by value; by reference the thread would see the loop variable change
    // under it.
    threads.emplace_back([&, i] {
      auto r = dir->put_public_key(key_record(agents[i], "agent", steward));
      if (!r) failures[i] = r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  // The message is streamed only when the check fails, so an empty optional is not dereferenced
  // here.
  for (const auto& f : failures) EXPECT_FALSE(f) << *f;
  EXPECT_EQ(dir->list_keys_by_identity_type("agent")->size(), 16u);
  EXPECT_LE(dir->backend()->pool().open_count(), 4u);
}

// Reading the stored revocations and adding a new one must act as one step per key. If two threads
// could both read before either wrote, more than one would be stored.
TEST_F(PostgresDirectory, ConcurrentRevocationsOfOneKeyAreJudgedOneAfterTheOther) {
  auto dir = open_pg_directory(db_->dsn(), 8);
  Signer steward{"steward-1", 1};
  Signer agent{"agent-1", 2};
  ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
  ASSERT_TRUE(dir->put_public_key(key_record(agent, "agent", steward)).has_value());
  const UtcTime now = detail_now();
  // Eight revocations signed at the same instant: the first stored makes the
  // others rollbacks, however they interleave.
  std::vector<std::thread> threads;
  std::atomic<int> stored{0}, rolled_back{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Appending one digit completes the last group of the UUID to twelve characters, which works
      // for up to ten threads.
      const std::string id = "00000000-0000-4000-8000-00000000001" + std::to_string(i);
      auto r = dir->put_revocation(revocation(id, steward, agent.key_id, now, now));
      if (r) {
        ++stored;
      } else if (r.error().code() == "federation_revocation_rollback") {
        // Any other error is counted in neither total, so the expected 1 and 7 also show that no
        // thread failed for another reason.
        ++rolled_back;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(rolled_back.load(), 7);
  EXPECT_EQ(dir->revocations_for(agent.key_id)->size(), 1u);
  // An id that is not a UUID cannot be stored here.
  EXPECT_EQ(dir->put_revocation(revocation("rev-9", steward, agent.key_id, now, UtcTime{now.seconds + 5, 0}))
                .error()
                .message,
            "invalid argument: revocation_id is not a valid UUID: rev-9");
}

// Covers the lookups used on the ingest path. They go to the back end directly and ignore keys
// outside their validity, which is shown by damaging rows through a second connection.
TEST_F(PostgresDirectory, IngestLookupsSeeOnlyKeysValidNow) {
  auto dir = open_pg_directory(db_->dsn());
  auto& backend = *dir->backend();
  std::vector<Signer> keys;
  for (int i = 0; i < 7; ++i) keys.emplace_back("k" + std::to_string(i), static_cast<std::uint8_t>(30 + i));
  ASSERT_TRUE(dir->put_public_key(key_record(keys[0], "steward", keys[0])).has_value());
  // k0 signs itself and the six others, which gives seven valid keys.
  for (int i = 1; i < 7; ++i) ASSERT_TRUE(dir->put_public_key(key_record(keys[i], "agent", keys[0])).has_value());
  auto found = *pg::lookup_verifying_key(backend, "k3");
  ASSERT_TRUE(found);
  // The lookup gives the raw key bytes, so they are encoded again to compare with the signer's
  // text.
  EXPECT_EQ(base64_encode(*found), keys[3].ed_pub_b64);
  EXPECT_FALSE(*pg::lookup_verifying_key(backend, "nobody"));
  EXPECT_EQ(*pg::count_public_keys(backend), 7);
  // The sample comes in key id order and stops at the limit: five of the seven keys.
  EXPECT_EQ(*pg::sample_public_keys(backend, 5), (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));

  auto c = db_->connect();
  ASSERT_TRUE(c.exec("UPDATE rododazaz.federation_keys SET valid_until = NOW() - interval '1 second' WHERE key_id = "
                     "'k3'")
                  .has_value());
  EXPECT_FALSE(*pg::lookup_verifying_key(backend, "k3"));  // expired is a miss, like unknown
  // Seven keys less the expired one; the count uses the same rule as the lookup.
  EXPECT_EQ(*pg::count_public_keys(backend), 6);
  // A key of 31 bytes in the row is damage. It must be reported as an error and not as a miss,
  // which would look like an unknown key.
  ASSERT_TRUE(c.exec("UPDATE rododazaz.federation_keys SET pubkey_ed25519_base64 = $1 WHERE key_id = 'k4'",
                     {pg::PgParam::text(base64_encode(Bytes(31, 1)))})
                  .has_value());
  auto bad = pg::lookup_verifying_key(backend, "k4");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "store_backend");
  EXPECT_EQ(bad.error().message(), "backend: public_key_base64 wrong length: got 31, expected 32");

  // The occurrence k2 is bound to the identities k5 and then k1: the
  // earliest binding answers.
  for (const char* identity : {"k5", "k1"}) {
    // k5 is inserted first and so gets the earlier time. It also sorts after k1 by name, so an
    // answer of k5 cannot come from ordering by identity.
    ASSERT_TRUE(c.exec("INSERT INTO rododazaz.federation_identity_occurrences (identity_key_id, occurrence_key_id, "
                       "device_class, asserted_at, persist_row_hash, pubkey_x25519_base64) VALUES ($1, 'k2', 'server', "
                       "NOW(), 'h', 'x')",
                       {pg::PgParam::text(identity)})
                    .has_value());
  }
  EXPECT_EQ(*pg::resolve_identity_for_occurrence(*dir, "k2"), std::string("k5"));
  // k6 is a registered key without a binding, which gives an empty answer and not an error.
  EXPECT_FALSE(*pg::resolve_identity_for_occurrence(*dir, "k6"));
  auto occurrences = *dir->list_identity_occurrences_for("k1");
  ASSERT_EQ(occurrences.size(), 1u);
  EXPECT_EQ(occurrences[0].device_class, "server");
  EXPECT_FALSE(occurrences[0].encryption_pubkeys);  // only one of the two keys is set
}

// Each engine tries for all 25 names at the same time as the others. For every name exactly one
// may win, and the stored lease must belong to that one.
TEST_F(PostgresDirectory, EnginesRacingForLeasesNeverBothWin) {
  // Four directories with pools of their own, as four engines would be.
  constexpr int kEngines = 4, kNames = 25;
  std::vector<std::shared_ptr<pg::PostgresDirectory>> dirs;
  for (int e = 0; e < kEngines; ++e) dirs.push_back(open_pg_directory(db_->dsn(), 2));
  // One row per engine, written by its thread alone. The cells are chars and not bools packed into
  // bits, so threads do not share a memory location.
  std::vector<std::array<char, kNames>> won(kEngines);
  std::vector<std::thread> threads;
  for (int e = 0; e < kEngines; ++e) {
    threads.emplace_back([&, e] {
      for (int i = 0; i < kNames; ++i) {
        // The process id 1000 + e identifies the engine later. Without a window of its own the
        // default applies, and a lease taken a moment ago counts as fresh, so a late engine cannot
        // take it over.
        auto r = dirs[e]->try_acquire_shared_instance("inst-" + std::to_string(i), 1000 + e, "host", std::nullopt);
        // Three outcomes: E for an error, 1 for the lease and 0 for losing it. Keeping errors
        // apart stops a failed call from passing as a lost race.
        won[e][i] = !r ? 'E' : (*r ? '1' : '0');
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kNames; ++i) {
    int winners = 0, winner = -1;
    for (int e = 0; e < kEngines; ++e) {
      EXPECT_NE(won[e][i], 'E');
      if (won[e][i] == '1') winners++, winner = e;
    }
    // Fatal because the lines below need one known winner; with none, winner would still be -1.
    ASSERT_EQ(winners, 1) << "instance " << i;
    auto held = **dirs[0]->lookup_shared_instance_lease("inst-" + std::to_string(i));
    EXPECT_EQ(held.owner_pid, 1000 + winner);
    // Version 1 means the lease was taken once and not taken over by another engine.
    EXPECT_EQ(held.lease_version, 1);
  }
}

TEST_F(PostgresDirectory, UnreachableServerFailsAfterFourCheckoutAttempts) {
  // Nothing is expected to listen on port 1 of the local machine. Creating the pool does not
  // report this; the error appears when the lookup asks for a session.
  auto pool = pg::PgPool::create("postgresql://orvim:pw@127.0.0.1:1/db?connect_timeout=2");
  auto dir = pg::PostgresDirectory::create(std::make_shared<pg::PostgresBackend>(pool));
  const auto start = std::chrono::steady_clock::now();
  auto r = dir->lookup_public_key("k");
  ASSERT_FALSE(r.has_value());
  // A lower bound only: the retries have to be spaced out, so a failure that returned at once
  // would mean they were made back to back or not at all.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(r.error().code(), "federation_backend");
  // The doubled "backend: " is expected, as the store's error is wrapped in the directory's. The
  // rest of the text comes from the client library, so the start alone is compared.
  EXPECT_EQ(r.error().message.rfind("backend: backend: pool get (after 4 attempts): ", 0), 0u) << r.error().message;
}

// Reduces results of different value types to their error, so that calls returning different
// things fit in one table.
template <class T>
std::optional<FederationError> error_of(const DirResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Operations that take their session before judging an argument report a
// pool that cannot be reached, whatever the argument: an id that cannot be a
// UUID, or a snapshot that is no record of its cohort.
TEST(PostgresDirectoryCheckout, SessionComesBeforeTheArgumentChecks) {
  // A plain TEST without the fixture: it needs a server that cannot be reached, so it also runs
  // where no Postgres is configured.
  auto pool = pg::PgPool::create("postgresql://orvim:pw@127.0.0.1:1/db?connect_timeout=2");
  auto dir = pg::PostgresDirectory::create(std::make_shared<pg::PostgresBackend>(pool));
  struct Case {
    const char* name;
    // Each argument here is one that would be refused by itself. Getting the pool's error shows
    // that the session was asked for first.
    std::function<std::optional<FederationError>()> call;
  } cases[] = {
      {"get_attestation", [&] { return error_of(dir->get_attestation("not-a-uuid")); }},
      {"attach_attestation_pqc_signature",
       [&] { return error_of(dir->attach_attestation_pqc_signature("not-a-uuid", "sig")); }},
      {"attach_revocation_pqc_signature",
       [&] { return error_of(dir->attach_revocation_pqc_signature("not-a-uuid", "sig")); }},
      {"put_group_version",
       [&] { return error_of(dir->put_group_version(Cohort::Family, json::Value::object(), std::nullopt)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.call();
    // Not fatal, so the remaining operations are still tried when one unexpectedly succeeds; the
    // check after it keeps the missing error from being read.
    EXPECT_TRUE(e.has_value());
    if (e) {
      EXPECT_EQ(e->message.rfind("backend: backend: pool get (after 4 attempts): ", 0), 0u) << e->message;
    }
  }
}

// The attestation and key listings take their session right after the
// limit check, so a pool that cannot be reached is what a bad cursor meets
// there; the revocation listing judges its cursor first.
TEST(PostgresDirectoryCheckout, ListingsTakeTheirSessionBeforeJudgingTheCursor) {
  auto pool = pg::PgPool::create("postgresql://orvim:pw@127.0.0.1:1/db?connect_timeout=2");
  auto dir = pg::PostgresDirectory::create(std::make_shared<pg::PostgresBackend>(pool));
  const UtcTime t{};
  struct Case {
    const char* name;
    // The pages have different types, so each lambda's result is converted to one common type;
    // only the error is looked at.
    std::function<Result<std::string, ReadError>()> call;
    // The expected code and the start of the message. Both are string views on literals, which
    // outlive the table.
    std::string_view code, starts;
  } cases[] = {
      {"attestations",
       [&] { return dir->list_attestations_page(AttestationFilter{}, AttestationCursor{"v9", t, "a"}, 10, CallerScope{}); },
       "read_backend", "pool: "},
      {"keys",
       [&] {
         // The version "v9" is not supported and would be refused by itself, as the revocations
         // case shows. Here the unreachable pool is reported before the cursor is examined.
         return dir->list_federation_keys_page(FederationKeyFilter{}, FederationKeyCursor{"v9", t, "k"}, 10, CallerScope{});
       },
       "read_backend", "pool: "},
      {"revocations",
       [&] { return dir->list_revocations_page(RevocationFilter{}, RevocationCursor{"v9", t, "r"}, 10, CallerScope{}); },
       "read_invalid_cursor", "RevocationCursor version v9 unsupported; v0.5.5 ships v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    // Fatal, because the checks below read the error. A listing that succeeded would have none.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message.rfind(c.starts, 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace orvim::persist::federation::testing
