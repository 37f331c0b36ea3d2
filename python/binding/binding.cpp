// The binding layer's conversions, argument binding and exception helpers.
// Messages of the binding errors follow the interpreter's own forms for
// functions with positional-or-keyword parameters.
#include "python/binding/binding.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/log_stderr.hpp"

namespace orvim::py {
namespace {

// Carries arguments, results and errors between C++ and the Python interpreter. bind_fast and
// bind_tuple sort a call's arguments into one slot per parameter, the to_* converters turn such
// objects into C++ values, and the new_* helpers build objects to return. A failed binding or
// conversion leaves a Python exception pending and throws PyErrSet, while raise returns null
// instead. A null slot means an argument that was not passed, and the optional converters treat it
// like None. Code that touches Python objects needs the GIL, which retake_gil and ensure_gil
// obtain.
ModuleClassLookup g_lookup = nullptr;

std::string fmt_quoted_names(const std::vector<std::string>& names) {
  // Like the interpreter: 'a', 'b' and 'c'  /  'a' and 'b'  /  'a'
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator depends on the place and the total: two names give 'a' and 'b', while three
    // take ", " before the second and ", and " before the last.
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Does not return, so callers such as check_positional_count need no return after it.
[[noreturn]] void type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw PyErrSet{};
}

// The view points into the UTF-8 form cached in the string object and is valid as long as that
// object lives. A failure here gets no processing note, unlike in text_item.
std::string_view utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw PyErrSet{};
  return {p, static_cast<std::size_t>(n)};
}

// Runs after positional and keyword arguments are placed. All missing names are collected first,
// so one error lists them together; optional parameters that were not passed stay null.
Args finish_binding(std::string_view display, std::span<const Param> params, std::vector<PyObject*> slots) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].required && slots[i] == nullptr) missing.emplace_back(params[i].name);
  if (!missing.empty()) {
    type_error(std::string(display) + " missing " + std::to_string(missing.size()) + " required positional " +
               (missing.size() == 1 ? "argument" : "arguments") + ": " + fmt_quoted_names(missing));
  }
  return Args(std::move(slots));
}

void check_positional_count(std::string_view display, std::span<const Param> params, std::size_t nargs) {
  // Besides wording the error, this bound protects the callers: they copy `nargs` pointers into a
  // vector of params.size() slots without a further check.
  if (nargs <= params.size()) return;
  std::size_t required = 0;
  for (const auto& p : params) required += p.required ? 1 : 0;
  const std::string given = std::to_string(nargs) + (nargs == 1 ? " was" : " were");
  if (required == params.size()) {
    type_error(std::string(display) + " takes " + std::to_string(params.size()) + " positional arguments but " +
               given + " given");
  }
  // With one required parameter out of three and four arguments this reads "takes from 1 to 3
  // positional arguments but 4 were given".
  type_error(std::string(display) + " takes from " + std::to_string(required) + " to " +
             std::to_string(params.size()) + " positional arguments but " + given + " given");
}

void bind_keyword(std::string_view display, std::span<const Param> params, std::vector<PyObject*>& slots,
                  PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) type_error(std::string(display) + " keywords must be strings");
  const std::string_view k = utf8_of(key);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (k == params[i].name) {
      // The slot may have been filled by position or by an earlier keyword. An explicit None is a
      // non-null pointer, so it counts as given.
      if (slots[i] != nullptr)
        type_error(std::string(display) + " got multiple values for argument '" + std::string(k) + "'");
      slots[i] = value;
      return;
    }
  }
  type_error(std::string(display) + " got an unexpected keyword argument '" + std::string(k) + "'");
}

// A refusal of the binding's own: `text` is the whole message (the fixed
// texts callers match on word for word) and the note names the argument.
[[noreturn]] void raise_with_note(PyObject* exc, const char* param, const std::string& text) {
  PyErr_SetString(exc, text.c_str());
  // Must follow PyErr_SetString, because the note is attached to the exception that is pending.
  add_processing_note(param);
  throw PyErrSet{};
}

// The value's own conversion failed (its __index__ raised, a lone surrogate):
// that error stands, with the note.
[[noreturn]] void pass_on(const char* param) {
  // Expects an exception to be pending already and sets none itself.
  add_processing_note(param);
  throw PyErrSet{};
}

