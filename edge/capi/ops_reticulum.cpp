// Exported link, routing-table and blackhole operations over the running
// edge's Reticulum transport and its node.
//
// Every body here is synchronous: the transport's tables sit behind plain
// mutexes, the node behind its own lock, and the node's driver runs on its
// own thread. A body therefore runs on whatever thread calls it (a host
// thread, or a worker of the engine's runtime) without needing a runtime of
// its own, and waiting is polling: test a table, sleep a fixed interval,
// test again until the caller's deadline. No lock is held across a sleep or
// across a node call, except the node's own lock for that one call.
//
// Failures keep only their flat error; the detail text of each refusal is
// logged at DEBUG under the operations' target and does not cross the
// boundary.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "edge/capi/edge_slot.hpp"
#include "edge/capi/ops_support.hpp"
#include "edge/capi/records.hpp"
#include "edge/core/edge.hpp"
#include "edge/transport/reticulum/transport.hpp"

namespace orvim::edge::capi {

namespace {

namespace rns = orvim::reticulum;
using orvim::edge::transport::reticulum::ReticulumTransport;
using SteadyClock = std::chrono::steady_clock;
using orvim::edge::transport::reticulum::Hash16;
using orvim::edge::transport::reticulum::Key32;

constexpr auto kLinkOpenPoll = std::chrono::milliseconds(50);
constexpr auto kRequestPoll = std::chrono::milliseconds(20);
constexpr auto kTeardownDrain = std::chrono::milliseconds(500);
constexpr auto kTeardownPoll = std::chrono::milliseconds(50);
constexpr std::string_view kTransportType = "ReticulumTransport";
constexpr std::string_view kNotRunning = "node event loop is not running";
// Link state written for every listed (open) link.
constexpr std::int32_t kLinkStateOpen = 2;

// Requests sent through `link_request` and not yet answered: the work a
// teardown lets finish (for at most its drain time) before it closes a link.
std::atomic<std::uint64_t> g_requests_in_flight{0};

class InFlight {
 public:
  InFlight() { g_requests_in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~InFlight() { g_requests_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// A refusal: only the variant reaches the caller. A link operation's detail
// goes to the log for the operator; the routing and rule operations emit no
// event, so their refusals leave no trace beyond the status.
CallFailure refuse(EdgeFfiError e, std::string_view op, const std::string& detail) {
  if (!op.starts_with("routing_")) ORVIM_LOG(Debug, kOpsTarget, op, field("error", detail));
  return fail(e);
}

// The synchronous entry: the running edge, then its Reticulum transport.
// The edge reference is dropped once the transport is held.
CallResult<std::shared_ptr<ReticulumTransport>> reticulum_transport() {
  auto edge = current_edge();
  if (!edge) return std::unexpected(edge.error());
  for (const auto& t : (*edge)->transports()) {
    if (auto rns_t = std::dynamic_pointer_cast<ReticulumTransport>(t)) return rns_t;
  }
  return std::unexpected(fail(EdgeFfiError::Unsupported));
}

// A byte-string argument (a count, then the bytes).
CallResult<Bytes> lift_bytes(OrvimByteBuffer arg, std::string_view name) {
  return lift<Bytes>(arg, name, [](BufferReader& r) -> BufferReader::R<Bytes> {
    auto s = r.byte_string();
    if (!s) return std::unexpected(s.error());
    return Bytes(s->begin(), s->end());
  });
}

std::optional<Hash16> as_hash16(const Bytes& b) {
  if (b.size() != 16) return std::nullopt;
  Hash16 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

CallResult<Hash16> require_hash16(const Bytes& b, std::string_view op, std::string_view name) {
  if (auto h = as_hash16(b)) return *h;
  return std::unexpected(
      refuse(EdgeFfiError::InvalidArgument, op, fmt::format("{} must be 16 bytes, got {}", name, b.size())));
}

// The entry of an operation on one hash argument: the argument read, the
// transport found, then the 16-byte check.
struct HashedEntry {
  std::shared_ptr<ReticulumTransport> transport;
  Hash16 hash{};
};
CallResult<HashedEntry> hashed_entry(OrvimByteBuffer arg, std::string_view arg_name, std::string_view op,
                                     std::string_view hash_name) {
  auto raw = lift_bytes(arg, arg_name);
  if (!raw) return std::unexpected(raw.error());
  auto t = reticulum_transport();
  if (!t) return std::unexpected(t.error());
  auto hash = require_hash16(*raw, op, hash_name);
  if (!hash) return std::unexpected(hash.error());
  return HashedEntry{std::move(*t), *hash};
}

std::uint64_t unix_seconds_now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, utc_now().seconds)); }

// Latest instant the wall-clock text can carry (year 262143, as the
// reference date arithmetic allows); beyond it the conversion is a fault.
constexpr std::int64_t kMaxWallSeconds = 8210298412799;

// A node-clock time as wall-clock text: now plus its signed distance from
// the node clock's present reading.
std::string node_time_text(rns::std_::ReticulumNode& node, std::uint64_t t_ms) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t n_ms = node.now_ms();
  const UtcTime w = utc_now();
  const std::int64_t d = static_cast<std::int64_t>(std::min(t_ms, kMax)) - static_cast<std::int64_t>(std::min(n_ms, kMax));
  // Floor division: a negative remainder borrows a second.
  std::int64_t secs = d / 1000;
  std::int64_t rem = d % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(w.seconds, secs, &total)) throw std::overflow_error("`DateTime + TimeDelta` overflowed");
  std::uint64_t nanos = static_cast<std::uint64_t>(w.nanos) + static_cast<std::uint64_t>(rem) * 1'000'000u;
  // A leap-second reading (nanos past 1e9) is folded into the next second.
  while (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    if (__builtin_add_overflow(total, 1, &total)) throw std::overflow_error("`DateTime + TimeDelta` overflowed");
  }
  if (total > kMaxWallSeconds || total < -kMaxWallSeconds - 86400LL * 366)
    throw std::overflow_error("`DateTime + TimeDelta` overflowed");
  return boundary_time(UtcTime{total, static_cast<std::uint32_t>(nanos)});
}

struct PathRow {
  Hash16 destination{};
  std::optional<std::string> key_id;
  std::uint32_t hops = 0;
  std::string transport_id_hex;
  std::optional<Hash16> next_hop;
  std::string observed_at;
  std::string expires_at;
};

PathRow path_row(ReticulumTransport& t, const rns::DestinationHash& d, const rns::PathEntry& e,
                 std::string observed_at) {
  PathRow row;
  row.destination = d.bytes;
  row.key_id = t.key_id_for_destination(d.bytes);
  row.hops = e.hops;
  row.transport_id_hex = hex_encode(t.node().transport_id());
  row.next_hop = e.next_hop;
  row.observed_at = std::move(observed_at);
  row.expires_at = node_time_text(t.node(), e.expires_at_ms);
  return row;
}

void write_path_row(BufferWriter& w, const PathRow& r) {
  w.bytes(r.destination.data(), r.destination.size());
  write_optional_text(w, r.key_id);
  w.u32(r.hops);
  w.text(r.transport_id_hex);
  w.text("reticulum");
  if (r.next_hop) w.bytes(r.next_hop->data(), r.next_hop->size());
  else w.count(0);
  w.text(r.observed_at);
  w.text(r.expires_at);
}

// Hands a node output to the driver; false once the driver has stopped.
bool hand_to_driver(ReticulumTransport& t, rns::NodeOutput out) { return t.node().submit(std::move(out)).has_value(); }

CallResult<std::shared_ptr<persist::federation::BlackholeRules>> rule_store(const ReticulumTransport& t,
                                                                          std::string_view op) {
  if (!t.blackhole_rules())
    return std::unexpected(refuse(EdgeFfiError::InvalidArgument, op, "blackhole rules unavailable"));
  return t.blackhole_rules();
}

// The ratchet of the edge's announced destination: what peers encrypt to
// while the destination rotates ratchets. The edge's destinations are
// registered without ratchets, so an edge reports none (an empty id and no
// rotation) unless its owner switched ratchets on for that destination.
struct RatchetState {
  std::string id_hex;                        // empty: no ratchet in use
  std::optional<std::uint64_t> rotated_at_ms;  // node clock; absent: none this run
};
CallResult<RatchetState> edge_ratchet_state(std::shared_ptr<ReticulumTransport>& held) {
  auto edge = current_edge();
  if (!edge) return std::unexpected(edge.error());
  for (const auto& t : (*edge)->transports()) {
    if (auto rns_t = std::dynamic_pointer_cast<ReticulumTransport>(t)) {
      held = std::move(rns_t);
      break;
    }
  }
  RatchetState state;
  if (!held) return state;
  const rns::DestinationHash announced(held->announce_destination());
  held->node().with_node([&](rns::ProtocolNode& node) {
    const rns::Destination* d = node.registered_destination(announced);
    if (!d || !d->ratchets_enabled() || d->ratchets().empty()) return;
    const auto id = rns::ratchet_id(d->ratchets().front().public_key);
    state.id_hex = hex_encode(ByteSpan(id.data(), id.size()));
    // Keys loaded from storage keep 0 until the next announce rotates: their
    // rotation happened in an earlier run, at a time nobody recorded.
    if (d->last_ratchet_at_ms() != 0) state.rotated_at_ms = d->last_ratchet_at_ms();
  });
  return state;
}

}  // namespace
}  // namespace orvim::edge::capi

