// The outbound queue on SQLite: enqueue checks, claims, delivery outcomes,
// acknowledgements (signed by the destination only), sweeps, operator
// actions, listing, and damaged rows.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "persist/tests/queue_support.hpp"

namespace orvim::persist::queue::testing {
namespace {

TEST(QueueEnqueue, RefusesBadValuesInOrderAndWritesNothing) {
  QueueBed b;
  struct Case {
    const char* name;
    void (*edit)(NewOutboundRow&);
    OutboundErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"attempts and size both bad", [](NewOutboundRow& r) { r.max_attempts = 0; r.body_size_bytes = 0; },
       OutboundErrorKind::InvalidArgument, "max_attempts + ttl_seconds must be > 0"},
      {"ttl 0", [](NewOutboundRow& r) { r.ttl_seconds = 0; }, OutboundErrorKind::InvalidArgument,
       "max_attempts + ttl_seconds must be > 0"},
      {"size one past", [](NewOutboundRow& r) { r.body_size_bytes = 8388609; }, OutboundErrorKind::InvalidArgument,
       "body_size_bytes out of range: 8388609"},
      {"ack without timeout", [](NewOutboundRow& r) { r.ack_timeout_seconds.reset(); },
       OutboundErrorKind::InvalidArgument, "ack_timeout_seconds required when requires_ack=true"},
      {"ack timeout 0", [](NewOutboundRow& r) { r.ack_timeout_seconds = 0; }, OutboundErrorKind::InvalidArgument,
       "ack_timeout_seconds required when requires_ack=true"},
      {"unknown sender", [](NewOutboundRow& r) { r.sender_key_id = "nobody"; }, OutboundErrorKind::Backend,
       "enqueue_outbound: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    NewOutboundRow r = b.row();
    c.edit(r);
    auto got = b.q->enqueue_outbound(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, c.text) << c.name;
  }
  EXPECT_TRUE(b.q->list_outbound({}, 100)->empty());

  NewOutboundRow edge = b.row();
  edge.body_size_bytes = 8388608;
  edge.requires_ack = false;
  edge.ack_timeout_seconds.reset();
  EXPECT_TRUE(b.q->enqueue_outbound(edge).has_value());
}

TEST(QueueEnqueue, IdsAreHexPairsThatNeverRepeatEvenOnOneClockTick) {
  QueueBed b;  // the clock stands still: every id is made in the same nanosecond
  std::set<std::string> ids;
  const std::regex shape("[0-9a-f]+-[0-9a-f]{16}");
  for (int i = 0; i < 200; ++i) {
    std::string id = b.enqueue("{\"n\":" + std::to_string(i) + "}");
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  const OutboundRow r = b.status(*ids.begin());
  EXPECT_EQ(r.status, OutboundStatus::Pending);
  EXPECT_EQ(r.attempt_count, 0);
  EXPECT_FALSE(r.claimed_by.has_value());
  EXPECT_EQ(r.enqueued_at, b.now());
}

TEST(QueueClaim, TakesDueRowsEarliestFirstWithOneLease) {
  QueueBed b;
  auto at = [&](std::int64_t offset_ms, std::string body) {
    NewOutboundRow r = b.row(std::move(body));
    r.next_attempt_after = UtcTime::from_unix_millis(b.now_ms->load() + offset_ms);
    return *b.q->enqueue_outbound(r);
  };
  const std::string t1 = at(-2000, "a"), t2 = at(-1000, "b"), t3 = at(-3000, "c");
  const std::string later = at(5000, "d");
  const std::string exactly_now = at(0, "e");

  EXPECT_TRUE(b.q->claim_pending_outbound(0, 30, "w")->empty());
  auto claimed = b.q->claim_pending_outbound(10, 30, "worker-1");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 4u);
  EXPECT_EQ((*claimed)[0].queue_id, t3);
  EXPECT_EQ((*claimed)[1].queue_id, t1);
  EXPECT_EQ((*claimed)[2].queue_id, t2);
  EXPECT_EQ((*claimed)[3].queue_id, exactly_now);
  for (const auto& r : *claimed) {
    EXPECT_EQ(r.status, OutboundStatus::Sending);
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(r.claimed_by, "worker-1");
    EXPECT_EQ(r.claimed_until, *add_seconds(b.now(), 30));
    EXPECT_EQ(r.last_attempt_at, b.now());
  }
  EXPECT_TRUE(b.q->claim_pending_outbound(10, 30, "w")->empty());
  // A negative batch reaches SQLite as "no limit".
  b.advance_ms(6000);
  EXPECT_EQ(b.q->claim_pending_outbound(-1, 30, "w")->size(), 1u);
  EXPECT_EQ(b.status(later).status, OutboundStatus::Sending);
  // A lease that cannot be represented is refused and claims nothing.
  b.enqueue("f");
  auto huge = b.q->claim_pending_outbound(10, 9223372036854776, "w");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, OutboundErrorKind::InvalidArgument);
  EXPECT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 1u);
}

