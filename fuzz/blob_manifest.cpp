// Fuzz target for the stored chunk-manifest reader: any input is refused with
// a back-end error carrying a text, or parses to a manifest whose address
// bytes read back to the same manifest and are a fixed point of the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "persist/blob/chunk_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::persist::blob;
  auto m = parse_chunk_dag_manifest(orvim::ByteSpan(data, size));
  if (!m) {
    if (m.error().kind != BlobErrorKind::Backend || m.error().a.empty()) std::abort();
    return 0;
  }
  const std::string text = write_chunk_manifest_json(*m);
  auto again = parse_chunk_dag_manifest(orvim::as_bytes(text));
  if (!again || !(*again == *m)) std::abort();
  if (write_chunk_manifest_json(*again) != text) std::abort();
  return 0;
}
