// Engine methods: close and handles, the consumer registry and change feed,
// and the replication settings (trust threshold, storage budget, disk
// pressure).
#include "python/orvim_persist/engine_methods.hpp"

#include <algorithm>
#include <cmath>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/engine/disk_pressure.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace eng = orvim::persist::engine;

// These families are also written out by hand in the error text of validate_substrate, so a new
// one has to be added in both places; otherwise the message would leave out a family that is
// accepted.
constexpr std::string_view kKnownSubstrates[] = {"rododazaz", "rododazaz_secrets", "rododazaz_derived", "orvimgraph",
                                                 "dizadozed"};
// Counts distinct names, as registering a known name again takes no new slot.
constexpr std::size_t kMaxConsumers = 64;
// Counts the live subscriptions of all substrates together, not those of one substrate.
constexpr std::size_t kMaxSubscriptions = 256;
// Measured in bytes, not characters: a name of 129 two-byte characters has 258 bytes and is
// refused.
constexpr std::size_t kMaxConsumerName = 256;

// Returns quietly on an exact, case-sensitive match and raises ValueError otherwise.
// register_consumer, subscribe and publish_change call it before they touch the shared cell, so an
// unknown family leaves no trace there.
void validate_substrate(std::string_view s) {
  for (auto k : kKnownSubstrates)
    if (k == s) return;
  throw_py({ExcClass::ValueError,
            "unknown substrate family " + debug_quoted(s) +
                " — must be one of [\"rododazaz\", \"rododazaz_secrets\", \"rododazaz_derived\", \"orvimgraph\", "
                "\"dizadozed\"]"});
}

// --- close and handles -----------------------------------------------------

struct Close {
  static constexpr const char* name = "close";
  static constexpr const char* doc =
      "close($self, force=False)\n--\n\nClose the engine (every handle). Refused while consumers are registered "
      "unless force is True. A second close is a no-op.";
  static constexpr Param params[] = {{"force", false}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    const bool force = a[0] != nullptr ? to_bool(a[0], "force") : false;
    // The binding registry's lock is held across the close, so a concurrent
    // register_consumer either lands before (and refuses the close) or sees
    // the closed flag; it is never added to an engine being closed.
    auto r = without_gil([&] {
      // Nothing run under this lock may wait for the GIL. Another thread can hold the GIL while it
      // blocks on this same mutex, for example in register_consumer, and the two would then wait
      // for each other.
      std::lock_guard l(s.cell->mu);
      return s.engine.close(force);
    });
    // A refused close raises here, before the cell is forgotten, so the binding still knows the
    // engine and a later close can be tried. The lambda has ended by now, so the mutex is free
    // again.
    if (!r) throw_py(engine_error_to_pyerr(r.error()));
    forget_engine_cell(s.engine.cell());
    return none();
  }
};

// The new object gets its own core handle but the same cell, so consumers and subscriptions made
// through one handle are seen through the other. There is no check_open here; the core's
// engine_handle decides whether a handle can be given, and its error becomes the Python exception.
struct EngineHandle {
  static constexpr const char* name = "engine_handle";
  static constexpr const char* doc = "engine_handle($self)\n--\n\nA new Engine object sharing everything with this one.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    auto h = s.engine.engine_handle();
    if (!h) throw_py(engine_error_to_pyerr(h.error()));
    return Ref::steal(wrap_engine_state(EngineState{std::move(*h), s.cell}));
  }
};

// --- consumer registry --------------------------------------------------------

