// What the transport asks the host to transmit. The host passes queued
// actions to dispatch_actions (ifac/ifac.hpp), which applies each interface's
// authentication code and hands the bytes to the interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/bytes.hpp"

namespace orvim::reticulum {

using InterfaceId = std::uint64_t;

struct Broadcast {
  Bytes data;
  std::optional<InterfaceId> exclude;
  friend bool operator==(const Broadcast&, const Broadcast&) = default;
};

struct SendOnInterface {
  Bytes data;
  InterfaceId interface = 0;
  friend bool operator==(const SendOnInterface&, const SendOnInterface&) = default;
};

using Action = std::variant<Broadcast, SendOnInterface>;

}  // namespace orvim::reticulum
