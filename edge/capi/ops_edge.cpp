// Exported operations over the running edge's own state: version, identity
// keys, metrics, reachability views, transports, the outbound queue depth,
// and the refusals of what the interface does not offer.
#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "edge/capi/edge_slot.hpp"
#include "edge/capi/ops_support.hpp"
#include "edge/capi/records.hpp"
#include "edge/core/edge.hpp"
#include "edge/core/identity.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/queue/edge_queue.hpp"

namespace orvim::edge::capi {

namespace {

// Text placed into a JSON document: escaped, so a transport identifier
// cannot change the document's shape.
std::string json_text(std::string_view s) {
  // The result brings its own quotes, which is why the format strings below put none around it.
  std::string out;
  json::write_compact_string(s, out);
  return out;
}

// Compares against max - b because a + b could wrap before it was tested. With a = max - 1 and b =
// 2, a exceeds max - 2, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Yields the first key and, when the signer has one, the second. Either failure reaches the host
// as a plain Internal; the reason goes only to the log, under the caller's `what`.
CallResult<std::pair<Bytes, std::optional<Bytes>>> edge_federation_pubkeys(const Edge& edge, std::string_view what) {
  const auto& signer = edge.local_signer();
  if (!signer) {
    ORVIM_LOG(Warn, kOpsTarget, what, field("error", "local signer not set"));
    return std::unexpected(fail(EdgeFfiError::Internal));
  }
  auto keys = identity::federation_pubkeys(*signer);
  if (!keys) {
    ORVIM_LOG(Warn, kOpsTarget, what, field("error", keys.error().display()));
    return std::unexpected(fail(EdgeFfiError::Internal));
  }
  return std::move(*keys);
}

}  // namespace orvim::edge::capi

using namespace orvim;
using namespace orvim::edge::capi;
using orvim::edge::Edge;

extern "C" {

OrvimByteBuffer orvim_edge_op_crate_version(OrvimCallStatus* status) {
  // Needs no running edge. The version goes out as bare text without a length prefix, unlike the
  // results built with write_buffer. The lambda spells out its return type so the plain buffer
  // converts to a CallResult.
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> { return buffer_copy(orvim_edge_version()); });
}

OrvimByteBuffer orvim_edge_op_identity_hash(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto keys = edge_federation_pubkeys(**edge, "identity_hash");
    if (!keys) return std::unexpected(keys.error());
    crypto::Sha256 h;
    // The keys are hashed back to back, first key first and with no separator, so changing the
    // order or adding bytes would change every identity hash. Without a second key the hash covers
    // the first alone.
    h.update(keys->first);
    if (keys->second) h.update(*keys->second);
    const auto digest = h.finish();
    // Only the first 16 of the digest's 32 bytes are sent, as a length-prefixed value.
    return write_buffer([&](BufferWriter& w) { w.bytes(digest.data(), 16); });
  });
}

OrvimByteBuffer orvim_edge_op_identity_pubkeys(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto keys = edge_federation_pubkeys(**edge, "federation_pubkeys");
    if (!keys) return std::unexpected(keys.error());
    return write_buffer([&](BufferWriter& w) {
      // The count must equal the number of name and key pairs written below, since a reader uses
      // it to know where the map ends. The second pair is written under the same condition that
      // makes the count 2.
      w.count(keys->second ? 2 : 1);
      w.text("ed25519");
      w.bytes(keys->first.data(), keys->first.size());
      if (keys->second) {
        w.text("ml_dsa_65");
        w.bytes(keys->second->data(), keys->second->size());
      }
    });
  });
}

