// The deny-list as the edge reads it, and a witness-epoch read that fails
// reporting the failure instead of "no epoch".
#include <gtest/gtest.h>

#include "persist/directory_registry/blackhole_match.hpp"
#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation {
namespace {

TEST(RegistryPeers, BlackholeRuleMatchesOnlyItsIdentityWhileInForce) {
  const UtcTime now = testing::t0();
  BlackholeRecord perm{Bytes(16, 1), std::nullopt, std::nullopt, now, 0, ""};
  BlackholeRecord ends{Bytes(16, 2), UtcTime{now.seconds + 60, 0}, std::nullopt, now, 0, ""};
  BlackholeRecord ended{Bytes(16, 3), now, std::nullopt, now, 0, ""};
  const std::vector<BlackholeRecord> rules = {perm, ends, ended};
  struct Case {
    Bytes hash;
    UtcTime at;
    const BlackholeRecord* want;
  } cases[] = {
      {Bytes(16, 1), UtcTime{now.seconds + 1'000'000, 0}, &rules[0]},  // permanent
      {Bytes(16, 2), UtcTime{now.seconds + 59, 0}, &rules[1]},
      {Bytes(16, 2), UtcTime{now.seconds + 60, 0}, nullptr},  // until reached
      {Bytes(16, 3), now, nullptr},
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

}  // namespace
}  // namespace orvim::persist::federation