struct RegisterConsumer {
  // Keeps two registries in step under one lock: the cell's map, which answers substrate_owner and
  // list_consumers, and the core's own. Every check that can refuse the call comes before the
  // first write, so a refusal changes neither.
  static constexpr const char* name = "register_consumer";
  static constexpr const char* doc =
      "register_consumer($self, name, substrates=None)\n--\n\nRegister an adapter and the substrate families it "
      "owns; close() refuses while consumers remain.";
  static constexpr Param params[] = {{"name", true}, {"substrates", false}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    std::string nm = to_text(a[0], "name");
    std::vector<std::string> subs;
    // Without substrates the list stays empty. Such a consumer still blocks an unforced close, but
    // substrate_owner can never name it.
    if (a.present(1)) subs = to_text_list(a[1], "substrates");
    check_open(s);
    if (nm.empty()) throw_py({ExcClass::ValueError, "consumer name must be non-empty"});
    if (nm.size() > kMaxConsumerName)
      throw_py({ExcClass::ValueError, "consumer name too long (" + std::to_string(nm.size()) + " bytes, max " +
                                          std::to_string(kMaxConsumerName) + ")"});
    for (const auto& sub : subs) validate_substrate(sub);
    // std::unique drops only neighbouring duplicates, so the sort has to come first. For example
    // orvimgraph, dizadozed, orvimgraph becomes dizadozed, orvimgraph, which is also the order
    // list_consumers prints.
    std::sort(subs.begin(), subs.end());
    subs.erase(std::unique(subs.begin(), subs.end()), subs.end());
    BindingCell& cell = *s.cell;
    std::lock_guard l(cell.mu);
    // The check is repeated under the lock because a close may have finished between check_open
    // and this point. Without it the name would be added to a closed engine.
    if (s.engine.is_closed()) throw_py({ExcClass::EngineClosed, "register_consumer on a closed engine"});
    // A name already present skips the size test. With 64 consumers registered, one of them may
    // register again, while a 65th name is refused.
    if (!cell.consumers.contains(nm) && cell.consumers.size() >= kMaxConsumers)
      throw_py({ExcClass::RuntimeError, "consumer registry full (" + std::to_string(kMaxConsumers) +
                                            ") — a consumer is likely leaking registrations without "
                                            "deregister_consumer()"});
    // Registering a name again replaces its entry as a whole: the old substrates are not merged
    // with the new ones, and registered_at starts afresh.
    cell.consumers[nm] = ConsumerEntry{std::move(subs), utc_now()};
    s.engine.register_consumer(nm);  // the core's registry is what close() consults
    return none();
  }
};

