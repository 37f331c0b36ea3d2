// The outbound queue and maintenance contract, run on each back end: the
// same calls give the same answers, refusals and stored rows on SQLite and on
// Postgres. Then what only a shared server shows: two engines claiming from
// one database at once never take one row twice, and the edge's queue object
// works over a Postgres engine.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "persist/tests/log_events.hpp"
#include "persist/maintenance/backend_maintenance.hpp"
#include "persist/queue/backend_queue.hpp"
#include "persist/queue/edge_queue.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/maintenance.hpp"
#include "persist/store/postgres/queue.hpp"
#include "persist/store/sqlite/maintenance.hpp"
#include "persist/tests/queue_backends.hpp"

namespace orvim::persist::queue::testing {
namespace {


class QueueContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!b.open(GetParam())) GTEST_SKIP() << pg::testing::kNoServer;
  }
  StoreBed b;
};

TEST_P(QueueContract, EnqueueRefusesInOrderAndIdsNeverRepeat) {
  struct Case {
    const char* name;
    void (*edit)(NewOutboundRow&);
    OutboundErrorKind kind;
    const char* text;  // the whole text, or the prefix of a server's text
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
      // A key the directory does not hold: the table's reference refuses
      // the row, and the store's own text is carried.
      {"unknown sender", [](NewOutboundRow& r) { r.sender_key_id = "nobody"; }, OutboundErrorKind::Backend,
       "enqueue_outbound: "},
      {"unknown destination", [](NewOutboundRow& r) { r.destination_key_id = "nobody"; }, OutboundErrorKind::Backend,
       "enqueue_outbound: "},
      {"both unknown", [](NewOutboundRow& r) { r.sender_key_id = "nobody"; r.destination_key_id = "noone"; },
       OutboundErrorKind::Backend, "enqueue_outbound: "},
  };
  // Postgres leaves the value rules to the table's checks: the server's
  // refusal comes back as the store's error.
  const bool pg = b.kind == Backend::Postgres;
  for (const auto& c : cases) {
    NewOutboundRow r = b.row();
    c.edit(r);
    auto got = b.q->enqueue_outbound(r);
    ASSERT_FALSE(got.has_value()) << c.name;
    const bool by_table = pg && c.kind == OutboundErrorKind::InvalidArgument;
    EXPECT_EQ(got.error().kind, by_table ? OutboundErrorKind::Backend : c.kind) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(by_table ? "enqueue_outbound: " : c.text))
        << c.name << ": " << got.error().message;
    if (c.kind == OutboundErrorKind::Backend) {
      if (pg) {
        EXPECT_NE(got.error().message.find("violates foreign key constraint"), std::string::npos)
            << c.name << ": " << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, "enqueue_outbound: FOREIGN KEY constraint failed") << c.name;
      }
    }
  }
  EXPECT_TRUE(b.q->list_outbound({}, 100)->empty());
  NewOutboundRow largest = b.row();
  largest.body_size_bytes = 8388608;
  largest.requires_ack = false;
  largest.ack_timeout_seconds.reset();
  EXPECT_TRUE(b.q->enqueue_outbound(largest).has_value());

  // The clock stands still: every id is made in the same instant. SQLite
  // ids are the time in nanoseconds and the process id, in hex.
  const std::regex shape(b.kind == Backend::Sqlite ? "[0-9a-f]+-" + fmt::format("{:x}", static_cast<unsigned>(getpid()))
                                                   : "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = b.enqueue("{\"n\":" + std::to_string(i) + "}", i % 2 == 0);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  const OutboundRow r = b.status(*ids.begin());
  EXPECT_EQ(r.status, OutboundStatus::Pending);
  EXPECT_EQ(r.attempt_count, 0);
  EXPECT_EQ(r.enqueued_at, b.now());
  // On Postgres the enqueue time is the server's, not the engine's clock.
  if (pg) {
    b.set_now_ms(b.now_ms->load(), 7000);
    EXPECT_EQ(b.status(b.enqueue("{}")).enqueued_at, *add_seconds(b.now(), 7));
  }
  EXPECT_EQ(r.max_attempts, 20);
  EXPECT_EQ(r.ttl_seconds, 86400);
  EXPECT_FALSE(r.claimed_by.has_value());
}

TEST_P(QueueContract, ClaimTakesDueRowsEarliestFirstUnderOneLease) {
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
  ASSERT_TRUE(claimed.has_value()) << claimed.error().display();
  ASSERT_EQ(claimed->size(), 4u);
  const std::vector<std::string> order{t3, t1, t2, exactly_now};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& r = (*claimed)[i];
    EXPECT_EQ(r.queue_id, order[i]);
    EXPECT_EQ(r.status, OutboundStatus::Sending);
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(r.claimed_by, "worker-1");
    EXPECT_EQ(r.claimed_until, *add_seconds(b.now(), 30));
    EXPECT_EQ(r.last_attempt_at, b.now());
  }
  EXPECT_TRUE(b.q->claim_pending_outbound(10, 30, "w")->empty());
  // A negative batch reaches the database: SQLite reads it as no limit,
  // Postgres refuses it and claims nothing.
  b.advance_ms(6000);
  if (b.kind == Backend::Postgres) {
    auto refused = b.q->claim_pending_outbound(-1, 30, "w");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, OutboundErrorKind::Backend);
    EXPECT_TRUE(refused.error().message.starts_with("claim_pending_outbound: ")) << refused.error().message;
    EXPECT_EQ(b.status(later).status, OutboundStatus::Pending);
  }
  EXPECT_EQ(b.q->claim_pending_outbound(b.kind == Backend::Postgres ? 10 : -1, 30, "w")->size(), 1u);
  EXPECT_EQ(b.status(later).status, OutboundStatus::Sending);
  // A lapsed lease is not claimed again before the sweep returns the row.
  b.advance_ms(60'000);
  EXPECT_TRUE(b.q->claim_pending_outbound(10, 30, "w")->empty());
  EXPECT_EQ(*b.q->sweep_expired_claims(), 5u);
  // A lease that cannot be represented is refused and claims nothing.
  auto huge = b.q->claim_pending_outbound(10, 9223372036854776, "w");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, OutboundErrorKind::InvalidArgument);
  auto again = b.q->claim_pending_outbound(10, 30, "w");
  ASSERT_EQ(again->size(), 5u);
  EXPECT_EQ(again->front().attempt_count, 2);
}

