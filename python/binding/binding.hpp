// The small C++ layer between our modules and the interpreter's stable
// (limited, abi3) C interface: owned references, interpreter-lock release,
// deferred exceptions, argument binding with keyword defaults and the
// host's messages, value conversions, and the entry guard that keeps C++
// exceptions from unwinding into the interpreter.
//
// Rules every entry function follows:
//   1. It runs its wrapper inside `guard_call`: a C++ exception never leaves
//      it; a fault becomes the module's panic exception (a BaseException).
//      Only a thread exit that the interpreter starts passes (`without_gil`).
//   2. No Python object is touched while the interpreter lock is released
//      (`without_gil`); results cross back as plain values or `PyErrValue`.
//   3. Every owned reference lives in a `Ref` so early returns cannot leak.
#pragma once

#ifndef Py_LIMITED_API
#error "the binding layer targets the stable interface; define Py_LIMITED_API"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace orvim::py {

// Threads the interpreter ends. While the interpreter finalises, a thread
// that asks for its lock again (a daemon thread coming back from a blocking
// call, or one running Python code inside a callback) is ended with a thread
// exit, which glibc carries out as a forced unwind (`abi::__forced_unwind`)
// through our frames. Such a thread no longer holds the interpreter, so
// what its frames still own must be left alone while they unwind.
//   - `mark_thread_ending`: set where we see the exit start (re-taking the
//     lock in `without_gil` / `with_gil`);
//   - an exit from inside Python code is not seen there, so from the moment
//     the interpreter starts to exit (the module's exit hook) every thread
//     but the one that finalises leaves objects alone too: a leak at exit
//     instead of a release racing the finaliser.
// `may_touch_objects` tells a destructor whether it may release an object.
namespace detail {
constinit inline thread_local bool t_thread_ending = false;
constinit inline thread_local bool t_finaliser = false;
inline std::atomic<bool> g_interpreter_exiting{false};
}  // namespace detail

inline void mark_thread_ending() noexcept { detail::t_thread_ending = true; }
inline bool may_touch_objects() noexcept {
  return !detail::t_thread_ending &&
         (!detail::g_interpreter_exiting.load(std::memory_order_relaxed) || detail::t_finaliser);
}

// install_exit_hook: registers with the interpreter's `atexit` the hook that
// records the start of the exit (above). Call once per module execution,
// with the interpreter held; throws PyErrSet when the interpreter refuses.
void install_exit_hook();

// register_at_exit: registers the module-level function `def` (METH_NOARGS,
// living for the process) with the interpreter's `atexit`. With the
// interpreter held; throws PyErrSet when the interpreter refuses.
void register_at_exit(PyMethodDef& def);