TEST(QueueClaim, ConcurrentClaimersNeverShareARow) {
  TempDir tmp;
  QueueBed b(tmp.file("q.db"));
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; ++i) b.enqueue("{\"n\":" + std::to_string(i) + "}");
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto c = b.q->claim_pending_outbound(3, 30, "w" + std::to_string(t));
        ASSERT_TRUE(c.has_value());
        if (c->empty()) return;
        for (auto& r : *c) got[t].push_back(r.queue_id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& g : got) {
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kRows));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
}

TEST(QueueOutcomes, DeliveredFailedAndReplayResolved) {
  QueueBed b;
  const std::string no_ack = b.enqueue("x", false);
  const std::string with_ack = b.enqueue("y", true);
  ASSERT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 2u);
  ASSERT_TRUE(b.q->mark_transport_delivered(no_ack, "tcp").has_value());
  ASSERT_TRUE(b.q->mark_transport_delivered(with_ack, "tcp").has_value());
  const OutboundRow d = b.status(no_ack);
  EXPECT_EQ(d.status, OutboundStatus::Delivered);
  EXPECT_EQ(d.delivered_at, d.transport_delivered_at);
  EXPECT_FALSE(d.claimed_until.has_value());
  EXPECT_FALSE(d.claimed_by.has_value());
  const OutboundRow a = b.status(with_ack);
  EXPECT_EQ(a.status, OutboundStatus::AwaitingAck);
  EXPECT_FALSE(a.delivered_at.has_value());
  EXPECT_EQ(a.last_transport, "tcp");

  auto again = b.q->mark_transport_delivered(no_ack, "tcp");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, OutboundErrorKind::InvalidTransition);
  EXPECT_EQ(again.error().display(), "invalid state transition: queue_id " + no_ack + " not in 'sending'");
  EXPECT_EQ(b.q->mark_transport_failed("never", "c", "d", "t", b.now()).error().kind,
            OutboundErrorKind::InvalidTransition);

  // Replay resolution: any unfinished row becomes delivered; repeats are no-ops.
  const std::string pending = b.enqueue("z");
  ASSERT_TRUE(b.q->mark_replay_resolved(pending).has_value());
  ASSERT_TRUE(b.q->mark_replay_resolved(pending).has_value());
  ASSERT_TRUE(b.q->mark_replay_resolved("never").has_value());
  const OutboundRow r = b.status(pending);
  EXPECT_EQ(r.status, OutboundStatus::Delivered);
  EXPECT_FALSE(r.transport_delivered_at.has_value());
}

TEST(QueueOutcomes, FailureRetriesUntilTheBudgetOrTheLifetimeEnds) {
  QueueBed b;
  NewOutboundRow r = b.row("a");
  r.max_attempts = 2;
  r.ttl_seconds = 100;
  const std::string id = *b.q->enqueue_outbound(r);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  const UtcTime next = *add_seconds(b.now(), 5);
  auto first = b.q->mark_transport_failed(id, "io", "refused", "tcp", next);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->retrying);
  EXPECT_EQ(first->attempt, 1);
  OutboundRow row = b.status(id);
  EXPECT_EQ(row.status, OutboundStatus::Pending);
  EXPECT_EQ(row.next_attempt_after, next);
  EXPECT_EQ(row.last_error_class, "io");
  EXPECT_EQ(row.attempt_count, 1);
  EXPECT_TRUE(b.q->claim_pending_outbound(1, 30, "w")->empty());  // backs off until `next`
  b.advance_ms(5000);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  auto second = b.q->mark_transport_failed(id, "io", "refused", "tcp", next);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->retrying);
  row = b.status(id);
  EXPECT_EQ(row.status, OutboundStatus::Abandoned);
  EXPECT_EQ(row.abandoned_reason, AbandonReason::MaxAttempts);
  EXPECT_EQ(row.abandoned_at, b.now());

  // Lifetime: exactly ttl old has not passed it; a millisecond more has,
  // and ttl_expired wins over a spent budget too.
  const std::string young = *b.q->enqueue_outbound(r);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  b.advance_ms(100'000);
  EXPECT_TRUE(b.q->mark_transport_failed(young, "io", "x", "tcp", b.now())->retrying);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  b.advance_ms(1);
  EXPECT_FALSE(b.q->mark_transport_failed(young, "io", "x", "tcp", b.now())->retrying);
  EXPECT_EQ(b.status(young).abandoned_reason, AbandonReason::TtlExpired);
}