// Undoes register_consumer in both registries under the same lock, so close() never sees a name
// that the cell has already dropped. An unknown name is no error; it gives False.
struct DeregisterConsumer {
  static constexpr const char* name = "deregister_consumer";
  static constexpr const char* doc =
      "deregister_consumer($self, name)\n--\n\nRemove a consumer; True when it was registered.";
  static constexpr Param params[] = {{"name", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    std::string nm = to_text(a[0], "name");
    check_open(s);
    std::lock_guard l(s.cell->mu);
    const bool had = s.cell->consumers.erase(nm) > 0;
    // Called even when the cell had no such name; the result reported to Python comes from the
    // cell's map alone.
    s.engine.deregister_consumer(nm);
    return new_bool(had);
  }
};

// Several consumers may declare one substrate, and the first match in name order wins: if beta and
// alpha both own orvimgraph, the answer is alpha whichever came first. The name is not checked
// against the known families, so an unknown one simply gives None.
struct SubstrateOwner {
  static constexpr const char* name = "substrate_owner";
  static constexpr const char* doc =
      "substrate_owner($self, substrate)\n--\n\nThe byte-wise smallest consumer declaring the substrate, or None.";
  static constexpr Param params[] = {{"substrate", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    std::string sub = to_text(a[0], "substrate");
    check_open(s);
    std::lock_guard l(s.cell->mu);
    for (const auto& [nm, e] : s.cell->consumers)  // std::map: byte-wise ascending
      if (std::find(e.substrates.begin(), e.substrates.end(), sub) != e.substrates.end()) return new_text(nm);
    return none();
  }
};

struct ListConsumers {
  static constexpr const char* name = "list_consumers";
  static constexpr const char* doc =
      "list_consumers($self)\n--\n\nJSON object of the consumers: registered_at and substrates per name.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    check_open(s);
    json::Value out = json::Value::object();
    {
      // The lock covers only the walk over the map. The text is made after it is released, from
      // the JSON value, which shares nothing with the registry by then.
      std::lock_guard l(s.cell->mu);
      for (const auto& [nm, e] : s.cell->consumers) {
        json::Value entry = json::Value::object();
        entry.set("registered_at",
                  json::Value::string(format_rfc3339(e.registered_at, FracDigits::Auto, UtcSuffix::PlusZero)));
        json::Value subs = json::Value::array();
        for (const auto& sub : e.substrates) subs.as_array().push_back(json::Value::string(sub));
        entry.set("substrates", std::move(subs));
        out.set(nm, std::move(entry));
      }
    }
    return new_text(json::to_compact_string(out));
  }
};

// --- change feed ----------------------------------------------------------------

struct Subscribe {
  // Stores the callable under a fresh id, which is the only means of removing it. The same
  // callable may be subscribed more than once; each subscription has its own id and gets its own
  // call per event.
  static constexpr const char* name = "subscribe";
  static constexpr const char* doc =
      "subscribe($self, substrate, callback)\n--\n\nCall callback(substrate, event_json) on every publish_change "
      "for the substrate; returns the subscription id.";
  static constexpr Param params[] = {{"substrate", true}, {"callback", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    std::string sub = to_text(a[0], "substrate");
    PyObject* cb = a[1];
    check_open(s);
    validate_substrate(sub);
    if (PyCallable_Check(cb) == 0) throw_py({ExcClass::ValueError, "callback must be callable"});
    // The arguments are checked before the lock is taken, and the size limit is tested under it,
    // so two threads cannot both take the last slot.
    std::lock_guard l(s.cell->mu);
    if (s.cell->subscriptions.size() >= kMaxSubscriptions)
      throw_py({ExcClass::RuntimeError, "subscription registry full (" + std::to_string(kMaxSubscriptions) +
                                            ") — a consumer is likely leaking subscriptions without unsubscribe()"});
    // The counter only moves forward, and erasing a subscription does not give its id back. An old
    // id therefore cannot remove a newer subscription by mistake.
    const std::uint64_t id = s.cell->next_subscription_id++;
    // The stored Ref keeps the callable alive after this call returns, when the caller may have
    // dropped its own reference.
    s.cell->subscriptions.emplace(id, std::make_pair(std::move(sub), Ref::borrow(cb)));
    return new_int(id);
  }
};

// Makes no check_open call, so a subscription can still be removed after the engine was closed. An
// id that is unknown or was already removed gives False.
struct Unsubscribe {
  static constexpr const char* name = "unsubscribe";
  static constexpr const char* doc =
      "unsubscribe($self, subscription_id)\n--\n\nRemove a subscription; True when one was removed.";
  static constexpr Param params[] = {{"subscription_id", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    const std::uint64_t id = to_u64(a[0], "subscription_id");
    // Declared outside the locked block on purpose: the callable moves in here, and its last
    // reference goes away only when the function returns. A finalizer that called back into this
    // engine would otherwise run with the mutex held.
    Ref removed;
    {
      std::lock_guard l(s.cell->mu);
      auto it = s.cell->subscriptions.find(id);
      if (it == s.cell->subscriptions.end()) return new_bool(false);
      removed = std::move(it->second.second);
      s.cell->subscriptions.erase(it);
    }
    return new_bool(true);  // `removed` is released after the lock, as it may run Python code
  }
};

// Works on a snapshot: the matching callbacks are collected under the lock and called after it is
// released. A callback may thus subscribe or unsubscribe itself, but such changes count from the
// next publish on; one removed during the pass is still called.
struct PublishChange {
  static constexpr const char* name = "publish_change";
  static constexpr const char* doc =
      "publish_change($self, substrate, event_json)\n--\n\nCall every subscriber of the substrate in id order; "
      "returns how many were called.";
  static constexpr Param params[] = {{"substrate", true}, {"event_json", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    std::string sub = to_text(a[0], "substrate");
    // A view into the caller's argument, which stays alive for the length of this call. The text
    // is handed on as it is, without being parsed as JSON here.
    const std::string_view ev = text_view(a[1], "event_json");
    check_open(s);
    validate_substrate(sub);
    std::vector<Ref> cbs;
    {
      std::lock_guard l(s.cell->mu);
      // Each Ref copied here holds its callable, so an unsubscribe during the pass cannot free an
      // object that is still to be called.
      for (const auto& [id, e] : s.cell->subscriptions)
        if (e.first == sub) cbs.push_back(e.second);
    }
    Ref a0 = new_text(sub), a1 = new_text(ev);
    for (const Ref& cb : cbs) {
      // A null result means the callback raised. The return value of a successful call is dropped.
      Ref r = Ref::steal(PyObject_CallFunctionObjArgs(cb.get(), a0.get(), a1.get(), nullptr));
      if (!r) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        // Takes the pending exception out of the interpreter and hands over its three references,
        // each of which may be null. It has to be cleared before the next Python call, which must
        // not start with an exception set.
        PyErr_Fetch(&t, &v, &tb);
        Ref tr = Ref::steal(t), vr = Ref::steal(v), tbr = Ref::steal(tb);
        // Rendering the exception must not raise in turn: a message that is
        // not valid UTF-8 (a lone surrogate) is written with escapes, and
        // one that cannot be rendered at all is named as such, so the next
        // subscriber still runs.
        std::string text = "(unprintable exception)";
        if (vr) {
          Ref str = Ref::steal(PyObject_Str(vr.get()));
          Ref utf8 = str ? Ref::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "backslashreplace")) : Ref();
          char* p = nullptr;
          Py_ssize_t n = 0;
          // The bytes are copied into text while utf8 still owns the buffer p points to. If str()
          // or the encoding failed, that second exception is cleared and the placeholder text
          // stays.
          if (utf8 && PyBytes_AsStringAndSize(utf8.get(), &p, &n) == 0) text.assign(p, static_cast<std::size_t>(n));
          else PyErr_Clear();
        }
        log::emit(log::Level::Warn, kLogTarget, "change-feed subscriber callback raised; continuing",
                  {log::field("substrate", sub), log::field("error", text)});
      }
    }
    // Counts the callbacks called, including those that raised: three subscribers of which one
    // failed still give 3.
    return new_int(cbs.size());
  }
};

// Copies the rows under the lock, then sorts and renders them without it.
struct ListSubscriptions {
  static constexpr const char* name = "list_subscriptions";
  static constexpr const char* doc =
      "list_subscriptions($self)\n--\n\nJSON object from subscription id (decimal text) to substrate.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      std::lock_guard l(s.cell->mu);
      for (const auto& [id, e] : s.cell->subscriptions) rows.emplace_back(std::to_string(id), e.first);
    }
    // Text order differs from id order once the ids have different lengths: 2, 9 and 10 come out
    // as 10, 2, 9.
    std::sort(rows.begin(), rows.end());  // by the decimal text, byte-wise
    json::Value out = json::Value::object();
    for (auto& [k, v] : rows) out.set(k, json::Value::string(v));
    return new_text(json::to_compact_string(out));
  }
};

