// Failures of the SQLite layer and the fixed texts the store reports them with.
//
// The connection wrapper reports every SQLite failure as a `SqliteError`: the
// extended result code and SQLite's own error text. Callers never show the
// code; they wrap the text in a context ("lookup federation_keys: {}") chosen
// by the operation. The helpers below build the texts that are shared by
// several operations so that their wording exists once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;

namespace orvim::persist::store::sqlite {

// One failed SQLite call.
struct SqliteError {
  int code = 0;         // extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, ...)
  std::string message;  // SQLite's error text for the failed call

  int primary_code() const { return code & 0xff; }
  bool is_constraint() const;
  // True for a foreign-key violation, whether SQLite reported it by code or
  // only in its text (a deferred violation surfaces at COMMIT).
  bool is_foreign_key() const;
  bool is_busy() const;

  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

// The failure SQLite last reported on `db`: its extended code and `text`
// (SQLite's message for the connection when null). Call it right after the
// failed call. When the system refused a write for lack of space, SQLite
// says so (SQLITE_FULL, "database or disk is full") only for some writes;
// growing the shared-memory index or a sync that failed with ENOSPC comes
// back as an I/O error. Such a text gets ": database or disk is full"
// appended, so every full disk is named the same way (base/disk_full.hpp).
SqliteError last_sqlite_error(sqlite3* db, const char* text = nullptr);

// "{context}: {sqlite text}", the form of every statement failure.
std::string with_context(std::string_view context, const SqliteError& error);

// How an insert failure is reported: a foreign-key violation means the caller
// named a row that does not exist (bad input); anything else is a storage
// failure.
struct InsertFailure {
  bool invalid_argument = false;  // true: bad input; false: back-end failure
  std::string message;
};

// For the record kinds organization, attestation, family, ...:
// "FK constraint violated on {kind} insert: {}" or "insert {kind}: {}".
InsertFailure classify_insert_failure(std::string_view record_kind, const SqliteError& error);

// Failures of opening a SQLite store. The kind codes are the store's:
// `store_backend` for the first three, `store_migration` for the last.
enum class OpenErrorKind {
  open,            // "sqlite open: {}"
  open_in_memory,  // "sqlite open in-memory: {}"
  pragmas,         // "sqlite pragmas: {}"
  migrations,      // "sqlite migrations: {}"
};

std::string_view kind_code(OpenErrorKind kind);

using OpenError = orvim::ErrorValue<OpenErrorKind>;

// Fills the fixed text of `kind` with `detail`.
OpenError make_open_error(OpenErrorKind kind, std::string_view detail);

}  // namespace orvim::persist::store::sqlite
