// Fountain content through the federation directory interface on SQLite:
// what a publisher still holds, tier eviction (lowest retention priority
// kept, ties to the lower symbol id), hard delete, and failures. The rows are
// written directly: admission is the fountain store's business and is tested
// there; here only the directory's reads and deletes are under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "persist/tests/directory_support.hpp"

namespace orvim::persist::federation {
namespace {

using testing::open_directory;
using testing::open_store;

struct Fixture {
  std::shared_ptr<store::sqlite::GuardedConnection> conn = open_store();
  std::shared_ptr<FederationDirectory> dir = open_directory(conn);

  void manifest(const std::string& cid, const std::string& kind, const std::string& publisher, std::int64_t n,
                std::int64_t k, std::int64_t m, const std::string& admitted_at) {
    auto c = conn->lock();
    auto r = c->execute(
        "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
        "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
        "pqc_key_id, admitted_at) VALUES (?1, ?2, 1, ?3, ?4, 64, 1000, ?5, '[]', '{}', 'sig', 'pq', ?6, ?7)",
        cid, kind, n, k, m, publisher, admitted_at);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Symbols 0..priorities.size()-1 with the given retention priorities.
  void symbols(const std::string& cid, const std::vector<std::int64_t>& priorities) {
    auto c = conn->lock();
    for (std::size_t i = 0; i < priorities.size(); ++i) {
      auto r = c->execute(
          "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES (?1, ?2, ?3, "
          "randomblob(8))",
          cid, static_cast<std::int64_t>(i), priorities[i]);
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }
  std::vector<std::int64_t> held(const std::string& cid) {
    auto c = conn->lock();
    auto st = c->prepare_cached("SELECT symbol_id FROM content_symbols WHERE content_id = ?1 ORDER BY symbol_id");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE((*st)->bind_all(cid).has_value());
    std::vector<std::int64_t> out;
    while (true) {
      auto r = (*st)->step();
      EXPECT_TRUE(r.has_value());
      if (!r || !*r) break;
      out.push_back((*st)->column_int64(0));
    }
    (*st)->reset();
    return out;
  }
  // A unit admitted at the start of 2026 with its symbols.
  void unit(const std::string& cid, const std::string& publisher, std::int64_t n, std::int64_t k, std::int64_t m,
            const std::vector<std::int64_t>& priorities) {
    manifest(cid, "text", publisher, n, k, m, "2026-01-01T00:00:00+00:00");
    symbols(cid, priorities);
  }
  void run(const char* sql) {
    auto c = conn->lock();
    auto r = c->execute(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

using Ids = std::vector<std::int64_t>;

// Ranked by (priority, id): 3 10 | 1 2 9 | 4 5 6 13 | 0 11 12 | 8 | 7, so the
// cuts at 10, 8 and 6 each fall inside a group of equal priority.
const std::vector<std::int64_t> kPriorities = {3, 1, 1, 0, 2, 2, 2, 5, 4, 1, 0, 3, 3, 2};

TEST(FountainDirectory, EvictionThinsTiersAndKeepsTheEnvelope) {
  Fixture f;
  f.unit("c1", "pub-a", 10, 4, 6, kPriorities);
  f.unit("other", "pub-b", 2, 1, 1, {0, 0, 0});

  struct Step {
    FountainTier tier;
    std::uint64_t deleted;
    Ids survivors;
  };
  const Step steps[] = {
      {FountainTier::Full, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {FountainTier::T2, 4, {0, 1, 2, 3, 4, 5, 6, 9, 10, 13}},
      {FountainTier::T2, 0, {0, 1, 2, 3, 4, 5, 6, 9, 10, 13}},  // a repeat deletes nothing
      {FountainTier::T3, 2, {1, 2, 3, 4, 5, 6, 9, 10}},
      {FountainTier::Full, 0, {1, 2, 3, 4, 5, 6, 9, 10}},  // a wider tier restores nothing
      {FountainTier::T4, 2, {1, 2, 3, 4, 9, 10}},
      {FountainTier::T5, 6, {}},
  };
  for (const auto& s : steps) {
    auto r = f.dir->evict_fountain_content_to_tier("c1", "text", s.tier);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, s.deleted) << static_cast<int>(s.tier);
    EXPECT_EQ(f.held("c1"), s.survivors) << static_cast<int>(s.tier);
  }
  EXPECT_EQ(f.held("other"), (Ids{0, 1, 2}));

  // The signed manifest stays: the unit is still listed, with nothing held.
  auto list = f.dir->list_held_fountain_content("pub-a");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].content_id, "c1");
  EXPECT_EQ((*list)[0].held_symbols, 0u);
  EXPECT_FALSE((*list)[0].recoverable);
}

TEST(FountainDirectory, TierCountsFollowTheManifest) {
  // min_viable_symbols above n: t3 and t4 keep n. n = 1 with m = 0: t3 keeps 0.
  Fixture f;
  f.unit("wide", "pub", 10, 4, 12, kPriorities);
  f.unit("one", "pub", 1, 2, 0, {0, 1, 2});
  struct Case {
    const char* cid;
    FountainTier tier;
    std::uint64_t deleted;
    std::size_t left;
  };
  for (const Case& c : {Case{"wide", FountainTier::T3, 4, 10}, Case{"wide", FountainTier::T4, 0, 10},
                        Case{"one", FountainTier::T3, 3, 0}}) {
    auto r = f.dir->evict_fountain_content_to_tier(c.cid, "text", c.tier);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.deleted) << c.cid << " " << static_cast<int>(c.tier);
    EXPECT_EQ(f.held(c.cid).size(), c.left) << c.cid << " " << static_cast<int>(c.tier);
  }
}

TEST(FountainDirectory, EvictionNeedsTheManifestThenGoesByContentId) {
  Fixture f;
  f.manifest("c1", "text", "pub", 10, 4, 6, "2026-01-01T00:00:00+00:00");
  f.symbols("c1", {0, 0, 0});
  f.symbols("orphan", {0, 0});  // symbols without any manifest

  // Unknown pairs, including a known content id under another corpus kind.
  for (auto [cid, kind] : {std::pair{"c1", "audio"}, std::pair{"orphan", "text"}, std::pair{"none", "text"}}) {
    auto t = f.dir->evict_fountain_content_to_tier(cid, kind, FountainTier::T5);
    auto h = f.dir->evict_fountain_content_hard_delete(cid, kind);
    ASSERT_TRUE(t.has_value() && h.has_value()) << cid << " " << kind;
    EXPECT_EQ(*t, 0u) << cid << " " << kind;
    EXPECT_EQ(*h, 0u) << cid << " " << kind;
  }
  EXPECT_EQ(f.held("c1").size(), 3u);
  EXPECT_EQ(f.held("orphan").size(), 2u);

  // Fewer symbols than the tier keeps: nothing to delete.
  auto r = f.dir->evict_fountain_content_to_tier("c1", "text", FountainTier::T4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);

  // Once a manifest for the pair exists, the symbols go by content id alone:
  // every corpus kind of the content id shares them.
  f.manifest("c1", "audio", "pub", 10, 4, 6, "2026-01-01T00:00:00+00:00");
  r = f.dir->evict_fountain_content_hard_delete("c1", "audio");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3u);
  EXPECT_TRUE(f.held("c1").empty());
  r = f.dir->evict_fountain_content_hard_delete("c1", "text");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
}

TEST(FountainDirectory, ListsAPublishersHoldingsNewestFirst) {
  Fixture f;
  f.manifest("b", "text", "pub-a", 4, 2, 3, "2026-01-02T00:00:00+00:00");
  f.manifest("a", "text", "pub-a", 4, 2, 3, "2026-01-02T00:00:00+00:00");
  f.manifest("c", "text", "pub-a", 4, 2, 2, "2026-01-03T00:00:00+00:00");
  f.manifest("z", "text", "pub-a", 4, 2, 3, "2026-01-01T00:00:00+00:00");
  f.manifest("a", "audio", "pub-b", 4, 2, 3, "2026-01-05T00:00:00+00:00");
  f.symbols("a", {0, 0, 0});
  f.symbols("c", {0, 0});
  f.symbols("z", {0});

  auto list = f.dir->list_held_fountain_content("pub-a");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  struct Want {
    const char* cid;
    std::uint64_t held;
    bool recoverable;
  };
  const Want want[] = {{"c", 2, true}, {"a", 3, true}, {"b", 0, false}, {"z", 1, false}};
  ASSERT_EQ(list->size(), std::size(want));
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& h = (*list)[i];
    EXPECT_EQ(h.content_id, want[i].cid) << i;
    EXPECT_EQ(h.corpus_kind, "text") << i;
    EXPECT_EQ(h.pqc_key_id, "pub-a") << i;
    EXPECT_EQ(h.held_symbols, want[i].held) << i;
    EXPECT_EQ(h.recoverable, want[i].recoverable) << i;
    EXPECT_EQ(h.n_source, 4u);
    EXPECT_EQ(h.k_repair, 2u);
    EXPECT_EQ(h.symbol_size, 64u);
    EXPECT_EQ(h.original_content_length, 1000u);
  }
  EXPECT_EQ((*list)[0].admitted_at, "2026-01-03T00:00:00+00:00");

