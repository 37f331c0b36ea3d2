// Fuzz target for the JSON argument records of the Engine methods and the
// blob body input form. The first byte picks the record, the rest is the
// JSON text. Properties:
//   1. Reading never misbehaves, and every failure carries a position.
//   2. A record that reads is written back (record writer) and reads again
//      as the same record.
//   3. Where the text also parses as a tree, reading the record from the
//      tree gives the same record.
//   4. A body that reads converts to the in-memory body (or fails on its
//      base64 only), and its output text parses and is already in the form
//      `json_value_to_text` gives (keys sorted, compact).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/utf8.hpp"
#include "persist/args/json_text.hpp"
#include "persist/args/records.hpp"
#include "persist/blob/body.hpp"

namespace {

using namespace orvim;           // NOLINT: fuzz harness
using namespace orvim::persist;  // NOLINT

template <class R>
std::optional<R> check(std::string_view text, bool utf8) {
  auto rec = json::read_record<R>(text);
  if (!rec) {
    if (rec.error().line == 0) std::abort();
    return std::nullopt;
  }
  auto back = json::read_record<R>(json::write_record(*rec));
  if (!back || !(*back == *rec)) std::abort();
  if (utf8) {
    if (auto tree = json::parse(text)) {
      auto again = json::read_record_from_value<R>(*tree);
      if (!again || !(*again == *rec)) std::abort();
    }
  }
  return std::move(*rec);
}

void check_body(std::string_view text, bool utf8) {
  auto w = check<blob::BlobBodyWire>(text, utf8);
  if (!w) return;
  auto body = blob::to_blob_body(*w);
  if (!body) {
    if (!w->is_inline()) std::abort();  // only base64 text can fail
    return;
  }
  const std::string out = blob::blob_body_to_json(*body);
  auto tree = json::parse(out);
  if (!tree || args::json_value_to_text(*tree) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool utf8 = fuzzing::valid_utf8(std::span<const std::uint8_t>(data + 1, size - 1));
  switch (data[0] % 15) {
    case 0: check<args::ChunkRefWire>(text, utf8); break;
    case 1: check<args::ChunkManifestWire>(text, utf8); break;
    case 2: check<args::ChunkBodyWire>(text, utf8); break;
    case 3: check<args::PutBlobChunksJsonWire>(text, utf8); break;
    case 4: check<args::PutBlobJsonWire>(text, utf8); break;
    case 5: check<args::StoreBlobLocalJsonWire>(text, utf8); break;
    case 6: check<args::PutBlobAttestationWire>(text, utf8); break;
    case 7: check<args::ExternalRef>(text, utf8); break;
    case 8: check<args::AddPeerRecordPayload>(text, utf8); break;
    case 9: check<args::WireBallot>(text, utf8); break;
    case 10: check<args::EventFilterJson>(text, utf8); break;
    case 11: check<args::EdgeEventFilterJson>(text, utf8); break;
    case 12: check<args::GoalsFilterWire>(text, utf8); break;
    case 13: check<args::TrustFilterWire>(text, utf8); break;
    default: check_body(text, utf8); break;
  }
  return 0;
}
