// Debug forms of JSON values and reader errors, as log fields show what was
// found in input.
#pragma once

#include <string>

#include "base/json.hpp"

namespace orvim::json {

// Null, Bool(true), Number(1.5), String("x"), Array [..], Object {"k": ..}:
// members in their stored order, texts quoted as append_debug_quoted does.
std::string debug_form(const Value& v);

// Error("<message>", line: <line>, column: <column>).
std::string debug_text(const JsonError& e);

}  // namespace orvim::json
