#include "persist/store/sqlite/library.hpp"

#include <sqlite3.h>

#include <mutex>

#include "persist/store/sqlite/private_files.hpp"

namespace orvim::persist::store::sqlite {

const SqliteLibrary& sqlite_library() {
  static SqliteLibrary library;
  static std::once_flag once;
  std::call_once(once, [] {
    // Must precede sqlite3_initialize(), which the registration below runs;
    // SQLite answers SQLITE_MISUSE once it is initialised.
    library.memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    library.statement_journal_in_memory =
        sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpillBytes) == SQLITE_OK;
    if (sqlite3_initialize() != SQLITE_OK) return;
    library.private_vfs = register_private_vfs();
  });
  return library;
}

}  // namespace orvim::persist::store::sqlite
