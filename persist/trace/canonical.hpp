// The canonical trace forms an agent signs, and their digests.
//
// A trace's signature covers no JSON text as sent but a value rebuilt from
// the parsed record; three wire generations sign three shapes (objects, so
// member order is irrelevant: the canonical writer sorts):
//
//   shape                 versions           members
//   9-field               "2.7.0"            trace_id, thought_id, task_id (null
//                                            when absent), agent_id_hash,
//                                            started_at, completed_at, trace_level,
//                                            trace_schema_version, components (A)
//   9-field with profile  "2.7.9", "3.0.0"   the same with components (B), plus
//                                            deployment_profile when present
//   2-field               "2.7.legacy"       components (C), trace_level
//
// Component forms, one object per component in the trace's order:
//   A  component_type, data, event_type, timestamp (the component's own
//      agent_id_hash left out)
//   B  A plus agent_id_hash: the component's, else the trace's
//   C  the component's record form with its blanks removed: recursively,
//      children first, every member and element that is null, "", [] or {}
//      goes, so a container left empty goes in turn; the component object
//      itself always stays, even as {}.
//
// Timestamps are the texts as received; enumerations their wire names.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "persist/trace/records.hpp"
#include "persist/verify/verify_error.hpp"

namespace orvim::persist::trace {

json::Value canonical_trace_9field(const CompleteTrace& trace);
json::Value canonical_trace_9field_with_profile(const CompleteTrace& trace);
json::Value canonical_trace_2field(const CompleteTrace& trace);

// The shape for the trace's trace_schema_version (exact match); any other
// text, the empty one included, is UnsupportedSchemaVersion carrying it.
Result<json::Value, VerifyError> canonical_trace_value(const CompleteTrace& trace);

// The 9-field and the 2-field shapes in the persistence canonical form,
// whatever the trace's version, each with the lower-case hex SHA-256 of its
// bytes: what ingest diagnostics and `debug_canonicalize` show.
struct TraceCanonicalDigests {
  std::string canonical_9field_bytes;
  std::string canonical_9field_sha256;
  std::string canonical_2field_bytes;
  std::string canonical_2field_sha256;
};
TraceCanonicalDigests trace_canonical_digests(const CompleteTrace& trace);

// The SHA-256 of `data` as 64 lower-case hex characters.
std::string sha256_hex(ByteSpan data);

}  // namespace orvim::persist::trace
