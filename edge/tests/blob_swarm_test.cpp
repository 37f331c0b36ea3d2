// The blob swarm between edges over the loopback transport: holders serving
// chunks, a lying holder demoted, answers tied to the holder asked, silent
// holders given up on, and the blob checked against its digest.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "base/codec.hpp"
#include "edge/core/blob_swarm.hpp"
#include "edge/core/bounded_queue.hpp"
#include "edge/core/task_pool.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/hash.hpp"
#include "testing/sanitizer.hpp"

namespace orvim::edge::testing {
namespace {

Sha256Digest digest(ByteSpan b) {
  auto d = crypto::sha256(b);
  Sha256Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// DeafAtFirst lets its first three requests time out, then answers.
enum class Behaviour { Honest, Lies, Silent, Revoked, DeafAtFirst };

// A holder edge that answers chunk requests from its chunk map.
void serve(const std::shared_ptr<Edge>& holder, std::map<std::string, Bytes> chunks, Behaviour how) {
  if (how == Behaviour::Silent) return;
  std::weak_ptr<Edge> weak = holder;
  auto ignored = std::make_shared<std::atomic<int>>(0);
  holder->register_handler(MessageType::BlobChunkFetch, [weak, chunks, how, ignored](const VerifiedEnvelope& v)
                                                            -> Result<void, std::string> {
    if (how == Behaviour::DeafAtFirst && ignored->fetch_add(1) < 3) return {};
    auto self = weak.lock();
    auto req = *json::parse(v.envelope.body);
    json::Value answer = json::Value::object();
    answer.set("blob_sha256", *req.find("blob_sha256"));
    answer.set("chunk_sha256", *req.find("chunk_sha256"));
    MessageType type = MessageType::BlobChunkBody;
    if (how == Behaviour::Revoked) {
      type = MessageType::BlobChunkMiss;
      answer.set("reason", json::Value::string("Revoked by steward"));
    } else {
      Bytes data = chunks.at(req.find("chunk_sha256")->as_string());
      if (how == Behaviour::Lies) data[0] ^= 0xff;
      answer.set("data", json::Value::string(base64_encode(data)));
    }
    // Answer from another thread: the holder's pump must not wait on itself.
    std::thread([self, to = v.envelope.signing_key_id, type, answer] {
      (void)self->send_message(to, type, answer);
    }).detach();
    return {};
  });
}

class Swarm : public ThreeEdges {
 protected:
  void SetUp() override {
    ThreeEdges::SetUp();
    for (std::size_t i = 0; i < 6; ++i) {
      Bytes chunk(1000 + i, static_cast<std::uint8_t>(i + 1));
      blob.insert(blob.end(), chunk.begin(), chunk.end());
      manifest.push_back(ManifestChunk{digest(chunk), chunk.size()});
      chunks[hex_encode(manifest.back().sha256)] = chunk;
    }
    config.edge = a.edge;
    config.substrate = make_memory_chunk_substrate();
    config.chunk_timeout = std::chrono::milliseconds(2000);
  }
  Result<Bytes, SwarmError> fetch(std::vector<std::string> holders) {
    return fetch_blob_swarm(config, digest(blob), manifest, blob.size(), holders);
  }

  Bytes blob;
  std::vector<ManifestChunk> manifest;
  std::map<std::string, Bytes> chunks;
  SwarmConfig config;
};

TEST_F(Swarm, HonestHolderDeliversWhileALyingOneIsDemoted) {
  serve(b.edge, chunks, Behaviour::Honest);
  serve(c.edge, chunks, Behaviour::Lies);
  start_all();
  auto got = fetch({s.stranger.key_id, s.b.key_id, s.b.key_id});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, blob);
}

TEST_F(Swarm, OnlyALiarLeavesTheChunkUnreachable) {
  serve(c.edge, chunks, Behaviour::Lies);
  start_all();
  auto got = fetch({s.stranger.key_id});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SwarmError::Kind::ChunkUnreachable);
}

TEST_F(Swarm, SilentHoldersAreGivenUpOn) {
  serve(b.edge, chunks, Behaviour::Silent);
  start_all();
  config.chunk_timeout = std::chrono::milliseconds(100);
  auto got = fetch({s.b.key_id});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SwarmError::Kind::ChunkUnreachable);
  EXPECT_TRUE(got.error().display().starts_with("no holders left for chunk "));
}

// Timeouts lower a holder in the ranking but never drop it: three in a row
// from the only holder, and it still serves the rest of the blob.
TEST_F(Swarm, TimeoutsDoNotDropAHolder) {
  serve(b.edge, chunks, Behaviour::DeafAtFirst);
  start_all();
  config.chunk_timeout = std::chrono::milliseconds(300);
  auto got = fetch({s.b.key_id});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, blob);
}

