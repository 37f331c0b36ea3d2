// `Edge.start_replication` and the `ReplicationHandle` it returns: the
// host's hold on the edge's running replication service.
//
// The handle holds a slot (a mutex around the runtime) shared by every copy
// of the Python object; each operation runs on the engine's runtime through
// run_async with the interpreter released, and holds the slot's mutex from
// start to end, so operations on one handle run one after the other and a
// `stop` in progress makes later operations find the slot empty.
//   stop              take the runtime out and stop it; empty: nothing
//   registered_count  registered (peer, kind) pairs; empty: 0
//   register_peer     register as responder; empty: nothing
//   register_initiator_peer, remove_peer, set_peers
//                     empty: RuntimeError "replication runtime is stopped";
//                     a scheduler that has ended: RuntimeError "replication
//                     runtime has shut down; peer mutation is no longer accepted"
// The handle is bound to the thread that made it; every call checks.
// Dropping the last reference releases the runtime, which stops it without
// waiting for rounds in progress (`stop` is the way to wait for them); a
// handle still alive when the interpreter exits has its runtime stopped then
// in the same way.
#include <thread>

#include "edge/core/edge.hpp"
#include "edge/replication/edge_replication.hpp"
#include "python/orvim_edge/exit_stops.hpp"
#include "python/orvim_edge/handles.hpp"
#include "python/orvim_edge/run_async.hpp"

namespace orvim::py::edge_mod {
namespace {

namespace rep = edge::replication;

constexpr std::string_view kStopped = "replication runtime is stopped";
constexpr std::string_view kShutDown = "replication runtime has shut down; peer mutation is no longer accepted";

struct Slot {
  std::mutex mu;
  std::shared_ptr<rep::ReplicationRuntime> runtime;  // guarded by mu
};

struct Handle {
  std::shared_ptr<Slot> slot;
  SharedSpawner spawner;
  std::thread::id owner;
  // The finaliser (interpreter released): the runtime stops with its last reference.
  ~Handle() {
    remove_exit_stop(this);
    (void)take(*slot);
  }
  static std::shared_ptr<rep::ReplicationRuntime> take(Slot& s) {
    std::lock_guard l(s.mu);
    return std::move(s.runtime);
  }
};

using Outcome = Result<std::uint64_t, std::string>;  // error: a RuntimeError text

rep::EnvelopeKind kind_of(const std::string& token) {
  auto k = rep::parse_kind_token(token);
  if (!k) {
    throw_py({ExcClass::ValueError,
              "unknown EnvelopeKind: " + debug_quoted(token) +
                  " (valid: key, attestation, revocation, identity_occurrence, family, community, "
                  "identity_occurrence_revocation, family_membership_revocation, community_membership_revocation, "
                  "location_proof)"});
  }
  return *k;
}

Handle& checked(PyObject* self) {
  Handle& h = payload_of<Handle>(self);
  if (std::this_thread::get_id() != h.owner) {
    throw_py({ExcClass::RuntimeError, "orvim_edge.ReplicationHandle is unsendable, but sent to another thread"});
  }
  return h;
}

// Runs `op` on the locked runtime (null when stopped) on the engine's runtime.
template <class Op>
Outcome run_locked(Handle& h, Op op) {
  const SharedSpawner spawner = h.spawner;
  return without_gil([&] {
    return run_async<Outcome>(*spawner, [slot = h.slot, op = std::move(op)]() -> Outcome {
      std::lock_guard l(slot->mu);
      return op(slot->runtime);
    });
  });
}

std::uint64_t unwrap(const Outcome& r) {
  if (!r) throw_py({ExcClass::RuntimeError, r.error()});
  return *r;
}

Outcome mutation(Result<void, rep::ReplicationError> r) {
  if (!r) return unexpected(std::string(kShutDown));
  return 0;
}

PyObject* h_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    Handle& h = checked(self);
    (void)bind_fast("ReplicationHandle.stop()", {}, args, nargs, kw);
    unwrap(run_locked(h, [](std::shared_ptr<rep::ReplicationRuntime>& rt) -> Outcome {
      if (auto taken = std::move(rt)) taken->stop();
      return 0;
    }));
    return none().release();
  });
}

PyObject* h_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    Handle& h = checked(self);
    (void)bind_fast("ReplicationHandle.registered_count()", {}, args, nargs, kw);
    const auto n = unwrap(run_locked(h, [](std::shared_ptr<rep::ReplicationRuntime>& rt) -> Outcome {
      return rt ? rt->registered_count() : 0;
    }));
    return new_int(n).release();
  });
}

constexpr Param kPairParams[] = {{"peer_key_id", true}, {"kind", true}};

// register_peer, register_initiator_peer and remove_peer: one pair each.
template <int kOp>
PyObject* h_pair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kDisplay[] = {"ReplicationHandle.register_peer()",
                                             "ReplicationHandle.register_initiator_peer()",
                                             "ReplicationHandle.remove_peer()"};
  return guard_call([&] {
    Handle& h = checked(self);
    const Args a = bind_fast(kDisplay[kOp], kPairParams, args, nargs, kw);
    std::string peer = to_text(a[0], "peer_key_id");
    const rep::EnvelopeKind kind = kind_of(to_text(a[1], "kind"));
    unwrap(run_locked(h, [peer = std::move(peer), kind](std::shared_ptr<rep::ReplicationRuntime>& rt) -> Outcome {
      if (kOp == 0) {
        if (rt) rt->register_peer(peer, kind);
        return 0;
      }
      if (!rt) return unexpected(std::string(kStopped));
      return mutation(kOp == 1 ? rt->register_initiator_peer(peer, kind) : rt->remove_peer(peer, kind));
    }));
    return none().release();
  });
}

