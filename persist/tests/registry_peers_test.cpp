// The deny-list as the edge reads it, and a witness-epoch read that fails
// reporting the failure instead of "no epoch".
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <string>
#include <vector>

#include "persist/directory_registry/blackhole_match.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation {
namespace {

TEST(RegistryPeers, BlackholeRuleMatchesOnlyItsIdentityWhileInForce) {
  const UtcTime now = testing::t0();
  BlackholeRecord perm{Bytes(16, 1), std::nullopt, std::nullopt, now, 0, ""};
  BlackholeRecord ends{Bytes(16, 2), UtcTime{now.seconds + 60, 0}, std::nullopt, now, 0, ""};
  BlackholeRecord ended{Bytes(16, 3), now, std::nullopt, now, 0, ""};
  // A later rule for an identity whose first rule lapsed: the first decides.
  BlackholeRecord after_ended{Bytes(16, 3), std::nullopt, std::nullopt, now, 0, ""};
  const std::vector<BlackholeRecord> rules = {perm, ends, ended, after_ended};
  struct Case {
    Bytes hash;
    UtcTime at;
    const BlackholeRecord* want;
  } cases[] = {
      {Bytes(16, 1), UtcTime{now.seconds + 1'000'000, 0}, &rules[0]},  // permanent
      {Bytes(16, 2), UtcTime{now.seconds + 59, 0}, &rules[1]},
      {Bytes(16, 2), UtcTime{now.seconds + 60, 0}, nullptr},  // until reached
      {Bytes(16, 3), now, nullptr},                            // first rule lapsed, the later one unread
      {Bytes(16, 4), now, nullptr},                            // another identity
      {Bytes(15, 1), now, nullptr},                            // not an identity hash
  };
  for (const auto& c : cases)
    EXPECT_EQ(directory_registry::blackhole_rule_in_force(rules, c.hash, c.at), c.want);
}

TEST(RegistryPeers, WitnessEpochReadFailureIsAnError) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  auto none = dir->last_witness_epoch_for_peer("peer");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(conn->lock()->execute_batch("DROP TABLE wholeness_witness_corpus"));
  auto broken = dir->last_witness_epoch_for_peer("peer");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, FederationErrorKind::Backend);
}

TEST(RegistryPeers, UnreadableUpdateTimeNamesItsParse) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  const testing::Signer peer{"peer-1", 9};
  ASSERT_TRUE(dir->add_peer_record(peer.key_id, peer.ed_pub_b64, "agent", std::nullopt));
  ASSERT_TRUE(dir->peer_metadata_for(peer.key_id).value().has_value());
  ASSERT_TRUE(conn->lock()->execute_batch("UPDATE federation_peer_metadata SET updated_at = 'yesterday'"));
  auto broken = dir->peer_metadata_for(peer.key_id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, FederationErrorKind::Backend);
  EXPECT_EQ(broken.error().message.rfind("backend: updated_at parse: ", 0), 0u) << broken.error().message;
}

