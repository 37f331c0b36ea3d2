// Fixture of the queue tests: a migrated store with a directory holding the
// sender, the destination and a stranger, a queue on a hand-moved clock, and
// reply envelopes signed the way a receiving edge signs them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "orvim-crypto/hash.hpp"
#include "persist/queue/outbound.hpp"
#include "persist/store/sqlite/queue.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "persist/tests/directory_support.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::queue::testing {

using federation::testing::key_record;
using federation::testing::Signer;
using store::sqlite::SqliteOutboundQueue;

// Owns a fresh directory for the lifetime of the object. Where a bed opens a file inside it,
// declare this object first: locals are destroyed in reverse order, so the bed goes before its
// directory is deleted.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvim-queue-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The
    // returned pointer refers to tmpl, and the assignment copies the name before tmpl goes out of
    // scope.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// 2026-03-01T12:00:00Z
inline constexpr UtcTime kT0{1772366400, 0};

inline Sha256 digest_of(std::string_view body) {
  auto d = crypto::sha256(as_bytes(body));
  Sha256 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// A durable message as the edge queues it: 20 attempts, one day, a 60 s
// acknowledgement window when one is required.
inline NewOutboundRow durable_row(const std::string& sender, const std::string& dest, const std::string& body,
                                  bool requires_ack, UtcTime first_attempt) {
  NewOutboundRow r;
  r.sender_key_id = sender;
  r.destination_key_id = dest;
  r.message_type = "InlineText";
  r.edge_schema_version = "1.0.0";
  r.envelope_bytes = Bytes(body.begin(), body.end());
  // The digest covers the same bytes as envelope_bytes, so a reply built with digest_of(body) as
  // its answered argument names this row.
  r.body_sha256 = digest_of(body);
  r.body_size_bytes = static_cast<std::int32_t>(body.size());
  r.requires_ack = requires_ack;
  r.max_attempts = 20;
  r.ttl_seconds = 86400;
  r.next_attempt_after = first_attempt;
  if (requires_ack) r.ack_timeout_seconds = 60;
  return r;
}

// The queue is declared last and is therefore destroyed first, while the connection and directory
// it was built on still exist.
struct QueueBed {
  std::shared_ptr<store::sqlite::GuardedConnection> conn;
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> dir;
  Signer steward{"steward-1", 1};
  Signer sender{"sender-1", 2};
  Signer dest{"dest-1", 3};
  Signer stranger{"stranger-1", 4};
  std::shared_ptr<std::atomic<std::int64_t>> now_ms = std::make_shared<std::atomic<std::int64_t>>(kT0.seconds * 1000);
  std::unique_ptr<SqliteOutboundQueue> q;

  explicit QueueBed(const std::string& path = ":memory:") {
    conn = federation::testing::open_store(path);
    dir = federation::testing::open_directory(conn);
    // The steward comes first because it is the signer argument of each record, its own included.
    for (const Signer* s : {&steward, &sender, &dest, &stranger}) {
      // EXPECT rather than ASSERT, because a fatal assertion expands to a return statement that a
      // constructor cannot hold.
      EXPECT_TRUE(dir->put_public_key(key_record(*s, s == &steward ? "steward" : "agent", steward)).has_value());
    }
    // The lambda copies this shared pointer instead of capturing the bed, so the queue's clock
    // does not depend on the bed's address. A later advance_ms shows up at the next clock read.
    auto clock = now_ms;
    q = std::make_unique<SqliteOutboundQueue>(conn, dir, [clock] { return UtcTime::from_unix_millis(clock->load()); });
  }

  UtcTime now() const { return UtcTime::from_unix_millis(now_ms->load()); }
  void advance_ms(std::int64_t ms) { *now_ms += ms; }

  // The first attempt is set to the bed's current time, so by that clock a new row is due at once.
  NewOutboundRow row(std::string body = "{\"text\":\"hi\"}", bool requires_ack = true) const {
    return durable_row(sender.key_id, dest.key_id, body, requires_ack, now());
  }

  std::string enqueue(std::string body = "{\"text\":\"hi\"}", bool requires_ack = true) {
    // On failure the test is marked failed and the caller gets an empty id, since a function
    // returning a value cannot use ASSERT.
    auto id = q->enqueue_outbound(row(std::move(body), requires_ack));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id ? *id : std::string();
  }

  OutboundRow status(const std::string& id) {
    auto r = q->outbound_status(id);
    EXPECT_TRUE(r && *r) << id;
    return (r && *r) ? **r : OutboundRow{};
  }

  // Claimed and handed to the transport: awaiting_ack (or delivered).
  void claim_and_deliver(const std::string& id) {
    // The claim takes no id, so other pending rows can be claimed along with this one; only the
    // given id is then marked delivered.
    auto claimed = q->claim_pending_outbound(100, 30, "w");
    ASSERT_TRUE(claimed.has_value());
    ASSERT_TRUE(q->mark_transport_delivered(id, "reticulum").has_value());
  }

  void raw(const std::string& sql) {
    // The guard stays in scope until the function returns, so the batch runs and its result is
    // checked under the lock.
    auto c = conn->lock();
    auto r = c->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  }
};

// A reply envelope from `signer` (claiming to be `claimed_signer`), addressed
// to `to`, answering `answered`, signed over its canonical signing bytes.
inline Bytes reply_envelope(const Signer& signer, const std::string& claimed_signer, const std::string& to,
                            const Sha256& answered) {
  json::Value env = json::Value::object();
  env.set("edge_schema_version", json::Value::string("v1_0_0"));
  env.set("signing_key_id", json::Value::string(claimed_signer));
  env.set("destination_key_id", json::Value::string(to));
  env.set("message_type", json::Value::string("DeliveryAttestation"));
  env.set("sent_at", json::Value::string("2026-03-01T12:00:01Z"));
  json::Value nonce = json::Value::array();
  // The nonce is fixed at 0 to 15 and sent_at does not follow the bed's clock, so replies differ
  // only through the arguments.
  for (int i = 0; i < 16; ++i) nonce.as_array().push_back(json::Value::from_i64(i));
  env.set("nonce", std::move(nonce));
  env.set("body", json::Value::object());
  json::Value irt = json::Value::array();
  for (auto b : answered) irt.as_array().push_back(json::Value::from_i64(b));
  env.set("in_reply_to", std::move(irt));
  // Signing text is taken before the two signature fields are set, so they are not part of what is
  // signed. Adding another field below this line would leave it uncovered.
  const std::string signing = *canonicalize_envelope_for_signing(env);
  auto [ed, pq] = signer.sign(as_bytes(signing));
  env.set("signature", json::Value::string(ed));
  env.set("signature_pqc", json::Value::string(pq));
  const std::string text = json::to_compact_string(env);
  return Bytes(text.begin(), text.end());
}

}  // namespace orvim::persist::queue::testing
