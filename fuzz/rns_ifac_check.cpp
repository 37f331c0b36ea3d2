// Interface authentication on hostile frames: verification refuses without
// reading out of bounds, a frame that verifies re-applies to itself, and
// apply -> verify returns the packet.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "reticulum-core/ifac/ifac.hpp"

using namespace orvim::reticulum;

namespace {
const IfacConfig& config(std::size_t size) {
  static std::optional<IfacConfig> configs[kIfacMaxSize + 1];
  auto& c = configs[size];
  if (!c) c = *ifac_config_new(orvim::as_bytes("fuzz-net"), orvim::as_bytes("fuzz-pass"), size);
  return *c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const IfacConfig& c = config(1 + data[0] % kIfacMaxSize);
  const orvim::ByteSpan in(data + 1, size - 1);
  if (auto p = ifac_verify(c, in)) {
    auto again = ifac_apply(c, *p);
    if (!again || *again != orvim::Bytes(in.begin(), in.end())) std::abort();
  }
  // Packets handed to ifac_apply never carry the IFAC flag (the transport
  // only sends packets it parsed with the flag clear); the code signs the
  // packet as given, so a flagged input could not verify.
  orvim::Bytes plain(in.begin(), in.end());
  if (!plain.empty()) plain[0] &= 0x7F;
  if (auto masked = ifac_apply(c, plain)) {
    auto back = ifac_verify(c, *masked);
    if (!back || *back != plain) std::abort();
  }
  return 0;
}
