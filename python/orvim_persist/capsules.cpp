// The executor table handed out in "orvim_persist::executor_capsule_v1".
// Its functions live in this library and forward to the engine runtime's own
// spawn and drop, so a consumer built against other runtime code still
// lands its tasks on this library's runtime.
#include <atomic>

#include "python/orvim_persist/capsules.hpp"

namespace orvim::py::persist_mod {
namespace {

std::atomic<const persist::engine::AsyncExecutorVTable*> g_core{nullptr};

extern "C" void executor_spawn(void* data, void* task) {
  g_core.load(std::memory_order_acquire)->spawn(data, static_cast<persist::engine::ExecutorTask*>(task));
}
extern "C" void executor_drop(void* data) { g_core.load(std::memory_order_acquire)->drop(data); }

constexpr AsyncExecutorVtableV1 kVtable{kAsyncExecutorAbiVersion, executor_spawn, executor_drop};

}  // namespace

const AsyncExecutorVtableV1* executor_vtable_for(const persist::engine::AsyncExecutorVTable* core) {
  // The engine has one static table; remember it for the forwarders.
  g_core.store(core, std::memory_order_release);
  return &kVtable;
}

}  // namespace orvim::py::persist_mod