// --- owned references ---------------------------------------------------

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr && may_touch_objects()) Py_DECREF(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Thrown by helpers when a Python exception is already set; the guard
// returns the error indicator unchanged.
struct PyErrSet {};

// --- deferred exceptions ------------------------------------------------

// The classes a deferred exception may name. Module classes are resolved
// through the class registry below when the exception is raised.
enum class ExcClass : std::uint8_t {
  ValueError,
  RuntimeError,
  TypeError,
  OverflowError,
  PersistError,
  NotFound,
  Conflict,
  Transient,
  Permanent,
  EngineConfigMismatch,
  EngineClosed,
  EngineUsedAcrossFork,
  LensQueryError,
};

// An exception built without the interpreter: its class and message.
struct PyErrValue {
  ExcClass cls = ExcClass::RuntimeError;
  std::string message;
  friend bool operator==(const PyErrValue&, const PyErrValue&) = default;
};

// Registered once by the module that owns the module classes; returns a
// borrowed class object for the module classes.
using ModuleClassLookup = PyObject* (*)(ExcClass);
void set_module_class_lookup(ModuleClassLookup lookup);
PyObject* class_object(ExcClass cls);  // borrowed

// raise: sets the Python exception for `e`; always returns nullptr.
PyObject* raise(const PyErrValue& e);
[[noreturn]] void throw_py(const PyErrValue& e);  // raise, then throw PyErrSet

// The panic exception of the entry guard: a BaseException subclass
// (`orvim_persist.PanicException`), so `except Exception` does not swallow a
// broken invariant.
PyObject* panic_exception();  // borrowed; created on first use
// A module that names its fault class differently (`orvim_edge.FaultException`)
// installs it once, before any entry runs; the class must derive from
// BaseException and live for the process. The binding layer is compiled into
// each module separately, so this changes only the calling module's class.
void set_panic_exception(PyObject* cls);

// --- the interpreter lock -----------------------------------------------

// without_gil runs `fn` with the interpreter lock released and re-takes it
// on every path (also when `fn` throws).
//
// Taking the lock back may end the thread: while the interpreter finalises,
// a thread that asks for it again (a daemon thread inside a blocking call)
// is ended by the interpreter with a thread exit, which glibc carries out as
// a forced unwind (`abi::__forced_unwind`) through our frames. So the lock is
// re-taken in ordinary code, never in a destructor (destructors are
// noexcept: the unwind would call std::terminate), and a forced unwind is
// always let through, never caught for good: glibc aborts the process when
// one is swallowed. Once it passes, the thread owns nothing of the
// interpreter's; `mark_thread_ending` keeps the remaining frames off it.
void retake_gil(PyThreadState* saved);
PyGILState_STATE ensure_gil();

namespace detail {
// run_then runs `fn`, then `after` (which gives back or re-takes the lock),
// also when `fn` throws; not after a thread exit, past which the thread has
// nothing to give back or take.
template <class F, class After>
decltype(auto) run_then(F&& fn, const After& after) {
  auto run = [&]() -> decltype(auto) {
    try {
      return std::forward<F>(fn)();
    } catch (const abi::__forced_unwind&) {
      mark_thread_ending();
      throw;
    } catch (...) {
      after();
      throw;
    }
  };
  if constexpr (std::is_void_v<std::invoke_result_t<F&&>>) {
    run();
    after();
  } else {
    std::invoke_result_t<F&&> result = run();
    after();
    return result;
  }
}
}  // namespace detail

template <class F>
decltype(auto) without_gil(F&& fn) {
  PyThreadState* const saved = PyEval_SaveThread();
  return detail::run_then(std::forward<F>(fn), [saved] { retake_gil(saved); });
}

// with_gil runs `fn` with the interpreter lock held, from a thread that may
// or may not hold it on entry, and gives the lock back on every path but a
// thread exit.
template <class F>
decltype(auto) with_gil(F&& fn) {
  const PyGILState_STATE st = ensure_gil();
  return detail::run_then(std::forward<F>(fn), [st] { PyGILState_Release(st); });
}

// --- entry guard ----------------------------------------------------------

// guard_call runs `fn` (returning an owned PyObject* or nullptr with the
// error set). A PyErrSet passes the set error through; running out of
// memory (std::bad_alloc, or a size beyond what a container can hold)
// becomes MemoryError, as it does in the interpreter; any other C++
// exception becomes the panic exception with the fault's text. The one
// thing let through is a thread exit (see `without_gil`): it unwinds on
// into the interpreter's frames, as the interpreter's own thread exits do.
template <class F>
PyObject* guard_call(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const PyErrSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(panic_exception(), e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(panic_exception(), "uncaught panic at ffi boundary");
    return nullptr;
  }
}

// fault_text: the payload text of the exception in flight (call inside a
// catch block): its what() text, else "(opaque panic payload)".
std::string fault_text(std::exception_ptr e);

// --- argument binding ---------------------------------------------------

// One parameter of a text signature.
struct Param {
  const char* name;
  bool required;
};

// Bound arguments: borrowed objects in signature order; nullptr when an
// optional parameter was not given.
class Args {
 public:
  explicit Args(std::vector<PyObject*> slots) noexcept : slots_(std::move(slots)) {}

  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  std::size_t size() const { return slots_.size(); }
  // present: given and not None.
  bool present(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

 private:
  std::vector<PyObject*> slots_;
};

// bind_fast: binds a fast-call argument vector (`kwnames` may be null) to
// `params`; `display` is "Engine.name()" for the messages. Throws PyErrSet
// with the host's TypeError forms.
Args bind_fast(std::string_view display, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames);
// bind_tuple: the same for a constructor's tuple and keyword dict.
Args bind_tuple(std::string_view display, std::span<const Param> params, PyObject* args, PyObject* kwargs);

// --- conversions ----------------------------------------------------------
//
// A refused value raises the exception callers of a native module expect,
// with its usual text and nothing put in front of it; the argument is named
// by the note "while processing '{param}'" (where the interpreter has
// exception notes, 3.11 on). Integers and floats are converted by the
// interpreter itself, so its refusals pass on as they are:
//
//   'str' object cannot be interpreted as an integer      (TypeError)
//   can't convert negative int to unsigned                (OverflowError)
//   int too big to convert                                (OverflowError)
//   Python int too large to convert to C long             (OverflowError)
//   must be real number, not str                          (TypeError)
//
// The other refusals are fixed texts, matched on word for word:
//
//   'int' object is not an instance of 'str'              (also 'PyBytes', 'PyBool', 'Sequence')
//   'None' is not an instance of 'str'
//   Can't extract `str` to `Vec`
//   out of range integral type conversion attempted       (ranges narrower than 64 bits)
//   embedded null byte                                    (ValueError, a file or database name)
//
// An error raised by the value's own conversion (an __index__ or __float__
// that raises, a str that cannot be encoded as UTF-8) passes unchanged,
// with the note.

std::string to_text(PyObject* o, const char* param);
std::optional<std::string> to_opt_text(PyObject* o, const char* param);
// text_view: the UTF-8 text of a str argument without a copy: a view of the
// interpreter's own UTF-8 form of `o` (the str's storage itself when it is
// ASCII). It stays valid while `o` lives, and the caller's reference to an
// argument keeps it alive for the whole call, with the interpreter released
// too (a str never changes). For the large texts: JSON arguments.
std::string_view text_view(PyObject* o, const char* param);
std::optional<std::string_view> opt_text_view(PyObject* o, const char* param);
// A str that names a file or a database: like Python's open(), one holding a
// NUL character is refused (ValueError "embedded null byte"), since the
// system would read the name only up to it and open another file.
std::string to_path_text(PyObject* o, const char* param);
std::optional<std::string> to_opt_path_text(PyObject* o, const char* param);
bool to_bool(PyObject* o, const char* param);
std::uint64_t to_u64(PyObject* o, const char* param);
std::uint32_t to_u32(PyObject* o, const char* param);
std::int64_t to_i64(PyObject* o, const char* param);
// to_u64 / to_i64 pass on the interpreter's own refusals (PyNumber_Index,
// then its unsigned long long / long conversion). to_uint / to_int: an
// integer in [0, max] / [min, max] (narrower than 64 bits); outside it
// OverflowError "out of range integral type conversion attempted".
std::uint64_t to_uint(PyObject* o, const char* param, std::uint64_t max);
std::int64_t to_int(PyObject* o, const char* param, std::int64_t min, std::int64_t max);
double to_f64(PyObject* o, const char* param);
std::optional<double> to_opt_f64(PyObject* o, const char* param);
std::string to_bytes(PyObject* o, const char* param);
std::vector<std::string> to_text_list(PyObject* o, const char* param);

// throw_argument_error: raises `exc` with `text` as its whole message and
// the note naming `param`, then throws PyErrSet. For the modules' own
// converters (tuples, pairs, members), so their refusals read like the
// ones above.
[[noreturn]] void throw_argument_error(PyObject* exc, const char* param, const std::string& text);

// Result builders; each throws PyErrSet when the interpreter refuses.
Ref new_text(std::string_view s);
Ref new_bytes(std::string_view s);
Ref new_bytes(std::span<const std::uint8_t> s);
Ref new_int(std::uint64_t v);
Ref new_int_signed(std::int64_t v);
Ref new_float(double v);
Ref new_bool(bool v);
Ref none();
Ref new_dict();
void dict_set(PyObject* dict, const char* key, Ref value);

// check: throws PyErrSet when `o` is null (the interpreter set an error).
inline PyObject* check(PyObject* o) {
  if (o == nullptr) throw PyErrSet{};
  return o;
}

// add_note attaches "while processing '{param}'" to the exception in flight,
// where the interpreter supports exception notes.
void add_processing_note(const char* param);

// type_name: the Python type name of `o` (for the conversion messages).
std::string type_name(PyObject* o);

// The level a log variable names ("error", "warn", "info", "debug",
// "trace"); nothing for any other text.
std::optional<log::Level> log_level_from_text(std::string_view text);

// Sends diagnostic events of `level` and above to
// standard error, one line each: level, target, message, then the fields as
// name=value. With a `target_prefix`, only events whose target starts with
// it are written. Replaces what was printed before.
void install_stderr_log_sink(log::Level level, std::string_view target_prefix = {});

// A module's default: also prints events of `level` and above whose target
// starts with `target_prefix` (replacing an earlier default for that
// prefix), beside the other modules' defaults. Nothing changes when a sink
// for every target was installed (the user chose what to print).
void add_stderr_log_default(log::Level level, std::string_view target_prefix);

}  // namespace orvim::py
