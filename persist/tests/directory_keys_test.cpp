// Keys, revocations, rooting and the deny-list on a fresh SQLite directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "persist/federation/key_verify.hpp"
#include "persist/federation/rooting.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation::testing {
namespace {

using store::sqlite::directory::SqliteDirectory;

// Fixture shared by the tests below: a fresh directory on its own connection plus three signers.
// Building it registers nothing, so a test can pick which keys exist. The signers get different
// numbers, and tests count on their key pairs differing, for instance when one signer's public key
// is offered under another's id.
struct Bootstrap {
  Bootstrap() = default;
  // On a database file (another connection can open it), not in memory.
  explicit Bootstrap(std::string path) : conn_path(std::move(path)), conn(open_store(conn_path)), dir(open_directory(conn)) {}

  // Members are initialised in declaration order, and both constructors need this one: conn_path
  // comes before conn, because the path constructor opens the store from the stored path, and conn
  // comes before dir, which is opened on it. The default constructor calls open_store() without a
  // path, so there this text opens nothing.
  std::string conn_path = ":memory:";
  std::shared_ptr<store::sqlite::GuardedConnection> conn = open_store();
  std::shared_ptr<SqliteDirectory> dir = open_directory(conn);
  Signer steward{"steward-1", 1};
  Signer agent{"agent-1", 2};
  Signer other{"agent-2", 3};

  // The steward goes first because it signs itself and then both agents, and a row may only name a
  // signer already registered. The function returns void because the ASSERT macros need that, and
  // a failed one leaves only this function.
  void register_all() {
    ASSERT_TRUE(dir->put_public_key(key_record(steward, "steward", steward)).has_value());
    ASSERT_TRUE(dir->put_public_key(key_record(agent, "agent", steward)).has_value());
    ASSERT_TRUE(dir->put_public_key(key_record(other, "agent", steward)).has_value());
  }
};

TEST(DirectoryBootstrap, StewardAgentRootsUntilTheStewardIsRevoked) {
  Bootstrap b;
  b.register_all();

  // The walk runs from the bound key towards the root: the agent's row names the steward as its
  // signer, and the steward's row names itself, which ends the walk. That gives two links with the
  // steward at index 1.
  auto verdict = root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64);
  ASSERT_TRUE(verdict.confirmed()) << json::to_compact_string(verdict.to_json_value());
  ASSERT_EQ(verdict.chain().chain.size(), 2u);
  EXPECT_EQ(verdict.chain().chain[1].key_id, b.steward.key_id);
  EXPECT_TRUE(verdict.chain().chain[1].is_self_signed);
  EXPECT_TRUE(verdict.chain().terminates_at_steward_bootstrap);

  // The key id is right but the public key is agent-2's, so the binding fails on the key
  // comparison even though agent-1 has a sound chain.
  auto wrong = root_binding(*b.dir, b.agent.key_id, b.other.ed_pub_b64);
  ASSERT_FALSE(wrong.confirmed());
  EXPECT_EQ(wrong.rejection().kind(), "rooting_pubkey_mismatch");
  // rfind with position 0 compared to 0 is a starts-with check, so fields after the reason are
  // left open. The JSON reason is kind() without its "rooting_" prefix.
  EXPECT_EQ(json::to_compact_string(wrong.to_json_value()).rfind(R"({"verdict":"rejected","reason":"pubkey_mismatch",)", 0), 0u);

  // The steward revokes itself, effective a second ago.
  const UtcTime now = utc_now();
  // The last two arguments are the time of effect and the time of signing. Setting the effect one
  // second back puts the revocation clearly in force when the binding is next checked.
  ASSERT_TRUE(b.dir->put_revocation(revocation("rev-1", b.steward, b.steward.key_id, {now.seconds - 1, 0}, now))
                  .has_value());
  auto after = root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64);
  ASSERT_FALSE(after.confirmed());
  EXPECT_EQ(after.rejection().kind(), "rooting_key_revoked");
  // The agent itself was not revoked. The rejection names the link that broke the chain, here the
  // steward, so a caller can tell a revoked ancestor from a revoked leaf.
  EXPECT_EQ(after.rejection().key_id, b.steward.key_id);
  // A revoked signer registers nothing more.
  Signer late{"agent-3", 4};
  auto refused = b.dir->put_public_key(key_record(late, "agent", b.steward));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "federation_signature_invalid");
  // Its own stored registration is decided by the stored row: the same
  // record again is a no-op, a changed one a conflict; nothing is written.
  EXPECT_TRUE(b.dir->put_public_key(key_record(b.steward, "steward", b.steward)).has_value());
  auto changed = key_record(b.steward, "steward", b.steward);
  changed.record.identity_ref = "elsewhere";
  auto r = b.dir->put_public_key(changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "federation_conflict") << r.error().message;
  // The conflict must leave the first registration in place: identity_ref is still the value
  // key_record gives, not "elsewhere".
  EXPECT_EQ((*b.dir->lookup_public_key(b.steward.key_id))->identity_ref, key_record(b.steward, "steward", b.steward).record.identity_ref);
}

