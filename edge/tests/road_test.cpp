// The road of one message between two edges in one process: signing, the
// loopback transport, inbound verification against each edge's own
// directory, refusals with their exact errors, and durable delivery with
// acknowledgement and redelivery.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "edge/tests/edge_support.hpp"

namespace orvim::edge::testing {
namespace {

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    a = make_node(tmp.file("a.db"), s, s.a, 2, hub);
    b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
    ASSERT_TRUE(a.edge && b.edge);
    b.edge->register_handler(MessageType::InlineText, [this](const VerifiedEnvelope& v) -> Result<void, std::string> {
      std::lock_guard lock(mu);
      received.push_back(v.envelope.body);
      return {};
    });
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return received;
  }

  // An envelope from A to `to`, signed by A's identity, as bytes.
  std::string signed_text(std::string to, MessageType type = MessageType::InlineText, std::string text = "hi") {
    auto env = a.edge->build_signed(type, to, InlineTextBody{std::move(text)}.to_json_value());
    EXPECT_TRUE(env.has_value());
    return env->to_json_text();
  }

  Result<VerifiedEnvelope, EdgeError> deliver_to_b(const std::string& bytes) {
    return b.edge->dispatch_inbound(
        ListenerEvent{Bytes(bytes.begin(), bytes.end()), s.a.key_id, "loopback", utc_now()});
  }

  TempDir tmp;
  Signers s;
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  Node a, b;
  std::mutex mu;
  std::vector<std::string> received;
};

TEST_F(Road, InlineTextFromAIsVerifiedAndHandedToBsHandlerAndFeed) {
  auto feed = b.edge->subscribe_feed();
  b.edge->start();
  ASSERT_TRUE(eventually([&] { return hub->find(s.b.key_id) != nullptr; }));

  // Delivery is reported as the request-response step the send does not take.
  auto sent = a.edge->send(s.b.key_id, InlineTextBody{"hello, B"});
  EXPECT_EQ(sent.display(), "config error: ephemeral request-response correlation not wired (Phase 2)");
  EXPECT_TRUE(is_delivered(sent));

  ASSERT_TRUE(eventually([&] { return texts().size() == 1; }));
  EXPECT_EQ(texts()[0], "{\"text\":\"hello, B\"}");
  auto seen = feed.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(seen.value.has_value());
  EXPECT_EQ(seen.value->envelope.signing_key_id, s.a.key_id);
  EXPECT_EQ(seen.value->transport_id, "loopback");
  EXPECT_TRUE(seen.value->envelope.signature_pqc.has_value());
  // The feed holds the bytes as they arrived (the pump hands over its own).
  auto arrived = EdgeEnvelope::from_json_text(seen.value->bytes);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->nonce, seen.value->envelope.nonce);

  const auto m = a.edge->metrics();
  EXPECT_EQ(m.envelopes_sent_total.at("InlineText"), 1u);
  EXPECT_GT(m.transport_bytes_out_total.at("loopback"), 0u);
  auto reach = a.edge->reachability().snapshot();
  ASSERT_EQ(reach.size(), 1u);
  EXPECT_EQ(reach[0].successes, 1u);
  EXPECT_EQ(reach[0].medium, "loopback");
}

