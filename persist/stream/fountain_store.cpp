// What both fountain store realisations share (fountain_store.hpp). Times
// in held-meta JSON use the stored text form of the SQLite columns (RFC 3339,
// "+00:00"), whichever back end read them.
#include "persist/stream/fountain_store.hpp"

#include <algorithm>
#include <map>

#include "orvim-verify-core/wholeness_witness.hpp"
#include "persist/store/sqlite/time_text.hpp"
#include "persist/stream/fountain_admit.hpp"

namespace orvim::persist::stream {
namespace {

// The largest value a signed 64-bit column can hold. Puts refuse anything above it, because
// ManifestColumns reads lengths back as int64 and a negative one fails manifest_range_error.
constexpr std::uint64_t kI64Max = 9'223'372'036'854'775'807ULL;

// The blob layer's own code becomes the kind unchanged; message() later adds the variant's prefix
// to the detail.
FountainStoreError aggregation_error(const blob::AggregationError& e) {
  return {FountainErrorVariant::AggregationMeta, std::string(e.code()), e.message()};
}

}  // namespace

// The number of symbols a unit may keep at a tier, computed from the manifest's counts and not
// from what is held. With n 10, k 4 and m 4, tier 0 keeps 14, tier 1 keeps 10, tier 2 keeps 7,
// tier 3 keeps 4 and any other code keeps 0.
std::uint64_t fountain_keep_count(std::uint8_t tier, std::uint32_t n32, std::uint32_t k32, std::uint32_t m32) {
  // Widened so that n + k cannot wrap for large 32-bit counts.
  const std::uint64_t n = n32, k = k32, m = m32;
  switch (tier) {
    case 0: return n + k;
    case 1: return n;
    case 2:
      // Also guards the unsigned subtractions below: past this line n is at least 1 and n - m is
      // positive.
      if (m >= n) return n;
      // Drops half the gap between n and m, rounded down: n 10 and m 4 give 10 - 3 = 7. With m 9
      // the half rounds to 0, and the n - 1 cap still brings the result down to 9, below the tier
      // above.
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
  // An envelope-only read has no "symbols" member at all, rather than an empty array.
  if (state != FountainState::EnvelopeOnly) {
    json::Array a;
    for (const auto& s : symbols) a.push_back(s.to_json_value());
    o.set("symbols", json::Value::array(std::move(a)));
  }
  return json::to_compact_sorted_string(o);
}

// This serializer call is not the sorting one used by to_json, so the order of the set calls is
// the order of the output. Moving a line changes the text the host receives.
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
    o.set("admitted_at", json::Value::string(h.admitted_at));
    a.push_back(std::move(o));
  }
  return json::to_compact_string(json::Value::array(std::move(a)));
}

std::optional<FountainStoreError> manifest_range_error(const ManifestColumns& c) {
  // Run before the narrowing casts in manifest_from_columns, where a stored 65536 would otherwise
  // turn into manifest_version 0.
  const auto in_range = [](std::int64_t v, std::uint64_t max) {
    return v >= 0 && static_cast<std::uint64_t>(v) <= max;
  };
  if (!in_range(c.manifest_version, 65535)) return FountainStoreError::backend("manifest_version out of u16 range");
  if (!in_range(c.n_source, 4294967295u)) return FountainStoreError::backend("n_source out of u32 range");
  if (!in_range(c.k_repair, 4294967295u)) return FountainStoreError::backend("k_repair out of u32 range");
  if (!in_range(c.symbol_size, 4294967295u)) return FountainStoreError::backend("symbol_size out of u32 range");
  // Only the sign can fail here, as every non-negative int64 fits a u64.
  if (c.original_content_length < 0) return FountainStoreError::backend("original_content_length out of u64 range");
  if (!in_range(c.min_viable_symbols, 4294967295u)) {
    return FountainStoreError::backend("min_viable_symbols out of u32 range");
  }
  return std::nullopt;
}

Result<blob::FountainManifestV1, FountainStoreError> manifest_from_columns(ManifestColumns c) {
  blob::FountainManifestV1 m;
  m.content_id = std::move(c.content_id);
  m.corpus_kind = std::move(c.corpus_kind);
  // Parsed ahead of the range checks, so a row that is bad in both ways reports its symbol_hashes.
  auto list = blob::collect_symbol_hashes(c.symbol_hashes);
  if (!list) return unexpected(FountainStoreError::backend("parse symbol_hashes: " + list.error()));
  m.symbol_hashes = std::move(*list);
  m.envelope = std::move(c.envelope);
  // Some strings of c have already been moved out by now. That is fine because the range check
  // reads only the integers, and it must stay ahead of the casts that follow.
  if (auto bad = manifest_range_error(c)) return unexpected(std::move(*bad));
  m.manifest_version = static_cast<std::uint16_t>(c.manifest_version);
  m.n_source = static_cast<std::uint32_t>(c.n_source);
  m.k_repair = static_cast<std::uint32_t>(c.k_repair);
  m.symbol_size = static_cast<std::uint32_t>(c.symbol_size);
  m.original_content_length = static_cast<std::uint64_t>(c.original_content_length);
  m.min_viable_symbols = static_cast<std::uint32_t>(c.min_viable_symbols);
  m.signature = std::move(c.signature);
  m.signature_ml_dsa_65 = std::move(c.signature_ml_dsa_65);
  m.pqc_key_id = std::move(c.pqc_key_id);
  return m;
}

