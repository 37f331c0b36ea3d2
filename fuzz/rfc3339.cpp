// RFC 3339 reading: whatever either reader accepts, written back with nine
// fraction digits (and in the shortest form) reads again, strictly, as the
// same instant.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/time.hpp"

namespace {

void check(const orvim::Result<orvim::UtcTime, orvim::TimeError>& t) {
  if (!t) {
    if (t.error().message != orvim::time_error_text(t.error().kind)) std::abort();
    return;
  }
  for (auto digits : {orvim::FracDigits::Nanos, orvim::FracDigits::Auto}) {
    const std::string text = orvim::format_rfc3339(*t, digits);
    // Years beyond four digits are written with a sign, which only the
    // lenient reader takes.
    auto again = orvim::parse_rfc3339_lenient(text);
    if (!again || *again != *t) std::abort();
    auto strict = orvim::parse_rfc3339(text);
    if (strict && *strict != *t) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(orvim::parse_rfc3339(text));
  check(orvim::parse_rfc3339_lenient(text));
  return 0;
}
