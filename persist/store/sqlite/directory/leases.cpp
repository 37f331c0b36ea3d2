// Shared-instance leases and transport destinations on SQLite.
//
// Election: the acquire is one upsert whose WHERE clause carries the
// staleness test and whose RETURNING clause reads the row it wrote, so
// between processes sharing the file exactly one statement changes the row
// and the winner's answer is that statement's own result, not a later read
// that a takeover could already have changed. Lease times are written with
// six fractional digits and "Z", so their text order is time order.
//
// A stored time that does not parse reads as the time of reading, here as in
// every directory row, with one exception: a destination's last_seen_at then
// reads as absent, since "now" would claim a sighting nobody recorded. The
// election itself compares the stored text in SQL, so a damaged heartbeat
// text is judged by its text order, not by that read.
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::FederationError;
using federation::SharedInstanceLease;
using federation::TransportDestination;

namespace {

constexpr const char* kLeaseColumns =
    "instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";

std::string lease_time(UtcTime t) { return format_rfc3339(t, FracDigits::Micros, UtcSuffix::Z); }

// Fetch order: the two times, instance_name, owner_pid (a 32-bit read:
// "Integer {} out of range at index {}"), owner_hostname, lease_version.
Result<SharedInstanceLease, std::string> row_to_lease(const Statement& s) {
  Row r(s);
  SharedInstanceLease l;
  ROW_SET(l.acquired_at, r.time("acquired_at"));
  ROW_SET(l.last_heartbeat_at, r.time("last_heartbeat_at"));
  ROW_SET(l.instance_name, r.text("instance_name"));
  auto pid = r.integer("owner_pid");
  if (!pid) return unexpected(pid.error());
  if (!std::in_range<std::int32_t>(*pid)) {
    return unexpected("Integer " + std::to_string(*pid) + " out of range at index " +
                      std::to_string(*r.index("owner_pid")));
  }
  l.owner_pid = static_cast<std::int32_t>(*pid);
  ROW_SET(l.owner_hostname, r.text("owner_hostname"));
  ROW_SET(l.lease_version, r.integer("lease_version"));
  return l;
}

Result<TransportDestination, std::string> row_to_destination(const Statement& s) {
  Row r(s);
  TransportDestination d;
  ROW_SET(d.occurrence_key_id, r.text("occurrence_key_id"));
  ROW_SET(d.transport_kind, r.text("transport_kind"));
  ROW_SET(d.destination, r.text("destination"));
  ROW_SET(d.asserted_at, r.time("asserted_at"));
  ROW_SET(d.last_seen_at, r.opt_time_or_absent("last_seen_at"));
  return d;
}

// Runs a statement whose rows are leases (a RETURNING write or a read) and
// answers the first one, or absent.
template <class... Args>
DirResult<std::optional<SharedInstanceLease>> lease_statement(GuardedConnection& guarded, std::string_view context,
                                                              const std::string& sql, const Args&... args) {
  auto conn = guarded.lock();
  auto stmt = conn->prepare_cached(sql);
  if (!stmt) return unexpected(FederationError::backend(context, stmt.error().message));
  if (auto b = (*stmt)->bind_all(args...); !b) return unexpected(FederationError::backend(context, b.error().message));
  auto row = (*stmt)->step();
  if (!row) {
    (*stmt)->reset();
    return unexpected(FederationError::backend(context, row.error().message));
  }
  if (!*row) {
    (*stmt)->reset();
    return std::optional<SharedInstanceLease>();
  }
  auto lease = row_to_lease(**stmt);
  // Finish the statement so a RETURNING write is complete before the lock goes.
  auto rest = (*stmt)->step();
  (*stmt)->reset();
  if (!rest) return unexpected(FederationError::backend(context, rest.error().message));
  if (!lease) return unexpected(FederationError::backend(context, lease.error()));
  return std::optional<SharedInstanceLease>(std::move(*lease));
}

}  // namespace

