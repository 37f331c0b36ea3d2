#include "python/orvim_edge/exit_stops.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "python/binding/binding.hpp"

namespace orvim::py::edge_mod {
namespace {

struct ExitStops {
  std::mutex mu;
  std::vector<std::pair<const void*, std::function<void()>>> stops;  // in the order listed
};

// Never destroyed: the C runtime's exit handlers use it while static objects go.
ExitStops& exit_stops() {
  static auto* stops = new ExitStops;
  return *stops;
}

// Runs and unlists every stop. The mutex is held throughout, so an object
// dropped meanwhile on another thread waits in `remove_exit_stop` until its
// stop has run.
void run_exit_stops() {
  ExitStops& s = exit_stops();
  std::lock_guard lock(s.mu);
  while (!s.stops.empty()) {
    auto stop = std::move(s.stops.back().second);
    s.stops.pop_back();
    stop();
  }
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  without_gil([] { run_exit_stops(); });
  Py_RETURN_NONE;
}
PyMethodDef kExitStopsDef = {"_orvim_edge_stop_at_exit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

void add_exit_stop(const void* key, std::function<void()> stop) {
  // Also from the C runtime's exit handlers, whether or not the caller of
  // exit() holds the interpreter: no stop asks for it.
  static std::once_flag c_exit_hook;
  std::call_once(c_exit_hook, [] { std::atexit(run_exit_stops); });
  ExitStops& s = exit_stops();
  std::lock_guard lock(s.mu);
  s.stops.emplace_back(key, std::move(stop));
}

void remove_exit_stop(const void* key) {
  ExitStops& s = exit_stops();
  std::lock_guard lock(s.mu);
  std::erase_if(s.stops, [key](const auto& entry) { return entry.first == key; });
}

void install_exit_stops() { register_at_exit(kExitStopsDef); }

}  // namespace orvim::py::edge_mod
