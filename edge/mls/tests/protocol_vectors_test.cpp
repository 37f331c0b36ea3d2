// Working-group vectors for the protocol layers: message protection,
// transcript hashes, Welcome, tree operations and TreeKEM (suites 1 and 3).
#include <gtest/gtest.h>

#include "edge/mls/framing.hpp"
#include "edge/mls/group.hpp"
#include "edge/mls/treekem.hpp"
#include "edge/mls/tree_math.hpp"
#include "vectors.hpp"

namespace orvim::mls {
namespace {

using test::at;
using test::hex;
using test::num;
using test::to_vec;

// A nullopt result means the bytes could not be used as a tree, so callers assert on it before
// dereferencing.
std::optional<RatchetTree> tree_from(ByteSpan b) {
  std::vector<TreeNode> nodes;
  if (!decode_all_tree(b, nodes)) return std::nullopt;
  return RatchetTree::from_nodes(std::move(nodes));
}

// Each case opens the vector's private message, checks its content and signature, then sends the
// same content through this library's own encryption and decryption.
TEST(MlsVectors, MessageProtection) {
  const auto v = test::load_vectors("message-protection.json");
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {
    // The context feeds only the signature check below, as decryption takes just the epoch keys. A
    // wrong epoch or tree hash here would therefore surface as a bad signature.
    GroupContext gc;
    gc.cipher_suite = cs.id;
    gc.group_id = hex(t, "group_id");
    gc.epoch = num(t, "epoch");
    gc.tree_hash = hex(t, "tree_hash");
    gc.confirmed_transcript_hash = hex(t, "confirmed_transcript_hash");
    const Bytes sds = hex(t, "sender_data_secret");
    // The commit vector carries proposal types this library does not take
    // by value, so proposals and application data are checked.
    for (const char* kind : {"proposal", "application"}) {
      SCOPED_TRACE(kind);
      SecretTree st(cs, hex(t, "encryption_secret"), 2);
      auto msg = MlsMessage::decode(hex(t, std::string(kind) + "_priv"));
      // A failed ASSERT returns from the lambda only, so later cases still run. This one is
      // counted all the same, because for_each_suite increments before the call.
      ASSERT_TRUE(msg);
      auto ac = decrypt_private(EpochKeys{cs, st, sds}, std::get<PrivateMessage>(msg->body));
      ASSERT_TRUE(ac) << ac.error().message;
      ByteWriter body;
      if (ac->content.content_type == ContentType::Application) {
        body.write_bytes(ac->content.application_data);  // the vector holds the bare data
      } else {
        ac->content.write_body(body);
      }
      EXPECT_EQ(hex_encode(body.bytes()), hex_encode(hex(t, kind)));
      const Bytes tbs = framed_content_tbs(WireFormat::PrivateMessage, ac->content, gc.encode());
      EXPECT_TRUE(cs.verify_with_label(hex(t, "signature_pub"), "FramedContentTBS", tbs, ac->signature));

      // Our own protection of the same content opens with a fresh tree.
      SecretTree mine(cs, hex(t, "encryption_secret"), 2);
      auto pm = encrypt_private(EpochKeys{cs, mine, sds}, *ac, 1);
      ASSERT_TRUE(pm);
      // Sender and receiver each build a tree from the encryption secret, as two members would.
      // Message keys are meant for one use, so sharing a tree would tie the result to keys already
      // spent.
      SecretTree theirs(cs, hex(t, "encryption_secret"), 2);
      auto back = decrypt_private(EpochKeys{cs, theirs, sds}, *pm);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->signature, ac->signature);
    }
  });
  // The exact count guards against an empty run: if no case matched an implemented suite, the
  // lambda would never execute and nothing else would fail.
  EXPECT_EQ(checked, 2);
}