using namespace orvim;
using namespace orvim::edge::capi;

extern "C" {

// ---- Ratchet of the edge's destination ---------------------------------

OrvimByteBuffer orvim_edge_op_current_ratchet_id(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    std::shared_ptr<ReticulumTransport> t;
    auto state = edge_ratchet_state(t);
    if (!state) return std::unexpected(state.error());
    return buffer_copy(state->id_hex);
  });
}

// No rotation known is the zero of the time scale, 1970-01-01T00:00:00+00:00:
// the result is always a time, and no real rotation can carry that one.
OrvimByteBuffer orvim_edge_op_last_rotation_at(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    std::shared_ptr<ReticulumTransport> t;
    auto state = edge_ratchet_state(t);
    if (!state) return std::unexpected(state.error());
    if (!state->rotated_at_ms) return buffer_copy(boundary_time(UtcTime{0, 0}));
    return buffer_copy(node_time_text(t->node(), *state->rotated_at_ms));
  });
}

// ---- Links -------------------------------------------------------------

uint32_t orvim_edge_op_link_count(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<uint32_t> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    const std::size_t n = (*t)->established_link_ids().size();
    return static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max()));
  });
}

OrvimByteBuffer orvim_edge_op_link_list(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    ReticulumTransport& tr = **t;
    const std::uint64_t now = unix_seconds_now();
    const auto ids = tr.established_link_ids();
    return write_buffer([&](BufferWriter& w) {
      w.count(ids.size());
      for (const auto& id : ids) {
        const rns::LinkId link{id};
        const auto mtu = tr.node().link_mtu(link);
        const auto mdu = tr.node().link_mdu(link);
        const auto remote = tr.node().with_node([&](rns::ProtocolNode& p) -> std::optional<Hash16> {
          const rns::Link* l = p.find_link(link);
          if (!l) return std::nullopt;
          return l->destination_hash.bytes;
        });
        const auto opened = tr.link_opened_at(id);
        w.bytes(id.data(), id.size());
        if (remote) w.bytes(remote->data(), remote->size());
        else w.count(0);
        w.i32(kLinkStateOpen);
        w.u64(opened && *opened <= now ? now - *opened : 0);
        for (int i = 0; i < 3; ++i) w.u8(0);
        w.i32(mtu ? static_cast<std::int32_t>(std::min<std::uint32_t>(*mtu, std::numeric_limits<std::int32_t>::max())) : 0);
        w.i32(mdu && *mdu <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                  ? static_cast<std::int32_t>(*mdu)
                  : 0);
        w.text(tr.id());
        w.text(kTransportType);
      }
    });
  });
}