TEST_F(Road, RefusalsCarryTheirExactErrors) {
  // Tampered: a body character changed after signing.
  std::string tampered = signed_text(s.b.key_id, MessageType::InlineText, "pay 10");
  tampered.replace(tampered.find("pay 10"), 6, "pay 99");
  auto r = deliver_to_b(tampered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().verify->kind, VerifyFailureKind::SignatureInvalid);
  EXPECT_TRUE(r.error().display().starts_with("verify error: signature verification failed: ")) << r.error().display();

  // Replayed: the second delivery of the same bytes.
  const std::string once = signed_text(s.b.key_id);
  ASSERT_TRUE(deliver_to_b(once).has_value());
  EXPECT_EQ(deliver_to_b(once).error().display(), "verify error: replay detected within window");

  // Misrouted: addressed to another key.
  EXPECT_EQ(deliver_to_b(signed_text(s.stranger.key_id)).error().display(),
            "verify error: misrouted: destination_key_id mismatch");

  // A verified type that nobody handles.
  auto vote = deliver_to_b(signed_text(s.b.key_id, MessageType::VoteCast));
  EXPECT_EQ(vote.error().kind, EdgeErrorKind::NoHandler);
  EXPECT_EQ(vote.error().display(), "no handler registered for message type: VoteCast");

  // The classical half alone: both halves are required.
  auto stripped = *EdgeEnvelope::from_json_text(signed_text(s.b.key_id));
  stripped.signature_pqc.reset();
  auto half = deliver_to_b(stripped.to_json_text());
  EXPECT_EQ(half.error().verify->kind, VerifyFailureKind::SignatureInvalid);

  // Beyond the replay window: refused for its time (a forgotten replay is
  // indistinguishable), naming the signer and the offset, not as a replay.
  auto old = *a.edge->build_signed(MessageType::InlineText, s.b.key_id, InlineTextBody{"old"}.to_json_value());
  old.sent_at.seconds -= 301;
  ASSERT_TRUE(sign_envelope(*identity_of(s.a, 2), old).has_value());
  EXPECT_EQ(deliver_to_b(old.to_json_text()).error().display(),
            "verify error: sent_at outside the accepted time: InlineText signed by " + s.a.key_id +
                ": its clock is 301 s behind this edge's, beyond the replay window of 300 s");

  // A signer B's directory does not hold.
  Node stranger = make_node(tmp.file("s.db"), s, s.stranger, 4, hub);
  auto from_stranger = *stranger.edge->build_signed(MessageType::InlineText, s.b.key_id,
                                                    InlineTextBody{"?"}.to_json_value());
  EXPECT_EQ(deliver_to_b(from_stranger.to_json_text()).error().display(),
            "verify error: unknown signing key: stranger-1");

  // Not an envelope, another schema, too large.
  EXPECT_EQ(deliver_to_b("[1,2]").error().verify->kind, VerifyFailureKind::SchemaInvalid);
  std::string v2 = signed_text(s.b.key_id);
  v2.replace(v2.find("v1_0_0"), 6, "v2_0_0");
  EXPECT_EQ(deliver_to_b(v2).error().display(), "verify error: unsupported schema version: v2_0_0");
  EXPECT_EQ(deliver_to_b(std::string(8388609, ' ')).error().display(),
            "verify error: body too large: 8388609 > 8388608");

  EXPECT_EQ(texts().size(), 1u);  // only the one genuine, first delivery
  const auto m = b.edge->metrics();
  EXPECT_EQ(m.verify_failures_total.at("replay_detected"), 1u);
  EXPECT_EQ(m.verify_failures_total.at("clock_offset"), 1u);
  EXPECT_EQ(m.verify_failures_total.at("signature_invalid"), 2u);
}

// A replay map with room for three: once full, each new envelope takes the
// place of the one sent first, and nothing sent no later than a forgotten
// entry is let in again, so traffic goes on and no replay slips through.
TEST_F(Road, AFullReplayMapForgetsTheOldestAndRefusesWhatItCanNoLongerVouchFor) {
  EdgeConfig small;
  small.replay_cache_max_entries = 3;
  Node c = make_node(tmp.file("c.db"), s, s.b, 5, hub, small);
  ASSERT_TRUE(c.edge);
  c.edge->register_handler(MessageType::InlineText,
                           [](const VerifiedEnvelope&) -> Result<void, std::string> { return {}; });
  // Envelopes sent one second apart, oldest first, starting 20 s ago.
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    auto env = *a.edge->build_signed(MessageType::InlineText, s.b.key_id,
                                     InlineTextBody{"n" + std::to_string(i)}.to_json_value());
    env.sent_at.seconds -= 20 - i;
    ASSERT_TRUE(sign_envelope(*identity_of(s.a, 2), env).has_value());
    sent.push_back(env.to_json_text());
  }
  auto deliver = [&](int i) {
    return c.edge->dispatch_inbound(
        ListenerEvent{Bytes(sent[i].begin(), sent[i].end()), s.a.key_id, "loopback", utc_now()});
  };
  for (int i : {1, 2, 3}) ASSERT_TRUE(deliver(i).has_value()) << i;
  EXPECT_EQ(c.edge->verifier().replay_entries(), 3u);
  // Full: the fourth goes in and the first is forgotten.
  ASSERT_TRUE(deliver(4).has_value());
  EXPECT_EQ(c.edge->verifier().replay_entries(), 3u);
  // The forgotten one, and one sent before it, are refused, not taken as new.
  for (int i : {1, 0}) {
    auto r = deliver(i);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().display(), "verify error: verify substrate unavailable: replay cache full") << i;
  }
  // One still held is a replay; a fresh one goes in.
  EXPECT_EQ(deliver(3).error().verify->kind, VerifyFailureKind::ReplayDetected);
  ASSERT_TRUE(deliver(5).has_value());
  EXPECT_EQ(c.edge->verifier().replay_entries(), 3u);
  c.edge->stop();
}

