// A prepared SQLite statement: numbered parameters, stepping, typed columns.
//
// Parameters are numbered from 1 (`?1`, `?2`, ...), in the order the SQL text
// names them. Text and blob parameters are bound in one of two ways (`Bind`):
//   copy    SQLite copies the bytes at bind time (SQLITE_TRANSIENT), so the
//           caller's buffer may go at once. The default.
//   borrow  SQLite keeps a pointer to the caller's bytes (SQLITE_STATIC), which
//           saves a copy per parameter. The bytes must stay valid and
//           unchanged until the last step that runs with this binding; after
//           that, rebind the parameter (or clear the bindings) before the
//           statement steps again. Use it when binding and stepping happen in
//           one scope that owns the values, as `Connection::execute` does.
// Column views (`column_text`, `column_blob`) stay valid only until the next
// step, reset or column conversion of the same column; copy what must live
// longer.
//
// A Statement belongs to the connection that prepared it and must be used
// under that connection's lock; it is finalized when destroyed.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "persist/store/sqlite/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvim::persist::store::sqlite {

// `value` as T when it fits, else nullopt: the checked narrowing of stored
// 64-bit integers into the record's field types.
template <std::integral T>
std::optional<T> checked_narrow(std::int64_t value) {
  if (!std::in_range<T>(value)) return std::nullopt;
  return static_cast<T>(value);
}

// How a text or blob parameter reaches SQLite (see the top of this file).
enum class Bind { copy, borrow };

// Storage class of a column value, as SQLite reports it.
enum class ColumnType { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

class Statement {
 public:
  // Takes ownership of a prepared statement.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        stepped_(std::exchange(other.stepped_, false)),
        names_(std::move(other.names_)),
        names_taken_(std::exchange(other.names_taken_, false)),
        recent_(std::move(other.recent_)),
        recent_pos_(std::exchange(other.recent_pos_, 0)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // --- Parameters (index from 1) ---
  Result<void, SqliteError> bind_null(int index);
  Result<void, SqliteError> bind_int64(int index, std::int64_t value);
  Result<void, SqliteError> bind_double(int index, double value);
  Result<void, SqliteError> bind_text(int index, std::string_view value, Bind how = Bind::copy);
  Result<void, SqliteError> bind_blob(int index, std::span<const std::uint8_t> value, Bind how = Bind::copy);

  // Overloads used by `bind_all`; integers wider than int64 must fit it.
  // `how` matters only for texts and blobs.
  Result<void, SqliteError> bind(int index, std::nullptr_t, Bind = Bind::copy) { return bind_null(index); }
  Result<void, SqliteError> bind(int index, std::nullopt_t, Bind = Bind::copy) { return bind_null(index); }
  Result<void, SqliteError> bind(int index, double value, Bind = Bind::copy) { return bind_double(index, value); }
  Result<void, SqliteError> bind(int index, std::string_view value, Bind how = Bind::copy) {
    return bind_text(index, value, how);
  }
  Result<void, SqliteError> bind(int index, const std::string& value, Bind how = Bind::copy) {
    return bind_text(index, value, how);
  }
  Result<void, SqliteError> bind(int index, const char* value, Bind how = Bind::copy) {
    return bind_text(index, value, how);
  }
  Result<void, SqliteError> bind(int index, std::span<const std::uint8_t> value, Bind how = Bind::copy) {
    return bind_blob(index, value, how);
  }
  Result<void, SqliteError> bind(int index, const std::vector<std::uint8_t>& value, Bind how = Bind::copy) {
    return bind_blob(index, value, how);
  }
  template <std::integral T>
  Result<void, SqliteError> bind(int index, T value, Bind = Bind::copy) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return unexpected(range_error(index));
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Result<void, SqliteError> bind(int index, const std::optional<T>& value, Bind how = Bind::copy) {
    if (!value) return bind_null(index);
    return bind(index, *value, how);
  }

  // Binds `values` to ?1, ?2, ... in order, copying texts and blobs.
  template <class... Args>
  Result<void, SqliteError> bind_all(const Args&... values) {
    return bind_each(Bind::copy, values...);
  }
  // As `bind_all`, but texts and blobs are borrowed: `values` must outlive
  // every step that uses them (see the top of this file).
  template <class... Args>
  Result<void, SqliteError> bind_all_borrowed(const Args&... values) {
    return bind_each(Bind::borrow, values...);
  }
  // As `bind_all_borrowed`, to ?first, ?first+1, ...: one row's values in a
  // statement that writes several rows.
  template <class... Args>
  Result<void, SqliteError> bind_borrowed_from(int first, const Args&... values) {
    return bind_each_at(first, Bind::borrow, values...);
  }

  // --- Execution ---
  // Steps once: true when a row is available, false when the statement is
  // done. A failed step resets the statement.
  Result<bool, SqliteError> step();
  // Steps until done, ignoring rows, and resets the statement; returns the
  // number of rows changed.
  Result<std::int64_t, SqliteError> execute();
  // Makes the statement ready to run again; bindings are kept.
  void reset();
  // True when the statement has stepped since its last reset (it may hold a
  // read transaction open until reset).
  bool needs_reset() const { return stepped_; }
  void clear_bindings();

  // --- Columns of the current row (index from 0) ---
  int column_count() const;
  std::string_view column_name(int index) const;
  // Index of the first column whose name equals `name`, ASCII case ignored.
  std::optional<int> column_index(std::string_view name) const;
  ColumnType column_type(int index) const;
  bool is_null(int index) const { return column_type(index) == ColumnType::null; }
  std::int64_t column_int64(int index) const;
  // The INTEGER column narrowed to T; nullopt when the stored value does not
  // fit (callers report "{column} out of u32 range" and the like).
  template <std::integral T>
  std::optional<T> column_int(int index) const {
    return checked_narrow<T>(column_int64(index));
  }
  double column_double(int index) const;
  std::string_view column_text(int index) const;
  std::span<const std::uint8_t> column_blob(int index) const;

  std::string_view sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  template <class... Args>
  Result<void, SqliteError> bind_each(Bind how, const Args&... values) {
    return bind_each_at(1, how, values...);
  }
  template <class... Args>
  Result<void, SqliteError> bind_each_at(int first, [[maybe_unused]] Bind how, const Args&... values) {
    Result<void, SqliteError> result;
    int index = first - 1;
    (void)((result = bind(++index, values, how), result.has_value()) && ...);
    return result;
  }
  SqliteError last_error() const;
  std::optional<int> find_column(std::string_view name) const;
  SqliteError range_error(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  bool stepped_ = false;  // stepped since the last reset
  // The result's column names in ASCII lower case with their first index,
  // taken on the first by-name lookup: the names of a prepared statement
  // never change, and row decoders look up every column of every row by name.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, int, NameHash, std::equal_to<>> names_;
  mutable bool names_taken_ = false;
  // The lookups of the current row in call order, checked first against the
  // same call of the previous row: a decoder asks for the same names in the
  // same order on every row. Reset by step().
  struct Recent {
    std::string name;
    int index;
  };
  mutable std::vector<Recent> recent_;
  mutable std::size_t recent_pos_ = 0;
};

}  // namespace orvim::persist::store::sqlite