TEST(DirectoryKeys, SelfRegistrationOutsideItsValidityWindowStoresNothing) {
  Bootstrap b;
  const UtcTime now = utc_now();
  // Each change edits the validity window of a record that key_record has already built. In a
  // self-registration the signer is the very key being stored, so its window has to come from the
  // incoming record, as no stored row exists yet.
  struct Case {
    const char* name;
    std::function<void(KeyRecord&)> change;
    const char* contains;
  };
  const Case cases[] = {
      {"expired", [&](KeyRecord& k) { k.valid_until = UtcTime{now.seconds - 60, 0}; },
       "registration signer cannot sign: key steward-1 expired at "},
      {"not yet valid", [&](KeyRecord& k) { k.valid_from = UtcTime{now.seconds + 3600, 0}; },
       "registration signer cannot sign: key steward-1 is not valid before "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = key_record(b.steward, "steward", b.steward);
    c.change(rec.record);
    auto r = b.dir->put_public_key(rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "federation_signature_invalid");
    EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << r.error().message;
    // The outer star unwraps the lookup result and the optional inside is what gets tested: a
    // refused registration leaves no row. That also lets the second case start from the same empty
    // directory as the first.
    EXPECT_FALSE(*b.dir->lookup_public_key(b.steward.key_id));
  }
}

TEST(DirectoryBootstrap, RevocationTakesEffectOnlyFromItsEffectiveTime) {
  Bootstrap b;
  b.register_all();
  const UtcTime now = utc_now();
  // Three times are in play: now, the effect at now + 3600 and the later question at now + 7200.
  // The revocation is stored at once but counts only when the time asked about has reached its
  // effect, so the first check confirms and the last one rejects.
  ASSERT_TRUE(b.dir->put_revocation(revocation("rev-1", b.steward, b.agent.key_id, {now.seconds + 3600, 0}, now))
                  .has_value());
  EXPECT_TRUE(root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64).confirmed());
  // Setting at moves the moment the chain is judged for, which tests a future revocation without
  // waiting or changing the clock.
  RootingPolicy later;
  later.at = UtcTime{now.seconds + 7200, 0};
  auto v = root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64, later);
  ASSERT_FALSE(v.confirmed());
  EXPECT_EQ(v.rejection().kind(), "rooting_key_revoked");
}

TEST(DirectoryBootstrap, ExpiredKeyAndClassicalOnlyChainUnderStrictPolicy) {
  Bootstrap b;
  // Both records are made without the post-quantum half, so the agent's link and the steward's own
  // link are classical only.
  ASSERT_TRUE(b.dir->put_public_key(key_record(b.steward, "steward", b.steward, /*hybrid=*/false)).has_value());
  auto agent = key_record(b.agent, "agent", b.steward, false);
  ASSERT_TRUE(b.dir->put_public_key(agent).has_value());
  // Classical-only chain: confirmed when pending halves are accepted, refused when strict.
  EXPECT_TRUE(root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64).confirmed());
  RootingPolicy strict;
  strict.require_hybrid = true;
  auto v = root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64, strict);
  ASSERT_FALSE(v.confirmed());
  EXPECT_EQ(v.rejection().kind(), "rooting_unsigned_provenance_link");
  // The kind says which sort of link failed, while detail carries the verifier's own code. Here
  // the Ed25519 half was acceptable and the missing second half was the reason.
  EXPECT_EQ(v.rejection().detail, "verify_hybrid_pending_rejected");

  // The steward is the signer here, so the new key's own window does not block the registration. A
  // self-signed key with a past valid_until is refused at this step instead. The expiry shows up
  // later, when the binding is rooted at the current time.
  auto expiring = key_record(b.other, "agent", b.steward, false);
  expiring.record.valid_until = UtcTime{t0().seconds + 60, 0};
  ASSERT_TRUE(b.dir->put_public_key(expiring).has_value());
  auto e = root_binding(*b.dir, b.other.key_id, b.other.ed_pub_b64);
  ASSERT_FALSE(e.confirmed());
  EXPECT_EQ(e.rejection().kind(), "rooting_key_expired");
}

TEST(DirectoryBootstrap, PinnedStewardsRootOnlyTheirOwnChains) {
  Bootstrap b;
  b.register_all();
  // A second, separate tree: rogue signs itself as a steward and then signs puppet. Without pins a
  // self-signed steward is root enough, so puppet confirms. With steward-1 pinned, the same chain
  // ends at the wrong root and is refused, while agent-1's chain still passes.
  Signer rogue{"rogue", 7};
  Signer puppet{"puppet", 8};
  ASSERT_TRUE(b.dir->put_public_key(key_record(rogue, "steward", rogue)));
  ASSERT_TRUE(b.dir->put_public_key(key_record(puppet, "agent", rogue)));
  EXPECT_TRUE(root_binding(*b.dir, puppet.key_id, puppet.ed_pub_b64).confirmed());
  RootingPolicy pinned;
  pinned.trusted_stewards = {b.steward.key_id};
  EXPECT_EQ(root_binding(*b.dir, puppet.key_id, puppet.ed_pub_b64, pinned).rejection().kind(),
            "rooting_not_rooted_at_steward");
  EXPECT_TRUE(root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64, pinned).confirmed());
}

