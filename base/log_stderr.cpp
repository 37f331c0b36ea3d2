// The shared standard-error sink (see log_stderr.hpp).
#include "base/log_stderr.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvim::log {
namespace {

struct Rules {
  std::mutex mu;
  std::vector<std::pair<std::string, Level>> rules;  // guarded by mu
  bool chosen = false;                               // an empty-prefix replace; guarded by mu
};

// Never destroyed: events may come while the process exits.
Rules& rules() {
  static auto* r = new Rules;
  return *r;
}

void write_event_line(const Event& e) {
  std::string line(level_name(e.level));
  line += ' ';
  std::vector<const SpanInfo*> spans;
  for (const SpanInfo* s = e.span; s != nullptr; s = s->parent) spans.push_back(s);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    line += (*it)->name;
    line += '{';
    for (std::size_t i = 0; i < (*it)->fields.size(); ++i) {
      if (i != 0) line += ' ';
      line += (*it)->fields[i].name;
      line += '=';
      line += (*it)->fields[i].value;
    }
    line += "}:";
  }
  if (!spans.empty()) line += ' ';
  line += e.target;
  line += ": ";
  line += e.message;
  for (const auto& f : e.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Installs the sink for the current rules; called with their lock held.
void apply(const Rules& r) {
  Level most = Level::Error;
  for (const auto& rule : r.rules) most = std::max(most, rule.second);
  set_sink(
      [rules = r.rules](const Event& e) {
        // Spans show as the context of the events inside them, outermost
        // first ("edge.send{recipient_key_id=...}:"); their opening and
        // closing print nothing of their own.
        if (e.mark != SpanMark::None) return;
        const bool wanted = std::any_of(rules.begin(), rules.end(), [&](const auto& rule) {
          return e.level <= rule.second && e.target.starts_with(rule.first);
        });
        if (wanted) write_event_line(e);
      },
      most);
}

}  // namespace

void stderr_sink_replace(Level level, std::string_view prefix) {
  Rules& r = rules();
  std::lock_guard lock(r.mu);
  r.rules = {{std::string(prefix), level}};
  r.chosen = prefix.empty();
  apply(r);
}

void stderr_sink_add_default(Level level, std::string_view prefix) {
  Rules& r = rules();
  std::lock_guard lock(r.mu);
  if (r.chosen) return;
  std::erase_if(r.rules, [&](const auto& rule) { return rule.first == prefix; });
  r.rules.emplace_back(std::string(prefix), level);
  apply(r);
}

}  // namespace orvim::log