// The instance refusal of text, bytes, bool and sequence arguments, also
// for an item of a list argument.
[[noreturn]] void not_instance(PyObject* o, const char* want, const char* param) {
  // An argument that was not passed is reported as None, which also keeps the null pointer away
  // from type_name.
  if (o == nullptr || o == Py_None)
    raise_with_note(PyExc_TypeError, param, std::string("'None' is not an instance of '") + want + "'");
  raise_with_note(PyExc_TypeError, param, "'" + type_name(o) + "' object is not an instance of '" + want + "'");
}

// The integer form of an argument (a new reference): int and anything with
// __index__. The rest is refused by the interpreter itself ("'str' object
// cannot be interpreted as an integer"), and that error is passed on.
Ref index_of(PyObject* o, const char* param) {
  // None stands in for a null argument, so the caller gets the interpreter's ordinary TypeError
  // for None.
  Ref idx = Ref::steal(PyNumber_Index(o != nullptr ? o : Py_None));
  if (!idx) pass_on(param);
  return idx;
}

// The integer value of an argument as a long long; `overflow` is -1 or +1
// (and the result meaningless) when it lies beyond that range.
long long as_long_long(PyObject* idx, const char* param, int& overflow) {
  overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  // -1 is both a real value and the error mark, so the pending exception decides. Overflow sets no
  // exception; the caller has to look at `overflow` before using the result.
  if (v == -1 && overflow == 0 && PyErr_Occurred()) pass_on(param);
  return v;
}

// The ranges narrower than 64 bits have no refusal of the interpreter's
// own to borrow, so they share this fixed text.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Accepts str and its subclasses. The view borrows the object's cached UTF-8 form, so it must not
// outlive `o`.
std::string_view text_item(PyObject* o, const char* param) {
  if (o == nullptr || !PyUnicode_Check(o)) not_instance(o, "str", param);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) pass_on(param);
  return {p, static_cast<std::size_t>(n)};
}

}  // namespace

// Taking the GIL while the interpreter shuts down can end the calling thread, which glibc carries
// out as a forced unwind through these frames. The thread is marked before the rethrow, so
// destructors further up run with the mark set. The rethrow is required: glibc aborts the process
// if a forced unwind is swallowed.
void retake_gil(PyThreadState* saved) {
  try {
    PyEval_RestoreThread(saved);
  } catch (const abi::__forced_unwind&) {
    mark_thread_ending();
    throw;
  }
}

// Handles a thread ended during the wait as retake_gil does. The returned state has to go back to
// PyGILState_Release on the same thread.
PyGILState_STATE ensure_gil() {
  try {
    return PyGILState_Ensure();
  } catch (const abi::__forced_unwind&) {
    mark_thread_ending();
    throw;
  }
}

namespace {
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  detail::t_finaliser = true;
  // Relaxed order makes the flag itself atomic but orders no other memory, so a reader must not
  // conclude from it that other writes are visible.
  detail::g_interpreter_exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}
PyMethodDef kExitHookDef = {"_orvim_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};
}  // namespace