TEST(QueueAcks, OnlyTheDestinationsSignatureClosesTheRow) {
  QueueBed b;
  const std::string body = "{\"text\":\"ack me\"}";
  const std::string id = b.enqueue(body);
  const Sha256 digest = digest_of(body);
  EXPECT_FALSE(b.q->match_ack_to_outbound(digest)->has_value());  // still pending
  b.claim_and_deliver(id);
  auto matched = b.q->match_ack_to_outbound(digest);
  ASSERT_TRUE(matched.has_value() && matched->has_value());
  EXPECT_EQ((*matched)->queue_id, id);

  struct Refused {
    const char* name;
    Bytes envelope;
  };
  Bytes truncated = reply_envelope(b.dest, b.dest.key_id, b.sender.key_id, digest);
  truncated.resize(truncated.size() / 2);
  Sha256 other = digest;
  other[0] ^= 1;
  const Refused refused[] = {
      {"stranger signs in the destination's name", reply_envelope(b.stranger, b.dest.key_id, b.sender.key_id, digest)},
      {"stranger signs as itself", reply_envelope(b.stranger, b.stranger.key_id, b.sender.key_id, digest)},
      {"addressed to someone else", reply_envelope(b.dest, b.dest.key_id, b.stranger.key_id, digest)},
      {"answers another body", reply_envelope(b.dest, b.dest.key_id, b.sender.key_id, other)},
      {"truncated", truncated},
      {"not JSON", Bytes{'a', 'c', 'k'}},
  };
  for (const auto& r : refused) {
    auto got = b.q->mark_ack_received(id, r.envelope);
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().kind, OutboundErrorKind::InvalidArgument) << r.name;
    EXPECT_EQ(b.status(id).status, OutboundStatus::AwaitingAck) << r.name;
  }

  const Bytes good = reply_envelope(b.dest, b.dest.key_id, b.sender.key_id, digest);
  ASSERT_TRUE(b.q->mark_ack_received(id, good).has_value());
  const OutboundRow done = b.status(id);
  EXPECT_EQ(done.status, OutboundStatus::Delivered);
  EXPECT_EQ(done.ack_envelope_bytes, good);
  EXPECT_EQ(done.ack_received_at, done.delivered_at);
  auto twice = b.q->mark_ack_received(id, good);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "queue_id " + id + " not in 'awaiting_ack'");
  EXPECT_EQ(b.q->mark_ack_received("never", good).error().kind, OutboundErrorKind::InvalidTransition);

  // The replay answer from a peer passes the same check.
  const std::string second = b.enqueue("{\"text\":\"again\"}");
  b.claim_and_deliver(second);
  const Sha256 d2 = digest_of("{\"text\":\"again\"}");
  EXPECT_EQ(b.q->mark_replay_resolved_verified(second, reply_envelope(b.stranger, b.dest.key_id, b.sender.key_id, d2))
                .error()
                .kind,
            OutboundErrorKind::InvalidArgument);
  EXPECT_EQ(b.status(second).status, OutboundStatus::AwaitingAck);
  ASSERT_TRUE(b.q->mark_replay_resolved_verified(second, reply_envelope(b.dest, b.dest.key_id, b.sender.key_id, d2))
                  .has_value());
  EXPECT_EQ(b.status(second).status, OutboundStatus::Delivered);
}

