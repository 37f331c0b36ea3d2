// The edge's smaller parts: short authentication strings, the
// store-and-forward queue, the reachability tracker and the event bus.
#include <gtest/gtest.h>

#include <limits>

#include "edge/core/detection_sink.hpp"
#include "edge/core/event_bus.hpp"
#include "edge/core/reachability.hpp"
#include "edge/core/sas.hpp"
#include "edge/core/store_and_forward.hpp"
#include "edge/tests/edge_support.hpp"

namespace orvim::edge::testing {
namespace {

// Exercises the edge's smaller building blocks, mostly without a running edge. Each test builds
// its own objects, so no state passes between tests. Where age matters, the queue or tracker gets
// a clock lambda that reads a local variable, and moving that variable ages the entries without
// sleeping. Tests that need an edge or a database open one under a TempDir. Many checks compare
// whole error texts, so a change of wording in the code under test fails here. The key helper
// counts up from a base byte: bases 0 and 100 give bytes 0 to 31 and 100 to 131, which share no
// value.
sas::Key32 key(std::uint8_t base) {
  sas::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i);
  return k;
}

TEST(Sas, IndependentOfOrderAndConsistentAcrossLengths) {
  const auto a = key(0), b = key(100);
  EXPECT_EQ(sas::peer_sas_digest(a, b), sas::peer_sas_digest(b, a));
  // The sort is over single bytes: swapping one byte between the keys keeps the digest.
  auto a2 = a, b2 = b;
  // a2 now starts with 100 and b2 with 0, so each key differs from its original while the 64 bytes
  // taken together stay the same.
  std::swap(a2[0], b2[0]);
  EXPECT_EQ(sas::peer_sas_digest(a2, b2), sas::peer_sas_digest(a, b));

  // The two calls pass the keys in opposite order, so the prefix check below also covers order
  // independence for words. At 11 bits a word, 23 words take 253 bits and 24 would take 264.
  const auto five = *sas::peer_sas_words(a, b, 5);
  const auto all = *sas::peer_sas_words(b, a, 23);
  ASSERT_EQ(all.size(), 23u);
  // A shorter phrase must be the head of a longer one, so that two people who chose different
  // lengths can still compare the words they share.
  EXPECT_TRUE(std::equal(five.begin(), five.end(), all.begin()));
  EXPECT_EQ(sas::peer_sas_words(a, b, 0).error().display(), "peer_sas words must be in 1..=23, got 0");
  EXPECT_EQ(sas::peer_sas_words(a, b, 24).error().display(), "peer_sas words must be in 1..=23, got 24");

  // The first word is the digest's top 11 bits.
  const auto d = sas::peer_sas_digest(a, b);
  // d[0] supplies the upper eight bits of the index and the top three bits of d[1] the rest: bytes
  // 0xFF and 0xE0 would give 2040 + 7 = 2047, the last entry of the list.
  EXPECT_EQ(five[0], sas::kBip39English[(d[0] << 3) | (d[1] >> 5)]);
  EXPECT_EQ(sas::kBip39English[0], "abandon");
  EXPECT_EQ(sas::kBip39English[2047], "zoo");

  const std::string d19 = *sas::peer_sas_digits(a, b, 19);
  const std::string d6 = *sas::peer_sas_digits(a, b, 6);
  // The size checks matter because a number with leading zeros must keep them: 42 has to show as
  // 000042 in the six-digit form.
  EXPECT_EQ(d19.size(), 19u);
  EXPECT_EQ(d6.size(), 6u);
  // Digits nest the other way round from words: the short form is the tail of the long one, not
  // its head.
  EXPECT_TRUE(d19.ends_with(d6));
  EXPECT_EQ(sas::peer_sas_digits(a, b, 20).error().display(), "peer_sas_digits digits must be in 1..=19, got 20");
}

TEST(Sas, TwoEdgesShowTheSameString) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
  Node b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
  // Each edge combines its own key with the one its directory holds for the other, so the two
  // calls see the same pair from opposite sides. No word count is given, and the default is the
  // five checked below.
  auto on_a = a.edge->peer_sas(s.b.key_id);
  auto on_b = b.edge->peer_sas(s.a.key_id);
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(*on_a, *on_b);
  EXPECT_EQ(on_a->size(), 5u);
  EXPECT_EQ(*a.edge->peer_sas_digits(s.b.key_id), *b.edge->peer_sas_digits(s.a.key_id));
  EXPECT_EQ(a.edge->peer_sas("nobody").error().display(),
            "config error: peer key_id not found in federation directory: nobody");
}