TEST_F(Road, EnvelopesFromRevokedOrExpiredKeysAreRefused) {
  ASSERT_TRUE(deliver_to_b(signed_text(s.b.key_id)).has_value());
  // A's key revoked by the steward, effective a minute ago.
  const UtcTime now = utc_now();
  ASSERT_TRUE(b.dir->put_revocation(persist::federation::testing::revocation("rev-1", s.steward, s.a.key_id,
                                                                             UtcTime{now.seconds - 60, 0},
                                                                             UtcTime{now.seconds - 60, 0})));
  auto r = deliver_to_b(signed_text(s.b.key_id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().verify->kind, VerifyFailureKind::SignatureInvalid);
  EXPECT_EQ(r.error().display(), "verify error: signature verification failed: signing key edge-a revoked by rev-1 "
                                 "effective " +
                                     format_rfc3339(UtcTime{now.seconds - 60, 0}, FracDigits::Auto, UtcSuffix::PlusZero));

  // B's key expired a second ago in the directory of another edge of A's.
  Node c = make_node(tmp.file("c.db"), s, s.a, 2, std::make_shared<LoopbackHub>(), {},
                     [&](persist::federation::KeyRecord& k) {
                       if (k.key_id == s.b.key_id) k.valid_until = UtcTime{now.seconds - 1, 0};
                     });
  auto from_b = *b.edge->build_signed(MessageType::InlineText, s.a.key_id, InlineTextBody{"x"}.to_json_value());
  const std::string text = from_b.to_json_text();
  auto refused = c.edge->dispatch_inbound(ListenerEvent{Bytes(text.begin(), text.end()), {}, "loopback", now});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "verify error: signature verification failed: signing key edge-b expired at " +
                                           format_rfc3339(UtcTime{now.seconds - 1, 0}, FracDigits::Auto,
                                                          UtcSuffix::PlusZero));
}

TEST_F(Road, DurableSendIsRedeliveredAfterTheReceiverWasDownAndClosedByTheAcknowledgement) {
  a.edge->start();
  auto events = a.edge->event_bus().subscribe_resources();
  auto id = a.edge->send_durable(s.b.key_id, "keep this");
  ASSERT_TRUE(id.has_value()) << id.error().display();
  auto resource = events.try_recv();
  ASSERT_TRUE(resource.value.has_value());
  EXPECT_EQ(resource.value->measurement, 1.0);
  EXPECT_EQ(resource.value->message, "durable enqueue (ORVIMEdge#28 v0.19.0)");

  auto row = *a.queue->outbound_status(*id).run();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->edge_schema_version, "1.0.0");
  auto stored = *EdgeEnvelope::from_json_text(row->envelope_bytes);
  EXPECT_EQ(row->body_sha256, stored.body_sha256());

  // B is down: the attempt fails and the row waits for another.
  auto first = a.edge->deliver_durable_batch(32, 0);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, 0u);
  row = *a.queue->outbound_status(*id).run();
  EXPECT_EQ(row->status, persist::queue::OutboundStatus::Pending);
  EXPECT_EQ(row->attempt_count, 1);
  EXPECT_EQ(row->last_error_class, "unreachable");

  // B comes up; the next pass delivers, B acknowledges, A closes the row.
  b.edge->start();
  ASSERT_TRUE(eventually([&] { return hub->find(s.b.key_id) != nullptr; }));
  ASSERT_EQ(*a.edge->deliver_durable_batch(32, 0), 1u);
  ASSERT_TRUE(eventually([&] {
    auto r = a.queue->outbound_status(*id).run();
    return r && *r && (*r)->status == persist::queue::OutboundStatus::Delivered;
  }));
  // The body holds the entry's durable id beside the text.
  const std::string durable_id = *durable_id_of(stored);
  EXPECT_EQ(durable_id.size(), 32u);
  EXPECT_EQ(texts(), std::vector<std::string>{"{\"durable_id\":\"" + durable_id + "\",\"text\":\"keep this\"}"});
  EXPECT_EQ(a.edge->metrics().durable_queue_depth.at("durable"), 1u);
}

