// The shared standard-error sink: each host's default adds to the others',
// a choice for every component replaces them and keeps them out.
#include "base/log_stderr.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orvim::log {
namespace {

std::string printed(const std::function<void()>& emit_some) {
  ::testing::internal::CaptureStderr();
  emit_some();
  return ::testing::internal::GetCapturedStderr();
}

void emit_each() {
  emit(Level::Warn, "persist::store", "p-warn");
  emit(Level::Info, "persist::store", "p-info");
  emit(Level::Error, "edge::transport", "e-error", {field("transport_id", "http")});
  emit(Level::Debug, "edge::transport", "e-debug");
  emit(Level::Error, "mesh::node", "m-error");
}

TEST(StderrSink, DefaultsOfSeveralHostsAddUpAndAChoiceForEveryComponentWins) {
  stderr_sink_replace(Level::Warn, "persist");
  stderr_sink_add_default(Level::Warn, "edge");
  EXPECT_EQ(printed(emit_each), "WARN persist::store: p-warn\nERROR edge::transport: e-error transport_id=http\n");

  // A host's default given again replaces its earlier one.
  stderr_sink_add_default(Level::Debug, "edge");
  EXPECT_EQ(printed(emit_each),
            "WARN persist::store: p-warn\nERROR edge::transport: e-error transport_id=http\n"
            "DEBUG edge::transport: e-debug\n");

  // Every component at a chosen level: the defaults go, and later ones stay out.
  stderr_sink_replace(Level::Error, "");
  stderr_sink_add_default(Level::Trace, "persist");
  EXPECT_EQ(printed(emit_each), "ERROR edge::transport: e-error transport_id=http\nERROR mesh::node: m-error\n");
  clear_sink();
}

}  // namespace
}  // namespace orvim::log
