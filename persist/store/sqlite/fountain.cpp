// The SQLite fountain content store (fountain.hpp).
#include "persist/store/sqlite/fountain.hpp"

#include <algorithm>
#include <map>

#include "orvim-verify-core/wholeness_witness.hpp"

#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "persist/stream/fountain_admit.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::store::sqlite {
namespace {

using stream::FountainStoreError;

FountainStoreError backend(std::string_view ctx, const SqliteError& e) {
  return FountainStoreError::backend(with_context(ctx, e));
}

std::string hashes_text(const std::vector<std::string>& hashes) {
  json::Array a;
  for (const auto& h : hashes) a.push_back(json::Value::string(h));
  std::string out;
  persist::write_canonical_json_value(out, json::Value::array(std::move(a)));
  return out;
}

std::string canonical(const json::Value& v) {
  std::string out;
  persist::write_canonical_json_value(out, v);
  return out;
}

constexpr std::string_view kSelectManifest =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM content_manifest "
    "WHERE content_id = ?1 AND corpus_kind = ?2";

Result<blob::FountainManifestV1, FountainStoreError> manifest_row(Statement& st) {
  blob::FountainManifestV1 m;
  m.content_id = std::string(st.column_text(0));
  m.corpus_kind = std::string(st.column_text(1));
  auto hashes = json::parse(st.column_text(8));
  if (!hashes) return unexpected(FountainStoreError::backend("parse symbol_hashes: " + hashes.error().text()));
  auto list = blob::collect_symbol_hashes(*hashes);
  if (!list) return unexpected(FountainStoreError::backend("parse symbol_hashes: " + list.error()));
  m.symbol_hashes = std::move(*list);
  auto env = json::parse(st.column_text(9));
  if (!env) return unexpected(FountainStoreError::backend("parse envelope: " + env.error().text()));
  m.envelope = std::move(*env);
  const auto in_range = [&](int col, std::uint64_t max) {
    const std::int64_t v = st.column_int64(col);
    return v >= 0 && static_cast<std::uint64_t>(v) <= max;
  };
  if (!in_range(2, 65535)) return unexpected(FountainStoreError::backend("manifest_version out of u16 range"));
  if (!in_range(3, 4294967295u)) return unexpected(FountainStoreError::backend("n_source out of u32 range"));
  if (!in_range(4, 4294967295u)) return unexpected(FountainStoreError::backend("k_repair out of u32 range"));
  if (!in_range(5, 4294967295u)) return unexpected(FountainStoreError::backend("symbol_size out of u32 range"));
  if (st.column_int64(6) < 0)
    return unexpected(FountainStoreError::backend("original_content_length out of u64 range"));
  if (!in_range(7, 4294967295u)) return unexpected(FountainStoreError::backend("min_viable_symbols out of u32 range"));
  m.manifest_version = static_cast<std::uint16_t>(st.column_int64(2));
  m.n_source = static_cast<std::uint32_t>(st.column_int64(3));
  m.k_repair = static_cast<std::uint32_t>(st.column_int64(4));
  m.symbol_size = static_cast<std::uint32_t>(st.column_int64(5));
  m.original_content_length = static_cast<std::uint64_t>(st.column_int64(6));
  m.min_viable_symbols = static_cast<std::uint32_t>(st.column_int64(7));
  m.signature = std::string(st.column_text(10));
  m.signature_ml_dsa_65 = std::string(st.column_text(11));
  m.pqc_key_id = std::string(st.column_text(12));
  return m;
}

std::uint32_t u32_or_zero(std::int64_t v) {
  return v < 0 || v > 4294967295LL ? 0 : static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint64_t fountain_keep_count(std::uint8_t tier, std::uint32_t n32, std::uint32_t k32, std::uint32_t m32) {
  const std::uint64_t n = n32, k = k32, m = m32;
  switch (tier) {
    case 0: return n + k;
    case 1: return n;
    case 2:
      if (m >= n) return n;
      return std::max(m, std::min(n - 1, n - (n - m) / 2));
    case 3: return std::min(n, m);
    default: return 0;
  }
}

std::string FountainContent::to_json() const {
  json::Value o = json::Value::object();
  o.set("manifest", manifest.to_json_value());
  o.set("min_viable_symbols", json::Value::from_u64(manifest.min_viable_symbols));
  o.set("n_source", json::Value::from_u64(manifest.n_source));
  o.set("present", json::Value::from_u64(present));
  o.set("state", json::Value::string(state == FountainState::Full      ? "full"
                                     : state == FountainState::Partial ? "partial"
                                                                       : "envelope_only"));
  if (state != FountainState::EnvelopeOnly) {
    json::Array a;
    for (const auto& s : symbols) a.push_back(s.to_json_value());
    o.set("symbols", json::Value::array(std::move(a)));
  }
  return canonical(o);
}

std::string held_meta_list_json(const std::vector<federation::FountainHeldMeta>& list) {
  json::Array a;
  for (const auto& h : list) {
    json::Value o = json::Value::object();
    o.set("content_id", json::Value::string(h.content_id));
    o.set("corpus_kind", json::Value::string(h.corpus_kind));
    o.set("pqc_key_id", json::Value::string(h.pqc_key_id));
    o.set("original_content_length", json::Value::from_u64(h.original_content_length));
    o.set("n_source", json::Value::from_u64(h.n_source));
    o.set("k_repair", json::Value::from_u64(h.k_repair));
    o.set("min_viable_symbols", json::Value::from_u64(h.min_viable_symbols));
    o.set("symbol_size", json::Value::from_u64(h.symbol_size));
    o.set("held_symbols", json::Value::from_u64(h.held_symbols));
    o.set("recoverable", json::Value::boolean(h.recoverable));
    o.set("admitted_at", h.admitted_at ? json::Value::string(format_column_time(*h.admitted_at)) : json::Value());
    a.push_back(std::move(o));
  }
  return json::to_compact_string(json::Value::array(std::move(a)));
}

namespace {

// write_unit: the manifest and symbol rows of an admitted unit, inside the
// caller's transaction; refuses a unit that would replace the symbols of
// another unit held under the same (content_id, corpus_kind) (invariant 1).
Result<void, FountainStoreError> write_unit(Connection& c, const blob::FountainManifestV1& m,
                                            const std::vector<blob::FountainSymbolV1>& symbols, const std::string& now,
                                            std::string_view ctx) {
  const std::string hashes = hashes_text(m.symbol_hashes);
  const std::string envelope = canonical(m.envelope);
  const auto fail = [&](const SqliteError& e) { return unexpected(backend(ctx, e)); };
  {
    auto st = c.prepare_cached(
        "SELECT pqc_key_id, symbol_hashes FROM content_manifest WHERE content_id = ?1 AND corpus_kind = ?2");
    if (!st) return fail(st.error());
    if (auto b = (*st)->bind_all(m.content_id, m.corpus_kind); !b) return fail(b.error());
    auto r = (*st)->step();
    if (!r) {
      (*st)->reset();
      return fail(r.error());
    }
    std::optional<std::string> clash;
    if (*r && ((*st)->column_text(0) != m.pqc_key_id || (*st)->column_text(1) != hashes))
      clash = std::string((*st)->column_text(0));
    (*st)->reset();
    if (clash)
      return unexpected(FountainStoreError::admit(
          "fountain_admit_symbol_content_id", "content_id " + m.content_id + " (corpus_kind " + m.corpus_kind +
                                                  ") already holds the symbols of " + *clash +
                                                  "'s unit; a different unit cannot replace them"));
  }
  auto ins = c.execute(
      "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
      "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
      "pqc_key_id, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
      "ON CONFLICT (content_id, corpus_kind) DO NOTHING",
      m.content_id, m.corpus_kind, static_cast<std::int64_t>(m.manifest_version), static_cast<std::int64_t>(m.n_source),
      static_cast<std::int64_t>(m.k_repair), static_cast<std::int64_t>(m.symbol_size),
      static_cast<std::int64_t>(m.original_content_length), static_cast<std::int64_t>(m.min_viable_symbols), hashes,
      envelope, m.signature, m.signature_ml_dsa_65, m.pqc_key_id, now);
  if (!ins) return fail(ins.error());
  for (const auto& s : symbols) {
    auto si = c.execute(
        "INSERT INTO content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) VALUES "
        "(?1, ?2, ?3, ?4, ?5) ON CONFLICT (content_id, corpus_kind, symbol_id) DO UPDATE SET retention_priority = "
        "excluded.retention_priority, symbol_bytes = excluded.symbol_bytes",
        m.content_id, m.corpus_kind, static_cast<std::int64_t>(s.symbol_id), static_cast<std::int64_t>(s.retention_priority),
        ByteSpan(s.symbol_bytes.data(), s.symbol_bytes.size()));
    if (!si) return fail(si.error());
  }
  return {};
}

constexpr std::uint64_t kI64Max = 9'223'372'036'854'775'807ULL;

FountainStoreError aggregation_error(const blob::AggregationError& e) {
  return {stream::FountainErrorVariant::AggregationMeta, std::string(e.code()), e.message()};
}

constexpr std::string_view kAggColumns =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, aggregation_meta, "
    "aggregated_at_unix_ms FROM content_aggregation ";

Result<blob::AggregationRecordV1, FountainStoreError> aggregation_row(Statement& st) {
  blob::AggregationRecordV1 r;
  r.aggregate_content_id = std::string(st.column_text(0));
  r.source_corpus_kind = std::string(st.column_text(1));
  const std::int64_t level = st.column_int64(2), fan = st.column_int64(3);
  if (level < 0) return unexpected(FountainStoreError::backend("aggregation_level out of u64 range"));
  if (fan < 0) return unexpected(FountainStoreError::backend("fan_in out of u64 range"));
  r.aggregation_level = static_cast<std::uint64_t>(level);
  r.fan_in = static_cast<std::uint64_t>(fan);
  r.member_commitment = std::string(st.column_text(4));
  const auto meta = st.column_blob(5);
  r.aggregation_meta.assign(meta.begin(), meta.end());
  r.aggregated_at_unix_ms = st.column_int64(6);
  return r;
}

}  // namespace

SqliteFountainStore::R<void> SqliteFountainStore::put_fountain_content(
    const blob::FountainManifestV1& m, const std::vector<blob::FountainSymbolV1>& symbols) {
  if (auto a = stream::admit_fountain_content(m, symbols, dir_.get()); !a) return unexpected(a.error());
  if (m.original_content_length > kI64Max)
    return unexpected(FountainStoreError::backend("original_content_length exceeds i64"));
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_fountain_content", tx.error()));
  if (auto w = write_unit(*c, m, symbols, now, "put_fountain_content"); !w) return unexpected(w.error());
  if (auto cm = tx->commit(); !cm) return unexpected(backend("put_fountain_content", cm.error()));
  return {};
}

SqliteFountainStore::R<void> SqliteFountainStore::put_aggregated_tier(
    const blob::FountainManifestV1& m, const std::vector<blob::FountainSymbolV1>& symbols,
    const blob::AggregationMetaV1& agg, std::int64_t aggregated_at_unix_ms) {
  // Admission ties the composite's envelope keys to its publisher's directory
  // keys, so the aggregator signature below is checked with directory keys.
  if (auto a = stream::admit_fountain_content(m, symbols, dir_.get()); !a) return unexpected(a.error());
  if (auto v = blob::verify_aggregation_meta_signature(agg, m); !v) return unexpected(aggregation_error(v.error()));
  if (m.original_content_length > kI64Max)
    return unexpected(FountainStoreError::backend("original_content_length exceeds i64"));
  if (agg.aggregation_level > kI64Max) return unexpected(FountainStoreError::backend("aggregation_level exceeds i64"));
  if (agg.fan_in > kI64Max) return unexpected(FountainStoreError::backend("fan_in exceeds i64"));
  const std::string now = format_column_time(utc_now());
  auto c = conn_->lock();
  auto tx = c->begin();
  if (!tx) return unexpected(backend("put_aggregated_tier", tx.error()));
  if (auto w = write_unit(*c, m, symbols, now, "put_aggregated_tier"); !w) return unexpected(w.error());
  const Bytes& meta = agg.aggregation_meta.bytes;
  auto ins = c->execute(
      "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
      "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (aggregate_content_id) DO NOTHING",
      agg.aggregate_content_id, agg.source_corpus_kind, static_cast<std::int64_t>(agg.aggregation_level),
      static_cast<std::int64_t>(agg.fan_in), agg.member_commitment, ByteSpan(meta.data(), meta.size()),
      aggregated_at_unix_ms);
  if (!ins) return unexpected(backend("put_aggregated_tier", ins.error()));
  if (auto cm = tx->commit(); !cm) return unexpected(backend("put_aggregated_tier", cm.error()));
  return {};
}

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
  auto row = aggregation_row(**st);
  (*st)->reset();
  if (!row) return unexpected(row.error());
  return std::optional<blob::AggregationRecordV1>{std::move(*row)};
}

SqliteFountainStore::R<std::vector<blob::AggregationRecordV1>> SqliteFountainStore::list_aggregations_at_level(
    std::int64_t level, std::int64_t limit) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(std::string(kAggColumns) +
                              "WHERE aggregation_level = ?1 ORDER BY aggregated_at_unix_ms ASC, aggregate_content_id "
                              "ASC LIMIT ?2");
  if (!st) return unexpected(backend("list content_aggregation", st.error()));
  if (auto b = (*st)->bind_all(level, std::max<std::int64_t>(limit, 0)); !b)
    return unexpected(backend("list content_aggregation", b.error()));
  std::vector<blob::AggregationRecordV1> out;
  auto rows = [&]() -> R<void> {
    for (;;) {
      auto r = (*st)->step();
      if (!r) return unexpected(backend("list content_aggregation", r.error()));
      if (!*r) return {};
      auto row = aggregation_row(**st);
      if (!row) return unexpected(row.error());
      out.push_back(std::move(*row));
    }
  }();
  (*st)->reset();
  if (!rows) return unexpected(rows.error());
  return out;
}