OrvimByteBuffer orvim_edge_op_metrics_snapshot(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    auto& tracker = (*edge)->reachability();
    // One snapshot feeds both the totals and the gauge, so they describe the same moment.
    const auto snap = tracker.snapshot();
    std::uint64_t attempts = 0, successes = 0;
    for (const auto& s : snap) {
      // Sums stop at the 64-bit maximum, so a total never wraps round to a small number.
      attempts = saturating_add(attempts, s.attempts);
      successes = saturating_add(successes, s.successes);
    }
    EdgeMetricsRecord m;
    // The first two counters are summed over all peer and medium entries; the third is kept by the
    // edge itself and does not come from the snapshot.
    m.counters = {{"reachability.attempts_total", attempts},
                  {"reachability.successes_total", successes},
                  {"inbound.dropped_low_trust_total", (*edge)->dropped_low_trust_total()}};
    // Gauges are doubles, hence the casts. The window length is reported twice, as a gauge here
    // and as a field of the record below.
    m.gauges = {{"reachability.peer_medium_count", static_cast<double>(snap.size())},
                {"reachability.window_seconds", static_cast<double>(tracker.window_seconds())}};
    m.captured_at = boundary_time(utc_now());
    m.window_seconds = tracker.window_seconds();
    return write_buffer([&](BufferWriter& w) { write_metrics(w, m); });
  });
}

OrvimByteBuffer orvim_edge_op_peer_health_summary(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    // One summary per peer: the medium with the most attempts, the first
    // met on a tie.
    std::vector<PeerHealthSummary> out;
    // Maps a key id to its position in `out`. Positions stay valid when the vector grows, where
    // pointers or references to its elements would not.
    std::map<std::string, std::size_t> at;
    for (const auto& s : (*edge)->reachability().snapshot()) {
      PeerHealthSummary p;
      p.key_id = s.peer_key_id;
      // No attempts gives 0.0 and avoids dividing by zero; 3 successes in 4 attempts give 0.75.
      // The cap keeps the ratio at 1.0 should successes ever exceed attempts.
      p.success_ratio =
          s.attempts == 0 ? 0.0 : std::min(1.0, static_cast<double>(s.successes) / static_cast<double>(s.attempts));
      if (s.last_ok_at) p.last_ok_at = boundary_time(*s.last_ok_at);
      p.last_error = s.last_error;
      p.attempts = s.attempts;
      p.successes = s.successes;
      // out.size() is the position push_back is about to fill. For a known peer emplace changes
      // nothing and returns the stored position. The key is copied into the map, so moving `p`
      // afterwards is harmless.
      auto [it, fresh] = at.emplace(p.key_id, out.size());
      // The strict comparison is what keeps the first on a tie. With attempts of 5, 5 and 8 for
      // one peer, only the 8 replaces the entry, and it does so in place, so peers stay in the
      // order they were first met.
      if (fresh) out.push_back(std::move(p));
      else if (p.attempts > out[it->second].attempts) out[it->second] = std::move(p);
    }
    return write_buffer([&](BufferWriter& w) {
      w.count(out.size());
      for (const auto& p : out) write_health_summary(w, p);
    });
  });
}

OrvimByteBuffer orvim_edge_op_path_table(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    // Taken once, so the count written below matches the entries that follow it.
    const auto snap = (*edge)->reachability().snapshot();
    return write_buffer([&](BufferWriter& w) {
      w.count(snap.size());
      // One entry per peer and medium pair, so a peer reached over two media appears twice. The
      // time is that of the last attempt, whether or not it succeeded.
      for (const auto& s : snap)
        write_path_entry(w, EdgePathEntry{s.peer_key_id, s.medium, boundary_time(s.last_attempt_at)});
    });
  });
}

OrvimByteBuffer orvim_edge_op_transport_health(OrvimByteBuffer handle, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    // The argument is read before the edge is looked up, so a malformed handle is reported as such
    // even when no edge is available.
    auto h = lift<TransportHandle>(handle, "handle", read_transport_handle);
    if (!h) return std::unexpected(h.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    TransportHealth health;
    for (const auto& s : (*edge)->reachability().snapshot()) {
      // Entries are matched by the handle's kind; its id plays no part in this operation.
      if (s.medium != h->kind) continue;
      // Stops at the 32-bit maximum, so a very large count cannot wrap to 0 and look like a medium
      // without peers.
      if (health.peer_count < std::numeric_limits<std::uint32_t>::max()) ++health.peer_count;
      if (s.last_ok_at) health.last_ok_at = boundary_time(*s.last_ok_at);
      if (s.last_error) {
        health.last_failure_at = boundary_time(s.last_attempt_at);
        health.last_error = s.last_error;
      }
    }
    // With no matching entry the record keeps its initial status.
    if (health.peer_count > 0) health.status = "up";
    // A transport whose listen stopped while the edge runs takes nothing in
    // any more, whatever its medium's delivery history says.
    for (const auto& t : (*edge)->transport_states()) {
      // Runs after the history loop so that a stopped transport overrides "up". Both the id must
      // match and an error must be present; a transport without an error leaves the history's
      // verdict alone.
      if (t.transport_id != h->kind || !t.error) continue;
      health.status = "down";
      // Without a stop time, any failure time found in the history stays, while the error text is
      // replaced either way.
      if (t.stopped_at) health.last_failure_at = boundary_time(*t.stopped_at);
      health.last_error = t.error;
    }
    return write_buffer([&](BufferWriter& w) { write_transport_health(w, health); });
  });
}