TEST(MlsVectors, TranscriptHashes) {
  const auto v = test::load_vectors("transcript-hashes.json");
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {
    // AuthenticatedContent of a commit ends with the confirmation tag<V>;
    // everything before it is the confirmed-transcript input.
    const Bytes ac = hex(t, "authenticated_content");
    // This must come before the subtractions below, which are unsigned and would wrap on short
    // input. With a 32-byte hash, the last 32 bytes are the tag, the byte before them is its
    // length prefix, and the input is all but the last 33 bytes.
    ASSERT_GT(ac.size(), cs.nh() + 1);
    const ByteSpan input = ByteSpan(ac).first(ac.size() - cs.nh() - 1);
    const ByteSpan tag = ByteSpan(ac).last(cs.nh());
    ASSERT_EQ(ac[ac.size() - cs.nh() - 1], cs.nh());
    // The three values form a chain: the confirmed hash is what the tag authenticates, and hash
    // and tag together give the next interim hash. The later steps use the value computed here, so
    // an error in it fails them too.
    const Bytes confirmed = confirmed_transcript_hash(cs, hex(t, "interim_transcript_hash_before"), input);
    EXPECT_EQ(confirmed, hex(t, "confirmed_transcript_hash_after"));
    EXPECT_EQ(confirmation_tag(cs, hex(t, "confirmation_key"), confirmed), to_vec(tag));
    EXPECT_EQ(interim_transcript_hash(cs, confirmed, tag), hex(t, "interim_transcript_hash_after"));
  });
  EXPECT_EQ(checked, 2);
}

TEST(MlsVectors, Welcome) {
  const auto v = test::load_vectors("welcome.json");
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {
    auto kp_msg = MlsMessage::decode(hex(t, "key_package"));
    auto w_msg = MlsMessage::decode(hex(t, "welcome"));
    ASSERT_TRUE(kp_msg && w_msg);
    // This refers into kp_msg, which has to outlive its uses here.
    const auto& kp = std::get<KeyPackage>(kp_msg->body);
    const SecretBytes init{ByteSpan(hex(t, "init_priv"))};
    auto opened = open_welcome(std::get<Welcome>(w_msg->body), kp, init);
    ASSERT_TRUE(opened) << opened.error().message;
    // The test checks the signature itself, with the signer key from the vector, over the
    // GroupInfo fields as write_tbs encodes them.
    ByteWriter tbs;
    opened->group_info.write_tbs(tbs);
    EXPECT_TRUE(cs.verify_with_label(hex(t, "signer_pub"), "GroupInfoTBS", tbs.bytes(), opened->group_info.signature));
    // Re-encoding reproduces the Welcome byte for byte.
    EXPECT_EQ(hex_encode(w_msg->encode()), hex_encode(hex(t, "welcome")));
    // A different init key cannot open it.
    const SecretBytes wrong(Bytes(32, 7));
    // Both suites use X25519, where any 32 bytes form a usable private key, so the refusal comes
    // from the key being wrong and not from its length.
    EXPECT_FALSE(open_welcome(std::get<Welcome>(w_msg->body), kp, wrong));
  });
  EXPECT_EQ(checked, 2);
}

TEST(MlsVectors, TreeOperations) {
  const auto v = test::load_vectors("tree-operations.json");
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {
    auto tree = tree_from(hex(t, "tree_before"));
    ASSERT_TRUE(tree);
    // Checking the starting hash first separates a decoding or hashing error from an error in the
    // operation itself.
    EXPECT_EQ(tree->tree_hash(cs), hex(t, "tree_hash_before"));
    Proposal p;
    ASSERT_TRUE(decode_all(hex(t, "proposal"), p));
    // Only an Update needs the sender, since it replaces the sender's own leaf. A Remove names its
    // target and an Add leaves the position to the tree.
    const auto sender = static_cast<std::uint32_t>(num(t, "proposal_sender"));
    switch (p.type) {
      case ProposalType::Add: tree->add_leaf(p.add.leaf_node); break;
      case ProposalType::Remove: tree->remove_leaf(p.remove); break;
      case ProposalType::Update:
        tree->set_leaf(sender, p.update);
        // The keys above the leaf belong to the state before the update, so those nodes are
        // blanked. Replacing the leaf alone would not give the expected hash.
        tree->blank_direct_path(sender);
        break;
    }
    EXPECT_EQ(tree->tree_hash(cs), hex(t, "tree_hash_after"));
    ByteWriter w;
    write_ratchet_tree(w, tree->nodes());
    EXPECT_EQ(hex_encode(w.bytes()), hex_encode(hex(t, "tree_after")));
  });
  EXPECT_EQ(checked, 5);
}

