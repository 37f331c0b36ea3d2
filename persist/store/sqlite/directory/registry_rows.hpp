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

}  // namespace orvim::persist::store::sqlite::directory