TEST(DirectoryBootstrap, WalkRejections) {
  Bootstrap b;
  // The lookup by id comes before any comparison, so the meaningless public key "x" does not
  // matter: the result is an unknown key, not a mismatch.
  EXPECT_EQ(root_binding(*b.dir, "nobody", "x").rejection().kind(), "rooting_unknown_key_id");
  // A self-signed non-steward key is not a bootstrap.
  ASSERT_TRUE(b.dir->put_public_key(key_record(b.agent, "Steward", b.agent)).has_value());
  auto v = root_binding(*b.dir, b.agent.key_id, b.agent.ed_pub_b64);
  ASSERT_FALSE(v.confirmed());
  EXPECT_EQ(v.rejection().kind(), "rooting_not_rooted_at_steward");
  // The identity type is compared with case: "Steward" is not "steward", so this self-signed key
  // does not end a chain. The rejection repeats the type as stored, which makes such a spelling
  // visible.
  EXPECT_EQ(v.rejection().identity_type, "Steward");
  // JSON of over-depth writes the depth as a number.
  RootingRejection over;
  over.reason = RootingReason::OverDepth;
  over.max_depth = kMaxProvenanceDepth;
  EXPECT_EQ(json::to_compact_string(over.to_json_value()), R"({"verdict":"rejected","reason":"over_depth","max_depth":64})");
}

TEST(DirectoryKeys, RegistrationsFromOutsideAreVerified) {
  Bootstrap b;
  ASSERT_TRUE(b.dir->put_public_key(key_record(b.steward, "steward", b.steward)).has_value());
  struct Case {
    const char* name;
    std::function<void(SignedKeyRecord&)> change;
    const char* code;
    const char* contains;
  };
  // Each change spoils one thing in a record that is otherwise good. Naming the steward over
  // agent-2's signature fails in the crypto check, since the steward's key is used to verify it.
  // Naming agent-2 honestly fails later and differently: only the steward is registered here, so
  // the store's foreign key refuses the row and the code is a backend one.
  const Case cases[] = {
      {"envelope changed after signing",
       [](SignedKeyRecord& r) { r.record.registration_envelope.set("identity_type", json::Value::string("steward")); },
       "federation_signature_invalid", "original_content_hash mismatch"},
      {"signed by another key than the named signer",
       [&](SignedKeyRecord& r) { r = key_record(b.agent, "agent", b.other), r.record.scrub_key_id = b.steward.key_id; },
       "federation_signature_invalid", "verify_hybrid_crypto"},
      {"unregistered signer", [&](SignedKeyRecord& r) { r = key_record(b.agent, "agent", b.other); },
       "federation_backend", "insert federation_keys: FOREIGN KEY constraint failed: scrub_key_id agent-2"},
      {"bad post-quantum half",
       [&](SignedKeyRecord& r) { r.record.scrub_signature_pqc = key_record(b.other, "agent", b.steward).record.scrub_signature_pqc; },
       "federation_signature_invalid", "verify_hybrid_crypto"},
      {"65-byte key", [](SignedKeyRecord& r) { r.record.pubkey_ed25519_base64 = base64_encode(Bytes(65, 4)); },
       "federation_invalid_argument", "got 65 bytes"},
      {"algorithm in capitals", [](SignedKeyRecord& r) { r.record.algorithm = "HYBRID"; }, "federation_invalid_argument",
       "algorithm must be 'hybrid' (got 'HYBRID')"},
      {"hex checked before algorithm",
       [](SignedKeyRecord& r) {
         // Both fields are wrong on purpose, so the message shows which check runs first. An error
         // about the algorithm here would mean that the order of the argument checks had changed.
         r.record.algorithm = "ed25519";
         r.record.original_content_hash = "zz";
       },
       "federation_invalid_argument", "original_content_hash hex decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = key_record(b.agent, "agent", b.steward);
    c.change(rec);
    auto r = b.dir->put_public_key(rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << r.error().message;
    // Nothing may be stored by a refused record. The cases also depend on this, since they share
    // one directory and key id: a leftover row would turn later refusals into conflicts.
    EXPECT_FALSE(*b.dir->lookup_public_key(b.agent.key_id));
  }
  // Hybrid-pending registration (no post-quantum signature yet) is accepted.
  auto pending = key_record(b.agent, "agent", b.steward);
  // A missing post-quantum signature is allowed and a wrong one is not: the case above with
  // agent-2's signature half is refused, while the same record with no half at all is stored.
  pending.record.scrub_signature_pqc.reset();
  ASSERT_TRUE(b.dir->put_public_key(pending).has_value());
}

TEST(DirectoryKeys, IdempotentConflictAndPqcCompletion) {
  Bootstrap b;
  auto rec = key_record(b.steward, "steward", b.steward);
  rec.record.roles = {"steward"};
  ASSERT_TRUE(b.dir->put_public_key(rec).has_value());
  // The row hash is worked out by the directory, not taken from the caller. A record differing
  // only in this field is therefore the same record, and the second put succeeds as a no-op. The
  // stored hash is compared with a recomputed one further down.
  rec.record.persist_row_hash = "ignored";
  ASSERT_TRUE(b.dir->put_public_key(rec).has_value());
  auto changed = rec;
  changed.record.identity_ref = "elsewhere";
  auto c = b.dir->put_public_key(changed);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "conflicts with existing row: key_id steward-1 already exists with different content");

  auto stored = *b.dir->lookup_public_key(b.steward.key_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->roles, std::vector<std::string>{"steward"});
  EXPECT_EQ(stored->persist_row_hash, stored->compute_persist_row_hash());
  EXPECT_EQ(b.dir->list_keys_by_identity_type("steward")->size(), 1u);
  EXPECT_TRUE(b.dir->lookup_keys_for_identity("nobody")->empty());

  // A limit of -1 means no limit and 0 lists nothing. The steward's row stays on this list until
  // attach_key_pqc_signature has run for it.
  ASSERT_EQ(b.dir->list_hybrid_pending_keys(-1)->size(), 1u);
  EXPECT_TRUE(b.dir->list_hybrid_pending_keys(0)->empty());
  ASSERT_TRUE(b.dir->attach_key_pqc_signature(b.steward.key_id, b.steward.pq_pub_b64, "c2ln").has_value());
  EXPECT_TRUE(b.dir->list_hybrid_pending_keys(-1)->empty());
  // Attaching works once per row. Even the same key and signature again is a conflict, unlike
  // put_public_key, where an identical record is accepted.
  auto again = b.dir->attach_key_pqc_signature(b.steward.key_id, b.steward.pq_pub_b64, "c2ln");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "federation_conflict");
  auto missing = b.dir->attach_key_pqc_signature("nobody", "x", "y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "invalid argument: federation_keys row nobody does not exist");
}

TEST(DirectoryRevocations, GatesAuthorityAndAntiRollback) {
  Bootstrap b;
  b.register_all();
  const UtcTime now = utc_now();
  // A sibling has no authority over another agent's key.
  auto sibling = b.dir->put_revocation(revocation("rev-x", b.other, b.agent.key_id, now, now));
  ASSERT_FALSE(sibling.has_value());
  EXPECT_EQ(sibling.error().code(), "federation_signature_invalid");

  // A key that was never registered cannot be revoked; the reference is the fault.
  auto unknown = b.dir->put_revocation(revocation("rev-u", b.steward, "never-registered", now, now));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), "federation_invalid_argument");
  EXPECT_EQ(unknown.error().message.rfind("invalid argument: FK constraint violated on revocation insert: ", 0), 0u)
      << unknown.error().message;

  auto eu_caps = revocation("rev-r", b.steward, b.agent.key_id, now, now);
  // The region is changed after signing, and the error still names the region, so this check
  // answers with its own code and is not masked by a signature failure.
  eu_caps.revocation.observed_region = "EU";
  EXPECT_EQ(b.dir->put_revocation(eu_caps).error().code(), "federation_region_rejected");

  auto tampered = revocation("rev-t", b.steward, b.agent.key_id, now, now);
  // The envelope now names another key than the one that was signed, so it no longer fits the
  // signature and hash made for it.
  tampered.revocation.revocation_envelope.set("revoked_key_id", json::Value::string(b.other.key_id));
  EXPECT_EQ(b.dir->put_revocation(tampered).error().code(), "federation_signature_invalid");

  ASSERT_TRUE(b.dir->put_revocation(revocation("rev-1", b.steward, b.agent.key_id, now, now)).has_value());
  // rev-2 has a new id but the same signing time as rev-1. An equal time already counts as a
  // rollback: a further revocation of a key must be signed strictly later than the stored one.
  auto same = b.dir->put_revocation(revocation("rev-2", b.steward, b.agent.key_id, now, now));
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().code(), "federation_revocation_rollback");
  UtcTime later = now;
  // Adds one millisecond and carries into the seconds. With nanos 999,500,000 the sum
  // 1,000,500,000 wraps to 500,000, which is below the old value, so seconds goes up by one.
  // Without the carry, the wrapped time would be earlier than now and rev-3 would be refused as a
  // rollback.
  later.nanos = (later.nanos + 1'000'000) % 1'000'000'000;
  if (later.nanos < now.nanos) ++later.seconds;
  ASSERT_TRUE(b.dir->put_revocation(revocation("rev-3", b.steward, b.agent.key_id, now, later)).has_value());
  auto listed = b.dir->revocations_for(b.agent.key_id);
  ASSERT_TRUE(listed.has_value());
  // Only rev-1 and rev-3 are listed: the refused rev-x, rev-r, rev-t and rev-2 left no rows for
  // agent-1.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].persist_row_hash, (*listed)[0].compute_persist_row_hash());
  EXPECT_TRUE(b.dir->revocations_for("nobody")->empty());

  ASSERT_EQ(b.dir->list_hybrid_pending_revocations(-1)->size(), listed->size());
  ASSERT_TRUE(b.dir->attach_revocation_pqc_signature("rev-1", "c2ln").has_value());
  EXPECT_EQ(b.dir->attach_revocation_pqc_signature("rev-1", "c2ln").error().code(), "federation_conflict");
}

