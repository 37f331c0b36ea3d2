// Engine methods: the trace queries (summaries, detail, tasks, LLM calls,
// costs, repository statistics, corpus shape, scrub statistics) and the two
// trace erasures.
//
// The lens-read frame: arguments, the closed check, the JSON arguments
// decoded ("<Record> JSON decode: {}" as ValueError, before any storage
// work), then with the interpreter released: the caller's read scope from
// the directory (a failure is ValueError "caller admission resolution
// failed: {}", not logged), then the read. A read error is logged ("read
// error", fields error and kind) and raised as ValueError (invalid argument,
// invalid cursor) or RuntimeError (read_backend) with the kind code alone.
//
// The erasures take no caller identity (the host verifies the request
// first); a failure is RuntimeError with the store error's text ("backend:
// dsar tx: ..."). Their times are RFC 3339 with "+00:00".
#include "python/orvim_persist/engine_methods.hpp"

#include "persist/engine/runtime.hpp"
#include "persist/store/postgres/trace_queries.hpp"
#include "persist/store/sqlite/trace_queries.hpp"
#include "persist/trace/query_records.hpp"
#include "persist/trace/query_scope.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace sq = orvim::persist::store::sqlite;
namespace pg = orvim::persist::store::postgres;
namespace tr = orvim::persist::trace;
namespace eng = orvim::persist::engine;

// A reader's failure becomes the Python exception here, so callers get either a finished record or
// no return at all. The Result is taken by value and the record is moved out of it. For a
// malformed filter in corpus_shape the host sees "CorpusShapeFilter JSON decode: " followed by the
// reader's own text.
template <class T>
T decode(Result<T, json::JsonError> r, const char* record) {
  if (!r) throw_py({ExcClass::ValueError, std::string(record) + " JSON decode: " + r.error().text()});
  return std::move(*r);
}

// Absent text stays absent and the reader is not run. Text that is present, even an empty string,
// goes to the reader and can fail like any other. T does not appear in the parameters, so the
// caller has to name it.
template <class T, class Reader>
std::optional<T> decode_opt(const std::optional<std::string>& text, Reader read, const char* record) {
  if (!text) return std::nullopt;
  return decode<T>(read(*text), record);
}

// lens_read calls this inside its blocking section, where the interpreter is released, so it must
// keep to plain values and touch no Python object. aggregate_scrub_stats also uses it, for a
// window refused before any read, so both kinds of failure reach the host in the same form.
PyErrValue read_error_to_pyerr(const tr::ReadError& e) {
  return map_kind(ErrorFamily::Read, e.code(), tr::read_display(e));
}

// A read that has no Postgres body: on that back end it raises
// RuntimeError "read_backend", as before the engine opened Postgres.
struct SqliteOnly {};