// The destination's key is decoded once and reused; the reuse must follow
// the directory row as it is at each acknowledgement: a replaced key or a
// revocation in effect refuses replies the earlier key would have passed.
TEST(QueueAcks, ReusedKeysFollowTheDirectoryRowAndRevocation) {
  QueueBed b;
  auto awaiting = [&](const std::string& body) {
    const std::string id = b.enqueue(body);
    b.claim_and_deliver(id);
    return id;
  };
  auto ack_for = [&](const Signer& s, const std::string& body) {
    return reply_envelope(s, b.dest.key_id, b.sender.key_id, digest_of(body));
  };
  ASSERT_TRUE(b.q->mark_ack_received(awaiting("warm"), ack_for(b.dest, "warm")).has_value());

  auto revoke = [&](const char* id, const char* effective_at) {
    b.raw(std::string("INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
                      "revoked_at, effective_at, revocation_envelope, original_content_hash, "
                      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('") +
          id + "', 'dest-1', 'steward-1', '2026-03-01T00:00:00Z', '" + effective_at +
          "', '{}', x'00', 'x', 'steward-1', '2026-03-01T00:00:00Z', '')");
  };
  // Not yet in effect (the clock stands at 12:00:00Z): the key still answers.
  revoke("r-later", "2026-03-01T12:00:01.5Z");
  ASSERT_TRUE(b.q->mark_ack_received(awaiting("later"), ack_for(b.dest, "later")).has_value());

  struct Case {
    const char* name;
    const char* revocation_id;  // null: no revocation added
    const char* effective_at;
    bool replace_key;
    const char* text;  // expected refusal text (a prefix)
  };
  const Case cases[] = {
      {"revocation in effect", "r-now", "2026-03-01 11:00:00", false,
       "ack envelope: signature refused: key dest-1 is revoked"},
      {"effective time that does not parse counts", "r-bad", "soon", false,
       "ack envelope: signature refused: key dest-1 is revoked"},
      {"key replaced in the row", nullptr, nullptr, true, "ack envelope: signature refused: "},
  };
  for (const auto& c : cases) {
    b.raw("DELETE FROM federation_revocations WHERE revocation_id <> 'r-later'");
    if (c.revocation_id != nullptr) revoke(c.revocation_id, c.effective_at);
    std::string saved_ed;
    std::string saved_pq;
    if (c.replace_key) {
      auto conn = b.conn->lock();
      auto stmt = conn->prepare_cached(
          "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM federation_keys WHERE key_id = 'dest-1'");
      ASSERT_TRUE(stmt && (*stmt)->step().value_or(false));
      saved_ed = std::string((*stmt)->column_text(0));
      saved_pq = std::string((*stmt)->column_text(1));
    }
    if (c.replace_key) {
      b.raw("UPDATE federation_keys SET (pubkey_ed25519_base64, pubkey_ml_dsa_65_base64) = (SELECT "
            "pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM federation_keys WHERE key_id = 'stranger-1') WHERE "
            "key_id = 'dest-1'");
    }
    const std::string body = std::string("case ") + c.name;
    const std::string id = awaiting(body);
    auto got = b.q->mark_ack_received(id, ack_for(b.dest, body));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, OutboundErrorKind::InvalidArgument) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(c.text)) << c.name << ": " << got.error().message;
    EXPECT_EQ(b.status(id).status, OutboundStatus::AwaitingAck) << c.name;
    auto replay = b.q->mark_replay_resolved_verified(id, ack_for(b.dest, body));
    ASSERT_FALSE(replay.has_value()) << c.name;
    EXPECT_EQ(replay.error().kind, OutboundErrorKind::InvalidArgument) << c.name;
    if (c.replace_key) {
      // The row now holds the stranger's key: its reply in the destination's
      // name passes, as the directory itself would have it.
      EXPECT_TRUE(b.q->mark_ack_received(id, ack_for(b.stranger, body)).has_value());
      b.raw("UPDATE federation_keys SET pubkey_ed25519_base64 = '" + saved_ed + "', pubkey_ml_dsa_65_base64 = '" +
            saved_pq + "' WHERE key_id = 'dest-1'");
    }
  }
}