  // The count is per content id, whatever the corpus kind.
  auto other = f.dir->list_held_fountain_content("pub-b");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].held_symbols, 3u);

  auto none = f.dir->list_held_fountain_content("nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Held-content rows: counts outside 32 bits read as 0 while recoverability
// compares the stored counts; the admission time is the stored text; a
// column of another storage class fails the listing, the first in the
// reader's order (minimum, held count, texts, counts, time) naming it.
TEST(FountainDirectory, HeldContentRowsKeepTheirTextAndRefuseOtherClasses) {
  Fixture f;
  f.manifest("a", "text", "pub", 5'000'000'000LL, 2, 4, "2026-01-03 00:00:00");
  f.symbols("a", {0, 0, 0});
  f.run("UPDATE content_manifest SET original_content_length = -1");
  auto list = f.dir->list_held_fountain_content("pub");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].n_source, 0u);
  EXPECT_EQ((*list)[0].original_content_length, 0u);
  EXPECT_EQ((*list)[0].held_symbols, 3u);
  EXPECT_FALSE((*list)[0].recoverable);  // 3 held, 4 needed
  EXPECT_EQ((*list)[0].admitted_at, "2026-01-03 00:00:00");

  struct Case {
    const char* damage;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE content_manifest SET n_source = 'four'", "Invalid column type Text at index: 4, name: n_source"},
      {"UPDATE content_manifest SET content_id = x'61'", "Invalid column type Blob at index: 0, name: content_id"},
      {"UPDATE content_manifest SET min_viable_symbols = 2.5",
       "Invalid column type Real at index: 6, name: min_viable_symbols"},
      {"UPDATE content_manifest SET min_viable_symbols = 4, content_id = 'a', n_source = 4, admitted_at = x'32'",
       "Invalid column type Blob at index: 8, name: admitted_at"},
  };
  for (const Case& c : cases) {
    f.run(c.damage);
    auto r = f.dir->list_held_fountain_content("pub");
    ASSERT_FALSE(r.has_value()) << c.damage;
    EXPECT_EQ(r.error().code(), "federation_backend");
    EXPECT_EQ(r.error().message, std::string("backend: backend: list_held_fountain_content: ") + c.error) << c.damage;
  }
}

// The store's whole error display rides inside the directory's backend
// error, hence the two prefixes.
TEST(FountainDirectory, FailuresAreBackendErrorsAndDeleteNothing) {
  Fixture f;
  f.manifest("bad", "text", "pub", 4294967296LL, 1, 1, "2026-01-01T00:00:00+00:00");
  f.symbols("bad", {0, 0});
  for (int hard = 0; hard < 2; ++hard) {
    auto r = hard ? f.dir->evict_fountain_content_hard_delete("bad", "text")
                  : f.dir->evict_fountain_content_to_tier("bad", "text", FountainTier::T5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "federation_backend");
    EXPECT_EQ(r.error().message, "backend: backend: n_source out of u32 range");
  }
  EXPECT_EQ(f.held("bad").size(), 2u);

  f.manifest("c1", "text", "pub", 4, 2, 2, "2026-01-01T00:00:00+00:00");
  f.run("DROP TABLE content_symbols");
  auto t = f.dir->evict_fountain_content_to_tier("c1", "text", FountainTier::T5);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().code(), "federation_backend");
  EXPECT_EQ(t.error().message, "backend: backend: evict_fountain_content_to_tier: no such table: content_symbols");
  auto h = f.dir->evict_fountain_content_hard_delete("c1", "text");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message, "backend: backend: evict_fountain_content_hard_delete: no such table: content_symbols");
  auto l = f.dir->list_held_fountain_content("pub");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message, "backend: backend: list_held_fountain_content: no such table: content_symbols");
}

