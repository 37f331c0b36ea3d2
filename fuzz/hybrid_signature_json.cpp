// The HybridSignature JSON readers on arbitrary text.
//
// Properties: never crashes; whatever the text reader accepts re-serialises
// to a compact text that reads back to the same record and writes to the
// same text again (the writer's form is canonical); when both the text
// reader and the tree reader accept an input they agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvim-crypto/hybrid_signature_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  using namespace orvim::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tagged_classical_signature_from_json(text);
  (void)tagged_pqc_signature_from_json(text);
  const auto sig = hybrid_signature_from_json(text);
  if (sig) {
    const std::string written = hybrid_signature_to_json(*sig);
    const auto again = hybrid_signature_from_json(written);
    if (!again || !(*again == *sig)) std::abort();
    if (hybrid_signature_to_json(*again) != written) std::abort();
    if (json::to_compact_string(hybrid_signature_to_value(*sig)) != written) std::abort();
  }
  if (const auto tree = json::parse(text)) {
    const auto from_tree = hybrid_signature_from_value(*tree);
    if (sig && from_tree && !(*sig == *from_tree)) std::abort();
  }
  return 0;
}