// The read before a post-quantum attach reports its failure under the
// attach's own context, for attestations and revocations alike.
TEST(DirectoryAttach, LookupFailureNamesTheAttachLookup) {
  struct Case {
    const char* table;
    std::function<DirResult<void>(SqliteDirectory&)> attach;
  };
  const Case cases[] = {
      {"federation_revocations", [](SqliteDirectory& d) { return d.attach_revocation_pqc_signature("rev-1", "c2ln"); }},
      {"federation_attestations",
       [](SqliteDirectory& d) { return d.attach_attestation_pqc_signature("att-1", "c2ln"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Each case drops a table, so it needs a directory of its own.
    Bootstrap b;
    {
      auto locked = b.conn->lock();
      // Foreign keys are switched off first because SQLite otherwise treats DROP TABLE as deleting
      // the rows and checks references to them. The block ends the lock before the attach, which
      // uses the same connection, runs.
      ASSERT_TRUE(locked->execute_batch(std::string("PRAGMA foreign_keys = OFF; DROP TABLE ") + c.table).has_value());
    }
    auto r = c.attach(*b.dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "federation_backend");
    EXPECT_EQ(r.error().message.rfind("backend: attach lookup: ", 0), 0u) << r.error().message;
  }
}

// The rows the post-quantum sweep reads are three texts by position: a
// damaged one fails the listing instead of reaching the sweep as broken or
// empty text.
TEST(DirectoryKeys, DamagedHybridPendingRowFailsTheListing) {
  // The two values fail at different stages. The CAST gives a text value whose byte c3 must be
  // followed by a continuation byte, which 28 is not, so the conversion fails. X'00' stays a BLOB
  // even in a text column, so the type check fails before any conversion.
  const std::pair<const char*, const char*> cases[] = {
      {"CAST(X'c328' AS TEXT)", "backend: list_hybrid_pending_keys: Conversion error from type Text at index: 2, "
                                "invalid utf-8 sequence"},
      {"X'00'", "backend: list_hybrid_pending_keys: Invalid column type Blob at index: 2, name: "
                "scrub_signature_classical"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value);
    Bootstrap b;
    ASSERT_TRUE(b.dir->put_public_key(key_record(b.steward, "steward", b.steward)).has_value());
    // The damaged value is an SQL expression and has to be part of the statement text, since a
    // bound parameter would be stored as a plain value. The key id is bound as usual.
    ASSERT_TRUE(b.conn->lock()->execute(
        std::string("UPDATE federation_keys SET scrub_signature_classical = ") + value + " WHERE key_id = ?1",
        b.steward.key_id));
    auto listed = b.dir->list_hybrid_pending_keys(-1);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message, error);
  }

  // Every row is read before any envelope is parsed: a later damaged row
  // fails the listing ahead of an earlier envelope that is not JSON.
  Bootstrap b;
  b.register_all();
  {
    auto conn = b.conn->lock();
    // The dates place the steward's row ahead of the agent's. Its envelope "{" is valid text but
    // not JSON, so reading the row succeeds and only parsing it would fail.
    ASSERT_TRUE(conn->execute("UPDATE federation_keys SET valid_from = '2026-01-01T00:00:00+00:00', "
                              "registration_envelope = '{' WHERE key_id = ?1",
                              b.steward.key_id));
    ASSERT_TRUE(conn->execute("UPDATE federation_keys SET valid_from = '2026-01-02T00:00:00+00:00', "
                              "scrub_signature_classical = X'00' WHERE key_id = ?1",
                              b.agent.key_id));
  }
  auto listed = b.dir->list_hybrid_pending_keys(-1);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message,
            "backend: list_hybrid_pending_keys: Invalid column type Blob at index: 2, name: scrub_signature_classical");
  // With the BLOB row gone, all remaining rows can be read, and the steward's envelope error,
  // hidden until now, comes out. This shows the earlier listing did contain both faults.
  ASSERT_TRUE(b.conn->lock()->execute("DELETE FROM federation_keys WHERE key_id = ?1", b.agent.key_id));
  listed = b.dir->list_hybrid_pending_keys(-1);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message.rfind("backend: registration_envelope decode: ", 0), 0u) << listed.error().message;
}

