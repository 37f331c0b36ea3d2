// Content requests between two edges over the loopback transport: the three
// answer forms, bytes that are not the content asked for, an answer from a
// member not asked, a timeout and a replaced request; and blob chunks served
// from the same content source to the swarm.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/codec.hpp"
#include "edge/core/blob_swarm.hpp"
#include "edge/core/content.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::edge::testing {
namespace {

Digest32 digest_of(ByteSpan b) {
  auto d = crypto::sha256(b);
  Digest32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

class Content : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
    b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
    c = make_node(tmp.file("c.db"), s, s.stranger, 4, hub);
    ASSERT_TRUE(a.dir->put_public_key(key_record(s.stranger, "agent", s.steward)).has_value());
    held[digest_of(hello)] = ContentReply::of_bytes(hello);
    held[digest_of(elsewhere)] = ContentReply::external("https://cdn.example/x", hex_encode(digest_of(elsewhere)));
    b.edge->serve_content([this](const Digest32& d, const std::string& requester) {
      requesters.push_back(requester);
      if (d == digest_of(liar)) return ContentReply::of_bytes(hello);  // wrong bytes for this digest
      auto it = held.find(d);
      return it == held.end() ? ContentReply::miss("NotHeld") : it->second;
    });
  }
  void start_all() {
    for (Node* n : {&a, &b, &c}) n->edge->start();
    ASSERT_TRUE(eventually([&] { return hub->find(s.a.key_id) && hub->find(s.b.key_id) && hub->find(s.stranger.key_id); }));
  }

  TempDir tmp;
  Signers s;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  Node a, b, c;
  Bytes hello = Bytes{'h', 'e', 'l', 'l', 'o'};
  Bytes elsewhere = Bytes{'f', 'a', 'r'};
  Bytes liar = Bytes{'l', 'i', 'e'};
  std::map<Digest32, ContentReply> held;
  std::vector<std::string> requesters;  // written on b's answer thread, read after a reply
};

TEST_F(Content, TheThreeAnswerFormsAndWrongBytes) {
  start_all();
  auto got = a.edge->fetch_content(s.b.key_id, digest_of(hello), 5000);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->kind, ContentReply::Kind::Bytes);
  EXPECT_EQ(got->bytes, hello);
  EXPECT_EQ(requesters.front(), s.a.key_id);

  auto ext = a.edge->fetch_content(s.b.key_id, digest_of(elsewhere), 5000);
  ASSERT_TRUE(ext.has_value()) << ext.error().display();
  EXPECT_EQ(ext->kind, ContentReply::Kind::External);
  EXPECT_EQ(ext->external_uri, "https://cdn.example/x");
  EXPECT_EQ(ext->external_sha256_hex, hex_encode(digest_of(elsewhere)));

  auto miss = a.edge->fetch_content(s.b.key_id, Digest32{}, 5000);
  ASSERT_TRUE(miss.has_value()) << miss.error().display();
  EXPECT_EQ(miss->kind, ContentReply::Kind::Miss);
  EXPECT_EQ(miss->reason, "NotHeld");

  auto lie = a.edge->fetch_content(s.b.key_id, digest_of(liar), 5000);
  ASSERT_FALSE(lie.has_value());
  EXPECT_EQ(lie.error().display(), "verify error: content integrity check failed: claimed_sha256=" +
                                       hex_encode(digest_of(liar)) + " but sha256(bytes)=" +
                                       hex_encode(digest_of(hello)));
  EXPECT_EQ(a.edge->content_waiter_count(), 0u);
}

TEST_F(Content, TimeoutReplacementAndAnswersFromOthers) {
  start_all();
  // c serves nothing: the request times out and leaves no waiter.
  auto silent = a.edge->fetch_content(s.stranger.key_id, digest_of(hello), 150);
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
  auto waiting = std::async(std::launch::async, [&] { return a.edge->fetch_content(s.stranger.key_id, digest_of(liar), 400); });
  ASSERT_TRUE(eventually([&] { return a.edge->content_waiter_count() == 1; }));
  json::Value body = json::Value::object();
  body.set("sha256", json::Value::string(hex_encode(digest_of(liar))));
  body.set("data", json::Value::string(base64_encode(liar)));
  const std::string text = b.edge->build_signed(MessageType::ContentBody, s.a.key_id, body)->to_json_text();
  auto r = a.edge->dispatch_inbound(ListenerEvent{Bytes(text.begin(), text.end()), {}, "loopback", utc_now()});
  EXPECT_EQ(r.error().kind, EdgeErrorKind::Handler);
  EXPECT_EQ(a.edge->content_waiter_count(), 1u);
  EXPECT_EQ(waiting.get().error().display(), "config error: fetch_content timeout after 400ms");
}

TEST_F(Content, DurationTexts) {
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
    held[digest_of(chunk)] = ContentReply::of_bytes(chunk);
    manifest.push_back(ManifestChunk{digest_of(chunk), chunk.size()});
  }
  start_all();
  SwarmConfig config;
  config.edge = a.edge;
  config.sink = make_digest_chunk_sink();
  config.chunk_timeout = std::chrono::milliseconds(2000);
  auto got = fetch_blob_swarm(config, digest_of(blob), manifest, blob.size(), {s.b.key_id});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, blob);
}

}  // namespace
}  // namespace orvim::edge::testing
