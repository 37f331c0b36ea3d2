// Directory lists on Postgres order their text ids in the database's own
// collation, as their statements read: on a database whose collation puts
// "a" before "B" (ICU's en-US) the lists follow it, where byte order would
// put "B" first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persist/store/postgres/directory.hpp"
#include "persist/tests/postgres_support.hpp"

namespace orvim::persist::store::postgres {
namespace {

TEST(PostgresListingCollation, ListsFollowTheDatabaseCollation) {
  auto server = testing::server_dsn();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  testing::ScratchDatabase db(*server, " TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' LOCALE 'C'");
  ASSERT_TRUE(db.created());
  auto opened = open_postgres_store(db.dsn(), PoolOptions{2, std::chrono::milliseconds(5000)});
  ASSERT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  auto dir = PostgresDirectory::create(opened->backend);

  // Hard cases of one instant, newest first, then by event id descending.
  const UtcTime at{1'772'000'000, 0};
  for (const char* id : {"a-1", "B-1"}) {
    federation::HardCaseEvent e;
    e.event_id = id;
    e.kind = "probe";
    e.emitted_at = at;
    ASSERT_TRUE(dir->record_hard_case(e));
  }
  auto cases = dir->list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_TRUE(cases) << cases.error().message;
  std::vector<std::string> got;
  for (const auto& e : *cases) got.push_back(e.event_id);
  EXPECT_EQ(got, (std::vector<std::string>{"B-1", "a-1"}));

  // Families naming one member, by family key ascending.
  auto c = db.connect();
  ASSERT_TRUE(c.exec_script("SET session_replication_role = replica; INSERT INTO rododazaz.federation_families "
                            "(family_key_id, family_name, members, founded_at, consensus_protocol, persist_row_hash) "
                            "VALUES ('B-fam', 'f', '[{\"key_id\":\"m1\",\"joined_at\":\"2026-01-01T00:00:00Z\"}]', "
                            "now(), 'p', 'h'), ('a-fam', 'f', '[{\"key_id\":\"m1\",\"joined_at\":"
                            "\"2026-01-01T00:00:00Z\"}]', now(), 'p', 'h')")
                  .has_value());
  auto families = dir->list_families_for_member("m1");
  ASSERT_TRUE(families) << families.error().message;
  got.clear();
  for (const auto& f : *families) got.push_back(f.family_key_id);
  EXPECT_EQ(got, (std::vector<std::string>{"a-fam", "B-fam"}));
}

}  // namespace
}  // namespace orvim::persist::store::postgres
