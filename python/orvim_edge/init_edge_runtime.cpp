// `init_edge_runtime`: turns an open persistence Engine into a running edge.
//
// Steps, in order; the first failure ends the call with its exception and
// releases what was taken (nothing half-built is returned or published),
// except a shared-instance lease it won, which ages out:
//    0  the edge's environment variables       ValueError (environment.hpp)
//    1  HTTPS arguments, an open inbound route ValueError (their parser's text)
//    2  no transport at all                    ValueError
//    3  local_instance_role                    ValueError
//    4  shared instance without Reticulum      ValueError
//    5  agent_mode                             ValueError
//    6  canonical_bootstrap_peers entries      ValueError
//    7  hybrid_policy                          ValueError
//       a closed engine                        EngineClosed (the engine's own class)
//       an Edge already running here           ValueError (one edge per process)
//    8  the engine's hand-off handles          TypeError / RuntimeError
//    9  federation key id, signing identity    RuntimeError
//   10  listen_addr, bootstrap_peers           ValueError
//   11  Reticulum transport configuration
//   12  shared-instance role (election)        RuntimeError
//   13  canonical peers into the directory     RuntimeError
//   14  event bus, reachability tracker
//   15  transport identity keystore            RuntimeError
//   16  Reticulum transport start              RuntimeError
//   17  lease heartbeat (election won)
//   18  own destination into the directory     logged only
//   19  HTTPS transport                        RuntimeError
//   20  edge configuration
//   21  the edge core                          RuntimeError
//       the HTTPS server bound (awaited)       RuntimeError
//   22  the process-wide slot of the C interface
//   23  the Edge object
// Every wait (key read, election, directory writes, transport start) runs
// with the interpreter released. After the build the edge starts listening
// and its durable delivery thread starts: an edge that neither receives nor
// delivers what it queued would be of no use to the host.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "edge/capi/edge_slot.hpp"
#include "edge/core/detection_sink.hpp"
#include "edge/core/edge.hpp"
#include "edge/core/transport.hpp"
#include "edge/transport/https/config.hpp"
#include "edge/transport/https/startup.hpp"
#include "edge/transport/reticulum/transport.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-keyring/selection.hpp"
#include "persist/federation/error.hpp"
#include "persist/queue/edge_queue.hpp"
#include "python/orvim_edge/conversions.hpp"
#include "python/orvim_edge/durable_delivery.hpp"
#include "python/orvim_edge/edge_methods_a.hpp"
#include "python/orvim_edge/environment.hpp"
#include "python/orvim_edge/handoff.hpp"
#include "python/orvim_edge/instance_lock.hpp"
#include "python/orvim_edge/run_async.hpp"
#include "python/orvim_edge/shared_instance.hpp"

