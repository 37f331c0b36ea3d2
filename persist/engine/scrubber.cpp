/*
 * Maps a scrub failure's kind to its text code, and gives the fallback scrubber that warns about
 * any batch not at the generic level, then reports zero items.
 */
#include "persist/engine/scrubber.hpp"

#include "base/log.hpp"

namespace orvim::persist::engine {

std::string_view kind_code(ScrubErrorKind kind) {
  return kind == ScrubErrorKind::Internal ? "scrub_internal" : "scrub_external";
}

Result<std::uint64_t, ScrubError> NullScrubber::scrub(trace::BatchEnvelope& batch) {
  if (batch.trace_level != trace::TraceLevel::Generic) {
    ORVIM_LOG(Warn, kScrubLogTarget, kNullScrubberWarning, field("trace_level", trace::as_str(batch.trace_level)));
  }
  return std::uint64_t{0};
}

}  // namespace orvim::persist::engine