// The other side of giving up on silence: one holder that answers keeps a
// fetch of many chunks going however often a silent one times out.
TEST_F(Swarm, AnAnsweringHolderKeepsAFetchOfManyChunksGoingBesideASilentOne) {
  for (std::size_t i = 6; i < 40; ++i) {
    Bytes chunk(100 + i, static_cast<std::uint8_t>(i + 1));
    blob.insert(blob.end(), chunk.begin(), chunk.end());
    manifest.push_back(ManifestChunk{digest(chunk), chunk.size()});
    chunks[hex_encode(manifest.back().sha256)] = chunk;
  }
  serve(b.edge, chunks, Behaviour::Silent);
  serve(c.edge, chunks, Behaviour::Honest);
  start_all();
  // Short, so that the silent holder times out often; long enough that the
  // honest one, which signs every answer, is never late itself on a loaded
  // host (a sanitizer build signs several times slower).
  config.chunk_timeout = std::chrono::milliseconds(ORVIM_SANITIZED ? 800 : 200);
  auto got = fetch({s.b.key_id, s.stranger.key_id});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, blob);
}

// Once every chunk is in, the fetch returns: the endgame duplicates still
// out to a holder that never answers are not waited for. (The first four
// requests, made of the silent holder before any holder had an estimate,
// do hold their chunks for one timeout: the endgame starts only with two
// chunks left.)
TEST_F(Swarm, AFetchReturnsOnceEveryChunkIsInWithoutWaitingForASilentHolder) {
  serve(b.edge, chunks, Behaviour::Silent);
  serve(c.edge, chunks, Behaviour::Honest);
  start_all();
  config.chunk_timeout = std::chrono::milliseconds(4000);
  const auto began = std::chrono::steady_clock::now();
  auto got = fetch({s.b.key_id, s.stranger.key_id});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, blob);
  // One timeout, not a second one for the duplicates (with room for a
  // loaded machine below two).
  EXPECT_LT(std::chrono::steady_clock::now() - began, config.chunk_timeout * 7 / 4);
  EXPECT_TRUE(eventually([&] { return a.edge->chunk_request_tasks() == 0; }, std::chrono::seconds(20)));
}

TEST_F(Swarm, RevokedEndsTheFetch) {
  serve(b.edge, chunks, Behaviour::Revoked);
  start_all();
  auto got = fetch({s.b.key_id});
  EXPECT_EQ(got.error().display(), "blob " + hex_encode(digest(blob)) + " withdrawn or revoked federation-wide");
}

TEST_F(Swarm, AnswersCountOnlyFromTheHolderAsked) {
  const std::string blob_hex = hex_encode(digest(blob));
  const std::string chunk_hex = hex_encode(manifest[0].sha256);
  auto slot = a.edge->register_chunk_request(blob_hex, chunk_hex, s.b.key_id);
  json::Value answer = json::Value::object();
  answer.set("blob_sha256", json::Value::string(blob_hex));
  answer.set("chunk_sha256", json::Value::string(chunk_hex));
  answer.set("data", json::Value::string(base64_encode(chunks[chunk_hex])));
  // C answers in B's place: verified, but it completes nothing.
  auto from_c = *c.edge->build_signed(MessageType::BlobChunkBody, s.a.key_id, answer);
  const std::string text = from_c.to_json_text();
  auto r = a.edge->dispatch_inbound(ListenerEvent{Bytes(text.begin(), text.end()), {}, "loopback", utc_now()});
  EXPECT_EQ(r.error().kind, EdgeErrorKind::Handler);
  EXPECT_FALSE(slot->done);
  auto from_b = *b.edge->build_signed(MessageType::BlobChunkBody, s.a.key_id, answer);
  const std::string good = from_b.to_json_text();
  ASSERT_TRUE(a.edge->dispatch_inbound(ListenerEvent{Bytes(good.begin(), good.end()), {}, "loopback", utc_now()}));
  EXPECT_TRUE(slot->done);
  EXPECT_EQ(slot->bytes, chunks[chunk_hex]);
}

TEST_F(Swarm, ManifestChecks) {
  const std::string hex = hex_encode(digest(blob));
  EXPECT_EQ(fetch_blob_swarm(config, digest(blob), {}, 0, {s.b.key_id}).error().display(),
            "invalid manifest for blob " + hex + ": manifest has zero chunks");
  EXPECT_EQ(fetch_blob_swarm(config, digest(blob), {{Sha256Digest{}, 10}, {Sha256Digest{}, 20}}, 31, {s.b.key_id})
                .error()
                .display(),
            "invalid manifest for blob " + hex + ": chunk sizes sum to 30 but manifest total_size is 31");
  EXPECT_EQ(fetch({}).error().display(), "no holders registered for blob " + hex);
  // Sizes whose sum passes 2^64 do not add up to a total they wrap onto.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(fetch_blob_swarm(config, digest(blob), {{Sha256Digest{}, max}, {Sha256Digest{}, 1}}, 0, {s.b.key_id})
                .error()
                .display(),
            "invalid manifest for blob " + hex + ": chunk sizes sum to 18446744073709551616 but manifest total_size is 0");

  // Honest chunks that do not make up the blob asked for.
  serve(b.edge, chunks, Behaviour::Honest);
  start_all();
  Sha256Digest other{};
  auto got = fetch_blob_swarm(config, other, manifest, blob.size(), {s.b.key_id});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SwarmError::Kind::InvalidManifest);
}

