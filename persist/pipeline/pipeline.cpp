// Display texts of the stage pipeline's errors.
#include "persist/pipeline/pipeline.hpp"

namespace orvim::persist::pipeline {

// Internal leaves the stage out, since its factory never sets one. For MissingDependency the
// detail is the required stage's name. A kind outside the enumerators reads as internal.
std::string PipelineError::message() const {
  switch (kind) {
    case PipelineErrorKind::Rejected: return "stage rejected envelope: " + stage + ": " + detail;
    case PipelineErrorKind::External: return "stage external: " + stage + ": " + detail;
    case PipelineErrorKind::Internal: return "pipeline internal: " + detail;
    case PipelineErrorKind::MissingDependency: return "missing dependency: " + stage + " requires " + detail;
  }
  return "pipeline internal: " + detail;
}

}  // namespace orvim::persist::pipeline
