// Fuzz target: the announce attestation and testimonial witness readers. A
// record that reads writes a text that reads back to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edge/core/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::edge;
  if (auto a = AnnounceAttestation::from_json(orvim::ByteSpan(data, size))) {
    const std::string text = a->to_json();
    auto again = AnnounceAttestation::from_json(orvim::as_bytes(text));
    if (!again || !(*again == *a)) std::abort();
  }
  if (auto w = TestimonialWitness::from_json(std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::string text;
    w->write_json(text);
    auto again = TestimonialWitness::from_json(text);
    if (!again) std::abort();
    std::string twice;
    again->write_json(twice);
    if (twice != text) std::abort();
  }
  return 0;
}
