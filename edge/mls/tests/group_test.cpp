// A group driven through its life: adds with Welcomes, removes, commits by
// different members, application messages, for both key encapsulations.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/codec.hpp"
#include "edge/mls/framing.hpp"
#include "edge/mls/group.hpp"
#include "orvim-crypto/ed25519.hpp"

namespace orvim::mls {
namespace {

SecretBytes seed() { return *crypto::ed25519_generate_seed(); }

struct Harness {
  CipherSuite cs;
  std::vector<std::unique_ptr<Group>> members;  // null once removed

  explicit Harness(std::uint16_t suite) : cs(*CipherSuite::from_id(suite)) {
    auto g = Group::create(cs, to_bytes("group"), to_bytes("m0"), seed());
    EXPECT_TRUE(g.has_value());
    members.push_back(std::make_unique<Group>(std::move(*g)));
  }

  // committer adds `n_add` new members and removes `removes`; everyone else
  // processes the commit and the new members join.
  void step(std::size_t committer, int n_add, const std::vector<std::size_t>& removes) {
    std::vector<KeyPackageBundle> bundles;
    std::vector<KeyPackage> kps;
    for (int i = 0; i < n_add; ++i) {
      auto b = make_key_package(cs, to_bytes("m" + std::to_string(members.size() + i)), seed());
      ASSERT_TRUE(b);
      kps.push_back(b->key_package);
      bundles.push_back(std::move(*b));
    }
    std::vector<std::uint32_t> leaves;
    for (auto r : removes) leaves.push_back(members[r]->own_leaf());
    auto out = members[committer]->commit(kps, leaves);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(members[committer]->merge_pending_commit());
    auto msg = MlsMessage::decode(out->commit);
    ASSERT_TRUE(msg);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i == committer || !members[i]) continue;
      auto p = members[i]->process(*msg);
      ASSERT_TRUE(p) << i << ": " << p.error().message;
      EXPECT_EQ(p->content_type, ContentType::Commit);
      ASSERT_TRUE(members[i]->merge_staged_commit(std::move(*p)));
    }
    for (auto r : removes) {
      EXPECT_FALSE(members[r]->active());
      EXPECT_FALSE(members[r]->export_secret(to_bytes("x"), {}, 32));
      members[r].reset();
    }
    ASSERT_EQ(out->welcome.has_value(), n_add > 0);
    for (auto& b : bundles) {
      auto w = MlsMessage::decode(*out->welcome);
      ASSERT_TRUE(w);
      auto g = Group::join(std::get<Welcome>(w->body), b);
      ASSERT_TRUE(g) << g.error().message;
      members.push_back(std::make_unique<Group>(std::move(*g)));
    }
    expect_agreement();
  }

  void expect_agreement() {
    std::optional<std::string> key;
    std::optional<std::uint64_t> epoch;
    for (const auto& m : members) {
      if (!m) continue;
      auto k = m->export_secret(to_bytes("label"), {}, 32);
      ASSERT_TRUE(k);
      const std::string h = hex_encode(k->view());
      if (!key) key = h, epoch = m->epoch();
      EXPECT_EQ(h, *key);
      EXPECT_EQ(m->epoch(), *epoch);
      EXPECT_EQ(m->tree().tree_hash(cs), members[first_live()]->tree().tree_hash(cs));
    }
  }
  std::size_t first_live() const {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i]) return i;
    }
    return 0;
  }
};

class MlsGroup : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(MlsGroup, MembersAgreeThroughAddsRemovesAndCommitsByOthers) {
  Harness h(GetParam());
  h.step(0, 3, {});       // 4 members, epoch 1
  h.step(2, 0, {1});      // a joiner commits a removal
  h.step(3, 2, {0});      // adds and a remove in one commit; the creator leaves
  h.step(4, 1, {2, 3});   // a joiner of the last epoch commits
  EXPECT_EQ(h.members[4]->epoch(), 4u);
  EXPECT_EQ(h.members[4]->tree().occupied_leaves(), 3u);

  // An application message reaches every other member but not its sender.
  auto app = h.members[4]->protect_application(to_bytes("hello"));
  ASSERT_TRUE(app);
  auto msg = MlsMessage::decode(*app);
  ASSERT_TRUE(msg);
  for (std::size_t i : {5, 6}) {
    auto p = h.members[i]->process(*msg);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->content_type, ContentType::Application);
    EXPECT_EQ(p->application_data, to_bytes("hello"));
    // Replaying the same message is refused: its generation is used up.
    EXPECT_FALSE(h.members[i]->process(*msg));
  }
}

TEST_P(MlsGroup, FailedOrForeignCommitsChangeNothing) {
  Harness h(GetParam());
  h.step(0, 2, {});
  auto out = h.members[1]->commit({}, {h.members[2]->own_leaf()});
  ASSERT_TRUE(out);
  auto msg = MlsMessage::decode(out->commit);
  ASSERT_TRUE(msg);
  // A flipped ciphertext byte fails authentication and leaves the epoch.
  auto bad = *msg;
  std::get<PrivateMessage>(bad.body).ciphertext[5] ^= 1;
  EXPECT_FALSE(h.members[0]->process(bad));
  EXPECT_EQ(h.members[0]->epoch(), 1u);
  // The committer cannot process its own commit.
  ASSERT_TRUE(h.members[1]->merge_pending_commit());
  EXPECT_FALSE(h.members[1]->process(*msg));
  // Self-removal and removal of an empty leaf are refused before anything changes.
  EXPECT_FALSE(h.members[0]->commit({}, {h.members[0]->own_leaf()}));
  EXPECT_FALSE(h.members[0]->commit({}, {7}));
  EXPECT_FALSE(h.members[0]->has_pending_commit());
}

// A member that signs a commit whose path leaf carries another identity is
// refused, even though every signature on it is its own and valid.
TEST_P(MlsGroup, CommitterCannotTakeAnotherIdentity) {
  Harness h(GetParam());
  h.step(0, 2, {});
  Group& a = *h.members[1];
  Group& b = *h.members[2];
  auto out = a.commit({}, {});
  ASSERT_TRUE(out);
  auto msg = MlsMessage::decode(out->commit);
  ASSERT_TRUE(msg);
  const GroupState& bs = b.state();
  SecretTree peek = *bs.secret_tree;
  auto ac = decrypt_private(EpochKeys{h.cs, peek, bs.sender_data_secret.view()}, std::get<PrivateMessage>(msg->body));
  ASSERT_TRUE(ac);

  LeafNode& leaf = ac->content.commit.path->leaf_node;
  leaf.credential.identity = to_bytes("m0");
  ByteWriter tbs;
  leaf.write_tbs(tbs, bs.context.group_id, a.own_leaf());
  leaf.signature = *h.cs.sign_with_label(a.state().signature_private.view(), "LeafNodeTBS", tbs.bytes());
  const Bytes content_tbs = framed_content_tbs(WireFormat::PrivateMessage, ac->content, bs.context.encode());
  ac->signature = *h.cs.sign_with_label(a.state().signature_private.view(), "FramedContentTBS", content_tbs);
  SecretTree seal = *bs.secret_tree;
  auto forged = encrypt_private(EpochKeys{h.cs, seal, bs.sender_data_secret.view()}, *ac, a.own_leaf());
  ASSERT_TRUE(forged);
  auto r = b.process(MlsMessage{WireFormat::PrivateMessage, std::move(*forged)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update path leaf changes the committer's identity");
  EXPECT_EQ(b.epoch(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsGroup, ::testing::Values(kSuiteX25519ChaCha, kSuiteXWingChaCha));

}  // namespace
}  // namespace orvim::mls
