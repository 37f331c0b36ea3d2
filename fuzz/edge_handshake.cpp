// Fuzz target: the readers of the edge's key-exchange binding and of bearer
// token claims. A record that reads writes a text that reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/record.hpp"
#include "edge/core/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::edge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = HandshakeBinding::from_json(text)) {
    auto again = HandshakeBinding::from_json(b->to_json());
    if (!again || again->to_json() != b->to_json()) std::abort();
  }
  (void)read_jwt_claims(orvim::ByteSpan(data, size));
  return 0;
}
