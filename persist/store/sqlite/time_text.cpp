/*
 * Converts column times through the base RFC 3339 functions, fixing the written form while parse
 * errors go to the caller.
 */
#include "persist/store/sqlite/time_text.hpp"

namespace orvim::persist::store::sqlite {

std::string format_column_time(orvim::UtcTime t) {
  return orvim::format_rfc3339(t, orvim::FracDigits::Auto, orvim::UtcSuffix::PlusZero);
}

Result<orvim::UtcTime, orvim::TimeError> parse_column_time(std::string_view text) {
  return orvim::parse_rfc3339(text);
}

}  // namespace orvim::persist::store::sqlite
