// The Postgres fountain content store (fountain.hpp).
#include "persist/store/postgres/fountain.hpp"

#include <algorithm>

#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::postgres {
namespace {

using stream::FountainStoreError;

// Gives the fountain store's own error type, where the shared helper of the same name in
// directory_support.hpp gives a directory error. Being in this unnamed namespace, it is what the
// unqualified calls below reach, so the context names the step that failed in a
// FountainStoreError.
FountainStoreError be(std::string_view ctx, const PgError& e) {
  return FountainStoreError::backend(with_context(ctx, e));
}
// For faults in a row that did arrive: the column reader's text is passed on as it is, with no
// step name in front, unlike the statement failures that go through `be`.
FountainStoreError decode(const std::string& e) { return FountainStoreError::backend(e); }

// The pool's failure goes to the caller without a step text, so a put or read that got no session
// differs in wording from one whose statement failed.
Result<PooledClient, FountainStoreError> checkout(PostgresBackend& backend) { return pg_acquire_client(backend.pool()); }

// Builds the JSON form of the symbol_hashes column, keeping the list's order. An empty list
// becomes an empty array, not null, which the array check in manifest_row accepts when the row is
// read back.
json::Value string_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& i : items) a.push_back(json::Value::string(i));
  return json::Value::array(std::move(a));
}


// The columns in their fixed reading order: the integers and the signed
// symbol hashes, the pair, the range checks, then the envelope and the
// signature texts. A damaged row thus always names the same first fault.
Result<blob::FountainManifestV1, FountainStoreError> manifest_row(const PgRow& row) {
  // The columns are first gathered in their wide, stored form. Narrowing waits until
  // manifest_range_error has seen the untouched values, since a number cut down earlier could look
  // valid.
  stream::ManifestColumns c;
  auto version = row.i32("manifest_version");
  if (!version) return unexpected(decode(version.error()));
  c.manifest_version = *version;
  // Pairs each column with the field it fills. The pointers aim into the local `c`, which outlives
  // the loop. The order of the entries is the order in which faults are found, so moving an entry
  // changes which error a damaged row reports.
  struct Wide {
    const char* column;
    std::int64_t* out;
  } wides[] = {{"n_source", &c.n_source},
               {"k_repair", &c.k_repair},
               {"symbol_size", &c.symbol_size},
               {"original_content_length", &c.original_content_length},
               {"min_viable_symbols", &c.min_viable_symbols}};
  for (const auto& w : wides) {
    auto v = row.i64(w.column);
    if (!v) return unexpected(decode(v.error()));
    *w.out = *v;
  }
  // The shape is checked element by element before the move, so what is handed on is known to be
  // an array of strings. An empty array passes here.
  auto hashes = row.json("symbol_hashes");
  if (!hashes) return unexpected(decode(hashes.error()));
  if (!hashes->is_array()) return unexpected(FountainStoreError::backend("symbol_hashes not a JSON array"));
  for (const auto& h : hashes->as_array())
    if (!h.is_string()) return unexpected(FountainStoreError::backend("symbol_hashes element not a string"));
  c.symbol_hashes = std::move(*hashes);
  auto cid = row.text("content_id");
  if (!cid) return unexpected(decode(cid.error()));
  c.content_id = std::move(*cid);
  auto kind = row.text("corpus_kind");
  if (!kind) return unexpected(decode(kind.error()));
  c.corpus_kind = std::move(*kind);
  // Runs after the integers, hashes and id pair but before the envelope is read: a row with both a
  // number out of range and an unreadable envelope reports the range.
  if (auto bad = stream::manifest_range_error(c)) return unexpected(std::move(*bad));
  auto env = row.json("envelope");
  if (!env) return unexpected(decode(env.error()));
  c.envelope = std::move(*env);
  struct Text {
    const char* column;
    std::string* out;
  } texts[] = {{"signature", &c.signature}, {"signature_ml_dsa_65", &c.signature_ml_dsa_65},
               {"pqc_key_id", &c.pqc_key_id}};
  for (const auto& t : texts) {
    auto v = row.text(t.column);
    if (!v) return unexpected(decode(v.error()));
    *t.out = std::move(*v);
  }
  // The last conversion can still refuse the row, so a success from the column reads above does
  // not by itself mean a valid manifest.
  return stream::manifest_from_columns(std::move(c));
}

}  // namespace

