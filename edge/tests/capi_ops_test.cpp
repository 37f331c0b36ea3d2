// The exported operations over a running edge (its own SQLite store, the
// loopback transport), called through their C symbols as a foreign host
// would: results in their buffer forms, refusals as statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "edge/capi/edge_slot.hpp"
#include "edge/capi/frame.hpp"
#include "edge/capi/ops_support.hpp"
#include "edge/capi/orvim.h"
#include "edge/tests/capi_support.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/error.hpp"

namespace orvim::edge::capi {
namespace {

using testing::identity_of;
using testing::Signers;
using testing::TempDir;

using namespace ffi_testing;

// Encodes a text as it stands inside a record: a big-endian 32-bit length in bytes, then the bytes
// without a terminator, so "up" becomes 0 0 0 2 'u' 'p'. A text that is an argument of its own is
// passed without this prefix.
ByteVec text_form(std::string_view s) {
  ByteVec v = be32(static_cast<std::uint32_t>(s.size()), s.size());
  for (char c : s) v.push_back(static_cast<std::uint8_t>(c));
  return v;
}
// Turns a whole encoded result into a string so that a test can search it for a fragment. The zero
// bytes of the binary fields stay in, as the length comes from the iterators.
std::string text_of(const ByteVec& v) { return std::string(v.begin(), v.end()); }
// A handle is the 64-bit id, highest byte first, followed by the kind as a text. Id 9 with
// "loopback" takes 8 + 4 + 8 = 20 bytes.
ByteVec handle_form(std::uint64_t id, std::string_view kind) {
  ByteVec v;
  for (int i = 7; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  auto k = text_form(kind);
  v.insert(v.end(), k.begin(), k.end());
  return v;
}

// The directory's key source, except that the accord holders are a fixed
// list (admitting an accord holder needs hardware evidence).
class HoldersKeySource final : public VerifyKeySource {
 public:
  // Shares ownership of the real source, because the edge keeps using this wrapper after SetUp has
  // returned. Everything except the holder list is forwarded to it unchanged.
  HoldersKeySource(std::shared_ptr<VerifyKeySource> inner, std::vector<AccordHolder> holders)
      : inner_(std::move(inner)), holders_(std::move(holders)) {}
  Result<persist::verify::HybridOutcome, persist::verify::HybridVerifyError> verify_hybrid_via_directory(
      ByteSpan canonical, std::string_view id, std::string_view sig, std::optional<std::string_view> pqc,
      const persist::verify::HybridPolicy& policy, std::optional<persist::verify::Duration> age) override {
    return inner_->verify_hybrid_via_directory(canonical, id, sig, pqc, policy, age);
  }
  // Answers from the fixed list without asking the directory, so the number of listed peers does
  // not depend on what a test stores there.
  Result<std::vector<AccordHolder>, VerifyFailure> list_accord_holders() override { return holders_; }
  Result<std::optional<std::array<std::uint8_t, 32>>, VerifyFailure> lookup_public_key(std::string_view id) override {
    return inner_->lookup_public_key(id);
  }
  Result<void, VerifyFailure> check_key_usable(std::string_view id, UtcTime now) override {
    return inner_->check_key_usable(id, now);
  }

 private:
  std::shared_ptr<VerifyKeySource> inner_;
  std::vector<AccordHolder> holders_;
};

// The members are destroyed in reverse order, so the edge reference goes first, then the transport
// and the node store, and the temporary directory last. Moving tmp_ further down would remove the
// directory while the store is still open.
class CapiOps : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::open_node_store(tmp_.file("a.db"), s_);
    auto hub = std::make_shared<testing::LoopbackHub>();
    transport_ = std::make_shared<testing::LoopbackTransport>(hub, s_.a.key_id);
    AccordHolder holder{s_.b.key_id, "ref", {}};
    holder.pubkey_ed25519.fill(7);
    id_ = identity_of(s_.a, 2);
    // Signer b plays two parts: it is the one accord holder that peer_list returns, and the one
    // canonical bootstrap peer that a hard removal must refuse. The edge is built but not started;
    // a test that needs it listening starts it itself.
    auto built = Edge::build(EdgeBuilder()
                                 .with_directory(std::make_shared<HoldersKeySource>(
                                     make_directory_key_source(node_.dir), std::vector<AccordHolder>{holder}))
                                 .with_federation_directory(node_.dir)
                                 .with_outbound_queue(node_.queue)
                                 .with_local_signer(id_)
                                 .with_canonical_bootstrap_peers({s_.b.key_id})
                                 .with_transport(transport_));
    ASSERT_TRUE(built.has_value()) << built.error();
    edge_ = *built;
    // The slot holds only a weak reference, so edge_ is what keeps the edge available for the
    // whole test.
    install_edge_slot(edge_);
  }