// Each update path is installed as a receiver would do it, and then every other listed member must
// recover its secrets from it.
TEST(MlsVectors, TreeKem) {
  const auto v = test::load_vectors("treekem.json");
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {
    const auto base = tree_from(hex(t, "ratchet_tree"));
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->parent_hashes_valid(cs));
    const Bytes group_id = hex(t, "group_id");

    for (const auto& up : at(t, "update_paths").as_array()) {
      const auto sender = static_cast<std::uint32_t>(num(up, "sender"));
      UpdatePath path;
      ASSERT_TRUE(decode_all(hex(up, "update_path"), path));
      // The update paths are alternatives from the same starting tree, not a sequence, so each
      // works on its own copy.
      RatchetTree tree = *base;
      const auto fdp = tree.filtered_direct_path(sender);
      // install_path indexes the keys by position in fdp, so equal lengths are its precondition.
      ASSERT_EQ(fdp.size(), path.nodes.size());
      std::vector<Bytes> pubs;
      for (const auto& n : path.nodes) pubs.push_back(n.encryption_key);
      EXPECT_EQ(install_path(cs, tree, sender, fdp, pubs), path.leaf_node.parent_hash);
      // The leaf goes in before any tree hash is taken, because the hash covers it.
      tree.set_leaf(sender, path.leaf_node);
      EXPECT_EQ(hex_encode(tree.tree_hash(cs)), hex_encode(hex(up, "tree_hash_after")));
      EXPECT_TRUE(tree.parent_hashes_valid(cs));
      GroupContext gc;
      gc.cipher_suite = cs.id;
      gc.group_id = group_id;
      gc.epoch = num(t, "epoch");
      // Path secrets are encrypted under the context of the updated tree. The hash from before the
      // path would make every decryption below fail.
      gc.tree_hash = tree.tree_hash(cs);
      gc.confirmed_transcript_hash = hex(t, "confirmed_transcript_hash");
      // The outer index follows the filtered direct path and the inner one the order of the copath
      // resolution, which is how receive_path pairs ciphertexts with nodes.
      std::vector<std::vector<std::pair<Bytes, Bytes>>> cts;
      for (const auto& n : path.nodes) {
        auto& c = cts.emplace_back();
        for (const auto& e : n.encrypted_path_secret) c.emplace_back(e.kem_output, e.ciphertext);
      }
      const auto& expected = at(up, "path_secrets").as_array();
      for (const auto& lp : at(t, "leaves_private").as_array()) {
        const auto leaf = static_cast<std::uint32_t>(num(lp, "index"));
        // The sender is in no copath subtree of its own path, so no ciphertext is addressed to it.
        if (leaf == sender) continue;
        std::map<std::uint32_t, SecretBytes> privs;
        // Private keys are filed by node index, not leaf index: leaf 3 is node 6.
        privs[tree_math::leaf_node(leaf)] = SecretBytes(ByteSpan(hex(lp, "encryption_priv")));
        for (const auto& ps : at(lp, "path_secrets").as_array()) {
          const auto node = static_cast<std::uint32_t>(num(ps, "node"));
          if (tree.blank(node)) continue;  // replaced by the path
          auto kp = node_key_pair(cs, hex(ps, "path_secret"));
          ASSERT_TRUE(kp);
          // Keeps only keys the tree still holds. A node on the sender's path now has a new public
          // key, so the member's older key for it drops out.
          if (kp->public_key == tree.encryption_key(node)) privs[node] = std::move(kp->private_key);
        }
        // The empty list says that no leaves were added, so the resolutions are used in full.
        auto got = receive_path(cs, tree, sender, cts, {}, privs, gc.encode());
        ASSERT_TRUE(got) << "leaf " << leaf << ": " << got.error().message;
        EXPECT_EQ(hex_encode(got->path_secret.view()), expected[leaf].as_string()) << leaf;
        // Members enter the path at different heights but must all arrive at the same commit
        // secret.
        EXPECT_EQ(hex_encode(got->commit_secret.view()), at(up, "commit_secret").as_string());
      }
    }
  });
  // This counts vector cases, not the update paths within them.
  EXPECT_EQ(checked, 22);
}

}  // namespace
}  // namespace orvim::mls