// A key row's role list and evidence are read leniently (whatever cannot be
// read gives no roles and no evidence, and the row still reads), while its
// signed envelope must be JSON and its content hash a BLOB: a row damaged
// there fails, at the column's position, rather than reading as empty.
TEST(DirectoryKeys, StoredKeyColumnsReadByTheirOwnRules) {
  struct Case {
    const char* set;
    std::vector<std::string> roles;
    std::optional<std::string> evidence;  // compact JSON of the value read
    const char* error;                    // "" when the row reads
  };
  // The close pairs matter. '[1,2]' is JSON but not a list of strings, so it gives no roles.
  // x'7b7d' is a BLOB, so it gives no evidence even though its bytes would be JSON as text. The
  // text 'null' is evidence that is present and holds JSON null, which differs from no evidence.
  const Case cases[] = {
      {"roles = NULL", {}, std::nullopt, ""},
      {"roles = ''", {}, std::nullopt, ""},
      {"roles = 'not json'", {}, std::nullopt, ""},
      {"roles = '[1,2]'", {}, std::nullopt, ""},
      {"roles = '[\"steward\",\"moderator\"]'", {"steward", "moderator"}, std::nullopt, ""},
      {"attestation_evidence = ''", {}, std::nullopt, ""},
      {"attestation_evidence = x'7b7d'", {}, std::nullopt, ""},
      {"attestation_evidence = 'null'", {}, "null", ""},
      {"attestation_evidence = '{\"hardware_class\":\"tpm\"}'", {}, R"({"hardware_class":"tpm"})", ""},
      {"registration_envelope = ''", {}, std::nullopt, "lookup federation_keys: Conversion error from type Text at index: 8, "},
      {"original_content_hash = 'ab'", {}, std::nullopt,
       "lookup federation_keys: Invalid column type Text at index: 9, name: original_content_hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    Bootstrap b;
    b.register_all();
    {
      auto conn = b.conn->lock();
      // Both lenient columns are cleared first so that a case sees only its own value. When the
      // case sets one of them again, SQLite uses the rightmost assignment to a column, so the
      // case's value wins over the NULL.
      ASSERT_TRUE(conn->execute(std::string("UPDATE federation_keys SET roles = NULL, attestation_evidence = NULL, ") +
                                    c.set + " WHERE key_id = ?1",
                                b.agent.key_id));
    }
    auto r = b.dir->lookup_public_key(b.agent.key_id);
    if (*c.error != '\0') {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->roles, c.roles);
    // Presence is compared with ASSERT before the value is used, so the dereference below cannot
    // hit an empty optional.
    ASSERT_EQ((*r)->attestation_evidence.has_value(), c.evidence.has_value());
    if (c.evidence) {
      EXPECT_EQ(json::to_compact_string(*(*r)->attestation_evidence), *c.evidence);
    }
  }
}

// A stored time that does not parse reads as the time of reading (a key
// whose valid_until is damaged has expired by the time it is used); the
// row is still read, and a NULL time stays absent.
TEST(DirectoryStoredTimes, UnparseableStoredTimeReadsAsNow) {
  Bootstrap b;
  b.register_all();
  {
    auto conn = b.conn->lock();
    ASSERT_TRUE(conn->execute("UPDATE federation_keys SET valid_until = 'yesterday' WHERE key_id = ?1", b.agent.key_id));
  }
  // The clock is read before the lookup and again after it. The damaged time must fall between the
  // two, which proves it was filled in during this read and not when the row was stored.
  const UtcTime before = utc_now();
  auto r = b.dir->lookup_public_key(b.agent.key_id);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  ASSERT_TRUE((*r)->valid_until.has_value());
  EXPECT_GE(*(*r)->valid_until, before);
  EXPECT_LE(*(*r)->valid_until, utc_now());
}

// A time column is a text column first: bytes that are not UTF-8 fail the
// row as any text column does, required or optional, rather than reading as
// the time of reading.
TEST(DirectoryStoredTimes, TimeTextThatIsNotUtf8FailsTheRow) {
  // The positions are those of the columns in the key read, where the envelope and content hash
  // follow at 8 and 9. One required and one optional column are tried, because the optional one
  // could otherwise turn a failure into an absent time.
  const std::pair<const char*, const char*> cases[] = {
      {"valid_from", "Conversion error from type Text at index: 6, invalid utf-8 sequence"},
      {"valid_until", "Conversion error from type Text at index: 7, invalid utf-8 sequence"},
  };
  for (const auto& [column, error] : cases) {
    SCOPED_TRACE(column);
    Bootstrap b;
    b.register_all();
    {
      auto conn = b.conn->lock();
      // A column name cannot be bound as a parameter, so it is joined into the text. The value is
      // ASCII up to its last byte, ff, which never occurs in UTF-8.
      ASSERT_TRUE(conn->execute(std::string("UPDATE federation_keys SET ") + column +
                                    " = CAST(X'323032352d30312d30315430303a30303a30305aff' AS TEXT) WHERE key_id = ?1",
                                b.agent.key_id));
    }
    auto r = b.dir->lookup_public_key(b.agent.key_id);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(error), std::string::npos) << r.error().message;
  }
}

