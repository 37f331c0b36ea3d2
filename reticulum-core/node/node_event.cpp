// Names and channel classes of node events.
#include "reticulum-core/node/node_event.hpp"

namespace orvim::reticulum {

std::string_view event_name(const NodeEvent& e) {
  static constexpr std::string_view kNames[] = {
      "AnnounceReceived",      "PathFound",          "PathRequestReceived",     "PathLost",
      "PacketReceived",        "PacketDeliveryConfirmed", "DeliveryFailed",     "LinkRequest",
      "LinkEstablished",       "MessageReceived",    "LinkDataReceived",        "LinkStale",
      "LinkRecovered",         "ChannelRetransmit",  "LinkIdentified",          "LinkClosed",
      "PacketProofRequested",  "LinkProofRequested", "LinkDeliveryConfirmed",   "ResourceAdvertised",
      "ResourceTransferStarted", "ResourceProgress", "ResourceCompleted",       "ResourceFailed",
      "RequestReceived",       "ResponseReceived",   "RequestTimedOut",         "InterfaceDown",
      "ControlPlaneOverflow"};
  static_assert(std::size(kNames) == std::variant_size_v<NodeEvent>);
  return kNames[e.index()];
}

bool is_data_event(const NodeEvent& e) {
  return std::holds_alternative<node_event::PacketReceived>(e) ||
         std::holds_alternative<node_event::PacketDeliveryConfirmed>(e) ||
         std::holds_alternative<node_event::DeliveryFailed>(e) ||
         std::holds_alternative<node_event::MessageReceived>(e) ||
         std::holds_alternative<node_event::LinkDataReceived>(e) ||
         std::holds_alternative<node_event::ChannelRetransmit>(e) ||
         std::holds_alternative<node_event::LinkDeliveryConfirmed>(e) ||
         std::holds_alternative<node_event::ResourceProgress>(e);
}

}  // namespace orvim::reticulum
