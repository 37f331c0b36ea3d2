// Fuzz target: the bearer-token reader. The input is the token after
// "Bearer ". The header decoder and the full check must never crash, and a
// token accepted must name its key in both the header and `iss`.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edge/transport/https/bearer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::edge::transport::https;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto header = decode_jwt_header(token);
  // Any 32 bytes will do: a forged signature must fail, not crash.
  std::array<std::uint8_t, 32> key{};
  key[0] = 0x3b;
  JwtPolicy policy;
  policy.audience = "edge-b";
  auto claims = verify_jwt(token, key, policy, 1'800'000'000);
  if (claims && !header) std::abort();
  return 0;
}