// A transport that returns from a send only once its own edge has taken in
// the receiver's acknowledgement: the acknowledgement outruns the record of
// the hand-off, as it does when a busy machine delays the sender.
class AckOutrunsTheRecord final : public EdgeTransport {
 public:
  explicit AckOutrunsTheRecord(std::shared_ptr<LoopbackTransport> inner) : inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  Result<SendOutcome, TransportError> send(std::string_view to, ByteSpan envelope) override {
    auto sent = inner_->send(to, envelope);
    if (sent && arrived_) {
      // Hold the hand-off's record back until the receipt has reached the
      // sender (and found no entry awaiting it yet).
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!acked_ && std::chrono::steady_clock::now() < end) {
        acked_ = arrived_();
        if (!acked_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return sent;
  }
  Result<void, TransportError> listen(InboundSink sink) override { return inner_->listen(std::move(sink)); }
  void watch(std::function<bool()> receipt_arrived) { arrived_ = std::move(receipt_arrived); }
  bool acked() const { return acked_; }

 private:
  std::shared_ptr<LoopbackTransport> inner_;
  std::function<bool()> arrived_;
  bool acked_ = false;
};

TEST(DurableAcknowledgement, AnAcknowledgementBeforeTheHandOffIsRecordedStillClosesTheRow) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  Node a = open_node_store(tmp.file("a.db"), s);
  auto wire = std::make_shared<AckOutrunsTheRecord>(std::make_shared<LoopbackTransport>(hub, s.a.key_id));
  auto built = Edge::build(EdgeBuilder()
                               .with_directory(make_directory_key_source(a.dir))
                               .with_federation_directory(a.dir)
                               .with_outbound_queue(a.queue)
                               .with_local_signer(identity_of(s.a, 2))
                               .with_transport(wire));
  ASSERT_TRUE(built.has_value()) << built.error();
  a.edge = *built;
  Node b = make_node(tmp.file("b.db"), s, s.b, 3, hub);
  ASSERT_TRUE(b.edge);
  b.edge->register_handler(MessageType::InlineText,
                           [](const VerifiedEnvelope&) -> Result<void, std::string> { return {}; });
  a.edge->start();
  b.edge->start();
  ASSERT_TRUE(eventually([&] { return hub->find(s.a.key_id) && hub->find(s.b.key_id); }));

  auto id = a.edge->send_durable(s.b.key_id, "acknowledged early");
  ASSERT_TRUE(id.has_value()) << id.error().display();
  wire->watch([edge = a.edge] { return edge->early_receipts_kept() > 0; });
  ASSERT_EQ(*a.edge->deliver_durable_batch(32, 0), 1u);
  ASSERT_TRUE(wire->acked()) << "B's acknowledgement never reached A";
  // The acknowledgement came while the row was still 'sending'; it is
  // applied when the hand-off is recorded, not left to the timeout.
  auto row = *a.queue->outbound_status(*id).run();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, persist::queue::OutboundStatus::Delivered);
  EXPECT_TRUE(row->ack_envelope_bytes.has_value());
}

