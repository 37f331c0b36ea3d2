// Trust grants on SQLite: a revocation that ends a live grant records who
// revoked it; one that changes nothing records nothing.
#include <gtest/gtest.h>

#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::Signer;

TEST(RegistryTrust, RevocationRecordsTheRevoker) {
  auto dir = testing::open_directory();
  const Signer root("root", 1), bob("bob", 2);
  ASSERT_TRUE(dir->put_public_key(testing::key_record(root, "steward", root)));
  ASSERT_TRUE(dir->put_public_key(testing::key_record(bob, "agent", root)));
  TrustGrant g;
  g.key = "bob";
  g.trusted_by = "root";
  ASSERT_TRUE(dir->grant_trust(g));
  ASSERT_TRUE(dir->revoke_trust("bob", "auditor-7"));
  ASSERT_TRUE(dir->revoke_trust("bob", "someone-else"));  // already ended: nothing recorded
  auto events = dir->list_hard_case_events("trust_revoked", std::nullopt);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].target_key_id, std::optional<std::string>("bob"));
  EXPECT_EQ((*events)[0].subject_key_id, std::optional<std::string>("auditor-7"));
  auto row = dir->lookup_trust("bob");
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE((*row)->expires_at);
  TrustFilter live;
  auto listed = dir->list_trusted_keys(live);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// The update and its event are one write: when the event cannot be stored,
// the grant is still live and nothing was recorded.
TEST(RegistryTrust, RevocationWhoseEventFailsChangesNothing) {
  auto conn = testing::open_store();
  auto dir = testing::open_directory(conn);
  const Signer root("root", 1), bob("bob", 2);
  ASSERT_TRUE(dir->put_public_key(testing::key_record(root, "steward", root)));
  ASSERT_TRUE(dir->put_public_key(testing::key_record(bob, "agent", root)));
  TrustGrant g;
  g.key = "bob";
  g.trusted_by = "root";
  ASSERT_TRUE(dir->grant_trust(g));
  ASSERT_TRUE(conn->lock()->execute_batch(
      "CREATE TEMP TRIGGER refuse_events BEFORE INSERT ON hard_case_events BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = dir->revoke_trust("bob", "auditor-7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "federation_backend");
  auto row = dir->lookup_trust("bob");
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->expires_at);
  EXPECT_EQ(dir->list_trusted_keys(TrustFilter{})->size(), 1u);
}

}  // namespace
}  // namespace orvim::persist::federation
