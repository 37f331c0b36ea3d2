// What the paged directory listings of every back end share: the page size
// and cursor version checks, the literal LIKE prefix pattern, and the page's
// JSON form ({"items": [...], "next_cursor": cursor or null}, the cursor set
// only when the page is full).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "persist/federation/read_scope.hpp"
#include "persist/federation/records/listing.hpp"

namespace orvim::persist::federation {

// 1 to 10000 rows, else `InvalidArgument` "limit must be in [1, 10000], got {}".
inline Result<void, ReadError> check_page_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxPageLimit) {
    return unexpected(
        ReadError{ReadErrorKind::InvalidArgument, "limit must be in [1, 10000], got " + std::to_string(limit)});
  }
  return {};
}

// Only "v1" cursors: else `InvalidCursor` "{what} version {} unsupported; {tail}",
// the tail being "v1 only" on SQLite and "v0.5.5 ships v1" on Postgres.
inline constexpr std::string_view kCursorTailSqlite = "v1 only";
inline constexpr std::string_view kCursorTailPostgres = "v0.5.5 ships v1";
inline Result<void, ReadError> check_cursor_version(std::string_view what, const std::string& version,
                                                    std::string_view tail = kCursorTailSqlite) {
  if (version != kCursorVersionV1) {
    return unexpected(ReadError{ReadErrorKind::InvalidCursor,
                                std::string(what) + " version " + version + " unsupported; " + std::string(tail)});
  }
  return {};
}

// `prefix` as a LIKE pattern (escape character '\') that matches exactly the
// texts starting with it: '%', '_' and '\' in the prefix match themselves.
inline std::string like_prefix_pattern(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

template <class T, class CursorOf>
std::string page_json(const std::vector<T>& rows, std::int64_t limit, CursorOf cursor_of) {
  json::Value items = json::Value::array();
  for (const auto& r : rows) items.as_array().push_back(r.to_json_value());
  json::Value page = json::Value::object();
  page.set("items", std::move(items));
  if (!rows.empty() && static_cast<std::int64_t>(rows.size()) == limit) {
    page.set("next_cursor", cursor_of(rows.back()).to_json_value());
  } else {
    page.set("next_cursor", json::Value());
  }
  return json::to_compact_string(page);
}

}  // namespace orvim::persist::federation
