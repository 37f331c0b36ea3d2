// NodeEvent: what the protocol node reports to the application, in the order
// it happened. The variant order is part of the type (index = event number).
//
// Channel classes: PacketReceived, PacketDeliveryConfirmed, DeliveryFailed,
// MessageReceived, LinkDataReceived, ChannelRetransmit, LinkDeliveryConfirmed
// and ResourceProgress are data events; every other variant is a control
// event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "reticulum-core/destination/announce.hpp"
#include "reticulum-core/packet/packet.hpp"
#include "reticulum-core/resource/resource_error.hpp"

namespace orvim::reticulum {

// In protocol_node.cpp, Timeout comes from a receipt that ran out of time, and LinkFailed from a
// proof that arrived but did not verify against the destination's identity.
enum class DeliveryFailureReason : std::uint8_t { Timeout, LinkFailed };
// Normal is what teardown_link reports. Timeout has a side effect: when this node opened the link
// and does not run as a transport, on_link_closed also expires the path and asks for a new one.
enum class LinkCloseReason : std::uint8_t { Normal, Timeout, InvalidProof, PeerClosed, Stale, ChannelExhausted };

struct PeerKeys {
  Key32 x25519_public{};
  Key32 ed25519_verifying{};
  friend bool operator==(const PeerKeys&, const PeerKeys&) = default;
};

namespace node_event {
// Gives each event struct a defaulted memberwise comparison, which std::variant needs from its
// alternatives before two NodeEvent values can be compared. The semicolon is supplied where the
// macro is used, and the macro is undefined after the list so that it does not leak to includers.
#define ORVIM_RNS_EQ(T) friend bool operator==(const T&, const T&) = default
struct AnnounceReceived { ReceivedAnnounce announce; std::uint64_t interface_index = 0; ORVIM_RNS_EQ(AnnounceReceived); };
struct PathFound { DestinationHash destination_hash; std::uint8_t hops = 0; std::uint64_t interface_index = 0; ORVIM_RNS_EQ(PathFound); };
struct PathRequestReceived { DestinationHash destination_hash; ORVIM_RNS_EQ(PathRequestReceived); };
struct PathLost { DestinationHash destination_hash; ORVIM_RNS_EQ(PathLost); };
struct PacketReceived { DestinationHash destination; Bytes data; std::uint64_t interface_index = 0; ORVIM_RNS_EQ(PacketReceived); };
struct PacketDeliveryConfirmed { Hash16 packet_hash{}; ORVIM_RNS_EQ(PacketDeliveryConfirmed); };
// An event built without a reason reads as Timeout, because error{} value-initialises to the
// enumerator with value 0.
struct DeliveryFailed { Hash16 packet_hash{}; DeliveryFailureReason error{}; ORVIM_RNS_EQ(DeliveryFailed); };
// The member name link_id matters here and in the other link events: event_link_id finds it by
// name, and collect_output then rewrites it to the id the application knows. A link event that
// named it differently would compile but keep the internal id.
struct LinkRequest { LinkId link_id; DestinationHash destination_hash; PeerKeys peer_keys; ORVIM_RNS_EQ(LinkRequest); };
struct LinkEstablished { LinkId link_id; bool is_initiator = false; ORVIM_RNS_EQ(LinkEstablished); };
struct MessageReceived { LinkId link_id; std::uint16_t msgtype = 0; std::uint16_t sequence = 0; Bytes data; ORVIM_RNS_EQ(MessageReceived); };
struct LinkDataReceived { LinkId link_id; Bytes data; ORVIM_RNS_EQ(LinkDataReceived); };
struct LinkStale { LinkId link_id; ORVIM_RNS_EQ(LinkStale); };
struct LinkRecovered { LinkId link_id; ORVIM_RNS_EQ(LinkRecovered); };
struct ChannelRetransmit { LinkId link_id; std::uint16_t sequence = 0; std::uint8_t tries = 0; ORVIM_RNS_EQ(ChannelRetransmit); };
struct LinkIdentified { LinkId link_id; Hash16 identity_hash{}; ORVIM_RNS_EQ(LinkIdentified); };
// The id is already the application's when this is raised, because on_link_closed erases the alias
// that collect_output would otherwise use for the translation.
struct LinkClosed { LinkId link_id; LinkCloseReason reason{}; bool is_initiator = false; DestinationHash destination_hash; ORVIM_RNS_EQ(LinkClosed); };
// Raised for destinations with the PROVE_APP strategy, where the node leaves the proof to the
// application. It carries the full 32-byte hash, whereas the two packet delivery events carry 16
// bytes.
struct PacketProofRequested { Hash32 packet_hash{}; DestinationHash destination_hash; ORVIM_RNS_EQ(PacketProofRequested); };
struct LinkProofRequested { LinkId link_id; Hash32 packet_hash{}; ORVIM_RNS_EQ(LinkProofRequested); };
struct LinkDeliveryConfirmed { LinkId link_id; Hash32 packet_hash{}; ORVIM_RNS_EQ(LinkDeliveryConfirmed); };
struct ResourceAdvertised { LinkId link_id; Hash32 resource_hash{}; std::uint64_t transfer_size = 0; std::uint64_t data_size = 0; ORVIM_RNS_EQ(ResourceAdvertised); };
struct ResourceTransferStarted { LinkId link_id; Hash32 resource_hash{}; bool is_sender = false; ORVIM_RNS_EQ(ResourceTransferStarted); };
struct ResourceProgress { LinkId link_id; Hash32 resource_hash{}; float progress = 0; std::uint64_t transfer_size = 0; std::uint64_t data_size = 0; bool is_sender = false; ORVIM_RNS_EQ(ResourceProgress); };
// Absent metadata differs from present but empty metadata, so test the optional before reading the
// bytes.
struct ResourceCompleted { LinkId link_id; Hash32 resource_hash{}; Bytes data; std::optional<Bytes> metadata; bool is_sender = false; std::uint32_t segment_index = 0; std::uint32_t total_segments = 0; ORVIM_RNS_EQ(ResourceCompleted); };
struct ResourceFailed { LinkId link_id; Hash32 resource_hash{}; ResourceError error{}; bool is_sender = false; ORVIM_RNS_EQ(ResourceFailed); };
// Requests built by send_link_request carry only the 16-byte path hash, not the path text; the
// same hash is the key under which register_request_handler files a handler.
struct RequestReceived { LinkId link_id; Hash16 request_id{}; std::string path; Hash16 path_hash{}; Bytes data; double requested_at = 0; ORVIM_RNS_EQ(RequestReceived); };
struct ResponseReceived { LinkId link_id; Hash16 request_id{}; Bytes response_data; ORVIM_RNS_EQ(ResponseReceived); };
// Not raised for requests dropped because their link closed: on_link_closed erases those silently,
// so an application must also treat LinkClosed as the end of its open requests on that link.
struct RequestTimedOut { LinkId link_id; Hash16 request_id{}; ORVIM_RNS_EQ(RequestTimedOut); };
// One unnamed field: the interface index.
struct InterfaceDown { std::uint64_t value = 0; ORVIM_RNS_EQ(InterfaceDown); };
struct ControlPlaneOverflow { std::uint64_t dropped_count = 0; ORVIM_RNS_EQ(ControlPlaneOverflow); };
#undef ORVIM_RNS_EQ
}  // namespace node_event

using NodeEvent = std::variant<
    node_event::AnnounceReceived, node_event::PathFound, node_event::PathRequestReceived, node_event::PathLost,
    node_event::PacketReceived, node_event::PacketDeliveryConfirmed, node_event::DeliveryFailed,
    node_event::LinkRequest, node_event::LinkEstablished, node_event::MessageReceived, node_event::LinkDataReceived,
    node_event::LinkStale, node_event::LinkRecovered, node_event::ChannelRetransmit, node_event::LinkIdentified,
    node_event::LinkClosed, node_event::PacketProofRequested, node_event::LinkProofRequested,
    node_event::LinkDeliveryConfirmed, node_event::ResourceAdvertised, node_event::ResourceTransferStarted,
    node_event::ResourceProgress, node_event::ResourceCompleted, node_event::ResourceFailed,
    node_event::RequestReceived, node_event::ResponseReceived, node_event::RequestTimedOut,
    node_event::InterfaceDown, node_event::ControlPlaneOverflow>;

// Variant name of an event ("AnnounceReceived", ...).
std::string_view event_name(const NodeEvent& e);
// True for the data-channel class.
bool is_data_event(const NodeEvent& e);
// Debug text: the variant name, then its fields by name in declaration
// order; byte strings as lists of byte values, DestinationHash and LinkId in
// their debug forms, announces in their short form.
std::string debug(const NodeEvent& e);

}  // namespace orvim::reticulum