// A transport whose listen ends with an error on cue, while the edge runs:
// its socket died, say. Stopped with the edge, it returns without one.
class StopsOnCue final : public EdgeTransport {
 public:
  explicit StopsOnCue(std::shared_ptr<LoopbackTransport> inner) : inner_(std::move(inner)) {}
  std::string_view id() const override { return "cue"; }
  Result<SendOutcome, TransportError> send(std::string_view to, ByteSpan envelope) override {
    return inner_->send(to, envelope);
  }
  Result<void, TransportError> listen(InboundSink sink) override {
    while (!sink->closed()) {
      if (cue_) return unexpected(TransportError::io("accept: socket gone"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  std::atomic<bool> cue_{false};

 private:
  std::shared_ptr<LoopbackTransport> inner_;
};

TEST(TransportState, ATransportThatStopsWhileTheEdgeRunsIsLoggedPublishedAndKept) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  std::mutex mu;
  std::vector<std::string> logged;
  log::set_sink([&](const log::Event& e) {
    if (e.target != "orvim_edge::edge" || !e.message.starts_with("transport ")) return;
    std::string line(log::level_name(e.level));
    line += ' ';
    line += e.message;
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
    std::lock_guard lock(mu);
    logged.push_back(line);
  });
  auto make = [&](const std::string& db, const std::shared_ptr<StopsOnCue>& cue) {
    Node n = open_node_store(tmp.file(db), s);
    auto built = Edge::build(EdgeBuilder()
                                 .with_directory(make_directory_key_source(n.dir))
                                 .with_outbound_queue(n.queue)
                                 .with_local_signer(identity_of(s.a, 2))
                                 .with_transport(std::make_shared<LoopbackTransport>(hub, s.a.key_id))
                                 .with_transport(cue));
    EXPECT_TRUE(built.has_value());
    return *built;
  };

  auto cue = std::make_shared<StopsOnCue>(std::make_shared<LoopbackTransport>(hub, "cue-peer"));
  auto edge = make("a.db", cue);
  auto states = edge->transport_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[1].listening);  // not started yet
  auto interfaces = edge->event_bus().subscribe_interfaces();
  edge->start();
  EXPECT_TRUE(edge->transport_states()[1].listening);
  cue->cue_ = true;
  ASSERT_TRUE(eventually([&] { return !edge->transport_states()[1].listening; }));
  states = edge->transport_states();
  EXPECT_EQ(states[1].transport_id, "cue");
  EXPECT_EQ(states[1].error, std::optional<std::string>("transport-level i/o error: accept: socket gone"));
  EXPECT_TRUE(states[1].stopped_at.has_value());
  EXPECT_TRUE(states[0].listening);  // the other transport is untouched
  EXPECT_FALSE(states[0].error.has_value());
  auto down = interfaces.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(down.value.has_value());
  EXPECT_EQ(down.value->kind, NetworkEventKind::TransportDown);
  EXPECT_EQ(down.value->severity, EventSeverity::Error);
  EXPECT_EQ(down.value->transport_id, std::optional<std::string>("cue"));
  EXPECT_EQ(down.value->message, "transport stopped listening: transport-level i/o error: accept: socket gone");
  edge->stop();

  // Stopping the edge ends every listen: no transport is reported stopped.
  auto quiet = make("b.db", std::make_shared<StopsOnCue>(std::make_shared<LoopbackTransport>(hub, "quiet-peer")));
  quiet->start();
  quiet->stop();
  for (const auto& t : quiet->transport_states()) {
    EXPECT_FALSE(t.listening);
    EXPECT_FALSE(t.error.has_value()) << t.transport_id;
  }
  log::clear_sink();
  std::lock_guard lock(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"ERROR transport stopped listening transport_id=cue error=transport-level i/o "
                                             "error: accept: socket gone"});
}

TEST_F(Road, SendFailuresAndScopes) {
  // Nobody listens under B's key: the transport's error, recorded as such,
  // and logged once with the error in its debug form (the variant and its
  // fields), which tells the kinds apart where display texts may not.
  std::mutex logged_mu;
  std::vector<std::map<std::string, std::string>> logged;
  log::set_sink(
      [&](const log::Event& e) {
        if (e.target != "orvim_edge::edge" || e.message != "transport send error") return;
        std::map<std::string, std::string> f;
        for (const auto& x : e.fields) f[std::string(x.name)] = x.value;
        std::lock_guard lock(logged_mu);
        logged.push_back(std::move(f));
      },
      log::Level::Error);
  auto down = a.edge->send(s.b.key_id, InlineTextBody{"x"});
  log::clear_sink();
  {
    std::lock_guard lock(logged_mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["event"], "edge.send.transport_error");
    EXPECT_EQ(logged[0]["transport_id"], "loopback");
    EXPECT_EQ(logged[0]["error_class"], "unreachable");
    EXPECT_EQ(logged[0]["error"], "Unreachable(\"no loopback listener for edge-b\")");
  }
  EXPECT_FALSE(is_delivered(down));
  EXPECT_EQ(down.kind, EdgeErrorKind::Transport);
  EXPECT_EQ(down.display(), "transport error: destination unreachable: no loopback listener for edge-b");
  EXPECT_EQ(a.edge->reachability().snapshot().at(0).last_error, "unreachable");
  EXPECT_EQ((a.edge->metrics().send_failures_total.at({"loopback", "unreachable"})), 1u);

  // SelfOnly to someone else is refused before anything is signed or sent.
  auto self_only = a.edge->send(s.b.key_id, InlineTextBody{"x"}, CohortScope::self_only());
  EXPECT_EQ(self_only.display(),
            "cohort_scope SelfOnly refused: recipient edge-b is not authorized for this scope (ORVIMEdge#48-A)");
  // Family to a peer without a recorded scope: refused; a matching cohort passes the check.
  EXPECT_EQ(a.edge->enforce_cohort_scope(s.b.key_id, CohortScope::family()).error().kind,
            EdgeErrorKind::CohortScopeRefused);
  EXPECT_EQ(a.edge->enforce_cohort_scope(s.b.key_id, CohortScope::cohort("x\"y")).error().display(),
            "cohort_scope Cohort { cohort_id: \"x\\\"y\" } refused: recipient edge-b is not authorized for this scope "
            "(ORVIMEdge#48-A)");
  EXPECT_TRUE(a.edge->enforce_cohort_scope(s.a.key_id, CohortScope::self_only()).has_value());
}

// The scope check's warnings show what they found in debug form: the
// directory's error, the reader's error and the value it could not read, and
// the envelope's scope.
TEST_F(Road, ScopeWarningsShowTheirValuesInDebugForm) {
  EdgeConfig warn;
  warn.cohort_scope_enforcement = CohortScopeEnforcement::WarnOnly;
  Node w = make_node(tmp.file("warn.db"), s, s.a, 2, hub, warn);
  ASSERT_TRUE(w.edge);
  const auto b_keys = identity::federation_pubkeys(*identity_of(s.b, 3));
  ASSERT_TRUE(b_keys.has_value());
  ASSERT_TRUE(w.dir->add_peer_record(s.b.key_id, base64_encode(b_keys->first), "agent", std::nullopt).has_value());
  auto policy = json::parse(R"({"cohort_scope":{"kind":"tribe"}})");
  ASSERT_TRUE(policy.has_value());
  ASSERT_TRUE(w.dir->update_peer_policy(s.b.key_id, *policy).has_value());

  using Fields = std::map<std::string, std::string>;
  std::mutex seen_mu;
  std::vector<std::pair<std::string, Fields>> seen;
  log::set_sink(
      [&](const log::Event& e) {
        if (e.target != "orvim_edge::edge" || e.level != log::Level::Warn) return;
        Fields f;
        for (const auto& x : e.fields) f[std::string(x.name)] = x.value;
        std::lock_guard lock(seen_mu);
        seen.emplace_back(f["event"], std::move(f));
      },
      log::Level::Warn);
  EXPECT_TRUE(w.edge->enforce_cohort_scope(s.b.key_id, CohortScope::cohort("a")).has_value());
  {
    auto c = w.backend->connection()->lock();
    ASSERT_TRUE(c->execute_batch("DROP TABLE federation_peer_metadata"));
  }
  EXPECT_TRUE(w.edge->enforce_cohort_scope(s.b.key_id, CohortScope::family()).has_value());
  log::clear_sink();

  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "edge.cohort_scope.malformed_policy_blob");
  EXPECT_EQ(seen[0].second["error"],
            "Error(\"unknown variant `tribe`, expected one of `public`, `self`, `family`, `cohort`\", line: 0, column: 0)");
  EXPECT_EQ(seen[0].second["cohort_value"], "Object {\"kind\": String(\"tribe\")}");
  EXPECT_EQ(seen[1].first, "edge.cohort_scope.warn_only");
  EXPECT_EQ(seen[1].second["cohort_scope"], "Cohort { cohort_id: \"a\" }");
  EXPECT_EQ(seen[2].first, "edge.cohort_scope.persist_lookup_failed");
  EXPECT_TRUE(seen[2].second["error"].starts_with("Backend(\"")) << seen[2].second["error"];
  EXPECT_TRUE(seen[2].second["error"].ends_with("no such table: federation_peer_metadata\")"))
      << seen[2].second["error"];
  EXPECT_EQ(seen[3].first, "edge.cohort_scope.warn_only");
  EXPECT_EQ(seen[3].second["cohort_scope"], "Family");
}

