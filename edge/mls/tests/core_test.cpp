// Known-answer checks of the group library's building blocks against the
// working-group vectors (cipher suites 1 and 3), plus codec edge cases.
#include <gtest/gtest.h>

#include "edge/mls/key_schedule.hpp"
#include "edge/mls/secret_tree.hpp"
#include "edge/mls/suite.hpp"
#include "edge/mls/tls.hpp"
#include "edge/mls/tree_math.hpp"
#include "vectors.hpp"

namespace orvim::mls {
namespace {

using test::at;
using test::hex;
using test::num;
using test::to_vec;

TEST(MlsTls, VarintBoundariesAndMinimalForm) {
  struct Case {
    std::size_t value;
    const char* hex;
  };
  // Covers both ends of the one-, two- and four-byte forms. The top two bits of the first byte
  // give the size and the rest the value: 63 fits the six bits left in one byte, while 64 needs
  // two bytes, 40 40, the first 40 being only the size mark. 16384 in turn moves to four bytes, 80
  // 00 40 00.
  const Case cases[] = {{0, "00"}, {63, "3f"}, {64, "4040"}, {16383, "7fff"}, {16384, "80004000"},
                        {kMaxVarint, "bfffffff"}};
  for (const auto& c : cases) {
    ByteWriter w;
    write_varint(w, c.value);
    EXPECT_EQ(hex_encode(w.bytes()), c.hex);
    ByteReader r(w.bytes());
    std::uint32_t back = 0;
    ASSERT_TRUE(read_varint(r, back));
    EXPECT_EQ(back, c.value);
    EXPECT_TRUE(r.empty());
  }
  // Non-minimal forms, the reserved prefix and truncation are refused and
  // leave the reader where it was.
  for (const char* bad : {"4001", "80000001", "c0", "40", "8000"}) {
    // 4001 and 80000001 both hold 1 in more bytes than it needs, c0 starts with the size bits 11,
    // 40 lacks its second byte and 8000 its last two.
    const Bytes b = *hex_decode(bad);
    ByteReader r(b);
    std::uint32_t v;
    EXPECT_FALSE(read_varint(r, v)) << bad;
    EXPECT_EQ(r.remaining(), b.size());
  }
  ByteWriter too_long;
  // An oversized value is recorded as a failure in the writer, which ok() reports afterwards.
  write_varint(too_long, std::size_t{kMaxVarint} + 1);
  EXPECT_FALSE(too_long.ok());
}

TEST(MlsTls, VectorCannotReadPastItsPrefix) {
  // The leading 03 counts three bytes, so 61 62 63 is the body and 64 stays unread.
  const Bytes b = *hex_decode("0361626364");
  ByteReader r(b);
  Bytes body;
  ASSERT_TRUE(read_opaque(r, body));
  EXPECT_EQ(body, to_bytes("abc"));
  EXPECT_EQ(r.remaining(), 1u);
  const Bytes short_body = *hex_decode("056162");
  ByteReader s(short_body);
  EXPECT_FALSE(read_opaque(s, body));
}

TEST(MlsTreeMath, MatchesVectors) {
  const auto v = test::load_vectors("tree-math.json");
  ASSERT_TRUE(v.is_array());
  for (const auto& t : v.as_array()) {
    const auto n = static_cast<std::uint32_t>(num(t, "n_leaves"));
    EXPECT_EQ(tree_math::node_width(n), num(t, "n_nodes"));
    EXPECT_EQ(tree_math::root(n), num(t, "root"));
    const auto r = tree_math::root(n);
    for (std::uint32_t x = 0; x < tree_math::node_width(n); ++x) {
      // Compares one relation of node x with the vector, where null means that the node has no
      // such relative. The defined argument is the test's own view of that, and the two must
      // agree.
      auto expect = [&](std::string_view key, bool defined, std::uint32_t got) {
        const auto& e = at(t, key).as_array()[x];
        if (e.is_null()) {
          EXPECT_FALSE(defined) << key << " " << x;
        } else {
          EXPECT_TRUE(defined) << key << " " << x;
          // EXPECT_TRUE does not stop the test, so this keeps the placeholder 0 from being
          // compared as if it were a result.
          if (defined) {
            EXPECT_EQ(got, e.to_u64().value()) << key << " " << x;
          }
        }
      };
      // Leaves have no children and the root has no parent or sibling, so the conditionals below
      // avoid calling the functions there. With two leaves, nodes 0 and 2 are leaves and node 1 is
      // the root.
      const bool leaf = tree_math::level(x) == 0;
      expect("left", !leaf, leaf ? 0 : tree_math::left(x));
      expect("right", !leaf, leaf ? 0 : tree_math::right(x));
      expect("parent", x != r, x == r ? 0 : tree_math::parent(x));
      expect("sibling", x != r, x == r ? 0 : tree_math::sibling(x));
    }
  }
}

TEST(MlsCryptoBasics, MatchesVectors) {
  const auto v = test::load_vectors("crypto-basics.json");
  // The returned count is checked at the end. An ASSERT that fails inside the lambda returns from
  // the lambda alone, not from the test.
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {

    const auto& rh = at(t, "ref_hash");
    EXPECT_EQ(cs.ref_hash(at(rh, "label").as_string(), hex(rh, "value")), hex(rh, "out"));

    const auto& ewl = at(t, "expand_with_label");
    auto e = cs.expand_with_label(hex(ewl, "secret"), at(ewl, "label").as_string(), hex(ewl, "context"),
                                  num(ewl, "length"));
    ASSERT_TRUE(e);
    EXPECT_EQ(to_vec(e->view()), hex(ewl, "out"));

    const auto& ds = at(t, "derive_secret");
    auto d = cs.derive_secret(hex(ds, "secret"), at(ds, "label").as_string());
    ASSERT_TRUE(d);
    EXPECT_EQ(to_vec(d->view()), hex(ds, "out"));

    const auto& dts = at(t, "derive_tree_secret");
    auto dt = cs.derive_tree_secret(hex(dts, "secret"), at(dts, "label").as_string(),
                                    static_cast<std::uint32_t>(num(dts, "generation")), num(dts, "length"));
    ASSERT_TRUE(dt);
    EXPECT_EQ(to_vec(dt->view()), hex(dts, "out"));

    // Ed25519 is deterministic, so the signature must match byte for byte.
    const auto& swl = at(t, "sign_with_label");
    const std::string label = at(swl, "label").as_string();
    auto sig = cs.sign_with_label(hex(swl, "priv"), label, hex(swl, "content"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, hex(swl, "signature"));
    EXPECT_TRUE(cs.verify_with_label(hex(swl, "pub"), label, hex(swl, "content"), hex(swl, "signature")));
    EXPECT_FALSE(cs.verify_with_label(hex(swl, "pub"), "other", hex(swl, "content"), hex(swl, "signature")));

    // HPKE: open the vector's ciphertext, then a fresh seal round-trips.
    const auto& enc = at(t, "encrypt_with_label");
    const std::string elabel = at(enc, "label").as_string();
    auto pt = cs.decrypt_with_label(hex(enc, "priv"), elabel, hex(enc, "context"), hex(enc, "kem_output"),
                                    hex(enc, "ciphertext"));
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, hex(enc, "plaintext"));
    // Sealing draws fresh randomness, so its ciphertext cannot be compared with the vector;
    // opening it again is the check instead.
    auto sealed = cs.encrypt_with_label(hex(enc, "pub"), elabel, hex(enc, "context"), hex(enc, "plaintext"));
    ASSERT_TRUE(sealed);
    auto back = cs.decrypt_with_label(hex(enc, "priv"), elabel, hex(enc, "context"), sealed->kem_output,
                                      sealed->ciphertext);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, hex(enc, "plaintext"));
    // Only the context differs from the first, successful call, which shows that opening depends
    // on it: decrypt_with_label feeds it into the HPKE info.
    EXPECT_FALSE(cs.decrypt_with_label(hex(enc, "priv"), elabel, Bytes{1}, hex(enc, "kem_output"),
                                       hex(enc, "ciphertext")));
  });
  // Without this count, a file in which no entry matched a known suite would pass with nothing
  // checked.
  EXPECT_EQ(checked, 2);
}

