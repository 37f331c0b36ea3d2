// Families, communities, their membership revocations and group versions on
// the SQLite directory (see sqlite_directory.hpp for the frame rules).
//
// Rows are decoded through the records' own JSON readers: the row's columns
// become the record's object form (members and policy_blob parsed from
// their JSON text), so a row reads exactly as the record would from a host.
#include <algorithm>
#include <set>

#include "base/record.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/community_admission.hpp"
#include "persist/registry/cohort.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::Cohort;
using federation::Community;
using federation::CommunityMember;
using federation::CommunityMembershipRevocation;
using federation::Family;
using federation::FamilyMember;
using federation::FamilyMembershipRevocation;
using federation::FederationError;
using federation::GroupVersion;

namespace {

// Stores families and communities as rows with a JSON roster and a content hash, together with
// their membership revocations and superseded versions. Reads select fixed column lists and pass
// each row to a decoder. A roster append is a read followed by an update conditional on the hash,
// whereas a supersede copies the live row into the history table and overwrites it in one
// transaction. The connection's mutex is not recursive, so a method must let go of its lock before
// it calls another that locks.
constexpr std::string_view kFamilyColumns =
    "family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "persist_row_hash";
// Neither column list includes `version`. The queries given to `read_live` put it in front, and
// the plain lookups do without it.
constexpr std::string_view kCommunityColumns =
    "community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, persist_row_hash";

FederationError be(std::string_view context, std::string_view text) { return FederationError::backend(context, text); }

// Insert failures: a foreign-key refusal is the caller's fault.
FederationError insert_error(std::string_view label, const SqliteError& e) {
  // Other refusals, including a key id that is already taken, come back as backend errors with
  // SQLite's message.
  if (e.message.find("FOREIGN KEY") != std::string::npos) {
    return FederationError::invalid_argument("FK constraint violated on " + std::string(label) + " insert: " +
                                             e.message);
  }
  return FederationError::backend("insert " + std::string(label), e.message);
}

// Expands to two statements and leaves `var` declared in the enclosing scope, so it cannot be the
// body of an `if` without braces. `var` is the whole result, and its value is reached with `*var`.
// It returns from the function that uses it, whose error type must accept the column reader's
// error.
#define TRY_COL(var, expr)                         \
  auto var = (expr);                               \
  if (!var) return unexpected(std::move(var.error()))

// The group decoders fetch in this order (it decides which error a row
// with several bad columns gives): the JSON columns first, parsed at once,
// then the times, then the plain texts. A JSON column that does not read as
// its form is a conversion failure at that column with the reader's error.
Result<Family, std::string> row_to_family(const Statement& s) {
  Row r(s);
  Family f;
  TRY_COL(members, r.text("members"));
  auto roster = FamilyMember::list_from_json(*members);
  if (!roster) return unexpected(Row::conversion("Text", *r.index("members"), roster.error().text()));
  f.members = std::move(*roster);
  TRY_COL(founded, r.time("founded_at"));
  f.founded_at = *founded;
  TRY_COL(entrenched, r.boolean("consensus_protocol_entrenched"));
  f.consensus_protocol_entrenched = *entrenched;
  TRY_COL(key, r.text("family_key_id"));
  f.family_key_id = std::move(*key);
  TRY_COL(name, r.text("family_name"));
  f.family_name = std::move(*name);
  TRY_COL(proto, r.text("consensus_protocol"));
  f.consensus_protocol = std::move(*proto);
  // The hash is taken as stored and not computed again. `append_member` relies on this, because
  // its update matches the row only by the exact text in this column.
  TRY_COL(hash, r.text("persist_row_hash"));
  f.persist_row_hash = std::move(*hash);
  return f;
}

Result<Community, std::string> row_to_community(const Statement& s) {
  Row r(s);
  Community c;
  TRY_COL(members, r.text("members"));
  auto roster = CommunityMember::list_from_json(*members);
  if (!roster) return unexpected(Row::conversion("Text", *r.index("members"), roster.error().text()));
  c.members = std::move(*roster);
  TRY_COL(blob, r.opt_text("policy_blob"));
  // SQL NULL leaves the blob unset, which is different from a blob holding the JSON text `null`.
  // `blob_text` keeps the same distinction when writing.
  if (*blob) {
    auto v = json::parse(**blob);
    if (!v) return unexpected(Row::conversion("Text", *r.index("policy_blob"), v.error().text()));
    c.policy_blob = std::move(*v);
  }
  TRY_COL(founded, r.time("founded_at"));
  c.founded_at = *founded;
  TRY_COL(key, r.text("community_key_id"));
  c.community_key_id = std::move(*key);
  TRY_COL(name, r.text("community_name"));
  c.community_name = std::move(*name);
  TRY_COL(proto, r.text("consensus_protocol"));
  c.consensus_protocol = std::move(*proto);
  TRY_COL(hash, r.text("persist_row_hash"));
  c.persist_row_hash = std::move(*hash);
  return c;
}

// Serves both revocation tables, which differ only in the name of the group's key column. `Rev`
// and `group_column` must name the same kind of group. The witness text is fetched early but
// parsed only after `reason` has been read, so a row with both an unreadable reason and malformed
// witness JSON reports the reason.
template <class Rev>
Result<Rev, std::string> row_to_membership_revocation(const Statement& s, std::string_view group_column) {
  Row r(s);
  Rev rev;
  TRY_COL(removed_at, r.time("removed_at"));
  TRY_COL(effective_at, r.time("effective_at"));
  TRY_COL(witnesses, r.text("witness_set"));
  TRY_COL(key, r.text(group_column));
  TRY_COL(removed, r.text("removed_identity_key_id"));
  TRY_COL(reason, r.opt_text("reason"));
  // The witnesses' key ids in stored order, repeats kept.
  auto witness_set = json::read_record<std::vector<std::string>>(*witnesses);
  if (!witness_set) return unexpected(Row::conversion("Text", *r.index("witness_set"), witness_set.error().text()));
  TRY_COL(hash, r.text("persist_row_hash"));
  // Only the branch chosen for `Rev` is instantiated, so each record type needs just its own key
  // field.
  if constexpr (std::is_same_v<Rev, FamilyMembershipRevocation>) {
    rev.family_key_id = std::move(*key);
  } else {
    rev.community_key_id = std::move(*key);
  }
  rev.removed_identity_key_id = std::move(*removed);
  rev.removed_at = *removed_at;
  rev.effective_at = *effective_at;
  rev.reason = std::move(*reason);
  rev.witness_set = std::move(*witness_set);
  rev.persist_row_hash = std::move(*hash);
  return rev;
}

#undef TRY_COL

// Keeps the roster's order, and an empty roster becomes `[]`. The member listings search this text
// for a `key_id` in each element, so the members' JSON form and those queries have to change
// together.
template <class Members>
std::string members_text(const Members& members) {
  json::Array a;
  for (const auto& m : members) a.push_back(m.to_json_value());
  return json::to_compact_string(json::Value::array(std::move(a)));
}

// Order and repeats are kept, so the witness decoder gets back the list that was stored.
std::string strings_text(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.push_back(json::Value::string(s));
  return json::to_compact_string(json::Value::array(std::move(a)));
}

// An unset blob stays an empty optional, so that the column becomes NULL and not a JSON text.
std::optional<std::string> blob_text(const std::optional<json::Value>& blob) {
  if (!blob) return std::nullopt;
  return json::to_compact_string(*blob);
}

// `where` becomes part of the SQL text. Callers pass fixed clauses with numbered placeholders and
// bind the values separately, which also lets the statement cache reuse one compiled statement per
// clause.
std::string family_select(std::string_view where) {
  return "SELECT " + std::string(kFamilyColumns) + " FROM federation_families " + std::string(where);
}
std::string community_select(std::string_view where) {
  return "SELECT " + std::string(kCommunityColumns) + " FROM federation_communities " + std::string(where);
}

}  // namespace

