/*
 * Wraps one prepared SQLite statement: values are bound, step moves to a row, the column readers
 * take data from it, and reset makes the statement ready to run again. Failures are read from the
 * connection's error state straight after the call that failed. Column names are resolved through
 * two caches, a list of recent lookups by position and a lower-case name map, which step and the
 * const lookup methods share. Text and blob readers return views into SQLite's memory, so their
 * results must be used or copied before the statement moves on.
 */
#include "persist/store/sqlite/statement.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>

namespace orvim::persist::store::sqlite {

namespace {

// Folds only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The handle held so far is finalized before it is overwritten, or it would leak. The source is
// left with a null handle, so its destructor does nothing, and the column caches travel with the
// statement they describe.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    stepped_ = std::exchange(other.stepped_, false);
    names_ = std::move(other.names_);
    names_taken_ = std::exchange(other.names_taken_, false);
    recent_ = std::move(other.recent_);
    recent_pos_ = std::exchange(other.recent_pos_, 0);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The connection keeps only its latest error, so this must run before another SQLite call on the
// same connection.
SqliteError Statement::last_error() const {
  return last_sqlite_error(sqlite3_db_handle(stmt_));
}

SqliteError Statement::range_error(int index) const {
  return SqliteError{SQLITE_RANGE, "integer parameter " + std::to_string(index) + " out of range"};
}

Result<void, SqliteError> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return unexpected(last_error());
  return {};
}

Result<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return unexpected(last_error());
  return {};
}

Result<void, SqliteError> Statement::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return unexpected(last_error());
  return {};
}

namespace {

// With Bind::borrow SQLite keeps the caller's pointer, so the bytes must stay alive and unchanged
// until the parameter is bound again or the statement is finalized. Otherwise SQLite makes its own
// copy during the bind call.
sqlite3_destructor_type destructor_for(Bind how) { return how == Bind::borrow ? SQLITE_STATIC : SQLITE_TRANSIENT; }

}  // namespace

Result<void, SqliteError> Statement::bind_text(int index, std::string_view value, Bind how) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  const char* data = value.empty() ? "" : value.data();
  // The length is passed in bytes, so the view needs no terminating zero.
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), destructor_for(how), SQLITE_UTF8) != SQLITE_OK) {
    return unexpected(last_error());
  }
  return {};
}

Result<void, SqliteError> Statement::bind_blob(int index, std::span<const std::uint8_t> value, Bind how) {
  int rc;
  if (value.empty()) {
    // An empty blob is a zero-length BLOB, not NULL (the local-tier sentinel).
    rc = sqlite3_bind_zeroblob(stmt_, index, 0);
  } else {
    rc = sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), destructor_for(how));
  }
  if (rc != SQLITE_OK) return unexpected(last_error());
  return {};
}

Result<bool, SqliteError> Statement::step() {
  stepped_ = true;
  // Each row starts its name lookups at slot 0 again, so a reader that asks for the same columns
  // in the same order hits the recent list.
  recent_pos_ = 0;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError error = last_error();
  // Leave the statement reusable; the error text was taken above.
  reset();
  return unexpected(std::move(error));
}

// Runs the statement to its end, discarding any rows. The count is meaningful for INSERT, UPDATE
// and DELETE; SQLite leaves it untouched for other statements.
Result<std::int64_t, SqliteError> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return unexpected(std::move(row.error()));
    if (!*row) break;
  }
  sqlite3* db = sqlite3_db_handle(stmt_);
  const auto changes = static_cast<std::int64_t>(sqlite3_changes64(db));
  reset();
  return changes;
}

// Bound values survive a reset; clear_bindings sets them back to NULL. The return code is not
// needed here, since sqlite3_reset only repeats an error that step has already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
  stepped_ = false;
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string_view{} : std::string_view{name};
}

// The n-th lookup since the last step checks slot n first. Reading "id" then "ts" fills slots 0
// and 1 on the first row, and later rows match them with one string comparison each. A different
// name at a slot replaces it. A name that is not found stores nothing, and a lookup beyond the
// next free slot is still resolved but not remembered.
std::optional<int> Statement::column_index(std::string_view name) const {
  const std::size_t pos = recent_pos_++;
  if (pos < recent_.size() && recent_[pos].name == name) return recent_[pos].index;
  std::optional<int> found = find_column(name);
  if (found) {
    if (pos < recent_.size()) {
      recent_[pos] = Recent{std::string(name), *found};
    } else if (pos == recent_.size()) {
      recent_.push_back(Recent{std::string(name), *found});
    }
  }
  return found;
}

// The map is built on the first call and kept, with its keys in lower case, so matching ignores
// ASCII case.
std::optional<int> Statement::find_column(std::string_view name) const {
  if (!names_taken_) {
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
      std::string n(column_name(i));
      for (char& c : n) c = ascii_lower(c);
      names_.try_emplace(std::move(n), i);  // the first of equal names wins
    }
    names_taken_ = true;
  }
  auto it = names_.find(name);
  if (it != names_.end()) return it->second;
  // Without a capital letter, folding would give the same name that just missed, so the copy is
  // skipped. "Event_ID" goes on and is looked up as "event_id".
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  it = names_.find(std::string_view(lower));
  if (it != names_.end()) return it->second;
  return std::nullopt;
}

// The cast needs ColumnType's values to equal SQLite's own type codes.
ColumnType Statement::column_type(int index) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}

// SQLite converts other types, and NULL reads as 0; column_type, asked first, tells the two apart.
std::int64_t Statement::column_int64(int index) const {
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

// The text is fetched before its size because the fetch may convert the value and change its byte
// count. The view ends with the next step, reset or conversion of this column.
std::string_view Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as an
// empty span; column_type distinguishes them.
std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// This is the text as prepared, with its placeholders and not the bound values.
std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text == nullptr ? std::string_view{} : std::string_view{text};
}

}  // namespace orvim::persist::store::sqlite
