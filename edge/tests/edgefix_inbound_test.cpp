// The inbound side under pressure: the channel's byte bound, the
// acknowledgement thread's queue, and an edge whose transport can only
// finish a send while its listen loop keeps turning (as a mesh link does).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "edge/core/ack_sender.hpp"
#include "edge_support.hpp"

namespace orvim::edge::testing {
namespace {

using namespace std::chrono_literals;

ListenerEvent item_of(std::size_t n, std::string transport = "t") {
  return ListenerEvent{Bytes(n, 0x41), std::nullopt, std::move(transport), utc_now()};
}

TEST(InboundChannelBytes, ItemsOverTheByteBoundAreDroppedCountedAndReportedWithoutWaiting) {
  InboundChannel ch(8, 100);
  std::vector<std::pair<std::size_t, std::uint64_t>> seen;  // (dropped size, held bytes)
  ch.set_drop_observer([&](const ListenerEvent& e, std::uint64_t held) { seen.emplace_back(e.bytes.size(), held); });

  struct Step {
    const char* what;
    std::size_t size;
    bool waiting_put;  // put, else try_put
    bool returns;
    std::uint64_t held_after;
  };
  const Step steps[] = {
      {"fits", 60, true, true, 60},
      {"fills exactly", 40, false, true, 100},
      {"one byte over, put: dropped, channel open", 1, true, true, 100},
      {"one byte over, try_put: refused", 1, false, false, 100},
      {"larger than the bound on its own", 101, true, true, 100},
  };
  for (const auto& s : steps) {
    const bool r = s.waiting_put ? ch.put(item_of(s.size)) : ch.try_put(item_of(s.size));
    EXPECT_EQ(r, s.returns) << s.what;
    EXPECT_EQ(ch.held_bytes(), s.held_after) << s.what;
  }
  EXPECT_EQ(ch.dropped_items(), 3u);
  EXPECT_EQ(ch.dropped_bytes(), 103u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::uint64_t>>{{1, 100}, {1, 100}, {101, 100}}));

  // offer: refused while there is no room, the item left with the caller;
  // one that could never fit is dropped and reported as taken.
  ListenerEvent kept = item_of(1);
  EXPECT_FALSE(ch.offer(kept));
  EXPECT_EQ(kept.bytes.size(), 1u);
  ListenerEvent never = item_of(101);
  EXPECT_TRUE(ch.offer(never));
  EXPECT_EQ(ch.dropped_items(), 4u);
  EXPECT_EQ(ch.held_bytes(), 100u);

  // Taking gives the room back; the queued items are the accepted ones, in order.
  auto first = ch.try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes.size(), 60u);
  EXPECT_EQ(ch.held_bytes(), 40u);
  EXPECT_TRUE(ch.offer(kept));
  EXPECT_EQ(ch.held_bytes(), 41u);
  EXPECT_EQ(ch.try_take()->bytes.size(), 40u);
  EXPECT_EQ(ch.try_take()->bytes.size(), 1u);
  EXPECT_TRUE(ch.try_put(item_of(40)));
  EXPECT_TRUE(ch.try_put(item_of(60)));
  EXPECT_EQ(ch.held_bytes(), 100u);
  ch.close();
  EXPECT_FALSE(ch.put(item_of(1)));
  EXPECT_EQ(ch.take()->bytes.size(), 40u);
  EXPECT_EQ(ch.take()->bytes.size(), 60u);
  EXPECT_FALSE(ch.take().has_value());
  EXPECT_EQ(ch.held_bytes(), 0u);
}

TEST(InboundChannelTake, ABlockedTakeIsWokenByEveryWayInAndByClose) {
  struct Case {
    const char* how;
    std::function<void(InboundChannel&)> in;
    bool item;  // whether the take returns an item
  } cases[] = {
      {"put", [](InboundChannel& ch) { EXPECT_TRUE(ch.put(item_of(3))); }, true},
      {"try_put", [](InboundChannel& ch) { EXPECT_TRUE(ch.try_put(item_of(3))); }, true},
      {"offer",
       [](InboundChannel& ch) {
         ListenerEvent e = item_of(3);
         EXPECT_TRUE(ch.offer(e));
       },
       true},
      {"close", [](InboundChannel& ch) { ch.close(); }, false},
  };
  for (const auto& c : cases) {
    InboundChannel ch(4);
    std::atomic<bool> taking{false};
    struct CloseAtEnd {  // a taker never woken must not hold the test up
      InboundChannel& ch;
      ~CloseAtEnd() { ch.close(); }
    };
    auto taken = std::async(std::launch::async, [&] {
      taking = true;
      return ch.take();
    });
    const CloseAtEnd close_at_end{ch};
    ASSERT_TRUE(eventually([&] { return taking.load(); })) << c.how;
    // The taker is (or is about to be) asleep on the empty channel.
    EXPECT_EQ(taken.wait_for(20ms), std::future_status::timeout) << c.how;
    c.in(ch);
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready) << c.how;
    const auto got = taken.get();
    EXPECT_EQ(got.has_value(), c.item) << c.how;
    if (got) {
      EXPECT_EQ(got->bytes.size(), 3u) << c.how;
    }
  }
}