namespace orvim::py::edge_mod {
namespace {

namespace rt = edge::transport::reticulum;
namespace https = edge::transport::https;
using persist::federation::FederationDirectory;

constexpr std::string_view kTarget = "orvim_edge::python";
// How long a start waits for the HTTPS server to bind (it reads the
// certificate and key first).
constexpr std::chrono::milliseconds kHttpsStartWait{10000};

struct BootstrapPeer {
  std::string key_id;
  std::string alias;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> transport_hint;
  std::optional<std::string> description;
};

// A present field as text, or the conversion's text for the caller's message.
std::expected<std::string, std::string> field_text(PyObject* v) {
  if (!PyUnicode_Check(v)) return std::unexpected("'" + type_name(v) + "' object is not an instance of 'str'");
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(v, &n);
  if (c == nullptr) {
    PyErr_Clear();
    return std::unexpected(std::string("string is not valid UTF-8"));
  }
  return std::string(c, static_cast<std::size_t>(n));
}

// The entries of `canonical_bootstrap_peers`, taken with the other
// arguments: a value that is no sequence fails as their conversion does,
// before any step looks at the values. The entries' fields are read later,
// at their own step (parse_bootstrap_peers).
std::vector<Ref> bootstrap_entries(PyObject* list) {
  std::vector<Ref> out;
  if (list == nullptr || list == Py_None) return out;
  if (PyUnicode_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    add_processing_note("canonical_bootstrap_peers");
    throw PyErrSet{};
  }
  if (!PySequence_Check(list)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Sequence'", type_name(list).c_str());
    add_processing_note("canonical_bootstrap_peers");
    throw PyErrSet{};
  }
  const Py_ssize_t n = PySequence_Size(list);
  if (n < 0) {
    add_processing_note("canonical_bootstrap_peers");
    throw PyErrSet{};
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(list, i));
    if (!item) {
      add_processing_note("canonical_bootstrap_peers");
      throw PyErrSet{};
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<BootstrapPeer> parse_bootstrap_peers(const std::vector<Ref>& entries) {
  std::vector<BootstrapPeer> out;
  for (const Ref& item : entries) {
    PyObject* entry = item.get();
    BootstrapPeer p;
    const auto bad = [](const std::string& text) { throw_py({ExcClass::ValueError, text}); };
    Ref key = bootstrap_field(entry, "key_id");
    if (!key) bad("canonical_bootstrap_peers: missing key_id");
    auto key_text = field_text(key.get());
    if (!key_text) bad("canonical_bootstrap_peers.key_id: " + key_text.error());
    p.key_id = *key_text;
    if (Ref alias = bootstrap_field(entry, "alias")) {
      auto t = field_text(alias.get());
      if (!t) bad("canonical_bootstrap_peers.alias: " + t.error());
      p.alias = *t;
    }
    Ref pub = bootstrap_field(entry, "pubkey_ed25519_base64");
    if (!pub) bad("canonical_bootstrap_peers[" + p.key_id + "]: missing pubkey_ed25519_base64");
    auto pub_text = field_text(pub.get());
    if (!pub_text) bad("canonical_bootstrap_peers[" + p.key_id + "].pubkey_ed25519_base64: " + pub_text.error());
    p.pubkey_ed25519_base64 = *pub_text;
    if (Ref hint = bootstrap_field(entry, "transport_hint")) {
      auto t = field_text(hint.get());
      if (!t) bad("canonical_bootstrap_peers[" + p.key_id + "].transport_hint: " + t.error());
      p.transport_hint = *t;
    }
    if (Ref desc = bootstrap_field(entry, "description")) {
      auto t = field_text(desc.get());
      if (!t) bad("canonical_bootstrap_peers[" + p.key_id + "].description: " + t.error());
      p.description = *t;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Writes the canonical peers, in list order. They are canonical: a peer the
// operator removed softly is written back at every start (the directory's
// add re-adds a removed peer), and one that cannot be written fails the
// start. The directory's own peer admission applies to each.
std::optional<std::string> reseed_peers(FederationDirectory& dir, const std::vector<BootstrapPeer>& peers) {
  const auto fail = [](const persist::federation::FederationError& e) {
    return fmt::format("reseed_canonical_bootstrap_peers: {} (kind={})", e.message, e.code());
  };
  for (const auto& p : peers) {
    if (auto r = dir.add_peer_record(p.key_id, p.pubkey_ed25519_base64, "agent",
                                     p.transport_hint ? std::optional<std::string_view>(*p.transport_hint)
                                                      : std::nullopt);
        !r) {
      return fail(r.error());
    }
    if (!p.alias.empty()) {
      if (auto r = dir.update_peer_alias(p.key_id, std::string_view(p.alias)); !r) return fail(r.error());
    }
    if (p.description) {
      if (auto r = dir.update_peer_notes(p.key_id, std::string_view(*p.description)); !r) return fail(r.error());
    }
  }
  return std::nullopt;
}

// The parser's own text after the argument's prefix.
rt::SocketAddr parse_addr_or_raise(const std::string& text, const std::string& context_prefix) {
  auto a = rt::SocketAddr::parse(text);
  if (!a) throw_py({ExcClass::ValueError, context_prefix + "invalid socket address syntax"});
  return *a;
}

// What steps 1 to 15 decided, for the steps that start threads.
struct Plan {
  HandOff h;
  std::shared_ptr<const edge::EdgeIdentity> signing;
  std::string key_id;
  std::optional<rt::ReticulumTransportConfig> reticulum;  // none: disable_reticulum
  rt::HybridPolicy policy;
  std::shared_ptr<keyring::TransportIdentityKeystore> keystore;
  std::shared_ptr<edge::EventBus> bus;
  std::shared_ptr<edge::ReachabilityTracker> reachability;
  std::shared_ptr<persist::queue::EdgeOutboundQueue> queue;
  std::shared_ptr<edge::VerifyKeySource> key_source;
  std::shared_ptr<persist::federation::BlackholeRules> blackholes;
  std::shared_ptr<edge::DetectionSink> detections;
  std::optional<persist::federation::SharedInstanceLease> lease;
  std::string instance_name;
  std::optional<std::string> occurrence_key_id;
  std::optional<https::HttpsInitParams> https;
  edge::EdgeConfig config;
  DurableDeliveryOptions delivery;
  std::vector<std::string> bootstrap_ids;
};

// The claim family of the edge on `identity_path` (see
// DurableDeliveryOptions): the host and the identity file, which the
// identity lock gives to one running edge at a time, hashed to a short name.
std::string claim_family_of(const std::string& identity_path) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::weakly_canonical(identity_path, ec);
  if (ec) path = std::filesystem::absolute(identity_path, ec);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string named = std::string(host) + '\0' + (ec ? identity_path : path.string());
  const auto digest = crypto::sha256(as_bytes(named));
  return "edge:" + hex_encode(ByteSpan(digest.data(), 8));
}

// Steps 16 to 22 into `st`. On failure what was started is left in `st` or
// stopped here, so releasing `st` as a dropped edge's state stops the rest.
void start_edge(EdgeState& st, Plan& p) {
  // 16: the Reticulum transport.
  std::shared_ptr<rt::ReticulumTransport> reticulum;
  if (p.reticulum) {
    rt::ReticulumTransportDeps deps;
    deps.rooting_source = edge::make_directory_rooting_source(p.h.directory);
    deps.blackhole_rules = p.blackholes;
    deps.keystore = p.keystore;
    // The announce attestation binds the node to its federation key: it is
    // signed by that key, so a peer roots it against its directory.
    deps.federation_signer = p.signing;
    deps.event_bus = p.bus;
    deps.reachability = p.reachability;
    deps.hybrid_policy = p.policy;
    // A node that cannot set up (a socket path the system refuses, say) may
    // throw instead of answering an error; either is this step's failure,
    // reported as the same i/o error.
    auto started = without_gil([&]() -> Result<std::shared_ptr<rt::ReticulumTransport>, edge::TransportError> {
      try {
        return rt::ReticulumTransport::start(std::move(*p.reticulum), std::move(deps));
      } catch (const std::exception& e) {
        return unexpected(edge::TransportError::io(e.what()));
      }
    });
    if (!started) throw_py({ExcClass::RuntimeError, "ReticulumTransport::new: " + started.error().display()});
    reticulum = *started;
  }
  // Until the edge core holds them, a failure stops the transports here.
  std::shared_ptr<https::HttpsTransport> https_transport;
  struct StopOnFailure {
    std::shared_ptr<rt::ReticulumTransport>& r;
    std::shared_ptr<https::HttpsTransport>& h;
    bool armed = true;
    ~StopOnFailure() {
      if (!armed) return;
      if (r) r->shutdown();
      if (h) h->shutdown();
    }
  } stop_on_failure{reticulum, https_transport};

  // 17: the lease heartbeat.
  if (p.lease) {
    LeaseCleanup c;
    c.directory = p.h.directory;
    c.instance_name = p.instance_name;
    c.lease = *p.lease;
    start_heartbeat(c);
    ORVIM_LOG(Info, kTarget, "Reticulum shared-instance heartbeat task spawned (10s cadence)",
              log::field("instance_name", p.instance_name));
    std::lock_guard lock(st.cleanup_mu);
    st.cleanup.emplace(std::move(c));
  }

  // 18: this node's own destination.
  if (p.occurrence_key_id && reticulum) {
    persist::federation::TransportDestination row;
    row.occurrence_key_id = *p.occurrence_key_id;
    row.transport_kind = "reticulum";
    row.destination = hex_encode(reticulum->announce_destination());
    row.asserted_at = utc_now();
    auto dir = p.h.directory;
    auto put = without_gil([&] {
      return run_async<persist::federation::DirResult<void>>(*p.h.spawner,
                                                            [dir, row] { return dir->put_transport_destination(row); });
    });
    if (put) {
      ORVIM_LOG(Info, kTarget, "transport_destination registered (self-at-login)",
                log::field("occurrence_key_id", row.occurrence_key_id),
                log::field("transport_kind", row.transport_kind), log::field("destination", row.destination));
    } else {
      ORVIM_LOG(Warn, kTarget,
                "transport_destination registration failed; peers may need to retry reachability lookup",
                log::field("occurrence_key_id", row.occurrence_key_id),
                log::field("transport_kind", row.transport_kind), log::field("destination", row.destination),
                log::field("error", put.error().message));
    }
  }

  // 19: the HTTPS transport.
  if (p.https) {
    auto assembled = without_gil([&] { return https::assemble_https_transport(*p.https, p.key_id, p.key_source); });
    if (!assembled) throw_py({ExcClass::RuntimeError, assembled.error()});
    https_transport = assembled->transport;
    if (assembled->dev_cert_dir) st.keep_alive.push_back(assembled->dev_cert_dir);
  }

  // 20-21: the edge core.
  edge::EdgeBuilder b = edge::EdgeBuilder()
                            .with_directory(p.key_source)
                            .with_federation_directory(p.h.directory)
                            .with_outbound_queue(p.queue)
                            .with_local_signer(p.signing)
                            .with_event_bus(p.bus)
                            .with_reachability(p.reachability)
                            .with_canonical_bootstrap_peers(p.bootstrap_ids)
                            .with_config(p.config);
  if (p.detections) std::move(b).with_detection_sink(p.detections);
  if (p.h.gate) std::move(b).with_admission_gate(p.h.gate);
  if (reticulum) std::move(b).with_reticulum_transport(reticulum);
  if (https_transport) std::move(b).with_transport(https_transport);
  auto built = edge::Edge::build(std::move(b));
  if (!built) throw_py({ExcClass::RuntimeError, "Edge::build: " + built.error()});
  st.edge = *built;
  stop_on_failure.armed = false;
  attach_edge_services(*st.edge, p.h.backend(), p.h.directory);
  without_gil([&] {
    st.edge->start();
    st.delivery = std::make_shared<DurableDelivery>(st.edge, p.delivery);
  });

  // A configured transport that cannot start is a failed start, as a taken
  // mesh port is: the HTTPS server binds on its listen thread, so its
  // outcome is awaited here (bounded) before the edge is handed out.
  if (https_transport) {
    auto listening = without_gil([&] { return https_transport->wait_started(kHttpsStartWait); });
    if (!listening) throw_py({ExcClass::RuntimeError, "HttpsTransport::listen: " + listening.error().display()});
  }

  // 22: the slot the C interface reads.
  edge::capi::install_edge_slot(st.edge);
}

// One edge per process. The engine is one per process, so a second edge
// would sign and announce as the same federation key beside the first (its
// peers would see one key at two mesh addresses) and claim the same
// outbound queue, while the C interface's slot reaches only one of them.
// The claim lives in the Edge's state and goes once the edge has stopped;
// an Edge nothing refers to any more (in a reference cycle, say) does not
// hold it, so the collector runs before a start is refused.
struct EdgeClaim {
  std::mutex mu;
  std::weak_ptr<void> running;
};

EdgeClaim& edge_claim() {
  static auto* c = new EdgeClaim;
  return *c;
}

// A closed engine hands out its handles all the same (they stay valid while
// counted), so an edge built on one would listen, announce and queue into a
// database that its host can no longer query or close. The start is refused
// before anything runs, with the engine's own EngineClosed. An object
// without `is_closed` (not an Engine of the persistence module) is judged by
// its hand-off methods alone.
void refuse_closed_engine(PyObject* engine) {
  Ref closed = Ref::steal(PyObject_GetAttrString(engine, "is_closed"));
  if (!closed) {
    PyErr_Clear();
    return;
  }
  const int truth = PyObject_IsTrue(closed.get());
  if (truth < 0) throw PyErrSet{};
  if (truth == 0) return;
  // The class lives in the engine's module, which is loaded: the engine is
  // one of its objects. This module defines no exception classes.
  Ref cls;
  if (Ref module_name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(engine)), "__module__"))) {
    if (Ref module = Ref::steal(PyImport_Import(module_name.get()))) {
      cls = Ref::steal(PyObject_GetAttrString(module.get(), "EngineClosed"));
    }
  }
  PyErr_Clear();
  const char* message = "init_edge_runtime: the engine is closed; open a new Engine and start the edge on it";
  if (cls && PyType_Check(cls.get()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()),
                                                         reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    PyErr_SetString(cls.get(), message);
  } else {
    PyErr_SetString(PyExc_RuntimeError, message);
  }
  throw PyErrSet{};
}

std::shared_ptr<void> claim_the_edge() {
  EdgeClaim& c = edge_claim();
  bool collected = false;
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      if (c.running.expired()) {
        auto claim = std::make_shared<int>(0);
        c.running = claim;
        return claim;
      }
    }
    if (collected) break;
    PyGC_Collect();
    collected = true;
  }
  throw_py({ExcClass::ValueError,
            "init_edge_runtime: an Edge is already running in this process (one edge per process: the C interface "
            "reaches one edge, and a second would sign and announce as the same federation key); let the first Edge "
            "go (del it; it stops once collected) before starting another"});
}

constexpr Param kParams[] = {
    {"engine", true},
    {"identity_path", true},
    {"listen_addr", false},
    {"bootstrap_peers", false},
    {"announce_interval_seconds", false},
    {"local_epoch", false},
    {"hybrid_policy", false},
    {"soft_freshness_window_seconds", false},
    {"agent_mode", false},
    {"canonical_bootstrap_peers", false},
    {"https_listen_addr", false},
    {"https_tls_cert_path", false},
    {"https_tls_key_path", false},
    {"https_mtls_required", false},
    {"https_bearer_secret", false},
    {"https_dev_self_signed", false},
    {"disable_reticulum", false},
    {"disk_budget_bytes", false},
    {"trust_recursion_depth", false},
    {"local_instance_name", false},
    {"local_instance_role", false},
    {"agent_occurrence_key_id", false},
    {"transport_identity_keyring_dir", false},
    {"enable_transport", false},
    {"replay_window_seconds", false},
    {"durable_retry_seconds", false},
    {"durable_retry_max_seconds", false},
    {"durable_resend_seconds", false},
    {"durable_delivery_workers", false},
    {"https_allow_unauthenticated", false},
};

// A duration argument of 1 s to one year; ValueError naming it otherwise.
std::uint64_t seconds_arg(const Args& a, std::size_t i, const char* name, std::uint64_t fallback) {
  if (!a.present(i)) return fallback;
  const std::uint64_t v = to_u64(a[i], name);
  if (v < 1 || v > 31536000) {
    throw_py({ExcClass::ValueError, std::string(name) + " must be between 1 and 31536000, got " + std::to_string(v)});
  }
  return v;
}

PyObject* init_edge_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard_call([&]() -> PyObject* {
    const Args a = bind_fast("init_edge_runtime()", kParams, args, nargs, kw);
    PyObject* engine = a[0];
    const std::string identity_path = to_path_text(a[1], "identity_path");
    const std::string listen_addr = a.present(2) ? to_text(a[2], "listen_addr") : "0.0.0.0:4242";
    const std::vector<std::string> bootstrap = a.present(3) ? to_text_list(a[3], "bootstrap_peers")
                                                            : std::vector<std::string>{};
    const std::uint64_t announce_secs = a.present(4) ? to_u64(a[4], "announce_interval_seconds") : 300;
    const std::uint64_t local_epoch = a.present(5) ? to_u64(a[5], "local_epoch") : 0;
    const std::string policy_text = a.present(6) ? to_text(a[6], "hybrid_policy") : "strict";
    const std::uint64_t soft_window = a.present(7) ? to_u64(a[7], "soft_freshness_window_seconds") : 60;
    const std::string mode_text = a.present(8) ? to_text(a[8], "agent_mode") : "proxy";
    const std::vector<Ref> canonical = bootstrap_entries(a[9]);
    const auto https_addr = to_opt_text(a[10], "https_listen_addr");
    const auto https_cert = to_opt_path_text(a[11], "https_tls_cert_path");
    const auto https_key = to_opt_path_text(a[12], "https_tls_key_path");
    const bool https_mtls = a.present(13) && to_bool(a[13], "https_mtls_required");
    std::optional<std::string> bearer;
    if (a.present(14)) bearer = to_bytes(a[14], "https_bearer_secret");
    const bool dev_cert = a.present(15) && to_bool(a[15], "https_dev_self_signed");
    const bool disable_reticulum = a.present(16) && to_bool(a[16], "disable_reticulum");
    std::optional<std::uint64_t> disk_budget;
    if (a.present(17)) disk_budget = to_u64(a[17], "disk_budget_bytes");
    std::optional<std::uint8_t> trust_depth;
    if (a.present(18)) trust_depth = to_u8(a[18], "trust_recursion_depth");
    const auto instance_name = to_opt_text(a[19], "local_instance_name");
    const std::string role_text = a.present(20) ? to_text(a[20], "local_instance_role") : "auto";
    const auto occurrence_key_id = to_opt_text(a[21], "agent_occurrence_key_id");
    const auto keyring_dir = to_opt_path_text(a[22], "transport_identity_keyring_dir");
    const bool enable_transport = a.present(23) && to_bool(a[23], "enable_transport");
    const std::uint64_t replay_window = seconds_arg(a, 24, "replay_window_seconds", 300);
    DurableDeliveryOptions delivery;
    delivery.retry_base_seconds = static_cast<std::int64_t>(seconds_arg(a, 25, "durable_retry_seconds", 5));
    delivery.retry_max_seconds = static_cast<std::int64_t>(seconds_arg(a, 26, "durable_retry_max_seconds", 10800));
    delivery.resend_seconds = static_cast<std::int64_t>(seconds_arg(a, 27, "durable_resend_seconds", 10));
    if (a.present(28)) {
      const std::uint64_t n = to_u64(a[28], "durable_delivery_workers");
      if (n < 1 || n > 64) {
        throw_py({ExcClass::ValueError, "durable_delivery_workers must be between 1 and 64, got " + std::to_string(n)});
      }
      delivery.workers = n;
    }
    const bool https_open = a.present(29) && to_bool(a[29], "https_allow_unauthenticated");

    // 0: the environment. A value that cannot be read stops the start before
    // anything runs, rather than leaving the edge without the logging or
    // dropped receipts it was asked for. (The stall threshold is not checked
    // here: the bridge reads a bad value as its default at every call.)
    const auto log_level = log_level_from_env();
    if (!log_level) throw_py({ExcClass::ValueError, log_level.error()});
    const auto drop_receipts = fault_drop_receipts_from_env();
    if (!drop_receipts) throw_py({ExcClass::ValueError, drop_receipts.error()});
    if (https_addr) {
      // The HTTPS limits are read again when the server is assembled; a bad
      // value is refused here, before anything runs, like every other
      // setting.
      https::HttpLimits probe;
      if (auto env = https::limits_from_environment(probe); !env) throw_py({ExcClass::ValueError, env.error()});
    }

    // 1-7: the arguments.
    std::optional<ByteSpan> bearer_span;
    if (bearer) bearer_span = span_of(*bearer);
    auto https_params = https::HttpsInitParams::parse(
        https_addr ? std::optional<std::string_view>(*https_addr) : std::nullopt,
        https_cert ? std::optional<std::string_view>(*https_cert) : std::nullopt,
        https_key ? std::optional<std::string_view>(*https_key) : std::nullopt, https_mtls, bearer_span, dev_cert);
    if (!https_params) throw_py({ExcClass::ValueError, https_params.error().message});
    // The inbound route is never open by accident: without a bearer check or
    // client certificates it must be asked for by name.
    if (*https_params && !bearer && !https_mtls) {
      if (!https_open) {
        throw_py({ExcClass::ValueError,
                  "https_listen_addr needs https_bearer_secret or https_mtls_required=True (the inbound route would "
                  "take envelopes from anyone); pass https_allow_unauthenticated=True to serve it open on purpose"});
      }
      (*https_params)->allow_unauthenticated = true;
    }
    if (disable_reticulum && !*https_params) {
      throw_py({ExcClass::ValueError,
                "disable_reticulum=True requires https_listen_addr to be set (an edge with no transports cannot send "
                "or receive)"});
    }
    if (role_text != "auto" && role_text != "server" && role_text != "client") {
      throw_py({ExcClass::ValueError,
                "local_instance_role must be one of 'auto'/'server'/'client', got " + debug_quoted(role_text)});
    }
    if (disable_reticulum && instance_name) {
      throw_py({ExcClass::ValueError,
                "local_instance_name is set but disable_reticulum=True — shared-instance mode is a "
                "Reticulum-transport configuration and has no effect without Reticulum"});
    }
    edge::AgentMode mode{};
    if (mode_text == "client") {
      mode = edge::AgentMode::Client;
    } else if (mode_text == "proxy") {
      mode = edge::AgentMode::Proxy;
    } else if (mode_text == "server") {
      mode = edge::AgentMode::Server;
    } else {
      throw_py({ExcClass::ValueError,
                "agent_mode must be one of 'client'/'proxy'/'server', got " + debug_quoted(mode_text)});
    }
    const std::vector<BootstrapPeer> peers = parse_bootstrap_peers(canonical);
    const rt::HybridPolicy policy = parse_hybrid_policy(policy_text, soft_window);

    refuse_closed_engine(engine);
    std::shared_ptr<void> claim = claim_the_edge();

    // 8-9: hand-off handles, key id, identities.
    Plan plan;
    plan.policy = policy;
    plan.h = take_needed_handles(engine);
    plan.key_id = derive_federation_key_id(plan.h);
    take_local_signer(engine);
    plan.signing = build_signing_identity(plan.h, plan.key_id);

    // 10-11: the Reticulum transport configuration.
    const rt::SocketAddr listen = parse_addr_or_raise(listen_addr, "listen_addr parse: ");
    std::vector<rt::SocketAddr> peer_addrs;
    for (const auto& p : bootstrap) {
      peer_addrs.push_back(parse_addr_or_raise(p, "bootstrap_peers entry " + debug_quoted(p) + " parse: "));
    }
    auto config = rt::ReticulumTransportConfig::make(identity_path, plan.key_id);
    config.listen_addr = listen;
    config.bootstrap_peers = peer_addrs;
    // An interval of 0 would announce in a tight loop and flood every
    // neighbour; one second is the shortest period kept.
    config.announce_interval = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::clamp<std::uint64_t>(announce_secs, 1, INT32_MAX)));
    config.local_epoch = local_epoch;
    config.enable_transport = enable_transport;

