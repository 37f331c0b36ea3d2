// The single-row read of the SQLite store: one statement, its parameters,
// the first result row mapped to a value, and "no row" told apart from a
// failure. Counts, sums, watermarks, a record fetched by its key and the
// existence checks before a write all go through it.
//
//   1. prepare the statement through the connection's cache;
//   2. the number of values must equal the statement's parameter count,
//      else "Wrong number of parameters passed to query. Got {}, needed {}"
//      before anything runs; value i is bound to ?i;
//   3. step once: no row is the NoRow result ("Query returned no rows"),
//      which each caller reads as it must (absent, not found, zero);
//   4. map the first row (a mapping failure is the row error);
//   5. reset the statement: later rows are never read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/statement.hpp"

namespace orvim::persist::store::sqlite {

// One parameter value: NULL, INTEGER, REAL, TEXT or BLOB.
using RowParam = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

enum class SingleRowErrorKind : std::uint8_t {
  NoRow,   // the statement returned no row
  Sqlite,  // prepare, parameter count, bind or step failed
  Row,     // the mapping refused the row
};

struct SingleRowError {
  SingleRowErrorKind kind{};
  std::string message;
  bool no_row() const { return kind == SingleRowErrorKind::NoRow; }
};

inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

// Steps 1 to 3; on success the statement stands on its first row.
Result<CachedStatement, SingleRowError> step_single_row(Connection& conn, std::string_view sql,
                                                        std::span<const RowParam> params);

// `map` takes the row (const Statement&) and returns Result<T, std::string>.
template <class T, class Map>
Result<T, SingleRowError> read_single_row(Connection& conn, std::string_view sql, std::span<const RowParam> params,
                                          Map&& map) {
  auto stmt = step_single_row(conn, sql, params);
  if (!stmt) return unexpected(std::move(stmt.error()));
  Result<T, std::string> mapped = map(static_cast<const Statement&>(**stmt));
  (*stmt)->reset();
  if (!mapped) return unexpected(SingleRowError{SingleRowErrorKind::Row, std::move(mapped.error())});
  return std::move(*mapped);
}

}  // namespace orvim::persist::store::sqlite
