// Billing identifiers never federate: a check run on operational envelopes
// (organisations, memberships, partner records) before they are stored.
//
// The walk is depth first: array elements in order; object members in
// byte-wise sorted key order, each key tested before its value. A text
// (key or string value) fails when it starts with one of the billing-object
// prefixes
//   cus_ sub_ ch_ pi_ card_ in_ pm_ seti_ price_ prod_ ba_ src_ tok_ re_ py_ txn_ ii_
// and is longer than that prefix. Numbers, booleans and null pass. The first
// failing text ends the walk.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "persist/federation/error.hpp"

namespace orvim::persist::engine {

// matched_billing_prefix: the prefix `text` carries, or nullopt.
std::optional<std::string_view> matched_billing_prefix(std::string_view text);

// check_no_payment_processor_identifier: success, or
// PaymentProcessorIdentifier naming the first matched prefix. The walk uses
// an explicit stack, so nesting depth cannot exhaust the call stack.
Result<void, federation::FederationError> check_no_payment_processor_identifier(const json::Value& envelope);

}  // namespace orvim::persist::engine