// A send runs inside the span "edge.send", the transport's call inside
// "transport.send" below it, and a durable send inside "edge.send_durable";
// the send's own error event belongs to "edge.send".
TEST_F(Road, SendsRunInsideTheirSpans) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Seen {
    log::SpanMark mark;
    std::string message;
    Fields fields;
    std::string span, parent;
  };
  std::mutex seen_mu;
  std::vector<Seen> seen;
  log::set_sink(
      [&](const log::Event& e) {
        if (e.target != "orvim_edge::edge" || e.span == nullptr) return;
        Seen x{e.mark, std::string(e.message), {}, std::string(e.span->name),
               e.span->parent ? std::string(e.span->parent->name) : ""};
        for (const auto& f : e.fields) x.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock(seen_mu);
        seen.push_back(std::move(x));
      },
      log::Level::Debug);
  EXPECT_FALSE(is_delivered(a.edge->send(s.b.key_id, InlineTextBody{"x"})));  // nobody listens under B's key
  EXPECT_TRUE(a.edge->send_durable(s.b.key_id, "kept").has_value());
  log::clear_sink();

  std::lock_guard lock(seen_mu);
  std::vector<const Seen*> opened;
  for (const auto& x : seen)
    if (x.mark == log::SpanMark::Enter) opened.push_back(&x);
  ASSERT_EQ(opened.size(), 3u);
  const Fields send_fields = {{"destination_key_id", s.b.key_id}, {"recipient_key_id", s.b.key_id},
                              {"message_type", "InlineText"},      {"delivery_class", "ephemeral"},
                              {"signing_key_id", s.a.key_id}};
  EXPECT_EQ(opened[0]->message, "edge.send");
  EXPECT_EQ(opened[0]->fields, send_fields);
  EXPECT_EQ(opened[0]->parent, "");
  EXPECT_EQ(opened[1]->message, "transport.send");
  EXPECT_EQ(opened[1]->parent, "edge.send");
  ASSERT_EQ(opened[1]->fields.size(), 3u);
  EXPECT_EQ(opened[1]->fields[0], (std::pair<std::string, std::string>{"transport_id", "loopback"}));
  EXPECT_EQ(opened[1]->fields[1], (std::pair<std::string, std::string>{"recipient_key_id", s.b.key_id}));
  EXPECT_EQ(opened[1]->fields[2].first, "bytes");
  EXPECT_GT(std::stoul(opened[1]->fields[2].second), 100u);
  Fields durable_fields = send_fields;
  durable_fields[3].second = "durable";
  EXPECT_EQ(opened[2]->message, "edge.send_durable");
  EXPECT_EQ(opened[2]->fields, durable_fields);
  EXPECT_EQ(opened[2]->parent, "");
  const auto error = std::find_if(seen.begin(), seen.end(), [](const Seen& x) { return x.message == "transport send error"; });
  ASSERT_NE(error, seen.end());
  EXPECT_EQ(error->span, "edge.send");
}

