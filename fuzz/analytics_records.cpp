// Fuzz target for the analytics' record readers (DetectionEvent,
// CalibrationBundle, EdgeDetectionEvent, TraceFilter, TimeWindow, the
// deviation metric and the UUID forms): any input is refused with a message
// or read; a read record's written text reads back to a record that writes
// the same text again, and a read UUID written and read again is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "persist/analytics/records.hpp"

namespace {

namespace an = orvim::persist::analytics;

template <class R>
void round_trip(std::string_view text) {
  auto r = orvim::json::read_record<R>(text);
  if (!r) {
    if (r.error().text().empty()) std::abort();
    return;
  }
  const std::string once = orvim::json::to_compact_string(an::to_value(*r));
  auto back = orvim::json::read_record<R>(once);
  if (!back) std::abort();
  if (orvim::json::to_compact_string(an::to_value(*back)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<an::DetectionEvent>(text);
  round_trip<an::CalibrationBundle>(text);
  round_trip<an::EdgeDetectionEvent>(text);
  round_trip<an::TimeWindow>(text);
  if (auto f = orvim::json::read_record<an::TraceFilter>(text); !f && f.error().text().empty()) std::abort();
  if (auto m = an::decode_metric(text); m && an::decode_metric(an::name_of(*m)) != m) std::abort();
  if (auto u = an::parse_uuid(text)) {
    auto again = an::parse_uuid(u->text());
    if (!again || !(*again == *u)) std::abort();
  }
  return 0;
}
