// Engine methods: the scoring analytics over the trace corpus and the
// derived detection store (detection events, edge detection events,
// calibration bundles).
//
// Every method: arguments, the open check, its JSON decodes in order (a
// failure is ValueError "{record} decode: {reader's message}" before any
// storage work), then the operation with the interpreter released.
//
// Analytics first resolve the caller's read scope from
// `caller_occurrence_key_id` (None: the unauthenticated scope); a directory
// failure there is ValueError "caller admission resolution failed: {}". A
// read error is logged ("read error", fields error and kind) and raised as
// RuntimeError("read_backend") or ValueError(kind).
//
// Detection events and calibration bundles are admitted only after their
// hybrid signature verifies against the signer's directory key; a refusal
// logs "{method}: hybrid verify rejected" (error, kind) and raises
// ValueError("verify_unknown_key" or the kind code), or ValueError
// "hybrid_verify_strict_required" without a log. Store errors are logged
// ("derived error") and raised as ValueError(kind) for invalid arguments and
// conflicts, RuntimeError(kind) for back-end failures.
//
// `aggregate_scoring_factors_stream` computes the whole sweep before it
// returns; the ScoringFactorStream replays the texts, so iterating it never
// waits on storage and a slow consumer holds no more than the one result.

#include "persist/analytics/admission.hpp"
#include "persist/analytics/errors.hpp"
#include "persist/analytics/records.hpp"
#include "persist/analytics/scope.hpp"
#include "persist/args/records.hpp"
#include "persist/store/postgres/analytics_derived.hpp"
#include "persist/store/postgres/analytics_lens.hpp"
#include "persist/store/postgres/analytics_scoring.hpp"
#include "persist/store/sqlite/analytics_derived.hpp"
#include "persist/store/sqlite/analytics_lens.hpp"
#include "persist/store/sqlite/analytics_scoring.hpp"
#include "python/orvim_persist/engine_methods.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace an = orvim::persist::analytics;
namespace sq = orvim::persist::store::sqlite;
namespace pg = orvim::persist::store::postgres;
namespace eng = orvim::persist::engine;

// --- frame helpers -------------------------------------------------------------

PyErrValue read_error_to_pyerr(const an::ReadError& e) {
  // The code alone decides the class and becomes the exception's message; the display text goes to
  // the warning event.
  return map_kind(ErrorFamily::Read, e.code(), an::read_display(e));
}

PyErrValue derived_error_to_pyerr(const an::DerivedError& e) {
  // Same path as read errors, but under the Derived family, so the event and the list of
  // RuntimeError codes differ.
  return map_kind(ErrorFamily::Derived, e.code(), e.display());
}

// Selects the error type that require_backend builds. Read is the default there, so the analytics
// leave it out and derived_call names Derived.
enum class Family : std::uint8_t { Read, Derived };

// Raises the family's "not implemented" error unless the engine has a
// SQLite or a Postgres back end (both run every operation here).
void require_backend(const eng::BackendDispatch& backend, const char* method, Family family = Family::Read) {
  // The callers rely on this check: once it has passed, a null `sqlite` means that `postgres` is
  // set, and they dereference it without a second test.
  if (backend.sqlite || backend.postgres) return;
  if (family == Family::Derived) throw_py(derived_error_to_pyerr({an::DerivedErrorKind::NotImplemented, method}));
  // The read family reports this as a Backend error with the method name in its text. map_kind
  // puts only the code in the exception, so the name is not in what the Python caller sees.
  throw_py(read_error_to_pyerr({an::ReadErrorKind::Backend, std::string("not implemented: ") + method}));
}

// Records and filters are read in full, values under unknown keys included,
// so a text that nests too deep is refused wherever the depth stands.
template <class T>
T decode_or_raise(std::string_view text, std::string_view prefix) {
  // The prefix is joined to the reader's message as it is, so callers pass it with its closing ":
  // ". The text is needed no longer than this call; callers go on with the decoded record.
  auto r = json::read_record_checked<T>(text);
  if (!r) throw_py({ExcClass::ValueError, std::string(prefix) + r.error().text()});
  return std::move(*r);
}

