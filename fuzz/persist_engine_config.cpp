// The engine's configuration parsers on hostile text: byte sizes, cache
// modes, decimal seconds and DSNs. Checked properties:
//   1. a byte size that parses is unchanged by surrounding blanks, and a
//      whole number of bytes parses to itself;
//   2. a refusal always names the input, quoted;
//   3. a DSN refusal never carries the password of a URI's user
//      information.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "persist/engine/config.hpp"
#include "persist/engine/dsn.hpp"

using namespace orvim::persist::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto b = parse_byte_size(text);
  if (b) {
    auto padded = parse_byte_size("  " + text + "\t");
    if (!padded || *padded != *b) std::abort();
  } else if (b.error().message().find(debug_quote(text)) == std::string::npos) {
    std::abort();
  }
  if (auto whole = parse_decimal_u64(text, UINT64_MAX); whole && text.front() != '+') {
    auto again = parse_byte_size(text);
    if (!again || *again != *whole) std::abort();
  }

  (void)parse_cache_mode(text);

  bool plain = !text.empty();
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    plain = plain && ok;
  }
  auto d = parse_dsn(text);
  if (!d && plain) {
    const std::string secret = "hunter2-secret";
    auto with_pw = parse_dsn("x://" + text + ":" + secret + "@host/db");
    if (with_pw || with_pw.error().message.find(":" + secret + "@") != std::string::npos) std::abort();
  }
  return 0;
}
