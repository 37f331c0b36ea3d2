// Column readers shared by the trace-event and LLM-call row decoders (the
// row-error texts of columns.hpp, plus the trace tables' own forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/columns.hpp"

// Assigns `expr`'s value to `field`, or returns its row error (decoders
// #undef it after use).
#define ORVIM_ROW_TRY(field, expr)               \
  do {                                           \
    auto row_try_value_ = (expr);                \
    if (!row_try_value_) {                       \
      return unexpected(std::move(row_try_value_.error())); \
    }                                            \
    field = std::move(*row_try_value_);          \
  } while (0)

namespace orvim::persist::store::sqlite {

// The column forms of the trace tables beyond the common ones.
class TraceColumnReader : public ColumnReader {
 public:
  using ColumnReader::ColumnReader;

  Result<std::optional<std::int32_t>, std::string> opt_i32(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    const auto t = stmt().column_type(*i);
    if (t == ColumnType::null) return std::optional<std::int32_t>();
    if (t != ColumnType::integer) return unexpected(type_error(*i, name));
    const std::int64_t v = stmt().column_int64(*i);
    auto narrow = checked_narrow<std::int32_t>(v);
    if (!narrow) return unexpected("Integer " + std::to_string(v) + " out of range at index " + std::to_string(*i));
    return std::optional<std::int32_t>(*narrow);
  }
  // A required enumerated text: `parse` gives the value or none; none is a
  // conversion failure with "unknown {name}: {text}".
  template <class Parse>
  auto enumerated(std::string_view name, Parse parse) const
      -> Result<typename std::invoke_result_t<Parse, std::string_view>::value_type, std::string> {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    auto t = text_at(*i, name);
    if (!t) return unexpected(std::move(t.error()));
    auto v = parse(*t);
    if (!v) return unexpected(conversion("Text", *i, "unknown " + std::string(name) + ": " + std::string(*t)));
    return *v;
  }
  Result<std::uint32_t, std::string> attempt_index() const {
    auto i = index("attempt_index");
    if (!i) return unexpected(std::move(i.error()));
    if (stmt().column_type(*i) != ColumnType::integer) return unexpected(type_error(*i, "attempt_index"));
    const std::int64_t v = stmt().column_int64(*i);
    auto narrow = checked_narrow<std::uint32_t>(v);
    if (!narrow) return unexpected(conversion("Integer", *i, "attempt_index out of range: " + std::to_string(v)));
    return *narrow;
  }
  // The payload: one JSON document; an object is kept, anything else is {}.
  Result<json::Value, std::string> payload() const {
    auto i = index("payload");
    if (!i) return unexpected(std::move(i.error()));
    auto t = text_at(*i, "payload");
    if (!t) return unexpected(std::move(t.error()));
    auto v = json::parse(*t);
    if (!v) return unexpected(conversion("Text", *i, v.error().text()));
    if (!v->is_object()) return json::Value::object();
    return std::move(*v);
  }
  // A stored time: RFC 3339 to UTC; text that does not parse reads as now.
  Result<UtcTime, std::string> time(std::string_view name) const {
    auto t = text(name);
    if (!t) return unexpected(std::move(t.error()));
    return read_time(*t);
  }
  Result<std::optional<UtcTime>, std::string> opt_time(std::string_view name) const {
    auto t = opt_text(name);
    if (!t) return unexpected(std::move(t.error()));
    if (!*t) return std::optional<UtcTime>();
    return std::optional<UtcTime>(read_time(**t));
  }

 private:
  static UtcTime read_time(std::string_view text) {
    auto t = parse_rfc3339(text);
    return t ? *t : utc_now();
  }
};

}  // namespace orvim::persist::store::sqlite
