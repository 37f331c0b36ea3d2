// LLM-call rows stored before the ingest linked them to their event are
// linked by the schema's backfill on SQLite: each call whose LLM_CALL event
// row can be told apart gets its id; the others keep NULL.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/migrations.hpp"

namespace orvim::persist::store::sqlite {
namespace {

TEST(LlmCallParentBackfill, LinksCallsWhoseEventCanBeToldApart) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->apply_pragmas().has_value());
  auto list = sqlite_migration_list();
  auto before = list;
  std::erase_if(before, [](const Migration& m) { return m.version >= 102; });
  ASSERT_TRUE(run_migrations(*conn, before).has_value());
  ASSERT_TRUE(conn->execute_batch(
                      "PRAGMA foreign_keys = OFF;"
                      "INSERT INTO trace_events (event_id, trace_id, thought_id, event_type, attempt_index, ts, "
                      "agent_id_hash, trace_level, payload, signature, signing_key_id, signature_verified, "
                      "schema_version, pii_scrubbed) VALUES "
                      "(11, 'a', 'th', 'LLM_CALL', 0, '2026-01-01T00:00:01+00:00', 'h', 'generic', '{}', 's', 'k', 1, "
                      "'1', 0), "
                      "(12, 'a', 'th', 'LLM_CALL', 1, '2026-01-01T00:00:02+00:00', 'h', 'generic', '{}', 's', 'k', 1, "
                      "'1', 0), "
                      "(13, 'b', 'th', 'LLM_CALL', 0, '2026-01-01T00:00:03+00:00', 'h', 'generic', '{}', 's', 'k', 1, "
                      "'1', 0), "
                      "(14, 'b', 'th', 'ACTION_RESULT', 0, '2026-01-01T00:00:03+00:00', 'h', 'generic', '{}', 's', "
                      "'k', 1, '1', 0);"
                      // exact: same time as event 12; alone: b's only LLM_CALL row; ambiguous: no exact
                      // time and two candidates; linked: already set.
                      "INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_id, ts, handler_name, "
                      "service_name) VALUES ('a', 'th', NULL, '2026-01-01T00:00:02+00:00', 'exact', 's'), "
                      "('b', 'th', NULL, '2026-01-01T00:00:09+00:00', 'alone', 's'), "
                      "('a', 'th', NULL, '2026-01-01T00:00:09+00:00', 'ambiguous', 's'), "
                      "('a', 'th', 99, '2026-01-01T00:00:02+00:00', 'linked', 's');")
                  .has_value());
  auto rest = run_migrations(*conn, list);
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  auto st = conn->prepare("SELECT handler_name, parent_event_id FROM trace_llm_calls ORDER BY handler_name");
  ASSERT_TRUE(st.has_value());
  const std::pair<const char*, std::optional<std::int64_t>> want[] = {
      {"alone", 13}, {"ambiguous", std::nullopt}, {"exact", 12}, {"linked", 99}};
  for (const auto& [name, parent] : want) {
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), name);
    EXPECT_EQ(st->is_null(1) ? std::nullopt : std::optional<std::int64_t>(st->column_int64(1)), parent) << name;
  }
  EXPECT_FALSE(st->step().value_or(true));
}

}  // namespace
}  // namespace orvim::persist::store::sqlite
