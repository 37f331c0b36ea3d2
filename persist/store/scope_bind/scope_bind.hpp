// The caller read-scope clause of every corpus read, in the Postgres and the
// SQLite dialect: one predicate over the row's scope column (one of the seven
// scope words) and target column (the key a self, family or community row is
// routed to), with the caller's key ids as bind values, never in the text.
//
//   unauthenticated:  (S IN ('affiliations','species','biosphere','federation'))
//   authenticated:    (S IN (<broad>) OR (S = 'self' AND T = <identity>)
//                      OR <family part> OR <community part>)
//   group part:       empty set     (S = 'family' AND 1=0)
//                     Postgres      (S = 'family' AND T = ANY($n))   one text[] value
//                     SQLite        (S = 'family' AND T IN (?,?))    one value per member
//
// Group members bind in ascending byte order without duplicates, whatever
// order the caller's sets hold. The statement that embeds the clause numbers
// its own parameters first and passes their count as `offset`; the clause's
// placeholders follow (Postgres `$n`, SQLite `?n`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "persist/federation/read_scope.hpp"
#include "persist/store/postgres/client.hpp"

namespace orvim::persist::store::scope_bind {

enum class Dialect : std::uint8_t { Postgres, Sqlite };

// One key id, or a list bound on Postgres as one text[] parameter.
using ScopeBindValue = std::variant<std::string, std::vector<std::string>>;

struct Clause {
  std::string text;
  std::vector<ScopeBindValue> values;
};

// The clause with Postgres placeholders numbered from 1, or bare SQLite `?`.
Clause scope_clause(Dialect dialect, std::string_view scope_column, std::string_view target_column,
                    const federation::CallerScope& scope);

// One group part; `counter` is the next Postgres parameter number (read and
// advanced), `values` receives the part's bind values.
std::string group_clause(Dialect dialect, std::string_view scope_column, std::string_view target_column,
                         std::string_view kind, const std::vector<std::string>& key_ids, std::size_t& counter,
                         std::vector<ScopeBindValue>& values);

struct PostgresClause {
  std::string text;
  std::vector<postgres::PgParam> params;
};
PostgresClause postgres_scope_clause(const federation::CallerScope& scope, std::string_view scope_column,
                                     std::string_view target_column, std::size_t offset);
std::vector<postgres::PgParam> postgres_bind_values(const std::vector<ScopeBindValue>& values);

struct SqliteClause {
  std::string text;
  std::vector<std::string> params;  // one text value per placeholder, in order
};
SqliteClause sqlite_scope_clause(const federation::CallerScope& scope, std::string_view scope_column,
                                 std::string_view target_column, std::size_t offset);
std::vector<std::string> sqlite_bind_values(const std::vector<ScopeBindValue>& values);

}  // namespace orvim::persist::store::scope_bind