// ---------------------------------------------------------------------------
// Families

DirResult<void> SqliteDirectory::put_family(const Family& in) {
  if (!registry::is_valid_consensus_protocol(in.consensus_protocol))
    return unexpected(FederationError::consensus_protocol_malformed(in.consensus_protocol));
  // Works on a copy so that the hash can be set from the content. A hash that came in with the
  // record is overwritten.
  Family f = in;
  f.persist_row_hash = f.compute_persist_row_hash();
  const std::string members = members_text(f.members);
  // No upsert: a family is written once, and a second put of its key id
  // fails on the primary key whatever it carries (a new roster is a
  // supersede).
  auto conn = conn_->lock();
  // `version` is not named in the insert, so a new family starts with the column's default. The
  // later numbers come from `supersede_row`.
  auto n = conn->execute(
      "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
      "consensus_protocol_entrenched, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      f.family_key_id, f.family_name, members, format_column_time(f.founded_at), f.consensus_protocol,
      static_cast<std::int64_t>(f.consensus_protocol_entrenched ? 1 : 0), f.persist_row_hash);
  if (!n) return unexpected(insert_error("family", n.error()));
  return {};
}

// An unknown key gives an empty optional. The lock is local and is released on return, which
// `add_family_member` needs before it goes on to write.
DirResult<std::optional<Family>> SqliteDirectory::lookup_family(std::string_view key) {
  auto conn = conn_->lock();
  auto rows = collect_rows<Family>(conn, "lookup_family", family_select("WHERE family_key_id = ?1"), row_to_family, key);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<Family>();
  return std::optional<Family>(std::move(rows->front()));
}