OrvimByteBuffer orvim_edge_op_link_open(OrvimByteBuffer destination_hash, uint64_t timeout_ms,
                                        OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    auto entry = hashed_entry(destination_hash, "destination_hash", "link_open", "destination_hash");
    if (!entry) return std::unexpected(entry.error());
    ReticulumTransport& tr = *entry->transport;
    const Hash16& hash = entry->hash;
    // Only a rooted peer's destination: the link proof is checked against
    // the transport key its authenticated announce carried.
    std::optional<Key32> signing_key;
    if (auto key_id = tr.key_id_for_destination(hash)) {
      if (auto cached = tr.announce_entry(*key_id)) signing_key = cached->transport_pubkey;
    }
    if (!signing_key) {
      return std::unexpected(refuse(
          EdgeFfiError::NotFound, "link_open",
          fmt::format("no rooted peer known for destination_hash={} (link_open requires a rooted announce; call "
                      "link_open after subscribe_announces emits a peer-rooted event)",
                      hex_encode(hash))));
    }
    rns::LinkId link;
    rns::NodeOutput out = tr.node().with_node([&](rns::ProtocolNode& p) {
      auto r = p.open_link(rns::DestinationHash(hash), *signing_key);
      link = r.link_id;
      return std::move(r.output);
    });
    if (!hand_to_driver(tr, std::move(out)))
      return std::unexpected(refuse(EdgeFfiError::Transport, "link_open", fmt::format("reticulum connect: {}", kNotRunning)));
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ull << 40));
    for (;;) {
      if (tr.link_established(link.bytes)) return write_buffer([&](BufferWriter& w) { w.bytes(link.bytes.data(), link.bytes.size()); });
      if (SteadyClock::now() >= deadline)
        return std::unexpected(refuse(EdgeFfiError::Transport, "link_open",
                                      fmt::format("link not established within {} ms", timeout_ms)));
      std::this_thread::sleep_for(kLinkOpenPoll);
    }
  });
}

