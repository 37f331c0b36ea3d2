// Families, communities, their membership revocations and group versions on
// Postgres.
//
// The rules live in one place for both back ends: community admission in
// community_admission.hpp, the roster and version semantics here as on the
// SQLite directory. A group is put once: a second put of its key fails on
// the primary key, whatever it carries (a new roster is a supersede). Roster
// appends are compare-and-set updates on the row hash read first. A
// supersede records the live row as a history version and replaces it in
// one transaction; two concurrent supersedes of one group both try to
// record the same version, and the history's primary key lets exactly one
// of them through. The replacement repeats the row hash it read, so a
// roster append committed in between fails the supersede (to be retried)
// instead of vanishing from both the live row and the history.
#include "persist/federation/community_admission.hpp"
#include "persist/federation/admission.hpp"
#include "persist/registry/cohort.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows_groups.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::now_micros;
using detail::query_list;
using detail::to_micros;
using federation::Cohort;
using federation::Community;
using federation::CommunityMember;
using federation::CommunityMembershipRevocation;
using federation::Family;
using federation::FamilyMember;
using federation::FamilyMembershipRevocation;
using federation::FederationError;
using federation::GroupVersion;

template <class T>
using DirResult = federation::DirResult<T>;

// Keeps the roster's order. An empty roster becomes an empty array, not a JSON null.
template <class Members>
json::Value members_json(const Members& members) {
  json::Value a = json::Value::array();
  for (const auto& m : members) a.as_array().push_back(m.to_json_value());
  return a;
}

json::Value strings_json(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.as_array().push_back(json::Value::string(s));
  return a;
}

// The clause is pasted in as raw SQL, so it must hold placeholders and never values. The column
// list is the one live_family_sql uses too, which lets pg_row_to_family decode both.
std::string family_select(std::string_view where) {
  return std::string("SELECT ") + kPgFamilyColumns + " FROM rododazaz.federation_families " + std::string(where);
}
std::string community_select(std::string_view where) {
  return std::string("SELECT ") + kPgCommunityColumns + " FROM rododazaz.federation_communities " +
         std::string(where);
}

// The roster containment parameter: a one-element array naming the key, so
// `members @> $1` holds for every roster with a member of that key id.
PgParam member_containment(std::string_view key_id) {
  // For key id "k1" the parameter is [{"key_id":"k1"}]. JSONB containment ignores the other fields
  // of a stored member and its place in the roster, so the match does not depend on either.
  json::Value m = json::Value::object();
  m.set("key_id", json::Value::string(std::string(key_id)));
  json::Value a = json::Value::array();
  a.as_array().push_back(std::move(m));
  return PgParam::json(a);
}

// Adds a member to a group its caller has already read. The new roster is built in memory and
// written only if the row still has the hash it had at that read. True means the member was
// written, false that there was nothing to write; a lost race is an error.
template <class Group, class Member>
DirResult<bool> append_member(PostgresBackend& backend, std::optional<Group> group, const Member& member,
                              std::string_view word, std::string_view table, std::string_view key_column,
                              std::string_view key) {
  const std::string op = "add_" + std::string(word) + "_member";
  // The optional is passed on as it is, so a group that was not found is dealt with in here. The
  // code below dereferences group and may be reached only with a prior hash in hand. On that path
  // the group carries the new roster and its new hash, and the returned value is the hash to
  // compare against.
  auto prior = federation::append_to_roster(group, member, word, key_column, key);
  if (!prior) return unexpected(std::move(prior.error()));
  // No prior hash means the roster needs no change, so no session is taken.
  if (!*prior) return false;
  const std::string prior_hash = std::move(**prior);
  auto client = checkout(backend);
  if (!client) return unexpected(std::move(client.error()));
  // The new hash is $3 and the hash read earlier is $4. Both must go into one statement: comparing
  // first and updating later would let another append slip in between and be overwritten.
  auto n = (*client)->exec("UPDATE rododazaz." + std::string(table) + " SET members = $2, persist_row_hash = $3 WHERE " +
                               std::string(key_column) + " = $1 AND persist_row_hash = $4",
                           {PgParam::text(key), PgParam::json(members_json(group->members)),
                            PgParam::text(group->persist_row_hash), PgParam::text(prior_hash)});
  if (!n) return unexpected(be(op, n.error()));
  // Zero rows means the row changed or went away since the read. The caller has to read the group
  // again before retrying, because this roster was built on the old one.
  if (n->affected() == 0) return unexpected(federation::roster_lost_update(word, key));
  return true;
}