// A revocation row whose signed time no longer parses stands for "now" in
// the anti-rollback check: a statement signed before the check is refused as
// a rollback, one signed after it is stored.
TEST(DirectoryRevocations, UnparseableStoredSignedTimeCountsAsNow) {
  Bootstrap b;
  b.register_all();
  const UtcTime now = utc_now();
  ASSERT_TRUE(b.dir->put_revocation(revocation("rev-1", b.steward, b.agent.key_id, now, now)).has_value());
  {
    auto conn = b.conn->lock();
    // Only the signing time is damaged. If such a row were skipped in the comparison, rev-2 below
    // would have nothing to be compared with and would be stored.
    ASSERT_TRUE(conn->execute("UPDATE federation_revocations SET scrub_timestamp = 'garbled' WHERE revocation_id = ?1",
                              std::string("rev-1")));
  }
  // All three revocations share one time of effect, so the signing time alone decides. Against a
  // stored time read as the current moment, now - 60 is older and refused, and now + 3600 is newer
  // and stored.
  const UtcTime past{now.seconds - 60, 0};
  auto old = b.dir->put_revocation(revocation("rev-2", b.steward, b.agent.key_id, now, past));
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().code(), "federation_revocation_rollback");
  const UtcTime future{now.seconds + 3600, 0};
  EXPECT_TRUE(b.dir->put_revocation(revocation("rev-3", b.steward, b.agent.key_id, now, future)).has_value());
}

