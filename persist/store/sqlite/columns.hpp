// Typed access to the columns of a statement's current row, by column name.
// Each failure is one row-error text in the form the store's callers show:
// "Invalid column name: {}", "Invalid column type {} at index: {}, name: {}"
// and "Conversion error from type {} at index: {}, {}". Text must be valid
// UTF-8: stored text reaches JSON writers and host strings, which require it.
// Table readers derive from this and add their own column forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "persist/store/sqlite/statement.hpp"

namespace orvim::persist::store::sqlite {

class ColumnReader {
 public:
  explicit ColumnReader(const Statement& s) : s_(s) {}

  static std::string_view class_name(ColumnType t) {
    switch (t) {
      case ColumnType::integer: return "Integer";
      case ColumnType::real: return "Real";
      case ColumnType::text: return "Text";
      case ColumnType::blob: return "Blob";
      case ColumnType::null: return "Null";
    }
    return "Null";
  }

  Result<int, std::string> index(std::string_view name) const {
    auto i = s_.column_index(name);
    if (!i) return unexpected("Invalid column name: " + std::string(name));
    return *i;
  }
  std::string type_error(int i, std::string_view name) const {
    return "Invalid column type " + std::string(class_name(s_.column_type(i))) + " at index: " + std::to_string(i) +
           ", name: " + std::string(name);
  }
  static std::string conversion(std::string_view cls, int i, std::string_view cause) {
    return "Conversion error from type " + std::string(cls) + " at index: " + std::to_string(i) + ", " +
           std::string(cause);
  }

  // The TEXT column at `i`: its bytes, which must be UTF-8.
  Result<std::string_view, std::string> text_at(int i, std::string_view name) const {
    if (s_.column_type(i) != ColumnType::text) return unexpected(type_error(i, name));
    std::string_view t = s_.column_text(i);
    if (!is_valid_utf8(t)) return unexpected(conversion("Text", i, "invalid utf-8 sequence"));
    return t;
  }
  Result<std::string, std::string> text(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    auto t = text_at(*i, name);
    if (!t) return unexpected(std::move(t.error()));
    return std::string(*t);
  }
  Result<std::optional<std::string>, std::string> opt_text(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    if (s_.column_type(*i) == ColumnType::null) return std::optional<std::string>();
    auto t = text_at(*i, name);
    if (!t) return unexpected(std::move(t.error()));
    return std::optional<std::string>(std::string(*t));
  }
  Result<std::int64_t, std::string> integer(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    if (s_.column_type(*i) != ColumnType::integer) return unexpected(type_error(*i, name));
    return s_.column_int64(*i);
  }

  // Reads by position, for statements whose rows are read in select order;
  // an error names the column as the statement does.
  Result<std::string, std::string> text_pos(int i) const {
    auto t = text_at(i, s_.column_name(i));
    if (!t) return unexpected(std::move(t.error()));
    return std::string(*t);
  }
  Result<std::optional<std::string>, std::string> opt_text_pos(int i) const {
    if (s_.column_type(i) == ColumnType::null) return std::optional<std::string>();
    auto t = text_pos(i);
    if (!t) return unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
  }
  Result<std::int64_t, std::string> integer_pos(int i) const {
    if (s_.column_type(i) != ColumnType::integer) return unexpected(type_error(i, s_.column_name(i)));
    return s_.column_int64(i);
  }
  // A BLOB (zero-length is an empty value); TEXT is not taken as bytes. The
  // view lasts until the statement moves on.
  Result<std::span<const std::uint8_t>, std::string> blob_pos(int i) const {
    if (s_.column_type(i) != ColumnType::blob) return unexpected(type_error(i, s_.column_name(i)));
    return s_.column_blob(i);
  }
  Result<std::optional<std::span<const std::uint8_t>>, std::string> opt_blob_pos(int i) const {
    if (s_.column_type(i) == ColumnType::null) return std::optional<std::span<const std::uint8_t>>();
    auto b = blob_pos(i);
    if (!b) return unexpected(std::move(b.error()));
    return std::optional<std::span<const std::uint8_t>>(*b);
  }
  Result<std::optional<std::int64_t>, std::string> opt_int(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    const auto t = s_.column_type(*i);
    if (t == ColumnType::null) return std::optional<std::int64_t>();
    if (t != ColumnType::integer) return unexpected(type_error(*i, name));
    return std::optional<std::int64_t>(s_.column_int64(*i));
  }
  Result<bool, std::string> boolean(std::string_view name) const {
    auto v = integer(name);
    if (!v) return unexpected(std::move(v.error()));
    return *v != 0;
  }
  // REAL, or INTEGER widened to a double.
  Result<std::optional<double>, std::string> opt_real(std::string_view name) const {
    auto i = index(name);
    if (!i) return unexpected(std::move(i.error()));
    switch (s_.column_type(*i)) {
      case ColumnType::null: return std::optional<double>();
      case ColumnType::real: return std::optional<double>(s_.column_double(*i));
      case ColumnType::integer: return std::optional<double>(static_cast<double>(s_.column_int64(*i)));
      default: return unexpected(type_error(*i, name));
    }
  }

 protected:
  const Statement& stmt() const { return s_; }

 private:
  const Statement& s_;
};

}  // namespace orvim::persist::store::sqlite
