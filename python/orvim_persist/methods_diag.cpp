// Trace diagnostics: the canonical trace forms of a raw batch.
#include <string>
#include <utility>

#include "base/codec.hpp"
#include "persist/trace/batch.hpp"
#include "persist/trace/canonical.hpp"
#include "python/orvim_persist/engine_methods.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace trace = orvim::persist::trace;

// The batch of `body`, or ValueError with the batch parser's message alone.
trace::BatchEnvelope parse_batch_arg(const std::string& body) {
  // The parser's message is passed on without a prefix, so the ValueError text is exactly what the
  // batch parser said.
  auto batch = trace::parse_batch_envelope(as_bytes(body));
  if (!batch) throw_py({ExcClass::ValueError, batch.error().message()});
  // `batch` is the result wrapper here, so without the move this return would copy the whole
  // envelope with its traces.
  return std::move(*batch);
}

// Parses the body once, then recomputes both canonical forms for each event and copies them into
// plain Python values. No directory or store is touched; `s` serves only the open check.
struct DebugCanonicalize {
  static constexpr const char* name = "debug_canonicalize";
  static constexpr const char* doc =
      "debug_canonicalize($self, body)\n--\n\nFor each trace of a raw batch body, in batch order, a dict with "
      "trace_id, signature_key_id, signature and both canonical trace forms (9-field and 2-field) as SHA-256 hex, "
      "base64 bytes and byte length. Verifies, stores and counts nothing.";
  static constexpr Param params[] = {{"body", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string body = to_bytes(a[0], "body");
    check_open(s);
    // The whole body is parsed before a list exists, so a malformed batch raises and no partial
    // result is returned.
    const trace::BatchEnvelope batch = parse_batch_arg(body);
    Ref list = Ref::steal(check(PyList_New(0)));
    for (const auto& event : batch.events) {
      const trace::CompleteTrace& t = event.trace;
      const trace::TraceCanonicalDigests d = trace::trace_canonical_digests(t);
      Ref dict = new_dict();
      dict_set(dict.get(), "trace_id", new_text(t.trace_id));
      dict_set(dict.get(), "signature_key_id", new_text(t.signature_key_id));
      dict_set(dict.get(), "signature", new_text(t.signature));
      dict_set(dict.get(), "canonical_9field_sha256", new_text(d.canonical_9field_sha256));
      // Base64 carries the exact canonical bytes as text. The length entry below counts the raw
      // bytes, not this text: 3 raw bytes give 4 base64 characters but a length of 3.
      dict_set(dict.get(), "canonical_9field_b64", new_text(base64_encode(as_bytes(d.canonical_9field_bytes))));
      dict_set(dict.get(), "canonical_9field_bytes_len", new_int(d.canonical_9field_bytes.size()));
      dict_set(dict.get(), "canonical_2field_sha256", new_text(d.canonical_2field_sha256));
      dict_set(dict.get(), "canonical_2field_b64", new_text(base64_encode(as_bytes(d.canonical_2field_bytes))));
      dict_set(dict.get(), "canonical_2field_bytes_len", new_int(d.canonical_2field_bytes.size()));
      // PyList_Append takes its own reference, so `dict` still releases its own at the end of the
      // pass. On failure the Python error is already set, which is why the exception thrown here
      // carries no message.
      if (PyList_Append(list.get(), dict.get()) != 0) throw PyErrSet{};
    }
    return list;
  }
};

}  // namespace

void add_diagnostic_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<DebugCanonicalize>());
}

}  // namespace orvim::py::persist_mod