// --- trust threshold, storage budget, disk pressure --------------------------

struct SetTrustThreshold {
  static constexpr const char* name = "set_trust_threshold";
  static constexpr const char* doc =
      "set_trust_threshold($self, threshold)\n--\n\nSet the admission trust threshold (clamped to 0.0..1.0).";
  static constexpr Param params[] = {{"threshold", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    const double t = to_f64(a[0], "threshold");
    check_open(s);
    // No range check is made on this side; a threshold of 1.5 is passed to the engine as 1.5.
    s.engine.set_trust_threshold(t);
    return none();
  }
};

struct SetStorageBudgetBytes {
  static constexpr const char* name = "set_storage_budget_bytes";
  static constexpr const char* doc =
      "set_storage_budget_bytes($self, budget)\n--\n\nSet the blob cache budget; a bounded budget (re)starts the "
      "eviction sweeper, 2**64-1 stops it.";
  static constexpr Param params[] = {{"budget", true}};
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    const std::uint64_t b = to_u64(a[0], "budget");
    check_open(s);
    // Runs without the GIL, so other Python threads can go on while the engine starts or stops its
    // sweeper.
    without_gil([&] { s.engine.set_storage_budget_bytes(b); });
    return none();
  }
};

struct CacheBudgetBytes {
  static constexpr const char* name = "cache_budget_bytes";
  static constexpr const char* doc = "cache_budget_bytes($self)\n--\n\nThe configured cache budget in bytes.";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    check_open(s);
    return new_int(s.engine.cache_budget_bytes());
  }
};

// With a monitor, the snapshot comes from a new reading. Without one, the engine's own state is
// returned and active is False, which tells the host that the other fields rest on no monitor.
struct DiskPressureState {
  static constexpr const char* name = "disk_pressure_state";
  static constexpr const char* doc =
      "disk_pressure_state($self)\n--\n\nA fresh disk-pressure snapshot as a dict (active, free_bytes, tier, "
      "refuses_proxy_writes, refuses_proxy_serves, force_evicts_proxy).";
  static constexpr bool guarded = false;
  static Ref call(EngineState& s) {
    check_open(s);
    // A fresh reading, not the poller's last one: the poll interval is
    // seconds long, and a host asking now wants the disk as it is now.
    auto monitor = s.engine.disk_pressure_monitor();
    const eng::DiskPressureSnapshot snap = monitor ? monitor->refresh() : s.engine.disk_pressure_state();
    Ref d = new_dict();
    dict_set(d.get(), "active", new_bool(monitor != nullptr));
    dict_set(d.get(), "free_bytes", new_int(snap.free_bytes));
    dict_set(d.get(), "tier", new_text(eng::to_string(snap.tier)));
    dict_set(d.get(), "refuses_proxy_writes", new_bool(snap.refuses_proxy_writes));
    dict_set(d.get(), "refuses_proxy_serves", new_bool(snap.refuses_proxy_serves));
    dict_set(d.get(), "force_evicts_proxy", new_bool(snap.force_evicts_proxy));
    return d;
  }
};

}  // namespace

// A method struct becomes visible in Python only through an entry in one of these two tables;
// defining the struct alone is not enough.
void add_lifecycle_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<Close>());
  t.push_back(method<EngineHandle>());
  t.push_back(method<SetTrustThreshold>());
  t.push_back(method<SetStorageBudgetBytes>());
  t.push_back(method<CacheBudgetBytes>());
  t.push_back(method<DiskPressureState>());
}

void add_registry_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<RegisterConsumer>());
  t.push_back(method<SubstrateOwner>());
  t.push_back(method<DeregisterConsumer>());
  t.push_back(method<ListConsumers>());
  t.push_back(method<Subscribe>());
  t.push_back(method<Unsubscribe>());
  t.push_back(method<PublishChange>());
  t.push_back(method<ListSubscriptions>());
}

}  // namespace orvim::py::persist_mod
