// The Edge method groups of the observing, fetching and identity methods
// (see the seam in py_edge.hpp): each group comes from its own file.
#include "python/orvim_edge/handles.hpp"

namespace orvim::py::edge_mod {

void add_edge_methods_b(EdgeMethodGroup group, std::vector<PyMethodDef>& table) {
  switch (group) {
    case EdgeMethodGroup::Identity:
      add_identity_methods(table);
      break;
    case EdgeMethodGroup::Reachability:
      add_reachability_methods(table);
      break;
    case EdgeMethodGroup::Fetch:
      add_fetch_methods(table);
      break;
    case EdgeMethodGroup::Feed:
      add_feed_methods(table);
      break;
    case EdgeMethodGroup::Sas:
      add_sas_methods(table);
      break;
    case EdgeMethodGroup::Observe:
      add_observe_methods(table);
      break;
  }
}

}  // namespace orvim::py::edge_mod
