// The SQLite fountain content store (fountain.hpp).
#include "persist/store/sqlite/fountain.hpp"

#include <algorithm>

#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using stream::FountainStoreError;

// Only SQLite's text survives into the store error, not the result code, so `ctx` is what tells
// the reader which operation failed.
FountainStoreError backend(std::string_view ctx, const SqliteError& e) {
  return FountainStoreError::backend(with_context(ctx, e));
}

// The JSON columns hold compact text with sorted keys, as every JSON text
// column of this store does; the escaped canonical form is for signing bytes.
std::string hashes_text(const std::vector<std::string>& hashes) {
  json::Array a;
  // The array keeps the hashes in the order of the list; key sorting only concerns objects. No
  // hashes give "[]", which manifest_row can parse again.
  for (const auto& h : hashes) a.push_back(json::Value::string(h));
  return json::to_compact_sorted_string(json::Value::array(std::move(a)));
}

// manifest_row reads these columns by position, so adding, removing or moving one means changing
// its index ranges and the argument order it passes on as well.
constexpr std::string_view kSelectManifest =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM content_manifest "
    "WHERE content_id = ?1 AND corpus_kind = ?2";

// Positions 0 and 1 text, 2 to 7 integers, 8 to 12 text, each in its
// storage class; then the JSON columns are parsed and the ranges checked.
Result<blob::FountainManifestV1, FountainStoreError> manifest_row(Statement& st) {
  const ColumnReader cols(st);
  const auto failed = [](const std::string& e) {
    return unexpected(FountainStoreError::backend("read content_manifest: " + e));
  };
  // Both arrays are indexed by column position, not packed: texts[2] to texts[7] and ints[0] and
  // ints[1] stay unused. That keeps the indexes below equal to the positions in kSelectManifest.
  std::string texts[13];
  std::int64_t ints[8] = {};
  for (int i = 0; i < 13; ++i) {
    if (i >= 2 && i <= 7) {
      auto v = cols.integer_pos(i);
      if (!v) return failed(v.error());
      ints[i] = *v;
    } else {
      auto t = cols.text_pos(i);
      if (!t) return failed(t.error());
      texts[i] = std::move(*t);
    }
  }
  auto hashes = json::parse(texts[8]);
  if (!hashes) return unexpected(FountainStoreError::backend("parse symbol_hashes: " + hashes.error().text()));
  // The hash list must be an array of texts before the envelope is read,
  // so a row damaged in both reports its hash list.
  if (auto list = blob::collect_symbol_hashes(*hashes); !list)
    return unexpected(FountainStoreError::backend("parse symbol_hashes: " + list.error()));
  auto env = json::parse(texts[9]);
  if (!env) return unexpected(FountainStoreError::backend("parse envelope: " + env.error().text()));
  // The arguments follow the column order, except that positions 8 and 9 go in as the parsed JSON
  // values instead of their texts. The integers are passed on as signed 64-bit values, so nothing
  // has been narrowed up to this point.
  return stream::manifest_from_columns({std::move(texts[0]), std::move(texts[1]), ints[2], ints[3], ints[4], ints[5],
                                        ints[6], ints[7], std::move(*hashes), std::move(*env), std::move(texts[10]),
                                        std::move(texts[11]), std::move(texts[12])});
}

// Values that do not fit become 0 instead of wrapping or stopping at the maximum: 4294967295 is
// kept, while 4294967296 and -1 both give 0. This suits the listing of held content, where one odd
// count should not fail the whole answer; read_symbols rejects such values instead.
std::uint32_t u32_or_zero(std::int64_t v) {
  return v < 0 || v > 4294967295LL ? 0 : static_cast<std::uint32_t>(v);
}

// The text ends in a space because callers append their WHERE clause directly.
// read_aggregation_row depends on this column order.
constexpr std::string_view kAggColumns =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, aggregation_meta, "
    "aggregated_at_unix_ms FROM content_aggregation ";