TEST_P(QueueContract, OutcomesRetryUntilTheBudgetOrTheLifetimeEnds) {
  const std::string no_ack = b.enqueue("x", false);
  const std::string with_ack = b.enqueue("y", true);
  ASSERT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 2u);
  ASSERT_TRUE(b.q->mark_transport_delivered(no_ack, "tcp").has_value());
  ASSERT_TRUE(b.q->mark_transport_delivered(with_ack, "tcp").has_value());
  const OutboundRow d = b.status(no_ack);
  EXPECT_EQ(d.status, OutboundStatus::Delivered);
  EXPECT_EQ(d.delivered_at, d.transport_delivered_at);
  EXPECT_FALSE(d.claimed_until.has_value());
  const OutboundRow a = b.status(with_ack);
  EXPECT_EQ(a.status, OutboundStatus::AwaitingAck);
  EXPECT_FALSE(a.delivered_at.has_value());
  EXPECT_EQ(a.last_transport, "tcp");
  EXPECT_EQ(b.q->mark_transport_delivered(no_ack, "tcp").error().display(),
            "invalid state transition: queue_id " + no_ack + " not in 'sending'");

  NewOutboundRow r = b.row("a");
  r.max_attempts = 2;
  r.ttl_seconds = 100;
  const std::string id = *b.q->enqueue_outbound(r);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  const UtcTime next = *add_seconds(b.now(), 5);
  auto first = b.q->mark_transport_failed(id, "io", "refused", "tcp", next);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->retrying);
  EXPECT_EQ(first->attempt, 1);
  OutboundRow row = b.status(id);
  EXPECT_EQ(row.status, OutboundStatus::Pending);
  EXPECT_EQ(row.next_attempt_after, next);
  EXPECT_EQ(row.last_error_class, "io");
  EXPECT_EQ(row.last_error_detail, "refused");
  EXPECT_EQ(row.attempt_count, 1);
  EXPECT_TRUE(b.q->claim_pending_outbound(1, 30, "w")->empty());  // backs off until `next`
  b.advance_ms(5000);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  EXPECT_FALSE(b.q->mark_transport_failed(id, "io", "refused", "tcp", next)->retrying);
  row = b.status(id);
  EXPECT_EQ(row.status, OutboundStatus::Abandoned);
  EXPECT_EQ(row.abandoned_reason, AbandonReason::MaxAttempts);
  EXPECT_EQ(row.abandoned_at, b.now());

  // Exactly ttl old has not passed it; a millisecond more has, and
  // ttl_expired wins over a spent budget.
  const std::string young = *b.q->enqueue_outbound(r);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  b.advance_ms(100'000);
  EXPECT_TRUE(b.q->mark_transport_failed(young, "io", "x", "tcp", b.now())->retrying);
  ASSERT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
  b.advance_ms(1);
  EXPECT_FALSE(b.q->mark_transport_failed(young, "io", "x", "tcp", b.now())->retrying);
  EXPECT_EQ(b.status(young).abandoned_reason, AbandonReason::TtlExpired);

  // Replay resolution: any unfinished row becomes delivered; repeats are no-ops.
  const std::string pending = b.enqueue("z");
  ASSERT_TRUE(b.q->mark_replay_resolved(pending).has_value());
  ASSERT_TRUE(b.q->mark_replay_resolved(pending).has_value());
  EXPECT_EQ(b.status(pending).status, OutboundStatus::Delivered);
  EXPECT_FALSE(b.status(pending).transport_delivered_at.has_value());
}

// A destination heard again: its rows that back off become due now, with
// their attempt counts; rows of other destinations, rows not pending and
// rows already due are left as they are.
TEST_P(QueueContract, MakeDueNowCutsTheBackOffOfOneDestinationOnly) {
  const std::string waiting = b.enqueue("w1");
  const std::string in_flight = b.enqueue("w2");
  NewOutboundRow other = b.row("o");
  other.destination_key_id = b.stranger.key_id;
  const std::string elsewhere = *b.q->enqueue_outbound(other);
  ASSERT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 3u);
  const UtcTime later = *add_seconds(b.now(), 3600);
  ASSERT_TRUE(b.q->mark_transport_failed(waiting, "timeout", "no link", "tcp", later).has_value());
  ASSERT_TRUE(b.q->mark_transport_failed(elsewhere, "timeout", "no link", "tcp", later).has_value());
  const std::string due = b.enqueue("w3");  // due already: left alone
  b.advance_ms(1500);
  EXPECT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 1u);  // only `due`; the others back off
  ASSERT_TRUE(b.q->mark_transport_failed(due, "timeout", "no link", "tcp", b.now()).has_value());

  auto made = b.q->make_due_now(b.dest.key_id);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(*made, 1u);
  const OutboundRow w = b.status(waiting);
  EXPECT_EQ(w.status, OutboundStatus::Pending);
  EXPECT_EQ(w.next_attempt_after, b.now());
  EXPECT_EQ(w.attempt_count, 1);
  EXPECT_EQ(b.status(in_flight).status, OutboundStatus::Sending);
  EXPECT_EQ(b.status(elsewhere).next_attempt_after, later);
  auto claimed = *b.q->claim_pending_outbound(10, 30, "w");
  std::set<std::string> ids;
  for (const auto& r : claimed) ids.insert(r.queue_id);
  EXPECT_EQ(ids, (std::set<std::string>{waiting, due}));
  EXPECT_EQ(*b.q->make_due_now(b.dest.key_id), 0u);  // nothing waits any more
}

// The error of a call that must fail; a success is reported, not read as
// an error (which would be undefined behaviour).
template <class T>
OutboundError error_of(const OutboundResult<T>& r) {
  if (r.has_value()) {
    ADD_FAILURE() << "the call succeeded";
    return OutboundError{};
  }
  return r.error();
}

