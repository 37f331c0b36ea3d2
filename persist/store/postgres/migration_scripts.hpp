// The Postgres schema scripts compiled into the library, as static text.
//
// Each `scripts_vNNN_vMMM.cpp` holds the scripts of one version range; the
// migration list (migrations.hpp) gathers them. Versions are unique across
// all ranges and share their numbers with the SQLite scripts of the same
// change; a script's label is lower-case letters, digits and underscores.
#pragma once

#include <span>
#include <string_view>

namespace orvim::persist::store::postgres {

struct EmbeddedScript {
  int version;
  std::string_view label;
  std::string_view sql;
};

namespace detail {
std::span<const EmbeddedScript> scripts_v001_v019();
std::span<const EmbeddedScript> scripts_v020_v045();
std::span<const EmbeddedScript> scripts_v046_v069();
std::span<const EmbeddedScript> scripts_v070_v089();
std::span<const EmbeddedScript> scripts_v090_v109();
std::span<const EmbeddedScript> scripts_v110_v129();
}  // namespace detail

}  // namespace orvim::persist::store::postgres