// One content_aggregation row by position, as read: 0, 1 text, 2, 3
// integers, 4 text, 5 blob, 6 integer; `context` names the read for a row
// error. The level and the fan-in are kept as stored until
// aggregation_from_row has checked their signs.
struct AggregationRow {
  // The record's own aggregation_level and fan_in are not filled from the row until
  // aggregation_from_row runs, so do not read them from here before that.
  blob::AggregationRecordV1 record;
  std::int64_t level = 0;
  std::int64_t fan_in = 0;
};

// The caller must have stepped the statement onto a row, and it resets the statement afterwards.
// The first column that cannot be read, in position order, decides the error.
Result<AggregationRow, FountainStoreError> read_aggregation_row(Statement& st, std::string_view context) {
  const ColumnReader cols(st);
  const auto failed = [&](const std::string& e) {
    return unexpected(FountainStoreError::backend(std::string(context) + ": " + e));
  };
  auto id = cols.text_pos(0);
  if (!id) return failed(id.error());
  auto kind = cols.text_pos(1);
  if (!kind) return failed(kind.error());
  auto level = cols.integer_pos(2);
  if (!level) return failed(level.error());
  auto fan = cols.integer_pos(3);
  if (!fan) return failed(fan.error());
  auto commitment = cols.text_pos(4);
  if (!commitment) return failed(commitment.error());
  auto meta = cols.blob_pos(5);
  if (!meta) return failed(meta.error());
  auto at = cols.integer_pos(6);
  if (!at) return failed(at.error());
  AggregationRow row{{}, *level, *fan};
  row.record.aggregate_content_id = std::move(*id);
  row.record.source_corpus_kind = std::move(*kind);
  row.record.member_commitment = std::move(*commitment);
  // The blob's bytes are copied into the record, so the row can be used after the caller has reset
  // the statement.
  row.record.aggregation_meta.assign(meta->begin(), meta->end());
  row.record.aggregated_at_unix_ms = *at;
  return row;
}

// The record of a read row: the level and the fan-in must not be negative.
Result<blob::AggregationRecordV1, FountainStoreError> aggregation_from_row(AggregationRow row) {
  // A signed 64-bit column can miss the unsigned range only by being negative, so after these two
  // checks the casts below keep the value exactly. When both are negative, the level is the one
  // reported.
  if (row.level < 0) return unexpected(FountainStoreError::backend("aggregation_level out of u64 range"));
  if (row.fan_in < 0) return unexpected(FountainStoreError::backend("fan_in out of u64 range"));
  row.record.aggregation_level = static_cast<std::uint64_t>(row.level);
  row.record.fan_in = static_cast<std::uint64_t>(row.fan_in);
  // The move has to be spelled out: returning a member of a local object does not move it
  // implicitly, and the strings and the metadata would be copied.
  return std::move(row.record);
}

}  // namespace