SqliteFountainStore::R<std::uint64_t> SqliteFountainStore::descend_aggregated_sources(
    const std::string& id, const std::vector<SourceRef>& sources, Consent consent, bool pressure,
    std::uint8_t target_tier) {
  auto rec = get_aggregation(id);
  if (!rec) return unexpected(rec.error());
  if (!*rec) return unexpected(FountainStoreError::backend("descend: no aggregation record for " + id));
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const auto& s : sources) ids.push_back(s.first);
  auto commitment = blob::parse_member_commitment_hex((*rec)->member_commitment);
  if (!commitment) return unexpected(aggregation_error(commitment.error()));
  if (!orvim::verify::member_commitment_matches(*commitment, ids))
    return unexpected(aggregation_error({blob::AggregationErrorKind::MemberCommitment, {}}));
  enum class Action { Keep, Shed, HardDelete };
  Action action = Action::Keep;
  if (consent == Consent::Withdrawn)
    action = Action::HardDelete;
  else if (pressure && target_tier >= 1 && target_tier <= 4)
    action = Action::Shed;
  if (action == Action::Keep) return std::uint64_t{0};
  std::map<std::string, std::string> kind_of;
  for (const auto& s : sources) kind_of[s.first] = s.second;
  std::sort(ids.begin(), ids.end());
  std::uint64_t total = 0;
  for (const auto& cid : ids) {
    auto n = action == Action::HardDelete ? hard_delete(cid, kind_of[cid])
                                          : evict_to_tier(cid, kind_of[cid], target_tier);
    if (!n) return unexpected(n.error());
    total += *n;
  }
  return total;
}