// Stored peer values that only a write around the table's rules can leave
// fail every read and update of that peer with their own texts, and the row
// stays as it was. (A policy that is not JSON cannot be stored at all: the
// table's expression index reads it with json_extract.)
TEST(RegistryPeers, DamagedStoredPeerValuesFailWithTheirOwnTexts) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  {
    auto c = conn->lock();
    ASSERT_TRUE(c->execute_batch(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('p1', 'ed', 'hybrid', 'agent', 'a', '2020-01-01T00:00:00Z', '{}', "
        "x'00', 's', 'p1', '2020-01-01T00:00:00Z', 'h');"
        "INSERT INTO federation_peer_metadata (key_id, persist_row_hash) VALUES ('p1', 'h0')"));
  }
  ASSERT_TRUE(dir->update_peer_alias("p1", "first"));
  struct Case {
    const char* name;
    const char* damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"trust around the CHECK", "PRAGMA ignore_check_constraints = ON; UPDATE federation_peer_metadata SET trust = "
                                 "'Trusted'; PRAGMA ignore_check_constraints = OFF",
       "backend: federation_peer_metadata.trust has unrecognized value \"Trusted\" (CHECK constraint bypass "
       "\xE2\x80\x94 direct SQL write?)"},
      {"inserted_at not RFC 3339", "UPDATE federation_peer_metadata SET inserted_at = 'yesterday'",
       "backend: inserted_at parse: "},
  };
  for (const Case& c : cases) {
    std::string hash_before;
    {
      auto l = conn->lock();
      auto damaged = l->execute_batch(c.damage);
      ASSERT_TRUE(damaged) << c.name << ": " << damaged.error().message;
      auto s = l->prepare("SELECT persist_row_hash FROM federation_peer_metadata WHERE key_id = 'p1'");
      ASSERT_TRUE(s && *s->step());
      hash_before = std::string(s->column_text(0));
    }
    auto read = dir->peer_metadata_for("p1");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, FederationErrorKind::Backend) << c.name;
    EXPECT_EQ(read.error().message.substr(0, c.message.size()), c.message) << c.name << ": " << read.error().message;
    auto update = dir->update_peer_trust("p1", TrustClass::Blocked);
    ASSERT_FALSE(update) << c.name;
    EXPECT_EQ(update.error().message.substr(0, c.message.size()), c.message) << c.name << ": " << update.error().message;
    {
      auto l = conn->lock();
      auto s = l->prepare("SELECT persist_row_hash FROM federation_peer_metadata WHERE key_id = 'p1'");
      ASSERT_TRUE(s && *s->step());
      EXPECT_EQ(s->column_text(0), hash_before) << c.name;
      // Repaired for the next case.
      ASSERT_TRUE(l->execute_batch(
          "UPDATE federation_peer_metadata SET trust = 'untrusted', policy_blob = NULL, inserted_at = "
          "'2020-01-01T00:00:00Z'"));
    }
  }
  // Every column of the row is read before any stored value is judged: a
  // column that cannot be read at all is the failure, even beside a damaged
  // trust word.
  ASSERT_TRUE(conn->lock()->execute_batch(
      "PRAGMA ignore_check_constraints = ON; UPDATE federation_peer_metadata SET trust = 'Trusted', notes = x'00'; "
      "PRAGMA ignore_check_constraints = OFF"));
  auto read = dir->peer_metadata_for("p1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "backend: peer_metadata_for query: Invalid column type Blob at index: 3, name: notes");
  auto update = dir->update_peer_trust("p1", TrustClass::Blocked);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message,
            "backend: update_peer_trust sqlite: Invalid column type Blob at index: 3, name: notes");
}

// A hard removal only asks whether the peer is live, so a stored value the
// row decoder refuses blocks the soft removal (which rewrites the decoded
// row, and fails with the decoder's text under the removal's context) but
// not the deletion.
// An add writes the operator's identity row first and compares the stored
// key after: the table's own rules judge that row even when a key row is
// already there, so an accord-holder row (which an operator cannot give
// evidence for) is refused whole, and nothing of the add stays.
TEST(RegistryPeers, AnAddIsJudgedByTheKeyRowItWouldWrite) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  const testing::Signer peer{"acc-1", 9};
  ASSERT_TRUE(conn->lock()->execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash, attestation_evidence) VALUES ('acc-1', '" +
      peer.ed_pub_b64 +
      "', 'hybrid', 'accord_holder', 'acc-1', '2026-01-01T00:00:00+00:00', '{}', x'00', 's', 'acc-1', "
      "'2026-01-01T00:00:00+00:00', 'h', '{}')"));
  auto refused = dir->add_peer_record(peer.key_id, peer.ed_pub_b64, "accord_holder", std::nullopt);
  ASSERT_FALSE(refused) << "an accord-holder identity row without evidence was let through";
  EXPECT_EQ(refused.error().kind, FederationErrorKind::Backend);
  EXPECT_EQ(refused.error().message.rfind(
                "backend: add_peer_record sqlite: federation_keys_accord_holder_requires_attestation", 0),
            0u)
      << refused.error().message;
  EXPECT_FALSE(dir->peer_metadata_for(peer.key_id).value());
  // Another identity type passes the row's rules; the stored row stays as it was.
  ASSERT_TRUE(dir->add_peer_record(peer.key_id, peer.ed_pub_b64, "agent", std::nullopt));
  EXPECT_EQ(dir->lookup_public_key(peer.key_id).value()->identity_type, "accord_holder");
  EXPECT_TRUE(dir->peer_metadata_for(peer.key_id).value());
}