    // One edge per identity and outbound queue: a second start on the same
    // files is refused here, before it elects, writes or listens.
    std::shared_ptr<void> instance_guard =
        guard_edge_instance(plan.h, identity_path, plan.key_id, instance_name.has_value());

    // 12: the shared-instance role. The server keeps the node's own network
    // interfaces beside the local socket; a client reaches the network only
    // through the server, so it gets the local socket alone.
    if (instance_name) {
      bool server = role_text == "server";
      if (role_text == "auto") {
        plan.lease = elect_shared_instance(plan.h.spawner, plan.h.directory, *instance_name);
        server = plan.lease.has_value();
        plan.instance_name = *instance_name;
      }
      if (server) {
        config.interfaces.push_back(rt::spec::TcpServer{listen});
        for (const auto& p : peer_addrs) config.interfaces.push_back(rt::spec::TcpClient{p});
      }
      config.interfaces.push_back(rt::spec::Local{*instance_name, server});
    }
    if (!disable_reticulum) plan.reticulum = std::move(config);

    // 13: canonical peers.
    if (!peers.empty()) {
      auto dir = plan.h.directory;
      auto failed = without_gil([&] { return reseed_peers(*dir, peers); });
      if (failed) throw_py({ExcClass::RuntimeError, *failed});
    }