// A digest the manifest lists twice is assembled twice.
TEST_F(Swarm, ADigestListedTwiceIsAssembledTwice) {
  serve(b.edge, chunks, Behaviour::Honest);
  start_all();
  config.chunk_timeout = std::chrono::milliseconds(500);
  const ManifestChunk first = manifest.front();
  const Bytes& x = chunks.at(hex_encode(first.sha256));
  Bytes twice = x;
  twice.insert(twice.end(), x.begin(), x.end());
  auto got = fetch_blob_swarm(config, digest(twice), {first, first}, twice.size(), {s.b.key_id});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, twice);
}

// The declared sizes are the caller's word, not the bytes': a chunk declared
// far larger than it is still assembles into the bytes the holders sent,
// with no buffer of the declared size.
TEST_F(Swarm, ADeclaredSizeBeyondMemoryStillAssemblesTheChunksReceived) {
  serve(b.edge, chunks, Behaviour::Honest);
  start_all();
  ManifestChunk first = manifest.front();
  const Bytes& x = chunks.at(hex_encode(first.sha256));
  for (const std::uint64_t declared : {std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()}) {
    first.size = declared;
    auto got = fetch_blob_swarm(config, first.sha256, {first}, declared, {s.b.key_id});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, x);
  }
}

// A fetch that ends early (here on a revocation) takes its waiting requests
// with it: nothing sits out the 60 s timeout on the edge's request pool.
TEST_F(Swarm, AnEndedFetchLeavesNoRequestWaiting) {
  serve(b.edge, chunks, Behaviour::Silent);
  serve(c.edge, chunks, Behaviour::Revoked);
  start_all();
  config.chunk_timeout = std::chrono::milliseconds(60000);
  auto got = fetch({s.b.key_id, s.stranger.key_id});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SwarmError::Kind::GoneFederationWide);
  EXPECT_TRUE(eventually([&] { return a.edge->chunk_request_tasks() == 0; }, std::chrono::seconds(20)));
}

// Stopping the edge ends the requests of a fetch still running and joins
// them; the fetch then fails instead of waiting out its timeouts.
TEST_F(Swarm, StopEndsAndJoinsTheRequestsOfARunningFetch) {
  serve(b.edge, chunks, Behaviour::Silent);
  start_all();
  config.chunk_timeout = std::chrono::milliseconds(60000);
  auto running = std::async(std::launch::async, [&] { return fetch({s.b.key_id}); });
  ASSERT_TRUE(eventually([&] { return a.edge->chunk_request_tasks() == 4; }));  // four per holder
  a.edge->stop();
  EXPECT_EQ(a.edge->chunk_request_tasks(), 0u);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = running.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SwarmError::Kind::ChunkUnreachable);
}

// A transport that parks every envelope for later delivery.
class ParkingTransport final : public EdgeTransport {
 public:
  std::string_view id() const override { return "parking"; }
  Result<SendOutcome, TransportError> send(std::string_view, ByteSpan) override {
    ++sends;
    return SendOutcome::queued();
  }
  Result<void, TransportError> listen(InboundSink) override { return {}; }
  std::atomic<int> sends{0};
};

// A parked chunk request can never be answered within the fetch: each ends
// at once, so the fetch gives the chunk up without waiting out a timeout.
TEST(SwarmPieces, ARequestTheTransportOnlyParkedFailsAtOnce) {
  TempDir tmp;
  Signers s;
  Node n = open_node_store(tmp.file("p.db"), s);
  auto parking = std::make_shared<ParkingTransport>();
  auto edge = *Edge::build(EdgeBuilder()
                               .with_directory(make_directory_key_source(n.dir))
                               .with_outbound_queue(n.queue)
                               .with_local_signer(identity_of(s.a, 2))
                               .with_transport(parking));
  const Bytes chunk(10, 1);
  SwarmConfig config;
  config.edge = edge;
  config.substrate = make_memory_chunk_substrate();
  config.chunk_timeout = std::chrono::milliseconds(60000);
  const auto began = std::chrono::steady_clock::now();
  auto r = fetch_blob_swarm(config, digest(chunk), {ManifestChunk{digest(chunk), chunk.size()}}, chunk.size(),
                            {s.b.key_id});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SwarmError::Kind::ChunkUnreachable);
  EXPECT_EQ(parking->sends.load(), static_cast<int>(config.max_attempts_per_chunk));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // The send itself names a parked envelope as misplaced on this path.
  auto parked = edge->send(s.b.key_id, InlineTextBody{"x"});
  EXPECT_FALSE(is_delivered(parked));
  EXPECT_EQ(parked.display(), "config error: store-and-forward queued send is not valid on the ephemeral "
                              "request-response path (use send_durable)");
  edge->stop();
}

