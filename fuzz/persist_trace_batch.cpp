// Fuzz target for trace batch reading: any body either fails with a
// non-empty message or parses to a batch whose JSON value form reads back
// (as text and as a value) to the same batch, which a reading of the body
// through a tree also gives wherever it succeeds, and whose canonical trace
// forms are printable ASCII with a 64-digit digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "persist/trace/batch.hpp"
#include "persist/trace/canonical.hpp"
#include "persist/trace/records.hpp"

namespace {

void check_printable(const std::string& bytes) {
  for (char c : bytes) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  using namespace orvim::persist::trace;
  auto batch = parse_batch_envelope(ByteSpan(data, size));
  if (!batch) {
    if (batch.error().message().empty() || batch.error().code().empty()) std::abort();
    return 0;
  }
  const json::Value value = to_json_value(*batch);
  auto from_value = batch_envelope_from_value(value);
  if (!from_value || !(*from_value == *batch)) std::abort();
  const std::string text = json::to_compact_sorted_string(value);
  auto again = parse_batch_envelope(as_bytes(text));
  if (!again || !(*again == *batch)) std::abort();

  // Read through a tree instead (every event the slow way): where that
  // reading also succeeds, it gives the same batch.
  json::ReadOptions all;
  all.duplicates = json::DuplicateKeys::keep_all;
  if (auto tree = json::parse(ByteSpan(data, size), all)) {
    auto via_tree = batch_envelope_from_value(*tree);
    if (via_tree && !(*via_tree == *batch)) std::abort();
  }

  for (const auto& event : batch->events) {
    const TraceCanonicalDigests d = trace_canonical_digests(event.trace);
    check_printable(d.canonical_9field_bytes);
    check_printable(d.canonical_2field_bytes);
    if (d.canonical_9field_sha256.size() != 64 || d.canonical_2field_sha256.size() != 64) std::abort();
    auto shape = canonical_trace_value(event.trace);
    if (!shape && shape.error().detail != event.trace.trace_schema_version) std::abort();
  }
  return 0;
}