OrvimByteBuffer orvim_edge_op_link_request(OrvimByteBuffer link_handle, OrvimByteBuffer path,
                                           OrvimByteBuffer data, uint64_t timeout_ms, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    PendingArg a2(path), a3(data);
    auto link_bytes = lift_bytes(link_handle, "link_handle");
    if (!link_bytes) return std::unexpected(link_bytes.error());
    auto req_path = lift_text(a2.take(), "path");
    if (!req_path) return std::unexpected(req_path.error());
    auto payload = lift_bytes(a3.take(), "data");
    if (!payload) return std::unexpected(payload.error());
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    ReticulumTransport& tr = **t;
    auto id = require_hash16(*link_bytes, "link_request", "link_id");
    if (!id) return std::unexpected(id.error());
    InFlight in_flight;
    auto sent = tr.node().with_node([&](rns::ProtocolNode& p) {
      // No bytes is the nil request body.
      std::optional<ByteSpan> body;
      if (!payload->empty()) body = ByteSpan(*payload);
      // A link whose first request went unanswered is re-keyed under a new
      // id, while the caller holds the id link_open gave (and link_list
      // shows); the request goes on the link as the node files it now.
      return p.send_link_request(p.current_link_id(rns::LinkId(*id)), *req_path, body, timeout_ms);
    });
    if (!sent)
      return std::unexpected(refuse(EdgeFfiError::Transport, "link_request",
                                    fmt::format("reticulum send_request: request error: {}", rns::message(sent.error()))));
    const Hash16 request_id = sent->first;
    if (!hand_to_driver(tr, std::move(sent->second)))
      return std::unexpected(
          refuse(EdgeFfiError::Transport, "link_request", fmt::format("reticulum send_request: {}", kNotRunning)));
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ull << 40));
    for (;;) {
      if (auto response = tr.take_response(request_id))
        return write_buffer([&](BufferWriter& w) { w.bytes(response->data(), response->size()); });
      if (tr.take_timed_out(request_id))
        return std::unexpected(refuse(EdgeFfiError::Transport, "link_request", "request timed out at the node"));
      if (SteadyClock::now() >= deadline)
        return std::unexpected(refuse(EdgeFfiError::Transport, "link_request",
                                      fmt::format("no response within {} ms", timeout_ms)));
      std::this_thread::sleep_for(kRequestPoll);
    }
  });
}