TEST(DirectoryBlackhole, UpsertHitsPruneAndLengths) {
  Bootstrap b;
  const Bytes id(16, 7);
  ASSERT_TRUE(b.dir->blackhole_upsert(id, UtcTime{t0().seconds + 10, 0}, "spam").has_value());
  ASSERT_TRUE(b.dir->blackhole_record_hit(id).has_value());
  // The second upsert for the same id replaces the reason but keeps the row and its hit count: the
  // list then shows one rule with "noise" and 1 hit. A delete followed by an insert would have
  // reset the count.
  ASSERT_TRUE(b.dir->blackhole_upsert(id, UtcTime{t0().seconds + 10, 0}, std::string_view("noise")).has_value());
  auto list = b.dir->blackhole_list();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].reason, "noise");
  EXPECT_EQ((*list)[0].hits, 1u);
  EXPECT_EQ((*list)[0].persist_row_hash, (*list)[0].compute_persist_row_hash());
  // The end time itself still belongs to the rule. With until at t0 + 10, pruning at t0 + 10
  // removes 0 rows and pruning at t0 + 11 removes 1.
  EXPECT_EQ(*b.dir->blackhole_prune_expired(UtcTime{t0().seconds + 10, 0}), 0u);
  EXPECT_EQ(*b.dir->blackhole_prune_expired(UtcTime{t0().seconds + 11, 0}), 1u);
  // An identity hash is exactly 16 bytes. The lengths cover empty input and one byte either side
  // of 16, and each is refused as an argument error that names the length.
  for (std::size_t n : {0u, 15u, 17u}) {
    auto r = b.dir->blackhole_remove(Bytes(n, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid argument: identity_hash must be 16 bytes, got " + std::to_string(n));
  }
}

// Stored rule times that do not parse read as the time of reading, in the
// listing and in an upsert's row hash; the upsert keeps the stored added_at
// text as it is.
TEST(DirectoryBlackhole, StoredTimesThatDoNotParseReadAsNow) {
  Bootstrap b;
  const Bytes id(16, 5);
  ASSERT_TRUE(b.dir->blackhole_upsert(id, UtcTime{t0().seconds + 10, 0}, "spam").has_value());
  ASSERT_TRUE(b.conn->lock()->execute_batch("UPDATE blackhole_rules SET added_at = 'garbled', until = 'never'"));
  const UtcTime before = utc_now();
  auto list = b.dir->blackhole_list();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_GE((*list)[0].added_at, before);
  ASSERT_TRUE((*list)[0].until.has_value());
  EXPECT_GE(*(*list)[0].until, before);

  // An upsert without an end time clears the stored one, so the until column is NULL afterwards.
  // The table is then read directly, because the directory would show the garbled added_at as a
  // current time and hide whether the text was kept.
  auto again = b.dir->blackhole_upsert(id, std::nullopt, std::string_view("noise"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The lock is held from here to the end of the test, so the directory calls come before it. The
  // statement is declared after the lock and is therefore destroyed before the lock is released.
  auto conn = b.conn->lock();
  auto st = conn->prepare("SELECT added_at, reason, until FROM blackhole_rules");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_text(0), "garbled");
  EXPECT_EQ(st->column_text(1), "noise");
  EXPECT_TRUE(st->is_null(2));
}

// A damaged database can hold text that is not UTF-8. The list goes to the
// host as JSON, which needs UTF-8: such a rule fails the list with the row's
// error (a backend error), instead of handing out bytes no host can read.
TEST(DirectoryBlackhole, StoredTextThatIsNotUtf8FailsTheListWithTheRowError) {
  struct Case {
    const char* column;
    int index;
  };
  // The index is the column's position in the list query and is part of the expected message, so
  // reordering the selected columns changes these numbers.
  for (const Case c : {Case{"reason", 2}, Case{"persist_row_hash", 5}}) {
    SCOPED_TRACE(c.column);
    Bootstrap b;
    ASSERT_TRUE(b.dir->blackhole_upsert(Bytes(16, 5), std::nullopt, "spam").has_value());
    ASSERT_TRUE(b.conn->lock()->execute_batch(std::string("UPDATE blackhole_rules SET ") + c.column +
                                              " = CAST(x'6f6bff' AS TEXT)"));
    auto list = b.dir->blackhole_list();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().code(), "federation_backend");
    EXPECT_EQ(list.error().message, "backend: blackhole_list sqlite: Conversion error from type Text at index: " +
                                        std::to_string(c.index) + ", invalid utf-8 sequence");
  }
}

}  // namespace
}  // namespace orvim::persist::federation::testing


namespace orvim::persist::federation::testing {
namespace {

TEST(DirectoryKeyVerify, RevokedAndExpiredKeysVerifyNothing) {
  Bootstrap b;
  b.register_all();
  const Bytes msg = {9, 9, 9};
  // One signature pair serves the whole test, so the differing results below come from the key's
  // state, the policy and the time asked about, not from the signature.
  auto [ed, pq] = b.agent.sign(msg);
  using verify::HybridPolicy;
  auto ok = verify_hybrid_via_directory(*b.dir, b.agent.key_id, msg, ed, std::string_view(pq), HybridPolicy::strict());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->name(), "hybrid_verified");
  // The agent's key is complete: an Ed25519-only signature is refused under
  // every policy, the fallback one included (no downgrade).
  EXPECT_EQ(verify_hybrid_via_directory(*b.dir, b.agent.key_id, msg, ed, std::nullopt, HybridPolicy::strict())
                .error()
                .code(),
            "verify_hybrid_pqc_fields_mismatch");
  EXPECT_EQ(verify_hybrid_via_directory(*b.dir, b.agent.key_id, msg, ed, std::nullopt, HybridPolicy::ed25519_fallback())
                .error()
                .code(),
            "verify_hybrid_pqc_fields_mismatch");
  EXPECT_EQ(verify_hybrid_via_directory(*b.dir, "ghost", msg, ed, std::nullopt, HybridPolicy::strict()).error().code(),
            "directory_unknown_key");
  const UtcTime now = utc_now();
  // The effect is at now - 1. The check without a time then finds the key revoked, while the one
  // at now - 10 lies before the effect and still verifies.
  ASSERT_TRUE(b.dir->put_revocation(revocation("rv", b.steward, b.agent.key_id, {now.seconds - 1, 0}, now)));
  EXPECT_EQ(verify_hybrid_via_directory(*b.dir, b.agent.key_id, msg, ed, std::string_view(pq), HybridPolicy::strict())
                .error()
                .code(),
            "directory_key_revoked");
  // Before the revocation took effect the same signature still verified.
  EXPECT_TRUE(verify_hybrid_via_directory(*b.dir, b.agent.key_id, msg, ed, std::string_view(pq), HybridPolicy::strict(),
                                          std::nullopt, UtcTime{now.seconds - 10, 0}));
  // The signature was made by agent-1 but the key asked about is agent-2. The answer is still
  // about the validity window, so that is checked before the signature. A time before the window
  // opens is reported under the same code as one after it closes.
  EXPECT_EQ(verify_hybrid_via_directory(*b.dir, b.other.key_id, msg, ed, std::string_view(pq), HybridPolicy::strict(),
                                        std::nullopt, UtcTime{t0().seconds - 1, 0})
                .error()
                .code(),
            "directory_key_expired");
}

}  // namespace
}  // namespace orvim::persist::federation::testing