TEST(MlsSecretTree, MatchesVectors) {
  const auto v = test::load_vectors("secret-tree.json");
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {
    const auto& sd = at(t, "sender_data");
    auto kn = sender_data_key_nonce(cs, hex(sd, "sender_data_secret"), hex(sd, "ciphertext"));
    ASSERT_TRUE(kn);
    EXPECT_EQ(to_vec(kn->first.view()), hex(sd, "key"));
    EXPECT_EQ(to_vec(kn->second.view()), hex(sd, "nonce"));

    const auto& leaves = at(t, "leaves").as_array();
    // One tree serves all leaves in turn, so leaf 0 starts from the root and later leaves start
    // from nodes that earlier ones left behind, covering both ways into init_leaf.
    SecretTree tree(cs, hex(t, "encryption_secret"), static_cast<std::uint32_t>(leaves.size()));
    for (std::uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
      for (const auto& g : leaves[leaf].as_array()) {
        // The ratchet only moves forward, so the listed generations must rise within a leaf; a gap
        // between them runs the skipping loop in key_nonce.
        const auto gen = static_cast<std::uint32_t>(num(g, "generation"));
        auto hs = tree.key_nonce(leaf, RatchetType::Handshake, gen);
        auto app = tree.key_nonce(leaf, RatchetType::Application, gen);
        ASSERT_TRUE(hs && app);
        EXPECT_EQ(to_vec(hs->key.view()), hex(g, "handshake_key"));
        EXPECT_EQ(to_vec(hs->nonce.view()), hex(g, "handshake_nonce"));
        EXPECT_EQ(to_vec(app->key.view()), hex(g, "application_key"));
        EXPECT_EQ(to_vec(app->nonce.view()), hex(g, "application_nonce"));
        // A used generation is gone for good.
        EXPECT_FALSE(tree.key_nonce(leaf, RatchetType::Application, gen));
      }
    }
  });
  EXPECT_EQ(checked, 6);
}

