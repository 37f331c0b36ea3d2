/*
 * Passes a batch through a Python callable and accepts the answer only if its schema version,
 * trace level and event count are unchanged. Data goes from batch to JSON text to Python objects,
 * then back the same way, so the callable works on its own copy. `scrub` converts and compares on
 * the C++ side, while `run_callable` does the Python work under the interpreter lock. Failures
 * travel as error values with the Python exception already turned into text.
 */
#include "python/orvim_persist/scrubber_hook.hpp"

#include <string>
#include <utility>

#include "base/json.hpp"
#include "persist/trace/records.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace eng = orvim::persist::engine;
namespace trace = orvim::persist::trace;

// The escaped bytes are the UTF-8 em dash, which keeps the message the same whatever encoding the
// source is read in.
constexpr std::string_view kAlteredVersion = "scrubber altered trace_schema_version \xE2\x80\x94 rejected";
constexpr std::string_view kAlteredLevel = "scrubber altered trace_level \xE2\x80\x94 rejected";
constexpr std::string_view kAlteredCount = "scrubber altered events[] count \xE2\x80\x94 rejected";

eng::ScrubError external(std::string message) { return eng::ScrubError{eng::ScrubErrorKind::External, std::move(message)}; }

// Takes the pending Python exception (clearing it) and renders it as
// "TypeName: message" ("TypeName" alone for an empty message).
std::string take_exception_text() {
  // PyErr_Fetch hands over three owned references and clears the error. Normalizing may replace
  // these pointers, so the Refs take them only afterwards.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "unknown error (no exception set)";
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace_back = Ref::steal(tb);
  std::string text = v ? type_name(v.get()) : "BaseException";
  if (!v) return text;
  // `str()` runs Python code and can itself raise, as can the UTF-8 conversion. That second
  // exception is cleared below so that none stays pending.
  Ref s = Ref::steal(PyObject_Str(v.get()));
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (p == nullptr) {
    PyErr_Clear();
    return text + ": <unprintable>";
  }
  if (n > 0) text += ": " + std::string(p, static_cast<std::size_t>(n));
  return text;
}

// Call with the lock held and right after the failing Python call, since it consumes the pending
// exception.
eng::ScrubError step_failed(std::string_view label) { return external(std::string(label) + take_exception_text()); }

// Steps 4 to 12, with the interpreter held by the caller. Every object made
// here is owned by a Ref, so it is released on every path.
Result<trace::BatchEnvelope, eng::ScrubError> run_callable(PyObject* callable, const json::Value& value,
                                                            std::uint64_t& out_count) {
  const std::string text = json::to_compact_sorted_string(value);

  Ref json_mod = Ref::steal(PyImport_ImportModule("json"));
  if (!json_mod) return unexpected(step_failed("import json: "));

  Ref loaded;
  {
    Ref loads = Ref::steal(PyObject_GetAttrString(json_mod.get(), "loads"));
    // Each step runs only if the one before succeeded. A null falls through with its exception
    // still pending, so the single check below covers all three.
    Ref arg = loads ? Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))) : Ref();
    if (arg) loaded = Ref::steal(PyObject_CallFunctionObjArgs(loads.get(), arg.get(), nullptr));
    if (!loaded) return unexpected(step_failed("json.loads: "));
  }

  Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(callable, loaded.get(), nullptr));
  if (!answer) return unexpected(step_failed("scrubber call: "));

  constexpr std::string_view kShape = "scrubber return shape: ";
  // Tuple subclasses such as named tuples pass, but a list of two items does not. No Python
  // exception is pending here, so the message is built by hand.
  if (!PyTuple_Check(answer.get())) {
    return unexpected(external(std::string(kShape) + "TypeError: expected a tuple (batch, count), got '" +
                               type_name(answer.get()) + "'"));
  }
  const Py_ssize_t len = PyTuple_Size(answer.get());
  if (len != 2) {
    return unexpected(
        external(std::string(kShape) + "ValueError: expected a tuple of length 2, got length " + std::to_string(len)));
  }
  PyObject* scrubbed = PyTuple_GetItem(answer.get(), 0);  // borrowed from `answer`
  {
    // Accepts ints and objects with `__index__`, so True counts as 1 while 3.0 raises TypeError.
    Ref index = Ref::steal(PyNumber_Index(PyTuple_GetItem(answer.get(), 1)));
    if (!index) return unexpected(step_failed(kShape));
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    // 18446744073709551615 is both a valid count and the error marker, so only a pending exception
    // tells them apart; -1 from Python raises OverflowError.
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return unexpected(step_failed(kShape));
    out_count = count;
  }

  std::string dumped_text;
  {
    Ref dumps = Ref::steal(PyObject_GetAttrString(json_mod.get(), "dumps"));
    Ref dumped = dumps ? Ref::steal(PyObject_CallFunctionObjArgs(dumps.get(), scrubbed, nullptr)) : Ref();
    if (!dumped) return unexpected(step_failed("json.dumps: "));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(dumped.get(), &n);
    if (p == nullptr) return unexpected(step_failed("dumps extract: "));
    // The UTF-8 buffer belongs to `dumped`, so it is copied before that Ref goes out of scope.
    dumped_text.assign(p, static_cast<std::size_t>(n));
  }

  auto parsed = json::parse(dumped_text);
  if (!parsed) return unexpected(external(parsed.error().text()));
  auto batch = trace::batch_envelope_from_value(*parsed);
  if (!batch) return unexpected(external(batch.error().text()));
  return std::move(*batch);
}

}  // namespace

ScrubberHook::ScrubberHook(PyObject* callable) : callable_(callable) { Py_INCREF(callable_); }

ScrubberHook::~ScrubberHook() {
  // A thread the interpreter is ending leaves the callable be (it may not
  // take the lock again); the process is exiting anyway.
  if (!may_touch_objects()) return;
  // Ensure works whether or not this thread already holds the lock, and Release restores the
  // earlier state.
  const PyGILState_STATE st = PyGILState_Ensure();
  Py_DECREF(callable_);
  PyGILState_Release(st);
}

Result<std::uint64_t, eng::ScrubError> ScrubberHook::scrub(trace::BatchEnvelope& batch) {
  // Keep this test in step with `leaves_unchanged`, which promises the same outcome.
  if (batch.trace_level == trace::TraceLevel::Generic) return std::uint64_t{0};
  const json::Value value = trace::to_json_value(batch);

  // Filled in before the dump and parse steps, so it means something only once `scrubbed` holds a
  // batch.
  std::uint64_t count = 0;
  auto scrubbed = with_gil([&] { return run_callable(callable_, value, count); });
  if (!scrubbed) return unexpected(std::move(scrubbed.error()));
  if (scrubbed->trace_schema_version != batch.trace_schema_version) return unexpected(external(std::string(kAlteredVersion)));
  if (scrubbed->trace_level != batch.trace_level) return unexpected(external(std::string(kAlteredLevel)));
  if (scrubbed->events.size() != batch.events.size()) return unexpected(external(std::string(kAlteredCount)));
  // The caller's batch is first written here, after every check; an answer with 2 events for a
  // batch of 3 has already returned an error.
  batch = std::move(*scrubbed);
  return count;
}

}  // namespace orvim::py::persist_mod
