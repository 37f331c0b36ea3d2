// The shared-instance RPC: Python multiprocessing-connection frames, the
// mutual HMAC handshake, the request values (pickle or MessagePack) and the
// answers built from the protocol node.
//
// `RpcSession` is the connection as a sans-I/O state machine: the server
// writes `challenge_frame()`, feeds every received chunk to `feed` and
// writes what it returns. Before authentication a frame may hold at most
// kMaxPreAuthFrame bytes (the handshake frames are under 64 bytes), so an
// unauthenticated peer cannot make the server buffer more than that; the
// request frame after it is bounded by kMaxRequestFrame.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/node/protocol_node.hpp"
#include "reticulum-std/interfaces/interface.hpp"
#include "reticulum-std/rpc/pickle.hpp"

namespace orvim::reticulum::std_::rpc {

inline constexpr std::size_t kMaxPreAuthFrame = 256;
inline constexpr std::size_t kMaxRequestFrame = 64 * 1024;
// The largest payload a frame carries: its 4-byte length must stay below
// 2^31, the limit of the signed length a Python client reads.
inline constexpr std::size_t kMaxFramePayload = 0x7FFFFFFF;

enum class RpcEncoding : std::uint8_t { Pickle, Msgpack };
std::string_view encoding_name(RpcEncoding e);  // "Pickle", "Msgpack"

enum class RpcErrorKind : std::uint8_t { Io, AuthenticationFailed, InvalidMessage, Pickle };
struct RpcError {
  RpcErrorKind kind = RpcErrorKind::Io;
  std::string detail;
  // "I/O error: {}", "authentication failed", "invalid message format: {}",
  // "pickle error: {}".
  std::string message() const;
};

enum class RpcRequestKind : std::uint8_t {
  GetInterfaceStats, GetLinkCount, GetLinkTable, GetPathTable, GetRateTable, GetNextHop, GetNextHopIfName,
  GetFirstHopTimeout, GetPacketRssi, GetPacketSnr, GetPacketQ, GetBlackholedIdentities, DropPath, DropAllVia,
  DropAnnounceQueues, BlackholeIdentity, UnblackholeIdentity, DestinationDataUsed, DestinationDataRetain,
  DestinationDataUnretain,
};

struct RpcRequest {
  RpcRequestKind kind = RpcRequestKind::GetInterfaceStats;
  Bytes hash;  // destination, packet or identity hash, as received
  std::optional<std::int64_t> max_hops;
  std::optional<double> until;
  std::optional<std::string> reason;
  // "GetPathTable { max_hops: Some(3) }", "DropPath { destination_hash: [1, 2] }",
  // "BlackholeIdentity { identity_hash: [1], until: Some(1.5), reason: Some(\"x\") }"
  // (the time in its shortest exact form, the reason quoted and escaped).
  std::string debug() const;
};

// A pickle (first byte 0x80) or else the first MessagePack value of
// `payload`; bytes after that value are ignored.
Result<std::pair<RpcRequest, RpcEncoding>, RpcError> parse_request(ByteSpan payload);
// The answer payload in the request's encoding. An answer longer than
// `max_payload` cannot be sent in one frame: `Pickle` "serialize: {}" or
// `InvalidMessage` "msgpack encode: {}".
Result<Bytes, RpcError> encode_response(const Value& v, RpcEncoding enc, std::size_t max_payload = kMaxFramePayload);

// Announces per second over a ring of announce times (oldest first): n
// entries over the sum of the forward gaps between them plus the time since
// the newest; 0 with fewer than two entries or no time between them.
double announce_frequency(const std::vector<std::uint64_t>& times_ms, std::uint64_t now_ms);

// What an answer needs besides the protocol node.
struct RpcInterfaceRow {
  InterfaceId id = 0;
  std::shared_ptr<TrafficStats> stats;
  bool online = true;
};
struct RpcContext {
  std::uint64_t start_ms = 0;  // node-clock time of node start
  // Wall-clock time of the answer, seconds since 1970 (0 before it). A node
  // time is given as this less its distance from the node clock's present
  // reading, so the answer agrees with the reader's wall clock even after
  // that clock was stepped; uptimes come from the node clock alone.
  double wall_now_s = 0;
  std::uint64_t peer_count = 0;
  std::vector<RpcInterfaceRow> interfaces;
};

// Builds the answer; the caller holds the node lock.
Value handle_request(const RpcRequest& r, ProtocolNode& node, const RpcContext& ctx);

// One server connection.
class RpcSession {
 public:
  enum class State : std::uint8_t { AwaitResponse, AwaitClientChallenge, AwaitWelcome, AwaitRequest, Done };
  struct Step {
    Bytes out;                                                  // frames to write, in order
    std::optional<std::pair<RpcRequest, RpcEncoding>> request;  // set once, then the session waits for answer()
    std::optional<RpcError> error;                              // the connection is to be closed
  };
  RpcSession(ByteSpan authkey, const std::array<std::uint8_t, 40>& nonce);
  // The server's challenge frame, written first.
  Bytes challenge_frame() const;
  Step feed(ByteSpan bytes);
  State state() const { return state_; }
  bool authenticated() const { return state_ == State::AwaitRequest || state_ == State::Done; }

 private:
  std::optional<RpcError> on_frame(Bytes payload, Step& step);
  Bytes authkey_;
  Bytes message_;  // "{sha256}" + nonce
  Bytes buf_;
  State state_ = State::AwaitResponse;
};

// One length-prefixed frame (4-byte big-endian length, then the payload).
Bytes frame(ByteSpan payload);

}  // namespace orvim::reticulum::std_::rpc