SqliteFountainStore::R<std::uint64_t> SqliteFountainStore::evict_aggregated_tier(const std::string& id,
                                                                                 std::uint32_t tier) {
  auto rec = get_aggregation(id);
  if (!rec) return unexpected(rec.error());
  if (!*rec || (*rec)->aggregation_level != tier) return std::uint64_t{0};
  return hard_delete(id, "aggregate:" + (*rec)->source_corpus_kind);
}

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

SqliteFountainStore::R<std::optional<FountainContent>> SqliteFountainStore::get_fountain_content(
    const std::string& content_id, const std::string& corpus_kind) {
  auto m = read_fountain_manifest(content_id, corpus_kind);
  if (!m) return unexpected(m.error());
  if (!*m) return std::optional<FountainContent>{};
  FountainContent out;
  out.manifest = std::move(**m);
  {
    auto c = conn_->lock();
    auto st = c->prepare_cached(
        "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM content_symbols WHERE content_id = ?1 "
        "AND corpus_kind = ?2 ORDER BY symbol_id ASC");
    if (!st) return unexpected(backend("read content_symbols", st.error()));
    if (auto b = (*st)->bind_all(content_id, corpus_kind); !b)
      return unexpected(backend("read content_symbols", b.error()));
    auto rows = [&]() -> R<void> {
      for (;;) {
        auto r = (*st)->step();
        if (!r) return unexpected(backend("read content_symbols", r.error()));
        if (!*r) return {};
        const std::int64_t id = (*st)->column_int64(1), prio = (*st)->column_int64(2);
        if (id < 0 || id > 4294967295LL)
          return unexpected(FountainStoreError::backend("read content_symbols: column 1 out of range: " +
                                                        std::to_string(id)));
        if (prio < 0 || prio > 255)
          return unexpected(FountainStoreError::backend("read content_symbols: column 2 out of range: " +
                                                        std::to_string(prio)));
        blob::FountainSymbolV1 s;
        s.content_id = std::string((*st)->column_text(0));
        s.symbol_id = static_cast<std::uint32_t>(id);
        s.retention_priority = static_cast<std::uint8_t>(prio);
        const auto bytes = (*st)->column_blob(3);
        s.symbol_bytes.assign(bytes.begin(), bytes.end());
        out.symbols.push_back(std::move(s));
      }
    }();
    (*st)->reset();
    if (!rows) return unexpected(rows.error());
  }
  const auto& hashes = out.manifest.symbol_hashes;
  for (const auto& s : out.symbols) {
    if (s.symbol_id >= hashes.size())
      return unexpected(FountainStoreError::integrity("symbol_id " + std::to_string(s.symbol_id) +
                                                      " has no signed hash (symbol_hashes len " +
                                                      std::to_string(hashes.size()) + ")"));
    const std::string got = stream::symbol_sha256_hex(s.symbol_bytes);
    if (got != hashes[s.symbol_id])
      return unexpected(FountainStoreError::integrity("stored symbol " + std::to_string(s.symbol_id) + " sha256 " +
                                                      got + " != signed hash " + hashes[s.symbol_id]));
  }
  const std::uint32_t p = static_cast<std::uint32_t>(std::min<std::size_t>(out.symbols.size(), 4294967295u));
  if (p >= out.manifest.n_source) {
    out.state = FountainState::Full;
  } else if (p >= out.manifest.min_viable_symbols) {
    out.state = FountainState::Partial;
  } else {
    out.state = FountainState::EnvelopeOnly;
    out.symbols.clear();
  }
  out.present = out.symbols.size();
  return std::optional<FountainContent>{std::move(out)};
}

