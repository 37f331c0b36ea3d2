// Helpers shared by the exported operation bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "edge/capi/frame.hpp"

namespace orvim::edge {
class Edge;
}

namespace orvim::persist::federation {
struct FederationError;
}

namespace orvim::edge::capi {

// Diagnostic target of the operation bodies' log events.
inline constexpr std::string_view kOpsTarget = "orvim_edge::ffi::ops";

// An optional value: its tag byte, then the value when present.
template <typename T, typename Read>
BufferReader::R<std::optional<T>> read_optional(BufferReader& r, Read&& read) {
  auto tag = r.option_tag();
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) return std::optional<T>{};
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// A result buffer filled by `fill` (a BufferWriter), handed over whole.
template <typename F>
OrvimByteBuffer write_buffer(F&& fill) {
  BufferWriter w;
  fill(w);
  return w.release();
}

// An optional text argument: its tag byte, then the text when present.
inline BufferReader::R<std::optional<std::string>> read_optional_text_arg(BufferReader& r) {
  return read_optional<std::string>(r, [](BufferReader& rr) { return rr.text(); });
}

// The edge's federation public keys (Ed25519, and ML-DSA-65 when it has a
// post-quantum signer); a signer failure is logged under `what` and
// reported as Internal.
CallResult<std::pair<Bytes, std::optional<Bytes>>> edge_federation_pubkeys(const Edge& edge, std::string_view what);

// The flat error a peer mutation's directory failure becomes, with one log
// event naming what the directory said (a conflict reads as InvalidArgument;
// an unknown peer is logged at DEBUG only, it is an ordinary answer).
EdgeFfiError map_peer_mutation_error(const persist::federation::FederationError& e);

}  // namespace orvim::edge::capi