// The caller's scope, resolved without the interpreter.
an::CallerScope resolve_scope(EngineState& s, const std::optional<std::string>& caller) {
  // The shared directory is fetched while the interpreter is still held, and the local `dir` keeps
  // it alive for the whole lookup that runs without it.
  auto dir = directory_of(s);
  auto scope = without_gil([&] {
    // The branch turns an optional string into an optional view; the view points into `caller`,
    // which outlives the call. An empty string is not the same as None here: it is passed on as a
    // key id.
    return orvim::persist::federation::resolve_caller_admission(*dir, caller ? std::optional<std::string_view>(*caller) : std::nullopt);
  });
  // Raised after without_gil has returned, so the Python error is built with the interpreter held
  // again. The error text is used unchanged.
  if (!scope) throw_py({ExcClass::ValueError, scope.error()});
  return std::move(*scope);
}

template <class T>
T read_or_raise(Result<T, an::ReadError> r) {
  // Takes the result by value so that the payload can be moved out. It is applied to what
  // `blocking` returns, which puts the log event and the raise outside the section that runs
  // without the interpreter.
  if (!r) throw_py(read_error_to_pyerr(r.error()));
  return std::move(*r);
}

// lens_read: the common frame of an analytic after its arguments are
// decoded: the back end, the caller's scope, then without the interpreter
// `op(connection, scope)` on SQLite or `pg_op(backend, scope)` on Postgres;
// a read error is raised.
template <class Op, class PgOp>
auto lens_read(EngineState& s, const char* method, const std::optional<std::string>& caller, Op&& op, PgOp&& pg_op) {
  const eng::BackendDispatch backend = s.engine.backend();
  // Comes before the scope lookup, so an engine with no usable back end fails without a directory
  // query.
  require_backend(backend, method);
  // Must stay outside the `blocking` call below: resolve_scope releases the interpreter itself and
  // raises its own Python error.
  const auto scope = resolve_scope(s, caller);
  // SQLite is used whenever it is present, Postgres otherwise. The lambda has no declared return
  // type, so `op` and `pg_op` must return exactly the same Result type or the template does not
  // compile.
  return read_or_raise(blocking([&] {
    if (!backend.sqlite) return pg_op(*backend.postgres, scope);
    return op(*backend.sqlite->connection(), scope);
  }));
}

template <class T>
T derived_or_raise(Result<T, an::DerivedError> r) {
  // The value form, for reads that return rows or an optional record.
  if (!r) throw_py(derived_error_to_pyerr(r.error()));
  return std::move(*r);
}

// The form for the put operations, whose success has no value. For a Result<void> this plain
// function is preferred over the template above, and derived_call's own return type then becomes
// void.
void derived_or_raise(Result<void, an::DerivedError> r) {
  if (!r) throw_py(derived_error_to_pyerr(r.error()));
}

// derived_call: the derived-store operation of the open back end, without
// the interpreter: `op(connection)` on SQLite, `pg_op(backend)` on Postgres;
// a derived error is raised.
template <class Op, class PgOp>
auto derived_call(EngineState& s, const char* method, Op op, PgOp pg_op) {
  // Takes no caller and resolves no read scope, unlike lens_read: the store operation gets the
  // connection or back end alone. The rest keeps the same order, and both operations must again
  // return one Result type.
  const eng::BackendDispatch backend = s.engine.backend();
  require_backend(backend, method, Family::Derived);
  return derived_or_raise(blocking([&] {
    if (!backend.sqlite) return pg_op(*backend.postgres);
    return op(*backend.sqlite->connection());
  }));
}

// The signed admission's refusals.
void admit_or_raise(EngineState& s, const char* method, const std::vector<std::uint8_t>& canonical,
                    const std::vector<std::uint8_t>& ed, const std::vector<std::uint8_t>& pq,
                    const std::string& key_id) {
  // Returns normally only when the record is admitted, so a caller places it before its store
  // call. `ed` and `pq` have the same type, so the compiler does not notice if the Ed25519 and
  // ML-DSA-65 parts are swapped.
  auto dir = directory_of(s);
  auto ok = blocking([&] { return an::admit_signed(*dir, canonical, ed, pq, key_id); });
  if (ok) return;
  const an::AdmissionRefusal& r = ok.error();
  // An empty kind marks a refusal that is raised without an event. The exception carries `token`,
  // which is kept apart from the logged kind, and error_text goes to the log alone.
  if (!r.kind.empty()) {
    log::emit(log::Level::Warn, kLogTarget, std::string(method) + ": hybrid verify rejected",
              {log::field("error", r.error_text), log::field("kind", r.kind)});
  }
  throw_py({ExcClass::ValueError, r.token});
}