void orvim_edge_op_link_teardown(OrvimByteBuffer link_id, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    auto entry = hashed_entry(link_id, "link_id", "link_teardown", "link_id");
    if (!entry) return std::unexpected(entry.error());
    ReticulumTransport& tr = *entry->transport;
    const Hash16& id = entry->hash;
    // Closing a link that is not open through the transport sends nothing.
    if (!tr.link_established(id)) return {};
    const auto deadline = SteadyClock::now() + kTeardownDrain;
    while (g_requests_in_flight.load(std::memory_order_relaxed) != 0 && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(kTeardownPoll);
    auto out = tr.node().with_node([&](rns::ProtocolNode& p) { return p.teardown_link(rns::LinkId(id)); });
    // The link is closed here, in the node: the packet that tells the peer
    // is a courtesy, and a stopped driver that cannot send it does not make
    // the teardown fail (the peer drops the link when it goes stale). The
    // transport forgets the link either way, or a stopped driver would leave
    // a link counted that nothing can use or close.
    if (!hand_to_driver(tr, std::move(out)))
      ORVIM_LOG(Debug, kOpsTarget, "link_teardown", field("error", fmt::format("reticulum teardown: {}", kNotRunning)));
    tr.forget_link(id);
    return {};
  });
}

// ---- Routing tables ------------------------------------------------------

OrvimByteBuffer orvim_edge_op_routing_transport_id(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    const Hash16 id = (*t)->node().transport_id();
    return write_buffer([&](BufferWriter& w) { w.bytes(id.data(), id.size()); });
  });
}

uint64_t orvim_edge_op_routing_transport_uptime(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<uint64_t> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    const auto up = SteadyClock::now() - (*t)->started_at();
    return static_cast<uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  });
}

OrvimByteBuffer orvim_edge_op_routing_path_to(OrvimByteBuffer destination_hash, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    auto dest = lift_bytes(destination_hash, "destination_hash");
    if (!dest) return std::unexpected(dest.error());
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    // A hash of another length has no path: absent, not an error.
    const auto hash = as_hash16(*dest);
    std::optional<PathRow> row;
    if (hash) {
      const rns::DestinationHash d(*hash);
      if (auto entry = (*t)->node().path_entry(d)) row = path_row(**t, d, *entry, boundary_time(utc_now()));
    }
    return write_buffer([&](BufferWriter& w) {
      w.boolean(row.has_value());
      if (row) write_path_row(w, *row);
    });
  });
}

OrvimByteBuffer orvim_edge_op_routing_path_table(OrvimByteBuffer max_hops, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    auto limit = lift<std::optional<std::uint32_t>>(max_hops, "max_hops", [](BufferReader& r) {
      return read_optional<std::uint32_t>(r, [](BufferReader& rr) { return rr.u32(); });
    });
    if (!limit) return std::unexpected(limit.error());
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    const auto snapshot = (*t)->node().path_table();
    const std::string observed = boundary_time(utc_now());
    std::vector<PathRow> rows;
    rows.reserve(snapshot.size());
    for (const auto& [d, entry] : snapshot) {
      if (*limit && entry.hops > **limit) continue;
      rows.push_back(path_row(**t, d, entry, observed));
    }
    return write_buffer([&](BufferWriter& w) {
      w.count(rows.size());
      for (const auto& r : rows) write_path_row(w, r);
    });
  });
}