TEST_F(Road, SizeLimitAppliesToTheSignedEnvelope) {
  // The limit is the size of the longest envelope of the same text: a time
  // with a nine-digit fraction and a nonce of three-digit numbers. Every send
  // of that text fits, up to exactly.
  auto probe = *a.edge->build_signed(MessageType::InlineText, s.b.key_id, InlineTextBody{"abc"}.to_json_value());
  probe.sent_at.nanos = 123456789;
  probe.nonce.fill(255);
  ASSERT_TRUE(sign_envelope(*identity_of(s.a, 2), probe).has_value());
  const std::size_t size = probe.to_json_text().size();
  EdgeConfig config;
  config.max_body_bytes = size;
  auto small_hub = std::make_shared<LoopbackHub>();
  Node small = make_node(tmp.file("small.db"), s, s.a, 2, small_hub, config);
  auto listener = std::make_shared<InboundChannel>(8);
  small_hub->attach(s.b.key_id, listener);
  auto fits = small.edge->send(s.b.key_id, InlineTextBody{"abc"});
  ASSERT_TRUE(is_delivered(fits)) << fits.display();
  auto arrived = listener->try_take();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_LE(arrived->bytes.size(), size);

  // 64 more characters cannot fit whatever the fraction and the nonce (they
  // vary the length by at most 42); nothing is sent.
  auto over = small.edge->send(s.b.key_id, InlineTextBody{"abc" + std::string(64, 'x')});
  EXPECT_FALSE(is_delivered(over));
  EXPECT_TRUE(over.display().starts_with("config error: envelope ")) << over.display();
  EXPECT_TRUE(over.display().ends_with(" bytes exceeds max_body_bytes " + std::to_string(size)));
  EXPECT_FALSE(listener->try_take().has_value());
}

struct FixedScores final : persist::federation::TrustScoring {
  Result<double, Error> score(std::string_view key_id, std::uint8_t) override {
    if (key_id == "edge-a") return 0.1;
    return unexpected(Error{ErrorKind::KeyNotFound, std::string(key_id)});
  }
};