// The sender's wall clock steps back an hour while its rows wait: moved an
// hour earlier, they come due when they were meant to. Rows of another
// sender, rows in flight and rows already due under the new clock keep their
// times.
TEST_P(QueueContract, BringPendingForwardUndoesAClockStepForTheSendersWaitingRows) {
  const std::string near = b.enqueue("n");
  const std::string far = b.enqueue("f");
  const std::string in_flight = b.enqueue("i");
  auto other = b.q->enqueue_outbound(durable_row(b.dest.key_id, b.sender.key_id, "{\"text\":\"o\"}", true, b.now()));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  ASSERT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 4u);
  const UtcTime before_step = b.now();
  for (const auto& [id, delay] : {std::pair{near, 2}, {far, 86400}, {*other, 2}}) {
    ASSERT_TRUE(b.q->mark_transport_failed(id, "timeout", "no link", "tcp", *add_seconds(before_step, delay)));
  }
  b.advance_ms(-3600 * 1000);
  const std::string after_step = b.enqueue("a");  // due at once under the stepped clock

  EXPECT_EQ(error_of(b.q->bring_pending_forward(b.sender.key_id, 0)).kind, OutboundErrorKind::InvalidArgument);
  EXPECT_EQ(b.status(near).next_attempt_after, *add_seconds(before_step, 2));

  auto moved = b.q->bring_pending_forward(b.sender.key_id, 3600);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(b.status(near).next_attempt_after, *add_seconds(b.now(), 2));
  EXPECT_EQ(b.status(far).next_attempt_after, *add_seconds(b.now(), 86400));
  EXPECT_EQ(b.status(near).attempt_count, 1);
  EXPECT_EQ(b.status(near).last_error_class, std::optional<std::string>("timeout"));
  EXPECT_EQ(b.status(*other).next_attempt_after, *add_seconds(before_step, 2));
  EXPECT_EQ(b.status(in_flight).status, OutboundStatus::Sending);
  EXPECT_EQ(b.status(after_step).next_attempt_after, b.now());
  b.advance_ms(2000);
  const auto claimed = b.q->claim_pending_outbound(10, 30, "w");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().display();
  std::set<std::string> ids;
  for (const auto& r : *claimed) ids.insert(r.queue_id);
  EXPECT_EQ(ids, (std::set<std::string>{near, after_step}));
}

