// Decrypted message content and Welcome secrets: FramedContent bodies
// (commits with proposals and update paths), GroupSecrets and GroupContext.
// The first byte picks the decoder; decoding is canonical.
#include <cstdint>
#include <cstdlib>

#include "edge/mls/messages.hpp"

namespace {
template <class T>
void roundtrip(orvim::ByteSpan in) {
  T v;
  if (!orvim::mls::decode_all(in, v)) return;
  const orvim::Bytes again = orvim::mls::encode(v);
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const orvim::ByteSpan in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: roundtrip<orvim::mls::FramedContent>(in); break;
    case 1: roundtrip<orvim::mls::Commit>(in); break;
    case 2: roundtrip<orvim::mls::GroupSecrets>(in); break;
    case 3: {
      orvim::ByteReader r(in);
      orvim::mls::GroupContext gc;
      if (orvim::mls::GroupContext::read(r, gc) && r.empty()) {
        const orvim::Bytes again = gc.encode();
        if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
      }
      break;
    }
    default: {
      // Sender data and content of a private message, as decrypted.
      orvim::ByteReader r(in);
      std::uint8_t type = 0;
      if (!r.read_u8(type) || type < 1 || type > 3) break;
      orvim::mls::AuthenticatedContent ac;
      const auto ct = static_cast<orvim::mls::ContentType>(type);
      if (orvim::mls::FramedContent::read_body(r, ct, ac.content)) {
        (void)orvim::mls::AuthenticatedContent::read_auth(r, ct, ac);
      }
      break;
    }
  }
  return 0;
}