SqliteFountainStore::R<std::vector<federation::FountainHeldMeta>> SqliteFountainStore::list_held_fountain_content(
    const std::string& publisher_key_id) {
  auto c = conn_->lock();
  auto st = c->prepare_cached(
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM content_symbols s WHERE "
      "s.content_id = m.content_id AND s.corpus_kind = m.corpus_kind) AS held FROM content_manifest m WHERE m.pqc_key_id = ?1 "
      "ORDER BY m.admitted_at DESC, m.content_id ASC");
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
    federation::FountainHeldMeta h;
    h.content_id = std::string((*st)->column_text(0));
    h.corpus_kind = std::string((*st)->column_text(1));
    h.pqc_key_id = std::string((*st)->column_text(2));
    const std::int64_t len = (*st)->column_int64(3);
    h.original_content_length = len < 0 ? 0 : static_cast<std::uint64_t>(len);
    h.n_source = u32_or_zero((*st)->column_int64(4));
    h.k_repair = u32_or_zero((*st)->column_int64(5));
    h.min_viable_symbols = u32_or_zero((*st)->column_int64(6));
    h.symbol_size = u32_or_zero((*st)->column_int64(7));
    if (auto t = parse_column_time((*st)->column_text(8)); t) h.admitted_at = *t;
    const std::int64_t held = (*st)->column_int64(9);
    h.held_symbols = u32_or_zero(held);
    h.recoverable = held >= (*st)->column_int64(6);
    out.push_back(std::move(h));
  }
  (*st)->reset();
  return out;
}