// A failed chunk goes to the back of the queue, so with holders that never
// answer the attempts per chunk alone would let every chunk of a large blob
// be tried that often before the fetch ends (on the mesh, where a send to a
// vanished peer waits 30 s, a 4.5 MB blob took over a quarter of an hour).
// Once every holder has left as many requests in a row unanswered, the
// fetch ends, whatever the number of chunks.
TEST(SwarmPieces, HoldersThatNeverAnswerEndAFetchOfManyChunksAfterTheAttemptsOfOne) {
  TempDir tmp;
  Signers s;
  Node n = open_node_store(tmp.file("p.db"), s);
  auto parking = std::make_shared<ParkingTransport>();
  auto edge = *Edge::build(EdgeBuilder()
                               .with_directory(make_directory_key_source(n.dir))
                               .with_outbound_queue(n.queue)
                               .with_local_signer(identity_of(s.a, 2))
                               .with_transport(parking));
  std::vector<ManifestChunk> manifest;
  Bytes blob;
  for (int i = 0; i < 48; ++i) {
    const Bytes chunk(10, static_cast<std::uint8_t>(i));
    blob.insert(blob.end(), chunk.begin(), chunk.end());
    manifest.push_back(ManifestChunk{digest(chunk), chunk.size()});
  }
  struct Case {
    std::vector<std::string> holders;
  };
  const Case cases[] = {{{s.b.key_id}}, {{s.b.key_id, s.stranger.key_id}}};
  for (const auto& c : cases) {
    SwarmConfig config;
    config.edge = edge;
    config.substrate = make_memory_chunk_substrate();
    config.chunk_timeout = std::chrono::milliseconds(60000);
    parking->sends = 0;
    auto r = fetch_blob_swarm(config, digest(blob), manifest, blob.size(), c.holders);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SwarmError::Kind::ChunkUnreachable);
    // About the attempts of one chunk and the requests already out, per
    // holder; how many more go out before the last failure is counted
    // depends on timing, but never comes near one request a chunk (the
    // fetch used to make seven a chunk).
    EXPECT_LT(parking->sends.load(), static_cast<int>(manifest.size())) << c.holders.size();
  }
  edge->stop();
}

TEST(SwarmPieces, ResultsChannelHoldsAtMost64AndCloses) {
  BoundedQueue<int> q(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.try_push(i));
  EXPECT_FALSE(q.try_push(64));
  // A producer waiting for room gets it from the consumer.
  std::atomic<bool> pushed{false};
  std::thread producer([&] { pushed = q.push(64); });
  EXPECT_EQ(q.pop(), 0);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_FALSE(q.try_push(65));
  // After close: pushes fail, what was held is still read, then the end.
  q.close();
  EXPECT_FALSE(q.push(66));
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(q.pop(), i);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(SwarmPieces, RequestPoolBoundsConcurrencyAndDropsQueuedTasksAtStop) {
  TaskPool pool(4);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, most{0}, ran{0}, dropped{0};
  struct Dropped {
    explicit Dropped(std::atomic<int>* counter) : n(counter) {}
    Dropped(const Dropped&) = delete;
    std::atomic<int>* n;
    bool armed = true;
    ~Dropped() {
      if (armed) ++*n;
    }
  };
  const auto task = [&](std::shared_ptr<Dropped> guard) {
    return [&, guard] {
      guard->armed = false;
      const int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      --running;
      ++ran;
    };
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.submit(task(std::make_shared<Dropped>(&dropped))));
  ASSERT_TRUE(eventually([&] { return running == 4; }));
  EXPECT_EQ(pool.pending(), 10u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return ran == 10; }));
  EXPECT_EQ(most, 4);

  // Tasks still queued at stop are destroyed unrun; later ones are refused.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit(task(std::make_shared<Dropped>(&dropped))));
  ASSERT_TRUE(eventually([&] { return running == 4; }));
  std::thread stopper([&] { pool.stop(); });
  ASSERT_TRUE(eventually([&] { return dropped == 2; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(ran, 14);
  EXPECT_FALSE(pool.submit(task(std::make_shared<Dropped>(&dropped))));
  EXPECT_EQ(dropped, 3);
}

}  // namespace
}  // namespace orvim::edge::testing