void orvim_edge_op_routing_path_drop(OrvimByteBuffer destination_hash, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    auto entry = hashed_entry(destination_hash, "destination_hash", "routing_path_drop", "destination_hash");
    if (!entry) return std::unexpected(entry.error());
    (void)entry->transport->node().drop_path(rns::DestinationHash(entry->hash));
    return {};
  });
}

void orvim_edge_op_routing_path_drop_via(OrvimByteBuffer transport_identity_hash, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    auto entry = hashed_entry(transport_identity_hash, "transport_identity_hash", "routing_path_drop_via",
                              "transport_identity_hash");
    if (!entry) return std::unexpected(entry.error());
    (void)entry->transport->node().drop_all_via(entry->hash);
    return {};
  });
}

void orvim_edge_op_routing_path_request(OrvimByteBuffer destination_hash, OrvimByteBuffer on_interface,
                                        OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    PendingArg a2(on_interface);
    auto dest = lift_bytes(destination_hash, "destination_hash");
    if (!dest) return std::unexpected(dest.error());
    // Read and checked, but the node's path request names no interface: it
    // goes out on every one.
    auto iface = lift<std::optional<std::string>>(a2.take(), "on_interface", read_optional_text_arg);
    if (!iface) return std::unexpected(iface.error());
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    auto hash = require_hash16(*dest, "routing_path_request", "destination_hash");
    if (!hash) return std::unexpected(hash.error());
    auto out = (*t)->node().with_node([&](rns::ProtocolNode& p) { return p.request_path(rns::DestinationHash(*hash)); });
    if (!hand_to_driver(**t, std::move(out)))
      return std::unexpected(refuse(EdgeFfiError::Transport, "routing_path_request",
                                    fmt::format("reticulum request_path: {}", kNotRunning)));
    return {};
  });
}

OrvimByteBuffer orvim_edge_op_routing_rate_table(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    const auto snapshot = (*t)->node().rate_table();
    struct Row {
      Hash16 d;
      std::uint32_t violations;
      std::optional<std::string> blocked_until;
    };
    std::vector<Row> rows;
    rows.reserve(snapshot.size());
    for (const auto& [d, e] : snapshot) {
      Row r{d.bytes, e.rate_violations, std::nullopt};
      if (e.blocked_until_ms != 0) r.blocked_until = node_time_text((*t)->node(), e.blocked_until_ms);
      rows.push_back(std::move(r));
    }
    return write_buffer([&](BufferWriter& w) {
      w.count(rows.size());
      for (const auto& r : rows) {
        w.bytes(r.d.data(), r.d.size());
        w.u64(0);
        w.u32(r.violations);
        write_optional_text(w, r.blocked_until);
      }
    });
  });
}

// The announce, reverse and tunnel tables are not offered: an empty
// sequence once the edge has a Reticulum transport.
OrvimByteBuffer orvim_edge_op_routing_announce_table(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    return write_buffer([](BufferWriter& w) { w.count(0); });
  });
}

OrvimByteBuffer orvim_edge_op_routing_reverse_table(OrvimCallStatus* status)
    __attribute__((alias("orvim_edge_op_routing_announce_table")));
OrvimByteBuffer orvim_edge_op_routing_tunnels(OrvimCallStatus* status)
    __attribute__((alias("orvim_edge_op_routing_announce_table")));

// ---- Blackhole rules -----------------------------------------------------

