// The host's trace scrubber: a `Scrubber` whose work is done by the Python
// callable given to `Engine(scrubber=...)`.
//
// The callable receives the batch as the plain structure `json.loads` makes
// of the batch's JSON form and must return a 2-tuple (scrubbed batch, count
// of scrubbed items as a non-negative integer that fits 64 bits). The
// answer goes back through `json.dumps` and is read as a batch; one that
// changes the schema version, the trace level or the number of events is
// refused. Everything else (event contents, timestamps, metadata, event
// order) is the scrubber's to change.
//
// Contract of `scrub`, the steps in order (texts exact; "{}" holds the
// Python exception raised at that step as "TypeName: message"):
//   1. generic trace level: return 0, callable not called, batch unchanged
//   2. batch -> JSON value                (no interpreter needed)
//   3. take the interpreter lock, held to the end of the call
//   4. value -> text, keys sorted, compact
//   5. import json                        "import json: {}"
//   6. json.loads(text)                   "json.loads: {}"
//   7. callable(loaded)                   "scrubber call: {}"
//   8. answer is a 2-tuple, item 1 an index that fits u64
//                                         "scrubber return shape: {}"
//   9. json.dumps(item 0)                 "json.dumps: {}"
//  10. the dumped str as UTF-8            "dumps extract: {}"
//  11. text -> JSON value -> BatchEnvelope  the reader's message
//  12. schema version, trace level, event count compared in that order:
//        "scrubber altered trace_schema_version — rejected"
//        "scrubber altered trace_level — rejected"
//        "scrubber altered events[] count — rejected"
//  13. replace the batch, return the count
// Invariants: every failure leaves the batch unchanged, leaves no Python
// exception pending, releases every object it made, and gives back the
// interpreter lock. Errors are ScrubErrorKind::External.
//
// Threads: called without the interpreter lock from any thread (ingest runs
// released); calls from several threads are serialised by the lock.
#pragma once

#include "persist/engine/scrubber.hpp"
#include "python/binding/binding.hpp"

namespace orvim::py::persist_mod {

class ScrubberHook final : public persist::engine::Scrubber {
 public:
  // Takes a strong reference to `callable` (call with the interpreter held).
  explicit ScrubberHook(PyObject* callable);
  // Releases the callable, taking the interpreter lock for it, so the last
  // holder may be any thread.
  ~ScrubberHook() override;
  ScrubberHook(const ScrubberHook&) = delete;
  ScrubberHook& operator=(const ScrubberHook&) = delete;

  Result<std::uint64_t, persist::engine::ScrubError> scrub(persist::trace::BatchEnvelope& batch) override;
  // A generic batch is returned as it is, the callable not called (step 1).
  bool leaves_unchanged(const persist::trace::BatchEnvelope& batch) const override {
    return batch.trace_level == persist::trace::TraceLevel::Generic;
  }

 private:
  PyObject* callable_;  // strong reference
};

}  // namespace orvim::py::persist_mod
