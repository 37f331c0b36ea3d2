// Engine methods of the maintenance service: vacuum, archive of expired
// rows, audit-chain pruning (reserved), the maintain umbrella, and retention
// policies with their pass. Each returns the service's JSON text (or None).
//
// Service errors go through `service_kind_to_pyerr` with the error's kind
// code and display text: maintenance_backend raises Transient, the other
// codes Permanent, the display text ("backend: ...") as the message.
#include "persist/maintenance/backend_maintenance.hpp"
#include "persist/maintenance/maintenance.hpp"
#include "python/orvim_persist/engine_methods.hpp"
#include "python/orvim_persist/errors.hpp"

namespace orvim::py::persist_mod {
namespace {

namespace m = orvim::persist::maintenance;

// The service of the engine's back end, SQLite or Postgres by its tag.
std::unique_ptr<m::MaintenanceService> service_of(EngineState& s) {
  // A new service is made for each call and owned by the caller's frame, so no service state is
  // carried from one method call to the next. Callers run check_open first, so a closed engine is
  // reported before its back end is asked for.
  auto made = m::make_maintenance_service(s.engine.backend());
  if (!made) throw_py(service_kind_to_pyerr(made.error().code(), made.error().display()));
  return std::move(*made);
}

// Turns a service result into its plain value or a Python exception. Its argument is worked out
// first, so the exception is thrown after blocking() has returned and not from inside the work it
// runs.
template <class T>
T unwrap(m::MaintResult<T>&& r) {
  if (!r) throw_py(service_kind_to_pyerr(r.error().code(), r.error().display()));
  // A void result has no value to move out, so the return is compiled only for the other types.
  // set_retention uses unwrap just for its error check.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Bad text from the caller is a ValueError, unlike service errors, which are mapped by their kind.
// The prefix names the method and parameter, and the parser's own message follows it.
UtcTime parse_instant(const std::string& text, std::string_view prefix) {
  auto t = parse_rfc3339(text);
  if (!t) throw_py({ExcClass::ValueError, std::string(prefix) + t.error().message});
  return *t;
}

// Both a missing argument and an explicit None mean not set. Zero is a real value and is kept:
// window_seconds=0 asks for a window of 0 seconds, not for the default windows.
std::optional<std::uint64_t> to_opt_u64(PyObject* o, const char* param) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_u64(o, param);
}

// Shows the pattern the other methods here follow: check the engine, make the service, run the
// work inside blocking(), then unwrap and render. The lambda uses svc by reference, which works
// because blocking() returns its result before this frame ends.
struct MaintenanceVacuum {
  static constexpr const char* name = "maintenance_vacuum";
  static constexpr const char* doc =
      "maintenance_vacuum($self)\n--\n\nVACUUM and ANALYZE the whole database; returns the VacuumReport JSON "
      "{\"dialect\", \"elapsed_ms\"}.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    auto svc = service_of(s);
    return new_text(m::to_json(unwrap(blocking([&] { return svc->vacuum(); }))));
  }
};

struct MaintenanceArchiveExpired {
  static constexpr const char* name = "maintenance_archive_expired";
  static constexpr const char* doc =
      "maintenance_archive_expired($self, window_seconds=None)\n--\n\nDeletes expired telemetry metrics, secrets "
      "access-log entries, closed incidents and expired federation keys that nothing references (None: each "
      "module's default window; an int: that many seconds for all). Returns the ArchiveReport JSON.";
  static constexpr Param params[] = {{"window_seconds", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    // An empty window leaves each module its own default, while a number replaces all of them:
    // 604800 applies seven days to every kind of row.
    const m::ArchiveWindow window{to_opt_u64(a[0], "window_seconds")};
    check_open(s);
    auto svc = service_of(s);
    return new_text(m::to_json(unwrap(blocking([&] { return svc->archive_expired(window); }))));
  }
};

// The arguments are checked in full although nothing is pruned yet, so a wrong `before` already
// raises ValueError.
struct MaintenancePruneAuditChain {
  static constexpr const char* name = "maintenance_prune_audit_chain";
  static constexpr const char* doc =
      "maintenance_prune_audit_chain($self, tenant, before)\n--\n\nReserved: prunes nothing yet and returns the "
      "PruneReport JSON {\"entries_removed\": 0, \"new_anchor_id\": null}. `before` must be RFC 3339.";
  static constexpr Param params[] = {{"tenant", true}, {"before", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string tenant = to_text(a[0], "tenant");
    const std::string before_text = to_text(a[1], "before");
    check_open(s);
    // Parsed after check_open, so on a closed engine the caller learns of the close and not of a
    // badly written instant.
    const UtcTime before = parse_instant(before_text, "maintenance_prune_audit_chain: `before` must be RFC 3339: ");
    auto svc = service_of(s);
    return new_text(m::to_json(unwrap(blocking([&] { return svc->prune_audit_chain(tenant, before); }))));
  }
};

// Takes no window; a caller who wants other windows has to call maintenance_vacuum and
// maintenance_archive_expired separately.
struct Maintain {
  static constexpr const char* name = "maintain";
  static constexpr const char* doc =
      "maintain($self)\n--\n\nVacuum, then archive with the default windows; returns the MaintenanceReport JSON.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    auto svc = service_of(s);
    return new_text(m::to_json(unwrap(blocking([&] { return svc->maintain(); }))));
  }
};

// Only collects and converts the arguments. How the values fit together, such as trigger against
// target, is not compared here; the policy goes to the service as given. It replaces the stored
// policy as a whole, so an optional value left out on a second call is not kept from the first.
struct SetRetention {
  static constexpr const char* name = "set_retention";
  static constexpr const char* doc =
      "set_retention($self, table_name, min_keep_secs, time_column, pressure_trigger_bytes=None, "
      "pressure_target_bytes=None, interval_secs=86400)\n--\n\nStores or replaces the retention policy of "
      "table_name (`table` or `schema.table`, snake_case), dating its rows by time_column.";
  static constexpr Param params[] = {{"table_name", true},
                                     {"min_keep_secs", true},
                                     {"time_column", true},
                                     {"pressure_trigger_bytes", false},
                                     {"pressure_target_bytes", false},
                                     {"interval_secs", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string table = to_text(a[0], "table_name");
    m::RetentionPolicy p;
    p.min_keep_secs = to_u64(a[1], "min_keep_secs");
    p.time_column = to_text(a[2], "time_column");
    // When left out, the trigger stays unset instead of becoming 0, which would be a real
    // threshold.
    p.pressure_trigger_bytes = to_opt_u64(a[3], "pressure_trigger_bytes");
    p.pressure_target_bytes = to_opt_u64(a[4], "pressure_target_bytes");
    // The default of 86400 seconds, one day, is used only when the argument is left out. An
    // explicit None is not treated as missing here, unlike for the two pressure values; it goes to
    // to_u64.
    p.interval_secs = a[5] != nullptr ? to_u64(a[5], "interval_secs") : 86400;
    check_open(s);
    auto svc = service_of(s);
    unwrap(blocking([&] { return svc->set_retention(table, p); }));
    return none();
  }
};

struct GetRetention {
  static constexpr const char* name = "get_retention";
  static constexpr const char* doc =
      "get_retention($self, table_name)\n--\n\nThe RetentionPolicy JSON of table_name, or None.";
  static constexpr Param params[] = {{"table_name", true}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const std::string table = to_text(a[0], "table_name");
    check_open(s);
    auto svc = service_of(s);
    auto p = unwrap(blocking([&] { return svc->get_retention(table); }));
    // A table without a policy is a normal answer and gives None; only a failed lookup raises,
    // inside unwrap above.
    return p ? new_text(m::to_json(*p)) : none();
  }
};

// An engine without policies is no special case: the list is rendered by the same to_json call
// whatever its length.
struct ListRetention {
  static constexpr const char* name = "list_retention";
  static constexpr const char* doc =
      "list_retention($self)\n--\n\nJSON array of {\"table_name\", \"policy\"}, ordered by table_name.";
  static constexpr bool guarded = true;
  static Ref call(EngineState& s) {
    check_open(s);
    auto svc = service_of(s);
    return new_text(m::to_json(unwrap(blocking([&] { return svc->list_retention(); }))));
  }
};

// Passing `now` makes a pass repeatable. With `now` at 12:00 and min_keep_secs of 3600, the rows
// dated before 11:00 are the ones old enough to go.
struct RunRetention {
  static constexpr const char* name = "run_retention";
  static constexpr const char* doc =
      "run_retention($self, now=None)\n--\n\nOne pass over every stored policy as of `now` (RFC 3339; None: the "
      "current time): a policy sweeps when flat, or when the database is at or above its trigger, deleting rows "
      "older than now - min_keep_secs. Returns the JSON array of RetentionReport.";
  static constexpr Param params[] = {{"now", false}};
  static constexpr bool guarded = true;
  static Ref call(EngineState& s, const Args& a) {
    const auto now_text = to_opt_text(a[0], "now");
    check_open(s);
    // The clock is read once, before the pass starts, so all policies are measured against the
    // same instant however long the sweep takes.
    const UtcTime now = now_text ? parse_instant(*now_text, "run_retention: `now` must be RFC 3339: ") : utc_now();
    auto svc = service_of(s);
    return new_text(m::to_json(unwrap(blocking([&] { return svc->run_retention(now); }))));
  }
};

}  // namespace

// Adds the maintenance entries to the table the caller is building; what is already in it stays.
void add_maintenance_methods(std::vector<PyMethodDef>& t) {
  t.push_back(method<MaintenanceVacuum>());
  t.push_back(method<MaintenanceArchiveExpired>());
  t.push_back(method<MaintenancePruneAuditChain>());
  t.push_back(method<Maintain>());
  t.push_back(method<SetRetention>());
  t.push_back(method<GetRetention>());
  t.push_back(method<ListRetention>());
  t.push_back(method<RunRetention>());
}

}  // namespace orvim::py::persist_mod