TEST(QueueSweeps, AckTimeoutsRetryOrAbandonStrictlyAfterTheTimeout) {
  QueueBed b;
  const std::string retried = b.enqueue("a");
  NewOutboundRow spent = b.row("b");
  spent.max_attempts = 1;
  const std::string abandoned = *b.q->enqueue_outbound(spent);
  ASSERT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 2u);
  ASSERT_TRUE(b.q->mark_transport_delivered(retried, "tcp").has_value());
  ASSERT_TRUE(b.q->mark_transport_delivered(abandoned, "tcp").has_value());
  b.advance_ms(60'000);
  EXPECT_EQ(*b.q->sweep_ack_timeouts(), 0u);
  b.advance_ms(1);
  EXPECT_EQ(*b.q->sweep_ack_timeouts(), 2u);
  const OutboundRow r = b.status(retried);
  EXPECT_EQ(r.status, OutboundStatus::Pending);
  EXPECT_EQ(r.next_attempt_after, *add_seconds(b.now(), 60));
  EXPECT_EQ(r.last_error_class, "ack_timeout");
  EXPECT_EQ(r.last_error_detail, "no ACK before ack_timeout_seconds expired");
  EXPECT_EQ(r.attempt_count, 1);
  const OutboundRow a = b.status(abandoned);
  EXPECT_EQ(a.status, OutboundStatus::Abandoned);
  EXPECT_EQ(a.abandoned_reason, AbandonReason::MaxAttempts);
  EXPECT_EQ(a.abandoned_at, b.now());
  EXPECT_EQ(*b.q->sweep_ack_timeouts(), 0u);
}

TEST(QueueSweeps, TtlAndClaimSweepsWithTheirBoundaries) {
  QueueBed b;
  const std::string pending = b.enqueue("a");
  const std::string sending = b.enqueue("b");
  const std::string done = b.enqueue("c", false);
  ASSERT_TRUE(b.q->claim_pending_outbound(10, 30, "w").has_value());
  ASSERT_TRUE(b.q->mark_transport_delivered(done, "tcp").has_value());
  ASSERT_TRUE(b.q->mark_transport_failed(pending, "io", "x", "tcp", b.now()).has_value());

  // Claims: a lease ending exactly now stays; a millisecond later it lapses.
  b.advance_ms(30'000);
  EXPECT_EQ(*b.q->sweep_expired_claims(), 0u);
  b.advance_ms(1);
  EXPECT_EQ(*b.q->sweep_expired_claims(), 1u);
  OutboundRow s = b.status(sending);
  EXPECT_EQ(s.status, OutboundStatus::Pending);
  EXPECT_FALSE(s.claimed_by.has_value());
  EXPECT_EQ(s.attempt_count, 1);
  EXPECT_EQ(b.q->mark_transport_delivered(sending, "tcp").error().kind, OutboundErrorKind::InvalidTransition);

  // Lifetime: 86400 s exactly stays; a millisecond more abandons both
  // unfinished rows with one time, never the delivered one.
  b.now_ms->store(kT0.seconds * 1000 + 86'400'000);
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 0u);
  b.advance_ms(1);
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 2u);
  EXPECT_EQ(b.status(pending).abandoned_reason, AbandonReason::TtlExpired);
  EXPECT_EQ(b.status(pending).abandoned_at, b.status(sending).abandoned_at);
  EXPECT_EQ(b.status(done).status, OutboundStatus::Delivered);
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 0u);
}

TEST(QueueOperator, CancelIsIdempotentAndReplayRestartsTheBudget) {
  QueueBed b;
  const std::string id = b.enqueue("a");
  ASSERT_TRUE(b.q->claim_pending_outbound(1, 30, "w").has_value());
  ASSERT_TRUE(b.q->mark_transport_failed(id, "io", "x", "tcp", b.now()).has_value());
  ASSERT_TRUE(b.q->cancel_outbound(id).has_value());
  const UtcTime cancelled_at = b.now();
  b.advance_ms(10);
  ASSERT_TRUE(b.q->cancel_outbound(id).has_value());
  ASSERT_TRUE(b.q->cancel_outbound("never").has_value());
  OutboundRow r = b.status(id);
  EXPECT_EQ(r.status, OutboundStatus::Abandoned);
  EXPECT_EQ(r.abandoned_reason, AbandonReason::OperatorCancel);
  EXPECT_EQ(r.abandoned_at, cancelled_at);
  EXPECT_EQ(r.last_error_class, "io");

  ASSERT_TRUE(b.q->replay_abandoned(id).has_value());
  r = b.status(id);
  EXPECT_EQ(r.status, OutboundStatus::Pending);
  EXPECT_EQ(r.attempt_count, 0);
  EXPECT_EQ(r.next_attempt_after, b.now());
  EXPECT_FALSE(r.abandoned_at.has_value());
  EXPECT_FALSE(r.last_error_class.has_value());
  EXPECT_EQ(r.last_transport, "tcp");
  auto again = b.q->replay_abandoned(id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "queue_id " + id + " not in 'abandoned'");
  EXPECT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
}