// Reads both integers and both id texts before it judges a sign, and only then the remaining
// columns. A row with aggregation_level -1 and an unreadable source_corpus_kind therefore reports
// the unreadable column. The record is filled at the end, once nothing can fail any more.
Result<blob::AggregationRecordV1, FountainStoreError> pg_row_to_aggregation_record(const PgRow& row) {
  blob::AggregationRecordV1 r;
  auto level = row.i64("aggregation_level");
  if (!level) return unexpected(decode(level.error()));
  auto fan = row.i64("fan_in");
  if (!fan) return unexpected(decode(fan.error()));
  auto id = row.text("aggregate_content_id");
  if (!id) return unexpected(decode(id.error()));
  auto kind = row.text("source_corpus_kind");
  if (!kind) return unexpected(decode(kind.error()));
  // Postgres integers are signed while the record's fields are unsigned. Without these checks a
  // stored -1 would come out of the casts below as 18446744073709551615.
  if (*level < 0) return unexpected(FountainStoreError::backend("aggregation_level out of u64 range"));
  if (*fan < 0) return unexpected(FountainStoreError::backend("fan_in out of u64 range"));
  auto commitment = row.text("member_commitment");
  if (!commitment) return unexpected(decode(commitment.error()));
  auto meta = row.bytes("aggregation_meta");
  if (!meta) return unexpected(decode(meta.error()));
  auto at = row.i64("aggregated_at_unix_ms");
  if (!at) return unexpected(decode(at.error()));
  r.aggregate_content_id = std::move(*id);
  r.source_corpus_kind = std::move(*kind);
  r.aggregation_level = static_cast<std::uint64_t>(*level);
  r.fan_in = static_cast<std::uint64_t>(*fan);
  r.member_commitment = std::move(*commitment);
  r.aggregation_meta = std::move(*meta);
  r.aggregated_at_unix_ms = *at;
  return r;
}

namespace {

// Shared by the single read and the list so that both select what pg_row_to_aggregation_record
// looks up by name. The trailing space matters, as callers append their WHERE clause directly.
constexpr std::string_view kAggColumns =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, aggregation_meta, "
    "aggregated_at_unix_ms FROM rododazaz.content_aggregation ";

// Out-of-range values become 0 instead of wrapping: 4294967295 is kept, while 4294967296 and -1
// both give 0. Used for the held-content listing, where a strange number should not fail the whole
// list.
std::uint32_t u32_or_zero(std::int64_t v) {
  return v < 0 || v > 4294967295LL ? 0 : static_cast<std::uint32_t>(v);
}

}  // namespace

