/*
 * Builds the SQL predicate that limits a read to the rows a caller may see, together with the
 * values to bind. scope_clause joins the broad scopes with a self part and two parts from
 * group_clause; these share one counter and one value list, so values stand in the order of their
 * placeholders. The postgres_ and sqlite_ entry points then convert the values for their store and
 * shift the numbering past the embedding statement's own parameters. Column names and kinds go
 * into the text as given, so they must be fixed by the calling code.
 */
#include "persist/store/scope_bind/scope_bind.hpp"

#include <algorithm>

namespace orvim::persist::store::scope_bind {

namespace {

constexpr std::string_view kBroad = "'affiliations','species','biosphere','federation'";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

std::vector<std::string> ascending_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::string group_clause(Dialect dialect, std::string_view scope_column, std::string_view target_column,
                         std::string_view kind, const std::vector<std::string>& key_ids, std::size_t& counter,
                         std::vector<ScopeBindValue>& values) {
  const auto ids = ascending_unique(key_ids);
  // An empty group adds no value and leaves the counter alone, so numbering stays without gaps:
  // with no families, the community list takes $2, right after the identity's $1.
  if (ids.empty()) return cat({"(", scope_column, " = '", kind, "' AND 1=0)"});
  std::string inner;
  if (dialect == Dialect::Sqlite) {
    std::string marks;
    for (const auto& id : ids) {
      if (!marks.empty()) marks += ',';
      marks += '?';
      values.emplace_back(id);
    }
    inner = cat({target_column, " IN (", marks, ")"});
  } else {
    // The whole list takes one number here, while the SQLite branch above writes one mark per id.
    inner = cat({target_column, " = ANY($", std::to_string(counter++), ")"});
    values.emplace_back(ids);
  }
  return cat({"(", scope_column, " = '", kind, "' AND ", inner, ")"});
}

Clause scope_clause(Dialect dialect, std::string_view scope_column, std::string_view target_column,
                    const federation::CallerScope& scope) {
  Clause c;
  if (!scope.authenticated) {
    c.text = cat({"(", scope_column, " IN (", kBroad, "))"});
    return c;
  }
  std::size_t counter = 1;
  std::string mark = "?";
  if (dialect == Dialect::Postgres) mark = "$" + std::to_string(counter++);
  c.values.emplace_back(scope.identity_key_id);
  const std::string self = cat({"(", scope_column, " = 'self' AND ", target_column, " = ", mark, ")"});
  // Family before community, as in the final text: SQLite's bare marks are matched to the values
  // by position alone, so changing one order without the other would bind ids to the wrong group.
  const std::string family =
      group_clause(dialect, scope_column, target_column, "family", scope.family_key_ids, counter, c.values);
  const std::string community =
      group_clause(dialect, scope_column, target_column, "community", scope.community_key_ids, counter, c.values);
  c.text = cat({"(", scope_column, " IN (", kBroad, ") OR ", self, " OR ", family, " OR ", community, ")"});
  return c;
}

std::vector<postgres::PgParam> postgres_bind_values(const std::vector<ScopeBindValue>& values) {
  std::vector<postgres::PgParam> out;
  for (const auto& v : values) {
    if (const auto* one = std::get_if<std::string>(&v)) {
      out.push_back(postgres::PgParam::text(*one));
    } else {
      out.push_back(postgres::PgParam::text_array(std::get<std::vector<std::string>>(v)));
    }
  }
  return out;
}

std::vector<std::string> sqlite_bind_values(const std::vector<ScopeBindValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (const auto* one = std::get_if<std::string>(&v)) {
      out.push_back(*one);
    } else {
      for (const auto& id : std::get<std::vector<std::string>>(v)) out.push_back(id);
    }
  }
  return out;
}

PostgresClause postgres_scope_clause(const federation::CallerScope& scope, std::string_view scope_column,
                                     std::string_view target_column, std::size_t offset) {
  Clause c = scope_clause(Dialect::Postgres, scope_column, target_column, scope);
  PostgresClause out{std::move(c.text), postgres_bind_values(c.values)};
  if (offset == 0) return out;
  // Renumber the builder's own placeholders ($1 to $3); key ids never enter
  // the text, so every `$digits` here is one of them.
  std::string text;
  // With offset 3, `$1` becomes `$4`. The result goes into a new string, so a number that was
  // already shifted is not read again.
  for (std::size_t i = 0; i < out.text.size(); ++i) {
    const char ch = out.text[i];
    if (ch != '$' || i + 1 >= out.text.size() || out.text[i + 1] < '0' || out.text[i + 1] > '9') {
      text += ch;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t n = 0;
    while (j < out.text.size() && out.text[j] >= '0' && out.text[j] <= '9') n = n * 10 + static_cast<std::size_t>(out.text[j++] - '0');
    text += '$';
    text += std::to_string(n + offset);
    // j stands behind the last digit; the loop's own increment brings i there.
    i = j - 1;
  }
  out.text = std::move(text);
  return out;
}

SqliteClause sqlite_scope_clause(const federation::CallerScope& scope, std::string_view scope_column,
                                 std::string_view target_column, std::size_t offset) {
  Clause c = scope_clause(Dialect::Sqlite, scope_column, target_column, scope);
  SqliteClause out{{}, sqlite_bind_values(c.values)};
  std::size_t k = 0;
  for (char ch : c.text) {
    out.text += ch;
    // With offset 2 the marks become ?3, ?4 and so on. Every `?` counts as a placeholder, so
    // column names must not contain one.
    if (ch == '?') out.text += std::to_string(++k + offset);
  }
  return out;
}

}  // namespace orvim::persist::store::scope_bind