// The sender's wall clock steps forward an hour while its rows wait: the
// rows still ahead of the new clock are moved an hour later, so their
// back-off keeps its length; rows due under the new clock (one made after
// the step among them), rows of another sender and rows in flight keep
// their times. Steps back and forth leave every waiting row where it was.
TEST_P(QueueContract, PushPendingBackUndoesAForwardStepAndAFlapNetsToNothing) {
  const std::string near = b.enqueue("n");
  const std::string far = b.enqueue("f");
  const std::string due = b.enqueue("d");
  const std::string in_flight = b.enqueue("i");
  auto other = b.q->enqueue_outbound(durable_row(b.dest.key_id, b.sender.key_id, "{\"text\":\"o\"}", true, b.now()));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  ASSERT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 5u);
  const UtcTime before_step = b.now();
  for (const auto& [id, delay] : {std::pair{near, 3602}, {far, 86400}, {due, 2}, {*other, 3602}}) {
    ASSERT_TRUE(b.q->mark_transport_failed(id, "timeout", "no link", "tcp", *add_seconds(before_step, delay)));
  }
  b.advance_ms(3600 * 1000);
  const std::string after_step = b.enqueue("a");

  EXPECT_EQ(error_of(b.q->push_pending_back(b.sender.key_id, 0)).kind, OutboundErrorKind::InvalidArgument);
  auto moved = b.q->push_pending_back(b.sender.key_id, 3600);
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(b.status(near).next_attempt_after, *add_seconds(b.now(), 3602));
  EXPECT_EQ(b.status(far).next_attempt_after, *add_seconds(b.now(), 86400));
  EXPECT_EQ(b.status(near).attempt_count, 1);
  EXPECT_EQ(b.status(due).next_attempt_after, *add_seconds(before_step, 2));
  EXPECT_EQ(b.status(*other).next_attempt_after, *add_seconds(before_step, 3602));
  EXPECT_EQ(b.status(in_flight).status, OutboundStatus::Sending);
  EXPECT_EQ(b.status(after_step).next_attempt_after, b.now());
  const auto claimed = b.q->claim_pending_outbound(10, 30, "w");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().display();
  std::set<std::string> ids;
  for (const auto& r : *claimed) ids.insert(r.queue_id);
  EXPECT_EQ(ids, (std::set<std::string>{due, after_step}));

  // Back 30 s and forward again, three times: the waiting rows' attempts
  // stay where they were.
  for (int i = 0; i < 3; ++i) {
    b.advance_ms(-30'000);
    ASSERT_EQ(*b.q->bring_pending_forward(b.sender.key_id, 30), 2u);
    b.advance_ms(30'000);
    ASSERT_EQ(*b.q->push_pending_back(b.sender.key_id, 30), 2u);
  }
  EXPECT_EQ(b.status(near).next_attempt_after, *add_seconds(b.now(), 3602));
  EXPECT_EQ(b.status(far).next_attempt_after, *add_seconds(b.now(), 86400));
}

// Ids that name no row get the same answers on both back ends when they are
// UUID text; on Postgres any other text fails the statement's uuid cast and
// comes back as the store's error, changing nothing.
TEST_P(QueueContract, IdsThatNameNoRowAreAnsweredAlike) {
  const Bytes reply = b.reply(b.dest, "x");
  for (const std::string id : {"never", "00000000-0000-4000-8000-000000000000", "18a2b3c4d5e6f708-9f3c0d1e2a4b5c6d"}) {
    SCOPED_TRACE(id);
    // Postgres reads the other two as UUIDs (32 hex digits, hyphens between
    // groups of four allowed); "never" fails the cast.
    if (b.kind == Backend::Postgres && id == "never") {
      const std::vector<std::pair<std::string, OutboundError>> calls = {
          {"outbound_status", error_of(b.q->outbound_status(id))},
          {"mark_transport_delivered", error_of(b.q->mark_transport_delivered(id, "t"))},
          {"mark_transport_failed lookup", error_of(b.q->mark_transport_failed(id, "c", "d", "t", b.now()))},
          {"mark_ack_received", error_of(b.q->mark_ack_received(id, reply))},
          {"replay_abandoned", error_of(b.q->replay_abandoned(id))},
          {"mark_replay_resolved", error_of(b.q->mark_replay_resolved(id))},
          {"mark_replay_resolved", error_of(b.q->mark_replay_resolved_verified(id, reply))},
          {"cancel_outbound", error_of(b.q->cancel_outbound(id))},
      };
      for (const auto& [op, e] : calls) {
        EXPECT_EQ(e.kind, OutboundErrorKind::Backend) << op;
        EXPECT_TRUE(e.message.starts_with(op + ": ")) << e.message;
      }
      continue;
    }
    auto status = b.q->outbound_status(id);
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_FALSE(status->has_value());
    EXPECT_EQ(error_of(b.q->mark_transport_delivered(id, "t")).kind, OutboundErrorKind::InvalidTransition);
    EXPECT_EQ(error_of(b.q->mark_transport_failed(id, "c", "d", "t", b.now())).kind,
              OutboundErrorKind::InvalidTransition);
    EXPECT_EQ(error_of(b.q->mark_ack_received(id, reply)).message, "queue_id " + id + " not in 'awaiting_ack'");
    EXPECT_EQ(error_of(b.q->replay_abandoned(id)).message, "queue_id " + id + " not in 'abandoned'");
    EXPECT_TRUE(b.q->mark_replay_resolved(id).has_value());
    EXPECT_TRUE(b.q->mark_replay_resolved_verified(id, reply).has_value());
    EXPECT_TRUE(b.q->cancel_outbound(id).has_value());
  }
}

TEST_P(QueueContract, OnlyTheDestinationsSignatureClosesTheRow) {
  const std::string body = "{\"text\":\"ack me\"}";
  const std::string id = b.enqueue(body);
  const Sha256 digest = digest_of(body);
  EXPECT_FALSE(b.q->match_ack_to_outbound(digest)->has_value());  // still pending
  b.claim_and_deliver(id);
  auto matched = b.q->match_ack_to_outbound(digest);
  ASSERT_TRUE(matched.has_value() && matched->has_value());
  EXPECT_EQ((*matched)->queue_id, id);

  Sha256 other = digest;
  other[0] ^= 1;
  Bytes truncated = b.reply(b.dest, body);
  truncated.resize(truncated.size() / 2);
  const std::pair<const char*, Bytes> refused[] = {
      {"stranger signs in the destination's name", b.reply(b.stranger, body)},
      {"stranger signs as itself", reply_envelope(b.stranger, b.stranger.key_id, b.sender.key_id, digest)},
      {"truncated", truncated},
      {"addressed to someone else", reply_envelope(b.dest, b.dest.key_id, b.stranger.key_id, digest)},
      {"answers another body", reply_envelope(b.dest, b.dest.key_id, b.sender.key_id, other)},
      {"not JSON", Bytes{'a', 'c', 'k'}},
  };
  for (const auto& [name, envelope] : refused) {
    auto got = b.q->mark_ack_received(id, envelope);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().kind, OutboundErrorKind::InvalidArgument) << name;
    EXPECT_EQ(b.status(id).status, OutboundStatus::AwaitingAck) << name;
  }
  const Bytes good = b.reply(b.dest, body);
  ASSERT_TRUE(b.q->mark_ack_received(id, good).has_value());
  const OutboundRow done = b.status(id);
  EXPECT_EQ(done.status, OutboundStatus::Delivered);
  EXPECT_EQ(done.ack_envelope_bytes, good);
  EXPECT_EQ(done.ack_received_at, done.delivered_at);
  EXPECT_EQ(b.q->mark_ack_received(id, good).error().message, "queue_id " + id + " not in 'awaiting_ack'");

  // The replay answer from a peer passes the same check.
  const std::string second = b.enqueue("again");
  b.claim_and_deliver(second);
  EXPECT_EQ(b.q->mark_replay_resolved_verified(second, b.reply(b.stranger, "again")).error().kind,
            OutboundErrorKind::InvalidArgument);
  EXPECT_EQ(b.status(second).status, OutboundStatus::AwaitingAck);
  ASSERT_TRUE(b.q->mark_replay_resolved_verified(second, b.reply(b.dest, "again")).has_value());
  EXPECT_EQ(b.status(second).status, OutboundStatus::Delivered);

  // A revocation of the destination's key in effect refuses its replies,
  // acknowledgement and replay answer alike; one effective later does not yet.
  auto revoke = [&](const char* id_text, const char* effective_at) {
    b.sql("INSERT INTO " + b.table("federation_revocations") +
          " (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES "
          "('" + id_text + "', 'dest-1', 'steward-1', '2026-03-01T00:00:00Z', '" + effective_at + "', '{}', " +
          (b.kind == Backend::Sqlite ? "x'00'" : "'\\x00'") + ", 'x', 'steward-1', '2026-03-01T00:00:00Z', '')");
  };
  revoke("00000000-0000-4000-8000-00000000000a", "2026-03-01T12:00:01.5Z");
  const std::string later = b.enqueue("later");
  b.claim_and_deliver(later);
  ASSERT_TRUE(b.q->mark_ack_received(later, b.reply(b.dest, "later")).has_value());
  revoke("00000000-0000-4000-8000-00000000000b", "2026-03-01T11:00:00Z");
  const std::string now_revoked = b.enqueue("revoked");
  b.claim_and_deliver(now_revoked);
  for (auto call : {&OutboundQueue::mark_ack_received, &OutboundQueue::mark_replay_resolved_verified}) {
    auto got = (b.q.get()->*call)(now_revoked, b.reply(b.dest, "revoked"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "ack envelope: signature refused: key dest-1 is revoked");
  }
  EXPECT_EQ(b.status(now_revoked).status, OutboundStatus::AwaitingAck);
}

TEST_P(QueueContract, SweepsMoveRowsStrictlyAfterTheirDeadlines) {
  const std::string retried = b.enqueue("a");
  NewOutboundRow spent = b.row("b");
  spent.max_attempts = 1;
  const std::string abandoned = *b.q->enqueue_outbound(spent);
  const std::string leased = b.enqueue("c");
  const std::string done = b.enqueue("d", false);
  ASSERT_EQ(b.q->claim_pending_outbound(10, 30, "w")->size(), 4u);
  for (const auto& id : {retried, abandoned, done}) ASSERT_TRUE(b.q->mark_transport_delivered(id, "tcp").has_value());

  // Claims: a lease ending exactly now stays; a millisecond later it lapses.
  b.advance_ms(30'000);
  EXPECT_EQ(*b.q->sweep_expired_claims(), 0u);
  b.advance_ms(1);
  EXPECT_EQ(*b.q->sweep_expired_claims(), 1u);
  EXPECT_EQ(b.status(leased).status, OutboundStatus::Pending);
  EXPECT_FALSE(b.status(leased).claimed_by.has_value());
  EXPECT_EQ(b.status(leased).attempt_count, 1);
  EXPECT_EQ(b.q->mark_transport_delivered(leased, "tcp").error().kind, OutboundErrorKind::InvalidTransition);

  // Acknowledgements: delivered at T0 with a 60 s window.
  b.set_now_ms(kT0.seconds * 1000 + 60'000);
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
  EXPECT_EQ(a.abandoned_reason, AbandonReason::MaxAttempts);
  EXPECT_EQ(a.abandoned_at, b.now());
  EXPECT_EQ(*b.q->sweep_ack_timeouts(), 0u);

  // Lifetime: 86400 s exactly stays; a millisecond more abandons both
  // unfinished rows at one time, never the delivered one.
  b.set_now_ms(kT0.seconds * 1000 + 86'400'000);
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 0u);
  b.advance_ms(1);
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 2u);
  EXPECT_EQ(b.status(leased).abandoned_reason, AbandonReason::TtlExpired);
  EXPECT_EQ(b.status(leased).abandoned_at, b.status(retried).abandoned_at);
  EXPECT_EQ(b.status(done).status, OutboundStatus::Delivered);
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 0u);

  // A lifetime too long for any interval type never elapses and never fails.
  NewOutboundRow forever = b.row("e");
  forever.ttl_seconds = INT64_MAX;
  const std::string kept = *b.q->enqueue_outbound(forever);
  b.set_now_ms(253402300799000);  // 9999-12-31T23:59:59Z
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 0u);
  EXPECT_EQ(b.status(kept).status, OutboundStatus::Pending);
}

