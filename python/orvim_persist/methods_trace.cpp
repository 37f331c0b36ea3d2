// Engine methods: trace ingest, single-trace verification, the ingest body
// limit, and the trace-event page feed for consumers in another process.
//
// `receive_and_persist` runs the ingest pipeline with the interpreter
// released. A refusal emits "ingest rejected" (fields error, kind, and
// detail when the refusal has one for the host) and raises ValueError
// (schema, verification, scrubber, scope and size refusals) or RuntimeError
// (store and signer failures) whose arguments are (kind,) or (kind, detail);
// a verification refusal is always (kind,).
// `verify_trace` checks one trace against the directory without storing it;
// a refusal emits "verify_trace rejected" and raises ValueError(kind).
//
// `fetch_trace_events_page` reads one page of stored trace events with the
// interpreter released, then builds one dict per row with 27 keys in a fixed
// order (the record's audit, scrub, verification-source, cohort and
// post-quantum fields stay out). A store failure is RuntimeError with the
// error's display text ("backend: ..."); no event is emitted for it.
#include "python/orvim_persist/engine_methods.hpp"

#include <vector>

#include "persist/engine/runtime.hpp"
#include "persist/store/postgres/ingest_store.hpp"
#include "persist/store/sqlite/trace_events.hpp"
#include "persist/store/sqlite/traces.hpp"
#include "persist/trace/event_row.hpp"
#include "persist/trace/ingest.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace sq = orvim::persist::store::sqlite;
namespace pg = orvim::persist::store::postgres;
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
  auto payload = sq::feed_payload_text(r);
  if (!payload) throw_py({ExcClass::RuntimeError, payload.error().display()});
  dict_set(o, "payload", new_text(*payload));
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
    auto rows = blocking([&] {
      return backend.postgres ? pg::fetch_trace_events_page(*backend.postgres, after, limit, agent)
                              : sq::fetch_trace_events_page(*backend.sqlite->connection(), after, limit, agent);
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

// The ingest storage step of the engine's back end.
std::unique_ptr<tr::IngestStore> ingest_store(const eng::BackendDispatch& backend) {
  if (backend.postgres) return std::make_unique<pg::PostgresIngestStore>(backend.postgres);
  return std::make_unique<sq::SqliteIngestStore>(*backend.sqlite->connection());
}

// What the host is given beside the kind code: the refusal's detail, except
// for a verification refusal, which is its kind code alone; the failure
// behind it (the hybrid check's own kind, the unknown key id) is in the
// logged text.
std::optional<std::string> host_detail(const tr::IngestError& e) {
  if (e.kind.starts_with("verify_")) return std::nullopt;
  return e.detail;
}

// Raises `cls` with the arguments (kind,) or (kind, detail).
[[noreturn]] void raise_kind(ExcClass cls, const std::string& kind, const std::optional<std::string>& detail) {
  Ref args = Ref::steal(check(PyTuple_New(detail ? 2 : 1)));
  PyTuple_SetItem(args.get(), 0, new_text(kind).release());  // steals
  if (detail) PyTuple_SetItem(args.get(), 1, new_text(*detail).release());
  PyErr_SetObject(class_object(cls), args.get());
  throw PyErrSet{};
}

struct ReceiveAndPersist {
  static constexpr const char* name = "receive_and_persist";
  static constexpr const char* doc =
      "receive_and_persist($self, body, pre_verified=False)\n--\n\n"
      "Verify a signed trace batch body against the directory (unless pre_verified), scrub, sign and store it in "
      "one transaction. Returns the batch summary dict; a refusal raises ValueError or RuntimeError with the kind "
      "code (and its detail).";
  static constexpr Param params[] = {{"body", true}, {"pre_verified", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string body = to_bytes(a[0], "body");
    const bool pre_verified = a[1] != nullptr ? to_bool(a[1], "pre_verified") : false;
    check_open(s);
    const eng::BackendDispatch backend = s.engine.backend();
    const std::unique_ptr<tr::IngestStore> store = ingest_store(backend);
    tr::IngestContext ctx;
    ctx.store = store.get();
    ctx.scrubber = s.cell->scrubber;
    // The rows are scrub-signed by whoever answers for the engine's signing
    // key id: the local identity when it carries that id, else the keyring.
    ctx.signer = s.engine.select_signer_for_key_id(s.engine.signing_key_id());
    ctx.signing_key_id = s.engine.signing_key_id();
    ctx.runtime = s.engine.runtime();
    const tr::VerifyMode mode = pre_verified ? tr::VerifyMode::TrustPreVerified : tr::VerifyMode::Full;
    auto summary = blocking([&] { return tr::receive_and_persist(as_bytes(body), mode, ctx); });
    if (!summary) {
      const tr::IngestError& e = summary.error();
      // `detail` is logged only when the refusal has one: an empty field
      // would read as a detail that says nothing.
      const std::optional<std::string> detail = host_detail(e);
      std::vector<log::Field> fields{log::field("error", e.display), log::field("kind", e.kind)};
      if (detail) fields.push_back(log::field("detail", *detail));
      log::emit(log::Level::Warn, kLogTarget, "ingest rejected", fields);
      raise_kind(e.cls == tr::IngestErrorClass::Failure ? ExcClass::RuntimeError : ExcClass::ValueError, e.kind,
                 detail);
    }
    Ref d = new_dict();
    dict_set(d.get(), "envelopes_processed", new_int(summary->envelopes_processed));
    dict_set(d.get(), "trace_events_inserted", new_int(summary->trace_events_inserted));
    dict_set(d.get(), "trace_events_conflicted", new_int(summary->trace_events_conflicted));
    dict_set(d.get(), "trace_llm_calls_inserted", new_int(summary->trace_llm_calls_inserted));
    dict_set(d.get(), "scrubbed_fields", new_int(summary->scrubbed_fields));
    dict_set(d.get(), "signatures_verified", new_int(summary->signatures_verified));
    return d;
  }
};

struct VerifyTrace {
  static constexpr const char* name = "verify_trace";
  static constexpr const char* doc =
      "verify_trace($self, complete_trace_json)\n--\n\n"
      "Verify one CompleteTrace (JSON text) against the directory's keys for its signer without storing it. "
      "Returns {'verified': True, 'schema_version': ...}; a refusal raises ValueError with the kind code.";
  static constexpr Param params[] = {{"complete_trace_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "complete_trace_json");
    check_open(s);
    auto trace = tr::read_complete_trace(text);
    if (!trace) throw_py({ExcClass::ValueError, "CompleteTrace JSON decode: " + trace.error().text()});
    const eng::BackendDispatch backend = s.engine.backend();
    const std::unique_ptr<tr::IngestStore> store = ingest_store(backend);
    // The classical check alone: the trace's Ed25519 signature over its
    // canonical form, against the key the directory holds for its signer
    // now. The batch ingest makes the full hybrid check before it stores.
    auto ok = tr::verify_trace_signature_via_directory(*store, *trace);
    if (!ok) {
      const std::string kind(kind_code(ok.error().kind));
      log::emit(log::Level::Warn, kLogTarget, "verify_trace rejected",
                {log::field("error", ok.error().message()), log::field("kind", kind)});
      throw_py({ExcClass::ValueError, kind});
    }
    Ref d = new_dict();
    dict_set(d.get(), "verified", new_bool(true));
    dict_set(d.get(), "schema_version", new_text(trace->trace_schema_version));
    return d;
  }
};

}  // namespace

void add_trace_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<FetchTraceEventsPage>());
  t.push_back(method<ReceiveAndPersist>());
  t.push_back(method<VerifyTrace>());
}

}  // namespace orvim::py::persist_mod
