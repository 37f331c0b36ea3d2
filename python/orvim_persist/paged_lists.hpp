// The frame the paged directory listings share: filter and cursor decoding
// with the method's message, the caller's read scope, the SQLite listing with
// the interpreter released, and read errors through their mapper.
#pragma once

#include <optional>
#include <string>

#include "persist/federation/read_scope.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "python/orvim_persist/engine_methods.hpp"

namespace orvim::py::persist_mod {

template <class T>
T decode_or_raise(const std::string& text, const char* prefix) {
  auto v = T::deserialize_json(text);
  if (!v) throw_py({ExcClass::ValueError, prefix + v.error().text()});
  return std::move(*v);
}

template <class T>
std::optional<T> decode_opt_or_raise(const std::optional<std::string>& text, const char* prefix) {
  if (!text) return std::nullopt;
  return decode_or_raise<T>(*text, prefix);
}

// run_page: resolves the caller's scope, then runs `list(store, scope)`
// (returning the page text or a ReadError) on the engine's SQLite directory.
template <class F>
Ref run_page(EngineState& s, const std::optional<std::string>& caller, F list) {
  auto dir = directory_of(s);
  auto store = s.engine.sqlite_directory();
  if (!store) throw_py({ExcClass::RuntimeError, "read_backend"});
  std::optional<std::string_view> caller_v;
  if (caller) caller_v = *caller;
  auto r = without_gil([&]() -> Result<std::string, PyErrValue> {
    auto scope = persist::federation::resolve_caller_admission(*dir, caller_v);
    if (!scope) return unexpected(PyErrValue{ExcClass::ValueError, scope.error()});
    auto page = list(*store, *scope);
    if (!page) return unexpected(map_kind(ErrorFamily::Read, page.error().code(), page.error().message));
    return std::move(*page);
  });
  if (!r) throw_py(r.error());
  return new_text(*r);
}

}  // namespace orvim::py::persist_mod