// --- counts and the audit chain ---------------------------------------------

template <sq::CountKind K>
struct CountMethod {
  // The three counts inherit their parameters, guard flag and call from this base; a derived
  // struct adds just its name and doc. method<M>() finds the inherited members, and the presence
  // of `params` makes it choose the keyword-taking entry.
  static constexpr Param params[] = {{"filter_json", true}, {"caller_occurrence_key_id", false}};
  // With this set, the entry runs `call` inside run_guarded: a Python error that is already set
  // passes through, while an unexpected C++ exception becomes LensQueryError with the
  // "internal_panic" tag.
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "filter_json");
    const auto caller = to_opt_text(a[1], "caller_occurrence_key_id");
    // Placed after the argument conversions, so a wrongly typed argument is reported even on a
    // closed engine, and before the decode, so a closed engine is reported ahead of malformed
    // JSON. The methods below keep this order.
    check_open(s);
    // The lambdas below capture the decoded filter and not the text, because they run while the
    // interpreter is released.
    const auto filter = decode_or_raise<an::TraceFilter>(text, "TraceFilter decode: ");
    // The base has no `name`, so all three counts pass "count" as the method name for the
    // missing-back-end error. K is fixed at compile time and tells the store which count to run.
    return new_int_signed(lens_read(
        s, "count", caller, [&](auto& conn, const auto& scope) { return sq::count(conn, K, filter, scope); },
        [&](auto& b, const auto& scope) { return pg::pg_count(b, K, filter, scope); }));
  }
};

struct CountTraces : CountMethod<sq::CountKind::Traces> {
  static constexpr const char* name = "count_traces";
  static constexpr const char* doc =
      "count_traces($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "The number of distinct traces with an event matching the TraceFilter inside the caller's read scope.";
};
struct CountOverrides : CountMethod<sq::CountKind::Overrides> {
  static constexpr const char* name = "count_overrides";
  static constexpr const char* doc =
      "count_overrides($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "The number of matching traces in which a matching CONSCIENCE_RESULT event overrode the action.";
};
// The "less one" and the floor of 0 are not applied in the shared call, which returns the store's
// number as it comes. Both store functions therefore have to deliver the reduced value for this
// kind.
struct CountIdentityChanges : CountMethod<sq::CountKind::IdentityChanges> {
  static constexpr const char* name = "count_identity_changes";
  static constexpr const char* doc =
      "count_identity_changes($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "The number of distinct agent names among the matching events less one, never below 0.";
};

struct AggregateAuditChain {
  static constexpr const char* name = "aggregate_audit_chain";
  static constexpr const char* doc =
      "aggregate_audit_chain($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "AuditChainAggregate JSON: matching events with an audit sequence number, signature and entry hash, and "
      "the sequence gaps when the filter names an agent.";
  static constexpr Param params[] = {{"filter_json", true}, {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "filter_json");
    const auto caller = to_opt_text(a[1], "caller_occurrence_key_id");
    check_open(s);
    const auto filter = decode_or_raise<an::TraceFilter>(text, "TraceFilter decode: ");
    // The same frame as the counts, but the result is a record. It is turned into JSON only after
    // lens_read has returned, when the interpreter is held again and the text object can be made.
    const auto agg = lens_read(
        s, name, caller, [&](auto& conn, const auto& scope) { return sq::aggregate_audit_chain(conn, filter, scope); },
        [&](auto& b, const auto& scope) { return pg::pg_aggregate_audit_chain(b, filter, scope); });
    return new_text(json::to_compact_string(an::to_value(agg)));
  }
};