// Stores a manifest, its symbols and, when `agg` is set, its aggregation row in one transaction.
// The steps are a clash check against what is stored under the same content id, then the inserts,
// then the commit; each failure returns before the commit. `aggregated_at_unix_ms` is used only
// together with `agg`.
SqliteFountainStore::R<void> SqliteFountainStore::write_unit(const blob::FountainManifestV1& m,
                                                             const std::vector<blob::FountainSymbolV1>& symbols,
                                                             const blob::AggregationMetaV1* agg,
                                                             std::int64_t aggregated_at_unix_ms) {
  // Both kinds of put share this code, so the context is what shows in an error which of them was
  // running.
  const std::string_view ctx = agg != nullptr ? "put_aggregated_tier" : "put_fountain_content";
  const std::string hashes = hashes_text(m.symbol_hashes);
  const std::string envelope = json::to_compact_sorted_string(m.envelope);
  const std::string now = format_column_time(utc_now());
  const auto fail = [&](const SqliteError& e) { return unexpected(backend(ctx, e)); };
  // The JSON texts and the timestamp are built before the lock is taken, which keeps that work out
  // of the locked section. `c` is declared before `tx`, so the transaction object is destroyed
  // first, while the connection is still locked.
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return fail(tx.error());
  {
    // The lookup leaves out corpus_kind on purpose of the check: symbols are keyed by content_id
    // and symbol_id alone, so manifests of different corpus kinds under one content id share the
    // same symbol rows. Looking only at the same kind would let the upsert below replace symbols
    // another manifest describes without comparing the two.
    auto st = c->prepare_cached(
        "SELECT corpus_kind, pqc_key_id, symbol_hashes FROM content_manifest WHERE content_id = ?1");
    if (!st) return fail(st.error());
    if (auto b = (*st)->bind_all(m.content_id); !b) return fail(b.error());
    std::optional<FountainStoreError> clash;
    for (;;) {
      auto r = (*st)->step();
      // The statement comes from the cache and outlives this call, so it is reset before the error
      // is returned rather than left in the middle of its read.
      if (!r) {
        (*st)->reset();
        return fail(r.error());
      }
      if (!*r) break;
      // A stored hash list that does not parse, or is not a list of texts, does not fail the put
      // here. `stored` stays empty and unit_clash still decides, with the corpus kind and key id
      // of that row.
      std::vector<std::string> stored;
      if (auto v = json::parse((*st)->column_text(2)); v)
        if (auto l = blob::collect_symbol_hashes(*v); l) stored = std::move(*l);
      clash = stream::unit_clash(m, std::string((*st)->column_text(0)), std::string((*st)->column_text(1)), stored);
      if (clash) break;
    }
    (*st)->reset();
    // The clash is carried out of the loop instead of being returned inside it, so that the
    // statement is reset first. Nothing has been written at this point.
    if (clash) return unexpected(std::move(*clash));
  }
  // When the same content id and corpus kind are already present, the stored manifest stays as it
  // is, including its admitted_at. Putting the content again therefore does not move it in
  // list_held_fountain_content, which orders by that column.
  auto ins = c->execute(
      "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
      "ON CONFLICT (content_id, corpus_kind) DO NOTHING",
      m.content_id, m.corpus_kind, static_cast<std::int64_t>(m.manifest_version), static_cast<std::int64_t>(m.n_source),
      static_cast<std::int64_t>(m.k_repair), static_cast<std::int64_t>(m.symbol_size),
      static_cast<std::int64_t>(m.original_content_length), static_cast<std::int64_t>(m.min_viable_symbols), hashes,
      envelope, m.signature, m.signature_ml_dsa_65, m.pqc_key_id, now);
  if (!ins) return fail(ins.error());
  // Symbols are written even when the manifest was already there, so a later put can add missing
  // symbols or restore evicted ones. An existing symbol id takes the new priority and bytes, and
  // if an id occurs twice in `symbols` the last one wins. The row is stored under the manifest's
  // content_id; the symbol's own content_id is not looked at.
  for (const auto& s : symbols) {
    auto si = c->execute(
        "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (content_id, symbol_id) DO UPDATE SET retention_priority = excluded.retention_priority, "
        "symbol_bytes = excluded.symbol_bytes",
        m.content_id, static_cast<std::int64_t>(s.symbol_id),
        static_cast<std::int64_t>(s.retention_priority), ByteSpan(s.symbol_bytes.data(), s.symbol_bytes.size()));
    if (!si) return fail(si.error());
  }
  // The first aggregation row for an id is kept: a repeated put changes neither its fields nor its
  // aggregated_at_unix_ms.
  if (agg != nullptr) {
    const Bytes& meta = agg->aggregation_meta.bytes;
    auto a = c->execute(
        "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
        "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT (aggregate_content_id) DO NOTHING",
        agg->aggregate_content_id, agg->source_corpus_kind, static_cast<std::int64_t>(agg->aggregation_level),
        static_cast<std::int64_t>(agg->fan_in), agg->member_commitment, ByteSpan(meta.data(), meta.size()),
        aggregated_at_unix_ms);
    if (!a) return fail(a.error());
  }
  // The result must be checked like that of the other statements, since a deferred constraint
  // violation surfaces only at COMMIT.
  if (auto cm = tx->commit(); !cm) return fail(cm.error());
  return {};
}

