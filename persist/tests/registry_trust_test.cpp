// Trust grants on SQLite: a revocation ends a live grant by moving its
// expiry to now and writes nothing else; who revoked is not kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::Signer;

// A store whose steward "root" has granted trust to the agent "bob".
struct Granted {
  std::shared_ptr<store::sqlite::GuardedConnection> conn = testing::open_store();
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> dir = testing::open_directory(conn);

  Granted() {
    const Signer root("root", 1), bob("bob", 2);
    EXPECT_TRUE(dir->put_public_key(testing::key_record(root, "steward", root)));
    EXPECT_TRUE(dir->put_public_key(testing::key_record(bob, "agent", root)));
    TrustGrant g;
    g.key = "bob";
    g.trusted_by = "root";
    EXPECT_TRUE(dir->grant_trust(g));
  }
};

// Revoking touches the key row alone: with every hard-case write refused,
// the revocation still succeeds, and nothing records the revoker. A second
// revocation leaves the first one's expiry.
TEST(RegistryTrust, RevocationEndsTheGrantAndStoresNoRevoker) {
  Granted granted;
  auto& conn = granted.conn;
  auto& dir = granted.dir;
  ASSERT_TRUE(conn->lock()->execute_batch(
      "CREATE TEMP TRIGGER refuse_events BEFORE INSERT ON hard_case_events BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_TRUE(dir->revoke_trust("bob", "auditor-7"));
  auto row = dir->lookup_trust("bob");
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE((*row)->expires_at);
  EXPECT_EQ((*row)->trusted_by, "root");
  const UtcTime ended = *(*row)->expires_at;
  ASSERT_TRUE(dir->revoke_trust("bob", "someone-else"));
  EXPECT_EQ((*dir->lookup_trust("bob"))->expires_at, std::optional<UtcTime>(ended));
  auto events = dir->list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_TRUE(dir->list_trusted_keys(TrustFilter{})->empty());
  EXPECT_EQ(dir->revoke_trust("bob", "").error().message, "invalid argument: revoked_by must be non-empty");
  EXPECT_EQ(dir->revoke_trust("", "x").error().message, "invalid argument: key must be non-empty");
}

// A stored grant is read back by its rules: an empty trust_domains text is
// no list, a JSON list is the list, anything else and an enumerated word
// written around the table's rules fail the read with the column's cause.
TEST(RegistryTrust, StoredTrustRowsDecodeByTheirRules) {
  Granted granted;
  auto& conn = granted.conn;
  auto& dir = granted.dir;
  struct Case {
    const char* set;
    std::optional<std::vector<std::string>> domains;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"trust_domains = ''", std::nullopt, ""},
      {"trust_domains = '[]'", std::vector<std::string>{}, ""},
      {"trust_domains = '[\"a\",\"b\"]'", std::vector<std::string>{"a", "b"}, ""},
      {"trust_domains = '[1]'", std::nullopt, "Conversion error from type Text at index: 3, invalid type: "},
      {"trust_domains = NULL, trust_type = 'Temporary'", std::nullopt,
       "Conversion error from type Text at index: 1, unknown trust_type: Temporary"},
      {"trust_type = 'temporary', trust_relationship = 'Direct'", std::nullopt,
       "Conversion error from type Text at index: 2, unknown trust_relationship: Direct"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn->lock()->execute_batch(
        std::string("PRAGMA ignore_check_constraints = ON; UPDATE federation_keys SET ") + c.set +
        " WHERE key_id = 'bob'; PRAGMA ignore_check_constraints = OFF"))
        << c.set;
    auto row = dir->lookup_trust("bob");
    if (c.error.empty()) {
      ASSERT_TRUE(row && *row) << c.set;
      EXPECT_EQ((*row)->trust_domains, c.domains) << c.set;
    } else {
      ASSERT_FALSE(row) << c.set;
      EXPECT_NE(row.error().message.find(c.error), std::string::npos) << c.set << ": " << row.error().message;
    }
  }
}

// A stored time that is not RFC 3339 (the column default's
// "YYYY-MM-DD HH:MM:SS", a word) reads as the time of reading; it neither
// fails the row nor hides the grant from the listing.
TEST(RegistryTrust, StoredTimesThatDoNotParseReadAsNow) {
  Granted granted;
  auto& conn = granted.conn;
  auto& dir = granted.dir;
  ASSERT_TRUE(conn->lock()->execute_batch(
      "UPDATE federation_keys SET trusted_at = '2026-03-01 10:00:00', expires_at = 'yesterday' WHERE key_id = 'bob'"));
  const UtcTime before = utc_now();
  auto row = dir->lookup_trust("bob");
  ASSERT_TRUE(row && *row) << (row ? "" : row.error().message);
  EXPECT_GE((*row)->trusted_at, before);
  ASSERT_TRUE((*row)->expires_at.has_value());
  EXPECT_GE(*(*row)->expires_at, before);
  ASSERT_TRUE(conn->lock()->execute_batch("UPDATE federation_keys SET expires_at = NULL WHERE key_id = 'bob'"));
  auto listed = dir->list_trusted_keys(TrustFilter{});
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace orvim::persist::federation