TEST_P(QueueContract, OperatorCancelIsIdempotentAndReplayRestartsTheBudget) {
  const std::string id = b.enqueue("a");
  ASSERT_TRUE(b.q->claim_pending_outbound(1, 30, "w").has_value());
  ASSERT_TRUE(b.q->mark_transport_failed(id, "io", "x", "tcp", b.now()).has_value());
  ASSERT_TRUE(b.q->cancel_outbound(id).has_value());
  const UtcTime cancelled_at = b.now();
  b.advance_ms(10);
  ASSERT_TRUE(b.q->cancel_outbound(id).has_value());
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
  EXPECT_EQ(b.q->replay_abandoned(id).error().message, "queue_id " + id + " not in 'abandoned'");
  EXPECT_EQ(b.q->claim_pending_outbound(1, 30, "w")->size(), 1u);
}

TEST_P(QueueContract, ListingFiltersCombineOldestFirstWithTheLimit) {
  const std::string first = b.enqueue("a");
  b.advance_ms(1);
  NewOutboundRow other = b.row("b");
  other.destination_key_id = b.stranger.key_id;
  ASSERT_TRUE(b.q->enqueue_outbound(other).has_value());
  b.advance_ms(1);
  const UtcTime third_at = b.now();
  const std::string third = b.enqueue("c");

  auto all = b.q->list_outbound({}, 100);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].queue_id, first);
  EXPECT_EQ((*all)[2].queue_id, third);
  EXPECT_EQ(b.q->list_outbound({}, 2)->size(), 2u);
  EXPECT_TRUE(b.q->list_outbound({}, 0)->empty());
  // A negative limit reaches the database: no limit on SQLite, refused on
  // Postgres.
  auto unlimited = b.q->list_outbound({}, -1);
  if (b.kind == Backend::Postgres) {
    ASSERT_FALSE(unlimited.has_value());
    EXPECT_TRUE(unlimited.error().message.starts_with("list_outbound: ")) << unlimited.error().message;
  } else {
    EXPECT_EQ(unlimited->size(), 3u);
  }

  OutboundFilter f;
  f.destination_key_id = b.dest.key_id;
  f.status = OutboundStatus::Pending;
  f.sender_key_id = b.sender.key_id;
  f.message_type = "InlineText";
  EXPECT_EQ(b.q->list_outbound(f, 100)->size(), 2u);
  f.enqueued_after = third_at;  // inclusive
  auto only = b.q->list_outbound(f, 100);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].queue_id, third);
  f.status = OutboundStatus::Delivered;
  EXPECT_TRUE(b.q->list_outbound(f, 100)->empty());
}

// Telemetry rows for retention: two expired, one exactly at the cutoff
// (kept: the comparison is strict), one young.
void fill_telemetry(StoreBed& b, const std::string& prefix) {
  int n = 0;
  for (const char* when : {"2026-03-08T12:00:00Z", "2026-03-09T11:59:59.5Z", "2026-03-09T12:00:00Z",
                           "2026-03-10T11:00:00.123456Z"}) {
    b.sql("INSERT INTO " + b.table("orvimgraph_telemetry_metrics") +
          " (metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at, created_at) VALUES ('" +
          prefix + std::to_string(n++) + "', 'm', 't', 1, '{}', '" + when + "', '" + when + "', '" + when + "')");
  }
}

// The pass's now: 2026-03-10T12:00:00Z; policies keep one day.
constexpr UtcTime kPassNow{1773144000, 0};

TEST_P(QueueContract, RetentionPoliciesAndPasses) {
  struct Refused {
    const char* table;
    const char* column;
    const char* text;
  };
  const Refused refused[] = {
      {"Trace_events", "ts", "invalid SQL identifier \"Trace_events\" (expected snake_case `table` or `schema.table`)"},
      {"trace_events", "ts; DROP TABLE x",
       "invalid SQL identifier \"ts; DROP TABLE x\" (expected snake_case `table` or `schema.table`)"},
      {"a.b.c", "ts", "invalid SQL identifier \"a.b.c\" (expected snake_case `table` or `schema.table`)"},
  };
  for (const auto& r : refused) {
    auto got = b.svc->set_retention(r.table, {60, r.column, std::nullopt, std::nullopt, 86400});
    ASSERT_FALSE(got.has_value()) << r.table;
    EXPECT_EQ(got.error().code(), "maintenance_invalid_argument");
    EXPECT_EQ(got.error().message, r.text);
  }
  EXPECT_TRUE(b.svc->list_retention()->empty());
  EXPECT_TRUE(b.svc->run_retention(kPassNow)->empty());

  ASSERT_TRUE(b.svc->set_retention("trace_llm_calls", {5, "ts", 10, 5, 7}).has_value());
  ASSERT_TRUE(b.svc->set_retention("trace_events", {5, "ts", 10, std::nullopt, 7}).has_value());
  ASSERT_TRUE(b.svc->set_retention("trace_events", {60, "ts", std::nullopt, std::nullopt, 86400}).has_value());
  EXPECT_EQ(m::to_json(*b.svc->list_retention()),
            R"([{"table_name":"trace_events","policy":{"min_keep_secs":60,"time_column":"ts","interval_secs":86400}},)"
            R"({"table_name":"trace_llm_calls","policy":{"min_keep_secs":5,"time_column":"ts",)"
            R"("pressure_trigger_bytes":10,"pressure_target_bytes":5,"interval_secs":7}}])");
  EXPECT_FALSE(b.svc->get_retention("nothing")->has_value());
  m::RetentionPolicy huge{1ULL << 63, "ts", std::nullopt, std::nullopt, 1};
  EXPECT_EQ(b.svc->set_retention("trace_events", huge).error().code(), "maintenance_invalid_argument");

  // A pass: telemetry by observed_at, flat; the access log gated far above
  // the database's size. Policies name their tables as the back end does.
  fill_telemetry(b, "m");
  b.sql("DELETE FROM " + b.table("retention_policies"));
  const std::string telemetry = b.table("orvimgraph_telemetry_metrics");
  const std::string access_log = b.table("rododazaz_secrets_access_log");
  ASSERT_TRUE(b.svc->set_retention(telemetry, {86400, "observed_at", std::nullopt, std::nullopt, 60}).has_value());
  ASSERT_TRUE(b.svc->set_retention(access_log, {0, "created_at", 1ULL << 50, 1, 60}).has_value());
  b.sql("INSERT INTO " + access_log +
        " (accessor, operation, success, created_at) VALUES ('a', 'store', TRUE, '2000-01-01T00:00:00Z')");
  auto reports = b.svc->run_retention(kPassNow);
  ASSERT_TRUE(reports.has_value()) << reports.error().display();
  ASSERT_EQ(reports->size(), 2u);
  EXPECT_EQ((*reports)[0].table_name, telemetry);
  EXPECT_TRUE((*reports)[0].swept);
  EXPECT_EQ((*reports)[0].rows_deleted, 2u);
  EXPECT_FALSE((*reports)[0].exhausted);
  EXPECT_GT((*reports)[0].db_size_bytes, 0u);
  EXPECT_EQ((*reports)[1].table_name, access_log);
  EXPECT_FALSE((*reports)[1].swept);
  EXPECT_EQ(b.count("orvimgraph_telemetry_metrics"), 2);
  EXPECT_EQ(b.count("rododazaz_secrets_access_log"), 1);
  EXPECT_EQ((*b.svc->run_retention(kPassNow))[0].rows_deleted, 0u);

  // A policy written around the service with a name the identifier rule
  // refuses: SQLite passes over it without a report, Postgres ends the pass.
  b.sql("INSERT INTO " + b.table("retention_policies") +
        " (table_name, time_column, min_keep_secs, interval_secs, updated_at) VALUES ('Federation_keys', "
        "'valid_until', 0, 1, '2026-03-01T00:00:00Z')");
  auto foreign = b.svc->run_retention(kPassNow);
  if (b.kind == Backend::Sqlite) {
    ASSERT_TRUE(foreign.has_value()) << foreign.error().display();
    EXPECT_EQ(foreign->size(), 2u);
  } else {
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().code(), "maintenance_invalid_argument");
    EXPECT_EQ(foreign.error().message,
              "invalid SQL identifier \"Federation_keys\" (expected snake_case `table` or `schema.table`)");
  }
  EXPECT_EQ(b.count("federation_keys"), 4);
}

