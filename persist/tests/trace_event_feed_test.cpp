// The event feed decodes by position and leaves payloads unparsed until the
// host asks for them: the host text and the row error must be the ones the
// by-name decoder gives for the same row.
#include <gtest/gtest.h>

#include <string>

#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/migrations.hpp"
#include "persist/store/sqlite/trace_events.hpp"

namespace orvim::persist::store::sqlite {
namespace {

TEST(TraceEventFeed, DeferredPayloadGivesTheSameTextOrTheSameRowError) {
  struct Case {
    std::string stored;
    std::string host;  // "" when the by-name decoder refuses the row
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"d":[{"y":1,"x":2}],"c":10.50}})", R"({"a":{"c":10.50,"d":[{"x":2,"y":1}]},"b":1})"},
      {"[1,2]", "{}"},
      {"{", ""},
      {R"({"a":1} x)", ""},
  };
  for (const auto& c : cases) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(run_sqlite_migrations("sqlite", *db));
    GuardedConnection conn(std::move(*db));
    {
      auto l = conn.lock();
      ASSERT_TRUE(l->execute(
          "INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, trace_level, "
          "payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed) VALUES ('t', 'th', "
          "'THOUGHT_START', 0, '2026-03-01T12:00:00+00:00', 'a', 'generic', ?1, 's', 'k', 1, '2.7.0', 0)",
          c.stored));
    }
    auto page = fetch_trace_events_page(conn, 0, 10, std::nullopt);
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().stored_payload, c.stored);
    auto host = feed_payload_text(page->front());

    auto l = conn.lock();
    auto stmt = l->prepare(std::string("SELECT ") + kTraceEventColumns + " FROM trace_events");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
    auto by_name = sqlite_row_to_trace_event(*stmt);
    if (c.host.empty()) {
      ASSERT_FALSE(host) << c.stored;
      ASSERT_FALSE(by_name) << c.stored;
      EXPECT_EQ(host.error().display(), "backend: row map: " + by_name.error()) << c.stored;
    } else {
      ASSERT_TRUE(host) << c.stored;
      EXPECT_EQ(*host, c.host);
      ASSERT_TRUE(by_name);
      EXPECT_EQ(trace::event_payload_text(*by_name), c.host);
      // Apart from how the payload is held, the two decoders agree.
      auto fed = page->front();
      fed.stored_payload.reset();
      fed.payload = by_name->payload;
      EXPECT_EQ(fed, *by_name);
    }
  }
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