void orvim_edge_op_routing_blackhole_add(OrvimByteBuffer identity_hash, OrvimByteBuffer until, OrvimByteBuffer reason,
                                         OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    PendingArg a2(until), a3(reason);
    auto hash_bytes = lift_bytes(identity_hash, "identity_hash");
    if (!hash_bytes) return std::unexpected(hash_bytes.error());
    auto until_text = lift<std::optional<std::string>>(a2.take(), "until", read_optional_text_arg);
    if (!until_text) return std::unexpected(until_text.error());
    auto why = lift<std::optional<std::string>>(a3.take(), "reason", read_optional_text_arg);
    if (!why) return std::unexpected(why.error());
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    if (hash_bytes->empty())
      return std::unexpected(refuse(EdgeFfiError::InvalidArgument, "routing_blackhole_add", "identity_hash must be non-empty"));
    auto hash = require_hash16(*hash_bytes, "routing_blackhole_add", "identity_hash");
    if (!hash) return std::unexpected(hash.error());
    std::optional<UtcTime> until_at;
    if (*until_text) {
      auto parsed = parse_rfc3339(**until_text);
      if (!parsed)
        return std::unexpected(refuse(EdgeFfiError::InvalidArgument, "routing_blackhole_add",
                                      fmt::format("until is not RFC-3339: {}", parsed.error().message)));
      until_at = *parsed;
    }
    auto store = rule_store(**t, "routing_blackhole_add");
    if (!store) return std::unexpected(store.error());
    std::optional<std::string_view> reason_view;
    if (*why) reason_view = **why;
    auto r = (*store)->blackhole_upsert(ByteSpan(hash->data(), hash->size()), until_at, reason_view);
    if (!r)
      return std::unexpected(refuse(EdgeFfiError::Transport, "routing_blackhole_add",
                                    fmt::format("blackhole_upsert: {}", r.error().message)));
    return {};
  });
}

OrvimByteBuffer orvim_edge_op_routing_blackhole_list(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    auto store = rule_store(**t, "routing_blackhole_list");
    if (!store) return std::unexpected(store.error());
    auto rules = (*store)->blackhole_list();
    if (!rules)
      return std::unexpected(refuse(EdgeFfiError::Transport, "routing_blackhole_list",
                                    fmt::format("blackhole_list: {}", rules.error().message)));
    return write_buffer([&](BufferWriter& w) {
      w.count(rules->size());
      for (const auto& rule : *rules) {
        w.bytes(rule.identity_hash.data(), rule.identity_hash.size());
        write_optional_text(w, rule.until ? std::optional<std::string>(boundary_time(*rule.until)) : std::nullopt);
        write_optional_text(w, rule.reason);
        w.text(boundary_time(rule.added_at));
        w.u64(rule.hits);
      }
    });
  });
}

void orvim_edge_op_routing_blackhole_remove(OrvimByteBuffer identity_hash, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    auto entry = hashed_entry(identity_hash, "identity_hash", "routing_blackhole_remove", "identity_hash");
    if (!entry) return std::unexpected(entry.error());
    auto store = rule_store(*entry->transport, "routing_blackhole_remove");
    if (!store) return std::unexpected(store.error());
    if (auto r = (*store)->blackhole_remove(ByteSpan(entry->hash.data(), entry->hash.size())); !r)
      return std::unexpected(refuse(EdgeFfiError::Transport, "routing_blackhole_remove",
                                    fmt::format("blackhole_remove: {}", r.error().message)));
    return {};
  });
}

uint64_t orvim_edge_op_routing_blackhole_prune_expired(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<uint64_t> {
    auto t = reticulum_transport();
    if (!t) return std::unexpected(t.error());
    const UtcTime now = utc_now();
    auto store = rule_store(**t, "routing_blackhole_prune_expired");
    if (!store) return std::unexpected(store.error());
    auto n = (*store)->blackhole_prune_expired(now);
    if (!n)
      return std::unexpected(refuse(EdgeFfiError::Transport, "routing_blackhole_prune_expired",
                                    fmt::format("blackhole_prune_expired: {}", n.error().message)));
    return static_cast<uint64_t>(*n);
  });
}

}  // extern "C"
