// Process-wide SQLite set-up, done once before the store's first connection
// opens.
//
//   1. Memory statistics off (SQLITE_CONFIG_MEMSTATUS 0). With them on, every
//      allocation of every connection takes one process-wide mutex, so
//      connections working on separate threads slow each other down (eight
//      threads together managed half the rows of one). The setting can only
//      change before SQLite initialises; when something else in the process
//      initialised it first (Python's own sqlite3 module, say), it stays on
//      and the store works as before, only slower under threads.
//   2. Statement journals stay in memory up to kStatementJournalSpillBytes
//      (SQLITE_CONFIG_STMTJRNL_SPILL; SQLite's default is 64 KiB). A
//      statement inside a transaction that may abort (every insert into
//      trace_events: its cohort-scope trigger can RAISE(ABORT)) keeps the
//      original of each page it changes in that journal. One event row
//      touches a dozen index pages, so a few rows pass 64 KiB; from then on
//      every later statement of the transaction wrote its journal through a
//      temporary file, two system calls per page, about a fifth of a batch
//      write. Set before initialisation like 1, with the same fallback.
//   3. The private-file VFS (see private_files.hpp) is registered.
//
// Threads: `sqlite_library()` may be called from any thread, any number of
// times; the set-up runs exactly once (std::call_once) and every caller sees
// its result. SQLite's configuration call is not safe against other threads
// using SQLite at that moment; the store's own threads all pass through here
// first, so only SQLite use outside the store (in the same process, before
// its first open) can meet it.
#pragma once

namespace orvim::persist::store::sqlite {

// The largest statement journal kept in memory; a bigger one (a statement
// changing thousands of pages) moves to a temporary file as before.
inline constexpr int kStatementJournalSpillBytes = 4 * 1024 * 1024;

struct SqliteLibrary {
  // Name of the VFS every store connection opens with; null when it could
  // not be registered (out of memory), in which case opens must fail rather
  // than create files with SQLite's default mode.
  const char* private_vfs = nullptr;
  // False when SQLite was already initialised by someone else.
  bool memory_statistics_off = false;
  // False likewise: statement journals then spill at SQLite's default.
  bool statement_journal_in_memory = false;
};

// Runs the set-up on first use and returns its outcome.
const SqliteLibrary& sqlite_library();

}  // namespace orvim::persist::store::sqlite
