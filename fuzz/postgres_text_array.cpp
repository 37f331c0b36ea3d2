// The binary text[] decoder of the Postgres client: any bytes either decode
// or are refused, and what decodes survives being written in the server's
// format and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "persist/store/postgres/client.hpp"

namespace {
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto items = orvim::persist::store::postgres::decode_binary_text_array(bytes);
  if (!items) return 0;
  std::size_t total = 0;
  for (const auto& s : *items) total += s.size() + 4;
  if (total > size) std::abort();
  std::string again;
  put32(again, items->empty() ? 0 : 1);  // dimensions
  put32(again, 0);                       // no NULLs
  put32(again, 25);                      // element type: text
  if (!items->empty()) {
    put32(again, static_cast<std::uint32_t>(items->size()));
    put32(again, 1);  // lower bound
    for (const auto& s : *items) {
      put32(again, static_cast<std::uint32_t>(s.size()));
      again += s;
    }
  }
  auto round = orvim::persist::store::postgres::decode_binary_text_array(again);
  if (!round || *round != *items) std::abort();
  return 0;
}
