// The single-row read; see single_row.hpp.
#include "persist/store/sqlite/single_row.hpp"

#include <sqlite3.h>

namespace orvim::persist::store::sqlite {

// On success the statement is handed back unreset, because a reset would lose the row; the caller
// maps the row and then resets, as read_single_row does.
Result<CachedStatement, SingleRowError> step_single_row(Connection& conn, std::string_view sql,
                                                        std::span<const RowParam> params) {
  auto failed = [](std::string message) {
    return unexpected(SingleRowError{SingleRowErrorKind::Sqlite, std::move(message)});
  };
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return failed(stmt.error().message);
  const int needed = sqlite3_bind_parameter_count((*stmt)->handle());
  // SQLite treats an unbound parameter as NULL, so a short list would run and give a wrong answer
  // instead of failing. The needed count is the highest parameter index, so a lone ?3 asks for
  // three values. cmp_not_equal compares the unsigned size with the int without a sign conversion.
  if (std::cmp_not_equal(params.size(), needed)) {
    return failed("Wrong number of parameters passed to query. Got " + std::to_string(params.size()) + ", needed " +
                  std::to_string(needed));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to ?1.
    const int index = static_cast<int>(i + 1);
    auto bound = std::visit(
        [&](const auto& v) -> Result<void, SqliteError> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return (*stmt)->bind_null(index);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return (*stmt)->bind_int64(index, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return (*stmt)->bind_double(index, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return (*stmt)->bind_text(index, v);
          } else {
            // Only the byte vector reaches this branch; a new RowParam alternative needs a branch
            // of its own above.
            return (*stmt)->bind_blob(index, std::span<const std::uint8_t>(v.data(), v.size()));
          }
        },
        params[i]);
    if (!bound) return failed(bound.error().message);
  }
  auto row = (*stmt)->step();
  if (!row) return failed(row.error().message);
  if (!*row) {
    (*stmt)->reset();
    return unexpected(SingleRowError{SingleRowErrorKind::NoRow, std::string(kQueryReturnedNoRows)});
  }
  return std::move(*stmt);
}

}  // namespace orvim::persist::store::sqlite