// A pass whose DELETE fails ends with the back end's own label and keeps
// nothing of the reports gathered so far.
TEST_P(QueueContract, RetentionPassFailureNamesTheDelete) {
  ASSERT_TRUE(b.svc->set_retention(b.table("orvimgraph_telemetry_metrics"), {0, "observed_at", std::nullopt,
                                                                          std::nullopt, 60})
                  .has_value());
  b.sql("ALTER TABLE " + b.table("orvimgraph_telemetry_metrics") + " RENAME COLUMN observed_at TO observed_gone");
  auto got = b.svc->run_retention(kPassNow);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), "maintenance_backend");
  // The database's own message alone, on one line: on Postgres no echo of
  // the statement under a caret and no HINT line.
  EXPECT_EQ(got.error().message, b.kind == Backend::Sqlite
                                     ? "run_retention: no such column: observed_at"
                                     : "run_retention DELETE: column \"observed_at\" does not exist");
}

TEST_P(QueueContract, ArchiveKeepsKeysOthersStillNameAndVacuumRuns) {
  const std::string empty = R"({"per_module":{"telemetry":0,"secrets_access_log":0,"incidents":0,)"
                            R"("federation_keys_expired":0},"total_removed":0})";
  EXPECT_EQ(m::to_json(*b.svc->archive_expired({})), empty);

  b.enqueue("a");  // the queue row names the sender and the destination
  const UtcTime now = utc_now();
  auto ago = [&](std::int64_t days) {
    return format_rfc3339(*add_seconds(now, -days * 86400), FracDigits::Auto, UtcSuffix::Z);
  };
  b.sql("UPDATE " + b.table("federation_keys") + " SET valid_until = '" + ago(200) + "'");
  int n = 0;
  for (std::int64_t days : {31, 29}) {
    b.sql("INSERT INTO " + b.table("rododazaz_secrets_access_log") +
          " (accessor, operation, success, created_at) VALUES ('a', 'store', TRUE, '" + ago(days) + "')");
    b.sql("INSERT INTO " + b.table("orvimgraph_telemetry_metrics") +
          " (metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at) VALUES ('t" +
          std::to_string(n++) + "', 'm', 't', 1, '{}', '" + ago(days) + "', '" + ago(days - 30) + "')");
  }
  auto rep = b.svc->archive_expired({});
  ASSERT_TRUE(rep.has_value()) << rep.error().display();
  EXPECT_EQ(rep->secrets_access_log, 1u);
  EXPECT_EQ(rep->telemetry, 1u);  // the row whose expiry passed a day ago
  // Only the stranger goes: the steward signed the others' records, the
  // sender and the destination are named by the queue row.
  EXPECT_EQ(rep->federation_keys_expired, 1u);
  EXPECT_FALSE(b.dir->lookup_public_key(b.stranger.key_id)->has_value());
  EXPECT_TRUE(b.dir->lookup_public_key(b.sender.key_id)->has_value());
  auto custom = b.svc->archive_expired({std::uint64_t{0}});
  ASSERT_TRUE(custom.has_value()) << custom.error().display();
  EXPECT_EQ(custom->telemetry, 1u);

  auto v = b.svc->vacuum();
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v->dialect, b.kind == Backend::Sqlite ? "sqlite" : "postgres");
  auto all = b.svc->maintain();
  ASSERT_TRUE(all.has_value());
  EXPECT_GE(all->elapsed_ms, all->vacuum.elapsed_ms);
  EXPECT_EQ(all->archive.total(), 0u);
  EXPECT_EQ(m::to_json(*b.svc->prune_audit_chain("t", kPassNow)), R"({"entries_removed":0,"new_anchor_id":null})");
}