TEST(DurableIdOf, ReadsTheKeyHoweverItIsWrittenAndOnlyTheKey) {
  const struct {
    const char* body;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"text":"hi","durable_id":"d1"})", "d1"},
      {R"({"text":"hi","\u0064urable_id":"d2"})", "d2"},  // the key escaped: still the key
      {R"({"text":"hi","durable\u005fid":"d3"})", "d3"},
      {R"({"text":"durable_id"})", std::nullopt},  // the letters in a value are not the key
      {R"({"text":"a \"quote\""})", std::nullopt},
      {R"({"text":"hi"})", std::nullopt},
      {R"({"text":"hi","durable_id":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    EdgeEnvelope env;
    env.message_type = MessageType::InlineText;
    env.body = c.body;
    EXPECT_EQ(durable_id_of(env), c.id) << c.body;
  }
}

TEST(AckSenderQueue, RunsJobsInOrderDropsWhenFullAndStopsCleanly) {
  AckSender acks(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> ran;
  auto job = [&](int n) {
    return [&, n] {
      std::unique_lock lock(mu);
      if (n == 1) cv.wait(lock, [&] { return release; });
      ran.push_back(n);
    };
  };
  ASSERT_TRUE(acks.submit(job(1)));
  ASSERT_TRUE(eventually([&] { return acks.queued() == 0; }));  // job 1 is running and holds the thread
  EXPECT_TRUE(acks.submit(job(2)));
  EXPECT_TRUE(acks.submit(job(3)));
  EXPECT_FALSE(acks.submit(job(4)));  // full: dropped at once, never waited for
  EXPECT_EQ(acks.dropped(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ran.size() == 3;
  }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  acks.stop();
  EXPECT_FALSE(acks.submit(job(5)));
  EXPECT_EQ(acks.dropped(), 2u);
}

// A send completes only once the listen loop has turned over after the send
// began, the way a mesh link is only up once the listen loop has handled
// the link event. The listen loop delivers its items with the waiting put,
// then keeps turning until the channel closes.
struct LinkGatedTransport final : EdgeTransport {
  std::vector<Bytes> to_deliver;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t turns = 0;
  std::atomic<int> sent{0}, timed_out{0};

  std::string_view id() const override { return "gated"; }
  Result<SendOutcome, TransportError> send(std::string_view, ByteSpan) override {
    std::unique_lock lock(mu);
    const std::uint64_t start = turns;
    if (!cv.wait_for(lock, 2s, [&] { return turns > start; })) {
      ++timed_out;
      return unexpected(TransportError::timeout(2));
    }
    ++sent;
    return SendOutcome::delivered();
  }
  Result<void, TransportError> listen(InboundSink sink) override {
    for (const auto& b : to_deliver) {
      if (!sink->put(ListenerEvent{b, std::nullopt, "gated", utc_now()})) return {};
      turn();
    }
    while (!sink->closed()) {
      std::this_thread::sleep_for(10ms);
      turn();
    }
    return {};
  }
  void turn() {
    {
      std::lock_guard lock(mu);
      ++turns;
    }
    cv.notify_all();
  }
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct GatedEdge {
  TempDir tmp;
  Signers s;
  Node a;
  Node b;
  std::shared_ptr<LinkGatedTransport> transport = std::make_shared<LinkGatedTransport>();
  std::shared_ptr<Edge> edge;

  explicit GatedEdge(EdgeConfig config) {
    a = make_node(tmp.file("a.db"), s, s.a, 2, std::make_shared<LoopbackHub>());
    b = open_node_store(tmp.file("b.db"), s);
    auto built = Edge::build(EdgeBuilder()
                                 .with_config(std::move(config))
                                 .with_directory(make_directory_key_source(b.dir))
                                 .with_federation_directory(b.dir)
                                 .with_outbound_queue(b.queue)
                                 .with_local_signer(identity_of(s.b, 3))
                                 .with_transport(transport));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    if (built) edge = *built;
  }
  // Durable texts: each draws a receipt once handled.
  Bytes text_from_a(int i) {
    auto env = a.edge->build_signed(MessageType::InlineText, s.b.key_id,
                                    InlineTextBody{"flood " + std::to_string(i), "flood-" + std::to_string(i)}
                                        .to_json_value());
    EXPECT_TRUE(env.has_value());
    const std::string t = env->to_json_text();
    return Bytes(t.begin(), t.end());
  }
};

TEST(EdgeAcknowledgement, AFullChannelDoesNotStallThePumpBehindItsOwnAcknowledgements) {
  EdgeConfig config;
  config.inbound_channel_capacity = 1;  // the listen loop waits in put at once
  GatedEdge g(config);
  ASSERT_TRUE(g.edge);
  constexpr int kItems = 6;
  for (int i = 0; i < kItems; ++i) g.transport->to_deliver.push_back(g.text_from_a(i));
  std::atomic<int> handled{0};
  g.edge->register_handler(MessageType::InlineText, [&](const VerifiedEnvelope&) -> Result<void, std::string> {
    ++handled;
    return {};
  });

  const std::size_t threads_before = thread_count();
  g.edge->start();
  // Acknowledging from the pump would hold each item for the send's 2 s
  // deadline (the last one handled after 10 s at the earliest); from the
  // acknowledgement thread nothing waits. 6 s leaves a busy machine room
  // and still tells the two apart.
  EXPECT_TRUE(eventually([&] { return handled == kItems; }, 6s)) << handled;
  EXPECT_TRUE(eventually([&] { return g.transport->sent == kItems; }, 6s)) << g.transport->sent;
  EXPECT_EQ(g.transport->timed_out, 0);

  const auto before_stop = std::chrono::steady_clock::now();
  g.edge->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 1s);
  // A joined thread can still be listed for a moment: the kernel wakes the
  // joiner before it takes the thread off the process's task list.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }, 5s)) << thread_count();
  EXPECT_EQ(g.edge->metrics().inbound_dropped_total.count("ack_queue"), 0u);
}

TEST(EdgeInboundBytes, AFloodOverTheByteBoundIsDroppedCountedAndPublished) {
  EdgeConfig too_small;
  too_small.inbound_channel_max_bytes = 8388607;
  {
    TempDir tmp;
    Signers s;
    Node n = open_node_store(tmp.file("x.db"), s);
    auto refused = Edge::build(EdgeBuilder()
                                   .with_config(too_small)
                                   .with_directory(make_directory_key_source(n.dir))
                                   .with_outbound_queue(n.queue)
                                   .with_local_signer(identity_of(s.b, 3))
                                   .with_transport(std::make_shared<LinkGatedTransport>()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "inbound_channel_max_bytes out of range");
  }

  EdgeConfig config;
  config.inbound_channel_max_bytes = 8388608;
  GatedEdge g(config);
  ASSERT_TRUE(g.edge);
  auto resources = g.edge->event_bus().subscribe_resources();
  auto sink = g.edge->inbound_sink();
  // Not started: nothing drains, yet no put waits for the bytes.
  EXPECT_TRUE(sink->put(item_of(5 << 20, "rns")));
  EXPECT_TRUE(sink->put(item_of(5 << 20, "rns")));
  EXPECT_TRUE(sink->put(item_of(5 << 20, "rns")));
  EXPECT_TRUE(sink->put(item_of(3 << 20, "rns")));
  EXPECT_EQ(sink->held_bytes(), 8u << 20);
  EXPECT_EQ(g.edge->metrics().inbound_dropped_total.at("inbound_bytes"), 2u);
  int pressure = 0;
  for (auto r = resources.try_recv(); r.value; r = resources.try_recv()) {
    EXPECT_EQ(r.value->kind, NetworkEventKind::ResourcePressure);
    EXPECT_EQ(r.value->resource_kind, "inbound_channel_bytes");
    EXPECT_EQ(r.value->measurement, static_cast<double>(5 << 20));
    EXPECT_NE(r.value->message.find("from transport rns dropped"), std::string::npos) << r.value->message;
    ++pressure;
  }
  EXPECT_EQ(pressure, 2);
}

}  // namespace
}  // namespace orvim::edge::testing
