// Opening the store's SQLite database: connection, pragmas, migrations.
#pragma once

#include <string>

#include "base/error.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/migrations.hpp"

namespace orvim::persist::store::sqlite {

struct OpenedStore {
  Connection connection;
  MigrationRunReport migrations;
};

// Opens `filename` (see Connection::open; `in_memory` only chooses the error
// text), applies the four connection pragmas, brings the schema up to date
// with the embedded migrations and appends the migration timing log line
// when the environment asks for it.
//
// Failures: "sqlite open: {}" / "sqlite open in-memory: {}",
// "sqlite pragmas: {}", "sqlite migrations: {}", each filled with the
// underlying text. Nothing is left open on failure.
Result<OpenedStore, OpenError> open_sqlite_store(const std::string& filename, bool in_memory);

}  // namespace orvim::persist::store::sqlite