TEST_P(QueueContract, ArchiveRemovesAnExpiredKeyThatOnlySignedItself) {
  // A key registered under its own signature names itself as signer; that
  // alone must not keep it. The steward signed itself too, but also the
  // other keys, so it stays.
  const Signer loner{"loner-1", 5};
  auto put = b.dir->put_public_key(key_record(loner, "steward", loner));
  ASSERT_TRUE(put.has_value()) << put.error().message;
  const std::string ago = format_rfc3339(*add_seconds(utc_now(), -200 * 86400), FracDigits::Auto, UtcSuffix::Z);
  b.sql("UPDATE " + b.table("federation_keys") + " SET valid_until = '" + ago + "' WHERE key_id IN ('" +
        loner.key_id + "', '" + b.steward.key_id + "')");
  auto rep = b.svc->archive_expired({});
  ASSERT_TRUE(rep.has_value()) << rep.error().display();
  EXPECT_EQ(rep->federation_keys_expired, 1u);
  EXPECT_FALSE(b.dir->lookup_public_key(loner.key_id)->has_value());
  EXPECT_TRUE(b.dir->lookup_public_key(b.steward.key_id)->has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueContract, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

// --- Postgres only ---

class PostgresQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pg::testing::server_dsn()) GTEST_SKIP() << pg::testing::kNoServer;
  }
};

// An infinite time is a valid timestamptz but no row time: the claim reports
// that row and passes over it, and the good rows it claimed with it reach the
// caller rather than waiting out a lease with an attempt spent.
TEST_F(PostgresQueue, ClaimPassesOverARowItCannotDecode) {
  StoreBed b;
  ASSERT_TRUE(b.open(Backend::Postgres));
  const std::string bad = b.enqueue("a");
  const std::string good = b.enqueue("b");
  b.sql("UPDATE rododazaz.edge_outbound_queue SET next_attempt_after = '-infinity' WHERE queue_id = '" + bad + "'");
  persist::testing::FieldEvents warnings("queue_id", log::Level::Warn);
  auto claimed = b.q->claim_pending_outbound(10, 30, "w");
  warnings.stop();
  ASSERT_TRUE(claimed.has_value()) << claimed.error().display();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].queue_id, good);
  EXPECT_EQ((*claimed)[0].status, OutboundStatus::Sending);
  ASSERT_EQ(warnings.events.size(), 1u);
  EXPECT_EQ(warnings.events[0], std::make_pair(std::string("outbound row skipped"), bad));
  EXPECT_TRUE(b.q->mark_transport_delivered(good, "tcp").has_value());
}

// A failure report reads the four columns of its lookup by position: a value
// that does not read names its place in the lookup's select, and the claimed
// row is left as it was.
TEST_F(PostgresQueue, FailureReportNamesTheLookupColumnItCannotReadByPosition) {
  const struct {
    const char* name;
    std::string damage;  // {} is the row's queue id
    std::string message;
  } cases[] = {
      {"attempt count widened", "ALTER TABLE rododazaz.edge_outbound_queue ALTER COLUMN attempt_count TYPE bigint",
       "decode column 0: column has type oid 20, not integer"},
      {"infinite enqueue time", "UPDATE rododazaz.edge_outbound_queue SET enqueued_at = 'infinity' WHERE queue_id = '{}'",
       "decode column 2: infinite timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreBed b;
    ASSERT_TRUE(b.open(Backend::Postgres));
    const std::string id = b.enqueue("a");
    ASSERT_TRUE(b.q->claim_pending_outbound(1, 30, "w").has_value());
    b.sql(fmt::format(fmt::runtime(c.damage), id));
    auto r = b.q->mark_transport_failed(id, "net", "down", "tcp", b.now());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OutboundErrorKind::Backend);
    EXPECT_EQ(r.error().message, c.message);
    auto left = b.admin->exec("SELECT status, last_error_class IS NULL AS untouched FROM "
                              "rododazaz.edge_outbound_queue WHERE queue_id = '" + id + "'");
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left->row(0).text("status"), "sending");
    EXPECT_TRUE(*left->row(0).boolean("untouched"));
  }
}

TEST_F(PostgresQueue, TwoEnginesClaimingAtOnceNeverTakeOneRowTwice) {
  StoreBed b;
  ASSERT_TRUE(b.open(Backend::Postgres, 4));
  // A second engine on the same database, with a pool of its own.
  auto second = pg::open_postgres_store(b.db->dsn(), pg::PoolOptions{4, std::chrono::milliseconds(5000)});
  ASSERT_TRUE(second.has_value());
  auto q2 = std::make_shared<pg::PostgresOutboundQueue>(second->backend, nullptr);
  constexpr int kRows = 300;
  for (int i = 0; i < kRows; ++i) b.enqueue("{\"n\":" + std::to_string(i) + "}");
  b.set_now_ms(utc_now().seconds * 1000);  // the second engine claims on the real clock

  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      OutboundQueue& q = t % 2 == 0 ? *b.q : *q2;
      for (;;) {
        auto c = q.claim_pending_outbound(3, 30, "w" + std::to_string(t));
        ASSERT_TRUE(c.has_value()) << c.error().display();
        if (c->empty()) return;
        for (auto& r : *c) {
          got[t].push_back(r.queue_id);
          auto d = q.mark_transport_delivered(r.queue_id, "tcp");
          ASSERT_TRUE(d.has_value()) << d.error().display();
        }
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
  const auto rows = b.q->list_outbound({}, kRows);
  ASSERT_TRUE(rows.has_value());
  for (const auto& r : *rows) EXPECT_EQ(r.attempt_count, 1) << r.queue_id;
}

// Calls that one queue object's threads make at the same moment share its
// pool: each caller still gets its own id or refusal, its own rows under its
// own lease and name, and a row delivered twice at once moves for one caller
// only.
TEST_F(PostgresQueue, CallsMadeAtOnceKeepTheirOwnAnswers) {
  StoreBed b;
  ASSERT_TRUE(b.open(Backend::Postgres, 16));
  constexpr int kThreads = 8, kEach = 30;
  std::vector<std::vector<std::string>> ids(kThreads), claimed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string worker = "w" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        NewOutboundRow row = b.row("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
        const bool unknown = t % 2 == 0 && i % 5 == 0;
        if (unknown) row.sender_key_id = "no-such-key";
        auto id = b.q->enqueue_outbound(row);
        if (unknown) {
          ASSERT_FALSE(id.has_value());
          EXPECT_EQ(id.error().kind, OutboundErrorKind::Backend);
          EXPECT_NE(id.error().message.find("violates foreign key constraint"), std::string::npos)
              << id.error().display();
        } else {
          ASSERT_TRUE(id.has_value()) << id.error().display();
          ids[t].push_back(*id);
        }
        auto c = b.q->claim_pending_outbound(2, 30 + t, worker);
        ASSERT_TRUE(c.has_value()) << c.error().display();
        for (std::size_t k = 0; k < c->size(); ++k) {
          const OutboundRow& r = (*c)[k];
          EXPECT_EQ(r.claimed_by, worker);
          ASSERT_TRUE(r.claimed_until.has_value());
          EXPECT_EQ(r.claimed_until->seconds, b.now().seconds + 30 + t);
          if (k > 0) {
            EXPECT_LE((*c)[k - 1].next_attempt_after, r.next_attempt_after);
          }
          claimed[t].push_back(r.queue_id);
          auto d = b.q->mark_transport_delivered(r.queue_id, "tcp");
          ASSERT_TRUE(d.has_value()) << d.error().display();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> made, taken;
  std::size_t n_made = 0, n_taken = 0;
  for (int t = 0; t < kThreads; ++t) {
    n_made += ids[t].size();
    n_taken += claimed[t].size();
    made.insert(ids[t].begin(), ids[t].end());
    taken.insert(claimed[t].begin(), claimed[t].end());
  }
  EXPECT_EQ(made.size(), n_made);  // no id handed out twice
  EXPECT_EQ(taken.size(), n_taken);  // no row claimed twice
  EXPECT_EQ(b.count("edge_outbound_queue"), static_cast<std::int64_t>(n_made));  // refused rows left nothing
  for (const std::string& id : taken) EXPECT_TRUE(made.contains(id)) << id;

  // Eight threads deliver the same claimed rows at once: each row moves once.
  std::vector<std::string> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(b.enqueue("{\"again\":" + std::to_string(i) + "}"));
  auto c = b.q->claim_pending_outbound(100, 30, "w");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), rows.size());
  std::vector<std::atomic<int>> moved(rows.size());
  std::vector<std::thread> deliverers;
  for (int t = 0; t < kThreads; ++t) {
    deliverers.emplace_back([&] {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        auto d = b.q->mark_transport_delivered(rows[i], "tcp");
        if (d) {
          ++moved[i];
        } else {
          EXPECT_EQ(d.error(), OutboundError::invalid_transition(not_in_state(rows[i], "sending")));
        }
      }
    });
  }
  for (auto& th : deliverers) th.join();
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(moved[i].load(), 1) << rows[i];
}

