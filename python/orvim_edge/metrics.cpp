// The Edge's in-process observations as Python dicts: `metrics_snapshot`
// (the eight metric families of the edge) and `peer_reachability` (delivery
// statistics of one peer per medium). Both read in-process state under short
// locks and keep the interpreter.
//
// Snapshot shape, members in this order (inner dicts unordered):
//   envelopes_sent_total      message type name       -> int
//   envelopes_received_total  message type name       -> int
//   send_failures_total       "{transport}:{class}"    -> int
//   verify_failures_total     refusal reason (below)   -> int
//   durable_queue_depth       delivery class           -> int
//   transport_bytes_in_total  transport id             -> int
//   transport_bytes_out_total transport id             -> int
//   peer_reachability_ratio   "{peer key id}:{medium}" -> float
//   transport_listening       transport id             -> 1 while its listen
//                             runs, 0 once it stopped (see Edge::transport_states)
// The ratios are refreshed from the reachability tracker first (successes /
// attempts, at most 1.0, 0.0 without attempts); pairs the tracker has since
// forgotten keep their last value.
#include "python/orvim_edge/handles.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "edge/core/edge.hpp"

namespace orvim::py::edge_mod {
namespace {

// The edge core names refusals by their error codes; the metric uses the
// reason names hosts already chart.
std::string_view verify_reason(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
      {"unknown_signing_key", "unknown_key"},
      {"signature_invalid", "signature_mismatch"},
      {"hybrid_pending_strict", "pqc_pending_strict_reject"},
      {"substrate_unavailable", "verify_unavailable"},
  };
  for (const auto& [from, to] : kRenamed)
    if (from == code) return to;
  return code;
}

template <class Map, class KeyFn>
Ref counts(const Map& m, KeyFn key) {
  Ref d = new_dict();
  for (const auto& [k, v] : m) dict_set(d.get(), key(k).c_str(), new_int(v));
  return d;
}

const auto same = [](const std::string& k) { return k; };

PyObject* metrics_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    (void)bind_fast("Edge.metrics_snapshot()", {}, args, nargs, kw);
    edge::Edge& e = edge_of(self);
    const auto ratios = e.refresh_reachability_ratios();
    const edge::EdgeMetricsSnapshot m = e.metrics();
    Ref out = new_dict();
    dict_set(out.get(), "envelopes_sent_total", counts(m.envelopes_sent_total, same));
    dict_set(out.get(), "envelopes_received_total", counts(m.envelopes_received_total, same));
    dict_set(out.get(), "send_failures_total", counts(m.send_failures_total, [](const auto& k) {
               return k.first + ":" + k.second;
             }));
    dict_set(out.get(), "verify_failures_total",
             counts(m.verify_failures_total, [](const std::string& k) { return std::string(verify_reason(k)); }));
    dict_set(out.get(), "durable_queue_depth", counts(m.durable_queue_depth, same));
    dict_set(out.get(), "transport_bytes_in_total", counts(m.transport_bytes_in_total, same));
    dict_set(out.get(), "transport_bytes_out_total", counts(m.transport_bytes_out_total, same));
    Ref r = new_dict();
    for (const auto& [k, v] : ratios) dict_set(r.get(), (k.first + ":" + k.second).c_str(), new_float(v));
    dict_set(out.get(), "peer_reachability_ratio", std::move(r));
    Ref listening = new_dict();
    for (const auto& t : e.transport_states()) dict_set(listening.get(), t.transport_id.c_str(), new_int(t.listening ? 1 : 0));
    dict_set(out.get(), "transport_listening", std::move(listening));
    return out.release();
  });
}

constexpr Param kKeyParams[] = {{"key_id", true}};
PyObject* peer_reachability(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.peer_reachability()", kKeyParams, args, nargs, kw);
    const std::string key_id = to_text(a[0], "key_id");
    Ref out = new_dict();
    for (const auto& s : edge_of(self).reachability().snapshot()) {
      if (s.peer_key_id != key_id) continue;
      const double ratio =
          s.attempts == 0 ? 0.0 : std::min(1.0, static_cast<double>(s.successes) / static_cast<double>(s.attempts));
      Ref m = new_dict();
      dict_set(m.get(), "ratio", new_float(ratio));
      dict_set(m.get(), "last_ok_ts", new_int_signed(s.last_ok_at ? s.last_ok_at->unix_millis() : 0));
      dict_set(out.get(), s.medium.c_str(), std::move(m));
    }
    return out.release();
  });
}

}  // namespace

PyMethodDef metrics_snapshot_def() {
  return fast_def("metrics_snapshot", metrics_snapshot,
                  "metrics_snapshot($self)\n--\n\nThe edge's counters and gauges: a dict of nine dicts "
                  "(envelopes sent and received by message type, send and verification failures, durable queue "
                  "depth, transport bytes in and out, reachability ratios, and per transport 1 while it listens, "
                  "0 once it stopped).");
}

void add_reachability_methods(std::vector<PyMethodDef>& t) {
  t.push_back(fast_def("peer_reachability", peer_reachability,
                       "peer_reachability($self, key_id)\n--\n\nPer medium, the delivery ratio and the time of the "
                       "latest success (ms since the epoch, 0 when none) of the peer; {} when nothing was "
                       "measured."));
}

}  // namespace orvim::py::edge_mod
