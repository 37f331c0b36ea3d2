// Fuzz target for the RFC 8785 writer: whatever the reader accepts either
// fails canonicalisation on a number beyond binary64, or gives bytes that
// read back and canonicalise to themselves (the form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"
#include "orvim-crypto/canonical_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  json::ReadOptions all;
  all.duplicates = json::DuplicateKeys::keep_all;
  auto v = json::parse(std::span<const std::uint8_t>(data, size), all);
  if (!v) return 0;
  auto first = crypto::to_jcs_bytes(*v);
  if (!first) return 0;
  auto again = json::parse(*first);
  if (!again) std::abort();
  auto second = crypto::to_jcs_bytes(*again);
  if (!second || *second != *first) std::abort();
  const std::string_view names[] = {"a", "b"};
  (void)crypto::require_sorted_set_arrays(*v, names);
  return 0;
}
