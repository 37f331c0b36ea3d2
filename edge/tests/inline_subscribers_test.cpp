// Inline-text subscribers of the edge core: a verified inline text reaches
// every subscriber's channel in arrival order, a subscriber makes inline
// text a handled type, and removing one closes its channel after what was
// already queued.
#include <gtest/gtest.h>

#include "edge/tests/edge_support.hpp"

namespace orvim::edge::testing {
namespace {

TEST(InlineSubscribers, FanOutInOrderAndCloseOnRemoval) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
  Node b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
  ASSERT_TRUE(a.edge && b.edge);
  const auto from_b = [&](std::string text) {
    auto env = b.edge->build_signed(MessageType::InlineText, s.a.key_id, InlineTextBody{std::move(text)}.to_json_value());
    EXPECT_TRUE(env.has_value());
    const std::string bytes = env->to_json_text();
    return a.edge->dispatch_inbound(ListenerEvent{Bytes(bytes.begin(), bytes.end()), s.b.key_id, "loopback", utc_now()});
  };

  // No handler and no subscriber: refused, and nobody hears of it.
  auto refused = from_b("nobody listens");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "no handler registered for message type: InlineText");

  auto [first, rx1] = a.edge->register_inline_text_subscriber();
  auto [second, rx2] = a.edge->register_inline_text_subscriber();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(a.edge->inline_text_subscriber_count(), 2u);
  for (const char* t : {"one", "two \"quoted\""}) ASSERT_TRUE(from_b(t).has_value());
  for (auto* rx : {&rx1, &rx2}) {
    for (const char* want : {"one", "two \"quoted\""}) {
      auto m = rx->recv();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->sender_key_id, s.b.key_id);
      EXPECT_EQ(m->text, want);  // the text sent, not the body's JSON
    }
  }

  ASSERT_TRUE(from_b("queued before removal").has_value());
  EXPECT_TRUE(a.edge->unregister_inline_text_subscriber(first));
  EXPECT_FALSE(a.edge->unregister_inline_text_subscriber(first));
  EXPECT_EQ(a.edge->inline_text_subscriber_count(), 1u);
  auto last = rx1.recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->text, "queued before removal");
  EXPECT_FALSE(rx1.recv().has_value());  // closed and drained

  // A subscriber whose receiving end is gone is skipped, not an error.
  { InlineTextReceiver gone = std::move(rx2); }
  EXPECT_TRUE(from_b("to nobody left").has_value());
}

}  // namespace
}  // namespace orvim::edge::testing
