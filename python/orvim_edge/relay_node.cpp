// `RelayNode`: the forwarding hop of a real-time stream. It re-seals the
// outer layer of each inner-sealed chunk once per subscriber, under that
// subscriber's transit key and running link sequence number, and drops the
// chunk for subscribers whose layer policy does not admit it. It never holds
// an epoch key.
//
// `with_synthetic_node` backs it with an in-process Reticulum node without
// interfaces. Each relay gets a fresh identity of its own (a shared built-in
// key would let any holder impersonate every relay), the node never writes
// that identity to disk, and the node's temporary storage directory is
// removed when the relay goes, or when the interpreter exits with the relay
// still alive.
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/secret.hpp"
#include "edge/av/sealed_chunk.hpp"
#include "persist/engine/emit.hpp"
#include "python/orvim_edge/edge_module.hpp"
#include "python/orvim_edge/exit_stops.hpp"
#include "reticulum-core/clock.hpp"
#include "reticulum-core/crypto/identity.hpp"
#include "reticulum-std/driver/node.hpp"

namespace orvim::py::edge_mod {
namespace {

using StreamId = edge::av::StreamId;
using Layer = std::array<std::uint8_t, 3>;

// A relay keeps two tables: the roster of subscriber keys for each stream, and one link state for
// each (subscriber, stream) pair. Subscribing fills both and unsubscribing clears both, so each
// rostered key has a link state. Forwarding walks the stream's roster, checks the layer against
// each link's policy, and seals the same inner chunk under that link's key and next sequence
// number. The Reticulum node beside the tables is built with the relay, and is stopped either by
// the destructor or by the stop registered for interpreter exit.
struct LinkState {
  Bytes link_id;
  SecretBytes transit_key;
  std::uint64_t link_seq = 0;
  Layer policy{};
};

struct Relay {
  std::unique_ptr<reticulum::std_::ReticulumNode> node;
  std::filesystem::path storage;
  std::array<std::uint8_t, 16> address{};
  std::map<StreamId, std::set<std::string>> rosters;
  std::map<std::pair<std::string, StreamId>, LinkState> links;

  // The exit stop holds a raw pointer to this relay, so it is withdrawn before anything is torn
  // down. A relay whose node failed to build also ends here, with node null and only the directory
  // to remove.
  ~Relay() {
    remove_exit_stop(this);
    node.reset();  // stops the node before its directory goes
    remove_storage();
  }
  // The relay object outlives this call, so the node is shut down but not released. The destructor
  // may still run later and removes the directory again, which is harmless: remove_all on a
  // missing path is not an error.
  void stop_at_exit() {
    if (node) node->shutdown();
    remove_storage();
  }
  void remove_storage() const {
    // The error_code overload keeps filesystem failures from throwing, which matters because the
    // destructor calls this. A directory that cannot be removed is left behind silently.
    std::error_code ec;
    std::filesystem::remove_all(storage, ec);
  }
};

Relay& relay_of(PyObject* self) { return payload_of<Relay>(self); }

// StreamId([0, 1, ...]), the form stream ids take in error texts.
std::string stream_text(const StreamId& s) {
  std::string out = "StreamId([";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(s[i]);
  }
  return out + "])";
}

[[noreturn]] void not_subscribed(const std::string& key, const StreamId& s) {
  throw_py({ExcClass::ValueError, "subscriber " + key + " not subscribed to stream " + stream_text(s)});
}

constexpr Param kSyntheticParams[] = {{"address_hash_bytes", true}};
PyObject* with_synthetic_node(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("RelayNode.with_synthetic_node()", kSyntheticParams, args, nargs, kw);
    const auto address = fixed_bytes<16>(to_bytes(a[0], "address_hash_bytes"), "address_hash_bytes");
    auto relay = std::make_unique<Relay>();
    relay->address = address;
    // The fresh UUID gives each relay its own directory, so removing one relay's storage cannot
    // delete another's. The path is set before the build so that the destructor also clears up
    // after a failed one.
    relay->storage = std::filesystem::temp_directory_path() / ("orvim-edge-pyrelay-" + persist::engine::new_uuid_v4());
    auto built = without_gil([&] {
      reticulum::OsRandomSource rng;
      reticulum::std_::ReticulumNodeBuilder b;
      b.identity = reticulum::Identity::generate(rng);
      b.persist_identity = false;
      b.storage_path = relay->storage;
      return b.build();
    });
    // Checked outside the lambda because raising a Python error needs the interpreter held again.
    if (!built) throw_py({ExcClass::RuntimeError, "synthetic node build: " + reticulum::std_::display(built.error())});
    relay->node = std::move(*built);
    // The captured raw pointer stays valid when the unique_ptr is moved into the Python object
    // below, since that moves ownership and not the Relay itself.
    without_gil([&] { add_exit_stop(relay.get(), [r = relay.get()] { r->stop_at_exit(); }); });
    return new_boxed(relay_node_type(), std::move(relay));
  });
}