// The function object keeps a pointer to `def` rather than a copy, so `def` must outlive it;
// kExitHookDef does, having static storage. atexit holds its own reference to the hook, and the
// local ones can go.
void register_at_exit(PyMethodDef& def) {
  Ref atexit = Ref::steal(check(PyImport_ImportModule("atexit")));
  Ref hook = Ref::steal(check(PyCFunction_NewEx(&def, nullptr, nullptr)));
  Ref r = Ref::steal(check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
}

void install_exit_hook() {
  // A new interpreter after a finalised one starts afresh.
  detail::g_interpreter_exiting.store(false, std::memory_order_relaxed);
  register_at_exit(kExitHookDef);
}

// Null is allowed: class_object then falls back to RuntimeError for the classes it does not map
// itself.
void set_module_class_lookup(ModuleClassLookup lookup) { g_lookup = lookup; }

PyObject* class_object(ExcClass cls) {
  switch (cls) {
    case ExcClass::ValueError: return PyExc_ValueError;
    case ExcClass::RuntimeError: return PyExc_RuntimeError;
    case ExcClass::TypeError: return PyExc_TypeError;
    case ExcClass::OverflowError: return PyExc_OverflowError;
    default: break;
  }
  // Classes without a built-in counterpart come from the registered lookup. A missing lookup or a
  // null answer gives RuntimeError, so the result is not null.
  PyObject* o = g_lookup ? g_lookup(cls) : nullptr;
  return o ? o : PyExc_RuntimeError;
}

// The null result lets a function called by the interpreter set the error and leave in one
// statement, as in `return raise(e)`.
PyObject* raise(const PyErrValue& e) {
  PyObject* cls = class_object(e.cls);
  Ref msg = Ref::steal(PyUnicode_FromStringAndSize(e.message.data(), static_cast<Py_ssize_t>(e.message.size())));
  // If the text cannot be built, for example because it is not valid UTF-8, the interpreter's own
  // error is pending and stands in place of the requested one.
  if (!msg) return nullptr;
  PyErr_SetObject(cls, msg.get());
  return nullptr;
}

void throw_py(const PyErrValue& e) {
  raise(e);
  throw PyErrSet{};
}

namespace {
PyObject* g_panic_class = nullptr;  // lives for the process, like the other classes
}  // namespace

// The pointer is stored without adding a reference, so the class must be kept alive elsewhere.
// Setting it before the first panic_exception call avoids creating the default class.
void set_panic_exception(PyObject* cls) { g_panic_class = cls; }

PyObject* panic_exception() {
  if (g_panic_class == nullptr) {
    // Deriving from BaseException keeps a plain `except Exception` from catching it.
    g_panic_class = PyErr_NewException("orvim_persist.PanicException", PyExc_BaseException, nullptr);
  }
  // After a failed creation the global is still null, so this call answers SystemError and the
  // next one tries again.
  return g_panic_class != nullptr ? g_panic_class : PyExc_SystemError;
}

// An exception_ptr can be inspected only by rethrowing it. A null pointer, or an exception not
// derived from std::exception, ends at the fixed text.
std::string fault_text(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "(opaque panic payload)";
}

void throw_argument_error(PyObject* exc, const char* param, const std::string& text) {
  raise_with_note(exc, param, text);
}

// `args` holds the positional values followed by the keyword values in the order of `kwnames`. For
// f(1, b=2), nargs is 1 and the value of b is args[1 + 0]. `nargs` must be the plain count,
// without the vectorcall offset flag.
Args bind_fast(std::string_view display, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  check_positional_count(display, params, static_cast<std::size_t>(nargs));
  std::vector<PyObject*> slots(params.size(), nullptr);
  // Positional values go in before the keywords, so that bind_keyword can see a parameter given
  // both ways.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nk = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < nk; ++i) bind_keyword(display, params, slots, PyTuple_GetItem(kwnames, i), args[nargs + i]);
  }
  return finish_binding(display, params, std::move(slots));
}

// The tuple and dict form of bind_fast; either pointer may be null, meaning none of that sort. The
// slots receive borrowed references, so `args` and `kwargs` must stay alive while the slots are
// used.
Args bind_tuple(std::string_view display, std::span<const Param> params, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  check_positional_count(display, params, static_cast<std::size_t>(nargs));
  std::vector<PyObject*> slots(params.size(), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(kwargs, &pos, &k, &v)) bind_keyword(display, params, slots, k, v);
  }
  return finish_binding(display, params, std::move(slots));
}

