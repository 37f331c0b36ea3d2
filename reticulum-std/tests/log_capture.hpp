// Test helper: records the log events of the interface modules while it
// lives (one at a time: it owns the process's log sink).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace orvim::reticulum::std_ {

// Installs a log sink that appends matching events to a list, which a test then searches, polls or
// drains. One mutex guards the list, so events logged on other threads can arrive while the test
// reads.
struct LogCapture {
  struct Line {
    log::Level level;
    std::string target, message;
  };
  std::string prefix_;
  std::mutex mu;
  std::vector<Line> lines;
  explicit LogCapture(std::string prefix = "reticulum_std::interfaces") : prefix_(std::move(prefix)) {
    log::set_sink([this](const log::Event& e) {
      // Searching from position 0 matches only at the start: "reticulum_std::driver" also admits
      // "reticulum_std::driver::builder".
      if (e.target.rfind(prefix_, 0) != 0) return;
      std::lock_guard l(mu);
      lines.push_back({e.level, std::string(e.target), std::string(e.message)});
    });
  }
  ~LogCapture() { log::clear_sink(); }
  // Leaves the list empty, so a later has() finds only lines logged since.
  std::vector<Line> take() {
    std::lock_guard l(mu);
    return std::exchange(lines, {});
  }
  bool has(std::string_view target, std::string_view message) {
    std::lock_guard l(mu);
    for (const auto& x : lines)
      if (x.target == target && x.message == message) return true;
    return false;
  }
  // Polls has() about every 10 ms; a zero d gives false without looking once.
  bool wait_for(std::string_view target, std::string_view message, std::chrono::milliseconds d = std::chrono::seconds(3)) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (has(target, message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace orvim::reticulum::std_
