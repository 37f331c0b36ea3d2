// Test helper: a node built and started in one step, for tests that only
// need a running node.
#pragma once

#include <memory>

#include "reticulum-std/driver/node.hpp"

namespace orvim::reticulum::std_ {

inline Result<std::unique_ptr<ReticulumNode>, ReticulumError> build_and_start(ReticulumNodeBuilder b) {
  auto n = b.build();
  if (!n) return n;
  if (auto s = (*n)->start(); !s) return unexpected(s.error());
  return n;
}

}  // namespace orvim::reticulum::std_