// `json_each` turns the roster into rows and EXISTS asks only whether one matches, so a family is
// listed once even if its roster names the member twice. Only the stored roster is consulted; the
// revocation table plays no part.
DirResult<std::vector<Family>> SqliteDirectory::list_families_for_member(std::string_view member) {
  auto conn = conn_->lock();
  return collect_rows<Family>(conn, "list_families_for_member",
                            family_select("WHERE EXISTS ( SELECT 1 FROM json_each(federation_families.members) WHERE "
                                          "json_extract(value, '$.key_id') = ?1 ) ORDER BY family_key_id ASC"),
                            row_to_family, member);
}

namespace {

// Appends a member to a stored roster with a compare-and-set on the row
// hash read first, so a concurrent rewrite of the roster is never lost.
template <class Group, class Member>
DirResult<bool> append_member(GuardedConnection& guarded, std::optional<Group> group, const Member& member,
                              std::string_view word, std::string_view table, std::string_view key_column,
                              std::string_view key) {
  const std::string op = "add_" + std::string(word) + "_member";
  // This works on the local `group`, whose roster and hash are what the update below writes. The
  // value returned is the hash the stored row must still have. An empty value means there is
  // nothing to write, and the caller gets false.
  auto prior = federation::append_to_roster(group, member, word, key_column, key);
  if (!prior) return unexpected(std::move(prior.error()));
  if (!*prior) return false;
  const std::string prior_hash = std::move(**prior);
  const std::string members = members_text(group->members);
  // The lock is taken only now, so the row may have changed since the caller read it. The hash
  // condition in the update is what notices that.
  auto conn = guarded.lock();
  // Suppose two callers both read a row with hash A. The first writes its roster and hash B; the
  // second still asks for A, matches no row and gets the lost-update error instead of dropping the
  // first one's member. An append leaves `version` alone and writes no history row.
  auto n = conn->execute("UPDATE " + std::string(table) + " SET members = ?2, persist_row_hash = ?3 WHERE " +
                             std::string(key_column) + " = ?1 AND persist_row_hash = ?4",
                         key, members, group->persist_row_hash, prior_hash);
  if (!n) return unexpected(be(op, n.error().message));
  // No match means that the hash has changed or the row is gone. Calling the add again reads the
  // roster afresh.
  if (*n == 0) return unexpected(federation::roster_lost_update(word, key));
  return true;
}

}  // namespace

