// The probe-pattern observer: which traffic makes an event and which does
// not, that every event is complete (signature over its record, row hash),
// that hostile key ids cannot grow its memory, and that an edge built with
// the observer on writes events the engine's analytics read back.
#include <gtest/gtest.h>

#include <mutex>

#include "base/codec.hpp"
#include "base/record.hpp"
#include "edge/core/probe_observer.hpp"
#include "edge/tests/edge_support.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "persist/federation/records/common.hpp"
#include "persist/store/sqlite/analytics_derived.hpp"

namespace orvim::edge::testing {
namespace {

// Feeds the probe observer made-up observations at chosen times and compares the events it returns
// with what its rules should give. Those events also go to a sink, here one that keeps them in
// memory, and the tests poll for them there instead of expecting them at once. The mutex guards
// the list because a write may come while the test thread is asking for the size. The last test
// uses a real edge and the SQLite sink instead, and reads the events back from the store.
class CapturingSink final : public DetectionSink {
 public:
  Result<void, DetectionSinkError> persist(EdgeDetectionEvent e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    return {};
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<EdgeDetectionEvent> events;
};

// Builds one observation with a reason that suits its outcome: a bad signature for a refused one,
// misrouting for an unserved one, none for an accepted one.
PeerObservation seen(std::string peer, PeerOutcome outcome, std::string target = {}) {
  PeerObservation o;
  o.subject_key_id = std::move(peer);
  o.outcome = outcome;
  o.reason = outcome == PeerOutcome::Refused ? "signature_invalid" : outcome == PeerOutcome::Unserved ? "misrouted" : "";
  o.target = std::move(target);
  o.transport_id = "loopback";
  return o;
}

// All repeats of a step share one time. The offset counts from the start of the case, not from the
// step before.
struct Step {
  PeerOutcome outcome;
  int times;
  std::int64_t at = 0;  // seconds after the start
};

struct RuleCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, std::string>> expected;  // (rule, severity) in order
};

class ProbeObserverRules : public ::testing::Test {
 protected:
  // Must stay above id: members are initialized in the order they are declared, and the
  // initializer of id reads this one.
  Signers s;
  std::shared_ptr<const EdgeIdentity> id = identity_of(s.a, 2, false);
};

TEST_F(ProbeObserverRules, ThresholdsWindowsAndEscalation) {
  // Nothing is judged before ten observations. Three refused in ten is 300 permille and warns, 200
  // does not; one unserved in 100 is 10 permille and warns, one in 101 is just below. The order of
  // steps matters because the ratio is judged as observations arrive: an unserved one placed first
  // would already be 1 in 10 at the tenth. Nine at second 0 and nine at second 60 stay silent
  // because the window has ended and the 18 are never added up.
  const RuleCase cases[] = {
      {"below the minimum count nothing is judged", {{PeerOutcome::Refused, 9}}, {}},
      {"three refused in ten is a warning", {{PeerOutcome::Accepted, 7}, {PeerOutcome::Refused, 3}},
       {{"refused_ratio", "warn"}}},
      {"two refused in ten is not", {{PeerOutcome::Accepted, 8}, {PeerOutcome::Refused, 2}}, {}},
      {"all refused goes straight to block, once per window", {{PeerOutcome::Refused, 40}},
       {{"refused_ratio", "block"}}},
      {"warn then block within one window",
       {{PeerOutcome::Accepted, 7}, {PeerOutcome::Refused, 3}, {PeerOutcome::Refused, 70}},
       {{"refused_ratio", "warn"}, {"refused_ratio", "block"}}},
      {"counts start again when the window ends", {{PeerOutcome::Refused, 9}, {PeerOutcome::Refused, 9, 60}}, {}},
      {"each window reports again", {{PeerOutcome::Refused, 10}, {PeerOutcome::Refused, 10, 61}},
       {{"refused_ratio", "block"}, {"refused_ratio", "block"}}},
      {"one unserved in a hundred is a warning", {{PeerOutcome::Accepted, 99}, {PeerOutcome::Unserved, 1}},
       {{"unserved_ratio", "warn"}}},
      {"one unserved in a hundred and one is not", {{PeerOutcome::Accepted, 100}, {PeerOutcome::Unserved, 1}}, {}},
      {"a misrouting prober trips the unserved rule alone", {{PeerOutcome::Unserved, 10}},
       {{"unserved_ratio", "block"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CapturingSink>();
    // A new observer for each case, since all cases use the same peer and would otherwise inherit
    // its counts and the reports already made.
    ProbePatternObserver obs("default", s.a.key_id, {}, ProbeObserverSettings{}, true, sink, id);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Step& st : c.steps) {
      for (int i = 0; i < st.times; ++i) {
        for (const auto& e : obs.observe(seen(s.b.key_id, st.outcome, "elsewhere"), UtcTime{1'800'000'000 + st.at, 0})) {
          got.emplace_back(std::string(e.evidence.find("rule")->as_string().view()), e.severity);
        }
      }
    }
    EXPECT_EQ(got, c.expected);
    // The list above shows what observe returned; this shows that the sink received the same
    // number of events.
    ASSERT_TRUE(eventually([&] { return sink->size() == c.expected.size(); }));
  }
}

TEST_F(ProbeObserverRules, EventsAreCompleteSignedAndHashed) {
  auto sink = std::make_shared<CapturingSink>();
  ProbePatternObserver obs("default", s.a.key_id, {{"site", "lab"}}, ProbeObserverSettings{}, true, sink, id);
  std::vector<EdgeDetectionEvent> events;
  for (int i = 0; i < 12; ++i) {
    // Twelve observations over ten target names. The tenth reaches the minimum count and makes the
    // event, and the last two add none because the rule has already reported block in this window.
    for (auto& e : obs.observe(seen(s.b.key_id, PeerOutcome::Unserved, "dest-" + std::to_string(i % 10)),
                               UtcTime{1'800'000'000, 250'000'000})) {
      events.push_back(std::move(e));
    }
  }
  ASSERT_EQ(events.size(), 1u);
  const EdgeDetectionEvent& e = events[0];
  EXPECT_EQ(e.detector_kind, "unconsented_external_probe");
  EXPECT_EQ(e.tenant_id, "default");
  EXPECT_EQ(e.subject_key_id, s.b.key_id);
  EXPECT_EQ(e.signing_key_id, s.a.key_id);
  ASSERT_EQ(e.detection_id.size(), 36u);
  // In the text form of a UUID, 8 digits, a hyphen, 4 digits and another hyphen come first, so
  // index 14 is the version digit.
  EXPECT_EQ(e.detection_id[14], '4');
  const json::Value& ev = e.evidence;
  // The evidence is fixed when the event is made: it says ten although twelve observations were
  // fed in.
  EXPECT_EQ(ev.find("observations")->to_u64(), 10u);
  EXPECT_EQ(ev.find("unserved")->to_u64(), 10u);
  EXPECT_EQ(ev.find("ratio_permille")->to_u64(), 1000u);
  // Ten different targets are more than the evidence keeps, so the list stops at its limit and the
  // flag beside it tells the reader that it is incomplete.
  EXPECT_EQ(ev.find("unserved_targets")->as_array().size(), ProbePatternObserver::kMaxTargets);
  EXPECT_TRUE(ev.find("unserved_targets_truncated")->as_bool());
  EXPECT_EQ(ev.find("subject_source")->as_string().view(), "envelope_claim");
  EXPECT_EQ(ev.find("labels")->find("site")->as_string().view(), "lab");

  // The row hash is that of the record, the signature the signer's over the
  // record without signature, verdict and hash; a changed field breaks it.
  EXPECT_EQ(e.persist_row_hash, persist::federation::row_hash_of(json::record_to_value(e)));
  EXPECT_TRUE(e.signature_verified);
  auto sig = base64_decode(e.signature);
  ASSERT_TRUE(sig.has_value());
  const Bytes pk = *id->signer->public_key();
  // Rebuilds the signed bytes from the given event but checks them against the signature of the
  // original, so a changed field shows up as a failure.
  const auto verifies = [&](const EdgeDetectionEvent& x) {
    const std::string m = detection_signing_bytes(x);
    auto r = crypto::verify_ed25519(pk, as_bytes(m), *sig);
    // The call can fail as such, and when it succeeds its value is the verdict; both have to hold.
    return r && *r;
  };
  EXPECT_TRUE(verifies(e));
  auto tampered = e;
  tampered.severity = "warn";
  EXPECT_FALSE(verifies(tampered));
  EXPECT_NE(tampered.persist_row_hash, persist::federation::row_hash_of(json::record_to_value(tampered)));
  ASSERT_TRUE(eventually([&] { return sink->size() == 1; }));
  EXPECT_EQ(obs.stats().written, 1u);
}

TEST_F(ProbeObserverRules, HostileKeyIdsCannotGrowTheStateOrEvictAPeerUnderWatch) {
  auto sink = std::make_shared<CapturingSink>();
  ProbePatternObserver obs("default", s.a.key_id, {}, ProbeObserverSettings{}, true, sink, id);
  const UtcTime t{1'800'000'000, 0};
  // Nine refusals leave this peer one short of the minimum count, so a single lost observation
  // would keep the tenth from reporting.
  for (int i = 0; i < 9; ++i) obs.observe(seen(s.b.key_id, PeerOutcome::Refused), t);
  // The time stays the same throughout, so no window ends and only the limit on peers can keep the
  // table small.
  for (int i = 0; i < 5000; ++i) obs.observe(seen("invented-" + std::to_string(i), PeerOutcome::Refused), t);
  // One byte over the longest key id accepted.
  obs.observe(seen(std::string(ProbePatternObserver::kMaxKeyBytes + 1, 'k'), PeerOutcome::Refused), t);
  EXPECT_LE(obs.tracked_peers(), ProbePatternObserver::kMaxPeers);
  // The watched peer kept its nine: the tenth refusal reports it.
  auto events = obs.observe(seen(s.b.key_id, PeerOutcome::Refused), t);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subject_key_id, s.b.key_id);
  EXPECT_EQ(events[0].evidence.find("observations")->to_u64(), 10u);
}

TEST_F(ProbeObserverRules, DisabledObserverCountsNothing) {
  auto sink = std::make_shared<CapturingSink>();
  ProbePatternObserver obs("default", s.a.key_id, {}, ProbeObserverSettings{}, false, sink, id);
  // With the observer on, the tenth of these refusals would have raised a block event.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(obs.observe(seen(s.b.key_id, PeerOutcome::Refused), utc_now()).empty());
  EXPECT_EQ(obs.tracked_peers(), 0u);
}

// End to end: edge a, built with the observer and its store's sink, is sent
// envelopes by b that are addressed elsewhere and envelopes with a broken
// signature; the analytics read of a's store returns the events about b.
TEST(ProbeObserverEdge, EventsReachTheAnalyticsOfTheStore) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  EdgeConfig off;
  Node plain = make_node(tmp.file("p.db"), s, s.a, 2, hub, off);
  EXPECT_EQ(plain.edge->probe_observer(), nullptr);

  Node a = open_node_store(tmp.file("a.db"), s);
  // An endpoint name of its own keeps this edge apart from the plain one, which was made for the
  // same signer on the same hub.
  a.transport = std::make_shared<LoopbackTransport>(hub, s.a.key_id + "-observed");
  EdgeConfig config;
  config.probe_pattern_observer_enabled = true;
  config.observer_labels = {{"node", "a"}};
  auto built = Edge::build(EdgeBuilder()
                               .with_config(config)
                               .with_directory(make_directory_key_source(a.dir))
                               .with_federation_directory(a.dir)
                               .with_outbound_queue(a.queue)
                               .with_local_signer(identity_of(s.a, 2))
                               .with_detection_sink(make_sqlite_detection_sink(a.backend->connection()))
                               .with_transport(a.transport));
  ASSERT_TRUE(built.has_value()) << built.error();
  a.edge = *built;
  ASSERT_NE(a.edge->probe_observer(), nullptr);
  Node b = make_node(tmp.file("b.db"), s, s.b, 3, hub);

  // Hands the envelope to the edge directly instead of sending it through the hub, so the verdict
  // comes back as the return value.
  const auto deliver = [&](const EdgeEnvelope& env) {
    const std::string t = env.to_json_text();
    return a.edge->dispatch_inbound(ListenerEvent{Bytes(t.begin(), t.end()), std::nullopt, "loopback", utc_now()});
  };
  // These are properly signed by b and fail only because they are addressed to someone else. Four
  // observations are below the minimum of ten, so nothing is reported yet.
  for (int i = 0; i < 4; ++i) {
    auto env = b.edge->build_signed(MessageType::InlineText, "someone-else-" + std::to_string(i),
                                    *json::parse("{\"text\":\"hi\"}"));
    ASSERT_TRUE(env.has_value());
    EXPECT_FALSE(deliver(*env).has_value());
  }
  for (int i = 0; i < 6; ++i) {
    auto env = b.edge->build_signed(MessageType::InlineText, s.a.key_id, *json::parse("{\"text\":\"hi\"}"));
    ASSERT_TRUE(env.has_value());
    // Sixty-four bytes is the length of an Ed25519 signature and the text is valid base64, so the
    // envelope fails at verification and not at decoding. It is replaced after signing, which
    // leaves the rest of the envelope as b built it.
    env->signature = base64_encode(Bytes(64, 7));
    EXPECT_FALSE(deliver(*env).has_value());
  }

  namespace sq = persist::store::sqlite;
  persist::args::EdgeEventFilterJson filter;
  filter.peer_key_id = s.b.key_id;
  filter.event_type = "unconsented_external_probe";
  std::vector<EdgeDetectionEvent> rows;
  // Polls because the events may reach the store after the dispatch has returned. A failed read
  // counts as not there yet, and the rows are kept for the checks below.
  ASSERT_TRUE(eventually([&] {
    auto r = sq::get_edge_detection_events(*a.backend->connection(), filter);
    if (!r) return false;
    rows = *r;
    return rows.size() == 2;
  }));
  // Keyed by rule, so the order in which the two events were stored does not matter.
  std::map<std::string, std::string> by_rule;
  for (const auto& e : rows) {
    // Recomputed from the record as read back, so every field that enters the hash must survive
    // storage unchanged.
    EXPECT_EQ(e.persist_row_hash, persist::federation::row_hash_of(json::record_to_value(e)));
    EXPECT_TRUE(e.signature_verified);
    EXPECT_EQ(e.evidence.find("labels")->find("node")->as_string().view(), "a");
    by_rule[std::string(e.evidence.find("rule")->as_string().view())] = e.severity;
  }
  // Ten envelopes, four addressed elsewhere (40 % unserved: block) and six
  // with a bad signature (60 % refused: warn).
  EXPECT_EQ(by_rule, (std::map<std::string, std::string>{{"refused_ratio", "warn"}, {"unserved_ratio", "block"}}));
  a.edge->stop();
  b.edge->stop();
}

}  // namespace
}  // namespace orvim::edge::testing