// Stores a manifest, its symbols and, when `agg` is given, the aggregation record in one
// transaction, so readers see the whole unit or none of it. The order is lock, check against what
// is stored, then insert. A null `agg` means a plain put, and `aggregated_at_unix_ms` is then not
// used.
PostgresFountainStore::R<void> PostgresFountainStore::write_unit(const blob::FountainManifestV1& m,
                                                                 const std::vector<blob::FountainSymbolV1>& symbols,
                                                                 const blob::AggregationMetaV1* agg,
                                                                 std::int64_t aggregated_at_unix_ms) {
  // The step texts of a plain put and of a composite's put.
  const bool composite = agg != nullptr;
  // These texts only tell the two kinds of put apart in errors; the statements up to the
  // aggregation insert are the same for both.
  const std::string_view begin_ctx = composite ? "begin aggregation tx" : "begin fountain tx";
  const std::string_view manifest_ctx = composite ? "insert composite content_manifest" : "insert content_manifest";
  const std::string_view symbols_ctx = composite ? "insert composite content_symbols" : "insert content_symbols";
  const std::string_view commit_ctx = composite ? "commit aggregation tx" : "commit fountain tx";
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be(begin_ctx, tx.error()));
  // Puts under one content id (any corpus kind) wait for each other, so the
  // check of the stored manifests below holds until the commit; a hash
  // collision of two ids only makes two puts wait.
  if (auto l = (*client)->exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                               {PgParam::text(m.content_id)});
      !l)
    return unexpected(be(begin_ctx, l.error()));
  // Must come after the lock: a read taken before it could miss a manifest that another put
  // commits while this one waits. It selects by content id alone because symbols are stored
  // without a corpus kind, so manifests of different kinds under one id share the same symbol
  // rows.
  auto held = (*client)->exec(
      "SELECT corpus_kind, pqc_key_id, symbol_hashes FROM rododazaz.content_manifest WHERE content_id = $1",
      {PgParam::text(m.content_id)});
  if (!held) return unexpected(be("read content_manifest", held.error()));
  for (int i = 0; i < held->rows(); ++i) {
    const PgRow row = held->row(i);
    auto kind = row.text("corpus_kind");
    if (!kind) return unexpected(decode(kind.error()));
    auto publisher = row.text("pqc_key_id");
    if (!publisher) return unexpected(decode(publisher.error()));
    // A stored hash list that cannot be read does not fail the put here. It reaches unit_clash as
    // an empty list, and the decision rests there together with the kind and the publisher.
    std::vector<std::string> stored;
    if (auto v = row.json("symbol_hashes"); v)
      if (auto l = blob::collect_symbol_hashes(*v); l) stored = std::move(*l);
    if (auto clash = stream::unit_clash(m, *kind, *publisher, stored)) return unexpected(std::move(*clash));
  }
  // Repeating a put leaves the stored manifest row as it was, its admitted_at included. The
  // conflict is not an error, so control goes on to the symbols either way.
  auto ins = (*client)->exec(
      "INSERT INTO rododazaz.content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
      "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
      "signature_ml_dsa_65, pqc_key_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT "
      "(content_id, corpus_kind) DO NOTHING",
      {PgParam::text(m.content_id), PgParam::text(m.corpus_kind), PgParam::i64(m.manifest_version),
       PgParam::i64(m.n_source), PgParam::i64(m.k_repair), PgParam::i64(m.symbol_size),
       PgParam::i64(static_cast<std::int64_t>(m.original_content_length)), PgParam::i64(m.min_viable_symbols),
       PgParam::json(string_array(m.symbol_hashes)), PgParam::json(m.envelope), PgParam::text(m.signature),
       PgParam::text(m.signature_ml_dsa_65), PgParam::text(m.pqc_key_id)});
  if (!ins) return unexpected(be(manifest_ctx, ins.error()));
  // Unlike the manifest, a symbol already stored is overwritten, so a repeated put can restore
  // evicted symbols or change their priority. Stored symbols that are not in this list stay. One
  // statement runs per symbol, and a failure at any of them leaves before the commit.
  for (const auto& s : symbols) {
    auto si = (*client)->exec(
        "INSERT INTO rododazaz.content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES ($1, "
        "$2, $3, $4) ON CONFLICT (content_id, symbol_id) DO UPDATE SET retention_priority = "
        "EXCLUDED.retention_priority, symbol_bytes = EXCLUDED.symbol_bytes",
        {PgParam::text(m.content_id), PgParam::i64(s.symbol_id),
         PgParam::i64(s.retention_priority), PgParam::bytes(ByteSpan(s.symbol_bytes.data(), s.symbol_bytes.size()))});
    if (!si) return unexpected(be(symbols_ctx, si.error()));
  }
  // Written under the same lock and transaction, so a composite's manifest is not visible without
  // its aggregation record. The first record for an id wins, and a repeated put keeps the earlier
  // aggregation time.
  if (agg != nullptr) {
    const Bytes& meta = agg->aggregation_meta.bytes;
    auto a = (*client)->exec(
        "INSERT INTO rododazaz.content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, "
        "fan_in, member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ($1, $2, $3, $4, $5, $6, $7) ON "
        "CONFLICT (aggregate_content_id) DO NOTHING",
        {PgParam::text(agg->aggregate_content_id), PgParam::text(agg->source_corpus_kind),
         PgParam::i64(static_cast<std::int64_t>(agg->aggregation_level)),
         PgParam::i64(static_cast<std::int64_t>(agg->fan_in)), PgParam::text(agg->member_commitment),
         PgParam::bytes(ByteSpan(meta.data(), meta.size())), PgParam::i64(aggregated_at_unix_ms)});
    if (!a) return unexpected(be("insert content_aggregation", a.error()));
  }
  // Nothing written above is visible to other sessions before this succeeds. It also ends the
  // transaction and with it the advisory lock, letting the next put of the same content id run its
  // check.
  if (auto cm = tx->commit(); !cm) return unexpected(be(commit_ctx, cm.error()));
  return {};
}

// The pair of content id and corpus kind is the manifest's conflict key, so at most one row can
// match. No match is an empty optional, not an error; a row that is found but damaged is an error.
PostgresFountainStore::R<std::optional<blob::FountainManifestV1>> PostgresFountainStore::read_fountain_manifest(
    const std::string& content_id, const std::string& corpus_kind) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto r = (*client)->query_opt(
      "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
      "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM "
      "rododazaz.content_manifest WHERE content_id = $1 AND corpus_kind = $2",
      {PgParam::text(content_id), PgParam::text(corpus_kind)});
  if (!r) return unexpected(be("read content_manifest", r.error()));
  if (!*r) return std::optional<blob::FountainManifestV1>{};
  auto m = manifest_row((*r)->row(0));
  if (!m) return unexpected(m.error());
  return std::optional<blob::FountainManifestV1>{std::move(*m)};
}

