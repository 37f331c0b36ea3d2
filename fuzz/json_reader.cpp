// Fuzz target for the JSON reader: any input either fails cleanly or reads
// to a value whose compact text reads back to the same value and writes back
// to the same text (the compact form is a fixed point); a copy of it is deep,
// so editing every string, array and object of the copy leaves the original
// text unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"

namespace {

void edit_everything(orvim::json::Value& v) {
  using orvim::json::Kind;
  switch (v.kind()) {
    case Kind::string: v.as_string() += "!"; break;
    case Kind::array:
      for (auto& e : v.as_array()) edit_everything(e);
      v.as_array().push_back(orvim::json::Value());
      break;
    case Kind::object:
      for (auto& m : v.as_object()) edit_everything(m.value);
      v.set("added", orvim::json::Value::from_i64(1));
      break;
    default: break;
  }
}

}  // namespace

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
  Value copy = *first;
  if (!(copy == *first)) std::abort();
  edit_everything(copy);
  if (to_compact_string(*first) != text) std::abort();
  sort_keys(copy);
  ReadOptions all;
  all.duplicates = DuplicateKeys::keep_all;
  auto every = parse(std::span<const std::uint8_t>(data, size), all);
  if (!every) std::abort();
  return 0;
}
