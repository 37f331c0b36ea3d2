// The engine's content scrubber: removes personal content from an incoming
// trace batch before it is verified and stored.
//
// The engine holds one `Scrubber` for its lifetime: the host's hook when the
// host gave one (the Python module builds it), else `NullScrubber`. Ingest
// calls `scrub` once per batch, without the interpreter lock, from whatever
// thread runs the ingest; an error fails that batch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "persist/trace/records.hpp"

namespace orvim::persist::engine {

enum class ScrubErrorKind : std::uint8_t {
  External,  // the host's scrubber failed or answered something refused
  Internal,  // the engine's own side of scrubbing failed
};

// "scrub_external", "scrub_internal".
std::string_view kind_code(ScrubErrorKind kind);

struct ScrubError {
  ScrubErrorKind kind = ScrubErrorKind::External;
  std::string message;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const ScrubError&, const ScrubError&) = default;
};

class Scrubber {
 public:
  virtual ~Scrubber() = default;
  // scrub changes `batch` in place and returns how many items it scrubbed.
  // On error `batch` is left as it was. May be called from several threads
  // at once.
  virtual Result<std::uint64_t, ScrubError> scrub(trace::BatchEnvelope& batch) = 0;
  // True when scrub(batch) would leave the batch as it is, return 0 and do
  // nothing else (no host call, no log event), so that a caller may skip
  // the call and read the batch as already scrubbed. A scrubber that cannot
  // tell answers false.
  virtual bool leaves_unchanged(const trace::BatchEnvelope& batch) const {
    (void)batch;
    return false;
  }
};

inline constexpr std::string_view kScrubLogTarget = "orvim_persist::scrub";
inline constexpr std::string_view kNullScrubberWarning =
    "NullScrubber used at non-GENERIC trace level \xE2\x80\x94 content not scrubbed; wire a real Scrubber impl in "
    "production";

// Changes nothing and returns 0. A batch above the generic level is content
// that should have been scrubbed, so it first emits a WARN event
// (kScrubLogTarget, kNullScrubberWarning, field `trace_level`).
class NullScrubber final : public Scrubber {
 public:
  Result<std::uint64_t, ScrubError> scrub(trace::BatchEnvelope& batch) override;
  bool leaves_unchanged(const trace::BatchEnvelope& batch) const override {
    return batch.trace_level == trace::TraceLevel::Generic;
  }
};

}  // namespace orvim::persist::engine