// Takes no corpus kind, because symbols belong to the content id alone. Symbols come in ascending
// id order, and ids may have gaps after an eviction. An unknown id gives an empty list, and one
// bad row fails the whole read.
PostgresFountainStore::R<std::vector<blob::FountainSymbolV1>> PostgresFountainStore::read_symbols(
    const std::string& content_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto rows = (*client)->exec(
      "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM rododazaz.content_symbols WHERE "
      "content_id = $1 ORDER BY symbol_id ASC",
      {PgParam::text(content_id)});
  if (!rows) return unexpected(be("read content_symbols", rows.error()));
  std::vector<blob::FountainSymbolV1> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  for (int i = 0; i < rows->rows(); ++i) {
    const PgRow row = rows->row(i);
    auto cid = row.text("content_id");
    if (!cid) return unexpected(decode(cid.error()));
    auto id = row.i64("symbol_id");
    if (!id) return unexpected(decode(id.error()));
    auto prio = row.i16("retention_priority");
    if (!prio) return unexpected(decode(prio.error()));
    auto bytes = row.bytes("symbol_bytes");
    if (!bytes) return unexpected(decode(bytes.error()));
    // Both values are read in a wider signed type and checked before the casts below. Otherwise a
    // stored priority of 300 would quietly become 44, which would change its place in the eviction
    // order.
    if (*id < 0 || *id > 4294967295LL) return unexpected(FountainStoreError::backend("symbol_id out of u32 range"));
    if (*prio < 0 || *prio > 255) return unexpected(FountainStoreError::backend("retention_priority out of u8 range"));
    blob::FountainSymbolV1 s;
    s.content_id = std::move(*cid);
    s.symbol_id = static_cast<std::uint32_t>(*id);
    s.retention_priority = static_cast<std::uint8_t>(*prio);
    s.symbol_bytes = std::move(*bytes);
    out.push_back(std::move(s));
  }
  return out;
}

// Lists one publisher's manifests, newest first, with ties settled by content id. The held count
// is taken per content id, so two corpus kinds under one id report the same count. A manifest
// whose symbols are all gone is still listed, with a count of 0.
PostgresFountainStore::R<std::vector<federation::FountainHeldMeta>> PostgresFountainStore::list_held_fountain_content(
    const std::string& publisher_key_id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto rows = (*client)->exec(
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM rododazaz.content_symbols s WHERE "
      "s.content_id = m.content_id) AS held FROM rododazaz.content_manifest m "
      "WHERE m.pqc_key_id = $1 ORDER BY m.admitted_at DESC, m.content_id ASC",
      {PgParam::text(publisher_key_id)});
  if (!rows) return unexpected(be("list_held_fountain_content", rows.error()));
  std::vector<federation::FountainHeldMeta> out;
  for (int i = 0; i < rows->rows(); ++i) {
    const PgRow row = rows->row(i);
    // The columns in their fixed reading order, so a damaged row always
    // names the same first bad column.
    auto min_viable = row.i64("min_viable_symbols");
    if (!min_viable) return unexpected(decode(min_viable.error()));
    auto held = row.i64("held");
    if (!held) return unexpected(decode(held.error()));
    auto at = row.time("admitted_at");
    if (!at) return unexpected(decode(at.error()));
    auto cid = row.text("content_id");
    if (!cid) return unexpected(decode(cid.error()));
    auto kind = row.text("corpus_kind");
    if (!kind) return unexpected(decode(kind.error()));
    auto key = row.text("pqc_key_id");
    if (!key) return unexpected(decode(key.error()));
    // The two arrays run in parallel: v[0] is the content length, v[1] n_source, v[2] k_repair and
    // v[3] symbol_size. The assignments below rely on these positions.
    std::int64_t v[4] = {};
    const char* cols[4] = {"original_content_length", "n_source", "k_repair", "symbol_size"};
    for (int c = 0; c < 4; ++c) {
      auto x = row.i64(cols[c]);
      if (!x) return unexpected(decode(x.error()));
      v[c] = *x;
    }
    federation::FountainHeldMeta h;
    h.content_id = std::move(*cid);
    h.corpus_kind = std::move(*kind);
    h.pqc_key_id = std::move(*key);
    // Uses the SQLite store's time text, so a listing shows the same time format on either back
    // end.
    h.admitted_at = sqlite::format_column_time(*at);
    // An unreadable column fails the list, but a readable number outside its range is only shown
    // as 0.
    h.original_content_length = v[0] < 0 ? 0 : static_cast<std::uint64_t>(v[0]);
    h.n_source = u32_or_zero(v[1]);
    h.k_repair = u32_or_zero(v[2]);
    h.min_viable_symbols = u32_or_zero(*min_viable);
    h.symbol_size = u32_or_zero(v[3]);
    h.held_symbols = u32_or_zero(*held);
    // On the stored values, before either is narrowed.
    h.recoverable = *held >= *min_viable;
    out.push_back(std::move(h));
  }
  return out;
}