TEST(MlsKeySchedule, MatchesVectors) {
  const auto v = test::load_vectors("key-schedule.json");
  const int checked = test::for_each_suite(v, [&](const CipherSuite& cs, const json::Value& t) {
    SecretBytes init{ByteSpan(hex(t, "initial_init_secret"))};
    std::uint64_t epoch = 0;
    // Epochs must run in the listed order, because the init_secret of one feeds the joiner secret
    // of the next; a wrong value would carry into the epochs after it.
    for (const auto& e : at(t, "epochs").as_array()) {
      GroupContext gc;
      gc.cipher_suite = cs.id;
      gc.group_id = hex(t, "group_id");
      gc.epoch = epoch++;
      gc.tree_hash = hex(e, "tree_hash");
      gc.confirmed_transcript_hash = hex(e, "confirmed_transcript_hash");
      const Bytes gcb = gc.encode();
      EXPECT_EQ(gcb, hex(e, "group_context"));
      ByteReader r(gcb);
      GroupContext back;
      ASSERT_TRUE(GroupContext::read(r, back) && r.empty());
      // Encoding the parsed context again and comparing bytes shows that reading lost no encoded
      // field.
      EXPECT_EQ(back.encode(), gcb);

      auto joiner = joiner_secret_from(cs, init.view(), hex(e, "commit_secret"), gcb);
      ASSERT_TRUE(joiner);
      EXPECT_EQ(to_vec(joiner->view()), hex(e, "joiner_secret"));
      auto s = epoch_secrets_from_joiner(cs, joiner->view(), hex(e, "psk_secret"), gcb);
      ASSERT_TRUE(s);
      // Each vector key is paired with the field it checks, so one loop covers all ten secrets and
      // names the one that differs. The pointers refer into s, which must outlive the table.
      const std::pair<const char*, const SecretBytes*> outs[] = {
          {"welcome_secret", &s->welcome_secret},     {"sender_data_secret", &s->sender_data_secret},
          {"encryption_secret", &s->encryption_secret}, {"exporter_secret", &s->exporter_secret},
          {"external_secret", &s->external_secret},   {"confirmation_key", &s->confirmation_key},
          {"membership_key", &s->membership_key},     {"resumption_psk", &s->resumption_psk},
          {"epoch_authenticator", &s->epoch_authenticator}, {"init_secret", &s->init_secret}};
      for (const auto& [name, value] : outs) EXPECT_EQ(to_vec(value->view()), hex(e, name)) << name;

      // The external secret seeds a KEM key pair, whose public half is compared with the vector.
      auto ext = kem_derive_key_pair(cs.hpke.kem, s->external_secret.view());
      ASSERT_TRUE(ext);
      EXPECT_EQ(ext->public_key, hex(e, "external_pub"));

      const auto& x = at(e, "exporter");
      // The vectors' exporter label is the text as written, not hex to decode.
      auto out = mls_export(cs, s->exporter_secret.view(), as_bytes(at(x, "label").as_string()), hex(x, "context"), num(x, "length"));
      ASSERT_TRUE(out);
      EXPECT_EQ(to_vec(out->view()), hex(x, "secret"));
      init = s->init_secret;
    }
  });
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace orvim::mls
