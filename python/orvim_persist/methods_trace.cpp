// Engine methods: the trace-event page feed for consumers in another process.
//
// `fetch_trace_events_page` reads one page of stored trace events with the
// interpreter released, then builds one dict per row with 27 keys in a fixed
// order (the record's audit, scrub, verification-source, cohort and
// post-quantum fields stay out). A store failure is RuntimeError with the
// error's display text ("backend: ..."); no event is emitted for it.
#include "python/orvim_persist/engine_methods.hpp"

#include "persist/engine/runtime.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/trace/event_row.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace sq = orvim::persist::store::sqlite;
namespace tr = orvim::persist::trace;
namespace eng = orvim::persist::engine;

Ref opt_text(const std::optional<std::string>& v) { return v ? new_text(*v) : none(); }

// One event as the host sees it; keys are inserted in this order.
Ref event_dict(const tr::TraceEventRow& r) {
  Ref d = new_dict();
  PyObject* o = d.get();
  dict_set(o, "event_id", new_int_signed(r.event_id));
  dict_set(o, "trace_id", new_text(r.trace_id));
  dict_set(o, "thought_id", new_text(r.thought_id));
  dict_set(o, "task_id", opt_text(r.task_id));
  dict_set(o, "step_point", opt_text(r.step_point));
  dict_set(o, "event_type", new_text(tr::as_str(r.event_type)));
  dict_set(o, "attempt_index", new_int(r.attempt_index));
  dict_set(o, "ts", new_text(tr::event_ts_text(r.ts)));
  dict_set(o, "agent_name", opt_text(r.agent_name));
  dict_set(o, "agent_id_hash", new_text(r.agent_id_hash));
  dict_set(o, "cognitive_state", opt_text(r.cognitive_state));
  dict_set(o, "trace_level", new_text(tr::as_str(r.trace_level)));
  dict_set(o, "payload", new_text(tr::event_payload_text(r)));
  dict_set(o, "cost_llm_calls", r.cost_llm_calls ? new_int_signed(*r.cost_llm_calls) : none());
  dict_set(o, "cost_tokens", r.cost_tokens ? new_int_signed(*r.cost_tokens) : none());
  dict_set(o, "cost_usd", r.cost_usd ? new_float(*r.cost_usd) : none());
  dict_set(o, "signature", new_text(r.signature));
  dict_set(o, "signing_key_id", new_text(r.signing_key_id));
  dict_set(o, "signature_verified", new_bool(r.signature_verified));
  dict_set(o, "schema_version", new_text(r.schema_version));
  dict_set(o, "pii_scrubbed", new_bool(r.pii_scrubbed));
  dict_set(o, "agent_role", opt_text(r.agent_role));
  dict_set(o, "agent_template", opt_text(r.agent_template));
  dict_set(o, "deployment_domain", opt_text(r.deployment_domain));
  dict_set(o, "deployment_type", opt_text(r.deployment_type));
  dict_set(o, "deployment_region", opt_text(r.deployment_region));
  dict_set(o, "deployment_trust_mode", opt_text(r.deployment_trust_mode));
  return d;
}

struct FetchTraceEventsPage {
  static constexpr const char* name = "fetch_trace_events_page";
  static constexpr const char* doc =
      "fetch_trace_events_page($self, after_event_id=0, limit=1000, agent_id_hash=None)\n--\n\n"
      "Up to limit stored trace events with event_id above after_event_id, ascending, optionally only those of "
      "agent_id_hash: a list of dicts. Pass the largest event_id seen as the next cursor; an empty list ends.";
  static constexpr Param params[] = {{"after_event_id", false}, {"limit", false}, {"agent_id_hash", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::int64_t after = a[0] != nullptr ? to_i64(a[0], "after_event_id") : 0;
    const std::int64_t limit = a[1] != nullptr ? to_i64(a[1], "limit") : 1000;
    const std::optional<std::string> agent = to_opt_text(a[2], "agent_id_hash");
    check_open(s);
    // A counted reference: the back end outlives a close() racing the read.
    const eng::BackendDispatch backend = s.engine.backend();
    if (!backend.sqlite) {
      const sq::FountainStoreError e{sq::FountainStoreErrorKind::NotImplemented, "fetch_trace_events_page"};
      throw_py({ExcClass::RuntimeError, e.display()});
    }
    auto rows = blocking([&] {
      return sq::fetch_trace_events_page(*backend.sqlite->connection(), after, limit, agent);
    });
    if (!rows) throw_py({ExcClass::RuntimeError, rows.error().display()});
    Ref list = Ref::steal(check(PyList_New(0)));
    for (const auto& r : *rows) {
      Ref d = event_dict(r);
      if (PyList_Append(list.get(), d.get()) != 0) throw PyErrSet{};
    }
    return list;
  }
};

}  // namespace

void add_trace_methods(std::vector<PyMethodDef>& t) { t.push_back(method<FetchTraceEventsPage>()); }

}  // namespace orvim::py::persist_mod
