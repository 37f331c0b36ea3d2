// The edge's queue object: deferred operations over the engine's back end
// that do nothing until run, and the verified replay resolution.
#include <gtest/gtest.h>

#include "persist/queue/edge_queue.hpp"
#include "persist/tests/queue_support.hpp"

namespace orvim::persist::queue::testing {
namespace {

// One row goes from enqueue through claim and delivery report to a replay answer, with run()
// called on each operation that should take effect. The directory is opened on the back end's own
// connection, so the signers' keys and the queue rows live in one in-memory store; the foreign key
// refusal at the end depends on that.
TEST(EdgeQueue, DeferredOperationsShareTheEnginesStore) {
  auto opened = store::sqlite::open_sqlite_store(":memory:", true);
  ASSERT_TRUE(opened.has_value());
  auto backend = std::make_shared<engine::SqliteBackend>(std::move(opened->connection), true);
  auto dir = federation::testing::open_directory(backend->connection());
  Signer steward{"steward-1", 1}, sender{"sender-1", 2}, dest{"dest-1", 3};
  for (const Signer* s : {&steward, &sender, &dest}) ASSERT_TRUE(dir->put_public_key(key_record(*s, "agent", steward)));

  // The kind argument alone causes this refusal: the same back end and directory are accepted by
  // the next call, which names Sqlite.
  EXPECT_EQ(make_edge_outbound_queue(engine::BackendKind::Postgres, backend, dir).error().message,
            "outbound queue: unsupported back end 0");
  auto made = make_edge_outbound_queue(engine::BackendKind::Sqlite, backend, dir);
  ASSERT_TRUE(made.has_value());
  EdgeOutboundQueue& edge = **made;

  const std::string body = "{\"text\":\"durable\"}";
  const NewOutboundRow row = durable_row(sender.key_id, dest.key_id, body, true, utc_now());

  { auto dropped = edge.enqueue_outbound(row); }  // never run: nothing written
  EXPECT_TRUE(edge.list_outbound({}, 100).run()->empty());

  auto op = edge.enqueue_outbound(row);
  const std::string id = *op.run();
  EXPECT_FALSE(op.run().has_value());  // an operation runs once
  auto status = edge.outbound_status(id).run();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->status, OutboundStatus::Pending);

  // There is room for ten rows, yet one comes back: the dropped operation left nothing to claim.
  ASSERT_EQ(edge.claim_pending_outbound(10, 30, "edge").run()->size(), 1u);
  ASSERT_TRUE(edge.mark_transport_delivered(id, "reticulum").run().has_value());
  // A replay answer from anyone but the destination does not resolve the row.
  const Bytes forged = reply_envelope(sender, dest.key_id, sender.key_id, row.body_sha256);
  EXPECT_EQ(edge.mark_replay_resolved(id, forged).run().error().kind, OutboundErrorKind::InvalidArgument);
  // Addressing and body digest match the forged reply; only the signer differs, so the refusal
  // above was about who signed. It also left the row open to this answer.
  const Bytes genuine = reply_envelope(dest, dest.key_id, sender.key_id, row.body_sha256);
  ASSERT_TRUE(edge.mark_replay_resolved(id, genuine).run().has_value());
  EXPECT_EQ((*edge.outbound_status(id).run())->status, OutboundStatus::Delivered);

  // No key named "unknown" was put in the directory. The refusal comes from the database's
  // constraint, hence the kind Backend and not InvalidArgument.
  NewOutboundRow stray = row;
  stray.destination_key_id = "unknown";
  auto refused = edge.enqueue_outbound(stray).run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OutboundErrorKind::Backend);
  EXPECT_EQ(refused.error().message, "enqueue_outbound: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace orvim::persist::queue::testing