  TempDir tmp_;
  Signers s_;
  testing::Node node_;
  std::shared_ptr<testing::LoopbackTransport> transport_;
  std::shared_ptr<const EdgeIdentity> id_;
  std::shared_ptr<Edge> edge_;
  OrvimCallStatus st_ = fresh();
};

// No edge has to be removed first: the slot does not own one, so edges from finished fixtures have
// expired. The version is the one result here that needs no edge.
TEST(CapiOpsNoEdge, RefusalsBeforeStartUp) {
  // Whatever an earlier test installed is gone by now.
  OrvimCallStatus st = fresh();
  EXPECT_EQ(take_text(orvim_edge_op_crate_version(&st)), "7.0.7");
  EXPECT_EQ(st.code, ORVIM_CALL_SUCCESS);
  orvim_edge_op_identity_hash(&st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);
  orvim_edge_op_recent_errors(10, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);
  orvim_edge_op_transport_list(&st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);
  orvim_edge_op_current_ratchet_id(&st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);
  orvim_edge_op_last_rotation_at(&st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);

  // The refused operations read their arguments, then refuse, edge or not.
  orvim_edge_op_transport_enable(buf(handle_form(0, "mesh")), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_IMPLEMENTED);
  orvim_edge_op_transport_disable(buf(handle_form(0, "mesh")), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_IMPLEMENTED);
  // A complete handle of 8 + 4 + 4 = 16 bytes plus one more. The arguments are decoded before the
  // refusal, so the caller hears about the stray byte and not about the missing implementation.
  ByteVec stray = handle_form(0, "mesh");
  stray.push_back(9);
  orvim_edge_op_transport_disable(buf(stray), &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'handle':\njunk data left in buffer after lifting (count: 1)");
  // The handle is valid and the flag is 2, where a Boolean takes 0 or 1. The message names drain,
  // which shows that the handle was read without complaint.
  orvim_edge_op_transport_remove(buf(handle_form(0, "mesh")), 2, &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'drain':\nunexpected byte for Boolean");
  orvim_edge_op_transport_remove(buf(handle_form(0, "mesh")), 1, &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_IMPLEMENTED);
  // The first text is complete ("a", length 1), so the failure comes from the next field: its
  // 4-byte length finds no bytes left.
  orvim_edge_op_transport_add(buf(ByteVec{0, 0, 0, 1, 'a'}), &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'spec':\nnot enough bytes remaining in buffer (0 < 4)");
  // A seven-byte handle, and a malformed or non-UTF-8 text argument: statuses, never a crash.
  orvim_edge_op_transport_health(buf(ByteVec(7, 0)), &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'handle':\nnot enough bytes remaining in buffer (7 < 8)");
  // The fields are capacity 0, length 5 and a null pointer. The length alone makes it invalid, and
  // the message differs from the one that free gives for a non-zero capacity.
  orvim_edge_op_peer_probe(OrvimByteBuffer{0, 5, nullptr}, 10, &st);
  EXPECT_EQ(failure(st),
            "Failed to convert arg 'key_id':\nbuffer has a null data pointer but a non-zero length");
  // A text argument of its own fills the whole buffer without a length prefix, so 'a' is index 0
  // and the bad byte 0xff is index 1.
  orvim_edge_op_peer_get(buf(ByteVec{'a', 0xff}), &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'key_id':\ninvalid utf-8 sequence of 1 bytes from index 1");

  // Link and routing operations read their arguments first, then look for
  // the edge.
  const ByteVec hash = [] {
    // A byte list starts with its 32-bit count, so a 16-byte hash takes 20 bytes in the buffer.
    ByteVec v = be32(16);
    v.insert(v.end(), 16, 7);
    return v;
  }();
  // An operation that returns a number gives 0 along with the error, so only the status tells "no
  // links" from "no edge".
  EXPECT_EQ(orvim_edge_op_link_count(&st), 0u);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);
  orvim_edge_op_routing_transport_id(&st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);
  // All three arguments are well formed here, the lone 0 bytes being absent options, so the
  // missing edge is the only thing left to refuse.
  orvim_edge_op_routing_blackhole_add(buf(hash), buf({0}), buf({0}), &st);
  EXPECT_EQ(variant(st), ORVIM_EDGE_ERROR_NOT_INITIALIZED);
  // The count says 9 but a single byte follows. The list is read byte by byte: the first succeeds
  // and the second fails with "0 < 1", rather than the whole list with "1 < 9".
  orvim_edge_op_link_open(buf({0, 0, 0, 9, 1}), 0, &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'destination_hash':\nnot enough bytes remaining in buffer (0 < 1)");
  // Tag 1 announces a value, and then 2 bytes are left where a 32-bit number needs 4.
  orvim_edge_op_routing_path_table(buf({1, 0, 0}), &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'max_hops':\nnot enough bytes remaining in buffer (2 < 4)");
  orvim_edge_op_link_request(buf(hash), text("p"), buf({0, 0, 0, 1}), 10, &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'data':\nnot enough bytes remaining in buffer (0 < 1)");
  // The data argument is a valid empty list, so the failure can only come from the path. Like
  // every text argument of its own it has no prefix, and '/' is index 0.
  orvim_edge_op_link_request(buf(hash), buf(ByteVec{'/', 0xff}), buf({0, 0, 0, 0}), 10, &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'path':\ninvalid utf-8 sequence of 1 bytes from index 1");
  orvim_edge_op_routing_path_request(buf(hash), buf({3}), &st);
  EXPECT_EQ(failure(st), "Failed to convert arg 'on_interface':\nunexpected tag byte for Option");
}

TEST_F(CapiOps, LinkAndRoutingNeedAReticulumTransport) {
  // This edge runs on the loopback transport only.
  const ByteVec hash = [] {
    ByteVec v = be32(16);
    v.insert(v.end(), 16, 7);
    return v;
  }();
  // The name travels with each call, so a failure in the loop tells which operation it was. Every
  // argument is well formed; otherwise a conversion error would come before the check for the
  // transport.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"link_count", [&] { orvim_edge_op_link_count(&st_); }},
      {"link_list", [&] { orvim_edge_op_link_list(&st_); }},
      {"link_open", [&] { orvim_edge_op_link_open(buf(hash), 0, &st_); }},
      {"link_request", [&] { orvim_edge_op_link_request(buf(hash), text("p"), buf(be32(0)), 0, &st_); }},
      {"link_teardown", [&] { orvim_edge_op_link_teardown(buf(hash), &st_); }},
      {"routing_transport_id", [&] { orvim_edge_op_routing_transport_id(&st_); }},
      {"routing_transport_uptime", [&] { orvim_edge_op_routing_transport_uptime(&st_); }},
      {"routing_path_to", [&] { orvim_edge_op_routing_path_to(buf(hash), &st_); }},
      {"routing_path_table", [&] { orvim_edge_op_routing_path_table(buf({0}), &st_); }},
      {"routing_path_drop", [&] { orvim_edge_op_routing_path_drop(buf(hash), &st_); }},
      {"routing_path_drop_via", [&] { orvim_edge_op_routing_path_drop_via(buf(hash), &st_); }},
      {"routing_path_request", [&] { orvim_edge_op_routing_path_request(buf(hash), buf({0}), &st_); }},
      {"routing_rate_table", [&] { orvim_edge_op_routing_rate_table(&st_); }},
      {"routing_announce_table", [&] { orvim_edge_op_routing_announce_table(&st_); }},
      {"routing_reverse_table", [&] { orvim_edge_op_routing_reverse_table(&st_); }},
      {"routing_tunnels", [&] { orvim_edge_op_routing_tunnels(&st_); }},
      {"routing_blackhole_add", [&] { orvim_edge_op_routing_blackhole_add(buf(hash), buf({0}), buf({0}), &st_); }},
      {"routing_blackhole_list", [&] { orvim_edge_op_routing_blackhole_list(&st_); }},
      {"routing_blackhole_remove", [&] { orvim_edge_op_routing_blackhole_remove(buf(hash), &st_); }},
      {"routing_blackhole_prune_expired", [&] { orvim_edge_op_routing_blackhole_prune_expired(&st_); }},
  };
  for (const auto& [name, call] : calls) {
    call();
    EXPECT_EQ(variant(st_), ORVIM_EDGE_ERROR_UNSUPPORTED) << name;
  }
  // The edge's own reachability view needs no Reticulum transport, and
  // without one there is no ratchet: an empty id and no rotation.
  EXPECT_EQ(take(orvim_edge_op_path_table(&st_)), be32(0));
  EXPECT_EQ(take_text(orvim_edge_op_current_ratchet_id(&st_)), "");
  EXPECT_EQ(take_text(orvim_edge_op_last_rotation_at(&st_)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(st_.code, ORVIM_CALL_SUCCESS);
}

TEST_F(CapiOps, IdentityHashAndKeys) {
  auto keys = identity::federation_pubkeys(*id_);
  ASSERT_TRUE(keys.has_value());
  // The hash runs over the Ed25519 key and then the ML-DSA-65 key. The order matters, as swapping
  // the two updates would give another digest.
  crypto::Sha256 h;
  h.update(keys->first);
  h.update(*keys->second);
  const auto digest = h.finish();
  // Only the first 16 of the digest's 32 bytes are returned, as a byte list with its count in
  // front: 20 bytes in all.
  ByteVec want = be32(16);
  want.insert(want.end(), digest.begin(), digest.begin() + 16);
  EXPECT_EQ(take(orvim_edge_op_identity_hash(&st_)), want);
  // The same call again must give the same bytes, since callers use the hash as a stable name for
  // the edge.
  EXPECT_EQ(take(orvim_edge_op_identity_hash(&st_)), want);

  ByteVec map = take(orvim_edge_op_identity_pubkeys(&st_));
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS);
  // A map is a count followed by each name and key, both with a length in front. The test compares
  // the whole encoding, so the order of the entries, ed25519 first, is part of what it fixes.
  ByteVec expect = be32(2);
  for (auto [name, key] : {std::pair{"ed25519", &keys->first}, std::pair{"ml_dsa_65", &*keys->second}}) {
    auto t = text_form(name);
    expect.insert(expect.end(), t.begin(), t.end());
    auto n = be32(static_cast<std::uint32_t>(key->size()));
    expect.insert(expect.end(), n.begin(), n.end());
    expect.insert(expect.end(), key->begin(), key->end());
  }
  EXPECT_EQ(map, expect);
}

// An edge whose signer has no post-quantum half: the hash covers the
// Ed25519 key alone and the map holds that one key.
TEST_F(CapiOps, IdentityOfAClassicalOnlyEdge) {
  // Works on a copy, so removing the post-quantum signer leaves the fixture's own identity
  // complete.
  auto classical = std::make_shared<EdgeIdentity>(*id_);
  classical->pqc_signer = nullptr;
  std::shared_ptr<Edge> other;  // the slot does not keep the edge alive
  {
    auto built = Edge::build(EdgeBuilder()
                                 .with_directory(make_directory_key_source(node_.dir))
                                 .with_federation_directory(node_.dir)
                                 .with_outbound_queue(node_.queue)
                                 .with_local_signer(classical)
                                 .with_transport(std::make_shared<testing::LoopbackTransport>(
                                     std::make_shared<testing::LoopbackHub>(), s_.a.key_id)));
    ASSERT_TRUE(built.has_value()) << built.error();
    other = *built;
    install_edge_slot(other);
  }
  auto keys = identity::federation_pubkeys(*classical);
  ASSERT_TRUE(keys.has_value());
  // Makes sure that the identity really has no second key; otherwise the shorter hash and the
  // one-entry map below would be the wrong expectation.
  ASSERT_FALSE(keys->second.has_value());
  const auto digest = crypto::sha256(keys->first);
  ByteVec want = be32(16);
  want.insert(want.end(), digest.begin(), digest.begin() + 16);
  EXPECT_EQ(take(orvim_edge_op_identity_hash(&st_)), want);
  ByteVec expect = be32(1);
  auto t = text_form("ed25519");
  expect.insert(expect.end(), t.begin(), t.end());
  auto n = be32(static_cast<std::uint32_t>(keys->first.size()));
  expect.insert(expect.end(), n.begin(), n.end());
  expect.insert(expect.end(), keys->first.begin(), keys->first.end());
  EXPECT_EQ(take(orvim_edge_op_identity_pubkeys(&st_)), expect);
  // Puts the fixture's edge back, as other ends with this scope and the slot would then refer to
  // an edge that is gone.
  install_edge_slot(edge_);
}

// A post-quantum signer that cannot give its public key.
class KeylessPqc final : public keyring::PqcSigner {
 public:
  explicit KeylessPqc(std::shared_ptr<const keyring::PqcSigner> inner) : inner_(std::move(inner)) {}
  keyring::PqcAlgorithm algorithm() const override { return inner_->algorithm(); }
  keyring::HardwareType hardware_type() const override { return inner_->hardware_type(); }
  // The one method that fails. The others pass through to the real signer, so an edge can be built
  // with this object and the fault appears only when its key is asked for.
  Result<Bytes, keyring::KeyringError> public_key() const override {
    return unexpected(keyring::KeyringError::storage_failed("key gone"));
  }
  Result<Bytes, keyring::KeyringError> sign(ByteSpan m) const override { return inner_->sign(m); }
  Result<keyring::PlatformAttestation, keyring::KeyringError> attestation() const override {
    return inner_->attestation();
  }
  std::string_view key_alias() const override { return inner_->key_alias(); }
  keyring::StorageDescriptor storage_descriptor() const override { return inner_->storage_descriptor(); }

 private:
  std::shared_ptr<const keyring::PqcSigner> inner_;
};

// When the post-quantum signer cannot give its key, both identity
// operations report Internal, each with one WARN event.
TEST_F(CapiOps, IdentityWithAFailingSignerIsInternal) {
  auto broken = std::make_shared<EdgeIdentity>(*id_);
  // Wraps the working signer in a copied identity, which leaves id_ and the edge built from it as
  // they were.
  broken->pqc_signer = std::make_shared<KeylessPqc>(id_->pqc_signer);
  std::shared_ptr<Edge> other;  // the slot does not keep the edge alive
  {
    auto built = Edge::build(EdgeBuilder()
                                 .with_directory(make_directory_key_source(node_.dir))
                                 .with_federation_directory(node_.dir)
                                 .with_outbound_queue(node_.queue)
                                 .with_local_signer(broken)
                                 .with_transport(std::make_shared<testing::LoopbackTransport>(
                                     std::make_shared<testing::LoopbackHub>(), s_.a.key_id)));
    ASSERT_TRUE(built.has_value()) << built.error();
    other = *built;
    install_edge_slot(other);
  }
  std::vector<std::string> warned;
  std::mutex mu;
  // The sink sees events from the whole process, so it keeps only warnings with the operations'
  // target. The mutex covers the list in case another thread logs as well.
  log::set_sink([&](const log::Event& e) {
    if (e.target != kOpsTarget || e.level != log::Level::Warn) return;
    std::lock_guard lock(mu);
    warned.emplace_back(e.message);
  });
  orvim_edge_op_identity_hash(&st_);
  EXPECT_EQ(variant(st_), ORVIM_EDGE_ERROR_INTERNAL);
  orvim_edge_op_identity_pubkeys(&st_);
  EXPECT_EQ(variant(st_), ORVIM_EDGE_ERROR_INTERNAL);
  // The sink holds references to warned and mu, so it has to go before this function returns.
  log::clear_sink();
  install_edge_slot(edge_);
  std::lock_guard lock(mu);
  // Comparing the whole list checks the number of events as well: one for each failing call, in
  // call order.
  EXPECT_EQ(warned, (std::vector<std::string>{"identity_hash", "federation_pubkeys"}));
}

TEST_F(CapiOps, PeerMutationsReachTheDirectory) {
  // peer_add with a policy: the record, then the policy object in name order.
  ByteVec policy{1};
  // After the present tag come a list of two texts and the number 1000; the two zero bytes added
  // next are absent options. The fields have no names in this form, so their order alone gives
  // them meaning.
  for (auto part : {be32(2), text_form("a"), text_form("b"), be32(1000)}) policy.insert(policy.end(), part.begin(), part.end());
  policy.push_back(0);
  policy.push_back(0);
  const std::string pub = base64_encode(ByteVec(32, 9));
  // The key id goes in as a bare text, while the handle that comes back is a record and so carries
  // the length prefix.
  ByteVec handle = take(orvim_edge_op_peer_add(text("peer-x"), text(pub), buf({0}), buf(policy), &st_));
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS) << take_text(st_.error_buf);
  EXPECT_EQ(handle, text_form("peer-x"));
  auto row = node_.dir->peer_metadata_for("peer-x");
  // Two separate conditions: the lookup succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE((*row)->policy_blob);
  std::string written;
  json::write_compact((*(*row)->policy_blob), written);
  // Absent options are written as null and not left out, so the stored object has all four names
  // whatever the caller supplied.
  EXPECT_EQ(written,
            R"({"ack_timeout_seconds_override":null,"max_queue_depth":1000,"priority_class":null,"subscription_filter":["a","b"]})");

  orvim_edge_op_peer_set_trust(text("peer-x"), buf(be32(4)), &st_);
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS);
  // Reads the row straight from the directory, which shows that the value 4 was stored as Blocked
  // and not merely accepted.
  EXPECT_EQ((*node_.dir->peer_metadata_for("peer-x"))->trust, persist::federation::TrustClass::Blocked);
  // The values just outside the valid range of 1 to 4. They fail while the argument is converted,
  // so the stored trust is not touched.
  for (std::uint32_t bad : {0u, 5u}) {
    orvim_edge_op_peer_set_trust(text("peer-x"), buf(be32(bad)), &st_);
    EXPECT_EQ(failure(st_), "Failed to convert arg 'trust':\nInvalid EdgePeerTrust enum value: " + std::to_string(bad));
  }
  orvim_edge_op_peer_set_alias(text("nobody"), buf({0}), &st_);
  EXPECT_EQ(variant(st_), ORVIM_EDGE_ERROR_NOT_FOUND);
  // The valid handle takes 4 + 6 = 10 bytes, and the two added after it are what the message
  // counts.
  ByteVec junk = text_form("peer-x");
  junk.insert(junk.end(), {1, 2});
  orvim_edge_op_peer_remove(buf(junk), 0, &st_);
  EXPECT_EQ(failure(st_), "Failed to convert arg 'handle':\njunk data left in buffer after lifting (count: 2)");
  orvim_edge_op_peer_add(text("peer-y"), text(pub), buf({0}), buf({2}), &st_);
  EXPECT_EQ(failure(st_), "Failed to convert arg 'policy':\nunexpected tag byte for Option");

  // A canonical bootstrap peer is never hard-removed; a soft removal goes on.
  orvim_edge_op_peer_remove(buf(text_form(s_.b.key_id)), 1, &st_);
  EXPECT_EQ(variant(st_), ORVIM_EDGE_ERROR_CANONICAL_PEER_PROTECTED);
  orvim_edge_op_peer_remove(buf(text_form("peer-x")), 0, &st_);
  EXPECT_EQ(st_.code, ORVIM_CALL_SUCCESS);
}

TEST_F(CapiOps, PeerReadsCarryTheInterfaceConstants) {
  // Every listed holder reads Trusted whatever the directory holds for it,
  // and a filter admits every holder or none.
  auto list = [&](const ByteVec& filter) { return take(orvim_edge_op_peer_list(buf(filter), &st_)); };
  ByteVec all = list({0});
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS);
  ASSERT_GE(all.size(), 4u);
  // One holder comes from the fixed list given to the fixture's key source.
  EXPECT_EQ(ByteVec(all.begin(), all.begin() + 4), be32(1));
  // The trust value is found by counting back from the end, because the fields before it vary in
  // length: one bootstrap byte and two absent tags make 3, and the 4 bytes before them are the
  // number.
  const ByteVec trust_trusted = be32(2), bootstrap{1};
  // ... key id, base64 key, "accord_holder", 1, empty list, two absent, default policy, trust 2, two absent, bootstrap 1
  EXPECT_EQ(ByteVec(all.end() - 7, all.end() - 3), trust_trusted);
  EXPECT_EQ(all.back(), 1);
  EXPECT_EQ(list({1, 0, 0, 0}), all);  // a filter with every field absent

  const auto b_keys = identity::federation_pubkeys(*identity_of(s_.b, 3));
  ASSERT_TRUE(b_keys.has_value());
  // Gives holder b a directory record, which the next call marks as Blocked (4). The list must
  // stay the same byte for byte, as it shows a constant trust for holders.
  auto added = node_.dir->add_peer_record(s_.b.key_id, base64_encode(b_keys->first), "agent", std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().message;
  orvim_edge_op_peer_set_trust(text(s_.b.key_id), buf(be32(4)), &st_);
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(list({0}), all);
  // Outer tag for a filter, tag for its trust field, the number 2, and two absent fields. This
  // selects Trusted, so the one holder is admitted.
  ByteVec by_trust{1, 1};
  auto two = be32(2);
  by_trust.insert(by_trust.end(), two.begin(), two.end());
  by_trust.insert(by_trust.end(), {0, 0});
  EXPECT_EQ(list(by_trust), all);
  // Index 5 is the last byte of the number: two tags at 0 and 1, then bytes 2 to 5. The filter now
  // asks for 4, which is what the directory holds for b, and still nothing matches.
  by_trust[5] = 4;
  EXPECT_EQ(list(by_trust), be32(0));

  // An unknown key id is not an error here: the result is an absent option, the single byte 0. A
  // peer that is found begins with tag 1.
  EXPECT_EQ(take(orvim_edge_op_peer_get(text("nobody"), &st_)), ByteVec{0});
  ByteVec one = take(orvim_edge_op_peer_get(text(s_.a.key_id), &st_));
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(one[0], 1);
}

TEST_F(CapiOps, ATransportThatStoppedListeningIsShownDownWithItsReason) {
  edge_->start();
  const std::string kind(transport_->id());
  // Listening: listed as always.
  EXPECT_NE(text_of(take(orvim_edge_op_transport_list(&st_))).find("{\"kind\":\"" + kind + "\"}"), std::string::npos);
  // Its listen ends while the edge runs (told again until the listen, which
  // may not have begun yet, has seen it).
  ASSERT_TRUE(testing::eventually([&] {
    transport_->shutdown();
    // The fixture adds a single transport, so its state is at index 0.
    return !edge_->transport_states()[0].listening;
  }));
  const std::string listed = text_of(take(orvim_edge_op_transport_list(&st_)));
  EXPECT_NE(listed.find("{\"kind\":\"" + kind + "\",\"state\":\"stopped\",\"error\":\"listen ended without an error\"}"),
            std::string::npos)
      << listed;
  ByteVec health = take(orvim_edge_op_transport_health(buf(handle_form(0, kind)), &st_));
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS);
  auto down = text_form("down");
  // The state comes first, as a text of 4 + 4 = 8 bytes, so comparing that prefix is enough. The
  // reason is then looked for anywhere in the rest, without relying on its position.
  EXPECT_EQ(ByteVec(health.begin(), health.begin() + static_cast<long>(down.size())), down);
  const std::string rest = text_of(health);
  EXPECT_NE(rest.find("listen ended without an error"), std::string::npos);
  // Stopped here because SetUp does not start the edge and the fixture has no teardown step that
  // would stop it.
  edge_->stop();
}

TEST_F(CapiOps, StateViewsAndTransports) {
  // Two attempts on "loopback" and one on "mesh" for the same peer. One of the two loopback
  // attempts failed, yet the medium is still reported as "up" below.
  edge_->reachability().record(s_.b.key_id, "loopback", AttemptOutcome::delivered());
  edge_->reachability().record(s_.b.key_id, "loopback", AttemptOutcome::failed("refused"));
  edge_->reachability().record(s_.b.key_id, "mesh", AttemptOutcome::delivered());

  ByteVec health = take(orvim_edge_op_peer_health_summary(&st_));
  ASSERT_EQ(st_.code, ORVIM_CALL_SUCCESS);
  EXPECT_EQ(ByteVec(health.begin(), health.begin() + 4), be32(1));  // one per peer: the medium with most attempts
  // The handle's id 9 belongs to no listed transport, since the only one has id 0. The answer is
  // found by the kind alone.
  ByteVec th = take(orvim_edge_op_transport_health(buf(handle_form(9, "loopback")), &st_));
  EXPECT_EQ(ByteVec(th.begin(), th.begin() + 6), (ByteVec{0, 0, 0, 2, 'u', 'p'}));
  EXPECT_EQ(ByteVec(th.end() - 4, th.end()), be32(1));
  // Nothing was recorded for "radio". A medium without records is reported as "unknown" and not
  // refused as an error.
  ByteVec none = take(orvim_edge_op_transport_health(buf(handle_form(0, "radio")), &st_));
  ByteVec unknown = text_form("unknown");
  unknown.insert(unknown.end(), {0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(none, unknown);

  ByteVec listed = take(orvim_edge_op_transport_list(&st_));
  const std::string kind(transport_->id());
  // Expected start of the list: a count of 1, the id 0 in eight bytes, the kind, and the
  // configuration text. Only this prefix is compared, so the fields after it can change without
  // breaking the test.
  ByteVec head = be32(1);
  for (int i = 0; i < 8; ++i) head.push_back(0);
  auto k = text_form(kind), cfg = text_form("{\"kind\":\"" + kind + "\"}");
  head.insert(head.end(), k.begin(), k.end());
  head.insert(head.end(), cfg.begin(), cfg.end());
  EXPECT_EQ(ByteVec(listed.begin(), listed.begin() + static_cast<long>(head.size())), head);

  // Caller text placed into JSON is escaped.
  EXPECT_EQ(take_text(orvim_edge_op_transport_config_blob(buf(handle_form(1, "mesh")), &st_)), R"({"kind":"mesh", "id":1})");
  // The quote inside the kind must come out as \", or it would end the JSON string early. The blob
  // is built from the handle alone: this edge has no transport of that kind.
  EXPECT_EQ(take_text(orvim_edge_op_transport_config_blob(buf(handle_form(2, "a\"b")), &st_)), R"({"kind":"a\"b", "id":2})");

  // The queue depth is a placeholder: 0 whatever the queue holds.
  ASSERT_TRUE(edge_->send_durable(s_.b.key_id, "hello").has_value());
  // A durable message was queued just before, and the one entry, named "all", still shows eight
  // zero bytes.
  EXPECT_EQ(take(orvim_edge_op_queue_depth(buf({0}), &st_)), [] {
    ByteVec v = be32(1);
    auto t = text_form("all");
    v.insert(v.end(), t.begin(), t.end());
    for (int i = 0; i < 8; ++i) v.push_back(0);
    return v;
  }());
  EXPECT_EQ(take(orvim_edge_op_recent_events(10, &st_)), be32(0));

  // This edge has no "mesh" transport, so the call succeeds with a filler record. It repeats the
  // kind twice and gives the state as "unknown".
  ByteVec stats = take(orvim_edge_op_transport_stats(buf(handle_form(3, "mesh")), &st_));
  ByteVec fallback;
  for (auto part : {text_form("mesh"), text_form("mesh"), text_form("unknown")}) fallback.insert(fallback.end(), part.begin(), part.end());
  fallback.insert(fallback.end(), {0, 0});
  auto full = text_form("full");
  fallback.insert(fallback.end(), full.begin(), full.end());
  // This form of insert takes a count and a value: it adds 16 zero bytes, not the two numbers 16
  // and 0.
  fallback.insert(fallback.end(), 16, 0);
  fallback.insert(fallback.end(), 9, 0);
  EXPECT_EQ(stats, fallback);
}

TEST(CapiPeerErrors, DirectoryFailuresMapToOneVariantAndOneEvent) {
  using persist::federation::FederationError;
  // Keeps copies of the event's texts, as the checks run after the sink has returned.
  struct Seen {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  log::set_sink([&](const log::Event& e) {
    if (e.target != kOpsTarget) return;
    Seen s{e.level, std::string(e.message), {}};
    for (const auto& f : e.fields) s.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  });
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Each row gives an error, the variant it must become, and the exact event. The fields are kept
  // in a vector, so their order is checked too. The odd key ids contain ", " and "key_id=" on
  // purpose: a mapping that cut values out of the message text would split them in the wrong
  // place.
  const struct {
    FederationError error;
    EdgeFfiError variant;
    log::Level level;
    std::string message;
    Fields fields;
  } cases[] = {
      {FederationError::invalid_argument("bad key"), EdgeFfiError::InvalidArgument, log::Level::Warn,
       "peer mutation invalid argument",
       {{"error", FederationError::invalid_argument("bad key").message}, {"kind", "federation_invalid_argument"}}},
      {FederationError::conflict("taken"), EdgeFfiError::InvalidArgument, log::Level::Warn, "peer mutation conflict",
       {{"error", FederationError::conflict("taken").message}, {"kind", "federation_conflict"}}},
      // The unknown peer and the refused hard removal name what the error
      // carries, not its text.
      {FederationError::peer_not_found("peer-q"), EdgeFfiError::NotFound, log::Level::Debug,
       "federation peer not found", {{"key_id", "peer-q"}, {"kind", "federation_peer_not_found"}}},
      {FederationError::hard_remove_with_active_attestations("peer-q", 3), EdgeFfiError::InvalidArgument,
       log::Level::Warn, "hard-remove rejected due to active attestations",
       {{"key_id", "peer-q"}, {"attestation_count", "3"}, {"kind", "federation_hard_remove_with_active_attestations"}}},
      // A key id is the caller's text: a ", " or "key_id=" inside it is part
      // of it, not the end of it.
      {FederationError::peer_not_found("peer, q key_id=r"), EdgeFfiError::NotFound, log::Level::Debug,
       "federation peer not found", {{"key_id", "peer, q key_id=r"}, {"kind", "federation_peer_not_found"}}},
      {FederationError::hard_remove_with_active_attestations("p, attestation_count=9, key_id=s", 3),
       EdgeFfiError::InvalidArgument, log::Level::Warn, "hard-remove rejected due to active attestations",
       {{"key_id", "p, attestation_count=9, key_id=s"},
        {"attestation_count", "3"},
        {"kind", "federation_hard_remove_with_active_attestations"}}},
      {FederationError::backend("disk I/O error"), EdgeFfiError::Persist, log::Level::Warn,
       "peer mutation persist error",
       {{"error", FederationError::backend("disk I/O error").message}, {"kind", "federation_backend"}}},
  };
  for (const auto& c : cases) {
    {
      // The inner block lets go of the mutex before the mapping runs. The sink locks the same
      // mutex on the calling thread, so holding it across the call would deadlock.
      std::lock_guard lock(mu);
      seen.clear();
    }
    EXPECT_EQ(map_peer_mutation_error(c.error), c.variant) << c.message;
    std::lock_guard lock(mu);
    // Stops the test when the count is wrong, since seen[0] below needs an element. It also
    // catches an error that is logged twice.
    ASSERT_EQ(seen.size(), 1u) << c.message;
    EXPECT_EQ(seen[0].level, c.level) << c.message;
    EXPECT_EQ(seen[0].message, c.message);
    EXPECT_EQ(seen[0].fields, c.fields) << c.message;
  }
  // Removes the sink before the local list and mutex that it refers to go out of scope.
  log::clear_sink();
}

TEST(CapiSymbolsOps, ChecksumsOfTheTable) {
  // The expected values are written out and not computed, so a change in the table is noticed even
  // if the code behind it changes along with it. These nine are the ones the test pins.
  EXPECT_EQ(orvim_edge_checksum_crate_version(), 0x3dc1);
  EXPECT_EQ(orvim_edge_checksum_current_ratchet_id(), 0x9d93);
  EXPECT_EQ(orvim_edge_checksum_last_rotation_at(), 0x0793);
  EXPECT_EQ(orvim_edge_checksum_peer_set_trust(), 0xfb00);
  EXPECT_EQ(orvim_edge_checksum_transport_stats(), 0xea17);
  EXPECT_EQ(orvim_edge_checksum_recent_events(), 0x025a);
  EXPECT_EQ(orvim_edge_checksum_link_open(), 0xad85);
  EXPECT_EQ(orvim_edge_checksum_routing_blackhole_prune_expired(), 0xb5ab);
  EXPECT_EQ(orvim_edge_checksum_routing_tunnels(), 0xdc59);
}

}  // namespace
}  // namespace orvim::edge::capi
