// The event feed decodes by position and leaves payloads unparsed until the
// host asks for them: the host text and the row error must be the ones the
// by-name decoder gives for the same row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A page whose rows have several faults fails with the one the by-name
// decoder meets first, parsing each payload in its turn: a deferred payload
// that is not JSON goes before a later column of its row and before any
// fault of a later row.
TEST(TraceEventFeed, DeferredPayloadKeepsItsPlaceInTheFaultOrder) {
  struct Stored {
    std::string payload;
    std::string signing_key_id = "'k'";  // SQL text of the column's value
    std::string event_type = "'THOUGHT_START'";
  };
  struct Case {
    const char* name;
    std::vector<Stored> rows;
    bool payload_first;  // the expected error is a payload's
  };
  const Case cases[] = {
      {"payload and a later column of one row", {{"{", "NULL"}}, true},
      {"payload of one row, a column of the next", {{"{"}, {"{}", "NULL"}}, true},
      {"payload of the second row after a good first", {{"{}"}, {"[", "x'00'"}}, true},
      {"a column before the payload wins", {{"{", "'k'", "'bogus'"}}, false},
      {"only a later column", {{"{}", "NULL"}}, false},
  };
  for (const auto& c : cases) {
    auto db = Connection::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE(run_sqlite_migrations("sqlite", *db));
    GuardedConnection conn(std::move(*db));
    {
      auto l = conn.lock();
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const Stored& r = c.rows[i];
        ASSERT_TRUE(l->execute(
            "INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
            "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed) "
            "VALUES ('t', ?2, " + r.event_type + ", 0, '2026-03-01T12:00:00+00:00', 'a', 'generic', ?1, 's', " +
                r.signing_key_id + ", 1, '2.7.0', 0)",
            r.payload, "th" + std::to_string(i)))
            << c.name;
      }
    }
    auto page = fetch_trace_events_page(conn, 0, 10, std::nullopt);
    ASSERT_FALSE(page) << c.name;

    // The by-name decoder over the rows in order: its first error.
    std::string first;
    {
      auto l = conn.lock();
      auto stmt = l->prepare(std::string("SELECT ") + kTraceEventColumns + " FROM trace_events ORDER BY event_id");
      ASSERT_TRUE(stmt);
      while (first.empty()) {
        auto more = stmt->step();
        ASSERT_TRUE(more && *more) << c.name;
        if (auto row = sqlite_row_to_trace_event(*stmt); !row) first = row.error();
      }
    }
    EXPECT_EQ(page.error().display(), "backend: row map: " + first) << c.name;
    EXPECT_EQ(first.starts_with("Conversion error from type Text at index: 12, "), c.payload_first)
        << c.name << ": " << first;
  }
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
