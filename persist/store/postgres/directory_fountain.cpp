// Fountain content held by publishers, and its eviction, on Postgres. The
// manifests are never evicted (they stay as provenance); eviction deletes
// coded symbols only, keeping for a tier the count the shared tier rule
// gives, in retention order (lowest retention priority first, then symbol
// id). Symbols are keyed by content id on this back end, so the held count
// and the deletes cover every symbol of the content id.
#include <limits>

#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/sqlite/fountain.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using federation::FederationError;

template <class T>
using DirResult = federation::DirResult<T>;

std::uint32_t u32_or_zero(std::int64_t v) {
  return v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())
             ? 0
             : static_cast<std::uint32_t>(v);
}

struct ManifestCounts {
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t min_viable_symbols = 0;
};

// The coding parameters of a stored manifest, range-checked, or none.
DirResult<std::optional<ManifestCounts>> manifest_counts(PostgresBackend& backend, std::string_view content_id,
                                                         std::string_view corpus_kind) {
  auto client = checkout(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto row = (*client)->query_opt(
      "SELECT n_source, k_repair, min_viable_symbols FROM rododazaz.content_manifest WHERE content_id = $1 AND "
      "corpus_kind = $2",
      {PgParam::text(content_id), PgParam::text(corpus_kind)});
  if (!row) return unexpected(be("read content_manifest", row.error()));
  if (!*row) return std::optional<ManifestCounts>();
  const PgRow r = (*row)->row(0);
  ManifestCounts m;
  for (auto [column, field] : {std::pair{"n_source", &m.n_source}, std::pair{"k_repair", &m.k_repair},
                               std::pair{"min_viable_symbols", &m.min_viable_symbols}}) {
    auto v = r.i64(column);
    if (!v) return unexpected(FederationError::backend(v.error()));
    if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return unexpected(FederationError::backend(std::string(column) + " out of u32 range"));
    }
    *field = static_cast<std::uint32_t>(*v);
  }
  return std::optional<ManifestCounts>(m);
}

}  // namespace

DirResult<std::vector<federation::FountainHeldMeta>> PostgresDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto rows = (*client)->exec(
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM rododazaz.content_symbols s WHERE "
      "s.content_id = m.content_id) AS held FROM rododazaz.content_manifest m WHERE m.pqc_key_id = $1 ORDER BY "
      "m.admitted_at DESC, m.content_id COLLATE \"C\" ASC",
      {PgParam::text(publisher_key_id)});
  if (!rows) return unexpected(be("list_held_fountain_content", rows.error()));
  std::vector<federation::FountainHeldMeta> out;
  for (int i = 0; i < rows->rows(); ++i) {
    const PgRow r = rows->row(i);
    federation::FountainHeldMeta h;
#define HELD_COL(var, expr) \
  auto var = (expr);        \
  if (!var) return unexpected(FederationError::backend(std::move(var.error())))
    HELD_COL(min_viable, r.i64("min_viable_symbols"));
    HELD_COL(held, r.i64("held"));
    HELD_COL(admitted, r.time("admitted_at"));
    HELD_COL(content_id, r.text("content_id"));
    HELD_COL(corpus_kind, r.text("corpus_kind"));
    HELD_COL(pqc_key_id, r.text("pqc_key_id"));
    HELD_COL(length, r.i64("original_content_length"));
    HELD_COL(n, r.i64("n_source"));
    HELD_COL(k, r.i64("k_repair"));
    HELD_COL(size, r.i64("symbol_size"));
#undef HELD_COL
    h.content_id = std::move(*content_id);
    h.corpus_kind = std::move(*corpus_kind);
    h.pqc_key_id = std::move(*pqc_key_id);
    h.original_content_length = *length < 0 ? 0 : static_cast<std::uint64_t>(*length);
    h.n_source = u32_or_zero(*n);
    h.k_repair = u32_or_zero(*k);
    h.min_viable_symbols = u32_or_zero(*min_viable);
    h.symbol_size = u32_or_zero(*size);
    h.held_symbols = u32_or_zero(*held);
    h.recoverable = *held >= *min_viable;
    h.admitted_at = *admitted;
    out.push_back(std::move(h));
  }
  return out;
}

DirResult<std::uint64_t> PostgresDirectory::evict_fountain_content_to_tier(std::string_view content_id,
                                                                           std::string_view corpus_kind,
                                                                           federation::FountainTier tier) {
  auto m = manifest_counts(*backend_, content_id, corpus_kind);
  if (!m) return unexpected(std::move(m.error()));
  if (!*m) return std::uint64_t{0};
  const std::uint64_t keep =
      sqlite::fountain_keep_count(static_cast<std::uint8_t>(tier), (*m)->n_source, (*m)->k_repair,
                                  (*m)->min_viable_symbols);
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto d = (*client)->exec(
      "DELETE FROM rododazaz.content_symbols WHERE content_id = $1 AND symbol_id IN ( SELECT symbol_id FROM ( SELECT "
      "symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM "
      "rododazaz.content_symbols WHERE content_id = $1 ) ranked WHERE ranked.rn > $2 )",
      {PgParam::text(content_id), PgParam::i64(static_cast<std::int64_t>(keep))});
  if (!d) return unexpected(be("evict content_symbols", d.error()));
  return d->affected();
}

DirResult<std::uint64_t> PostgresDirectory::evict_fountain_content_hard_delete(std::string_view content_id,
                                                                               std::string_view corpus_kind) {
  auto m = manifest_counts(*backend_, content_id, corpus_kind);
  if (!m) return unexpected(std::move(m.error()));
  if (!*m) return std::uint64_t{0};
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto d = (*client)->exec("DELETE FROM rododazaz.content_symbols WHERE content_id = $1", {PgParam::text(content_id)});
  if (!d) return unexpected(be("hard_delete content_symbols", d.error()));
  return d->affected();
}

}  // namespace orvim::persist::store::postgres
