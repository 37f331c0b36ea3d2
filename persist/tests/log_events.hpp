// Test helper: while it lives, records the message and one field's value of
// every event at or above a level. It owns the process's log sink. An
// event's views die with the call, so both are copied.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace orvim::persist::testing {

class FieldEvents {
 public:
  FieldEvents(std::string field, log::Level level) : field_(std::move(field)) {
    log::set_sink(
        [this](const log::Event& e) {
          std::string value;
          for (const auto& f : e.fields) {
            if (f.name == field_) value = f.value;
          }
          events.emplace_back(std::string(e.message), std::move(value));
        },
        level);
  }
  FieldEvents(const FieldEvents&) = delete;
  FieldEvents& operator=(const FieldEvents&) = delete;
  ~FieldEvents() { stop(); }

  // Gives the sink back before the helper goes.
  void stop() {
    if (active_) log::clear_sink();
    active_ = false;
  }

  std::vector<std::pair<std::string, std::string>> events;  // (message, the field's value or "")

 private:
  std::string field_;
  bool active_ = true;
};

}  // namespace orvim::persist::testing
