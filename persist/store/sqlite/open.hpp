// Opening the store's SQLite database: connection, pragmas, migrations.
#pragma once

#include <string>

#include "base/error.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/migrations.hpp"

namespace orvim::persist::store::sqlite {

// The page cache of the store's connection, in KiB (SQLite's default is
// 2000). A trace batch of 500 event rows changes some 3 MiB of pages, and
// the grouped write of several callers' batches a multiple of that in one
// transaction: with the default cache SQLite spilled changed pages to the
// log in the middle of the transaction, wrote some of them again at the
// commit, and read evicted index pages back from the log. The cache only
// grows to what the connection uses.
inline constexpr int kStoreCacheKiB = 32 * 1024;

struct OpenedStore {
  Connection connection;
  MigrationRunReport migrations;
};

// Opens `filename` (see Connection::open; `in_memory` only chooses the error
// text), applies the four connection pragmas and the cache size above
// (its failure is a pragma failure), brings the schema up to date
// with the embedded migrations and appends the migration timing log line
// when the environment asks for it.
//
// Failures: "sqlite open: {}" / "sqlite open in-memory: {}",
// "sqlite pragmas: {}", "sqlite migrations: {}", each filled with the
// underlying text. Nothing is left open on failure.
Result<OpenedStore, OpenError> open_sqlite_store(const std::string& filename, bool in_memory);

}  // namespace orvim::persist::store::sqlite