TEST(RegistryPeers, HardRemovalOfAPeerWhoseRowDoesNotDecode) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  const testing::Signer peer{"peer-1", 9};
  ASSERT_TRUE(dir->add_peer_record(peer.key_id, peer.ed_pub_b64, "agent", std::nullopt));
  ASSERT_TRUE(conn->lock()->execute_batch(
      "PRAGMA ignore_check_constraints = ON; UPDATE federation_peer_metadata SET trust = 'Trusted'; "
      "PRAGMA ignore_check_constraints = OFF"));
  auto soft = dir->remove_peer_record(peer.key_id, false);
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().kind, FederationErrorKind::Backend);
  EXPECT_EQ(soft.error().message,
            "backend: remove_peer_record sqlite: federation_peer_metadata.trust has unrecognized value \"Trusted\" "
            "(CHECK constraint bypass \xE2\x80\x94 direct SQL write?)");
  auto hard = dir->remove_peer_record(peer.key_id, true);
  ASSERT_TRUE(hard) << hard.error().message;
  EXPECT_FALSE(dir->lookup_public_key(peer.key_id).value());
  EXPECT_FALSE(dir->peer_metadata_for(peer.key_id).value());
}

// A policy is stored as compact JSON text with the members of every object
// in ascending key order, whatever order the caller gave them in; a JSON null
// is the text null, not SQL NULL.
TEST(RegistryPeers, PolicyIsStoredWithItsMembersSorted) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  const testing::Signer peer{"peer-1", 9};
  ASSERT_TRUE(dir->add_peer_record(peer.key_id, peer.ed_pub_b64, "agent", std::nullopt));
  const std::pair<const char*, const char*> cases[] = {
      {R"({"zeta":1,"b":{"y":2,"b":[{"d":1,"c":2}]},"aa":0,"Z":3})", R"({"Z":3,"aa":0,"b":{"b":[{"c":2,"d":1}],"y":2},"zeta":1})"},
      {"null", "null"},
  };
  for (const auto& [given, stored] : cases) {
    ASSERT_TRUE(dir->update_peer_policy(peer.key_id, *json::parse(given)));
    auto l = conn->lock();
    auto s = l->prepare("SELECT policy_blob FROM federation_peer_metadata WHERE key_id = ?1");
    ASSERT_TRUE(s && s->bind_all(peer.key_id) && *s->step());
    ASSERT_EQ(s->column_type(0), store::sqlite::ColumnType::text);
    EXPECT_EQ(std::string(s->column_text(0)), stored);
  }
}

