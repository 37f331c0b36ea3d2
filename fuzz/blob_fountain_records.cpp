// Fuzz target for the fountain manifest, symbol and aggregation-meta
// readers: any input is refused with a message or read; a read manifest's written object reads
// back to the same record, gives the same signing bytes and the same
// stored symbol-hash list; a read aggregation record's commitment decodes
// or is refused as malformed, and its preimage holds at least the fixed part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "persist/blob/aggregation.hpp"
#include "persist/blob/fountain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::persist::blob;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = orvim::json::read_record<FountainManifestV1>(text)) {
    auto back = orvim::json::read_record_from_value<FountainManifestV1>(m->to_json_value());
    if (!back || fountain_manifest_signing_bytes(*back) != fountain_manifest_signing_bytes(*m)) std::abort();
    const auto written = m->to_json_value();
    auto hashes = collect_symbol_hashes(*written.find("symbol_hashes"));
    if (!hashes || *hashes != m->symbol_hashes) std::abort();
  } else if (m.error().text().empty()) {
    std::abort();
  }
  if (auto s = orvim::json::read_record<FountainSymbolV1>(text)) {
    auto back = orvim::json::read_record_from_value<FountainSymbolV1>(s->to_json_value());
    if (!back || !(*back == *s)) std::abort();
  } else if (s.error().text().empty()) {
    std::abort();
  }
  if (auto a = orvim::json::read_record<AggregationMetaV1>(text)) {
    auto c = parse_member_commitment_hex(a->verification.member_commitment_hex);
    if (c && aggregation_meta_signing_preimage(a->verification, *c).size() < 78) std::abort();
    if (!c && c.error().kind != AggregationErrorKind::Invalid) std::abort();
  } else if (a.error().text().empty()) {
    std::abort();
  }
  return 0;
}
