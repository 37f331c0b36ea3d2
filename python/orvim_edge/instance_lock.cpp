// The start-up guard of `init_edge_runtime` (see instance_lock.hpp).
#include "python/orvim_edge/instance_lock.hpp"

#include "edge/core/instance_lock.hpp"
#include "python/orvim_edge/edge_module.hpp"

namespace orvim::py::edge_mod {

std::shared_ptr<void> guard_edge_instance(const HandOff& h, const std::string& identity_path,
                                          const std::string& key_id, bool shared_instance) {
  edge::EdgeInstanceRequest request;
  request.identity_path = identity_path;
  request.key_id = key_id;
  request.shared_instance = shared_instance;
  request.backend = h.backend();
  // The lambda works only on the already filled C++ request, since Python objects must not be used
  // while the interpreter is released; a refusal is raised after it returns.
  auto guard = without_gil([&] { return edge::take_edge_instance_guard(request); });
  if (!guard) throw_py({ExcClass::RuntimeError, guard.error().message});
  // Converting to shared_ptr<void> hides the type but keeps the deleter, so dropping the last copy
  // still destroys a real EdgeInstanceGuard.
  return std::shared_ptr<edge::EdgeInstanceGuard>(std::move(*guard));
}

}  // namespace orvim::py::edge_mod