// The read and the write take the lock separately. `append_member` locks the same mutex, so the
// lookup must have released it by then.
DirResult<bool> SqliteDirectory::add_family_member(std::string_view key, const FamilyMember& member) {
  auto f = lookup_family(key);
  if (!f) return unexpected(f.error());
  return append_member(*conn_, std::move(*f), member, "family", "federation_families", "family_key_id", key);
}

// ---------------------------------------------------------------------------
// Communities

DirResult<void> SqliteDirectory::put_community(const Community& in) {
  // Admission is handed the directory itself, so it runs before the lock is taken. A read through
  // the directory while this method held the lock would try to lock the same mutex again.
  if (auto ok = federation::admit_community(*this, in); !ok) return ok;
  Community c = in;
  c.persist_row_hash = c.compute_persist_row_hash();
  const std::string members = members_text(c.members);
  auto conn = conn_->lock();
  // The temporaries made for the times and the blob last until the call is over, as the borrowed
  // bindings require.
  auto n = conn->execute(
      "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, policy_blob, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      c.community_key_id, c.community_name, members, format_column_time(c.founded_at), c.consensus_protocol,
      blob_text(c.policy_blob), c.persist_row_hash);
  if (!n) return unexpected(insert_error("community", n.error()));
  return {};
}

DirResult<std::optional<Community>> SqliteDirectory::lookup_community(std::string_view key) {
  auto conn = conn_->lock();
  auto rows = collect_rows<Community>(conn, "lookup_community", community_select("WHERE community_key_id = ?1"),
                                    row_to_community, key);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<Community>();
  return std::optional<Community>(std::move(rows->front()));
}

// Works like the family listing: one entry per community however often the roster names the
// member, ordered by key id, with revocations not consulted.
DirResult<std::vector<Community>> SqliteDirectory::list_communities_for_member(std::string_view member) {
  auto conn = conn_->lock();
  return collect_rows<Community>(
      conn, "list_communities_for_member",
      community_select("WHERE EXISTS ( SELECT 1 FROM json_each(federation_communities.members) WHERE "
                       "json_extract(value, '$.key_id') = ?1 ) ORDER BY community_key_id ASC"),
      row_to_community, member);
}

DirResult<bool> SqliteDirectory::add_community_member(std::string_view key, const CommunityMember& member) {
  auto c = lookup_community(key);
  if (!c) return unexpected(c.error());
  return append_member(*conn_, std::move(*c), member, "community", "federation_communities", "community_key_id", key);
}

