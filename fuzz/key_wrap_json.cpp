// Fuzz target for the key-wrap JSON unwrap: any envelope text, read in both
// forms under fixed recipient keys, either unwraps to a 44-character base64
// DEK or fails with a non-empty message of one of the two kinds; and the
// same input as a key argument is either a 32-byte key or refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "persist/trace/records_key_wrap.hpp"

namespace {

using orvim::persist::trace::KeyWrapError;

// 32 bytes of 0x01 and a 64-byte ML-KEM seed of 0x02, as base64.
const std::string kPriv = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKemSeed =
    "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg==";

void check(const orvim::Result<std::string, KeyWrapError>& r) {
  if (r) {
    if (r->size() != 44 || r->back() != '=') std::abort();
    return;
  }
  if (r.error().message.empty()) std::abort();
  if (r.error().kind != KeyWrapError::Kind::Argument && r.error().kind != KeyWrapError::Kind::Unwrap) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::persist::trace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(unwrap_dek_json_v1(kPriv, text));
  check(unwrap_dek_json_v2(kPriv, kKemSeed, kPriv, text));
  auto key = decode_b64_key32(text, "k");
  if (key ? key->size() != 32 : key.error().kind != KeyWrapError::Kind::Argument) std::abort();
  return 0;
}