constexpr Param kSetParams[] = {{"desired", true}};
PyObject* h_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    Handle& h = checked(self);
    const Args a = bind_fast("ReplicationHandle.set_peers()", kSetParams, args, nargs, kw);
    std::vector<rep::ReplicationPair> desired;
    for (auto& [peer, token] : to_text_pairs(a[0], "desired")) desired.push_back({std::move(peer), kind_of(token)});
    unwrap(run_locked(h, [desired = std::move(desired)](std::shared_ptr<rep::ReplicationRuntime>& rt) -> Outcome {
      if (!rt) return unexpected(std::string(kStopped));
      return mutation(rt->set_peers(desired));
    }));
    return none().release();
  });
}

constexpr Param kStartParams[] = {{"peers", true}, {"cadence_seconds", false}};
PyObject* start_replication(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&] {
    const Args a = bind_fast("Edge.start_replication()", kStartParams, args, nargs, kw);
    auto tokens = to_text_pairs(a[0], "peers");
    const std::uint64_t cadence = a.present(1) ? to_u64(a[1], "cadence_seconds") : 30;
    const std::shared_ptr<edge::Edge> e = edge_ptr(self);
    if (!e->federation_directory()) throw_py({ExcClass::ValueError, "edge has no federation_directory wired"});
    if (e->transports().empty()) throw_py({ExcClass::ValueError, "edge has no transport wired"});
    std::vector<rep::ReplicationPair> pairs;
    for (auto& [peer, token] : tokens) pairs.push_back({std::move(peer), kind_of(token)});
    // A zero cadence would fire rounds back to back; the runtime refuses it.
    if (cadence == 0) throw_py({ExcClass::ValueError, "cadence_seconds must be at least 1"});
    if (cadence > rep::kMaxCadenceSeconds)
      throw_py({ExcClass::ValueError, rep::ReplicationError{rep::ReplicationErrorKind::CadenceTooLarge}.display()});

    const SharedSpawner spawner = spawner_of(self);
    auto started = without_gil([&] {
      return run_async<Result<std::shared_ptr<rep::ReplicationRuntime>, rep::ReplicationError>>(
          *spawner, [e, pairs = std::move(pairs), cadence] {
            rep::ReplicationOptions options;
            options.cadence_seconds = cadence;
            return rep::start_replication(*e, pairs, options);
          });
    });
    if (!started) throw_py({ExcClass::RuntimeError, "start_replication: " + started.error().display()});
    return new_replication_handle(std::move(*started), spawner);
  });
}

}  // namespace

PyObject* replication_handle_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyMethodDef methods[] = {
      fast_def("registered_count", h_count,
               "registered_count($self)\n--\n\nNumber of registered (peer, kind) pairs; 0 once stopped."),
      fast_def("register_peer", h_pair<0>,
               "register_peer($self, peer_key_id, kind)\n--\n\nAnswer rounds the peer starts for `kind` (responder); "
               "replaces the pair's registration."),
      fast_def("register_initiator_peer", h_pair<1>,
               "register_initiator_peer($self, peer_key_id, kind)\n--\n\nStart rounds with the peer for `kind` at "
               "the cadence."),
      fast_def("remove_peer", h_pair<2>,
               "remove_peer($self, peer_key_id, kind)\n--\n\nStop replicating `kind` with the peer; an unknown pair "
               "changes nothing."),
      fast_def("set_peers", h_set,
               "set_peers($self, desired)\n--\n\nMake the initiator pairs exactly `desired` (a list of (peer_key_id, "
               "kind) tuples); responder pairs stay."),
      fast_def("stop", h_stop,
               "stop($self)\n--\n\nStop the replication service and wait until its scheduler has ended; a second "
               "call does nothing."),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<Handle, true>)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>("The running replication service of an edge: peers, registration count, "
                                    "stop.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvim_edge.ReplicationHandle", static_cast<int>(sizeof(Boxed<Handle>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = check(PyType_FromSpec(&spec));
  return type;
}

PyObject* new_replication_handle(std::shared_ptr<rep::ReplicationRuntime> runtime, SharedSpawner spawner) {
  auto h = std::make_unique<Handle>();
  h->slot = std::make_shared<Slot>();
  h->slot->runtime = std::move(runtime);
  h->spawner = std::move(spawner);
  h->owner = std::this_thread::get_id();
  without_gil([&] {
    add_exit_stop(h.get(), [slot = h->slot] {
      if (auto rt = Handle::take(*slot)) rt->abandon();
    });
  });
  return new_boxed(replication_handle_type(), std::move(h));
}

PyMethodDef start_replication_def() {
  return fast_def("start_replication", start_replication,
                  "start_replication($self, peers, cadence_seconds=None)\n--\n\nStart directory replication with "
                  "`peers`, a list of (peer_key_id, kind) tuples, one round per pair every `cadence_seconds` (30 "
                  "when None); returns a ReplicationHandle.");
}

}  // namespace orvim::py::edge_mod