std::optional<FountainStoreError> unit_clash(const blob::FountainManifestV1& m, const std::string& stored_corpus_kind,
                                             const std::string& stored_publisher,
                                             const std::vector<std::string>& stored_hashes) {
  // Symbols are shared by every manifest of the content id: other signed
  // hashes would make the stored unit's symbols fail their check on read.
  // Under the same pair, another publisher's unit does not replace the first.
  const bool same_pair = stored_corpus_kind == m.corpus_kind;
  // Hashes are compared in order, since a hash's position is its symbol_id. Putting the same unit
  // again passes; another publisher with identical hashes passes only under a different corpus
  // kind.
  if (stored_hashes == m.symbol_hashes && (!same_pair || stored_publisher == m.pqc_key_id)) return std::nullopt;
  return FountainStoreError::admit("fountain_admit_symbol_content_id",
                                   "content_id " + m.content_id + " (corpus_kind " + stored_corpus_kind +
                                       ") already holds the symbols of " + stored_publisher +
                                       "'s unit; a different unit cannot replace them");
}

// Admission runs before anything is written. The null aggregation pointer tells write_unit that
// there is no aggregation row, which leaves the time argument as a mere filler.
FountainStore::R<void> FountainStore::put_fountain_content(const blob::FountainManifestV1& m,
                                                           const std::vector<blob::FountainSymbolV1>& symbols) {
  if (auto a = admit_fountain_content(m, symbols, dir_.get()); !a) return unexpected(a.error());
  if (m.original_content_length > kI64Max)
    return unexpected(FountainStoreError::backend("original_content_length exceeds i64"));
  return write_unit(m, symbols, nullptr, 0);
}

FountainStore::R<void> FountainStore::put_aggregated_tier(const blob::FountainManifestV1& m,
                                                          const std::vector<blob::FountainSymbolV1>& symbols,
                                                          const blob::AggregationMetaV1& agg,
                                                          std::int64_t aggregated_at_unix_ms) {
  // Admission ties the composite's envelope keys to its publisher's directory
  // keys, so the aggregator signature below is checked with directory keys.
  if (auto a = admit_fountain_content(m, symbols, dir_.get()); !a) return unexpected(a.error());
  // Comes after admission because the check relies on the manifest's envelope keys, which
  // admission has by then matched to the directory.
  if (auto v = blob::verify_aggregation_meta_signature(agg, m); !v) return unexpected(aggregation_error(v.error()));
  if (m.original_content_length > kI64Max)
    return unexpected(FountainStoreError::backend("original_content_length exceeds i64"));
  if (agg.aggregation_level > kI64Max) return unexpected(FountainStoreError::backend("aggregation_level exceeds i64"));
  if (agg.fan_in > kI64Max) return unexpected(FountainStoreError::backend("fan_in exceeds i64"));
  // Passing agg along lets the unit and its aggregation row go into a single transaction.
  return write_unit(m, symbols, &agg, aggregated_at_unix_ms);
}

// Reads the manifest, then the symbols, rehashes each symbol and finally grades the unit by how
// many it holds. An unknown pair gives an empty optional, not an error.
FountainStore::R<std::optional<FountainContent>> FountainStore::get_fountain_content(const std::string& content_id,
                                                                                     const std::string& corpus_kind) {
  auto m = read_fountain_manifest(content_id, corpus_kind);
  if (!m) return unexpected(m.error());
  if (!*m) return std::optional<FountainContent>{};
  FountainContent out;
  out.manifest = std::move(**m);
  auto symbols = read_symbols(content_id);
  if (!symbols) return unexpected(symbols.error());
  out.symbols = std::move(*symbols);
  const auto& hashes = out.manifest.symbol_hashes;
  // Every stored symbol is checked before the state is decided, so one bad symbol fails the whole
  // read even when the others would have been enough.
  for (const auto& s : out.symbols) {
    // Must precede the indexing below, as a stored id can lie beyond this manifest's hash list.
    if (s.symbol_id >= hashes.size())
      return unexpected(FountainStoreError::integrity("symbol_id " + std::to_string(s.symbol_id) +
                                                      " has no signed hash (symbol_hashes len " +
                                                      std::to_string(hashes.size()) + ")"));
    const std::string got = symbol_sha256_hex(s.symbol_bytes);
    if (got != hashes[s.symbol_id])
      return unexpected(FountainStoreError::integrity("stored symbol " + std::to_string(s.symbol_id) + " sha256 " +
                                                      got + " != signed hash " + hashes[s.symbol_id]));
  }
  // Clamped before the cast, which would turn 4294967296 symbols into 0.
  const std::uint32_t p = static_cast<std::uint32_t>(std::min<std::size_t>(out.symbols.size(), 4294967295u));
  // Source and repair symbols count alike. With n_source 10 and min_viable_symbols 4, holding 10
  // or more is full, 4 to 9 is partial and 3 is envelope-only.
  if (p >= out.manifest.n_source) {
    out.state = FountainState::Full;
  } else if (p >= out.manifest.min_viable_symbols) {
    out.state = FountainState::Partial;
  } else {
    out.state = FountainState::EnvelopeOnly;
    out.symbols.clear();
  }
  // Taken after the clear above, so an envelope-only result reports 0 even if a few symbols are
  // still stored.
  out.present = out.symbols.size();
  return std::optional<FountainContent>{std::move(out)};
}

