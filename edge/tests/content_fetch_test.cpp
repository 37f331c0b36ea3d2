// Content requests between two edges over the loopback transport: the three
// answer forms, bytes that are not the content asked for, an answer from a
// member not asked, a timeout and a replaced request; and blob chunks served
// from the same content source to the swarm.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <map>

#include "base/codec.hpp"
#include "edge/core/blob_swarm.hpp"
#include "edge/core/content.hpp"
#include "edge/core/content_source.hpp"
#include "persist/store/sqlite/blob.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::edge::testing {
namespace {

class Content : public ThreeEdges {
 protected:
  void SetUp() override {
    ThreeEdges::SetUp();
    held[crypto::sha256(hello)] = ContentReply::of_bytes(hello);
    held[crypto::sha256(elsewhere)] = ContentReply::external("https://cdn.example/x", hex_encode(crypto::sha256(elsewhere)));
    b.edge->serve_content([this](const ContentRequest& r) {
      const Digest32& d = r.sha256;
      requesters.push_back(r.requester_key_id);
      if (d == crypto::sha256(liar)) return ContentReply::of_bytes(hello);  // wrong bytes for this digest
      auto it = held.find(d);
      return it == held.end() ? ContentReply::miss("NotHeld") : it->second;
    });
  }
  Bytes hello = Bytes{'h', 'e', 'l', 'l', 'o'};
  Bytes elsewhere = Bytes{'f', 'a', 'r'};
  Bytes liar = Bytes{'l', 'i', 'e'};
  std::map<Digest32, ContentReply> held;
  std::vector<std::string> requesters;  // written on b's answer thread, read after a reply
};

TEST_F(Content, TheThreeAnswerFormsAndWrongBytes) {
  start_all();
  auto got = a.edge->fetch_content(s.b.key_id, crypto::sha256(hello), 5000);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->kind, ContentReply::Kind::Bytes);
  EXPECT_EQ(got->bytes, hello);
  EXPECT_EQ(requesters.front(), s.a.key_id);

  auto ext = a.edge->fetch_content(s.b.key_id, crypto::sha256(elsewhere), 5000);
  ASSERT_TRUE(ext.has_value()) << ext.error().display();
  EXPECT_EQ(ext->kind, ContentReply::Kind::External);
  EXPECT_EQ(ext->external_uri, "https://cdn.example/x");
  EXPECT_EQ(ext->external_sha256_hex, hex_encode(crypto::sha256(elsewhere)));

  auto miss = a.edge->fetch_content(s.b.key_id, Digest32{}, 5000);
  ASSERT_TRUE(miss.has_value()) << miss.error().display();
  EXPECT_EQ(miss->kind, ContentReply::Kind::Miss);
  EXPECT_EQ(miss->reason, "NotHeld");

  auto lie = a.edge->fetch_content(s.b.key_id, crypto::sha256(liar), 5000);
  ASSERT_FALSE(lie.has_value());
  EXPECT_EQ(lie.error().display(), "verify error: content integrity check failed: claimed_sha256=" +
                                       hex_encode(crypto::sha256(liar)) + " but sha256(bytes)=" +
                                       hex_encode(crypto::sha256(hello)));
  EXPECT_EQ(a.edge->content_waiter_count(), 0u);
}