// Shared by families and communities. Table and column names cannot be bound as parameters, so
// they are pasted in and must be literals from the caller. The record must already have its final
// times and hash. It runs on the caller's connection, so it joins whatever transaction is open
// there.
template <class Rev>
DirResult<void> insert_membership_revocation(PgConnection& c, const Rev& r, std::string_view table,
                                             std::string_view group_column, const std::string& group_key,
                                             std::string_view label) {
  auto n = c.exec("INSERT INTO rododazaz." + std::string(table) + " (" + std::string(group_column) +
                      ", removed_identity_key_id, removed_at, effective_at, reason, witness_set, persist_row_hash) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  {PgParam::text(group_key), PgParam::text(r.removed_identity_key_id), PgParam::time(r.removed_at),
                   PgParam::time(r.effective_at), PgParam::opt_text(r.reason), PgParam::json(strings_json(r.witness_set)),
                   PgParam::text(r.persist_row_hash)});
  if (!n) return unexpected(detail::pg_insert_error(label, n.error()));
  return {};
}

// The membership-change event, inside the caller's transaction; a failure
// reads as the hard-case write it is ("record_hard_case: {}").
DirResult<void> insert_event(PgConnection& c, const federation::HardCaseEvent& event) {
  // An event id already recorded leaves the first row in place and counts as success, so a repeat
  // does not abort the surrounding transaction.
  auto e = c.exec(
      "INSERT INTO rododazaz.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING",
      {PgParam::text(event.event_id), PgParam::text(event.kind), PgParam::opt_text(event.target_key_id),
       PgParam::opt_text(event.subject_key_id), PgParam::json(event.detail), PgParam::time(event.emitted_at)});
  if (!e) return unexpected(be("record_hard_case", e.error()));
  return {};
}

// The live row of a versioned group, with its version.
template <class Group>
struct LiveRow {
  // The version sits beside the group because it is a column of the live row that is read
  // separately from the decoded record.
  std::uint32_t version = 0;
  Group group;
};

// Has three outcomes: an error for a failed query or an undecodable row, an empty optional for an
// unknown key, and otherwise the group with its version. The SQL must select version and take the
// key as $1. No row lock is taken, so a caller that writes afterwards must guard against changes
// itself.
template <class Group, class Decode>
DirResult<std::optional<LiveRow<Group>>> read_live(PgConnection& c, std::string_view context, const std::string& sql,
                                                   Decode decode, std::string_view key) {
  auto row = c.query_opt(sql, {PgParam::text(key)});
  if (!row) return unexpected(be(context, row.error()));
  if (!*row) return std::optional<LiveRow<Group>>();
  const PgRow r = (*row)->row(0);
  auto v = r.i32("version");
  if (!v) return unexpected(FederationError::backend(context, v.error()));
  // Checked before the cast to unsigned, which would turn -1 into 4294967295.
  if (*v < 0) return unexpected(FederationError::backend(context, "version out of range: " + std::to_string(*v)));
  auto g = decode(r);
  if (!g) return unexpected(std::move(g.error()));
  return std::optional<LiveRow<Group>>(LiveRow<Group>{static_cast<std::uint32_t>(*v), std::move(*g)});
}

// The record's usual columns with version added in front, so one row serves both the version read
// and the family decoder.
std::string live_family_sql() {
  return std::string("SELECT version, ") + kPgFamilyColumns +
         " FROM rododazaz.federation_families WHERE family_key_id = $1";
}
std::string live_community_sql() {
  return std::string("SELECT version, ") + kPgCommunityColumns +
         " FROM rododazaz.federation_communities WHERE community_key_id = $1";
}

