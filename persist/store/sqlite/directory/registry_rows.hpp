// Column reads of the registry tables (organisations, memberships, partner
// records, trust columns, goals, peers, leases): columns found by name, times
// as strict RFC 3339 text (a damaged time fails the row rather than being
// replaced), JSON documents parsed strictly, integers range-checked.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/columns.hpp"
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite::directory {

// An optional time in the one stored text form, NULL when absent.
inline std::optional<std::string> opt_time_text(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return format_column_time(*t);
}

class RegistryRow : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;
  Result<UtcTime, std::string> time(std::string_view name) const {
    auto v = text(name);
    if (!v) return unexpected(std::move(v.error()));
    auto t = parse_column_time(*v);
    if (!t) return unexpected(conversion("Text", *index(name), t.error().message));
    return *t;
  }
  Result<std::optional<UtcTime>, std::string> opt_time(std::string_view name) const {
    auto v = opt_text(name);
    if (!v) return unexpected(std::move(v.error()));
    if (!*v) return std::optional<UtcTime>();
    auto t = parse_column_time(**v);
    if (!t) return unexpected(conversion("Text", *index(name), t.error().message));
    return std::optional<UtcTime>(*t);
  }
  Result<json::Value, std::string> json_doc(std::string_view name) const {
    auto v = text(name);
    if (!v) return unexpected(std::move(v.error()));
    auto j = json::parse(*v);
    if (!j) return unexpected(conversion("Text", *index(name), j.error().text()));
    return std::move(*j);
  }
  template <class T>
  Result<T, std::string> unsigned_int(std::string_view name) const {
    auto v = integer(name);
    if (!v) return unexpected(std::move(v.error()));
    if (!std::in_range<T>(*v)) return unexpected(conversion("Integer", *index(name), "out of range"));
    return static_cast<T>(*v);
  }
};

// REG_SET(field, expr): assigns the read value or returns its error text.
#define REG_SET(field, expr)                \
  do {                                      \
    auto _v = (expr);                       \
    if (!_v) return unexpected(_v.error()); \
    field = std::move(*_v);                 \
  } while (0)

// query_rows: one statement with text parameters bound in order, every row
// through `decode`; failures are Backend "{context}: {cause}".
template <class Rec, class Decode>
federation::DirResult<std::vector<Rec>> query_rows(GuardedConnection& guarded, std::string_view context,
                                                   const std::string& sql, const std::vector<std::string>& params,
                                                   Decode decode) {
  using federation::FederationError;
  auto conn = guarded.lock();
  auto stmt = conn->prepare_cached(sql);
  if (!stmt) return unexpected(FederationError::backend(context, stmt.error().message));
  for (std::size_t i = 0; i < params.size(); ++i)
    if (auto b = (*stmt)->bind_text(static_cast<int>(i + 1), params[i]); !b)
      return unexpected(FederationError::backend(context, b.error().message));
  std::vector<Rec> out;
  while (true) {
    auto more = (*stmt)->step();
    if (!more) return unexpected(FederationError::backend(context, more.error().message));
    if (!*more) break;
    auto rec = decode(**stmt);
    if (!rec) {
      (*stmt)->reset();
      return unexpected(FederationError::backend(context, rec.error()));
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace orvim::persist::store::sqlite::directory
