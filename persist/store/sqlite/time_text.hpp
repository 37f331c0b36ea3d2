// UTC times in the store's TEXT columns.
//
// Written form: RFC 3339 in UTC with the offset spelled "+00:00" and a
// fraction only when the time is not a whole second, as 3, 6 or 9 digits
// (the fewest that hold it exactly): 2026-03-01T12:00:00+00:00,
// 2026-03-01T12:00:00.250+00:00. Every writer keeps to this one form, so
// text comparison in SQL (`until < ?1`, `ORDER BY effective_at DESC`) is
// time comparison.
//
// Reading accepts any RFC 3339 offset and converts to UTC. What a stored
// time that does not parse means is the reader's choice: row decoders read
// it as the time of reading, operations that compare it report it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace orvim::persist::store::sqlite {

std::string format_column_time(orvim::UtcTime t);

Result<orvim::UtcTime, orvim::TimeError> parse_column_time(std::string_view text);

}  // namespace orvim::persist::store::sqlite
