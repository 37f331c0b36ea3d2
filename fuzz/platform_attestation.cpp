// Platform attestation records from peers' evidence: any JSON text that
// parses must either decode or fail with a message, never crash; a decoded
// record is stable (decoding the same value twice gives equal records).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "orvim-keyring/attestation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = orvim::json::parse(text, orvim::json::ReadOptions{.duplicates = orvim::json::DuplicateKeys::keep_all});
  if (!value) return 0;
  auto a = orvim::keyring::PlatformAttestation::from_json_value(*value);
  auto b = orvim::keyring::PlatformAttestation::from_json_value(*value);
  if (a.has_value() != b.has_value()) std::abort();
  if (a && !(*a == *b)) std::abort();
  if (!a && a.error().message.empty()) std::abort();
  return 0;
}