// An unknown id is a success holding an empty optional; an error means that the read failed or the
// stored row is damaged.
SqliteFountainStore::R<std::optional<blob::AggregationRecordV1>> SqliteFountainStore::get_aggregation(
    const std::string& id) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(std::string(kAggColumns) + "WHERE aggregate_content_id = ?1");
  if (!st) return unexpected(backend("read content_aggregation", st.error()));
  if (auto b = (*st)->bind_all(id); !b) return unexpected(backend("read content_aggregation", b.error()));
  auto r = (*st)->step();
  if (!r) return unexpected(backend("read content_aggregation", r.error()));
  if (!*r) {
    (*st)->reset();
    return std::optional<blob::AggregationRecordV1>{};
  }
  // The row is copied out first, then the statement is reset, and only then is the result
  // examined, so a damaged row leaves the cached statement reset too.
  auto row = read_aggregation_row(**st, "read content_aggregation");
  (*st)->reset();
  if (!row) return unexpected(row.error());
  auto record = aggregation_from_row(std::move(*row));
  if (!record) return unexpected(record.error());
  return std::optional<blob::AggregationRecordV1>{std::move(*record)};
}

// Lists the aggregations of one level, oldest first, with the id breaking ties so that a limited
// listing cuts off at a definite place. No match gives an empty list.
SqliteFountainStore::R<std::vector<blob::AggregationRecordV1>> SqliteFountainStore::list_aggregations_at_level(
    std::int64_t level, std::int64_t limit) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(std::string(kAggColumns) +
                              "WHERE aggregation_level = ?1 ORDER BY aggregated_at_unix_ms ASC, aggregate_content_id "
                              "ASC LIMIT ?2");
  if (!st) return unexpected(backend("list content_aggregation", st.error()));
  // SQLite takes a negative LIMIT as no limit at all, so -1 passed through would return every row
  // of the level. Raised to 0, it returns none.
  if (auto b = (*st)->bind_all(level, std::max<std::int64_t>(limit, 0)); !b)
    return unexpected(backend("list content_aggregation", b.error()));
  // Every row is read before any is checked: a row whose columns cannot be
  // read fails the listing as such, wherever it stands.
  std::vector<AggregationRow> read;
  // The loop sits in a lambda so that its end, a failed step and an unreadable row all come back
  // to the single reset below.
  auto rows = [&]() -> R<void> {
    for (;;) {
      auto r = (*st)->step();
      if (!r) return unexpected(backend("list content_aggregation", r.error()));
      if (!*r) return {};
      auto row = read_aggregation_row(**st, "list content_aggregation");
      if (!row) return unexpected(row.error());
      read.push_back(std::move(*row));
    }
  }();
  (*st)->reset();
  if (!rows) return unexpected(rows.error());
  std::vector<blob::AggregationRecordV1> out;
  out.reserve(read.size());
  // One row with a negative level or fan-in fails the whole listing; no partial list is returned.
  // The rows arrive in list order, so the earliest bad one gives the error.
  for (auto& row : read) {
    auto record = aggregation_from_row(std::move(row));
    if (!record) return unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// One step is enough, because the conflict target in write_unit requires content_id and
// corpus_kind to be unique together. A missing manifest is an empty optional, not an error.
SqliteFountainStore::R<std::optional<blob::FountainManifestV1>> SqliteFountainStore::read_fountain_manifest(
    const std::string& content_id, const std::string& corpus_kind) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(kSelectManifest);
  if (!st) return unexpected(backend("read content_manifest", st.error()));
  if (auto b = (*st)->bind_all(content_id, corpus_kind); !b)
    return unexpected(backend("read content_manifest", b.error()));
  auto r = (*st)->step();
  if (!r) return unexpected(backend("read content_manifest", r.error()));
  if (!*r) {
    (*st)->reset();
    return std::optional<blob::FountainManifestV1>{};
  }
  auto m = manifest_row(**st);
  (*st)->reset();
  if (!m) return unexpected(m.error());
  return std::optional<blob::FountainManifestV1>{std::move(*m)};
}