// Replaces a group's live row and files the old content in the history, all on one transaction.
// The order is read the live row, insert it into the history, update the live row, commit. Each
// failure returns before the commit, so the history and the live row change together or not at
// all. The result is the new live version.
template <class Group>
DirResult<std::uint32_t> supersede_row(PgConnection& c, std::string_view word, Group next,
                                       const std::optional<json::Value>& authorization, UtcTime now) {
  constexpr bool is_family = std::is_same_v<Group, Family>;
  // The key comes from the new content itself, so the snapshot decides which group is replaced. It
  // is copied out once because the two record types name the field differently.
  const std::string key = [&] {
    if constexpr (is_family) {
      return next.family_key_id;
    } else {
      return next.community_key_id;
    }
  }();
  // Microseconds first, then the hash, so that the stored hash agrees with the stored time. A hash
  // carried in by the snapshot is replaced.
  to_micros(next.founded_at);
  next.persist_row_hash = next.compute_persist_row_hash();
  // Opened before the read, on the same connection that read_live and both writes use.
  auto tx = PgTransaction::begin(c);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  const std::string read_context = "supersede read prior " + std::string(word);
  std::optional<LiveRow<Group>> live;
  // The branch is chosen at compile time, since each record type has its own SQL, its own decoder
  // and its own fields.
  if constexpr (is_family) {
    auto r = read_live<Family>(c, read_context, live_family_sql(), pg_row_to_family, key);
    if (!r) return unexpected(std::move(r.error()));
    live = std::move(*r);
  } else {
    auto r = read_live<Community>(c, read_context, live_community_sql(), pg_row_to_community, key);
    if (!r) return unexpected(std::move(r.error()));
    live = std::move(*r);
  }
  // A supersede never creates a group; the first version has to come from put_family or
  // put_community.
  if (!live) {
    return unexpected(FederationError::invalid_argument("supersede: unknown " + std::string(word) + " group " + key +
                                                        " (nothing to supersede)"));
  }
  // read_live takes the version as a signed 32-bit value, so the next number must still fit. A
  // live version of 2147483646 can move to 2147483647, but that one has no successor.
  if (live->version >= static_cast<std::uint32_t>(INT32_MAX)) {
    return unexpected(FederationError::backend(read_context, "version number exhausted"));
  }
  // Two supersedes that read the same live row both try to record its
  // version here; the history's primary key lets the first through and
  // fails the other, which rolls back whole.
  auto h = c.exec(
      "INSERT INTO rododazaz.federation_group_versions (cohort, group_key_id, version, snapshot, "
      "change_authorization, superseded_at, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {PgParam::text(word), PgParam::text(key), PgParam::i64(live->version), PgParam::json(live->group.to_json_value()),
       PgParam::opt_json(authorization), PgParam::time(now), PgParam::text(live->group.persist_row_hash)});
  // The history row holds the old content with the old hash and the old version. The authorization
  // beside it is the one for the change that ended that version, not for the one that began it.
  if (!h) return unexpected(be("insert group version", h.error()));
  // With a live version of 3, the history gains version 3 and the live row becomes version 4. The
  // sum is done in 64 bits, the width the parameter is bound with.
  const auto next_version = static_cast<std::int64_t>(live->version) + 1;
  // The lambda gives both compile-time branches one result, so the error and lost-update checks
  // below are written once.
  auto u = [&]() -> Result<PgResult, PgError> {
  if constexpr (is_family) {
    // $7 is the new hash and $9 the hash of the row read above. The UPDATE matches only while the
    // live row is still the one that was just copied into the history.
    return c.exec(
        "UPDATE rododazaz.federation_families SET family_name = $2, members = $3, founded_at = $4, "
        "consensus_protocol = $5, consensus_protocol_entrenched = $6, persist_row_hash = $7, version = $8 WHERE "
        "family_key_id = $1 AND persist_row_hash = $9",
        {PgParam::text(key), PgParam::text(next.family_name), PgParam::json(members_json(next.members)),
         PgParam::time(next.founded_at), PgParam::text(next.consensus_protocol),
         PgParam::boolean(next.consensus_protocol_entrenched), PgParam::text(next.persist_row_hash),
         PgParam::i64(next_version), PgParam::text(live->group.persist_row_hash)});
  } else {
    // Same guard as for families, with policy_blob in place of the entrenchment flag. A new
    // snapshot without a policy sets the column to NULL; the old policy is not carried over.
    return c.exec(
        "UPDATE rododazaz.federation_communities SET community_name = $2, members = $3, founded_at = $4, "
        "consensus_protocol = $5, policy_blob = $6, persist_row_hash = $7, version = $8 WHERE community_key_id = $1 "
        "AND persist_row_hash = $9",
        {PgParam::text(key), PgParam::text(next.community_name), PgParam::json(members_json(next.members)),
         PgParam::time(next.founded_at), PgParam::text(next.consensus_protocol), PgParam::opt_json(next.policy_blob),
         PgParam::text(next.persist_row_hash), PgParam::i64(next_version), PgParam::text(live->group.persist_row_hash)});
  }
  }();
  if (!u) return unexpected(be("update " + std::string(word), u.error()));
  // The live row is read without a lock: a roster append committed since
  // then changed its hash, and replacing the row by key alone would drop
  // that member without it ever entering the history.
  if (u->affected() == 0) {
    // Returning here skips the commit, so the history row inserted above does not survive either,
    // and a retry starts from a fresh read.
    return unexpected(FederationError::backend("put_group_version on " + key +
                                               " lost a concurrent update (row changed under the read); retry"));
  }
  if (auto done = tx->commit(); !done) return unexpected(be("commit", done.error()));
  return static_cast<std::uint32_t>(next_version);
}

}  // namespace