TEST_F(Content, TimeoutReplacementAndAnswersFromOthers) {
  start_all();
  // c serves nothing: the request times out and leaves no waiter.
  auto silent = a.edge->fetch_content(s.stranger.key_id, crypto::sha256(hello), 150);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().display(), "config error: fetch_content timeout after 150ms");
  EXPECT_EQ(a.edge->content_waiter_count(), 0u);

  // A second request for the same digest closes the first.
  auto first = std::async(std::launch::async, [&] { return a.edge->fetch_content(s.stranger.key_id, Digest32{}, 5000); });
  ASSERT_TRUE(eventually([&] { return a.edge->content_waiter_count() == 1; }));
  auto second = std::async(std::launch::async, [&] { return a.edge->fetch_content(s.stranger.key_id, Digest32{}, 300); });
  EXPECT_EQ(first.get().error().display(), "config error: fetch_content waiter closed before response arrived");
  EXPECT_EQ(second.get().error().display(), "config error: fetch_content timeout after 300ms");

  // An answer signed by b for a request made of c completes nothing, even
  // with the right bytes.
  auto waiting = std::async(std::launch::async, [&] { return a.edge->fetch_content(s.stranger.key_id, crypto::sha256(liar), 400); });
  ASSERT_TRUE(eventually([&] { return a.edge->content_waiter_count() == 1; }));
  json::Value body = json::Value::object();
  body.set("sha256", json::Value::string(hex_encode(crypto::sha256(liar))));
  body.set("data", json::Value::string(base64_encode(liar)));
  const std::string text = b.edge->build_signed(MessageType::ContentBody, s.a.key_id, body)->to_json_text();
  auto r = a.edge->dispatch_inbound(ListenerEvent{Bytes(text.begin(), text.end()), {}, "loopback", utc_now()});
  EXPECT_EQ(r.error().kind, EdgeErrorKind::Handler);
  EXPECT_EQ(a.edge->content_waiter_count(), 1u);
  EXPECT_EQ(waiting.get().error().display(), "config error: fetch_content timeout after 400ms");
}