// Resolves the caller's scope and runs the open back end's read with the
// interpreter released: `op(conn, scope, backend)` on SQLite,
// `pg_op(backend, scope)` on Postgres. Returns its value (a text or an
// optional text).
template <class F, class G = SqliteOnly>
auto lens_read(EngineState& s, const std::optional<std::string>& caller, F op, G pg_op = {}) {
  // Taken once, before the interpreter is released, so that the check below and the read in the
  // lambda decide on the same back end.
  const eng::BackendDispatch backend = s.engine.backend();
  // SQLite passes whatever G is. Without SQLite, the call goes on only if a Postgres body was
  // given and a Postgres back end is open. The lambda below relies on this: it dereferences
  // backend.postgres with no further test.
  if (!backend.sqlite && (std::is_same_v<G, SqliteOnly> || !backend.postgres)) {
    throw_py({ExcClass::RuntimeError, "read_backend"});
  }
  // Fetched before the release as well. The lambda then works on the locals and arguments of this
  // frame and does not touch the EngineState.
  auto dir = directory_of(s);
  using Value = typename std::invoke_result_t<F, sq::GuardedConnection&, const tr::CallerScope&,
                                              eng::SqliteBackend&>::value_type;
  // Failures inside leave as a PyErrValue in the Result, not as a throw. The Python exception is
  // raised only after blocking has returned. Keep new early exits in this form.
  auto r = blocking([&]() -> Result<Value, PyErrValue> {
    std::optional<std::string_view> key;
    // An absent caller must stay a null key and not become an empty string, so that the resolver
    // can tell the two apart. The view points into `caller`, which outlives the blocking call.
    if (caller) key = *caller;
    auto scope = orvim::persist::federation::resolve_caller_admission(*dir, key);
    // With no scope there is no read: this return comes before either back end is touched, so a
    // failed resolution cannot turn into an unscoped query. The resolver's error is used unchanged
    // as the message.
    if (!scope) return unexpected(PyErrValue{ExcClass::ValueError, scope.error()});
    // The inner lambda gives both back ends one result type, so their errors are translated at a
    // single place below. When SQLite is set it is chosen first.
    Result<Value, tr::ReadError> v = [&]() -> Result<Value, tr::ReadError> {
      if (backend.sqlite) return op(*backend.sqlite->connection(), *scope, *backend.sqlite);
      // This has to be `if constexpr`: SqliteOnly has no call operator, so an ordinary `if` would
      // not compile for a read without a Postgres body.
      if constexpr (!std::is_same_v<G, SqliteOnly>) return pg_op(*backend.postgres, *scope);
      return unexpected(tr::read_backend("no back end"));  // unreachable: refused above
    }();
    if (!v) return unexpected(read_error_to_pyerr(v.error()));
    return std::move(*v);
  });
  // The interpreter is held again here, so this is where the error turns into an exception.
  if (!r) throw_py(r.error());
  return std::move(*r);
}

// The one-trace lookups: trace_id, caller_occurrence_key_id; None when no
// event of the trace is visible.
template <class Op, class PgOp>
Ref trace_lookup(EngineState& s, const Args& a, Op op, PgOp pg_op) {
  // Both arguments are copied into owned strings before the release, because the lambdas read them
  // while other Python code may run. They are also converted before check_open, so a wrong
  // argument type is reported even on a closed engine.
  const std::string trace_id = to_text(a[0], "trace_id");
  const auto caller = to_opt_text(a[1], "caller_occurrence_key_id");
  check_open(s);
  auto text = lens_read(
      s, caller,
      [&](sq::GuardedConnection& conn, const tr::CallerScope& scope, auto&) { return op(conn, scope, trace_id); },
      [&](pg::PostgresBackend& b, const tr::CallerScope& scope) { return pg_op(b, scope, trace_id); });
  // The reads behind this return an optional text, which lens_read passes through as its Value. An
  // empty optional becomes None, not an error, so the host cannot tell a trace that does not exist
  // from one the caller may not see.
  return text ? new_text(*text) : none();
}

// The arguments of the three paged reads: filter_json, cursor_json, limit
// (default `default_limit` when not passed), caller_occurrence_key_id.
struct PagedArgs {
  // Owned copies, not views, because paged_read uses the limit and the caller after the
  // interpreter has been released.
  std::string filter;
  std::optional<std::string> cursor;
  std::int64_t limit = 0;
  std::optional<std::string> caller;
};

// The slot numbers are fixed here, so each method using this must declare its params in the order
// filter, cursor, limit, caller.
PagedArgs paged_args(const Args& a, std::int64_t default_limit) {
  PagedArgs p;
  p.filter = to_text(a[0], "filter_json");
  p.cursor = to_opt_text(a[1], "cursor_json");
  // A null slot means the argument was left out; an explicit None is not null and goes to to_i64.
  // For example, list_trace_summaries(f) reads with limit 100. list_tasks and list_llm_calls
  // declare the limit as required, so the 0 they pass is only a filler.
  p.limit = a[2] != nullptr ? to_i64(a[2], "limit") : default_limit;
  p.caller = to_opt_text(a[3], "caller_occurrence_key_id");
  return p;
}