// Reads `__name__` rather than the C-level type name, which may carry a module prefix. It does not
// raise a Python error: a failed lookup is cleared and gives "object". That clearing would also
// drop an error already pending, so call it before setting one.
std::string type_name(PyObject* o) {
  Ref t = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  Ref name = Ref::steal(PyObject_GetAttrString(t.get(), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

void add_processing_note(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Takes the pending exception out of the interpreter, since the attribute lookup and the method
  // call below should not run with an error set.
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value may still be a bare message instead of an exception object; normalizing
  // creates the object that add_note needs.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
    if (note) {
      Ref r = Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
      // The note is a courtesy: a failure to add it is dropped so that the original error
      // survives.
      if (!r) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
  }
  // Gives the three references back and makes the original exception pending again, with or
  // without the note.
  PyErr_Restore(type, value, tb);
}

std::string_view text_view(PyObject* o, const char* param) { return text_item(o, param); }

// Copies the text, so unlike the result of text_view it may outlive the Python object.
std::string to_text(PyObject* o, const char* param) { return std::string(text_view(o, param)); }

std::optional<std::string_view> opt_text_view(PyObject* o, const char* param) {
  // Tested before the conversion because text_view refuses None.
  if (o == nullptr || o == Py_None) return std::nullopt;
  return text_view(o, param);
}

std::optional<std::string> to_opt_text(PyObject* o, const char* param) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_text(o, param);
}

std::string to_path_text(PyObject* o, const char* param) {
  std::string s = to_text(o, param);
  // C file functions stop at the first null byte, so "a\0b" would otherwise name the file "a".
  if (s.find('\0') != std::string::npos) raise_with_note(PyExc_ValueError, param, "embedded null byte");
  return s;
}

std::optional<std::string> to_opt_path_text(PyObject* o, const char* param) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_path_text(o, param);
}

bool to_bool(PyObject* o, const char* param) {
  // True and False are single objects and bool cannot be subclassed, so comparing pointers covers
  // Python's own booleans. The integers 0 and 1 are refused.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (o == nullptr) not_instance(o, "PyBool", param);
  // numpy.bool_ goes through its own truth conversion; any other type is refused.
  const std::string tn = type_name(o);
  if (tn == "bool_" || tn == "bool") {
    Ref mod = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
    // The type's name alone is not enough: a class called "bool" from another module goes on to
    // the refusal below.
    if (mod && PyUnicode_Check(mod.get()) && PyUnicode_CompareWithASCIIString(mod.get(), "numpy") == 0) {
      if (!PyObject_HasAttrString(o, "__bool__"))
        raise_with_note(PyExc_TypeError, param, "object of type '" + tn + "' does not define a '__bool__' conversion");
      const int t = PyObject_IsTrue(o);
      if (t < 0) pass_on(param);
      return t == 1;
    }
    // A failed `__module__` lookup leaves its own error pending; it is cleared before the refusal
    // is raised.
    PyErr_Clear();
  }
  not_instance(o, "PyBool", param);
}

std::uint64_t to_u64(PyObject* o, const char* param) {
  const Ref idx = index_of(o, param);
  // The interpreter's own refusals: "can't convert negative int to
  // unsigned", "int too big to convert".
  const unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
  // The error mark equals the largest valid value, 18446744073709551615, so that number passes
  // when no exception is pending.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) pass_on(param);
  return u;
}

std::uint64_t to_uint(PyObject* o, const char* param, std::uint64_t max) {
  const Ref idx = index_of(o, param);
  int overflow = 0;
  const long long v = as_long_long(idx.get(), param, overflow);
  // The sign is tested before the cast, which would turn -1 into a huge number. With max 255, 255
  // passes while 256 and -1 are refused. As the value passes through a long long, nothing above
  // 2^63 - 1 is accepted, even with a larger `max`.
  if (overflow != 0 || v < 0 || static_cast<std::uint64_t>(v) > max)
    raise_with_note(PyExc_OverflowError, param, kOutOfRange);
  return static_cast<std::uint64_t>(v);
}

std::uint32_t to_u32(PyObject* o, const char* param) {
  // The limit of 4294967295 makes the narrowing cast lossless.
  return static_cast<std::uint32_t>(to_uint(o, param, std::numeric_limits<std::uint32_t>::max()));
}

// Both bounds are inclusive. Values beyond a long long and values outside the bounds raise the
// same OverflowError.
std::int64_t to_int(PyObject* o, const char* param, std::int64_t min, std::int64_t max) {
  const Ref idx = index_of(o, param);
  int overflow = 0;
  const long long v = as_long_long(idx.get(), param, overflow);
  if (overflow != 0 || v < min || v > max) raise_with_note(PyExc_OverflowError, param, kOutOfRange);
  return v;
}

std::int64_t to_i64(PyObject* o, const char* param) {
  const Ref idx = index_of(o, param);
  // Where a C long is 64 bits wide the interpreter's long conversion is the
  // one whose refusal callers know ("Python int too large to convert to C
  // long"); elsewhere only long long holds the range.
  if constexpr (sizeof(long) == sizeof(std::int64_t)) {
    const long v = PyLong_AsLong(idx.get());
    if (v == -1 && PyErr_Occurred()) pass_on(param);
    return v;
  } else {
    const long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) pass_on(param);
    return v;
  }
}

