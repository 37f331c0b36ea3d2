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

}  // namespace
}  // namespace orvim::persist::federation