TEST_F(Road, TrustGateRefusesALowScoringSenderBeforeVerifying) {
  EdgeConfig config;
  config.trust_threshold = 0.5;
  auto gate = std::make_shared<persist::federation::AdmissionGate>();
  gate->scoring = std::make_shared<FixedScores>();
  Node gated = make_node(tmp.file("g.db"), s, s.b, 3, std::make_shared<LoopbackHub>(), config);
  auto e = *Edge::build(EdgeBuilder()
                            .with_config(config)
                            .with_directory(make_directory_key_source(gated.dir))
                            .with_outbound_queue(gated.queue)
                            .with_local_signer(identity_of(s.b, 3))
                            .with_admission_gate(gate)
                            .with_transport(gated.transport));
  e->register_handler(MessageType::InlineText, [](const VerifiedEnvelope&) -> Result<void, std::string> { return {}; });
  auto events = e->event_bus().subscribe_all();
  const std::string text = signed_text(s.b.key_id);
  auto r = e->dispatch_inbound(ListenerEvent{Bytes(text.begin(), text.end()), {}, "loopback", utc_now()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "trust short-circuit: sender edge-a scored 0.1 below threshold 0.5 (ORVIMEdge#48-B)");
  EXPECT_EQ(events.try_recv().value->kind, NetworkEventKind::TrustShortCircuited);
  EXPECT_EQ(e->verifier().replay_entries(), 0u);  // refused before any signature work
}

TEST(EdgeBuild, MissingCollaboratorsAreReportedInOrder) {
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  auto dir = persist::federation::testing::open_directory();
  auto keys = make_directory_key_source(dir);
  auto t = std::make_shared<LoopbackTransport>(hub, "x");
  auto opened = persist::store::sqlite::open_sqlite_store(":memory:", true);
  auto backend = std::make_shared<persist::engine::SqliteBackend>(std::move(opened->connection), true);
  auto q = *persist::queue::make_edge_outbound_queue(persist::engine::BackendKind::Sqlite, backend, dir);

  EXPECT_EQ(Edge::build(EdgeBuilder()).error(), "directory not set");
  EXPECT_EQ(Edge::build(EdgeBuilder().with_directory(keys)).error(), "outbound queue not set");
  EXPECT_EQ(Edge::build(EdgeBuilder().with_directory(keys).with_outbound_queue(q)).error(), "local signer not set");
  EXPECT_EQ(Edge::build(EdgeBuilder().with_directory(keys).with_outbound_queue(q).with_local_signer(identity_of(s.a, 2)))
                .error(),
            "no transport configured");
  // A signer without a post-quantum half is no reason to refuse.
  auto classical_only = Edge::build(EdgeBuilder()
                                        .with_directory(keys)
                                        .with_outbound_queue(q)
                                        .with_local_signer(identity_of(s.a, 2, false))
                                        .with_transport(t));
  EXPECT_TRUE(classical_only.has_value()) << classical_only.error();
}

// The identity hint: the file's text trimmed of white space, 1 to 256 bytes,
// else no hint.
TEST(EdgeBuild, IdentityHintIsTheTrimmedTextOfItsFile) {
  TempDir tmp;
  Signers s;
  auto hub = std::make_shared<LoopbackHub>();
  auto dir = persist::federation::testing::open_directory();
  auto opened = persist::store::sqlite::open_sqlite_store(":memory:", true);
  auto backend = std::make_shared<persist::engine::SqliteBackend>(std::move(opened->connection), true);
  auto q = *persist::queue::make_edge_outbound_queue(persist::engine::BackendKind::Sqlite, backend, dir);
  auto hint_of = [&](std::optional<std::string> contents) {
    const std::string path = tmp.file("hint");
    std::filesystem::remove(path);
    if (contents) std::ofstream(path, std::ios::binary) << *contents;
    EdgeConfig config;
    config.identity_hint_path = path;
    auto e = Edge::build(EdgeBuilder()
                             .with_config(config)
                             .with_directory(make_directory_key_source(dir))
                             .with_outbound_queue(q)
                             .with_local_signer(identity_of(s.a, 2))
                             .with_transport(std::make_shared<LoopbackTransport>(hub, "x")));
    EXPECT_TRUE(e.has_value());
    return e ? (*e)->identity_hint() : std::nullopt;
  };
  struct Case {
    std::optional<std::string> contents;
    std::optional<std::string> hint;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"relay-north\n", "relay-north"},
           {" \t relay north \r\n", "relay north"},
           {"\xc2\xa0relay\xe3\x80\x80", "relay"},            // U+00A0 and U+3000 are white space too
           {"\xe2\x80\x83 \n", std::nullopt},                  // only white space (U+2003)
           {std::string(256, 'n') + "\n", std::string(256, 'n')},
           {std::string(300, 'n'), std::nullopt},
           {"relay\xff", std::nullopt},                          // not UTF-8 text
           {"", std::nullopt},
           {std::nullopt, std::nullopt},                          // no file
       }) {
    EXPECT_EQ(hint_of(c.contents), c.hint) << (c.contents ? *c.contents : "<no file>");
  }
}

}  // namespace
}  // namespace orvim::edge::testing
