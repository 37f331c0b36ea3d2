// Argument and frame helpers of the directory methods: running an operation
// on the engine's directory, JSON arrays of results, time arguments, and the
// frame the paged listings share (filter and cursor decoding with the
// method's message, the caller's read scope, the SQLite listing with the
// interpreter released, read errors through their mapper).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

#include "persist/federation/read_scope.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "python/orvim_persist/engine_methods.hpp"

namespace orvim::py::persist_mod {

// on_directory: after the closed check, runs `fn(directory)` with the
// interpreter released; a refusal (a DirResult error) raises through the
// federation error mapper. Returns the operation's value (nothing for void).
template <class F>
auto on_directory(EngineState& s, F fn) {
  check_open(s);
  auto dir = directory_of(s);
  auto r = without_gil([&] { return fn(*dir); });
  if (!r) throw_py(federation_error_to_pyerr(r.error()));
  if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(*r);
}

// text_array / json_array: a compact JSON array of texts, or of records
// written with their `to_json_value`.
inline Ref text_array(const std::vector<std::string>& items) {
  json::Value arr = json::Value::array();
  for (const auto& i : items) arr.as_array().push_back(json::Value::string(i));
  return new_text(json::to_compact_string(arr));
}

template <class Rec>
Ref json_array(const std::vector<Rec>& rows) {
  json::Value arr = json::Value::array();
  for (const auto& r : rows) arr.as_array().push_back(r.to_json_value());
  return new_text(json::to_compact_string(arr));
}

// parse_time_arg: an optional RFC 3339 argument; a bad text raises
// ValueError "{name} must be ISO-8601 (got {quoted}): {why}".
inline std::optional<UtcTime> parse_time_arg(const std::optional<std::string>& text, const char* name) {
  if (!text) return std::nullopt;
  auto t = parse_rfc3339(*text);
  if (!t)
    throw_py({ExcClass::ValueError,
              std::string(name) + " must be ISO-8601 (got " + debug_quoted(*text) + "): " + t.error().message});
  return *t;
}

template <class T>
T decode_or_raise(std::string_view text, const char* prefix) {
  auto v = T::deserialize_json(text);
  if (!v) throw_py({ExcClass::ValueError, prefix + v.error().text()});
  return std::move(*v);
}

template <class T>
std::optional<T> decode_opt_or_raise(const std::optional<std::string_view>& text, const char* prefix) {
  if (!text) return std::nullopt;
  return decode_or_raise<T>(*text, prefix);
}

// run_page: resolves the caller's scope, then runs `list(store, scope)`
// (returning the page text or a ReadError) on the engine's directory, SQLite
// or Postgres (both list the same pages).
template <class F>
Ref run_page(EngineState& s, const std::optional<std::string>& caller, F list) {
  auto dir = directory_of(s);
  auto sqlite_store = s.engine.sqlite_directory();
  auto pg_store = std::dynamic_pointer_cast<persist::store::postgres::PostgresDirectory>(dir);
  if (!sqlite_store && !pg_store) throw_py({ExcClass::RuntimeError, "read_backend"});
  std::optional<std::string_view> caller_v;
  if (caller) caller_v = *caller;
  auto r = without_gil([&]() -> Result<std::string, PyErrValue> {
    auto scope = persist::federation::resolve_caller_admission(*dir, caller_v);
    if (!scope) return unexpected(PyErrValue{ExcClass::ValueError, scope.error()});
    auto page = sqlite_store ? list(*sqlite_store, *scope) : list(*pg_store, *scope);
    if (!page) return unexpected(map_kind(ErrorFamily::Read, page.error().code(), page.error().message));
    return std::move(*page);
  });
  if (!r) throw_py(r.error());
  return new_text(*r);
}

// paged_call: the frame of the four-argument listings (filter_json,
// cursor_json, limit, caller_occurrence_key_id): the filter is decoded
// before the cursor; `list(store, filter, cursor, limit, scope)`.
template <class Filter, class Cursor, class F>
Ref paged_call(EngineState& s, const Args& a, const char* filter_prefix, const char* cursor_prefix, F list) {
  const std::string_view filter_text = text_view(a[0], "filter_json");
  const std::optional<std::string_view> cursor_text = opt_text_view(a[1], "cursor_json");
  const std::int64_t limit = to_i64(a[2], "limit");
  auto caller = to_opt_text(a[3], "caller_occurrence_key_id");
  check_open(s);
  auto filter = decode_or_raise<Filter>(filter_text, filter_prefix);
  auto cursor = decode_opt_or_raise<Cursor>(cursor_text, cursor_prefix);
  return run_page(s, caller, [&](auto& store, const persist::federation::CallerScope& scope) {
    return list(store, filter, cursor, limit, scope);
  });
}

}  // namespace orvim::py::persist_mod
