// Fuzz target: the edge envelope reader. A text that reads must write a text
// form that reads back to the same text form, and its value form (which
// parses the held body) must succeed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "edge/core/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto env = orvim::edge::EdgeEnvelope::from_json_text(orvim::ByteSpan(data, size));
  if (!env) return 0;
  const std::string once = env->to_json_text();
  auto again = orvim::edge::EdgeEnvelope::from_json_text(once);
  if (!again || again->to_json_text() != once) std::abort();
  if (!env->to_json_value()) std::abort();
  return 0;
}