// A wait whose deadline lies past the monotonic clock's end has no deadline:
// it ends only by an answer or by a newer request for the digest, never by a
// timeout, whether the milliseconds fit the clock's unit or not.
TEST_F(Content, ATimeoutPastTheClocksRangeWaitsWithoutLimit) {
  start_all();
  for (const std::uint64_t timeout_ms : {std::uint64_t{9223372036854}, std::uint64_t{9223372036000},
                                         std::numeric_limits<std::uint64_t>::max()}) {
    auto far = std::async(std::launch::async,
                          [&] { return a.edge->fetch_content(s.stranger.key_id, Digest32{}, timeout_ms); });
    ASSERT_TRUE(eventually([&] { return a.edge->content_waiter_count() == 1; }));
    EXPECT_EQ(far.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << timeout_ms;
    auto closing = a.edge->fetch_content(s.stranger.key_id, Digest32{}, 50);
    EXPECT_EQ(closing.error().display(), "config error: fetch_content timeout after 50ms");
    EXPECT_EQ(far.get().error().display(), "config error: fetch_content waiter closed before response arrived")
        << timeout_ms;
    EXPECT_EQ(a.edge->content_waiter_count(), 0u);
  }
}

TEST(ContentAnswer, BodiesThatDoNotReadAreNoAnswer) {
  const std::string sha = hex_encode(crypto::sha256(Bytes{'h', 'i'}));
  const std::string_view refused[] = {
      "", "[]", "\"x\"", "{}", R"({"sha256":5})", R"({"sha256":"abc"})",
      R"({"sha256":"zz00000000000000000000000000000000000000000000000000000000000000"})"};
  for (auto body : refused) {
    EXPECT_FALSE(read_content_answer(false, body)) << body;
    EXPECT_FALSE(read_content_answer(true, body)) << body;
  }
  // A miss without a reason reads as an empty reason; undecodable data is
  // refused as content that does not match.
  auto miss = read_content_answer(true, R"({"sha256":")" + sha + R"("})");
  ASSERT_TRUE(miss);
  EXPECT_EQ(std::get<ContentReply>(miss->outcome).reason, "");
  auto junk = read_content_answer(false, R"({"sha256":")" + sha + R"(","data":"###"})");
  ASSERT_TRUE(junk);
  EXPECT_EQ(std::get<EdgeError>(junk->outcome).kind, EdgeErrorKind::Verify);
}

TEST(ContentDuration, Texts) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {30000, "30s"}, {1500, "1.5s"}, {1050, "1.05s"}, {1001, "1.001s"}, {250, "250ms"}, {1, "1ms"}, {0, "0ns"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(compact_duration_ms(ms), text) << ms;
}

TEST_F(Content, BlobChunksServedFromTheSameSource) {
  Bytes blob;
  std::vector<ManifestChunk> manifest;
  for (std::uint8_t i = 0; i < 3; ++i) {
    Bytes chunk(700 + i, static_cast<std::uint8_t>(i + 7));
    blob.insert(blob.end(), chunk.begin(), chunk.end());
    held[crypto::sha256(chunk)] = ContentReply::of_bytes(chunk);
    manifest.push_back(ManifestChunk{crypto::sha256(chunk), chunk.size()});
  }
  start_all();
  SwarmConfig config;
  config.edge = a.edge;
  config.substrate = make_memory_chunk_substrate();
  config.chunk_timeout = std::chrono::milliseconds(2000);
  auto got = fetch_blob_swarm(config, crypto::sha256(blob), manifest, blob.size(), {s.b.key_id});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, blob);
}

// The store-backed source serves what the edge announced it holds, as
// content or as chunks, and nothing stored without an announcement.
TEST(ContentFromStore, ServesOnlyWhatItAnnounced) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
  Node b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
  namespace sq = persist::store::sqlite;
  namespace pb = persist::blob;
  sq::SqliteBlobStore store(b.backend->connection(), b.dir);
  const Bytes shared{'p', 'u', 'b', 'l', 'i', 'c'}, secret{'s', 'e', 'c', 'r', 'e', 't'};
  const auto signer = sq::HoldingSigner::with_key_id(
      s.b.key_id, [&](ByteSpan m) -> Result<sq::HoldingSigner::Signature, std::string> {
        auto [ed, pq] = s.b.sign(m);
        return sq::HoldingSigner::Signature{*base64_decode(ed), *base64_decode(pq)};
      });
  auto put = store.put_blob_signing(crypto::sha256(shared), pb::BlobBody::inline_bytes(shared), std::nullopt, s.b.key_id,
                                    utc_now(), "att-1", signer);
  ASSERT_TRUE(put.has_value()) << put.error().display();
  ASSERT_TRUE(store.store_blob_local(crypto::sha256(secret), pb::BlobBody::inline_bytes(secret), std::nullopt).has_value());
  // Two chunks of a blob, each announced as held; the blob itself is not.
  Bytes blob;
  std::vector<ManifestChunk> wanted;
  for (std::uint8_t i = 0; i < 2; ++i) {
    Bytes chunk(300 + i, static_cast<std::uint8_t>(0x40 + i));
    blob.insert(blob.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(store.put_blob_signing(crypto::sha256(chunk), pb::BlobBody::inline_bytes(chunk), std::nullopt, s.b.key_id,
                                       utc_now(), "att-chunk-" + std::to_string(i), signer)
                    .has_value());
    wanted.push_back(ManifestChunk{crypto::sha256(chunk), chunk.size()});
  }
  b.edge->serve_content(make_blob_store_content_source(b.backend, b.dir, s.b.key_id));
  for (Node* n : {&a, &b}) n->edge->start();
  ASSERT_TRUE(eventually([&] { return hub->find(s.a.key_id) && hub->find(s.b.key_id); }));

  auto got = a.edge->fetch_content(s.b.key_id, crypto::sha256(shared), 5000);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->bytes, shared);
  auto hidden = a.edge->fetch_content(s.b.key_id, crypto::sha256(secret), 5000);
  ASSERT_TRUE(hidden.has_value()) << hidden.error().display();
  EXPECT_EQ(hidden->kind, ContentReply::Kind::Miss);
  EXPECT_EQ(hidden->reason, "NotHeld");

  SwarmConfig config;
  config.edge = a.edge;
  config.substrate = make_memory_chunk_substrate();
  config.chunk_timeout = std::chrono::milliseconds(2000);
  auto fetched = fetch_blob_swarm(config, crypto::sha256(blob), wanted, blob.size(), {s.b.key_id});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
  EXPECT_EQ(*fetched, blob);
  // A chunk request for unannounced content is refused like the content one.
  config.chunk_timeout = std::chrono::milliseconds(500);
  auto other = fetch_blob_swarm(config, crypto::sha256(secret), {ManifestChunk{crypto::sha256(secret), secret.size()}},
                                secret.size(), {s.b.key_id});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, SwarmError::Kind::ChunkUnreachable);
}

}  // namespace
}  // namespace orvim::edge::testing
