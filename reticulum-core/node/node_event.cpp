// Names and channel classes of node events.
#include "reticulum-core/node/node_event.hpp"

#include <fmt/format.h>

namespace orvim::reticulum {

// Turns node events into text and tells data events from the rest. The debug text joins a name,
// looked up by the variant's index, to the output of the fields() overload for the alternative
// held. Those overloads format single values through the f() and reason_name() helpers and mostly
// collect them in a Fields builder. Nothing is shared between calls, so the functions can be
// called in any order.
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
  // This catches a missing or surplus name but not a swapped pair: the names must stand in the
  // order of the variant's alternatives, because the index picks the name.
  static_assert(std::size(kNames) == std::variant_size_v<NodeEvent>);
  return kNames[e.index()];
}

// An alternative not listed here counts as not data, including one added to the variant later.
// Progress of a resource is data, for example, while its start, completion and failure are not.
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

namespace orvim::reticulum {
namespace {

// Bytes come out in decimal: the bytes 1 and 255 give "[1, 255]", and an empty span gives "[]".
std::string list(ByteSpan b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    // The byte is promoted to int here, so it prints as a number and not as a character.
    s += std::to_string(b[i]);
  }
  return s + "]";
}
// A bool matches this overload exactly, so flags print as words and not as 1 or 0.
std::string f(bool v) { return v ? "true" : "false"; }
// Narrower integers must be widened by the caller, as in std::uint64_t{e.hops}: a 16-bit value
// converts equally well to bool and to 64 bits, so a bare call would be ambiguous. The braces also
// refuse a narrowing conversion.
std::string f(std::uint64_t v) { return std::to_string(v); }
std::string f(const DestinationHash& d) { return d.debug(); }
std::string f(const LinkId& l) { return l.debug(); }
// One template serves byte arrays of every length, so hashes and keys of different sizes need no
// overloads of their own.
template <std::size_t N>
std::string f(const std::array<std::uint8_t, N>& a) {
  return list(a);
}
// The whole buffer is printed, with up to five characters per byte, so the text of an event with a
// large payload is several times its size.
std::string f(const Bytes& b) { return list(b); }

std::string_view reason_name(DeliveryFailureReason r) {
  // Every value other than Timeout reads as "LinkFailed", so a new reason would need its own case
  // here.
  return r == DeliveryFailureReason::Timeout ? "Timeout" : "LinkFailed";
}
std::string_view reason_name(LinkCloseReason r) {
  // There is no default label, which lets a compiler warn when an enumerator has no case.
  switch (r) {
    case LinkCloseReason::Normal: return "Normal";
    case LinkCloseReason::Timeout: return "Timeout";
    case LinkCloseReason::InvalidProof: return "InvalidProof";
    case LinkCloseReason::PeerClosed: return "PeerClosed";
    case LinkCloseReason::Stale: return "Stale";
    case LinkCloseReason::ChannelExhausted: return "ChannelExhausted";
  }
  // Reached only by a value that matches no case; it keeps the function from running off its end.
  return "Normal";
}

// The text itself is the only state: while it is empty, no field has been added. Adding "hops"
// with "3" and closing gives " { hops: 3 }", whose leading space separates it from the event name
// that debug() puts in front.
struct Fields {
  std::string out;
  Fields& add(std::string_view name, const std::string& value) {
    // The first field opens the brace and later ones get a comma, so callers need not know their
    // position in the chain.
    out += out.empty() ? " { " : ", ";
    out += name;
    out += ": ";
    out += value;
    return *this;
  }
  // The closing brace goes on a copy, so out stays open for more fields. With no field added the
  // result is empty, and the event prints as its bare name.
  std::string close() const { return out.empty() ? std::string() : out + " }"; }
};

// Overload resolution picks one of these functions by the alternative's type, so an alternative
// without a matching overload stops debug() from compiling.
std::string fields(const node_event::AnnounceReceived& e) {
  return Fields().add("announce", e.announce.debug()).add("interface_index", f(e.interface_index)).close();
}
std::string fields(const node_event::PathFound& e) {
  return Fields()
      .add("destination_hash", f(e.destination_hash))
      .add("hops", f(std::uint64_t{e.hops}))
      .add("interface_index", f(e.interface_index))
      .close();
}
std::string fields(const node_event::PathRequestReceived& e) {
  return Fields().add("destination_hash", f(e.destination_hash)).close();
}
std::string fields(const node_event::PathLost& e) { return Fields().add("destination_hash", f(e.destination_hash)).close(); }
std::string fields(const node_event::PacketReceived& e) {
  return Fields()
      .add("destination", f(e.destination))
      .add("data", f(e.data))
      .add("interface_index", f(e.interface_index))
      .close();
}
std::string fields(const node_event::PacketDeliveryConfirmed& e) {
  return Fields().add("packet_hash", f(e.packet_hash)).close();
}
std::string fields(const node_event::DeliveryFailed& e) {
  // The explicit std::string is needed because add() takes a string and a string_view does not
  // convert to one implicitly.
  return Fields().add("packet_hash", f(e.packet_hash)).add("error", std::string(reason_name(e.error))).close();
}
std::string fields(const node_event::LinkRequest& e) {
  // The nested key pair is written out by hand, because Fields has no place for a type name before
  // its brace and would start with a space.
  return Fields()
      .add("link_id", f(e.link_id))
      .add("destination_hash", f(e.destination_hash))
      .add("peer_keys", "PeerKeys { x25519_public: " + f(e.peer_keys.x25519_public) +
                            ", ed25519_verifying: " + f(e.peer_keys.ed25519_verifying) + " }")
      .close();
}
std::string fields(const node_event::LinkEstablished& e) {
  return Fields().add("link_id", f(e.link_id)).add("is_initiator", f(e.is_initiator)).close();
}
std::string fields(const node_event::MessageReceived& e) {
  return Fields()
      .add("link_id", f(e.link_id))
      .add("msgtype", f(std::uint64_t{e.msgtype}))
      .add("sequence", f(std::uint64_t{e.sequence}))
      .add("data", f(e.data))
      .close();
}
std::string fields(const node_event::LinkDataReceived& e) {
  return Fields().add("link_id", f(e.link_id)).add("data", f(e.data)).close();
}
std::string fields(const node_event::LinkStale& e) { return Fields().add("link_id", f(e.link_id)).close(); }
std::string fields(const node_event::LinkRecovered& e) { return Fields().add("link_id", f(e.link_id)).close(); }
std::string fields(const node_event::ChannelRetransmit& e) {
  return Fields()
      .add("link_id", f(e.link_id))
      .add("sequence", f(std::uint64_t{e.sequence}))
      .add("tries", f(std::uint64_t{e.tries}))
      .close();
}
std::string fields(const node_event::LinkIdentified& e) {
  return Fields().add("link_id", f(e.link_id)).add("identity_hash", f(e.identity_hash)).close();
}
std::string fields(const node_event::LinkClosed& e) {
  return Fields()
      .add("link_id", f(e.link_id))
      .add("reason", std::string(reason_name(e.reason)))
      .add("is_initiator", f(e.is_initiator))
      .add("destination_hash", f(e.destination_hash))
      .close();
}
std::string fields(const node_event::PacketProofRequested& e) {
  return Fields().add("packet_hash", f(e.packet_hash)).add("destination_hash", f(e.destination_hash)).close();
}
std::string fields(const node_event::LinkProofRequested& e) {
  return Fields().add("link_id", f(e.link_id)).add("packet_hash", f(e.packet_hash)).close();
}
std::string fields(const node_event::LinkDeliveryConfirmed& e) {
  return Fields().add("link_id", f(e.link_id)).add("packet_hash", f(e.packet_hash)).close();
}
std::string fields(const node_event::ResourceAdvertised& e) {
  return Fields()
      .add("link_id", f(e.link_id))
      .add("resource_hash", f(e.resource_hash))
      .add("transfer_size", f(e.transfer_size))
      .add("data_size", f(e.data_size))
      .close();
}
std::string fields(const node_event::ResourceTransferStarted& e) {
  return Fields()
      .add("link_id", f(e.link_id))
      .add("resource_hash", f(e.resource_hash))
      .add("is_sender", f(e.is_sender))
      .close();
}
std::string fields(const node_event::ResourceProgress& e) {
  // The progress value goes through fmt, which formats it by its own type, so no f() overload is
  // needed for it.
  return Fields()
      .add("link_id", f(e.link_id))
      .add("resource_hash", f(e.resource_hash))
      .add("progress", fmt::format("{}", e.progress))
      .add("transfer_size", f(e.transfer_size))
      .add("data_size", f(e.data_size))
      .add("is_sender", f(e.is_sender))
      .close();
}
std::string fields(const node_event::ResourceCompleted& e) {
  // Metadata that is present but empty prints as "Some([])", which keeps it distinct from absent
  // metadata, printed as "None".
  return Fields()
      .add("link_id", f(e.link_id))
      .add("resource_hash", f(e.resource_hash))
      .add("data", f(e.data))
      .add("metadata", e.metadata ? "Some(" + f(*e.metadata) + ")" : std::string("None"))
      .add("is_sender", f(e.is_sender))
      .add("segment_index", f(std::uint64_t{e.segment_index}))
      .add("total_segments", f(std::uint64_t{e.total_segments}))
      .close();
}
std::string fields(const node_event::ResourceFailed& e) {
  return Fields()
      .add("link_id", f(e.link_id))
      .add("resource_hash", f(e.resource_hash))
      .add("error", std::string(variant_name(e.error)))
      .add("is_sender", f(e.is_sender))
      .close();
}
std::string fields(const node_event::RequestReceived& e) {
  // The path is put between quotes with its characters unchanged, which shows where it begins and
  // ends, even when it is empty.
  return Fields()
      .add("link_id", f(e.link_id))
      .add("request_id", f(e.request_id))
      .add("path", fmt::format("\"{}\"", e.path))
      .add("path_hash", f(e.path_hash))
      .add("data", f(e.data))
      .add("requested_at", fmt::format("{}", e.requested_at))
      .close();
}
std::string fields(const node_event::ResponseReceived& e) {
  return Fields()
      .add("link_id", f(e.link_id))
      .add("request_id", f(e.request_id))
      .add("response_data", f(e.response_data))
      .close();
}
std::string fields(const node_event::RequestTimedOut& e) {
  return Fields().add("link_id", f(e.link_id)).add("request_id", f(e.request_id)).close();
}
// This event bypasses Fields and prints its value in parentheses with no space before them, so a
// value of 3 reads "InterfaceDown(3)".
std::string fields(const node_event::InterfaceDown& e) { return "(" + f(e.value) + ")"; }
std::string fields(const node_event::ControlPlaneOverflow& e) {
  return Fields().add("dropped_count", f(e.dropped_count)).close();
}

}  // namespace

std::string debug(const NodeEvent& e) {
  // The generic lambda is instantiated for each alternative, which selects the fields() overload
  // at compile time. The name is copied into a string first because a string_view cannot be joined
  // to a string with + in older standards.
  return std::string(event_name(e)) + std::visit([](const auto& v) { return fields(v); }, e);
}

}  // namespace orvim::reticulum
