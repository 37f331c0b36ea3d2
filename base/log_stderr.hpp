// A standard-error sink that several hosts in one process share (the two
// Python modules each print their own events by default, and a variable may
// ask for every component's). It prints events whose target starts with one
// of its rules' prefixes, at that rule's level or more severe, one line
// each: level, the spans around the event, target, message, then the fields
// as name=value. Its rules live here, in the one shared core, so a second
// host adds to them rather than replacing the first one's.
#pragma once

#include <string_view>

#include "base/log.hpp"

namespace orvim::log {

// Prints events of `level` and above whose target starts with `prefix`
// (every event for an empty prefix), and nothing else: replaces the rules
// and any other sink.
void stderr_sink_replace(Level level, std::string_view prefix);

// A host's default: adds the rule for `prefix` (replacing an earlier one for
// the same prefix) beside the other hosts' defaults. Nothing changes once
// `stderr_sink_replace` was given an empty prefix: someone chose what every
// component prints.
void stderr_sink_add_default(Level level, std::string_view prefix);

}  // namespace orvim::log