// Removes symbols only; the manifest and any aggregation record stay. Each branch is a single
// statement, which Postgres applies wholly or not at all, so no explicit transaction is opened.
// The result is the number of rows deleted, 0 for an unknown id.
PostgresFountainStore::R<std::uint64_t> PostgresFountainStore::delete_symbols_beyond(const std::string& content_id,
                                                                                     std::uint64_t keep, bool hard) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  // A hard delete drops every symbol of the content and ignores `keep`.
  if (hard) {
    auto d = (*client)->exec("DELETE FROM rododazaz.content_symbols WHERE content_id = $1", {PgParam::text(content_id)});
    if (!d) return unexpected(be("hard_delete content_symbols", d.error()));
    return d->affected();
  }
  // Ranks symbols by priority number, lowest first, then by id, and deletes those ranked past
  // `keep`. With ids 0 to 3 at priorities 0, 5, 0, 5 and keep 2, the ranks run 0, 2, 1, 3, so ids
  // 1 and 3 go. Ranks start at 1, so keep 0 deletes all. The clamp stops a huge `keep` from
  // turning negative in the cast, which would put every rank past it and delete everything.
  auto d = (*client)->exec(
      "DELETE FROM rododazaz.content_symbols WHERE content_id = $1 AND symbol_id IN ( SELECT symbol_id FROM ( SELECT "
      "symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM "
      "rododazaz.content_symbols WHERE content_id = $1 ) ranked WHERE ranked.rn > $2 )",
      {PgParam::text(content_id), PgParam::i64(static_cast<std::int64_t>(std::min<std::uint64_t>(keep, INT64_MAX)))});
  if (!d) return unexpected(be("evict content_symbols", d.error()));
  return d->affected();
}

// The id is the table's conflict key, so at most one record matches. An id without a record gives
// an empty optional, which is also the answer for content stored by a plain put.
PostgresFountainStore::R<std::optional<blob::AggregationRecordV1>> PostgresFountainStore::get_aggregation(
    const std::string& id) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto r = (*client)->query_opt(std::string(kAggColumns) + "WHERE aggregate_content_id = $1", {PgParam::text(id)});
  if (!r) return unexpected(be("read content_aggregation", r.error()));
  if (!*r) return std::optional<blob::AggregationRecordV1>{};
  auto row = pg_row_to_aggregation_record((*r)->row(0));
  if (!row) return unexpected(row.error());
  return std::optional<blob::AggregationRecordV1>{std::move(*row)};
}

// Oldest first, with the id as a tie-break so that equal times keep a stable order. Postgres
// refuses a negative LIMIT, so one is raised to 0 and gives an empty list; pending_rows in
// directory_support.hpp instead takes a negative limit to mean no limit.
PostgresFountainStore::R<std::vector<blob::AggregationRecordV1>> PostgresFountainStore::list_aggregations_at_level(
    std::int64_t level, std::int64_t limit) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(client.error());
  auto rows = (*client)->exec(std::string(kAggColumns) +
                                  "WHERE aggregation_level = $1 ORDER BY aggregated_at_unix_ms ASC, "
                                  "aggregate_content_id ASC LIMIT $2",
                              {PgParam::i64(level), PgParam::i64(std::max<std::int64_t>(limit, 0))});
  if (!rows) return unexpected(be("list content_aggregation", rows.error()));
  std::vector<blob::AggregationRecordV1> out;
  for (int i = 0; i < rows->rows(); ++i) {
    // One undecodable record fails the whole list, and the records already decoded are dropped
    // with it.
    auto row = pg_row_to_aggregation_record(rows->row(i));
    if (!row) return unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace orvim::persist::store::postgres