// Symbols are selected by content id alone, whatever the corpus kind, and come back in ascending
// symbol id. An id with no symbols, for instance after a hard eviction, gives an empty list, so
// this call cannot tell an unknown id from an evicted one.
SqliteFountainStore::R<std::vector<blob::FountainSymbolV1>> SqliteFountainStore::read_symbols(
    const std::string& content_id) {
  std::vector<blob::FountainSymbolV1> out;
  auto c = conn_->lock();
  auto st = c->prepare_cached(
      "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM content_symbols WHERE content_id = ?1 "
      "ORDER BY symbol_id ASC");
  if (!st) return unexpected(backend("read content_symbols", st.error()));
  if (auto b = (*st)->bind_all(content_id); !b)
    return unexpected(backend("read content_symbols", b.error()));
  // As in list_aggregations_at_level, each way out of the loop leads to the one reset after it.
  auto rows = [&]() -> R<void> {
    for (;;) {
      auto r = (*st)->step();
      if (!r) return unexpected(backend("read content_symbols", r.error()));
      if (!*r) return {};
      const ColumnReader cols(**st);
      auto cid = cols.text_pos(0);
      if (!cid) return unexpected(FountainStoreError::backend("read content_symbols: " + cid.error()));
      auto id_read = cols.integer_pos(1);
      if (!id_read) return unexpected(FountainStoreError::backend("read content_symbols: " + id_read.error()));
      auto prio_read = cols.integer_pos(2);
      if (!prio_read) return unexpected(FountainStoreError::backend("read content_symbols: " + prio_read.error()));
      auto bytes = cols.blob_pos(3);
      if (!bytes) return unexpected(FountainStoreError::backend("read content_symbols: " + bytes.error()));
      // A value that does not fit its field is the row reader's integer
      // out-of-range failure, as everywhere else on this store.
      const std::int64_t id = *id_read, prio = *prio_read;
      const auto out_of_range = [](std::int64_t v, int column) {
        return unexpected(FountainStoreError::backend("read content_symbols: Integer " + std::to_string(v) +
                                                      " out of range at index " + std::to_string(column)));
      };
      // These checks must come before the narrowing casts. Without them a stored id of 4294967296
      // would turn into symbol 0 and a priority of 256 into priority 0. That priority is reported
      // as "read content_symbols: Integer 256 out of range at index 2", the index being the
      // column's position in the SELECT.
      if (id < 0 || id > 4294967295LL) return out_of_range(id, 1);
      if (prio < 0 || prio > 255) return out_of_range(prio, 2);
      blob::FountainSymbolV1 s;
      s.content_id = std::move(*cid);
      s.symbol_id = static_cast<std::uint32_t>(id);
      s.retention_priority = static_cast<std::uint8_t>(prio);
      s.symbol_bytes.assign(bytes->begin(), bytes->end());
      out.push_back(std::move(s));
    }
  }();
  (*st)->reset();
  if (!rows) return unexpected(rows.error());
  return out;
}

