// MLSMessage decoding (private messages, Welcome, GroupInfo, KeyPackage and
// everything nested in them) is canonical: whatever decodes re-encodes to
// exactly the input bytes, which signature checks over re-encoded structures
// rely on.
#include <cstdint>
#include <cstdlib>

#include "edge/mls/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvim::ByteSpan in(data, size);
  if (auto m = orvim::mls::MlsMessage::decode(in)) {
    const orvim::Bytes again = m->encode();
    if (again.size() != size || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  }
  return 0;
}
