// Shared-instance leases and transport destinations on Postgres.
//
// Election: the acquire is one upsert whose WHERE clause carries the
// staleness test and whose RETURNING clause reads the row it wrote, so among
// engines sharing the database exactly one statement changes the row and the
// winner's answer is that statement's own result, never a later read that a
// takeover could already have changed. Heartbeat and release are
// compare-and-set on (lease_version, owner_pid).
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::now_micros;
using detail::query_list;
using federation::FederationError;
using federation::SharedInstanceLease;
using federation::TransportDestination;

template <class T>
using DirResult = federation::DirResult<T>;

// The acquire, heartbeat and lookup statements share this list, so a lease comes back with the
// same columns whichever of them ran. row_to_lease finds them by name: their order here is free,
// but a renamed or dropped column makes the decode fail.
constexpr const char* kLeaseColumns =
    "instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";

// Stops at the first column that does not decode and reports that as a backend error, so a partly
// read lease never reaches the caller.
DirResult<SharedInstanceLease> row_to_lease(const PgRow& row) {
  SharedInstanceLease l;
  auto fail = [](const std::string& e) { return unexpected(FederationError::backend(e)); };
  auto name = row.text("instance_name");
  if (!name) return fail(name.error());
  auto pid = row.i32("owner_pid");
  if (!pid) return fail(pid.error());
  auto host = row.text("owner_hostname");
  if (!host) return fail(host.error());
  auto acquired = row.time("acquired_at");
  if (!acquired) return fail(acquired.error());
  auto beat = row.time("last_heartbeat_at");
  if (!beat) return fail(beat.error());
  auto version = row.i64("lease_version");
  if (!version) return fail(version.error());
  // The values are matched to the struct's fields by position. The two times share a type, so
  // swapping acquired and beat would still compile and would exchange acquisition and heartbeat.
  return SharedInstanceLease{std::move(*name), *pid, std::move(*host), *acquired, *beat, *version};
}

// Runs a statement whose rows are leases (a RETURNING write or a read) and
// answers its row, or absent.
DirResult<std::optional<SharedInstanceLease>> lease_statement(PostgresBackend& backend, std::string_view context,
                                                              const std::string& sql,
                                                              const std::vector<PgParam>& params) {
  auto client = checkout(backend);
  if (!client) return unexpected(std::move(client.error()));
  auto row = (*client)->query_opt(sql, params);
  if (!row) return unexpected(be(context, row.error()));
  // No row is a successful answer, and its meaning depends on the statement: for an acquire the
  // current lease is not stale, for a heartbeat the lease is no longer the caller's, for a lookup
  // there is no lease under that name.
  if (!*row) return std::optional<SharedInstanceLease>();
  auto lease = row_to_lease((*row)->row(0));
  if (!lease) return unexpected(std::move(lease.error()));
  return std::optional<SharedInstanceLease>(std::move(*lease));
}

// A destination row by position, in the order of the select: a value that
// does not read names its place ("decode column 3: ...").
DirResult<TransportDestination> row_to_destination(const PgRow& row) {
  auto fail = [](const std::string& e) { return unexpected(FederationError::backend(e)); };
  auto occ = row.text_at(0);
  if (!occ) return fail(occ.error());
  auto kind = row.text_at(1);
  if (!kind) return fail(kind.error());
  auto dest = row.text_at(2);
  if (!dest) return fail(dest.error());
  auto asserted = row.time_at(3);
  if (!asserted) return fail(asserted.error());
  // Only last_seen_at may be NULL and then stays absent; the four columns before it must hold a
  // value.
  auto seen = row.opt_time_at(4);
  if (!seen) return fail(seen.error());
  return TransportDestination{std::move(*occ), std::move(*kind), std::move(*dest), *asserted, *seen};
}

}  // namespace

// With no row for the name, the insert creates the lease at version 1. With a row, the update
// applies only if its heartbeat is strictly older than the threshold: at version 3, last beat
// 12:00:00 and threshold 12:00:30, the caller gets version 4, while a beat at exactly 12:00:30
// leaves the row alone and the answer is absent. The owner is not compared, so a holder that calls
// this again while its own lease is fresh also gets absent.
DirResult<std::optional<SharedInstanceLease>> PostgresDirectory::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    std::optional<federation::DirDuration> stale_after) {
  // One reading of the clock serves both the written times and the staleness threshold. It is
  // passed in as a parameter, not taken from the server, so a heartbeat written by one engine is
  // judged by the clock of another.
  const UtcTime now = now_micros();
  const UtcTime threshold = federation::lease_stale_threshold(now, stale_after);
  // $4 fills both acquired_at and last_heartbeat_at, so a new lease starts with the two equal. The
  // alias l names the stored row as opposed to EXCLUDED, the proposed one; inside DO UPDATE a bare
  // last_heartbeat_at would be ambiguous.
  return lease_statement(
      *backend_, "try_acquire_shared_instance",
      std::string("INSERT INTO rododazaz.shared_instance_leases AS l (instance_name, owner_pid, owner_hostname, "
                  "acquired_at, last_heartbeat_at, lease_version) VALUES ($1, $2, $3, $4, $4, 1) ON CONFLICT "
                  "(instance_name) DO UPDATE SET owner_pid = EXCLUDED.owner_pid, owner_hostname = "
                  "EXCLUDED.owner_hostname, acquired_at = EXCLUDED.acquired_at, last_heartbeat_at = "
                  "EXCLUDED.last_heartbeat_at, lease_version = l.lease_version + 1 WHERE l.last_heartbeat_at < $5 "
                  "RETURNING ") +
          kLeaseColumns,
      {PgParam::text(instance_name), PgParam::i64(owner_pid), PgParam::text(owner_hostname), PgParam::time(now),
       PgParam::time(threshold)});
}

