// Back-end selection from the DSN (compared byte for byte, case matters):
//
//   DSN                                         back end
//   postgres://…  postgresql://…                Postgres (the DSN is handed to libpq whole)
//   sqlite::memory:                             SQLite in memory
//   sqlite://:memory:   sqlite:///:memory:      SQLite in memory
//   sqlite://<path>     (so sqlite:///abs/x.db) SQLite file <path>
//   anything else, also "sqlite:/x", "SQLITE://x" and "sqlite://" with no path:
//     "unrecognized dsn scheme: {dsn} (expected `postgresql://…`, `postgres://…`,
//      `sqlite:///…`, or `sqlite::memory:`)"
//
// Whenever a DSN appears in a message, its password is replaced by "***"
// first and the result is written double-quoted with escapes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "persist/engine/engine_error.hpp"

namespace orvim::persist::engine {

enum class DsnKind : std::uint8_t { Postgres, SqliteFile, SqliteMemory };

struct Dsn {
  DsnKind kind = DsnKind::SqliteMemory;
  std::string path;  // SqliteFile: the file name handed to SQLite; Postgres: the whole DSN
};

// parse_dsn: the back end a DSN names. Refusal: InvalidArgument with the
// unrecognised-scheme text above.
Result<Dsn, EngineError> parse_dsn(std::string_view dsn);

// dsn_for_message: the DSN with its password masked, double-quoted.
std::string dsn_for_message(std::string_view dsn);

}  // namespace orvim::persist::engine