// Goal rows: every standard UUID spelling, the scope and dimension words,
// the deliberation reference; rows written around the table's CHECKs fail
// the listing with the column's position and cause.
TEST(RegistryPeers, GoalRowsDecodeByTheirRules) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  ASSERT_TRUE(conn->lock()->execute_batch(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES ('d1', 'ed', 'hybrid', 'agent', 'a', '2020-01-01T00:00:00Z', '{}', "
      "x'00', 's', 'd1', '2020-01-01T00:00:00Z', 'h')"));
  struct Case {
    const char* name;
    std::string goal_id, scope_kind, cohort, dimension, deliberation;
    std::string error;  // empty: decodes
  };
  const std::string id = "'0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'";
  const std::vector<Case> cases = {
      {"plain", id, "'federation'", "NULL", "'justice'", "NULL", ""},
      {"braced upper-case id", "'{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}'", "'federation'", "NULL", "'justice'", "NULL",
       ""},
      {"urn id", "'urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'", "'single_declarer'", "NULL", "'wonder'", "''", ""},
      {"federation with a cohort id", id, "'federation'", "'c1'", "'justice'", "NULL", ""},
      {"deliberation", id, "'cohort'", "'c1'", "'justice'",
       "'{\"artifact_id\":\"m-1\",\"artifact_type\":\"minutes\",\"x\":1}'", ""},
      {"not a uuid", "'not-a-uuid'", "'federation'", "NULL", "'justice'", "NULL",
       "Conversion error from type Text at index: 0, "},
      {"cohort without id", id, "'cohort'", "NULL", "'justice'", "NULL",
       "Conversion error from type Text at index: 5, scope_kind=cohort but scope_cohort_id is NULL (schema CHECK "
       "bypass?)"},
      {"scope case", id, "'Cohort'", "'c1'", "'justice'", "NULL",
       "Conversion error from type Text at index: 4, unknown scope_kind: Cohort"},
      {"dimension case", id, "'federation'", "NULL", "'Justice'", "NULL",
       "Conversion error from type Text at index: 6, unknown meta_dimension: Justice"},
      {"empty deliberation object", id, "'federation'", "NULL", "'justice'", "'{}'",
       "Conversion error from type Text at index: 8, missing field `artifact_type`"},
  };
  for (const Case& c : cases) {
    {
      auto l = conn->lock();
      ASSERT_TRUE(l->execute_batch(
          "DELETE FROM goals; PRAGMA ignore_check_constraints = ON; INSERT INTO goals (goal_id, declared_by_key_id, "
          "declared_at, goal_text, goal_text_canonical, scope_kind, scope_cohort_id, meta_dimension, meta_rationale, "
          "meta_deliberation, persist_row_hash) VALUES (" + c.goal_id + ", 'd1', '2025-01-01T00:00:00Z', 'g', 'g', " +
          c.scope_kind + ", " + c.cohort + ", " + c.dimension + ", 'r', " + c.deliberation +
          ", 'h'); PRAGMA ignore_check_constraints = OFF"))
          << c.name;
    }
    auto goals = dir->list_goals(GoalsFilter{});
    if (c.error.empty()) {
      ASSERT_TRUE(goals) << c.name << ": " << goals.error().message;
      ASSERT_EQ(goals->size(), 1u) << c.name;
      EXPECT_EQ((*goals)[0].goal_id.to_string(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") << c.name;
    } else {
      ASSERT_FALSE(goals) << c.name;
      EXPECT_NE(goals.error().message.find(c.error), std::string::npos) << c.name << ": " << goals.error().message;
    }
  }
}

TEST(RegistryPeers, HardCaseEventRowsReadTheirDetailLeniently) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  ASSERT_TRUE(conn->lock()->execute_batch(
      "INSERT INTO hard_case_events (event_id, kind, detail, emitted_at) VALUES "
      "('e1', 'k', '{}', '2025-01-01T00:00:01Z'), ('e2', 'k', 'not json', '2025-01-01T00:00:02Z'), "
      "('e3', 'k', '[1]', '2025-01-01T00:00:03Z')"));
  auto events = dir->list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(json::to_compact_string((*events)[0].detail), "[1]");
  EXPECT_EQ(json::to_compact_string((*events)[1].detail), "{}");  // not JSON
  EXPECT_EQ(json::to_compact_string((*events)[2].detail), "{}");
  EXPECT_FALSE((*events)[0].target_key_id);
  // A detail that is not text at all fails the listing.
  ASSERT_TRUE(conn->lock()->execute_batch("UPDATE hard_case_events SET detail = x'7b7d' WHERE event_id = 'e2'"));
  auto bad = dir->list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Invalid column type Blob at index: 4, name: detail"), std::string::npos)
      << bad.error().message;
}

// A peer update reads before it writes: while another connection holds the
// file's write lock, an update of a peer that does not exist is answered
// "not found" at once instead of waiting for the lock and failing on it.
TEST(RegistryPeers, AnUpdateReadsBeforeItTakesTheWriteLock) {
  std::string dir_path = (std::filesystem::temp_directory_path() / "orvim-peers-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_path.data()), nullptr);
  const std::string file = (std::filesystem::path(dir_path) / "store.db").string();
  {
    auto conn = testing::open_store(file);
    auto dir = testing::open_directory(conn);
    auto other = store::sqlite::open_sqlite_store(file, false);
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(other->connection.execute_batch("BEGIN IMMEDIATE"));
    auto update = dir->update_peer_trust("nobody", TrustClass::Trusted);
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().kind, FederationErrorKind::PeerNotFound) << update.error().message;
    ASSERT_TRUE(other->connection.execute_batch("ROLLBACK"));
  }
  std::filesystem::remove_all(dir_path);
}

}  // namespace
}  // namespace orvim::persist::federation