TEST(QueueList, FiltersCombineOldestFirstAndTheLimitIsPassedThrough) {
  QueueBed b;
  const std::string first = b.enqueue("a");
  b.advance_ms(1);
  NewOutboundRow other = b.row("b");
  other.destination_key_id = b.stranger.key_id;
  const std::string second = *b.q->enqueue_outbound(other);
  b.advance_ms(1);
  const UtcTime third_at = b.now();
  const std::string third = b.enqueue("c");

  auto all = b.q->list_outbound({}, 100);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].queue_id, first);
  EXPECT_EQ((*all)[2].queue_id, third);
  EXPECT_TRUE(b.q->list_outbound({}, 0)->empty());
  EXPECT_EQ(b.q->list_outbound({}, -1)->size(), 3u);

  OutboundFilter f;
  f.destination_key_id = b.dest.key_id;
  f.status = OutboundStatus::Pending;
  EXPECT_EQ(b.q->list_outbound(f, 100)->size(), 2u);
  f.enqueued_after = third_at;  // inclusive
  auto only = b.q->list_outbound(f, 100);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].queue_id, third);
  OutboundFilter none;
  none.status = OutboundStatus::Delivered;
  EXPECT_TRUE(b.q->list_outbound(none, 100)->empty());
  (void)second;
}

TEST(QueueRows, DamagedRowsFailReadsButNeverBlockClaimsOrSweeps) {
  QueueBed b;
  // (message, queue_id field) of each event: the event's views die with the call.
  std::vector<std::pair<std::string, std::string>> events;
  log::set_sink(
      [&](const log::Event& e) {
        std::string id;
        for (const auto& f : e.fields) {
          if (f.name == "queue_id") id = f.value;
        }
        events.emplace_back(std::string(e.message), id);
      },
      log::Level::Warn);
  const std::string bad_status = b.enqueue("a");
  const std::string bad_time = b.enqueue("b");
  const std::string good = b.enqueue("c");
  b.raw("PRAGMA ignore_check_constraints = ON; UPDATE edge_outbound_queue SET status = 'Pending' WHERE queue_id = '" +
        bad_status + "'; PRAGMA ignore_check_constraints = OFF;");
  b.raw("UPDATE edge_outbound_queue SET enqueued_at = 'yesterday' WHERE queue_id = '" + bad_time + "'");

  auto st = b.q->outbound_status(bad_status);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "outbound_status: Conversion error from type Text at index: 8, unknown status: Pending");
  auto tm = b.q->outbound_status(bad_time);
  ASSERT_FALSE(tm.has_value());
  EXPECT_NE(tm.error().message.find("enqueued_at does not parse as RFC 3339: yesterday"), std::string::npos);

  // The claim passes over the undecodable row and takes the good one.
  auto claimed = b.q->claim_pending_outbound(1, 30, "w");
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].queue_id, good);
  // A failure report on a row whose lifetime cannot be judged is an error, not "now".
  b.raw("UPDATE edge_outbound_queue SET status = 'sending' WHERE queue_id = '" + bad_time + "'");
  auto failed = b.q->mark_transport_failed(bad_time, "io", "x", "tcp", b.now());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, OutboundErrorKind::Backend);

  // The TTL sweep skips the bad row with an event naming it and still ends the others.
  b.advance_ms(86'400'001);
  events.clear();
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 2u);  // `good` and the bad-status row, whose times are fine
  log::clear_sink();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "outbound row skipped");
  EXPECT_EQ(events[0].second, bad_time);
}

TEST(QueueTime, StoredTextSortsAsTime) {
  using store::sqlite::format_column_time;
  EXPECT_LT(format_column_time(UtcTime{1772366400, 0}), format_column_time(UtcTime{1772366400, 1000000}));
  EXPECT_GT(format_column_time(UtcTime{1772366400, 0}), format_column_time(UtcTime{1772366399, 999999999}));
  EXPECT_FALSE(add_seconds(kT0, kMaxDurationSeconds + 1).has_value());
  EXPECT_FALSE(add_seconds(kT0, 300'000'000'000).has_value());  // past year 9999
  EXPECT_FALSE(elapsed_beyond(kT0, INT64_MAX, UtcTime{INT64_MAX / 2, 0}));
}

}  // namespace
}  // namespace orvim::persist::queue::testing