OrvimByteBuffer orvim_edge_op_transport_stats(OrvimByteBuffer handle, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    auto h = lift<TransportHandle>(handle, "handle", read_transport_handle);
    if (!h) return std::unexpected(h.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    TransportStats s;
    // Fallback values: they remain when no Reticulum transport is running or when it knows no
    // interface with this id, and the call still succeeds.
    s.name = s.interface_type = h->kind;
    for (const auto& t : (*edge)->transports()) {
      // Interface statistics are read only from this transport type, so the others are skipped.
      const auto* rns = dynamic_cast<const orvim::edge::transport::reticulum::ReticulumTransport*>(t.get());
      if (!rns) continue;
      if (auto rec = rns->interface_stats(h->id)) {
        s.name = rec->name;
        s.interface_type = rec->kind;
        s.status = rec->status;
        s.online = rec->online;
        s.mode = rec->mode;
        s.start_value_1 = rec->value_a;
        s.start_value_2 = rec->value_b;
        s.detail = rec->note;
      }
      // Only the first Reticulum transport is asked, whether or not it knew the interface.
      break;
    }
    return write_buffer([&](BufferWriter& w) { write_transport_stats(w, s); });
  });
}

OrvimByteBuffer orvim_edge_op_transport_list(OrvimCallStatus* status) {
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    const auto transports = (*edge)->transports();
    // States are paired with transports by position in the loop below, which relies on both lists
    // having the same order.
    const auto states = (*edge)->transport_states();
    return write_buffer([&](BufferWriter& w) {
      w.count(transports.size());
      for (std::size_t i = 0; i < transports.size(); ++i) {
        const std::string kind(transports[i]->id());
        // A transport that stopped listening says so, with the reason.
        std::string stopped;
        // The bounds check covers a state list shorter than the transport list; a transport
        // without a state is listed as not stopped.
        if (i < states.size() && states[i].error) {
          // Starts with a comma because it is spliced in after the kind. Kind "tcp" with error
          // "closed" gives {"kind":"tcp","state":"stopped","error":"closed"}; without an error the
          // fragment is empty and the result is {"kind":"tcp"}.
          stopped = fmt::format(",\"state\":\"stopped\",\"error\":{}", json_text(*states[i].error));
        }
        // The descriptor's number is the transport's position in this list, so it can change when
        // the list does.
        write_descriptor(w, TransportDescriptor{i, kind, fmt::format("{{\"kind\":{}{}}}", json_text(kind), stopped),
                                                boundary_time(utc_now())});
      }
    });
  });
}

OrvimByteBuffer orvim_edge_op_transport_config_blob(OrvimByteBuffer handle, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    auto h = lift<TransportHandle>(handle, "handle", read_transport_handle);
    if (!h) return std::unexpected(h.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    // Built from the handle alone: kind "tcp" and id 3 give {"kind":"tcp", "id":3}. Neither is
    // looked up among the edge's transports; the edge only has to be there. The text is returned
    // bare, with no length prefix.
    return buffer_copy(fmt::format("{{\"kind\":{}, \"id\":{}}}", json_text(h->kind), h->id));
  });
}

// A placeholder of the interface: one entry, the class asked for (or
// "all"), always 0. The queue is not read; hosts that need the depth read
// the outbound queue through the engine.
OrvimByteBuffer orvim_edge_op_queue_depth(OrvimByteBuffer delivery_class, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    // The class is read first, so a malformed one fails by name before the edge is looked up.
    auto cls = lift<std::optional<std::string>>(delivery_class, "delivery_class", read_optional_text_arg);
    if (!cls) return std::unexpected(cls.error());
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    return write_buffer([&](BufferWriter& w) {
      // A map of one entry: the count, then the key as text, then the value as a u64.
      w.count(1);
      w.text(cls->value_or("all"));
      w.u64(0);
    });
  });
}