constexpr Param kSubscribeParams[] = {
    {"stream_id", true}, {"subscriber_key_id", true}, {"transit_key", true}, {"layer_policy", true}};
PyObject* subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("RelayNode.subscribe()", kSubscribeParams, args, nargs, kw);
    const std::string stream = to_bytes(a[0], "stream_id");
    const std::string key = to_text(a[1], "subscriber_key_id");
    const std::string transit = to_bytes(a[2], "transit_key");
    const Layer policy = to_layer(a[3], "layer_policy");
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    check_len(transit, 32, "transit_key");
    Relay& r = relay_of(self);
    // All arguments are converted and checked before this point, so a rejected call leaves both
    // tables as they were. For a subscriber already on the roster the insert does nothing, and
    // only the link state below is replaced.
    r.rosters[sid].insert(key);
    LinkState st;
    // The link id is simply the bytes of the subscriber's key id; forward passes it to the outer
    // seal.
    st.link_id.assign(key.begin(), key.end());
    st.transit_key = SecretBytes(span_of(transit));
    st.policy = policy;
    r.links.insert_or_assign({key, sid}, std::move(st));  // the old state's key is wiped as it goes
    return none().release();
  });
}

constexpr Param kPolicyParams[] = {{"stream_id", true}, {"subscriber_key_id", true}, {"new_policy", true}};
PyObject* set_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("RelayNode.set_policy()", kPolicyParams, args, nargs, kw);
    const std::string stream = to_bytes(a[0], "stream_id");
    const std::string key = to_text(a[1], "subscriber_key_id");
    const Layer policy = to_layer(a[2], "new_policy");
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    // Uses find rather than operator[], so an unknown pair raises an error instead of creating a
    // link with an empty transit key. Only the policy is changed; the key and the sequence number
    // carry on.
    auto it = relay_of(self).links.find({key, sid});
    if (it == relay_of(self).links.end()) not_subscribed(key, sid);
    it->second.policy = policy;
    return none().release();
  });
}

constexpr Param kUnsubscribeParams[] = {{"stream_id", true}, {"subscriber_key_id", true}};
PyObject* unsubscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("RelayNode.unsubscribe()", kUnsubscribeParams, args, nargs, kw);
    const std::string stream = to_bytes(a[0], "stream_id");
    const std::string key = to_text(a[1], "subscriber_key_id");
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    Relay& r = relay_of(self);
    auto roster = r.rosters.find(sid);
    // The end test must come first, as it guards the dereference. The erase is both the removal
    // and the membership test: it returns 0 when the key was not on the roster.
    if (roster == r.rosters.end() || roster->second.erase(key) == 0) not_subscribed(key, sid);
    r.links.erase({key, sid});
    // Dropping an empty roster means that forwarding on a stream whose last subscriber has left
    // raises "no subscriber roster" instead of returning an empty list.
    if (roster->second.empty()) r.rosters.erase(roster);
    return none().release();
  });
}

constexpr Param kForwardParams[] = {{"stream_id", true}, {"inner_ciphertext", true}, {"codec_id", true},
                                    {"layer", true},     {"epoch_u64", true},        {"chunk_seq_u64", true}};
PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("RelayNode.forward()", kForwardParams, args, nargs, kw);
    const std::string stream = to_bytes(a[0], "stream_id");
    const std::string inner = to_bytes(a[1], "inner_ciphertext");
    const std::uint8_t codec = to_u8(a[2], "codec_id");
    const Layer layer = to_layer(a[3], "layer");
    const std::uint64_t epoch = to_u64(a[4], "epoch_u64");
    const std::uint64_t chunk_seq = to_u64(a[5], "chunk_seq_u64");
    const auto sid = fixed_bytes<32>(stream, "stream_id");
    Relay& r = relay_of(self);
    auto roster = r.rosters.find(sid);
    if (roster == r.rosters.end()) {
      throw_py({ExcClass::ValueError, "stream " + stream_text(sid) + " has no subscriber roster"});
    }
    edge::av::ChunkHeader header;
    header.stream_id = sid;
    header.epoch = epoch;
    header.chunk_seq = chunk_seq;
    header.codec_id = codec;
    header.layer = {layer[0], layer[1], layer[2]};
    // Built once and shared by every subscriber in the loop; only the outer seal differs between
    // them.
    const auto parts = edge::av::inner_sealed_from_parts(Bytes(span_of(inner).begin(), span_of(inner).end()), header);
    Ref out = Ref::steal(check(PyList_New(0)));
    // The roster is an ordered set, so the results come in key id order, not in order of
    // subscription.
    for (const std::string& key : roster->second) {
      auto st = r.links.find({key, sid});
      if (st == r.links.end()) {
        throw_py({ExcClass::RuntimeError, "no transit key for subscriber " + key + " on stream " + stream_text(sid)});
      }
      const Layer& p = st->second.policy;
      // The same componentwise rule as plan_layered_by_policy. A skipped chunk does not use up a
      // sequence number: if a subscriber is refused the second of three chunks, the two it gets
      // carry numbers 0 and 1 on a new link.
      if (layer[0] > p[0] || layer[1] > p[1] || layer[2] > p[2]) continue;
      auto sealed = edge::av::seal_av_outer(parts, st->second.transit_key.view(), st->second.link_id,
                                            st->second.link_seq);
      if (!sealed) throw_py({ExcClass::RuntimeError, "outer seal failed: " + sealed.error().display()});
      // Advanced right after the seal and before any Python object is made, so a failed allocation
      // below cannot make the next call reuse a number already sealed with.
      st->second.link_seq += 1;
      Ref k = new_text(key);
      Ref w = new_bytes(std::span<const std::uint8_t>(sealed->to_bytes()));
      // PyTuple_Pack takes its own references, so k and w still release theirs at the end of the
      // iteration.
      Ref pair = Ref::steal(check(PyTuple_Pack(2, k.get(), w.get())));
      if (PyList_Append(out.get(), pair.get()) != 0) throw PyErrSet{};
    }
    return out.release();
  });
}

}  // namespace

// The type is created on first use and cached. If creation fails, the null result is returned with
// the Python error set, and the next call tries again.
PyObject* relay_node_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  // Static because the type keeps pointing into this table after the function returns.
  static PyMethodDef methods[] = {
      fast_def("with_synthetic_node", with_synthetic_node,
               "with_synthetic_node(address_hash_bytes)\n--\n\nA relay on an in-process node without interfaces, "
               "with a fresh identity of its own.",
               METH_STATIC),
      fast_def("subscribe", subscribe,
               "subscribe($self, stream_id, subscriber_key_id, transit_key, layer_policy)\n--\n\nAdd (or renew) a "
               "subscription; its link sequence starts at 0."),
      fast_def("unsubscribe", unsubscribe, "unsubscribe($self, stream_id, subscriber_key_id)\n--\n\nRemove a "
                                           "subscription."),
      fast_def("set_policy", set_policy,
               "set_policy($self, stream_id, subscriber_key_id, new_policy)\n--\n\nChange a subscriber's layer "
               "policy, keeping its link sequence."),
      fast_def("forward", forward,
               "forward($self, stream_id, inner_ciphertext, codec_id, layer, epoch_u64, chunk_seq_u64)\n--\n\n"
               "Re-seal the outer layer for every admitted subscriber; returns [(key_id, sealed chunk)]."),
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      // Stopping the node joins its threads: not with the interpreter held.
      {Py_tp_dealloc, reinterpret_cast<void*>(&free_boxed<Relay, true>)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>("A relay that re-seals chunks for each admitted subscriber.")},
      {0, nullptr},
  };
  // Direct instantiation is disallowed because a relay needs a payload, which with_synthetic_node
  // supplies.
  static PyType_Spec spec = {"orvim_edge.RelayNode", static_cast<int>(sizeof(Boxed<Relay>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = PyType_FromSpec(&spec);
  return type;
}

}  // namespace orvim::py::edge_mod