// Moves only last_heartbeat_at; the version and acquired_at stay, so the lease the caller holds
// keeps matching on later beats. After a takeover from version 3 to 4, the old holder's beat with
// version 3 matches no row and answers absent. Staleness is not tested, so a late beat still
// renews a lease nobody has taken.
DirResult<std::optional<SharedInstanceLease>> PostgresDirectory::heartbeat_shared_instance(
    const SharedInstanceLease& lease) {
  return lease_statement(*backend_, "heartbeat_shared_instance",
                         std::string("UPDATE rododazaz.shared_instance_leases SET last_heartbeat_at = $1 WHERE "
                                     "instance_name = $2 AND lease_version = $3 AND owner_pid = $4 RETURNING ") +
                             kLeaseColumns,
                         {PgParam::time(now_micros()), PgParam::text(lease.instance_name),
                          PgParam::i64(lease.lease_version), PgParam::i64(lease.owner_pid)});
}

// Returns the row as stored without judging its age, so the lease found may belong to an owner
// that has stopped beating. It reserves nothing: the row can change right after the read.
DirResult<std::optional<SharedInstanceLease>> PostgresDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) {
  return lease_statement(*backend_, "lookup_shared_instance_lease",
                         std::string("SELECT ") + kLeaseColumns +
                             " FROM rododazaz.shared_instance_leases WHERE instance_name = $1",
                         {PgParam::text(instance_name)});
}

// The deleted row count is not looked at, so releasing a lease that was taken over or already
// removed succeeds and leaves a new holder's row in place. After a real release the next acquire
// inserts at version 1 again, so versions count takeovers only while the row exists.
DirResult<void> PostgresDirectory::release_shared_instance_lease(const SharedInstanceLease& lease) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec(
      "DELETE FROM rododazaz.shared_instance_leases WHERE instance_name = $1 AND lease_version = $2 AND owner_pid = $3",
      {PgParam::text(lease.instance_name), PgParam::i64(lease.lease_version), PgParam::i64(lease.owner_pid)});
  if (!n) return unexpected(be("release_shared_instance_lease", n.error()));
  return {};
}

// The key is the occurrence key, transport kind and destination together. Putting the same three
// again replaces both times, even with an older asserted_at, and an absent last_seen_at clears the
// stored one.
DirResult<void> PostgresDirectory::put_transport_destination(const TransportDestination& d) {
  // The argument is const, so the times are copied before to_micros adjusts them to the
  // microsecond precision a timestamptz column holds.
  std::optional<UtcTime> seen = d.last_seen_at;
  UtcTime asserted = d.asserted_at;
  detail::to_micros(seen);
  detail::to_micros(asserted);
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, "
      "last_seen_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (occurrence_key_id, transport_kind, destination) DO "
      "UPDATE SET asserted_at = EXCLUDED.asserted_at, last_seen_at = EXCLUDED.last_seen_at",
      {PgParam::text(d.occurrence_key_id), PgParam::text(d.transport_kind), PgParam::text(d.destination),
       PgParam::time(asserted), PgParam::opt_time(seen)});
  // An unknown occurrence key is the foreign key's refusal, a backend
  // failure as on SQLite.
  if (!n) return unexpected(be("put_transport_destination", n.error()));
  return {};
}

DirResult<std::vector<TransportDestination>> PostgresDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) {
  // The column order must stay that of row_to_destination, which reads by position. Sorting by
  // kind and then destination gives a repeatable order, since the two are unique within one
  // occurrence key.
  return query_list<TransportDestination>(
      *backend_, "list_transport_destinations_for",
      "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at FROM "
      "rododazaz.transport_destinations WHERE occurrence_key_id = $1 ORDER BY transport_kind, destination",
      {PgParam::text(occurrence_key_id)}, row_to_destination);
}

DirResult<bool> PostgresDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                                std::string_view transport_kind,
                                                                std::string_view destination) {
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec(
      "DELETE FROM rododazaz.transport_destinations WHERE occurrence_key_id = $1 AND transport_kind = $2 AND "
      "destination = $3",
      {PgParam::text(occurrence_key_id), PgParam::text(transport_kind), PgParam::text(destination)});
  if (!n) return unexpected(be("remove_transport_destination", n.error()));
  // The three conditions cover the whole conflict key of the put, so at most one row goes. False
  // means there was nothing to remove, which is not an error.
  return n->affected() > 0;
}

}  // namespace orvim::persist::store::postgres