// What logs show of a transport failure: the variant and its fields, text
// quoted with escapes, the timeout as whole seconds.
TEST(TransportError, DebugFormNamesTheVariantAndItsFields) {
  // The reason is left unset while the expiry is set, so one case covers both the None and the
  // Some form of an optional field.
  TransportError blackholed{TransportErrorKind::PeerBlackholed};
  blackholed.identity_hash = Bytes{1, 2, 255};
  blackholed.until = "2030-01-01T00:00:00Z";
  const std::vector<std::pair<TransportError, std::string>> cases = {
      {TransportError::unreachable("no \"route\""), "Unreachable(\"no \\\"route\\\"\")"},
      {TransportError::timeout(30), "Timeout(30s)"},
      {TransportError::config("bad url"), "Config(\"bad url\")"},
      {TransportError::io("reset\n"), "Io(\"reset\\n\")"},
      {TransportError::body_too_large(8388609, 8388608), "BodyTooLarge { size: 8388609, limit: 8388608 }"},
      {blackholed,
       "PeerBlackholed { identity_hash: [1, 2, 255], reason: None, until: Some(\"2030-01-01T00:00:00Z\") }"},
  };
  for (const auto& [e, debug] : cases) EXPECT_EQ(e.debug(), debug) << e.display();
}