SqliteFountainStore::R<std::uint64_t> SqliteFountainStore::evict_to_tier(const std::string& content_id,
                                                                         const std::string& corpus_kind,
                                                                         std::uint8_t tier) {
  auto m = read_fountain_manifest(content_id, corpus_kind);
  if (!m) return unexpected(m.error());
  if (!*m) return std::uint64_t{0};
  const std::uint64_t keep = fountain_keep_count(tier, (*m)->n_source, (*m)->k_repair, (*m)->min_viable_symbols);
  auto c = conn_->lock();
  auto d = c->execute(
      "DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2 AND symbol_id IN ( SELECT symbol_id "
      "FROM ( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM "
      "content_symbols WHERE content_id = ?1 AND corpus_kind = ?2 ) WHERE rn > ?3 )",
      content_id, corpus_kind, static_cast<std::int64_t>(keep));
  if (!d) return unexpected(backend("evict_fountain_content_to_tier", d.error()));
  return static_cast<std::uint64_t>(*d);
}

SqliteFountainStore::R<std::uint64_t> SqliteFountainStore::hard_delete(const std::string& content_id,
                                                                       const std::string& corpus_kind) {
  auto m = read_fountain_manifest(content_id, corpus_kind);
  if (!m) return unexpected(m.error());
  if (!*m) return std::uint64_t{0};
  auto c = conn_->lock();
  auto d = c->execute("DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2", content_id,
                      corpus_kind);
  if (!d) return unexpected(backend("evict_fountain_content_hard_delete", d.error()));
  return static_cast<std::uint64_t>(*d);
}

}  // namespace orvim::persist::store::sqlite