// The same script of calls leaves the same rows on both back ends (ids aside).
TEST_F(PostgresQueue, TheSameCallsLeaveTheSameRowsOnBothBackEnds) {
  auto script = [](StoreBed& b) {
    const std::string a = b.enqueue("a");
    b.advance_ms(1);
    const std::string c = b.enqueue("c", false);
    b.advance_ms(1234);
    const std::string d = b.enqueue("d");
    EXPECT_EQ(b.q->claim_pending_outbound(100, 45, "worker").value().size(), 3u);
    EXPECT_TRUE(b.q->mark_transport_delivered(a, "reticulum").has_value());
    EXPECT_TRUE(b.q->mark_transport_delivered(c, "https").has_value());
    EXPECT_TRUE(b.q->mark_transport_failed(d, "timeout", "no link", "tcp", *add_seconds(b.now(), 7)).has_value());
    b.advance_ms(500);
    EXPECT_TRUE(b.q->mark_ack_received(a, b.reply(b.dest, "a")).has_value());
    const std::string e = b.enqueue("e");
    EXPECT_TRUE(b.q->cancel_outbound(e).has_value());
    auto rows = *b.q->list_outbound({}, 100);
    for (auto& r : rows) r.queue_id.clear();
    return rows;
  };
  StoreBed lite;
  StoreBed post;
  ASSERT_TRUE(lite.open(Backend::Sqlite));
  ASSERT_TRUE(post.open(Backend::Postgres));
  const auto from_sqlite = script(lite);
  const auto from_postgres = script(post);
  ASSERT_EQ(from_sqlite.size(), 4u);
  ASSERT_EQ(from_postgres.size(), 4u);
  for (std::size_t i = 0; i < from_sqlite.size(); ++i) {
    const auto& s = from_sqlite[i];
    const auto& p = from_postgres[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(std::tie(s.sender_key_id, s.destination_key_id, s.message_type, s.edge_schema_version, s.envelope_bytes,
                       s.body_sha256, s.body_size_bytes, s.status, s.enqueued_at, s.next_attempt_after),
              std::tie(p.sender_key_id, p.destination_key_id, p.message_type, p.edge_schema_version, p.envelope_bytes,
                       p.body_sha256, p.body_size_bytes, p.status, p.enqueued_at, p.next_attempt_after));
    EXPECT_EQ(std::tie(s.last_attempt_at, s.transport_delivered_at, s.delivered_at, s.abandoned_at,
                       s.abandoned_reason, s.attempt_count, s.max_attempts, s.ttl_seconds, s.last_error_class,
                       s.last_error_detail, s.last_transport, s.requires_ack),
              std::tie(p.last_attempt_at, p.transport_delivered_at, p.delivered_at, p.abandoned_at,
                       p.abandoned_reason, p.attempt_count, p.max_attempts, p.ttl_seconds, p.last_error_class,
                       p.last_error_detail, p.last_transport, p.requires_ack));
    EXPECT_EQ(std::tie(s.ack_timeout_seconds, s.ack_envelope_bytes, s.ack_received_at, s.claimed_until, s.claimed_by),
              std::tie(p.ack_timeout_seconds, p.ack_envelope_bytes, p.ack_received_at, p.claimed_until, p.claimed_by));
  }
}

TEST_F(PostgresQueue, EdgeObjectAndEngineServicesFollowTheBackEndTag) {
  StoreBed b;
  ASSERT_TRUE(b.open(Backend::Postgres));
  const engine::BackendDispatch dispatch{engine::BackendKind::Postgres, nullptr, b.pgb};
  auto edge = make_edge_outbound_queue(dispatch, b.dir);
  ASSERT_TRUE(edge.has_value()) << edge.error().display();
  auto id = (*edge)->enqueue_outbound(durable_row(b.sender.key_id, b.dest.key_id, "x", false, utc_now())).run();
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->size(), 36u);
  // The engine's queue over the same tag sees the edge's row.
  auto engine_queue = make_outbound_queue(dispatch, b.dir);
  ASSERT_TRUE(engine_queue.has_value());
  EXPECT_EQ((*(*engine_queue)->outbound_status(*id))->status, OutboundStatus::Pending);
  auto svc = m::make_maintenance_service(dispatch);
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->vacuum()->dialect, "postgres");

  const engine::BackendDispatch empty{engine::BackendKind::Postgres, nullptr, nullptr};
  EXPECT_EQ(make_outbound_queue(empty, nullptr).error().message, "outbound queue: no back end");
  EXPECT_EQ(m::make_maintenance_service(empty).error().display(), "backend: maintenance: no back end");
}

}  // namespace
}  // namespace orvim::persist::queue::testing
