// Decodes arbitrary bytes as MessagePack; whatever decodes must re-encode to
// a value that decodes equal (the encoder may pick shorter forms).
#include <cstdlib>

#include "base/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = orvim::msgpack::decode({data, size});
  if (!v) return 0;
  auto wire = orvim::msgpack::encode(*v);
  auto again = orvim::msgpack::decode(wire);
  if (!again) std::abort();
  // NaN never compares equal; compare the encodings instead.
  if (orvim::msgpack::encode(*again) != wire) std::abort();
  return 0;
}
