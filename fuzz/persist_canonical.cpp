// Fuzz target for the persistence canonical form: for anything the reader
// accepts, the canonical bytes are printable ASCII, read back and
// canonicalise to themselves, and the envelope signing bytes equal the
// canonical bytes of the value without its top-level signature members. The
// canonical value rules must not fail on anything but a returned error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/verify/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  json::ReadOptions all;
  all.duplicates = json::DuplicateKeys::keep_all;
  auto v = json::parse(std::span<const std::uint8_t>(data, size), all);
  if (!v) return 0;
  persist::PythonJsonDumpsCanonicalizer canon;
  std::string first = *canon.canonicalize_value(*v);
  for (char c : first) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
  auto again = json::parse(first);
  if (!again) std::abort();
  if (*canon.canonicalize_value(*again) != first) std::abort();

  json::Value stripped = *v;
  if (stripped.is_object()) {
    stripped.erase("signature");
    stripped.erase("signature_pqc");
  }
  if (*persist::canonicalize_envelope_for_signing(*v) != *canon.canonicalize_value(stripped)) std::abort();

  auto r = persist::validate_canonical_value(*v, UtcTime{1772366400, 0});
  if (!r && r.error().message().empty()) std::abort();
  return 0;
}