    // 14: event bus and reachability.
    plan.bus = std::make_shared<edge::EventBus>(1024);
    plan.reachability = std::make_shared<edge::ReachabilityTracker>(edge::EdgeConfig{}.reachability_window_secs);

    // 15: the keystore of the transport identity.
    if (keyring_dir) {
      auto storage = keyring::create_secure_blob_storage(plan.key_id, *keyring_dir);
      if (!storage) {
        throw_py({ExcClass::RuntimeError,
                  fmt::format("transport_identity_keyring_dir={}: BlobTransportKeystore::platform({}): {}", *keyring_dir,
                              plan.key_id, storage.error().message())});
      }
      plan.keystore = std::make_shared<keyring::TransportIdentityKeystore>(*storage);
    }

    // The stores over the back end.
    auto queue = persist::queue::make_edge_outbound_queue(plan.h.backend(), plan.h.directory);
    if (!queue) throw_py({ExcClass::RuntimeError, "outbound queue: " + queue.error().display()});
    plan.queue = *queue;
    plan.key_source = edge::make_directory_key_source(plan.h.directory);
    plan.blackholes = std::dynamic_pointer_cast<persist::federation::BlackholeRules>(plan.h.directory);
    plan.detections = edge::make_detection_sink(plan.h.backend());

    // 20: the edge configuration.
    plan.config = edge::EdgeConfig::for_mode(mode);
    if (disk_budget) plan.config.storage_budget_bytes = *disk_budget;
    if (trust_depth) plan.config.trust_recursion_depth = *trust_depth;
    // The engine's gate carries the threshold its owner chose; without a
    // gate the short-circuit stays off (threshold 0).
    if (plan.h.gate) plan.config.trust_threshold = plan.h.gate->threshold;
    plan.config.replay_window_secs = replay_window;
    // The durable record lives beside the transport identity: one per node.
    plan.config.delivery_record_path = identity_path + ".delivered";
    // ORVIM_EDGE_FAULT_DROP_RECEIPTS=n: the edge drops the first n durable
    // receipts it would send, so tests can lose an acknowledgement on purpose.
    plan.config.fault_drop_receipts = *drop_receipts;
    plan.delivery = delivery;
    plan.delivery.claim_family = claim_family_of(identity_path);
    for (const auto& p : peers) plan.bootstrap_ids.push_back(p.key_id);
    if (*https_params) plan.https = **https_params;
    plan.occurrence_key_id = occurrence_key_id;