// Returns the number of symbols deleted, and 0 when the pair has no manifest. For n 10, k 4 and m
// 4 with all 14 held, tier 2 keeps 7 and deletes 7; repeating the call then deletes nothing.
FountainStore::R<std::uint64_t> FountainStore::evict_to_tier(const std::string& content_id,
                                                             const std::string& corpus_kind, std::uint8_t tier) {
  auto m = read_fountain_manifest(content_id, corpus_kind);
  if (!m) return unexpected(m.error());
  if (!*m) return std::uint64_t{0};
  const std::uint64_t keep = fountain_keep_count(tier, (*m)->n_source, (*m)->k_repair, (*m)->min_viable_symbols);
  return delete_symbols_beyond(content_id, keep, false);
}

FountainStore::R<std::uint64_t> FountainStore::hard_delete(const std::string& content_id,
                                                           const std::string& corpus_kind) {
  auto m = read_fountain_manifest(content_id, corpus_kind);
  if (!m) return unexpected(m.error());
  if (!*m) return std::uint64_t{0};
  // The manifest stays, so a later read still finds the unit and reports it as envelope-only when
  // its n_source and min_viable_symbols are above 0.
  return delete_symbols_beyond(content_id, 0, true);
}

FountainStore::R<std::uint64_t> FountainStore::descend_aggregated_sources(const std::string& id,
                                                                          const std::vector<SourceRef>& sources,
                                                                          Consent consent, bool pressure,
                                                                          std::uint8_t target_tier) {
  auto rec = get_aggregation(id);
  if (!rec) return unexpected(rec.error());
  // A missing record is an error here, unlike in evict_aggregated_tier, because without its
  // commitment the source list cannot be checked.
  if (!*rec) return unexpected(FountainStoreError::backend("descend: no aggregation record for " + id));
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const auto& s : sources) ids.push_back(s.first);
  auto commitment = blob::parse_member_commitment_hex((*rec)->member_commitment);
  if (!commitment) return unexpected(aggregation_error(commitment.error()));
  // The listed ids must match the record's member commitment before anything is deleted. This runs
  // ahead of the choice of action, so a wrong list is refused even when nothing would be shed.
  if (!orvim::verify::member_commitment_matches(*commitment, ids))
    return unexpected(aggregation_error({blob::AggregationErrorKind::MemberCommitment, {}}));
  enum class Action { Keep, Shed, HardDelete };
  Action action = Action::Keep;
  // Withdrawn consent is tested first and so outranks capacity pressure and the target tier.
  if (consent == Consent::Withdrawn)
    action = Action::HardDelete;
  else if (pressure && target_tier >= 1 && target_tier <= 4)
    action = Action::Shed;
  if (action == Action::Keep) return std::uint64_t{0};
  // Sorting the ids below separates them from their pairs; this map gives each its corpus kind
  // back.
  std::map<std::string, std::string> kind_of;
  for (const auto& s : sources) kind_of[s.first] = s.second;
  // Makes the order of deletion independent of the order in which the caller listed the sources.
  std::sort(ids.begin(), ids.end());
  std::uint64_t total = 0;
  for (const auto& cid : ids) {
    auto n = action == Action::HardDelete ? hard_delete(cid, kind_of[cid])
                                          : evict_to_tier(cid, kind_of[cid], target_tier);
    // Each source is handled by its own call. A failure ends the loop with that error, after the
    // sources sorted before it have been processed, and the running total is not returned.
    if (!n) return unexpected(n.error());
    total += *n;
  }
  return total;
}

// Here tier is an aggregation level, compared with the record's, and not a fountain tier code. A
// missing record or another level deletes nothing and returns 0.
FountainStore::R<std::uint64_t> FountainStore::evict_aggregated_tier(const std::string& id, std::uint32_t tier) {
  auto rec = get_aggregation(id);
  if (!rec) return unexpected(rec.error());
  if (!*rec || (*rec)->aggregation_level != tier) return std::uint64_t{0};
  // The composite is looked up under a corpus kind derived from its sources': "notes" becomes
  // "aggregate:notes". If no manifest is held under that pair, hard_delete returns 0.
  return hard_delete(id, "aggregate:" + (*rec)->source_corpus_kind);
}

}  // namespace orvim::persist::stream
