// A runner for an ordered chain of processing stages over one shared,
// mutable context. Each stage lets the context pass (after changing it, if
// it wants) or stops the chain with a typed error; the first error ends the
// run and later stages never see the context. Changes made by earlier stages
// stay. Stages never run concurrently within one run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvim::persist::pipeline {

enum class PipelineErrorKind : std::uint8_t { Rejected, External, Internal, MissingDependency };

struct PipelineError {
  PipelineErrorKind kind{};
  std::string stage;   // Rejected, External, MissingDependency
  std::string detail;  // reason, error text, internal detail, or the required stage

  // "stage rejected envelope: {}: {}", "stage external: {}: {}",
  // "pipeline internal: {}", "missing dependency: {} requires {}".
  std::string message() const;

  static PipelineError rejected(std::string stage, std::string reason) {
    return {PipelineErrorKind::Rejected, std::move(stage), std::move(reason)};
  }
  static PipelineError external(std::string stage, std::string error) {
    return {PipelineErrorKind::External, std::move(stage), std::move(error)};
  }
  static PipelineError internal(std::string detail) { return {PipelineErrorKind::Internal, {}, std::move(detail)}; }
  static PipelineError missing_dependency(std::string stage, std::string required) {
    return {PipelineErrorKind::MissingDependency, std::move(stage), std::move(required)};
  }
  friend bool operator==(const PipelineError&, const PipelineError&) = default;
};

template <class Context>
class Stage {
 public:
  virtual ~Stage() = default;
  virtual Result<void, PipelineError> run(Context& ctx) = 0;
};

template <class Context>
class Pipeline {
 public:
  void push(std::shared_ptr<Stage<Context>> stage) { stages_.push_back(std::move(stage)); }
  std::size_t size() const { return stages_.size(); }

  // Runs the stages in order; the first failure is returned unchanged.
  Result<void, PipelineError> run(Context& ctx) const {
    for (const auto& stage : stages_) {
      if (auto ok = stage->run(ctx); !ok) return ok;
    }
    return {};
  }

 private:
  std::vector<std::shared_ptr<Stage<Context>>> stages_;
};

// The edge's speak pipeline context: the outgoing text and what stages did.
struct SpeakContext {
  std::string text;
  std::vector<std::string> fields_modified;
  std::vector<std::string> stages;
  bool pii_scrubbed = false;
};

}  // namespace orvim::persist::pipeline