// Lists the manifests of one publisher key, latest admitted_at first. The symbol count is taken
// per content id, so two corpus kinds sharing an id show the same count, and a manifest whose
// symbols are all gone is still listed with 0 held.
SqliteFountainStore::R<std::vector<federation::FountainHeldMeta>> SqliteFountainStore::list_held_fountain_content(
    const std::string& publisher_key_id) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM content_symbols s WHERE "
      "s.content_id = m.content_id) AS held FROM content_manifest m WHERE "
      "m.pqc_key_id = ?1 ORDER BY m.admitted_at DESC, m.content_id ASC");
  if (!st) return unexpected(backend("list_held_fountain_content", st.error()));
  if (auto b = (*st)->bind_all(publisher_key_id); !b)
    return unexpected(backend("list_held_fountain_content", b.error()));
  std::vector<federation::FountainHeldMeta> out;
  for (;;) {
    auto r = (*st)->step();
    if (!r) {
      (*st)->reset();
      return unexpected(backend("list_held_fountain_content", r.error()));
    }
    if (!*r) break;
    // Fetched in this order; the first column that cannot be read fails the
    // listing. Counts outside 32 bits read as 0, but recoverability compares
    // the two counts as stored.
    const ColumnReader cols(**st);
    // Unlike the lambda loops above, this loop returns directly from the method, so the reset has
    // to happen here before the error leaves.
    const auto failed = [&](const std::string& e) {
      (*st)->reset();
      return unexpected(FountainStoreError::backend("list_held_fountain_content: " + e));
    };
    auto min_viable = cols.integer_pos(6);
    if (!min_viable) return failed(min_viable.error());
    auto held = cols.integer_pos(9);
    if (!held) return failed(held.error());
    std::string texts[3];
    for (int i = 0; i < 3; ++i) {
      auto t = cols.text_pos(i);
      if (!t) return failed(t.error());
      texts[i] = std::move(*t);
    }
    std::int64_t counts[4] = {};
    // Maps the slots of `counts` to result columns: content length, n_source, k_repair and
    // symbol_size. Column 6 is skipped because min_viable_symbols was already read above.
    const int count_columns[4] = {3, 4, 5, 7};
    for (int i = 0; i < 4; ++i) {
      auto v = cols.integer_pos(count_columns[i]);
      if (!v) return failed(v.error());
      counts[i] = *v;
    }
    auto admitted = cols.text_pos(8);
    if (!admitted) return failed(admitted.error());
    federation::FountainHeldMeta h;
    h.content_id = std::move(texts[0]);
    h.corpus_kind = std::move(texts[1]);
    h.pqc_key_id = std::move(texts[2]);
    // The length field has 64 bits, so only a negative value has to be replaced by 0; u32_or_zero
    // would wrongly zero lengths above 4294967295.
    h.original_content_length = counts[0] < 0 ? 0 : static_cast<std::uint64_t>(counts[0]);
    h.n_source = u32_or_zero(counts[1]);
    h.k_repair = u32_or_zero(counts[2]);
    h.min_viable_symbols = u32_or_zero(*min_viable);
    h.symbol_size = u32_or_zero(counts[3]);
    h.admitted_at = std::move(*admitted);
    h.held_symbols = u32_or_zero(*held);
    // With a stored minimum of 4294967296 and 10 symbols held, the fields show 0 and 10, which
    // would look recoverable, but the stored values compare as 10 >= 4294967296 and give false.
    h.recoverable = *held >= *min_viable;
    out.push_back(std::move(h));
  }
  (*st)->reset();
  return out;
}

// Removes symbols only; manifest and aggregation rows stay, so the content is still listed
// afterwards. The result is the number of symbols deleted, and 0 is a normal answer. `keep` is
// ignored when `hard` is set.
SqliteFountainStore::R<std::uint64_t> SqliteFountainStore::delete_symbols_beyond(const std::string& content_id,
                                                                                 std::uint64_t keep, bool hard) {
  auto c = conn_->lock();
  if (hard) {
    auto d = c->execute("DELETE FROM content_symbols WHERE content_id = ?1", content_id);
    if (!d) return unexpected(backend("evict_fountain_content_hard_delete", d.error()));
    return static_cast<std::uint64_t>(*d);
  }
  // Symbols are ranked by ascending retention_priority, then symbol id, and those ranked after
  // `keep` go. With symbols 0, 1 and 2 at priorities 1, 0 and 1 and keep = 2, the order is 1, 0, 2
  // and symbol 2 is deleted. The outer content_id test is needed because the inner query yields
  // bare symbol ids, which other contents use too. `keep` is capped at INT64_MAX, since a larger
  // value cast directly would turn negative and every rank would exceed it.
  auto d = c->execute(
      "DELETE FROM content_symbols WHERE content_id = ?1 AND symbol_id IN ( SELECT symbol_id FROM ( SELECT "
      "symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM content_symbols "
      "WHERE content_id = ?1 ) WHERE rn > ?2 )",
      content_id, static_cast<std::int64_t>(std::min<std::uint64_t>(keep, INT64_MAX)));
  if (!d) return unexpected(backend("evict_fountain_content_to_tier", d.error()));
  return static_cast<std::uint64_t>(*d);
}

}  // namespace orvim::persist::store::sqlite
