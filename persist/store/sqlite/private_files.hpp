// Keeping the store's database files private to their owner.
//
// The database holds the content master key, so neither it nor its -wal,
// -shm and -journal companions may be readable by other users.
//
//   1. Creation. The private-file VFS is the platform's default VFS with one
//      change: before SQLite opens a main database file with the create
//      flag, the file is created (when absent) with mode 0600, so it never
//      exists with a wider mode, not even for an instant. The mode is exactly
//      0600 whatever the umask, and SQLite's unix VFS sets the -wal, -shm and
//      -journal files it creates to exactly the database file's mode, so
//      they are private too. The umask is never changed: it is process-wide,
//      and other threads create files meanwhile.
//   2. Existing files keep their mode (an owner may have widened it on
//      purpose). When the database file, or a -wal or -shm file beside it,
//      grants any access to group or others, one warning is logged per
//      database file and process.
#pragma once

struct sqlite3;

namespace orvim::persist::store::sqlite {

// Registers the private-file VFS (not as the default) and returns its name
// for sqlite3_open_v2; null when registration failed. Called once, by
// `sqlite_library()`.
const char* register_private_vfs();

// Logs the warning of rule 2 for the main database of `db` when it applies
// and has not been logged for that file yet. In-memory and temporary
// databases are skipped. Thread-safe.
void warn_if_readable_by_others(sqlite3* db);

}  // namespace orvim::persist::store::sqlite
