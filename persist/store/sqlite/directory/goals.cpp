// Goals on SQLite: written once, retired at most once, never edited. The
// stored row hash is the one computed at insertion, so re-sending a goal as
// first stored succeeds even after it was retired, while any other content
// under the same id is a conflict. The identity check and the insert run in
// one immediate transaction, so two writers of one new id cannot both pass
// the check.
#include "persist/analytics/records.hpp"
#include "persist/store/sqlite/directory/rows.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"

namespace orvim::persist::store::sqlite::directory {

using federation::FederationError;
using federation::Goal;

namespace {

// Keeps goals in one table and turns its rows back into `Goal` values. A put computes the goal's
// hash first, then compares it with any stored hash and inserts under one hold of the connection
// lock. The reads share this column list and `row_to_goal`, which stops at the first column it
// cannot decode. Retirement is the one later change to a row, and it leaves the stored hash as it
// was.
constexpr const char* kGoalColumns =
    "SELECT goal_id, declared_by_key_id, declared_at, goal_text, scope_kind, scope_cohort_id, meta_dimension, "
    "meta_rationale, meta_deliberation, retired_at FROM goals ";

// Fetch order: goal_id, declared_at, the scope, meta_dimension,
// meta_rationale, meta_deliberation, retired_at, declared_by_key_id,
// goal_text (it decides which error a row with several bad columns gives).
// The enumerated columns and the cohort id's presence are what the table's
// CHECKs keep; a row written around them fails with its own cause.
Result<Goal, std::string> row_to_goal(const Statement& s) {
  Row r(s);
  Goal g;
  auto id = r.text("goal_id");
  if (!id) return unexpected(id.error());
  auto uuid = analytics::parse_uuid(*id);
  if (!uuid) return unexpected(Row::conversion("Text", *r.index("goal_id"), uuid.error()));
  g.goal_id.bytes = uuid->bytes;
  ROW_SET(g.declared_at, r.time("declared_at"));
  auto kind = r.text("scope_kind");
  if (!kind) return unexpected(kind.error());
  auto cohort = r.opt_text("scope_cohort_id");
  if (!cohort) return unexpected(cohort.error());
  // Only the cohort kind uses the cohort id, and it must have one. For the other two kinds a
  // stored id is read but not carried into the scope.
  if (*kind == "cohort") {
    if (!*cohort) {
      return unexpected(Row::conversion("Text", *r.index("scope_cohort_id"),
                                        "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"));
    }
    g.scope = federation::GoalScope::cohort(**cohort);
  } else if (*kind == "federation") {
    g.scope = federation::GoalScope::federation();
  } else if (*kind == "single_declarer") {
    g.scope = federation::GoalScope::single_declarer();
  } else {
    return unexpected(Row::conversion("Text", *r.index("scope_kind"), "unknown scope_kind: " + *kind));
  }
  auto dim = r.text("meta_dimension");
  if (!dim) return unexpected(dim.error());
  auto d = federation::m1_dimension_from_name(*dim);
  if (!d) return unexpected(Row::conversion("Text", *r.index("meta_dimension"), "unknown meta_dimension: " + *dim));
  g.meta_goal_alignment.dimension = *d;
  ROW_SET(g.meta_goal_alignment.rationale, r.text("meta_rationale"));
  auto delib = r.opt_text("meta_deliberation");
  if (!delib) return unexpected(delib.error());
  // NULL and an empty text both mean that the goal has no deliberation reference. Any other text
  // must decode, or the whole row fails.
  if (*delib && !(*delib)->empty()) {
    auto ref = federation::DeliberationRef::deserialize_json(**delib);
    if (!ref) return unexpected(Row::conversion("Text", *r.index("meta_deliberation"), ref.error().text()));
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  ROW_SET(g.retired_at, r.opt_time("retired_at"));
  ROW_SET(g.declared_by_key_id, r.text("declared_by_key_id"));
  ROW_SET(g.goal_text, r.text("goal_text"));
  return g;
}

// Looks for the constraint's name in the error text, since SQLite words this failure as "FOREIGN
// KEY constraint failed". `put_goal` uses the answer to tell a caller's mistake from a storage
// failure.
bool is_fk_failure(const std::string& text) {
  return text.find("FOREIGN KEY") != std::string::npos || text.find("foreign key") != std::string::npos;
}

}  // namespace

DirResult<void> SqliteDirectory::put_goal(const Goal& goal) {
  const std::string hash = goal.compute_persist_row_hash();
  const std::string id = goal.goal_id.to_string();
  std::optional<std::string> cohort;
  // A cohort id is stored only for the cohort kind; every other kind writes NULL, which
  // `row_to_goal` accepts for them.
  if (goal.scope.kind == federation::GoalScope::Kind::Cohort) cohort = goal.scope.cohort_id;
  std::optional<std::string> delib;
  if (const auto& ref = goal.meta_goal_alignment.deliberation_ref) {
    json::Value o = json::Value::object();
    o.set("artifact_type", json::Value::string(ref->artifact_type));
    o.set("artifact_id", json::Value::string(ref->artifact_id));
    delib = json::to_compact_string(o);
  }
  auto conn = conn_->lock();
  // The transaction is opened with plain SQL and has no guard object, so each failure after the
  // lock goes through here to roll back before returning. The error is built by the caller first,
  // so its message is already taken when the rollback runs.
  auto fail = [&](FederationError e) -> DirResult<void> {
    conn->rollback_if_in_transaction();
    return unexpected(std::move(e));
  };
  if (auto b = conn->execute_batch("BEGIN IMMEDIATE"); !b) return fail(FederationError::backend("conflict check", b.error().message));
  {
    // The block ends the life of the borrowed statement, so it is back in the cache before the
    // insert starts.
    auto stmt = conn->prepare_cached("SELECT persist_row_hash FROM goals WHERE goal_id = ?1");
    if (!stmt) return fail(FederationError::backend("conflict check", stmt.error().message));
    if (auto b = (*stmt)->bind_all(id); !b) return fail(FederationError::backend("conflict check", b.error().message));
    auto row = (*stmt)->step();
    if (!row) return fail(FederationError::backend("conflict check", row.error().message));
    if (*row) {
      // The comparison has to come before the reset, because SQLite's column values are valid only
      // while the statement stands on its row.
      const bool same = (*stmt)->column_text(0) == hash;
      (*stmt)->reset();
      if (!same) return fail(FederationError::conflict("goal_id " + id + " already exists with different content"));
      // Nothing was written on this path. The commit just closes the transaction, and the repeated
      // put succeeds without touching the row.
      if (auto c = conn->execute_batch("COMMIT"); !c) return fail(FederationError::backend("conflict check", c.error().message));
      return {};
    }
    (*stmt)->reset();
  }
  // The arguments are bound without copying. The temporaries built here, such as the time texts,
  // live until the end of this full expression, which covers the whole call. The canonical text
  // and the hash are stored beside the goal but are not among the columns that the reads fetch.
  auto n = conn->execute(
      "INSERT INTO goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, scope_kind, "
      "scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, persist_row_hash) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      id, goal.declared_by_key_id, format_column_time(goal.declared_at), goal.goal_text,
      federation::canonicalize_goal_text(goal.goal_text), std::string(federation::to_string(goal.scope.kind)), cohort,
      std::string(federation::to_string(goal.meta_goal_alignment.dimension)), goal.meta_goal_alignment.rationale,
      delib, opt_time_text(goal.retired_at), hash);
  if (!n) {
    if (is_fk_failure(n.error().message))
      return fail(FederationError::invalid_argument("FK constraint violated on put_goal: " + n.error().message));
    return fail(FederationError::backend("insert goal", n.error().message));
  }
  if (auto c = conn->execute_batch("COMMIT"); !c) return fail(FederationError::backend("insert goal", c.error().message));
  return {};
}

// An unknown id gives an empty optional, not an error. A retired goal is returned too, with its
// `retired_at` set.
DirResult<std::optional<Goal>> SqliteDirectory::get_goal(const federation::Uuid& goal_id) {
  auto rows = query_rows<Goal>(*conn_, "get_goal", std::string(kGoalColumns) + "WHERE goal_id = ?1",
                               {goal_id.to_string()}, row_to_goal);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<Goal>();
  return std::optional<Goal>(std::move(rows->front()));
}

DirResult<std::vector<Goal>> SqliteDirectory::list_goals(const federation::GoalsFilter& filter) {
  std::vector<std::string> conds, params;
  if (!filter.include_retired) conds.emplace_back("retired_at IS NULL");
  // The placeholder number is the size of `params` after the push, so it counts bound values and
  // not conditions. With retired goals excluded and only dimension and scope kind set, the
  // conditions are "retired_at IS NULL", "meta_dimension = ?1" and "scope_kind = ?2".
  auto add = [&](const std::optional<std::string>& v, const char* column) {
    if (!v) return;
    params.push_back(*v);
    conds.push_back(std::string(column) + " = ?" + std::to_string(params.size()));
  };
  add(filter.declared_by_key_id, "declared_by_key_id");
  add(filter.m1_dimension, "meta_dimension");
  add(filter.scope_kind, "scope_kind");
  add(filter.cohort_id, "scope_cohort_id");
  std::string sql = kGoalColumns;
  for (std::size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? "WHERE " : " AND ") + conds[i];
  // The id breaks ties between goals declared at the same time, so the order is the same from call
  // to call.
  sql += " ORDER BY declared_at, goal_id";
  return query_rows<Goal>(*conn_, "list_goals", sql, params, row_to_goal);
}

// The lookup tells an unknown id, which is an invalid argument, from a goal that is already
// retired. For the latter the update matches no row, the first retirement time stays, and the call
// still succeeds because the row count is not examined.
DirResult<void> SqliteDirectory::retire_goal(const federation::Uuid& goal_id, UtcTime retired_at) {
  const std::string id = goal_id.to_string();
  auto conn = conn_->lock();
  auto stmt = conn->prepare_cached("SELECT 1 FROM goals WHERE goal_id = ?1");
  if (!stmt) return unexpected(FederationError::backend("retire_goal", stmt.error().message));
  if (auto b = (*stmt)->bind_all(id); !b) return unexpected(FederationError::backend("retire_goal", b.error().message));
  auto row = (*stmt)->step();
  if (!row) return unexpected(FederationError::backend("retire_goal", row.error().message));
  const bool exists = *row;
  (*stmt)->reset();
  if (!exists) return unexpected(FederationError::invalid_argument("goal_id " + id + " does not exist"));
  auto n = conn->execute("UPDATE goals SET retired_at = ?2 WHERE goal_id = ?1 AND retired_at IS NULL", id,
                         format_column_time(retired_at));
  if (!n) return unexpected(FederationError::backend("retire_goal", n.error().message));
  return {};
}

}  // namespace orvim::persist::store::sqlite::directory
