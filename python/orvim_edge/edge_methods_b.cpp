// The Edge method groups of the observing, fetching and identity methods
// (see the seam in py_edge.hpp). None is built in this file yet: each group
// adds nothing, so the class offers the sending, handler and lifecycle
// methods only until those method files replace this one.
#include "python/orvim_edge/py_edge.hpp"

namespace orvim::py::edge_mod {

void add_edge_methods_b(EdgeMethodGroup group, std::vector<PyMethodDef>& table) {
  (void)group;
  (void)table;
}

}  // namespace orvim::py::edge_mod
