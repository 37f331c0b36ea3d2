// Pickle reader on hostile input: never crashes, never runs past its
// bounds, and whatever it accepts is a plain value that writes back (when
// protocol 3 can hold it) and reads back equal.
#include <cstdint>
#include <cstdlib>

#include "reticulum-std/rpc/pickle.hpp"

using namespace orvim::reticulum::std_::rpc;

namespace {
bool has_set(const Value& v) {
  if (v.is(ValueKind::Set) || v.is(ValueKind::FrozenSet)) return true;
  for (const auto& i : v.items())
    if (has_set(i)) return true;
  for (const auto& [k, x] : v.entries())
    if (has_set(k) || has_set(x)) return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PickleLimits lim;
  lim.max_values = 20'000;
  auto v = decode_pickle(orvim::ByteSpan(data, size), lim);
  if (!v) return 0;
  if (v->depth() > lim.max_depth) std::abort();
  (void)v->debug();
  if (has_set(*v)) return 0;
  auto enc = encode_pickle(*v);
  if (!enc) std::abort();
  auto back = decode_pickle(*enc);
  if (!back || !(*back == *v)) std::abort();
  return 0;
}
