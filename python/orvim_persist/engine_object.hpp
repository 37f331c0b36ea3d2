// The Python `Engine` object and the machinery its methods share.
//
// An `Engine` object owns one `EngineState`: a core engine handle and a
// shared reference to the binding-side state of that engine (`BindingCell`:
// consumer substrates, change-feed subscriptions, scrubber, directory),
// which every handle of one engine shares. The binding cell of the
// process's current engine is remembered next to a core handle on it
// (`current_binding_cell`), so a construction that attaches to the engine
// gets the same registries.
//
// Adding a method is one entry in the method table of engine.cpp: a struct
// with `name`, `doc` (text signature first), `params`, `guarded` and a
// static `call`, listed through `method<M>()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/scrubber.hpp"
#include "persist/federation/directory.hpp"
#include "python/binding/binding.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {

struct ConsumerEntry {
  std::vector<std::string> substrates;
  UtcTime registered_at;
};

// Binding-side state of one engine, shared by its handles. Holds Python
// references (callbacks, scrubber): destroy with the interpreter held.
struct BindingCell {
  std::mutex mu;                                  // guards the registries below
  std::map<std::string, ConsumerEntry> consumers;  // name -> entry
  std::uint64_t next_subscription_id = 0;
  std::map<std::uint64_t, std::pair<std::string, Ref>> subscriptions;
  // The engine's scrubber for its whole life: the host's hook when the
  // constructor got a `scrubber`, else the built-in NullScrubber. Ingest
  // takes a shared reference and calls it without the interpreter.
  std::shared_ptr<persist::engine::Scrubber> scrubber;
  std::once_flag directory_once;
  std::shared_ptr<persist::federation::FederationDirectory> directory;
};

struct EngineState {
  persist::engine::Engine engine;
  std::shared_ptr<BindingCell> cell;
};

struct EngineObject {
  PyObject_HEAD
  EngineState* state;
};

// The once-per-process type object (borrowed); created by `engine_type()`.
PyObject* engine_type();

// check_open: the closed and fork checks; raises EngineClosed /
// EngineUsedAcrossFork.
void check_open(const EngineState& s);

// directory_of: the engine's federation directory (one per engine).
std::shared_ptr<persist::federation::FederationDirectory> directory_of(EngineState& s);

// reset_engine_impl: the module function's body.
PyObject* reset_engine_entry(PyObject*, PyObject*);

}  // namespace orvim::py::persist_mod