// ---------------------------------------------------------------------------
// Families

DirResult<void> PostgresDirectory::put_family(const Family& in) {
  // The protocol is checked before anything is copied or a session is taken, and its error is
  // returned unchanged.
  if (auto ok = federation::check_consensus_protocol(in.consensus_protocol); !ok) return ok;
  Family f = in;
  // The hash is computed here from the microsecond time, and whatever hash the caller put in the
  // record is ignored.
  to_micros(f.founded_at);
  f.persist_row_hash = f.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The version column is not named, so a new row starts at the table's default.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_families (family_key_id, family_name, members, founded_at, "
      "consensus_protocol, consensus_protocol_entrenched, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {PgParam::text(f.family_key_id), PgParam::text(f.family_name), PgParam::json(members_json(f.members)),
       PgParam::time(f.founded_at), PgParam::text(f.consensus_protocol),
       PgParam::boolean(f.consensus_protocol_entrenched), PgParam::text(f.persist_row_hash)});
  if (!n) return unexpected(detail::record_insert_error("family", n.error()));
  return {};
}

// An unknown key gives an empty optional, not an error. add_family_member passes that optional on,
// which leaves the unknown group to the append.
DirResult<std::optional<Family>> PostgresDirectory::lookup_family(std::string_view key) {
  auto rows = query_list<Family>(*backend_, "lookup_family", family_select("WHERE family_key_id = $1"),
                                 {PgParam::text(key)}, pg_row_to_family);
  if (!rows) return unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Family>();
  return std::optional<Family>(std::move(rows->front()));
}

// Matches the current roster only: families whose earlier versions held the member are not found
// through the history. Membership revocations are not consulted either, so a revoked member still
// in the roster is matched.
DirResult<std::vector<Family>> PostgresDirectory::list_families_for_member(std::string_view member) {
  return query_list<Family>(*backend_, "list_families_for_member",
                            family_select("WHERE members @> $1 ORDER BY family_key_id ASC"),
                            {member_containment(member)}, pg_row_to_family);
}

// The read and the write use separate checkouts with no transaction around them. What ties them
// together is the row hash that append_member compares.
DirResult<bool> PostgresDirectory::add_family_member(std::string_view key, const FamilyMember& member) {
  auto f = lookup_family(key);
  if (!f) return unexpected(std::move(f.error()));
  return append_member(*backend_, std::move(*f), member, "family", "federation_families", "family_key_id", key);
}

// ---------------------------------------------------------------------------
// Communities

DirResult<void> PostgresDirectory::put_community(const Community& in) {
  // Admission is handed this directory and runs before put_community checks out its session, so
  // nothing is held while it works. A refusal is returned unchanged and nothing is written.
  if (auto ok = federation::admit_community(*this, in); !ok) return ok;
  Community c = in;
  // Same order as in put_family: time first, then hash, so the stored pair agrees.
  to_micros(c.founded_at);
  c.persist_row_hash = c.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, policy_blob, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {PgParam::text(c.community_key_id), PgParam::text(c.community_name), PgParam::json(members_json(c.members)),
       PgParam::time(c.founded_at), PgParam::text(c.consensus_protocol), PgParam::opt_json(c.policy_blob),
       PgParam::text(c.persist_row_hash)});
  if (!n) return unexpected(detail::record_insert_error("community", n.error()));
  return {};
}