DirResult<std::optional<SharedInstanceLease>> SqliteDirectory::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    std::optional<federation::DirDuration> stale_after) {
  const UtcTime now = utc_now();
  const UtcTime threshold = federation::lease_stale_threshold(now, stale_after);
  const std::string sql =
      std::string("INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, "
                  "last_heartbeat_at, lease_version) VALUES (?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(instance_name) DO "
                  "UPDATE SET owner_pid = excluded.owner_pid, owner_hostname = excluded.owner_hostname, acquired_at = "
                  "excluded.acquired_at, last_heartbeat_at = excluded.last_heartbeat_at, lease_version = "
                  "shared_instance_leases.lease_version + 1 WHERE shared_instance_leases.last_heartbeat_at < ?5 "
                  "RETURNING ") +
      kLeaseColumns;
  return lease_statement(*conn_, "try_acquire_shared_instance", sql, std::string(instance_name),
                         static_cast<std::int64_t>(owner_pid), std::string(owner_hostname), lease_time(now),
                         lease_time(threshold));
}

DirResult<std::optional<SharedInstanceLease>> SqliteDirectory::heartbeat_shared_instance(
    const SharedInstanceLease& lease) {
  const std::string sql = std::string(
                              "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 WHERE instance_name = ?2 AND "
                              "lease_version = ?3 AND owner_pid = ?4 RETURNING ") +
                          kLeaseColumns;
  return lease_statement(*conn_, "heartbeat_shared_instance", sql, lease_time(utc_now()), lease.instance_name,
                         lease.lease_version, static_cast<std::int64_t>(lease.owner_pid));
}

DirResult<std::optional<SharedInstanceLease>> SqliteDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) {
  const std::string sql =
      std::string("SELECT ") + kLeaseColumns + " FROM shared_instance_leases WHERE instance_name = ?1";
  return lease_statement(*conn_, "lookup_shared_instance_lease", sql, std::string(instance_name));
}

DirResult<void> SqliteDirectory::release_shared_instance_lease(const SharedInstanceLease& lease) {
  auto conn = conn_->lock();
  auto n = conn->execute(
      "DELETE FROM shared_instance_leases WHERE instance_name = ?1 AND lease_version = ?2 AND owner_pid = ?3",
      lease.instance_name, lease.lease_version, static_cast<std::int64_t>(lease.owner_pid));
  if (!n) return unexpected(FederationError::backend("release_shared_instance_lease", n.error().message));
  return {};
}

DirResult<void> SqliteDirectory::put_transport_destination(const TransportDestination& d) {
  auto conn = conn_->lock();
  auto n = conn->execute(
      "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, "
      "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(occurrence_key_id, transport_kind, destination) DO "
      "UPDATE SET asserted_at = excluded.asserted_at, last_seen_at = excluded.last_seen_at",
      d.occurrence_key_id, d.transport_kind, d.destination, format_column_time(d.asserted_at),
      opt_time_text(d.last_seen_at));
  if (!n) return unexpected(FederationError::backend("put_transport_destination", n.error().message));
  return {};
}

DirResult<std::vector<TransportDestination>> SqliteDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) {
  return collect_rows<TransportDestination>(
      *conn_, "list_transport_destinations_for",
      "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at FROM transport_destinations "
      "WHERE occurrence_key_id = ?1 ORDER BY transport_kind, destination",
      row_to_destination, std::string(occurrence_key_id));
}

DirResult<bool> SqliteDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                              std::string_view transport_kind,
                                                              std::string_view destination) {
  auto conn = conn_->lock();
  auto n = conn->execute(
      "DELETE FROM transport_destinations WHERE occurrence_key_id = ?1 AND transport_kind = ?2 AND destination = ?3",
      std::string(occurrence_key_id), std::string(transport_kind), std::string(destination));
  if (!n) return unexpected(FederationError::backend("remove_transport_destination", n.error().message));
  return *n > 0;
}

}  // namespace orvim::persist::store::sqlite::directory