double to_f64(PyObject* o, const char* param) {
  // The interpreter decides what is a float (float, __float__, __index__)
  // and words its refusals ("must be real number, not str", "int too large
  // to convert to float").
  const double v = PyFloat_AsDouble(o != nullptr ? o : Py_None);
  // A genuine -1.0 passes because no exception is pending; NaN and the infinities pass as well.
  if (v == -1.0 && PyErr_Occurred()) pass_on(param);
  return v;
}

std::optional<double> to_opt_f64(PyObject* o, const char* param) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_f64(o, param);
}

std::string to_bytes(PyObject* o, const char* param) {
  // Takes bytes and its subclasses; a bytearray is refused.
  if (o == nullptr || !PyBytes_Check(o)) not_instance(o, "PyBytes", param);
  char* p = nullptr;
  Py_ssize_t n = 0;
  // Because the length is asked for, null bytes inside the data are accepted and copied.
  if (PyBytes_AsStringAndSize(o, &p, &n) != 0) pass_on(param);
  return std::string(p, static_cast<std::size_t>(n));
}

std::vector<std::string> to_text_list(PyObject* o, const char* param) {
  // A str is itself a sequence, so without this test "ab" would become the list "a", "b".
  if (o != nullptr && PyUnicode_Check(o))
    raise_with_note(PyExc_TypeError, param, "Can't extract `str` to `Vec`");
  if (o == nullptr || !PySequence_Check(o)) not_instance(o, "Sequence", param);
  // The size is read once. If the sequence shrinks during the loop, fetching an item fails and
  // that error is passed on.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) pass_on(param);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) pass_on(param);
    // The text is copied at once because the view depends on `item`, whose reference is released
    // at the end of each pass.
    out.emplace_back(text_item(item.get(), param));
  }
  return out;
}

// The text must be valid UTF-8; new_bytes takes arbitrary bytes.
Ref new_text(std::string_view s) {
  return Ref::steal(check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}
Ref new_bytes(std::string_view s) {
  return Ref::steal(check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}
Ref new_bytes(std::span<const std::uint8_t> s) {
  return Ref::steal(
      check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data()), static_cast<Py_ssize_t>(s.size()))));
}
Ref new_int(std::uint64_t v) { return Ref::steal(check(PyLong_FromUnsignedLongLong(v))); }
Ref new_int_signed(std::int64_t v) { return Ref::steal(check(PyLong_FromLongLong(v))); }
Ref new_float(double v) { return Ref::steal(check(PyFloat_FromDouble(v))); }
// True and False are existing objects and no new reference is handed over, hence borrow where the
// other helpers steal.
Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }
Ref new_dict() { return Ref::steal(check(PyDict_New())); }
void dict_set(PyObject* dict, const char* key, Ref value) {
  // The dict takes its own reference and `value` releases its own on return. Setting a key again
  // replaces the earlier value.
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw PyErrSet{};
}

// The match is exact and lower case: "INFO" and "warning" give no level, and the caller decides
// what follows.
std::optional<log::Level> log_level_from_text(std::string_view text) {
  if (text == "error") return log::Level::Error;
  if (text == "warn") return log::Level::Warn;
  if (text == "info") return log::Level::Info;
  if (text == "debug") return log::Level::Debug;
  if (text == "trace") return log::Level::Trace;
  return std::nullopt;
}

void install_stderr_log_sink(log::Level level, std::string_view target_prefix) {
  log::stderr_sink_replace(level, target_prefix);
}

void add_stderr_log_default(log::Level level, std::string_view target_prefix) {
  log::stderr_sink_add_default(level, target_prefix);
}

}  // namespace orvim::py
