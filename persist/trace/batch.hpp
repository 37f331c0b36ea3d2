// parse_batch_envelope: the first step of trace ingest. Reads a batch body
// and applies the structural rules that hold before anything is verified or
// stored, reporting the first failure in this order:
//
//   1. the body is one BatchEnvelope (records.hpp), whitespace around it
//      only; any reading failure              -> MalformedJson (reader's text)
//   2. the batch's trace_schema_version is one of kSupportedSchemaVersions,
//      byte for byte                           -> UnsupportedSchemaVersion
//   3. `events` is not empty                   -> MissingField "events"
//   4. per event, in order:
//      a. per component, in order, no value of its `data` stands 33 or more
//         levels deep (members of `data` stand at level 1)
//                                              -> DataTooDeep 32
//      b. a trace declaring "2.7.9" has a deployment_profile
//                                              -> MissingField "deployment_profile"
//
// Only the batch's own version is checked against the list; each trace's
// version is checked when the trace is verified. Pure: nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "persist/trace/records.hpp"
#include "persist/trace/schema_error.hpp"

namespace orvim::persist::trace {

// The deepest level at which a value may stand inside component data.
inline constexpr std::uint64_t kMaxComponentDataDepth = 32;

Result<BatchEnvelope, TraceSchemaError> parse_batch_envelope(ByteSpan body);

}  // namespace orvim::persist::trace
