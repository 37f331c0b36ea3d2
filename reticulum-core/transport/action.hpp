// What the transport asks the host to transmit. The host passes queued
// actions to dispatch_actions (ifac/ifac.hpp), which applies each interface's
// authentication code and hands the bytes to the interfaces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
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

// A run of bytes a packet shares instead of holding a copy: a part of a
// resource's ciphertext. Every packet that points into it keeps it alive, so
// a frame still queued on an interface stays valid after the resource that
// cut it is gone.
struct SharedBytes {
  std::shared_ptr<const void> owner;  // whatever holds the bytes
  ByteSpan view;
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.view, b.view); }
};

// `n` bytes for their maker to write once through `out` and then share:
// made without the zero fill a vector would give them, which for a
// megabyte is a pass over memory of its own.
inline SharedBytes shared_bytes_for_overwrite(std::size_t n, std::span<std::uint8_t>& out) {
  auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  out = std::span<std::uint8_t>(bytes.get(), n);
  return SharedBytes{std::move(bytes), ByteSpan(out)};
}

// A packet as its own leading bytes followed by a shared run (empty for
// most packets).
struct OutPacket {
  Bytes head;
  SharedBytes tail;
  std::size_t size() const { return head.size() + tail.view.size(); }
  // The whole packet in one piece.
  Bytes flat() && {
    head.insert(head.end(), tail.view.begin(), tail.view.end());
    tail = {};
    return std::move(head);
  }
};

struct SendOnInterface {
  Bytes data;  // the packet; only its head when `tail` is not empty
  InterfaceId interface = 0;
  // The rest of the packet, shared: a resource part is sent without being
  // copied into a packet of its own. Hosts whose interfaces cannot write
  // from two pieces take the packet whole through packet().
  SharedBytes tail;
  friend bool operator==(const SendOnInterface&, const SendOnInterface&) = default;
  Bytes packet() && {
    if (tail.view.empty()) return std::move(data);
    return OutPacket{std::move(data), std::move(tail)}.flat();
  }
};

using Action = std::variant<Broadcast, SendOnInterface>;

// The whole packet an action carries, moved out of it.
inline Bytes take_packet(Action& a) {
  if (auto* s = std::get_if<SendOnInterface>(&a)) return std::move(*s).packet();
  return std::move(std::get<Broadcast>(a).data);
}

}  // namespace orvim::reticulum
