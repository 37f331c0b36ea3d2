#include "persist/store/sqlite/error.hpp"

#include <sqlite3.h>

#include <cerrno>

#include "base/disk_full.hpp"

namespace orvim::persist::store::sqlite {

bool SqliteError::is_constraint() const { return primary_code() == SQLITE_CONSTRAINT; }

bool SqliteError::is_foreign_key() const {
  return code == SQLITE_CONSTRAINT_FOREIGNKEY || message.find("FOREIGN KEY") != std::string::npos;
}

bool SqliteError::is_busy() const {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

SqliteError last_sqlite_error(sqlite3* db, const char* text) {
  // Read first: building the message may touch errno.
  const int os_error = errno;
  SqliteError e{sqlite3_extended_errcode(db), text != nullptr ? text : sqlite3_errmsg(db)};
  // SQLite records the system error of a failed statement only on some
  // paths (sqlite3_system_errno stays 0 for a failed write to the log), so
  // the error the failed system call left in errno counts too: this runs
  // right after the failed call, and successful calls never clear errno.
  const bool enospc = sqlite3_system_errno(db) == ENOSPC || os_error == ENOSPC;
  if ((e.code & 0xff) == SQLITE_IOERR && enospc && !names_disk_full(e.message))
    e.message.append(": ").append(kDiskFullCause);
  return e;
}

std::string with_context(std::string_view context, const SqliteError& error) {
  std::string out;
  out.reserve(context.size() + 2 + error.message.size());
  out.append(context).append(": ").append(error.message);
  return out;
}

InsertFailure classify_insert_failure(std::string_view record_kind, const SqliteError& error) {
  InsertFailure out;
  // The text test is the rule: SQLite's message is what tells a foreign-key
  // violation apart when the code was lost on the way (a deferred check).
  if (error.message.find("FOREIGN KEY") != std::string::npos) {
    out.invalid_argument = true;
    out.message.append("FK constraint violated on ").append(record_kind).append(" insert: ");
  } else {
    out.message.append("insert ").append(record_kind).append(": ");
  }
  out.message.append(error.message);
  return out;
}

std::string_view kind_code(OpenErrorKind kind) {
  switch (kind) {
    case OpenErrorKind::open:
    case OpenErrorKind::open_in_memory:
    case OpenErrorKind::pragmas:
      return "store_backend";
    case OpenErrorKind::migrations:
      return "store_migration";
  }
  return "store_backend";
}

OpenError make_open_error(OpenErrorKind kind, std::string_view detail) {
  std::string_view prefix;
  switch (kind) {
    case OpenErrorKind::open: prefix = "sqlite open: "; break;
    case OpenErrorKind::open_in_memory: prefix = "sqlite open in-memory: "; break;
    case OpenErrorKind::pragmas: prefix = "sqlite pragmas: "; break;
    case OpenErrorKind::migrations: prefix = "sqlite migrations: "; break;
  }
  std::string message;
  message.reserve(prefix.size() + detail.size());
  message.append(prefix).append(detail);
  return OpenError{kind, std::move(message)};
}

}  // namespace orvim::persist::store::sqlite