namespace orvim::persist::federation::testing {
namespace {

// The directory keeps what it read while nothing changed; another
// connection to the same file (another process, say) may change a key or
// revoke it at any time, and the next read must see it.
TEST(DirectoryKeyVerify, ReadsSeeWhatAnotherConnectionWrote) {
  // The process id and the current nanoseconds go into the name so that test runs at the same time
  // do not share a database file.
  const auto dir_path = std::filesystem::temp_directory_path() /
                        ("orvim-dir-reads-" + std::to_string(::getpid()) + "-" + std::to_string(utc_now().nanos));
  std::filesystem::create_directories(dir_path);
  const std::string file = (dir_path / "dir.db").string();
  // write changes the file through something other than the first directory, and check then reads
  // through that first directory. Both also get the fixture, for its signers and its path.
  struct Case {
    const char* name;
    std::function<void(SqliteDirectory& other, Bootstrap& b)> write;
    std::function<void(SqliteDirectory& mine, Bootstrap& b)> check;
  };
  const Case cases[] = {
      {"revocation",
       [](SqliteDirectory& other, Bootstrap& b) {
         const UtcTime now = utc_now();
         ASSERT_TRUE(other.put_revocation(revocation("rv", b.steward, b.agent.key_id, {now.seconds - 1, 0}, now)));
       },
       [](SqliteDirectory& mine, Bootstrap& b) {
         // The key read with its revocations first: its own check for changes.
         auto both = mine.lookup_key_and_revocations(b.agent.key_id);
         ASSERT_TRUE(both.has_value());
         EXPECT_NE(both->key, nullptr);
         EXPECT_EQ(both->revocations.size(), 1u);
         ASSERT_EQ(mine.revocations_for(b.agent.key_id)->size(), 1u);
         const Bytes msg = {1, 2, 3};
         auto [ed, pq] = b.agent.sign(msg);
         EXPECT_EQ(verify_hybrid_via_directory(mine, b.agent.key_id, msg, ed, std::string_view(pq),
                                               verify::HybridPolicy::strict())
                       .error()
                       .code(),
                   "directory_key_revoked");
       }},
      {"key row changed",
       [](SqliteDirectory&, Bootstrap& b) {
         // This change goes straight to the table over a separate connection, with no directory
         // involved. The first directory therefore has to notice it from the database itself, not
         // from a call made on another directory object.
         auto raw = store::sqlite::open_sqlite_store(b.conn_path, false);
         ASSERT_TRUE(raw.has_value());
         ASSERT_TRUE(raw->connection.execute_batch(
             "UPDATE federation_keys SET identity_ref = 'moved' WHERE key_id = '" + b.agent.key_id + "'"));
       },
       [](SqliteDirectory& mine, Bootstrap& b) {
         // Both ways of reading a key are checked, since each must drop the old row. The combined
         // read runs first, so the other read cannot have refreshed anything for it.
         EXPECT_EQ(mine.lookup_key_and_revocations(b.agent.key_id)->key->identity_ref, "moved");
         EXPECT_EQ((*mine.lookup_public_key(b.agent.key_id))->identity_ref, "moved");
       }},
      {"absent key registered",
       [](SqliteDirectory& other, Bootstrap& b) {
         // The first directory has already looked up agent-9 and found nothing. This case makes
         // sure that a remembered absence is given up as well, not just a remembered row.
         Signer late{"agent-9", 9};
         ASSERT_TRUE(other.put_public_key(key_record(late, "agent", b.steward)));
       },
       [](SqliteDirectory& mine, Bootstrap&) { EXPECT_TRUE(mine.lookup_public_key("agent-9")->has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty database. The -wal and -shm files belong to SQLite's
    // write-ahead log and must go with the main file, or an old log could be found beside a new
    // database. Removing a file that does not exist is not an error. The previous case's
    // connections were closed when its loop body ended.
    std::filesystem::remove(file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
    Bootstrap b(file);
    b.register_all();
    // Read first, so that whatever the directory keeps is the old state.
    ASSERT_TRUE(b.dir->lookup_public_key(b.agent.key_id)->has_value());
    ASSERT_TRUE(b.dir->revocations_for(b.agent.key_id)->empty());
    ASSERT_FALSE(b.dir->lookup_public_key("agent-9")->has_value());
    // A second connection with its own directory, opened only after the reads above, so its writes
    // come after the first directory has seen the old state.
    auto other = open_directory(open_store(file));
    c.write(*other, b);
    c.check(*b.dir, b);
  }
  std::filesystem::remove_all(dir_path);
}

}  // namespace
}  // namespace orvim::persist::federation::testing
