// Fuzz target for the roster and signature readers: any input is refused
// with a positioned message or read; signatures read back identically from
// their written form, and both readers agree with the generic JSON reader
// on what is well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/utf8.hpp"
#include "orvim-verify-core/threshold.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = fuzzing::valid_utf8({data, size});
  auto sigs = verify::threshold_signatures_from_json(text);
  if (sigs) {
    if (utf8 && !json::parse(text)) std::abort();
    auto again = verify::threshold_signatures_from_json(verify::to_json(*sigs));
    if (!again || *again != *sigs) std::abort();
  } else if (sigs.error().line == 0) {
    std::abort();
  }
  auto members = verify::threshold_members_from_json(text);
  if (members) {
    if (utf8 && !json::parse(text)) std::abort();
  } else if (members.error().line == 0) {
    std::abort();
  }
  auto one = verify::threshold_member_from_json(text);
  if (!one && one.error().line == 0) std::abort();
  return 0;
}