TEST(StoreAndForward, LimitsEvictTheOldest) {
  // Milliseconds, shared by all three queues below through the clock lambda. It only moves
  // forward, so a later queue simply starts at a later time.
  std::uint64_t now = 1'000'000;
  auto clock = [&] { return now; };
  const Bytes env(10, 0x41);

  // With no limit given the defaults apply, and the default cap is 256 envelopes for one
  // destination; the loop queues one more than that.
  StoreAndForward per_dest(std::nullopt, std::nullopt, std::nullopt, clock);
  for (int i = 0; i < 257; ++i) {
    Bytes e = env;
    // Tags each envelope with its number modulo 256. Numbers 0 and 256 both carry 0, so reading 1
    // from the head of the queue shows that number 0 is gone and that draining starts with the
    // oldest.
    e[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(per_dest.queue("d", e).has_value());
    // Gives each envelope a millisecond of its own, so that which one is oldest never depends on a
    // tie.
    ++now;
  }
  EXPECT_EQ(per_dest.pending_count("d"), 256u);
  EXPECT_EQ(per_dest.drain("d", 1).at(0).envelope_bytes[0], 1);  // the first was evicted

  // Budget: an envelope of exactly the budget evicts everything; one more byte is refused.
  StoreAndForward budget(0, 30, 0, clock);
  ASSERT_TRUE(budget.queue("b", env));
  ASSERT_TRUE(budget.queue("a", env));  // same millisecond: "a" sorts first and goes first
  // The queue holds 20 bytes, and 15 more would make 35 against a budget of 30. Dropping the 10
  // bytes of "a" is enough, which leaves 10 + 15 = 25, so "b" must survive.
  ASSERT_TRUE(budget.queue("c", Bytes(15, 1)));
  EXPECT_EQ(budget.pending_count("a"), 0u);
  EXPECT_EQ(budget.pending_count("b"), 1u);
  EXPECT_EQ(budget.total_bytes(), 25u);
  // An envelope that could never fit is refused before anything is evicted: the total is still 25
  // afterwards.
  EXPECT_EQ(budget.queue("x", Bytes(31, 0)).error().display(),
            "envelope too large for store-and-forward: 31 bytes > total budget 30");
  EXPECT_EQ(budget.total_bytes(), 25u);
  // Thirty bytes fit only in an empty queue, so both "b" with 10 bytes and "c" with 15 have to go.
  ASSERT_TRUE(budget.queue("x", Bytes(30, 0)));
  EXPECT_EQ(budget.pending_count("b") + budget.pending_count("c"), 0u);
  EXPECT_EQ(budget.total_bytes(), 30u);

  // Expiry: swept by drain and queue, not by pending_count.
  StoreAndForward ttl(0, std::nullopt, 1, clock);
  ASSERT_TRUE(ttl.queue("d", env));
  // The lifetime is one second, or 1000 ms, so 1001 ms puts the envelope just past it.
  now += 1001;
  // Still counted although expired, because counting does not sweep. The drop to 0 after the drain
  // shows that the drain did.
  EXPECT_EQ(ttl.pending_count("d"), 1u);
  EXPECT_TRUE(ttl.drain("d", 0).empty());
  EXPECT_EQ(ttl.pending_count("d"), 0u);
  EXPECT_EQ(ttl.total_bytes(), 0u);
}

TEST(Reachability, WindowCapAndLastError) {
  UtcTime now{1'000'000, 0};
  ReachabilityTracker t(300, [&] { return now; });
  t.record("p", "loopback", AttemptOutcome::delivered());
  now.seconds += 1;
  t.record("p", "loopback", AttemptOutcome::failed("timeout"));
  now.seconds += 1;
  t.record("p", "loopback", AttemptOutcome::delivered());
  t.record("p", "http", AttemptOutcome::announce_rooted());
  auto snap = t.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  // Picks the row by its medium, so the test does not depend on the order of the snapshot.
  const auto& lo = snap[0].medium == "loopback" ? snap[0] : snap[1];
  EXPECT_EQ(lo.attempts, 3u);
  EXPECT_EQ(lo.successes, 2u);
  // A later success does not clear the last error: the failure came at second 1 and the delivery
  // after it at second 2.
  EXPECT_EQ(lo.last_error, "timeout");
  EXPECT_EQ(lo.last_ok_at, now);

  // Exactly window-old attempts stay; older ones leave the snapshot.
  now.seconds += 298;
  EXPECT_EQ(t.snapshot().size(), 2u);
  now.seconds += 1;
  t.record("q", "x", AttemptOutcome::delivered());
  // The attempt for "q" is now 301 s old and those for "p" are older still, so no row has anything
  // left to report.
  now.seconds += 301;
  auto later = t.snapshot();
  EXPECT_TRUE(later.empty());

  // All attempts share one instant, so the window drops none of them and only the cap of 10000 per
  // history can. Index 0 is the "many" row because expired rows are left out.
  for (int i = 0; i < 10001; ++i) t.record("many", "m", AttemptOutcome::delivered());
  EXPECT_EQ(t.snapshot().at(0).attempts, 10000u);
}

// A window is taken as given up to the longest span the time arithmetic
// holds in milliseconds (9223372036854775 s); only a longer one is cut to it.
TEST(Reachability, LongWindowsAreKeptUpToTheMillisecondSpanLimit) {
  UtcTime now{1'000'000, 0};
  // Ten billion seconds are 10^19 ns, more than a signed 64-bit count holds (about 9.22 * 10^18).
  // The window and the age of 9.5 billion seconds used below therefore fail if the arithmetic goes
  // through nanoseconds.
  ReachabilityTracker t(10'000'000'000ULL, [&] { return now; });
  EXPECT_EQ(t.window_seconds(), 10'000'000'000ULL);
  t.record("p", "m", AttemptOutcome::delivered());
  now.seconds += 9'500'000'000LL;
  auto snap = t.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].attempts, 1u);
  EXPECT_EQ(snap[0].window_seconds, 10'000'000'000ULL);

  ReachabilityTracker longest(9'223'372'036'854'775ULL);
  EXPECT_EQ(longest.window_seconds(), 9'223'372'036'854'775ULL);
  ReachabilityTracker beyond(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(beyond.window_seconds(), 9'223'372'036'854'775ULL);
  // The window start now lies far in the past. If that subtraction wrapped round, the start could
  // land in the future and the attempt just recorded would drop out.
  beyond.record("p", "m", AttemptOutcome::delivered());
  EXPECT_EQ(beyond.snapshot().size(), 1u);
}

// Attempts recorded side by side can enter a history out of time order; the
// window starts at the first attempt inside it and counts all after it.
TEST(Reachability, WindowStartsAtTheFirstAttemptInsideIt) {
  UtcTime now{1'000'000, 0};
  ReachabilityTracker t(300, [&] { return now; });
  t.record("p", "m", AttemptOutcome::delivered());
  now.seconds -= 200;  // a late-recorded attempt taken earlier
  t.record("p", "m", AttemptOutcome::failed("timeout"));
  now.seconds += 450;  // the first attempt is 250 s old, the second 450 s
  auto snap = t.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // Only the front of the history is cut by age. Filtering each attempt by its own age would give
  // 1 here and lose the error as well.
  EXPECT_EQ(snap[0].attempts, 2u);
  EXPECT_EQ(snap[0].successes, 1u);
  EXPECT_EQ(snap[0].last_error, "timeout");
}

TEST(EventBus, CategoryAndAllSubscribersAndLag) {
  EventBus bus(1000);
  // The requested 1000 is rounded up to a power of two, and the lag figures below depend on the
  // resulting 1024.
  EXPECT_EQ(bus.capacity(), 1024u);
  // Published before anyone subscribes, so neither receiver may see it: the first measurement both
  // of them read is 2, not 1.
  bus.publish_resource(NetworkEvent::resource_pressure("k", "count", 1, "nobody listens", EventSeverity::Info));
  auto res = bus.subscribe_resources();
  auto all = bus.subscribe_all();
  bus.publish_resource(NetworkEvent::resource_pressure("k", "count", 2, "m", EventSeverity::Info));
  EXPECT_EQ(res.try_recv().value->measurement, 2.0);
  EXPECT_EQ(all.try_recv().value->measurement, 2.0);
  EXPECT_FALSE(res.try_recv().value.has_value());

  auto lagging = bus.subscribe_interfaces();
  for (int i = 0; i < 1500; ++i) {
    bus.publish_interface(NetworkEvent::transport_state(NetworkEventKind::TransportUp, "t", std::to_string(i)));
  }
  auto first = lagging.try_recv();
  // 1500 events into 1024 slots overwrite the oldest 476, numbers 0 to 475. This first call only
  // reports the loss; all 1024 kept events are still there for the loop, starting with number 476.
  EXPECT_EQ(first.lagged, 476u);
  int read = 0;
  std::string first_message;
  while (auto r = lagging.try_recv().value) {
    if (read++ == 0) first_message = r->message;
  }
  EXPECT_EQ(read, 1024);
  EXPECT_EQ(first_message, "476");
}


TEST(EventBus, AValueNobodyCanReadIsNotHeldAndReceiversStillSeeEverything) {
  Broadcast<std::shared_ptr<int>> ch(4);
  auto unread = std::make_shared<int>(1);
  // A weak pointer watches the value without keeping it alive, and the move into publish gives up
  // the test's own reference. Only the channel could still hold the value.
  const std::weak_ptr<int> gone = unread;
  ch.publish(std::move(unread));  // no receiver: nobody can ever read it
  EXPECT_TRUE(gone.expired());

  auto r = ch.subscribe();
  EXPECT_FALSE(r.try_recv().value.has_value());  // a receiver starts after what came before it
  for (int i = 2; i <= 7; ++i) ch.publish(std::make_shared<int>(i));
  // Six values, 2 to 7, went into four slots, so 2 and 3 were lost and reading resumes at 4.
  EXPECT_EQ(r.try_recv().lagged, 2u);
  for (int want = 4; want <= 7; ++want) {
    auto got = r.try_recv();
    ASSERT_TRUE(got.value.has_value()) << want;
    EXPECT_EQ(**got.value, want);
  }
  // The copy starts at the position r has reached, and one of them reading 8 does not use it up
  // for the other.
  auto copy = r;  // a copy of a receiver reads on its own
  ch.publish(std::make_shared<int>(8));
  EXPECT_EQ(**r.try_recv().value, 8);
  EXPECT_EQ(**copy.try_recv().value, 8);
}

TEST(DetectionSink, IdempotentOnTheIdAndRefusesAConflictingRewrite) {
  TempDir tmp;
  Signers s;
  Node n = make_node(tmp.file("d.db"), s, s.a, 2, std::make_shared<LoopbackHub>());
  auto sink = make_sqlite_detection_sink(n.backend->connection());
  // The evidence lists "b" before "a" on purpose: the stored text must keep that order. The time
  // is 1800000000 s plus 5000000 ns, which reads back as 08:00:00.005.
  EdgeDetectionEvent e{"not-a-uuid-on-sqlite", "default", "probe_pattern", s.b.key_id, UtcTime{1'800'000'000, 5'000'000},
                       *json::parse("{\"b\":1,\"a\":2}"), "warning", "sig", s.a.key_id, false, "hash-1"};
  ASSERT_TRUE(sink->persist(e).has_value());
  ASSERT_TRUE(sink->persist(e).has_value());
  // Same detection id, different row hash: the sink must report this as a conflict and neither
  // overwrite the row nor accept it quietly as a repeat.
  auto other = e;
  other.persist_row_hash = "hash-2";
  auto refused = sink->persist(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "detection_id not-a-uuid-on-sqlite already exists with different persist_row_hash");

  // Taken only after the last persist, since the sink was built on this same connection. It is
  // declared before the statement, so the statement is destroyed while the lock is still held.
  auto c = n.backend->connection()->lock();
  // SQLite allows plain columns beside count(*) and takes them from a row of the group. With a
  // count of 1 they can only come from the one row there is.
  auto st = *c->prepare("SELECT count(*), observed_at, evidence, signature_verified, persist_row_hash FROM "
                        "edge_detection_events");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_int64(0), 1);
  EXPECT_EQ(st.column_text(1), "2027-01-15T08:00:00.005+00:00");
  EXPECT_EQ(st.column_text(2), "{\"b\":1,\"a\":2}");
  EXPECT_EQ(st.column_int64(3), 0);
  EXPECT_EQ(st.column_text(4), "hash-1");
}


TEST(RootingSource, RootsAKeyAtItsStewardAndComparesTheClaimedText) {
  TempDir tmp;
  Signers s;
  Node n = make_node(tmp.file("r.db"), s, s.a, 2, std::make_shared<LoopbackHub>());
  auto rooting = make_directory_rooting_source(n.dir);
  auto ok = rooting->root_binding(s.b.key_id, s.b.ed_pub_b64);
  ASSERT_TRUE(ok.confirmed()) << ok.rejection().kind();
  // The chain runs from the key up to the steward. Its length of 2, checked at the end, is the key
  // itself and the steward with nothing between.
  EXPECT_EQ(ok.chain().chain.back().key_id, s.steward.key_id);
  std::string unpadded = s.b.ed_pub_b64;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // The claimed key is compared as text, not as decoded bytes, so the same key without its base64
  // padding is already a mismatch.
  EXPECT_EQ(rooting->root_binding(s.b.key_id, unpadded).rejection().kind(), "rooting_pubkey_mismatch");
  EXPECT_EQ(rooting->root_binding("nobody", s.b.ed_pub_b64).rejection().kind(), "rooting_unknown_key_id");
  EXPECT_EQ(rooting->provenance_chain(s.b.key_id)->chain.size(), 2u);
}


// A stage that either refuses the text or rewrites it. The refusal is tested first, so a rejected
// text has not been altered. Only the first match of the number is replaced, and the 8 is the
// length of "555-1234".
struct Scrub final : persist::pipeline::Stage<persist::pipeline::SpeakContext> {
  Result<void, persist::pipeline::PipelineError> run(persist::pipeline::SpeakContext& ctx) override {
    if (ctx.text.find("forbidden") != std::string::npos) {
      return unexpected(persist::pipeline::PipelineError::rejected("scrub", "forbidden word"));
    }
    if (auto at = ctx.text.find("555-1234"); at != std::string::npos) {
      ctx.text.replace(at, 8, "[phone]");
      ctx.pii_scrubbed = true;
    }
    ctx.stages.push_back("scrub");
    return {};
  }
};

TEST(SpeakPipeline, RewritesOrRefusesOutgoingText) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node plain = make_node(tmp.file("p.db"), s, s.a, 2, hub);
  std::string text = "call 555-1234";
  // An edge without a pipeline succeeds and leaves the text as it was, so the same string goes
  // into the scrubbing edge below.
  ASSERT_TRUE(plain.edge->apply_speak_pipeline(text).has_value());
  EXPECT_EQ(text, "call 555-1234");

  auto pipeline = std::make_shared<persist::pipeline::Pipeline<persist::pipeline::SpeakContext>>();
  pipeline->push(std::make_shared<Scrub>());
  Node n = make_node(tmp.file("n.db"), s, s.a, 2, hub);
  // A second edge over the node's directory, queue and transport, built by hand because the
  // pipeline has to be handed to the builder.
  auto e = *Edge::build(EdgeBuilder()
                            .with_directory(make_directory_key_source(n.dir))
                            .with_outbound_queue(n.queue)
                            .with_local_signer(identity_of(s.a, 2))
                            .with_speak_pipeline(pipeline)
                            .with_transport(n.transport));
  ASSERT_TRUE(e->apply_speak_pipeline(text).has_value());
  EXPECT_EQ(text, "call [phone]");
  std::string bad = "a forbidden word";
  EXPECT_EQ(e->apply_speak_pipeline(bad).error().display(),
            "persist error: speak_pipeline: stage rejected envelope: scrub: forbidden word");
  // The caller's string must be untouched after a refusal.
  EXPECT_EQ(bad, "a forbidden word");
}

}  // namespace
}  // namespace orvim::edge::testing

namespace orvim::edge::testing {
namespace {

// The transport failures' texts; the blackhole rule's reason and expiry in
// their debug form, escaped so a line end in a stored reason stays inside
// the one message.
TEST(TransportError, Texts) {
  TransportError blackholed{TransportErrorKind::PeerBlackholed};
  blackholed.identity_hash = Bytes{1, 2, 255};
  TransportError with_reason = blackholed;
  // Holds a line end, quotes and a backslash, the characters that need an escape in the expected
  // text.
  with_reason.reason = std::string("spam\n\"bot\" \\ run");
  with_reason.until = std::string("2030-01-01T00:00:00Z");
  const std::pair<TransportError, std::string> cases[] = {
      {TransportError::timeout(30), "transport timeout after 30s"},
      {TransportError::body_too_large(8388609, 8388608), "envelope too large: 8388609 bytes > 8388608"},
      {blackholed, "peer blackholed: identity_hash=[1, 2, 255] reason=None until=None"},
      {with_reason,
       "peer blackholed: identity_hash=[1, 2, 255] reason=Some(\"spam\\n\\\"bot\\\" \\\\ run\") "
       "until=Some(\"2030-01-01T00:00:00Z\")"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace orvim::edge::testing