// Runs in two phases. SQL picks the communities whose policy marks them geographic, and the cell
// test then runs on the decoded copies after the lock is released, so it does not hold up other
// users of the connection. A community without a policy blob drops out in SQL, because
// `json_extract` of NULL is NULL and never equals the word.
DirResult<std::vector<Community>> SqliteDirectory::communities_containing(std::string_view cell_id) {
  std::vector<Community> geographic;
  {
    auto conn = conn_->lock();
    auto rows = collect_rows<Community>(
        conn, "communities_containing",
        community_select("WHERE json_extract(policy_blob, '$.cohort_subkind') = 'geographic' ORDER BY "
                         "community_key_id ASC"),
        row_to_community);
    if (!rows) return unexpected(rows.error());
    geographic = std::move(*rows);
  }
  std::vector<Community> out;
  for (auto& c : geographic) {
    // A geographic community without a readable cell id is left out and is not an error. Those
    // kept stay in key id order.
    auto cell = federation::geographic_constraint_cell_id(c.policy_blob);
    if (cell && federation::h3_cell_is_within(cell_id, *cell)) out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Membership revocations of families and communities

DirResult<void> SqliteDirectory::put_family_membership_revocation(const FamilyMembershipRevocation& in) {
  FamilyMembershipRevocation r = in;
  r.persist_row_hash = r.compute_persist_row_hash();
  // The event is built from the family, the removed identity and the effective time before the
  // lock is taken, so only the database write happens under it.
  const auto event =
      registry::format_membership_change_message("family_membership_change", r.family_key_id,
                                                 r.removed_identity_key_id, r.effective_at);
  // The revocation row first, then its hard-case event through
  // record_hard_case, each under its own hold of the lock. A failed event
  // write is returned as it is and the removal stays in force; the event's
  // id is deterministic, so recording it again later adds no second row.
  {
    // The block releases the lock before `record_hard_case`, which locks for itself. If the insert
    // fails, the method returns here and no event is recorded.
    auto conn = conn_->lock();
    auto n = conn->execute(
        "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, removed_at, "
        "effective_at, reason, witness_set, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        r.family_key_id, r.removed_identity_key_id, format_column_time(r.removed_at),
        format_column_time(r.effective_at), r.reason, strings_text(r.witness_set), r.persist_row_hash);
    if (!n) return unexpected(insert_error("family_membership_revocation", n.error()));
  }
  return record_hard_case(event);
}

DirResult<void> SqliteDirectory::put_community_membership_revocation(const CommunityMembershipRevocation& in) {
  // The removal time is checked against the current time first, so a refused revocation takes no
  // lock and writes nothing.
  if (auto ok = federation::check_community_removal_time(in.effective_at, utc_now()); !ok) return ok;
  CommunityMembershipRevocation r = in;
  r.persist_row_hash = r.compute_persist_row_hash();
  const auto event = registry::format_membership_change_message(
      "community_membership_change", r.community_key_id, r.removed_identity_key_id, r.effective_at);
  // Every step of the transaction reports under this one label, the event and epoch writes
  // included, so the message text is what tells them apart.
  constexpr std::string_view label = "community_membership_revocation";
  auto conn = conn_->lock();
  // The revocation, its event and the new epoch are stored together or not at all, unlike the
  // family path. Each early return below destroys `tx`, which rolls back. `tx` is declared after
  // `conn` and is therefore destroyed first, while the lock is still held; keep that order.
  auto tx = conn->begin();
  if (!tx) return unexpected(insert_error(label, tx.error()));
  auto n = conn->execute(
      "INSERT INTO federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
      "removed_at, effective_at, reason, witness_set, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      r.community_key_id, r.removed_identity_key_id, format_column_time(r.removed_at),
      format_column_time(r.effective_at), r.reason, strings_text(r.witness_set), r.persist_row_hash);
  if (!n) return unexpected(insert_error(label, n.error()));
  // An event id that is already stored changes no row and is not a failure, so the revocation and
  // the epoch step still go ahead.
  auto e = conn->execute(
      "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING",
      event.event_id, event.kind, event.target_key_id, event.subject_key_id, json::to_compact_string(event.detail),
      format_column_time(event.emitted_at));
  if (!e) return unexpected(insert_error(label, e.error()));
  // The first revocation of a community inserts epoch 1. Later ones find the row and add one, so a
  // stored 4 becomes 5. `rotated_at` is SQLite's own clock at this step, not a time from the
  // revocation.
  auto epoch = conn->execute(
      "INSERT INTO federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES (?1, 1, "
      "strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT (community_key_id) DO UPDATE SET epoch = epoch + 1, rotated_at = "
      "strftime('%Y-%m-%d %H:%M:%f', 'now')",
      r.community_key_id);
  if (!epoch) return unexpected(insert_error(label, epoch.error()));
  if (auto c = tx->commit(); !c) return unexpected(insert_error(label, c.error()));
  return {};
}

// A family without revocations, or an unknown one, gives an empty list. The lambda ties the record
// type to its key column for the shared decoder.
DirResult<std::vector<FamilyMembershipRevocation>> SqliteDirectory::list_family_membership_revocations_for(
    std::string_view key) {
  auto conn = conn_->lock();
  return collect_rows<FamilyMembershipRevocation>(
      conn, "list_family_membership_revocations_for",
      "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
      "persist_row_hash FROM federation_family_membership_revocations WHERE family_key_id = ?1 ORDER BY "
      "removed_identity_key_id ASC",
      [](const Statement& s) { return row_to_membership_revocation<FamilyMembershipRevocation>(s, "family_key_id"); },
      key);
}

DirResult<std::vector<CommunityMembershipRevocation>> SqliteDirectory::list_community_membership_revocations_for(
    std::string_view key) {
  auto conn = conn_->lock();
  return collect_rows<CommunityMembershipRevocation>(
      conn, "list_community_membership_revocations_for",
      "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
      "persist_row_hash FROM federation_community_membership_revocations WHERE community_key_id = ?1 ORDER BY "
      "removed_identity_key_id ASC",
      [](const Statement& s) {
        return row_to_membership_revocation<CommunityMembershipRevocation>(s, "community_key_id");
      },
      key);
}

// ---------------------------------------------------------------------------
// Group versions

namespace {

// The live row of a versioned group, with its version.
template <class Group>
struct LiveRow {
  // SQLite integers have 64 bits, so `read_live` checks the range before narrowing to this type.
  std::uint32_t version = 0;
  Group group;
};

// Uses the lock, and any transaction, that the caller already holds. `sql` must select `version`
// along with the decoder's columns and take the key as ?1. The result owns its data, because the
// statement is reset when its handle goes at return. A missing row gives an empty optional.
template <class Group, class Decode>
DirResult<std::optional<LiveRow<Group>>> read_live(LockedConnection& conn, std::string_view context,
                                                   const std::string& sql, Decode decode, std::string_view key) {
  auto stmt = conn->prepare_cached(sql);
  if (!stmt) return unexpected(be(context, stmt.error().message));
  if (auto b = (*stmt)->bind_all(key); !b) return unexpected(be(context, b.error().message));
  auto more = (*stmt)->step();
  if (!more) return unexpected(be(context, more.error().message));
  if (!*more) return std::optional<LiveRow<Group>>();
  ColumnReader r(**stmt);
  auto v = r.integer("version");
  if (!v) return unexpected(be(context, v.error()));
  // 4294967295 is the largest version accepted. Without this check the cast below would turn
  // 4294967296 into 0.
  if (*v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX))
    return unexpected(be(context, "version out of range: " + std::to_string(*v)));
  auto g = decode(**stmt);
  if (!g) return unexpected(be(context, g.error()));
  return std::optional<LiveRow<Group>>(LiveRow<Group>{static_cast<std::uint32_t>(*v), std::move(*g)});
}

template <class Group>
DirResult<std::uint32_t> supersede_row(GuardedConnection& guarded, std::string_view word, Group next,
                                       const std::optional<std::string>& authorization, const std::string& now_text) {
  constexpr bool is_family = std::is_same_v<Group, Family>;
  // The key comes from the new snapshot itself, so the snapshot decides which group is replaced.
  // It is copied out because the two record types name the field differently.
  const std::string key = [&] {
    if constexpr (is_family) {
      return next.family_key_id;
    } else {
      return next.community_key_id;
    }
  }();
  // The hash is computed from the new content, replacing one that the snapshot may have carried.
  next.persist_row_hash = next.compute_persist_row_hash();
  const std::string members = members_text(next.members);
  const std::string context = "supersede " + std::string(word);
  auto fail = [&](const SqliteError& e) { return FederationError::backend(context, e.message); };
  auto conn = guarded.lock();
  // The transaction is deferred, so it starts as a reader and asks for the write lock at the
  // history insert. In WAL mode SQLite refuses that step with a busy error if another connection
  // has committed since the read, so the version read below cannot be out of date when it is
  // written. An early return destroys the guard and rolls back.
  auto tx = conn->begin();
  if (!tx) return unexpected(fail(tx.error()));
  std::optional<LiveRow<Group>> live;
  if constexpr (is_family) {
    auto r = read_live<Family>(conn, context, "SELECT version, " + std::string(kFamilyColumns) +
                                                  " FROM federation_families WHERE family_key_id = ?1",
                               row_to_family, key);
    if (!r) return unexpected(r.error());
    live = std::move(*r);
  } else {
    auto r = read_live<Community>(conn, context, "SELECT version, " + std::string(kCommunityColumns) +
                                                     " FROM federation_communities WHERE community_key_id = ?1",
                                  row_to_community, key);
    if (!r) return unexpected(r.error());
    live = std::move(*r);
  }
  // A supersede never creates a group; the first version has to come from a put.
  if (!live) {
    return unexpected(FederationError::invalid_argument("supersede: unknown " + std::string(word) +
                                                        " group (nothing to supersede)"));
  }
  // One more step would give a number that `read_live` rejects as out of range, leaving the group
  // unreadable.
  if (live->version == UINT32_MAX) return unexpected(FederationError::backend(context, "version number exhausted"));
  // Saves the outgoing state under its own version and hash, together with the authorization of
  // the change that replaces it. If the live row is at version 3, this writes history row 3, the
  // update below makes the live row version 4, and the method returns 4. This must come before the
  // commit that makes the new content visible, or a version would be lost.
  auto h = conn->execute(
      "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, change_authorization, "
      "superseded_at, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      word, key, static_cast<std::int64_t>(live->version), live->group.write_json(), authorization, now_text,
      live->group.persist_row_hash);
  if (!h) return unexpected(fail(h.error()));
  const auto next_version = static_cast<std::int64_t>(live->version) + 1;
  // The zero is only a starting value, since one of the two branches assigns the real result.
  Result<std::int64_t, SqliteError> u = 0;
  if constexpr (is_family) {
    // The key alone selects the row. No hash condition is needed as in `append_member`, because
    // the read and this write share one transaction.
    u = conn->execute(
        "UPDATE federation_families SET family_name = ?2, members = ?3, founded_at = ?4, consensus_protocol = ?5, "
        "consensus_protocol_entrenched = ?6, persist_row_hash = ?7, version = ?8 WHERE family_key_id = ?1",
        key, next.family_name, members, format_column_time(next.founded_at), next.consensus_protocol,
        static_cast<std::int64_t>(next.consensus_protocol_entrenched ? 1 : 0), next.persist_row_hash, next_version);
  } else {
    u = conn->execute(
        "UPDATE federation_communities SET community_name = ?2, members = ?3, founded_at = ?4, consensus_protocol = "
        "?5, policy_blob = ?6, persist_row_hash = ?7, version = ?8 WHERE community_key_id = ?1",
        key, next.community_name, members, format_column_time(next.founded_at), next.consensus_protocol,
        blob_text(next.policy_blob), next.persist_row_hash, next_version);
  }
  if (!u) return unexpected(fail(u.error()));
  // History row and live row take effect together here. If the commit fails it rolls back, and the
  // group keeps its old version with no trace in the history.
  if (auto c = tx->commit(); !c) return unexpected(fail(c.error()));
  return static_cast<std::uint32_t>(next_version);
}

}  // namespace

DirResult<std::uint32_t> SqliteDirectory::put_group_version(Cohort cohort, const json::Value& snapshot,
                                                            const std::optional<json::Value>& authorization) {
  // Taken once, before the lock, and stored as the time at which the outgoing version was
  // superseded.
  const std::string now_text = format_column_time(utc_now());
  std::optional<std::string> auth;
  if (authorization) auth = json::to_compact_string(*authorization);
  switch (cohort) {
    case Cohort::Self:
      return unexpected(FederationError::invalid_argument(
          "supersede: the `self` cohort is not versioned (manage occurrences via put_identity_occurrence / "
          "put_identity_occurrence_revocation)"));
    case Cohort::Family: {
      // The snapshot is decoded before any lock or transaction, so malformed input is the caller's
      // error and never reaches the database.
      auto f = Family::from_json_value(snapshot);
      if (!f) return unexpected(FederationError::invalid_argument("supersede family snapshot decode: " + f.error().text()));
      return supersede_row(*conn_, "family", std::move(*f), auth, now_text);
    }
    case Cohort::Community: {
      auto c = Community::from_json_value(snapshot);
      if (!c) {
        return unexpected(
            FederationError::invalid_argument("supersede community snapshot decode: " + c.error().text()));
      }
      return supersede_row(*conn_, "community", std::move(*c), auth, now_text);
    }
  }
  return std::uint32_t{0};
}

DirResult<std::vector<GroupVersion>> SqliteDirectory::list_group_versions(Cohort cohort, std::string_view key) {
  if (cohort == Cohort::Self)
    return unexpected(FederationError::invalid_argument("list_group_versions: the `self` cohort is not versioned"));
  constexpr std::string_view context = "list_group_versions";
  // History rows are matched by this word, so it must equal the literal that `put_group_version`
  // hands to `supersede_row` for the same cohort.
  const std::string word(registry::cohort_word(cohort));
  // One hold of the lock covers both the history and the live row. If it were released between
  // them, a supersede of version 3 could slip in after the history was read as 1 and 2; the live
  // row would then be 4 and version 3 would be missing from the list.
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached(
      "SELECT version, snapshot, change_authorization, superseded_at FROM federation_group_versions WHERE cohort = "
      "?1 AND group_key_id = ?2 ORDER BY version ASC");
  if (!stmt) return unexpected(be(context, stmt.error().message));
  if (auto b = (*stmt)->bind_all(word, key); !b) return unexpected(be(context, b.error().message));
  std::vector<GroupVersion> out;
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(be(context, more.error().message));
    if (!*more) break;
    Row r(**stmt);
    auto v = r.integer("version");
    if (!v) return unexpected(be(context, v.error()));
    // A version outside the range fails the whole call, because the entry could not be placed in
    // the chain.
    if (*v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX))
      return unexpected(be(context, "version out of range: " + std::to_string(*v)));
    GroupVersion gv;
    gv.cohort = word;
    gv.group_key_id = std::string(key);
    gv.version = static_cast<std::uint32_t>(*v);
    auto snap = r.json_strict("snapshot");
    // A snapshot that cannot be read is replaced by a default JSON value and the version is still
    // listed.
    gv.snapshot = snap ? std::move(*snap) : json::Value();
    // The authorization stays unset both when the column is NULL and when its text does not parse,
    // so a caller cannot tell the two apart.
    if (auto a = r.opt_text("change_authorization"); a && *a) {
      if (auto parsed = json::parse(**a)) gv.authorization = std::move(*parsed);
    }
    auto at = r.text("superseded_at");
    // A history row whose time cannot be read is still listed, stamped now,
    // so one damaged row does not hide the group's whole chain.
    UtcTime when = utc_now();
    if (at) {
      if (auto parsed = parse_rfc3339(*at)) when = *parsed;
    }
    gv.superseded_at = when;
    out.push_back(std::move(gv));
  }
  std::optional<GroupVersion> current;
  if (cohort == Cohort::Family) {
    auto r = read_live<Family>(conn, context, "SELECT version, " + std::string(kFamilyColumns) +
                                                   " FROM federation_families WHERE family_key_id = ?1",
                               row_to_family, key);
    if (!r) return unexpected(r.error());
    // The live row has not been superseded, so its authorization and superseded time are left
    // empty, and the final flag marks it as the current one.
    if (*r) current = GroupVersion{word, std::string(key), (*r)->version, (*r)->group.to_json_value(), {}, {}, true};
  } else {
    auto r = read_live<Community>(conn, context, "SELECT version, " + std::string(kCommunityColumns) +
                                                      " FROM federation_communities WHERE community_key_id = ?1",
                                  row_to_community, key);
    if (!r) return unexpected(r.error());
    if (*r) current = GroupVersion{word, std::string(key), (*r)->version, (*r)->group.to_json_value(), {}, {}, true};
  }
  // A key with neither history nor a live row gives an empty list, not an error.
  if (current) out.push_back(std::move(*current));
  // The history is already in version order and the live row comes last. Stability matters if the
  // two share a number: the live entry then stays after the history entry.
  std::stable_sort(out.begin(), out.end(), [](const GroupVersion& a, const GroupVersion& b) {
    return a.version < b.version;
  });
  return out;
}

}  // namespace orvim::persist::store::sqlite::directory