// The closed check, the filter then the cursor decoded, then the page read.
template <class Filter, class Cursor, class ReadFilter, class ReadCursor, class Op, class PgOp>
Ref paged_read(EngineState& s, const PagedArgs& p, ReadFilter read_filter, const char* filter_name,
               ReadCursor read_cursor, const char* cursor_name, Op op, PgOp pg_op) {
  // A closed engine is reported ahead of malformed JSON, but after a wrong argument type, since
  // paged_args has already run by then.
  check_open(s);
  // The filter goes first, so when both texts are malformed the host hears about the filter. Both
  // are decoded with the interpreter held, since decode throws.
  const Filter filter = decode(read_filter(p.filter), filter_name);
  const std::optional<Cursor> cursor = decode_opt<Cursor>(p.cursor, read_cursor, cursor_name);
  return new_text(lens_read(
      s, p.caller,
      [&](sq::GuardedConnection& conn, const tr::CallerScope& scope, auto&) {
        // The limit is handed down as given. A value out of range can only be refused by the read
        // itself, and then comes back as a read error.
        return op(conn, scope, filter, cursor, p.limit);
      },
      [&](pg::PostgresBackend& b, const tr::CallerScope& scope) { return pg_op(b, scope, filter, cursor, p.limit); }));
}

// This struct and the others like it hold only static members and are never given an object:
// method<>() takes them as a type. The position of an entry in `params` is its index in Args, so
// reordering `params` means changing the indexes used by `call` too.
struct ListTraceSummaries {
  static constexpr const char* name = "list_trace_summaries";
  // CPython takes the text signature from the part before the "--" line, so that layout must be
  // kept. The defaults written there are only text: limit=100 must be changed together with the
  // 100 passed to paged_args.
  static constexpr const char* doc =
      "list_trace_summaries($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)\n--\n\n"
      "One page of trace summaries visible to the caller, newest first: TraceListPage JSON with the cursor of "
      "the next page when the page is full.";
  static constexpr Param params[] = {
      {"filter_json", true}, {"cursor_json", false}, {"limit", false}, {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The filter and cursor types are named because they cannot be deduced from the arguments. The
    // two read functions must accept the same filter, cursor and limit, as paged_read calls either
    // one with identical values.
    return paged_read<tr::TraceFilter, tr::TraceCursor>(s, paged_args(a, 100), tr::read_trace_filter, "TraceFilter",
                                                        tr::read_trace_cursor, "TraceCursor", sq::list_trace_summaries,
                                                        pg::pg_list_trace_summaries);
  }
};

// Only the pair of read functions is specific to this method. Argument handling, scope and the
// None result come from trace_lookup, so a change there also changes get_trace_detail.
struct GetTraceSummary {
  static constexpr const char* name = "get_trace_summary";
  static constexpr const char* doc =
      "get_trace_summary($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
      "The TraceSummary JSON of one trace over the events the caller may see, or None.";
  static constexpr Param params[] = {{"trace_id", true}, {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return trace_lookup(s, a, sq::get_trace_summary, pg::pg_get_trace_summary);
  }
};

struct GetTraceDetail {
  static constexpr const char* name = "get_trace_detail";
  static constexpr const char* doc =
      "get_trace_detail($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
      "The TraceDetail JSON of one trace (summary, events, LLM calls, envelope) over what the caller may see, "
      "or None.";
  static constexpr Param params[] = {{"trace_id", true}, {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return trace_lookup(s, a, sq::get_trace_detail, pg::pg_get_trace_detail);
  }
};

// Unlike list_trace_summaries, all four arguments are declared required. A host with no cursor or
// no caller still has to fill those two places.
struct ListTasks {
  static constexpr const char* name = "list_tasks";
  static constexpr const char* doc =
      "list_tasks($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
      "One page of tasks, newest first, each with its class and the summaries of its traces: TaskListPage JSON.";
  static constexpr Param params[] = {
      {"filter_json", true}, {"cursor_json", true}, {"limit", true}, {"caller_occurrence_key_id", true}};
  // Like the registry and capsule members, the task listing runs without the
  // internal-fault guard: a broken invariant here reaches the host as the
  // module's panic exception, not as LensQueryError.
  static constexpr bool guarded = false;
  static Ref call(EngineState& s, const Args& a) {
    return paged_read<tr::TaskFilter, tr::TaskCursor>(s, paged_args(a, 0), tr::read_task_filter, "TaskFilter",
                                                      tr::read_task_cursor, "TaskCursor", sq::list_tasks, pg::pg_list_tasks);
  }
};

// Shares paged_read with the other two listings, so the order of checks and the error texts match
// theirs; only the record names in the decode messages differ.
struct ListLlmCalls {
  static constexpr const char* name = "list_llm_calls";
  static constexpr const char* doc =
      "list_llm_calls($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
      "One page of LLM calls whose parent event the caller may see, newest first: LlmCallListPage JSON.";
  static constexpr Param params[] = {
      {"filter_json", true}, {"cursor_json", true}, {"limit", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    return paged_read<tr::LlmCallFilter, tr::LlmCallCursor>(s, paged_args(a, 0), tr::read_llm_call_filter,
                                                            "LlmCallFilter", tr::read_llm_call_cursor, "LlmCallCursor",
                                                            sq::list_llm_calls, pg::pg_list_llm_calls);
  }
};

struct AggregateLlmCosts {
  static constexpr const char* name = "aggregate_llm_costs";
  static constexpr const char* doc =
      "aggregate_llm_costs($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Call counts, tokens and cost of the selected LLM calls by model, agent and domain, with totals: "
      "LlmCostAggregate JSON.";
  static constexpr Param params[] = {{"filter_json", true}, {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // This is a view and not a copy, unlike the strings in trace_lookup. That holds only because
    // the text is fully decoded below while the interpreter is still held; it must not be used
    // inside the lambdas.
    const std::string_view filter_text = text_view(a[0], "filter_json");
    const auto caller = to_opt_text(a[1], "caller_occurrence_key_id");
    check_open(s);
    // The same reader as for list_llm_calls, so one filter text can serve both the listing and the
    // totals. A new filter field has to make sense for both.
    const auto filter = decode(tr::read_llm_call_filter(filter_text), "LlmCallFilter");
    // The lambdas capture the decoded filter by reference. That is sound because lens_read runs
    // them to the end before it returns.
    return new_text(lens_read(
        s, caller, [&](auto& conn, const auto& scope, auto&) { return sq::aggregate_llm_costs(conn, scope, filter); },
        [&](pg::PostgresBackend& b, const auto& scope) { return pg::pg_aggregate_llm_costs(b, scope, filter); }));
  }
};

struct GetRepositoryStatistics {
  static constexpr const char* name = "get_repository_statistics";
  static constexpr const char* doc =
      "get_repository_statistics($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Statistics of the traces of a window (totals, score distributions, conscience, actions, fragility, per "
      "domain): RepositoryStatistics JSON, served from the result cache when fresh (cache_hit true).";
  static constexpr Param params[] = {{"filter_json", true}, {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view filter_text = text_view(a[0], "filter_json");
    const auto caller = to_opt_text(a[1], "caller_occurrence_key_id");
    check_open(s);
    const auto filter = decode(tr::read_repository_filter(filter_text), "RepositoryFilter");
    return new_text(lens_read(
        s, caller,
        [&](auto& conn, const auto& scope, eng::SqliteBackend& b) {
          // This read is the reason lens_read passes the back end along with the connection: the
          // SQLite result cache, its lifetime and its bucket width all come from the back end
          // object.
          return sq::get_repository_statistics(
              conn, scope, filter, sq::ResultCacheRef{b.result_cache(), b.cache_ttl(), b.cache_bucket_width()});
        },
        [&](pg::PostgresBackend& b, const auto& scope) {
          // On Postgres the cache comes from the back end too, but lifetime and bucket width are
          // the shared constants. Changing the settings of the SQLite back end therefore leaves
          // this branch as it is.
          return pg::pg_get_repository_statistics(
              b, scope, filter,
              sq::ResultCacheRef{b.result_cache(), orvim::persist::cache::kResultCacheTtl,
                                 orvim::persist::cache::kRepositoryStatsBucketWidth});
        }));
  }
};

// The caller is a required argument here, while the cost and repository statistics let it be left
// out.
struct CorpusShape {
  static constexpr const char* name = "corpus_shape";
  static constexpr const char* doc =
      "corpus_shape($self, filter_json, caller_occurrence_key_id)\n--\n\n"
      "What the traces of a window are made of (task classes, QA languages and questions, agents, models, "
      "regions): CorpusShape JSON.";
  static constexpr Param params[] = {{"filter_json", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view filter_text = text_view(a[0], "filter_json");
    const auto caller = to_opt_text(a[1], "caller_occurrence_key_id");
    check_open(s);
    const auto filter = decode(tr::read_corpus_shape_filter(filter_text), "CorpusShapeFilter");
    return new_text(lens_read(
        s, caller, [&](auto& conn, const auto& scope, auto&) { return sq::corpus_shape(conn, scope, filter); },
        [&](pg::PostgresBackend& b, const auto& scope) { return pg::pg_corpus_shape(b, scope, filter); }));
  }
};

struct AggregateScrubStats {
  static constexpr const char* name = "aggregate_scrub_stats";
  static constexpr const char* doc =
      "aggregate_scrub_stats($self, since_iso8601, until_iso8601, caller_occurrence_key_id)\n--\n\n"
      "How many traces of the window had personal data scrubbed, in total and by trace level: ScrubAggregate "
      "JSON.";
  static constexpr Param params[] = {
      {"since_iso8601", true}, {"until_iso8601", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string since_text = to_text(a[0], "since_iso8601");
    const std::string until_text = to_text(a[1], "until_iso8601");
    const auto caller = to_opt_text(a[2], "caller_occurrence_key_id");
    check_open(s);
    // `since` is parsed and reported before `until`, and the prefix tells the host which one was
    // wrong. With since="yesterday" the message starts with "since RFC3339: ", even if `until` is
    // malformed as well.
    auto since = parse_rfc3339(since_text);
    if (!since) throw_py({ExcClass::ValueError, "since RFC3339: " + since.error().message});
    auto until = parse_rfc3339(until_text);
    if (!until) throw_py({ExcClass::ValueError, "until RFC3339: " + until.error().message});
    // Two well-formed times can still be refused as a pair. This is settled before scope
    // resolution and storage work, yet the error takes the read mapping, so the host handles it
    // like any other read error.
    auto window = tr::make_time_window(*since, *until);
    if (!window) throw_py(read_error_to_pyerr(window.error()));
    return new_text(lens_read(
        s, caller, [&](auto& conn, const auto& scope, auto&) { return sq::aggregate_scrub_stats(conn, scope, *window); },
        [&](pg::PostgresBackend& b, const auto& scope) { return pg::pg_aggregate_scrub_stats(b, scope, *window); }));
  }
};

// Both erasures format their time here, so deleted_at and erased_at keep the same form.
std::string erasure_time(UtcTime t) { return format_rfc3339(t, FracDigits::Auto, UtcSuffix::PlusZero); }

struct DeleteTracesForAgent {
  static constexpr const char* name = "delete_traces_for_agent";
  static constexpr const char* doc =
      "delete_traces_for_agent($self, agent_id_hash, signature_key_id, include_federation_key=False)\n--\n\n"
      "Erase the trace events an agent stored under one signing key and the LLM calls of those traces (and, "
      "when asked, the agent's federation key of that id with the records naming it), in one transaction. "
      "Returns the counts and deleted_at.";
  static constexpr Param params[] = {
      {"agent_id_hash", true}, {"signature_key_id", true}, {"include_federation_key", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string agent = to_text(a[0], "agent_id_hash");
    const std::string key = to_text(a[1], "signature_key_id");
    // Leaving the flag out means false, so the federation key is erased only on an explicit
    // request.
    const bool include_key = a[2] != nullptr ? to_bool(a[2], "include_federation_key") : false;
    check_open(s);
    const eng::BackendDispatch backend = s.engine.backend();
    // This must come before the lambda, which treats "not SQLite" as "Postgres" and dereferences
    // that pointer without a test.
    if (!backend.sqlite && !backend.postgres) throw_py({ExcClass::RuntimeError, "read_backend"});
    auto r = blocking([&] {
      // The return type of the lambda is deduced, so both stores must return exactly the same
      // result type here.
      if (!backend.sqlite) return pg::pg_delete_traces_for_agent(*backend.postgres, agent, key, include_key);
      return sq::delete_traces_for_agent(*backend.sqlite->connection(), agent, key, include_key);
    });
    if (!r) throw_py({ExcClass::RuntimeError, r.error().display()});
    // The dict is built after blocking has returned, since it creates Python objects. All five
    // counts are set on success, even when include_federation_key was false, so the host can index
    // them without testing for the key.
    Ref d = new_dict();
    dict_set(d.get(), "trace_events_deleted", new_int(r->trace_events_deleted));
    dict_set(d.get(), "trace_llm_calls_deleted", new_int(r->trace_llm_calls_deleted));
    dict_set(d.get(), "federation_keys_deleted", new_int(r->federation_keys_deleted));
    dict_set(d.get(), "federation_attestations_deleted", new_int(r->federation_attestations_deleted));
    dict_set(d.get(), "federation_revocations_deleted", new_int(r->federation_revocations_deleted));
    dict_set(d.get(), "deleted_at", new_text(erasure_time(r->deleted_at)));
    return d;
  }
};

// Takes no signing key, so its reach is wider than that of delete_traces_for_agent. The result
// keys differ too: trace_events and erased_at here, trace_events_deleted and deleted_at there.
// Host code that reads one result cannot read the other unchanged.
struct DeleteTracesForAgentIdHash {
  static constexpr const char* name = "delete_traces_for_agent_id_hash";
  static constexpr const char* doc =
      "delete_traces_for_agent_id_hash($self, agent_id_hash)\n--\n\n"
      "Erase an agent's whole trace corpus (every signing key) with the LLM calls of its traces, tombstone the "
      "detection events of those traces and record the erasure, in one transaction. Returns the counts and "
      "erased_at.";
  static constexpr Param params[] = {{"agent_id_hash", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string agent = to_text(a[0], "agent_id_hash");
    check_open(s);
    const eng::BackendDispatch backend = s.engine.backend();
    // The same precondition as in delete_traces_for_agent: the lambda below assumes that one of
    // the two back ends is open.
    if (!backend.sqlite && !backend.postgres) throw_py({ExcClass::RuntimeError, "read_backend"});
    auto r = blocking([&] {
      if (!backend.sqlite) return pg::pg_delete_traces_for_agent_id_hash(*backend.postgres, agent);
      return sq::delete_traces_for_agent_id_hash(*backend.sqlite->connection(), agent);
    });
    if (!r) throw_py({ExcClass::RuntimeError, r.error().display()});
    Ref d = new_dict();
    dict_set(d.get(), "trace_events", new_int(r->trace_events));
    dict_set(d.get(), "trace_llm_calls", new_int(r->trace_llm_calls));
    dict_set(d.get(), "detection_events_tombstoned", new_int(r->detection_events_tombstoned));
    dict_set(d.get(), "erased_at", new_text(erasure_time(r->erased_at)));
    return d;
  }
};

}  // namespace

// Appends to a table shared with other groups of methods, so no terminating entry is added here. A
// new method struct has no effect until it has a line in this list. The names and docs are string
// literals, so the pointers to them stay valid for the life of the module.
void add_query_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<ListTraceSummaries>());
  t.push_back(method<GetTraceSummary>());
  t.push_back(method<GetTraceDetail>());
  t.push_back(method<ListTasks>());
  t.push_back(method<ListLlmCalls>());
  t.push_back(method<AggregateLlmCosts>());
  t.push_back(method<GetRepositoryStatistics>());
  t.push_back(method<CorpusShape>());
  t.push_back(method<AggregateScrubStats>());
  t.push_back(method<DeleteTracesForAgent>());
  t.push_back(method<DeleteTracesForAgentIdHash>());
}

}  // namespace orvim::py::persist_mod