// As with families, an unknown key is an empty optional and only a failed read is an error.
DirResult<std::optional<Community>> PostgresDirectory::lookup_community(std::string_view key) {
  auto rows = query_list<Community>(*backend_, "lookup_community", community_select("WHERE community_key_id = $1"),
                                    {PgParam::text(key)}, pg_row_to_community);
  if (!rows) return unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Community>();
  return std::optional<Community>(std::move(rows->front()));
}

// Uses the same containment test as the family listing, so it too reflects the live roster and not
// the revocations.
DirResult<std::vector<Community>> PostgresDirectory::list_communities_for_member(std::string_view member) {
  return query_list<Community>(*backend_, "list_communities_for_member",
                               community_select("WHERE members @> $1 ORDER BY community_key_id ASC"),
                               {member_containment(member)}, pg_row_to_community);
}

// The hash read by this lookup is the one the append is checked against, so a roster change
// between the two steps gives an error instead of a lost member.
DirResult<bool> PostgresDirectory::add_community_member(std::string_view key, const CommunityMember& member) {
  auto c = lookup_community(key);
  if (!c) return unexpected(std::move(c.error()));
  return append_member(*backend_, std::move(*c), member, "community", "federation_communities", "community_key_id",
                       key);
}

// Works in two stages: SQL keeps the communities whose policy says "geographic", then the cell
// test runs here on each of them. A community without a policy is dropped by SQL, because the ->>
// of a NULL is NULL and the comparison does not hold.
DirResult<std::vector<Community>> PostgresDirectory::communities_containing(std::string_view cell_id) {
  auto geographic = query_list<Community>(
      *backend_, "communities_containing",
      community_select("WHERE policy_blob->>'cohort_subkind' = 'geographic' ORDER BY community_key_id ASC"), {},
      pg_row_to_community);
  if (!geographic) return unexpected(std::move(geographic.error()));
  std::vector<Community> out;
  for (auto& c : *geographic) {
    auto cell = federation::geographic_constraint_cell_id(c.policy_blob);
    // The direction matters: the queried cell must lie within the community's cell, not the other
    // way round. A community that yields no cell is skipped instead of failing the whole search.
    // The query's key order is kept.
    if (cell && federation::h3_cell_is_within(cell_id, *cell)) out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Membership revocations

DirResult<void> PostgresDirectory::put_family_membership_revocation(const FamilyMembershipRevocation& in) {
  // The times are settled first, then the hash, then the event, so the row and its event are built
  // from the same effective_at.
  FamilyMembershipRevocation r = in;
  to_micros(r.removed_at);
  to_micros(r.effective_at);
  r.persist_row_hash = r.compute_persist_row_hash();
  auto event = registry::format_membership_change_message("family_membership_change", r.family_key_id,
                                                          r.removed_identity_key_id, r.effective_at);
  constexpr std::string_view label = "family_membership_revocation";
  // The revocation row first, then its hard-case event through
  // record_hard_case on a session of its own. A failed event write is
  // returned as it is and the removal stays in force; the event's id is
  // deterministic, so recording it again later adds no second row.
  {
    // The inner block gives the session back before record_hard_case takes its own. Holding both
    // would make one call need two sessions at once.
    auto client = checkout(*backend_);
    if (!client) return unexpected(std::move(client.error()));
    if (auto ok = insert_membership_revocation(**client, r, "federation_family_membership_revocations",
                                               "family_key_id", r.family_key_id, label);
        !ok)
      return ok;
  }
  return record_hard_case(event);
}

DirResult<void> PostgresDirectory::put_community_membership_revocation(const CommunityMembershipRevocation& in) {
  // Looks at the effective time as the caller gave it, before any rounding, against the current
  // clock. This gate applies to communities; the family path has none.
  if (auto ok = federation::check_community_removal_time(in.effective_at, utc_now()); !ok) return ok;
  CommunityMembershipRevocation r = in;
  to_micros(r.removed_at);
  to_micros(r.effective_at);
  r.persist_row_hash = r.compute_persist_row_hash();
  auto event = registry::format_membership_change_message("community_membership_change", r.community_key_id,
                                                          r.removed_identity_key_id, r.effective_at);
  // insert_event binds this time directly, so it is brought to microseconds here like the times of
  // the revocation.
  to_micros(event.emitted_at);
  constexpr std::string_view label = "community_membership_revocation";
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // Unlike the family path, the revocation, its event and the epoch step share one transaction. A
  // removal that is on record has therefore also advanced the epoch.
  auto tx = PgTransaction::begin(**client);
  if (!tx) return unexpected(be("begin tx", tx.error()));
  // Goes first, so a revocation the table refuses stops the call before an event is written or the
  // epoch moves.
  if (auto ok = insert_membership_revocation(**client, r, "federation_community_membership_revocations",
                                             "community_key_id", r.community_key_id, label);
      !ok)
    return ok;
  if (auto ok = insert_event(**client, event); !ok) return ok;
  // One atomic upsert: concurrent removals in one community each advance the
  // content-key epoch by exactly one.
  auto epoch = (*client)->exec(
      "INSERT INTO rododazaz.federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ($1, 1, "
      "NOW()) ON CONFLICT (community_key_id) DO UPDATE SET epoch = rododazaz.federation_community_dek_epoch.epoch + "
      "1, rotated_at = NOW()",
      {PgParam::text(r.community_key_id)});
  // The first removal in a community stores epoch 1, the next one turns it into 2. A failure here
  // returns before the commit, so the revocation and its event are not kept.
  if (!epoch) return unexpected(be("community DEK rotation-on-removal", epoch.error()));
  if (auto c = tx->commit(); !c) return unexpected(be("commit tx", c.error()));
  return {};
}

// Ordered by the removed key, not by time. Removals whose effective time has not come yet are
// included, so a caller that cares must compare effective_at itself.
DirResult<std::vector<FamilyMembershipRevocation>> PostgresDirectory::list_family_membership_revocations_for(
    std::string_view key) {
  return query_list<FamilyMembershipRevocation>(
      *backend_, "list_family_membership_revocations_for",
      "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
      "persist_row_hash FROM rododazaz.federation_family_membership_revocations WHERE family_key_id = $1 ORDER BY "
      "removed_identity_key_id ASC",
      {PgParam::text(key)}, pg_row_to_family_membership_revocation);
}

// Same order and same lack of a time filter as the family listing.
DirResult<std::vector<CommunityMembershipRevocation>> PostgresDirectory::list_community_membership_revocations_for(
    std::string_view key) {
  return query_list<CommunityMembershipRevocation>(
      *backend_, "list_community_membership_revocations_for",
      "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
      "persist_row_hash FROM rododazaz.federation_community_membership_revocations WHERE community_key_id = $1 "
      "ORDER BY removed_identity_key_id ASC",
      {PgParam::text(key)}, pg_row_to_community_membership_revocation);
}

// ---------------------------------------------------------------------------
// Group versions

DirResult<std::uint32_t> PostgresDirectory::put_group_version(Cohort cohort, const json::Value& snapshot,
                                                              const std::optional<json::Value>& authorization) {
  // Refused before a session is taken, as there is no group row to replace for this cohort.
  if (cohort == Cohort::Self) {
    return unexpected(FederationError::invalid_argument("supersede: the `self` cohort is not versioned"));
  }
  // The instant the live version stops being live, and the session, come
  // before the new content is read.
  const UtcTime now = now_micros();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  if (cohort == Cohort::Family) {
    // Only the snapshot's shape is checked here; whether the group exists is settled in
    // supersede_row.
    auto f = Family::from_json_value(snapshot);
    if (!f) {
      return unexpected(FederationError::invalid_argument("supersede family snapshot decode: " + f.error().text()));
    }
    // The word is more than a label: it is stored as the cohort of the history row, and
    // list_group_versions searches by it. Changing it would hide the rows already written.
    return supersede_row(**client, "family", std::move(*f), authorization, now);
  }
  // Self and Family have returned by now, so whatever remains is handled as a community.
  auto c = Community::from_json_value(snapshot);
  if (!c) {
    return unexpected(FederationError::invalid_argument("supersede community snapshot decode: " + c.error().text()));
  }
  return supersede_row(**client, "community", std::move(*c), authorization, now);
}

// Joins two sources: the superseded versions from the history table and the one live row, which is
// not in the history until it is replaced. An unknown key gives an empty list. A group never
// superseded gives a single entry, its live one.
DirResult<std::vector<GroupVersion>> PostgresDirectory::list_group_versions(Cohort cohort, std::string_view key) {
  if (cohort == Cohort::Self) {
    return unexpected(FederationError::invalid_argument("list_group_versions: the `self` cohort is not versioned"));
  }
  constexpr std::string_view context = "list_group_versions";
  // Has to equal the word that put_group_version hands to supersede_row, because the history rows
  // are looked up by it.
  const std::string word(registry::cohort_word(cohort));
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto rows = (*client)->exec(
      "SELECT version, snapshot, change_authorization, superseded_at FROM rododazaz.federation_group_versions WHERE "
      "cohort = $1 AND group_key_id = $2 ORDER BY version ASC",
      {PgParam::text(word), PgParam::text(key)});
  if (!rows) return unexpected(be(context, rows.error()));
  std::vector<GroupVersion> out;
  // One unreadable row fails the whole listing, so a caller never takes a list with a gap for the
  // full history.
  for (int i = 0; i < rows->rows(); ++i) {
    const PgRow r = rows->row(i);
    auto v = r.i64("version");
    if (!v) return unexpected(FederationError::backend(context, v.error()));
    // Read as 64 bits and checked at both ends before narrowing, since the cast would wrap:
    // 4294967296 would become 0.
    if (*v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) {
      return unexpected(FederationError::backend(context, "version out of range: " + std::to_string(*v)));
    }
    auto snap = r.json("snapshot");
    if (!snap) return unexpected(FederationError::backend(context, snap.error()));
    auto auth = r.opt_json("change_authorization");
    if (!auth) return unexpected(FederationError::backend(context, auth.error()));
    auto at = r.time("superseded_at");
    if (!at) return unexpected(FederationError::backend(context, at.error()));
    GroupVersion gv;
    gv.cohort = word;
    gv.group_key_id = std::string(key);
    gv.version = static_cast<std::uint32_t>(*v);
    // The stored snapshot is the record's own object form; reading it back
    // through the record gives its members in the record's order again
    // (JSONB keeps object members in its own order).
    json::Value snapshot = std::move(*snap);
    // If the record cannot be decoded, the snapshot stays as it was read, and the version is still
    // listed.
    if (cohort == Cohort::Family) {
      if (auto f = Family::from_json_value(snapshot)) snapshot = f->to_json_value();
    } else {
      if (auto c = Community::from_json_value(snapshot)) snapshot = c->to_json_value();
    }
    gv.snapshot = std::move(snapshot);
    gv.authorization = std::move(*auth);
    gv.superseded_at = *at;
    out.push_back(std::move(gv));
  }
  // Stays empty when the group has no live row; the history is then returned alone.
  std::optional<GroupVersion> current;
  const std::string live_context = "list_group_versions live " + word;
  if (cohort == Cohort::Family) {
    auto r = read_live<Family>(**client, live_context, live_family_sql(), pg_row_to_family, key);
    if (!r) return unexpected(std::move(r.error()));
    // The live version has not been superseded, so its authorization and end time are left empty,
    // and the final true sets it apart from the history entries.
    if (*r) current = GroupVersion{word, std::string(key), (*r)->version, (*r)->group.to_json_value(), {}, {}, true};
  } else {
    auto r = read_live<Community>(**client, live_context, live_community_sql(), pg_row_to_community, key);
    if (!r) return unexpected(std::move(r.error()));
    if (*r) current = GroupVersion{word, std::string(key), (*r)->version, (*r)->group.to_json_value(), {}, {}, true};
  }
  // Added last, since a live version follows the ones it replaced.
  if (current) out.push_back(std::move(*current));
  // Puts the live entry in its place by number instead of relying on the order of the two reads.
  // The sort is stable, so with equal numbers the history entry stays ahead of the live one.
  std::stable_sort(out.begin(), out.end(),
                   [](const GroupVersion& a, const GroupVersion& b) { return a.version < b.version; });
  return out;
}

}  // namespace orvim::persist::store::postgres