OrvimByteBuffer orvim_edge_op_recent_errors(uint32_t limit, OrvimCallStatus* status) {
  (void)limit;
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    // A count of 0 with nothing after it is a complete empty list. The call still fails when there
    // is no current edge.
    return write_buffer([](BufferWriter& w) { w.count(0); });
  });
}

OrvimByteBuffer orvim_edge_op_recent_events(uint32_t limit, OrvimCallStatus* status) {
  (void)limit;
  return call_frame(status, []() -> CallResult<OrvimByteBuffer> {
    auto edge = current_edge();
    if (!edge) return std::unexpected(edge.error());
    return write_buffer([](BufferWriter& w) { w.count(0); });
  });
}

// What the interface does not offer: arguments are read (a malformed one is
// reported by name), then the call is refused without looking for the edge.
OrvimByteBuffer orvim_edge_op_peer_probe(OrvimByteBuffer key_id, uint64_t timeout_ms, OrvimCallStatus* status) {
  (void)timeout_ms;
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    // The text is read only to validate it and is then discarded; lift_text releases the buffer on
    // both outcomes.
    if (auto k = lift_text(key_id, "key_id"); !k) return std::unexpected(k.error());
    return std::unexpected(fail(EdgeFfiError::NotImplemented));
  });
}

OrvimByteBuffer orvim_edge_op_transport_add(OrvimByteBuffer spec, OrvimCallStatus* status) {
  return call_frame(status, [&]() -> CallResult<OrvimByteBuffer> {
    // A well-formed spec ends in NotImplemented and a malformed one in a reading failure, so a
    // host can tell the two apart.
    auto s = lift<TransportSpec>(spec, "spec", read_transport_spec);
    if (!s) return std::unexpected(s.error());
    return std::unexpected(fail(EdgeFfiError::NotImplemented));
  });
}

void orvim_edge_op_transport_enable(OrvimByteBuffer handle, OrvimCallStatus* status) {
  // With no return value, the status record is the only way the host learns of the refusal. The
  // disable symbol is an alias of this function, so any change here changes both.
  call_frame(status, [&]() -> CallResult<void> {
    auto h = lift<TransportHandle>(handle, "handle", read_transport_handle);
    if (!h) return std::unexpected(h.error());
    return std::unexpected(fail(EdgeFfiError::NotImplemented));
  });
}

// Enabling and disabling share one body.
void orvim_edge_op_transport_disable(OrvimByteBuffer handle, OrvimCallStatus* status)
    __attribute__((alias("orvim_edge_op_transport_enable")));

void orvim_edge_op_transport_remove(OrvimByteBuffer handle, int8_t drain, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    auto h = lift<TransportHandle>(handle, "handle", read_transport_handle);
    if (!h) return std::unexpected(h.error());
    // The flag crosses the boundary as a raw byte, and only 0 and 1 are booleans: 2 is refused by
    // name. A bad handle is reported first, as arguments are checked in order.
    if (drain != 0 && drain != 1) return std::unexpected(fail_argument("drain", "unexpected byte for Boolean"));
    return std::unexpected(fail(EdgeFfiError::NotImplemented));
  });
}

void orvim_edge_op_transport_set_mode(OrvimByteBuffer handle, OrvimByteBuffer mode, OrvimCallStatus* status) {
  call_frame(status, [&]() -> CallResult<void> {
    // Guards the second buffer while the first is being read: if the handle is malformed, the
    // early return still releases `mode`.
    PendingArg pending_mode(mode);
    auto h = lift<TransportHandle>(handle, "handle", read_transport_handle);
    if (!h) return std::unexpected(h.error());
    // take() passes the release on to lift_text, which frees the buffer on either outcome. Passing
    // `mode` directly would leave the guard to free it a second time.
    if (auto m = lift_text(pending_mode.take(), "mode"); !m) return std::unexpected(m.error());
    return std::unexpected(fail(EdgeFfiError::NotImplemented));
  });
}

}  // extern "C"
