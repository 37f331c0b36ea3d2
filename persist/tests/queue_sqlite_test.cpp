// The outbound queue on SQLite only: claimers sharing a file, reused keys
// following the directory row, damaged rows, and the stored time text. The
// contract every back end keeps (enqueue, claims, outcomes, acknowledgements,
// sweeps, operator actions, listing) is postgres_contract_queue_test.cpp,
// which runs it on SQLite and on Postgres.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "persist/tests/log_events.hpp"
#include "persist/tests/queue_support.hpp"

namespace orvim::persist::queue::testing {
namespace {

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

TEST(QueueRows, DamagedRowsFailReadsButNeverBlockClaimsOrSweeps) {
  QueueBed b;
  persist::testing::FieldEvents warnings("queue_id", log::Level::Warn);
  const std::string bad_status = b.enqueue("a");
  const std::string bad_time = b.enqueue("b");
  const std::string good = b.enqueue("c");
  const std::string bad_type = b.enqueue("d");
  b.raw("PRAGMA ignore_check_constraints = ON; UPDATE edge_outbound_queue SET status = 'Pending' WHERE queue_id = '" +
        bad_status + "'; PRAGMA ignore_check_constraints = OFF;");
  b.raw("UPDATE edge_outbound_queue SET enqueued_at = 'yesterday', claimed_until = 'soon' WHERE queue_id = '" +
        bad_time + "'");
  b.raw("UPDATE edge_outbound_queue SET enqueued_at = x'35' WHERE queue_id = '" + bad_type + "'");

  auto st = b.q->outbound_status(bad_status);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "outbound_status: Conversion error from type Text at index: 8, unknown status: Pending");
  // A time text that does not parse reads as the time of reading; the row decodes.
  const UtcTime before = utc_now();
  const OutboundRow read = b.status(bad_time);
  const UtcTime after = utc_now();
  EXPECT_TRUE(before <= read.enqueued_at && read.enqueued_at <= after);
  ASSERT_TRUE(read.claimed_until.has_value());
  EXPECT_TRUE(before <= *read.claimed_until && *read.claimed_until <= after);
  // A time stored as a blob is no time at all.
  auto ty = b.q->outbound_status(bad_type);
  ASSERT_FALSE(ty.has_value());
  EXPECT_EQ(ty.error().kind, OutboundErrorKind::Backend);

  // The claim passes over the undecodable rows and takes the others.
  auto claimed = b.q->claim_pending_outbound(10, 30, "w");
  ASSERT_TRUE(claimed.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *claimed) ids.push_back(r.queue_id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{bad_time, good};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // The row whose enqueue time read as now is within its lifetime: a
  // failure report sends it back to pending, and it takes an acknowledgement.
  auto failed = b.q->mark_transport_failed(bad_time, "io", "x", "tcp", b.now());
  ASSERT_TRUE(failed.has_value()) << failed.error().display();
  EXPECT_EQ(b.status(bad_time).status, OutboundStatus::Pending);
  ASSERT_TRUE(b.q->claim_pending_outbound(10, 30, "w").has_value());
  ASSERT_TRUE(b.q->mark_transport_delivered(bad_time, "tcp").has_value());
  auto acked =
      b.q->mark_ack_received(bad_time, reply_envelope(b.dest, b.dest.key_id, b.sender.key_id, digest_of("b")));
  ASSERT_TRUE(acked.has_value()) << acked.error().display();
  EXPECT_EQ(b.status(bad_time).status, OutboundStatus::Delivered);

  // The TTL sweep skips the row it cannot decode with an event naming it
  // and still ends the others.
  b.raw("UPDATE edge_outbound_queue SET status = 'sending' WHERE queue_id = '" + bad_type + "'");
  b.advance_ms(86'400'001);
  warnings.events.clear();
  EXPECT_EQ(*b.q->sweep_ttl_expired(), 2u);  // `good` and the bad-status row, whose times are fine
  warnings.stop();
  ASSERT_EQ(warnings.events.size(), 1u);
  EXPECT_EQ(warnings.events[0].first, "outbound row skipped");
  EXPECT_EQ(warnings.events[0].second, bad_type);
}

// Each damaged column fails the whole-row read with its own row error, named
// by its place in the select list; the first damaged column in decoding
// order is the one reported.
TEST(QueueRows, EachDamagedColumnFailsWithItsRowError) {
  QueueBed b;
  struct Case {
    const char* name;
    const char* set;  // applied with CHECK constraints off
    const char* error;
  };
  const Case cases[] = {
      {"unknown reason", "status = 'abandoned', abandoned_at = '2026-03-01T12:00:00+00:00', abandoned_reason = 'cancelled'",
       "Conversion error from type Text at index: 15, unknown abandoned_reason: cancelled"},
      {"short digest", "body_sha256 = x'0011'", "Conversion error from type Blob at index: 6, body_sha256 wrong length: 2"},
      {"status before digest", "status = 'x', body_sha256 = x'00'", "Conversion error from type Text at index: 8, unknown status: x"},
      {"attempts beyond 32 bits", "attempt_count = 2147483648", "Integer 2147483648 out of range at index 16"},
      {"lifetime as REAL", "ttl_seconds = 3.5", "Invalid column type Real at index: 18, name: ttl_seconds"},
      {"envelope as TEXT", "envelope_bytes = 'text'", "Invalid column type Text at index: 5, name: envelope_bytes"},
      // The claim holder is read with the other optional texts, before the
      // acknowledgement columns.
      {"claimer before ack timeout", "claimed_by = x'01', ack_timeout_seconds = 'soon'",
       "Invalid column type Blob at index: 27, name: claimed_by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = b.enqueue(c.name);
    b.raw(std::string("PRAGMA ignore_check_constraints = ON; UPDATE edge_outbound_queue SET ") + c.set +
          " WHERE queue_id = '" + id + "'; PRAGMA ignore_check_constraints = OFF;");
    auto st = b.q->outbound_status(id);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, std::string("outbound_status: ") + c.error);
  }
  // Any non-zero flag is true; a cancelled row reads its reason back.
  const std::string flagged = b.enqueue("flag");
  b.raw("UPDATE edge_outbound_queue SET requires_ack = 2 WHERE queue_id = '" + flagged + "'");
  EXPECT_TRUE(b.status(flagged).requires_ack);
  ASSERT_TRUE(b.q->cancel_outbound(flagged).has_value());
  EXPECT_EQ(b.status(flagged).abandoned_reason, AbandonReason::OperatorCancel);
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
