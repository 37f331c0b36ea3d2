#include "python/orvim_persist/engine_methods.hpp"

namespace orvim::py::persist_mod {

void add_diagnostic_methods(std::vector<PyMethodDef>& /*t*/) {}

}  // namespace orvim::py::persist_mod
