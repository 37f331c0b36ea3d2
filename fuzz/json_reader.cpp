// Fuzz target for the JSON reader: any input either fails cleanly or reads
// to a value whose compact text reads back to the same value and writes back
// to the same text (the compact form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::json;
  auto first = parse(std::span<const std::uint8_t>(data, size));
  if (!first) {
    if (first.error().line == 0) std::abort();  // syntax errors always carry a position
    return 0;
  }
  std::string text = to_compact_string(*first);
  auto second = parse(text);
  if (!second) std::abort();
  if (!(*second == *first)) std::abort();
  if (to_compact_string(*second) != text) std::abort();
  ReadOptions all;
  all.duplicates = DuplicateKeys::keep_all;
  auto every = parse(std::span<const std::uint8_t>(data, size), all);
  if (!every) std::abort();
  return 0;
}
