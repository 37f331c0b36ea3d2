// Names and constructors of network events.
#include "edge/core/event_bus.hpp"

namespace orvim::edge {

// Turns event enums into fixed text and fills in two kinds of event, ready to be published. The
// text tables are indexed by the enumerator's number, so each must keep the order and length of
// its enum in the header. The constructors stamp the current time and leave empty the optional
// fields they are not given.
std::string_view severity_text(EventSeverity s) {
  static constexpr std::string_view kNames[] = {"info", "warning", "error"};
  return kNames[static_cast<std::size_t>(s)];
}

std::string_view kind_name(NetworkEventKind k) {
  // KeyRotated is the ninth enumerator, value 8, and picks kNames[8]; an enumerator added in the
  // middle needs its name at the same place.
  static constexpr std::string_view kNames[] = {
      "AnnounceReceived", "AnnounceSent",     "PathDiscovered", "PathLost",    "LinkEstablished",
      "LinkDropped",      "TransportUp",      "TransportDown",  "KeyRotated",  "SignatureFailure",
      "PolicyBlock",      "ResourcePressure", "TrustShortCircuited", "Lagged"};
  return kNames[static_cast<std::size_t>(k)];
}

NetworkEvent NetworkEvent::transport_state(NetworkEventKind up_or_down, std::string transport_id,
                                           std::string message) {
  NetworkEvent e;
  e.at = utc_now();
  e.kind = up_or_down;
  e.severity = EventSeverity::Info;
  e.transport_id = std::move(transport_id);
  e.message = std::move(message);
  return e;
}

NetworkEvent NetworkEvent::resource_pressure(std::string resource_kind, std::string unit, double measurement,
                                             std::string message, EventSeverity severity) {
  NetworkEvent e;
  e.at = utc_now();
  e.kind = NetworkEventKind::ResourcePressure;
  e.severity = severity;
  e.resource_kind = std::move(resource_kind);
  e.unit = std::move(unit);
  e.measurement = measurement;
  e.message = std::move(message);
  return e;
}

}  // namespace orvim::edge