    auto state = std::make_unique<EdgeState>();
    state->spawner = plan.h.spawner;
    state->engine = Ref::borrow(engine);
    state->keep_alive.push_back(std::move(instance_guard));  // released after the edge stops
    state->keep_alive.push_back(std::move(claim));
    try {
      start_edge(*state, plan);
    } catch (...) {
      // A start that fails gives back no lease it won: its heartbeat stops,
      // and the row ages out after the directory's staleness window, as the
      // row of a holder that ended without close() does.
      std::optional<LeaseCleanup> won;
      {
        std::lock_guard lock(state->cleanup_mu);
        won = std::exchange(state->cleanup, std::nullopt);
      }
      if (won) without_gil([&] { stop_heartbeat(*won); });
      release_state(std::move(state));
      throw;
    }
    return new_edge_object(std::move(state));
  });
}

}  // namespace

PyMethodDef init_edge_runtime_def() {
  return fast_def(
      "init_edge_runtime", init_edge_runtime,
      "init_edge_runtime(engine, identity_path, listen_addr=\"0.0.0.0:4242\", bootstrap_peers=..., "
      "announce_interval_seconds=300, local_epoch=0, hybrid_policy=\"strict\", soft_freshness_window_seconds=60, "
      "agent_mode=\"proxy\", canonical_bootstrap_peers=None, https_listen_addr=None, https_tls_cert_path=None, "
      "https_tls_key_path=None, https_mtls_required=False, https_bearer_secret=None, https_dev_self_signed=False, "
      "disable_reticulum=False, disk_budget_bytes=None, trust_recursion_depth=None, local_instance_name=None, "
      "local_instance_role=\"auto\", agent_occurrence_key_id=None, transport_identity_keyring_dir=None, "
      "enable_transport=False, replay_window_seconds=300, durable_retry_seconds=5, durable_retry_max_seconds=10800, "
      "durable_resend_seconds=10, durable_delivery_workers=4, https_allow_unauthenticated=False)\n--\n\nStart the edge runtime on a persistence Engine and return its Edge.");
}

}  // namespace orvim::py::edge_mod