struct HashChainGaps {
  static constexpr const char* name = "hash_chain_gaps";
  static constexpr const char* doc =
      "hash_chain_gaps($self, agent_id_hash, window_json, caller_occurrence_key_id)\n--\n\n"
      "JSON array of HashChainGap: the breaks in the agent's audit sequence within the window.";
  // The caller's key id is a required argument here, but None is still accepted as its value.
  // Callers must thus ask for the unauthenticated scope in so many words, where the counts fall
  // back to it by default.
  static constexpr Param params[] = {{"agent_id_hash", true}, {"window_json", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // Copied into an owned string because the store call uses it without the interpreter. The
    // window text can stay a view, since it is decoded before the release.
    const std::string agent = to_text(a[0], "agent_id_hash");
    const std::string_view text = text_view(a[1], "window_json");
    const auto caller = to_opt_text(a[2], "caller_occurrence_key_id");
    check_open(s);
    const auto window = decode_or_raise<an::TimeWindow>(text, "TimeWindow decode: ");
    const auto gaps = lens_read(
        s, name, caller, [&](auto& conn, const auto& scope) { return sq::hash_chain_gaps(conn, agent, window, scope); },
        [&](auto& b, const auto& scope) { return pg::pg_hash_chain_gaps(b, agent, window, scope); });
    return new_text(an::to_array_text(gaps));
  }
};

// --- divergence, override rates, drift --------------------------------------------

struct CrossAgentDivergence {
  static constexpr const char* name = "cross_agent_divergence";
  static constexpr const char* doc =
      "cross_agent_divergence($self, deployment_domain, window_json, metric, caller_occurrence_key_id)\n--\n\n"
      "JSON array of DivergenceRow: each agent's z-score on the metric against the domain's agents, the most "
      "divergent first.";
  static constexpr Param params[] = {
      {"deployment_domain", true}, {"window_json", true}, {"metric", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string domain = to_text(a[0], "deployment_domain");
    const std::string_view window_text = text_view(a[1], "window_json");
    const std::string metric_text = to_text(a[2], "metric");
    const auto caller = to_opt_text(a[3], "caller_occurrence_key_id");
    check_open(s);
    // This prefix says "TimeWindow JSON decode: " where the other window arguments say "TimeWindow
    // decode: ". It is part of the text callers see, so sharing one prefix would change this
    // method's errors.
    const auto window = decode_or_raise<an::TimeWindow>(window_text, "TimeWindow JSON decode: ");
    // Decoded after the window, so when both are bad the window's error is the one raised. The
    // result is checked here, before the lambdas dereference it.
    auto metric = an::decode_metric(metric_text);
    if (!metric) throw_py({ExcClass::ValueError, "DeviationMetric decode: " + metric.error()});
    // These store functions take the scope right after the connection, while the count, audit and
    // gap functions take it last. Keep the SQLite and Postgres calls in step when an argument is
    // added.
    const auto rows = lens_read(
        s, name, caller,
        [&](auto& conn, const auto& scope) { return sq::cross_agent_divergence(conn, scope, domain, window, *metric); },
        [&](auto& b, const auto& scope) { return pg::pg_cross_agent_divergence(b, scope, domain, window, *metric); });
    return new_text(an::to_array_text(rows));
  }
};

struct ConscienceOverrideRates {
  static constexpr const char* name = "conscience_override_rates";
  static constexpr const char* doc =
      "conscience_override_rates($self, deployment_domain, window_json, caller_occurrence_key_id)\n--\n\n"
      "JSON array of OverrideRateRow: per agent of the domain, its overridden and total traces, its rate, the "
      "pooled domain rate and the multiple of it; highest rate first.";
  static constexpr Param params[] = {
      {"deployment_domain", true}, {"window_json", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // Nothing checks the domain beyond its type: an empty or unknown name is passed on as it is,
    // and the store's query decides what it matches.
    const std::string domain = to_text(a[0], "deployment_domain");
    const std::string_view text = text_view(a[1], "window_json");
    const auto caller = to_opt_text(a[2], "caller_occurrence_key_id");
    check_open(s);
    const auto window = decode_or_raise<an::TimeWindow>(text, "TimeWindow decode: ");
    const auto rows = lens_read(
        s, name, caller,
        [&](auto& conn, const auto& scope) { return sq::conscience_override_rates(conn, scope, domain, window); },
        [&](auto& b, const auto& scope) { return pg::pg_conscience_override_rates(b, scope, domain, window); });
    return new_text(an::to_array_text(rows));
  }
};

struct TemporalDrift {
  static constexpr const char* name = "temporal_drift";
  static constexpr const char* doc =
      "temporal_drift($self, agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id)\n--\n\n"
      "JSON array of TemporalDriftRow: per reasoning measure with values in both windows, the mean shift, the "
      "variance ratio and the significance.";
  static constexpr Param params[] = {
      {"agent_id_hash", true}, {"baseline_json", true}, {"comparison_json", true}, {"caller_occurrence_key_id", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string agent = to_text(a[0], "agent_id_hash");
    const std::string_view base_text = text_view(a[1], "baseline_json");
    const std::string_view comp_text = text_view(a[2], "comparison_json");
    const auto caller = to_opt_text(a[3], "caller_occurrence_key_id");
    check_open(s);
    // Each window has its own prefix so that the error tells which one was bad; with two bad
    // windows the baseline is reported. Both have the same type, so a swap in the store calls
    // below would compile without complaint.
    const auto baseline = decode_or_raise<an::TimeWindow>(base_text, "baseline TimeWindow decode: ");
    const auto comparison = decode_or_raise<an::TimeWindow>(comp_text, "comparison TimeWindow decode: ");
    const auto rows = lens_read(
        s, name, caller,
        [&](auto& conn, const auto& scope) { return sq::temporal_drift(conn, scope, agent, baseline, comparison); },
        [&](auto& b, const auto& scope) { return pg::pg_temporal_drift(b, scope, agent, baseline, comparison); });
    return new_text(an::to_array_text(rows));
  }
};

// --- scoring factors -----------------------------------------------------------------

struct ScoringArgs {
  // Exactly one entry for the single-agent form, otherwise the decoded list. All fields of this
  // struct own their data, so the sweep can read them while the interpreter is released.
  std::vector<std::string> agents;
  an::TimeWindow window;
  // Stays empty when the argument is None or left out; the sweep then gets no baseline window.
  std::optional<an::TimeWindow> baseline;
  // Empty means the unauthenticated scope; scoring_sweep resolves it, not scoring_args.
  std::optional<std::string> caller;
};

// Decodes the batch form's arguments in order; `single` takes one agent.
ScoringArgs scoring_args(EngineState& s, const Args& a, bool single) {
  // Does the open check as well as the decoding, so the three scoring methods have no check_open
  // of their own. Conversion of all four arguments comes first, then the check, then the agents,
  // the window and the baseline.
  ScoringArgs out;
  // The two names serve the conversion error alone; `single` decides further down how the text is
  // read.
  const std::string first = to_text(a[0], single ? "agent_id_hash" : "agent_id_hashes_json");
  const std::string_view window_text = text_view(a[1], "window_json");
  const std::optional<std::string_view> baseline_text = opt_text_view(a[2], "baseline_window_json");
  out.caller = to_opt_text(a[3], "caller_occurrence_key_id");
  check_open(s);
  if (single) {
    // Taken literally, with no JSON decoding: passing ["a","b"] to the single form asks for one
    // agent whose hash is that whole text.
    out.agents.push_back(first);
  } else {
    auto list = an::decode_agent_list(first);
    if (!list) throw_py({ExcClass::ValueError, "agent_id_hashes decode: " + list.error()});
    out.agents = std::move(*list);
  }
  out.window = decode_or_raise<an::TimeWindow>(window_text, "TimeWindow decode: ");
  // None leaves the baseline empty. The JSON text "null" is not None: it goes to the decoder like
  // any other text.
  if (baseline_text) out.baseline = decode_or_raise<an::TimeWindow>(*baseline_text, "baseline TimeWindow decode: ");
  return out;
}

// The sweep on the open back end, the caller's scope resolved first; the
// list is computed without the interpreter.
sq::ScoringList scoring_sweep(EngineState& s, const char* method, const ScoringArgs& args) {
  // Follows the steps of lens_read in the same order, but written out, because the SQLite branch
  // also needs the back end's result cache and its lifetime setting, which an `op(connection,
  // scope)` does not receive.
  const eng::BackendDispatch backend = s.engine.backend();
  require_backend(backend, method);
  const auto scope = resolve_scope(s, args.caller);
  // The return type is spelled out, so both branches convert to it instead of having to match
  // exactly as in lens_read.
  return read_or_raise(blocking([&]() -> Result<sq::ScoringList, an::ReadError> {
    if (!backend.sqlite) {
      // Postgres gets its cache lifetime from the shared constant, SQLite from its own back-end
      // object below; changing the constant here does not touch the argument of the SQLite branch.
      return pg::pg_aggregate_scoring_factors_batch(*backend.postgres, orvim::persist::cache::kResultCacheTtl,
                                                    args.agents, args.window, args.baseline, scope);
    }
    // The context holds a plain pointer to the back end's result cache. It lives just for this
    // call and must not be kept beyond it.
    const sq::ScoringContext ctx{backend.sqlite->connection(), &backend.sqlite->result_cache(),
                                 backend.sqlite->cache_ttl()};
    return sq::aggregate_scoring_factors_batch(ctx, args.agents, args.window, args.baseline, scope);
  }));
}

struct AggregateScoringFactors {
  static constexpr const char* name = "aggregate_scoring_factors";
  static constexpr const char* doc =
      "aggregate_scoring_factors($self, agent_id_hash, window_json, baseline_window_json=None, "
      "caller_occurrence_key_id=None)\n--\n\n"
      "ScoringFactorAggregate JSON of one agent over the window; drift_z_score is null without a baseline.";
  static constexpr Param params[] = {{"agent_id_hash", true},
                                     {"window_json", true},
                                     {"baseline_window_json", false},
                                     {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const ScoringArgs args = scoring_args(s, a, true);
    const auto list = scoring_sweep(s, name, args);
    // One agent went in, so one aggregate is expected. Calling front() on an empty list would be
    // undefined behaviour, so that case is raised as an error instead.
    if (list.empty()) throw_py({ExcClass::RuntimeError, "ScoringFactorAggregate encode: empty sweep result"});
    return new_text(json::to_compact_string(an::to_value(list.front())));
  }
};

struct AggregateScoringFactorsBatch {
  static constexpr const char* name = "aggregate_scoring_factors_batch";
  static constexpr const char* doc =
      "aggregate_scoring_factors_batch($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
      "caller_occurrence_key_id=None)\n--\n\n"
      "JSON array of ScoringFactorAggregate, one per requested agent, in the requested order.";
  static constexpr Param params[] = {{"agent_id_hashes_json", true},
                                     {"window_json", true},
                                     {"baseline_window_json", false},
                                     {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const ScoringArgs args = scoring_args(s, a, false);
    // Needs no test for an empty list, unlike the single form: whatever the sweep returned is
    // encoded as one array.
    return new_text(an::to_array_text(scoring_sweep(s, name, args)));
  }
};

struct AggregateScoringFactorsStream {
  static constexpr const char* name = "aggregate_scoring_factors_stream";
  static constexpr const char* doc =
      "aggregate_scoring_factors_stream($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
      "caller_occurrence_key_id=None)\n--\n\n"
      "A ScoringFactorStream over the aggregates of the agents with traces, for `async for`; summary() gives "
      "the StreamSummary JSON. Everything is computed before it returns.";
  static constexpr Param params[] = {{"agent_id_hashes_json", true},
                                     {"window_json", true},
                                     {"baseline_window_json", false},
                                     {"caller_occurrence_key_id", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const ScoringArgs args = scoring_args(s, a, false);
    const auto list = scoring_sweep(s, name, args);
    std::vector<std::string> texts;
    // The callback runs during this call and stores each aggregate it is handed as finished JSON,
    // so `texts` is complete when the summary comes back. The sweep's list can go away afterwards,
    // since the stream gets only texts.
    const auto summary = sq::stream_scoring_list(list, [&](const an::ScoringFactorAggregate& agg) {
      texts.push_back(json::to_compact_string(an::to_value(agg)));
    });
    // The factory returns a new reference, or null with an error set. `check` deals with null
    // first; `steal` then takes over the reference without adding another, so the stream is not
    // leaked.
    return Ref::steal(check(new_scoring_factor_stream(std::move(texts), json::to_compact_string(an::to_value(summary)))));
  }
};

// --- detection events ------------------------------------------------------------------

struct PutDetectionEvent {
  static constexpr const char* name = "put_detection_event";
  static constexpr const char* doc =
      "put_detection_event($self, event_json)\n--\n\n"
      "Admit one DetectionEvent after its hybrid signature over canonical_bytes verifies against the signer's "
      "directory key (both parts required); a repeat with the same canonical_bytes is a no-op. Returns None.";
  static constexpr Param params[] = {{"event_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "event_json");
    check_open(s);
    const auto e = decode_or_raise<an::DetectionEvent>(text, "DetectionEvent JSON decode: ");
    // Has to stand before the store call: a refusal throws, and nothing has been written by then.
    // The signature parts go in the order Ed25519, ML-DSA-65.
    admit_or_raise(s, name, e.canonical_bytes, e.ed25519_sig, e.ml_dsa_65_sig, e.signing_key_id);
    // The store call has no value to pass on, so a first insert and a repeat both end in None and
    // the caller cannot tell them apart.
    derived_call(
        s, name, [&](auto& conn) { return sq::put_detection_event(conn, e); },
        [&](auto& b) { return pg::pg_put_detection_event(b, e); });
    return none();
  }
};

struct GetDetectionEvents {
  static constexpr const char* name = "get_detection_events";
  static constexpr const char* doc =
      "get_detection_events($self, filter_json)\n--\n\n"
      "JSON array of the stored DetectionEvents matching the EventFilter (None: all), newest first, at most 1000.";
  static constexpr Param params[] = {{"filter_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::optional<std::string_view> text = opt_text_view(a[0], "filter_json");
    check_open(s);
    // Passing None skips the decoder and leaves this default-built filter, which sets no
    // conditions. The argument itself is still required, so calling with nothing is an error and
    // not a request for all events.
    orvim::persist::args::EventFilterJson filter;
    if (text) filter = decode_or_raise<orvim::persist::args::EventFilterJson>(*text, "EventFilter JSON decode: ");
    const auto rows = derived_call(
        s, name, [&](auto& conn) { return sq::get_detection_events(conn, filter); },
        [&](auto& b) { return pg::pg_get_detection_events(b, filter); });
    return new_text(an::to_array_text(rows));
  }
};

struct PutEdgeDetectionEvent {
  static constexpr const char* name = "put_edge_detection_event";
  static constexpr const char* doc =
      "put_edge_detection_event($self, event_json)\n--\n\n"
      "Store one EdgeDetectionEvent with its signature and signature_verified as given; a repeat with the same "
      "persist_row_hash is a no-op. Returns None.";
  static constexpr Param params[] = {{"event_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "event_json");
    check_open(s);
    // No admit_or_raise follows, in contrast to put_detection_event. The signature_verified flag
    // is the sender's own statement and not a result of a check made here, and readers of the
    // stored rows should take it as such.
    const auto e = decode_or_raise<an::EdgeDetectionEvent>(text, "EdgeDetectionEvent JSON decode: ");
    derived_call(
        s, name, [&](auto& conn) { return sq::put_edge_detection_event(conn, e); },
        [&](auto& b) { return pg::pg_put_edge_detection_event(b, e); });
    return none();
  }
};

struct GetEdgeDetectionEvents {
  static constexpr const char* name = "get_edge_detection_events";
  static constexpr const char* doc =
      "get_edge_detection_events($self, filter_json)\n--\n\n"
      "JSON array of the stored EdgeDetectionEvents matching the EdgeEventFilter (None: all), by tenant_id, "
      "observed_at and detection_id, at most limit (1000 when absent).";
  static constexpr Param params[] = {{"filter_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::optional<std::string_view> text = opt_text_view(a[0], "filter_json");
    check_open(s);
    // Starts as the "all events" filter, as in get_detection_events. The row limit is a field of
    // this filter, so a caller can set it in the JSON, and the store supplies the default.
    orvim::persist::args::EdgeEventFilterJson filter;
    if (text) {
      filter = decode_or_raise<orvim::persist::args::EdgeEventFilterJson>(*text, "EdgeEventFilter JSON decode: ");
    }
    const auto rows = derived_call(
        s, name, [&](auto& conn) { return sq::get_edge_detection_events(conn, filter); },
        [&](auto& b) { return pg::pg_get_edge_detection_events(b, filter); });
    return new_text(an::to_array_text(rows));
  }
};

// --- calibration bundles -----------------------------------------------------------------

Ref bundle_or_none(const std::optional<an::CalibrationBundle>& b) {
  // A missing bundle is a normal answer and not an error, so both getters return None for it;
  // store failures have already been raised by derived_call.
  if (!b) return none();
  return new_text(json::to_compact_string(an::to_value(*b)));
}

struct PutCalibrationBundle {
  static constexpr const char* name = "put_calibration_bundle";
  static constexpr const char* doc =
      "put_calibration_bundle($self, bundle_json)\n--\n\n"
      "Admit one CalibrationBundle after its hybrid signature verifies; when it is current, the previous current "
      "bundle is cleared in the same transaction. A repeat with the same canonical_bytes is a no-op. Returns None.";
  static constexpr Param params[] = {{"bundle_json", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string_view text = text_view(a[0], "bundle_json");
    check_open(s);
    const auto b = decode_or_raise<an::CalibrationBundle>(text, "CalibrationBundle JSON decode: ");
    // As with detection events, verification precedes the write, so a refused bundle cannot
    // displace the current one.
    admit_or_raise(s, name, b.canonical_bytes, b.ed25519_sig, b.ml_dsa_65_sig, b.signing_key_id);
    // Clearing the previous current bundle belongs to the store operation and its transaction, so
    // this has to stay a single call. The back-end parameter is `pgb` because `b` is the bundle
    // here and would be hidden by a parameter of that name.
    derived_call(
        s, name, [&](auto& conn) { return sq::put_calibration_bundle(conn, b); },
        [&](auto& pgb) { return pg::pg_put_calibration_bundle(pgb, b); });
    return none();
  }
};

struct GetCurrentCalibrationBundle {
  static constexpr const char* name = "get_current_calibration_bundle";
  static constexpr const char* doc =
      "get_current_calibration_bundle($self)\n--\n\n"
      "The current CalibrationBundle as JSON text, or None when no bundle is current.";
  static constexpr bool guarded = true;
  // With no `params` member, method<M>() picks the no-argument entry, which calls this with the
  // state alone.
  static Ref call(EngineState& s) {
    check_open(s);
    return bundle_or_none(derived_call(
        s, name, [&](auto& conn) { return sq::get_current_calibration_bundle(conn); },
        [&](auto& b) { return pg::pg_get_current_calibration_bundle(b); }));
  }
};

struct GetCalibrationBundleByVersion {
  static constexpr const char* name = "get_calibration_bundle_by_version";
  static constexpr const char* doc =
      "get_calibration_bundle_by_version($self, version)\n--\n\n"
      "The CalibrationBundle with that ratchet_calibration_version (a signed 32-bit int) as JSON text, or None.";
  static constexpr Param params[] = {{"version", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // The bounds make the cast below lossless: 2147483647 is the largest version let through, and
    // 2147483648 is refused before the open check. Negative versions are accepted.
    const std::int64_t v = to_int(a[0], "version", INT32_MIN, INT32_MAX);
    check_open(s);
    const auto version = static_cast<std::int32_t>(v);
    return bundle_or_none(derived_call(
        s, name, [&](auto& conn) { return sq::get_calibration_bundle_by_version(conn, version); },
        [&](auto& b) { return pg::pg_get_calibration_bundle_by_version(b, version); }));
  }
};

}  // namespace

// A method struct is reachable from Python only when it is listed here. The entries hold pointers
// to the static `name` and `doc` texts, so they stay valid when the vector grows and copies them.
void add_analytics_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<CountTraces>());
  t.push_back(method<CountOverrides>());
  t.push_back(method<CountIdentityChanges>());
  t.push_back(method<AggregateAuditChain>());
  t.push_back(method<CrossAgentDivergence>());
  t.push_back(method<TemporalDrift>());
  t.push_back(method<HashChainGaps>());
  t.push_back(method<ConscienceOverrideRates>());
  t.push_back(method<AggregateScoringFactors>());
  t.push_back(method<AggregateScoringFactorsBatch>());
  t.push_back(method<AggregateScoringFactorsStream>());
  t.push_back(method<PutDetectionEvent>());
  t.push_back(method<PutEdgeDetectionEvent>());
  t.push_back(method<GetDetectionEvents>());
  t.push_back(method<GetEdgeDetectionEvents>());
  t.push_back(method<PutCalibrationBundle>());
  t.push_back(method<GetCurrentCalibrationBundle>());
  t.push_back(method<GetCalibrationBundleByVersion>());
}

}  // namespace orvim::py::persist_mod
