// Location proofs and goals on Postgres.
//
// Location proofs are coarse cells only (resolution 7 or coarser); a subject
// has one proof per assertion time. Goals are written once, retired at most
// once and never edited: the stored row hash is the one computed at
// insertion, so re-sending a goal as first stored succeeds even after it was
// retired, while other content under the same id is a `Conflict`. The
// primary key decides a race between two writers of one new id.
#include "persist/federation/admission.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/postgres/directory_support.hpp"
#include "persist/store/postgres/rows_groups.hpp"

namespace orvim::persist::store::postgres {

namespace {

using detail::be;
using detail::checkout;
using detail::query_list;
using detail::to_micros;
using federation::FederationError;
using federation::Goal;
using federation::LocationProof;

template <class T>
using DirResult = federation::DirResult<T>;

// The finest cell a proof may name: a location is rough, never a street.
constexpr std::uint8_t kRoughestAllowedResolution = 7;

// Every goal read shares this column list, so the result keeps the shape pg_row_to_goal is given.
// The rest is pasted in as raw SQL: it may hold clauses and $n placeholders, while values travel
// separately as parameters.
std::string goal_select(std::string_view rest) {
  return std::string("SELECT ") + kPgGoalColumns + " FROM rododazaz.goals " + std::string(rest);
}

}  // namespace

// Both checks run before a session is taken, so a refused proof never reaches the database. The
// INSERT has no ON CONFLICT clause: a proof that clashes with a stored one comes back as an error
// from pg_insert_error, even if its content is identical.
DirResult<void> PostgresDirectory::put_location_proof(const LocationProof& in) {
  if (auto ok = federation::validate_location_cell_id(in.cell_id, in.cell_resolution); !ok) {
    return unexpected(ok.error());
  }
  // A higher resolution number means a smaller cell, so the bound is an upper one: 7 passes, 8 is
  // refused.
  if (in.cell_resolution > kRoughestAllowedResolution) {
    return unexpected(FederationError::invalid_argument(
        "location_proof resolution " + std::to_string(in.cell_resolution) +
        " exceeds the \u00a70.8.1 rough-only bound (" + std::to_string(kRoughestAllowedResolution) +
        ") \u2014 over-precise location is refused"));
  }
  // Work on a copy, so the caller's proof stays as it was. The times go to microseconds, the
  // precision Postgres timestamps keep, before the hash is taken; hashing the finer times would
  // give a hash that the row read back could not reproduce. Any hash the caller supplied is
  // overwritten.
  LocationProof p = in;
  to_micros(p.asserted_at);
  to_micros(p.valid_until);
  to_micros(p.withdrawn_at);
  p.persist_row_hash = p.compute_persist_row_hash();
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, "
      "valid_until, attestation_evidence, withdrawn_at, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      {PgParam::text(p.subject_key_id), PgParam::text(p.cell_id), PgParam::i64(p.cell_resolution),
       PgParam::time(p.asserted_at), PgParam::opt_time(p.valid_until),
       p.attestation_evidence ? PgParam::bytes(*p.attestation_evidence) : PgParam::null(),
       PgParam::opt_time(p.withdrawn_at), PgParam::text(p.persist_row_hash)});
  if (!n) return unexpected(detail::pg_insert_error("location_proof", n.error()));
  return {};
}

// Oldest assertion first. Withdrawn and expired proofs are listed too, since the query filters on
// the subject alone.
DirResult<std::vector<LocationProof>> PostgresDirectory::list_location_proofs_for(std::string_view subject_key_id) {
  return query_list<LocationProof>(*backend_, "list_location_proofs_for",
                                   std::string("SELECT ") + kPgLocationProofColumns +
                                       " FROM rododazaz.federation_location_proofs WHERE subject_key_id = $1 ORDER "
                                       "BY asserted_at ASC",
                                   {PgParam::text(subject_key_id)}, pg_row_to_location_proof);
}