// A damaged manifest row is refused whole, by the first failing check in
// the read's order: the hash list (as an array of texts) before the
// envelope, both before the integer columns.
TEST(FountainDirectory, ADamagedManifestIsRefusedByItsFirstFailingColumn) {
  struct Case {
    const char* set;
    const char* message;
  };
  const Case cases[] = {
      {"symbol_hashes = '{}', envelope = '{'", "parse symbol_hashes: symbol_hashes not a JSON array"},
      {"symbol_hashes = '[1]', envelope = '{'", "parse symbol_hashes: symbol_hashes element not a string"},
      {"envelope = '{', manifest_version = 70000", "parse envelope: "},
      {"manifest_version = 65536", "manifest_version out of u16 range"},
      {"manifest_version = -1, n_source = -1", "manifest_version out of u16 range"},
      {"original_content_length = -1", "original_content_length out of u64 range"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.unit("c", "pub", 4, 2, 2, {0, 0});
    f.run((std::string("UPDATE content_manifest SET ") + c.set).c_str());
    auto r = f.dir->evict_fountain_content_hard_delete("c", "text");
    ASSERT_FALSE(r.has_value()) << c.set;
    EXPECT_EQ(r.error().message.rfind(std::string("backend: backend: ") + c.message, 0), 0u)
        << c.set << ": " << r.error().message;
    EXPECT_EQ(f.held("c").size(), 2u) << c.set;
  }
  Fixture ok;
  ok.unit("c", "pub", 4, 2, 2, {0, 0});
  ok.run("UPDATE content_manifest SET manifest_version = 65535, original_content_length = 0");
  EXPECT_TRUE(ok.dir->evict_fountain_content_hard_delete("c", "text").has_value());
}

}  // namespace
}  // namespace orvim::persist::federation