// The insert is tried first and the stored hash is read only when the id turns out to be taken. A
// new goal therefore costs one statement, and no check made beforehand can go stale between two
// writers.
DirResult<void> PostgresDirectory::put_goal(const Goal& in) {
  Goal goal = in;
  to_micros(goal.declared_at);
  to_micros(goal.retired_at);
  // Taken after the times are brought to microseconds, because this value is both stored and
  // compared with the stored one below. A re-sent goal that differs only below a microsecond thus
  // counts as the same goal.
  const std::string hash = goal.compute_persist_row_hash();
  const std::string id = goal.goal_id.to_string();
  // The cohort id is written only for a cohort scope. For the other kinds the column is NULL, even
  // if the goal carries a cohort id.
  std::optional<std::string> cohort;
  if (goal.scope.kind == federation::GoalScope::Kind::Cohort) cohort = goal.scope.cohort_id;
  // The reference becomes one JSON object with two string members; without a reference the column
  // stays NULL rather than holding an empty object.
  std::optional<json::Value> delib;
  if (const auto& ref = goal.meta_goal_alignment.deliberation_ref) {
    json::Value o = json::Value::object();
    o.set("artifact_type", json::Value::string(ref->artifact_type));
    o.set("artifact_id", json::Value::string(ref->artifact_id));
    delib = std::move(o);
  }
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // DO NOTHING turns a taken id into zero affected rows instead of an error, so the session stays
  // usable for the hash lookup that follows. The canonical text is derived here from goal_text and
  // stored beside the original.
  auto n = (*client)->exec(
      "INSERT INTO rododazaz.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
      "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, persist_row_hash) "
      "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (goal_id) DO NOTHING",
      {PgParam::text(id), PgParam::text(goal.declared_by_key_id), PgParam::time(goal.declared_at),
       PgParam::text(goal.goal_text), PgParam::text(federation::canonicalize_goal_text(goal.goal_text)),
       PgParam::text(federation::to_string(goal.scope.kind)), PgParam::opt_text(cohort),
       PgParam::text(federation::to_string(goal.meta_goal_alignment.dimension)),
       PgParam::text(goal.meta_goal_alignment.rationale), PgParam::opt_json(delib), PgParam::opt_time(goal.retired_at),
       PgParam::text(hash)});
  if (!n) {
    // Foreign key and CHECK failures stem from the goal's own content, so they are reported as
    // invalid arguments. Other failures fall through to a backend error.
    if (n.error().is_foreign_key()) {
      return unexpected(FederationError::invalid_argument("FK constraint violated on put_goal: " + n.error().message));
    }
    if (n.error().is_check_violation()) {
      return unexpected(FederationError::invalid_argument("CHECK constraint violated on put_goal (constraint=" +
                                                          n.error().constraint.value_or("?") +
                                                          "): " + n.error().message));
    }
    return unexpected(be("insert goal", n.error()));
  }
  // One affected row means this call stored the goal. Zero means the id was already there, and the
  // hashes must tell a repeat from a conflict.
  if (n->affected() == 1) return {};
  auto prior = (*client)->query_opt("SELECT persist_row_hash FROM rododazaz.goals WHERE goal_id = $1::uuid",
                                    {PgParam::text(id)});
  if (!prior) return unexpected(be("put_goal conflict check", prior.error()));
  if (!*prior) return {};
  auto stored = (*prior)->row(0).text("persist_row_hash");
  if (!stored) return unexpected(FederationError::backend(stored.error()));
  // Equal hashes make the repeated put a success without writing. Retiring a goal leaves its
  // stored hash alone, which is why this comparison still holds afterwards.
  if (*stored == hash) return {};
  return unexpected(FederationError::conflict("goal_id " + id + " already exists with different content"));
}

// An unknown id is not an error: it gives an empty optional. The lookup is by the key that
// put_goal's conflict clause relies on, so taking the first row loses nothing. Retired goals are
// found as well.
DirResult<std::optional<Goal>> PostgresDirectory::get_goal(const federation::Uuid& goal_id) {
  auto rows = query_list<Goal>(*backend_, "get_goal", goal_select("WHERE goal_id = $1::uuid"),
                               {PgParam::text(goal_id.to_string())}, pg_row_to_goal);
  if (!rows) return unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<Goal>();
  return std::optional<Goal>(std::move(rows->front()));
}

// Filters that are set are joined with AND; unset ones add nothing, so an empty filter that
// includes retired goals lists the whole table.
DirResult<std::vector<Goal>> PostgresDirectory::list_goals(const federation::GoalsFilter& filter) {
  std::vector<std::string> conds;
  std::vector<PgParam> params;
  // This condition binds no value, so it adds to conds but not to params.
  if (!filter.include_retired) conds.emplace_back("retired_at IS NULL");
  // The placeholder number is the size of params after the push, not the number of conditions.
  // With retired goals left out and only scope_kind and cohort_id set, the clause becomes "WHERE
  // retired_at IS NULL AND scope_kind = $1 AND scope_cohort_id = $2". Column names are pasted in,
  // so they must stay literals.
  auto add = [&](const std::optional<std::string>& v, const char* column) {
    if (!v) return;
    params.push_back(PgParam::text(*v));
    conds.push_back(std::string(column) + " = $" + std::to_string(params.size()));
  };
  add(filter.declared_by_key_id, "declared_by_key_id");
  add(filter.m1_dimension, "meta_dimension");
  add(filter.scope_kind, "scope_kind");
  add(filter.cohort_id, "scope_cohort_id");
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? "WHERE " : " AND ") + conds[i];
  // The goal id breaks ties between goals declared at the same instant, which keeps the order the
  // same from call to call.
  return query_list<Goal>(*backend_, "list_goals", goal_select(where + " ORDER BY declared_at, goal_id"), params,
                          pg_row_to_goal);
}

// Sets retired_at and nothing else. The row hash must stay as put_goal stored it, or re-sending
// the original goal would turn into a conflict.
DirResult<void> PostgresDirectory::retire_goal(const federation::Uuid& goal_id, UtcTime retired_at) {
  const std::string id = goal_id.to_string();
  to_micros(retired_at);
  auto client = checkout(*backend_);
  if (!client) return unexpected(std::move(client.error()));
  // The UPDATE below touches zero rows both for an unknown id and for a goal already retired. This
  // lookup separates the two: the first is an error, the second a success.
  auto exists = (*client)->query_opt("SELECT 1 AS one FROM rododazaz.goals WHERE goal_id = $1::uuid",
                                     {PgParam::text(id)});
  if (!exists) return unexpected(be("retire_goal existence", exists.error()));
  if (!*exists) return unexpected(FederationError::invalid_argument("goal_id " + id + " does not exist"));
  // The first retirement stands; a later one changes nothing.
  auto n = (*client)->exec("UPDATE rododazaz.goals SET retired_at = $2 WHERE goal_id = $1::uuid AND retired_at IS NULL",
                           {PgParam::text(id), PgParam::time(retired_at)});
  // The affected count is deliberately not consulted: zero means an earlier retirement stands, and
  // the caller still gets success.
  if (!n) return unexpected(be("retire_goal update", n.error()));
  return {};
}

}  // namespace orvim::persist::store::postgres
